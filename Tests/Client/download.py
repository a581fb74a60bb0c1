"""The download of an application (application services, service 5): the
requests an engineering system sends and readers of their replies.

A download is one or more requests of service 5, each a list of top-level
tags. The first tag of every request is tag 0 (u32 application session id of
the login, u16 flags, u16 0, code GUID, data GUID), the second tag 9 (u32
sequence number of the request in the login's download, from 0). Then:
tag 1, the area layout (u16 N, 10 unused bytes, code GUID, data GUID, N
descriptors {u32 size, u16 area index, u16 area type}); parent 0x82, the
area contents, of parents 0xA0 {0x21 location, 0x22 u32 length and bytes};
parent 0x85, the external references, of parents 0x80 {1 descriptor, 2
function name or 3 system application name}; parent 0x87, information
texts; parent 0x86, the end, holding the locations of the entry points and
further values. A location is {u16 area index, u32 offset} in a data tag
whose content starts at 2 modulo 4 (the two bytes before it are not read).

Replies: tag 1 holds the layout's answer (4-aligned: u16 N, one u16 result
per area, u16 0 when N is even) or a refusal of the whole request (u16
result at 2 modulo 4); tag 0x75 a failed header or sequence number (u16 result); tag 2
the contents' answer (u16 result, u16 0); parent 0x85 per failed reference
tag 1 {u32 reference id, u32 result[, u32 required, u32 implemented]} or
tag 3 {u32 reference id, u32 result} and per group tag 2 (u16 0 or 1);
parent 0x87 tag 1 (u16 result); tag 6 the end's answer (u16 result of the
code initialisation, 29 when the download failed)."""

import struct

from . import tags
from .applications import GROUP_APPLICATION

APP_DOWNLOAD = 5

TAG_HEADER = 0x00
TAG_AREA_LAYOUT = 0x01
TAG_SEQUENCE = 0x09
TAG_AREA_CONTENTS = 0x82
TAG_BLOCK = 0xA0
TAG_BLOCK_LOCATION = 0x21
TAG_BLOCK_BYTES = 0x22
TAG_EXTERNALS = 0x85
TAG_EXTERNAL = 0x80
TAG_EXTERNAL_DESCRIPTOR = 0x01
TAG_EXTERNAL_FUNCTION = 0x02
TAG_INFORMATION = 0x87
TAG_END = 0x86
TAG_CONTAINER = 0x8A

# Locations of the end tag.
TAG_END_CODE_INIT = 0x60
TAG_END_GLOBAL_INIT = 0x61
TAG_END_RELOCATE = 0x62
TAG_END_DOWNLOAD_POU = 0x63
TAG_END_GLOBAL_EXIT = 0x64
TAG_END_RUNTIME_VERSION = 0x65
TAG_END_PREVIOUS_BASE = 0x68
TAG_END_CRC = 0x72

# Reply tags.
REPLY_REFUSED = 0x01
REPLY_AREAS = 0x01
REPLY_CONTENTS = 0x02
REPLY_HEADER = 0x75
REPLY_END = 0x06

# Area types.
AREA_DATA = 0x01
AREA_RETAIN = 0x20
AREA_CODE = 0x40

# Results.
ERR_OK = 0
ERR_FAILED = 1
ERR_NO_MEMORY = 17
ERR_NO_LOGIN_ENTRY = 28
ERR_EXCEPTION = 29
ERR_SEQUENCE = 58
ERR_NOT_LOGGED_IN = 1282
ERR_UNRESOLVED_EXTERNAL = 1286
ERR_SIGNATURE_MISMATCH = 1287
ERR_VERSION_MISMATCH = 1289
ERR_NO_DECRYPTION_CERTIFICATE = 1846


def split_requests(data):
    """(service id, request bytes) of each request of a file of requests back
    to back (service header, content)."""
    out = []
    at = 0
    while at < len(data):
        _, header_size, _, service, _, size = struct.unpack_from("<HHHHII", data, at)
        end = at + header_size + 4 + size
        out.append((service, data[at:end]))
        at = end
    return out


def with_session(request, session):
    """The request with the online session id in its header."""
    request = bytearray(request)
    struct.pack_into("<I", request, 8, session)
    return bytes(request)


def header(app_session, flags=0, code_guid=bytes(16), data_guid=bytes(16), size=None):
    """Tag 0; with size, its content cut or filled to that many bytes."""
    content = struct.pack("<IHH", app_session, flags, 0) + code_guid + data_guid
    if size is not None:
        content = (content + bytes(max(0, size - len(content))))[:size]
    return tags.data_tag(TAG_HEADER, content)


def sequence(number):
    return tags.u32(TAG_SEQUENCE, number)


def location(tag_id, area, offset):
    return tags.data_tag(tag_id, struct.pack("<HI", area, offset), 2)


def area_layout(areas, count=None, code_guid=bytes(16), data_guid=bytes(16)):
    """Tag 1 of (size, index, type) areas; count replaces N."""
    content = struct.pack("<H", len(areas) if count is None else count) + bytes(10) + code_guid + data_guid
    content += b"".join(struct.pack("<IHH", size, index, kind) for size, index, kind in areas)
    return tags.data_tag(TAG_AREA_LAYOUT, content)


def block(area, offset, data, length=None):
    """One block of area contents; length replaces its length word."""
    body = struct.pack("<I", len(data) if length is None else length) + bytes(data)
    return tags.parent_tag(TAG_BLOCK, location(TAG_BLOCK_LOCATION, area, offset), tags.data_tag(TAG_BLOCK_BYTES, body))


def area_contents(*blocks):
    return tags.parent_tag(TAG_AREA_CONTENTS, *blocks)


def external(area, offset, name, reference, signature=0, version=0):
    descriptor = struct.pack("<HIIII", area, offset, signature, reference, version)
    return tags.parent_tag(TAG_EXTERNAL, tags.data_tag(TAG_EXTERNAL_DESCRIPTOR, descriptor, 2),
                           tags.data_tag(TAG_EXTERNAL_FUNCTION, name.encode() + b"\0"))


def end(*children):
    return tags.parent_tag(TAG_END, *children)


def request(session, *top_level):
    return tags.service(GROUP_APPLICATION, APP_DOWNLOAD, b"".join(top_level), session)


# ---- replies ----------------------------------------------------------------


def _find(tag_list, tag_id):
    return next((t for t in tag_list or () if t.id == tag_id), None)


def _u16(tag):
    return struct.unpack_from("<H", tag.content)[0] if tag is not None and len(tag.content) >= 2 else None


class Answer:
    """What one download request's reply says."""

    def __init__(self, reply):
        self.tag_ids = [t.id for t in reply.tags]
        self.header = _u16(_find(reply.tags, REPLY_HEADER))
        first = _find(reply.tags, REPLY_AREAS)
        # Tag 1 is a refusal of the request when its u16 lies at 2 modulo 4,
        # else the layout's answer (4-aligned).
        self.refused = _u16(first) if first is not None and first.offset % 4 == 2 else None
        self.areas = None
        if first is not None and self.refused is None:
            count = _u16(first)
            self.areas = [struct.unpack_from("<H", first.content, 2 + 2 * i)[0] for i in range(count)
                          if 4 + 2 * i <= len(first.content)]
        contents = _find(reply.tags, REPLY_CONTENTS)
        self.contents = _u16(contents)
        self.end = _u16(_find(reply.tags, REPLY_END))
        self.end_offset = _find(reply.tags, REPLY_END).offset if self.end is not None else None
        externals = _find(reply.tags, TAG_EXTERNALS)
        self.failed_references = []  # (reference id, result, further words)
        self.group_flags = []
        if externals is not None:
            for t in externals.children:
                if t.id in (1, 3):
                    words = struct.unpack_from("<%dI" % (len(t.content) // 4), t.content)
                    self.failed_references.append((words[0], words[1], list(words[2:])))
                elif t.id == 2:
                    self.group_flags.append(_u16(t))
        information = _find(reply.tags, TAG_INFORMATION)
        self.information = _u16(_find(information.children, 1)) if information is not None else None
