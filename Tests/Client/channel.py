"""The channel layer (layer-4 service 64 of the router packet), client side:
whole messages over a channel between this client and the controller's
channel server.

A channel is half duplex and strictly alternating: the client sends a
request cut into numbered blocks, the server acknowledges them; then the
server sends its reply the same way and the client acknowledges. Every
packet (little-endian) starts with the header
    u8 type, u8 flags, u16 channel id[, u32 check value of the channel]
where the check value is present from protocol version 0x102 on. Flags: bit 0
the block starts a message, bit 7 set in every packet of the client side.
    type 1 data block:       u32 block number, u32 acknowledgement; a first
                             block then u32 message size, u32 CRC-32 of the
                             message; then the data
    type 2 acknowledgement:  u32 acknowledgement
    type 3 keep-alive:       nothing
The acknowledgement number is the last block received in order from the
other side (0 before any). Block numbers start at 1 per direction and run on
across messages. Every block but the last of a message fills the maximum
block size exactly, so the first carries (block size - header - 16) data
bytes and every later one (block size - header - 8).

Meta packets (type 0x80 and above) carry at offset 4 the CRC-32 of the whole
packet computed with that field 0:
    open request 0xC3 (20 bytes): u8 type, u8 0, u16 version, u32 check,
        u32 request id, u32 capacity wanted, u8 address length hint, 3 x 0
    open response 0x83 (28 bytes, 24 below version 0x102): u8 type, u8 0,
        u16 version, u32 check, u32 request id, u16 result (0 success, 1
        failure, 3 version not supported), u16 channel id (0xFFFF none), u32
        capacity granted, u8 flags, u8 address length used for the blocks,
        u16 0, u32 check value of the channel
    close request 0xC4 / close notice 0x84 (16 bytes for 0x102): u8 type,
        u8 0, u16 version, u32 check, u16 channel id, u16 reason, u32 check
        value of the channel

The server acknowledges two or more unacknowledged blocks at once and a
single one after 200 ms; its send window starts at 2 blocks and grows by one
after each 3 x window blocks sent without a retransmission, up to 15; it
retransmits the first unacknowledged block after its time-out (2000 ms at
first, then from the round-trip time within 400 to 4000 ms). A channel that
hears nothing for the channel time-out is closed with reason 386; a message
whose CRC-32 is wrong with 388.

Faults is the test switch: the client drops, repeats or reorders the blocks
it sends and drops blocks it receives, and the protocol must still bring
every message across whole and once."""

import struct
import time
import zlib

from .router import MAX_PACKET, SERVICE_CHANNEL, PacketError, RouterPacket

DATA, ACK, KEEPALIVE = 1, 2, 3
OPEN_REQUEST, CLOSE_REQUEST, OPEN_RESPONSE, CLOSE_NOTICE = 0xC3, 0xC4, 0x83, 0x84
FIRST, CLIENT = 0x01, 0x80
VERSION = 0x102
NO_CHANNEL = 0xFFFF
OPEN_OK, OPEN_FAILED, OPEN_VERSION = 0, 1, 3
REASON_TIMEOUT, REASON_CRC = 386, 388


def crc32(data):
    return zlib.crc32(bytes(data)) & 0xFFFFFFFF


def with_meta_check(packet):
    """The meta packet with its check value set."""
    packet = bytearray(packet)
    packet[4:8] = bytes(4)
    packet[4:8] = struct.pack("<I", crc32(packet))
    return bytes(packet)


def meta_check_ok(packet):
    return len(packet) >= 8 and struct.unpack_from("<I", packet, 4)[0] == crc32(packet[:4] + bytes(4) + packet[8:])


def header_size(address_words):
    """Size of a router packet header with that many address words."""
    size = 6 + 2 * address_words
    return size + 2 if size % 4 == 2 else size


class ChannelError(Exception):
    pass


class ChannelClosed(ChannelError):
    """The server closed the channel (close notice) with this reason."""

    def __init__(self, reason):
        super().__init__(f"closed by the server, reason {reason}")
        self.reason = reason


class Faults:
    """What the client does wrong on purpose. Sends are counted over every
    data block it transmits (retransmissions included): each drop_every-th
    is not sent, each repeat_every-th is sent twice, and each swap_every-th
    is held back and sent after the next one. Each drop_received_every-th
    data block the server sends is ignored."""

    def __init__(self, drop_every=0, repeat_every=0, swap_every=0, drop_received_every=0):
        self.drop_every = drop_every
        self.repeat_every = repeat_every
        self.swap_every = swap_every
        self.drop_received_every = drop_received_every
        self.sent = 0
        self.received = 0
        self.dropped = self.repeated = self.swapped = self.ignored = 0

    def _every(self, n, count):
        return n and count % n == 0

    def outgoing(self, blocks):
        """The blocks as they go on the wire."""
        out = []
        held = None
        for block in blocks:
            self.sent += 1
            if self._every(self.drop_every, self.sent):
                self.dropped += 1
                continue
            if held is None and self._every(self.swap_every, self.sent):
                held = block
                continue
            out.append(block)
            if self._every(self.repeat_every, self.sent):
                self.repeated += 1
                out.append(block)
            if held is not None:
                self.swapped += 1
                out.append(held)
                held = None
        if held is not None:
            out.append(held)
        return out

    def drop_incoming(self):
        self.received += 1
        if self._every(self.drop_received_every, self.received):
            self.ignored += 1
            return True
        return False


class Packet:
    """A decoded packet of the channel layer."""

    def __init__(self, data, check_size):
        self.raw = bytes(data)
        self.type = data[0] if data else 0
        self.flags = data[1] if len(data) > 1 else 0
        self.channel_id = struct.unpack_from("<H", data, 2)[0] if len(data) >= 4 else None
        self.block = self.ack = self.message_size = self.message_crc = None
        self.data = b""
        if self.type >= 0x80:
            return
        h = 4 + check_size
        if self.type == DATA and len(data) >= h + 8:
            self.block, self.ack = struct.unpack_from("<II", data, h)
            at = h + 8
            if self.flags & FIRST and len(data) >= h + 16:
                self.message_size, self.message_crc = struct.unpack_from("<II", data, h + 8)
                at = h + 16
            self.data = bytes(data[at:])
        elif self.type == ACK and len(data) >= h + 4:
            self.ack = struct.unpack_from("<I", data, h)[0]

    @property
    def first(self):
        return bool(self.flags & FIRST)


class Node:
    """The controller as this client reaches it over one TCP connection
    (blkdrvtcp.Connection): router packets of service 64 both ways, sorted
    by the channel they belong to."""

    def __init__(self, connection, controller, own):
        self.connection = connection
        self.controller = bytes(controller)
        self.own = bytes(own)
        self._queued = []  # channel-layer payloads not yet taken

    @property
    def max_block_size(self):
        """The largest payload of a packet between the two addresses."""
        return MAX_PACKET - header_size((len(self.controller) + len(self.own)) // 2)

    def send(self, payload):
        self.connection.send_packet(RouterPacket(self.controller, self.own, SERVICE_CHANNEL, payload).encode())

    def receive(self, match, timeout):
        """The next channel-layer payload for which match(payload) is true;
        None when none came in time. Others are kept for their takers."""
        for i, payload in enumerate(self._queued):
            if match(payload):
                return self._queued.pop(i)
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            data = self.connection.receive_packet(timeout=left)
            if data is None:
                return None
            try:
                packet = RouterPacket.decode(data)
            except PacketError:
                continue
            if packet.service != SERVICE_CHANNEL:
                continue
            if match(packet.payload):
                return packet.payload
            self._queued.append(packet.payload)


class OpenResponse:
    def __init__(self, data):
        self.raw = bytes(data)
        self.size = len(data)
        self.version, = struct.unpack_from("<H", data, 2)
        self.request_id, self.result, self.channel_id, self.capacity = struct.unpack_from("<IHHI", data, 8)
        self.flags, self.address_words = data[20], data[21]
        self.check = struct.unpack_from("<I", data, 24)[0] if len(data) >= 28 else 0
        self.meta_ok = meta_check_ok(data)


def open_request(request_id, capacity, version=VERSION, hint=0):
    return with_meta_check(struct.pack("<BBHIIIB3x", OPEN_REQUEST, 0, version, 0, request_id, capacity, hint))


def send_open(node, request_id, capacity, version=VERSION, hint=0, timeout=5.0):
    """Sends an open request; the response, None when none came."""
    node.send(open_request(request_id, capacity, version, hint))
    data = node.receive(lambda p: len(p) >= 24 and p[0] == OPEN_RESPONSE and
                        struct.unpack_from("<I", p, 8)[0] == request_id, timeout)
    return OpenResponse(data) if data is not None else None


class Channel:
    """One open channel of the client."""

    _next_request_id = 0x1000

    def __init__(self, node, response):
        self.node = node
        self.id = response.channel_id
        self.version = response.version
        self.check = response.check
        self.capacity = response.capacity
        self.check_size = 4 if self.version >= VERSION else 0
        words = response.address_words
        self.max_block = MAX_PACKET - header_size(words) if words else node.max_block_size
        self.sent_block = 0  # last block number sent
        self.received_block = 0  # last block received in order
        self.retransmissions = 0  # blocks this client sent again
        self.duplicates = 0  # blocks of the server received more than once
        self.rounds = []  # blocks per round of the last message received with a quiet period

    @classmethod
    def open(cls, node, capacity=100000, request_id=None, version=VERSION, timeout=5.0):
        if request_id is None:
            cls._next_request_id += 1
            request_id = cls._next_request_id
        response = send_open(node, request_id, capacity, version, timeout=timeout)
        if response is None:
            raise ChannelError("no open response")
        if response.result != OPEN_OK:
            raise ChannelError(f"open refused with {response.result}")
        return cls(node, response)

    # ---- packets ----------------------------------------------------------

    def header(self, kind, flags=CLIENT):
        out = struct.pack("<BBH", kind, flags, self.id)
        return out + struct.pack("<I", self.check) if self.check_size else out

    def block(self, number, data, first=False, size=0, crc=0):
        out = self.header(DATA, CLIENT | (FIRST if first else 0)) + struct.pack("<II", number, self.received_block)
        if first:
            out += struct.pack("<II", size, crc)
        return out + bytes(data)

    def ack_packet(self, number=None):
        return self.header(ACK) + struct.pack("<I", self.received_block if number is None else number)

    def keepalive(self):
        self.node.send(self.header(KEEPALIVE))

    def close(self, reason=0):
        out = struct.pack("<BBHIHH", CLOSE_REQUEST, 0, self.version, 0, self.id, reason)
        if self.check_size:
            out += struct.pack("<I", self.check)
        self.node.send(with_meta_check(out))

    def blocks(self, message, crc=None):
        """The message cut into blocks, numbered after the last block sent."""
        message = bytes(message)
        crc = crc32(message) if crc is None else crc
        out = []
        at = 0
        h = 4 + self.check_size
        while True:
            first = at == 0
            room = self.max_block - h - (16 if first else 8)
            piece = message[at:at + room]
            self.sent_block += 1
            out.append((self.sent_block, first, piece, len(message), crc))
            at += len(piece)
            if at >= len(message):
                return out

    def _encode(self, block):
        number, first, piece, size, crc = block
        return self.block(number, piece, first, size, crc)

    def _take(self, timeout):
        """The next packet of this channel, None when none came in time;
        raises ChannelClosed on a close notice."""
        def mine(p):
            if len(p) >= 12 and p[0] == CLOSE_NOTICE:
                return struct.unpack_from("<H", p, 8)[0] == self.id
            return len(p) >= 4 and p[0] in (DATA, ACK, KEEPALIVE) and struct.unpack_from("<H", p, 2)[0] == self.id
        data = self.node.receive(mine, timeout)
        if data is None:
            return None
        packet = Packet(data, self.check_size)
        if packet.type == CLOSE_NOTICE:
            reason = struct.unpack_from("<H", data, 10)[0] if len(data) >= 12 else None
            raise ChannelClosed(reason)
        return packet

    # ---- messages ---------------------------------------------------------

    def send_message(self, message, window=4, faults=None, retransmit_after=0.5, timeout=30.0, crc=None):
        """Sends a message within the window and waits until its last block
        is acknowledged. Returns the first reply block when the server's
        acknowledgement came on one (it answered at once), else None."""
        blocks = self.blocks(message, crc)
        first_number = blocks[0][0]
        acked = first_number - 1  # highest block acknowledged
        next_index = 0
        deadline = time.monotonic() + timeout
        last_progress = time.monotonic()
        reply_blocks = []
        while acked < blocks[-1][0]:
            if time.monotonic() > deadline:
                raise ChannelError(f"request not acknowledged: {acked} of {blocks[-1][0]}")
            due = []
            while next_index < len(blocks) and blocks[next_index][0] - acked <= window:
                due.append(blocks[next_index])
                next_index += 1
            if not due and time.monotonic() - last_progress > retransmit_after:
                due.append(blocks[acked - first_number + 1])
                self.retransmissions += 1
                last_progress = time.monotonic()
            wire = [self._encode(b) for b in due]
            for packet in (faults.outgoing(wire) if faults else wire):
                self.node.send(packet)
            packet = self._take(0.02)
            while packet is not None:
                if packet.ack is not None and packet.ack > acked:
                    acked = min(packet.ack, blocks[-1][0])
                    last_progress = time.monotonic()
                if packet.type == DATA:
                    reply_blocks.append(packet)
                packet = self._take(0)
        return reply_blocks

    def receive_message(self, pending=(), faults=None, quiet=None, timeout=30.0, ack_every=1):
        """Receives the server's next message and acknowledges it; returns
        its bytes. pending: data blocks taken already. With quiet (seconds),
        acknowledgements wait until no block came for that long, so that
        each round holds what the server's window allows (recorded in
        self.rounds); otherwise every ack_every-th block in order is
        acknowledged at once."""
        message = bytearray()
        size = crc = None
        parked = {}
        self.rounds = []
        round_blocks = 0
        unacked = 0
        deadline = time.monotonic() + timeout
        queue = list(pending)
        while size is None or len(message) < size:
            if time.monotonic() > deadline:
                raise ChannelError(f"reply incomplete: {len(message)} of {size}")
            packet = queue.pop(0) if queue else self._take(quiet if quiet else 0.05)
            if packet is None:
                if quiet and round_blocks:
                    self.rounds.append(round_blocks)
                    round_blocks = 0
                if unacked or quiet:
                    self.node.send(self.ack_packet())
                    unacked = 0
                continue
            if packet.type != DATA:
                continue
            if faults and faults.drop_incoming():
                continue
            round_blocks += 1
            if packet.block <= self.received_block or packet.block in parked:
                self.duplicates += 1
                continue
            parked[packet.block] = packet
            while self.received_block + 1 in parked:
                block = parked.pop(self.received_block + 1)
                if block.first:
                    size, crc = block.message_size, block.message_crc
                    message = bytearray()
                message += block.data
                self.received_block = block.block
                unacked += 1
            if not quiet and unacked >= ack_every:
                self.node.send(self.ack_packet())
                unacked = 0
        if quiet and round_blocks:
            self.rounds.append(round_blocks)
        self.node.send(self.ack_packet())
        if crc32(message) != crc:
            raise ChannelError("reply with a wrong CRC-32")
        return bytes(message)

    def request(self, message, window=4, faults=None, quiet=None, timeout=30.0):
        """Sends a request and returns the reply."""
        first = self.send_message(message, window, faults, timeout=timeout)
        return self.receive_message(first, faults, quiet, timeout)

    def quiet_for(self, seconds):
        """The packets of this channel that came in that time (none but
        keep-alives and acknowledgements are expected when idle)."""
        packets = []
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return packets
            packet = self._take(left)
            if packet is None:
                return packets
            packets.append(packet)
