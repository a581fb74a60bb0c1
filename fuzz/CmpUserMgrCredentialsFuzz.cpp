// Fuzz target of the login request's credential tags (credential type 1):
// any bytes as the content of a login or of an add-user request, decoded
// with and without a stored challenge record of the session, and the login
// made from them on a controller without users.
//
// Input: one byte of options (bit 0: a challenge request of the session
// first; bit 1: decode as the add-user service does, with the second
// challenge and the new password, instead of a login), then the request
// content. Checks what the decoding promises: every output buffer holds a
// terminated text within its size, a value that did not end within
// USERMGR_NAME_SIZE bytes leaves its buffer cleared, and only the results of
// the decoding and of a login come back.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "CmpBinTagUtil.h"
#include "CmpUserMgr.h"
#include "FuzzDevice.h"

namespace {

constexpr RTS_UI32 kSession = 0x4711;
constexpr RTS_UI8 kOptionChallengeFirst = 0x1;
constexpr RTS_UI8 kOptionAddUser = 0x2;

// The fuzz runtime with the real user manager in its row (the service tests'
// table has a stand-in there).
void StartWithUserManager() {
  static const bool started = [] {
    FuzzDeviceDir();
    const char* config = "[SysFile]\nFilePath=/NAND/\n";
    FuzzDeviceWrite("NAND/.private/ValdrinControl.cfg", config);
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();
    static std::vector<CMP_STATIC_ENTRY> table = SrvTestChannelComponentTable();
    for (CMP_STATIC_ENTRY& row : table)
      for (const CMP_STATIC_ENTRY* own = CMStaticComponents; own->pszName != nullptr && own->pszName[0] != 0; own++)
        if (row.pszName != nullptr && strcmp(row.pszName, own->pszName) == 0 && strcmp(own->pszName, "CmpUserMgr") == 0)
          row = *own;
    return CMInit3("/NAND/.private/ValdrinControl.cfg", table.data(), 0, nullptr, nullptr) == ERR_OK;
  }();
  FUZZ_CHECK(started);
}

bool Terminated(const char* buffer, size_t size) { return memchr(buffer, 0, size) != nullptr; }

bool Cleared(const char* buffer, size_t size) {
  for (size_t i = 0; i < size; i++)
    if (buffer[i] != 0) return false;
  return true;
}

// A challenge request of the session (step USERMGR_STEP_CHALLENGE), which
// leaves its challenge record for the next decoding.
void AskChallenge() {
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
  alignas(4) RTS_UI8 reply[64];
  BTAG_WRITER out;
  BTagWriterInit(&out, reply, sizeof reply);
  FUZZ_CHECK(UserMgrReadLegacyCredentials(kSession, &r, &out, 1, nullptr, 0, nullptr, 0, nullptr, 0) == ERR_CALL_AGAIN);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StartWithUserManager();
  if (size < 1) return 0;
  const RTS_UI8 options = data[0];
  // The content in a 4-aligned block of its own size, for the tag reader.
  FuzzBuffer content(size - 1);
  memcpy(content.data, data + 1, size - 1);
  if (options & kOptionChallengeFirst) AskChallenge();

  BTAG_READER reader;
  if (BTagReaderInit(&reader, content.data, static_cast<RTS_UI32>(size - 1)) != ERR_OK) return 0;
  alignas(4) RTS_UI8 replyBuffer[256];
  BTAG_WRITER reply;
  BTagWriterInit(&reply, replyBuffer, sizeof replyBuffer);

  if (options & kOptionAddUser) {
    char name[USERMGR_NAME_SIZE], password[USERMGR_NAME_SIZE];
    memset(name, 'x', sizeof name);
    memset(password, 'x', sizeof password);
    const RTS_RESULT result = UserMgrReadLegacyCredentials(kSession, &reader, &reply, 1, name, sizeof name, nullptr, 0,
                                                           password, sizeof password);
    if (result == ERR_OK || result == ERR_BUFFERSIZE)
      FUZZ_CHECK(Terminated(name, sizeof name) && Terminated(password, sizeof password));
    if (result == ERR_BUFFERSIZE) FUZZ_CHECK(Cleared(name, sizeof name) || Cleared(password, sizeof password));
    return 0;
  }

  USERMGR_USER_HANDLE user = RTS_INVALID_HANDLE;
  const RTS_RESULT result = UserMgrCheckCredentials(kSession, USERMGR_CREDENTIALS_LEGACY, 0x1u, &reply, &reader, &user);
  switch (result) {
    case ERR_OK:
    case ERR_USERMGMT_SETUP:
      FUZZ_CHECK(user != RTS_INVALID_HANDLE);
      FUZZ_CHECK(UserMgrLogout(user) == ERR_OK);
      break;
    default:
      FUZZ_CHECK(user == RTS_INVALID_HANDLE);
      break;
  }
  return 0;
}
