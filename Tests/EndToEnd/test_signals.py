"""End-to-end: what the host's signals do to the real ValdrinControl. Every
signal that ends the runtime ends it through the exit stages, also one that
arrives while the process is still starting; a console whose reader went
away (`ValdrinControl | head -1`) stops the console output and nothing else."""

import os
import signal
import subprocess
import time
import unittest

from runtime import READY, TIMEOUT, RuntimeTestCase, binary

LOG_FILE = os.path.join("NAND", "PlcLog.csv")
EXIT_LINES = ["MainLoop exit received...", "VALDRIN Control shutdown...", "VALDRIN Control shutdown done",
              "MainLoop exit done"]


class SignalsTest(RuntimeTestCase):
    def spawn(self, **kwargs):
        """The runtime on the device directory, as a plain process."""
        env = {**os.environ, "VALDRIN_DEVICE_DIR": self.device}
        proc = subprocess.Popen([binary("VALDRIN_CONTROL")], env=env, cwd=self.device, **kwargs)

        def end():
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.addCleanup(end)
        return proc

    def log_file(self):
        try:
            return self.read(LOG_FILE)
        except FileNotFoundError:
            return ""

    def wait_for_log_file(self, text, proc):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline and proc.poll() is None:
            if text in self.log_file():
                return True
            time.sleep(0.05)
        return False

    def assert_exit_stages(self, rt):
        positions = [rt.index(t) for t in EXIT_LINES]
        self.assertTrue(all(p >= 0 for p in positions), rt.console())
        self.assertEqual(positions, sorted(positions), rt.console())

    def test_a_console_reader_that_goes_away_stops_only_the_console(self):
        # ValdrinControl | head -1: the reader takes the first line and ends.
        proc = self.spawn(stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        head = subprocess.Popen(["head", "-1"], stdin=proc.stdout, stdout=subprocess.PIPE, text=True)
        proc.stdout.close()
        first, _ = head.communicate(timeout=TIMEOUT)
        self.assertEqual(first, "MainLoop entered\n")
        # The start goes on with its console lines going nowhere; the log
        # file still gets every entry, and says once that the console stopped.
        self.assertTrue(self.wait_for_log_file(READY, proc), f"status {proc.poll()}\n{self.log_file()}")
        self.assertIsNone(proc.poll())
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=TIMEOUT), 0)
        log = self.log_file()
        self.assertEqual(log.count("Console output stopped: its reader has gone"), 1, log)
        self.assertLess(log.index(READY), log.index("VALDRIN Control shutdown..."))

    def test_signals_that_end_the_runtime_end_it_through_the_exit_stages(self):
        # SIGHUP as a service manager's stop; the others are used by nothing
        # in the runtime and would otherwise end it without its exit stages.
        for sig in (signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGVTALRM,
                    signal.SIGIO, signal.SIGPWR, signal.SIGRTMIN + 1, signal.SIGRTMAX):
            with self.subTest(signal=sig):
                self.assert_exit_stages(self.run_until_ready(sig=sig))

    def test_sigpipe_is_ignored(self):
        rt = self.start()
        self.assertTrue(rt.wait_for(READY), rt.console())
        # Both pending at once are delivered in the order of their numbers:
        # SIGPIPE first, which must leave the runtime to the SIGTERM.
        os.kill(rt.proc.pid, signal.SIGSTOP)
        os.kill(rt.proc.pid, signal.SIGPIPE)
        os.kill(rt.proc.pid, signal.SIGTERM)
        os.kill(rt.proc.pid, signal.SIGCONT)
        self.assertEqual(rt.finish(), 0, rt.console())
        self.assert_exit_stages(rt)

    def test_a_stop_request_right_after_the_device_is_claimed_ends_through_the_exit_path(self):
        # The first thing the runtime does with the device directory is to
        # claim it and make the drives' folders; a stop request then is sent
        # as soon as the folder appears, before start-up has gone further.
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                for entry in os.listdir(self.device):
                    subprocess.run(["rm", "-rf", os.path.join(self.device, entry)], check=True)
                proc = self.spawn(stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                drive = self.path("NAND")
                deadline = time.monotonic() + TIMEOUT
                while not os.path.isdir(drive) and time.monotonic() < deadline and proc.poll() is None:
                    pass
                proc.send_signal(sig)
                console, _ = proc.communicate(timeout=TIMEOUT)
                self.assertEqual(proc.returncode, 0, console)
                self.assertIn("MainLoop exit done", console)


if __name__ == "__main__":
    unittest.main()
