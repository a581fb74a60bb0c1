// IEC callbacks that fault: the exception ends only that callback, it is
// logged with the place of the fault, and the post goes on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AppAreaStandIn.h"
#include "CMTestRuntime.h"
#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "DeliberateFaults.h"
#include "SysExcept.h"
#include "SysOut.h"

namespace {

// Names in the order the callbacks ran. The two faulting callbacks add nothing, so a gap in the
// list is what shows that they were called and cut short.
std::vector<std::string> g_calls;

void Native(EVENT_POST_PARAM* p) { g_calls.push_back(static_cast<const char*>(p->pUserParameter)); }

// IEC code: a callback function and the method of a callback object that
// fault, and one that works.
extern "C" void FaultingIecFunction(EVENT_IEC_CALLBACK_PARAMS*) { ReadAt(0x40); }
extern "C" void FaultingIecMethod(EVENT_IEC_METHOD_PARAMS*) { IllegalInstruction(); }
extern "C" void WorkingIecFunction(EVENT_IEC_CALLBACK_PARAMS* p) {
  g_calls.push_back(std::string("iec ") + static_cast<const char*>(p->pEventParam->pUserParameter));
}
RTS_VOID_FCTPTR s_faultingMethods[] = {reinterpret_cast<RTS_VOID_FCTPTR>(FaultingIecMethod)};
// An object callback is reached through the table its first member points to, so one pointer to a
// one-entry table is enough.
struct IecFunctionBlock {
  RTS_VOID_FCTPTR* methods;
} s_faultingObject{s_faultingMethods};

// The cast hides the real signature. The callback must therefore be registered with the IEC
// argument set to 1, or it would be handed a parameter block of the wrong type.
PF_EVENT_CALLBACK_FUNCTION AsCallback(void (*f)(EVENT_IEC_CALLBACK_PARAMS*)) {
  return reinterpret_cast<PF_EVENT_CALLBACK_FUNCTION>(f);
}

class IecCallbackFaults : public ::testing::Test {
 protected:
  IecCallbackFaults()
      : rt_({CMP_ROW(SysOut), CMP_ROW(CmpMemPool), CMP_ROW(CmpLog), CMP_ROW(CmpEventMgr), CMP_ROW(SysExcept),
             APP_AREA_STAND_IN_ROW}) {
    g_calls.clear();
    ev_ = EventCreate(0x10077, 0x77, nullptr);
    // Called newest first: the native callbacks around the IEC ones.
    EXPECT_EQ(EventRegisterCallbackFunction2(ev_, Native, 0, (void*)"last"), ERR_OK);
    EXPECT_EQ(EventRegisterCallbackFunction2(ev_, AsCallback(WorkingIecFunction), 1, (void*)"works"), ERR_OK);
    EXPECT_EQ(EventRegisterCallbackFunction2(ev_, AsCallback(FaultingIecFunction), 1, (void*)"function"), ERR_OK);
    // Starts as a failure, so the check below passes only if the export wrote its result.
    RTS_RESULT result = ERR_FAILED;
    eventregistercallback2_struct object{ev_, &s_faultingObject, (void*)"object", &result, nullptr};
    eventregistercallback2(&object);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(EventRegisterCallbackFunction2(ev_, Native, 0, (void*)"first"), ERR_OK);
  }
  // The destructor body runs before the members are destroyed, so the event is deleted while rt_
  // still exists.
  ~IecCallbackFaults() override { EventDelete(ev_); }

  CMTestRuntime rt_;
  RTS_HANDLE ev_ = RTS_INVALID_HANDLE;
};

TEST_F(IecCallbackFaults, AFaultingCallbackIsLoggedAndThePostGoesOn) {
  // The log is not cleared between the posts, so its count must equal the post's number. The
  // second round shows that a fault leaves the callback registered.
  for (int post = 1; post <= 2; post++) {
    EXPECT_EQ(EventPostArgs(ev_, 1, 1, nullptr), ERR_OK);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"first", "iec works", "last"})) << "post " << post;
    g_calls.clear();
    EXPECT_EQ(CMTestLogCount("IEC callback function exception caught: cmpId=0x77, eventId=0x10077, area=0, offset=0"),
              post);
    EXPECT_EQ(CMTestLogCount("IEC callback exception caught: cmpId=0x77, eventId=0x10077, area=0, offset=0"), post);
  }
  rt_.cycle();
}

TEST_F(IecCallbackFaults, TheLogNamesTheAreaAndOffsetOfTheFault) {
  const RTS_UINTPTR method = reinterpret_cast<RTS_UINTPTR>(FaultingIecMethod);
  // The area starts 0x40 bytes before the method, so a fault in the method's first 0x40 bytes has
  // an offset from 0x40 to 0x7F.
  AppAreaStandInPlace("Plant", reinterpret_cast<const void*>(method - 0x40), 0x1000, 2);
  EXPECT_EQ(EventPostArgs(ev_, 1, 1, nullptr), ERR_OK);
  bool found = false;
  for (const LOG_ENTRY& entry : CMTestLogEntries()) {
    const std::string text = entry.szInfo;
    if (text.find("IEC callback exception caught: cmpId=0x77, eventId=0x10077, area=2, offset=") != 0) continue;
    found = true;
    const unsigned long offset = std::stoul(text.substr(text.rfind('=') + 1));
    EXPECT_GE(offset, 0x40u) << "inside the method";
    EXPECT_LT(offset, 0x80u);
    EXPECT_EQ(entry.iClassId, LOG_EXCEPTION);
    EXPECT_EQ(entry.iErrorId, ERR_EXCEPTION);
    EXPECT_EQ(entry.iInfoId, 2);
    EXPECT_EQ(entry.CmpId, CMPID_CmpEventMgr);
  }
  // Without this the test would pass when no entry matched, since the loop would check nothing.
  EXPECT_TRUE(found);
}

}  // namespace
