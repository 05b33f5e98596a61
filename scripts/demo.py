#!/usr/bin/env python3
"""Runs brenvik's main job in a throwaway local lab and shows the real console output."""

import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "world"))
os.environ.setdefault("BRENVIK_BIN", os.path.join(ROOT, "build", "brenvik"))

from world import World  # noqa: E402


def show(world, *args, **kw):
    print(f"\n$ sudo brenvik {' '.join(args)}", flush=True)
    r = world.run(*args, **kw)
    sys.stdout.write(r.stdout.decode("utf-8", "replace"))
    sys.stdout.write(r.stderr.decode("utf-8", "replace"))
    print(f"[exit status {r.status}]", flush=True)
    return r


def main():
    world = World()
    try:
        show(world)
        show(world, "connect")
    finally:
        world.close()


if __name__ == "__main__":
    if os.geteuid() != 0:
        sys.exit("demo.py: run as root (sudo), the lab uses network namespaces")
    subprocess.run([os.path.join(ROOT, "scripts", "build.sh")], check=True, stdout=subprocess.DEVNULL)
    main()
