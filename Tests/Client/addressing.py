"""The router's address protocol (layer-4 services 1 and 2 of the router
packet): how a node learns its node address from the router above it, and
how this client plays that parent router.

A router instance reaches its parent through its main network and is the
parent of the nodes on its subnets. A child asks with an address request
(service 1): an absolute packet with an empty receiver, the child's own
address as sender, hop count 1 and no payload, sent as the broadcast of its
main network. The parent answers on the subnet with an address notification
(service 2) to every node there: a relative packet without sender whose
receiver is the subnet's address part with all address bits set; the
parent's routing step moves the relative offset past that part, so the
packet arrives with offset = receiver length. Its payload, 42 bytes:

    0  format 1 (other formats are ignored)
    1  1 when byte 39 holds the free bits
    2  4
    3  P, the parent's own address length in words
    4  the parent's own address words (30 bytes, the unused ones 0)
   34  prefix: the index byte of the subnet (index << 4), then 3 zero bytes
   38  B, the prefix's significant bits (4)
   39  the free address bits the parent assigns
   40  2 zero bytes

The child's new own address: the P parent words, then a part of
N = 2 * ((B + M + 15) // 16) bytes, M the significant bits of the child's
main network: the (B + 7) // 8 prefix bytes and the (M + 7) // 8 bytes of
its driver address; when both do not fit side by side into N bytes, the
driver's first byte is ORed into the last prefix byte and the remaining
driver bytes follow, else the driver address is right-aligned in the N
bytes. A notification that would make the address longer than 15 words, is
shorter than 42 bytes or of another format is ignored; one received on a
subnet (a second parent) is only reported.

A subnet's address part (as a parent forms the addresses below it) has
W = (bits + 19) // 16 words for a driver address of that many significant
bits; the driver address starts at byte D = 2 * W - (its length), and when D
is 0 or less it shares its first byte with the index nibble."""

import struct

from .router import SERVICE_ADDRESS_NOTIFICATION, SERVICE_ADDRESS_REQUEST, RouterPacket

NOTIFICATION_SIZE = 42
FORMAT = 1
PREFIX_BITS = 4
MAX_WORDS = 15


class Notification:
    """The fields of an address notification's payload."""

    def __init__(self, parent, prefix, prefix_bits=PREFIX_BITS, free_bits=0, free_bits_valid=True, format=FORMAT):
        self.parent = bytes(parent)
        self.prefix = bytes(prefix).ljust(4, b"\0")
        self.prefix_bits = prefix_bits
        self.free_bits = free_bits
        self.free_bits_valid = free_bits_valid
        self.format = format

    def encode(self):
        if len(self.parent) % 2 or len(self.parent) > 2 * MAX_WORDS:
            raise ValueError(f"parent address of {len(self.parent)} bytes")
        return (struct.pack("BBBB", self.format, 1 if self.free_bits_valid else 0, 4, len(self.parent) // 2) +
                self.parent.ljust(2 * MAX_WORDS, b"\0") + self.prefix[:4] +
                struct.pack("BB2x", self.prefix_bits, self.free_bits))

    @classmethod
    def decode(cls, payload):
        """The notification in payload; None for one that is too short or of
        another format."""
        payload = bytes(payload)
        if len(payload) < NOTIFICATION_SIZE or payload[0] != FORMAT:
            return None
        words = payload[3]
        return cls(payload[4:4 + 2 * words], payload[34:38], payload[38], payload[39], payload[1] == 1, payload[0])

    def __repr__(self):
        return (f"Notification(parent={self.parent.hex()}, prefix={self.prefix.hex()}, B={self.prefix_bits}, "
                f"free={self.free_bits}, valid={self.free_bits_valid})")


def child_address(notification, main_bits, driver):
    """The own address a child with a main network of main_bits significant
    bits and that driver address takes from the notification; None when it
    ignores it."""
    n = notification
    if n.format != FORMAT:
        return None
    part_bytes = 2 * ((n.prefix_bits + main_bits + 15) // 16)
    if len(n.parent) // 2 + part_bytes // 2 > MAX_WORDS:
        return None
    prefix = n.prefix[:(n.prefix_bits + 7) // 8]
    driver = bytes(driver)[-((main_bits + 7) // 8):]
    if len(prefix) + len(driver) > part_bytes:
        part = prefix[:-1] + bytes([prefix[-1] | driver[0]]) + driver[1:]
    else:
        part = prefix + bytes(part_bytes - len(prefix) - len(driver)) + driver
    return n.parent + part


def subnet_part_words(bits):
    return (bits + 19) // 16


def neighbours(index, bits, driver_length):
    """The receiver of a message to every node of subnet index whose driver
    addresses have that many significant bits and bytes: the subnet's part
    with all address bits set."""
    words = subnet_part_words(bits)
    start = 2 * words - driver_length
    receiver = bytearray(b"\xff" * (2 * words))
    if start > 0:
        receiver[:start] = bytes(start)
        receiver[0] = index << 4
    else:
        receiver[0] = index << 4 | 0x0F
    return bytes(receiver)


def notification_packet(notification, index, bits, driver_length):
    """The notification as a node of subnet index receives it from its
    parent."""
    receiver = neighbours(index, bits, driver_length)
    return RouterPacket(receiver, b"", SERVICE_ADDRESS_NOTIFICATION, notification.encode(), hops=len(receiver) // 2,
                        relative=True)


def address_request(own):
    """The address request of a node with that own address."""
    return RouterPacket(b"", own, SERVICE_ADDRESS_REQUEST, b"", hops=1)


def is_address_request(packet):
    return (packet.service == SERVICE_ADDRESS_REQUEST and not packet.relative and not packet.receiver and
            packet.hops == 1 and not packet.payload)
