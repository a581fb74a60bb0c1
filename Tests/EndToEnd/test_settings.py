"""End-to-end: the configuration file of a device. The real ValdrinControl
creates it from the factory template and reads it; a settings driver (built
beside the runtime from Components/CmpSettings/tests/driver) writes settings
the way the runtime's components do, and is killed while it writes."""

import os
import random
import re
import signal
import subprocess
import time
import unittest

from runtime import TIMEOUT, RuntimeTestCase

CONFIG = "/NAND/.private/ValdrinControl.cfg"
PRIVATE = "NAND/.private"
SPLIT_WARNING = "Setting SplitDatabases is no longer supported."
# What the runtime adds to a configuration at its first start: the serial
# number it generates, in section SysTarget (created when missing), and the
# identifier of its login key pair in section CmpUserMgr.
STORED_SERIAL = re.compile(r"^SerialNumber=RTS-[0-9a-f]{16}\n", re.M)
ADDED_SERIAL_SECTION = re.compile(r"\n\n\[SysTarget\]\nSerialNumber=RTS-[0-9a-f]{16}\n\Z")
STORED_LOGIN_KEY = re.compile(r"^AsymmetricAuthKey=[0-9a-f]{40}\n", re.M)
ADDED_LOGIN_KEY_SECTION = re.compile(r"\n\n\[CmpUserMgr\]\nAsymmetricAuthKey=[0-9a-f]{40}\n"
                                     r"(?=\n\[SysTarget\]\nSerialNumber=RTS-[0-9a-f]{16}\n\Z|\Z)")

STORED_CERTIFICATE = re.compile(r"^CertificateHash=[0-9a-f]{40}\n", re.M)
ADDED_CERTIFICATE_SECTION = re.compile(r"\n\n\[CmpSecureChannel\]\nCertificateHash=[0-9a-f]{40}\n(?=\n\[|\Z)")


def without_serial(text):
    """The configuration as it was before the runtime stored its serial number,
    its login key's identifier and its TLS certificate's thumbprint."""
    text = STORED_CERTIFICATE.sub("", ADDED_CERTIFICATE_SECTION.sub("\n", text))
    text = ADDED_LOGIN_KEY_SECTION.sub("\n", text)
    return STORED_LOGIN_KEY.sub("", STORED_SERIAL.sub("", ADDED_SERIAL_SECTION.sub("\n", text)))


class SettingsTest(RuntimeTestCase):
    def setUp(self):
        super().setUp()
        self.private = self.path(PRIVATE)

    # Files of the configuration folder, by name.
    def private_path(self, name):
        return self.path(PRIVATE, name)

    def write_private(self, name, text):
        self.write(f"{PRIVATE}/{name}", text)

    def read_private(self, name):
        return self.read(f"{PRIVATE}/{name}")

    def run_runtime(self):
        """Starts the runtime until it is ready, stops it, returns its console."""
        return self.run_until_ready().lines

    def driver(self, *args):
        """One driver command; the lines it printed that begin with the
        command's name (the console's log lines dropped)."""
        driver = self.tool("VALDRIN_SETTINGS_DRIVER")
        env = dict(os.environ, VALDRIN_DEVICE_DIR=self.device)
        out = subprocess.run([driver, args[0], CONFIG, *args[1:]], env=env, cwd=self.device, capture_output=True,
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
        factory = self.read("NAND/Master.cfg")
        self.assertEqual(without_serial(self.read_private("ValdrinControl.cfg")), factory)
        self.assertEqual(sorted(os.listdir(self.private)), ["ValdrinControl.cfg"])
        self.assertNotIn("Master.cfg_", os.listdir(self.path("NAND")))
        self.assertFalse(any(SPLIT_WARNING in line for line in lines))
        # From now on the runtime reads the new file, not the template.
        self.write_private("ValdrinControl.cfg",
                           factory.replace("[CmpSettings]\n", "[CmpSettings]\nSplitDatabases=1\n"))
        lines = self.run_runtime()
        self.assertTrue(any(SPLIT_WARNING in line for line in lines), "\n".join(lines))
        self.assertEqual(self.read("NAND/Master.cfg"), factory)

    def test_a_missing_file_is_loaded_from_its_backup(self):
        backup = "; written before the power went\n[CmpSettings]\nSplitDatabases=1\n"
        self.write_private("ValdrinControl.cf_", backup)
        lines = self.run_runtime()
        self.assertTrue(any(SPLIT_WARNING in line for line in lines), "\n".join(lines))
        self.assertEqual(without_serial(self.read_private("ValdrinControl.cfg")), backup)
        self.assertFalse(os.path.exists(self.private_path("ValdrinControl.cf_")))

    def test_writes_go_through_the_backup(self):
        self.write_private("ValdrinControl.cfg", "[S]\nk=1\n")
        self.assertEqual(self.last("set", "S", "k", "2"), "0")
        self.assertEqual(without_serial(self.read_private("ValdrinControl.cfg")), "[S]\nk=2\n")
        self.assertFalse(os.path.exists(self.private_path("ValdrinControl.cf_")))
        # A backup that cannot be written stops the write before the file changes.
        os.mkdir(self.private_path("ValdrinControl.cf_"))
        self.assertEqual(self.last("set", "S", "k", "3"), "25")
        self.assertEqual(without_serial(self.read_private("ValdrinControl.cfg")), "[S]\nk=2\n")

    def test_a_file_reference_routes_sections(self):
        self.write_private("ValdrinControl.cfg", "[CmpSettings]\nFileReference.0=Extra.cfg, Net\n"
                                                 "FileReference.1=Cm.cfg, ComponentManager\n\n[Main]\nm=1\n")
        self.write_private("Cm.cfg", "[ComponentManager]\nCmpSettings.SplitDatabases=1\n")
        lines = self.run_runtime()
        self.assertTrue(any(SPLIT_WARNING in line for line in lines), "\n".join(lines))
        self.assertEqual(self.read_private("Extra.cfg"), "[Net]\n")  # created with its section
        self.assertEqual(self.last("set", "Net", "Address", "10.0.0.1"), "0")
        self.assertEqual(self.last("set", "Main", "n", "2"), "0")
        self.assertEqual(self.read_private("Extra.cfg"), "[Net]\nAddress=10.0.0.1\n")
        self.assertEqual(without_serial(self.read_private("ValdrinControl.cfg")),
                         "[CmpSettings]\nFileReference.0=Extra.cfg, Net\n"
                         "FileReference.1=Cm.cfg, ComponentManager\n\n"
                         "[Main]\nm=1\nn=2\n")
        self.assertEqual(self.last("get", "Net", "Address"), "0 10.0.0.1")
        self.assertEqual(self.last("get", "Main", "Address"), "1 ")

    def test_a_write_protected_file_stays_untouched(self):
        text = "[CmpSettings]\nIsWriteProtected=1\n\n[S]\nk=1\n"
        self.write_private("ValdrinControl.cfg", text)
        before = os.stat(self.private_path("ValdrinControl.cfg")).st_mtime_ns
        self.assertEqual(self.last("set", "S", "k", "2"), "25")
        self.assertEqual(self.last("set", "New", "k", "2"), "25")
        self.assertEqual(self.last("get", "S", "k"), "0 1")
        self.assertEqual(self.read_private("ValdrinControl.cfg"), text)
        self.assertEqual(os.stat(self.private_path("ValdrinControl.cfg")).st_mtime_ns, before)
        self.assertEqual(os.listdir(self.private), ["ValdrinControl.cfg"])

    def test_power_loss_while_writing_leaves_old_or_new_values(self):
        """The driver writes iteration i into every loop key in a fixed order
        (main file and a referenced file; key by key, or in one update
        bracket that writes each file once) and is killed at random moments.
        After each kill the configuration must load whole, with every key
        holding its old value or the new one: the keys written before the
        kill hold the iteration in progress, the others what they held
        before it."""
        self.write_private("ValdrinControl.cfg", "[CmpSettings]\nFileReference.0=Extra.cfg, Net\n\n[Loop]\n" +
                           "".join(f"K{k}=0\n" for k in range(8)) + "Text=0-" + "x" * 298 + "\n")
        self.write_private("Extra.cfg", "[Net]\n" + "".join(f"N{k}=0x0\n" for k in range(4)))
        driver = self.tool("VALDRIN_SETTINGS_DRIVER")
        env = dict(os.environ, VALDRIN_DEVICE_DIR=self.device)
        rng = random.Random(7)
        values = [0] * 13
        interrupted = 0
        for kill in range(200):
            child = subprocess.Popen([driver, "loop", CONFIG], env=env, cwd=self.device, stdout=subprocess.PIPE,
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
