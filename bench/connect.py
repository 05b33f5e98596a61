#!/usr/bin/env python3
"""`brenvik connect 1912` in the lab next to the daemon's own establishment of an equal
connection (`swanctl --initiate`), and the CPU that brenvik and the daemon spend meanwhile.

With the daemon already running, each round: brenvik connect (the password typed at its prompt)
until "Connected to"; then the same connection brought up by swanctl alone. Times are wall-clock
from the moment each program starts; brenvik's wait is from its "Initiating VPN connection ...
Success" line to "Connected to". CPU: brenvik's user and system time as its parent sees them, the
daemon's from /proc before and after.
"""

import os
import resource
import statistics
import sys
import time

from common import Bench

ROUNDS = int(os.environ.get("ROUNDS", "10"))
TICK = os.sysconf("SC_CLK_TCK")


def daemon_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) / TICK, int(fields[12]) / TICK


def timed_connect(bench):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    r, total, wait = bench.timed_connect()
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if r.status != 0 or b"Connected to" not in r.stdout:
        raise SystemExit("connect failed: %r" % r.stdout)
    return {"total": total, "wait": wait,
            "user": after.ru_utime - before.ru_utime, "sys": after.ru_stime - before.ru_stime}


def swanctl_initiate(bench):
    cmd = bench.swanctl_cmd("--initiate --child bvk --ike brenvik --loglevel -1")
    start = time.monotonic()
    r = bench.world.sh(cmd, check=False, timeout=120)
    elapsed = time.monotonic() - start
    if r.returncode != 0:
        raise SystemExit("swanctl --initiate failed: %r" % r.stdout)
    return elapsed


def summary(name, values, unit="ms"):
    ms = [v * 1000 for v in values]
    return (f"{name:<44} mean {statistics.mean(ms):8.1f} {unit}  median {statistics.median(ms):8.1f}"
            f"  min {min(ms):8.1f}  max {max(ms):8.1f}")


def main():
    with Bench() as bench:
        bench.lab.ipsec("start")
        pid = bench.lab.client_pid()
        runs, initiates, daemon = [], [], []
        for _ in range(ROUNDS):
            bench.down()
            d0 = daemon_cpu(pid)
            runs.append(timed_connect(bench))
            d1 = daemon_cpu(pid)
            daemon.append((d1[0] - d0[0], d1[1] - d0[1]))
            bench.down()
            initiates.append(swanctl_initiate(bench))
        print(f"{ROUNDS} rounds, daemon already running, loopback-speed link to the responder\n")
        print(summary("brenvik connect: start to 'Connected to'", [r["total"] for r in runs]))
        print(summary("brenvik connect: 'Success' to 'Connected to'", [r["wait"] for r in runs]))
        print(summary("swanctl --initiate (daemon's own set-up)", initiates))
        print(summary("brenvik CPU user", [r["user"] for r in runs]))
        print(summary("brenvik CPU system", [r["sys"] for r in runs]))
        print(summary("daemon CPU user during brenvik's run", [d[0] for d in daemon]))
        print(summary("daemon CPU system during brenvik's run", [d[1] for d in daemon]))


if __name__ == "__main__":
    sys.exit(main())
