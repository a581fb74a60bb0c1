"""End-to-end: the supervisor of the real ValdrinControl watches its
communication cycle. With "CommCycleTimeout" at 1 s the main task is held
(ptrace stops that one thread; the supervisor's check task runs on): the log
shows the "Comm Cycle" operation failed, and only it; once the main task runs
again the next list shows it alive."""

import ctypes
import os
import re
import time
import unittest

from runtime import READY, RuntimeTestCase

# The standard logger writes each entry to the console as it is added
# (LT_NORMAL | LT_NOT_DISABLEABLE | LT_DUMP_ALWAYS | LT_TIMESTAMP_RTC_HIGHRES),
# so that the check task's lines come out while the main task is held.
CONFIG = """[CmpLog]
Logger.0.Name=PlcLog
Logger.0.Type=0x2504
Logger.0.Backend.0.ClassId=0x0000010B
CmpSupervisor.Filter=0xFFFFFFFF

[CmpSupervisor]
CommCycleTimeout=1
"""

COMM_CYCLE = "CmpID=0x0000008f, ID=0x1,"
LIST_LINE = re.compile(r"\[(\d+)\] (?:Operation|\[WATCHDOG\]): CmpID=(0x[0-9a-f]{8}), ID=(0x[0-9a-f]+), "
                       r"enable=(\d+), alive=(\d+), timeout=(\d+)( \[FAILED\])?")
HOLD_ATTEMPTS = 3
HOLD_LIMIT = 15  # seconds one hold waits for the report

PTRACE_DETACH = 17
PTRACE_SEIZE = 0x4206
PTRACE_INTERRUPT = 0x4207
WALL = 0x40000000


class Tracer:
    """Stops and resumes one thread of a child process."""

    def __init__(self, tid):
        self.tid = tid
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
        self.libc.ptrace.restype = ctypes.c_long

    def call(self, request):
        if self.libc.ptrace(request, self.tid, None, None) != 0:
            raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))

    def hold(self):
        self.call(PTRACE_SEIZE)
        self.call(PTRACE_INTERRUPT)
        _, status = os.waitpid(self.tid, WALL)
        if not os.WIFSTOPPED(status):
            raise OSError("the thread did not stop")

    def release(self):
        self.call(PTRACE_DETACH)


class SupervisorTest(RuntimeTestCase):
    def operations(self, lines):
        """(line index, cmp id, id, enable, alive, failed) of every operation line of the supervisor's lists."""
        found = []
        for i, line in enumerate(lines):
            m = LIST_LINE.search(line)
            if m:
                found.append((i, m.group(2), m.group(3), int(m.group(4)), int(m.group(5)), bool(m.group(7))))
        return found

    def wait_for_cycle(self, rt, alive, after, limit=30):
        """Waits for a list line of the enabled "Comm Cycle" with that alive flag after the given line."""
        deadline = time.monotonic() + limit
        while True:
            for i, cmp, op, enable, is_alive, _ in self.operations(rt.lines):
                if i > after and (cmp, op, enable, is_alive) == ("0x0000008f", "0x1", 1, alive):
                    return i
            if time.monotonic() > deadline:
                return -1
            rt.wait_for("Operation:", timeout=0.5)

    def test_a_held_communication_cycle_fails_and_recovers(self):
        self.write_config(CONFIG)
        rt = self.start()
        self.assertTrue(rt.wait_for(READY), rt.console())
        self.assertGreaterEqual(self.wait_for_cycle(rt, 1, -1), 0, "the first cycle enables the operation:\n"
                                + rt.console())

        # A hold that caught the main task inside a lock keeps the check task
        # from logging too; such a hold is let go and tried again.
        tracer = Tracer(rt.proc.pid)
        reported = False
        for attempt in range(HOLD_ATTEMPTS):
            try:
                tracer.hold()
            except OSError as e:
                if attempt == 0:
                    self.skipTest(f"this host does not let the test hold a thread: {e}")
                raise
            reported = rt.wait_for("[FAILED]", timeout=HOLD_LIMIT)
            tracer.release()
            if reported:
                break
        self.assertTrue(reported, "the held cycle is reported:\n" + rt.console())
        failed_at = len(rt.lines) - 1
        self.assertIn(COMM_CYCLE, rt.lines[failed_at])
        self.assertIn("Class=4,", rt.lines[failed_at], "a failed operation is an error")

        # Recovered: a later list shows the cycle alive again.
        recovered_at = self.wait_for_cycle(rt, 1, failed_at)
        self.assertGreater(recovered_at, failed_at, "\n".join(rt.lines[failed_at:]))
        failed = [(cmp, op) for _, cmp, op, _, _, is_failed in self.operations(rt.lines) if is_failed]
        self.assertTrue(failed)
        self.assertEqual(set(failed), {("0x0000008f", "0x1")}, "only the cycle failed")

        self.assertEqual(rt.stop(), 0, "\n".join(rt.lines[-20:]))


if __name__ == "__main__":
    unittest.main()
