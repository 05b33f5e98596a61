"""A flaky or hostile daemon side: a link that died, a daemon that hangs, answers a real daemon
never gives, odd files at the pid file's path, an inherited ignored SIGCHLD and a caller's PATH.

Every daemon runs in the world's or the lab's namespaces and is stopped by the fixtures.
"""

import itertools
import json
import os
import signal
import string
import subprocess
import time

import lab as L
import pytest
from lab import install_layout
from support import alive, comm, host_charons, wait_until
from test_connect import (INITIATED, INITIATING, CONNECTING, LOADED, PROMPT, connected,  # noqa: F401
                          failure, make_setup)
from test_tunnel_control import (CONNECTED, DEBUG_CHECK_LINES, NO_CONNECTION, NOT_INITIALISED,  # noqa: F401
                                 daemon, dead_pid, entries, lab, recorder, timed, tunnel)
from world import BIN

FAKE_DAEMON = os.path.join(os.path.dirname(os.path.abspath(L.__file__)), "fake_daemon.py")
STATUS_FAILED = "\n - ERROR %s: Failed to check connection status.\n"
TUNNEL_FAILED = "\n - ERROR 1756: Failed to establish VPN tunnel\n"


@pytest.fixture(autouse=True)
def no_daemon_on_the_machine():
    yield
    assert host_charons() == []


# ---- status ---------------------------------------------------------------------------------------
def test_disconnect_on_a_dead_link_does_not_wait_for_the_server(world, tunnel):
    # The responder's side goes down: the daemon's delete is never answered, and it would keep the
    # SA (and the tunnel's routes) for its whole retransmission budget. disconnect takes it down
    # without the server after a short grace, and status then answers at once.
    tunnel.rsh("ip link set labr0 down")
    d, elapsed = timed(world, "disconnect", timeout=60)
    assert (d.status, d.stdout, d.stderr) == (0, b"", b"")
    assert "brenvik" not in tunnel.list_sas()
    assert elapsed < 10, elapsed
    r, elapsed = timed(world, "status", timeout=60)
    assert (r.status, r.stdout, r.stderr, r.log) == (0, NO_CONNECTION, b"", "")
    assert elapsed < 5, elapsed


def test_a_daemon_that_accepts_but_never_answers_costs_one_deadline(world, daemon):
    os.kill(daemon, signal.SIGSTOP)
    try:
        r, elapsed = timed(world, "status", timeout=120)
    finally:
        os.kill(daemon, signal.SIGCONT)
    assert (r.status, r.stdout, r.stderr) == (1, (STATUS_FAILED % "1752").encode(), b"")
    assert entries(r.log) == [(STATUS_FAILED % "1752").strip()]
    # One 30 s deadline for the run, not one for the registration and another for the listing.
    assert 29 < elapsed < 45, elapsed


# 75,000 names of three letters: as empty lists they just fit in one segment (512 KiB).
MANY_KEYS = ["".join(t) for t in itertools.islice(itertools.product(string.ascii_letters, repeat=3),
                                                   75000)]


def sa(state, remote="vpn.example", child=None, **more):
    fields = {"uniqueid": "1", "state": state, "remote-id": remote, **more}
    fields["child-sas"] = {"bvk-1": {"name": "bvk", "state": child}} if child else {}
    return {"brenvik": fields}


@pytest.mark.parametrize("events, answer, status, stdout", [
    ([sa("DELETING", child="INSTALLED"), sa("DESTROYING")], {}, 0, NO_CONNECTION),
    ([sa("DELETING", "old.example", "INSTALLED"), sa("ESTABLISHED", "new.example", "INSTALLED")],
     {}, 0, b"\nConnected to new.example\n"),
    ([sa("DELETING", **dict.fromkeys(MANY_KEYS, []))], {}, 0, NO_CONNECTION),
    ([], {"success": "no", "errmsg": "listing refused"}, 1, (STATUS_FAILED % "1754").encode()),
    ([sa("DELETING", child="INSTALLED")], {"success": "no"}, 1, (STATUS_FAILED % "1754").encode()),
    ([{"brenvik": "not a section"}], {}, 1, (STATUS_FAILED % "1755").encode()),
    ([{"brenvik": {"state": "ESTABLISHED", "child-sas": {}}}], {}, 1,
     (STATUS_FAILED % "1755").encode()),
    ([sa("ESTABLISHED")], {}, 1, TUNNEL_FAILED.encode()),
], ids=["only SAs being deleted", "being deleted, then up", "a frame of 75000 keys",
        "listing refused", "refused after an SA being deleted", "not a section", "no remote-id",
        "established without a child"])
def test_status_judges_what_the_daemon_lists(world, events, answer, status, stdout):
    world.mkdir(L.PREFIX + "/run")
    scenario = os.path.join(world.tmp, "daemon-scenario.json")
    with open(scenario, "w") as f:
        json.dump({"events": events, "answer": answer}, f)
    fake = world.spawn(["/usr/bin/python3", FAKE_DAEMON, L.CLIENT_SOCKET, scenario],
                       stdout=subprocess.PIPE)
    assert fake.stdout.readline().strip() == b"ready"
    r = world.run("status", timeout=30)
    assert (r.status, r.stdout, r.stderr) == (status, stdout, b"")
    assert entries(r.log) == ([stdout.decode().strip()] if status else [])


# ---- the tunnel through connect ---------------------------------------------------------------------
def test_connect_to_a_responder_whose_esp_proposal_does_not_match_fails_1756(make_setup):
    s = make_setup("ec")
    s.lab.start_responder(esp="aes256gcm16")
    r = s.connect(timeout=60)
    assert r.status == 1
    assert r.stdout == (PROMPT + CONNECTING + LOADED + INITIATING + INITIATED
                        + failure("1756", "Failed to establish VPN tunnel"))
    s.assert_no_secrets(r)
    assert "NO_PROPOSAL_CHOSEN" in s.lab.client_log()
    assert s.lab.list_sas()["brenvik"]["state"] == "ESTABLISHED"  # an IKE SA, but no tunnel
    assert s.lab.installed_child() is None


def test_connect_again_while_the_connection_is_loaded_without_an_sa(make_setup):
    s = make_setup("ec")
    s.lab.start_responder()
    # held, but not brought back: the tunnel hook's watch would soon load an SA again
    s.world.write(L.PREFIX + "/etc/tunnel.conf", "hold = yes\nreestablish = no\n")
    up = PROMPT + CONNECTING + LOADED + INITIATING + INITIATED + connected(s.host)
    r = s.connect()
    assert (r.status, r.stdout) == (0, up)
    s.lab.client_swanctl("--terminate", "--ike", "brenvik")
    assert wait_until(lambda: "brenvik" not in s.lab.list_sas(), 10)
    assert "brenvik:" in s.conns()  # still loaded: loading the same again would start nothing
    st = s.world.run("status")
    # ended without disconnect: traffic stays held back until the next connect replaces it
    assert (st.status, st.stdout) == (0, NO_CONNECTION + b"Traffic is held back since the tunnel was "
                                      b"lost; `brenvik disconnect` ends it.\n")
    r = s.connect()
    assert (r.status, r.stdout) == (0, up)
    assert s.lab.installed_child() is not None


# ---- supervision ----------------------------------------------------------------------------------
def test_an_ignored_sigchld_does_not_make_a_dead_pid_a_daemon(world):
    install_layout(world)
    stale = dead_pid()
    world.write(L.CLIENT_PIDFILE, "%d\n" % stale)
    # The parent hands brenvik SIGCHLD ignored; nsenter executes it without a fork.
    proc = subprocess.run(world.enter([BIN, "connect", "1912", "-d"]), capture_output=True,
                          stdin=subprocess.DEVNULL, env=world.env(), timeout=60,
                          preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
    assert (proc.returncode, proc.stdout) == (1, NOT_INITIALISED)
    lines = entries(world.log())
    assert "- Failed to find process with id %d" % stale in lines
    live = world.charons()
    assert len(live) == 1
    assert world.read(L.CLIENT_PIDFILE).decode().strip() == str(live[0])


def _fifo(world):
    os.mkfifo(world.path(L.CLIENT_PIDFILE))


def _zero(world):
    os.symlink("/dev/zero", world.path(L.CLIENT_PIDFILE))


@pytest.mark.parametrize("make", [_fifo, _zero], ids=["fifo", "link to /dev/zero"])
def test_pid_file_that_is_no_regular_file_is_not_read(world, recorder, make):
    make(world)
    r = world.run("connect", "1912", "-d", timeout=30)
    assert (r.status, r.stdout) == (1, NOT_INITIALISED)
    assert recorder() == ["start none"]  # removed (the link itself, not /dev/zero) before the start
    assert os.path.exists("/dev/zero")
    lines = entries(r.log)
    assert lines[:2] == DEBUG_CHECK_LINES
    assert "- Failed to read pid file." in lines
    assert "- BVK_IPSec PID is " in lines


def test_only_the_first_64_bytes_of_the_pid_file_are_read(world, daemon):
    head = "%d" % daemon
    world.write(L.CLIENT_PIDFILE, head + " " * (64 - len(head)) + "beyond the first 64 bytes\n")
    r = world.run("connect", "1912", "-d")
    assert (r.status, r.stdout) == (1, NOT_INITIALISED)
    assert "- Found process running with id %d" % daemon in entries(r.log)
    assert world.charons() == [daemon]


HIJACKED = ("env", "rm", "tr", "mkdir", "sleep", "setsid", "unshare", "readlink", "mount", "kill")


def test_control_script_never_runs_a_program_from_the_callers_path(world):
    install_layout(world)
    trap = os.path.join(world.tmp, "trap")
    os.makedirs(trap)
    for tool in HIJACKED:
        path = os.path.join(trap, tool)
        with open(path, "w") as f:
            f.write("#!/bin/sh\necho %s >> %s/ran\nexit 1\n" % (tool, trap))
        os.chmod(path, 0o755)
    r = world.run("connect", "1912", env={"PATH": trap + ":" + world.env()["PATH"]})
    assert (r.status, r.stdout) == (1, NOT_INITIALISED)
    assert not os.path.exists(os.path.join(trap, "ran")), open(os.path.join(trap, "ran")).read()
    assert len(world.charons()) == 1


# A root process that is not charon but was started with the layout's settings, as the daemon
# is: its environment alone must not make it the daemon. `connect` starts the real daemon
# beside it, `ipsec stop` stops nothing; neither signals it.
@pytest.mark.parametrize("road", ["connect", "ipsec stop"])
def test_a_root_process_with_the_daemons_settings_that_is_not_charon_is_left_alone(world, road):
    install_layout(world)
    impostor = world.spawn(["/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                            "STRONGSWAN_CONF=" + L.CLIENT_CONF, "sleep", "300"]).pid
    assert wait_until(lambda: comm(impostor) == "sleep", 5)
    with open("/proc/%d/environ" % impostor, "rb") as f:
        assert ("STRONGSWAN_CONF=" + L.CLIENT_CONF).encode() in f.read().split(b"\0")
    assert os.stat("/proc/%d" % impostor).st_uid == 0
    world.write(L.CLIENT_PIDFILE, "%d\n" % impostor)
    if road == "connect":
        r = world.run("connect", "1912", "-d")
        assert (r.status, r.stdout) == (1, NOT_INITIALISED)
        assert "- process %d is not the daemon layout's charon" % impostor in entries(r.log)
        live = world.charons()
        assert len(live) == 1 and live[0] != impostor
        assert world.read(L.CLIENT_PIDFILE).decode().strip() == str(live[0])
    else:
        world.sh("%s/sbin/ipsec stop" % L.PREFIX, check=False, timeout=30)
        assert world.charons() == []
    time.sleep(0.3)
    assert alive(impostor)
