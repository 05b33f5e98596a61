"""The user's terminal under signals, stops, Ctrl-D and a terminal that keeps echoing.

Each run sits on a pseudo-terminal of its own; the terminal's echo flag is read on the
controlling side, as the user's shell would find it afterwards.
"""

import json
import os
import resource
import select
import signal
import subprocess
import termios
import time

import pytest
from support import raw_pty, reading_stdin, state, wait_until
from test_account import (PASSWORD, PASSWORD_LABEL, PORTAL_LABEL, PROFILE, USER_LABEL,  # noqa: F401
                          prompt, service, typed_after)
from world import BIN

# A terminal driver that refuses every change, and one that will not stop echoing.
SHIMS = {
    "tcsetattr fails": r"""
#include <errno.h>
#include <termios.h>
int tcsetattr(int fd, int action, const struct termios *t) {
    (void)fd; (void)action; (void)t;
    errno = EIO;
    return -1;
}
""",
    "echo stays on": r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <termios.h>
int tcsetattr(int fd, int action, const struct termios *t) {
    int (*real)(int, int, const struct termios *) =
        (int (*)(int, int, const struct termios *))dlsym(RTLD_NEXT, "tcsetattr");
    struct termios copy = *t;
    copy.c_lflag |= ECHO;
    return real(fd, action, &copy);
}
""",
}

# A job-control shell in miniature (started as a session leader): brenvik in a process group of
# its own, in the foreground of the terminal, with the shell as its parent in the same session,
# so a Ctrl-Z really stops it.
JOB_SHELL = r"""
import fcntl, os, signal, sys, termios
fcntl.ioctl(0, termios.TIOCSCTTY, 0)
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    os.tcsetpgrp(0, os.getpgrp())
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    os.execv(sys.argv[1], sys.argv[1:])
try:
    os.setpgid(pid, pid)
except OSError:
    pass  # the child did it first
with open(os.environ["JOB_PID_FILE"], "w") as f:
    f.write(str(pid))
while True:
    _, status = os.waitpid(pid, os.WUNTRACED)
    if not os.WIFSTOPPED(status):
        sys.exit(os.WEXITSTATUS(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status))
"""


def echo_on(master):
    return bool(termios.tcgetattr(master)[3] & termios.ECHO)


class Terminal:
    """brenvik on a pseudo-terminal; `step(term)` is called whenever output arrives or time passes."""

    def __init__(self, world, argv, env=None, timeout=60):
        self.master, slave = raw_pty()
        self.proc = subprocess.Popen(
            world.enter(argv), stdin=slave, stdout=slave, stderr=slave, env=world.env(env),
            start_new_session=True,
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
        os.close(slave)
        self.out = bytearray()
        self.deadline = time.monotonic() + timeout

    def pump(self, step=None):
        """Collects output until the program ends; returns its wait status as Popen gives it."""
        while True:
            assert time.monotonic() < self.deadline, "no end in time; screen: %r" % bytes(self.out)
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if ready:
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:
                    chunk = b""
                self.out += chunk
                if not chunk and self.proc.poll() is not None:
                    break
            elif self.proc.poll() is not None:
                break
            if step is not None:
                step(self)
        return self.proc.wait()

    def type(self, text):
        os.write(self.master, text.encode())

    def close(self):
        os.close(self.master)


def at_prompt(term, pid=None):
    """The password prompt is on the screen and the program waits for the answer."""
    return (prompt(PASSWORD_LABEL) in term.out
            and reading_stdin(pid if pid is not None else term.proc.pid))


# ---- a terminal where echo cannot be switched off --------------------------------------------------
@pytest.mark.parametrize("shim", list(SHIMS), ids=list(SHIMS))
def test_no_password_is_read_while_the_terminal_echoes(world, service, shim):
    source = os.path.join(world.tmp, "shim.c")
    library = os.path.join(world.tmp, "shim.so")
    with open(source, "w") as f:
        f.write(SHIMS[shim])
    subprocess.run(["cc", "-shared", "-fPIC", "-o", library, source], check=True)
    # A sanitizer build refuses a library loaded ahead of its runtime unless told not to check.
    env = {"LD_PRELOAD": library, "ASAN_OPTIONS": "verify_asan_link_order=0"}
    term = Terminal(world, [BIN, "list"], env=env)
    typed = []

    def step(t):
        # A user types the password only when asked for it; what is typed shows, echo being on.
        if not typed and at_prompt(t):
            typed.append(True)
            t.type(PASSWORD + "\n")
    status = term.pump(step)
    term.close()
    assert typed == [], "brenvik waited for a password on a terminal that echoes"
    assert PASSWORD.encode() not in term.out
    assert status == 1
    login = service.requests("login")
    assert [r["json"]["userPassword"] for r in login] == [""]


# ---- signals at the password prompt ------------------------------------------------------------------
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGQUIT, signal.SIGHUP],
                         ids=["INT", "TERM", "QUIT", "HUP"])
def test_a_signal_at_the_password_prompt_leaves_echo_on(world, service, sig):
    term = Terminal(world, [BIN, "list"])
    seen = {}

    def step(t):
        if "sent" not in seen and at_prompt(t):
            seen["echo while reading"] = echo_on(t.master)
            seen["sent"] = True
            os.kill(t.proc.pid, sig)
    status = term.pump(step)
    try:
        assert seen == {"echo while reading": False, "sent": True}
        assert status == -sig  # ended by that very signal, as the shell should see it
        assert echo_on(term.master)
    finally:
        term.close()
    assert service.requests("login") == []


def test_a_stop_at_the_password_prompt_gives_echo_back_until_continued(world, service):
    pid_file = os.path.join(world.tmp, "job.pid")
    term = Terminal(world, ["/usr/bin/python3", "-c", JOB_SHELL, BIN, "list"],
                    env={"JOB_PID_FILE": pid_file})
    seen = []

    def job():
        try:
            with open(pid_file) as f:
                return int(f.read())
        except (OSError, ValueError):
            return None

    def step(t):
        pid = job()
        if seen or pid is None or not at_prompt(t, pid):
            return
        seen.append(("reading", echo_on(t.master)))
        os.kill(pid, signal.SIGTSTP)
        assert wait_until(lambda: state(pid) == "T", 10, 0.01), "the stop"
        seen.append(("stopped", echo_on(t.master)))
        os.kill(pid, signal.SIGCONT)
        assert wait_until(lambda: reading_stdin(pid), 10, 0.01), "the read to go on"
        seen.append(("continued", echo_on(t.master)))
        t.type(PASSWORD + "\n")
    status = term.pump(step)
    term.close()
    assert seen == [("reading", False), ("stopped", True), ("continued", False)], (status, bytes(term.out))
    assert status == 0
    assert PASSWORD.encode() not in term.out
    assert [r["json"]["userPassword"] for r in service.requests("login")] == [PASSWORD]


# ---- Ctrl-D ---------------------------------------------------------------------------------------
def test_ctrl_d_answers_only_the_prompt_it_ends(world):
    r = world.run("init", tty=True, script=[(typed_after(PORTAL_LABEL), "\x04"),
                                            (typed_after(USER_LABEL), "alice@acme.test\n")])
    assert r.status == 0
    assert r.stdout == (b"\n" + prompt(PORTAL_LABEL) + b"EOF\n" + prompt(USER_LABEL)
                        + b"alice@acme.test\n")
    assert json.loads(world.read(PROFILE))["userName"] == "alice@acme.test"
