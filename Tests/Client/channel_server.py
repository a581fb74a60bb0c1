"""The server role of the channel layer (layer-4 service 64 of the router
packet), for tests of a controller's channel client: a node that listens for
connections of the TCP block driver, takes the open requests that reach it,
answers them as the test says, and serves the channels it opens.

The block transfer is the one channel.py describes, seen from its other end:
the server's packets carry no client flag (bit 7 of the header's flags). On
an open channel the server reassembles the client's request, acknowledging
every block it stores in order, and sends its reply cut into blocks within a
window; every block but the last fills the block size exactly, the first
carries the message size and its CRC-32. The block size follows from the
address length the open response names (its byte 21): 512 bytes less the
router header for that many address words.

Meta packets (layouts in channel.py): the client sends open requests (0xC3)
and close requests (0xC4); the server answers with open responses (0x83) and
closes channels with close notices (0x84). The result of an open response:
0 success, 1 no free channel or no resources, 2 refused, 3 version not
supported. The client may repeat an open request it got no answer to."""

import queue
import random
import socket
import struct
import threading
import time

from .blkdrvtcp import FrameError, FrameReader, frame
from .channel import (ACK, CLIENT, CLOSE_NOTICE, CLOSE_REQUEST, DATA, FIRST, KEEPALIVE, NO_CHANNEL, OPEN_REQUEST,
                      OPEN_RESPONSE, VERSION, ChannelError, Packet, crc32, header_size, meta_check_ok,
                      with_meta_check)
from .router import MAX_PACKET, SERVICE_CHANNEL, PacketError, RouterPacket, tcp_address

OPEN_REFUSED = 2


class Connection:
    """One TCP connection of the server node; what arrives on it goes to the
    node's queue as (connection, router packet)."""

    def __init__(self, sock, node):
        self.sock = sock
        self.node = node
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._send_lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        reader = FrameReader()
        while True:
            try:
                data = self.sock.recv(4096)
            except OSError:
                return
            if not data:
                return
            try:
                packets = reader.feed(data)
            except FrameError:
                return
            for raw in packets:
                try:
                    self.node._arrived(self, RouterPacket.decode(raw))
                except PacketError:
                    pass

    def send(self, receiver, payload, sender=None):
        packet = RouterPacket(receiver, self.node.own if sender is None else sender, SERVICE_CHANNEL, payload)
        with self._send_lock:
            self.sock.sendall(frame(packet.encode()))

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class OpenRequest:
    def __init__(self, connection, packet):
        data = packet.payload
        self.connection = connection
        self.client = packet.sender  # the client's node address, where answers go
        self.size = len(data)
        self.version, = struct.unpack_from("<H", data, 2)
        self.request_id, self.capacity = struct.unpack_from("<II", data, 8)
        self.hint = data[16] if len(data) > 16 else 0
        self.meta_ok = meta_check_ok(data)
        self.time = time.monotonic()


class CloseRequest:
    def __init__(self, data):
        self.size = len(data)
        self.version, = struct.unpack_from("<H", data, 2)
        self.channel_id, self.reason = struct.unpack_from("<HH", data, 8)
        self.check = struct.unpack_from("<I", data, 12)[0] if len(data) >= 16 else 0
        self.meta_ok = meta_check_ok(data)


def open_response(request_id, result, channel_id=NO_CHANNEL, capacity=0, check=0, version=VERSION,
                  address_words=0, flags=0, size=None):
    """An open response; size cuts it (or pads it with zeros), by default as
    long as the version's form (28 bytes, 24 below 0x102)."""
    data = struct.pack("<BBHIIHHIBBHI", OPEN_RESPONSE, 0, version, 0, request_id, result, channel_id, capacity, flags,
                       address_words, 0, check)
    if size is None:
        size = 28 if version >= VERSION else 24
    data = (data + bytes(max(0, size - len(data))))[:size]
    return with_meta_check(data) if size >= 8 else data


def close_notice(channel_id, reason, check, version=VERSION, size=None):
    data = struct.pack("<BBHIHHI", CLOSE_NOTICE, 0, version, 0, channel_id, reason, check)
    if size is None:
        size = 16 if version >= VERSION else 12
    data = (data + bytes(max(0, size - len(data))))[:size]
    return with_meta_check(data) if size >= 8 else data


class ServerNode:
    """A node that listens on a free port of the host's loopback address (its
    node address: that port and address, as the TCP block driver forms it)
    and answers what reaches it there."""

    def __init__(self, host="127.0.0.1"):
        self.host = host
        self._listener = socket.create_server((host, 0))
        self.port = self._listener.getsockname()[1]
        self.address = tcp_address(self.port, host)
        self.own = self.address
        self.connections = []
        self._arrivals = queue.Queue()
        self._kept = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            self.connections.append(Connection(sock, self))

    def _arrived(self, connection, packet):
        if packet.service == SERVICE_CHANNEL:
            self._arrivals.put((connection, packet))

    def connect(self, port, host="127.0.0.1", source=None):
        """A connection of this node to another node's TCP port, from the
        source address when given: what is sent on it comes from there."""
        sock = socket.create_connection((host, port), timeout=10, source_address=(source, 0) if source else None)
        sock.settimeout(None)
        connection = Connection(sock, self)
        self.connections.append(connection)
        return connection

    def close(self):
        self._listener.close()
        for c in self.connections:
            c.close()

    def next(self, match, timeout):
        """The next (connection, router packet) whose payload match() takes;
        None when none came in time. Others are kept for later calls."""
        for i, (c, p) in enumerate(self._kept):
            if match(p.payload):
                return self._kept.pop(i)
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                c, p = self._arrivals.get(timeout=left)
            except queue.Empty:
                return None
            if match(p.payload):
                return c, p
            self._kept.append((c, p))

    def open_request(self, timeout=10.0, capacity=None):
        """The next open request (of that capacity when given); None when
        none came in time."""
        def match(data):
            return (len(data) >= 16 and data[0] == OPEN_REQUEST and
                    (capacity is None or struct.unpack_from("<I", data, 12)[0] == capacity))
        found = self.next(match, timeout)
        return OpenRequest(*found) if found else None

    def close_request(self, timeout=5.0, channel_id=None):
        def match(data):
            return (len(data) >= 12 and data[0] == CLOSE_REQUEST and
                    (channel_id is None or struct.unpack_from("<H", data, 8)[0] == channel_id))
        found = self.next(match, timeout)
        return CloseRequest(found[1].payload) if found else None

    def respond(self, request, result, channel_id=NO_CHANNEL, capacity=0, check=0, version=None, address_words=None,
                flags=0, size=None, via=None, request_id=None):
        """Sends an open response for the request, on its connection or via
        another one."""
        data = open_response(request.request_id if request_id is None else request_id, result, channel_id,
                             capacity, check, request.version if version is None else version,
                             request.hint if address_words is None else address_words, flags, size)
        (via or request.connection).send(request.client, data)

    def grant(self, request, capacity=None, channel_id=None, check=None, flags=0):
        """Opens a channel for the request and answers it; the channel."""
        channel_id = random.randrange(0, 0xFFFE) if channel_id is None else channel_id
        check = random.getrandbits(32) if check is None else check
        capacity = request.capacity if capacity is None else capacity
        self.respond(request, 0, channel_id, capacity, check, flags=flags)
        return ServerChannel(self, request.connection, request.client, channel_id, check, request.version,
                             request.hint, capacity)


class ServerChannel:
    """One channel this node opened: its side of the block transfer."""

    def __init__(self, node, connection, client, channel_id, check, version, address_words, capacity):
        self.node = node
        self.connection = connection
        self.client = bytes(client)
        self.id = channel_id
        self.check = check
        self.version = version
        self.capacity = capacity
        self.check_size = 4 if version >= VERSION else 0
        self.max_block = MAX_PACKET - header_size(address_words)
        self.sent_block = 0  # last block number sent
        self.received_block = 0  # last block of the client received in order
        self.client_flags_ok = True  # every packet of the client carried its flag and the check value

    def header(self, kind, flags=0):
        out = struct.pack("<BBH", kind, flags, self.id)
        return out + struct.pack("<I", self.check) if self.check_size else out

    def send(self, payload):
        self.connection.send(self.client, payload)

    def keepalive(self):
        self.send(self.header(KEEPALIVE))

    def ack(self):
        self.send(self.header(ACK) + struct.pack("<I", self.received_block))

    def close_notice(self, reason, check=None, version=None, size=None):
        self.send(close_notice(self.id, reason, self.check if check is None else check,
                               self.version if version is None else version, size))

    def _take(self, timeout):
        def mine(p):
            return len(p) >= 4 and p[0] in (DATA, ACK, KEEPALIVE) and struct.unpack_from("<H", p, 2)[0] == self.id
        found = self.node.next(mine, timeout)
        if found is None:
            return None
        data = found[1].payload
        packet = Packet(data, self.check_size)
        if not packet.flags & CLIENT or (self.check_size and struct.unpack_from("<I", data, 4)[0] != self.check):
            self.client_flags_ok = False
        return packet

    def receive_request(self, timeout=30.0):
        """The client's next message, every block acknowledged once stored
        in order."""
        message = bytearray()
        size = crc = None
        deadline = time.monotonic() + timeout
        while size is None or len(message) < size:
            left = deadline - time.monotonic()
            if left <= 0:
                raise ChannelError(f"request incomplete: {len(message)} of {size}")
            packet = self._take(left)
            if packet is None or packet.type != DATA:
                continue
            if packet.block != self.received_block + 1:
                if packet.block <= self.received_block:
                    self.ack()  # a repeat: its acknowledgement was lost
                continue
            if packet.first:
                size, crc = packet.message_size, packet.message_crc
                message = bytearray()
            message += packet.data
            self.received_block = packet.block
            self.ack()
        if crc32(message) != crc:
            raise ChannelError("request with a wrong CRC-32")
        return bytes(message)

    def blocks(self, message, crc=None):
        message = bytes(message)
        crc = crc32(message) if crc is None else crc
        h = 4 + self.check_size
        out = []
        at = 0
        while True:
            first = at == 0
            piece = message[at:at + self.max_block - h - (16 if first else 8)]
            self.sent_block += 1
            block = self.header(DATA, FIRST if first else 0) + struct.pack("<II", self.sent_block,
                                                                             self.received_block)
            if first:
                block += struct.pack("<II", len(message), crc)
            out.append((self.sent_block, block + piece))
            at += len(piece)
            if at >= len(message):
                return out

    def send_reply(self, message, window=4, timeout=30.0, crc=None, retransmit_after=0.5):
        """Sends the reply within the window and waits until its last block
        is acknowledged."""
        blocks = self.blocks(message, crc)
        acked = blocks[0][0] - 1
        next_index = 0
        last_progress = time.monotonic()
        deadline = last_progress + timeout
        while acked < blocks[-1][0]:
            if time.monotonic() > deadline:
                raise ChannelError(f"reply not acknowledged: {acked} of {blocks[-1][0]}")
            while next_index < len(blocks) and blocks[next_index][0] - acked <= window:
                self.send(blocks[next_index][1])
                next_index += 1
            if time.monotonic() - last_progress > retransmit_after:
                self.send(blocks[acked - blocks[0][0] + 1][1])
                last_progress = time.monotonic()
            packet = self._take(0.05)
            if packet is not None and packet.ack is not None and packet.ack > acked:
                acked = min(packet.ack, blocks[-1][0])
                last_progress = time.monotonic()
