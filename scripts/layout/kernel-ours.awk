# Picks out, from the kernel's IPsec tables, the SAs and policies that this layout's daemon
# installed and left behind when it did not end cleanly (killed, crashed), and nothing else: another
# IPsec stack on the machine (a system IKE daemon, a container's) may hold SAs with the same SPI or
# policies with the same selectors, since the VPN server chooses our outbound SPI and the traffic
# selectors.
#
#   awk -f kernel-ours.awk part=log LOG part=state STATES part=policy POLICIES
#
# LOG is the daemon's log, STATES and POLICIES what `ip xfrm state` and `ip xfrm policy` print.
# Prints a line for each SA and policy of ours:
#   state SRC DST SPI        (ip xfrm state delete src SRC dst DST proto esp spi SPI)
#   policy DIR SRC DST       (ip xfrm policy delete src SRC dst DST dir DIR)
#
# What is ours comes from the daemon's own log lines only (the group tag right after the time stamp,
# the whole message as the daemon writes it, so that text from the peer cannot add anything):
#   - each CHILD_SA logged as established and not logged as closed, nor gone with its IKE_SA;
#   - its IKE_SA: the one it was established on, or the IKE_SA that one was logged as rekeyed into,
#     also when that is logged after the old IKE_SA's deletion (rekeys crossing); a reauthentication
#     makes new children on the new IKE_SA, and the old ones go with the old IKE_SA;
#   - its IKE_SA's endpoints: the addresses of the last packet the daemon sent for it (they follow a
#     change of address, as the SAs do), a rekeyed IKE_SA starting from those of the one it replaced;
#   - its reqid, where the daemon logs one.
# An SA is ours only if its protocol is ESP, its SPI is one of the child's, its source and
# destination are the child's endpoints in that direction, its reqid is the child's where logged,
# and it has no mark and no interface id (the daemon sets neither). A policy is ours only if its
# direction and selectors are a pair of the child's traffic selectors and its template's endpoints
# are the child's, with no further selector, mark or interface id.

function address(text) {
    return text ~ /^[0-9A-Fa-f:.]+$/
}

function subnet(text) {
    return text ~ /^[0-9A-Fa-f:.]+\/[0-9]+$/
}

# "203.0.113.9[4500]" -> "203.0.113.9", or "" when it is not that.
function endpoint(text) {
    if (text !~ /^[0-9A-Fa-f:.]+\[[0-9]+\]$/)
        return ""
    return substr(text, 1, index(text, "[") - 1)
}

# "bvk{12}" -> "12", or "" when it is not that.
function unique_id(text) {
    if (text !~ /^[A-Za-z0-9_.-]+\{[0-9]+\}$/)
        return ""
    sub(/^[^{]*\{/, "", text)
    sub(/\}$/, "", text)
    return text
}

# The IKE_SA a rekey of IKE_SA `ike` made: "<brenvik|1>" and "brenvik[2]" -> "<brenvik|2>", or ""
# when the text is not an IKE_SA of the same connection.
function successor(ike, text,    name) {
    name = substr(ike, 2, index(ike, "|") - 2)
    if (text !~ /^[A-Za-z0-9_.-]+\[[0-9]+\]$/ || substr(text, 1, index(text, "[") - 1) != name)
        return ""
    return "<" name "|" substr(text, index(text, "[") + 1, length(text) - index(text, "[") - 1) ">"
}

# An SPI as the log ("0badc0de_i") or ip ("0x0badc0de") writes it -> "badc0de".
function spi_of(text) {
    text = tolower(text)
    sub(/^0x/, "", text)
    sub(/_[io]$/, "", text)
    if (text !~ /^[0-9a-f]+$/)
        return ""
    sub(/^0+/, "", text)
    return text == "" ? "0" : text
}

function log_line(    head, group, msg, ike, n, w, i, joined, u, k, local_ts, remote_ts, side,
                  next_ike) {
    if (!match($0, /^[A-Z][a-z][a-z] [ 0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] [0-9][0-9]+\[[A-Z]+\] /))
        return
    head = substr($0, 1, RLENGTH)
    msg = substr($0, RLENGTH + 1)
    group = substr(head, index(head, "[") + 1, 3)
    ike = ""
    if (match(msg, /^<[A-Za-z0-9_.-]+\|[0-9]+> /)) {
        ike = substr(msg, 1, RLENGTH - 1)
        msg = substr(msg, RLENGTH + 1)
    }
    n = split(msg, w, " ")
    joined = w[1]
    for (i = 2; i <= n; i++)
        joined = joined " " w[i]
    if (joined != msg)
        return
    if (group == "NET") {
        # sending packet: from 198.18.0.2[4500] to 198.18.0.1[4500] (276 bytes)
        if (n == 8 && w[1] == "sending" && w[2] == "packet:" && w[3] == "from" && w[5] == "to" &&
            endpoint(w[4]) != "" && endpoint(w[6]) != "" && w[7] ~ /^\([0-9]+$/ && w[8] == "bytes)")
            ends[ike] = endpoint(w[4]) " " endpoint(w[6])
        return
    }
    if (group != "IKE")
        return
    # establishing CHILD_SA bvk{2} reqid 1
    if (n == 5 && w[1] == "establishing" && w[2] == "CHILD_SA" && w[4] == "reqid" && w[5] ~ /^[0-9]+$/ &&
        (u = unique_id(w[3])) != "") {
        reqid[u] = w[5]
        return
    }
    # closing CHILD_SA bvk{1} with SPIs c1a2b3c4_i (0 bytes) c5d6e7f8_o (0 bytes) and TS ...
    if (w[1] == "closing" && w[2] == "CHILD_SA" && w[4] == "with" && (u = unique_id(w[3])) != "") {
        delete child_ike[u]
        return
    }
    # IKE_SA deleted: the CHILD_SAs still on it go with it (only known with the IKE_SA's name on each
    # line). Settled at the end, not here: when our rekey crosses the server's, the server's delete of
    # the old IKE_SA can come first, and its rekey, logged after this line, still moves the children.
    if (msg == "IKE_SA deleted" && ike != "") {
        gone[ike] = 1
        return
    }
    # IKE_SA brenvik[2] rekeyed between 198.18.0.2[alice@acme.test]...198.18.0.1[vpn.example.com]
    # Written on the old IKE_SA whichever side started the rekey, for the new IKE_SA that got its
    # CHILD_SAs; the identities in brackets are the peer's text and count for nothing.
    if (ike != "" && w[1] == "IKE_SA" && w[3] == "rekeyed" && w[4] == "between" &&
        msg ~ /^IKE_SA [^ ]+ rekeyed between [0-9A-Fa-f:.]+\[.*\]\.\.\.[0-9A-Fa-f:.]+\[.*\]$/ &&
        (next_ike = successor(ike, w[2])) != "") {
        for (u in child_ike)
            if (child_ike[u] == ike)
                child_ike[u] = next_ike
        if (!(next_ike in ends) && (ike in ends))
            ends[next_ike] = ends[ike]
        return
    }
    # [inbound |outbound ]CHILD_SA bvk{1} established with SPIs c1a2b3c4_i c5d6e7f8_o and TS L... === R...
    k = (w[1] == "inbound" || w[1] == "outbound") ? 1 : 0
    if (w[1 + k] != "CHILD_SA" || w[3 + k] != "established" || w[4 + k] != "with" || w[5 + k] != "SPIs" ||
        w[8 + k] != "and" || w[9 + k] != "TS" || w[6 + k] !~ /^[0-9a-f]+_i$/ || w[7 + k] !~ /^[0-9a-f]+_o$/)
        return
    if ((u = unique_id(w[2 + k])) == "")
        return
    local_ts = remote_ts = ""
    side = "local"
    for (i = 10 + k; i <= n; i++) {
        if (w[i] == "===" && side == "local") {
            side = "remote"
        } else if (!subnet(w[i])) {
            return # a selector with ports or protocol: not one the connection asks for
        } else if (side == "local") {
            local_ts = local_ts " " w[i]
        } else {
            remote_ts = remote_ts " " w[i]
        }
    }
    if (side != "remote" || local_ts == "" || remote_ts == "")
        return
    child_ike[u] = ike
    child_in[u] = spi_of(w[6 + k])
    child_out[u] = spi_of(w[7 + k])
    child_local_ts[u] = local_ts
    child_remote_ts[u] = remote_ts
}

# ---- ip xfrm state: a block per SA, starting with "src S dst D" --------------------------------
function state_line(    n, w, i) {
    n = split($0, w, " ")
    if ($0 ~ /^src /) {
        states++
        state_src[states] = (n == 4 && w[3] == "dst" && address(w[2]) && address(w[4])) ? w[2] : ""
        state_dst[states] = w[4]
        return
    }
    if (states == 0)
        return
    if (w[1] == "proto") {
        for (i = 1; i < n; i++) {
            if (w[i] == "proto") state_proto[states] = w[i + 1]
            if (w[i] == "spi") state_spi[states] = w[i + 1]
            if (w[i] == "reqid") state_reqid[states] = w[i + 1]
        }
    } else if (w[1] == "mark" || w[1] == "if_id" || w[1] == "output-mark") {
        state_marked[states] = 1
    }
}

# ---- ip xfrm policy: a block per policy, starting with "src S dst D" ---------------------------
function policy_line(    n, w) {
    n = split($0, w, " ")
    if ($0 ~ /^src /) {
        policies++
        policy_sel[policies] = (n == 4 && w[3] == "dst" && subnet(w[2]) && subnet(w[4])) ? w[2] " " w[4] : ""
        return
    }
    if (policies == 0)
        return
    if (w[1] == "dir" && policy_dir[policies] == "") {
        policy_dir[policies] = w[2]
        if (n >= 6 && w[5] == "ptype" && w[6] != "main")
            policy_sel[policies] = ""
    } else if (w[1] == "tmpl" && policy_tmpl[policies] == "") {
        policy_tmpl[policies] = (n == 5 && w[2] == "src" && w[4] == "dst") ? w[3] " " w[5] : "?"
    } else if (w[1] == "mark" || w[1] == "if_id" || w[1] == "socket") {
        policy_sel[policies] = ""
    }
}

{
    if (part == "log") log_line()
    else if (part == "state") state_line()
    else if (part == "policy") policy_line()
}

END {
    # What is ours, from the children still established.
    for (u in child_ike) {
        if ((child_ike[u] in gone) || !(child_ike[u] in ends))
            continue
        split(ends[child_ike[u]], e, " ")
        me = e[1]
        peer = e[2]
        want_state[me " " peer " " child_out[u]] = (u in reqid) ? reqid[u] : "any"
        want_state[peer " " me " " child_in[u]] = (u in reqid) ? reqid[u] : "any"
        nl = split(child_local_ts[u], l, " ")
        nr = split(child_remote_ts[u], r, " ")
        for (i = 1; i <= nl; i++) {
            for (j = 1; j <= nr; j++) {
                want_policy["out " l[i] " " r[j]] = me " " peer
                want_policy["in " r[j] " " l[i]] = peer " " me
                want_policy["fwd " r[j] " " l[i]] = peer " " me
            }
        }
    }
    for (s = 1; s <= states; s++) {
        if (state_src[s] == "" || state_proto[s] != "esp" || (s in state_marked))
            continue
        key = state_src[s] " " state_dst[s] " " spi_of(state_spi[s])
        if (!(key in want_state))
            continue
        if (want_state[key] != "any" && want_state[key] != state_reqid[s])
            continue
        print "state " state_src[s] " " state_dst[s] " " state_spi[s]
    }
    for (p = 1; p <= policies; p++) {
        if (policy_sel[p] == "" || policy_dir[p] == "")
            continue
        key = policy_dir[p] " " policy_sel[p]
        if (key in want_policy && want_policy[key] == policy_tmpl[p])
            print "policy " key
    }
}
