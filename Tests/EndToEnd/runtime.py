"""Harness of the end-to-end tests: runs the real ValdrinControl on a fresh
device directory, reads its console line by line, stops it and collects what
it printed.

The build passes the paths of the binaries and files the tests use in the
environment (Tests/EndToEnd/CMakeLists.txt): VALDRIN_CONTROL for the runtime,
VALDRIN_SETTINGS_DRIVER, IECPACK, IEC_DEMO_IMAGE and others for single tests,
found with binary() or RuntimeTestCase.tool() and .artifact(). A test module
derives its cases from RuntimeTestCase; a run that needs more in its
environment (VALDRIN_CORES, VALDRIN_SHM_SCOPE) gets it with env=."""

import os
import queue
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

TIMEOUT = 30
# The simulated board of a run has two cores unless the test sets
# VALDRIN_CORES: the many runtimes that tests start side by side would
# otherwise each take every host core (a processor-load task per core wakes
# with every tick), and their system tasks all share the first.
BOARD_CORES = "2"
READY = "VALDRIN Control ready"
CONFIG = "NAND/.private/ValdrinControl.cfg"  # below the device directory


def sanitized():
    """True when the build runs with a sanitizer, which takes over a fault
    signal's report (and, told so, aborts instead)."""
    return binary("VALDRIN_SANITIZE").upper() not in ("", "OFF")


def binary(variable):
    """The path the build passed in the environment variable; empty when it is not set."""
    return os.environ.get(variable, "")


class Runtime:
    """One run of the binary with its console read line by line; env holds
    variables added to the environment of this run only, preexec_fn runs in
    the child before the binary starts (to lower a resource limit). With
    stdin, the run's standard input is a pipe (proc.stdin) for a program that
    takes commands."""

    def __init__(self, device_dir, args=(), program=None, env=None, preexec_fn=None, stdin=False):
        env = {"VALDRIN_CORES": BOARD_CORES, **os.environ, **(env or {}), "VALDRIN_DEVICE_DIR": device_dir}
        self.proc = subprocess.Popen([program or binary("VALDRIN_CONTROL"), *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, stdin=subprocess.PIPE if stdin else None, env=env,
                                     cwd=device_dir, text=True, errors="replace", preexec_fn=preexec_fn)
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

    def stop(self, sig=signal.SIGTERM, timeout=TIMEOUT):
        """Sends the signal and returns the exit status (finish)."""
        self.proc.send_signal(sig)
        return self.finish(timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def close(self):
        self.kill()
        self.proc.stdout.close()
        if self.proc.stdin:
            self.proc.stdin.close()

    def index(self, text):
        """The first console line that contains text, -1 when none does."""
        for i, line in enumerate(self.lines):
            if text in line:
                return i
        return -1

    def console(self):
        return "\n".join(self.lines)


class RuntimeTestCase(unittest.TestCase):
    """Each test gets a fresh device directory (self.device), removed after
    it together with every runtime the test started in it."""

    def setUp(self):
        control = binary("VALDRIN_CONTROL")
        self.assertTrue(control and os.access(control, os.X_OK), "VALDRIN_CONTROL must name the binary")
        self.device = tempfile.mkdtemp(prefix="valdrin-e2e-")
        self._runtimes = []

    def tearDown(self):
        for runtime in self._runtimes:
            runtime.close()
        shutil.rmtree(self.device, ignore_errors=True)

    def tool(self, variable):
        """The path of another binary the build passes, checked to be there."""
        path = binary(variable)
        self.assertTrue(path and os.access(path, os.X_OK), f"{variable} must name the binary (is {path!r})")
        return path

    def artifact(self, variable):
        """The path of a file the build passes (an image, a data file), checked to be there."""
        path = binary(variable)
        self.assertTrue(path and os.path.isfile(path), f"{variable} must name a file (is {path!r})")
        return path

    def path(self, *parts):
        """A path below the device directory."""
        return os.path.join(self.device, *parts)

    def write(self, relative, text):
        """Writes a text file (UTF-8) below the device directory, creating its folders."""
        os.makedirs(os.path.dirname(self.path(relative)), exist_ok=True)
        with open(self.path(relative), "w", newline="", encoding="utf-8") as f:
            f.write(text)

    def read(self, relative):
        with open(self.path(relative), newline="") as f:
            return f.read()

    def write_config(self, text):
        """The configuration file the runtime reads by default."""
        self.write(CONFIG, text)

    def start(self, *args, program=None, env=None, device=None, preexec_fn=None, stdin=False):
        """Starts the runtime (or program, a command that runs it) on the
        device directory (or another one) with the arguments and the added
        environment; preexec_fn and stdin as Runtime takes them."""
        runtime = Runtime(device or self.device, args, program=program, env=env, preexec_fn=preexec_fn,
                          stdin=stdin)
        self._runtimes.append(runtime)
        return runtime

    def run_until_ready(self, *args, sig=signal.SIGTERM, env=None):
        """Starts the runtime, waits until it is ready, stops it with the
        signal and checks that it ended with status 0; returns the run with
        its whole console."""
        runtime = self.start(*args, env=env)
        self.assertTrue(runtime.wait_for(READY), runtime.console())
        self.assertEqual(runtime.stop(sig), 0, runtime.console())
        return runtime
