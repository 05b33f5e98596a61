"""The account side end to end: init, the profile, sign-in, second factor and the server list."""

import hashlib
import json
import os
import re
import socket
import subprocess

import browser
import pytest
from service import DEFAULT_SCENARIO, PASSWORD, PROFILE, AccountService, write_profile
from world import BIN, CLIENT_ID

CYAN, RED, RESET = b"\x1b[36m", b"\x1b[31m", b"\x1b[0m"
STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "

PORTAL_LABEL = "Enter Org\u2019s portal name.....: "
USER_LABEL = "Enter Username..............: "
PASSWORD_LABEL = "Enter Password..............: "
CODE_LABEL = "Enter 2F Token................: "
REPROMPT = "Please enter correct email id: "

TABLE = (b"+-----------+-------------+------------+\n"
         b"| SERVER ID | SERVER NAME | IP ADDRESS |\n"
         b"+-----------+-------------+------------+\n"
         b"| 1912      | Frankfurt   | 10.0.0.1   |\n"
         b"| 27        | London      | 10.0.0.2   |\n"
         b"+-----------+-------------+------------+\n"
         b"Server List\n")


def prompt(label):
    """A prompt as the terminal shows it."""
    return CYAN + label.encode() + RESET


def typed_after(label):
    """The screen text after which an answer is typed: the prompt up to its colour reset."""
    return label + RESET.decode()


def fail_line(code, message):
    return RED + f"\n - ERROR {code}: {message}\n".encode() + RESET


def two_factor_scenario(code=123456):
    scenario = json.loads(json.dumps(DEFAULT_SCENARIO))
    scenario["users"]["alice@acme.test"]["twoFactor"] = {
        "code": code, "token2f": "tok2f-alice", "accessToken": "tok-alice-2f"}
    return scenario


def run_list(world, password=PASSWORD, code=None, **kw):
    script = [(typed_after(PASSWORD_LABEL), password + "\n")]
    if code is not None:
        script.append((typed_after(CODE_LABEL), code + "\n"))
    return world.run("list", tty=True, script=script, **kw)


def sent_headers(record):
    """The headers brenvik chose, in order: all but Host and Content-Length."""
    return [(k, v) for k, v in record["headerList"] if k not in ("Host", "Content-Length")]


def endpoints(service):
    return [r["endpoint"] for r in service.journal()]


@pytest.fixture
def service(world):
    write_profile(world)
    return AccountService(world)


# ---------------------------------------------------------------- init


def test_init_screen_and_file(world):
    r = world.run("init", tty=True, script=[(typed_after(PORTAL_LABEL), "acme\n"),
                                            (typed_after(USER_LABEL), "alice@acme.test\n")])
    assert r.status == 0
    assert r.stdout == (b"\n" + prompt(PORTAL_LABEL) + b"acme\n"
                        + prompt(USER_LABEL) + b"alice@acme.test\n")
    assert world.read(PROFILE) == b'{\n  "orgName": "acme",\n  "userName": "alice@acme.test"\n}'
    umask = os.umask(0)
    os.umask(umask)
    assert os.stat(world.path(PROFILE)).st_mode & 0o777 == 0o666 & ~umask
    assert r.log == ""


def test_init_reprompts_in_red_without_the_label(world):
    bad = ["Alice@acme.test", "alice.acme.test", "a@b.c", "alice@acme.museum", "ab",
           "a" * 245 + "@acme.test"]
    script = [(typed_after(PORTAL_LABEL), "acme\n"), (typed_after(USER_LABEL), bad[0] + "\n")]
    script += [(typed_after(REPROMPT), name + "\n") for name in bad[1:] + ["bob@acme.io"]]
    r = world.run("init", tty=True, script=script)
    assert r.status == 0
    again = RED + REPROMPT.encode() + RESET
    assert r.stdout == (b"\n" + prompt(PORTAL_LABEL) + b"acme\n" + prompt(USER_LABEL)
                        + b"".join(name.encode() + b"\n" + again for name in bad) + b"bob@acme.io\n")
    assert json.loads(world.read(PROFILE)) == {"orgName": "acme", "userName": "bob@acme.io"}


def test_init_portal_of_two_words_gives_the_first_user_name_answer(world):
    r = world.run("init", tty=True, script=[(typed_after(PORTAL_LABEL), "acme corp\n"),
                                            (typed_after(REPROMPT), "alice@acme.test\n")])
    assert r.status == 0
    assert r.stdout == (b"\n" + prompt(PORTAL_LABEL) + b"acme corp\n" + prompt(USER_LABEL)
                        + RED + REPROMPT.encode() + RESET + b"alice@acme.test\n")
    assert json.loads(world.read(PROFILE)) == {"orgName": "acme", "userName": "alice@acme.test"}


@pytest.mark.parametrize("stdin,screen", [
    (b"", PORTAL_LABEL + "EOF\n" + USER_LABEL + "EOF\n"),
    (b"\n  \n\t", PORTAL_LABEL + "EOF\n" + USER_LABEL + "EOF\n"),
    (b"acme Alice@acme.test\n", PORTAL_LABEL + USER_LABEL + REPROMPT + "EOF\n"),
])
def test_init_at_end_of_input_fails_with_1632(world, stdin, screen):
    r = world.run("init", stdin=stdin)
    assert r.status == 1
    assert r.stdout == ("\n" + screen + "\n - ERROR 1632: No valid username entered\n").encode()
    assert not world.exists(PROFILE)
    assert re.fullmatch(STAMP + r"- ERROR 1632: No valid username entered\n", r.log)


def test_init_twice_replaces_the_profile_and_escapes_markup(world):
    r = world.run("init", stdin=b"acme alice@acme.test\n")
    assert (r.status, r.stdout) == (0, ("\n" + PORTAL_LABEL + USER_LABEL).encode())
    r = world.run("init", stdin=b"  R&D<x>\n\n  bob@r-d.io  trailing words\n")
    assert r.status == 0
    assert world.read(PROFILE) == (b'{\n  "orgName": "R\\u0026D\\u003cx\\u003e",\n'
                                   b'  "userName": "bob@r-d.io"\n}')
    assert os.listdir(world.path("/usr/local/brenvik")) == [".brenvik.conf"]

    # Read back: the service is asked about the portal name as typed.
    service = AccountService(world)
    world.run("list")
    assert service.requests("verifyorg")[0]["json"] == {"portalName": "R&D<x>"}


def test_init_without_the_profile_folder_prints_the_error_and_ends_normally(world):
    world.remove("/usr/local/brenvik")
    r = world.run("init", stdin=b"acme alice@acme.test\n")
    assert r.status == 0
    head = ("\n" + PORTAL_LABEL + USER_LABEL).encode()
    assert r.stdout.startswith(head)
    assert re.fullmatch(rb"[^\n]*No such file or directory\n", r.stdout[len(head):])
    assert not world.exists("/usr/local/brenvik")
    assert r.log == ""


# ---------------------------------------------------------------- profile on list


def test_list_without_a_profile_fails_with_1631(world):
    service = AccountService(world)
    r = world.run("list", tty=True)
    assert r.status == 1
    assert r.stdout == fail_line("1631", "Login credentials not initialized")
    assert re.fullmatch(STAMP + r"- ERROR 1631: Login credentials not initialized\n", r.log)
    assert service.journal() == []


def test_list_with_a_directory_as_profile_prints_a_plain_line(world):
    service = AccountService(world)
    world.mkdir(PROFILE)
    r = world.run("list", tty=True)
    assert r.status == 1
    assert re.fullmatch(rb"[^\x1b\n]*Is a directory\n", r.stdout)
    assert r.log == ""
    assert service.journal() == []


def test_profile_that_is_not_json_is_reported_and_the_run_goes_on(world):
    service = AccountService(world)
    world.write(PROFILE, '{"orgName": "acme", "userName": "alice@acme.test"')
    r = world.run("list", tty=True)
    assert r.status == 1
    error = re.match(rb"[^\x1b\n]+\n", r.stdout).group(0)
    assert r.stdout == error + fail_line("1624", "Org verification failure")
    assert service.requests("verifyorg")[0]["json"] == {"portalName": ""}


def test_profile_value_of_another_kind_leaves_that_name_only(world):
    service = AccountService(world)
    world.write(PROFILE, '{"orgName": "acme", "userName": ["alice@acme.test"]}')
    r = run_list(world)
    assert r.status == 1
    # The profile is read at the start of the sign-in and again before the password prompt.
    error = re.match(rb"[^\x1b\n]+\n", r.stdout).group(0)
    assert r.stdout == (error + error + prompt(PASSWORD_LABEL)
                        + fail_line("1656", "Authentication failure"))
    assert service.requests("verifyorg")[0]["json"] == {"portalName": "acme"}
    assert service.requests("login")[0]["json"]["userName"] == ""


def test_profile_keys_in_any_order_and_case_with_extra_keys(world):
    service = AccountService(world)
    world.write(PROFILE, '{"note": {"orgName": "x"}, "USERNAME": "alice@acme.test",\n "OrgName": "acme"}')
    r = run_list(world)
    assert (r.status, r.stdout) == (0, prompt(PASSWORD_LABEL) + CYAN + b"\n" + TABLE + b"\n" + RESET)
    assert service.requests("login")[0]["json"]["portalName"] == "acme"


# ---------------------------------------------------------------- password road


@pytest.mark.parametrize("password", [PASSWORD, ' p4ss "word" \\ <&> '])
def test_list_with_a_password(world, service, password):
    service.update(users={"alice@acme.test": {"password": password, "accessToken": "tok-alice-0001"}})
    r = run_list(world, password)
    assert r.status == 0
    assert r.stdout == prompt(PASSWORD_LABEL) + CYAN + b"\n" + TABLE + b"\n" + RESET
    assert r.log == ""
    assert endpoints(service) == ["verifyorg", "login", "serverlist"]
    org, login, servers = service.journal()

    assert sent_headers(org) == [("Content-Type", "application/json")]
    assert org["json"] == {"portalName": "acme"}
    assert sent_headers(login) == [("Content-Type", "application/json")]
    assert login["json"] == {
        "appVersion": "1.0", "userName": "alice@acme.test", "userPassword": password,
        "clientId": CLIENT_ID, "deviceType": "linux", "deviceName": socket.gethostname(),
        "isVpnSession": "0", "portalName": "acme"}
    assert sent_headers(servers) == [("clientId", CLIENT_ID), ("Content-Type", "application/json"),
                                     ("authorization", "tok-alice-0001")]
    assert servers["method"] == "GET" and servers["body"] == ""

    # The password goes nowhere but into the sign-in body.
    secret = password.strip()
    assert secret.encode() not in r.stdout and secret not in r.log
    for record in (org, login, servers):
        assert all(secret not in value for _, value in record["headerList"])
    assert secret not in org["body"] + servers["body"]


def test_client_id_follows_the_processor_ids(world, service):
    # Another machine: one processor with another ID; its ID lines are all that count.
    world.write("/usr/sbin/dmidecode", "#!/bin/sh\nprintf 'Processor Information\\n"
                "\\tID: 00 11 22 33 44 55 66 77\\n\\tVersion: Other CPU\\n'\n", mode=0o755)
    r = run_list(world)
    assert r.status == 0, r.stdout
    expected = hashlib.md5(b"0011223344556677\n").hexdigest()
    assert expected != CLIENT_ID
    assert service.requests("login")[0]["json"]["clientId"] == expected
    assert dict(sent_headers(service.requests("serverlist")[0]))["clientId"] == expected


@pytest.mark.parametrize("typed,sent,ok", [
    ("012345", 12345, True),
    ("654321", 654321, True),
    ("12a45", 0, False),
    ("abc", 0, False),
])
def test_second_factor(world, typed, sent, ok):
    write_profile(world)
    service = AccountService(world, scenario=two_factor_scenario(code=sent if ok else 12345))
    r = run_list(world, code=typed)
    head = prompt(PASSWORD_LABEL) + b"\n" + prompt(CODE_LABEL) + typed.encode() + b"\n"
    code = service.requests("verify2ftoken")[0]
    assert code["json"] == {"twoFactorToken": sent, "isVpnSession": "0"}
    assert sent_headers(code) == [("Content-Type", "application/json"), ("clientId", CLIENT_ID),
                                  ("authorization", "tok2f-alice")]
    if ok:
        assert r.status == 0
        assert r.stdout == head + CYAN + b"\n" + TABLE + b"\n" + RESET
        assert endpoints(service) == ["verifyorg", "login", "verify2ftoken", "serverlist"]
        assert sent_headers(service.requests("serverlist")[0]) == [
            ("clientId", CLIENT_ID), ("Content-Type", "application/json"),
            ("authorization", "tok-alice-2f")]
    else:
        assert r.status == 1
        assert r.stdout == head + b"expected integer\n" + fail_line("1655", "Authentication failure")


@pytest.mark.parametrize("org", ["default", "Default", "default "])
def test_portal_default_skips_the_organisation_check(world, service, org):
    write_profile(world, org=org)
    r = run_list(world)
    if org == "default":
        assert r.status == 0
        assert endpoints(service) == ["login", "serverlist"]
        assert service.requests("login")[0]["json"]["portalName"] == "default"
    else:
        assert (r.status, r.stdout) == (1, fail_line("1624", "Org verification failure"))
        assert service.requests("verifyorg")[0]["json"] == {"portalName": org}


@pytest.mark.parametrize("sso,password_road", [(1, False), (1.0, False), (0, True), (2, True),
                                               (1.5, True), (-1, True)])
def test_single_sign_on_only_for_exactly_one(world, service, sso, password_road):
    service.update(orgs={"acme": {"isSsoEnabled": sso, "redirectUrl": "https://sso.example/login"}})
    if not password_road:
        # The sign-on road opens the page and waits for its callback without a time-out.
        browser.install(world)
        proc = subprocess.Popen(world.enter([BIN, "list"]), stdout=subprocess.PIPE,
                                stdin=subprocess.DEVNULL,
                                env=world.env({"SUDO_USER": browser.DESKTOP_USER}))
        assert browser.wait_listening(world)
        proc.kill()
        assert proc.communicate()[0] == b""
        assert service.requests("login") == []
        return
    r = run_list(world)
    assert PASSWORD_LABEL.encode() in r.stdout
    assert service.requests("login")
    assert r.status == 0


@pytest.mark.parametrize("trusted, cert_host", [
    (False, None),
    (True, "other.brenvik.example"),
], ids=["untrusted CA", "trusted CA, another host name"])
def test_untrusted_service_certificate_fails_sending(world, trusted, cert_host):
    write_profile(world)
    service = AccountService(world, trusted=trusted, cert_host=cert_host)
    r = world.run("list", tty=True)
    assert (r.status, r.stdout) == (1, fail_line("1622", "Org verification failure"))
    assert service.journal() == []


# ---------------------------------------------------------------- faults

SAYS = "the service says no"
ORG, AUTH, LIST = "Org verification failure", "Authentication failure", "Failed to fetch server list"
FAULTS = [
    ("verifyorg", {"kind": "envelope", "status": 404, "message": SAYS}, "1624", ORG),
    ("verifyorg", {"kind": "status", "httpStatus": 500, "message": SAYS}, "1624", ORG),
    ("verifyorg", {"kind": "patch", "set": {"status": 200.5}}, "1624", ORG),
    ("verifyorg", {"kind": "html"}, "1625", ORG),
    ("verifyorg", {"kind": "notjson"}, "1625", ORG),
    ("verifyorg", {"kind": "notobject"}, "1625", ORG),
    ("verifyorg", {"kind": "raw", "body": ""}, "1625", ORG),
    ("verifyorg", {"kind": "patch", "remove": ["status"]}, "1625", ORG),
    ("verifyorg", {"kind": "patch", "set": {"status": "200"}}, "1625", ORG),
    ("verifyorg", {"kind": "patch", "remove": ["isSsoEnabled"]}, "1625", ORG),
    ("verifyorg", {"kind": "patch", "set": {"isSsoEnabled": "0"}}, "1625", ORG),
    ("verifyorg", {"kind": "patch", "remove": ["redirectUrl"]}, "1625", ORG),
    ("verifyorg", {"kind": "patch", "set": {"redirectUrl": None}}, "1625", ORG),
    ("verifyorg", {"kind": "drop"}, "1622", ORG),
    ("verifyorg", {"kind": "truncate"}, "1623", ORG),
    ("login", {"kind": "envelope", "status": 401, "message": SAYS}, "1656", AUTH),
    ("login", {"kind": "html"}, "1657", AUTH),
    ("login", {"kind": "notjson"}, "1657", AUTH),
    ("login", {"kind": "notobject", "value": "ok"}, "1657", AUTH),
    ("login", {"kind": "patch", "remove": ["is2fEnabled"]}, "1657", AUTH),
    ("login", {"kind": "patch", "set": {"is2fEnabled": "false"}}, "1657", AUTH),
    ("login", {"kind": "patch", "set": {"is2fEnabled": 0}}, "1657", AUTH),
    ("login", {"kind": "patch", "remove": ["accessToken"]}, "1657", AUTH),
    ("login", {"kind": "patch", "set": {"accessToken": 5}}, "1657", AUTH),
    ("login", {"kind": "patch", "set": {"is2fEnabled": True}}, "1657", AUTH),
    ("login", {"kind": "patch", "set": {"accessToken": ""}}, "1654", "- " + AUTH),
    ("login", {"kind": "drop"}, "1652", AUTH),
    ("login", {"kind": "truncate"}, "1653", AUTH),
    ("verify2ftoken", {"kind": "envelope", "status": 401, "message": SAYS}, "1655", AUTH),
    ("verify2ftoken", {"kind": "html"}, "1657", AUTH),
    ("verify2ftoken", {"kind": "notjson"}, "1657", AUTH),
    ("verify2ftoken", {"kind": "notobject"}, "1657", AUTH),
    ("verify2ftoken", {"kind": "patch", "remove": ["accessToken"]}, "1657", AUTH),
    ("verify2ftoken", {"kind": "patch", "set": {"accessToken": ""}}, "1654", "- " + AUTH),
    ("verify2ftoken", {"kind": "drop"}, "1652", AUTH),
    ("verify2ftoken", {"kind": "truncate"}, "1653", AUTH),
    ("serverlist", {"kind": "envelope", "status": 401, "message": SAYS}, "1604", LIST),
    ("serverlist", {"kind": "html"}, "1604", LIST),
    ("serverlist", {"kind": "notjson"}, "1604", LIST),
    ("serverlist", {"kind": "notobject"}, "1604", LIST),
    ("serverlist", {"kind": "patch", "remove": ["serverList"]}, "1604", LIST),
    ("serverlist", {"kind": "patch", "set": {"serverList": {}}}, "1604", LIST),
    ("serverlist", {"kind": "patch", "set": {"serverList": [
        {"serverId": "1912", "serverName": "Frankfurt", "ipAddress": "10.0.0.1"}]}}, "1604", LIST),
    ("serverlist", {"kind": "patch", "set": {"serverList": [
        {"serverId": 1912, "serverName": "Frankfurt"}]}}, "1604", LIST),
    ("serverlist", {"kind": "drop"}, "1602", LIST),
    ("serverlist", {"kind": "truncate"}, "1603", LIST),
]
ROAD = ["verifyorg", "login", "verify2ftoken", "serverlist"]


@pytest.mark.parametrize("endpoint,fault,code,message", FAULTS,
                         ids=[f"{e}-{f['kind']}-{c}-{i}" for i, (e, f, c, _) in enumerate(FAULTS)])
def test_service_faults(world, endpoint, fault, code, message):
    write_profile(world)
    two_factor = endpoint == "verify2ftoken"
    service = AccountService(world, scenario=two_factor_scenario() if two_factor else None)
    service.fault(endpoint, **fault)
    r = run_list(world, code="123456" if two_factor else None)
    assert r.status == 1
    screen = {"verifyorg": b"", "login": prompt(PASSWORD_LABEL), "serverlist": prompt(PASSWORD_LABEL),
              "verify2ftoken": prompt(PASSWORD_LABEL) + b"\n" + prompt(CODE_LABEL) + b"123456\n"}
    assert r.stdout == screen[endpoint] + fail_line(code, message)
    # The debug switch is never on for list: the log holds the failure alone.
    assert re.fullmatch(STAMP + re.escape(f"- ERROR {code}: {message}") + r"\n", r.log)
    assert SAYS.encode() not in r.stdout
    road = [e for e in ROAD if two_factor or e != "verify2ftoken"]
    expected = road[:road.index(endpoint) + 1]
    if fault["kind"] == "drop" and endpoint != road[0]:
        # Dropped unanswered on the run's kept connection, the request is sent once more on a new
        # one (a service may close an idle connection just as a request goes out); it fails there.
        expected.append(endpoint)
        kept, fresh = service.journal()[-2:]
        assert fresh["connection"] != kept["connection"] and fresh["connectionRequest"] == 1
    assert endpoints(service) == expected


@pytest.mark.parametrize("answer,code_typed,code,message", [
    ({"is2fEnabled": True, "2fToken": "tok2f\r\nX-Injected: 1"}, True, "1651", AUTH),
    ({"accessToken": "tok-alice-0001\nX-Injected: 1"}, False, "1601", LIST),
])
def test_tokens_with_line_breaks_never_become_headers(world, service, answer, code_typed, code,
                                                      message):
    service.fault("login", kind="patch", set=answer)
    r = run_list(world, code="123456" if code_typed else None)
    screen = prompt(PASSWORD_LABEL)
    if code_typed:
        screen += b"\n" + prompt(CODE_LABEL) + b"123456\n"
    assert (r.status, r.stdout) == (1, screen + fail_line(code, message))
    assert endpoints(service) == ["verifyorg", "login"]


@pytest.mark.parametrize("endpoint,fault", [
    ("verifyorg", {"kind": "patch", "set": {"status": 200.0, "isSsoEnabled": 0.0}}),
    ("login", {"kind": "raw", "httpStatus": 500, "body": json.dumps(
        {"status": 200, "message": "ok", "is2fEnabled": False, "accessToken": "tok-alice-0001"})}),
    # The server list does not look at the envelope.
    ("serverlist", {"kind": "patch", "set": {"status": 401, "message": SAYS}}),
    ("serverlist", {"kind": "raw", "httpStatus": 404, "body": json.dumps(
        {"serverList": DEFAULT_SCENARIO["servers"]})}),
])
def test_answers_judged_by_their_json_only(world, service, endpoint, fault):
    service.fault(endpoint, **fault)
    r = run_list(world)
    assert (r.status, r.stdout) == (0, prompt(PASSWORD_LABEL) + CYAN + b"\n" + TABLE + b"\n" + RESET)


# ---------------------------------------------------------------- the table without a terminal


@pytest.mark.parametrize("servers,table", [
    (DEFAULT_SCENARIO["servers"], TABLE),
    ([], b"+-----------+-------------+------------+\n"
         b"| SERVER ID | SERVER NAME | IP ADDRESS |\n"
         b"+-----------+-------------+------------+\n"
         b"+-----------+-------------+------------+\n"
         b"Server List\n"),
    ([{"serverId": 1912.7, "serverName": "A", "ipAddress": "10.0.0.1"},
      {"serverId": -3.5, "serverName": "B", "ipAddress": "::1"}],
     b"+-----------+-------------+------------+\n"
     b"| SERVER ID | SERVER NAME | IP ADDRESS |\n"
     b"+-----------+-------------+------------+\n"
     b"| 1912      | A           | 10.0.0.1   |\n"
     b"| -3        | B           | ::1        |\n"
     b"+-----------+-------------+------------+\n"
     b"Server List\n"),
])
def test_list_through_pipes_has_no_escapes(world, service, servers, table):
    # Without a terminal the password read gets nothing: this user has an empty password.
    service.update(users={"alice@acme.test": {"password": "", "accessToken": "tok-alice-0001"}},
                   servers=servers)
    r = world.run("list", stdin=b"ignored\n")
    assert (r.status, r.stderr) == (0, b"")
    assert r.stdout == PASSWORD_LABEL.encode() + b"\n" + table + b"\n"
    assert service.requests("login")[0]["json"]["userPassword"] == ""
