"""End-to-end: the online services over TCP. The real ValdrinControl listens
on a free loopback port; the independent test client (Tests/Client) opens
channels to it and speaks to the device service (identification, sessions,
echo), the settings service through a session, the PLC shell (group 17),
and the secure channel in front of them (communication mode, the secure
header)."""

import os
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from Client import services, tags, users  # noqa: E402
from Client.channel import Channel, ChannelClosed  # noqa: E402
from online import ADMIN, OnlineTestCase  # noqa: E402
from runtime import TIMEOUT  # noqa: E402

SERIAL = "FAB 2024-0815"
NODE_NAME = "Kessel7"

# Close reasons of the channel server.
REASON_INVALID_SESSION = 28
REASON_REFUSED_PLAIN = 387
REASON_HANDLING_FAILED = 394
REASON_NO_SESSION = 396

# The secure layer-7 header: protocol id, header size, reserved words, the
# size and record count of the TLS data, version 1.
SECURE_PROTOCOL_ID = 0x7557


def secure_header(data_size, records, version=1):
    return struct.pack("<HHHHIIIBBH", SECURE_PROTOCOL_ID, 20, 0, 0, 0, data_size, records, version, 0, 0)


class ServicesTest(OnlineTestCase):

    def channel(self, node=None, **kwargs):
        return Channel.open(node or self.node(), **kwargs)

    def call(self, ch, request):
        return tags.Reply(ch.request(request))

    def shell(self, ch, session, command):
        """The whole output of a shell command, page by page."""
        text = ""
        for page in range(100):
            page_text, last = services.shell_page(self.call(ch, services.shell(session, command, page=page)))
            self.assertIsNotNone(page_text, command)
            text += page_text
            if last:
                return text
        self.fail(f"{command}: no last page")

    def closed_reason(self, ch, request):
        """The reason of the close notice that answers the request."""
        with self.assertRaises(ChannelClosed) as closed:
            ch.request(request, timeout=10)
            ch.quiet_for(2.0)
        return closed.exception.reason

    def test_identification_answers_with_this_devices_identity(self):
        self.start_node(f"[SysTarget]\nSerialNumber={SERIAL}\nNodeName={NODE_NAME}\n")
        ch = self.channel()
        reply = self.call(ch, services.identification())
        self.assertEqual(reply.group, services.GROUP_DEVICE | tags.REPLY_FLAG)
        self.assertEqual(reply.service, services.DEV_IDENTIFICATION)
        self.assertEqual([t.id for t in reply.tags], [5, 1, 6, 2, 3, 4, 7, 8, 9, 10])
        by_id = {t.id: t for t in reply.tags}
        self.assertEqual(services.tag_u16(by_id[5]), 0, "no identity asked for: a match")
        device_type, device_id, version = struct.unpack_from("<III", by_id[1].content)
        self.assertEqual(services.tag_u32(by_id[6]), 0x03051300)
        self.assertNotEqual(services.utf16_name(by_id[2]), "")
        self.assertNotEqual(services.utf16_name(by_id[3]), "")
        self.assertEqual(services.utf16_name(by_id[4]), NODE_NAME)
        self.assertEqual(services.tag_u32(by_id[7]), 1, "PLAIN_AND_ENCRYPTED")
        self.assertEqual(services.tag_u16(by_id[8]), 32, "channels of the channel server")
        length = services.tag_u16(by_id[9])
        self.assertEqual(by_id[9].content[2:2 + length].split(b"\0", 1)[0].decode(), SERIAL)
        # The identity the client asks for is checked against the device's.
        ask = tags.service(services.GROUP_DEVICE, services.DEV_IDENTIFICATION,
                           tags.data_tag(1, struct.pack("<III", device_type ^ 1, device_id, version)))
        self.assertEqual(services.tag_u16(services.find(self.call(ch, ask).tags, 5)), 32, "device type differs")
        ask = tags.service(services.GROUP_DEVICE, services.DEV_IDENTIFICATION,
                           tags.data_tag(1, struct.pack("<III", device_type, device_id, version)))
        self.assertEqual(services.tag_u16(services.find(self.call(ch, ask).tags, 5)), 0)

    def test_sessions_get_ordinary_ids_and_are_valid_on_their_channel_only(self):
        self.start_node("[Probe]\nValue=4711\n")
        ch = self.channel()
        seen = set()
        for i in range(40):
            session = services.open_session(ch, name=f"client {i}")
            self.assertNotIn(session, services.RESERVED_SESSION_IDS)
            seen.add(session)
            self.assertIsNone(services.error(self.call(ch, services.logout(session))))
        self.assertEqual(len(seen), 40)

        session = services.open_session(ch)
        result, value = services.settings_read_int_value(
            self.call(ch, services.settings_read_int(session, "Probe", "Value")))
        self.assertEqual((result, value), (0, 4711))
        # A made-up session on a channel that holds a session: refused, the
        # channel stays.
        made_up = (session + 1) & 0xFFFFFFFF or 2
        refused = self.call(ch, services.settings_read_int(made_up, "Probe", "Value"))
        self.assertEqual(services.error(refused), services.ERR_INVALID_SESSION)
        self.assertEqual(services.settings_read_int_value(refused), (None, None))
        self.assertIsNotNone(self.call(ch, services.get_operating_mode(session)))
        # The session of that channel on another channel, and a made-up one on
        # a channel without a session: refused, and the channel closed.
        other = self.channel()
        self.assertEqual(self.closed_reason(other, services.settings_read_int(session, "Probe", "Value")),
                         REASON_INVALID_SESSION)
        third = self.channel()
        self.assertEqual(self.closed_reason(third, services.settings_read_int(made_up, "Probe", "Value")),
                         REASON_INVALID_SESSION)
        # The session itself still works on its own channel.
        self.assertEqual(services.settings_read_int_value(
            self.call(ch, services.settings_read_int(session, "Probe", "Value"))), (0, 4711))

    def listed(self, ch, session, name):
        return f"Client name:        {name}" in self.shell(ch, session, "sessinfo-list")

    def wait_unlisted(self, ch, session, name):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            if not self.listed(ch, session, name):
                return True
            time.sleep(0.2)
        return False

    def test_a_session_ends_after_its_time_out_and_with_its_channel(self):
        self.start_node()
        watcher = self.channel()
        watch = services.open_session(watcher)
        short = self.channel()
        short_session = services.open_session(short, name="short-lived", timeout_ms=1000)
        closing = self.channel()
        services.open_session(closing, name="closed-with-channel")
        self.assertTrue(self.listed(watcher, watch, "short-lived"))
        self.assertTrue(self.listed(watcher, watch, "closed-with-channel"))

        self.assertTrue(self.runtime.wait_for("Session timeout ("), self.runtime.console())
        line = next(x for x in self.runtime.lines if "Session timeout (" in x)
        self.assertIn("Error=369", line, "reason: the session's time-out")
        self.assertTrue(self.wait_unlisted(watcher, watch, "short-lived"))
        # Its channel is still there; the session is not.
        refused = self.call(short, services.get_operating_mode(short_session))
        self.assertEqual(services.error(refused), services.ERR_INVALID_SESSION)

        closing.close()
        self.assertTrue(self.wait_unlisted(watcher, watch, "closed-with-channel"))
        self.assertTrue(self.listed(watcher, watch, "test client"), "the watcher's own session stays")
        self.assertEqual(sum("Session timeout (" in x for x in self.runtime.lines), 1,
                         "the closed channel's session ended without a time-out")

    def test_long_client_texts_are_cut_without_assertion_lines(self):
        # Texts of 3,000 bytes in every text tag of the client information:
        # the session keeps each cut to its field (255 characters and the
        # terminator), and the console stays free of assertion lines, however
        # often a client sends them.
        self.start_node()
        ch = self.channel()
        texts = {field: letter * 3000 for field, letter in
                 (("name", "n"), ("vendor", "v"), ("host", "h"), ("version", "r"), ("vld_version", "d"))}
        sessions = []
        for _ in range(3):
            reply = self.call(ch, services.session_with_client_info(1, **texts))
            session = services.new_session_id(reply)
            self.assertIsNotNone(session, reply.tags)
            self.assertEqual(users.login_result(self.call(ch, users.login(session, *ADMIN))), users.ERR_OK)
            sessions.append(session)
        listing = self.shell(ch, sessions[0], "sessinfo-list")
        for label, letter in (("Client name:        ", "n"), ("Client vendor name: ", "v"),
                              ("Client host name:   ", "h"), ("Client version:     ", "r"),
                              ("Client VLD version  ", "d")):
            self.assertIn(f"{label}{letter * 255}\r\n", listing, label)
        status = self.runtime.stop()
        lines = self.runtime.lines
        self.runtime = None
        self.assertEqual(status, 0)
        self.assertEqual([x for x in lines if "ASSERT" in x], [])

    def test_echo_of_one_byte_and_of_the_largest_request(self):
        self.start_node()
        ch = self.channel()
        session = services.open_session(ch)
        # The largest request the channel takes; the service answers as much
        # of it as its reply has room for, which is then the largest echo.
        size = ch.capacity - services.echo_overhead(ch.capacity)
        while len(services.echo(session, bytes(size))) > ch.capacity:
            size -= 1
        probe = self.call(ch, services.echo(session, bytes(size)))
        largest = services.tag_u32(services.find(probe.tags, 82))
        self.assertLessEqual(largest, size)
        self.assertGreater(largest, ch.capacity - 100)
        for data in (b"\x5a", bytes((i * 7 + 3) & 0xFF for i in range(largest))):
            request = services.echo(session, data)
            self.assertLessEqual(len(request), ch.capacity)
            reply = self.call(ch, request)
            self.assertIsNone(services.error(reply), reply.tags)
            self.assertEqual(services.find(reply.tags, 83).content[:len(data)], data, len(data))
            self.assertEqual(services.tag_u32(services.find(reply.tags, 82)), len(data))
        print(f"echo of {len(data)} bytes in a channel of {ch.capacity}", file=sys.stderr)

    def test_only_encrypted_refuses_the_plain_road(self):
        self.start_node("[CmpSecureChannel]\nSECURITY.CommunicationMode=ONLY_ENCRYPTED\n")
        self.assertEqual(self.closed_reason(self.channel(), services.identification()), REASON_REFUSED_PLAIN)

    def test_the_communication_mode_changes_without_restart(self):
        self.start_node()
        ch = self.channel()
        session = services.open_session(ch)
        listing = self.shell(ch, session, "showsecuritysettings")
        self.assertIn("SECURITY.CommunicationMode", listing)
        self.assertIn("PLAIN_AND_ENCRYPTED", listing)
        reply = self.call(ch, services.settings_write_list(session, "SECURITY", "CmpSecureChannel",
                                                           "SECURITY.CommunicationMode", "ONLY_ENCRYPTED"))
        self.assertIsNone(services.error(reply), reply.tags)
        # From now on every plain request is refused, on new channels too.
        self.assertEqual(self.closed_reason(ch, services.get_operating_mode(session)), REASON_REFUSED_PLAIN)
        self.assertEqual(self.closed_reason(self.channel(), services.identification()), REASON_REFUSED_PLAIN)

    def test_a_secure_request_without_certificate_is_refused(self):
        self.start_node("[CmpSecureChannel]\nSECURITY.CreateSelfSignedCert=NO\n")
        record = bytes([22, 3, 3, 0, 4]) + bytes(4)  # a TLS handshake record
        self.assertEqual(self.closed_reason(self.channel(), secure_header(len(record), 1) + record),
                         REASON_NO_SESSION)
        # A header that differs from the fixed form is refused as such.
        self.assertEqual(self.closed_reason(self.channel(), secure_header(len(record), 1, version=2) + record),
                         REASON_REFUSED_PLAIN)
        # The plain road goes on.
        self.assertEqual(self.call(self.channel(), services.identification()).group,
                         services.GROUP_DEVICE | tags.REPLY_FLAG)

    def test_shell_help_lists_the_commands(self):
        self.start_node()
        ch = self.channel()
        session = services.open_session(ch)
        # The shell's help command is "?": each command's help text.
        text = self.shell(ch, session, "?")
        for help_line in ("?\r\n\tPrints list of available commands.", "sessinfo-list\r\n\t",
                          "showsecuritysettings\r\n\tShow the list", "getcmdlist"):
            self.assertIn(help_line, text)
        self.assertEqual(self.shell(ch, session, "no-such-command"), "")


if __name__ == "__main__":
    unittest.main()
