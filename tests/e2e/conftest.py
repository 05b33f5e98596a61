import os
import shutil
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "world"))

from world import World  # noqa: E402


def _missing_prerequisite():
    if os.geteuid() != 0:
        return "the test world needs root"
    for tool in ("unshare", "nsenter", "setpriv", "ip", "openssl"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    return None


def pytest_sessionstart(session):
    reason = _missing_prerequisite()
    if reason:
        # CTest reads 77 as "skipped", never as "passed".
        print(f"skipped: {reason}")
        pytest.exit(reason, returncode=77)


@pytest.fixture
def world():
    w = World()
    try:
        yield w
    finally:
        w.close()
