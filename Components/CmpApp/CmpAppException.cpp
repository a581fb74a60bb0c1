// The exception state of an application: raised by IEC code, the runtime or
// a guarded call, logged with its place, announced and answered by a stop.
#include "CMUtils.h"
#include "CmpAppInternal.h"
#include "CmpIecTask.h"
#include "SysExcept.h"
#include "SysFile.h"
#include "SysSem.h"

namespace {

constexpr RTS_UI32 kExceptionNameSize = 32;
// Only the low 12 bits of a code are compared, so the higher bits do not matter: 0x2010 gives
// 0x010 and matches, 0x0110 stays 0x110 and does not.
constexpr RTS_UI32 kWatchdogMask = 0xFFFu;
constexpr RTS_UI32 kWatchdogCode = 0x10u;

// The parameter block lives on this function's stack, so it must not be used after the post has
// returned.
void PostException(APPLICATION* pApp, RTS_HANDLE hTask, RTS_UI32 ulException) {
  EVTPARAM_CmpApp_Exception param{pApp, hTask, ulException};
  AppPost(EVT_AppException, EVTPARAMID_CmpApp_Exception, EVTVERSION_CmpApp_Exception, &param);
}

// The field itself is a plain integer. Code that can run at the same time as these accesses must
// also go through an atomic reference, or the accesses race.
std::atomic_ref<RTS_UI32> ExceptionCode(APPLICATION* pApp) { return std::atomic_ref<RTS_UI32>(pApp->ulExceptionCode); }

}  // namespace

extern "C" {

// Outside an IEC task the lookup fails and the answer is null with ERR_FAILED; the task is asked
// for its application only after a successful lookup.
APPLICATION* AppGetCurrentApplication(RTS_RESULT* pResult) {
  RTS_RESULT result = ERR_FAILED;
  const RTS_HANDLE task = IecTaskGetCurrent(&result);
  APPLICATION* app = result == ERR_OK ? reinterpret_cast<APPLICATION*>(IecTaskGetApplication(task)) : nullptr;
  return CMUtlAnswer(pResult, app != nullptr ? ERR_OK : ERR_FAILED, app);
}

// Results of the stops are not checked: ERR_OK says that the exception was recorded and announced,
// not that everything has stopped.
RTS_RESULT AppException(APPLICATION* pApp, RTS_UI32 ulException) {
  if (pApp == nullptr) return ERR_PARAMETER;
  pApp->iDebugTask = -1;
  // The code is stored before the state is set, so whoever sees the exception state finds the code
  // that belongs to it.
  ExceptionCode(pApp).store(ulException);
  AppSetOperatingState(pApp, APP_OP_STATE_EXCEPTION);
  AppStopDescendants(pApp, APP_DEFAULT_TIMEOUT, APP_STOP_REASON_EXCEPTION);
  AppStopApplication(pApp, APP_DEFAULT_TIMEOUT, APP_STOP_REASON_EXCEPTION);
  // With this flag the stop climbs to the root. For C below B below A the order is C's
  // descendants, C, B, B's descendants, A, A's descendants, so other branches below B and A are
  // reached too.
  if (pApp->ulApplicationFlags & APP_FLAG_EXCEPTION_STOPS_ALL) {
    for (APPLICATION* ancestor = pApp->pParent; ancestor != nullptr; ancestor = ancestor->pParent) {
      AppStopApplication(ancestor, APP_DEFAULT_TIMEOUT, APP_STOP_REASON_EXCEPTION);
      AppStopDescendants(ancestor, APP_DEFAULT_TIMEOUT, APP_STOP_REASON_EXCEPTION);
    }
  }
  // Online change is not built yet: no change ran.
  if ((ulException & kWatchdogMask) == kWatchdogCode)
    LogAddFiltered(g_app.logFilter, LOG_DEBUG, ERR_FAILED, 0,
                   "Last executed onlincechange: start=%llu [us], end=%llu [us]", 0ull, 0ull);
  PostException(pApp, IecTaskGetFirstInException(pApp), ulException);
  return ERR_OK;
}

// A null application means the one of the calling task. Inside an IEC task the exception is passed
// to the system's exception handling; from elsewhere it is recorded, logged and posted here.
RTS_RESULT AppGenerateException(APPLICATION* pApp, RTS_UI32 ulException) {
  if (pApp == nullptr) pApp = AppGetCurrentApplication(nullptr);
  if (pApp == nullptr) return ERR_FAILED;
  RTS_RESULT inTask = ERR_FAILED;
  const RTS_HANDLE task = IecTaskGetCurrent(&inTask);
  {
    // The test and the change are one step: the same exception is raised
    // and announced once, whichever tasks raise it at the same time.
    SysSemScope lock(g_app.hSem);
    // Both conditions must hold. A different code raised during an exception goes on and, outside
    // an IEC task, replaces the stored one.
    if (AppTestOperatingState(pApp, APP_OP_STATE_EXCEPTION, nullptr) && ExceptionCode(pApp).load() == ulException)
      return ERR_NOTHING_TO_DO;
    // An IEC task leaves code and state untouched here.
    if (inTask != ERR_OK) {
      ExceptionCode(pApp).store(ulException);
      AppSetOperatingState(pApp, APP_OP_STATE_EXCEPTION);
    }
  }
  // The lock's scope has ended, so neither the exception handling nor the event's receivers run
  // under this function's hold on it.
  if (inTask == ERR_OK) {
    // In an IEC task the task's own exception handling takes it.
    return SysExceptGenerateException(SYSEXCEPT_CALLING_TASK, ulException, SYSEXCEPT_KIND_RUNTIME, SYSCPU_CONTEXT{}, 1);
  }
  AppInvalidateBootproject(pApp->szName, pApp->szBootproject, SysFileGetPlcLogicPrefix(), nullptr, 0, 1);
  char name[kExceptionNameSize];
  SysExceptConvertToString(ulException, name, sizeof name);
  LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_EXCEPTION, ulException, 19,
         "*EXCEPTION* [<excpt>%s</excpt>] in application [<app>%s</app>]", name, pApp->szName);
  PostException(pApp, task, ulException);
  return ERR_OK;
}

// Logs first and then enters the exception state through AppException, so the cause is in the log
// before the stops begin. Context and entry name may both be null: the position line is then left
// out and the brackets stay empty.
RTS_RESULT AppLogException(APPLICATION* pApp, const SYSCPU_CONTEXT* pContext, RTS_UI32 ulException, RTS_UI32 ulInfoId,
                           const char* pszEntryName) {
  if (pApp == nullptr) return ERR_PARAMETER;
  RTS_UI16 area = 0;
  RTS_UI32 offset = 0;
  const bool located =
      pContext != nullptr &&
      AppGetAreaOffsetByAddress(pApp, reinterpret_cast<const void*>(pContext->Pc), &area, &offset) == ERR_OK;
  char name[kExceptionNameSize];
  SysExceptConvertToString(ulException, name, sizeof name);
  LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_EXCEPTION, ERR_FAILED, ulInfoId,
         "*EXCEPTION* [%s] code: App=[<app>%s</app>], Exception=[<excpt>%s</excpt>]",
         pszEntryName != nullptr ? pszEntryName : "", pApp->szName, name);
  // A place outside the application's areas has no source position.
  if (located)
    LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_EXCEPTION, ERR_FAILED, ulInfoId,
           "*SOURCEPOSITION* App=[<app>%s</app>] area=<area>%d</area>, offset=<off>%ld</off>", pApp->szName,
           static_cast<int>(area), static_cast<long>(offset));
  return AppException(pApp, ulException);
}

}  // extern "C"
