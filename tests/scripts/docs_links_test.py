#!/usr/bin/python3
"""Every link of the README and docs/ leads somewhere: a relative link to a
file of the tree that exists, and an anchor to a heading of its page, as
GitHub names headings (lower case, punctuation dropped, spaces as hyphens,
a repeated heading numbered -1, -2, ...). Links inside code are no links.

  docs_links_test.py <source folder>
"""

import glob
import os
import re
import sys

FENCE = re.compile(r"^```.*?^```", re.S | re.M)
CODE = re.compile(r"`[^`\n]*`")
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$", re.M)


def slug(heading):
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link's words
    text = text.replace("`", "").strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(text):
    seen = {}
    found = set()
    for match in HEADING.finditer(FENCE.sub("", text)):
        base = slug(match.group(1))
        count = seen.get(base, 0)
        seen[base] = count + 1
        found.add(base if count == 0 else f"{base}-{count}")
    return found


def main():
    root = os.path.abspath(sys.argv[1])
    pages = sorted(glob.glob(os.path.join(root, "docs", "*.md"))) + [os.path.join(root, "README.md")]
    texts = {}
    for page in pages:
        with open(page, encoding="utf-8") as f:
            texts[page] = f.read()
    links = broken = 0
    for page, text in list(texts.items()):
        prose = CODE.sub("", FENCE.sub(lambda m: "\n" * m.group(0).count("\n"), text))
        for match in LINK.finditer(prose):
            target = match.group(1)
            if re.match(r"^[a-z]+:", target):
                continue  # http:, https:, mailto:
            links += 1
            line = prose.count("\n", 0, match.start()) + 1
            where = f"{os.path.relpath(page, root)}:{line}"
            path, _, anchor = target.partition("#")
            file = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            if not os.path.exists(file):
                broken += 1
                print(f"{where}: {target}: no such file")
                continue
            if anchor:
                if not file.endswith(".md"):
                    broken += 1
                    print(f"{where}: {target}: an anchor into a file that is no page")
                    continue
                if file not in texts:
                    with open(file, encoding="utf-8") as f:
                        texts[file] = f.read()
                if anchor not in anchors(texts[file]):
                    broken += 1
                    print(f"{where}: {target}: {os.path.relpath(file, root)} has no heading #{anchor}")
    if links == 0:
        print("no link found: the test reads the wrong folder")
        return 1
    print(f"{links} links, {broken} broken")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
