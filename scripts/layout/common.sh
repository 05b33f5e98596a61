# shellcheck shell=sh
# The names that more than one file of the layout's root side uses, defined here and nowhere else.
#
# Provides: RUN, PIDFILE, LOG, KERNEL_ESP, VIP_IFACE, VIP_IFACE_ALIAS, GROUP; oneline,
#           vip_iface_ours, daemon_pid.
# Needs:    PREFIX, the layout's root, set by the program that sources this file; the fixed PATH
#           that program sets.
# Changes:  nothing: it defines, and its functions only look.
# Called:   sourced first by sbin/ipsec and sbin/updown, before the file of any concern.
# shellcheck disable=SC2034 # the files that source this one use these

RUN=$PREFIX/run
PIDFILE=$RUN/charon.pid    # the daemon writes it: its compiled-in /var/run is RUN
LOG=$RUN/charon.log        # the daemon's log, emptied at each start; sbin/ipsec writes to it too
KERNEL_ESP=$RUN/kernel-esp # present while a daemon on the kernel's ESP has not ended cleanly
VIP_IFACE=brenvik0         # the dummy interface that holds the virtual address with kernel ESP
VIP_IFACE_ALIAS="brenvik private IKE daemon" # what tells that interface from another of its name
GROUP=brenvik-hold         # the daemon runs under it; the hold lets what it sends pass

# Prints $1 on one line of printable characters, at most 200 of them.
oneline() {
    printf '%s' "$1" | tr -c '[:print:]' ' ' | cut -c1-200
}

# Answers whether VIP_IFACE is the layout's own, by its alias: an interface of that name that
# another program made is not. /sys may show another network namespace's interfaces: the kernel is
# asked through ip.
vip_iface_ours() {
    ip -o link show dev "$VIP_IFACE" 2>/dev/null | grep -q " alias $VIP_IFACE_ALIAS$"
}

# Prints the daemon's pid from its pid file, when it holds one.
daemon_pid() {
    pid=$(tr -d ' \t\n' <"$PIDFILE" 2>/dev/null)
    case $pid in '' | *[!0-9]*) return 0 ;; esac
    echo "$pid"
}
