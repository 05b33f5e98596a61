"""The tunnel the user asked for stays: from "Connected to" until `disconnect`, nothing leaves the
machine beside the tunnel, IPv4 or IPv6, whatever interface a program binds to, also while the
tunnel is lost; the daemon brings a lost tunnel back by itself; and every road the user takes to end
it gives the network back at once. The roads are in tests/world/hold_roads.py; the kernel ESP's run
in the guest (tests/vm).
"""

import time

import lab as L
import pytest
from dual_stack import OUTSIDE4, OUTSIDE6, Dual, machine_untouched  # noqa: F401
from hold_roads import NO_CONNECTION, ROADS, walk

# An nft that takes every command but the table: a kernel or nft without what the ruleset needs.
REFUSING_NFT = """#!/bin/sh
[ "$1" = -f ] || exec /usr/sbin/nft.real "$@"
cat >/dev/null
echo "Error: Could not process rule: Operation not supported" >&2
exit 1
"""


@pytest.mark.parametrize("road", list(ROADS), ids=list(ROADS))
def test_the_tunnel_stays_and_nothing_goes_around_it(world, road):
    walk(world, road)


def test_a_first_connect_to_a_silent_server_still_fails_and_holds_nothing(world):
    with Dual(world) as d:  # no responder: the server never answers
        started = time.monotonic()
        r = L.Served.connect(d, timeout=90)
        took = time.monotonic() - started
        assert r.status == 0 and NO_CONNECTION.encode() in r.stdout, r.stdout
        print("the first connect to a silent server ended after %.1f s" % took)
        assert took < 25, took  # the daemon's first round of tries, then no more
        assert "brenvik" not in d.lab.list_sas()
        assert d.world.sh("nft list table inet brenvik_hold", check=False).returncode != 0
        assert d.reachable(OUTSIDE4) and d.reachable(OUTSIDE6)


def refuse_the_table(d):
    with open("/usr/sbin/nft", "rb") as f:
        d.world.write("/usr/sbin/nft.real", f.read(), mode=0o755)
    d.world.write("/usr/sbin/nft", REFUSING_NFT, mode=0o755)
    d.lab.start_responder()


LAN_ADDR = "10.77.0.5"  # the machine's address on a LAN of its own, which the server's pool overlaps


def hand_out_the_machines_own_address(d):
    d.world.sh("ip link add lan0 type veth peer name lan1 && ip addr add %s/24 dev lan0 && "
               "ip link set lan0 up && ip link set lan1 up" % LAN_ADDR)
    d.lab.start_responder(pool=LAN_ADDR + "/32")


UNPROTECTABLE = {
    # what the world does, what connect ends with
    "nft refuses the table": (
        refuse_the_table,
        " - ERROR 1757: Traffic cannot be held back beside the tunnel: nft refused the table: "
        "Error: Could not process rule: Operation not supported; `hold = no` in "
        "/usr/local/brenvik/strongswan/etc/tunnel.conf connects without the hold\n"),
    "the pool hands out the machine's own address": (
        hand_out_the_machines_own_address,
        " - ERROR 1758: The VPN server handed out an address this machine already has: %s on lan0\n"
        % LAN_ADDR),
}


@pytest.mark.parametrize("case", list(UNPROTECTABLE), ids=list(UNPROTECTABLE))
def test_a_tunnel_that_cannot_be_protected_is_a_failure_that_leaves_nothing(world, case):
    prepare, failure = UNPROTECTABLE[case]
    with Dual(world) as d:
        prepare(d)
        r = L.Served.connect(d)
        assert r.status == 1 and failure in r.screen, r.screen
        assert "brenvik" not in d.lab.list_sas()
        assert d.world.sh("nft list table inet brenvik_hold", check=False).returncode != 0
        assert not d.world.exists(L.PREFIX + "/run/hold")
        assert d.reachable(OUTSIDE4) and d.reachable(OUTSIDE6)  # the machine as it was
        assert d.world.sh("ip -o addr show to %s" % LAN_ADDR).stdout.count(b"\n") <= 1
