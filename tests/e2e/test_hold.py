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
        assert took < 60, took  # the daemon's first round of tries, then no more
        assert "brenvik" not in d.lab.list_sas()
        assert d.world.sh("nft list table inet brenvik_hold", check=False).returncode != 0
        assert d.reachable(OUTSIDE4) and d.reachable(OUTSIDE6)
