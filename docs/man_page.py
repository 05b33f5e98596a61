#!/usr/bin/env python3
"""Builds brenvik(1) from docs/brenvik.1.scd and the README's failure-code table.

The README's "Failure codes" table is the one home of the codes: this script copies its rows
into the page, so the two never disagree.

Usage: man_page.py README TEMPLATE VERSION OUTPUT      (writes OUTPUT and OUTPUT.gz)
"""

import gzip
import os
import re
import subprocess
import sys

HEADING = "## Failure codes"
HEADER_CELLS = ["code", "message", "cause"]


class TableError(ValueError):
    pass


def _cells(line):
    """The cells of one Markdown table line; "\\|" is a bar inside a cell."""
    body = line.strip()
    if not (body.startswith("|") and body.endswith("|")):
        raise TableError("not a table row: %r" % line)
    parts = re.split(r"(?<!\\)\|", body[1:-1])
    return [p.strip().replace("\\|", "|") for p in parts]


def failure_codes(readme):
    """The rows (code, message, cause) of the README's failure-code table, in order."""
    lines = readme.splitlines()
    try:
        at = lines.index(HEADING)
    except ValueError:
        raise TableError("the README has no %r section" % HEADING) from None
    at += 1
    while at < len(lines) and not lines[at].startswith("|"):
        if lines[at].startswith("#"):
            raise TableError("the %r section has no table" % HEADING)
        at += 1
    if at + 1 >= len(lines) or _cells(lines[at]) != HEADER_CELLS:
        raise TableError("the failure-code table must start with | code | message | cause |")
    if not all(re.fullmatch(r":?-+:?", c) for c in _cells(lines[at + 1])):
        raise TableError("the failure-code table's second line must be its separator")
    rows = []
    for line in lines[at + 2:]:
        if not line.startswith("|"):
            break
        cells = _cells(line)
        if len(cells) != 3 or not re.fullmatch(r"[0-9]{4}", cells[0]) or not all(cells):
            raise TableError("a failure-code row needs a four-digit code, a message and a cause: %r"
                             % line)
        rows.append(tuple(cells))
    if not rows:
        raise TableError("the failure-code table is empty")
    return rows


def _scd_text(markdown):
    """A cell's Markdown (plain text and `code` spans) as scdoc text; code spans in bold."""
    out = []
    for i, piece in enumerate(markdown.split("`")):
        piece = re.sub(r"([\\*_])", r"\\\1", piece)
        if i % 2 and piece:
            piece = "*" + piece + "*"
        out.append(piece)
    text = "".join(out)
    # a cell that starts with "-" must not read as a list item
    return "\\" + text if text.startswith("-") else text


def scd_table(rows):
    """The rows as an scdoc table without borders: code, message, and the cause filling the rest."""
    lines = ["|[ *code*", ":[ *message*", ":< *cause*"]
    for code, message, cause in rows:
        lines += ["|  " + code, ":  " + _scd_text(message), ":  " + _scd_text(cause)]
    return "\n".join(lines)


def main(argv):
    if len(argv) != 5:
        sys.exit(__doc__.strip().splitlines()[-1])
    readme, template, version, output = argv[1:]
    with open(readme, encoding="utf-8") as f:
        rows = failure_codes(f.read())
    with open(template, encoding="utf-8") as f:
        page = f.read()
    for mark in ("@VERSION@", "@FAILURE_CODES@"):
        if mark not in page:
            sys.exit("%s: %s is missing" % (template, mark))
    page = page.replace("@VERSION@", version).replace("@FAILURE_CODES@", scd_table(rows))
    roff = subprocess.run([os.environ.get("SCDOC", "scdoc")], input=page.encode(), capture_output=True, check=False)
    if roff.returncode != 0:
        sys.exit("scdoc: " + roff.stderr.decode(errors="replace"))
    # Without hyphenation the table's narrow message column keeps its words whole.
    text = re.sub(rb"^(\.TH .*\n)", rb"\1.nh\n", roff.stdout, count=1, flags=re.M)
    with open(output, "wb") as f:
        f.write(text)
    # no name and no time stamp in the gzip header, so the same page gives the same bytes
    with open(output + ".gz", "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=9, mtime=0) as f:
            f.write(text)


if __name__ == "__main__":
    main(sys.argv)
