# shellcheck shell=sh
# The names that more than one file of the layout's root side uses, defined here and nowhere else.
#
# Provides: RUN, PIDFILE, LOG, KERNEL_ESP, VIP_IFACE, VIP_IFACE_ALIAS, GROUP.
# Needs:    PREFIX, the layout's root, set by the program that sources this file.
# Changes:  nothing; it only defines.
# Called:   sourced first by sbin/ipsec and sbin/updown, before the file of any concern.
# shellcheck disable=SC2034 # the files that source this one use these

RUN=$PREFIX/run
PIDFILE=$RUN/charon.pid    # the daemon writes it: its compiled-in /var/run is RUN
LOG=$RUN/charon.log        # the daemon's log, emptied at each start; sbin/ipsec writes to it too
KERNEL_ESP=$RUN/kernel-esp # present while a daemon on the kernel's ESP has not ended cleanly
VIP_IFACE=brenvik0         # the dummy interface that holds the virtual address with kernel ESP
VIP_IFACE_ALIAS="brenvik private IKE daemon" # what tells that interface from another of its name
GROUP=brenvik-hold         # the daemon runs under it; the hold lets what it sends pass
