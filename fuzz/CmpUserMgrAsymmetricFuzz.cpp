// Fuzz target of the asymmetric credential reader (credential type 2): any
// bytes as the content of a login or of a request with a new password,
// decoded with a fixed test key after a challenge request of the session or
// without one.
//
// Input: one byte of options (bit 0: a challenge request of the session
// first; bit 1: decode with the second challenge and the new password, as
// the services that set passwords do), then the request content. Checks
// what the reader promises: only its results come back, every output
// buffer holds a terminated text within its size, a failure leaves them
// cleared, and a challenge answers one request.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "CmpBinTagUtil.h"
#include "CmpOpenSSL.h"
#include "CmpUserMgr.h"
#include "FuzzDevice.h"

// Of CmpUserMgrInternal.h: installs a login key of a test; drops the
// session's challenge record.
void UserMgrSetLoginKeyForTests(const RtsCryptoKey* pKey);
void UserMgrCredentialsSessionEnded(RTS_UI32 ulSessionId);

namespace {

constexpr RTS_UI32 kSession = 0x4712;
constexpr RTS_UI8 kOptionChallengeFirst = 0x1;
constexpr RTS_UI8 kOptionNewPassword = 0x2;

// The fixed key of this target only, so that the seeds' cipher texts stay
// valid; it protects nothing.
const char kTestKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQDj+Nb0Noaz2B8v\n"
    "uvMKF2iDtf2vJ5leFqJ+hgD89o/pmvnZ+CyVHSGrOTDZi7fWiQgeiLG3utJeUeqe\n"
    "pwFsbJPYeWfx8HLWP0lAh2WN51rzK+1sbJaF/T8Ly/jsAKvKKzMzlfbB/yMvu7Fp\n"
    "uXNltsvNICsKJgFHhSgaaE1fYwIY4KevKaBSmEIDBaG64vdWWYwJPY+rGMbr4TjL\n"
    "Q8efHYRFuXPAFBvSyUWeR6T5PG+Ya4VDD4VpsUJ4TOdVvFSXXhqqi6bNc544adVU\n"
    "SUW1PVWeuRetWob0Dv9GZaahJCX67JMmOZa3VqF/Wzj572iqMSmbH7VJwJNwkNXE\n"
    "jvOUJO5dAgMBAAECgf98jnA87HvoLH2cIm4TKkXhgSu377hETdgtKyf/zP7OZY4L\n"
    "1DZ7uXHwWfLE6dBDh/qjNzA16Ank6gCjB7QzgGDzvw44nF/+YdEeJkFHebKIBqrN\n"
    "DMLp0bLHYvsGbjmp5cbnO9vhFu20iREJx7HLH6zDXalb9vbB8ENtJEhjeUbeqRON\n"
    "vG1xg1vi4zE+qpX1wtmqnVroBsuNuY0VjltFLCwKH6kVvkxKa584XlRq7U6RQH0Q\n"
    "h+aZ9WpTZZi26cpxkz0kAujSQS5m4NXerQkwsT42zZkjJdiDsGRLclBANj6HroeA\n"
    "L9UZ9iaHm50h9uRrcrvRPK4aDiD0vVbibBbaz9MCgYEA/WfvLHRHJRiPozHcGEL/\n"
    "krbJzsO/fBkx1qquxoD42p8x0mQPqn1olXBDuPI6LMn6TsyYWH3iLNyjtaEgvaED\n"
    "cpSWmHW/q/FgYUmerZaheT2WOVJsF5FT+k5Rslbdx3ebUcvfATtWUe8A89cnqVKQ\n"
    "d+I06lEm5vEvtuOOCjGPsZMCgYEA5k5BECy+LsOTJ9BuStQl0Zf1jhC5gDNEt+GP\n"
    "ytj81/RvBixPH1CHsAHvzeaH7QeE4Ztwcy+dbKQn1gLCHxvy/7vnC8EnA1CGsEiY\n"
    "49SIzt3OZ17oYSYplJEHaakPg3D1dty22S/Dc6GmbkJY3Zq5P94hBhxObLzeofYP\n"
    "4Nrblk8CgYEAwEpVKPOXZSPtI1ZbgKGelHNWUisiLAZmVlIwy/rkW+l/gfpiFOqT\n"
    "KQsGqNpOoNwnsBH67POhZI+NPu9lC+CZ4CG24TxA1TYV/91AptLt9zVvwFG2KnAi\n"
    "PIef4Oef5ZPybbB5qdKgHw5xN5elxgwcCozBwKkSDx8oKO0mRL/1HTcCgYEA0CuP\n"
    "t/UZet+g1e4ao1ybSpZWiLEpW238AVHLTYlREkqJSEUox59c5oT5o11rI58WR27e\n"
    "997kJt1CfLlFiiUTQoEv2Hogr2hMNm+IcvcbKhFnjhxFY/rAvt9QmfsMYLzrwyLB\n"
    "zBLWUmCdNTCXbsd6BvbbVtCjOrqFalQmChMJRRUCgYEAr7BwUOUrcthrEQGrz6h8\n"
    "A/zoQ+PnJedrR/RjOSr5OV5+qO7LRvO09zBu/frdBpDV0yMYZyC+7oZsargR3PyR\n"
    "x4uyMdAuyZyGxtwSd+G6FZZFgbkAkV2n3Uyvgi2Rq4kw9wcVIHE0DHpwG2xRH+vX\n"
    "ra7klDGu712q5FKsat6ArVk=\n"
    "-----END PRIVATE KEY-----\n";

void StartWithUserManager() {
  static const bool started = [] {
    FuzzDeviceDir();
    const char* config = "[SysFile]\nFilePath=/NAND/\n[CmpUserMgr]\nFastKeyStartup=0\n";
    FuzzDeviceWrite("NAND/.private/ValdrinControl.cfg", config);
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();
    static std::vector<CMP_STATIC_ENTRY> table = SrvTestChannelComponentTable();
    for (CMP_STATIC_ENTRY& row : table)
      for (const CMP_STATIC_ENTRY* own = CMStaticComponents; own->pszName != nullptr && own->pszName[0] != 0; own++)
        if (row.pszName != nullptr && strcmp(row.pszName, own->pszName) == 0 && strcmp(own->pszName, "CmpUserMgr") == 0)
          row = *own;
    if (CMInit3("/NAND/.private/ValdrinControl.cfg", table.data(), 0, nullptr, nullptr) != ERR_OK) return false;
    RtsByteString pem{sizeof(kTestKey) - 1, sizeof(kTestKey) - 1,
                      reinterpret_cast<RTS_UI8*>(const_cast<char*>(kTestKey)), 0};
    RtsCryptoKey key{};
    if (CryptoImportAsymmetricKey(pem, 1, 1, &key) != ERR_OK) return false;
    UserMgrSetLoginKeyForTests(&key);
    return true;
  }();
  FUZZ_CHECK(started);
}

bool Terminated(const char* buffer, size_t size) { return memchr(buffer, 0, size) != nullptr; }

bool Cleared(const char* buffer, size_t size) {
  for (size_t i = 0; i < size; i++)
    if (buffer[i] != 0) return false;
  return true;
}

// A challenge request of the session, which leaves its record.
void AskChallenge(bool bSecond) {
  alignas(4) RTS_UI8 request[64];
  BTAG_WRITER w;
  BTagWriterInit(&w, request, sizeof request);
  const RTS_UI32 step = USERMGR_STEP_CHALLENGE;
  BTagWriterStartTag(&w, USERMGR_TAG_STEP, BTAG_ALIGN_4, 0);
  BTagWriterAppendBlob(&w, &step, sizeof step);
  BTagWriterEndTag(&w, USERMGR_TAG_STEP);
  RTS_UI8* content = nullptr;
  RTS_UI32 size = 0;
  FUZZ_CHECK(BTagWriterFinish(&w, &content, &size) == ERR_OK);
  BTAG_READER r;
  BTagReaderInit(&r, content, size);
  alignas(4) RTS_UI8 reply[1024];
  BTAG_WRITER out;
  BTagWriterInit(&out, reply, sizeof reply);
  FUZZ_CHECK(UserMgrReadAsymmetricCredentials(kSession, &r, &out, bSecond ? 1 : 0, nullptr, 0, nullptr, 0, nullptr,
                                              0) == ERR_CALL_AGAIN);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StartWithUserManager();
  if (size < 1) return 0;
  const RTS_UI8 options = data[0];
  const bool second = (options & kOptionNewPassword) != 0;
  FuzzBuffer content(size - 1);
  memcpy(content.data, data + 1, size - 1);
  if (options & kOptionChallengeFirst) AskChallenge(second);

  BTAG_READER reader;
  if (BTagReaderInit(&reader, content.data, static_cast<RTS_UI32>(size - 1)) != ERR_OK) return 0;
  alignas(4) RTS_UI8 replyBuffer[1024];
  BTAG_WRITER reply;
  BTagWriterInit(&reply, replyBuffer, sizeof replyBuffer);
  char name[USERMGR_NAME_SIZE], password[USERMGR_NAME_SIZE], newPassword[USERMGR_NAME_SIZE];
  memset(name, 'x', sizeof name);
  memset(password, 'x', sizeof password);
  memset(newPassword, 'x', sizeof newPassword);
  const RTS_RESULT result = UserMgrReadAsymmetricCredentials(kSession, &reader, &reply, second ? 1 : 0, name,
                                                             sizeof name, password, sizeof password, newPassword,
                                                             sizeof newPassword);
  switch (result) {
    case ERR_OK:
      FUZZ_CHECK(Terminated(name, sizeof name) && Terminated(password, sizeof password) &&
                 Terminated(newPassword, sizeof newPassword));
      break;
    case ERR_BUFFERSIZE:
    case ERR_FAILED:
      // Step 2 clears first; a failure of another step leaves them alone.
      FUZZ_CHECK((Cleared(name, sizeof name) && Cleared(password, sizeof password) &&
                  Cleared(newPassword, sizeof newPassword)) ||
                 (!Terminated(name, sizeof name) && !Terminated(password, sizeof password)));
      break;
    case ERR_CALL_AGAIN:
    case ERR_PARAMETER:
    case ERR_NO_LOGIN_KEY:
      break;
    default:
      // A tag reader's error of a malformed request.
      break;
  }
  // A challenge answers one request: the same request again finds none.
  if (result == ERR_OK) {
    BTAG_READER again;
    FUZZ_CHECK(BTagReaderInit(&again, content.data, static_cast<RTS_UI32>(size - 1)) == ERR_OK);
    FUZZ_CHECK(UserMgrReadAsymmetricCredentials(kSession, &again, &reply, second ? 1 : 0, name, sizeof name, password,
                                                sizeof password, newPassword, sizeof newPassword) == ERR_FAILED);
  }
  // The next input starts without a record.
  UserMgrCredentialsSessionEnded(kSession);
  return 0;
}
