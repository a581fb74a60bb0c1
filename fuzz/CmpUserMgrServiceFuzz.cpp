// Fuzz target of the user-management service (service group 12): any bytes
// as the content of any service of the group, sent on the session of a
// logged-in administrator of a controller with users, groups and rights, as
// a channel hands them to the dispatcher (FuzzServiceCall).
//
// Input: one byte of the service id (modulo 19: every service, 0 and 18
// among them), two bytes of the reply size (at least kSmallestReply), then
// the request content. Checks that every request is answered within its
// reply buffer; a request that cost the administrator its login is followed
// by a new login, so that later inputs reach the services again.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "CmpBinTagUtil.h"
#include "CmpDevice.h"
#include "CmpUserMgr.h"
#include "FuzzDevice.h"

namespace {

constexpr RTS_UI32 kServices = 19;
constexpr RTS_UI32 kSmallestReply = 64;
constexpr RTS_UI32 kSetupReply = 4096;
constexpr RTS_UI32 kSession = 0x1234;  // the session of FuzzServiceCall
constexpr char kAdmin[] = "fuzzadmin";
constexpr char kPassword[] = "Fuzz-Admin-Pw-1";

// Type-1 credentials: tag 34 and parent 129 with the name and the scrambled
// password (challenge 0) in tag 17 or, for a new user, 18.
std::vector<RTS_UI8> Credentials(const char* pszName, const char* pszPassword, RTS_UI32 ulPasswordTag,
                                 RTS_UI32 ulMask = 0) {
  std::vector<RTS_UI8> buffer(512);
  BTAG_WRITER w;
  BTagWriterInit(&w, buffer.data(), static_cast<RTS_UI32>(buffer.size()));
  auto u32 = [&](RTS_UI32 tag, RTS_UI32 value) {
    BTagWriterStartTag(&w, tag, BTAG_ALIGN_4, 0);
    BTagWriterAppendBlob(&w, &value, sizeof value);
    BTagWriterEndTag(&w, tag);
  };
  auto text = [&](RTS_UI32 tag, const void* data, RTS_UI32 size) {
    BTagWriterStartTag(&w, tag, BTAG_ALIGN_4_2, 0);
    BTagWriterAppendBlob(&w, data, size);
    BTagWriterAppendFillBytes(&w, 0, BTAG_ALIGN_4);
    BTagWriterEndTag(&w, tag);
  };
  if (ulMask != 0) u32(USERMGR_TAG_PROPERTY, ulMask);
  u32(USERMGR_TAG_CRED_TYPE, USERMGR_CREDENTIALS_LEGACY);
  BTagWriterStartTag(&w, USERMGR_TAG_CREDENTIALS, BTAG_ALIGN_4, 0);
  text(USERMGR_TAG_USER_NAME, pszName, static_cast<RTS_UI32>(strlen(pszName) + 1));
  const RTS_UI32 length = static_cast<RTS_UI32>(strlen(pszPassword) + 1);
  RTS_UI8 scrambled[USERMGR_NAME_SIZE];
  RTS_UI32 size = sizeof scrambled;
  FUZZ_CHECK(UserMgrUnscrambleCredential(reinterpret_cast<const RTS_UI8*>(pszPassword), length, 0, scrambled,
                                         &size) == ERR_OK);
  text(ulPasswordTag, scrambled, length);
  BTagWriterEndTag(&w, USERMGR_TAG_CREDENTIALS);
  RTS_UI8* content = nullptr;
  RTS_UI32 contentSize = 0;
  FUZZ_CHECK(BTagWriterFinish(&w, &content, &contentSize) == ERR_OK);
  return std::vector<RTS_UI8>(content, content + contentSize);
}

void Call(RTS_UI16 usGroup, RTS_UI16 usService, const std::vector<RTS_UI8>& content) {
  FuzzBuffer reply(kSetupReply);
  FuzzServiceCall(usGroup, usService, content.data(), static_cast<RTS_UI32>(content.size()), kSetupReply, &reply);
}

bool AdminLoggedIn() {
  return UserMgrHasUserAccessRights(USERMGR_OBJECT_USERS, DevGetSessionUser(kSession, nullptr), USERMGR_RIGHT_WRITE) ==
         ERR_OK;
}

void LogInAdmin() { Call(SG_DEVICE, 2, Credentials(kAdmin, kPassword, USERMGR_TAG_PASSWORD)); }

// The runtime with the real user manager and its providers; the session
// logs in without a name, makes the first user and logs in as that user.
void Start() {
  static const bool started = [] {
    FuzzDeviceDir();
    const char* config =
        "[SysFile]\nFilePath=/NAND/\n[CmpUserMgr]\nFastKeyStartup=0\nSECURITY.UserMgrEditTimeout=100000\n";
    FuzzDeviceWrite("NAND/.private/ValdrinControl.cfg", config);
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();
    static std::vector<CMP_STATIC_ENTRY> table = SrvTestChannelComponentTable();
    for (CMP_STATIC_ENTRY& row : table)
      for (const CMP_STATIC_ENTRY* own = CMStaticComponents; own->pszName != nullptr && own->pszName[0] != 0; own++)
        if (row.pszName != nullptr && strcmp(row.pszName, own->pszName) == 0 && strcmp(own->pszName, "CmpUserMgr") == 0)
          row = *own;
    if (CMInit3("/NAND/.private/ValdrinControl.cfg", table.data(), 0, nullptr, nullptr) != ERR_OK) return false;
    Call(SG_DEVICE, 2, Credentials("", "", USERMGR_TAG_PASSWORD));
    Call(SG_USERMGMT, USERMGR_SRV_ADD_USER, Credentials(kAdmin, kPassword, USERMGR_TAG_NEW_PASSWORD, 0xFFFFFF7Fu));
    LogInAdmin();
    return AdminLoggedIn();
  }();
  FUZZ_CHECK(started);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Start();
  if (size < 3) return 0;
  const RTS_UI16 service = static_cast<RTS_UI16>(data[0] % kServices);
  const RTS_UI32 replySize = kSmallestReply + static_cast<RTS_UI32>(data[1] | data[2] << 8);
  if (!AdminLoggedIn()) LogInAdmin();
  FuzzBuffer reply(replySize);
  FuzzServiceCall(SG_USERMGMT, service, data + 3, static_cast<RTS_UI32>(size - 3), replySize, &reply);
  return 0;
}
