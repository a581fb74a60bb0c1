"""The name service: how a tool finds the controllers of the online network
(layer-4 service 3, the request) and what they answer (service 4, the node
information), and a network scan as an engineering tool makes it.

Every name-service packet begins with 8 bytes, little-endian:

    0  package type: 0xC201 request by node name, 0xC202 identification
       request, 0xC280 node information answer
    2  version: 0x101, 0x102, 0x103 or 0x400 (a request of 0x201 is read as
       0x102, one of 0x301 as 0x103)
    4  request id, copied from the request into the answer

An identification request is these 8 bytes alone; a request by name
continues with the wanted node name in UTF-16, zero-terminated. Names in the
answer are UTF-16 units too, each with its terminator; lengths count
characters without it. The serial number is 8-bit text.

Answer of version 0x101:
     8 u32 device id         12 u16 channels        14 u8 1
    15 u8 relative length 0  16 u16 P (parent words) 18 u16 node name length
    20 u16 device name length
    22 P parent address words, node name, device name
    size 22 + 2P + 2 * (node + device + 2)

Versions 0x102 and 0x103:
     8 u16 channels          10 u8 1                11 u8 relative length
    12 u16 P                 14 u16 node name length 16 u16 device name length
    18 u16 vendor name length 20 u32 device type    24 u32 device id
    28 u32 device version
    32 parent words, node, device and vendor name
    size 32 + 2P + 2 * (node + device + vendor + 3)
  The relative length (0x103 with a parent): own address length minus the
  parent's, 0 when that exceeds 14; else 0.

Version 0x400: bytes 8 to 31 as for 0x103, then
    32 u32 communication mode: 0 only plain, 1 plain and encrypted, 3 only
       encrypted
    36 u8 S, serial number length (at most 64)
    37 u8 vendor data length
    38 u8 type of the router interface the request came in on (0 unknown)
    39 9 zero bytes
    48 parent words, three names, serial number and its terminator, vendor
       data
    size 49 + S + vendor data + 2P + 2 * (node + device + vendor + 3); at most
    444 bytes

A node answers an identification request always, a request by name only
when the name is exactly its own (letter case included), each in the
request's version (capped at 0x400); versions below 0x101 and from 0x104 to
0x3FF get no answer. Names are cut to fit the largest answer: the node name
to 49 characters, device and vendor name to 98 together (a name of at most
49 keeps its length, the other gets the rest, or both get 49), the serial
number and the vendor data to 64 bytes together."""

import select
import socket
import struct
import time

from . import blkdrvudp
from .router import SERVICE_NAME_ANSWER, SERVICE_NAME_REQUEST, PacketError, RouterPacket

RESOLVE_NAME = 0xC201
IDENTIFY = 0xC202
NODE_INFO = 0xC280

V101, V102, V103, V400 = 0x101, 0x102, 0x103, 0x400
ALIASES = {0x201: V102, 0x301: V103}

COMMUNICATION_MODES = {0: "ONLY_PLAIN", 1: "PLAIN_AND_ENCRYPTED", 3: "ONLY_ENCRYPTED"}
MAX_ANSWER = 444
INTERFACE_UDP = 5


class AnswerError(ValueError):
    """The bytes are not a well-formed node information answer."""


def header(package_type, version, request_id):
    return struct.pack("<HHI", package_type, version, request_id)


def identification_request(version=V400, request_id=0):
    return header(IDENTIFY, version, request_id)


def name_request(name, version=V400, request_id=0, terminator=True):
    """A request for the node of that name; without terminator the name
    ends with the payload."""
    return header(RESOLVE_NAME, version, request_id) + name.encode("utf-16-le") + (b"\0\0" if terminator else b"")


def answered_version(requested):
    """The version of the answer to a request of that version; None when no
    answer comes."""
    version = ALIASES.get(requested, requested)
    if version < V101 or V103 < version < V400:
        return None
    return min(version, V400)


class NodeInfo:
    """The fields of a node information answer (decode), named as above;
    names as str, parent as the address bytes, serial as str, vendor_data as
    bytes; fields a version does not carry are None."""

    def __init__(self, **fields):
        self.__dict__.update(fields)

    def __repr__(self):
        return f"NodeInfo({self.__dict__})"

    @staticmethod
    def _text(data, at, length, what):
        end = at + 2 * length
        if data[end:end + 2] != b"\0\0":
            raise AnswerError(f"{what} without terminator")
        return data[at:end].decode("utf-16-le"), end + 2

    @classmethod
    def decode(cls, payload):
        """The answer in payload; raises AnswerError when it is not one, or
        when its size is not exactly what its fields make."""
        data = bytes(payload)
        if len(data) < 8:
            raise AnswerError(f"{len(data)} bytes")
        package_type, version, request_id = struct.unpack_from("<HHI", data)
        if package_type != NODE_INFO:
            raise AnswerError(f"package type {package_type:#x}")
        f = dict(version=version, request_id=request_id, device_type=None, device_version=None, vendor=None,
                 communication_mode=None, serial=None, vendor_data=None, interface_type=None, reserved=None)
        if version == V101:
            if len(data) < 22:
                raise AnswerError("short 0x101 answer")
            (f["device_id"], f["channels"], f["byte_order"], f["relative_length"], words, node, device) = \
                struct.unpack_from("<IHBBHHH", data, 8)
            at = 22
            expected = 22 + 2 * words + 2 * (node + device + 2)
        elif version in (V102, V103, V400):
            fixed = 48 if version == V400 else 32
            if len(data) < fixed:
                raise AnswerError(f"short {version:#x} answer")
            (f["channels"], f["byte_order"], f["relative_length"], words, node, device, vendor, f["device_type"],
             f["device_id"], f["device_version"]) = struct.unpack_from("<HBBHHHHIII", data, 8)
            expected = fixed + 2 * words + 2 * (node + device + vendor + 3)
            if version == V400:
                f["communication_mode"], serial, vendor_data, f["interface_type"] = struct.unpack_from("<IBBB", data,
                                                                                                        32)
                f["reserved"] = data[39:48]
                expected += serial + 1 + vendor_data
            at = fixed
        else:
            raise AnswerError(f"version {version:#x}")
        if len(data) != expected:
            raise AnswerError(f"{len(data)} bytes where the fields make {expected}")
        f["parent"] = data[at:at + 2 * words]
        at += 2 * words
        f["node"], at = cls._text(data, at, node, "node name")
        f["device"], at = cls._text(data, at, device, "device name")
        if version != V101:
            f["vendor"], at = cls._text(data, at, vendor, "vendor name")
        if version == V400:
            if data[at + serial] != 0:
                raise AnswerError("serial number without terminator")
            f["serial"] = data[at:at + serial].decode("latin-1")
            at += serial + 1
            f["vendor_data"] = data[at:at + vendor_data]
        f["size"] = len(data)
        return cls(**f)


def request_packet(payload, own, broadcast_id=None):
    """The router packet of a request from the node address own: a broadcast
    (8-byte header, empty receiver) with that broadcast id, or one taken
    from the clock."""
    if broadcast_id is None:
        broadcast_id = (int(time.monotonic() * 1000) & 0xFFFF) or 1
    return RouterPacket(b"", own, SERVICE_NAME_REQUEST, payload, broadcast_id=broadcast_id)


class Answer:
    """One answer of a scan: where it came from (IP address, UDP port), the
    answering node's address (the router sender) and its node information."""

    def __init__(self, ip, port, address, info):
        self.ip, self.port, self.address, self.info = ip, port, address, info

    def __repr__(self):
        return f"Answer({self.ip}:{self.port}, {self.address.hex()}, {self.info})"


def collect(sock, request_id, timeout, until=None):
    """The answers with that request id (None: any) that arrive on the
    socket within the timeout (until(answers) true ends it early);
    datagrams that are not router packets of service 4, and answers that do
    not decode, are skipped."""
    answers = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and not (until and until(answers)):
        ready, _, _ = select.select([sock], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        data, (ip, port) = sock.recvfrom(65536)
        try:
            packet = RouterPacket.decode(data)
            if packet.service != SERVICE_NAME_ANSWER:
                continue
            info = NodeInfo.decode(packet.payload)
        except (PacketError, AnswerError):
            continue
        if request_id is None or info.request_id == request_id:
            answers.append(Answer(ip, port, packet.sender, info))
    return answers


def scan(local_ip, broadcast, version=V400, timeout=2.0, local_index=3, mask=None, request_id=0x5CA0, name=None):
    """A network scan as a tool makes it: the request (identification, or by
    name) broadcast to every UDP port 1740..1743 of the broadcast address,
    from a socket on port 1740 + local_index of local_ip; the answers that
    came within the timeout."""
    own = blkdrvudp.node_address(blkdrvudp.net_address(local_ip, local_index, mask))
    payload = (identification_request(version, request_id) if name is None else
               name_request(name, version, request_id))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        sock.bind((local_ip, blkdrvudp.port(local_index)))
        datagram = request_packet(payload, own).encode()
        for index in range(blkdrvudp.PORT_INDEXES):
            sock.sendto(datagram, (broadcast, blkdrvudp.port(index)))
        return collect(sock, request_id, timeout)
