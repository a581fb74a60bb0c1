"""End-to-end: the real ValdrinControl writes its log into rotating log files
below the "$logfiles$" directory; with a small MaxFileSize the file rotates
through the numbered names, every file starts with the header, and the files
together hold an unbroken run of the entries the console shows."""

import errno
import os
import re
import subprocess
import time
import unittest

from runtime import READY, TIMEOUT, RuntimeTestCase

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


FULL_MEDIUM_CONFIG = """[CmpLog]
Logger.0.Name=PlcLog
Logger.0.Enable=1
Logger.0.MaxFileSize={max_file_size}
Logger.0.MaxFiles=3
Logger.0.Backend.0.ClassId=0x00000104
Logger.0.Backend.1.ClassId=0x0000010B ;console

[CmpSettings]
IsWriteProtected=0

[SysFile]
FilePath=/NAND/
"""
FULL_MEDIUM_LINE = "cannot write the log file /NAND/PlcLog.csv: free space"


class LogFilesOnAFullMediumTest(RuntimeTestCase):
    """The device's flash is a small file system of its own (a tmpfs mounted
    on the drive's folder), which a filler file fills up to the last byte."""

    def setUp(self):
        super().setUp()
        os.makedirs(self.path("NAND"))
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", self.path("NAND")],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest(f"a full medium needs a small file system of its own: cannot mount a tmpfs "
                          f"(run as root): {mounted.stderr.strip()}")
        self.mounted = True

    def tearDown(self):
        for runtime in self._runtimes:
            runtime.close()
        if getattr(self, "mounted", False):
            subprocess.run(["umount", self.path("NAND")], check=True)
        super().tearDown()

    def fill(self):
        with open(self.path("NAND", "filler"), "wb", buffering=0) as f:
            block = bytes(4096)
            while True:
                try:
                    f.write(block)
                except OSError as e:
                    self.assertEqual(e.errno, errno.ENOSPC)
                    break

    def log_files(self):
        """The text of the log files, oldest first (by their change times)."""
        names = [n for n in os.listdir(self.path("NAND")) if re.fullmatch(r"PlcLog(_\d+)?\.csv", n)]
        names.sort(key=lambda n: os.stat(self.path("NAND", n)).st_mtime_ns)
        return "".join(self.read(os.path.join("NAND", n)) for n in names)

    def test_log_file_on_a_full_medium(self):
        # A first run leaves a log file of more than the next run's MaxFileSize.
        self.write_config(FULL_MEDIUM_CONFIG.format(max_file_size=100000))
        self.run_until_ready()
        earlier = self.read(os.path.join("NAND", "PlcLog.csv"))
        self.assertGreater(len(earlier), 8000)

        # The next run starts on a full medium: the file is due to rotate, but
        # a new file would get no byte; the console says once why the log
        # file stays as it is.
        self.write_config(FULL_MEDIUM_CONFIG.format(max_file_size=8000))
        self.fill()
        rt = self.start()
        self.assertTrue(rt.wait_for(READY), rt.console())
        self.assertTrue(rt.index(FULL_MEDIUM_LINE) >= 0 or rt.wait_for(FULL_MEDIUM_LINE), rt.console())
        current = self.read(os.path.join("NAND", "PlcLog.csv"))
        self.assertTrue(current.startswith(earlier), "the log file lost what it held")
        self.assertEqual(current.count(READY), 1, "only the first run's start reached the file")
        self.assertFalse(os.path.exists(self.path("NAND", "PlcLog_0.csv")))

        # Room again: the entries kept meanwhile arrive, and the file rotates.
        os.remove(self.path("NAND", "filler"))
        deadline = time.monotonic() + TIMEOUT
        while self.log_files().count(READY) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(rt.stop(), 0, rt.console())
        self.assertEqual(sum(FULL_MEDIUM_LINE in line for line in rt.lines), 1, rt.console())
        text = self.log_files()
        self.assertTrue(text.startswith(earlier))
        for line in (READY, "VALDRIN Control shutdown...", "CH_EXIT2 done"):
            self.assertEqual(text.count(line), 2, line)
        self.assertTrue(os.path.exists(self.path("NAND", "PlcLog_0.csv")))
        broken = [line for line in text.splitlines() if not line.startswith(";") and not FILE_LINE.match(line)]
        self.assertEqual(broken, [])

if __name__ == "__main__":
    unittest.main()
