/*
 * Covers the manager's outer surface: its self-check, the semaphore wrappers and the functions
 * that IEC code calls. The wrappers depend on the manager's state, so one semaphore is used
 * before, during and after the life of a runtime. The IEC functions are resolved by name first and
 * then called with a parameter structure that also carries the result.
 */
#include <gtest/gtest.h>

#include <string>

#include "CMInternal.h"
#include "CMTestProbe.h"
#include "CMTestRuntime.h"

namespace {

TEST(CMBasicChecks, PassOnThisHostWithoutOutput) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(CMBasicChecks(), TRUE);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(CMLockWrappers, AnswerNotInitialisedUntilTheManagerIsReady) {
  RTS_RESULT r = ERR_FAILED;
  // Creating and deleting a semaphore works without a running manager; only entering and leaving
  // depend on it.
  RTS_HANDLE sem = CMSemCreate(&r);
  ASSERT_EQ(r, ERR_OK);
  // Before CH_INIT_SYSTEM: nothing is entered.
  EXPECT_EQ(CMSemEnter(sem), ERR_NOT_INITIALISED);
  EXPECT_EQ(CMSemLeave(sem), ERR_NOT_INITIALISED);
  {
    CMResetProbes();
    // Lives only inside this block: its destruction at the closing brace runs the exit stages that
    // switch the wrappers off again.
    CMTestRuntime rt({CM_PROBE_ROW("ProbeA", 0)});
    EXPECT_EQ(CMSemEnter(sem), ERR_OK);
    EXPECT_EQ(CMSemEnter(sem), ERR_OK);  // the owner may enter again
    EXPECT_EQ(CMSemLeave(sem), ERR_OK);
    EXPECT_EQ(CMSemLeave(sem), ERR_OK);
    EXPECT_EQ(CMSemEnter(RTS_INVALID_HANDLE), ERR_UNAVAILABLE);
    EXPECT_EQ(CMSemLeave(RTS_INVALID_HANDLE), ERR_UNAVAILABLE);
  }
  // After CH_EXIT_SYSTEM the wrappers are off again.
  EXPECT_EQ(CMSemEnter(sem), ERR_NOT_INITIALISED);
  EXPECT_EQ(CMSemDelete(sem), ERR_OK);
  // Deleting an invalid handle succeeds, whereas entering or leaving one reports ERR_UNAVAILABLE.
  EXPECT_EQ(CMSemDelete(RTS_INVALID_HANDLE), ERR_OK);
  EXPECT_EQ(CMNotImplementedStub(), ERR_NOT_IMPLEMENTED);
}

TEST(CMExports, IecCodeResolvesTheManagersExports) {
  CMResetProbes();
  CMTestRuntime rt({CM_PROBE_ROW("ProbeA", 0)});
  RTS_VOID_FCTPTR fn = nullptr;
  RTS_UI32 signature = 0x83B57980, version = 0x03051100;
  ASSERT_EQ(CMGetApi("CMGetCoreVersion", &fn, CM_IMPORT_EXTERNAL_LIB_FUNCTION, &signature, &version), ERR_OK);
  RTS_UI32 core = 0;
  cmgetcoreversion_struct p{&core, 1};
  // The pointer is cast back to the real signature of the export before the call, as the lookup
  // returns a generic function type.
  reinterpret_cast<void (*)(cmgetcoreversion_struct*)>(fn)(&p);
  EXPECT_EQ(p.CMGetCoreVersion, ERR_OK);
  EXPECT_EQ(core, 0x03051300u);

  // Found in lower case because external lookups ignore case.
  ASSERT_EQ(CMGetApi("cmshutdown", &fn, CM_IMPORT_EXTERNAL_LIB_FUNCTION, nullptr, nullptr), ERR_OK);
  cmshutdown_struct s{1};
  reinterpret_cast<void (*)(cmshutdown_struct*)>(fn)(&s);
  EXPECT_EQ(s.CMShutDown, ERR_OK);
  // The call only records the request; the runtime goes on working until it is shut down.
  EXPECT_EQ(g_cm.shutdownRequested, 1u);

  cmunloadcomponent_struct u{nullptr, 0};
  cmunloadcomponent(&u);
  EXPECT_EQ(u.CMUnloadComponent, ERR_PARAMETER);
  cmexitcomponent_struct e{nullptr, 0};
  cmexitcomponent(&e);
  EXPECT_EQ(e.CMExitComponent, ERR_PARAMETER);
  EXPECT_EQ(CMRegisterApi(nullptr, nullptr, 1, 1), ERR_NOT_INITIALISED);
}

}  // namespace
