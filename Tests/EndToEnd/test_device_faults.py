"""End-to-end: the real ValdrinControl on a device directory under faults:
a second runtime on the same directory, read-only storage and device files
it cannot use, a configuration with a MiB-long line, FIFOs where files
belong, and starts that fail. The runtime never hangs or aborts: it runs,
or it stops with a non-zero status and says why in its last lines."""

import os
import shutil
import subprocess
import time
import unittest

from runtime import CONFIG, READY, TIMEOUT, RuntimeTestCase

MIB = 1 << 20


class DeviceFaultsTest(RuntimeTestCase):
    def tearDown(self):
        # A test may leave the device directory read-only.
        subprocess.run(["chmod", "-R", "u+rwX", self.device], check=False)
        super().tearDown()

    def remove(self, name):
        path = self.path(name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.remove(path)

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
        """A device that has run once: template, configuration, SRAM image,
        and the TLS certificate that the first cycles make."""
        runtime = self.start()
        self.assertTrue(runtime.wait_for(READY), runtime.console())
        deadline = time.monotonic() + TIMEOUT
        while "CertificateHash=" not in self.read(CONFIG) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertIn("CertificateHash=", self.read(CONFIG))
        self.assertEqual(runtime.stop(), 0, runtime.console())
        self.assertTrue(os.path.isfile(self.path("sram.bin")))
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
        self.assertEqual(first.stop(), 0)
        self.assertEqual(self.read(CONFIG), config)
        self.run_until_ready()  # the directory is free again once the first has ended

    def read_only_device(self):
        """Makes the provisioned device directory read-only for the runtime:
        a read-only bind mount in a mount namespace of its own when running as
        root (root passes file modes), file modes otherwise. The command that
        starts the binary on it."""
        control = self.tool("VALDRIN_CONTROL")
        if os.geteuid() != 0:
            subprocess.run(["chmod", "-R", "a-w", self.device], check=True)
            return [control]
        if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
            self.skipTest("a read-only device directory needs a mount namespace when running as root")
        script = f'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" "$0" && exec "$1"'
        return ["unshare", "-m", "sh", "-c", script, self.device, control]

    def run_to_end(self, command):
        """Runs the command on the device directory to its end; its status and console lines."""
        rt = self.start(*command[1:], program=command[0])
        return rt.finish(), rt.lines

    def test_read_only_storage_stops_the_runtime_with_its_reason(self):
        config = self.provision()
        status, lines = self.run_to_end(self.read_only_device())
        self.assert_fails_saying(lines, status, f"the SRAM image {self.path('sram.bin')}",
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
                make(self.path("sram.bin"))
                rt = self.start()
                status = rt.finish()
                self.assert_fails_saying(rt.lines, status, f"the SRAM image {self.path('sram.bin')}",
                                         "the runtime stops")
        self.remove("sram.bin")
        for offset in ("dir", "-99999999999999999999", "-9000000000000000000"):
            with self.subTest(offset=offset):
                self.remove("rtc-offset")
                if offset == "dir":
                    os.mkdir(self.path("rtc-offset"))
                else:
                    self.write("rtc-offset", offset)
                lines = self.run_until_ready().lines
                said = [line for line in lines if self.path("rtc-offset") in line]
                self.assertTrue(said, "\n".join(lines))

    def test_a_long_line_does_not_hold_up_the_start(self):
        config = self.provision()
        brackets = "[" * MIB
        self.write(CONFIG, config.replace("[CmpLog]\n", f"[CmpLog]\n; {brackets}\nNote={brackets}\n", 1))
        lines = self.run_until_ready().lines
        self.assertFalse(any("Cannot find configuration" in line for line in lines))

    def test_fifos_where_files_belong(self):
        self.provision()
        # The log file: the runtime runs, and the FIFO is left alone.
        log = self.path("NAND/PlcLog.csv")
        os.remove(log)
        os.mkfifo(log)
        self.run_until_ready()
        # A referenced file: said, and the runtime runs on without it.
        config = self.read(CONFIG)
        self.write(CONFIG, config.replace("[CmpSettings]\n", "[CmpSettings]\nFileReference.0=Extra.cfg, Net\n", 1))
        os.mkfifo(self.path("NAND/.private/Extra.cfg"))
        lines = self.run_until_ready().lines
        self.assertTrue(any("Cannot read <file>/NAND/.private/Extra.cfg</file>" in line for line in lines),
                        "\n".join(lines))
        # The configuration itself: the start fails at once, and says why.
        os.remove(self.path(CONFIG))
        os.mkfifo(self.path(CONFIG))
        rt = self.start()
        status = rt.finish()
        self.assert_fails_saying(rt.lines, status, "Cannot read <file>/NAND/.private/ValdrinControl.cfg</file>",
                                 "Cannot find configuration <file>/NAND/.private/ValdrinControl.cfg</file>")
        self.assertTrue(os.path.exists(self.path(CONFIG)) and not os.path.isfile(self.path(CONFIG)),
                        "the FIFO is not replaced by the template")

    def test_a_failed_start_ends_with_its_reason(self):
        def link_out_of_the_drive():
            os.symlink("/etc/hostname", self.path(CONFIG))

        cases = [
            ("no configuration", ["/sdc/ValdrinControl.cfg"], None,
             "Cannot find configuration <file>/sdc/ValdrinControl.cfg</file>"),
            ("a configuration that is a link out of its drive", [], link_out_of_the_drive,
             "Cannot read <file>/NAND/.private/ValdrinControl.cfg</file>"),
        ]
        for name, args, make, reason in cases:
            with self.subTest(name):
                os.makedirs(self.path("NAND/.private"), exist_ok=True)
                self.remove(CONFIG)
                if make:
                    make()
                rt = self.start(*args)
                status = rt.finish()
                self.assert_fails_saying(rt.lines, status, "*** Start failed: " + reason,
                                         "*** Start failed: CMInit() returns 1, exit status 1")
                self.assertEqual(rt.lines[-1], "*** Start failed: CMInit() returns 1, exit status 1")
                self.assertGreater(rt.index("*** Start failed"), rt.index("MainLoop exit done"))
        self.assertTrue(os.path.islink(self.path(CONFIG)), "the link is not replaced by the template")


if __name__ == "__main__":
    unittest.main()
