// The chained hash table of the component manager's utilities.
#include <gtest/gtest.h>

#include <strings.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "CMUtlHash.h"

namespace {

const char kCmp[] = "CMUtlHashTest";

class CMUtlHashTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CMUtlHashInit(&table_, 97, kCmp), ERR_OK); }
  void TearDown() override { EXPECT_EQ(CMUtlHashExit(&table_), ERR_OK); }

  size_t Count() {
    size_t n = 0;
    CMUtlHashIterate(
        &table_, [](CMUTLHASH_ENTRY*, void* context) -> RTS_I32 { return ++*static_cast<size_t*>(context), 0; }, &n);
    return n;
  }

  CMUTLHASH_TABLE table_;
};

TEST_F(CMUtlHashTest, InsertFindRemove) {
  int a = 1, b = 2;
  EXPECT_NE(table_.hLock, RTS_INVALID_HANDLE);
  EXPECT_EQ(table_.ulFlags, CMUTLHASH_TABLE_FLAG_BUCKETS_ALLOCATED);
  ASSERT_EQ(CMUtlHashInsert(&table_, "alpha", 5, 1, &a), ERR_OK);
  ASSERT_EQ(CMUtlHashInsert(&table_, "beta", 4, 1, &b), ERR_OK);
  EXPECT_EQ(CMUtlHashInsert(&table_, "alpha", 5, 1, &b), ERR_DUPLICATE);

  RTS_RESULT result = 99;
  CMUTLHASH_ENTRY* e = CMUtlHashFind(&table_, "alpha", 5, &result);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(result, ERR_OK);
  EXPECT_EQ(e->pData, &a);
  EXPECT_EQ(CMUtlHashFind(&table_, "alph", 4, &result), nullptr);  // a prefix is another key
  EXPECT_EQ(result, ERR_NO_OBJECT);

  EXPECT_EQ(CMUtlHashRemove(&table_, "alpha", 5), ERR_OK);
  EXPECT_EQ(CMUtlHashRemove(&table_, "alpha", 5), ERR_NO_OBJECT);
  EXPECT_EQ(CMUtlHashFind(&table_, "alpha", 5, nullptr), nullptr);
  EXPECT_EQ(CMUtlHashFind(&table_, "beta", 4, nullptr)->pData, &b);
  EXPECT_EQ(Count(), 1u);
}

// Keys of 1 to 4 bytes hash alike whether their buffer is 4-aligned (a
// 4-byte key is then read as one word) or not (folded byte by byte).
TEST_F(CMUtlHashTest, ShortKeysHashTheSameAlignedAndUnaligned) {
  alignas(4) RTS_UI8 aligned[8];
  alignas(4) RTS_UI8 unalignedStore[8];
  RTS_UI8* unaligned = unalignedStore + 1;
  int data[5];
  for (RTS_UI32 len = 1; len <= 4; ++len) {
    for (RTS_UI32 i = 0; i < len; ++i) aligned[i] = unaligned[i] = static_cast<RTS_UI8>(0xA0 + 16 * len + i);
    // Inserted from one kind of buffer, found from the other.
    if (len % 2) {
      ASSERT_EQ(CMUtlHashInsert(&table_, aligned, len, 1, &data[len]), ERR_OK);
      CMUTLHASH_ENTRY* e = CMUtlHashFind(&table_, unaligned, len, nullptr);
      ASSERT_NE(e, nullptr) << "length " << len;
      EXPECT_EQ(e->pData, &data[len]);
    } else {
      ASSERT_EQ(CMUtlHashInsert(&table_, unaligned, len, 1, &data[len]), ERR_OK);
      CMUTLHASH_ENTRY* e = CMUtlHashFind(&table_, aligned, len, nullptr);
      ASSERT_NE(e, nullptr) << "length " << len;
      EXPECT_EQ(e->pData, &data[len]);
    }
    EXPECT_EQ(CMUtlHashRemove(&table_, len % 2 ? unaligned : aligned, len), ERR_OK);
  }
}

TEST_F(CMUtlHashTest, KeyKindsInlineCopiedAndReferenced) {
  char three[] = "abc";
  char five[] = "abcde";
  char six[] = "abcdef";
  ASSERT_EQ(CMUtlHashInsert(&table_, three, 3, 1, nullptr), ERR_OK);
  ASSERT_EQ(CMUtlHashInsert(&table_, five, 5, 1, nullptr), ERR_OK);
  ASSERT_EQ(CMUtlHashInsert(&table_, six, 6, 0, nullptr), ERR_OK);

  CMUTLHASH_ENTRY* e3 = CMUtlHashFind(&table_, "abc", 3, nullptr);
  ASSERT_NE(e3, nullptr);
  EXPECT_EQ(CMUTLHASH_GET_FLAG_KEY(e3->ulFlags), CMUTLHASH_FLAG_KEY_INLINE);
  EXPECT_EQ(e3->ulFlags & ~0xFFu, CMUTLHASH_FLAG_ENTRY_ALLOCATED);
  EXPECT_EQ(std::memcmp(e3->key.abyKey, "abc", 3), 0);

  CMUTLHASH_ENTRY* e5 = CMUtlHashFind(&table_, "abcde", 5, nullptr);
  ASSERT_NE(e5, nullptr);
  EXPECT_EQ(e5->ulFlags, CMUTLHASH_FLAG_KEY_STRING | CMUTLHASH_FLAG_KEY_COPIED | CMUTLHASH_FLAG_ENTRY_ALLOCATED);
  EXPECT_NE(e5->key.pKey, five);

  CMUTLHASH_ENTRY* e6 = CMUtlHashFind(&table_, "abcdef", 6, nullptr);
  ASSERT_NE(e6, nullptr);
  EXPECT_EQ(e6->ulFlags, CMUTLHASH_FLAG_KEY_STRING | CMUTLHASH_FLAG_ENTRY_ALLOCATED);
  EXPECT_EQ(e6->key.pKey, six);

  // Copied keys no longer depend on the caller's buffers.
  std::memset(three, 'z', 3);
  std::memset(five, 'z', 5);
  EXPECT_NE(CMUtlHashFind(&table_, "abc", 3, nullptr), nullptr);
  EXPECT_NE(CMUtlHashFind(&table_, "abcde", 5, nullptr), nullptr);
  // The copy of the 5-byte key is freed on removal (the leak check sees it otherwise).
  EXPECT_EQ(CMUtlHashRemoveEntry(&table_, e5), ERR_OK);
}

TEST_F(CMUtlHashTest, CallbackMayRemoveTheEntryItIsHanded) {
  std::vector<RTS_UI32> keys;
  for (RTS_UI32 i = 0; i < 300; ++i) keys.push_back(i * 7919u);  // several entries per bucket
  for (auto& k : keys) ASSERT_EQ(CMUtlHashInsert(&table_, &k, sizeof k, 1, &k), ERR_OK);

  struct Walk {
    CMUTLHASH_TABLE* table;
    std::set<RTS_UI32> seen;
    bool everyOther;
    size_t calls = 0;
  };
  Walk walk{&table_, {}, true};
  auto removeHanded = [](CMUTLHASH_ENTRY* e, void* context) -> RTS_I32 {
    auto* w = static_cast<Walk*>(context);
    const RTS_UI32 key = *static_cast<const RTS_UI32*>(e->pData);
    w->seen.insert(key);
    if (!w->everyOther || (w->calls++ % 2) == 0) {
      EXPECT_EQ(CMUtlHashRemoveEntry(w->table, e), ERR_OK);
    }
    return 0;
  };
  EXPECT_EQ(CMUtlHashIterate(&table_, removeHanded, &walk), ERR_OK);
  EXPECT_EQ(walk.seen.size(), keys.size());  // the walk went on after every removal
  EXPECT_EQ(Count(), keys.size() / 2);

  walk.seen.clear();
  walk.everyOther = false;
  EXPECT_EQ(CMUtlHashIterate(&table_, removeHanded, &walk), ERR_OK);
  EXPECT_EQ(walk.seen.size(), keys.size() / 2);
  EXPECT_EQ(Count(), 0u);
}

TEST_F(CMUtlHashTest, IterationStopsAtNonZeroAnswerAndCallbackMayLookUp) {
  RTS_UI32 keys[10];
  for (RTS_UI32 i = 0; i < 10; ++i) {
    keys[i] = i + 1;
    ASSERT_EQ(CMUtlHashInsert(&table_, &keys[i], 4, 1, nullptr), ERR_OK);
  }
  struct Context {
    CMUTLHASH_TABLE* table;
    int calls;
  } context{&table_, 0};
  EXPECT_EQ(CMUtlHashIterate(
                &table_,
                [](CMUTLHASH_ENTRY* e, void* p) -> RTS_I32 {
                  auto* c = static_cast<Context*>(p);
                  // The table's functions can be called again from the callback.
                  EXPECT_EQ(CMUtlHashFind(c->table, e->key.abyKey, e->ulKeyLen, nullptr), e);
                  return ++c->calls == 3;
                },
                &context),
            ERR_OK);
  EXPECT_EQ(context.calls, 3);
}

TEST_F(CMUtlHashTest, CallerEntryMemoryIsNeitherAllocatedNorFreed) {
  CMUTLHASH_ENTRY own;
  std::memset(&own, 0xCC, sizeof own);
  int data = 0;
  ASSERT_EQ(CMUtlHashInsertEntry(&table_, &own, "key", 3, 1, &data), ERR_OK);
  EXPECT_EQ(own.ulFlags, CMUTLHASH_FLAG_KEY_INLINE);
  EXPECT_EQ(CMUtlHashFind(&table_, "key", 3, nullptr), &own);
  EXPECT_EQ(CMUtlHashRemoveEntry(&table_, &own), ERR_OK);  // freeing it would be caught
  EXPECT_EQ(CMUtlHashRemoveEntry(&table_, &own), ERR_NO_OBJECT);
}

TEST_F(CMUtlHashTest, BadArguments) {
  int data = 0;
  RTS_RESULT result = 99;
  EXPECT_EQ(CMUtlHashInsert(nullptr, "k", 1, 1, &data), ERR_PARAMETER);
  EXPECT_EQ(CMUtlHashInsert(&table_, nullptr, 1, 1, &data), ERR_PARAMETER);
  EXPECT_EQ(CMUtlHashInsert(&table_, "k", 0, 1, &data), ERR_PARAMETER);
  EXPECT_EQ(CMUtlHashFind(nullptr, "k", 1, &result), nullptr);
  EXPECT_EQ(result, ERR_PARAMETER);
  EXPECT_EQ(CMUtlHashFind(&table_, nullptr, 1, &result), nullptr);
  EXPECT_EQ(result, ERR_PARAMETER);
  EXPECT_EQ(CMUtlHashFind(&table_, "k", 0, &result), nullptr);
  EXPECT_EQ(result, ERR_PARAMETER);
  EXPECT_EQ(CMUtlHashRemove(&table_, "k", 1), ERR_NO_OBJECT);
  EXPECT_EQ(CMUtlHashRemove(nullptr, "k", 1), ERR_PARAMETER);
  EXPECT_EQ(CMUtlHashRemove(&table_, nullptr, 1), ERR_PARAMETER);
  EXPECT_EQ(CMUtlHashRemoveEntry(&table_, nullptr), ERR_PARAMETER);
  EXPECT_EQ(CMUtlHashIterate(&table_, nullptr, nullptr), ERR_PARAMETER);
  EXPECT_EQ(CMUtlHashIterate(
                nullptr, [](CMUTLHASH_ENTRY*, void*) -> RTS_I32 { return 0; }, nullptr),
            ERR_PARAMETER);
  EXPECT_EQ(CMUtlHashExit(nullptr), ERR_PARAMETER);
}

RTS_UI32 FirstByteHash(const void* key, RTS_UI32) { return *static_cast<const RTS_UI8*>(key); }

// Equal when the text matches ignoring case, over the stored length.
RTS_I32 CaseFoldCompare(const void* stored, RTS_UI32 reserved, const void* key, RTS_UI32 storedLen) {
  EXPECT_EQ(reserved, 0u);
  return strncasecmp(static_cast<const char*>(stored), static_cast<const char*>(key), storedLen) == 0;
}

RTS_UI32 FoldedFirstByteHash(const void* key, RTS_UI32 len) {
  return static_cast<RTS_UI32>(std::tolower(static_cast<int>(FirstByteHash(key, len))));
}

TEST(CMUtlHashInitForms, CallerFunctionsBucketsAndFlags) {
  CMUTLHASH_TABLE t;
  EXPECT_EQ(CMUtlHashInit4(&t, 8, nullptr, 0, FirstByteHash, nullptr, kCmp), ERR_PARAMETER);
  EXPECT_EQ(CMUtlHashInit4(&t, 8, nullptr, 0, nullptr, CaseFoldCompare, kCmp), ERR_PARAMETER);
  EXPECT_EQ(CMUtlHashInit4(nullptr, 8, nullptr, 0, nullptr, nullptr, kCmp), ERR_PARAMETER);
  EXPECT_EQ(CMUtlHashInit(&t, 0, kCmp), ERR_PARAMETER);

  // Caller-supplied functions; the key is held through the caller's pointer.
  ASSERT_EQ(CMUtlHashInit4(&t, 8, nullptr, CMUTLHASH_TABLE_FLAG_NO_LOCK, FoldedFirstByteHash, CaseFoldCompare, kCmp),
            ERR_OK);
  EXPECT_EQ(t.hLock, RTS_INVALID_HANDLE);
  EXPECT_EQ(t.ulFlags, CMUTLHASH_TABLE_FLAG_NO_LOCK | CMUTLHASH_TABLE_FLAG_USER_FUNCTIONS |
                           CMUTLHASH_TABLE_FLAG_BUCKETS_ALLOCATED);
  const char key[] = "Motor";
  ASSERT_EQ(CMUtlHashInsert(&t, key, 5, 1, nullptr), ERR_OK);
  CMUTLHASH_ENTRY* e = CMUtlHashFind(&t, "motor", 5, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ulFlags, CMUTLHASH_FLAG_KEY_USER | CMUTLHASH_FLAG_ENTRY_ALLOCATED);
  EXPECT_EQ(e->key.pKey, key);
  EXPECT_EQ(CMUtlHashInsert(&t, "MOTOR", 5, 1, nullptr), ERR_DUPLICATE);
  EXPECT_EQ(CMUtlHashExit(&t), ERR_OK);

  // Caller-supplied buckets are cleared, used and not freed.
  CMUTLHASH_ENTRY* buckets[5];
  std::memset(buckets, 0xCC, sizeof buckets);
  ASSERT_EQ(CMUtlHashInit2(&t, 5, buckets, kCmp), ERR_OK);
  EXPECT_EQ(t.ulFlags, 0u);
  for (auto* b : buckets) EXPECT_EQ(b, nullptr);
  int data = 0;
  ASSERT_EQ(CMUtlHashInsert(&t, "x", 1, 1, &data), ERR_OK);
  EXPECT_EQ(buckets['x' % 5]->pData, &data);
  EXPECT_EQ(CMUtlHashExit(&t), ERR_OK);
  EXPECT_EQ(buckets['x' % 5], nullptr);  // the entry was removed by the exit

  // The flags of the third form are not passed on: the table keeps its lock.
  ASSERT_EQ(CMUtlHashInit3(&t, 5, nullptr, CMUTLHASH_TABLE_FLAG_NO_LOCK, kCmp), ERR_OK);
  EXPECT_NE(t.hLock, RTS_INVALID_HANDLE);
  EXPECT_EQ(CMUtlHashExit(&t), ERR_OK);

  // An exited table refuses further use.
  EXPECT_EQ(CMUtlHashInsert(&t, "x", 1, 1, &data), ERR_PARAMETER);
  EXPECT_EQ(CMUtlHashFind(&t, "x", 1, nullptr), nullptr);
}

TEST(CMUtlHashExitTable, RemovesAndFreesEveryEntry) {
  CMUTLHASH_TABLE t;
  ASSERT_EQ(CMUtlHashInit(&t, 3, kCmp), ERR_OK);
  for (int i = 0; i < 50; ++i) {
    const std::string key = "key number " + std::to_string(i);
    ASSERT_EQ(CMUtlHashInsert(&t, key.data(), static_cast<RTS_UI32>(key.size()), 1, nullptr), ERR_OK);
  }
  // A referenced key that its owner changed afterwards no longer hashes to
  // its bucket; the exit frees its entry all the same.
  char referenced[] = "referenced key";
  ASSERT_EQ(CMUtlHashInsert(&t, referenced, sizeof referenced, 0, nullptr), ERR_OK);
  std::memset(referenced, '?', sizeof referenced - 1);
  // Every entry, heap key copy and the bucket array go back to the heap; the
  // leak check of the sanitizer build fails otherwise.
  EXPECT_EQ(CMUtlHashExit(&t), ERR_OK);
}

}  // namespace
