"""End-to-end: channels of the online protocol. The real ValdrinControl
listens on a free loopback port; the independent test client (Tests/Client)
opens channels to its channel server over TCP, sends requests in blocks and
reads the replies of the runtime's services: the settings service (group 6)
and the log service's component names (group 5, service 2), whose reply
grows with the request. Each channel first gets a session of the device
service, which the services ask for."""

import os
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from Client import channel, services, tags  # noqa: E402
from Client.channel import Channel, ChannelClosed, Faults  # noqa: E402
from online import OnlineTestCase  # noqa: E402

CHANNEL_SERVER_ID = 0xA  # its component name "CmpChannelServer" answers group 5, service 2
NAME_TAG = tags.text(5, "CmpChannelServer")  # 20 bytes in the reply


def open_channel(node, **kwargs):
    """A channel with a logged-in session of the device service
    (ch.session)."""
    ch = Channel.open(node, **kwargs)
    ch.session = services.open_session(ch, name="channel test")
    return ch


def write_int(session, section, key, value):
    return tags.service(6, 2, tags.parent_tag(1, tags.text(16, section), tags.text(17, key), tags.u32(18, value)),
                        session)


def read_int(session, section, key):
    return tags.service(6, 1, tags.parent_tag(1, tags.text(16, section), tags.text(17, key)), session)


def reply_header(session, group, service, content_size):
    return struct.pack("<HHHHIIHH", tags.PROTOCOL_ID, 16, group | tags.REPLY_FLAG, service, session, content_size, 0,
                       0)


def component_names(session, count, total=None):
    """A request for the name of the channel server count times, padded with
    a tag the service passes over to total bytes."""
    content = tags.u32(5, CHANNEL_SERVER_ID) * count
    if total is not None:
        pad = total - tags.HEADER_SIZE - len(content)
        # A data tag with a 1-byte id and a 2-byte length field: 4 bytes of header.
        content += tags.data_tag(6, bytes(pad - 4))
    return tags.service(5, 2, content, session)


def expected_rounds(blocks, window=2, limit=15, sent_before=0):
    """Blocks per round of a sender whose window grows by one after each 3 x
    window blocks sent without loss, when every round is acknowledged whole;
    sent_before blocks were sent on the channel already."""
    counter = sent_before
    rounds = []
    sent = 0
    while sent < blocks:
        in_flight = 0
        while in_flight < window and sent < blocks:
            if counter >= 3 * window:
                counter = 0
                window = min(window + 1, limit)
            counter += 1
            in_flight += 1
            sent += 1
        rounds.append(in_flight)
    return rounds


class ChannelTest(OnlineTestCase):
    settings = ""

    def test_settings_requests_get_exact_replies(self):
        self.start_node()
        ch = open_channel(self.node())
        self.assertEqual(ch.capacity, 47816)
        self.assertEqual(ch.max_block, 492)
        reply = ch.request(write_int(ch.session, "Probe", "Value", 4711))
        self.assertEqual(reply, reply_header(ch.session, 6, 2, 4) + b"\x01\x02\x00\x00")
        reply = ch.request(read_int(ch.session, "Probe", "Value"))
        self.assertEqual(reply, reply_header(ch.session, 6, 1, 8) + b"\x01\x06\x00\x00" + struct.pack("<I", 4711))
        reply = ch.request(read_int(ch.session, "Probe", "Missing"))
        self.assertEqual(reply, reply_header(ch.session, 6, 1, 8) + b"\x01\x06\x01\x00" + bytes(4), "not found: result 1")
        ch.close()
        self.assertEqual(self.read("NAND/.private/ValdrinControl.cfg").count("Value=4711"), 1)

    def test_large_request_and_reply_cross_in_blocks_as_the_window_grows(self):
        # A fixed time-out keeps retransmissions out of the rounds counted.
        self.start_node("[CmpChannelMgr]\nRetransmissionTimeout=4000\n")
        ch = open_channel(self.node())
        # The reply content has the channel's capacity less the reply header,
        # of which the service's tag writer keeps room for a header of its own.
        count = (ch.capacity - 2 * tags.HEADER_SIZE) // len(NAME_TAG)
        self.assertEqual(count, 2388)
        request = component_names(ch.session, count, total=20 * 1024)
        self.assertEqual(len(request), 20480)
        first = ch.send_message(request, window=8)
        reply = ch.receive_message(first, quiet=0.3)
        self.assertEqual(reply, reply_header(ch.session, 5, 2, count * len(NAME_TAG)) + NAME_TAG * count)
        self.assertEqual(len(reply), 47780)
        blocks = 1 + -(-(len(reply) - (ch.max_block - 24)) // (ch.max_block - 16))
        self.assertEqual(sum(ch.rounds), blocks + ch.duplicates)
        if ch.duplicates == 0:
            # The replies of the session's creation and login were a block each.
            self.assertEqual(ch.rounds, expected_rounds(blocks, sent_before=2))
        self.assertEqual(ch.rounds[:2], [2, 2], "the window starts at 2 blocks")
        self.assertGreaterEqual(max(ch.rounds), 8)
        print(f"reply of {len(reply)} bytes in {blocks} blocks, rounds {ch.rounds}", file=sys.stderr)

    def test_lost_repeated_and_swapped_blocks(self):
        self.start_node()
        ch = open_channel(self.node())
        faults = Faults(drop_every=5, repeat_every=3, swap_every=4, drop_received_every=5)
        for count in (600, 900, 300):
            request = component_names(ch.session, count)
            reply = ch.request(request, window=4, faults=faults, timeout=60)
            self.assertEqual(reply, reply_header(ch.session, 5, 2, count * len(NAME_TAG)) + NAME_TAG * count, count)
        self.assertGreater(faults.dropped, 0)
        self.assertGreater(faults.repeated, 0)
        self.assertGreater(faults.swapped, 0)
        self.assertGreater(faults.ignored, 0)
        # Each request was answered once: no further message comes.
        later = [p for p in ch.quiet_for(1.5) if p.type == channel.DATA and p.block > ch.received_block]
        self.assertEqual(later, [])
        # The channel goes on working without faults.
        self.assertEqual(ch.request(read_int(ch.session, "Probe", "Value"))[:20], reply_header(ch.session, 6, 1, 8))

    def test_message_with_a_wrong_crc_closes_the_channel(self):
        self.start_node()
        node = self.node()
        ch = Channel.open(node)
        # No session: the request fails in the channel layer, before any reply.
        request = read_int(0, "Probe", "Value") + bytes(1000)
        with self.assertRaises(ChannelClosed) as closed:
            first = ch.send_message(request, crc=channel.crc32(request) ^ 1)
            ch.receive_message(first, timeout=10)
        self.assertEqual(closed.exception.reason, channel.REASON_CRC)
        # A client whose channel was closed before any reply waits 30 s for
        # the next one; another client need not.
        self.assertEqual(channel.send_open(node, 77, 1000).result, channel.OPEN_FAILED)
        again = open_channel(self.node())
        self.assertEqual(again.request(read_int(again.session, "Probe", "Value"))[:20], reply_header(again.session, 6, 1, 8))

    def test_thirty_two_channels_at_once_and_the_thirty_third(self):
        self.start_node()
        node = self.node()
        channels = [open_channel(node, capacity=4000, request_id=100 + i) for i in range(32)]
        self.assertEqual(len({c.id for c in channels}), 32)
        self.assertTrue(all(c.id % 32 == i for i, c in enumerate(sorted(channels, key=lambda c: c.id % 32))))
        started = [c.send_message(write_int(c.session, "Probe", f"C{c.id}", c.id)) for c in channels]
        for c, first in zip(channels, started):
            self.assertEqual(c.receive_message(first), reply_header(c.session, 6, 2, 4) + b"\x01\x02\x00\x00")
        for c in channels:
            self.assertEqual(c.request(read_int(c.session, "Probe", f"C{c.id}")),
                             reply_header(c.session, 6, 1, 8) + b"\x01\x06\x00\x00" + struct.pack("<I", c.id))
        refused = channel.send_open(node, 133, 4000)
        self.assertIsNotNone(refused)
        self.assertEqual((refused.result, refused.channel_id, refused.capacity, refused.size),
                         (channel.OPEN_FAILED, channel.NO_CHANNEL, 0, 28))
        self.assertTrue(refused.meta_ok)
        channels[0].close()
        self.assertEqual(channel.send_open(node, 134, 4000).result, channel.OPEN_OK, "a row is free again")

    def test_idle_channel_is_closed_after_the_channel_timeout(self):
        self.start_node("[CmpChannelMgr]\nChannelTimeoutMs=5000\n")
        self.assertTrue(self.logged("Setting custom channel timeout to <timeout>5000</timeout> ms"))
        node = self.node()
        kept = open_channel(node)
        idle = Channel.open(node)
        opened = time.monotonic()
        keepalives = 0
        reason = None
        while time.monotonic() - opened < 15 and reason is None:
            kept.keepalive()
            try:
                keepalives += sum(p.type == channel.KEEPALIVE for p in idle.quiet_for(0.5))
            except ChannelClosed as closed:
                reason = closed.reason
        elapsed = time.monotonic() - opened
        self.assertEqual(reason, channel.REASON_TIMEOUT)
        self.assertGreaterEqual(elapsed, 4.9, "not before the time-out")
        self.assertGreaterEqual(keepalives, 3, "the server sends a keep-alive about every second")
        self.assertTrue(self.logged("Closing connection to <address>"))
        # The channel whose client kept sending is still there.
        self.assertEqual(kept.request(read_int(kept.session, "Probe", "Value"))[:20], reply_header(kept.session, 6, 1, 8))

    def test_open_requests_the_server_refuses_or_ignores(self):
        self.start_node()
        node = self.node()
        old = channel.send_open(node, 1, 1000, version=0x201)
        self.assertEqual((old.result, old.size, old.channel_id), (channel.OPEN_VERSION, 28, channel.NO_CHANNEL))
        plain = channel.send_open(node, 2, 1000, version=0x101)
        self.assertEqual((plain.result, plain.size, plain.version, plain.check), (channel.OPEN_OK, 24, 0x101, 0))
        broken = bytearray(channel.open_request(3, 1000))
        broken[12] ^= 1  # the meta check value no longer matches
        node.send(bytes(broken))
        short = channel.open_request(4, 1000)[:19]
        node.send(short)
        self.assertIsNone(node.receive(lambda p: p[:1] == bytes([channel.OPEN_RESPONSE]), 1.0))
        # A close request with a wrong check value is ignored.
        ch = open_channel(node)
        good_check = ch.check
        ch.check ^= 0xFFFF
        ch.close()
        ch.check = good_check
        self.assertEqual(ch.request(read_int(ch.session, "Probe", "Value"))[:20], reply_header(ch.session, 6, 1, 8))


if __name__ == "__main__":
    unittest.main()
