"""End-to-end: the real ValdrinControl runs with its exception handling and
its IEC helper library; with the runtime's fault handling in place it starts,
cycles and shuts down as before, and a fault signal that another process
sends is no fault of the runtime's: the process ends by it as any program
does, without being held or reported as an exception."""

import ctypes
import os
import signal
import unittest

from runtime import READY, RuntimeTestCase, binary, sanitized

SYS_TGKILL_X86_64 = 234


def signal_main_thread(pid, sig):
    """Sends the signal to the process's first thread. ThreadSanitizer holds a
    signal for a thread that waits in a raw futex call until that wait ends,
    which for a task waiting without limit is never; the first thread sleeps
    in calls it intercepts."""
    if os.uname().machine != "x86_64":
        os.kill(pid, sig)
        return
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.syscall(SYS_TGKILL_X86_64, pid, pid, int(sig)) != 0:
        raise OSError(ctypes.get_errno(), "tgkill")


class ExceptionsTest(RuntimeTestCase):
    def start_until_ready(self):
        rt = self.start()
        self.assertTrue(rt.wait_for(READY), rt.console())
        return rt

    def test_the_runtime_runs_and_stops_with_its_exception_handling(self):
        rt = self.start_until_ready()
        for component, cmp_id in (("SysExcept", "0x00000103"), ("SysInternalLib", "0x00000107")):
            self.assertGreaterEqual(rt.index(f"<cmp>{component}</cmp> init, <id>{cmp_id}</id>"), 0, rt.console())
        self.assertEqual(rt.stop(), 0, rt.console())
        self.assertGreaterEqual(rt.index("VALDRIN Control shutdown done"), 0)
        self.assertEqual([line for line in rt.lines if "EXCPT" in line or "OnFault" in line], [])

    @unittest.skipIf(binary("VALDRIN_SANITIZE").upper() == "THREAD",
                     "ThreadSanitizer defers a signal until its thread calls into it, which a waiting task may never do")
    def test_a_fault_signal_from_another_process_ends_the_runtime_like_any_program(self):
        for sig in (signal.SIGSEGV, signal.SIGBUS):
            with self.subTest(signal=sig.name):
                rt = self.start_until_ready()
                if sanitized():
                    signal_main_thread(rt.proc.pid, sig)
                    status = rt.finish()
                else:
                    status = rt.stop(sig)
                if sanitized():
                    # A sanitizer reports the signal itself, and aborts or
                    # exits with its failure status.
                    self.assertTrue(status in (-sig, -signal.SIGABRT) or status > 0, "\n".join(rt.lines[-20:]))
                else:
                    self.assertEqual(status, -sig, "\n".join(rt.lines[-20:]))
                self.assertEqual([line for line in rt.lines if "OnFault" in line or "halted" in line], [])


if __name__ == "__main__":
    unittest.main()
