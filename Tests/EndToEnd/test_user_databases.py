"""End-to-end: the user, group and rights databases on the device's files.
Files written by Python from their format descriptions (userdb_files.py:
hashlib's scrypt, zlib's CRC-32) load, and their passwords are accepted;
what the runtime writes Python reads back byte for byte. The real
ValdrinControl converts an older user file and keeps the rights file; a
driver built beside it (Components/CmpUserMgr/tests/driver) runs single
operations through the user manager and is killed at chosen steps of its
writes, after which the old or the new database loads, never none."""

import hashlib
import os
import signal
import stat
import subprocess
import unittest

import userdb_files as files
from runtime import READY, TIMEOUT, RuntimeTestCase

CONFIG = "/NAND/.private/ValdrinControl.cfg"
CONFIG_TEXT = """[ComponentManager]
DisablingOperations=1

[CmpLog]
Logger.0.Name=PlcLog
Logger.0.Enable=1
Logger.0.Backend.0.ClassId=0x0000010B ;console
CmpUserDBFile.Filter=0xFFFFFFFF
CmpUserGroupsDBFile.Filter=0xFFFFFFFF
CmpUserObjectsDBFile.Filter=0xFFFFFFFF

[CmpSettings]
IsWriteProtected=0

[SysFile]
FilePath=/NAND/
"""
USERS = ".UserDatabase.csv"
GROUPS = ".GroupDatabase.csv"
RIGHTS = ".UserMgmtRightsDB.csv"
IMPORT = ".ImportUserDB.csv"
# The steps of a file's replacement at which the driver can be killed: the
# temporary file created, written whole, the old file moved to the previous
# copy, the new file in place.
CREATED, WRITTEN, ROTATED, REPLACED = 1, 2, 3, 4
NO_ACCESS = 25


class UserDatabasesTest(RuntimeTestCase):
    def setUp(self):
        super().setUp()
        self.write_config(CONFIG_TEXT)

    def nand(self, name):
        return self.path("NAND", name)

    def put(self, name, data):
        os.makedirs(self.path("NAND"), exist_ok=True)
        with open(self.nand(name), "wb") as f:
            f.write(data)

    def get(self, name):
        with open(self.nand(name), "rb") as f:
            return f.read()

    def mode(self, name):
        return stat.S_IMODE(os.stat(self.nand(name)).st_mode)

    def driver(self, command, *args, kill_at=None):
        """One driver command: its exit status and the lines it printed that
        begin with a word of its answers (the console's log lines dropped)."""
        driver = self.tool("VALDRIN_USERMGR_DRIVER")
        env = dict(os.environ, VALDRIN_DEVICE_DIR=self.device)
        kill = ["--kill-at", kill_at] if kill_at else []
        out = subprocess.run([driver, *kill, command, CONFIG, *args], env=env, cwd=self.device, capture_output=True,
                             text=True, errors="replace", timeout=TIMEOUT)
        words = (command, "user", "registered", "group", "killed")
        return out.returncode, [line for line in out.stdout.splitlines() if line.split(" ")[0] in words], out.stdout

    def answer(self, command, *args):
        status, lines, output = self.driver(command, *args)
        self.assertEqual(status, 0, output)
        self.assertEqual(len(lines), 1, output)
        return lines[0].split(" ", 1)[1]

    def users(self):
        """The names the runtime lists, and whether it has a user database."""
        status, lines, output = self.driver("users")
        self.assertEqual(status, 0, output)
        names = [line.split(" ")[1] for line in lines if line.startswith("user ")]
        return names, "registered 1" in lines

    def test_files_written_by_python_load_and_their_passwords_are_accepted(self):
        salt = lambda: os.urandom(8)
        written = [files.User("jane", "s3cret", salt=salt()),
                   files.User("ops", "pw", salt=salt(), n=16384),
                   files.User("legacy", "Old-Pw", salt=salt(), kind=files.PASSWORD_MD5),
                   files.User("admin", "Adm1n", salt=salt(), flags=0x2000, time=0x65000000)]
        self.put(USERS, files.write_users(written))
        self.put(GROUPS, files.write_groups([("Administrator", 0, ["admin"]), ("Service", 0x0100, ["jane", "ops"])]))

        status, lines, output = self.driver("users")
        self.assertEqual(status, 0, output)
        # Read into a list in the reverse of the file's order.
        self.assertEqual(lines, ["user admin 0x00002000 1694498816", "user legacy 0x00000000 0",
                                 "user ops 0x00000000 0", "user jane 0x00000000 0", "registered 1"])
        status, lines, output = self.driver("groups")
        self.assertEqual(lines, ["group Administrator 0x00000000 admin", "group Service 0x00000100 jane ops"])
        for name, password, result in (("jane", "s3cret", "0"), ("jane", "s3cret ", str(NO_ACCESS)),
                                       ("ops", "pw", "0"), ("admin", "Adm1n", "0"), ("nobody", "pw", str(NO_ACCESS))):
            self.assertEqual(self.answer("check", name, password), result, name)
        self.assertEqual(self.get(USERS), files.write_users(written), "nothing was written yet")

        # The first success of the digest user stores it again over the text.
        self.assertEqual(self.answer("check", "legacy", "Old-Pw"), "0")
        stored = files.read_users(self.get(USERS))
        self.assertEqual([u.name for u in stored], ["admin", "legacy", "ops", "jane"])
        legacy = stored[1]
        self.assertEqual((legacy.kind, legacy.n, legacy.r, legacy.p), (files.PASSWORD_TEXT, 4096, 8, 1))
        self.assertNotEqual(legacy.salt, written[2].salt)
        self.assertTrue(legacy.accepts("Old-Pw"))
        self.assertEqual(files.write_users(stored), self.get(USERS), "read back byte for byte")
        self.assertEqual(self.answer("check", "legacy", "Old-Pw"), "0")
        self.assertEqual(self.mode(USERS), 0o600)
        self.assertEqual(self.mode(USERS + "_"), 0o600)

    def test_files_written_here_are_read_back_by_python_byte_for_byte(self):
        for command in (("add", "jane", "pw-1"), ("add", "john", "pw-2"), ("add-group", "Service"),
                        ("add-member", "Service", "jane"), ("add-member", "Service", "john"),
                        ("grant", "Ctl.Area", "Service", "3", "4")):
            self.assertEqual(self.answer(*command), "0", command)
        users = files.read_users(self.get(USERS))
        self.assertEqual([u.name for u in users], ["jane", "john"])
        self.assertTrue(users[0].accepts("pw-1") and users[1].accepts("pw-2"))
        self.assertEqual((users[0].n, users[0].r, users[0].p, users[0].kind), (4096, 8, 1, files.PASSWORD_TEXT))
        self.assertEqual(files.write_users(users), self.get(USERS))
        groups = files.read_groups(self.get(GROUPS))
        self.assertEqual(groups, [("Service", 0, ["jane", "john"])])
        self.assertEqual(files.write_groups(groups), self.get(GROUPS))
        rights = files.read_rights(self.get(RIGHTS))
        self.assertIn(("Ctl.Area", 0, [("Service", 3, 4)]), rights)
        self.assertIn(("Ctl", 0, []), rights)
        self.assertEqual(files.write_rights(rights), self.get(RIGHTS))
        self.assertEqual(self.answer("rights", "Ctl.Area", "jane"), "0 0x00000003 0x00000004")
        self.assertEqual(self.answer("rights", "Ctl.Area", "nobody"), "0 0x00000000 0x00000000")
        for name in (USERS, USERS + "_", GROUPS, GROUPS + "_", RIGHTS):
            self.assertEqual(self.mode(name), 0o600, name)

    def test_the_runtime_converts_the_older_file_and_keeps_the_rights(self):
        long_name = "n" * 61
        digest = hashlib.md5(b"Le9acy-Pw").hexdigest()
        self.put("UserMgmtDB.csv", ('# users of an older controller\r\n'
                                    '<user name="admin" passwordstring="Adm1n-Pw" property=0/>\r\n'
                                    f'<user name="legacy" password="{digest}" property=2000/>\r\n'
                                    f'<user name="{long_name}" passwordstring="Cut-Pw"/>\r\n').encode())
        self.put(GROUPS, files.write_groups([("Administrator", 0, ["admin"])]))
        self.put(RIGHTS, (files.RIGHTS_HEADER + "\r\n"
                          '<object name="Device"/>,<group name="Administrator" rights=0xffffffff deniedrights=0x0/>,'
                          '<group name="Unknown" rights=0x1/>\r\n'
                          '<object name="/" property="2"/>\r\n').encode())
        run = self.run_until_ready()
        console = run.console()

        users = files.read_users(self.get(USERS))
        self.assertEqual([(u.name, u.kind, u.flags) for u in users],
                         [("admin", files.PASSWORD_TEXT, 0x1000), ("legacy", files.PASSWORD_MD5, 0x3000),
                          (long_name[:59], files.PASSWORD_TEXT, 0)])
        self.assertTrue(users[0].accepts("Adm1n-Pw"))
        self.assertTrue(users[1].accepts("Le9acy-Pw"), "scrypt over the digest")
        self.assertTrue(users[2].accepts("Cut-Pw"))
        self.assertIn(f"User name '{long_name[:59]}' was shortened.", console)
        self.assertFalse(os.path.exists(self.nand(".UserMgmtDB.csv")))
        self.assertFalse(os.path.exists(self.nand("UserMgmtDB.csv")))
        self.assertEqual(self.mode(".UserMgmtDB.csv.bak"), 0o600, "it holds passwords in clear text")
        for secret in ("Adm1n-Pw", "Le9acy-Pw", "Cut-Pw", digest, *(u.hash.hex()[:32] for u in users)):
            self.assertNotIn(secret, console)

        # The rights were in use: written at shutdown with every object the
        # components registered, the unknown group dropped.
        rights = files.read_rights(self.get(RIGHTS))
        self.assertEqual(rights[0], ("Device", 0, [("Administrator", 0xFFFFFFFF, 0)]))
        paths = [path for path, _, _ in rights]
        self.assertIn("Device.Logger", paths)
        self.assertIn(("/", 2, []), rights)
        self.assertEqual(files.write_rights(rights), self.get(RIGHTS))
        self.assertEqual(self.mode(RIGHTS), 0o600)

        # A second start reads what the first wrote and converts nothing; its
        # objects below "Device" now take their parent's group with empty
        # masks when the file names them, and from then on the file stays.
        users = self.get(USERS)
        run = self.run_until_ready()
        self.assertNotIn("was shortened", run.console())
        self.assertEqual(self.get(USERS), users)
        rights = self.get(RIGHTS)
        self.run_until_ready()
        self.assertEqual(self.get(RIGHTS), rights)

    def start_over(self, users, previous=None):
        for name in (USERS, USERS + "_", USERS + ".tmp", IMPORT, IMPORT + ".tmp"):
            if os.path.exists(self.nand(name)):
                os.remove(self.nand(name))
        self.put(USERS, users)
        if previous is not None:
            self.put(USERS + "_", previous)

    def killed(self, kill_at, *command):
        status, lines, output = self.driver(*command, kill_at=kill_at)
        self.assertEqual(status, -signal.SIGKILL, output)
        self.assertIn("killed", " ".join(lines), output)

    def test_a_kill_at_any_step_of_a_user_write_leaves_the_old_or_the_new_database(self):
        base = files.write_users([files.User("jane", "pw", salt=b"\x02" * 8)])
        for step in (CREATED, WRITTEN, ROTATED, REPLACED):
            with self.subTest(step=step):
                self.start_over(base, previous=base)
                self.killed(f"{USERS}:{step}", "add", "john", "pw-2")
                names, registered = self.users()
                self.assertTrue(registered)
                self.assertEqual(sorted(names), ["jane", "john"] if step == REPLACED else ["jane"])
                self.assertEqual(self.answer("check", "jane", "pw"), "0")

    def test_a_kill_at_any_step_of_an_import_leaves_the_old_or_the_new_database(self):
        base = files.write_users([files.User("jane", "pw", salt=b"\x02" * 8)])
        image = files.write_users([files.User("a", "pa", salt=b"\x03" * 8), files.User("b", "pb", salt=b"\x04" * 8)])
        self.put("image.csv", image)
        for kill_at in [f"{IMPORT}:{s}" for s in (CREATED, WRITTEN, REPLACED)] + \
                       [f"{USERS}:{s}" for s in (CREATED, WRITTEN, ROTATED, REPLACED)]:
            with self.subTest(kill_at=kill_at):
                self.start_over(base)
                self.killed(kill_at, "import", self.nand("image.csv"))
                names, registered = self.users()
                self.assertTrue(registered, "never no database")
                new = kill_at == f"{USERS}:{REPLACED}"
                self.assertEqual(sorted(names), ["a", "b"] if new else ["jane"])
                self.assertEqual(self.answer("check", "a" if new else "jane", "pa" if new else "pw"), "0")
                self.assertFalse(os.path.exists(self.nand(IMPORT)), "the start removes a stale import")

    def test_a_kill_at_any_step_of_a_rights_store_leaves_the_old_or_the_new_rights(self):
        self.put(GROUPS, files.write_groups([("Service", 0, ["jane"])]))
        old = (files.RIGHTS_HEADER + "\r\n"
               '<object name="Ctl"/>,<group name="Service" rights=0x00000001 deniedrights=0x00000000/>\r\n').encode()
        for step in (CREATED, WRITTEN, REPLACED):
            with self.subTest(step=step):
                self.put(RIGHTS, old)
                self.killed(f"{RIGHTS}:{step}", "grant", "Ctl", "Service", "3", "0")
                rights = files.read_rights(self.get(RIGHTS))
                ctl = [entries for path, _, entries in rights if path == "Ctl"]
                self.assertEqual(ctl, [[("Service", 3 if step == REPLACED else 1, 0)]])
                self.assertEqual(self.answer("rights", "Ctl", "jane").split(" ")[:2],
                                 ["0", "0x00000003" if step == REPLACED else "0x00000001"])


if __name__ == "__main__":
    unittest.main()
