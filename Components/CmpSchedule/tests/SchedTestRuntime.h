// What the scheduler's tests share: a runtime with the application manager,
// the IEC tasks, the scheduler, events, jobs and the supervisor, and the
// test applications of every task kind (Tasks, Poster) and the busy-wait
// application placed as a download places them.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CmpAsyncMgr.h"
#include "CmpSchedule.h"
#include "CmpScheduleInternal.h"
#include "IecTaskTestRuntime.h"
#include "SysTask.h"
#include "Poster.h"
#include "SysEvent.h"
#include "Tasks.h"

#define SCHED_TEST_ROWS IEC_TASK_TEST_ROWS, CMP_ROW(SysEvent), CMP_ROW(CmpAsyncMgr)

inline bool IsHandleValid(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

class SchedTest : public DeviceTest {
 protected:
  void Start(const std::string& config = "", const char* pszCores = "1") {
    setenv("VALDRIN_CORES", pszCores, 1);
    device_.writeConfig(
        std::string(kAppTestConfig) +
        PackedSection(
            {{IEC_TASKS_PACK_DIR, "Tasks"}, {IEC_POSTER_PACK_DIR, "Poster"}, {IEC_BUSY_PACK_DIR, "BusyWait"}}) +
        config);
    rt_ = std::make_unique<CMTestRuntime>(std::initializer_list<CMP_STATIC_ENTRY>{SCHED_TEST_ROWS},
                                          TestDevice::kConfigFile, 0);
    ASSERT_EQ(rt_->result(), ERR_OK);
  }
  void TearDown() override {
    rt_.reset();
    unsetenv("VALDRIN_CORES");
  }
  // Places the application, puts it into Run and lets its download POU set
  // up its tasks.
  static testing::AssertionResult SetUp(LoadedApp& app, const char* pszName, const std::string& image) {
    auto loaded = app.Load(pszName, image);
    if (!loaded) return loaded;
    if (AppSetState(app.app(), APP_STATE_RUN) != ERR_OK) return testing::AssertionFailure() << "no Run";
    if (app.RunDownloadPou() != ERR_OK) return testing::AssertionFailure() << "download POU";
    return testing::AssertionSuccess();
  }
  static IEC_TASK* TaskNamed(APPLICATION* pApp, const char* pszName) {
    return IecTaskGetDesc(IecTaskGetByName(pApp->szName, pszName, nullptr));
  }
  static SCHED_TASK* RecordOf(IEC_TASK* pTask) { return static_cast<SCHED_TASK*>(pTask->hSchedTask); }
  static RTS_UI32 Flags(const IEC_TASK* pTask) { return Watch(pTask->ulFlags); }
  static RTS_HANDLE OSTaskNamed(const char* pszName) {
    RTS_RESULT result = ERR_OK;
    for (RTS_HANDLE t = SysTaskGetFirst(&result); result == ERR_OK && IsHandleValid(t);
         t = SysTaskGetNext(t, &result)) {
      const char* name = SysTaskGetName(t, nullptr);
      if (name != nullptr && strcmp(name, pszName) == 0) return t;
    }
    return RTS_INVALID_HANDLE;
  }

  std::unique_ptr<CMTestRuntime> rt_;
};
