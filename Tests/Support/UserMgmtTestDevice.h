// For the tests of the user-management databases: the runtime started on a
// simulated device with the crypto component and the chosen database
// providers (and the user manager), started again as a new process would,
// the database files of the device read and written directly, and files
// built with the standard CRC-32 (computed here bit by bit).
//
//   class UserDBTest : public UserMgmtTest {};
//   TEST_F(UserDBTest, ...) {
//     writeFile(".UserDatabase.csv", WithChecksum({"UserDB,FileVersion,2", ...}));
//     start();
//     EXPECT_EQ(UserDBUserExists(nullptr, "jane"), 1u);
//     restart();
//   }
#pragma once

#include <sys/stat.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "CmpOpenSSL.h"
#include "CmpSecurityManager.h"
#include "CmpSettings.h"
#include "CmpUserDBFile.h"
#include "CmpUserGroupsDBFile.h"
#include "CmpUserMgr.h"
#include "CmpUserObjectsDBFile.h"
#include "CryptoTestRows.h"
#include "SysCrypto.h"
#include "SysDir.h"
#include "SysFile.h"
#include "SysTask.h"
#include "TestDevice.h"

// What the providers need below them: settings, files, memory, the log
// and the crypto component with its random source.
#define USERMGMT_TEST_BASE_ROWS CRYPTO_TEST_ROWS
// The three providers and the user manager, in the order of the runtime's
// table.
#define USERMGMT_TEST_PROVIDER_ROWS \
  CMP_ROW(CmpUserDBFile), CMP_ROW(CmpUserGroupsDBFile), CMP_ROW(CmpUserObjectsDBFile), CMP_ROW(CmpUserMgr)

class UserMgmtTest : public DeviceTest {
 protected:
  // The standard CRC-32 (reflected 0xEDB88320, start and final complement).
  static RTS_UI32 Crc32(const std::string& text) {
    RTS_UI32 crc = 0xFFFFFFFFu;
    for (unsigned char c : text) {
      crc ^= c;
      for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
  }
  // The lines joined by CR LF and the checksum line over their texts.
  static std::string WithChecksum(const std::vector<std::string>& lines) {
    std::string text, covered;
    for (const std::string& line : lines) {
      text += line + "\r\n";
      covered += line;
    }
    char checksum[32];
    snprintf(checksum, sizeof checksum, "Checksum,0x%08x", Crc32(covered));
    return text + checksum;
  }

  // Starts the runtime with the providers (and the extra configuration text
  // below [SysFile]); the log of an earlier run is gone with it.
  void start(const std::string& config = "") {
    rt_.reset();
    device_.writeConfig("[SysFile]\nFilePath=/NAND/\n\n" + config);
    rt_ = std::make_unique<CMTestRuntime>(
        std::initializer_list<CMP_STATIC_ENTRY>{USERMGMT_TEST_BASE_ROWS, USERMGMT_TEST_PROVIDER_ROWS},
        TestDevice::kConfigFile, 0);
    ASSERT_EQ(rt_->result(), ERR_OK);
  }
  void stop() { rt_.reset(); }
  // A new process on the same device.
  void restart(const std::string& config = "") {
    stop();
    device_.restartPlatform();
    start(config);
  }

  // Files in the file component's default directory ("/NAND/").
  std::string file(const std::string& name) const { return device_.read("NAND/" + name); }
  void writeFile(const std::string& name, const std::string& text) const { device_.write("NAND/" + name, text); }
  bool exists(const std::string& name) const { return device_.exists("NAND/" + name); }
  unsigned mode(const std::string& name) const {
    struct stat st {};
    return stat(device_.host("NAND/" + name).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  std::unique_ptr<CMTestRuntime> rt_;
};
