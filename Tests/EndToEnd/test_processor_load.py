"""End-to-end: the real ValdrinControl, held to one processor, measures the
processor load. A busy process at a real-time priority above the runtime's
load task shares that processor and keeps it busy 80 % of every 10 ms. The
independent test client asks the PLC shell (group 17) over TCP for
"plcload", whose figures are compared with the busy process's own processor
time from /proc in the same run. With ProcessorLoad.Maximum 50 the load
watchdog raises the processor-load exception for all applications."""

import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from Client import services, tags  # noqa: E402
from Client.channel import Channel  # noqa: E402
from online import OnlineTestCase, free_port  # noqa: E402
from runtime import READY, sanitized  # noqa: E402

LOAD = 80          # % of each 10 ms the busy process keeps the processor
TOLERANCE = 10     # % either way
PERIOD_MS = 1000   # the measuring period the tests set
WINDOW = 3.0       # seconds over which the busy process's own figure is taken
# Real-time priority just above the runtime's load task (the least of its
# tasks) and below all its other tasks, so that the busy process holds back
# no more than it must on a shared host.
BUSY_PRIORITY = 75
AVERAGE = re.compile(r"PLC load average:\t\s*(\d+)%")
CORE = re.compile(r"PLC Core load:\t\s*(\d+)%")
BUSY = f"""
import time
while True:
    start = time.monotonic()
    while time.monotonic() - start < {LOAD / 1000}:
        pass
    time.sleep({(100 - LOAD) / 1000})
"""


def cpu_seconds(pid):
    """User and system time of the process, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class ProcessorLoadTest(OnlineTestCase):

    def setUp(self):
        super().setUp()
        self.busy = None
        self.cpu = min(os.sched_getaffinity(0))

    def tearDown(self):
        if self.busy is not None:
            self.busy.kill()
            self.busy.wait()
        super().tearDown()

    def start_on_one_processor(self, settings=""):
        self.port = free_port()
        # The first user's files on the flash drive, as the online fixture
        # places them.
        self.write_config(f"[CmpBlkDrvTcp]\nListenPort={self.port}\nLocalAddress=127.0.0.1\n"
                          f"[SysFile]\nFilePath=/NAND/\n"
                          f"[CmpSchedule]\nProcessorLoad.Interval={PERIOD_MS}\n{settings}")
        cpu = self.cpu
        self.runtime = self.start(env={"VALDRIN_CORES": "1"}, preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
        self.assertTrue(self.runtime.wait_for(READY), self.runtime.console())

    def start_busy_process(self):
        cpu = self.cpu

        def real_time_on_the_same_processor():
            os.sched_setaffinity(0, {cpu})
            os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(BUSY_PRIORITY))

        try:
            self.busy = subprocess.Popen([sys.executable, "-c", BUSY], preexec_fn=real_time_on_the_same_processor)
        except subprocess.SubprocessError as e:
            self.skipTest(f"no real-time priority for the busy process here: {e}")

    def shell(self, ch, session, command):
        text = ""
        for page in range(100):
            page_text, last = services.shell_page(tags.Reply(ch.request(services.shell(session, command, page=page))))
            self.assertIsNotNone(page_text, command)
            text += page_text
            if last:
                return text
        self.fail(f"{command}: no last page")

    def plcload(self, ch, session):
        """(average, core 0) of the PLC shell's "plcload"."""
        answer = self.shell(ch, session, "plcload")
        self.assertNotIn("<scheduler not present>", answer)
        average, core = AVERAGE.search(answer), CORE.search(answer)
        self.assertIsNotNone(average, answer)
        self.assertIsNotNone(core, answer)
        return int(average.group(1)), int(core.group(1))

    def test_plcload_answers_the_load_that_the_busy_process_shows(self):
        self.start_on_one_processor()
        ch = Channel.open(self.node())
        session = services.open_session(ch)
        self.start_busy_process()
        figures = []
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            before, start = cpu_seconds(self.busy.pid), time.monotonic()
            time.sleep(WINDOW)
            own = round(100 * (cpu_seconds(self.busy.pid) - before) / (time.monotonic() - start))
            average, core = self.plcload(ch, session)
            figures.append((average, core, own))
            if abs(average - LOAD) <= TOLERANCE and abs(own - LOAD) <= TOLERANCE and core == average:
                break
        else:
            self.fail(f"(plcload average, core 0, the busy process's own figure) in %: {figures}")
        # Without the busy process the processor is nearly idle again.
        self.busy.kill()
        self.busy.wait()
        self.busy = None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and self.plcload(ch, session)[0] >= LOAD - TOLERANCE:
            time.sleep(0.5)
        self.assertLess(self.plcload(ch, session)[0], LOAD - TOLERANCE)

    def test_the_load_watchdog_raises_the_processor_load_exception(self):
        self.start_on_one_processor("ProcessorLoad.Maximum=50\n")
        # A sanitized runtime loads its one processor by itself while it
        # starts; only the plain build shows that nothing fires without the
        # busy process.
        if not sanitized():
            self.assertFalse(self.logged("Processorload watchdog", timeout=2 * PERIOD_MS / 1000),
                             self.runtime.console())
        self.start_busy_process()
        self.assertTrue(self.logged("Processorload watchdog: plcload=", timeout=60), self.runtime.console())
        self.assertTrue(self.logged(", maxplcload=50"), self.runtime.console())
        self.assertTrue(self.logged("*EXCEPTION* [<excpt>ProcessorLoadWatchdog</excpt>] occurred in: App=[<app>all</app>]"),
                        self.runtime.console())


if __name__ == "__main__":
    unittest.main()
