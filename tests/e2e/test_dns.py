"""Names through the tunnel on the machines users have (tests/world/name_roads.py): each way a
system resolves names, up, held and after; a server that moves under its name; a killed daemon's
servers taken out; a file another program rewrites; and the repair of what an older daemon left.
"""

import os
import time

import lab as L
import pytest
from dual_stack import machine_untouched  # noqa: F401 (an autouse fixture)
from name_roads import (LAN_ADDR, LAN_NAME, RESOLV, SETUPS, FileSetup, Names, fresh, lookup,
                        road_every_name, road_server_moves_by_name)
from support import wait_until

DNS_LINE = ("nameserver %s   # by strongSwan\n" % L.INNER_ADDR).encode()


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


@pytest.mark.parametrize("kind", list(SETUPS), ids=list(SETUPS))
def test_every_name_goes_through_the_tunnel_until_disconnect(world, kind):
    road_every_name(world, kind)

@pytest.mark.parametrize("kind", ["systemd-resolved", "a plain resolv.conf"])
def test_a_server_that_moves_while_held_is_found_by_name_through_the_lans_resolvers(world, kind):
    road_server_moves_by_name(world, kind)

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
