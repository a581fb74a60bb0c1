// Logging. A logger is a block of the pool "CmpLog" with a ring of fixed
// slots; writers claim a slot by compare-and-swap on the write index and
// fill it in place under the slot's lock bit, readers detect a slot being
// written (lock bit) or rewritten during their copy (sequence word). Before
// the pool exists (up to CH_INIT_SYSTEM2, and again after CH_EXIT_SYSTEM)
// entries go to the early ring, which the standard logger "PlcLog" adopts.
// Back ends (ITFID_ILogBackend) are fed from the ring in the communication
// cycle or at every entry, as the logger's type says.
#include "CmpLog.h"

#include <stdio.h>
#include <string.h>
#include <atomic>

#include "CMPComponent.h"
#include "CMUtils.h"
#include "CmpEventMgr.h"
#include "CmpLogInternal.h"
#include "CmpLogService.h"
#include "CmpMemPool.h"
#include "CmpSettings.h"
#include "SysMem.h"
#include "SysOut.h"
#include "SysTask.h"
#include "SysTime.h"
#include "SysTimeRtc.h"

#include "CmpUserMgr.h"

namespace {

constexpr const char* kSection = "CmpLog";

struct LogSlot {
  RTS_UI32 lock;      // bit 0 while the slot is being written
  RTS_UI32 sequence;  // +1 per completed write
  LOG_ENTRY entry;
};
static_assert(sizeof(LogSlot) == 160, "a ring slot is 160 bytes");

// Where a back end reads next: the number of the entry (counted from the
// ring's first), or kFromOldest to start at the oldest entry.
constexpr RTS_UI64 kFromOldest = ~RTS_UI64{0};

struct BackendSlot {
  CLASSID classId;       // 0 = free
  LOG_BACKEND_ITF* itf;  // null = not attached
  RTS_UI64 next;         // the entry it is fed next
};

// The claim of a ring: the entries claimed so far (the next one goes into
// slot count mod MaxEntries) and the timestamp of the newest entry. Both
// change together in one compare-and-swap of the double word, so that the
// ring holds its entries in the order of their timestamps however the
// writers' tasks interleave.
struct alignas(16) Claim {
  RTS_UI64 count;
  RTS_UI64 stamp;
};
static_assert(sizeof(Claim) == 16);
typedef unsigned __int128 ClaimWord;

// The writers of every task change the claim with each entry: it gets a
// cache line of its own inside the record, which a pool block holds only
// 8-aligned, so that the fields every writer reads stay in their caches.
constexpr size_t kCacheLine = 64;
struct ClaimSpace {
  RTS_UI8 bytes[2 * kCacheLine];
};

// The logger record; its address is the logger handle.
struct Logger {
  LOG_OPTIONS options;
  RTS_UI32 creationTime;  // real-time clock, seconds
  ClaimSpace claim;       // see ClaimOf
  RTS_UI32 numBackends;
  RTS_UI32 dumpBusy;  // bit 0 while a task feeds the back ends
  LogSlot* ring;
  BackendSlot backends[LOG_MAX_BACKENDS];
};

// Constant-initialised, so that entries can be written before any
// constructor has run. Early entries are stamped with the real-time clock in
// milliseconds, the kind of the standard logger that adopts them; the early
// logger itself has no kind, so its timestamps read as plain milliseconds
// until then.
constexpr RTS_UI32 kEarlyTimestampKind = LT_TIMESTAMP_RTC_HIGHRES;
LogSlot s_earlyRing[LOG_STD_MAX_ENTRIES];
Logger s_early = {{LOG_STD_LOGGER_NAME, 1, 0, LOG_STD_FILTER, LOG_STD_MAX_ENTRIES, LOG_DEFAULT_MAX_FILE_SIZE,
                   LOG_DEFAULT_MAX_FILES, nullptr},
                  0,
                  {},
                  0,
                  0,
                  s_earlyRing,
                  {{0, nullptr, kFromOldest}, {0, nullptr, kFromOldest}, {0, nullptr, kFromOldest}}};
bool s_earlyAdopted = false;

alignas(8) RTS_UI8 s_poolMemory[MEMPOOL_STATIC_SIZE(1u, sizeof(Logger))];
RTS_HANDLE s_hPool = RTS_INVALID_HANDLE;
std::atomic<Logger*> s_std{nullptr};  // the first logger; null while the pool does not exist
bool s_attachAllowed = false;
std::atomic<RTS_HANDLE> s_hEvent{RTS_INVALID_HANDLE};
RTS_HANDLE s_hUserObject = RTS_INVALID_HANDLE;

// The newest entry with LOG_USER_NOTIFY: a ring slot, or s_dropped for one the
// logger's filter dropped.
std::atomic<LogSlot*> s_pendingNotification{nullptr};
// The communication cycle's dump has work: an entry was written, a back end
// was attached or reset, a logger was enabled, or a back end did not reach
// the newest entry in the last dump. Read before it is stored, so that
// writers only read the cache line while it is set.
std::atomic<bool> s_dumpDue{true};
void WantDump() {
  if (!s_dumpDue.load(std::memory_order_seq_cst)) s_dumpDue.store(true, std::memory_order_seq_cst);
}
LogSlot s_dropped;

// Entries logged by a callback of the log event do not post it again.
thread_local bool t_inLogEvent = false;

template <typename T>
std::atomic_ref<T> Atomic(T& value) {
  return std::atomic_ref<T>(value);
}

bool PoolExists() { return s_hPool != RTS_INVALID_HANDLE; }

// A logger is enabled and disabled by services while other tasks log to it.
bool Enabled(Logger* lg) { return std::atomic_ref<RTS_UI32>(lg->options.bEnable).load() != 0; }
void SetEnabled(Logger* lg, RTS_UI32 bEnable) { std::atomic_ref<RTS_UI32>(lg->options.bEnable).store(bEnable); }

// The logger a handle names: STD_LOGGER is the standard logger (the early one
// before the pool exists); any other handle must be a logger of the pool.
Logger* Resolve(RTS_HANDLE hLogger) {
  Logger* std = s_std.load(std::memory_order_acquire);
  if (hLogger == STD_LOGGER) return std ? std : &s_early;
  if (hLogger == std) return std;
  if (hLogger == &s_early) return std ? nullptr : &s_early;
  if (hLogger == RTS_INVALID_HANDLE || !PoolExists()) return nullptr;
  if (MemPoolIsValidBlock(s_hPool, hLogger) != ERR_OK) return nullptr;
  MemPoolUnlock(s_hPool);
  return static_cast<Logger*>(hLogger);
}

RTS_I32 RingSize(const Logger* lg) { return lg->options.iMaxEntries; }

RTS_I32 ClampEntries(RTS_I32 n) { return n < 1 ? 1 : n > LOG_MAX_ENTRIES ? LOG_MAX_ENTRIES : n; }

RTS_UI32 TimestampKind(RTS_UI32 type) {
  for (RTS_UI32 kind : {LT_TIMESTAMP_RTC, LT_TIMESTAMP_RTC_HIGHRES, LT_TIMESTAMP_MS, LT_TIMESTAMP_US, LT_TIMESTAMP_NS})
    if (type & kind) return kind;
  return 0;
}

RTS_UI64 TakeTimestamp(RTS_UI32 kind) {
  RTS_UI64 t = 0;
  switch (kind) {
    case LT_TIMESTAMP_RTC:
      return SysTimeRtcGet(nullptr);
    case LT_TIMESTAMP_RTC_HIGHRES:
      SysTimeRtcHighResGet(&t);
      return t;
    case LT_TIMESTAMP_MS:
      return SysTimeGetMs();
    case LT_TIMESTAMP_US:
      SysTimeGetUs(&t);
      return t;
    case LT_TIMESTAMP_NS:
      SysTimeGetNs(&t);
      return t;
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------
// The ring

Claim* ClaimOf(Logger* lg) {
  const auto at = reinterpret_cast<RTS_UINTPTR>(lg->claim.bytes);
  return reinterpret_cast<Claim*>((at + kCacheLine - 1) & ~static_cast<RTS_UINTPTR>(kCacheLine - 1));
}

// Claims the next slot without a lock for an entry taken at `stamp`: the
// entry's timestamp is the later of it and the newest entry's, so that no
// entry of a later slot is older. A ring fills from slot 0 upwards; once its
// last slot is taken it is full for good, and from then on the oldest entry
// is the one at the write index, which the next claim overwrites.
RTS_I32 ClaimSlot(Logger* lg, RTS_UI64 stamp, bool* pFirst, RTS_UI64* pStamp) {
  Claim* claim = ClaimOf(lg);
  auto* word = reinterpret_cast<ClaimWord*>(claim);
  // Both halves as they are now; a torn pair only makes the first swap fail.
  Claim seen = {Atomic(claim->count).load(std::memory_order_relaxed),
                Atomic(claim->stamp).load(std::memory_order_relaxed)};
  for (;;) {
    const Claim next = {seen.count + 1, stamp > seen.stamp ? stamp : seen.stamp};
    ClaimWord expected, desired;
    memcpy(&expected, &seen, sizeof expected);
    memcpy(&desired, &next, sizeof desired);
    const ClaimWord found = __sync_val_compare_and_swap(word, expected, desired);
    if (found == expected) {
      *pFirst = seen.count == 0;
      *pStamp = next.stamp;
      return static_cast<RTS_I32>(seen.count % static_cast<RTS_UI64>(RingSize(lg)));
    }
    memcpy(&seen, &found, sizeof seen);
  }
}

RTS_UI64 Claimed(Logger* lg) { return Atomic(ClaimOf(lg)->count).load(std::memory_order_acquire); }
// Sets the claim while no writer can use the ring (creation, a new ring, a
// new timestamp kind).
void SetClaim(Logger* lg, RTS_UI64 count, RTS_UI64 stamp) {
  Claim* claim = ClaimOf(lg);
  Atomic(claim->stamp).store(stamp, std::memory_order_relaxed);
  Atomic(claim->count).store(count, std::memory_order_release);
}
bool IsFull(Logger* lg, RTS_UI64 claimed) { return claimed >= static_cast<RTS_UI64>(RingSize(lg)); }
// The next slot to write.
RTS_I32 WriteIndex(Logger* lg, RTS_UI64 claimed) {
  return static_cast<RTS_I32>(claimed % static_cast<RTS_UI64>(RingSize(lg)));
}

// The oldest index, -1 for an empty ring, and the number of entries.
RTS_I32 OldestIndex(Logger* lg, RTS_UI64 claimed) {
  if (IsFull(lg, claimed)) return WriteIndex(lg, claimed);
  return claimed == 0 ? -1 : 0;
}
RTS_I32 OldestIndex(Logger* lg) { return OldestIndex(lg, Claimed(lg)); }
RTS_I32 EntryCount(Logger* lg, RTS_UI64 claimed) {
  return IsFull(lg, claimed) ? RingSize(lg) : static_cast<RTS_I32>(claimed);
}

// A claimed slot whose lock bit is still held by another writer (the ring
// wrapped while that writer was filling it) is left to that writer, and the
// next slot is claimed, so that two writers never fill one slot together.
LogSlot* BeginWrite(Logger* lg, RTS_UI64 stamp, RTS_I32* pIndex, bool* pFirst, RTS_UI64* pStamp) {
  for (;;) {
    const RTS_I32 w = ClaimSlot(lg, stamp, pFirst, pStamp);
    LogSlot* slot = &lg->ring[w];
    if (Atomic(slot->lock).fetch_or(1u, std::memory_order_acq_rel) & 1u) continue;
    *pIndex = w;
    return slot;
  }
}

// Only the writer that holds the lock bit changes the slot: plain release
// stores publish it, cheaper than read-modify-writes on a cache line that
// the neighbouring slots' writers share.
void EndWrite(LogSlot* slot) {
  Atomic(slot->sequence).store(Atomic(slot->sequence).load(std::memory_order_relaxed) + 1u, std::memory_order_release);
  Atomic(slot->lock).store(0u, std::memory_order_release);
}

// A reader may copy a slot while a writer fills it (and then discards the
// copy), so the entry is copied in and out word by word with atomic stores
// and loads, never with plain ones.
typedef RTS_UI64 __attribute__((may_alias)) EntryWord;
constexpr size_t kEntryWords = sizeof(LOG_ENTRY) / sizeof(EntryWord);
static_assert(sizeof(LOG_ENTRY) % sizeof(EntryWord) == 0 && alignof(LOG_ENTRY) == alignof(EntryWord));

void StoreEntry(LogSlot* slot, const LOG_ENTRY& entry) {
  auto* to = reinterpret_cast<EntryWord*>(&slot->entry);
  const auto* from = reinterpret_cast<const EntryWord*>(&entry);
  for (size_t i = 0; i < kEntryWords; i++) __atomic_store_n(&to[i], from[i], __ATOMIC_RELAXED);
}

void LoadEntry(const LogSlot* slot, LOG_ENTRY* pEntry) {
  const auto* from = reinterpret_cast<const EntryWord*>(&slot->entry);
  auto* to = reinterpret_cast<EntryWord*>(pEntry);
  for (size_t i = 0; i < kEntryWords; i++) to[i] = __atomic_load_n(&from[i], __ATOMIC_RELAXED);
}

// One consistent read: ERR_FAILED when the slot is being written or was rewritten
// during the copy (the copy is then zeroed). The second look at the lock bit
// is a read-modify-write that releases the copy: a writer that takes the
// slot after it acquires it and so cannot have changed what was copied; a
// writer that finished before it is seen by its new sequence.
RTS_RESULT ReadSlot(LogSlot* slot, LOG_ENTRY* pEntry) {
  const RTS_UI32 sequence = Atomic(slot->sequence).load(std::memory_order_acquire);
  // A slot that was claimed but whose writer has not taken it yet holds no
  // entry while the ring has not wrapped (sequence 0: never written).
  if (sequence == 0 || (Atomic(slot->lock).load(std::memory_order_acquire) & 1u)) return ERR_FAILED;
  LoadEntry(slot, pEntry);
  if (!(Atomic(slot->lock).fetch_or(0u, std::memory_order_acq_rel) & 1u) &&
      Atomic(slot->sequence).load(std::memory_order_relaxed) == sequence)
    return ERR_OK;
  memset(pEntry, 0, sizeof(LOG_ENTRY));
  return ERR_FAILED;
}

void FillEntry(LOG_ENTRY* e, RTS_UI64 timestamp, CMPID cmpId, RTS_UI32 iClassId, RTS_UI32 iErrorId, RTS_UI32 iInfoId) {
  memset(e, 0, sizeof(*e));
  e->timestamp = timestamp;
  e->CmpId = cmpId;
  e->iClassId = iClassId;
  e->iErrorId = iErrorId;
  e->iInfoId = iInfoId;
}

void FormatText(char* text, RTS_SIZE size, const char* pszInfo, va_list argList) {
  if (pszInfo == nullptr || size < 2) return;
  va_list args;
  va_copy(args, argList);
  CMUtlvsnprintf(text, size, pszInfo, args);
  va_end(args);
}

// Writes one entry into the logger's ring.
void WriteEntry(Logger* lg, CMPID cmpId, RTS_UI32 iClassId, RTS_UI32 iErrorId, RTS_UI32 iInfoId, const char* pszInfo,
                va_list argList) {
  const RTS_UI32 kind = lg == &s_early ? kEarlyTimestampKind : TimestampKind(lg->options.uiType);
  const RTS_UI64 now = TakeTimestamp(kind);
  LOG_ENTRY entry;
  FillEntry(&entry, now, cmpId, iClassId, iErrorId, iInfoId);
  // The text is formatted before the slot is claimed (but for a time-relative
  // entry, which needs the entry before it): the slot, whose cache lines the
  // writers of the neighbouring slots share, is then held only for the copy.
  const bool timeRelative = iClassId == LOG_TIMEREL;
  if (!timeRelative) FormatText(entry.szInfo, sizeof(entry.szInfo), pszInfo, argList);
  RTS_I32 w;
  bool first;
  LogSlot* slot = BeginWrite(lg, now, &w, &first, &entry.timestamp);
  // Looked at before it is swapped: the swap would take the variable's cache
  // line from every other writer each time.
  LogSlot* expected = slot;
  if (s_pendingNotification.load(std::memory_order_relaxed) == slot)
    s_pendingNotification.compare_exchange_strong(expected, nullptr);
  if (timeRelative) {
    const RTS_I32 size = RingSize(lg);
    const RTS_UI64 before =
        first ? entry.timestamp
              : Atomic(lg->ring[(size + w - 1) % size].entry.timestamp).load(std::memory_order_relaxed);
    const RTS_I32 difference = (RTS_I32)((RTS_UI32)entry.timestamp - (RTS_UI32)before);
    snprintf(entry.szInfo, sizeof(entry.szInfo), "<TimeRel>%ld</TimeRel> ", (long)difference);
    const RTS_SIZE offset = strlen(entry.szInfo);
    FormatText(entry.szInfo + offset, sizeof(entry.szInfo) - offset, pszInfo, argList);
  }
  StoreEntry(slot, entry);
  EndWrite(slot);
  WantDump();
  if (iClassId & LOG_USER_NOTIFY) s_pendingNotification.store(slot);
}

// Keeps an entry that the logger's filter dropped as the pending user
// notification.
void KeepDroppedNotification(Logger* lg, CMPID cmpId, RTS_UI32 iClassId, RTS_UI32 iErrorId, RTS_UI32 iInfoId,
                             const char* pszInfo, va_list argList) {
  if (Atomic(s_dropped.lock).fetch_or(1u, std::memory_order_acq_rel) & 1u) return;  // another writer is at it
  LOG_ENTRY entry;
  FillEntry(&entry, TakeTimestamp(TimestampKind(lg->options.uiType)), cmpId, iClassId, iErrorId, iInfoId);
  FormatText(entry.szInfo, sizeof(entry.szInfo), pszInfo, argList);
  StoreEntry(&s_dropped, entry);
  EndWrite(&s_dropped);
  s_pendingNotification.store(&s_dropped);
}

// Hands one entry to a back end; false when it refuses it.
bool Feed(Logger* lg, BackendSlot& b, const LOG_ENTRY& entry) {
  RTS_RESULT result = ERR_OK;
  CMP_INSTANCE_BASE* instance = b.itf->pBase;
  instance->hInstance = b.itf->pfWrite(instance->hInstance, lg, &entry, &result);
  return result == ERR_OK;
}

// The line that tells a back end how many entries it lost.
bool FeedLost(Logger* lg, BackendSlot& b, RTS_UI64 count) {
  LOG_ENTRY entry{};
  entry.timestamp = TakeTimestamp(TimestampKind(lg->options.uiType));
  entry.CmpId = CMPID_CmpLog;
  entry.iClassId = LOG_WARNING;
  snprintf(entry.szInfo, sizeof(entry.szInfo), "%llu entries lost: the back end fell behind the logger",
           (unsigned long long)count);
  return Feed(lg, b, entry);
}

// Feeds the back ends from the entry each reads next up to the newest. A
// back end that fell behind by more than the ring goes on from the oldest
// entry still in it, told how many it lost. A slot that cannot be read
// consistently (a writer is still filling it) stops the back end there; the
// next dump offers it again.
void DumpLogger(Logger* lg) {
  if (Atomic(lg->dumpBusy).fetch_or(1u) & 1u) {
    WantDump();  // what the other task leaves is dumped in the next cycle
    return;
  }
  const RTS_UI64 size = static_cast<RTS_UI64>(RingSize(lg));
  for (BackendSlot& b : lg->backends) {
    if (b.itf == nullptr) continue;
    int written = 0;
    // Up to the newest entry as it is now: writers that go on do not keep
    // the dump going.
    const RTS_UI64 end = Claimed(lg);
    for (;;) {
      const RTS_UI64 claimed = Claimed(lg);
      const RTS_UI64 oldest = claimed > size ? claimed - size : 0;
      // A back end that starts takes the whole ring, also a full one.
      if (b.next == kFromOldest) b.next = oldest;
      if (b.next < oldest) {
        if (!FeedLost(lg, b, oldest - b.next)) break;
        b.next = oldest;
        written++;
      }
      if (b.next >= end) break;
      LogSlot* slot = &lg->ring[b.next % size];
      LOG_ENTRY entry;
      if (ReadSlot(slot, &entry) != ERR_OK && ReadSlot(slot, &entry) != ERR_OK) break;
      // Overwritten while it was read: counted as lost on the next round.
      if (Claimed(lg) - b.next > size) continue;
      if (!Feed(lg, b, entry)) break;
      b.next++;
      written++;
      // The console takes every pending line at once, so that what the
      // start-up logged (the ready line last) is on it without delay; other
      // back ends get a few entries per cycle.
      if ((lg->options.uiType & LT_DUMP_ASYNC) && b.classId != CLASSID_CSysOut && written >= LOG_ASYNC_DUMP_ENTRIES)
        break;
    }
    // Left behind (the entries per cycle, a refusing back end, a slot still
    // being written): the next cycle goes on.
    if (b.next == kFromOldest || b.next < Claimed(lg)) WantDump();
  }
  Atomic(lg->dumpBusy).store(0);
}

// Gives the logger a heap ring of the new size holding its newest entries in
// order; false when the heap refuses.
bool ResizeRing(Logger* lg, RTS_I32 newSize) {
  const RTS_I32 oldSize = RingSize(lg);
  if (newSize == oldSize) return true;
  auto* ring =
      static_cast<LogSlot*>(SysMemAllocData(CMP_LOG_COMPONENT_NAME, (RTS_UI32)newSize * sizeof(LogSlot), nullptr));
  if (ring == nullptr) return false;
  const RTS_UI64 claimed = Claimed(lg);
  const RTS_I32 oldest = OldestIndex(lg, claimed);
  const RTS_I32 count = EntryCount(lg, claimed);
  const RTS_I32 keep = count < newSize ? count : newSize;
  for (RTS_I32 i = 0; i < keep; i++) ring[i] = lg->ring[(oldest + count - keep + i) % oldSize];
  LogSlot* pending = s_pendingNotification.load();
  if (pending >= lg->ring && pending < lg->ring + oldSize) s_pendingNotification.store(nullptr);
  if (lg->ring != s_earlyRing) SysMemFreeData(CMP_LOG_COMPONENT_NAME, lg->ring);
  lg->ring = ring;
  lg->options.iMaxEntries = newSize;
  SetClaim(lg, static_cast<RTS_UI64>(keep), Atomic(ClaimOf(lg)->stamp).load(std::memory_order_relaxed));
  for (BackendSlot& b : lg->backends) b.next = kFromOldest;
  WantDump();
  return true;
}

// Milliseconds of the real-time clock for a timestamp of the given kind, and
// back; monotonic kinds are placed by the distance to now.
RTS_UI64 ToRtcMs(RTS_UI64 t, RTS_UI32 kind, RTS_UI64 rtcNowMs) {
  switch (kind) {
    case LT_TIMESTAMP_RTC:
      return t * 1000u;
    case LT_TIMESTAMP_RTC_HIGHRES:
      return t;
    case LT_TIMESTAMP_MS:
      return rtcNowMs - (RTS_UI32)((RTS_UI32)TakeTimestamp(kind) - (RTS_UI32)t);
    case LT_TIMESTAMP_US:
      return rtcNowMs - (TakeTimestamp(kind) - t) / 1000u;
    case LT_TIMESTAMP_NS:
      return rtcNowMs - (TakeTimestamp(kind) - t) / 1000000u;
    default:
      return 0;
  }
}
RTS_UI64 FromRtcMs(RTS_UI64 ms, RTS_UI32 kind, RTS_UI64 rtcNowMs) {
  switch (kind) {
    case LT_TIMESTAMP_RTC:
      return ms / 1000u;
    case LT_TIMESTAMP_RTC_HIGHRES:
      return ms;
    case LT_TIMESTAMP_MS:
      return (RTS_UI32)(TakeTimestamp(kind) - (rtcNowMs - ms));
    case LT_TIMESTAMP_US:
      return TakeTimestamp(kind) - (rtcNowMs - ms) * 1000u;
    case LT_TIMESTAMP_NS:
      return TakeTimestamp(kind) - (rtcNowMs - ms) * 1000000u;
    default:
      return 0;
  }
}

// When the settings change the timestamp kind of the standard logger, the
// entries it holds so far (those of the start-up) keep their moment in the
// new unit.
void RetimeEntries(Logger* lg, RTS_UI32 oldType, RTS_UI32 newType) {
  const RTS_UI32 from = TimestampKind(oldType), to = TimestampKind(newType);
  if (from == to) return;
  // The newest timestamp of the claim is of the old kind.
  SetClaim(lg, Claimed(lg), 0);
  const RTS_I32 oldest = OldestIndex(lg);
  if (from == 0 || to == 0 || oldest == -1) return;
  RTS_UI64 rtcNowMs = 0;
  SysTimeRtcHighResGet(&rtcNowMs);
  const RTS_I32 count = EntryCount(lg, Claimed(lg));
  for (RTS_I32 i = 0; i < count; i++) {
    LOG_ENTRY& e = lg->ring[(oldest + i) % RingSize(lg)].entry;
    e.timestamp = FromRtcMs(ToRtcMs(e.timestamp, from, rtcNowMs), to, rtcNowMs);
  }
}

// ---------------------------------------------------------------------------
// Back ends

// Creates, opens and keeps the back ends of the logger's slots; false when
// one could not be attached.
bool AttachBackends(Logger* lg) {
  for (BackendSlot& b : lg->backends) {
    if (b.classId == 0) break;
    if (b.itf != nullptr) continue;
    RTS_RESULT result;
    auto* instance = static_cast<CMP_INSTANCE_BASE*>(CMCreateInstance(b.classId, &result));
    if (instance == nullptr) return false;
    *reinterpret_cast<CLASSID*>(instance + 1) = b.classId;
    auto* itf = static_cast<LOG_BACKEND_ITF*>(instance->QueryInterface(instance, ITFID_ILogBackend, &result));
    RTS_HANDLE h = itf ? itf->pfOpen(instance, b.classId, lg) : RTS_INVALID_HANDLE;
    if (h == RTS_INVALID_HANDLE) {
      CMDeleteInstance(b.classId, instance);
      return false;
    }
    instance->hInstance = h;
    b.itf = itf;
    b.next = kFromOldest;
    WantDump();
  }
  return true;
}

// Closes the slot's back end and deletes its instance when close allows it;
// the slot keeps its class id.
void DetachBackend(Logger* lg, BackendSlot& b) {
  LOG_BACKEND_ITF* itf = b.itf;
  if (itf == nullptr) return;
  CMP_INSTANCE_BASE* instance = itf->pBase;
  const CLASSID classId = *reinterpret_cast<CLASSID*>(instance + 1);
  b.itf = nullptr;
  if (lg->numBackends > 0) lg->numBackends--;
  if (itf->pfClose(instance->hInstance, b.classId, instance) == ERR_OK) CMDeleteInstance(classId, instance);
}

// Walks the loggers in creation order without holding the pool lock while
// visiting.
template <typename Visit>
void ForEachLogger(Visit visit) {
  if (!PoolExists()) return;
  for (void* lg = MemPoolGetFirstUsedBlock(s_hPool, nullptr); lg; lg = MemPoolGetNextUsedBlock(s_hPool, lg, nullptr))
    if (!visit(static_cast<Logger*>(lg))) return;
}

void AttachAll() {
  ForEachLogger([](Logger* lg) { return AttachBackends(lg); });
}

RTS_RESULT AddBackendTo(Logger* lg, CLASSID classId) {
  for (BackendSlot& b : lg->backends) {
    if (b.classId != classId) continue;
    // A slot of the class whose back end could not be had before (its class
    // registered later) is attached now.
    if (b.itf == nullptr && s_attachAllowed) AttachAll();
    return ERR_DUPLICATE;
  }
  for (BackendSlot& b : lg->backends) {
    if (b.classId != 0) continue;
    b.classId = classId;
    b.itf = nullptr;
    b.next = kFromOldest;
    lg->numBackends++;
    if (s_attachAllowed) AttachAll();
    return ERR_OK;
  }
  return ERR_OUT_OF_LIMITS;
}

void RemoveBackendFrom(Logger* lg, CLASSID classId) {
  for (BackendSlot& b : lg->backends)
    if (b.classId == classId) DetachBackend(lg, b);
}

// ---------------------------------------------------------------------------
// Writing through a logger

void PostLogEvent(Logger* lg, CMPID cmpId, RTS_UI32 iClassId, RTS_UI32 iErrorId, RTS_UI32 iInfoId, const char* pszInfo,
                  va_list argList) {
  RTS_HANDLE h = s_hEvent.load(std::memory_order_acquire);
  if (h == RTS_INVALID_HANDLE || t_inLogEvent) return;
  va_list args;
  va_copy(args, argList);
  EVTPARAM_LogAdd record{lg, cmpId, iClassId, iErrorId, iInfoId, pszInfo, &args};
  EVENT_POST_PARAM param{EVT_LogAdd, CMPID_CmpLog, EVTPARAMID_LogAdd, EVTVERSION_LogAdd, &record, nullptr};
  t_inLogEvent = true;
  EventPost(h, &param);
  t_inLogEvent = false;
  va_end(args);
}

RTS_RESULT AddEntry(RTS_HANDLE hLogger, bool applyLoggerFilter, CMPID cmpId, RTS_UI32 iClassId, RTS_UI32 iErrorId,
                    RTS_UI32 iInfoId, const char* pszInfo, va_list argList) {
  if (s_std.load(std::memory_order_acquire) == nullptr) {
    // Early ring: no filter, no event; the standard logger takes it over.
    if (hLogger != STD_LOGGER && hLogger != &s_early) return ERR_PARAMETER;
    WriteEntry(&s_early, cmpId, iClassId, iErrorId, iInfoId, pszInfo, argList);
    return ERR_OK;
  }
  Logger* lg = Resolve(hLogger);
  if (lg == nullptr) return ERR_PARAMETER;
  if (!Enabled(lg)) return ERR_FAILED;
  if (applyLoggerFilter && !(iClassId & lg->options.uiFilter)) {
    if (iClassId & LOG_USER_NOTIFY) KeepDroppedNotification(lg, cmpId, iClassId, iErrorId, iInfoId, pszInfo, argList);
    return ERR_PARAMETER;
  }
  WriteEntry(lg, cmpId, iClassId, iErrorId, iInfoId, pszInfo, argList);
  if (lg->options.uiType & LT_DUMP_ALWAYS) DumpLogger(lg);
  PostLogEvent(lg, cmpId, iClassId, iErrorId, iInfoId, pszInfo, argList);
  return ERR_OK;
}

void AddText(Logger* lg, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
void AddText(Logger* lg, const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  AddEntry(lg, true, CMPID_CmpLog, LOG_INFO, ERR_OK, 0, pszFormat, args);
  va_end(args);
}

void ReportOptions(Logger* lg) {
  const LOG_OPTIONS& o = lg->options;
  AddText(lg, "%s", "<logoptions>");
  AddText(lg, "<bEnable>%d</bEnable>", (int)o.bEnable);
  if (o.uiType & LT_NORMAL) AddText(lg, "%s", "<type>normal</type>");
  else if (o.uiType & LT_HIGHSPEED) AddText(lg, "%s", "<type>highspeed</type>");
  else if (o.uiType & LT_SAFE) AddText(lg, "%s", "<type>safe</type>");
  switch (TimestampKind(o.uiType)) {
    case LT_TIMESTAMP_RTC:
      AddText(lg, "%s", "<timestamp>rtc</timestamp>");
      break;
    case LT_TIMESTAMP_RTC_HIGHRES:
      AddText(lg, "%s", "<timestamp>rtc high resolution</timestamp>");
      break;
    case LT_TIMESTAMP_MS:
      AddText(lg, "%s", "<timestamp>milliseconds</timestamp>");
      break;
    case LT_TIMESTAMP_US:
      AddText(lg, "%s", "<timestamp>microseconds</timestamp>");
      break;
    case LT_TIMESTAMP_NS:
      AddText(lg, "%s", "<timestamp>nanoseconds</timestamp>");
      break;
    default:
      break;
  }
  AddText(lg, "%s", (o.uiType & LT_NOT_DISABLEABLE) ? "<disableable>0</disableable>" : "<disableable>1</disableable>");
  AddText(lg, "%s",
          (o.uiType & LT_DUMP_ON_CLOSE)     ? "<dump>on close</dump>"
          : (o.uiType & LT_DUMP_ON_REQUEST) ? "<dump>on request</dump>"
                                            : "<dump>always</dump>");
  AddText(lg, "<Filter>0x%08x</Filter>", (unsigned)o.uiFilter);
  AddText(lg, "<MaxEntries>%d</MaxEntries>", (int)o.iMaxEntries);
  AddText(lg, "<MaxFiles>%d</MaxFiles>", (int)o.iMaxFiles);
  AddText(lg, "<MaxFileSize>%d</MaxFileSize>", (int)o.iMaxFileSize);
  AddText(lg, "%s", "</logoptions>");
}

// ---------------------------------------------------------------------------
// Loggers

void UpdateStandardLogger() {
  s_std.store(PoolExists() ? static_cast<Logger*>(MemPoolGetFirstUsedBlock(s_hPool, nullptr)) : nullptr,
              std::memory_order_release);
}

void ResetEarlyRing() {
  memset(s_earlyRing, 0, sizeof(s_earlyRing));
  SetClaim(&s_early, 0, 0);
  s_earlyAdopted = false;
}

Logger* FindLogger(const char* pszName) {
  Logger* found = nullptr;
  ForEachLogger([&](Logger* lg) {
    if (strncmp(lg->options.szName, pszName, sizeof(lg->options.szName)) == 0) found = lg;
    return found == nullptr;
  });
  return found;
}

LOG_OPTIONS DefaultOptions(const char* pszName, RTS_UI32 filter) {
  LOG_OPTIONS o{};
  CMUtlSafeStrCpy(o.szName, sizeof(o.szName), pszName);
  o.bEnable = 1;
  o.uiType = LOG_STD_TYPE;
  o.uiFilter = filter;
  o.iMaxEntries = LOG_STD_MAX_ENTRIES;
  o.iMaxFileSize = LOG_DEFAULT_MAX_FILE_SIZE;
  o.iMaxFiles = LOG_DEFAULT_MAX_FILES;
  return o;
}

RTS_I32 ReadInt(const char* pszKey, RTS_I32 current) {
  RTS_I32 value = current;
  SettgGetIntValue(kSection, pszKey, &value, current, 0);
  return value;
}

// The settings of logger n (keys "Logger.<n>.<field>" of section "CmpLog").
// False when Logger.<n>.Name is not set.
bool ApplyLoggerSettings(int n) {
  char key[64];
  char name[LOG_NAME_SIZE] = "";
  RTS_I32 size = sizeof(name);
  snprintf(key, sizeof(key), "%s.%d.%s", "Logger", n, "Name");
  const RTS_RESULT found = SettgGetStringValue(kSection, key, name, &size, "", 0);
  if (found != ERR_OK && found != ERR_BUFFERSIZE) return false;
  Logger* lg;
  if (n == 0) {
    lg = s_std.load();
  } else {
    const LOG_OPTIONS defaults = DefaultOptions(name, LOG_SETTINGS_FILTER);
    lg = static_cast<Logger*>(LogOpenOrCreate(&defaults, nullptr, nullptr));
  }
  if (lg == nullptr || lg == RTS_INVALID_HANDLE) return true;
  const LOG_OPTIONS before = lg->options;
  LOG_OPTIONS& o = lg->options;
  CMUtlSafeStrCpy(o.szName, sizeof(o.szName), name);
  auto field = [&](const char* f) {
    snprintf(key, sizeof(key), "%s.%d.%s", "Logger", n, f);
    return key;
  };
  o.bEnable = (RTS_UI32)ReadInt(field("Enable"), (RTS_I32)o.bEnable);
  o.uiFilter = (RTS_UI32)ReadInt(field("Filter"), (RTS_I32)o.uiFilter);
  o.uiType = (RTS_UI32)ReadInt(field("Type"), (RTS_I32)o.uiType);
  // A ring of no entries or fewer makes no sense (and would drop the start-up's
  // warnings with it): the logger keeps its size, and the settings say so.
  const RTS_I32 maxEntries = SettgGetIntValueInRange(kSection, field("MaxEntries"), o.iMaxEntries, 1, LOG_MAX_ENTRIES,
                                                     SETTG_RANGE_DEFAULT_BELOW, nullptr);
  o.iMaxFileSize = ReadInt(field("MaxFileSize"), o.iMaxFileSize);
  o.iMaxFiles = ReadInt(field("MaxFiles"), o.iMaxFiles);
  for (int m = 0;; m++) {
    snprintf(key, sizeof(key), "%s.%d.%s.%d.%s", "Logger", n, "Backend", m, "ClassId");
    RTS_I32 classId = 0;
    if (SettgGetIntValue(kSection, key, &classId, 0, 0) != ERR_OK) break;
    if (classId != 0) AddBackendTo(lg, (CLASSID)classId);
  }
  RetimeEntries(lg, before.uiType, o.uiType);
  const bool changed = strcmp(before.szName, o.szName) != 0 || before.bEnable != o.bEnable ||
                       before.uiFilter != o.uiFilter || before.uiType != o.uiType || before.iMaxEntries != maxEntries ||
                       before.iMaxFileSize != o.iMaxFileSize || before.iMaxFiles != o.iMaxFiles;
  if (!changed) return true;
  if (!ResizeRing(lg, maxEntries))
    LogAdd(lg, CMPID_CmpLog, LOG_ERROR, ERR_NO_MEMORY, 0,
           "Could not allocate new log buffer, the old settings are used!");
  ReportOptions(lg);
  return true;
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

// Copies an IEC text field into a terminated buffer.
template <size_t N>
void CopyIecText(char (&dest)[N], const char* src, size_t srcSize) {
  const size_t n = strnlen(src, srcSize < N - 1 ? srcSize : N - 1);
  memcpy(dest, src, n);
  dest[n] = 0;
}

// The one instance of CLASSID_CCmpLog with its logger interface.
struct CmpLogObject {
  CMP_INSTANCE_BASE base;
  ILogger logger;
};
RTS_UI32 ObjectAddRef(CMP_INSTANCE_BASE* pBase) { return ++pBase->iRefCount; }
RTS_UI32 ObjectRelease(CMP_INSTANCE_BASE* pBase) {
  if (pBase->iRefCount > 0) pBase->iRefCount--;
  return pBase->iRefCount;
}
void* ObjectQueryInterface(CMP_INSTANCE_BASE* pBase, ITFID itfId, RTS_RESULT* pResult);
CmpLogObject s_object = {
    {0, 0, nullptr, ObjectAddRef, ObjectRelease, ObjectQueryInterface},
    {&s_object.base,
     LogCreate,
     LogOpen,
     nullptr,
     LogDelete,
     LogGetOptions,
     LogEnable,
     LogDisable,
     LogSetFilter,
     LogGetFilter,
     nullptr,
     LogAdd,
     {nullptr, nullptr, nullptr, nullptr, nullptr},
     LogDumpLoggers,
     LogDump},
};
void* ObjectQueryInterface(CMP_INSTANCE_BASE* pBase, ITFID itfId, RTS_RESULT* pResult) {
  if (itfId != ITFID_ILogger) return CMUtlAnswer<void*>(pResult, ERR_FAILED, nullptr);
  pBase->iRefCount++;
  return CMUtlAnswer<void*>(pResult, ERR_OK, &s_object.logger);
}

// Whether a registered instance offers the back-end interface.
bool OffersBackend(RTS_UINTPTR instance) {
  auto* base = reinterpret_cast<CMP_INSTANCE_BASE*>(instance);
  if (base == nullptr || base->QueryInterface == nullptr) return false;
  void* itf = base->QueryInterface(base, ITFID_ILogBackend, nullptr);
  if (itf != nullptr && base->Release) base->Release(base);
  return itf != nullptr;
}

// A back-end class registered at run time joins every logger whose settings
// list it.
void AddRegisteredBackend(CLASSID classId) {
  int n = 0;
  ForEachLogger([&](Logger* lg) {
    for (int m = 0;; m++) {
      char key[64];
      snprintf(key, sizeof(key), "%s.%d.%s.%d.%s", "Logger", n, "Backend", m, "ClassId");
      RTS_I32 configured = 0;
      if (SettgGetIntValue(kSection, key, &configured, 0, 0) != ERR_OK) break;
      if ((CLASSID)configured == classId) AddBackendTo(lg, classId);
    }
    n++;
    return true;
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// Stage work and instances (the hook is in CmpLogComponent.cpp)

RTS_RESULT LogInitSystem2() {
  if (!PoolExists()) {
    s_hPool = MemPoolCreateStatic(sizeof(Logger), sizeof(s_poolMemory), s_poolMemory, nullptr);
    if (!PoolExists()) return ERR_NO_MEMORY;
  }
  LOG_OPTIONS std = DefaultOptions(LOG_STD_LOGGER_NAME, LOG_STD_FILTER);
  RTS_RESULT result;
  LogCreate(&std, &result);
  if (result != ERR_OK) return result;
  for (int n = 0; ApplyLoggerSettings(n); n++) {
  }
  Logger* lg = s_std.load();
  if (lg != nullptr && lg->numBackends == 0) AddBackendTo(lg, CLASSID_CSysOut);
  return ERR_OK;
}

void LogExitSystem() {
  LogDumpLoggers(LT_DUMP_ALWAYS | LT_DUMP_ON_CLOSE);
  while (Logger* lg = s_std.load()) LogDelete(lg);
  ResetEarlyRing();
  s_attachAllowed = false;
  if (PoolExists()) MemPoolDelete(s_hPool, CMP_LOG_COMPONENT_NAME);
  s_hPool = RTS_INVALID_HANDLE;
}

RTS_RESULT LogInit2() {
  AttachAll();
  s_attachAllowed = true;
  RTS_RESULT result;
  RTS_HANDLE h = EventCreate(EVT_LogAdd, CMPID_CmpLog, &result);
  if (h != RTS_INVALID_HANDLE) s_hEvent.store(h, std::memory_order_release);
  return ERR_OK;
}

RTS_RESULT LogInit3() {
  RTS_RESULT result = ERR_OK;
  s_hUserObject = UserMgrObjectAdd(LOG_USERMGR_OBJECT, &result);
  if (s_hUserObject != RTS_INVALID_HANDLE) UserMgrObjectSetUsedRights(s_hUserObject, USERMGR_RIGHT_READ);
  else if (result != ERR_OK && result != ERR_NOT_IMPLEMENTED) return ERR_FAILED;
  return ERR_OK;
}

RTS_RESULT LogCommCycle() {
  // Nothing written or changed since the last cycle left every back end at
  // the newest entry: the loggers are not walked.
  if (!s_dumpDue.exchange(false, std::memory_order_seq_cst)) return ERR_OK;
  return LogDumpLoggers(LT_DUMP_ASYNC);
}

RTS_RESULT LogExit3() {
  if (Logger* lg = s_std.load())
    lg->options.uiType =
        (lg->options.uiType & ~(LT_DUMP_ASYNC | LT_DUMP_ON_CLOSE | LT_DUMP_ON_REQUEST)) | LT_DUMP_ALWAYS;
  if (s_hUserObject != RTS_INVALID_HANDLE) UserMgrObjectRemove(s_hUserObject);
  s_hUserObject = RTS_INVALID_HANDLE;
  return ERR_OK;
}

RTS_RESULT LogExit2() {
  RTS_HANDLE h = s_hEvent.exchange(RTS_INVALID_HANDLE);
  if (h != RTS_INVALID_HANDLE) EventDelete(h);
  return ERR_OK;
}

void LogInstanceRegistered(CLASSID classId, RTS_UINTPTR instance) {
  if (PoolExists() && OffersBackend(instance)) AddRegisteredBackend(classId);
}

void LogInstanceUnregistered(CLASSID classId, RTS_UINTPTR instance) {
  if (PoolExists() && OffersBackend(instance)) LogRemoveBackend(RTS_INVALID_HANDLE, classId);
}

RTS_HANDLE CmpLogCreateInstance(CLASSID classId, RTS_RESULT* pResult) {
  if (classId != CLASSID_CCmpLog) return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_PARAMETER, nullptr);
  s_object.base.iRefCount++;
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, &s_object.base);
}

RTS_RESULT CmpLogDeleteInstance(RTS_HANDLE) { return ERR_OK; }

// ---------------------------------------------------------------------------
// Writing

RTS_RESULT LogAddV(RTS_HANDLE hLogger, CMPID cmpId, RTS_UI32 iClassId, RTS_UI32 iErrorId, RTS_UI32 iInfoId,
                   const char* pszInfo, va_list argList) {
  return AddEntry(hLogger, true, cmpId, iClassId, iErrorId, iInfoId, pszInfo, argList);
}

RTS_RESULT LogAdd(RTS_HANDLE hLogger, CMPID cmpId, RTS_UI32 iClassId, RTS_UI32 iErrorId, RTS_UI32 iInfoId,
                  const char* pszInfo, ...) {
  va_list args;
  va_start(args, pszInfo);
  RTS_RESULT result = AddEntry(hLogger, true, cmpId, iClassId, iErrorId, iInfoId, pszInfo, args);
  va_end(args);
  return result;
}

RTS_RESULT LogAddFilteredV2(LOG_CMP_FILTER filter, RTS_UI32 iClassId, RTS_UI32 ulSubClass, RTS_UI32 iErrorId,
                            RTS_UI32 iInfoId, const char* pszInfo, va_list argList) {
  if (!(iClassId & (LOG_WARNING | LOG_ERROR | LOG_EXCEPTION))) {
    if (!(iClassId & filter.ulFilter)) return ERR_OK;
    if (ulSubClass != 0 && !(ulSubClass & filter.ulMask)) return ERR_OK;
  }
  return AddEntry(filter.hLogger, false, filter.CmpId, iClassId, iErrorId, iInfoId, pszInfo, argList);
}

RTS_RESULT LogAddFilteredV(LOG_CMP_FILTER filter, RTS_UI32 iClassId, RTS_UI32 iErrorId, RTS_UI32 iInfoId,
                           const char* pszInfo, va_list argList) {
  return LogAddFilteredV2(filter, iClassId, 0, iErrorId, iInfoId, pszInfo, argList);
}

RTS_RESULT LogAddFiltered(LOG_CMP_FILTER filter, RTS_UI32 iClassId, RTS_UI32 iErrorId, RTS_UI32 iInfoId,
                          const char* pszInfo, ...) {
  va_list args;
  va_start(args, pszInfo);
  RTS_RESULT result = LogAddFilteredV2(filter, iClassId, 0, iErrorId, iInfoId, pszInfo, args);
  va_end(args);
  return result;
}

void LogGetComponentFilter(LOG_CMP_FILTER* pFilter, RTS_HANDLE hLogger, CMPID cmpId, RTS_RESULT* pResult) {
  CMUtlSetResult(pResult, ERR_PARAMETER);
  if (pFilter == nullptr) return;
  Logger* lg = Resolve(hLogger);
  *pFilter = LOG_CMP_FILTER{hLogger, cmpId, 0, LOG_SETTINGS_MASK};
  if (lg == nullptr) return;
  RTS_I32 filter = (RTS_I32)(lg->options.uiFilter & LOG_SETTINGS_FILTER);
  RTS_I32 mask = LOG_SETTINGS_MASK;
  char name[32];
  if (CMGetComponentName(cmpId, name, sizeof(name)) == ERR_OK) {
    char key[80];
    snprintf(key, sizeof(key), "%s.%s", name, "Filter");
    SettgGetIntValue(kSection, key, &filter, filter, 0);
    snprintf(key, sizeof(key), "%s.%s", name, "Mask");
    SettgGetIntValue(kSection, key, &mask, mask, 0);
    if ((RTS_UI32)filter < lg->options.uiFilter)
      LogAdd(hLogger, CMPID_CmpLog, LOG_DEBUG, ERR_OK, 0,
             "Component <%s> could log more info with additional setting %s.%s=0xFFFFFFFF!", name, name, "Filter");
  }
  pFilter->ulFilter = (RTS_UI32)filter;
  pFilter->ulMask = (RTS_UI32)mask;
  CMUtlSetResult(pResult, ERR_OK);
}

// ---------------------------------------------------------------------------
// Loggers

RTS_HANDLE LogCreate(const LOG_OPTIONS* pOptions, RTS_RESULT* pResult) {
  if (pOptions == nullptr) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  if (!PoolExists()) return CMUtlAnswer(pResult, ERR_NOT_INITIALISED, RTS_INVALID_HANDLE);
  char name[LOG_NAME_SIZE];
  CopyIecText(name, pOptions->szName, sizeof(pOptions->szName));
  MemPoolScope lock(s_hPool);
  if (Logger* existing = FindLogger(name)) return CMUtlAnswer(pResult, ERR_OK, static_cast<RTS_HANDLE>(existing));
  auto* lg = static_cast<Logger*>(MemPoolGetBlock2(s_hPool, 1, CMP_LOG_COMPONENT_NAME, nullptr));
  if (lg == nullptr) return CMUtlAnswer(pResult, ERR_NO_MEMORY, RTS_INVALID_HANDLE);
  lg->options = *pOptions;
  CMUtlSafeStrCpy(lg->options.szName, sizeof(lg->options.szName), name);
  lg->options.pszPath = nullptr;
  lg->options.iMaxEntries = ClampEntries(pOptions->iMaxEntries);
  SetClaim(lg, 0, 0);
  for (BackendSlot& b : lg->backends) b = BackendSlot{0, nullptr, kFromOldest};
  bool ok = true;
  if (pOptions->pszPath != nullptr) {
    const size_t length = strlen(pOptions->pszPath);
    lg->options.pszPath = static_cast<char*>(SysMemAllocData(CMP_LOG_COMPONENT_NAME, (RTS_UI32)length + 1, nullptr));
    if (lg->options.pszPath) memcpy(lg->options.pszPath, pOptions->pszPath, length + 1);
    else ok = false;
  }
  if (ok && strcmp(name, LOG_STD_LOGGER_NAME) == 0 && !s_earlyAdopted) {
    // The start-up entries keep their timestamps.
    s_earlyAdopted = true;
    lg->ring = s_earlyRing;
    SetClaim(lg, Claimed(&s_early), Atomic(ClaimOf(&s_early)->stamp).load(std::memory_order_relaxed));
    const RTS_I32 wanted = lg->options.iMaxEntries;
    lg->options.iMaxEntries = LOG_STD_MAX_ENTRIES;
    if (!ResizeRing(lg, wanted)) ok = false;
  } else if (ok) {
    lg->ring = static_cast<LogSlot*>(
        SysMemAllocData(CMP_LOG_COMPONENT_NAME, (RTS_UI32)lg->options.iMaxEntries * sizeof(LogSlot), nullptr));
    ok = lg->ring != nullptr;
  }
  if (!ok) {
    if (lg->ring == s_earlyRing) s_earlyAdopted = false;
    if (lg->options.pszPath) SysMemFreeData(CMP_LOG_COMPONENT_NAME, lg->options.pszPath);
    MemPoolPutBlock(lg);
    return CMUtlAnswer(pResult, ERR_NO_MEMORY, RTS_INVALID_HANDLE);
  }
  lg->creationTime = SysTimeRtcGet(nullptr);
  MemPoolAppendUsedBlock(lg);
  UpdateStandardLogger();
  return CMUtlAnswer(pResult, ERR_OK, static_cast<RTS_HANDLE>(lg));
}

RTS_HANDLE LogOpen(const char* pszName, RTS_RESULT* pResult) {
  if (pszName == nullptr) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  Logger* lg = nullptr;
  if (pszName[0] == 0 || strcmp(pszName, LOG_STD_LOGGER_NAME) == 0) lg = s_std.load();
  if (lg == nullptr) lg = FindLogger(pszName);
  return lg ? CMUtlAnswer(pResult, ERR_OK, static_cast<RTS_HANDLE>(lg))
            : CMUtlAnswer(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
}

RTS_HANDLE LogOpenOrCreate(const LOG_OPTIONS* pOptions, RTS_BOOL* pbCreated, RTS_RESULT* pResult) {
  if (pbCreated != nullptr) *pbCreated = 0;
  if (pOptions == nullptr) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  char name[LOG_NAME_SIZE];
  CopyIecText(name, pOptions->szName, sizeof(pOptions->szName));
  // Under the pool's lock (it nests in LogCreate), so that no other task
  // creates the logger between the two steps.
  MemPoolScope lock(s_hPool);
  RTS_HANDLE lg = LogOpen(name, nullptr);
  if (lg != RTS_INVALID_HANDLE) return CMUtlAnswer(pResult, ERR_OK, lg);
  lg = LogCreate(pOptions, pResult);
  if (lg != RTS_INVALID_HANDLE && pbCreated != nullptr) *pbCreated = 1;
  return lg;
}

RTS_RESULT LogClose(RTS_HANDLE hLogger) { return hLogger == RTS_INVALID_HANDLE ? ERR_PARAMETER : ERR_OK; }

RTS_RESULT LogDelete(RTS_HANDLE hLogger) {
  Logger* lg = Resolve(hLogger);
  if (lg == nullptr || lg == &s_early) return ERR_PARAMETER;
  SetEnabled(lg, 0);
  if (lg->options.uiType & LT_DUMP_ON_CLOSE) DumpLogger(lg);
  MemPoolRemoveUsedBlock(lg);
  UpdateStandardLogger();
  for (BackendSlot& b : lg->backends) DetachBackend(lg, b);
  LogSlot* pending = s_pendingNotification.load();
  if (pending >= lg->ring && pending < lg->ring + RingSize(lg)) s_pendingNotification.store(nullptr);
  if (lg->options.pszPath) SysMemFreeData(CMP_LOG_COMPONENT_NAME, lg->options.pszPath);
  if (lg->ring == s_earlyRing) ResetEarlyRing();
  else SysMemFreeData(CMP_LOG_COMPONENT_NAME, lg->ring);
  memset(lg, 0, sizeof(*lg));
  MemPoolPutBlock(lg);
  return ERR_OK;
}

RTS_RESULT LogEnable(RTS_HANDLE hLogger) {
  Logger* lg = Resolve(hLogger);
  if (lg == nullptr) return ERR_PARAMETER;
  if (lg->options.uiType & LT_NOT_DISABLEABLE) return ERR_FAILED;
  SetEnabled(lg, 1);
  WantDump();
  return ERR_OK;
}

RTS_RESULT LogDisable(RTS_HANDLE hLogger) {
  Logger* lg = Resolve(hLogger);
  if (lg == nullptr) return ERR_PARAMETER;
  if (lg->options.uiType & LT_NOT_DISABLEABLE) return ERR_FAILED;
  SetEnabled(lg, 0);
  return ERR_OK;
}

RTS_RESULT LogSetFilter(RTS_HANDLE hLogger, RTS_UI32 ulFilter) {
  Logger* lg = Resolve(hLogger);
  if (lg == nullptr) return ERR_PARAMETER;
  lg->options.uiFilter = ulFilter;
  return ERR_OK;
}

RTS_UI32 LogGetFilter(RTS_HANDLE hLogger) {
  Logger* lg = Resolve(hLogger);
  return lg ? lg->options.uiFilter : 0;
}

LOG_OPTIONS* LogGetOptions(RTS_HANDLE hLogger, RTS_RESULT* pResult) {
  Logger* lg = Resolve(hLogger);
  return lg ? CMUtlAnswer(pResult, ERR_OK, &lg->options) : CMUtlAnswer<LOG_OPTIONS*>(pResult, ERR_PARAMETER, nullptr);
}

RTS_RESULT LogGetName(RTS_HANDLE hLogger, char* pszName, RTS_UI32 ulSize) {
  Logger* lg = Resolve(hLogger);
  if (lg == nullptr || pszName == nullptr || ulSize == 0) return ERR_PARAMETER;
  return CMUtlSafeStrCpy(pszName, ulSize, lg->options.szName);
}

RTS_HANDLE LogGetFirstLogger(RTS_RESULT* pResult) {
  if (!PoolExists()) return CMUtlAnswer(pResult, ERR_NOT_INITIALISED, RTS_INVALID_HANDLE);
  void* lg = MemPoolGetFirstUsedBlock(s_hPool, nullptr);
  return lg ? CMUtlAnswer(pResult, ERR_OK, lg) : CMUtlAnswer(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
}

RTS_HANDLE LogGetNextLogger(RTS_HANDLE hLogger, RTS_RESULT* pResult) {
  if (!PoolExists()) return CMUtlAnswer(pResult, ERR_NOT_INITIALISED, RTS_INVALID_HANDLE);
  Logger* lg = Resolve(hLogger);
  if (lg == nullptr || lg == &s_early) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  void* next = MemPoolGetNextUsedBlock(s_hPool, lg, nullptr);
  return next ? CMUtlAnswer(pResult, ERR_OK, next) : CMUtlAnswer(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
}

// ---------------------------------------------------------------------------
// Back ends and dumping

RTS_RESULT LogAddBackend(RTS_HANDLE hLogger, CLASSID classId) {
  if (classId == 0) return ERR_PARAMETER;
  if (!PoolExists()) return ERR_NOT_INITIALISED;
  if (hLogger == RTS_INVALID_HANDLE) {
    ForEachLogger([&](Logger* lg) {
      AddBackendTo(lg, classId);
      return true;
    });
    return ERR_OK;
  }
  Logger* lg = Resolve(hLogger);
  return lg ? AddBackendTo(lg, classId) : ERR_PARAMETER;
}

RTS_RESULT LogRemoveBackend(RTS_HANDLE hLogger, CLASSID classId) {
  if (!PoolExists()) return ERR_NOT_INITIALISED;
  if (hLogger == RTS_INVALID_HANDLE) {
    ForEachLogger([&](Logger* lg) {
      RemoveBackendFrom(lg, classId);
      return true;
    });
    return ERR_OK;
  }
  Logger* lg = Resolve(hLogger);
  if (lg == nullptr) return ERR_PARAMETER;
  RemoveBackendFrom(lg, classId);
  return ERR_OK;
}

RTS_RESULT LogDump(RTS_HANDLE hLogger) {
  Logger* lg = Resolve(hLogger);
  if (lg == nullptr) return ERR_PARAMETER;
  DumpLogger(lg);
  return ERR_OK;
}

RTS_RESULT LogDumpLoggers(RTS_UI32 ulTypeBits) {
  ForEachLogger([&](Logger* lg) {
    if (Enabled(lg) && (lg->options.uiType & ulTypeBits)) DumpLogger(lg);
    return true;
  });
  return ERR_OK;
}

// ---------------------------------------------------------------------------
// Reading

RTS_I32 LogGetFirstEntry(RTS_HANDLE hLogger, LOG_ENTRY* pEntry, RTS_RESULT* pResult) {
  Logger* lg = Resolve(hLogger);
  if (lg == nullptr || pEntry == nullptr) return CMUtlAnswer(pResult, ERR_PARAMETER, -1);
  if (lg->ring == nullptr) return CMUtlAnswer(pResult, ERR_NO_MEMORY, -1);
  for (int attempt = 0;; attempt++) {
    const RTS_I32 oldest = OldestIndex(lg);
    if (oldest == -1) return CMUtlAnswer(pResult, ERR_NO_MORE_ENTRIES, -1);
    if (ReadSlot(&lg->ring[oldest], pEntry) == ERR_OK) return CMUtlAnswer(pResult, ERR_OK, oldest);
    if (attempt > 100) SysTaskYield();
  }
}

RTS_I32 LogGetNextEntry(RTS_HANDLE hLogger, RTS_I32 iIndex, LOG_ENTRY* pEntry, RTS_RESULT* pResult) {
  Logger* lg = Resolve(hLogger);
  if (lg == nullptr || pEntry == nullptr || iIndex < 0 || iIndex >= RingSize(lg))
    return CMUtlAnswer(pResult, ERR_PARAMETER, -1);
  if (lg->ring == nullptr) return CMUtlAnswer(pResult, ERR_NO_MEMORY, -1);
  // Only the slots between the index and the write index as it is now: a
  // reader that skips slots being written never runs on into the older
  // entries beyond the write index.
  const RTS_I32 size = RingSize(lg);
  const RTS_UI64 claimed = Claimed(lg);
  const RTS_I32 write = WriteIndex(lg, claimed);
  if (!IsFull(lg, claimed) && iIndex >= write) return CMUtlAnswer(pResult, ERR_NO_MORE_ENTRIES, -1);
  const RTS_I32 span = (write - iIndex - 1 + size) % size;
  for (RTS_I32 k = 1; k <= span; k++) {
    const RTS_I32 i = (iIndex + k) % size;
    if (ReadSlot(&lg->ring[i], pEntry) == ERR_OK) return CMUtlAnswer(pResult, ERR_OK, i);
  }
  return CMUtlAnswer(pResult, ERR_NO_MORE_ENTRIES, -1);
}

RTS_RESULT LogGetEntryByIndex(RTS_HANDLE hLogger, RTS_I32 iIndex, LOG_ENTRY* pEntry) {
  Logger* lg = Resolve(hLogger);
  if (lg == nullptr || pEntry == nullptr || iIndex < 0 || iIndex >= RingSize(lg)) return ERR_PARAMETER;
  if (lg->ring == nullptr) return ERR_NO_MEMORY;
  return ReadSlot(&lg->ring[iIndex], pEntry);
}

RTS_I32 LogGetEntryAndNext(RTS_HANDLE hLogger, RTS_I32 iIndex, LOG_ENTRY* pEntry, RTS_RESULT* pResult) {
  if (iIndex < 0) return LogGetFirstEntry(hLogger, pEntry, pResult);
  const RTS_RESULT result = LogGetEntryByIndex(hLogger, iIndex, pEntry);
  if (result != ERR_OK) return CMUtlAnswer(pResult, result, -1);
  Logger* lg = Resolve(hLogger);
  const RTS_I32 next = (iIndex + 1) % RingSize(lg);
  return CMUtlAnswer(pResult, next == WriteIndex(lg, Claimed(lg)) ? ERR_NO_MORE_ENTRIES : ERR_OK, next);
}

RTS_I32 LogGetEntryAt(RTS_HANDLE hLogger, RTS_I32 n, LOG_ENTRY* pEntry, RTS_RESULT* pResult) {
  Logger* lg = Resolve(hLogger);
  if (lg == nullptr || pEntry == nullptr) return CMUtlAnswer(pResult, ERR_PARAMETER, -1);
  if (lg->ring == nullptr) return CMUtlAnswer(pResult, ERR_NO_MEMORY, -1);
  const RTS_UI64 claimed = Claimed(lg);
  const RTS_I32 oldest = OldestIndex(lg, claimed);
  if (n < 0 || n >= EntryCount(lg, claimed)) return CMUtlAnswer(pResult, ERR_NO_MORE_ENTRIES, -1);
  const RTS_I32 index = (oldest + n) % RingSize(lg);
  return CMUtlAnswer(pResult, ReadSlot(&lg->ring[index], pEntry), index);
}

RTS_RESULT LogGetUserNotification(LOG_ENTRY* pEntry) {
  if (pEntry == nullptr) return ERR_PARAMETER;
  LogSlot* slot = s_pendingNotification.exchange(nullptr);
  if (slot == nullptr) return ERR_NO_OBJECT;
  for (int attempt = 0; ReadSlot(slot, pEntry) != ERR_OK; attempt++) {
    if (attempt > 1000) return ERR_NO_OBJECT;
    SysTaskYield();
  }
  return ERR_OK;
}

// ---------------------------------------------------------------------------
// Text

RTS_RESULT LogTimestampToString(RTS_HANDLE hLogger, const RTS_UI64* pTimestamp, char* pszBuffer, RTS_UI32 ulSize) {
  Logger* lg = Resolve(hLogger);
  if (lg == nullptr || pTimestamp == nullptr || pszBuffer == nullptr || ulSize == 0) return ERR_PARAMETER;
  const RTS_UI32 type = lg->options.uiType;
  const bool local = (type & LT_TIMESTAMP_LOCALTIME) != 0;
  if (type & LT_TIMESTAMP_RTC) FormatIso8601(*pTimestamp * 1000u, local, pszBuffer, ulSize);
  else if (type & LT_TIMESTAMP_RTC_HIGHRES) FormatIso8601(*pTimestamp, local, pszBuffer, ulSize);
  else if (type & (LT_TIMESTAMP_US | LT_TIMESTAMP_NS))
    snprintf(pszBuffer, ulSize, "%014llu", (unsigned long long)*pTimestamp);
  else snprintf(pszBuffer, ulSize, "%08u", (unsigned)(*pTimestamp & 0xFFFFFFFFu));
  return ERR_OK;
}

RTS_RESULT LogEntryToString(RTS_HANDLE hLogger, const LOG_ENTRY* pEntry, char* pszBuffer, RTS_UI32 ulSize) {
  Logger* lg = Resolve(hLogger);
  if (lg == nullptr || pEntry == nullptr || pszBuffer == nullptr || ulSize == 0) return ERR_PARAMETER;
  char timestamp[30] = "";
  LogTimestampToString(lg, &pEntry->timestamp, timestamp, sizeof(timestamp));
  const char* prefix = pEntry->iClassId == LOG_ERROR       ? "**** ERROR: "
                       : pEntry->iClassId == LOG_EXCEPTION ? "#### Exception: "
                       : pEntry->iClassId == LOG_WARNING   ? "!!!! Warning: "
                                                           : "";
  const int textLength = (int)strnlen(pEntry->szInfo, sizeof(pEntry->szInfo));
  if (lg->options.uiType & LT_NO_NUMBERS)
    snprintf(pszBuffer, ulSize, "%s, %s%.*s", timestamp, prefix, textLength, pEntry->szInfo);
  else
    snprintf(pszBuffer, ulSize, "%s, 0x%08x, %d, %d, %u, %s%.*s", timestamp, (unsigned)pEntry->CmpId,
             (int)pEntry->iClassId, (int)pEntry->iErrorId, (unsigned)pEntry->iInfoId, prefix, textLength,
             pEntry->szInfo);
  for (size_t n = strlen(pszBuffer); n > 0 && (pszBuffer[n - 1] == '\r' || pszBuffer[n - 1] == '\n'); n--)
    pszBuffer[n - 1] = 0;
  return ERR_OK;
}

RTS_UI32 LogTimestampToDate(RTS_HANDLE hLogger, RTS_UI64 timestamp, RTC_DATE_TIME* pDate, RTS_RESULT* pResult) {
  Logger* lg = Resolve(hLogger);
  if (lg == nullptr || pDate == nullptr) return CMUtlAnswer(pResult, ERR_PARAMETER, 0u);
  const RTS_UI32 kind = TimestampKind(lg->options.uiType);
  if (kind == LT_TIMESTAMP_RTC)
    return CMUtlAnswer(pResult, SysTimeRtcConvertUtcToDate((RTS_UI32)timestamp, pDate), kind);
  if (kind == LT_TIMESTAMP_RTC_HIGHRES)
    return CMUtlAnswer(pResult, SysTimeRtcConvertHighResToDate(&timestamp, pDate), kind);
  return CMUtlAnswer(pResult, ERR_UNAVAILABLE, kind);
}

// ---------------------------------------------------------------------------
// Exports for IEC code

void logcreate(logcreate_struct* p) {
  if (p->pOptions == nullptr) {
    p->LogCreate = CMUtlAnswer(p->pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
    return;
  }
  LOG_OPTIONS o{};
  CopyIecText(o.szName, p->pOptions->szName, sizeof(p->pOptions->szName));
  o.bEnable = p->pOptions->bEnable;
  o.uiType = p->pOptions->uiType;
  o.uiFilter = p->pOptions->uiFilter;
  o.iMaxEntries = p->pOptions->iMaxEntries;
  o.iMaxFileSize = p->pOptions->iMaxFileSize;
  o.iMaxFiles = p->pOptions->iMaxFiles;
  p->LogCreate = LogCreate(&o, p->pResult);
}
void logdelete(logdelete_struct* p) { p->LogDelete = LogDelete(p->hLogger); }
void logopen(logopen_struct* p) {
  char name[LOG_NAME_SIZE];
  CopyIecText(name, p->szName, sizeof(p->szName));
  p->LogOpen = LogOpen(name, p->pResult);
}
void logclose(logclose_struct* p) { p->LogClose = LogClose(p->hLogger); }
void logadd(logadd_struct* p) {
  char text[sizeof(p->szInfo)];
  CopyIecText(text, p->szInfo, sizeof(p->szInfo));
  p->LogAdd = LogAdd(p->hLogger, LOG_IEC_CMPID, p->iClassId, p->iErrorId, p->iInfoId, "%s", text);
}
void logadd2(logadd2_struct* p) {
  char text[sizeof(p->szInfo)];
  CopyIecText(text, p->szInfo, sizeof(p->szInfo));
  p->LogAdd2 = LogAdd(p->hLogger, p->CmpId, p->iClassId, p->iErrorId, p->iInfoId, "%s", text);
}
