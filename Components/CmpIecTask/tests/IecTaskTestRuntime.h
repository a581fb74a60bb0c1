// What the IEC task component's tests share: a runtime with the application
// manager, the IEC tasks, the scheduler and stand-ins of the I/O manager's
// exports, the test applications placed and linked as a download does, and
// a recorder of the exceptions dispatched.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "AppTestRuntime.h"
#include "BusyWait.h"
#include "CmpIecTask.h"
#include "CmpSchedule.h"
#include "CmpTraceMgr.h"
#include "Demo.h"
#include "Eventually.h"
#include "IoMgrExportsStandIn.h"
#include "SysCpuMultiCore.h"
#include "SysTask.h"

#define IEC_TASK_TEST_ROWS                                                                                  \
  APP_TEST_ROWS, CMP_ROW(SysCpuMultiCore), CMP_ROW(CmpTraceMgr), CMP_ROW(CmpIecTask), CMP_ROW(CmpSchedule), \
      IOMGR_EXPORTS_STAND_IN_ROW

// The "[CmpApp]" lines of several packed applications as one section.
inline std::string PackedSection(const std::vector<std::pair<std::string, std::string>>& apps) {
  std::string section = "[CmpApp]\n";
  for (const auto& [dir, name] : apps) {
    std::istringstream lines(PackedConfig(dir, name));
    for (std::string line; std::getline(lines, line);)
      if (line.find('=') != std::string::npos && line[0] != ';') section += line + "\n";
  }
  return section;
}

// A test application placed in the areas of its application record, its
// external slots linked by name as a download links them, its program
// marked loaded.
class LoadedApp {
 public:
  testing::AssertionResult Load(const char* pszName, const std::string& imagePath) {
    auto read = image_.Read(imagePath);
    if (!read) return read;
    RTS_RESULT result = ERR_FAILED;
    app_ = AppCreateApplication(pszName, nullptr, &result);
    if (app_ == nullptr) return testing::AssertionFailure() << "no application: " << result;
    const std::vector<APP_AREA_DESC> layout = image_.Layout();
    const RTS_GUID guid{1, 0, 0, {}};
    if (AppAllocateAreas(app_, layout.data(), static_cast<RTS_UI16>(layout.size()), &guid, 0, nullptr, 0) != ERR_OK)
      return testing::AssertionFailure() << "no areas";
    auto placed = image_.Place(app_);
    if (!placed) return placed;
    for (const iecimage::External& external : image_.image().externals) {
      RTS_VOID_FCTPTR function = nullptr;
      RTS_UI32 signature = external.signature, version = external.version;
      if (CMGetApi(external.name.c_str(), &function, CM_IMPORT_EXTERNAL_LIB_FUNCTION, &signature, &version) != ERR_OK)
        return testing::AssertionFailure() << "the runtime offers no " << external.name;
      memcpy(image_.At(app_, external.slotAddress), &function, sizeof function);
    }
    AppSetProgramLoaded(app_, 1);
    return testing::AssertionSuccess();
  }
  APPLICATION* app() const { return app_; }
  template <typename T>
  T* Symbol(const char* pszName) const {
    return static_cast<T*>(image_.Symbol(app_, pszName));
  }
  RTS_VOID_FCTPTR Function(const char* pszName) const {
    return reinterpret_cast<RTS_VOID_FCTPTR>(Symbol<void>(pszName));
  }
  // Runs an entry of the download (GlobalInit, the download POU) as the
  // download service does, from outside every task.
  RTS_RESULT RunEntry(RTS_UI32 ulTag, void* pParams = nullptr, RTS_I32 iSize = 0) const {
    IEC_FUNCTION entry = image_.Entry(app_, ulTag);
    if (entry == nullptr) return ERR_NO_OBJECT;
    return IecTaskCallIecFuncWithParams(IECTASK_OUTSIDE_CALL, app_, reinterpret_cast<RTS_VOID_FCTPTR>(entry), pParams,
                                        iSize);
  }
  RTS_RESULT RunGlobalInit() const {
    IEC_GLOBAL_INIT_PARAMS init{1, {}};
    return RunEntry(IEC_ENTRY_TAG_GLOBAL_INIT, &init, sizeof init);
  }
  RTS_RESULT RunDownloadPou() const { return RunEntry(IEC_ENTRY_TAG_DOWNLOAD_POU); }
  // The download's end as the download service announces it.
  void PostDownloadDone() const {
    RTS_HANDLE event = EventOpen(EVT_AppDownloadDone, CMPID_CmpApp, nullptr);
    EVTPARAM_CmpApp param{app_};
    EventPostArgs(event, EVTPARAMID_CmpApp, EVTVERSION_CmpApp, &param);
    EventClose(event);
  }
  const AppImage& image() const { return image_; }

 private:
  AppImage image_;
  APPLICATION* app_ = nullptr;
};

// The exceptions dispatched through the exception component, in order.
class ExceptionRecorder {
 public:
  ExceptionRecorder() {
    handle_ = EventOpen(EVT_SysExceptException, CMPID_SysExcept, nullptr);
    EventRegisterCallbackFunction2(handle_, OnEvent, 0, this);
  }
  ~ExceptionRecorder() {
    EventUnregisterCallbackFunction2(handle_, OnEvent, this);
    EventClose(handle_);
  }
  ExceptionRecorder(const ExceptionRecorder&) = delete;
  ExceptionRecorder& operator=(const ExceptionRecorder&) = delete;
  std::vector<RTS_UI32> codes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return codes_;
  }

 private:
  static void OnEvent(EVENT_POST_PARAM* p) {
    auto* self = static_cast<ExceptionRecorder*>(p->pUserParameter);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->codes_.push_back(static_cast<EVTPARAM_SysExcept*>(p->pParameter)->ulException);
  }
  RTS_HANDLE handle_ = RTS_INVALID_HANDLE;
  std::mutex mutex_;
  std::vector<RTS_UI32> codes_;
};

// The scheduler's tick as far as the watchdog goes: a task of the tick's
// priority that checks the watchdog of one IEC task every millisecond while
// that task runs, until it expires; then it reads a word of the task's
// variables.
class WatchdogTick {
 public:
  WatchdogTick(IEC_TASK* pTask, const RTS_UI32* pulWatched) : task_(pTask), watched_(pulWatched) {
    RTS_RESULT result = ERR_FAILED;
    handle_ = SysTaskCreate("Schedule", Body, this, kTickPriority, kTickIntervalUs, 0, nullptr, &result);
    EXPECT_EQ(result, ERR_OK);
    SysTaskResume(handle_);
  }
  ~WatchdogTick() { SysTaskExit(handle_, 1000); }
  WatchdogTick(const WatchdogTick&) = delete;
  WatchdogTick& operator=(const WatchdogTick&) = delete;
  // Whether a check found the watchdog expired, and the word as it was then.
  bool expired() const { return expired_.load(); }
  RTS_UI32 watchedAtExpiry() const { return watchedAtExpiry_.load(); }

 private:
  static constexpr RTS_UI32 kTickPriority = 5;
  static constexpr RTS_UI32 kTickIntervalUs = 1000;
  static void Body(SYS_TASK_PARAM* p) {
    auto* self = static_cast<WatchdogTick*>(p->pParam);
    SysTaskEnter(p->hTask);
    while (!__atomic_load_n(&p->bExit, __ATOMIC_SEQ_CST)) {
      SysTaskWaitInterval(p->hTask);
      if (self->expired_.load() || IecTaskCheckWatchdog(self->task_, nullptr) != 1) continue;
      self->watchedAtExpiry_ = std::atomic_ref<const RTS_UI32>(*self->watched_).load();
      self->expired_ = true;
    }
    SysTaskLeave(p->hTask);
    SysTaskEnd(p->hTask, 0);
  }
  IEC_TASK* task_;
  const RTS_UI32* watched_;
  RTS_HANDLE handle_ = RTS_INVALID_HANDLE;
  std::atomic<bool> expired_{false};
  std::atomic<RTS_UI32> watchedAtExpiry_{0xFFFFFFFFu};
};

// Reads a word of a description or an object that a task writes while it
// runs.
template <typename T>
T Watch(const T& word) {
  return std::atomic_ref<T>(const_cast<T&>(word)).load();
}
inline RTS_UI16 Status(const IEC_TASK_DESC* pDesc) { return IecTaskGetStatus(pDesc); }

class IecTaskTest : public DeviceTest {
 protected:
  // Starts the runtime on the configuration of the test applications plus
  // the lines given, on a board of one core: no IEC task is bound to a core,
  // so that those of tests running at the same time do not share one.
  void Start(const std::string& config = "") {
    setenv("VALDRIN_CORES", "1", 1);
    device_.writeConfig(std::string(kAppTestConfig) +
                        PackedSection({{IEC_DEMO_PACK_DIR, "Demo"}, {IEC_BUSY_PACK_DIR, "BusyWait"}}) + config);
    rt_ = std::make_unique<CMTestRuntime>(std::initializer_list<CMP_STATIC_ENTRY>{IEC_TASK_TEST_ROWS},
                                          TestDevice::kConfigFile, 0);
    ASSERT_EQ(rt_->result(), ERR_OK);
  }
  void TearDown() override {
    rt_.reset();
    unsetenv("VALDRIN_CORES");
  }

  // The tasks of the application in list order.
  static std::vector<IEC_TASK*> Tasks(APPLICATION* pApp) {
    std::vector<IEC_TASK*> tasks;
    RTS_RESULT result = ERR_OK;
    for (RTS_HANDLE h = IecTaskGetFirst(pApp, &result); result == ERR_OK; h = IecTaskGetNext(pApp, h, &result))
      tasks.push_back(IecTaskGetDesc(h));
    return tasks;
  }
  static IEC_TASK* OnlyTask(APPLICATION* pApp) {
    const std::vector<IEC_TASK*> tasks = Tasks(pApp);
    return tasks.size() == 1 ? tasks[0] : nullptr;
  }

  std::unique_ptr<CMTestRuntime> rt_;
};
