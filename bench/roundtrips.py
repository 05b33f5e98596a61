#!/usr/bin/env python3
"""Round trips to the account service: `list` and `connect 1912` at 0, 20 and 50 ms of round-trip
time, with the service keeping connections alive (a run reuses one) next to the service refusing
keep-alive (one connection per request, as every run was before), in one run; then the CPU and
peak memory of `brenvik list` next to one `curl` request to the same service.

The distance is a relay in the world (tests/world/latency_relay.py) between brenvik and the
service: half the round-trip time in each direction, and one round trip before a new
connection's first bytes go on, as behind a distant peer's SYN and SYN-ACK. The 0 ms rows go
through the relay too, so the rows differ only in the delay. The daemon's IKE exchange with the
responder is not relayed. The relay counts the TCP connections and the round trips the client
waited for (each handshake, and each flight of the client's bytes that the service answered);
"time / RTT" is (time at the distance - time at 0 ms) / round-trip time, from the fastest run of
each row (on a shared machine the least disturbed one; the medians are shown as well).
"""

import os
import re
import statistics
import sys
import time

from common import BIN, CLIENT_ID_PIPELINE, PASSWORD, Bench
from service import LatencyRelay

ROUNDS = int(os.environ.get("ROUNDS", "9"))
TIME_ROUNDS = int(os.environ.get("TIME_ROUNDS", "20"))
RTTS = (0, 20, 50)
MODES = (("before: keep-alive refused", {"keepAlive": False}), ("after: one connection", {}))
REQUESTS = {"list": 3, "connect": 4}
IKE_ROUND_TRIPS = 2  # the daemon's IKE_SA_INIT and IKE_AUTH, counted, not relayed


def run_once(bench, action):
    args = ["connect", "1912"] if action == "connect" else ["list"]
    bench.service.reset_journal()
    start = time.monotonic()
    r = bench.world.run(*args, tty=True, script=[("Password", PASSWORD + "\n")], timeout=120)
    elapsed = time.monotonic() - start
    done = b"Connected to" if action == "connect" else b"Server List"
    if r.status != 0 or done not in r.stdout:
        raise SystemExit("%s failed: %r" % (action, r.stdout))
    if action == "connect":
        bench.down()
    return elapsed, len(bench.service.journal())


def measure(bench):
    """{(action, mode, rtt): ((fastest, median seconds), {(connections, round trips) per run},
    {requests per run})}"""
    results = {}
    for rtt in RTTS:
        relay = LatencyRelay(bench.world, bench.service, delay_ms=rtt / 2)
        try:
            for mode, switches in MODES:
                bench.service.update(keepAlive=switches.get("keepAlive", True))
                for action in REQUESTS:
                    run_once(bench, action)  # warm-up: page cache, daemon state
                    times, requests, counted = [], set(), set()
                    for _ in range(ROUNDS):
                        before = relay.counts()
                        elapsed, made = run_once(bench, action)
                        after = relay.counts()
                        times.append(elapsed)
                        requests.add(made)
                        counted.add(tuple(after[k] - before[k]
                                          for k in ("connections", "roundTrips")))
                    results[(action, mode, rtt)] = ((min(times), statistics.median(times)),
                                                    counted, requests)
        finally:
            relay.close()
    return results


def report_round_trips(results):
    print("| command | service | RTT | fastest | median | requests | TCP connections "
          "| round trips (counted) | time / RTT | goal (fastest) |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for action in REQUESTS:
        for rtt in RTTS:
            for mode, _ in MODES:
                (t, median), counted, requests = results[(action, mode, rtt)]
                t0 = results[(action, mode, 0)][0][0]
                trips = "" if rtt == 0 else "%.1f" % ((t - t0) * 1000 / rtt)
                goal = ""
                if rtt and mode.startswith("after"):
                    allowed = 1.2 * (2 + REQUESTS[action]) * rtt
                    if action == "connect":
                        allowed += IKE_ROUND_TRIPS * rtt
                    goal = "%.0f ms (%s)" % (t0 * 1000 + allowed,
                                             "met" if t * 1000 <= t0 * 1000 + allowed else "missed")
                label = "`brenvik %s`" % ("connect 1912" if action == "connect" else "list")
                conns = "/".join(sorted({str(c) for c, _ in counted}))
                # Without a delay the relay cannot tell one flight from the next.
                trips_counted = "/".join(sorted({str(r) for _, r in counted})) if rtt else ""
                print("| %s | %s | %d ms | %.0f ms | %.0f ms | %s | %s | %s | %s | %s |"
                      % (label, mode, rtt, t * 1000, median * 1000,
                         "/".join(map(str, sorted(requests))), conns, trips_counted, trips, goal))


def time_v(world, command, rounds):
    """Mean user + system seconds and the largest peak RSS (KiB) of `command` over rounds."""
    cpu, rss = [], []
    report = os.path.join(world.tmp, "time-v.txt")
    for _ in range(rounds):
        world.sh("/usr/bin/time -v -o %s %s >/dev/null 2>&1 </dev/null" % (report, command),
                 check=False)
        with open(report) as f:
            out = f.read()
        user = float(re.search(r"User time \(seconds\): ([\d.]+)", out).group(1))
        system = float(re.search(r"System time \(seconds\): ([\d.]+)", out).group(1))
        cpu.append(user + system)
        rss.append(int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", out).group(1)))
    return statistics.mean(cpu), max(rss), statistics.median(rss)


def report_cost(bench):
    bench.service.update(keepAlive=True)
    curl = bench.curl_serverlist()
    rows = [
        ("`brenvik list` (three requests; its client-ID pipeline included)", "%s list" % BIN),
        ("the client-ID pipeline alone", "/bin/sh -c \"%s\"" % CLIENT_ID_PIPELINE),
        ("`curl` (one request to the server list)", curl),
    ]
    print("\n| command | CPU user + system (mean of %d) | peak RSS (max / median) |" % TIME_ROUNDS)
    print("|---|---|---|")
    for label, command in rows:
        cpu, peak, median = time_v(bench.world, command, TIME_ROUNDS)
        print("| %s | %.1f ms | %d KiB / %d KiB |" % (label, cpu * 1000, peak, median))


def main():
    with Bench() as bench:
        bench.lab.ipsec("start")
        results = measure(bench)
        print("%d rounds a row, the daemon already running\n" % ROUNDS)
        report_round_trips(results)
        report_cost(bench)


if __name__ == "__main__":
    sys.exit(main())
