"""End-to-end: the controller on the network. The real ValdrinControl listens
on the TCP port its configuration names and takes framed router packets from
the independent test client (Tests/Client); malformed frames and packets
close only their own connection, idle and silent connections cannot lock out
a good client, and the addresses of what comes back are the ones the
connection showed. What comes back is seen through a node with the runtime's
router and TCP block driver whose layer-4 stand-in echoes channel packets
(CmpBlkDrvTcpEchoNode, built beside the runtime), since this runtime has no
layer-4 service that answers yet."""

import os
import resource
import select
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from Client import blkdrvtcp, router  # noqa: E402
from Client.blkdrvtcp import Connection  # noqa: E402
from Client.channel import Channel, Node  # noqa: E402
from Client.router import RouterPacket, tcp_address  # noqa: E402
from online import free_port  # noqa: E402
from runtime import READY, TIMEOUT, RuntimeTestCase  # noqa: E402

ANY = bytes(6)  # an address the driver overwrites


def channel_packet(payload=b"ping", receiver=ANY, sender=ANY, **kw):
    return RouterPacket(receiver, sender, router.SERVICE_CHANNEL, payload, **kw).encode()


class NodeTest(RuntimeTestCase):
    """A node on a fresh device, listening on a free loopback port, with the
    block driver's further settings."""

    program = "VALDRIN_CONTROL"  # the variable that names the binary
    ready = READY
    settings = ""
    descriptors = None  # a lower limit of open descriptors for the run

    def setUp(self):
        super().setUp()
        self.port = free_port()
        self.write_config(f"[CmpBlkDrvTcp]\nListenPort={self.port}\nLocalAddress=127.0.0.1\n{self.settings}"
                          "[CmpSettings]\nIsWriteProtected=0\n[CmpRouter]\n0.MainNet=BlkDrvTcp\n")
        limit = self.descriptors
        self.runtime = self.start(program=self.tool(self.program), preexec_fn=limit and (
            lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))))
        self.connections = []
        self.assertTrue(self.runtime.wait_for(self.ready), self.runtime.console())

    def tearDown(self):
        for c in self.connections:
            c.close()
        status = self.runtime.stop()
        super().tearDown()
        self.assertEqual(status, 0, "\n".join(self.runtime.lines[-40:]))

    def connect(self, source):
        c = Connection("127.0.0.1", self.port, source=source)
        self.connections.append(c)
        return c

    def logged(self, text, timeout=TIMEOUT):
        return any(text in line for line in self.runtime.lines) or self.runtime.wait_for(text, timeout)

    def count(self, text):
        return sum(text in line for line in self.runtime.lines)

    def accepted(self, ip):
        return f"Accept connection from address <ipaddress>{ip}</ipaddress>"

    def served(self, source, payload=b"ping"):
        """A client from source is accepted, its packet taken as valid: after
        it leaves, the same address is accepted again (an address whose
        connection closed without a valid frame would be refused)."""
        before = self.count(self.accepted(source))
        with Connection("127.0.0.1", self.port, source=source, timeout=TIMEOUT) as c:
            c.send_packet(channel_packet(payload))
            self.assertTrue(self.logged(self.accepted(source)), "\n".join(self.runtime.lines[-20:]))
        self.assertTrue(self.logged(f"Connection to <ipaddress>{source}</ipaddress>"))
        with Connection("127.0.0.1", self.port, source=source, timeout=TIMEOUT):
            deadline = time.monotonic() + TIMEOUT
            while self.count(self.accepted(source)) < before + 2 and time.monotonic() < deadline:
                self.runtime.wait_for(self.accepted(source), 1)
        return self.count(self.accepted(source)) == before + 2


class RuntimeOnTheNetwork(NodeTest):
    def test_listens_on_the_configured_port_as_main_network_of_router_zero(self):
        self.assertTrue(self.logged("Local network address: <ipaddress>127.0.0.1</ipaddress>"))
        self.assertTrue(self.logged("Network interface <interface>BlkDrvTcp</interface> at router "
                                    "<instance>0</instance> registered"))
        own = tcp_address(self.port, "127.0.0.1")
        words = ":".join(own[i:i + 2].hex() for i in range(0, 6, 2))
        self.assertTrue(self.logged(f"Setting router <instance>0</instance> address to <address>({words})</address>"))
        # Packets for this node's unhandled services, for nodes beyond it and
        # broadcasts are taken without a word: nothing answers, nothing closes.
        c = self.connect("127.0.0.2")
        c.send_packet(channel_packet(b"to the channel layer"))
        c.send_packet(RouterPacket(ANY, ANY, 99, b"unknown service").encode())
        c.send_packet(channel_packet(b"beyond", receiver=ANY + b"\x91\x23"))
        c.send_packet(channel_packet(b"hop count 0", hops=0))
        self.assertIsNone(c.receive_packet(timeout=1))
        self.assertTrue(self.served("127.0.0.3"))
        self.assertFalse(c.closed_by_peer(timeout=0.1))



class HostileClients(NodeTest):
    # Silent connections are closed after a third of it.
    settings = "InactivityTimeout=3\n"

    def test_malformed_frames_and_packets_close_only_their_connection(self):
        too_short = RouterPacket(b"\x01\x02", ANY, router.SERVICE_CHANNEL, b"x").encode()
        other_protocol = b"\xc6" + channel_packet()[1:]
        cases = [
            ("garbage", b"GET / HTTP/1.1\r\nHost: plc\r\n\r\n",
             "Check of MagicTag failed, received tag: <tag>0x20544547</tag>, synchronization lost"),
            ("magic in the wrong byte order", struct.pack(">II", blkdrvtcp.MAGIC, 20),
             "Check of MagicTag failed, received tag: <tag>0x000117E8</tag>"),
            ("length 8", blkdrvtcp.frame(b"", length=8), "Invalid receive message length: <length>8</length>"),
            ("length 521", blkdrvtcp.frame(b"", length=521), "Invalid receive message length: <length>521</length>"),
            ("length all ones", blkdrvtcp.frame(b"", length=0xFFFFFFFF),
             "Invalid receive message length: <length>4294967295</length>"),
            ("a one-byte router packet", blkdrvtcp.frame(b"\xc5"), "Receive failed in CorrectAdresses()"),
            ("another protocol id", blkdrvtcp.frame(other_protocol), "Receive failed in CorrectAdresses()"),
            ("addresses past the packet", blkdrvtcp.frame(bytes([0xC5, 0x7B, 0x40, 64, 0, 0xFF, 0, 0])),
             "Receive failed in CorrectAdresses()"),
            ("receiver shorter than the driver address", blkdrvtcp.frame(too_short),
             "Receive failed in CorrectAdresses()"),
            ("a partial frame and then nothing", blkdrvtcp.frame(channel_packet())[:11], "closed by timeout"),
            # A broadcast has no receiver address to take the driver's own:
            # TCP does not carry broadcasts.
            ("a broadcast", blkdrvtcp.frame(RouterPacket(b"", ANY, router.SERVICE_NAME_REQUEST, b"x" * 8,
                                                          broadcast_id=0x1234).encode()),
             "Receive failed in CorrectAdresses()"),
        ]
        for n, (name, data, text) in enumerate(cases, start=10):
            with self.subTest(name):
                ip = f"127.0.0.{n}"
                with Connection("127.0.0.1", self.port, source=ip) as hostile:
                    hostile.send_raw(data)
                    self.assertTrue(hostile.closed_by_peer(TIMEOUT), "the runtime closed it")
                self.assertTrue(self.logged(text))
                self.assertTrue(self.logged(f"Connection to <ipaddress>{ip}</ipaddress>"))
                # The address is refused for a while, at once and without a word.
                with Connection("127.0.0.1", self.port, source=ip) as again:
                    self.assertTrue(again.closed_by_peer(TIMEOUT))
                # The next good client is served; the hostile one was never
                # accepted a second time.
                self.assertTrue(self.served(f"127.0.1.{n}"))
                self.assertEqual(self.count(self.accepted(ip)), 1)


class ClientsThatLeave(NodeTest):
    def test_no_connection_to_the_port_of_a_client_that_left(self):
        # A client opens a channel and leaves; the runtime's side of the
        # channel lives on until its time-out and sends keep-alives.
        c = Connection("127.0.0.1", self.port, source="127.0.0.1")
        ip, port = c.local
        Channel.open(Node(c, tcp_address(self.port, "127.0.0.1"), tcp_address(port, ip)))
        # Reset, so that its port is free at once for the listener below.
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.close()
        self.assertTrue(self.logged(f"Connection to <ipaddress>{ip}</ipaddress>, port <port>{port}</port>"))
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((ip, port))
        listener.listen(4)
        # Enough other clients come and go to push the one that left out of
        # the runtime's table of recently closed connections.
        for i in range(1, 81):
            source = f"127.0.2.{i}"
            with Connection("127.0.0.1", self.port, source=source, timeout=TIMEOUT) as other:
                other.send_packet(channel_packet())
                self.assertTrue(self.logged(self.accepted(source)))
            self.assertTrue(self.logged(f"Connection to <ipaddress>{source}</ipaddress>"))
        # Several keep-alives are due meanwhile: none of them opens a
        # connection to the port the client used.
        ready, _, _ = select.select([listener], [], [], 4)
        self.assertEqual(ready, [], "the runtime connected to the port of a client that left")
        self.assertEqual(self.count("Try to connect"), 0, "\n".join(self.runtime.lines[-20:]))


class DescriptorLimit(NodeTest):
    # Far more connections allowed than the process may open descriptors.
    settings = "MaxServerConnections=1000\n"
    descriptors = 64

    def test_connections_beyond_the_descriptor_limit_neither_flood_nor_lock_out(self):
        self.assertTrue(self.logged("MaxServerConnections reduced"), "\n".join(self.runtime.lines[-20:]))
        idle = []
        try:
            for i in range(200):
                s = socket.socket()
                s.bind(("127.0.0.50", 0))
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", self.port))
                idle.append(s)
            self.runtime.wait_for("no line comes", 3)
            self.assertTrue(self.served("127.0.0.60"), "\n".join(self.runtime.lines[-20:]))
            # About two lines for each connection that came, none repeated
            # while the condition lasts.
            self.runtime.wait_for("no line comes", 2)
            self.assertLess(len(self.runtime.lines), 1000, "\n".join(self.runtime.lines[-20:]))
        finally:
            for s in idle:
                s.close()


class ManyConnections(NodeTest):
    # The default limit: 33 accepted connections at a time.

    def test_a_thousand_idle_connections_do_not_lock_out_a_good_client(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 1200:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
        idle = []
        try:
            for i in range(1000):
                s = socket.socket()
                s.bind(("127.0.0.50", 0))
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", self.port))
                idle.append(s)
            self.assertTrue(self.served("127.0.0.60"))
            # The runtime took no more of them than its limit and one more,
            # whose arrival made the oldest silent one give way; from then on
            # their address is refused at once, which costs nothing.
            self.assertTrue(self.logged("Connection to <ipaddress>127.0.0.50</ipaddress>"))
            self.assertLessEqual(self.count(self.accepted("127.0.0.50")), 34)
            self.assertTrue(self.served("127.0.0.61"))
            self.assertLessEqual(self.count(self.accepted("127.0.0.50")), 34)
        finally:
            for s in idle:
                s.close()


class EchoNode(NodeTest):
    """The runtime's router and TCP block driver with an echoing layer 4."""

    program = "VALDRIN_BLKDRVTCP_ECHO_NODE"
    ready = "echo node ready"

    def test_replies_come_back_to_the_address_the_connection_showed(self):
        c = self.connect("127.0.0.3")
        # The client does not know its addresses; the driver writes both.
        c.send_packet(channel_packet(b"hello", receiver=bytes(6), sender=b"\xee" * 6))
        reply = RouterPacket.decode(c.receive_packet())
        ip, port = c.local
        self.assertEqual(reply.receiver, tcp_address(port, ip))
        self.assertEqual(reply.sender, tcp_address(self.port, "127.0.0.1"))
        self.assertEqual(reply.payload, b"hello")
        self.assertEqual(reply.service, router.SERVICE_CHANNEL)
        self.assertFalse(reply.relative)
        self.assertEqual(reply.hops, router.HOP_COUNT_START - 1, "one routing step on the way out")
        self.assertEqual(reply.header_size, 20)

        # A longer sender keeps its further words; the reply is routed up
        # through the main network to the driver address in its first words.
        c.send_packet(channel_packet(b"further", sender=b"\xee" * 6 + b"\x12\x34"))
        reply = RouterPacket.decode(c.receive_packet())
        self.assertEqual(reply.receiver, tcp_address(port, ip) + b"\x12\x34")
        self.assertEqual(reply.payload, b"further")

        # An unknown service gets no answer; the connection goes on.
        c.send_packet(RouterPacket(ANY, ANY, 99, b"unknown").encode())
        c.send_packet(channel_packet(b"after"))
        self.assertEqual(RouterPacket.decode(c.receive_packet()).payload, b"after")

        # The largest packet, sent a byte at a time.
        big = channel_packet(bytes(range(256)) + bytes(range(236)))
        self.assertEqual(len(big), router.MAX_PACKET)
        for b in blkdrvtcp.frame(big):
            c.send_raw(bytes([b]))
        reply = RouterPacket.decode(c.receive_packet())
        self.assertEqual(reply.payload, big[20:])
        self.assertEqual(len(reply.encode()), router.MAX_PACKET)

    def test_each_connection_gets_its_own_replies(self):
        a, b = self.connect("127.0.0.4"), self.connect("127.0.0.5")
        for i in range(20):
            a.send_packet(channel_packet(b"a%d" % i))
            b.send_packet(channel_packet(b"b%d" % i))
        for i in range(20):
            self.assertEqual(RouterPacket.decode(a.receive_packet()).payload, b"a%d" % i)
            self.assertEqual(RouterPacket.decode(b.receive_packet()).payload, b"b%d" % i)


if __name__ == "__main__":
    unittest.main()
