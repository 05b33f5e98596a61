"""The cache of the guest's kernel and initramfs (scripts/guest-kernel.sh): what is in it boots as
root with the machine's whole file system shared to the guest, so a cache that another user could
have written is refused before anything in it is read or built."""

import os
import subprocess

import pytest
from support import SOURCE_DIR, quote

SCRIPT = os.path.join(SOURCE_DIR, "scripts", "guest-kernel.sh")
NOBODY = 65534
MUST = "; the cache and every directory above it must be root's and writable by no one else"


def make(base, entries):
    """Makes `entries` under `base`, in order: (path, mode, uid) a directory, (path, target) a
    symlink, (path,) an empty file."""
    for entry in entries:
        path = os.path.join(base, entry[0])
        if len(entry) == 3:
            os.mkdir(path)
            os.chmod(path, entry[1])  # mkdir's mode passes through the umask
            os.chown(path, entry[2], 0)
        elif len(entry) == 2:
            os.symlink(entry[1], path)
        else:
            open(path, "w").close()


def tree(base):
    """Every path under `base`."""
    return sorted(os.path.join(folder, name) for folder, dirs, files in os.walk(base)
                  for name in dirs + files)


def run(tmp_path, cache, *args, umask=0o022):
    """Runs the script on `cache` with apt-get and apt-cache replaced by stand-ins that only note
    their call (so nothing is ever downloaded); returns the result and the calls noted."""
    stubs = tmp_path / "bin"
    calls = tmp_path / "calls"
    if not stubs.exists():
        stubs.mkdir()
        for tool in ("apt-get", "apt-cache"):
            (stubs / tool).write_text('#!/bin/sh\necho "%s $*" >>%s\nexit 1\n' % (tool, quote(str(calls))))
            (stubs / tool).chmod(0o755)
    env = dict(os.environ, BRENVIK_TEST_CACHE=cache, PATH="%s:%s" % (stubs, os.environ["PATH"]))
    r = subprocess.run(["bash", SCRIPT, *args], env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, umask=umask, timeout=120)
    noted = calls.read_text() if calls.exists() else ""
    calls.unlink(missing_ok=True)
    return r, noted


@pytest.mark.parametrize("entries,cache,culprit,fault", [
    ([("c", 0o755, NOBODY)], "c", "c", "belongs to uid 65534, not root"),
    ([("c", 0o775, 0)], "c", "c", "is writable by its group (mode 775)"),
    ([("c", 0o777, 0)], "c", "c", "is writable by others (mode 777)"),
    # sticky is no excuse for the cache itself: anyone could make its entries first
    ([("c", 0o1777, 0)], "c", "c", "is writable by others (mode 1777)"),
    ([("c",)], "c", "c", "is a regular empty file, not a directory"),
    ([("p", 0o755, NOBODY), ("p/c", 0o755, 0)], "p/c", "p", "belongs to uid 65534, not root"),
    ([("p", 0o777, 0), ("p/c", 0o755, 0)], "p/c", "p", "is writable by others (mode 777)"),
    ([("p", 0o2770, 0), ("p/c", 0o755, 0)], "p/c", "p", "is writable by its group (mode 2770)"),
    # missing: nothing is made under a parent that is not safe
    ([("p", 0o755, NOBODY)], "p/new/c", "p", "belongs to uid 65534, not root"),
    # a sticky parent holds only if the directory below it is root's
    ([("t", 0o1777, 0), ("t/c", 0o755, NOBODY)], "t/c", "t/c", "belongs to uid 65534, not root"),
    ([("o", 0o755, NOBODY), ("l", "o")], "l", "o", "belongs to uid 65534, not root"),
    ([("p", 0o777, 0), ("p/c", 0o755, 0), ("l", "p/c")], "l", "p", "is writable by others (mode 777)"),
    ([("p", 0o777, 0), ("p/c", 0o755, 0), ("l", "p")], "l/c", "p", "is writable by others (mode 777)"),
], ids=["other-owner", "group-writable", "world-writable", "sticky-itself", "a-file",
        "parent-other-owner", "parent-world-writable", "parent-group-writable", "missing-under-other",
        "sticky-parent-other-child", "symlink-to-other", "symlink-under-writable",
        "symlink-parent-writable"])
def test_unsafe_cache_is_refused_before_anything_is_made(tmp_path, entries, cache, culprit, fault):
    base = os.path.realpath(tmp_path / "t")
    os.mkdir(base)
    make(base, entries)
    before = tree(base)
    r, calls = run(tmp_path, os.path.join(base, cache))
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith("guest-kernel.sh: refusing the cache %s: %s %s%s"
                               % (os.path.join(base, cache), os.path.join(base, culprit), fault, MUST))
    assert calls == ""
    assert tree(base) == before


@pytest.mark.parametrize("entries,cache,real,made", [
    ([("c", 0o755, 0)], "c", "c", []),
    ([("c", 0o700, 0)], "c", "c", []),
    ([], "n/c", "n/c", ["n", "n/c"]),
    # like /tmp: no one but root can rename or replace the root's directory in it
    ([("t", 0o1777, 0), ("t/c", 0o755, 0)], "t/c", "t/c", []),
    ([("t", 0o1777, 0)], "t/n/c", "t/n/c", ["t/n", "t/n/c"]),
    ([("p", 0o755, 0), ("p/c", 0o755, 0), ("l", "p/c")], "l", "p/c", []),
], ids=["root-0755", "root-0700", "missing", "sticky-parent", "missing-under-sticky", "symlink"])
def test_safe_cache_is_accepted(tmp_path, entries, cache, real, made):
    base = os.path.realpath(tmp_path / "t")
    os.mkdir(base)
    make(base, entries)
    # --check: the cache's real path, made 0755 and root's whatever the umask, and nothing else
    r, calls = run(tmp_path, os.path.join(base, cache), "--check", umask=0)
    assert (r.returncode, r.stdout, r.stderr, calls) == (0, os.path.join(base, real) + "\n", "", "")
    for path in made:
        st = os.lstat(os.path.join(base, path))
        assert (oct(st.st_mode), st.st_uid) == (oct(0o40755), 0), path
    assert os.listdir(os.path.join(base, real)) == []
    # a whole run gets past the check to apt (a stand-in here, so it goes no further)
    r, calls = run(tmp_path, os.path.join(base, cache))
    assert "refusing" not in r.stderr
    assert calls.startswith("apt-cache ")
