import os
import shutil
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "world"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "docs"))

TOOLS = ("man", "bash", "lintian", "dpkg-deb", "unshare", "nsenter", "ip", "openssl")


def _missing_prerequisite():
    for tool in TOOLS:
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    if not os.path.exists("/usr/share/bash-completion/bash_completion"):
        return "bash-completion is not installed"
    return None


def pytest_sessionstart(session):
    reason = _missing_prerequisite()
    if reason:
        # CTest reads 77 as "skipped", never as "passed".
        print(f"skipped: {reason}")
        pytest.exit(reason, returncode=77)

