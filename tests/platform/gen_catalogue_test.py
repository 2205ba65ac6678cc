#!/usr/bin/env python3
"""The catalogue generator: the msg:: header it writes, the string table's str:: names, and the
lines that must stop the build (a broken table is never compiled in, and no two messages or
strings share a constant)."""
import os
import subprocess
import sys
import tempfile
import unittest

GENERATOR = os.path.join(os.path.dirname(__file__), "..", "..", "resources", "gen_catalogue.py")
GOOD = "1067\tkProxyMonitorStarting\tmisc\tdebug\tProxy: Starting monitor\n"


def run(text, strings=False):
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "strings.txt" if strings else "messages.txt")
        with open(src, "w", encoding="utf-8") as f:
            f.write(text)
        out, names = os.path.join(d, "out.cpp"), os.path.join(d, "names.h")
        kind = ["--strings"] if strings else ["--function", "F"]
        r = subprocess.run([sys.executable, GENERATOR, "--input", src, "--output", out,
                            "--header", "x.h", "--names", names] + kind,
                           capture_output=True, text=True)
        return r.returncode, r.stderr, read(names), read(out)


def read(path):
    """The file's text, or None when the generator wrote none."""
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        return f.read()


class GeneratorTest(unittest.TestCase):
    def test_header_carries_id_category_and_level(self):
        code, err, header, _ = run("# comment\n\n" + GOOD +
                                "1051\tkSocksAuthenticationFailed\tsecurity\twarning\tSocks%d: x\n")
        self.assertEqual(code, 0, err)
        self.assertIn("inline constexpr zqlog::MessageId kSocksAuthenticationFailed{1051, 0, 2};",
                      header)
        self.assertIn("inline constexpr zqlog::MessageId kProxyMonitorStarting{1067, 2, 5};", header)
        # sorted by id
        self.assertLess(header.index("kSocksAuthenticationFailed"),
                        header.index("kProxyMonitorStarting"))

    def test_bad_lines_stop_the_build_with_the_line_number(self):
        cases = [
            ("missing name (the old four fields)", "1068\tmisc\tdebug\tProxy: Monitor started\n",
             ":2: expected id, name"),
            ("empty name", "1068\t\tmisc\tdebug\tProxy: Monitor started\n", ":2: bad or missing name"),
            ("name not k + CamelCase", "1068\tmonitorStarted\tmisc\tdebug\tx\n",
             ":2: bad or missing name"),
            ("name with a blank", "1068\tkMonitor Started\tmisc\tdebug\tx\n", ":2: bad or missing name"),
            ("repeated name", "1068\tkProxyMonitorStarting\tmisc\tdebug\tx\n",
             ":2: name kProxyMonitorStarting appears twice (first at line 1)"),
            ("repeated id", "1067\tkProxyMonitorStarted\tmisc\tdebug\tx\n", ":2: id 1067 appears twice"),
            ("unknown level", "1068\tkProxyMonitorStarted\tmisc\tloud\tx\n", ":2: unknown level"),
        ]
        for what, line, expected in cases:
            with self.subTest(what):
                code, err, header, _ = run(GOOD + line)
                self.assertNotEqual(code, 0)
                self.assertIn(expected, err)
                self.assertIsNone(header)


GOOD_STRING = '712 kUntitled "untitled"\n'


class StringTableTest(unittest.TestCase):
    def test_names_become_enumerators_and_texts_the_table(self):
        code, err, header, table = run("# comment\n\n" + GOOD_STRING +
                                       '510 kLoadFailed "\\"%s\\" load failed.\\n"\n', True)
        self.assertEqual(code, 0, err)
        self.assertIn("    kLoadFailed = 510,\n    kUntitled = 712,", header)
        self.assertIn('{str::kLoadFailed, "\\"%s\\" load failed.\\012"},', table)

    def test_bad_lines_stop_the_build_with_the_line_number(self):
        cases = [
            ("missing name (the old form)", '713 "bind,"\n', ':2: expected id, name and "text"'),
            ("name not k + CamelCase", '713 bind "bind,"\n', ":2: bad or missing name"),
            ("repeated name", '713 kUntitled "bind,"\n',
             ":2: name kUntitled appears twice (first at line 1)"),
            ("repeated id", '712 kBind "bind,"\n', ":2: id 712 appears twice"),
            ("text left open", '713 kBind "bind,\n', ':2: expected id, name and "text"'),
            ("unknown escape", '713 kBind "bi\\nd\\q"\n', ":2: unknown escape"),
        ]
        for what, line, expected in cases:
            with self.subTest(what):
                code, err, header, table = run(GOOD_STRING + line, True)
                self.assertNotEqual(code, 0)
                self.assertIn(expected, err)
                self.assertIsNone(header)
                self.assertIsNone(table)


if __name__ == "__main__":
    unittest.main()
