"""End-to-end: the real ValdrinControl brings up its crypto component on the
system's TLS library. It names the library it uses, seeds its generator from
the board's random source (no safe mode), keeps the key store's folders on
the device for itself alone, reads no configuration file of the host's
library, and gives all of the library's memory back at shutdown, with the
list of large blocks on as well."""

import os
import stat
import unittest

from runtime import READY, RuntimeTestCase

CONFIG = """[ComponentManager]
DisablingOperations=1

[CmpLog]
Logger.0.Name=PlcLog
Logger.0.Enable=1
Logger.0.Backend.0.ClassId=0x0000010B ;console
CmpOpenSSL.Filter=0xFFFFFFFF

[CmpSettings]
IsWriteProtected=0

[SysFile]
FilePath=/NAND/
"""

REPORTS = ("Garbage memory found", "Memory overwrite detected", "Memory double free detected",
           "Memory was overwritten!", "ASSERT:")


class CryptoTest(RuntimeTestCase):
    def start_and_stop(self, extra=""):
        self.write_config(CONFIG + extra)
        # The host library's configuration file is a pipe nobody writes: a
        # runtime that opened it would never get ready.
        fifo = self.path("openssl.cnf")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        rt = self.start(env={"OPENSSL_CONF": fifo})
        self.assertTrue(rt.wait_for(READY), rt.console())
        self.assertEqual(rt.stop(), 0, rt.console())
        console = rt.console()
        for report in REPORTS:
            self.assertEqual([line for line in rt.lines if report in line], [], report)
        self.assertNotIn("safe mode", console)
        self.assertEqual([line for line in rt.lines if "Cmp=CmpOpenSSL, Class=4" in line], [], console)
        return rt

    def test_the_component_starts_on_the_library_and_keeps_its_folders_private(self):
        rt = self.start_and_stop()
        self.assertGreaterEqual(rt.index("Cmp=CmpOpenSSL, Class=16"), 0, rt.console())
        using = [line for line in rt.lines if "Using OpenSSL 3." in line]
        self.assertEqual(len(using), 1, rt.console())
        for folder in (".pki", ".pki/own", ".pki/own/key", ".pki/own/key_exportable"):
            path = self.path("NAND", folder)
            self.assertTrue(os.path.isdir(path), folder)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o700, folder)
        # A second start finds the folders as they are.
        self.start_and_stop()

    def test_the_large_block_list_gives_its_blocks_back(self):
        self.start_and_stop("\n[CmpOpenSSL]\nUseLargeMemBlockPool=1\n")


if __name__ == "__main__":
    unittest.main()
