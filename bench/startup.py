#!/usr/bin/env python3
"""Start-up cost: `brenvik` with no arguments next to the client-ID pipeline alone.

Runs inside a throwaway test world (supported platform, dmidecode stand-in),
with hyperfine, so both commands are measured in one run on the same machine.
"""

import sys

from common import BIN, CLIENT_ID_PIPELINE as PIPELINE, World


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
