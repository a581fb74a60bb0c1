// Start, stop and reset of applications and the RUN/STOP supervision: a stop
// is supervised by the supervisor, which reports one that does not end in
// time.
#include <string.h>

#include <vector>

#include "CMUtils.h"
#include "CmpAppForce.h"
#include "CmpAppInternal.h"
#include "CmpDevice.h"
#include "CmpIecTask.h"
#include "CmpRetain.h"
#include "CmpSupervisor.h"
#include "SysExcept.h"
#include "SysFile.h"
#include "SysSem.h"
#include "SysTask.h"
#include "SysTime.h"

namespace {

// Registered together with iId as the operation id and CMPID_CmpApp as the owner. The supervision
// functions keep no handle of their own: start, stop and unregister find the operation again by
// that same pair, so both values must stay the same for the life of the application.
constexpr char kSupervisionDescription[] =
    "Supervision of the RUN to STOP transition of an application. OperationID is the ID of the application (see "
    "APPLICATION.iId for details)";
// Info ids of the log entries. The first three go straight to LogAdd, the GlobalInit and
// GlobalExit ones reach AppLogException through CallGuarded and tell which entry raised the
// exception.
constexpr RTS_UI32 kInfoStart = 33;
constexpr RTS_UI32 kInfoStop = 34;
constexpr RTS_UI32 kInfoReset = 52;
constexpr RTS_UI32 kInfoGlobalInit = 56;
constexpr RTS_UI32 kInfoGlobalExit = 57;
// The largest u32, so the lower bound in AppRunStopTimeoutUs can't replace it.
constexpr RTS_UI32 kNoSupervision = 0xFFFFFFFFu;
// Sleep between two looks at the single cycle flag while AppReset waits for a running cycle to
// end.
constexpr RTS_UI32 kSingleCycleStepMs = 10;
// The segments a reset zeroes: the one a stop by reset clears and the one
// GlobalInit initialises anew.
constexpr RTS_UI16 kSegmentClearedAtResetStop = 8;
// Zeroed by AppResetFinish right before GlobalInit, for warm and cold resets only; an origin reset
// deletes the application instead.
constexpr RTS_UI16 kSegmentClearedAtReset = 4;

// Resets under way, for child applications whose GlobalInit waits for the
// parent's reset.
std::atomic<RTS_I32> s_iResetsRunning{0};

// The parameter block lives in this stack frame, so its address is valid only until AppPost
// returns. The same holds for the two helpers below.
void PostStop(EVENTID eventId, APPLICATION* pApp, RTS_UI32 ulReason) {
  EVTPARAM_CmpApp_Stop param{pApp, ulReason};
  AppPost(eventId, EVTPARAMID_CmpApp_Stop, EVTVERSION_CmpApp_Stop, &param);
}
void PostApp(EVENTID eventId, APPLICATION* pApp) {
  EVTPARAM_CmpApp param{pApp};
  AppPost(eventId, EVTPARAMID_CmpApp, EVTVERSION_CmpApp, &param);
}
// The application is null for the two events that frame AppResetAllApplications. The kind is
// narrowed to 16 bits for the event.
void PostReset(EVENTID eventId, APPLICATION* pApp, RTS_UI32 ulKind) {
  EVTPARAM_CmpApp_Reset param{pApp, static_cast<RTS_UI16>(ulKind)};
  AppPost(eventId, EVTPARAMID_CmpApp_Reset, EVTVERSION_CmpApp_Reset, &param);
}

// The walk starts at the parent, so an application doesn't count as its own ancestor.
// AppStopDescendants relies on this to leave the application it is given running.
bool IsAncestor(const APPLICATION* pAncestor, const APPLICATION* pApp) {
  for (const APPLICATION* a = pApp->pParent; a != nullptr; a = a->pParent)
    if (a == pAncestor) return true;
  return false;
}

bool Has(APPLICATION* pApp, RTS_UI32 ulFlags) { return AppTestOperatingState(pApp, ulFlags, nullptr) != 0; }

// The operation check of CmpApp's operation: true when allowed, else the
// denier's name in the buffer.
bool OperationAllowed(RTS_UI32 ulOperation, char (&denier)[32], CMPID* pDenier = nullptr) {
  // A non-zero answer of CMCheckOperation means allowed. The denier's name and id are written only
  // on a denial, so callers must not read them after a true.
  CMPID id = 0;
  if (CMCheckOperation(CMPID_CmpApp, ulOperation, &id) != 0) return true;
  CMGetComponentName(id, denier, sizeof denier);
  if (pDenier != nullptr) *pDenier = id;
  return false;
}

// The ids of the listed applications for which the test holds, in list
// order, taken under the list lock: the walks that stop or start them run
// without it, as those wait for tasks and post events, and find each record
// again by its id (one deleted meanwhile is passed over).
template <typename Select>
std::vector<RTS_I32> Snapshot(Select select) {
  std::vector<RTS_I32> ids;
  // The lock is held while the test runs on each record, so a test should only look at the record
  // and neither wait nor post. It is released on return, before the caller works on the ids.
  MemPoolScope lock(g_app.hAppPool);
  for (APPLICATION* app = AppGetFirstApp(nullptr); app != nullptr; app = AppGetNextApp(app, nullptr))
    if (select(app)) ids.push_back(app->iId);
  return ids;
}
template <typename Work>
void ForEachId(const std::vector<RTS_I32>& ids, Work work) {
  // What the work returns is dropped; callers that need a result collect it through a captured
  // variable.
  for (const RTS_I32 id : ids)
    if (APPLICATION* app = AppGetApplicationById(id, nullptr)) work(app);
}

// The segment of that type zeroed, only when it lies inside the
// application's areas.
void ZeroSegment(APPLICATION* pApp, RTS_UI16 usType) {
  // Starts as a failure, so a lookup that leaves it untouched counts as no segment. A missing or
  // empty segment is no error: the function returns silently and the stop or reset goes on.
  RTS_RESULT result = ERR_FAILED;
  const RTS_UINTPTR address = AppGetSegmentAddress(pApp, usType, &result);
  if (result != ERR_OK || address == 0) return;
  const RTS_UI32 size = AppGetSegmentSize(pApp, usType, &result);
  if (result != ERR_OK || size == 0) return;
  void* p = reinterpret_cast<void*>(address);
  if (AppCheckAreaAddress(pApp, p, size) == ERR_OK) memset(p, 0, size);
}

// An entry of the application through the guarded call; false after an
// exception, which is logged with its place.
bool CallGuarded(APPLICATION* pApp, void (*pf)(void*), void* pParams, RTS_UI32 ulSize, RTS_UI32 ulInfoId,
                 const char* pszName) {
  SYSEXCEPT_FRAME frame;
  SysExceptCallIecFuncWithParams(&frame, reinterpret_cast<RTS_VOID_FCTPTR>(pf), pParams, ulSize);
  // ERR_OK from the catch means that there was an exception to catch. The undisturbed call is
  // therefore the branch where the catch answers anything else.
  if (SysExceptCatch(&frame) != ERR_OK) return true;
  AppLogException(pApp, &frame.context, frame.ulException, ulInfoId, pszName);
  return false;
}

// The outputs-initialising cycle of the application's tasks; a runtime
// whose IEC task component is not set up has no tasks to run it.
RTS_RESULT InitOutputs(APPLICATION* pApp) {
  const RTS_RESULT result = IecTaskInitOutputs(pApp);
  return result == ERR_NOT_INITIALISED ? ERR_OK : result;
}

// The format must hold exactly one %s, which takes the application name.
void Profile(APPLICATION* pApp, const char* pszFormat) {
  LogAddFiltered(g_app.logFilter, LOG_DEBUG, 0, 0, pszFormat, pApp->szName);
}

}  // namespace

extern "C" {

// ---- Start ----------------------------------------------------------------------

RTS_RESULT AppStartApplication(APPLICATION* pApp) { return AppStartApplication2(pApp, APP_START_REASON_INTERNAL); }

// Passes the gates in a fixed order: operation check, safe mode, exception, current state, then
// the event. The order decides the answer: an application already in RUN gets ERR_OK only after
// the first three gates, so in safe mode it gets ERR_OPERATION_DENIED instead.
RTS_RESULT AppStartApplication2(APPLICATION* pApp, RTS_UI32 ulStartReason) {
  if (pApp == nullptr) return ERR_PARAMETER;
  char denier[32] = {};
  // Only a start from a client is put to the operation check; the internal starts of the functions
  // below pass it by.
  if (ulStartReason == APP_START_REASON_ONLINE && !OperationAllowed(APP_OPERATION_START, denier)) {
    // LOG_USER_NOTIFY marks the entry for the client. The start service answers
    // ERR_OPERATION_DENIED with the user notification and falls back to the bare result when there
    // is none.
    LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR | LOG_USER_NOTIFY, ERR_FAILED, kInfoStart,
           "Start denied on [<app>%s</app>] from <cmp>%s</cmp>. Check log message for details.", pApp->szName, denier);
    return ERR_OPERATION_DENIED;
  }
  if (g_app.bSafeMode) {
    LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_INFO, ERR_FAILED, kInfoStart,
           "Application [<app>%s</app>] denied to start <source>safe mode</source>", pApp->szName);
    return ERR_OPERATION_DENIED;
  }
  // The flag stays until a reset clears it, so a start can't revive an application that stopped on
  // an exception.
  if (Has(pApp, APP_OP_STATE_EXCEPTION)) return ERR_EXCEPTION;
  const RTS_UI32 state = AppGetState(pApp, nullptr);
  if (state == APP_STATE_RUN) return ERR_OK;
  // A cycle under way ends by itself, hence an answer that invites the caller to try again. Both
  // the state and the flag are tested, as either may show the cycle.
  if (state == APP_STATE_SINGLE_CYCLE || Has(pApp, APP_OP_STATE_SINGLE_CYCLE)) return ERR_RETRY;
  // The refusal flag starts at 0, so without a handler that sets it the start is allowed.
  EVTPARAM_CmpApp_StartAllowed allowed{pApp, 0};
  AppPost(EVT_AppStartAllowed, EVTPARAMID_CmpApp_StartAllowed, EVTVERSION_CmpApp_StartAllowed, &allowed);
  if (allowed.bRefuse) {
    LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_INFO, ERR_FAILED, kInfoStart,
           "Application [<app>%s</app>] denied to start <source>event</source>", pApp->szName);
    return ERR_UNAVAILABLE;
  }
  // Prepare is posted while the old state still stands, done once RUN is set. Handlers that must
  // act before the application runs belong to the first event.
  PostApp(EVT_AppStartPrepare, pApp);
  AppSetState(pApp, APP_STATE_RUN);
  PostApp(EVT_AppStartDone, pApp);
  return ERR_OK;
}

RTS_RESULT AppStartAllApplications(void) {
  // One application that refuses to start doesn't hold up the rest, and the answer is ERR_OK
  // either way.
  ForEachId(Snapshot([](APPLICATION*) { return true; }),
            [](APPLICATION* app) { AppStartApplication2(app, APP_START_REASON_INTERNAL); });
  return ERR_OK;
}

RTS_RESULT AppStartChildApplications(APPLICATION* pParent) {
  // The test for a null parent matters: top-level applications have a null pParent and would
  // otherwise all match. Only direct children are started, not their children.
  ForEachId(Snapshot([pParent](APPLICATION* app) { return app->pParent == pParent && pParent != nullptr; }),
            [](APPLICATION* app) { AppStartApplication2(app, APP_START_REASON_INTERNAL); });
  return ERR_OK;
}

// ---- Stop -----------------------------------------------------------------------

RTS_RESULT AppStopApplication(APPLICATION* pApp, RTS_I32 iTimeoutMs, RTS_UI32 ulStopReason) {
  // The stop runs in stages: permission, state change under supervision, wait for the tasks, the
  // outputs-initialising cycle, and a second wait. Failures before the state change leave the
  // application as it was; later ones are returned although the state is already STOP.
  if (pApp == nullptr) return ERR_PARAMETER;
  // A stop by an IEC task tests and sets the state under the semaphore.
  const bool fromTask = ulStopReason == APP_STOP_REASON_IEC_TASK;
  if (fromTask) SysSemEnter(g_app.hSem);
  // Every return up to the state change must go through this, and so must the normal path before
  // the waits: the semaphore is held over the permission and prepare events, but not while waiting
  // for the tasks.
  auto leave = [&] {
    if (fromTask) SysSemLeave(g_app.hSem);
  };
  // Nothing is posted or waited for here. A reset of a stopped application takes this exit too, so
  // the OUTPUTS_INIT flag it set survives the stop and AppReset clears it later.
  if (AppGetState(pApp, nullptr) == APP_STATE_STOP) {
    leave();
    return ERR_OK;
  }
  const RTS_UI32 start = SysTimeGetMs();
  LogAddFiltered(g_app.logFilter, LOG_DEBUG, 0, 0,
                 "######### Application STOP [app=%s], timeout until phase(3)=%ld ###########", pApp->szName,
                 static_cast<long>(iTimeoutMs == APP_DEFAULT_TIMEOUT ? AppRunStopTimeoutUs(APP_DEFAULT_TIMEOUT) / 1000
                                                                     : iTimeoutMs));
  char denier[32] = {};
  if (ulStopReason == APP_STOP_REASON_ONLINE && !OperationAllowed(APP_OPERATION_STOP, denier)) {
    LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR | LOG_USER_NOTIFY, ERR_FAILED, kInfoStop,
           "Stop denied on [<app>%s</app>] from <cmp>%s</cmp>. Check log message for details.", pApp->szName, denier);
    leave();
    return ERR_OPERATION_DENIED;
  }
  // A shutdown asks nobody, so no handler can hold it up.
  if (ulStopReason != APP_STOP_REASON_SHUTDOWN) {
    EVTPARAM_CmpApp_StopAllowed allowed{pApp, ulStopReason, 0};
    AppPost(EVT_AppStopAllowed, EVTPARAMID_CmpApp_StopAllowed, EVTVERSION_CmpApp_StopAllowed, &allowed);
    if (allowed.bRefuse) {
      LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_INFO, ERR_FAILED, kInfoStop,
             "Application [<app>%s</app>] denied to stop <source>event</source>", pApp->szName);
      leave();
      return ERR_OPERATION_DENIED;
    }
  }
  PostStop(EVT_AppStopPrepare, pApp, ulStopReason);
  // Supervision begins before the state changes, so the time the tasks take to react is already
  // covered.
  AppRunStopSupervisionStart(pApp, iTimeoutMs);
  AppSetState(pApp, APP_STATE_STOP);
  leave();

  // Read once and used for all three task steps below: without a loaded program there are no tasks
  // to wait for and no outputs cycle to run.
  const bool loaded = Has(pApp, APP_OP_STATE_PROGRAM_LOADED);
  RTS_RESULT result = loaded ? IecTaskStopWait(pApp, iTimeoutMs, 0) : ERR_OK;
  // The flag falls only after the tasks have stopped in time; after a failed wait it stays set for
  // the caller, and AppReset then clears it on its error path.
  if (result == ERR_OK && Has(pApp, APP_OP_STATE_OUTPUTS_INIT)) AppClearOperatingState(pApp, APP_OP_STATE_OUTPUTS_INIT);
  if (ulStopReason == APP_STOP_REASON_RESET) ZeroSegment(pApp, kSegmentClearedAtResetStop);
  // The outputs cycle decides how supervision ends. It is switched off only after a good cycle;
  // after a failed one it stays enabled and the application goes into exception, unless it already
  // has one.
  const RTS_RESULT outputs = loaded ? InitOutputs(pApp) : ERR_OK;
  if (outputs == ERR_OK) AppRunStopSupervisionStop(pApp);
  // An application in exception keeps the exception that stopped it.
  else if (!Has(pApp, APP_OP_STATE_EXCEPTION)) AppGenerateException(pApp, RTSEXCPT_IOUPDATE_ERROR);
  if (loaded) {
    // This second wait runs even if the first failed, but the first error is the one returned. A
    // failed outputs cycle shows in the exception, not in this result.
    const RTS_RESULT second = IecTaskStopWait(pApp, iTimeoutMs, IECTASK_STOP_AFTER_OUTPUTS);
    if (result == ERR_OK) result = second;
  }
  PostStop(EVT_AppStopDone, pApp, ulStopReason);
  LogAddFiltered(g_app.logFilter, LOG_DEBUG, 0, 0, "######### Application STOP done [app=%s], TimeMs=%ld ###########",
                 pApp->szName, static_cast<long>(SysTimeGetMs() - start));
  return result;
}

// ---- Single cycle ---------------------------------------------------------------

RTS_RESULT AppSingleCycle(APPLICATION* pApp) {
  if (pApp == nullptr) return ERR_PARAMETER;
  char denier[32] = {};
  // A single cycle asks for the permissions of a stop, the operation check and the StopAllowed
  // event, and both apply whoever calls. They come before the state tests, so a denial wins over
  // ERR_RETRY.
  if (!OperationAllowed(APP_OPERATION_STOP, denier)) {
    LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR | LOG_USER_NOTIFY, ERR_FAILED, kInfoStop,
           "Single cycle denied on [<app>%s</app>] from <cmp>%s</cmp>. Check log message for details.", pApp->szName,
           denier);
    return ERR_OPERATION_DENIED;
  }
  EVTPARAM_CmpApp_StopAllowed allowed{pApp, APP_STOP_REASON_ONLINE, 0};
  AppPost(EVT_AppStopAllowed, EVTPARAMID_CmpApp_StopAllowed, EVTVERSION_CmpApp_StopAllowed, &allowed);
  if (allowed.bRefuse) {
    LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_INFO, ERR_FAILED, kInfoStop,
           "Single cycle denied, because application [<app>%s</app>] denied to stop <source>event</source>",
           pApp->szName);
    return ERR_OPERATION_DENIED;
  }
  if (AppGetState(pApp, nullptr) == APP_STATE_SINGLE_CYCLE || Has(pApp, APP_OP_STATE_SINGLE_CYCLE)) return ERR_RETRY;
  // Tasks in exception run no cycle, so their single cycle would never end;
  // like a start, a single cycle waits for the reset.
  if (Has(pApp, APP_OP_STATE_EXCEPTION)) return ERR_EXCEPTION;
  return IecTaskSingleCycle(pApp);
}

RTS_RESULT AppStopDescendants(APPLICATION* pAncestor, RTS_I32 iTimeoutMs, RTS_UI32 ulStopReason) {
  if (pAncestor == nullptr) return ERR_PARAMETER;
  RTS_RESULT first = ERR_OK;
  // Descendants at every depth are taken, in list order rather than children first. A failure
  // doesn't end the walk; the first one is returned.
  ForEachId(Snapshot([pAncestor](APPLICATION* app) { return IsAncestor(pAncestor, app); }), [&](APPLICATION* app) {
    const RTS_RESULT result = AppStopApplication(app, iTimeoutMs, ulStopReason);
    if (first == ERR_OK) first = result;
  });
  return first;
}

RTS_RESULT AppStopAllApplications(RTS_I32 iTimeoutMs, RTS_UI32 ulStopReason) {
  RTS_RESULT first = ERR_OK;
  // Starts from the top-level applications and stops the descendants of each before the
  // application itself. With parent A and child B, B is stopped first, then A, even if B's stop
  // failed.
  ForEachId(Snapshot([](APPLICATION* app) { return app->pParent == nullptr; }), [&](APPLICATION* app) {
    RTS_RESULT result = AppStopDescendants(app, iTimeoutMs, ulStopReason);
    if (first == ERR_OK) first = result;
    result = AppStopApplication(app, iTimeoutMs, ulStopReason);
    if (first == ERR_OK) first = result;
  });
  return first;
}

// ---- RUN/STOP supervision ---------------------------------------------------------

RTS_UI32 AppRunStopTimeoutUs(RTS_I32 iTimeoutMs) {
  RTS_UI32 us = 0;
  // The conversion to microseconds is done in 32 bits, so a timeout must not exceed 4294967 ms.
  if (iTimeoutMs == APP_DEFAULT_TIMEOUT) us = static_cast<RTS_UI32>(g_app.iRunStopTimeoutMs) * 1000u;
  else if (iTimeoutMs == -1) us = kNoSupervision;
  else us = static_cast<RTS_UI32>(iTimeoutMs) * 1000u;
  // The floor is twice the wait-for-stop time, in microseconds. With a wait of 5000 ms it is
  // 10000000: a request of 3000 ms gives 3000000 and is raised to the floor, one of 20000 ms gives
  // 20000000 and stays.
  const RTS_UI32 least = 2000u * static_cast<RTS_UI32>(g_app.iWaitForStopTimeoutMs);
  return us < least ? least : us;
}

RTS_RESULT AppRunStopSupervisionRegister(APPLICATION* pApp) {
  if (pApp == nullptr) return ERR_PARAMETER;
  RTS_RESULT result = ERR_OK;
  // Only registers the operation; AppRunStopSupervisionStart sets the timeout and enables it for
  // each stop.
  const RTS_HANDLE h = SupervisorOperationRegister(static_cast<RTS_UI32>(pApp->iId), CMPID_CmpApp,
                                                   kSupervisionDescription, 0, 0, &result);
  // An invalid handle counts as a failure even if the result says ERR_OK, and ERR_FAILED is
  // returned then. The application can still be stopped afterwards, only unsupervised, because the
  // start of supervision accepts a missing operation.
  if (h == RTS_INVALID_HANDLE || result != ERR_OK) {
    LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR, ERR_FAILED, 20,
           "SupervisorOperationRegister failed, RUN-STOP transition is not supervised!");
    return result != ERR_OK ? result : ERR_FAILED;
  }
  return ERR_OK;
}

RTS_RESULT AppRunStopSupervisionUnregister(APPLICATION* pApp) {
  if (pApp == nullptr) return ERR_PARAMETER;
  const RTS_HANDLE h = SupervisorOperationFind(static_cast<RTS_UI32>(pApp->iId), CMPID_CmpApp, nullptr);
  // Nothing registered is a success, so this can follow a registration that failed.
  return h != RTS_INVALID_HANDLE ? SupervisorOperationUnregister(h) : ERR_OK;
}

RTS_RESULT AppRunStopSupervisionStart(APPLICATION* pApp, RTS_I32 iTimeoutMs) {
  if (pApp == nullptr) return ERR_PARAMETER;
  const RTS_HANDLE h = SupervisorOperationFind(static_cast<RTS_UI32>(pApp->iId), CMPID_CmpApp, nullptr);
  if (h == RTS_INVALID_HANDLE) return ERR_OK;
  const SUPERVISOR_OPERATION* op = SupervisorOperationGetEntry(h, nullptr);
  // A transition already supervised keeps its running timeout; a second stop request must not push
  // the deadline back.
  if (op != nullptr && op->bEnable) return ERR_OK;
  const RTS_UI32 us = AppRunStopTimeoutUs(iTimeoutMs);
  // The timeout is set before enabling, so supervision doesn't begin with the value of an earlier
  // stop.
  SupervisorOperationSetTimeout(h, us);
  SupervisorOperationEnable(h);
  LogAddFiltered(g_app.logFilter, LOG_DEBUG, 0, 0, ">>> Start RUN/STOP supervisor: [app=%s], timeoutMs=%ld",
                 pApp->szName, static_cast<long>(us / 1000));
  return ERR_OK;
}

RTS_RESULT AppRunStopSupervisionStop(APPLICATION* pApp) {
  if (pApp == nullptr) return ERR_PARAMETER;
  const RTS_HANDLE h = SupervisorOperationFind(static_cast<RTS_UI32>(pApp->iId), CMPID_CmpApp, nullptr);
  if (h == RTS_INVALID_HANDLE) return ERR_OK;
  SupervisorOperationDisable(h);
  LogAddFiltered(g_app.logFilter, LOG_DEBUG, 0, 0, "<<< Stop RUN/STOP supervisor: [app=%s]", pApp->szName);
  return ERR_OK;
}

// ---- Reset ----------------------------------------------------------------------

RTS_RESULT AppReset(APPLICATION* pApp, RTS_UI32 ulResetKind, RTS_UI32 ulOption) {
  (void)ulOption;  // the breakpoints it names come with the breakpoint services
  // The range check relies on APP_RESET_ORIGIN_DEVICE being the highest kind. The reset then stops
  // the application, prepares the tasks, takes the children along, runs GlobalExit and leaves
  // GlobalInit or the deletion to AppResetFinish.
  if (pApp == nullptr || ulResetKind > APP_RESET_ORIGIN_DEVICE || !Has(pApp, APP_OP_STATE_PROGRAM_LOADED))
    return ERR_PARAMETER;
  const bool origin = ulResetKind == APP_RESET_ORIGIN || ulResetKind == APP_RESET_ORIGIN_DEVICE;
  // This exception can't be reset away, so the answer comes before anything is stopped or cleared.
  if (Has(pApp, APP_OP_STATE_EXCEPTION) && pApp->ulExceptionCode == RTSEXCPT_UNRESOLVED_EXTREFS) return ERR_FAILED;
  // A warm reset keeps the retains, which is no option when they don't match the program. Cold and
  // origin resets initialise them and so may go on.
  if (ulResetKind == APP_RESET_WARM && Has(pApp, APP_OP_STATE_RETAIN_MISMATCH)) return ERR_UNAVAILABLE;
  char denier[32] = {};
  CMPID denierId = 0;
  // An origin reset of the device asks for the plain reset operation, and only a denial by
  // CmpDevice counts for it; a denial by another component is ignored. For the other kinds any
  // denial ends the reset.
  if (!OperationAllowed(ulResetKind == APP_RESET_ORIGIN ? APP_OPERATION_RESET_ORIGIN : APP_OPERATION_RESET, denier,
                        &denierId) &&
      (ulResetKind != APP_RESET_ORIGIN_DEVICE || denierId == CMPID_CmpDevice)) {
    LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR | LOG_USER_NOTIFY, ERR_FAILED, kInfoReset,
           "Reset denied on [<app>%s</app>] from <cmp>%s</cmp>. Check log message for details.", pApp->szName, denier);
    return ERR_OPERATION_DENIED;
  }
  // Checked before any state changes, because AppResetFinish would refuse an application without
  // GlobalInit only after it had been stopped.
  if (AppGetGlobalInit(pApp) == nullptr) return ERR_APP_NO_PROGRAM;
  // The unsigned difference stays right when the millisecond counter wraps: from 0xFFFFFFF0 to
  // 0x10 it gives 32. When the time is up, the reset goes on although the cycle hasn't ended.
  const RTS_UI32 waitStart = SysTimeGetMs();
  while (Has(pApp, APP_OP_STATE_SINGLE_CYCLE) &&
         SysTimeGetMs() - waitStart < static_cast<RTS_UI32>(g_app.iWaitForStopTimeoutMs))
    SysTaskWaitSleep(nullptr, kSingleCycleStepMs);

  // From here on, every early return must clear RESET again, or the application would look as if
  // it were still being reset.
  AppSetOperatingState(pApp, APP_OP_STATE_RESET);
  const RTS_UI32 state = AppGetState(pApp, nullptr);
  if (state == APP_STATE_STOP || state == APP_STATE_RUN || origin)
    AppSetOperatingState(pApp, APP_OP_STATE_OUTPUTS_INIT);
  // The stop must succeed before anything is reset; on failure only the flags are taken back.
  RTS_RESULT result = AppStopApplication(pApp, APP_DEFAULT_TIMEOUT, APP_STOP_REASON_RESET);
  if (result != ERR_OK) {
    AppClearOperatingState(pApp, APP_OP_STATE_RESET | APP_OP_STATE_OUTPUTS_INIT);
    return result;
  }
  if (origin) {
    // An origin reset ends in deletion, so the handlers that may forbid it are asked now, before
    // the tasks are prepared and forced values released. After a refusal the application stays
    // stopped.
    EVTPARAM_CmpApp_DeleteAllowed allowed{pApp, 0, 0};
    AppPost(EVT_AppDeleteAllowed, EVTPARAMID_CmpApp_DeleteAllowed, EVTVERSION_CmpApp_DeleteAllowed, &allowed);
    if (allowed.bRefuse) {
      AppClearOperatingState(pApp, APP_OP_STATE_RESET | APP_OP_STATE_OUTPUTS_INIT);
      return ERR_UNAVAILABLE;
    }
  }
  Profile(pApp, "ResetProfiler[app=%s]: Before IecTasksPrepareReset()");
  result = IecTaskPrepareReset(pApp, origin ? 1 : 0);
  Profile(pApp, "ResetProfiler[app=%s]: Before IecTasksPrepareReset()");
  if (result != ERR_OK) {
    AppClearOperatingState(pApp, APP_OP_STATE_RESET | APP_OP_STATE_OUTPUTS_INIT);
    return result;
  }
  PostReset(EVT_AppResetPrepare, pApp, ulResetKind);
  AppReleaseAllForceValues(pApp, 0);
  pApp->iDebugTask = -1;
  // Cleared only now, after the stop, which tests the exception flag to keep the original
  // exception. A failure of the outputs cycle below can then raise a fresh one.
  AppClearOperatingState(pApp, APP_OP_STATE_EXCEPTION | APP_OP_STATE_RETAIN_MISMATCH);

  // Must be balanced on every way out below. A count left behind would make a later reset of a
  // single child believe its parent's reset is running, and its GlobalInit would not be run.
  s_iResetsRunning.fetch_add(1);
  if (pApp->pParent == nullptr)
    ForEachId(Snapshot([pApp](APPLICATION* app) { return app->pParent == pApp; }),
              [&](APPLICATION* child) { AppReset(child, ulResetKind, ulOption); });
  // A failed outputs cycle doesn't end the reset: GlobalExit and the finish still run, and
  // ERR_EXCEPTION is kept as the final result.
  if (InitOutputs(pApp) != ERR_OK) {
    AppGenerateException(pApp, RTSEXCPT_IOUPDATE_ERROR);
    result = ERR_EXCEPTION;
  }
  if (Has(pApp, APP_OP_STATE_OUTPUTS_INIT)) AppClearOperatingState(pApp, APP_OP_STATE_OUTPUTS_INIT);

  // An origin reset skips GlobalExit here; its AppResetFinish calls AppExitApplication instead.
  if (!origin) {
    AppSetOperatingState(pApp, APP_OP_STATE_EXIT);
    if (void (*pfExit)(void*) = AppGetGlobalExit(pApp)) {
      Profile(pApp, "ResetProfiler[app=%s]: Before GlobalExit()");
      if (!CallGuarded(pApp, pfExit, nullptr, 0, kInfoGlobalExit, "GlobalExit")) {
        AppClearOperatingState(pApp, APP_OP_STATE_EXIT | APP_OP_STATE_RESET);
        s_iResetsRunning.fetch_sub(1);
        return ERR_FAILED;
      }
      Profile(pApp, "ResetProfiler[app=%s]: After GlobalExit()");
    }
    AppClearOperatingState(pApp, APP_OP_STATE_EXIT);
  }
  // A child reset by its parent: the parent counts to 1, the child to 2, and the child sees 1 left
  // here, so it leaves its finish to the parent. A child reset alone goes from 1 to 0 and finishes
  // itself.
  const RTS_I32 running = s_iResetsRunning.fetch_sub(1) - 1;
  // A child's GlobalInit runs once its parent's reset is through; the
  // parent's finish then finishes its children.
  RTS_RESULT finish = ERR_OK;
  if (pApp->pParent == nullptr) {
    // The children's ids are taken before the parent finishes, because an origin finish deletes
    // the parent's record and pApp must not be used to find them afterwards.
    const std::vector<RTS_I32> children = Snapshot([pApp](APPLICATION* app) { return app->pParent == pApp; });
    finish = AppResetFinish(pApp, ulResetKind);
    ForEachId(children, [&](APPLICATION* child) {
      const RTS_RESULT r = AppResetFinish(child, ulResetKind);
      if (finish == ERR_OK) finish = r;
    });
  } else if (running == 0) {
    finish = AppResetFinish(pApp, ulResetKind);
  }
  if (result == ERR_OK) result = finish;
  SysFileSetIecFilePath("");
  return result;
}

RTS_RESULT AppResetFinish(APPLICATION* pApp, RTS_UI32 ulResetKind) {
  if (pApp == nullptr) return ERR_PARAMETER;
  void (*pfInit)(void*) = AppGetGlobalInit(pApp);
  if (pfInit == nullptr) return ERR_APP_NO_PROGRAM;
  if (ulResetKind > APP_RESET_ORIGIN_DEVICE) return ERR_PARAMETER;
  const bool origin = ulResetKind == APP_RESET_ORIGIN || ulResetKind == APP_RESET_ORIGIN_DEVICE;
  IEC_GLOBAL_INIT_PARAMS init{};
  // Only a warm reset passes 0 and lets GlobalInit leave the retains alone; cold passes 1.
  init.bInitRetains = ulResetKind != APP_RESET_WARM ? 1 : 0;
  if (!origin) {
    // Zeroing has to come before GlobalInit, which writes the initial values; the other way round
    // it would wipe them.
    ZeroSegment(pApp, kSegmentClearedAtReset);
    // After an exception in GlobalInit the RESET flag is cleared, but no ResetDone event is
    // posted.
    if (!CallGuarded(pApp, pfInit, &init, sizeof init, kInfoGlobalInit, "GlobalInit")) {
      AppClearOperatingState(pApp, APP_OP_STATE_RESET);
      return ERR_FAILED;
    }
    IecTaskAfterReset(pApp, 0);
    AppClearOperatingState(pApp, APP_OP_STATE_RESET);
    PostReset(EVT_AppResetDone, pApp, ulResetKind);
    return ERR_OK;
  }
  AppClearOperatingState(pApp, APP_OP_STATE_RESET);
  // Posted before the exit and deletion, because the event carries pApp and its handlers need a
  // record that still exists.
  PostReset(EVT_AppResetDone, pApp, ulResetKind);
  const RTS_RESULT exited = AppExitApplication(pApp, APP_DELETE_REASON_RESET_ORIGIN, APP_DEFAULT_TIMEOUT);
  // If the exit fails, both the boot project and the record are kept.
  if (exited != ERR_OK) return exited;
  // The boot project is found through the record, so it has to go first.
  AppDeleteBootproject(pApp);
  return AppDeleteApplication(pApp, APP_DELETE_REASON_RESET_ORIGIN);
}

RTS_RESULT AppResetAllApplications(RTS_UI32 ulResetKind) {
  PostReset(EVT_AppResetAllPrepare, nullptr, ulResetKind);
  RTS_RESULT last = ERR_OK;
  // Only top-level applications are listed, as AppReset takes the children along. Unlike the stop
  // of all applications, this returns the last failure, not the first.
  ForEachId(Snapshot([](APPLICATION* app) { return app->pParent == nullptr; }), [&](APPLICATION* app) {
    const RTS_RESULT result = AppReset(app, ulResetKind, 0);
    if (result != ERR_OK && ulResetKind == APP_RESET_ORIGIN_DEVICE) {
      AppExitApplication(app, APP_DELETE_REASON_RESET_ORIGIN, APP_DEFAULT_TIMEOUT);
      AppDeleteApplication(app, APP_DELETE_REASON_RESET_ORIGIN);
    }
    if (result != ERR_OK) last = result;
  });
  // The device back at its origin keeps no retain data. An application that
  // could not be deleted keeps its segments, which its code still uses.
  if (ulResetKind == APP_RESET_ORIGIN_DEVICE && AppGetFirstApp(nullptr) == nullptr) RetainClearAll();
  // Posted even when some resets failed; the failure shows only in the returned result.
  PostReset(EVT_AppResetAllDone, nullptr, ulResetKind);
  return last;
}

}  // extern "C"
