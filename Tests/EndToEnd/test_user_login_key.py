"""End-to-end: asymmetric login (credential type 2) of the real ValdrinControl.
A client that offers both credential types and can speak type 2 gets it,
fetches the controller's RSA public key with a 32-byte challenge, and sends
its password XORed with the challenge and encrypted under that key (by the
openssl tool). The key pair is kept in the key store between starts when
"FastKeyStartup" says so."""

import os
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from Client import services, tags, users  # noqa: E402
from Client.channel import Channel  # noqa: E402
from online import ADMIN, OnlineTestCase  # noqa: E402
from runtime import CONFIG, READY, TIMEOUT  # noqa: E402

BOTH_TYPES = 3
KEY_WARNING = "RSA key length for asymmetric authentication algorithm adapted to minimum RSA key length"


class LoginKeyTest(OnlineTestCase):
    def call(self, ch, request):
        return tags.Reply(ch.request(request))

    def session(self, ch, credential_types=BOTH_TYPES):
        """(session id, credential type) of a new session; (None, error) when refused."""
        reply = self.call(ch, services.session_with_client_info(1, name="key test",
                                                                credential_types=credential_types))
        session = services.new_session_id(reply)
        if session is None:
            return None, services.error(reply)
        return session, services.tag_u32(services.find(reply.tags, 70))

    def challenge(self, ch, session):
        """(public key, challenge) once the controller holds its key: the
        challenge request answers 69 until then, and 10 with the key."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            reply = self.call(ch, users.asymmetric_challenge_request(session))
            denied = users.access_denied(reply)
            self.assertIsNotNone(denied, reply.tags)
            if denied[0] == users.ERR_CHALLENGE:
                key, first, _ = users.asymmetric_challenge(reply)
                self.assertEqual(len(first), users.CHALLENGE_BYTES)
                return key, first
            self.assertEqual(denied[0], users.ERR_NO_LOGIN_KEY)
            self.assertLess(time.monotonic(), deadline, "no login key")
            time.sleep(0.1)

    def login(self, ch, session, name, password, key, challenge):
        return users.login_result(self.call(ch, users.asymmetric_login(session, name, password, key, challenge)))

    def public_key(self):
        ch = Channel.open(self.node())
        session, _ = self.session(ch)
        key, _ = self.challenge(ch, session)
        ch.close()
        return key

    def stop_node(self):
        self.assertEqual(self.runtime.stop(), 0, self.runtime.console())
        lines = "\n".join(self.runtime.lines)
        self.runtime = None
        return lines

    def restart(self):
        """The runtime started again on its own configuration (with what it
        wrote into it), on the same port."""
        self.runtime = self.start()
        self.assertTrue(self.runtime.wait_for(READY), self.runtime.console())

    def key_files(self):
        return [os.path.join(root, name) for root, _, files in os.walk(self.device) for name in files
                if name.endswith(".key") and os.path.basename(root) == "key"]

    def config_has_key_id(self):
        return "AsymmetricAuthKey=" in self.read(CONFIG)

    def test_asymmetric_login(self):
        self.start_node()
        ch = Channel.open(self.node())
        session, chosen = self.session(ch)
        self.assertEqual(chosen, users.CRED_ASYMMETRIC)
        key, challenge = self.challenge(ch, session)
        self.assertTrue(key.startswith(b"-----BEGIN PUBLIC KEY-----"), key)
        self.assertEqual(self.login(ch, session, *ADMIN, key, challenge), users.ERR_OK)
        self.assertEqual(services.settings_read_int_value(
            self.call(ch, services.settings_read_int(session, "CmpSettings", "IsWriteProtected")))[0], 0)

        # (what, password, challenge used, results): a challenge answers once;
        # a password XORed with another challenge is refused, mostly for the
        # NUL it lost (15), else as a wrong password (25).
        other, _ = self.session(ch)
        key, challenge = self.challenge(ch, other)
        self.assertEqual(self.login(ch, other, ADMIN[0], "not-the-password", key, challenge),
                         users.ERR_NO_ACCESS_RIGHTS)
        for what, password, use, results in (
                ("the used challenge again", ADMIN[1], challenge, (users.ERR_FAILED,)),
                ("a fresh challenge, XORed with an old one", ADMIN[1], None,
                 (users.ERR_BUFFERSIZE, users.ERR_NO_ACCESS_RIGHTS))):
            with self.subTest(what):
                if use is None:
                    key, _ = self.challenge(ch, other)
                    use = challenge
                self.assertIn(self.login(ch, other, ADMIN[0], password, key, use), results)

        # A challenge of a session that ended answers nothing: the next
        # session of the client starts without it.
        ended, _ = self.session(ch)
        key, challenge = self.challenge(ch, ended)
        self.call(ch, services.logout(ended))
        again, _ = self.session(ch)
        self.assertEqual(self.login(ch, again, *ADMIN, key, challenge), users.ERR_FAILED)
        ch.close()

        lines = self.stop_node()
        for secret in (ADMIN[1].encode(), b"not-the-password"):
            self.assertNotIn(secret, lines.encode(errors="replace"))
        for root, _, files in os.walk(self.device):
            for name in files:
                with open(os.path.join(root, name), "rb") as f:
                    content = f.read()
                self.assertNotIn(ADMIN[1].encode(), content, name)

    def test_key_pair_kept_or_made_anew(self):
        # No self-signed TLS certificate, whose key would lie beside the
        # login key.
        self.start_node("[CmpSecureChannel]\nSECURITY.CreateSelfSignedCert=NO\n")
        first = self.public_key()
        self.stop_node()
        files = self.key_files()
        self.assertEqual(len(files), 1, files)
        self.assertEqual(stat.S_IMODE(os.stat(files[0]).st_mode), 0o600)
        self.assertTrue(self.config_has_key_id())
        self.restart()
        self.assertEqual(self.public_key(), first, "FastKeyStartup 1 keeps the key")
        lines = self.stop_node()
        self.assertNotIn(KEY_WARNING, lines)
        # The private key appears in no log, in neither of its encodings.
        with open(files[0], "rb") as f:
            der = f.read()
        pem = users.openssl("pkey", "-inform", "DER", data=der)
        body = [line for line in pem.decode().splitlines() if not line.startswith("-----")]
        for line in body[1:-1]:
            self.assertNotIn(line, lines)
        self.assertNotIn(der[-32:], lines.encode(errors="replace"))

        # A stored key that does not load is deleted and replaced by a new
        # one; no other key stands in.
        with open(files[0], "wb") as f:
            f.write(b"not a key")
        self.restart()
        replaced = self.public_key()
        self.stop_node()
        self.assertNotEqual(replaced, first)
        self.assertNotIn(files[0], self.key_files())
        self.assertEqual(len(self.key_files()), 1)

        # Without fast start-up every start makes its own key, and none is
        # stored or named.
        config = self.read(CONFIG)
        self.assertIn("[CmpUserMgr]\n", config)
        self.write(CONFIG, config.replace("[CmpUserMgr]\n", "[CmpUserMgr]\nFastKeyStartup=0\n", 1))
        self.restart()
        second = self.public_key()
        self.stop_node()
        self.restart()
        third = self.public_key()
        self.stop_node()
        self.assertNotIn(second, (first, replaced, third))
        self.assertFalse(self.config_has_key_id())
        self.assertEqual(self.key_files(), [], "the stored key went with its name")

    def test_short_key_length_gives_the_smallest_key(self):
        self.start_node("[CmpUserMgr]\nSECURITY.UserLogin_RSAKeyLen=1024\n")
        key = self.public_key()
        lines = self.stop_node()
        self.assertIn(KEY_WARNING, lines)
        self.assertEqual(users.public_key_bits(key), 2048)


class NegotiationTest(OnlineTestCase):
    first_user = False  # type 2 may be the only type: no first user of type 1

    def test_credential_type_of_a_session(self):
        # (setting, offered types, chosen type or None for the refusal 32)
        rows = {"AUTO_NEGOTIATE": ((BOTH_TYPES, 2), (1, 1), (2, 2)),
                "ONLY_LEGACY": ((BOTH_TYPES, 1), (1, 1), (2, None)),
                "ONLY_ASYMMETRIC": ((BOTH_TYPES, 2), (1, None), (2, 2))}
        for setting, cases in rows.items():
            # A long key keeps the controller without a key for a while: the
            # type is chosen before the key exists.
            self.start_node(f"[CmpUserMgr]\nSECURITY.UserLogin_AuthenticationType={setting}\n"
                            "SECURITY.UserLogin_RSAKeyLen=4096\nFastKeyStartup=0\n")
            ch = Channel.open(self.node())
            for offered, chosen in cases:
                with self.subTest(setting=setting, offered=offered):
                    reply = tags.Reply(ch.request(services.session_with_client_info(
                        1, name="negotiation", credential_types=offered)))
                    session = services.new_session_id(reply)
                    if chosen is None:
                        self.assertIsNone(session, reply.tags)
                    else:
                        self.assertIsNotNone(session, reply.tags)
                        self.assertEqual(services.tag_u32(services.find(reply.tags, 70)), chosen)
            ch.close()
            self.assertEqual(self.runtime.stop(), 0)
            self.runtime = None


if __name__ == "__main__":
    unittest.main()
