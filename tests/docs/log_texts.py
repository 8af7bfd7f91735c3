#!/usr/bin/env python3
"""Finds every text of the service that the README and the man pages quote in the service's own sources.

Operators match their monitoring against the log lines the documents quote, so each must be the service's, byte
for byte; the same holds for quoted answers of the control tool. A quoted text is marked: in Markdown as a code span holding a double-quoted text
(`"Saving points to BufferDB"`), in roff between \\(lq and \\(rq. Inside one, <...> (a path, an error text, a
number) and the ellipsis character stand for a part that varies; everything else is literal, "..." included.

A text is found when one string literal of src/ (unit tests left out) holds all its literal pieces in order, the
literal's printf conversions standing for varying parts; a text that the service puts together from several
literals is found when each piece is in one of them. A text may also show an example value where the literal has a
printf conversion ("Sending data to Korvi-API..., 0 points").

Usage: log_texts.py SOURCE_DIR [DOCUMENT...]   (default documents: README.md, docs/*.1, docs/*.8)
Exit status: 0 when every text is found, 1 otherwise (each missing text is listed).
"""
import glob
import os
import re
import sys

PLACEHOLDER = re.compile(r"<[^<>]*>|\u2026")
PRINTF = re.compile(r"%[-+ #0]*\d*(?:\.\d+)?(?:hh|h|ll|l|z|j|t)?[diouxXeEfgGcspv]")
ROFF_ESCAPES = {r"\-": "-", r"\&": "", r"\e": "\\", r"\(dq": '"', r"\(aq": "'", r"\ ": " "}
# Documents that must quote log texts at all: an extraction that finds none has lost its marks.
MUST_QUOTE = ("README.md", "korvi-pumping-logger.8")


def markdown_texts(text):
    text = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)  # examples of whole lines, not quoted texts
    return [m.group(1).replace("\n", " ") for m in re.finditer(r'`"([^`]*)"`', text)]


def roff_texts(text):
    out = []
    for m in re.finditer(r"\\\(lq(.*?)\\\(rq", text, flags=re.S):
        t = m.group(1).replace("\n", " ")
        for escape, plain in ROFF_ESCAPES.items():
            t = t.replace(escape, plain)
        out.append(t)
    return out


def unescape_c(body):
    simple = {"n": "\n", "t": "\t", "r": "\r", "e": "\x1b", "0": "\0", '"': '"', "'": "'", "\\": "\\", "?": "?"}
    out, i = [], 0
    while i < len(body):
        c = body[i]
        if c == "\\" and i + 1 < len(body):
            n = body[i + 1]
            if n == "x":
                m = re.match(r"[0-9a-fA-F]+", body[i + 2:])
                out.append(chr(int(m.group(0), 16)) if m else "x")
                i += 2 + (len(m.group(0)) if m else 0)
                continue
            out.append(simple.get(n, n))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def cpp_literals(source):
    """String literals of a C++ source outside comments; adjacent ones joined as the compiler joins them."""
    literals, i, n = [], 0, len(source)
    last_end = -1
    while i < n:
        if source.startswith("//", i):
            i = source.find("\n", i)
            i = n if i < 0 else i
        elif source.startswith("/*", i):
            i = source.find("*/", i + 2)
            i = n if i < 0 else i + 2
        elif source[i] == "'":
            m = re.compile(r"'(?:[^'\\\n]|\\.)*'").match(source, i)
            i = m.end() if m else i + 1
        elif source[i] == '"' or source.startswith('R"', i):
            raw = source[i] == "R"
            if raw:
                m = re.compile(r'R"([^(\s]*)\((.*?)\)\1"', re.S).match(source, i)
                value = m.group(2) if m else ""
            else:
                m = re.compile(r'"((?:[^"\\\n]|\\.)*)"').match(source, i)
                value = unescape_c(m.group(1)) if m else ""
            if m is None:
                i += 1
                continue
            if last_end >= 0 and source[last_end:i].strip() == "" and literals:
                literals[-1] += value
            else:
                literals.append(value)
            i = last_end = m.end()
        else:
            if source[i].isalnum() or source[i] == "_":  # an identifier ending in R is not a raw string
                m = re.compile(r"\w+").match(source, i)
                i = m.end()
            else:
                i += 1
    return literals


def service_literals(root):
    out = []
    for path in sorted(glob.glob(os.path.join(root, "src", "**", "*"), recursive=True)):
        if not path.endswith((".cc", ".h", ".inc")) or path.endswith("_test.cc"):
            continue
        with open(path, encoding="utf-8") as f:
            out.extend(cpp_literals(f.read()))
    return out


def format_pattern(literal):
    """A literal with printf conversions as a pattern whose conversions match any non-empty text."""
    return re.compile(".+?".join(re.escape(p) for p in PRINTF.split(literal)), re.S)


def fixed_weight(text):
    """Letters and digits outside printf conversions."""
    return sum(c.isalnum() for c in PRINTF.sub("", text))


def found(text, literals):
    pieces = PLACEHOLDER.split(text)
    whole = re.compile(".*?".join(re.escape(p) for p in pieces), re.S)
    if any(whole.search(PRINTF.sub("\0", lit)) for lit in literals):
        return True
    # A text with a value filled in ("Sending data to Korvi-API..., 0 points"): the whole text is one format,
    # whose fixed part is most of the text (a bare "%s: %s" would match anything).
    sample = PLACEHOLDER.sub("\1", text)
    if any(fixed_weight(lit) >= 0.6 * fixed_weight(sample) and format_pattern(lit).fullmatch(sample)
           for lit in literals if PRINTF.search(lit)):
        return True
    if len(pieces) > 1:
        return all(any(p in lit for lit in literals) for p in pieces if p.strip())
    return False


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = argv[1]
    documents = argv[2:] or ([os.path.join(root, "README.md")] + sorted(glob.glob(os.path.join(root, "docs", "*.[18]"))))
    literals = service_literals(root)
    missing, checked = [], 0
    for doc in documents:
        with open(doc, encoding="utf-8") as f:
            text = f.read()
        texts = markdown_texts(text) if doc.endswith(".md") else roff_texts(text)
        if not texts and os.path.basename(doc) in MUST_QUOTE:
            missing.append((doc, "(no quoted log text found: are the marks still there?)"))
        for t in texts:
            checked += 1
            if not found(t, literals):
                missing.append((doc, t))
    for doc, t in missing:
        print(f"{os.path.relpath(doc, root)}: not a text of the service: \"{t}\"")
    print(f"{checked} quoted log texts checked, {len(missing)} not found")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
