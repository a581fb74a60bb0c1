"""End-to-end: the real ValdrinControl writes its log into rotating log files
below the "$logfiles$" directory; with a small MaxFileSize the file rotates
through the numbered names, every file starts with the header, and the files
together hold an unbroken run of the entries the console shows."""

import os
import re
import unittest

from runtime import RuntimeTestCase

MAX_FILE_SIZE = 1200
MAX_FILES = 3

CONFIG = f"""[ComponentManager]
DisablingOperations=1

[CmpLog]
Logger.0.Name=PlcLog
Logger.0.Enable=1
Logger.0.MaxEntries=500
Logger.0.MaxFileSize={MAX_FILE_SIZE}
Logger.0.MaxFiles={MAX_FILES}
Logger.0.Backend.0.ClassId=0x00000104
Logger.0.Backend.1.ClassId=0x0000010B ;console

[CmpSettings]
IsWriteProtected=0

[SysFile]
FilePath=/NAND/
PlaceholderFilePath=/NAND/logs/, $logfiles$
"""

STARS = ";" + "*" * 64
# "<timestamp>, 0x<CmpId>, <class>, <error>, <info>, <prefix><text>"
FILE_LINE = re.compile(r"^(\S+), 0x[0-9a-f]{8}, (\d+), (-?\d+), (\d+), (.*)$")
FILE_PREFIX = re.compile(r"^(\*\*\*\* ERROR: |#### Exception: |!!!! Warning: )")
# "<timestamp>: Cmp=<name>, Class=<class>, Error=<error>, Info=<info>, pszInfo=<marker> <text>"
CONSOLE_LINE = re.compile(r"^(\S+): Cmp=.*?, Class=(\d+), Error=(-?\d+), Info=(\d+), "
                          r"pszInfo=(?:\*\*\*\*|####|!!!!)? (.*)$")
PRINTF = "32"


def entries_of_file(text):
    """The entries of a log file as (timestamp, class, error, info, text)."""
    found = []
    for line in text.splitlines():
        m = FILE_LINE.match(line)
        if m and m.group(2) != PRINTF:
            found.append((m.group(1), m.group(2), m.group(3), m.group(4), FILE_PREFIX.sub("", m.group(5))))
    return found


def entries_of_console(lines):
    found = []
    for line in lines:
        m = CONSOLE_LINE.match(line)
        if m:
            found.append(m.groups())
    return found


def position(haystack, needle):
    """Index at which needle occurs in haystack as an unbroken run, else -1."""
    for i in range(len(haystack) - len(needle) + 1):
        if haystack[i:i + len(needle)] == needle:
            return i
    return -1


class LogFilesTest(RuntimeTestCase):
    def setUp(self):
        super().setUp()
        self.write_config(CONFIG)

    def logs(self, name):
        with open(self.path("NAND", "logs", name), errors="replace") as f:
            return f.read()

    def test_log_file_rotates_through_the_numbered_names(self):
        rt = self.run_until_ready()

        # The standard logger's files (the audit trail's file lies beside them).
        names = sorted(n for n in os.listdir(self.path("NAND", "logs")) if n.startswith("PlcLog"))
        self.assertEqual(names, ["PlcLog.csv"] + [f"PlcLog_{i}.csv" for i in range(MAX_FILES)],
                         "the start-up and shutdown fill more than three files")
        files = {name: self.logs(name) for name in names}
        for name, text in files.items():
            lines = text.splitlines()
            self.assertEqual(lines[:2], [STARS, ";<loggername>PlcLog</loggername>"], name)
            self.assertEqual(text.count(";<loggername>"), 1, name)
            self.assertTrue(entries_of_file(text), name)
            if name != "PlcLog.csv":
                self.assertGreater(len(text.encode()), MAX_FILE_SIZE, f"{name} rotated before it was full")

        # Each file's entries are one run of the console's entries; the runs
        # follow each other without a gap, newest last, and the numbered
        # files were filled in the order 0, 1, 2, 0, ...
        console = entries_of_console(rt.lines)
        runs = {}
        for name, text in files.items():
            entries = entries_of_file(text)
            start = position(console, entries)
            self.assertGreaterEqual(start, 0, f"{name} holds entries the console did not show in that order")
            runs[name] = (start, start + len(entries))
        order = sorted(names, key=lambda n: runs[n][0])
        self.assertEqual(order[-1], "PlcLog.csv")
        for before, after in zip(order, order[1:]):
            self.assertEqual(runs[before][1], runs[after][0], f"entries lost between {before} and {after}")
        numbers = [int(re.match(r"PlcLog_(\d+)\.csv", n).group(1)) for n in order[:-1]]
        for older, newer in zip(numbers, numbers[1:]):
            self.assertEqual(newer, (older + 1) % MAX_FILES, f"rotation order {numbers}")

        # The shutdown is in the files up to the point where SysFile detaches
        # its back end (which file holds it depends on where the last
        # rotation fell).
        newest = [e[4] for name in order[-2:] for e in entries_of_file(files[name])]
        self.assertIn("CH_EXIT2 done", newest)


if __name__ == "__main__":
    unittest.main()
