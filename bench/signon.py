#!/usr/bin/env python3
"""Browser sign-on next to the password road, in one run: the time from the callback's arrival
at brenvik's listener to the server table (`list`) and to "Connected to" (`connect 1912`), next to
the time from the typed password to the same point.

Each round runs, in turn: `list` by password, `list` by sign-on, `connect` by password, `connect`
by sign-on (the tunnel is taken down between connects; the daemon stays running). Password road:
the clock starts when the password's line is written to brenvik's terminal. Sign-on road: a client
already connected to port 38091 sends the sign-on page's form POST, and the clock starts when it is
told to send. Both clocks stop when the marker text has been read from brenvik's output.
"""

import os
import select
import subprocess
import sys
import time

from common import BIN, PASSWORD, Bench

import browser  # noqa: E402
from connect import summary  # noqa: E402
from service import write_profile  # noqa: E402
from support import named, sealed_token, wait_until  # noqa: E402
from world import CLIENT_ID, wait_reading_stdin  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "10"))
SSO_TOKEN = "sso-bench-token"


def read_until(fd, marker, deadline):
    out = b""
    while marker not in out:
        if time.monotonic() > deadline:
            raise SystemExit("no %r in %r" % (marker, out))
        ready, _, _ = select.select([fd], [], [], 0.5)
        if ready:
            chunk = os.read(fd, 65536)
            if not chunk:
                raise SystemExit("output ended before %r: %r" % (marker, out))
            out += chunk
    return out


def password_road(bench, args, marker):
    write_profile(bench.world)
    master, slave = os.openpty()
    proc = subprocess.Popen(bench.world.enter([BIN, *args]), stdin=slave, stdout=slave,
                            stderr=slave, env=bench.world.env(), start_new_session=True)
    os.close(slave)
    deadline = time.monotonic() + 120
    read_until(master, b"Enter Password", deadline)
    wait_reading_stdin(proc, deadline)
    start = time.monotonic()
    os.write(master, (PASSWORD + "\n").encode())
    read_until(master, marker, deadline)
    elapsed = time.monotonic() - start
    proc.wait(60)
    os.close(master)
    return elapsed


def sign_on_road(bench, args, marker, action):
    world = bench.world
    write_profile(world, org="acme-sso")
    world.remove(browser.OPENER_DIR + "/opened.json")
    proc = subprocess.Popen(world.enter([BIN, *args]), stdout=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=world.env({"SUDO_USER": browser.DESKTOP_USER}))
    if not browser.wait_listening(world):
        raise SystemExit("brenvik did not open its listener")
    # A person takes seconds in the browser: the opener (sudo and the stand-in) has ended
    # before the callback comes, so it does not compete for the CPU with what is timed.
    wait_until(lambda: not named(world.world_pids(), "sudo", "xdg-open"), 30, 0.01)
    client = browser.ready_client(world, browser.form_post(
        {"samlToken": sealed_token(SSO_TOKEN, CLIENT_ID), "action": action}))
    deadline = time.monotonic() + 120
    start = time.monotonic()
    client.stdin.write(b"\n")
    client.stdin.flush()
    read_until(proc.stdout.fileno(), marker, deadline)
    elapsed = time.monotonic() - start
    proc.wait(60)
    if "signed in" not in client.communicate(timeout=30)[0].decode():
        raise SystemExit("the browser was not told it signed in")
    return elapsed


def main():
    with Bench() as bench:
        url = f"https://{bench.service.host}/sso/acme/login"
        bench.service.scenario["orgs"]["acme-sso"] = {"isSsoEnabled": 1, "redirectUrl": url}
        bench.service.scenario["saml"] = {SSO_TOKEN: {"accessToken": "tok-alice-0001"}}
        bench.service.save()
        browser.install(bench.world, mode="record")
        bench.lab.ipsec("start")
        times = {k: [] for k in ("pw-list", "sso-list", "pw-connect", "sso-connect")}
        for _ in range(ROUNDS):
            times["pw-list"].append(password_road(bench, ["list"], b"Server List"))
            times["sso-list"].append(sign_on_road(bench, ["list"], b"Server List", "list"))
            bench.down()
            times["pw-connect"].append(password_road(bench, ["connect", "1912"], b"Connected to"))
            bench.down()
            times["sso-connect"].append(
                sign_on_road(bench, ["connect", "1912"], b"Connected to", "connect"))
        bench.down()
        print(f"{ROUNDS} rounds, daemon already running, loopback-speed link to the responder\n")
        print(summary("list: typed password to table", times["pw-list"]))
        print(summary("list: callback arrival to table", times["sso-list"]))
        print(summary("connect: typed password to 'Connected to'", times["pw-connect"]))
        print(summary("connect: callback arrival to 'Connected to'", times["sso-connect"]))


if __name__ == "__main__":
    sys.exit(main())
