// The task list and the slot lists: order by priority with the newer of
// equal priority first, the smallest free index, slot POUs in slot order
// and their calls by slot range, names read only within their fields, the
// jitter histogram, pseudo task records, and lists walked by tasks while
// other tasks change them.
#include <sys/mman.h>

#include <thread>

#include "CmpIecTaskInternal.h"
#include "IecTaskTestRuntime.h"

namespace {

using namespace std::chrono_literals;

// Creates tasks directly with IecTaskCreate instead of through a setup record. Descriptions and
// names are laid out one after another in the application's scratch room, because the runtime
// keeps pointing at them for as long as the task exists.
class TaskList : public IecTaskTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(busy_.Load("BusyWait", IEC_BUSY_IMAGE));
    variables_ = busy_.Symbol<BUSY_VARIABLES>("g_busy");
    template_ = *busy_.Symbol<IEC_TASK_DESC>("g_busyTask");
    // The template is a copy, so the entry is exchanged only for tasks made by this fixture;
    // g_busyTask in the image keeps its own.
    template_.pfEntry = reinterpret_cast<IEC_FUNCTION>(busy_.Function("BusyQuickEntry"));
  }
  // A description of a task that returns at once, with its name, in the
  // application's scratch room.
  IEC_TASK_DESC* Desc(const std::string& name, RTS_I16 priority) {
    // Room is handed out in steps of 256 bytes and never taken back, not even when a task is
    // deleted. The third description of a test starts at byte 512, and a test can make at most
    // BUSY_SCRATCH_SIZE / 256 of them.
    auto* room = reinterpret_cast<RTS_UI8*>(variables_->aullScratch) + used_;
    used_ += 256;
    EXPECT_LE(used_, BUSY_SCRATCH_SIZE);
    auto* desc = reinterpret_cast<IEC_TASK_DESC*>(room);
    *desc = template_;
    desc->iPriority = priority;
    // The name shares the 256 bytes with the description in front of it, so name and terminator
    // have to fit into what the description leaves.
    char* text = reinterpret_cast<char*>(room + sizeof(IEC_TASK_DESC));
    memcpy(text, name.c_str(), name.size() + 1);
    desc->pszName = text;
    return desc;
  }
  IEC_TASK* Create(const std::string& name, RTS_I16 priority) {
    RTS_RESULT result = ERR_FAILED;
    IEC_TASK* task = IecTaskGetDesc(IecTaskCreate(busy_.app(), Desc(name, priority), &result));
    EXPECT_EQ(result, ERR_OK) << name;
    return task;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (IEC_TASK* t : Tasks(busy_.app())) names.push_back(t->pTaskDesc->pszName);
    return names;
  }
  // A task id carries the application's iId in its upper 16 bits and the task's index within that
  // application in the lower 16.
  RTS_UI32 Index(const IEC_TASK* t) const { return t->ulTaskId & 0xFFFFu; }

  LoadedApp busy_;
  BUSY_VARIABLES* variables_ = nullptr;
  IEC_TASK_DESC template_{};
  size_t used_ = 0;
};

TEST_F(TaskList, TasksAreListedByPriorityTheNewerOfEqualPriorityFirst) {
  Create("A", 5);
  Create("B", 5);
  Create("C", 1);
  Create("D", 9);
  Create("E", 5);
  // B goes in front of A, C with priority 1 to the head, D with 9 to the end, and E in front of B,
  // as the newest of priority 5.
  EXPECT_EQ(Names(), (std::vector<std::string>{"C", "E", "B", "A", "D"}));
  EXPECT_EQ(IecTaskGetNumOfTasks(busy_.app(), nullptr), 5);
}

TEST_F(TaskList, ANewTaskTakesTheSmallestFreeIndexOfItsApplication) {
  IEC_TASK* a = Create("A", 1);
  IEC_TASK* b = Create("B", 1);
  IEC_TASK* c = Create("C", 1);
  EXPECT_EQ(Index(a), 0u);
  EXPECT_EQ(Index(b), 1u);
  EXPECT_EQ(Index(c), 2u);
  EXPECT_EQ(a->ulTaskId >> 16, static_cast<RTS_UI32>(busy_.app()->iId));
  // Leaves 0 and 2 in use. D must therefore get 1, and E, finding 0 to 2 taken, gets 3.
  ASSERT_EQ(IecTaskDelete(b, IECTASK_DEFAULT_TIMEOUT), ERR_OK);
  IEC_TASK* d = Create("D", 1);
  EXPECT_EQ(Index(d), 1u) << "the index B left";
  EXPECT_EQ(Index(Create("E", 1)), 3u);
  EXPECT_EQ(IecTaskGetById(d->ulTaskId, nullptr), d);
  EXPECT_EQ(IecTaskGetByIndex(busy_.app(), 1, nullptr), d);
  RTS_RESULT result = ERR_OK;
  EXPECT_EQ(IecTaskGetByIndex(busy_.app(), 7, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_NO_OBJECT);
  EXPECT_EQ(IecTaskGetByName("BusyWait", "D", nullptr), d);
  EXPECT_EQ(IecTaskGetByName("busywait", "D", nullptr), RTS_INVALID_HANDLE) << "names compare exactly";
}

// Native slot POUs that record their calls.
std::vector<std::string> g_calls;
// The list of calls has no lock, so POUs that record into it must run in the test's own thread.
// The tests see to that by calling __sys__rts__cycle__2 themselves.
void PouA(RTS_HANDLE) { g_calls.push_back("A"); }
void PouB(RTS_HANDLE) { g_calls.push_back("B"); }
void PouC(RTS_HANDLE) { g_calls.push_back("C"); }
// Registering, deactivating and removing identify an entry by its slot and this pointer, so the
// same function has to be passed each time.
RTS_VOID_FCTPTR Fn(void (*pou)(RTS_HANDLE)) { return reinterpret_cast<RTS_VOID_FCTPTR>(pou); }

TEST_F(TaskList, SlotPousAreCalledInSlotOrderWithinTheRangeAsked) {
  IEC_TASK* task = Create("T", 1);
  // Slot 20 is registered before slot 10, so calling A first can only come from the order of slots
  // and not from the order of registration.
  ASSERT_EQ(IecTaskRegisterSlotPou(task, 20, Fn(PouB), 0), ERR_OK);
  ASSERT_EQ(IecTaskRegisterSlotPou(task, 10, Fn(PouA), 0), ERR_OK);
  ASSERT_EQ(IecTaskRegisterSlotPou(task, 20, Fn(PouC), 0), ERR_OK);
  ASSERT_EQ(IecTaskRegisterSlotPou(task, 10, Fn(PouA), 0), ERR_OK) << "the same slot and function again";
  struct Case {
    RTS_I32 first, last;
    std::vector<std::string> calls;
  } cases[] = {
      {0, 100, {"A", "B", "C"}},  // a later entry of an equal slot after the earlier one
      {10, 10, {"A"}},            // both ends count
      {11, 20, {"B", "C"}},
      {21, 100, {}},
      {20, 10, {}},  // first above last
      {-100, 9, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << ".." << c.last);
    g_calls.clear();
    sys__rts__cycle__2_struct record{c.first, c.last, task};
    __sys__rts__cycle__2(&record);
    EXPECT_EQ(g_calls, c.calls);
  }

  // The last argument is the IEC flag, given as 0 when B was registered. Deactivating compares it
  // too, so the same slot and function with flag 1 match nothing.
  EXPECT_EQ(IecTaskDeactivateSlotPou(task, 20, Fn(PouB), 1), ERR_NO_OBJECT) << "another IEC flag";
  EXPECT_EQ(IecTaskDeactivateSlotPou(task, 20, Fn(PouB), 0), ERR_OK);
  g_calls.clear();
  sys__rts__cycle__2_struct all{0, 100, task};
  __sys__rts__cycle__2(&all);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"A", "C"}));
  // The entry was only passed over, not removed. Registering it again revives it in its old place:
  // the last walk still gives B before C, where a newly added entry would have come after C.
  ASSERT_EQ(IecTaskRegisterSlotPou(task, 20, Fn(PouB), 0), ERR_OK) << "active again";
  EXPECT_EQ(IecTaskUnregisterSlotPou(task, 10, Fn(PouA)), ERR_OK);
  // Although A was registered twice, one removal was enough: the second registration added no
  // entry of its own.
  EXPECT_EQ(IecTaskUnregisterSlotPou(task, 10, Fn(PouA)), ERR_NO_OBJECT);
  g_calls.clear();
  __sys__rts__cycle__2(&all);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"B", "C"}));

  // A handle that is no task is the caller's configuration error.
  ExceptionRecorder exceptions;
  // The address of the other record can be read but belongs to no task, so the runtime has to
  // notice that by itself instead of relying on a fault.
  sys__rts__cycle__2_struct stray{0, 100, &all};
  __sys__rts__cycle__2(&stray);
  EXPECT_EQ(exceptions.codes(), std::vector<RTS_UI32>{RTSEXCPT_IEC_TASK_CONFIG_ERROR});
}

// A record whose last bytes lie right before a page that is not mapped.
template <typename Record>
class RecordBeforeAGap {
 public:
  RecordBeforeAGap() {
    // mprotect needs an address on a page boundary, so this relies on pages of 4096 bytes. The
    // destructor unmaps the same two pages and has to use the same size.
    const size_t page = 4096;
    base_ = static_cast<RTS_UI8*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_ + page, page, PROT_NONE);
    // Puts the end of the record on the page boundary: one of 200 bytes would start at offset
    // 3896. Reading one byte too many then faults instead of passing unnoticed.
    record_ = reinterpret_cast<Record*>(base_ + page - sizeof(Record));
    memset(record_, 0, sizeof(Record));
  }
  ~RecordBeforeAGap() { munmap(base_, 2 * 4096); }
  // A copy would unmap the same pages a second time.
  RecordBeforeAGap(const RecordBeforeAGap&) = delete;
  RecordBeforeAGap& operator=(const RecordBeforeAGap&) = delete;
  Record* operator->() { return record_; }
  Record* get() { return record_; }

 private:
  RTS_UI8* base_ = nullptr;
  Record* record_ = nullptr;
};

TEST_F(TaskList, TheNamesOfTheSlotRecordsAreReadOnlyWithinTheirFields) {
  // A task whose name fills the whole field, without an end.
  const std::string fifty(IEC_SLOT_NAME_SIZE, 'N');
  // Create stores the name with its terminator in the description; the slot records below carry
  // the same characters without one. The two match only if the runtime ends the name at the size
  // of the field.
  IEC_TASK* task = Create(fifty, 1);
  const RTS_VOID_FCTPTR quick = busy_.Function("BusyQuickEntry");

  sys__register__slot__pou_struct reg{};
  memcpy(reg.szTask, fifty.data(), IEC_SLOT_NAME_SIZE);
  memcpy(reg.szApplication, "BusyWait", sizeof "BusyWait");
  reg.iSlot = 7;
  reg.pfPou = reinterpret_cast<IEC_FUNCTION>(quick);
  // A value the call does not return here, so ERR_OK below must have been written by the call.
  reg.Result = 0xFFFFFFFFu;
  __sys__register__slot__pou(&reg);
  EXPECT_EQ(reg.Result, ERR_OK);

  RecordBeforeAGap<sys__rts__cycle_struct> cycle;
  cycle->iFirstSlot = 0;
  cycle->iLastSlot = 10;
  memcpy(cycle->szTask, fifty.data(), IEC_SLOT_NAME_SIZE);
  memcpy(cycle->szApplication, "BusyWait", sizeof "BusyWait");
  __sys__rts__cycle(cycle.get());
  // The task has the same function as its entry. The exact count therefore also depends on the
  // task running no cycles of its own during this test.
  EXPECT_EQ(Watch(variables_->ulQuickCalls), 1u) << "the IEC function of the slot was called";

  // An application name that fills its field up to the gap: read within it,
  // it names no application.
  memset(cycle->szApplication, 'A', IEC_SLOT_NAME_SIZE);
  __sys__rts__cycle(cycle.get());
  EXPECT_EQ(Watch(variables_->ulQuickCalls), 1u);

  // Unknown names and code from outside the application are refused.
  sys__register__slot__pou_struct unknown = reg;
  // Copies the terminator too. The field then holds Other, a 0 and the leftover letters \"it\" of
  // BusyWait, and only the part before the 0 counts as the name.
  memcpy(unknown.szApplication, "Other", sizeof "Other");
  __sys__register__slot__pou(&unknown);
  EXPECT_EQ(unknown.Result, ERR_FAILED);
  sys__register__slot__pou_struct outside = reg;
  // The same native function is accepted by IecTaskRegisterSlotPou in other tests. The entry point
  // for compiled code is stricter and takes only functions from the application's own code.
  outside.pfPou = reinterpret_cast<IEC_FUNCTION>(PouA);
  __sys__register__slot__pou(&outside);
  EXPECT_EQ(outside.Result, ERR_PARAMETER);
  // Removing reports an unknown application with another code than registering does: ERR_PARAMETER
  // instead of ERR_FAILED.
  __sys__unregister__slot__pou(&unknown);
  EXPECT_EQ(unknown.Result, ERR_PARAMETER);
  __sys__unregister__slot__pou(&reg);
  EXPECT_EQ(reg.Result, ERR_OK);
  // The field was overwritten with A's above. With that name no application would be found, and
  // the unchanged count would prove nothing about the removal.
  memcpy(cycle->szApplication, "BusyWait", sizeof "BusyWait");
  __sys__rts__cycle(cycle.get());
  EXPECT_EQ(Watch(variables_->ulQuickCalls), 1u) << "unregistered";
  EXPECT_NE(task, nullptr);
}

// A description with a histogram of the given bounds.
struct Histogram {
  IEC_TASK_DESC desc{};
  std::vector<IEC_JITTER_ENTRY> entries;
  // The description points into the vector, so its address is taken only after the last entry is
  // added. The entries must not grow afterwards, and a copied Histogram would still point at the
  // original's entries.
  explicit Histogram(std::vector<RTS_UI16> bounds) {
    for (RTS_UI16 b : bounds) entries.push_back({b, 0, 0});
    desc.usNumJitterEntries = static_cast<RTS_UI16>(entries.size());
    desc.pJitterHistogram = entries.data();
  }
  // Counts a jitter as the cycle does: the extremes first.
  void Count(RTS_I32 jitter) {
    // A 0 stands for no value yet. The first jitter, say -10, becomes both the smallest and the
    // largest; a following 10 then raises only the largest.
    if (jitter < desc.iJitterMin || desc.iJitterMin == 0) desc.iJitterMin = jitter;
    if (jitter > desc.iJitterMax || desc.iJitterMax == 0) desc.iJitterMax = jitter;
    // The extremes already include this jitter. They have to, because the counting takes the
    // largest jitter from them when it spreads the bounds anew.
    IecCountJitter(entries.data(), static_cast<RTS_UI32>(entries.size()), desc.iJitterMin, desc.iJitterMax, jitter);
  }
  RTS_UI32 Total() const {
    RTS_UI32 total = 0;
    for (const IEC_JITTER_ENTRY& e : entries) total += e.usNegative + e.usPositive;
    return total;
  }
};

TEST(JitterHistogram, AJitterGoesByItsSignIntoTheFirstEntryAboveIt) {
  Histogram h({50, 100, 150});
  h.Count(-10);
  h.Count(10);
  h.Count(50);
  // Sorted by its size of 149: not below 50 or 100, but below 150, so it is counted on the
  // negative side of the third entry.
  h.Count(-149);
  EXPECT_EQ(h.entries[0].usNegative, 1u) << "-10 into the first entry above 10";
  EXPECT_EQ(h.entries[0].usPositive, 1u);
  EXPECT_EQ(h.entries[1].usPositive, 1u) << "50 is not below 50";
  EXPECT_EQ(h.entries[2].usNegative, 1u);
}

TEST(JitterHistogram, AboveEveryBoundTheBoundsSpreadOverTheLargestJitterWithoutWrapping) {
  struct Case {
    const char* what;
    std::vector<RTS_UI16> bounds;
    std::vector<RTS_I32> before;
    RTS_I32 above;
    // The lowest bound after spreading. For 700 over four entries it is 200 × (3 + 1) ÷ 4 = 200;
    // for 200000 it is 200 × 1001 ÷ 4 = 50050; for 150 over 1000 entries the division gives 0,
    // which is raised to 1.
    RTS_UI16 firstBound;
  } cases[] = {
      {"into steps of 200 × (M ÷ 200 + 1) ÷ n", {50, 100, 150, 200}, {-10, 60, 120, 199}, 700, 200},
      {"bounds beyond 65535 stay at it", {50, 100, 150, 200}, {10, -20}, 200000, 50050},
      {"more entries than 200 µs steps: steps of at least 1", std::vector<RTS_UI16>(1000, 1), {}, 150, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Histogram h(c.bounds);
    for (RTS_I32 j : c.before) h.Count(j);
    // Taken before the large jitter. In the first case four values are counted, and four must
    // still be there once the entries have new bounds.
    const RTS_UI32 counted = h.Total();
    h.Count(c.above);
    EXPECT_EQ(h.Total(), counted) << "the counts go along, the value itself is not counted";
    EXPECT_EQ(h.entries[0].usUpperBound, c.firstBound);
    // In the second case the next bound would be 100100. Cut to 16 bits it would become 34564 and
    // fall below the first bound of 50050; held at 65535 the order stays intact.
    for (size_t i = 1; i < h.entries.size(); i++)
      EXPECT_GE(h.entries[i].usUpperBound, h.entries[i - 1].usUpperBound) << "no bound wrapped, at " << i;
    EXPECT_GT(h.entries.back().usUpperBound, 0u);
  }
  // The counts stop at their largest value.
  Histogram full({1000});
  // The count already has the largest 16-bit value, so one more would turn it into 0 if it were
  // simply increased.
  full.entries[0].usPositive = 0xFFFF;
  full.Count(5);
  EXPECT_EQ(full.entries[0].usPositive, 0xFFFFu);
}

TEST(JitterHistogram, WithoutEntriesThereIsNoHistogram) {
  auto* unmapped = reinterpret_cast<IEC_JITTER_ENTRY*>(uintptr_t{0x45F00000});
  // A jitter of 5000 lies above every bound of an empty histogram, so the number of entries must
  // be checked before anything is spread. The test passes by returning from this call.
  IecCountJitter(unmapped, 0, -5000, 5000, 5000);
  SUCCEED() << "neither read nor divided by its 0 entries";
}

TEST_F(TaskList, PseudoTaskRecordsStandForOtherTasksThatCallIecCode) {
  // A task of a library: asked, it tells which record the runtime knows it
  // by.
  struct Other {
    RTS_HANDLE task = RTS_INVALID_HANDLE;
    std::atomic<bool> asked{false};
    std::atomic<bool> answered{false};
    std::atomic<RTS_HANDLE> current{nullptr};
    std::atomic<RTS_RESULT> result{ERR_OK};
    static void Body(SYS_TASK_PARAM* p) {
      auto* o = static_cast<Other*>(p->pParam);
      SysTaskEnter(p->hTask);
      // The request to end comes from another thread, so the flag is read atomically in each
      // round.
      while (!__atomic_load_n(&p->bExit, __ATOMIC_SEQ_CST)) {
        // Takes the request and clears it in one step, so one question gets exactly one answer.
        if (o->asked.exchange(false)) {
          RTS_RESULT r = ERR_FAILED;
          o->current = IecTaskGetCurrent(&r);
          o->result = r;
          // Set last: the test reads current and result only after it has seen this flag, so both
          // must be stored by then.
          o->answered = true;
        }
        SysTaskWaitSleep(p->hTask, 1);
      }
      SysTaskLeave(p->hTask);
      SysTaskEnd(p->hTask, 0);
    }
  } other;
  RTS_RESULT result = ERR_FAILED;
  other.task = SysTaskCreate("Library", Other::Body, &other, 100, 0, 0, nullptr, &result);
  ASSERT_EQ(result, ERR_OK);
  SysTaskResume(other.task);
  EXPECT_EQ(IecTaskCreatePseudo(nullptr, "x", &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_PARAMETER);
  RTS_HANDLE pseudo = IecTaskCreatePseudo(other.task, "Library", &result);
  ASSERT_EQ(result, ERR_OK);
  // A pseudo record carries this fixed value instead of an application's id and an index, which
  // tells it apart from the tasks of an application.
  EXPECT_EQ(IecTaskGetDesc(pseudo)->ulTaskId, IECTASK_PSEUDO_MAGIC);
  EXPECT_STREQ(IecTaskGetDesc(pseudo)->pTaskDesc->pszName, "Library");
  EXPECT_EQ(IecTaskFindPseudo(other.task, nullptr), pseudo);
  EXPECT_EQ(IecTaskSetPseudoApplication(pseudo, busy_.app()), ERR_OK);
  EXPECT_EQ(IecTaskGetApplication(pseudo), busy_.app());

  other.asked = true;
  ASSERT_TRUE(Eventually([&] { return other.answered.load(); }));
  EXPECT_EQ(other.current.load(), pseudo) << "the calling task's record";
  EXPECT_EQ(other.result.load(), ERR_OK);
  EXPECT_EQ(IecTaskGetCurrent(&result), RTS_INVALID_HANDLE) << "the test's own task has none";
  EXPECT_EQ(result, ERR_FAILED);

  EXPECT_EQ(IecTaskDeletePseudo(pseudo), ERR_OK);
  // Deleting the same record again is reported as an error, so the pool is searched before the
  // record is used.
  EXPECT_EQ(IecTaskDeletePseudo(pseudo), ERR_FAILED) << "no longer in the pool";
  EXPECT_EQ(IecTaskFindPseudo(other.task, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_INVALID_HANDLE);
  // The task works on a structure on this function's stack and therefore has to end before the
  // test returns; it is given up to 1000 ms.
  SysTaskExit(other.task, 1000);
}

TEST_F(TaskList, ListsWalkedByTasksWhileOthersChangeThemLoseNoEntry) {
  // Tasks of the application run their slots, looked up by name, while the
  // test registers and removes slot POUs and creates and deletes tasks.
  IEC_TASK* steady = Create("Steady", 1);
  // Static, because the slot functions are lambdas turned into plain function pointers and cannot
  // capture locals. The value would outlast a repeated run of the test, hence the reset below.
  static std::atomic<int> s_calls, s_passing;
  s_calls = 0;
  ASSERT_EQ(IecTaskRegisterSlotPou(steady, 5, Fn([](RTS_HANDLE) { s_calls++; }), 0), ERR_OK);
  // Kept in a variable because each removal has to name the very function that was registered.
  void (*const passing)(RTS_HANDLE) = [](RTS_HANDLE) { s_passing++; };
  std::atomic<bool> stop{false};
  std::vector<std::thread> walkers;
  for (int i = 0; i < 3; i++) {
    // Each walker looks up application, task and slots by name anew on every pass, so it crosses
    // the lists at whatever stage the changes below have reached.
    walkers.emplace_back([&] {
      sys__rts__cycle_struct cycle{};
      cycle.iFirstSlot = 0;
      cycle.iLastSlot = 100;
      memcpy(cycle.szTask, "Steady", sizeof "Steady");
      memcpy(cycle.szApplication, "BusyWait", sizeof "BusyWait");
      while (!stop.load()) {
        __sys__rts__cycle(&cycle);
        IecTaskGetNumOfTasks(nullptr, nullptr);
      }
    });
  }
  for (int round = 0; round < 200; round++) {
    // Moves through slots 5 to 11. In rounds 0, 7, 14 and so on it shares slot 5 with the steady
    // entry, whose function differs, so the removal has to pick the right one of the two.
    ASSERT_EQ(IecTaskRegisterSlotPou(steady, 5 + round % 7, Fn(passing), 0), ERR_OK);
    // Slot 90 lies behind the others, so entries come and go at the end of the list as well.
    ASSERT_EQ(IecTaskRegisterSlotPou(steady, 90, Fn(passing), 0), ERR_OK);
    ASSERT_EQ(IecTaskUnregisterSlotPou(steady, 5 + round % 7, Fn(passing)), ERR_OK);
    ASSERT_EQ(IecTaskUnregisterSlotPou(steady, 90, Fn(passing)), ERR_OK);
    if (round % 20 == 0) {
      // Round 0 gives priority 0, round 20 gives 2 and round 40 gives 1. With Steady at priority
      // 1, the passing task is thus linked in both before and behind it. Inside this block the
      // name hides the function pointer.
      IEC_TASK* passing = Create("Passing" + std::to_string(round), static_cast<RTS_I16>(round % 3));
      ASSERT_EQ(IecTaskDelete(passing, IECTASK_DEFAULT_TIMEOUT), ERR_OK);
    }
  }
  const int before = s_calls.load();
  // Compared with a count taken after the last change: had the list lost the steady entry on the
  // way, the walkers would still run but the count would stand still.
  EXPECT_TRUE(Eventually([&] { return s_calls.load() > before + 10; })) << "the steady entry is still called";
  stop = true;
  for (std::thread& t : walkers) t.join();
  EXPECT_EQ(Names(), (std::vector<std::string>{"Steady"}));
  rt_->cycle(1);  // the communication cycle returns what no walk can reach any more
}

TEST_F(TaskList, AReloadedTaskKeepsItsSlotPousAndRuns) {
  IEC_TASK* task = Create("T", 3);
  ASSERT_EQ(IecTaskRegisterSlotPou(task, 5, Fn(PouA), 0), ERR_OK);
  // Saved beforehand, because the reload replaces the task object and the old pointer must not be
  // followed afterwards.
  const RTS_UI32 oldId = task->ulTaskId;
  struct Reloaded {
    static void OnEvent(EVENT_POST_PARAM* p) {
      static_cast<std::atomic<RTS_UI32>*>(p->pUserParameter)
          ->store(static_cast<EVTPARAM_CmpIecTask*>(p->pParameter)->pTask->ulTaskId);
    }
  };
  // No id in use here has this value, so finding the old id in it shows that the callback really
  // ran.
  std::atomic<RTS_UI32> reloadedId{0xFFFFFFFFu};
  RTS_HANDLE event = EventOpen(EVT_IecTaskReloadDone, CMPID_CmpIecTask, nullptr);
  ASSERT_EQ(EventRegisterCallbackFunction2(event, Reloaded::OnEvent, 0, &reloadedId), ERR_OK);

  RTS_RESULT result = ERR_FAILED;
  IEC_TASK* fresh = IecTaskGetDesc(IecTaskReload(task, IECTASK_DEFAULT_TIMEOUT, &result));
  // Done before the assertions: one that fails leaves the function, and the callback would stay
  // registered with the address of a local variable.
  EventUnregisterCallbackFunction2(event, Reloaded::OnEvent, &reloadedId);
  EventClose(event);
  ASSERT_EQ(result, ERR_OK);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(reloadedId.load(), oldId) << "announced with a copy of the old object";
  EXPECT_EQ(fresh->ulTaskId, oldId) << "the index it left";
  EXPECT_EQ(Tasks(busy_.app()), std::vector<IEC_TASK*>{fresh});
  g_calls.clear();
  sys__rts__cycle__2_struct record{0, 10, fresh};
  __sys__rts__cycle__2(&record);
  EXPECT_EQ(g_calls, std::vector<std::string>{"A"}) << "its slot POU came along";
  EXPECT_TRUE(Eventually([&] { return Watch(variables_->ulQuickCalls) > 0; })) << "and it runs";
  EXPECT_EQ(IecTaskDelete(fresh, IECTASK_DEFAULT_TIMEOUT), ERR_OK);
}

TEST_F(TaskList, TheWatchdogsSuspensionNests) {
  IEC_TASK* task = Create("T", 3);
  // Ending a suspension that does not exist leaves the count at 0. If it went to -1, the two
  // suspensions below would leave only 1, and the next enable would not ask to be called again.
  EXPECT_EQ(IecTaskEnableWatchdog2(task), ERR_OK) << "nothing to end";
  EXPECT_EQ(IecTaskDisableWatchdog2(task), ERR_OK);
  EXPECT_EQ(IecTaskDisableWatchdog2(task), ERR_OK);
  EXPECT_FALSE(Status(task->pTaskDesc) & IEC_TASK_STATUS_WATCHDOG_NOT_SUSPENDED);
  // The count goes from 2 to 1 here and to 0 with the next enable; the status bit comes back only
  // at 0.
  EXPECT_EQ(IecTaskEnableWatchdog2(task), ERR_CALL_AGAIN) << "one suspension is left";
  EXPECT_FALSE(Status(task->pTaskDesc) & IEC_TASK_STATUS_WATCHDOG_NOT_SUSPENDED);
  EXPECT_EQ(IecTaskEnableWatchdog2(task), ERR_OK);
  EXPECT_TRUE(Status(task->pTaskDesc) & IEC_TASK_STATUS_WATCHDOG_NOT_SUSPENDED);
  EXPECT_EQ(Watch(task->bWatchdogOffInCycle), 1u) << "but off for the rest of the cycle";
  EXPECT_EQ(IecTaskEnableWatchdog(task), ERR_OK);
  EXPECT_TRUE(Status(task->pTaskDesc) & IEC_TASK_STATUS_WATCHDOG_ENABLED);
  EXPECT_EQ(IecTaskDisableWatchdog(RTS_INVALID_HANDLE), ERR_PARAMETER);
}

// An IEC function called from outside the tasks sees itself counted.
std::atomic<RTS_I32> g_outsideCallsSeen{-1};
// The called function gets nothing but its parameter block, so the application reaches it through
// this global, which must be set before the call.
APPLICATION* g_outsideApp = nullptr;
void CountsItself(void*) { g_outsideCallsSeen = Watch(g_outsideApp->iOutsideCalls); }

TEST_F(TaskList, CallsFromOutsideTheTasksAreCountedWhileTheyRun) {
  g_outsideApp = busy_.app();
  RTS_UI32 block = 0;
  EXPECT_EQ(IecTaskCallIecFuncWithParams(IECTASK_OUTSIDE_CALL, busy_.app(),
                                         reinterpret_cast<RTS_VOID_FCTPTR>(CountsItself), &block, sizeof block),
            ERR_OK);
  // The call returns after the function has run, so the value can be read at once. It would still
  // be -1 if the function had not been called.
  EXPECT_EQ(g_outsideCallsSeen.load(), 1);
  EXPECT_EQ(Watch(busy_.app()->iOutsideCalls), 0);
  // A missing function and, below, a missing block with a size of 4 are both refused.
  EXPECT_EQ(IecTaskCallIecFuncWithParams(IECTASK_OUTSIDE_CALL, busy_.app(), nullptr, &block, 4), ERR_PARAMETER);
  EXPECT_EQ(IecTaskCallIecFuncWithParams(IECTASK_OUTSIDE_CALL, busy_.app(),
                                         reinterpret_cast<RTS_VOID_FCTPTR>(CountsItself), nullptr, 4),
            ERR_PARAMETER);
}

}  // namespace
