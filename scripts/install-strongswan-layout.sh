#!/bin/sh
# Installs brenvik's private IKE daemon layout on top of Debian's strongSwan packages.
#
# Usage: install-strongswan-layout.sh [PREFIX]      (as root; default /usr/local/brenvik/strongswan)
#
# Creates PREFIX/etc/strongswan.conf (only the plugins brenvik needs, the control socket
# PREFIX/run/charon.vici), PREFIX/sbin/ipsec (start|stop|status) and PREFIX/run/. Running it again
# rewrites both files to the same content, so it is safe to repeat.
set -eu

PREFIX=${1:-/usr/local/brenvik/strongswan}
CHARON=/usr/lib/ipsec/charon
PLUGIN_DIR=/usr/lib/ipsec/plugins

# openssl does the cryptography (AES-GCM, SHA-2, MODP, RSA, ECDSA, random numbers) and kdf the
# IKE key derivation; pem is needed even for DER data (without it the daemon refuses a DER CA
# certificate on its control socket); pkcs1 and pkcs8 parse public and private keys,
# x509 certificates, constraints checks CA chains. kernel-libipsec runs ESP in user space on a
# TUN device, which works on kernels without ESP or GCM support; kernel-netlink installs its
# routes and the virtual address. No resolve plugin: the daemon never edits resolv.conf.
PLUGINS="openssl kdf nonce pem pkcs1 pkcs8 x509 constraints kernel-libipsec kernel-netlink socket-default vici"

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
EOF

sed "s|@PREFIX@|$PREFIX|" <<'EOF' | install_file "$PREFIX/sbin/ipsec" 0755
#!/bin/sh
# Control script of brenvik's private IKE daemon: start | stop | status.
#
# charon keeps its pid file at a compiled-in /var/run/charon.pid. It runs here in a private mount
# namespace whose /var/run is RUN, so its pid file is RUN/charon.pid and a system strongSwan is
# never disturbed. Its output goes to RUN/charon.log, never to the caller.
set -u

PREFIX=@PREFIX@
RUN=$PREFIX/run
PIDFILE=$RUN/charon.pid
SOCKET=$RUN/charon.vici
LOG=$RUN/charon.log
CHARON=/usr/lib/ipsec/charon
WAIT_TENTHS=50 # how long start and stop wait, in tenths of a second

# Prints the pid of the running daemon, or nothing: the pid file must name a live charon.
running_pid() {
    [ -f "$PIDFILE" ] || return 0
    pid=$(tr -d ' \t\n' 2>/dev/null <"$PIDFILE") || return 0
    case $pid in '' | *[!0-9]*) return 0 ;; esac
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = charon ] || return 0
    # a dead process can linger as a zombie for a moment
    state=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1)
    [ -n "$state" ] && [ "$state" != Z ] && echo "$pid"
}

gone() {
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
    [ -z "$state" ] || [ "$state" = Z ]
}

# Runs the daemon detached from the caller, in a mount namespace whose /var/run is RUN. Name
# resolution may live under /run (a resolv.conf linked to a local stub resolver's file), so that
# directory is bound back in.
launch() {
    exec </dev/null >>"$LOG" 2>&1
    exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin STRONGSWAN_CONF="$PREFIX/etc/strongswan.conf" \
        setsid unshare --mount --propagation private -- /bin/sh -c '
            set -e
            run_dir=$(readlink -f /var/run)
            resolv=$(readlink -f /etc/resolv.conf || true)
            case $resolv in
            "$run_dir"/*/*)
                keep=${resolv%/*}
                mkdir -p "$1/${keep#"$run_dir"/}"
                mount --bind "$keep" "$1/${keep#"$run_dir"/}"
                ;;
            esac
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
        echo "charon is not running"
        return 0
    fi
    kill -TERM "$pid" 2>/dev/null
    i=0
    while [ $i -lt $WAIT_TENTHS ] && ! gone "$pid"; do
        sleep 0.1
        i=$((i + 1))
    done
    if ! gone "$pid"; then
        kill -KILL "$pid" 2>/dev/null
    fi
    rm -f "$PIDFILE" "$SOCKET"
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
