"""Small pieces the whole test world shares: the namespace holder, bounded waits, the sign-on
token's sealing, walks over /proc and the probes that decide whether a suite can run at all.

Standard library only, and nothing of the other world modules: the account service imports it too.
"""

import base64
import os
import shutil
import signal
import subprocess
import termios
import time

SOURCE_DIR = os.environ.get("BRENVIK_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


# ---- waiting ------------------------------------------------------------------------------------
def wait_until(ready, timeout=10.0, step=0.05):
    """Calls `ready` until it returns something true or `timeout` seconds have passed; returns
    whether it did."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if ready():
            return True
        time.sleep(step)
    return False


# ---- the namespace holder -------------------------------------------------------------------------
def stop(proc, grace=5):
    """Ends a child process: asked to end, then killed after `grace` seconds."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def start_holder(script, what):
    """Starts a process in private mount and network namespaces that runs the shell `script`,
    which prints "ready" once they are set up and then execs something that waits for ever.
    Returns the Popen; raises RuntimeError, naming `what`, when "ready" does not come."""
    holder = subprocess.Popen(
        ["unshare", "--mount", "--net", "--propagation", "private", "--", "/bin/sh", "-c", script],
        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    if holder.stdout.readline().strip() != b"ready":
        holder.kill()
        holder.wait()
        raise RuntimeError("%s could not be set up" % what)
    holder.stdout.close()
    return holder


def quote(text):
    """`text` as one shell word."""
    return "'" + text.replace("'", "'\\''") + "'"


# ---- the sign-on token ------------------------------------------------------------------------------
def seal(plain, client_id, fill=True):
    """AES-128-CBC of the bytes `plain`, key and IV the client ID's first 16 bytes, in Base64:
    how the organisation's sign-on page seals its token. fill: PKCS#7 fill added (without it,
    `plain` must be whole blocks)."""
    key = client_id.encode()[:16].hex()
    argv = ["openssl", "enc", "-aes-128-cbc", "-K", key, "-iv", key] + ([] if fill else ["-nopad"])
    out = subprocess.run(argv, input=plain, capture_output=True, check=True).stdout
    return base64.b64encode(out).decode()


def sealed_token(token, client_id):
    """The sign-on token `token` as the page hands it to the callback."""
    return seal(token.encode(), client_id)


# ---- terminals ---------------------------------------------------------------------------------------
def raw_pty():
    """A pseudo-terminal (master, slave) whose output bytes arrive as written (no CR before LF)."""
    master, slave = os.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~termios.OPOST
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    return master, slave


# ---- processes ---------------------------------------------------------------------------------------
def pids():
    """Every pid in /proc now."""
    return [int(e) for e in os.listdir("/proc") if e.isdigit()]


def namespace(pid, kind):
    """The namespace link of kind "net", "mnt", ... of a process, or None when it is gone."""
    try:
        return os.readlink("/proc/%d/ns/%s" % (pid, kind))
    except OSError:
        return None


def comm(pid):
    """The process's command name, or None when it is gone."""
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return None


def state(pid):
    """The process's state letter ("R", "S", "T", "Z", ...), or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def alive(pid):
    """The process exists and is not a zombie."""
    return state(pid) not in (None, "Z")


def named(pid_list, *names):
    """The living processes of `pid_list` whose command name is one of `names`."""
    return [pid for pid in pid_list if comm(pid) in names and alive(pid)]


def reading_stdin(pid):
    """True while the process sits in read(2) on its standard input."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            fields = f.read().split()
    except OSError:
        return False
    return len(fields) > 1 and fields[0] == "0" and fields[1] == "0x0"


def as_user(uid, argv):
    """argv run as `uid` (and its group), or as root when uid is None."""
    if uid is None:
        return argv
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--", *argv]


def kill_all(pid_list, sig):
    for pid in pid_list:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


def end_all(find, grace=3):
    """Sends SIGTERM, then SIGKILL, to the processes that `find()` returns, each time waiting up to
    `grace` seconds for them to end."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        left = find()
        kill_all(left, sig)
        wait_until(lambda: not any(alive(p) for p in left), grace)


def host_charons():
    """Pids of charon processes in this test's own network namespace (there must be none)."""
    own = namespace(os.getpid(), "net")
    return [pid for pid in named(pids(), "charon") if namespace(pid, "net") == own]


# ---- whether a suite can run -------------------------------------------------------------------------
def missing_prerequisite(tools, files=(), root=False):
    """Why the suite cannot run here (the first thing missing), or None."""
    if root and os.geteuid() != 0:
        return "the test world needs root"
    for tool in tools:
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    for path, package in files:
        if not os.path.exists(path):
            return f"{package} is not installed"
    return None


def skip_session_without(reason):
    """Ends the pytest session as skipped when there is a reason to."""
    if reason:
        import pytest
        # CTest reads 77 as "skipped", never as "passed".
        print(f"skipped: {reason}")
        pytest.exit(reason, returncode=77)

