"""End-to-end: the device identity of the real ValdrinControl. The first
start of a fresh device generates a serial number from the random source
and keeps it in the configuration; every later start reports the same one;
a stored number that was damaged is reported and replaced."""

import os
import re
import shutil
import signal
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runtime import Runtime  # noqa: E402

BINARY = os.environ.get("VALDRIN_CONTROL", "")

CONFIG = os.path.join("NAND", ".private", "ValdrinControl.cfg")
REPORTED = re.compile(r"Cmp=SysTarget, .*Serial number <serial>([^<]*)</serial>")
STORED = re.compile(r"^SerialNumber=(.*)$", re.M)
GENERATED = re.compile(r"RTS-[0-9a-f]{16}")


class IdentityTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(BINARY and os.access(BINARY, os.X_OK), "VALDRIN_CONTROL must name the binary")
        self.device = tempfile.mkdtemp(prefix="valdrin-e2e-id-")
        self.runtime = None

    def tearDown(self):
        if self.runtime:
            self.runtime.kill()
        shutil.rmtree(self.device, ignore_errors=True)

    def run_runtime(self):
        """One start until ready and a stop; the console lines."""
        self.runtime = Runtime(self.device)
        ready = self.runtime.wait_for("VALDRIN Control ready")
        self.runtime.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.runtime.finish(), 0)
        self.runtime.proc.stdout.close()
        self.assertTrue(ready, "\n".join(self.runtime.lines))
        return self.runtime.lines

    def reported(self, lines):
        found = [m.group(1) for m in map(REPORTED.search, lines) if m]
        self.assertEqual(len(found), 1, "\n".join(lines))
        return found[0]

    def config(self):
        with open(os.path.join(self.device, CONFIG), newline="") as f:
            return f.read()

    def stored(self):
        return STORED.findall(self.config())

    def test_the_serial_number_is_made_once_and_kept(self):
        first = self.reported(self.run_runtime())
        self.assertRegex(first, GENERATED)
        self.assertEqual(self.stored(), [first], "kept in the configuration, once")
        for _ in range(2):
            self.assertEqual(self.reported(self.run_runtime()), first)
        self.assertEqual(self.stored(), [first])

    def test_a_damaged_serial_number_is_reported_and_replaced(self):
        first = self.reported(self.run_runtime())
        for damaged in ["RTS-0123", first.upper(), first + "7", "RTS-" + "\u00e4" * 16]:
            with self.subTest(damaged=damaged):
                text = self.config().replace("SerialNumber=" + self.stored()[0], "SerialNumber=" + damaged)
                with open(os.path.join(self.device, CONFIG), "w", newline="", encoding="utf-8") as f:
                    f.write(text)
                lines = self.run_runtime()
                self.assertTrue(any("Cmp=SysTarget" in line and "is damaged: replaced" in line for line in lines),
                                "\n".join(lines))
                replaced = self.reported(lines)
                self.assertRegex(replaced, GENERATED)
                self.assertNotEqual(replaced, first)
                self.assertEqual(self.stored(), [replaced])
                self.assertEqual(self.reported(self.run_runtime()), replaced, "the new number is kept")
                first = replaced

    def test_a_serial_number_of_another_form_is_kept(self):
        os.makedirs(os.path.join(self.device, "NAND", ".private"))
        with open(os.path.join(self.device, CONFIG), "w", newline="") as f:
            f.write("[SysTarget]\nSerialNumber=FAB 2024-0815\n")
        self.assertEqual(self.reported(self.run_runtime()), "FAB 2024-0815")
        self.assertEqual(self.stored(), ["FAB 2024-0815"])


if __name__ == "__main__":
    unittest.main()
