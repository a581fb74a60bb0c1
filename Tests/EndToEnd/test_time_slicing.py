"""End-to-end: time slicing in the real ValdrinControl. With "Internal" slicing
the tick task "Schedule" opens and closes the PLC windows, and the schedule
logger's file, written at shutdown, shows them in place of the plain ticks;
"SimulatedExternal" replaces the tick task and the task-gap task by
"SchedTickET" and the window source "TimesliceTestET"; a PLC window that is
no whole number of ticks is logged and the scheduler starts none of its
tasks. Every runtime ends cleanly on SIGTERM."""

import os
import time
import unittest

from runtime import READY, RuntimeTestCase
from test_scheduler import LOGGER, threads

FILES = "\n[SysFile]\nFilePath=/NAND/\nPlaceholderFilePath=/NAND/logs/, $logfiles$\n"


class TimeSlicingTest(RuntimeTestCase):
    def run_with(self, settings):
        """Starts the runtime with the scheduler's settings; its threads once it is ready."""
        self.write_config(LOGGER + "\n[CmpSchedule]\n" + settings + FILES)
        rt = self.start()
        self.assertTrue(rt.wait_for(READY), rt.console())
        return rt, threads(rt.proc.pid)

    def schedule_log(self):
        found = [os.path.join(d, n) for d, _, names in os.walk(self.device) for n in names
                 if n.startswith("ScheduleLog")]
        self.assertTrue(found, "no file of the schedule logger below the device")
        with open(found[0], errors="replace") as f:
            return f.read()

    def test_each_mode_runs_the_tasks_that_drive_its_windows(self):
        cases = [
            ("Internal", ("Schedule", "TaskGapTask"), ("SchedTickET", "TimesliceTestET")),
            ("SimulatedExternal", ("SchedTickET", "TimesliceTestET"), ("Schedule", "TaskGapTask")),
        ]
        for mode, present, absent in cases:
            with self.subTest(mode=mode):
                rt, names = self.run_with(f"Timeslicing.Mode={mode}\nTimeslicing.PlcSlicePercent=50\n"
                                          "EnableLogger=1\n")
                for name in present + ("SchedException",):
                    self.assertIn(name, names, sorted(names))
                for name in absent:
                    self.assertNotIn(name, names, sorted(names))
                time.sleep(0.2)  # windows for the logger to keep
                self.assertEqual(rt.stop(), 0, rt.console())
                text = self.schedule_log()
                for line in ("#### Timeslice Plc begin >>>>", "#### Timeslice Plc end <<<<"):
                    self.assertGreater(text.count(line), 10, line + "\n" + text[:2000])
                self.assertFalse("#### Schedule tick ####" in text, "the windows replace the plain ticks")

    def test_a_plc_window_that_does_not_fit_the_tick_stops_the_scheduler(self):
        rt, names = self.run_with("Timeslicing.Mode=Internal\nTimeslicing.PlcSliceUs=1500\n")
        self.assertIn("Plc timeslice is not a multiple of schedule interval: <timesliceplc>1500</timesliceplc> us, "
                      "<interval>1000</interval> us", rt.console())
        for name in ("Schedule", "SchedException", "TaskGapTask", "SchedTickET"):
            self.assertNotIn(name, names, sorted(names))
        self.assertEqual(rt.stop(), 0, rt.console())


if __name__ == "__main__":
    unittest.main()
