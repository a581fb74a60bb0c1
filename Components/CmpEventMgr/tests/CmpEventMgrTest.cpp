/*
 * Drives the event manager through its native calls and its IEC exports, first with no runtime set
 * up and then with the memory pool and the manager running in a CMTestRuntime. Callbacks write
 * what they see into file-level records, and the tests compare those with the expected order of
 * calls. The two fixtures reset the call records before a test and delete events after it. Much of
 * the second half is about changes made while a post walks its callbacks: removal is answered with
 * ERR_CALL_AGAIN and completed after the walk.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpEventMgr.h"

namespace {

// The number tells which callback ran, the pointer is the user parameter that the post delivered
// to it.
std::vector<std::pair<int, void*>> s_calls;
// A callback gets only the post's record, so the event that SelfRemoving leaves has to be found
// here.
RTS_HANDLE s_selfEvent = nullptr;
void CallbackA(EVENT_POST_PARAM* p) { s_calls.emplace_back(1, p->pUserParameter); }
void CallbackB(EVENT_POST_PARAM* p) { s_calls.emplace_back(2, p->pUserParameter); }
void SelfRemoving(EVENT_POST_PARAM* p) {
  s_calls.emplace_back(3, p->pUserParameter);
  EventUnregisterCallbackFunction(s_selfEvent, SelfRemoving);
}

class CmpEventMgrTest : public ::testing::Test {
 protected:
  CmpEventMgrTest() { s_calls.clear(); }
  ~CmpEventMgrTest() override {
    // An event left behind would make a later create with the same id and component fail with
    // ERR_DUPLICATE.
    for (RTS_HANDLE h : created_) EventDelete(h);
  }
  RTS_HANDLE Create(EVENTID id, CMPID cmp, RTS_UI32 max = EVT_NO_CALLBACK_LIMIT) {
    RTS_RESULT r;
    RTS_HANDLE h = EventCreate2(id, cmp, max, &r);
    EXPECT_EQ(r, ERR_OK);
    created_.push_back(h);
    return h;
  }
  std::vector<RTS_HANDLE> created_;
};

TEST_F(CmpEventMgrTest, CallbacksRunNewestFirstWithTheirUserParameter) {
  RTS_HANDLE ev = Create(0x10001, 0x77);
  int u1 = 0, u2 = 0;
  ASSERT_EQ(EventRegisterCallbackFunction2(ev, CallbackA, 0, &u1), ERR_OK);
  // Function and user parameter together identify a callback. The same pair is refused here, while
  // CallbackA with &u2 below is a separate registration.
  EXPECT_EQ(EventRegisterCallbackFunction2(ev, CallbackA, 0, &u1), ERR_DUPLICATE);
  ASSERT_EQ(EventRegisterCallbackFunction2(ev, CallbackA, 0, &u2), ERR_OK);
  ASSERT_EQ(EventRegisterCallbackFunction(ev, CallbackB, 0), ERR_OK);
  RTS_RESULT r;
  EXPECT_EQ(EventRegisteredCallbacks(ev, &r), 3u);
  int record = 5;
  ASSERT_EQ(EventPostArgs(ev, 1, 1, &record), ERR_OK);
  // Registered as A with u1, A with u2, B without a parameter, and called in the reverse order.
  EXPECT_EQ(s_calls, (std::vector<std::pair<int, void*>>{{2, nullptr}, {1, &u2}, {1, &u1}}));
  EXPECT_EQ(EventUnregisterCallbackFunction2(ev, CallbackA, &u2), ERR_OK);
  EXPECT_EQ(EventUnregisterCallbackFunction2(ev, CallbackA, &u2), ERR_NO_OBJECT);
}

TEST_F(CmpEventMgrTest, CreateOpenAndLimits) {
  // A limit of one callback, so CallbackA fills the event and CallbackB is refused below.
  RTS_HANDLE ev = Create(0x10002, 0x77, 1);
  RTS_RESULT r;
  EXPECT_EQ(EventCreate(0x10002, 0x77, &r), RTS_INVALID_HANDLE);
  EXPECT_EQ(r, ERR_DUPLICATE);
  EXPECT_EQ(EventOpen(0x10002, 0x77, &r), ev);
  EXPECT_EQ(EventRegisterCallbackFunction(ev, CallbackA, 0), ERR_OK);
  EXPECT_EQ(EventRegisterCallbackFunction(ev, CallbackB, 0), ERR_OUT_OF_LIMITS);
  // Opening an exact id does not create the event, unlike opening a placeholder.
  EXPECT_EQ(EventOpen(0x10003, 0x77, &r), RTS_INVALID_HANDLE);
  EXPECT_EQ(r, ERR_NO_OBJECT);
  EXPECT_EQ(EventDelete(reinterpret_cast<RTS_HANDLE>(0x1234)), ERR_PARAMETER);
  EXPECT_EQ(EventPost(RTS_INVALID_HANDLE, nullptr), ERR_PARAMETER);
}

TEST_F(CmpEventMgrTest, PlaceholderOfAnyProviderReceivesMatchingPosts) {
  RTS_RESULT r;
  // 0xFFFF in the low half stands for any event number. The high half, 0x0001, must still match,
  // so 0x10007 is covered and 0x20007 is not.
  RTS_HANDLE placeholder = EventOpen(0x1FFFF, EVT_ANY_PROVIDER, &r);
  ASSERT_EQ(r, ERR_OK);
  created_.push_back(placeholder);
  ASSERT_EQ(EventRegisterCallbackFunction(placeholder, CallbackB, 0), ERR_OK);
  // Created after the placeholder, which shows that the placeholder also covers events that come
  // later.
  RTS_HANDLE matching = Create(0x10007, 0x88);
  RTS_HANDLE other = Create(0x20007, 0x88);
  EventPostArgs(matching, 1, 1, nullptr);
  EventPostArgs(other, 1, 1, nullptr);
  EXPECT_EQ(s_calls.size(), 1u);
}

TEST_F(CmpEventMgrTest, CallbackThatUnregistersItselfIsNotCalledAgain) {
  s_selfEvent = Create(0x10004, 0x77);
  ASSERT_EQ(EventRegisterCallbackFunction(s_selfEvent, SelfRemoving, 0), ERR_OK);
  // Registered last and so called first: the first post gives 1, 3 and the second only 1.
  ASSERT_EQ(EventRegisterCallbackFunction(s_selfEvent, CallbackA, 0), ERR_OK);
  EventPostArgs(s_selfEvent, 1, 1, nullptr);
  EventPostArgs(s_selfEvent, 1, 1, nullptr);
  EXPECT_EQ(s_calls, (std::vector<std::pair<int, void*>>{{1, nullptr}, {3, nullptr}, {1, nullptr}}));
}

}  // namespace

// ---------------------------------------------------------------------------
// In a running system (pool locks, manager events, the communication cycle).

RTS_EXTERN_C RTS_RESULT CmpMemPoolEntry(CMP_INIT_RECORD* pInitRecord);

namespace {

struct Recorder {
  std::vector<std::string> calls;
  // 99 is none of the results the tests expect, so it shows up when the callback did not run.
  RTS_RESULT selfResult = 99;
};
Recorder s_rec;
RTS_HANDLE s_ev = nullptr;

// The user parameter must be a C string, as it is turned into the recorded name.
void Named(EVENT_POST_PARAM* p) { s_rec.calls.push_back(static_cast<const char*>(p->pUserParameter)); }
void RemovesItself(EVENT_POST_PARAM*) {
  s_rec.calls.push_back("self");
  s_rec.selfResult = EventUnregisterCallbackFunction(s_ev, RemovesItself);
}
void AddsAnother(EVENT_POST_PARAM*) {
  s_rec.calls.push_back("adder");
  // The result is ignored on purpose: when this runs in a second post the same pair is already
  // registered and is refused as a duplicate.
  EventRegisterCallbackFunction2(s_ev, Named, 0, (void*)"added");
}
void RemovesOlder(EVENT_POST_PARAM*) {
  s_rec.calls.push_back("remover");
  s_rec.selfResult = EventUnregisterCallbackFunction2(s_ev, Named, (void*)"older");
}

class CmpEventMgrRuntime : public ::testing::Test {
 protected:
  CmpEventMgrRuntime() : rt_({CMP_ROW(CmpMemPool), CMP_ROW(CmpEventMgr)}) {
    // The record is shared by the tests of this fixture, so calls and results of the previous test
    // have to go first.
    s_rec = Recorder{};
    RTS_RESULT r;
    s_ev = EventCreate(0x10077, 0x77, &r);
    EXPECT_EQ(r, ERR_OK);
  }
  // Runs before rt_ is destroyed, so the event goes while the manager is still up.
  ~CmpEventMgrRuntime() override { EventDelete(s_ev); }
  void Post() { EXPECT_EQ(EventPostArgs(s_ev, 1, 1, nullptr), ERR_OK); }
  CMTestRuntime rt_;
};

TEST_F(CmpEventMgrRuntime, SelfRemovalAnswersCallAgainTheRestOfThePostRunsAndItIsNotCalledAgain) {
  ASSERT_EQ(EventRegisterCallbackFunction2(s_ev, Named, 0, (void*)"older"), ERR_OK);
  ASSERT_EQ(EventRegisterCallbackFunction(s_ev, RemovesItself, 0), ERR_OK);
  ASSERT_EQ(EventRegisterCallbackFunction2(s_ev, Named, 0, (void*)"newer"), ERR_OK);
  Post();
  // The removal was accepted, but the list was being walked, so the entry could not be taken out
  // at once. It is collected when the post ends.
  EXPECT_EQ(s_rec.selfResult, (RTS_RESULT)ERR_CALL_AGAIN);
  EXPECT_EQ(s_rec.calls, (std::vector<std::string>{"newer", "self", "older"}));
  RTS_RESULT r;
  EXPECT_EQ(EventRegisteredCallbacks(s_ev, &r), 2u) << "collected after the post";
  s_rec.calls.clear();
  Post();
  EXPECT_EQ(s_rec.calls, (std::vector<std::string>{"newer", "older"}));
  // The entry is really gone by now, so a second removal finds nothing.
  EXPECT_EQ(EventUnregisterCallbackFunction(s_ev, RemovesItself), (RTS_RESULT)ERR_NO_OBJECT);
}

TEST_F(CmpEventMgrRuntime, ACallbackAddedDuringAPostRunsFromTheNextPostOn) {
  ASSERT_EQ(EventRegisterCallbackFunction2(s_ev, Named, 0, (void*)"older"), ERR_OK);
  ASSERT_EQ(EventRegisterCallbackFunction(s_ev, AddsAnother, 0), ERR_OK);
  Post();
  // New callbacks go to the head of the list, which the post has passed.
  EXPECT_EQ(s_rec.calls, (std::vector<std::string>{"adder", "older"}));
  s_rec.calls.clear();
  Post();
  // "added" sits at the head of the list and runs first. It appears once, although the adder has
  // run twice by the end of this post.
  EXPECT_EQ(s_rec.calls, (std::vector<std::string>{"added", "adder", "older"}));
}

TEST_F(CmpEventMgrRuntime, ACallbackRemovedByAnotherDuringAPostIsSkipped) {
  ASSERT_EQ(EventRegisterCallbackFunction2(s_ev, Named, 0, (void*)"older"), ERR_OK);
  // Registered after "older" and so called before it. The removal therefore happens before the
  // walk gets to the entry it removes.
  ASSERT_EQ(EventRegisterCallbackFunction(s_ev, RemovesOlder, 0), ERR_OK);
  Post();
  EXPECT_EQ(s_rec.selfResult, (RTS_RESULT)ERR_CALL_AGAIN) << "the list is being walked";
  EXPECT_EQ(s_rec.calls, (std::vector<std::string>{"remover"}));
  RTS_RESULT r;
  EXPECT_EQ(EventRegisteredCallbacks(s_ev, &r), 1u);
}

// Indexed by the distance from EVT_EventCreate. As the test below reads it, 0 is create, 1 delete,
// 2 open, 3 close and 4 the communication cycle.
int s_mgrPosts[6];
EVTPARAM_EventMgr s_lastMgr;
void OnManagerEvent(EVENT_POST_PARAM* p) {
  s_mgrPosts[p->EventId - EVT_EventCreate]++;
  // The cycle event is left out, so s_lastMgr keeps the last report about a single event.
  if (p->EventId != EVT_EventCommCycle) s_lastMgr = *static_cast<EVTPARAM_EventMgr*>(p->pParameter);
}

TEST_F(CmpEventMgrRuntime, ManagerEventsReportCreateOpenCloseDeleteAndTheCycle) {
  memset(s_mgrPosts, 0, sizeof(s_mgrPosts));
  RTS_RESULT r;
  RTS_HANDLE any = EventOpen(0x1FFFF, CMPID_CmpEventMgr, &r);  // every manager event
  ASSERT_EQ(r, ERR_OK);
  // Registered after the placeholder was opened, so that opening is not counted and the EventOpen
  // below gives exactly 1.
  ASSERT_EQ(EventRegisterCallbackFunction(any, OnManagerEvent, 0), ERR_OK);
  RTS_HANDLE ev = EventCreate(0x10088, 0x88, &r);
  EXPECT_EQ(s_mgrPosts[0], 1);
  EXPECT_EQ(s_lastMgr.EventId, 0x10088u);
  EXPECT_EQ(s_lastMgr.CmpId, 0x88u);
  EXPECT_EQ(EventOpen(0x10088, 0x88, &r), ev);
  EXPECT_EQ(s_mgrPosts[2], 1);
  EXPECT_EQ(EventClose(ev), ERR_OK);
  EXPECT_EQ(s_mgrPosts[3], 1);
  EXPECT_EQ(EventDelete(ev), ERR_OK);
  EXPECT_EQ(s_mgrPosts[1], 1);
  // Three cycles, one post of the cycle event for each.
  rt_.cycle(3);
  EXPECT_EQ(s_mgrPosts[4], 3);
  EventUnregisterCallbackFunction(any, OnManagerEvent);
  EventDelete(any);
}

// More events than the static blocks and the table of live handles hold,
// deleted in a scattered order: every live handle is accepted and carries
// its own event, every deleted one is refused, also once the blocks are
// used again.
TEST_F(CmpEventMgrRuntime, HandlesAreKnownExactlyWhileTheirEventsLive) {
  constexpr int kEvents = 300;
  std::vector<RTS_HANDLE> events(kEvents);
  for (int i = 0; i < kEvents; i++) {
    RTS_RESULT r;
    events[i] = EventCreate(0x20000 + i, 0x99, &r);
    ASSERT_EQ(r, ERR_OK) << i;
  }
  std::vector<bool> live(kEvents, true);
  // 37 and 300 have no common factor, so the 150 steps reach 150 different indices: 7, 44, 81 and
  // so on, with the ninth wrapping from 303 to 3. Exactly half of the events are deleted, and not
  // in the order of their creation.
  for (int n = 0, i = 7; n < kEvents / 2; n++, i = (i + 37) % kEvents) {
    if (!live[i]) continue;
    ASSERT_EQ(EventDelete(events[i]), ERR_OK) << i;
    live[i] = false;
  }
  // Takes live by reference, so the second call judges the handles by the entries changed in
  // between.
  auto check = [&](const char* when) {
    for (int i = 0; i < kEvents; i++) {
      if (!live[i]) {
        EXPECT_EQ(EventPostArgs(events[i], 1, 1, nullptr), ERR_PARAMETER) << when << " deleted " << i;
        continue;
      }
      EXPECT_EQ(EventPostArgs(events[i], 1, 1, nullptr), ERR_OK) << when << " live " << i;
      // Registered and removed outside a post, so the entry goes at once and the same pair can be
      // registered again in the next round.
      EXPECT_EQ(EventRegisterCallbackFunction2(events[i], Named, 0, (void*)"live"), ERR_OK) << when << " " << i;
      EXPECT_EQ(EventUnregisterCallbackFunction2(events[i], Named, (void*)"live"), ERR_OK) << when << " " << i;
    }
  };
  check("after the deletes");
  // New events take the freed blocks: their handles are accepted, and a
  // deleted handle that is not one of them stays refused.
  std::vector<RTS_HANDLE> again;
  // 75 new events against 150 deleted ones, so some of the deleted handles must remain refused.
  for (int i = 0; i < kEvents / 4; i++) {
    RTS_RESULT r;
    again.push_back(EventCreate(0x30000 + i, 0x99, &r));
    ASSERT_EQ(r, ERR_OK);
  }
  // A new event may get the same handle value as a deleted one. The value is valid again then, and
  // check would otherwise expect it to be refused.
  for (int i = 0; i < kEvents; i++)
    if (!live[i] && std::find(again.begin(), again.end(), events[i]) != again.end()) live[i] = true;
  check("after new events");
  for (RTS_HANDLE h : again) EXPECT_EQ(EventPostArgs(h, 1, 1, nullptr), ERR_OK);
  for (RTS_HANDLE h : again) EXPECT_EQ(EventDelete(h), ERR_OK);
  for (int i = 0; i < kEvents; i++) {
    // An index marked live because of a new event was deleted with the new events above. Deleting
    // it again would answer ERR_PARAMETER.
    if (live[i] && std::find(again.begin(), again.end(), events[i]) == again.end()) {
      EXPECT_EQ(EventDelete(events[i]), ERR_OK);
    }
  }
}

void DeletesThePlaceholder(EVENT_POST_PARAM* p) {
  s_rec.calls.push_back("placeholder");
  // The user parameter is the placeholder's own handle, so the callback deletes the event through
  // which it is being called.
  s_rec.selfResult = EventDelete(p->pUserParameter);
}

TEST_F(CmpEventMgrRuntime, PlaceholdersMatchHalfByHalfAndMayBeDeletedDuringAPost) {
  RTS_RESULT r;
  EXPECT_EQ(EventOpen(0x10099, 0x77, &r), RTS_INVALID_HANDLE);
  EXPECT_EQ(r, (RTS_RESULT)ERR_NO_OBJECT);
  // The wildcard is in the high half here. The low half must be 0x0077, so 0x10077 and 0x20077
  // match and 0x20078 does not.
  RTS_HANDLE anyClass = EventOpen(0xFFFF0077, EVT_ANY_PROVIDER, &r);
  ASSERT_EQ(r, ERR_OK);
  EXPECT_EQ(EventOpen(0xFFFF0077, EVT_ANY_PROVIDER, &r), anyClass) << "opened again, not made twice";
  ASSERT_EQ(EventRegisterCallbackFunction2(anyClass, DeletesThePlaceholder, 0, anyClass), ERR_OK);
  RTS_HANDLE other = EventCreate(0x20077, 0x99, &r);
  RTS_HANDLE unrelated = EventCreate(0x20078, 0x99, &r);
  EventPostArgs(unrelated, 1, 1, nullptr);
  EXPECT_TRUE(s_rec.calls.empty());
  Post();  // 0x10077 of 0x77
  EXPECT_EQ(s_rec.calls, std::vector<std::string>{"placeholder"});
  EXPECT_EQ(s_rec.selfResult, (RTS_RESULT)ERR_CALL_AGAIN) << "the placeholders are being walked";
  // This event matches the placeholder by its number, so the count would rise to 2 if the deletion
  // had not been completed.
  EventPostArgs(other, 1, 1, nullptr);
  EXPECT_EQ(s_rec.calls.size(), 1u) << "deleted after the post";
  EXPECT_EQ(EventClose(anyClass), (RTS_RESULT)ERR_PARAMETER);
  EventDelete(other);
  EventDelete(unrelated);
}

TEST_F(CmpEventMgrRuntime, EventsThatRefuseIecCode) {
  // There is no limit on callbacks, so the refusals below come from the flag alone.
  EVENT_CREATE_OPTIONS options{EVT_NO_CALLBACK_LIMIT, EVENT_FLAG_NO_IEC};
  RTS_RESULT r;
  RTS_HANDLE ev = EventCreate3(0x100AA, 0x77, &options, &r);
  ASSERT_EQ(r, ERR_OK);
  EXPECT_EQ(EventOpen(0x100AA, 0x77, &r), ev);
  // The last argument marks the caller as IEC code. The plain EventOpen above still finds the
  // event, so only the kind of caller decides.
  EXPECT_EQ(EventOpen2(0x100AA, 0x77, &r, 1), RTS_INVALID_HANDLE);
  EXPECT_EQ(r, (RTS_RESULT)ERR_UNAVAILABLE);
  eventopen_struct open{0x100AA, 0x77, &r, nullptr};
  eventopen(&open);
  EXPECT_EQ(r, (RTS_RESULT)ERR_UNAVAILABLE);
  EXPECT_EQ(EventRegisterCallbackFunction(ev, CallbackA, 1), (RTS_RESULT)ERR_UNAVAILABLE);
  EXPECT_EQ(EventRegisterCallbackFunction(ev, CallbackA, 0), ERR_OK);
  EXPECT_EQ(EventDelete(ev), ERR_OK);
  EXPECT_EQ(EventRegisterCallbackFunction(ev, CallbackB, 0), (RTS_RESULT)ERR_PARAMETER) << "deleted";
}

// IEC code as the host runs it: functions that take one parameter block.
EVENT_POST_PARAM s_iecSeen;
// The address, not just the content, is kept, as it tells a copy of the record from the caller's
// own.
EVENT_POST_PARAM* s_iecSeenAt = nullptr;
void* s_iecInstance = nullptr;
extern "C" void IecCallbackFunction(EVENT_IEC_CALLBACK_PARAMS* p) {
  s_iecSeen = *p->pEventParam;
  s_iecSeenAt = p->pEventParam;
}
extern "C" void IecCallbackMethod(EVENT_IEC_METHOD_PARAMS* p) {
  s_iecInstance = p->pInstance;
  s_iecSeen = *p->pEventParam;
  s_iecSeenAt = p->pEventParam;
}
// The pointer to the method table has to come first. What follows is the block's own data, which
// the registration does not need.
struct IecFunctionBlock {
  RTS_VOID_FCTPTR* methods;
  int data;
};
RTS_VOID_FCTPTR s_iecMethods[] = {reinterpret_cast<RTS_VOID_FCTPTR>(IecCallbackMethod)};

TEST_F(CmpEventMgrRuntime, IecExportsRegisterCallFunctionsAndObjectsAndPost) {
  RTS_RESULT r;
  // The 99 at the end of the parameter blocks is no expected result, so the checks show that the
  // export filled it in.
  eventregistercallbackfunction2_struct fn{s_ev, reinterpret_cast<PF_EVENT_CALLBACK_FUNCTION>(IecCallbackFunction),
                                           (void*)"iec", 99};
  eventregistercallbackfunction2(&fn);
  ASSERT_EQ(fn.EventRegisterCallbackFunction2, ERR_OK);
  int record = 7;
  EVENT_POST_PARAM posted{0x10077, 0x77, 3, 4, &record, (void*)"caller's"};
  eventpost_struct post{s_ev, &posted, 99};
  eventpost(&post);
  EXPECT_EQ(post.EventPost, ERR_OK);
  ASSERT_NE(s_iecSeenAt, nullptr);
  // The callback saw another record than the one posted. Its user parameter was set to "iec" in
  // that copy, and the caller's text stayed as it was.
  EXPECT_NE(s_iecSeenAt, &posted);
  EXPECT_EQ(s_iecSeen.pParameter, &record);
  EXPECT_EQ(s_iecSeen.usParamId, 3);
  EXPECT_STREQ(static_cast<const char*>(s_iecSeen.pUserParameter), "iec");
  EXPECT_STREQ(static_cast<const char*>(posted.pUserParameter), "caller's") << "eventpost posts a copy";
  eventunregistercallbackfunction2_struct unfn{s_ev, fn.pfCallbackFunction, (void*)"iec", 99};
  eventunregistercallbackfunction2(&unfn);
  EXPECT_EQ(unfn.EventUnregisterCallbackFunction2, ERR_OK);

  IecFunctionBlock block{s_iecMethods, 5};
  eventregistercallback2_struct obj{s_ev, &block, (void*)"object", &r, nullptr};
  eventregistercallback2(&obj);
  ASSERT_EQ(r, ERR_OK);
  // Cleared so that the address left by the first post cannot satisfy the check after the second.
  s_iecSeenAt = nullptr;
  eventpost2_struct post2{s_ev, &posted, 99};
  eventpost2(&post2);
  EXPECT_EQ(s_iecInstance, &block);
  EXPECT_EQ(s_iecSeenAt, &posted) << "eventpost2 posts the caller's record";
  // No copy is made here, so the manager's user parameter replaces the caller's in the posted
  // record itself.
  EXPECT_STREQ(static_cast<const char*>(posted.pUserParameter), "object");
  eventregisteredcallbacks_struct count{s_ev, &r, 99};
  eventregisteredcallbacks(&count);
  EXPECT_EQ(count.EventRegisteredCallbacks, 1u);
  // An object callback is taken out by the handle its registration returned, not by function and
  // user parameter.
  eventunregistercallback_struct unobj{s_ev, obj.EventRegisterCallback2, 99};
  eventunregistercallback(&unobj);
  EXPECT_EQ(unobj.EventUnregisterCallback, ERR_OK);
  eventregisteredcallbacks(&count);
  EXPECT_EQ(count.EventRegisteredCallbacks, 0u);

  // The id is split in halves: 0x12345678 gives class 0x1234 and event 0x5678.
  eventgetclass_struct cls{0x12345678, 0};
  eventgetclass(&cls);
  EXPECT_EQ(cls.EventGetClass, 0x1234);
  eventgetevent_struct num{0x12345678, 0};
  eventgetevent(&num);
  EXPECT_EQ(num.EventGetEvent, 0x5678);
  // The fixture's event 0x10077 belongs to component 0x77. With 0x78 the pair is unknown and
  // nothing is posted.
  eventpostbyevent_struct byEvent{0x10077, 0x78, &posted, 99};
  eventpostbyevent(&byEvent);
  EXPECT_EQ(byEvent.EventPostByEvent, (RTS_RESULT)ERR_NO_OBJECT);
  RTS_VOID_FCTPTR found = nullptr;
  EXPECT_EQ(CMGetApi("EventRegisterCallback2", &found, CM_IMPORT_EXTERNAL_LIB_FUNCTION, nullptr, nullptr), ERR_OK);
  EXPECT_EQ(found, reinterpret_cast<RTS_VOID_FCTPTR>(eventregistercallback2));
}

// Posting tasks and a task that registers and removes callbacks all the
// time: every post completes and nothing is left behind.
std::atomic<long> s_concurrentCalls{0};
// Runs in four threads at once, hence the atomic counter.
void Counting(EVENT_POST_PARAM*) { s_concurrentCalls++; }

TEST_F(CmpEventMgrRuntime, ConcurrentPostsAndRegistrations) {
  std::atomic<bool> stop{false};
  ASSERT_EQ(EventRegisterCallbackFunction2(s_ev, Counting, 0, (void*)1), ERR_OK);
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; t++)
    posters.emplace_back([&] {
      while (!stop) EventPostArgs(s_ev, 1, 1, nullptr);
    });
  std::thread changer([&] {
    for (uintptr_t i = 0; !stop; i++) {
      // User parameters run from 2 to 9 and never meet the 1 registered above, so the changer
      // cannot remove the callback that has to remain.
      void* user = (void*)(2 + i % 8);
      if (EventRegisterCallbackFunction2(s_ev, Counting, 0, user) == ERR_OK)
        EventUnregisterCallbackFunction2(s_ev, Counting, user);
    }
  });
  struct timespec pause = {1, 0};
  nanosleep(&pause, nullptr);
  stop = true;
  // The threads have to end before the cycle and the count, as a running post could delay a
  // removal or the changer could still add an entry.
  for (std::thread& t : posters) t.join();
  changer.join();
  rt_.cycle();  // collects what was removed during the posts
  RTS_RESULT r;
  EXPECT_EQ(EventRegisteredCallbacks(s_ev, &r), 1u);
  EXPECT_GT(s_concurrentCalls.load(), 0);
}

}  // namespace
