#!/usr/bin/env python3
"""`brenvik status` with the tunnel up, next to `swanctl --list-sas` on the same socket and the
client-ID pipeline alone, in one hyperfine run inside the lab."""

import sys

from common import BIN, CLIENT_ID_PIPELINE, Bench


def main():
    with Bench() as bench:
        bench.lab.ipsec("start")
        bench.lab.load_client_conn()
        bench.lab.wait_child_installed()
        swanctl = bench.swanctl_cmd("--list-sas --ike brenvik")
        cmd = ("hyperfine -N --warmup 20 --runs 200 --style basic "
               f"-n 'brenvik status' '{BIN} status' "
               f"-n 'swanctl --list-sas' \"/bin/sh -c '{swanctl}'\" "
               f"-n 'client-ID pipeline' \"/bin/sh -c \\\"{CLIENT_ID_PIPELINE}\\\"\"")
        out = bench.world.sh(cmd + " 2>&1", check=False, timeout=600)
        sys.stdout.write(out.stdout.decode())


if __name__ == "__main__":
    main()
