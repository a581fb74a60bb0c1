"""End-to-end: the controller on UDP. The real ValdrinControl (and the echo
node beside it, whose layer-4 stand-in sends every channel packet back)
run in a network of this test's own, so that the ports 1740 to 1743 are
theirs alone; the independent test client (Tests/Client) talks to them with
Python's socket module: router packets answered over the loopback interface
when no adapter is usable, a channel and the device's identification over
UDP, four runtimes on one host on the four port indexes and a fifth
without one, an automatic index past ports other programs hold, and the
broadcast of a simulated adapter seen by a host of the test network."""

import os
import select
import shutil
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from Client import blkdrvudp, router, services, tags  # noqa: E402
from Client.blkdrvudp import Endpoint  # noqa: E402
from Client.channel import Channel, Node, send_open  # noqa: E402
from Client.router import RouterPacket  # noqa: E402
import netns  # noqa: E402
from runtime import CONFIG, READY, TIMEOUT, Runtime, RuntimeTestCase  # noqa: E402

PRIVATE = netns.enter_private_network()

# The simulated adapters "et0".."et2" left out: no usable adapter.
NO_ADAPTERS = "".join(f"itf.{i}.AdapterName=et{i}\nitf.{i}.DoNotUse=1\n" for i in range(3))
LOOPBACK = blkdrvudp.LOOPBACK


def loopback_node(index):
    """The node address of an interface on 127.0.0.1 with that port index."""
    return blkdrvudp.node_address(blkdrvudp.net_address(LOOPBACK, index))


def config(udp=NO_ADAPTERS, more=""):
    # The TCP driver stays on a port of its own, out of the way.
    return f"[CmpBlkDrvUdp]\n{udp}[CmpBlkDrvTcp]\nEnableServer=0\nEnableClient=0\n{more}"


@unittest.skipIf(PRIVATE, f"needs a network of its own: {PRIVATE}")
class UdpTestCase(RuntimeTestCase):
    program = "VALDRIN_CONTROL"
    ready = READY

    def setUp(self):
        super().setUp()
        self.endpoints = []
        self.extra_devices = []

    def tearDown(self):
        for e in self.endpoints:
            e.close()
        super().tearDown()
        for d in self.extra_devices:
            shutil.rmtree(d, ignore_errors=True)

    def run_node(self, text, device=None, program=None):
        """A runtime (or the echo node) on a device with that configuration,
        started and waited for."""
        if device is None:
            self.write_config(text)
            runtime = self.start(program=program)
        else:
            os.makedirs(os.path.join(device, os.path.dirname(CONFIG)), exist_ok=True)
            with open(os.path.join(device, CONFIG), "w") as f:
                f.write(text)
            runtime = Runtime(device, program=program)
            self._runtimes.append(runtime)
        self.assertTrue(runtime.wait_for(READY if program is None else "echo node ready"), runtime.console())
        return runtime

    def endpoint(self, index=1, controller_index=0):
        e = Endpoint(LOOPBACK, blkdrvudp.port(controller_index), local=(LOOPBACK, blkdrvudp.port(index)))
        self.endpoints.append(e)
        return e

    def logged(self, runtime, text, timeout=TIMEOUT):
        return any(text in line for line in runtime.lines) or runtime.wait_for(text, timeout)

    def stop_ok(self, runtime):
        self.assertEqual(runtime.stop(), 0, "\n".join(runtime.lines[-40:]))


class LoopbackInterface(UdpTestCase):
    def test_without_usable_adapter_router_packets_come_back_over_the_loopback(self):
        node = self.run_node(config(), program=self.tool("VALDRIN_BLKDRVTCP_ECHO_NODE"))
        self.assertTrue(self.logged(node, "Network interface: <ipaddress>127.0.0.1</ipaddress>, "
                                          "subnetmask <subnetmask>255.255.255.0</subnetmask>"))
        self.assertTrue(self.logged(node, "Network interface <interface>ether local</interface> at router "
                                          "<instance>0</instance> registered"))
        # H = 8 and index 0: the node address is the one word 0001.
        self.assertEqual(loopback_node(0), b"\x00\x01")
        self.assertTrue(self.logged(node, "Setting router <instance>0</instance> address to <address>(0001)"))
        client = self.endpoint(index=1)
        own = loopback_node(1)
        client.send_packet(RouterPacket(loopback_node(0), own, router.SERVICE_CHANNEL, b"ping over udp").encode())
        data, sender = client.receive_from(TIMEOUT)
        self.assertIsNotNone(data, "\n".join(node.lines[-20:]))
        self.assertEqual(sender, (LOOPBACK, blkdrvudp.port(0)))
        reply = RouterPacket.decode(data)
        self.assertEqual((reply.receiver, reply.sender, reply.service, reply.payload),
                         (own, loopback_node(0), router.SERVICE_CHANNEL, b"ping over udp"))
        # A datagram from a port outside 1740..1743 is not taken.
        with Endpoint(LOOPBACK, blkdrvudp.port(0), local=(LOOPBACK, 0)) as stranger:
            stranger.send_packet(RouterPacket(loopback_node(0), own, router.SERVICE_CHANNEL, b"x").encode())
            self.assertIsNone(stranger.receive_packet(timeout=1))
        self.stop_ok(node)

    def test_the_identification_over_a_channel_on_udp(self):
        runtime = self.run_node(config(more="[SysTarget]\nNodeName=Udp-Kessel\n"))
        client = self.endpoint(index=2)
        node = Node(client, loopback_node(0), loopback_node(2))
        ch = Channel.open(node)
        reply = tags.Reply(ch.request(services.identification()))
        self.assertEqual(reply.group, services.GROUP_DEVICE | tags.REPLY_FLAG)
        by_id = {t.id: t for t in reply.tags}
        self.assertEqual(services.utf16_name(by_id[4]), "Udp-Kessel")
        self.stop_ok(runtime)


class PortIndexes(UdpTestCase):
    def open_answered_from(self, index, client_index=3):
        """Whether the runtime on port index answers an open request."""
        with Endpoint(LOOPBACK, blkdrvudp.port(index), local=(LOOPBACK, blkdrvudp.port(client_index))) as client:
            node = Node(client, loopback_node(index), loopback_node(client_index))
            response = send_open(node, 0x4000 + index, 10000, timeout=TIMEOUT)
            return response is not None and response.result == 0

    def test_four_runtimes_on_one_host_take_the_four_indexes_and_a_fifth_none(self):
        runtimes = []
        for index in range(5):
            device = tempfile.mkdtemp(prefix="valdrin-e2e-udp-")
            self.extra_devices.append(device)
            runtime = self.run_node(config(), device=device)
            runtimes.append(runtime)
            if index < 4:
                words = loopback_node(index).hex()
                self.assertTrue(self.logged(runtime, f"Setting router <instance>0</instance> address to <address>"
                                                     f"({words})</address>"), runtime.console())
            # Answered while a port is left for the client: the runtimes
            # hold theirs on every address.
            if index < 3:
                self.assertTrue(self.open_answered_from(index), f"runtime {index}")
        fifth = runtimes[4]
        self.assertTrue(self.logged(fifth, "No free receive-port found for network interface: "
                                           "<ipaddress>127.0.0.1</ipaddress>!"))
        self.assertFalse(any("ether local</interface> at router" in line for line in fifth.lines))
        for runtime in runtimes:
            self.stop_ok(runtime)

    def test_an_automatic_index_skips_ports_other_programs_hold(self):
        held = []
        for index in (0, 1):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("0.0.0.0", blkdrvudp.port(index)))
            held.append(s)
        try:
            runtime = self.run_node(config())
            self.assertTrue(self.logged(runtime, f"Setting router <instance>0</instance> address to <address>"
                                                 f"({loopback_node(2).hex()})</address>"), runtime.console())
            self.assertTrue(self.open_answered_from(2))
            self.stop_ok(runtime)
        finally:
            for s in held:
                s.close()


HOSTS = netns.hosts_unavailable()


@unittest.skipIf(HOSTS, f"the test network's second host cannot be made: {HOSTS}")
class Broadcast(UdpTestCase):
    """The runtime's adapter et1 is simulated as 192.168.1.10/24; the test
    network links the runtime's namespace (192.168.1.1) to a host that holds
    192.168.1.10, whose sockets see what the runtime sends on that network."""

    def setUp(self):
        super().setUp()
        self.host = netns.Host(f"valdrin-udp-{os.getpid()}", "192.168.1.1/24", "192.168.1.10/24")

    def tearDown(self):
        super().tearDown()
        self.host.delete()

    def test_a_broadcast_goes_to_the_network_and_the_own_address_on_every_port(self):
        receivers = {}
        with self.host.inside():
            for ip in ("192.168.1.255", "192.168.1.10"):
                for index in range(4):
                    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    s.bind((ip, blkdrvudp.port(index)))
                    receivers[(ip, blkdrvudp.port(index))] = s
        try:
            # The loopback is the main network; et1 its subnet, where the
            # router floods a broadcast that came in on the main network.
            udp = ("itf.0.ipaddress=127.0.0.1\nitf.1.AdapterName=et0\nitf.1.DoNotUse=1\n"
                   "itf.2.AdapterName=et2\nitf.2.DoNotUse=1\n")
            routes = "[CmpRouter]\n0.MainNet=ether local\n0.NumSubnets=1\n0.Subnet.0.Interface=ether 1\n"
            runtime = self.run_node(config(udp, routes))
            self.assertTrue(self.logged(runtime, "Network interface: <ipaddress>192.168.1.10</ipaddress>, "
                                                 "subnetmask <subnetmask>255.255.255.0</subnetmask>"))
            self.assertTrue(self.logged(runtime, "Network interface <interface>ether 1</interface> at router "
                                                 "<instance>0.0</instance> registered"))
            # et1's interface holds port 1741 (the loopback's 1740) on every address.
            request = RouterPacket(b"", loopback_node(2), router.SERVICE_NAME_REQUEST, b"who is there",
                                   broadcast_id=0x4711)
            self.endpoint(index=2).send_packet(request.encode())
            seen = {}
            deadline = time.monotonic() + TIMEOUT
            while len(seen) < len(receivers) and time.monotonic() < deadline:
                ready, _, _ = select.select(list(receivers.values()), [], [], 0.5)
                for key, s in receivers.items():
                    if s in ready:
                        data, sender = s.recvfrom(2048)
                        seen.setdefault(key, []).append((data, sender))
            self.assertEqual(sorted(seen), sorted(receivers), "\n".join(runtime.lines[-20:]))
            for key, got in seen.items():
                self.assertEqual(len(got), 1, key)
                packet = RouterPacket.decode(got[0][0])
                self.assertEqual((packet.broadcast_id, packet.service, packet.payload),
                                 (0x4711, router.SERVICE_NAME_REQUEST, b"who is there"), key)
                self.assertEqual(packet.hops, router.HOP_COUNT_START - 1, key)
            self.stop_ok(runtime)
        finally:
            for s in receivers.values():
                s.close()


if __name__ == "__main__":
    unittest.main()
