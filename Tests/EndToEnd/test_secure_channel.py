"""End-to-end: the encrypted online road. The real ValdrinControl listens on a
free loopback port; the independent test client (Tests/Client) opens
channels and carries TLS records (Python's ssl module over memory BIOs)
behind the secure header: the device's self-signed certificate, the online
services over TLS, the communication modes, malformed secure headers and a
request beyond the plaintext capacity."""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from Client import securechannel, services, tags  # noqa: E402
from Client.channel import Channel, ChannelClosed  # noqa: E402
from online import OnlineTestCase  # noqa: E402
from runtime import READY, TIMEOUT  # noqa: E402

OPENSSL = shutil.which("openssl")
SERIAL = "FAB 2024-0815"
NODE_NAME = "Kessel7"
CONFIG = f"[SysFile]\nFilePath=/NAND/\n[SysTarget]\nSerialNumber={SERIAL}\nNodeName={NODE_NAME}\n"

REASON_REFUSED = 387
REASON_HANDLING_FAILED = 394
REASON_NO_SESSION = 396

OWN_KEYS = "NAND/.pki/own/key"
# What the heap tracker and the guards print at shutdown for memory left
# behind or damaged.
THREAD_TABLE_GROWTH = 48  # bytes: six thread entries in place of four
HEAP_REPORTS = ("Garbage memory found", "Memory overwrite detected", "Memory double free detected",
                "Memory was overwritten!", "ASSERT:")


def largest_echo_data(session, size):
    """The data size of the longest echo request of at most size bytes."""
    data = size - services.echo_overhead(size)
    while len(services.echo(session, bytes(data))) > size:
        data -= 1
    return data


class SecureChannelTest(OnlineTestCase):

    def channel(self, **kwargs):
        return Channel.open(self.node(), **kwargs)

    def closed_reason(self, ch, request):
        with self.assertRaises(ChannelClosed) as closed:
            ch.request(request, timeout=10)
            ch.quiet_for(2.0)
        return closed.exception.reason

    def client_hello(self):
        """The first flight of a TLS client, behind the secure header."""
        tls = securechannel.SecureSession(None)
        try:
            tls.tls.do_handshake()
        except Exception:
            pass
        records = tls.outgoing.read()
        return securechannel.header(len(records), securechannel.count_records(records)) + records

    def secure(self, **kwargs):
        """A channel whose TLS handshake is done: new channels are tried until
        the device's certificate and context exist (each refusal closes its
        channel with 396)."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            ch = self.channel(**kwargs)
            session = securechannel.SecureSession(ch)
            try:
                session.handshake()
                return ch, session
            except ChannelClosed as closed:
                self.assertEqual(closed.reason, REASON_NO_SESSION)
                self.assertLess(time.monotonic(), deadline, "no TLS context came")
                time.sleep(0.2)

    @unittest.skipIf(OPENSSL is None, "no openssl command")
    def test_the_first_start_makes_a_self_signed_certificate(self):
        self.start_node(CONFIG)
        ch, session = self.secure()
        der = session.peer_certificate()
        work = tempfile.mkdtemp(prefix="valdrin-secchan-")
        self.addCleanup(shutil.rmtree, work, True)
        with open(os.path.join(work, "c.der"), "wb") as f:
            f.write(der)
        text = subprocess.run([OPENSSL, "x509", "-inform", "DER", "-in", os.path.join(work, "c.der"), "-noout",
                               "-text", "-nameopt", "oneline"], capture_output=True, text=True, check=True).stdout
        self.assertIn(f"CN = {NODE_NAME}", text)
        self.assertIn("unstructuredName = Vendor: ", text)
        self.assertIn("unstructuredName = Device: ", text)
        self.assertIn(f"serialNumber = {SERIAL}", text)
        self.assertIn("TLS Web Server Authentication", text)
        dates = subprocess.run([OPENSSL, "x509", "-inform", "DER", "-in", os.path.join(work, "c.der"), "-noout",
                                "-startdate", "-enddate", "-dateopt", "iso_8601"], capture_output=True, text=True)
        if dates.returncode == 0:
            start, end = (line.split("=", 1)[1].strip() for line in dates.stdout.splitlines())
            fmt = "%Y-%m-%d %H:%M:%SZ"
            days = (time.mktime(time.strptime(end, fmt)) - time.mktime(time.strptime(start, fmt))) / 86400
            self.assertAlmostEqual(days, 30, delta=0.01)
        self.assertIn(f"CertificateHash={hashlib.sha1(der).hexdigest()}", self.read("NAND/.private/ValdrinControl.cfg"))
        self.assertTrue(self.logged("Self signed certificate created!"))

    def test_the_first_cycles_make_the_certificate_and_the_runtime_exits_clean(self):
        # No secure request comes: the maintenance of the first communication
        # cycle makes the certificate, and shutdown gives back every block
        # that its creation took.
        self.start_node(CONFIG)
        self.assertTrue(self.logged("Self signed certificate created!"), self.runtime.console())
        # The user manager's login key is made at the first start too.
        deadline = time.monotonic() + 60
        while self.login_key() is None and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertIsNotNone(self.login_key(), self.runtime.console())
        self.assertEqual(len(self.certificate_keys()), 1)
        runtime, self.runtime = self.runtime, None
        self.assertEqual(runtime.stop(), 0, runtime.console())
        self.assertGreaterEqual(runtime.index("MainLoop exit done"), 0, runtime.console())
        for report in HEAP_REPORTS:
            found = [line for line in runtime.lines if report in line]
            if report == "Garbage memory found":
                # The TLS library keeps one table of the threads that used
                # it, which grows once the login key's task joins them and
                # lives until the process ends; a certificate's creation that
                # leaves its own blocks behind leaves hundreds.
                found = [line for line in found if not line.endswith(f"Size={THREAD_TABLE_GROWTH} ***")]
            self.assertEqual(found[:5], [], f"{report}: {len(found)} lines")
        # The next start finds the certificate of "CertificateHash" and makes
        # none.
        self.runtime = self.start()
        self.assertTrue(self.runtime.wait_for(READY), self.runtime.console())
        ch, session = self.secure()
        self.assertEqual(len(self.certificate_keys()), 1)
        self.assertFalse(self.logged("Self signed certificate created!", timeout=0))

    def login_key(self):
        """The file name of the login key that "AsymmetricAuthKey" names, None before it is stored."""
        for line in self.read("NAND/.private/ValdrinControl.cfg").splitlines():
            if line.startswith("AsymmetricAuthKey="):
                name = line.split("=", 1)[1].strip() + ".key"
                return name if os.path.exists(self.path(OWN_KEYS, name)) else None
        return None

    def certificate_keys(self):
        return [name for name in os.listdir(self.path(OWN_KEYS)) if name != self.login_key()]

    def subject(self, der):
        """The certificate's subject as openssl prints it on one line."""
        return subprocess.run([OPENSSL, "x509", "-inform", "DER", "-noout", "-subject", "-nameopt", "oneline"],
                              input=der, capture_output=True, check=True).stdout.decode()

    def certificate_hash(self):
        for line in self.read("NAND/.private/ValdrinControl.cfg").splitlines():
            if line.startswith("CertificateHash="):
                return line.split("=", 1)[1].strip()
        return None

    @unittest.skipIf(OPENSSL is None, "no openssl command")
    def test_a_renamed_node_gets_a_certificate_of_its_new_name(self):
        self.start_node(CONFIG)
        before, tls_before = self.secure()
        old = tls_before.peer_certificate()
        self.assertIn(f"CN = {NODE_NAME}", self.subject(old))
        self.assertEqual(self.certificate_hash(), hashlib.sha1(old).hexdigest())
        plain = self.channel()
        session = services.open_session(plain)
        renamed = NODE_NAME + "-B"
        reply = tags.Reply(plain.request(services.set_node_name(session, renamed)))
        self.assertEqual(services.tag_u16(services.find(reply.tags, 1)), services.ERR_OK, reply.tags)
        # The hash of the old name's certificate goes, and a certificate of
        # the new name is made: a new channel gets it.
        deadline = time.monotonic() + TIMEOUT
        while True:
            ch, tls = self.secure()
            new = tls.peer_certificate()
            if new != old:
                break
            self.assertLess(time.monotonic(), deadline, "no certificate of the new name")
            time.sleep(0.2)
        self.assertIn(f"CN = {renamed}", self.subject(new))
        self.assertEqual(self.certificate_hash(), hashlib.sha1(new).hexdigest())
        # A channel opened before keeps its session on the old certificate.
        self.assertEqual(tags.Reply(tls_before.request(services.identification())).group,
                         services.GROUP_DEVICE | tags.REPLY_FLAG)

    def test_32_clients_handshake_while_the_certificate_is_replaced(self):
        clients = 32
        # Room for every client's channel and connection, with its retries.
        self.start_node(CONFIG + "[CmpChannelServer]\nMaxChannels=40\n[CmpBlkDrvTcp]\nMaxServerConnections=200\n")
        ch, tls = self.secure()
        old = tls.peer_certificate()
        ch.close()
        plain = self.channel()
        session = services.open_session(plain)
        start = threading.Barrier(clients + 1)
        got, failures = {}, {}

        def client(number):
            try:
                start.wait(TIMEOUT)
                deadline = time.monotonic() + 2 * TIMEOUT
                while True:
                    # Refused for now (396) while the context is replaced:
                    # a new connection and channel are tried, as a user's
                    # tool does (the refused channel's peer is kept out for
                    # a while).
                    node = self.node()
                    channel = Channel.open(node)
                    secure = securechannel.SecureSession(channel)
                    try:
                        secure.handshake()
                        break
                    except ChannelClosed as closed:
                        if closed.reason != REASON_NO_SESSION or time.monotonic() > deadline:
                            raise
                        node.connection.close()
                reply = tags.Reply(secure.request(services.identification()))
                if reply.group != services.GROUP_DEVICE | tags.REPLY_FLAG:
                    raise AssertionError(f"reply group {reply.group}")
                got[number] = secure.peer_certificate()
                channel.close()
            except Exception as e:  # reported below for each client
                failures[number] = repr(e)

        threads = [threading.Thread(target=client, args=(n,), daemon=True) for n in range(clients)]
        for t in threads:
            t.start()
        start.wait(TIMEOUT)
        # The rename replaces the certificate and the context while the
        # clients handshake.
        reply = tags.Reply(plain.request(services.set_node_name(session, NODE_NAME + "-C")))
        self.assertEqual(services.tag_u16(services.find(reply.tags, 1)), services.ERR_OK, reply.tags)
        for t in threads:
            t.join(3 * TIMEOUT)
        self.maxDiff = None
        self.assertEqual(failures, {})
        self.assertEqual(len(got), clients)
        # Each client has one of the two certificates; channels from now on
        # get the new one.
        deadline = time.monotonic() + TIMEOUT
        while True:
            ch, tls = self.secure()
            if tls.peer_certificate() != old:
                break
            self.assertLess(time.monotonic(), deadline, "no certificate of the new name")
            ch.close()
            time.sleep(0.2)
        new = tls.peer_certificate()
        self.assertEqual(set(got.values()) - {old, new}, set())

    def test_the_online_services_over_tls(self):
        self.start_node(CONFIG)
        ch, tls = self.secure()
        reply = tags.Reply(tls.request(services.identification()))
        self.assertEqual(reply.group, services.GROUP_DEVICE | tags.REPLY_FLAG)
        self.assertEqual(services.utf16_name(services.find(reply.tags, 4)), NODE_NAME)
        session = services.open_session(tls, name="tls client")
        reply = tags.Reply(tls.request(services.settings_read_int(session, "CmpSecureChannel", "NoSuchKey")))
        self.assertEqual(reply.group, services.GROUP_SETTINGS | tags.REPLY_FLAG)
        # The largest request the plaintext capacity takes; the service answers
        # as much of it as its reply has room for, which is the largest echo.
        capacity = securechannel.plaintext_capacity(ch.capacity)
        size = largest_echo_data(session, capacity)
        probe = tags.Reply(tls.request(services.echo(session, bytes(size))))
        largest = services.tag_u32(services.find(probe.tags, 82))
        self.assertGreater(largest, capacity - 100)
        for size in (1, largest):
            data = bytes((i * 7 + 3) & 0xFF for i in range(size))
            reply = tags.Reply(tls.request(services.echo(session, data)))
            self.assertIsNone(services.error(reply), reply.tags)
            self.assertEqual(services.find(reply.tags, 83).content[:size], data, size)
            self.assertEqual(services.tag_u32(services.find(reply.tags, 82)), size)
        for parsed in tls.headers:
            self.assertGreater(parsed[2], 0, "every reply carries records")
        # A plain request on the secure channel is refused and closes it.
        self.assertEqual(self.closed_reason(ch, services.identification()), REASON_REFUSED)
        # The next channel starts a new handshake.
        ch2, tls2 = self.secure()
        self.assertEqual(tags.Reply(tls2.request(services.identification())).group,
                         services.GROUP_DEVICE | tags.REPLY_FLAG)

    def test_malformed_secure_headers_are_refused(self):
        self.start_node(CONFIG)
        record = bytes([22, 3, 3, 0, 4]) + bytes(4)
        cases = {
            "header size 24": securechannel.header(len(record), 1, header_size=24) + record,
            "record count 0": securechannel.header(len(record), 0) + record,
            "TLS size 0": securechannel.header(0, 1) + record,
            "shorter than the header": securechannel.header(len(record), 1)[:20],
            "TLS size beyond the request": securechannel.header(len(record) + 1, 1) + record,
            "version 2": securechannel.header(len(record), 1, version=2) + record,
        }
        for what, request in cases.items():
            with self.subTest(what):
                self.assertEqual(self.closed_reason(self.channel(), request), REASON_REFUSED)
        # The plain road goes on.
        self.assertEqual(tags.Reply(self.channel().request(services.identification())).group,
                         services.GROUP_DEVICE | tags.REPLY_FLAG)

    def test_plaintext_beyond_the_capacity_closes_the_channel(self):
        self.start_node(CONFIG)
        ch, tls = self.secure()
        capacity = securechannel.plaintext_capacity(ch.capacity)
        reply = tags.Reply(tls.request(services.session_with_client_info(1, name="tls client")))
        session = services.new_session_id(reply)
        # The shortest echo request beyond the capacity.
        data = largest_echo_data(session, capacity)
        while len(services.echo(session, bytes(data))) <= capacity:
            data += 1
        request = services.echo(session, bytes(data))
        self.assertGreater(len(request), capacity)
        tls.tls.write(request)
        records = tls.outgoing.read()
        with self.assertRaises(ChannelClosed) as closed:
            ch.request(securechannel.header(len(records), securechannel.count_records(records)) + records,
                       timeout=10)
        self.assertEqual(closed.exception.reason, REASON_HANDLING_FAILED)

    def test_only_encrypted_and_only_plain(self):
        self.start_node(CONFIG + "[CmpSecureChannel]\nSECURITY.CommunicationMode=ONLY_ENCRYPTED\n")
        self.assertEqual(self.closed_reason(self.channel(), services.identification()), REASON_REFUSED)
        ch, tls = self.secure()
        session = services.open_session(tls)
        # Switched back over the TLS road, without a restart.
        reply = tags.Reply(tls.request(services.settings_write_list(session, "SECURITY", "CmpSecureChannel",
                                                                    "SECURITY.CommunicationMode", "ONLY_PLAIN")))
        self.assertIsNone(services.error(reply), reply.tags)
        # A secure request is now an unknown protocol for the dispatcher.
        answer = self.channel().request(self.client_hello(), timeout=10)
        self.assertEqual(int.from_bytes(answer[0:2], "little"), securechannel.PROTOCOL_ID)
        self.assertEqual(tags.Reply(self.channel().request(services.identification())).group,
                         services.GROUP_DEVICE | tags.REPLY_FLAG)

    def test_without_self_signed_certificates_secure_requests_get_396(self):
        self.start_node(CONFIG + "[CmpSecureChannel]\nSECURITY.CreateSelfSignedCert=NO\n")
        for _ in range(3):
            self.assertEqual(self.closed_reason(self.channel(), self.client_hello()), REASON_NO_SESSION)
        self.assertTrue(self.logged("No certificate for encrypted communication available."))
        keys = self.path(OWN_KEYS)
        self.assertEqual(os.listdir(keys) if os.path.isdir(keys) else [], [])


if __name__ == "__main__":
    unittest.main()
