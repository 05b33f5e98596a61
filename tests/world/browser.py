"""The desktop side of browser sign-on in the test world.

brenvik starts `sudo -u $SUDO_USER xdg-open URL`; sudo finds the world's
stand-in at /usr/local/bin/xdg-open through its secure_path. The stand-in runs
as the world's desktop user and, by the mode in its settings file:
  record    notes how it was started and does nothing else (the test plays the page),
  fetch     loads the sign-on page over TLS, reads its form and submits it the way
            a browser does (optionally asking for /favicon.ico first),
  chromium  starts Debian's chromium-headless-shell on the URL and writes the
            DOM of the page it ends on (the answer page of brenvik's listener).
Everything it writes goes to OPENER_DIR: opened.json (argv, uid, user, and env: the
environment it was started with), answer.json (fetch), dom.html (chromium).
"""

import base64
import hashlib
import json
import os
import subprocess

from support import as_user, wait_until

DESKTOP_USER = "ada"
DESKTOP_UID = 1500
OPENER_DIR = "/var/log/opener"
SETTINGS = "/etc/brenvik-world/opener.json"
CALLBACK_PORT = 38091

OPENER = r'''#!/usr/bin/python3
"""xdg-open stand-in of the brenvik test world (see tests/world/browser.py)."""
import html.parser
import json
import os
import pwd
import shutil
import ssl
import subprocess
import sys
import tempfile
import urllib.parse
import urllib.request

settings = json.load(open("%(settings)s"))
out = settings["dir"]


def save(name, value):
    tmp = os.path.join(out, name + ".tmp")
    with open(tmp, "w") as f:
        json.dump(value, f)
    os.replace(tmp, os.path.join(out, name))


save("opened.json", {"argv": sys.argv[1:], "uid": os.getuid(),
                     "user": pwd.getpwuid(os.getuid()).pw_name, "env": dict(os.environ)})
mode = settings.get("mode", "record")
url = sys.argv[1] if len(sys.argv) > 1 else ""


class Form(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.action, self.method, self.fields = None, "GET", []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form" and self.action is None:
            self.action, self.method = a.get("action", ""), (a.get("method") or "GET").upper()
        elif tag == "input" and a.get("name"):
            self.fields.append((a["name"], a.get("value", "")))


def fetch():
    opener = urllib.request.build_opener(
        urllib.request.ProxyHandler({}),
        urllib.request.HTTPSHandler(context=ssl.create_default_context(
            cafile="/etc/ssl/certs/ca-certificates.crt")))
    form = Form()
    form.feed(opener.open(url, timeout=20).read().decode())
    answer = {}
    if settings.get("favicon"):
        try:
            opener.open(urllib.parse.urljoin(form.action, "/favicon.ico"), timeout=20)
        except urllib.error.HTTPError as err:
            answer["favicon"] = err.code
    data = urllib.parse.urlencode(form.fields)
    if form.method == "POST":
        request = urllib.request.Request(form.action, data=data.encode(), method="POST")
    else:
        request = urllib.request.Request(form.action + "?" + data)
    try:
        with opener.open(request, timeout=60) as reply:
            answer.update(status=reply.status, page=reply.read().decode())
    except urllib.error.HTTPError as err:
        answer.update(status=err.code, page=err.read().decode())
    except OSError as err:
        answer.update(status=None, error=str(err))
    save("answer.json", answer)


def chromium():
    profile = tempfile.mkdtemp(prefix="profile-", dir=out)
    try:
        # Test-side flags only: no sandbox inside the world's namespaces, a throwaway
        # profile, nothing fetched in the background, the DOM once the page settled.
        dom = subprocess.run(
            ["chromium-headless-shell", "--no-sandbox", "--user-data-dir=" + profile,
             "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--no-first-run", "--disable-gpu", "--disable-dev-shm-usage",
             "--ignore-certificate-errors-spki-list=" + settings.get("spki", ""),
             "--virtual-time-budget=%(budget)d", "--timeout=30000", "--dump-dom", url],
            capture_output=True, timeout=90)
        with open(os.path.join(out, "dom.html.tmp"), "wb") as f:
            f.write(dom.stdout)
        os.replace(os.path.join(out, "dom.html.tmp"), os.path.join(out, "dom.html"))
        with open(os.path.join(out, "chromium.log"), "wb") as f:
            f.write(dom.stderr)
    finally:
        shutil.rmtree(profile, ignore_errors=True)


if mode == "fetch":
    fetch()
elif mode == "chromium":
    chromium()
'''


def spki_pin(cert_path):
    """Base64 of the SHA-256 of a certificate's public key: Chromium's pin for the service,
    whose world CA is in the system bundle but not in Chromium's own store."""
    pub = subprocess.run(["openssl", "x509", "-in", cert_path, "-noout", "-pubkey"],
                         capture_output=True, check=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=pub,
                         capture_output=True, check=True).stdout
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


def install(world, mode="record", favicon=False, budget=15000, spki=""):
    """Puts the desktop user, the stand-in and its settings into the world."""
    passwd = world.read("/etc/passwd", b"").decode()
    if f"\n{DESKTOP_USER}:" not in "\n" + passwd:
        world.write("/etc/passwd", passwd + f"{DESKTOP_USER}:x:{DESKTOP_UID}:{DESKTOP_UID}::"
                    f"{OPENER_DIR}/home:/bin/sh\n")
        group = world.read("/etc/group", b"").decode()
        world.write("/etc/group", group + f"{DESKTOP_USER}:x:{DESKTOP_UID}:\n")
    world.mkdir(OPENER_DIR + "/home")
    os.chmod(world.path(OPENER_DIR), 0o1777)
    os.chown(world.path(OPENER_DIR + "/home"), DESKTOP_UID, DESKTOP_UID)
    for name in ("opened.json", "answer.json", "dom.html"):
        world.remove(f"{OPENER_DIR}/{name}")
    world.write(SETTINGS, json.dumps({"mode": mode, "dir": OPENER_DIR, "favicon": favicon,
                                          "spki": spki}))
    world.write("/usr/local/bin/xdg-open", OPENER % {"settings": SETTINGS, "budget": budget},
                mode=0o755)


def opened(world):
    data = world.read(f"{OPENER_DIR}/opened.json")
    return json.loads(data) if data else None


def answer(world):
    data = world.read(f"{OPENER_DIR}/answer.json")
    return json.loads(data) if data else None


def dom(world):
    data = world.read(f"{OPENER_DIR}/dom.html")
    return data.decode("utf-8", "replace") if data is not None else None


CLIENT = r'''
import http.client, json, socket, sys
a = json.loads(sys.argv[1])
try:
    c = http.client.HTTPConnection(a["host"], a["port"], timeout=a["timeout"])
    c.request(a["method"], a["target"], body=a["body"].encode() if a["body"] is not None else None,
              headers=a["headers"])
    r = c.getresponse()
    out = {"status": r.status, "headers": dict(r.getheaders()),
           "page": r.read().decode("utf-8", "replace")}
except (OSError, http.client.HTTPException) as err:
    out = {"status": None, "error": "%s: %s" % (type(err).__name__, err)}
print(json.dumps(out))
'''


def request(world, method, target, body=None, headers=None, host="127.0.0.1",
            port=CALLBACK_PORT, timeout=30, wait=True, uid=DESKTOP_UID):
    """An HTTP request from inside the world's network namespace, made by `uid`: by default
    the desktop user, whose browser brenvik serves; None for root. http.client sends Host as
    "address:port" unless `headers` names another.

    Returns {"status", "headers", "page"} or {"status": None, "error"}; with
    wait=False the running client process is returned instead."""
    args = json.dumps({"method": method, "target": target, "body": body,
                       "headers": headers or {}, "host": host, "port": port, "timeout": timeout})
    argv = world.enter(as_user(uid, ["/usr/bin/python3", "-c", CLIENT, args]))
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL)
    if not wait:
        return proc
    out, err = proc.communicate(timeout=timeout + 10)
    return json.loads(out) if out.strip() else {"status": None, "error": err.decode()}


def collect(proc, timeout=40):
    out, err = proc.communicate(timeout=timeout)
    return json.loads(out) if out.strip() else {"status": None, "error": err.decode()}


RAW_CLIENT = r'''
import json, socket, sys
a = json.loads(sys.argv[1])
c = socket.create_connection((a["host"], a["port"]), timeout=30)
try:
    c.sendall(a["request"].encode())
except OSError:
    pass  # refused before the whole request was taken: the answer tells why
data = b""
try:
    while True:
        chunk = c.recv(65536)
        if not chunk:
            break
        data += chunk
except OSError:
    pass
print(json.dumps({"answer": data.decode("utf-8", "replace")}))
'''


def raw_request(world, request_text, host="127.0.0.1", port=CALLBACK_PORT, uid=DESKTOP_UID):
    """Sends `request_text` as it is, as `uid` (None: root), and returns (status or None, whole
    answer text)."""
    args = json.dumps({"request": request_text, "host": host, "port": port})
    out = subprocess.run(world.enter(as_user(uid, ["/usr/bin/python3", "-c", RAW_CLIENT, args])),
                         capture_output=True, timeout=60).stdout
    answer = json.loads(out)["answer"] if out.strip() else ""
    parts = answer.split(" ", 2)
    status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None
    return status, answer


READY_CLIENT = r'''
import json, socket, sys
a = json.loads(sys.argv[1])
c = socket.create_connection((a["host"], a["port"]), timeout=60)
print("connected", flush=True)
sys.stdin.readline()
c.sendall(a["request"].encode())
data = b""
while True:
    chunk = c.recv(65536)
    if not chunk:
        break
    data += chunk
print(json.dumps({"answer": data.decode("utf-8", "replace")}))
'''


def ready_client(world, request_text, host="127.0.0.1", port=CALLBACK_PORT, uid=DESKTOP_UID):
    """A client inside the world, run by `uid` (None: root), that is connected and sends
    `request_text` (a whole HTTP request) only when a line is written to its stdin: the
    callback's arrival can be timed."""
    args = json.dumps({"request": request_text, "host": host, "port": port})
    proc = subprocess.Popen(world.enter(as_user(uid, ["/usr/bin/python3", "-c", READY_CLIENT,
                                                      args])),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    if proc.stdout.readline().strip() != b"connected":
        raise RuntimeError("the callback client could not connect")
    return proc


def form_post(fields):
    """A whole urlencoded POST to "/", as a browser sends the sign-on page's form."""
    from urllib.parse import urlencode
    body = urlencode(fields)
    return ("POST / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s"
            % (CALLBACK_PORT, len(body), body))


def wait_listening(world, timeout=15.0):
    """Waits until brenvik has started the opener, which comes after its listener is open."""
    return wait_until(lambda: opened(world) is not None, timeout, 0.02)
