"""Connections to the account service: a run keeps one, whatever the service does with it the
requests stay the same, and a connection lost mid-run fails the step that needed it."""

import json

import pytest
from service import USER, AccountService, LatencyRelay, write_profile
from test_connect import (PROMPT, connected, failure,  # noqa: F401
                          make_setup, no_daemon_on_the_machine)
from world import CLIENT_ID

CODE = 123456
TOKEN_2F = "tok2f-" + "c0ffee" * 4
CODE_PROMPT = "Enter 2F Token"

MODES = {
    "kept alive": {},
    "keep-alive refused": {"keepAlive": False},
    "closed after each answer unannounced": {"closeAfterAnswer": True},
}


def with_second_factor(s):
    s.service.scenario["users"][USER]["twoFactor"] = {"code": CODE, "token2f": TOKEN_2F}
    s.service.save()


def run(s, action, *, code=True):
    script = [("Enter Password", s.password + "\n")]
    if code:
        script.append((CODE_PROMPT, "%d\n" % CODE))
    args = ["connect", "1912"] if action == "connect" else ["list"]
    return s.world.run(*args, tty=True, script=script, timeout=60)


def expected_requests(s, action):
    """(endpoint, the request's whole header list) for each request of a run with a second factor,
    the token of each step only in the requests it belongs to."""
    cid = CLIENT_ID
    host = ["Host", "api.brenvik.example"]
    json_type = ["Content-Type", "application/json"]

    def length(record):
        return [["Content-Length", str(len(record["body"].encode()))]]

    road = [
        ("verifyorg", lambda r: [host, json_type] + length(r)),
        ("login", lambda r: [host, json_type] + length(r)),
        ("verify2ftoken", lambda r: [host, json_type, ["clientId", cid],
                                     ["authorization", TOKEN_2F]] + length(r)),
    ]
    granted = [host, ["clientId", cid], json_type, ["authorization", s.token]]
    if action == "list":
        road.append(("serverlist", lambda r: granted))
    else:
        road += [("getcertificate", lambda r: granted + length(r)),
                 ("downloadpfx", lambda r: granted)]
    return road


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("action", ["list", "connect"])
def test_a_run_keeps_one_connection_and_sends_the_same_requests(make_setup, action, mode):
    s = make_setup("ec")
    with_second_factor(s)
    s.service.update(**MODES[mode])
    if action == "connect":
        s.lab.start_responder()
    r = run(s, action)
    assert r.status == 0, r.stdout
    if action == "connect":
        assert r.stdout.startswith(PROMPT) and r.stdout.endswith(connected(s.host))
    else:
        assert b"Server List" in r.stdout
    s.assert_no_secrets(r)

    journal = s.service.journal()
    road = expected_requests(s, action)
    assert [q["endpoint"] for q in journal] == [endpoint for endpoint, _ in road]
    for q, (endpoint, headers) in zip(journal, road):
        assert q["headerList"] == headers(q), endpoint
    connections = [q["connection"] for q in journal]
    if mode == "kept alive":
        assert connections == [connections[0]] * len(journal)
        assert [q["connectionRequest"] for q in journal] == list(range(1, len(journal) + 1))
    else:
        assert len(set(connections)) == len(journal)
        assert all(q["connectionRequest"] == 1 for q in journal)


LOGIN_FAILED = ("1652", "Authentication failure")


# action, answers before the service drops, failure, requests the service saw
DROPS = [
    ("list", 1, LOGIN_FAILED, ["verifyorg", "login"]),
    ("list", 2, ("1602", "Failed to fetch server list"), ["verifyorg", "login", "serverlist"]),
    ("connect", 1, LOGIN_FAILED, ["verifyorg", "login"]),
    ("connect", 2, ("1702", "Failed to get certificate token"),
     ["verifyorg", "login", "getcertificate"]),
    ("connect", 3, ("1722", "Failed to download PFX file"),
     ["verifyorg", "login", "getcertificate", "downloadpfx"]),
]


@pytest.mark.parametrize("action,answers,fails,seen", DROPS,
                         ids=["%s-after-%d" % (a, n) for a, n, _, _ in DROPS])
def test_a_connection_lost_mid_run_fails_the_next_step(make_setup, action, answers, fails, seen):
    s = make_setup("ec")
    s.service.update(dropAfterAnswers=answers)
    r = run(s, action, code=False)
    assert r.status == 1
    assert r.stdout == PROMPT + failure(*fails)
    journal = s.service.journal()
    assert [q["endpoint"] for q in journal] == seen
    assert [q["answer"]["fault"] for q in journal] == [None] * answers + ["dropAfterAnswers"]
    # The failed step went out on a connection of its own: the kept one was gone.
    assert journal[-1]["connectionRequest"] == 1


def test_an_answer_above_16_mib_is_a_read_failure(world):
    write_profile(world)
    service = AccountService(world)
    # Without a terminal the password read gets nothing: this user has an empty password.
    service.update(users={USER: {"password": "", "accessToken": "tok-1"}})
    pad = 16 * 1024 * 1024 - len(b'{"status": 200, "serverList": [], "pad": ""}')
    for extra, status, tail in [(0, 0, b"Server List\n\n"),
                                (1, 1, b"\n - ERROR 1603: Failed to fetch server list\n")]:
        body = json.dumps({"status": 200, "serverList": [], "pad": "x" * (pad + extra)})
        assert len(body) == 16 * 1024 * 1024 + extra
        service.fault("serverlist", kind="raw", body=body)
        r = world.run("list")
        assert r.status == status, r.stdout[-200:]
        assert r.stdout.endswith(tail)


def test_a_run_through_the_latency_relay_keeps_one_connection(make_setup):
    s = make_setup("ec")
    relay = LatencyRelay(s.world, s.service, delay_ms=25)
    try:
        r = run(s, "list", code=False)
        assert r.status == 0 and b"Server List" in r.stdout
        assert relay.connections() == 1
        assert len({q["connection"] for q in s.service.journal()}) == 1
    finally:
        relay.close()
