/*
 * Checks the memory pools through their public functions: creation on caller memory and on the
 * heap, the free list, the used list with its iterations, locking, and the handle table on top of
 * a pool. Nearly all tests use a fixture that initialises the component first; the last test does
 * without it to see pools before initialisation. Each test builds its pools in its own body and
 * deletes them there, before the memory under them goes out of scope and before the fixture shuts
 * the component down. Two helpers watch state from outside: one walks the used list, the other
 * asks from a second thread whether the pool is locked.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "CmpMemPool.h"
#include "SysSem.h"

namespace {

constexpr char kName[] = "Test";

// A pool on caller memory sized for a number of blocks.
template <size_t N, size_t BlockSize>
struct StaticPool {
  // The pool lives inside this array, so its handle is good only as long as the object exists and
  // stays where it is. There is no destructor that deletes the pool; the test calls MemPoolDelete
  // itself.
  alignas(8) RTS_UI8 memory[MEMPOOL_STATIC_SIZE(N, BlockSize)];
  RTS_HANDLE pool = RTS_INVALID_HANDLE;
  StaticPool() {
    // Starts with a value other than ERR_OK, so the check below passes only if the call really
    // wrote its result.
    RTS_RESULT result = 99;
    pool = MemPoolCreateStatic(BlockSize, sizeof memory, memory, &result);
    // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor. A failed creation is reported, but the test body still runs.
    EXPECT_EQ(result, ERR_OK);
  }
};

// Tests run with the component initialised, as after CH_INIT_SYSTEM.
class MemPool : public testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so no test runs against a
  // component that did not start.
  void SetUp() override { ASSERT_EQ(MemPoolInitSystem(), ERR_OK); }
  void TearDown() override {
    // Same order as the component's exit hooks: CH_EXIT first, then CH_EXIT_SYSTEM.
    MemPoolExit();
    MemPoolExitSystem();
  }
};

// Collects the used list from head to tail, including blocks only marked for release. Each step
// starts from the current block, so the list must not change during the walk. The walk takes no
// lock, and an error ends it just as the end of the list does.
std::vector<void*> UsedBlocks(RTS_HANDLE pool) {
  std::vector<void*> blocks;
  RTS_RESULT result = 0;
  for (void* b = MemPoolGetFirstUsedBlock(pool, &result); b; b = MemPoolGetNextUsedBlock(pool, b, &result)) {
    blocks.push_back(b);
  }
  return blocks;
}

bool LockedElsewhere(RTS_HANDLE pool) {
  RTS_RESULT result = 99;
  // The owner of the pool lock may enter it again, so a try from the calling thread would succeed
  // even while the pool is locked. Only another thread can tell. It gives the semaphore back at
  // once if it got it, and the join makes its result readable here.
  std::thread([&] {
    result = SysSemTry(static_cast<MEMPOOL_HEADER*>(pool)->hSem);
    if (result == ERR_OK) SysSemLeave(static_cast<MEMPOOL_HEADER*>(pool)->hSem);
  }).join();
  return result != ERR_OK;
}

TEST_F(MemPool, PoolForFiveBlocksOfTwelveBytesHoldsExactlyFive) {
  // Also from memory whose start is not 8-aligned.
  for (size_t shift : {0, 4}) {
    SCOPED_TRACE(shift);
    // The four spare bytes are room for the shift only. The pool is told MEMPOOL_STATIC_SIZE(5,
    // 12) bytes in both rounds, so that size must also cover what is lost by aligning a start at
    // memory + 4.
    alignas(8) RTS_UI8 memory[MEMPOOL_STATIC_SIZE(5, 12) + 4];
    RTS_RESULT result = 99;
    RTS_HANDLE pool = MemPoolCreateStatic(12, MEMPOOL_STATIC_SIZE(5, 12), memory + shift, &result);
    ASSERT_EQ(result, ERR_OK);
    std::set<void*> blocks;
    for (int i = 0; i < 5; ++i) {
      auto* block = static_cast<RTS_UI8*>(MemPoolGetBlock(pool, &result));
      ASSERT_NE(block, nullptr) << "block " << i;
      EXPECT_EQ(reinterpret_cast<RTS_UINTPTR>(block) % MEMPOOL_BLOCK_ALIGNMENT, 0u);
      EXPECT_GE(block, memory + shift);
      // 12 bytes are rounded up to 16, and the whole rounded block has to end inside the memory
      // given to the pool, not just the 12 bytes asked for.
      EXPECT_LE(block + 16, memory + shift + MEMPOOL_STATIC_SIZE(5, 12));
      for (int j = 0; j < 16; ++j) EXPECT_EQ(block[j], 0);
      blocks.insert(block);
    }
    EXPECT_EQ(blocks.size(), 5u);
    EXPECT_EQ(MemPoolGetBlock(pool, &result), nullptr);
    EXPECT_EQ(result, ERR_INVALID_HANDLE) << "exhausted";
    EXPECT_EQ(MemPoolDelete(pool, kName), ERR_OK);
  }
}

TEST_F(MemPool, PutBlockFillsTheRoundedBlockAndGetZeroesIt) {
  StaticPool<1, 12> p;
  RTS_RESULT result = 99;
  auto* block = static_cast<RTS_UI8*>(MemPoolGetBlock(p.pool, &result));
  ASSERT_NE(block, nullptr);
  // 0x11 is neither of the two fill values, so leftovers of this pattern cannot pass for the 0xFF
  // of a returned block or the zeroes of a fresh one.
  memset(block, 0x11, 16);
  ASSERT_EQ(MemPoolPutBlock(block), ERR_OK);
  // The returned block may still be read because its memory belongs to p. Bytes 12 to 15 lie past
  // the requested size, yet they are filled too.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(block[i], 0xFF) << "byte " << i << " of the 16-byte block";
  auto* again = static_cast<RTS_UI8*>(MemPoolGetBlock(p.pool, &result));
  EXPECT_EQ(again, block);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(again[i], 0);
  EXPECT_EQ(MemPoolPutBlock(nullptr), ERR_PARAMETER);
  MemPoolPutBlock(again);
  MemPoolDelete(p.pool, kName);
}

TEST_F(MemPool, FillsCoverExactlyTheRoundedBlock) {
  // Sizes on both sides of the fill's size classes; each block is checked
  // between the headers of its own block and of the next one.
  for (RTS_UI32 size : {1u, 8u, 12u, 16u, 20u, 24u, 32u, 33u, 40u, 56u, 64u, 65u, 72u, 100u, 200u}) {
    SCOPED_TRACE(size);
    const RTS_UI32 rounded = MEMPOOL_ALIGN_BLOCK(size);
    std::vector<RTS_UI8> memory(MEMPOOL_STATIC_SIZE(2, size) + 8);
    // Moves up to the next multiple of 8. An address with remainder 3 gets (8 - 3) % 8 = 5 bytes
    // added, one with remainder 0 gets 8 % 8 = 0. At most 7 bytes are skipped, which the 8 spare
    // bytes above cover.
    RTS_UI8* start = memory.data() + (8 - reinterpret_cast<RTS_UINTPTR>(memory.data()) % 8) % 8;
    RTS_RESULT result = 99;
    RTS_HANDLE pool = MemPoolCreateStatic(size, MEMPOOL_STATIC_SIZE(2, size), start, &result);
    ASSERT_EQ(result, ERR_OK);
    auto* first = static_cast<RTS_UI8*>(MemPoolGetBlock(pool, &result));
    auto* second = static_cast<RTS_UI8*>(MemPoolGetBlock(pool, &result));
    ASSERT_NE(first, nullptr);
    // The boundary checks below depend on this layout: the header of the second block begins right
    // where the rounded first block ends, so a fill that is one byte too long changes it.
    ASSERT_EQ(second, first + rounded + sizeof(MEMPOOL_BLOCK_HEADER)) << "blocks lie in address order";
    auto* nextHeader = reinterpret_cast<MEMPOOL_BLOCK_HEADER*>(second) - 1;
    // The second block stays taken while the first is returned and taken again, so its header has
    // no reason to change and can be compared byte for byte.
    const MEMPOOL_BLOCK_HEADER nextBefore = *nextHeader;

    memset(first, 0x5A, rounded);
    ASSERT_EQ(MemPoolPutBlock(first), ERR_OK);
    for (RTS_UI32 i = 0; i < rounded; ++i) ASSERT_EQ(first[i], 0xFF) << "byte " << i;
    EXPECT_EQ(memcmp(nextHeader, &nextBefore, sizeof nextBefore), 0) << "the next block's header is untouched";
    // Guards the lower edge. MemPoolPutBlock gets only the block address and no pool, so the owner
    // noted in the header must survive the fill.
    EXPECT_EQ((reinterpret_cast<MEMPOOL_BLOCK_HEADER*>(first) - 1)->hPool, pool);

    // With the second block still held, the first is the only free one, so this get must return
    // it.
    ASSERT_EQ(MemPoolGetBlock(pool, &result), first);
    for (RTS_UI32 i = 0; i < rounded; ++i) ASSERT_EQ(first[i], 0) << "byte " << i;
    EXPECT_EQ(memcmp(nextHeader, &nextBefore, sizeof nextBefore), 0);
    MemPoolPutBlock(first);
    MemPoolPutBlock(second);
    MemPoolDelete(pool, kName);
  }
}

TEST_F(MemPool, GetAndPutHonourTheLockOfTheCallerAndOfOtherTasks) {
  StaticPool<2, 16> p;
  RTS_RESULT result = 99;
  // The owner of the pool lock takes and returns blocks inside its lock.
  ASSERT_EQ(MemPoolLock(p.pool), ERR_OK);
  void* block = MemPoolGetBlock(p.pool, &result);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(MemPoolPutBlock(block), ERR_OK);
  // Taking and returning a block inside the lock must not give up the caller's lock on the way.
  EXPECT_TRUE(LockedElsewhere(p.pool)) << "still locked for its owner";
  EXPECT_EQ(MemPoolUnlock(p.pool), ERR_OK);
  EXPECT_FALSE(LockedElsewhere(p.pool));

  // The free list needs no lock: another task takes and returns a block
  // while the pool is locked, also when the lock was handed over by
  // MemPoolIsValidBlock, and the used list stays the owner's.
  void* used = MemPoolGetBlock(p.pool, &result);
  ASSERT_EQ(MemPoolAddUsedBlock(used), ERR_OK);
  // On ERR_OK this call leaves the pool locked for the caller. Together with the MemPoolLock below
  // the pool is then locked twice, and two unlocks are owed.
  ASSERT_EQ(MemPoolIsValidBlock(p.pool, used), ERR_OK);
  ASSERT_EQ(MemPoolLock(p.pool), ERR_OK);
  // Runs while this thread holds the lock and waits in join. If getting or putting a block needed
  // the pool lock, the test would hang here rather than fail.
  std::thread other([&] {
    void* taken = MemPoolGetBlock(p.pool, nullptr);
    EXPECT_NE(taken, nullptr);
    EXPECT_NE(taken, used);
    EXPECT_EQ(MemPoolPutBlock(taken), ERR_OK);
  });
  other.join();
  EXPECT_TRUE(LockedElsewhere(p.pool));
  EXPECT_EQ(MemPoolUnlock(p.pool), ERR_OK);
  EXPECT_TRUE(LockedElsewhere(p.pool)) << "one unlock is still owed";
  EXPECT_EQ(MemPoolUnlock(p.pool), ERR_OK);
  EXPECT_FALSE(LockedElsewhere(p.pool));
  EXPECT_EQ(UsedBlocks(p.pool), std::vector<void*>{used});
  EXPECT_EQ(MemPoolRemoveUsedBlock(used), ERR_OK);
  MemPoolPutBlock(used);
  MemPoolDelete(p.pool, kName);
}

// Tasks that take and return the few blocks of a pool all at once: no block
// is ever held by two of them, none is lost, and each comes zero-filled.
TEST_F(MemPool, ManyTasksShareTheFreeList) {
  // Eight tasks compete for three blocks, so the free list keeps running empty and the same blocks
  // change hands again and again.
  constexpr int kTasks = 8, kRounds = 20000;
  StaticPool<3, 32> p;
  std::atomic<int> faults{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; t++) {
    // The task number is captured by value, since the loop goes on changing t while the thread
    // runs. Everything else is shared by reference and outlives the threads because of the joins
    // below.
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        auto* block = static_cast<RTS_UI8*>(MemPoolGetBlock(p.pool, nullptr));
        if (!block) continue;  // all three are taken just now
        for (int b = 0; b < 32; b++)
          if (block[b] != 0) faults++;
        // The tasks write 1 to 8, never 0. Both a second holder writing its own number and a zero
        // fill for another task therefore show up in the check after the yield.
        memset(block, t + 1, 32);
        // Gives other tasks a chance to run while this one holds the block, which is when a block
        // handed out twice would be overwritten.
        std::this_thread::yield();
        for (int b = 0; b < 32; b++)
          if (block[b] != t + 1) faults++;
        MemPoolPutBlock(block);
      }
    });
  }
  for (std::thread& t : tasks) t.join();
  EXPECT_EQ(faults.load(), 0);
  std::set<void*> blocks;
  while (void* b = MemPoolGetBlock(p.pool, nullptr)) blocks.insert(b);
  // The blocks are drained without being put back, so a block lost in the rounds above leaves
  // fewer than three in the set.
  EXPECT_EQ(blocks.size(), 3u);
  MemPoolDelete(p.pool, kName);
}

TEST_F(MemPool, MemoryLimits) {
  alignas(8) RTS_UI8 memory[256];
  RTS_RESULT result = 99;
  EXPECT_EQ(MemPoolCreateStatic(8, sizeof memory, nullptr, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_PARAMETER);
  EXPECT_EQ(MemPoolCreateStatic(8, 0, memory, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_PARAMETER);
  // One byte less than the header is reported as too little memory, unlike size 0 above, which
  // counts as a wrong parameter. The exact header size below is accepted.
  EXPECT_EQ(MemPoolCreateStatic(8, sizeof(MEMPOOL_HEADER) - 1, memory, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_NO_MEMORY);

  RTS_HANDLE empty = MemPoolCreateStatic(8, sizeof(MEMPOOL_HEADER), memory, &result);
  ASSERT_NE(empty, RTS_INVALID_HANDLE) << "just the header: a pool with no block";
  EXPECT_EQ(MemPoolGetBlock(empty, &result), nullptr);
  MemPoolDelete(empty, kName);

  RTS_HANDLE list = MemPoolCreateStatic(0, MEMPOOL_STATIC_SIZE(0, 0), memory, &result);
  ASSERT_NE(list, RTS_INVALID_HANDLE);
  EXPECT_EQ(MemPoolGetBlock(list, &result), nullptr) << "a list pool has no blocks of its own";
  MemPoolDelete(list, kName);
}

TEST_F(MemPool, HeapPoolsGrowByExtension) {
  RTS_RESULT result = 99;
  RTS_HANDLE pool = MemPoolCreateDynamic(kName, 0, 24, &result);
  ASSERT_EQ(result, ERR_OK);
  // MemPoolGetBlock does not extend an empty pool. MemPoolGetBlock2 does, by the number of blocks
  // it is given, so 0 leaves it with nothing to hand out and a different error.
  EXPECT_EQ(MemPoolGetBlock(pool, &result), nullptr);
  EXPECT_EQ(result, ERR_INVALID_HANDLE);
  EXPECT_EQ(MemPoolGetBlock2(pool, 0, kName, &result), nullptr);
  EXPECT_EQ(result, ERR_NO_MEMORY);
  void* first = MemPoolGetBlock2(pool, 1, kName, &result);
  ASSERT_NE(first, nullptr) << "from a new one-block segment";
  EXPECT_EQ(result, ERR_OK);
  EXPECT_EQ(MemPoolGetBlock(pool, &result), nullptr) << "the segment held one block";
  EXPECT_EQ(MemPoolExtendDynamic(pool, kName, 0), ERR_PARAMETER);
  ASSERT_EQ(MemPoolExtendDynamic(pool, kName, 3), ERR_OK);
  // Together with the block from MemPoolGetBlock2, four blocks are now taken: 0 at creation, 1 and
  // 3 from the extensions. None is returned before the pool is deleted.
  for (int i = 0; i < 3; ++i) EXPECT_NE(MemPoolGetBlock(pool, &result), nullptr);
  EXPECT_EQ(MemPoolGetBlock(pool, &result), nullptr);
  EXPECT_EQ(MemPoolExtendDynamic(RTS_INVALID_HANDLE, kName, 1), ERR_INVALID_HANDLE);
  EXPECT_EQ(MemPoolDelete(pool, kName), ERR_OK) << "frees segments and pool memory";

  MEMPOOL_CREATE_PARAMS params{};
  params.ulFlags = MEMPOOL_FLAG_DYNAMIC;
  // The 2 is the number of blocks and the 8 their size: two gets succeed below and the third finds
  // the pool empty.
  params.u.heapMemory = {kName, 2, 8};
  pool = MemPoolCreate(&params, &result);
  ASSERT_NE(pool, RTS_INVALID_HANDLE);
  EXPECT_NE(MemPoolGetBlock(pool, &result), nullptr);
  EXPECT_NE(MemPoolGetBlock(pool, &result), nullptr);
  EXPECT_EQ(MemPoolGetBlock(pool, &result), nullptr);
  MemPoolFreeDynamic(pool, kName, 1);
  MemPoolDelete(pool, kName);
}

TEST_F(MemPool, StaticExtensionBlocksLaterHeapExtension) {
  StaticPool<1, 8> p;
  alignas(8) RTS_UI8 more[MEMPOOL_SEGMENT_SIZE(2, 8)];
  // Eight bytes would hold the data of one block but leave no room for the headers a segment needs
  // as well.
  EXPECT_EQ(MemPoolExtendStatic(p.pool, 8, more), ERR_NO_MEMORY) << "no block fits";
  EXPECT_EQ(MemPoolExtendStatic(p.pool, sizeof more, nullptr), ERR_NO_MEMORY);
  ASSERT_EQ(MemPoolExtendStatic(p.pool, sizeof more, more), ERR_OK);
  RTS_RESULT result = 0;
  // One block from the pool's own memory and two from the added segment.
  for (int i = 0; i < 3; ++i) EXPECT_NE(MemPoolGetBlock(p.pool, &result), nullptr) << i;
  EXPECT_EQ(MemPoolGetBlock(p.pool, &result), nullptr);
  // Once the pool has been extended with caller memory, the heap extension refuses it, with the
  // same error as for an invalid handle.
  EXPECT_EQ(MemPoolExtendDynamic(p.pool, kName, 1), ERR_INVALID_HANDLE);
  MemPoolDelete(p.pool, kName);
}

TEST_F(MemPool, CreateRecord) {
  RTS_RESULT result = 99;
  EXPECT_EQ(MemPoolCreate(nullptr, &result), RTS_INVALID_HANDLE);
  // A missing record is reported as ERR_NO_MEMORY here, whereas MemPoolCreateStatic answers
  // ERR_PARAMETER for missing memory.
  EXPECT_EQ(result, ERR_NO_MEMORY);
  MEMPOOL_CREATE_PARAMS params{};
  EXPECT_EQ(MemPoolCreate(&params, &result), RTS_INVALID_HANDLE) << "neither kind of memory";
  EXPECT_EQ(result, ERR_NO_MEMORY);
  params.ulFlags = MEMPOOL_FLAG_STATIC;
  EXPECT_EQ(MemPoolCreate(&params, &result), RTS_INVALID_HANDLE) << "no memory";
  EXPECT_EQ(result, ERR_NO_MEMORY);

  alignas(8) RTS_UI8 memory[MEMPOOL_STATIC_SIZE(2, 16)];
  params.ulFlags = MEMPOOL_FLAG_STATIC | MEMPOOL_FLAG_NO_SEMAPHORE;
  params.u.staticMemory = {16, sizeof memory, memory};
  RTS_HANDLE pool = MemPoolCreate(&params, &result);
  ASSERT_NE(pool, RTS_INVALID_HANDLE);
  EXPECT_EQ(static_cast<MEMPOOL_HEADER*>(pool)->ulFlags, MEMPOOL_FLAG_STATIC | MEMPOOL_FLAG_NO_SEMAPHORE);
  EXPECT_EQ(MemPoolLock(pool), ERR_NOT_IMPLEMENTED) << "never gets a semaphore";
  // Answers ERR_OK although no semaphore is made, so callers cannot take this result as proof that
  // the pool can be locked. The MemPoolLock below still fails.
  EXPECT_EQ(MemPoolCreateSyncObject(pool), ERR_OK);
  EXPECT_EQ(MemPoolLock(pool), ERR_NOT_IMPLEMENTED);
  MemPoolDelete(pool, kName);

  // This flag only puts the semaphore off. The memory and sizes in params.u are used again, which
  // is possible because the first pool has been deleted.
  params.ulFlags = MEMPOOL_FLAG_STATIC | MEMPOOL_FLAG_NO_SEMAPHORE_AT_CREATE;
  pool = MemPoolCreate(&params, &result);
  EXPECT_EQ(MemPoolLock(pool), ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(MemPoolCreateSyncObject(pool), ERR_OK);
  EXPECT_EQ(MemPoolLock(pool), ERR_OK) << "created later";
  EXPECT_EQ(MemPoolUnlock(pool), ERR_OK);
  MemPoolDelete(pool, kName);
}

// Records which blocks the delete callback saw.
std::vector<void*> g_deleted;
void* g_deleteParameter = nullptr;
// Blocks are added in the order of the calls, but only the parameter of the last call is kept. The
// list grows across cleanups until a test clears it.
void RecordDelete(void* pBlock, void* pParameter) {
  g_deleted.push_back(pBlock);
  g_deleteParameter = pParameter;
}

TEST_F(MemPool, ReleaseDuringAnIterationIsDeferredAndCleanupRemovesExactlyTheMarked) {
  alignas(8) RTS_UI8 memory[MEMPOOL_STATIC_SIZE(4, 16)];
  MEMPOOL_CREATE_PARAMS params{};
  params.ulFlags = MEMPOOL_FLAG_STATIC;
  params.pfDeleteCallback = RecordDelete;
  params.u.staticMemory = {16, sizeof memory, memory};
  RTS_RESULT result = 99;
  RTS_HANDLE pool = MemPoolCreate(&params, &result);
  ASSERT_NE(pool, RTS_INVALID_HANDLE);
  void* b[4];
  for (void*& block : b) {
    block = MemPoolGetBlock(pool, &result);
    ASSERT_EQ(MemPoolAppendUsedBlock(block), ERR_OK);
  }
  ASSERT_EQ(UsedBlocks(pool), (std::vector<void*>{b[0], b[1], b[2], b[3]}));

  ASSERT_EQ(MemPoolBeginIteration(pool), ERR_OK);
  // During an iteration the block stays linked, so whoever is walking the list can still step on
  // from it. ERR_CALL_AGAIN tells the caller that the release is still to come.
  EXPECT_EQ(MemPoolReleaseUsedBlock(b[1]), ERR_CALL_AGAIN);
  EXPECT_EQ(MemPoolReleaseUsedBlock(b[3]), ERR_CALL_AGAIN);
  EXPECT_EQ(UsedBlocks(pool).size(), 4u) << "still listed, only marked";
  int dummy = 0;
  // The second argument chooses what is cleaned up: 1 takes only the marked blocks, 0 takes all
  // blocks in the list.
  EXPECT_EQ(MemPoolCleanupUsedBlocks(pool, 1, &dummy), ERR_CALL_AGAIN) << "refused while iterating";
  EXPECT_TRUE(g_deleted.empty());
  // A refused start must not count as an open iteration. Only the two successful starts, the one
  // above and the one at b[2], are closed by the two MemPoolEndIteration calls.
  EXPECT_EQ(MemPoolBeginIterationAtBlock(pool, b[1]), ERR_PARAMETER) << "marked blocks are skipped";
  ASSERT_EQ(MemPoolBeginIterationAtBlock(pool, b[2]), ERR_OK);
  EXPECT_EQ(MemPoolLockNoIteration(pool), ERR_ITERATION_OPEN);
  EXPECT_EQ(MemPoolUnlockNoIteration(pool), ERR_OK);
  ASSERT_EQ(MemPoolEndIteration(pool), ERR_OK);
  ASSERT_EQ(MemPoolEndIteration(pool), ERR_OK);
  EXPECT_EQ(MemPoolLockNoIteration(pool), ERR_OK);
  EXPECT_EQ(MemPoolUnlockNoIteration(pool), ERR_OK);

  ASSERT_EQ(MemPoolCleanupUsedBlocks(pool, 1, &dummy), ERR_OK);
  EXPECT_EQ(UsedBlocks(pool), (std::vector<void*>{b[0], b[2]}));
  EXPECT_EQ(g_deleted, (std::vector<void*>{b[1], b[3]}));
  EXPECT_EQ(g_deleteParameter, &dummy);
  // Both went back to the free list, flags cleared.
  EXPECT_NE(MemPoolGetBlock(pool, &result), nullptr);
  // Only b[1] and b[3] are free at this point, so two gets succeed and the third fails. Neither is
  // put into the used list, and the cleanup of all blocks below therefore meets just b[0] and
  // b[2].
  EXPECT_NE(MemPoolGetBlock(pool, &result), nullptr);
  EXPECT_EQ(MemPoolGetBlock(pool, &result), nullptr);

  g_deleted.clear();
  ASSERT_EQ(MemPoolCleanupUsedBlocks(pool, 0, nullptr), ERR_OK) << "all blocks";
  EXPECT_EQ(g_deleted, (std::vector<void*>{b[0], b[2]}));
  // An empty list gives the same code as a cleanup refused during an iteration, so the code alone
  // does not tell the two apart.
  EXPECT_EQ(MemPoolCleanupUsedBlocks(pool, 0, nullptr), ERR_CALL_AGAIN) << "empty list";
  MemPoolDelete(pool, kName);
}

TEST_F(MemPool, UsedListKeepsItsTail) {
  StaticPool<5, 8> p;
  RTS_RESULT result = 0;
  void* b[5];
  for (void*& block : b) block = MemPoolGetBlock(p.pool, &result);
  MemPoolAppendUsedBlock(b[0]);
  MemPoolAppendUsedBlock(b[1]);
  MemPoolAppendUsedBlock(b[2]);
  // Takes out the tail, so the list's tail has to move back to b[1]. If it still pointed at b[2],
  // the next append would hang b[3] behind a block no longer in the list, and the walk would miss
  // it.
  ASSERT_EQ(MemPoolRemoveUsedBlock(b[2]), ERR_OK);
  MemPoolAppendUsedBlock(b[3]);
  EXPECT_EQ(UsedBlocks(p.pool), (std::vector<void*>{b[0], b[1], b[3]})) << "appended behind the new tail";
  MemPoolAddUsedBlock(b[4]);
  // The first argument is the block already in the list, the second goes right behind it. Here
  // b[2] lands behind the tail b[3].
  ASSERT_EQ(MemPoolInsertUsedBlock(b[3], b[2]), ERR_OK);
  EXPECT_EQ(UsedBlocks(p.pool), (std::vector<void*>{b[4], b[0], b[1], b[3], b[2]}));
  EXPECT_EQ(MemPoolRemoveUsedBlock(b[4]), ERR_OK);
  EXPECT_EQ(MemPoolRemoveUsedBlock(b[4]), ERR_PARAMETER) << "not in the list";
  for (void* block : {b[0], b[1], b[3], b[2]}) EXPECT_EQ(MemPoolRemoveUsedBlock(block), ERR_OK);
  EXPECT_EQ(MemPoolRemoveUsedBlock(b[0]), ERR_PARAMETER) << "empty list";
  EXPECT_EQ(MemPoolGetFirstUsedBlock(p.pool, &result), nullptr);
  EXPECT_EQ(result, ERR_NO_OBJECT);
  MemPoolAppendUsedBlock(b[1]);
  EXPECT_EQ(UsedBlocks(p.pool), (std::vector<void*>{b[1]})) << "the tail was cleared with the list";
  MemPoolDelete(p.pool, kName);
}

TEST_F(MemPool, ListPoolLinksBlocksOfOtherPools) {
  StaticPool<2, 8> owner;
  StaticPool<0, 0> list;
  RTS_RESULT result = 0;
  void* a = MemPoolGetBlock(owner.pool, &result);
  void* b = MemPoolGetBlock(owner.pool, &result);
  // A block alone leads only to the pool that owns it, so linking it elsewhere needs the target
  // pool as an argument. Ownership does not change, which is why the block can go back to its
  // owner at the end.
  ASSERT_EQ(MemPoolAppendUsedBlockToPool(a, list.pool), ERR_OK);
  ASSERT_EQ(MemPoolAddUsedBlockToPool(b, list.pool), ERR_OK);
  EXPECT_EQ(UsedBlocks(list.pool), (std::vector<void*>{b, a}));
  EXPECT_TRUE(UsedBlocks(owner.pool).empty());
  // Accepted although the block belongs to another pool, because it is linked in this one's used
  // list. The success leaves the list pool locked, hence the unlock that follows.
  EXPECT_EQ(MemPoolIsValidBlock(list.pool, a), ERR_OK);
  MemPoolUnlock(list.pool);
  ASSERT_EQ(MemPoolBeginIteration(list.pool), ERR_OK);
  // The iteration that counts is the one on the list pool, not one on the owner. The mark alone
  // does not unlink the block, so the release is repeated after the iteration ends.
  EXPECT_EQ(MemPoolReleaseUsedBlockFromPool(a, list.pool), ERR_CALL_AGAIN);
  ASSERT_EQ(MemPoolEndIteration(list.pool), ERR_OK);
  EXPECT_EQ(MemPoolReleaseUsedBlockFromPool(a, list.pool), ERR_OK);
  EXPECT_EQ(MemPoolRemoveUsedBlockFromPool(b, list.pool), ERR_OK);
  EXPECT_EQ(MemPoolPutBlock(a), ERR_OK) << "goes back to its owning pool";
  EXPECT_EQ(MemPoolGetBlock(owner.pool, &result), a);
  MemPoolDelete(list.pool, kName);
  MemPoolDelete(owner.pool, kName);
}

TEST_F(MemPool, IsValidBlockRefusesForeignAndReturnedBlocks) {
  StaticPool<3, 8> p;
  StaticPool<1, 8> other;
  RTS_RESULT result = 0;
  void* used = MemPoolGetBlock(p.pool, &result);
  void* returned = MemPoolGetBlock(p.pool, &result);
  void* foreign = MemPoolGetBlock(other.pool, &result);
  MemPoolAddUsedBlock(used);
  MemPoolAddUsedBlock(returned);
  // Goes into the used list of its own pool, since the call gets no pool. It is a proper used
  // block, just not one of p.pool.
  MemPoolAddUsedBlock(foreign);
  ASSERT_EQ(MemPoolRemoveUsedBlock(returned), ERR_OK);
  ASSERT_EQ(MemPoolPutBlock(returned), ERR_OK);

  ASSERT_EQ(MemPoolIsValidBlock(p.pool, used), ERR_OK);
  EXPECT_TRUE(LockedElsewhere(p.pool)) << "the pool stays locked for the caller";
  EXPECT_EQ(MemPoolUnlock(p.pool), ERR_OK);
  EXPECT_FALSE(LockedElsewhere(p.pool));

  EXPECT_EQ(MemPoolIsValidBlock(p.pool, foreign), ERR_FAILED);
  EXPECT_EQ(MemPoolIsValidBlock(p.pool, returned), ERR_FAILED);
  // The address tested lies in the middle of the array, so a check that looks at the bytes just
  // before it finds zeroes from this array and not unrelated stack contents.
  int notABlock[8] = {};
  EXPECT_EQ(MemPoolIsValidBlock(p.pool, &notABlock[4]), ERR_FAILED);
  EXPECT_FALSE(LockedElsewhere(p.pool)) << "unlocked after a refusal";
  EXPECT_EQ(MemPoolIsValidBlock(p.pool, nullptr), ERR_PARAMETER);
  EXPECT_EQ(MemPoolIsValidBlock(RTS_INVALID_HANDLE, used), ERR_PARAMETER);
  EXPECT_EQ(MemPoolInsertUsedBlock(foreign, returned), ERR_PARAMETER) << "previous block of another pool";
  MemPoolDelete(p.pool, kName);
  MemPoolDelete(other.pool, kName);
}

TEST_F(MemPool, FindBlockByKeyStaysInsideTheBlock) {
  StaticPool<3, 16> p;
  RTS_RESULT result = 0;
  for (RTS_UI32 key : {7u, 8u, 9u}) {
    auto* block = static_cast<RTS_UI32*>(MemPoolGetBlock(p.pool, &result));
    // The third 32-bit word lies at byte offset 8, which is the offset given to the search below;
    // its length of 4 covers exactly this word.
    block[2] = key;
    MemPoolAppendUsedBlock(block);
  }
  RTS_UI32 key = 8;
  auto* found = static_cast<RTS_UI32*>(MemPoolFindBlockByKey(p.pool, 8, 4, &key, &result));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(result, ERR_OK);
  EXPECT_EQ(found[2], 8u);
  key = 10;
  EXPECT_EQ(MemPoolFindBlockByKey(p.pool, 8, 4, &key, &result), nullptr);
  EXPECT_EQ(result, ERR_PARAMETER);
  // 13 + 4 = 17, one byte more than the 16-byte block.
  EXPECT_EQ(MemPoolFindBlockByKey(p.pool, 13, 4, &key, &result), nullptr) << "past the block";
  EXPECT_EQ(result, ERR_PARAMETER);
  // In 32 bits 0xFFFFFFFF + 2 gives 1, which looks as if it fitted into 16 bytes. The range check
  // must not rely on that sum, or the search would read far outside the block.
  EXPECT_EQ(MemPoolFindBlockByKey(p.pool, 0xFFFFFFFFu, 2, &key, &result), nullptr)
      << "offset + length wraps in 32 bits";
  EXPECT_EQ(result, ERR_PARAMETER);
  MemPoolDelete(p.pool, kName);
}

TEST_F(MemPool, HandleTable) {
  RTS_RESULT result = 99;
  RTS_HANDLE pool = MemPoolCreateDynamic(kName, 2, 64, &result);
  RTS_HANDLE table = MemPoolHashCreate(pool, 7, kName, &result);
  ASSERT_EQ(result, ERR_OK);
  ASSERT_NE(table, RTS_INVALID_HANDLE);
  RTS_HANDLE otherTable = MemPoolHashCreate(pool, 7, kName, &result);
  ASSERT_NE(otherTable, RTS_INVALID_HANDLE);

  // The second argument is the number of blocks to extend the pool by when it is empty. With 0 the
  // two blocks from creation are the limit; the later call with 2 gets past it.
  RTS_UI32 first = MemPoolHashAdd(table, 0, &result);
  EXPECT_EQ(first, 1u) << "the first handle is 1";
  RTS_UI32 second = MemPoolHashAdd2(table, 0, 16, &result);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(MemPoolHashAdd(table, 0, &result), MEMPOOL_INVALID_HASH_HANDLE) << "pool exhausted";
  EXPECT_EQ(result, ERR_INVALID_HANDLE);
  RTS_UI32 third = MemPoolHashAdd(table, 2, &result);
  EXPECT_EQ(result, ERR_OK) << "extended by 2 blocks";
  EXPECT_NE(third, MEMPOOL_INVALID_HASH_HANDLE);

  void* block = MemPoolHashGet(table, first, &result);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(MemPoolIsValidBlock(pool, block), ERR_OK) << "registered blocks are in the used list";
  MemPoolUnlock(pool);
  EXPECT_EQ(MemPoolHashGet(otherTable, first, &result), nullptr) << "a handle of another table";
  EXPECT_EQ(result, ERR_NO_OBJECT);
  // The third argument is the offset of the table entry inside the block. The last one that fits
  // is 64 - sizeof(CMUTLHASH_ENTRY); one more puts the entry's final byte outside the 64-byte
  // block.
  EXPECT_EQ(MemPoolHashAdd2(table, 0, 64 - sizeof(CMUTLHASH_ENTRY) + 1, &result), MEMPOOL_INVALID_HASH_HANDLE)
      << "entry past the block";
  EXPECT_EQ(result, ERR_PARAMETER);

  ASSERT_EQ(MemPoolBeginIteration(pool), ERR_OK);
  // The handle stops working at once, but the block stays in the used list with a mark until the
  // cleanup after the iteration returns it to the free list.
  EXPECT_EQ(MemPoolHashRemove(table, second), ERR_CALL_AGAIN) << "released later";
  EXPECT_EQ(MemPoolHashGet(table, second, &result), nullptr);
  ASSERT_EQ(MemPoolEndIteration(pool), ERR_OK);
  EXPECT_EQ(MemPoolCleanupUsedBlocks(pool, 1, nullptr), ERR_OK);

  EXPECT_EQ(MemPoolHashRemove(table, first), ERR_OK);
  EXPECT_EQ(MemPoolHashGet(table, first, &result), nullptr) << "a removed handle";
  EXPECT_EQ(result, ERR_NO_OBJECT);
  EXPECT_EQ(MemPoolHashRemove(table, first), ERR_NO_OBJECT);
  EXPECT_EQ(MemPoolIsValidBlock(pool, block), ERR_FAILED);
  // Outside an iteration, removing the handle only unlinks the block from the used list. Putting
  // it back on the free list is left to the caller.
  MemPoolPutBlock(block);

  EXPECT_EQ(MemPoolHashGet(RTS_INVALID_HANDLE, 1, &result), nullptr);
  EXPECT_EQ(result, ERR_PARAMETER);
  EXPECT_EQ(MemPoolHashCreate(pool, 0, kName, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(MemPoolHashCreate(RTS_INVALID_HANDLE, 7, kName, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(MemPoolHashDelete(RTS_INVALID_HANDLE), ERR_PARAMETER);
  EXPECT_EQ(MemPoolHashDelete(table), ERR_OK);
  EXPECT_EQ(MemPoolHashDelete(otherTable), ERR_OK);
  // Both records went back to the component's pool and are used again.
  RTS_HANDLE again1 = MemPoolHashCreate(pool, 3, kName, &result);
  RTS_HANDLE again2 = MemPoolHashCreate(pool, 3, kName, &result);
  // Compared as sets, because the order in which the two freed records are handed out again does
  // not matter.
  EXPECT_EQ((std::set<RTS_HANDLE>{again1, again2}), (std::set<RTS_HANDLE>{table, otherTable}));
  EXPECT_EQ(MemPoolHashDelete(again1), ERR_OK);
  EXPECT_EQ(MemPoolHashDelete(again2), ERR_OK);
  MemPoolCleanupUsedBlocks(pool, 0, nullptr);
  MemPoolDelete(pool, kName);
}

TEST_F(MemPool, ConcurrentGetAndPutNeverShareABlock) {
  RTS_RESULT result = 0;
  // Eight blocks for four tasks that hold at most one each, so there is a block for everyone and
  // the tasks work on different blocks at the same time.
  RTS_HANDLE pool = MemPoolCreateDynamic(kName, 8, 32, &result);
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        auto* block = static_cast<RTS_UI8*>(MemPoolGetBlock(pool, nullptr));
        if (!block) continue;
        memset(block, t + 1, 32);
        for (int j = 0; j < 32; ++j) {
          if (block[j] != t + 1) failed = true;
        }
        MemPoolPutBlock(block);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(failed);
  int count = 0;
  while (MemPoolGetBlock(pool, nullptr)) ++count;
  // Counts the gets instead of collecting addresses, so a block that went missing or is listed
  // twice moves the number away from 8.
  EXPECT_EQ(count, 8) << "every block came back";
  MemPoolDelete(pool, kName);
}

TEST_F(MemPool, TasksThatFindThePoolEmptyExtendItAtOnce) {
  RTS_RESULT result = 0;
  RTS_HANDLE pool = MemPoolCreateDynamic(kName, 1, 16, &result);
  constexpr int kTasks = 4, kBlocks = 200;
  std::vector<std::thread> threads;
  // Sized before the threads start. Each task appends only to its own inner vector, so the results
  // need no lock.
  std::vector<std::vector<void*>> taken(kTasks);
  for (int t = 0; t < kTasks; ++t)
    threads.emplace_back([&, t] {
      // The pool starts with one block and each extension adds one, so almost every call has to
      // extend. Another task may take the new block first, and the call must still come back with
      // a block of its own.
      for (int i = 0; i < kBlocks; ++i) taken[t].push_back(MemPoolGetBlock2(pool, 1, kName, nullptr));
    });
  for (auto& thread : threads) thread.join();
  std::set<void*> distinct;
  for (const auto& blocks : taken)
    for (void* b : blocks) {
      EXPECT_NE(b, nullptr);
      distinct.insert(b);
    }
  // 4 * 200 = 800 blocks are taken and none is returned, so an address handed out twice would make
  // the set smaller.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kTasks * kBlocks));
  MemPoolDelete(pool, kName);
}

// A plain TEST without the fixture, because the fixture would initialise the component before the
// body runs. The test therefore starts and shuts down the component itself.
TEST(MemPoolBeforeInit, PoolsWorkWithoutLocksUntilInitialised) {
  StaticPool<2, 8> p;
  EXPECT_EQ(static_cast<MEMPOOL_HEADER*>(p.pool)->hSem, RTS_INVALID_HANDLE);
  // Before initialisation a lock attempt gives ERR_NOT_INITIALISED. The same call gives
  // ERR_NOT_IMPLEMENTED further down, where the component is running but the pool's semaphore has
  // been deleted.
  EXPECT_EQ(MemPoolLock(p.pool), ERR_NOT_INITIALISED);
  EXPECT_EQ(MemPoolBeginIteration(p.pool), ERR_NOT_INITIALISED);
  EXPECT_EQ(MemPoolCleanupUsedBlocks(p.pool, 0, nullptr), ERR_NOT_INITIALISED);
  EXPECT_EQ(MemPoolCreateSyncObject(p.pool), ERR_NOT_INITIALISED);
  RTS_RESULT result = 0;
  void* block = MemPoolGetBlock(p.pool, &result);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(MemPoolAddUsedBlock(block), ERR_OK);
  EXPECT_EQ(MemPoolReleaseUsedBlock(block), ERR_OK) << "no iteration can be open";
  EXPECT_EQ(MemPoolHashCreate(p.pool, 3, kName, &result), RTS_INVALID_HANDLE) << "no own pool yet";

  ASSERT_EQ(MemPoolInitSystem(), ERR_OK);
  // Initialising does not give existing pools a semaphore by itself here; a pool made earlier gets
  // one through this call and can be locked from then on.
  EXPECT_EQ(MemPoolCreateSyncObject(p.pool), ERR_OK);
  EXPECT_NE(static_cast<MEMPOOL_HEADER*>(p.pool)->hSem, RTS_INVALID_HANDLE);
  EXPECT_EQ(MemPoolLock(p.pool), ERR_OK);
  EXPECT_EQ(MemPoolLock(p.pool), ERR_OK) << "the owner may lock again";
  EXPECT_EQ(MemPoolUnlock(p.pool), ERR_OK);
  EXPECT_EQ(MemPoolUnlock(p.pool), ERR_OK);
  EXPECT_EQ(MemPoolLockBlock(block), ERR_OK);
  EXPECT_EQ(MemPoolUnlockBlock(block), ERR_OK);
  EXPECT_EQ(MemPoolLockBlock(nullptr), ERR_PARAMETER);
  EXPECT_EQ(MemPoolDeleteSyncObject(p.pool), ERR_OK);
  EXPECT_EQ(MemPoolLock(p.pool), ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(MemPoolDeleteSyncObject(RTS_INVALID_HANDLE), ERR_PARAMETER);
  MemPoolDelete(p.pool, kName);
  MemPoolExit();
  MemPoolExitSystem();
  EXPECT_EQ(MemPoolLock(p.pool), ERR_NOT_INITIALISED);
}

}  // namespace
