"""Shared set-up for the benchmarks: a world, the tunnel lab and the account service."""

import ctypes
import os
import shlex
import signal
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "world"))
os.environ.setdefault("BRENVIK_BIN", os.path.join(ROOT, "build", "brenvik"))

from lab import CLIENT_URI, Served  # noqa: E402
from service import PASSWORD  # noqa: E402,F401 (for the benchmarks)
from support import wait_until  # noqa: E402
from world import BIN, World  # noqa: E402,F401

# ptrace(2) requests, options and events (linux/ptrace.h).
PTRACE_TRACEME, PTRACE_CONT, PTRACE_SETOPTIONS = 0, 7, 0x4200
PTRACE_O_TRACEEXEC, PTRACE_O_TRACEEXIT, PTRACE_O_EXITKILL = 0x10, 0x40, 0x100000
PTRACE_EVENT_EXEC, PTRACE_EVENT_EXIT = 4, 6

CLIENT_ID_PIPELINE = "dmidecode -t 4 | grep ID | sed 's/.*ID://;s/ //g' | md5sum | awk '{print $1}'"


def _ptrace(request, pid, data=0):
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    libc.ptrace.restype = ctypes.c_long
    if libc.ptrace(request, pid, None, ctypes.c_void_p(data)) == -1:
        err = ctypes.get_errno()
        raise OSError(err, "ptrace(%d): %s" % (request, os.strerror(err)))


def _smaps_rollup(pid):
    """{field: KiB} of /proc/PID/smaps_rollup, and VmHWM (peak RSS) from /proc/PID/status."""
    figures = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            name, _, rest = line.partition(":")
            if rest.strip().endswith(" kB"):
                figures[name] = int(rest.split()[0])
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                figures["VmHWM"] = int(line.split()[1])
    return figures


def memory_at_exit(world, command, timeout=120):
    """Runs `command` (leading VAR=value words, then a program and its arguments; no shell) in the
    world, with standard input, output and error on /dev/null, and returns {field: KiB} of its
    /proc/PID/smaps_rollup (and VmHWM) read at the moment it exits: traced with ptrace, the process
    stops once in the kernel's exit path (PTRACE_EVENT_EXIT), after every exit handler of its own
    has run and before its address space is torn down; the figures are read there and it is let
    go. Nothing in the program is changed; its children are not traced."""
    argv = world.enter(["/usr/bin/env", *shlex.split(command)])
    pid = os.fork()
    if pid == 0:  # the child: traced from its exec on
        try:
            null = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(null, fd)
            _ptrace(PTRACE_TRACEME, 0)
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    figures = None
    deadline = time.monotonic() + timeout
    first = True
    while True:
        waited, status = os.waitpid(pid, os.WNOHANG)
        if waited == 0:
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
            time.sleep(0.0005)
            continue
        if os.WIFEXITED(status) or os.WIFSIGNALED(status):
            break
        sig = os.WSTOPSIG(status)
        event = status >> 16
        inject = 0
        if first:  # the stop after the first exec: from here on, exec and exit are events
            _ptrace(PTRACE_SETOPTIONS, pid,
                    PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL)
            first = False
        elif sig == signal.SIGTRAP and event == PTRACE_EVENT_EXIT:
            figures = _smaps_rollup(pid)
        elif not (sig == signal.SIGTRAP and event == PTRACE_EVENT_EXEC):
            inject = sig  # a signal for the program: delivered as it would have been
        _ptrace(PTRACE_CONT, pid, inject)
    if figures is None:
        raise RuntimeError("%s: ended without an exit stop" % command)
    return figures


class Bench(Served):
    """A world with the lab, a responder, the account service and a profile."""

    def __init__(self):
        world = World()
        try:
            super().__init__(world, responder=True)
        except BaseException:
            world.close()
            raise

    def swanctl_cmd(self, args):
        """A shell command running swanctl against the private daemon."""
        conf = self.lab._swanctl_conf()
        return f"STRONGSWAN_CONF={conf} swanctl {args} --uri {CLIENT_URI}"

    def down(self):
        """Takes the tunnel down with the daemon's own tool and waits, bounded, until it is gone."""
        self.world.sh(self.swanctl_cmd("--terminate --ike brenvik --force --timeout 5"), check=False)
        wait_until(lambda: "brenvik" not in self.lab.list_sas(), 5)

    def timed_connect(self, timeout=120):
        """`connect 1912`, the password typed at its prompt: (the result, seconds from its start to
        its end, seconds from its "Initiating VPN connection ... Success" line to its end)."""
        start = time.monotonic()
        loaded = []

        def mark(out):
            if not loaded and out.count(b"Success") >= 2:
                loaded.append(time.monotonic() - start)
        r = self.connect(on_output=mark, timeout=timeout)
        total = time.monotonic() - start
        return r, total, total - (loaded[0] if loaded else total)

    def curl_serverlist(self):
        """A curl command making `list`'s request for the server list. The user's password is made
        empty first: through pipes the password read gets nothing."""
        service = self.service
        service.update(users={"alice@acme.test": {"password": "", "accessToken": "tok-alice-0001"}})
        client_id = self.world.sh(CLIENT_ID_PIPELINE).stdout.decode().strip()
        url = "https://%s/api/user/v2/user/serverlist/" % service.host
        return ("curl -sS -o /dev/null -H 'clientId: %s' -H 'Content-Type: application/json' "
                "-H 'authorization: tok-alice-0001' %s" % (client_id, url))

    def close(self):
        self.lab.close()
        self.world.close()
