"""Status, disconnect and daemon supervision of the real binary against real IKE daemons.

Every daemon runs inside the world's or the lab's network namespaces; each test that starts one
stops it again through the fixtures (lab first, then the world).
"""

import os
import re
import signal
import subprocess
import threading
import time

import lab as L
import pytest
from lab import install_layout
from service import PASSWORD
from support import alive, host_charons, wait_until

CYAN, RED, RESET = b"\x1b[36m", b"\x1b[31m", b"\x1b[0m"
STAMP = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ", re.M)

NO_SOCKET = b"\nNo socket available. Brenvik VPN is not running.\n"
NO_CONNECTION = b"\nNo active connection found.\n"
CONNECTED = ("\nConnected to %s\n" % ("lab" + L.SERVER_BASE)).encode()
NOT_INITIALISED = b"\n - ERROR 1631: Login credentials not initialized\n"
NO_SOCKETS = b"\n - ERROR 1700: No usable network sockets\n"
DISCONNECT_FAILED = "\n - ERROR %s: Failed to disconnect VPN connection\n"

CALLS = "/usr/local/brenvik/ipsec-calls"
# Stands in for the control script: records each call and what lay at the pid file's path then.
RECORDING_SCRIPT = """#!/bin/sh
pidfile=%s
if [ -d "$pidfile" ]; then state=dir; elif [ -e "$pidfile" ]; then state=file; else state=none; fi
echo "$* $state" >> %s
""" % (L.CLIENT_PIDFILE, CALLS)

CONTROL_SCRIPT = L.PREFIX + "/sbin/ipsec"
REAL_CONTROL_SCRIPT = L.PREFIX + "/sbin/ipsec.real"
# Connect waits up to one second after the control script for the control socket. The real start
# brings it up about 0.2 s after it begins, so with this delay the socket appears about halfway
# through that wait: well inside it, and far after a connect that did not wait would open the
# channel (the password and the account service take about a tenth of a second here).
LATE_START_DELAY = 0.3
# Stands in for the control script of a daemon that comes up late: start returns at once and the
# real start begins LATE_START_DELAY later, away from the output pipe that connect reads to its
# end. Records each call and whether the control socket was there as the script returned.
LATE_START_SCRIPT = """#!/bin/sh
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
[ "$1" = start ] || exec %(real)s "$@"
(sleep %(delay)s; exec %(real)s start) </dev/null >/dev/null 2>&1 &
if [ -S %(socket)s ]; then state=socket; else state=none; fi
echo "$* $state" >> %(calls)s
""" % {"real": REAL_CONTROL_SCRIPT, "delay": LATE_START_DELAY, "socket": L.CLIENT_SOCKET,
       "calls": CALLS}

UDP_HOLDER = """
import socket, sys, time
host, port = sys.argv[1], int(sys.argv[2])
family = socket.AF_INET6 if ":" in host else socket.AF_INET
s = socket.socket(family, socket.SOCK_DGRAM)
if family == socket.AF_INET6:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
s.bind((host, port))
print("ready", flush=True)
time.sleep(300)
"""

DEBUG_CHECK_LINES = ["- Executing BVK IPSec daemon check.",
                     "- A bvk_ipsec pid file exists, checking for PID."]


# ---- helpers ----------------------------------------------------------------------------------
def entries(log):
    """The log's entry texts, without their date and time."""
    return STAMP.sub("", log).splitlines()


def start_daemon(world):
    """Starts the world's daemon through the layout's control script; returns its pid."""
    r = world.sh("%s/sbin/ipsec start" % L.PREFIX, check=False, timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    pid = int(world.read(L.CLIENT_PIDFILE).decode().strip())
    assert world.charons() == [pid]
    return pid


def dead_pid():
    pid = 999999
    while os.path.exists("/proc/%d" % pid):
        pid += 1
    return pid


def hold_udp(world, host, port):
    proc = world.spawn(["/usr/bin/python3", "-c", UDP_HOLDER, host, str(port)], stdout=subprocess.PIPE)
    assert proc.stdout.readline().strip() == b"ready"
    return proc


def log_vici_requests(world):
    """Makes the world's daemon log every control request (takes effect at its next start)."""
    conf = world.read(L.CLIENT_CONF).decode()
    more = conf.replace("default = 1\n", "default = 1\n            cfg = 2\n", 1)
    assert more != conf
    world.write(L.CLIENT_CONF, more)


def listings(lab):
    return len(re.findall(r"vici client \d+ requests: list-sas$", lab.client_log(), re.M))


def timed(world, *args, timeout=30):
    start = time.monotonic()
    r = world.run(*args, timeout=timeout)
    return r, time.monotonic() - start


# ---- fixtures ---------------------------------------------------------------------------------
@pytest.fixture
def lab(world):
    tunnel_lab = L.TunnelLab(world)
    try:
        yield tunnel_lab
    finally:
        tunnel_lab.close()
        assert host_charons() == []


@pytest.fixture
def tunnel(lab):
    """The "brenvik" connection up between the world's daemon and the responder."""
    lab.start_responder()
    assert lab.ipsec("start").returncode == 0
    lab.load_client_conn()
    lab.wait_child_installed()
    return lab


@pytest.fixture
def daemon(world):
    """The world's own daemon running through the real layout, nothing loaded."""
    install_layout(world)
    return start_daemon(world)


@pytest.fixture
def recorder(world):
    """A control script that only records its calls; returns a reader of those calls."""
    world.mkdir(L.PREFIX + "/run")
    world.write(L.PREFIX + "/sbin/ipsec", RECORDING_SCRIPT, mode=0o755)
    return lambda: (world.read(CALLS, b"") or b"").decode().splitlines()


# ---- status -----------------------------------------------------------------------------------
def crashed_daemon(world):
    """A daemon killed hard: its pid file and control socket stay behind."""
    install_layout(world)
    pid = start_daemon(world)
    os.kill(pid, signal.SIGKILL)
    assert wait_until(lambda: not alive(pid), 5)
    assert world.exists(L.CLIENT_SOCKET) and world.exists(L.CLIENT_PIDFILE)


@pytest.mark.parametrize("setup", [
    lambda world: None,
    install_layout,
    crashed_daemon,
], ids=["no layout", "daemon never started", "daemon crashed"])
def test_status_without_a_daemon_is_a_notice_not_an_error(world, setup):
    setup(world)
    for args in (("status",), ("status", "-d")):
        r = world.run(*args)
        assert (r.status, r.stdout, r.stderr) == (1, NO_SOCKET, b""), args
        assert r.log == ""  # no ERROR line, and status has no debug switch
    r = world.run("status", tty=True)
    assert (r.status, r.stdout) == (1, CYAN + NO_SOCKET + RESET)
    assert "ERROR" not in r.log
    assert world.charons() == []  # status never starts the daemon


def test_status_with_a_daemon_but_no_connection(world, daemon):
    r = world.run("status")
    assert (r.status, r.stdout, r.stderr, r.log) == (0, NO_CONNECTION, b"", "")
    r = world.run("status", tty=True)
    assert (r.status, r.stdout) == (0, CYAN + NO_CONNECTION + RESET)
    assert world.charons() == [daemon]


def test_status_while_the_tunnel_is_up(world, tunnel):
    r = world.run("status")
    assert (r.status, r.stdout, r.stderr, r.log) == (0, CONNECTED, b"", "")
    r = world.run("status", tty=True)
    assert (r.status, r.stdout) == (0, CYAN + CONNECTED + RESET)
    assert tunnel.installed_child() is not None  # asking changes nothing


def timed_connect(world):
    """`connect 1912` at a terminal with the password; the result with colours taken out, and how
    long it took."""
    start = time.monotonic()
    r = world.run("connect", "1912", tty=True, script=[("Password", PASSWORD + "\n")], timeout=120)
    r.stdout = r.stdout.replace(CYAN, b"").replace(RESET, b"")
    return r, time.monotonic() - start


def test_connect_waits_without_busy_polling_while_the_server_is_silent(world, lab):
    # No responder: the daemon's first attempt gives up after 1 * (1 + 1 + 1) s and a second one
    # begins, which connect does not wait for: the connection is unloaded.
    L.serve_server_1912(world, lab)
    lab.client_retransmit(tries=2, timeout=1.0)
    log_vici_requests(world)
    assert lab.ipsec("start").returncode == 0
    r, elapsed = timed_connect(world)
    assert r.status == 0 and r.stdout.endswith(NO_CONNECTION), r.stdout
    log = lab.client_log()
    assert "giving up after 2 retransmits" in log
    assert elapsed > 1.5, elapsed  # it waited for the attempt instead of judging the first listing
    count = listings(lab)
    # One listing per event or per 50 ms pause at most; a busy loop makes thousands a second.
    assert 1 < count <= elapsed / 0.05 * 1.5 + 5, (count, elapsed)
    assert "brenvik" not in lab.list_sas()  # no attempt goes on after the run


def test_status_waits_for_an_attempt_under_way_until_it_ends(world, lab):
    # Another run's first connect is bringing the tunnel up (no hold yet): status waits for the
    # outcome as connect does; here the attempt gives up after 1 * (1 + 1 + 1) s and is gone.
    lab.client_retransmit(tries=2, timeout=1.0)
    assert lab.ipsec("start").returncode == 0
    lab.load_client_conn()
    assert (lab.list_sas().get("brenvik") or {}).get("state") == "CONNECTING"
    r, elapsed = timed(world, "status")
    assert (r.status, r.stdout, r.stderr) == (0, NO_CONNECTION, b"")
    assert 2 < elapsed < 30, elapsed
    assert "brenvik" not in lab.list_sas()


@pytest.mark.parametrize("server_host, expected", [
    (None, CONNECTED),
    ("other" + L.SERVER_BASE, NO_CONNECTION),
], ids=["configured server", "server of another identity"])
def test_connect_decides_only_once_the_server_has_answered(world, lab, server_host, expected):
    # Once IKE_AUTH is on its way the daemon already shows the configured identity as remote-id,
    # before the server has proven it. The responder's link drops the (large) IKE_AUTH packets for
    # a second, so the wait is sure to see that state; then the link is mended and the
    # retransmission goes through.
    L.serve_server_1912(world, lab)
    lab.start_responder(server_host=server_host)
    lab.client_retransmit(tries=8, timeout=0.5)
    log_vici_requests(world)
    assert lab.ipsec("start").returncode == 0
    lab.rsh("ip link set labr0 mtu 1000")
    mend = threading.Timer(1.0, lab.rsh, ("ip link set labr0 mtu 1500",))
    try:
        mend.start()
        r, elapsed = timed_connect(world)
        count = listings(lab)
        up = lab.installed_child() is not None  # right when connect answered
    finally:
        mend.cancel()
        if mend.is_alive():
            mend.join()
    assert r.status == 0 and r.stdout.endswith(expected), r.stdout
    assert up == (expected == CONNECTED)
    assert elapsed > 0.8, elapsed
    assert count > 1
    assert "retransmit 1 of request with message ID 1" in lab.client_log()
    if server_host:
        assert "public key found for 'lab%s'" % L.SERVER_BASE in lab.client_log()
        r = world.run("status")
        assert (r.status, r.stdout) == (0, NO_CONNECTION)


# ---- disconnect -------------------------------------------------------------------------------
def tunnel_leftovers(world, lab):
    """What of a tunnel is on the machine: its SA, the DNS server the responder handed out, its
    routes and the tunnel hook's IPv6 rules."""
    left = []
    if "brenvik" in lab.list_sas():
        left.append("the SA")
    if world.read("/etc/resolv.conf") != L.WORLD_RESOLV_CONF.encode():
        left.append("resolv.conf: %r" % world.read("/etc/resolv.conf"))
    routes = world.sh("ip route show table 220").stdout.decode()
    if routes:
        left.append("routes: " + routes)
    rules = [r for r in world.sh("ip -6 rule").stdout.decode().splitlines() if "proto 165" in r]
    if rules:
        left.append("IPv6 rules: %s" % rules)
    return left


@pytest.mark.parametrize("debug", [False, True], ids=["plain", "debug"])
def test_disconnect_returns_silently_once_the_tunnel_is_gone(world, lab, debug):
    lab.start_responder(dns=[L.INNER_ADDR])
    assert lab.ipsec("start").returncode == 0
    lab.load_client_conn()
    tunnel = lab
    assert wait_until(lambda: len(tunnel_leftovers(world, lab)) == 4, 20), tunnel_leftovers(world, lab)
    r = world.run("disconnect", *(["-d"] if debug else []))
    assert (r.status, r.stdout, r.stderr) == (0, b"", b"")
    # the moment it returns, as a script's next command would look
    assert tunnel_leftovers(world, lab) == []
    if debug:
        assert entries(r.log) == ["- Disconnecting Brenvik VPN", "Output of disconnect command",
                                  "-" * 27, "keys=[success] success=yes", "- The tunnel is down",
                                  "- the system's own DNS servers back",
                                  "- traffic no longer held back"]
    else:
        assert r.log == ""
    conns = tunnel.client_swanctl("--list-conns", "--raw")
    assert b"brenvik" not in conns.stdout
    r = world.run("status")
    assert (r.status, r.stdout) == (0, NO_CONNECTION)


@pytest.mark.parametrize("args, debug", [
    (("disconnect",), False),
    (("disconnect", "-d"), True),
], ids=["plain", "debug"])
def test_disconnect_with_nothing_loaded_fails_1763(world, daemon, args, debug):
    r = world.run(*args)
    assert (r.status, r.stdout, r.stderr) == (1, (DISCONNECT_FAILED % "1763").encode(), b"")
    lines = entries(r.log)
    assert lines[-1] == "- ERROR 1763: Failed to disconnect VPN connection"
    if debug:
        assert lines[0] == "- Disconnecting Brenvik VPN"
        # the daemon's own errmsg follows the failure text
        assert re.fullmatch(r"- vici: command failed: \S.*'brenvik'.*", lines[1]), lines
        assert len(lines) == 3
    else:
        assert len(lines) == 1
    assert world.charons() == [daemon]


@pytest.mark.parametrize("args, debug", [
    (("disconnect",), False),
    (("disconnect", "-d"), True),
    (("disconnect", "-d", "x"), False),
    (("disconnect", "x"), False),
    (("disconnect", "-D"), False),
])
def test_disconnect_without_a_daemon_fails_1761(world, args, debug):
    install_layout(world)
    r = world.run(*args)
    assert (r.status, r.stdout, r.stderr) == (1, (DISCONNECT_FAILED % "1761").encode(), b"")
    lines = entries(r.log)
    assert lines[-1] == "- ERROR 1761: Failed to disconnect VPN connection"
    if debug:
        assert lines[0] == "- Disconnecting Brenvik VPN"
        assert lines[1].startswith("- ") and L.CLIENT_SOCKET in lines[1], lines
        assert len(lines) == 3
    else:
        assert len(lines) == 1
    r = world.run(*args, tty=True)
    assert r.stdout == RED + (DISCONNECT_FAILED % "1761").encode() + RESET
    assert world.charons() == []  # disconnect never starts the daemon


# ---- supervision through connect ----------------------------------------------------------------
@pytest.mark.parametrize("pid_file", ["none", "dead pid"])
def test_connect_starts_the_daemon_when_none_runs(world, pid_file):
    install_layout(world)
    stale = dead_pid()
    if pid_file == "dead pid":
        world.write(L.CLIENT_PIDFILE, "%d\n" % stale)
    r = world.run("connect", "1912", "-d")
    assert (r.status, r.stdout) == (1, NOT_INITIALISED)
    live = world.charons()
    assert len(live) == 1
    assert world.read(L.CLIENT_PIDFILE).decode().strip() == str(live[0]) != str(stale)
    lines = entries(r.log)
    assert lines[0] == "- Executing BVK IPSec daemon check."
    assert lines[-1] == NOT_INITIALISED.decode().strip()
    if pid_file == "dead pid":
        assert "- Failed to find process with id %d" % stale in lines
    # a second connect finds the running daemon and starts nothing
    r = world.run("connect", "1912", "-d")
    assert (r.status, r.stdout) == (1, NOT_INITIALISED)
    assert "- Found process running with id %d" % live[0] in entries(r.log)
    assert world.charons() == live


def test_connect_waits_for_a_daemon_that_comes_up_late(world, lab):
    # The control script may return before the daemon it started answers: connect waits for the
    # control socket instead of failing to reach the daemon (1800).
    L.serve_server_1912(world, lab)
    lab.start_responder()
    world.write(REAL_CONTROL_SCRIPT, world.read(CONTROL_SCRIPT), mode=0o755)
    world.write(CONTROL_SCRIPT, LATE_START_SCRIPT, mode=0o755)
    r = world.run("connect", "1912", tty=True, script=[("Password", PASSWORD + "\n")], timeout=120)
    connected = CYAN + CONNECTED + RESET
    assert (r.status, r.stdout[-len(connected):]) == (0, connected), r.stdout
    assert world.read(CALLS).decode().splitlines() == ["start none"]  # returned before the daemon was up
    assert world.charons() == [lab.client_pid()]
    assert lab.installed_child() is not None


@pytest.mark.parametrize("content", [
    "%(dead)d", " %(dead)d \n", "", " \n\t ", "../../etc", "self", "1/../1", "%(holder)d/task/%(holder)d",
    "%(holder)dx",
], ids=["dead pid", "dead pid with blanks", "empty", "blank", "path", "self", "path to pid 1",
        "path through a live pid", "live pid with a suffix"])
def test_pid_file_without_a_living_pid_is_removed_before_the_start(world, recorder, content):
    text = content % {"dead": dead_pid(), "holder": world.pid}
    world.write(L.CLIENT_PIDFILE, text)
    r = world.run("connect", "1912", "-d")
    assert (r.status, r.stdout) == (1, NOT_INITIALISED)
    assert recorder() == ["start none"]  # removed before the control script ran
    trimmed = text.strip()
    lines = entries(r.log)
    assert lines[:3] == DEBUG_CHECK_LINES + ["- BVK_IPSec PID is " + trimmed]
    assert "- Failed to find process with id " + trimmed in lines
    assert lines[-1] == NOT_INITIALISED.decode().strip()


def test_directory_at_the_pid_file_path_counts_as_no_pid_file(world, recorder):
    world.mkdir(L.CLIENT_PIDFILE)
    r = world.run("connect", "1912", "-d")
    assert (r.status, r.stdout) == (1, NOT_INITIALISED)
    assert recorder() == ["start dir"]
    assert os.path.isdir(world.path(L.CLIENT_PIDFILE))
    assert entries(r.log)[:2] == ["- Executing BVK IPSec daemon check.", NOT_INITIALISED.decode().strip()]


@pytest.mark.parametrize("who, form", [
    ("holder", "%d"), ("sleep", "%d"), ("sleep", " %d\n"),
])
def test_living_process_that_is_not_the_daemon_counts_as_none(world, recorder, who, form):
    # After a crash or a power loss the pid file can name another program: it is never the
    # daemon, and it is left alone.
    pid = world.pid if who == "holder" else L.spawn_sleep(world)
    world.write(L.CLIENT_PIDFILE, form % pid)
    r = world.run("connect", "1912", "-d")
    assert (r.status, r.stdout) == (1, NOT_INITIALISED)
    assert recorder() == ["start none"]  # removed before the control script ran
    assert entries(r.log) == DEBUG_CHECK_LINES + [
        "- BVK_IPSec PID is %d" % pid, "- process %d is not the daemon layout's charon" % pid,
        "- Failed to find process with id %d" % pid, NOT_INITIALISED.decode().strip()]
    assert alive(pid)


def test_living_process_in_the_pid_file_gets_a_real_daemon_started(world):
    install_layout(world)
    pid = L.spawn_sleep(world)
    world.write(L.CLIENT_PIDFILE, "%d\n" % pid)
    r = world.run("connect", "1912")
    assert (r.status, r.stdout) == (1, NOT_INITIALISED)
    live = world.charons()
    assert len(live) == 1
    assert world.read(L.CLIENT_PIDFILE).decode().strip() == str(live[0])
    assert alive(pid)


@pytest.mark.parametrize("host, port, held", [
    ("0.0.0.0", 500, True),
    ("0.0.0.0", 4500, True),
    ("127.0.0.1", 500, False),
    ("127.0.0.1", 4500, False),
    ("::", 500, False),
    ("::", 4500, False),
    ("0.0.0.0", 5000, False),
    ("0.0.0.0", 45000, False),
])
def test_ike_port_held_by_another_program(world, recorder, host, port, held):
    hold_udp(world, host, port)
    r = world.run("connect", "1912")
    if held:
        assert (r.status, r.stdout, r.stderr) == (1, NO_SOCKETS, b"")
        assert recorder() == []
        assert entries(r.log) == [NO_SOCKETS.decode().strip()]
    else:
        assert (r.status, r.stdout) == (1, NOT_INITIALISED)
        assert recorder() == ["start none"]


def test_ike_port_held_with_the_real_layout_starts_no_daemon(world):
    install_layout(world)
    hold_udp(world, "0.0.0.0", 4500)
    r = world.run("connect", "1912")
    assert (r.status, r.stdout) == (1, NO_SOCKETS)
    assert world.charons() == []
    assert not world.exists(L.CLIENT_PIDFILE)


@pytest.mark.parametrize("args, debug", [
    (("connect", "1912", "-d"), True),
    (("connect", "1912", "-d", "x"), False),
    (("connect", "1912", "x"), False),
    (("connect", "1912", "-D"), False),
    (("connect", "1912", "--d"), False),
    (("connect", "-d"), False),  # "-d" is the server id here
])
def test_debug_switch_of_connect(world, recorder, args, debug):
    r = world.run(*args)
    assert (r.status, r.stdout, r.stderr) == (1, NOT_INITIALISED, b"")
    lines = entries(r.log)
    if debug:
        assert lines == ["- Executing BVK IPSec daemon check.", NOT_INITIALISED.decode().strip()]
    else:
        assert lines == [NOT_INITIALISED.decode().strip()]
    assert recorder() == ["start none"]
