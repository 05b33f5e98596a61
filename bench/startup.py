#!/usr/bin/env python3
"""Start-up cost: `brenvik` with no arguments next to the client-ID pipeline alone.

Runs inside a throwaway test world (supported platform, dmidecode stand-in),
with hyperfine, so both commands are measured in one run on the same machine.
"""

import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "world"))
os.environ.setdefault("BRENVIK_BIN", os.path.join(ROOT, "build", "brenvik"))

from world import BIN, World  # noqa: E402

PIPELINE = "dmidecode -t 4 | grep ID | sed 's/.*ID://;s/ //g' | md5sum | awk '{print $1}'"


def main():
    world = World()
    try:
        cmd = ("hyperfine -N --warmup 20 --runs 300 --style basic "
               f"-n 'brenvik (no arguments)' '{BIN}' "
               f"-n 'client-ID pipeline alone' \"/bin/sh -c \\\"{PIPELINE}\\\"\"")
        out = world.sh(cmd + " 2>/dev/null", check=False, timeout=600)
        sys.stdout.write(out.stdout.decode())
    finally:
        world.close()


if __name__ == "__main__":
    main()
