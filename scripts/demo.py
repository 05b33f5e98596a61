#!/usr/bin/env python3
"""brenvik's main job in a throwaway local lab, with the real console output.

The lab is the end-to-end test world: private Linux namespaces on this machine
holding a fake account service (real TLS), brenvik's private strongSwan daemon
and a VPN server (a responder daemon, a DNS server behind it) behind a virtual
link. The machine's own network and files, its resolv.conf included, are not
changed; everything is taken down at the end.
"""

import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "world"))
os.environ.setdefault("BRENVIK_BIN", os.path.join(ROOT, "build", "brenvik"))

PASSWORD = "s3cret-Pa55"
INTERNAL_NAME = "intranet.acme.test"  # known only to the VPN server's DNS server


def say(text):
    sys.stdout.write(f"\n\x1b[1m# {text}\x1b[0m\n")
    sys.stdout.flush()


def show(world, *args, script=(), env=None):
    """Runs brenvik on a pseudo-terminal, as a user would, and shows the screen."""
    sys.stdout.write(f"\n$ sudo brenvik {' '.join(args)}".rstrip() + "\n")
    r = world.run(*args, tty=True, script=script, env=env, timeout=120)
    sys.stdout.write(r.stdout.decode("utf-8", "replace"))
    sys.stdout.write(f"[exit status {r.status}]\n")
    sys.stdout.flush()
    return r


def shell(world, command):
    """Runs a shell command in the lab's client machine and shows it with its output."""
    sys.stdout.write(f"\n$ {command}\n")
    r = world.sh(command, check=False, timeout=30)
    sys.stdout.write((r.stdout + r.stderr).decode("utf-8", "replace"))
    sys.stdout.flush()
    return r


def sign_on(world, lab, service):
    """A second organisation that signs its users in on its own page, in a real browser."""
    import re

    import browser
    from lab import INNER_ADDR

    url = f"https://{service.host}/sso/northwind/login"
    service.scenario["orgs"]["northwind"] = {"isSsoEnabled": 1, "redirectUrl": url}
    service.scenario["saml"] = {"northwind-sso-1": {"accessToken": "tok-bob-sso"}}
    service.scenario["ssoPage"] = {"token": "northwind-sso-1"}
    service.save()
    browser.install(world, mode="chromium", spki=browser.spki_pin(service.cert.cert))
    desktop = {"SUDO_USER": browser.DESKTOP_USER}

    def page():
        # The browser writes the page it ended on once it has settled.
        from service import wait_for
        wait_for(lambda: browser.dom(world) is not None, timeout=60)
        dom = browser.dom(world) or ""
        found = re.search(r'id="brenvik-result">([^<]*)<', dom)
        print("browser shows: " + (found.group(1) if found else "(no answer page)"))
        world.remove(browser.OPENER_DIR + "/dom.html")

    say("a second organisation, 'northwind', signs its users in on its own page")
    show(world, "init", script=[("name", "northwind\n"), ("Username", "bob@northwind.test\n")])
    say(f"list: the sign-on page opens in the desktop user's browser (headless Chromium as "
        f"'{browser.DESKTOP_USER}'), which calls brenvik back on 127.0.0.1:38091")
    show(world, "list", env=desktop)
    page()
    say("connect by sign-on, and traffic through the tunnel")
    r = show(world, "connect", "1912", env=desktop)
    page()
    if r.status != 0:
        sys.exit("the tunnel did not come up")
    sys.stdout.write(lab.ping(count=3, address=INNER_ADDR).stdout.decode())
    show(world, "disconnect")


def main():
    from lab import INNER_ADDR, RESPONDER_ADDR, TunnelLab
    from service import AccountService
    from world import World

    world = World()
    lab = None
    try:
        say("setting up the lab: account service, VPN server with a DNS server behind it, "
            "brenvik's private daemon")
        lab = TunnelLab(world)
        lab.start_responder(dns=[INNER_ADDR])
        lab.start_dns_server({INTERNAL_NAME: INNER_ADDR})
        bundle = lab.bundle()
        service = AccountService(world)
        service.scenario["servers"] = [
            {"serverId": 1912, "serverName": "Frankfurt", "ipAddress": RESPONDER_ADDR},
            {"serverId": 27, "serverName": "London", "ipAddress": "198.18.0.99"},
        ]
        service.scenario["certificates"] = {"1912": {
            "certificateDetails": {"serverName": "Frankfurt", "userCn": lab.user.cn,
                                   "caCn": lab.ca.cn, "pfxPassword": bundle.password},
            "pfxFile": bundle.path}}
        service.save()
        print(f"user alice@acme.test, organisation portal 'acme', password {PASSWORD!r}")

        say("record the portal name and the user name once")
        show(world, "init", script=[("name", "acme\n"), ("Username", "alice@acme.test\n")])
        say("sign in and list the organisation's VPN servers (the password is not echoed)")
        show(world, "list", script=[("Password", PASSWORD + "\n")])
        say("bring the tunnel to server 1912 up")
        r = show(world, "connect", "1912", script=[("Password", PASSWORD + "\n")])
        if r.status != 0:
            sys.exit("the tunnel did not come up")
        say("is it up?")
        show(world, "status")
        say(f"the VPN server's DNS server ({INNER_ADDR}) is used while the tunnel is up: "
            f"the internal name {INTERNAL_NAME} resolves")
        shell(world, "cat /etc/resolv.conf")
        shell(world, f"getent hosts {INTERNAL_NAME}")
        say(f"traffic through the tunnel: ping {INTERNAL_NAME} behind the server")
        ping = lab.ping(count=3, address=INTERNAL_NAME)
        sys.stdout.write(ping.stdout.decode())
        say("take it down")
        show(world, "disconnect")
        show(world, "status")
        say("the name servers from before are back")
        for _ in range(50):  # the daemon takes them out once the server has confirmed the delete
            if b"# by strongSwan" not in (world.read("/etc/resolv.conf") or b""):
                break
            time.sleep(0.1)
        shell(world, "cat /etc/resolv.conf")
        sign_on(world, lab, service)
        say("done; taking the lab down")
    finally:
        if lab is not None:
            lab.close()
        world.close()


if __name__ == "__main__":
    if os.geteuid() != 0:
        sys.exit("demo.py: run as root (sudo); the lab uses network namespaces")
    print("building brenvik ...", flush=True)
    subprocess.run([os.path.join(ROOT, "scripts", "build.sh")], check=True, stdout=subprocess.DEVNULL)
    main()
