#!/usr/bin/env python3
"""Compiles a message catalogue file into C++.

Input: lines "id<TAB>name<TAB>category<TAB>level<TAB>text" ('#' lines and blank lines are
comments; the text may hold the C escapes \\n, \\t, \\\\ and \\"). Output: a source file defining

    const zqlog::Catalogue* <function>();
    bool <function>Class(int id, int* category, int* level);

sorted by id, and (with --names) a header of one constant per message in namespace msg,

    inline constexpr zqlog::MessageId kName{id, category, level};

so that a call site names the message and the catalogue decides its category and level. Any
malformed line, unknown word, repeated id, missing or repeated name stops the build with the
line number, so that a broken catalogue is never compiled in.
"""
import argparse
import re
import sys

CATEGORIES = ["security", "system", "misc"]
LEVELS = ["fatal", "error", "warning", "info", "verbose", "debug", "hyperdebug", "ludicrous"]
NAME = re.compile(r"k[A-Z][A-Za-z0-9]*$")
ESCAPES = {"n": "\n", "t": "\t", "\\": "\\", '"': '"'}


def unescape(text, where):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\":
            if i + 1 >= len(text) or text[i + 1] not in ESCAPES:
                sys.exit(f"{where}: unknown escape in text")
            out.append(ESCAPES[text[i + 1]])
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def c_literal(text):
    out = ['"']
    for b in text.encode("utf-8"):
        ch = chr(b)
        if ch in '"\\':
            out.append("\\" + ch)
        elif 0x20 <= b < 0x7F and ch != "?":
            out.append(ch)
        else:
            out.append("\\%03o" % b)  # '?' too, so that no trigraph ever forms
    out.append('"')
    return "".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--input", required=True)
    ap.add_argument("--output", required=True)
    ap.add_argument("--header", required=True, help="include line of the declaring header")
    ap.add_argument("--function", required=True)
    ap.add_argument("--names", help="header of msg:: constants to write")
    args = ap.parse_args()

    entries = {}
    names = {}
    with open(args.input, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n").rstrip("\r")
            if not line.strip() or line.startswith("#"):
                continue
            where = f"{args.input}:{n}"
            fields = line.split("\t", 4)
            if len(fields) != 5:
                sys.exit(f"{where}: expected id, name, category, level and text separated by tabs")
            ident, name, category, level, text = fields
            if not ident.isdigit():
                sys.exit(f"{where}: bad id {ident!r}")
            if not NAME.match(name):
                sys.exit(f"{where}: bad or missing name {name!r} (k followed by CamelCase)")
            if name in names:
                sys.exit(f"{where}: name {name} appears twice (first at line {names[name]})")
            names[name] = n
            if category not in CATEGORIES:
                sys.exit(f"{where}: unknown category {category!r}")
            if level not in LEVELS:
                sys.exit(f"{where}: unknown level {level!r}")
            ident = int(ident)
            if ident in entries:
                sys.exit(f"{where}: id {ident} appears twice")
            entries[ident] = (CATEGORIES.index(category), LEVELS.index(level),
                              unescape(text, where), name, category, level)

    fn = args.function
    lines = [
        "// Generated from " + args.input.rsplit("/", 1)[-1] + "; do not edit.",
        f'#include "{args.header}"',
        "",
        "namespace {",
        "const zqlog::Catalogue::Entry kEntries[] = {",
    ]
    for ident in sorted(entries):
        lines.append(f"    {{{ident}, {c_literal(entries[ident][2])}}},")
    lines += ["};", "struct Class {", "    int id, category, level;", "};",
              "const Class kClasses[] = {"]
    for ident in sorted(entries):
        cat, lev = entries[ident][:2]
        lines.append(f"    {{{ident}, {cat}, {lev}}},")
    lines += [
        "};",
        "const zqlog::Catalogue kCatalogue{kEntries, static_cast<int>(sizeof kEntries / sizeof kEntries[0])};",
        "}  // namespace",
        "",
        f"const zqlog::Catalogue* {fn}() {{ return &kCatalogue; }}",
        "",
        f"bool {fn}Class(int id, int* category, int* level) {{",
        "    for (const Class& c : kClasses) {",
        "        if (c.id == id) {",
        "            *category = c.category;",
        "            *level = c.level;",
        "            return true;",
        "        }",
        "    }",
        "    return false;",
        "}",
        "",
    ]
    write_if_changed(args.output, "\n".join(lines))
    if args.names:
        write_if_changed(args.names, names_header(args.input, entries))


def names_header(source, entries):
    lines = [
        "// Generated from " + source.rsplit("/", 1)[-1] + "; do not edit.",
        "// One constant per message: its id and the category and level the catalogue gives it.",
        "#pragma once",
        "",
        '#include "platform/zqlog.h"',
        "",
        "namespace msg {",
        "",
    ]
    for ident in sorted(entries):
        cat, lev, _, name, category, level = entries[ident]
        lines.append(f"inline constexpr zqlog::MessageId {name}{{{ident}, {cat}, {lev}}};"
                     f"  // {category}, {level}")
    lines += ["", "}  // namespace msg", ""]
    return "\n".join(lines)


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return  # unchanged: keep the timestamp, avoid a rebuild
    except OSError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
