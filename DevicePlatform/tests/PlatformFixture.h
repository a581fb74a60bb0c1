// A fresh simulated board on a fresh device directory, with the platform
// library started on it.
#pragma once

#include <gtest/gtest.h>

#include "HostServer.h"
#include "SimBoard.h"
#include "INTEGRITY.h"
#include "TempDeviceDir.h"
#include "kelSys.h"

class PlatformTest : public ::testing::Test {
 protected:
  PlatformTest() {
    host::ResetResources();
    SimBoardAttach();
    kelSysInit();
  }
  TempDeviceDir device_;
};
