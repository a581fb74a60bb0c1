"""End-to-end: the real ValdrinControl, configured only through its
configuration file, sends its log entries as syslog datagrams to a UDP
receiver, and sets the simulated adapters' addresses at start-up without
touching the host's network."""

import calendar
import fcntl
import re
import socket
import struct
import time
import unittest

from runtime import READY, TIMEOUT, RuntimeTestCase

# "<priority> 1 <date>T<time>Z <host> <application>[<error id>]: <text>"
SYSLOG = re.compile(r"^<(\d+)> 1 (\d+)-(\d\d)-(\d\d)T(\d+):(\d+):(\d+)\.(\d+)Z (\S+) (\S+)\[(-?\d+)\]: (.*)$", re.S)
# "<timestamp>: Cmp=<name>, Class=<class>, Error=<error>, Info=<info>, pszInfo=<marker> <text>"
CONSOLE = re.compile(r"^\S+: Cmp=(\S+), Class=(\d+), Error=(-?\d+), Info=\d+, pszInfo=(?:\*\*\*\*|####|!!!!)? (.*)$")
SEVERITY = {1: 6, 2: 4, 4: 3, 8: 0, 16: 7, 32: 7, 64: 7}
NODE_NAME = "line-4-plc"
ADAPTER_RECORD = 52  # address, mask and gateway (16 bytes each) and u32 flags


def host_addresses():
    """The IPv4 address of every interface of the host."""
    found = {}
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for _, name in socket.if_nameindex():
            try:
                reply = fcntl.ioctl(s.fileno(), 0x8915, struct.pack("256s", name.encode()[:15]))  # SIOCGIFADDR
                found[name] = socket.inet_ntoa(reply[20:24])
            except OSError:
                found[name] = None
    return found


class SyslogTest(RuntimeTestCase):
    def setUp(self):
        super().setUp()
        self.receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(self.receiver.close)
        self.receiver.bind(("127.0.0.1", 0))

    def receive_until(self, text, datagrams, timeout=TIMEOUT):
        """Collects datagrams until one holds text; True when it came."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.receiver.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                data = self.receiver.recv(4096)
            except socket.timeout:
                break
            datagrams.append(data.decode("latin-1"))
            if text in datagrams[-1]:
                return True
        return False

    def test_log_entries_reach_the_syslog_receiver(self):
        port = self.receiver.getsockname()[1]
        self.write_config(f"""[CmpLog]
Logger.0.Name=PlcLog
Logger.0.Backend.0.ClassId=0x00000135 ;syslog
Logger.0.Backend.1.ClassId=0x0000010B ;console

[SysTarget]
NodeName={NODE_NAME}

[SysSocket]
sysLog.IPAddress=127.0.0.1
sysLog.Port={port}
""")
        started = time.time()
        rt = self.start()
        self.assertTrue(rt.wait_for(READY), rt.console())
        datagrams = []
        self.assertTrue(self.receive_until(READY, datagrams), datagrams)
        self.assertEqual(rt.stop(), 0)

        messages = []
        for d in datagrams:
            m = SYSLOG.match(d)
            self.assertIsNotNone(m, f"not in the syslog format: {d!r}")
            messages.append(m)
        for m in messages:
            priority, host, application = int(m.group(1)), m.group(9), m.group(10)
            self.assertEqual(host, NODE_NAME)
            self.assertTrue(application.startswith("DUZO3."), application)
            self.assertIn(priority, SEVERITY.values())
            stamped = calendar.timegm(tuple(int(m.group(i)) for i in range(2, 8)))
            self.assertLess(abs(stamped - started), 120, m.group(0))
            self.assertLess(int(m.group(8)), 1000)

        # Every entry the console showed up to "ready" came as a datagram,
        # in the same order, with its component, class and error id.
        console = [CONSOLE.match(line) for line in rt.lines]
        console = [c for c in console if c]
        ready = next(i for i, c in enumerate(console) if c.group(4) == "VALDRIN Control ready")
        expected = [(f"DUZO3.{c.group(1)}", SEVERITY[int(c.group(2))], c.group(3), c.group(4))
                    for c in console[:ready + 1]]
        sent = [(m.group(10), int(m.group(1)), m.group(11), m.group(12)) for m in messages]
        self.assertEqual(sent[-len(expected):], expected)
        self.assertEqual(sent[-1], ("DUZO3.CM", 6, "0", "VALDRIN Control ready"))

    def test_adapter_settings_change_only_the_simulated_adapters(self):
        before = host_addresses()
        self.write_config("""[SysSocket]
Adapter.0.Name=et1
Adapter.0.EnableSetIpAndMask=1
Adapter.0.ipaddress=10.20.30.40
Adapter.0.subnetmask=255.255.0.0
Adapter.0.gateway=10.20.0.1
Adapter.1.Name=et2
Adapter.1.gateway=192.168.2.1
""")
        rt = self.run_until_ready()
        self.assertEqual(rt.index("Pool leak: Cmp=SysSocket"), -1, rt.console())
        # The gateway of et2 needs the enabling setting: refused and told.
        self.assertGreaterEqual(rt.index("<adapter>et2</adapter>: gateway <value>192.168.2.1</value>"), 0,
                                rt.console())

        with open(self.path("ipsettings.bin"), "rb") as f:
            data = f.read()
        self.assertEqual(len(data), 3 * ADAPTER_RECORD)

        def adapter(n):
            record = data[n * ADAPTER_RECORD:(n + 1) * ADAPTER_RECORD]
            return tuple(socket.inet_ntoa(record[i:i + 4]) for i in (0, 16, 32))

        self.assertEqual(adapter(0), ("192.168.0.10", "255.255.255.0", "0.0.0.0"))
        self.assertEqual(adapter(1), ("10.20.30.40", "255.255.0.0", "10.20.0.1"))
        self.assertEqual(adapter(2), ("192.168.2.10", "255.255.255.0", "0.0.0.0"))
        after = host_addresses()
        self.assertEqual(after, before)
        self.assertNotIn("10.20.30.40", after.values())


if __name__ == "__main__":
    unittest.main()
