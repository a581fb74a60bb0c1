// The runtime's own component table started as a whole on a simulated
// device: every wired component comes up, offers its exports for IEC code
// and does its stage work.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "CMInternal.h"
#include "CMTestRuntime.h"
#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "CmpOpenSSL.h"
#include "SysFile.h"
#include "SysMem.h"
#include "TestDevice.h"
#include "kelSys.h"

namespace {

// Stands in for the retain component, which creates its SRAM request event
// at CH_INIT2, before SysMem registers for it at CH_INIT3.
RTS_HANDLE s_retainEvent = RTS_INVALID_HANDLE;
void CreateRetainEventAtInit2(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR, void*) {
  if (ulHook == CH_INIT2 && s_retainEvent == RTS_INVALID_HANDLE)
    s_retainEvent = EventCreate(SYSMEM_EVT_RETAIN_SRAM, SYSMEM_CMPID_RETAIN, nullptr);
}

class CMWiring : public DeviceTest {
 protected:
  CMWiring() {
    s_retainEvent = RTS_INVALID_HANDLE;
    result_ = CMInit3(nullptr, CMStaticComponents, CM_INIT_OPTION_CONFIG_OPTIONAL, CreateRetainEventAtInit2, nullptr);
  }
  ~CMWiring() override { CMExit(); }

  RTS_RESULT result_ = ERR_FAILED;
};

CMP_LIST_ENTRY* Find(const char* name) {
  RTS_RESULT r;
  RTS_HANDLE h = CMGetComponentByName(name, &r);
  return r == ERR_OK ? static_cast<CMP_LIST_ENTRY*>(h) : nullptr;
}

// The first u32 of a parameter-block entry, 0 when it is missing.
RTS_UI32 ParameterValue(RTS_UI32 tag) {
  uint32_t size = 0;
  if (kelSysGetParamBlock(nullptr, &size) != KEL_ERR_SIZE_ONLY) return 0;
  std::vector<uint8_t> block(size);
  if (kelSysGetParamBlock(block.data(), &size) != 0) return 0;
  const void* entry = kelSysFindParam(block.data(), size, tag);
  RTS_UI32 value = 0;
  if (entry) memcpy(&value, entry, sizeof value);
  return value;
}

// The names of the table's rows with an entry routine (the components that
// are built) and of those without one, each once.
std::vector<std::string> TableNames(bool bBuilt) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const CMP_STATIC_ENTRY* row = CMStaticComponents; row->pszName[0] != '\0'; row++)
    if ((row->pfEntry != nullptr) == bBuilt && seen.insert(row->pszName).second) names.push_back(row->pszName);
  return names;
}

TEST_F(CMWiring, EveryWiredComponentRunsWithItsIdAndVersionAndNoInitFailure) {
  ASSERT_EQ(result_, ERR_OK);
  EXPECT_FALSE(g_cm.safeMode);
  EXPECT_EQ(g_cm.initErrors, 0u);
  const std::vector<std::string> wired = TableNames(true);
  ASSERT_FALSE(wired.empty());
  std::map<CMPID, std::string> owners;
  for (const std::string& name : wired) {
    SCOPED_TRACE(name);
    CMP_LIST_ENTRY* c = Find(name.c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->usState, CM_STATE_RUNNING);
    // Each component answers an id of its own.
    const auto [owner, added] = owners.emplace(c->CmpId, name);
    EXPECT_TRUE(added) << "id " << c->CmpId << " is also " << owner->second << "'s";
    EXPECT_EQ(c->ulVersion, 0x03051300u);
    EXPECT_NE(c->pfHookFunction, nullptr);
    const std::string listed = "<cmp>" + name + "</cmp>";
    for (const LOG_ENTRY& e : CMTestLogEntries()) {
      if (strstr(e.szInfo, listed.c_str()) == nullptr) continue;
      EXPECT_EQ(strstr(e.szInfo, "[DISABLED]"), nullptr) << e.szInfo;
      EXPECT_EQ(strstr(e.szInfo, "failed"), nullptr) << e.szInfo;
    }
  }
  // A row without entry routine is dropped.
  for (const std::string& name : TableNames(false)) EXPECT_EQ(Find(name.c_str()), nullptr) << name;
}

// Every row the running components register for IEC code, with the name of
// the component that registers it.
struct RegisteredExport {
  std::string component;
  CMP_EXPORT_ENTRY row;
};
void CollectRow(const CMP_EXPORT_ENTRY* row, void* rows) {
  static_cast<std::vector<CMP_EXPORT_ENTRY>*>(rows)->push_back(*row);
}
std::vector<RegisteredExport> RegisteredExports() {
  std::vector<RegisteredExport> rows;
  RTS_RESULT r;
  for (RTS_HANDLE h = CMGetFirstComponent(&r); h; h = CMGetNextComponent(h, &r)) {
    auto* c = static_cast<CMP_LIST_ENTRY*>(h);
    if (c->usState != CM_STATE_RUNNING) continue;
    std::vector<CMP_EXPORT_ENTRY> own;
    EXPECT_EQ(CMListExports(c, CollectRow, &own), ERR_OK) << c->pszName;
    for (const CMP_EXPORT_ENTRY& row : own) rows.push_back({c->pszName, row});
  }
  return rows;
}

// Each registered row is what IEC code gets for its name: no other row of the
// runtime shadows it, and its signature and version are checked.
TEST_F(CMWiring, EveryRegisteredExportIsFoundByNameWithItsSignatureAndVersion) {
  ASSERT_EQ(result_, ERR_OK);
  const std::vector<RegisteredExport> exports = RegisteredExports();
  std::set<std::string> exporters;
  for (const RegisteredExport& e : exports) {
    const CMP_EXPORT_ENTRY& row = e.row;
    SCOPED_TRACE(e.component + ": " + row.pszName);
    exporters.insert(e.component);
    ASSERT_NE(row.pfFunction, nullptr);
    // IEC code asks with the upper-case name it was compiled with.
    std::string upper = row.pszName;
    for (char& ch : upper) ch = (char)toupper((unsigned char)ch);
    RTS_VOID_FCTPTR found = nullptr;
    RTS_UI32 signature = row.ulSignature, version = 0x03050000;
    EXPECT_EQ(CMGetApi(upper.c_str(), &found, CM_IMPORT_EXTERNAL_LIB_FUNCTION, &signature, &version), ERR_OK);
    EXPECT_EQ(found, row.pfFunction);

    // A different signature is refused with the row's own written back,
    // unless the row carries none.
    signature = row.ulSignature ^ 0x12345678;
    RTS_RESULT r = CMGetApi(row.pszName, &found, CM_IMPORT_OPTIONAL_FUNCTION, &signature, nullptr);
    if (row.ulSignature != 0) {
      EXPECT_EQ(found, nullptr);
      EXPECT_EQ(signature, row.ulSignature);
    } else {
      EXPECT_EQ(r, ERR_OK);
      EXPECT_EQ(found, row.pfFunction);
    }

    // Another major version is refused with the row's own written back,
    // unless the row carries none.
    version = row.ulVersion + 0x01000000u;
    signature = 0;
    r = CMGetApi(row.pszName, &found, 0, &signature, &version);
    if (row.ulVersion != 0) {
      EXPECT_EQ(r, ERR_VERSION_MISMATCH);
      EXPECT_EQ(version, row.ulVersion);
    } else {
      EXPECT_EQ(r, ERR_OK);
      EXPECT_EQ(found, row.pfFunction);
    }
  }
  // Every wired component offers functions to IEC code but these: the ones
  // that have none (yet), and CmpBinTagUtil, whose functions CmpBinTagUtilIec
  // offers.
  const std::set<std::string> offerNothing = {"SysOut",
                                              "SysMutex",
                                              "SysModule",
                                              "SysCrypto",
                                              "CmpMemPool",
                                              "CmpBinTagUtil",
                                              "CmpOpenSSL",
                                              "CmpCommunicationLib",
                                              "CmpChannelClient",
                                              "CmpMonitor",
                                              "CmpUserDBFile",
                                              "CmpUserGroupsDBFile",
                                              "CmpUserObjectsDBFile",
                                              "CmpUserMgr",
                                              "CmpCryptMD5",
                                              "CmpBlkDrvTcp",
                                              "CmpBlkDrvUdp",
                                              "CmpObjectMgr",
                                              "CmpTraceMgr",
                                              "CmpMemGC",
                                              "CmpSecureChannel",
                                              "CmpSecurityManager",
                                              "CmpSessionInformation",
                                              "CmpAuditTrail",
                                              "CmpRetain",
                                              "CmpSchedule",
                                              "CmpHostAreaProvider"};
  for (const std::string& name : TableNames(true))
    EXPECT_EQ(exporters.count(name), offerNothing.count(name) ? 0u : 1u) << name;
}

TEST_F(CMWiring, StageWorkOfTheWiredComponentsIsDone) {
  ASSERT_EQ(result_, ERR_OK);

  // SysMem read the SRAM region at CH_INIT_SYSTEM and answers the retain
  // component's request, for which it registered at CH_INIT3.
  ASSERT_NE(s_retainEvent, RTS_INVALID_HANDLE);
  SYSMEM_RETAIN_SRAM request = {0xFFFFFFFFu, 0, 0};
  EXPECT_EQ(EventPostArgs(s_retainEvent, 1, 1, &request), ERR_OK);
  EXPECT_EQ(request.ulResult, (RTS_UI32)ERR_OK);
  EXPECT_EQ(request.ulSramAddress, ParameterValue(KEL_PARAM_SRAM_BASE));
  EXPECT_EQ(request.ulSramSize, ParameterValue(KEL_PARAM_SRAM_SIZE));
  EXPECT_NE(request.ulSramSize, 0u);
  EXPECT_TRUE(CMTestLogContains("*** EVTPARAM_CmpRetainSRAM received *"));

  // CmpMemPool is initialised: a new pool gets its lock.
  RTS_RESULT r = ERR_FAILED;
  RTS_HANDLE pool = MemPoolCreateDynamic("CMWiringTest", 2, 16, &r);
  ASSERT_EQ(r, ERR_OK);
  EXPECT_EQ(MemPoolLock(pool), ERR_OK);
  EXPECT_EQ(MemPoolUnlock(pool), ERR_OK);
  EXPECT_EQ(MemPoolDelete(pool, "CMWiringTest"), ERR_OK);

  // SysFile created its events at CH_INIT2 and owns CLASSID_CSysFile, whose
  // instances are file log back ends.
  for (EVENTID id : {EVT_SysFileOpen, EVT_SysFileClose}) {
    RTS_HANDLE event = EventOpen(id, CMPID_SysFile, &r);
    EXPECT_EQ(r, ERR_OK) << id;
    if (r == ERR_OK) EventClose(event);
  }
  RTS_HANDLE backend = CMCreateInstance(CLASSID_CSysFile, &r);
  EXPECT_EQ(r, ERR_OK);
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(CMDeleteInstance(CLASSID_CSysFile, backend), ERR_OK);
  CMCreateInstance(0x7777, &r);
  EXPECT_EQ(r, ERR_NO_OBJECT);

  // SysCrypto handed its random source to the crypto component at
  // CH_POST_INIT. SysTarget has no configuration to keep a serial number
  // in, so it hands out none.
  RTS_UI8 bytes[8];
  RtsByteString random{0, sizeof bytes, bytes, 0};
  EXPECT_EQ(CryptoGenerateRandomNumber(sizeof bytes, &random), ERR_OK);
  EXPECT_TRUE(CMTestLogContains("No serial number"));
}

}  // namespace
