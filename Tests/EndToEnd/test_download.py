"""End-to-end: an engineering client downloads an application over TCP. The
real ValdrinControl listens on a free loopback port; the independent test
client (Tests/Client) creates the application, logs in, and sends the
download requests that iecpack wrote for the login's application session
id, in several requests with their sequence numbers; afterwards the
application's task exists. Externals the runtime lacks are answered per
reference; hostile requests fail their download and a good download works
afterwards; two clients download at the same time, one failing on purpose."""

import os
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from Client import applications as app  # noqa: E402
from Client import download as dl  # noqa: E402
from Client import services, tags  # noqa: E402
from Client.channel import Channel  # noqa: E402
from online import OnlineTestCase  # noqa: E402

TASK_NAME = "MainTask"
AUDIT_FILE = os.path.join("NAND", ".Audit.log")
# The demo's areas (Tests/Apps/CMakeLists.txt): code, data, retain.
DEMO_AREAS = [(0x10000, 0, dl.AREA_CODE), (0x10000, 1, dl.AREA_DATA), (0x1000, 2, dl.AREA_RETAIN | dl.AREA_DATA)]
DEMO_RETAIN_ADDRESS = 0x40200000
# The areas of the application whose externals cannot be linked.
UNLINKED_AREAS = [(0x10000, 0, dl.AREA_CODE), (0x10000, 1, dl.AREA_DATA)]
WRONG_SIGNATURE = 0x12345678
RUNTIME_SIGNATURE = 0xFA1C1A89  # of sysmemgetcurrentheapsize


class DownloadTest(OnlineTestCase):

    def setUp(self):
        super().setUp()
        self.packs = tempfile.mkdtemp(prefix="valdrin-pack-", dir=self.device)

    def pack(self, image, name, app_session, max_request_size=1024):
        """The download requests iecpack writes for the application session id."""
        out = os.path.join(self.packs, f"{name}-{app_session:x}")
        result = subprocess.run([self.tool("IECPACK"), image, "-o", out, "--session-id", str(app_session),
                                 "--max-request-size", str(max_request_size)], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(out, name + ".requests"), "rb") as f:
            return [r for service, r in dl.split_requests(f.read()) if service == dl.APP_DOWNLOAD]

    def area_lines(self, image, name):
        out = os.path.join(self.packs, name + "-config")
        subprocess.run([self.tool("IECPACK"), image, "-o", out], check=True, capture_output=True)
        with open(os.path.join(out, name + ".cfg")) as f:
            return "".join(line for line in f if ".Area." in line)

    def start_with_apps(self):
        demo = self.artifact("IEC_DEMO_IMAGE")
        unlinked = self.artifact("IEC_UNLINKED_IMAGE")
        self.start_node("[SysFile]\nFilePath=/NAND/\n[CmpApp]\n" + self.area_lines(demo, "Demo") +
                        self.area_lines(unlinked, "Unlinked"))
        return demo, unlinked

    def engineering(self):
        ch = Channel.open(self.node())
        return ch, services.open_session(ch, client_type=app.PROGRAMMING_SYSTEM)

    def call(self, ch, request):
        return tags.Reply(ch.request(request))

    def created_and_logged_in(self, ch, session, name):
        self.assertEqual(app.create_result(self.call(ch, app.create(session, name))), app.ERR_OK)
        (answer,) = app.login_answers(self.call(ch, app.login(session, name)))
        self.assertEqual(answer.result, app.ERR_OK)
        return answer.app_session

    def send(self, ch, session, requests):
        return [dl.Answer(self.call(ch, dl.with_session(r, session))) for r in requests]

    def download_demo(self, ch, session, image):
        app_session = self.created_and_logged_in(ch, session, "Demo")
        return self.send(ch, session, self.pack(image, "Demo", app_session))

    def shell(self, ch, session, command):
        text = ""
        for page in range(100):
            page_text, last = services.shell_page(self.call(ch, services.shell(session, command, page=page)))
            self.assertIsNotNone(page_text, command)
            text += page_text
            if last:
                return text
        self.fail(f"{command}: no last page")

    def test_the_demo_downloaded_in_several_requests_has_its_task_and_its_identity(self):
        demo, _ = self.start_with_apps()
        ch, session = self.engineering()
        app_session = self.created_and_logged_in(ch, session, "Demo")
        requests = self.pack(demo, "Demo", app_session)
        self.assertGreaterEqual(len(requests), 3, "the demo in several requests")
        answers = self.send(ch, session, requests)

        first, last = answers[0], answers[-1]
        self.assertEqual(first.areas, [0, 0, 0], "one result per area of the layout")
        for answer in answers[:-1]:
            self.assertEqual(answer.contents, dl.ERR_OK)
            self.assertIsNone(answer.end)
            self.assertIsNone(answer.header)
        self.assertEqual(last.failed_references, [])
        self.assertEqual(last.group_flags, [0] * 7, "the demo's seven externals linked")
        self.assertEqual(last.information, dl.ERR_OK)
        self.assertEqual(last.end, dl.ERR_OK)
        self.assertEqual(last.end_offset % 4, 2, "the u16 result at 2 modulo 4")

        # The GUIDs of the image (tag 0 of the requests), as a new login answers them.
        content = requests[0][tags.HEADER_SIZE:]
        code_guid, data_guid = (uuid.UUID(bytes_le=content[at:at + 16]) for at in (12, 28))
        (login,) = app.login_answers(self.call(ch, app.login(session, "Demo")))
        self.assertEqual((login.code_guid, login.data_guid), (code_guid, data_guid))
        self.assertIn(TASK_NAME, self.shell(ch, session, "gettasks"))
        self.assertTrue(self.logged("Application [<app>Demo</app>] loaded via [Download]"))

        # Every request in the audit trail, which the runtime writes out when it stops.
        self.assertEqual(self.runtime.stop(), 0, self.runtime.console())
        self.runtime = None
        with open(self.path(AUDIT_FILE), errors="replace") as f:
            audit = f.read()
        self.assertEqual(audit.count("App [Demo] Download successful, create bootproject: 1"), len(requests))
        self.assertIn(f"App CodeGUID: {code_guid}, DataGUID: {data_guid}", audit)

    def test_externals_the_runtime_lacks_are_answered_per_reference_and_the_application_ends_in_exception(self):
        _, unlinked = self.start_with_apps()
        ch, session = self.engineering()
        app_session = self.created_and_logged_in(ch, session, "Unlinked")
        last = self.send(ch, session, self.pack(unlinked, "Unlinked", app_session, 65536))[-1]
        by_result = {result: words for _, result, words in last.failed_references}
        self.assertEqual(set(by_result), {dl.ERR_UNRESOLVED_EXTERNAL, dl.ERR_SIGNATURE_MISMATCH})
        self.assertEqual(by_result[dl.ERR_SIGNATURE_MISMATCH], [WRONG_SIGNATURE, RUNTIME_SIGNATURE])
        self.assertEqual(last.group_flags, [1, 1])
        self.assertEqual(last.end, dl.ERR_EXCEPTION)
        self.assertTrue(self.logged("Could not link external function <extref>unlinkedfunctionoftheapplication"))
        self.assertTrue(self.logged("Signature mismatch: <sign_req>0x12345678</sign_req> != "
                                    "<sign_impl>0xfa1c1a89</sign_impl>"))
        # In exception the application stays, without a program and tasks.
        (login,) = app.login_answers(self.call(ch, app.login(session, "Unlinked")))
        self.assertEqual(login.result, app.ERR_OK)
        self.assertNotIn("Unlinked", self.shell(ch, session, "gettasks"))

    def test_hostile_requests_fail_their_download_and_a_good_download_works_afterwards(self):
        demo, _ = self.start_with_apps()
        ch, session = self.engineering()

        def layout(count=None, areas=DEMO_AREAS):
            return dl.area_layout(areas, count=count)

        word_to_retain = struct.pack("<Q", DEMO_RETAIN_ADDRESS)
        cases = [
            # (what, requests of the download, check of the answers, the application deleted)
            ("a block that ends past its area",
             lambda s: [[dl.header(s), dl.sequence(0), layout(), dl.area_contents(dl.block(1, 0x10000 - 4, bytes(8)))],
                        [dl.header(s), dl.sequence(1), dl.end()]],
             lambda a: (a[0].contents != dl.ERR_OK and a[1].end == dl.ERR_EXCEPTION), True),
            ("an offset that wraps",
             lambda s: [[dl.header(s), dl.sequence(0), layout(), dl.area_contents(dl.block(1, 0xFFFFFFF0, bytes(32)))],
                        [dl.header(s), dl.sequence(1), dl.end()]],
             lambda a: (a[0].contents != dl.ERR_OK and a[1].end == dl.ERR_EXCEPTION), True),
            ("N larger than the content",
             lambda s: [[dl.header(s), dl.sequence(0), layout(count=40)], [dl.header(s), dl.sequence(1), dl.end()]],
             lambda a: a[1].end == dl.ERR_EXCEPTION, True),
            ("area index 10",
             lambda s: [[dl.header(s), dl.sequence(0), dl.area_layout(DEMO_AREAS + [(0x1000, 10, dl.AREA_DATA)])],
                        [dl.header(s), dl.sequence(1), dl.end()]],
             lambda a: (a[0].areas[3] == dl.ERR_NO_MEMORY and a[1].end == dl.ERR_EXCEPTION), True),
            ("a previous base at index 10",
             lambda s: [[dl.header(s), dl.sequence(0), layout()],
                        [dl.header(s), dl.sequence(1),
                         dl.end(tags.data_tag(dl.TAG_END_PREVIOUS_BASE, struct.pack("<II", 0x40000000, 10)))]],
             lambda a: a[1].end == dl.ERR_EXCEPTION, True),
            ("a location outside its area",
             lambda s: [[dl.header(s), dl.sequence(0), layout()],
                        [dl.header(s), dl.sequence(1), dl.end(dl.location(dl.TAG_END_CODE_INIT, 0, 0xFFFFFFFC))]],
             lambda a: a[1].end == dl.ERR_EXCEPTION, True),
            ("an external slot outside its area",
             lambda s: [[dl.header(s), dl.sequence(0), layout()],
                        [dl.header(s), dl.sequence(1),
                         tags.parent_tag(dl.TAG_EXTERNALS, dl.external(1, 0x10000 - 4, "iomgrreadinputs", 7)),
                         dl.end()]],
             lambda a: (a[1].failed_references == [(7, 2, [])] and a[1].end == dl.ERR_EXCEPTION), False),
            ("an entry address in a data area",
             lambda s: [[dl.header(s), dl.sequence(0), layout(), dl.area_contents(dl.block(1, 0x100, word_to_retain))],
                        [dl.header(s), dl.sequence(1), dl.end(dl.location(dl.TAG_END_CODE_INIT, 1, 0x100))]],
             lambda a: a[1].end == dl.ERR_FAILED, False),
            ("a tag 0 of 9 bytes",
             lambda s: [[dl.header(s, size=9), dl.sequence(0), layout()], [dl.header(s), dl.sequence(1), dl.end()]],
             lambda a: a[1].end == dl.ERR_OK, False),
            ("a first tag 9",
             lambda s: [[dl.sequence(0), dl.header(s)]],
             lambda a: a[0].refused == dl.ERR_NOT_LOGGED_IN, False),
            ("a container",
             lambda s: [[tags.parent_tag(dl.TAG_CONTAINER, tags.data_tag(1, b"key")), dl.header(s), dl.sequence(0)]],
             lambda a: a[0].refused == dl.ERR_NO_DECRYPTION_CERTIFICATE, False),
            ("an end without application",
             lambda s: [[dl.header(s ^ 0x5A5A), dl.sequence(0), dl.end()]],
             lambda a: (a[0].header == dl.ERR_NO_LOGIN_ENTRY and a[0].end is None), False),
        ]
        for what, build, check, deleted in cases:
            with self.subTest(what):
                app_session = self.created_and_logged_in(ch, session, "Demo")
                answers = [dl.Answer(self.call(ch, dl.request(session, *parts))) for parts in build(app_session)]
                self.assertTrue(check(answers), [vars(a) for a in answers])
                (login,) = app.login_answers(self.call(ch, app.login(session, "Demo")))
                self.assertEqual(login.result, app.ERR_NO_APPLICATION if deleted else app.ERR_OK)
                # The demo's download works afterwards.
                self.assertEqual(self.download_demo(ch, session, demo)[-1].end, dl.ERR_OK)
                self.assertIn(TASK_NAME, self.shell(ch, session, "gettasks"))

    def test_two_clients_download_at_once_and_only_the_failing_one_fails(self):
        demo, _ = self.start_with_apps()
        good_ch, good = self.engineering()
        bad_ch, bad = self.engineering()
        for round_ in range(100):
            good_session = self.created_and_logged_in(good_ch, good, "Demo")
            bad_session = self.created_and_logged_in(bad_ch, bad, "Unlinked")
            good_requests = self.pack(demo, "Demo", good_session)
            bad_requests = [
                dl.request(bad, dl.header(bad_session), dl.sequence(0), dl.area_layout(UNLINKED_AREAS),
                           dl.area_contents(dl.block(1, 0x10000 - 4, bytes(8)))),
                dl.request(bad, dl.header(bad_session), dl.sequence(1), dl.end()),
            ]
            results = {}

            def run_bad():
                results["bad"] = [dl.Answer(self.call(bad_ch, r)) for r in bad_requests]

            other = threading.Thread(target=run_bad)
            other.start()
            results["good"] = self.send(good_ch, good, good_requests)
            other.join()
            self.assertEqual(results["good"][-1].end, dl.ERR_OK, round_)
            self.assertEqual(results["bad"][-1].end, dl.ERR_EXCEPTION, round_)


if __name__ == "__main__":
    unittest.main()
