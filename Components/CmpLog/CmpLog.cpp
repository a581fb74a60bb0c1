// Logging, first form: the standard logger "PlcLog" on its ring of 500
// slots, fed to its back ends (the console by default) in the communication
// cycle and, from CH_EXIT3 on, at every entry. Entries written before the
// logger is created stay in the same ring without timestamp and are
// stamped when it is created.
#include "CmpLog.h"

#include <atomic>
#include <string.h>
#include <time.h>

#include "CMPComponent.h"
#include "CMTempStandIns.h"
#include "SysOut.h"
#include "SysTimeRtc.h"

namespace {

struct LogSlot {
  RTS_UI32 lock;      // bit 0 while the slot is being written
  RTS_UI32 sequence;  // +1 per completed write
  LOG_ENTRY entry;
};
static_assert(sizeof(LogSlot) == 160, "a ring slot is 160 bytes");

struct BackendSlot {
  CLASSID classId;  // 0 = free
  LOG_BACKEND_ITF* itf;  // null = not attached
  RTS_I32 readIndex;  // -1 = start at the oldest entry
};

struct Logger {
  LOG_OPTIONS options;
  RTS_UI64 creationTime;
  RTS_I32 writeIndex;
  RTS_I32 oldestIndex;  // -1 while the ring is empty
  RTS_UI32 numBackends;
  RTS_UI32 dumpBusy;
  LogSlot* ring;
  BackendSlot backends[LOG_MAX_BACKENDS];
};

LogSlot s_earlyRing[LOG_STD_MAX_ENTRIES];
// Constant-initialised, so that entries can be written before any
// constructor has run.
Logger s_stdLogger = {{{}, 0, 0, 0, LOG_STD_MAX_ENTRIES, 0, 0, nullptr}, 0, 0, -1, 0, 0, s_earlyRing,
                      {{0, nullptr, -1}, {0, nullptr, -1}, {0, nullptr, -1}}};
bool s_stdLoggerCreated = false;
bool s_attachAllowed = false;

template <typename T>
std::atomic_ref<T> Atomic(T& value) {
  return std::atomic_ref<T>(value);
}

RTS_I32 RingSize(const Logger* lg) { return lg->options.iMaxEntries; }

// The ring is always there; before the logger is created it is the early
// ring of 500 slots.
void ResetStdLogger() {
  memset(&s_stdLogger, 0, sizeof(s_stdLogger));
  memset(s_earlyRing, 0, sizeof(s_earlyRing));
  s_stdLogger.ring = s_earlyRing;
  s_stdLogger.options.iMaxEntries = LOG_STD_MAX_ENTRIES;
  s_stdLogger.oldestIndex = -1;
  for (BackendSlot& b : s_stdLogger.backends) b.readIndex = -1;
  s_stdLoggerCreated = false;
  s_attachAllowed = false;
}

Logger* ResolveLogger(RTS_HANDLE hLogger) {
  if (hLogger == STD_LOGGER || hLogger == &s_stdLogger) return &s_stdLogger;
  return nullptr;
}

RTS_UI64 TakeTimestamp(const Logger* lg) {
  const RTS_UI32 type = lg->options.uiType;
  RTS_UI64 ts = 0;
  if (type & LT_TIMESTAMP_RTC) {
    SysTimeRtcHighResGet(&ts);
    ts /= 1000u;
  } else if (type & LT_TIMESTAMP_RTC_HIGHRES) {
    SysTimeRtcHighResGet(&ts);
  } else if (type & LT_TIMESTAMP_MS) {
    ts = SysTimeGetMs();
  } else if (type & (LT_TIMESTAMP_US | LT_TIMESTAMP_NS)) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    ts = (RTS_UI64)now.tv_sec * 1000000000u + (RTS_UI64)now.tv_nsec;
    if (type & LT_TIMESTAMP_US) ts /= 1000u;
  }
  return ts;
}

// Claims the next slot without a lock; the oldest index moves on when the
// ring is full.
RTS_I32 ClaimSlot(Logger* lg) {
  const RTS_I32 size = RingSize(lg);
  RTS_I32 w = Atomic(lg->writeIndex).load();
  while (!Atomic(lg->writeIndex).compare_exchange_weak(w, (w + 1) % size)) {
  }
  for (;;) {
    RTS_I32 o = Atomic(lg->oldestIndex).load();
    RTS_I32 newOldest;
    if (o == -1) newOldest = w;
    else if (o == w) newOldest = (o + 1) % size;
    else break;
    if (Atomic(lg->oldestIndex).compare_exchange_weak(o, newOldest)) break;
  }
  return w;
}

RTS_RESULT ReadSlot(LogSlot* slot, LOG_ENTRY* pEntry) {
  const RTS_UI32 sequence = Atomic(slot->sequence).load();
  if (Atomic(slot->lock).load() & 1u) return ERR_FAILED;
  memcpy(pEntry, &slot->entry, sizeof(LOG_ENTRY));
  if (Atomic(slot->sequence).load() == sequence && !(Atomic(slot->lock).load() & 1u)) return ERR_OK;
  memset(pEntry, 0, sizeof(LOG_ENTRY));
  return ERR_FAILED;
}

void DumpLogger(Logger* lg) {
  if (Atomic(lg->dumpBusy).fetch_or(1u) & 1u) return;
  const RTS_I32 size = RingSize(lg);
  for (BackendSlot& b : lg->backends) {
    if (b.itf == nullptr || lg->oldestIndex == -1) continue;
    RTS_I32 index = b.readIndex == -1 ? Atomic(lg->oldestIndex).load() : b.readIndex;
    int written = 0;
    while (index != Atomic(lg->writeIndex).load()) {
      LOG_ENTRY entry;
      if (ReadSlot(&lg->ring[index], &entry) == ERR_OK) {
        RTS_RESULT result = ERR_OK;
        CMP_INSTANCE_BASE* instance = b.itf->pBase;
        RTS_HANDLE h = b.itf->pfWrite(instance->hInstance, lg, &entry, &result);
        instance->hInstance = h;
        if (result != ERR_OK) break;
        written++;
      }
      index = (index + 1) % size;
      b.readIndex = index;
      if ((lg->options.uiType & LT_DUMP_ASYNC) && written >= 4) break;
    }
  }
  Atomic(lg->dumpBusy).store(0);
}

void AttachBackends(Logger* lg) {
  for (BackendSlot& b : lg->backends) {
    if (b.classId == 0) break;
    if (b.itf != nullptr) continue;
    RTS_RESULT result;
    auto* instance = static_cast<CMP_INSTANCE_BASE*>(CMCreateInstance(b.classId, &result));
    if (instance == nullptr) continue;
    // The logger keeps the class id in the first word after the instance base.
    *reinterpret_cast<CLASSID*>(instance + 1) = b.classId;
    auto* itf = static_cast<LOG_BACKEND_ITF*>(instance->QueryInterface(instance, ITFID_ILogBackend, &result));
    RTS_HANDLE h = itf ? itf->pfOpen(instance, b.classId, lg) : RTS_INVALID_HANDLE;
    if (h == RTS_INVALID_HANDLE) {
      CMDeleteInstance(b.classId, instance);
      continue;
    }
    instance->hInstance = h;
    b.itf = itf;
    b.readIndex = -1;
  }
}

void DetachBackends(Logger* lg) {
  for (BackendSlot& b : lg->backends) {
    if (b.itf == nullptr) continue;
    CMP_INSTANCE_BASE* instance = b.itf->pBase;
    if (b.itf->pfClose(instance->hInstance, b.classId, instance) == ERR_OK) CMDeleteInstance(b.classId, instance);
    b.itf = nullptr;
    lg->numBackends--;
  }
}

// Creates the standard logger: it takes over the early ring, whose entries
// receive the timestamp of this moment.
void CreateStdLogger() {
  Logger* lg = &s_stdLogger;
  CMUtlSafeStrCpy(lg->options.szName, sizeof(lg->options.szName), LOG_STD_LOGGER_NAME);
  lg->options.bEnable = 1;
  lg->options.uiType = LT_NORMAL | LT_NOT_DISABLEABLE | LT_DUMP_ASYNC | LT_TIMESTAMP_RTC_HIGHRES;
  lg->options.uiFilter = 0x1003F;
  lg->options.iMaxEntries = LOG_STD_MAX_ENTRIES;
  lg->options.iMaxFileSize = 100000;
  lg->options.iMaxFiles = 3;
  RTS_UI64 now = TakeTimestamp(lg);
  lg->creationTime = now / 1000u;
  for (LogSlot& slot : s_earlyRing) slot.entry.timestamp = now;
  s_stdLoggerCreated = true;
  if (lg->numBackends == 0) LogAddBackend(STD_LOGGER, CLASSID_CSysOut);
}

void DeleteStdLogger() {
  if (s_stdLoggerCreated && (s_stdLogger.options.uiType & (LT_DUMP_ALWAYS | LT_DUMP_ON_CLOSE)))
    DumpLogger(&s_stdLogger);
  DetachBackends(&s_stdLogger);
  ResetStdLogger();
}

// ISO 8601 in UTC, or in local time with the zone offset of minus (bias +
// daylight bias).
void FormatIso8601(RTS_UI64 milliseconds, bool localTime, char* buffer, RTS_UI32 size) {
  RTC_DATE_TIME date{};
  RTS_I32 offset = 0;
  if (localTime) {
    RTC_TIMEZONE zone{};
    SysTimeRtcGetTimezone(&zone);
    SysTimeRtcConvertHighResToLocal(&milliseconds, &date);
    offset = -(zone.iBias + zone.iDaylightBias);
  } else {
    SysTimeRtcConvertHighResToDate(&milliseconds, &date);
  }
  SysTimeRtcFormatIso8601(date, buffer, size, offset);
}

}  // namespace

// ---------------------------------------------------------------------------

RTS_RESULT LogAddV(RTS_HANDLE hLogger, CMPID cmpId, RTS_UI32 iClassId, RTS_RESULT iErrorId, RTS_UI32 iInfoId,
                   const char* pszInfo, va_list argList) {
  Logger* lg = ResolveLogger(hLogger);
  if (lg == nullptr) return ERR_PARAMETER;
  if (s_stdLoggerCreated) {
    if (!lg->options.bEnable) return ERR_FAILED;
    if (!(iClassId & lg->options.uiFilter)) return ERR_PARAMETER;
  }
  LogSlot* slot = &lg->ring[ClaimSlot(lg)];
  Atomic(slot->lock).fetch_or(1u);
  memset(&slot->entry, 0, sizeof(slot->entry));
  if (s_stdLoggerCreated) slot->entry.timestamp = TakeTimestamp(lg);
  slot->entry.CmpId = cmpId;
  slot->entry.iClassId = iClassId;
  slot->entry.iErrorId = iErrorId;
  slot->entry.iInfoId = iInfoId;
  if (pszInfo != nullptr) {
    va_list args;
    va_copy(args, argList);
    vsnprintf(slot->entry.szInfo, sizeof(slot->entry.szInfo), pszInfo, args);
    va_end(args);
  }
  Atomic(slot->sequence).fetch_add(1u);
  Atomic(slot->lock).fetch_and(~1u);
  if (s_stdLoggerCreated && (lg->options.uiType & LT_DUMP_ALWAYS)) DumpLogger(lg);
  return ERR_OK;
}

RTS_RESULT LogAdd(RTS_HANDLE hLogger, CMPID cmpId, RTS_UI32 iClassId, RTS_RESULT iErrorId, RTS_UI32 iInfoId,
                  const char* pszInfo, ...) {
  va_list args;
  va_start(args, pszInfo);
  RTS_RESULT result = LogAddV(hLogger, cmpId, iClassId, iErrorId, iInfoId, pszInfo, args);
  va_end(args);
  return result;
}

RTS_HANDLE LogOpen(const char* pszName, RTS_RESULT* pResult) {
  auto answer = [&](RTS_RESULT r, RTS_HANDLE h) {
    if (pResult) *pResult = r;
    return h;
  };
  if (pszName == nullptr) return answer(ERR_PARAMETER, RTS_INVALID_HANDLE);
  if (pszName[0] == 0 || strcmp(pszName, LOG_STD_LOGGER_NAME) == 0 || strcmp(pszName, s_stdLogger.options.szName) == 0)
    return answer(ERR_OK, &s_stdLogger);
  return answer(ERR_FAILED, RTS_INVALID_HANDLE);
}

RTS_RESULT LogClose(RTS_HANDLE hLogger) { return hLogger == RTS_INVALID_HANDLE ? ERR_PARAMETER : ERR_OK; }

LOG_OPTIONS* LogGetOptions(RTS_HANDLE hLogger, RTS_RESULT* pResult) {
  Logger* lg = ResolveLogger(hLogger);
  if (pResult) *pResult = lg ? ERR_OK : ERR_PARAMETER;
  return lg ? &lg->options : nullptr;
}

RTS_RESULT LogAddBackend(RTS_HANDLE hLogger, CLASSID classId) {
  Logger* lg = ResolveLogger(hLogger == RTS_INVALID_HANDLE ? STD_LOGGER : hLogger);
  if (lg == nullptr) return ERR_PARAMETER;
  for (BackendSlot& b : lg->backends)
    if (b.classId == classId) return ERR_DUPLICATE;
  for (BackendSlot& b : lg->backends) {
    if (b.classId != 0) continue;
    b.classId = classId;
    b.readIndex = -1;
    lg->numBackends++;
    if (s_attachAllowed) AttachBackends(lg);
    break;
  }
  return ERR_OK;
}

RTS_I32 LogGetFirstEntry(RTS_HANDLE hLogger, LOG_ENTRY* pEntry, RTS_RESULT* pResult) {
  Logger* lg = ResolveLogger(hLogger);
  auto answer = [&](RTS_RESULT r, RTS_I32 i) {
    if (pResult) *pResult = r;
    return i;
  };
  if (lg == nullptr || pEntry == nullptr) return answer(ERR_PARAMETER, -1);
  if (lg->ring == nullptr) return answer(ERR_NO_MEMORY, -1);
  for (;;) {
    RTS_I32 oldest = Atomic(lg->oldestIndex).load();
    if (oldest == -1) return answer(ERR_NO_MORE_ENTRIES, -1);
    if (ReadSlot(&lg->ring[oldest], pEntry) == ERR_OK) return answer(ERR_OK, oldest);
  }
}

RTS_I32 LogGetNextEntry(RTS_HANDLE hLogger, RTS_I32 iIndex, LOG_ENTRY* pEntry, RTS_RESULT* pResult) {
  Logger* lg = ResolveLogger(hLogger);
  auto answer = [&](RTS_RESULT r, RTS_I32 i) {
    if (pResult) *pResult = r;
    return i;
  };
  if (lg == nullptr || pEntry == nullptr || iIndex < 0 || iIndex >= RingSize(lg)) return answer(ERR_PARAMETER, -1);
  if (lg->ring == nullptr) return answer(ERR_NO_MEMORY, -1);
  for (RTS_I32 i = (iIndex + 1) % RingSize(lg);; i = (i + 1) % RingSize(lg)) {
    if (i == Atomic(lg->writeIndex).load()) return answer(ERR_NO_MORE_ENTRIES, -1);
    if (ReadSlot(&lg->ring[i], pEntry) == ERR_OK) return answer(ERR_OK, i);
  }
}

RTS_RESULT LogTimestampToString(RTS_HANDLE hLogger, const RTS_UI64* pTimestamp, char* pszBuffer, RTS_UI32 ulSize) {
  Logger* lg = ResolveLogger(hLogger);
  if (lg == nullptr || pTimestamp == nullptr || pszBuffer == nullptr || ulSize == 0) return ERR_PARAMETER;
  const RTS_UI32 type = lg->options.uiType;
  const bool local = (type & LT_TIMESTAMP_LOCALTIME) != 0;
  if (type & LT_TIMESTAMP_RTC) FormatIso8601(*pTimestamp * 1000u, local, pszBuffer, ulSize);
  else if (type & LT_TIMESTAMP_RTC_HIGHRES) FormatIso8601(*pTimestamp, local, pszBuffer, ulSize);
  else if (type & (LT_TIMESTAMP_US | LT_TIMESTAMP_NS))
    CMUtlsnprintf(pszBuffer, ulSize, "%014llu", (unsigned long long)*pTimestamp);
  else
    CMUtlsnprintf(pszBuffer, ulSize, "%08u", (unsigned)(*pTimestamp & 0xFFFFFFFFu));
  return ERR_OK;
}

// ---------------------------------------------------------------------------

RTS_EXTERN_C RTS_RESULT CmpLogHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT_SYSTEM2:
      CreateStdLogger();
      return ERR_OK;
    case CH_INIT2:
      AttachBackends(&s_stdLogger);
      s_attachAllowed = true;
      return ERR_OK;
    case CH_COMM_CYCLE:
      if (s_stdLoggerCreated && s_stdLogger.options.bEnable && (s_stdLogger.options.uiType & LT_DUMP_ASYNC))
        DumpLogger(&s_stdLogger);
      return ERR_OK;
    case CH_EXIT3:
      s_stdLogger.options.uiType =
          (s_stdLogger.options.uiType & ~(LT_DUMP_ASYNC | LT_DUMP_ON_CLOSE | LT_DUMP_ON_REQUEST)) | LT_DUMP_ALWAYS;
      return ERR_OK;
    case CH_EXIT_SYSTEM:
      DeleteStdLogger();
      return ERR_OK;
    default:
      return ERR_OK;
  }
}

RTS_RESULT CmpLogEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpLog, CmpLogHook);
}
