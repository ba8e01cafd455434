#!/usr/bin/python3
"""Checks patch texts: each must turn its new text back into the previous one.

Reads one JSON object on standard input:
  {"cases":  [{"name", "new", "previous", "patch", "context_rule"?}],
   "chains": [{"name", "latest", "history": [{"patch", "md5"}, ...newest first]}]}
and writes {"failures": [text, ...], "chains": {name: [rebuilt texts, newest first]}}.

A patch is applied twice: strictly, each patch at exactly its stated start in
UTF-16 code units with its context and deletions required to be there, and by
the reference kit's reader (python3-diff-match-patch, patch_fromText and
patch_apply). A chain walks history rows back from the latest text, checking
each rebuilt text against the row's MD5.

With "context_rule" a case's patches must also carry exactly the context the
rule gives: none to start with, 4 units more on each side while the patched
span with its context occurs more than once in the text the patch applies to
and is shorter than 24 units, then 4 more (edges never split a surrogate pair).

Also importable: check_case(new, previous, patch) returns a list of failures.
"""

import hashlib
import json
import re
import sys
import urllib.parse

from diff_match_patch import diff_match_patch

HEADER = re.compile(r"^@@ -(\d+)(,\d+)? \+(\d+)(,\d+)? @@$")
LINE_BODY = re.compile(r"^(?:[A-Za-z0-9 \-_.~!*'();/?:@&=+$,#]|%[0-9A-F]{2})*$")


def units(text):
    return text.encode("utf-16-le", "surrogatepass")


def text_of(data):
    return data.decode("utf-16-le", "surrogatepass")


def coordinates(number, count):
    """(start from 0, length) of one side of a header, checking its form."""
    number = int(number)
    if count is None:
        return number - 1, 1, None
    length = int(count[1:])
    if length == 0:
        return number, 0, None
    if length == 1:
        return number - 1, 1, "length 1 written with a count"
    return number - 1, length, None


def parse_strict(patch_text):
    """[(start, length1, length2, [(sign, text)])] or raises ValueError."""
    if patch_text == "":
        return []
    if not patch_text.endswith("\n"):
        raise ValueError("patch text does not end with a line feed")
    patches = []
    for line in patch_text[:-1].split("\n"):
        header = HEADER.match(line)
        if header:
            start1, length1, bad1 = coordinates(header.group(1), header.group(2))
            start2, length2, bad2 = coordinates(header.group(3), header.group(4))
            if bad1 or bad2:
                raise ValueError("%s: %s" % (line, bad1 or bad2))
            if start1 != start2:
                raise ValueError("%s: the two starts differ" % line)
            patches.append((start1, length1, length2, []))
            continue
        if not patches or line[:1] not in (" ", "-", "+"):
            raise ValueError("unexpected line %r" % line[:80])
        body = line[1:]
        if not LINE_BODY.match(body):
            raise ValueError("badly encoded line %r" % line[:80])
        text = urllib.parse.unquote_to_bytes(body).decode("utf-8")
        patches[-1][3].append((line[0], text))
    return patches


def apply_strict(patch_text, text):
    data = units(text)
    for start, length1, length2, lines in parse_strict(patch_text):
        before = b"".join(units(t) for sign, t in lines if sign != "+")
        after = b"".join(units(t) for sign, t in lines if sign != "-")
        if len(before) // 2 != length1 or len(after) // 2 != length2:
            raise ValueError("@@ %d: lengths %d,%d in the header, %d,%d in the lines"
                             % (start, length1, length2, len(before) // 2, len(after) // 2))
        for i, (sign, _) in enumerate(lines):
            if i > 0 and sign == lines[i - 1][0]:
                raise ValueError("@@ %d: two %r lines in a row" % (start, sign))
            if i > 0 and sign == "-" and lines[i - 1][0] == "+":
                raise ValueError("@@ %d: an insertion before a deletion" % start)
        at = 2 * start
        if data[at:at + len(before)] != before:
            raise ValueError("@@ %d: context and deletions are not at the stated start" % start)
        data = data[:at] + after + data[at + len(before):]
    return text_of(data)


def expected_context(units_text, start, core):
    """(prefix, suffix) lengths the rule gives for a span of core units at start."""
    def bounds(padding):
        begin = max(0, start - padding)
        end = min(len(units_text), start + core + padding)
        if 0 < begin < len(units_text) and is_low(units_text[begin]) and is_high(units_text[begin - 1]):
            begin -= 1
        if 0 < end < len(units_text) and is_low(units_text[end]) and is_high(units_text[end - 1]):
            end += 1
        return begin, end

    padding = 0
    begin, end = bounds(padding)
    while end - begin < 24:
        pattern = units_text[begin:end]
        if units_text.find(pattern) == units_text.rfind(pattern):
            break
        padding += 4
        begin, end = bounds(padding)
    begin, end = bounds(padding + 4)
    return start - begin, end - (start + core)


def is_high(ch):
    return 0xD800 <= ord(ch) <= 0xDBFF


def is_low(ch):
    return 0xDC00 <= ord(ch) <= 0xDFFF


def check_context_rule(patch_text, text):
    """Failures of the context rule, the text held as one char per UTF-16 unit."""
    data = units(text)
    current = "".join(chr(data[i] | data[i + 1] << 8) for i in range(0, len(data), 2))
    failures = []
    for start, length1, length2, lines in parse_strict(patch_text):
        prefix = len(units(lines[0][1])) // 2 if lines and lines[0][0] == " " else 0
        suffix = len(units(lines[-1][1])) // 2 if len(lines) > 1 and lines[-1][0] == " " else 0
        core = length1 - prefix - suffix
        want = expected_context(current, start + prefix, core)
        if want != (prefix, suffix):
            failures.append("@@ %d: context %d,%d where the rule gives %d,%d" % (start, prefix, suffix, *want))
        after = "".join(t for sign, t in lines if sign != "-")
        after_units = units(after)
        replacement = "".join(chr(after_units[i] | after_units[i + 1] << 8) for i in range(0, len(after_units), 2))
        current = current[:start] + replacement + current[start + length1:]
    return failures


def apply_kit(patch_text, text):
    kit = diff_match_patch()
    result, applied = kit.patch_apply(kit.patch_fromText(patch_text), text)
    if not all(applied):
        raise ValueError("the kit could not apply %d of %d patches"
                         % (applied.count(False), len(applied)))
    return result


def rebuild(patch_text, new):
    """Both ways; returns (text, failures)."""
    failures = []
    rebuilt = None
    for way, apply in (("strict", apply_strict), ("kit", apply_kit)):
        try:
            result = apply(patch_text, new)
        except (ValueError, UnicodeDecodeError) as error:
            failures.append("%s: %s" % (way, error))
            continue
        if rebuilt is None:
            rebuilt = result
        elif result != rebuilt:
            failures.append("%s: gives another text than the strict way" % way)
    return rebuilt, failures


def check_case(new, previous, patch_text, context_rule=False):
    rebuilt, failures = rebuild(patch_text, new)
    if rebuilt is not None and rebuilt != previous:
        failures.append("the patch does not give back the previous text")
    if context_rule and not failures:
        failures.extend(check_context_rule(patch_text, new))
    return failures


def main():
    request = json.load(sys.stdin)
    failures = []
    for case in request.get("cases", []):
        for failure in check_case(case["new"], case["previous"], case["patch"], case.get("context_rule", False)):
            failures.append("%s: %s" % (case["name"], failure))
    chains = {}
    for chain in request.get("chains", []):
        text = chain["latest"]
        texts = []
        for n, row in enumerate(chain["history"]):
            rebuilt, problems = rebuild(row["patch"], text)
            failures.extend("%s row %d: %s" % (chain["name"], n, p) for p in problems)
            if rebuilt is None:
                break
            if hashlib.md5(rebuilt.encode("utf-8")).hexdigest() != row["md5"]:
                failures.append("%s row %d: MD5 does not match the rebuilt text" % (chain["name"], n))
            texts.append(rebuilt)
            text = rebuilt
        chains[chain["name"]] = texts
    json.dump({"failures": failures, "chains": chains}, sys.stdout)


if __name__ == "__main__":
    main()
