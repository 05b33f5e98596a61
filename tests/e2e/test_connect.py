"""`connect` end to end: a user at a terminal, the account service, the world's daemon and a
responder in the tunnel lab. Each run is bounded by the world's time-out; every daemon lives in
the world's or the lab's namespaces and is stopped when the lab closes.
"""

import hashlib
import hmac
import json
import os
import re
import secrets
import subprocess
import time
from urllib.parse import unquote

import lab as L
import pytest
from service import PROFILE, USER, AccountService, write_profile
from support import alive, host_charons, wait_until
from world import CLIENT_ID

CYAN, RED, RESET = b"\x1b[36m", b"\x1b[31m", b"\x1b[0m"
STAMP = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")

SERVER_NAME = "Zürich Nord"
CONTROL_SCRIPT = L.PREFIX + "/sbin/ipsec"

PROMPT = CYAN + b"Enter Password..............: " + RESET
CONNECTING = CYAN + ("\nConnecting to server %s\n\nLoading VPN credentials.......: "
                     % SERVER_NAME).encode() + RESET
LOADED = CYAN + b"Success\n" + RESET
INITIATING = CYAN + b"Initiating VPN connection.....: " + RESET
INITIATED = CYAN + b"Success\n" + RESET
NO_CONNECTION = CYAN + b"\nNo active connection found.\n" + RESET

# What is on the screen before a failure in each stage of the road.
BEFORE_CONSOLE = PROMPT
WHILE_LOADING = PROMPT + CONNECTING
WHILE_INITIATING = PROMPT + CONNECTING + LOADED + INITIATING


def connected(host):
    return CYAN + ("\nConnected to %s\n" % host).encode() + RESET


def failure(code, message):
    return RED + ("\n - ERROR %s: %s\n" % (code, message)).encode() + RESET


def sent_headers(record):
    """The headers brenvik chose, in order: all but Host and Content-Length."""
    return [[k, v] for k, v in record["headerList"] if k not in ("Host", "Content-Length")]


def entries(log):
    """The entry texts of the diagnostic log, without their date and time."""
    out = []
    for line in log.splitlines():
        m = STAMP.match(line)
        assert m, "log line without its header: %r" % line
        out.append(m.group(1))
    return out


class Setup:
    """One world with the tunnel lab and the account service, and the secrets in play."""

    def __init__(self, world, kind):
        self.world = world
        self.lab = L.TunnelLab(world, kind=kind)
        try:
            self.password = "pw-" + secrets.token_urlsafe(10)
            self.token = "tok-" + secrets.token_hex(16)
            self.service = AccountService(world)
            self.service.scenario["users"] = {
                USER: {"password": self.password, "accessToken": self.token}}
            write_profile(world)
            self.use_bundle(self.lab.bundle())
        except BaseException:
            self.lab.close()
            raise

    @property
    def host(self):
        return self.lab.host

    def use_bundle(self, bundle, **details):
        """Serves `bundle` for server 1912 with details built from the lab, changed by `details`
        (a value of None removes that member)."""
        self.bundle = bundle
        d = {"serverName": SERVER_NAME, "userCn": self.lab.user.cn, "caCn": self.lab.ca.cn,
             "pfxPassword": bundle.password}
        d.update(details)
        d = {k: v for k, v in d.items() if v is not None}
        self.secrets = [self.password, self.token, bundle.password]
        if isinstance(d.get("pfxPassword"), str) and d["pfxPassword"]:
            self.secrets.append(d["pfxPassword"])
        self.service.scenario["certificates"] = {
            "1912": {"certificateDetails": d, "pfxFile": bundle.path}}
        self.service.save()

    def connect(self, *extra, timeout=60):
        return self.world.run("connect", "1912", *extra, tty=True,
                              script=[("Enter Password", self.password + "\n")], timeout=timeout)

    def assert_no_secrets(self, result):
        """Neither the typed password, the access token nor a bundle password was shown or logged."""
        for secret in self.secrets:
            assert secret not in result.log, "a secret reached the log"
            assert secret.encode() not in result.stdout, "a secret reached the console"

    def conns(self):
        return self.lab.client_swanctl("--list-conns", check=False).stdout.decode(errors="replace")


@pytest.fixture(autouse=True)
def no_daemon_on_the_machine():
    yield
    assert host_charons() == []


@pytest.fixture
def make_setup(world):
    """Makes Setups in the test's world; their labs close before the world does."""
    made = []

    def make(kind):
        made.append(Setup(world, kind))
        return made[-1]
    try:
        yield make
    finally:
        for s in made:
            s.lab.close()


@pytest.fixture
def setup(make_setup):
    return make_setup("ec")


# ---- credential bundles in any bag order ------------------------------------------------------

def _der(tag, body):
    n = len(body)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + body


def _seq(*items):
    return _der(0x30, b"".join(items))


def _oid(dotted):
    parts = [int(p) for p in dotted.split(".")]
    body = bytes([40 * parts[0] + parts[1]])
    for p in parts[2:]:
        chunk = [p & 0x7F]
        p >>= 7
        while p:
            chunk.append(0x80 | (p & 0x7F))
            p >>= 7
        body += bytes(reversed(chunk))
    return _der(0x06, body)


def _explicit0(body):
    return _der(0xA0, body)


def _octets(data):
    return _der(0x04, data)


def _integer(n):
    return _der(0x02, n.to_bytes((n.bit_length() + 8) // 8, "big"))


DATA = "1.2.840.113549.1.7.1"
CERT_BAG = "1.2.840.113549.1.12.10.1.3"
SHROUDED_KEY_BAG = "1.2.840.113549.1.12.10.1.2"
X509_CERT = "1.2.840.113549.1.9.22.1"
SHA1 = "1.3.14.3.2.26"


def _pkcs12_kdf(password, salt, ident, iterations, size):
    """The key derivation of RFC 7292 appendix B with SHA-1."""
    u, v = 20, 64
    pw = password.encode("utf-16-be") + b"\0\0"

    def stretch(data):
        n = v * -(-len(data) // v)
        return (data * (n // len(data) + 1))[:n]

    block = stretch(salt) + stretch(pw)
    out = b""
    while len(out) < size:
        a = bytes([ident]) * v + block
        for _ in range(iterations):
            a = hashlib.sha1(a).digest()
        out += a
        b = int.from_bytes((a * (v // u + 1))[:v], "big")
        block = b"".join(
            ((int.from_bytes(block[j:j + v], "big") + b + 1) % (1 << (v * 8))).to_bytes(v, "big")
            for j in range(0, len(block), v))
    return out[:size]


def crafted_bundle(lab, roles, password=None):
    """A bundle whose bags are `roles` in that order ("user", "ca", "key", or an Issued
    certificate), in two plain-data content items, certificates plain and the key shrouded
    under the password, with an HMAC-SHA-1 integrity MAC."""
    password = password or secrets.token_urlsafe(12)
    user = lab.user_cert(lab.kind)
    key = subprocess.run(["openssl", "pkcs8", "-topk8", "-in", user.key, "-outform", "DER",
                          "-passout", "pass:" + password], check=True, capture_output=True).stdout

    def bag(role):
        if role == "key":
            return _seq(_oid(SHROUDED_KEY_BAG), _explicit0(key))
        cert = {"user": user, "ca": lab.ca}.get(role, role)
        return _seq(_oid(CERT_BAG), _explicit0(_seq(_oid(X509_CERT), _explicit0(_octets(cert.der())))))

    bags = [bag(r) for r in roles]
    half = (len(bags) + 1) // 2
    items = [_seq(_oid(DATA), _explicit0(_octets(_seq(*part)))) for part in (bags[:half], bags[half:])]
    auth_safe = _seq(*items)
    salt, iterations = secrets.token_bytes(8), 2048
    mac_key = _pkcs12_kdf(password, salt, 3, iterations, 20)
    mac = hmac.new(mac_key, auth_safe, hashlib.sha1).digest()
    pfx = _seq(_integer(3), _seq(_oid(DATA), _explicit0(_octets(auth_safe))),
               _seq(_seq(_seq(_oid(SHA1), b"\x05\x00"), _octets(mac)), _octets(salt), _integer(iterations)))
    path = os.path.join(lab.tmp, "crafted-%s.p12" % secrets.token_hex(4))
    with open(path, "wb") as f:
        f.write(pfx)
    # openssl must read it too, or the bundle, not brenvik, would be at fault
    subprocess.run(["openssl", "pkcs12", "-in", path, "-noout", "-passin", "pass:" + password],
                   check=True, capture_output=True)
    return L.Bundle(path, password, lab.kind, False)


# ---- the tunnel comes up ----------------------------------------------------------------------

def openssl_bundle(lab, *options, password=None):
    """A bundle made by openssl with `options` (bags: user certificate, CA certificate, key)."""
    password = password or secrets.token_urlsafe(12)
    user = lab.user_cert(lab.kind)
    path = os.path.join(lab.tmp, "bundle-%s.p12" % secrets.token_hex(4))
    subprocess.run(["openssl", "pkcs12", "-export", "-in", user.cert, "-inkey", user.key,
                    "-certfile", lab.ca.cert, "-passout", "pass:" + password, "-out", path, *options],
                   check=True, capture_output=True)
    return L.Bundle(path, password, lab.kind, False)


def bundle_info(bundle):
    return subprocess.run(["openssl", "pkcs12", "-info", "-noout", "-in", bundle.path,
                           "-passin", "pass:" + bundle.password],
                          check=True, capture_output=True).stderr.decode()


@pytest.mark.parametrize("kind, made", [("rsa", "current"), ("rsa", "legacy"), ("ec", "current"),
                                        ("ec", "legacy"), ("rsa", "plain safes"),
                                        ("ec", "3DES certificate safe"),
                                        ("rsa", "password outside ASCII")])
def test_connect_brings_the_tunnel_up_and_again_after_disconnect(make_setup, kind, made):
    s = make_setup(kind)
    world = s.world
    if made == "plain safes":
        s.use_bundle(crafted_bundle(s.lab, ["user", "ca", "key"]))
    elif made == "3DES certificate safe":
        s.use_bundle(openssl_bundle(s.lab, "-certpbe", "PBE-SHA1-3DES", "-keypbe", "PBE-SHA1-3DES",
                                    "-macalg", "sha1"))
        info = bundle_info(s.bundle)
        assert "PKCS7 Encrypted data: pbeWithSHA1And3-KeyTripleDES-CBC" in info, info
    elif made == "password outside ASCII":
        s.use_bundle(openssl_bundle(s.lab, password="Pässwörd-日本-" + secrets.token_hex(4)))
    else:
        s.use_bundle(s.lab.bundle(kind=kind, legacy=made == "legacy"))
    s.lab.start_responder()
    expected = PROMPT + CONNECTING + LOADED + INITIATING + INITIATED + connected(s.host)
    assert s.host == "lab" + L.SERVER_BASE

    for attempt in ("first", "after disconnect"):
        r = s.connect()
        assert (r.status, r.stdout) == (0, expected), attempt
        s.assert_no_secrets(r)
        assert s.lab.installed_child() is not None, attempt
        before = s.lab.child_bytes()
        ping = s.lab.ping(count=3)
        assert ping.returncode == 0, ping.stdout + ping.stderr
        after = s.lab.child_bytes()
        assert after[0] > before[0] and after[1] > before[1], (before, after)

        st = world.run("status", tty=True)
        assert (st.status, st.stdout) == (0, connected(s.host))

        d = world.run("disconnect", tty=True)
        assert (d.status, d.stdout) == (0, b"")
        # The daemon deletes the SA with an exchange of its own, which may still be under way.
        assert wait_until(lambda: "brenvik" not in s.lab.list_sas()), s.lab.list_sas()
        st = world.run("status", tty=True)
        assert (st.status, st.stdout) == (0, NO_CONNECTION)
        assert s.lab.ping(count=1).returncode != 0


def test_debug_log_follows_the_road_and_holds_no_secret(setup):
    setup.lab.start_responder()
    r = setup.connect("-d")
    assert r.status == 0
    assert r.stdout == PROMPT + CONNECTING + LOADED + INITIATING + INITIATED + connected(setup.host)
    setup.assert_no_secrets(r)

    lines = entries(r.log)
    start = lines.index("- Requesting certificate token for server with ID 1912")
    road = lines[start:]
    dump = re.compile(r".*\bsuccess=yes\b.*")
    expected = [
        "- Requesting certificate token for server with ID 1912",
        "- Received token, decoding certificates",
        "- Loaded CA certificate successfully",
        "Output of load-authority command", "-" * 27, dump, "-" * 30,
        "Output of load-cert command", "-" * 27, dump, "-" * 28,
        "- Loaded user credentials successfully",
        "Output of load-key command", "-" * 27, dump, "-" * 28,
        "- Setting parameter local_id " + USER,
        "- Setting parameter remote_id " + setup.host,
        re.compile(r"- Initiating connection with params .*"),
        "- A tunnel lost without disconnect is brought back by the daemon: at once, then as long "
        "as it takes",
        "- From now until disconnect, traffic is held back beside the tunnel, also while it is "
        "lost or coming back: only the tunnel's device, the daemon's own traffic (IKE and ESP to "
        "wherever the server is), the loopback and what the local link needs (IPv6 neighbour "
        "discovery, router solicitation, DHCP, DHCPv6) pass",
        "- Checking connection status",
        "- Connected to " + setup.host,
    ]
    assert len(road) == len(expected), road
    for got, want in zip(road, expected):
        if isinstance(want, str):
            assert got == want, road
        else:
            assert want.fullmatch(got), (got, road)
    params = next(line for line in road if line.startswith("- Initiating connection with params "))
    assert USER in params and setup.host in params


@pytest.mark.parametrize("sid", ["1912", "../x y/."], ids=["digits", "slash, dots and a blank"])
def test_what_connect_sends_to_the_account_service(setup, sid):
    setup.lab.start_responder()
    certificates = setup.service.scenario["certificates"]
    certificates[sid] = certificates["1912"]
    setup.service.save()
    r = setup.world.run("connect", sid, tty=True, script=[("Enter Password", setup.password + "\n")])
    assert r.status == 0 and connected(setup.host) in r.stdout
    cid = CLIENT_ID
    expected_headers = [["clientId", cid], ["Content-Type", "application/json"],
                        ["authorization", setup.token]]

    [login] = setup.service.requests("login")
    assert login["json"]["isVpnSession"] == "1"
    assert login["json"]["serverId"] == sid
    assert login["json"]["userPassword"] == setup.password

    [cert] = setup.service.requests("getcertificate")
    assert cert["method"] == "POST"
    assert cert["path"] == "/api/user/v2/user/get-certificate/"
    assert cert["body"] == '{"clientId":"%s","serverId":%s}' % (cid, json.dumps(sid))
    assert sent_headers(cert) == expected_headers

    [pfx] = setup.service.requests("downloadpfx")
    assert pfx["method"] == "GET"
    # the id is one path segment that decodes to it: it cannot climb out of the download path
    prefix = "/api/bvkserver/v2/user/ipsec/download/pfx/"
    assert pfx["target"].startswith(prefix) and pfx["target"].endswith("/")
    segment = pfx["target"][len(prefix):-1]
    assert "/" not in segment and segment not in (".", "..") and unquote(segment) == sid
    assert pfx["body"] == ""
    assert sent_headers(pfx) == expected_headers
    assert pfx["seq"] > cert["seq"] > login["seq"]


# ---- failures: each ends with the red code line, nothing after it -----------------------------

TOKEN_FAILED = "Failed to get certificate token"
DECODE_FAILED = "Failed to decode PFX file"
CA_FAILED = "Failed to load CA certificate"
CERT_FAILED = "Failed to load user certificate"
KEY_FAILED = "Failed to load user privatekey"
CONN_FAILED = "Failed to initiate VPN connection"


def no_daemon(s):
    # supervision starts the daemon through the control script; this one starts nothing
    s.world.write(CONTROL_SCRIPT, "#!/bin/sh\nexit 0\n", mode=0o755)


def details(**changes):
    return lambda s: s.use_bundle(s.bundle, **changes)


def fault(endpoint, **kind):
    return lambda s: s.service.fault(endpoint, **kind)


def bags(*roles):
    return lambda s: s.use_bundle(crafted_bundle(s.lab, roles))


def non_ca_as_ca(s):
    # made with openssl: user certificate, the server's (non-CA) certificate, key
    password = secrets.token_urlsafe(12)
    path = s.lab.pki.bundle("non-ca", s.lab.user, s.lab.server, password)
    s.use_bundle(L.Bundle(path, password, s.lab.kind, False))


# The daemon's refusal as the success rule reports it, with the daemon's own "errmsg".
REFUSED = re.compile(r"- vici: command failed: \S.*")

# id: (prepare, code, message, screen before the failure, requests made, debug lines expected)
FAILURES = {
    "no daemon": (no_daemon, "1800", CONN_FAILED, BEFORE_CONSOLE, ["login"], []),
    "details without pfxPassword": (details(pfxPassword=None), "1705", TOKEN_FAILED, BEFORE_CONSOLE,
                                    ["login", "getcertificate"], ["- Failed receive certificate token"]),
    "empty pfxPassword": (details(pfxPassword=""), "1705", TOKEN_FAILED, BEFORE_CONSOLE,
                          ["login", "getcertificate"], ["- Failed receive certificate token"]),
    "service status 500": (fault("getcertificate", kind="envelope", status=500, message="server on fire"),
                           "1704", TOKEN_FAILED, BEFORE_CONSOLE, ["login", "getcertificate"],
                           ["- 500 response - server on fire"]),
    "service status 404 over HTTP 404": (fault("getcertificate", kind="status", httpStatus=404,
                                               message="Server not found"),
                                         "1704", TOKEN_FAILED, BEFORE_CONSOLE, ["login", "getcertificate"],
                                         ["- 404 response - Server not found"]),
    # A request dropped unanswered on the kept connection is sent once more on a new one.
    "certificate request dropped": (fault("getcertificate", kind="drop"), "1702", TOKEN_FAILED,
                                    BEFORE_CONSOLE, ["login", "getcertificate", "getcertificate"], []),
    "download dropped": (fault("downloadpfx", kind="drop"), "1722", "Failed to download PFX file",
                         BEFORE_CONSOLE, ["login", "getcertificate", "downloadpfx", "downloadpfx"],
                         []),
    "certificate answer cut short": (fault("getcertificate", kind="truncate"), "1703", TOKEN_FAILED,
                                     BEFORE_CONSOLE, ["login", "getcertificate"], []),
    "download cut short": (fault("downloadpfx", kind="truncate"), "1723",
                           "Failed to download PFX file", BEFORE_CONSOLE,
                           ["login", "getcertificate", "downloadpfx"], []),
    "answer not an object": (fault("getcertificate", kind="notobject"), "1706", TOKEN_FAILED,
                             BEFORE_CONSOLE, ["login", "getcertificate"], []),
    "certificateDetails missing": (fault("getcertificate", kind="patch", remove=["certificateDetails"]),
                                   "1706", TOKEN_FAILED, BEFORE_CONSOLE, ["login", "getcertificate"], []),
    "certificateDetails not an object": (fault("getcertificate", kind="patch",
                                               set={"certificateDetails": ["Frankfurt"]}),
                                         "1706", TOKEN_FAILED, BEFORE_CONSOLE,
                                         ["login", "getcertificate"], []),
    "serverName not text": (details(serverName=7), "1706", TOKEN_FAILED, BEFORE_CONSOLE,
                            ["login", "getcertificate"], []),
    "serverName missing": (details(serverName=None), "1706", TOKEN_FAILED, BEFORE_CONSOLE,
                           ["login", "getcertificate"], []),
    "pfxPassword not text": (details(pfxPassword=1234), "1706", TOKEN_FAILED, BEFORE_CONSOLE,
                             ["login", "getcertificate"], []),
    "wrong bundle password": (details(pfxPassword="not-the-password"), "1724", DECODE_FAILED,
                              BEFORE_CONSOLE, ["login", "getcertificate", "downloadpfx"], []),
    "HTML page for the bundle": (fault("downloadpfx", kind="html"), "1724", DECODE_FAILED,
                                 BEFORE_CONSOLE, ["login", "getcertificate", "downloadpfx"], []),
    "JSON error for the bundle": (fault("downloadpfx", kind="status", httpStatus=404),
                                  "1724", DECODE_FAILED, BEFORE_CONSOLE,
                                  ["login", "getcertificate", "downloadpfx"], []),
    "userCn missing": (details(userCn=None), "1904", CONN_FAILED, WHILE_INITIATING,
                       ["login", "getcertificate", "downloadpfx"], []),
    "caCn missing": (details(caCn=None), "1904", CONN_FAILED, WHILE_INITIATING,
                     ["login", "getcertificate", "downloadpfx"], []),
    "userCn not text": (details(userCn=["alice"]), "1904", CONN_FAILED, WHILE_INITIATING,
                        ["login", "getcertificate", "downloadpfx"], []),
    "one block": (bags("user"), "1804", CA_FAILED, WHILE_LOADING,
                  ["login", "getcertificate", "downloadpfx"], []),
    "two certificates, no key": (bags("user", "ca"), "1815", KEY_FAILED, WHILE_LOADING,
                                 ["login", "getcertificate", "downloadpfx"],
                                 ["Output of load-cert command"]),
    "certificate and key only": (bags("user", "key"), "1803", CA_FAILED, WHILE_LOADING,
                                 ["login", "getcertificate", "downloadpfx"], [REFUSED]),
    "key before the CA": (bags("user", "key", "ca"), "1803", CA_FAILED, WHILE_LOADING,
                          ["login", "getcertificate", "downloadpfx"], [REFUSED]),
    "key first": (bags("key", "ca", "user"), "1812", CERT_FAILED, WHILE_LOADING,
                  ["login", "getcertificate", "downloadpfx"],
                  ["- Loaded CA certificate successfully", REFUSED]),
    "certificate in the key's place": (bags("user", "ca", "ca", "key"), "1814", KEY_FAILED, WHILE_LOADING,
                                       ["login", "getcertificate", "downloadpfx"],
                                       ["Output of load-cert command", REFUSED]),
    "CA first": (bags("ca", "user", "key"), "1803", CA_FAILED, WHILE_LOADING,
                 ["login", "getcertificate", "downloadpfx"], [REFUSED]),
    "non-CA certificate as the CA": (non_ca_as_ca, "1803", CA_FAILED, WHILE_LOADING,
                                     ["login", "getcertificate", "downloadpfx"], [REFUSED]),
}


@pytest.mark.parametrize("case", list(FAILURES), ids=list(FAILURES))
def test_connect_failure(setup, case):
    prepare, code, message, screen, endpoints, debug_lines = FAILURES[case]
    prepare(setup)
    profile = setup.world.read(PROFILE)
    r = setup.connect("-d")
    assert r.status == 1
    assert r.stdout == screen + failure(code, message)
    lines = entries(r.log)
    assert lines[-1] == "- ERROR %s: %s" % (code, message)
    for wanted in debug_lines:
        if isinstance(wanted, str):
            assert wanted in lines, (wanted, lines)
        else:
            assert any(wanted.fullmatch(line) for line in lines), (wanted, lines)
    assert [q["endpoint"] for q in setup.service.journal()] == ["verifyorg"] + endpoints
    setup.assert_no_secrets(r)
    assert "brenvik" not in setup.conns()
    assert setup.world.read(PROFILE) == profile


# ---- the tunnel never comes up ------------------------------------------------------------------

@pytest.mark.parametrize("server, daemon_says", [
    ("silent", "giving up after 1 retransmits"),
    ("another identity", "public key found for 'lab" + L.SERVER_BASE + "'"),
])
def test_connect_without_a_tunnel_is_never_connected(setup, server, daemon_says):
    if server == "another identity":
        setup.lab.start_responder(server_host="other" + L.SERVER_BASE)
    # the daemon that connect starts gives up after about a second
    setup.lab.client_retransmit(tries=1, timeout=0.5)
    r = setup.connect(timeout=40)
    assert r.status == 0
    assert r.stdout == PROMPT + CONNECTING + LOADED + INITIATING + INITIATED + NO_CONNECTION
    assert daemon_says in setup.lab.client_log()
    assert setup.lab.installed_child() is None
    st = setup.world.run("status", tty=True)
    assert (st.status, st.stdout) == (0, NO_CONNECTION)


def server_stopped(lab):
    lab.stop_responder()
    return lab.start_responder


def link_down(lab):
    lab.rsh("ip link set labr0 down")
    return lambda: lab.rsh("ip link set labr0 up")


@pytest.mark.parametrize("make_unreachable", [server_stopped, link_down],
                         ids=["server stopped", "link down"])
def test_unreachable_server_is_answered_within_25_seconds(setup, make_unreachable):
    # The layout's retransmission schedule as installed (about 6 s), not one made for the test;
    # the daemon's default would keep the user waiting 165 s.
    setup.lab.start_responder()
    mend = make_unreachable(setup.lab)
    start = time.monotonic()
    r = setup.connect(timeout=200)
    elapsed = time.monotonic() - start
    assert r.status == 0
    assert r.stdout == PROMPT + CONNECTING + LOADED + INITIATING + INITIATED + NO_CONNECTION
    assert "giving up after 4 retransmits" in setup.lab.client_log()
    print("the first connect to an unreachable server ended after %.1f s" % elapsed)
    assert elapsed < 25, elapsed
    pid = setup.lab.client_pid()
    assert pid is not None and alive(pid)

    mend()
    r = setup.connect()
    assert (r.status, r.stdout) == (0, PROMPT + CONNECTING + LOADED + INITIATING + INITIATED
                                    + connected(setup.host))
    assert setup.lab.client_pid() == pid  # the same daemon, still running
    assert setup.lab.installed_child() is not None


@pytest.mark.parametrize("ca_cn, user_cn, host", [
    ("solo", USER, "solo" + L.SERVER_BASE),
    ("", USER, L.SERVER_BASE),
    (" lead word", USER, L.SERVER_BASE),
    ("lab Root CA", "", "lab" + L.SERVER_BASE),
])
def test_identities_loaded_into_the_daemon(setup, ca_cn, user_cn, host):
    # No server answers; the connection stays loaded only when the daemon is not to bring the
    # tunnel back (otherwise connect unloads it after the first attempt: test_hold)
    setup.world.write(L.PREFIX + "/etc/tunnel.conf", "reestablish = no\n")
    setup.use_bundle(setup.bundle, caCn=ca_cn, userCn=user_cn)
    setup.lab.client_retransmit(tries=1, timeout=0.5)
    r = setup.connect("-d", timeout=40)
    assert r.status == 0
    lines = entries(r.log)
    assert "- Setting parameter local_id " + user_cn in lines
    assert "- Setting parameter remote_id " + host in lines
    conns = setup.conns()
    assert "  remote: %s\n" % host in conns, conns
    assert "remote public key authentication:\n    id: %s\n" % host in conns, conns
    local = "local public key authentication:\n" + ("    id: %s\n" % user_cn if user_cn else "  remote")
    assert local in conns, conns
