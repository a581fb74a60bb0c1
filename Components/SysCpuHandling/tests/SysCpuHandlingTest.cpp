/*
 * Exercises the atomic bit, add, compare-and-swap, read and write calls with GoogleTest, checking
 * both the returned status and the memory left behind. Bit operands sit at chosen byte offsets in
 * a pair of aligned words, so each result can be compared with a whole-word value. Accepted calls
 * are paired with refused ones, and several refusals are followed by a check that memory kept its
 * content. Two tests run four threads against one counter and compare the total after joining
 * them. The lower-case exports take a record with the arguments and a Result field, and are
 * checked against the same expectations.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <thread>
#include <vector>

#include "SysCpuHandling.h"

namespace {

// Two aligned words; operands are placed at byte offsets inside them.
struct alignas(8) Words {
  // Starts at zero, so a fresh Words per case lets the test compare complete word values.
  RTS_UI32 w[2] = {0, 0};
  RTS_UI8* at(int offset) { return reinterpret_cast<RTS_UI8*>(w) + offset; }
};

// Each case goes through set, set again, clear and clear again; the second call of a pair must
// answer ERR_FAILED because the bit already has the wanted value. Expected words follow
// little-endian byte order: offset 5 with bit 0 is byte 1 of the second word, hence 1u << 8 there.
TEST(SysCpuTestAndSetBit, ChangesTheBitInTheAlignedWord) {
  struct Case {
    int offset, len, bit;
    RTS_UI32 word0, word1;  // words after setting the bit
  } cases[] = {
      {3, 1, 3, 1u << 27, 0},  // byte 3 of the word
      {0, 1, 7, 1u << 7, 0},  {2, 2, 15, 1u << 31, 0}, {4, 4, 31, 0, 1u << 31}, {5, 1, 0, 0, 1u << 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " len " << c.len << " bit " << c.bit);
    Words words;
    EXPECT_EQ(SysCpuTestAndSetBit(words.at(c.offset), c.len, c.bit, 1), ERR_OK);
    EXPECT_EQ(words.w[0], c.word0);
    EXPECT_EQ(words.w[1], c.word1);
    EXPECT_EQ(SysCpuTestAndSetBit(words.at(c.offset), c.len, c.bit, 1), ERR_FAILED) << "already set";
    EXPECT_EQ(SysCpuTestAndSetBit(words.at(c.offset), c.len, c.bit, 0), ERR_OK);
    EXPECT_EQ(words.w[0] | words.w[1], 0u);
    EXPECT_EQ(SysCpuTestAndSetBit(words.at(c.offset), c.len, c.bit, 0), ERR_FAILED) << "already clear";
  }
}

// A refused operand must give ERR_PARAMETER and leave both words at zero, so the checks have to
// come before the first write.
TEST(SysCpuTestAndSetBit, RefusesOperandsOutsideOneAlignedWord) {
  struct Case {
    int offset, len, bit;
  } cases[] = {
      {1, 2, 0},                                      // 2-byte operand at an odd address
      {3, 2, 0},  {2, 4, 0},                          // 4-byte operand at remainder 2
      {0, 1, 8},                                      // bit outside a byte
      {0, 2, 16}, {0, 4, 32}, {0, 1, -1}, {0, 3, 0},  // no such length
      {0, 8, 0},
  };
  for (const Case& c : cases) {
    Words words;
    EXPECT_EQ(SysCpuTestAndSetBit(words.at(c.offset), c.len, c.bit, 1), ERR_PARAMETER)
        << "offset " << c.offset << " len " << c.len << " bit " << c.bit;
    EXPECT_EQ(words.w[0] | words.w[1], 0u);
  }
  EXPECT_EQ(SysCpuTestAndSetBit(nullptr, 4, 0, 1), ERR_PARAMETER);
}

TEST(SysCpuTestAndSetBit, WordWrappersAndExports) {
  RTS_UI32 value = 0;
  EXPECT_EQ(SysCpuTestAndSet(&value, 5), ERR_OK);
  EXPECT_EQ(value, 1u << 5);
  EXPECT_EQ(SysCpuTestAndSet(&value, 5), ERR_FAILED);
  EXPECT_EQ(SysCpuTestAndReset(&value, 5), ERR_OK);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(SysCpuTestAndSet(&value, 32), ERR_PARAMETER);

  // Result starts at 99, so finding ERR_OK afterwards shows that the export stored its answer in
  // the record.
  syscputestandset_struct set{&value, 1, 99};
  syscputestandset(&set);
  EXPECT_EQ(set.Result, ERR_OK);
  syscputestandreset_struct reset{&value, 1, 99};
  syscputestandreset(&reset);
  EXPECT_EQ(reset.Result, ERR_OK);
  Words words;
  // Bit 2 of the byte at offset 1 is bit 8 + 2 = 10 of the word.
  syscputestandsetbit_struct bit{words.at(1), 1, 2, 1, 99};
  syscputestandsetbit(&bit);
  EXPECT_EQ(bit.Result, ERR_OK);
  EXPECT_EQ(words.w[0], 1u << 10);
}

// Unlike SysCpuTestAndSetBit, this call accepts an operand that crosses a word boundary. From
// offset 3, bit 15 is bit 3 * 8 + 15 = 39 of the pair, which is bit 7 of the second word; bit 7 is
// 24 + 7 = 31, still in the first.
TEST(SysCpuTestAndSetBit, AlignPtrIntReachesIntoTheNextWord) {
  Words words;
  // Bit 15 of a 2-byte operand at remainder 3 lies in byte 0 of the next word.
  EXPECT_EQ(SysCpuTestAndSetBit_AlignPtrInt(words.at(3), 2, 15, 1), ERR_OK);
  EXPECT_EQ(words.w[0], 0u);
  EXPECT_EQ(words.w[1], 1u << 7);
  // Bit 7 of the same operand is the top bit of the first word.
  EXPECT_EQ(SysCpuTestAndSetBit_AlignPtrInt(words.at(3), 2, 7, 1), ERR_OK);
  EXPECT_EQ(words.w[0], 1u << 31);
  EXPECT_EQ(SysCpuTestAndSetBit_AlignPtrInt(words.at(3), 2, 7, 0), ERR_OK);
  EXPECT_EQ(words.w[0], 0u);
  EXPECT_EQ(SysCpuTestAndSetBit_AlignPtrInt(nullptr, 1, 0, 1), ERR_PARAMETER);
}

TEST(SysCpuAtomicAdd, ReturnsTheNewValueAndLosesNoIncrement) {
  RTS_I32 value = 40;
  RTS_RESULT result = 99;
  EXPECT_EQ(SysCpuAtomicAdd(&value, 2, &result), 42);
  EXPECT_EQ(result, ERR_OK);
  // The result pointer may be null; the new value still comes back as the return value, 42 - 50 =
  // -8.
  EXPECT_EQ(SysCpuAtomicAdd(&value, -50, nullptr), -8);

  // The plain RTS_I32 counter is shared by reference, so the total of 400000 is reached only if no
  // thread overwrites another's addition.
  constexpr int kThreads = 4, kAdds = 100000;
  RTS_I32 counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kAdds; ++i) SysCpuAtomicAdd(&counter, 1, nullptr);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, kThreads * kAdds);

  // Continues from the -8 left above: adding 8 brings both the value and the record's Result to 0.
  syscpuatomicadd_struct record{&value, 8, &result, 0};
  syscpuatomicadd(&record);
  EXPECT_EQ(record.Result, 0);
  EXPECT_EQ(value, 0);
}

TEST(SysCpuAtomicCompareAndSwap, SwapsOnlyAnEqualAlignedWord) {
  alignas(8) RTS_UI8 memory[16] = {};
  auto* word = reinterpret_cast<RTS_UI32*>(memory);
  *word = 7;
  RTS_UI32 newValue = 9, compare = 7;
  EXPECT_EQ(SysCpuAtomicCompareAndSwap(word, &newValue, &compare, 4), ERR_OK);
  EXPECT_EQ(*word, 9u);
  // The word now holds 9 while the call still compares with 7, so nothing may be stored.
  EXPECT_EQ(SysCpuAtomicCompareAndSwap(word, &newValue, &compare, 4), ERR_FAILED) << "value differs";
  EXPECT_EQ(*word, 9u);
  compare = 9;
  newValue = 1;
  // 0x104 has the low byte 4 and therefore acts as a four-byte swap.
  EXPECT_EQ(SysCpuAtomicCompareAndSwap(word, &newValue, &compare, 0x104), ERR_OK) << "only the low byte of size counts";
  EXPECT_EQ(*word, 1u);

  EXPECT_EQ(SysCpuAtomicCompareAndSwap(memory + 2, &newValue, &compare, 4), ERR_SYSCPU_ALIGNMENT);
  EXPECT_EQ(SysCpuAtomicCompareAndSwap(memory, &newValue, &compare, 8), ERR_UNAVAILABLE);
  // Offset 4 is misaligned for eight bytes, and that is reported ahead of the missing support that
  // the aligned call above answers.
  EXPECT_EQ(SysCpuAtomicCompareAndSwap(memory + 4, &newValue, &compare, 8), ERR_SYSCPU_ALIGNMENT);
  EXPECT_EQ(SysCpuAtomicCompareAndSwap(memory, &newValue, &compare, 2), ERR_PARAMETER);
  EXPECT_EQ(SysCpuAtomicCompareAndSwap(nullptr, &newValue, &compare, 4), ERR_PARAMETER);
  EXPECT_EQ(SysCpuAtomicCompareAndSwap(word, nullptr, &compare, 4), ERR_PARAMETER);
  EXPECT_EQ(*word, 1u);

  // The record holds pointers, so the values given to compare and newValue after this line are the
  // ones the export uses: the word holds 1, matches and becomes 5.
  syscpuatomiccompareandswap_struct record{word, &newValue, &compare, 4, 99};
  compare = 1;
  newValue = 5;
  syscpuatomiccompareandswap(&record);
  EXPECT_EQ(record.Result, ERR_OK);
  EXPECT_EQ(*word, 5u);
}

TEST(SysCpuAtomicCompareAndSwap, RetryingCallersLoseNoUpdate) {
  constexpr int kThreads = 4, kAdds = 50000;
  alignas(4) RTS_UI32 counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kAdds; ++i) {
        RTS_UI32 before, after;
        // A failed swap means another thread changed the counter after the load, so both values
        // are worked out again. A relaxed load is enough because the swap itself checks that
        // before is still current.
        do {
          before = __atomic_load_n(&counter, __ATOMIC_RELAXED);
          after = before + 1;
        } while (SysCpuAtomicCompareAndSwap(&counter, &after, &before, 4) != ERR_OK);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, static_cast<RTS_UI32>(kThreads * kAdds));
}

// The order of the answers matters here: null gives ERR_PARAMETER, a misaligned address
// ERR_SYSCPU_ALIGNMENT, and only a usable address reaches ERR_UNAVAILABLE. The 0x5A fill reveals a
// stray write.
TEST(SysCpuAtomic64, AnswersUnavailableWithoutTouchingMemory) {
  alignas(8) RTS_UI8 memory[16];
  memset(memory, 0x5A, sizeof memory);
  auto* aligned = reinterpret_cast<RTS_I64*>(memory);
  auto* misaligned = reinterpret_cast<RTS_I64*>(memory + 4);
  RTS_RESULT result = 99;
  EXPECT_EQ(SysCpuAtomicAdd64(aligned, 1, &result), 0);
  EXPECT_EQ(result, ERR_UNAVAILABLE);
  EXPECT_EQ(SysCpuAtomicAdd64(misaligned, 1, &result), 0) << "must not loop on a misaligned address";
  EXPECT_EQ(result, ERR_SYSCPU_ALIGNMENT);
  EXPECT_EQ(SysCpuAtomicAdd64(nullptr, 1, &result), 0);
  EXPECT_EQ(result, ERR_PARAMETER);

  EXPECT_EQ(SysCpuAtomicRead64(memory, &result), 0u);
  EXPECT_EQ(result, ERR_UNAVAILABLE);
  EXPECT_EQ(SysCpuAtomicRead64(memory + 4, &result), 0u);
  EXPECT_EQ(result, ERR_SYSCPU_ALIGNMENT);
  EXPECT_EQ(SysCpuAtomicWrite64(memory, 1), ERR_UNAVAILABLE);
  EXPECT_EQ(SysCpuAtomicWrite64(nullptr, 1), ERR_PARAMETER);
  EXPECT_EQ(SysCpuAtomicReadReal64(memory, &result), 0.0);
  EXPECT_EQ(result, ERR_UNAVAILABLE);
  EXPECT_EQ(SysCpuAtomicWriteReal64(memory + 4, 1.0), ERR_SYSCPU_ALIGNMENT);

  RTS_UI8 destination[8];
  memset(destination, 0x11, sizeof destination);
  EXPECT_EQ(SysCpuAtomicRead(memory, destination, 8), ERR_UNAVAILABLE);
  EXPECT_EQ(destination[0], 0x11) << "nothing written";
  EXPECT_EQ(SysCpuAtomicWrite(memory, destination, 8), ERR_UNAVAILABLE);
  for (RTS_UI8 byte : memory) EXPECT_EQ(byte, 0x5A);

  syscpuatomicadd64_struct record{aligned, 1, &result, 99};
  syscpuatomicadd64(&record);
  EXPECT_EQ(record.Result, 0);
  EXPECT_EQ(result, ERR_UNAVAILABLE);
}

TEST(SysCpuAtomicReadWrite, SizesAndAlignment) {
  alignas(8) RTS_UI8 atomicSide[8] = {};
  // Nine bytes leave room for eight from the odd offset 1, which is just what the memset below
  // clears.
  RTS_UI8 buffer[9] = {};
  RTS_UI8* unaligned = buffer + 1;  // the other side may be unaligned
  for (RTS_UI32 size : {1u, 2u, 4u}) {
    SCOPED_TRACE(size);
    for (RTS_UI32 i = 0; i < size; ++i) unaligned[i] = static_cast<RTS_UI8>(0xA0 + i);
    EXPECT_EQ(SysCpuAtomicWrite(atomicSide, unaligned, size), ERR_OK);
    EXPECT_EQ(memcmp(atomicSide, unaligned, size), 0);
    memset(unaligned, 0, 8);
    EXPECT_EQ(SysCpuAtomicRead(atomicSide, unaligned, size), ERR_OK);
    EXPECT_EQ(memcmp(atomicSide, unaligned, size), 0);
    // A single byte cannot be misaligned, so the refusals are checked for sizes 2 and 4 only.
    if (size > 1) {
      EXPECT_EQ(SysCpuAtomicRead(atomicSide + 1, unaligned, size), ERR_SYSCPU_ALIGNMENT);
      EXPECT_EQ(SysCpuAtomicWrite(atomicSide + 1, unaligned, size), ERR_SYSCPU_ALIGNMENT);
    }
  }
  EXPECT_EQ(SysCpuAtomicRead(atomicSide, buffer, 3), ERR_PARAMETER);
  EXPECT_EQ(SysCpuAtomicRead(nullptr, buffer, 4), ERR_PARAMETER);
  EXPECT_EQ(SysCpuAtomicWrite(atomicSide, nullptr, 4), ERR_PARAMETER);
}

}  // namespace
