"""End-to-end: the real ValdrinControl, held to one processor, loads the
load application as its boot project; its task busy-waits 80 % of each
10 ms cycle. The independent test client asks the PLC shell (group 17)
over TCP for "plcload", whose figures are compared with the process's own
processor time from /proc in the same run. With ProcessorLoad.Maximum 50 the
load watchdog puts the application into the processor-load exception."""

import os
import re
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from Client import services, tags  # noqa: E402
from Client.channel import Channel  # noqa: E402
from online import OnlineTestCase, free_port  # noqa: E402
from runtime import READY  # noqa: E402

LOAD = 80          # % of each cycle the task busy-waits
TOLERANCE = 10     # % either way
PERIOD_MS = 1000   # the measuring period the tests set
WINDOW = 3.0       # seconds over which the process's own figure is taken
AVERAGE = re.compile(r"PLC load average:\t\s*(\d+)%")
CORE = re.compile(r"PLC Core load:\t\s*(\d+)%")


def cpu_seconds(pid):
    """User and system time of the whole process, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class ProcessorLoadTest(OnlineTestCase):

    def start_with_load_app(self, settings=""):
        pack = os.path.dirname(self.artifact("IEC_LOAD_APP"))
        target = self.path("NAND", "PlcLogic", "Load")
        os.makedirs(target)
        for suffix in (".app", ".crc"):
            shutil.copy(os.path.join(pack, "Load" + suffix), target)
        with open(os.path.join(pack, "Load.cfg")) as f:
            placement = "".join(line for line in f if "=" in line and not line.startswith(";"))
        self.port = free_port()
        self.write_config(f"[CmpBlkDrvTcp]\nListenPort={self.port}\nLocalAddress=127.0.0.1\n"
                          "[SysFile]\nFilePath=/NAND/\nPlcLogicPrefix=1\n"
                          f"[CmpApp]\n{placement}"
                          f"[CmpSchedule]\nProcessorLoad.Interval={PERIOD_MS}\n{settings}")
        cpu = min(os.sched_getaffinity(0))
        self.runtime = self.start(env={"VALDRIN_CORES": "1"}, preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
        self.assertTrue(self.runtime.wait_for(READY), self.runtime.console())
        self.assertTrue(self.logged("Application [<app>Load</app>] loaded via [Bootproject]"), self.runtime.console())

    def shell(self, ch, session, command):
        text = ""
        for page in range(100):
            page_text, last = services.shell_page(tags.Reply(ch.request(services.shell(session, command, page=page))))
            self.assertIsNotNone(page_text, command)
            text += page_text
            if last:
                return text
        self.fail(f"{command}: no last page")

    def test_plcload_answers_the_load_the_process_shows(self):
        self.start_with_load_app()
        if "real-time scheduling" not in self.runtime.console():
            self.skipTest("no real-time priorities here: the load task is not held back by the busy task")
        ch = Channel.open(self.node())
        session = services.open_session(ch)
        figures = []
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            before = cpu_seconds(self.runtime.proc.pid)
            start = time.monotonic()
            time.sleep(WINDOW)
            own = 100 * (cpu_seconds(self.runtime.proc.pid) - before) / (time.monotonic() - start)
            answer = self.shell(ch, session, "plcload")
            self.assertNotIn("<scheduler not present>", answer)
            average, core = AVERAGE.search(answer), CORE.search(answer)
            self.assertIsNotNone(average, answer)
            self.assertIsNotNone(core, answer)
            figures.append((int(average.group(1)), int(core.group(1)), round(own)))
            plc, one, own = figures[-1]
            if abs(plc - LOAD) <= TOLERANCE and abs(own - LOAD) <= TOLERANCE and one == plc:
                return
        self.fail(f"(plcload average, core 0, the process's own figure) in %: {figures}")

    def test_the_load_watchdog_stops_the_application(self):
        self.start_with_load_app("ProcessorLoad.Maximum=50\n")
        if "real-time scheduling" not in self.runtime.console():
            self.skipTest("no real-time priorities here: the load task is not held back by the busy task")
        self.assertTrue(self.logged("Processorload watchdog: plcload=", timeout=60), self.runtime.console())
        self.assertTrue(self.logged("*EXCEPTION* [<excpt>ProcessorLoadWatchdog</excpt>] occurred in: App=[<app>all</app>]"),
                        self.runtime.console())


if __name__ == "__main__":
    unittest.main()
