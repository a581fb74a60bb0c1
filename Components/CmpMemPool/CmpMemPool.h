// Fixed-block memory pools: a pool hands out blocks of one size from memory
// the caller supplies (a static area) or from the heap, keeps a list of the
// blocks in use and carries its own lock (a SysSem semaphore, which the
// owning task may enter again) for that list. A pool of block size 0 is a bare locked list
// into which blocks of other pools are linked. On top of a pool, a handle
// table registers blocks under running 32-bit numbers.
//
// Block functions take and return the data pointer; the block header lies
// immediately before it. Block data is aligned to MEMPOOL_BLOCK_ALIGNMENT.
#pragma once

#include "CM.h"
#include "CMUtlHash.h"
#include "RtsTypes.h"

#define CMPID_CmpMemPool 0x0000001E
#define MEMPOOL_COMPONENT_NAME "CmpMemPool"

#define MEMPOOL_BLOCK_ALIGNMENT 8u
#define MEMPOOL_ALIGN_BLOCK(size) (((size) + (MEMPOOL_BLOCK_ALIGNMENT - 1)) & ~(MEMPOOL_BLOCK_ALIGNMENT - 1))

// Pool flags (MEMPOOL_HEADER.ulFlags; other bits of the creation flags are
// kept as given).
#define MEMPOOL_FLAG_STATIC 0x1u                   // pool on caller memory
#define MEMPOOL_FLAG_DYNAMIC 0x2u                  // pool memory from the heap, freed by MemPoolDelete
#define MEMPOOL_FLAG_NO_SEMAPHORE 0x10u            // never create a semaphore
#define MEMPOOL_FLAG_NO_SEMAPHORE_AT_CREATE 0x20u  // create none when the pool is created

// Block flags.
#define MEMPOOL_BLOCK_FLAG_DELETED 0x1u  // released while an iteration was open

// Segment flags.
#define MEMPOOL_SEGMENT_FLAG_DYNAMIC 0x2u

// Entry offset of MemPoolHashAdd2 that lets the table allocate the entry.
#define MEMPOOL_HASH_NO_ENTRY_OFFSET 0xFFFFFFFFu
#define MEMPOOL_INVALID_HASH_HANDLE 0xFFFFFFFFu

// Called by MemPoolDeleteBlock with the block's data and the caller's
// parameter.
typedef void (*PF_MEMPOOL_DELETE_CALLBACK)(void* pBlock, void* pParameter);

typedef struct MEMPOOL_BLOCK_HEADER_S {
  struct MEMPOOL_BLOCK_HEADER_S* pNext;  // free list or used list
  RTS_HANDLE hPool;                      // owning pool
  RTS_UI32 ulFlags;
  RTS_UI32 ulReserved;
} MEMPOOL_BLOCK_HEADER;

typedef struct MEMPOOL_SEGMENT_S {
  RTS_UI32 ulFlags;
  struct MEMPOOL_SEGMENT_S* pNext;
} MEMPOOL_SEGMENT;

// The pool handle is the address of this header.
typedef struct {
  RTS_UI32 ulBlockSize;  // data size, rounded up to MEMPOOL_BLOCK_ALIGNMENT
  PF_MEMPOOL_DELETE_CALLBACK pfDeleteCallback;
  RTS_I32 iIterations;  // open iterations, changed atomically
  RTS_UI32 ulFlags;
  RTS_HANDLE hSem;  // RTS_INVALID_HANDLE: no lock
  MEMPOOL_SEGMENT* pSegments;
  // The free list without a lock: its first block and a count of its changes,
  // swapped as one double word at the aligned place within these words.
  RTS_UINTPTR freeList[3];
  MEMPOOL_BLOCK_HEADER* pUsedHead;
  MEMPOOL_BLOCK_HEADER* pUsedTail;
} MEMPOOL_HEADER;

#ifdef __cplusplus
static_assert(sizeof(MEMPOOL_BLOCK_HEADER) % MEMPOOL_BLOCK_ALIGNMENT == 0, "block data stays 8-aligned");
#endif

// Bytes a caller reserves for a pool of n blocks of the given size on its own
// memory (MemPoolCreateStatic), and bytes to add for n more blocks
// (MemPoolExtendStatic).
#define MEMPOOL_POOL_OVERHEAD (sizeof(MEMPOOL_HEADER) + 16u)
#define MEMPOOL_SEGMENT_OVERHEAD (sizeof(MEMPOOL_SEGMENT) + 16u)
#define MEMPOOL_STATIC_SIZE(n, blockSize) \
  ((n) * (sizeof(MEMPOOL_BLOCK_HEADER) + MEMPOOL_ALIGN_BLOCK(blockSize)) + MEMPOOL_POOL_OVERHEAD)
#define MEMPOOL_SEGMENT_SIZE(n, blockSize) \
  ((n) * (sizeof(MEMPOOL_BLOCK_HEADER) + MEMPOOL_ALIGN_BLOCK(blockSize)) + MEMPOOL_SEGMENT_OVERHEAD)

// Argument of MemPoolCreate: flag MEMPOOL_FLAG_STATIC (caller memory, tested
// first) or MEMPOOL_FLAG_DYNAMIC (heap) selects the member of the union.
typedef struct {
  RTS_UI32 ulFlags;
  PF_MEMPOOL_DELETE_CALLBACK pfDeleteCallback;
  union {
    struct {
      RTS_UI32 ulBlockSize;
      RTS_UI32 ulMemSize;
      void* pMemory;
    } staticMemory;
    struct {
      const char* pszComponentName;
      RTS_UI32 ulNumBlocks;
      RTS_UI32 ulBlockSize;
    } heapMemory;
  } u;
} MEMPOOL_CREATE_PARAMS;

// Handle table: blocks of hPool registered in a hash table under running
// numbers (the first is 1).
typedef struct {
  CMUTLHASH_TABLE table;
  RTS_HANDLE hPool;
  RTS_UI32 ulHandles;  // handles given out, changed atomically
} MEMPOOL_HASH_TABLE;

#ifdef __cplusplus
extern "C" {
#endif

// Component life cycle, called by the component's hook: MemPoolInitSystem
// at CH_INIT_SYSTEM (pools created from then on get their lock; creates the
// component's own pool), MemPoolExit at CH_EXIT (deletes it) and
// MemPoolExitSystem at CH_EXIT_SYSTEM. Before MemPoolInitSystem pools work
// without locks; lock, iteration and clean-up calls answer ERR_NOT_INITIALISED.
RTS_RESULT MemPoolInitSystem(void);
RTS_RESULT MemPoolExit(void);
RTS_RESULT MemPoolExitSystem(void);

// Creation and deletion. Creators return RTS_INVALID_HANDLE on failure.
RTS_HANDLE MemPoolCreateStatic(RTS_UI32 ulBlockSize, RTS_UI32 ulMemSize, void* pMemory, RTS_RESULT* pResult);
RTS_HANDLE MemPoolCreateDynamic(const char* pszComponentName, RTS_UI32 ulNumBlocks, RTS_UI32 ulBlockSize,
                                RTS_RESULT* pResult);
RTS_HANDLE MemPoolCreate(MEMPOOL_CREATE_PARAMS* pParams, RTS_RESULT* pResult);
RTS_RESULT MemPoolExtendDynamic(RTS_HANDLE hPool, const char* pszComponentName, RTS_UI32 ulNumBlocks);
RTS_RESULT MemPoolExtendStatic(RTS_HANDLE hPool, RTS_UI32 ulMemSize, void* pMemory);
// Reports every block still in use, frees heap segments, the lock and heap
// pool memory. Takes no lock.
RTS_RESULT MemPoolDelete(RTS_HANDLE hPool, const char* pszComponentName);
// Frees the heap segments (no leak report) and, with bDeleteLock, the lock.
RTS_RESULT MemPoolFreeDynamic(RTS_HANDLE hPool, const char* pszComponentName, RTS_UI32 bDeleteLock);
RTS_RESULT MemPoolCreateSyncObject(RTS_HANDLE hPool);
RTS_RESULT MemPoolDeleteSyncObject(RTS_HANDLE hPool);

// Blocks: taken zero-filled from the head of the free list (not put into the
// used list); put back filled with 0xFF. The free list takes no lock: any
// task may take and put back blocks while another holds the pool lock.
void* MemPoolGetBlock(RTS_HANDLE hPool, RTS_RESULT* pResult);
void* MemPoolGetBlock2(RTS_HANDLE hPool, RTS_UI32 bExtend, const char* pszComponentName, RTS_RESULT* pResult);
RTS_RESULT MemPoolPutBlock(void* pBlock);
RTS_RESULT MemPoolDeleteBlock(void* pBlock, void* pParameter);

// Used list (the pool comes from the block header unless given).
RTS_RESULT MemPoolAddUsedBlock(void* pBlock);
RTS_RESULT MemPoolAppendUsedBlock(void* pBlock);
RTS_RESULT MemPoolInsertUsedBlock(void* pPrevBlock, void* pBlock);
RTS_RESULT MemPoolAddUsedBlockToPool(void* pBlock, RTS_HANDLE hPool);
RTS_RESULT MemPoolAppendUsedBlockToPool(void* pBlock, RTS_HANDLE hPool);
RTS_RESULT MemPoolRemoveUsedBlock(void* pBlock);
RTS_RESULT MemPoolRemoveUsedBlockFromPool(void* pBlock, RTS_HANDLE hPool);
// While an iteration is open only marks the block and answers ERR_CALL_AGAIN.
RTS_RESULT MemPoolReleaseUsedBlock(void* pBlock);
RTS_RESULT MemPoolReleaseUsedBlockFromPool(void* pBlock, RTS_HANDLE hPool);
// Releases and deletes the used blocks (with bOnlyMarked those marked
// deleted); ERR_CALL_AGAIN while an iteration is open or the list is empty.
RTS_RESULT MemPoolCleanupUsedBlocks(RTS_HANDLE hPool, RTS_UI32 bOnlyMarked, void* pParameter);
// ERR_OK when the block is in the used list: the pool then STAYS LOCKED and the
// caller calls MemPoolUnlock. ERR_FAILED when not (nothing locked).
RTS_RESULT MemPoolIsValidBlock(RTS_HANDLE hPool, void* pBlock);
void* MemPoolGetFirstUsedBlock(RTS_HANDLE hPool, RTS_RESULT* pResult);
void* MemPoolGetNextUsedBlock(RTS_HANDLE hPool, void* pBlock, RTS_RESULT* pResult);
// First used block whose ulKeyLen bytes at ulKeyOffset equal pKey;
// ERR_PARAMETER when none or the key does not lie inside the block.
void* MemPoolFindBlockByKey(RTS_HANDLE hPool, RTS_UI32 ulKeyOffset, RTS_UI32 ulKeyLen, const void* pKey,
                            RTS_RESULT* pResult);

// Locks and iterations.
RTS_RESULT MemPoolLock(RTS_HANDLE hPool);
RTS_RESULT MemPoolUnlock(RTS_HANDLE hPool);
RTS_RESULT MemPoolLockBlock(void* pBlock);
RTS_RESULT MemPoolUnlockBlock(void* pBlock);
RTS_RESULT MemPoolBeginIteration(RTS_HANDLE hPool);
RTS_RESULT MemPoolEndIteration(RTS_HANDLE hPool);
RTS_RESULT MemPoolBeginIterationAtBlock(RTS_HANDLE hPool, void* pBlock);
RTS_RESULT MemPoolLockNoIteration(RTS_HANDLE hPool);
RTS_RESULT MemPoolUnlockNoIteration(RTS_HANDLE hPool);

// Handle table. MemPoolHashAdd takes a block of the table's pool, puts it in
// the pool's used list and registers it; MemPoolHashRemove unregisters it
// and releases it from the used list (the caller puts the block back).
RTS_HANDLE MemPoolHashCreate(RTS_HANDLE hPool, RTS_UI32 ulBuckets, const char* pszComponentName, RTS_RESULT* pResult);
RTS_HANDLE MemPoolHashCreate2(RTS_HANDLE hPool, RTS_UI32 ulBuckets, CMUTLHASH_ENTRY** ppBuckets,
                              const char* pszComponentName, RTS_RESULT* pResult);
RTS_RESULT MemPoolHashDelete(RTS_HANDLE hTable);
RTS_UI32 MemPoolHashAdd(RTS_HANDLE hTable, RTS_UI32 ulExtend, RTS_RESULT* pResult);
RTS_UI32 MemPoolHashAdd2(RTS_HANDLE hTable, RTS_UI32 ulExtend, RTS_UI32 ulEntryOffset, RTS_RESULT* pResult);
void* MemPoolHashGet(RTS_HANDLE hTable, RTS_UI32 ulHandle, RTS_RESULT* pResult);
RTS_RESULT MemPoolHashRemove(RTS_HANDLE hTable, RTS_UI32 ulHandle);

#ifdef __cplusplus
}
#endif

// Entry routine of the component (component table).
RTS_EXTERN_C RTS_RESULT CmpMemPoolEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
// Holds a pool's lock for the rest of a scope. A pool without a lock, a
// missing pool (RTS_INVALID_HANDLE or null) and a pool used before the
// component is initialised run unlocked.
class MemPoolScope {
 public:
  explicit MemPoolScope(RTS_HANDLE hPool)
      : hPool_(hPool != nullptr && hPool != RTS_INVALID_HANDLE && MemPoolLock(hPool) == ERR_OK ? hPool : nullptr) {}
  ~MemPoolScope() {
    if (hPool_) MemPoolUnlock(hPool_);
  }
  MemPoolScope(const MemPoolScope&) = delete;
  MemPoolScope& operator=(const MemPoolScope&) = delete;

 private:
  RTS_HANDLE hPool_;  // the locked pool, null when nothing was locked
};
#endif
