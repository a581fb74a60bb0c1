/*
 * Exercises the object registry through its public functions and, because a class handle is the
 * address of its record, by casting handles to read bucket counts, chain heads and list links
 * directly. The fixture tests each start a fresh runtime, create a class, then add, look up and
 * remove objects while checking the exact handles or results. The last test runs without the
 * fixture, since it needs to look at the process before the runtime starts and after it has gone.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "CMTestRuntime.h"
#include "CmpMemGC.h"
#include "CmpMemPool.h"
#include "CmpObjectMgr.h"

namespace {

class ObjectMgrTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so class ids can repeat across tests and no
  // class carries over. CmpMemPool is listed along with the registry, whose class pool is created
  // at CH_INIT.
  CMTestRuntime rt_{{CMP_ROW(CmpMemPool), CMP_ROW(CmpObjectMgr)}};
};

TEST_F(ObjectMgrTest, SizeHintGivesTheFirstOddPrimeAndItsBitCount) {
  struct Case {
    // Hint 32 shows the search: 33 and 35 are not prime, 37 is, and 37 needs 6 bits. Hints 0 to 2
    // end at 3, the smallest odd prime, while 3 and 11 are already prime and stay as they are.
    RTS_UI32 hint, buckets, bits;
  } cases[] = {{10, 11, 4}, {2, 3, 2}, {0, 3, 2}, {1, 3, 2}, {3, 3, 2}, {11, 11, 4}, {1000, 1009, 10}, {32, 37, 6}};
  RTS_UI32 id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hint);
    RTS_HANDLE h = ObjectMgrCreateClass(id++, c.hint, 0);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    auto* cls = static_cast<OBJECTMGR_CLASS*>(h);
    EXPECT_EQ(cls->table.ulBuckets, c.buckets);
    EXPECT_EQ(cls->table.ulBits, c.bits);
    EXPECT_EQ(cls->table.ulMask, (1u << c.bits) - 1);
    EXPECT_EQ(ObjectMgrDeleteClass(h), ERR_OK);
  }
  // No odd prime from 2^30 on fits the bit count; none within reach of a
  // number in a long gap between primes either.
  EXPECT_EQ(ObjectMgrCreateClass(100, 0x40000000u, 0), RTS_INVALID_HANDLE);
  EXPECT_EQ(ObjectMgrCreateClass(101, 0xFFFFFFFFu, 0), RTS_INVALID_HANDLE);
  // The search reaches 20 numbers on from 1328, to about 1348, which is short of 1361, so creation
  // is refused instead of falling back to a non-prime size.
  EXPECT_EQ(ObjectMgrCreateClass(102, 1328, 0), RTS_INVALID_HANDLE) << "1327 and 1361 are the primes around it";
}

// Handles are bucket | position << bits; freed entries keep their handle and
// are taken again by the next object of their bucket.
TEST_F(ObjectMgrTest, HandlesEncodeBucketAndPositionAndAreReused) {
  // Hint 10 gives 11 buckets and 4 bucket bits. The multiples of 11 used below therefore all land
  // in bucket 0 and build one chain, while 5 goes to bucket 5.
  RTS_HANDLE cls = ObjectMgrCreateClass(7, 10, 1);
  ASSERT_NE(cls, RTS_INVALID_HANDLE);
  EXPECT_EQ(ObjectMgrFindClass(7), cls);
  EXPECT_EQ(ObjectMgrAddObject(cls, 11), 0u | 0u << 4);
  EXPECT_EQ(ObjectMgrAddObject(cls, 22), 0u | 1u << 4);
  // Third entry of bucket 0: position 2 << 4 | bucket 0 = 32.
  EXPECT_EQ(ObjectMgrAddObject(cls, 33), 32u);
  EXPECT_EQ(ObjectMgrAddObject(cls, 5), 5u);
  EXPECT_EQ(ObjectMgrAddObject(cls, 33), OBJECTMGR_INVALID_HANDLE) << "registered already";
  EXPECT_EQ(ObjectMgrAddObject(cls, OBJECTMGR_INVALID_OBJECT), OBJECTMGR_INVALID_HANDLE);

  EXPECT_EQ(ObjectMgrGetObject(cls, 32), 33u);
  EXPECT_EQ(ObjectMgrGetHandle(cls, 22), 16u);
  // Four bits can express buckets 0 to 15 but only 0 to 10 exist, so a lookup has to check the
  // decoded bucket against ulBuckets.
  EXPECT_EQ(ObjectMgrGetObject(cls, 15), OBJECTMGR_INVALID_OBJECT) << "bucket 15 is beyond the table";
  EXPECT_EQ(ObjectMgrGetObject(cls, 48), OBJECTMGR_INVALID_OBJECT) << "position 3 of bucket 0 is empty";
  RTS_UI32 count = 0;
  EXPECT_EQ(ObjectMgrGetCount(cls, &count), ERR_OK);
  // 11, 22, 33 and 5 count; the two refused adds must leave the count alone.
  EXPECT_EQ(count, 4u);

  EXPECT_EQ(ObjectMgrRemoveObject(cls, 22), ERR_OK);
  EXPECT_EQ(ObjectMgrGetObject(cls, 16), OBJECTMGR_INVALID_OBJECT);
  EXPECT_EQ(ObjectMgrRemoveObject(cls, 22), ERR_FAILED);
  // 44 falls into bucket 0 as well and takes the free position 1, so it gets 1 << 4 = 16, the
  // handle 22 had. A stale handle can thus name a different object later.
  EXPECT_EQ(ObjectMgrAddObject(cls, 44), 16u) << "the freed entry and its handle";
  EXPECT_EQ(ObjectMgrRemoveHandle(cls, 32), ERR_OK);
  EXPECT_EQ(ObjectMgrRemoveHandle(cls, 32), ERR_FAILED);
  EXPECT_EQ(ObjectMgrGetHandle(cls, 33), OBJECTMGR_INVALID_HANDLE);

  // A chain whose entries are all free is released: its next object starts
  // at position 0 again.
  EXPECT_EQ(ObjectMgrRemoveObject(cls, 11), ERR_OK);
  EXPECT_EQ(ObjectMgrRemoveObject(cls, 44), ERR_OK);
  EXPECT_EQ(static_cast<OBJECTMGR_CLASS*>(cls)->table.ppBuckets[0], nullptr);
  EXPECT_EQ(ObjectMgrAddObject(cls, 55), 0u);
  EXPECT_EQ(ObjectMgrGetCount(cls, &count), ERR_OK);
  // The objects left are 5 and 55.
  EXPECT_EQ(count, 2u);

  EXPECT_EQ(ObjectMgrRemoveAll(cls), ERR_OK);
  EXPECT_EQ(ObjectMgrGetCount(cls, &count), ERR_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(ObjectMgrGetObject(cls, 5), OBJECTMGR_INVALID_OBJECT);
  EXPECT_EQ(ObjectMgrDeleteClass(cls), ERR_OK);
  EXPECT_EQ(ObjectMgrFindClass(7), nullptr);
}

// Object values are pointer-wide: two pointers that agree in their low 32
// bits are two objects.
TEST_F(ObjectMgrTest, PointerWideValuesStayApart) {
  RTS_HANDLE cls = ObjectMgrCreateClass(8, 50, 0);
  ASSERT_NE(cls, RTS_INVALID_HANDLE);
  int a = 0, b = 0;
  const RTS_UINTPTR low = reinterpret_cast<RTS_UINTPTR>(&a);
  // Adding 2^40 leaves the low 32 bits unchanged, so a registry that cut values to 32 bits would
  // take this for a duplicate. The value is only stored and compared, never dereferenced; the
  // shift needs a 64-bit RTS_UINTPTR.
  const RTS_UINTPTR high = low + (static_cast<RTS_UINTPTR>(1) << 40);
  RTS_UI32 hLow = ObjectMgrAddObject(cls, low);
  RTS_UI32 hHigh = ObjectMgrAddObject(cls, high);
  RTS_UI32 hB = ObjectMgrAddObject(cls, reinterpret_cast<RTS_UINTPTR>(&b));
  ASSERT_NE(hLow, OBJECTMGR_INVALID_HANDLE);
  ASSERT_NE(hHigh, OBJECTMGR_INVALID_HANDLE);
  EXPECT_NE(hLow, hHigh);
  EXPECT_EQ(ObjectMgrGetObject(cls, hLow), low);
  EXPECT_EQ(ObjectMgrGetObject(cls, hHigh), high);
  EXPECT_EQ(reinterpret_cast<int*>(ObjectMgrGetObject(cls, hB)), &b);
  EXPECT_EQ(ObjectMgrDeleteClass(cls), ERR_OK);
}

TEST_F(ObjectMgrTest, ClassesAndRefusedArguments) {
  RTS_HANDLE first = ObjectMgrCreateClass(1, 10, 0);
  RTS_HANDLE second = ObjectMgrCreateClass(2, 10, 1);
  ASSERT_NE(first, RTS_INVALID_HANDLE);
  ASSERT_NE(second, RTS_INVALID_HANDLE);
  EXPECT_EQ(ObjectMgrCreateClass(1, 10, 0), RTS_INVALID_HANDLE) << "the id exists";
  EXPECT_EQ(static_cast<OBJECTMGR_CLASS*>(second)->pNext, first) << "newest first";
  EXPECT_EQ(static_cast<OBJECTMGR_CLASS*>(first)->hLock, RTS_INVALID_HANDLE);
  EXPECT_NE(static_cast<OBJECTMGR_CLASS*>(second)->hLock, RTS_INVALID_HANDLE);

  // A non-null address that was never created as a class: it gets ERR_FAILED, unlike
  // RTS_INVALID_HANDLE, which is refused as a bad argument.
  OBJECTMGR_CLASS stranger{};
  EXPECT_EQ(ObjectMgrDeleteClass(&stranger), ERR_FAILED);
  EXPECT_EQ(ObjectMgrDeleteClass(RTS_INVALID_HANDLE), ERR_PARAMETER);
  EXPECT_EQ(ObjectMgrAddObject(RTS_INVALID_HANDLE, 1), OBJECTMGR_INVALID_HANDLE);
  EXPECT_EQ(ObjectMgrAddObject(nullptr, 1), OBJECTMGR_INVALID_HANDLE);
  EXPECT_EQ(ObjectMgrGetObject(nullptr, 0), OBJECTMGR_INVALID_OBJECT);
  EXPECT_EQ(ObjectMgrGetHandle(nullptr, 1), OBJECTMGR_INVALID_HANDLE);
  EXPECT_EQ(ObjectMgrRemoveHandle(nullptr, 0), ERR_PARAMETER);
  EXPECT_EQ(ObjectMgrRemoveObject(first, OBJECTMGR_INVALID_OBJECT), ERR_PARAMETER);
  EXPECT_EQ(ObjectMgrGetCount(first, nullptr), ERR_PARAMETER);

  // Classes left behind are deleted at CH_EXIT; no block is left over.
  ObjectMgrAddObject(second, 1234);
}

// Many objects in one table: every handle is distinct and leads back to its
// object through adds and removes in random order.
TEST_F(ObjectMgrTest, HandlesStayTrueThroughChurn) {
  // 17 is prime and stays the bucket count, so up to 2000 distinct values share 17 chains, which
  // become long enough to hold many free entries between used ones.
  RTS_HANDLE cls = ObjectMgrCreateClass(9, 17, 1);
  ASSERT_NE(cls, RTS_INVALID_HANDLE);
  // The fixed seed repeats the same sequence in every run, so a failure can be reproduced.
  std::mt19937 random(19);
  std::map<RTS_UINTPTR, RTS_UI32> live;
  for (int i = 0; i < 5000; i++) {
    RTS_UINTPTR object = random() % 2000;
    auto it = live.find(object);
    if (it == live.end()) {
      RTS_UI32 handle = ObjectMgrAddObject(cls, object);
      ASSERT_NE(handle, OBJECTMGR_INVALID_HANDLE);
      // Compared with live handles only, because a handle freed earlier may rightly come back. The
      // check runs before the new entry goes into the map, or it would meet itself.
      for (const auto& [other, otherHandle] : live) ASSERT_NE(otherHandle, handle);
      live[object] = handle;
    } else if (random() % 2) {
      // Removal alternates at random between handle and object, so both paths have to leave the
      // chains and the count in the same state.
      ASSERT_EQ(ObjectMgrRemoveHandle(cls, it->second), ERR_OK);
      live.erase(it);
    } else {
      ASSERT_EQ(ObjectMgrRemoveObject(cls, object), ERR_OK);
      live.erase(it);
    }
  }
  for (const auto& [object, handle] : live) {
    EXPECT_EQ(ObjectMgrGetObject(cls, handle), object);
    EXPECT_EQ(ObjectMgrGetHandle(cls, object), handle);
  }
  RTS_UI32 count = 0;
  ObjectMgrGetCount(cls, &count);
  EXPECT_EQ(count, live.size());
  EXPECT_EQ(ObjectMgrDeleteClass(cls), ERR_OK);
}

TEST(ObjectMgrLifecycle, NoClassWithoutTheComponentAndNothingLeftAfterIt) {
  EXPECT_EQ(ObjectMgrCreateClass(1, 10, 0), RTS_INVALID_HANDLE);
  // Baseline taken before the runtime exists, for the comparison after its scope has closed.
  const RTS_UI32 before = MemGCGetCurrentHeapSize(nullptr);
  {
    CMTestRuntime rt({CMP_ROW(CmpMemPool), CMP_ROW(CmpObjectMgr)});
    RTS_HANDLE cls = ObjectMgrCreateClass(1, 100, 1);
    ASSERT_NE(cls, RTS_INVALID_HANDLE);
    // Hint 100 gives 101 buckets, so multiples of 101 all share bucket 0: one chain of 500 entries
    // is left for the shutdown to free, with the class deliberately not deleted here.
    for (RTS_UINTPTR o = 0; o < 500; o++) ObjectMgrAddObject(cls, o * 101);
  }
  EXPECT_EQ(ObjectMgrFindClass(1), nullptr);
  // The address is made up and must not be read: without the pool the call has to return before it
  // looks at the handle.
  EXPECT_EQ(ObjectMgrDeleteClass(reinterpret_cast<RTS_HANDLE>(0x1000)), ERR_PARAMETER) << "no pool";
  EXPECT_LE(MemGCGetCurrentHeapSize(nullptr), before) << "classes, tables and entries went with CH_EXIT";
}

}  // namespace
