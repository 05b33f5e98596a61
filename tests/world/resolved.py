"""A real systemd-resolved in a test world, as a desktop has it: the 127.0.0.53 stub in the world's
resolv.conf, the physical link configured with the LAN's resolvers and the default route, as a
network manager sets it.

Debian's own binaries, unpacked from the release's package into a cache (never installed on the
machine, whose resolv.conf the package would take over), run in the world's namespaces on a system
bus of the world's own:

    with LanResolvers(lab) as lan:        # resolvers on the link: an IPv4 and an IPv6 link-local one
        resolved = Resolved(world, lan)   # resolved, its bus, resolvectl in the world
        resolved.link("labc0")            # resolvectl status of a link
        Resolvconf(world, lan, "openresolv")  # or "resolvconf" (Debian's), the LAN's record in it

The world needs a private /run/dbus and /run/systemd: Resolved mounts them in the world's mount
namespace. resolvectl goes to the world's /usr/sbin (an overlay), where the layout's programs find it
through their fixed PATH.
"""

import os
import re
import shutil
import subprocess
import tempfile

from lab import RESPONDER_ADDR
from support import quote, stop, wait_until

CACHE = os.environ.get("BRENVIK_TEST_CACHE", "/var/cache/brenvik-tests")
PACKAGE = "systemd-resolved"

BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
"""


def unpacked_package(package=PACKAGE):
    """The directory holding the release's package unpacked (dpkg-deb -x), cached by version in a
    directory only root can write."""
    version = subprocess.run(["apt-cache", "policy", package], capture_output=True,
                             text=True).stdout
    m = re.search(r"Candidate: (\S+)", version)
    if not m or m.group(1) == "(none)":
        raise RuntimeError("no candidate for %s: %s" % (package, version))
    os.makedirs(CACHE, mode=0o700, exist_ok=True)
    st = os.stat(CACHE)
    if st.st_uid != 0 or st.st_mode & 0o022:
        raise RuntimeError("%s must be root's and writable by no one else" % CACHE)
    target = os.path.join(CACHE, "%s_%s" % (package, m.group(1).replace(":", "%3a")))
    if os.path.isdir(target):
        return target
    work = tempfile.mkdtemp(dir=CACHE)
    try:
        os.chmod(work, 0o755)
        subprocess.run(["apt-get", "download", "-q", "%s=%s" % (package, m.group(1))], cwd=work,
                       check=True, capture_output=True)
        [deb] = [f for f in os.listdir(work) if f.endswith(".deb")]
        subprocess.run(["dpkg-deb", "-x", deb, "root"], cwd=work, check=True, capture_output=True)
        os.rename(os.path.join(work, "root"), target)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return target


class LanResolvers:
    """Resolvers of the LAN on the world's link, in the responder's namespaces: one on the
    responder's IPv4 address, one on its IPv6 link-local address, answering the LAN's own names
    (`lan_records`, under the LAN's domain "lan") and anything else with a fixed address (a LAN
    resolver answers the whole internet). Each logs who asked what."""

    EVERYTHING = "203.0.113.77"  # what the LAN's resolvers answer for a name not their own

    def __init__(self, lab, neighbour, lan_records=None):
        self.lab = lab
        self.log = os.path.join(lab.tmp, "lan-dns.log")
        records = lan_records or {"printer.lan": "198.18.0.9"}
        v6 = neighbour.split("%")[0]
        argv = ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                "--no-hosts", "--pid-file=", "--user=root", "--bind-interfaces",
                "--listen-address=" + RESPONDER_ADDR, "--listen-address=" + v6,
                "--interface=labr0", "--except-interface=lo",
                "--log-facility=" + self.log, "--log-queries",
                "--address=/#/%s" % self.EVERYTHING]
        argv += ["--host-record=%s,%s" % item for item in sorted(records.items())]
        self.v4 = RESPONDER_ADDR
        self.v6 = neighbour
        self.proc = subprocess.Popen(lab.renter(argv), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if not wait_until(lambda: self.proc.poll() is not None
                          or ":53 " in lab.rsh("ss -Hlun").stdout.decode(), 10):
            raise RuntimeError("the LAN's resolvers did not start")
        if self.proc.poll() is not None:
            raise RuntimeError("the LAN's resolvers ended: %s"
                               % self.proc.stderr.read().decode(errors="replace"))

    def asked(self, name):
        """Whether either resolver was asked for `name`."""
        try:
            with open(self.log, errors="replace") as f:
                return any(" %s from " % name in line for line in f if "query[" in line)
        except FileNotFoundError:
            return False

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(5)
        self.proc.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


class Resolved:
    """systemd-resolved in `world`, the physical link labc0 configured with `lan`'s resolvers, the
    LAN's domain and the default route; the world's resolv.conf the stub's. The world's own, where
    its release has it installed (a Debian 13 world's root), otherwise Debian 12's package
    unpacked."""

    OWN = "/usr/lib/systemd/systemd-resolved"

    def __init__(self, world, lan, link="labc0", domain="lan"):
        self.world = world
        self.root = None if world.exists(self.OWN) else unpacked_package()
        self.dir = tempfile.mkdtemp(prefix="bvkresolved-")
        os.chmod(self.dir, 0o755)
        self.procs = []
        try:
            self._private_run()
            self._user()
            self._start_bus()
            # the stub's file before resolved starts: a foreign resolv.conf's servers would become
            # its global ones
            world.sh("rm -f /etc/resolv.conf && ln -s /run/systemd/resolve/stub-resolv.conf "
                     "/etc/resolv.conf")
            self._start_resolved()
            if self.root is not None:
                world.write("/usr/sbin/resolvectl",
                            _read(os.path.join(self.root, "usr/bin/resolvectl")), mode=0o755)
            self.resolvectl("dns", link, lan.v4, lan.v6)
            self.resolvectl("domain", link, domain)
            self.resolvectl("default-route", link, "yes")
        except BaseException:
            self.close()
            raise

    def _private_run(self):
        self.world.sh("mkdir -p /run/dbus /run/systemd && mount -t tmpfs -o mode=0755 tmpfs /run/dbus "
                      "&& mount -t tmpfs -o mode=0755 tmpfs /run/systemd")

    def _user(self):
        passwd = (self.world.read("/etc/passwd") or b"").decode()
        if not re.search(r"(?m)^systemd-resolve:", passwd):
            self.world.sh("echo 'systemd-resolve:x:991:991::/run/systemd/resolve:/usr/sbin/nologin' "
                          ">>/etc/passwd && echo 'systemd-resolve:x:991:' >>/etc/group")

    def _start_bus(self):
        conf = os.path.join(self.dir, "bus.conf")
        with open(conf, "w") as f:
            f.write(BUS_CONF)
        self.procs.append(self.world.spawn(["dbus-daemon", "--config-file=" + conf, "--nofork",
                                            "--nopidfile"], stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))
        if not wait_until(lambda: self.world.sh("test -S /run/dbus/system_bus_socket",
                                                check=False).returncode == 0, 10):
            raise RuntimeError("the world's system bus did not start")

    def _start_resolved(self):
        self.log = open(os.path.join(self.dir, "resolved.log"), "wb")
        binary = self.OWN
        if self.root is not None:
            binary = os.path.join(self.root, "lib/systemd/systemd-resolved")
        self.procs.append(self.world.spawn(
            ["env", "SYSTEMD_LOG_LEVEL=debug", "SYSTEMD_LOG_TARGET=console", binary],
            stdout=self.log, stderr=subprocess.STDOUT))
        # a ping, not `busctl status`: that asks for credentials, which need a cgroup file system
        ready = ("test -e /run/systemd/resolve/stub-resolv.conf && busctl call "
                 "org.freedesktop.resolve1 /org/freedesktop/resolve1 org.freedesktop.DBus.Peer Ping")
        if not wait_until(lambda: self.world.sh(ready, check=False).returncode == 0, 15):
            raise RuntimeError("systemd-resolved did not start: %s" % self.journal()[-3000:])

    def resolvectl(self, *args, check=True):
        r = self.world.sh("resolvectl " + " ".join(quote(a) for a in args), check=False)
        if check and r.returncode != 0:
            raise RuntimeError("resolvectl %s: %s" % (" ".join(args), r.stderr.decode(errors="replace")))
        return r.stdout.decode(errors="replace")

    def link(self, name):
        """resolvectl status of a link, its lines stripped."""
        return [line.strip() for line in self.resolvectl("status", name, check=False).splitlines()]

    def journal(self):
        try:
            with open(os.path.join(self.dir, "resolved.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def close(self):
        for proc in self.procs:
            stop(proc)
        if getattr(self, "log", None):
            self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Resolvconf:
    """resolvconf(8) in `world` as `package` ("openresolv", or Debian's "resolvconf") installs it,
    with the LAN's link's record in it as a DHCP client writes it, and the world's resolv.conf the
    one it writes. Its library and its run directory get throwaway overlays in the world."""

    def __init__(self, world, lan, package, link="labc0", domain="lan"):
        self.world = world
        root = quote(unpacked_package(package))
        for target in ("/usr/lib", "/run"):
            _overlay(world, target)
        steps = ["cp -a %s/lib/resolvconf /usr/lib/" % root,
                 "cp %s/sbin/resolvconf /usr/sbin/resolvconf" % root, "rm -f /etc/resolv.conf"]
        if package == "openresolv":
            steps += ["cp %s/etc/resolvconf.conf /etc/" % root]
        else:
            steps += ["cp -a %s/etc/resolvconf /etc/" % root,
                      "mkdir -p /run/resolvconf/interface", "touch /run/resolvconf/enable-updates",
                      "ln -s /run/resolvconf/resolv.conf /etc/resolv.conf"]
        world.sh(" && ".join(steps))
        world.sh("printf 'search %s\\nnameserver %s\\nnameserver %s\\n' | resolvconf -a %s"
                 % (domain, lan.v4, lan.v6, link))

    def resolv_conf(self):
        """The resolv.conf it wrote, as the world's programs read it."""
        return self.world.sh("cat /etc/resolv.conf").stdout

    def close(self):
        pass  # the overlays go with the world


def _overlay(world, target):
    """A throwaway overlay on `target` in the world's mount namespace, kept in the world's own
    temporary directory."""
    up = tempfile.mkdtemp(dir=world.tmp)
    os.makedirs(os.path.join(up, "upper"))
    os.makedirs(os.path.join(up, "work"))
    world.sh("mount -t overlay overlay -o lowerdir=%s,upperdir=%s/upper,workdir=%s/work %s"
             % (target, up, up, target))


def _read(path):
    with open(path, "rb") as f:
        return f.read()
