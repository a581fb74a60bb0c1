#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpMemGC.h"
#include "CmpMemGCInternal.h"
#include "CmpMemPool.h"
#include "CmpSupervisor.h"
#include "SysMem.h"
#include "SysOut.h"
#include "TestDevice.h"

namespace {

// Blocks left unreleased on purpose (their memory was overwritten): held here,
// in memory that no destructor clears, so that they stay reachable and a leak
// checker at the process's end does not count them.
void* s_keptOverwritten[16];
size_t s_keptCount = 0;
void KeepOverwritten(void* pBlock) {
  if (s_keptCount < sizeof s_keptOverwritten / sizeof s_keptOverwritten[0]) s_keptOverwritten[s_keptCount++] = pBlock;
}

class Console {
 public:
  Console() {
    fflush(stdout);
    testing::internal::CaptureStdout();
  }
  std::string text() {
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
};

std::string Hex(const void* p) {
  char text[32];
  snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
  return text;
}

TEST(MemGCBlocks, HeapSizeRisesByTheRawSizeAndFallsBackAtFree) {
  const RTS_UI32 before = MemGCGetCurrentHeapSize(nullptr);
  auto* block = static_cast<RTS_UI8*>(SysMemAllocData("Test", 100, nullptr));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % MEMGC_USER_ALIGNMENT, 0u);
  EXPECT_EQ(MemGCGetCurrentHeapSize(nullptr), before + MemGCGetSize(100));
  EXPECT_EQ(MemGCGetSize(100), 100 + MEMGC_OVERHEAD);

  MEMGC_HEADER* header = MemGCFindBlock(block);
  ASSERT_NE(header, nullptr);
  EXPECT_STREQ(CMUtlStringGetText(&header->name), "Test");
  EXPECT_EQ(header->ulSize, 100u + 8u);
  EXPECT_EQ(MemGCGetUserPointer(header), block);
  EXPECT_EQ(MemGCGetUserPointer(nullptr), nullptr);
  EXPECT_EQ(MemGCCheckBounds(header), ERR_OK);
  EXPECT_EQ(MemGCCheckBounds(nullptr), ERR_PARAMETER);

  // A resize keeps the content and the charge follows the new size.
  memset(block, 0x5A, 100);
  auto* grown = static_cast<RTS_UI8*>(SysMemReallocData("Test", block, 5000, nullptr));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(grown[99], 0x5A);
  EXPECT_EQ(MemGCGetCurrentHeapSize(nullptr), before + MemGCGetSize(5000));
  EXPECT_EQ(MemGCCheckBounds(MemGCFindBlock(grown)), ERR_OK);

  EXPECT_EQ(SysMemFreeData("Test", grown), ERR_OK);
  EXPECT_EQ(MemGCGetCurrentHeapSize(nullptr), before);
  EXPECT_EQ(MemGCFindBlock(grown), nullptr);

  sysmemgetcurrentheapsize_struct p{nullptr, 0};
  RTS_RESULT result = ERR_FAILED;
  p.pResult = &result;
  sysmemgetcurrentheapsize(&p);
  EXPECT_EQ(p.Result, before);
  EXPECT_EQ(result, ERR_OK);
}

TEST(MemGCBlocks, SizesPastTheSizeFieldAreRefused) {
  const RTS_UI32 before = MemGCGetCurrentHeapSize(nullptr);
  for (RTS_UI32 size : {0xFFFFFFFFu, MEMGC_MAX_USER_SIZE + 1}) {
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(SysMemAllocData("Huge", size, &result), nullptr) << size;
    EXPECT_EQ(result, ERR_NO_MEMORY);
  }
  void* block = SysMemAllocData("Huge", 8, nullptr);
  RTS_RESULT result = ERR_OK;
  EXPECT_EQ(SysMemReallocData("Huge", block, 0xFFFFFFFFu, &result), nullptr);
  EXPECT_EQ(result, ERR_NO_MEMORY);
  EXPECT_EQ(SysMemFreeData("Huge", block), ERR_OK) << "the block stays the caller's";
  EXPECT_EQ(MemGCGetCurrentHeapSize(nullptr), before);
}

TEST(MemGCBlocks, LongComponentNameIsKept) {
  const std::string name(100, 'n');
  void* block = SysMemAllocData(name.c_str(), 8, nullptr);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(CMUtlStringGetText(&MemGCFindBlock(block)->name), name);
  EXPECT_EQ(SysMemFreeData(name.c_str(), block), ERR_OK);
}

// A byte written just past the block or just before it breaks a guard: the
// free reports it, answers ERR_MEMORY_OVERWRITE and leaves the block with the
// heap, while the tracker forgets it.
TEST(MemGCBlocks, OverwriteIsReportedAtFreeAndTheBlockIsKept) {
  struct Case {
    RTS_UI32 size;
    int offset;  // of the byte written, from the start of the user data
  } cases[] = {{1, 1}, {7, 7}, {100, 100}, {1024, 1024}, {16, -1}, {16, 17}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, write at " << c.offset);
    const RTS_UI32 before = MemGCGetCurrentHeapSize(nullptr);
    auto* block = static_cast<RTS_UI8*>(SysMemAllocData("Scribbler", c.size, nullptr));
    ASSERT_NE(block, nullptr);
    block[c.offset] = 0x42;
    EXPECT_EQ(MemGCCheckBounds(MemGCFindBlock(block)), ERR_MEMORY_OVERWRITE);

    Console console;
    EXPECT_EQ(SysMemFreeData("Scribbler", block), ERR_MEMORY_OVERWRITE);
    const std::string text = console.text();
    EXPECT_NE(text.find("*** Memory overwrite detected: Cmp=<Scribbler>, Size=" + std::to_string(c.size + 8) + " ***"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("SysMemFreeData"), std::string::npos) << text;
    EXPECT_NE(text.find("Memory was overwritten!"), std::string::npos) << text;
    EXPECT_EQ(MemGCFindBlock(block), nullptr);
    EXPECT_EQ(MemGCGetCurrentHeapSize(nullptr), before);
    KeepOverwritten(block);
  }
}

// Freeing what heap memory never handed out, or freeing twice, answers
// ERR_PARAMETER and hands nothing to the heap, with the component running
// and without it; the memory behind such a pointer is not even read.
void ExpectForeignPointersRefused() {
  void* inside = SysMemAllocData("Test", 64, nullptr);
  void* block = SysMemAllocData("Test", 64, nullptr);
  ASSERT_NE(block, nullptr);
  ASSERT_EQ(SysMemFreeData("Test", block), ERR_OK);
  int onStack = 0;
  void* fromMalloc = malloc(64);
  void* unmapped = reinterpret_cast<void*>(static_cast<uintptr_t>(0x10));
  const RTS_UI32 before = MemGCGetCurrentHeapSize(nullptr);

  void* insideBlock = static_cast<RTS_UI8*>(inside) + 16;
  for (void* foreign : {block, static_cast<void*>(&onStack), fromMalloc, insideBlock, unmapped}) {
    SCOPED_TRACE(Hex(foreign));
    EXPECT_EQ(SysMemFreeData("Test", foreign), ERR_PARAMETER);
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(SysMemReallocData("Test", foreign, 128, &result), nullptr);
    EXPECT_EQ(result, ERR_PARAMETER);
    sysmemfreedata_struct p{"Iec", foreign, ERR_OK};
    sysmemfreedata(&p);
    EXPECT_EQ(p.Result, ERR_PARAMETER);
  }
  EXPECT_EQ(MemGCGetCurrentHeapSize(nullptr), before);
  EXPECT_EQ(onStack, 0);
  EXPECT_EQ(SysMemFreeData("Test", inside), ERR_OK) << "the real block is still intact";
  free(fromMalloc);
}

TEST(MemGCForeign, RefusedWithoutTheComponent) { ExpectForeignPointersRefused(); }

TEST(MemGCForeign, RefusedAndLoggedWhileTheComponentRuns) {
  CMTestRuntime rt({CMP_ROW(SysOut), CMP_ROW(CmpMemPool), CMP_ROW(CmpSupervisor), CMP_ROW(CmpMemGC)});
  ASSERT_EQ(rt.result(), ERR_OK);
  Console console;
  ExpectForeignPointersRefused();
  int onStack = 0;
  EXPECT_EQ(SysMemFreeData("StackFreer", &onStack), ERR_PARAMETER);
  const std::string text = console.text();
  EXPECT_NE(text.find("MemGCRemove"), std::string::npos);
  EXPECT_NE(text.find("ASSERT: '0'"), std::string::npos);
  EXPECT_TRUE(
      CMTestLogContains("Memory double free detected: <cmp>StackFreer</cmp> <addr>" + Hex(&onStack) + "</addr>"));
  bool exception = false;
  for (const LOG_ENTRY& e : CMTestLogEntries())
    if (e.CmpId == CMPID_CmpMemGC && strstr(e.szInfo, "double free") != nullptr)
      exception = e.iClassId == LOG_EXCEPTION && e.iErrorId == 1;
  EXPECT_TRUE(exception);
}

// Blocks are tracked from the process's first allocation to its end: a
// block from before the component started can be freed while it runs (a
// tracker started at CH_INIT2 would refuse it as a double free), and one from
// while it ran can be freed after shutdown.
TEST(MemGCForeign, BlocksOutliveTheComponentsStages) {
  void* early = SysMemAllocData("Early", 32, nullptr);
  ASSERT_NE(early, nullptr);
  void* late = nullptr;
  {
    CMTestRuntime rt({CMP_ROW(SysOut), CMP_ROW(CmpMemPool), CMP_ROW(CmpSupervisor), CMP_ROW(CmpMemGC)});
    ASSERT_EQ(rt.result(), ERR_OK);
    EXPECT_EQ(SysMemFreeData("Early", early), ERR_OK);
    late = SysMemAllocData("Late", 32, nullptr);
    ASSERT_NE(late, nullptr);
    Console console;
    rt.shutdown();
    EXPECT_NE(console.text().find("Cmp=<Late>"), std::string::npos) << "listed as garbage at shutdown";
  }
  EXPECT_EQ(SysMemFreeData("Late", late), ERR_OK);
  EXPECT_EQ(SysMemFreeData("Late", late), ERR_PARAMETER);
}

// The report lists what was allocated while the component ran, not every
// block still tracked; a block from before it started is the component
// manager's or the process's own.
TEST(MemGCGarbage, LeakedBlockIsListedUnderItsComponentsName) {
  void* leaked = nullptr;
  void* fromBefore = SysMemAllocData("BeforeStart", 12, nullptr);
  std::string text;
  {
    CMTestRuntime rt({CMP_ROW(SysOut), CMP_ROW(CmpMemPool), CMP_ROW(CmpSupervisor), CMP_ROW(CmpMemGC)});
    ASSERT_EQ(rt.result(), ERR_OK);
    void* freed = SysMemAllocData("Tidy", 10, nullptr);
    leaked = SysMemAllocData("Leaky", 33, nullptr);
    ASSERT_NE(leaked, nullptr);
    EXPECT_EQ(SysMemFreeData("Tidy", freed), ERR_OK);
    Console console;
    rt.shutdown();
    text = console.text();
  }
  EXPECT_NE(text.find("**** Garbage memory found: Cmp=<Leaky>, pMem=" + Hex(leaked) + ", Size=33 ***"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Cmp=<Tidy>"), std::string::npos);
  EXPECT_EQ(text.find("Cmp=<BeforeStart>"), std::string::npos);
  EXPECT_EQ(SysMemFreeData("Leaky", leaked), ERR_OK);
  EXPECT_EQ(SysMemFreeData("BeforeStart", fromBefore), ERR_OK);
}

class MemGCCyclic : public DeviceTest {};

// With the cyclic check on, the next communication cycle logs an overwrite
// once and fails the tracker's supervised operation; the free that follows
// reports nothing more and still keeps the block from the heap.
TEST_F(MemGCCyclic, OverwriteIsLoggedOnceAndFailsTheSupervisedOperation) {
  device_.writeConfig("[CmpMemGC]\nEnableCyclicMemGcCheck=1\n");
  CMTestRuntime rt({CMP_ROW(SysOut), CMP_ROW(CmpMemPool), CMP_ROW(CmpSupervisor), CMP_ROW(CmpMemGC)},
                   TestDevice::kConfigFile, 0);
  ASSERT_EQ(rt.result(), ERR_OK);
  RTS_HANDLE operation = SupervisorOperationFind(MEMGC_SUPERVISOR_OPERATION_ID, CMPID_CmpMemGC, nullptr);
  ASSERT_NE(operation, RTS_INVALID_HANDLE);
  SUPERVISOR_OPERATION* entry = SupervisorOperationGetEntry(operation, nullptr);
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->pszDescription, "CmpMemGC");
  EXPECT_EQ(entry->bEnable, 1);
  EXPECT_EQ(entry->ullTimeoutUs, 0u);

  rt.cycle();
  EXPECT_EQ(entry->bAlive, 1) << "no overwrite, nothing reported";
  EXPECT_FALSE(CMTestLogContains("Memory overwrite detected"));

  auto* block = static_cast<RTS_UI8*>(SysMemAllocData("Cyclic", 20, nullptr));
  ASSERT_NE(block, nullptr);
  block[20] = 0;
  EXPECT_EQ(MemGCCheckBoundsAll(), ERR_MEMORY_OVERWRITE);
  rt.cycle(3);
  const std::string line =
      "Memory overwrite detected: <cmp>Cyclic</cmp> <addr>" + Hex(MemGCFindBlock(block)) + "</addr> <size>20</size>";
  EXPECT_EQ(CMTestLogCount(line), 1) << "reported once";
  EXPECT_EQ(entry->bAlive, 0);
  EXPECT_TRUE(entry->ulFlags & SUPERVISOR_FLAG_FAILED);

  Console console;
  EXPECT_EQ(SysMemFreeData("Cyclic", block), ERR_MEMORY_OVERWRITE);
  EXPECT_EQ(console.text().find("*** Memory overwrite detected"), std::string::npos);
  EXPECT_EQ(MemGCFindBlock(block), nullptr);
  KeepOverwritten(block);
}

TEST_F(MemGCCyclic, OffByDefault) {
  device_.writeConfig("[CmpMemGC]\n");
  CMTestRuntime rt({CMP_ROW(SysOut), CMP_ROW(CmpMemPool), CMP_ROW(CmpSupervisor), CMP_ROW(CmpMemGC)},
                   TestDevice::kConfigFile, 0);
  ASSERT_EQ(rt.result(), ERR_OK);
  auto* block = static_cast<RTS_UI8*>(SysMemAllocData("Unchecked", 20, nullptr));
  block[20] = 0;
  rt.cycle(2);
  EXPECT_FALSE(CMTestLogContains("<cmp>Unchecked</cmp>"));
  Console console;
  EXPECT_EQ(SysMemFreeData("Unchecked", block), ERR_MEMORY_OVERWRITE);
  EXPECT_NE(console.text().find("*** Memory overwrite detected: Cmp=<Unchecked>"), std::string::npos);
  KeepOverwritten(block);
}

// Tasks allocating, resizing and freeing at once leave the total where it
// started and every block intact.
TEST(MemGCConcurrency, TasksAllocatingAtOnceKeepTheTotal) {
  const RTS_UI32 before = MemGCGetCurrentHeapSize(nullptr);
  std::atomic<int> failures{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; t++) {
    tasks.emplace_back([t, &failures] {
      std::vector<RTS_UI8*> blocks;
      for (int i = 0; i < 2000; i++) {
        auto* b = static_cast<RTS_UI8*>(SysMemAllocData("Task", static_cast<RTS_UI32>(1 + (i * 7 + t) % 300), nullptr));
        if (!b) failures++;
        blocks.push_back(b);
        if (i % 3 == 0) {
          RTS_UI8*& victim = blocks[static_cast<size_t>(i) / 2];
          if (victim) victim = static_cast<RTS_UI8*>(SysMemReallocData("Task", victim, 64, nullptr));
        }
      }
      for (RTS_UI8* b : blocks) {
        if (b && MemGCCheckBounds(MemGCFindBlock(b)) != ERR_OK) failures++;
        if (b && SysMemFreeData("Task", b) != ERR_OK) failures++;
      }
    });
  }
  for (std::thread& task : tasks) task.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(MemGCGetCurrentHeapSize(nullptr), before);
}

}  // namespace
