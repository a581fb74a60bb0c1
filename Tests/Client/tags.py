"""The tag encoding of online requests and replies, and the service header in
front of them.

A tag is a varint id, a varint length and a content. Varints are base 128,
least significant group first, bit 0x80 of a byte meaning another byte
follows; a writer may pad a varint with continuation bytes. Bit 0x80 of the
id marks a parent tag, whose content is a sequence of tags; any other id is
a data tag holding bytes. Every tag starts and ends at a multiple of 4 from
the start of the content; the length field is padded so that a data tag's
content starts at a chosen offset modulo 4 (0, or 2 for a u16 first), a
parent's content always at 0.

The service header (20 bytes, little-endian): u16 protocol id 0xCD55, u16
header size 16, u16 service group (a reply has 0x80 set), u16 service id,
u32 session id, u32 content size, u16 high half of the group, u16 0."""

import struct

PROTOCOL_ID = 0xCD55
HEADER_SIZE = 20
REPLY_FLAG = 0x80


def varint(value, size=None):
    """The varint of value, padded to size bytes when given."""
    out = bytearray()
    while True:
        group = value & 0x7F
        value >>= 7
        out.append(group)
        if not value:
            break
    while size is not None and len(out) < size:
        out.append(0)
    for i in range(len(out) - 1):
        out[i] |= 0x80
    return bytes(out)


def _header(tag_id, length, offset):
    ident = varint(tag_id)
    size = len(varint(length))
    while (len(ident) + size) % 4 != offset:
        size += 1
    return ident + varint(length, size)


def data_tag(tag_id, content, offset=0):
    """A data tag whose content starts at offset modulo 4, zero-filled so that
    the tag ends at a multiple of 4."""
    content = bytes(content)
    content += bytes(-(offset + len(content)) % 4)
    return _header(tag_id, len(content), offset) + content


def parent_tag(tag_id, *children):
    content = b"".join(children)
    return _header(tag_id | 0x80, len(content), 0) + content


def text(tag_id, value, offset=2):
    """A text tag: the 8-bit text with its terminator, content at 2 modulo 4."""
    return data_tag(tag_id, value.encode() + b"\0", offset)


def u32(tag_id, value):
    return data_tag(tag_id, struct.pack("<I", value))


def service(group, service_id, content, session=0, protocol=PROTOCOL_ID):
    """A request: the service header and the content."""
    return struct.pack("<HHHHIIHH", protocol, 16, group & 0xFFFF, service_id, session, len(content), group >> 16,
                       0) + bytes(content)


class Reply:
    """A decoded reply: its header fields and its top-level tags."""

    def __init__(self, data):
        data = bytes(data)
        if len(data) < HEADER_SIZE:
            raise ValueError(f"reply of {len(data)} bytes")
        (self.protocol, self.header_size, self.group, self.service, self.session, self.content_size,
         self.group_high, _) = struct.unpack_from("<HHHHIIHH", data)
        self.content = data[self.header_size + 4:self.header_size + 4 + self.content_size]
        self.tags = decode(self.content)


class Tag:
    """A decoded tag; offset is where its content starts in the reply
    content, for the alignment it was written with."""

    def __init__(self, tag_id, content, children=None, offset=0):
        self.id = tag_id
        self.content = content
        self.children = children
        self.offset = offset

    def __repr__(self):
        return f"Tag({self.id}, {self.content.hex() if self.children is None else self.children})"


def _read_varint(data, at, end):
    value = shift = 0
    while True:
        if at >= end:
            raise ValueError("varint beyond its limit")
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, at


def decode(data, start=0, end=None):
    """The tags of one level."""
    end = len(data) if end is None else end
    tags = []
    at = start
    while at < end:
        tag_id, at = _read_varint(data, at, end)
        length, at = _read_varint(data, at, end)
        if at + length > end:
            raise ValueError(f"tag {tag_id} of {length} bytes beyond its limit")
        content = bytes(data[at:at + length])
        children = decode(data, at, at + length) if tag_id & 0x80 else None
        tags.append(Tag(tag_id, content, children, at))
        at += length
    return tags
