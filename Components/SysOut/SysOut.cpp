// Console output and the console log back end (CLASSID_CSysOut).
#include "SysOut.h"

#include <atomic>

#include "CMUtils.h"
#include "CmpLog.h"
#include "SysOutInternal.h"

namespace {

RTS_UI32 SysOutAddRef(CMP_INSTANCE_BASE* pBase) { return ++pBase->iRefCount; }
RTS_UI32 SysOutRelease(CMP_INSTANCE_BASE* pBase) {
  if (pBase->iRefCount > 0) pBase->iRefCount--;
  return pBase->iRefCount;
}
void* SysOutQueryInterface(CMP_INSTANCE_BASE* pBase, ITFID itfId, RTS_RESULT* pResult);

// The console needs no state: every back end is handle 1.
RTS_HANDLE SysOutBackendOpen(RTS_HANDLE, CLASSID, RTS_HANDLE) { return (RTS_HANDLE)1; }
RTS_RESULT SysOutBackendClose(RTS_HANDLE, CLASSID, RTS_HANDLE) { return ERR_OK; }

RTS_HANDLE SysOutBackendWrite(RTS_HANDLE hBackend, RTS_HANDLE hLogger, const LOG_ENTRY* pEntry, RTS_RESULT* pResult) {
  CMUtlSetResult(pResult, ERR_OK);
  if (pEntry == nullptr) return hBackend;
  if (pEntry->iClassId == LOG_PRINTF) {
    SysOutDebug("%s\n", pEntry->szInfo);
    return hBackend;
  }
  char timestamp[64] = "";
  LogTimestampToString(hLogger, &pEntry->timestamp, timestamp, sizeof(timestamp));
  char component[30];
  if (CMGetComponentName(pEntry->CmpId, component, sizeof(component)) != ERR_OK)
    CMUtlSafeStrCpy(component, sizeof(component), "***");
  const char* marker = (pEntry->iClassId & LOG_ERROR)       ? "****"
                       : (pEntry->iClassId & LOG_EXCEPTION) ? "####"
                       : (pEntry->iClassId & LOG_WARNING)   ? "!!!!"
                                                            : "";
  SysOutDebug("%s: Cmp=%s, Class=%ld, Error=%ld, Info=%ld, pszInfo=%s %s\n", timestamp, component,
              (long)pEntry->iClassId, (long)pEntry->iErrorId, (long)pEntry->iInfoId, marker, pEntry->szInfo);
  return hBackend;
}

// The one SysOut object: instance base, the class id its logger stores, the
// log back-end interface and the console interface.
struct SysOutObject {
  CMP_INSTANCE_BASE base;
  CLASSID classId;
  LOG_BACKEND_ITF logBackend;
  SYSOUT_ITF console;
};
SysOutObject s_sysOut = {
    {0, 0, nullptr, SysOutAddRef, SysOutRelease, SysOutQueryInterface},
    0,
    {&s_sysOut.base, SysOutBackendOpen, SysOutBackendClose, SysOutBackendWrite},
    {&s_sysOut.base, SysOutDebug, SysOutVDebug, SysOutPrintf, SysOutVPrintf},
};

void* SysOutQueryInterface(CMP_INSTANCE_BASE* pBase, ITFID itfId, RTS_RESULT* pResult) {
  void* itf = nullptr;
  if (itfId == 0) itf = pBase;
  else if (itfId == ITFID_ILogBackend) itf = &s_sysOut.logBackend;
  else if (itfId == ITFID_ISysOut) itf = &s_sysOut.console;
  if (itf != nullptr) pBase->iRefCount++;
  CMUtlSetResult(pResult, itf ? ERR_OK : ERR_FAILED);
  return itf;
}

}  // namespace

// Set for the rest of the process once the console's reader has gone (a pipe
// whose far end was closed): nothing is written to the console any more, and
// the other back ends are told so once.
namespace {
std::atomic<bool> s_readerGone{false};
}  // namespace

RTS_RESULT SysOutVDebug(const char* pszFormat, va_list* pargList) {
  if (pszFormat == nullptr || pargList == nullptr) return ERR_PARAMETER;
  if (s_readerGone.load(std::memory_order_relaxed)) return ERR_FAILED;
  const RTS_RESULT result = SysOutVDebug_(pszFormat, pargList);
  if (result != ERR_UNAVAILABLE) return result;
  if (!s_readerGone.exchange(true))
    LogAdd(STD_LOGGER, CMPID_SysOut, LOG_WARNING, ERR_UNAVAILABLE, 0, "Console output stopped: its reader has gone");
  return ERR_FAILED;
}

RTS_RESULT SysOutDebug(const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  SysOutVDebug(pszFormat, &args);
  va_end(args);
  return ERR_OK;
}

RTS_RESULT SysOutVPrintf(const char* pszFormat, va_list* pargList) {
  SysOutVDebug(pszFormat, pargList);
  return ERR_OK;
}

RTS_RESULT SysOutPrintf(const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  SysOutVDebug(pszFormat, &args);
  va_end(args);
  return ERR_OK;
}

RTS_HANDLE SysOutCreateInstance(CLASSID classId, RTS_RESULT* pResult) {
  if (classId != CLASSID_CSysOut) {
    CMUtlSetResult(pResult, ERR_PARAMETER);
    return nullptr;
  }
  CMUtlSetResult(pResult, ERR_OK);
  return &s_sysOut.base;
}

RTS_RESULT SysOutDeleteInstance(RTS_HANDLE) { return ERR_OK; }
