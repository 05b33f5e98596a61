"""The tunnel lab: a responder IKE daemon in namespaces of its own, wired to a test world.

    lab = TunnelLab(world)          # layout installed in the world, responder namespaces,
                                    # veth pair, PKI, /etc/hosts entry
    lab.start_responder()           # responder charon with the server certificate
    lab.ipsec("start")              # the world's private daemon, through the control script
    lab.load_client_conn()          # the "brenvik" connection, loaded with swanctl
    sa = lab.wait_child_installed()
    lab.ping()                      # through the tunnel to INNER_ADDR
    lab.start_dns_server({name: address})   # a DNS server at INNER_ADDR, for a responder
                                    # started with dns=[INNER_ADDR]
    lab.close()                     # before world.close()

    with Served(world, responder=True) as served:   # the lab, and the account service serving
        served.connect()                             # its server 1912, with a profile

Addresses live only inside the lab's namespaces: the responder is RESPONDER_ADDR on its end of
the veth pair, the world is CLIENT_ADDR, the world gets a virtual address from POOL, and
INNER_ADDR sits behind the responder (on its loopback), reachable only through the tunnel.
The responder uses the userspace ESP backend (a TUN device, ESP in UDP 4500) unless started with
kernel_esp=True; the world's daemon uses what its control script chooses (user space on a kernel
without ESP). Tunnel traffic is counted by the daemons (list-sas bytes) on either backend.

Failure worlds: a server that never answers is a lab whose responder is not started (or stopped
with stop_responder()); start_responder(server_host=...) presents another server identity;
client_retransmit() shortens how long the world's daemon keeps trying.

Name resolution: the world gets a resolv.conf of its own (WORLD_RESOLV_CONF, a regular file in its
/etc) and no resolvconf, so the world's daemon can only edit that file when a server hands out DNS
servers; a resolvconf of the machine's would hand them to the machine's own resolver.

The world's daemon runs in a mount namespace of its own (see the layout's control script), so
world.close() alone does not find it: close() stops every process in the world's network
namespace.
"""

import os
import re
import secrets
import shutil
import subprocess
import tempfile
import time
from dataclasses import dataclass

from pki import Pki
from service import PASSWORD, AccountService, write_profile
from support import (SOURCE_DIR, comm, end_all, namespace, pids, quote as _quote, start_holder,
                     stop, wait_until)

LAYOUT_SCRIPT = os.path.join(SOURCE_DIR, "scripts", "install-strongswan-layout.sh")
SERVER_BASE = os.environ.get("BRENVIK_SERVER_BASE") or ".vpn.brenvik.example"

PREFIX = "/usr/local/brenvik/strongswan"
CLIENT_CONF = PREFIX + "/etc/strongswan.conf"
CLIENT_PIDFILE = PREFIX + "/run/charon.pid"
CLIENT_SOCKET = PREFIX + "/run/charon.vici"
CLIENT_LOG = PREFIX + "/run/charon.log"
CLIENT_URI = "unix://" + CLIENT_SOCKET
CLIENT_HOOK = PREFIX + "/sbin/updown"

RESPONDER_ADDR = "198.18.0.1"
CLIENT_ADDR = "198.18.0.2"
POOL = "198.51.100.0/24"
INNER_ADDR = "203.0.113.1"
# The world's name servers before any tunnel: one that no packet from the world can reach.
WORLD_RESOLV_CONF = "nameserver 192.0.2.53\noptions timeout:1 attempts:1\n"
IKE_PROPOSAL = "aes128gcm128-sha256-modp2048"
ESP_PROPOSAL = "aes128gcm128-sha256"

CHARON = "/usr/lib/ipsec/charon"
PLUGINS = ("openssl kdf nonce pem pkcs1 pkcs8 x509 constraints kernel-libipsec kernel-netlink "
           "socket-default vici")
SWANCTL_PLUGINS = "openssl nonce pem pkcs1 pkcs8 x509"

RESPONDER_CONF = """charon {
    load = %(plugins)s
    plugins {
        vici {
            socket = unix:///run/charon.vici
        }
    }
    filelog {
        charon {
            path = /run/charon.log
            time_format = %%T
            default = 1
            append = no
            flush_line = yes
        }
    }
}
swanctl {
    load = %(swanctl_plugins)s
}
"""

RESPONDER_SWANCTL = """connections {
    lab {
        version = 2
        local_addrs = %(responder)s
        proposals = %(ike)s
        pools = lab-pool
        fragmentation = yes
        local {
            auth = pubkey
            certs = %(cert)s
            id = %(host)s
        }
        remote {
            auth = pubkey
%(client_id)s            cacerts = %(ca)s
        }
        children {
            lab {
                local_ts = 0.0.0.0/0
                esp_proposals = %(esp)s
            }
        }
    }
}
pools {
    lab-pool {
        addrs = %(pool)s
%(pool_dns)s    }
}
"""

# What brenvik's connect loads: the CA as authority "bvk", the user certificate and key on their
# own, and the connection "brenvik" with child "bvk" started at load time.
CLIENT_SWANCTL = """authorities {
    bvk {
        cacert = %(ca)s
    }
}
connections {
    brenvik {
        version = 2
        remote_addrs = %(host)s
        proposals = %(ike)s
        pull = yes
        vips = 0.0.0.0, ::
        dpd_delay = 15s
        fragmentation = yes
        local {
            auth = pubkey
            id = %(user)s
        }
        remote {
            auth = pubkey
            id = %(host)s
        }
        children {
            bvk {
                esp_proposals = %(esp)s
                remote_ts = 0.0.0.0/0
                dpd_action = clear
                start_action = start
                updown = %(hook)s
            }
        }
    }
}
"""


def host_for(ca_cn, base=SERVER_BASE):
    """The server host name brenvik derives from a CA common name: its first word + base."""
    return ca_cn.split(" ", 1)[0] + base


@dataclass
class Bundle:
    path: str      # the PKCS#12 file (host path, readable inside the world too)
    password: str  # random, made for this bundle
    kind: str      # "rsa" or "ec"
    legacy: bool

    def data(self):
        with open(self.path, "rb") as f:
            return f.read()


class LabError(RuntimeError):
    pass


class TunnelLab:
    """A responder in its own namespaces, joined to `world`; see the module text."""

    def __init__(self, world, kind="rsa", ca_cn="lab Root CA", user="alice@acme.test",
                 install_layout=True):
        """install_layout: False when the world has the layout already (an installed package)."""
        self.world = world
        self.install_layout = install_layout
        self.kind = kind
        self.tmp = tempfile.mkdtemp(prefix="bvklab-")
        self.responder = None  # the responder charon (Popen), once started
        self.dns_server = None  # the DNS server behind the responder (Popen), once started
        self.holder = None
        self._users = {}
        try:
            self._make_pki(ca_cn, user)
            self._install_layout()
            self._private_resolver()
            self._start_holder()
            self._wire()
            world.point_host(self.host, RESPONDER_ADDR)
        except BaseException:
            self.close()
            raise

    # ---- set-up -------------------------------------------------------------
    def _make_pki(self, ca_cn, user):
        self.pki = Pki(os.path.join(self.tmp, "pki"))
        self.ca = self.pki.make_ca("ca", ca_cn, self.kind)
        self.host = host_for(ca_cn)
        self.server = self.pki.issue(self.ca, "server", self.host, dns=[self.host], kind=self.kind,
                                     server=True)
        self.user = self.user_cert(self.kind, user)

    def user_cert(self, kind, cn=None):
        """The user certificate (common name an e-mail, also its e-mail SAN) of a key kind."""
        cn = cn or self.user.cn
        if (kind, cn) not in self._users:
            name = "user-%s-%d" % (kind, len(self._users))
            self._users[(kind, cn)] = self.pki.issue(self.ca, name, cn, emails=[cn], kind=kind)
        return self._users[(kind, cn)]

    def _install_layout(self):
        if self.install_layout:
            install_layout(self.world)
        conf = self.world.read(CLIENT_CONF)
        if conf is None:
            raise LabError("the world has no daemon layout: %s is missing" % CLIENT_CONF)
        self._client_conf = conf.decode()

    def _private_resolver(self):
        if os.path.realpath("/sbin") != "/usr/sbin":
            # the daemon looks for /sbin/resolvconf; only /usr/sbin is the world's own
            raise LabError("/sbin is not /usr/sbin here; the world cannot hide the machine's resolvconf")
        self.world.remove("/usr/sbin/resolvconf")
        self.world.write("/etc/resolv.conf", WORLD_RESOLV_CONF)

    def _start_holder(self):
        run = os.path.join(self.tmp, "run")
        os.makedirs(run)
        script = " && ".join([
            "mount --bind %s /run" % _quote(run),  # charon's pid file is /var/run/charon.pid
            "ip link set lo up",
            "ip addr add %s/32 dev lo" % INNER_ADDR,
            "echo ready",
            "exec sleep infinity",
        ])
        self.holder = start_holder(script, "the responder's namespaces")
        _require_private_net(self.holder.pid)
        _require_private_net(self.world.pid)

    def _wire(self):
        self.rsh("ip link add labr0 type veth peer name labc0 netns %d && "
                 "ip addr add %s/24 dev labr0 && ip link set labr0 up"
                 % (self.world.pid, RESPONDER_ADDR))
        self.world.sh("ip addr add %s/24 dev labc0 && ip link set labc0 up" % CLIENT_ADDR)

    # ---- the responder --------------------------------------------------------
    def renter(self, argv):
        return ["nsenter", "-t", str(self.holder.pid), "-m", "-n", "--", *argv]

    def rsh(self, command, check=True, timeout=60):
        """Runs a shell command in the responder's namespaces."""
        r = subprocess.run(self.renter(["/bin/sh", "-c", command]), capture_output=True,
                           timeout=timeout, stdin=subprocess.DEVNULL)
        if check and r.returncode != 0:
            raise LabError("responder command failed: %s\n%s" % (command, r.stderr.decode(errors="replace")))
        return r

    def start_responder(self, server_host=None, dns=(), esp=None, address=None, kernel_esp=False,
                        spi=None, pool=POOL, load=True, client_id=None):
        """Starts the responder daemon and loads its connection; returns once it is loaded.

        server_host: the identity the responder presents (default the lab's host name); another
        name gets a server certificate of its own from the same CA, and the responder answers to
        any identity the client asks for, so the client itself rejects the server ("no trusted
        ... public key found for '<host>'") while the chain is fine.
        dns: DNS server addresses that the pool hands out with the virtual address.
        esp: the responder's ESP proposal (default the one the client proposes too).
        address: the address the responder speaks IKE on (default RESPONDER_ADDR).
        kernel_esp: the responder's ESP in the kernel (kernel-netlink alone), on a kernel with ESP.
        spi: the one SPI the responder allocates for its inbound ESP (the client's outbound SA),
        e.g. 0x0badc0de; with kernel_esp only (the kernel allocates it).
        pool: the virtual addresses the responder hands out (default POOL).
        load: False leaves the connection unloaded (load_responder() loads it): the daemon answers
        IKE meanwhile and refuses every proposal, as a server does while it starts or reloads.
        client_id: the only client identity the responder accepts (default any from the lab's CA):
        another one makes it refuse the client's certificate (AUTHENTICATION_FAILED).
        """
        if self.responder is not None:
            raise LabError("the responder is already running")
        cert, local_id = self.server, self.host
        if server_host and server_host != self.host:
            cert = self.pki.issue(self.ca, "server-" + server_host, server_host, dns=[server_host],
                                  kind=self.kind, server=True)
            local_id = "%any"
        conf_dir = os.path.join(self.tmp, "responder")
        for sub in ("x509", "private"):
            os.makedirs(os.path.join(conf_dir, sub), exist_ok=True)
        shutil.copy(cert.key, os.path.join(conf_dir, "private", "server.key"))
        conf = os.path.join(conf_dir, "strongswan.conf")
        plugins = PLUGINS.replace("kernel-libipsec ", "") if kernel_esp else PLUGINS
        responder_conf = RESPONDER_CONF % {"plugins": plugins, "swanctl_plugins": SWANCTL_PLUGINS}
        if spi is not None:
            responder_conf = responder_conf.replace(
                "charon {\n", "charon {\n    spi_min = 0x%08x\n    spi_max = 0x%08x\n" % (spi, spi), 1)
        _write(conf, responder_conf)
        self._responder_conf_dir = conf_dir
        self._responder_swanctl = {
            "responder": address or RESPONDER_ADDR, "ike": IKE_PROPOSAL, "esp": esp or ESP_PROPOSAL,
            "pool": pool,
            "pool_dns": "        dns = %s\n" % ", ".join(dns) if dns else "",
            "cert": cert.cert, "host": local_id, "ca": self.ca.cert,
            "client_id": client_id}
        socket = os.path.join(self.tmp, "run", "charon.vici")
        # A stopped daemon leaves its socket file behind; waiting on it would return at once.
        for stale in (socket, os.path.join(self.tmp, "run", "charon.pid")):
            if os.path.lexists(stale):
                os.unlink(stale)
        self.responder = subprocess.Popen(
            self.renter(["env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "STRONGSWAN_CONF=" + conf,
                         CHARON]),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _wait(lambda: os.path.exists(socket) or self.responder.poll() is not None, 10,
              "the responder's control socket")
        if self.responder.poll() is not None:
            raise LabError("the responder daemon ended: %s" % self.responder_log())
        if load:
            self.load_responder()

    def load_responder(self, client_id=None):
        """Loads (again) the running responder's connection, pool and credentials; client_id as in
        start_responder()."""
        conf_dir = self._responder_conf_dir
        values = dict(self._responder_swanctl)
        if client_id is not None:  # "": any client of the lab's CA
            values["client_id"] = client_id
        values["client_id"] = "            id = %s\n" % values["client_id"] if values["client_id"] else ""
        _write(os.path.join(conf_dir, "swanctl.conf"), RESPONDER_SWANCTL % values)
        self.rsh("STRONGSWAN_CONF=%s SWANCTL_DIR=%s swanctl --load-all --noprompt --file %s/swanctl.conf "
                 "--uri unix:///run/charon.vici" % (_quote(os.path.join(conf_dir, "strongswan.conf")),
                                                   _quote(conf_dir), _quote(conf_dir)))

    def responder_sas(self):
        """The responder's IKE_SAs, parsed like list_sas()."""
        conf = os.path.join(self.tmp, "responder", "strongswan.conf")
        r = self.rsh("STRONGSWAN_CONF=%s swanctl --list-sas --raw --noblock --uri unix:///run/charon.vici"
                     % _quote(conf))
        return parse_list_sas(r.stdout.decode(errors="replace"))

    def stop_responder(self):
        """Stops the responder daemon (the server going away); the namespaces stay."""
        if self.responder is None:
            return
        stop(self.responder)
        self.responder = None

    def start_dns_server(self, records, address=INNER_ADDR, nxdomain=()):
        """Starts a DNS server (dnsmasq) in the responder's namespaces on `address`, port 53, that
        answers only `records` ({name: IPv4 address}), and NXDOMAIN for every name under the
        domains `nxdomain`; returns once it listens. Stopped by stop_dns_server() or close()."""
        if self.dns_server is not None:
            raise LabError("the DNS server is already running")
        argv = ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                "--pid-file=", "--user=root", "--bind-interfaces", "--listen-address=" + address,
                "--log-facility=" + os.path.join(self.tmp, "dnsmasq.log"), "--log-queries"]
        argv += ["--host-record=%s,%s" % item for item in sorted(records.items())]
        argv += ["--address=/%s/" % domain for domain in nxdomain]
        self.dns_server = subprocess.Popen(self.renter(argv), stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        _wait(lambda: self.dns_server.poll() is not None
              or address + ":53 " in self.rsh("ss -Hlun").stdout.decode(), 10, "the DNS server")
        if self.dns_server.poll() is not None:
            raise LabError("the DNS server ended: %s" % self.dns_server.stderr.read().decode(errors="replace"))

    def dns_queries(self):
        """The names the DNS server was asked for, in order."""
        try:
            with open(os.path.join(self.tmp, "dnsmasq.log"), errors="replace") as f:
                return re.findall(r"query\[\w+\] (\S+) from ", f.read())
        except FileNotFoundError:
            return []

    def stop_dns_server(self):
        if self.dns_server is None:
            return
        stop(self.dns_server)
        self.dns_server.stderr.close()
        self.dns_server = None

    def responder_log(self):
        try:
            with open(os.path.join(self.tmp, "run", "charon.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    # ---- the world's private daemon --------------------------------------------
    def ipsec(self, action, timeout=30):
        """Runs the layout's control script in the world with one argument."""
        return self.world.sh("%s/sbin/ipsec %s" % (PREFIX, action), check=False, timeout=timeout)

    def client_pid(self):
        """The pid in the world's pid file, or None."""
        data = self.world.read(CLIENT_PIDFILE)
        text = data.decode().strip() if data else ""
        return int(text) if text.isdigit() else None

    def client_log(self):
        return (self.world.read(CLIENT_LOG, b"") or b"").decode(errors="replace")

    def client_retransmit(self, tries, timeout, base=1.0):
        """Rewrites the world's copy of the layout's strongswan.conf with a retransmission schedule.

        The daemon gives up after timeout * (1 + base + ... + base**tries) seconds. Takes effect at
        the next daemon start (a running daemon is asked to reload its settings too).
        """
        settings = ("    retransmit_tries = %d\n    retransmit_timeout = %s\n    retransmit_base = %s\n"
                    % (tries, timeout, base))
        # the layout sets a schedule of its own: replace it rather than give the keys twice
        own = re.sub(r"(?m)^[ \t]*retransmit_(?:tries|timeout|base)[ \t]*=.*\n", "", self._client_conf)
        conf = own.replace("charon {\n", "charon {\n" + settings, 1)
        if conf == own:
            raise LabError("the layout's strongswan.conf has no charon section")
        self.world.write(CLIENT_CONF, conf)
        if self.world.exists(CLIENT_SOCKET):
            self.client_swanctl("--reload-settings", check=False)

    def client_swanctl(self, *args, check=True, timeout=30):
        """Runs swanctl in the world against the private daemon's socket."""
        conf = self._swanctl_conf()
        argv = " ".join(_quote(a) for a in args)
        r = self.world.sh("STRONGSWAN_CONF=%s swanctl %s --uri %s" % (_quote(conf), argv, CLIENT_URI),
                          check=False, timeout=timeout)
        if check and r.returncode != 0:
            raise LabError("swanctl %s failed: %s%s" % (argv, r.stdout.decode(errors="replace"),
                                                        r.stderr.decode(errors="replace")))
        return r

    def _swanctl_conf(self):
        path = os.path.join(self.tmp, "swanctl-only.conf")
        if not os.path.exists(path):
            _write(path, "swanctl {\n    load = %s\n}\n" % SWANCTL_PLUGINS)
        return path

    def load_client_conn(self, kind=None):
        """Loads into the world's daemon what brenvik's connect loads; the child starts at once."""
        user = self.user_cert(kind or self.kind)
        d = os.path.join(self.tmp, "client-" + (kind or self.kind))
        for sub in ("x509", "private"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        # DER, as brenvik sends them: certificates as they are, the key as PKCS#8
        _der(user.cert, os.path.join(d, "x509", "user.der"), "x509")
        _der(user.key, os.path.join(d, "private", "user.der"), "pkey")
        _der(self.ca.cert, os.path.join(d, "ca.der"), "x509")
        _write(os.path.join(d, "swanctl.conf"), CLIENT_SWANCTL % {
            "ca": os.path.join(d, "ca.der"), "host": self.host, "user": user.cn, "ike": IKE_PROPOSAL,
            "esp": ESP_PROPOSAL, "hook": CLIENT_HOOK})
        conf = self._swanctl_conf()
        r = self.world.sh("STRONGSWAN_CONF=%s SWANCTL_DIR=%s swanctl --load-all --noprompt --file %s "
                          "--uri %s" % (_quote(conf), _quote(d), _quote(os.path.join(d, "swanctl.conf")),
                                        CLIENT_URI), check=False, timeout=30)
        if r.returncode != 0:
            raise LabError("loading the client connection failed: %s%s"
                           % (r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")))

    def list_sas(self):
        """The world daemon's IKE_SAs: {config name: fields}, from `swanctl --list-sas --raw`."""
        r = self.client_swanctl("--list-sas", "--raw", "--noblock")
        return parse_list_sas(r.stdout.decode(errors="replace"))

    def installed_child(self, sas=None, ike="brenvik", child="bvk"):
        """The child's fields when the IKE_SA is ESTABLISHED and the child INSTALLED, else None."""
        sa = (sas if sas is not None else self.list_sas()).get(ike)
        if not sa or sa.get("state") != "ESTABLISHED":
            return None
        for entry in sa.get("child-sas", {}).values():
            if entry.get("name") == child and entry.get("state") == "INSTALLED":
                return entry
        return None

    def wait_child_installed(self, timeout=20, interval=0.2):
        """Waits until the child is installed; returns the IKE_SA's fields or raises LabError."""
        deadline = time.monotonic() + timeout
        sas = {}
        while time.monotonic() < deadline:
            sas = self.list_sas()
            if self.installed_child(sas):
                return sas["brenvik"]
            time.sleep(interval)
        raise LabError("the tunnel did not come up in %ss; last list-sas: %r\nclient log:\n%s\n"
                       "responder log:\n%s" % (timeout, sas, self.client_log(), self.responder_log()))

    def child_bytes(self):
        """(bytes-in, bytes-out) of the installed child, or None without one."""
        child = self.installed_child()
        if child is None:
            return None
        return int(child["bytes-in"]), int(child["bytes-out"])

    def ping(self, count=3, address=INNER_ADDR, timeout=20):
        """Pings through the tunnel from the world; returns the completed process."""
        return self.world.sh("ping -n -c %d -i 0.2 -W 2 %s" % (count, address), check=False,
                             timeout=timeout)

    # ---- clean-up ---------------------------------------------------------------
    def world_net_pids(self):
        """Processes in the world's network namespace (a daemon in a child mount namespace too)."""
        ns = namespace(self.world.pid, "net")
        if ns is None:
            return []
        return [pid for pid in pids() if pid != self.world.pid and namespace(pid, "net") == ns]

    def responder_charon(self):
        """The responder's charon: a live charon that is not the world's."""
        ns = namespace(self.holder.pid, "net")
        [pid] = [p for p in pids() if comm(p) == "charon" and namespace(p, "net") == ns]
        return pid

    def close(self):
        """Stops the responder, the DNS server, every daemon left in the world's network namespace,
        and the holder."""
        self.stop_responder()
        self.stop_dns_server()
        end_all(self.world_net_pids)
        if self.holder is not None:
            self.holder.kill()
            self.holder.wait()
            self.holder = None
        shutil.rmtree(self.tmp, ignore_errors=True)

    # ---- credential bundles -------------------------------------------------------
    def bundle(self, kind=None, legacy=False, password=None):
        """A PKCS#12 bundle (bags: user certificate, CA certificate, key) with a random password."""
        kind = kind or self.kind
        password = password or secrets.token_urlsafe(12)
        name = "bundle-%s-%s-%s" % (kind, "legacy" if legacy else "current", secrets.token_hex(4))
        path = self.pki.bundle(name, self.user_cert(kind), self.ca, password, legacy=legacy)
        return Bundle(path, password, kind, legacy)


# ---- list-sas --raw -------------------------------------------------------------------
_TOKEN = re.compile(r"\s*(?:(?P<open>[^\s={}]+) \{|(?P<close>\})|(?P<key>[^\s={}]+)=(?:\[(?P<list>[^\]]*)\]"
                    r"|(?P<value>[^\s{}]*)))")


def parse_list_sas(text):
    """Parses the `list-sa event {...}` lines of `swanctl --list-sas --raw` into nested dicts.

    Values holding white space are not supported (the lab's identities have none). Of two IKE_SAs
    of one name (the one `disconnect` is still deleting and the next `connect`'s), the one not being
    deleted is kept, whatever the order the daemon lists them in.
    """
    sas = {}
    for line in text.splitlines():
        if line.startswith("list-sa event "):
            body, _ = _parse_section(line[len("list-sa event "):].strip(), 0)
            for name, fields in body.items():
                if _being_deleted(fields) and name in sas and not _being_deleted(sas[name]):
                    continue
                sas[name] = fields
    return sas


def _being_deleted(fields):
    return isinstance(fields, dict) and fields.get("state") in ("DELETING", "DESTROYING")


def _parse_section(text, pos):
    if text[pos] != "{":
        raise ValueError("expected a section at %d: %r" % (pos, text))
    pos += 1
    out = {}
    while True:
        m = _TOKEN.match(text, pos)
        if not m:
            raise ValueError("cannot parse list-sas output at %d: %r" % (pos, text))
        if m.group("close"):
            return out, m.end()
        if m.group("open"):
            out[m.group("open")], pos = _parse_section(text, m.end() - 1)
            continue
        if m.group("list") is not None:
            out[m.group("key")] = m.group("list").split()
        else:
            out[m.group("key")] = m.group("value")
        pos = m.end()


# ---- small helpers ----------------------------------------------------------------------
def _der(pem, out, kind):
    subprocess.run(["openssl", kind, "-in", pem, "-outform", "DER", "-out", out], check=True,
                   capture_output=True)


def _write(path, text):
    with open(path, "w") as f:
        f.write(text)


def _wait(ready, timeout, what):
    if not wait_until(ready, timeout):
        raise LabError("timed out waiting for %s" % what)


def _require_private_net(pid):
    """Refuses to go on unless `pid` has a network namespace other than the machine's own."""
    ns = namespace(pid, "net")
    if ns is None or ns == namespace(os.getpid(), "net") or ns == namespace(1, "net"):
        raise LabError("process %d is not in a private network namespace" % pid)



def install_layout(world):
    """Installs the daemon layout in the world with the project's own script."""
    r = world.sh("sh %s" % _quote(LAYOUT_SCRIPT), check=False)
    if r.returncode != 0:
        raise LabError("the layout script failed: %s" % r.stderr.decode(errors="replace"))


def spawn_sleep(world):
    """A living process in the world that is not the daemon; returns its pid."""
    proc = world.spawn(["sleep", "300"])
    assert wait_until(lambda: comm(proc.pid) == "sleep", 5)
    return proc.pid


def serve_server_1912(world, lab):
    """The account service with server 1912 of `lab` and a profile: ready for `connect 1912`."""
    bundle = lab.bundle()
    service = AccountService(world)
    service.scenario["certificates"] = {"1912": {
        "certificateDetails": {"serverName": "Frankfurt", "userCn": lab.user.cn,
                               "caCn": lab.ca.cn, "pfxPassword": bundle.password},
        "pfxFile": bundle.path}}
    service.save()
    write_profile(world)
    return service


class Served:
    """A world with the lab (and its responder, when asked) and the account service serving
    server 1912 of it, with a profile: ready for `connect 1912` with the default password."""

    def __init__(self, world, responder=False):
        self.world = world
        self.lab = TunnelLab(world)
        try:
            self.service = serve_server_1912(world, self.lab)
            if responder:
                self.lab.start_responder()
        except BaseException:
            self.lab.close()
            raise

    def connect(self, on_output=None, timeout=120):
        return self.world.run("connect", "1912", tty=True, script=[("Password", PASSWORD + "\n")],
                              timeout=timeout, on_output=on_output)

    def close(self):
        self.lab.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()
