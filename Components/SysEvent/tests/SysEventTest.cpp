/*
 * Exercises named events through the C functions and the IEC exports: setting, waiting, time-outs,
 * sharing by name, reference counts, the table limit and deletion during a wait. The tests run
 * against one event table in the process, so each deletes what it created; the test that fills the
 * table needs it empty at the start. Threads stand in for tasks, and results are checked after
 * joining them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "SysEvent.h"

namespace {

RTS_HANDLE Handle(RTS_UINTPTR value) { return reinterpret_cast<RTS_HANDLE>(value); }

RTS_HANDLE CreateEvent(const char* name) {
  // Starts at a value other than ERR_OK, so a create that leaves the result unwritten fails the
  // check.
  RTS_RESULT result = 99;
  RTS_HANDLE event = SysEventCreate(name, &result);
  EXPECT_EQ(result, ERR_OK);
  EXPECT_NE(event, RTS_INVALID_HANDLE);
  return event;
}

TEST(SysEvent, ASetBeforeTheWaitIsNotLostAndCountsOnce) {
  RTS_HANDLE event = CreateEvent("ready");
  EXPECT_EQ(SysEventSet(event), ERR_OK);
  EXPECT_EQ(SysEventWait(event, 1000), ERR_OK);
  EXPECT_EQ(SysEventWait(event, 0), ERR_TIMEOUT) << "the wait reset it";

  EXPECT_EQ(SysEventSet(event), ERR_OK);
  EXPECT_EQ(SysEventSet(event), ERR_OK);
  EXPECT_EQ(SysEventWait(event, 0), ERR_OK);
  EXPECT_EQ(SysEventWait(event, 0), ERR_TIMEOUT) << "two sets wake one wait";
  EXPECT_EQ(SysEventDelete(event), ERR_OK);
}

TEST(SysEvent, RacingSettersCountOnce) {
  RTS_HANDLE event = CreateEvent(nullptr);
  // The two waits at the end of a round leave the event clear for the next one.
  for (int round = 0; round < 50; ++round) {
    std::vector<std::thread> setters;
    for (int t = 0; t < 4; ++t) {
      setters.emplace_back([&] {
        for (int i = 0; i < 20; ++i) SysEventSet(event);
      });
    }
    // All setters must be done before the waits, or a late set could signal the event again
    // between them. The 80 sets of a round then satisfy exactly one wait.
    for (auto& setter : setters) setter.join();
    ASSERT_EQ(SysEventWait(event, 0), ERR_OK);
    ASSERT_EQ(SysEventWait(event, 0), ERR_TIMEOUT) << "round " << round;
  }
  SysEventDelete(event);
}

TEST(SysEvent, WaitTimesOutAfterItsTime) {
  RTS_HANDLE event = CreateEvent("never");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SysEventWait(event, 300), ERR_TIMEOUT);
  // Only the lower bound is checked, since a busy machine may wake the thread late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(SysEventWait(event, 0), ERR_TIMEOUT);
  syseventwait_struct record{event, 20, 99};
  syseventwait(&record);
  EXPECT_EQ(record.Result, ERR_TIMEOUT);
  SysEventDelete(event);
}

TEST(SysEvent, SetFromAnotherTaskWakesTheWaiter) {
  RTS_HANDLE event = CreateEvent("wake");
  std::atomic<RTS_RESULT> waited{99};
  std::thread waiter([&] { waited = SysEventWait(event, SYSEVENT_WAIT_INFINITE); });
  // Gives the waiter time to block first. If it has not, the set is kept for it and the test still
  // passes.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(SysEventSet(event), ERR_OK);
  waiter.join();
  EXPECT_EQ(waited, ERR_OK);

  // Without a pause the set may come before or during the wait; both must end in ERR_OK.
  std::thread limited([&] { waited = SysEventWait(event, 60000); });
  EXPECT_EQ(SysEventSet(event), ERR_OK);
  limited.join();
  EXPECT_EQ(waited, ERR_OK);
  SysEventDelete(event);
}

TEST(SysEvent, NamesAreSharedIgnoringCase) {
  RTS_HANDLE ev = CreateEvent("Ev");
  RTS_HANDLE same = CreateEvent("ev");
  EXPECT_EQ(ev, same);
  RTS_HANDLE unnamed1 = CreateEvent(nullptr);
  RTS_HANDLE unnamed2 = CreateEvent("");
  EXPECT_NE(unnamed1, unnamed2);
  EXPECT_NE(unnamed1, ev);

  EXPECT_EQ(SysEventDelete(ev), ERR_OK);
  EXPECT_EQ(SysEventSet(ev), ERR_OK) << "one reference left";
  EXPECT_EQ(SysEventWait(ev, 0), ERR_OK);
  EXPECT_EQ(SysEventDelete(ev), ERR_OK);
  EXPECT_EQ(SysEventDelete(ev), ERR_PARAMETER) << "slot freed";
  EXPECT_EQ(SysEventSet(ev), ERR_PARAMETER);
  // The handle is still within 1..SYSEVENT_MAX_EVENTS, so the wait reports a missing event,
  // whereas set and delete answer ERR_PARAMETER.
  EXPECT_EQ(SysEventWait(ev, 0), ERR_FAILED);

  RTS_HANDLE fresh = CreateEvent("EV");
  EXPECT_EQ(SysEventWait(fresh, 0), ERR_TIMEOUT) << "a new event starts clear";
  for (RTS_HANDLE event : {fresh, unnamed1, unnamed2}) EXPECT_EQ(SysEventDelete(event), ERR_OK);
}

TEST(SysEvent, FortyEventsAtMost) {
  std::vector<RTS_HANDLE> events;
  for (int i = 0; i < SYSEVENT_MAX_EVENTS; ++i) {
    std::string name = "event" + std::to_string(i);
    events.push_back(CreateEvent(name.c_str()));
  }
  RTS_RESULT result = 99;
  EXPECT_EQ(SysEventCreate("one more", &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_FAILED);
  // Finding the name needs no free slot, but it adds a second reference to event7, which the extra
  // delete below drops before the loop releases each event once.
  EXPECT_EQ(SysEventCreate("event7", &result), events[7]) << "an existing name is still found";
  for (RTS_UINTPTR handle = 1; handle <= SYSEVENT_MAX_EVENTS; ++handle) {
    EXPECT_EQ(events[handle - 1], Handle(handle));
  }
  EXPECT_EQ(SysEventDelete(events[7]), ERR_OK);
  for (RTS_HANDLE event : events) EXPECT_EQ(SysEventDelete(event), ERR_OK);
}

TEST(SysEvent, HandlesOutsideTheTable) {
  // Zero, one above the last handle 40, and all bits set.
  for (RTS_UINTPTR value : {RTS_UINTPTR{0}, RTS_UINTPTR{41}, ~RTS_UINTPTR{0}}) {
    EXPECT_EQ(SysEventSet(Handle(value)), ERR_PARAMETER);
    EXPECT_EQ(SysEventWait(Handle(value), 0), ERR_PARAMETER);
    EXPECT_EQ(SysEventDelete(Handle(value)), ERR_PARAMETER);
  }
}

TEST(SysEvent, DeletingWithAWaiterWakesItAndKeepsTheSlotUntilItLeft) {
  RTS_HANDLE event = CreateEvent("busy");
  std::atomic<RTS_RESULT> waited{99};
  std::thread waiter([&] { waited = SysEventWait(event, SYSEVENT_WAIT_INFINITE); });
  // Lets the waiter block, so that the delete meets a wait in progress. A wait begun after the
  // delete would also answer ERR_FAILED, but would not test the wake-up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(SysEventDelete(event), ERR_OK);
  waiter.join();
  EXPECT_EQ(waited, ERR_FAILED) << "the event went away during the wait";
  // Created only after the join, because the slot stays taken until the waiter has left.
  RTS_HANDLE again = CreateEvent("busy");
  EXPECT_EQ(again, event) << "the slot is free again";
  EXPECT_EQ(SysEventWait(again, 0), ERR_TIMEOUT);
  EXPECT_EQ(SysEventDelete(again), ERR_OK);
}

TEST(SysEvent, Exports) {
  RTS_RESULT result = 99;
  syseventcreate_struct create{"exported", &result, RTS_INVALID_HANDLE};
  syseventcreate(&create);
  ASSERT_EQ(result, ERR_OK);
  syseventset_struct set{create.Result, 99};
  syseventset(&set);
  EXPECT_EQ(set.Result, ERR_OK);
  syseventwait_struct wait{create.Result, 0, 99};
  syseventwait(&wait);
  EXPECT_EQ(wait.Result, ERR_OK);
  syseventdelete_struct del{create.Result, 99};
  syseventdelete(&del);
  EXPECT_EQ(del.Result, ERR_OK);
}

}  // namespace
