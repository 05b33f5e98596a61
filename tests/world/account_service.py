#!/usr/bin/python3
"""Fake Brenvik account service for the end-to-end test world.

Standard library only. Serves the seven account endpoints over HTTPS, answers
from a scenario file that is re-read on every request (tests rewrite it between
runs of brenvik), injects faults on demand and journals every request. The
parts: account_scenario.py (the scenario file, answers), account_handlers.py
(routes and endpoints), account_faults.py (faults), account_http.py (HTTP, TLS,
connections and the journal); this file starts them.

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
import json
import os
import signal
import ssl
import sys
import threading

from account_http import Journal, Server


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
