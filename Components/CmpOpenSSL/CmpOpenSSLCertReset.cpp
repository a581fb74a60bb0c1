// The certificates' part of the device service's reset origin (item
// DEV_RESET_ITEM_CERTIFICATES), and the user-management objects below
// X509_USERMGR_OBJECT that guard the certificate service, registered while
// the store runs (CH_INIT3 to CH_EXIT3).
#include "CMUtils.h"
#include "CmpDevice.h"
#include "CmpEventMgr.h"
#include "CmpOpenSSLInternal.h"
#include "CmpUserMgr.h"

namespace {

struct RightsObject {
  const char* name;
  USERMGR_RIGHTS usedRights;
};
// The parent stands first and its children follow: OpenSSLCertResetInit3 adds from front to back
// and OpenSSLCertResetExit3 removes from back to front, so a new child belongs somewhere below the
// first row.
constexpr RightsObject kObjects[] = {
    {X509_USERMGR_OBJECT, USERMGR_RIGHT_READ | USERMGR_RIGHT_WRITE},
    {"Device.X509.ImportCertificate", USERMGR_RIGHT_WRITE},
    {"Device.X509.ExportCertificate", USERMGR_RIGHT_READ},
    {X509_USERMGR_OBJECT_DELETE, USERMGR_RIGHT_WRITE},
    {"Device.X509.MoveCertificate", USERMGR_RIGHT_WRITE},
    {"Device.X509.ListCertificates", USERMGR_RIGHT_READ},
    {"Device.X509.ListUseCases", USERMGR_RIGHT_READ},
    {"Device.X509.CreateSelfSignedCertificate", USERMGR_RIGHT_WRITE},
    {"Device.X509.CreateCertificateSigningRequest", USERMGR_RIGHT_READ},
    {"Device.X509.GetStatus", USERMGR_RIGHT_READ},
    {"Device.X509.ImportPkcs12Keystore", USERMGR_RIGHT_WRITE},
    {"Device.X509.ExportPkcs12Keystore", USERMGR_RIGHT_READ},
};
constexpr size_t kObjectCount = sizeof kObjects / sizeof kObjects[0];

// Slot i belongs to kObjects[i]. Static storage starts as null, which IsHandle refuses, so an exit
// without a preceding init removes nothing.
RTS_HANDLE s_hObjects[kObjectCount];
RTS_HANDLE s_hResetConfig = RTS_INVALID_HANDLE;
RTS_HANDLE s_hReset = RTS_INVALID_HANDLE;

// Null and RTS_INVALID_HANDLE both stand for no handle: the slots above start as null and are set
// to RTS_INVALID_HANDLE at exit.
bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

// The user may delete certificates; a runtime without user management
// (ERR_NOT_IMPLEMENTED) grants it.
bool MayDeleteCertificates(USERMGR_USER_HANDLE hUser) {
  const RTS_RESULT result = UserMgrHasUserAccessRights(X509_USERMGR_OBJECT_DELETE, hUser, USERMGR_RIGHT_WRITE);
  return result == ERR_OK || result == ERR_NOT_IMPLEMENTED;
}

// Answers the query by setting bits in the event's own parameter. The masks are combined with OR,
// so bits that other listeners have set stay.
void OnResetOriginConfig(EVENT_POST_PARAM* pEventParam) {
  if (pEventParam == nullptr || pEventParam->usParamId != EVTPARAMID_DevResetOriginConfig ||
      pEventParam->pParameter == nullptr)
    return;
  auto* param = static_cast<EVTPARAM_DevResetOriginConfig*>(pEventParam->pParameter);
  // Support is reported whatever the user's rights are; a missing right adds the denied bit and
  // does not take this one back.
  param->ulSupported |= DEV_RESET_ITEM_CERTIFICATES;
  if (!MayDeleteCertificates(param->hUser)) param->ulDenied |= DEV_RESET_ITEM_CERTIFICATES;
}

void OnResetOrigin(EVENT_POST_PARAM* pEventParam) {
  if (pEventParam == nullptr || pEventParam->usParamId != EVTPARAMID_DevResetOrigin ||
      pEventParam->pParameter == nullptr)
    return;
  auto* param = static_cast<EVTPARAM_DevResetOrigin*>(pEventParam->pParameter);
  // A set bit means the item is to survive the reset, so nothing is deleted and no failure is
  // reported.
  if (param->ulKeepMask & DEV_RESET_ITEM_CERTIFICATES) return;
  // The right is checked here again, so the deletion does not rely on the query event having been
  // posted and obeyed.
  if (!MayDeleteCertificates(param->hUser)) {
    param->ulFailedMask |= DEV_RESET_ITEM_CERTIFICATES;
    return;
  }
  if (OpenSSLCertStoreReset() != ERR_OK) param->ulFailedMask |= DEV_RESET_ITEM_CERTIFICATES;
}

RTS_HANDLE Listen(EVENTID eventId, PF_EVENT_CALLBACK_FUNCTION pfCallback) {
  RTS_HANDLE hEvent = EventOpen(eventId, CMPID_CmpDevice, nullptr);
  // Without an event there is nothing to register on; the invalid handle returned makes
  // StopListening skip its calls later.
  if (!IsHandle(hEvent)) return RTS_INVALID_HANDLE;
  EventRegisterCallbackFunction(hEvent, pfCallback, 0);
  return hEvent;
}

// Takes the handle by reference and invalidates it, so a second call does nothing. The callback
// must be the one given to Listen.
void StopListening(RTS_HANDLE& hEvent, PF_EVENT_CALLBACK_FUNCTION pfCallback) {
  if (IsHandle(hEvent)) {
    EventUnregisterCallbackFunction(hEvent, pfCallback);
    EventClose(hEvent);
  }
  hEvent = RTS_INVALID_HANDLE;
}

}  // namespace

RTS_RESULT OpenSSLCertResetInit3() {
  s_hResetConfig = Listen(EVT_DevResetOriginConfig, OnResetOriginConfig);
  s_hReset = Listen(EVT_DevResetOrigin, OnResetOrigin);
  // The objects the certificate service checks; a runtime without user
  // management (ERR_NOT_IMPLEMENTED) has none.
  RTS_RESULT failed = ERR_OK;
  // One failed object does not stop the loop: the remaining ones are still added, and ERR_FAILED
  // is returned at the end.
  for (size_t i = 0; i < kObjectCount; i++) {
    RTS_RESULT result = ERR_OK;
    s_hObjects[i] = UserMgrObjectAdd(kObjects[i].name, &result);
    if (result == ERR_NOT_IMPLEMENTED) continue;
    if (!IsHandle(s_hObjects[i]) || result != ERR_OK) {
      OpenSSLLog(LOG_ERROR, result, "Failed to add the user management object %s.", kObjects[i].name);
      failed = ERR_FAILED;
      continue;
    }
    UserMgrObjectSetUsedRights(s_hObjects[i], kObjects[i].usedRights);
  }
  return failed;
}

void OpenSSLCertResetExit3() {
  StopListening(s_hResetConfig, OnResetOriginConfig);
  StopListening(s_hReset, OnResetOrigin);
  // Children before their parent.
  for (size_t i = kObjectCount; i-- > 0;) {
    if (IsHandle(s_hObjects[i])) UserMgrObjectRemove(s_hObjects[i]);
    s_hObjects[i] = RTS_INVALID_HANDLE;
  }
}
