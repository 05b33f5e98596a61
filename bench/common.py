"""Shared set-up for the benchmarks: a world, the tunnel lab and the account service."""

import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "world"))
os.environ.setdefault("BRENVIK_BIN", os.path.join(ROOT, "build", "brenvik"))

from lab import CLIENT_URI, TunnelLab  # noqa: E402,F401
from service import AccountService  # noqa: E402
from world import BIN, World  # noqa: E402,F401

PASSWORD = "s3cret-Pa55"
CLIENT_ID_PIPELINE = "dmidecode -t 4 | grep ID | sed 's/.*ID://;s/ //g' | md5sum | awk '{print $1}'"


class Bench:
    """A world with the lab, a responder, the account service and a profile."""

    def __init__(self):
        self.world = World()
        self.lab = TunnelLab(self.world)
        self.lab.start_responder()
        bundle = self.lab.bundle()
        self.service = AccountService(self.world)
        self.service.scenario["certificates"] = {"1912": {
            "certificateDetails": {"serverName": "Frankfurt", "userCn": self.lab.user.cn,
                                   "caCn": self.lab.ca.cn, "pfxPassword": bundle.password},
            "pfxFile": bundle.path}}
        self.service.save()
        self.world.write("/usr/local/brenvik/.brenvik.conf",
                         '{\n  "orgName": "acme",\n  "userName": "alice@acme.test"\n}')

    def swanctl_cmd(self, args):
        """A shell command running swanctl against the private daemon."""
        conf = self.lab._swanctl_conf()
        return f"STRONGSWAN_CONF={conf} swanctl {args} --uri {CLIENT_URI}"

    def close(self):
        self.lab.close()
        self.world.close()
