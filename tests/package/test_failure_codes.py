"""One failure-code table: the README's, copied into the man page at build time.

Every code the program can print must be in both, and every code listed there must be one the
program can print. The codes the program can print are read from the source: the four-digit
string literals in src/ outside comments, however they reach echoFail (directly, through a
table of a service call's codes, or through a helper's parameter), less the few four-digit
texts that are not codes, listed below with their reason.
"""

import os
import re
import subprocess

import pytest

from man_page import TableError, failure_codes

SOURCE_DIR = os.environ.get("BRENVIK_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

NOT_CODES = {
    "4500": "the UDP port of IKE's NAT traversal, compared with netstat's output",
}

_TOKENS = re.compile(r"""
      //[^\n]*                                  # line comment
    | /\*.*?\*/                                 # block comment
    | R"(?P<delim>[^()\\\s]{0,16})\(.*?\)(?P=delim)"   # raw string
    | "(?P<text>(?:\\.|[^"\\\n])*)"             # string literal
    | (?<![A-Za-z_])[0-9](?:'?[0-9A-Za-z_.])*   # number (with digit separators)
    | '(?:\\.|[^'\\\n])*'                       # character literal
""", re.S | re.X)


def literal_codes(text):
    """{code: [line numbers]} of the four-digit string literals in C++ text."""
    found = {}
    for m in _TOKENS.finditer(text):
        value = m.group("text")
        if value is not None and re.fullmatch(r"[0-9]{4}", value):
            found.setdefault(value, []).append(text.count("\n", 0, m.start()) + 1)
    return found


def source_codes():
    """{code: ["path:line", ...]} over every C++ file under src/."""
    found = {}
    src = os.path.join(SOURCE_DIR, "src")
    for folder, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".cpp", ".cc", ".h", ".hpp")):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                for code, lines in literal_codes(f.read()).items():
                    where = os.path.relpath(path, SOURCE_DIR)
                    found.setdefault(code, []).extend(f"{where}:{n}" for n in lines)
    return found


def printable_codes():
    return {code: where for code, where in source_codes().items() if code not in NOT_CODES}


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


@pytest.mark.parametrize("text, codes", [
    ('echoFail("1601", "Server ID is required");', {"1601": [1]}),
    ('const ServiceCall c{"1701", "1702", "", "",\n    "1706", message};',
     {"1701": [1], "1702": [1], "1706": [2]}),
    ('buildOrFail(fields, "1801", caFailed);', {"1801": [1]}),
    ('*code = "1503";', {"1503": [1]}),
    ('// echoFail("1999", "gone");\n/* "1998" */ echoFail("1502", m);', {"1502": [2]}),
    ('/* a comment\n   over lines "1997" */', {}),
    ('auto page = R"(<p>"1996"</p>)"; echoFail("1821", m);', {"1821": [1]}),
    ('auto page = R"x(a )" "1995" )x"; f("1911");', {"1911": [1]}),
    ("char q = '\"'; f(\"1921\");", {"1921": [1]}),
    ("long n = 10'000'000; f(\"1922\"); char c = 'x';", {"1922": [1]}),
    ('f("12345"); f("123"); f("x1601"); f("1601 "); int n = 1601;', {}),
    ('f("a\\"1600\\"b"); f("1951");', {"1951": [1]}),
])
def test_source_scan_finds_string_literal_codes_only(text, codes):
    assert literal_codes(text) == codes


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


def test_every_code_the_program_prints_is_in_the_readme():
    listed = {row[0] for row in readme_rows()}
    missing = {code: where for code, where in printable_codes().items() if code not in listed}
    assert not missing, "codes printed but not in the README's failure-code table: %s" % missing


def test_every_code_in_the_readme_is_printed():
    printed = printable_codes()
    never = sorted({row[0] for row in readme_rows()} - set(printed))
    assert not never, "codes in the README's table that the program never prints: %s" % never


def test_the_man_page_lists_the_readme_table():
    assert man_page_codes() == [row[0] for row in readme_rows()]
    assert set(man_page_codes()) == set(printable_codes())


def test_every_listed_non_code_is_still_in_the_source():
    # A stale entry here could later hide a real code of the same digits.
    stale = sorted(set(NOT_CODES) - set(source_codes()))
    assert not stale, "NOT_CODES entries no longer in src/: %s" % stale
