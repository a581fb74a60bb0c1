"""The online services above the channel: the requests of the device service
(service group 1), of the settings service (group 6) and of the PLC shell
(group 17), and readers of their replies. Requests and replies use the tag
encoding and the service header of tags.py.

A request that fails is answered with the error tag 0xFF7F holding a u16
result; a pending user notification rides along in tag 0xFF7D."""

import struct

from . import tags

TAG_ERROR = 0xFF7F
TAG_USER_NOTIFICATION = 0xFF7D

GROUP_DEVICE = 1
GROUP_SETTINGS = 6
GROUP_SHELL = 17

# Results of the dispatcher and of the device service.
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
DEV_GET_OPERATING_MODE = 7
DEV_SESSION_CLIENT_INFO = 10
DEV_RESET_ORIGIN_CONFIG = 11

# Items of reset origin: bits of the keep mask, the supported, the denied
# and the failed items.
RESET_USER_MANAGEMENT = 1
RESET_PLC_LOGIC = 2
RESET_CERTIFICATES = 4

# Header session ids that ask for a new session; no session has one of
# them, nor the id 1.
NEW_SESSION_IDS = (0, 17, 2069, 43981)
RESERVED_SESSION_IDS = (0, 1, 17, 2069, 43981)

# Reasons of a session's end (device service event 0x10006).
SESSION_END_LOGOUT = 0
SESSION_END_TIMEOUT = 369
SESSION_END_CHANNEL_CLOSED = 370


def u16(tag_id, value):
    """A u16 data tag, its content at 2 modulo 4."""
    return tags.data_tag(tag_id, struct.pack("<H", value), 2)


def find(tag_list, tag_id):
    return next((t for t in tag_list if t.id == tag_id), None)


def tag_u16(tag):
    return struct.unpack_from("<H", tag.content)[0]


def tag_u32(tag, at=0):
    return struct.unpack_from("<I", tag.content, at)[0]


def error(reply):
    """The result in the error tag of a decoded reply, None without one."""
    tag = find(reply.tags, TAG_ERROR)
    return tag_u16(tag) if tag else None


def utf16_name(tag):
    """A name of the identification: u32 byte length with terminator, then
    the UTF-16LE text."""
    size = tag_u32(tag)
    return tag.content[4:4 + size].decode("utf-16-le").rstrip("\0")

# ---- the device service ----------------------------------------------------


def identification():
    return tags.service(GROUP_DEVICE, DEV_IDENTIFICATION, b"")


def session_with_client_info(client_type, name="", vendor="", host="", version="", credential_types=1,
                             timeout_ms=None, session=0, vld_version=""):
    info = tags.u32(64, client_type)
    for tag_id, text in ((65, name), (66, vendor), (67, host), (68, version), (69, vld_version)):
        if text:
            info += tags.text(tag_id, text)
    content = tags.u32(70, credential_types)
    if timeout_ms is not None:
        content += tags.u32(71, timeout_ms)
    content += tags.parent_tag(131, info)
    return tags.service(GROUP_DEVICE, DEV_SESSION_CLIENT_INFO, content, session)


def new_session_id(reply):
    """The session id of a reply of service 10 (tag 33), None without one."""
    tag = find(reply.tags, 33)
    return tag_u32(tag) if tag else None


def login(session):
    """A login without user name and password: credential type 1 (tag 34),
    the type a session of service 10 negotiated for a client offering it."""
    return tags.service(GROUP_DEVICE, DEV_LOGIN, tags.u32(34, 1), session)


def logout(session):
    return tags.service(GROUP_DEVICE, DEV_LOGOUT, b"", session)


def get_operating_mode(session):
    return tags.service(GROUP_DEVICE, DEV_GET_OPERATING_MODE, b"", session)


def reset_origin(session, keep=None):
    """Reset origin (service 4): tag 50 the items to keep; without it the
    device keeps what the user may not reset. The reply holds tag 51 (u32
    failed items) on failure and tag 1 (u16 result)."""
    content = tags.u32(50, keep) if keep is not None else b""
    return tags.service(GROUP_DEVICE, DEV_RESET_ORIGIN, content, session)


def reset_origin_result(reply):
    """(result, failed items) of a reset-origin reply."""
    result, failed = find(reply.tags, 1), find(reply.tags, 51)
    return (tag_u16(result) if result else None), (tag_u32(failed) if failed else 0)


def reset_origin_config(session):
    """The reset-origin configuration (service 11): tag 50 the supported
    items, 52 those the user may not reset, parent 132 the item names."""
    return tags.service(GROUP_DEVICE, DEV_RESET_ORIGIN_CONFIG, b"", session)


def echo(session, data, reply_size=None):
    """Echo: tag 81 the size sent, tag 82 the size wanted back, tag 83 the
    bytes."""
    reply_size = len(data) if reply_size is None else reply_size
    content = tags.u32(81, len(data)) + tags.u32(82, reply_size) + tags.data_tag(83, data)
    return tags.service(GROUP_DEVICE, DEV_ECHO, content, session)


def echo_overhead(size):
    """Bytes of an echo request beyond its data, for a data size."""
    return len(echo(0, bytes(size))) - size

# ---- the settings service --------------------------------------------------


def settings_read_int(session, section, key):
    return tags.service(GROUP_SETTINGS, 1, tags.parent_tag(1, tags.text(16, section), tags.text(17, key)), session)


def settings_read_int_value(reply):
    """(result, value) of a settings read: tag 1 with u16 result and u32
    value right behind it."""
    tag = find(reply.tags, 1)
    if tag is None:
        return None, None
    result = struct.unpack_from("<H", tag.content)[0]
    value = struct.unpack_from("<I", tag.content, 2)[0] if len(tag.content) >= 6 else None
    return result, value


def settings_write_list(session, requester, section, key, value):
    """A settings write (service 7) of one value-list setting."""
    item = tags.parent_tag(134, tags.parent_tag(135, tags.text(16, section), tags.text(17, key)),
                           tags.parent_tag(136, tags.text(35, value)))
    return tags.service(GROUP_SETTINGS, 7, tags.text(32, requester) + item, session)

# ---- the PLC shell ---------------------------------------------------------


def shell(session, command, argument="", page=0):
    """A command of the PLC shell (service 1): tag 16 the command, 18 its
    argument, 19 the page (0 the first)."""
    content = tags.text(16, command)
    if argument:
        content += tags.text(18, argument)
    content += tags.u32(19, page)
    return tags.service(GROUP_SHELL, 1, content, session)


def shell_page(reply):
    """(text, last page) of a shell reply: parent 0x82 (last page) or 0x81
    holds tag 0x20 with the text; (None, None) without either."""
    for parent_id, last in ((0x82, True), (0x81, False)):
        parent = find(reply.tags, parent_id)
        if parent is not None and parent.children is not None:
            text = find(parent.children, 0x20)
            if text is not None:
                return text.content.split(b"\0", 1)[0].decode("latin-1"), last
    return None, None

# ---- sessions ---------------------------------------------------------------


# The user (name, password) that open_session logs its sessions in as; None
# logs them in without a name, which a runtime grants only while it has no
# users or enforces no user management. The end-to-end fixture sets it.
login_as = None


def open_session(ch, client_type=1, name="test client", timeout_ms=None, host=""):
    """Creates a session with client information on the channel and logs it
    in (as login_as; on a runtime without users, which answers 71 to that
    login, login_as is first added as the first user); its id. Raises
    ValueError when the runtime refuses either step."""
    from . import users

    reply = tags.Reply(ch.request(session_with_client_info(client_type, name=name, host=host, timeout_ms=timeout_ms)))
    session = new_session_id(reply)
    if session is None:
        raise ValueError(f"no session: {reply.tags}")
    if login_as is None:
        answer = tags.Reply(ch.request(login(session)))
        if error(answer) is not None:
            raise ValueError(f"login refused: {answer.tags}")
        return session
    answer = tags.Reply(ch.request(users.login(session, *login_as)))
    if users.login_result(answer) == users.ERR_NO_USER_DATABASE:
        added = users.create_first_user(ch, *login_as)
        if added not in (None, users.ERR_OK):
            raise ValueError(f"first user refused: {added}")
        answer = tags.Reply(ch.request(users.login(session, *login_as)))
    if users.login_result(answer) != users.ERR_OK:
        raise ValueError(f"login refused: {answer.tags}")
    return session
