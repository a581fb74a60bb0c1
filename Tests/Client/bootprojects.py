"""The boot-project services of the application group (service group 2):
load boot projects (named ones, or every listed one), register boot
applications, and the status of the stored boot project of logged-in
applications; and readers of their replies.

Load and register take a parent tag 0x81 holding a tag 0x10 with the name
(NUL-terminated, content at 2 modulo 4) per application; each name is
answered with a tag 1 holding a u16 result. A load request without any
parent 0x81 loads every listed boot project and is answered with one tag 1.
The status request holds a data tag 0 (4-aligned u32 application session id)
per application; each is answered with a tag 2 (4-aligned) {u16 differs,
u16 12} or a tag 1 {u16 1282} when no application is logged in under it."""

import struct

from . import tags

GROUP_APPLICATION = 2
APP_LOAD_BOOTPROJECT = 38
APP_REGISTER_BOOTPROJECT = 39
APP_BOOTPROJECT_STATUS = 40

TAG_APP = 0x81
TAG_APP_NAME = 0x10
TAG_RESULT = 1
TAG_STATUS = 2
TAG_STATUS_SESSION = 0

ERR_OK = 0
ERR_NOT_LOGGED_IN = 1282
# The rights check's answer in place of the reply (service group 2).
TAG_ACCESS_DENIED = 0xFF7F


def _names(*names):
    return b"".join(tags.parent_tag(TAG_APP, tags.text(TAG_APP_NAME, n)) for n in names)


def load(session, *names):
    """Loads the named boot projects; without names, every listed one."""
    return tags.service(GROUP_APPLICATION, APP_LOAD_BOOTPROJECT, _names(*names), session)


def register(session, *names):
    return tags.service(GROUP_APPLICATION, APP_REGISTER_BOOTPROJECT, _names(*names), session)


def status(session, *app_sessions):
    content = b"".join(tags.u32(TAG_STATUS_SESSION, s) for s in app_sessions)
    return tags.service(GROUP_APPLICATION, APP_BOOTPROJECT_STATUS, content, session)


def results(reply):
    """The u16 results of the tags 1 of a load or register reply, in order."""
    return [struct.unpack_from("<H", t.content)[0] for t in reply.tags if t.id == TAG_RESULT]


def statuses(reply):
    """Per status tag: (differs, info), or ("error", result) for a tag 1."""
    out = []
    for t in reply.tags:
        if t.id == TAG_STATUS:
            out.append(struct.unpack_from("<HH", t.content))
        elif t.id == TAG_RESULT:
            out.append(("error", struct.unpack_from("<H", t.content)[0]))
    return out


# ---- creating a boot project from the loaded application (service 35) -------

APP_CREATE_BOOTPROJECT = 35
TAG_START = 0x81
TAG_START_SESSION = 0x11
TAG_CONTENTS = 0x82
TAG_BLOCK = 0xA0
TAG_BLOCK_LOCATION = 0x21
TAG_BLOCK_BYTES = 0x22
TAG_REPLY_END = 6
ERR_BOOTPROJECT_FAILED = 1292


def raw_tags(content):
    """The top-level tags of a tag-encoded content: (id, the tag's bytes)."""
    out, pos = [], 0
    while pos < len(content):
        start = pos
        tag_id, pos = _varint(content, pos)
        length, pos = _varint(content, pos)
        pos += length
        pos += -pos % 4
        out.append((tag_id, content[start:pos]))
    return out


def _varint(data, pos):
    value, shift = 0, 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, pos


def block(area, offset, length, data=None):
    """One group of area contents: without data the controller takes the
    bytes from the application's own area."""
    children = [tags.data_tag(TAG_BLOCK_LOCATION, struct.pack("<HII", area, offset, length), offset=2)]
    if data is not None:
        children.append(tags.data_tag(TAG_BLOCK_BYTES, struct.pack("<I", len(data)) + bytes(data)))
    return tags.parent_tag(TAG_BLOCK, *children)


def create(session, app_session, blocks=(), *more):
    """Service 35: start the boot project of the application of the
    application session, its area contents, then further tags as a download
    carries them (0x85, 0x88, 0x89, 0x86)."""
    content = tags.parent_tag(TAG_START, tags.u32(TAG_START_SESSION, app_session))
    if blocks:
        content += tags.parent_tag(TAG_CONTENTS, *blocks)
    content += b"".join(more)
    return tags.service(GROUP_APPLICATION, APP_CREATE_BOOTPROJECT, content, session)


def end_result(reply):
    """The u16 of the reply's tag 6 (the end of the creation), None without."""
    tag = next((t for t in reply.tags if t.id == TAG_REPLY_END), None)
    return None if tag is None else struct.unpack_from("<H", tag.content)[0]
