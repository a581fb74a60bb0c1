// The credential tags of type 1: the scrambling against known bytes, and a
// table of well-formed and hostile login requests decoded with and without
// a challenge record of the session.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CmpSrvTestClient.h"
#include "CmpUserMgrInternal.h"
#include "UserMgmtTestDevice.h"

namespace {

constexpr RTS_UI32 kSession = 0x2a2a;

// Scrambles with the decoder's own function: it is an XOR, so the same call works in both
// directions. Without the terminator the bytes are those of a client that forgot the NUL.
SrvBytes Scrambled(const std::string& plain, RTS_UI32 challenge, bool terminator = true) {
  SrvBytes in(plain.begin(), plain.end());
  if (terminator) in.push_back(0);
  SrvBytes out(in.size());
  RTS_UI32 size = static_cast<RTS_UI32>(out.size());
  EXPECT_EQ(UserMgrUnscrambleCredential(in.data(), static_cast<RTS_UI32>(in.size()), challenge, out.data(), &size),
            ERR_OK);
  return out;
}

// The texts are filled only when the decoder must have written them; after another result they are
// empty, whatever the buffers hold.
struct Decoded {
  RTS_RESULT result;
  std::string user, password, newPassword;
  std::vector<SrvTag> reply;
};

// Decodes the content of a request (its header dropped) for kSession.
Decoded Decode(SrvRequest& request) {
  SrvBytes bytes = request.Bytes();
  SrvBuffer content(static_cast<RTS_UI32>(bytes.size()));
  memcpy(content.data(), bytes.data() + sizeof(SERVICE_HEADER), bytes.size() - sizeof(SERVICE_HEADER));
  BTAG_READER reader;
  EXPECT_EQ(BTagReaderInit(&reader, content.data(), static_cast<RTS_UI32>(bytes.size() - sizeof(SERVICE_HEADER))),
            ERR_OK);
  // Enough for this type, whose challenge reply has just two small tags.
  SrvBuffer replyBuffer(256);
  BTAG_WRITER writer;
  BTagWriterInit(&writer, replyBuffer.data(), replyBuffer.size());
  char user[USERMGR_NAME_SIZE], password[USERMGR_NAME_SIZE], newPassword[USERMGR_NAME_SIZE];
  // No NUL in the buffers beforehand, so a terminator found afterwards was put there by the
  // decoder.
  memset(user, 'u', sizeof user);
  memset(password, 'p', sizeof password);
  memset(newPassword, 'n', sizeof newPassword);
  Decoded d;
  d.result = UserMgrReadLegacyCredentials(kSession, &reader, &writer, 1, user, sizeof user, password, sizeof password,
                                          newPassword, sizeof newPassword);
  // What was decoded (or cleared) is a terminated text in its buffer.
  if (d.result == ERR_OK || d.result == ERR_BUFFERSIZE) {
    EXPECT_NE(memchr(user, 0, sizeof user), nullptr);
    EXPECT_NE(memchr(password, 0, sizeof password), nullptr);
    EXPECT_NE(memchr(newPassword, 0, sizeof newPassword), nullptr);
    d.user = user, d.password = password, d.newPassword = newPassword;
  }
  RTS_UI8* content2 = nullptr;
  RTS_UI32 size = 0;
  if (BTagWriterFinish(&writer, &content2, &size) == ERR_OK && size > 0) {
    BTAG_READER replyReader;
    BTagReaderInit(&replyReader, content2, size);
    SrvDecodeLevel(&replyReader, content2, &d.reply);
  }
  return d;
}

TEST(UserMgrScrambling, MixesTheKeyAndTheChallengesLowestByteOnly) {
  // 'a' ^ 'V' (the key's first byte); with challenge 1: 'a' ^ ('V' + 1); the
  // second byte gets the key's 'a' and no part of the challenge.
  const SrvBytes zero = Scrambled("aa", 0, false), one = Scrambled("aa", 1, false);
  // 'a' is 0x61 and 'V' 0x56, which gives 0x37; with challenge 1 it is 0x61 ^ 0x57 = 0x36. The
  // second byte is 0x61 ^ 0x61 = 0 in both.
  EXPECT_EQ(zero, (SrvBytes{0x37, 0x00}));
  EXPECT_EQ(one, (SrvBytes{0x36, 0x00}));
  // Both challenges end in the byte 0x01 and differ above it.
  EXPECT_EQ(Scrambled("secret", 0x12345601), Scrambled("secret", 0xAB01)) << "only the lowest byte counts";
  RTS_UI32 size = 0;
  // Without an output buffer the call only reports the length needed.
  EXPECT_EQ(UserMgrUnscrambleCredential(zero.data(), 2, 0, nullptr, &size), ERR_OK);
  EXPECT_EQ(size, 2u);
  RTS_UI8 small[1];
  size = sizeof small;
  // A buffer too small is an error, but the size still comes back as the 2 bytes needed, so the
  // caller can try again.
  EXPECT_EQ(UserMgrUnscrambleCredential(zero.data(), 2, 0, small, &size), ERR_BUFFERSIZE);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(UserMgrUnscrambleCredential(nullptr, 2, 0, small, &size), ERR_PARAMETER);
}

class UserMgrCredentials : public UserMgmtTest {};

// No case asks for a challenge, so the session has no record: the passwords are decoded with the
// request's own tag 35, or with 0 where it is missing.
TEST_F(UserMgrCredentials, LoginRequestsWellFormedAndHostile) {
  start();
  // With a name buffer of 60 bytes, 59 characters are the most that leave room for the terminator.
  const std::string name59(59, 'n'), name60(60, 'n');
  struct Case {
    const char* what;
    std::function<void(SrvRequest&)> build;
    RTS_RESULT expected;
    std::string user, password, newPassword;
  };
  const std::vector<Case> cases = {
      {"name and password, no challenge",
       [](SrvRequest& r) {
         SrvBytes p = Scrambled("pw", 0);
         r.Parent(129).Text(16, "jane").Data(17, p.data(), p.size()).End();
       },
       ERR_OK, "jane", "pw", ""},
      {"the client's own challenge",
       [](SrvRequest& r) {
         // Scrambled with 0x77 while the request names 0x1277: the lowest byte is the same, so the
         // password must still come out.
         SrvBytes p = Scrambled("pw", 0x77);
         r.U32(35, 0x1277).Parent(129).Text(16, "jane").Data(17, p.data(), p.size()).End();
       },
       ERR_OK, "jane", "pw", ""},
      {"new password with the second challenge 0",
       [](SrvRequest& r) {
         // The new password has a challenge of its own, which is 0 without a record.
         SrvBytes n = Scrambled("new", 0);
         r.Parent(129).Data(18, n.data(), n.size()).End();
       },
       ERR_OK, "", "", "new"},
      {"longest name", [&](SrvRequest& r) { r.Parent(129).Text(16, name59).End(); }, ERR_OK, name59, "", ""},
      {"name without room for its terminator", [&](SrvRequest& r) { r.Parent(129).Text(16, name60).End(); },
       ERR_BUFFERSIZE, "", "", ""},
      {"password without terminator",
       [](SrvRequest& r) {
         // Only the two letters are sent. The decoder must not supply the missing NUL itself but
         // refuse the text.
         SrvBytes p = Scrambled("pw", 0, false);
         r.Parent(129).Text(16, "jane").Data(17, p.data(), p.size()).End();
       },
       ERR_BUFFERSIZE, "", "", ""},
      {"password whose terminator lies beyond 60 bytes",
       [](SrvRequest& r) {
         // The NUL is the 71st byte, so it exists in the request but not within the buffer's 60
         // bytes.
         SrvBytes p = Scrambled(std::string(70, 'x'), 0);
         r.Parent(129).Data(17, p.data(), p.size()).End();
       },
       ERR_BUFFERSIZE, "", "", ""},
      {"empty password tag", [](SrvRequest& r) { r.Parent(129).Data(17, "", 0).End(); }, ERR_BUFFERSIZE, "", "", ""},
      {"credentials outside their parent are none",
       [](SrvRequest& r) {
         // The same two tags as in the first case but without parent 129 around them: the request
         // is valid, it just has no credentials.
         SrvBytes p = Scrambled("pw", 0);
         r.Text(16, "jane").Data(17, p.data(), p.size());
       },
       ERR_OK, "", "", ""},
      {"unknown step", [](SrvRequest& r) { r.U32(37, 3).Parent(129).Text(16, "jane").End(); }, ERR_FAILED, "", "", ""},
      {"step of the wrong size counts as credentials",
       [](SrvRequest& r) {
         // The first four bytes read as a little-endian number are 1, the step that asks for a
         // challenge. Getting "jane" instead of ERR_CALL_AGAIN shows that the size is checked
         // before the value is used.
         const RTS_UI8 eight[8] = {1, 0, 0, 0, 1, 0, 0, 0};
         r.Data(37, eight, sizeof eight).Parent(129).Text(16, "jane").End();
       },
       ERR_OK, "jane", "", ""},
      {"unknown tags passed over",
       [](SrvRequest& r) { r.U32(99, 1).Parent(140).U32(1, 2).End().Parent(129).U32(77, 0).Text(16, "jane").End(); },
       ERR_OK, "jane", "", ""},
  };
  for (const Case& c : cases) {
    SrvRequest request(SG_DEVICE, 2, kSession);
    c.build(request);
    const Decoded d = Decode(request);
    EXPECT_EQ(d.result, c.expected) << c.what;
    // The expected texts count only for ERR_OK; a case that fails lists empty ones.
    if (c.expected == ERR_OK) {
      EXPECT_EQ(d.user, c.user) << c.what;
      EXPECT_EQ(d.password, c.password) << c.what;
      EXPECT_EQ(d.newPassword, c.newPassword) << c.what;
    }
    // Of a request that did not fit, the name and the password must not both come out.
    if (c.expected == ERR_BUFFERSIZE) {
      EXPECT_TRUE(d.user.empty() || d.password.empty()) << c.what;
    }
  }
}

// Plays both steps for one session: the request for the challenges, the answer scrambled with
// them, and a repeated answer that must no longer work.
TEST_F(UserMgrCredentials, AChallengeRecordScramblesTheNextCredentialsOnce) {
  start();
  SrvRequest ask(SG_DEVICE, 2, kSession);
  ask.U32(37, 1);
  const Decoded asked = Decode(ask);
  // Not a failure but the prompt to send the credentials, scrambled with the two challenges in the
  // reply.
  ASSERT_EQ(asked.result, ERR_CALL_AGAIN);
  ASSERT_EQ(asked.reply.size(), 2u);
  EXPECT_EQ(asked.reply[0].id, 35u);
  EXPECT_EQ(asked.reply[1].id, 41u);
  const RTS_UI32 first = asked.reply[0].U32(), second = asked.reply[1].U32();
  // Only the lowest byte enters the scrambling, so a 0 there would be the same as no challenge,
  // and the last check below could not tell them apart.
  EXPECT_NE(first & 0xFFu, 0u);
  EXPECT_NE(second & 0xFFu, 0u);

  // The record's challenges win over the request's tag 35.
  const SrvBytes p = Scrambled("pw", first), n = Scrambled("new", second);
  SrvRequest answer(SG_DEVICE, 2, kSession);
  // Tag 35 is wrong on purpose: first + 1 always differs in the lowest byte, so a decoder that
  // went by it would not get "pw".
  answer.U32(35, first + 1).Parent(129).Data(17, p.data(), p.size()).Data(18, n.data(), n.size()).End();
  const Decoded d = Decode(answer);
  ASSERT_EQ(d.result, ERR_OK);
  EXPECT_EQ(d.password, "pw");
  EXPECT_EQ(d.newPassword, "new");

  // The record is used up: the same bytes now decode with challenge 0.
  SrvRequest again(SG_DEVICE, 2, kSession);
  again.Parent(129).Data(17, p.data(), p.size()).End();
  // As the lowest byte of the first challenge is not 0, decoding with 0 changes at least the first
  // letter.
  EXPECT_NE(Decode(again).password, "pw");
}

}  // namespace
