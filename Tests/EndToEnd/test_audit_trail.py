"""End-to-end: the audit trail of the real ValdrinControl. Each run writes
its start and its shutdown into the audit log file ".Audit.log" on the
device's flash, as system entries of the audit trail, in the format of the
runtime's log files; a later run appends to the same file. (The audit trail
runs here because the runtime adds its row after the controller's component
table, which does not start it.)"""

import os
import re
import unittest

from runtime import RuntimeTestCase

AUDIT_FILE = os.path.join("NAND", ".Audit.log")
# "<timestamp>, 0x<CmpId>, <class>, <error>, <info>, <text>"
ENTRY = re.compile(r"^(\S+), 0x([0-9a-f]{8}), (\d+), (\d+), (\d+), (.*)$", re.M)
AUDIT_TRAIL = "000000a1"
USER_MANAGER = "00000061"
LOG_INFO = "1"


class AuditTrailTest(RuntimeTestCase):
    def entries(self):
        with open(self.path(AUDIT_FILE), errors="replace") as f:
            text = f.read()
        self.assertIn(";<loggername>.Audit.log</loggername>", text)
        return [m.groups()[1:] for m in ENTRY.finditer(text)]

    @staticmethod
    def own(entries):
        """The audit trail's own entries; between start and shutdown the
        user manager records the objects that components add and remove."""
        others = {e[0] for e in entries} - {AUDIT_TRAIL, USER_MANAGER}
        assert not others, f"entries of {others}"
        return [e for e in entries if e[0] == AUDIT_TRAIL]

    def test_every_run_records_its_start_and_its_shutdown(self):
        startup = (AUDIT_TRAIL, LOG_INFO, "0", "0", "System, Startup")
        shutdown = (AUDIT_TRAIL, LOG_INFO, "0", "1", "System, Shutdown")
        self.run_until_ready()
        first = self.entries()
        self.assertEqual(self.own(first), [startup, shutdown])
        self.assertEqual((first[0], first[-1]), (startup, shutdown))
        second = self.run_until_ready()
        self.assertEqual(self.own(self.entries()), [startup, shutdown, startup, shutdown])
        self.assertEqual(self.entries()[:len(first)], first, "the second run appends")
        # The audit trail's entries stay out of the standard log.
        self.assertFalse(any("System, Startup" in line for line in second.lines))


if __name__ == "__main__":
    unittest.main()
