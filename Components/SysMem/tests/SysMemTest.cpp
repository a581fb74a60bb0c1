/*
 * Exercises SysMem on real memory: heap blocks, code memory, areas, byte swapping, pointer checks,
 * the exported parameter records and the retain SRAM. Results are often preset to a marker, so
 * that a call that writes nothing can be told from one that reports success. The SRAM tests need a
 * TestDevice first, then CH_INIT_SYSTEM, and only then a request. Where bytes must outlive a
 * mapping, or the runtime is expected to stop, the work runs in a process of its own.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "CM.h"
#include "CMTestRuntime.h"
#include "CmpEventMgr.h"
#include "SysMem.h"
#include "TestDevice.h"

namespace {

// A preset unlike the codes checked here: a result that still holds it was not written by the
// call.
constexpr RTS_RESULT kUntouched = 0xDEADu;

TEST(SysMemData, AllocateResizeFree) {
  RTS_RESULT result = kUntouched;
  EXPECT_EQ(SysMemAllocData("Test", 0, &result), nullptr);
  EXPECT_EQ(result, kUntouched) << "size 0 leaves the result as it was";

  auto* block = static_cast<RTS_UI8*>(SysMemAllocData("Test", 100, &result));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(result, ERR_OK);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(block[i], 0) << "zero-filled";
  // A nonzero fill, so that kept content can be told from fresh zeroed memory after the resize.
  memset(block, 0x3C, 100);

  // Unlike realloc of the C library, a null block does not turn the resize into an allocation:
  // null comes back and the result stays unwritten.
  result = kUntouched;
  EXPECT_EQ(SysMemReallocData("Test", nullptr, 10, &result), nullptr);
  EXPECT_EQ(result, kUntouched);
  // The block may move, so from here on only the returned pointer may be used or freed.
  auto* grown = static_cast<RTS_UI8*>(SysMemReallocData("Test", block, 4000, &result));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(result, ERR_OK);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(grown[i], 0x3C) << "content kept";
  auto* shrunk = SysMemReallocData("Test", grown, 0, &result);
  ASSERT_NE(shrunk, nullptr) << "a resize to 0 keeps a block that can be freed";
  EXPECT_EQ(SysMemFreeData("Test", shrunk), ERR_OK);
  EXPECT_EQ(SysMemFreeData("Test", nullptr), ERR_PARAMETER);

  // The short forms take neither a component name nor a result pointer, so null is their only sign
  // of failure.
  void* plain = SysMemAlloc(16);
  ASSERT_NE(plain, nullptr);
  plain = SysMemRealloc(plain, 32);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(SysMemFree(plain), ERR_OK);
  EXPECT_EQ(SysMemAlloc(0), nullptr);
}

TEST(SysMemData, CodeMemoryLimit) {
  RTS_RESULT result = kUntouched;
  // The limit is inclusive: SYSMEM_MAX_CODE_SIZE itself is granted, one byte more is refused.
  EXPECT_EQ(SysMemAllocCode("Test", SYSMEM_MAX_CODE_SIZE + 1, &result), nullptr);
  EXPECT_EQ(result, ERR_OUT_OF_LIMITS);
  void* code = SysMemAllocCode("Test", SYSMEM_MAX_CODE_SIZE, &result);
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(result, ERR_OK);
  EXPECT_EQ(SysMemFreeCode("Test", code), ERR_OK);
  // Code memory differs from data memory at the edges: size 0 does write a result, ERR_NO_MEMORY,
  // and freeing null is ERR_OK where SysMemFreeData gives ERR_PARAMETER.
  EXPECT_EQ(SysMemAllocCode("Test", 0, &result), nullptr);
  EXPECT_EQ(result, ERR_NO_MEMORY);
  EXPECT_EQ(SysMemFreeCode("Test", nullptr), ERR_OK);
}

TEST(SysMemArea, OneAreaAtATime) {
  RTS_RESULT result = kUntouched;
  // Type 0x21 is granted below with 64 bytes, so it is the size 0 that is out of limits here.
  EXPECT_EQ(SysMemAllocArea("Test", 0x21, 0, &result), nullptr);
  EXPECT_EQ(result, ERR_OUT_OF_LIMITS);
  EXPECT_EQ(SysMemAllocArea("Test", 0x20, 64, &result), nullptr);
  EXPECT_EQ(result, ERR_NO_MEMORY);
  // 0x120 without bit 0x100 is 0x20, the type just refused, so the same answer is due.
  EXPECT_EQ(SysMemAllocArea("Test", 0x120, 64, &result), nullptr) << "bit 0x100 does not matter";
  EXPECT_EQ(result, ERR_NO_MEMORY);

  // Each pass gives its area back, so the next type starts with none held.
  for (RTS_UI32 type : {0x21u, 0x60u, 0u}) {
    SCOPED_TRACE(type);
    auto* area = static_cast<RTS_UI8*>(SysMemAllocArea("Test", type, 64, &result));
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(area[63], 0);
    EXPECT_EQ(SysMemAllocArea("Test", type, 64, &result), nullptr) << "one is held";
    EXPECT_EQ(result, ERR_NO_MEMORY);
    // An address that is not the held area is refused and leaves the hold alone, which the
    // successful free after it shows.
    int other = 0;
    EXPECT_EQ(SysMemFreeArea("Test", &other), ERR_FAILED);
    EXPECT_EQ(SysMemFreeArea("Test", area), ERR_OK);
    EXPECT_EQ(SysMemFreeArea("Test", area), ERR_FAILED) << "no longer held";
  }
}

TEST(SysMemSwap, ForceSwapReversesEachElement) {
  RTS_UI8 words[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // The return value is the number of bytes covered, here 4 x 3 = 12; the order of the elements
  // stays, only the bytes within each are reversed.
  EXPECT_EQ(SysMemForceSwap(words, 4, 3), 12);
  const RTS_UI8 swapped[12] = {4, 3, 2, 1, 8, 7, 6, 5, 12, 11, 10, 9};
  EXPECT_EQ(memcmp(words, swapped, 12), 0);

  RTS_UI8 longWord[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(SysMemForceSwap(longWord, 8, 1), 8);
  EXPECT_EQ(longWord[0], 8);
  EXPECT_EQ(longWord[7], 1);
  RTS_UI8 shorts[4] = {1, 2, 3, 4};
  EXPECT_EQ(SysMemForceSwap(shorts, 2, 2), 4);
  EXPECT_EQ(shorts[0], 2);
  EXPECT_EQ(shorts[3], 3);

  // Sizes other than 2, 4 and 8 and a negative count give -1. A count of 0 is answered first: size
  // 6 gives -1 with count 1 but 0 with count 0.
  struct Refused {
    RTS_I32 size, count;
    RTS_I32 answer;
  } cases[] = {{6, 1, -1}, {1, 1, -1}, {3, 2, -1}, {0, 1, -1}, {10, 1, -1}, {4, -1, -1}, {6, 0, 0}, {4, 0, 0}};
  for (const Refused& c : cases) {
    // Large enough for the widest case, 10 x 1, should a refused size be swapped after all.
    RTS_UI8 buffer[16] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(SysMemForceSwap(buffer, c.size, c.count), c.answer) << c.size << " x " << c.count;
    EXPECT_EQ(buffer[0], 1) << "unchanged";
  }
  EXPECT_EQ(SysMemForceSwap(nullptr, 4, 1), -1);

  RTS_UI8 unchanged[4] = {1, 2, 3, 4};
  // The plain swap leaves the bytes alone and returns 0 here, where the forced one would reverse
  // them and return 4.
  EXPECT_EQ(SysMemSwap(unchanged, 4, 1), 0);
  EXPECT_EQ(unchanged[0], 1);
}

TEST(SysMemIsValidPointer, ChecksFirstAndLastByte) {
  long page = sysconf(_SC_PAGESIZE);
  auto* pages =
      static_cast<RTS_UI8*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  // Closing the second page puts a known border at pages + page: the byte before it can be read,
  // the byte on it cannot.
  ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);

  EXPECT_EQ(SysMemIsValidPointer(pages, static_cast<RTS_UI32>(page), 0), ERR_OK);
  // With a page of 4096 bytes the range covers offsets 10 to 4105. Its first byte is readable, so
  // only a check of the last byte can refuse it.
  EXPECT_EQ(SysMemIsValidPointer(pages + 10, static_cast<RTS_UI32>(page), 0), ERR_FAILED)
      << "last byte in the unreadable page";
  EXPECT_EQ(SysMemIsValidPointer(pages + page, 1, 0), ERR_FAILED);
  EXPECT_EQ(SysMemIsValidPointer(pages + page - 1, 0, 0), ERR_OK) << "size 0: the first byte";
  EXPECT_EQ(SysMemIsValidPointer(nullptr, 4, 0), ERR_FAILED);
  // The range would wrap around the end of the address space.
  EXPECT_EQ(SysMemIsValidPointer(reinterpret_cast<void*>(~RTS_UINTPTR{0} - 3), 16, 0), ERR_FAILED);
  int local = 0;
  EXPECT_EQ(SysMemIsValidPointer(&local, sizeof local, 1), ERR_OK);

  // The preset 99 proves that the wrapper stores the answer in the record.
  sysmemisvalidpointer_struct record{pages + page, 1, 0, 99};
  sysmemisvalidpointer(&record);
  EXPECT_EQ(record.Result, ERR_FAILED);
  munmap(pages, 2 * page);
}

TEST(SysMemExports, MemoryFunctionsAndHeapSize) {
  char a[8] = "abcdefg", b[8] = {};
  // Eight bytes take in the terminator, so b can be compared as a string afterwards.
  sysmemcpy_struct cpy{b, a, 8, nullptr};
  sysmemcpy(&cpy);
  EXPECT_EQ(cpy.Result, b);
  EXPECT_STREQ(b, "abcdefg");
  // Source and target overlap by five bytes; a plain forward copy would spread the first letter.
  // The terminator in a[7] lies outside the move and stays.
  sysmemmove_struct move{a + 1, a, 6, nullptr};
  sysmemmove(&move);
  EXPECT_STREQ(a, "aabcdef");
  sysmemcmp_struct cmp{a, b, 8, 0};
  sysmemcmp(&cmp);
  // a now holds "aabcdef" and b "abcdefg": the second byte decides, 'a' below 'b'.
  EXPECT_LT(cmp.Result, 0);
  // Only the low byte of the value counts: 0x141 fills with 0x41, which is 'A'.
  sysmemset_struct set{b, 0x141, 3, nullptr};
  sysmemset(&set);
  EXPECT_EQ(set.Result, b);
  EXPECT_EQ(memcmp(b, "AAAdefg", 8), 0);

  sysmemallocdata_struct alloc{"Test", 32, nullptr, nullptr};
  sysmemallocdata(&alloc);
  ASSERT_NE(alloc.Result, nullptr);
  // The block passes from record to record; after the resize the free has to take realloc.Result,
  // not alloc.Result.
  sysmemreallocdata_struct realloc{"Test", alloc.Result, 64, nullptr, nullptr};
  sysmemreallocdata(&realloc);
  ASSERT_NE(realloc.Result, nullptr);
  sysmemfreedata_struct free{"Test", realloc.Result, 99};
  sysmemfreedata(&free);
  EXPECT_EQ(free.Result, ERR_OK);

  RTS_RESULT result = kUntouched;
  // This record has two outputs: the error code goes through the pointer, the size into Result.
  sysmemgetcurrentheapsize_struct heap{&result, 99};
  sysmemgetcurrentheapsize(&heap);
  EXPECT_EQ(result, ERR_OK);
  EXPECT_EQ(heap.Result, 0u) << "no heap tracker attached yet";

  RTS_UI8 data[4] = {1, 2, 3, 4};
  sysmemforceswap_struct force{data, 2, 2, 0};
  sysmemforceswap(&force);
  EXPECT_EQ(force.Result, 4);
  EXPECT_EQ(data[0], 2);
}

// Runs body in a new process (which maps the SRAM afresh); true when it
// exits with 0.
bool InNewProcess(const std::function<bool()>& body) {
  pid_t pid = fork();
  // _exit keeps the child from running the exit handlers and flushing the output buffers it
  // inherited from the test process.
  if (pid == 0) _exit(body() ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal, such as a fault on a bad mapping, also counts as false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

SYSMEM_RETAIN_SRAM SetUpSram() {
  // The hook has to come before the request, which reports the SRAM set up by then; the 99 shows
  // whether the request was answered.
  SysMemOSHookFunction(CH_INIT_SYSTEM, 0, 0);
  SYSMEM_RETAIN_SRAM request{99, 0, 0};
  SysMemOnRetainSramRequest(&request);
  return request;
}

TEST(SysMemSram, MapsTheSharedFileAndKeepsItsBytesAcrossProcesses) {
  TestDevice device;
  const char pattern[] = "retain bytes survive";
  constexpr RTS_UI32 kOffset = 1000;

  // The test process itself never maps the SRAM: each step is a new process.
  ASSERT_TRUE(InNewProcess([&] {
    SYSMEM_RETAIN_SRAM sram = SetUpSram();
    // The pattern takes 21 bytes with its terminator, so the SRAM must have at least 1021 bytes
    // before anything is copied.
    if (sram.ulResult != ERR_OK || sram.ulSramAddress == 0 || sram.ulSramSize < kOffset + sizeof pattern) return false;
    memcpy(reinterpret_cast<void*>(static_cast<RTS_UINTPTR>(sram.ulSramAddress) + kOffset), pattern, sizeof pattern);
    return true;
  }));
  // This process shares no memory with the one before, so the bytes can only come from the file.
  ASSERT_TRUE(InNewProcess([&] {
    SYSMEM_RETAIN_SRAM sram = SetUpSram();
    return memcmp(reinterpret_cast<void*>(static_cast<RTS_UINTPTR>(sram.ulSramAddress) + kOffset), pattern,
                  sizeof pattern) == 0;
  }));

  std::ifstream file(device.host("sram.bin"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), {});
  ASSERT_GE(bytes.size(), kOffset + sizeof pattern);
  // The comparison takes the pattern as a C string of 20 characters, so the terminator is left out
  // of the length. Equal offsets show that the mapping starts at the first byte of the file.
  EXPECT_EQ(bytes.compare(kOffset, sizeof pattern - 1, pattern), 0);
}

TEST(SysMemSram, ReportsAddressAndSizeFromTheParameterBlock) {
  TestDevice device;
  SYSMEM_RETAIN_SRAM sram = SetUpSram();
  EXPECT_EQ(sram.ulResult, ERR_OK);
  EXPECT_EQ(sram.ulSramAddress, TestDevice::sramBase());
  EXPECT_EQ(sram.ulSramSize, TestDevice::sramSize());
  // A null request has to be ignored; a crash would fail the test.
  SysMemOnRetainSramRequest(nullptr);
}

TEST(SysMemSram, AnswersTheRetainComponentsEvent) {
  TestDevice device;
  SysMemOSHookFunction(CH_INIT_SYSTEM, 0, 0);
  RTS_RESULT result = 99;
  // The event is created before CH_INIT3, the hook after which a post is expected to reach SysMem.
  RTS_HANDLE event = EventCreate(SYSMEM_EVT_RETAIN_SRAM, SYSMEM_CMPID_RETAIN, &result);
  ASSERT_EQ(result, ERR_OK);
  ASSERT_EQ(SysMemOSHookFunction(CH_INIT3, 0, 0), ERR_OK);
  SYSMEM_RETAIN_SRAM request{99, 0, 0};
  ASSERT_EQ(EventPostArgs(event, 1, 1, &request), ERR_OK);
  EXPECT_EQ(request.ulResult, ERR_OK);
  EXPECT_EQ(request.ulSramAddress, TestDevice::sramBase());
  EXPECT_EQ(request.ulSramSize, TestDevice::sramSize());
  EXPECT_EQ(EventPostArgs(event, 1, 1, nullptr), ERR_OK) << "a post without record is ignored";
  EventDelete(event);
}

// Without its SRAM the runtime stops at once with exit status 1 and a line
// that says so, not with an abort.
TEST(SysMemSram, TheRuntimeStopsWithoutItsSram) {
  // This style starts the test program again for the statement, so it inherits no SRAM mapped by
  // an earlier test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestDevice device;
  // A directory under the name of the SRAM file cannot be opened for writing, so the set-up must
  // fail.
  std::filesystem::create_directory(device.host("sram.bin"));
  // If the start came through, exit(0) would miss the expected status 1.
  EXPECT_EXIT(
      {
        CMTestRuntime rt({CMP_ROW(SysMem)});
        exit(0);
      },
      testing::ExitedWithCode(1), "CheckSuccess: task halted, error 1: the runtime stops");
}

}  // namespace
