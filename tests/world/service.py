"""The fake account service inside a test world, over real TLS from the world's own CA."""

import json
import os
import subprocess
from urllib.parse import urlparse

from pki import Pki
from support import wait_until as wait_for  # noqa: F401 (the demo waits with it)

HERE = os.path.dirname(os.path.abspath(__file__))
BASE_DOMAIN = os.environ.get("BRENVIK_BASE_DOMAIN", "https://api.brenvik.example/")
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
PROFILE = "/usr/local/brenvik/.brenvik.conf"
USER = "alice@acme.test"
PASSWORD = "s3cret-Pa55"

DEFAULT_SCENARIO = {
    "orgs": {"acme": {"isSsoEnabled": 0, "redirectUrl": ""}},
    "users": {USER: {"password": PASSWORD, "accessToken": "tok-alice-0001"}},
    "servers": [
        {"serverId": 1912, "serverName": "Frankfurt", "ipAddress": "10.0.0.1"},
        {"serverId": 27, "serverName": "London", "ipAddress": "10.0.0.2"},
    ],
}


def write_profile(world, org="acme", user=USER):
    """The profile `brenvik init` writes, for organisation `org` and user `user`."""
    world.write(PROFILE, json.dumps({"orgName": org, "userName": user}))


class AccountService:
    """Starts the service on the world's 127.0.0.1:443 and points the host name at it."""

    def __init__(self, world, scenario=None, trusted=True, cert_host=None):
        """trusted: the world trusts the service's CA; cert_host: the name its certificate is
        issued for (default the service's own host name)."""
        self.world = world
        self.dir = os.path.join(world.tmp, "service")
        os.makedirs(self.dir, exist_ok=True)
        self.host = urlparse(BASE_DOMAIN).hostname
        self.port = urlparse(BASE_DOMAIN).port or 443
        self.scenario_path = os.path.join(self.dir, "scenario.json")
        self.journal_path = os.path.join(self.dir, "journal.jsonl")
        self.scenario = json.loads(json.dumps(scenario or DEFAULT_SCENARIO))
        self.save()
        pki = Pki(os.path.join(self.dir, "pki"))
        self.ca = pki.make_ca("world-ca", "Brenvik Test World CA")
        name = cert_host or self.host
        self.cert = pki.issue(self.ca, "service", name, dns=[name], server=True)
        self._trust(trusted)
        world.point_host(self.host, "127.0.0.1")
        self.proc = world.spawn(
            ["/usr/bin/python3", os.path.join(HERE, "account_service.py"), "--listen", "127.0.0.1",
             "--port", str(self.port), "--cert", self.cert.cert, "--key", self.cert.key,
             "--scenario", self.scenario_path, "--journal", self.journal_path],
            stdout=subprocess.PIPE, stderr=open(os.path.join(self.dir, "service.log"), "wb"))
        line = self.proc.stdout.readline()
        if line.strip() != b"ready":
            raise RuntimeError("the account service did not start")

    def _trust(self, trusted):
        with open(SYSTEM_BUNDLE, "rb") as f:
            bundle = f.read()
        if trusted:
            with open(self.ca.cert, "rb") as f:
                bundle += b"\n" + f.read()
        self.world.write(SYSTEM_BUNDLE, bundle)

    def save(self):
        tmp = self.scenario_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(self.scenario, f)
        os.replace(tmp, self.scenario_path)

    def update(self, **changes):
        self.scenario.update(changes)
        self.save()

    def fault(self, endpoint, **fault):
        self.scenario.setdefault("faults", {})[endpoint] = fault
        self.save()

    def clear_faults(self):
        self.scenario["faults"] = {}
        self.save()

    def journal(self):
        """Every request so far, oldest first."""
        try:
            with open(self.journal_path) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def reset_journal(self):
        open(self.journal_path, "w").close()

    def requests(self, endpoint):
        return [r for r in self.journal() if r.get("endpoint") == endpoint]


class LatencyRelay:
    """A distance between brenvik and the service: the service's host name is pointed at a relay
    on 127.0.0.2 that passes every byte on after `delay_ms`, in each direction."""

    ADDRESS = "127.0.0.2"

    def __init__(self, world, service, delay_ms):
        self.world = world
        self.service = service
        self.journal_path = os.path.join(service.dir, f"relay-{os.getpid()}-{id(self)}.json")
        self.proc = world.spawn(
            ["/usr/bin/python3", os.path.join(HERE, "latency_relay.py"), "--listen", self.ADDRESS,
             "--port", str(service.port), "--to", "127.0.0.1", "--to-port", str(service.port),
             "--delay-ms", str(delay_ms), "--journal", self.journal_path],
            stdout=subprocess.PIPE, stderr=open(os.path.join(service.dir, "relay.log"), "ab"))
        if self.proc.stdout.readline().strip() != b"ready":
            raise RuntimeError("the latency relay did not start")
        world.point_host(service.host, self.ADDRESS)

    def counts(self):
        """{"connections": TCP connections so far, "roundTrips": round trips the client waited}"""
        with open(self.journal_path) as f:
            return json.load(f)

    def connections(self):
        return self.counts()["connections"]

    def close(self):
        self.world.point_host(self.service.host, "127.0.0.1")
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(5)


