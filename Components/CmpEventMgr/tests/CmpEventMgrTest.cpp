#include <gtest/gtest.h>

#include <vector>

#include "CmpEventMgr.h"

namespace {

std::vector<std::pair<int, void*>> s_calls;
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
  EXPECT_EQ(EventRegisterCallbackFunction2(ev, CallbackA, 0, &u1), ERR_DUPLICATE);
  ASSERT_EQ(EventRegisterCallbackFunction2(ev, CallbackA, 0, &u2), ERR_OK);
  ASSERT_EQ(EventRegisterCallbackFunction(ev, CallbackB, 0), ERR_OK);
  RTS_RESULT r;
  EXPECT_EQ(EventRegisteredCallbacks(ev, &r), 3u);
  int record = 5;
  ASSERT_EQ(EventPostArgs(ev, 1, 1, &record), ERR_OK);
  EXPECT_EQ(s_calls, (std::vector<std::pair<int, void*>>{{2, nullptr}, {1, &u2}, {1, &u1}}));
  EXPECT_EQ(EventUnregisterCallbackFunction2(ev, CallbackA, &u2), ERR_OK);
  EXPECT_EQ(EventUnregisterCallbackFunction2(ev, CallbackA, &u2), ERR_NO_OBJECT);
}

TEST_F(CmpEventMgrTest, CreateOpenAndLimits) {
  RTS_HANDLE ev = Create(0x10002, 0x77, 1);
  RTS_RESULT r;
  EXPECT_EQ(EventCreate(0x10002, 0x77, &r), RTS_INVALID_HANDLE);
  EXPECT_EQ(r, ERR_DUPLICATE);
  EXPECT_EQ(EventOpen(0x10002, 0x77, &r), ev);
  EXPECT_EQ(EventRegisterCallbackFunction(ev, CallbackA, 0), ERR_OK);
  EXPECT_EQ(EventRegisterCallbackFunction(ev, CallbackB, 0), ERR_OUT_OF_LIMITS);
  EXPECT_EQ(EventOpen(0x10003, 0x77, &r), RTS_INVALID_HANDLE);
  EXPECT_EQ(r, ERR_NO_OBJECT);
  EXPECT_EQ(EventDelete(reinterpret_cast<RTS_HANDLE>(0x1234)), ERR_PARAMETER);
  EXPECT_EQ(EventPost(RTS_INVALID_HANDLE, nullptr), ERR_PARAMETER);
}

TEST_F(CmpEventMgrTest, PlaceholderOfAnyProviderReceivesMatchingPosts) {
  RTS_RESULT r;
  RTS_HANDLE placeholder = EventOpen(0x1FFFF, EVT_ANY_PROVIDER, &r);
  ASSERT_EQ(r, ERR_OK);
  created_.push_back(placeholder);
  ASSERT_EQ(EventRegisterCallbackFunction(placeholder, CallbackB, 0), ERR_OK);
  RTS_HANDLE matching = Create(0x10007, 0x88);
  RTS_HANDLE other = Create(0x20007, 0x88);
  EventPostArgs(matching, 1, 1, nullptr);
  EventPostArgs(other, 1, 1, nullptr);
  EXPECT_EQ(s_calls.size(), 1u);
}

TEST_F(CmpEventMgrTest, CallbackThatUnregistersItselfIsNotCalledAgain) {
  s_selfEvent = Create(0x10004, 0x77);
  ASSERT_EQ(EventRegisterCallbackFunction(s_selfEvent, SelfRemoving, 0), ERR_OK);
  ASSERT_EQ(EventRegisterCallbackFunction(s_selfEvent, CallbackA, 0), ERR_OK);
  EventPostArgs(s_selfEvent, 1, 1, nullptr);
  EventPostArgs(s_selfEvent, 1, 1, nullptr);
  EXPECT_EQ(s_calls, (std::vector<std::pair<int, void*>>{{1, nullptr}, {3, nullptr}, {1, nullptr}}));
}

}  // namespace
