#!/usr/bin/env python3
"""Compiles the server's message catalogue or the administration tool's string table into C++.

Message catalogue: lines "id<TAB>name<TAB>category<TAB>level<TAB>text" ('#' lines and blank lines are
comments; the text may hold the C escapes \\n, \\t, \\\\ and \\"). Output: a source file defining

    const zqlog::Catalogue* <function>();
    bool <function>Class(int id, int* category, int* level);

sorted by id, and (with --names) a header of one constant per message in namespace msg,

    inline constexpr zqlog::MessageId kName{id, category, level};

so that a call site names the message and the catalogue decides its category and level.

String table (--strings): lines 'id name "text"' with the same escapes. Output: a header of the
names as the enumerators of `ruleadm::str::Id` (--names) and a source file of the table, sorted
by id.

In both, any malformed line, unknown word, repeated id, missing or repeated name stops the
build with the line number, so that a broken table is never compiled in.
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


def table_lines(path):
    """The (line number, "path:n", line) of each line of a table that is no comment."""
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n").rstrip("\r")
            if line.strip() and not line.startswith("#"):
                yield n, f"{path}:{n}", line


def check_name(where, n, name, names):
    """Stops on a malformed or repeated name; else records it in names (name -> line)."""
    if not NAME.match(name):
        sys.exit(f"{where}: bad or missing name {name!r} (k followed by CamelCase)")
    if name in names:
        sys.exit(f"{where}: name {name} appears twice (first at line {names[name]})")
    names[name] = n


def check_id(where, ident, entries):
    """The id as a number; stops on one the table already has."""
    ident = int(ident)
    if ident in entries:
        sys.exit(f"{where}: id {ident} appears twice")
    return ident


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--input", required=True)
    ap.add_argument("--output", required=True)
    ap.add_argument("--header", required=True, help="include line of the declaring header")
    ap.add_argument("--function", help="the message catalogue's accessor")
    ap.add_argument("--names", help="header of the constants to write")
    ap.add_argument("--strings", action="store_true", help="the input is the string table")
    args = ap.parse_args()
    if args.strings:
        if not args.names:
            ap.error("--strings needs --names")
        compile_strings(args)
        return
    if not args.function:
        ap.error("a message catalogue needs --function")

    entries = {}
    names = {}
    for n, where, line in table_lines(args.input):
        fields = line.split("\t", 4)
        if len(fields) != 5:
            sys.exit(f"{where}: expected id, name, category, level and text separated by tabs")
        ident, name, category, level, text = fields
        if not ident.isdigit():
            sys.exit(f"{where}: bad id {ident!r}")
        check_name(where, n, name, names)
        if category not in CATEGORIES:
            sys.exit(f"{where}: unknown category {category!r}")
        if level not in LEVELS:
            sys.exit(f"{where}: unknown level {level!r}")
        ident = check_id(where, ident, entries)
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


STRING_LINE = re.compile(r'(\d+) (\S*) "((?:[^"\\]|\\.)*)"')


def compile_strings(args):
    entries, names = {}, {}
    for n, where, line in table_lines(args.input):
        m = STRING_LINE.fullmatch(line)
        if not m:
            sys.exit(f'{where}: expected id, name and "text" separated by blanks')
        check_name(where, n, m.group(2), names)
        entries[check_id(where, m.group(1), entries)] = (m.group(2), unescape(m.group(3), where))

    source = args.input.rsplit("/", 1)[-1]
    header = [
        f"// Generated from {source}; do not edit.",
        "#pragma once",
        "",
        "namespace ruleadm {",
        "namespace str {",
        "// The ids of the string table, by the names its lines give them.",
        "enum Id : int {",
        "    kNoString = 0,  // where a string is optional: none",
    ]
    header += [f"    {entries[i][0]} = {i}," for i in sorted(entries)]
    header += [
        "};",
        "}  // namespace str",
        "",
        "struct StringEntry {",
        "    str::Id id;",
        "    const char* text;  // UTF-8",
        "};",
        "// Every string of the table, sorted by id.",
        "extern const StringEntry kStringTable[];",
        "extern const int kStringTableSize;",
        "}  // namespace ruleadm",
        "",
    ]
    table = [
        f"// Generated from {source}; do not edit.",
        f'#include "{args.header}"',
        "",
        "namespace ruleadm {",
        "const StringEntry kStringTable[] = {",
    ]
    table += [f"    {{str::{entries[i][0]}, {c_literal(entries[i][1])}}}," for i in sorted(entries)]
    table += [
        "};",
        "const int kStringTableSize = static_cast<int>(sizeof kStringTable / sizeof kStringTable[0]);",
        "}  // namespace ruleadm",
        "",
    ]
    write_if_changed(args.names, "\n".join(header))
    write_if_changed(args.output, "\n".join(table))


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
