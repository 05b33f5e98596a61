import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "world"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "docs"))

from support import missing_prerequisite, skip_session_without  # noqa: E402

TOOLS = ("man", "bash", "lintian", "dpkg-deb", "unshare", "nsenter", "ip", "openssl")


def pytest_sessionstart(session):
    skip_session_without(missing_prerequisite(
        TOOLS, files=[("/usr/share/bash-completion/bash_completion", "bash-completion")]))
