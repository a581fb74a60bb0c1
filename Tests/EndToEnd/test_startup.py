"""End-to-end: the real ValdrinControl starts on a fresh device directory,
cycles, and shuts down through the exit path on SIGTERM and SIGINT."""

import os
import signal
import unittest

from runtime import READY, RuntimeTestCase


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
        self.assertEqual(rt.finish(), 0)
        self.assert_in_order(rt, ["MainLoop entered", "*** ERROR: CMInit() returns 1!", "MainLoop exit received...",
                                  "MainLoop exit done"])
        self.assertGreaterEqual(rt.index("Cannot find configuration <file>/sdc/ValdrinControl.cfg</file>"), 0,
                                rt.console())


if __name__ == "__main__":
    unittest.main()
