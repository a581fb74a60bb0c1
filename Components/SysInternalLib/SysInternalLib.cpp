// SysInternalLib: copies and comparisons, the controlled system time,
// atomics, trycatch and the component's stage work.
#include "SysInternalLib.h"

#include <string.h>

#include "CMUtils.h"
#include "CmpApp.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "SysCpuHandling.h"
#include "SysExcept.h"
#include "SysInternalLibInternal.h"
#include "SysTime.h"

RTS_UI32 (*g_pfSysInternalLibGetMs)(void) = SysTimeGetMs;

namespace {

// The channel server's event for a closed channel.
constexpr CMPID kCmpIdChannelServer = 0xA;
constexpr EVENTID kEvtChannelClosed = 0x10001;

// Freezing (lockedMs not 0) or shifting (offsetMs not 0) get__time for a
// duration from a start. Shared by all tasks without a lock, as IEC code
// reads the time in every cycle.
struct TimeControl {
  RTS_UI32 startMs;
  RTS_UI32 durationMs;
  RTS_UI32 offsetMs;
  RTS_UI32 lockedMs;
};
TimeControl s_time = {};

// The exception trycatch logged last; the same one again is not logged.
struct LoggedException {
  RTS_UI32 code;
  SYSCPU_CONTEXT context;
};
LoggedException s_lastLogged = {};

RTS_HANDLE s_hChannelClosed = RTS_INVALID_HANDLE;

void ForgetLoggedException(EVENT_POST_PARAM*) { s_lastLogged = LoggedException{}; }

void LogException(RTS_UI32 code, const SYSCPU_CONTEXT& context) {
  char name[32];
  SysExceptConvertToString(code, name, sizeof name);
  RTS_UI16 area = 0;
  RTS_UI32 offset = 0;
  const APPLICATION* app = AppLocateAddress(reinterpret_cast<const void*>(context.Pc), &area, &offset);
  if (app != nullptr) {
    LogAdd(STD_LOGGER, CMPID_SysInternalLib, LOG_EXCEPTION, ERR_FAILED, 1,
           "*EXCEPTION* App=[<app>%s</app>], Exception=[<excpt>%s</excpt>]", app->szName, name);
    LogAdd(STD_LOGGER, CMPID_SysInternalLib, LOG_EXCEPTION, ERR_FAILED, 1,
           "*SOURCEPOSITION* App=[<app>%s</app>] area=<area>%d</area>, offset=<off>%ld</off>", app->szName, area,
           static_cast<long>(offset));
    return;
  }
  LogAdd(STD_LOGGER, CMPID_SysInternalLib, LOG_EXCEPTION, ERR_FAILED, 1,
         "*EXCEPTION* Address=[16#%lX], Exception=[<excpt>%s</excpt>]", static_cast<unsigned long>(context.Pc), name);
}

}  // namespace

// ---- Stage work ----------------------------------------------------------------

RTS_RESULT SysInternalLibInit(void) {
  s_time = TimeControl{};
  s_lastLogged = LoggedException{};
  return ERR_OK;
}

RTS_RESULT SysInternalLibInit3(void) {
  RTS_RESULT result = ERR_OK;
  s_hChannelClosed = EventOpen(kEvtChannelClosed, kCmpIdChannelServer, &result);
  // Without the channel server there is no channel to close.
  if (result == ERR_OK) EventRegisterCallbackFunction(s_hChannelClosed, ForgetLoggedException, 0);
  else s_hChannelClosed = RTS_INVALID_HANDLE;
  return ERR_OK;
}

RTS_RESULT SysInternalLibExit3(void) {
  if (s_hChannelClosed != RTS_INVALID_HANDLE) {
    EventUnregisterCallbackFunction(s_hChannelClosed, ForgetLoggedException);
    EventClose(s_hChannelClosed);
  }
  s_hChannelClosed = RTS_INVALID_HANDLE;
  return ERR_OK;
}

void SysInternalLibRaise(RTS_UI32 ulException) {
  SysExceptGenerateException(SYSEXCEPT_CALLING_TASK, ulException, SYSEXCEPT_KIND_RUNTIME, SYSCPU_CONTEXT{}, 1);
}

// ---- Exports -----------------------------------------------------------------

extern "C" {

void __memcopy(__memcopy_struct* p) {
  // Overlapping blocks are copied as if through a buffer.
  if (p->ulSize != 0) memmove(p->pDest, p->pSrc, p->ulSize);
  p->Result = p->pDest;
}

void __memset(__memset_struct* p) { sysmemset(p); }

void __stringcompare(__stringcompare_struct* p) {
  // A missing text compares as the empty one.
  const auto* a = reinterpret_cast<const unsigned char*>(p->psz1 != nullptr ? p->psz1 : "");
  const auto* b = reinterpret_cast<const unsigned char*>(p->psz2 != nullptr ? p->psz2 : "");
  while (*a != 0 && *a == *b) {
    a++;
    b++;
  }
  p->Result = static_cast<RTS_I32>(*a) - static_cast<RTS_I32>(*b);
}

void __wstringcompare(__wstringcompare_struct* p) {
  p->Result = 0;
  const RTS_WCHAR* a = p->pwsz1;
  const RTS_WCHAR* b = p->pwsz2;
  if (a == nullptr || b == nullptr) return;
  while (*a != 0 && *a == *b) {
    a++;
    b++;
  }
  p->Result = static_cast<RTS_I32>(*a) - static_cast<RTS_I32>(*b);
}

void get__time(get__time_struct* p) {
  const RTS_UI32 now = g_pfSysInternalLibGetMs();
  if (s_time.lockedMs != 0) {
    if (now - s_time.startMs <= s_time.durationMs) {
      p->Result = s_time.lockedMs;
      return;
    }
    s_time.lockedMs = s_time.durationMs = s_time.startMs = 0;
  }
  if (s_time.offsetMs != 0) {
    if (now - s_time.startMs <= s_time.durationMs) {
      p->Result = now + s_time.offsetMs;
      return;
    }
    s_time.offsetMs = s_time.durationMs = s_time.startMs = 0;
  }
  p->Result = now;
}

void get__ltime(get__ltime_struct* p) {
  RTS_UI64 ns = 0;
  SysTimeGetNs(&ns);
  p->Result = ns;
}

void systimelock(systimelock_struct* p) {
  s_time.lockedMs = p->ulTime;
  s_time.durationMs = p->ulDuration;
  s_time.startMs = g_pfSysInternalLibGetMs();
  p->Result = ERR_OK;
}

void systimeunlock(systimeunlock_struct* p) {
  s_time.lockedMs = s_time.durationMs = s_time.startMs = 0;
  p->Result = ERR_OK;
}

void systimeset(systimeset_struct* p) {
  const RTS_UI32 now = g_pfSysInternalLibGetMs();
  s_time.offsetMs = p->ulTime - now;
  s_time.durationMs = p->ulDuration;
  s_time.startMs = now;
  p->Result = ERR_OK;
}

void systimeunset(systimeunset_struct* p) {
  s_time.offsetMs = s_time.durationMs = s_time.startMs = 0;
  p->Result = ERR_OK;
}

void exchange__and__add(exchange__and__add_struct* p) {
  const RTS_I32 after = SysCpuAtomicAdd(p->piAddress, p->iAdd, nullptr);
  p->Result = static_cast<RTS_I32>(static_cast<RTS_UI32>(after) - static_cast<RTS_UI32>(p->iAdd));
}

void test__and__set(test__and__set_struct* p) { p->Result = SysCpuTestAndSet(p->pulAddress, 0); }

void compare__and__swap(compare__and__swap_struct* p) {
  p->Result = SysCpuAtomicCompareAndSwap(p->pulAddress, &p->ulNew, &p->ulCompare, sizeof(RTS_UI32)) == ERR_OK;
}

void int64__atomicread(int64__atomicread_struct* p) {
  p->Result = static_cast<RTS_I64>(SysCpuAtomicRead64(p->pAddress, nullptr));
}

void real64__atomicread(real64__atomicread_struct* p) { p->Result = SysCpuAtomicReadReal64(p->pAddress, nullptr); }

void int64__atomicwrite(int64__atomicwrite_struct* p) {
  p->Result = SysCpuAtomicWrite64(p->pAddress, static_cast<RTS_UI64>(p->llValue));
}

void real64__atomicwrite(real64__atomicwrite_struct* p) { p->Result = SysCpuAtomicWriteReal64(p->pAddress, p->dValue); }

void trycatch(trycatch_struct* p) {
  if (p->pulException != nullptr) *p->pulException = 0;
  p->Result = 0;
  void* block = p->pInstance;
  if (p->ulFlags & TRYCATCH_FLAG_UNPROTECTED) {
    SysCpuCallIecFuncWithParams(p->pfFunction, &block, sizeof block);
    return;
  }
  SYSEXCEPT_FRAME frame;
  SysExceptCallIecFuncWithParams(&frame, p->pfFunction, &block, sizeof block);
  if (SysExceptCatch(&frame) != ERR_OK) return;
  const RTS_UI32 code = frame.ulException;
  // A fault that repeats in every cycle is logged once: only an exception
  // other than the last logged one, by its code or its place, is logged.
  // Either differing suffices, not only both: the same fault elsewhere is new.
  if (code != s_lastLogged.code || frame.context.Pc != s_lastLogged.context.Pc) {
    s_lastLogged = {code, frame.context};
    LogException(code, frame.context);
  }
  p->Result = code;
  if (p->pulException != nullptr) *p->pulException = code;
}

}  // extern "C"
