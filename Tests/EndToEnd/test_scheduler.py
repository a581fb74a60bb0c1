"""End-to-end: the scheduler of the real ValdrinControl runs its tick task
"Schedule", its exception task "SchedException" and "TaskGapTask", and the
supervisor watches the tick as operation 1 of the scheduler: held (ptrace
stops that one thread), the "Scheduler Tick" operation fails, and once the
tick runs again a later list shows it alive. With the task supervisor
"WatchdogTimer", for which this system has no timer, there is no tick task
and the scheduler says so. With EnableLogger the schedule logger
"ScheduleLog" keeps the ticks and writes its file at shutdown. The runtime
ends cleanly on SIGTERM."""

import os
import time
import unittest

from runtime import READY, RuntimeTestCase
from test_supervisor import LIST_LINE, Tracer

LOGGER = """[CmpLog]
Logger.0.Name=PlcLog
Logger.0.Type=0x2504
Logger.0.Backend.0.ClassId=0x0000010B
CmpSupervisor.Filter=0xFFFFFFFF
"""

# A supervision time of 200 ticks, so that a loaded host does not fail it.
CONFIG = LOGGER + """
[CmpSchedule]
SupervisorTimeoutMultiplier=200
"""

SCHEDULER = "0x00000019"
HOLD_LIMIT = 15  # seconds one hold waits for the report


def threads(pid):
    """{thread name: thread id} of the process."""
    found = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                found[f.read().strip()] = int(tid)
        except OSError:
            pass
    return found


class SchedulerTest(RuntimeTestCase):
    def tick_lines(self, rt, after=-1):
        """(index, enable, alive, failed) of the list lines of the tick's operation after the given line."""
        found = []
        for i, line in enumerate(rt.lines):
            m = LIST_LINE.search(line)
            if i > after and m and m.group(2) == SCHEDULER and m.group(3) == "0x1":
                found.append((i, int(m.group(4)), int(m.group(5)), bool(m.group(7))))
        return found

    def wait_for_tick(self, rt, predicate, after=-1, limit=30):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            for entry in self.tick_lines(rt, after):
                if predicate(entry):
                    return entry[0]
            rt.wait_for("Operation:", timeout=0.5)
        return -1

    def test_the_tick_runs_and_is_supervised(self):
        self.write_config(CONFIG)
        rt = self.start()
        self.assertTrue(rt.wait_for(READY), rt.console())
        self.assertTrue(rt.wait_for("Description=Scheduler Tick"), rt.console())
        self.assertIn("timeout=200000", [line for line in rt.lines if "CmpID=0x00000019, ID=0x1" in line][-1])
        self.assertNotIn("scheduler is not supervised", rt.console())
        enabled = self.wait_for_tick(rt, lambda e: e[1] == 1 and e[2] == 1)
        self.assertGreaterEqual(enabled, 0, "the first tick enables its operation:\n" + rt.console())
        names = threads(rt.proc.pid)
        for name in ("Schedule", "SchedException", "TaskGapTask"):
            self.assertIn(name, names, sorted(names))

        tracer = Tracer(names["Schedule"])
        try:
            tracer.hold()
        except OSError as e:
            self.skipTest(f"this host does not let the test hold a thread: {e}")
        failed = self.wait_for_tick(rt, lambda e: e[3], after=enabled, limit=HOLD_LIMIT)
        tracer.release()
        self.assertGreaterEqual(failed, 0, "the held tick is reported:\n" + rt.console())
        self.assertIn("Class=4,", rt.lines[failed], "a failed operation is an error")
        recovered = self.wait_for_tick(rt, lambda e: e[1] == 1 and e[2] == 1 and not e[3], after=failed)
        self.assertGreater(recovered, failed, "\n".join(rt.lines[failed:]))
        self.assertEqual(rt.stop(), 0, "\n".join(rt.lines[-20:]))

    def test_without_a_watchdog_timer_there_is_no_tick(self):
        self.write_config(LOGGER + "\n[CmpSchedule]\nScheduling.TaskSupervisor=WatchdogTimer\n")
        rt = self.start()
        # Logged as the scheduler's tasks start, before the runtime is ready.
        self.assertTrue(rt.wait_for("unable to start watchdogtimer - watchdog will not work"), rt.console())
        self.assertTrue(rt.wait_for(READY), rt.console())
        names = threads(rt.proc.pid)
        self.assertNotIn("Schedule", names, sorted(names))
        self.assertIn("SchedException", names, sorted(names))
        self.assertEqual(rt.stop(), 0, rt.console())

    def test_the_schedule_logger_keeps_the_ticks_and_writes_its_file_at_shutdown(self):
        self.write_config(LOGGER + "\n[CmpSchedule]\nEnableLogger=1\n\n[SysFile]\nFilePath=/NAND/\n"
                          "PlaceholderFilePath=/NAND/logs/, $logfiles$\n")
        rt = self.start()
        self.assertTrue(rt.wait_for(READY), rt.console())
        time.sleep(0.2)  # a few ticks for the logger to keep
        self.assertEqual(rt.stop(), 0, rt.console())
        found = [os.path.join(d, n) for d, _, names in os.walk(self.device) for n in names
                 if n.startswith("ScheduleLog")]
        self.assertTrue(found, "no file of the schedule logger below the device")
        with open(found[0], errors="replace") as f:
            text = f.read()
        self.assertIn("<loggername>ScheduleLog</loggername>", text)
        self.assertIn("#### Schedule tick ####", text)
        self.assertNotIn("#### Schedule tick ####", rt.console(), "the standard log has no trace lines")


if __name__ == "__main__":
    unittest.main()
