"""Where the layout's daemon runs ESP: the control script's choice at each start, the setting that
forces it, what the installer keeps, and the clean-up after a daemon that ran on the kernel's ESP
and was killed, which must take out exactly what that daemon made.

The tunnel itself on the kernel's ESP needs a kernel with ESP: tests/vm runs it in a guest.
"""

import os
import subprocess

import lab as L
import pytest
from lab import install_layout
from support import SOURCE_DIR

ESP_SETTING = L.PREFIX + "/etc/esp.conf"
ESP_CHOICE = L.PREFIX + "/run/esp-backend"
ESP_CONF = L.PREFIX + "/run/esp.conf"
KERNEL_ESP = L.PREFIX + "/run/kernel-esp"
KERNEL_PLUGINS = L.PREFIX + "/etc/kernel-esp-plugins"
USERSPACE = "ESP backend: user space (kernel-libipsec): "
KERNEL = "ESP backend: kernel (kernel-netlink): "


def kernel_has_esp():
    """This test's own probe: does the machine's kernel take an AES-GCM ESP state and a dummy
    interface (in a throwaway network namespace)?"""
    r = subprocess.run(["unshare", "--net", "--", "/bin/sh", "-c",
                        "ip xfrm state add src 192.0.2.1 dst 192.0.2.2 proto esp spi 0x200 reqid 2 "
                        "mode tunnel aead 'rfc4106(gcm(aes))' 0x" + "11" * 20 + " 128 && "
                        "ip link add probe0 type dummy"], capture_output=True, timeout=20)
    return r.returncode == 0


@pytest.fixture
def layout(world):
    install_layout(world)
    yield world
    world.sh("%s/sbin/ipsec stop" % L.PREFIX, check=False, timeout=30)


def start(world):
    r = world.sh("%s/sbin/ipsec start" % L.PREFIX, check=False, timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    log = (world.read(L.CLIENT_LOG) or b"").decode()
    decisions = [line for line in log.splitlines() if " ipsec[ESP] ESP backend: " in line]
    assert len(decisions) == 1, log
    choice = world.read(ESP_CHOICE).decode()
    assert choice.endswith("\n") and choice.count("\n") == 1
    # the same line in the log and in the file that connect -d reads
    assert decisions[0].endswith(" ipsec[ESP] " + choice.strip())
    return choice.strip()


def loaded_plugins(world):
    log = (world.read(L.CLIENT_LOG) or b"").decode()
    [line] = [x for x in log.splitlines() if "loaded plugins: " in x]
    return line.split("loaded plugins: ", 1)[1].split()


def test_installer_writes_the_setting_once_and_the_kernel_plugin_list(world):
    install_layout(world)
    assert "\nesp = auto\n" in world.read(ESP_SETTING).decode()
    conf = world.read(L.CLIENT_CONF).decode()
    [load] = [line.split("=", 1)[1].split() for line in conf.splitlines()
              if line.strip().startswith("load =")]
    assert "kernel-libipsec" in load
    assert world.read(KERNEL_PLUGINS).decode().split() == [p for p in load if p != "kernel-libipsec"]
    # an administrator's choice survives the next install (an upgrade)
    world.write(ESP_SETTING, "# mine\nesp = userspace\n")
    install_layout(world)
    assert world.read(ESP_SETTING) == b"# mine\nesp = userspace\n"


@pytest.mark.parametrize("setting, expected", [
    (None, "setting auto; "),
    ("esp = auto\n", "setting auto; "),
    ("esp = userspace\n", "set to userspace in " + ESP_SETTING),
    ("  esp=userspace   # forced\n", "set to userspace in " + ESP_SETTING),
    ("esp = fast\n", "unknown setting 'fast' in %s, read as auto; " % ESP_SETTING),
    ("esp = $(reboot)\n", "unknown setting '??reboot?' in "),  # shown, never run
], ids=["no file", "auto", "userspace", "spacing and comment", "unknown word", "shell text"])
def test_each_start_decides_and_says_why(layout, setting, expected):
    world = layout
    if setting is None:
        world.remove(ESP_SETTING)
    else:
        world.write(ESP_SETTING, setting)
    choice = start(world)
    auto = not setting or "userspace" not in setting
    if auto and kernel_has_esp():
        assert choice.startswith(KERNEL) and expected in choice, choice
        assert "kernel-libipsec" not in loaded_plugins(world)
        return
    assert choice.startswith(USERSPACE) and expected in choice, choice
    if auto:
        # the kernel's own answer is the reason
        assert "the kernel cannot install an AES-GCM ESP state or make a dummy interface: " in choice
    # user space: strongswan.conf's own list, the TUN device, nothing for a kernel clean-up
    assert "kernel-libipsec" in loaded_plugins(world)
    assert "load =" not in world.read(ESP_CONF).decode()
    assert not world.exists(KERNEL_ESP)
    assert "ipsec0:" in world.sh("cat /proc/net/dev").stdout.decode()


def test_kernel_forced_loads_kernel_netlink_alone(layout):
    world = layout
    world.write(ESP_SETTING, "esp = kernel\n")
    choice = start(world)
    assert choice == KERNEL + "set to kernel in " + ESP_SETTING
    plugins = loaded_plugins(world)
    assert "kernel-netlink" in plugins and "kernel-libipsec" not in plugins
    conf = world.read(ESP_CONF).decode()
    assert "install_virtual_ip_on = brenvik0" in conf and "routing_table = 2206" in conf
    assert world.exists(KERNEL_ESP)
    assert "ipsec0:" not in world.sh("cat /proc/net/dev").stdout.decode()
    assert world.sh("%s/sbin/ipsec stop" % L.PREFIX, check=False).returncode == 0
    assert not world.exists(KERNEL_ESP)


# ---- what the clean-up after a killed daemon on the kernel's ESP takes ----------------------------
OURS_AWK = os.path.join(SOURCE_DIR, "scripts", "layout", "kernel-ours.awk")
ME, SERVER = "198.18.0.2", "198.18.0.1"
OTHER_SRC, OTHER_DST = "192.0.2.77", "203.0.113.9"  # another IPsec stack's tunnel on the machine


def line(message, group="IKE", ike=1):
    """A line of the daemon's log about IKE_SA `ike` (None: a line that names none)."""
    return "Dec 17 10:00:02 12[%s] %s%s\n" % (group, "<brenvik|%d> " % ike if ike else "", message)


def sent(me=ME, server=SERVER, ike=1):
    return line("sending packet: from %s[4500] to %s[4500] (276 bytes)" % (me, server), "NET", ike)


def established(unique, spi_in, spi_out, ike=1, prefix=""):
    return line("%sCHILD_SA bvk{%d} established with SPIs %s_i %s_o and TS 198.51.100.1/32 === "
                "0.0.0.0/0" % (prefix, unique, spi_in, spi_out), ike=ike)


def state(src, dst, spi, reqid=1, extra=""):
    return ("src %s dst %s\n\tproto esp spi 0x%s reqid %d mode tunnel\n\treplay-window 0 flag "
            "af-unspec\n%s" % (src, dst, spi, reqid, extra))


def policy(direction, src, dst, tmpl_src, tmpl_dst, extra=""):
    return ("src %s dst %s \n\tdir %s priority 383615 ptype main \n%s\ttmpl src %s dst %s\n\t\t"
            "proto esp reqid 1 mode tunnel\n" % (src, dst, direction, extra, tmpl_src, tmpl_dst))


VIP, ANY = "198.51.100.1/32", "0.0.0.0/0"
OUR_STATES = state(ME, SERVER, "c5d6e7f8") + state(SERVER, ME, "c1a2b3c4")
OUR_POLICIES = (policy("out", VIP, ANY, ME, SERVER) + policy("in", ANY, VIP, SERVER, ME)
                + policy("fwd", ANY, VIP, SERVER, ME))
ALL_OURS = ["state %s %s 0xc5d6e7f8" % (ME, SERVER), "state %s %s 0xc1a2b3c4" % (SERVER, ME),
            "policy out %s %s" % (VIP, ANY), "policy in %s %s" % (ANY, VIP),
            "policy fwd %s %s" % (ANY, VIP)]
UP = sent() + established(1, "c1a2b3c4", "c5d6e7f8")
BETWEEN = "between %s[alice@acme.test]...%s[lab.vpn.brenvik.example]" % (ME, SERVER)


def ike_rekey(old, new, by_server=False, between=BETWEEN):
    """What the daemon logs as IKE_SA `old` is rekeyed into `new`, started by the daemon or by the
    server, up to the old IKE_SA's end: the new IKE_SA sends nothing of its own in it."""
    rekeyed = line("IKE_SA brenvik[%d] rekeyed %s" % (new, between), ike=old)
    deleting = line("deleting IKE_SA brenvik[%d] %s" % (old, between), ike=old)
    if by_server:
        return (line("%s is initiating an IKE_SA" % SERVER, ike=old) + rekeyed + sent(ike=old)
                + line("received DELETE for IKE_SA brenvik[%d]" % old, ike=old) + deleting
                + line("IKE_SA deleted", ike=old) + sent(ike=old))
    return (line("initiating IKE_SA brenvik[%d] to %s" % (new, SERVER), ike=old) + sent(ike=old)
            + rekeyed + deleting + line("sending DELETE for IKE_SA brenvik[%d]" % old, ike=old)
            + sent(ike=old) + line("IKE_SA deleted", ike=old))


def reauthentication(make_before_break, old_goes=True):
    """What the daemon logs as it reauthenticates IKE_SA 1 into IKE_SA 2, whose IKE_AUTH makes
    bvk{2}; with make-before-break the old IKE_SA goes after that, if old_goes."""
    old_ends = (line("deleting IKE_SA brenvik[1] %s" % BETWEEN) + line("sending DELETE for IKE_SA "
                "brenvik[1]") + sent() + line("IKE_SA deleted"))
    new = (sent(ike=2) + line("establishing CHILD_SA bvk{2} reqid 1", ike=2) + sent(ike=2)
           + line("IKE_SA brenvik[2] established %s" % BETWEEN, ike=2)
           + established(2, "09b28a2c", "2017b78b", ike=2))
    if make_before_break:
        return (line("reauthenticating IKE_SA brenvik[1]") + line("initiating IKE_SA brenvik[2] to %s"
                % SERVER) + sent() + new + (old_ends if old_goes else ""))
    return (line("reauthenticating IKE_SA brenvik[1]") + old_ends + line("restarting CHILD_SA bvk")
            + line("initiating IKE_SA brenvik[2] to %s" % SERVER) + sent() + new)


# bvk{2}, the child a CHILD_SA rekey or a reauthentication makes, and all that is ours of it alone
NEW_STATES = state(ME, SERVER, "2017b78b") + state(SERVER, ME, "09b28a2c")
NEW_OURS = (["state %s %s 0x2017b78b" % (ME, SERVER), "state %s %s 0x09b28a2c" % (SERVER, ME)]
            + ALL_OURS[2:])

SELECTIONS = {
    # log, `ip xfrm state`, `ip xfrm policy`, what is taken
    "ours, beside another stack's SAs with our SPIs": (
        UP, state(OTHER_SRC, OTHER_DST, "c5d6e7f8", 4242) + OUR_STATES
        + state(OTHER_DST, OTHER_SRC, "c1a2b3c4", 4242), OUR_POLICIES, ALL_OURS),
    "another stack's policies with our selectors": (
        UP, "", policy("out", VIP, ANY, OTHER_SRC, OTHER_DST)
        + policy("in", ANY, VIP, OTHER_DST, OTHER_SRC), []),
    "a child logged as closed is forgotten": (
        UP + line("closing CHILD_SA bvk{1} with SPIs c1a2b3c4_i (84 bytes) c5d6e7f8_o (84 bytes) "
                  "and TS 198.51.100.1/32 === 0.0.0.0/0"), OUR_STATES, OUR_POLICIES, []),
    "children go with their IKE_SA, not with another": (
        UP + sent(ike=2) + established(2, "0a0b0c0d", "0e0f0a0b", ike=2) + line("IKE_SA deleted"),
        OUR_STATES + state(ME, SERVER, "0e0f0a0b"), "", ["state %s %s 0x0e0f0a0b" % (ME, SERVER)]),
    "a rekeyed child's reqid must match": (
        sent() + line("establishing CHILD_SA bvk{2} reqid 3")
        + established(2, "c1a2b3c4", "c5d6e7f8", prefix="inbound ")
        + established(2, "c1a2b3c4", "c5d6e7f8", prefix="outbound "),
        state(ME, SERVER, "c5d6e7f8", 3) + state(SERVER, ME, "c1a2b3c4", 7), "",
        ["state %s %s 0xc5d6e7f8" % (ME, SERVER)]),
    "marks and interface ids are another stack's": (
        UP, state(ME, SERVER, "c5d6e7f8", extra="\tmark 0x7/0xffffffff\n")
        + state(SERVER, ME, "c1a2b3c4", extra="\tif_id 0x9\n"),
        policy("out", VIP, ANY, ME, SERVER, extra="\tmark 0x7/0xffffffff\n"), []),
    "the endpoints follow the last packet sent (a new address)": (
        UP + sent(me="198.18.7.2"), OUR_STATES + state("198.18.7.2", SERVER, "c5d6e7f8"), "",
        ["state 198.18.7.2 %s 0xc5d6e7f8" % SERVER]),
    "text from the peer adds nothing": (
        line('received end entity cert "CN=x %s"' % established(1, "c1a2b3c4", "c5d6e7f8").strip(),
             "CFG") + sent() + line("received cert request for \"CN=%s\"" % sent().strip()),
        OUR_STATES, OUR_POLICIES, []),
    # An IKE rekey moves the children to the new IKE_SA; the old one is deleted after.
    "children follow an IKE rekey the daemon starts": (
        UP + ike_rekey(1, 2), OUR_STATES, OUR_POLICIES, ALL_OURS),
    "children follow an IKE rekey the server starts (a server named by a DN)": (
        UP + ike_rekey(1, 2, by_server=True, between="between %s[alice@acme.test]...%s[C=NO, O=Acme "
                       "VPN, CN=lab.vpn.brenvik.example]" % (ME, SERVER)),
        OUR_STATES, OUR_POLICIES, ALL_OURS),
    "after an IKE rekey the endpoints are the new IKE_SA's": (
        UP + ike_rekey(1, 2) + sent(me="198.18.7.2", ike=2),
        OUR_STATES + state("198.18.7.2", SERVER, "c5d6e7f8"), "",
        ["state 198.18.7.2 %s 0xc5d6e7f8" % SERVER]),
    "two IKE rekeys with a CHILD_SA rekey between: the child still up": (
        UP + ike_rekey(1, 2) + line("establishing CHILD_SA bvk{2} reqid 1", ike=2) + sent(ike=2)
        + established(2, "09b28a2c", "2017b78b", ike=2, prefix="inbound ")
        + established(2, "09b28a2c", "2017b78b", ike=2, prefix="outbound ")
        + line("closing CHILD_SA bvk{1} with SPIs c1a2b3c4_i (0 bytes) c5d6e7f8_o (0 bytes) and TS "
               "198.51.100.1/32 === 0.0.0.0/0", ike=2) + line("CHILD_SA closed", ike=2)
        + ike_rekey(2, 3), OUR_STATES + NEW_STATES, OUR_POLICIES, NEW_OURS),
    "rekeys crossing: the children follow the IKE_SA kept, not the redundant one": (
        UP + line("initiating IKE_SA brenvik[2] to %s" % SERVER) + sent()
        + line("%s is initiating an IKE_SA" % SERVER)
        + line("detected IKE_REKEY collision with IKE_REKEY") + sent()
        + line("IKE_SA rekey collision won, waiting for delete for redundant IKE_SA brenvik[3]")
        + line("IKE_SA brenvik[2] rekeyed %s" % BETWEEN)
        + line("deleting IKE_SA brenvik[1] %s" % BETWEEN) + sent()
        + line("received DELETE for IKE_SA brenvik[3]", ike=3)
        + line("deleting IKE_SA brenvik[3] between %s[%%any]...%s[%%any]" % (ME, SERVER), ike=3)
        + line("IKE_SA deleted", ike=3) + sent(ike=3) + line("IKE_SA deleted"),
        OUR_STATES, OUR_POLICIES, ALL_OURS),
    "rekeys crossing: the server's rekey completes after its delete of the old IKE_SA": (
        UP + line("initiating IKE_SA brenvik[2] to %s" % SERVER) + sent()
        + line("%s is initiating an IKE_SA" % SERVER)
        + line("detected IKE_REKEY collision with IKE_REKEY") + sent()
        + line("received DELETE for IKE_SA brenvik[1]")
        + line("deleting IKE_SA brenvik[1] %s" % BETWEEN) + line("IKE_SA deleted")
        + line("detected IKE_REKEY collision with IKE_DELETE")
        + line("peer did not notice IKE_SA rekey collision, abort active rekeying")
        + line("IKE_SA brenvik[3] rekeyed %s" % BETWEEN) + sent(),
        OUR_STATES, OUR_POLICIES, ALL_OURS),
    # A reauthentication makes new children on a new IKE_SA; the old ones go with the old IKE_SA.
    "reauthentication, make-before-break: the new child": (
        UP + reauthentication(make_before_break=True), OUR_STATES + NEW_STATES, OUR_POLICIES,
        NEW_OURS),
    "reauthentication, make-before-break, killed before the old IKE_SA went: both children": (
        UP + reauthentication(make_before_break=True, old_goes=False), OUR_STATES + NEW_STATES,
        OUR_POLICIES, NEW_OURS + ALL_OURS[:2]),
    "reauthentication, break-before-make: the new child": (
        UP + reauthentication(make_before_break=False), OUR_STATES + NEW_STATES, OUR_POLICIES,
        NEW_OURS),
    # Were any of these taken for a rekey, bvk{1} would move to IKE_SA 2 (which has sent a packet)
    # and outlive IKE_SA 1.
    "a rekey line that is not the daemon's own moves no child": (
        UP + sent(ike=2) + line("IKE_SA brenvik[2] rekeyed %s" % BETWEEN, ike=None)
        + line("IKE_SA brenvik[2] rekeyed %s" % BETWEEN, "CFG")
        + line("IKE_SA brenvik[2] rekeyed between a peer's words")
        + line('received end entity cert "CN=IKE_SA brenvik[2] rekeyed %s"' % BETWEEN)
        + line("IKE_SA deleted"), OUR_STATES, OUR_POLICIES, []),
    "a rekey into another connection's IKE_SA moves no child": (
        UP + sent(ike=2) + "Dec 17 10:00:02 12[NET] <other|2> sending packet: from %s[4500] to "
        "%s[4500] (276 bytes)\n" % (ME, SERVER) + line("IKE_SA other[2] rekeyed %s" % BETWEEN)
        + line("IKE_SA deleted"), OUR_STATES, OUR_POLICIES, []),
}


@pytest.mark.parametrize("case", list(SELECTIONS), ids=list(SELECTIONS))
def test_clean_up_selects_only_what_is_provably_ours(tmp_path, case):
    log, states, policies, expected = SELECTIONS[case]
    for name, text in (("log", log), ("state", states), ("policy", policies)):
        (tmp_path / name).write_text(text)
    r = subprocess.run(["awk", "-f", OURS_AWK, "part=log", str(tmp_path / "log"), "part=state",
                        str(tmp_path / "state"), "part=policy", str(tmp_path / "policy")],
                       capture_output=True, text=True, check=True)
    assert sorted(r.stdout.splitlines()) == sorted(expected)


def listed_policies(world):
    return world.sh("ip xfrm policy").stdout.decode()


def boot_id():
    with open("/proc/sys/kernel/random/boot_id") as f:
        return f.read().strip()


def test_killed_kernel_daemon_leaves_nothing_of_its_own_and_takes_nothing_else(layout):
    """The kernel's tables as a killed daemon on the kernel's ESP leaves them, next to another IPsec
    stack's policies, routes, rules and an interface named like ours: stop takes out only the
    layout's."""
    world = layout
    out_tmpl = "tmpl src %s dst %s proto esp reqid 1 mode tunnel" % (ME, SERVER)
    in_tmpl = "tmpl src %s dst %s proto esp reqid 1 mode tunnel" % (SERVER, ME)
    other_tmpl = "tmpl src %s dst %s proto esp reqid 4242 mode tunnel" % (OTHER_SRC, OTHER_DST)
    world.sh(" && ".join([
        # the killed daemon's: its policies, its routing table and rules, both families
        "ip xfrm policy add src %s dst %s dir out %s" % (VIP, ANY, out_tmpl),
        "ip xfrm policy add src %s dst %s dir in %s" % (ANY, VIP, in_tmpl),
        "ip xfrm policy add src %s dst %s dir fwd %s" % (ANY, VIP, in_tmpl),
        "ip rule add table 2206 priority 2206",
        "ip route add 0.0.0.0/1 dev lo table 2206",
        "ip -6 rule add table 2206 priority 2206",
        "ip -6 route add 2001:db8::/64 dev lo table 2206",
        # another stack's: other selectors, table 220, and its own brenvik0 (no alias of ours)
        "ip xfrm policy add src 10.9.9.9/32 dst 10.8.0.0/16 dir out " + other_tmpl,
        "ip xfrm policy add src 198.51.100.9/32 dst 0.0.0.0/0 dir out " + other_tmpl,
        "ip rule add table 220 priority 220",
        "ip route add 0.0.0.0/1 dev lo table 220",
        "ip tuntap add dev brenvik0 mode tap",
    ]))
    world.write(L.CLIENT_LOG, UP + sent(ike=2) + line(
        "CHILD_SA bvk{2} established with SPIs 0badbad2_i 0badbad3_o and TS 198.51.100.9/32 === "
        "0.0.0.0/0", ike=2) + line("IKE_SA deleted", ike=2))
    world.write(KERNEL_ESP, "brenvik0 2206 %s\n" % boot_id())

    assert world.sh("%s/sbin/ipsec stop" % L.PREFIX, check=False).returncode == 0
    left = listed_policies(world)
    assert "198.51.100.1" not in left, left
    for other in ("src 10.9.9.9/32 dst 10.8.0.0/16", "src 198.51.100.9/32 dst 0.0.0.0/0"):
        assert other in left, left
    for family in ("-4", "-6"):
        assert "lookup 2206" not in world.sh("ip %s rule" % family).stdout.decode()
        assert world.sh("ip %s route show table 2206" % family).stdout == b""
    assert "lookup 220\n" in world.sh("ip rule").stdout.decode()
    assert b"0.0.0.0/1 dev lo" in world.sh("ip route show table 220").stdout
    assert b"brenvik0" in world.sh("ip -o link").stdout
    assert not world.exists(KERNEL_ESP)

    # The interface goes once it carries the layout's alias, as the one a start makes does.
    world.sh("ip link set brenvik0 alias 'brenvik private IKE daemon'")
    world.write(KERNEL_ESP, "brenvik0 2206 %s\n" % boot_id())
    assert world.sh("%s/sbin/ipsec stop" % L.PREFIX, check=False).returncode == 0
    assert b"brenvik0" not in world.sh("ip -o link").stdout

    # Without the record of a kernel start, nothing of the kind is touched.
    world.sh("ip rule add table 2206 priority 2206")
    assert world.sh("%s/sbin/ipsec stop" % L.PREFIX, check=False).returncode == 0
    assert "lookup 2206" in world.sh("ip rule").stdout.decode()


def test_kernel_tables_are_left_alone_after_a_clean_stop_or_a_reboot(layout):
    """A daemon that ends cleanly took out its own; one of another boot left nothing in this
    kernel: in neither case is a policy or rule removed, even one that the log would call ours."""
    world = layout
    world.write(ESP_SETTING, "esp = kernel\n")
    start(world)
    world.sh("ip xfrm policy add src %s dst %s dir out tmpl src %s dst %s proto esp reqid 1 "
             "mode tunnel && ip -6 rule add table 2206 priority 2207" % (VIP, ANY, ME, SERVER))
    with open(world.path(L.CLIENT_LOG), "a") as f:
        f.write(UP)
    assert world.sh("%s/sbin/ipsec stop" % L.PREFIX, check=False).returncode == 0
    assert not world.exists(KERNEL_ESP)
    assert "src %s dst %s" % (VIP, ANY) in listed_policies(world)
    assert "lookup 2206" in world.sh("ip -6 rule").stdout.decode()

    world.write(L.CLIENT_LOG, UP)
    world.write(KERNEL_ESP, "brenvik0 2206 00000000-0000-0000-0000-000000000000\n")
    assert world.sh("%s/sbin/ipsec stop" % L.PREFIX, check=False).returncode == 0
    assert not world.exists(KERNEL_ESP)
    assert "src %s dst %s" % (VIP, ANY) in listed_policies(world)


def test_kernel_without_its_plugin_list_falls_back_to_user_space(layout):
    """A layout whose installer predates the kernel's list: the daemon still starts, in user space."""
    world = layout
    world.write(ESP_SETTING, "esp = kernel\n")
    world.remove(KERNEL_PLUGINS)
    choice = start(world)
    assert choice == (USERSPACE + "set to kernel in %s; but %s is missing: run "
                      "install-strongswan-layout.sh" % (ESP_SETTING, KERNEL_PLUGINS))
    assert "kernel-libipsec" in loaded_plugins(world)
