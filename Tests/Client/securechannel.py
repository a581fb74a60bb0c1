"""The secure layer-7 road: TLS records of a client-side TLS connection
(Python's ssl module over memory BIOs) carried behind the 24-byte secure
header in the requests and replies of a channel.

Header (little-endian): u16 protocol id 0x7557, u16 header size 20, u16 0,
u16 0, u32 0, u32 size of the TLS data that follows, u32 number of TLS
records in it, u8 version 1, u8 0, u16 0."""

import ssl
import struct

PROTOCOL_ID = 0x7557
HEADER = struct.Struct("<HHHHIIIBBH")
HEADER_SIZE = HEADER.size  # 24


def header(data_size, records, version=1, header_size=20, protocol_id=PROTOCOL_ID, reserved=0):
    return HEADER.pack(protocol_id, header_size, 0, 0, reserved, data_size, records, version, 0, 0)


def parse_header(data):
    """(header size field, data size, record count, version) of a secure
    message, or None when it is not one."""
    if len(data) < HEADER_SIZE:
        return None
    pid, hsize, _, _, _, size, records, version, _, _ = HEADER.unpack_from(data)
    if pid != PROTOCOL_ID:
        return None
    return hsize, size, records, version


def count_records(data):
    """The TLS records in a run of ciphertext (5-byte record headers)."""
    at, records = 0, 0
    while at + 5 <= len(data):
        at += 5 + int.from_bytes(data[at + 3:at + 5], "big")
        records += 1
    return records


def plaintext_capacity(capacity):
    """The most plaintext a channel of this capacity carries per request."""
    if capacity < 368:
        return 0
    if capacity - 24 < 16384:
        return capacity - 368
    return ((capacity - 24) // 16384) * 16040


class SecureError(Exception):
    pass


class SecureSession:
    """A TLS client over a channel (Tests/Client/channel.Channel): each
    request carries the client's records behind the header, each reply the
    server's."""

    def __init__(self, channel, context=None):
        self.channel = channel
        if context is None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_side=False)
        self.headers = []  # the parsed headers of the replies

    def _exchange(self, records, timeout=30.0):
        reply = self.channel.request(header(len(records), count_records(records)) + records, timeout=timeout)
        parsed = parse_header(reply)
        if parsed is None:
            raise SecureError(f"a reply without secure header: {reply[:32].hex()}")
        hsize, size, count, version = parsed
        data = reply[HEADER_SIZE:]
        # The record count is that of the sender's writes, each of whole
        # records: at least one, at most the records there are.
        if hsize != 20 or version != 1 or size != len(data) or not 0 < count <= count_records(data):
            raise SecureError(f"reply header {parsed} for {len(data)} bytes")
        self.headers.append(parsed)
        self.incoming.write(data)
        return data

    def handshake(self, timeout=30.0):
        while True:
            try:
                self.tls.do_handshake()
                return
            except ssl.SSLWantReadError:
                pass
            self._exchange(self.outgoing.read(), timeout)

    def peer_certificate(self):
        """The server's certificate (DER)."""
        return self.tls.getpeercert(binary_form=True)

    def request(self, message, timeout=30.0):
        """Sends a plaintext request, answers the plaintext reply."""
        self.tls.write(message)
        self._exchange(self.outgoing.read(), timeout)
        out = b""
        while True:
            try:
                out += self.tls.read(1 << 20)
            except ssl.SSLWantReadError:
                return out
