// The runtime's own component table started as a whole on a simulated
// device: every wired component comes up, offers its exports for IEC code
// and does its stage work.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "CMInternal.h"
#include "CMTestRuntime.h"
#include "CmpBinTagUtil.h"
#include "CmpBinTagUtilIec.h"
#include "CmpChecksum.h"
#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "SysCpuHandling.h"
#include "SysDir.h"
#include "SysEvent.h"
#include "SysFile.h"
#include "SysMem.h"
#include "SysMutex.h"
#include "SysTimeRtc.h"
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

struct WiredComponent {
  const char* name;
  CMPID cmpId;
};
const WiredComponent kWired[] = {
    {"SysCpuHandling", CMPID_SysCpuHandling}, {"SysMem", CMPID_SysMem},         {"SysSem", CMPID_SysSem},
    {"SysMutex", CMPID_SysMutex},             {"SysTime", CMPID_SysTime},       {"SysFile", CMPID_SysFile},
    {"CmpMemPool", CMPID_CmpMemPool},         {"CmpChecksum", CMPID_CmpChecksum}, {"SysDir", CMPID_SysDir},
    {"SysEvent", CMPID_SysEvent},             {"SysTimeRtc", CMPID_SysTimeRtc}, {"CmpBinTagUtil", CMPID_CmpBinTagUtil},
    {"CmpBinTagUtilIec", CMPID_CmpBinTagUtilIec},
};

TEST_F(CMWiring, EveryWiredComponentRunsWithItsIdAndVersionAndNoInitFailure) {
  ASSERT_EQ(result_, ERR_OK);
  EXPECT_FALSE(g_cm.safeMode);
  EXPECT_EQ(g_cm.initErrors, 0u);
  for (const WiredComponent& w : kWired) {
    SCOPED_TRACE(w.name);
    CMP_LIST_ENTRY* c = Find(w.name);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->usState, CM_STATE_RUNNING);
    EXPECT_EQ(c->CmpId, w.cmpId);
    EXPECT_EQ(c->ulVersion, 0x03051300u);
    EXPECT_NE(c->pfHookFunction, nullptr);
    char listed[64];
    snprintf(listed, sizeof listed, "<cmp>%s</cmp>", w.name);
    for (const LOG_ENTRY& e : CMTestLogEntries()) {
      if (strstr(e.szInfo, listed) == nullptr) continue;
      EXPECT_EQ(strstr(e.szInfo, "[DISABLED]"), nullptr) << e.szInfo;
      EXPECT_EQ(strstr(e.szInfo, "failed"), nullptr) << e.szInfo;
    }
  }
  // A row without entry routine is dropped.
  EXPECT_EQ(Find("CmpApp"), nullptr);
}

struct ExportRow {
  const char* name;
  RTS_VOID_FCTPTR function;
  RTS_UI32 signature;
};
#define ROW(fn, sig) {#fn, reinterpret_cast<RTS_VOID_FCTPTR>(fn), sig}
// One row of each component with exports, and every row with a signature.
const ExportRow kExports[] = {
    ROW(sysmemallocdata, 0),
    ROW(sysmemgetcurrentheapsize, 0xFA1C1A89),
    ROW(syssementer, 0),
    ROW(btagswapheader, 0x5C8E76D6),
    ROW(btagwriterinit, 0),
    ROW(syseventwait, 0),
    ROW(systimegetms, 0),
    ROW(systimertcget, 0),
    ROW(systimertcconverthighrestolocal, 0x326AB8DF),
    ROW(systimertcconvertlocaltohighres, 0x82603563),
    ROW(syscputestandset, 0),
    ROW(syscputestandsetbit, 0x6A76133F),
    ROW(syscpuatomicadd, 0x414E4706),
    ROW(syscpuatomicadd64, 0xA535E8A0),
    ROW(syscpuatomiccompareandswap, 0xCBB4ED00),
    ROW(crc32update2, 0),
    ROW(crc32init, 0x4847BC72),
    ROW(crc32finish, 0x4BF5AEF0),
    ROW(crc16init, 0xED70411E),
    ROW(crc16finish, 0x614D590C),
    ROW(sysfileopen, 0),
    ROW(sysfileflush, 0x32985005),
    ROW(sysfilegetpath, 0xE8836F87),
    ROW(sysdiropen, 0),
    ROW(sysdircreate2, 0x03802B43),
    ROW(sysdirdelete2, 0xB8EF3C3D),
    ROW(sysdircopy, 0xDCC4B146),
};
#undef ROW

TEST_F(CMWiring, ExportsAreFoundByNameWithTheirSignatureAndVersion) {
  ASSERT_EQ(result_, ERR_OK);
  for (const ExportRow& row : kExports) {
    SCOPED_TRACE(row.name);
    // IEC code asks with the upper-case name it was compiled with.
    std::string upper = row.name;
    for (char& ch : upper) ch = (char)toupper((unsigned char)ch);
    RTS_VOID_FCTPTR found = nullptr;
    RTS_UI32 signature = row.signature, version = 0x03050000;
    EXPECT_EQ(CMGetApi(upper.c_str(), &found, CM_IMPORT_EXTERNAL_LIB_FUNCTION, &signature, &version), ERR_OK);
    EXPECT_EQ(found, row.function);

    // A different signature is refused with the row's own written back,
    // unless the row carries none.
    signature = 0x12345678;
    RTS_RESULT r = CMGetApi(row.name, &found, CM_IMPORT_OPTIONAL_FUNCTION, &signature, nullptr);
    if (row.signature != 0) {
      EXPECT_EQ(found, nullptr);
      EXPECT_EQ(signature, row.signature);
    } else {
      EXPECT_EQ(r, ERR_OK);
      EXPECT_EQ(found, row.function);
    }

    // Every row carries version 0x03051100: another major version is refused.
    version = 0x04000000;
    signature = 0;
    EXPECT_EQ(CMGetApi(row.name, &found, 0, &signature, &version), ERR_VERSION_MISMATCH);
    EXPECT_EQ(version, 0x03051100u);
  }
  // SysMutex and CmpMemPool offer nothing to IEC code.
  RTS_VOID_FCTPTR found = nullptr;
  EXPECT_EQ(CMGetApi("sysmutexcreate", &found, CM_IMPORT_OPTIONAL_FUNCTION, nullptr, nullptr), ERR_OK);
  EXPECT_EQ(found, nullptr);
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

  // SysFile created its events at CH_INIT2 and owns class 0x104, whose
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
}

}  // namespace
