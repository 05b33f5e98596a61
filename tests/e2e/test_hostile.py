"""Text and files that others control: a hostile account service, server names meant for the
terminal, and a log path where another user left something else than a file."""

import base64
import json
import os
import re
import secrets
import stat

import pytest
from service import USER, AccountService, write_profile
from test_connect import (PROMPT, crafted_bundle, entries, failure,  # noqa: F401
                          make_setup, no_daemon_on_the_machine, setup)
from world import BIN, LOG_PATH as LOG

CYAN, RESET = b"\x1b[36m", b"\x1b[0m"
STAMP = re.compile(r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
REPLACEMENT = "\ufffd"
AUTH = "Authentication failure"
TOKEN_FAILED = "Failed to get certificate token"
NOT_JSON = re.compile(r"- the answer is not JSON: \d+ bytes, unreadable from offset \d+")


def files_written(world):
    """Every file the world's runs created or changed under /etc, /usr/local, /var/log and
    /usr/sbin: the overlays' upper layers hold exactly those."""
    for top in sorted(os.listdir(world.tmp)):
        upper = os.path.join(world.tmp, top, "upper")
        if not top.startswith("ov") or not os.path.isdir(upper):
            continue
        for folder, _, names in os.walk(upper):
            for name in names:
                path = os.path.join(folder, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as f:
                        yield path, f.read()


# ---- a hostile service and the debug log ------------------------------------------------------

def unparsable_login(s, secret):
    body = json.dumps({"status": 200, "message": "ok", "is2fEnabled": False, "accessToken": secret})
    s.service.fault("login", kind="raw", body=body + "\x01")


def unparsable_second_factor(s, secret):
    s.service.scenario["users"][USER]["twoFactor"] = {"code": 123456, "token2f": "tok2f-x",
                                                      "accessToken": secret}
    s.service.save()
    body = json.dumps({"status": 200, "message": "ok", "accessToken": secret})
    # broken off just before its closing brace
    s.service.fault("verify2ftoken", kind="raw", body=body[:-1] + "\n")


def unparsable_certificate(s, secret):
    body = json.dumps({"status": 200, "message": "ok", "certificateDetails": {
        "serverName": "Oslo", "userCn": USER, "caCn": "lab", "pfxPassword": secret}})
    s.service.fault("getcertificate", kind="raw", body=body.replace('"pfxPassword"', "pfxPassword"))


def certificate_cut_after_the_password(s, secret):
    body = json.dumps({"status": 200, "message": "ok", "certificateDetails": {
        "serverName": "Oslo", "pfxPassword": secret, "userCn": USER}})
    s.service.fault("getcertificate", kind="raw", body=body[:body.index(secret) + len(secret) + 1])


FORGED = "2026/01/01 00:00:00 - ERROR 0000: forged"


def message_with_line_breaks(s, _secret):
    s.service.fault("login", kind="envelope", status=401,
                    message="no\r\n" + FORGED + "\n\x1b]52;c;aGk=\x07\x1b[2J")


def certificate_message_with_escapes(s, _secret):
    s.service.fault("getcertificate", kind="envelope", status=403,
                    message="\x1b[8mhide\r" + FORGED + "\u009b6n\t")


# id: (prepare, code, message, second factor typed, debug line the failure leaves)
HOSTILE = {
    "sign-in answer with a stray byte": (unparsable_login, "1657", AUTH, False, NOT_JSON),
    "second-factor answer cut short": (unparsable_second_factor, "1657", AUTH, True, NOT_JSON),
    "certificate answer with a bare key": (
        unparsable_certificate, "1706", TOKEN_FAILED, False, NOT_JSON),
    "certificate answer cut after the password": (
        certificate_cut_after_the_password, "1706", TOKEN_FAILED, False, NOT_JSON),
    "message with line ends, OSC 52 and clear screen": (
        message_with_line_breaks, "1656", AUTH, False,
        "- 401 response - no\\r\\n" + FORGED + "\\n\\x1b]52;c;aGk=\\x07\\x1b[2J"),
    "message with escapes and C1 controls": (
        certificate_message_with_escapes, "1704", TOKEN_FAILED, False,
        "- 403 response - \\x1b[8mhide\\r" + FORGED + "\\xc2\\x9b6n\\x09"),
}


@pytest.mark.parametrize("case", list(HOSTILE), ids=list(HOSTILE))
def test_hostile_answers_leave_no_secret_and_one_line_entries(setup, case):
    prepare, code, message, two_factor, debug_line = HOSTILE[case]
    secret = "sec-" + secrets.token_hex(12)
    setup.secrets.append(secret)
    prepare(setup, secret)
    script = [("Enter Password", setup.password + "\n")]
    if two_factor:
        script.append(("Enter 2F Token", "123456\n"))
    r = setup.world.run("connect", "1912", "-d", tty=True, script=script)

    assert r.status == 1
    assert r.stdout.endswith(failure(code, message))
    # The secret of the answer, the typed password and the bundle password: nowhere.
    setup.assert_no_secrets(r)
    for path, data in files_written(setup.world):
        for known in setup.secrets:
            assert known.encode() not in data, "%s holds a secret" % path
    lines = r.log.split("\n")
    assert lines[-1] == "" and len(lines) > 2
    for line in lines[:-1]:
        assert STAMP.match(line), "an entry without its date: %r" % line
    texts = entries(r.log)
    assert texts[-1] == "- ERROR %s: %s" % (code, message)
    if isinstance(debug_line, str):
        assert debug_line in texts, texts
    else:
        assert any(debug_line.fullmatch(t) for t in texts), texts
    # What the terminal got holds no escape but the product's own colours.
    assert re.sub(rb"\x1b\[(?:0|31|36)m", b"", r.stdout).find(b"\x1b") < 0


def test_connect_shows_a_hostile_server_name_without_its_controls(setup):
    name = "Oslo\x1b]52;c;aGk=\x07\r\n\x1b[2J\u009b6n\u202eevil\x1b["
    # a bundle without the CA: the run stops while loading, after the name is shown
    setup.use_bundle(crafted_bundle(setup.lab, ["user"]), serverName=name)
    r = setup.connect()
    shown = "Oslo" + REPLACEMENT * 5 + "6n" + REPLACEMENT + "evil" + REPLACEMENT
    connecting = "\nConnecting to server %s\n\nLoading VPN credentials.......: " % shown
    assert r.stdout == (PROMPT + CYAN + connecting.encode() + RESET
                        + failure("1804", "Failed to load CA certificate"))


# ---- hostile server names on a terminal --------------------------------------------------------

PASSWORD_TYPED = "Enter Password..............: " + RESET.decode()
NAMES = [
    ("clipboard\x1b]52;c;Y3VybCBldmlsLmV4YW1wbGUK\x07", "clipboard" + REPLACEMENT),
    ("\x1b[2J\x1b[Hwiped", REPLACEMENT * 2 + "wiped"),
    ("Lisbon\x1b[", "Lisbon" + REPLACEMENT),
    ("Tab\there", "Tab" + REPLACEMENT + "here"),
    ("Carriage\rreturn", "Carriage" + REPLACEMENT + "return"),
    ("C1\u009b6n", "C1" + REPLACEMENT + "6n"),
    ("abc\u202edcba", "abc" + REPLACEMENT + "dcba"),
    ("\x1b[32mGreen\x1b[0m", "\x1b[32mGreen\x1b[0m"),
]


def table_lines(screen):
    """The table's lines as shown: from the first border to the last, colours removed."""
    text = re.sub(r"\x1b\[[0-9;]*m", "", screen)
    lines = text.split("\n")
    first = next(i for i, line in enumerate(lines) if line.startswith("+-"))
    last = max(i for i, line in enumerate(lines) if line.startswith("+-"))
    return lines[first:last + 1]


def test_hostile_server_names_on_a_terminal(world):
    write_profile(world)
    servers = [{"serverId": i + 1, "serverName": raw, "ipAddress": "10.0.0.%d" % (i + 1)}
               for i, (raw, _) in enumerate(NAMES)]
    servers.append({"serverId": 99, "serverName": "Bergen", "ipAddress": "10.0.0.99\x1b[6n"})
    service = AccountService(world)
    service.update(servers=servers)
    r = world.run("list", tty=True, script=[(PASSWORD_TYPED, "s3cret-Pa55\n")])
    assert r.status == 0, r.stdout

    # No control byte reaches the terminal but line ends and the complete colour sequences.
    screen = r.stdout
    without_colours = re.sub(rb"\x1b\[[0-9;]*m", b"", screen)
    assert re.search(rb"[\x00-\x09\x0b-\x1f\x7f]", without_colours) is None, screen
    text = screen.decode("utf-8")
    assert re.search("[\u0080-\u009f\u202a-\u202e\u2066-\u2069]", text) is None
    assert text.count("\x1b[32m") == 1

    lines = table_lines(text)
    # Every character left is one column wide: the borders line up when the lengths agree.
    assert len({len(line) for line in lines}) == 1, "\n".join(lines)
    for line in lines:
        assert line[0] in "+|" and line[-1] in "+|"
    rows = [line for line in lines if line.startswith("| ") and "SERVER" not in line]
    names = [row.split("|")[2].strip() for row in rows]
    assert names == [re.sub(r"\x1b\[[0-9;]*m", "", shown) for _, shown in NAMES] + ["Bergen"]
    assert rows[-1].split("|")[3].strip() == "10.0.0.99" + REPLACEMENT


# ---- answers that are not UTF-8 ----------------------------------------------------------------

def test_latin1_server_name_is_listed_with_a_replacement_character(world):
    write_profile(world)
    service = AccountService(world)
    # without a terminal the password read gets nothing: this user has an empty password
    service.update(users={"alice@acme.test": {"password": "", "accessToken": "tok-alice-0001"}})
    body = (b'{"status":200,"message":"ok","serverList":[{"serverId":7,"serverName":"Z\xfcrich",'
            b'"ipAddress":"10.0.0.7"}]}')
    service.fault("serverlist", kind="raw", bodyBase64=base64.b64encode(body).decode())
    r = world.run("list", stdin=b"")
    assert (r.status, r.stderr) == (0, b""), r.stdout
    row = "| 7" + " " * 9 + "| Z" + REPLACEMENT + "rich" + " " * 6 + "| 10.0.0.7" + " " * 3 + "|\n"
    assert row.encode() in r.stdout, r.stdout


def test_latin1_message_on_a_wrong_password_keeps_its_code(setup):
    body = b'{"status":401,"message":"Mot de passe erron\xe9"}'
    setup.service.fault("login", kind="raw", bodyBase64=base64.b64encode(body).decode())
    r = setup.connect("-d")
    assert (r.status, r.stdout) == (1, PROMPT + failure("1656", AUTH))
    assert "- 401 response - Mot de passe erron" + REPLACEMENT in entries(r.log)


# ---- the log path ------------------------------------------------------------------------------

def run_missing_server_id(world, **kw):
    r = world.run("connect", timeout=20, **kw)
    assert (r.status, r.stdout) == (1, b"\n - ERROR 1601: Server ID is required\n")
    return r


def test_log_path_as_a_link_is_not_followed(world):
    world.write("/etc/precious.conf", "keep me\n", mode=0o600)
    # relative, so that the test reaches the same file from outside the world
    os.symlink("../../etc/precious.conf", world.path(LOG))
    run_missing_server_id(world)
    assert world.read("/etc/precious.conf") == b"keep me\n"
    assert os.stat(world.path("/etc/precious.conf")).st_mode & 0o777 == 0o600
    assert os.path.islink(world.path(LOG))


@pytest.mark.parametrize("reader", [False, True], ids=["nobody reading", "someone reading"])
def test_log_path_as_a_fifo_gives_a_run_without_log(world, reader):
    os.mkfifo(world.path(LOG), 0o666)
    fd = os.open(world.path(LOG), os.O_RDONLY | os.O_NONBLOCK) if reader else None
    try:
        run_missing_server_id(world)
        if reader:
            assert os.read(fd, 4096) == b""  # nothing was written into it
    finally:
        if fd is not None:
            os.close(fd)
    assert stat.S_ISFIFO(os.lstat(world.path(LOG)).st_mode)


ENTRY_1601 = STAMP.pattern + r"- ERROR 1601: Server ID is required\n"


# With a descriptor closed the log would take its number, and what goes to that stream
# (the failure line on 1, the usage text on 2) would land in the log.
@pytest.mark.parametrize("closed,args,log", [
    ("1", "connect", ENTRY_1601),
    ("2", "", ""),
    ("1 2", "connect", ENTRY_1601),
    ("0 1 2", "connect", ENTRY_1601),
], ids=["1", "2", "1 2", "0 1 2"])
def test_closed_standard_descriptors_never_carry_the_log(world, closed, args, log):
    redirections = " ".join("%s>&-" % fd if fd != "0" else "0<&-" for fd in closed.split())
    done = world.sh("exec %s %s %s" % (BIN, args, redirections), check=False, timeout=20)
    assert done.returncode == (1 if args else 0)
    assert re.fullmatch(log, world.log()), world.log()


def test_a_log_that_is_a_regular_file_is_still_emptied(world):
    world.write(LOG, "old entries\n" * 100, mode=0o640)
    run_missing_server_id(world)
    assert re.fullmatch(ENTRY_1601, world.log())
