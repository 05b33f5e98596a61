# shellcheck shell=sh
# Where the daemon runs ESP, and the kernel's part of it: the choice at each start, the interface
# for the virtual address, and the clean-up after a daemon on the kernel's ESP.
#
# Provides: choose_esp (sets esp to kernel or userspace), prepare_kernel_esp, end_kernel_esp,
#           repair_kernel_esp; esp_setting, kernel_takes_esp, load_dummy_module, remove_vip_iface;
#           ESP_SETTING, ESP_CONF, ESP_CHOICE, KERNEL_PLUGINS, KERNEL_OURS, ROUTING_TABLE.
# Needs:    common.sh sourced (RUN, LOG, KERNEL_ESP, VIP_IFACE, VIP_IFACE_ALIAS, oneline,
#           vip_iface_ours); PREFIX; root, and the fixed PATH that sbin/ipsec sets;
#           PREFIX/lib/kernel-ours.awk. choose_esp and prepare_kernel_esp: before the daemon
#           starts, after its log was emptied. end_kernel_esp: after a daemon that ended cleanly.
#           repair_kernel_esp: no daemon runs, and the log is still the last daemon's (before a
#           start empties it). No lock of its own.
# Changes:  choose_esp writes RUN/esp.conf (the daemon's strongswan.conf includes it) and
#           RUN/esp-backend and adds its choice to the daemon's log; probing, it loads the dummy
#           module. prepare_kernel_esp writes KERNEL_ESP and makes VIP_IFACE. end_kernel_esp and
#           repair_kernel_esp remove VIP_IFACE (only with the layout's alias) and KERNEL_ESP;
#           repair_kernel_esp first deletes the kernel's SAs and policies that are provably the
#           killed daemon's, and the routes and rules of ROUTING_TABLE, in the same boot only.
# Called:   by start and stop in daemon.sh (sbin/ipsec).
#
# ESP runs in the kernel where the kernel can (choose_esp): then the tunnel's SAs, policies, routes
# and virtual address are the kernel's. A daemon that ends cleanly takes them out itself; what a
# killed one left is taken out by the next start or stop, and only what is provably its own
# (repair_kernel_esp, with lib/kernel-ours.awk).

ESP_SETTING=$PREFIX/etc/esp.conf # esp = auto | kernel | userspace, the administrator's choice
ESP_CONF=$RUN/esp.conf           # this start's plugins and kernel settings (strongswan.conf includes it)
ESP_CHOICE=$RUN/esp-backend      # this start's choice and its reason, one line (connect -d logs it)
KERNEL_PLUGINS=$PREFIX/etc/kernel-esp-plugins # the plugin list without kernel-libipsec
KERNEL_OURS=$PREFIX/lib/kernel-ours.awk       # picks out the kernel's SAs and policies that are ours
ROUTING_TABLE=2206               # the daemon's own routing table and rule priority with kernel ESP

# Prints the administrator's setting from ESP_SETTING: auto (also when the file or the line is
# missing), kernel, userspace, or the unknown word as it stands.
esp_setting() {
    value=$(sed -n 's/^[ \t]*esp[ \t]*=[ \t]*\([^ \t#]*\).*/\1/p' "$ESP_SETTING" 2>/dev/null | tail -n1)
    echo "${value:-auto}"
}

# Answers whether the running kernel installs an AES-GCM ESP state (rfc4106(gcm(aes)), what the
# connection proposes) and makes a dummy interface (for the virtual address), by doing both in a
# network namespace made for the probe: it, the state and the interface are gone when the probe
# ends, and nothing else sees them. Prints why not when it does not.
kernel_takes_esp() {
    load_dummy_module
    # shellcheck disable=SC2016 # the inner shell expands its script
    out=$(unshare --net -- /bin/sh -c '
        ip xfrm state add src 192.0.2.1 dst 192.0.2.2 proto esp spi 0x100 reqid 1 mode tunnel \
            aead "rfc4106(gcm(aes))" 0x000102030405060708090a0b0c0d0e0f10111213 128 &&
            ip link add "$1" type dummy' probe "$VIP_IFACE" 2>&1) && return 0
    oneline "$out"
    return 1
}

# Decides this start's ESP backend and sets esp to kernel or userspace: the setting when it names
# one, else the kernel's ESP where the kernel takes an AES-GCM state, else user-space ESP. Writes
# the plugins (and, for the kernel, where routes and the virtual address go) to ESP_CONF, the choice
# with its reason to ESP_CHOICE and to the daemon's log.
choose_esp() {
    setting=$(esp_setting)
    case $setting in
    kernel) esp=kernel why="set to kernel in $ESP_SETTING" ;;
    userspace) esp=userspace why="set to userspace in $ESP_SETTING" ;;
    *)
        why="setting $setting"
        [ "$setting" = auto ] || why="unknown setting '$(printf '%s' "$setting" | tr -c '[:alnum:]' '?')' in $ESP_SETTING, read as auto"
        if refused=$(kernel_takes_esp); then
            esp=kernel why="$why; the kernel installs AES-GCM ESP states and makes dummy interfaces"
        else
            esp=userspace why="$why; the kernel cannot install an AES-GCM ESP state or make a dummy interface: ${refused:-no reason given}"
        fi
        ;;
    esac
    if [ "$esp" = kernel ] && [ ! -s "$KERNEL_PLUGINS" ]; then
        esp=userspace why="$why; but $KERNEL_PLUGINS is missing: run install-strongswan-layout.sh"
    fi
    if [ "$esp" = kernel ]; then
        line="ESP backend: kernel (kernel-netlink): $why"
        cat >"$ESP_CONF" <<CONF
# Written by sbin/ipsec at the daemon's start: ESP in the kernel.
charon {
    load = $(cat "$KERNEL_PLUGINS")
    install_virtual_ip_on = $VIP_IFACE
    routing_table = $ROUTING_TABLE
    routing_table_prio = $ROUTING_TABLE
}
CONF
    else
        line="ESP backend: user space (kernel-libipsec): $why"
        echo "# Written by sbin/ipsec at the daemon's start: ESP in user space, the plugins of strongswan.conf." >"$ESP_CONF"
    fi
    echo "$line" >"$ESP_CHOICE"
    echo "$(date '+%b %e %T') ipsec[ESP] $line" >>"$LOG"
}

# Loads the dummy interface's module, if it is one and not loaded yet, so that it makes no interface
# of its own: by default it makes a dummy0 in the machine's own network namespace, which would stay.
load_dummy_module() {
    [ -d /sys/module/dummy ] || modprobe -q dummy numdummies=0 2>/dev/null || true
}

# Sets up what the kernel's ESP needs before the daemon starts: the dummy interface for the
# virtual address (systemd-resolved needs an interface to put the DNS servers on, too). KERNEL_ESP
# records that the daemon runs on the kernel's ESP, and in which boot of the kernel, until it ends
# cleanly.
prepare_kernel_esp() {
    load_dummy_module
    echo "$VIP_IFACE $ROUTING_TABLE $(cat /proc/sys/kernel/random/boot_id 2>/dev/null)" >"$KERNEL_ESP"
    if ! out=$(ip link add "$VIP_IFACE" type dummy 2>&1 &&
        ip link set "$VIP_IFACE" alias "$VIP_IFACE_ALIAS" 2>&1 && ip link set "$VIP_IFACE" up 2>&1); then
        echo "$(date '+%b %e %T') ipsec[ESP] no interface $VIP_IFACE for the virtual address: $(
            oneline "$out")" >>"$LOG"
    fi
}

# Removes the dummy interface that holds the virtual address, if it is the layout's own: an
# interface of that name that another program made stays.
remove_vip_iface() {
    if vip_iface_ours; then
        ip link del "$VIP_IFACE" 2>/dev/null || true
    fi
}

# After a daemon on the kernel's ESP that ended cleanly: it took out its SAs, policies, routes and
# rule itself, so the kernel's tables are not touched; only the dummy interface goes.
end_kernel_esp() {
    [ -f "$KERNEL_ESP" ] || return 0
    remove_vip_iface
    rm -f "$KERNEL_ESP"
}

# Takes out what the kernel still holds of a daemon that ran on the kernel's ESP and did not end
# cleanly (killed, crashed), then the dummy interface: only what is provably this layout's own. The
# SAs and policies that LIB/kernel-ours.awk picks out from the daemon's own log lines and the
# kernel's listings (another IPsec stack's SAs and policies stay, whatever SPIs and selectors the
# VPN server chose); the routes and rules of the layout's own routing table, both families. After a
# reboot the kernel holds nothing of that daemon, and its tables are left alone. Runs only while no
# daemon runs, and before a start begins a new log.
repair_kernel_esp() {
    [ -f "$KERNEL_ESP" ] || return 0
    boot=
    read -r _ _ boot <"$KERNEL_ESP" || true
    if [ -z "$boot" ] || [ "$boot" = "$(cat /proc/sys/kernel/random/boot_id 2>/dev/null)" ]; then
        ip xfrm state >"$RUN/xfrm-state" 2>/dev/null || : >"$RUN/xfrm-state"
        ip xfrm policy >"$RUN/xfrm-policy" 2>/dev/null || : >"$RUN/xfrm-policy"
        log=$LOG
        [ -f "$log" ] || log=/dev/null
        awk -f "$KERNEL_OURS" part=log "$log" part=state "$RUN/xfrm-state" part=policy "$RUN/xfrm-policy" |
            while read -r kind a b c; do
                case $kind in
                state) ip xfrm state delete src "$a" dst "$b" proto esp spi "$c" 2>/dev/null || true ;;
                policy) ip xfrm policy delete src "$b" dst "$c" dir "$a" 2>/dev/null || true ;;
                esac
            done
        rm -f "$RUN/xfrm-state" "$RUN/xfrm-policy"
        for family in -4 -6; do
            ip "$family" route flush table "$ROUTING_TABLE" 2>/dev/null || true
            while ip "$family" rule del table "$ROUTING_TABLE" 2>/dev/null; do :; done
        done
    fi
    end_kernel_esp
}
