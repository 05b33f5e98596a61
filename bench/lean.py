#!/usr/bin/env python3
"""What a run pays for before its action's own work, next to a yardstick each, in one run:

1. a run that ends at the platform check (a refused os-release) next to a C++ program that prints
   nothing, built here with the compiler of build/;
2. `brenvik status` with the tunnel up next to `swanctl --list-sas` on the same socket and the
   client-ID pipeline alone (brenvik's own share is status minus the pipeline);
3. `brenvik list` and `brenvik connect 1912` next to one `curl` request to the same service.

CPU is perf's task-clock (children included: status's and list's client-ID pipeline), the mean
of RUNS runs taken in turns of ROUNDS rounds; times are hyperfine's means, taken in turns likewise.
Memory, RSS_RUNS runs each, is read from the process itself at the moment it exits (traced, it
stops once in the kernel's exit path; see memory_at_exit in common.py): peak RSS (the kernel's
high-water mark, VmHWM, which /usr/bin/time -v reports as the maximum resident set size; max and
median) and the run's private memory (Private_Clean + Private_Dirty of /proc/PID/smaps_rollup:
pages no other process maps; median), with its PSS (median) for reference. The process's children
(the client-ID pipeline) are not counted in either.
"""

import json
import os
import re
import statistics
import subprocess
import sys

from common import BIN, CLIENT_ID_PIPELINE, ROOT, Bench, World, memory_at_exit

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


class Memory:
    """Memory figures of one command over several runs, in KiB."""

    def __init__(self, runs):
        peaks = [r["VmHWM"] for r in runs]
        self.peak_max, self.peak = max(peaks), statistics.median(peaks)
        self.private = statistics.median(r["Private_Clean"] + r["Private_Dirty"] for r in runs)
        self.pss = statistics.median(r["Pss"] for r in runs)

    def cells(self):
        return "%d KiB / %d KiB | %d KiB | %d KiB" % (self.peak_max, self.peak, self.private,
                                                     self.pss)


MEMORY_COLUMNS = "peak RSS (max / median of %d) | private (median) | PSS (median)" % RSS_RUNS


def memories(world, commands, runs=RSS_RUNS):
    """[Memory] of each (command, after) over runs, read as each run exits; `after` (or None)
    runs after each run of its command. The commands take turns run by run: a page counts as
    private only while no other process maps it, so whatever else the machine runs meanwhile
    (another program mapping libcurl, say) weighs on them alike."""
    figures = [[] for _ in commands]
    for _ in range(runs):
        for i, (command, after) in enumerate(commands):
            figures[i].append(memory_at_exit(world, command))
            if after:
                after()
    return [Memory(f) for f in figures]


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


def row(label, cpu, mem):
    return "| %s | %.1f ms | %s |" % (label, cpu, mem.cells())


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
        mem = memories(world, [(command, None) for _, command in rows])
        print("## A run that ends at the platform check\n")
        print("| command | task-clock (mean of %d) | %s |" % (RUNS, MEMORY_COLUMNS))
        print("|---|---|---|---|---|")
        for (label, _), c, m in zip(rows, cpu, mem):
            print(row(label, c, m))
        print("\nbrenvik / the program that prints nothing: task-clock %.2fx (median of the "
              "rounds' ratios), peak RSS %.2fx, private %.2fx (medians)\n"
              % (ratio[1], mem[0].peak / mem[1].peak, mem[0].private / mem[1].private))
    finally:
        world.close()


def status(bench):
    bench.lab.load_client_conn()
    bench.lab.wait_child_installed()
    rows = [("brenvik status", "%s status" % BIN),
            ("swanctl --list-sas", bench.swanctl_cmd("--list-sas --ike brenvik")),
            ("client-ID pipeline (memory: its shell only)",
             "/bin/sh -c \"%s\"" % CLIENT_ID_PIPELINE)]
    cpu, _ = task_clocks(bench.world, [command for _, command in rows])
    wall, wall_rounds = wall_times(bench.world, rows)
    mem = memories(bench.world, [(command, None) for _, command in rows])
    print("## `status` with the tunnel up\n")
    print("| command | time (mean of %d) | task-clock (mean of %d) | %s |"
          % (RUNS, RUNS, MEMORY_COLUMNS))
    print("|---|---|---|---|---|---|")
    for (name, _), c, m in zip(rows, cpu, mem):
        print("| %s | %.1f ms | %.1f ms | %s |" % (name, wall[name], c, m.cells()))
    own_wall = wall["brenvik status"] - wall[rows[2][0]]
    own_wall_ratio = statistics.median(
        (r["brenvik status"] - r[rows[2][0]]) / r["swanctl --list-sas"]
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
            ("the client-ID pipeline alone (memory: its shell only)",
             "/bin/sh -c \"%s\"" % CLIENT_ID_PIPELINE, None),
            ("`curl` (one request to the server list)", curl, None)]
    print("## `list` and `connect` next to one `curl` request\n")
    print("| command | task-clock (mean of %d) | %s |" % (RSS_RUNS, MEMORY_COLUMNS))
    print("|---|---|---|---|---|")
    mem = memories(bench.world, [(command, after) for _, command, after in rows])
    figures = {}
    for (label, command, after), m in zip(rows, mem):
        if after:
            cpu = statistics.mean(connect_cpu(bench, command, after) for _ in range(RSS_RUNS))
        else:
            cpu = task_clocks(bench.world, [command], RSS_RUNS, 1)[0][0]
        figures[label] = (cpu, m)
        print(row(label, *figures[label]))
    brenvik, curl = figures[rows[0][0]][1], figures[rows[-1][0]][1]
    print("\n`list` / `curl` (medians): private %.3fx, %+d KiB (goal: at most 1x); peak RSS "
          "%.3fx, %+d KiB\n" % (brenvik.private / curl.private, brenvik.private - curl.private,
                                brenvik.peak / curl.peak, brenvik.peak - curl.peak))


def connect_cpu(bench, command, after):
    """One connect's task-clock in ms, the tunnel taken down after it."""
    cpu = task_clock(bench.world, command, 1)
    after()
    return cpu


def main():
    # PARTS: which of the three to run (default all), e.g. PARTS=requests
    parts = os.environ.get("PARTS", "platform,status,requests").split(",")
    if "platform" in parts:
        platform_check()
    with Bench() as bench:
        bench.lab.ipsec("start")
        if "status" in parts:
            status(bench)
        if "requests" in parts:
            requests(bench)


if __name__ == "__main__":
    sys.exit(main())
