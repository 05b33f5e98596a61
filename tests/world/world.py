"""The test world: the real brenvik binary, run as root inside private namespaces.

A holder process keeps a private mount and network namespace alive. Inside it,
/etc, /usr/local, /var/log and /usr/sbin are overlays on the machine's own
directories, so the world sees its own os-release, hosts, trust bundle,
/usr/local/brenvik, log file and dmidecode stand-in while the machine's files
stay untouched. Everything the world starts (brenvik, the account service, the
daemons) runs inside these namespaces and is stopped by pid at the end.
"""

import hashlib
import os
import select
import shutil
import stat
import subprocess
import tempfile
import time
from dataclasses import dataclass

from support import (alive, as_user, comm, end_all, namespace, pids, raw_pty, reading_stdin,
                     start_holder, wait_until)

BIN = os.environ.get("BRENVIK_BIN", "")
OVERLAYS = ("/etc", "/usr/local", "/var/log", "/usr/sbin")
LOG_PATH = "/var/log/brenvik.log"
DEFAULT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# Processor IDs the dmidecode stand-in reports; the client ID is their MD5.
PROCESSOR_IDS = ["EA 06 03 00 FF FB 8B 1F", "EA 06 03 00 FF FB 8B 2F"]
# The client ID: MD5 over the stand-in's processor IDs, blanks removed, one per line.
CLIENT_ID = hashlib.md5("".join(p.replace(" ", "") + "\n" for p in PROCESSOR_IDS).encode()).hexdigest()

DMIDECODE_STANDIN = """#!/bin/sh
# dmidecode stand-in for the test world: two processors with known IDs.
[ "$1" = "-t" ] && [ "$2" = "4" ] || exit 1
cat <<'DMI'
# dmidecode 3.4
Handle 0x0004, DMI type 4, 48 bytes
Processor Information
	Socket Designation: CPU 0
	Type: Central Processor
	ID: %s
	Version: Test CPU
Handle 0x0005, DMI type 4, 48 bytes
Processor Information
	Socket Designation: CPU 1
	Type: Central Processor
	ID: %s
	Version: Test CPU
DMI
""" % tuple(PROCESSOR_IDS)

OS_RELEASE_UBUNTU = 'NAME="Ubuntu"\nID=ubuntu\nVERSION_ID="20.04"\n'


@dataclass
class Result:
    status: int
    stdout: bytes
    stderr: bytes
    log: str

    @property
    def screen(self):
        """What a terminal user saw, when stdout (and maybe stderr) was the pty."""
        return self.stdout.decode("utf-8", "replace")


class World:
    def __init__(self, bin_path=None, overlays=OVERLAYS):
        """bin_path: the brenvik to run, a path inside the world (default: BRENVIK_BIN, the
        built binary); overlays: the directories that get a throwaway overlay, in mount order."""
        if bin_path is None and (not BIN or not os.access(BIN, os.X_OK)):
            raise RuntimeError("BRENVIK_BIN does not name the built brenvik binary")
        self.bin = bin_path or BIN
        self.overlays = tuple(overlays)
        self.tmp = tempfile.mkdtemp(prefix="bvkworld-")
        self.spawned = []
        self._start_holder()

    # ---- namespace plumbing -------------------------------------------------
    def _start_holder(self):
        mounts = []
        for i, target in enumerate(self.overlays):
            up = os.path.join(self.tmp, f"ov{i}", "upper")
            work = os.path.join(self.tmp, f"ov{i}", "work")
            os.makedirs(up)
            os.makedirs(work)
            mounts.append(f"mount -t overlay overlay -o lowerdir={target},upperdir={up},"
                          f"workdir={work} {target}")
        script = " && ".join(mounts + [
            "ip link set lo up",
            "rm -rf /usr/local/brenvik /var/log/brenvik.log /etc/os-release",
            "mkdir -p /usr/local/brenvik",
            "echo ready",
            "exec sleep infinity",
        ])
        self.holder = start_holder(script, "the test world's namespaces")
        self.pid = self.holder.pid
        self.write("/usr/sbin/dmidecode", DMIDECODE_STANDIN, mode=0o755)
        self.write("/etc/os-release", OS_RELEASE_UBUNTU)

    def path(self, inside):
        """The host path through which a world path is reached."""
        return f"/proc/{self.pid}/root{inside}"

    def write(self, inside, content, mode=0o644):
        p = self.path(inside)
        if os.path.islink(p) or os.path.isfile(p):
            os.unlink(p)  # never write through a link into the machine's own files
        data = content.encode() if isinstance(content, str) else content
        os.makedirs(os.path.dirname(p), exist_ok=True)
        fd = os.open(p, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, mode)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(p, mode)

    def read(self, inside, default=None):
        try:
            with open(self.path(inside), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return default

    def exists(self, inside):
        return os.path.lexists(self.path(inside))

    def remove(self, inside):
        p = self.path(inside)
        if os.path.isdir(p) and not os.path.islink(p):
            shutil.rmtree(p)
        elif os.path.lexists(p):
            os.unlink(p)

    def mkdir(self, inside):
        os.makedirs(self.path(inside), exist_ok=True)

    def point_host(self, name, address):
        """Makes `name` resolve to `address` in the world (replacing an older entry for it)."""
        old = (self.read("/etc/hosts", b"") or b"").decode()
        lines = [line for line in old.splitlines() if name not in line.split()[1:]]
        self.write("/etc/hosts", "\n".join(lines + ["%s %s" % (address, name)]) + "\n")

    def enter(self, argv):
        return ["nsenter", "-t", str(self.pid), "-m", "-n", "--", *argv]

    def sh(self, command, check=True, timeout=120):
        """Runs a shell command inside the world and returns its completed process."""
        return subprocess.run(self.enter(["/bin/sh", "-c", command]), capture_output=True,
                              timeout=timeout, check=check, stdin=subprocess.DEVNULL)

    def spawn(self, argv, **kw):
        """Starts a long-running program inside the world; stopped at close()."""
        kw.setdefault("stdin", subprocess.DEVNULL)
        proc = subprocess.Popen(self.enter(argv), **kw)
        self.spawned.append(proc)
        return proc

    def world_pids(self):
        """Every process in the world's mount or network namespace (holder excluded).

        The daemon runs in a mount namespace of its own below the world's, so
        the network namespace finds it."""
        mnt, net = namespace(self.pid, "mnt"), namespace(self.pid, "net")
        if mnt is None or net is None:
            return []
        return [pid for pid in pids() if pid != self.pid
                and (namespace(pid, "mnt") == mnt or namespace(pid, "net") == net)]

    def charons(self):
        """Live charon processes in the world (the daemon's own mount namespace included)."""
        return [pid for pid in self.world_pids() if comm(pid) == "charon" and alive(pid)]

    def close(self):
        for proc in self.spawned:
            if proc.poll() is None:
                proc.terminate()
        deadline = time.monotonic() + 5
        for proc in self.spawned:
            try:
                proc.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        # Daemons that brenvik started through the control script live in the world too.
        end_all(self.world_pids)
        self.holder.kill()
        self.holder.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # ---- running brenvik ----------------------------------------------------
    def env(self, extra=None, unset=()):
        env = {"PATH": DEFAULT_PATH, "TERM": "xterm", "HOME": "/root", "LANG": "C.UTF-8"}
        env.update(extra or {})
        for key in unset:
            env.pop(key, None)
        return env

    def run(self, *args, env=None, unset=(), user=None, tty=False, stderr_tty=None,
            script=(), stdin=None, timeout=60, on_output=None):
        """Runs brenvik with args inside the world.

        tty: stdin and stdout are a pseudo-terminal (stderr too unless
        stderr_tty is False); script: (expected output, text to type) pairs,
        each typed once the expected bytes have appeared on the terminal;
        stdin: bytes for a pipe when not on a terminal; on_output: called
        with the terminal output so far whenever more arrives.
        """
        argv = as_user(user, [self.bin, *args])
        full_env = self.env(env, unset)
        if tty:
            return self._run_tty(argv, full_env, stderr_tty is not False, script, timeout,
                                 on_output)
        proc = subprocess.run(self.enter(argv), input=stdin if stdin is not None else b"",
                              capture_output=True, env=full_env, timeout=timeout)
        return Result(proc.returncode, proc.stdout, proc.stderr, self.log())

    def _run_tty(self, argv, env, stderr_tty, script, timeout, on_output=None):
        master, slave = raw_pty()
        proc = subprocess.Popen(self.enter(argv), stdin=slave, stdout=slave,
                                stderr=slave if stderr_tty else subprocess.PIPE, env=env,
                                start_new_session=True)
        os.close(slave)
        out = bytearray()
        steps = list(script)
        deadline = time.monotonic() + timeout
        err_chunks = []
        mark = 0
        fds = [master] + ([proc.stderr.fileno()] if not stderr_tty else [])
        while fds:
            if time.monotonic() > deadline:
                proc.kill()
                raise TimeoutError("brenvik did not end in time; output so far: %r" % bytes(out))
            ready, _, _ = select.select(fds, [], [], 0.1)
            for fd in ready:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    fds.remove(fd)
                    continue
                if fd == master:
                    out += chunk
                    if on_output is not None:
                        on_output(bytes(out))
                else:
                    err_chunks.append(chunk)
            while steps:
                found = out.find(steps[0][0].encode(), mark)
                if found < 0:
                    break
                expect, text = steps.pop(0)
                mark = found + len(expect.encode())
                wait_reading_stdin(proc, deadline)
                os.write(master, text.encode())
            if proc.poll() is not None and not ready:
                # drain what is left, then stop
                try:
                    while True:
                        r, _, _ = select.select(fds, [], [], 0.05)
                        if not r:
                            break
                        for fd in r:
                            chunk = os.read(fd, 65536)
                            if not chunk:
                                fds.remove(fd)
                            elif fd == master:
                                out += chunk
                            else:
                                err_chunks.append(chunk)
                except OSError:
                    pass
                break
        status = proc.wait()
        os.close(master)
        if not stderr_tty:
            err_chunks.append(proc.stderr.read())
            proc.stderr.close()
        return Result(status, bytes(out), b"".join(err_chunks), self.log())

    def log(self):
        """The log's text ("" when it was emptied), or None when there is no log file: never
        created, or something else than a regular file in its place (never opened here, so a
        FIFO cannot block the test)."""
        try:
            info = os.lstat(self.path(LOG_PATH))
        except FileNotFoundError:
            return None
        if not stat.S_ISREG(info.st_mode):
            return None
        return self.read(LOG_PATH, b"").decode("utf-8", "replace")

    def log_mode(self):
        """The log file's permission bits, or None when there is no log file."""
        try:
            info = os.lstat(self.path(LOG_PATH))
        except FileNotFoundError:
            return None
        return stat.S_IMODE(info.st_mode) if stat.S_ISREG(info.st_mode) else None


def wait_reading_stdin(proc, deadline):
    """Waits until the program sits in read(2) on its standard input.

    Typing earlier would race with the prompt's last bytes and with the switch
    to no-echo, which a person at the keyboard never does."""
    wait_until(lambda: proc.poll() is not None or reading_stdin(proc.pid),
               deadline - time.monotonic(), 0.002)
