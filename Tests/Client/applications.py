"""The application services (service group 2): login to an application and
logout, create an application for a download, delete it; and readers of their
replies. Requests and replies use the tag encoding and the service header of
tags.py.

Every data tag of the group starts 4-aligned or at 2 modulo 4; results in
replies are u16 values in tags whose content starts at 2 modulo 4. A login
gives the client a u32 application session id, by which later requests of
its online session name the application.

Only one programming system at a time holds an application's read/write
client. A client is a programming system by the client type it reports when
its session is made (device service 10): 0xC0DE in the upper 16 bits, or the
whole type 0x01D0C0DE."""

import struct
import uuid

from . import tags

GROUP_APPLICATION = 2

# Service ids.
APP_LOGIN = 1
APP_LOGOUT = 2
APP_CREATE = 3
APP_DELETE = 4

# Client types of programming systems.
PROGRAMMING_SYSTEM = 0xC0DE0001
PROGRAMMING_SYSTEM_OLD = 0x01D0C0DE


def is_programming_system(client_type):
    return client_type >> 16 == 0xC0DE or client_type == PROGRAMMING_SYSTEM_OLD


# Login modes: 1 never claims the read/write client.
LOGIN_MODE_DEFAULT = 0
LOGIN_MODE_NO_RW_CLIENT = 1

# Results of the group.
ERR_OK = 0
ERR_PARAMETER = 2
ERR_READ_WRITE_CLIENT_TAKEN = 24
ERR_APPLICATION_LOCKED = 74
ERR_L7_UNKNOWNCMD = 770
ERR_REPLY_TOO_SMALL = 771
ERR_APP_EXISTS = 1280
ERR_NO_APPLICATION = 1281
ERR_NOT_LOGGED_IN = 1282
ERR_NO_PROGRAM = 1284

# Login request: tags 1 (a name each), or parent 0x82 {2 name, 3 u32 mode}.
TAG_LOGIN_NAME = 1
TAG_LOGIN_WITH_MODE = 0x82
TAG_LOGIN_MODE_NAME = 2
TAG_LOGIN_MODE = 3
# Login answer, one per login: parent 0x81.
TAG_LOGIN_ANSWER = 0x81
TAG_LOGIN_RESULT = 0x10    # u16 result; on success u32 session id, code GUID, data GUID
TAG_LOGIN_AREA = 0x12      # two u32 words of a login area
TAG_OWNER_TYPE = 0x15      # u32 client type of the read/write client's session
TAG_OWNER_USER = 0x16
TAG_OWNER_CLIENT = 0x17
TAG_OWNER_HOST = 0x18
TAG_READ_WRITE_TAKEN = 0x19  # u32 1
# Logout: tags 0 with a u32 application session id; answers tag 0 (u16 0) or
# tag 1 (u16 result) per id.
TAG_LOGOUT_SESSION = 0
TAG_LOGOUT_OK = 0
TAG_LOGOUT_ERROR = 1
# Create and delete: parent 0x81 {0x10 name, 0x12 parent name}; create
# answers tag 1, delete parent 0x81 {tag 1}.
TAG_APP = 0x81
TAG_APP_NAME = 0x10
TAG_APP_PARENT = 0x12
TAG_APP_RESULT = 1

TAG_ERROR = 0xFF7F
TAG_USER_NOTIFICATION = 0xFF7D


def _name(tag_id, name):
    """A NUL-terminated name, content at 2 modulo 4."""
    return tags.text(tag_id, name)


# ---- requests ---------------------------------------------------------------


def login(session, *names, mode=None):
    """Logs in to each named application; with a mode, one login of the one
    name in the parent tag 0x82."""
    if mode is None:
        content = b"".join(_name(TAG_LOGIN_NAME, n) for n in names)
    else:
        (name,) = names
        content = tags.parent_tag(TAG_LOGIN_WITH_MODE, _name(TAG_LOGIN_MODE_NAME, name), tags.u32(TAG_LOGIN_MODE, mode))
    return tags.service(GROUP_APPLICATION, APP_LOGIN, content, session)


def logout(session, *app_sessions):
    content = b"".join(tags.u32(TAG_LOGOUT_SESSION, s) for s in app_sessions)
    return tags.service(GROUP_APPLICATION, APP_LOGOUT, content, session)


def create(session, name, parent=None):
    children = [_name(TAG_APP_NAME, name)]
    if parent is not None:
        children.append(_name(TAG_APP_PARENT, parent))
    return tags.service(GROUP_APPLICATION, APP_CREATE, tags.parent_tag(TAG_APP, *children), session)


def delete(session, name):
    return tags.service(GROUP_APPLICATION, APP_DELETE, tags.parent_tag(TAG_APP, _name(TAG_APP_NAME, name)), session)


# ---- replies ----------------------------------------------------------------


def _find(tag_list, tag_id):
    return next((t for t in tag_list or () if t.id == tag_id), None)


def _u16(tag):
    return struct.unpack_from("<H", tag.content)[0]


def _text(tag):
    return tag.content.split(b"\0", 1)[0].decode("latin-1")


class LoginAnswer:
    """One login's answer (parent 0x81): result, and on success the
    application session id with the code and data GUIDs; when the read/write
    client is taken, its holder's client type, user, client name and host."""

    def __init__(self, parent):
        self.tag_ids = [t.id for t in parent.children]
        result = _find(parent.children, TAG_LOGIN_RESULT)
        self.result = _u16(result) if result else None
        self.result_offset = result.offset if result is not None else None
        self.app_session = self.code_guid = self.data_guid = None
        if result is not None and self.result == ERR_OK and len(result.content) >= 38:
            self.app_session = struct.unpack_from("<I", result.content, 2)[0]
            self.code_guid = uuid.UUID(bytes_le=bytes(result.content[6:22]))
            self.data_guid = uuid.UUID(bytes_le=bytes(result.content[22:38]))
        owner_type = _find(parent.children, TAG_OWNER_TYPE)
        self.owner_type = struct.unpack_from("<I", owner_type.content)[0] if owner_type else None
        self.owner_user, self.owner_client, self.owner_host = (
            _text(t) if t else None for t in (_find(parent.children, i)
                                              for i in (TAG_OWNER_USER, TAG_OWNER_CLIENT, TAG_OWNER_HOST)))
        taken = _find(parent.children, TAG_READ_WRITE_TAKEN)
        self.read_write_taken = struct.unpack_from("<I", taken.content)[0] if taken else None
        self.areas = [struct.unpack_from("<II", t.content) for t in parent.children if t.id == TAG_LOGIN_AREA]


def login_answers(reply):
    """The answers of a login request, in order."""
    return [LoginAnswer(t) for t in reply.tags if t.id == TAG_LOGIN_ANSWER and t.children is not None]


def logout_results(reply):
    """The u16 result per application session id of a logout."""
    return [_u16(t) if t.id == TAG_LOGOUT_ERROR else ERR_OK for t in reply.tags
            if t.id in (TAG_LOGOUT_OK, TAG_LOGOUT_ERROR) and t.children is None]


def create_result(reply):
    tag = _find(reply.tags, TAG_APP_RESULT)
    return _u16(tag) if tag else None


def delete_result(reply):
    parent = _find(reply.tags, TAG_APP)
    tag = _find(parent.children, TAG_APP_RESULT) if parent is not None else None
    return _u16(tag) if tag else None


def error(reply):
    """The u16 of the error tag 0xFF7F, None without one."""
    tag = _find(reply.tags, TAG_ERROR)
    return _u16(tag) if tag else None
