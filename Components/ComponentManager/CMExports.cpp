// The component manager's exports for IEC code, the lock wrappers for core
// code and the basic checks run before start-up goes on.
#include <stddef.h>
#include <string.h>

#include "CMInternal.h"
#include "CMPComponent.h"
#include "CMUtils.h"
#include "CmpLog.h"
#include "SysOut.h"

namespace {

// Lets IEC code call component manager and string functions through one parameter record per
// export: the wrapper reads its arguments there and writes the result back. CMExportFunctions
// registers the table that ties these wrappers to their names. The lock wrappers stand between
// core code and the SysSem functions and depend on g_cm.ready, which CMHook in CMHooks.cpp sets
// and clears. CMBasicChecks runs four independent host checks, each reporting its own failures,
// and CMInit3 gives up the start when it returns FALSE.
bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

// Lists a component written in IEC (dynamic, IEC) in CM_STATE_ADDED.
RTS_HANDLE AddIecComponent(const char* name, CMPID cmpId, RTS_UI32 version, RTS_RESULT* pResult) {
  // Zeroing leaves the entry and hook pointers null, and MayReceive in CMHooks.cpp turns down a
  // component without a hook function.
  CMP_LIST_ENTRY t{};
  t.CmpId = cmpId;
  t.pszName = name;
  t.bStaticName = 0;
  t.ulVersion = version;
  t.usState = CM_STATE_ADDED;
  t.usFlags = CM_FLAG_DYNAMIC | CM_FLAG_IEC;
  t.hModule = CM_MODULE_LINKED_IN;
  RTS_RESULT result;
  CMP_LIST_ENTRY* c = CMAddComponentRecord(&t, &result);
  // Stored before the null test, so the caller learns the reason for a failure as well.
  CMUtlSetResult(pResult, result);
  if (c == nullptr) return RTS_INVALID_HANDLE;
  CMLogComponent(c, LOG_DEBUG);
  return c;
}

}  // namespace

// ---------------------------------------------------------------------------
// Exports for IEC code

void cmunloadcomponent(cmunloadcomponent_struct* p) {
  // Only null is caught here; RTS_INVALID_HANDLE goes on to CMUnloadComponent.
  p->CMUnloadComponent = p->hComponent == nullptr ? ERR_PARAMETER : CMUnloadComponent(p->hComponent);
}
void cmloadcomponent(cmloadcomponent_struct* p) { p->CMLoadComponent = CMLoadComponent(p->pszComponent, p->pResult); }
void cmutlwtoutf8(cmutlwtoutf8_struct* p) {
  p->CMUtlWToUtf8 = CMUtlWToUtf8(p->pwszSrc, p->nSrcLen, p->pszDest, p->nDestSize);
}
void cmutlwstrcpy(cmutlwstrcpy_struct* p) { p->CMUtlWStrCpy = CMUtlWStrCpy(p->pwszDest, p->nDestSize, p->pwszSrc); }
void cmutlutf8tow(cmutlutf8tow_struct* p) {
  p->CMUtlUtf8ToW = CMUtlUtf8ToW(p->pszSrc, p->nSrcSize, p->pwszDest, p->nDestSize);
}
void cmutlstricmp(cmutlstricmp_struct* p) { p->CMUtlStrICmp = CMUtlStrICmp(p->pszStr1, p->pszStr2); }
void cmutlsafestrcpy(cmutlsafestrcpy_struct* p) {
  p->CMUtlSafeStrCpy = CMUtlSafeStrCpy(p->pszDest, p->nDestSize, p->pszSrc);
}
void cmutlcwstrcpy(cmutlcwstrcpy_struct* p) { p->CMUtlCWStrCpy = CMUtlCWStrCpy(p->pszDest, p->nDestSize, p->pszSrc); }
void cmshutdown(cmshutdown_struct* p) {
  // Only raises a flag. CMExit is not called from here, so ERR_OK means that the request was
  // noted, not that the shutdown is done.
  g_cm.shutdownRequested = 1;
  p->CMShutDown = ERR_OK;
}
void cmremovecomponent(cmremovecomponent_struct* p) {
  if (p->hComponent == nullptr) {
    p->CMRemoveComponent = ERR_PARAMETER;
    return;
  }
  CMP_LIST_ENTRY* c = static_cast<CMP_LIST_ENTRY*>(p->hComponent);
  // The cast pointer is not dereferenced until the list confirms that it holds this record; a
  // stale or foreign handle ends as ERR_PARAMETER.
  if (!IsHandle(p->hComponent) || !g_cm.components.exists() || !g_cm.components.contains(c)) {
    p->CMRemoveComponent = ERR_PARAMETER;
    return;
  }
  // State and log entry come first, while the record is still listed; c must not be used after the
  // removal.
  c->usState = CM_STATE_UNLOADED;
  CMLogComponent(c, LOG_DEBUG);
  p->CMRemoveComponent = CMRemoveComponentRecord(c);
}
void cminitcomponent(cminitcomponent_struct* p) {
  p->CMInitComponent = p->hComponent == nullptr ? ERR_PARAMETER : CMInitComponent(p->hComponent);
}
void cmgetcoreversion(cmgetcoreversion_struct* p) { p->CMGetCoreVersion = CMGetCoreVersion(p->pulVersion); }
void cmgetcomponentbyname(cmgetcomponentbyname_struct* p) {
  p->CMGetComponentByName = CMGetComponentByName(p->pszComponent, p->pResult);
}
void cmexitcomponent(cmexitcomponent_struct* p) {
  p->CMExitComponent = p->hComponent == nullptr ? ERR_PARAMETER : CMExitComponent(p->hComponent);
}
void cmaddcomponent2(cmaddcomponent2_struct* p) {
  // Writes both outputs together; pResult may be null, the handle field is always set.
  auto answer = [&](RTS_RESULT r, RTS_HANDLE h) {
    if (p->pResult) *p->pResult = r;
    p->CMAddComponent2 = h;
  };
  if (p->pszComponent == nullptr || p->pCmpId == nullptr) return answer(ERR_PARAMETER, RTS_INVALID_HANDLE);
  RTS_RESULT found;
  RTS_HANDLE existing = CMGetComponentByName(p->pszComponent, &found);
  // A name already listed gives its existing handle and id with ERR_DUPLICATE, so asking twice
  // does not add a second record.
  if (found == ERR_OK) {
    *p->pCmpId = static_cast<CMP_LIST_ENTRY*>(existing)->CmpId;
    return answer(ERR_DUPLICATE, existing);
  }
  CMPID id = CMNextIecCmpId();
  // Id 0 means that none could be given out; the caller's id variable is still untouched at this
  // point.
  if (id == 0) return answer(ERR_OUT_OF_LIMITS, RTS_INVALID_HANDLE);
  *p->pCmpId = id;
  // The new id has already been stored for the caller, so it stays there even when adding the
  // record fails.
  p->CMAddComponent2 = AddIecComponent(p->pszComponent, id, p->ulVersion, p->pResult);
}
void cmaddcomponent(cmaddcomponent_struct* p) {
  // Takes the id from the caller and does no name lookup of its own, unlike cmaddcomponent2.
  p->CMAddComponent = AddIecComponent(p->pszComponent, p->CmpId, p->ulVersion, p->pResult);
}

// New rows belong before CMP_EXPORT_END, because a null function ends the table.
static const CMP_EXPORT_ENTRY s_cmExports[] = {
    CMP_EXPORT(cmunloadcomponent, "cmunloadcomponent", 0, 0),
    CMP_EXPORT(cmloadcomponent, "cmloadcomponent", 0, 0),
    CMP_EXPORT(cmutlwtoutf8, "cmutlwtoutf8", 0xAE6E95C8, CM_EXPORT_VERSION),
    CMP_EXPORT(cmutlwstrcpy, "cmutlwstrcpy", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(cmutlutf8tow, "cmutlutf8tow", 0xB78A45E0, CM_EXPORT_VERSION),
    CMP_EXPORT(cmutlstricmp, "cmutlstricmp", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(cmutlsafestrcpy, "cmutlsafestrcpy", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(cmutlcwstrcpy, "cmutlcwstrcpy", 0x09DB4923, CM_EXPORT_VERSION),
    CMP_EXPORT(cmshutdown, "cmshutdown", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(cmremovecomponent, "cmremovecomponent", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(cminitcomponent, "cminitcomponent", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(cmgetcoreversion, "cmgetcoreversion", 0x83B57980, CM_EXPORT_VERSION),
    CMP_EXPORT(cmgetcomponentbyname, "cmgetcomponentbyname", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(cmexitcomponent, "cmexitcomponent", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(cmaddcomponent2, "cmaddcomponent2", 0x1057D488, CM_EXPORT_VERSION),
    CMP_EXPORT(cmaddcomponent, "cmaddcomponent", 0, CM_EXPORT_VERSION),
    CMP_EXPORT_END,
};
RTS_EXTERN_C RTS_RESULT CMExportFunctions(void) { return CMRegisterApi(s_cmExports, nullptr, 1, CMPID_CM); }

// ---------------------------------------------------------------------------
// Lock wrappers

RTS_HANDLE CMSemCreate(RTS_RESULT* pResult) {
  // There is no ready test here, so a lock can be created before enter and leave begin to work.
  CMUtlSetResult(pResult, ERR_OK);
  return SysSemCreate(pResult);
}

// An invalid handle counts as already deleted, so clean-up code need not know whether the lock was
// ever created.
RTS_RESULT CMSemDelete(RTS_HANDLE hSem) { return hSem == RTS_INVALID_HANDLE ? ERR_OK : SysSemDelete(hSem); }

// The ready test comes first: before start-up even an invalid handle gives ERR_NOT_INITIALISED,
// and ERR_UNAVAILABLE only afterwards.
RTS_RESULT CMSemEnter(RTS_HANDLE hSem) {
  if (!g_cm.ready) return ERR_NOT_INITIALISED;
  if (hSem == RTS_INVALID_HANDLE) return ERR_UNAVAILABLE;
  return SysSemEnter(hSem);
}

// Makes the same tests in the same order as CMSemEnter, so a pair that runs while not ready never
// touches the semaphore.
RTS_RESULT CMSemLeave(RTS_HANDLE hSem) {
  if (!g_cm.ready) return ERR_NOT_INITIALISED;
  if (hSem == RTS_INVALID_HANDLE) return ERR_UNAVAILABLE;
  return SysSemLeave(hSem);
}

RTS_RESULT CMNotImplementedStub(void) { return ERR_NOT_IMPLEMENTED; }

// ---------------------------------------------------------------------------
// Basic checks

namespace {

// The attribute makes the compiler check the arguments from the third on against the format
// string.
void ReportCheck(RTS_UI32 infoId, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ReportCheck(RTS_UI32 infoId, const char* format, ...) {
  char message[160];
  va_list args;
  va_start(args, format);
  CMUtlvsnprintf(message, sizeof(message), format, args);
  va_end(args);
  SysOutDebug("CMBasicChecks error: %s\n", message);
  // The finished text goes through "%s", so a percent sign in it is not read as a format again.
  LogAdd(STD_LOGGER, CMPID_CM, LOG_ERROR, ERR_FAILED, infoId, "%s", message);
}

bool CheckTypeSizes() {
  struct Row {
    const char* name;
    size_t actual;
    size_t expected;
    RTS_UI32 infoId;
  };
  // RTS_UINTPTR and RTS_SIZE have the host's pointer width.
  const Row rows[] = {
      {"RTS_I8", sizeof(RTS_I8), 1, 73},
      {"RTS_I16", sizeof(RTS_I16), 2, 54},
      {"RTS_I32", sizeof(RTS_I32), 4, 55},
      {"RTS_UI8", sizeof(RTS_UI8), 1, 56},
      {"RTS_UI16", sizeof(RTS_UI16), 2, 57},
      {"RTS_UI32", sizeof(RTS_UI32), 4, 58},
      {"RTS_WCHAR", sizeof(RTS_WCHAR), 2, 61},
      {"RTS_UINTPTR", sizeof(RTS_UINTPTR), sizeof(void*), 67},
      {"RTS_SIZE", sizeof(RTS_SIZE), sizeof(void*), 68},
      {"RTS_GUID", sizeof(RTS_GUID), 16, 80},
  };
  // Every row is checked even after a mismatch, so one run reports all wrong sizes. A 4-byte
  // RTS_WCHAR, for example, would be reported under id 61 as 4 instead of 2.
  bool ok = true;
  for (const Row& row : rows) {
    if (row.actual == row.expected) continue;
    // The casts are needed because size_t can be wider than the unsigned int that %u reads.
    ReportCheck(row.infoId, "<cmp>%s</cmp>: sizeof(%s) is <size>%u</size> instead of %u byte", "CMBasicChecks",
                row.name, (unsigned)row.actual, (unsigned)row.expected);
    ok = false;
  }
  // Kept out of the table because this is a minimum, not an exact size: 2 and 4 bytes both pass.
  if (sizeof(RTS_RESULT) < 2) {
    ReportCheck(59, "<cmp>%s</cmp>: sizeof(%s) is <size>%u</size> instead of %u byte", "CMBasicChecks", "RTS_RESULT",
                (unsigned)sizeof(RTS_RESULT), 2u);
    ok = false;
  }
  return ok;
}

// The array reference ties the buffer length to sizeof(T) at compile time. Callers name T
// explicitly, since a literal such as 0xD372 is an int and would not match a 2-byte buffer.
template <typename T>
void BytesOf(T value, RTS_UI8 (&bytes)[sizeof(T)]) {
  memcpy(bytes, &value, sizeof(T));
}

// Passes on little-endian hosts only: 0xD372 must lie in memory as 72 D3. A big-endian host stores
// D3 72 and fails.
bool CheckByteOrder() {
  bool ok = true;
  RTS_UI8 b2[2];
  BytesOf<RTS_UI16>(0xD372, b2);
  if (b2[0] != 0x72 || b2[1] != 0xD3) {
    ReportCheck(62, "<cmp>%s</cmp>: SWAP16u failed with values <swap>{%x, %x}</swap>", "CMBasicChecks", b2[0], b2[1]);
    ok = false;
  }
  BytesOf<RTS_I16>(0x5372, b2);
  if (b2[0] != 0x72 || b2[1] != 0x53) {
    ReportCheck(63, "<cmp>%s</cmp>: SWAP16s failed with values <swap>{%x, %x}</swap>", "CMBasicChecks", b2[0], b2[1]);
    ok = false;
  }
  RTS_UI8 b4[4];
  BytesOf<RTS_UI32>(0xD3725A86u, b4);
  if (b4[0] != 0x86 || b4[1] != 0x5A || b4[2] != 0x72 || b4[3] != 0xD3) {
    ReportCheck(64, "<cmp>%s</cmp>: SWAP32u failed with values <swap>{%x, %x, %x, %x}</swap>", "CMBasicChecks", b4[0],
                b4[1], b4[2], b4[3]);
    ok = false;
  }
  // The value is above the largest RTS_I32, so the cast gives a negative number with the same bits
  // and the expected bytes stay those of the unsigned test.
  BytesOf<RTS_I32>((RTS_I32)0xD3725A86u, b4);
  if (b4[0] != 0x86 || b4[1] != 0x5A || b4[2] != 0x72 || b4[3] != 0xD3) {
    ReportCheck(65, "<cmp>%s</cmp>: SWAP32s failed with values <swap>{%x, %x, %x, %x}</swap>", "CMBasicChecks", b4[0],
                b4[1], b4[2], b4[3]);
    ok = false;
  }
  return ok;
}

// Records shared with IEC code are packed to 2 bytes where they say so and
// naturally aligned otherwise: a packed u16+u32 is 6 bytes with the u32 at 2,
// a natural u8+u32 is 8 bytes.
#pragma pack(push, 2)
struct PackedRecord {
  RTS_UI16 a;
  RTS_UI32 b;
};
#pragma pack(pop)
struct NaturalRecord {
  RTS_UI8 a;
  RTS_UI32 b;
};

bool CheckPacking() {
  if (sizeof(PackedRecord) == 6 && offsetof(PackedRecord, b) == 2 && sizeof(NaturalRecord) == 8) return true;
  ReportCheck(77, "<cmp>%s</cmp>: Pack mode check failed", "CMBasicChecks");
  return false;
}

bool CheckGuidText() {
  static const char canonical[] = "f81d4fae-7dec-11d0-a765-00a0c91e6bf6";
  RTS_GUID guid{}, braced{}, fourByEight{}, bad{};
  char text[40] = "";
  // Round trip: text to GUID and back must give the same lower-case text. The 36 characters and
  // their terminator fit in the 40 bytes.
  bool ok = CMUtlStringToGUID(canonical, &guid) == ERR_OK && CMUtlGUIDToString(&guid, text, sizeof(text)) == ERR_OK &&
            strcmp(text, canonical) == 0;
  // Two other spellings must give the same 16 bytes. The braced one only moves the dashes. The
  // other writes four little-endian 32-bit words, so 7dec-11d0 becomes 11d07dec and the bytes a7
  // 65 00 a0 become a00065a7.
  ok = ok && CMUtlStringToGUID("{f81d4fae-7dec11d0-a76500a0-c91e6bf6}", &braced) == ERR_OK &&
       CMUtlStringToGUID("f81d4fae-11d07dec-a00065a7-f66b1ec9", &fourByEight) == ERR_OK &&
       memcmp(&braced, &guid, sizeof(guid)) == 0 && memcmp(&fourByEight, &guid, sizeof(guid)) == 0;
  // This text has the right length of 36 but zeros in place of dashes and no hex digits, so length
  // alone must not be enough.
  ok = ok && CMUtlStringToGUID("xxxxxxxx0xxxx0xxxx0xxxx0xxxxxxxxxxxx", &bad) == ERR_FORMAT;
  if (!ok) ReportCheck(81, "<cmp>%s</cmp>: CMUtlStringToGUID()/CMUtlGUIDToString() check failed", "CMBasicChecks");
  return ok;
}

}  // namespace

RTS_BOOL CMBasicChecks(void) {
  bool ok = CheckTypeSizes();
  // The call stands left of the &&, so each later check still runs after an earlier one failed.
  ok = CheckByteOrder() && ok;
  ok = CheckPacking() && ok;
  ok = CheckGuidText() && ok;
  if (!ok) SysOutDebug("%s: %s[%d]: ASSERT: '%s'\n\n", "CMBasicChecks", "CMBasicChecks", __LINE__, "nResult == TRUE");
  return ok ? TRUE : FALSE;
}
