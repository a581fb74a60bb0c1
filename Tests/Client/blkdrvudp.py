"""The UDP block driver's transport: one router packet per datagram, on the
UDP ports 1740 + port index (0 to 3). The controller takes datagrams only
from those ports, and reads at most 600 bytes of one.

Addresses. An interface's host mask holds the H lowest bits of its IPv4
address (the network mask inverted; 0.0.0.0 as mask makes all 32 bits the
host part). The interface's address on its network is the host part with
the port index above it, (host part) | (index << H): H + 2 bits, written in
(H + 9) // 8 bytes, most significant byte first. A node address takes it
right-aligned in whole 16-bit words (a leading zero byte when the byte count
is odd). Without a mask known, the host mask follows the first octet: below
127 the lowest 24 bits, 128 to 191 the lowest 16, 127 and from 192 on the
lowest 8.

Endpoint offers what channel.Node needs of a transport (send_packet,
receive_packet), so that the channel layer runs over UDP as over TCP."""

import select
import socket
import struct
import time

PORT_BASE = 1740
PORT_INDEXES = 4
READ_SIZE = 600
LOOPBACK = "127.0.0.1"


def port(index):
    return PORT_BASE + index


def _ip(text):
    return struct.unpack(">I", socket.inet_aton(text))[0]


def host_mask(ip, mask=None):
    """The host mask of an interface at ip with the network mask (dotted text,
    None when none is known)."""
    if mask is not None:
        return ~_ip(mask) & 0xFFFFFFFF
    first = _ip(ip) >> 24
    if first < 127:
        return 0x00FFFFFF
    if 128 <= first <= 191:
        return 0x0000FFFF
    return 0x000000FF


def host_bits(mask_bits):
    """H: the number of host bits (they must be the lowest ones)."""
    if mask_bits & (mask_bits + 1):
        raise ValueError(f"host bits {mask_bits:#x} are not the lowest ones")
    return mask_bits.bit_length()


def net_address(ip, index=0, mask=None):
    """The address of a node on a UDP network: ip with its port index, under
    the interface's network mask."""
    hm = host_mask(ip, mask)
    h = host_bits(hm)
    value = (_ip(ip) & hm) | (index << h)
    return value.to_bytes((h + 9) // 8, "big")


def node_address(net):
    """The node address words (bytes) of a main network's driver address."""
    return (b"\0" + net) if len(net) % 2 else bytes(net)


class Endpoint:
    """A UDP socket of the client on one of the ports 1740..1743 (or any
    other, to be refused), talking to the controller at (host, port)."""

    def __init__(self, host=LOOPBACK, port=PORT_BASE, local=(LOOPBACK, PORT_BASE + 1), timeout=10.0):
        self.peer = (host, port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        self.sock.bind(local)
        self.timeout = timeout

    @property
    def local(self):
        return self.sock.getsockname()

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send_packet(self, packet_bytes, to=None):
        self.sock.sendto(bytes(packet_bytes), to or self.peer)

    def receive_from(self, timeout=10.0):
        """(packet, (ip, port)) of the next datagram; (None, None) when none
        came in time."""
        ready, _, _ = select.select([self.sock], [], [], max(timeout, 0))
        if not ready:
            return None, None
        return self.sock.recvfrom(65536)

    def receive_packet(self, timeout=10.0):
        """The next datagram from the controller's port; None when none came
        in time. Others are skipped."""
        deadline = time.monotonic() + timeout
        while True:
            data, sender = self.receive_from(deadline - time.monotonic())
            if data is None:
                return None
            if sender[1] == self.peer[1]:
                return data
