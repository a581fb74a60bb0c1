// The credential tags of type 2: a table of well-formed and hostile
// requests decoded with a login key of the test, the challenge used once,
// and the challenge of a session that ended.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CmpSrvTestClient.h"
#include "CmpUserMgrInternal.h"
#include "UserMgmtTestDevice.h"

namespace {

constexpr RTS_UI32 kSession = 0x3b3b;
constexpr RTS_UI32 kChallengeBytes = 32;
constexpr char kUntouched[] = "<untouched>";
// The outcome of a text XORed with the wrong challenge: mostly its
// terminator is lost (ERR_BUFFERSIZE); where another byte happens to turn
// into a NUL the text decodes, but never as the one sent.
constexpr RTS_RESULT kWrongChallenge = 0xFFFFu;

// Compares a result with its expectation, where kWrongChallenge stands for either of two outcomes.
// The sent text "pw" must then not come out: this would take a match of both challenges in all
// three leading bytes, those of 'p', 'w' and the NUL.
void ExpectResult(RTS_RESULT result, RTS_RESULT expected, const std::string& password, const char* what) {
  if (expected != kWrongChallenge) {
    EXPECT_EQ(result, expected) << what;
    return;
  }
  EXPECT_TRUE(result == ERR_BUFFERSIZE || result == ERR_OK) << what << ": " << result;
  EXPECT_NE(password, "pw") << what;
}

// What one decoding left behind: the result, the three texts (or kUntouched) and the tags written
// to the reply.
struct Decoded {
  RTS_RESULT result;
  std::string user, password, newPassword;
  std::vector<SrvTag> reply;
};

// Runs the content of a request through the decoder, without the server and its sessions. The
// session is given separately because the header that names it is cut off here.
Decoded Decode(SrvRequest& request, RTS_UI32 session = kSession) {
  SrvBytes bytes = request.Bytes();
  const RTS_UI32 size = static_cast<RTS_UI32>(bytes.size() - sizeof(SERVICE_HEADER));
  SrvBuffer content(size);
  memcpy(content.data(), bytes.data() + sizeof(SERVICE_HEADER), size);
  BTAG_READER reader;
  EXPECT_EQ(BTagReaderInit(&reader, content.data(), size), ERR_OK);
  // Large enough for the public key as PEM text, about 450 bytes for 2048 bits, and the two
  // challenges.
  SrvBuffer replyBuffer(2048);
  BTAG_WRITER writer;
  BTagWriterInit(&writer, replyBuffer.data(), replyBuffer.size());
  char user[USERMGR_NAME_SIZE], password[USERMGR_NAME_SIZE], newPassword[USERMGR_NAME_SIZE];
  // Filled without any NUL, so that a terminator found later can only come from the decoder.
  memset(user, 'u', sizeof user);
  memset(password, 'p', sizeof password);
  memset(newPassword, 'n', sizeof newPassword);
  Decoded d;
  d.result = UserMgrReadAsymmetricCredentials(session, &reader, &writer, 1, user, sizeof user, password,
                                              sizeof password, newPassword, sizeof newPassword);
  // Decoded or cleared, a buffer holds a terminated text; a request that
  // never reached the credentials leaves them untouched.
  auto take = [](const char* buffer, size_t size) {
    // The search for the NUL is bounded by the buffer size, so an untouched buffer is never read
    // as a text beyond its end.
    return memchr(buffer, 0, size) != nullptr ? std::string(buffer) : std::string(kUntouched);
  };
  d.user = take(user, sizeof user), d.password = take(password, sizeof password);
  d.newPassword = take(newPassword, sizeof newPassword);
  // These two results mean that the credentials were reached, and then all three buffers must have
  // been written, also those whose tag was missing.
  if (d.result == ERR_OK || d.result == ERR_BUFFERSIZE) {
    EXPECT_NE(d.user, kUntouched);
    EXPECT_NE(d.password, kUntouched);
    EXPECT_NE(d.newPassword, kUntouched);
  }
  RTS_UI8* out = nullptr;
  RTS_UI32 outSize = 0;
  if (BTagWriterFinish(&writer, &out, &outSize) == ERR_OK && outSize > 0) {
    BTAG_READER replyReader;
    BTagReaderInit(&replyReader, out, outSize);
    SrvDecodeLevel(&replyReader, out, &d.reply);
  }
  return d;
}

// Runs the decoder with a key pair the test owns, so that it can play the client and encrypt for
// the runtime. ask() fetches the challenges, encrypted() builds the cipher texts from them.
class UserMgrAsymmetric : public UserMgmtTest {
 protected:
  void SetUp() override {
    start();
    RTS_RESULT result = ERR_FAILED;
    algorithm_ = CryptoGetAlgorithmById(CRYPTO_ID_RSA_OAEP_SHA256, &result);
    ASSERT_EQ(result, ERR_OK);
    // The runtime's own creation may still be on its way: the test's key
    // goes in either way.
    ASSERT_EQ(CryptoGenerateAsymmetricKeyPair(algorithm_, 2048, &key_, 0), ERR_OK);
    // Has to follow start(), as the key belongs to the running user management; a restart takes it
    // away again, which the last test relies on.
    UserMgrSetLoginKeyForTests(&key_);
  }

  // The challenges of a step-1 request of the session.
  void ask(RTS_UI32 session = kSession) {
    SrvRequest r(SG_DEVICE, 2, session);
    r.U32(34, 2).U32(37, 1);
    const Decoded d = Decode(r, session);
    ASSERT_EQ(d.result, ERR_CALL_AGAIN);
    // The order is fixed: the public key, the challenge for the password, then the one for the new
    // password.
    ASSERT_EQ(SrvTagIds(d.reply), (std::vector<RTS_UI32>{39, 38, 40}));
    const std::string pem(d.reply[0].content.begin(), d.reply[0].content.end());
    EXPECT_EQ(pem.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u) << pem;
    ASSERT_EQ(d.reply[1].content.size(), kChallengeBytes);
    ASSERT_EQ(d.reply[2].content.size(), kChallengeBytes);
    first_ = d.reply[1].content;
    second_ = d.reply[2].content;
    // With equal challenges the two texts could be swapped unnoticed, and the wrong-challenge
    // cases would prove nothing.
    EXPECT_NE(first_, second_);
  }

  // Text bytes XORed with the challenge over their own length (at most 32),
  // encrypted with the public key (of another key pair when given).
  SrvBytes encrypted(SrvBytes plain, const SrvBytes& challenge, const RtsCryptoKey* pKey = nullptr) {
    // The text is a copy, so the caller's bytes stay as they are. "pw" with its NUL uses three
    // challenge bytes; the 51 bytes of the long password use all 32, and the last 19 are encrypted
    // as they are.
    for (size_t i = 0; i < plain.size() && i < challenge.size(); i++) plain[i] ^= challenge[i];
    RtsByteString in{static_cast<RTS_UI32>(plain.size()), static_cast<RTS_UI32>(plain.size()), plain.data(), 0};
    // More than a 2048-bit key gives (256 bytes); the real length is set after the encryption.
    SrvBytes out(4096);
    RtsByteString cipher{0, static_cast<RTS_UI32>(out.size()), out.data(), 0};
    EXPECT_EQ(CryptoAsymmetricEncrypt(algorithm_, &in, pKey != nullptr ? *pKey : key_, &cipher), ERR_OK);
    out.resize(cipher.ulLength);
    return out;
  }
  SrvBytes text(const std::string& s) {
    SrvBytes b(s.begin(), s.end());
    // The terminator is part of the encrypted text and is XORed too, which is why a wrong
    // challenge usually destroys it.
    b.push_back(0);
    return b;
  }

  RTS_HANDLE algorithm_ = RTS_INVALID_HANDLE;
  RtsCryptoKey key_{};
  SrvBytes first_, second_;
};

TEST_F(UserMgrAsymmetric, CredentialRequestsWellFormedAndHostile) {
  RtsCryptoKey other{};
  ASSERT_EQ(CryptoGenerateAsymmetricKeyPair(algorithm_, 2048, &other, 0), ERR_OK);
  // The long password goes beyond the 32 challenge bytes yet still fits its buffer; 59 characters
  // and a NUL fill the 60 bytes of a name exactly.
  const std::string long50(50, 'L'), name59(59, 'n');
  struct Case {
    const char* what;
    std::function<void(SrvRequest&)> build;
    RTS_RESULT expected;
    std::string user, password, newPassword;
  };
  const std::vector<Case> cases = {
      {"name, password and new password",
       [&](SrvRequest& r) {
         const SrvBytes p = encrypted(text("pw"), first_), n = encrypted(text("new"), second_);
         r.U32(37, 2).Parent(129).Text(16, "jane").Data(17, p.data(), p.size()).Data(18, n.data(), n.size()).End();
       },
       ERR_OK, "jane", "pw", "new"},
      {"a password longer than the challenge",
       [&](SrvRequest& r) {
         const SrvBytes p = encrypted(text(long50), first_);
         r.U32(37, 2).Parent(129).Data(17, p.data(), p.size()).End();
       },
       ERR_OK, "", long50, ""},
      {"the longest name", [&](SrvRequest& r) { r.U32(37, 2).Parent(129).Text(16, name59).End(); }, ERR_OK, name59, "",
       ""},
      {"a password without terminator within 60 bytes",
       [&](SrvRequest& r) {
         // 70 bytes are still within the 190 that OAEP with SHA-256 takes for a 2048-bit key, so
         // the decryption succeeds and it is the missing terminator that fails. The name is
         // cleared with it: no half of the credentials remains.
         const SrvBytes p = encrypted(SrvBytes(70, 'x'), first_);
         r.U32(37, 2).Parent(129).Text(16, "jane").Data(17, p.data(), p.size()).End();
       },
       ERR_BUFFERSIZE, "", "", ""},
      {"a password XORed with the wrong challenge loses its terminator",
       [&](SrvRequest& r) {
         const SrvBytes p = encrypted(text("pw"), second_);
         r.U32(37, 2).Parent(129).Data(17, p.data(), p.size()).End();
       },
       kWrongChallenge, "", "", ""},
      {"encrypted for another key",
       [&](SrvRequest& r) {
         // The challenge is right here and only the key differs, so the failure comes from the
         // decryption itself.
         const SrvBytes p = encrypted(text("pw"), first_, &other);
         r.U32(37, 2).Parent(129).Text(16, "jane").Data(17, p.data(), p.size()).End();
       },
       ERR_FAILED, "", "", ""},
      {"a cipher text cut short",
       [&](SrvRequest& r) {
         // One byte less than the key's 256, which the decryption must refuse without handing out
         // anything.
         const SrvBytes p = encrypted(text("pw"), first_);
         r.U32(37, 2).Parent(129).Data(17, p.data(), static_cast<RTS_UI32>(p.size() - 1)).End();
       },
       ERR_FAILED, "", "", ""},
      {"an empty cipher text", [&](SrvRequest& r) { r.U32(37, 2).Parent(129).Data(17, "", 0).End(); }, ERR_FAILED, "",
       "", ""},
      {"plain text where the cipher text belongs",
       [&](SrvRequest& r) { r.U32(37, 2).Parent(129).Text(17, "pw").End(); }, ERR_FAILED, "", "", ""},
      {"no step", [&](SrvRequest& r) { r.Parent(129).Text(16, "jane").End(); }, ERR_PARAMETER, kUntouched, kUntouched,
       kUntouched},
      {"an unknown step", [&](SrvRequest& r) { r.U32(37, 7).Parent(129).Text(16, "jane").End(); }, ERR_FAILED,
       kUntouched, kUntouched, kUntouched},
  };
  for (const Case& c : cases) {
    // A fresh pair for each case, since a challenge serves only one answer. It has to come before
    // build, which encrypts with first_ and second_.
    ask();
    SrvRequest request(SG_DEVICE, 2, kSession);
    request.U32(34, 2);
    c.build(request);
    const Decoded d = Decode(request);
    ExpectResult(d.result, c.expected, d.password, c.what);
    // The texts are left to chance here and ExpectResult has checked the password; the next ask()
    // gets a new pair anyway.
    if (c.expected == kWrongChallenge) continue;
    EXPECT_EQ(d.user, c.user) << c.what;
    EXPECT_EQ(d.password, c.password) << c.what;
    EXPECT_EQ(d.newPassword, c.newPassword) << c.what;
    UserMgrCredentialsSessionEnded(kSession);  // a case that never reached step 2 leaves no record
  }
  CryptoKeyExit(&other);
}

// The cases build on each other and must stay in this order: the second one repeats the request of
// the first to show that its challenge is gone.
TEST_F(UserMgrAsymmetric, AChallengeAnswersOnceAndGoesWithItsSession) {
  // Step 2 without a challenge; a challenge used once; the challenge of an
  // ended session; a challenge of another session.
  struct Case {
    const char* what;
    std::function<void()> before;
    RTS_UI32 session;
    RTS_RESULT expected;
  };
  const RTS_UI32 other = kSession + 1;
  const std::vector<Case> cases = {
      {"a fresh challenge", [&] { ask(); }, kSession, ERR_OK},
      {"the same challenge again", [] {}, kSession, ERR_FAILED},
      {"the session ended",
       [&] {
         ask();
         UserMgrCredentialsSessionEnded(kSession);
       },
       kSession, ERR_FAILED},
      {"the challenge of another session", [&] { ask(other); }, kSession, ERR_FAILED},
      {"a second request replaces the first challenge",
       [&] {
         ask();
         // ask() overwrites first_, so the replaced challenge is kept and put back. The cipher
         // text is then made with the old one while the session holds the new one.
         const SrvBytes old = first_;
         ask();
         first_ = old;
       },
       kSession, kWrongChallenge},
  };
  SrvBytes cipher;
  for (const Case& c : cases) {
    c.before();
    // Cases that expect ERR_FAILED send the cipher text of the first case again. It is known to
    // decrypt with this key, so the refusal must come from the missing challenge.
    if (c.expected != ERR_FAILED || cipher.empty()) cipher = encrypted(text("pw"), first_);
    SrvRequest request(SG_DEVICE, 2, c.session);
    request.U32(34, 2).U32(37, 2).Parent(129).Text(16, "jane").Data(17, cipher.data(), cipher.size()).End();
    const Decoded d = Decode(request, c.session);
    ExpectResult(d.result, c.expected, d.password, c.what);
    if (c.expected != kWrongChallenge) {
      // A refused request must leave the password cleared, not merely undecoded.
      EXPECT_EQ(d.password, c.expected == ERR_OK ? "pw" : "") << c.what;
    }
  }
  // The challenge asked for the other session was never answered and is still pending. Once it is
  // gone nothing may remain, which also shows that the answer with the wrong challenge used up its
  // record.
  UserMgrCredentialsSessionEnded(other);
  EXPECT_FALSE(UserMgrChallengesPending());
}

TEST_F(UserMgrAsymmetric, WithoutKeyTheChallengeRequestAnswersNoLoginKey) {
  // The restart drops the key that SetUp put in.
  stop();
  start();
  // The runtime of this test has no job manager: no key is ever created.
  SrvRequest r(SG_DEVICE, 2, kSession);
  r.U32(34, 2).U32(37, 1);
  const Decoded d = Decode(r);
  EXPECT_EQ(d.result, ERR_NO_LOGIN_KEY);
  // No key means no challenge either: neither a tag in the reply nor a record that would wait for
  // an answer.
  EXPECT_TRUE(d.reply.empty());
  EXPECT_FALSE(UserMgrChallengesPending());
}

}  // namespace
