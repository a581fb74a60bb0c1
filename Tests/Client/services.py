"""The online services: the 20-byte service header in front of every request
and reply, the tag encoding of their content, and the requests of the device
service (service group 1).

Service header, little-endian:
  0  u16 protocol id, 0xCD55 for the standard services
  2  u16 header size, 16 (the content starts at header size + 4)
  4  u16 service group;
a reply carries the group with bit 0x80 set 6 u16 service id 8 u32 session id 12 u32 content size 16 u16 high half of
        the 32 -
    bit service group 18 u16 reserved,
    0

    Tags : an id and a length,
           each a little - endian base -
               128 varint(bit 0x80 of a byte
                          : another byte follows;
                          a varint may be padded with continuation bytes),
           then the content.Bit 0x80 of the id marks a parent tag holding further tags;
any other id is a data tag holding bytes.Every tag begins and ends at a multiple of 4 from the start of the content; the length field is padded so
that the content starts at a chosen offset modulo 4 (0, or 2 for a u16);
parent tags start their content 4-aligned. A failed request is answered with
the error tag 0xFF7F holding a u16 result at 2 modulo 4.
"""

import struct

PROTOCOL_ID = 0xCD55
HEADER_SIZE = 20
REPLY_FLAG = 0x80
PARENT = 0x80

TAG_ERROR = 0xFF7F
TAG_USER_NOTIFICATION = 0xFF7D

GROUP_DEVICE = 1
GROUP_SETTINGS = 6
GROUP_SHELL = 17

# Results the dispatcher and the device service answer.
ERR_OK = 0
ERR_DUPLICATE = 18
ERR_INVALID_SESSION = 28
ERR_L7_UNKNOWNCMD = 770

# Device service (group 1).
DEV_IDENTIFICATION = 1
DEV_LOGIN = 2
DEV_LOGOUT = 3
DEV_RESET_ORIGIN = 4
DEV_ECHO = 5
DEV_SET_OPERATING_MODE = 6
DEV_GET_OPERATING_MODE = 7
DEV_INTERACTIVE_LOGIN = 8
DEV_SET_NODE_NAME = 9
DEV_SESSION_CLIENT_INFO = 10
DEV_RESET_ORIGIN_CONFIG = 11

# Header session ids that ask for a new session; no session has one of them,
# nor the id 1.
NEW_SESSION_IDS = (0, 17, 2069, 43981)
RESERVED_SESSION_IDS = (0, 1, 17, 2069, 43981)


class TagError(ValueError):
    """The bytes are not a well-formed tag sequence."""

# ---- varints ---------------------------------------------------------------

def varint(value, size=1):
    """value as a varint of at least size bytes (padded with continuation
    bytes)."""
    groups = []
    while True:
        groups.append(value & 0x7F)
        value >>= 7
        if value == 0:
            break
    while len(groups) < size:
        groups.append(0)
    return bytes(g | 0x80 for g in groups[:-1]) + bytes([groups[-1]])


def read_varint(data, offset, limit):
    """(value, next offset) of the varint at offset, not reading past limit."""
    value = shift = 0
    while True:
        if offset >= limit:
            raise TagError("varint runs past its tag")
        byte = data[offset]
        offset += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            break
        if shift > 35:
            raise TagError("varint longer than 5 bytes")
    if value > 0xFFFFFFFF:
        raise TagError("varint above 32 bits")
    return value, offset

# ---- tags ------------------------------------------------------------------

class Tag:
    """A data tag (content bytes, placed at offset modulo 4) or a parent tag
    (children)."""

    def __init__(self, tag_id, content=b"", *, offset=0, children=None):
        self.id = tag_id
        self.content = bytes(content)
        self.offset = offset
        self.children = children

    @property
    def parent(self):
        return self.children is not None

    def __repr__(self):
        if self.parent:
            return f"Tag({self.id:#x}, children={self.children})"
        return f"Tag({self.id:#x}, {self.content.hex()})"

# Readers of data tags.
    def u16(self, at=0):
        return struct.unpack_from("<H", self.content, at)[0]

    def u32(self, at=0):
        return struct.unpack_from("<I", self.content, at)[0]

    def text(self, at=0):
        return self.content[at:].split(b"\0", 1)[0].decode("latin-1")

    def child(self, tag_id):
        return next((c for c in self.children or [] if c.id == tag_id), None)

    def child_ids(self):
        return [c.id for c in self.children or []]


def data_tag(tag_id, content=b"", *, offset=0, pad=True):
    """A data tag whose content starts at offset modulo 4; pad fills the
    content with zero bytes so that the tag ends 4-aligned."""
    content = bytes(content)
    if pad:
        content += bytes(-(offset + len(content)) % 4)
    return Tag(tag_id, content, offset=offset)


def u32_tag(tag_id, value):
    return data_tag(tag_id, struct.pack("<I", value))


def u16_tag(tag_id, value):
    return data_tag(tag_id, struct.pack("<H", value), offset=2)


def text_tag(tag_id, text, offset=2):
    return data_tag(tag_id, (text.encode() if isinstance(text, str) else text) + b"\0", offset=offset)


def parent_tag(tag_id, children):
    """A parent tag; its id has bit 0x80 set."""
    if not tag_id & PARENT:
        raise TagError(f"{tag_id:#x} is no parent tag id")
    return Tag(tag_id, children=list(children))


def _encode(tags, position):
    out = bytearray()
    for tag in tags:
        if position % 4:
            raise TagError("a tag must begin 4-aligned")
# A parent's children do not depend on where its content starts, as
# long as it starts 4-aligned.
        content = _encode(tag.children, 0) if tag.parent else tag.content
        want = 0 if tag.parent else tag.offset
        ident = varint(tag.id)
# The smallest length field that puts the content at the wanted
# offset.
        head = next(h for h in (ident + varint(len(content), size) for size in range(1, 9))
                    if (position + len(h)) % 4 == want)
        if (position + len(head) + len(content)) % 4:
            raise TagError(f"tag {tag.id:#x} does not end 4-aligned")
        out += head + content
        position += len(head) + len(content)
    return bytes(out)


def encode_tags(tags):
    """The content bytes of a sequence of tags."""
    return _encode(tags, 0)


def decode_tags(data, start=0, end=None, depth=0):
    """The tags of data[start:end] as a list of Tag."""
    if end is None:
        end = len(data)
    if depth >= 10:
        raise TagError("nesting too deep")
    tags = []
    offset = start
    while offset < end:
        if offset % 4:
            raise TagError("a tag does not begin 4-aligned")
        tag_id, offset = read_varint(data, offset, end)
        length, offset = read_varint(data, offset, end)
        if offset + length > end:
            raise TagError(f"tag {tag_id:#x} claims more bytes than there are")
        if tag_id & PARENT:
            tag = Tag(tag_id, children=decode_tags(data, offset, offset + length, depth + 1))
        else:
            tag = Tag(tag_id, data[offset:offset + length], offset=offset % 4)
        tags.append(tag)
        offset += length
    return tags


def find(tags, tag_id):
    return next((t for t in tags if t.id == tag_id), None)


def ids(tags):
    return [t.id for t in tags]

# ---- requests and replies --------------------------------------------------

class Reply:
    """A decoded reply: header fields and the content's tags."""

    def __init__(self, data):
        if len(data) < HEADER_SIZE:
            raise TagError(f"a reply of {len(data)} bytes has no service header")
        (self.protocol, self.header_size, self.group, self.service, self.session, self.size, self.group_high,
         self.reserved) = struct.unpack_from("<HHHHIIHH", data)
        start = self.header_size + 4
        self.content = bytes(data[start:start + self.size])
        if len(self.content) != self.size:
            raise TagError("the reply is shorter than its content size")
        self.tags = decode_tags(self.content) if self.protocol == PROTOCOL_ID else []

    def error(self):
        """The result of the error tag, None when the reply has none."""
        tag = find(self.tags, TAG_ERROR)
        return tag.u16() if tag else None

    def __getitem__(self, tag_id):
        tag = find(self.tags, tag_id)
        if tag is None:
            raise KeyError(f"no tag {tag_id:#x} in {ids(self.tags)}")
        return tag


def request(group, service, session=0, tags=(), *, protocol=PROTOCOL_ID, content=None):
    """A request's bytes: the service header and the encoded tags (or the
    content given as it is)."""
    body = encode_tags(tags) if content is None else bytes(content)
    return struct.pack("<HHHHIIHH", protocol, 16, group & 0xFFFF, service, session, len(body), group >> 16, 0) + body

# ---- the device service ----------------------------------------------------

def identification(device_type=None, device_id=0, version=0):
    tags = [] if device_type is None else [data_tag(1, struct.pack("<III", device_type, device_id, version))]
    return request(GROUP_DEVICE, DEV_IDENTIFICATION, 0, tags)


def utf16_name(tag):
    """A name of the identification: u32 byte length with terminator, the
    UTF-16LE text."""
    size = tag.u32()
    return tag.content[4:4 + size].decode("utf-16-le").rstrip("\0")


def session_with_client_info(client_type, name="", vendor="", host="", version="", vld="", credential_types=1,
                             timeout_ms=None, session=0):
    info = [u32_tag(64, client_type)]
    for tag_id, text in ((65, name), (66, vendor), (67, host), (68, version), (69, vld)):
        if text:
            info.append(text_tag(tag_id, text))
    tags = [u32_tag(70, credential_types)]
    if timeout_ms is not None:
        tags.append(u32_tag(71, timeout_ms))
    tags.append(parent_tag(131, info))
    return request(GROUP_DEVICE, DEV_SESSION_CLIENT_INFO, session, tags)


def login(session):
    return request(GROUP_DEVICE, DEV_LOGIN, session)


def logout(session):
    return request(GROUP_DEVICE, DEV_LOGOUT, session)


def echo(session, data, reply_size=None):
    reply_size = len(data) if reply_size is None else reply_size
    return request(GROUP_DEVICE, DEV_ECHO, session,
                   [u32_tag(81, len(data)), u32_tag(82, reply_size), data_tag(83, data)])


def get_operating_mode(session):
    return request(GROUP_DEVICE, DEV_GET_OPERATING_MODE, session)


def settings_read_int(session, section, key):
    return request(GROUP_SETTINGS, 1, session, [parent_tag(129, [text_tag(16, section), text_tag(17, key)])])


def settings_write_list(session, requester, section, key, value):
    """A settings write (service 7) of one value-list setting."""
    item = parent_tag(134, [parent_tag(135, [text_tag(16, section), text_tag(17, key)]),
                            parent_tag(136, [text_tag(35, value)])])
    return request(GROUP_SETTINGS, 7, session, [text_tag(32, requester), item])
