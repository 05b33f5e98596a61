#!/usr/bin/env python3
"""How long `brenvik connect 1912` takes to answer "No active connection found." when the VPN
server does not answer IKE (its daemon stopped), with the layout's retransmission schedule and,
for comparison, with the daemon's default schedule (the layout's settings taken out again).

Each round runs connect with the daemon already running (the password typed at its prompt) and
times it from its start to its end, and from its "Initiating VPN connection ... Success" line to
its end. The default schedule takes about 165 s a round.
"""

import os
import re
import statistics
import sys

from common import Bench
from lab import CLIENT_CONF

ROUNDS = int(os.environ.get("ROUNDS", "3"))
DEFAULT_ROUNDS = int(os.environ.get("DEFAULT_ROUNDS", "1"))
ANSWER = b"No active connection found."


def timed_connect(bench):
    r, total, wait = bench.timed_connect(timeout=400)
    if r.status != 0 or ANSWER not in r.stdout:
        raise SystemExit("connect did not answer %r: %r" % (ANSWER, r.stdout))
    return total, wait


def use_schedule(bench, conf):
    """Restarts the world's daemon with `conf` as its strongswan.conf."""
    bench.lab.ipsec("stop")
    bench.world.write(CLIENT_CONF, conf)
    if bench.lab.ipsec("start").returncode != 0:
        raise SystemExit("the daemon did not start: %s" % bench.lab.client_log())


def rounds(bench, count, retransmits):
    out = []
    for _ in range(count):
        out.append(timed_connect(bench))
        if "giving up after %d retransmits" % retransmits not in bench.lab.client_log():
            raise SystemExit("the daemon did not give up after %d retransmits" % retransmits)
    return out


def summary(name, values):
    return (f"{name:<52} mean {statistics.mean(values):6.1f} s  min {min(values):6.1f}"
            f"  max {max(values):6.1f}  ({len(values)} rounds)")


def main():
    with Bench() as bench:
        bench.lab.stop_responder()
        layout = bench.world.read(CLIENT_CONF).decode()
        defaults = re.sub(r"(?m)^[ \t]*retransmit_\w+[ \t]*=.*\n", "", layout)
        if defaults == layout:
            raise SystemExit("the layout's strongswan.conf sets no retransmission schedule")
        use_schedule(bench, layout)
        after = rounds(bench, ROUNDS, 3)
        use_schedule(bench, defaults)
        before = rounds(bench, DEFAULT_ROUNDS, 5)
        print("server's daemon stopped, the world's daemon already running\n")
        print(summary("layout's schedule: start to answer", [t for t, _ in after]))
        print(summary("layout's schedule: 'Success' to answer", [w for _, w in after]))
        print(summary("daemon's default schedule: start to answer", [t for t, _ in before]))
        print(summary("daemon's default schedule: 'Success' to answer", [w for _, w in before]))


if __name__ == "__main__":
    sys.exit(main())
