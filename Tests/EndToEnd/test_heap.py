"""End-to-end: the heap tracker of the real ValdrinControl. A start and a
stop leave no block behind (the garbage report at the last shutdown stage
lists none), with the cyclic check of every guard on as well, and nothing is
reported overwritten or freed twice meanwhile."""

import unittest

from runtime import READY, RuntimeTestCase

REPORTS = ("Garbage memory found", "Memory overwrite detected", "Memory double free detected",
           "Memory was overwritten!", "ASSERT:")


class HeapTest(RuntimeTestCase):
    def start_and_stop(self):
        rt = self.start()
        self.assertTrue(rt.wait_for(READY), rt.console())
        # Some communication cycles, each with the cyclic check when it is on.
        rt.wait_for("never printed", timeout=1)
        self.assertEqual(rt.stop(), 0, rt.console())
        self.assertGreaterEqual(rt.index("MainLoop exit done"), 0, rt.console())
        for report in REPORTS:
            self.assertEqual([line for line in rt.lines if report in line], [], report)
        return rt

    def test_start_and_stop_leave_no_garbage(self):
        self.start_and_stop()
        # Once more on the device the first run provisioned.
        self.start_and_stop()

    def test_cyclic_check_finds_nothing_in_a_sound_runtime(self):
        self.write_config("[CmpMemGC]\nEnableCyclicMemGcCheck=1\n\n[CmpLog]\nCmpMemGC.Filter=0xFFFFFFFF\n")
        self.start_and_stop()


if __name__ == "__main__":
    unittest.main()
