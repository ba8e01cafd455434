#!/usr/bin/python3
"""Every message the README and docs/ quote in double quotes is one the
tree still says. A quote of four words or more is cut at its placeholders
(<...>, "...", a lone capital such as N, numbers, paths, names with "_",
"=" or a dot, words in capitals, the accounts and stages a message names,
backquoted spans); each span of three words or more must be made of the
tree's own string literals (src/, scripts/, bench/), themselves cut at
their placeholders (%1, {name}, $var), with at most a word between them
that the program fills in. Texts that programs outside the tree say
(PostgreSQL, the C library, apt, CTest) are listed below.

Spans found one by one cannot tell which message a line begins with: a
message put into another's placeholder ("Core stopped on an error: %1")
may be any of the tree's. So two spans of three words or more that follow
each other in a quote, with no "..." between them, must follow each other
in what the program prints: they come from one source file (or each two
spans on the way from the one to the other do), or one text of the tree,
a test's expected line most often, says the end of the one, what stands
between and the beginning of the next together. Where the program's
words differ or are left out, the quote says "...".

A quote the tree no longer says is named with its file and line."""

import glob
import os
import re
import sys

QUOTE = re.compile(r'"([^"\n]*(?:\n[^"\n]*){0,9})"')
FENCE = re.compile(r"^```.*?^```", re.S | re.M)
PLACEHOLDER = re.compile(r"<[^>]*>|\.\.\.|…|\b[A-Z]\b|`[^`]*`|\S*/\S*|\b\d[\d.,]*(?:ms|s)?\b|: |[()]|\S*[_=]\S*|\b\w+\.\w+\b"
                         r"|\b[A-Z][A-Z]+\w*\b|\b(?:postgres|root|nobody|building)\b")
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"' + r"|'((?:[^'\\\n]|\\.)*)'")
SOURCE_PLACEHOLDER = re.compile(r"%\d+(?:ms|s)?\b|%[a-z]|\{[^{}]*\}|\$\{?\w+\}?|\\n|\\t")
# Said by programs outside the tree, quoted as they print them.
OUTSIDE = (
    "connection to server", "password authentication failed", "No such file or directory",
    "duplicate key value violates unique constraint", "state idle in transaction",
    "already exists", "tests passed", "tests failed out of", "Permission denied", "Read-only file system",
    "Address already in use", "state prepared", "Operation not permitted", "Is another postmaster",
    "user postgres, application", "server on socket",
)
MIN_SPAN_WORDS = 3
LOOSE_WORDS = 1
ELLIPSIS = re.compile(r"\.\.\.|…")
# A run of placeholders, in the texts the joins are compared in.
SLOT = "\x01"
# The words of a span a join is compared by, either side of it; a single
# word between two placeholders is a value the program fills in.
JOIN_WORDS = 2


def squash(text):
    return re.sub(r"\s+", " ", text).strip()


def texts(root, folders):
    """(path, text) of every string literal of the folders' files; a file
    that is no source is its own literal, line by line."""
    for folder in folders:
        for path in glob.glob(os.path.join(root, folder, "**", "*"), recursive=True):
            if not os.path.isfile(path):
                continue
            try:
                with open(path, encoding="utf-8") as f:
                    text = f.read()
            except (UnicodeDecodeError, OSError):
                continue
            rel = os.path.relpath(path, root)
            # Adjacent literals ("a" "b", f"a" f"b", across lines) are one text.
            text = re.sub(r'(?<!\\)"\s*(?:\n\s*)?(?:[rbfu]{1,2})?"', "", text)
            for match in LITERAL.finditer(text):
                literal = match.group(1) if match.group(1) is not None else match.group(2)
                yield rel, literal.replace('\\"', '"').replace("\\'", "'")
            # Markup and text files are their own literals.
            if not path.endswith((".cpp", ".h", ".py", ".sh")):
                for line in text.splitlines():
                    yield rel, line


def fragments(root):
    """Each span of the tree's own literals, with the files that say it."""
    found = {}
    for rel, literal in texts(root, ("src", "scripts", "bench")):
        add(found, literal, rel)
    return found


def add(found, literal, rel):
    for part in SOURCE_PLACEHOLDER.split(literal):
        for span in PLACEHOLDER.split(squash(part)):
            span = span.strip(" ,.;:'\"")
            if len(span) >= 4:
                found.setdefault(span, set()).add(rel)


def skeleton(text, source):
    """The words of text, with one SLOT for each run of placeholders and the
    punctuation around it: a line as the program prints it and the literal
    it comes from read alike."""
    parts = SOURCE_PLACEHOLDER.split(text) if source else [text]
    marked = SLOT.join(PLACEHOLDER.sub(SLOT, squash(part)) for part in parts)
    marked = re.sub(f"[ ,.;:'\"]*{SLOT}[\\s{SLOT},.;:'\"]*", f" {SLOT} ", marked)
    return " ".join(marked.split())


def said_together(root):
    """Every text of the tree, tests' expected lines included, as one
    string of skeletons a join is looked for in."""
    return "\0".join(f" {skeleton(text, True)} " for _, text in texts(root, ("src", "scripts", "bench", "tests")))


def covered(span, known, depth=0):
    if len(span.split()) <= LOOSE_WORDS or span in known.joined:
        return True
    if depth > 6:
        return False
    best = None
    for fragment in known:
        if len(fragment) > len(span) or (best and len(fragment) <= len(best)):
            continue
        if fragment in span and len(fragment.split()) >= 2:
            best = fragment
    if best is None:
        return False
    before, _, after = span.partition(best)
    return covered(before.strip(" ,.;'"), known, depth + 1) and covered(after.strip(" ,.;'"), known, depth + 1)


class Known(set):
    def __init__(self, files):
        super().__init__(files)
        self.files = files
        self.joined = "\0".join(sorted(self))

    def files_at(self, span, end):
        """The files that say the span's end (end True) or its beginning:
        those of the longest fragment it ends or begins with, else of the
        fragments that hold it whole."""
        best = None
        for fragment in self:
            if len(fragment) > len(span) or len(fragment.split()) < 2 or (best and len(fragment) <= len(best)):
                continue
            if span.endswith(fragment) if end else span.startswith(fragment):
                best = fragment
        if best:
            return self.files[best]
        return set().union(*(files for fragment, files in self.files.items() if span in fragment))


def spans(quote):
    for span in PLACEHOLDER.split(squash(quote)):
        span = span.strip(" ,.;:'")
        if len(span.split()) >= MIN_SPAN_WORDS:
            yield span


def joins(quote):
    """Each two spans of MIN_SPAN_WORDS words or more that follow each
    other in the quote with no "..." between them: the spans from the
    first to the second, the shorter ones between included, each with the
    text that follows it up to the next."""
    for stretch in ELLIPSIS.split(squash(quote)):
        found, last = [], 0
        for match in list(PLACEHOLDER.finditer(stretch)) + [None]:
            begin, end = (match.start(), match.end()) if match else (len(stretch), len(stretch))
            span = stretch[last:begin].strip(" ,.;:'")
            if len(span.split()) >= JOIN_WORDS:
                found.append([span, last, begin])
            last = end
        path = []
        for span, begin, end in found:
            if path:
                path[-1][1] = stretch[path[-1][1]:begin]
            path.append([span, end])
            if len(path) > 1 and len(span.split()) >= MIN_SPAN_WORDS:
                yield [tuple(step) for step in path]
                path = [[span, end]]
            elif len(path) == 1 and len(span.split()) < MIN_SPAN_WORDS:
                path = []


def joined(path, known, together):
    """Whether the program says the path's spans one after another: the
    first and the last come from one file, or each two that follow each
    other do, or one text of the tree says them together."""
    def next_to(first, between, second):
        if known.files_at(first, True) & known.files_at(second, False):
            return True
        around = f"{' '.join(first.split()[-JOIN_WORDS:])} {between} {' '.join(second.split()[:JOIN_WORDS])}"
        return f" {skeleton(around, False)} " in together
    (first, between), (last, _) = path[0], path[-1]
    if len(path) > 2 and known.files_at(first, True) & known.files_at(last, False):
        return True
    return all(next_to(span, between, path[k + 1][0]) for k, (span, between) in enumerate(path[:-1]))


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    known = Known(fragments(root))
    together = said_together(root)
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
            line = text.count("\n", 0, match.start()) + 1
            where = f"{os.path.relpath(path, root)}:{line}"
            unsaid = [span for span in spans(quote)
                      if not any(outside in span for outside in OUTSIDE) and not covered(span, known)]
            if unsaid:
                missing += 1
                print(f"{where}: the tree does not say \"{unsaid[0]}\"")
                continue
            for steps in joins(quote):
                if any(outside in span for outside in OUTSIDE for span, _ in steps):
                    continue
                if not joined(steps, known, together):
                    missing += 1
                    print(f"{where}: the tree does not say \"{steps[0][0]}\" and then \"{steps[-1][0]}\" (write "
                          "... between them where the program's words differ)")
                    break
    if quotes == 0:
        print("no quote found: the test reads the wrong folder")
        return 1
    print(f"{quotes} quotes, {missing} the tree does not say")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
