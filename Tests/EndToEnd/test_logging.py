"""End-to-end: the real ValdrinControl writes its start-up through the
standard logger, and the console back end shows it as log lines."""

import re
import unittest
from datetime import datetime

from runtime import RuntimeTestCase

# "<timestamp>: Cmp=<name>, Class=<n>, Error=<n>, Info=<n>, pszInfo=<marker> <text>"
LOG_LINE = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d{3})?Z): Cmp=(\S+), Class=(\d+), Error=(-?\d+), "
                      r"Info=(-?\d+), pszInfo=(\S*) (.*)$")
VERSION = r"\d+\.\d+\.\d+\.\d+"


def log_lines(lines):
    """The console lines that came through the logger, parsed."""
    return [m for m in (LOG_LINE.match(line) for line in lines) if m]


def moment(stamp):
    """The time of a stamp, which leaves out its milliseconds when they are 0."""
    return datetime.strptime(stamp.replace(".", ",") if "." in stamp else stamp.replace("Z", ",000Z"),
                             "%Y-%m-%dT%H:%M:%S,%fZ")


class LoggingTest(RuntimeTestCase):
    def test_component_list_and_banner_come_through_the_logger(self):
        rt = self.run_until_ready()
        console = rt.console()
        entries = log_lines(rt.lines)
        texts = [m.group(7) for m in entries if m.group(2) == "CM" and m.group(3) == "1"]

        # The component list: system components first, each as a dump line.
        def dump_line(prefix, name, cmp_id):
            pattern = re.compile(rf"^{re.escape(prefix)}<cmp>{name}</cmp>, <id>0x{cmp_id:08x}</id> <ver>{VERSION}</ver>$")
            found = [i for i, text in enumerate(texts) if pattern.match(text)]
            self.assertEqual(len(found), 1, f"dump line of {name}\n{console}")
            return found[0]

        system = [dump_line("System: ", name, cmp_id) for name, cmp_id in
                  (("CM", 0x1), ("CmpMemPool", 0x1E), ("CmpLog", 0x13), ("CmpSettings", 0x1A), ("SysFile", 0x104))]
        self.assertEqual(system, sorted(system), "the essential components in their order")
        other = dump_line("", "CmpEventMgr", 0x5B)
        self.assertGreater(other, max(system), "other components after the system components")

        # The banner: the logo on the console directly, then its lines through the logger.
        logo = rt.index("Control")
        self.assertGreaterEqual(logo, 0, console)
        banner = ["=" * 73, None, "OS=", "<version>", "Runtime system of the VALDRIN controller", "=" * 73]
        start = next(i for i, text in enumerate(texts) if text == "=" * 73)
        for offset, expected in enumerate(banner):
            if expected is not None:
                self.assertTrue(texts[start + offset].startswith(expected), f"banner line {offset}\n{console}")
        self.assertRegex(texts[start + 2], r"^OS=\S+, CPU=\S+, Arch=32Bit, Coding=\S+$")
        self.assertRegex(texts[start + 3], rf"^<version>{VERSION}</version> <builddate>.+</builddate>$")
        self.assertLess(logo, rt.index("=" * 73), "the logo comes before the logged banner")
        self.assertLess(start, texts.index("VALDRIN Control ready"))

    def test_log_lines_keep_the_order_and_time_of_their_entries(self):
        rt = self.run_until_ready()
        entries = log_lines(rt.lines)
        self.assertGreater(len(entries), 20, rt.console())
        # Entries written before the standard logger existed come first, with
        # their own time; no later line is older than an earlier one.
        stamps = [moment(m.group(1)) for m in entries]
        self.assertEqual(stamps, sorted(stamps))
        first_list_line = next(i for i, m in enumerate(entries) if m.group(7).startswith("System: <cmp>CM</cmp>"))
        init_line = re.compile(rf"^<cmp>CmpEventMgr</cmp> init, <id>0x0000005b</id> <version>{VERSION}</version>$")
        self.assertTrue(any(init_line.match(m.group(7)) for m in entries[:first_list_line]),
                        "the init lines of the start-up precede the component list")
        shutdown = [m.group(7) for m in entries]
        self.assertIn("VALDRIN Control shutdown done", shutdown)


if __name__ == "__main__":
    unittest.main()
