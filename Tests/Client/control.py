"""The application control and information services (service group 2):
start, stop and reset of a logged-in application, its status, the lists of
applications with their states, and an application's information; and
readers of their replies. Requests name the application by the application
session id of a login (data tag 0x11, u32, 4-aligned) inside parent 0x81.

Replies carry u16 results in tags whose content starts at 2 modulo 4."""

import struct
import uuid

from . import tags
from .applications import GROUP_APPLICATION, TAG_APP, TAG_APP_NAME, TAG_ERROR

APP_START = 16
APP_STOP = 17
APP_RESET = 18
APP_STATUS = 20
APP_LIST = 24
APP_STATE_LIST = 37
APP_INFO = 41
APP_AREA_OFFSET = 23
APP_PROJECT_INFO = 49
APP_AREA_ADDRESS = 56

TAG_APP_SESSION = 0x11
TAG_RESET_KIND = 0x10
TAG_NO_LOGIN = 0x75

# Reset kinds.
RESET_WARM = 0
RESET_COLD = 1
RESET_ORIGIN = 2

# Application states.
STATE_RUN = 1
STATE_STOP = 2

# Operating-state flags.
OP_PROGRAM_LOADED = 0x1
OP_EXCEPTION = 0x20

ERR_OK = 0
ERR_PARAMETER = 2
ERR_TIMEOUT = 5
ERR_UNAVAILABLE = 24
ERR_EXCEPTION = 29
ERR_RETRY = 55
ERR_REPLY_TOO_SMALL = 771
ERR_NOT_LOGGED_IN = 1282


def _session_tag(app_session):
    return tags.u32(TAG_APP_SESSION, app_session)


def start(session, app_session):
    return tags.service(GROUP_APPLICATION, APP_START, tags.parent_tag(TAG_APP, _session_tag(app_session)), session)


def stop(session, app_session):
    return tags.service(GROUP_APPLICATION, APP_STOP, tags.parent_tag(TAG_APP, _session_tag(app_session)), session)


def reset(session, kind, *app_sessions):
    kind_tag = tags.data_tag(TAG_RESET_KIND, struct.pack("<H", kind), 2)
    children = [kind_tag] + [_session_tag(s) for s in app_sessions]
    return tags.service(GROUP_APPLICATION, APP_RESET, tags.parent_tag(TAG_APP, *children), session)


def status(session, app_session):
    return tags.service(GROUP_APPLICATION, APP_STATUS, tags.parent_tag(TAG_APP, _session_tag(app_session)), session)


def app_list(session, first=None, end=None, with_info=False):
    content = b""
    if first is not None:
        content += tags.data_tag(1, struct.pack("<II", first, end))
    if with_info:
        content += tags.data_tag(6, b"")
    return tags.service(GROUP_APPLICATION, APP_LIST, content, session)


def state_list(session, first=None, end=None):
    content = b"" if first is None else tags.data_tag(1, struct.pack("<II", first, end))
    return tags.service(GROUP_APPLICATION, APP_STATE_LIST, content, session)


def info(session, name):
    return tags.service(GROUP_APPLICATION, APP_INFO, tags.parent_tag(TAG_APP, tags.text(TAG_APP_NAME, name)), session)


def project_info(session, name=None):
    content = b"" if name is None else tags.parent_tag(TAG_APP, tags.text(TAG_APP_NAME, name))
    return tags.service(GROUP_APPLICATION, APP_PROJECT_INFO, content, session)


def area_address(session, app_session, area=None):
    """The base address of an area (tag 0x13, u32 index)."""
    content = _session_tag(app_session)
    if area is not None:
        content += tags.u32(0x13, area)
    return tags.service(GROUP_APPLICATION, APP_AREA_ADDRESS, content, session)


def area_offset(session, app_session, address, content=None):
    """The area and offset of an address: tag 0x11 holds the session id
    and the u32 address."""
    if content is None:
        content = tags.data_tag(TAG_APP_SESSION, struct.pack("<II", app_session, address))
    return tags.service(GROUP_APPLICATION, APP_AREA_OFFSET, tags.parent_tag(TAG_APP, content), session)


# ---- replies ----------------------------------------------------------------


def _find(tag_list, tag_id):
    return next((t for t in tag_list or () if t.id == tag_id), None)


def _u16(tag):
    return None if tag is None else struct.unpack_from("<H", tag.content)[0]


def results(reply, tag_id=0):
    """The u16 results of the top-level tags of that id."""
    return [_u16(t) for t in reply.tags if t.id == tag_id]


def not_logged_in(reply):
    """The u16 of the not-logged-in answer, or None."""
    return _u16(_find(reply.tags, TAG_NO_LOGIN))


class Status:
    """The status reply: state, operating-state flags and the time of the last
    state change of each named application, the device's operation mode."""

    def __init__(self, reply):
        parent = _find(reply.tags, 0x82)
        self.states = []
        self.change_times = []
        for t in parent.children if parent is not None else ():
            if t.id == 0x13:
                self.states.append(struct.unpack_from("<HII", t.content))
            elif t.id == 0x1B:
                self.change_times.append(struct.unpack_from("<I", t.content)[0])
        mode = _find(reply.tags, 0x32)
        self.operation_mode = None if mode is None else struct.unpack_from("<I", mode.content)[0]


class AppList:
    """The list replies: first index, the names (with states for the state
    list) and the u16 result."""

    def __init__(self, reply):
        parent = _find(reply.tags, TAG_APP)
        first = _find(parent.children, 2)
        self.first = struct.unpack_from("<I", first.content)[0]
        self.names = [t.content.split(b"\0", 1)[0].decode() for t in parent.children if t.id == 3]
        self.states = [(t.content[0], t.content[1:].split(b"\0", 1)[0].decode())
                       for t in parent.children if t.id == 4]
        self.infos = [t for t in parent.children if t.id == 0x87]
        self.result = _u16(_find(parent.children, 1))


class AppInfo:
    """The application information (parent 0x87): texts by tag id, the GUIDs,
    or the u16 error."""

    def __init__(self, parent):
        self.error = _u16(_find(parent.children, TAG_ERROR))
        self.texts = {t.id: t.content.split(b"\0", 1)[0].decode() for t in parent.children
                      if t.id in (1, 2, 4, 5, 6, 8)}
        guids = _find(parent.children, 9)
        self.guids = None if guids is None else (uuid.UUID(bytes_le=guids.content[:16]),
                                                 uuid.UUID(bytes_le=guids.content[16:32]))


def app_info(reply):
    return AppInfo(_find(reply.tags, 0x87))


def area_base(reply):
    """The u32 base of an area answer, or None."""
    t = _find(reply.tags, 0x14)
    return None if t is None else struct.unpack_from("<I", t.content)[0]


def area_places(reply):
    """The (area, offset) pairs of an area-offset answer."""
    parent = _find(reply.tags, 0x82)
    return [struct.unpack_from("<HI", t.content) for t in (parent.children if parent else ()) if t.id == 0x14]
