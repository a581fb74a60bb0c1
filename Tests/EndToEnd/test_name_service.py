"""End-to-end: the name service of the real ValdrinControl as an
engineering tool sees it, through the independent test client
(Tests/Client/nameservice.py) on UDP, in a network of this test's own (the
ports 1740 to 1743 are the runtimes' alone): identification requests of
every version over the loopback, answered in their layouts with the
identity the test configured, or not at all; requests by name; names cut to
the answer's limits and logged; the communication mode following the
security setting; hostile packets left unanswered; a network scan by real
broadcasts, to 255.255.255.255 and to a simulated adapter's subnet, that
several runtimes answer; and one runtime that finds another by name with
its name service client (a test node with the client's test user)."""

import os
import shutil
import struct
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from Client import blkdrvudp, nameservice, services, tags  # noqa: E402
from Client.blkdrvudp import Endpoint  # noqa: E402
from Client.channel import Channel, Node  # noqa: E402
from Client.nameservice import NodeInfo  # noqa: E402
from Client.router import RouterPacket, SERVICE_NAME_REQUEST  # noqa: E402
import netns  # noqa: E402
from online import ADMIN  # noqa: E402
from runtime import CONFIG, READY, TIMEOUT, Runtime, RuntimeTestCase  # noqa: E402

PRIVATE = netns.enter_private_network()

LOOPBACK = blkdrvudp.LOOPBACK
# The simulated adapters "et0".."et2" left out: the loopback's interface.
NO_ADAPTERS = "".join(f"itf.{i}.AdapterName=et{i}\nitf.{i}.DoNotUse=1\n" for i in range(3))
# Only "et1" (192.168.1.10/24).
ONLY_ET1 = "".join(f"itf.{i}.AdapterName=et{i}\nitf.{i}.DoNotUse=1\n" for i in (0, 2))
ET1 = "192.168.1.10"

NODE = "Kessel-Nord"
DEVICE = "Regler 7"
VENDOR = "Kelfarn Werke"
SERIAL = "FAB 2024-0815"
VERSION = 0x03050F00
CHANNELS = 7
# No answer within this time is taken as none.
QUIET = 1.0


def loopback_node(index):
    return blkdrvudp.node_address(blkdrvudp.net_address(LOOPBACK, index))


def config(udp=NO_ADAPTERS, node=NODE, device=DEVICE, vendor=VENDOR, more=""):
    return (f"[CmpBlkDrvUdp]\n{udp}[CmpBlkDrvTcp]\nEnableServer=0\nEnableClient=0\n"
            f"[SysTarget]\nNodeName={node}\nDeviceName={device}\nVendorName={vendor}\nTargetVersion={VERSION}\n"
            f"SerialNumber={SERIAL}\n[CmpChannelServer]\nMaxChannels={CHANNELS}\n"
            f"[CmpSettings]\nIsWriteProtected=0\n{more}")


@unittest.skipIf(PRIVATE, f"needs a network of its own: {PRIVATE}")
class NameServiceTestCase(RuntimeTestCase):
    def setUp(self):
        super().setUp()
        self.endpoints = []
        self.extra_devices = []
        self.request_id = 0x10000

    def tearDown(self):
        for e in self.endpoints:
            e.close()
        super().tearDown()
        for d in self.extra_devices:
            shutil.rmtree(d, ignore_errors=True)

    def run_node(self, text, fresh_device=False, program=None, ready=READY):
        """A runtime (or another program that runs one) on this test's device,
        or on a fresh one, with that configuration; started and waited for."""
        device = self.device
        if fresh_device:
            device = tempfile.mkdtemp(prefix="valdrin-e2e-ns-")
            self.extra_devices.append(device)
        os.makedirs(os.path.join(device, os.path.dirname(CONFIG)), exist_ok=True)
        with open(os.path.join(device, CONFIG), "w") as f:
            f.write(text)
        runtime = Runtime(device, program=program, stdin=program is not None)
        self._runtimes.append(runtime)
        self.assertTrue(runtime.wait_for(ready), runtime.console())
        return runtime

    def endpoint(self, index, controller_index=0, ip=LOOPBACK):
        e = Endpoint(ip, blkdrvudp.port(controller_index), local=(ip, blkdrvudp.port(index)))
        self.endpoints.append(e)
        return e

    def ask(self, endpoint, payload, own, timeout=TIMEOUT, until_first=True):
        """Sends the request as a broadcast packet to the endpoint's peer, with
        a request id of its own; the answers with that id."""
        self.request_id += 1
        request_id = self.request_id
        if len(payload) >= 8:
            payload = payload[:4] + struct.pack("<I", request_id) + payload[8:]
        else:
            request_id = None  # too short for an id: any answer counts
        broadcast_id = self.request_id & 0xFFFF
        endpoint.send_packet(nameservice.request_packet(payload, own, broadcast_id=broadcast_id).encode())
        return nameservice.collect(endpoint.sock, request_id, timeout, (lambda a: a) if until_first else None)

    def logged(self, runtime, text, timeout=TIMEOUT):
        return any(text in line for line in runtime.lines) or runtime.wait_for(text, timeout)

    def stop_ok(self, runtime):
        self.assertEqual(runtime.stop(), 0, "\n".join(runtime.lines[-40:]))

    def device_identity(self, channel_index=2):
        """(type, id, version) as the device service's identification tells
        them, over a channel on UDP."""
        node = Node(self.endpoint(channel_index), loopback_node(0), loopback_node(channel_index))
        reply = tags.Reply(Channel.open(node).request(services.identification()))
        return struct.unpack_from("<III", services.find(reply.tags, 1).content)


class OverTheLoopback(NameServiceTestCase):
    def check_answer(self, info, version, identity, node=NODE, device=DEVICE, vendor=VENDOR):
        """Every field of an answer of that version against the configured
        identity, the layout's size from the Part's formula."""
        self.assertEqual(info.version, version)
        self.assertEqual((info.node, info.device), (node, device))
        self.assertEqual(info.device_id, identity[1])
        self.assertEqual(info.channels, CHANNELS)
        self.assertEqual(info.byte_order, 1)
        self.assertEqual((info.parent, info.relative_length), (b"", 0), "no parent")
        names = len(node) + len(device)
        if version == nameservice.V101:
            self.assertEqual(info.size, 22 + 2 * (names + 2))
            self.assertIsNone(info.vendor)
            return
        self.assertEqual((info.vendor, info.device_type, info.device_version), (vendor, identity[0], VERSION))
        names += len(vendor)
        if version != nameservice.V400:
            self.assertEqual(info.size, 32 + 2 * (names + 3))
            self.assertIsNone(info.serial)
            return
        self.assertEqual(info.size, 49 + len(SERIAL) + 2 * (names + 3))
        self.assertLessEqual(info.size, nameservice.MAX_ANSWER)
        self.assertEqual(nameservice.COMMUNICATION_MODES[info.communication_mode], "PLAIN_AND_ENCRYPTED")
        self.assertEqual((info.serial, info.vendor_data), (SERIAL, b""))
        self.assertEqual(info.interface_type, nameservice.INTERFACE_UDP)
        self.assertEqual(info.reserved, bytes(9))

    def test_every_request_version_is_answered_in_its_layout_or_not_at_all(self):
        runtime = self.run_node(config())
        identity = self.device_identity()
        self.assertEqual(identity[2], VERSION)
        tool = self.endpoint(1)
        own = loopback_node(1)
        table = [(0x101, 0x101), (0x102, 0x102), (0x103, 0x103), (0x201, 0x102), (0x301, 0x103), (0x400, 0x400),
                 (0x104, None), (0x500, 0x400), ("7 bytes", None)]
        for requested, answered in table:
            with self.subTest(requested=requested):
                if requested == "7 bytes":
                    payload = nameservice.identification_request(0x400)[:7]
                else:
                    payload = nameservice.identification_request(requested)
                    self.assertEqual(nameservice.answered_version(requested), answered)
                answers = self.ask(tool, payload, own, timeout=TIMEOUT if answered else QUIET)
                if answered is None:
                    self.assertEqual(answers, [])
                    continue
                self.assertEqual(len(answers), 1, runtime.console())
                answer = answers[0]
                self.assertEqual((answer.ip, answer.port), (LOOPBACK, blkdrvudp.port(0)))
                self.assertEqual(answer.address, loopback_node(0))
                self.check_answer(answer.info, answered, identity)
        self.stop_ok(runtime)

    def test_requests_by_name_are_answered_for_the_exact_name_only(self):
        runtime = self.run_node(config())
        tool = self.endpoint(1)
        own = loopback_node(1)
        for name, terminator, answered in [(NODE, True, True), (NODE, False, True), (NODE.upper(), True, False),
                                           (NODE.lower(), True, False), ("Kessel-Sued", True, False),
                                           (NODE + "2", False, False), (NODE[:-1], True, False)]:
            with self.subTest(name=name, terminator=terminator):
                payload = nameservice.name_request(name, terminator=terminator)
                answers = self.ask(tool, payload, own, timeout=TIMEOUT if answered else QUIET)
                self.assertEqual(len(answers), 1 if answered else 0, runtime.console())
                if answered:
                    self.assertEqual(answers[0].info.node, NODE)
                    self.assertEqual(answers[0].info.version, nameservice.V400)
        self.stop_ok(runtime)

    def test_hostile_packets_get_no_answer_and_the_next_request_is_answered(self):
        runtime = self.run_node(config())
        tool = self.endpoint(1)
        own = loopback_node(1)
        answer = nameservice.header(nameservice.NODE_INFO, 0x400, 1) + bytes(48)
        hostile = [b"", b"\x02\xc2\x00\x04", nameservice.identification_request()[:7], answer,
                   nameservice.header(0x1234, 0x400, 1), nameservice.name_request("Kessel", 0x400),
                   nameservice.name_request(NODE, 0x0200), nameservice.identification_request(0x0104),
                   bytes(range(256))[:200], b"\xff" * 400]
        for payload in hostile:
            self.request_id += 1
            body = payload[:4] + struct.pack("<I", self.request_id) + payload[8:] if len(payload) >= 8 else payload
            tool.send_packet(nameservice.request_packet(body, own, broadcast_id=self.request_id & 0xFFFF).encode())
        # A request by name to the node's address rather than as a broadcast.
        tool.send_packet(RouterPacket(loopback_node(0), own, SERVICE_NAME_REQUEST,
                                      nameservice.name_request("nobody", 0x400, 0x4711)).encode())
        self.assertEqual(nameservice.collect(tool.sock, None, QUIET), [])
        answers = self.ask(tool, nameservice.identification_request(), own)
        self.assertEqual(len(answers), 1, runtime.console())
        self.assertEqual(answers[0].info.node, NODE)
        self.stop_ok(runtime)

    def test_long_names_are_cut_to_the_answer_and_logged(self):
        node = "Kessel-" + "n" * 53
        device = "Regler-" + "d" * 72
        vendor = "Werk-" + "v" * 34
        self.assertEqual((len(node), len(device) + 1, len(vendor) + 1), (60, 80, 40))
        runtime = self.run_node(config(node=node, device=device, vendor=vendor))
        answers = self.ask(self.endpoint(1), nameservice.identification_request(), loopback_node(1))
        self.assertEqual(len(answers), 1, runtime.console())
        info = answers[0].info
        # The node name keeps 49 characters; device and vendor name share
        # 100 units with their terminators: the vendor's 40, the device 60.
        self.assertEqual(info.node, node[:49])
        self.assertEqual(info.device, device[:59])
        self.assertEqual(info.vendor, vendor)
        self.assertTrue(self.logged(runtime, "Node name was truncated. Original length: <len>60</len> characters"))
        self.assertTrue(self.logged(runtime, "Device and/or vendor name was truncated"))
        self.stop_ok(runtime)

    def test_the_communication_mode_follows_the_security_setting(self):
        runtime = self.run_node(config(more="[SysFile]\nFilePath=/NAND/\n"))
        tool = self.endpoint(1)
        node = Node(self.endpoint(2), loopback_node(0), loopback_node(2))
        ch = Channel.open(node)
        # Security settings are the administrator's: the session creates the
        # first user and logs in as it.
        services.login_as = ADMIN
        session = services.open_session(ch)

        def mode():
            answers = self.ask(tool, nameservice.identification_request(), loopback_node(1))
            self.assertEqual(len(answers), 1, runtime.console())
            return answers[0].info.communication_mode

        self.assertEqual(mode(), 1)
        for value, expected in (("ONLY_PLAIN", 0), ("PLAIN_AND_ENCRYPTED", 1), ("ONLY_ENCRYPTED", 3)):
            with self.subTest(value=value):
                reply = tags.Reply(ch.request(services.settings_write_list(
                    session, "SECURITY", "CmpSecureChannel", "SECURITY.CommunicationMode", value)))
                self.assertIsNone(services.error(reply), reply.tags)
                self.assertEqual(mode(), expected)
        self.stop_ok(runtime)


class NetworkScan(NameServiceTestCase):
    """A scan as a tool makes it: one broadcast datagram to each of the
    ports 1740 to 1743, every runtime that hears it answers."""

    def check_found(self, answers, expected):
        """expected: {node name: (ip, port, node address)}."""
        found = {a.info.node: (a.ip, a.port, a.address) for a in answers}
        self.assertEqual(found, expected)
        for a in answers:
            self.assertEqual(a.info.version, nameservice.V400)
            self.assertEqual(a.info.interface_type, nameservice.INTERFACE_UDP)
            self.assertEqual((a.info.device, a.info.vendor, a.info.serial), (DEVICE, VENDOR, SERIAL))

    def test_a_scan_of_255_255_255_255_finds_every_runtime_on_the_host(self):
        # Three runtimes on the loopback take the port indexes 0 to 2; the
        # tool takes the fourth.
        runtimes = [self.run_node(config(node=f"Kessel-{i}"), fresh_device=True) for i in range(3)]
        answers = nameservice.scan(LOOPBACK, "255.255.255.255", local_index=3, timeout=3 * QUIET)
        self.check_found(answers, {f"Kessel-{i}": (LOOPBACK, blkdrvudp.port(i), loopback_node(i)) for i in range(3)})
        # By name, only the one.
        answers = nameservice.scan(LOOPBACK, "255.255.255.255", local_index=3, timeout=3 * QUIET, name="Kessel-1")
        self.check_found(answers, {"Kessel-1": (LOOPBACK, blkdrvudp.port(1), loopback_node(1))})
        for runtime in runtimes:
            self.stop_ok(runtime)

    def test_a_scan_of_an_adapters_subnet_broadcast(self):
        why = netns.add_loopback_address(f"{ET1}/24")
        if why:
            self.skipTest(why)
        runtimes = [self.run_node(config(ONLY_ET1, node=f"Kessel-{i}"), fresh_device=True) for i in range(2)]
        for runtime in runtimes:
            self.assertTrue(self.logged(runtime, "Network interface <interface>ether 1</interface> at router "
                                                 "<instance>0</instance> registered"), runtime.console())
        answers = nameservice.scan(ET1, "192.168.1.255", local_index=3, mask="255.255.255.0", timeout=3 * QUIET)
        et1 = [blkdrvudp.node_address(blkdrvudp.net_address(ET1, i, "255.255.255.0")) for i in range(2)]
        self.check_found(answers, {f"Kessel-{i}": (ET1, blkdrvudp.port(i), et1[i]) for i in range(2)})
        for runtime in runtimes:
            self.stop_ok(runtime)


class ClientNode:
    """A runtime with the name service client's test user, one command at a
    time (CmpNameServiceClientNode)."""

    def __init__(self, runtime):
        self.runtime = runtime

    def command(self, text, answer, timeout=TIMEOUT):
        """Sends the command; the answer lines since it up to the one that
        begins with "client> <answer> "."""
        start = len(self.runtime.lines)
        self.runtime.proc.stdin.write(text + "\n")
        self.runtime.proc.stdin.flush()
        if not self.runtime.wait_for(f"client> {answer} ", timeout):
            raise AssertionError(f"no answer to {text}:\n" + "\n".join(self.runtime.lines[-20:]))
        return [line.split("client> ", 1)[1] for line in self.runtime.lines[start:] if "client> " in line]

    def resolve(self, name, ms, first):
        line = self.command(f"resolve {name.encode('utf-16-le').hex()} {ms} {1 if first else 0} 3", "resolve")[-1]
        return int(line.split()[1])

    def resolve_all(self, ms):
        return int(self.command(f"all {ms} 3", "all")[-1].split()[1])

    def calls(self, ms=TIMEOUT * 1000):
        """The calls of the request as dicts (texts decoded), and whether
        its last call came."""
        lines = self.command(f"calls {ms}", "calls", timeout=ms / 1000 + TIMEOUT)
        calls = []
        for line in lines[:-1]:
            fields = dict(item.split("=", 1) for item in line.split()[1:])
            for key in ("node", "device", "vendor", "serial"):
                if key in fields:
                    fields[key] = "" if fields[key] == "-" else bytes.fromhex(fields[key]).decode()
            calls.append(fields)
        return calls, lines[-1].split()[2] == "1"


class OneRuntimeFindsAnother(NameServiceTestCase):
    def test_a_runtime_resolves_another_by_name_and_gets_its_node_information(self):
        other = self.run_node(config(node="Kessel-A"))
        identity = self.device_identity()
        node = ClientNode(self.run_node(config(node="Kessel-B"), fresh_device=True,
                                        program=self.tool("VALDRIN_NAME_CLIENT_NODE"), ready="name client node ready"))
        self.assertEqual(node.resolve("Kessel-A", 10000, first=True), 0)
        calls, ended = node.calls()
        self.assertTrue(ended)
        self.assertEqual(len(calls), 1, calls)
        call = calls[0]
        self.assertEqual((call["result"], call["address"], call["version"], call["last"]),
                         ("0", loopback_node(0).hex(), str(nameservice.V400), "1"))
        self.assertEqual(call["receivedon"], str(nameservice.INTERFACE_UDP))
        self.assertEqual((call["node"], call["device"], call["vendor"], call["serial"]),
                         ("Kessel-A", DEVICE, VENDOR, SERIAL))
        self.assertEqual((int(call["type"]), int(call["id"]), int(call["targetversion"])), identity)
        self.assertEqual((call["channels"], call["mode"], call["interface"], call["parent"]),
                         (str(CHANNELS), "1", str(nameservice.INTERFACE_UDP), "-"))

        # Every node: the other and itself, then the timeout as the last call.
        started = time.monotonic()
        self.assertEqual(node.resolve_all(2000), 0)
        calls, ended = node.calls()
        self.assertTrue(ended)
        self.assertGreaterEqual(time.monotonic() - started, 2.0)
        self.assertEqual(len(calls), 3, calls)
        self.assertEqual({c["node"] for c in calls[:2]}, {"Kessel-A", "Kessel-B"})
        self.assertEqual([c["last"] for c in calls], ["0", "0", "1"])
        self.assertEqual(calls[2]["result"], "5")
        for runtime in (other, node.runtime):
            self.stop_ok(runtime)


if __name__ == "__main__":
    unittest.main()
