import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "world"))

from support import missing_prerequisite, skip_session_without  # noqa: E402
from world import World  # noqa: E402


def pytest_sessionstart(session):
    skip_session_without(missing_prerequisite(
        ("unshare", "nsenter", "setpriv", "ip", "openssl", "qemu-system-x86_64", "depmod"),
        files=(("/bin/busybox", "busybox-static"),), root=True))


@pytest.fixture
def world():
    w = World()
    try:
        yield w
    finally:
        w.close()
