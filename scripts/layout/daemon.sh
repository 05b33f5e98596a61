# shellcheck shell=sh
# The daemon's start and stop: the private charon run detached in a mount namespace of its own, and
# the clean-up of what a daemon that did not end cleanly left, around each start and stop.
#
# Provides: start, stop, status (the bodies of sbin/ipsec's actions); is_layout_charon,
#           running_pid, gone, wait_gone, release_hold, launch; SOCKET, CHARON, WAIT_TENTHS.
# Needs:    common.sh, dns.sh and kernel-esp.sh sourced (start and stop run their choices and
#           repairs); PREFIX; root, and the fixed PATH that sbin/ipsec sets. It takes no lock:
#           brenvik runs start while it holds run/brenvik.lock, and the tunnel hook that
#           release_hold runs takes its own. start and stop work whether or not the daemon runs;
#           the repairs they call run only once it does not.
# Changes:  starts or signals the layout's charon (and never another process); makes RUN (0700);
#           removes the pid file and control socket; empties the daemon's log at a start; through
#           sbin/updown release, takes away the hold.
# Called:   by sbin/ipsec start|stop|status (brenvik's connect starts it, the package's removal
#           and an administrator stop it).
#
# charon keeps its pid file at a compiled-in /var/run/charon.pid. It runs here in a private mount
# namespace whose /var/run is RUN, so its pid file is RUN/charon.pid and a system strongSwan is
# never disturbed. Its output goes to RUN/charon.log, never to the caller. It runs as root under the
# group GROUP, whose traffic the tunnel hook's hold lets pass (launch).

SOCKET=$RUN/charon.vici
CHARON=/usr/lib/ipsec/charon
WAIT_TENTHS=50 # how long start and stop wait, in tenths of a second

# Answers whether process $1 is this layout's daemon: the charon binary (or the file it was started
# from, since replaced by an upgrade), run by root with this layout's strongswan.conf, as launch
# starts it. A pid file that outlived its daemon (a crash, a power loss) can name any other program
# after a reboot, another strongSwan's charon too; none of them is ever signalled.
is_layout_charon() {
    exe=$(readlink "/proc/$1/exe" 2>/dev/null) || return 1
    # the same file (a path read from another mount namespace under a chroot names it otherwise),
    # or the binary it was started from before an upgrade replaced it
    same=$(stat -L -c '%d:%i' "/proc/$1/exe" 2>/dev/null) || same=
    [ -n "$same" ] && [ "$same" = "$(stat -c '%d:%i' "$CHARON" 2>/dev/null)" ] ||
        [ "$exe" = "$CHARON (deleted)" ] || return 1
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

# wait_gone PID TENTHS: waits until process PID has ended, at most TENTHS tenths of a second.
wait_gone() {
    i=0
    while [ $i -lt "$2" ] && ! gone "$1"; do
        sleep 0.1
        i=$((i + 1))
    done
}

# Takes away what the tunnel hook (sbin/updown) holds back: the IPv6 rules of a tunnel that was up
# when its daemon was killed (it ran no hook as the tunnel ended), and the hold that lasts until the
# user's disconnect, which a stop ends too. Runs only while no daemon runs.
release_hold() {
    [ ! -x "$PREFIX/sbin/updown" ] || "$PREFIX/sbin/updown" release
}

# Runs the daemon detached from the caller, in a mount namespace whose /var/run is RUN. What name
# resolution needs under /run is bound back in: the directory of a resolv.conf linked there (a
# local stub resolver's file), resolvconf's state (Debian's resolvconf, openresolv) and the system
# bus that systemd-resolved's resolvconf talks over. A resolv.conf the daemon writes is readable by
# all, whatever the caller's umask. The daemon runs as root under the group GROUP, which no user is
# in: the tunnel hook's hold lets what it sends pass (IKE to wherever the server is now, its name
# lookups) and nothing else that is not the tunnel's.
launch() {
    exec </dev/null >>"$LOG" 2>&1
    umask 022
    group=
    # shellcheck disable=SC2153 # GROUP is common.sh's, group the one the daemon gets here
    if getent group "$GROUP" >/dev/null 2>&1 && command -v setpriv >/dev/null 2>&1; then
        group=$GROUP
    else
        echo "$(date '+%b %e %T') ipsec[HLD] no group $GROUP: traffic cannot be held back beside the tunnel"
    fi
    # shellcheck disable=SC2016 # the inner shell expands its script, with RUN, CHARON, the group as $1, $2, $3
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
            [ -z "$3" ] || exec setpriv --regid "$3" --clear-groups -- "$2"
            exec "$2"
        ' charon "$RUN" "$CHARON" "$group"
}

start() {
    pid=$(running_pid)
    if [ -n "$pid" ]; then
        echo "charon is already running (pid $pid)"
        return 0
    fi
    # private keys travel over the control socket in RUN: root's alone, as the installer makes it
    mkdir -p -- "$RUN" && chmod 0700 -- "$RUN" || return 1
    rm -f "$PIDFILE" "$SOCKET"
    repair_dns
    repair_kernel_esp
    release_hold
    : >"$LOG"
    choose_esp
    # shellcheck disable=SC2154 # esp is the backend that choose_esp (kernel-esp.sh) chose
    if [ "$esp" = kernel ]; then
        prepare_kernel_esp
    fi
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
        repair_kernel_esp
        release_hold
        echo "charon is not running"
        return 0
    fi
    kill -TERM "$pid" 2>/dev/null
    wait_gone "$pid" "$WAIT_TENTHS"
    clean=yes
    if ! gone "$pid" && is_layout_charon "$pid"; then
        clean=
        kill -KILL "$pid" 2>/dev/null
        wait_gone "$pid" 20
    fi
    rm -f "$PIDFILE" "$SOCKET"
    repair_dns
    if [ -n "$clean" ]; then
        end_kernel_esp
    else
        repair_kernel_esp
    fi
    release_hold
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
