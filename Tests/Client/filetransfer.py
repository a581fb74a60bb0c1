"""The file transfer service (service group 8): requests and readers of their
replies.

Requests are lists of tags. Names are zero-terminated 8-bit texts whose
content starts at 2 modulo 4; a result tag holds a u16 at 2 modulo 4; other
data tags are 4-aligned.

    1  file information       1 name; 2 {u32 unused, u32 CRC bytes, 0 all}; 16 u32 -> parent 129 {2 {CRC, size}; 1 name;
                               8 result}
    2  download start         1 name; 2 {u32 expected CRC (0 unchecked), u32 size} -> parent 132 {2; 1; 3 u32 handle;
                               8 result}
    3  download resume        as 2
    4  download data          5 {u32 handle; bytes}; 6 u32 count -> 5 result
    5  upload start           1 name; 2 {u32 CRC so far, u32 size or offset} -> parent 132 {2; 1; 3 handle; 8 result}
    6  upload resume          as 5, the second word the offset
    7  upload data            5 {u32 handle; u32 abort code} -> 6 u32 chunk length; 5 (more) or 7 (last) chunk at 2
                               modulo 4; 8 result only when it is not 0
    8  end transfer           7 u32 handle; 2 (upload: asks for {CRC, size}) -> [2 {CRC, size}]; 7 result
    9  cancel transfer        7 u32 handle -> 7 result
    12 list directory         11 name (absent: "."); 12 u32 handle -> parent 141 {per entry parent 144 {14 name;
                               15 five u32; 17 u32 flags}; [parent 144 {31 u32 handle}]; parent 144 {8 result}}
    13 close listing          12 u32 handle -> 8 result
    14 delete file            1 name -> 8 result
    15 rename file            1 old; 1 new -> 8 result
    16 create directory       11 name -> 8 result
    17 delete directory       11 name -> 8 result
    18 rename directory       11 old; 11 new -> 8 result

A refused right replaces the service's result with the access-denied answer
(parent 130 holding tag 32 with the u16 result, parent 131 holding tag 3 the
object and tag 8 the u32 rights); a denial by another component brings the
user-notification tag 0xFF7D first."""

import struct

from . import services, tags

GROUP = 8

FILE_INFO, DOWNLOAD, DOWNLOAD_RESUME, DOWNLOAD_DATA = 1, 2, 3, 4
UPLOAD, UPLOAD_RESUME, UPLOAD_DATA, END, CANCEL = 5, 6, 7, 8, 9
LIST, CLOSE_LIST, DELETE, RENAME = 12, 13, 14, 15
MKDIR, RMDIR, RENAME_DIR, NOTIFY = 16, 17, 18, 20

OK, FAILED, PARAMETER, NO_BUFFER = 0, 1, 2, 6
NO_OBJECT, DUPLICATE, HIDDEN, MORE_ENTRIES, DENIED = 16, 18, 24, 27, 39
SIZE_MISMATCH, CRC_MISMATCH = 2048, 2049
INVALID_HANDLE = 0xFFFFFFFF

TAG_DENIED_RESULT, TAG_DENIED_OBJECT = 130, 131
DIRECTORY_FLAG = 2


def _name(tag_id, name):
    raw = name if isinstance(name, bytes) else name.encode()
    return tags.data_tag(tag_id, raw + b"\0", 2)


def _request(service_id, content, session):
    return tags.service(GROUP, service_id, content, session)


def file_info(session, name, crc_bytes=None):
    content = _name(1, name)
    if crc_bytes is not None:
        content += tags.data_tag(2, struct.pack("<II", 0, crc_bytes))
    return _request(FILE_INFO, content, session)


def download_start(session, name, size, crc=0, resume=False):
    return _request(DOWNLOAD_RESUME if resume else DOWNLOAD,
                    _name(1, name) + tags.data_tag(2, struct.pack("<II", crc, size)), session)


def download_data(session, handle, data, count=None):
    count = len(data) if count is None else count
    return _request(DOWNLOAD_DATA, tags.data_tag(5, struct.pack("<I", handle) + bytes(data)) + tags.u32(6, count),
                    session)


def upload_start(session, name, crc=0, offset=0, resume=False):
    return _request(UPLOAD_RESUME if resume else UPLOAD,
                    _name(1, name) + tags.data_tag(2, struct.pack("<II", crc, offset)), session)


def upload_data(session, handle, abort=0):
    return _request(UPLOAD_DATA, tags.data_tag(5, struct.pack("<II", handle, abort)), session)


def end(session, handle, want_crc=False):
    content = tags.u32(7, handle)
    if want_crc:
        content += tags.data_tag(2, bytes(8))
    return _request(END, content, session)


def cancel(session, handle):
    return _request(CANCEL, tags.u32(7, handle), session)


def list_dir(session, name=None, handle=None):
    content = b""
    if name is not None:
        content += _name(11, name)
    if handle is not None:
        content += tags.u32(12, handle)
    return _request(LIST, content, session)


def close_list(session, handle):
    return _request(CLOSE_LIST, tags.u32(12, handle), session)


def delete(session, name):
    return _request(DELETE, _name(1, name), session)


def rename(session, old, new):
    return _request(RENAME, _name(1, old) + _name(1, new), session)


def mkdir(session, name):
    return _request(MKDIR, _name(11, name), session)


def rmdir(session, name):
    return _request(RMDIR, _name(11, name), session)


def rename_dir(session, old, new):
    return _request(RENAME_DIR, _name(11, old) + _name(11, new), session)

# ---- replies ---------------------------------------------------------------


def _u16(tag):
    return struct.unpack_from("<H", tag.content)[0] if tag is not None else None


def denied(reply):
    """(result, object, rights) of an access-denied answer, None without."""
    result = services.find(reply.tags, TAG_DENIED_RESULT)
    if result is None:
        return None
    obj = services.find(reply.tags, TAG_DENIED_OBJECT)
    path = services.find(obj.children, 3)
    rights = services.find(obj.children, 8)
    return (_u16(services.find(result.children, 32)), path.content.split(b"\0", 1)[0].decode(),
            services.tag_u32(rights))


def notified(reply):
    return services.find(reply.tags, services.TAG_USER_NOTIFICATION) is not None


def result(reply, tag_id=8):
    """The result tag of a reply of one level (8 for most services; 5 for
    download data, 7 for end and cancel)."""
    return _u16(services.find(reply.tags, tag_id))


def transfer(reply):
    """(result, handle, {CRC, size} words or None) of a start's parent 132."""
    parent = services.find(reply.tags, 132)
    if parent is None:
        return None, None, None
    words = services.find(parent.children, 2)
    handle = services.find(parent.children, 3)
    return (_u16(services.find(parent.children, 8)), services.tag_u32(handle) if handle else None,
            struct.unpack_from("<II", words.content) if words and len(words.content) >= 8 else None)


def info(reply):
    """(result, CRC, size) of a file-information reply."""
    parent = services.find(reply.tags, 129)
    if parent is None:
        return None, None, None
    words = services.find(parent.children, 2)
    crc, size = struct.unpack_from("<II", words.content) if words else (None, None)
    return _u16(services.find(parent.children, 8)), crc, size


def chunk(reply):
    """(bytes, last, result) of an upload-data reply."""
    count = services.find(reply.tags, 6)
    data = services.find(reply.tags, 7)
    last = data is not None
    if data is None:
        data = services.find(reply.tags, 5)
    n = services.tag_u32(count) if count else 0
    return (data.content[:n] if data else b""), last, result(reply)


def end_crc(reply):
    words = services.find(reply.tags, 2)
    return struct.unpack_from("<II", words.content) if words else None


def listing(reply):
    """(entries [(name, size, flags, info flags)], continuation handle or None,
    result) of a listing reply."""
    parent = services.find(reply.tags, 141)
    if parent is None:
        return None, None, None
    entries, handle, code = [], None, None
    for child in parent.children:
        if child.id != 144:
            continue
        name = services.find(child.children, 14)
        if name is not None:
            words = struct.unpack_from("<5I", services.find(child.children, 15).content)
            flags = services.tag_u32(services.find(child.children, 17))
            entries.append((name.content.split(b"\0", 1)[0].decode(), words[3], flags, words[4]))
        cont = services.find(child.children, 31)
        if cont is not None:
            handle = services.tag_u32(cont)
        res = services.find(child.children, 8)
        if res is not None:
            code = _u16(res)
    return entries, handle, code


# ---- whole transfers -------------------------------------------------------


def download(ch, session, name, data, chunk_size=4096, crc=0, size=None):
    """Downloads data into the file: the start's result, the end's result."""
    size = len(data) if size is None else size
    code, handle, _ = transfer(tags.Reply(ch.request(download_start(session, name, size, crc))))
    if code != OK:
        return code, None
    for at in range(0, len(data), chunk_size):
        answer = result(tags.Reply(ch.request(download_data(session, handle, data[at:at + chunk_size]))), 5)
        if answer != OK:
            return OK, answer
    return OK, result(tags.Reply(ch.request(end(session, handle))), 7)


def upload(ch, session, name):
    """Uploads the file: (start result, bytes, (CRC, size) of the end)."""
    code, handle, _ = transfer(tags.Reply(ch.request(upload_start(session, name))))
    if code != OK:
        return code, None, None
    received = bytearray()
    while True:
        data, last, code = chunk(tags.Reply(ch.request(upload_data(session, handle))))
        if code not in (None, OK):
            return code, bytes(received), None
        received += data
        if last:
            break
    reply = tags.Reply(ch.request(end(session, handle, want_crc=True)))
    return OK, bytes(received), end_crc(reply)
