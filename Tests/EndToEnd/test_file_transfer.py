"""End-to-end: the file transfer service (group 8) over TCP. The real
ValdrinControl listens on a free loopback port; the independent test client
(Tests/Client/filetransfer.py) downloads files into it, resumes, uploads,
lists, renames and deletes, and the test checks the files on the host
below the device directory, and that nothing outside the drive was read or
written."""

import os
import sys
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from Client import filetransfer as ft  # noqa: E402
from Client import services, tags  # noqa: E402
from Client.channel import Channel  # noqa: E402
from online import OnlineTestCase  # noqa: E402
from runtime import TIMEOUT  # noqa: E402


# The drive's names are served online within the configured file path.
FILE_PATH = "[SysFile]\nFilePath=/NAND/\n"


def pattern(size, seed=7):
    return bytes((i * 31 + seed + (i >> 8)) & 0xFF for i in range(size))


class FileTransferTest(OnlineTestCase):
    def setUp(self):
        super().setUp()
        self.start_node(FILE_PATH)

    def session(self, capacity=100000):
        ch = Channel.open(self.node(), capacity=capacity)
        return ch, services.open_session(ch)

    def call(self, ch, request):
        return tags.Reply(ch.request(request))

    def host(self, *parts):
        return self.path("NAND", *parts)

    def host_bytes(self, *parts):
        with open(self.host(*parts), "rb") as f:
            return f.read()

    def put(self, relative, data):
        path = self.host(relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    # ---- downloads -----------------------------------------------------------

    def test_download_checks_size_and_crc_and_leaves_the_file_or_nothing(self):
        ch, session = self.session()
        data = pattern(10000)
        cases = [
            ("crc not checked", dict(), ft.OK, True),
            ("right crc", dict(crc=zlib.crc32(data)), ft.OK, True),
            ("wrong size", dict(size=len(data) + 1), ft.SIZE_MISMATCH, False),
            ("wrong crc", dict(crc=zlib.crc32(data) ^ 1), ft.CRC_MISMATCH, False),
        ]
        for i, (label, kwargs, expected, kept) in enumerate(cases):
            with self.subTest(label):
                name = f"dl{i}.bin"
                start, end = ft.download(ch, session, f"/NAND/{name}", data, chunk_size=1000, **kwargs)
                self.assertEqual((start, end), (ft.OK, expected))
                self.assertEqual(os.path.exists(self.host(name)), kept)
                if kept:
                    self.assertEqual(self.host_bytes(name), data)
                self.assertFalse(os.path.exists(self.host(name + ".tmp")))

    def test_a_second_download_of_the_same_name_answers_duplicate(self):
        ch, session = self.session()
        first, handle, _ = ft.transfer(self.call(ch, ft.download_start(session, "/NAND/twice.bin", 4)))
        self.assertEqual(first, ft.OK)
        second, other, _ = ft.transfer(self.call(ch, ft.download_start(session, "/NAND/twice.bin", 4)))
        self.assertEqual((second, other), (ft.DUPLICATE, ft.INVALID_HANDLE))
        self.assertEqual(ft.result(self.call(ch, ft.cancel(session, handle)), 7), ft.OK)
        self.assertFalse(os.path.exists(self.host("twice.bin.tmp")))

    def test_resume_after_the_client_dropped_continues_where_it_stopped(self):
        data = pattern(10000, seed=3)
        ch, session = self.session()
        code, handle, _ = ft.transfer(self.call(ch, ft.download_start(session, "/NAND/resume.bin", len(data),
                                                                     crc=zlib.crc32(data))))
        self.assertEqual(code, ft.OK)
        for at in range(0, 4096, 1024):
            self.assertEqual(ft.result(self.call(ch, ft.download_data(session, handle, data[at:at + 1024])), 5), ft.OK)
        ch.close()  # the client drops its channel, which ends its session
        self.connections[-1].close()

        ch2, session2 = self.session()
        # The dead session's handle is not the new session's.
        self.assertEqual(ft.result(self.call(ch2, ft.download_data(session2, handle, b"x")), 5), ft.PARAMETER)
        self.assertEqual(os.path.getsize(self.host("resume.bin.tmp")), 4096)
        resume = ft.download_start(session2, "/NAND/resume.bin", len(data), crc=zlib.crc32(data), resume=True)
        deadline = time.monotonic() + TIMEOUT
        code, handle2, _ = ft.transfer(self.call(ch2, resume))
        while code == ft.DUPLICATE and time.monotonic() < deadline:  # until the old session's end has been handled
            time.sleep(0.1)
            code, handle2, _ = ft.transfer(self.call(ch2, resume))
        self.assertEqual(code, ft.OK)
        for at in range(4096, len(data), 1500):
            self.assertEqual(ft.result(self.call(ch2, ft.download_data(session2, handle2, data[at:at + 1500])), 5),
                             ft.OK)
        self.assertEqual(ft.result(self.call(ch2, ft.end(session2, handle2)), 7), ft.OK)
        self.assertEqual(self.host_bytes("resume.bin"), data)

    def test_a_handle_of_another_session_answers_parameter_and_touches_nothing(self):
        ch, session = self.session()
        ch2, other = self.session()
        _, handle, _ = ft.transfer(self.call(ch, ft.download_start(session, "/NAND/mine.bin", 3)))
        self.assertEqual(ft.result(self.call(ch2, ft.download_data(other, handle, b"abc")), 5), ft.PARAMETER)
        self.assertEqual(ft.result(self.call(ch2, ft.end(other, handle)), 7), ft.PARAMETER)
        self.assertEqual(ft.result(self.call(ch2, ft.cancel(other, handle)), 7), ft.PARAMETER)
        self.assertEqual(os.path.getsize(self.host("mine.bin.tmp")), 0)
        # The owner still can.
        self.assertEqual(ft.result(self.call(ch, ft.download_data(session, handle, b"abc")), 5), ft.OK)
        self.assertEqual(ft.result(self.call(ch, ft.end(session, handle)), 7), ft.OK)
        self.assertEqual(self.host_bytes("mine.bin"), b"abc")

    def test_data_services_check_the_direction(self):
        self.put("up.bin", b"12345678")
        ch, session = self.session()
        _, download, _ = ft.transfer(self.call(ch, ft.download_start(session, "/NAND/down.bin", 3)))
        _, upload, _ = ft.transfer(self.call(ch, ft.upload_start(session, "/NAND/up.bin")))
        self.assertEqual(ft.result(self.call(ch, ft.download_data(session, upload, b"xyz")), 5), ft.PARAMETER)
        self.assertEqual(ft.chunk(self.call(ch, ft.upload_data(session, download)))[2], ft.PARAMETER)
        self.assertEqual(self.host_bytes("up.bin"), b"12345678")

    # ---- uploads ---------------------------------------------------------------

    def test_uploads_of_an_empty_and_a_large_file_come_back_byte_for_byte(self):
        big = pattern(1 << 20, seed=11)
        self.put("empty.bin", b"")
        self.put("big.bin", big)
        ch, session = self.session()
        _, handle, words = ft.transfer(self.call(ch, ft.upload_start(session, "/NAND/empty.bin")))
        self.assertEqual(words, (0, 0))
        data, last, code = ft.chunk(self.call(ch, ft.upload_data(session, handle)))
        self.assertEqual((data, last, code), (b"", True, None))
        self.assertEqual(ft.result(self.call(ch, ft.end(session, handle)), 7), ft.OK)

        code, received, crc_size = ft.upload(ch, session, "/NAND/big.bin")
        self.assertEqual(code, ft.OK)
        self.assertEqual(received, big)
        self.assertEqual(crc_size, (zlib.crc32(big), len(big)))

    def test_upload_resume_offsets_and_abort(self):
        data = pattern(5000, seed=5)
        self.put("part.bin", data)
        ch, session = self.session()
        code, handle, _ = ft.transfer(self.call(ch, ft.upload_start(session, "/NAND/part.bin",
                                                                   crc=zlib.crc32(data[:1234]), offset=1234,
                                                                   resume=True)))
        self.assertEqual(code, ft.OK)
        rest = bytearray()
        while True:
            chunk, last, code = ft.chunk(self.call(ch, ft.upload_data(session, handle)))
            rest += chunk
            if last:
                break
        self.assertEqual(bytes(rest), data[1234:])
        reply = self.call(ch, ft.end(session, handle, want_crc=True))
        self.assertEqual(ft.end_crc(reply), (zlib.crc32(data), len(data)), "the CRC continues the given one")

        code, handle, _ = ft.transfer(self.call(ch, ft.upload_start(session, "/NAND/part.bin", offset=5001,
                                                                   resume=True)))
        self.assertEqual((code, handle), (ft.PARAMETER, ft.INVALID_HANDLE))

        _, handle, _ = ft.transfer(self.call(ch, ft.upload_start(session, "/NAND/part.bin")))
        self.assertEqual(ft.chunk(self.call(ch, ft.upload_data(session, handle, abort=77)))[2], 77)
        self.assertEqual(ft.result(self.call(ch, ft.cancel(session, handle)), 7), ft.OK)

    # ---- names -----------------------------------------------------------------

    def test_hostile_names_never_reach_outside_the_drive(self):
        outside = os.path.join(os.path.dirname(self.device), os.path.basename(self.device) + "-outside.txt")
        with open(outside, "w") as f:
            f.write("outside")
        self.addCleanup(os.remove, outside)
        self.put("inside.txt", b"inside")
        os.makedirs(self.path(".pki", "own", "key"), exist_ok=True)
        ch, session = self.session()
        before = sorted(os.listdir(self.device))
        escape = "../" + os.path.basename(self.device) + "-outside.txt"
        # The name, the answer of the transfer starts, and whether a file or
        # directory may take the name (a hidden name may be given online).
        names = [
            ("../x", ft.DENIED, False),
            ("/NAND/../../etc/passwd", ft.DENIED, False),
            ("a/../../b", ft.DENIED, False),
            ("/NAND/" + escape, ft.DENIED, False),
            ("/NAND/" + "n" * 300, ft.PARAMETER, False),
            ("/NAND/.hidden", ft.HIDDEN, True),
            ("$.pki$/own/key/own.key", ft.DENIED, False),
        ]
        for name, expected, may_exist in names:
            with self.subTest(name=name):
                code, handle, _ = ft.transfer(self.call(ch, ft.download_start(session, name, 1)))
                self.assertEqual((code, handle), (expected, ft.INVALID_HANDLE))
                code, handle, _ = ft.transfer(self.call(ch, ft.upload_start(session, name)))
                self.assertEqual((code, handle), (expected, ft.INVALID_HANDLE))
                self.assertIn(ft.result(self.call(ch, ft.delete(session, name))), (ft.DENIED, ft.PARAMETER, ft.FAILED,
                                                                                  ft.NO_OBJECT))
                if not may_exist:
                    self.assertNotEqual(ft.result(self.call(ch, ft.rename(session, "/NAND/inside.txt", name))), ft.OK)
                    self.assertNotEqual(ft.result(self.call(ch, ft.mkdir(session, name))), ft.OK)
        for name in ("../x", "/NAND/../../etc", "a/../../b"):
            with self.subTest(mkdir=name):
                self.assertEqual(ft.result(self.call(ch, ft.mkdir(session, name))), ft.DENIED)
                self.assertEqual(ft.result(self.call(ch, ft.rmdir(session, name))), ft.DENIED)
                self.assertEqual(ft.result(self.call(ch, ft.rename_dir(session, "/NAND", name))), ft.DENIED)
        with open(outside) as f:
            self.assertEqual(f.read(), "outside")
        self.assertEqual(self.host_bytes("inside.txt"), b"inside")
        self.assertEqual(sorted(os.listdir(self.device)), before)
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.device), "b")))

    def test_protected_files_and_placeholders_are_refused(self):
        ch, session = self.session()
        reply = self.call(ch, ft.mkdir(session, "$PlcLogic$"))
        self.assertEqual(ft.result(reply), ft.DENIED)
        self.assertTrue(ft.notified(reply))
        self.assertTrue(self.logged("Create placeholder denied"))
        for name in (".UserDatabase.csv", ".GroupDatabase.csv", ".UserMgmtRightsDB.csv"):
            with self.subTest(name=name):
                code, _, _ = ft.transfer(self.call(ch, ft.upload_start(session, name)))
                self.assertIn(code, (ft.HIDDEN, ft.DENIED))
                code, _, _ = ft.transfer(self.call(ch, ft.download_start(session, name, 1)))
                self.assertIn(code, (ft.HIDDEN, ft.DENIED))
                self.assertEqual(ft.result(self.call(ch, ft.delete(session, name))), ft.DENIED)
                self.assertEqual(ft.result(self.call(ch, ft.rename(session, name, "stolen.csv"))), ft.DENIED)

    # ---- files and directories ------------------------------------------------

    def test_directories_and_files_are_created_listed_renamed_and_deleted(self):
        ch, session = self.session()
        self.assertEqual(ft.result(self.call(ch, ft.mkdir(session, "/NAND/work"))), ft.OK)
        self.assertTrue(os.path.isdir(self.host("work")))
        # The default directory (no name) is the drive's file path; hidden
        # entries are not listed.
        entries, handle, code = ft.listing(self.call(ch, ft.list_dir(session)))
        self.assertEqual((handle, code), (None, ft.OK))
        self.assertIn(("work", 0, 0, ft.DIRECTORY_FLAG), entries)
        self.assertFalse([e for e in entries if e[0].startswith(".")], entries)
        self.assertEqual(ft.download(ch, session, "/NAND/work/a.txt", b"hello"), (ft.OK, ft.OK))
        code, crc, size = ft.info(self.call(ch, ft.file_info(session, "/NAND/work/a.txt")))
        self.assertEqual((code, crc, size), (ft.OK, zlib.crc32(b"hello"), 5))
        self.assertEqual(ft.result(self.call(ch, ft.rename(session, "/NAND/work/a.txt", "/NAND/work/b.txt"))), ft.OK)
        entries, handle, code = ft.listing(self.call(ch, ft.list_dir(session, "/NAND/work")))
        self.assertEqual((entries, handle, code), ([("b.txt", 5, 0, 0)], None, ft.OK))
        self.assertEqual(ft.result(self.call(ch, ft.rename_dir(session, "/NAND/work", "/NAND/done"))), ft.OK)
        self.assertEqual(self.host_bytes("done", "b.txt"), b"hello")
        self.assertNotEqual(ft.result(self.call(ch, ft.rmdir(session, "/NAND/done"))), ft.OK, "not empty")
        self.assertEqual(ft.result(self.call(ch, ft.delete(session, "/NAND/done/b.txt"))), ft.OK)
        self.assertEqual(ft.result(self.call(ch, ft.rmdir(session, "/NAND/done"))), ft.OK)
        self.assertFalse(os.path.exists(self.host("done")))

    def test_a_large_directory_is_listed_page_by_page_every_entry_once(self):
        os.makedirs(self.host("many"))
        names = {f"entry-{i:04d}.dat" for i in range(1000)}
        for name in names:
            open(self.host("many", name), "w").close()
        open(self.host("many", ".hidden"), "w").close()
        ch, session = self.session(capacity=1400)
        seen, pages, handle = [], 0, None
        while True:
            entries, handle, code = ft.listing(self.call(ch, ft.list_dir(session, "/NAND/many", handle)))
            pages += 1
            seen += [e[0] for e in entries]
            if code == ft.OK:
                self.assertIsNone(handle)
                break
            self.assertEqual(code, ft.MORE_ENTRIES)
            self.assertIsNotNone(handle)
            self.assertTrue(entries)
        self.assertGreater(pages, 1)
        self.assertEqual(sorted(seen), sorted(names))
        # A finished listing's handle is gone.
        self.assertEqual(ft.listing(self.call(ch, ft.list_dir(session, "/NAND/many", handle or 1)))[2],
                         ft.PARAMETER)

    def test_a_session_that_ends_keeps_the_temporary_file_and_loses_its_handle(self):
        ch, session = self.session()
        _, handle, _ = ft.transfer(self.call(ch, ft.download_start(session, "/NAND/keep.bin", 10)))
        self.assertEqual(ft.result(self.call(ch, ft.download_data(session, handle, b"12345")), 5), ft.OK)
        self.call(ch, services.logout(session))
        session2 = services.open_session(ch)
        self.assertEqual(ft.result(self.call(ch, ft.download_data(session2, handle, b"67890")), 5), ft.PARAMETER)
        self.assertEqual(self.host_bytes("keep.bin.tmp"), b"12345")


class FileObjectsTest(OnlineTestCase):
    """The file objects of the user-management tree, as the rights database
    file keeps them."""

    def empty_rights_file(self):
        """A rights database without objects, which the runtime loads and
        writes back with its objects when it stops."""
        with open(self.path("NAND", ".UserMgmtRightsDB.csv"), "w", newline="") as f:
            f.write("#Object,GroupRights(group=,rights=,deniedrights=)\r\n")

    def objects(self):
        text = self.read("NAND/.UserMgmtRightsDB.csv")
        return {line.split('name="', 1)[1].split('"', 1)[0] for line in text.splitlines() if 'name="' in line}

    def test_a_directory_created_online_gets_its_object_and_the_next_start_mirrors_the_tree(self):
        os.makedirs(self.path("NAND", "present", "inner", "deep"))
        self.empty_rights_file()
        self.start_node(FILE_PATH)
        ch = Channel.open(self.node())
        session = services.open_session(ch)
        self.assertEqual(ft.result(tags.Reply(ch.request(ft.mkdir(session, "/NAND/online")))), ft.OK)
        self.assertEqual(self.runtime.stop(), 0)
        self.runtime = None
        objects = self.objects()
        for name in ("/", "/NAND", "/NAND/present", "/NAND/present/inner", "/NAND/online"):
            self.assertIn(name, objects)
        self.assertNotIn("/NAND/present/inner/deep", objects)
        # A start mirrors what is on the drive: the online directory, moved
        # below another one by hand, gets its object there.
        os.rename(self.path("NAND", "online"), self.path("NAND", "present", "moved"))
        self.empty_rights_file()
        self.start_node(FILE_PATH)
        self.assertEqual(self.runtime.stop(), 0)
        self.runtime = None
        self.assertIn("/NAND/present/moved", self.objects())


class LockedDeviceTest(OnlineTestCase):
    """A device in the locked operating mode: its device service vetoes every
    file operation but uploads."""

    def test_the_device_service_vetoes_downloads_and_the_client_is_told_why(self):
        self.start_node(FILE_PATH + "[CmpDevice]\nOperationMode=2\n")
        with open(self.path("NAND", "log.txt"), "w") as f:
            f.write("log")
        ch = Channel.open(self.node())
        session = services.open_session(ch)
        reply = tags.Reply(ch.request(ft.download_start(session, "/NAND/x.txt", 1)))
        self.assertEqual(ft.transfer(reply)[0], ft.DENIED)
        note = services.find(reply.tags, services.TAG_USER_NOTIFICATION)
        self.assertIsNotNone(note, reply.tags)
        text = note.content[16:].split(b"\0", 1)[0].decode()
        message = ("Download file denied by <cmp>CmpDevice</cmp>, <file>file=/NAND/x.txt</file>. "
                   "Check log message for details.")
        self.assertEqual(text, "CmpFileTransfer|" + message)
        self.assertTrue(self.logged(message))
        self.assertFalse(os.path.exists(self.path("NAND", "x.txt.tmp")))
        reply = tags.Reply(ch.request(ft.delete(session, "/NAND/log.txt")))
        self.assertEqual(ft.result(reply), ft.DENIED)
        self.assertTrue(ft.notified(reply))
        code, data, _ = ft.upload(ch, session, "/NAND/log.txt")
        self.assertEqual((code, data), (ft.OK, b"log"))


if __name__ == "__main__":
    unittest.main()
