"""A virtual machine running Debian's own kernel on this machine's files, for what the machine's own
kernel cannot do (ESP in the kernel).

    result = run_in_guest("ip xfrm state; echo done")     # a shell script, run as the guest's init
    result.status, result.output                          # its exit status and output
    result = run_pytest_in_guest(path, env={...})         # one pytest file, inside the guest

QEMU (TCG: no KVM here) boots the kernel and initramfs that scripts/guest-kernel.sh caches (the
first use downloads Debian's kernel package and builds them). The guest's root is the machine's /
over 9p, read-only, under a tmpfs (overlayfs), so the guest runs the same programs, the same build
and the same sources as the host, and writes only to its own memory. The kernel loads its modules
on demand from the cached package. The guest has no network device: whatever it tests happens in
network namespaces inside it. A second 9p share, a throwaway directory here, carries the command in
and its output and exit status out. The guest has tmpfs of its own on /tmp and /run, which hide the
host's: the source tree (and a build outside it) is therefore shared once more and mounted at its
own path, under a writable layer, wherever it lies. Every run is bounded: QEMU is killed at the
time-out.
"""

import os
import shutil
import subprocess
import tempfile
import time
from dataclasses import dataclass

from support import SOURCE_DIR, quote as _quote

KERNEL_SCRIPT = os.path.join(SOURCE_DIR, "scripts", "guest-kernel.sh")
QEMU = "qemu-system-x86_64"
# QEMU runs as root with the machine's / shared to the guest: its seccomp filter keeps a guest that
# broke into it from the obsolete system calls, from changing its ids, from starting programs and
# from raising its priority or moving its threads.
SANDBOX = "on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny"


class GuestError(RuntimeError):
    pass


@dataclass
class GuestResult:
    status: int      # the command's exit status
    output: str      # its standard output and error
    console: str     # the guest's serial console (kernel messages)
    seconds: float   # from QEMU's start to its end


def cached_kernel():
    """The cached directory holding vmlinuz, initrd.img and the modules; built when missing."""
    r = subprocess.run(["bash", KERNEL_SCRIPT], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=1200)
    if r.returncode != 0:
        raise GuestError("preparing the guest kernel failed:\n%s" % r.stderr.decode(errors="replace")[-4000:])
    return r.stdout.decode().strip()


def run_in_guest(script, timeout=900, memory="2G", cpus=2, shares=()):
    """Boots the guest, runs the shell `script` in it as root and powers it off; returns a
    GuestResult. Each directory of `shares` is seen at its own path in the guest (read-only here,
    writable there) before `script` runs. Raises GuestError when the guest ends without the
    command's status or when it takes longer than `timeout` seconds (QEMU is killed then)."""
    kernel = cached_kernel()
    shares = list(dict.fromkeys(os.path.realpath(d) for d in shares))
    script = "".join(_mount_share(i, d) for i, d in enumerate(shares)) + script
    share = tempfile.mkdtemp(prefix="bvkguest-", dir="/var/tmp")
    try:
        with open(os.path.join(share, "command"), "w") as f:
            f.write(script)
        argv = [QEMU, "-nographic", "-no-reboot", "-nodefaults", "-serial", "stdio",
                "-sandbox", SANDBOX,
                "-m", memory, "-smp", str(cpus), "-cpu", "max",
                "-kernel", os.path.join(kernel, "vmlinuz"),
                "-initrd", os.path.join(kernel, "initrd.img"),
                "-append", "console=ttyS0 quiet panic=-1 brenvik.cache=%s" % kernel,
                "-device", "virtio-rng-pci",
                "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,"
                           "multidevs=remap",
                "-virtfs", "local,path=%s,mount_tag=result,security_model=none" % share]
        for i, directory in enumerate(shares):
            argv += ["-virtfs", "local,path=%s,mount_tag=share%d,security_model=none,readonly=on,"
                                "multidevs=remap" % (directory, i)]
        console_path = os.path.join(share, "console")
        started = time.monotonic()
        with open(console_path, "wb") as console:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=console,
                                    stderr=subprocess.STDOUT, cwd=share)
            try:
                proc.wait(timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                raise GuestError("the guest did not end within %d s; console:\n%s\noutput:\n%s"
                                 % (timeout, _tail(console_path), _tail(os.path.join(share, "output"))))
        seconds = time.monotonic() - started
        status_text = _read(os.path.join(share, "status")).strip()
        output = _read(os.path.join(share, "output"))
        console_text = _read(console_path)
        if not status_text.isdigit():
            raise GuestError("the guest ended without the command's status (QEMU %d); console:\n%s\n"
                             "output:\n%s" % (proc.returncode, console_text[-6000:], output[-6000:]))
        return GuestResult(int(status_text), output, console_text, seconds)
    finally:
        shutil.rmtree(share, ignore_errors=True)


def run_pytest_in_guest(test_file, env=None, timeout=900, extra_args=()):
    """Runs one pytest file inside the guest, from the source tree, with `env` added; returns a
    GuestResult whose status is pytest's."""
    env = env or {}
    exports = "".join("export %s=%s\n" % (k, _quote(v)) for k, v in sorted(env.items()))
    shares = [SOURCE_DIR]
    binary_dir = os.path.dirname(os.path.realpath(env.get("BRENVIK_BIN", SOURCE_DIR + "/")))
    if os.path.commonpath([binary_dir, os.path.realpath(SOURCE_DIR)]) != os.path.realpath(SOURCE_DIR):
        shares.append(binary_dir)  # a build outside the source tree
    args = " ".join(_quote(a) for a in extra_args)
    script = ("export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"
              "export HOME=/root LANG=C.UTF-8 PYTHONDONTWRITEBYTECODE=1 PYTHONUNBUFFERED=1\n%s"
              "cd %s && exec /usr/bin/python3 -m pytest -q -p no:cacheprovider -rA %s %s\n"
              % (exports, _quote(SOURCE_DIR), args, _quote(test_file)))
    return run_in_guest(script, timeout=timeout, shares=shares)


def _mount_share(index, directory):
    """Guest shell lines that mount share `index` at `directory`, read-only 9p under a tmpfs layer
    (the test world writes next to its sources, and puts overlays of its own on tmpfs)."""
    base = "/run/guest-share%d" % index
    return ("mkdir -p {b}/lower {b}/rw && mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,"
            "msize=512000 share{i} {b}/lower && mount -t tmpfs tmpfs {b}/rw && "
            "mkdir -p {b}/rw/upper {b}/rw/work {d} && mount -t overlay overlay "
            "-o lowerdir={b}/lower,upperdir={b}/rw/upper,workdir={b}/rw/work {d} || exit 125\n"
            .format(b=base, i=index, d=_quote(directory)))


def _read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def _tail(path, size=6000):
    return _read(path)[-size:]
