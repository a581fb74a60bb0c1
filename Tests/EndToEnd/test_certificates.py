"""End-to-end: the real ValdrinControl keeps its certificate store on the
device. Certificates, a CRL and a private key made by the openssl command
lie in the store's folders, named as the store names them; the runtime
creates the folders it lacks, for itself alone, loads what is there, and
reset origin over TCP with the independent test client (Tests/Client)
empties the store: every certificate of every level, the own
certificate's key, the CRLs and the exchange folders, which stay. A
request that keeps the certificates changes nothing. There is no user
management yet, so the client may reset everything."""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from Client import services, tags  # noqa: E402
from Client.channel import Channel  # noqa: E402
from online import OnlineTestCase  # noqa: E402

OPENSSL = shutil.which("openssl")

LEVELS = {"untrusted": "NAND/.pki/untrusted", "trusted": "NAND/.pki/trusted/cert", "own": "NAND/.pki/own/cert",
          "quarantine": "NAND/.pki/quarantine"}
CRLS = "NAND/.pki/trusted/crl"
EXCHANGE = ("NAND/cert/import", "NAND/cert/export")
EXTENSIONS = """[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
[leaf]
basicConstraints = CA:FALSE
"""


def openssl(work, *args):
    subprocess.run([OPENSSL, *args], cwd=work, check=True, capture_output=True)


def digest(work, *args):
    """The 40 lower-case hex digits of the SHA-1 digest of a file, or of a
    certificate's DER encoding as openssl's fingerprint names it."""
    out = subprocess.run([OPENSSL, *args], cwd=work, check=True, capture_output=True, text=True).stdout
    return out.split("=")[-1].split()[0].replace(":", "").lower()


@unittest.skipIf(OPENSSL is None, "no openssl command")
class CertificateStoreTest(OnlineTestCase):

    def setUp(self):
        super().setUp()
        self.work = tempfile.mkdtemp(prefix="valdrin-pki-")
        self.addCleanup(shutil.rmtree, self.work, True)
        with open(os.path.join(self.work, "ext.cnf"), "w") as f:
            f.write(EXTENSIONS)
        w = self.work
        for name in ("root", "leaf", "own"):
            openssl(w, "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", f"{name}.key")
        openssl(w, "req", "-x509", "-new", "-key", "root.key", "-subj", "/CN=E2E Root", "-days", "30",
                "-config", "ext.cnf", "-extensions", "ca", "-out", "root.pem")
        for name in ("leaf", "own"):
            openssl(w, "req", "-new", "-key", f"{name}.key", "-subj", f"/CN=E2E {name}", "-out", f"{name}.csr",
                    "-config", "ext.cnf")
            openssl(w, "x509", "-req", "-in", f"{name}.csr", "-CA", "root.pem", "-CAkey", "root.key",
                    "-set_serial", "7" if name == "leaf" else "8", "-days", "30", "-extfile", "ext.cnf",
                    "-extensions", "leaf", "-out", f"{name}.pem")
        # An empty CRL of the root, made with the ca command's CRL road.
        with open(os.path.join(w, "ca.cnf"), "w") as f:
            f.write("[ca]\ndefault_ca = root\n[root]\ndatabase = index\ncrlnumber = crlnumber\n"
                    "certificate = root.pem\nprivate_key = root.key\ndefault_md = sha256\ndefault_crl_days = 30\n")
        open(os.path.join(w, "index"), "w").close()
        with open(os.path.join(w, "crlnumber"), "w") as f:
            f.write("01\n")
        openssl(w, "ca", "-config", "ca.cnf", "-gencrl", "-out", "root.crl.pem")
        openssl(w, "crl", "-in", "root.crl.pem", "-outform", "DER", "-out", "root.crl")
        for name in ("root", "leaf", "own"):
            openssl(w, "x509", "-in", f"{name}.pem", "-outform", "DER", "-out", f"{name}.der")
        openssl(w, "pkey", "-in", "own.key", "-outform", "DER", "-out", "own.key.der")
        openssl(w, "pkey", "-in", "own.key", "-pubout", "-outform", "DER", "-out", "own.pub.der")

    def put(self, relative, source):
        target = self.path(relative)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(os.path.join(self.work, source), target)
        return relative

    def fill(self):
        """The store's files as the store names them, and exchange files."""
        files = []
        for level, name in (("trusted", "root"), ("untrusted", "leaf"), ("own", "own"), ("quarantine", "leaf")):
            fingerprint = digest(self.work, "x509", "-in", f"{name}.pem", "-noout", "-fingerprint", "-sha1")
            files.append(self.put(f"{LEVELS[level]}/{fingerprint}.der", f"{name}.der"))
        key_id = digest(self.work, "dgst", "-sha1", "-r", "own.pub.der")
        files.append(self.put(f"NAND/.pki/own/key/{key_id}.key", "own.key.der"))
        files.append(self.put(f"{CRLS}/{digest(self.work, 'dgst', '-sha1', '-r', 'root.crl')}.crl", "root.crl"))
        files.append(self.put(f"{EXCHANGE[0]}/new.der", "root.der"))
        files.append(self.put(f"{EXCHANGE[1]}/old.der", "leaf.der"))
        return files

    def session(self):
        ch = Channel.open(self.node())
        return ch, services.open_session(ch)

    def test_reset_origin_empties_the_store_and_keeps_its_folders(self):
        # A fresh device: the runtime makes the store's folders, its alone.
        self.start_node("[SysFile]\nFilePath=/NAND/\n")
        for folder in (*LEVELS.values(), CRLS, *EXCHANGE, "NAND/.pki/trusted", "NAND/cert"):
            self.assertEqual(stat.S_IMODE(os.stat(self.path(folder)).st_mode), 0o700, folder)
        self.assertEqual(self.runtime.stop(), 0)
        self.runtime = None
        files = self.fill()
        self.start_node("[SysFile]\nFilePath=/NAND/\n")
        ch, session = self.session()

        config = tags.Reply(ch.request(services.reset_origin_config(session)))
        self.assertTrue(services.tag_u32(services.find(config.tags, 50)) & services.RESET_CERTIFICATES)
        self.assertFalse(services.tag_u32(services.find(config.tags, 52)) & services.RESET_CERTIFICATES)

        kept = tags.Reply(ch.request(services.reset_origin(
            session, keep=services.RESET_CERTIFICATES | services.RESET_USER_MANAGEMENT)))
        self.assertEqual(services.reset_origin_result(kept), (0, 0))
        for f in files:
            self.assertTrue(os.path.exists(self.path(f)), f)

        done = tags.Reply(ch.request(services.reset_origin(session, keep=0)))
        self.assertEqual(services.reset_origin_result(done), (0, 0))
        for f in files:
            self.assertFalse(os.path.exists(self.path(f)), f)
        for folder in (*LEVELS.values(), CRLS, *EXCHANGE):
            self.assertEqual(os.listdir(self.path(folder)), [], folder)
        ch.close()


if __name__ == "__main__":
    unittest.main()
