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
import subprocess

import lab as L
import pytest
from support import host_charons, wait_until

LINK6_WORLD = "2001:db8:18::2"
LINK6_SERVER = "2001:db8:18::1"
OUTSIDE6 = "2001:db8:99::1"
OUTSIDE4 = "192.0.2.80"
USER_RULE = "pref 11 fwmark 0x77 lookup main"  # the world's own, at the hook's block preference
PING_BYTES = 3 * 84  # three IPv4 echo requests of 56 data bytes

CONNECTED = b"Connected to " + L.host_for("lab Root CA").encode()

# Counts the frames on a device whose IP destination is one of the given addresses, until its
# standard input closes (or a minute has passed); prints "address=count ...".
CAPTURE = r"""
import select, socket, sys, time
device, watched = sys.argv[1], sys.argv[2:]
want = {socket.inet_pton(socket.AF_INET6 if ":" in a else socket.AF_INET, a): a for a in watched}
seen = dict.fromkeys(watched, 0)
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
s.bind((device, 0))
print("ready", flush=True)
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    ready, _, _ = select.select([s, sys.stdin], [], [], 0.2)
    if sys.stdin in ready:
        break
    if s in ready:
        frame = s.recv(65535)
        kind = frame[12:14]
        if kind == b"\x86\xdd":
            dst = frame[38:54]
        elif kind == b"\x08\x00":
            dst = frame[30:34]
        else:
            continue
        if dst in want:
            seen[want[dst]] += 1
print(" ".join("%s=%d" % item for item in seen.items()), flush=True)
"""


class Capture:
    """Frames the world sends or receives on its end of the link, to OUTSIDE4 and OUTSIDE6."""

    def __init__(self, world):
        self.proc = world.spawn(["python3", "-c", CAPTURE, "labc0", OUTSIDE4, OUTSIDE6],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        assert self.proc.stdout.readline() == b"ready\n"
        self.seen = None

    def __enter__(self):
        return self

    def __exit__(self, *_):
        out, _ = self.proc.communicate(timeout=30)
        self.seen = {a: int(n) for a, n in (item.split("=") for item in out.decode().split())}


class Dual(L.Served):
    """The lab with IPv6 on its link, an outside host of each family, and server 1912 served."""

    def __init__(self, world):
        super().__init__(world)
        try:
            self.lab.rsh("ip -6 addr add %s/64 dev labr0 nodad && ip -6 addr add %s/128 dev lo && "
                         "ip addr add %s/32 dev lo" % (LINK6_SERVER, OUTSIDE6, OUTSIDE4))
            world.sh("ip -6 addr add %s/64 dev labc0 nodad && ip -6 route add default via %s && "
                     "ip route add %s/32 via %s && ip -6 rule add %s"
                     % (LINK6_WORLD, LINK6_SERVER, OUTSIDE4, L.RESPONDER_ADDR, USER_RULE))
            assert wait_until(lambda: b"tentative" not in world.sh("ip -6 addr show dev labc0").stdout, 10)
            self.neighbour = self._link_local()
        except BaseException:
            self.close()
            raise

    def _link_local(self):
        """The responder's link-local address, once it is usable (duplicate detection done)."""
        def ready():
            out = self.lab.rsh("ip -6 -o addr show dev labr0 scope link").stdout.decode()
            return "tentative" not in out and out.split()[3].split("/")[0] if out else None
        assert wait_until(ready, 10)
        return ready() + "%labc0"

    def ping(self, address, count=1):
        """(exit status, output) of a ping from the world."""
        r = self.world.sh("ping -n -c %d -i 0.2 -W 2 %s" % (count, address), check=False, timeout=30)
        return r.returncode, (r.stdout + r.stderr).decode(errors="replace")

    def reachable(self, address):
        return self.ping(address)[0] == 0

    def refused(self, address):
        """Whether IPv6 to `address` is refused on the machine: a program's connect fails at once."""
        status, out = self.ping(address)
        return status == 2 and "connect: Network is unreachable" in out

    def rules(self):
        """The world's IPv6 rules, but for the daemon's own, there while it runs."""
        out = self.world.sh("ip -6 rule").stdout.decode()
        return [line for line in out.splitlines() if line != "220:\tfrom all lookup 220"]

    def connect(self):
        r = super().connect()
        assert r.status == 0 and CONNECTED in r.stdout, r.stdout
        # the daemon runs the hook as the child comes up, beside the wait of connect
        assert wait_until(lambda: self.refused(OUTSIDE6), 10), self.lab.client_log()

    def disconnect(self):
        r = self.world.run("disconnect")
        assert (r.status, r.stdout) == (0, b"")

    def kill_daemon(self):
        pid = self.lab.client_pid()
        os.kill(pid, signal.SIGKILL)
        assert wait_until(lambda: not os.path.exists("/proc/%d" % pid), 10)

    def responder_swanctl(self, *args):
        conf = os.path.join(self.lab.tmp, "responder", "strongswan.conf")
        return self.lab.rsh("STRONGSWAN_CONF=%s swanctl %s --uri unix:///run/charon.vici"
                            % (L._quote(conf), " ".join(args)))


@pytest.fixture(autouse=True)
def machine_untouched():
    before = subprocess.run(["ip", "-6", "rule"], capture_output=True).stdout
    yield
    assert subprocess.run(["ip", "-6", "rule"], capture_output=True).stdout == before
    assert host_charons() == []


@pytest.fixture
def dual(world):
    with Dual(world) as d:
        yield d


def assert_held_back(d):
    """While connected: IPv4 through the tunnel, IPv6 refused, the local link as it was."""
    with Capture(d.world) as capture:
        out_before = d.lab.child_bytes()[1]
        assert d.ping(OUTSIDE4, count=3)[0] == 0
        assert d.lab.child_bytes()[1] >= out_before + PING_BYTES
        assert d.refused(OUTSIDE6)
        r = d.world.sh("python3 -c 'import socket; s = socket.socket(socket.AF_INET6, "
                       "socket.SOCK_STREAM); s.connect((\"%s\", 443))'" % OUTSIDE6, check=False)
        assert b"[Errno 101] Network is unreachable" in r.stderr
        assert d.reachable(d.neighbour)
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
    d.lab.start_responder()
    if road == "dead peer":
        d.lab.client_retransmit(tries=1, timeout=1)  # a dead server is found 15 s after silence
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

    # ESP in UDP to the server over IPv6 carries the IPv4 pings; the server's own address answers
    assert_held_back(d)
    assert d.reachable(LINK6_SERVER)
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
