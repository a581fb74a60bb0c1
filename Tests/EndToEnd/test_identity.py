"""End-to-end: the device identity of the real ValdrinControl. The first
start of a fresh device generates a serial number from the random source
and keeps it in the configuration; every later start reports the same one;
a stored number that was damaged is reported and replaced."""

import re
import unittest

from runtime import CONFIG, RuntimeTestCase

REPORTED = re.compile(r"Cmp=SysTarget, .*Serial number <serial>([^<]*)</serial>")
STORED = re.compile(r"^SerialNumber=(.*)$", re.M)
GENERATED = re.compile(r"RTS-[0-9a-f]{16}")


class IdentityTest(RuntimeTestCase):
    def run_runtime(self):
        """One start until ready and a stop; the console lines."""
        return self.run_until_ready().lines

    def reported(self, lines):
        found = [m.group(1) for m in map(REPORTED.search, lines) if m]
        self.assertEqual(len(found), 1, "\n".join(lines))
        return found[0]

    def config(self):
        return self.read(CONFIG)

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
                self.write_config(text)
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
        self.write_config("[SysTarget]\nSerialNumber=FAB 2024-0815\n")
        self.assertEqual(self.reported(self.run_runtime()), "FAB 2024-0815")
        self.assertEqual(self.stored(), ["FAB 2024-0815"])


if __name__ == "__main__":
    unittest.main()
