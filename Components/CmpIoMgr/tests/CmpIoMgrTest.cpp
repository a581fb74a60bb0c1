// The I/O manager's least form: the configuration application that compiled
// code's configuration makes, and its release.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "CmpIoMgr.h"

namespace {

std::string ConfigApplication() {
  char name[64] = {};
  RTS_UI32 size = sizeof name;
  return IoMgrGetConfigApplication(name, &size) == ERR_OK ? std::string(name) : std::string("<none>");
}

RTS_RESULT Configure(const char* pszApp, bool bRelease = false) {
  IO_CONFIG_CONNECTOR root{};
  iomgrupdateconfiguration2_struct p{bRelease ? nullptr : &root, bRelease ? 0u : 1u, pszApp, ERR_FAILED};
  iomgrupdateconfiguration2(&p);
  return p.Result;
}

TEST(IoMgrLeast, AConfigurationMakesItsApplicationTheConfigurationApplicationUntilItReleasesIt) {
  EXPECT_EQ(ConfigApplication(), "<none>");
  EXPECT_EQ(Configure("Demo"), ERR_OK);
  EXPECT_EQ(ConfigApplication(), "Demo");
  // A buffer too small is told the size, never given a cut name.
  char small[3] = {'x', 'x', 'x'};
  RTS_UI32 size = sizeof small;
  EXPECT_EQ(IoMgrGetConfigApplication(small, &size), ERR_BUFFERSIZE);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(small[0], 'x');
  // Another application's release leaves it; its own releases it.
  EXPECT_EQ(Configure("Other", true), ERR_OK);
  EXPECT_EQ(ConfigApplication(), "Demo");
  EXPECT_EQ(IoMgrUnregisterConfigApplication("Other"), ERR_FAILED);
  EXPECT_EQ(Configure("Demo", true), ERR_OK);
  EXPECT_EQ(ConfigApplication(), "<none>");
  EXPECT_EQ(IoMgrUnregisterConfigApplication("Demo"), ERR_FAILED);
}

TEST(IoMgrLeast, NamesThatAreNoTerminatedTextAreRefused) {
  char unterminated[64];
  memset(unterminated, 'a', sizeof unterminated);
  for (const char* name : {static_cast<const char*>(nullptr), "", static_cast<const char*>(unterminated)}) {
    EXPECT_EQ(Configure(name), ERR_PARAMETER);
    EXPECT_EQ(ConfigApplication(), "<none>");
  }
  iomgrreadinputs_struct inputs{nullptr, ERR_FAILED};
  iomgrreadinputs(&inputs);
  EXPECT_EQ(inputs.Result, ERR_OK);
}

}  // namespace
