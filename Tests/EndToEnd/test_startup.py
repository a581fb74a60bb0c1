"""End-to-end: the real ValdrinControl starts on a fresh device directory,
cycles, and shuts down through the exit path on SIGTERM and SIGINT."""

import os
import signal
import time
import unittest

from runtime import READY, TIMEOUT, RuntimeTestCase


class StartupTest(RuntimeTestCase):
    def assert_in_order(self, rt, texts):
        positions = [rt.index(t) for t in texts]
        for text, pos in zip(texts, positions):
            self.assertGreaterEqual(pos, 0, f"missing on the console: {text!r}\n" + rt.console())
        self.assertEqual(positions, sorted(positions), "console lines out of order")

    def stop_with(self, sig):
        rt = self.start()
        self.assertTrue(rt.wait_for("MainLoop entered"), rt.console())
        self.assertTrue(rt.wait_for(READY), rt.console())
        self.assertEqual(rt.stop(sig), 0)
        self.assert_in_order(rt, ["MainLoop entered", "VALDRIN Control ready", "MainLoop exit received...",
                                  "VALDRIN Control shutdown...", "VALDRIN Control shutdown done",
                                  "MainLoop exit done"])
        return rt

    def test_fresh_device_starts_and_stops_on_sigterm(self):
        rt = self.stop_with(signal.SIGTERM)
        ready = rt.lines[rt.index("VALDRIN Control ready")]
        self.assertIn("Cmp=CM, Class=1", ready)  # a log line, through the console back end
        self.assertTrue(os.path.isfile(self.path("NAND", "Master.cfg")),
                        "the factory template is provisioned")
        self.assertEqual(rt.index("Cannot find configuration"), -1)

    def test_sigint_takes_the_same_exit_path(self):
        self.stop_with(signal.SIGINT)

    def test_no_configuration_ends_through_the_exit_path(self):
        # A configuration on the SD card, which holds neither it nor a template.
        rt = self.start("/sdc/ValdrinControl.cfg")
        self.assertEqual(rt.finish(), 1)
        self.assert_in_order(rt, ["MainLoop entered", "*** ERROR: CMInit() returns 1!", "MainLoop exit received...",
                                  "MainLoop exit done", "*** Start failed: CMInit() returns 1, exit status 1"])
        self.assertGreaterEqual(rt.index("Cannot find configuration <file>/sdc/ValdrinControl.cfg</file>"), 0,
                                rt.console())

    def test_a_signal_during_start_up_ends_through_the_exit_path(self):
        # The P switch holds the process during start-up; SIGTERM arrives then.
        self.write("sdc/startup.cfg", "P\n")
        rt = self.start()
        self.assertTrue(rt.wait_for("*** Debug Mode *** Waiting for debug connection"), rt.console())
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            with open(f"/proc/{rt.proc.pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "T":
                    break
            time.sleep(0.01)
        rt.proc.send_signal(signal.SIGTERM)
        os.kill(rt.proc.pid, signal.SIGCONT)
        self.assertEqual(rt.finish(), 0, rt.console())
        self.assert_in_order(rt, ["MainLoop entered", "MainLoop exit received...", "MainLoop exit done"])


if __name__ == "__main__":
    unittest.main()
