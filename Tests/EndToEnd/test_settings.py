"""End-to-end: the configuration file of a device. The real ValdrinControl
creates it from the factory template and reads it; a settings driver (built
beside the runtime from Components/CmpSettings/tests/driver) writes settings
the way the runtime's components do, and is killed while it writes."""

import os
import random
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from test_startup import Runtime

BINARY = os.environ.get("VALDRIN_CONTROL", "")
DRIVER = os.environ.get("VALDRIN_SETTINGS_DRIVER") or os.path.join(
    os.path.dirname(os.path.dirname(BINARY)), "Components", "CmpSettings", "CmpSettingsDriver")
CONFIG = "/NAND/.private/ValdrinControl.cfg"
SPLIT_WARNING = "Setting SplitDatabases is no longer supported."
TIMEOUT = 30
# What the runtime adds to a configuration at its first start: the serial
# number it generates, in section SysTarget (created when missing).
STORED_SERIAL = re.compile(r"^SerialNumber=RTS-[0-9a-f]{16}\n", re.M)
ADDED_SERIAL_SECTION = re.compile(r"\n\n\[SysTarget\]\nSerialNumber=RTS-[0-9a-f]{16}\n\Z")


def without_serial(text):
    """The configuration as it was before the runtime stored its serial number."""
    return STORED_SERIAL.sub("", ADDED_SERIAL_SECTION.sub("\n", text))


class SettingsTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(BINARY and os.access(BINARY, os.X_OK), "VALDRIN_CONTROL must name the binary")
        self.device = tempfile.mkdtemp(prefix="valdrin-e2e-")
        self.private = os.path.join(self.device, "NAND", ".private")
        self.runtime = None

    def tearDown(self):
        if self.runtime:
            self.runtime.kill()
        shutil.rmtree(self.device, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.private, name)

    def write(self, name, text):
        os.makedirs(self.private, exist_ok=True)
        with open(self.path(name), "w", newline="") as f:
            f.write(text)

    def read(self, name):
        with open(self.path(name), newline="") as f:
            return f.read()

    def run_runtime(self):
        """Starts the runtime until it is ready, stops it, returns its console."""
        self.runtime = Runtime(self.device)
        ready = self.runtime.wait_for("VALDRIN Control ready")
        self.runtime.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.runtime.finish(), 0)
        self.runtime.proc.stdout.close()
        self.assertTrue(ready, "\n".join(self.runtime.lines))
        return self.runtime.lines

    def driver(self, *args):
        """One driver command; the lines it printed that begin with the
        command's name (the console's log lines dropped)."""
        self.assertTrue(os.access(DRIVER, os.X_OK), f"settings driver missing: {DRIVER}")
        env = dict(os.environ, VALDRIN_DEVICE_DIR=self.device)
        out = subprocess.run([DRIVER, args[0], CONFIG, *args[1:]], env=env, cwd=self.device, capture_output=True,
                             text=True, errors="replace", timeout=TIMEOUT)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        lines = out.stdout.splitlines()
        if args[0] == "dump":
            return [line for line in lines if line.startswith(("Loop.", "Net."))]
        return [line.removeprefix(args[0] + " ") for line in lines if line.startswith(args[0] + " ")]

    def last(self, *args):
        lines = self.driver(*args)
        self.assertTrue(lines, f"no answer to {args}")
        return lines[-1]

    def test_fresh_device_gets_its_configuration_from_the_template(self):
        lines = self.run_runtime()
        with open(os.path.join(self.device, "NAND", "Master.cfg"), newline="") as f:
            factory = f.read()
        self.assertEqual(without_serial(self.read("ValdrinControl.cfg")), factory)
        self.assertEqual(sorted(os.listdir(self.private)), ["ValdrinControl.cfg"])
        self.assertNotIn("Master.cfg_", os.listdir(os.path.join(self.device, "NAND")))
        self.assertFalse(any(SPLIT_WARNING in line for line in lines))
        # From now on the runtime reads the new file, not the template.
        self.write("ValdrinControl.cfg", factory.replace("[CmpSettings]\n", "[CmpSettings]\nSplitDatabases=1\n"))
        lines = self.run_runtime()
        self.assertTrue(any(SPLIT_WARNING in line for line in lines), "\n".join(lines))
        with open(os.path.join(self.device, "NAND", "Master.cfg"), newline="") as f:
            self.assertEqual(f.read(), factory)

    def test_a_missing_file_is_loaded_from_its_backup(self):
        backup = "; written before the power went\n[CmpSettings]\nSplitDatabases=1\n"
        self.write("ValdrinControl.cf_", backup)
        lines = self.run_runtime()
        self.assertTrue(any(SPLIT_WARNING in line for line in lines), "\n".join(lines))
        self.assertEqual(without_serial(self.read("ValdrinControl.cfg")), backup)
        self.assertFalse(os.path.exists(self.path("ValdrinControl.cf_")))

    def test_writes_go_through_the_backup(self):
        self.write("ValdrinControl.cfg", "[S]\nk=1\n")
        self.assertEqual(self.last("set", "S", "k", "2"), "0")
        self.assertEqual(without_serial(self.read("ValdrinControl.cfg")), "[S]\nk=2\n")
        self.assertFalse(os.path.exists(self.path("ValdrinControl.cf_")))
        # A backup that cannot be written stops the write before the file changes.
        os.mkdir(self.path("ValdrinControl.cf_"))
        self.assertEqual(self.last("set", "S", "k", "3"), "25")
        self.assertEqual(without_serial(self.read("ValdrinControl.cfg")), "[S]\nk=2\n")

    def test_a_file_reference_routes_sections(self):
        self.write("ValdrinControl.cfg", "[CmpSettings]\nFileReference.0=Extra.cfg, Net\n"
                                         "FileReference.1=Cm.cfg, ComponentManager\n\n[Main]\nm=1\n")
        self.write("Cm.cfg", "[ComponentManager]\nCmpSettings.SplitDatabases=1\n")
        lines = self.run_runtime()
        self.assertTrue(any(SPLIT_WARNING in line for line in lines), "\n".join(lines))
        self.assertEqual(self.read("Extra.cfg"), "[Net]\n")  # created with its section
        self.assertEqual(self.last("set", "Net", "Address", "10.0.0.1"), "0")
        self.assertEqual(self.last("set", "Main", "n", "2"), "0")
        self.assertEqual(self.read("Extra.cfg"), "[Net]\nAddress=10.0.0.1\n")
        self.assertEqual(without_serial(self.read("ValdrinControl.cfg")), "[CmpSettings]\nFileReference.0=Extra.cfg, Net\n"
                                                          "FileReference.1=Cm.cfg, ComponentManager\n\n"
                                                          "[Main]\nm=1\nn=2\n")
        self.assertEqual(self.last("get", "Net", "Address"), "0 10.0.0.1")
        self.assertEqual(self.last("get", "Main", "Address"), "1 ")

    def test_a_write_protected_file_stays_untouched(self):
        text = "[CmpSettings]\nIsWriteProtected=1\n\n[S]\nk=1\n"
        self.write("ValdrinControl.cfg", text)
        before = os.stat(self.path("ValdrinControl.cfg")).st_mtime_ns
        self.assertEqual(self.last("set", "S", "k", "2"), "25")
        self.assertEqual(self.last("set", "New", "k", "2"), "25")
        self.assertEqual(self.last("get", "S", "k"), "0 1")
        self.assertEqual(self.read("ValdrinControl.cfg"), text)
        self.assertEqual(os.stat(self.path("ValdrinControl.cfg")).st_mtime_ns, before)
        self.assertEqual(os.listdir(self.private), ["ValdrinControl.cfg"])

    def test_power_loss_while_writing_leaves_old_or_new_values(self):
        """The driver writes iteration i into every loop key in a fixed order
        (main file and a referenced file; key by key, or in one update
        bracket that writes each file once) and is killed at random moments.
        After each kill the configuration must load whole, with every key
        holding its old value or the new one: the keys written before the
        kill hold the iteration in progress, the others what they held
        before it."""
        self.write("ValdrinControl.cfg", "[CmpSettings]\nFileReference.0=Extra.cfg, Net\n\n[Loop]\n" +
                   "".join(f"K{k}=0\n" for k in range(8)) + "Text=0-" + "x" * 298 + "\n")
        self.write("Extra.cfg", "[Net]\n" + "".join(f"N{k}=0x0\n" for k in range(4)))
        env = dict(os.environ, VALDRIN_DEVICE_DIR=self.device)
        rng = random.Random(7)
        values = [0] * 13
        interrupted = 0
        for kill in range(200):
            child = subprocess.Popen([DRIVER, "loop", CONFIG], env=env, cwd=self.device, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, errors="replace")
            line = child.stdout.readline()
            while line and not line.startswith("ready "):
                line = child.stdout.readline()
            self.assertTrue(line.startswith("ready "), f"kill {kill}: the driver did not start")
            start = int(line.split()[1])
            self.assertEqual(start, values[0])
            time.sleep(rng.uniform(0, 0.02))
            child.send_signal(signal.SIGKILL)
            rest = child.stdout.read()
            child.stdout.close()
            child.wait()
            self.assertFalse([l for l in rest.splitlines() if l.startswith("failed ")], rest)
            done = [int(l.split()[1]) for l in rest.splitlines() if l.startswith("done ")]
            before = [done[-1]] * 13 if done else values
            new = (done[-1] if done else start) + 1
            if any(name.endswith("_") for name in os.listdir(self.private)):
                interrupted += 1

            values = self.dump(kill)
            written = next((p for p in range(14) if values == [new] * p + before[p:]), None)
            self.assertIsNotNone(written, f"kill {kill}: {values} is neither {before} nor partly {new}")
        # How many kills land inside a write depends on the machine's speed;
        # a run in which none did (no backup was left behind) saw no power
        # loss while writing.
        if interrupted == 0:
            self.skipTest("no kill landed inside a write")

    def dump(self, kill):
        """The loop keys in write order, each found and whole."""
        values = []
        for line in self.driver("dump"):
            name, result, text = (line.split(" ", 2) + [""])[:3]
            self.assertEqual(result, "0", f"kill {kill}: {name} not found")
            if name == "Loop.Text":
                number, _, filler = text.partition("-")
                self.assertEqual(len(text), 300, f"kill {kill}: {text!r}")
                self.assertEqual(filler, "x" * len(filler), f"kill {kill}: {text!r}")
                text = number
            values.append(int(text))
        self.assertEqual(len(values), 13)
        return values


if __name__ == "__main__":
    unittest.main()
