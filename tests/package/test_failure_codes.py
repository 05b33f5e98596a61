"""One failure-code table: the README's, copied into the man page at build time.

The program's failures live in one header, src/run/failures.h, one constant a line. Every
failure there must be in the README's table with the same message, every row of the table must
be a failure there, and the man page lists the table. No other source file may spell a code: a
four-digit string literal elsewhere in src/ fails, less the few four-digit texts that are not
codes, listed below with their reason.
"""

import os
import re
import subprocess

import pytest

from man_page import TableError, failure_codes

SOURCE_DIR = os.environ.get("BRENVIK_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FAILURES_HEADER = os.path.join("src", "run", "failures.h")

NOT_CODES = {
    "4500": "the UDP port of IKE's NAT traversal, compared with netstat's output",
}

_CONSTANT = re.compile(r'inline constexpr FailureCode (k[A-Z][A-Za-z0-9]*)\{"([0-9]{4})", "([^"\\]+)"\};')


class HeaderError(ValueError):
    pass


def header_constants(text):
    """[(name, code, message)] of the header's constants, in order; a line that starts a
    constant but is not one whole constant is an error, so none can be missed."""
    found = []
    for number, line in enumerate(text.splitlines(), 1):
        if not line.startswith("inline constexpr"):
            continue
        m = _CONSTANT.fullmatch(line)
        if not m:
            raise HeaderError("line %d is not one whole failure constant: %r" % (number, line))
        found.append(m.groups())
    if not found:
        raise HeaderError("no failure constants")
    names = [name for name, _, _ in found]
    twice = sorted({name for name in names if names.count(name) > 1})
    if twice:
        raise HeaderError("constants defined twice: %s" % twice)
    return found


def constants():
    with open(os.path.join(SOURCE_DIR, FAILURES_HEADER), encoding="utf-8") as f:
        return header_constants(f.read())


def source_files():
    """{relative path: text} of every C++ file under src/ but the failures header."""
    texts = {}
    for folder, _, files in os.walk(os.path.join(SOURCE_DIR, "src")):
        for name in sorted(files):
            if name.endswith((".cpp", ".cc", ".h", ".hpp")):
                path = os.path.join(folder, name)
                where = os.path.relpath(path, SOURCE_DIR)
                if where != FAILURES_HEADER:
                    with open(path, encoding="utf-8") as f:
                        texts[where] = f.read()
    return texts


def four_digit_literals(texts):
    """{text: ["path:line", ...]} of the quoted four-digit texts."""
    found = {}
    for where, text in texts.items():
        for m in re.finditer(r'"([0-9]{4})"', text):
            line = text.count("\n", 0, m.start()) + 1
            found.setdefault(m.group(1), []).append("%s:%d" % (where, line))
    return found


def readme_rows():
    with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
        return failure_codes(f.read())


def man_page_codes():
    """The codes of the FAILURE CODES table of the built page, as man shows it, in order."""
    page = os.environ.get("BRENVIK_MAN_PAGE")
    if not page:
        pytest.fail("BRENVIK_MAN_PAGE is not set (CTest sets it to the built page)")
    shown = subprocess.run(["man", "-l", page], capture_output=True, check=True,
                           env={**os.environ, "MANWIDTH": "80", "MANPAGER": "cat"}).stdout.decode()
    section = re.search(r"^FAILURE CODES\n(.*?)^\S", shown, re.S | re.M)
    assert section, "the man page has no FAILURE CODES section"
    return re.findall(r"^ +([0-9]{4}) ", section.group(1), re.M)


@pytest.mark.parametrize("text, result", [
    ('inline constexpr FailureCode kA{"1601", "Server ID is required"};\n'
     '// inline constexpr in a comment is not a constant\n'
     'inline constexpr FailureCode kB2{"1922", "base64 decode failure "};',
     [("kA", "1601", "Server ID is required"), ("kB2", "1922", "base64 decode failure ")]),
    ('inline constexpr FailureCode kA{"1951", "sso doesn\'t match"};',
     [("kA", "1951", "sso doesn't match")]),
    ('inline constexpr FailureCode kA{\n    "1601", "wrapped"};', "line 1"),
    ('inline constexpr FailureCode kA{"161", "short"};', "line 1"),
    ('inline constexpr FailureCode kA{"1601", ""};', "line 1"),
    ('inline constexpr FailureCode kA{"1601", "a \\"quoted\\" b"};', "line 1"),
    ('inline constexpr FailureCode kA{"1601", "a"}; // why', "line 1"),
    ('struct S {};\ninline constexpr int kLimit = 3;', "line 2"),
    ('inline constexpr FailureCode kA{"1601", "a"};\ninline constexpr FailureCode kA{"1602", "b"};',
     "defined twice"),
    ('struct FailureCode {};', "no failure constants"),
])
def test_header_reader_is_strict(text, result):
    if isinstance(result, list):
        assert header_constants(text) == result
    else:
        with pytest.raises(HeaderError, match=result):
            header_constants(text)


@pytest.mark.parametrize("table, problem", [
    ("## Other\n| code | message | cause |\n|---|---|---|\n| 1502 | a | b |\n", "no '## Failure codes'"),
    ("## Failure codes\n\ntext\n\n## Next\n", "has no table"),
    ("## Failure codes\n| code | cause |\n|---|---|\n| 1502 | b |\n", "must start with"),
    ("## Failure codes\n| code | message | cause |\n| 1502 | a | b |\n", "separator"),
    ("## Failure codes\n| code | message | cause |\n|---|---|---|\n| 152 | a | b |\n", "four-digit"),
    ("## Failure codes\n| code | message | cause |\n|---|---|---|\n| 1502 | a |  |\n", "a cause"),
    ("## Failure codes\n| code | message | cause |\n|---|---|---|\n| 1502 | a | b | c |\n", "four-digit"),
    ("## Failure codes\n| code | message | cause |\n|---|---|---|\n\n", "empty"),
])
def test_readme_table_reader_refuses_a_broken_table(table, problem):
    with pytest.raises(TableError, match=problem):
        failure_codes(table)


def test_readme_table_reader_keeps_rows_in_order():
    table = ("## Failure codes\n\n| code | message | cause |\n|---|---|---|\n"
             "| 1654 | - Authentication failure | the token is `\"\"` |\n"
             "| 1601 | a \\| b | c |\n\nCodes 1753 and 1762 are reserved.\n")
    assert failure_codes(table) == [("1654", "- Authentication failure", 'the token is `""`'),
                                    ("1601", "a | b", "c")]


def readme_failures():
    """(code, message) of each README row; a cell cannot end with a blank, so none is compared."""
    return sorted((code, message) for code, message, _ in readme_rows())


def header_failures():
    return sorted((code, message.rstrip(" ")) for _, code, message in constants())


def test_every_failure_of_the_header_is_in_the_readme():
    listed = set(readme_failures())
    missing = [f for f in header_failures() if f not in listed]
    assert not missing, "failures in %s but not in the README's table: %s" % (FAILURES_HEADER,
                                                                           missing)


def test_every_row_of_the_readme_is_a_failure_of_the_header():
    defined = set(header_failures())
    never = [f for f in readme_failures() if f not in defined]
    assert not never, "README rows with no failure in %s: %s" % (FAILURES_HEADER, never)
    assert len(readme_failures()) == len(set(readme_failures())), "a README row is listed twice"


def test_every_failure_of_the_header_is_used():
    texts = source_files()
    unused = [name for name, _, _ in constants()
              if not any(re.search(r"\b%s\b" % name, text) for text in texts.values())]
    assert not unused, "failures no step can end with: %s" % unused


def test_no_code_is_spelled_outside_the_header():
    spelled = {text: where for text, where in four_digit_literals(source_files()).items()
               if text not in NOT_CODES}
    assert not spelled, "four-digit texts outside %s: %s" % (FAILURES_HEADER, spelled)


def test_the_man_page_lists_the_readme_table():
    assert man_page_codes() == [row[0] for row in readme_rows()]
    assert set(man_page_codes()) == {code for _, code, _ in constants()}


def test_every_listed_non_code_is_still_in_the_source():
    # A stale entry here could later hide a real code of the same digits.
    stale = sorted(set(NOT_CODES) - set(four_digit_literals(source_files())))
    assert not stale, "NOT_CODES entries no longer in src/: %s" % stale
