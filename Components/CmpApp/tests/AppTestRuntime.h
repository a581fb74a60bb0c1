// What the application manager's tests share: a runtime with the manager and
// its neighbours on a simulated device, a recorder of the manager's events
// and the loading of a test application into the areas the manager gives.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpApp.h"
#include "CmpAuditTrail.h"
#include "CmpChecksum.h"
#include "CmpEventMgr.h"
#include "CmpHostAreaProvider.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpRetain.h"
#include "CmpSessionInformation.h"
#include "CmpSettings.h"
#include "CmpSupervisor.h"
#include "CmpUserMgr.h"
#include "IecImage.h"
#include "SysCpuHandling.h"
#include "SysDir.h"
#include "SysExcept.h"
#include "SysFile.h"
#include "SysMem.h"
#include "SysOut.h"
#include "SysSem.h"
#include "SysTask.h"
#include "SysTime.h"
#include "TestDevice.h"
#include "iec_app.h"

// Without the user manager: the applications' tests run a runtime without
// user management, whose rights checks grant (tests refuse with a check of
// their own).
#define APP_TEST_ROWS                                                                                                 \
  CMP_ROW(SysCpuHandling), CMP_ROW(SysMem), CMP_ROW(SysOut), CMP_ROW(SysSem), CMP_ROW(SysTime), CMP_ROW(CmpSettings), \
      CMP_ROW(SysFile), CMP_ROW(CmpLog), CMP_ROW(CmpMemPool), CMP_ROW(CmpChecksum), CMP_ROW(CmpApp),                  \
      CMP_ROW(CmpEventMgr), CMP_ROW(CmpRetain), CMP_ROW(SysDir), CMP_ROW(SysExcept), CMP_ROW(SysTask),                \
      CMP_ROW(CmpSupervisor), CMP_ROW(CmpSessionInformation), CMP_ROW(CmpHostAreaProvider), CMP_ROW(CmpAuditTrail)

// The configuration every test starts from: the PLC-logic directory
// "$PlcLogic$" on the flash drive.
inline constexpr const char* kAppTestConfig = "[SysFile]\nFilePath=/NAND/\nPlcLogicPrefix=1\n";

inline std::string ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class AppTest : public DeviceTest {
 protected:
  // Starts the runtime on the configuration plus the lines given (a
  // section of their own, or more of [CmpApp] after the "[CmpApp]" line).
  // The observer sees every hook before the components.
  void Start(const std::string& config = "", PF_CM_HOOK_OBSERVER pfObserver = nullptr) {
    device_.writeConfig(std::string(kAppTestConfig) + config);
    rt_ = std::make_unique<CMTestRuntime>(std::initializer_list<CMP_STATIC_ENTRY>{APP_TEST_ROWS},
                                          TestDevice::kConfigFile, 0, pfObserver);
    ASSERT_EQ(rt_->result(), ERR_OK);
  }
  void TearDown() override { rt_.reset(); }

  APPLICATION* Create(const char* name, const char* parent = nullptr) {
    RTS_RESULT result = ERR_FAILED;
    APPLICATION* app = AppCreateApplication(name, parent, &result);
    EXPECT_EQ(result, ERR_OK) << name;
    return app;
  }

  std::unique_ptr<CMTestRuntime> rt_;
};

// The entries of the audit trail, oldest first.
inline std::vector<LOG_ENTRY> AppAuditEntries() {
  std::vector<LOG_ENTRY> entries;
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE logger = LogOpen(AUDITTRAIL_LOGGER_NAME, &result);
  LOG_ENTRY entry;
  for (RTS_I32 i = LogGetFirstEntry(logger, &entry, &result); result == ERR_OK;
       i = LogGetNextEntry(logger, i, &entry, &result))
    entries.push_back(entry);
  return entries;
}

// The events of the application manager in the order they came, as short
// texts: the id in hex and, where the record carries one, the reason in
// brackets ("1000E(4)"). The communication cycle's event is left out.
class AppEventRecorder {
 public:
  static constexpr EVENTID kIds[] = {EVT_AppStopPrepare,
                                     EVT_AppStopDone,
                                     EVT_AppDestroyPrepare,
                                     EVT_AppDestroyDone,
                                     EVT_AppExitPrepare,
                                     EVT_AppExitDone,
                                     EVT_AppStopAllowed,
                                     EVT_AppExitProgramDone,
                                     EVT_AppException,
                                     EVT_AppLogin,
                                     EVT_AppLogout,
                                     EVT_AppDeleteAllowed,
                                     EVT_AppStateChanged,
                                     EVT_AppAllocateArea,
                                     EVT_AppOperatingStateChanged,
                                     EVT_AppBootprojectCreateFailed,
                                     EVT_AppBootprojectDeleteAllowed};

  AppEventRecorder() {
    for (EVENTID id : kIds) {
      RTS_HANDLE h = EventOpen(id, CMPID_CmpApp, nullptr);
      EXPECT_EQ(EventRegisterCallbackFunction2(h, OnEvent, 0, this), ERR_OK) << std::hex << id;
      handles_.push_back(h);
    }
  }
  ~AppEventRecorder() {
    for (RTS_HANDLE h : handles_) {
      EventUnregisterCallbackFunction2(h, OnEvent, this);
      EventClose(h);
    }
  }
  AppEventRecorder(const AppEventRecorder&) = delete;
  AppEventRecorder& operator=(const AppEventRecorder&) = delete;

  std::vector<std::string> take() { return std::exchange(events_, {}); }
  int count(EVENTID id) const {
    int n = 0;
    for (const std::string& e : events_)
      if (e.rfind(Hex(id), 0) == 0) ++n;
    return n;
  }
  // A callback on every post of the event, after the recording.
  std::function<void(EVENT_POST_PARAM*)> also;

 private:
  static std::string Hex(EVENTID id) {
    char text[16];
    snprintf(text, sizeof text, "%X", static_cast<unsigned>(id));
    return text;
  }
  static void OnEvent(EVENT_POST_PARAM* p) {
    auto* self = static_cast<AppEventRecorder*>(p->pUserParameter);
    std::string text = Hex(p->EventId);
    switch (p->EventId) {
      case EVT_AppStopPrepare:
      case EVT_AppStopDone:
        text +=
            std::string("(") + std::to_string(static_cast<EVTPARAM_CmpApp_Stop*>(p->pParameter)->ulStopReason) + ")";
        break;
      case EVT_AppStopAllowed:
        text += std::string("(") +
                std::to_string(static_cast<EVTPARAM_CmpApp_StopAllowed*>(p->pParameter)->ulStopReason) + ")";
        break;
      case EVT_AppDestroyPrepare:
      case EVT_AppDestroyDone:
      case EVT_AppExitPrepare:
      case EVT_AppExitDone:
        text += std::string("(") + std::to_string(static_cast<EVTPARAM_CmpApp_Reason*>(p->pParameter)->ulReason) + ")";
        break;
      case EVT_AppDeleteAllowed:
        text += std::string("(") +
                std::to_string(static_cast<EVTPARAM_CmpApp_DeleteAllowed*>(p->pParameter)->bShutdown) + ")";
        break;
      case EVT_AppAllocateArea:
        text += static_cast<EVTPARAM_CmpApp_AllocateArea*>(p->pParameter)->bAllocate ? "(allocate)" : "(free)";
        break;
      default:
        break;
    }
    self->events_.push_back(text);
    if (self->also) self->also(p);
  }
  std::vector<RTS_HANDLE> handles_;
  std::vector<std::string> events_;
};

// A test application's image placed the way a download places it: the areas
// set up by the manager, their contents copied, the relocation routine called
// through the guarded call.
class AppImage {
 public:
  testing::AssertionResult Read(const std::string& path) {
    std::string error;
    if (!iecimage::LoadImageFile(path, &image_, &error)) return testing::AssertionFailure() << error;
    return testing::AssertionSuccess();
  }
  // The image's area layout as the download carries it.
  std::vector<APP_AREA_DESC> Layout() const {
    std::vector<APP_AREA_DESC> layout;
    for (const iecimage::Area& area : image_.areas)
      layout.push_back(
          {static_cast<RTS_UI32>(area.size), static_cast<RTS_UI16>(area.index), static_cast<RTS_UI16>(area.type)});
    return layout;
  }
  // Copies the contents into the application's areas and relocates them.
  testing::AssertionResult Place(APPLICATION* pApp) {
    for (const iecimage::Area& area : image_.areas) {
      if (area.content.empty()) continue;
      void* base = nullptr;
      RTS_UI32 size = 0;
      if (AppGetAreaPointerAndSize(pApp, static_cast<RTS_I32>(area.index), &base, &size) != ERR_OK ||
          size < area.content.size())
        return testing::AssertionFailure() << "area " << area.index << " has no room for the image";
      memcpy(base, area.content.data(), area.content.size());
    }
    IEC_FUNCTION relocate = Entry(pApp, IEC_ENTRY_TAG_RELOCATE);
    if (relocate == nullptr) return testing::AssertionFailure() << "no relocation entry";
    IEC_RELOCATE_PARAMS params{pApp->apAreaBase, IEC_RELOCATE_VERSION, pApp->apAreaBase, 0};
    SYSEXCEPT_FRAME frame;
    const RTS_RESULT result =
        SysExceptCallIecFuncWithParams(&frame, reinterpret_cast<RTS_VOID_FCTPTR>(relocate), &params, sizeof params);
    if (SysExceptCatch(&frame) == ERR_OK) return testing::AssertionFailure() << "exception " << frame.ulException;
    if (result != ERR_OK) return testing::AssertionFailure() << "the guarded call answered " << result;
    return testing::AssertionSuccess();
  }
  // Where a link address of the image lies in the application's areas now.
  void* At(APPLICATION* pApp, uint64_t linkAddress) const {
    const iecimage::Area* area = image_.AreaOf(linkAddress);
    if (area == nullptr) return nullptr;
    return static_cast<RTS_UI8*>(pApp->apAreaBase[area->index]) + (linkAddress - area->linkAddress);
  }
  void* Symbol(APPLICATION* pApp, const char* pszName) const {
    const iecimage::Symbol* symbol = image_.FindSymbol(pszName);
    return symbol != nullptr ? At(pApp, symbol->value) : nullptr;
  }
  // The function an entry slot holds.
  IEC_FUNCTION Entry(APPLICATION* pApp, RTS_UI32 ulTag) const {
    for (const iecimage::Entry& entry : image_.entries) {
      if (entry.tag != ulTag) continue;
      IEC_FUNCTION function = nullptr;
      memcpy(&function, At(pApp, entry.address), sizeof function);
      return function;
    }
    return nullptr;
  }
  const iecimage::Image& image() const { return image_; }

 private:
  iecimage::Image image_;
};

// The "[CmpApp]" lines iecpack wrote for a test application.
inline std::string PackedConfig(const std::string& packDir, const std::string& name) {
  return ReadHostFile(packDir + "/" + name + ".cfg");
}
