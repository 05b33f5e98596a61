#!/usr/bin/env python3
"""Tunnel throughput and CPU per byte with iperf3: the bare link between the lab's namespaces, the
tunnel with the client's ESP in the kernel, and the tunnel with it in user space, each way.

    sudo python3 bench/throughput.py            # here, then in a guest with Debian's kernel
    sudo python3 bench/throughput.py --here     # only here (what the guest runs)
    sudo python3 bench/throughput.py --guest    # only in the guest

Here (a kernel without ESP, such as the test machines') only the bare link and user space can be
measured, and the lab's responder runs user-space ESP too. In the guest (tests/world/guest_vm.py:
QEMU without KVM, so absolute figures are slow and only ratios count) the responder runs on the
kernel's ESP in both tunnel runs, so that the ratio measures the client's side. The client's
backend is chosen with the layout's own setting (etc/esp.conf), one daemon start each.

Each measurement: iperf3 TCP for SECONDS seconds from the world (the client) to an iperf3 server in
the responder's namespaces ("out"), and the reverse (-R, "in"). Throughput is what the receiver
got. CPU is the whole machine's (guest's) busy time from /proc/stat over the transfer, both ends
and the kernel's softirq work included, divided by the bytes received: that is where kernel ESP
spends its CPU, in no process of its own. The client daemon's own CPU is shown beside it.
"""

import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "world"))
os.environ.setdefault("BRENVIK_BIN", os.path.join(ROOT, "build", "brenvik"))

import lab as L  # noqa: E402
from support import wait_until  # noqa: E402
from world import World  # noqa: E402

SECONDS = int(os.environ.get("SECONDS_EACH", "8"))
TICK = os.sysconf("SC_CLK_TCK")
RESULT_MARK = "THROUGHPUT-JSON "


def busy_ticks():
    """The machine's busy CPU time so far, in clock ticks (all but idle and iowait)."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    return sum(fields) - fields[3] - fields[4]


def process_ticks(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, TypeError):
        return 0


def kernel_takes_esp():
    r = subprocess.run(["unshare", "--net", "--", "ip", "xfrm", "state", "add", "src", "192.0.2.1",
                        "dst", "192.0.2.2", "proto", "esp", "spi", "0x100", "reqid", "1", "mode",
                        "tunnel", "aead", "rfc4106(gcm(aes))", "0x" + "11" * 20, "128"],
                       capture_output=True, timeout=20)
    return r.returncode == 0


def iperf(world, address, reverse, daemon_pid=None):
    """One iperf3 run from the world: (bits per second received, busy CPU seconds per GB, daemon
    CPU seconds per GB)."""
    cpu0, d0 = busy_ticks(), process_ticks(daemon_pid)
    r = world.sh("iperf3 -J -c %s -t %d%s" % (address, SECONDS, " -R" if reverse else ""),
                 check=False, timeout=SECONDS + 60)
    cpu1, d1 = busy_ticks(), process_ticks(daemon_pid)
    if r.returncode != 0:
        raise SystemExit("iperf3 failed: %s%s" % (r.stdout.decode()[-2000:], r.stderr.decode()))
    end = json.loads(r.stdout)["end"]["sum_received"]
    gbytes = end["bytes"] / 1e9
    return {"bps": end["bits_per_second"], "cpu_s_per_gb": (cpu1 - cpu0) / TICK / gbytes,
            "daemon_s_per_gb": (d1 - d0) / TICK / gbytes if daemon_pid else None}


def measure_here():
    """Every measurement this kernel allows, in one world and one lab: {name: {out, in}}."""
    kernel = kernel_takes_esp()
    world = World()
    lab = None
    server = None
    results = {"kernel_has_esp": kernel, "runs": {}}
    try:
        lab = L.TunnelLab(world)
        lab.start_responder(kernel_esp=kernel)
        server = subprocess.Popen(lab.renter(["iperf3", "-s"]), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(lambda: ":5201 " in lab.rsh("ss -Htln").stdout.decode(), 20):
            raise SystemExit("the iperf3 server did not start")
        results["runs"]["bare link"] = {way: iperf(world, L.RESPONDER_ADDR, way == "in")
                                        for way in ("out", "in")}
        for backend in (["kernel"] if kernel else []) + ["userspace"]:
            world.write(L.PREFIX + "/etc/esp.conf", "esp = %s\n" % backend)
            started = lab.ipsec("start")
            if started.returncode != 0:
                raise SystemExit("the daemon did not start: %s" % started.stderr.decode())
            lab.load_client_conn()
            lab.wait_child_installed(timeout=60)
            pid = lab.client_pid()
            results["runs"][backend] = {way: iperf(world, L.INNER_ADDR, way == "in", pid)
                                        for way in ("out", "in")}
            lab.ipsec("stop")
            wait_until(lambda: "brenvik" not in lab.responder_sas(), 10)
    finally:
        if server is not None:
            server.terminate()
            server.wait()
        if lab is not None:
            lab.close()
        world.close()
    return results


def in_guest():
    from guest_vm import run_in_guest
    script = ("export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root SECONDS_EACH=%d BRENVIK_BIN=%s\n"
              "exec /usr/bin/python3 %s --here --json\n"
              % (SECONDS, os.environ["BRENVIK_BIN"], os.path.abspath(__file__)))
    r = run_in_guest(script, timeout=1800)
    lines = [x for x in r.output.splitlines() if x.startswith(RESULT_MARK)]
    if r.status != 0 or not lines:
        raise SystemExit("the guest's run failed (%d):\n%s" % (r.status, r.output[-6000:]))
    return json.loads(lines[-1][len(RESULT_MARK):])


def table(title, results):
    runs = results["runs"]
    print("\n%s (ESP in this kernel: %s)\n" % (title, "yes" if results["kernel_has_esp"] else "no"))
    print("| path | way | Mbit/s | CPU s per GB (machine) | client daemon CPU s per GB |")
    print("|---|---|---|---|---|")
    for name, ways in runs.items():
        for way, m in ways.items():
            daemon = "" if m["daemon_s_per_gb"] is None else "%.2f" % m["daemon_s_per_gb"]
            print("| %s | %s | %.0f | %.2f | %s |" % (name, way, m["bps"] / 1e6, m["cpu_s_per_gb"], daemon))
    if "kernel" in runs and "userspace" in runs:
        print("\n| way | kernel / user-space throughput | kernel / user-space CPU per byte |")
        print("|---|---|---|")
        for way in ("out", "in"):
            k, u = runs["kernel"][way], runs["userspace"][way]
            print("| %s | %.2f | %.2f |" % (way, k["bps"] / u["bps"], k["cpu_s_per_gb"] / u["cpu_s_per_gb"]))


def main():
    if os.geteuid() != 0:
        raise SystemExit("run it as root: the lab needs namespaces")
    if "--here" in sys.argv:
        results = measure_here()
        if "--json" in sys.argv:
            print(RESULT_MARK + json.dumps(results), flush=True)
        else:
            table("here", results)
        return
    here = None if "--guest" in sys.argv else measure_here()
    guest = in_guest()
    if here is not None:
        table("this machine", here)
    table("guest: Debian's kernel under QEMU (TCG)", guest)


if __name__ == "__main__":
    main()
