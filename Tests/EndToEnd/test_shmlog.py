"""End-to-end: the real ValdrinControl keeps its log in the shared-memory ring
"ShmLog" when the standard logger lists the back end; a separate reader
process, which knows only the ring's layout, reads every entry in order. A
small ring wraps many times during start-up and shutdown and still holds an
unbroken run of the newest entries; a large one holds the header and all of
them."""

import json
import os
import subprocess
import sys
import unittest

from test_logfiles import CONSOLE_LINE
from runtime import RuntimeTestCase

READER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "shmlog_reader.py")
BYTES_PER_ENTRY = 152
# A line of the ring holds at most this many bytes, its line end included;
# the text of a longer entry is cut.
LINE_MAX = 127
# LT_NORMAL | LT_NOT_DISABLEABLE | LT_DUMP_ASYNC | LT_TIMESTAMP_US
TYPE = 0x344
PRINTF = 32


def config(max_entries):
    return f"""[CmpLog]
Logger.0.Name=PlcLog
Logger.0.Type={TYPE:#x}
Logger.0.MaxEntries={max_entries}
Logger.0.Backend.0.ClassId=0x00000110
Logger.0.Backend.1.ClassId=0x0000010B ;console

[CmpSettings]
IsWriteProtected=0

; No UDP interfaces: whether the host's ports 1740 to 1743 are free would
; decide how many lines of theirs come before the ring's end.
[CmpBlkDrvUdp]
MaxInterfaces=0
"""


def console_entries(lines):
    """The console's entries as (timestamp, class, error, info, text)."""
    found = []
    for line in lines:
        m = CONSOLE_LINE.match(line)
        if m:
            found.append((int(m.group(1)), int(m.group(2)), int(m.group(3)), int(m.group(4)), m.group(5)))
    return found


def run_position(console, ring):
    """Index at which the ring's entries occur in the console's as an unbroken
    run, else -1; the text of an entry that filled its line is the start of
    the console's text."""
    def same(shown, kept):
        entry, cut = kept
        return shown[:4] == entry[:4] and (shown[4].startswith(entry[4]) if cut else shown[4] == entry[4])
    for i in range(len(console) - len(ring) + 1):
        if all(same(console[i + k], ring[k]) for k in range(len(ring))):
            return i
    return -1


class ShmLogTest(RuntimeTestCase):
    def setUp(self):
        super().setUp()
        self.scope = f"e2e{os.getpid()}"
        self.segment = f"/dev/shm/valdrin.{self.scope}-ShmLog"

    def tearDown(self):
        super().tearDown()
        if os.path.exists(self.segment):
            os.unlink(self.segment)

    def run_runtime(self, max_entries):
        self.write_config(config(max_entries))
        rt = self.run_until_ready(env={"VALDRIN_SHM_SCOPE": self.scope})
        self.assertTrue(os.path.exists(self.segment), "the ring stays after the runtime ended")
        self.assertEqual(os.path.getsize(self.segment), max_entries * BYTES_PER_ENTRY)
        return rt

    def read_ring(self):
        out = subprocess.run([sys.executable, READER, self.segment], capture_output=True, text=True, check=True)
        rows = [json.loads(line) for line in out.stdout.splitlines()]
        header = [r["header"] for r in rows if "header" in r]
        self.placed = [(r["offset"], r["length"]) for r in rows if "header" not in r]
        entries = [(r["timestamp"], r["class"], r["error"], r["info"], r["text"]) for r in rows if "header" not in r]
        return header, entries

    def assert_unbroken_run(self, rt, entries):
        console = [e for e in console_entries(rt.lines) if e[1] != PRINTF]
        kept = [(e, length >= LINE_MAX) for e, (_, length) in zip(entries, self.placed) if e[1] != PRINTF]
        # The console shows the markers of warnings and errors on their own.
        ring = [((t, c, err, i, text.split(": ", 1)[1] if text.startswith(("**** ", "#### ", "!!!! ")) else text), cut)
                for ((t, c, err, i, text), cut) in kept]
        start = run_position(console, ring)
        self.assertGreaterEqual(start, 0, "the ring holds entries the console did not show in that order:\n"
                                + "\n".join(str(e) for e, _ in ring))
        return start

    def test_a_small_ring_wraps_and_keeps_the_newest_entries_in_order(self):
        # Whether one of the kept lines runs over the ring's end depends on
        # the lengths of the last lines written; one of a few small sizes
        # shows it.
        for max_entries in (2, 3, 4, 5):
            with self.subTest(max_entries=max_entries):
                if self.check_small_ring(max_entries):
                    return
        self.fail("no kept line wrapped in any of the small rings: " + str(self.placed))

    def check_small_ring(self, max_entries):
        """Runs with a small ring; whether a kept line ran over its end."""
        if os.path.exists(self.segment):
            os.unlink(self.segment)
        rt = self.run_runtime(max_entries)
        header, entries = self.read_ring()
        self.assertNotIn(";<loggername>PlcLog</loggername>", header, "the start of the ring was overwritten")
        self.assertGreaterEqual(len(entries), 4)
        timestamps = [e[0] for e in entries]
        self.assertEqual(timestamps, sorted(timestamps))
        start = self.assert_unbroken_run(rt, entries)
        self.assertGreater(start, 0, "older entries were overwritten")
        # Each line starts where the one before it ended, wrapping from the
        # end of the ring to its start.
        size = max_entries * BYTES_PER_ENTRY
        for (offset, length), (following, _) in zip(self.placed, self.placed[1:]):
            self.assertEqual(following, (offset + length) % size, self.placed)
        # The ring ends where SysShm detached its back end, at CH_EXIT.
        texts = [e[4] for e in entries]
        self.assertIn("CH_EXIT...", texts)
        self.assertNotIn("CH_EXIT done", texts)
        self.assertIn("CH_EXIT done", [e[4] for e in console_entries(rt.lines)])
        return (any(b < a for (a, _), (b, _) in zip(self.placed, self.placed[1:])) or
                any(offset + length > size for offset, length in self.placed))

    def test_a_large_ring_holds_the_header_and_every_entry(self):
        rt = self.run_runtime(max_entries=500)
        header, entries = self.read_ring()
        self.assertEqual(header[:3], [";" + "*" * 64, ";<loggername>PlcLog</loggername>", ";<logoptions>"])
        self.assertIn(";\t<timestamp>microseconds</timestamp>", header)
        self.assertEqual(header[-1], ";" + "*" * 64)
        start = self.assert_unbroken_run(rt, entries)
        self.assertEqual(start, 0, "the ring holds the entries from the first on")
        with open(self.segment, "rb") as f:
            ring = f.read()
        used = len(ring.rstrip(b" "))
        self.assertTrue(ring[:used].endswith(b"\r\n"))
        self.assertNotIn(b"\0", ring, "the unused rest is blanks")


if __name__ == "__main__":
    unittest.main()
