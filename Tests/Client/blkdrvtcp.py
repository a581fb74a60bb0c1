"""The TCP block driver's frames: every router packet on a connection is
preceded by an 8-byte header, both fields little-endian: u32 magic 0xE8170100
(on the wire 00 01 17 E8) and u32 length of the whole frame, header included,
9 to 520 bytes. The controller listens on TCP port 11740."""

import select
import socket
import struct
import time

MAGIC = 0xE8170100
HEADER = 8
MIN_FRAME = 9
MAX_FRAME = 520
DEFAULT_PORT = 11740


class FrameError(ValueError):
    """The byte stream is out of step: not a frame header."""


def frame(packet, *, magic=MAGIC, length=None):
    """The frame of a packet; magic and length may be given wrong on purpose."""
    packet = bytes(packet)
    return struct.pack("<II", magic, len(packet) + HEADER if length is None else length) + packet


class FrameReader:
    """Reassembles frames from bytes arriving in pieces of any size."""

    def __init__(self):
        self._buffer = bytearray()

    def feed(self, data):
        """Adds bytes; returns the packets of the frames completed by them.
        Raises FrameError at a header with a wrong magic or length."""
        self._buffer += data
        packets = []
        while len(self._buffer) >= HEADER:
            magic, length = struct.unpack_from("<II", self._buffer)
            if magic != MAGIC:
                raise FrameError(f"magic {magic:#010x}")
            if not MIN_FRAME <= length <= MAX_FRAME:
                raise FrameError(f"length {length}")
            if len(self._buffer) < length:
                break
            packets.append(bytes(self._buffer[HEADER:length]))
            del self._buffer[:length]
        return packets

    @property
    def pending(self):
        return len(self._buffer)


class Closed(Exception):
    """The controller closed the connection."""


class Connection:
    """One TCP connection to the controller, optionally from a chosen local
    address (any 127.x address on the loopback)."""

    def __init__(self, host="127.0.0.1", port=DEFAULT_PORT, source=None, timeout=10.0):
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.reader = FrameReader()
        self._packets = []

    @property
    def local(self):
        """(ip, port) of this end as the controller sees it."""
        return self.sock.getsockname()

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send_raw(self, data):
        self.sock.sendall(data)

    def send_packet(self, packet_bytes):
        self.sock.sendall(frame(packet_bytes))

    def receive_packet(self, timeout=10.0):
        """The next packet; None when none came in time. Raises Closed when
        the controller closed the connection, FrameError when it sent
        something that is no frame."""
        deadline = time.monotonic() + timeout
        while not self._packets:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                return None
            try:
                data = self.sock.recv(4096)
            except ConnectionResetError:
                raise Closed("reset") from None
            if not data:
                raise Closed("end of stream")
            self._packets += self.reader.feed(data)
        return self._packets.pop(0)

    def closed_by_peer(self, timeout=10.0):
        """True once the controller closes the connection (end of stream or
        reset) within the time; False when it stays open. Data that arrives
        meanwhile is kept for receive_packet."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                return False
            try:
                data = self.sock.recv(4096)
            except (ConnectionResetError, BrokenPipeError):
                return True
            if not data:
                return True
            try:
                self._packets += self.reader.feed(data)
            except FrameError:
                return True
