// IEC jobs of real IEC code (the test application Faults, loaded at its
// areas): a job whose IEC function faults ends with ASYNC_STATE_EXCEPTION,
// and its exception callback learns the application area and the offset of
// the faulting code; the task goes on with its next job.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "AppAreaStandIn.h"
#include "CMTestRuntime.h"
#include "CmpAsyncMgr.h"
#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "Eventually.h"
#include "Faults.h"
#include "IecTestImage.h"
#include "SysCpuHandling.h"
#include "SysCpuMultiCore.h"
#include "SysEvent.h"
#include "SysExcept.h"
#include "SysInternalLib.h"
#include "SysOut.h"
#include "SysSem.h"
#include "SysTask.h"
#include "SysTime.h"

namespace {

#define IEC_JOB_ROWS                                                                                                   \
  CMP_ROW(SysCpuHandling), CMP_ROW(SysOut), CMP_ROW(SysSem), CMP_ROW(SysTime), CMP_ROW(SysEvent), CMP_ROW(CmpMemPool), \
      CMP_ROW(CmpEventMgr), CMP_ROW(SysExcept), CMP_ROW(SysInternalLib), CMP_ROW(SysTask), CMP_ROW(SysCpuMultiCore),   \
      APP_AREA_STAND_IN_ROW, CMP_ROW(CmpAsyncMgr)

// Filled by the callback in the job task and read by the test's thread. The plain fields need no
// lock because the atomic counter is raised after them: a reader that sees calls at 1 also sees
// the values.
struct Seen {
  std::atomic<int> calls{0};
  RTS_UI32 ulException = 0, ulArea = 0, ulOffset = 0;
};
Seen s_seen;
void OnException(RTS_HANDLE, RTS_UI32, RTS_UI32 ulException, RTS_UI32 ulArea, RTS_UI32 ulOffset) {
  s_seen.ulException = ulException;
  s_seen.ulArea = ulArea;
  s_seen.ulOffset = ulOffset;
  s_seen.calls++;
}

// The job manager writes the state from another task, so the polling loops need an atomic read; a
// plain one could be kept in a register and never change.
RTS_UI32 Load(const RTS_UI32& state) { return __atomic_load_n(&state, __ATOMIC_ACQUIRE); }

TEST(AsyncMgrIecJobs, AFaultingIecJobReportsItsAreaAndOffset) {
  CMTestRuntime rt({IEC_JOB_ROWS});
  ASSERT_EQ(rt.result(), ERR_OK);
  IecTestImage image;
  ASSERT_TRUE(image.Load(IEC_FAULTS_IMAGE));
  const iecimage::Area& code = image.CodeArea();
  // Places the area at the link address, the same base from which the expected offset is computed
  // below.
  AppAreaStandInPlace("Faults", reinterpret_cast<const void*>(code.linkAddress), static_cast<RTS_UI32>(code.size),
                      static_cast<RTS_UI16>(code.index));

  RTS_UI32 faultyState = 99, sumState = 99, handle = 0;
  // Both jobs use this record, so they share one job task and run in turn: once the second is
  // done, the first has ended and its callback has run.
  ASYNC_TASK_INFO info{nullptr, 150, 0, nullptr, 0};
  ASYNC_JOB_DESC faulty{reinterpret_cast<void*>(image.Function("FaultsReadNull")),
                        nullptr,
                        nullptr,
                        &faultyState,
                        1,
                        ASYNC_JOB_TYPE_TASK,
                        0,
                        &info,
                        {0, 0},
                        OnException,
                        &handle,
                        nullptr};
  ASSERT_EQ(AsyncAdd2(&faulty), ERR_OK);
  RTS_RESULT result = ERR_FAILED;
  AsyncAddJob(reinterpret_cast<void*>(image.Function("FaultsAdd")), nullptr, nullptr, &sumState, 1, ASYNC_JOB_TYPE_TASK,
              0, &info, &result);
  ASSERT_EQ(result, ERR_OK);
  ASSERT_TRUE(Eventually([&] { return Load(sumState) == ASYNC_STATE_DONE; })) << "the task went on";
  EXPECT_EQ(Load(faultyState), ASYNC_STATE_EXCEPTION);
  ASSERT_EQ(s_seen.calls, 1);
  EXPECT_EQ(s_seen.ulException, RTSEXCPT_ACCESS_VIOLATION);
  EXPECT_EQ(s_seen.ulArea, code.index);
  // The function's offset in its area. The faulting instruction lies somewhere behind the entry,
  // so a range of 64 bytes is accepted: for a start of 0x200, offsets 0x200 to 0x23F.
  const RTS_UINTPTR start =
      reinterpret_cast<RTS_UINTPTR>(image.Address("FaultsReadNull")) - static_cast<RTS_UINTPTR>(code.linkAddress);
  EXPECT_GE(s_seen.ulOffset, start);
  EXPECT_LT(s_seen.ulOffset, start + 64) << "the offset names the faulting code";
}

}  // namespace
