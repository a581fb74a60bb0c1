// What the scheduler's tests share: a runtime with the application manager,
// the IEC tasks, the scheduler, events, jobs and the supervisor, and the
// test applications of every task kind (Tasks, Poster) and the busy-wait
// application placed as a download places them.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CmpAsyncMgr.h"
#include "CmpLog.h"
#include "CmpSchedule.h"
#include "CmpScheduleInternal.h"
#include "IecTaskTestRuntime.h"
#include "Poster.h"
#include "SysEvent.h"
#include "SysTask.h"
#include "Tasks.h"

#define SCHED_TEST_ROWS IEC_TASK_TEST_ROWS, CMP_ROW(SysEvent), CMP_ROW(CmpAsyncMgr)

inline bool IsHandleValid(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

// The texts of a logger's entries (the schedule logger's lines).
inline std::vector<std::string> Lines(const char* pszLogger) {
  std::vector<std::string> lines;
  RTS_RESULT result = ERR_OK;
  const RTS_HANDLE logger = LogOpen(pszLogger, &result);
  if (result != ERR_OK) return lines;
  LOG_ENTRY entry{};
  for (RTS_I32 i = LogGetFirstEntry(logger, &entry, &result); result == ERR_OK;
       i = LogGetNextEntry(logger, i, &entry, &result))
    lines.emplace_back(entry.szInfo);
  return lines;
}

inline bool Has(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
}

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
