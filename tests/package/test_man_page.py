"""brenvik(1) as built: it renders cleanly at 80 columns and says what a user looks for."""

import os
import re
import subprocess

import pytest


def built_page():
    page = os.environ.get("BRENVIK_MAN_PAGE")
    if not page or not os.path.exists(page):
        pytest.fail("BRENVIK_MAN_PAGE does not name the built page")
    return page


def render(page, width=80):
    """(status, text, warnings) of `man --warnings -l` at a terminal width."""
    r = subprocess.run(["man", "--warnings", "-l", page], capture_output=True,
                       env={**os.environ, "MANWIDTH": str(width), "MANPAGER": "cat"})
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def sections(text):
    """{heading: body} of a rendered page."""
    parts = re.split(r"^(\S[^\n]*)\n", text, flags=re.M)
    return {parts[i].strip(): parts[i + 1] for i in range(1, len(parts) - 1, 2)}


@pytest.mark.parametrize("width", [80, 60])
def test_renders_without_warnings_within_the_width(width):
    status, text, warnings = render(built_page(), width)
    assert (status, warnings) == (0, "")
    wide = [line for line in text.splitlines() if len(line) > width]
    assert not wide, "lines wider than %d columns: %r" % (width, wide)


def test_a_broken_page_is_caught(tmp_path):
    # The check above must be able to fail: an unknown request makes groff warn.
    page = tmp_path / "broken.1"
    page.write_text('.TH "X" "1"\n.SH NAME\nx \\- y\n.XYZ\ntext\n')
    status, _, warnings = render(str(page))
    assert warnings


@pytest.mark.parametrize("section, words", [
    ("SYNOPSIS", ["brenvik init", "brenvik list", "brenvik connect server-id [-d]", "brenvik status",
                  "brenvik disconnect [-d]"]),
    ("ACTIONS", ["init", "list", "connect server-id [-d]", "status", "disconnect [-d]",
                 "Example: sudo brenvik connect 1912", "Example: sudo brenvik init",
                 "Example: sudo brenvik list", "Example: sudo brenvik status",
                 "Example: sudo brenvik disconnect"]),
    ("OPTIONS", ["-d"]),
    ("FILES", ["/usr/local/brenvik/.brenvik.conf", "/var/log/brenvik.log",
               "/usr/local/brenvik/strongswan/", "/usr/lib/brenvik/install-strongswan-layout.sh"]),
    ("ENVIRONMENT", ["NO_COLOR", "TERM", "SUDO_UID", "SUDO_USER"]),
    ("EXIT STATUS", ["0", "1"]),
    ("FAILURE CODES", ["ERROR code: message", "1502", "1904"]),
    ("HANDLING OF OUTSIDE INPUT", ["client ID", "header values", "JSON object"]),
    ("SINGLE SIGN-ON", ["xdg-open", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                        "ssh -L 38091:127.0.0.1:38091 HOST", "403", "64 KiB"]),
])
def test_each_section_names_what_a_user_looks_for(section, words):
    _, text, _ = render(built_page(), width=200)
    body = sections(text).get(section)
    assert body is not None, "no %s section" % section
    flat = " ".join(body.split())
    missing = [w for w in words if w not in flat]
    assert not missing, "%s lacks %r" % (section, missing)


def test_footer_carries_the_project_version():
    version = os.environ.get("BRENVIK_VERSION")
    assert version, "BRENVIK_VERSION is not set (CTest sets it from the project version)"
    _, text, _ = render(built_page())
    assert re.search(r"^brenvik %s +\S+ +brenvik\(1\)$" % re.escape(version), text, re.M)


def test_single_sign_on_is_described_as_working():
    _, text, _ = render(built_page(), width=200)
    flat = " ".join(text.split())
    assert "not supported yet" not in flat
    assert "see SINGLE SIGN-ON" in sections(text)["DESCRIPTION"]
