"""End-to-end: the real ValdrinControl starts on a fresh device directory,
cycles, and shuts down through the exit path on SIGTERM and SIGINT."""

import os
import queue
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

BINARY = os.environ.get("VALDRIN_CONTROL", "")
TIMEOUT = 30


class Runtime:
    """One run of the binary with its console read line by line."""

    def __init__(self, device_dir, args=()):
        env = dict(os.environ, VALDRIN_DEVICE_DIR=device_dir)
        self.proc = subprocess.Popen([BINARY, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     env=env, cwd=device_dir, text=True, errors="replace")
        self.lines = []
        self._queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self._queue.put(line.rstrip("\r\n"))
        self._queue.put(None)

    def wait_for(self, text, timeout=TIMEOUT):
        """Reads the console until a line contains text; True when it came."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self._queue.get(timeout=deadline - time.monotonic())
            except queue.Empty:
                break
            if line is None:
                return False
            self.lines.append(line)
            if text in line:
                return True
        return False

    def finish(self, timeout=TIMEOUT):
        """Waits for the process to end and collects the rest of its console."""
        status = self.proc.wait(timeout=timeout)
        while True:
            line = self._queue.get(timeout=timeout)
            if line is None:
                break
            self.lines.append(line)
        return status

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def index(self, text):
        for i, line in enumerate(self.lines):
            if text in line:
                return i
        return -1


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(BINARY and os.access(BINARY, os.X_OK), "VALDRIN_CONTROL must name the binary")
        self.device = tempfile.mkdtemp(prefix="valdrin-e2e-")
        self.runtime = None

    def tearDown(self):
        if self.runtime:
            self.runtime.kill()
        shutil.rmtree(self.device, ignore_errors=True)

    def start(self, *args):
        self.runtime = Runtime(self.device, args)
        return self.runtime

    def assert_in_order(self, rt, texts):
        positions = [rt.index(t) for t in texts]
        for text, pos in zip(texts, positions):
            self.assertGreaterEqual(pos, 0, f"missing on the console: {text!r}\n" + "\n".join(rt.lines))
        self.assertEqual(positions, sorted(positions), "console lines out of order")

    def stop_with(self, sig):
        rt = self.start()
        self.assertTrue(rt.wait_for("MainLoop entered"), "\n".join(rt.lines))
        self.assertTrue(rt.wait_for("VALDRIN Control ready"), "\n".join(rt.lines))
        rt.proc.send_signal(sig)
        self.assertEqual(rt.finish(), 0)
        self.assert_in_order(rt, ["MainLoop entered", "VALDRIN Control ready", "MainLoop exit received...",
                                  "VALDRIN Control shutdown...", "VALDRIN Control shutdown done",
                                  "MainLoop exit done"])
        return rt

    def test_fresh_device_starts_and_stops_on_sigterm(self):
        rt = self.stop_with(signal.SIGTERM)
        ready = rt.lines[rt.index("VALDRIN Control ready")]
        self.assertIn("Cmp=CM, Class=1", ready)  # a log line, through the console back end
        self.assertTrue(os.path.isfile(os.path.join(self.device, "NAND", "Master.cfg")),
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
                                "\n".join(rt.lines))

    def test_a_signal_during_start_up_ends_through_the_exit_path(self):
        # The P switch holds the process during start-up; SIGTERM arrives then.
        os.makedirs(os.path.join(self.device, "sdc"), exist_ok=True)
        with open(os.path.join(self.device, "sdc", "startup.cfg"), "w") as f:
            f.write("P\n")
        rt = self.start()
        self.assertTrue(rt.wait_for("*** Debug Mode *** Waiting for debug connection"), "\n".join(rt.lines))
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            with open(f"/proc/{rt.proc.pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "T":
                    break
            time.sleep(0.01)
        rt.proc.send_signal(signal.SIGTERM)
        os.kill(rt.proc.pid, signal.SIGCONT)
        self.assertEqual(rt.finish(), 0, "\n".join(rt.lines))
        self.assert_in_order(rt, ["MainLoop entered", "MainLoop exit received...", "MainLoop exit done"])


if __name__ == "__main__":
    unittest.main()
