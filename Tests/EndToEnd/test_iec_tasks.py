"""End-to-end: the real ValdrinControl runs its IEC task component and its
scheduler: the supervisor lists the supervision of the I/O update, which the
IEC task component registers, among its operations (disabled until a task
must leave an I/O update), no registration failed, and the runtime ends
cleanly."""

import re
import unittest

from runtime import READY, RuntimeTestCase

# The standard logger writes each entry to the console as it is added, with
# the supervisor's lists of operations.
CONFIG = """[CmpLog]
Logger.0.Name=PlcLog
Logger.0.Type=0x2504
Logger.0.Backend.0.ClassId=0x0000010B
CmpSupervisor.Filter=0xFFFFFFFF
"""

IO_UPDATE = re.compile(r"\[\d+\] Operation: CmpID=0x00000011, ID=0x1, enable=0, alive=\d+, timeout=2000000")
DESCRIPTION = "Description=Supervision of a watchdog error during IO-update (IEC task must leave IO update)"


class IecTasksTest(RuntimeTestCase):

    def test_the_supervision_of_the_io_update_is_registered(self):
        self.write_config(CONFIG)
        rt = self.start()
        self.assertTrue(rt.wait_for(READY), rt.console())
        self.assertTrue(rt.wait_for(DESCRIPTION), rt.console())
        lines = [line for line in rt.lines if IO_UPDATE.search(line)]
        self.assertTrue(lines, "the operation of the IEC tasks, with WaitForStopTimeoutMs in µs:\n" + rt.console())
        self.assertNotIn("SupervisorOperationRegister failed", rt.console())
        self.assertEqual(rt.stop(), 0, rt.console())


if __name__ == "__main__":
    unittest.main()
