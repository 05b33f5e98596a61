"""The bash completion: the actions, and -d where brenvik reads it; server ids are not offered
(listing them needs a sign-in)."""

import os
import subprocess

import pytest

from probes import completion_argv, parse_completion
from support import SOURCE_DIR

COMPLETION_FILE = os.path.join(SOURCE_DIR, "packaging", "bash-completion", "brenvik")
ACTIONS = ["init", "list", "connect", "status", "disconnect"]

CASES = [
    (["brenvik", ""], ACTIONS),
    (["brenvik", "c"], ["connect"]),
    (["brenvik", "di"], ["disconnect"]),
    (["brenvik", "s"], ["status"]),
    (["brenvik", "x"], []),
    (["brenvik", "connect", ""], []),
    (["brenvik", "connect", "19"], []),
    (["brenvik", "connect", "1912", ""], ["-d"]),
    (["brenvik", "connect", "1912", "-"], ["-d"]),
    (["brenvik", "connect", "1912", "-d", ""], []),
    (["brenvik", "disconnect", ""], ["-d"]),
    (["brenvik", "disconnect", "-d", ""], []),
    (["brenvik", "init", ""], []),
    (["brenvik", "list", ""], []),
    (["brenvik", "status", ""], []),
    (["brenvik", "list", "-"], []),
]


@pytest.mark.parametrize("words, offers", CASES, ids=[" ".join(w) + "<Tab>" for w, _ in CASES])
def test_completion_offers(words, offers):
    r = subprocess.run(completion_argv(COMPLETION_FILE, words), capture_output=True,
                       stdin=subprocess.DEVNULL, env={"PATH": os.environ["PATH"]})
    assert (r.returncode, r.stderr) == (0, b"")
    spec, got = parse_completion(r.stdout)
    assert spec == "complete -F _brenvik brenvik"
    assert got == offers
