#!/usr/bin/env python3
"""brenvik's main job in a throwaway local lab, with the real console output.

The lab is the end-to-end test world: private Linux namespaces on this machine
holding a fake account service (real TLS), brenvik's private strongSwan daemon
and a VPN server (a responder daemon, a DNS server behind it) behind a virtual
link. The machine's own network and files, its resolv.conf included, are not
changed; everything is taken down at the end.

Run it as root (a root shell, or sudo); run as another user it asks sudo itself.
The package test runs the same main job with the installed brenvik.
"""

import os
import re
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "world"))
os.environ.setdefault("BRENVIK_BIN", os.path.join(ROOT, "build", "brenvik"))

PASSWORD = "s3cret-Pa55"
USER = "alice@acme.test"
SERVER_ID = "1912"
INTERNAL_NAME = "intranet.acme.test"  # known only to the VPN server's DNS server


class DemoFailed(RuntimeError):
    pass


def say(text):
    sys.stdout.write(f"\n\x1b[1m# {text}\x1b[0m\n")
    sys.stdout.flush()


def show(world, *args, script=(), env=None):
    """Runs brenvik on a pseudo-terminal, as a user would, and shows the screen."""
    # the prompt the user typed it at: a root shell, or their own shell through sudo
    prompt = "$ sudo brenvik" if os.environ.get("SUDO_USER") else "# brenvik"
    sys.stdout.write(f"\n{prompt} {' '.join(args)}".rstrip() + "\n")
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


def expect(r, status, *texts, step):
    """Stops the job unless brenvik ended with `status` and showed every text."""
    missing = [t for t in texts if t not in r.screen]
    if r.status != status or missing:
        raise DemoFailed(f"{step}: exit status {r.status} (expected {status}), missing {missing!r}")


def set_up(world, install_layout=True):
    """The lab (a VPN server with a DNS server behind it) and the account service for the main
    job; returns (lab, service).

    install_layout: False when the world already has the daemon layout (an installed package).
    """
    from lab import INNER_ADDR, RESPONDER_ADDR, TunnelLab
    from service import AccountService

    lab = TunnelLab(world, install_layout=install_layout)
    try:
        lab.start_responder(dns=[INNER_ADDR])
        lab.start_dns_server({INTERNAL_NAME: INNER_ADDR})
        bundle = lab.bundle()
        service = AccountService(world)
        service.scenario["servers"] = [
            {"serverId": int(SERVER_ID), "serverName": "Frankfurt", "ipAddress": RESPONDER_ADDR},
            {"serverId": 27, "serverName": "London", "ipAddress": "198.18.0.99"},
        ]
        service.scenario["certificates"] = {SERVER_ID: {
            "certificateDetails": {"serverName": "Frankfurt", "userCn": lab.user.cn,
                                   "caCn": lab.ca.cn, "pfxPassword": bundle.password},
            "pfxFile": bundle.path}}
        service.save()
    except BaseException:
        lab.close()
        raise
    return lab, service


def main_job(world, lab):
    """init, list, connect, status, a name resolved and traffic through the tunnel, disconnect,
    status, the old name servers back.

    Each step's outcome is checked; a wrong one raises DemoFailed."""
    from lab import INNER_ADDR

    before = world.read("/etc/resolv.conf")
    connected = f"Connected to {lab.host}"
    print(f"user {USER}, organisation portal 'acme', password {PASSWORD!r}")
    say("record the portal name and the user name once")
    r = show(world, "init", script=[("name", "acme\n"), ("Username", USER + "\n")])
    expect(r, 0, step="init")
    say("sign in and list the organisation's VPN servers (the password is not echoed)")
    r = show(world, "list", script=[("Password", PASSWORD + "\n")])
    expect(r, 0, SERVER_ID, "Frankfurt", step="list")
    say(f"bring the tunnel to server {SERVER_ID} up")
    r = show(world, "connect", SERVER_ID, script=[("Password", PASSWORD + "\n")])
    expect(r, 0, connected, step="connect")
    say("is it up?")
    expect(show(world, "status"), 0, connected, step="status")
    say(f"the VPN server's DNS server ({INNER_ADDR}) is used while the tunnel is up: "
        f"the internal name {INTERNAL_NAME} resolves")
    shell(world, "cat /etc/resolv.conf")
    if shell(world, f"getent hosts {INTERNAL_NAME}").returncode != 0:
        raise DemoFailed(f"{INTERNAL_NAME} does not resolve through the tunnel")
    say(f"traffic through the tunnel: ping {INTERNAL_NAME} behind the server")
    ping = lab.ping(count=3, address=INTERNAL_NAME)
    sys.stdout.write(ping.stdout.decode())
    if ping.returncode != 0:
        raise DemoFailed("no answer through the tunnel")
    say("take it down")
    expect(show(world, "disconnect"), 0, step="disconnect")
    expect(show(world, "status"), 0, "No active connection found.", step="status after disconnect")
    say("the name servers from before are back")
    for _ in range(50):  # the daemon takes them out once the server has confirmed the delete
        if world.read("/etc/resolv.conf") == before:
            break
        time.sleep(0.1)
    shell(world, "cat /etc/resolv.conf")
    if world.read("/etc/resolv.conf") != before:
        raise DemoFailed("resolv.conf is not what it was before the tunnel")


def sign_on(world, lab, service):
    """A second organisation that signs its users in on its own page, in a real browser."""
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
    r = show(world, "init", script=[("name", "northwind\n"), ("Username", "bob@northwind.test\n")])
    expect(r, 0, step="init for sign-on")
    say(f"list: the sign-on page opens in the desktop user's browser (headless Chromium as "
        f"'{browser.DESKTOP_USER}'), which calls brenvik back on 127.0.0.1:38091")
    expect(show(world, "list", env=desktop), 0, SERVER_ID, "Frankfurt", step="list by sign-on")
    page()
    say("connect by sign-on, and traffic through the tunnel")
    r = show(world, "connect", SERVER_ID, env=desktop)
    page()
    expect(r, 0, f"Connected to {lab.host}", step="connect by sign-on")
    ping = lab.ping(count=3, address=INNER_ADDR)
    sys.stdout.write(ping.stdout.decode())
    if ping.returncode != 0:
        raise DemoFailed("no answer through the tunnel")
    expect(show(world, "disconnect"), 0, step="disconnect after sign-on")


def main():
    from world import World

    world = World()
    lab = None
    try:
        say("setting up the lab: account service, VPN server with a DNS server behind it, "
            "brenvik's private daemon")
        lab, service = set_up(world)
        main_job(world, lab)
        sign_on(world, lab, service)
        say("done; taking the lab down")
    finally:
        if lab is not None:
            lab.close()
        world.close()


def as_root():
    """Goes on as root: at once in a root shell, otherwise through sudo."""
    if os.geteuid() == 0:
        return
    if shutil.which("sudo") is None:
        sys.exit("demo.py: run it as root; the lab uses network namespaces")
    print("demo.py: the lab needs root; asking sudo", file=sys.stderr, flush=True)
    os.execvp("sudo", ["sudo", "--", sys.executable, os.path.abspath(__file__), *sys.argv[1:]])


if __name__ == "__main__":
    as_root()
    print("building brenvik ...", flush=True)
    subprocess.run([os.path.join(ROOT, "scripts", "build.sh")], check=True, stdout=subprocess.DEVNULL)
    try:
        main()
    except DemoFailed as e:
        sys.exit(f"demo.py: {e}")
