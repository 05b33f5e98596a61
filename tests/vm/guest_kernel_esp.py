"""brenvik's main job on both ESP backends, run inside a guest whose kernel has ESP (test_guest.py
boots it): the kernel's (the layout's choice there) and user space (forced by the setting).

The lab's responder runs ESP in the kernel in both. Everything the user sees must be the same; what
differs is where the SAs live: in the kernel's XFRM tables, or in the daemon behind a TUN device.
With ESP in the kernel, nothing of the tunnel may outlive disconnect, `ipsec stop` or a killed
daemon's next start.
"""

import os
import re
import signal
import subprocess

import lab as L
import pytest
from hold_roads import walk
from name_roads import road_every_name
from service import PASSWORD, USER
from support import wait_until

INTERNAL_NAME = "intranet.acme.test"  # known only to the DNS server behind the VPN server
INTERNAL_ADDR = L.INNER_ADDR           # behind the VPN server, reached only through the tunnel
ESP_SETTING = L.PREFIX + "/etc/esp.conf"
ROUTING_TABLE = "2206"
CONNECTED = "Connected to " + L.host_for("lab Root CA")
DNS_LINE = "nameserver %s" % L.INNER_ADDR  # the tunnel's DNS server, in the world's resolv.conf
DECISIONS = {
    "kernel": "ESP backend: kernel (kernel-netlink): setting auto; the kernel installs AES-GCM ESP states and makes dummy interfaces",
    "userspace": "ESP backend: user space (kernel-libipsec): set to userspace in " + ESP_SETTING,
}


class Vpn:
    """The lab with its responder on kernel ESP, a DNS server behind it, and the account service."""

    def __init__(self, world, backend, spi=None):
        self.world = world
        self.lab = L.TunnelLab(world)
        try:
            L.serve_server_1912(world, self.lab)
            self.lab.start_responder(dns=[L.INNER_ADDR], kernel_esp=True, spi=spi)
            self.lab.start_dns_server({INTERNAL_NAME: INTERNAL_ADDR})
            if backend == "userspace":
                world.write(ESP_SETTING, "esp = userspace\n")
        except BaseException:
            self.lab.close()
            raise

    def run(self, *args, password=False):
        script = [("Password", PASSWORD + "\n")] if password else []
        r = self.world.run(*args, tty=True, script=script, timeout=180)
        if r.status != 0:
            print("brenvik %s ended %d:\n%s\nthe daemon's log:\n%s\nthe responder's log:\n%s"
                  % (" ".join(args), r.status, r.screen, self.lab.client_log(), self.lab.responder_log()))
        return r

    def sh(self, command):
        return self.world.sh(command, check=False, timeout=60).stdout.decode()

    def xfrm_states(self):
        return re.findall(r"proto esp spi (0x[0-9a-f]+)", self.sh("ip xfrm state"))

    def xfrm_policies(self):
        return re.findall(r"^src \S+ dst \S+.*\n\s+dir (\w+)", self.sh("ip xfrm policy"), re.M)

    def left_behind(self):
        """What of a tunnel on kernel ESP is in the world's kernel now."""
        return {
            "states": self.xfrm_states(),
            "policies": self.xfrm_policies(),
            "rules": [r for r in self.sh("ip rule").splitlines() if "lookup " + ROUTING_TABLE in r],
            "routes": self.sh("ip route show table %s" % ROUTING_TABLE).split("\n")[:-1],
            "virtual address": [a for a in self.sh("ip -o addr").splitlines() if "198.51.100." in a],
            "dummy": [x for x in self.sh("ip -o link").splitlines() if " brenvik0:" in x],
        }

    def tunnel_devices(self):
        return re.findall(r"^\d+: (ipsec\d+)[:@]", self.sh("ip -o link"), re.M)

    def resolv(self):
        return self.world.read("/etc/resolv.conf").decode()

    def tunnel_dns(self):
        """How many times the world's resolv.conf names the tunnel's DNS server."""
        return self.resolv().splitlines().count(DNS_LINE)

    def kill_daemon(self):
        pid = self.lab.client_pid()
        os.kill(pid, signal.SIGKILL)
        assert wait_until(lambda: not os.path.exists("/proc/%d" % pid), 10)

    def assert_tunnel_carries(self):
        looked_up = self.world.sh("getent hosts %s" % INTERNAL_NAME, check=False, timeout=30)
        assert looked_up.stdout.decode().split() == [INTERNAL_ADDR, INTERNAL_NAME], looked_up
        before = self.lab.child_bytes()
        ping = self.lab.ping(count=3, address=INTERNAL_NAME)
        assert ping.returncode == 0, ping.stdout + ping.stderr
        after = self.lab.child_bytes()
        assert after[0] > before[0] and after[1] > before[1], (before, after)


@pytest.fixture(params=["kernel", "userspace"])
def vpn(request, world):
    v = Vpn(world, request.param)
    v.backend = request.param
    try:
        yield v
    finally:
        v.lab.close()


def test_the_first_start_leaves_no_dummy0_on_the_machine(world):
    """The backend probe and the start load the dummy interface's module (not loaded on a fresh
    boot); loaded with its defaults, it would make a dummy0 in the machine's own namespace."""
    L.install_layout(world)
    try:
        r = world.sh("%s/sbin/ipsec start" % L.PREFIX, check=False, timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr
        assert os.path.isdir("/sys/module/dummy")  # the probe did load it
        # this process runs in the guest's own network namespace, the world in one of its own
        links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
        assert " dummy0:" not in links, links
    finally:
        world.sh("%s/sbin/ipsec stop" % L.PREFIX, check=False, timeout=60)


def nothing_left():
    return {"states": [], "policies": [], "rules": [], "routes": [], "virtual address": [],
            "dummy": []}


def test_main_job_then_a_killed_daemon(vpn):
    kernel = vpn.backend == "kernel"
    resolv_before = vpn.resolv()

    r = vpn.world.run("init", tty=True, script=[("name", "acme\n"), ("Username", USER + "\n")],
                      timeout=60)
    assert r.status == 0, r.screen
    r = vpn.run("list", password=True)
    assert r.status == 0 and "1912" in r.screen and "Frankfurt" in r.screen, r.screen
    r = vpn.run("connect", "1912", password=True)
    assert r.status == 0 and CONNECTED in r.screen, (r.screen, vpn.lab.client_log())
    r = vpn.run("status")
    assert r.status == 0 and CONNECTED in r.screen, r.screen

    decision = [line for line in vpn.lab.client_log().splitlines() if "ESP backend:" in line]
    assert len(decision) == 1 and decision[0].endswith(DECISIONS[vpn.backend]), decision
    print("decision in the daemon's log:", decision[0])
    assert vpn.tunnel_dns() == 1, vpn.resolv()
    vpn.assert_tunnel_carries()
    if kernel:
        assert len(vpn.xfrm_states()) == 2, vpn.sh("ip xfrm state")
        assert sorted(vpn.xfrm_policies()) == ["fwd", "in", "out"], vpn.sh("ip xfrm policy")
        assert vpn.tunnel_devices() == []
        # the virtual address sits on the layout's dummy interface
        assert "198.51.100.1/32" in vpn.sh("ip -o addr show dev brenvik0")
    else:
        assert vpn.xfrm_states() == [] and vpn.xfrm_policies() == []
        assert vpn.tunnel_devices() == ["ipsec0"]

    r = vpn.run("disconnect")
    assert (r.status, r.stdout) == (0, b"")
    r = vpn.run("status")
    assert r.status == 0 and "No active connection found." in r.screen, r.screen
    assert wait_until(lambda: vpn.resolv() == resolv_before, 10), vpn.resolv()
    assert wait_until(lambda: vpn.xfrm_states() == [] and vpn.xfrm_policies() == [], 10), \
        vpn.left_behind()
    assert vpn.lab.ping(count=1, address=L.INNER_ADDR).returncode != 0

    # A daemon killed with the tunnel up cleans nothing up; the next connect's start must.
    r = vpn.run("connect", "1912", "-d", password=True)
    assert r.status == 0 and CONNECTED in r.screen, r.screen
    assert "- " + DECISIONS[vpn.backend] in r.log
    first_spis = vpn.xfrm_states()
    vpn.kill_daemon()
    if kernel:
        stale = vpn.left_behind()
        assert stale["states"] == first_spis and len(stale["policies"]) == 3, stale
        assert stale["rules"] and stale["routes"] and stale["virtual address"], stale
    r = vpn.run("connect", "1912", password=True)
    assert r.status == 0 and CONNECTED in r.screen, (r.screen, vpn.lab.client_log())
    vpn.assert_tunnel_carries()
    assert vpn.tunnel_dns() == 1, vpn.resolv()
    if kernel:
        now = vpn.left_behind()
        assert len(now["states"]) == 2 and not set(now["states"]) & set(first_spis), now
        assert sorted(now["policies"]) == ["fwd", "in", "out"], now
        assert len(now["rules"]) == 1 and len(now["dummy"]) == 1, now
        assert vpn.tunnel_devices() == []

    # Killed again: this time `ipsec stop` (as a package removal runs it) takes everything out.
    vpn.kill_daemon()
    assert vpn.lab.ipsec("stop").returncode == 0
    assert vpn.left_behind() == nothing_left()
    assert vpn.resolv() == resolv_before
    assert vpn.tunnel_devices() == []


# charon takes out its own SAs and policies when stopped; the layout's stop then removes the rest
@pytest.mark.parametrize("vpn", ["kernel"], indirect=True)
def test_stop_with_the_tunnel_up_leaves_nothing(vpn):
    r = vpn.run("connect", "1912", password=True)
    assert r.status == 0 and CONNECTED in r.screen, r.screen
    assert vpn.tunnel_dns() == 1, vpn.resolv()
    assert vpn.lab.ipsec("stop").returncode == 0
    assert vpn.left_behind() == nothing_left()
    assert vpn.tunnel_dns() == 0, vpn.resolv()
    assert vpn.tunnel_devices() == []


def test_names_through_systemd_resolved_on_the_kernel_esp(world):
    """No TUN device: systemd-resolved gets the servers on the interface holding the virtual
    address."""
    road_every_name(world, "systemd-resolved", kernel_esp=True)


# Another IPsec stack on the same machine: its SA carries the very SPI that the VPN server chooses
# for our outbound SA, between other endpoints; its policies have the selectors of our tunnel.
OTHER_SPI = 0x0BADC0DE
OTHER_SA = "src 192.0.2.77 dst 203.0.113.9 proto esp spi 0x%08x reqid 4242 mode tunnel" % OTHER_SPI
OTHER_TMPL = "tmpl src 192.0.2.77 dst 203.0.113.9 proto esp reqid 4242 mode tunnel"
OTHER_POLICIES = ["src 198.51.100.1/32 dst 0.0.0.0/0 dir out",
                  "src 0.0.0.0/0 dst 198.51.100.1/32 dir in",
                  "src 0.0.0.0/0 dst 198.51.100.1/32 dir fwd"]


@pytest.mark.parametrize("road", ["disconnect, then ipsec stop", "killed daemon, then ipsec stop"])
def test_another_stacks_sas_and_policies_survive(world, road):
    v = Vpn(world, "kernel", spi=OTHER_SPI)
    try:
        v.sh("ip xfrm state add %s aead 'rfc4106(gcm(aes))' 0x%s 128" % (OTHER_SA, "42" * 20))
        r = v.run("connect", "1912", password=True)
        assert r.status == 0 and CONNECTED in r.screen, (r.screen, v.lab.client_log())
        ours = [spi for spi in v.xfrm_states() if spi != "0x%08x" % OTHER_SPI]
        assert "0x%08x" % OTHER_SPI in v.sh("ip xfrm state list src 198.18.0.2 dst 198.18.0.1")
        assert len(ours) == 1, v.sh("ip xfrm state")  # our inbound; the outbound has its SPI
        if road.startswith("disconnect"):
            r = v.run("disconnect")
            assert r.status == 0
            assert wait_until(lambda: "198.18.0.1" not in v.sh("ip xfrm state"), 10)
            # a closed child's selectors, now another stack's
            for selectors in OTHER_POLICIES:
                v.sh("ip xfrm policy add %s %s" % (selectors, OTHER_TMPL))
        else:
            v.kill_daemon()
        assert v.lab.ipsec("stop").returncode == 0
        states = v.sh("ip xfrm state")
        assert "src 192.0.2.77 dst 203.0.113.9" in states, states
        assert "198.18.0." not in states, states  # nothing of ours is left
        policies = v.sh("ip xfrm policy")
        if road.startswith("disconnect"):
            assert policies.count("tmpl src 192.0.2.77 dst 203.0.113.9") == 3, policies
        else:
            assert "198.51.100.1" not in policies, policies
    finally:
        v.lab.close()


# The hold and the re-establishing on the kernel's ESP: the tunnel's traffic is what the kernel's
# policies take on the physical link, so a program bound to the link, or to its address, is where a
# leak would be.
KERNEL_HOLD_ROADS = ["interface-bound program while up", "dead peer, then back",
                     "disconnect while held", "daemon killed while held, then disconnect",
                     # the ESP the kernel makes passes to where the server is now, by its address
                     "the server back at another address",
                     # the table on this road has rules of its own for what the policies take
                     "the local link's resolvers while up and held",
                     # the server's kernel forgets the SAs with it, and the tunnel comes back on
                     # new ones
                     "a quick restart of the server", "the server answers before it is configured"]


def on_the_kernel_esp(d):
    assert "ESP backend: kernel (kernel-netlink)" in d.lab.client_log()
    assert len(re.findall(r"proto esp spi", d.world.sh("ip xfrm state").stdout.decode())) == 2


@pytest.mark.parametrize("road", KERNEL_HOLD_ROADS)
def test_the_hold_on_the_kernel_esp(world, road):
    walk(world, road, kernel_esp=True, setup_check=on_the_kernel_esp)
