/*
 * Checks how the component manager finds components, resolves functions by name, tracks classes
 * and their instances, takes a single component down and up again, and hands out ids to IEC
 * components. Each test builds a CMTestRuntime from a table of component rows, which runs the
 * start-up, and then calls the manager directly. The probes record the hooks they receive, and
 * their ids and exports have to be set before the runtime is built. The tests also reach into g_cm
 * to change settings and counters that normally come from the configuration or from earlier calls.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "CMInternal.h"
#include "CMTestProbe.h"
#include "CMTestRuntime.h"
#include "CmpLog.h"

namespace {

class CMComponentModel : public ::testing::Test {
 protected:
  // Runs before the test body and so before its runtime exists. Without it the ids, exports and
  // recorded hooks of the previous test would leak into the next one, because the probes are
  // global.
  CMComponentModel() { CMResetProbes(); }
};

// Turns a lookup into a plain pointer. The result code decides, not the handle, so a failed lookup
// gives nullptr whatever handle came back with it. The cast works because a component handle is
// the address of its list entry.
CMP_LIST_ENTRY* Find(const char* name) {
  RTS_RESULT r;
  RTS_HANDLE h = CMGetComponentByName(name, &r);
  return r == ERR_OK ? static_cast<CMP_LIST_ENTRY*>(h) : nullptr;
}

TEST_F(CMComponentModel, EssentialNameIsServedByASuffixedRowOnly) {
  // Set before the runtime is built, because the rows are registered during its construction.
  g_cmProbes[0].cmpId = 0x1A;
  g_cmProbes[1].cmpId = 0x7001;
  CMTestRuntime rt({CM_PROBE_ROW("CmpSettingsEmbedded", 0), CM_PROBE_ROW("CmpLogX", 1)});
  ASSERT_EQ(rt.result(), ERR_OK);
  // The row is called CmpSettingsEmbedded, yet the entry is listed under the essential name alone:
  // the short name finds it and the row's own name, checked below, does not.
  CMP_LIST_ENTRY* settings = Find("CmpSettings");
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->CmpId, 0x1Au);
  // The mask keeps just the two flags of interest, so both must be set while other flags may take
  // any value.
  EXPECT_EQ(settings->usFlags & (CM_FLAG_STATIC | CM_FLAG_SYSTEM), CM_FLAG_STATIC | CM_FLAG_SYSTEM);
  EXPECT_EQ(Find("CmpSettingsEmbedded"), nullptr);
  // CmpLogX does not serve CmpLog: it is an ordinary component of its own.
  EXPECT_EQ(Find("CmpLog"), nullptr);
  ASSERT_NE(Find("CmpLogX"), nullptr);
  EXPECT_EQ(Find("CmpLogX")->usFlags & CM_FLAG_SYSTEM, 0);
  ASSERT_NE(Find("CM"), nullptr);
  EXPECT_EQ(Find("CM")->CmpId, (CMPID)CMPID_CM);
}

TEST_F(CMComponentModel, RowOfANamePresentAlreadyIsSkipped) {
  // Both rows carry the same name but lead to different probes. The empty hook record of the
  // second probe shows that its row was dropped, and not merely hidden behind the first in the
  // lookup.
  CMTestRuntime rt({CM_PROBE_ROW("ProbeA", 0), CM_PROBE_ROW("ProbeA", 1)});
  ASSERT_EQ(rt.result(), ERR_OK);
  EXPECT_FALSE(g_cmProbes[0].hooks.empty());
  EXPECT_TRUE(g_cmProbes[1].hooks.empty());
  int listed = 0;
  RTS_RESULT r;
  // The walk ends on a null handle. Counting the names in the list itself catches a duplicate
  // entry that a lookup by name, which stops at one match, would not show.
  for (RTS_HANDLE h = CMGetFirstComponent(&r); h; h = CMGetNextComponent(h, &r))
    listed += std::string(static_cast<CMP_LIST_ENTRY*>(h)->pszName) == "ProbeA";
  EXPECT_EQ(listed, 1);
}

// Exports of two probes for the lookup table.
void FnLower() {}
void FnLong() {}
void FnSigned() {}
void FnVersioned() {}
void FnNewMajor() {}
void FnFirst() {}
void FnSecond() {}
// These two sit on either side of the name limit: 63 characters still resolve, 64 are refused with
// ERR_BUFFERSIZE. They must stay defined above the export table, which takes a pointer into
// kName63 while the globals are initialised in order of definition.
const std::string kName63(63, 'n');
const std::string kName64(64, 'n');
// Each row holds function, name, signature and version, with 0 for no signature or version. The
// row of null pointers ends the table.
const CMP_EXPORT_ENTRY kExportsA[] = {
    {FnLower, "lowername", 0, 0},
    {FnLong, kName63.c_str(), 0, 0},
    {FnSigned, "signedfn", 0x5678, 0},
    {FnVersioned, "versionedfn", 0, 0x03051100},
    {FnNewMajor, "newmajorfn", 0, 0x04000000},
    {FnFirst, "twicefn", 0, 0},
    {nullptr, nullptr, 0, 0},
};
const CMP_EXPORT_ENTRY kExportsB[] = {
    {FnSecond, "twicefn", 0, 0},
    {nullptr, nullptr, 0, 0},
};

// One call of CMGetApi with its expected outcome. Signature and version travel both ways: the call
// gets the requested value and may overwrite it with the exported one.
struct LookupCase {
  const char* title;
  std::string name;
  RTS_UI32 flags;
  RTS_UI32 signature;  // requested; 0 = none
  RTS_UI32 version;    // requested; 0 = none
  RTS_RESULT result;
  RTS_VOID_FCTPTR function;
  RTS_UI32 signatureBack;  // signature after the call
  RTS_UI32 versionBack;
  bool logged;
};

// Versions are compared by their top byte. A request for 0x03050000 accepts the export 0x03051100,
// since both have major version 3, and the requested value stays in place. Against the export
// 0x04000000 the same request fails and 0x04000000 is written back. A mismatching signature is
// reported in the same way: 0x1234 goes in and 0x5678 comes out.
TEST_F(CMComponentModel, GetApiTableOfLookups) {
  g_cmProbes[0].exports = kExportsA;
  g_cmProbes[1].exports = kExportsB;
  CMTestRuntime rt({CM_PROBE_ROW("ProbeA", 0), CM_PROBE_ROW("ProbeB", 1)});
  ASSERT_EQ(rt.result(), ERR_OK);
  const LookupCase cases[] = {
      {"exact name", "lowername", 0, 0, 0, ERR_OK, FnLower, 0, 0, false},
      {"63 characters", kName63, 0, 0, 0, ERR_OK, FnLong, 0, 0, false},
      {"64 characters", kName64, 0, 0, 0, ERR_BUFFERSIZE, nullptr, 0, 0, false},
      {"external ignores case", "LowerName", CM_IMPORT_EXTERNAL_LIB_FUNCTION, 0, 0, ERR_OK, FnLower, 0, 0, false},
      {"internal keeps case", "LowerName", 0, 0, 0, ERR_FAILED, nullptr, 0, 0, true},
      {"external, missing: the resolver's answer", "nosuchfn", CM_IMPORT_EXTERNAL_LIB_FUNCTION, 0, 0,
       ERR_NOT_IMPLEMENTED, nullptr, 0, 0, true},
      {"signature mismatch", "signedfn", 0, 0x1234, 0, ERR_SIGNATURE_MISMATCH, nullptr, 0x5678, 0, true},
      {"signature match", "signedfn", 0, 0x5678, 0, ERR_OK, FnSigned, 0x5678, 0, false},
      {"same major version", "versionedfn", 0, 0, 0x03050000, ERR_OK, FnVersioned, 0, 0x03050000, false},
      {"other major version", "newmajorfn", 0, 0, 0x03050000, ERR_VERSION_MISMATCH, nullptr, 0, 0x04000000, true},
      {"external accepts any version below 1.0", "newmajorfn", CM_IMPORT_EXTERNAL_LIB_FUNCTION, 0, 0x00FF0000, ERR_OK,
       FnNewMajor, 0, 0x00FF0000, false},
      {"optional and missing", "nosuchfn", CM_IMPORT_OPTIONAL_FUNCTION, 0, 0, ERR_OK, nullptr, 0, 0, false},
      {"first exporter wins", "twicefn", 0, 0, 0, ERR_OK, FnFirst, 0, 0, false},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.title);
    // The log keeps the lines of earlier rows, so each row is judged by the increase and not by
    // the total.
    const int failuresBefore = CMTestLogCount("Failed to resolve");
    // Starts out as a function that is a wrong answer for each row of the table, so a call that
    // leaves the pointer untouched cannot pass for one that cleared or set it.
    RTS_VOID_FCTPTR fn = reinterpret_cast<RTS_VOID_FCTPTR>(&FnSecond);
    // Copies, because the call writes through both pointers and the table is const.
    RTS_UI32 signature = c.signature, version = c.version;
    RTS_RESULT result = CMGetApi(c.name.c_str(), &fn, c.flags, &signature, &version);
    EXPECT_EQ(result, c.result);
    // After ERR_BUFFERSIZE the content of the function pointer is left open, so it is not
    // compared.
    if (c.result != ERR_BUFFERSIZE) {
      EXPECT_EQ(fn, c.function);
    }
    EXPECT_EQ(signature, c.signatureBack);
    EXPECT_EQ(version, c.versionBack);
    EXPECT_EQ(CMTestLogCount("Failed to resolve") - failuresBefore, c.logged ? 1 : 0);
  }
  EXPECT_EQ(CMTestLogCount("Failed to resolve <name>lowername</name>"), 0);
  // The name LowerName is requested twice, but only the internal lookup fails. The external one
  // ignores case and leaves no line.
  EXPECT_EQ(CMTestLogCount("Failed to resolve <name>LowerName</name>"), 1);

  // OverloadableFunctions: the last exporter in list order wins.
  g_cm.overloadableFunctions = 1;
  // With the setting off, the table above got FnFirst for twicefn from ProbeA. With it on, the
  // later ProbeB replaces that match.
  RTS_VOID_FCTPTR fn = nullptr;
  EXPECT_EQ(CMGetApi("twicefn", &fn, 0, nullptr, nullptr), ERR_OK);
  EXPECT_EQ(fn, FnSecond);
  g_cm.overloadableFunctions = 0;

  // A C-module's function serves only "_CEXT" names; the walk then goes on.
  Find("ProbeA")->usFlags |= CM_FLAG_CMODULE;
  // ProbeA is skipped now although it comes first and exports the name, so the function of ProbeB
  // is returned even with overloading switched off again.
  EXPECT_EQ(CMGetApi("twicefn", &fn, CM_IMPORT_EXTERNAL_LIB_FUNCTION, nullptr, nullptr), ERR_OK);
  EXPECT_EQ(fn, FnSecond);
  EXPECT_EQ(CMGetApi(nullptr, &fn, 0, nullptr, nullptr), ERR_PARAMETER);
}

// The name lookup goes beyond listed components: id 0 answers CM, 0x1000 answers IEC, and 0x1005
// gets a name composed from its number although no component has that id. An id such as 0x4242,
// which fits none of these cases, fails.
TEST_F(CMComponentModel, ComponentNamesById) {
  CMTestRuntime rt({CM_PROBE_ROW("ProbeA", 0)});
  char name[32] = "untouched";
  EXPECT_EQ(CMGetComponentName(0x7000, name, sizeof(name)), ERR_OK);
  EXPECT_STREQ(name, "ProbeA");
  EXPECT_EQ(CMGetComponentName(0, name, sizeof(name)), ERR_OK);
  EXPECT_STREQ(name, "CM");
  EXPECT_EQ(CMGetComponentName(0x1000, name, sizeof(name)), ERR_OK);
  EXPECT_STREQ(name, "IEC");
  EXPECT_EQ(CMGetComponentName(0x1005, name, sizeof(name)), ERR_OK);
  EXPECT_STREQ(name, "IEC=0x00001005");
  // Refilled so that the next check can show that a failed lookup leaves the caller's buffer as it
  // was.
  strcpy(name, "untouched");
  EXPECT_EQ(CMGetComponentName(0x4242, name, sizeof(name)), ERR_FAILED);
  EXPECT_STREQ(name, "untouched");
  CMPID id = 0;
  EXPECT_EQ(CMGetCmpId("ProbeA", &id), ERR_OK);
  EXPECT_EQ(id, 0x7000u);
  EXPECT_EQ(CMGetCmpId("Nobody", &id), ERR_FAILED);
  RTS_UI32 version = 0;
  EXPECT_EQ(CMGetCoreVersion(&version), ERR_OK);
  EXPECT_EQ(version, 0x03051300u);
  EXPECT_EQ(CMGetComponentByIndex(0), Find("CM"));
  // An index beyond the end of the list gives a null pointer and no result code.
  EXPECT_EQ(CMGetComponentByIndex(1000), nullptr);
}

// A component class with instances.
int s_created = 0, s_deleted = 0;
CMP_INSTANCE_BASE s_instance{};
// Hands out the address of one static object on each successful call, so nothing is allocated and
// the matching delete function has nothing to free. The result pointer may be null and is checked
// before use.
RTS_HANDLE CreateProbeInstance(CLASSID classId, RTS_RESULT* pResult) {
  s_created++;
  if (pResult) *pResult = classId == 0x7777 ? ERR_OK : ERR_PARAMETER;
  return classId == 0x7777 ? &s_instance : nullptr;
}
RTS_RESULT DeleteProbeInstance(RTS_HANDLE) {
  s_deleted++;
  return ERR_OK;
}
std::vector<std::pair<RTS_UI32, RTS_UINTPTR>> s_instanceHooks;
// Keeps only the two instance notifications, with the class id that arrives in p1. Other hooks,
// such as the start-up stages, are answered with ERR_OK and not recorded.
RTS_RESULT ClassHook(RTS_UI32 hook, RTS_UINTPTR p1, RTS_UINTPTR p2) {
  if (hook == CH_ON_REGISTER_INSTANCE || hook == CH_ON_UNREGISTER_INSTANCE) s_instanceHooks.emplace_back(hook, p1);
  (void)p2;
  return ERR_OK;
}
// The create and delete functions belong to the component and are passed in its init record, while
// the class id is registered separately. CMCreateInstance later goes from the class id to the
// owning component and from there to these functions.
RTS_RESULT ClassEntry(CMP_INIT_RECORD* p) {
  RTS_RESULT r = CMPInitRecord(p, 0x7200, ClassHook, nullptr, CreateProbeInstance, DeleteProbeInstance);
  CMRegisterClass(0x7200, 0x7777);  // during the entry routine: owner filled in afterwards
  return r;
}

// Creating an instance does not register it; that is a step of its own, which files the object
// under a class id and an instance number.
TEST_F(CMComponentModel, ClassesAndInstances) {
  CMTestRuntime rt({{"ClassOwner", ClassEntry, 0}});
  RTS_RESULT r = ERR_FAILED;
  EXPECT_EQ(CMCreateInstance(0x7777, &r), &s_instance);
  EXPECT_EQ(r, ERR_OK);
  EXPECT_EQ(CMCreateInstance(0x9999, &r), nullptr);
  EXPECT_EQ(CMDeleteInstance(0x9999, &s_instance), ERR_PARAMETER);
  EXPECT_EQ(CMDeleteInstance(0x7777, &s_instance), ERR_OK);
  EXPECT_EQ(s_deleted, 1);

  EXPECT_EQ(CMRegisterInstance(0x7777, 3, &s_instance), ERR_OK);
  EXPECT_EQ(CMGetInstance(0x7777, 3, &r), &s_instance);
  EXPECT_EQ(CMGetInstance(0x7777, 4, &r), nullptr);
  EXPECT_EQ(r, ERR_FAILED);
  // This variant gets no class id and works only for a registered instance. It does not remove the
  // registration: the unregister call that follows still succeeds, and after that the same delete
  // is refused.
  EXPECT_EQ(CMDeleteInstance2(&s_instance), ERR_OK);
  EXPECT_EQ(CMUnregisterInstance(&s_instance), ERR_OK);
  EXPECT_EQ(CMUnregisterInstance(&s_instance), ERR_FAILED);
  EXPECT_EQ(CMDeleteInstance2(&s_instance), ERR_PARAMETER);
  // Exactly two notifications: the second unregister call, which fails, must not send another.
  ASSERT_EQ(s_instanceHooks.size(), 2u);
  EXPECT_EQ(s_instanceHooks[0], std::make_pair((RTS_UI32)CH_ON_REGISTER_INSTANCE, (RTS_UINTPTR)0x7777));
  EXPECT_EQ(s_instanceHooks[1], std::make_pair((RTS_UI32)CH_ON_UNREGISTER_INSTANCE, (RTS_UINTPTR)0x7777));
}

TEST_F(CMComponentModel, SingleComponentExitAndInitAgain) {
  CMTestRuntime rt({CM_PROBE_ROW("ProbeA", 0), CM_PROBE_ROW("ProbeB", 1)});
  CMP_LIST_ENTRY* a = Find("ProbeA");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(CMInitComponent(a), ERR_FAILED);  // only from CM_STATE_ADDED
  // The records are emptied so that they hold only what the single exit below causes, without the
  // hooks of the start-up.
  g_cmProbes[0].hooks.clear();
  g_cmProbes[1].hooks.clear();
  EXPECT_EQ(CMExitComponent(a), ERR_OK);
  EXPECT_EQ(a->usState, CM_STATE_ADDED);
  // The exit stages run in the reverse order of the init stages, after the import release. ProbeB
  // stays up and receives only the release, which shows that the other components are told when
  // one leaves.
  EXPECT_EQ(g_cmProbes[0].hooks, (std::vector<RTS_UI32>{CH_ON_IMPORT_RELEASE, CH_EXIT_COMM, CH_EXIT_TASKS,
                                                        CH_EXIT_SYSTEM_TASKS, CH_EXIT3, CH_EXIT2, CH_EXIT}));
  EXPECT_EQ(g_cmProbes[1].hooks, (std::vector<RTS_UI32>{CH_ON_IMPORT_RELEASE}));
  g_cmProbes[0].hooks.clear();
  EXPECT_EQ(CMInitComponent(a), ERR_OK);
  EXPECT_EQ(a->usState, CM_STATE_RUNNING);
  // A single init leaves out the system stages as well as CH_POST_INIT and CH_PRE_INIT2, which
  // belong to the start-up of the whole manager. The imports are announced last, once the
  // component has passed CH_INIT_FINISHED.
  EXPECT_EQ(g_cmProbes[0].hooks, (std::vector<RTS_UI32>{CH_INIT, CH_INIT2, CH_PRE_INIT3, CH_INIT3, CH_INIT_SYSTEM_TASKS,
                                                        CH_INIT_TASKS, CH_INIT_COMM, CH_INIT_FINISHED, CH_ON_IMPORT}));
  EXPECT_EQ(CMUnloadComponent(RTS_INVALID_HANDLE), ERR_PARAMETER);
  EXPECT_EQ(CMUnloadComponent(a), ERR_FAILED);  // only from CM_STATE_ADDED
  // The module loader of this runtime offers no entry routines.
  RTS_RESULT r = ERR_FAILED;
  // The result is ERR_OK although nothing was loaded, so a caller has to look at the handle to see
  // whether it got a component.
  EXPECT_EQ(CMLoadComponent("CmpSomething", &r), RTS_INVALID_HANDLE);
  EXPECT_EQ(r, ERR_OK);
  // Loading a name that is already listed returns the existing entry and does not create a second
  // one.
  EXPECT_EQ(CMLoadComponent("ProbeA", &r), a);
}

TEST_F(CMComponentModel, IecComponentsGetIdsFromTheIecRange) {
  CMTestRuntime rt({CM_PROBE_ROW("ProbeA", 0)});
  CMPID id1 = 0, id2 = 0, again = 0;
  RTS_RESULT r1, r2, r3;
  // The calls for IEC code take one structure with the inputs, pointers for the id and the result,
  // and a last member that receives the component handle. The version 0x01020304 is logged byte by
  // byte as 1.2.3.4.
  cmaddcomponent2_struct add1{"IecOne", 0x01020304, &id1, &r1, nullptr};
  cmaddcomponent2(&add1);
  cmaddcomponent2_struct add2{"IecTwo", 0, &id2, &r2, nullptr};
  cmaddcomponent2(&add2);
  // Adding a name twice reports ERR_DUPLICATE but still delivers the id and the handle of the
  // first entry, so the caller can go on with those.
  cmaddcomponent2_struct dup{"IecOne", 0, &again, &r3, nullptr};
  cmaddcomponent2(&dup);
  EXPECT_EQ(r1, ERR_OK);
  EXPECT_EQ(id1, 0x8000u);
  EXPECT_EQ(id2, 0x8001u);
  EXPECT_EQ(r3, ERR_DUPLICATE);
  EXPECT_EQ(again, id1);
  EXPECT_EQ(dup.CMAddComponent2, add1.CMAddComponent2);
  auto* rec = static_cast<CMP_LIST_ENTRY*>(add1.CMAddComponent2);
  EXPECT_EQ(rec->usFlags & (CM_FLAG_DYNAMIC | CM_FLAG_IEC), CM_FLAG_DYNAMIC | CM_FLAG_IEC);
  EXPECT_TRUE(CMTestLogContains("IEC|Dynamic: <cmp>IecOne</cmp>, <id>0x00008000</id> <ver>1.2.3.4</ver>"));
  cmaddcomponent2_struct bad{nullptr, 0, &id1, &r1, nullptr};
  cmaddcomponent2(&bad);
  EXPECT_EQ(r1, ERR_PARAMETER);

  // Counted beforehand to prove that a refused removal writes no unload line.
  const int removedBefore = CMTestLogCount("[UNLOADED]");
  cmremovecomponent_struct none{nullptr, 0};
  cmremovecomponent(&none);
  EXPECT_EQ(none.CMRemoveComponent, ERR_PARAMETER);
  EXPECT_EQ(CMTestLogCount("[UNLOADED]"), removedBefore);
  cmremovecomponent_struct remove{add2.CMAddComponent2, 1};
  cmremovecomponent(&remove);
  EXPECT_EQ(remove.CMRemoveComponent, ERR_OK);
  EXPECT_TRUE(CMTestLogContains("[UNLOADED] IEC|Dynamic: <cmp>IecTwo</cmp>"));
  EXPECT_EQ(Find("IecTwo"), nullptr);
}

TEST_F(CMComponentModel, IecIdCounterWrapsAndSearchesAFreeId) {
  CMTestRuntime rt({CM_PROBE_ROW("ProbeA", 0)});
  // Puts the counter on the last id of the range, which is still handed out; the counter then
  // wraps to 0x8000.
  g_cm.nextIecCmpId = 0x8FFF;
  CMPID id = 0;
  RTS_RESULT r;
  cmaddcomponent2_struct last{"IecLast", 0, &id, &r, nullptr};
  cmaddcomponent2(&last);
  EXPECT_EQ(id, 0x8FFFu);
  // This call takes the id by value and claims 0x8000 explicitly. The next automatic id starts its
  // search there, finds it occupied and moves on to 0x8001.
  cmaddcomponent_struct taken{"IecTaken", 0x8000, 0, &r, nullptr};
  cmaddcomponent(&taken);
  cmaddcomponent2_struct next{"IecNext", 0, &id, &r, nullptr};
  cmaddcomponent2(&next);
  EXPECT_EQ(id, 0x8001u);  // wrapped, 0x8000 is taken
}

}  // namespace
