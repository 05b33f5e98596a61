# shellcheck shell=sh
# Bringing a lost tunnel back however the server answers, for as long as the user wants it.
#
# Provides: reestablish_start (a child SA went down), reestablish (the watch itself, run as
#           `sbin/updown reestablish`), reestablish_stop (release_all), reestablish_why; RETRY.
# Needs:    common.sh (RUN, LOG, oneline) and hold.sh (setting) sourced; root, and the fixed PATH
#           that sbin/updown sets; swanctl (Debian's strongswan-swanctl).
# Changes:  RETRY and RETRY_LOCK under RUN; asks the daemon to initiate the connection's child.
# Called:   by sbin/updown: reestablish_start as a child SA goes down, reestablish_stop from
#           release_all; the watch by sbin/updown reestablish, which reestablish_start starts.
#
# The daemon itself brings a lost tunnel back (dpd_action restart, close_action start) and retries
# for good while the server does not answer (keyingtries 0). It takes every other failure as final:
# a server that answers while it is still starting or reloading refuses the proposals
# (NO_PROPOSAL_CHOSEN) or the certificate (AUTHENTICATION_FAILED), and the IKE_SA is gone for good.
# So while the user wants the tunnel (the connection "brenvik" loaded, from its first up until
# disconnect), a watch started as it goes down asks the daemon every second whether the tunnel is
# back; while the daemon has no IKE_SA of the connection on its way (none left, or only one set up
# without the tunnel and idle, as one whose tunnel the server refused), it initiates the child
# again: at once, then after 5, 10, 20 and then every 30 s. It ends when the tunnel is back, when
# the connection is no longer loaded (disconnect, a connect that replaced it), when the daemon is
# gone, or at release_all. Nothing of it is left between two losses.
#
# RETRY says, for `brenvik status`, that a watch runs (its pid) and why the last attempt failed, as
# the daemon's log tells since the loss: "unanswered" (no answer within the retransmission budget),
# "proposals" (NO_PROPOSAL_CHOSEN), "certificate" (AUTHENTICATION_FAILED: the server refused ours),
# "server-certificate" (the daemon refused the server's), "name" (the server's name did not
# resolve), "refused:NOTIFY" (another error notify), or nothing yet.

RETRY=$RUN/reestablishing
RETRY_LOCK=$RUN/reestablish.lock
RUN_LOCK=$RUN/brenvik.lock # what brenvik's connect and disconnect hold while they change the daemon

# swanctl against the layout's daemon; its settings file has no swanctl section: the defaults
vici() {
    STRONGSWAN_CONF=$PREFIX/etc/strongswan.conf swanctl "$@" --uri "unix://$RUN/charon.vici"
}

# Starts the watch, detached from the hook (the daemon waits for the hook's output to end) and
# without the hook's lock, unless the settings say no or a watch runs already.
reestablish_start() {
    [ "$(setting reestablish)" = yes ] || return 0
    setsid -f "$PREFIX/sbin/updown" reestablish </dev/null >>"$LOG" 2>&1 9>&-
}

# Prints the reason the daemon's log gives, from byte $1 to byte $2, for the last failed attempt of
# the connection, or nothing. Only the daemon's own lines count: the time stamp, the group, the
# IKE_SA's tag and the whole message as the daemon writes it, so text from the peer cannot add a
# reason.
reestablish_why() {
    tail -c +"$(($1 + 1))" "$LOG" 2>/dev/null | head -c "$(($2 - $1))" | awk '
        !match($0, /^[A-Z][a-z][a-z] [ 0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] [0-9][0-9]+\[(IKE|CFG|LIB)\] /) { next }
        {
            msg = substr($0, RLENGTH + 1)
            if (!match(msg, /^<brenvik\|[0-9]+> /)) next
            msg = substr(msg, RLENGTH + 1)
        }
        msg ~ /^received [A-Z_0-9]+ notify error(, destroying IKE_SA)?$/ {
            split(msg, w, " ")
            if (w[2] == "NO_PROPOSAL_CHOSEN") why = "proposals"
            else if (w[2] == "AUTHENTICATION_FAILED") why = "certificate"
            else why = "refused:" w[2]
            next
        }
        msg ~ /^giving up after [0-9]+ retransmits$/ { why = "unanswered"; next }
        msg ~ /^no trusted [A-Z]+ public key found for / { why = "server-certificate"; next }
        msg ~ /^unable to resolve [^ ]+, initiate aborted$/ { why = "name"; next }
        msg ~ /^resolving .* failed: / { why = "name"; next }
        END { print why }'
}

# Writes RETRY for this watch, with the reason $1, in one rename.
reestablish_note() {
    printf 'pid=%s\nwhy=%s\n' "$$" "$1" >"$RETRY.new" && mv -f "$RETRY.new" "$RETRY"
}

# Prints the seconds since boot.
uptime_s() {
    cut -d. -f1 /proc/uptime
}

# Answers whether the listing $1 shows the daemon trying: an IKE_SA of the connection on its way,
# or one set up and busy with an exchange. One set up without the tunnel, with nothing to do, is
# stuck.
daemon_trying() {
    case $1 in *"event {brenvik {"*) ;; *) return 1 ;; esac
    case $1 in *state=ESTABLISHED*) ;; *) return 0 ;; esac
    case $1 in *tasks-*) return 0 ;; esac
    return 1
}

# Answers whether the connection is loaded (a disconnect unloads it before its tunnel goes down).
wanted() {
    vici --list-conns --raw 2>/dev/null | grep -qF "event {brenvik {"
}

reestablish() {
    exec 8>>"$RETRY_LOCK"
    flock -n 8 || return 0 # one watch at a time
    wanted || return 0     # the tunnel went down for a disconnect
    from=$(wc -c <"$LOG" 2>/dev/null) || from=0
    why=
    reestablish_note ""
    due=$(uptime_s)
    wait=5
    while :; do
        sleep 1
        if ! sas=$(vici --list-sas --ike brenvik --raw --noblock 2>&1); then
            echo "reestablish: the daemon is gone: $(oneline "$sas")"
            break
        fi
        case $sas in *state=INSTALLED*)
            echo "reestablish: the tunnel is back"
            break
            ;;
        esac
        now=$(wc -c <"$LOG" 2>/dev/null) || now=$from
        [ "$now" -ge "$from" ] || from=0 # the log began again
        found=$(reestablish_why "$from" "$now")
        from=$now
        if [ -n "$found" ] && [ "$found" != "$why" ]; then
            why=$found
            reestablish_note "$why"
        fi
        ! daemon_trying "$sas" || continue
        [ "$(uptime_s)" -ge "$due" ] || continue
        # under brenvik's own lock, so that a disconnect or a connect meets either no initiate or
        # an IKE_SA it takes down; a run that holds it changes the daemon: try again after it
        exec 7>>"$RUN_LOCK"
        if flock -n 7; then
            if ! wanted; then
                exec 7>&-
                echo "reestablish: the connection is no longer loaded"
                break
            fi
            echo "reestablish: the daemon gave up (${why:-no reason logged}); initiating again"
            vici --initiate --ike brenvik --child bvk --timeout 1 >/dev/null 2>&1
            due=$(($(uptime_s) + wait))
            wait=$((wait * 2))
            [ "$wait" -le 30 ] || wait=30
        fi
        exec 7>&-
    done
    rm -f "$RETRY"
}

# Ends a watch that runs (it ignores the signals the hook ignores, so KILL), and its record.
reestablish_stop() {
    pid=$(sed -n 's/^pid=\([0-9][0-9]*\)$/\1/p' "$RETRY" 2>/dev/null)
    if [ -n "$pid" ] &&
        [ "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" = "/bin/sh $PREFIX/sbin/updown reestablish " ]; then
        kill -KILL "$pid" 2>/dev/null
    fi
    rm -f "$RETRY" "$RETRY.new"
}
