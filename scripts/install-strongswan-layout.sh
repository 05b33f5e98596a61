#!/bin/sh
# Installs brenvik's private IKE daemon layout on top of Debian's strongSwan packages.
#
# Usage: install-strongswan-layout.sh [PREFIX]      (as root; default /usr/local/brenvik/strongswan)
#
# Creates PREFIX/etc/strongswan.conf (only the plugins brenvik needs, the control socket
# PREFIX/run/charon.vici), PREFIX/sbin/ipsec (start|stop|status) and PREFIX/run/. Running it again
# rewrites both files to the same content, so it is safe to repeat. Each start of the daemon
# writes PREFIX/run/resolve.conf, how it installs DNS servers on this system (see sbin/ipsec).
set -eu

PREFIX=${1:-/usr/local/brenvik/strongswan}
CHARON=/usr/lib/ipsec/charon
PLUGIN_DIR=/usr/lib/ipsec/plugins

# openssl does the cryptography (AES-GCM, SHA-2, MODP, RSA, ECDSA, random numbers) and kdf the
# IKE key derivation; pem is needed even for DER data (without it the daemon refuses a DER CA
# certificate on its control socket); pkcs1 and pkcs8 parse public and private keys,
# x509 certificates, constraints checks CA chains. kernel-libipsec runs ESP in user space on a
# TUN device, which works on kernels without ESP or GCM support; kernel-netlink installs its
# routes and the virtual address. resolve asks the server for its DNS servers along with the
# virtual address and installs them while the tunnel is up (how: choose_dns in sbin/ipsec).
# strongSwan 6 has no kdf plugin (openssl derives the keys itself there), so kdf is loaded where
# it exists (strongSwan 5.9) and not required.
PLUGINS="openssl nonce pem pkcs1 pkcs8 x509 constraints kernel-libipsec kernel-netlink socket-default vici resolve"
if [ -f "$PLUGIN_DIR/libstrongswan-kdf.so" ]; then
    PLUGINS="openssl kdf ${PLUGINS#openssl }"
fi

fail() {
    echo "install-strongswan-layout: $*" >&2
    exit 1
}

case $PREFIX in
/*) ;;
*) fail "the prefix must be an absolute path: $PREFIX" ;;
esac
case $PREFIX in
*[!A-Za-z0-9/._-]*) fail "the prefix may hold only letters, digits and / . _ -: $PREFIX" ;;
esac

[ "$(id -u)" = 0 ] || fail "run this as root"
[ -x "$CHARON" ] || fail "$CHARON is missing: apt-get install strongswan-charon"
for plugin in $PLUGINS; do
    [ -f "$PLUGIN_DIR/libstrongswan-$plugin.so" ] || fail \
        "plugin $plugin is missing: apt-get install libstrongswan-standard-plugins libcharon-extra-plugins"
done
for tool in unshare setsid mount; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing: apt-get install util-linux mount"
done

umask 022
mkdir -p "$PREFIX/etc" "$PREFIX/sbin" "$PREFIX/run"
chmod 0700 "$PREFIX/run" # private keys travel over the control socket

# install_file PATH MODE: writes standard input to PATH through a temporary file, so a reader
# never sees half a file.
install_file() {
    cat >"$1.new"
    chmod "$2" "$1.new"
    mv -f "$1.new" "$1"
}

install_file "$PREFIX/etc/strongswan.conf" 0644 <<EOF
# brenvik's private IKE daemon; written by install-strongswan-layout.sh.
charon {
    load = $PLUGINS

    # How long an IKE exchange is retried before the daemon gives up: the first try and each of
    # the 3 retransmissions wait retransmit_timeout * 1.8^n seconds (1.8 is the daemon's default
    # base), so 2 + 3.6 + 6.5 + 11.7 = about 24 s in all. The daemon's own default (4 s, 5
    # retransmissions) is 165 s, which a user sees as a hang when the server is down or the network
    # drops IKE; 24 s still rides out a lossy link or a server busy with its key exchange.
    # Half-open limits and the rest keep their defaults.
    retransmit_tries = 3
    retransmit_timeout = 2

    plugins {
        vici {
            socket = unix://$PREFIX/run/charon.vici
        }
    }

    # Only this file; no syslog.
    filelog {
        charon {
            path = $PREFIX/run/charon.log
            time_format = %b %e %T
            default = 1
            append = yes
            flush_line = yes
        }
    }
}

# The resolve plugin's settings for this system, written by sbin/ipsec at each start.
include $PREFIX/run/resolve.conf
EOF

sed "s|@PREFIX@|$PREFIX|" <<'EOF' | install_file "$PREFIX/sbin/ipsec" 0755
#!/bin/sh
# Control script of brenvik's private IKE daemon: start | stop | status.
#
# charon keeps its pid file at a compiled-in /var/run/charon.pid. It runs here in a private mount
# namespace whose /var/run is RUN, so its pid file is RUN/charon.pid and a system strongSwan is
# never disturbed. Its output goes to RUN/charon.log, never to the caller.
#
# While a tunnel is up, the daemon installs the DNS servers the VPN server hands out, and takes
# them out when the tunnel goes down or the daemon stops. A daemon that was killed cannot: start
# and stop take out what it left (repair_dns), so the next `brenvik connect`, which starts the
# daemon again, first puts the system's name resolution back.
set -u
export PATH=/usr/sbin:/usr/bin:/sbin:/bin # root runs this: no program from the caller's PATH

PREFIX=@PREFIX@
RUN=$PREFIX/run
PIDFILE=$RUN/charon.pid
SOCKET=$RUN/charon.vici
LOG=$RUN/charon.log
RESOLVE_CONF=$RUN/resolve.conf # the resolve plugin's settings for this start
DNS_SETUP=$RUN/dns-setup       # the same choice, read back by repair_dns
RESOLVCONF=/sbin/resolvconf    # the daemon looks for resolvconf(8) here and nowhere else
CHARON=/usr/lib/ipsec/charon
WAIT_TENTHS=50 # how long start and stop wait, in tenths of a second

# Answers whether process $1 is this layout's daemon: the charon binary (or the file it was started
# from, since replaced by an upgrade), run by root with this layout's strongswan.conf, as launch
# starts it. A pid file that outlived its daemon (a crash, a power loss) can name any other program
# after a reboot, another strongSwan's charon too; none of them is ever signalled.
is_layout_charon() {
    exe=$(readlink "/proc/$1/exe" 2>/dev/null) || return 1
    [ "$exe" = "$CHARON" ] || [ "$exe" = "$CHARON (deleted)" ] || return 1
    [ "$(stat -c %u "/proc/$1" 2>/dev/null)" = 0 ] || return 1
    tr '\0' '\n' <"/proc/$1/environ" 2>/dev/null | grep -qxF "STRONGSWAN_CONF=$PREFIX/etc/strongswan.conf"
}

# Prints the pid of the running daemon, or nothing: the pid file must name this layout's charon.
running_pid() {
    [ -f "$PIDFILE" ] || return 0
    pid=$(tr -d ' \t\n' 2>/dev/null <"$PIDFILE") || return 0
    case $pid in '' | *[!0-9]*) return 0 ;; esac
    is_layout_charon "$pid" || return 0
    # a dead process can linger as a zombie for a moment
    state=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1)
    [ -n "$state" ] && [ "$state" != Z ] && echo "$pid"
}

gone() {
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
    [ -z "$state" ] || [ "$state" = Z ]
}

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
# name for all servers.
choose_dns() {
    mode=file
    file=/etc/resolv.conf
    prefix=lo.inet.ipsec.
    if [ -e "$RESOLVCONF" ]; then
        mode=resolvconf
        case $(readlink -f "$RESOLVCONF") in
        */resolvectl | */systemd-resolve)
            mode=resolved
            n=0
            while grep -q "^ *ipsec$n:" /proc/net/dev; do
                n=$((n + 1))
            done
            prefix=ipsec$n.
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
    set -- $(stat -c '%u %a' -- "$1") || return 1
    [ "$1" = 0 ] && [ $((0$2 & 022)) = 0 ]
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
    mode= file= prefix=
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

# Runs the daemon detached from the caller, in a mount namespace whose /var/run is RUN. What name
# resolution needs under /run is bound back in: the directory of a resolv.conf linked there (a
# local stub resolver's file), resolvconf's state (Debian's resolvconf, openresolv) and the system
# bus that systemd-resolved's resolvconf talks over. A resolv.conf the daemon writes is readable by
# all, whatever the caller's umask.
launch() {
    exec </dev/null >>"$LOG" 2>&1
    umask 022
    exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin STRONGSWAN_CONF="$PREFIX/etc/strongswan.conf" \
        setsid unshare --mount --propagation private -- /bin/sh -c '
            set -e
            run_dir=$(readlink -f /var/run)
            resolv=$(readlink -f /etc/resolv.conf || true)
            case $resolv in
            "$run_dir"/*/*) resolv_dir=${resolv%/*} ;;
            *) resolv_dir= ;;
            esac
            bound=
            for keep in $resolv_dir "$run_dir/resolvconf" "$run_dir/dbus" "$run_dir/systemd/resolve"; do
                case " $bound " in *" $keep "*) continue ;; esac
                [ -d "$keep" ] || continue
                bound="$bound $keep"
                mkdir -p "$1/${keep#"$run_dir"/}"
                mount --bind "$keep" "$1/${keep#"$run_dir"/}"
            done
            mount --rbind "$1" /var/run
            exec "$2"
        ' charon "$RUN" "$CHARON"
}

start() {
    pid=$(running_pid)
    if [ -n "$pid" ]; then
        echo "charon is already running (pid $pid)"
        return 0
    fi
    mkdir -p "$RUN"
    rm -f "$PIDFILE" "$SOCKET"
    repair_dns
    choose_dns
    : >"$LOG"
    launch &
    child=$!
    i=0
    while [ $i -lt $WAIT_TENTHS ]; do
        pid=$(running_pid)
        if [ -n "$pid" ] && [ -S "$SOCKET" ]; then
            echo "charon started (pid $pid)"
            return 0
        fi
        if gone "$child"; then
            break
        fi
        sleep 0.1
        i=$((i + 1))
    done
    echo "charon did not come up within $((WAIT_TENTHS / 10)) s; see $LOG" >&2
    return 1
}

stop() {
    pid=$(running_pid)
    if [ -z "$pid" ]; then
        rm -f "$PIDFILE"
        repair_dns
        echo "charon is not running"
        return 0
    fi
    kill -TERM "$pid" 2>/dev/null
    i=0
    while [ $i -lt $WAIT_TENTHS ] && ! gone "$pid"; do
        sleep 0.1
        i=$((i + 1))
    done
    if ! gone "$pid" && is_layout_charon "$pid"; then
        kill -KILL "$pid" 2>/dev/null
    fi
    rm -f "$PIDFILE" "$SOCKET"
    repair_dns
    echo "charon stopped"
}

status() {
    pid=$(running_pid)
    if [ -n "$pid" ]; then
        echo "charon is running (pid $pid)"
        return 0
    fi
    echo "charon is not running"
    return 3
}

case ${1:-} in
start) start ;;
stop) stop ;;
status) status ;;
*)
    echo "usage: $0 start|stop|status" >&2
    exit 2
    ;;
esac
EOF

echo "installed the private IKE daemon layout in $PREFIX"
