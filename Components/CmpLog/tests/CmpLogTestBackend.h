// A log back end for tests (class CLASSID_TestBackend): keeps every entry it is
// given and can refuse writes, to show what the logger offers when.
#pragma once

#include <string>
#include <vector>

#include "CMPComponent.h"
#include "CmpLog.h"

#define CLASSID_TestBackend 0x7F01u
#define CLASSID_TestBackendLate 0x7F03u  // registered by a test while the system runs
#define CMPID_TestBackend 0x7F01u

// State of the single back end that all functions below work on. It lives until the process ends,
// so entries, counters and switches carry over from one test to the next unless a test resets
// them.
struct TestBackend {
  CMP_INSTANCE_BASE base;
  CLASSID classId;  // written by the logger
  LOG_BACKEND_ITF itf;
  std::vector<LOG_ENTRY> entries;
  int refuse = 0;  // writes still to refuse
  int opens = 0, closes = 0, deletes = 0;
  bool failOpen = false;

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const LOG_ENTRY& e : entries) out.emplace_back(e.szInfo);
    return out;
  }
};

// Declared early because the functions below use it, while its definition needs their addresses.
TestBackend& TheTestBackend();

inline RTS_HANDLE TestBackendOpen(RTS_HANDLE, CLASSID, RTS_HANDLE) {
  // Counts attempts, including those that failOpen then turns down.
  TheTestBackend().opens++;
  return TheTestBackend().failOpen ? RTS_INVALID_HANDLE : (RTS_HANDLE)0x42;
}
inline RTS_RESULT TestBackendClose(RTS_HANDLE, CLASSID, RTS_HANDLE) {
  TheTestBackend().closes++;
  return ERR_OK;
}
inline RTS_HANDLE TestBackendWrite(RTS_HANDLE hBackend, RTS_HANDLE, const LOG_ENTRY* pEntry, RTS_RESULT* pResult) {
  TestBackend& b = TheTestBackend();
  *pResult = b.refuse > 0 ? ERR_FAILED : ERR_OK;
  // The result above must be set before this countdown: with refuse = 1, counting first would
  // report ERR_OK for an entry that is not kept. With refuse = 2, two writes fail and the third is
  // stored.
  if (b.refuse > 0) b.refuse--;
  else b.entries.push_back(*pEntry);
  return hBackend;
}
inline RTS_UI32 TestBackendAddRef(CMP_INSTANCE_BASE* pBase) { return ++pBase->iRefCount; }
// Reaching 0 frees nothing, since the instance is static.
inline RTS_UI32 TestBackendRelease(CMP_INSTANCE_BASE* pBase) { return --pBase->iRefCount; }
inline void* TestBackendQueryInterface(CMP_INSTANCE_BASE* pBase, ITFID itfId, RTS_RESULT* pResult) {
  void* itf = itfId == ITFID_ILogBackend ? &TheTestBackend().itf : nullptr;
  // Each interface handed out holds a reference that the caller gives back through Release.
  if (itf) pBase->iRefCount++;
  if (pResult) *pResult = itf ? ERR_OK : ERR_FAILED;
  return itf;
}

inline TestBackend& TheTestBackend() {
  // Values are assigned by position, so a new member needs its value at the same place here. The
  // interface points back to b.base, which is why callers get a reference and not a copy.
  static TestBackend b{{0, 0, nullptr, TestBackendAddRef, TestBackendRelease, TestBackendQueryInterface},
                       0,
                       {&b.base, TestBackendOpen, TestBackendClose, TestBackendWrite},
                       {},
                       0,
                       0,
                       0,
                       0,
                       false};
  return b;
}

inline RTS_HANDLE TestBackendCreate(CLASSID classId, RTS_RESULT* pResult) {
  const bool ours = classId == CLASSID_TestBackend || classId == CLASSID_TestBackendLate;
  if (pResult) *pResult = ours ? ERR_OK : ERR_PARAMETER;
  // Both class ids share one instance, and creating it adds no reference.
  return ours ? &TheTestBackend().base : nullptr;
}
inline RTS_RESULT TestBackendDelete(RTS_HANDLE) {
  TheTestBackend().deletes++;
  return ERR_OK;
}
inline RTS_RESULT TestBackendHook(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) { return ERR_OK; }
inline RTS_RESULT TestBackendEntry(CMP_INIT_RECORD* p) {
  RTS_RESULT r = CMPInitRecord(p, CMPID_TestBackend, TestBackendHook, nullptr, TestBackendCreate, TestBackendDelete);
  // Only the first class id is registered at start, although TestBackendCreate already accepts the
  // late one.
  CMRegisterClass(CMPID_TestBackend, CLASSID_TestBackend);
  return r;
}
#define TEST_BACKEND_ROW \
  { "TestBackend", TestBackendEntry, 0 }
