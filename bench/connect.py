#!/usr/bin/env python3
"""`brenvik connect 1912` in the lab, warm (the daemon already running) and cold (no daemon: the
run starts it through the layout's control script), next to the daemon's own establishment of an
equal connection with swanctl, and the CPU that brenvik and the daemon spend meanwhile.

Each round:
- cold: the daemon stopped (`sbin/ipsec stop`), brenvik connect until "Connected to";
- warm: the tunnel taken down, the daemon left running, brenvik connect again;
- the peer, cold: the daemon stopped; `sbin/ipsec start` (the daemon's own start, as brenvik runs
  it), then `swanctl --load-all` of the same connection without starting it and
  `swanctl --initiate`, each timed;
- the peer, warm: the tunnel taken down, `swanctl --initiate` alone;
- the IKE port check's pipeline alone (`netstat -nulp | ...`), which a cold run runs before the
  control script's start (the two checks side by side, so one counts).
With BEFORE_BIN set to another brenvik binary, its cold and warm connects are taken in the same
rounds, in turn with the built one, so that both meet the same machine load.

Times are wall-clock from the moment each program starts; brenvik's wait is from its "Initiating
VPN connection ... Success" line to "Connected to". CPU (warm rounds): brenvik's user and system
time as its parent sees them, the daemon's from /proc before and after.
"""

import os
import resource
import statistics
import sys
import time

from common import BIN, Bench, wait_until

PORT_CHECK = ("/bin/sh -c \"netstat -nulp | grep -w '0.0.0.0:500' | awk '{print \\$4}' | "
              "cut -d':' -f2| sort| uniq\"")

ROUNDS = int(os.environ.get("ROUNDS", "10"))
BEFORE_BIN = os.environ.get("BEFORE_BIN", "")
TICK = os.sysconf("SC_CLK_TCK")
LAYOUT = "/usr/local/brenvik/strongswan"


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


def timed_sh(bench, cmd, what):
    start = time.monotonic()
    r = bench.world.sh(cmd, check=False, timeout=120)
    elapsed = time.monotonic() - start
    if r.returncode != 0:
        raise SystemExit("%s failed: %r %r" % (what, r.stdout, r.stderr))
    return elapsed


def stop_daemon(bench):
    """No daemon left: the next start is cold."""
    bench.down()
    r = bench.lab.ipsec("stop")
    if r.returncode != 0 or not wait_until(lambda: not bench.world.charons(), 10):
        raise SystemExit("the daemon did not stop: %r" % r.stdout)


def start_daemon(bench):
    """The control script's start, timed: the daemon's own start, as brenvik runs it."""
    return timed_sh(bench, "%s/sbin/ipsec start" % LAYOUT, "ipsec start")


def unstarted_conn(bench):
    """A swanctl command that loads the connection brenvik loads, without starting its child:
    the lab's own files for it, with `start_action = start` taken out."""
    bench.lab.load_client_conn()  # writes the lab's files (and starts the child once)
    wait_until(lambda: bench.lab.installed_child() is not None, 10)
    bench.down()
    d = os.path.join(bench.lab.tmp, "client-" + bench.lab.kind)
    with open(os.path.join(d, "swanctl.conf")) as f:
        conf = f.read()
    assert "start_action = start" in conf
    unstarted = os.path.join(d, "swanctl-unstarted.conf")
    with open(unstarted, "w") as f:
        f.write(conf.replace("start_action = start", "start_action = none"))
    return ("SWANCTL_DIR=%s %s" % (d, bench.swanctl_cmd("--load-all --noprompt --file %s"
                                                           % unstarted)))


def initiate_cmd(bench):
    return bench.swanctl_cmd("--initiate --child bvk --ike brenvik --loglevel -1")


def summary(name, values, unit="ms"):
    ms = [v * 1000 for v in values]
    return (f"| {name} | {statistics.mean(ms):.1f} {unit} | {statistics.median(ms):.1f} | "
            f"{min(ms):.1f} | {max(ms):.1f} |")


def main():
    binaries = [("built", BIN)] + ([("before", BEFORE_BIN)] if BEFORE_BIN else [])
    with Bench() as bench:
        bench.lab.ipsec("start")
        load = unstarted_conn(bench)
        cold = {name: [] for name, _ in binaries}
        warm = {name: [] for name, _ in binaries}
        starts, loads, initiates, warm_initiates, daemon, checks = [], [], [], [], [], []
        for _ in range(ROUNDS):
            for name, path in binaries:
                bench.world.bin = path
                stop_daemon(bench)
                cold[name].append(timed_connect(bench))
                bench.down()
                pid = bench.lab.client_pid()
                d0 = daemon_cpu(pid)
                warm[name].append(timed_connect(bench))
                d1 = daemon_cpu(pid)
                if name == "built":
                    daemon.append((d1[0] - d0[0], d1[1] - d0[1]))
            stop_daemon(bench)
            starts.append(start_daemon(bench))
            loads.append(timed_sh(bench, load, "swanctl --load-all"))
            initiates.append(timed_sh(bench, initiate_cmd(bench), "swanctl --initiate"))
            bench.down()
            warm_initiates.append(timed_sh(bench, initiate_cmd(bench), "swanctl --initiate"))
            checks.append(timed_sh(bench, PORT_CHECK, "the port check"))
        bench.world.bin = BIN
        print(f"{ROUNDS} rounds, loopback-speed link to the responder\n")
        print("| measure | mean | median | min | max |")
        print("|---|---|---|---|---|")
        for name, _ in binaries:
            label = "brenvik connect (%s)" % name if BEFORE_BIN else "brenvik connect"
            print(summary(label + ", cold: start to 'Connected to'", [r["total"] for r in cold[name]]))
            print(summary(label + ", warm: start to 'Connected to'", [r["total"] for r in warm[name]]))
            print(summary(label + ", cold: 'Success' to 'Connected to'",
                          [r["wait"] for r in cold[name]]))
        peer = [s + l + i for s, l, i in zip(starts, loads, initiates)]
        print(summary("`sbin/ipsec start` alone (the daemon's own start)", starts))
        print(summary("`swanctl --load-all`, child not started (after a cold start)", loads))
        print(summary("`swanctl --initiate` (after a cold start)", initiates))
        print(summary("peer, cold: start + load + initiate", peer))
        print(summary("peer, warm: `swanctl --initiate` alone", warm_initiates))
        print(summary("the IKE port check's pipeline alone", checks))
        built = warm["built"]
        print(summary("brenvik CPU user (warm)", [r["user"] for r in built]))
        print(summary("brenvik CPU system (warm)", [r["sys"] for r in built]))
        print(summary("daemon CPU user during brenvik's warm run", [d[0] for d in daemon]))
        print(summary("daemon CPU system during brenvik's warm run", [d[1] for d in daemon]))
        for name, _ in binaries:
            c = statistics.median(r["total"] for r in cold[name]) * 1000
            w = statistics.median(r["total"] for r in warm[name]) * 1000
            s = statistics.median(starts) * 1000
            print(f"\n{name}: cold {c:.0f} ms against warm {w:.0f} ms + the daemon's start {s:.0f} ms"
                  f" + 50 ms = {w + s + 50:.0f} ms (medians): "
                  f"{'met' if c <= w + s + 50 else 'missed'}; cold - warm - start = {c - w - s:.0f} ms")


if __name__ == "__main__":
    sys.exit(main())
