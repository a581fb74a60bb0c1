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
