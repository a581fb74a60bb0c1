"""End-to-end: the application services (service group 2) over TCP. The real
ValdrinControl listens on a free loopback port; programming systems of the
independent test client (Tests/Client) open channels and sessions, create an
application, log in to it and out, and delete it, each step in the audit
trail; a second programming system meets the read/write client of the first;
malformed requests are answered and leave the service working; in safe mode
the group is not offered."""

import os
import re
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from Client import applications as app  # noqa: E402
from Client import services, tags  # noqa: E402
from Client.channel import Channel, ChannelClosed  # noqa: E402
from online import ADMIN, OnlineTestCase  # noqa: E402
from runtime import TIMEOUT  # noqa: E402

AUDIT_FILE = os.path.join("NAND", ".Audit.log")
# "<timestamp>, 0x<CmpId>, <class>, <error>, <info>, <text>"
AUDIT_ENTRY = re.compile(r"^(\S+), 0x([0-9a-f]{8}), (\d+), (\d+), (\d+), (.*)$", re.M)
APPLICATION_MANAGER = "00000002"
LOG_INFO = "1"
LOG_ERROR = "4"

# Close reason of a channel whose request the layers below the services
# refused.
REASON_HANDLING_FAILED = 394
# The dispatcher's answer for a group without a handler.
ERR_UNKNOWN_GROUP = 769
# Results of the tag reader.
ERR_BTAG_ALIGNMENT = 1031
ERR_BTAG_CONTENT_SIZE = 1032

# The task-group configuration that one component refuses on a board of
# four cores, which puts the runtime into safe mode.
SAFE_MODE_CONFIG = "[SysCpuMultiCore]\nTaskGroup.0.Name=Beyond\nTaskGroup.0.Option=2\nTaskGroup.0.CoreSet={7}\n"


class ApplicationServicesTest(OnlineTestCase):

    def start_node(self, settings="", env=None):
        # Files on the flash drive, the audit trail's among them.
        super().start_node("[SysFile]\nFilePath=/NAND/\n" + settings, env=env)

    def call(self, ch, request):
        return tags.Reply(ch.request(request))

    def engineering(self, client_type=app.PROGRAMMING_SYSTEM, name="Engineering A", host="host-a"):
        """A channel with a logged-in session of a programming system."""
        ch = Channel.open(self.node())
        return ch, services.open_session(ch, client_type=client_type, name=name, host=host)

    def login(self, ch, session, name, mode=None):
        answers = app.login_answers(self.call(ch, app.login(session, name, mode=mode)))
        self.assertEqual(len(answers), 1)
        return answers[0]

    def audit(self):
        """The audit trail's entries of the application manager, as (class,
        error, text) with the text after the actor; read after the runtime
        stopped, which writes the trail out."""
        status = self.runtime.stop()
        self.assertEqual(status, 0, self.runtime.console())
        self.runtime = None
        with open(self.path(AUDIT_FILE), errors="replace") as f:
            text = f.read()
        return [(cls, error, message.split(", ", 1)[-1])
                for _, cmp, cls, error, info, message in AUDIT_ENTRY.findall(text) if cmp == APPLICATION_MANAGER]

    def test_create_log_in_log_out_and_delete_each_in_the_audit_trail(self):
        self.start_node()
        ch, session = self.engineering()
        self.assertEqual(app.create_result(self.call(ch, app.create(session, "Demo"))), app.ERR_OK)
        self.assertEqual(app.create_result(self.call(ch, app.create(session, "Demo"))), app.ERR_OK,
                         "an application without a program makes way for the new one")

        reply = self.call(ch, app.login(session, "Demo"))
        self.assertEqual(reply.group, app.GROUP_APPLICATION | tags.REPLY_FLAG)
        self.assertEqual([t.id for t in reply.tags], [app.TAG_LOGIN_ANSWER])
        (answer,) = app.login_answers(reply)
        self.assertEqual(answer.tag_ids, [app.TAG_LOGIN_RESULT])
        self.assertEqual(answer.result, app.ERR_OK)
        self.assertEqual(answer.result_offset % 4, 2, "the u16 result at 2 modulo 4")
        self.assertNotEqual(answer.app_session, 0)
        self.assertEqual((answer.code_guid.int, answer.data_guid.int), (0, 0), "no program loaded yet")

        self.assertEqual(app.logout_results(self.call(ch, app.logout(session, answer.app_session))), [app.ERR_OK])
        self.assertEqual(app.logout_results(self.call(ch, app.logout(session, answer.app_session))),
                         [app.ERR_NOT_LOGGED_IN], "once")
        self.assertEqual(app.delete_result(self.call(ch, app.delete(session, "Demo"))), app.ERR_OK)
        self.assertEqual(app.delete_result(self.call(ch, app.delete(session, "Demo"))), app.ERR_PARAMETER,
                         "an unknown name")
        self.assertEqual(app.login_answers(self.call(ch, app.login(session, "Demo")))[0].result,
                         app.ERR_NO_APPLICATION)

        self.assertEqual(self.audit(), [
            (LOG_INFO, "0", "App [Demo] Create for Download successful"),
            (LOG_INFO, "0", "App [Demo] Create for Download successful"),
            (LOG_INFO, "0", "App [Demo] Login successful"),
            (LOG_INFO, "0", "App [Demo] Logout successful"),
            (LOG_ERROR, "1282", "App [<unknown>] Logout failed"),
            (LOG_INFO, "0", "App [Demo] Delete successful"),
            (LOG_ERROR, "2", "App Delete failed: no App"),
            (LOG_ERROR, "1281", "App Login failed: no App"),
        ])

    def test_one_programming_system_at_a_time_holds_the_read_write_client(self):
        self.start_node()
        first_ch, first = self.engineering()
        self.assertEqual(app.create_result(self.call(first_ch, app.create(first, "Demo"))), app.ERR_OK)
        held = self.login(first_ch, first, "Demo")
        self.assertEqual(held.result, app.ERR_OK)

        # The other kind of programming system's type, on a channel of its own.
        second_ch, second = self.engineering(app.PROGRAMMING_SYSTEM_OLD, "Engineering B", "host-b")
        refused = self.login(second_ch, second, "Demo")
        self.assertEqual(refused.result, app.ERR_READ_WRITE_CLIENT_TAKEN)
        self.assertEqual(refused.tag_ids, [app.TAG_LOGIN_RESULT, app.TAG_OWNER_TYPE, app.TAG_OWNER_USER,
                                           app.TAG_OWNER_CLIENT, app.TAG_OWNER_HOST, app.TAG_READ_WRITE_TAKEN])
        self.assertEqual(refused.owner_type, app.PROGRAMMING_SYSTEM)
        self.assertEqual(refused.owner_user, ADMIN[0], "the holder's user")
        self.assertEqual((refused.owner_client, refused.owner_host), ("Engineering A", "host-a"))
        self.assertEqual(refused.read_write_taken, 1)
        # Login mode 1 claims no read/write client: it succeeds all the same.
        watching = self.login(second_ch, second, "Demo", mode=app.LOGIN_MODE_NO_RW_CLIENT)
        self.assertEqual(watching.result, app.ERR_OK)
        # An application session id serves only the session that logged in;
        # the other's delete is refused while the first holds the client.
        self.assertEqual(app.logout_results(self.call(second_ch, app.logout(second, held.app_session))),
                         [app.ERR_NOT_LOGGED_IN])
        self.assertEqual(app.error(self.call(second_ch, app.delete(second, "Demo"))), app.ERR_APPLICATION_LOCKED)
        # A client that is no programming system does not claim it either.
        viewer_ch, viewer = self.engineering(client_type=1, name="Viewer")
        self.assertEqual(self.login(viewer_ch, viewer, "Demo").result, app.ERR_OK)

        # After the first logged out, the second gets it.
        self.assertEqual(app.logout_results(self.call(first_ch, app.logout(first, held.app_session))), [app.ERR_OK])
        taken = self.login(second_ch, second, "Demo")
        self.assertEqual(taken.result, app.ERR_OK)
        self.assertEqual(self.login(first_ch, first, "Demo").result, app.ERR_READ_WRITE_CLIENT_TAKEN)
        self.assertEqual(app.logout_results(self.call(second_ch, app.logout(second, taken.app_session))),
                         [app.ERR_OK])

        # And when the first one's channel closes, its session and its login
        # end with it, and the second gets it again.
        again = self.login(first_ch, first, "Demo")
        self.assertEqual(again.result, app.ERR_OK)
        first_ch.close()
        deadline = time.monotonic() + TIMEOUT
        while (result := self.login(second_ch, second, "Demo").result) != app.ERR_OK and time.monotonic() < deadline:
            self.assertEqual(result, app.ERR_READ_WRITE_CLIENT_TAKEN)
            time.sleep(0.1)
        self.assertEqual(result, app.ERR_OK)

        audit = self.audit()
        self.assertIn((LOG_INFO, "0", "App [Demo] Logout because of broken channel"), audit)
        self.assertIn((LOG_ERROR, "24", "App [Demo] Login failed: no RWClient"), audit)
        self.assertIn((LOG_ERROR, "74", "App [Demo] Delete failed: no RWClient"), audit)

    def test_malformed_requests_are_answered_and_the_next_good_request_works(self):
        self.start_node()
        ch, session = self.engineering()
        self.assertEqual(app.create_result(self.call(ch, app.create(session, "Demo"))), app.ERR_OK)

        # Content shorter than the header says: the dispatcher refuses it
        # before the group sees it, and the channel is closed.
        request = bytearray(app.login(session, "Demo"))
        struct.pack_into("<I", request, 12, len(request) - tags.HEADER_SIZE + 8)
        with self.assertRaises(ChannelClosed) as closed:
            ch.request(bytes(request), timeout=10)
            ch.quiet_for(2.0)
        self.assertEqual(closed.exception.reason, REASON_HANDLING_FAILED)
        ch, session = self.engineering()

        def group2(service, content):
            return tags.service(app.GROUP_APPLICATION, service, content, session)

        cases = [
            # The first login would be good; the second tag starts off the
            # 4-byte grid, so the request is refused before either is done.
            ("a tag that starts off its 4-byte grid", group2(app.APP_LOGIN, b"\x01\x05Demo\0" + b"\x01\x05Demo\0"),
             app.error, ERR_BTAG_ALIGNMENT),
            ("a session id at 2 modulo 4", group2(app.APP_LOGOUT, tags.data_tag(0, struct.pack("<I", 5), 2)),
             app.logout_results, [ERR_BTAG_ALIGNMENT]),
            ("an empty session id tag", group2(app.APP_LOGOUT, tags.data_tag(0, b"")),
             app.logout_results, [ERR_BTAG_CONTENT_SIZE]),
            ("a name without NUL loses its last byte", group2(app.APP_LOGIN, tags.data_tag(1, b"Demo")),
             lambda r: [a.result for a in app.login_answers(r)], [app.ERR_NO_APPLICATION]),
            ("an empty name tag", group2(app.APP_LOGIN, tags.data_tag(1, b"")),
             lambda r: [a.result for a in app.login_answers(r)], [app.ERR_NO_APPLICATION]),
            ("a delete without a name", group2(app.APP_DELETE, tags.parent_tag(app.TAG_APP)),
             lambda r: [(t.id, t.children) for t in r.tags], [(app.TAG_APP, [])]),
            ("a create with an empty name",
             group2(app.APP_CREATE, tags.parent_tag(app.TAG_APP, tags.data_tag(app.TAG_APP_NAME, b""))),
             app.create_result, app.ERR_NO_APPLICATION),
            ("a name longer than 60 characters", app.create(session, "N" * 61), app.create_result,
             app.ERR_NO_APPLICATION),
            ("an empty logout", group2(app.APP_LOGOUT, b""), lambda r: r.tags, []),
            ("service 7", group2(7, b""), app.error, app.ERR_L7_UNKNOWNCMD),
            ("service 99", group2(99, b""), app.error, app.ERR_L7_UNKNOWNCMD),
            ("a made-up application session id", app.logout(session, 0x5EED), app.logout_results,
             [app.ERR_NOT_LOGGED_IN]),
        ]
        for what, request, read, expected in cases:
            with self.subTest(what):
                self.assertEqual(read(self.call(ch, request)), expected)

        answer = self.login(ch, session, "Demo")
        self.assertEqual(answer.result, app.ERR_OK)
        self.assertEqual(app.logout_results(self.call(ch, app.logout(session, answer.app_session))), [app.ERR_OK])
        # The unreadable logins did nothing: one login in all.
        self.assertEqual([e for e in self.audit() if "Login successful" in e[2]],
                         [(LOG_INFO, "0", "App [Demo] Login successful")])

    def test_in_safe_mode_the_application_services_are_not_offered(self):
        self.start_node(SAFE_MODE_CONFIG, env={"VALDRIN_CORES": "4"})
        self.assertTrue(self.logged("Switch to safe mode"), self.runtime.console())
        self.assertTrue(self.logged("Init service handler denied <source>safe mode</source>"), self.runtime.console())
        ch, session = self.engineering()
        self.assertEqual(app.error(self.call(ch, app.create(session, "Demo"))), ERR_UNKNOWN_GROUP)
        # The device service still answers.
        self.assertIsNone(services.error(self.call(ch, services.get_operating_mode(session))))


if __name__ == "__main__":
    unittest.main()
