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
LOG_INFO = "1"


class AuditTrailTest(RuntimeTestCase):
    def entries(self):
        with open(self.path(AUDIT_FILE), errors="replace") as f:
            text = f.read()
        self.assertIn(";<loggername>.Audit.log</loggername>", text)
        return [m.groups()[1:] for m in ENTRY.finditer(text)]

    def test_every_run_records_its_start_and_its_shutdown(self):
        startup = (AUDIT_TRAIL, LOG_INFO, "0", "0", "System, Startup")
        shutdown = (AUDIT_TRAIL, LOG_INFO, "0", "1", "System, Shutdown")
        self.run_until_ready()
        self.assertEqual(self.entries(), [startup, shutdown])
        second = self.run_until_ready()
        self.assertEqual(self.entries(), [startup, shutdown, startup, shutdown])
        # The audit trail's entries stay out of the standard log.
        self.assertFalse(any("System, Startup" in line for line in second.lines))


if __name__ == "__main__":
    unittest.main()
