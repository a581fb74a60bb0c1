// State, operating-state flags and identity of an application.
//
// The operating-state flags are changed by many tasks (download, IEC tasks,
// exception handling, the communication cycle) and read without a lock, so
// every change is one atomic step.
#include <string.h>

#include "CMUtils.h"
#include "CmpAppInternal.h"
#include "SysTime.h"

namespace {

// Reads and changes the state words and identity held in an application's record. The state and
// flag words are plain integers there, and the functions here reach them through a short-lived
// atomic_ref. A change to either word is made first and then posted as an event that carries the
// previous value, so a handler finds the new word in the record and the old one in the parameter.
// The GUID setters compare before they store, and touch an open boot project file only on a real
// change.
std::atomic_ref<RTS_UI32> OpState(APPLICATION* pApp) { return std::atomic_ref<RTS_UI32>(pApp->ulOpState); }

void PostOpState(APPLICATION* pApp, RTS_UI32 ulPrevious) {
  EVTPARAM_CmpApp_OpState param{pApp, ulPrevious};
  AppPost(EVT_AppOperatingStateChanged, EVTPARAMID_CmpApp_OpState, EVTVERSION_CmpApp_OpState, &param);
}

bool SameGuid(const RTS_GUID& a, const RTS_GUID& b) { return memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" {

RTS_UI32 AppGetState(APPLICATION* pApp, RTS_RESULT* pResult) {
  // Null and a real application are told apart by pResult, not by the returned state alone.
  if (pApp == nullptr) return CMUtlAnswer<RTS_UI32>(pResult, ERR_PARAMETER, APP_STATE_NONE);
  return CMUtlAnswer(pResult, ERR_OK, std::atomic_ref<RTS_UI32>(pApp->ulState).load());
}

RTS_RESULT AppSetState(APPLICATION* pApp, RTS_UI32 ulState) {
  if (pApp == nullptr) return ERR_PARAMETER;
  // The exchange returns exactly the value it replaced. With a separate load and store, two tasks
  // could both report the same previous state.
  const RTS_UI32 previous = std::atomic_ref<RTS_UI32>(pApp->ulState).exchange(ulState);
  pApp->ulStateChangeTime = SysTimeGetMs();
  EVTPARAM_CmpApp_State param{pApp, previous};
  // Posted even when the new state equals the old one.
  AppPost(EVT_AppStateChanged, EVTPARAMID_CmpApp_State, EVTVERSION_CmpApp_State, &param);
  return ERR_OK;
}

RTS_UI32 AppGetOperatingState(APPLICATION* pApp, RTS_RESULT* pResult) {
  if (pApp == nullptr) return CMUtlAnswer<RTS_UI32>(pResult, ERR_PARAMETER, 0);
  return CMUtlAnswer(pResult, ERR_OK, OpState(pApp).load());
}

// All or nothing: if even one requested flag is already set, nothing changes and no event is
// posted. With the word at 0x5, a request for 0x6 fails on bit 0x4 and leaves 0x2 clear. Of two
// tasks setting the same flag, one gets ERR_OK.
RTS_RESULT AppSetOperatingState(APPLICATION* pApp, RTS_UI32 ulFlags) {
  if (pApp == nullptr) return ERR_PARAMETER;
  RTS_UI32 previous = OpState(pApp).load();
  do {
    // A failed exchange reloads previous, so this test runs again on the fresh word.
    if (previous & ulFlags) return ERR_FAILED;
  } while (!OpState(pApp).compare_exchange_weak(previous, previous | ulFlags));
  PostOpState(pApp, previous);
  return ERR_OK;
}

RTS_RESULT AppClearOperatingState(APPLICATION* pApp, RTS_UI32 ulFlags) {
  if (pApp == nullptr) return ERR_PARAMETER;
  // Unlike setting, clearing flags that are not set succeeds and still posts the event.
  const RTS_UI32 previous = OpState(pApp).fetch_and(~ulFlags);
  // The code belongs to the exception flag and is reset before the event, so a handler does not
  // find a stale code.
  if (ulFlags & APP_OP_STATE_EXCEPTION) std::atomic_ref<RTS_UI32>(pApp->ulExceptionCode).store(0);
  PostOpState(pApp, previous);
  return ERR_OK;
}

RTS_UI32 AppTestOperatingState(APPLICATION* pApp, RTS_UI32 ulMask, RTS_RESULT* pResult) {
  if (pApp == nullptr) return CMUtlAnswer<RTS_UI32>(pResult, ERR_PARAMETER, 0);
  // One matching bit of the mask is enough. The answer is reduced to 1 or 0, whichever bit
  // matched.
  return CMUtlAnswer<RTS_UI32>(pResult, ERR_OK, (OpState(pApp).load() & ulMask) != 0 ? 1 : 0);
}

RTS_RESULT AppSetProgramLoaded(APPLICATION* pApp, RTS_UI32 bLoaded) {
  if (pApp == nullptr) return ERR_PARAMETER;
  if (bLoaded) {
    // The result is dropped because failure here means the flag is already set: loading twice
    // answers ERR_OK and posts once.
    AppSetOperatingState(pApp, APP_OP_STATE_PROGRAM_LOADED);
    return ERR_OK;
  }
  return AppClearOperatingState(pApp, APP_OP_STATE_PROGRAM_LOADED);
}

RTS_RESULT AppIsProgramLoaded(APPLICATION* pApp, RTS_UI32* pbLoaded) {
  if (pbLoaded == nullptr) return ERR_PARAMETER;
  *pbLoaded = 0;
  // Checked after the output is cleared, so a null application still leaves a defined 0.
  if (pApp == nullptr) return ERR_PARAMETER;
  *pbLoaded = AppTestOperatingState(pApp, APP_OP_STATE_PROGRAM_LOADED, nullptr);
  return ERR_OK;
}

RTS_RESULT AppGetCodeGuid(APPLICATION* pApp, RTS_GUID* pGuid) {
  if (pApp == nullptr || pGuid == nullptr) return ERR_PARAMETER;
  *pGuid = pApp->CodeGuid;
  return ERR_OK;
}

RTS_RESULT AppGetDataGuid(APPLICATION* pApp, RTS_GUID* pGuid) {
  if (pApp == nullptr || pGuid == nullptr) return ERR_PARAMETER;
  *pGuid = pApp->DataGuid;
  return ERR_OK;
}

// While a boot project is written, its identity follows (boot projects are
// not built yet: there is no open file to patch).
RTS_RESULT AppSetCodeGuid(APPLICATION* pApp, const RTS_GUID* pGuid) {
  if (pApp == nullptr || pGuid == nullptr) return ERR_PARAMETER;
  // An unchanged GUID ends here, which spares the boot project file a write.
  if (SameGuid(pApp->CodeGuid, *pGuid)) return ERR_OK;
  pApp->CodeGuid = *pGuid;
  // The boot project being written names the application's code.
  if (pApp->hBootprojectFile != RTS_INVALID_HANDLE) AppBootprojectPatchGuids(pApp, pGuid, nullptr);
  return ERR_OK;
}

RTS_RESULT AppSetDataGuid(APPLICATION* pApp, const RTS_GUID* pGuid) {
  if (pApp == nullptr || pGuid == nullptr) return ERR_PARAMETER;
  if (SameGuid(pApp->DataGuid, *pGuid)) return ERR_OK;
  pApp->DataGuid = *pGuid;
  // The null stands in the code GUID's place, as only the data GUID changes.
  if (pApp->hBootprojectFile != RTS_INVALID_HANDLE) AppBootprojectPatchGuids(pApp, nullptr, pGuid);
  return ERR_OK;
}

RTS_RESULT AppSetGlobalInit(APPLICATION* pApp, void (*pfGlobalInit)(void*)) {
  if (pApp == nullptr) return ERR_PARAMETER;
  // Null is accepted and removes the routine.
  pApp->pfGlobalInit = pfGlobalInit;
  return ERR_OK;
}

void (*AppGetGlobalInit(APPLICATION* pApp))(void*) { return pApp != nullptr ? pApp->pfGlobalInit : nullptr; }

RTS_RESULT AppSetGlobalExit(APPLICATION* pApp, void (*pfGlobalExit)(void*)) {
  if (pApp == nullptr) return ERR_PARAMETER;
  pApp->pfGlobalExit = pfGlobalExit;
  return ERR_OK;
}

void (*AppGetGlobalExit(APPLICATION* pApp))(void*) { return pApp != nullptr ? pApp->pfGlobalExit : nullptr; }

// A replay yields 0. Otherwise ulValue passes through, except for a child whose parent lacks the
// boot project flag: a request of 1 then becomes 0.
RTS_UI32 AppEffectiveCreateOnDownload(APPLICATION** ppApp, RTS_UI32 ulValue, RTS_UI32 bReplay) {
  if (bReplay) return 0;
  // A child gets a boot project only when its parent has one.
  if (ppApp != nullptr && *ppApp != nullptr && (*ppApp)->pParent != nullptr &&
      !AppTestOperatingState((*ppApp)->pParent, APP_OP_STATE_BOOTPROJECT, nullptr))
    return 0;
  return ulValue;
}

RTS_HANDLE AppGetFirstListExtension(void** ppRecord, RTS_RESULT* pResult) {
  if (ppRecord == nullptr) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  *ppRecord = nullptr;
  return CMUtlAnswer(pResult, ERR_NOT_IMPLEMENTED, RTS_INVALID_HANDLE);
}

RTS_HANDLE AppGetNextListExtension(RTS_HANDLE hExtension, void** ppRecord, RTS_RESULT* pResult) {
  // The invalid handle that AppGetFirstListExtension returns is refused here, and the caller's
  // record stays untouched.
  if (ppRecord == nullptr || hExtension == RTS_INVALID_HANDLE)
    return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  *ppRecord = nullptr;
  return CMUtlAnswer(pResult, ERR_NOT_IMPLEMENTED, RTS_INVALID_HANDLE);
}

}  // extern "C"
