"""The Debian package: lintian-clean, and installed, used and purged with dpkg inside a throwaway
world whose /usr, /usr/local, /etc and /var are overlays, so nothing of the machine changes.

In the world, the installed /usr/bin/brenvik and the layout that the package's postinst set up run
the demo's main job against a real VPN server (tests/world/lab.py).
"""

import glob
import gzip
import hashlib
import io
import os
import re
import stat
import subprocess
import sys
import tarfile

import pytest

from probes import completion_argv, parse_completion
from support import SOURCE_DIR, alive

sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))

import demo  # noqa: E402
from world import World  # noqa: E402

OVERLAYS = ("/usr", "/usr/local", "/etc", "/var")
BIN = "/usr/bin/brenvik"
LAYOUT = "/usr/local/brenvik/strongswan"
PROFILE = "/usr/local/brenvik/.brenvik.conf"
LOG = "/var/log/brenvik.log"
MAN_PAGE = "/usr/share/man/man1/brenvik.1.gz"
ACTIONS = ["init", "list", "connect", "status", "disconnect"]


def setting(name):
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"{name} is not set (CTest sets it)")
    return value


@pytest.fixture(scope="module")
def deb():
    path = setting("BRENVIK_DEB")
    assert os.path.isfile(path), "the package was not built: %s" % path
    return path


def package_files(deb):
    """The absolute paths the package holds: (files and links, its own directories)."""
    with tarfile.open(fileobj=io.BytesIO(_fsys_tar(deb))) as tar:
        members = tar.getmembers()
    files = [m.name.lstrip(".") for m in members if not m.isdir()]
    dirs = [m.name.lstrip(".").rstrip("/") for m in members if m.isdir() and "brenvik" in m.name]
    return files, dirs


def _fsys_tar(deb):
    return subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True, check=True).stdout


def control_field(deb, field):
    return subprocess.run(["dpkg-deb", "-f", deb, field], capture_output=True,
                          check=True).stdout.decode().strip()


# ---- the machine stays as it was -------------------------------------------------------------
def host_state(deb):
    """What the package could change on the machine: its files, the layout and profile, the log,
    dpkg's record of it. A file is its size and digest, a directory its entries."""
    files, dirs = package_files(deb)
    paths = set(files) | set(dirs) | {"/usr/local/brenvik", LOG}
    for root, subdirs, names in os.walk("/usr/local/brenvik"):
        paths.update(os.path.join(root, n) for n in subdirs + names)
    info = "/var/lib/dpkg/info"
    paths.update(os.path.join(info, n) for n in os.listdir(info) if n.startswith("brenvik."))
    state = {p: _path_state(p) for p in sorted(paths)}
    with open("/var/lib/dpkg/status", encoding="utf-8", errors="replace") as f:
        state["dpkg status names brenvik"] = "\nPackage: brenvik\n" in "\n" + f.read()
    return state


def _path_state(path):
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    if stat.S_ISDIR(st.st_mode):
        return ("dir", st.st_mode, sorted(os.listdir(path)))
    if stat.S_ISREG(st.st_mode):
        with open(path, "rb") as f:
            return ("file", st.st_mode, hashlib.sha256(f.read()).hexdigest())
    return ("other", st.st_mode)


@pytest.fixture
def host_unchanged(deb):
    """Yields a check that the machine is as it was; the check runs once more at the end."""
    before = host_state(deb)

    def check():
        after = host_state(deb)
        changed = {p: (before[p], after.get(p)) for p in before if before[p] != after.get(p)}
        assert not changed, "the machine changed: %r" % changed

    yield check
    check()


# ---- the world ---------------------------------------------------------------------------------
@pytest.fixture
def world(host_unchanged):
    w = World(bin_path=BIN, overlays=OVERLAYS)
    try:
        yield w
    finally:
        w.close()


def overlay_mounts(world):
    """The mount points of the world's overlays."""
    with open("/proc/%d/mountinfo" % world.pid) as f:
        return {line.split()[4] for line in f if " - overlay " in line}


def sh(world, command, timeout=300):
    r = world.sh(command, check=False, timeout=timeout)
    assert r.returncode == 0, "%s: %s%s" % (command, r.stdout.decode(errors="replace"),
                                             r.stderr.decode(errors="replace"))
    return r.stdout.decode()


def dpkg_status(world):
    r = world.sh("dpkg-query -W -f '${Status}' brenvik", check=False)
    return r.stdout.decode().strip() if r.returncode == 0 else "not known"


def strays(world):
    """Processes in the world that the test did not start itself (the account service)."""
    ours = {p.pid for p in world.spawned}
    return [pid for pid in world.world_pids() if pid not in ours and alive(pid)]


def install(world, deb):
    sh(world, "dpkg -i %s" % deb)
    assert dpkg_status(world) == "install ok installed"


# ---- tests -----------------------------------------------------------------------------------------
def test_lintian_reports_no_error_and_no_warning(deb):
    r = subprocess.run(["lintian", "--fail-on", "error,warning", "--info", deb], capture_output=True)
    out = r.stdout.decode()
    sys.stdout.write(out)
    assert r.returncode == 0, out + r.stderr.decode()
    assert not re.search(r"^[EW]: ", out, re.M), out
    # A warning may be overridden, but only with its reason on the line above.
    with tarfile.open(fileobj=io.BytesIO(_fsys_tar(deb))) as tar:
        names = tar.getnames()
        path = "./usr/share/lintian/overrides/brenvik"
        lines = tar.extractfile(path).read().decode().splitlines() if path in names else []
    for i, line in enumerate(lines):
        if line.strip() and not line.startswith("#"):
            assert i > 0 and re.match(r"# \S", lines[i - 1]), "override without a reason: %r" % line


def machine_release():
    """(ID, VERSION_ID) of the machine this runs on, from its real /etc/os-release."""
    with open("/etc/os-release") as f:
        fields = dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)
    return fields.get("ID", "").strip('"'), fields.get("VERSION_ID", "").strip('"')


def test_the_project_version_is_the_package_changelog_and_man_page_version(deb):
    version = setting("BRENVIK_VERSION")
    deb_version = setting("BRENVIK_DEB_VERSION")
    # one package per Debian release, built on it: the revision names the build machine's release
    distro, release = machine_release()
    if distro == "debian" and release.isdigit():
        assert deb_version == "%s-1~deb%s" % (version, release)
    assert deb_version.startswith(version + "-")
    assert control_field(deb, "Version") == deb_version
    assert os.path.basename(deb) == "brenvik_%s_%s.deb" % (deb_version,
                                                           control_field(deb, "Architecture"))
    with tarfile.open(fileobj=io.BytesIO(_fsys_tar(deb))) as tar:
        changelog = gzip.decompress(tar.extractfile("./usr/share/doc/brenvik/changelog.Debian.gz").read())
        page = gzip.decompress(tar.extractfile("." + MAN_PAGE).read())
        copyright = tar.extractfile("./usr/share/doc/brenvik/copyright").read().decode()
    assert changelog.decode().startswith("brenvik (%s) " % deb_version)
    # the licence, machine-readable
    assert copyright.startswith("Format: https://www.debian.org/doc/packaging-manuals/"
                                "copyright-format/1.0/\n")
    assert re.search(r"^Files: \*\nCopyright: .+\nLicense: Apache-2\.0$", copyright, re.M)
    assert re.search(rb'^\.TH "brenvik" "1" "[^"]*" "brenvik %s"$' % re.escape(version.encode()),
                     page, re.M)


# ---- the libraries loaded at run time ---------------------------------------------------------
# libcurl's options, info codes and struct fields that the code names, each with the libcurl
# release that added it (libcurl's manual pages, "Availability"). A name the code uses that is not
# here fails the test below: its release must be looked up and added.
CURL_NAMES_ADDED_IN = {
    "CURLOPT_URL": "7.1", "CURLOPT_HTTPHEADER": "7.1", "CURLOPT_ERRORBUFFER": "7.1",
    "CURLOPT_WRITEFUNCTION": "7.1", "CURLOPT_POST": "7.1", "CURLOPT_POSTFIELDS": "7.1",
    "CURLOPT_CONNECTTIMEOUT": "7.7", "CURLOPT_WRITEDATA": "7.9.7", "CURLOPT_CAINFO": "7.4.2",
    "CURLOPT_SSL_VERIFYPEER": "7.4.2", "CURLOPT_SSL_VERIFYHOST": "7.8.1",
    "CURLOPT_HTTPGET": "7.8.1", "CURLOPT_CAPATH": "7.9.8", "CURLOPT_NOSIGNAL": "7.10",
    "CURLOPT_SHARE": "7.10", "CURLOPT_SSL_CTX_FUNCTION": "7.10.6",
    "CURLOPT_MAXFILESIZE_LARGE": "7.11.0", "CURLOPT_POSTFIELDSIZE_LARGE": "7.11.1",
    "CURLOPT_PROTOCOLS_STR": "7.85.0",
    "CURLINFO_RESPONSE_CODE": "7.10.8",
    "CURLSHOPT_SHARE": "7.10", "CURLSHOPT_LOCKFUNC": "7.10", "CURLSHOPT_UNLOCKFUNC": "7.10",
    "CURLSHOPT_USERDATA": "7.10",
    "CURL_LOCK_DATA_DNS": "7.10.3", "CURL_LOCK_DATA_SSL_SESSION": "7.10.3",
    "CURL_LOCK_DATA_LAST": "7.10.3", "CURL_LOCK_DATA_CONNECT": "7.57.0",
    "CURLUPART_URL": "7.62.0",
    # curl_version_info()'s built-in CA file and directory (CURLVERSION_SEVENTH)
    "cainfo": "7.70.0", "capath": "7.70.0",
}
CURL_NAME = re.compile(r"\b(?:CURL(?:OPT|INFO|SHOPT|UPART|SSLOPT|_SSLVERSION|_HTTP_VERSION|PROTO)"
                       r"|CURL_LOCK_DATA)_[A-Z0-9_]+\b|->(?:cainfo|capath)\b")


def version_at_least(a, b):
    return subprocess.run(["dpkg", "--compare-versions", a, "ge", b]).returncode == 0


def highest(versions):
    top = versions[0]
    for v in versions[1:]:
        if not version_at_least(top, v):
            top = v
    return top


def source_text(*paths):
    text = ""
    for path in paths:
        with open(os.path.join(SOURCE_DIR, path)) as f:
            text += f.read()
    return text


def symbol_versions(package_glob):
    """{symbol: the lowest package version that has it} from the machine's dpkg symbols file."""
    files = glob.glob("/var/lib/dpkg/info/%s.symbols" % package_glob)
    assert files, "no symbols file for %s" % package_glob
    versions = {}
    with open(files[0]) as f:
        for line in f:
            m = re.match(r"^ (\w+)@\S+ (\S+)", line)
            if m:
                versions[m.group(1)] = m.group(2)
    return versions


def depends_versions(deb):
    """{package: its version bound or ""} of the package's Depends, alternatives flattened."""
    found = {}
    for item in re.split(r"[,|]", control_field(deb, "Depends")):
        m = re.match(r"^\s*([a-z0-9.+-]+)(?:\s*\(\s*>=\s*([^)\s]+)\s*\))?", item)
        found[m.group(1)] = m.group(2) or ""
    return found


def test_depends_names_the_shared_cxx_runtime_and_the_lowest_libcurl_and_openssl(deb):
    depends = depends_versions(deb)
    print(control_field(deb, "Depends"))
    # the C++ runtime is Debian's shared one, found by dpkg-shlibdeps
    assert "libstdc++6" in depends and "libgcc-s1" in depends, depends

    # libcurl: what the loader binds (each symbol's first release, from Debian's symbols file)
    # and what the code sets (each option's first release)
    code = source_text("src/platform/curl_api.cpp", "src/platform/curl_api.h",
                       "src/platform/https.cpp")
    bound = re.findall(r'\.bind\("(curl_\w+)"', code)
    assert len(bound) >= 10, bound
    known = symbol_versions("libcurl4*")
    missing = [s for s in bound if s not in known]
    assert not missing, "libcurl lacks %s" % missing
    used = {m.lstrip("->") for m in CURL_NAME.findall(code)}
    unknown = sorted(used - set(CURL_NAMES_ADDED_IN))
    assert not unknown, "look up the libcurl release that added %s" % unknown
    curl_needs = highest([known[s] for s in bound] + [CURL_NAMES_ADDED_IN[n] for n in used])

    # OpenSSL: every entry point of libcrypto and libssl that the loader binds
    code = source_text("src/platform/openssl_api.h")
    bound = re.findall(r"\bF\((\w+)\)", code)
    assert len(bound) >= 10, bound
    known = symbol_versions("libssl3*")
    missing = [s for s in bound if s not in known]
    assert not missing, "OpenSSL lacks %s" % missing
    openssl_needs = highest([known[s] for s in bound])

    print("libcurl needs %s, OpenSSL %s" % (curl_needs, openssl_needs))
    # named with exactly those versions: high enough for the code, and no higher than it needs
    assert depends.get("libcurl4") == curl_needs, depends
    assert depends.get("libssl3") == openssl_needs, depends


def test_installed_files_man_page_and_completion(world, deb, host_unchanged):
    assert overlay_mounts(world) >= set(OVERLAYS)
    install(world, deb)
    host_unchanged()  # installed in the world only

    assert sh(world, "dpkg -S %s" % BIN).strip() == "brenvik: %s" % BIN
    for path in (LAYOUT + "/sbin/ipsec", LAYOUT + "/sbin/updown", LAYOUT + "/etc/strongswan.conf"):
        assert os.access(world.path(path), os.R_OK), path
    assert os.access(world.path(LAYOUT + "/sbin/ipsec"), os.X_OK)
    assert os.access(world.path(LAYOUT + "/sbin/updown"), os.X_OK)
    assert stat.S_IMODE(os.stat(world.path(LAYOUT + "/run")).st_mode) == 0o700
    # every template of the source tree ships beside the installer, and what the two programs
    # source is in the layout's lib/
    templates = sorted(os.listdir(os.path.join(SOURCE_DIR, "scripts", "layout")))
    assert sorted(os.listdir(world.path("/usr/lib/brenvik/layout"))) == templates
    for path in [LAYOUT + "/lib/" + name for name in templates if name.endswith(".sh")]:
        assert stat.S_IMODE(os.stat(world.path(path)).st_mode) == 0o644, path

    # man finds the page by name, and it renders cleanly at 80 columns
    assert sh(world, "man -w brenvik").strip() == MAN_PAGE
    r = world.sh("MANWIDTH=80 MANPAGER=cat man --warnings -l %s" % MAN_PAGE, check=False)
    assert (r.returncode, r.stderr) == (0, b"")
    assert b"FAILURE CODES" in r.stdout

    # bash-completion's loader finds the installed completion on first use
    r = subprocess.run(world.enter(completion_argv("loader", ["brenvik", ""])), capture_output=True,
                       env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root"})
    assert r.returncode == 0, r.stderr
    assert parse_completion(r.stdout) == ("complete -F _brenvik brenvik", ACTIONS)

    # the installed binary runs: without an action it shows its usage text
    r = world.run()
    assert r.status == 0 and b"Usage: brenvik [action] [options]" in r.stderr

    # and so it does on this machine's own platform (Debian 12 or 13), read from the machine's
    # real os-release: the world's /etc/os-release is the distribution's usual link into /usr
    assert machine_release() in {("debian", "12"), ("debian", "13")}, machine_release()
    world.remove("/etc/os-release")
    os.symlink("../usr/lib/os-release", world.path("/etc/os-release"))
    with open("/usr/lib/os-release", "rb") as f:
        assert world.read("/etc/os-release") == f.read()
    r = world.run()
    assert (r.status, r.stdout) == (0, b""), r.stdout
    assert b"Usage: brenvik [action] [options]" in r.stderr


def test_main_job_with_the_installed_package_then_upgrade_remove_and_purge(world, deb,
                                                                          host_unchanged):
    install(world, deb)
    lab, _ = demo.set_up(world, install_layout=False)
    try:
        demo.main_job(world, lab)
        daemon = lab.client_pid()
        assert daemon in world.charons(), "the main job leaves the private daemon running"
        host_unchanged()

        # an upgrade (the same package again) keeps the daemon and the layout
        install(world, deb)
        assert world.charons() == [daemon]
        assert world.exists(LAYOUT + "/sbin/ipsec")

        # removal stops the daemon and removes binary and layout; the profile stays
        sh(world, "dpkg --remove brenvik")
        assert dpkg_status(world) == "deinstall ok config-files"
        assert world.charons() == []
        assert strays(world) == []
        assert not world.exists(BIN) and not world.exists(LAYOUT)
        assert world.exists(PROFILE)

        # installed again, daemon started; a purge then leaves nothing behind
        install(world, deb)
        sh(world, LAYOUT + "/sbin/ipsec start")
        assert world.charons()
        sh(world, "dpkg --purge brenvik")
        assert dpkg_status(world) == "not known"
        assert world.charons() == []
        assert strays(world) == []
        files, dirs = package_files(deb)
        left = [p for p in files + dirs + ["/usr/local/brenvik", LOG] if world.exists(p)]
        assert left == []
    finally:
        lab.close()
