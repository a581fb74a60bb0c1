"""End-to-end: an engineering client controls a downloaded application over
TCP with the independent test client (Tests/Client): it starts the demo and
sees it run in the status and the state list, stops it, starts and stops it
through the PLC shell, resets it warm, cold and to origin, and reads the
lists and the information of the applications. Malformed control and
information requests are answered without harm."""

import os
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from Client import applications as app  # noqa: E402
from Client import control  # noqa: E402
from Client import download as dl  # noqa: E402
from Client import services, tags  # noqa: E402
from Client.channel import Channel  # noqa: E402
from online import OnlineTestCase  # noqa: E402
from runtime import TIMEOUT  # noqa: E402

AUDIT_FILE = os.path.join("NAND", ".Audit.log")


def eventually(check, timeout=TIMEOUT):
    """Polls until the check holds; its last answer."""
    deadline = time.monotonic() + timeout
    while True:
        answer = check()
        if answer or time.monotonic() > deadline:
            return answer
        time.sleep(0.05)


class ControlTest(OnlineTestCase):

    def setUp(self):
        super().setUp()
        self.packs = tempfile.mkdtemp(prefix="valdrin-pack-", dir=self.device)

    def start_with_demo(self):
        demo = self.artifact("IEC_DEMO_IMAGE")
        out = os.path.join(self.packs, "Demo-config")
        subprocess.run([self.tool("IECPACK"), demo, "-o", out], check=True, capture_output=True)
        with open(os.path.join(out, "Demo.cfg")) as f:
            areas = "".join(line for line in f if ".Area." in line)
        self.start_node("[SysFile]\nFilePath=/NAND/\n[CmpApp]\n" + areas)
        return demo

    def call(self, ch, request):
        return tags.Reply(ch.request(request))

    def downloaded(self, demo):
        """A programming system's channel and session with the demo
        downloaded and logged in to: (channel, session, application session)."""
        ch = Channel.open(self.node())
        session = services.open_session(ch, client_type=app.PROGRAMMING_SYSTEM)
        self.assertEqual(app.create_result(self.call(ch, app.create(session, "Demo"))), app.ERR_OK)
        (answer,) = app.login_answers(self.call(ch, app.login(session, "Demo")))
        self.assertEqual(answer.result, app.ERR_OK)
        out = os.path.join(self.packs, f"Demo-{answer.app_session:x}")
        subprocess.run([self.tool("IECPACK"), demo, "-o", out, "--session-id", str(answer.app_session)],
                       check=True, capture_output=True)
        with open(os.path.join(out, "Demo.requests"), "rb") as f:
            requests = [r for service, r in dl.split_requests(f.read()) if service == dl.APP_DOWNLOAD]
        last = [dl.Answer(self.call(ch, dl.with_session(r, session))) for r in requests][-1]
        self.assertEqual(last.end, dl.ERR_OK)
        return ch, session, answer.app_session

    def status(self, ch, session, app_session):
        return control.Status(self.call(ch, control.status(session, app_session)))

    def state(self, ch, session, app_session):
        (state,) = self.status(ch, session, app_session).states
        return state

    def shell(self, ch, session, command):
        text, last = services.shell_page(self.call(ch, services.shell(session, command)))
        self.assertTrue(last)
        return text

    def audit(self):
        self.assertEqual(self.runtime.stop(), 0, self.runtime.console())
        self.runtime = None
        with open(self.path(AUDIT_FILE), errors="replace") as f:
            return f.read()

    def test_start_and_stop_online_and_through_the_shell_move_the_demo_between_run_and_stop(self):
        ch, session, app_session = self.downloaded(self.start_with_demo())
        result, state, op_state = self.state(ch, session, app_session)
        self.assertEqual((result, state), (0, control.STATE_STOP))
        self.assertTrue(op_state & control.OP_PROGRAM_LOADED)
        before = self.status(ch, session, app_session).change_times[0]

        self.assertEqual(control.results(self.call(ch, control.start(session, app_session))), [control.ERR_OK])
        # Running, the demo logs its cycle count once a second.
        self.assertTrue(self.logged("Demo cycles: 100"))
        self.assertTrue(self.logged("Demo cycles: 200"))
        status = self.status(ch, session, app_session)
        self.assertEqual(status.states[0][1], control.STATE_RUN)
        self.assertNotEqual(status.change_times[0], before, "the state change is stamped")
        self.assertIsNotNone(status.operation_mode)
        # A start of a running application changes nothing.
        self.assertEqual(control.results(self.call(ch, control.start(session, app_session))), [control.ERR_OK])

        self.assertEqual(control.results(self.call(ch, control.stop(session, app_session))), [control.ERR_OK])
        self.assertEqual(self.state(ch, session, app_session)[1], control.STATE_STOP)

        self.assertIn("Demo", self.shell(ch, session, "startprg"))
        self.assertTrue(eventually(lambda: self.state(ch, session, app_session)[1] == control.STATE_RUN))
        self.shell(ch, session, "stopprg")
        self.assertTrue(eventually(lambda: self.state(ch, session, app_session)[1] == control.STATE_STOP))

        audit = self.audit()
        self.assertIn("App [Demo] Start successful", audit)
        self.assertIn("App [Demo] Stop successful", audit)

    def test_resets_warm_cold_and_origin(self):
        demo = self.start_with_demo()
        cases = [
            # (kind, the application still there afterwards, its audit word)
            (control.RESET_WARM, True, "Warm"),
            (control.RESET_COLD, True, "Cold"),
            (control.RESET_ORIGIN, False, "Origin"),
        ]
        ch, session, app_session = self.downloaded(demo)
        words = []
        for kind, stays, word in cases:
            with self.subTest(kind=kind):
                self.assertEqual(control.results(self.call(ch, control.start(session, app_session))),
                                 [control.ERR_OK])
                reply = self.call(ch, control.reset(session, kind, app_session))
                # The kind tag and the reset each answer tag 0 with 0.
                self.assertEqual(control.results(reply), [0, 0])
                names = control.AppList(self.call(ch, control.state_list(session))).states
                if stays:
                    self.assertEqual(self.state(ch, session, app_session)[1], control.STATE_STOP)
                    self.assertEqual(names, [(control.STATE_STOP, "Demo")])
                else:
                    self.assertEqual(names, [])
                    self.assertEqual(control.not_logged_in(self.call(ch, control.status(session, app_session))),
                                     control.ERR_NOT_LOGGED_IN)
                    self.assertFalse(os.path.exists(self.path(os.path.join("NAND", "PlcLogic", "Demo",
                                                                           "Demo.app"))))
                words.append(word)
        audit = self.audit()
        for word in words:
            self.assertIn(f"App [Demo] Reset {word} successful", audit)

    def test_lists_and_information_of_the_demo(self):
        ch, session, app_session = self.downloaded(self.start_with_demo())
        listed = control.AppList(self.call(ch, control.app_list(session, with_info=True)))
        self.assertEqual((listed.first, listed.names, listed.result), (0, ["Demo"], control.ERR_OK))
        self.assertEqual(len(listed.infos), 1)
        # Past the end index nothing is written.
        beyond = control.AppList(self.call(ch, control.state_list(session, 1, 8)))
        self.assertEqual((beyond.first, beyond.states, beyond.result), (1, [], control.ERR_OK))
        info = control.app_info(self.call(ch, control.info(session, "Demo")))
        self.assertIsNone(info.error)
        self.assertEqual(info.texts[1], "Demo")
        self.assertEqual(info.texts[4], "1.0.0.0")
        self.assertIsNotNone(info.guids)
        missing = control.app_info(self.call(ch, control.info(session, "NoSuchApplication")))
        self.assertEqual(missing.error, 1281)

        # An area turned into its address and an address back into its area.
        base = control.area_base(self.call(ch, control.area_address(session, app_session, 0)))
        self.assertIsNotNone(base)
        self.assertLess(base, 1 << 31)
        self.assertEqual(control.area_places(self.call(ch, control.area_offset(session, app_session, base + 0x10))),
                         [(0, 0x10)])
        self.assertEqual(control.area_places(self.call(ch, control.area_offset(session, app_session, 0x10))), [])

    def test_malformed_control_and_information_requests(self):
        ch, session, app_session = self.downloaded(self.start_with_demo())
        misaligned = tags.parent_tag(app.TAG_APP, tags.data_tag(control.TAG_APP_SESSION,
                                                                struct.pack("<I", app_session), 2))
        unknown = tags.parent_tag(app.TAG_APP, tags.u32(control.TAG_APP_SESSION, app_session ^ 0x5A5A5A5A))
        cases = [
            # (what, service, content, check of the reply)
            ("start with a misaligned session tag", control.APP_START, misaligned,
             lambda r: self.assertEqual(control.results(r), [])),
            ("stop with a misaligned session tag", control.APP_STOP, misaligned,
             lambda r: self.assertEqual(control.results(r), [])),
            ("start of an unknown application session", control.APP_START, unknown,
             lambda r: self.assertEqual(control.not_logged_in(r), control.ERR_NOT_LOGGED_IN)),
            ("reset of an unknown application session", control.APP_RESET, unknown,
             lambda r: self.assertEqual(control.not_logged_in(r), control.ERR_NOT_LOGGED_IN)),
            ("status of an unknown application session", control.APP_STATUS, unknown,
             lambda r: self.assertEqual(control.not_logged_in(r), control.ERR_NOT_LOGGED_IN)),
            ("reset of kind 7", control.APP_RESET,
             tags.parent_tag(app.TAG_APP, tags.data_tag(control.TAG_RESET_KIND, struct.pack("<H", 7), 2),
                             tags.u32(control.TAG_APP_SESSION, app_session)),
             lambda r: self.assertEqual(control.results(r, 1), [control.ERR_PARAMETER])),
            ("an area offset request with only the session id", control.APP_AREA_OFFSET,
             tags.parent_tag(app.TAG_APP, tags.u32(control.TAG_APP_SESSION, app_session)),
             lambda r: self.assertEqual(control.area_places(r), [])),
            ("an area address without area index", control.APP_AREA_ADDRESS,
             tags.u32(control.TAG_APP_SESSION, app_session),
             lambda r: self.assertEqual(control.results(r, 1), [control.ERR_REPLY_TOO_SMALL])),
            ("an area address of an area not allocated", control.APP_AREA_ADDRESS,
             tags.u32(control.TAG_APP_SESSION, app_session) + tags.u32(0x13, 9),
             lambda r: self.assertEqual(control.results(r, 1), [control.ERR_REPLY_TOO_SMALL])),
            ("a list with a short range tag", control.APP_LIST, tags.data_tag(1, b"\1\0"),
             lambda r: self.assertEqual(control.AppList(r).names, ["Demo"])),
        ]
        for what, service, content, check in cases:
            with self.subTest(what):
                check(self.call(ch, tags.service(app.GROUP_APPLICATION, service, content, session)))
        # The application is untouched: it still starts and stops.
        self.assertEqual(self.state(ch, session, app_session)[1], control.STATE_STOP)
        self.assertEqual(control.results(self.call(ch, control.start(session, app_session))), [control.ERR_OK])
        self.assertEqual(control.results(self.call(ch, control.stop(session, app_session))), [control.ERR_OK])


if __name__ == "__main__":
    unittest.main()
