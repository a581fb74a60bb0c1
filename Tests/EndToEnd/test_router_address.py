"""End-to-end: the router's address protocol. The independent test client
(Tests/Client) plays the parent router of the real ValdrinControl on UDP,
in a network of this test's own (the ports 1740 to 1743 are the runtimes'
alone): it hears the runtime's address requests, sends it an address
notification, finds the runtime's new node address in its log and opens a
channel to that address for the device's identification; a request it sends
itself on the runtime's main network is not answered. On a subnet (a test
block driver of the subnet node, a test runtime) the runtime is the parent:
it tells its child the address part of that subnet, at once after start-up
and whenever the child asks, and reaches the child under the address that
the notification gives it."""

import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from Client import addressing, blkdrvudp, router, services, tags  # noqa: E402
from Client.addressing import Notification  # noqa: E402
from Client.blkdrvudp import Endpoint  # noqa: E402
from Client.channel import Channel, Node  # noqa: E402
from Client.router import PacketError, RouterPacket  # noqa: E402
import netns  # noqa: E402
from runtime import READY, TIMEOUT, RuntimeTestCase  # noqa: E402

PRIVATE = netns.enter_private_network()

LOOPBACK = blkdrvudp.LOOPBACK
# The simulated adapters left out: the runtime's one UDP interface is the
# loopback's, its main network.
NO_ADAPTERS = "".join(f"itf.{i}.AdapterName=et{i}\nitf.{i}.DoNotUse=1\n" for i in range(3))
UDP_BITS = 8 + 2  # the loopback's 8 host bits and the port index


def config(more=""):
    return f"[CmpBlkDrvUdp]\n{NO_ADAPTERS}[CmpBlkDrvTcp]\nEnableServer=0\nEnableClient=0\n{more}"


def words(address):
    """An address as the runtime logs it: the words in hex, ':' between."""
    return ":".join(address[i:i + 2].hex() for i in range(0, len(address), 2))


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


@unittest.skipIf(PRIVATE, f"needs a network of its own: {PRIVATE}")
class AddressTestCase(RuntimeTestCase):
    def setUp(self):
        super().setUp()
        self.endpoints = []

    def tearDown(self):
        for e in self.endpoints:
            e.close()
        super().tearDown()

    def endpoint(self, peer_port, local_port):
        e = Endpoint(LOOPBACK, peer_port, local=(LOOPBACK, local_port))
        self.endpoints.append(e)
        return e

    def next_packet(self, endpoint, match, timeout=TIMEOUT):
        """The next router packet from the runtime's port for which match is
        true; None when none came in time."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            data = endpoint.receive_packet(timeout=deadline - time.monotonic())
            if data is None:
                return None
            try:
                packet = RouterPacket.decode(data)
            except PacketError:
                continue
            if match(packet):
                return packet
        return None

    def logged(self, runtime, text, timeout=TIMEOUT):
        return any(text in line for line in runtime.lines) or runtime.wait_for(text, timeout)


class ParentOfTheRuntime(AddressTestCase):
    """The client at port index 1 is the runtime's parent: the parent's
    address 1234:5678, the runtime on the parent's subnet 3."""

    PARENT = bytes.fromhex("12345678")

    def test_the_runtime_takes_its_address_from_the_parent_and_is_reached_under_it(self):
        self.write_config(config("[CmpRouter]\n0.MainNet.AddressUpdateInterval=1\n"
                                 "[SysTarget]\nNodeName=Unter-Kessel\n"))
        runtime = self.start()
        self.assertTrue(runtime.wait_for(READY), runtime.console())
        parent = self.endpoint(blkdrvudp.port(0), blkdrvudp.port(1))
        driver = blkdrvudp.net_address(LOOPBACK, 0)
        own = blkdrvudp.node_address(driver)

        # The runtime asks on its main network, once a second.
        request = self.next_packet(parent, lambda p: p.service == router.SERVICE_ADDRESS_REQUEST)
        self.assertIsNotNone(request, runtime.console())
        self.assertTrue(addressing.is_address_request(request), request)
        self.assertEqual(request.sender, own)
        self.assertIsNotNone(self.next_packet(parent, addressing.is_address_request))

        # The parent answers; 10 bits of the runtime's main network and the
        # prefix byte of subnet 3 share a word.
        notification = Notification(self.PARENT, bytes([3 << 4]), free_bits=6)
        address = addressing.child_address(notification, UDP_BITS, driver)
        self.assertEqual(address, self.PARENT + bytes([0x30, 0x01]))
        parent.send_packet(addressing.notification_packet(notification, 3, UDP_BITS, len(driver)).encode())
        self.assertTrue(self.logged(runtime, f"Setting router <instance>0</instance> address to <address>"
                                             f"({words(address)})</address>"), runtime.console())

        # Reached under the new address; the answers go up to the parent.
        ch = Channel.open(Node(parent, address, self.PARENT))
        reply = tags.Reply(ch.request(services.identification()))
        self.assertEqual(reply.group, services.GROUP_DEVICE | tags.REPLY_FLAG)
        self.assertEqual(services.utf16_name(services.find(reply.tags, 4)), "Unter-Kessel")

        # An address request on the runtime's main network is the parent's
        # to answer, not the runtime's.
        parent.send_packet(addressing.address_request(self.PARENT).encode())
        self.assertIsNone(self.next_packet(parent, lambda p: p.service == router.SERVICE_ADDRESS_NOTIFICATION,
                                           timeout=2.5))
        self.assertEqual(runtime.stop(), 0, "\n".join(runtime.lines[-40:]))

    def test_without_an_interval_the_runtime_neither_asks_nor_listens(self):
        self.write_config(config())
        runtime = self.start()
        self.assertTrue(runtime.wait_for(READY), runtime.console())
        parent = self.endpoint(blkdrvudp.port(0), blkdrvudp.port(1))
        notification = Notification(self.PARENT, bytes([3 << 4]))
        parent.send_packet(addressing.notification_packet(notification, 3, UDP_BITS, 2).encode())
        self.assertIsNone(self.next_packet(parent, lambda p: p.service == router.SERVICE_ADDRESS_REQUEST,
                                           timeout=2.5))
        self.assertEqual(runtime.stop(), 0)
        self.assertEqual(sum("Setting router <instance>0</instance> address to" in line for line in runtime.lines), 1,
                         runtime.console())


class ChildOnASubnet(AddressTestCase):
    """The subnet node's test driver is its subnet 2, with a driver address
    of one byte (8 significant bits); the client is the child there, at the
    driver address 02."""

    CHILD_DRIVER = b"\x02"

    def test_the_runtime_tells_its_child_the_subnet_part_and_reaches_it_there(self):
        node_port, client_port = free_udp_port(), free_udp_port()
        child = self.endpoint(node_port, client_port)
        self.write_config(config(f"[CmpRouter]\n0.NumSubnets=3\n0.Subnet.2.Interface=testsub\n"
                                 f"0.Subnet.2.AddressUpdateInterval=3600\n"
                                 f"[RouterTestSubnet]\nPort={node_port}\nPeerPort={client_port}\n"))
        node = self.start(program=self.tool("VALDRIN_ROUTER_SUBNET_NODE"))
        self.assertTrue(node.wait_for("subnet node ready"), node.console())
        self.assertTrue(self.logged(node, "Network interface <interface>testsub</interface> at router "
                                          "<instance>0.2</instance> registered"))
        parent = blkdrvudp.node_address(blkdrvudp.net_address(LOOPBACK, 0))

        def notification_for_the_subnet(packet):
            return packet.service == router.SERVICE_ADDRESS_NOTIFICATION

        # One at once after the start, then one for each request.
        first = self.next_packet(child, notification_for_the_subnet)
        self.assertIsNotNone(first, node.console())
        child.send_packet(addressing.address_request(self.CHILD_DRIVER.rjust(2, b"\0")).encode())
        answer = self.next_packet(child, notification_for_the_subnet)
        self.assertIsNotNone(answer, node.console())
        for packet in (first, answer):
            self.assertTrue(packet.relative)
            self.assertEqual(packet.receiver, addressing.neighbours(2, 8, 1))
            self.assertEqual(packet.hops, len(packet.receiver) // 2)  # the offset has passed the subnet part
            self.assertEqual(packet.sender, b"")
            n = Notification.decode(packet.payload)
            self.assertIsNotNone(n, packet)
            self.assertEqual(len(packet.payload), addressing.NOTIFICATION_SIZE)
            self.assertEqual((n.parent, n.prefix, n.prefix_bits, n.free_bits_valid, n.free_bits),
                             (parent, bytes([2 << 4, 0, 0, 0]), addressing.PREFIX_BITS, True, 16 - UDP_BITS), n)

        # The child's address from the notification reaches it on the subnet.
        address = addressing.child_address(Notification.decode(answer.payload), 8, self.CHILD_DRIVER)
        self.assertEqual(address, parent + bytes([0x20, 0x02]))
        child.send_packet(RouterPacket(parent, address, router.SERVICE_CHANNEL, b"down the subnet").encode())
        echo = self.next_packet(child, lambda p: p.service == router.SERVICE_CHANNEL)
        self.assertIsNotNone(echo, node.console())
        self.assertEqual((echo.receiver, echo.sender, echo.payload), (address, parent, b"down the subnet"))
        self.assertEqual(node.stop(), 0, "\n".join(node.lines[-40:]))


if __name__ == "__main__":
    unittest.main()
