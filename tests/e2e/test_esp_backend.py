"""Where the layout's daemon runs ESP: the control script's choice at each start, the setting that
forces it, what the installer keeps, and the clean-up after a daemon that ran on the kernel's ESP
and was killed, which must take out exactly what that daemon made.

The tunnel itself on the kernel's ESP needs a kernel with ESP: tests/vm runs it in a guest.
"""

import subprocess

import lab as L
import pytest
from lab import install_layout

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


# What a daemon on the kernel's ESP logs when its CHILD_SA is up (the SPIs and traffic selectors),
# and lines that look alike but are not the daemon's own.
KILLED_DAEMON_LOG = """\
Dec 17 10:00:00 ipsec[ESP] ESP backend: kernel (kernel-netlink): setting auto
Dec 17 10:00:01 00[DMN] Starting IKE charon daemon (strongSwan 5.9.8, Linux 6.1.0, x86_64)
Dec 17 10:00:02 12[IKE] CHILD_SA bvk{1} established with SPIs c1a2b3c4_i c5d6e7f8_o and TS 198.51.100.1/32 === 0.0.0.0/0
Dec 17 10:00:03 12[IKE] received end entity cert "CN=x CHILD_SA bvk{9} established with SPIs 0badbad0_i 0badbad1_o and TS 10.9.9.9/32 === 10.8.0.0/16"
Dec 17 10:00:04 12[CFG] CHILD_SA bvk{2} established with SPIs 0badbad2_i 0badbad3_o and TS 10.7.7.7/32 === 10.6.0.0/16
"""


def policies(world):
    return world.sh("ip xfrm policy").stdout.decode()


def test_killed_kernel_daemon_leaves_nothing_of_its_own_and_takes_nothing_else(layout):
    """The kernel's tables as a killed daemon on the kernel's ESP leaves them, next to another IKE
    daemon's policies, routes and rules: stop takes out only the layout's."""
    world = layout
    tmpl = "tmpl src 198.18.0.2 dst 198.18.0.1 proto esp reqid 1 mode tunnel"
    world.sh(" && ".join([
        # the killed daemon's: its policies, its routing table and rule
        "ip xfrm policy add src 198.51.100.1/32 dst 0.0.0.0/0 dir out " + tmpl,
        "ip xfrm policy add src 0.0.0.0/0 dst 198.51.100.1/32 dir in " + tmpl,
        "ip xfrm policy add src 0.0.0.0/0 dst 198.51.100.1/32 dir fwd " + tmpl,
        "ip rule add table 2206 priority 2206",
        "ip route add 0.0.0.0/1 dev lo table 2206",
        # another daemon's: other selectors (also those of the look-alike lines), table 220
        "ip xfrm policy add src 10.9.9.9/32 dst 10.8.0.0/16 dir out " + tmpl,
        "ip xfrm policy add src 10.7.7.7/32 dst 10.6.0.0/16 dir out " + tmpl,
        "ip rule add table 220 priority 220",
        "ip route add 0.0.0.0/1 dev lo table 220",
    ]))
    world.write(L.CLIENT_LOG, KILLED_DAEMON_LOG)
    world.write(KERNEL_ESP, "brenvik0 2206\n")
    others = ("src 10.9.9.9/32 dst 10.8.0.0/16", "src 10.7.7.7/32 dst 10.6.0.0/16")

    assert world.sh("%s/sbin/ipsec stop" % L.PREFIX, check=False).returncode == 0
    left = policies(world)
    assert "198.51.100.1" not in left, left
    for other in others:
        assert other in left, left
    rules = world.sh("ip rule").stdout.decode()
    assert "lookup 2206" not in rules and "lookup 220\n" in rules, rules
    assert world.sh("ip route show table 2206").stdout == b""
    assert b"0.0.0.0/1 dev lo" in world.sh("ip route show table 220").stdout
    assert not world.exists(KERNEL_ESP)

    # Without the record of a kernel start, nothing of the kind is touched.
    world.sh("ip rule add table 2206 priority 2206")
    assert world.sh("%s/sbin/ipsec stop" % L.PREFIX, check=False).returncode == 0
    assert "lookup 2206" in world.sh("ip rule").stdout.decode()


def test_kernel_without_its_plugin_list_falls_back_to_user_space(layout):
    """A layout whose installer predates the kernel's list: the daemon still starts, in user space."""
    world = layout
    world.write(ESP_SETTING, "esp = kernel\n")
    world.remove(KERNEL_PLUGINS)
    choice = start(world)
    assert choice == (USERSPACE + "set to kernel in %s; but %s is missing: run "
                      "install-strongswan-layout.sh" % (ESP_SETTING, KERNEL_PLUGINS))
    assert "kernel-libipsec" in loaded_plugins(world)
