/*
 * Runs the semaphore through its out-of-line calls, its inline forms, its scopes and its export
 * records, and checks that all of them act on one lock. Because the owner may always enter again,
 * a test asks a second thread whether the lock is really held. Two stress tests pass their own way
 * of locking to a shared helper, which counts increments made by four threads. Each semaphore is
 * deleted at the end of its test, which also checks that enters and leaves were balanced, as a
 * held one refuses the delete.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "SysSem.h"
#include "SysSemInline.h"

namespace {

// Whether another thread could take the lock right now.
RTS_RESULT TryFromOtherThread(RTS_HANDLE hSem) {
  // Overwritten by the thread; join makes the write visible here and keeps the captured references
  // valid.
  RTS_RESULT result = 99;
  std::thread([&] {
    result = SysSemTry(hSem);
    // Left on the thread that took it, since a leave by any other thread is refused.
    if (result == ERR_OK) SysSemLeave(hSem);
  }).join();
  return result;
}

TEST(SysSem, NestedEnterBlocksOtherTasksUntilTheLastLeave) {
  RTS_RESULT result = 99;
  RTS_HANDLE sem = SysSemCreate(&result);
  ASSERT_EQ(result, ERR_OK);
  ASSERT_NE(sem, RTS_INVALID_HANDLE);

  ASSERT_EQ(SysSemEnter(sem), ERR_OK);
  ASSERT_EQ(SysSemEnter(sem), ERR_OK) << "the owner enters again";
  // A successful try counts as one more hold: two enters and this try make three, so three leaves
  // are needed before the waiter gets in.
  EXPECT_EQ(SysSemTry(sem), ERR_OK) << "and may also try";
  EXPECT_EQ(SysSemLeave(sem), ERR_OK);
  EXPECT_EQ(TryFromOtherThread(sem), ERR_FAILED);

  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    EXPECT_EQ(SysSemEnter(sem), ERR_OK);
    entered = true;
    EXPECT_EQ(SysSemLeave(sem), ERR_OK);
  });
  EXPECT_EQ(SysSemLeave(sem), ERR_OK);
  // Gives the waiter time to reach its enter. A waiter that starts late leaves the flag false as
  // well, so a slow machine cannot fail the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered) << "one leave is still owed";
  EXPECT_EQ(TryFromOtherThread(sem), ERR_FAILED);
  EXPECT_EQ(SysSemLeave(sem), ERR_OK);
  // The waiter leaves before it ends, so after the join the lock is free for the try and the
  // delete.
  waiter.join();
  EXPECT_TRUE(entered);
  EXPECT_EQ(TryFromOtherThread(sem), ERR_OK);
  EXPECT_EQ(SysSemDelete(sem), ERR_OK);
}

// Four tasks each increment a counter guarded only by one semaphore, taking
// it as increment(sem, task, round, counter) does; no increment may be lost.
template <typename Increment>
void ExpectNoLostIncrements(Increment increment) {
  RTS_HANDLE sem = SysSemCreate(nullptr);
  ASSERT_NE(sem, RTS_INVALID_HANDLE);
  constexpr int kThreads = 4, kRounds = 50000;
  // A plain long on purpose: only the semaphore orders the accesses, so a broken lock shows up as
  // a total below 4 * 50000 = 200000.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The task number is captured by value because the loop changes it; the rest is shared by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) increment(sem, t, i, counter);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
  EXPECT_EQ(SysSemDelete(sem), ERR_OK) << "free after all tasks";
}

TEST(SysSem, ContendedEntersExcludeEachOther) {
  ExpectNoLostIncrements([](RTS_HANDLE sem, int t, int i, long& counter) {
    // Mixes spinning and waiting tasks: in round 0, tasks 0 and 3 spin on the try while tasks 1
    // and 2 enter.
    if ((i + t) % 3 == 0) {
      while (SysSemTry(sem) != ERR_OK) {
      }
    } else {
      ASSERT_EQ(SysSemEnter(sem), ERR_OK);
    }
    ASSERT_EQ(SysSemEnter(sem), ERR_OK);  // nested
    // Read and write are separate steps, so two tasks inside at once could overwrite each other's
    // increment.
    long seen = counter;
    counter = seen + 1;
    ASSERT_EQ(SysSemLeave(sem), ERR_OK);
    ASSERT_EQ(SysSemLeave(sem), ERR_OK);
  });
}

TEST(SysSem, InlineFormsAndShortScopesShareTheLock) {
  RTS_HANDLE sem = SysSemCreate(nullptr);
  ASSERT_NE(sem, RTS_INVALID_HANDLE);
  ASSERT_EQ(SysSemEnterInline(sem), ERR_OK);
  EXPECT_EQ(TryFromOtherThread(sem), ERR_FAILED);
  EXPECT_EQ(SysSemLeave(sem), ERR_OK) << "left by the out-of-line form";
  EXPECT_EQ(TryFromOtherThread(sem), ERR_OK);

  ASSERT_EQ(SysSemEnter(sem), ERR_OK);
  {
    // The scope finds the lock held and takes the nested path, so its destructor lowers the count
    // instead of freeing the lock.
    SysSemShortScope scope(sem);  // nested in the enter
  }
  EXPECT_EQ(TryFromOtherThread(sem), ERR_FAILED) << "the enter still holds the lock";
  EXPECT_EQ(SysSemLeaveInline(sem), ERR_OK);
  // The last leave cleared the owner, so the owner check refuses this one.
  EXPECT_EQ(SysSemLeaveInline(sem), ERR_FAILED) << "nothing left to leave";
  {
    SysSemShortScope scope(sem);
    EXPECT_EQ(TryFromOtherThread(sem), ERR_FAILED);
  }
  EXPECT_EQ(TryFromOtherThread(sem), ERR_OK) << "freed at the end of the scope";

  // A scope waits for another task's hold and is let in by its last leave.
  ASSERT_EQ(SysSemEnter(sem), ERR_OK);
  ASSERT_EQ(SysSemEnter(sem), ERR_OK);
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    // Cannot take the lock at once, so the constructor waits in SysSemEnterNestedOrWait until the
    // second leave below.
    SysSemShortScope scope(sem);
    entered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered);
  EXPECT_EQ(SysSemLeave(sem), ERR_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered) << "one leave is still owed";
  EXPECT_EQ(SysSemLeave(sem), ERR_OK);
  waiter.join();
  EXPECT_TRUE(entered);
  EXPECT_EQ(TryFromOtherThread(sem), ERR_OK);

  {
    // Scopes on invalid handles keep no lock, and their destructors do nothing.
    SysSemShortScope none(RTS_INVALID_HANDLE);
    SysSemShortScope null(nullptr);
  }
  EXPECT_EQ(SysSemEnterInline(RTS_INVALID_HANDLE), ERR_PARAMETER);
  EXPECT_EQ(SysSemEnterInline(nullptr), ERR_PARAMETER);
  EXPECT_EQ(SysSemLeaveInline(RTS_INVALID_HANDLE), ERR_FAILED);
  EXPECT_EQ(SysSemDelete(sem), ERR_OK);
}

TEST(SysSem, ShortScopesAndEntersExcludeEachOther) {
  ExpectNoLostIncrements([](RTS_HANDLE sem, int t, int i, long& counter) {
    // In round 0, tasks 0 and 2 use a scope alone while tasks 1 and 3 nest one in an enter, so
    // both ways a scope can leave compete for the lock.
    if ((i + t) % 2 == 0) {
      SysSemShortScope scope(sem);
      long seen = counter;
      counter = seen + 1;
    } else {
      ASSERT_EQ(SysSemEnterInline(sem), ERR_OK);
      {
        SysSemShortScope nested(sem);
        long seen = counter;
        counter = seen + 1;
      }
      ASSERT_EQ(SysSemLeaveInline(sem), ERR_OK);
    }
  });
}

TEST(SysSem, InvalidHandlesAndMisuse) {
  EXPECT_EQ(SysSemLeave(RTS_INVALID_HANDLE), ERR_FAILED);
  EXPECT_EQ(SysSemEnter(RTS_INVALID_HANDLE), ERR_PARAMETER);
  EXPECT_EQ(SysSemTry(RTS_INVALID_HANDLE), ERR_PARAMETER);
  EXPECT_EQ(SysSemDelete(RTS_INVALID_HANDLE), ERR_PARAMETER);
  EXPECT_EQ(SysSemEnter(nullptr), ERR_PARAMETER);

  RTS_HANDLE sem = SysSemCreate(nullptr);
  ASSERT_NE(sem, RTS_INVALID_HANDLE);
  EXPECT_EQ(SysSemLeave(sem), ERR_FAILED) << "not entered";
  ASSERT_EQ(SysSemEnter(sem), ERR_OK);
  RTS_RESULT leaveByOther = 99;
  std::thread([&] { leaveByOther = SysSemLeave(sem); }).join();
  EXPECT_EQ(leaveByOther, ERR_FAILED) << "only the owner leaves";
  EXPECT_EQ(SysSemDelete(sem), ERR_FAILED) << "held: refused and kept";
  EXPECT_EQ(SysSemLeave(sem), ERR_OK);
  EXPECT_EQ(SysSemDelete(sem), ERR_OK);
}

TEST(SysSem, Exports) {
  RTS_RESULT result = 99;
  syssemcreate_struct create{&result, RTS_INVALID_HANDLE};
  syssemcreate(&create);
  ASSERT_EQ(result, ERR_OK);
  ASSERT_NE(create.Result, RTS_INVALID_HANDLE);
  syssementer_struct enter{create.Result, 99};
  syssementer(&enter);
  EXPECT_EQ(enter.Result, ERR_OK);
  syssemtry_struct tryAgain{create.Result, 99};
  syssemtry(&tryAgain);
  EXPECT_EQ(tryAgain.Result, ERR_OK);
  syssemleave_struct leave{create.Result, 99};
  syssemleave(&leave);
  // Two leaves, for the enter and the try; the delete below would be refused if one were still
  // owed.
  syssemleave(&leave);
  EXPECT_EQ(leave.Result, ERR_OK);
  syssemdelete_struct del{create.Result, 99};
  syssemdelete(&del);
  EXPECT_EQ(del.Result, ERR_OK);
}

}  // namespace
