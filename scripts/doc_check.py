#!/usr/bin/env python3
"""Checks the user documents (README.md and docs/*.md) against the project.

- Every relative link leads to a file of the project, and a link to a
  heading ("file.md#heading") to a heading of that file.
- Every message the documents quote ("ERROR Unable to ...", "WARNING in
  ...", the refusals of the readers) is one the code prints: each piece of
  it between the words that stand for a value (NAME, PATH, N, a number,
  a reason the system gives) appears in a string literal of the sources.

Usage: scripts/doc_check.py [project-folder]; exits 1 with a line for each
fault found.
"""
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
DOCS = ["README.md"] + sorted(
    os.path.join("docs", f) for f in os.listdir(os.path.join(ROOT, "docs")) if f.endswith(".md"))
SOURCE_FOLDERS = ["core", "numeric", "image", "converter", "geometry", "formats", "crystal", "integration"]

# Quoted texts that begin so are messages of the program.
MESSAGE_STARTS = (
    "ERROR", "WARNING", "Error ", "INFO", "Output directory", "Image file", "JPEG names:",
    "No image files", "CBFlib's", "contrast set to", "image stats", "The compressed stream",
    "damaged ", "CIF text beyond", "runs past", "data blocks and save frames", "compressed pixels",
    "the file holds", "not a MAR", "passed its", "gave no answer", "ended by signal",
)
# Words that stand for a value in a quoted message.
PLACEHOLDERS = {
    "NAME", "PATH", "FIRST", "OTHER", "DIR", "REASON", "X", "N", "W", "H", "I", "A", "B", "M",
    "LOW", "HIGH", "FORMAT", "NAME's", "f.img.Z", "zcat", "...",
}
# Reasons the system gives (strerror, strsignal), not the program's text.
SYSTEM_TEXTS = [
    "Operation not permitted", "Resource temporarily unavailable", "Permission denied",
    "File too large", "Bad system call", "Is a directory", "No space left on device",
]


def slug(heading):
    """The anchor of a Markdown heading, as the usual renderers make it."""
    s = heading.strip().lower()
    s = re.sub(r"[^\w\- ]", "", s)
    return s.replace(" ", "-")


def headings(path):
    with open(path, encoding="utf-8") as f:
        return {slug(m.group(1)) for m in re.finditer(r"^#+\s+(.*)$", f.read(), re.M)}


def source_literals():
    """Every string literal of the sources, adjacent literals joined, with
    printf conversions cut out (each literal split into its pieces)."""
    pieces = []
    literal = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
    for folder in SOURCE_FOLDERS:
        for dirpath, _, files in os.walk(os.path.join(ROOT, folder)):
            for name in files:
                if not name.endswith((".cpp", ".h")):
                    continue
                with open(os.path.join(dirpath, name), encoding="utf-8", errors="replace") as f:
                    text = f.read()
                # Adjacent literals ("a" "b", across lines) are one text.
                text = re.sub(r'"\s*\n\s*"', "", text)
                text = re.sub(r'"[ \t]+"', "", text)
                for m in literal.finditer(text):
                    s = m.group(1).replace('\\"', '"').replace("\\n", "\n").replace("\\\\", "\\")
                    pieces.extend(re.split(r"%[-+ #0-9.]*(?:l|ll|z|j|h|hh)?[a-zA-Z]", s))
    return pieces


def quoted_messages(text):
    # Prose wraps a quoted message over lines: join the lines first.
    flat = re.sub(r"\s*\n\s*", " ", text)
    # A message is told by how it begins, so that other quotes of the text
    # (a "/", a "$(") do not pair with it.
    starts = "|".join(re.escape(s) for s in MESSAGE_STARTS)
    for m in re.finditer(r'"((?:%s)[^"]*)"' % starts, flat):
        yield m.group(1)


def fragments(message):
    s = message
    for t in SYSTEM_TEXTS:
        s = s.replace(t, "\0")
    words = re.split(r"(\s+)", s)
    out = []
    for w in words:
        bare = w.strip("()[],;:!.")
        if (bare in PLACEHOLDERS or w in PLACEHOLDERS or "..." in w or
                re.fullmatch(r"[-+]?[0-9][0-9,.]*", bare or "x")):
            out.append("\0")
        else:
            out.append(w)
    # The code builds a message of pieces ("... (" << reason << ")"): the
    # pieces are looked for without the punctuation at their ends.
    parts = re.split(r"\0| \(|\)", "".join(out))
    parts = [p.strip(" ():;,!") for p in parts]
    return [p for p in parts if len(p) >= 6]


def main():
    faults = []
    checked_links = checked_messages = 0
    literals = source_literals()
    joined = "\n".join(literals)
    for doc in DOCS:
        path = os.path.join(ROOT, doc)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        # Links: [text](target), not in code blocks.
        prose = re.sub(r"^    .*$", "", text, flags=re.M)
        for m in re.finditer(r"\]\(([^)\s]+)\)", prose):
            target = m.group(1)
            if re.match(r"[a-z]+:", target):
                continue
            checked_links += 1
            file_part, _, anchor = target.partition("#")
            dest = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
            if not os.path.exists(dest):
                faults.append(f"{doc}: link to {target}: no such file")
            elif anchor and dest.endswith(".md") and anchor not in headings(dest):
                faults.append(f"{doc}: link to {target}: no such heading")
        for q in quoted_messages(prose):
            checked_messages += 1
            for piece in fragments(q):
                # Whitespace inside a piece may be one or two blanks in the code.
                pattern = re.escape(piece).replace(r"\ ", r"\s+")
                if not re.search(pattern, joined):
                    faults.append(f'{doc}: quoted message "{q}": "{piece}" is in no source text')
    for fault in faults:
        print("doc_check:", fault)
    print(f"doc_check: {len(DOCS)} documents, {checked_links} links, {checked_messages} quoted"
          f" messages, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
