"""The fake account service's endpoints: routing, the checks of client ID and tokens, and each
endpoint's normal answer from the scenario (see account_service.py)."""

import base64
import html
import os
import re
from urllib.parse import unquote

from account_faults import fault_answer
from account_scenario import (Answer, ScenarioError, envelope, json_answer, load_scenario, ok,
                              section)
from support import sealed_token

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


def named_entry(scenario, req, member, name, not_text, unknown):
    """The entry of the scenario's section `name` that the request's JSON member `member` names,
    or the refusal: 400 with `not_text` when that member is no text, 404 with `unknown` when the
    section has no such entry."""
    key = (body_object(req) or {}).get(member)
    if not isinstance(key, str):
        return envelope(400, not_text)
    entry = section(scenario, name, dict).get(key)
    return envelope(404, unknown) if entry is None else entry


def do_verifyorg(scenario, req, _arg):
    org = named_entry(scenario, req, "portalName", "orgs", "portalName required",
                      "Organisation not found")
    if isinstance(org, Answer):
        return org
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
    token = req.headers.get("authorization")
    answer = section(scenario, "saml", dict).get(token) if token else None
    if answer is None:
        return envelope(401, "Invalid saml token")
    merged = {"status": 200, "message": "ok", **answer}
    status = merged["status"] if isinstance(merged["status"], int) else 200
    return json_answer(status, merged)


def do_serverlist(scenario, req, _arg):
    return ok(serverList=section(scenario, "servers", list))


def do_getcertificate(scenario, req, _arg):
    entry = named_entry(scenario, req, "serverId", "certificates", "serverId must be a string",
                        "Server not found")
    if isinstance(entry, Answer):
        return entry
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
    entry = section(scenario, "certificates", dict).get(server_id)
    if entry is None:
        return envelope(404, "Server not found")
    return Answer(200, read_bundle(scenario["__path__"], entry), "application/x-pkcs12")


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
        token = sealed_token(page.get("token", "sso-token-1"), fields[2])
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


# endpoint: (the check that may refuse the request first, or None; the handler)
HANDLERS = {
    "ssopage": (None, do_ssopage),
    "verifyorg": (None, do_verifyorg),
    "login": (None, do_login),
    "verify2ftoken": (client_refusal, do_verify2ftoken),
    "samlvalidate": (client_refusal, do_samlvalidate),
    "serverlist": (token_refusal, do_serverlist),
    "getcertificate": (token_refusal, do_getcertificate),
    "downloadpfx": (token_refusal, do_downloadpfx),
}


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

    check, handler = HANDLERS[name]

    def normal():
        return (check and check(scenario, req)) or handler(scenario, req, arg)

    fault = section(scenario, "faults", dict).get(name)
    if fault is None:
        return normal()
    if not isinstance(fault, dict):
        raise ScenarioError(f"fault for {name} must be an object")
    return fault_answer(fault, normal)
