"""The roads of names while the user wants the tunnel, on each way a system resolves names
(SETUPS: systemd-resolved, openresolv, Debian's resolvconf, a plain resolv.conf). From "Connected
to" until `disconnect` the VPN server's DNS servers are the ones every name goes to, also while the
tunnel is lost (a lookup then fails at once); no name outside the LAN's own domains reaches the
LAN's resolvers; after `disconnect` the system resolves as before. tests/e2e/test_dns.py walks them
on this machine, the guest (tests/vm) the kernel ESP's:

    road_every_name(world, "systemd-resolved", kernel_esp=False)

The LAN's resolvers sit on the world's link (an IPv4 one and an IPv6 link-local one, as a home
router announces itself) and log who asked what; the tunnel's DNS server sits behind the VPN server.
Every lookup asks for a name not asked before.
"""

import itertools
import os
import time

import lab as L
from hold_roads import MOVED_SERVER, Held, server_back, server_moves
from resolved import LanResolvers, Resolved, Resolvconf
from service import PASSWORD
from support import wait_until

RESOLV = "/etc/resolv.conf"
INTERNAL_NAME = "intranet.acme.test"
INTERNAL_ADDR = "203.0.113.80"
SECOND_DNS = "203.0.113.2"  # the second DNS server the VPN server hands out
LAN_NAME, LAN_ADDR = "printer.lan", "198.18.0.9"
FRESH = itertools.count()
NAMES_HELD = ("the tunnel is lost, and names go only to its DNS servers, held back with the rest; "
              "run `brenvik disconnect`, then `brenvik %s` again\n")



def fresh(domain="example"):
    """A name never asked before, in a domain the tunnel's server knows nothing of."""
    return "n%d-%d.%s" % (os.getpid(), next(FRESH), domain)


def lookup(world, name, timeout=20):
    """(the first IPv4 address or None, seconds) of `name` through the world's resolver."""
    started = time.monotonic()
    r = world.sh("getent ahostsv4 %s" % name, check=False, timeout=timeout)
    out = r.stdout.decode().split()
    return (out[0] if r.returncode == 0 and out else None), time.monotonic() - started


def file_state(world):
    """The world's resolv.conf: its bytes, owner and mode."""
    st = os.stat(world.path(RESOLV))
    return world.read(RESOLV), st.st_uid, st.st_gid, st.st_mode


class Setup:
    """How the world resolves names; before the connect (prepare), then what each phase checks.
    server_by_name: the VPN server's name is the LAN resolvers' (not the hosts file's)."""

    held_runs_resolve = False  # whether brenvik's own runs reach the account service while held

    def __init__(self, server_by_name=False):
        self.server_by_name = server_by_name

    def prepare(self, d):
        records = {LAN_NAME: LAN_ADDR}
        # the account service's name (and the server's) as the internet's DNS gives it, through the
        # LAN's resolvers, not from the hosts file
        names = [d.service.host] + ([d.lab.host] if self.server_by_name else [])
        hosts = d.world.read("/etc/hosts").decode().splitlines()
        for line in hosts:
            fields = line.split()
            records.update((name, fields[0]) for name in names if name in fields[1:])
        d.world.write("/etc/hosts", "".join(line + "\n" for line in hosts
                                             if not set(names) & set(line.split()[1:])))
        d.lan = LanResolvers(d.lab, d.neighbour, records)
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
    package, exclusive, held_runs_resolve = "resolvconf", False, True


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
    """The hold's lab, the VPN server handing out two DNS servers, the world resolving names as
    `setup` has it."""

    def __init__(self, world, setup, kernel_esp=False):
        self.setup = setup
        self.lan = self.resolved = None
        super().__init__(world, kernel_esp=kernel_esp, dns=[L.INNER_ADDR, SECOND_DNS],
                         prepare=setup.prepare)

    def close(self):
        for part in (self.resolved, self.lan):
            if part is not None:
                part.close()
        super().close()

    def lan_asked_nothing(self, *names):
        return not any(self.lan.asked(n) for n in names)


def road_every_name(world, kind, kernel_esp=False):
    """Up, held, after: the tunnel's servers for every name, nothing to the LAN, the system's
    own resolvers back."""
    setup = SETUPS[kind]()
    with Names(world, setup, kernel_esp=kernel_esp) as d:
        # up: the tunnel's servers, all of them, for every name
        assert wait_until(lambda: setup.installed(d), 10), d.lab.client_log()[-3000:]
        assert lookup(world, INTERNAL_NAME)[0] == INTERNAL_ADDR
        name = fresh()
        answer, took = lookup(world, name)
        assert answer is None and took < 2, (answer, took)
        assert d.lan_asked_nothing(INTERNAL_NAME, name)

        # held: a lookup fails at once, and still nothing goes to the LAN; list and connect, whose
        # account service is a name too, say so at once
        d.lose_the_server()
        name = fresh()
        answer, took = lookup(world, name)
        assert answer is None and took < 5, (answer, took)
        assert d.lan_asked_nothing(name)
        for action in (["list"], ["connect", "1912"]):
            started = time.monotonic()
            r = world.run(*action, tty=True, script=[("Password", PASSWORD + "\n")], timeout=60)
            took = time.monotonic() - started
            if setup.held_runs_resolve:  # a LAN resolver after the tunnel's, which only they pass
                assert r.status == 0 and "1912" in r.screen, r.screen
                break  # a connect would wait for the lost server
            assert r.status == 1 and NAMES_HELD % " ".join(action) in r.screen and took < 10, \
                (r.screen, took)

        # after: as before the connect, and the LAN answers again
        r = d.run("disconnect")
        assert (r.status, r.stdout) == (0, b"")
        setup.given_back(d)
        assert lookup(world, LAN_NAME)[0] == LAN_ADDR
        assert d.lan.asked(LAN_NAME)



def road_server_moves_by_name(world, kind, kernel_esp=False):
    """The server's name is the LAN resolvers'; lost, it comes back at another address under that
    name, which only the daemon's own lookup asks of the LAN."""
    setup = SETUPS[kind](server_by_name=True)
    with Names(world, setup, kernel_esp=kernel_esp) as d:
        assert wait_until(lambda: setup.installed(d), 10)
        d.lose_the_server()
        server_moves(d)
        d.lan.close()
        d.lan = LanResolvers(d.lab, d.neighbour, {LAN_NAME: LAN_ADDR, d.lab.host: MOVED_SERVER})
        server_back(d, address=MOVED_SERVER)
        assert wait_until(lambda: d.lab.installed_child() is not None, 90), \
            d.lab.client_log()[-3000:]
        assert d.lab.list_sas()["brenvik"]["remote-host"] == MOVED_SERVER
        assert d.lan.asked(d.lab.host)  # the daemon's own lookup, and only the daemon's
        assert setup.installed(d)
        name = fresh()
        assert lookup(world, name)[0] is None and d.lan_asked_nothing(name)

