#!/usr/bin/env python3
"""The catalogue generator: the msg:: header it writes, and the lines that must stop the build
(a broken catalogue is never compiled in, and no two messages share a constant)."""
import os
import subprocess
import sys
import tempfile
import unittest

GENERATOR = os.path.join(os.path.dirname(__file__), "..", "..", "resources", "gen_catalogue.py")
GOOD = "1067\tkProxyMonitorStarting\tmisc\tdebug\tProxy: Starting monitor\n"


def run(text):
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "messages.txt")
        with open(src, "w", encoding="utf-8") as f:
            f.write(text)
        out, names = os.path.join(d, "out.cpp"), os.path.join(d, "messages.h")
        r = subprocess.run([sys.executable, GENERATOR, "--input", src, "--output", out,
                            "--header", "x.h", "--function", "F", "--names", names],
                           capture_output=True, text=True)
        header = open(names, encoding="utf-8").read() if os.path.exists(names) else None
        return r.returncode, r.stderr, header


class GeneratorTest(unittest.TestCase):
    def test_header_carries_id_category_and_level(self):
        code, err, header = run("# comment\n\n" + GOOD +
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
                code, err, header = run(GOOD + line)
                self.assertNotEqual(code, 0)
                self.assertIn(expected, err)
                self.assertIsNone(header)


if __name__ == "__main__":
    unittest.main()
