"""IPv6 beside the tunnel. The tunnel carries IPv4 only; while it is up, IPv6 to anything but the
local link and the VPN server is refused on the machine, and every road that ends the tunnel gives
IPv6 back.

The lab's link carries IPv6 too: the world and the responder have addresses on it and the world's
IPv6 default route points at the responder, which holds an outside host of each family on its
loopback (OUTSIDE4, OUTSIDE6), reached over the plain link while no tunnel is up. A capture on the
world's end of the link counts the frames addressed to them. A rule of the world's own at one of the
hook's preferences, with another protocol, must outlive every clean-up.
"""

import os
import signal

import lab as L
import pytest
from dual_stack import (LINK6_SERVER, LINK6_WORLD, OUTSIDE4, OUTSIDE6, PING_BYTES, USER_RULE,
                        Capture, Dual, machine_untouched)  # noqa: F401 (an autouse fixture)
from support import wait_until


@pytest.fixture
def dual(world):
    with Dual(world) as d:
        yield d


def hold_on(d):
    return b"hold = no" not in (d.world.read(L.PREFIX + "/etc/tunnel.conf") or b"")


def assert_held_back(d):
    """While connected: IPv4 through the tunnel, IPv6 refused, the local link as it was (with the
    hold on, only what the link itself needs passes to it: a ping is refused there too)."""
    with Capture(d.world) as capture:
        out_before = d.lab.child_bytes()[1]
        assert d.ping(OUTSIDE4, count=3)[0] == 0
        assert d.lab.child_bytes()[1] >= out_before + PING_BYTES
        assert d.refused(OUTSIDE6)
        r = d.world.sh("python3 -c 'import socket; s = socket.socket(socket.AF_INET6, "
                       "socket.SOCK_STREAM); s.connect((\"%s\", 443))'" % OUTSIDE6, check=False)
        assert b"[Errno 101] Network is unreachable" in r.stderr
        assert d.reachable(d.neighbour) != hold_on(d)
        assert d.reachable("::1")
    assert capture.seen == {OUTSIDE4: 0, OUTSIDE6: 0}


def end_tunnel(d, road):
    if road == "disconnect":
        d.disconnect()
    elif road == "the server deletes it":
        d.responder_swanctl("--terminate", "--ike", "lab", "--timeout", "10")
    elif road == "dead peer":
        os.kill(d.lab.responder_charon(), signal.SIGKILL)
    elif road == "ipsec stop":
        assert d.lab.ipsec("stop").returncode == 0
    else:
        d.kill_daemon()
        assert d.refused(OUTSIDE6)  # nobody was left to give IPv6 back
        if road == "killed daemon, then ipsec stop":
            assert d.lab.ipsec("stop").returncode == 0
        else:
            d.connect()  # the next start gives it back first
            assert_held_back(d)
            d.disconnect()


ROADS = ["disconnect", "the server deletes it", "dead peer", "ipsec stop",
         "killed daemon, then connect and disconnect", "killed daemon, then ipsec stop"]


@pytest.mark.parametrize("road", ROADS)
def test_ipv6_is_held_back_while_connected_and_given_back_when_the_tunnel_ends(dual, road):
    d = dual
    if road in ("the server deletes it", "dead peer"):
        # the tunnel lost without the user asking: as without the hold, which keeps the rules
        # until disconnect (test_hold), and without the daemon bringing it back
        d.world.write(L.PREFIX + "/etc/tunnel.conf", "hold = no\nreestablish = no\n")
    d.lab.start_responder()
    if road == "dead peer":
        d.lab.client_retransmit(tries=1, timeout=1)  # a dead server is found 2 s after silence
    rules_before = d.rules()
    with Capture(d.world) as capture:
        assert d.reachable(OUTSIDE4) and d.reachable(OUTSIDE6) and d.reachable(d.neighbour)
    assert capture.seen[OUTSIDE4] > 0 and capture.seen[OUTSIDE6] > 0  # the capture sees them

    d.connect()
    assert_held_back(d)
    assert "11:\tfrom all fwmark 0x77 lookup main" in d.rules()

    end_tunnel(d, road)
    assert wait_until(lambda: d.reachable(OUTSIDE6), 60, step=0.5), d.lab.client_log()
    assert d.rules() == rules_before
    if not road.endswith("ipsec stop"):
        assert wait_until(lambda: "brenvik" not in d.lab.list_sas(), 30)


def test_ike_over_ipv6_passes_while_the_rest_of_ipv6_is_held_back(dual):
    d = dual
    d.lab.start_responder(address=LINK6_SERVER)
    d.world.point_host(d.lab.host, LINK6_SERVER)
    rules_before = d.rules()
    d.connect()
    sa = d.lab.list_sas()["brenvik"]
    assert sa["remote-host"] == LINK6_SERVER

    # ESP in UDP to the server over IPv6 carries the IPv4 pings; beside IKE and ESP, nothing else
    # goes to the server around the tunnel
    assert_held_back(d)
    assert not d.reachable(LINK6_SERVER)
    # and so does IKE: a rekeying of the IKE SA is an exchange with the server
    spi = sa["initiator-spi"]
    d.lab.client_swanctl("--rekey", "--ike", "brenvik")
    assert wait_until(lambda: (d.lab.list_sas().get("brenvik") or {}).get("initiator-spi")
                      not in (None, spi), 20)
    assert_held_back(d)

    d.disconnect()
    assert wait_until(lambda: d.reachable(OUTSIDE6), 30, step=0.5), d.lab.client_log()
    assert d.rules() == rules_before


# ---- the hook on its own, as the daemon runs it ----------------------------------------------------
def hook(world, verb, peer):
    env = ("PLUTO_VERB=%s PLUTO_PEER=%s PLUTO_CONNECTION=bvk PLUTO_MY_CLIENT=198.51.100.1/32 "
           "PLUTO_PEER_CLIENT=0.0.0.0/0" % (verb, peer))
    r = world.sh("env -i %s /bin/sh -c %s" % (env, L._quote("2>&1 " + L.CLIENT_HOOK)), check=False)
    assert r.returncode == 0, r.stdout


def route(world, address):
    r = world.sh("ip -6 route get %s" % address, check=False)
    return "refused" if b"Network is unreachable" in r.stderr else "routed"


SERVER_A = "2001:db8:18::a"
SERVER_B = "2001:db8:18::b"

# Two tunnels at once (a new one up before the old one goes), to IPv4 and to IPv6 servers: IPv6
# stays held back until the last one goes, and each IPv6 server passes while a tunnel to it is up.
OVERLAPS = {
    "the old one goes first": (
        [("up-client", "198.18.0.1"), ("up-client-v6", SERVER_A), ("down-client", "198.18.0.1")],
        {OUTSIDE6: "refused", SERVER_A: "routed", SERVER_B: "refused"}),
    "the new one goes first": (
        [("up-client-v6", SERVER_A), ("up-client-v6", SERVER_B), ("down-client-v6", SERVER_B)],
        {OUTSIDE6: "refused", SERVER_A: "routed", SERVER_B: "refused"}),
    "two to the same server, one goes": (
        [("up-client-v6", SERVER_A), ("up-client-v6", SERVER_A), ("down-client-v6", SERVER_A)],
        {OUTSIDE6: "refused", SERVER_A: "routed"}),
    "both go": (
        [("up-client-v6", SERVER_A), ("up-client", "198.18.0.1"), ("down-client", "198.18.0.1"),
         ("down-client-v6", SERVER_A)],
        {OUTSIDE6: "routed", SERVER_A: "routed", SERVER_B: "routed"}),
}


@pytest.mark.parametrize("case", list(OVERLAPS), ids=list(OVERLAPS))
def test_hook_holds_ipv6_back_until_the_last_tunnel_goes(world, case):
    events, expected = OVERLAPS[case]
    L.install_layout(world)
    # the rules alone, as they come and go with the tunnels (the hold keeps them until disconnect)
    world.write(L.PREFIX + "/etc/tunnel.conf", "hold = no\n")
    world.sh("ip tuntap add dev tap0 mode tap && ip link set tap0 up && "
             "ip -6 addr add %s/64 dev tap0 nodad && ip -6 route add default dev tap0 && "
             "ip -6 rule add %s" % (LINK6_WORLD, USER_RULE))
    rules_before = world.sh("ip -6 rule").stdout
    for verb, peer in events:
        hook(world, verb, peer)
    assert {a: route(world, a) for a in expected} == expected
    assert route(world, "fe80::1 oif tap0") == "routed"
    # the control script takes away whatever is left, and only what is the hook's
    assert world.sh("%s/sbin/ipsec stop" % L.PREFIX).returncode == 0
    assert world.sh("ip -6 rule").stdout == rules_before
    assert not world.exists(L.PREFIX + "/run/ipv6-held")
