"""End-to-end: the channel client. Node A is a runtime with the channel
client's test user, driven by commands on its standard input
(CmpChannelClientNode, built beside the runtime). A opens channels over TCP
on the loopback: to the real ValdrinControl (node B), whose services it
then asks through a session, and to a scripted channel server of the
independent test client (Tests/Client/channel_server.py), which answers A's
open requests in every way a server may, serves its requests and closes its
channels."""

import os
import shutil
import struct
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from Client import services, tags  # noqa: E402
from Client.channel import Channel, OPEN_FAILED, OPEN_VERSION  # noqa: E402
from Client.channel_server import OPEN_REFUSED, ServerNode  # noqa: E402
from Client.router import tcp_address  # noqa: E402
from online import OnlineTestCase, free_port  # noqa: E402
from runtime import CONFIG, TIMEOUT  # noqa: E402

# Results of the channel client.
PENDING = 10
UNKNOWN = 2
FAILED = 1
NO_RESOURCES = 391
REFUSED = 400
OPEN_TIMEOUT = 418
CAPACITY_EXCEEDED = 419
CLOSE_UNUSABLE = 1
SHUTDOWN = 395

CHANNEL_SERVER_ID = 0xA
NAME_TAG = tags.text(5, "CmpChannelServer")


def reply_header(session, group, service, content_size):
    return struct.pack("<HHHHIIHH", tags.PROTOCOL_ID, 16, group | tags.REPLY_FLAG, service, session, content_size, 0,
                       0)


def runs(text):
    """The answers of an open, in order, from the node's <answer>*<count> list."""
    answers = []
    for run in text.split(","):
        answer, _, count = run.partition("*")
        answers += [int(answer)] * int(count or 1)
    return answers


class ClientNode:
    """Node A: the runtime with the test user, one command at a time."""

    def __init__(self, runtime):
        self.runtime = runtime

    def ask(self, command, timeout=TIMEOUT):
        """Sends the command; the fields of its answer after its word and name."""
        word, name = command.split()[:2]
        answer = {"request": "reply", "take": "reply"}.get(word, word)
        self.runtime.proc.stdin.write(command + "\n")
        self.runtime.proc.stdin.flush()
        prefix = f"client> {answer} {name} "
        if not self.runtime.wait_for(prefix, timeout):
            raise AssertionError(f"no answer to {command[:80]}:\n" + "\n".join(self.runtime.lines[-20:]))
        return self.runtime.lines[-1].split(prefix, 1)[1].split(" ")

    def open(self, name, address, capacity):
        return int(self.ask(f"open {name} {bytes(address).hex()} {capacity}")[0])

    def opened(self, name, ms=TIMEOUT * 1000):
        """(result, capacity, answers) once the open is decided, or result 10
        after the time."""
        result, capacity, _flag, answers = self.ask(f"opened {name} {ms}", timeout=ms / 1000 + TIMEOUT)
        return int(result), int(capacity), runs(answers) if answers != "-" else []

    def request(self, name, message, ms=TIMEOUT * 1000):
        fields = self.ask(f"request {name} {bytes(message).hex()} {ms}", timeout=ms / 1000 + TIMEOUT)
        return int(fields[0]), bytes.fromhex(fields[1]) if len(fields) > 1 else b""

    def send(self, name, message):
        return int(self.ask(f"send {name} {bytes(message).hex()}")[0])

    def take(self, name, ms=TIMEOUT * 1000):
        """The reply to what send sent: (result, reply)."""
        fields = self.ask(f"take {name} {ms}", timeout=ms / 1000 + TIMEOUT)
        return int(fields[0]), bytes.fromhex(fields[1]) if len(fields) > 1 else b""

    def closed(self, name, ms):
        """(closed from below, reason)."""
        closed, reason = self.ask(f"closed {name} {ms}", timeout=ms / 1000 + TIMEOUT)
        return closed == "1", int(reason)

    def close(self, name):
        return int(self.ask(f"close {name}")[0])

    def relay(self, name):
        """A channel of A as the test client's services take one."""
        node = self

        class Relay:
            def request(self, message):
                result, reply = node.request(name, message)
                if result != 0:
                    raise AssertionError(f"request through A failed with {result}")
                return reply
        return Relay()


class ChannelClientTest(OnlineTestCase):

    def setUp(self):
        super().setUp()
        self.clients = []

    def tearDown(self):
        for runtime in self.clients:
            runtime.proc.stdin.write("quit\n")
            runtime.proc.stdin.flush()
            self.assertEqual(runtime.finish(), 0, "\n".join(runtime.lines[-40:]))
        super().tearDown()

    def start_client(self):
        """Node A on a device directory of its own, listening on a free port."""
        device = tempfile.mkdtemp(prefix="valdrin-e2e-client-")
        self.addCleanup(shutil.rmtree, device, ignore_errors=True)
        os.makedirs(os.path.join(device, os.path.dirname(CONFIG)))
        self.client_port = free_port()
        with open(os.path.join(device, CONFIG), "w") as f:
            f.write(f"[CmpBlkDrvTcp]\nListenPort={self.client_port}\nLocalAddress=127.0.0.1\n"
                    "[CmpRouter]\n0.MainNet=BlkDrvTcp\n")
        runtime = self.start(program=self.tool("VALDRIN_CHANNEL_CLIENT_NODE"), device=device, stdin=True)
        self.assertTrue(runtime.wait_for("client node ready"), runtime.console())
        self.clients.append(runtime)
        return ClientNode(runtime)

    def assert_decided(self, answers, result):
        self.assertEqual(answers[-1], result, answers)
        self.assertTrue(all(a == PENDING for a in answers[:-1]), answers)

    # ---- two runtimes ---------------------------------------------------------

    def open_rows(self, ch, session):
        """The open rows of B's channel table, by the shell of B."""
        text = ""
        for page in range(100):
            page_text, last = services.shell_page(tags.Reply(ch.request(services.shell(session, "channelinfo",
                                                                                       page=page))))
            text += page_text
            if last:
                break
        return [line for line in text.split("\r\n") if "OPEN" in line]

    def test_runtime_asks_another_runtime_through_its_channel_client(self):
        self.start_node("[Probe]\nValue=4711\n")
        a = self.start_client()
        b = tcp_address(self.port, "127.0.0.1")
        self.assertEqual(a.open("b", b, 100000), PENDING)
        result, capacity, answers = a.opened("b")
        self.assert_decided(answers, 0)
        self.assertEqual(capacity, 47816, "what B's channels hold")

        # The same requests from the independent client, for comparison.
        direct = Channel.open(self.node())
        direct_session = services.open_session(direct, name="direct")
        identification = services.identification()
        result, reply = a.request("b", identification)
        self.assertEqual(result, 0)
        self.assertEqual(reply, direct.request(identification))

        relay = a.relay("b")
        session = services.open_session(relay, name="node A")
        self.assertNotIn(session, (0, direct_session))
        result, reply = a.request("b", services.settings_read_int(session, "Probe", "Value"))
        self.assertEqual(reply, reply_header(session, 6, 1, 8) + b"\x01\x06\x00\x00" + struct.pack("<I", 4711))
        # A reply of 47,780 bytes (the channel's capacity less two headers)
        # comes whole.
        count = (capacity - 2 * tags.HEADER_SIZE) // len(NAME_TAG)
        result, reply = a.request("b", tags.service(5, 2, tags.u32(5, CHANNEL_SERVER_ID) * count, session))
        self.assertEqual(result, 0)
        self.assertEqual(len(reply), 47780)
        self.assertEqual(reply, reply_header(session, 5, 2, count * len(NAME_TAG)) + NAME_TAG * count)

        # Closing from A ends the channel on B, and the sessions B held on it.
        rows = self.open_rows(direct, direct_session)
        self.assertEqual(len(rows), 2, rows)
        listing = services.shell(direct_session, "sessinfo-list")
        self.assertIn("Client name:        node A", services.shell_page(tags.Reply(direct.request(listing)))[0])
        self.assertEqual(a.close("b"), 0)
        self.assertTrue(self.logged("closed by request, <error>0</error>"), "\n".join(self.runtime.lines[-20:]))
        rows = self.open_rows(direct, direct_session)
        self.assertEqual(len(rows), 1, rows)
        self.assertIn(f"ChannelId {direct.id},", rows[0])
        self.assertNotIn("node A", services.shell_page(tags.Reply(direct.request(listing)))[0])
        self.assertEqual(a.close("b"), FAILED, "closed once")
        self.assertEqual(a.send("b", b"\x00"), FAILED)

    # ---- a scripted server ----------------------------------------------------

    def test_table_of_open_responses_of_a_scripted_server(self):
        server = ServerNode()
        self.addCleanup(server.close)
        a = self.start_client()
        # One open per case, the case told by the capacity; the first one
        # makes the connection (while it is under way, the router holds only
        # a few packets back), then the others follow at once.
        cases = {"silent": 1001, "full": 1002, "refused": 1003, "version": 1004, "too_much": 1005, "first": 1007,
                 "duplicate": 1008, "other_node": 1009, "short": 1010}
        requests = {}
        for name, capacity in cases.items():
            self.assertEqual(a.open(name, server.address, capacity), PENDING, name)
            if name == "silent":
                requests[name] = server.open_request(capacity=capacity)
        for name, capacity in cases.items():
            if name not in requests:
                requests[name] = server.open_request(capacity=capacity)
        for name, r in requests.items():
            self.assertIsNotNone(r, name)
            self.assertEqual((r.size, r.version, r.hint), (20, 0x102, 8), name)
            self.assertTrue(r.meta_ok, name)

        server.respond(requests["full"], OPEN_FAILED)
        server.respond(requests["refused"], OPEN_REFUSED)
        server.respond(requests["version"], OPEN_VERSION)
        for name, expected in (("full", NO_RESOURCES), ("refused", REFUSED), ("version", FAILED)):
            result, _, answers = a.opened(name)
            self.assert_decided(answers, expected)

        # More than asked: refused, and the server's channel is closed.
        server.respond(requests["too_much"], 0, 0x1105, 1006, 0xC0DE1105)
        result, _, answers = a.opened("too_much")
        self.assert_decided(answers, CAPACITY_EXCEEDED)
        close = server.close_request(channel_id=0x1105)
        self.assertIsNotNone(close)
        self.assertEqual((close.reason, close.check, close.version, close.size), (CLOSE_UNUSABLE, 0xC0DE1105, 0x102, 16))
        self.assertTrue(close.meta_ok)

        # A channel id the client holds already: given back, asked again.
        first = server.grant(requests["first"], channel_id=0x1107, check=0x1107)
        self.assertEqual(a.opened("first")[0], 0)
        server.respond(requests["duplicate"], 0, 0x1107, 1008, 0x2208)
        close = server.close_request(channel_id=0x1107)
        self.assertIsNotNone(close)
        self.assertEqual((close.reason, close.check), (CLOSE_UNUSABLE, 0x2208))
        again = server.open_request(capacity=1008)
        self.assertIsNotNone(again)
        self.assertNotEqual(again.request_id, requests["duplicate"].request_id)
        second = server.grant(again, channel_id=0x1108)
        result, capacity, answers = a.opened("duplicate")
        self.assert_decided(answers, 0)
        self.assertEqual(capacity, 1008)
        # Both channels work, each on its own id.
        for name, ch in (("first", first), ("duplicate", second)):
            self.assertEqual(a.send(name, name.encode() * 20), 0)
            self.assertEqual(ch.receive_request(), name.encode() * 20)
            ch.send_reply(b"reply to " + name.encode())
            self.assertEqual(a.take(name), (0, b"reply to " + name.encode()))
        self.assertTrue(first.client_flags_ok and second.client_flags_ok)

        # An answer from another node, one of as many address words: ignored.
        elsewhere = server.connect(self.client_port, source="127.0.0.2")
        server.respond(requests["other_node"], 0, 0x1109, 1009, 0x1109, via=elsewhere)
        # Answers too short for their version: ignored.
        short = requests["short"]
        for version, size in ((0x102, 27), (0x101, 23), (0x100, 19)):
            server.respond(short, 0, 0x1110, 1010, 0x1110, version=version, size=size)
        for name in ("other_node", "short"):
            self.assertEqual(a.opened(name, 1000)[0], PENDING, name)
        server.grant(requests["other_node"], channel_id=0x1109)
        server.grant(short, channel_id=0x1110)
        for name in ("other_node", "short"):
            self.assertEqual(a.opened(name)[0], 0, name)

        # No answer at all: the first send and two repetitions 3 s apart,
        # then 418, and the open is forgotten.
        silent = [requests["silent"]]
        for _ in range(2):
            repeated = server.open_request(capacity=1001, timeout=10)
            self.assertIsNotNone(repeated)
            silent.append(repeated)
        self.assertEqual({r.request_id for r in silent}, {requests["silent"].request_id})
        for earlier, later in zip(silent, silent[1:]):
            self.assertGreater(later.time - earlier.time, 2.5, "not before the retry time")
        result, _, answers = a.opened("silent", 15000)
        self.assert_decided(answers, OPEN_TIMEOUT)
        self.assertEqual(a.ask("poll silent")[0], str(UNKNOWN))
        self.assertIsNone(server.open_request(capacity=1001, timeout=1.0), "no further repetition")

    def test_requests_and_close_notices_of_a_scripted_server(self):
        server = ServerNode()
        self.addCleanup(server.close)
        a = self.start_client()
        self.assertEqual(a.open("c", server.address, 60000), PENDING)
        ch = server.grant(server.open_request(), capacity=50000)
        self.assertEqual(a.opened("c")[:2], (0, 50000))
        # Requests and replies of several blocks both ways, exactly.
        for size, reply_size in ((10, 1), (5000, 20000), (30000, 47000)):
            request = bytes((i * 7 + size) & 0xFF for i in range(size))
            reply = bytes((i * 13 + reply_size) & 0xFF for i in range(reply_size))
            self.assertEqual(a.send("c", request), 0)
            self.assertEqual(ch.receive_request(), request)
            ch.send_reply(reply, window=8)
            self.assertEqual(a.take("c"), (0, reply), size)
        # A close notice with the wrong check value is ignored.
        ch.close_notice(SHUTDOWN, check=ch.check ^ 1)
        self.assertEqual(a.closed("c", 1000), (False, 0))
        self.assertEqual(a.send("c", b"ping"), 0)
        self.assertEqual(ch.receive_request(), b"ping")
        ch.send_reply(b"pong")
        self.assertEqual(a.take("c"), (0, b"pong"))
        # The right one closes the channel with its reason.
        ch.close_notice(SHUTDOWN)
        self.assertEqual(a.closed("c", 10000), (True, SHUTDOWN))
        self.assertEqual(a.send("c", b"late"), FAILED)
        self.assertEqual(a.close("c"), 0)
        self.assertEqual(a.close("c"), FAILED)
        # The client told the server of its close.
        close = server.close_request(channel_id=ch.id)
        self.assertIsNotNone(close)
        self.assertEqual(close.check, ch.check)


if __name__ == "__main__":
    unittest.main()
