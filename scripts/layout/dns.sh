# shellcheck shell=sh
# The DNS servers that the VPN server hands out: how the daemon installs them on this system, and
# taking out those a daemon that did not end cleanly left installed.
#
# Provides: choose_dns, repair_dns; left_installed, root_only_dir, drop_line; RESOLVE_CONF,
#           DNS_SETUP, RESOLVCONF.
# Needs:    common.sh sourced (RUN, LOG, VIP_IFACE); root, and the fixed PATH that sbin/ipsec sets.
#           choose_dns: esp as choose_esp (kernel-esp.sh) set it, before the daemon starts.
#           repair_dns: no daemon runs, and the log is still the last daemon's (before a start
#           empties it). No lock of its own.
# Changes:  choose_dns writes RUN/resolve.conf (the daemon's strongswan.conf includes it) and
#           RUN/dns-setup. repair_dns removes "nameserver ... # by strongSwan" lines from the
#           resolv.conf file that start chose, or the records it gave resolvconf(8), then
#           RUN/dns-setup.
# Called:   by start and stop in daemon.sh (sbin/ipsec).
#
# While a tunnel is up, the daemon installs the DNS servers the VPN server hands out, and takes
# them out when the tunnel goes down or the daemon stops. A daemon that was killed cannot: start
# and stop take out what it left (repair_dns), so the next `brenvik connect`, which starts the
# daemon again, first puts the system's name resolution back.

RESOLVE_CONF=$RUN/resolve.conf # the resolve plugin's settings for this start
DNS_SETUP=$RUN/dns-setup       # the same choice, read back by repair_dns
RESOLVCONF=/sbin/resolvconf    # the daemon looks for resolvconf(8) here and nowhere else

# Chooses how the daemon installs the DNS servers that a VPN server hands out, for this start:
# writes the resolve plugin's settings to RESOLVE_CONF (strongswan.conf includes it) and the
# choice to DNS_SETUP.
#
# With a resolvconf(8) at RESOLVCONF the daemon hands it each server under the name
# <prefix><address>, and resolvconf keeps resolv.conf (or its own resolver) up to date:
#  - systemd-resolved's resolvconf (a link to resolvectl) sets the servers on the interface named
#    before the first dot, which must exist and must not be the loopback: it is the TUN device
#    that kernel-libipsec creates at the daemon's start, ipsecN with the lowest N free now.
#  - Debian's resolvconf and openresolv keep one record per name and put the records in order of
#    their names; lo.inet.ipsec.* comes before the network interfaces' records, so the VPN
#    server's DNS servers are the ones asked first.
# Without resolvconf the daemon adds a "nameserver <address>   # by strongSwan" line at the top of
# the resolv.conf file for each server and removes it again. A resolv.conf that is a symbolic link
# (to the file a network manager keeps) is edited at its target, so that the link stays.
# strongSwan up to 5.9.8 reads resolvconf.iface_prefix; later versions read resolvconf.iface, one
# name for all servers. With kernel ESP (choose_esp ran first) there is no TUN device, so
# systemd-resolved gets them on the dummy interface that holds the virtual address.
choose_dns() {
    mode='file'
    file=/etc/resolv.conf
    prefix=lo.inet.ipsec.
    if [ -e "$RESOLVCONF" ]; then
        mode=resolvconf
        case $(readlink -f "$RESOLVCONF") in
        */resolvectl | */systemd-resolve)
            mode=resolved
            # shellcheck disable=SC2154 # esp is the backend that choose_esp (kernel-esp.sh) chose
            if [ "$esp" = kernel ]; then
                prefix=$VIP_IFACE. # no TUN device: the virtual address's own interface
            else
                n=0
                while grep -q "^ *ipsec$n:" /proc/net/dev; do
                    n=$((n + 1))
                done
                prefix=ipsec$n.
            fi
            ;;
        esac
    elif [ -L /etc/resolv.conf ]; then
        file=$(readlink -f /etc/resolv.conf) || file=/etc/resolv.conf
        case $file in
        *[!A-Za-z0-9/._-]* | [!/]* | '') file=/etc/resolv.conf ;; # nothing strongswan.conf misreads
        esac
    fi
    cat >"$RESOLVE_CONF" <<CONF
# Written by sbin/ipsec at the daemon's start: how it installs DNS servers on this system.
charon {
    plugins {
        resolve {
            file = $file
            resolvconf {
                iface_prefix = $prefix
                iface = ${prefix%.}
            }
        }
    }
}
CONF
    printf 'mode=%s\nfile=%s\nprefix=%s\n' "$mode" "$file" "$prefix" >"$DNS_SETUP"
}

# Prints the addresses of the DNS servers that the daemon's log shows installed and not removed, for
# the way ($1 mode, $2 file) that start chose. Only the daemon's own IKE lines count: the group tag
# in its field right after the time stamp and the whole message as the daemon writes it. Other
# lines carry text from the peer (a certificate's subject is logged before it is trusted), which
# must neither add nor hide an address.
left_installed() {
    [ -f "$LOG" ] || return 0
    awk -v mode="$1" -v file="$2" '
    match($0, /^[A-Z][a-z][a-z] [ 0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] [0-9][0-9]+\[IKE\] /) {
        msg = substr($0, RLENGTH + 1)
        if (match(msg, /^<[A-Za-z0-9_.-]+\|[0-9]+> /)) # the IKE_SA the line is about
            msg = substr(msg, RLENGTH + 1)
        if (split(msg, w, " ") != 6 || msg != w[1] " " w[2] " " w[3] " " w[4] " " w[5] " " w[6])
            next
        if (w[2] != "DNS" || w[3] != "server" || w[4] !~ /^[0-9A-Fa-f:.]+$/)
            next
        where = w[5] " " w[6]
        if (mode == "file")
            ok = (where == ((w[1] == "installing" ? "to " : "from ") file))
        else
            ok = (where == "via resolvconf")
        if (ok) {
            if (w[1] == "installing")
                left[w[4]] = 1
            else if (w[1] == "removing")
                delete left[w[4]]
        }
    } END { for (a in left) print a }' "$LOG"
}

# Answers whether directory $1 belongs to root and no one else can write to it: only there is a file
# replaced, so no other user can swap the file or the temporary file in between.
root_only_dir() {
    [ -d "$1" ] && [ ! -L "$1" ] || return 1
    owner_mode=$(stat -c '%u %a' -- "$1") || return 1
    [ "${owner_mode% *}" = 0 ] && [ $((0${owner_mode#* } & 022)) = 0 ]
}

# drop_line FILE LINE: removes the first line of FILE that is exactly LINE. The new content is
# written to a fresh temporary file (mktemp, next to FILE) and replaces FILE in one rename, with
# FILE's mode and owner, so no reader sees half a file. A FILE in a directory that others can write
# is left as it is.
drop_line() {
    [ -f "$1" ] && [ ! -L "$1" ] && grep -qxF -- "$2" "$1" || return 0
    dir=$(dirname -- "$1")
    if ! root_only_dir "$dir"; then
        echo "left $1 as it is: $dir is not a directory that only root can write" >&2
        return 0
    fi
    tmp=$(mktemp -- "$dir/.brenvik-dns.XXXXXX") || return 0
    if awk -v line="$2" '!done && $0 == line { done = 1; next } { print }' "$1" >"$tmp" &&
        chown --reference="$1" -- "$tmp" && chmod --reference="$1" -- "$tmp"; then
        mv -f -- "$tmp" "$1"
    else
        rm -f -- "$tmp"
    fi
}

# Takes out the DNS servers that a daemon which ended without cleaning up (killed) left installed:
# those its log shows installed and not removed, the way DNS_SETUP says that start installed them.
# Runs only while no daemon runs, and before a start begins a new log. systemd-resolved forgets a
# link's servers by itself when the TUN device goes away with the daemon.
repair_dns() {
    [ -f "$DNS_SETUP" ] || return 0
    mode='' file='' prefix=''
    while IFS='=' read -r key value; do
        case $key in
        mode) mode=$value ;;
        file) file=$value ;;
        prefix) prefix=$value ;;
        esac
    done <"$DNS_SETUP"
    for addr in $(left_installed "$mode" "$file"); do
        case $mode in
        file) drop_line "$file" "nameserver $addr   # by strongSwan" ;;
        resolvconf)
            "$RESOLVCONF" -d "$prefix$addr" >/dev/null 2>&1 || true
            "$RESOLVCONF" -d "${prefix%.}" >/dev/null 2>&1 || true
            ;;
        esac
    done
    rm -f "$DNS_SETUP"
}
