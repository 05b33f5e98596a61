"""Shared set-up for the benchmarks: a world, the tunnel lab and the account service."""

import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "world"))
os.environ.setdefault("BRENVIK_BIN", os.path.join(ROOT, "build", "brenvik"))

from lab import CLIENT_URI, TunnelLab, serve_server_1912  # noqa: E402,F401
from world import BIN, World  # noqa: E402,F401

PASSWORD = "s3cret-Pa55"
CLIENT_ID_PIPELINE = "dmidecode -t 4 | grep ID | sed 's/.*ID://;s/ //g' | md5sum | awk '{print $1}'"


class Bench:
    """A world with the lab, a responder, the account service and a profile."""

    def __init__(self):
        self.world = World()
        self.lab = TunnelLab(self.world)
        self.lab.start_responder()
        self.service = serve_server_1912(self.world, self.lab)

    def swanctl_cmd(self, args):
        """A shell command running swanctl against the private daemon."""
        conf = self.lab._swanctl_conf()
        return f"STRONGSWAN_CONF={conf} swanctl {args} --uri {CLIENT_URI}"

    def down(self):
        """Takes the tunnel down with the daemon's own tool and waits, bounded, until it is gone."""
        self.world.sh(self.swanctl_cmd("--terminate --ike brenvik --force --timeout 5"), check=False)
        for _ in range(100):
            if "brenvik" not in self.lab.list_sas():
                return
            time.sleep(0.05)

    def close(self):
        self.lab.close()
        self.world.close()
