// The library's memory on the runtime heap, charged to
// OPENSSL_LIB_MEMORY_NAME, with the optional list of large blocks: a block
// of OPENSSL_LARGE_BLOCK_SIZE bytes or more that the library frees stays
// allocated and serves its next request of at most that size.
//
// The list only grows: entries are linked once and stay until CH_EXIT2, so
// that a free can look for its block without the list's lock (the link and
// the in-use flag are atomics) while an allocation searches or extends the
// list under the lock. A block of the list is never handed to the heap while
// it is listed, whatever the library asks.
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>

#include "CmpOpenSSLInternal.h"
#include "SysMem.h"
#include "SysSemInline.h"
#include "SysTask.h"
#include "SysTime.h"

namespace {

struct LargeBlock {
  RTS_SIZE nCapacity = 0;
  void* pData = nullptr;
  std::atomic<RTS_UI32> inUse{0};
  std::atomic<LargeBlock*> pNext{nullptr};
  bool bDynamic = false;  // the entry itself came from the heap
};

// Room for the first entries; every further one is allocated on its own.
constexpr RTS_UI32 kStaticEntries = 2;
LargeBlock s_staticEntries[kStaticEntries];
RTS_UI32 s_staticUsed = 0;

SYSSEM_LOCK s_listLock;
std::atomic<LargeBlock*> s_first{nullptr};
std::atomic<LargeBlock*> s_last{nullptr};
std::atomic<RTS_UI32> s_count{0};
std::atomic<bool> s_enabled{false};

// The heap takes 32-bit sizes; a request of 0 bytes gets a block of its own,
// as the C library's malloc gives one.
void* HeapAlloc(size_t nSize) {
  if (nSize > UINT32_MAX) return nullptr;
  return SysMemAllocData(OPENSSL_LIB_MEMORY_NAME, static_cast<RTS_UI32>(std::max<size_t>(nSize, 1)), nullptr);
}

LargeBlock* FindEntry(const void* pBlock) {
  for (LargeBlock* e = s_first.load(std::memory_order_acquire); e != nullptr;
       e = e->pNext.load(std::memory_order_acquire)) {
    if (e->pData == pBlock) return e;
  }
  return nullptr;
}

// Under the list's lock.
LargeBlock* NewEntry() {
  LargeBlock* entry = nullptr;
  if (s_staticUsed < kStaticEntries) {
    entry = &s_staticEntries[s_staticUsed++];
    entry->bDynamic = false;
  } else {
    void* memory = SysMemAllocData(OPENSSL_COMPONENT_NAME, sizeof(LargeBlock), nullptr);
    if (memory == nullptr) return nullptr;
    entry = new (memory) LargeBlock;
    entry->bDynamic = true;
  }
  entry->pNext.store(nullptr, std::memory_order_relaxed);
  return entry;
}

// Under the list's lock: the entry is complete before it becomes visible.
void Append(LargeBlock* entry) {
  LargeBlock* last = s_last.load(std::memory_order_relaxed);
  if (last == nullptr) s_first.store(entry, std::memory_order_release);
  else last->pNext.store(entry, std::memory_order_release);
  s_last.store(entry, std::memory_order_relaxed);
  s_count.fetch_add(1);
}

void* TakeLargeBlock(size_t nSize) {
  SysSemScope lock(&s_listLock);
  const RTS_UI32 start = SysTimeGetMs();
  for (;;) {
    bool fits = false;
    for (LargeBlock* e = s_first.load(std::memory_order_acquire); e != nullptr;
         e = e->pNext.load(std::memory_order_acquire)) {
      if (e->nCapacity < nSize) continue;
      fits = true;
      RTS_UI32 expected = 0;
      if (e->inUse.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return e->pData;
    }
    // A fitting block may be freed soon; the lock stays held while waiting.
    if (!fits || SysTimeGetMs() - start >= OPENSSL_LARGE_BLOCK_WAIT_MS) break;
    SysTaskWaitSleep(RTS_INVALID_HANDLE, OPENSSL_LARGE_BLOCK_POLL_MS);
  }
  void* data = HeapAlloc(nSize);
  if (data == nullptr) return nullptr;
  LargeBlock* entry = NewEntry();
  if (entry == nullptr) return data;  // no room to keep it: a plain heap block
  entry->nCapacity = nSize;
  entry->pData = data;
  entry->inUse.store(1, std::memory_order_relaxed);
  Append(entry);
  return data;
}

}  // namespace

extern "C" {

void* OpenSSL_wrapper_malloc(size_t nSize, const char*, int) {
  void* block = nullptr;
  if (s_enabled.load(std::memory_order_acquire) && nSize >= OPENSSL_LARGE_BLOCK_SIZE) block = TakeLargeBlock(nSize);
  else block = HeapAlloc(nSize);
  if (block == nullptr) OpenSSLLog(LOG_ERROR, ERR_NO_MEMORY, "OpenSSL_wrapper_malloc: Failed to allocate data.");
  return block;
}

void* OpenSSL_wrapper_realloc(void* pBlock, size_t nSize, const char* pszFile, int iLine) {
  if (pBlock == nullptr) return OpenSSL_wrapper_malloc(nSize, pszFile, iLine);
  if (nSize == 0) {
    OpenSSL_wrapper_free(pBlock, pszFile, iLine);
    return nullptr;
  }
  // A listed block stays listed: its content moves to a new block and the
  // entry is free again.
  if (LargeBlock* entry = FindEntry(pBlock)) {
    void* moved = OpenSSL_wrapper_malloc(nSize, pszFile, iLine);
    if (moved == nullptr) return nullptr;
    memcpy(moved, pBlock, std::min(entry->nCapacity, nSize));
    entry->inUse.store(0, std::memory_order_release);
    return moved;
  }
  void* resized = nSize <= UINT32_MAX
                      ? SysMemReallocData(OPENSSL_LIB_MEMORY_NAME, pBlock, static_cast<RTS_UI32>(nSize), nullptr)
                      : nullptr;
  if (resized == nullptr) OpenSSLLog(LOG_ERROR, ERR_NO_MEMORY, "OpenSSL_wrapper_realloc: Failed to reallocate data.");
  return resized;
}

void OpenSSL_wrapper_free(void* pBlock, const char*, int) {
  if (pBlock == nullptr) return;
  if (LargeBlock* entry = FindEntry(pBlock)) {
    entry->inUse.store(0, std::memory_order_release);
    return;
  }
  SysMemFreeData(OPENSSL_LIB_MEMORY_NAME, pBlock);
}

}  // extern "C"

void OpenSSLLargeBlocksCreate() {
  SysSemScope lock(&s_listLock);
  s_enabled.store(false);
}

void OpenSSLLargeBlocksEnable(bool bEnable) { s_enabled.store(bEnable, std::memory_order_release); }

void OpenSSLLargeBlocksDelete() {
  s_enabled.store(false, std::memory_order_release);
  SysSemScope lock(&s_listLock);
  LargeBlock* e = s_first.exchange(nullptr, std::memory_order_acq_rel);
  s_last.store(nullptr);
  s_count.store(0);
  s_staticUsed = 0;
  while (e != nullptr) {
    LargeBlock* next = e->pNext.load(std::memory_order_acquire);
    // A block the library still holds is an ordinary heap block from now on.
    if (e->inUse.load(std::memory_order_acquire) == 0) SysMemFreeData(OPENSSL_LIB_MEMORY_NAME, e->pData);
    e->pData = nullptr;
    e->nCapacity = 0;
    e->inUse.store(0);
    if (e->bDynamic) {
      e->~LargeBlock();
      SysMemFreeData(OPENSSL_COMPONENT_NAME, e);
    }
    e = next;
  }
}

RTS_UI32 OpenSSLLargeBlocksCount() { return s_count.load(); }
