"""The roads a tunnel takes from "Connected to" until the user ends it, each checked on both
families and on the link (dual_stack): what the hold lets through while it is up and while it is
lost, how the daemon brings it back, and that every road the user takes gives the network back at
once. tests/e2e/test_hold.py runs them all on this machine, the guest (tests/vm) the kernel ESP's.

    with Held(world) as d:        # the dual-stack lab, server 1912, `connect 1912` done
        ROADS[name][0](d)
"""

import os
import signal
import subprocess
import time

import lab as L
from service import PASSWORD
from dual_stack import CONNECTED, OUTSIDE4, OUTSIDE6, PING_BYTES, Capture, Dual
from support import quote, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))

SETTINGS = L.PREFIX + "/etc/tunnel.conf"
MOVED_SERVER = "198.18.0.3"  # the server's address after it moved, on the same link
FAR_SERVICE = "192.0.2.81"  # the account service behind the server's link (not watched on it)
NO_CONNECTION = "No active connection found."
HELD_NOTE = "Traffic is held back while the tunnel is being re-established; `brenvik disconnect` ends it."
REMOVED_NOTE = ("Traffic is not held back: another program removed the hold (a firewall reload); "
                "`brenvik connect` puts it back.")
WRONG_PASSWORD = "\n - ERROR 1656: Authentication failure\n"
LAST_ATTEMPT = "The last attempt to bring it back failed: %s."


class Held(Dual):
    """The dual-stack lab with server 1912, connected."""

    def __init__(self, world, settings=None, kernel_esp=False, dns=(), prepare=None,
                 installed_timing=False):
        """kernel_esp: the responder's ESP in the kernel (on a kernel that has it); dns: the DNS
        servers it hands out; prepare(d): what the world sets up before the connect;
        installed_timing: the daemon retransmits as the layout installs it (otherwise it gives up
        after 2 s, so that the roads find a lost server sooner)."""
        super().__init__(world)
        self.kernel_esp = kernel_esp
        self.dns = dns
        try:
            if settings is not None:
                world.write(SETTINGS, settings)
            if prepare is not None:
                prepare(self)
            self.lab.start_responder(kernel_esp=kernel_esp, dns=dns)
            if not installed_timing:
                self.lab.client_retransmit(tries=1, timeout=1)
            r = L.Served.connect(self)
            assert r.status == 0 and CONNECTED in r.stdout, (r.stdout, self.lab.client_log())
        except BaseException:
            self.close()
            raise

    def run(self, *args, **kwargs):
        return self.world.run(*args, timeout=120, **kwargs)

    def close(self):
        if getattr(self, "far_service", None) is not None:
            self.far_service.terminate()
            self.far_service.wait(10)
        super().close()

    def service_across_the_link(self):
        """The account service moves behind the server's link (FAR_SERVICE), as a real one is: a
        run's requests reach it through the tunnel, or around it only as the hold lets them."""
        svc = self.service
        self.lab.rsh("ip addr add %s/32 dev lo" % FAR_SERVICE)
        self.world.sh("ip route add %s/32 via %s" % (FAR_SERVICE, L.RESPONDER_ADDR))
        self.far_service = subprocess.Popen(self.lab.renter(
            ["/usr/bin/python3", os.path.join(HERE, "account_service.py"), "--listen", FAR_SERVICE,
             "--port", str(svc.port), "--cert", svc.cert.cert, "--key", svc.cert.key,
             "--scenario", svc.scenario_path, "--journal", svc.journal_path]),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        assert self.far_service.stdout.readline().strip() == b"ready"
        self.world.point_host(svc.host, FAR_SERVICE)

    def sign_in(self, password):
        """A second `connect 1912` with `password`."""
        return self.world.run("connect", "1912", tty=True, script=[("Password", password + "\n")],
                              timeout=120)

    def sent_through_tunnel(self):
        """A ping to OUTSIDE4 goes through the tunnel: the daemon counts its bytes."""
        before = self.lab.child_bytes()
        if before is None or self.ping(OUTSIDE4, count=3)[0] != 0:
            return False
        return self.lab.child_bytes()[1] >= before[1] + PING_BYTES

    def nothing_in_the_clear(self, up=True):
        """Pings to the outside hosts that can only reach them around the tunnel fail: IPv6 (the
        tunnel carries none), bound to the link or not, and while the tunnel is lost IPv4 too. While
        it is up, IPv4 bound to the link or to the link's address may find its way into the tunnel
        (with ESP in the kernel, a route of the tunnel's own lies on the link); the capture tells
        whether anything went out in the clear. None, or what answered."""
        targets = [OUTSIDE6, OUTSIDE6 + " -I labc0", OUTSIDE4 + " -I labc0",
                   OUTSIDE4 + " -I " + L.CLIENT_ADDR]
        if not up:
            targets.append(OUTSIDE4)
        for target in targets:
            status, out = self.ping(target)
            if status == 0 and not (up and target.startswith(OUTSIDE4)):
                return "%s answered: %s" % (target, out)
        return None

    def in_the_clear(self):
        return self.reachable(OUTSIDE4) and self.reachable(OUTSIDE6)

    def lose_the_server(self):
        """The server dies; a rekey makes the daemon find out at once."""
        self.server_dies_quietly()
        self.lab.client_swanctl("--rekey", "--ike", "brenvik", check=False, timeout=20)
        assert wait_until(self.lost, 30), self.lab.list_sas()

    def server_dies_quietly(self):
        """The server dies and nothing tells the daemon yet: the tunnel still looks up."""
        os.kill(self.lab.responder_charon(), signal.SIGKILL)
        self.lab.responder.wait()
        self.lab.responder = None
        if self.kernel_esp:  # a dead server's kernel answers no ESP either
            self.lab.rsh("ip xfrm state flush && ip xfrm policy flush")

    def sa(self):
        """The IKE_SA's and its child's unique ids and the child's SPIs, while the tunnel is up."""
        sas = self.lab.list_sas()
        child = self.lab.installed_child(sas)
        assert child is not None, sas
        return (sas["brenvik"]["uniqueid"], child["uniqueid"], child["spi-in"], child["spi-out"])

    def lost_status(self):
        """status_lines() while the server stays away: the line that says the last attempt went
        unanswered comes once an attempt has had its time, and is left out here."""
        status, lines = self.status_lines()
        if lines[2:] == [LAST_ATTEMPT % "the server did not answer"]:
            lines = lines[:2]
        return status, lines

    def coming_back_because(self, why):
        """`status` says the tunnel is coming back, and why the last attempt failed."""
        return self.status_lines() == (0, [NO_CONNECTION, HELD_NOTE, LAST_ATTEMPT % why])

    def lost(self):
        """No child SA of the world's daemon is installed (of any IKE_SA, also one being rekeyed:
        the listing waits for an SA that is busy)."""
        r = self.lab.client_swanctl("--list-sas", "--raw")
        return b"state=INSTALLED" not in r.stdout

    def held_machine(self):
        return self.world.sh("nft list table inet brenvik_hold", check=False).returncode == 0

    def status_lines(self):
        r = self.run("status")
        return r.status, [line for line in r.stdout.decode().splitlines() if line]


def assert_nothing_in_the_clear(d, up=True):
    answered = d.nothing_in_the_clear(up=up)
    assert answered is None, "%s\n%s\n%s" % (answered, d.world.sh("nft list ruleset; ip rule; ip route "
                                                             "show table all; ip xfrm policy",
                                                             check=False).stdout.decode(),
                                            d.lab.client_log()[-3000:])


def server_back(d, address=L.RESPONDER_ADDR):
    """The server comes back: it answers IKE once its connection is loaded. (A daemon that answers
    the client's retry in between refuses it for good with NO_PROPOSAL_CHOSEN, which the client
    takes as final: a server has to be ready when it takes IKE again.)"""
    d.lab.rsh("nft add table inet lab-closed && nft add chain inet lab-closed in "
              "'{ type filter hook input priority 0; }' && "
              "nft add rule inet lab-closed in udp dport '{ 500, 4500 }' drop")
    try:
        d.lab.start_responder(address=address, kernel_esp=d.kernel_esp, dns=d.dns)
    finally:
        d.lab.rsh("nft delete table inet lab-closed")


def given_back(d):
    """The moment the user's road returns: the machine is as before the tunnel."""
    assert not d.held_machine()
    assert d.in_the_clear()
    assert not d.world.exists(L.PREFIX + "/run/hold")


def road_interface_bound(d):
    assert d.sent_through_tunnel()


def road_dead_peer_then_back(d):
    d.lose_the_server()
    assert_nothing_in_the_clear(d, up=False)
    status, lines = d.lost_status()
    assert (status, lines) == (0, [NO_CONNECTION, HELD_NOTE]), lines
    time.sleep(5)  # the daemon keeps trying meanwhile
    server_back(d)
    back = time.monotonic()
    assert wait_until(lambda: d.lab.installed_child() is not None, 60), d.lab.client_log()
    print("tunnel back %.1f s after the server" % (time.monotonic() - back))
    assert d.sent_through_tunnel()
    assert d.status_lines() == (0, ["Connected to " + d.lab.host])


def road_server_deletes_it(d):
    d.responder_swanctl("--terminate", "--ike", "lab", "--timeout", "10")
    assert wait_until(lambda: d.lab.installed_child() is not None, 30), d.lab.client_log()
    assert d.sent_through_tunnel()


def road_link_away_then_back(d):
    d.world.sh("ip link set labc0 down")
    try:
        assert_nothing_in_the_clear(d, up=False)
        time.sleep(20)
    finally:
        d.world.sh("ip link set labc0 up")
    assert wait_until(d.sent_through_tunnel, 60, step=1), d.lab.client_log()


def road_disconnect_while_up(d):
    r = d.run("disconnect")
    assert (r.status, r.stdout) == (0, b"")
    given_back(d)


def road_disconnect_while_held(d):
    d.lose_the_server()
    r = d.run("disconnect")
    assert (r.status, r.stdout) == (0, b"")
    given_back(d)
    assert "brenvik" not in d.lab.list_sas()  # no more tries


def road_killed_daemon_while_held_then_disconnect(d):
    d.lose_the_server()
    d.kill_daemon()
    assert_nothing_in_the_clear(d, up=False)
    r = d.run("disconnect")
    assert r.status == 1 and b"ERROR 1761" in r.stdout
    given_back(d)


def road_ipsec_stop_while_held(d):
    d.lose_the_server()
    assert d.lab.ipsec("stop").returncode == 0
    given_back(d)


def road_connect_to_another_server_while_held(d):
    d.lose_the_server()
    d.lab.rsh("ip addr add %s/24 dev labr0" % MOVED_SERVER)
    server_back(d, address=MOVED_SERVER)
    d.world.point_host(d.lab.host, MOVED_SERVER)
    r = L.Served.connect(d)
    assert r.status == 0 and CONNECTED in r.stdout, (r.stdout, d.lab.client_log())
    assert d.lab.list_sas()["brenvik"]["remote-host"] == MOVED_SERVER
    assert d.sent_through_tunnel()
    assert d.nothing_in_the_clear() is None


def road_list_while_held(d):
    d.service_across_the_link()
    d.lose_the_server()
    before = len(d.service.requests("serverlist"))
    r = d.world.run("list", tty=True, script=[("Password", PASSWORD + "\n")], timeout=60)
    assert r.status == 0 and "1912" in r.screen and "Frankfurt" in r.screen, r.screen
    assert len(d.service.requests("serverlist")) == before + 1  # across the link, around the tunnel
    assert_nothing_in_the_clear(d, up=False)  # the run's own requests passed, nothing else
    https = "curl -sS -o /dev/null --max-time 5 https://%s/" % d.service.host
    assert d.world.sh(https, check=False).returncode != 0


def road_failed_connect_while_up(d):
    d.service_across_the_link()
    sa = d.lab.list_sas()["brenvik"]["uniqueid"]
    r = d.sign_in("not-the-password")
    assert r.status == 1 and WRONG_PASSWORD in r.screen, r.screen
    assert d.held_machine()
    assert d.lab.list_sas()["brenvik"]["uniqueid"] == sa  # the same tunnel, untouched
    assert d.sent_through_tunnel()
    assert_nothing_in_the_clear(d)
    assert d.status_lines() == (0, ["Connected to " + d.lab.host])
    d.lose_the_server()  # and it is still the tunnel the user asked for: held when lost
    assert_nothing_in_the_clear(d, up=False)


def road_failed_connect_while_held(d):
    d.service_across_the_link()
    d.lose_the_server()
    r = d.sign_in("not-the-password")
    assert r.status == 1 and WRONG_PASSWORD in r.screen, r.screen  # the service was reached
    assert d.held_machine()
    assert_nothing_in_the_clear(d, up=False)
    assert d.lost_status() == (0, [NO_CONNECTION, HELD_NOTE])


def road_table_removed_by_another_program(d):
    d.world.sh("nft flush ruleset")  # a firewall reload
    assert d.status_lines() == (0, ["Connected to " + d.lab.host, REMOVED_NOTE])
    d.lose_the_server()
    assert d.lost_status() == (0, [NO_CONNECTION, REMOVED_NOTE])


# What a home network asks of a machine's resolver and name services: a router that announces itself
# as a link-local DNS server, mDNS and LLMNR on both families.
LOCAL_NAME_QUERIES = [("%(neighbour)s", 53), ("ff02::fb%%labc0", 5353), ("224.0.0.251", 5353),
                      ("ff02::1:3%%labc0", 5355), ("224.0.0.252", 5355)]
SEND_QUERIES = r"""
import socket, sys
for target in sys.argv[1:]:
    host, port = target.rsplit(",", 1)
    info = socket.getaddrinfo(host, int(port), type=socket.SOCK_DGRAM)[0]
    s = socket.socket(info[0], socket.SOCK_DGRAM)
    if info[0] == socket.AF_INET:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("%s"))
    try:
        s.sendto(b"\x124\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x04host\x03lan\x00\x00\x01\x00\x01", info[4])
    except OSError as e:
        print(target, e)
""" % L.CLIENT_ADDR


# A neighbour solicitation for the address given, to its solicited-node group on labc0.
SOLICIT = r"""
import ipaddress, socket, sys
target = ipaddress.IPv6Address(sys.argv[1]).packed
group = "ff02::1:ff%02x:%02x%02x%%labc0" % tuple(target[13:])
s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, 255)
s.sendto(bytes([135, 0, 0, 0, 0, 0, 0, 0]) + target, (group, 0))
"""


def send_local_name_queries(d):
    targets = [(host % {"neighbour": d.neighbour}) + "," + str(port)
               for host, port in LOCAL_NAME_QUERIES]
    d.world.sh("python3 -c %s %s" % (quote(SEND_QUERIES), " ".join(quote(t) for t in targets)),
               check=False)


def road_local_link_resolvers(d):
    watched = [d.neighbour.split("%")[0], "ff02::fb", "224.0.0.251", "ff02::1:3", "224.0.0.252"]
    with Capture(d.world, watched) as up:
        send_local_name_queries(d)
    d.lose_the_server()
    with Capture(d.world, watched) as held:
        send_local_name_queries(d)
    assert up.seen == held.seen == dict.fromkeys(watched, 0), (up.seen, held.seen)
    # what the link itself needs still passes: a neighbour solicitation
    assert d.world.sh("python3 -c %s %s" % (quote(SOLICIT), d.neighbour.split("%")[0]),
                      check=False).returncode == 0
    r = d.run("disconnect")
    assert r.status == 0
    with Capture(d.world, watched) as given_back:
        send_local_name_queries(d)
    assert all(given_back.seen[a] > 0 for a in watched), given_back.seen  # the capture sees them


def road_sign_on_while_held(d):
    d.lose_the_server()
    page = "https://%s/sso/acme/login" % d.service.host
    d.service.update(orgs={"acme": {"isSsoEnabled": 1, "redirectUrl": page}})
    for action, again in ((["list"], "brenvik list"), (["connect", "1912"], "brenvik connect 1912")):
        r = d.world.run(*action, env={"SUDO_USER": "nobody", "SUDO_UID": "65534"}, timeout=30)
        assert (r.status, r.stdout.decode()) == (1, (
            "\n - ERROR 1824: The sign-on page cannot load while traffic is held back: the tunnel is "
            "lost, and the browser is held back with the rest; run `brenvik disconnect`, then `%s` "
            "again\n" % again)), r.stdout
    assert d.service.requests("ssopage") == []
    assert_nothing_in_the_clear(d, up=False)


def server_moves(d):
    """The lost server's old address is gone for good (nothing answers IKE there any more); it gets
    MOVED_SERVER on the same link."""
    d.lab.rsh("nft add table inet lab-gone && nft add chain inet lab-gone in "
              "'{ type filter hook input priority 0; }' && nft add rule inet lab-gone in ip daddr "
              "%s udp dport '{ 500, 4500 }' drop" % L.RESPONDER_ADDR)
    d.lab.rsh("ip addr add %s/24 dev labr0" % MOVED_SERVER)


def road_server_moves(d):
    d.lose_the_server()
    server_moves(d)
    d.world.point_host(d.lab.host, MOVED_SERVER)
    server_back(d, address=MOVED_SERVER)
    back = time.monotonic()
    assert wait_until(lambda: d.lab.installed_child() is not None, 90), d.lab.client_log()[-3000:]
    print("tunnel back at the moved server %.1f s after it came back" % (time.monotonic() - back))
    assert d.lab.list_sas()["brenvik"]["remote-host"] == MOVED_SERVER
    assert d.sent_through_tunnel()
    assert_nothing_in_the_clear(d)


def road_disconnect_interrupted(d):
    d.server_dies_quietly()  # the delete gets no answer: disconnect waits for it
    r = d.world.sh("timeout --preserve-status -s INT 0.5 %s disconnect" % d.world.bin, check=False)
    assert (r.returncode, r.stdout) == (0, b""), r
    given_back(d)


def road_disconnect_killed_then_again(d):
    d.server_dies_quietly()
    r = d.world.sh("timeout -s KILL 0.5 %s disconnect" % d.world.bin, check=False)
    assert r.returncode == 137, r  # killed in its wait: the connection unloaded, the hold left
    assert d.held_machine()
    r = d.run("disconnect")
    assert (r.status, r.stdout) == (0, b""), r.stdout
    given_back(d)
    r = d.run("disconnect")  # nothing left to give back: as with no connection at all
    assert r.status == 1 and b"ERROR 1763" in r.stdout


def back_by_itself(d, since, bound):
    """The tunnel comes back by itself and carries traffic within `bound` seconds of `since`."""
    # one ping at a time, each given little time to come back: the first answer tells the moment
    answered = "ping -n -c 1 -W 0.3 %s" % L.INNER_ADDR
    assert wait_until(lambda: d.world.sh(answered, check=False).returncode == 0, bound, step=0.05), \
        d.lab.client_log()[-4000:]
    took = time.monotonic() - since
    # the hook puts the hold back in place beside the first packets
    assert wait_until(d.sent_through_tunnel, 10, step=0.5), d.lab.client_log()[-3000:]
    assert d.status_lines() == (0, ["Connected to " + d.lab.host])
    return took


def road_server_refuses_while_it_starts(d, why, refusing, ready):
    """The server restarts and answers IKE before it is ready: refusing() starts it so, ready()
    makes it ready. The tunnel stays held, `status` says why, and it comes back by itself."""
    d.lose_the_server()
    refusing()
    assert wait_until(lambda: d.coming_back_because(why), 20), d.status_lines()
    time.sleep(6)  # longer than one attempt: the daemon takes the refusal as final
    assert_nothing_in_the_clear(d, up=False)
    assert d.coming_back_because(why), d.status_lines()
    ready()
    print("back %.1f s after the server was ready" % back_by_itself(d, time.monotonic(), 45))


def road_server_unconfigured_for_a_while(d):
    road_server_refuses_while_it_starts(
        d, "the server refused the connection's proposals",
        lambda: d.lab.start_responder(load=False, kernel_esp=d.kernel_esp, dns=d.dns),
        d.lab.load_responder)


def road_server_refuses_the_certificate_for_a_while(d):
    road_server_refuses_while_it_starts(
        d, "the server refused the certificate",
        lambda: d.lab.start_responder(client_id="nobody@acme.test", kernel_esp=d.kernel_esp,
                                     dns=d.dns),
        lambda: d.lab.load_responder(client_id=""))


def road_quick_restart(d):
    assert d.sent_through_tunnel()
    d.server_dies_quietly()  # and forgets every SA
    d.lab.start_responder(kernel_esp=d.kernel_esp, dns=d.dns)
    took = back_by_itself(d, time.monotonic(), 10)
    print("traffic again %.1f s after the server's quick restart" % took)


def road_dead_server_noticed(d):
    d.server_dies_quietly()
    died = time.monotonic()
    assert wait_until(d.lost, 15, step=0.2), d.lab.client_log()[-3000:]
    print("the dead server noticed after %.1f s" % (time.monotonic() - died))
    assert_nothing_in_the_clear(d, up=False)
    assert wait_until(lambda: d.coming_back_because("the server did not answer"), 20), \
        d.status_lines()


# Drops 5 % of what crosses the link, each way, at random.
LOSSY_LINK = ("nft add table inet lab-lossy && "
              "nft add chain inet lab-lossy in '{ type filter hook input priority -10; }' && "
              "nft add chain inet lab-lossy out '{ type filter hook output priority -10; }' && "
              "nft add rule inet lab-lossy in iifname labc0 numgen random mod 100 '< 5' drop && "
              "nft add rule inet lab-lossy out oifname labc0 numgen random mod 100 '< 5' drop")


def road_lossy_link(d):
    sa = d.sa()
    d.world.sh(LOSSY_LINK)
    try:
        time.sleep(60)  # idle: only the daemon's checks cross the link
        assert d.sa() == sa, d.lab.client_log()[-3000:]
        r = d.world.sh("ping -n -q -i 0.05 -c 1200 -W 1 %s" % L.INNER_ADDR, check=False, timeout=120)
        assert b" 0 received" not in r.stdout, r.stdout  # busy: traffic through the tunnel all along
        assert d.sa() == sa, d.lab.client_log()[-3000:]
        print(r.stdout.decode().strip().splitlines()[-2])
    finally:
        d.world.sh("nft delete table inet lab-lossy")
    assert d.sent_through_tunnel()


def road_hold_switched_off(d):
    d.lose_the_server()
    assert wait_until(d.in_the_clear, 10)  # as without the hold: lost, the traffic goes around it
    assert not d.held_machine()
    assert d.status_lines() == (0, [NO_CONNECTION])


GIVES_BACK = True  # the road ends with traffic in the clear on purpose: the network given back, a
                   # connect lifting the hold for its sign-in, a request of brenvik's own group
OFF = "hold = no\nreestablish = no\n"
ROADS = {
    # road, the settings (None: as installed), whether it ends with traffic in the clear
    "interface-bound program while up": (road_interface_bound, None, False),
    "dead peer, then back": (road_dead_peer_then_back, None, False),
    "the server deletes the tunnel": (road_server_deletes_it, None, False),
    "the link away for a while": (road_link_away_then_back, None, False),
    "disconnect while up": (road_disconnect_while_up, None, GIVES_BACK),
    "disconnect while held": (road_disconnect_while_held, None, GIVES_BACK),
    "daemon killed while held, then disconnect": (road_killed_daemon_while_held_then_disconnect,
                                                  None, GIVES_BACK),
    "ipsec stop while held": (road_ipsec_stop_while_held, None, GIVES_BACK),
    "connect to another server while held": (road_connect_to_another_server_while_held, None,
                                             GIVES_BACK),
    "list while held": (road_list_while_held, None, GIVES_BACK),
    "a second connect that fails while up": (road_failed_connect_while_up, None, False),
    "a second connect that fails while held": (road_failed_connect_while_held, None, False),
    "the table removed by another program": (road_table_removed_by_another_program, None,
                                             GIVES_BACK),
    "the local link's resolvers while up and held": (road_local_link_resolvers, None, GIVES_BACK),
    "the server back at another address": (road_server_moves, None, False),
    "sign-on while held": (road_sign_on_while_held, None, False),
    "disconnect interrupted": (road_disconnect_interrupted, None, GIVES_BACK),
    "disconnect killed, then again": (road_disconnect_killed_then_again, None, GIVES_BACK),
    "hold and re-establishing switched off": (road_hold_switched_off, OFF, GIVES_BACK),
    "the server answers before it is configured": (road_server_unconfigured_for_a_while, None,
                                                   False),
    "the server refuses the certificate for a while": (
        road_server_refuses_the_certificate_for_a_while, None, False),
    "a quick restart of the server": (road_quick_restart, None, False),
    "a dead server noticed": (road_dead_server_noticed, None, False),
    "a lossy link, idle then busy": (road_lossy_link, None, False),
}
# The roads that time the daemon's own checks: they run with its retransmissions as installed.
INSTALLED_TIMING = {"a quick restart of the server", "a dead server noticed",
                    "a lossy link, idle then busy"}


def walk(world, road, kernel_esp=False, setup_check=None):
    """Connects as `road` says, then walks it under a capture on the link: while held, nothing goes
    around the tunnel, and unless the road ends with traffic in the clear, the capture saw none.
    setup_check(d) runs on the connected lab first."""
    step, settings, gives_back = ROADS[road]
    held = settings is None
    with Held(world, settings, kernel_esp=kernel_esp, installed_timing=road in INSTALLED_TIMING) as d:
        if setup_check is not None:
            setup_check(d)
        assert d.held_machine() == held
        with Capture(world) as capture:
            if held:
                assert d.nothing_in_the_clear() is None
            step(d)
        if held and not gives_back:
            # nothing went out in the clear on the link, up, lost or coming back
            assert capture.seen == {OUTSIDE4: 0, OUTSIDE6: 0}, capture.seen
