"""Names through the tunnel on the machines users have. From "Connected to" until `disconnect` the
VPN server's DNS servers are the ones every name goes to, also while the tunnel is lost (a lookup
then fails at once); no name outside the LAN's own domains reaches the LAN's resolvers; and after
`disconnect` the system resolves as before. One table: each set-up, up, held and after.

The LAN's resolvers sit on the world's link (an IPv4 one and an IPv6 link-local one, as a home
router announces itself) and log who asked what; the tunnel's DNS server sits behind the VPN server.
Every lookup asks for a name not asked before.
"""

import itertools
import os
import time

import lab as L
import pytest
from dual_stack import machine_untouched  # noqa: F401 (an autouse fixture)
from hold_roads import Held
from resolved import LanResolvers, Resolved, Resolvconf
from support import wait_until

RESOLV = "/etc/resolv.conf"
INTERNAL_NAME = "intranet.acme.test"
INTERNAL_ADDR = "203.0.113.80"
SECOND_DNS = "203.0.113.2"  # the second DNS server the VPN server hands out
LAN_NAME, LAN_ADDR = "printer.lan", "198.18.0.9"
DNS_LINE = ("nameserver %s   # by strongSwan\n" % L.INNER_ADDR).encode()
FRESH = itertools.count()


def fresh(domain="example"):
    """A name never asked before, in a domain the tunnel's server knows nothing of."""
    return "n%d-%d.%s" % (os.getpid(), next(FRESH), domain)


def lookup(world, name, timeout=20):
    """(the first IPv4 address or None, seconds) of `name` through the world's resolver."""
    started = time.monotonic()
    r = world.sh("getent ahostsv4 %s" % name, check=False, timeout=timeout)
    out = r.stdout.decode().split()
    return (out[0] if r.returncode == 0 and out else None), time.monotonic() - started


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
def machine_resolver_untouched():
    before = machine_resolver()
    yield
    assert machine_resolver() == before


def file_state(world):
    """The world's resolv.conf: its bytes, owner and mode."""
    st = os.stat(world.path(RESOLV))
    return world.read(RESOLV), st.st_uid, st.st_gid, st.st_mode


class Setup:
    """How the world resolves names; before the connect (prepare), then what each phase checks."""

    def prepare(self, d):
        d.lan = LanResolvers(d.lab, d.neighbour, {LAN_NAME: LAN_ADDR})
        # a VPN's server knows nothing of the names under test, nor of the LAN's own domain
        d.lab.start_dns_server({INTERNAL_NAME: INTERNAL_ADDR}, nxdomain=["example", "lan"])


class ResolvedSetup(Setup):
    """systemd-resolved, the LAN's link configured as a network manager does."""

    def prepare(self, d):
        super().prepare(d)
        d.resolved = Resolved(d.world, d.lan)
        self.before = d.resolved.link("labc0")

    def installed(self, d):
        device = tunnel_device(d)
        link = d.resolved.link(device)
        return ("DNS Servers: %s %s" % (L.INNER_ADDR, SECOND_DNS) in link
                and "DNS Domain: ~." in link and any("+DefaultRoute" in line for line in link))

    def given_back(self, d):
        assert d.resolved.link("labc0") == self.before
        device = tunnel_device(d)
        assert not any(line.startswith("DNS Servers:") for line in d.resolved.link(device)) \
            if device else True


class FileSetup(Setup):
    """A plain resolv.conf naming the LAN's resolvers, with an owner and mode of its own."""

    def prepare(self, d):
        super().prepare(d)
        d.world.write(RESOLV, "search lan\nnameserver %s\nnameserver %s\noptions timeout:1\n"
                      % (d.lan.v4, d.lan.v6), mode=0o604)
        os.chown(d.world.path(RESOLV), 0, 1)
        self.before = file_state(d.world)

    def installed(self, d):
        lines = [line for line in d.world.read(RESOLV).decode().splitlines()
                 if not line.startswith("#")]
        return lines == ["nameserver " + L.INNER_ADDR, "nameserver " + SECOND_DNS]

    def given_back(self, d):
        assert file_state(d.world) == self.before


class ResolvconfSetup(Setup):
    """resolvconf(8), the LAN's link's record in it: openresolv (ours is exclusive) or Debian's
    (ours first; the hold refuses the rest)."""

    package = exclusive = None

    def prepare(self, d):
        super().prepare(d)
        d.resolved = Resolvconf(d.world, d.lan, self.package)
        self.before = d.resolved.resolv_conf()
        assert b"nameserver " + d.lan.v4.encode() in self.before

    def installed(self, d):
        servers = [line.split()[1] for line in d.resolved.resolv_conf().decode().splitlines()
                   if line.startswith("nameserver ")]
        ours = [L.INNER_ADDR, SECOND_DNS]
        records = d.world.sh("ls /run/resolvconf/interface*/").stdout.split()
        return b"lo.brenvik" in records and (servers == ours if self.exclusive
                                             else servers[:2] == ours)

    def given_back(self, d):
        assert d.resolved.resolv_conf() == self.before


class OpenresolvSetup(ResolvconfSetup):
    package, exclusive = "openresolv", True


class DebianResolvconfSetup(ResolvconfSetup):
    package, exclusive = "resolvconf", False


def tunnel_device(d):
    """The TUN device the world's daemon holds (user-space ESP), from the hook's record."""
    state = (d.world.read(L.PREFIX + "/run/hold") or b"").decode()
    for line in state.splitlines():
        if line.startswith("device="):
            return line[len("device="):]
    return ""


SETUPS = {"systemd-resolved": ResolvedSetup, "openresolv": OpenresolvSetup,
          "Debian's resolvconf": DebianResolvconfSetup, "a plain resolv.conf": FileSetup}


class Names(Held):
    def __init__(self, world, setup):
        self.setup = setup
        self.lan = self.resolved = None
        super().__init__(world, dns=[L.INNER_ADDR, SECOND_DNS], prepare=setup.prepare)

    def close(self):
        for part in (self.resolved, self.lan):
            if part is not None:
                part.close()
        super().close()

    def lan_asked_nothing(self, *names):
        return not any(self.lan.asked(n) for n in names)


@pytest.mark.parametrize("kind", list(SETUPS), ids=list(SETUPS))
def test_every_name_goes_through_the_tunnel_until_disconnect(world, kind):
    setup = SETUPS[kind]()
    with Names(world, setup) as d:
        # up: the tunnel's servers, all of them, for every name
        assert wait_until(lambda: setup.installed(d), 10), d.lab.client_log()[-3000:]
        assert lookup(world, INTERNAL_NAME)[0] == INTERNAL_ADDR
        name = fresh()
        answer, took = lookup(world, name)
        assert answer is None and took < 2, (answer, took)
        assert d.lan_asked_nothing(INTERNAL_NAME, name)

        # held: a lookup fails at once, and still nothing goes to the LAN
        d.lose_the_server()
        name = fresh()
        answer, took = lookup(world, name)
        assert answer is None and took < 5, (answer, took)
        assert d.lan_asked_nothing(name)

        # after: as before the connect, and the LAN answers again
        r = d.run("disconnect")
        assert (r.status, r.stdout) == (0, b"")
        setup.given_back(d)
        assert lookup(world, LAN_NAME)[0] == LAN_ADDR
        assert d.lan.asked(LAN_NAME)


@pytest.mark.parametrize("kind", list(SETUPS), ids=list(SETUPS))
def test_a_killed_daemons_dns_is_taken_out_by_the_next_stop(world, kind):
    setup = SETUPS[kind]()
    with Names(world, setup) as d:
        assert wait_until(lambda: setup.installed(d), 10)
        d.kill_daemon()
        assert d.lab.ipsec("stop").returncode == 0
        setup.given_back(d)
        assert lookup(world, LAN_NAME)[0] == LAN_ADDR


def test_a_resolv_conf_rewritten_while_connected_sends_nothing_to_the_lan(world):
    setup = FileSetup()
    with Names(world, setup) as d:
        assert wait_until(lambda: setup.installed(d), 10)
        renewed = "# a lease renewal\nnameserver %s\noptions timeout:1 attempts:1\n" % d.lan.v4
        world.write(RESOLV, renewed)
        name = fresh()
        answer, took = lookup(world, name)
        assert answer is None and took < 5, (answer, took)
        assert d.lan_asked_nothing(name)
        r = d.run("disconnect")
        assert r.status == 0
        assert world.read(RESOLV) == renewed.encode()  # the newer file is the system's: it stays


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
