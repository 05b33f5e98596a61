"""The daemon layout's installer: the control script and the tunnel hook find, under the layout's
lib/, every file they source, and a missing template stops the installer before it changes
anything."""

import os
import re
import stat

import lab as L
import pytest
from lab import install_layout
from support import SOURCE_DIR

INSTALLER = os.path.join(SOURCE_DIR, "scripts", "install-strongswan-layout.sh")
TEMPLATES = os.path.join(SOURCE_DIR, "scripts", "layout")
PROGRAMS = {"/sbin/ipsec": "ipsec.in", "/sbin/updown": "updown.in"}
SOURCES = re.compile(r'^\. "\$PREFIX/lib/([a-z-]+\.sh)"$', re.M)


def installed(world, path):
    """The mode and owner of a file of the installed layout."""
    st = os.lstat(world.path(L.PREFIX + path))
    assert stat.S_ISREG(st.st_mode), path
    return stat.S_IMODE(st.st_mode), st.st_uid


def template(name):
    with open(os.path.join(TEMPLATES, name)) as f:
        return f.read().replace("@PREFIX@", L.PREFIX)


def test_the_programs_source_only_files_the_installer_put_in_lib(world):
    install_layout(world)
    sourced = set()
    for program, name in PROGRAMS.items():
        assert installed(world, program) == (0o755, 0)
        text = world.read(L.PREFIX + program).decode()
        assert text == template(name)
        sourced.update(SOURCES.findall(text))
    assert "common.sh" in sourced and "hold.sh" in sourced, sourced
    for name in sourced:
        assert installed(world, "/lib/" + name) == (0o644, 0), name
        assert world.read(L.PREFIX + "/lib/" + name).decode() == template(name), name
    lib = os.listdir(world.path(L.PREFIX + "/lib"))
    assert sorted(n for n in lib if n.endswith(".sh")) == sorted(sourced)


@pytest.mark.parametrize("missing", sorted(os.listdir(TEMPLATES)))
def test_a_missing_template_stops_the_installer_before_it_changes_anything(world, missing):
    # the installer and its templates copied, as the package lays them out, less one
    copy = "/usr/local/brenvik-installer"
    with open(INSTALLER, "rb") as f:
        world.write(copy + "/install-strongswan-layout.sh", f.read(), mode=0o755)
    for name in os.listdir(TEMPLATES):
        if name != missing:
            with open(os.path.join(TEMPLATES, name), "rb") as f:
                world.write(copy + "/layout/" + name, f.read())
    r = world.sh("sh %s/install-strongswan-layout.sh" % copy, check=False)
    assert (r.returncode, r.stdout) == (1, b"")
    assert re.fullmatch(r"install-strongswan-layout: [^\n]+ is missing: %s\n"
                        % re.escape("%s/layout/%s" % (copy, missing)), r.stderr.decode()), r.stderr
    assert not world.exists(L.PREFIX)
