"""The roads a tunnel takes from "Connected to" until the user ends it, each checked on both
families and on the link (dual_stack): what the hold lets through while it is up and while it is
lost, how the daemon brings it back, and that every road the user takes gives the network back at
once. tests/e2e/test_hold.py runs them all on this machine, the guest (tests/vm) the kernel ESP's.

    with Held(world) as d:        # the dual-stack lab, server 1912, `connect 1912` done
        ROADS[name][0](d)
"""

import os
import signal
import time

import lab as L
from service import PASSWORD
from dual_stack import CONNECTED, OUTSIDE4, OUTSIDE6, PING_BYTES, Capture, Dual
from support import wait_until

SETTINGS = L.PREFIX + "/etc/tunnel.conf"
MOVED_SERVER = "198.18.0.3"  # the server's address after it moved, on the same link
NO_CONNECTION = "No active connection found."
HELD_NOTE = "Traffic is held back while the tunnel is being re-established; `brenvik disconnect` ends it."


class Held(Dual):
    """The dual-stack lab with server 1912, connected."""

    def __init__(self, world, settings=None, kernel_esp=False):
        """kernel_esp: the responder's ESP in the kernel (on a kernel that has it)."""
        super().__init__(world)
        self.kernel_esp = kernel_esp
        try:
            if settings is not None:
                world.write(SETTINGS, settings)
            self.lab.start_responder(kernel_esp=kernel_esp)
            self.lab.client_retransmit(tries=1, timeout=1)
            r = L.Served.connect(self)
            assert r.status == 0 and CONNECTED in r.stdout, (r.stdout, self.lab.client_log())
        except BaseException:
            self.close()
            raise

    def run(self, *args, **kwargs):
        return self.world.run(*args, timeout=120, **kwargs)

    def sent_through_tunnel(self):
        """A ping to OUTSIDE4 goes through the tunnel: the daemon counts its bytes."""
        before = self.lab.child_bytes()
        if before is None or self.ping(OUTSIDE4, count=3)[0] != 0:
            return False
        return self.lab.child_bytes()[1] >= before[1] + PING_BYTES

    def nothing_in_the_clear(self, up=True):
        """Pings to the outside hosts that can only reach them around the tunnel fail: IPv6 (the
        tunnel carries none), bound to the link or not, and while the tunnel is lost IPv4 too. While
        it is up, IPv4 bound to the link or to the link's address may find its way into the tunnel
        (with ESP in the kernel, a route of the tunnel's own lies on the link); the capture tells
        whether anything went out in the clear. None, or what answered."""
        targets = [OUTSIDE6, OUTSIDE6 + " -I labc0", OUTSIDE4 + " -I labc0",
                   OUTSIDE4 + " -I " + L.CLIENT_ADDR]
        if not up:
            targets.append(OUTSIDE4)
        for target in targets:
            status, out = self.ping(target)
            if status == 0 and not (up and target.startswith(OUTSIDE4)):
                return "%s answered: %s" % (target, out)
        return None

    def in_the_clear(self):
        return self.reachable(OUTSIDE4) and self.reachable(OUTSIDE6)

    def lose_the_server(self):
        """The server dies; a rekey makes the daemon find out at once."""
        os.kill(self.lab.responder_charon(), signal.SIGKILL)
        self.lab.responder.wait()
        self.lab.responder = None
        if self.kernel_esp:  # a dead server's kernel answers no ESP either
            self.lab.rsh("ip xfrm state flush && ip xfrm policy flush")
        self.lab.client_swanctl("--rekey", "--ike", "brenvik", check=False, timeout=20)
        assert wait_until(self.lost, 30), self.lab.list_sas()

    def lost(self):
        """No child SA of the world's daemon is installed (of any IKE_SA, also one being rekeyed:
        the listing waits for an SA that is busy)."""
        r = self.lab.client_swanctl("--list-sas", "--raw")
        return b"state=INSTALLED" not in r.stdout

    def held_machine(self):
        return self.world.sh("nft list table inet brenvik_hold", check=False).returncode == 0

    def status_lines(self):
        r = self.run("status")
        return r.status, [line for line in r.stdout.decode().splitlines() if line]


def assert_nothing_in_the_clear(d, up=True):
    answered = d.nothing_in_the_clear(up=up)
    assert answered is None, "%s\n%s\n%s" % (answered, d.world.sh("nft list ruleset; ip rule; ip route "
                                                             "show table all; ip xfrm policy",
                                                             check=False).stdout.decode(),
                                            d.lab.client_log()[-3000:])


def server_back(d, address=L.RESPONDER_ADDR):
    """The server comes back: it answers IKE once its connection is loaded. (A daemon that answers
    the client's retry in between refuses it for good with NO_PROPOSAL_CHOSEN, which the client
    takes as final: a server has to be ready when it takes IKE again.)"""
    d.lab.rsh("nft add table inet lab-closed && nft add chain inet lab-closed in "
              "'{ type filter hook input priority 0; }' && "
              "nft add rule inet lab-closed in udp dport '{ 500, 4500 }' drop")
    try:
        d.lab.start_responder(address=address, kernel_esp=d.kernel_esp)
    finally:
        d.lab.rsh("nft delete table inet lab-closed")


def given_back(d):
    """The moment the user's road returns: the machine is as before the tunnel."""
    assert not d.held_machine()
    assert d.in_the_clear()
    assert not d.world.exists(L.PREFIX + "/run/hold")


def road_interface_bound(d):
    assert d.sent_through_tunnel()


def road_dead_peer_then_back(d):
    d.lose_the_server()
    assert_nothing_in_the_clear(d, up=False)
    status, lines = d.status_lines()
    assert (status, lines) == (0, [NO_CONNECTION, HELD_NOTE]), lines
    time.sleep(5)  # the daemon keeps trying meanwhile
    server_back(d)
    back = time.monotonic()
    assert wait_until(lambda: d.lab.installed_child() is not None, 60), d.lab.client_log()
    print("tunnel back %.1f s after the server" % (time.monotonic() - back))
    assert d.sent_through_tunnel()
    assert d.status_lines() == (0, ["Connected to " + d.lab.host])


def road_server_deletes_it(d):
    d.responder_swanctl("--terminate", "--ike", "lab", "--timeout", "10")
    assert wait_until(lambda: d.lab.installed_child() is not None, 30), d.lab.client_log()
    assert d.sent_through_tunnel()


def road_link_away_then_back(d):
    d.world.sh("ip link set labc0 down")
    try:
        assert_nothing_in_the_clear(d, up=False)
        time.sleep(20)
    finally:
        d.world.sh("ip link set labc0 up")
    assert wait_until(d.sent_through_tunnel, 60, step=1), d.lab.client_log()


def road_disconnect_while_up(d):
    r = d.run("disconnect")
    assert (r.status, r.stdout) == (0, b"")
    given_back(d)


def road_disconnect_while_held(d):
    d.lose_the_server()
    r = d.run("disconnect")
    assert (r.status, r.stdout) == (0, b"")
    given_back(d)
    assert "brenvik" not in d.lab.list_sas()  # no more tries


def road_killed_daemon_while_held_then_disconnect(d):
    d.lose_the_server()
    d.kill_daemon()
    assert_nothing_in_the_clear(d, up=False)
    r = d.run("disconnect")
    assert r.status == 1 and b"ERROR 1761" in r.stdout
    given_back(d)


def road_ipsec_stop_while_held(d):
    d.lose_the_server()
    assert d.lab.ipsec("stop").returncode == 0
    given_back(d)


def road_connect_to_another_server_while_held(d):
    d.lose_the_server()
    d.lab.rsh("ip addr add %s/24 dev labr0" % MOVED_SERVER)
    server_back(d, address=MOVED_SERVER)
    d.world.point_host(d.lab.host, MOVED_SERVER)
    r = L.Served.connect(d)
    assert r.status == 0 and CONNECTED in r.stdout, (r.stdout, d.lab.client_log())
    assert d.lab.list_sas()["brenvik"]["remote-host"] == MOVED_SERVER
    assert d.sent_through_tunnel()
    assert d.nothing_in_the_clear() is None


def road_list_while_held(d):
    d.lose_the_server()
    r = d.world.run("list", tty=True, script=[("Password", PASSWORD + "\n")], timeout=60)
    assert r.status == 0 and "1912" in r.screen and "Frankfurt" in r.screen, r.screen
    assert_nothing_in_the_clear(d, up=False)  # the run's own requests passed, nothing else
    # (the lab's account service is on the world's loopback; what lets a run's requests to a
    # service elsewhere through is its group)
    exempt = "setpriv --regid brenvik-hold --clear-groups ping -n -c 1 -W 2 " + OUTSIDE4
    assert d.world.sh(exempt, check=False).returncode == 0
    assert d.world.sh(exempt.replace("brenvik-hold", "daemon"), check=False).returncode != 0


def road_hold_switched_off(d):
    d.lose_the_server()
    assert wait_until(d.in_the_clear, 10)  # as without the hold: lost, the traffic goes around it
    assert not d.held_machine()
    assert d.status_lines() == (0, [NO_CONNECTION])


GIVES_BACK = True  # the road ends with traffic in the clear on purpose: the network given back, a
                   # connect lifting the hold for its sign-in, a request of brenvik's own group
OFF = "hold = no\nreestablish = no\n"
ROADS = {
    # road, the settings (None: as installed), whether it ends with traffic in the clear
    "interface-bound program while up": (road_interface_bound, None, False),
    "dead peer, then back": (road_dead_peer_then_back, None, False),
    "the server deletes the tunnel": (road_server_deletes_it, None, False),
    "the link away for a while": (road_link_away_then_back, None, False),
    "disconnect while up": (road_disconnect_while_up, None, GIVES_BACK),
    "disconnect while held": (road_disconnect_while_held, None, GIVES_BACK),
    "daemon killed while held, then disconnect": (road_killed_daemon_while_held_then_disconnect,
                                                  None, GIVES_BACK),
    "ipsec stop while held": (road_ipsec_stop_while_held, None, GIVES_BACK),
    "connect to another server while held": (road_connect_to_another_server_while_held, None,
                                             GIVES_BACK),
    "list while held": (road_list_while_held, None, GIVES_BACK),
    "hold and re-establishing switched off": (road_hold_switched_off, OFF, GIVES_BACK),
}


def walk(world, road, kernel_esp=False, setup_check=None):
    """Connects as `road` says, then walks it under a capture on the link: while held, nothing goes
    around the tunnel, and unless the road ends with traffic in the clear, the capture saw none.
    setup_check(d) runs on the connected lab first."""
    step, settings, gives_back = ROADS[road]
    held = settings is None
    with Held(world, settings, kernel_esp=kernel_esp) as d:
        if setup_check is not None:
            setup_check(d)
        assert d.held_machine() == held
        with Capture(world) as capture:
            if held:
                assert d.nothing_in_the_clear() is None
            step(d)
        if held and not gives_back:
            # nothing went out in the clear on the link, up, lost or coming back
            assert capture.seen == {OUTSIDE4: 0, OUTSIDE6: 0}, capture.seen
