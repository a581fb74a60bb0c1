// Heap tracking: headers and guard words of the blocks heap memory hands
// out, the list and hash index of live blocks, the checks and the reports.
#include "CmpMemGC.h"

#include <inttypes.h>
#include <string.h>

#include <atomic>

#include "CmpLog.h"
#include "CmpMemGCInternal.h"
#include "CmpSettings.h"
#include "CmpSupervisor.h"
#include "SysOut.h"
#include "SysSemInline.h"

namespace {

constexpr char kUnknownComponent[] = "Unknown";
constexpr RTS_UI32 kErrorId = 1;  // error id of the tracker's log entries

// The tracker's state. Every list, index and total change happens under
// s_lock, a static lock, so that blocks are tracked from the process's first
// allocation on, before any component has started and after the last one
// stopped. Tracking does not wait for CH_INIT2: a block from before it is freed, not refused as a double free.
SYSSEM_LOCK s_lock;
MEMGC_HEADER* s_head = nullptr;
MEMGC_HEADER* s_tail = nullptr;
RTS_SIZE s_total = 0;
// The hash index: chains of headers by user pointer, linked through the
// headers themselves, so that tracking allocates nothing.
MEMGC_HEADER* s_buckets[MEMGC_HASH_BUCKETS];

// Set by the component between CH_INIT2 and CH_EXIT2.
std::atomic<RTS_HANDLE> s_operation{RTS_INVALID_HANDLE};
bool s_cyclicCheck = false;
std::atomic<RTS_UI32> s_newBlockFlags{0};  // MEMGC_FLAG_GARBAGE_LISTED while the component runs

RTS_UI8* UserOf(MEMGC_HEADER* pHeader) { return reinterpret_cast<RTS_UI8*>(pHeader) + MEMGC_USER_OFFSET; }

// The bucket of a user pointer. Blocks are 16-aligned: the low bits carry
// nothing. Only the pointer's value is used: looking up a pointer that is no
// block reads nothing of what it points to.
MEMGC_HEADER** BucketOf(const void* pData) {
  const auto value = reinterpret_cast<RTS_UINTPTR>(pData);
  return &s_buckets[((value >> 4) ^ (value >> 24)) % MEMGC_HASH_BUCKETS];
}

RTS_UI32 UserSizeOf(const MEMGC_HEADER* pHeader) { return pHeader->ulSize - 2 * MEMGC_GUARD_SIZE; }

RTS_SIZE RawSizeOf(const MEMGC_HEADER* pHeader) { return UserSizeOf(pHeader) + MEMGC_OVERHEAD; }

void WriteGuard(RTS_UI8* pAt, RTS_UI32 ulGuard) { memcpy(pAt, &ulGuard, sizeof ulGuard); }

RTS_UI32 ReadGuard(const RTS_UI8* pAt) {
  RTS_UI32 guard;
  memcpy(&guard, pAt, sizeof guard);
  return guard;
}

bool GuardsIntact(MEMGC_HEADER* pHeader) {
  RTS_UI8* user = UserOf(pHeader);
  return ReadGuard(user - MEMGC_GUARD_SIZE) == MEMGC_GUARD_FRONT &&
         ReadGuard(user + UserSizeOf(pHeader)) == MEMGC_GUARD_END;
}

const char* NameOf(MEMGC_HEADER* pHeader) {
  const char* name = CMUtlStringGetText(&pHeader->name);
  return name[0] ? name : kUnknownComponent;
}

// The link in the index that points to the block of a user pointer, null
// when it is none. Called under s_lock.
MEMGC_HEADER** FindLinkLocked(const void* pData) {
  for (MEMGC_HEADER** link = BucketOf(pData); *link; link = &(*link)->pHashNext)
    if (UserOf(*link) == pData) return link;
  return nullptr;
}

// Takes the block behind an index link out of list, index and total. Called
// under s_lock.
MEMGC_HEADER* UnlinkLocked(MEMGC_HEADER** ppLink) {
  MEMGC_HEADER* header = *ppLink;
  *ppLink = header->pHashNext;
  header->pHashNext = nullptr;
  (header->pPrev ? header->pPrev->pNext : s_head) = header->pNext;
  (header->pNext ? header->pNext->pPrev : s_tail) = header->pPrev;
  header->pPrev = header->pNext = nullptr;
  s_total -= RawSizeOf(header);
  return header;
}

void MarkOperationDead() {
  RTS_HANDLE operation = s_operation.load(std::memory_order_acquire);
  if (operation != RTS_INVALID_HANDLE) SupervisorOperationDead(operation);
}

// An overwrite found by the cyclic check, copied out of the block so that it
// can be logged after the lock is left.
struct OverwriteReport {
  char szName[CMUTL_STRING_INLINE_SIZE];
  MEMGC_HEADER* pHeader;
  RTS_UI32 ulUserSize;
};
constexpr int kReportsPerCheck = 8;

}  // namespace

extern "C" {

RTS_SIZE MemGCGetSize(RTS_UI32 ulSize) { return static_cast<RTS_SIZE>(ulSize) + MEMGC_OVERHEAD; }

void* MemGCAdd(const char* pszComponentName, void* pRaw, RTS_SIZE nRawSize) {
  if (pRaw == nullptr || nRawSize < MEMGC_OVERHEAD || nRawSize - MEMGC_OVERHEAD > MEMGC_MAX_USER_SIZE) return nullptr;
  auto* header = static_cast<MEMGC_HEADER*>(pRaw);
  const auto userSize = static_cast<RTS_UI32>(nRawSize - MEMGC_OVERHEAD);
  // Outside the lock: a long name takes a heap copy of its own.
  CMUtlStringInit(&header->name, MEMGC_COMPONENT_NAME, pszComponentName ? pszComponentName : "");
  header->ulSize = userSize + 2 * MEMGC_GUARD_SIZE;
  header->ulFlags = s_newBlockFlags.load(std::memory_order_relaxed);
  RTS_UI8* user = UserOf(header);
  WriteGuard(user - MEMGC_GUARD_SIZE, MEMGC_GUARD_FRONT);
  WriteGuard(user + userSize, MEMGC_GUARD_END);

  MEMGC_HEADER** bucket = BucketOf(user);
  SysSemShortScope lock(&s_lock);
  header->pNext = nullptr;
  header->pPrev = s_tail;
  (s_tail ? s_tail->pNext : s_head) = header;
  s_tail = header;
  header->pHashNext = *bucket;
  *bucket = header;
  s_total += nRawSize;
  return user;
}

void* MemGCRemove(const char* pszComponentName, void* pData, RTS_RESULT* pResult) {
  return MemGCRemove2(pszComponentName, pData, nullptr, pResult);
}

void* MemGCRemove2(const char* pszComponentName, void* pData, RTS_SIZE* pnRawSize, RTS_RESULT* pResult) {
  if (pnRawSize) *pnRawSize = 0;
  MEMGC_HEADER* header = nullptr;
  if (pData) {
    SysSemShortScope lock(&s_lock);
    if (MEMGC_HEADER** link = FindLinkLocked(pData)) header = UnlinkLocked(link);
  }
  if (!header) {
    CMUtlAssertPrint(__FILE_NAME__, "MemGCRemove", __LINE__, "0");
    LogAdd(STD_LOGGER, CMPID_CmpMemGC, LOG_EXCEPTION, kErrorId, 0,
           "Memory double free detected: <cmp>%s</cmp> <addr>0x%" PRIxPTR "</addr>",
           pszComponentName ? pszComponentName : kUnknownComponent, reinterpret_cast<RTS_UINTPTR>(pData));
    CMUtlSetResult(pResult, ERR_PARAMETER);
    return pData;
  }
  // The block is out of the tracker now: nobody else reaches its header.
  RTS_RESULT result = ERR_OK;
  if (header->ulFlags & MEMGC_FLAG_OVERWRITE_REPORTED) {
    result = ERR_MEMORY_OVERWRITE;  // reported once by the cyclic check
  } else if (!GuardsIntact(header)) {
    SysOutDebug("*** Memory overwrite detected: Cmp=<%s>, Size=%ld ***\n", NameOf(header),
                static_cast<long>(header->ulSize));
    result = ERR_MEMORY_OVERWRITE;
  }
  if (pnRawSize) *pnRawSize = RawSizeOf(header);
  CMUtlStringExit(&header->name);
  CMUtlSetResult(pResult, result);
  return header;
}

RTS_RESULT MemGCCheckBounds(MEMGC_HEADER* pHeader) {
  if (!pHeader) return ERR_PARAMETER;
  if (pHeader->ulSize < 2 * MEMGC_GUARD_SIZE || GuardsIntact(pHeader)) return ERR_OK;
  MarkOperationDead();
  return ERR_MEMORY_OVERWRITE;
}

RTS_RESULT MemGCCheckBoundsAll(void) {
  OverwriteReport reports[kReportsPerCheck];
  int count = 0;
  {
    SysSemScope lock(&s_lock);
    for (MEMGC_HEADER* h = s_head; h && count < kReportsPerCheck; h = h->pNext) {
      if ((h->ulFlags & MEMGC_FLAG_OVERWRITE_REPORTED) || GuardsIntact(h)) continue;
      h->ulFlags |= MEMGC_FLAG_OVERWRITE_REPORTED;
      OverwriteReport& report = reports[count++];
      CMUtlSafeStrCpy(report.szName, sizeof report.szName, NameOf(h));
      report.pHeader = h;
      report.ulUserSize = UserSizeOf(h);
    }
  }
  // Logged outside the lock: a logger's callbacks may allocate. More than a
  // batch of broken blocks are reported by the next checks.
  for (int i = 0; i < count; i++) {
    CMUtlAssertPrint(__FILE_NAME__, "MemGCCheckBoundsAll", __LINE__, "0");
    LogAdd(STD_LOGGER, CMPID_CmpMemGC, LOG_EXCEPTION, kErrorId, 0,
           "Memory overwrite detected: <cmp>%s</cmp> <addr>0x%" PRIxPTR "</addr> <size>%ld</size>", reports[i].szName,
           reinterpret_cast<RTS_UINTPTR>(reports[i].pHeader), static_cast<long>(reports[i].ulUserSize));
  }
  if (count == 0) return ERR_OK;
  MarkOperationDead();
  return ERR_MEMORY_OVERWRITE;
}

RTS_UI32 MemGCGetCurrentHeapSize(RTS_RESULT* pResult) {
  CMUtlSetResult(pResult, ERR_OK);
  SysSemShortScope lock(&s_lock);
  return s_total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<RTS_UI32>(s_total);
}

MEMGC_HEADER* MemGCFindBlock(void* pData) {
  if (!pData) return nullptr;
  SysSemShortScope lock(&s_lock);
  MEMGC_HEADER** link = FindLinkLocked(pData);
  return link ? *link : nullptr;
}

void* MemGCGetUserPointer(MEMGC_HEADER* pHeader) { return pHeader ? UserOf(pHeader) : nullptr; }

}  // extern "C"

RTS_RESULT MemGCInit2(void) {
  RTS_RESULT result = ERR_OK;
  RTS_HANDLE operation =
      SupervisorOperationRegister(MEMGC_SUPERVISOR_OPERATION_ID, CMPID_CmpMemGC, MEMGC_COMPONENT_NAME, 0, 0, &result);
  if (operation == RTS_INVALID_HANDLE || result != ERR_OK || SupervisorOperationEnable(operation) != ERR_OK) {
    if (operation != RTS_INVALID_HANDLE && result == ERR_OK) SupervisorOperationUnregister(operation);
    LogAdd(STD_LOGGER, CMPID_CmpMemGC, LOG_ERROR, kErrorId, 20,
           "SupervisorOperationRegister failed, CmpMemGC is not supervised");
  } else {
    s_operation.store(operation, std::memory_order_release);
  }
  RTS_I32 cyclic = 0;
  SettgGetIntValue(MEMGC_COMPONENT_NAME, "EnableCyclicMemGcCheck", &cyclic, 0, 0);
  s_cyclicCheck = cyclic != 0;
  s_newBlockFlags.store(MEMGC_FLAG_GARBAGE_LISTED, std::memory_order_relaxed);
  return ERR_OK;
}

RTS_RESULT MemGCCommCycle(void) { return s_cyclicCheck ? MemGCCheckBoundsAll() : ERR_OK; }

RTS_RESULT MemGCExit2(void) {
  s_cyclicCheck = false;
  s_newBlockFlags.store(0, std::memory_order_relaxed);
  RTS_HANDLE operation = s_operation.exchange(RTS_INVALID_HANDLE, std::memory_order_acq_rel);
  if (operation != RTS_INVALID_HANDLE) {
    SupervisorOperationDisable(operation);
    SupervisorOperationUnregister(operation);
  }
  return ERR_OK;
}

// Only blocks from CH_INIT2 to CH_EXIT2, not all: the earlier ones are the manager's, freed after this.
RTS_RESULT MemGCExitGarbageMemory(void) {
  SysSemScope lock(&s_lock);
  for (MEMGC_HEADER* h = s_head; h; h = h->pNext) {
    if (!(h->ulFlags & MEMGC_FLAG_GARBAGE_LISTED)) continue;
    SysOutDebug("**** Garbage memory found: Cmp=<%s>, pMem=0x%" PRIxPTR ", Size=%ld ***\n", NameOf(h),
                reinterpret_cast<RTS_UINTPTR>(UserOf(h)), static_cast<long>(UserSizeOf(h)));
  }
  return ERR_OK;
}
