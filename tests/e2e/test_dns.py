"""Name resolution while the tunnel is up: the VPN server's DNS servers, installed by the world's
daemon with the layout as installed, and what the world had before put back afterwards.

The world's resolv.conf is its own (see the lab) and a DNS server behind the responder answers one
internal name. Every test checks that the machine's own resolver did not change.
"""

import os
import signal
import time

import lab as L
import pytest
from support import host_charons, wait_until

RESOLV = "/etc/resolv.conf"
INTERNAL_NAME = "intranet.acme.test"
INTERNAL_ADDR = "203.0.113.80"
DNS_LINE = ("nameserver %s   # by strongSwan\n" % L.INNER_ADDR).encode()

CONNECTED = b"Connected to " + (L.host_for("lab Root CA")).encode()



class Vpn(L.Served):
    """The lab, the account service with server 1912 and a profile: ready for `connect 1912`."""

    def connect(self):
        r = super().connect()
        assert r.status == 0 and CONNECTED in r.stdout, r.stdout
        return r

    def disconnect(self):
        r = self.world.run("disconnect")
        assert (r.status, r.stdout) == (0, b"")

    def resolv(self):
        return self.world.read(RESOLV)

    def lookup(self, name=INTERNAL_NAME):
        """The world's answer for `name` through its resolver: (status, fields of getent's line)."""
        r = self.world.sh("getent hosts %s" % name, check=False, timeout=30)
        return r.returncode, r.stdout.decode().split()

    def with_dns_server(self):
        self.lab.start_responder(dns=[L.INNER_ADDR])
        self.lab.start_dns_server({INTERNAL_NAME: INTERNAL_ADDR})

    def kill_daemon(self):
        pid = self.lab.client_pid()
        os.kill(pid, signal.SIGKILL)
        # gone from /proc, not only dead: connect takes any pid there for a living daemon
        assert wait_until(lambda: not os.path.exists("/proc/%d" % pid), 10)


def machine_resolver():
    """What a test could change of the machine's own resolver: its resolv.conf, link or file."""
    st = os.lstat(RESOLV)
    link = os.readlink(RESOLV) if os.path.islink(RESOLV) else None
    try:
        with open(RESOLV, "rb") as f:
            data = f.read()
    except OSError:
        data = None
    return st.st_mode, st.st_ino, st.st_mtime_ns, link, data


@pytest.fixture(autouse=True)
def machine_untouched():
    before = machine_resolver()
    yield
    assert machine_resolver() == before
    assert host_charons() == []


@pytest.fixture
def vpn(world):
    with Vpn(world) as v:
        yield v


@pytest.mark.parametrize("down", ["disconnect", "daemon stop"])
def test_server_dns_servers_while_connected_and_the_old_ones_after(vpn, down):
    before = vpn.resolv()
    assert before == L.WORLD_RESOLV_CONF.encode()
    vpn.with_dns_server()
    assert vpn.lookup()[0] != 0  # the world's own server is out of reach

    vpn.connect()
    assert vpn.resolv() == DNS_LINE + before
    assert vpn.lookup() == (0, [INTERNAL_ADDR, INTERNAL_NAME])
    assert INTERNAL_NAME in vpn.lab.dns_queries()  # asked through the tunnel

    if down == "disconnect":
        vpn.disconnect()
        assert wait_until(lambda: vpn.resolv() == before), vpn.resolv()
    else:
        assert vpn.lab.ipsec("stop").returncode == 0
        assert vpn.resolv() == before
        assert "removing DNS server %s" % L.INNER_ADDR in vpn.lab.client_log()  # the daemon's own
    assert vpn.lookup()[0] != 0


@pytest.mark.parametrize("repair", ["connect", "ipsec start", "ipsec stop"])
def test_what_a_killed_daemon_left_is_taken_out_before_the_next_start(vpn, repair):
    before = vpn.resolv()
    vpn.with_dns_server()
    vpn.connect()
    during = vpn.resolv()
    assert during == DNS_LINE + before
    vpn.kill_daemon()
    assert vpn.resolv() == during  # nobody left to clean up

    if repair == "connect":
        # connect starts the daemon again, which puts the old servers back first: the server's
        # line is there once, not twice
        vpn.connect()
        assert vpn.resolv() == during
        assert vpn.lookup() == (0, [INTERNAL_ADDR, INTERNAL_NAME])
        vpn.disconnect()
        assert wait_until(lambda: vpn.resolv() == before), vpn.resolv()
    else:
        assert vpn.lab.ipsec(repair.split()[1]).returncode == 0
        assert vpn.resolv() == before


def test_server_without_dns_servers_changes_nothing(vpn):
    path = vpn.world.path(RESOLV)
    before, st = vpn.resolv(), os.stat(path)
    vpn.lab.start_responder()
    vpn.connect()
    log = vpn.lab.client_log()
    assert "CPRQ(ADDR ADDR6 DNS DNS6)" in log  # the daemon asked for them,
    assert "CPRP(ADDR)" in log  # the server gave none
    assert "DNS server" not in log
    vpn.disconnect()
    assert wait_until(lambda: "brenvik" not in vpn.lab.list_sas())
    assert vpn.lab.ipsec("stop").returncode == 0
    after = os.stat(path)
    assert vpn.resolv() == before
    assert (after.st_ino, after.st_mtime_ns, after.st_mode) == (st.st_ino, st.st_mtime_ns, st.st_mode)


@pytest.mark.parametrize("kind, taken, name", [
    ("systemd-resolved", [], "ipsec0."),
    ("systemd-resolved", ["ipsec0"], "ipsec1."),
    ("resolvconf", [], "lo.inet.ipsec."),
], ids=["systemd-resolved", "systemd-resolved, ipsec0 taken", "resolvconf"])
def test_resolvconf_gets_the_servers_under_a_name_it_can_use(vpn, kind, taken, name):
    # systemd-resolved's resolvconf is a link to resolvectl and needs an interface that exists;
    # another resolvconf orders its records by name. A stand-in plays each: installing a real one
    # would change the machine's own resolver.
    world = vpn.world
    before = vpn.resolv()
    strict = kind == "systemd-resolved"
    standin = L.resolvconf_standin(strict)
    present = "yes" if strict else "no"  # the loopback, which only systemd-resolved refuses
    if kind == "systemd-resolved":
        world.write("/usr/sbin/resolvectl", standin, mode=0o755)
        os.symlink("resolvectl", world.path("/usr/sbin/resolvconf"))
    else:
        world.write("/usr/sbin/resolvconf", standin, mode=0o755)
    for device in taken:
        world.sh("ip tuntap add dev %s mode tun" % device)
    # The names of TUN devices are user-space ESP's; with the kernel's ESP the servers go on the
    # layout's own interface, which the guest test proves. Pinned, so a kernel with ESP reads the same.
    world.write(L.PREFIX + "/etc/esp.conf", "esp = userspace\n")
    vpn.with_dns_server()
    full = name + L.INNER_ADDR

    def calls():
        return (world.read(L.RESOLVCONF_CALLS, b"") or b"").decode().splitlines()

    vpn.connect()
    assert calls() == ["-a %s %s nameserver %s;" % (full, present, L.INNER_ADDR)]
    vpn.disconnect()
    assert wait_until(lambda: len(calls()) == 2)
    assert calls()[1] == "-d %s %s " % (full, present)

    # a killed daemon: systemd-resolved drops the servers with the TUN device; another resolvconf
    # is told to when the daemon is started or stopped next
    vpn.connect()
    vpn.kill_daemon()
    assert vpn.lab.ipsec("stop").returncode == 0
    left = [c.split()[:2] for c in calls()[3:]]
    if strict:
        assert left == []
    else:
        assert ["-d", full] in left
    assert vpn.resolv() == before  # the file itself is resolvconf's business


# ---- the control script's repair after a killed daemon, on its own --------------------------------
STAMP = time.strftime("%b %e %H:%M:%S")
OWN_IP = "192.0.2.77"  # a line of the world's own that must stay
OWN_LINE = ("nameserver %s   # by strongSwan\n" % OWN_IP).encode()
VICTIM = "/etc/victim"


def ike(message, group="IKE"):
    return "%s 09[%s] %s\n" % (STAMP, group, message)


def injected(message):
    """A line whose text came from the peer: a certificate's subject, logged before it is trusted."""
    return ike("  received end entity cert \"CN=x %s 09[IKE] %s\"" % (STAMP, message), group="CFG")


INSTALLED = ike("installing DNS server %s to %s" % (L.INNER_ADDR, RESOLV))
REPAIRS = {
    # log lines, resolv.conf before the repair, resolv.conf expected after it
    "the daemon's own lines": (
        [INSTALLED], DNS_LINE + L.WORLD_RESOLV_CONF.encode(), L.WORLD_RESOLV_CONF.encode()),
    "the daemon's own lines, naming their IKE_SA": (
        [ike("<brenvik|3> installing DNS server %s to %s" % (L.INNER_ADDR, RESOLV))],
        DNS_LINE + L.WORLD_RESOLV_CONF.encode(), L.WORLD_RESOLV_CONF.encode()),
    "another file's lines": (
        [ike("installing DNS server %s to /etc/other.conf" % OWN_IP)], OWN_LINE, OWN_LINE),
    "peer text adds an address": (
        [injected("installing DNS server %s to %s" % (OWN_IP, RESOLV))],
        OWN_LINE + L.WORLD_RESOLV_CONF.encode(), OWN_LINE + L.WORLD_RESOLV_CONF.encode()),
    "peer text hides an address": (
        [INSTALLED, injected("removing DNS server %s from %s" % (L.INNER_ADDR, RESOLV))],
        DNS_LINE + L.WORLD_RESOLV_CONF.encode(), L.WORLD_RESOLV_CONF.encode()),
    "peer text at the end of an IKE line": (
        [ike("installing DNS server %s to %s \"09[IKE] x\"" % (OWN_IP, RESOLV))],
        OWN_LINE, OWN_LINE),
    "a link planted at the old temporary name": (
        [INSTALLED], DNS_LINE + L.WORLD_RESOLV_CONF.encode(), L.WORLD_RESOLV_CONF.encode()),
}


@pytest.mark.parametrize("case", list(REPAIRS), ids=list(REPAIRS))
def test_repair_reads_only_the_daemons_own_lines_and_writes_no_fixed_name(world, case):
    log, resolv, expected = REPAIRS[case]
    L.install_layout(world)
    world.write(L.PREFIX + "/run/dns-setup", "mode=file\nfile=%s\nprefix=lo.inet.ipsec.\n" % RESOLV)
    world.write(L.CLIENT_LOG, "".join(log))
    world.write(RESOLV, resolv)
    world.write(VICTIM, "untouched\n")
    planted = RESOLV + ".brenvik-new"
    if case.startswith("a link"):
        os.symlink(VICTIM, world.path(planted))
    assert world.sh("%s/sbin/ipsec stop" % L.PREFIX, check=False).returncode == 0
    assert world.read(RESOLV) == expected
    assert world.read(VICTIM) == b"untouched\n"
    assert os.path.islink(world.path(planted)) == case.startswith("a link")
    assert [n for n in os.listdir(world.path("/etc")) if n.startswith(".brenvik")] == []


def test_repair_leaves_a_resolver_file_in_a_directory_others_can_write(world):
    L.install_layout(world)
    shared = "/etc/shared-dns/resolv.conf"
    world.write(shared, DNS_LINE)
    os.chmod(world.path("/etc/shared-dns"), 0o1777)
    world.write(L.PREFIX + "/run/dns-setup", "mode=file\nfile=%s\nprefix=lo.inet.ipsec.\n" % shared)
    world.write(L.CLIENT_LOG, ike("installing DNS server %s to %s" % (L.INNER_ADDR, shared)))
    r = world.sh("%s/sbin/ipsec stop" % L.PREFIX, check=False)
    assert r.returncode == 0
    assert world.read(shared) == DNS_LINE
    assert b"left %s as it is" % shared.encode() in r.stderr
    assert os.listdir(world.path("/etc/shared-dns")) == ["resolv.conf"]
