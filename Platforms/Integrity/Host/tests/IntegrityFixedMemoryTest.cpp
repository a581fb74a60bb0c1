// Memory at fixed addresses: mapped exactly where asked, zero-filled,
// readable, writable and executable; never over what is mapped already;
// unmapped only as it was mapped.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "INTEGRITY.h"

namespace {

// Four pages below 2 GiB, where nothing of the test process lies.
class FixedMemoryTest : public ::testing::Test {
 protected:
  // Must be a whole multiple of the host's page size, or each mapping the tests expect to succeed
  // would be refused with ArgumentError.
  static constexpr Address kBase = 0x5E000000;
  void SetUp() override {
    page_ = FixedMemoryPageSize();
    ASSERT_GE(page_, 4096u);
    length_ = 4 * page_;
  }
  // The result is ignored because a test may have mapped nothing, in which case the call only
  // answers ArgumentError. Without this step a mapping left by one test would make the next one
  // fail with ResourceNotAvailable.
  void TearDown() override { UnmapFixedMemory(kBase, length_); }
  Address page_ = 0, length_ = 0;
};

TEST_F(FixedMemoryTest, MapsZeroFilledReadWriteExecuteMemoryAtTheAddress) {
  ASSERT_EQ(MapFixedMemory(kBase, length_), Success);
  auto* bytes = reinterpret_cast<unsigned char*>(kBase);
  // Steps of 512 bytes sample a 4096-byte page eight times, so no page is skipped.
  for (Address i = 0; i < length_; i += 512) EXPECT_EQ(bytes[i], 0) << i;
  bytes[length_ - 1] = 0x5A;
  EXPECT_EQ(CheckMemoryAccess(bytes, length_, 1), Success);
  // A function that returns 42: mov eax, 42; ret.
  const unsigned char code[] = {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3};
  // The copy proves that the range is writable. The call through kBase then faults if the pages
  // are not executable.
  std::memcpy(bytes, code, sizeof code);
  EXPECT_EQ(reinterpret_cast<int (*)()>(kBase)(), 42);
}

TEST_F(FixedMemoryTest, NeverReplacesWhatIsMappedAlready) {
  ASSERT_EQ(MapFixedMemory(kBase, length_), Success);
  *reinterpret_cast<volatile int*>(kBase + page_) = 7;
  // Each case overlaps the mapping by at least one page. The last one covers pages 3 and 4 counted
  // from kBase, of which only page 3 is mapped.
  const struct {
    const char* what;
    Address address, length;
  } cases[] = {
      {"the same range", kBase, length_},
      {"a page inside it", kBase + page_, page_},
      {"a range that starts before it", kBase - page_, 2 * page_},
      {"a range that ends behind it", kBase + 3 * page_, 2 * page_},
  };
  for (const auto& c : cases) EXPECT_EQ(MapFixedMemory(c.address, c.length), ResourceNotAvailable) << c.what;
  // The 7 lies in the second page, which the first two cases cover. A mapping that replaced the
  // pages would read as zero here.
  EXPECT_EQ(*reinterpret_cast<volatile int*>(kBase + page_), 7) << "the first mapping keeps its contents";

  // Memory of the process that this service did not map.
  void* own = mmap(nullptr, page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(own, MAP_FAILED);
  EXPECT_EQ(MapFixedMemory(reinterpret_cast<Address>(own), page_), ResourceNotAvailable);
  munmap(own, page_);
}

TEST_F(FixedMemoryTest, RefusesRangesThatAreNotWholePages) {
  EXPECT_EQ(MapFixedMemory(kBase + 1, page_), ArgumentError);
  EXPECT_EQ(MapFixedMemory(kBase, page_ + 1), ArgumentError);
  EXPECT_EQ(MapFixedMemory(kBase, 0), ArgumentError);
  // The start is the last page of the address space. With 4096-byte pages, adding 0x2000 to it
  // wraps round to 0x1000, so a plain comparison of start and end would be misled.
  EXPECT_EQ(MapFixedMemory(~Address{0} - page_ + 1, 2 * page_), ArgumentError) << "past the end";
  EXPECT_EQ(CheckMemoryAccess(reinterpret_cast<void*>(kBase), 1, 0), ArgumentError) << "nothing was mapped";
}

TEST_F(FixedMemoryTest, UnmapsOnlyWhatItMappedAndAsItWasMapped) {
  ASSERT_EQ(MapFixedMemory(kBase, length_), Success);
  EXPECT_EQ(UnmapFixedMemory(kBase, page_), ArgumentError) << "a part";
  EXPECT_EQ(UnmapFixedMemory(kBase + page_, page_), ArgumentError);
  void* own = mmap(nullptr, page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(own, MAP_FAILED);
  EXPECT_EQ(UnmapFixedMemory(reinterpret_cast<Address>(own), page_), ArgumentError) << "not mapped here";
  // The refused unmap must have left the foreign page in place, which the test itself then gives
  // back with munmap.
  EXPECT_EQ(CheckMemoryAccess(own, page_, 1), Success);
  munmap(own, page_);
  EXPECT_EQ(CheckMemoryAccess(reinterpret_cast<void*>(kBase), length_, 1), Success) << "still whole";

  EXPECT_EQ(UnmapFixedMemory(kBase, length_), Success);
  EXPECT_EQ(CheckMemoryAccess(reinterpret_cast<void*>(kBase), 1, 0), ArgumentError);
  EXPECT_EQ(UnmapFixedMemory(kBase, length_), ArgumentError) << "once";
  // TearDown removes this second mapping.
  EXPECT_EQ(MapFixedMemory(kBase, length_), Success) << "the range is free again";
}

}  // namespace
