# shellcheck shell=sh
# What keeps traffic from going around the tunnel: the IPv6 rules, the hold, the verdict for
# `brenvik connect`, and taking all of them away.
#
# Provides: hold and release (a child SA up or down), release_all ("release"); the helpers rule,
#           drop_all, clear_rules, setting, address, tunnel_device, addresses_taken,
#           group_id, hold_traffic, hold_ipv6, verdict; HELD, SETTINGS, STATE, VERDICT, TABLE,
#           PASS, BLOCK, LAND, PROTO.
# Needs:    common.sh, dns.sh and reestablish.sh sourced (RUN, KERNEL_ESP, VIP_IFACE, GROUP, oneline,
#           vip_iface_ours, daemon_pid; dns_servers, dns_install, dns_pause, dns_remove;
#           reestablish_stop); root,
#           and the fixed PATH that sbin/updown sets; the caller holds the hook's lock, RUN
#           exists and the umask is 077. hold and release: the environment the daemon's updown
#           plugin gives (PLUTO_PEER, PLUTO_UNIQUEID, PLUTO_MY_SOURCEIP...), while
#           the daemon runs (hold finds its pid file, its tunnel device and its group).
#           release_all: see 4 below.
# Changes:  the IPv6 policy routing rules of protocol PROTO, the nftables table TABLE, and under
#           RUN: HELD, STATE and VERDICT; the tunnel's DNS servers through dns.sh, with the hold's
#           lifetime (without the hold, the tunnel's).
# Called:   by sbin/updown, the daemon's tunnel hook (and sbin/updown release, which brenvik and
#           sbin/ipsec run).
#
# 1. IPv6 beside the tunnel. The tunnel carries IPv4 only, so while it is up any IPv6 would go
# around it in the clear. While a child SA is up, IPv6 policy routing rules refuse IPv6 to
# everything but the local link (fe80::/10) and the IKE peer itself (when it is reached over IPv6);
# with the hold on, IKE and ESP to any IPv6 address pass them, so that the daemon reaches a server
# that moved (the table lets only the daemon send them). A program gets "Network is unreachable" at
# once and nothing leaves. The loopback, the machine's own addresses and multicast are found in the
# local table (preference 0) before these rules and stay as they are. The rules, told apart from
# anyone else's by their preference together with protocol PROTO:
#   PASS:  to fe80::/10 goto LAND, and to the peer goto LAND (with the hold: UDP to ports 500 and
#          4500 and ESP goto LAND)
#   BLOCK: unreachable
#   LAND:  nop, so that what passes goes on with the rules after ours as if ours were not there
# They come before every rule but the local table's (the daemon's own at 220 too), so that no other
# rule routes IPv6 around the tunnel while it is up. Each child SA that is up has a file in HELD
# holding its peer's address, and each one that goes down takes one away: the rules stay while any
# is left, so a tunnel that comes up before the one it replaces goes down keeps them. Counting needs
# no name that a rekeying could change (rekeying runs no hook).
#
# 2. The hold (setting "hold" in etc/tunnel.conf, on by default). From the first time the tunnel
# comes up until the user's disconnect (or `ipsec stop`, the package's removal, a reboot), an
# nftables table of ours, TABLE, lets nothing leave the machine beside the tunnel, IPv4 or IPv6,
# whichever interface a program binds to, also while the tunnel is lost and the daemon brings it
# back. What passes:
#   - the tunnel's own device, found by construction (the TUN device the daemon holds open, or the
#     layout's brenvik0 with the kernel's ESP), never from an address the server chose; with the
#     kernel's ESP also packets its IPsec policies take, and the ESP they become, to the server;
#   - everything the daemon sends (IKE and user-space ESP to wherever the server is now, its own
#     name lookups): it runs under the group brenvik-hold, which no user is in; brenvik's own runs
#     (a `list`, a `connect`'s sign-in while traffic is held) pass under the same group;
#   - the loopback, and what the local link itself needs: IPv6 neighbour discovery, router
#     solicitation and multicast listener reports, DHCP and DHCPv6 to their servers (ARP is not
#     IP). No DNS, mDNS, LLMNR or anything else to a link-local or multicast address.
# Everything else is refused at once. A child SA going down then leaves the IPv6 rules and the table
# in place; "release" takes both away. STATE records the hold (the IKE_SA, the server, the tunnel's
# device, the boot) for `brenvik status`, which also asks the kernel whether the table is still
# there. Without the hold, a child going down gives IPv6 back as before, and nothing else is held.
#
# 3. The verdict. Each time a child comes up, VERDICT says, for its IKE_SA (PLUTO_UNIQUEID), whether
# everything above is in place (ok), could not be put in place (hold, with the reason), or the
# virtual address the server handed out is one the machine already has on another interface
# (address): `brenvik connect` waits for it, and takes a tunnel it cannot protect down again.
#
# 4. The release (release_all: sbin/updown release, also "clear"; run while no daemon runs, after a
# disconnect, or when a connect ends without a tunnel) ends the watch that brings a lost tunnel
# back, removes every rule of ours, every file in HELD, the table and STATE, then checks with the kernel that the table is gone: status 1 and the
# reason if it is not.

HELD=$RUN/ipv6-held
SETTINGS=$PREFIX/etc/tunnel.conf
STATE=$RUN/hold
VERDICT=$RUN/verdict
TABLE=brenvik_hold
PASS=10
BLOCK=11
LAND=12
PROTO=165 # a protocol number no routing daemon uses

# rule ACTION RULE...: adds (add) or removes (del) one rule of ours. Adding a rule that is there
# already is fine.
rule() {
    action=$1
    shift
    out=$(ip -6 rule "$action" "$@" protocol "$PROTO" 2>&1) && return 0
    case $action$out in add*'File exists'*) return 0 ;; esac
    echo "ip -6 rule $action $*: $(oneline "$out")"
    return 1
}

# Removes every rule of ours at preference $1; each deletion takes one.
drop_all() {
    n=0
    while [ $n -lt 100 ] && ip -6 rule del pref "$1" protocol "$PROTO" 2>/dev/null; do
        n=$((n + 1))
    done
}

# The block goes first and the exceptions last, so the local link is never cut off.
clear_rules() {
    drop_all "$BLOCK"
    drop_all "$PASS"
    drop_all "$LAND"
}

# Prints "yes" unless the setting $1 of SETTINGS is "no".
setting() {
    value=$(sed -n "s/^[ \t]*$1[ \t]*=[ \t]*\([A-Za-z]*\).*/\1/p" "$SETTINGS" 2>/dev/null | tail -n1)
    if [ "$value" = no ]; then echo no; else echo yes; fi
}

# Prints $1 when it is an IP address.
address() {
    case $1 in '' | *[!0-9A-Fa-f:.]*) return 0 ;; esac
    echo "$1"
}

# Prints the tunnel's own device: with the kernel's ESP the layout's interface for the virtual
# address (when it carries the layout's alias), otherwise the TUN device that the daemon itself
# holds open (its descriptor's "iff:" line). Nothing when there is none.
tunnel_device() {
    if [ -f "$KERNEL_ESP" ]; then
        if vip_iface_ours; then
            echo "$VIP_IFACE"
        fi
        return 0
    fi
    pid=$(daemon_pid)
    [ -n "$pid" ] || return 0
    for info in /proc/"$pid"/fdinfo/*; do
        sed -n 's/^iff:[ \t]*\([A-Za-z0-9_.-]*\)$/\1/p' "$info" 2>/dev/null
    done | head -n1
}

# Prints, for each virtual address the server handed out (PLUTO_MY_SOURCEIP and its numbered
# siblings), each other interface than $1 that holds it too, as "ADDRESS on DEVICE".
addresses_taken() {
    env | sed -n 's/^PLUTO_MY_SOURCEIP[0-9_]*=//p' | tr -s ' ,' '\n' | sort -u |
        while read -r vip; do
            [ -n "$(address "$vip")" ] || continue
            ip -o addr show to "$vip" 2>/dev/null | awk -v vip="$vip" -v own="$1" '
                { dev = $2; sub(/@.*/, "", dev); if (dev != own) print vip " on " dev }'
        done
}

# The numeric id of group GROUP, or nothing.
group_id() {
    gid=$(getent group "$GROUP" 2>/dev/null | cut -d: -f3)
    case $gid in '' | *[!0-9]*) return 0 ;; esac
    echo "$gid"
}

# hold_traffic PEER DEVICE: puts the table in place, or replaces it in one step; an old table stays
# when the new one cannot be put in place. Prints why when it fails.
hold_traffic() {
    peer=$1 device=$2
    gid=$(group_id)
    if [ -z "$gid" ]; then
        echo "there is no group $GROUP (run install-strongswan-layout.sh)"
        return 1
    fi
    pid=$(daemon_pid)
    # the group its sockets carry: the effective and file-system group
    if [ -z "$pid" ] || ! awk -v gid="$gid" '$1 == "Gid:" && $3 == gid && $5 == gid { ok = 1 }
            END { exit !ok }' "/proc/$pid/status" 2>/dev/null; then
        echo "the daemon does not run under the group $GROUP (restart it: sbin/ipsec stop)"
        return 1
    fi
    tunnel=
    [ -z "$device" ] || tunnel="oifname \"$device\" accept"
    # The tunnel's DNS servers only through the tunnel: the daemon's group passes everything else,
    # and a lost tunnel's routes would take its run's lookups to the LAN's router.
    dns=
    for server in $(dns_servers); do
        family=ip
        case $server in *:*) family=ip6 ;; esac
        dns="$dns
        $family daddr $server meta l4proto { udp, tcp } th dport 53 reject with icmpx type admin-prohibited"
    done
    kernel=
    if [ -f "$KERNEL_ESP" ]; then
        # The kernel encrypts on behalf of the program that sent the packet: the ESP (and ESP in
        # UDP) it makes carries that program's group, so it passes by its destination.
        family=ip
        case $peer in *:*) family=ip6 ;; esac
        kernel='rt ipsec exists accept'
        if [ -n "$peer" ]; then
            kernel="$kernel
        $family daddr $peer meta l4proto esp accept
        $family daddr $peer udp dport 4500 accept"
        fi
    elif [ -z "$device" ]; then
        echo "the daemon's tunnel device was not found"
        return 1
    fi
    out=$(nft -f - 2>&1 <<RULES
table inet $TABLE
delete table inet $TABLE
table inet $TABLE {
    chain output {
        type filter hook output priority -10; policy accept;
        oifname "lo" accept
        $tunnel
        $kernel$dns
        meta skgid $gid accept
        icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert, mld-listener-report, mld2-listener-report } accept
        udp sport 68 udp dport 67 accept
        udp sport 546 udp dport 547 accept
        counter reject with icmpx type admin-prohibited
    }
    chain forward {
        type filter hook forward priority -10; policy accept;
        $tunnel
        $kernel
        counter reject with icmpx type admin-prohibited
    }
}
RULES
) || {
        echo "nft refused the table: $(oneline "$out")"
        return 1
    }
    printf 'ike=%s\npeer=%s\ndevice=%s\nboot=%s\n' "$ike" "$peer" "$device" \
        "$(cat /proc/sys/kernel/random/boot_id 2>/dev/null)" >"$STATE.new" && mv -f "$STATE.new" "$STATE"
    passes=${device:-the IPsec policies}
    echo "traffic held back beside the tunnel until disconnect ($passes and the daemon pass)"
}

# hold_ipv6 PEER: the IPv6 rules. Prints why when they cannot all be put in place.
hold_ipv6() {
    v6=
    case $1 in *:*) v6=$1 ;; esac
    rule add pref "$LAND" nop &&
        rule add pref "$PASS" to fe80::/10 goto "$LAND" &&
        { [ -z "$v6" ] || rule add pref "$PASS" to "$v6" goto "$LAND"; } &&
        { [ "$2" != yes ] || {
            rule add pref "$PASS" ipproto udp dport 500 goto "$LAND" &&
                rule add pref "$PASS" ipproto udp dport 4500 goto "$LAND" &&
                rule add pref "$PASS" ipproto esp goto "$LAND"
        }; } &&
        rule add pref "$BLOCK" unreachable || return 1
    echo "IPv6 held back while the tunnel is up${v6:+ (the server $v6 excepted)}"
}

# verdict RESULT [REASON]: what `brenvik connect` reads for this IKE_SA.
verdict() {
    printf 'ike=%s\nresult=%s\nreason=%s\n' "$ike" "$1" "$(oneline "${2:-}")" >"$VERDICT.new" &&
        mv -f "$VERDICT.new" "$VERDICT"
}

# Takes the hold away: the table, the IPv6 rules, the records. Fails when the kernel still has the
# table afterwards.
release_all() {
    held=
    if [ -e "$STATE" ] || ls "$HELD"/sa.* >/dev/null 2>&1; then held=yes; fi
    reestablish_stop
    dns_remove # while the table still holds back what the system's resolvers would be asked
    out=$(nft delete table inet "$TABLE" 2>&1) && held=yes
    clear_rules
    rm -rf "$HELD"
    rm -f "$STATE" "$STATE.new" "$VERDICT" "$VERDICT.new"
    if nft list table inet "$TABLE" >/dev/null 2>&1; then
        echo "the table $TABLE is still in place: $(oneline "$out")"
        return 1
    fi
    [ -z "$held" ] || echo "traffic no longer held back"
}

hold() {
    peer=$(address "${PLUTO_PEER:-}")
    ike=${PLUTO_UNIQUEID:-}
    case $ike in *[!0-9]*) ike= ;; esac
    if ! { mkdir -p "$HELD" && held=$(mktemp "$HELD/sa.XXXXXX") && echo "peer=$peer" >"$held"; }; then
        verdict hold "cannot record the tunnel in $HELD"
        return 1
    fi
    device=$(tunnel_device)
    taken=$(addresses_taken "$device" | head -n3 | tr '\n' ',')
    if [ -n "$taken" ]; then
        echo "the server handed out an address this machine already has: ${taken%,}"
        verdict address "${taken%,}"
        return 1
    fi
    holding=$(setting hold)
    problem=
    if [ -e /proc/net/if_inet6 ]; then # a machine without IPv6 has none to hold back
        if ! out=$(hold_ipv6 "$peer" "$holding"); then
            problem="IPv6 rules: $out"
        fi
        echo "$out"
    fi
    if [ "$holding" = yes ]; then
        if ! out=$(hold_traffic "$peer" "$device"); then
            problem="${problem:+$problem; }$out"
        fi
        echo "$out"
    elif [ -n "$problem" ]; then
        problem= # without the hold, the rules are all there is; the daemon's log says what failed
    fi
    # after the table: a name asked meanwhile goes nowhere, not to the LAN
    if ! out=$(dns_install "$device"); then
        [ "$holding" = no ] || problem="${problem:+$problem; }DNS: $out"
    fi
    [ -z "$out" ] || echo "$out"
    if [ -n "$problem" ]; then
        verdict hold "$problem"
        return 1
    fi
    verdict ok
}

# Takes away one file of HELD, one of this peer if there is one.
release() {
    peer=$(address "${PLUTO_PEER:-}")
    gone=
    for held in "$HELD"/sa.*; do
        [ -f "$held" ] || continue
        [ -n "$gone" ] || gone=$held
        if grep -qxF -- "peer=$peer" "$held"; then
            gone=$held
            break
        fi
    done
    [ -z "$gone" ] || rm -f -- "$gone"
    if [ -e "$STATE" ]; then
        # held until the user's disconnect: the daemon is bringing the tunnel back
        ls "$HELD"/sa.* >/dev/null 2>&1 || dns_pause
        return 0
    fi
    if ! ls "$HELD"/sa.* >/dev/null 2>&1; then
        clear_rules
        echo "IPv6 no longer held back"
        dns_remove
        return 0
    fi
    case $peer in
    *:*) grep -qxF -- "peer=$peer" "$HELD"/sa.* || rule del pref "$PASS" to "$peer" goto "$LAND" ;;
    esac
}
