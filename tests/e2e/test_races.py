"""Runs at once, and a daemon that is not what its pid file says, against real daemons.

Every run must answer truthfully and leave the world so that the next run works: `connect` and
`disconnect` take turns on the layout's lock, `status` never waits for it, and a pid file or
control socket left behind (a crash, a power loss) is healed by the next `connect`. Each case ends
by checking the daemon the world is left with.
"""

import os
import stat
import subprocess
import threading
import time

import lab as L
import pytest
from support import alive, host_charons, wait_until

CYAN, RESET = b"\x1b[36m", b"\x1b[0m"
CONNECTED = CYAN + ("\nConnected to %s\n" % L.host_for("lab Root CA")).encode() + RESET
NO_CONNECTION = CYAN + b"\nNo active connection found.\n" + RESET
LOADED = CYAN + b"Initiating VPN connection.....: " + RESET + CYAN + b"Success\n" + RESET
LOCK = L.PREFIX + "/run/brenvik.lock"


class Races(L.Served):
    """The lab with a responder, the account service with server 1912 and a profile."""

    def __init__(self, world):
        super().__init__(world, responder=True)

    def run(self, *args):
        return self.world.run(*args, tty=True, timeout=120)

    def connected(self):
        r = self.connect()
        assert (r.status, r.stdout[-len(CONNECTED):]) == (0, CONNECTED), r.stdout
        return r

    def daemons(self):
        """The live charons in the world's network namespace (the responder has its own)."""
        return self.world.charons()

    def assert_healthy(self, up):
        """One daemon, the one the pid file names, answering on its socket; the tunnel as `up` says."""
        daemons = self.daemons()
        assert daemons == [self.lab.client_pid()], (daemons, self.lab.client_pid())
        r = self.run("status")
        assert (r.status, r.stdout) == (0, CONNECTED if up else NO_CONNECTION)
        assert (self.lab.installed_child() is not None) == up


def at_once(*calls):
    """Runs the calls on threads released together; returns their results in order."""
    results = [None] * len(calls)
    errors = []
    start = threading.Barrier(len(calls))

    def body(i, call):
        try:
            start.wait()
            results[i] = call()
        except BaseException as e:  # noqa: B902 - handed to the test below
            errors.append(e)
    threads = [threading.Thread(target=body, args=(i, c)) for i, c in enumerate(calls)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(180)
    if errors:
        raise errors[0]
    return results


# ---- the races ----------------------------------------------------------------------------------
def two_connects_cold(r):
    a, b = at_once(r.connect, r.connect)
    for run in (a, b):
        assert (run.status, run.stdout[-len(CONNECTED):]) == (0, CONNECTED), run.stdout
    r.assert_healthy(up=True)


def two_connects_warm(r):
    assert r.lab.ipsec("start").returncode == 0
    two_connects_cold(r)


def twelve_status_while_connected(r):
    r.connected()
    for run in at_once(*[lambda: r.run("status")] * 12):
        assert (run.status, run.stdout) == (0, CONNECTED)
    r.assert_healthy(up=True)


def status_during_a_connect(r):
    # status is asked once connect has loaded the connection and waits for the tunnel: it waits
    # too (never for the lock) and answers as connect does
    asked = []

    def on_output(out):
        if LOADED in out and not asked:
            asked.append(threading.Thread(target=lambda: asked.append(r.run("status"))))
            asked[0].start()
    run = r.connect(on_output=on_output)
    assert (run.status, run.stdout[-len(CONNECTED):]) == (0, CONNECTED), run.stdout
    asked[0].join(60)
    assert (asked[1].status, asked[1].stdout) == (0, CONNECTED)
    r.assert_healthy(up=True)


def disconnect_and_connect_at_once(r):
    r.connected()
    conn, disc = at_once(r.connect, lambda: r.run("disconnect"))
    assert (conn.status, conn.stdout[-len(CONNECTED):]) == (0, CONNECTED), conn.stdout
    assert (disc.status, disc.stdout) == (0, b"")
    # whichever took the lock first, the other ran after it: the tunnel is as the later one left it
    up = r.lab.installed_child() is not None
    if not up:
        assert wait_until(lambda: "brenvik" not in r.lab.list_sas(), 10)
    r.assert_healthy(up=up)


def stale_pid_of_another_program(r, other):
    assert r.lab.ipsec("stop").returncode == 0
    r.world.write(L.CLIENT_PIDFILE, "%d\n" % other)
    assert r.lab.ipsec("stop").returncode == 0
    assert alive(other)
    r.world.write(L.CLIENT_PIDFILE, "%d\n" % other)
    r.connected()
    assert alive(other)
    r.assert_healthy(up=True)


def stale_pid_of_a_sleep(r):
    stale_pid_of_another_program(r, L.spawn_sleep(r.world))


def stale_pid_of_another_charon(r):
    stale_pid_of_another_program(r, r.lab.responder_charon())


def socket_file_removed(r):
    r.connected()
    old = r.lab.client_pid()
    r.world.remove(L.CLIENT_SOCKET)
    r.connected()
    assert r.lab.client_pid() != old and not alive(old)
    r.assert_healthy(up=True)


def socket_file_replaced(r):
    # a socket file that no daemon listens on: connecting is refused
    r.connected()
    old = r.lab.client_pid()
    r.world.remove(L.CLIENT_SOCKET)
    r.world.sh("/usr/bin/python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind(\"%s\")'"
               % L.CLIENT_SOCKET)
    assert r.world.exists(L.CLIENT_SOCKET)
    r.connected()
    assert r.lab.client_pid() != old and not alive(old)
    r.assert_healthy(up=True)


RACES = {
    "two connects from cold": two_connects_cold,
    "two connects warm": two_connects_warm,
    "twelve status while connected": twelve_status_while_connected,
    "status during a connect": status_during_a_connect,
    "disconnect and connect at once": disconnect_and_connect_at_once,
    "stale pid file naming a sleep": stale_pid_of_a_sleep,
    "stale pid file naming another charon": stale_pid_of_another_charon,
    "charon without its socket file": socket_file_removed,
    "charon whose socket file was replaced": socket_file_replaced,
}


@pytest.fixture
def races(world):
    with Races(world) as r:
        yield r
    assert host_charons() == []


@pytest.mark.parametrize("case", list(RACES), ids=list(RACES))
def test_race(races, case):
    RACES[case](races)


# ---- the lock ---------------------------------------------------------------------------------
LOCK_HOLDER = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
"""


def hold_lock(world):
    """Another run holding the layout's lock until the returned process's stdin is closed."""
    proc = world.spawn(["/usr/bin/python3", "-c", LOCK_HOLDER, LOCK], stdin=subprocess.PIPE,
                       stdout=subprocess.PIPE)
    assert proc.stdout.readline().strip() == b"held"
    return proc


def test_disconnect_waits_for_the_lock_and_status_does_not(races):
    world = races.world
    races.connected()
    holder = hold_lock(world)
    r = races.run("status")  # answers while the lock is held
    assert (r.status, r.stdout) == (0, CONNECTED)
    assert holder.poll() is None
    waiting = world.spawn([world.bin, "disconnect"], stdout=subprocess.PIPE)
    time.sleep(1.5)
    assert waiting.poll() is None  # still waiting: the tunnel is untouched
    assert races.lab.installed_child() is not None
    holder.stdin.close()
    assert waiting.wait(30) == 0
    assert waiting.stdout.read() == b""
    assert wait_until(lambda: "brenvik" not in races.lab.list_sas(), 10)
    races.assert_healthy(up=False)


@pytest.mark.parametrize("action", [("connect", "1912"), ("disconnect",)])
def test_a_link_at_the_lock_path_is_never_followed(races, action):
    victim = "/usr/local/brenvik/victim"
    world = races.world
    world.write(victim, "untouched\n", mode=0o644)
    world.mkdir(L.PREFIX + "/run")
    os.symlink(victim, world.path(LOCK))
    r = world.run(*action)
    assert (r.status, r.stdout) == (1, b"\n - ERROR 1711: Failed to lock the VPN daemon\n")
    assert world.read(victim) == b"untouched\n"
    assert os.path.islink(world.path(LOCK))
    assert races.daemons() == []


def test_a_run_waits_60_seconds_for_the_lock_then_fails_1710(world):
    # the one full-length wait: a light world (no lab, no service) and a held lock
    L.install_layout(world)
    holder = hold_lock(world)
    start = time.monotonic()
    r = world.run("disconnect", "-d", timeout=120)
    waited = time.monotonic() - start
    assert (r.status, r.stdout) == (1, b"\n - ERROR 1710: Timed out waiting for another brenvik run\n")
    assert "- Waiting for another brenvik run to finish with the VPN daemon." in r.log
    assert 59 < waited < 90, waited
    assert holder.poll() is None


@pytest.mark.parametrize("layout", ["installed", "writable by others", "missing"])
def test_a_missing_run_directory_is_made_only_inside_a_safe_layout(world, layout):
    # a light world: no daemon can answer, so a run that gets past the lock ends at 1761
    run_dir = L.PREFIX + "/run"
    if layout != "missing":
        L.install_layout(world)
        world.remove(run_dir)
    if layout == "writable by others":
        os.chmod(world.path(L.PREFIX), 0o777)
    r = world.run("disconnect", "-d")
    if layout == "installed":
        # made as the layout script makes it, and the lock taken in it
        assert (r.status, r.stdout) == (1, b"\n - ERROR 1761: Failed to disconnect VPN connection\n")
        st = os.stat(world.path(run_dir))
        assert (stat.S_IMODE(st.st_mode), st.st_uid) == (0o700, 0)
        lock = os.lstat(world.path(LOCK))
        assert stat.S_ISREG(lock.st_mode) and (stat.S_IMODE(lock.st_mode), lock.st_uid) == (0o600, 0)
    elif layout == "writable by others":
        assert (r.status, r.stdout) == (1, b"\n - ERROR 1711: Failed to lock the VPN daemon\n")
        assert "%s must belong to root and be writable by no one else" % L.PREFIX in r.log
        assert not world.exists(run_dir)
    else:
        # no daemon can run or be started without a layout: nothing to lock, and nothing made
        assert (r.status, r.stdout) == (1, b"\n - ERROR 1761: Failed to disconnect VPN connection\n")
        assert "- No VPN daemon layout at %s; nothing to lock." % L.PREFIX in r.log
        assert not world.exists(L.PREFIX)
    assert world.charons() == []
