"""Debian 13 (trixie): brenvik built, unit-tested, packaged, installed and used on that release.

The world's root is a Debian 13 system made from Debian's packages (tests/world/release_world.py;
cached, rebuilt when its package list changes). Inside it, with the release's own compiler and
libraries, brenvik is built from this source tree with warnings as errors, its unit tests run, and
its package (version 1.0-1~deb13) is made with cpack, installed with apt-get (the world has no
network: every dependency must already be there under the release's own names), and the installed
binary and layout run the demo's main job against the lab's VPN server: init, list, connect with a
real tunnel, DNS through it, status, ping, disconnect. Then the package is removed and purged.
Installed again, it gives the release's own systemd-resolved the tunnel's DNS servers (the DNS
table's road: up, held, after).
The VPN server is the machine's own strongSwan, in the lab's namespaces.
"""

import os
import re
import sys

import pytest
from support import SOURCE_DIR

sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))

import demo  # noqa: E402
from lab import INNER_ADDR  # noqa: E402
from name_roads import road_every_name  # noqa: E402
from release_world import ReleaseWorld, cached_root  # noqa: E402

BUILD = "/var/tmp/brenvik-build"
BIN = "/usr/bin/brenvik"
LAYOUT = "/usr/local/brenvik/strongswan"
LOG = "/var/log/brenvik.log"
USAGE = b"Usage: brenvik [action] [options]"


def sh(world, command, timeout=300):
    r = world.sh(command, check=False, timeout=timeout)
    out = (r.stdout + r.stderr).decode(errors="replace")
    assert r.returncode == 0, "%s:\n%s" % (command, out[-6000:])
    return r.stdout.decode(errors="replace")


def dpkg_status(world):
    r = world.sh("dpkg-query -W -f '${Status}' brenvik", check=False)
    return r.stdout.decode().strip() if r.returncode == 0 else "not known"


@pytest.fixture(scope="module")
def world():
    w = ReleaseWorld(cached_root())
    try:
        yield w
    finally:
        w.close()


@pytest.fixture(scope="module")
def deb(world):
    """Builds brenvik in the world and makes its package; returns the package's path there."""
    src = SOURCE_DIR
    sh(world, "cmake -S %s -B %s -DBRENVIK_WERROR=ON >/dev/null" % (src, BUILD), timeout=300)
    sh(world, "cmake --build %s -j%d" % (BUILD, os.cpu_count() or 2), timeout=1800)
    unit = sh(world, "ctest --test-dir %s -L unit -j%d --output-on-failure"
              % (BUILD, os.cpu_count() or 2), timeout=600)
    assert re.search(r"100% tests passed, 0 tests failed out of [1-9]", unit), unit[-3000:]
    sh(world, "cpack -G DEB --config %s/CPackConfig.cmake -B %s/package >/dev/null" % (BUILD, BUILD),
       timeout=600)
    found = sh(world, "ls %s/package/*.deb" % BUILD).split()
    assert len(found) == 1, found
    return found[0]


def field(world, deb, name):
    return sh(world, "dpkg-deb -f %s %s" % (deb, name)).strip()


def test_the_world_is_debian_13_with_its_own_toolchain_and_strongswan_6(world):
    release = world.read("/etc/os-release").decode()
    assert re.search(r'^ID=debian$', release, re.M) and re.search(r'^VERSION_ID="13"$', release, re.M)
    versions = dict(line.split("\t") for line in sh(world, (
        "dpkg-query -W -f '${Package}\\t${Version}\\n' g++-14 libssl-dev libcurl4-openssl-dev "
        "libutf8proc-dev strongswan-charon")).splitlines())
    print(versions)
    assert versions["strongswan-charon"].startswith("6."), versions
    assert versions["libssl-dev"].startswith("3.5"), versions


def test_package_version_names_the_release_and_its_dependencies_are_the_releases(world, deb):
    assert os.path.basename(deb) == "brenvik_1.0-1~deb13_amd64.deb"
    assert field(world, deb, "Version") == "1.0-1~deb13"
    depends = field(world, deb, "Depends")
    print(depends)
    # shlibdeps names Debian 13's utf8proc and the shared C++ runtime; OpenSSL and libcurl, loaded
    # when first needed, keep the names (and lowest versions) that Debian 13's 64-bit time packages
    # provide with their own versions, which the installation below relies on
    assert re.search(r"\blibutf8proc3\b", depends), depends
    assert re.search(r"\blibstdc\+\+6\b", depends) and re.search(r"\blibgcc-s1\b", depends), depends
    assert "libssl3 (>= 3.0.0)" in depends and "libcurl4 (>= 7.85.0)" in depends, depends
    assert "libutf8proc2" not in depends, depends


def test_main_job_with_the_installed_package_then_remove_and_purge(world, deb):
    # no network in the world: apt-get finds every dependency installed already
    sh(world, "DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends %s" % deb)
    assert dpkg_status(world) == "install ok installed"
    assert sh(world, "dpkg-query -W -f '${Version}' brenvik") == "1.0-1~deb13"
    assert world.exists(LAYOUT + "/sbin/ipsec")

    # the platform check reads the release's own os-release and accepts it
    r = world.run()
    assert (r.status, r.stdout) == (0, b""), r
    assert USAGE in r.stderr

    lab, _ = demo.set_up(world, install_layout=False)
    try:
        demo.main_job(world, lab)
        # the release's daemon hands the VPN server's DNS servers to the tunnel hook
        daemon_log = world.read(LAYOUT + "/run/charon.log").decode(errors="replace")
        line = (r"^.* \d+\[CHD\] <brenvik\|\d+> updown: the VPN server's DNS servers in place "
                r"\(file\): %s " % re.escape(INNER_ADDR))
        assert re.search(line, daemon_log, re.M), daemon_log[-3000:]

        sh(world, "DEBIAN_FRONTEND=noninteractive apt-get remove -y brenvik")
        assert dpkg_status(world) == "deinstall ok config-files"
        assert not world.exists(BIN) and not world.exists(LAYOUT)
        sh(world, "DEBIAN_FRONTEND=noninteractive apt-get purge -y brenvik")
        assert dpkg_status(world) == "not known"
        assert not world.exists("/usr/local/brenvik") and not world.exists(LOG)
    finally:
        lab.close()


def test_names_through_the_releases_own_systemd_resolved(world, deb):
    """Debian 13's systemd-resolved, given the DNS servers that strongSwan 6 hands over: every name
    through the tunnel while it is up and while it is held, the LAN's link as before after."""
    sh(world, "DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends %s" % deb)
    try:
        road_every_name(world, "systemd-resolved")
    finally:
        sh(world, "DEBIAN_FRONTEND=noninteractive apt-get purge -y brenvik")
