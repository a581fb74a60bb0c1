// The application list: ids, finders, the event sequences of exit, destroy
// and delete for every reason, refused deletes, names that are refused, the
// application's directory, the exception state, and the blocks of deleted
// records while walks without the lock run.
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "AppTestRuntime.h"
#include "CmpAppInternal.h"
#include "TagTree.h"

namespace fs = std::filesystem;

namespace {

// Every test gets its own started runtime, which is why the tests may expect ids to count from 0
// and the application count to begin at 0.
class AppList : public AppTest {
 protected:
  // A fatal failure inside Start would only return from Start. The wrapper turns it into a fatal
  // failure of SetUp, after which the test body is skipped.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start()); }
  // Gives the host path for direct use with fs calls. The read, write and exists helpers of
  // device_ take the path from NAND on instead.
  std::string AppDir(const std::string& name) const { return device_.host("NAND/PlcLogic/" + name); }
};

TEST_F(AppList, ADeletedApplicationsIdGoesToTheNextNewOneAndNamesAreFoundByTheirLastPart) {
  APPLICATION* a = Create("A");
  APPLICATION* b = Create("B");
  APPLICATION* c = Create("C");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->iId, 0);
  EXPECT_EQ(b->iId, 1);
  EXPECT_EQ(c->iId, 2);
  EXPECT_EQ(AppGetNumOfApplications(), 3);
  // Deleting B frees id 1 while 0 and 2 stay in use. D therefore gets 1, and E, finding 0 to 2
  // taken, gets 3.
  ASSERT_EQ(AppDeleteApplication(b, APP_DELETE_REASON_DELETE), ERR_OK);
  EXPECT_EQ(AppGetNumOfApplications(), 2);
  APPLICATION* d = Create("D");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->iId, 1);
  EXPECT_EQ(Create("E")->iId, 3);

  // List order is creation order; a child is found by its last part.
  APPLICATION* child = Create("A.B", "A");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->pParent, a);
  // The plain B of the start is deleted, so only the child A.B can answer to "B". The next two
  // lookups show that the full name matches too and that case is ignored.
  EXPECT_EQ(AppFindApplicationByName("B", nullptr), child);
  EXPECT_EQ(AppFindApplicationByName("a.b", nullptr), child);
  EXPECT_EQ(AppFindApplicationByName("c", nullptr), c);
  RTS_RESULT result = ERR_OK;
  EXPECT_EQ(AppFindApplicationByName("X", &result), nullptr);
  EXPECT_EQ(result, ERR_PARAMETER);
  // Id and index are different things: D has id 1 but stands at index 2, behind A and C. With five
  // records index 4 is the last valid one and 5 the first refused.
  EXPECT_EQ(AppGetApplicationById(1, nullptr), d);
  EXPECT_EQ(AppGetApplicationByIndex(0, nullptr), a);
  EXPECT_EQ(AppGetApplicationByIndex(4, nullptr), child);
  EXPECT_EQ(AppGetApplicationByIndex(5, &result), nullptr);
  EXPECT_EQ(result, ERR_PARAMETER);
  std::vector<std::string> names;
  for (APPLICATION* app = AppGetFirstApp(nullptr); app != nullptr; app = AppGetNextApp(app, nullptr))
    names.push_back(app->szName);
  // D stands behind C although its id is smaller, so a reused id does not bring back the place of
  // the deleted record.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "C", "D", "E", "A.B"}));
  // This record was never linked into the list, so it has no successor to report. The answer must
  // be null with ERR_FAILED, not the end of a normal walk.
  APPLICATION stranger{};
  EXPECT_EQ(AppGetNextApp(&stranger, &result), nullptr) << "a record that is not listed";
  EXPECT_EQ(result, ERR_FAILED);

  // A parent must exist; a second record of a name is refused.
  EXPECT_EQ(AppCreateApplication("F", "Nobody", &result), nullptr);
  EXPECT_EQ(result, ERR_FAILED);
  // "c" differs from the listed "C" only in case, so the check for an existing name ignores case
  // just as the finder does.
  EXPECT_EQ(AppCreateApplication("c", nullptr, &result), nullptr);
  EXPECT_EQ(result, ERR_APP_EXISTS);
  EXPECT_EQ(AppGetNumOfApplications(), 5) << "a refused creation leaves no record";
}

// One row of the table: the operation to run, the state the application is in before it, and what
// must be seen afterwards. The events are compared as a whole list, so a missing, extra or swapped
// event fails the row.
struct SequenceCase {
  const char* operation;  // "exit", "destroy" or "delete"
  RTS_UI32 reason;
  bool loaded;  // a program is loaded and the application runs
  std::vector<std::string> events;
  bool directoryKept;
};

// Builds an entry in the form the recorder returns, the event id followed by its value: N("1000E",
// 3) gives "1000E(3)".
std::string N(const char* id, RTS_UI32 value) { return std::string(id) + "(" + std::to_string(value) + ")"; }

// What an exit of a loaded, running application posts: the stop with its
// veto, the exit and the changes of the operating state.
std::vector<std::string> LoadedExit(RTS_UI32 reason) {
  return {"10018(6)", "10003(6)", "1002B", "10004(6)", N("1000E", reason),
          "10020",    "10020",    "10020", "1001B",    N("1000F", reason)};
}
// Joins event lists in the given order. A destroy of a loaded application is 1 event, the 10 of
// LoadedExit and 1 more, so 12 in all.
std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST_F(AppList, ExitDestroyAndDeletePostTheirEventsInOrderForEveryReason) {
  std::vector<SequenceCase> cases;
  for (RTS_UI32 r : {APP_DELETE_REASON_RELOAD, APP_DELETE_REASON_RESET_ORIGIN, APP_DELETE_REASON_DELETE,
                     APP_DELETE_REASON_BOOTPROJECT_FAILED}) {
    // Only these two reasons remove the directory; a reload or a failed boot project keeps it. An
    // exit keeps it for every reason, so its rows say true outright.
    const bool kept = r != APP_DELETE_REASON_RESET_ORIGIN && r != APP_DELETE_REASON_DELETE;
    cases.push_back({"exit", r, true, LoadedExit(r), true});
    // With no program loaded there is nothing to stop, and the exit posts only the three changes
    // of the operating state.
    cases.push_back({"exit", r, false, {"10020", "10020", "10020"}, true});
    cases.push_back({"destroy", r, true, Concat({{N("1000C", r)}, LoadedExit(r), {N("1000D", r)}}), kept});
    // Without a loaded program the destroy runs no exit in between, so just its own first and last
    // event remain.
    cases.push_back({"destroy", r, false, {N("1000C", r), N("1000D", r)}, kept});
    // A delete stops the application before 1000C is posted, while a destroy stops it after that
    // event, inside its exit. The exit within the delete then begins at 1000E, as the stop is not
    // repeated. The value of 10024 is 1 for a reload and 0 for the other reasons.
    cases.push_back(
        {"delete", r, true,
         Concat({{N("10024", r == APP_DELETE_REASON_RELOAD), "10020", "10018(6)", "10003(6)", "1002B", "10004(6)",
                  N("1000C", r), N("1000E", r), "10020", "10020", "10020", "1001B", N("1000F", r), N("1000D", r)}}),
         kept});
    cases.push_back(
        {"delete", r, false, {N("10024", r == APP_DELETE_REASON_RELOAD), "10020", N("1000C", r), N("1000D", r)}, kept});
  }
  int n = 0;
  for (const SequenceCase& c : cases) {
    // The 24 rows run in one runtime, and an existing name is refused on creation. A new name for
    // each row, App0 to App23, keeps records and directories of earlier rows out of the way.
    const std::string name = "App" + std::to_string(n++);
    SCOPED_TRACE(std::string(c.operation) + " reason " + std::to_string(c.reason) + (c.loaded ? " loaded" : ""));
    APPLICATION* app = Create(name.c_str());
    ASSERT_NE(app, nullptr);
    ASSERT_TRUE(fs::is_directory(AppDir(name)));
    if (c.loaded) {
      AppSetProgramLoaded(app, 1);
      AppSetState(app, APP_STATE_RUN);
    }
    // The recorder starts after the creation and the state changes above, so their events do not
    // show up in the list that is compared.
    AppEventRecorder events;
    const std::string op = c.operation;
    const RTS_RESULT result = op == "exit"      ? AppExitApplication(app, c.reason, APP_DEFAULT_TIMEOUT)
                              : op == "destroy" ? AppDestroyApplication(app, c.reason)
                                                : AppDeleteApplication(app, c.reason);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(events.take(), c.events);
    // Checked for kept directories as well as removed ones, so a reason that wrongly removes the
    // directory fails its row too.
    EXPECT_EQ(fs::exists(AppDir(name)), c.directoryKept);
  }
}

TEST_F(AppList, ADeleteRefusedByAnEventOrByTheStopLeavesTheApplicationAsItWas) {
  APPLICATION* app = Create("Kept");
  ASSERT_NE(app, nullptr);
  // The application must be loaded and running, or the delete would have nothing to stop and the
  // veto of the stop would never be asked for.
  AppSetProgramLoaded(app, 1);
  AppSetState(app, APP_STATE_RUN);
  const RTS_UI32 opState = app->ulOpState;
  AppEventRecorder events;
  bool refuseDelete = true;
  // The hook sees each event while it is being posted, so setting bRefuse in the parameter reaches
  // the code that posted it. The stop is refused throughout; the delete is refused only until
  // refuseDelete is cleared, which lets the second attempt get as far as the stop.
  events.also = [&](EVENT_POST_PARAM* p) {
    if (p->EventId == EVT_AppDeleteAllowed && refuseDelete)
      static_cast<EVTPARAM_CmpApp_DeleteAllowed*>(p->pParameter)->bRefuse = 1;
    if (p->EventId == EVT_AppStopAllowed) static_cast<EVTPARAM_CmpApp_StopAllowed*>(p->pParameter)->bRefuse = 1;
  };
  auto unchanged = [&] {
    EXPECT_EQ(AppFindApplicationByName("Kept", nullptr), app);
    EXPECT_EQ(app->iId, 0);
    EXPECT_EQ(app->ulOpState, opState);
    EXPECT_EQ(app->ulState, APP_STATE_RUN);
    EXPECT_TRUE(fs::is_directory(AppDir("Kept")));
  };

  EXPECT_EQ(AppDeleteApplication(app, APP_DELETE_REASON_DELETE), ERR_UNAVAILABLE);
  // No 10020 follows the refused question, so the operating state was not touched before the
  // answer was known.
  EXPECT_EQ(events.take(), std::vector<std::string>{"10024(0)"});
  EXPECT_TRUE(CMTestLogContains("Application [<app>Kept</app>] denied to delete <source>event</source>"));
  unchanged();

  refuseDelete = false;
  EXPECT_EQ(AppDeleteApplication(app, APP_DELETE_REASON_DELETE), ERR_OPERATION_DENIED);
  EXPECT_EQ(events.take(), (std::vector<std::string>{"10024(0)", "10020", "10018(6)", "10020"}))
      << "the delete flag is set and cleared again";
  EXPECT_TRUE(CMTestLogContains("Application [<app>Kept</app>] denied to stop <source>event</source>"));
  unchanged();
}

TEST_F(AppList, NamesThatAreNoPlainPathComponentAreRefusedAndNothingIsTouched) {
  // Collects the paths of everything below the device root. A set makes the comparison independent
  // of the order in which the directory iterator yields them.
  auto tree = [&] {
    std::set<std::string> paths;
    for (const auto& e : fs::recursive_directory_iterator(device_.path())) paths.insert(e.path().string());
    return paths;
  };
  const std::set<std::string> before = tree();
  const char* hostile[] = {"",      "/",    "\\",   "a/b",   "a\\b", ".",          "..",      "../x",
                           "..\\x", "/abs", "x/..", "a\x01", "\tx",  "line\nfeed", "del\x7F", "$PlcLogic$/x"};
  // One character beyond the longest accepted name, which has 60 and is created at the end of this
  // test.
  const std::string tooLong(61, 'n');
  std::vector<std::string> names(std::begin(hostile), std::end(hostile));
  names.push_back(tooLong);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(AppCreateApplication(name.c_str(), nullptr, &result), nullptr);
    EXPECT_EQ(result, ERR_APP_NO_APPLICATION);
    // The create service's answer.
    alignas(8) RTS_UI8 buffer[64];
    BTAG_WRITER w;
    BTagWriterInit(&w, buffer, sizeof buffer);
    // A value that is not null, so the check for null below proves that the call itself cleared
    // the pointer. It is never dereferenced.
    APPLICATION* app = reinterpret_cast<APPLICATION*>(1);
    EXPECT_EQ(AppCreateApplicationReply(name.c_str(), nullptr, &w, &app), ERR_APP_NO_APPLICATION);
    EXPECT_EQ(app, nullptr);
    RTS_UI8* content = nullptr;
    RTS_UI32 size = 0;
    ASSERT_EQ(BTagWriterFinish(&w, &content, &size), ERR_OK);
    std::vector<tagtree::Tag> tags;
    ASSERT_EQ(tagtree::Decode(content, size, &tags), ERR_OK);
    // The refusal is a single tag whose content begins with the 16-bit error code, the same code
    // the call returns.
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].id, APP_TAG_CREATE_RESULT);
    EXPECT_EQ(tags[0].At<RTS_UI16>(0, 0), ERR_APP_NO_APPLICATION);
  }
  // The name is refused before a writer or a result pointer is needed, so null for all of them
  // gives the same answer.
  EXPECT_EQ(AppCreateApplicationReply(nullptr, nullptr, nullptr, nullptr), ERR_APP_NO_APPLICATION);
  EXPECT_EQ(AppGetNumOfApplications(), 0);
  EXPECT_EQ(tree(), before) << "no directory or file made or removed";

  // The longest name and names of other characters are taken.
  for (const std::string& name : {std::string(60, 'n'), std::string("App-1_test.v2"), std::string("a b")}) {
    ASSERT_NE(Create(name.c_str()), nullptr) << name;
    EXPECT_TRUE(fs::is_directory(AppDir(name))) << name;
  }
}

TEST_F(AppList, ADeleteToOriginRemovesExactlyTheApplicationsOwnDirectory) {
  APPLICATION* app = Create("App");
  ASSERT_NE(app, nullptr);
  ASSERT_NE(Create("App2"), nullptr);
  device_.write("NAND/PlcLogic/App/App.app", "boot project");
  device_.write("NAND/PlcLogic/App/sub/file.txt", "content");
  // App2 and Apps.txt both begin with the name of the deleted application. A removal that matched
  // by prefix instead of by the exact directory would take them along.
  device_.write("NAND/PlcLogic/App2/App2.app", "other application");
  device_.write("NAND/PlcLogic/Apps.txt", "beside it");
  device_.write("NAND/outside/keep.txt", "outside");
  // Relative targets are resolved from the directory that holds the link: ../../outside leads from
  // NAND/PlcLogic/App to NAND/outside, and ../App2 to the neighbouring application.
  fs::create_directory_symlink("../../outside", AppDir("App") + "/dirlink");
  fs::create_symlink("../../outside/keep.txt", AppDir("App") + "/filelink");
  fs::create_directory_symlink("../App2", AppDir("App") + "/siblinglink");

  ASSERT_EQ(AppDeleteApplication(app, APP_DELETE_REASON_DELETE), ERR_OK);
  // symlink_status looks at the entry itself, so a link left at this place with a missing target
  // would still be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(AppDir("App"))));
  EXPECT_EQ(device_.read("NAND/outside/keep.txt"), "outside") << "a link is removed, never followed";
  EXPECT_EQ(device_.read("NAND/PlcLogic/App2/App2.app"), "other application");
  EXPECT_EQ(device_.read("NAND/PlcLogic/Apps.txt"), "beside it");
  EXPECT_TRUE(fs::is_directory(AppDir("App2")));

  // A record destroyed twice has no name the second time: the PLC-logic
  // directory stays.
  APPLICATION* twice = Create("Twice");
  ASSERT_NE(twice, nullptr);
  EXPECT_EQ(AppDestroyApplication(twice, APP_DELETE_REASON_DELETE), ERR_OK);
  EXPECT_FALSE(fs::exists(AppDir("Twice")));
  // With an empty name the path of the directory would shrink to NAND/PlcLogic itself, and
  // removing that would take App2 and Apps.txt with it.
  EXPECT_EQ(AppDestroyApplication(twice, APP_DELETE_REASON_DELETE), ERR_OK);
  EXPECT_EQ(device_.read("NAND/PlcLogic/App2/App2.app"), "other application");
  EXPECT_EQ(device_.read("NAND/PlcLogic/Apps.txt"), "beside it");
}

TEST_F(AppList, AnExceptionRaisedOutsideATaskIsAnnouncedOnceAndTheBootProjectInvalidated) {
  APPLICATION* app = Create("Raised");
  ASSERT_NE(app, nullptr);
  device_.write("NAND/PlcLogic/Raised/Raised.app", "boot project");
  AppEventRecorder events;

  EXPECT_EQ(AppGenerateException(app, RTSEXCPT_DIVIDEBYZERO), ERR_OK);
  EXPECT_TRUE(AppTestOperatingState(app, APP_OP_STATE_EXCEPTION, nullptr));
  EXPECT_EQ(app->ulExceptionCode, RTSEXCPT_DIVIDEBYZERO);
  EXPECT_EQ(events.count(EVT_AppException), 1);
  // The content is now found under .err and the .app is gone, so the boot project was renamed, not
  // deleted. It can no longer be found under the name it was stored by.
  EXPECT_EQ(device_.read("NAND/PlcLogic/Raised/Raised.err"), "boot project");
  EXPECT_FALSE(device_.exists("NAND/PlcLogic/Raised/Raised.app"));
  EXPECT_EQ(CMTestLogCount("in application [<app>Raised</app>]"), 1);

  // The code is the one already stored for this application, so the call changes nothing and says
  // so with its result. A different code, as further below, counts as a new exception.
  EXPECT_EQ(AppGenerateException(app, RTSEXCPT_DIVIDEBYZERO), ERR_NOTHING_TO_DO);
  EXPECT_EQ(events.count(EVT_AppException), 1) << "posted once";
  EXPECT_EQ(CMTestLogCount("in application [<app>Raised</app>]"), 1) << "logged once";

  EXPECT_EQ(AppGenerateException(app, RTSEXCPT_WATCHDOG), ERR_OK) << "another code";
  EXPECT_EQ(events.count(EVT_AppException), 2);
  EXPECT_EQ(app->ulExceptionCode, RTSEXCPT_WATCHDOG);
  EXPECT_EQ(AppGenerateException(nullptr, RTSEXCPT_WATCHDOG), ERR_FAILED) << "no IEC task calls";

  // The same code raised by many tasks at once is announced once.
  APPLICATION* other = Create("Other");
  ASSERT_NE(other, nullptr);
  std::atomic<int> raised{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // Only the call that announces the exception returns ERR_OK, so the counter tells how many
      // of the eight threads did. It is atomic because they may raise it at the same time.
      if (AppGenerateException(other, RTSEXCPT_ACCESS_VIOLATION) == ERR_OK) raised++;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(raised.load(), 1);
  // The recorder has been running since the first application: two codes for Raised and one for
  // Other make three.
  EXPECT_EQ(events.count(EVT_AppException), 3);
}

TEST_F(AppList, ADeletedRecordsBlockIsReusedOnlyOnceNoWalkWithoutTheLockRuns) {
  APPLICATION* first = Create("First");
  ASSERT_NE(first, nullptr);
  // A walk stands inside the list (as an exception handler's would).
  g_app.iLockFreeWalks.fetch_add(1);
  ASSERT_EQ(AppDeleteApplication(first, APP_DELETE_REASON_DELETE), ERR_OK);
  // The walk counted above may still hold a pointer to First, so this creation has to take a
  // different block.
  APPLICATION* second = Create("Second");
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first) << "the deleted record's block is still readable";
  // First was the only record, so its link was null when it was unlinked. Second is appended later
  // and must not show up in it, or a walk standing on First would be led astray.
  EXPECT_EQ(AppNodeOf(first)->pNext, nullptr) << "its link is kept";
  // A cycle is a point where deleted blocks can be returned, so it is run once with the walk still
  // counted and once after it ended. Only the second may make the block available.
  rt_->cycle();
  EXPECT_NE(Create("Third"), first) << "still walking";
  g_app.iLockFreeWalks.fetch_sub(1);
  rt_->cycle();
  // The same address coming back is the proof that the block was returned and not lost.
  EXPECT_EQ(Create("Fourth"), first) << "returned once no walk runs";
}

TEST_F(AppList, WalksByAddressRunWhileApplicationsComeAndGo) {
  // Only the address range matters here. The walkers ask for area + 8, an address inside the 64
  // bytes, so a match needs both base and size of a record.
  static RTS_UI8 area[64];
  std::atomic<bool> stop{false};
  std::atomic<long> walks{0};
  std::vector<std::thread> walkers;
  for (int i = 0; i < 3; ++i)
    walkers.emplace_back([&] {
      while (!stop.load()) {
        // The walk reads every record it passes while deletes unlink and
        // retire them; what it answers is the caller's to use only while the
        // application lives, which this test does not hold, so it is not read.
        (void)AppGetApplicationByAreaAddress(area + 8, nullptr);
        walks++;
      }
    });
  for (int round = 0; round < 300; ++round) {
    // Seven names are used in turn, so round 7 creates Walked0 again, and creation and deletion
    // keep running over the same few names.
    APPLICATION* app = Create(("Walked" + std::to_string(round % 7)).c_str());
    ASSERT_NE(app, nullptr);
    // An area that no component owns: it is only looked up.
    std::atomic_ref<RTS_UI32>(app->aulAreaSize[3]).store(sizeof area);
    // The size is stored before the base is set, and atomically, since a walker may read it at the
    // same moment without holding a lock.
    AppSetAreaBase(app, 3, area);
    ASSERT_EQ(AppDeleteApplication(app, APP_DELETE_REASON_DELETE), ERR_OK);
  }
  stop = true;
  for (std::thread& t : walkers) t.join();
  // Without this check the test would also pass if no walker had ever got to run.
  EXPECT_GT(walks.load(), 0);
}

}  // namespace
