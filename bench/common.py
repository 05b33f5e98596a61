"""Shared set-up for the benchmarks: a world, the tunnel lab and the account service."""

import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "world"))
os.environ.setdefault("BRENVIK_BIN", os.path.join(ROOT, "build", "brenvik"))

from lab import CLIENT_URI, Served  # noqa: E402
from service import PASSWORD  # noqa: E402,F401 (for the benchmarks)
from support import wait_until  # noqa: E402
from world import BIN, World  # noqa: E402,F401

CLIENT_ID_PIPELINE = "dmidecode -t 4 | grep ID | sed 's/.*ID://;s/ //g' | md5sum | awk '{print $1}'"


class Bench(Served):
    """A world with the lab, a responder, the account service and a profile."""

    def __init__(self):
        world = World()
        try:
            super().__init__(world, responder=True)
        except BaseException:
            world.close()
            raise

    def swanctl_cmd(self, args):
        """A shell command running swanctl against the private daemon."""
        conf = self.lab._swanctl_conf()
        return f"STRONGSWAN_CONF={conf} swanctl {args} --uri {CLIENT_URI}"

    def down(self):
        """Takes the tunnel down with the daemon's own tool and waits, bounded, until it is gone."""
        self.world.sh(self.swanctl_cmd("--terminate --ike brenvik --force --timeout 5"), check=False)
        wait_until(lambda: "brenvik" not in self.lab.list_sas(), 5)

    def timed_connect(self, timeout=120):
        """`connect 1912`, the password typed at its prompt: (the result, seconds from its start to
        its end, seconds from its "Initiating VPN connection ... Success" line to its end)."""
        start = time.monotonic()
        loaded = []

        def mark(out):
            if not loaded and out.count(b"Success") >= 2:
                loaded.append(time.monotonic() - start)
        r = self.connect(on_output=mark, timeout=timeout)
        total = time.monotonic() - start
        return r, total, total - (loaded[0] if loaded else total)

    def curl_serverlist(self):
        """A curl command making `list`'s request for the server list. The user's password is made
        empty first: through pipes the password read gets nothing."""
        service = self.service
        service.update(users={"alice@acme.test": {"password": "", "accessToken": "tok-alice-0001"}})
        client_id = self.world.sh(CLIENT_ID_PIPELINE).stdout.decode().strip()
        url = "https://%s/api/user/v2/user/serverlist/" % service.host
        return ("curl -sS -o /dev/null -H 'clientId: %s' -H 'Content-Type: application/json' "
                "-H 'authorization: tok-alice-0001' %s" % (client_id, url))

    def close(self):
        self.lab.close()
        self.world.close()
