// Supervisor of vital operations: the operation list, alive signals, the
// check and its report, and the supervision of the communication cycle.
#include "CmpSupervisor.h"

#include <atomic>

#include "CMUtils.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpSettings.h"
#include "CmpSupervisorInternal.h"
#include "SysSem.h"
#include "SysTime.h"

namespace {

// Keeps a pool of operation records, each keyed by component and operation ID, and works out which
// enabled ones have failed. Owners register a record, enable it and then report it alive or dead.
// SupervisorCheck compares the last report with the time-out, and when the counts differ from
// s_lastState it logs the list and posts an event. Calls that take a handle hold the pool's lock
// through OperationRef, while those that walk the list hold it through MemPoolScope.
// SupervisorInit must precede SupervisorInit2, because the latter registers the communication
// cycle as an operation in the same pool.
constexpr RTS_UI32 kStaticOperations = 5;
constexpr RTS_I32 kDefaultCommCycleTimeoutS = 60;
constexpr RTS_UI64 kUsPerSecond = 1000000u;
// Upper bound on the description characters written to the log; the stored string itself is not
// shortened.
constexpr RTS_SIZE kDescriptionLength = 127;

// Backing storage for the pool, sized for kStaticOperations records. The 8-byte alignment suits
// the 64-bit times inside a record.
alignas(8) RTS_UI8 s_poolMemory[MEMPOOL_STATIC_SIZE(kStaticOperations, sizeof(SUPERVISOR_OPERATION))];
// An invalid handle means not initialised, and the public calls test for that first. The release
// store in SupervisorInit pairs with the acquire load in Pool(), so a thread that sees the handle
// also sees the finished pool.
std::atomic<RTS_HANDLE> s_pool{RTS_INVALID_HANDLE};

// The counts last posted, and the one check allowed to post at a time.
SUPERVISOR_STATE s_lastState;
// Number of checks in progress. The check that raises it from 0 evaluates time-outs; one that
// finds it above 0 only counts.
std::atomic<RTS_I32> s_checking{0};

// Stays invalid when the event could not be created; PostState then does nothing and supervision
// goes on without notifications.
RTS_HANDLE s_event = RTS_INVALID_HANDLE;
LOG_CMP_FILTER s_logFilter{STD_LOGGER, CMPID_CmpSupervisor, LOG_SETTINGS_FILTER, LOG_SETTINGS_MASK};

RTS_HANDLE s_commCycle = RTS_INVALID_HANDLE;
// Tells the first communication cycle, which enables the operation, from later ones, which only
// report it alive.
bool s_commCycleEnabled = false;

RTS_HANDLE Pool() { return s_pool.load(std::memory_order_acquire); }

SUPERVISOR_OPERATION* FirstOperation(RTS_HANDLE hPool) {
  return static_cast<SUPERVISOR_OPERATION*>(MemPoolGetFirstUsedBlock(hPool, nullptr));
}
SUPERVISOR_OPERATION* NextOperation(RTS_HANDLE hPool, SUPERVISOR_OPERATION* pOperation) {
  return static_cast<SUPERVISOR_OPERATION*>(MemPoolGetNextUsedBlock(hPool, pOperation, nullptr));
}

// A validated operation handle: a live record of the pool, which stays locked
// for the lifetime of this object, so that the record cannot be unregistered
// meanwhile.
class OperationRef {
 public:
  // Tells three failures apart: no pool, the invalid handle value, and a handle that is null or no
  // block of this pool. There is no separate lock call: the destructor's unlock balances the
  // successful MemPoolIsValidBlock, so pool_ may be set on that path only.
  explicit OperationRef(RTS_HANDLE hOperation) {
    RTS_HANDLE pool = Pool();
    if (pool == RTS_INVALID_HANDLE) {
      result_ = ERR_NOT_INITIALISED;
    } else if (hOperation == RTS_INVALID_HANDLE) {
      result_ = ERR_INVALID_HANDLE;
    } else if (hOperation == nullptr || MemPoolIsValidBlock(pool, hOperation) != ERR_OK) {
      result_ = ERR_PARAMETER;
    } else {
      pool_ = pool;
      operation_ = static_cast<SUPERVISOR_OPERATION*>(hOperation);
      result_ = ERR_OK;
    }
  }
  ~OperationRef() {
    // pool_ is still invalid after a failed validation, so nothing is unlocked that was not
    // locked.
    if (pool_ != RTS_INVALID_HANDLE) MemPoolUnlock(pool_);
  }
  OperationRef(const OperationRef&) = delete;
  OperationRef& operator=(const OperationRef&) = delete;

  RTS_RESULT result() const { return result_; }
  // Usable only after result() returned ERR_OK; otherwise the pointer is null.
  SUPERVISOR_OPERATION* operator->() const { return operation_; }
  SUPERVISOR_OPERATION* get() const { return operation_; }

 private:
  RTS_HANDLE pool_ = RTS_INVALID_HANDLE;
  SUPERVISOR_OPERATION* operation_ = nullptr;
  RTS_RESULT result_ = ERR_PARAMETER;
};

// Sets the last alive time to *pullTimeUs or now.
RTS_RESULT StoreAliveTime(SUPERVISOR_OPERATION* pOperation, const RTS_UI64* pullTimeUs) {
  RTS_UI64 now = 0;
  if (pullTimeUs) {
    now = *pullTimeUs;
  } else if (SysTimeGetUs(&now) != ERR_OK) {
    return ERR_UNAVAILABLE;
  }
  // The reader in CountOperations takes the same semaphore, so a 64-bit time is never seen half
  // written on a 32-bit target.
  SysSemScope lock(pOperation->hSem);
  pOperation->ullLastAliveUs = now;
  return ERR_OK;
}

// Counts the operations; with a time, first marks the ones whose time-out
// has passed as failed. Under the pool's lock.
SUPERVISOR_STATE CountOperations(RTS_HANDLE hPool, const RTS_UI64* pullNowUs) {
  SUPERVISOR_STATE state{0, 0, 0};
  for (SUPERVISOR_OPERATION* op = FirstOperation(hPool); op; op = NextOperation(hPool, op)) {
    state.ulTotal++;
    if (!op->bEnable) continue;
    state.ulEnabled++;
    // A time-out of 0 means no time check: such an operation fails only through
    // SupervisorOperationDead. One that is already not alive needs no second look and stays failed
    // until it is reported alive or enabled again.
    if (pullNowUs && op->bAlive && op->ullTimeoutUs != 0) {
      RTS_UI64 last;
      {
        SysSemScope lock(op->hSem);
        last = op->ullLastAliveUs;
      }
      // The first comparison protects the unsigned subtraction: an alive signal may carry a later
      // time than the check's, and the difference would wrap to a huge value. With a time-out of
      // 1000000 and a last signal at 5000000, a check at 6000000 still passes, and one at 6000001
      // marks the operation failed.
      if (last<*pullNowUs&& * pullNowUs - last> op->ullTimeoutUs) {
        op->bAlive = 0;
        op->ulFlags |= SUPERVISOR_FLAG_FAILED;
      }
    }
    // Also catches operations marked just above, so a time-out shows in the counts of the same
    // check that finds it.
    if (!op->bAlive) state.ulFailed++;
  }
  return state;
}

// The list of all operations in the log, under the pool's lock.
void LogOperations(RTS_HANDLE hPool) {
  long index = 0;
  for (SUPERVISOR_OPERATION* op = FirstOperation(hPool); op; op = NextOperation(hPool, op), index++) {
    if (index == 0) LogAddFiltered(s_logFilter, LOG_DEBUG, 0, 0, "--- SupervisorOperations ---");
    // The same condition that CountOperations uses for ulFailed, so the entries marked here match
    // the failed count.
    const bool failed = op->bEnable && !op->bAlive;
    const RTS_UI32 logClass = failed ? LOG_ERROR : LOG_DEBUG;
    const char* suffix = failed ? " [FAILED]" : "";
    if (op->ulFlags & SUPERVISOR_FLAG_WATCHDOG) {
      LogAddFiltered(s_logFilter, logClass, 0, 0,
                     "[%ld] [WATCHDOG]: CmpID=0x%08x, ID=0x%x, enable=%ld, alive=%ld, timeout=%llu%s", index, op->CmpId,
                     op->ulOperationId, static_cast<long>(op->bEnable), static_cast<long>(op->bAlive),
                     static_cast<unsigned long long>(op->ullTimeoutUs), suffix);
    } else {
      LogAddFiltered(s_logFilter, logClass, 0, 0,
                     "[%ld] Operation: CmpID=0x%08x, ID=0x%x, enable=%ld, alive=%ld, timeout=%llu%s", index, op->CmpId,
                     op->ulOperationId, static_cast<long>(op->bEnable), static_cast<long>(op->bAlive),
                     static_cast<unsigned long long>(op->ullTimeoutUs), suffix);
    }
    // The precision limits how much of the string is read, and must be an int for the format's
    // asterisk. A null description is logged as empty text.
    LogAddFiltered(s_logFilter, logClass, 0, 0, "\t   Description=%.*s", static_cast<int>(kDescriptionLength),
                   op->pszDescription ? op->pszDescription : "");
  }
}

void PostState(const SUPERVISOR_STATE& state) {
  if (s_event == RTS_INVALID_HANDLE) return;
  // The event receives a pointer to a local copy, so a callback that writes to it cannot alter the
  // caller's state.
  SUPERVISOR_STATE param = state;
  EventPostArgs(s_event, EVTPARAMID_SupervisorState, EVTVERSION_SupervisorState, &param);
}

bool SameState(const SUPERVISOR_STATE& a, const SUPERVISOR_STATE& b) {
  return a.ulEnabled == b.ulEnabled && a.ulFailed == b.ulFailed && a.ulTotal == b.ulTotal;
}

}  // namespace

extern "C" {

// The pair of component and operation ID must be unique; a second registration gets ERR_DUPLICATE
// and not the existing handle. The search and the append share one lock, so two threads cannot
// both add the same pair.
RTS_HANDLE SupervisorOperationRegister(RTS_UI32 ulOperationId, CMPID cmpId, const char* pszDescription,
                                       RTS_UI32 ulReserved, RTS_UI64 ullTimeoutUs, RTS_RESULT* pResult) {
  RTS_HANDLE pool = Pool();
  if (pool == RTS_INVALID_HANDLE) return CMUtlAnswer(pResult, ERR_NOT_INITIALISED, RTS_INVALID_HANDLE);
  MemPoolScope lock(pool);
  for (SUPERVISOR_OPERATION* op = FirstOperation(pool); op; op = NextOperation(pool, op)) {
    if (op->CmpId == cmpId && op->ulOperationId == ulOperationId)
      return CMUtlAnswer(pResult, ERR_DUPLICATE, RTS_INVALID_HANDLE);
  }
  RTS_RESULT result = ERR_OK;
  auto* op = static_cast<SUPERVISOR_OPERATION*>(MemPoolGetBlock2(pool, 1, SUPERVISOR_COMPONENT_NAME, &result));
  if (!op) return CMUtlAnswer(pResult, result, RTS_INVALID_HANDLE);
  op->CmpId = cmpId;
  op->ulOperationId = ulOperationId;
  // Only the pointer is stored and LogOperations reads it later, so the string must stay valid
  // until the operation is unregistered.
  op->pszDescription = pszDescription;
  op->ulReserved = ulReserved;
  op->ullTimeoutUs = ullTimeoutUs;
  op->hSem = SysSemCreate(&result);
  if (op->hSem == RTS_INVALID_HANDLE || result != ERR_OK) {
    // The block is not yet in the used list, so returning it to the pool is all the undoing it
    // needs.
    MemPoolPutBlock(op);
    return CMUtlAnswer(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  }
  // Appended last: a walk over the list finds only records with their fields and semaphore in
  // place.
  MemPoolAppendUsedBlock(op);
  return CMUtlAnswer(pResult, ERR_OK, static_cast<RTS_HANDLE>(op));
}

RTS_RESULT SupervisorOperationUnregister(RTS_HANDLE hOperation) {
  OperationRef op(hOperation);
  if (op.result() != ERR_OK) return op.result();
  // The semaphore goes first because its handle lives in the block, which is given back two lines
  // below. The pool's lock keeps a check from using either meanwhile.
  SysSemDelete(op->hSem);
  MemPoolRemoveUsedBlock(op.get());
  MemPoolPutBlock(op.get());
  return ERR_OK;
}

// Enabling twice is refused with ERR_WRONG_STATE and does not refresh the alive time.
RTS_RESULT SupervisorOperationEnable(RTS_HANDLE hOperation) {
  OperationRef op(hOperation);
  if (op.result() != ERR_OK) return op.result();
  if (op->bEnable) return ERR_WRONG_STATE;
  // Starts the time-out afresh, so time spent disabled does not count against the operation. It
  // comes before the state changes, so an unreadable clock leaves the operation disabled.
  if (op->ullTimeoutUs != 0 && StoreAliveTime(op.get(), nullptr) != ERR_OK) return ERR_UNAVAILABLE;
  op->bAlive = 1;
  op->ulFlags &= ~SUPERVISOR_FLAG_ALIVE_CLEARS;
  op->bEnable = 1;
  return ERR_OK;
}

RTS_RESULT SupervisorOperationDisable(RTS_HANDLE hOperation) {
  OperationRef op(hOperation);
  if (op.result() != ERR_OK) return op.result();
  if (!op->bEnable) return ERR_WRONG_STATE;
  op->bEnable = 0;
  return ERR_OK;
}

// A caller may pass the time of the signal itself; null means now. Without a time-out the time is
// neither stored nor needed, and the call only sets the alive state.
RTS_RESULT SupervisorOperationAlive(RTS_HANDLE hOperation, const RTS_UI64* pullTimeUs) {
  OperationRef op(hOperation);
  if (op.result() != ERR_OK) return op.result();
  if (!op->bEnable) return ERR_WRONG_STATE;
  if (op->ullTimeoutUs != 0 && StoreAliveTime(op.get(), pullTimeUs) != ERR_OK) return ERR_UNAVAILABLE;
  op->bAlive = 1;
  op->ulFlags &= ~SUPERVISOR_FLAG_ALIVE_CLEARS;
  return ERR_OK;
}

// Fails the operation without waiting for its time-out. The event follows from the next evaluating
// check, not from this call.
RTS_RESULT SupervisorOperationDead(RTS_HANDLE hOperation) {
  OperationRef op(hOperation);
  if (op.result() != ERR_OK) return op.result();
  if (!op->bEnable) return ERR_WRONG_STATE;
  op->bAlive = 0;
  op->ulFlags |= SUPERVISOR_FLAG_FAILED;
  return ERR_OK;
}

RTS_RESULT SupervisorOperationSetTimeout(RTS_HANDLE hOperation, RTS_UI64 ullTimeoutUs) {
  OperationRef op(hOperation);
  if (op.result() != ERR_OK) return op.result();
  // The time-out can change only while disabled; the next enable then stores a new start time to
  // measure it from.
  if (op->bEnable) return ERR_WRONG_STATE;
  op->ullTimeoutUs = ullTimeoutUs;
  return ERR_OK;
}

RTS_HANDLE SupervisorOperationFind(RTS_UI32 ulOperationId, CMPID cmpId, RTS_RESULT* pResult) {
  RTS_HANDLE pool = Pool();
  if (pool == RTS_INVALID_HANDLE) return CMUtlAnswer(pResult, ERR_NOT_INITIALISED, RTS_INVALID_HANDLE);
  MemPoolScope lock(pool);
  for (SUPERVISOR_OPERATION* op = FirstOperation(pool); op; op = NextOperation(pool, op)) {
    if (op->CmpId == cmpId && op->ulOperationId == ulOperationId)
      return CMUtlAnswer(pResult, ERR_OK, static_cast<RTS_HANDLE>(op));
  }
  return CMUtlAnswer(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
}

RTS_HANDLE SupervisorOperationGetFirst(RTS_RESULT* pResult) {
  RTS_HANDLE pool = Pool();
  if (pool == RTS_INVALID_HANDLE) return CMUtlAnswer(pResult, ERR_NOT_INITIALISED, RTS_INVALID_HANDLE);
  MemPoolScope lock(pool);
  SUPERVISOR_OPERATION* op = FirstOperation(pool);
  return op ? CMUtlAnswer(pResult, ERR_OK, static_cast<RTS_HANDLE>(op))
            : CMUtlAnswer(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
}

// The lock is not held between GetFirst and GetNext, so the handle is validated anew each time. If
// that operation was unregistered in between, the walk ends with an error, whereas ERR_NO_OBJECT
// marks the regular end of the list.
RTS_HANDLE SupervisorOperationGetNext(RTS_HANDLE hOperation, RTS_RESULT* pResult) {
  OperationRef op(hOperation);
  if (op.result() != ERR_OK) return CMUtlAnswer(pResult, op.result(), RTS_INVALID_HANDLE);
  SUPERVISOR_OPERATION* next = NextOperation(Pool(), op.get());
  return next ? CMUtlAnswer(pResult, ERR_OK, static_cast<RTS_HANDLE>(next))
              : CMUtlAnswer(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
}

SUPERVISOR_OPERATION* SupervisorOperationGetEntry(RTS_HANDLE hOperation, RTS_RESULT* pResult) {
  OperationRef op(hOperation);
  // After a failed validation get() is null, so the caller receives a null entry along with the
  // error.
  return CMUtlAnswer(pResult, op.result(), op.get());
}

// Both early returns come before s_checking is raised, so a failed call cannot block later
// evaluations.
RTS_RESULT SupervisorCheck(SUPERVISOR_STATE* pState, RTS_UI32 bCopy) {
  RTS_HANDLE pool = Pool();
  if (pool == RTS_INVALID_HANDLE) return ERR_NOT_INITIALISED;
  RTS_UI64 now = 0;
  if (SysTimeGetUs(&now) != ERR_OK) return ERR_UNAVAILABLE;
  // Only the first of concurrent checks evaluates; the others count.
  const bool evaluating = s_checking.fetch_add(1, std::memory_order_acq_rel) == 0;
  SUPERVISOR_STATE state;
  bool changed = false;
  {
    MemPoolScope lock(pool);
    // A check that is not evaluating passes no time, so its result may omit a time-out that has
    // passed but is not yet marked.
    state = CountOperations(pool, evaluating ? &now : nullptr);
    if (evaluating && !SameState(state, s_lastState)) {
      // Stored under the lock and before the post, so the same counts are not posted again by the
      // next check.
      s_lastState = state;
      changed = true;
      LogOperations(pool);
    }
  }
  // Outside the lock: the callbacks may register or unregister operations.
  if (changed) PostState(state);
  // Lowered only after the post, so a check started from a callback merely counts and cannot post
  // recursively.
  s_checking.fetch_sub(1, std::memory_order_acq_rel);
  if (bCopy && pState) *pState = state;
  return ERR_OK;
}

// Gives access to the counts kept by the last evaluating check that found a change, not to a fresh
// count. SupervisorOperationGetState2 counts anew but marks no time-outs.
SUPERVISOR_STATE* SupervisorOperationGetState(RTS_RESULT* pResult) {
  if (Pool() == RTS_INVALID_HANDLE) return CMUtlAnswer(pResult, ERR_NOT_INITIALISED, nullptr);
  return CMUtlAnswer(pResult, ERR_OK, &s_lastState);
}

RTS_RESULT SupervisorOperationGetState2(SUPERVISOR_STATE* pState) {
  RTS_HANDLE pool = Pool();
  if (pool == RTS_INVALID_HANDLE) return ERR_NOT_INITIALISED;
  if (!pState) return ERR_PARAMETER;
  MemPoolScope lock(pool);
  *pState = CountOperations(pool, nullptr);
  return ERR_OK;
}

// The lowercase functions are adapters: each takes its arguments from one structure, calls the
// function of the same name and writes the return value to Result. The structure pointer must not
// be null.
void supervisoroperationregister(supervisoroperationregister_struct* p) {
  p->Result = SupervisorOperationRegister(p->ulOperationId, p->CmpId, p->pszDescription, p->ulReserved, p->ullTimeoutUs,
                                          p->pResult);
}
void supervisoroperationunregister(supervisoroperationunregister_struct* p) {
  p->Result = SupervisorOperationUnregister(p->hOperation);
}
void supervisoroperationenable(supervisoroperationenable_struct* p) {
  p->Result = SupervisorOperationEnable(p->hOperation);
}
void supervisoroperationdisable(supervisoroperationdisable_struct* p) {
  p->Result = SupervisorOperationDisable(p->hOperation);
}
void supervisoroperationalive(supervisoroperationalive_struct* p) {
  p->Result = SupervisorOperationAlive(p->hOperation, p->pullTimeUs);
}
void supervisoroperationdead(supervisoroperationdead_struct* p) { p->Result = SupervisorOperationDead(p->hOperation); }
void supervisoroperationsettimeout(supervisoroperationsettimeout_struct* p) {
  p->Result = SupervisorOperationSetTimeout(p->hOperation, p->ullTimeoutUs);
}
void supervisoroperationgetentry(supervisoroperationgetentry_struct* p) {
  p->Result = SupervisorOperationGetEntry(p->hOperation, p->pResult);
}
void supervisoroperationgetfirst(supervisoroperationgetfirst_struct* p) {
  p->Result = SupervisorOperationGetFirst(p->pResult);
}
void supervisoroperationgetnext(supervisoroperationgetnext_struct* p) {
  p->Result = SupervisorOperationGetNext(p->hOperation, p->pResult);
}
void supervisoroperationgetstate(supervisoroperationgetstate_struct* p) {
  p->Result = SupervisorOperationGetState(p->pResult);
}
void supervisoroperationgetstate2(supervisoroperationgetstate2_struct* p) {
  p->Result = SupervisorOperationGetState2(p->pState);
}

}  // extern "C"

// Resets the counts and the check counter even when the pool already exists; a repeated call then
// keeps the pool and its operations.
RTS_RESULT SupervisorInit(void) {
  s_lastState = SUPERVISOR_STATE{0, 0, 0};
  s_checking.store(0);
  if (Pool() != RTS_INVALID_HANDLE) return ERR_OK;
  RTS_RESULT result = ERR_OK;
  RTS_HANDLE pool = MemPoolCreateStatic(sizeof(SUPERVISOR_OPERATION), sizeof s_poolMemory, s_poolMemory, &result);
  if (pool == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_NO_MEMORY;
  s_pool.store(pool, std::memory_order_release);
  return ERR_OK;
}

// Failing to register the operation or create the event does not stop the start-up: the handle
// concerned is set invalid, its users skip it, and the result is still ERR_OK.
RTS_RESULT SupervisorInit2(void) {
  RTS_RESULT result = ERR_OK;
  LogGetComponentFilter(&s_logFilter, STD_LOGGER, CMPID_CmpSupervisor, &result);
  RTS_I32 timeoutS = kDefaultCommCycleTimeoutS;
  SettgGetIntValue(SUPERVISOR_COMPONENT_NAME, "CommCycleTimeout", &timeoutS, kDefaultCommCycleTimeoutS, 0);
  // A negative time-out would be an enormous one: it switches the time check off.
  const RTS_UI64 timeoutUs = timeoutS > 0 ? static_cast<RTS_UI64>(timeoutS) * kUsPerSecond : 0;
  s_commCycleEnabled = false;
  s_commCycle = SupervisorOperationRegister(SUPERVISOR_OPERATION_COMM_CYCLE, CMPID_CmpSupervisor, "Comm Cycle", 0,
                                            timeoutUs, &result);
  if (s_commCycle == RTS_INVALID_HANDLE || result != ERR_OK) {
    s_commCycle = RTS_INVALID_HANDLE;
    LogAdd(STD_LOGGER, CMPID_CmpSupervisor, LOG_ERROR, result, 0,
           "SupervisorOperationRegister failed, CommCycle is not supervised");
  }
  s_event = EventCreate(EVT_SupervisorStateChanged, CMPID_CmpSupervisor, &result);
  if (result != ERR_OK) s_event = RTS_INVALID_HANDLE;
  return ERR_OK;
}

RTS_RESULT SupervisorCommCycle(void) {
  if (s_commCycle != RTS_INVALID_HANDLE) {
    if (!s_commCycleEnabled) {
      // Enabled by the first cycle and not at registration, so start-up time before the first
      // cycle cannot run into the time-out.
      SupervisorOperationEnable(s_commCycle);
      s_commCycleEnabled = true;
    } else {
      SupervisorOperationAlive(s_commCycle, nullptr);
    }
  }
  // The cycle makes the check itself only while no supervisor task reports running.
  if (!SupervisorTaskRunning()) SupervisorCheck(nullptr, 0);
  return ERR_OK;
}

RTS_RESULT SupervisorExit2(void) {
  if (s_commCycle != RTS_INVALID_HANDLE) {
    // Returns ERR_WRONG_STATE if no cycle ever enabled the operation; this is ignored, as
    // unregistering works in either state.
    SupervisorOperationDisable(s_commCycle);
    SupervisorOperationUnregister(s_commCycle);
    s_commCycle = RTS_INVALID_HANDLE;
  }
  s_commCycleEnabled = false;
  if (s_event != RTS_INVALID_HANDLE) EventDelete(s_event);
  s_event = RTS_INVALID_HANDLE;
  return ERR_OK;
}

RTS_RESULT SupervisorExit(void) {
  // Withdraws the handle before taking the pool apart, so calls that start from now on get
  // ERR_NOT_INITIALISED. A second exit finds the invalid handle and returns at once.
  RTS_HANDLE pool = s_pool.exchange(RTS_INVALID_HANDLE, std::memory_order_acq_rel);
  if (pool == RTS_INVALID_HANDLE) return ERR_OK;
  // Operations their owners left registered.
  for (SUPERVISOR_OPERATION* op; (op = FirstOperation(pool)) != nullptr;) {
    SysSemDelete(op->hSem);
    MemPoolRemoveUsedBlock(op);
    MemPoolPutBlock(op);
  }
  MemPoolDelete(pool, SUPERVISOR_COMPONENT_NAME);
  return ERR_OK;
}
