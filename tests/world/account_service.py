#!/usr/bin/python3
"""Fake Brenvik account service for the end-to-end test world.

Standard library only. Serves the seven account endpoints over HTTPS, answers
from a scenario file that is re-read on every request (tests rewrite it between
runs of brenvik), injects faults on demand and journals every request.

Command line:
    account_service.py --listen ADDR --port N --cert CERT.pem --key KEY.pem
                       --scenario SCENARIO.json --journal JOURNAL.jsonl
                       [--ready-file PATH]

Once listening it prints "ready" on stdout and, when asked, writes the ready
file (atomically) as JSON: {"pid": P, "port": N}. Port 0 picks a free port
(reported in the ready file). SIGTERM or SIGINT stop it with exit status 0.

Endpoints (name: method path):
    verifyorg:      POST /api/user/v2/user/verifyorg/
    login:          POST /api/user/v2/user/login/
    verify2ftoken:  POST /api/user/v2/user/verify2ftoken/
    samlvalidate:   GET  /api/user/v2/user/sso/saml/auth/validate/
    serverlist:     GET  /api/user/v2/user/serverlist/
    getcertificate: POST /api/user/v2/user/get-certificate/
    downloadpfx:    GET  /api/bvkserver/v2/user/ipsec/download/pfx/<id>/
    ssopage:        GET  /sso/<anything>?id=<identifier>  (the organisation's
                    sign-on page, see "ssoPage" below)
A known path with another method gets HTTP 405, any other path HTTP 404, both
with a JSON envelope {"status": N, "message": M}.

Scenario file (JSON object; every key optional):
{
  "orgs": {                     # keyed by portalName, compared exactly
    "acme": {"isSsoEnabled": 1, "redirectUrl": "https://sso.example/login"}
  },
  "users": {                    # keyed by userName, compared exactly
    "alice@acme.test": {
      "password": "pw",
      "accessToken": "tok-abc",
      "portalName": "acme",     # optional: login also requires this portalName
      "twoFactor": null         # or {"code": 123456, "token2f": "tok2f-abc",
                                #     "accessToken": "..." (optional override)}
    }
  },
  "saml": {                     # keyed by the decrypted sign-on token
    "sso-token-1": {"accessToken": "tok-sso"}   # merged over status 200, "ok"
  },
  "accessTokens": ["tok-extra"],  # further tokens accepted as access tokens
  "clientId": "ABC...",         # optional: token endpoints require this value
  "servers": [{"serverId": 1912, "serverName": "Frankfurt",
               "ipAddress": "10.0.0.1"}],
  "certificates": {             # keyed by the serverId text
    "1912": {"certificateDetails": {"serverName": "Frankfurt", "userCn": "...",
                                    "caCn": "...", "pfxPassword": "..."},
             "pfxFile": "bundle.p12"}   # relative to the scenario's folder;
                                        # or "pfxBase64": "..."
  },
  "faults": {"<endpoint name>": FAULT},
  "ssoPage": {                  # the organisation's sign-on page; all optional
    "token": "sso-token-1",     # the sign-on token sealed into "samlToken"
    "samlToken": "...",         # sent as it is instead of a sealed token
    "action": "list",           # default: the identifier's eighth field
    "status": "1",              # the callback's "status"
    "method": "POST",           # or "GET": the form's method
    "callback": "http://127.0.0.1:38091/"
  }
}

The sign-on page reads "id" from the raw query (Base64, "+" kept), decodes
the eight identifier fields and answers an HTML page whose form, submitted by
its own script on load, carries the callback's fields. The token is sealed
with AES-128-CBC (PKCS#7 fill), key and IV the first 16 bytes of the
identifier's client ID (third field), then Base64. A bad identifier: HTTP 400.

Normal answers (HTTP status equals the envelope status):
  verifyorg       {"status":200,"message":"ok","isSsoEnabled":..,"redirectUrl":..}
                  or 404 for an unknown portalName.
  login           userName and userPassword must match (and portalName when the
                  user names one), else 401. Without twoFactor:
                  {"status":200,"message":"ok","is2fEnabled":false,"accessToken":..};
                  with it: {"status":200,"message":"ok","is2fEnabled":true,"2fToken":..}.
  verify2ftoken   "authorization" must be a user's token2f and the JSON number
                  "twoFactorToken" must equal its code, else 401;
                  answers {"status":200,"message":"ok","accessToken":..}.
  samlvalidate    "Authorization" looked up in "saml", else 401.
  serverlist      {"status":200,"message":"ok","serverList":[servers]}.
  getcertificate  body "serverId" must be a JSON string (400 otherwise), known
                  in "certificates" (404 otherwise); answers
                  {"status":200,"message":"ok","certificateDetails":{..}}.
  downloadpfx     the bundle bytes, Content-Type application/x-pkcs12; 404
                  envelope for an unknown id.
verify2ftoken, samlvalidate, serverlist, getcertificate and downloadpfx need a
"clientId" header (equal to the scenario's "clientId" when set), else 401;
all but verify2ftoken and samlvalidate need "authorization" to be a known
access token, else 401. Header names are matched case-insensitively.

FAULT (replaces the normal answer of that endpoint while it is in the file):
  {"kind": "envelope", "status": N, "message": M}   HTTP 200, that envelope
  {"kind": "status", "httpStatus": N, "status": S, "message": M}
                      HTTP N (default 500) with envelope S (default N)
  {"kind": "html", "httpStatus": N}    an HTML error page, HTTP N (default 502)
  {"kind": "notjson", "body": T}       text that is no JSON (default given)
  {"kind": "notobject", "value": V}    a JSON value that is no object
                                       (default [1, 2, 3])
  {"kind": "raw", "body": T, "httpStatus": N, "contentType": C}
                      exactly the text T (or bytes of "bodyBase64")
  {"kind": "patch", "set": {..}, "remove": [..]}
                      the normal JSON answer with members set or removed
  {"kind": "drop"}    reads the request, then closes without answering
  {"kind": "truncate"} the normal answer's status line and headers, then half
                      of its body, then the connection closes
  {"kind": "slow", "seconds": S}
                      the normal answer after S seconds (at most 30)

Connections (scenario keys; the service keeps connections alive by default,
as HTTP/1.1 servers do):
  "keepAlive": false       every answer says "Connection: close" and the
                           connection is closed after it
  "closeAfterAnswer": true every connection is closed after its first answer
                           without saying so beforehand
  "dropAfterAnswers": N    once N answers have gone out (counted since the
                           service started), the connection that carried the
                           last one is dropped, and every later request is
                           read, journaled and dropped without an answer

Write the scenario atomically (a temporary file renamed over it); a file
that fails to parse is retried briefly, then answered with HTTP 500 and an
"error" member in the journal line.

Journal: one JSON object per line, written, flushed and fsynced before the
answer goes out:
  {"seq", "time", "method", "target", "path", "rawQuery", "query" (name to
   list of values), "headers" (original names; repeats joined by ", "),
   "headerList" ([[name, value], ..] in order), "headersLower", "body" (UTF-8
   with replacement), "json" (parsed body or null), "jsonValid", "endpoint"
   (name or null), "answer": {"httpStatus", "fault"} or "error",
   "connection" (the TLS connection that carried it, numbered from 1 in
   the order they were accepted), "connectionRequest" (1 for the first
   request on that connection)}
"""

import argparse
import base64
import html
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

ROUTES = {
    "/api/user/v2/user/verifyorg/": ("POST", "verifyorg"),
    "/api/user/v2/user/login/": ("POST", "login"),
    "/api/user/v2/user/verify2ftoken/": ("POST", "verify2ftoken"),
    "/api/user/v2/user/sso/saml/auth/validate/": ("GET", "samlvalidate"),
    "/api/user/v2/user/serverlist/": ("GET", "serverlist"),
    "/api/user/v2/user/get-certificate/": ("POST", "getcertificate"),
}
SSO_PAGE_PREFIX = "/sso/"
PFX_PATH = re.compile(r"^/api/bvkserver/v2/user/ipsec/download/pfx/([^/]*)/$")
MAX_BODY = 16 * 1024 * 1024
MAX_SLOW_SECONDS = 30.0
CONNECTION_TIMEOUT = 30.0
SCENARIO_READ_TRIES = 4


@dataclass
class Answer:
    status: int
    body: bytes
    content_type: str = "application/json"
    drop: bool = False
    truncate: bool = False
    delay: float = 0.0
    fault: str | None = None
    headers: list | None = None


@dataclass
class Request:
    method: str
    path: str
    headers: dict  # lower-case name -> value
    body: bytes
    json: object
    json_valid: bool
    query: str = ""


class ScenarioError(Exception):
    pass


def json_answer(status, obj, http_status=None):
    body = json.dumps(obj).encode()
    return Answer(http_status if http_status is not None else status, body)


def envelope(status, message, http_status=None):
    return json_answer(status, {"status": status, "message": message}, http_status)


def ok(**fields):
    return json_answer(200, {"status": 200, "message": "ok", **fields})


# ---------------------------------------------------------------- scenario


def load_scenario(path):
    # A few retries cover a test that rewrites the file in place just now.
    for attempt in range(SCENARIO_READ_TRIES):
        try:
            with open(path, encoding="utf-8") as f:
                data = json.load(f)
            break
        except (OSError, ValueError) as err:
            if attempt + 1 == SCENARIO_READ_TRIES:
                raise ScenarioError(f"cannot read scenario {path}: {err}") \
                    from err
            time.sleep(0.05)
    if not isinstance(data, dict):
        raise ScenarioError("scenario is not a JSON object")
    return data


def section(scenario, name, kind):
    value = scenario.get(name, kind())
    if not isinstance(value, kind):
        raise ScenarioError(f"scenario '{name}' must be a {kind.__name__}")
    return value


def valid_access_tokens(scenario):
    tokens = set(section(scenario, "accessTokens", list))
    for user in section(scenario, "users", dict).values():
        tokens.add(user.get("accessToken"))
        two = user.get("twoFactor") or {}
        tokens.add(two.get("accessToken"))
    for answer in section(scenario, "saml", dict).values():
        tokens.add(answer.get("accessToken"))
    return {t for t in tokens if isinstance(t, str) and t}


def client_refusal(scenario, req):
    """Envelope answer when the clientId header is missing or not expected."""
    client_id = req.headers.get("clientid")
    if client_id is None:
        return envelope(401, "Missing clientId")
    expected = scenario.get("clientId")
    if expected is not None and client_id != expected:
        return envelope(401, "Unknown clientId")
    return None


def token_refusal(scenario, req):
    """Envelope answer unless clientId and an access token are both in order."""
    refusal = client_refusal(scenario, req)
    if refusal:
        return refusal
    if req.headers.get("authorization") not in valid_access_tokens(scenario):
        return envelope(401, "Invalid access token")
    return None


def body_object(req):
    return req.json if isinstance(req.json, dict) else None


# ---------------------------------------------------------------- endpoints


def do_verifyorg(scenario, req, _arg):
    body = body_object(req)
    if body is None or not isinstance(body.get("portalName"), str):
        return envelope(400, "portalName required")
    org = section(scenario, "orgs", dict).get(body["portalName"])
    if org is None:
        return envelope(404, "Organisation not found")
    return ok(isSsoEnabled=org.get("isSsoEnabled", 0),
              redirectUrl=org.get("redirectUrl", ""))


def do_login(scenario, req, _arg):
    body = body_object(req)
    if body is None:
        return envelope(400, "JSON object required")
    user = section(scenario, "users", dict).get(body.get("userName"))
    if (user is None or body.get("userPassword") != user.get("password")
            or ("portalName" in user
                and body.get("portalName") != user["portalName"])):
        return envelope(401, "Invalid credentials")
    two = user.get("twoFactor")
    if two:
        return ok(is2fEnabled=True, **{"2fToken": two.get("token2f", "")})
    return ok(is2fEnabled=False, accessToken=user.get("accessToken", ""))


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def do_verify2ftoken(scenario, req, _arg):
    refusal = client_refusal(scenario, req)
    if refusal:
        return refusal
    body = body_object(req) or {}
    code = body.get("twoFactorToken")
    token = req.headers.get("authorization")
    for user in section(scenario, "users", dict).values():
        two = user.get("twoFactor")
        if not two or not token or two.get("token2f") != token:
            continue
        if not is_number(code) or code != two.get("code"):
            return envelope(401, "Invalid 2F token")
        return ok(accessToken=two.get("accessToken",
                                      user.get("accessToken", "")))
    return envelope(401, "Invalid 2F session")


def do_samlvalidate(scenario, req, _arg):
    refusal = client_refusal(scenario, req)
    if refusal:
        return refusal
    token = req.headers.get("authorization")
    answer = section(scenario, "saml", dict).get(token) if token else None
    if answer is None:
        return envelope(401, "Invalid saml token")
    merged = {"status": 200, "message": "ok", **answer}
    status = merged["status"] if isinstance(merged["status"], int) else 200
    return json_answer(status, merged)


def do_serverlist(scenario, req, _arg):
    refusal = token_refusal(scenario, req)
    if refusal:
        return refusal
    return ok(serverList=section(scenario, "servers", list))


def do_getcertificate(scenario, req, _arg):
    refusal = token_refusal(scenario, req)
    if refusal:
        return refusal
    body = body_object(req)
    if body is None or not isinstance(body.get("serverId"), str):
        return envelope(400, "serverId must be a string")
    entry = section(scenario, "certificates", dict).get(body["serverId"])
    if entry is None:
        return envelope(404, "Server not found")
    return ok(certificateDetails=entry.get("certificateDetails", {}))


def read_bundle(scenario_path, entry):
    if "pfxBase64" in entry:
        return base64.b64decode(entry["pfxBase64"])
    name = entry.get("pfxFile")
    if not name:
        raise ScenarioError("certificate entry has no pfxFile or pfxBase64")
    path = os.path.join(os.path.dirname(os.path.abspath(scenario_path)), name)
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as err:
        raise ScenarioError(f"cannot read bundle {path}: {err}") from err


def do_downloadpfx(scenario, req, server_id):
    refusal = token_refusal(scenario, req)
    if refusal:
        return refusal
    entry = section(scenario, "certificates", dict).get(server_id)
    if entry is None:
        return envelope(404, "Server not found")
    bundle = read_bundle(scenario["__path__"], entry)
    return Answer(200, bundle, "application/x-pkcs12")


def seal_sign_on_token(token, client_id):
    key = client_id.encode()[:16].hex()
    sealed = subprocess.run(
        ["openssl", "enc", "-aes-128-cbc", "-K", key, "-iv", key],
        input=token.encode(), capture_output=True, check=True).stdout
    return base64.b64encode(sealed).decode()


def sign_on_identifier(raw_query):
    """The eight identifier fields from the raw query's "id", or None."""
    for pair in raw_query.split("&"):
        if pair.startswith("id="):
            try:
                fields = base64.b64decode(pair[3:], validate=True).decode().split(",")
            except ValueError:
                return None
            return fields if len(fields) == 8 else None
    return None


def do_ssopage(scenario, req, _arg):
    page = section(scenario, "ssoPage", dict)
    fields = sign_on_identifier(req.query)
    if fields is None:
        return Answer(400, b"<html><body>Bad sign-on request</body></html>",
                      "text/html; charset=utf-8")
    token = page.get("samlToken")
    if token is None:
        token = seal_sign_on_token(page.get("token", "sso-token-1"), fields[2])
    values = {"samlToken": token, "action": page.get("action", fields[7]),
              "status": page.get("status", "1")}
    inputs = "".join(
        f'<input type="hidden" name="{name}" value="{html.escape(str(value))}">'
        for name, value in values.items())
    body = (
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Sign on</title></head>"
        "<body onload=\"document.getElementById('callback').submit()\">"
        f'<form id="callback" method="{html.escape(page.get("method", "POST"))}" '
        f'action="{html.escape(page.get("callback", "http://127.0.0.1:38091/"))}">'
        f"{inputs}<noscript><button>Continue</button></noscript></form></body></html>\n")
    return Answer(200, body.encode(), "text/html; charset=utf-8")


HANDLERS = {
    "ssopage": do_ssopage,
    "verifyorg": do_verifyorg,
    "login": do_login,
    "verify2ftoken": do_verify2ftoken,
    "samlvalidate": do_samlvalidate,
    "serverlist": do_serverlist,
    "getcertificate": do_getcertificate,
    "downloadpfx": do_downloadpfx,
}


# ---------------------------------------------------------------- faults

HTML_PAGE = (b"<html><head><title>502 Bad Gateway</title></head>\n"
             b"<body><h1>Bad Gateway</h1></body></html>\n")


def patched(answer, fault):
    try:
        obj = json.loads(answer.body)
    except ValueError:
        return answer
    if not isinstance(obj, dict):
        return answer
    obj.update(fault.get("set", {}))
    for name in fault.get("remove", []):
        obj.pop(name, None)
    return Answer(answer.status, json.dumps(obj).encode(), answer.content_type)


def raw_answer(fault):
    if "bodyBase64" in fault:
        body = base64.b64decode(fault["bodyBase64"])
    else:
        body = str(fault.get("body", "")).encode()
    return Answer(int(fault.get("httpStatus", 200)), body,
                  fault.get("contentType", "application/json"))


def fault_answer(fault, normal):
    """Answer for a fault; `normal` computes the endpoint's own answer."""
    kind = fault.get("kind")
    if kind == "envelope":
        answer = envelope(fault.get("status", 500),
                          fault.get("message", "error"), 200)
    elif kind == "status":
        http = int(fault.get("httpStatus", 500))
        answer = envelope(fault.get("status", http),
                          fault.get("message", "error"), http)
    elif kind == "html":
        answer = Answer(int(fault.get("httpStatus", 502)), HTML_PAGE,
                        "text/html")
    elif kind == "notjson":
        answer = Answer(200, str(fault.get("body", "<<not json>>")).encode())
    elif kind == "notobject":
        answer = Answer(200, json.dumps(fault.get("value", [1, 2, 3])).encode())
    elif kind == "raw":
        answer = raw_answer(fault)
    elif kind == "patch":
        answer = patched(normal(), fault)
    elif kind == "drop":
        answer = Answer(0, b"", drop=True)
    elif kind == "truncate":
        answer = normal()
        answer.truncate = True
    elif kind == "slow":
        answer = normal()
        answer.delay = min(float(fault.get("seconds", 2)), MAX_SLOW_SECONDS)
    else:
        raise ScenarioError(f"unknown fault kind {kind!r}")
    answer.fault = kind
    return answer


# ---------------------------------------------------------------- routing


def route(method, path):
    """(endpoint name, argument) or an Answer for unknown paths and methods."""
    if path in ROUTES:
        want, name = ROUTES[path]
        arg = None
    else:
        match = PFX_PATH.match(path)
        if path.startswith(SSO_PAGE_PREFIX):
            return ("ssopage", None) if method == "GET" else envelope(405, "Method not allowed")
        if not match:
            return envelope(404, "Not found")
        want, name, arg = "GET", "downloadpfx", unquote(match.group(1))  # one segment, decoded
    if method != want:
        return envelope(405, "Method not allowed")
    return name, arg


def answer_request(scenario_path, req, routed):
    """The Answer for a request that `route` has mapped to an endpoint."""
    if isinstance(routed, Answer):
        return routed
    name, arg = routed
    scenario = load_scenario(scenario_path)
    scenario["__path__"] = scenario_path

    def normal():
        return HANDLERS[name](scenario, req, arg)

    fault = section(scenario, "faults", dict).get(name)
    if fault is None:
        return normal()
    if not isinstance(fault, dict):
        raise ScenarioError(f"fault for {name} must be an object")
    return fault_answer(fault, normal)


# ---------------------------------------------------------------- journal


class Journal:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.seq = 0

    def write(self, record):
        # Opened per line so tests may truncate or replace the file freely.
        with self.lock:
            self.seq += 1
            record = {"seq": self.seq, **record}
            line = json.dumps(record, ensure_ascii=False) + "\n"
            with open(self.path, "a", encoding="utf-8") as f:
                f.write(line)
                f.flush()
                os.fsync(f.fileno())


def connection_switches(scenario_path):
    """(keepAlive, closeAfterAnswer, dropAfterAnswers) of the scenario."""
    try:
        scenario = load_scenario(scenario_path)
    except ScenarioError:
        return True, False, None
    drop_after = scenario.get("dropAfterAnswers")
    if not isinstance(drop_after, int) or isinstance(drop_after, bool):
        drop_after = None
    return (scenario.get("keepAlive", True) is not False,
            scenario.get("closeAfterAnswer") is True, drop_after)


def header_maps(message):
    pairs = [[k, v] for k, v in message.items()]
    original, lower = {}, {}
    for k, v in pairs:
        original[k] = f"{original[k]}, {v}" if k in original else v
        low = k.lower()
        lower[low] = f"{lower[low]}, {v}" if low in lower else v
    return pairs, original, lower


# ---------------------------------------------------------------- HTTP


def reject(constant):
    raise ValueError(f"{constant} is not JSON")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "BrenvikAccount/1.0"
    # Headers and body leave in two writes: without this the body waits for
    # the peer's delayed acknowledgement of the headers.
    disable_nagle_algorithm = True

    def do_any(self):
        try:
            body = self.read_body()
        except (ValueError, OSError) as err:
            self.log_message("bad request body: %s", err)
            self.close_connection = True
            return
        self.serve(body)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = do_any

    def do_HEAD(self):
        self.serve(b"", head=True)

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            return self.read_chunked()
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > MAX_BODY:
            raise ValueError(f"bad Content-Length {length}")
        return self.rfile.read(length)

    def read_chunked(self):
        data = bytearray()
        while True:
            size = int(self.rfile.readline(1024).split(b";")[0].strip(), 16)
            if size == 0:
                while self.rfile.readline(1024).strip():
                    pass  # trailer fields
                return bytes(data)
            data += self.rfile.read(size)
            self.rfile.readline(1024)
            if len(data) > MAX_BODY:
                raise ValueError("chunked body too large")

    def serve(self, body, head=False):
        target = urlsplit(self.path)
        pairs, original, lower = header_maps(self.headers)
        text = body.decode("utf-8", errors="replace")
        try:
            parsed, valid = json.loads(body, parse_constant=reject), True
        except ValueError:
            parsed, valid = None, False
        req = Request(self.command, target.path, lower, body, parsed, valid, target.query)
        record = {
            "time": time.time(), "method": self.command, "target": self.path,
            "path": target.path, "rawQuery": target.query,
            "query": parse_qs(target.query, keep_blank_values=True),
            "headers": original, "headerList": pairs, "headersLower": lower,
            "body": text, "json": parsed, "jsonValid": valid,
        }
        routed = route(self.command, target.path)
        record["endpoint"] = None if isinstance(routed, Answer) else routed[0]
        record["connection"], record["connectionRequest"] = \
            self.server.count_request(self.request)
        keep_alive, close_after, drop_after = \
            connection_switches(self.server.scenario_path)
        if drop_after is not None and self.server.answers >= drop_after:
            answer = Answer(0, b"", drop=True, fault="dropAfterAnswers")
            record["answer"] = {"httpStatus": 0, "fault": answer.fault}
        else:
            try:
                answer = answer_request(self.server.scenario_path, req, routed)
                record["answer"] = {"httpStatus": answer.status,
                                    "fault": answer.fault}
            except (ScenarioError, ValueError, TypeError, AttributeError) as err:
                answer = envelope(500, f"scenario error: {err}")
                record["error"] = str(err)
                self.log_message("scenario error: %s", err)
        self.server.journal.write(record)
        if not keep_alive:
            answer.headers = [("Connection", "close")]
        self.send(answer, head)
        if answer.drop or answer.truncate:
            return
        if self.server.count_answer() == drop_after:
            self.close_connection = True
            self.server.dropped.add(self.request)
        elif close_after:
            self.close_connection = True

    def send(self, answer, head):
        if answer.delay:
            time.sleep(answer.delay)
        if answer.drop:
            self.close_connection = True
            self.server.dropped.add(self.request)
            return
        self.send_response(answer.status)
        self.send_header("Content-Type", answer.content_type)
        self.send_header("Content-Length", str(len(answer.body)))
        for name, value in answer.headers or ():
            self.send_header(name, value)
        self.end_headers()
        if answer.truncate:
            # The body breaks off: Content-Length promised more than comes.
            self.wfile.write(answer.body[: len(answer.body) // 2])
            self.close_connection = True
            self.server.dropped.add(self.request)
        elif not head:
            self.wfile.write(answer.body)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, context, scenario_path, journal):
        self.context = context
        self.scenario_path = scenario_path
        self.journal = journal
        self.dropped = set()
        self.counts = threading.Lock()
        self.connections = 0
        self.requests_on = {}  # TLS socket -> (connection number, requests)
        self.answers = 0
        family = socket.AF_INET6 if ":" in addr[0] else socket.AF_INET
        self.address_family = family
        super().__init__(addr, Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, in the connection's own thread, so a
        # slow or failing client never holds up the accept loop.
        request.settimeout(CONNECTION_TIMEOUT)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as err:
            sys.stderr.write(f"TLS handshake with {client_address}: {err}\n")
            return
        with self.counts:
            self.connections += 1
            self.requests_on[tls] = (self.connections, 0)
        try:
            Handler(tls, client_address, self)
        except (ssl.SSLError, OSError) as err:
            sys.stderr.write(f"connection {client_address}: {err}\n")
        finally:
            with self.counts:
                self.requests_on.pop(tls, None)
            self.close_tls(tls)

    def count_request(self, tls):
        """(connection number, number of this request on it)."""
        with self.counts:
            number, served = self.requests_on.get(tls, (0, 0))
            self.requests_on[tls] = (number, served + 1)
            return number, served + 1

    def count_answer(self):
        with self.counts:
            self.answers += 1
            return self.answers

    def close_tls(self, tls):
        if tls in self.dropped:
            self.dropped.discard(tls)
        else:
            try:
                tls.settimeout(1.0)
                tls.unwrap()  # a clean close_notify after a real answer
            except (ssl.SSLError, OSError, ValueError):
                pass
        tls.close()


# ---------------------------------------------------------------- main


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--listen", default="127.0.0.1")
    p.add_argument("--port", type=int, default=443)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--scenario", required=True)
    p.add_argument("--journal", required=True)
    p.add_argument("--ready-file")
    return p.parse_args(argv)


def write_ready(path, port):
    tmp = f"{path}.tmp{os.getpid()}"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump({"pid": os.getpid(), "port": port}, f)
        f.write("\n")
    os.replace(tmp, path)


def main(argv):
    args = parse_args(argv)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server = Server((args.listen, args.port), context,
                    os.path.abspath(args.scenario), Journal(args.journal))
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    worker = threading.Thread(target=server.serve_forever,
                              kwargs={"poll_interval": 0.2}, daemon=True)
    worker.start()
    port = server.server_address[1]
    if args.ready_file:
        write_ready(args.ready_file, port)
    print("ready", flush=True)
    while not stop.wait(0.5):
        pass
    server.shutdown()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
