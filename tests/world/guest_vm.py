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
and its output and exit status out. Every run is bounded: QEMU is killed at the time-out.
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


def run_in_guest(script, timeout=900, memory="2G", cpus=2):
    """Boots the guest, runs the shell `script` in it as root and powers it off; returns a
    GuestResult. Raises GuestError when the guest ends without the command's status or when it
    takes longer than `timeout` seconds (QEMU is killed then)."""
    kernel = cached_kernel()
    share = tempfile.mkdtemp(prefix="bvkguest-", dir="/var/tmp")
    try:
        with open(os.path.join(share, "command"), "w") as f:
            f.write(script)
        argv = [QEMU, "-nographic", "-no-reboot", "-nodefaults", "-serial", "stdio",
                "-m", memory, "-smp", str(cpus), "-cpu", "max",
                "-kernel", os.path.join(kernel, "vmlinuz"),
                "-initrd", os.path.join(kernel, "initrd.img"),
                "-append", "console=ttyS0 quiet panic=-1 brenvik.cache=%s" % kernel,
                "-device", "virtio-rng-pci",
                "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,"
                           "multidevs=remap",
                "-virtfs", "local,path=%s,mount_tag=result,security_model=none" % share]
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
    exports = "".join("export %s=%s\n" % (k, _quote(v)) for k, v in sorted((env or {}).items()))
    args = " ".join(_quote(a) for a in extra_args)
    script = ("export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"
              "export HOME=/root LANG=C.UTF-8 PYTHONDONTWRITEBYTECODE=1 PYTHONUNBUFFERED=1\n%s"
              "cd %s && exec /usr/bin/python3 -m pytest -q -p no:cacheprovider -rA %s %s\n"
              % (exports, _quote(SOURCE_DIR), args, _quote(test_file)))
    return run_in_guest(script, timeout=timeout)


def _read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def _tail(path, size=6000):
    return _read(path)[-size:]
