// Fixed-block memory pools and handle tables.
#include "CmpMemPool.h"

#include <string.h>

#include <atomic>

#include "CMUtils.h"
#include "CmpLog.h"
#include "SysCpuHandling.h"
#include "SysMem.h"
#include "SysSem.h"
#include "SysSemInline.h"

namespace {

// Carves memory into equal blocks, each behind a header that names its pool and holds one link.
// That link serves either the free list, changed by atomic swaps, or the used list, changed under
// the pool lock, so a block may be on only one of them at a time. Open iterations turn a release
// into a mark, and a later cleanup removes the marked blocks. Handle tables build on this by
// mapping a number to a used block. MemPoolInitSystem has to run before locks and handle tables
// work, which is what this flag records; until then pools work unlocked.
std::atomic<bool> g_initialised{false};

// The component's own pool, for handle-table records.
RTS_HANDLE g_ownPool = RTS_INVALID_HANDLE;
// Static room for two handle-table records, so that the first tables need no heap;
// MemPoolHashCreate2 extends the pool from the heap when more are wanted.
alignas(MEMPOOL_BLOCK_ALIGNMENT) RTS_UI8 g_ownPoolMemory[MEMPOOL_STATIC_SIZE(2, sizeof(MEMPOOL_HASH_TABLE))];

constexpr RTS_UI64 kAlign = MEMPOOL_BLOCK_ALIGNMENT;

// Adding kAlign - 1 and masking the low bits works only for a power of two. With an alignment of
// 8, 13 becomes (13 + 7) & ~7 = 16, while 16 stays 16.
RTS_UINTPTR AlignUp(RTS_UINTPTR value) { return (value + (kAlign - 1)) & ~static_cast<RTS_UINTPTR>(kAlign - 1); }

// A pool handle is the address of the pool header itself. Only null and the invalid handle are
// told apart, so a caller must pass the handle of a pool that still exists.
MEMPOOL_HEADER* AsPool(RTS_HANDLE hPool) {
  if (hPool == nullptr || hPool == RTS_INVALID_HANDLE) return nullptr;
  return static_cast<MEMPOOL_HEADER*>(hPool);
}

// Pure address arithmetic that reads nothing, which lets IsUsed compare a pointer without touching
// the memory behind it.
MEMPOOL_BLOCK_HEADER* HeaderOf(void* pBlock) {
  return reinterpret_cast<MEMPOOL_BLOCK_HEADER*>(static_cast<RTS_UI8*>(pBlock) - sizeof(MEMPOOL_BLOCK_HEADER));
}

// Passes null through, so the end of a list becomes a null block for the caller.
void* DataOf(MEMPOOL_BLOCK_HEADER* pHeader) {
  return pHeader ? reinterpret_cast<RTS_UI8*>(pHeader) + sizeof(MEMPOOL_BLOCK_HEADER) : nullptr;
}

// Reads the header in front of the block, so unlike HeaderOf it needs a pointer that a pool has
// handed out.
MEMPOOL_HEADER* PoolOfBlock(void* pBlock) { return pBlock ? AsPool(HeaderOf(pBlock)->hPool) : nullptr; }

RTS_UI64 BlockStride(const MEMPOOL_HEADER* pPool) { return sizeof(MEMPOOL_BLOCK_HEADER) + pPool->ulBlockSize; }

// Fills block data with a byte; the size is a multiple of
// MEMPOOL_BLOCK_ALIGNMENT. Blocks of up to 64 bytes, most of the runtime's,
// take two fixed-size stores in line (which overlap for sizes between the
// powers of two): cheaper than a memset call on the path of every block taken
// and put back.
[[gnu::always_inline]] inline void FillBlock(void* pData, RTS_UI8 value, RTS_UI32 size) {
  auto* data = static_cast<RTS_UI8*>(pData);
  // Worked sizes: 40 bytes take 32 from offset 0 and 32 from offset 8, so bytes 8 to 31 are
  // written twice; 24 bytes take 16 from offset 0 and 16 from offset 8. A size of 0 matches no
  // branch and writes nothing.
  if (size > 64) {
    memset(data, value, size);
  } else if (size > 32) {
    memset(data, value, 32);
    memset(data + size - 32, value, 32);
  } else if (size >= 16) {
    memset(data, value, 16);
    memset(data + size - 16, value, 16);
  } else if (size == 8) {
    memset(data, value, 8);
  }
}

// The free list is a stack that tasks change without a lock: its first block
// and a count of its changes are swapped as one double word, so that a task
// whose view of the first block is stale (the block was taken and put back
// meanwhile) fails its swap and looks again. Taking and putting back a block
// thus cost one atomic swap each, where the pool lock would cost two.
#if UINTPTR_MAX > 0xFFFFFFFFu
using DoubleWord = unsigned __int128;
#else
using DoubleWord = RTS_UI64;
#endif
// The swap compares both words together, so the count has to change with every swap, whether it
// takes blocks or puts them back.
struct FreeListHead {
  MEMPOOL_BLOCK_HEADER* first;
  RTS_UINTPTR changes;
};
static_assert(sizeof(FreeListHead) == sizeof(DoubleWord), "the free list's head is one double word");

// The two words of the head within the pool header's free-list words,
// aligned as the double-word swap needs them.
RTS_UINTPTR* FreeListWords(MEMPOOL_HEADER* pPool) {
  // With a 16-byte double word and the array at 0x1008, (0x1008 + 15) & ~15 gives 0x1010, so the
  // first word is skipped. That is why the array needs one word more than the head itself. The
  // place depends on the pool's address, so a pool cannot be copied elsewhere.
  const RTS_UINTPTR at = reinterpret_cast<RTS_UINTPTR>(pPool->freeList);
  return reinterpret_cast<RTS_UINTPTR*>((at + (sizeof(DoubleWord) - 1)) &
                                        ~static_cast<RTS_UINTPTR>(sizeof(DoubleWord) - 1));
}
static_assert(sizeof(MEMPOOL_HEADER::freeList) >= sizeof(DoubleWord) + sizeof(RTS_UINTPTR), "room to align the head");

FreeListHead ReadFreeList(RTS_UINTPTR* words) {
  // The halves may come from different moments; the swap then fails.
  return {reinterpret_cast<MEMPOOL_BLOCK_HEADER*>(__atomic_load_n(&words[0], __ATOMIC_ACQUIRE)),
          __atomic_load_n(&words[1], __ATOMIC_RELAXED)};
}

bool SwapFreeList(RTS_UINTPTR* words, FreeListHead seen, FreeListHead next) {
  // The heads are copied into integers because the builtin compares one double-word value. The
  // builtin is also a full barrier, so the links and block contents written before a successful
  // swap are visible to the task that takes the block next.
  DoubleWord expected, desired;
  memcpy(&expected, &seen, sizeof expected);
  memcpy(&desired, &next, sizeof desired);
  return __sync_bool_compare_and_swap(reinterpret_cast<DoubleWord*>(words), expected, desired);
}

// Links a block that has been on the free list. A task taking a block from
// the free list may still read the link of a block that another task took
// meanwhile (its swap then fails), so every link of a taken block is stored
// atomically.
void SetNext(MEMPOOL_BLOCK_HEADER* pBlock, MEMPOOL_BLOCK_HEADER* pNext) {
  __atomic_store_n(&pBlock->pNext, pNext, __ATOMIC_RELAXED);
}

// Pops the first free block, or answers null for an empty list. It reads the link of a block it
// does not own yet, so the memory of the blocks must stay valid for as long as a task may be in
// here.
MEMPOOL_BLOCK_HEADER* TakeFree(MEMPOOL_HEADER* pPool) {
  RTS_UINTPTR* words = FreeListWords(pPool);
  for (;;) {
    const FreeListHead seen = ReadFreeList(words);
    if (!seen.first) return nullptr;
    // Another task may take this block meanwhile: its link is read as it is.
    MEMPOOL_BLOCK_HEADER* next = __atomic_load_n(&seen.first->pNext, __ATOMIC_RELAXED);
    // Example of the count at work: this task sees block X, count 5 and next Y. Another task takes
    // X (6), takes Y (7) and puts X back (8). The first block is X again, but 5 differs from 8 and
    // the swap fails; on the address alone, Y would become the first free block while still in
    // use.
    if (SwapFreeList(words, seen, {next, seen.changes + 1})) return seen.first;
  }
}

// Puts the chain from pFirst to pLast in front of the free list.
void PutFree(MEMPOOL_HEADER* pPool, MEMPOOL_BLOCK_HEADER* pFirst, MEMPOOL_BLOCK_HEADER* pLast) {
  RTS_UINTPTR* words = FreeListWords(pPool);
  for (;;) {
    const FreeListHead seen = ReadFreeList(words);
    // The link is set anew in each round, as the first block may have changed since the failed
    // swap. Until the swap succeeds the chain is not reachable through the free list.
    SetNext(pLast, seen.first);
    if (SwapFreeList(words, seen, {pFirst, seen.changes + 1})) return;
  }
}

// The pool lock is a SysSem semaphore, entered and left here through the
// inline forms of SysSemEnter and SysSemLeave.
// ERR_NOT_INITIALISED before CH_INIT_SYSTEM and ERR_NOT_IMPLEMENTED without a
// semaphore: nothing is locked.
[[gnu::always_inline]] inline RTS_RESULT LockPool(MEMPOOL_HEADER* pPool) {
  if (!g_initialised) return ERR_NOT_INITIALISED;
  if (pPool->hSem == RTS_INVALID_HANDLE) return ERR_NOT_IMPLEMENTED;
  return SysSemEnterInline(pPool->hSem);
}

// Holds the pool lock for a scope when the pool has one.
class PoolGuard {
 public:
  // A failed lock is no error here: the scope then runs unlocked, as it must for pools made
  // without a semaphore or used before the system stage.
  explicit PoolGuard(MEMPOOL_HEADER* pPool) : sem_(LockPool(pPool) == ERR_OK ? pPool->hSem : nullptr) {}
  ~PoolGuard() {
    // Leaves the semaphore remembered at entry instead of asking the pool again, so enter and
    // leave stay paired even if the initialised flag changes in between.
    if (sem_) SysSemLeaveInline(sem_);
  }
  // A copy would leave the same semaphore a second time.
  PoolGuard(const PoolGuard&) = delete;
  PoolGuard& operator=(const PoolGuard&) = delete;

 private:
  RTS_HANDLE sem_;  // the entered semaphore, null when nothing was locked
};

// Lays out count blocks from pFirst on; the last links to pTail. Returns the
// first block (pTail when count is 0).
MEMPOOL_BLOCK_HEADER* LayOutBlocks(MEMPOOL_HEADER* pPool, RTS_UI8* pFirst, RTS_UI64 count,
                                   MEMPOOL_BLOCK_HEADER* pTail) {
  // Callers may pass a first address that lies beyond the memory when no block fits, so nothing is
  // written in that case.
  if (count == 0) return pTail;
  RTS_UI64 stride = BlockStride(pPool);
  for (RTS_UI64 i = 0; i < count; ++i) {
    auto* header = reinterpret_cast<MEMPOOL_BLOCK_HEADER*>(pFirst + i * stride);
    header->hPool = pPool;
    // Plain stores are enough, as these blocks are not on any list yet; PutFree or the creation of
    // the pool makes them reachable afterwards.
    header->pNext = (i + 1 < count) ? reinterpret_cast<MEMPOOL_BLOCK_HEADER*>(pFirst + (i + 1) * stride) : pTail;
  }
  return reinterpret_cast<MEMPOOL_BLOCK_HEADER*>(pFirst);
}

// Number of whole blocks between pFirst and pEnd.
RTS_UI64 BlocksBetween(const MEMPOOL_HEADER* pPool, const RTS_UI8* pFirst, const RTS_UI8* pEnd) {
  // A rest too small for a block stays unused: 100 bytes with a stride of 40 give 2 blocks and
  // leave 20 bytes. The comparison comes first because aligning the start can move it past the
  // end, which would make the difference negative.
  return pEnd > pFirst ? static_cast<RTS_UI64>(pEnd - pFirst) / BlockStride(pPool) : 0;
}

void LogLockFailure(MEMPOOL_HEADER* pPool) {
  LogAdd(STD_LOGGER, CMPID_CmpMemPool, LOG_ERROR, ERR_FAILED, 0,
         "Could not create mempool sync object: Cmp=%s, hPool=0x%lx", MEMPOOL_COMPONENT_NAME,
         static_cast<unsigned long>(reinterpret_cast<RTS_UINTPTR>(pPool)));
}

// Lays a pool out on the memory. ERR_PARAMETER for no memory, ERR_NO_MEMORY
// when the header does not fit or the lock cannot be created.
MEMPOOL_HEADER* InitPool(void* pMemory, RTS_UI64 memSize, RTS_UI32 ulBlockSize, RTS_UI32 ulFlags,
                         PF_MEMPOOL_DELETE_CALLBACK pfDelete, RTS_RESULT* pResult) {
  if (!pMemory || memSize == 0) {
    CMUtlSetResult(pResult, ERR_PARAMETER);
    return nullptr;
  }
  // Rounded in 64 bits, so a size near the 32-bit limit grows past it and is refused below instead
  // of wrapping to a small block.
  RTS_UI64 blockSize = MEMPOOL_ALIGN_BLOCK(static_cast<RTS_UI64>(ulBlockSize));
  auto* memory = static_cast<RTS_UI8*>(pMemory);
  // Bytes given up at the start when the caller's memory is not aligned; they count against the
  // size when checking that the header fits.
  RTS_UI64 skipped = AlignUp(reinterpret_cast<RTS_UINTPTR>(memory)) - reinterpret_cast<RTS_UINTPTR>(memory);
  if (blockSize > 0xFFFFFFFFu || memSize < skipped + sizeof(MEMPOOL_HEADER)) {
    CMUtlSetResult(pResult, ERR_NO_MEMORY);
    return nullptr;
  }
  // Clearing also sets up the empty state: no segments, no used blocks, no open iterations, and a
  // change count of 0 in the free list's head. It has to come before any field is set.
  memset(memory, 0, memSize);
  auto* pool = reinterpret_cast<MEMPOOL_HEADER*>(memory + skipped);
  pool->ulBlockSize = static_cast<RTS_UI32>(blockSize);
  pool->pfDeleteCallback = pfDelete;
  pool->ulFlags = ulFlags;
  pool->hSem = RTS_INVALID_HANDLE;
  auto* first = reinterpret_cast<RTS_UI8*>(AlignUp(reinterpret_cast<RTS_UINTPTR>(pool + 1)));
  // Written without a swap, since no other task knows the pool yet. Memory that holds the header
  // but no whole block gives a valid pool with an empty free list, which can be extended later.
  FreeListWords(pool)[0] =
      reinterpret_cast<RTS_UINTPTR>(LayOutBlocks(pool, first, BlocksBetween(pool, first, memory + memSize), nullptr));
  // Both flags skip the lock here. They differ later: MemPoolCreateSyncObject still gives a lock
  // to a pool with the AT_CREATE flag, but not to one with MEMPOOL_FLAG_NO_SEMAPHORE.
  if (!(ulFlags & (MEMPOOL_FLAG_NO_SEMAPHORE | MEMPOOL_FLAG_NO_SEMAPHORE_AT_CREATE))) {
    RTS_RESULT result = MemPoolCreateSyncObject(pool);
    // Before CH_INIT_SYSTEM the pool is made without a lock; it gets one later.
    if (result != ERR_OK && result != ERR_NOT_INITIALISED) {
      LogLockFailure(pool);
      CMUtlSetResult(pResult, ERR_NO_MEMORY);
      return nullptr;
    }
  }
  CMUtlSetResult(pResult, ERR_OK);
  return pool;
}

MEMPOOL_HEADER* CreateOnHeap(const char* pszComponentName, RTS_UI32 ulNumBlocks, RTS_UI32 ulBlockSize, RTS_UI32 ulFlags,
                             PF_MEMPOOL_DELETE_CALLBACK pfDelete, RTS_RESULT* pResult) {
  // Computed in 64 bits so that a request too large for the heap's 32-bit size is refused: 0x10000
  // blocks of 0x10000 bytes need more than 0xFFFFFFFF bytes, while in 32 bits the data part would
  // wrap to 0.
  RTS_UI64 size = static_cast<RTS_UI64>(ulNumBlocks) *
                      (sizeof(MEMPOOL_BLOCK_HEADER) + MEMPOOL_ALIGN_BLOCK(static_cast<RTS_UI64>(ulBlockSize))) +
                  MEMPOOL_POOL_OVERHEAD;
  void* memory =
      size <= 0xFFFFFFFFu ? SysMemAllocData(pszComponentName, static_cast<RTS_UI32>(size), nullptr) : nullptr;
  if (!memory) {
    CMUtlSetResult(pResult, ERR_NO_MEMORY);
    return nullptr;
  }
  MEMPOOL_HEADER* pool = InitPool(memory, size, ulBlockSize, ulFlags, pfDelete, pResult);
  // The memory still belongs to this function when the layout fails, so it is freed here. The
  // result becomes ERR_NO_MEMORY whatever InitPool reported.
  if (!pool) {
    SysMemFreeData(pszComponentName, memory);
    CMUtlSetResult(pResult, ERR_NO_MEMORY);
  }
  return pool;
}

// Adds the blocks of a segment in front of the free list, the segment at the
// head of the segment list.
RTS_RESULT AddSegment(MEMPOOL_HEADER* pPool, MEMPOOL_SEGMENT* pSegment, RTS_UI8* pEnd) {
  auto* first = reinterpret_cast<RTS_UI8*>(AlignUp(reinterpret_cast<RTS_UINTPTR>(pSegment + 1)));
  RTS_UI64 count = BlocksBetween(pPool, first, pEnd);
  // Nothing has been linked at this point, so the caller keeps the memory and may free it.
  if (count == 0) return ERR_NO_MEMORY;
  // The lock protects the segment list. The free list does not need it, and tasks may go on taking
  // blocks while the segment is added.
  PoolGuard guard(pPool);
  MEMPOOL_BLOCK_HEADER* chain = LayOutBlocks(pPool, first, count, nullptr);
  // The whole chain goes in with one swap. Its last block starts count - 1 strides after the
  // first, so 3 blocks with a stride of 40 end with the one at offset 80.
  PutFree(pPool, chain, reinterpret_cast<MEMPOOL_BLOCK_HEADER*>(first + (count - 1) * BlockStride(pPool)));
  pSegment->pNext = pPool->pSegments;
  pPool->pSegments = pSegment;
  return ERR_OK;
}

// Only the newest segment is looked at, since AddSegment puts each one at the head. A pool without
// segments answers false, so it can be extended either way; once a static segment was added, both
// extend functions refuse the pool.
bool FirstSegmentIsStatic(const MEMPOOL_HEADER* pPool) {
  return pPool->pSegments && !(pPool->pSegments->ulFlags & MEMPOOL_SEGMENT_FLAG_DYNAMIC);
}

// The same under the pool's lock: another task may be adding a segment (two
// tasks extending a pool that ran empty at once).
bool FirstSegmentIsStaticLocked(MEMPOOL_HEADER* pPool) {
  PoolGuard guard(pPool);
  return FirstSegmentIsStatic(pPool);
}

void FreeHeapSegments(MEMPOOL_HEADER* pPool, const char* pszComponentName) {
  MEMPOOL_SEGMENT* segment = pPool->pSegments;
  while (segment) {
    // The segment record lies inside the memory being freed, so its link is read first. Static
    // segments are only dropped from the list, as their memory is the caller's.
    MEMPOOL_SEGMENT* next = segment->pNext;
    if (segment->ulFlags & MEMPOOL_SEGMENT_FLAG_DYNAMIC) SysMemFreeData(pszComponentName, segment);
    segment = next;
  }
  pPool->pSegments = nullptr;
}

// --- used list, callers hold the pool lock

void AddUsed(MEMPOOL_HEADER* pPool, MEMPOOL_BLOCK_HEADER* pBlock) {
  SetNext(pBlock, pPool->pUsedHead);
  pPool->pUsedHead = pBlock;
  // No successor means that the list was empty, so the block is its tail too.
  if (!pBlock->pNext) pPool->pUsedTail = pBlock;
}

// Keeps the order of insertion, where AddUsed puts the newest block first. The tail pointer saves
// a walk through the list.
void AppendUsed(MEMPOOL_HEADER* pPool, MEMPOOL_BLOCK_HEADER* pBlock) {
  SetNext(pBlock, nullptr);
  if (pPool->pUsedTail) SetNext(pPool->pUsedTail, pBlock);
  else pPool->pUsedHead = pBlock;
  pPool->pUsedTail = pBlock;
}

// The list is linked one way, so any block but the head is found by walking to its predecessor, at
// a cost that grows with the list. ERR_PARAMETER means that the block is not on this pool's list,
// and nothing is changed then.
RTS_RESULT RemoveUsed(MEMPOOL_HEADER* pPool, MEMPOOL_BLOCK_HEADER* pBlock) {
  if (!pPool->pUsedHead) return ERR_PARAMETER;
  if (pPool->pUsedHead == pBlock) {
    pPool->pUsedHead = pBlock->pNext;
    if (!pPool->pUsedHead) pPool->pUsedTail = nullptr;
    SetNext(pBlock, nullptr);
    return ERR_OK;
  }
  for (MEMPOOL_BLOCK_HEADER* previous = pPool->pUsedHead; previous->pNext; previous = previous->pNext) {
    if (previous->pNext == pBlock) {
      SetNext(previous, pBlock->pNext);
      // When the last block goes, its predecessor becomes the tail; otherwise AppendUsed would
      // link new blocks behind one that has left the list.
      if (pPool->pUsedTail == pBlock) pPool->pUsedTail = previous;
      SetNext(pBlock, nullptr);
      return ERR_OK;
    }
  }
  return ERR_PARAMETER;
}

bool IsUsed(const MEMPOOL_HEADER* pPool, const MEMPOOL_BLOCK_HEADER* pBlock, bool skipDeleted) {
  for (const MEMPOOL_BLOCK_HEADER* used = pPool->pUsedHead; used; used = used->pNext) {
    // A marked block is still linked while iterations are open; callers choose whether it counts
    // as used.
    if (skipDeleted && (used->ulFlags & MEMPOOL_BLOCK_FLAG_DELETED)) continue;
    if (used == pBlock) return true;
  }
  return false;
}

// Unlinks the block, or only marks it while an iteration is open, because an iterating task may
// stand on it and still need its link. ERR_CALL_AGAIN tells the caller that the block is still on
// the list and must not be put back; MemPoolCleanupUsedBlocks collects it later. With ERR_OK the
// block is merely unlinked and the caller still has to return it.
RTS_RESULT ReleaseUsed(MEMPOOL_HEADER* pPool, MEMPOOL_BLOCK_HEADER* pBlock) {
  PoolGuard guard(pPool);
  if (pPool->iIterations >= 1) {
    // Iterating tasks read the flag without the pool lock.
    std::atomic_ref<RTS_UI32>(pBlock->ulFlags).fetch_or(MEMPOOL_BLOCK_FLAG_DELETED, std::memory_order_relaxed);
    return ERR_CALL_AGAIN;
  }
  return RemoveUsed(pPool, pBlock);
}

MEMPOOL_HASH_TABLE* AsTable(RTS_HANDLE hTable) {
  if (hTable == nullptr || hTable == RTS_INVALID_HANDLE) return nullptr;
  return static_cast<MEMPOOL_HASH_TABLE*>(hTable);
}

}  // namespace

extern "C" {

RTS_RESULT MemPoolInitSystem(void) {
  // Set before the pool is made, as MemPoolCreateSyncObject refuses to create a lock while the
  // flag is off.
  g_initialised = true;
  // A repeated call keeps the existing pool and the records in it. After a failed creation the
  // handle is still invalid, so the next call tries again.
  if (g_ownPool == RTS_INVALID_HANDLE) {
    RTS_RESULT result = ERR_OK;
    g_ownPool = MemPoolCreateStatic(sizeof(MEMPOOL_HASH_TABLE), sizeof g_ownPoolMemory, g_ownPoolMemory, &result);
    return result;
  }
  return ERR_OK;
}

RTS_RESULT MemPoolExit(void) {
  if (g_ownPool == RTS_INVALID_HANDLE) return ERR_OK;
  // Frees the segments that handle tables added from the heap, and the lock; the static memory
  // stays and can be laid out again by MemPoolInitSystem.
  RTS_RESULT result = MemPoolDelete(g_ownPool, MEMPOOL_COMPONENT_NAME);
  g_ownPool = RTS_INVALID_HANDLE;
  return result;
}

RTS_RESULT MemPoolExitSystem(void) {
  // From here on the pool lock is no longer entered and the calls that test this flag answer
  // ERR_NOT_INITIALISED. Semaphores that still exist are not deleted here.
  g_initialised = false;
  return ERR_OK;
}

RTS_HANDLE MemPoolCreateStatic(RTS_UI32 ulBlockSize, RTS_UI32 ulMemSize, void* pMemory, RTS_RESULT* pResult) {
  MEMPOOL_HEADER* pool = InitPool(pMemory, ulMemSize, ulBlockSize, MEMPOOL_FLAG_STATIC, nullptr, pResult);
  return pool ? pool : RTS_INVALID_HANDLE;
}

RTS_HANDLE MemPoolCreateDynamic(const char* pszComponentName, RTS_UI32 ulNumBlocks, RTS_UI32 ulBlockSize,
                                RTS_RESULT* pResult) {
  MEMPOOL_HEADER* pool =
      CreateOnHeap(pszComponentName, ulNumBlocks, ulBlockSize, MEMPOOL_FLAG_DYNAMIC, nullptr, pResult);
  return pool ? pool : RTS_INVALID_HANDLE;
}

RTS_HANDLE MemPoolCreate(MEMPOOL_CREATE_PARAMS* pParams, RTS_RESULT* pResult) {
  MEMPOOL_HEADER* pool = nullptr;
  if (pParams && (pParams->ulFlags & MEMPOOL_FLAG_STATIC)) {
    // Static wins when both flags are set. The dynamic flag has to go, because MemPoolDelete would
    // otherwise hand the caller's memory to the heap.
    RTS_UI32 flags = (pParams->ulFlags & ~MEMPOOL_FLAG_DYNAMIC) | MEMPOOL_FLAG_STATIC;
    pool = InitPool(pParams->u.staticMemory.pMemory, pParams->u.staticMemory.ulMemSize,
                    pParams->u.staticMemory.ulBlockSize, flags, pParams->pfDeleteCallback, pResult);
  } else if (pParams && (pParams->ulFlags & MEMPOOL_FLAG_DYNAMIC)) {
    pool = CreateOnHeap(pParams->u.heapMemory.pszComponentName, pParams->u.heapMemory.ulNumBlocks,
                        pParams->u.heapMemory.ulBlockSize, pParams->ulFlags, pParams->pfDeleteCallback, pResult);
  }
  // Reached for null parameters, for neither flag, and for a failed creation; all of them report
  // ERR_NO_MEMORY, replacing a more exact result from InitPool.
  if (!pool) {
    CMUtlSetResult(pResult, ERR_NO_MEMORY);
    return RTS_INVALID_HANDLE;
  }
  return pool;
}

RTS_RESULT MemPoolExtendDynamic(RTS_HANDLE hPool, const char* pszComponentName, RTS_UI32 ulNumBlocks) {
  MEMPOOL_HEADER* pool = AsPool(hPool);
  if (ulNumBlocks == 0) return ERR_PARAMETER;
  // The lock is held only for this test and again inside AddSegment, not across the heap
  // allocation between them.
  if (!pool || FirstSegmentIsStaticLocked(pool)) return ERR_INVALID_HANDLE;
  RTS_UI64 size = static_cast<RTS_UI64>(ulNumBlocks) * BlockStride(pool) + MEMPOOL_SEGMENT_OVERHEAD;
  void* memory =
      size <= 0xFFFFFFFFu ? SysMemAllocData(pszComponentName, static_cast<RTS_UI32>(size), nullptr) : nullptr;
  if (!memory) return ERR_NO_MEMORY;
  auto* segment = static_cast<MEMPOOL_SEGMENT*>(memory);
  segment->ulFlags = MEMPOOL_SEGMENT_FLAG_DYNAMIC;
  RTS_RESULT result = AddSegment(pool, segment, static_cast<RTS_UI8*>(memory) + size);
  // AddSegment did not link the memory if it failed, so it can go straight back to the heap.
  if (result != ERR_OK) SysMemFreeData(pszComponentName, memory);
  return result;
}

RTS_RESULT MemPoolExtendStatic(RTS_HANDLE hPool, RTS_UI32 ulMemSize, void* pMemory) {
  MEMPOOL_HEADER* pool = AsPool(hPool);
  if (!pool || FirstSegmentIsStaticLocked(pool)) return ERR_INVALID_HANDLE;
  if (!pMemory) return ERR_NO_MEMORY;
  auto* memory = static_cast<RTS_UI8*>(pMemory);
  // The segment record sits at the first aligned address, so a misaligned start costs some bytes,
  // and the size check has to use this address and not the start of the memory.
  auto* segment = reinterpret_cast<MEMPOOL_SEGMENT*>(AlignUp(reinterpret_cast<RTS_UINTPTR>(memory)));
  RTS_UI8* end = memory + ulMemSize;
  if (reinterpret_cast<RTS_UI8*>(segment + 1) > end) return ERR_NO_MEMORY;
  // The clearing covers the segment record as well, so the flags are set after it.
  memset(memory, 0, ulMemSize);
  segment->ulFlags = 0;
  return AddSegment(pool, segment, end);
}

// Ends a pool. It takes no lock and deletes the lock itself, so no other task may still use the
// pool. Blocks left on the used list are logged as leaks, without a call of the delete callback;
// the logging comes first because those blocks may lie in the segments freed next.
RTS_RESULT MemPoolDelete(RTS_HANDLE hPool, const char* pszComponentName) {
  MEMPOOL_HEADER* pool = AsPool(hPool);
  if (!pool) return ERR_INVALID_HANDLE;
  for (MEMPOOL_BLOCK_HEADER* used = pool->pUsedHead; used; used = used->pNext) {
    LogAdd(STD_LOGGER, CMPID_CmpMemPool, LOG_DEBUG, ERR_FAILED, 0,
           "**** Pool leak: Cmp=%s, hPool=0x%lx, pBlock=0x%lx, Size=%ld", pszComponentName ? pszComponentName : "",
           static_cast<unsigned long>(reinterpret_cast<RTS_UINTPTR>(pool)),
           static_cast<unsigned long>(reinterpret_cast<RTS_UINTPTR>(DataOf(used))),
           static_cast<long>(pool->ulBlockSize));
  }
  FreeHeapSegments(pool, pszComponentName);
  if (pool->hSem != RTS_INVALID_HANDLE) SysSemDelete(pool->hSem);
  pool->hSem = RTS_INVALID_HANDLE;
  // Heap memory is 8-aligned, so the header is the start of the allocation.
  if (pool->ulFlags & MEMPOOL_FLAG_DYNAMIC) SysMemFreeData(pszComponentName, pool);
  return ERR_OK;
}

RTS_RESULT MemPoolFreeDynamic(RTS_HANDLE hPool, const char* pszComponentName, RTS_UI32 bDeleteLock) {
  MEMPOOL_HEADER* pool = AsPool(hPool);
  if (!pool) return ERR_INVALID_HANDLE;
  {
    PoolGuard guard(pool);
    FreeHeapSegments(pool, pszComponentName);
  }
  // Has to wait until the guard's scope has ended, since the guard leaves this very semaphore in
  // its destructor.
  if (bDeleteLock) MemPoolDeleteSyncObject(pool);
  return ERR_OK;
}

RTS_RESULT MemPoolCreateSyncObject(RTS_HANDLE hPool) {
  if (!g_initialised) return ERR_NOT_INITIALISED;
  MEMPOOL_HEADER* pool = AsPool(hPool);
  if (!pool) return ERR_PARAMETER;
  // Repeated calls keep the present lock, and a pool that is meant to have none counts as success.
  if (pool->hSem != RTS_INVALID_HANDLE || (pool->ulFlags & MEMPOOL_FLAG_NO_SEMAPHORE)) return ERR_OK;
  RTS_RESULT result = ERR_OK;
  RTS_HANDLE sem = SysSemCreate(&result);
  // The handle is stored only on success, so a failure leaves the pool marked as having no lock.
  if (result == ERR_OK) pool->hSem = sem;
  return result;
}

RTS_RESULT MemPoolDeleteSyncObject(RTS_HANDLE hPool) {
  MEMPOOL_HEADER* pool = AsPool(hPool);
  if (!pool) return ERR_PARAMETER;
  if (pool->hSem != RTS_INVALID_HANDLE) {
    SysSemDelete(pool->hSem);
    // The pool stays usable but unlocked: guards then enter nothing, MemPoolLock answers
    // ERR_NOT_IMPLEMENTED, and MemPoolCreateSyncObject can give it a new lock.
    pool->hSem = RTS_INVALID_HANDLE;
  }
  return ERR_OK;
}

// Takes a block without the pool lock and returns it zeroed. The block is on no list afterwards;
// the caller may put it on a used list. An empty pool reports ERR_INVALID_HANDLE, the same as a
// bad handle.
void* MemPoolGetBlock(RTS_HANDLE hPool, RTS_RESULT* pResult) {
  MEMPOOL_HEADER* pool = AsPool(hPool);
  if (!pool) {
    CMUtlSetResult(pResult, ERR_INVALID_HANDLE);
    return nullptr;
  }
  MEMPOOL_BLOCK_HEADER* header = TakeFree(pool);
  if (header) {
    // The stored link still points into the free list, and a task with a stale view may be reading
    // it, hence the atomic store.
    SetNext(header, nullptr);
    header->hPool = pool;
  }
  if (!header) {
    CMUtlSetResult(pResult, ERR_INVALID_HANDLE);
    return nullptr;
  }
  void* pBlock = DataOf(header);
  // A misaligned block is only reported; it is handed out all the same.
  if ((reinterpret_cast<RTS_UINTPTR>(pBlock) % MEMPOOL_BLOCK_ALIGNMENT) != 0) {
    CMUtlAssertPrint(MEMPOOL_COMPONENT_NAME, "MemPoolGetBlock", __LINE__,
                     "((RTS_UINTPTR)pBlock % MEMPOOL_BLOCK_ALIGNMENT) == 0");
  }
  FillBlock(pBlock, 0, pool->ulBlockSize);
  CMUtlSetResult(pResult, ERR_OK);
  return pBlock;
}

// Extends by one block per round. A bad handle or a pool whose newest segment is static makes the
// extension fail, which ends the loop; every failure is reported as ERR_NO_MEMORY.
void* MemPoolGetBlock2(RTS_HANDLE hPool, RTS_UI32 bExtend, const char* pszComponentName, RTS_RESULT* pResult) {
  void* pBlock = MemPoolGetBlock(hPool, nullptr);
  // Another task may take the block of an extension first: extend again
  // until a block is had or the heap has none.
  while (!pBlock && bExtend && MemPoolExtendDynamic(hPool, pszComponentName, 1) == ERR_OK) {
    pBlock = MemPoolGetBlock(hPool, nullptr);
  }
  CMUtlSetResult(pResult, pBlock ? ERR_OK : ERR_NO_MEMORY);
  return pBlock;
}

// Returns a block to the pool named in its header. It does not look at the used list, so a block
// on one has to be unlinked first: the free list reuses the same link and would cut the used list
// at this block.
RTS_RESULT MemPoolPutBlock(void* pBlock) {
  MEMPOOL_HEADER* pool = PoolOfBlock(pBlock);
  if (!pool) return ERR_PARAMETER;
  MEMPOOL_BLOCK_HEADER* header = HeaderOf(pBlock);
  // Filled so that use of a returned block shows.
  FillBlock(pBlock, 0xFF, pool->ulBlockSize);
  // Clears the deleted mark too, so that the next user of the block does not start with it. Both
  // this and the fill come before PutFree, after which the block may already belong to another
  // task.
  header->ulFlags = 0;
  PutFree(pool, header, header);
  return ERR_OK;
}

RTS_RESULT MemPoolDeleteBlock(void* pBlock, void* pParameter) {
  MEMPOOL_HEADER* pool = PoolOfBlock(pBlock);
  if (!pool) return ERR_PARAMETER;
  // The callback runs first, while the block's content is still there; MemPoolPutBlock overwrites
  // it.
  if (pool->pfDeleteCallback) pool->pfDeleteCallback(pBlock, pParameter);
  return MemPoolPutBlock(pBlock);
}

// The pool may differ from the one the block came from. The header keeps naming the origin, so the
// block has to be removed with the FromPool functions and the same handle, while putting it back
// returns it to its origin.
RTS_RESULT MemPoolAddUsedBlockToPool(void* pBlock, RTS_HANDLE hPool) {
  MEMPOOL_HEADER* pool = AsPool(hPool);
  if (!pBlock || !pool) return ERR_PARAMETER;
  PoolGuard guard(pool);
  AddUsed(pool, HeaderOf(pBlock));
  return ERR_OK;
}

RTS_RESULT MemPoolAppendUsedBlockToPool(void* pBlock, RTS_HANDLE hPool) {
  MEMPOOL_HEADER* pool = AsPool(hPool);
  if (!pBlock || !pool) return ERR_PARAMETER;
  PoolGuard guard(pool);
  AppendUsed(pool, HeaderOf(pBlock));
  return ERR_OK;
}

RTS_RESULT MemPoolAddUsedBlock(void* pBlock) {
  return pBlock ? MemPoolAddUsedBlockToPool(pBlock, HeaderOf(pBlock)->hPool) : ERR_PARAMETER;
}

RTS_RESULT MemPoolAppendUsedBlock(void* pBlock) {
  return pBlock ? MemPoolAppendUsedBlockToPool(pBlock, HeaderOf(pBlock)->hPool) : ERR_PARAMETER;
}

// Links a block directly behind one that is already on the used list; that the previous block is
// linked there is not checked. Both must come from the same pool, as one lock and one tail pointer
// have to cover them.
RTS_RESULT MemPoolInsertUsedBlock(void* pPrevBlock, void* pBlock) {
  MEMPOOL_HEADER* pool = PoolOfBlock(pBlock);
  if (!pPrevBlock || !pool) return ERR_PARAMETER;
  MEMPOOL_BLOCK_HEADER* previous = HeaderOf(pPrevBlock);
  if (previous->hPool != pool) return ERR_PARAMETER;
  MEMPOOL_BLOCK_HEADER* header = HeaderOf(pBlock);
  PoolGuard guard(pool);
  SetNext(header, previous->pNext);
  SetNext(previous, header);
  // Inserted behind the former last block, the new one has no successor and becomes the tail.
  if (!header->pNext) pool->pUsedTail = header;
  return ERR_OK;
}

RTS_RESULT MemPoolRemoveUsedBlockFromPool(void* pBlock, RTS_HANDLE hPool) {
  MEMPOOL_HEADER* pool = AsPool(hPool);
  if (!pBlock || !pool) return ERR_PARAMETER;
  PoolGuard guard(pool);
  return RemoveUsed(pool, HeaderOf(pBlock));
}

RTS_RESULT MemPoolRemoveUsedBlock(void* pBlock) {
  return pBlock ? MemPoolRemoveUsedBlockFromPool(pBlock, HeaderOf(pBlock)->hPool) : ERR_PARAMETER;
}

RTS_RESULT MemPoolReleaseUsedBlockFromPool(void* pBlock, RTS_HANDLE hPool) {
  MEMPOOL_HEADER* pool = AsPool(hPool);
  if (!pBlock || !pool) return ERR_PARAMETER;
  return ReleaseUsed(pool, HeaderOf(pBlock));
}

RTS_RESULT MemPoolReleaseUsedBlock(void* pBlock) {
  return pBlock ? MemPoolReleaseUsedBlockFromPool(pBlock, HeaderOf(pBlock)->hPool) : ERR_PARAMETER;
}

// Releases the used blocks, or only the marked ones, and returns them through the delete callback.
// ERR_CALL_AGAIN means that an iteration is open or that the list is empty. The callback runs with
// the pool lock held. ReleaseUsed enters the lock again on the same task, so the semaphore has to
// allow nested entry.
RTS_RESULT MemPoolCleanupUsedBlocks(RTS_HANDLE hPool, RTS_UI32 bOnlyMarked, void* pParameter) {
  if (!g_initialised) return ERR_NOT_INITIALISED;
  MEMPOOL_HEADER* pool = AsPool(hPool);
  if (!pool) return ERR_PARAMETER;
  PoolGuard guard(pool);
  if (pool->iIterations > 0 || !pool->pUsedHead) return ERR_CALL_AGAIN;
  RTS_RESULT firstFailure = ERR_OK;
  MEMPOOL_BLOCK_HEADER* next;
  for (MEMPOOL_BLOCK_HEADER* used = pool->pUsedHead; used; used = next) {
    // Read before the release, which clears the link and lets another task take the block.
    next = used->pNext;
    if (bOnlyMarked && !(used->ulFlags & MEMPOOL_BLOCK_FLAG_DELETED)) continue;
    RTS_RESULT result = ReleaseUsed(pool, used);
    if (result == ERR_OK) MemPoolDeleteBlock(DataOf(used), pParameter);
    else if (firstFailure == ERR_OK) firstFailure = result;
  }
  return firstFailure;
}

RTS_RESULT MemPoolIsValidBlock(RTS_HANDLE hPool, void* pBlock) {
  MEMPOOL_HEADER* pool = AsPool(hPool);
  if (!pool || !pBlock) return ERR_PARAMETER;
  // Only compares addresses, so any pointer may be tested.
  bool locked = LockPool(pool) == ERR_OK;
  if (IsUsed(pool, HeaderOf(pBlock), false)) return ERR_OK;
  if (locked) SysSemLeave(pool->hSem);
  return ERR_FAILED;
}

// The lock covers only the read of the head, so a caller walking the list needs an open iteration
// to keep the blocks linked between calls. Blocks marked as deleted are returned as well.
void* MemPoolGetFirstUsedBlock(RTS_HANDLE hPool, RTS_RESULT* pResult) {
  MEMPOOL_HEADER* pool = AsPool(hPool);
  if (!pool) {
    CMUtlSetResult(pResult, ERR_PARAMETER);
    return nullptr;
  }
  MEMPOOL_BLOCK_HEADER* head;
  {
    PoolGuard guard(pool);
    head = pool->pUsedHead;
  }
  CMUtlSetResult(pResult, head ? ERR_OK : ERR_NO_OBJECT);
  return DataOf(head);
}

void* MemPoolGetNextUsedBlock(RTS_HANDLE hPool, void* pBlock, RTS_RESULT* pResult) {
  MEMPOOL_HEADER* pool = AsPool(hPool);
  if (!pool || !pBlock) {
    CMUtlSetResult(pResult, ERR_PARAMETER);
    return nullptr;
  }
  MEMPOOL_BLOCK_HEADER* next;
  {
    PoolGuard guard(pool);
    next = HeaderOf(pBlock)->pNext;
  }
  // The end of the list is a null block with ERR_OK, unlike the empty list in
  // MemPoolGetFirstUsedBlock, which gives ERR_NO_OBJECT.
  CMUtlSetResult(pResult, ERR_OK);
  return DataOf(next);
}

void* MemPoolFindBlockByKey(RTS_HANDLE hPool, RTS_UI32 ulKeyOffset, RTS_UI32 ulKeyLen, const void* pKey,
                            RTS_RESULT* pResult) {
  MEMPOOL_HEADER* pool = AsPool(hPool);
  // Set in advance, so a key that is not found also reports ERR_PARAMETER.
  CMUtlSetResult(pResult, ERR_PARAMETER);
  // Offset plus length in 64 bits: a key must lie wholly inside the block.
  if (!pool || !pKey || static_cast<RTS_UI64>(ulKeyOffset) + ulKeyLen > pool->ulBlockSize) return nullptr;
  PoolGuard guard(pool);
  for (MEMPOOL_BLOCK_HEADER* used = pool->pUsedHead; used; used = used->pNext) {
    auto* data = static_cast<RTS_UI8*>(DataOf(used));
    // The first match in list order wins, marked blocks included. A key length of 0 matches the
    // first used block.
    if (memcmp(data + ulKeyOffset, pKey, ulKeyLen) == 0) {
      CMUtlSetResult(pResult, ERR_OK);
      return data;
    }
  }
  return nullptr;
}

RTS_RESULT MemPoolLock(RTS_HANDLE hPool) {
  if (!g_initialised) return ERR_NOT_INITIALISED;
  MEMPOOL_HEADER* pool = AsPool(hPool);
  if (!pool) return ERR_PARAMETER;
  return LockPool(pool);
}

RTS_RESULT MemPoolUnlock(RTS_HANDLE hPool) {
  if (!g_initialised) return ERR_NOT_INITIALISED;
  MEMPOOL_HEADER* pool = AsPool(hPool);
  if (!pool) return ERR_PARAMETER;
  if (pool->hSem == RTS_INVALID_HANDLE) return ERR_NOT_IMPLEMENTED;
  return SysSemLeave(pool->hSem);
}

RTS_RESULT MemPoolLockBlock(void* pBlock) {
  MEMPOOL_HEADER* pool = PoolOfBlock(pBlock);
  return pool ? MemPoolLock(pool) : ERR_PARAMETER;
}

RTS_RESULT MemPoolUnlockBlock(void* pBlock) {
  MEMPOOL_HEADER* pool = PoolOfBlock(pBlock);
  return pool ? MemPoolUnlock(pool) : ERR_PARAMETER;
}

RTS_RESULT MemPoolBeginIteration(RTS_HANDLE hPool) {
  if (!g_initialised) return ERR_NOT_INITIALISED;
  MEMPOOL_HEADER* pool = AsPool(hPool);
  if (!pool) return ERR_PARAMETER;
  // Waiting for the lock keeps an iteration from starting while another task holds the pool
  // through MemPoolLockNoIteration. The count is still changed atomically, as the guard locks
  // nothing in a pool without a semaphore.
  PoolGuard guard(pool);
  SysCpuAtomicAdd(&pool->iIterations, 1, nullptr);
  return ERR_OK;
}

RTS_RESULT MemPoolEndIteration(RTS_HANDLE hPool) {
  if (!g_initialised) return ERR_NOT_INITIALISED;
  MEMPOOL_HEADER* pool = AsPool(hPool);
  if (!pool) return ERR_PARAMETER;
  PoolGuard guard(pool);
  // Each successful begin needs exactly one end: a count left above 0 makes releases only mark
  // their blocks and keeps the cleanup from running.
  SysCpuAtomicAdd(&pool->iIterations, -1, nullptr);
  return ERR_OK;
}

RTS_RESULT MemPoolBeginIterationAtBlock(RTS_HANDLE hPool, void* pBlock) {
  // The iteration is opened before the block is looked up. From then on ReleaseUsed only marks
  // blocks, so one that is found cannot be released from the list before the caller goes on from
  // it.
  RTS_RESULT result = MemPoolBeginIteration(hPool);
  if (result != ERR_OK) return result;
  MEMPOOL_HEADER* pool = AsPool(hPool);
  bool found;
  {
    PoolGuard guard(pool);
    found = pBlock && IsUsed(pool, HeaderOf(pBlock), true);
  }
  if (found) return ERR_OK;
  // Undoes the begin for a null, unknown or marked block, so the caller must not end the iteration
  // after an error.
  MemPoolEndIteration(hPool);
  return ERR_PARAMETER;
}

// ERR_OK and ERR_ITERATION_OPEN both leave the pool locked and need MemPoolUnlockNoIteration; with
// any other result nothing is held.
RTS_RESULT MemPoolLockNoIteration(RTS_HANDLE hPool) {
  RTS_RESULT result = MemPoolLock(hPool);
  if (result != ERR_OK) return result;
  // The pool stays locked also when an iteration is open.
  return AsPool(hPool)->iIterations > 0 ? ERR_ITERATION_OPEN : ERR_OK;
}

RTS_RESULT MemPoolUnlockNoIteration(RTS_HANDLE hPool) { return MemPoolUnlock(hPool); }

RTS_HANDLE MemPoolHashCreate2(RTS_HANDLE hPool, RTS_UI32 ulBuckets, CMUTLHASH_ENTRY** ppBuckets,
                              const char* pszComponentName, RTS_RESULT* pResult) {
  if (!AsPool(hPool) || !pszComponentName || ulBuckets == 0) {
    CMUtlSetResult(pResult, ERR_PARAMETER);
    return RTS_INVALID_HANDLE;
  }
  // The record comes from the component's own pool, not from hPool, which holds the blocks the
  // handles stand for. Before MemPoolInitSystem there is no such pool and the call ends with
  // ERR_NO_MEMORY.
  auto* table = static_cast<MEMPOOL_HASH_TABLE*>(MemPoolGetBlock2(g_ownPool, 1, MEMPOOL_COMPONENT_NAME, nullptr));
  if (!table) {
    CMUtlSetResult(pResult, ERR_NO_MEMORY);
    return RTS_INVALID_HANDLE;
  }
  memset(&table->table, 0, sizeof table->table);
  RTS_RESULT result = CMUtlHashInit2(&table->table, ulBuckets, ppBuckets, pszComponentName);
  CMUtlSetResult(pResult, result);
  if (result != ERR_OK) {
    MemPoolPutBlock(table);
    return RTS_INVALID_HANDLE;
  }
  table->hPool = hPool;
  return table;
}

RTS_HANDLE MemPoolHashCreate(RTS_HANDLE hPool, RTS_UI32 ulBuckets, const char* pszComponentName, RTS_RESULT* pResult) {
  return MemPoolHashCreate2(hPool, ulBuckets, nullptr, pszComponentName, pResult);
}

RTS_RESULT MemPoolHashDelete(RTS_HANDLE hTable) {
  MEMPOOL_HASH_TABLE* table = AsTable(hTable);
  if (!table) return ERR_PARAMETER;
  // The table is closed first, since returning the record overwrites it. The blocks added through
  // the table are not put back into their pool here.
  RTS_RESULT result = CMUtlHashExit(&table->table);
  // The record goes back to the component's own pool.
  MemPoolPutBlock(table);
  return result;
}

// Takes a block, files it under a new handle and puts it on the used list. With an entry offset
// the hash entry lies inside the block itself. ulExtend is the number of blocks to add when the
// pool is empty; 0 means that an empty pool is a failure.
RTS_UI32 MemPoolHashAdd2(RTS_HANDLE hTable, RTS_UI32 ulExtend, RTS_UI32 ulEntryOffset, RTS_RESULT* pResult) {
  MEMPOOL_HASH_TABLE* table = AsTable(hTable);
  MEMPOOL_HEADER* pool = table ? AsPool(table->hPool) : nullptr;
  // Offset plus entry size in 64 bits: the entry must lie inside the block.
  if (!pool || (ulEntryOffset != MEMPOOL_HASH_NO_ENTRY_OFFSET &&
                static_cast<RTS_UI64>(ulEntryOffset) + sizeof(CMUTLHASH_ENTRY) > pool->ulBlockSize)) {
    CMUtlSetResult(pResult, ERR_PARAMETER);
    return MEMPOOL_INVALID_HASH_HANDLE;
  }
  // 0 and the invalid value are never handed out, also after a wrap-around.
  RTS_UI32 handle;
  do {
    handle = static_cast<RTS_UI32>(SysCpuAtomicAdd(reinterpret_cast<RTS_I32*>(&table->ulHandles), 1, nullptr));
  } while (handle == 0 || handle == MEMPOOL_INVALID_HASH_HANDLE);

  RTS_RESULT result = ERR_OK;
  void* pBlock = MemPoolGetBlock(pool, &result);
  if (!pBlock && ulExtend != 0) {
    // Extended only once: if other tasks take all the new blocks first, the call fails with the
    // result of the second attempt.
    result = MemPoolExtendDynamic(pool, table->table.pszComponentName, ulExtend);
    if (result == ERR_OK) pBlock = MemPoolGetBlock(pool, &result);
  }
  if (!pBlock) {
    CMUtlSetResult(pResult, result);
    return MEMPOOL_INVALID_HASH_HANDLE;
  }
  if (ulEntryOffset != MEMPOOL_HASH_NO_ENTRY_OFFSET) {
    auto* entry = reinterpret_cast<CMUTLHASH_ENTRY*>(static_cast<RTS_UI8*>(pBlock) + ulEntryOffset);
    result = CMUtlHashInsertEntry(&table->table, entry, &handle, sizeof handle, 1, pBlock);
  } else {
    result = CMUtlHashInsert(&table->table, &handle, sizeof handle, 1, pBlock);
  }
  if (result != ERR_OK) {
    // The block is not on the used list yet, so putting it back needs no unlinking.
    MemPoolPutBlock(pBlock);
    CMUtlSetResult(pResult, result);
    return MEMPOOL_INVALID_HASH_HANDLE;
  }
  MemPoolAddUsedBlock(pBlock);
  CMUtlSetResult(pResult, ERR_OK);
  return handle;
}

RTS_UI32 MemPoolHashAdd(RTS_HANDLE hTable, RTS_UI32 ulExtend, RTS_RESULT* pResult) {
  return MemPoolHashAdd2(hTable, ulExtend, MEMPOOL_HASH_NO_ENTRY_OFFSET, pResult);
}

void* MemPoolHashGet(RTS_HANDLE hTable, RTS_UI32 ulHandle, RTS_RESULT* pResult) {
  MEMPOOL_HASH_TABLE* table = AsTable(hTable);
  if (!table || ulHandle == 0 || ulHandle == MEMPOOL_INVALID_HASH_HANDLE) {
    CMUtlSetResult(pResult, ERR_PARAMETER);
    return nullptr;
  }
  RTS_RESULT result = ERR_OK;
  CMUTLHASH_ENTRY* entry = CMUtlHashFind(&table->table, &ulHandle, sizeof ulHandle, &result);
  // The hash's own result is passed on only when no entry was found.
  CMUtlSetResult(pResult, entry ? ERR_OK : result);
  return entry ? entry->pData : nullptr;
}

// Takes the handle out of the table and the block off the used list, but does not put the block
// back: that is left to the caller after ERR_OK. During an open iteration the handle is gone at
// once, while the block is only marked and the result is ERR_CALL_AGAIN.
RTS_RESULT MemPoolHashRemove(RTS_HANDLE hTable, RTS_UI32 ulHandle) {
  MEMPOOL_HASH_TABLE* table = AsTable(hTable);
  if (!table || ulHandle == 0 || ulHandle == MEMPOOL_INVALID_HASH_HANDLE) return ERR_PARAMETER;
  RTS_RESULT result = ERR_OK;
  CMUTLHASH_ENTRY* entry = CMUtlHashFind(&table->table, &ulHandle, sizeof ulHandle, &result);
  if (!entry) return result;
  // Read before the entry is removed, as the entry must not be used afterwards.
  void* pBlock = entry->pData;
  result = CMUtlHashRemoveEntry(&table->table, entry);
  if (result != ERR_OK) return result;
  return MemPoolReleaseUsedBlockFromPool(pBlock, table->hPool);
}

}  // extern "C"
