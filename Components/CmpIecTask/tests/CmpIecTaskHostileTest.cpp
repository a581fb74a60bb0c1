// Descriptions that compiled code hands to __sys__setup__tasks, as a table
// of hostile cases: each is refused with exception 37, the application goes
// into that exception with its task creation failed, no task is created and
// nothing outside the application's areas is read or changed.
#include <sys/mman.h>

#include <algorithm>
#include <functional>

#include "IecTaskTestRuntime.h"

namespace {

// A page that is not mapped: whatever reads it faults.
void* const kUnmapped = reinterpret_cast<void*>(uintptr_t{0x45F00000});

// What a case changes in a valid description laid out in the application's
// scratch room, and whether it moves the record's array or application name.
struct Layout {
  IEC_TASK_DESC* desc;
  IEC_TASK_DESC** array;
  const char* appName;
  RTS_I16 count;
};

// Loads the BusyWait image without running its download POU, so no task exists when a test begins.
// Each test builds its own descriptions inside the application's memory and passes them in through
// SetUpTasks.
class HostileDescription : public IecTaskTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(busy_.Load("BusyWait", IEC_BUSY_IMAGE));
    variables_ = busy_.Symbol<BUSY_VARIABLES>("g_busy");
    template_ = busy_.Symbol<IEC_TASK_DESC>("g_busyTask");
    appName_ = busy_.Symbol<const char>("__iec_application_name");
    ASSERT_NE(appName_, nullptr);
    void* base = nullptr;
    RTS_UI32 size = 0;
    ASSERT_EQ(AppGetAreaPointerAndSize(busy_.app(), 1, &base, &size), ERR_OK);
    // One past the last byte of the data area. Cases subtract from it to place names, arrays and
    // histograms right against the end of the area.
    dataEnd_ = static_cast<RTS_UI8*>(base) + size;
    ASSERT_EQ(AppGetAreaPointerAndSize(busy_.app(), 2, &base, &size), ERR_OK);
    retain_ = static_cast<RTS_UI8*>(base);
    ASSERT_TRUE(busy_.app()->ausAreaType[2] & APP_AREA_TYPE_RETAIN);
    // The retain case depends on this: an entry function there lies inside the application, so it
    // can only be refused because the area holds no code.
    ASSERT_FALSE(busy_.app()->ausAreaType[2] & APP_AREA_TYPE_CODE) << "a data area: without the code bit";
  }
  // A valid description, its name and a one-entry array in the scratch room.
  Layout Valid(unsigned slot = 0) {
    // Each slot takes 512 bytes: the description at 0, the array at 224 and the name at 256. Slot
    // 2 thus starts at byte 1024. The description must stay within 224 bytes, because the array
    // entry is written after it and would otherwise overwrite its end.
    auto* scratch = reinterpret_cast<RTS_UI8*>(variables_->aullScratch) + slot * 512;
    auto* desc = reinterpret_cast<IEC_TASK_DESC*>(scratch);
    *desc = *template_;
    char* name = reinterpret_cast<char*>(scratch + 256);
    snprintf(name, 32, "Task%u", slot);
    desc->pszName = name;
    auto** array = reinterpret_cast<IEC_TASK_DESC**>(scratch + 224);
    array[0] = desc;
    return Layout{desc, array, appName_, 1};
  }
  void SetUpTasks(const Layout& layout) {
    // The record itself lies on the test's stack; the cases vary only what it points to and the
    // count. layout.desc is not read here, so a caller that fills the array itself may leave it
    // null.
    sys__setup__tasks_struct record{0, layout.count, layout.appName, layout.array};
    __sys__setup__tasks(&record);
  }
  // Must run after each case: a state left over from the case before would let the next check for
  // failed task creation pass without a new refusal.
  void Recover() { AppClearOperatingState(busy_.app(), APP_OP_STATE_EXCEPTION | APP_OP_STATE_TASK_CREATION_FAILED); }

  LoadedApp busy_;
  BUSY_VARIABLES* variables_ = nullptr;
  IEC_TASK_DESC* template_ = nullptr;
  const char* appName_ = nullptr;
  RTS_UI8* dataEnd_ = nullptr;
  RTS_UI8* retain_ = nullptr;
};

// A real function of the test program. Its address can be executed, so the case is decided by
// where the function lies and not by a fault on calling it.
void OutsideFunction(void*) {}

TEST_F(HostileDescription, EachIsRefusedWithExceptionThirtySevenAndNoTask) {
  // Memory of the test, outside every area: a description, a histogram and
  // an array, which the runtime would write or follow if it took them.
  IEC_TASK_DESC outsideDesc = *template_;
  IEC_JITTER_ENTRY outsideHistogram[4] = {};
  IEC_TASK_DESC* outsideArray[1] = {&outsideDesc};
  IEC_TASK_GROUP_DESC outsideGroup{0, nullptr, IEC_TASK_GROUP_BIND_NONE, 0, nullptr};
  // The outside description is a copy of the valid template, so its place is the only thing wrong
  // with it. This snapshot shows after the loop whether the runtime wrote a status or any other
  // field into it.
  const IEC_TASK_DESC outsideBefore = outsideDesc;

  struct Case {
    const char* what;
    std::function<void(Layout&)> change;
  } cases[] = {
      {"version 6", [](Layout& l) { l.desc->ulVersion = 6; }},
      {"kind 5", [](Layout& l) { l.desc->iKind = 5; }},
      {"kind -1", [](Layout& l) { l.desc->iKind = -1; }},
      {"priority 256", [](Layout& l) { l.desc->iPriority = 256; }},
      {"priority -1", [](Layout& l) { l.desc->iPriority = -1; }},
      {"watchdog byte 2", [](Layout& l) { l.desc->bWatchdog = 2; }},
      {"profiling byte 2", [](Layout& l) { l.desc->bProfiling = 2; }},
      {"watchdog byte -1", [](Layout& l) { l.desc->bWatchdog = -1; }},
      {"entry 0", [](Layout& l) { l.desc->pfEntry = nullptr; }},
      {"entry in the data area", [&](Layout& l) { l.desc->pfEntry = reinterpret_cast<IEC_FUNCTION>(variables_); }},
      {"entry in the retain area", [&](Layout& l) { l.desc->pfEntry = reinterpret_cast<IEC_FUNCTION>(retain_); }},
      {"entry outside the areas", [](Layout& l) { l.desc->pfEntry = OutsideFunction; }},
      {"name 0", [](Layout& l) { l.desc->pszName = nullptr; }},
      {"name outside the areas", [](Layout& l) { l.desc->pszName = static_cast<const char*>(kUnmapped); }},
      {"name not ended inside its area",
       [&](Layout& l) {
         // Fills the last 16 bytes of the area without a terminating 0. A search for the end of
         // the name has to stop at the area's end instead of running on behind it.
         memset(dataEnd_ - 16, 'A', 16);
         l.desc->pszName = reinterpret_cast<const char*>(dataEnd_ - 16);
       }},
      {"histogram outside the areas",
       [&](Layout& l) {
         // The count matches the outside array, so only the address is wrong. All its bounds are
         // 0, the state in which the runtime fills in bounds of its own, so a histogram taken by
         // mistake would show up as a changed bound after the loop.
         l.desc->usNumJitterEntries = 4;
         l.desc->pJitterHistogram = outsideHistogram;
       }},
      {"histogram beyond the end of its area",
       [&](Layout& l) {
         l.desc->usNumJitterEntries = 4;
         // Two of the four entries fit before the end and two lie behind it. The start address is
         // valid, so a check that looks only at the start would accept this histogram.
         l.desc->pJitterHistogram = reinterpret_cast<IEC_JITTER_ENTRY*>(dataEnd_ - 2 * sizeof(IEC_JITTER_ENTRY));
       }},
      {"event condition outside the code",
       [&](Layout& l) {
         l.desc->iKind = IEC_TASK_KIND_EVENT;
         // The address belongs to the application but to its data, so lying inside some area is
         // not enough for a condition function.
         l.desc->pfEventCondition = reinterpret_cast<IEC_FUNCTION>(variables_);
       }},
      {"external event name outside the areas",
       [](Layout& l) {
         l.desc->iKind = IEC_TASK_KIND_EXTERNAL_EVENT;
         l.desc->pszExternalEvent = static_cast<const char*>(kUnmapped);
       }},
      {"task group outside the areas",
       [&](Layout& l) {
         l.desc->ulVersion = 4;
         l.desc->pTaskGroup = &outsideGroup;
       }},
      {"description outside the areas", [&](Layout& l) { l.array[0] = &outsideDesc; }},
      {"array outside the areas", [&](Layout& l) { l.array = outsideArray; }},
      {"array reaching beyond its area",
       [&](Layout& l) {
         // The last pointer of the area holds a valid description, and the count of 2 puts the
         // second element just behind the end. Only the check of the array's whole length can
         // refuse it.
         l.array = reinterpret_cast<IEC_TASK_DESC**>(dataEnd_ - sizeof(IEC_TASK_DESC*));
         l.array[0] = l.desc;
         l.count = 2;
       }},
      {"application name outside the areas", [](Layout& l) { l.appName = static_cast<const char*>(kUnmapped); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from a fresh description in slot 0, so a field changed by one case does
    // not reach the next.
    Layout layout = Valid();
    c.change(layout);
    // Has to exist before the call, or the exception raised during the setup would not be
    // recorded.
    ExceptionRecorder exceptions;
    SetUpTasks(layout);
    const std::vector<RTS_UI32> codes = exceptions.codes();
    EXPECT_NE(std::find(codes.begin(), codes.end(), RTSEXCPT_IEC_TASK_CONFIG_ERROR), codes.end());
    EXPECT_EQ(IecTaskGetNumOfTasks(busy_.app(), nullptr), 0);
    // Only the case with the foreign application name takes the other branch. Without a name no
    // application can be found to carry the exception, so the log entry is checked instead.
    if (layout.appName == appName_) {
      EXPECT_EQ(Watch(busy_.app()->ulExceptionCode), RTSEXCPT_IEC_TASK_CONFIG_ERROR);
      EXPECT_TRUE(AppTestOperatingState(busy_.app(), APP_OP_STATE_TASK_CREATION_FAILED, nullptr));
    } else {
      EXPECT_TRUE(CMTestLogContains("No application [<app>unknown</app>] found for __sys__setup__tasks"));
    }
    Recover();
  }
  EXPECT_EQ(memcmp(&outsideDesc, &outsideBefore, sizeof outsideDesc), 0) << "the outside description was not touched";
  for (const IEC_JITTER_ENTRY& e : outsideHistogram) EXPECT_EQ(e.usUpperBound, 0u) << "nor the outside histogram";
  EXPECT_EQ(outsideArray[0], &outsideDesc);

  // A valid description next to a refused one: its task is created, but
  // scheduling is not enabled for a set that failed.
  Layout valid = Valid(1);
  Layout refused = Valid(2);
  // Outside the accepted range, as the cases for -1 and 256 show. Everything else in the
  // description is valid, including its name Task2, which the log check below looks for.
  refused.desc->iPriority = 300;
  // Counted in pointers, not bytes: with 8-byte pointers this is byte 8000, well clear of slots 1
  // and 2, which end at byte 1536.
  IEC_TASK_DESC** both = reinterpret_cast<IEC_TASK_DESC**>(variables_->aullScratch) + 1000;
  both[0] = valid.desc;
  both[1] = refused.desc;
  SetUpTasks(Layout{nullptr, both, appName_, 2});
  IEC_TASK* task = OnlyTask(busy_.app());
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->pTaskDesc, valid.desc);
  // The valid description alone is not enough to get cycles: its task object exists, but the
  // failure of its neighbour keeps it from being scheduled.
  EXPECT_TRUE(Watch(task->ulFlags) & IECTASK_FLAG_SCHEDULING_DISABLED);
  EXPECT_TRUE(Status(valid.desc) & IEC_TASK_STATUS_OS_TASK_NOT_RUNNING) << "its operating-system task never ran";
  EXPECT_TRUE(AppTestOperatingState(busy_.app(), APP_OP_STATE_TASK_CREATION_FAILED, nullptr));
  EXPECT_TRUE(CMTestLogContains("Creating Iec task: App=[<app>BusyWait</app>], Task=[<task>Task2</task>]"));
}

TEST_F(HostileDescription, AHistogramWithoutBoundsGetsThemOnlyInsideTheAreas) {
  Layout layout = Valid();
  // Byte 4096 lies clear of slot 0. The entries are not filled in here, so the test relies on the
  // scratch room still being 0 at this place.
  auto* histogram = reinterpret_cast<IEC_JITTER_ENTRY*>(reinterpret_cast<RTS_UI8*>(variables_->aullScratch) + 4096);
  layout.desc->usNumJitterEntries = 3;
  layout.desc->pJitterHistogram = histogram;
  SetUpTasks(layout);
  ASSERT_NE(OnlyTask(busy_.app()), nullptr);
  // The bounds go up in steps of 50, so entry i gets 50 × (i + 1); the third one gets 150.
  EXPECT_EQ(histogram[0].usUpperBound, 50u);
  EXPECT_EQ(histogram[1].usUpperBound, 100u);
  EXPECT_EQ(histogram[2].usUpperBound, 150u);
}

}  // namespace
