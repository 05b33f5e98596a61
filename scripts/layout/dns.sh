# shellcheck shell=sh
# The DNS servers that the VPN server hands out: the tunnel's, for every name, from the first time
# the tunnel comes up until the user's disconnect (with the hold; without it, while the tunnel is
# up), on whatever this system resolves names with; and taking out what an older daemon's resolve
# plugin left after it was killed.
#
# Provides: dns_install, dns_pause, dns_remove (the tunnel's servers in place, held, out again),
#           repair_dns (an older daemon's leftovers); dns_servers, dns_setup, dns_state, dns_file,
#           replace_file, left_installed, root_only_dir, drop_line, system_resolvers,
#           daemon_resolvers; DNS_STATE, DNS_SAVED, DNS_RECORD, DNS_SETUP, RESOLVCONF.
# Needs:    common.sh sourced (RUN, LOG, oneline, daemon_pid); root, and the fixed PATH that
#           sbin/ipsec or sbin/updown sets. dns_install: the environment the daemon's updown plugin
#           gives (with its dns_handler on: PLUTO_DNS4_1..., PLUTO_DNS6_1...), the hook's lock
#           held. dns_remove: the hook's lock held, whatever the daemon's state. repair_dns: no
#           daemon runs, and the log is still the last daemon's (before a start empties it).
# Changes:  systemd-resolved's settings of the tunnel's link (servers, the ~. routing domain, the
#           default route), or resolvconf(8)'s record DNS_RECORD, or a plain resolv.conf (replaced
#           in one rename, put back byte for byte with its owner and mode); in the daemon's mount
#           namespace only, its resolv.conf and nsswitch.conf; RUN/dns*. repair_dns: "nameserver
#           ... # by strongSwan" lines of the file an older start chose, or its records.
# Called:   dns_install and dns_remove by hold.sh (sbin/updown); repair_dns by start and stop in
#           daemon.sh (sbin/ipsec).
#
# How each set-up is served, so that no name outside the LAN's own domains goes to the LAN's
# resolvers while the user wants the tunnel:
#  - systemd-resolved (found on its bus, with or without a resolvconf link): the servers, all of
#    them, on the tunnel's own link with the routing domain ~. and the default route, LLMNR and
#    mDNS off there: every name goes to them; the LAN's own search domains stay on the LAN's link.
#  - openresolv: the servers as an exclusive record: resolv.conf holds only them.
#  - Debian's resolvconf: the servers as a record ordered before every interface's; the hold
#    refuses the rest.
#  - a plain resolv.conf (or the file its link names, a network manager's): only the servers while
#    the tunnel is wanted, then the file as it was. When another program rewrites it meanwhile (a
#    lease renewal), its names go to the LAN's resolvers, which the hold refuses at once; its file
#    is the one that stays after, and the next time the tunnel comes up ours is put back.
# The daemon's own lookups (the server's name, when the server moves while the tunnel is lost) go to
# the system's own resolvers instead, in its mount namespace only (daemon_resolvers).

DNS_SETUP=$RUN/dns-setup       # an older start's choice for its resolve plugin, read by repair_dns
RESOLVCONF=/sbin/resolvconf    # resolvconf(8), where every implementation of it is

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

# ---- the tunnel's DNS servers, with the hold's lifetime -----------------------------------------

DNS_STATE=$RUN/dns       # what dns_install put in place, for dns_remove: key=value lines
DNS_SAVED=$RUN/dns-saved # a plain resolv.conf as it was before ours, with its owner and mode
DNS_RECORD=lo.brenvik    # the record's name for resolvconf(8): before every interface's
DNS_LINKS=$RUN/dns-links # the other links' DNS servers while systemd-resolved asks only the tunnel's
DNS_SYSTEM=$RUN/dns-system # the system's resolvers before resolvconf(8) had ours
DNS_DAEMON=$RUN/dns-daemon # the daemon's own resolv.conf (its directory, in its mount namespace)
DNS_DAEMON_NSS=$RUN/dns-daemon-nsswitch.conf # the daemon's own: names from files and DNS only

# Prints the DNS servers the VPN server handed out, in its order, one a line: the daemon's updown
# plugin hands them over as PLUTO_DNS4_1..., PLUTO_DNS6_1... (its dns_handler).
dns_servers() {
    env | sed -n 's/^PLUTO_DNS\([46]\)_\([0-9][0-9]*\)=\([0-9A-Fa-f:.][0-9A-Fa-f:.]*\)$/\1 \2 \3/p' |
        sort -k1,1n -k2,2n | cut -d' ' -f3
}

# Prints how this system resolves names: resolved (systemd-resolved answers on its bus), openresolv
# or resolvconf (Debian's) at /sbin/resolvconf, or file (a plain resolv.conf).
dns_setup() {
    if command -v resolvectl >/dev/null 2>&1 && resolvectl status lo >/dev/null 2>&1; then
        echo resolved
    elif [ -x "$RESOLVCONF" ] && ! readlink -f "$RESOLVCONF" | grep -q '/resolvectl$'; then
        if "$RESOLVCONF" --version 2>/dev/null | grep -qi openresolv; then
            echo openresolv
        else
            echo resolvconf
        fi
    else
        echo file
    fi
}

# Prints the value of KEY in DNS_STATE.
dns_state() {
    sed -n "s/^$1=//p" "$DNS_STATE" 2>/dev/null | head -n1
}

# Prints the plain resolv.conf to write: /etc/resolv.conf, or the file its link names (a network
# manager's), only in a directory that root alone can write; fails with why otherwise.
dns_file() {
    file=/etc/resolv.conf
    if [ -L "$file" ]; then
        file=$(readlink -f "$file") || file=
    fi
    case $file in
    /*) ;;
    *)
        echo "/etc/resolv.conf leads nowhere"
        return 1
        ;;
    esac
    if ! root_only_dir "$(dirname -- "$file")"; then
        echo "$file is in a directory that others than root can write"
        return 1
    fi
    echo "$file"
}

# replace_file FILE FROM REFERENCE: FILE gets FROM's content, with REFERENCE's owner and mode, in one
# rename, so that no reader sees half a file.
replace_file() {
    tmp=$(mktemp -- "$(dirname -- "$1")/.brenvik-dns.XXXXXX") || return 1
    if cat -- "$2" >"$tmp" && chown --reference="$3" -- "$tmp" && chmod --reference="$3" -- "$tmp" &&
        mv -f -- "$tmp" "$1"; then
        return 0
    fi
    rm -f -- "$tmp"
    return 1
}

# quiet_other_links DEVICE: takes the DNS servers off every link but DEVICE and the loopback,
# keeping each link's domains and default route, and records them in DNS_LINKS: the hold refuses
# what would go to them, and a query that systemd-resolved sends there (for a LAN's own domain,
# appended as a search domain to every name that the tunnel's servers do not know) would wait for
# its time-outs, not fail. A link a network manager configures again meanwhile keeps what it got.
quiet_other_links() {
    # the kernel is asked through ip: /sys may show another network namespace's links
    for link in $(ip -o link show 2>/dev/null | awk -F': ' '{ sub(/@.*/, "", $2); print $2 }'); do
        if [ "$link" = "$1" ] || [ "$link" = lo ]; then continue; fi
        grep -q "^$link " "$DNS_LINKS" 2>/dev/null && continue
        theirs=$(resolvectl dns "$link" 2>/dev/null | sed -n 's/^[^:]*: *//p')
        [ -n "$theirs" ] || continue
        echo "$link $theirs" >>"$DNS_LINKS"
        resolvectl dns "$link" '' >/dev/null 2>&1 || true
    done
}

# Gives each link recorded in DNS_LINKS its DNS servers back, unless it has some again.
restore_other_links() {
    [ -f "$DNS_LINKS" ] || return 0
    while read -r link theirs; do
        [ -z "$(resolvectl dns "$link" 2>/dev/null | sed -n 's/^[^:]*: *//p')" ] || continue
        # shellcheck disable=SC2086 # one argument a server
        resolvectl dns "$link" $theirs >/dev/null 2>&1 || true
    done <"$DNS_LINKS"
    rm -f -- "$DNS_LINKS"
}

# system_resolvers MODE: prints, as resolv.conf lines, the system's own resolvers (the ones the
# LAN's links gave) as they were before ours were put in place.
system_resolvers() {
    case $1 in
    resolved)
        [ -f "$DNS_LINKS" ] || return 0
        while read -r link theirs; do
            for server in $theirs; do
                server=${server%%#*} # a name for TLS, which plain DNS has no use for
                case $server in
                *%*) ;;
                [Ff][Ee]80:*) server=$server%$link ;; # link-local: on the link that gave it
                esac
                echo "nameserver $server"
            done
        done <"$DNS_LINKS"
        ;;
    file) grep '^nameserver[[:space:]]' "$DNS_SAVED" 2>/dev/null ;;
    *) cat "$DNS_SYSTEM" 2>/dev/null ;;
    esac
    return 0
}

# in_daemon_ns PID COMMAND...: runs COMMAND in the mount namespace of the daemon PID, with the
# daemon's root directory (a daemon in a chroot sees its paths from there).
in_daemon_ns() {
    pid=$1
    shift
    nsenter --target "$pid" --mount --root -- "$@"
}

# Prints the mount points in the daemon's mount namespace (of pid $1) of what daemon_resolvers
# mounted there: its mountinfo's root field names the source.
daemon_mounts() {
    awk -v dir="${DNS_DAEMON##*/}" -v nss="${DNS_DAEMON_NSS##*/}" '
        { n = split($4, p, "/") }
        p[n] == dir || p[n] == nss || p[n - 1] == dir { print $5 }' "/proc/$1/mountinfo" 2>/dev/null
}

# daemon_resolvers MODE: the daemon's own lookups (the server's name, when the server moves while
# the tunnel is lost) go to the system's own resolvers, which the hold lets the daemon's group
# reach, while everyone else's stay on the tunnel's servers. Only in the daemon's mount namespace:
# its resolv.conf there becomes ours, over the directory of the file that /etc/resolv.conf links
# to (which its owner replaces by renaming) or over the file itself; its nsswitch.conf asks files
# and DNS only (not a local resolver's own protocol). Again at each change: another program's
# rename takes a mount on a file away. Prints what it did.
daemon_resolvers() {
    pid=$(daemon_pid)
    [ -n "$pid" ] && [ -d "/proc/$pid" ] || return 0
    theirs=$(system_resolvers "$1")
    [ -n "$theirs" ] || return 0
    mkdir -p "$DNS_DAEMON" && chmod 0755 "$DNS_DAEMON" || return 0
    resolv=$(in_daemon_ns "$pid" readlink -f /etc/resolv.conf 2>/dev/null) || resolv=
    name=resolv.conf
    target=/etc/resolv.conf
    case $resolv in
    /run/*/*)
        name=${resolv##*/}
        target=${resolv%/*}
        ;;
    esac
    printf '%s\noptions timeout:2 attempts:2\n' "$theirs" >"$DNS_DAEMON/$name.new" &&
        chmod 0644 "$DNS_DAEMON/$name.new" && mv -f "$DNS_DAEMON/$name.new" "$DNS_DAEMON/$name"
    mounted=$(daemon_mounts "$pid")
    if [ "$target" = /etc/resolv.conf ]; then
        # a file: mounted again each time, as a rename by its owner takes the mount with it
        for point in $mounted; do
            [ "$point" != /etc/resolv.conf ] || in_daemon_ns "$pid" umount -l /etc/resolv.conf
        done
        in_daemon_ns "$pid" mount --bind "$DNS_DAEMON/$name" /etc/resolv.conf || return 0
    elif ! echo "$mounted" | grep -qxF -- "$target"; then
        in_daemon_ns "$pid" mount --bind "$DNS_DAEMON" "$target" || return 0
    fi
    if [ -f /etc/nsswitch.conf ] && ! grep -Eq '^hosts:[[:space:]]+files[[:space:]]+dns[[:space:]]*$' \
        /etc/nsswitch.conf && ! echo "$mounted" | grep -qxF /etc/nsswitch.conf; then
        sed 's/^hosts:.*/hosts: files dns/' /etc/nsswitch.conf >"$DNS_DAEMON_NSS" &&
            chmod 0644 "$DNS_DAEMON_NSS" &&
            in_daemon_ns "$pid" mount --bind "$DNS_DAEMON_NSS" /etc/nsswitch.conf
    fi
    echo "the daemon's own lookups to the system's resolvers: $(echo "$theirs" | cut -d' ' -f2 | tr '\n' ' ')"
}

# Takes daemon_resolvers' mounts away from the daemon's mount namespace, and its files.
daemon_resolvers_remove() {
    pid=$(daemon_pid)
    if [ -n "$pid" ]; then
        for point in $(daemon_mounts "$pid"); do
            in_daemon_ns "$pid" umount -l "$point" 2>/dev/null || true
        done
    fi
    rm -rf -- "$DNS_DAEMON" "$DNS_DAEMON_NSS" "$DNS_SYSTEM"
}

# dns_install DEVICE: puts the VPN server's DNS servers in place for every name, ahead of (or
# instead of) the LAN's, on the tunnel's DEVICE where the set-up has links. Again at each up: the
# servers may have changed, and another program may have rewritten what was ours. Prints what it
# did; fails with why.
dns_install() {
    servers=$(dns_servers)
    [ -n "$servers" ] || return 0
    mode=$(dns_state mode)
    [ -n "$mode" ] || mode=$(dns_setup)
    case $mode in
    resolved)
        [ -n "$1" ] || {
            echo "no tunnel device to give systemd-resolved the DNS servers on"
            return 1
        }
        old=$(dns_state device)
        if [ -n "$old" ] && [ "$old" != "$1" ]; then
            resolvectl revert "$old" >/dev/null 2>&1 || true
        fi
        # every name goes to the tunnel's servers; the LAN's own domains stay on the LAN's link
        # shellcheck disable=SC2086 # one argument a server
        out=$(resolvectl dns "$1" $servers 2>&1 && resolvectl domain "$1" '~.' 2>&1 &&
            resolvectl default-route "$1" yes 2>&1 && resolvectl llmnr "$1" no 2>&1 &&
            resolvectl mdns "$1" no 2>&1) || {
            echo "systemd-resolved refused the DNS servers: $(oneline "$out")"
            return 1
        }
        printf 'mode=resolved\ndevice=%s\n' "$1" >"$DNS_STATE"
        quiet_other_links "$1"
        ;;
    openresolv | resolvconf)
        [ -f "$DNS_STATE" ] || grep '^nameserver[[:space:]]' /etc/resolv.conf >"$DNS_SYSTEM" 2>/dev/null
        exclusive=
        [ "$mode" = resolvconf ] || exclusive=-x # only ours while the tunnel is wanted
        # shellcheck disable=SC2086 # one line a server; exclusive is one word or none
        out=$(printf 'nameserver %s\n' $servers | "$RESOLVCONF" $exclusive -a "$DNS_RECORD" 2>&1) || {
            echo "resolvconf refused the DNS servers: $(oneline "$out")"
            return 1
        }
        printf 'mode=%s\n' "$mode" >"$DNS_STATE"
        ;;
    *)
        file=$(dns_file) || {
            echo "$file"
            return 1
        }
        ours=$RUN/dns-ours
        {
            echo "# brenvik: the VPN server's DNS servers, until disconnect"
            # shellcheck disable=SC2086 # one line a server
            printf 'nameserver %s\n' $servers
        } >"$ours"
        # what another program wrote since (a lease renewal) is what goes back after
        if [ "$(dns_state file)" != "$file" ] || ! cmp -s -- "$file" "$ours.last"; then
            cp -p -- "$file" "$DNS_SAVED" || {
                echo "cannot keep a copy of $file"
                return 1
            }
        fi
        replace_file "$file" "$ours" "$DNS_SAVED" || {
            echo "cannot write $file"
            return 1
        }
        mv -f -- "$ours" "$ours.last"
        printf 'mode=file\nfile=%s\n' "$file" >"$DNS_STATE"
        ;;
    esac
    echo "the VPN server's DNS servers in place ($mode): $(echo "$servers" | tr '\n' ' ')"
    daemon_resolvers "$mode"
}

# While the tunnel is lost and held: with systemd-resolved its link keeps the routing domain ~. but
# no servers, so that every lookup fails at once ("no appropriate name servers") instead of waiting
# for servers that cannot be reached, and none goes to another link. The next dns_install puts the
# servers back. Elsewhere a lookup fails at once by itself: the servers have no route.
dns_pause() {
    mode=$(dns_state mode)
    [ "$mode" != resolved ] || resolvectl dns "$(dns_state device)" '' >/dev/null 2>&1 || true
    [ -z "$mode" ] || daemon_resolvers "$mode" >/dev/null
}

# Takes out what dns_install put in place, whatever the daemon's state: a plain file goes back as
# it was, byte for byte with its owner and mode, unless another program has rewritten it since.
dns_remove() {
    [ -f "$DNS_STATE" ] || return 0
    daemon_resolvers_remove
    case $(dns_state mode) in
    resolved)
        resolvectl revert "$(dns_state device)" >/dev/null 2>&1 || true
        restore_other_links
        ;;
    openresolv | resolvconf) "$RESOLVCONF" -d "$DNS_RECORD" -f >/dev/null 2>&1 ||
        "$RESOLVCONF" -d "$DNS_RECORD" >/dev/null 2>&1 || true ;;
    file)
        file=$(dns_state file)
        if [ -f "$DNS_SAVED" ] && cmp -s -- "$file" "$RUN/dns-ours.last"; then
            replace_file "$file" "$DNS_SAVED" "$DNS_SAVED" || echo "cannot put $file back"
        fi
        ;;
    esac
    rm -f -- "$DNS_STATE" "$DNS_SAVED" "$RUN/dns-ours.last" "$DNS_LINKS"
    echo "the system's own DNS servers back"
}
