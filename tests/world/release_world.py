"""A test world whose root file system is another Debian release, made from Debian's packages.

The root is a cached tarball (scripts/trixie-root.sh builds it when it is missing, from the package
list tests/package/trixie-packages.txt), unpacked into a throwaway directory for each world. The
world's holder enters private mount and network namespaces as World's does, mounts /proc, /sys,
/dev and a fresh /run into that tree and changes its root to it; everything run in the world
(nsenter with --root) sees only the release's files. Two host directories are bound in at their
own paths, so that the lab and the account service, which keep their files there, work unchanged:
/tmp (the world's, the lab's and the service's files) and the source tree (read-only: the account
service's program, and the source the release's compiler builds).

Nothing of the machine changes: the tree is deleted at close(), and the mounts exist only in the
world's mount namespace.
"""

import os
import shutil
import subprocess
import tempfile

from support import SOURCE_DIR, quote as _quote, start_holder, wait_until
from world import DMIDECODE_STANDIN, World

ROOT_SCRIPT = os.path.join(SOURCE_DIR, "scripts", "trixie-root.sh")


def cached_root():
    """The path of the cached root tarball, built first when it is missing (a few minutes)."""
    r = subprocess.run(["bash", ROOT_SCRIPT], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode != 0:
        raise RuntimeError("building the root file system failed:\n%s"
                           % r.stderr.decode(errors="replace")[-4000:])
    return r.stdout.decode().strip()


class ReleaseWorld(World):
    """A World whose root is the unpacked `tarball`; bin_path is a path inside that root."""

    def __init__(self, tarball, bin_path="/usr/bin/brenvik"):
        # Not under /tmp, which is bound into the tree.
        self.root_dir = tempfile.mkdtemp(prefix="bvkrelease-", dir="/var/tmp")
        self.root = os.path.join(self.root_dir, "root")
        os.mkdir(self.root)
        try:
            subprocess.run(["tar", "--zstd", "-xpf", tarball, "-C", self.root], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            super().__init__(bin_path=bin_path, overlays=())
        except BaseException:
            self._remove_root()
            raise

    def _start_holder(self):
        root = self.root
        binds = []
        for host_dir in ("/tmp", SOURCE_DIR):
            os.makedirs(root + host_dir, exist_ok=True)
            binds.append("mount --bind %s %s" % (_quote(host_dir), _quote(root + host_dir)))
        binds.append("mount -o remount,bind,ro %s" % _quote(root + SOURCE_DIR))
        script = " && ".join([
            # the root a mount of its own, as a machine's root is (the daemon's control script
            # changes its mount propagation)
            "mount --bind %s %s" % (_quote(root), _quote(root)),
            "mount -t proc proc %s/proc" % _quote(root),
            "mount -t sysfs sysfs %s/sys" % _quote(root),
            "mount --rbind /dev %s/dev" % _quote(root),
            "mount -t tmpfs -o mode=0755 tmpfs %s/run" % _quote(root),
            *binds,
            "ip link set lo up",
            "mkdir -p %s/usr/local/brenvik" % _quote(root),
            "echo ready",
            "exec chroot %s /bin/sleep infinity" % _quote(root),
        ])
        self.holder = start_holder(script, "the release world's namespaces")
        self.pid = self.holder.pid
        # Wait for the chroot: until then the holder's root is still the machine's.
        if not wait_until(lambda: os.path.realpath("/proc/%d/root" % self.pid)
                          == os.path.realpath(root), 5):
            self.holder.kill()
            self.holder.wait()
            raise RuntimeError("the release world's holder did not enter its root")
        # The release's own /etc/os-release stays: that is what the platform check reads.
        self.write("/usr/sbin/dmidecode", DMIDECODE_STANDIN, mode=0o755)

    def enter(self, argv):
        # the root and working directory (/) of the holder, which is in the release's root
        return ["nsenter", "-t", str(self.pid), "-m", "-n", "--root", "--wd", "--", *argv]

    def close(self):
        try:
            super().close()
        finally:
            self._remove_root()

    def _remove_root(self):
        # The holder's mounts live only in its namespace; never delete through one that is seen
        # here (the bound /tmp or source tree).
        with open("/proc/self/mountinfo") as f:
            mounted = [line.split()[4] for line in f]
        if any(m == self.root or m.startswith(self.root + "/") for m in mounted):
            raise RuntimeError("%s still has mounts; not deleting it" % self.root)
        shutil.rmtree(self.root_dir, ignore_errors=True)

