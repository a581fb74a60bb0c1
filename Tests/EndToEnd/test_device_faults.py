"""End-to-end: the real ValdrinControl on a device directory under faults:
a second runtime on the same directory, read-only storage and device files
it cannot use, a configuration with a MiB-long line, FIFOs where files
belong, and starts that fail. The runtime never hangs or aborts: it runs,
or it stops with a non-zero status and says why in its last lines."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runtime import TIMEOUT, Runtime, binary  # noqa: E402

BINARY = binary("VALDRIN_CONTROL")

CONFIG = "NAND/.private/ValdrinControl.cfg"
READY = "VALDRIN Control ready"
MIB = 1 << 20


class DeviceFaultsTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(BINARY and os.access(BINARY, os.X_OK), "VALDRIN_CONTROL must name the binary")
        self.device = tempfile.mkdtemp(prefix="valdrin-e2e-")
        self.runtimes = []

    def tearDown(self):
        for rt in self.runtimes:
            rt.kill()
            rt.proc.stdout.close()
        subprocess.run(["chmod", "-R", "u+rwX", self.device], check=False)
        shutil.rmtree(self.device, ignore_errors=True)

    def host(self, name):
        return os.path.join(self.device, name)

    def write(self, name, text):
        os.makedirs(os.path.dirname(self.host(name)), exist_ok=True)
        with open(self.host(name), "w", newline="") as f:
            f.write(text)

    def remove(self, name):
        path = self.host(name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.remove(path)

    def read(self, name):
        with open(self.host(name), newline="") as f:
            return f.read()

    def start(self, *args):
        rt = Runtime(self.device, args)
        self.runtimes.append(rt)
        return rt

    def run_until_ready(self, *args):
        """Starts the runtime, waits until it is ready, stops it with SIGTERM;
        its console lines."""
        rt = self.start(*args)
        ready = rt.wait_for(READY)
        rt.proc.send_signal(signal.SIGTERM)
        status = rt.finish()
        self.assertTrue(ready, "\n".join(rt.lines))
        self.assertEqual(status, 0, "\n".join(rt.lines))
        return rt.lines

    def assert_fails_saying(self, lines, status, *reasons):
        """A start that failed: a non-zero status (no signal), never ready,
        and each reason among its last lines."""
        console = "\n".join(lines)
        self.assertGreater(status, 0, console)
        self.assertFalse(any(READY in line for line in lines), console)
        last = "\n".join(lines[-8:])
        for reason in reasons:
            self.assertIn(reason, last, console)

    def provision(self):
        """A device that has run once: template, configuration, SRAM image."""
        self.run_until_ready()
        self.assertTrue(os.path.isfile(self.host("sram.bin")))
        return self.read(CONFIG)

    def test_a_second_runtime_on_the_device_is_refused(self):
        config = self.provision()
        first = self.start()
        self.assertTrue(first.wait_for(READY), "\n".join(first.lines))
        for _ in range(3):
            second = self.start()
            status = second.finish()
            self.assert_fails_saying(second.lines, status,
                                     f"the device directory {self.device} is in use by another runtime")
            self.assertFalse(any("MainLoop entered" in line for line in second.lines), "refused before it starts")
        self.assertIsNone(first.proc.poll(), "the first runtime runs on")
        first.proc.send_signal(signal.SIGTERM)
        self.assertEqual(first.finish(), 0)
        self.assertEqual(self.read(CONFIG), config)
        self.run_until_ready()  # the directory is free again once the first has ended

    def read_only_device(self):
        """Makes the provisioned device directory read-only for the runtime:
        a read-only bind mount in a mount namespace of its own when running as
        root (root passes file modes), file modes otherwise. The command that
        starts the binary on it."""
        if os.geteuid() != 0:
            subprocess.run(["chmod", "-R", "a-w", self.device], check=True)
            return [BINARY]
        if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
            self.skipTest("a read-only device directory needs a mount namespace when running as root")
        script = f'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" "$0" && exec "$1"'
        return ["unshare", "-m", "sh", "-c", script, self.device, BINARY]

    def run_to_end(self, command):
        env = dict(os.environ, VALDRIN_DEVICE_DIR=self.device)
        out = subprocess.run(command, env=env, cwd=self.device, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, errors="replace", timeout=TIMEOUT)
        return out.returncode, out.stdout.splitlines()

    def test_read_only_storage_stops_the_runtime_with_its_reason(self):
        config = self.provision()
        status, lines = self.run_to_end(self.read_only_device())
        self.assert_fails_saying(lines, status, f"the SRAM image {self.host('sram.bin')}",
                                 "CheckSuccess: task halted, error 1: the runtime stops")
        self.assertEqual(self.read(CONFIG), config)

    def test_device_files_the_board_cannot_use(self):
        """The SRAM image is a device the runtime cannot run without: it stops.
        Without its clock offset the board goes on with the host's time."""
        makers = [("a directory", os.mkdir), ("a link to /dev/null", lambda p: os.symlink("/dev/null", p)),
                  ("a FIFO", os.mkfifo)]
        for name, make in makers:
            with self.subTest(sram=name):
                self.remove("sram.bin")
                make(self.host("sram.bin"))
                rt = self.start()
                status = rt.finish()
                self.assert_fails_saying(rt.lines, status, f"the SRAM image {self.host('sram.bin')}",
                                         "the runtime stops")
        self.remove("sram.bin")
        for offset in ("dir", "-99999999999999999999", "-9000000000000000000"):
            with self.subTest(offset=offset):
                self.remove("rtc-offset")
                if offset == "dir":
                    os.mkdir(self.host("rtc-offset"))
                else:
                    self.write("rtc-offset", offset)
                lines = self.run_until_ready()
                said = [line for line in lines if self.host("rtc-offset") in line]
                self.assertTrue(said, "\n".join(lines))

    def test_a_long_line_does_not_hold_up_the_start(self):
        config = self.provision()
        brackets = "[" * MIB
        self.write(CONFIG, config.replace("[CmpLog]\n", f"[CmpLog]\n; {brackets}\nNote={brackets}\n", 1))
        lines = self.run_until_ready()
        self.assertFalse(any("Cannot find configuration" in line for line in lines))

    def test_fifos_where_files_belong(self):
        self.provision()
        # The log file: the runtime runs, and the FIFO is left alone.
        log = self.host("NAND/PlcLog.csv")
        os.remove(log)
        os.mkfifo(log)
        self.run_until_ready()
        # A referenced file: said, and the runtime runs on without it.
        config = self.read(CONFIG)
        self.write(CONFIG, config.replace("[CmpSettings]\n", "[CmpSettings]\nFileReference.0=Extra.cfg, Net\n", 1))
        os.mkfifo(self.host("NAND/.private/Extra.cfg"))
        lines = self.run_until_ready()
        self.assertTrue(any("Cannot read <file>/NAND/.private/Extra.cfg</file>" in line for line in lines),
                        "\n".join(lines))
        # The configuration itself: the start fails at once, and says why.
        os.remove(self.host(CONFIG))
        os.mkfifo(self.host(CONFIG))
        rt = self.start()
        status = rt.finish()
        self.assert_fails_saying(rt.lines, status, "Cannot read <file>/NAND/.private/ValdrinControl.cfg</file>",
                                 "Cannot find configuration <file>/NAND/.private/ValdrinControl.cfg</file>")
        self.assertTrue(os.path.exists(self.host(CONFIG)) and not os.path.isfile(self.host(CONFIG)),
                        "the FIFO is not replaced by the template")

    def test_a_failed_start_ends_with_its_reason(self):
        def link_out_of_the_drive():
            os.symlink("/etc/hostname", self.host(CONFIG))

        cases = [
            ("no configuration", ["/sdc/ValdrinControl.cfg"], None,
             "Cannot find configuration <file>/sdc/ValdrinControl.cfg</file>"),
            ("a configuration that is a link out of its drive", [], link_out_of_the_drive,
             "Cannot read <file>/NAND/.private/ValdrinControl.cfg</file>"),
        ]
        for name, args, make, reason in cases:
            with self.subTest(name):
                os.makedirs(self.host("NAND/.private"), exist_ok=True)
                self.remove(CONFIG)
                if make:
                    make()
                rt = self.start(*args)
                status = rt.finish()
                self.assert_fails_saying(rt.lines, status, "*** Start failed: " + reason,
                                         "*** Start failed: CMInit() returns 1, exit status 1")
                self.assertEqual(rt.lines[-1], "*** Start failed: CMInit() returns 1, exit status 1")
                self.assertGreater(rt.index("*** Start failed"), rt.index("MainLoop exit done"))
        self.assertTrue(os.path.islink(self.host(CONFIG)), "the link is not replaced by the template")


if __name__ == "__main__":
    unittest.main()
