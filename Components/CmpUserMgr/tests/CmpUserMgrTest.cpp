// The user manager without user management, and the access-denied answer.
#include <gtest/gtest.h>

#include <vector>

#include "CmpSrvTestClient.h"
#include "CmpUserMgr.h"

namespace {

// Checks what the user manager answers when no user management is present, and the exact bytes of
// the answer a service sends when access is denied. The function here is an access check that a
// test installs for a while: it refuses a request that contains the write right, even together
// with others, and grants the rest. It has to be removed again, since the check is kept in the
// user manager and not in the test.
RTS_RESULT RefuseWrites(const char*, RTS_UI32, USERMGR_RIGHTS requested) {
  return requested & USERMGR_RIGHT_WRITE ? ERR_NO_ACCESS_RIGHTS : ERR_OK;
}

// Unlike the provider tests, this one covers the access checks too. ERR_NOT_IMPLEMENTED is the
// answer that tells a caller there is no user management to ask.
TEST(UserMgr, AnswersAsARuntimeWithoutUserManagement) {
  RTS_RESULT result = ERR_OK;
  EXPECT_EQ(UserMgrObjectAdd("Device.Logger", &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(UserMgrObjectGetHandle("Device.Logger", &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(UserMgrObjectSetUsedRights(RTS_INVALID_HANDLE, 1), ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(UserMgrObjectRemove(RTS_INVALID_HANDLE), ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(UserMgrCheckAccessRights("Device.Settings", 7, USERMGR_RIGHT_READ), ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(UserMgrHasUserAccessRights("Device", RTS_INVALID_HANDLE, USERMGR_RIGHT_READ), ERR_NOT_IMPLEMENTED);
  char name[8];
  // The null buffer is reported first, ahead of the answer that user management is absent.
  EXPECT_EQ(UserMgrUserGetName(RTS_INVALID_HANDLE, nullptr, 8), ERR_PARAMETER);
  EXPECT_EQ(UserMgrUserGetName(RTS_INVALID_HANDLE, name, sizeof(name)), ERR_NOT_IMPLEMENTED);

  UserMgrSetAccessCheckForTests(RefuseWrites);
  EXPECT_EQ(UserMgrCheckAccessRights("Device.Settings", 7, USERMGR_RIGHT_READ), ERR_OK);
  EXPECT_EQ(UserMgrCheckAccessRights("Device.Settings", 7, USERMGR_RIGHT_WRITE), ERR_NO_ACCESS_RIGHTS);
  // With the check removed, the same write request goes back from ERR_NO_ACCESS_RIGHTS to
  // ERR_NOT_IMPLEMENTED.
  UserMgrSetAccessCheckForTests(nullptr);
  EXPECT_EQ(UserMgrCheckAccessRights("Device.Settings", 7, USERMGR_RIGHT_WRITE), ERR_NOT_IMPLEMENTED);
}

TEST(UserMgr, AccessDeniedAnswerCarriesResultObjectAndRights) {
  SrvBuffer buffer(256);
  BTAG_WRITER w;
  ASSERT_EQ(BTagWriterInit(&w, buffer.data(), buffer.size()), ERR_OK);
  ASSERT_EQ(UserMgrWriteAccessDenied(&w, ERR_NO_ACCESS_RIGHTS, "Device.Settings", USERMGR_RIGHT_WRITE, 7), ERR_OK);
  RTS_UI8* content = nullptr;
  RTS_UI32 size = 0;
  ASSERT_EQ(BTagWriterFinish(&w, &content, &size), ERR_OK);
  // The answer is 40 bytes long. The path's 15 characters and three zeros make 18 (0x12), so the
  // rights' tag starts at byte 32 and its value at byte 36, a multiple of 4. The 28 bytes are 2 +
  // 18 for the path and 4 + 4 for the rights.
  const SrvBytes golden = {
      0x82, 0x01, 0x84, 0x00,                               // USERMGR_TAG_DENIED_RESULT, 4 bytes
      0x20, 0x02, 0x19, 0x00,                               //   USERMGR_TAG_RESULT: ERR_NO_ACCESS_RIGHTS at 2 modulo 4
      0x83, 0x01, 0x9C, 0x00,                               // USERMGR_TAG_DENIED_OBJECT, 28 bytes
      0x03, 0x12, 'D',  'e',  'v',  'i',  'c',  'e',  '.',  //   USERMGR_TAG_OBJECT: path, NUL, zero fill
      'S',  'e',  't',  't',  'i',  'n',  'g',  's',  0x00, 0x00,
      0x00, 0x08, 0x84, 0x80, 0x00, 0x02, 0x00, 0x00, 0x00,  //   USERMGR_TAG_RIGHTS: USERMGR_RIGHT_WRITE, 4-aligned
  };
  EXPECT_EQ(SrvBytes(content, content + size), golden);
}

// The buffer has 36 bytes, and the answer for this path needs 40, as the test above shows. The
// overrun must come back as the function's result.
TEST(UserMgr, AccessDeniedAnswerThatDoesNotFitReportsTheOverrun) {
  SrvBuffer buffer(20 + 16);
  BTAG_WRITER w;
  ASSERT_EQ(BTagWriterInit(&w, buffer.data(), buffer.size()), ERR_OK);
  EXPECT_EQ(UserMgrWriteAccessDenied(&w, ERR_NO_ACCESS_RIGHTS, "Device.Settings", 1, 7), ERR_BTAG_BUFFER_OVERRUN);
  EXPECT_EQ(UserMgrWriteAccessDenied(nullptr, ERR_NO_ACCESS_RIGHTS, "Device", 1, 7), ERR_PARAMETER);
}

}  // namespace
