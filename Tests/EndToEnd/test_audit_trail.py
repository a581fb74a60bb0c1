"""End-to-end: the audit trail of the real ValdrinControl. Each run writes
its start and its shutdown into the audit log file ".Audit.log" on the
device's flash, as system entries of the audit trail, in the format of the
runtime's log files; a later run appends to the same file."""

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

AUDIT_FILE = os.path.join("NAND", ".Audit.log")
# "<timestamp>, 0x<CmpId>, <class>, <error>, <info>, <text>"
ENTRY = re.compile(r"^(\S+), 0x([0-9a-f]{8}), (\d+), (\d+), (\d+), (.*)$", re.M)
AUDIT_TRAIL = "000000a1"
LOG_INFO = "1"


class AuditTrailTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(BINARY and os.access(BINARY, os.X_OK), "VALDRIN_CONTROL must name the binary")
        self.device = tempfile.mkdtemp(prefix="valdrin-e2e-audit-")
        self.runtime = None

    def tearDown(self):
        if self.runtime:
            self.runtime.kill()
        shutil.rmtree(self.device, ignore_errors=True)

    def run_runtime(self):
        self.runtime = Runtime(self.device)
        ready = self.runtime.wait_for("VALDRIN Control ready")
        self.runtime.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.runtime.finish(), 0)
        self.runtime.proc.stdout.close()
        self.assertTrue(ready, "\n".join(self.runtime.lines))

    def entries(self):
        with open(os.path.join(self.device, AUDIT_FILE), errors="replace") as f:
            text = f.read()
        self.assertIn(";<loggername>.Audit.log</loggername>", text)
        return [m.groups()[1:] for m in ENTRY.finditer(text)]

    def test_every_run_records_its_start_and_its_shutdown(self):
        startup = (AUDIT_TRAIL, LOG_INFO, "0", "0", "System, Startup")
        shutdown = (AUDIT_TRAIL, LOG_INFO, "0", "1", "System, Shutdown")
        self.run_runtime()
        self.assertEqual(self.entries(), [startup, shutdown])
        self.run_runtime()
        self.assertEqual(self.entries(), [startup, shutdown, startup, shutdown])
        # The audit trail's entries stay out of the standard log.
        self.assertFalse(any("System, Startup" in line for line in self.runtime.lines))


if __name__ == "__main__":
    unittest.main()
