"""Browser sign-on end to end: the organisation's page in the fake account service, the opener
started through sudo as the desktop user, brenvik's loopback listener and the callback."""

import base64
import html
import json
import os
import secrets
import signal
import socket
import subprocess
import time

import browser
import pytest
import support
from service import DEFAULT_SCENARIO, USER, AccountService, write_profile
from support import comm, host_charons, wait_until
from world import BIN, CLIENT_ID, Result

SIGNED_IN = "You are signed in to Brenvik. You can close this window and return to the terminal."
TABLE = (b"\n+-----------+-------------+------------+\n"
         b"| SERVER ID | SERVER NAME | IP ADDRESS |\n"
         b"+-----------+-------------+------------+\n"
         b"| 1912      | Frankfurt   | 10.0.0.1   |\n"
         b"| 27        | London      | 10.0.0.2   |\n"
         b"+-----------+-------------+------------+\n"
         b"Server List\n\n")  # without a terminal: no colour


def seal(plain):
    """The page's sealing of exactly these bytes (no fill added)."""
    return support.seal(plain, CLIENT_ID, fill=False)


def sealed_token(token):
    return support.sealed_token(token, CLIENT_ID)


class SignOn:
    """A world with an organisation that signs in through its own page."""

    def __init__(self, world, mode="record", favicon=False, url=None, budget=15000,
                 token_size=0):
        self.world = world
        # token_size: a sign-on token that long, as SAML-sized ones are.
        self.sso_token = "sso-" + secrets.token_hex(max(12, token_size // 2))[:max(24, token_size)]
        self.access_token = "tok-" + secrets.token_hex(16)
        scenario = json.loads(json.dumps(DEFAULT_SCENARIO))
        self.service = AccountService(world, scenario)
        self.url = url or f"https://{self.service.host}/sso/acme/login"
        self.service.update(orgs={"acme": {"isSsoEnabled": 1, "redirectUrl": self.url}},
                            saml={self.sso_token: {"accessToken": self.access_token}},
                            ssoPage={"token": self.sso_token})
        write_profile(world)
        browser.install(world, mode=mode, favicon=favicon, budget=budget,
                        spki=browser.spki_pin(self.service.cert.cert))

    def start(self, *args, env=None):
        environment = self.world.env({"SUDO_USER": browser.DESKTOP_USER, "SUDO_UID": "1500",
                                      **(env or {})})
        return subprocess.Popen(self.world.enter([BIN, *args]), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=environment)

    def finish(self, proc, timeout=60):
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            raise AssertionError("brenvik did not end: %r %r" % (out, err))
        return Result(proc.returncode, out, err, self.world.log())

    def run(self, *args, **kw):
        return self.finish(self.start(*args), **kw)

    def identifier(self):
        """The eight fields the sign-on page received."""
        pages = self.service.requests("ssopage")
        assert len(pages) == 1
        raw = pages[0]["rawQuery"]
        assert raw.startswith("id=")
        return base64.b64decode(raw[3:], validate=True).decode().split(",")

    def secrets(self):
        return [self.sso_token, self.access_token]


def running_programs(world):
    names = [comm(pid) for pid in world.world_pids()]
    return [n for n in names if n in ("brenvik", "sudo", "xdg-open", "chromium-headle")]


def assert_nothing_left(world):
    assert wait_until(lambda: running_programs(world) == [], timeout=20), running_programs(world)


def log_entries(log):
    return [line[20:] for line in log.splitlines()]


def in_order(wanted, lines):
    it = iter(lines)
    return all(any(w == line for line in it) for w in wanted)


@pytest.fixture
def sign_on(world):
    return SignOn(world)


# ---------------------------------------------------------------- the road that works


# A 9,000-byte sign-on token is sealed into about 12 KB of Base64, more than many HTTP
# servers take in a query or a small form by default.
@pytest.mark.parametrize("method,favicon,status,token_size", [
    ("POST", True, "1", 0), ("GET", False, "3", 0), ("POST", False, "1", 9000),
    ("GET", False, "1", 9000)])
def test_list_by_sign_on(world, method, favicon, status, token_size):
    s = SignOn(world, mode="fetch", favicon=favicon, token_size=token_size)
    s.service.update(ssoPage={"token": s.sso_token, "method": method, "status": status})
    r = s.run("list")
    assert r.status == 0, r
    assert r.stdout == TABLE  # off a terminal, no notice: the table only
    # The opener writes what the browser got once it has read the page: maybe after brenvik ended.
    assert wait_until(lambda: browser.answer(world) is not None, timeout=20)
    answer = browser.answer(world)
    assert answer["status"] == 200
    assert SIGNED_IN in answer["page"]
    if favicon:
        assert answer["favicon"] == 404
    fields = s.identifier()
    assert fields == ["0", "0", CLIENT_ID, "linux", socket.gethostname(), "20.04", USER, "list"]
    # The opener ran as the desktop user with the URL, unchanged, as its only argument.
    opened = browser.opened(world)
    opened.pop("env")
    ident = base64.b64encode(",".join(fields).encode()).decode()
    assert opened == {"argv": [s.url + "?id=" + ident], "uid": browser.DESKTOP_UID,
                      "user": browser.DESKTOP_USER}
    validate = s.service.requests("samlvalidate")
    assert len(validate) == 1 and validate[0]["method"] == "GET"
    assert [(k, v) for k, v in validate[0]["headerList"] if k.lower() != "host"] == [
        ("clientId", CLIENT_ID), ("Content-Type", "application/json"),
        ("Authorization", s.sso_token)]
    assert s.service.requests("serverlist")[0]["headersLower"]["authorization"] == s.access_token
    assert r.log == ""  # `list` writes no debug lines
    assert_nothing_left(world)


def test_identifier_with_base64_specials_goes_into_the_url_unchanged(world):
    # A user name chosen so that the identifier's Base64 holds "+" (from "~~~"), "/" (from
    # "???") and "=" (from the length).
    s = SignOn(world)
    for n in range(3):
        user = "~~~~??????" + "b" * n + "@acme.test"
        ident = base64.b64encode(",".join(
            ["0", "0", CLIENT_ID, "linux", socket.gethostname(), "20.04", user, "list"]).encode())
        if b"+" in ident and b"/" in ident and ident.endswith(b"="):
            break
    else:
        raise AssertionError("no user name gives all three characters")
    write_profile(world, user=user)
    proc = s.start("list")
    assert browser.wait_listening(world)
    assert browser.opened(world)["argv"] == [s.url + "?id=" + ident.decode()]
    proc.kill()
    proc.wait()


def url_encoded(token):
    return token.replace("+", "%2B").replace("/", "%2F").replace("=", "%3D")


NOTICE_HINT = ("Over SSH, connect with  ssh -L 38091:127.0.0.1:38091 HOST  and open the address\n"
               "in a browser on your local machine.")


# Without a desktop user no browser is started (never as root): on a terminal the notice
# is the way in. With one, the notice names the same URL that the opener was given.
@pytest.mark.parametrize("sudo_user", [None, "", "root", browser.DESKTOP_USER])
def test_notice_on_a_terminal(world, sudo_user):
    s = SignOn(world, mode="record")
    env = {"SUDO_UID": "1500"}
    if sudo_user is not None:
        env["SUDO_USER"] = sudo_user
    ident = base64.b64encode(",".join(
        ["0", "0", CLIENT_ID, "linux", socket.gethostname(), "20.04", USER, "list"]).encode())
    url = s.url + "?id=" + ident.decode()
    sent = []

    def answer_when_shown(screen):
        if not sent and (url + "\n").encode() in screen:
            body = "action=list&samlToken=" + url_encoded(sealed_token(s.sso_token))
            sent.append(browser.request(world, "POST", "/", body=body, wait=False,
                                        headers={"Content-Type": FORM}))

    r = world.run("list", tty=True, env=env, on_output=answer_when_shown)
    assert r.status == 0, r
    assert sent and SIGNED_IN in browser.collect(sent[0])["page"]
    screen = r.screen
    opened = sudo_user == browser.DESKTOP_USER
    first = ("Your organisation's sign-on page is being opened in your browser. If it does not "
             "open,\nopen this address in a browser on this machine:" if opened else
             "To sign in, open this address in a browser on this machine:")
    notice = ("\x1b[36m\n" + first + "\n" + url + "\n" + NOTICE_HINT +
              " Waiting for the sign-in to finish...\n\x1b[0m")
    assert screen.count(notice) == 1, screen
    assert "Server List" in screen[screen.index(notice):]
    if opened:
        # The test answered as soon as the notice was shown: the opener may come later.
        assert wait_until(lambda: browser.opened(world) is not None, timeout=20)
        assert browser.opened(world)["argv"] == [url]
        assert browser.opened(world)["uid"] == browser.DESKTOP_UID
    else:
        time.sleep(0.3)
        assert browser.opened(world) is None
    assert_nothing_left(world)


def test_connect_by_sign_on_brings_the_tunnel_up(make_lab_setup):
    setup, s = make_lab_setup()
    setup.lab.start_responder()
    r = s.run("connect", "1912", "-d", timeout=90)
    assert r.status == 0, r
    assert ("Connected to %s" % setup.host).encode() in r.stdout
    assert b"Loading VPN credentials" in r.stdout
    assert s.identifier() == ["1", "1912", CLIENT_ID, "linux", socket.gethostname(), "20.04", USER,
                              "connect"]
    assert wait_until(lambda: browser.answer(s.world) is not None, timeout=20)
    assert SIGNED_IN in browser.answer(s.world)["page"]
    assert setup.lab.ping().returncode == 0
    entries = log_entries(r.log)
    assert in_order(["- Verifying org acme",
                     "- Requesting saml token for user " + USER,
                     "- Redirected to org url for sso login",
                     "- http server is listening - ",
                     "- Received samltoken, decrypting it..",
                     "- Successfully authenticated and auth token has been set"], entries), entries
    for secret in s.secrets() + [setup.bundle.password, sealed_token(s.sso_token)]:
        assert secret not in r.log
        assert secret.encode() not in r.stdout
    assert_nothing_left(s.world)


@pytest.fixture
def make_lab_setup(world):
    made = []

    def make():
        from test_connect import Setup
        setup = Setup(world, "ec")
        made.append(setup)
        s = SignOn.__new__(SignOn)
        s.world = world
        s.service = setup.service
        s.sso_token = "sso-" + secrets.token_hex(12)
        s.access_token = setup.token
        s.url = f"https://{s.service.host}/sso/acme/login"
        s.service.update(orgs={"acme": {"isSsoEnabled": 1, "redirectUrl": s.url}},
                         saml={s.sso_token: {"accessToken": s.access_token}},
                         ssoPage={"token": s.sso_token})
        browser.install(world, mode="fetch")
        return setup, s
    try:
        yield make
    finally:
        for setup in made:
            setup.lab.close()
        assert host_charons() == []


@pytest.mark.parametrize("method,token_size", [("POST", 0), ("POST", 9000), ("GET", 9000)])
def test_list_by_sign_on_in_a_real_browser(world, method, token_size):
    s = SignOn(world, mode="chromium", token_size=token_size)
    s.service.update(ssoPage={"token": s.sso_token, "method": method})
    r = s.run("list", timeout=120)
    assert r.status == 0, r
    assert r.stdout == TABLE
    assert wait_until(lambda: browser.dom(world) is not None, timeout=90)
    dom = browser.dom(world)
    assert SIGNED_IN in dom, (dom, world.read(browser.OPENER_DIR + "/chromium.log"))
    assert s.identifier()[7] == "list"
    validate = s.service.requests("samlvalidate")
    assert [v["headersLower"]["authorization"] for v in validate] == [s.sso_token]
    assert_nothing_left(world)


# ---------------------------------------------------------------- what bad input gets

def _plus_token():
    """A sealed token whose Base64 holds "+", which a query turns into a blank."""
    for n in range(1000):
        text = sealed_token(f"t{n}")
        if "+" in text:
            return text
    raise AssertionError("no token with a plus")


FORM = "application/x-www-form-urlencoded"
VALID = object()  # stands for the run's own valid sealed token

CALLBACKS = [
    # id, method, target, body fields (or text), content type, faults, code, message, debug lines
    ("no-action", "POST", "/", {"samlToken": VALID, "status": "2"}, FORM, {}, "1911",
     "Failed to receive action", ["- Failed to receive action"]),
    ("nothing-at-all", "GET", "/", None, None, {}, "1911", "Failed to receive action", []),
    ("fields-in-multipart-are-not-read", "POST", "/",
     "--b\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\nlist\r\n--b--\r\n",
     "multipart/form-data; boundary=b", {}, "1911", "Failed to receive action", []),
    ("no-token", "POST", "/", {"action": "list", "status": "2"}, FORM, {}, "1921",
     "Failed to receive samltoken", ["- Failed to receive samltoken"]),
    ("status-2-valid-token", "POST", "/", {"action": "list", "samlToken": VALID, "status": "2"},
     FORM, {}, "1951", "Login emailid used in linux client and sso doesn't match", []),
    ("plus-as-blank-in-query", "GET", "/?action=list&samlToken=" + "PLUS", None, None, {},
     "1922", "base64 decode failure ", ["- illegal base64 data at input byte"]),
    ("ciphertext-8-bytes", "POST", "/", {"action": "list",
                                          "samlToken": base64.b64encode(b"12345678").decode()},
     FORM, {}, "1923", "aes decryption failure ",
     ["Ciphertext too short", "Ciphertext is not a multiple of the block size"]),
    ("ciphertext-20-bytes", "POST", "/", {"action": "list",
                                           "samlToken": base64.b64encode(b"x" * 20).decode()},
     FORM, {}, "1923", "aes decryption failure ",
     ["Ciphertext is not a multiple of the block size"]),
    ("fill-beyond-length", "POST", "/", {"action": "list",
                                          "samlToken": "FILL"}, FORM, {}, "1923",
     "aes decryption failure ", ["- the fill count exceeds the plaintext"]),
    ("action-List", "POST", "/", {"action": "List", "samlToken": VALID}, FORM, {}, "1931",
     "- Unexpected action", ["- Successfully authenticated and auth token has been set"]),
    ("validation-401", "POST", "/", {"action": "connect", "samlToken": VALID}, FORM,
     {"samlvalidate": {"kind": "status", "httpStatus": 401, "message": "nope"}}, "1928",
     "Authentication failure", ["- 401 response - nope"]),
    ("validation-empty-token", "POST", "/", {"action": "connect", "samlToken": VALID}, FORM,
     {"samlvalidate": {"kind": "patch", "set": {"accessToken": ""}}}, "1929",
     "- Authentication failure", []),
    ("validation-dropped", "POST", "/", {"action": "connect", "samlToken": VALID}, FORM,
     {"samlvalidate": {"kind": "drop"}}, "1926", "Failed to get access token", []),
    ("validation-not-json", "POST", "/", {"action": "connect", "samlToken": VALID}, FORM,
     {"samlvalidate": {"kind": "notjson"}}, "1932", "Failed to get access token",
     ["- the validation answer is not a JSON object (12 bytes)"]),
]


@pytest.mark.parametrize("case", CALLBACKS, ids=[c[0] for c in CALLBACKS])
def test_bad_callbacks(sign_on, case):
    _, method, target, fields, ctype, faults, code, message, debug_lines = case
    s = sign_on
    for endpoint, fault in faults.items():
        s.service.fault(endpoint, **fault)
    valid = sealed_token(s.sso_token)
    target = target.replace("PLUS", _plus_token() if "PLUS" in target else "")
    if isinstance(fields, dict):
        fields = {k: (valid if v is VALID else v) for k, v in fields.items()}
        if fields.get("samlToken") == "FILL":
            fields["samlToken"] = seal(b"y" * 15 + b"\x11")
        from urllib.parse import urlencode
        body = urlencode(fields)
    else:
        body = fields
    proc = s.start("connect", "1912", "-d")
    world = s.world
    assert browser.wait_listening(world)
    headers = {"Content-Type": ctype} if ctype else {}
    page = browser.request(world, method, target, body=body, headers=headers)
    r = s.finish(proc)
    assert r.status == 1
    assert r.stdout == f"\n - ERROR {code}: {message}\n".encode()
    assert page["status"] == 200, page
    assert f"({code}): {message}" in html.unescape(page["page"])
    assert SIGNED_IN not in page["page"]
    entries = log_entries(r.log)
    for line in debug_lines:
        assert any(e.startswith(line) for e in entries), (line, entries)
    assert entries[-1] == f"- ERROR {code}: {message}"
    if code in ("1911", "1921", "1951", "1922", "1923"):
        assert s.service.requests("samlvalidate") == []
    if code == "1951":
        assert "- Received samltoken, decrypting it.." not in entries
    if code == "1931":
        assert len(s.service.requests("samlvalidate")) == 1
    assert s.service.requests("serverlist") == [] and s.service.requests("getcertificate") == []
    for secret in s.secrets() + [valid]:
        assert secret not in r.log
    assert_nothing_left(world)


@pytest.mark.parametrize("url", ["file:///etc/passwd", "javascript:alert(document.cookie)",
                                 "ftp://sso.acme.test/", "https:///etc/passwd", "-h"])
def test_sign_on_page_that_is_no_web_address_is_never_opened(world, url):
    s = SignOn(world, url=url)
    r = s.run("list")
    assert r.status == 1
    assert r.stdout == b"\n - ERROR 1822: Sign-on page is not a web address\n"
    time.sleep(0.3)
    assert browser.opened(world) is None
    assert_nothing_left(world)


@pytest.mark.parametrize("address", ["127.0.0.1", "::1"])
def test_port_held_by_another_listener(world, address):
    s = SignOn(world, mode="fetch")
    holder = world.spawn(["/usr/bin/python3", "-c", (
        "import socket,sys,time\n"
        f"s=socket.socket(socket.AF_INET6 if ':' in '{address}' else socket.AF_INET)\n"
        "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)\n"
        f"s.bind(('{address}', 38091)); s.listen(5); s.settimeout(0.5)\n"
        "print('ready', flush=True)\n"
        "end=time.time()+60\n"
        "while time.time()<end:\n"
        "    try:\n"
        "        c,_=s.accept(); print('accepted', flush=True); c.close()\n"
        "    except socket.timeout: pass\n")], stdout=subprocess.PIPE)
    assert holder.stdout.readline().strip() == b"ready"
    r = s.run("list")
    assert r.status == 1
    assert r.stdout == b"\n - ERROR 1823: Failed to listen for the sign-on callback\n"
    time.sleep(0.3)
    assert browser.opened(world) is None
    assert [x["endpoint"] for x in s.service.journal()] == ["verifyorg"]
    holder.terminate()
    assert b"accepted" not in holder.communicate()[0]
    assert_nothing_left(world)


def test_listener_is_on_loopback_only_and_other_paths_do_not_end_the_wait(sign_on):
    s = sign_on
    world = s.world
    world.sh("ip link add bvk0 type veth peer name bvk1 && ip addr add 192.0.2.10/24 dev bvk0 "
             "&& ip link set bvk1 up && ip link set bvk0 up")
    proc = s.start("list")
    assert browser.wait_listening(world)
    outside = browser.request(world, "POST", "/", body="action=list", host="192.0.2.10",
                              headers={"Content-Type": FORM}, timeout=5)
    assert outside["status"] is None and "ConnectionRefused" in outside["error"]
    icon = browser.request(world, "GET", "/favicon.ico")
    assert icon["status"] == 404
    moved = browser.request(world, "GET", "//./?action=list&x=1")
    assert moved["status"] == 301 and moved["headers"]["Location"] == "/?action=list&x=1"
    assert proc.poll() is None  # still waiting
    page = browser.request(world, "POST", "/", body="action=list&samlToken="
                           + sealed_token(s.sso_token).replace("+", "%2B").replace("/", "%2F")
                           .replace("=", "%3D"), headers={"Content-Type": FORM}, host="::1")
    r = s.finish(proc)
    assert r.status == 0 and r.stdout == TABLE
    assert SIGNED_IN in page["page"]


def test_second_callback_while_the_first_is_handled_gets_503(sign_on):
    s = sign_on
    world = s.world
    s.service.fault("samlvalidate", kind="slow", seconds=2)
    proc = s.start("list")
    assert browser.wait_listening(world)
    body = "action=list&samlToken=" + sealed_token(s.sso_token).replace("+", "%2B").replace(
        "/", "%2F").replace("=", "%3D")
    first = browser.request(world, "POST", "/", body=body, headers={"Content-Type": FORM},
                            wait=False)
    assert wait_until(lambda: s.service.requests("samlvalidate") != [], timeout=10)
    second = browser.request(world, "POST", "/", body=body, headers={"Content-Type": FORM})
    assert second["status"] == 503
    assert SIGNED_IN in browser.collect(first)["page"]
    r = s.finish(proc)
    assert r.status == 0 and r.stdout == TABLE
    assert len(s.service.requests("samlvalidate")) == 1
    assert len(s.service.requests("serverlist")) == 1


# ---------------------------------------------------------------- who may drive the run

OTHER_UID = 1600
CLOSED = None  # the connection is closed at once, unanswered
REFUSED = [
    # id, uid making the request, method, extra headers, answer
    ("another-user", OTHER_UID, "POST", {}, CLOSED),
    ("root-while-the-desktop-user-is-known", None, "POST", {}, CLOSED),
    ("image-of-a-web-page", browser.DESKTOP_UID, "GET", {"Sec-Fetch-Mode": "no-cors"}, 403),
    ("script-fetch", browser.DESKTOP_UID, "POST", {"Sec-Fetch-Mode": "cors"}, 403),
    # A web page's hidden frame is navigated too, but is not the window's page.
    ("hidden-iframe", browser.DESKTOP_UID, "POST",
     {"Sec-Fetch-Mode": "navigate", "Sec-Fetch-Dest": "iframe"}, 403),
    ("frame-of-a-frameset", browser.DESKTOP_UID, "GET",
     {"Sec-Fetch-Mode": "navigate", "Sec-Fetch-Dest": "frame"}, 403),
    ("foreign-host", browser.DESKTOP_UID, "POST", {"Host": "sso.evil.test:38091"}, 403),
    ("host-without-port", browser.DESKTOP_UID, "POST", {"Host": "127.0.0.1"}, 403),
    ("host-of-the-other-address", browser.DESKTOP_UID, "POST", {"Host": "[::1]:38091"}, 403),
]


@pytest.mark.parametrize("case", REFUSED, ids=[c[0] for c in REFUSED])
def test_requests_from_others_are_refused_and_the_wait_goes_on(sign_on, case):
    _, uid, method, headers, answer = case
    s = sign_on
    world = s.world
    proc = s.start("connect", "1912", "-d")  # for the debug log; the callback asks for "list"
    assert browser.wait_listening(world)
    fields = "action=list&samlToken=" + url_encoded(sealed_token(s.sso_token))
    if method == "GET":
        refused = browser.request(world, "GET", "/?" + fields, headers=headers, uid=uid)
    else:
        refused = browser.request(world, "POST", "/", body=fields, uid=uid,
                                  headers={"Content-Type": FORM, **headers})
    assert refused["status"] == answer, refused
    if answer is CLOSED:
        # Reset or closed before any answer: no status line, no page.
        assert any(e in refused["error"] for e in ("ConnectionResetError", "RemoteDisconnected",
                                                  "BrokenPipeError")), refused
    else:
        assert SIGNED_IN not in refused["page"]
    time.sleep(0.2)
    assert proc.poll() is None  # still waiting
    # The desktop user's own browser, navigating its window to the listener by name, is let in.
    page = browser.request(world, "POST", "/", body=fields, uid=browser.DESKTOP_UID,
                           headers={"Content-Type": FORM, "Sec-Fetch-Mode": "navigate",
                                    "Sec-Fetch-Dest": "document", "Host": "localhost:38091"})
    r = s.finish(proc)
    assert r.status == 0 and r.stdout == TABLE
    assert SIGNED_IN in page["page"]
    assert len(s.service.requests("samlvalidate")) == 1
    expected_uid = uid if uid is not None else 0
    assert f"- the sign-on listener refused a request (socket uid {expected_uid})" in \
        log_entries(r.log)


def test_root_drives_the_callback_when_there_is_no_sudo_user(world):
    s = SignOn(world)
    proc = subprocess.Popen(world.enter([BIN, "list"]), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                            env=world.env(unset=("SUDO_USER", "SUDO_UID")))
    # No desktop user: no opener either; the listener is open once the port answers.
    assert wait_until(lambda: browser.request(world, "GET", "/favicon.ico", timeout=2, uid=None)
                      .get("status") == 404, timeout=15)
    fields = "action=list&samlToken=" + url_encoded(sealed_token(s.sso_token))
    other = browser.request(world, "POST", "/", body=fields, uid=browser.DESKTOP_UID,
                            headers={"Content-Type": FORM})
    assert other["status"] is None, other
    page = browser.request(world, "POST", "/", body=fields, headers={"Content-Type": FORM},
                           uid=None)
    r = s.finish(proc)
    assert r.status == 0 and r.stdout == TABLE
    assert SIGNED_IN in page["page"]
    assert browser.opened(world) is None


# Another local user makes the listener fall behind with a burst of connections reset at once,
# then sends a well-formed callback (the token's key is no secret) and closes it as soon as its
# end is acknowledged: its socket's entry is then a closed one, which the kernel reports as uid 0.
FLOOD = r'''
import json, socket, struct, sys, time
a = json.loads(sys.argv[1])
FIN_WAIT2 = 5
for n in range(a["rounds"]):
    burst = []
    for i in range(a["burst"]):
        try:
            burst.append(socket.create_connection(("127.0.0.1", a["port"]), timeout=5))
        except OSError:
            break
    c = socket.create_connection(("127.0.0.1", a["port"]), timeout=5)
    for b in burst:
        b.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        b.close()
    try:
        c.sendall(a["request"].encode())
        c.shutdown(socket.SHUT_WR)
        end = time.monotonic() + 2
        while c.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0] != FIN_WAIT2 \
                and time.monotonic() < end:
            time.sleep(0.001)
    except OSError:
        pass  # already refused and closed by the listener
    c.close()
    time.sleep(a["pause"])
print("done", flush=True)
'''


# flood: as another user can do it; stopped: the listener surely behind (brenvik stopped while
# the other user's callbacks are sent and closed).
@pytest.mark.parametrize("behind", ["flood", "stopped"])
def test_a_closed_socket_of_another_user_never_passes_for_root(sign_on, behind):
    s = sign_on
    world = s.world
    proc = s.start("connect", "1912", "-d")  # the callback asks for "list"
    assert browser.wait_listening(world)
    callback = browser.form_post({"action": "list", "samlToken": sealed_token(s.sso_token)})
    args = json.dumps({"rounds": 3, "burst": 500 if behind == "flood" else 0,
                       "port": browser.CALLBACK_PORT, "request": callback,
                       "pause": 0.5 if behind == "flood" else 0})
    if behind == "stopped":
        os.kill(proc.pid, signal.SIGSTOP)
    try:
        flood = subprocess.run(world.enter(support.as_user(
            65534, ["/usr/bin/python3", "-c", FLOOD, args])), capture_output=True, timeout=120,
            stdin=subprocess.DEVNULL)
    finally:
        os.kill(proc.pid, signal.SIGCONT)
    assert flood.stdout.strip() == b"done", flood.stderr
    time.sleep(1)
    assert proc.poll() is None, s.finish(proc)  # still waiting
    assert s.service.requests("samlvalidate") == []
    # The desktop user's browser then signs in as usual.
    page = browser.request(world, "POST", "/", body=callback.split("\r\n\r\n", 1)[1],
                           headers={"Content-Type": FORM})
    r = s.finish(proc)
    assert r.status == 0 and r.stdout == TABLE
    assert SIGNED_IN in page["page"]
    assert len(s.service.requests("samlvalidate")) == 1
    refusals = [e for e in log_entries(r.log) if e.startswith("- the sign-on listener refused")]
    assert refusals, log_entries(r.log)
    assert "- the sign-on listener refused a request (socket uid 0)" not in refusals


# Another local user keeps opening connections and holds them, more than the listener serves at
# once; they are never read from and never closed by that user.
HOLD = r'''
import json, socket, sys, time
a = json.loads(sys.argv[1])
held, end = [], time.monotonic() + a["seconds"]
while time.monotonic() < end:
    for c in held:
        c.close()
    held = []
    for i in range(a["count"]):
        try:
            held.append(socket.create_connection(("127.0.0.1", a["port"]), timeout=2))
        except OSError:
            pass
    print("holding %d" % len(held), flush=True)
    time.sleep(a["pause"])
'''


def test_connections_held_by_another_user_do_not_keep_the_browser_out(sign_on):
    s = sign_on
    world = s.world
    proc = s.start("list")
    assert browser.wait_listening(world)
    args = json.dumps({"count": 40, "seconds": 30, "port": browser.CALLBACK_PORT, "pause": 0.5})
    holder = world.spawn(support.as_user(65534, ["/usr/bin/python3", "-c", HOLD, args]),
                         stdout=subprocess.PIPE)
    for _ in range(3):  # a steady state: the first batches are in
        assert holder.stdout.readline().startswith(b"holding 40")
    fields = "action=list&samlToken=" + url_encoded(sealed_token(s.sso_token))
    page = browser.request(world, "POST", "/", body=fields, uid=browser.DESKTOP_UID,
                           headers={"Content-Type": FORM}, timeout=10)
    assert page["status"] == 200, page
    assert SIGNED_IN in page["page"]
    r = s.finish(proc)
    assert r.status == 0 and r.stdout == TABLE
    assert holder.poll() is None  # the other user was at it all the while
    holder.terminate()
    holder.wait()


def test_oversized_and_malformed_requests_are_answered_and_the_wait_goes_on(sign_on):
    s = sign_on
    world = s.world
    proc = s.start("list")
    assert browser.wait_listening(world)
    head = "Host: 127.0.0.1:38091\r\n"
    big = "action=list&pad=" + "x" * (64 * 1024)
    refused = [
        (413, "POST / HTTP/1.1\r\n" + head + f"Content-Type: {FORM}\r\n"
              f"Content-Length: {len(big)}\r\n\r\n" + big),
        (414, "GET /?" + big + " HTTP/1.1\r\n" + head + "\r\n"),
        (411, "POST / HTTP/1.1\r\n" + head + "Transfer-Encoding: chunked\r\n\r\n"
              "b\r\naction=list\r\n0\r\n\r\n"),
        (431, "GET / HTTP/1.1\r\n" + head + "X-Filler: " + "y" * (17 * 1024) + "\r\n\r\n"),
        (400, "GET / HTTP/1.1\r\n" + head + "Content-Length: 3, 4\r\n\r\nabcd"),
        (400, "GARBAGE\r\n\r\n"),
    ]
    for status, text in refused:
        answer = browser.raw_request(world, text)
        assert answer[0] == status, (status, answer)
        assert "Connection: close" in answer[1]
        assert proc.poll() is None
    # A query of exactly 64 KiB still reaches the handler.
    query = "action=list&samlToken=" + url_encoded(sealed_token(s.sso_token)) + "&pad="
    query += "z" * (64 * 1024 - len(query))
    page = browser.request(world, "GET", "/?" + query)
    r = s.finish(proc)
    assert r.status == 0 and r.stdout == TABLE
    assert SIGNED_IN in page["page"]


# ---------------------------------------------------------------- the opener's session

SESSION = "/run/user/%d" % browser.DESKTOP_UID
MAKE_SESSION = r'''
import os, socket, sys
base, layout = sys.argv[1], sys.argv[2:]
for item in layout:
    kind, name, uid = item.split(":")
    path = os.path.normpath(os.path.join(base, name)) if name else base
    if kind == "dir":
        os.mkdir(path, 0o700)
    elif kind == "link":
        os.symlink(uid, path)
        continue
    elif kind == "sock":
        s = socket.socket(socket.AF_UNIX)
        s.bind(path)
        s.close()
    else:
        open(path, "w").close()
    os.lchown(path, int(uid), int(uid))
'''

SESSIONS = [
    # id, layout (kind:name:owner, the directory first), the session variables expected
    ("the-users-session", ["dir::1500", "sock:wayland-1:1500", "sock:wayland-0:1500",
                           "file:wayland-0.lock:1500", "sock:bus:1500"],
     {"XDG_RUNTIME_DIR": SESSION, "WAYLAND_DISPLAY": "wayland-0",
      "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + SESSION + "/bus"}),
    ("sockets-of-others-left-out", ["dir::1500", "sock:wayland-0:1600", "sock:wayland-1:1500",
                                    "file:wayland-2:1500", "sock:bus:0"],
     {"XDG_RUNTIME_DIR": SESSION, "WAYLAND_DISPLAY": "wayland-1"}),
    ("x11-only", ["dir::1500"], {"XDG_RUNTIME_DIR": SESSION}),
    ("directory-of-someone-else", ["dir::1600", "sock:wayland-0:1500", "sock:bus:1500"], {}),
    ("directory-is-a-link", ["dir:../elsewhere:1500", "sock:../elsewhere/bus:1500",
                             "link::/run/user/elsewhere"], {}),
    ("no-session", [], {}),
]


@pytest.mark.parametrize("case", SESSIONS, ids=[c[0] for c in SESSIONS])
def test_the_opener_runs_in_the_users_desktop_session(world, case):
    _, layout, expected = case
    world.sh("mount -t tmpfs -o mode=0755 tmpfs /run/user")  # the world's own /run/user
    if layout:
        world.sh(" ".join(["/usr/bin/python3", "-c", "'%s'" % MAKE_SESSION.replace("'", '"'),
                           SESSION] + layout))
    s = SignOn(world, mode="record")
    proc = s.start("list", env={"DISPLAY": ":7", "XAUTHORITY": "/home/ada/.Xauthority",
                                "WAYLAND_DISPLAY": "wayland-9"})
    assert browser.wait_listening(world)
    proc.kill()
    proc.wait()
    env = browser.opened(world)["env"]
    session = {k: env[k] for k in ("XDG_RUNTIME_DIR", "WAYLAND_DISPLAY",
                                   "DBUS_SESSION_BUS_ADDRESS") if k in env}
    assert session == expected
    assert (env.get("DISPLAY"), env.get("XAUTHORITY")) == (":7", "/home/ada/.Xauthority")
    assert browser.opened(world)["uid"] == browser.DESKTOP_UID
