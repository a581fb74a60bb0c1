"""The router packet: a 6-byte header (8 bytes for a broadcast), the
receiver's and the sender's node address as 16-bit words, zero padding to a
multiple of 4, and the payload of one layer-4 service.

Header, byte by byte:
  0  protocol id 0xC5
  1  bits 0-2 header length in words (3, or 4 for a broadcast); bits 3-7 the
     hop count (absolute addresses) or the relative offset in words, a signed
     5-bit number (relative addresses)
  2  bit 4 address type (1 relative), bit 5 prefix flag, bits 6-7 priority
  3  layer-4 service id
  4  message id
  5  receiver length in words (low nibble), sender length (high nibble)
  6-7 broadcast id, high byte first (broadcast header only)
Addresses are byte strings of even length (each word two bytes, network
order). A packet holds at most 512 bytes."""

import struct

PROTOCOL_ID = 0xC5
MAX_PACKET = 512
HOP_COUNT_START = 15

SERVICE_ADDRESS_REQUEST = 1
SERVICE_ADDRESS_NOTIFICATION = 2
SERVICE_NAME_REQUEST = 3
SERVICE_NAME_ANSWER = 4
SERVICE_CHANNEL = 64


class PacketError(ValueError):
    """The bytes are not a well-formed router packet."""


class RouterPacket:
    """One router packet. receiver and sender are address bytes (even
    length, at most 15 words each); hops is the hop count of an absolute
    packet or the relative offset of a relative one."""

    def __init__(self, receiver=b"", sender=b"", service=SERVICE_CHANNEL, payload=b"", *, hops=HOP_COUNT_START,
                 relative=False, prefix=False, priority=1, message_id=0, broadcast_id=None):
        self.receiver = bytes(receiver)
        self.sender = bytes(sender)
        self.service = service
        self.payload = bytes(payload)
        self.hops = hops
        self.relative = relative
        self.prefix = prefix
        self.priority = priority
        self.message_id = message_id
        self.broadcast_id = broadcast_id  # not None: the 8-byte broadcast header
        self.header_size = None  # set by decode

    def __repr__(self):
        return (f"RouterPacket(receiver={self.receiver.hex()}, sender={self.sender.hex()}, service={self.service}, "
                f"hops={self.hops}, relative={self.relative}, payload={self.payload.hex()})")

    def encode(self):
        """The packet's bytes; raises PacketError for what no header can say."""
        for name, address in (("receiver", self.receiver), ("sender", self.sender)):
            if len(address) % 2 or len(address) > 30:
                raise PacketError(f"{name} of {len(address)} bytes")
        if self.broadcast_id is not None and self.receiver:
            raise PacketError("a broadcast has no receiver")
        if self.relative and not -16 <= self.hops <= 15:
            raise PacketError("relative offset out of 5 bits")
        if not self.relative and not 0 <= self.hops <= 31:
            raise PacketError("hop count out of 5 bits")
        words = 4 if self.broadcast_id is not None else 3
        out = bytearray([
            PROTOCOL_ID,
            (self.hops & 0x1F) << 3 | words,
            (self.priority & 3) << 6 | (0x20 if self.prefix else 0) | (0x10 if self.relative else 0),
            self.service & 0xFF,
            self.message_id & 0xFF,
            len(self.receiver) // 2 | (len(self.sender) // 2) << 4,
        ])
        if self.broadcast_id is not None:
            out += struct.pack(">H", self.broadcast_id)
        out += self.receiver + self.sender
        if len(out) % 4 == 2:
            out += b"\0\0"
        out += self.payload
        if len(out) > MAX_PACKET:
            raise PacketError(f"{len(out)} bytes")
        return bytes(out)

    @classmethod
    def decode(cls, data):
        """The packet in data; raises PacketError when it is not one."""
        data = bytes(data)
        if not 6 <= len(data) <= MAX_PACKET:
            raise PacketError(f"{len(data)} bytes")
        if data[0] != PROTOCOL_ID:
            raise PacketError(f"protocol id {data[0]:#x}")
        header_length = 2 * (data[1] & 7)
        if header_length < 6:
            raise PacketError(f"header length {header_length}")
        receiver_words, sender_words = data[5] & 0x0F, data[5] >> 4
        end = header_length + 2 * (receiver_words + sender_words)
        header_size = end + 2 if end % 4 == 2 else end
        if header_size > len(data):
            raise PacketError(f"header of {header_size} bytes in {len(data)}")
        relative = bool(data[2] & 0x10)
        hops = data[1] >> 3
        if relative and hops >= 16:
            hops -= 32
        receiver = data[header_length:header_length + 2 * receiver_words]
        sender = data[header_length + 2 * receiver_words:end]
        packet = cls(receiver, sender, data[3], data[header_size:], hops=hops, relative=relative,
                     prefix=bool(data[2] & 0x20), priority=data[2] >> 6, message_id=data[4],
                     broadcast_id=struct.unpack(">H", data[6:8])[0] if header_length == 8 else None)
        packet.header_size = header_size
        return packet


def tcp_address(port, ip):
    """The TCP block driver's address of a peer: the port (2 bytes, high byte
    first) and the IPv4 address (4 bytes, first octet first); 3 words."""
    return struct.pack(">H", port) + bytes(int(part) for part in ip.split("."))
