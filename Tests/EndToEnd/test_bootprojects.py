"""End-to-end: boot projects. The real ValdrinControl records a download of
the demo (over TCP, with the independent test client) into its boot
project; stopped and started again on the same device directory, it loads
the boot project without any client and the demo runs. A boot project that
iecpack wrote loads the same way, and so does one of a download whose tag 0
carries no GUIDs (its identity block is patched when the area layout names
them). Damaged boot projects and CRC files are refused with their log line,
leave no application behind, and the next good boot project loads."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from Client import applications as app  # noqa: E402
from Client import bootprojects as bp  # noqa: E402
from Client import control  # noqa: E402
from Client import download as dl  # noqa: E402
from Client import services, tags  # noqa: E402
from Client.channel import Channel  # noqa: E402
from online import OnlineTestCase  # noqa: E402
from runtime import READY  # noqa: E402

LOADED = "Bootproject of application [<app>Demo</app>] loaded"
STARTED = "Application [<app>Demo</app>] started"
CYCLES = "Demo cycles:"
DEMO_DIR = os.path.join("NAND", "PlcLogic", "Demo")
CONFIG = os.path.join("NAND", ".private", "ValdrinControl.cfg")
# The demo's areas (Tests/Apps/CMakeLists.txt): (size, index, type).
DEMO_AREAS = [(0x10000, 0, dl.AREA_CODE), (0x10000, 1, dl.AREA_DATA), (0x1000, 2, dl.AREA_RETAIN | dl.AREA_DATA)]
AUDIT_FILE = os.path.join("NAND", ".Audit.log")


def varint(data, pos):
    value, shift = 0, 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, pos


def crc_file(crc, name):
    """A CRC file: tag 0xD31 {u32 CRC, name, NUL, zero fill to 4}, written
    here from the rules of the tag encoding (varint id 0xD31 in two bytes,
    the length padded to two bytes so that the content is 4-aligned)."""
    content = struct.pack("<I", crc) + name.encode() + b"\0"
    content += bytes(-len(content) % 4)
    return bytes([0xB1, 0x1A, 0x80 | len(content), 0]) + content


def read_crc_file(data):
    """(tag id, CRC, name) of the first tag of a CRC file."""
    tag, pos = varint(data, 0)
    length, pos = varint(data, pos)
    content = data[pos:pos + length]
    return tag, struct.unpack_from("<I", content)[0], content[4:].split(b"\0", 1)[0].decode()


def records_of(boot):
    """The identity block and the offsets of the records that follow it."""
    tag, pos = varint(boot, 0)
    assert tag == 0x81
    length, pos = varint(boot, pos)
    end = pos + length
    offsets = []
    while end < len(boot):
        offsets.append(end)
        header_size, = struct.unpack_from("<H", boot, end + 2)
        content_size, = struct.unpack_from("<I", boot, end + 12)
        end += header_size + 4 + content_size
    return offsets


def identity_child(boot, wanted):
    """The offset of the content of a child of the identity block."""
    _, pos = varint(boot, 0)
    length, pos = varint(boot, pos)
    end = pos + length
    while pos < end:
        tag, pos = varint(boot, pos)
        size, pos = varint(boot, pos)
        if tag == wanted:
            return pos
        pos += size
    raise ValueError(f"no tag {wanted:#x} in the identity block")


class BootprojectTest(OnlineTestCase):

    def setUp(self):
        super().setUp()
        self.packs = tempfile.mkdtemp(prefix="valdrin-pack-", dir=self.device)
        self.demo = self.artifact("IEC_DEMO_IMAGE")

    def pack(self, name="Demo", session=0):
        out = os.path.join(self.packs, f"{name}-{session:x}")
        subprocess.run([self.tool("IECPACK"), self.demo, "-o", out, "--session-id", str(session)],
                       check=True, capture_output=True)
        return out

    def settings(self, extra=""):
        with open(os.path.join(self.pack(), "Demo.cfg")) as f:
            areas = "".join(line for line in f if ".Area." in line)
        return "[SysFile]\nFilePath=/NAND/\nPlcLogicPrefix=1\n[CmpApp]\n" + areas + extra

    def call(self, ch, request):
        return tags.Reply(ch.request(request))

    def download(self, without_guids=False):
        ch = Channel.open(self.node())
        session = services.open_session(ch, client_type=app.PROGRAMMING_SYSTEM)
        self.assertEqual(app.create_result(self.call(ch, app.create(session, "Demo"))), app.ERR_OK)
        (answer,) = app.login_answers(self.call(ch, app.login(session, "Demo")))
        self.assertEqual(answer.result, app.ERR_OK)
        with open(os.path.join(self.pack(session=answer.app_session), "Demo.requests"), "rb") as f:
            requests = [r for service, r in dl.split_requests(f.read()) if service == dl.APP_DOWNLOAD]
        if without_guids:
            requests = [self.header_without_guids(r) for r in requests]
        last = [dl.Answer(self.call(ch, dl.with_session(r, session))) for r in requests][-1]
        self.assertEqual(last.end, dl.ERR_OK)
        return ch, session, answer.app_session

    def demo_state(self):
        """The demo's state in the state list (None when it is not loaded)."""
        ch = Channel.open(self.node())
        session = services.open_session(ch)
        states = dict((name, state) for state, name in control.AppList(self.call(ch, control.state_list(session))).states)
        ch.close()
        return states.get("Demo")

    def add_settings(self, text):
        """Appends lines to the configuration file (the runtime stopped)."""
        with open(self.path(CONFIG), "a") as f:
            f.write(text)

    @staticmethod
    def header_without_guids(request):
        """The request with a tag 0 of 8 bytes (session id and flags only),
        the rest of its tags as they were."""
        header, content = request[:tags.HEADER_SIZE], request[tags.HEADER_SIZE:]
        # Tag 0 as iecpack writes it: id 0, length 40 (one byte each, then
        # two bytes of padding of the length), the 40 bytes.
        assert content[0] == 0 and content[1] & 0x7F == 40
        rest = content[4 + 40:]
        session_and_flags = content[4:12]
        new = bytes([0, 0x88, 0x80, 0]) + session_and_flags + rest
        new_header = bytearray(header)
        struct.pack_into("<I", new_header, 12, len(new))
        return bytes(new_header) + new

    def restart(self):
        """Stops the runtime and starts it again on the same device
        directory and configuration file (which holds what the runtime wrote
        to it, the boot application list among it)."""
        if self.runtime is not None:
            self.assertEqual(self.runtime.stop(), 0, self.runtime.console())
        self.runtime = self.start()
        self.assertTrue(self.runtime.wait_for(READY), self.runtime.console())

    def assert_demo_runs(self):
        self.assertTrue(self.logged(LOADED), self.runtime.console())
        self.assertTrue(self.logged(STARTED), self.runtime.console())
        self.assertTrue(self.logged(CYCLES), self.runtime.console())

    def test_a_downloaded_demo_loads_after_a_restart_and_runs(self):
        settings = self.settings("Bootproject.CreateOnDownload=1\n")
        self.start_node(settings)
        self.download()
        files = sorted(os.listdir(self.path(DEMO_DIR)))
        self.assertIn("Demo.app", files)
        self.assertIn("Demo.crc", files)
        self.assertNotIn("Demo.ap_", files, "the temporary boot project took the place of .app")
        with open(self.path(DEMO_DIR, "Demo.app"), "rb") as f:
            boot = f.read()
        with open(self.path(DEMO_DIR, "Demo.crc"), "rb") as f:
            self.assertEqual(read_crc_file(f.read()), (0xD31, zlib.crc32(boot), "Demo"), "the CRC of the bytes on disk")
        self.assertIn("Application.1=Demo", self.read(os.path.join("NAND", ".private", "ValdrinControl.cfg")))

        self.restart()
        self.assert_demo_runs()
        # Loaded, its files stay as they were.
        with open(self.path(DEMO_DIR, "Demo.app"), "rb") as f:
            self.assertEqual(f.read(), boot)

    def test_the_start_of_a_boot_application_is_denied_by_locked_mode_setting_and_event(self):
        self.start_node(self.settings())
        self.download()[0].close()
        cases = [
            # (what, the configuration changed, the source, the denial in the audit trail)
            ("locked mode", lambda text: text + "[CmpDevice]\nOperationMode=2\n", "locked mode",
             "App [Demo] denied to start: locked mode"),
            ("the .Start key", lambda text: text.replace("[CmpApp]\n", "[CmpApp]\nDemo.Start=0\n", 1), "setting",
             "App [Demo] denied to start: setting"),
            # The device's operational mode refuses through the event when the
            # applications' signature is not the stored one.
            ("an event refusal", lambda text: text + "[CmpDevice]\nOperationMode=3\nOperationModeCheck=1\n", "event",
             "App [Demo] denied to start: event"),
        ]
        with open(self.path(CONFIG)) as f:
            original = f.read()
        for what, changed, source, audited in cases:
            with self.subTest(what):
                if self.runtime is not None:
                    self.assertEqual(self.runtime.stop(), 0, self.runtime.console())
                    self.runtime = None
                with open(self.path(CONFIG), "w") as f:
                    f.write(changed(original))
                self.restart()
                self.assertTrue(self.logged(LOADED), self.runtime.console())
                self.assertTrue(self.logged(f"Application [<app>Demo</app>] denied to start <source>{source}</source>"),
                                self.runtime.console())
                self.assertEqual(self.demo_state(), control.STATE_STOP)
                self.assertEqual(self.runtime.index(STARTED), -1)
                self.assertEqual(self.runtime.stop(), 0, self.runtime.console())
                self.runtime = None
                with open(self.path(AUDIT_FILE), errors="replace") as f:
                    self.assertIn(audited, f.read())

    def test_services_register_load_and_tell_the_status_of_boot_projects(self):
        settings = self.settings()
        self.start_node(settings)
        ch, session, app_session = self.download()
        # After a download the stored boot project is the loaded one.
        self.assertEqual(bp.statuses(self.call(ch, bp.status(session, app_session, 0x7777))),
                         [(0, 12), ("error", bp.ERR_NOT_LOGGED_IN)])
        ch.close()
        self.assertEqual(self.runtime.stop(), 0, self.runtime.console())
        self.runtime = None
        # A boot project on the device that is not listed: registered, then
        # loaded without a restart.
        with open(self.path(CONFIG)) as f:
            text = f.read()
        with open(self.path(CONFIG), "w") as f:
            f.write(text.replace("Application.1=Demo\n", ""))
        self.restart()
        self.assertEqual(self.runtime.index(LOADED), -1, "not listed, not loaded")
        ch = Channel.open(self.node())
        session = services.open_session(ch, client_type=app.PROGRAMMING_SYSTEM)
        self.assertEqual(bp.results(self.call(ch, bp.register(session, "Demo", ""))), [bp.ERR_OK, 2])
        self.assertIn("Application.1=Demo", self.read(CONFIG))
        self.assertEqual(bp.results(self.call(ch, bp.load(session, "Demo"))), [bp.ERR_OK])
        self.assertTrue(self.logged(LOADED), self.runtime.console())
        self.assertEqual(self.demo_state(), control.STATE_STOP, "loaded, not started")
        # A load of all listed boot projects replaces the loaded demo.
        self.assertEqual(bp.results(self.call(ch, bp.load(session))), [bp.ERR_OK])
        ch.close()

    def created_from_the_demo(self, ch, session, app_session):
        """Service 35 for the demo: its areas taken from its memory, the
        externals and the end as the download carried them."""
        with open(os.path.join(self.pack(session=app_session), "Demo.requests"), "rb") as f:
            last = [r for service, r in dl.split_requests(f.read()) if service == dl.APP_DOWNLOAD][-1]
        kept = [raw for tag_id, raw in bp.raw_tags(last[tags.HEADER_SIZE:]) if tag_id in (0x85, 0x86)]
        blocks = [bp.block(area, 0, size) for size, area, _ in DEMO_AREAS]
        return self.call(ch, bp.create(session, app_session, blocks, *kept))

    def test_a_boot_project_is_not_created_from_areas_whose_bases_do_not_fit_its_records(self):
        # The demo's retain area lies in the runtime's heap, above 4 GiB on
        # this host: the end record's u32 bases cannot name it, and a replay
        # would relocate the pointers into it wrongly. The creation fails
        # whole and says so; the demo stays loaded. (The demo is stopped: the
        # area contents are read while no task writes them.)
        self.start_node(self.settings("Bootproject.CreateOnDownload=0\n"))
        ch, session, app_session = self.download()
        self.assertFalse(os.path.exists(self.path(DEMO_DIR, "Demo.app")), "not recorded with the setting 0")
        created = bp.end_result(self.created_from_the_demo(ch, session, app_session))
        self.assertEqual(created, bp.ERR_BOOTPROJECT_FAILED)
        self.assertTrue(self.logged("Creating bootproject for application <app>Demo</app> failed."))
        self.assertFalse(os.path.exists(self.path(DEMO_DIR, "Demo.app")))
        self.assertFalse(os.path.exists(self.path(DEMO_DIR, "Demo.ap_")))
        self.assertNotIn("Application.1=Demo", self.read(CONFIG))
        self.assertEqual(self.demo_state(), control.STATE_STOP)
        ch.close()

    def test_a_download_whose_tag_0_has_no_guids_leaves_a_boot_project_that_loads(self):
        settings = self.settings()
        self.start_node(settings)
        self.download(without_guids=True)
        self.restart()
        self.assert_demo_runs()

    def test_a_boot_project_that_iecpack_wrote_loads(self):
        out = self.pack()
        os.makedirs(self.path(DEMO_DIR))
        for suffix in (".app", ".crc"):
            shutil.copy(os.path.join(out, "Demo" + suffix), self.path(DEMO_DIR))
        with open(os.path.join(out, "Demo.cfg")) as f:
            lines = "".join(line for line in f if not line.startswith(";") and not line.startswith("["))
        self.start_node("[SysFile]\nFilePath=/NAND/\nPlcLogicPrefix=1\n[CmpApp]\n" + lines)
        self.assert_demo_runs()

    def test_damaged_boot_projects_are_refused_and_the_next_good_one_loads(self):
        out = self.pack()
        with open(os.path.join(out, "Demo.app"), "rb") as f:
            good = f.read()
        records = records_of(good)
        identity_end = records[0]
        second = records[1]

        def with_crc(boot):
            return boot, crc_file(zlib.crc32(boot), "Demo")

        def patched(offset, fmt, value):
            boot = bytearray(good)
            struct.pack_into(fmt, boot, offset, value)
            return bytes(boot)

        failed = "Loading bootproject <boot>Demo</boot> failed"
        mismatch = "Bootproject <boot>Demo</boot> corrupt. CRC mismatch"
        cases = [
            # (what, boot project, CRC file, the log line)
            ("cut at the first record boundary", *with_crc(good[:identity_end]), failed),
            ("cut at the second record boundary", *with_crc(good[:second]), failed),
            ("cut inside the header of a record", *with_crc(good[:second + 7]), failed),
            ("cut inside the content of a record", *with_crc(good[:second + 40]), failed),
            ("cut inside the last record", *with_crc(good[:-4]), failed),
            ("a CRC of 0", good, crc_file(0, "Demo"), mismatch),
            ("a CRC that does not match", good, crc_file(zlib.crc32(good) ^ 1, "Demo"), mismatch),
            ("header size 20", *with_crc(patched(second + 2, "<H", 20)), failed),
            ("a content size of 4 GiB", *with_crc(patched(second + 12, "<I", 0xFFFFFFFF)), failed),
            ("another protocol id", *with_crc(patched(second, "<H", 0x1234)), failed),
            ("no CRC file", good, None, "Bootproject <boot>" + "$PlcLogic$/Demo/Demo.crc" + "</boot> incomplete"),
        ]
        at = identity_child(good, 0x77)
        cases.append(("another device type", *with_crc(patched(at, "<I", 0x2000)),
                      "Target mismatch of bootproject: Error=ERR_TYPE_MISMATCH"))

        with open(os.path.join(out, "Demo.cfg")) as f:
            lines = "".join(line for line in f if not line.startswith(";") and not line.startswith("["))
        self.start_node("[SysFile]\nFilePath=/NAND/\nPlcLogicPrefix=1\n[CmpApp]\n" + lines)
        os.makedirs(self.path(DEMO_DIR))
        for what, boot, crc, line in cases:
            with self.subTest(what):
                with open(self.path(DEMO_DIR, "Demo.app"), "wb") as f:
                    f.write(boot)
                crc_path = self.path(DEMO_DIR, "Demo.crc")
                if crc is None:
                    os.remove(crc_path)
                else:
                    with open(crc_path, "wb") as f:
                        f.write(crc)
                self.restart()
                self.assertTrue(self.logged(line), self.runtime.console())
                self.assertEqual(self.runtime.index(LOADED), -1, self.runtime.console())
                # No application left behind.
                ch = Channel.open(self.node())
                session = services.open_session(ch)
                (answer,) = app.login_answers(self.call(ch, app.login(session, "Demo")))
                self.assertNotEqual(answer.result, app.ERR_OK, what)
                ch.close()

        with open(self.path(DEMO_DIR, "Demo.app"), "wb") as f:
            f.write(good)
        shutil.copy(os.path.join(out, "Demo.crc"), self.path(DEMO_DIR))
        self.restart()
        self.assert_demo_runs()


if __name__ == "__main__":
    unittest.main()
