// The IEC call with its parameter copy, the walk along call frames, the
// search for the context marker and the small processor answers.
#include <gtest/gtest.h>

#include <string.h>

#include "AppAreaStandIn.h"
#include "CMTestRuntime.h"
#include "SysCpuHandling.h"
#include "SysOut.h"

namespace {

// What the called function saw.
struct Seen {
  int calls = 0;
  void* param = nullptr;
  // Holds the block as it arrived, before the increment. The largest block whose content is
  // compared has 16 bytes, so 32 are enough.
  RTS_UI8 bytes[32] = {};
};
Seen g_seen;
RTS_UI32 g_blockSize = 0;  // what the IEC function takes its block to be

// IEC code's view: reads its block and writes every byte + 1 back.
void IncrementBlock(void* pParam) {
  // Counted before the null check, so that a call with size 0 and no block still shows up as a
  // call.
  g_seen.calls++;
  g_seen.param = pParam;
  if (pParam == nullptr) return;
  // The record is capped at its 32 bytes because one test passes a block of
  // SYSCPU_MAX_IEC_PARAM_SIZE bytes. The increment below still runs over the whole block.
  const RTS_UI32 seen = g_blockSize < sizeof g_seen.bytes ? g_blockSize : sizeof g_seen.bytes;
  memcpy(g_seen.bytes, pParam, seen);
  auto* bytes = static_cast<RTS_UI8*>(pParam);
  for (RTS_UI32 i = 0; i < g_blockSize; i++) bytes[i]++;
}

RTS_VOID_FCTPTR AsIec(void (*f)(void*)) { return reinterpret_cast<RTS_VOID_FCTPTR>(f); }

TEST(SysCpuCallIecFuncWithParams, CopiesExactlyTheBlockThereAndBack) {
  struct Case {
    RTS_UI32 offset;  // of the block in the buffer
    // Sizes that are no multiple of 4 and odd offsets show that neither the length nor the start
    // of the block is rounded.
    RTS_I32 size;
  } cases[] = {{0, 12}, {0, 6}, {1, 5}, {0, 1}, {0, 16}, {3, 13}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " size " << c.size);
    g_seen = Seen{};
    g_blockSize = static_cast<RTS_UI32>(c.size);
    alignas(8) RTS_UI8 buffer[48];
    // Each byte holds its own index, so byte i of the block must arrive as offset + i, and a write
    // outside the block shows as a changed neighbour.
    for (int i = 0; i < 48; i++) buffer[i] = static_cast<RTS_UI8>(i);
    RTS_UI8* block = buffer + c.offset;
    ASSERT_EQ(SysCpuCallIecFuncWithParams(AsIec(IncrementBlock), block, c.size), ERR_OK);
    ASSERT_EQ(g_seen.calls, 1);
    EXPECT_NE(g_seen.param, block) << "the function works on a copy";
    EXPECT_EQ(reinterpret_cast<RTS_UINTPTR>(g_seen.param) % 16, 0u) << "aligned for the IEC code";
    for (RTS_I32 i = 0; i < c.size; i++) EXPECT_EQ(g_seen.bytes[i], c.offset + i) << "copied in, byte " << i;
    for (int i = 0; i < 48; i++) {
      const bool inBlock = i >= static_cast<int>(c.offset) && i < static_cast<int>(c.offset) + c.size;
      // With offset 1 and size 5, bytes 1 to 5 become 2 to 6, while byte 0 and bytes 6 to 47 keep
      // their index.
      EXPECT_EQ(buffer[i], static_cast<RTS_UI8>(inBlock ? i + 1 : i)) << "byte " << i;
    }
  }
}

TEST(SysCpuCallIecFuncWithParams, RefusedArgumentsCallNothing) {
  g_seen = Seen{};
  g_blockSize = 0;
  RTS_UI8 block[8] = {};
  EXPECT_EQ(SysCpuCallIecFuncWithParams(AsIec(IncrementBlock), nullptr, 0), ERR_OK) << "size 0 only calls";
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.param, nullptr);

  // Cleared after the permitted call above, so that the count of 0 checked below covers the four
  // refused calls alone.
  g_seen = Seen{};
  EXPECT_EQ(SysCpuCallIecFuncWithParams(AsIec(IncrementBlock), nullptr, 5), ERR_PARAMETER);
  EXPECT_EQ(SysCpuCallIecFuncWithParams(AsIec(IncrementBlock), block, -1), ERR_PARAMETER);
  EXPECT_EQ(SysCpuCallIecFuncWithParams(nullptr, block, 8), ERR_PARAMETER);
  // A block too large for the stack copy is refused rather than overrunning it.
  static RTS_UI8 large[SYSCPU_MAX_IEC_PARAM_SIZE + 1];
  EXPECT_EQ(SysCpuCallIecFuncWithParams(AsIec(IncrementBlock), large, sizeof large), ERR_OUT_OF_LIMITS);
  EXPECT_EQ(g_seen.calls, 0);
  // The limit itself is accepted: all 65536 bytes go there and back, so the last one turns from 0
  // to 1. The extra byte behind the block stays 0.
  g_blockSize = SYSCPU_MAX_IEC_PARAM_SIZE;
  EXPECT_EQ(SysCpuCallIecFuncWithParams(AsIec(IncrementBlock), large, SYSCPU_MAX_IEC_PARAM_SIZE), ERR_OK);
  EXPECT_EQ(large[SYSCPU_MAX_IEC_PARAM_SIZE - 1], 1);
  EXPECT_EQ(large[SYSCPU_MAX_IEC_PARAM_SIZE], 0);

  // The export takes the word that holds the function.
  RTS_VOID_FCTPTR word = AsIec(IncrementBlock);
  g_blockSize = 4;
  // Result starts at 99, a value the checks below do not expect, so the export has to write it.
  syscpucalliecfuncwithparams_struct record{&word, block, 4, 99};
  syscpucalliecfuncwithparams(&record);
  EXPECT_EQ(record.Result, ERR_OK);
  EXPECT_EQ(block[3], 1);
  EXPECT_EQ(block[4], 0);
  // Without a word to read the function from, the export passes a null function on, and the call
  // refuses that.
  record = {nullptr, block, 4, 99};
  syscpucalliecfuncwithparams(&record);
  EXPECT_EQ(record.Result, ERR_PARAMETER);
}

// Three frames of real code, walked from the innermost.
RTS_UINTPTR g_walked[3];
RTS_RESULT g_walkResults[3];
// Must stay a function of its own, as an inlined one would have no frame to start from. Step 0
// gives the call in Middle, step 1 the call in Outer, and step 2 lies in whatever called Outer.
__attribute__((noinline)) void Inner() {
  RTS_UINTPTR bp = reinterpret_cast<RTS_UINTPTR>(__builtin_frame_address(0));
  for (int i = 0; i < 3; i++) g_walkResults[i] = SysCpuGetCallstackEntry(&bp, &g_walked[i]);
  asm volatile("" : : : "memory");
}
__attribute__((noinline)) void Middle() {
  Inner();
  // Keeps the call of Inner from being the last action. As a tail call it would become a jump, and
  // this function's frame would be missing from the chain.
  asm volatile("" : : : "memory");
}
__attribute__((noinline)) void Outer() {
  Middle();
  asm volatile("" : : : "memory");
}

// The length of a function is not available in C++, so a window of 4096 bytes from its entry
// stands in for it. The entry itself is excluded because a return address minus one lies behind
// the start of the function.
bool Within(RTS_UINTPTR code, void (*function)()) {
  const auto start = reinterpret_cast<RTS_UINTPTR>(function);
  return code > start && code < start + 4096;
}

TEST(SysCpuGetCallstackEntry, WalksTheFramePointerChain) {
  Outer();
  ASSERT_EQ(g_walkResults[0], ERR_OK);
  ASSERT_EQ(g_walkResults[1], ERR_OK);
  EXPECT_TRUE(Within(g_walked[0], Middle)) << "the call of Inner";
  EXPECT_TRUE(Within(g_walked[1], Outer)) << "the call of Middle";

  // A frame laid out by hand: the code address is one byte before the
  // return address, inside the call.
  static const RTS_UI8 code[4] = {0x90, 0x90, 0x90, 0x90};
  RTS_UINTPTR caller[3] = {0, 0, 0};
  // Word 0 links to the caller's frame, word 1 is the return address and word 2 the instance. From
  // code + 2 the step must report code + 1.
  RTS_UINTPTR frame[3] = {reinterpret_cast<RTS_UINTPTR>(caller), reinterpret_cast<RTS_UINTPTR>(code + 2), 0x5A5A};
  RTS_UINTPTR bp = reinterpret_cast<RTS_UINTPTR>(frame), address = 0;
  EXPECT_EQ(SysCpuGetCallstackEntry(&bp, &address), ERR_OK);
  EXPECT_EQ(address, reinterpret_cast<RTS_UINTPTR>(code + 1));
  EXPECT_EQ(bp, reinterpret_cast<RTS_UINTPTR>(caller));

  void* instance = nullptr;
  // The step above moved bp on to the caller's frame, whose word 2 is 0, so it is set back first.
  bp = reinterpret_cast<RTS_UINTPTR>(frame);
  EXPECT_EQ(SysCpuGetInstancePointer(&bp, &instance), ERR_OK);
  EXPECT_EQ(instance, reinterpret_cast<void*>(0x5A5A));
  EXPECT_EQ(SysCpuGetMonitoringBase(&bp), ERR_OK);
  EXPECT_EQ(bp, reinterpret_cast<RTS_UINTPTR>(frame)) << "the frame itself";

  // The walk with a task steps from the context's frame pointer.
  SYSCPU_CONTEXT context{0, reinterpret_cast<RTS_UINTPTR>(frame), 0};
  // The handle only has to be non-null: it selects the frame step instead of the marker search and
  // is not dereferenced.
  EXPECT_EQ(SysCpuGetCallstackEntry3(reinterpret_cast<RTS_HANDLE>(1), &context, &address), ERR_OK);
  EXPECT_EQ(address, reinterpret_cast<RTS_UINTPTR>(code + 1));
  EXPECT_EQ(context.Bp, reinterpret_cast<RTS_UINTPTR>(caller));
}

TEST(SysCpuGetCallstackEntry, StopsAtFramesItCannotRead) {
  // The 7 makes it visible that a refused call clears the code address.
  RTS_UINTPTR address = 7, bp = 0;
  EXPECT_EQ(SysCpuGetCallstackEntry(&bp, &address), ERR_PARAMETER);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(SysCpuGetCallstackEntry(nullptr, &address), ERR_PARAMETER);

  bp = 0x10;  // not mapped
  EXPECT_EQ(SysCpuGetCallstackEntry(&bp, &address), ERR_FAILED);
  EXPECT_EQ(bp, 0u);

  // The frame itself can be read, so the failure comes from the second check, on the return
  // address. Two words suffice, as the step does not read the instance word.
  RTS_UINTPTR frame[2] = {0, 0x1235};  // a return address that cannot be read
  bp = reinterpret_cast<RTS_UINTPTR>(frame);
  EXPECT_EQ(SysCpuGetCallstackEntry(&bp, &address), ERR_FAILED);
  EXPECT_EQ(bp, 0u);

  void* instance = nullptr;
  // Each value fails at another check: odd is 2 bytes off word alignment, zero ends the chain, and
  // unmapped is aligned but its word 2 cannot be read.
  RTS_UINTPTR odd = reinterpret_cast<RTS_UINTPTR>(frame) + 2, zero = 0, unmapped = 0x20;
  EXPECT_EQ(SysCpuGetInstancePointer(&odd, &instance), ERR_FAILED);
  EXPECT_EQ(SysCpuGetInstancePointer(&zero, &instance), ERR_FAILED);
  EXPECT_EQ(SysCpuGetInstancePointer(&unmapped, &instance), ERR_FAILED);
  EXPECT_EQ(SysCpuGetInstancePointer(nullptr, &instance), ERR_PARAMETER);
}

// The marker scan finds the IEC caller of runtime code: a stack laid out by
// hand, with code addresses in the stand-in application's area.
class MarkerScan : public ::testing::Test {
 protected:
  static constexpr int kWords = 32;
  void SetUp() override {
    AppAreaStandInPlace("App", code_, sizeof code_, 0);
    // The filler words are non-zero and differ from the marker, so the scan passes over them and
    // the search below the marker has to reject them as code addresses.
    for (int i = 0; i < kWords; i++) stack_[i] = 0x11110000u + i;
  }
  RTS_UINTPTR At(int i) const { return reinterpret_cast<RTS_UINTPTR>(&stack_[i]); }
  RTS_UINTPTR Code(int offset) const { return reinterpret_cast<RTS_UINTPTR>(code_ + offset); }

  CMTestRuntime rt_{{CMP_ROW(SysOut), CMP_ROW(CmpLog), APP_AREA_STAND_IN_ROW}};
  RTS_UI8 code_[64] = {};
  RTS_UINTPTR stack_[kWords];
};

TEST_F(MarkerScan, FindsTheNearestCodeAddressBelowTheMarker) {
  stack_[10] = SYSCPU_CONTEXT_MARKER;
  stack_[11] = 0xBBBB;   // the IEC code's frame pointer
  stack_[4] = Code(40);  // six words below: too far
  stack_[6] = Code(8);   // four words below
  stack_[8] = Code(16);  // two words below: the nearest
  stack_[9] = 0;
  // The scan starts at word 2 and climbs to the marker in word 10. From there the search goes
  // down: word 9 is 0 and is skipped, word 8 holds Code(16) and ends it.
  SYSCPU_CONTEXT context{0, 0, At(2)};
  RTS_UINTPTR address = 0;
  EXPECT_EQ(SysCpuGetCallstackEntry3(nullptr, &context, &address), ERR_OK);
  EXPECT_EQ(address, Code(16));
  EXPECT_EQ(context.Sp, At(10));
  EXPECT_EQ(context.Bp, 0xBBBBu);

  stack_[8] = 0x2222;  // no code: the next one down
  // Built anew because the search moved Sp to the marker and replaced Bp.
  context = {0, 0, At(0)};
  EXPECT_EQ(SysCpuGetCallstackEntry3(nullptr, &context, &address), ERR_OK);
  EXPECT_EQ(address, Code(8));

  // The search reads words 9 down to 5, five in all, and so ends just above the code address in
  // word 4.
  stack_[6] = 0x2222;  // only the one six words below remains
  context = {0, 0x77, At(0)};
  EXPECT_EQ(SysCpuGetCallstackEntry3(nullptr, &context, &address), ERR_NO_MEMORY);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(context.Sp, At(10));
  EXPECT_EQ(context.Bp, 0x77u) << "no frame pointer without a code address";
}

// The scan stops at word 12, the lower of the two markers. Its neighbour in word 13 rules it out,
// although word 11 right below holds a valid code address. Sp is moved to the marker all the same.
TEST_F(MarkerScan, AdjacentMarkersGiveNoCodeAddress) {
  stack_[9] = Code(4);
  stack_[12] = SYSCPU_CONTEXT_MARKER;
  stack_[13] = SYSCPU_CONTEXT_MARKER;
  stack_[11] = Code(4);
  SYSCPU_CONTEXT context{0, 0, At(1)};
  RTS_UINTPTR address = 5;
  EXPECT_EQ(SysCpuGetCallstackEntry3(nullptr, &context, &address), ERR_NO_MEMORY);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(context.Sp, At(12));
}

TEST_F(MarkerScan, RefusesWhatItCannotRead) {
  RTS_UINTPTR address = 5;
  SYSCPU_CONTEXT context{0, 0, 0x40};  // not mapped
  EXPECT_EQ(SysCpuGetCallstackEntry3(nullptr, &context, &address), ERR_NO_MEMORY);
  EXPECT_EQ(SysCpuGetCallstackEntry3(nullptr, nullptr, &address), ERR_PARAMETER);
  // The search that failed on unreadable memory returns before it writes the code address, so this
  // 0 comes from the call with the null context.
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(SysCpuGetCallstackEntry3(nullptr, &context, nullptr), ERR_PARAMETER);
}

TEST(SysCpuContext, ContextBreakpointRegistersAndCaches) {
  SYSCPU_CONTEXT context{};
  EXPECT_EQ(SysCpuGetContext(&context), ERR_OK);
  EXPECT_NE(context.Pc, 0u);
  EXPECT_NE(context.Sp, 0u);
  const RTS_UINTPTR here = reinterpret_cast<RTS_UINTPTR>(__builtin_frame_address(0));
  // The stack grows downwards, so the position taken inside the call lies below this function's
  // frame pointer.
  EXPECT_LT(context.Sp, here) << "below the caller's frame";
  EXPECT_EQ(SysCpuGetContext(nullptr), ERR_PARAMETER);

  RTS_UI16 opcode = 0;
  RTS_UI32 size = 0;
  EXPECT_EQ(SysCpuGetBreakpointCode(0, nullptr, &opcode, &size), ERR_OK);
  EXPECT_EQ(opcode, 0xCC) << "int3";
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(SysCpuGetBreakpointCode(0, nullptr, nullptr, &size), ERR_PARAMETER);

  RTS_UINTPTR registers[4] = {};
  EXPECT_EQ(SysCpuSetRegisterValue(registers, 2, 0xABCD), ERR_OK);
  EXPECT_EQ(registers[2], 0xABCDu);
  EXPECT_EQ(SysCpuSetRegisterValue(nullptr, 2, 1), ERR_PARAMETER);

  RTS_UI8 patched[8] = {0xCC};
  EXPECT_EQ(SysCpuFlushInstructionCache(patched, sizeof patched), ERR_OK);
}

}  // namespace
