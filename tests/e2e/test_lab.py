"""The tunnel lab itself: the private daemon layout, the responder and a tunnel between them."""

import os
import subprocess

import lab as L
import pytest
from support import alive, host_charons


def host_network():
    """What must never change on the machine itself: IPsec policies, routes, rules."""
    return [subprocess.run(cmd, capture_output=True, timeout=10).stdout
            for cmd in (["ip", "xfrm", "policy"], ["ip", "route", "show", "table", "all"], ["ip", "rule"])]


@pytest.fixture
def host_untouched():
    before = host_network()
    pid_file_before = os.path.exists("/run/charon.pid")
    yield
    assert host_network() == before
    assert os.path.exists("/run/charon.pid") == pid_file_before
    assert host_charons() == []


@pytest.mark.parametrize("kind", ["rsa", "ec"])
def test_private_daemon_carries_traffic_through_the_tunnel(world, host_untouched, kind):
    lab = L.TunnelLab(world, kind=kind)
    try:
        lab.start_responder()

        # Output captured through pipes: this returns only if the daemon keeps none of them.
        started = lab.ipsec("start", timeout=15)
        assert started.returncode == 0, started.stderr
        pid = lab.client_pid()
        assert pid is not None
        with open(f"/proc/{pid}/comm") as f:
            assert f.read().strip() == "charon"
        assert os.readlink(f"/proc/{pid}/ns/net") == os.readlink(f"/proc/{world.pid}/ns/net")
        for fd in (0, 1, 2):
            assert not os.readlink(f"/proc/{pid}/fd/{fd}").startswith("pipe:"), fd
        assert world.exists(L.CLIENT_SOCKET)

        again = lab.ipsec("start", timeout=15)
        assert again.returncode == 0 and lab.client_pid() == pid

        lab.load_client_conn()
        sa = lab.wait_child_installed()
        assert (sa["local-id"], sa["remote-id"]) == ("alice@acme.test", "lab" + L.SERVER_BASE)
        assert sa["local-vips"] == ["198.51.100.1"]
        before = lab.child_bytes()
        ping = lab.ping(count=3)
        assert ping.returncode == 0, ping.stdout + ping.stderr
        after = lab.child_bytes()
        assert after[0] > before[0] and after[1] > before[1], (before, after)

        stopped = lab.ipsec("stop", timeout=15)
        assert stopped.returncode == 0
        assert not world.exists(L.CLIENT_PIDFILE)
        assert not world.exists(L.CLIENT_SOCKET)
        assert not alive(pid)
        assert lab.ipsec("status").returncode == 3
        assert lab.ipsec("stop").returncode == 0  # nothing left to stop
    finally:
        lab.close()


@pytest.mark.parametrize("setup, expected", [
    ("other identity", "public key found for 'lab" + L.SERVER_BASE + "'"),
    ("no responder", "giving up after 1 retransmits"),
])
def test_tunnel_never_comes_up(world, host_untouched, setup, expected):
    lab = L.TunnelLab(world)
    try:
        if setup == "other identity":
            lab.start_responder(server_host="other" + L.SERVER_BASE)
        lab.client_retransmit(tries=1, timeout=0.5)
        assert lab.ipsec("start", timeout=15).returncode == 0
        lab.load_client_conn()
        with pytest.raises(L.LabError):
            lab.wait_child_installed(timeout=4)
        assert expected in lab.client_log()
        assert lab.installed_child() is None
    finally:
        lab.close()


@pytest.mark.parametrize("kind", ["rsa", "ec"])
@pytest.mark.parametrize("legacy", [False, True])
def test_bundles_hold_user_certificate_ca_and_key_in_that_order(world, kind, legacy):
    lab = L.TunnelLab(world)
    try:
        bundle = lab.bundle(kind=kind, legacy=legacy)
        args = ["openssl", "pkcs12", "-in", bundle.path, "-info", "-nodes",
                "-passin", "pass:" + bundle.password]
        if legacy:
            args.append("-legacy")
        info = subprocess.run(args, capture_output=True, text=True, timeout=20, check=True)
        text = info.stdout + info.stderr
        bags = [line.split(":")[0] for line in text.splitlines()
                if line.startswith(("Certificate bag", "Shrouded Keybag"))]
        assert bags == ["Certificate bag", "Certificate bag", "Shrouded Keybag"], text
        subjects = [line for line in info.stdout.splitlines() if line.startswith("subject=")]
        assert subjects == ["subject=CN = alice@acme.test", "subject=CN = lab Root CA"]
        assert ("pbeWithSHA1And40BitRC2-CBC" in text) == legacy, text
        assert ("MAC: sha256" in text) == (not legacy), text
    finally:
        lab.close()
