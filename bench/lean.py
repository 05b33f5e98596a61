#!/usr/bin/env python3
"""What a run pays for before its action's own work, next to a yardstick each, in one run:

1. a run that ends at the platform check (a refused os-release) next to a C++ program that prints
   nothing, built here with the compiler of build/;
2. `brenvik status` with the tunnel up next to `swanctl --list-sas` on the same socket and the
   client-ID pipeline alone (brenvik's own share is status minus the pipeline);
3. `brenvik list` and `brenvik connect 1912` next to one `curl` request to the same service.

CPU is perf's task-clock (children included: status's and list's client-ID pipeline), the mean
of RUNS runs taken in turns of ROUNDS rounds; peak RSS is /usr/bin/time -v's maximum resident set size, max and median of
RSS_RUNS runs; times are hyperfine's means, taken in turns likewise.
"""

import json
import os
import re
import statistics
import subprocess
import sys

from common import BIN, CLIENT_ID_PIPELINE, ROOT, Bench, World

RUNS = int(os.environ.get("RUNS", "200"))
RSS_RUNS = int(os.environ.get("RSS_RUNS", "20"))
ROUNDS = 10
REFUSED_OS = 'NAME="Fedora Linux"\nID=fedora\nVERSION_ID="40"\n'


def compiler():
    """The C++ compiler that build/ was configured with."""
    with open(os.path.join(ROOT, "build", "CMakeCache.txt")) as f:
        return re.search(r"^CMAKE_CXX_COMPILER:\w+=(.+)$", f.read(), re.M).group(1)


def empty_program(tmp, name, text):
    source = os.path.join(tmp, name + ".cpp")
    binary = os.path.join(tmp, name)
    with open(source, "w") as f:
        f.write(text)
    subprocess.run([compiler(), "-std=c++20", "-O2", "-o", binary, source], check=True)
    return binary


def split_env(command):
    """(leading VAR=value words, the rest): the measuring tool goes between them, so that it
    runs the command itself and not a shell around it."""
    match = re.match(r"((?:\w+=\S+\s+)*)(.*)", command)
    return match.group(1), match.group(2)


def task_clock(world, command, runs):
    """Mean task-clock of `command` in ms over runs."""
    env, argv = split_env(command)
    stats = os.path.join(world.tmp, "perf-stat.txt")
    world.sh("%sperf stat -x, -o %s -r %d -e task-clock -- %s >/dev/null 2>&1 </dev/null"
             % (env, stats, runs, argv), check=False, timeout=900)
    with open(stats) as f:
        line = [l for l in f.read().splitlines() if ",task-clock," in l][-1]
    return float(line.split(",")[0])


def task_clocks(world, commands, runs=RUNS, rounds=ROUNDS):
    """[mean task-clock in ms] of each command, and [median ratio to the first] of each: the
    commands take turns, runs / rounds at a time, so a machine whose load drifts weighs on them
    alike, and each ratio is taken round by round."""
    for command in commands:
        world.sh("for i in 1 2 3 4 5; do %s >/dev/null 2>&1 </dev/null; done" % command,
                 check=False)
    per_round = [[task_clock(world, command, max(1, runs // rounds)) for command in commands]
                 for _ in range(rounds)]
    means = [statistics.mean(r[i] for r in per_round) for i in range(len(commands))]
    ratios = [statistics.median(r[0] / r[i] for r in per_round) for i in range(len(commands))]
    return means, ratios


def peak_rss(world, command, runs=RSS_RUNS, after=None):
    """(max, median) peak RSS in KiB of `command` over runs; `after` runs between them."""
    report = os.path.join(world.tmp, "time-v.txt")
    rss = []
    for _ in range(runs):
        env, argv = split_env(command)
        world.sh("%s/usr/bin/time -v -o %s %s >/dev/null 2>&1 </dev/null" % (env, report, argv),
                 check=False, timeout=120)
        with open(report) as f:
            rss.append(int(re.search(r"Maximum resident set size \(kbytes\): (\d+)",
                                     f.read()).group(1)))
        if after:
            after()
    return max(rss), statistics.median(rss)


def hyperfine_means(world, commands, runs):
    """{name: mean ms} of the named commands, measured in one hyperfine call."""
    export = os.path.join(world.tmp, "hyperfine.json")
    envs, args = "", ""
    for name, command in commands:
        env, argv = split_env(command)
        envs += env
        args += " -n '%s' \"%s\"" % (name, argv.replace('"', '\\"'))
    world.sh("%shyperfine -N --warmup 3 --runs %d --style none --export-json %s%s"
             % (envs, runs, export, args), check=False, timeout=900)
    with open(export) as f:
        return {r["command"]: r["mean"] * 1000 for r in json.load(f)["results"]}


def wall_times(world, commands, runs=RUNS, rounds=ROUNDS):
    """{name: mean ms} over all rounds, and the rounds' means, the commands taking turns."""
    per_round = [hyperfine_means(world, commands, max(2, runs // rounds)) for _ in range(rounds)]
    means = {name: statistics.mean(r[name] for r in per_round) for name, _ in commands}
    return means, per_round


def row(label, cpu, rss):
    return "| %s | %.1f ms | %d KiB / %d KiB |" % (label, cpu, rss[0], rss[1])


def platform_check():
    world = World()
    try:
        world.write("/etc/os-release", REFUSED_OS)
        # The yardstick maps the C++ runtime as every C++ program that uses the standard library
        # does; a bare main, which the linker leaves without it, is shown for reference.
        yardstick = empty_program(world.tmp, "quiet",
                                  "#include <iostream>\nint main() { return 0; }\n")
        bare = empty_program(world.tmp, "bare", "int main() { return 0; }\n")
        rows = [("`brenvik` on a refused platform (ends at the platform check)", BIN),
                ("a C++ program that prints nothing (`<iostream>`, an empty `main`, -O2)",
                 yardstick),
                ("for reference: a bare `int main() {}` (no C++ runtime mapped)", bare)]
        cpu, ratio = task_clocks(world, [command for _, command in rows])
        rss = [peak_rss(world, command) for _, command in rows]
        print("## A run that ends at the platform check\n")
        print("| command | task-clock (mean of %d) | peak RSS (max / median of %d) |"
              % (RUNS, RSS_RUNS))
        print("|---|---|---|")
        for (label, _), c, r in zip(rows, cpu, rss):
            print(row(label, c, r))
        print("\nbrenvik / the program that prints nothing: task-clock %.2fx (median of the "
              "rounds' ratios), peak RSS %.2fx (medians; goal: at most 1.5x each)\n"
              % (ratio[1], rss[0][1] / rss[1][1]))
    finally:
        world.close()


def status(bench):
    bench.lab.load_client_conn()
    bench.lab.wait_child_installed()
    rows = [("brenvik status", "%s status" % BIN),
            ("swanctl --list-sas", bench.swanctl_cmd("--list-sas --ike brenvik")),
            ("client-ID pipeline", "/bin/sh -c \"%s\"" % CLIENT_ID_PIPELINE)]
    cpu, _ = task_clocks(bench.world, [command for _, command in rows])
    wall, wall_rounds = wall_times(bench.world, rows)
    rss = [peak_rss(bench.world, command) for _, command in rows]
    print("## `status` with the tunnel up\n")
    print("| command | time (mean of %d) | task-clock (mean of %d) | peak RSS (max / median) |"
          % (RUNS, RUNS))
    print("|---|---|---|---|")
    for (name, _), c, r in zip(rows, cpu, rss):
        print("| %s | %.1f ms | %.1f ms | %d KiB / %d KiB |" % (name, wall[name], c, r[0], r[1]))
    own_wall = wall["brenvik status"] - wall["client-ID pipeline"]
    own_wall_ratio = statistics.median(
        (r["brenvik status"] - r["client-ID pipeline"]) / r["swanctl --list-sas"]
        for r in wall_rounds)
    own_cpu = cpu[0] - cpu[2]
    print("\nbrenvik's own share (status minus the pipeline): %.1f ms of time, %.2fx swanctl's "
          "(median of the rounds' ratios); %.1f ms of task-clock, %.2fx swanctl's (goal: at most "
          "0.5x)\n" % (own_wall, own_wall_ratio, own_cpu, own_cpu / cpu[1]))
    bench.down()


def requests(bench):
    curl = bench.curl_serverlist()
    rows = [("`brenvik list` (three requests; its client-ID pipeline included)", "%s list" % BIN,
             None),
            ("`brenvik connect 1912` (four requests, the bundle, four daemon commands)",
             "%s connect 1912" % BIN, bench.down),
            ("the client-ID pipeline alone", "/bin/sh -c \"%s\"" % CLIENT_ID_PIPELINE, None),
            ("`curl` (one request to the server list)", curl, None)]
    print("## `list` and `connect` next to one `curl` request\n")
    print("| command | task-clock (mean of %d) | peak RSS (max / median of %d) |"
          % (RSS_RUNS, RSS_RUNS))
    print("|---|---|---|")
    figures = {}
    for label, command, after in rows:
        if after:
            cpu = statistics.mean(connect_cpu(bench, command, after) for _ in range(RSS_RUNS))
        else:
            cpu = task_clocks(bench.world, [command], RSS_RUNS, 1)[0][0]
        figures[label] = (cpu, peak_rss(bench.world, command, after=after))
        print(row(label, *figures[label]))
    first, last = rows[0][0], rows[-1][0]
    print("\n`list` / `curl`: peak RSS %.3fx, %+d KiB (medians; goal: at most 1x)\n"
          % (figures[first][1][1] / figures[last][1][1],
             figures[first][1][1] - figures[last][1][1]))


def connect_cpu(bench, command, after):
    """One connect's task-clock in ms, the tunnel taken down after it."""
    cpu = task_clock(bench.world, command, 1)
    after()
    return cpu


def main():
    platform_check()
    with Bench() as bench:
        bench.lab.ipsec("start")
        status(bench)
        requests(bench)


if __name__ == "__main__":
    sys.exit(main())
