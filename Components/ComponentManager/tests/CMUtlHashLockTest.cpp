// The hash table's lock once the component manager is ready.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "CMTestRuntime.h"
#include "CMUtlHash.h"

namespace {

// Tasks inserting, finding and removing keys that share a few buckets, while
// another task walks the table: without the lock chains get lost or freed
// entries are walked.
TEST(CMUtlHashLock, ConcurrentTasksKeepChainsIntact) {
  CMTestRuntime rt({});
  ASSERT_EQ(rt.result(), ERR_OK);

  CMUTLHASH_TABLE table;
  ASSERT_EQ(CMUtlHashInit(&table, 3, "CMUtlHashLockTest"), ERR_OK);
  constexpr int kTasks = 4;
  constexpr RTS_UI32 kKeys = 400;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};

  std::thread walker([&] {
    while (!stop) {
      CMUtlHashIterate(
          &table,
          [](CMUTLHASH_ENTRY* e, void* context) -> RTS_I32 {
            if (e->ulKeyLen != sizeof(RTS_UI32)) ++*static_cast<std::atomic<int>*>(context);
            return 0;
          },
          &failures);
    }
  });
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (RTS_UI32 i = 0; i < kKeys; ++i) {
          const RTS_UI32 key = static_cast<RTS_UI32>(t) * kKeys + i;
          if (CMUtlHashInsert(&table, &key, sizeof key, 1, nullptr) != ERR_OK) ++failures;
        }
        for (RTS_UI32 i = 0; i < kKeys; ++i) {
          const RTS_UI32 key = static_cast<RTS_UI32>(t) * kKeys + i;
          if (CMUtlHashFind(&table, &key, sizeof key, nullptr) == nullptr) ++failures;
          if (CMUtlHashRemove(&table, &key, sizeof key) != ERR_OK) ++failures;
        }
      }
    });
  }
  for (auto& task : tasks) task.join();
  stop = true;
  walker.join();

  EXPECT_EQ(failures, 0);
  for (RTS_UI32 b = 0; b < table.ulBuckets; ++b) EXPECT_EQ(table.ppBuckets[b], nullptr);
  EXPECT_EQ(CMUtlHashExit(&table), ERR_OK);
}

}  // namespace
