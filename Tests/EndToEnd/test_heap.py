"""End-to-end: the heap tracker of the real ValdrinControl. A start and a
stop leave no block behind (the garbage report at the last shutdown stage
lists none), with the cyclic check of every guard on as well, and nothing is
reported overwritten or freed twice meanwhile."""

import os
import shutil
import signal
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_startup import BINARY, Runtime  # noqa: E402

REPORTS = ("Garbage memory found", "Memory overwrite detected", "Memory double free detected",
           "Memory was overwritten!", "ASSERT:")


class HeapTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(BINARY and os.access(BINARY, os.X_OK), "VALDRIN_CONTROL must name the binary")
        self.device = tempfile.mkdtemp(prefix="valdrin-e2e-heap-")
        self.runtime = None

    def tearDown(self):
        if self.runtime:
            self.runtime.kill()
            self.runtime.proc.stdout.close()
        shutil.rmtree(self.device, ignore_errors=True)

    def start_and_stop(self):
        rt = self.runtime = Runtime(self.device)
        self.assertTrue(rt.wait_for("VALDRIN Control ready"), "\n".join(rt.lines))
        # Some communication cycles, each with the cyclic check when it is on.
        rt.wait_for("never printed", timeout=1)
        rt.proc.send_signal(signal.SIGTERM)
        self.assertEqual(rt.finish(), 0, "\n".join(rt.lines[-20:]))
        self.assertGreaterEqual(rt.index("MainLoop exit done"), 0, "\n".join(rt.lines[-20:]))
        for report in REPORTS:
            self.assertEqual([line for line in rt.lines if report in line], [], report)
        return rt

    def test_start_and_stop_leave_no_garbage(self):
        self.start_and_stop()
        # Once more on the device the first run provisioned.
        self.start_and_stop()

    def test_cyclic_check_finds_nothing_in_a_sound_runtime(self):
        os.makedirs(os.path.join(self.device, "NAND", ".private"))
        with open(os.path.join(self.device, "NAND", ".private", "ValdrinControl.cfg"), "w") as f:
            f.write("[CmpMemGC]\nEnableCyclicMemGcCheck=1\n\n[CmpLog]\nCmpMemGC.Filter=0xFFFFFFFF\n")
        self.start_and_stop()


if __name__ == "__main__":
    unittest.main()
