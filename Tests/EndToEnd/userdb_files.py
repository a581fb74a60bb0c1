"""The three user-management files written and read by Python alone, from
their format descriptions: the user database ".UserDatabase.csv" (scrypt
hashes by hashlib, the checksum by zlib), the group database
".GroupDatabase.csv" and the rights file ".UserMgmtRightsDB.csv". Each
reader returns what the file says; each writer gives the bytes a file with
that content has, so that reading a file and writing what was read gives
the same bytes for a file written correctly."""

import hashlib
import re
import zlib

USER_HEADER = "UserDB,FileVersion,2"
GROUP_HEADER = "GroupDB,FileVersion,2"
RIGHTS_HEADER = "#Object,GroupRights(group=,rights=,deniedrights=)"
PASSWORD_MD5 = 2  # scrypt over the MD5 digest of the password
PASSWORD_TEXT = 3  # scrypt over the password text


def scrypt_hash(password, salt, n, r, p, kind=PASSWORD_TEXT):
    """The 64-byte hash the user database stores for the password."""
    data = password.encode()
    if kind == PASSWORD_MD5:
        data = hashlib.md5(data).digest()
    return hashlib.scrypt(data, salt=salt, n=n, r=r, p=p, maxmem=256 * 1024 * 1024, dklen=64)


def checksum_line(lines):
    """The last line: the CRC-32 over the texts of the lines before it."""
    return "Checksum,0x%08x" % (zlib.crc32("".join(lines).encode()) & 0xFFFFFFFF)


def with_checksum(lines):
    return ("".join(line + "\r\n" for line in lines) + checksum_line(lines)).encode()


class User:
    def __init__(self, name, password=None, salt=b"\x01" * 8, n=4096, r=8, p=1, kind=PASSWORD_TEXT, flags=0,
                 time=0, hash=None):
        self.name, self.salt, self.n, self.r, self.p = name, salt, n, r, p
        self.kind, self.flags, self.time = kind, flags, time
        self.hash = hash if hash is not None else scrypt_hash(password, salt, n, r, p, kind)

    def line(self):
        return "u,%s,0x%08x,%i,%s,%s,%i,%i,%i,0x%08x" % (self.name, self.flags, self.kind, self.salt.hex(),
                                                          self.hash.hex(), self.n, self.r, self.p, self.time)

    def accepts(self, password):
        return scrypt_hash(password, self.salt, self.n, self.r, self.p, self.kind) == self.hash


def write_users(users):
    return with_checksum([USER_HEADER] + [u.line() for u in users])


def read_users(data):
    """The users of a user database file in file order, checking its header
    and checksum (ValueError when they are wrong)."""
    lines = data.decode().split("\r\n")
    if lines[0] != USER_HEADER or lines[-1] != checksum_line(lines[:-1]):
        raise ValueError("not a valid user database")
    users = []
    for line in lines[1:-1]:
        f = line.split(",")
        if len(f) != 10 or f[0] != "u":
            raise ValueError("not a user line: %r" % line)
        users.append(User(f[1], salt=bytes.fromhex(f[4]), n=int(f[6]), r=int(f[7]), p=int(f[8]), kind=int(f[3]),
                          flags=int(f[2], 16), time=int(f[9], 16), hash=bytes.fromhex(f[5])))
    return users


def write_groups(groups):
    """groups: (name, flags, [members]) in order."""
    lines = [GROUP_HEADER] + ["g,%s,0x%08x" % (name, flags) for name, flags, _ in groups]
    lines += ["a,%s" % name + "".join(",u=%s" % m for m in members) for name, _, members in groups if members]
    return with_checksum(lines)


def read_groups(data):
    """(name, flags, [members]) of a group database file; members of a group
    may come in several "a" lines."""
    lines = data.decode().split("\r\n")
    if lines[0] != GROUP_HEADER or lines[-1] != checksum_line(lines[:-1]):
        raise ValueError("not a valid group database")
    groups, members = [], {}
    for line in lines[1:-1]:
        f = line.split(",")
        if f[0] == "g":
            groups.append((f[1], int(f[2], 16)))
            members[f[1]] = []
        elif f[0] == "a":
            members[f[1]] += [m[2:] for m in f[2:]]
        else:
            raise ValueError("not a group line: %r" % line)
    return [(name, flags, members[name]) for name, flags in groups]


OBJECT_UNIT = re.compile(r'^<object(?: name="([^"]*)")?(?: property="(-?\d+)")?/>$')
GROUP_UNIT = re.compile(r'^<group(?: name="([^"]*)")? rights=0x([0-9a-f]{8}) deniedrights=0x([0-9a-f]{8})/>$')


def write_rights(objects):
    """objects: (path, flags, [(group, rights, denied)]) in order."""
    text = RIGHTS_HEADER + "\r\n"
    for path, flags, entries in objects:
        text += '<object name="%s"' % path
        if flags:
            text += ' property="%d"' % flags
        text += "/>"
        for group, rights, denied in entries:
            text += ',<group name="%s" rights=0x%08x deniedrights=0x%08x/>' % (group, rights, denied)
        text += "\r\n"
    return text.encode()


def read_rights(data):
    """(path, flags, [(group, rights, denied)]) of a rights file written by
    the runtime (every object named, every group known)."""
    text = data.decode()
    if not text.endswith("\r\n"):
        raise ValueError("the last line has no line end")
    lines = text.split("\r\n")[:-1]
    if lines[0] != RIGHTS_HEADER:
        raise ValueError("no header")
    objects = []
    for line in lines[1:]:
        units = line.split(",")
        m = OBJECT_UNIT.match(units[0])
        if not m or m.group(1) is None:
            raise ValueError("not an object: %r" % units[0])
        entries = []
        for unit in units[1:]:
            g = GROUP_UNIT.match(unit)
            if not g or g.group(1) is None:
                raise ValueError("not a group entry: %r" % unit)
            entries.append((g.group(1), int(g.group(2), 16), int(g.group(3), 16)))
        objects.append((m.group(1), int(m.group(2) or 0), entries))
    return objects
