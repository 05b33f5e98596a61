"""A dual-stack lab: the tunnel lab's link carries IPv6 too, the world and the responder have
addresses on it and the world's IPv6 default route points at the responder, which holds an outside
host of each family on its loopback (OUTSIDE4, OUTSIDE6), reached over the plain link while no
tunnel is up. A capture on the world's end of the link counts the frames addressed to them. A rule
of the world's own at one of the tunnel hook's preferences, with another protocol, must outlive
every clean-up.

    with Dual(world) as d:       # the lab, server 1912 served, no responder yet
        d.lab.start_responder()
        d.connect()              # connect 1912, and the hook's IPv6 rules in place
        with Capture(world) as capture:
            ...
        capture.seen             # {OUTSIDE4: frames, OUTSIDE6: frames}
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
        try:
            frame = s.recv(65535)
        except OSError:  # the link went down for a while
            time.sleep(0.2)
            continue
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
    """Frames the world sends or receives on its end of the link, to OUTSIDE4 and OUTSIDE6 (or to
    the addresses given)."""

    def __init__(self, world, addresses=(OUTSIDE4, OUTSIDE6)):
        self.proc = world.spawn(["python3", "-c", CAPTURE, "labc0", *addresses],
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
    """Whatever a test does in its world, the machine's own IPv6 rules stay as they were and no
    daemon of the test's runs on the machine; used by importing it into a test module."""
    before = subprocess.run(["ip", "-6", "rule"], capture_output=True).stdout
    yield
    assert subprocess.run(["ip", "-6", "rule"], capture_output=True).stdout == before
    assert host_charons() == []
