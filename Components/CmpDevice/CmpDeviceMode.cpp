// The device's operating mode (DEBUG, LOCKED, OPERATIONAL) with the
// application signature of OPERATIONAL, the operations it disables, the
// check of boot applications, and the reset origin of the device.
#include <string.h>

#include <atomic>

#include "CMUtils.h"
#include "CmpApp.h"
#include "CmpChecksum.h"
#include "CmpDeviceInternal.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpSettings.h"

namespace {

constexpr const char* kSection = DEV_COMPONENT_NAME;
// The operation of the device service that CMCheckOperation is asked for.
constexpr RTS_UI32 kOperationSetMode = 1;
// The asking components whose operations the locked modes disable.
constexpr CMPID kCmpIdFileTransfer = 0x5Eu;
// The application manager's event before a boot application is started.
constexpr EVENTID kEvtAppBeforeBootStart = 0x10014u;

std::atomic<RTS_UI32> s_mode{DEV_OPMODE_DEBUG};
// The signature that DevModeInit2 read from the settings; 0 means that none is stored.
std::atomic<RTS_UI32> s_storedSignature{0};
std::atomic<bool> s_initialised{false};
RTS_HANDLE s_hCheckOperation = RTS_INVALID_HANDLE;
RTS_HANDLE s_hBootStart = RTS_INVALID_HANDLE;

// The application manager's record of the boot-start event.
struct BootStartParam {
  APPLICATION* pApp;
  RTS_UI32 bVeto;
};

bool IsLocked(RTS_UI32 mode) { return mode == DEV_OPMODE_LOCKED || mode == DEV_OPMODE_OPERATIONAL; }

// The ranges have one exception each: operation 4 of the application manager and operation 2 of
// the file transfer stay allowed. So CMPID_CmpApp with operation 3 is disabled, with 4 or 11 it is
// not.
bool DisabledWhenLocked(CMPID cmpId, RTS_UI32 ulOperation) {
  if (cmpId == CMPID_CmpApp) return ulOperation >= 1 && ulOperation <= 10 && ulOperation != 4;
  if (cmpId == kCmpIdFileTransfer) return ulOperation >= 1 && ulOperation <= 7 && ulOperation != 2;
  return false;
}

void OnCheckOperation(EVENT_POST_PARAM* pEventParam) {
  auto* check = static_cast<EVTPARAM_CMCheckOperation*>(pEventParam->pParameter);
  if (check == nullptr || !s_initialised.load() || !IsLocked(s_mode.load())) return;
  if (!DisabledWhenLocked(check->CmpIdOperation, check->ulOperation)) return;
  check->bDenied = 1;
  check->CmpIdDenier = CMPID_CmpDevice;
  LogAdd(STD_LOGGER, CMPID_CmpDevice, LOG_ERROR, ERR_FAILED, 5, "Operation is disabled in current operating mode");
}

void OnBootStart(EVENT_POST_PARAM* pEventParam) {
  auto* param = static_cast<BootStartParam*>(pEventParam->pParameter);
  if (param == nullptr || !s_initialised.load()) return;
  const RTS_UI32 mode = s_mode.load(), stored = s_storedSignature.load();
  // Outside OPERATIONAL the check is skipped only when no signature is stored. A signature found
  // beside mode DEBUG is still compared, and since the mode is part of the CRC, one stored for
  // mode 3 does not match the same applications under mode 1.
  if (mode != DEV_OPMODE_OPERATIONAL && stored == 0) return;
  RTS_UI32 signature = 0;
  // A signature that cannot be computed counts as a mismatch, so one application whose GUIDs
  // cannot be read is enough for a veto.
  if (DevComputeAppSignature(&signature, mode) != ERR_OK || signature != stored) {
    LogAdd(STD_LOGGER, CMPID_CmpDevice, LOG_ERROR, ERR_FAILED, 2,
           "Operational mode: Bootapplication(s) not started, because auf signature mismatch");
    param->bVeto = 1;
  }
}

void PostModeChanged(RTS_UI32 ulMode) {
  if (RTS_HANDLE hEvent = DevEvent(EVT_DevOperationModeChanged); hEvent != RTS_INVALID_HANDLE) {
    EVTPARAM_DevOperationModeChanged param = {ulMode};
    EventPostArgs(hEvent, EVTPARAMID_DevOperationModeChanged, EVTVERSION_DevOperationModeChanged, &param);
  }
}

}  // namespace

RTS_UI32 DevOperationMode() { return s_mode.load(); }

const char* DevOperationModeName(RTS_UI32 ulMode) {
  switch (ulMode) {
    case DEV_OPMODE_DEBUG:
      return "DEBUG";
    case DEV_OPMODE_LOCKED:
      return "LOCKED";
    case DEV_OPMODE_OPERATIONAL:
      return "OPERATIONAL";
    default:
      return "UNKNOWN";
  }
}

// The signature is a CRC32 over the mode, the number of applications and then the code and data
// GUID of each one in index order. It therefore depends on the order of the applications as well
// as on their content.
RTS_RESULT DevComputeAppSignature(RTS_UI32* pulSignature, RTS_UI32 ulMode) {
  if (pulSignature == nullptr) return ERR_PARAMETER;
  auto pfCount = DEV_IMPORT(decltype(&AppGetNumOfApplications), "AppGetNumOfApplications");
  auto pfByIndex = DEV_IMPORT(decltype(&AppGetApplicationByIndex), "AppGetApplicationByIndex");
  auto pfCodeGuid = DEV_IMPORT(decltype(&AppGetCodeGuid), "AppGetCodeGuid");
  auto pfDataGuid = DEV_IMPORT(decltype(&AppGetDataGuid), "AppGetDataGuid");
  // Without an application manager there are no applications.
  const RTS_UI32 count = pfCount ? static_cast<RTS_UI32>(pfCount()) : 0;
  RTS_UI32 crc = CRC32Update2(CRC32Init(), &ulMode, sizeof(ulMode));
  crc = CRC32Update2(crc, &count, sizeof(count));
  for (RTS_UI32 i = 0; i < count; i++) {
    // One application that is not found or yields no GUIDs fails the whole computation, and
    // *pulSignature is left untouched.
    APPLICATION* app = pfByIndex ? pfByIndex(static_cast<RTS_I32>(i), nullptr) : nullptr;
    RTS_GUID code, data;
    if (app == nullptr || pfCodeGuid == nullptr || pfDataGuid == nullptr || pfCodeGuid(app, &code) != ERR_OK ||
        pfDataGuid(app, &data) != ERR_OK)
      return ERR_FAILED;
    crc = CRC32Update2(crc, &code, sizeof(code));
    crc = CRC32Update2(crc, &data, sizeof(data));
  }
  *pulSignature = CRC32Finish2(crc);
  return ERR_OK;
}

RTS_RESULT DevSetOperationMode(RTS_UI32 ulMode, CMPID* pDisablingComponent) {
  const RTS_UI32 current = s_mode.load();
  if (ulMode == current) return ERR_OK;
  if (pDisablingComponent == nullptr) return ERR_PARAMETER;
  // From DEBUG the device may go to LOCKED or OPERATIONAL, from any other mode only back to DEBUG.
  // Going from 2 to 3 thus takes two calls, 2 to 1 and then 1 to 3.
  const bool allowed = current == DEV_OPMODE_DEBUG ? (ulMode == DEV_OPMODE_LOCKED || ulMode == DEV_OPMODE_OPERATIONAL)
                                                   : ulMode == DEV_OPMODE_DEBUG;
  if (!allowed) return ERR_PARAMETER;
  // ERR_OK means here that a component has disabled the operation, with its id in
  // *pDisablingComponent; any other result lets the change go on.
  if (CMCheckOperation(CMPID_CmpDevice, kOperationSetMode, pDisablingComponent) == ERR_OK) return ERR_OPERATION_DENIED;
  if (ulMode == DEV_OPMODE_OPERATIONAL) {
    RTS_UI32 signature = 0;
    if (DevComputeAppSignature(&signature, ulMode) != ERR_OK) return ERR_FAILED;
    // The signature is written before the mode, so that OPERATIONAL is not stored without its
    // check value. If the mode cannot be written, the signature is taken out again.
    if (SettgSetIntValue(kSection, DEV_KEY_OPERATION_MODE_CHECK, static_cast<RTS_I32>(signature), 10) != ERR_OK)
      return ERR_FAILED;
    if (SettgSetIntValue(kSection, DEV_KEY_OPERATION_MODE, static_cast<RTS_I32>(ulMode), 10) != ERR_OK) {
      SettgRemoveKey(kSection, DEV_KEY_OPERATION_MODE_CHECK);
      return ERR_FAILED;
    }
  } else {
    SettgRemoveKey(kSection, DEV_KEY_OPERATION_MODE_CHECK);
    if (SettgSetIntValue(kSection, DEV_KEY_OPERATION_MODE, static_cast<RTS_I32>(ulMode), 10) != ERR_OK)
      return ERR_FAILED;
  }
  // The running mode changes only after the settings have taken it, and the event follows last, so
  // a listener that calls DevGetOperationMode already sees the new mode.
  s_mode.store(ulMode);
  PostModeChanged(ulMode);
  return ERR_OK;
}

RTS_RESULT DevResetOrigin(USERMGR_USER_HANDLE hUser, RTS_UI32 ulKeepMask, RTS_UI32* pulFailedMask) {
  RTS_HANDLE hEvent = DevEvent(EVT_DevResetOrigin);
  // The first round keeps the user management in every case. With ulKeepMask 0x4 it posts 0x5, and
  // the second round then posts 0xFFFFFFFE, in which bit 0 is the only item not kept.
  EVTPARAM_DevResetOrigin param = {ulKeepMask | 0x1u, hUser, 0};
  if (hEvent != RTS_INVALID_HANDLE) EventPostArgs(hEvent, EVTPARAMID_DevResetOrigin, EVTVERSION_DevResetOrigin, &param);
  // The user management is reset in a round of its own, after every other
  // item.
  if (!(ulKeepMask & 0x1u)) {
    // Both rounds use the same record and ulFailedMask is not cleared in between, so the second
    // round starts with the failures that the first one reported.
    param.ulKeepMask = 0xFFFFFFFEu;
    if (hEvent != RTS_INVALID_HANDLE)
      EventPostArgs(hEvent, EVTPARAMID_DevResetOrigin, EVTVERSION_DevResetOrigin, &param);
  }
  if (pulFailedMask != nullptr) *pulFailedMask = param.ulFailedMask;
  return param.ulFailedMask == 0 ? ERR_OK : ERR_FAILED;
}

RTS_RESULT DevGetResetOriginConfig(USERMGR_USER_HANDLE hUser, RTS_UI32* pulSupported, RTS_UI32* pulDenied) {
  if (pulSupported == nullptr) return ERR_PARAMETER;
  // When nobody fills in the record, both masks stay 0 and the result is still ERR_OK.
  EVTPARAM_DevResetOriginConfig param = {hUser, 0, 0};
  if (RTS_HANDLE hEvent = DevEvent(EVT_DevResetOriginConfig); hEvent != RTS_INVALID_HANDLE)
    EventPostArgs(hEvent, EVTPARAMID_DevResetOriginConfig, EVTVERSION_DevResetOriginConfig, &param);
  *pulSupported = param.ulSupported;
  if (pulDenied != nullptr) *pulDenied = param.ulDenied;
  return ERR_OK;
}

void DevModeInit2() {
  RTS_I32 mode = DEV_OPMODE_DEBUG, signature = 0;
  SettgGetIntValue(kSection, DEV_KEY_OPERATION_MODE, &mode, DEV_OPMODE_DEBUG, 0);
  SettgGetIntValue(kSection, DEV_KEY_OPERATION_MODE_CHECK, &signature, 0, 0);
  // Missing keys give DEBUG and signature 0. The signature is stored as a signed number; the cast
  // gives back the same 32 bits.
  s_mode.store(static_cast<RTS_UI32>(mode));
  s_storedSignature.store(static_cast<RTS_UI32>(signature));
}

void DevModeInit3() {
  s_hCheckOperation = EventOpen(EVT_CM_CheckOperation, CMPID_CM, nullptr);
  if (s_hCheckOperation != RTS_INVALID_HANDLE) EventRegisterCallbackFunction(s_hCheckOperation, OnCheckOperation, 0);
  s_hBootStart = EventOpen(kEvtAppBeforeBootStart, CMPID_CmpApp, nullptr);
  if (s_hBootStart != RTS_INVALID_HANDLE) EventRegisterCallbackFunction(s_hBootStart, OnBootStart, 0);
}

void DevModeExit3() {
  if (s_hBootStart != RTS_INVALID_HANDLE) {
    EventUnregisterCallbackFunction(s_hBootStart, OnBootStart);
    EventClose(s_hBootStart);
  }
  if (s_hCheckOperation != RTS_INVALID_HANDLE) {
    EventUnregisterCallbackFunction(s_hCheckOperation, OnCheckOperation);
    EventClose(s_hCheckOperation);
  }
  s_hBootStart = s_hCheckOperation = RTS_INVALID_HANDLE;
}

void DevSetInitialised(bool bInitialised) { s_initialised.store(bInitialised); }
bool DevIsInitialised() { return s_initialised.load(); }

extern "C" RTS_RESULT DevGetOperationMode(RTS_UI32* pulMode) {
  if (pulMode == nullptr) return ERR_PARAMETER;
  *pulMode = s_mode.load();
  return ERR_OK;
}
