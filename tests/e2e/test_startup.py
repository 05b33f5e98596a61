"""Start-up, dispatch, console and log of the real binary."""

import os
import re

import pytest
from service import PASSWORD, PROFILE, AccountService, write_profile
from test_account import run_list, sent_headers
from world import BIN, CLIENT_ID, DEFAULT_PATH

USAGE = (
    "\nUsage: brenvik [action] [options]\n"
    "\nActions\n"
    "   init\t\t\t- Prompts for login credentials\n"
    "   connect\t\t- Connects to VPN server\n"
    "   disconnect\t\t- Disconnects VPN connection.\n"
    "   status\t\t- Checks connection status\n"
    "   list\t\t\t- Lists VPN servers\n"
    "\nExamples\n"
    " - To get ID of a server\n"
    "   brenvik list\n"
    "\n - To connect to the server with ID 1912\n"
    "   brenvik connect 1912\n"
    "\n - To initialize\n"
    "   brenvik init\n"
    "\n - To disconnect VPN\n"
    "   brenvik disconnect\n\n"
).encode()

CYAN, RED, YELLOW, RESET = b"\x1b[36m", b"\x1b[31m", b"\x1b[33m", b"\x1b[0m"
LOG = "/var/log/brenvik.log"
STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def test_usage_through_pipes_has_no_escapes(world):
    for args in ([], ["LIST"], ["Init"], ["bogus", "-d"]):
        r = world.run(*args)
        assert (r.status, r.stdout, r.stderr) == (0, b"", USAGE), args
        assert r.log == ""


def test_usage_on_a_terminal_puts_escapes_on_stdout_only(world):
    r = world.run(tty=True, stderr_tty=False)
    assert r.status == 0
    assert r.stdout == CYAN + RESET
    assert r.stderr == USAGE
    r = world.run(tty=True)
    assert r.stdout == CYAN + USAGE + RESET


@pytest.mark.parametrize("env,unset", [({"NO_COLOR": ""}, ()), ({"NO_COLOR": "1"}, ()),
                                       ({"TERM": "dumb"}, ())])
def test_colour_switched_off_on_a_terminal(world, env, unset):
    r = world.run(tty=True, env=env, unset=unset)
    assert r.stdout == USAGE
    assert b"\x1b" not in r.stdout


def test_unprivileged_user_is_refused_without_log_entry(world):
    # A log the user may write: the run empties it at start and then writes no entry.
    world.write(LOG, "entries of an earlier run\n", mode=0o666)
    r = world.run("status", user=65534, tty=True)
    assert r.status == 1
    assert r.stdout == YELLOW + b"Permission denied. Brenvik needs sudo privileges.\n" + RESET
    assert r.log == ""
    world.write(LOG, "entries of an earlier run\n", mode=0o666)
    r = world.run("status", user=65534)
    assert (r.status, r.stdout, r.stderr) == (1, b"Permission denied. Brenvik needs sudo privileges.\n", b"")
    assert r.log == ""


def test_unprivileged_user_cannot_create_the_log(world):
    r = world.run("status", user=65534)
    assert r.status == 1
    assert r.log is None


@pytest.mark.parametrize("umask,mode", [("022", 0o644), ("027", 0o640), ("0", 0o666)])
def test_log_is_created_with_the_umask(world, umask, mode):
    assert world.log() is None
    done = world.sh("umask %s; exec %s" % (umask, BIN), check=False)
    assert done.returncode == 0
    assert (world.log(), world.log_mode()) == ("", mode)


def test_sudo_uid_lets_an_unprivileged_user_through(world):
    r = world.run(user=65534, env={"SUDO_UID": "1000"})
    assert (r.status, r.stderr) == (0, USAGE)
    r = world.run(user=65534, env={"SUDO_UID": ""})
    assert r.status == 1 and b"Permission denied" in r.stdout


def test_connect_without_server_id(world):
    r = world.run("connect", tty=True)
    assert r.status == 1
    assert r.stdout == RED + b"\n - ERROR 1601: Server ID is required\n" + RESET
    assert re.fullmatch(STAMP + r"- ERROR 1601: Server ID is required\n", r.log)


def test_connect_with_empty_server_id_ends_silently(world):
    r = world.run("connect", "")
    assert (r.status, r.stdout, r.stderr, r.log) == (0, b"", b"", "")


def test_log_holds_only_the_latest_run(world):
    world.run("connect")
    r = world.run("connect", "")
    assert r.log == ""
    first = world.run("connect")
    assert first.log.count("\n") == 1


@pytest.mark.parametrize("content,code", [
    ('ID=ubuntu\nVERSION_ID="22.04"\n', "1504"),
    ("ID=arch\n", "1503"),
    ("ID='ubuntu'\nVERSION_ID=20.04\n", "1503"),
    ("ID= ubuntu\nVERSION_ID=20.04\n", "1503"),
    ("ID=debian\nVERSION_ID=9\n", "1504"),
    ('ID=debian\nVERSION_ID="11"\n', "1504"),
    ("ID=debian\n", "1504"),
])
def test_unsupported_platforms(world, content, code):
    world.write("/etc/os-release", content)
    r = world.run("status")
    assert r.status == 1
    assert r.stdout == f"\n - ERROR {code}: Unsupported Operating System\n".encode()
    assert r.log.endswith(f"- ERROR {code}: Unsupported Operating System\n")


def test_missing_or_unreadable_platform_description(world):
    world.remove("/etc/os-release")
    r = world.run()
    assert (r.status, r.stdout) == (1, b"\n - ERROR 1502: Unknown Operating System\n")
    world.mkdir("/etc/os-release")
    r = world.run()
    assert (r.status, r.stdout) == (1, b"\n - ERROR 1503: Unsupported Operating System\n")


@pytest.mark.parametrize("content", [
    'ID=ubuntu\r\nVERSION_ID="20.04"\r\n',
    'ID=fedora\nID=debian\nVERSION_ID="10"',
    'ID_LIKE=arch\nID="linuxmint"\nVERSION="x"\nVERSION_ID=20.3\n',
    'PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nVERSION_ID="12"\nID=debian\n',
    'PRETTY_NAME="Debian GNU/Linux 13 (trixie)"\nVERSION_ID="13"\nID=debian\n',
])
def test_supported_platforms(world, content):
    world.write("/etc/os-release", content)
    r = world.run()
    assert (r.status, r.stderr) == (0, USAGE)


def test_client_id_failure_when_the_pipeline_output_is_not_an_id(world):
    # A dmidecode that fails makes the pipeline hash nothing, which is still an ID;
    # a broken md5sum makes the output something else: 1601.
    world.write("/usr/local/bin/md5sum", "#!/bin/sh\necho 'md5sum: broken' >&2\necho nothex\n", mode=0o755)
    r = world.run()
    assert r.status == 1
    assert r.stdout == b"\n - ERROR 1601: Failed to generate client ID\n"


# brenvik runs as root with the caller's PATH as sudo passed it on (a sudoers without
# secure_path, or one that keeps PATH): a directory of the caller's comes first.
CALLERS_TOOLS = ("dmidecode", "md5sum", "sed", "grep", "awk", "netstat", "cut", "sort", "uniq")
FAKE_TOOL = "#!/bin/sh\necho %s >> %s/ran\necho 'ID: 66 66 66 66'\necho 'udp 0 0 0.0.0.0:500 x'\n"


def test_helper_programs_never_come_from_the_callers_path(world):
    write_profile(world)
    service = AccountService(world)
    trap = os.path.join(world.tmp, "caller-bin")
    os.makedirs(trap)
    os.chown(trap, 65534, 65534)
    for tool in CALLERS_TOOLS:
        path = os.path.join(trap, tool)
        with open(path, "w") as f:
            f.write(FAKE_TOOL % (tool, trap))
        os.chown(path, 65534, 65534)
        os.chmod(path, 0o755)
    callers = {"PATH": trap + ":" + DEFAULT_PATH}
    r = run_list(world, PASSWORD, env=callers)
    assert r.status == 0, r
    # The client ID is the machine's: the pipeline ran the system's dmidecode and tools.
    assert dict(sent_headers(service.requests("serverlist")[0]))["clientId"] == CLIENT_ID
    # The daemon check's pipelines too; without a profile, connect ends right after them.
    world.remove(PROFILE)
    plain = world.run("connect", "1912")
    trapped = world.run("connect", "1912", env=callers)
    assert (trapped.status, trapped.stdout) == (plain.status, plain.stdout)
    ran = os.path.join(trap, "ran")
    assert not os.path.exists(ran), open(ran).read()
