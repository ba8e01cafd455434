#!/usr/bin/python3
"""Every message the README and docs/ quote in double quotes is one the
tree still says. A quote of four words or more is cut at its placeholders
(<...>, "...", a lone capital such as N, numbers, paths, names with "_",
"=" or a dot, words in capitals, the accounts and stages a message names,
backquoted pieces); each piece of three words or more must be made of the
tree's own string literals (src/, scripts/, bench/), themselves cut at
their placeholders (%1, {name}, $var), with at most a word between them
that the program fills in. Texts that programs outside the tree say
(PostgreSQL, the C library, apt, CTest) are listed below. A quote the tree
no longer says is named with its file and line."""

import glob
import os
import re
import sys

QUOTE = re.compile(r'"([^"\n]*(?:\n[^"\n]*){0,9})"')
FENCE = re.compile(r"^```.*?^```", re.S | re.M)
PLACEHOLDER = re.compile(r"<[^>]*>|\.\.\.|…|\b[A-Z]\b|`[^`]*`|\S*/\S*|\b\d[\d.,]*\b|: |[()]|\S*[_=]\S*|\b\w+\.\w+\b"
                         r"|\b[A-Z][A-Z]+\w*\b|\b(?:postgres|root|nobody|building)\b")
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"' + r"|'((?:[^'\\\n]|\\.)*)'")
SOURCE_PLACEHOLDER = re.compile(r"%\d+|%[a-z]|\{[^{}]*\}|\$\{?\w+\}?|\\n|\\t")
# Said by programs outside the tree, quoted as they print them.
OUTSIDE = (
    "connection to server", "password authentication failed", "No such file or directory",
    "duplicate key value violates unique constraint", "state idle in transaction",
    "already exists", "tests passed", "tests failed out of", "Permission denied", "Read-only file system",
    "Address already in use", "state prepared", "Operation not permitted", "Is another postmaster",
    "user postgres, application", "server on socket",
)
MIN_PIECE_WORDS = 3
LOOSE_WORDS = 1


def squash(text):
    return re.sub(r"\s+", " ", text).strip()


def fragments(root):
    found = set()
    for pattern in ("src/**/*", "scripts/**/*", "bench/**/*"):
        for path in glob.glob(os.path.join(root, pattern), recursive=True):
            if not os.path.isfile(path):
                continue
            try:
                with open(path, encoding="utf-8") as f:
                    text = f.read()
            except (UnicodeDecodeError, OSError):
                continue
            # Adjacent literals ("a" "b", f"a" f"b", across lines) are one text.
            text = re.sub(r'"\s*(?:\n\s*)?(?:[rbfu]{1,2})?"', "", text)
            for match in LITERAL.finditer(text):
                literal = match.group(1) if match.group(1) is not None else match.group(2)
                literal = literal.replace('\\"', '"').replace("\\'", "'")
                add(found, literal)
            # Markup and text files are their own literals.
            if not path.endswith((".cpp", ".h", ".py", ".sh")):
                for line in text.splitlines():
                    add(found, line)
    return found


def add(found, literal):
    for part in SOURCE_PLACEHOLDER.split(literal):
        for piece in PLACEHOLDER.split(squash(part)):
            piece = piece.strip(" ,.;:'")
            if len(piece) >= 4:
                found.add(piece)


def covered(piece, known, depth=0):
    if len(piece.split()) <= LOOSE_WORDS or piece in known.joined:
        return True
    if depth > 6:
        return False
    best = None
    for fragment in known:
        if len(fragment) > len(piece) or (best and len(fragment) <= len(best)):
            continue
        if fragment in piece and len(fragment.split()) >= 2:
            best = fragment
    if best is None:
        return False
    before, _, after = piece.partition(best)
    return covered(before.strip(" ,.;'"), known, depth + 1) and covered(after.strip(" ,.;'"), known, depth + 1)


class Known(set):
    def __init__(self, items):
        super().__init__(items)
        self.joined = "\0".join(sorted(self))


def pieces(quote):
    for piece in PLACEHOLDER.split(squash(quote)):
        piece = piece.strip(" ,.;:'")
        if len(piece.split()) >= MIN_PIECE_WORDS:
            yield piece


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    known = Known(fragments(root))
    files = sorted(glob.glob(os.path.join(root, "docs", "*.md"))) + [os.path.join(root, "README.md")]
    quotes = missing = 0
    for path in files:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        prose = FENCE.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)
        for match in QUOTE.finditer(prose):
            quote = match.group(1)
            if len(quote.split()) < 4:
                continue
            quotes += 1
            for piece in pieces(quote):
                if any(outside in piece for outside in OUTSIDE):
                    continue
                if not covered(piece, known):
                    missing += 1
                    line = text.count("\n", 0, match.start()) + 1
                    print(f"{os.path.relpath(path, root)}:{line}: the tree does not say \"{piece}\"")
                    break
    if quotes == 0:
        print("no quote found: the test reads the wrong folder")
        return 1
    print(f"{quotes} quotes, {missing} the tree does not say")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
