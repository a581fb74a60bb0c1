"""End-to-end: the login road of the real ValdrinControl with user management
enforced. A fresh controller lets a session that logged in without a name use
only the user management, until it creates the first user, who becomes the
administrator; from then on a client logs in with user name and password, is
locked out after repeated failures, and gets only the rights of its groups."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from Client import services, tags, users  # noqa: E402
from Client.channel import Channel, ChannelClosed  # noqa: E402
from online import OnlineTestCase  # noqa: E402
import userdb_files  # noqa: E402
from runtime import TIMEOUT  # noqa: E402

ADMIN, ADMIN_PASSWORD = "chief", "Ch1ef-Secret-9"
WATCHER, WATCHER_PASSWORD = "watcher", "W4tch-Secret-7"
DEFAULT_GROUPS = ("Watch", "Service", "Developer", "Administrator")
MAX_RETRIES = 5
SHORT_LOCK = 2  # seconds
ALL = 0xFFFFFFFF


class UserManagementTest(OnlineTestCase):
    first_user = False  # each test sets up its controller itself

    def call(self, ch, request):
        return tags.Reply(ch.request(request))

    def channel(self):
        return Channel.open(self.node())

    def session(self, ch, name="um test"):
        reply = self.call(ch, services.session_with_client_info(1, name=name))
        session = services.new_session_id(reply)
        self.assertIsNotNone(session, reply.tags)
        return session

    def login(self, ch, session, name, password):
        return users.login_result(self.call(ch, users.login(session, name, password)))

    def settings_read(self, ch, session):
        return self.call(ch, services.settings_read_int(session, "CmpSettings", "IsWriteProtected"))

    def database(self, name, reader):
        """The content of a database file of the device, by its reader."""
        for root, _, files in os.walk(self.device):
            if name in files:
                with open(os.path.join(root, name), "rb") as f:
                    return reader(f.read())
        self.fail(f"no {name}")

    def users_and_groups(self):
        """([user names], {group: [members]}) of the database files."""
        users_ = [u.name for u in self.database(".UserDatabase.csv", userdb_files.read_users)]
        groups = {name: members for name, _, members in self.database(".GroupDatabase.csv", userdb_files.read_groups)}
        return users_, groups

    def set_up(self, ch):
        """The first user ADMIN on the fresh controller, through a session
        that logged in without a name."""
        self.assertEqual(users.create_first_user(ch, ADMIN, ADMIN_PASSWORD), users.ERR_OK)

    def test_fresh_controller_is_set_up_by_its_first_user(self):
        self.start_node()
        ch = self.channel()
        setup = self.session(ch, "setup")
        # Without users only the user management may be used.
        self.assertEqual(self.login(ch, setup, "", ""), users.ERR_USERMGMT_SETUP)
        denied = users.access_denied(self.settings_read(ch, setup))
        self.assertIsNotNone(denied)
        self.assertEqual(denied[0], users.ERR_USERMGMT_SETUP)
        # A name other than "" finds no user database.
        other = self.session(ch)
        self.assertEqual(self.login(ch, other, ADMIN, ADMIN_PASSWORD), users.ERR_NO_USER_DATABASE)

        added = self.call(ch, users.add_user(setup, ADMIN, ADMIN_PASSWORD))
        self.assertEqual(users.result_tag(added), users.ERR_OK, added.tags)

        # A second first-user request from another client is refused: without
        # a login its session is none (answered 28, the channel closed), and a
        # login without a name is refused now that users exist.
        intruder_ch = self.channel()
        refused = self.call(intruder_ch, users.add_user(self.session(intruder_ch, "intruder"), "mallory",
                                                        "M4llory-Pw-1"))
        self.assertEqual(users.result_tag(refused), services.ERR_INVALID_SESSION)
        with self.assertRaises(ChannelClosed):
            self.call(intruder_ch, services.identification())
        intruder_ch = self.channel()
        intruder = self.session(intruder_ch, "intruder")
        self.assertEqual(self.login(intruder_ch, intruder, "", ""), users.ERR_NO_ACCESS_RIGHTS)

        # The administrator logs in and reads the settings; the files hold it
        # and the four default groups with it in "Administrator", and the
        # default rights.
        admin = self.session(ch, "engineering")
        self.assertEqual(self.login(ch, admin, ADMIN, "wrong-password"), users.ERR_NO_ACCESS_RIGHTS)
        self.assertEqual(self.login(ch, admin, ADMIN, ADMIN_PASSWORD), users.ERR_OK)
        self.assertEqual(services.settings_read_int_value(self.settings_read(ch, admin))[0], 0)
        listed, groups = self.users_and_groups()
        self.assertEqual(listed, [ADMIN])
        self.assertEqual(tuple(groups), DEFAULT_GROUPS)
        self.assertEqual(groups["Administrator"], [ADMIN])
        rights = {path: entries for path, _, entries in self.database(".UserMgmtRightsDB.csv",
                                                                        userdb_files.read_rights)}
        for path, group, allowed, denied in (("Device", "Administrator", ALL, 0),
                                             ("Device", "Watch", 1, 0xFFFFFFFE),
                                             ("Device.UserManagement", "Administrator", ALL, ALL),
                                             ("Device.UserManagement", "Service", 0, ALL),
                                             ("Device.Settings.SecuritySettings", "Developer", 0, 2),
                                             ("Device.DeviceManagement", "Service", 4, 0),
                                             ("Device.DeviceManagement", "Watch", 0, 4),
                                             ("Device.PlcLogic", "Developer", ALL, 0),
                                             ("Device.PlcLogic.__Backup&Restore", "Service", 3, 0),
                                             ("Device.X509", "Service", 0, ALL)):
            with self.subTest(path=path, group=group):
                self.assertIn((group, allowed, denied), rights.get(path, []))

        # A login after a challenge request scrambles with that challenge.
        again = self.session(ch)
        asked = self.call(ch, users.challenge_request(again))
        denied = users.access_denied(asked)
        self.assertEqual(denied[0], users.ERR_CHALLENGE, asked.tags)
        challenge = services.tag_u32(services.find(asked.tags, 35))
        self.assertEqual(users.login_result(self.call(ch, users.login(again, ADMIN, ADMIN_PASSWORD, challenge))),
                         users.ERR_OK)

        # The users survive a restart; the empty-name login stays refused.
        self.assertEqual(self.runtime.stop(), 0)
        self.runtime = None
        self.start_node()
        ch = self.channel()
        self.assertEqual(self.login(ch, self.session(ch), "", ""), users.ERR_NO_ACCESS_RIGHTS)
        self.assertEqual(self.login(ch, self.session(ch), ADMIN, ADMIN_PASSWORD), users.ERR_OK)

    def test_a_user_without_groups_is_refused_every_service(self):
        self.start_node()
        ch = self.channel()
        self.set_up(ch)
        admin = self.session(ch)
        self.assertEqual(self.login(ch, admin, ADMIN, ADMIN_PASSWORD), users.ERR_OK)
        added = self.call(ch, users.add_user(admin, WATCHER, WATCHER_PASSWORD))
        self.assertEqual(users.result_tag(added), users.ERR_OK, added.tags)

        watcher = self.session(ch, "watcher's tool")
        self.assertEqual(self.login(ch, watcher, WATCHER, WATCHER_PASSWORD), users.ERR_OK)
        for what, request in (("settings read", services.settings_read_int(watcher, "CmpSettings", "X")),
                              ("echo", services.echo(watcher, b"ping")),
                              ("shell", services.shell(watcher, "help")),
                              ("add user", users.add_user(watcher, "another", "An0ther-Pw-5"))):
            with self.subTest(what):
                denied = users.access_denied(self.call(ch, request))
                self.assertIsNotNone(denied, what)
                self.assertEqual(denied[:3], (users.ERR_NO_ACCESS_RIGHTS, "Device", 1))
        self.assertEqual(self.users_and_groups()[0], [ADMIN, WATCHER], "nothing added by the refused request")

    def test_login_lock(self):
        self.start_node(f"[CmpUserMgr]\nSECURITY.UserLogin.Lock.TimeoutSec={SHORT_LOCK}\n")
        ch = self.channel()
        self.set_up(ch)
        admin = self.session(ch)
        self.assertEqual(self.login(ch, admin, ADMIN, ADMIN_PASSWORD), users.ERR_OK)
        self.call(ch, users.add_user(admin, WATCHER, WATCHER_PASSWORD))

        # (name, wrong tries, result of the last, locked afterwards): an
        # administrator and an unknown name are locked on the fifth try; a
        # user outside "Administrator" is not in the default scope (ADMINS).
        for name, tries, last, locked in ((ADMIN, MAX_RETRIES, users.ERR_USER_BLOCKED, True),
                                          ("nobody", MAX_RETRIES, users.ERR_USER_BLOCKED, True),
                                          (WATCHER, MAX_RETRIES + 2, users.ERR_NO_ACCESS_RIGHTS, False)):
            with self.subTest(name):
                session = self.session(ch)
                results = [self.login(ch, session, name, f"wrong-{i}") for i in range(tries)]
                self.assertEqual(results[:MAX_RETRIES - 1], [users.ERR_NO_ACCESS_RIGHTS] * (MAX_RETRIES - 1))
                self.assertEqual(results[-1], last)
        # The right password within the lock time is still blocked.
        self.assertEqual(self.login(ch, self.session(ch), ADMIN, ADMIN_PASSWORD), users.ERR_USER_BLOCKED)
        self.assertEqual(self.login(ch, self.session(ch), WATCHER, WATCHER_PASSWORD), users.ERR_OK)
        # After the lock time it succeeds.
        deadline = time.monotonic() + TIMEOUT
        result = None
        while time.monotonic() < deadline:
            result = self.login(ch, self.session(ch), ADMIN, ADMIN_PASSWORD)
            if result != users.ERR_USER_BLOCKED:
                break
            time.sleep(0.2)
        self.assertEqual(result, users.ERR_OK)

        # Empty name and password are not counted: four wrong tries, any
        # number of empty logins, and the right password still passes.
        session = self.session(ch)
        for i in range(MAX_RETRIES - 1):
            self.assertEqual(self.login(ch, session, ADMIN, f"wrong-{i}"), users.ERR_NO_ACCESS_RIGHTS)
        for _ in range(3):
            self.assertEqual(self.login(ch, session, "", ""), users.ERR_NO_ACCESS_RIGHTS)
        self.assertEqual(self.login(ch, session, ADMIN, ADMIN_PASSWORD), users.ERR_OK)

    def test_reset_origin_takes_the_controller_back_to_no_users(self):
        self.start_node()
        ch = self.channel()
        self.set_up(ch)
        admin = self.session(ch)
        self.assertEqual(self.login(ch, admin, ADMIN, ADMIN_PASSWORD), users.ERR_OK)
        config = self.call(ch, services.reset_origin_config(admin))
        self.assertTrue(services.tag_u32(services.find(config.tags, 50)) & services.RESET_USER_MANAGEMENT)
        self.assertFalse(services.tag_u32(services.find(config.tags, 52)) & services.RESET_USER_MANAGEMENT)

        # Kept, the users stay; reset, every login ends and the controller
        # is set up again by its next first user.
        kept = self.call(ch, services.reset_origin(admin, keep=ALL))
        self.assertEqual(services.reset_origin_result(kept), (0, 0))
        self.assertEqual(self.login(ch, self.session(ch), ADMIN, ADMIN_PASSWORD), users.ERR_OK)
        done = self.call(ch, services.reset_origin(admin, keep=ALL & ~services.RESET_USER_MANAGEMENT))
        self.assertEqual(services.reset_origin_result(done), (0, 0))
        self.assertNotEqual(self.login(ch, self.session(ch), ADMIN, ADMIN_PASSWORD), users.ERR_OK)
        self.assertEqual(self.login(ch, self.session(ch), "", ""), users.ERR_USERMGMT_SETUP)
        self.assertEqual(users.create_first_user(ch, WATCHER, WATCHER_PASSWORD), users.ERR_OK)
        self.assertEqual(self.login(ch, self.session(ch), WATCHER, WATCHER_PASSWORD), users.ERR_OK)

    def test_no_password_reaches_the_console_or_the_files(self):
        self.start_node()
        ch = self.channel()
        self.set_up(ch)
        session = self.session(ch)
        self.assertEqual(self.login(ch, session, ADMIN, "Wr0ng-Guess-x"), users.ERR_NO_ACCESS_RIGHTS)
        self.assertEqual(self.login(ch, session, ADMIN, ADMIN_PASSWORD), users.ERR_OK)
        self.call(ch, users.add_user(session, WATCHER, WATCHER_PASSWORD))
        listing = "".join(services.shell_page(self.call(ch, services.shell(session, "sessinfo-list")))[0] or "")
        self.assertEqual(self.runtime.stop(), 0)
        lines = "\n".join(self.runtime.lines)
        self.runtime = None
        secrets = [p.encode() for p in (ADMIN_PASSWORD, WATCHER_PASSWORD, "Wr0ng-Guess-x")]
        secrets += [users.scramble(s, 0) for s in secrets]
        for secret in secrets:
            self.assertNotIn(secret, lines.encode(errors="replace"))
            self.assertNotIn(secret, listing.encode(errors="replace"))
        for root, _, files in os.walk(self.device):
            for name in files:
                with open(os.path.join(root, name), "rb") as f:
                    content = f.read()
                for secret in secrets:
                    self.assertNotIn(secret, content, os.path.join(root, name))


if __name__ == "__main__":
    unittest.main()
