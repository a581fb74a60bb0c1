"""End-to-end: the administration of users, groups and access rights of the
real ValdrinControl through service group 12, by logged-in users of the
default groups."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from Client import services, tags, users  # noqa: E402
from Client.channel import Channel  # noqa: E402
from online import ADMIN, OnlineTestCase  # noqa: E402
import userdb_files  # noqa: E402
from runtime import READY  # noqa: E402

PASSWORD = "Us3r-Secret-5"
NEW_PASSWORD = "N3w-Secret-8"
MEMBERS = {"svc": "Service", "dev": "Developer", "watch": "Watch"}
USERS = "Device.UserManagement.Users"
GROUPS = "Device.UserManagement.Groups"
RIGHTS = "Device.UserManagement.Access Rights"
MUST_CHANGE = users.PROPERTY_DEFAULT & ~0x1000
RIGHTS_FILE = ".UserMgmtRightsDB.csv"


class AdministrationTest(OnlineTestCase):
    def call(self, ch, request):
        return tags.Reply(ch.request(request))

    def logged_in(self, ch, name, password):
        session, result = users.session_for(ch, name, password)
        self.assertIn(result, (users.ERR_OK, users.ERR_CHANGE_PASSWORD), name)
        return session

    def set_up_users(self, ch):
        """The administrator's session and one logged-in session per user of
        MEMBERS, each user in its default group, and a user "spare"."""
        sessions = {"admin": self.logged_in(ch, *ADMIN)}
        for name in list(MEMBERS) + ["spare"]:
            added = self.call(ch, users.add_user(sessions["admin"], name, PASSWORD))
            self.assertEqual(users.result_tag(added), users.ERR_OK, added.tags)
        for name, group in MEMBERS.items():
            self.assertEqual(users.result_tag(self.call(ch, users.group_config(sessions["admin"], group, [name]))),
                             users.ERR_OK)
            sessions[name] = self.logged_in(ch, name, PASSWORD)
        return sessions

    def outcome(self, reply):
        """("denied", result, object, rights) of an access-denied answer, else
        ("result", the result tag or the dispatcher's error)."""
        denied = users.access_denied(reply)
        if denied is not None:
            return ("denied",) + denied[:3]
        return ("result", users.result_tag(reply))

    def rights_file(self):
        for root, _, files in os.walk(self.device):
            if RIGHTS_FILE in files:
                return os.path.join(root, RIGHTS_FILE)
        self.fail("no rights file")

    def read_tree(self, ch, session):
        """Every object of service 3, through its continuations; the number
        of replies it took."""
        objects, more, replies = [], None, 0
        while True:
            reply = self.call(ch, users.read_object_rights(session, more))
            self.assertIsNone(users.access_denied(reply), reply.tags)
            page, more = users.object_rights(reply)
            replies += 1
            objects += page
            if more is None:
                return objects, replies
            self.assertEqual(users.result_tag(reply), users.ERR_ENTRIES_REMAINING)
            self.assertTrue(page, "a continued reply holds objects")

    def test_services_as_a_table(self):
        self.start_node()
        ch = Channel.open(self.node())
        s = self.set_up_users(ch)
        denied = "denied", users.ERR_NO_ACCESS_RIGHTS
        # (acting user, request, outcome) in this order.
        rows = (
            ("svc", users.read_user_management(s["svc"]), denied + (f"{USERS} | {GROUPS}", 1)),
            ("watch", users.read_object_rights(s["watch"]), denied + (RIGHTS, 1)),
            ("dev", users.add_user(s["dev"], "intruder", PASSWORD), denied + (USERS, 2)),
            ("svc", users.remove_user(s["svc"], "spare"), denied + (USERS, 2)),
            ("watch", users.set_user_credentials(s["watch"], "spare", NEW_PASSWORD), denied + (USERS, 2)),
            ("dev", users.group_config(s["dev"], "Operators", add=True), denied + (GROUPS, 1)),
            ("dev", users.remove_group(s["dev"], "Watch"), denied + (GROUPS, 1)),
            ("svc", users.write_object_rights(s["svc"], []), denied + (RIGHTS, 2)),
            # A "Service" user may not make itself an administrator.
            ("svc", users.group_config(s["svc"], "Administrator", ["admin", "svc"]), ("result", users.ERR_FAILED)),
            ("svc", users.update_credentials(s["svc"], PASSWORD, NEW_PASSWORD), ("result", users.ERR_OK)),
            ("admin", users.group_config(s["admin"], "Operators", add=True), ("result", users.ERR_OK)),
            ("admin", users.group_config(s["admin"], "Operators", add=True), ("result", users.ERR_DUPLICATE)),
            ("admin", users.group_config(s["admin"], "Everyone", add=True), ("result", users.ERR_OPERATION_DENIED)),
            ("admin", users.group_config(s["admin"], "AnonymousX", add=True),
             ("result", users.ERR_OPERATION_DENIED)),
            ("admin", users.group_config(s["admin"], "Ghosts", ["ghost"], add=True), ("result", users.ERR_DUPLICATE)),
            ("admin", users.group_config(s["admin"], "Operators", ["ghost"]), ("result", users.ERR_DUPLICATE)),
            ("admin", users.group_config(s["admin"], "Nowhere", ["spare"]), ("result", users.ERR_DUPLICATE)),
            ("admin", users.group_config(s["admin"], "Operators", ["spare", "watch"]), ("result", users.ERR_OK)),
            ("admin", users.group_config(s["admin"], "Administrator", []), ("result", users.ERR_FAILED)),
            ("admin", users.set_user_credentials(s["admin"], "spare", NEW_PASSWORD), ("result", users.ERR_OK)),
            ("admin", users.set_user_property(s["admin"], "spare", MUST_CHANGE), ("result", users.ERR_OK)),
            ("admin", users.remove_user(s["admin"], ADMIN[0]), ("result", users.ERR_UNAVAILABLE)),
            ("admin", users.remove_user(s["admin"], "dev"), ("result", users.ERR_OK)),
            ("admin", users.remove_group(s["admin"], "Operators"), ("result", users.ERR_OK)),
        )
        for actor, request, expected in rows:
            with self.subTest(actor=actor, service=request[6], expected=expected):
                self.assertEqual(self.outcome(self.call(ch, request)), expected)
        for service in (0, 2, 5, 6, 7, 16, 17, 18):
            with self.subTest(service=service):
                reply = self.call(ch, tags.service(users.GROUP_USERMGMT, service, b"", s["admin"]))
                self.assertEqual(services.error(reply), users.ERR_L7_UNKNOWNCMD, reply.tags)

        # What the table left: "dev" gone with its session, "Operators" gone,
        # no "Ghosts"; "spare" logs in with its new password and must change
        # it; "svc" with its own new one.
        listed, groups = users.users_and_groups(self.call(ch, users.read_user_management(s["admin"])))
        self.assertEqual(sorted(listed), sorted([ADMIN[0], "svc", "watch", "spare"]))
        self.assertEqual(listed["spare"], MUST_CHANGE)
        self.assertEqual(listed["svc"], users.PROPERTY_DEFAULT)
        self.assertEqual(groups, {"Watch": ["watch"], "Service": ["svc"], "Developer": [],
                                  "Administrator": [ADMIN[0]]})
        self.assertIsNotNone(users.access_denied(self.call(ch, services.echo(s["dev"], b"x"))))
        self.assertEqual(users.session_for(ch, "spare", NEW_PASSWORD)[1], users.ERR_CHANGE_PASSWORD)
        self.assertEqual(users.session_for(ch, "svc", NEW_PASSWORD)[1], users.ERR_OK)
        ch.close()

        lines = self.runtime.stop()
        self.assertEqual(lines, 0)
        console = "\n".join(self.runtime.lines).encode(errors="replace")
        self.runtime = None
        for secret in (PASSWORD, NEW_PASSWORD, ADMIN[1]):
            self.assertNotIn(secret.encode(), console)
            self.assertNotIn(users.scramble(secret.encode(), 0), console)

    def test_edit_timeout(self):
        self.start_node("[CmpUserMgr]\nSECURITY.UserMgrEditTimeout=2\n")
        ch = Channel.open(self.node())
        admin = self.logged_in(ch, *ADMIN)
        self.assertEqual(users.result_tag(self.call(ch, users.add_user(admin, "first", PASSWORD))), users.ERR_OK)
        time.sleep(3)
        self.assertEqual(users.access_denied(self.call(ch, users.add_user(admin, "second", PASSWORD)))[:3],
                         (users.ERR_EDIT_TIMEOUT, USERS, 2))
        listed, _ = users.users_and_groups(self.call(ch, users.read_user_management(admin)))
        self.assertEqual(sorted(listed), sorted([ADMIN[0], "first"]), "reading is not held up")
        self.assertIsNone(users.access_denied(self.call(ch, users.read_object_rights(admin))))
        # A new login starts the time again.
        self.assertEqual(users.login_result(self.call(ch, users.login(admin, *ADMIN))), users.ERR_OK)
        self.assertEqual(users.result_tag(self.call(ch, users.add_user(admin, "second", PASSWORD))), users.ERR_OK)

    def test_changed_rights_apply_to_the_next_request_of_another_session(self):
        self.start_node()
        ch = Channel.open(self.node())
        s = self.set_up_users(ch)
        read = services.settings_read_int(s["watch"], "CmpSettings", "IsWriteProtected")
        self.assertIsNone(users.access_denied(self.call(ch, read)))
        objects, _ = self.read_tree(ch, s["admin"])
        denied_device = [(name, oid, parent, [(g, 0, 0xFFFFFFFF) if g == "Watch" else (g, a, d) for g, a, d in entries]
                          if name == "Device" else entries) for name, oid, parent, entries in objects]
        written = self.call(ch, users.write_object_rights(s["admin"], denied_device))
        self.assertEqual(users.result_tag(written), users.ERR_OK, written.tags)
        self.assertEqual(users.access_denied(self.call(ch, read))[:3], (users.ERR_NO_ACCESS_RIGHTS, "Device", 1))

    def test_object_tree_is_paged_and_written_back_unchanged(self):
        self.start_node()
        self.assertEqual(self.runtime.stop(), 0)
        with open(self.rights_file(), "rb") as f:
            before = f.read()
        # Service 4 writes back what service 3 read: the tree stays as it
        # was, and a second write stores the rights file byte for byte as the
        # first did.
        self.restart()
        ch = Channel.open(self.node())
        admin = self.logged_in(ch, *ADMIN)
        objects, _ = self.read_tree(ch, admin)
        stored = []
        for _ in range(2):
            written = self.call(ch, users.write_object_rights(admin, objects))
            self.assertEqual(users.result_tag(written), users.ERR_OK, written.tags)
            self.assertEqual(self.read_tree(ch, admin)[0], objects)
            with open(self.rights_file(), "rb") as f:
                stored.append(f.read())
        self.assertEqual(stored[0], stored[1])
        # No object of the file is lost (the start adds objects of its own).
        self.assertLessEqual({path for path, _, _ in userdb_files.read_rights(before)},
                             {path for path, _, _ in userdb_files.read_rights(stored[0])})
        # What the runtime stores at its end is what the write stored.
        self.assertEqual(self.runtime.stop(), 0)
        with open(self.rights_file(), "rb") as f:
            self.assertEqual(f.read(), stored[1])

        # 2,000 objects more: service 3 needs several replies, and each
        # object comes exactly once.
        tree = userdb_files.read_rights(before)
        tree += [("Device.Bulk", 0, [])]
        tree += [(f"Device.Bulk.Item-{i:04d}-of-the-bulk-folder", 0, [("Watch", 1, 0)]) for i in range(2000)]
        with open(self.rights_file(), "wb") as f:
            f.write(userdb_files.write_rights(tree))
        self.restart()
        ch = Channel.open(self.node())
        admin = self.logged_in(ch, *ADMIN)
        objects, replies = self.read_tree(ch, admin)
        self.assertGreater(replies, 1)
        ids = [oid for _, oid, _, _ in objects]
        self.assertEqual(len(ids), len(set(ids)), "no object twice")
        names = [name for name, _, _, _ in objects]
        for i in range(2000):
            self.assertEqual(names.count(f"Item-{i:04d}-of-the-bulk-folder"), 1, i)

    def restart(self):
        self.runtime = self.start()
        self.assertTrue(self.runtime.wait_for(READY), self.runtime.console())


if __name__ == "__main__":
    unittest.main()
