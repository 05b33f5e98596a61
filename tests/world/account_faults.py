"""Faults of the fake account service: what replaces an endpoint's normal answer while the
scenario names a fault for it (see account_service.py for the kinds)."""

import base64
import json

from account_scenario import Answer, ScenarioError, envelope

MAX_SLOW_SECONDS = 30.0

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
