"""End-to-end: the rights of the file transfer service (group 8) for users of
the default groups. The first start makes "admin" the administrator (which
builds the default groups and rights) and adds a user without groups through
the add-user service; then, with the runtime stopped, the test writes users
of "Developer", "Service" and "Watch" into the user and group files, and a
refusal of everything for "Developer" on two directories (one in the drive,
one a level below) into the rights file.
After the restart every user runs every file service on files of their own:
the service is granted and does its work on the host, or refused with the
access-denied answer naming the object and the requested rights, and the
host's files are as they were."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from Client import filetransfer as ft  # noqa: E402
from Client import tags, users  # noqa: E402
from Client.channel import Channel  # noqa: E402
from online import ADMIN, OnlineTestCase  # noqa: E402
import userdb_files  # noqa: E402

FILE_PATH = "[SysFile]\nFilePath=/NAND/\n"
ALL = 0xFFFFFFFF
READ, WRITE, WRITE_EXECUTE = 1, 2, 10

# User name -> (password, group or None).
USERS = {
    "admin": (ADMIN[1], "Administrator"),
    "dev": ("D3veloper-Pw-1", "Developer"),
    "svc": ("S3rvice-Pw-2", "Service"),
    "watch": ("W4tch-Pw-3", "Watch"),
    "loner": ("L0ner-Pw-4", None),
}
SERVICES = ("info", "upload", "list", "download", "delete", "rename", "mkdir", "rmdir")
# The rights each service asks on its object.
RIGHTS = {"info": READ, "upload": READ, "list": READ, "download": WRITE_EXECUTE, "delete": WRITE_EXECUTE,
          "rename": WRITE, "mkdir": WRITE_EXECUTE, "rmdir": WRITE_EXECUTE}
READING = ("info", "upload", "list")
# The directories refused to "Developer".
LOCKED = ("/NAND/locked", "/NAND/outer/locked")


class FileRightsTest(OnlineTestCase):
    def setUp(self):
        super().setUp()
        for directory in ("area", "locked", "outer/locked", "free/inner"):
            os.makedirs(self.host(directory))
        self.start_node(FILE_PATH)
        ch = Channel.open(self.node())
        admin, login = users.session_for(ch, *ADMIN)
        self.assertEqual(login, users.ERR_OK)
        added = tags.Reply(ch.request(users.add_user(admin, "loner", USERS["loner"][0])))
        self.assertEqual(users.result_tag(added), users.ERR_OK, added.tags)
        self.assertEqual(self.runtime.stop(), 0)
        self.runtime = None
        self.write_users_and_rights()
        self.start_node(FILE_PATH)

    def host(self, *parts):
        return self.path("NAND", *parts)

    def database(self, name):
        with open(self.host(name), "rb") as f:
            return f.read()

    def store(self, name, data):
        with open(self.host(name), "wb") as f:
            f.write(data)

    def write_users_and_rights(self):
        """The file users in their groups, and everything refused to
        "Developer" on LOCKED, into the files the runtime wrote at its first
        start."""
        existing = userdb_files.read_users(self.database(".UserDatabase.csv"))
        added = [userdb_files.User(name, password) for name, (password, group) in USERS.items()
                 if group not in (None, "Administrator")]
        self.store(".UserDatabase.csv", userdb_files.write_users(existing + added))
        groups = userdb_files.read_groups(self.database(".GroupDatabase.csv"))
        groups = [(name, flags, members + [u for u, (_, g) in USERS.items() if g == name and u not in members])
                  for name, flags, members in groups]
        self.store(".GroupDatabase.csv", userdb_files.write_groups(groups))
        objects = userdb_files.read_rights(self.database(".UserMgmtRightsDB.csv"))
        paths = [path for path, _, _ in objects]
        for path in LOCKED:
            self.assertIn(path, paths, "the start mirrors the directories")
        objects = [(path, flags, entries + [("Developer", 0, ALL)] if path in LOCKED else entries)
                   for path, flags, entries in objects]
        self.store(".UserMgmtRightsDB.csv", userdb_files.write_rights(objects))

    def put(self, relative, data=b""):
        with open(self.host(relative), "wb") as f:
            f.write(data)

    def login(self, ch, name):
        session, result = users.session_for(ch, name, USERS[name][0])
        self.assertIn(result, (users.ERR_OK, users.ERR_CHANGE_PASSWORD), name)
        return session

    # Each service on the files of one (user, service) pair: (the reply that is
    # granted or refused, the name its object is formed of, a check of the host
    # that holds after a grant, one that holds after a refusal).
    def run_service(self, ch, session, service, stem):
        area = f"/NAND/area/{stem}"
        exists = os.path.exists
        if service == "info":
            self.put(f"area/{stem}.txt", b"info")
            reply = tags.Reply(ch.request(ft.file_info(session, area + ".txt")))
            return reply, area + ".txt", lambda: ft.info(reply)[0] == ft.OK, lambda: True
        if service == "upload":
            self.put(f"area/{stem}.txt", b"upload me")
            reply = tags.Reply(ch.request(ft.upload_start(session, area + ".txt")))
            code, handle, _ = ft.transfer(reply)
            received = b""
            if code == ft.OK:
                received, last, _ = ft.chunk(tags.Reply(ch.request(ft.upload_data(session, handle))))
                self.assertTrue(last)
                self.assertEqual(ft.result(tags.Reply(ch.request(ft.end(session, handle))), 7), ft.OK)
            return reply, area + ".txt", lambda: received == b"upload me", lambda: True
        if service == "list":
            os.makedirs(self.host("area", stem))
            self.put(f"area/{stem}/entry.txt")
            reply = tags.Reply(ch.request(ft.list_dir(session, area)))
            return reply, area, lambda: ft.listing(reply)[0] == [("entry.txt", 0, 0, 0)], lambda: True
        if service == "download":
            reply = tags.Reply(ch.request(ft.download_start(session, area + ".bin", 4)))
            code, handle, _ = ft.transfer(reply)
            if code == ft.OK:
                self.assertEqual(ft.result(tags.Reply(ch.request(ft.download_data(session, handle, b"data"))), 5),
                                 ft.OK)
                self.assertEqual(ft.result(tags.Reply(ch.request(ft.end(session, handle))), 7), ft.OK)
            written = self.host("area", stem + ".bin")
            return (reply, area + ".bin", lambda: open(written, "rb").read() == b"data",
                    lambda: not exists(written) and not exists(written + ".tmp"))
        if service == "delete":
            self.put(f"area/{stem}.txt", b"keep")
            kept = self.host("area", stem + ".txt")
            reply = tags.Reply(ch.request(ft.delete(session, area + ".txt")))
            return reply, area + ".txt", lambda: not exists(kept), lambda: open(kept, "rb").read() == b"keep"
        if service == "rename":
            self.put(f"area/{stem}.txt", b"old")
            old, new = self.host("area", stem + ".txt"), self.host("area", stem + "-new.txt")
            reply = tags.Reply(ch.request(ft.rename(session, area + ".txt", area + "-new.txt")))
            return (reply, area + ".txt", lambda: not exists(old) and open(new, "rb").read() == b"old",
                    lambda: exists(old) and not exists(new))
        if service == "mkdir":
            made = self.host("area", stem)
            reply = tags.Reply(ch.request(ft.mkdir(session, area)))
            return reply, area, lambda: os.path.isdir(made), lambda: not exists(made)
        os.makedirs(self.host("area", stem))
        gone = self.host("area", stem)
        reply = tags.Reply(ch.request(ft.rmdir(session, area)))
        return reply, area, lambda: not exists(gone), lambda: os.path.isdir(gone)

    def test_each_default_group_gets_the_file_services_of_its_rights(self):
        # A user without groups is refused every service by the check on
        # "Device" before the service runs; "Watch" may only read below "/";
        # the other groups may do everything.
        def expected(user, service):
            if USERS[user][1] is None:
                return users.ERR_NO_ACCESS_RIGHTS, "Device", READ
            if USERS[user][1] == "Watch" and service not in READING:
                return users.ERR_NO_ACCESS_RIGHTS, None, RIGHTS[service]
            return None

        ch = Channel.open(self.node())
        for user in USERS:
            session = self.login(ch, user)
            for service in SERVICES:
                with self.subTest(user=user, service=service):
                    reply, name, granted, refused = self.run_service(ch, session, service, f"{user}-{service}")
                    want = expected(user, service)
                    denied = users.access_denied(reply)
                    if want is None:
                        self.assertIsNone(denied, reply.tags)
                        self.assertTrue(granted(), reply.tags)
                    else:
                        self.assertIsNotNone(denied, reply.tags)
                        self.assertEqual(denied[:3], (want[0], want[1] or name, want[2]))
                        self.assertTrue(refused(), "a refused service leaves the files as they were")

    def test_a_refusal_on_a_directory_holds_for_every_spelling_of_its_names(self):
        self.put("locked/secret.txt", b"secret")
        self.put("area/mine.txt", b"mine")
        self.put("outer/locked/secret.txt", b"below")
        ch = Channel.open(self.node())
        dev = self.login(ch, "dev")
        secret = "/NAND/locked/secret.txt"
        # (what, request, object, rights): each names a file in "locked" its
        # own way, and the answer names the one object of that file.
        spellings = ["/NAND/locked/secret.txt", "/NAND/./locked//secret.txt", "\\NAND\\locked\\secret.txt",
                     "locked/secret.txt", "/NAND/area/../locked/secret.txt"]
        cases = [(f"delete {s}", ft.delete(dev, s), secret, WRITE_EXECUTE) for s in spellings if ".." not in s]
        cases += [
            ("file info", ft.file_info(dev, "locked/secret.txt"), secret, READ),
            ("upload", ft.upload_start(dev, "/NAND//locked/secret.txt"), secret, READ),
            ("list", ft.list_dir(dev, "/NAND/locked/"), "/NAND/locked", READ),
            ("rename out", ft.rename(dev, "locked\\secret.txt", "/NAND/area/stolen.txt"), secret, WRITE),
            ("rename in", ft.rename(dev, "/NAND/area/mine.txt", "/NAND/locked/./mine.txt"),
             "/NAND/locked/mine.txt", WRITE),
            ("download", ft.download_start(dev, "/NAND/locked//planted.bin", 1), "/NAND/locked/planted.bin",
             WRITE_EXECUTE),
            ("mkdir", ft.mkdir(dev, "/NAND/./locked/sub"), "/NAND/locked/sub", WRITE_EXECUTE),
            ("rmdir", ft.rmdir(dev, "locked"), "/NAND/locked", WRITE_EXECUTE),
            ("rename directory", ft.rename_dir(dev, "/NAND/locked", "/NAND/open"), "/NAND/locked", WRITE),
            # The directory above a refused one would take it along, out of
            # reach of its object.
            ("rename the directory above", ft.rename_dir(dev, "/NAND/outer", "/NAND/moved"), "/NAND/outer/locked",
             WRITE),
            ("rename the directory above, by its other name", ft.rename_dir(dev, "outer/", "/NAND/moved"),
             "/NAND/outer/locked", WRITE),
        ]
        for what, request, obj, rights in cases:
            with self.subTest(what):
                reply = tags.Reply(ch.request(request))
                denied = users.access_denied(reply)
                self.assertIsNotNone(denied, reply.tags)
                self.assertEqual(denied[:3], (users.ERR_NO_ACCESS_RIGHTS, obj, rights))
        # A name that leaves its directory is refused before any right.
        reply = tags.Reply(ch.request(ft.delete(dev, spellings[-1])))
        self.assertEqual(ft.result(reply), ft.DENIED)
        self.assertEqual(sorted(os.listdir(self.host("locked"))), ["secret.txt"])
        self.assertEqual(open(self.host("locked", "secret.txt"), "rb").read(), b"secret")
        self.assertEqual(sorted(os.listdir(self.host("area"))), ["mine.txt"])
        self.assertFalse(os.path.exists(self.host("open")))
        self.assertFalse(os.path.exists(self.host("moved")))
        self.assertEqual(os.listdir(self.host("outer", "locked")), ["secret.txt"])
        # A tree without refusals below it is renamed.
        self.put("free/inner/a.txt", b"a")
        self.assertEqual(ft.result(tags.Reply(ch.request(ft.rename_dir(dev, "/NAND/free", "/NAND/freed")))), ft.OK)
        self.assertEqual(open(self.host("freed", "inner", "a.txt"), "rb").read(), b"a")
        # The administrator is not bound by the group's refusal.
        admin = self.login(ch, "admin")
        self.assertEqual(ft.result(tags.Reply(ch.request(ft.delete(admin, "locked/secret.txt")))), ft.OK)
        self.assertFalse(os.path.exists(self.host("locked", "secret.txt")))
        self.assertEqual(ft.result(tags.Reply(ch.request(ft.rename_dir(admin, "/NAND/outer", "/NAND/moved")))), ft.OK)
        self.assertEqual(open(self.host("moved", "locked", "secret.txt"), "rb").read(), b"below")


if __name__ == "__main__":
    unittest.main()
