// Generic part of SysShm: the segment records with their reference counts,
// and the reads and writes. The records live in the pool "SysShm"; its lock
// guards the used list, the counts and every copy, so that no segment is
// unmapped while a task copies from it. A handle is checked against the used
// list before it is touched.
#include <stdio.h>
#include <string.h>

#include "CMUtils.h"
#include "CmpMemPool.h"
#include "SysMem.h"
#include "SysShm.h"
#include "SysShmInternal.h"

namespace {

constexpr const char* kComponentName = SYSSHM_COMPONENT_NAME;
constexpr const char* kMapFunction = "NewSharedMemory";

// One open segment. The address of the record is the handle given to callers, so a record must not
// move while it is open.
struct Segment {
  char* pszName;  // heap copy
  // 0 for a named segment of the operating system; part of the lookup key together with the name.
  RTS_UI32 ulPhysicalAddress;
  void* pMapped;
  // The size asked for until the mapping is made, then the size mapped; range checks and the
  // unmapping rely on it.
  RTS_UI32 ulSize;
  // Successful opens and creates not yet released; the record goes when it reaches 0.
  RTS_I32 iRefCount;
};

alignas(8) RTS_UI8 s_poolMemory[MEMPOOL_STATIC_SIZE(SYSSHM_NUM_STATIC_SEGMENTS, sizeof(Segment))];
// Set by SysShmInitSystem and invalid again after SysShmExitSystem.
RTS_HANDLE s_hPool = RTS_INVALID_HANDLE;

bool PoolExists() { return s_hPool != RTS_INVALID_HANDLE && s_hPool != nullptr; }

// The open segment of this handle; the pool must be locked.
Segment* Find(RTS_HANDLE hShm) {
  // Compares addresses only, so a stale or foreign handle is never dereferenced.
  if (!PoolExists() || hShm == nullptr || hShm == RTS_INVALID_HANDLE) return nullptr;
  for (void* p = MemPoolGetFirstUsedBlock(s_hPool, nullptr); p; p = MemPoolGetNextUsedBlock(s_hPool, p, nullptr))
    if (p == hShm) return static_cast<Segment*>(p);
  return nullptr;
}

// The pool must be locked. Name and address must both match: one name at address 0 and at 0x1000
// makes two segments.
Segment* FindByName(const char* pszName, RTS_UI32 ulPhysicalAddress) {
  if (!PoolExists()) return nullptr;
  for (void* p = MemPoolGetFirstUsedBlock(s_hPool, nullptr); p; p = MemPoolGetNextUsedBlock(s_hPool, p, nullptr)) {
    auto* s = static_cast<Segment*>(p);
    if (s->ulPhysicalAddress == ulPhysicalAddress && strcmp(s->pszName, pszName) == 0) return s;
  }
  return nullptr;
}

// Gives back the name and the record only. The record must be off the used list, and its mapping
// must be gone or never made.
void Free(Segment* s) {
  SysMemFreeData(kComponentName, s->pszName);
  MemPoolPutBlock(s);
}

// A new record for the segment, mapped by the operating-system part (created
// there when bCreate is set). The pool must be locked.
RTS_HANDLE NewSharedMemory(const char* pszName, RTS_UI32 ulPhysicalAddress, RTS_UI32* pulSize, RTS_BOOL bCreate,
                           RTS_RESULT* pResult) {
  RTS_RESULT result = ERR_OK;
  auto* s = static_cast<Segment*>(MemPoolGetBlock(s_hPool, &result));
  if (s == nullptr) {
    // The static blocks are used up: adds room for one record on the heap and asks once more.
    if (MemPoolExtendDynamic(s_hPool, kComponentName, 1) != ERR_OK) {
      printf("%s: %s[%d]: MemPoolExtendDynamic returns error\n", __FILE_NAME__, kMapFunction, __LINE__);
      return CMUtlAnswer(pResult, ERR_NO_MEMORY, RTS_INVALID_HANDLE);
    }
    s = static_cast<Segment*>(MemPoolGetBlock(s_hPool, &result));
    if (s == nullptr) {
      printf("%s: %s[%d]: MemPoolGetBlock returns error\n", __FILE_NAME__, kMapFunction, __LINE__);
      return CMUtlAnswer(pResult, ERR_NO_MEMORY, RTS_INVALID_HANDLE);
    }
  }
  // The count already stands for the caller's handle, so the first release ends the segment.
  s->iRefCount = 1;
  const RTS_UI32 nameSize = static_cast<RTS_UI32>(strlen(pszName) + 1);
  s->pszName = static_cast<char*>(SysMemAllocData(kComponentName, nameSize, &result));
  if (s->pszName == nullptr) {
    printf("%s: %s[%d]: SysMemAllocData returns error\n", __FILE_NAME__, kMapFunction, __LINE__);
    MemPoolPutBlock(s);
    return CMUtlAnswer(pResult, ERR_NO_MEMORY, RTS_INVALID_HANDLE);
  }
  memcpy(s->pszName, pszName, nameSize);
  s->ulPhysicalAddress = ulPhysicalAddress;
  s->ulSize = *pulSize;
  result = SysSharedMemoryOSMap(pszName, ulPhysicalAddress, &s->ulSize, bCreate, &s->pMapped);
  if (result != ERR_OK) {
    // The size is handed back only with this error, where it tells the caller how large the object
    // is; after other failures *pulSize keeps the request.
    if (result == ERR_BUFFERSIZE) *pulSize = s->ulSize;
    // Not on the used list yet, so no removal is needed.
    Free(s);
    return CMUtlAnswer(pResult, result, RTS_INVALID_HANDLE);
  }
  *pulSize = s->ulSize;
  // Listed last, so that lookups find only records with a name and a valid mapping.
  MemPoolAppendUsedBlock(s);
  return CMUtlAnswer(pResult, ERR_OK, static_cast<RTS_HANDLE>(s));
}

// SysSharedMemoryOpen with the pool locked.
RTS_HANDLE Open(const char* pszName, RTS_UI32 ulPhysicalAddress, RTS_UI32* pulSize, RTS_RESULT* pResult) {
  if (Segment* s = FindByName(pszName, ulPhysicalAddress)) {
    // Decided before *pulSize is overwritten. With an open segment of 4096 bytes, requests for 0
    // and 4096 share it, while 1024 is refused although it would fit, and receives 4096.
    const bool fits = *pulSize == 0 || *pulSize == s->ulSize;
    *pulSize = s->ulSize;
    if (!fits) return CMUtlAnswer(pResult, ERR_BUFFERSIZE, RTS_INVALID_HANDLE);
    s->iRefCount++;
    return CMUtlAnswer(pResult, ERR_OK, static_cast<RTS_HANDLE>(s));
  }
  return NewSharedMemory(pszName, ulPhysicalAddress, pulSize, 0, pResult);
}

// Gives up one hold. Only the release that brings the count to 0 unmaps, so after two opens a
// first delete just lowers the count, and the second call decides whether the object is removed.
RTS_RESULT Release(RTS_HANDLE hShm, bool remove) {
  MemPoolScope lock(s_hPool);
  Segment* s = Find(hShm);
  if (s == nullptr) return ERR_PARAMETER;
  if (--s->iRefCount > 0) return ERR_OK;
  // A failure is kept for the answer but does not stop the cleanup, so the handle is gone in any
  // case.
  RTS_RESULT result = SysSharedMemoryOSUnmap(s->pMapped, s->ulSize);
  // Physical mappings have no object to remove. This must come before Free, which releases the
  // name.
  if (remove && s->ulPhysicalAddress == 0 && SysSharedMemoryOSRemove(s->pszName) != ERR_OK) result = ERR_FAILED;
  MemPoolRemoveUsedBlock(s);
  Free(s);
  return result;
}

// Whether [ulOffset, ulOffset + ulSize) lies inside the segment, in 64 bits so
// that no sum wraps.
bool InRange(const Segment* s, RTS_UI32 ulOffset, RTS_UI32 ulSize) {
  // Offset 0xFFFFFFFF with size 2 gives 0x100000001 and is refused; in 32 bits the sum would wrap
  // to 1 and pass. A size of 0 at the very end is accepted.
  return static_cast<RTS_UI64>(ulOffset) + ulSize <= s->ulSize;
}

// The byte kinds copy in a loop and print no message on a bad parameter.
enum class Copy { kRead, kWrite, kReadBytes, kWriteBytes };

// Common body of the four read and write functions, which pass their name and line for the
// message. The lock is held until the copy is done, so long copies delay every other user of the
// pool.
RTS_UI32 CopyBytes(RTS_HANDLE hShm, RTS_UI32 ulOffset, void* pbyData, RTS_UI32 ulSize, RTS_RESULT* pResult, Copy kind,
                   const char* pszFunction, int iLine) {
  const bool quiet = kind == Copy::kReadBytes || kind == Copy::kWriteBytes;
  MemPoolScope lock(s_hPool);
  Segment* s = pbyData != nullptr ? Find(hShm) : nullptr;
  if (s == nullptr) {
    if (!quiet) printf("%s: %s[%d]: Error in Parameter\n", __FILE_NAME__, pszFunction, iLine);
    return CMUtlAnswer(pResult, ERR_PARAMETER, 0u);
  }
  if (!InRange(s, ulOffset, ulSize)) return CMUtlAnswer(pResult, ERR_PARAMETER, 0u);
  // Volatile keeps the byte loops at one access per byte; the compiler may neither merge them nor
  // turn them into a memcpy. The plain kinds cast it away because they need no such guarantee.
  auto* segment = static_cast<volatile RTS_UI8*>(s->pMapped) + ulOffset;
  auto* data = static_cast<RTS_UI8*>(pbyData);
  switch (kind) {
    case Copy::kRead:
      memcpy(data, const_cast<RTS_UI8*>(segment), ulSize);
      break;
    case Copy::kWrite:
      memcpy(const_cast<RTS_UI8*>(segment), data, ulSize);
      break;
    case Copy::kReadBytes:
      for (RTS_UI32 i = 0; i < ulSize; ++i) data[i] = segment[i];
      break;
    case Copy::kWriteBytes:
      for (RTS_UI32 i = 0; i < ulSize; ++i) segment[i] = data[i];
      break;
  }
  return CMUtlAnswer(pResult, ERR_OK, ulSize);
}

}  // namespace

// May be called again: the log state is reset each time, but an existing pool and its segments are
// kept.
RTS_RESULT SysShmInitSystem(void) {
  SysShmLogReset();
  if (PoolExists()) return ERR_OK;
  RTS_RESULT result = ERR_OK;
  s_hPool = MemPoolCreateStatic(sizeof(Segment), sizeof(s_poolMemory), s_poolMemory, &result);
  return PoolExists() ? ERR_OK : result;
}

RTS_RESULT SysShmExitSystem(void) {
  if (PoolExists()) MemPoolDelete(s_hPool, kComponentName);
  // From here on open and create answer ERR_NOT_INITIALISED.
  s_hPool = RTS_INVALID_HANDLE;
  return ERR_OK;
}

// Creates a named segment afresh instead of taking over what an earlier run left, unless this
// program already has it open.
RTS_HANDLE SysShmCreateOwn(const char* pszName, RTS_UI32* pulSize, RTS_RESULT* pResult) {
  if (pszName == nullptr || pulSize == nullptr) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  if (!PoolExists()) return CMUtlAnswer(pResult, ERR_NOT_INITIALISED, RTS_INVALID_HANDLE);
  MemPoolScope lock(s_hPool);
  // An open segment must not be discarded, so it is shared through the normal create. That call
  // takes the pool lock again, which relies on the lock being nestable by its owner.
  if (FindByName(pszName, 0) != nullptr) return SysSharedMemoryCreate(pszName, 0, pulSize, pResult);
  // Without this the create could map the old object with its old size and contents.
  SysSharedMemoryOSDiscard(pszName);
  return NewSharedMemory(pszName, 0, pulSize, 1, pResult);
}

extern "C" {

RTS_HANDLE SysSharedMemoryOpen(const char* pszName, RTS_UI32 ulPhysicalAddress, RTS_UI32* pulSize,
                               RTS_RESULT* pResult) {
  if (pszName == nullptr || pulSize == nullptr) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  // Checked before the scope below, which needs a pool to lock.
  if (!PoolExists()) return CMUtlAnswer(pResult, ERR_NOT_INITIALISED, RTS_INVALID_HANDLE);
  MemPoolScope lock(s_hPool);
  return Open(pszName, ulPhysicalAddress, pulSize, pResult);
}

RTS_HANDLE SysSharedMemoryCreate(const char* pszName, RTS_UI32 ulPhysicalAddress, RTS_UI32* pulSize,
                                 RTS_RESULT* pResult) {
  if (pszName == nullptr || pulSize == nullptr) {
    printf("%s: %s[%d]: Parameter wrong!\n", __FILE_NAME__, "SysSharedMemoryCreate", __LINE__);
    return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  }
  if (!PoolExists()) return CMUtlAnswer(pResult, ERR_NOT_INITIALISED, RTS_INVALID_HANDLE);
  MemPoolScope lock(s_hPool);
  // Noted before the open, because ERR_BUFFERSIZE can come from a segment open here or from an
  // object of the operating system, and the two are handled differently.
  const bool known = FindByName(pszName, ulPhysicalAddress) != nullptr;
  // The open works on a copy, so the caller's request is still intact for the create at the end.
  RTS_UI32 size = *pulSize;
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE hShm = Open(pszName, ulPhysicalAddress, &size, &result);
  if (hShm != RTS_INVALID_HANDLE) {
    *pulSize = size;
    // A named segment that could be opened existed before this call, so it is a duplicate even
    // when this program had not opened it.
    if (ulPhysicalAddress == 0) {
      printf("%s: %s[%d]: Shared memory already opened!\n", __FILE_NAME__, kMapFunction, __LINE__);
      return CMUtlAnswer(pResult, ERR_DUPLICATE, hShm);
    }
    // A count of 1 means the open has just made this mapping; 2 or more means it was shared.
    return CMUtlAnswer(pResult, static_cast<Segment*>(hShm)->iRefCount > 1 ? ERR_DUPLICATE : ERR_OK, hShm);
  }
  // An open segment of another size stays as it is; an object of the
  // operating system that is too small grows when it is created.
  if (known && result == ERR_BUFFERSIZE) {
    *pulSize = size;
    return CMUtlAnswer(pResult, ERR_BUFFERSIZE, RTS_INVALID_HANDLE);
  }
  // Reached when the open failed for another reason or the object was too small; the lock is still
  // held, so no other task can add the same segment in between.
  return NewSharedMemory(pszName, ulPhysicalAddress, pulSize, 1, pResult);
}

RTS_RESULT SysSharedMemoryClose(RTS_HANDLE hShm) { return Release(hShm, false); }

RTS_RESULT SysSharedMemoryDelete(RTS_HANDLE hShm) { return Release(hShm, true); }

// The lock ends with this call, so the address is good only while the caller keeps its hold on the
// segment.
void* SysSharedMemoryGetPointer(RTS_HANDLE hShm, RTS_RESULT* pResult) {
  MemPoolScope lock(s_hPool);
  Segment* s = Find(hShm);
  if (s == nullptr) {
    printf("%s: %s[%d]: Warning your mapping is not valid!\n", __FILE_NAME__, "SysSharedMemoryGetPointer", __LINE__);
    return CMUtlAnswer<void*>(pResult, ERR_PARAMETER, nullptr);
  }
  return CMUtlAnswer(pResult, ERR_OK, s->pMapped);
}

RTS_UI32 SysSharedMemoryRead(RTS_HANDLE hShm, RTS_UI32 ulOffset, void* pbyData, RTS_UI32 ulSize, RTS_RESULT* pResult) {
  return CopyBytes(hShm, ulOffset, pbyData, ulSize, pResult, Copy::kRead, "SysSharedMemoryRead", __LINE__);
}

RTS_UI32 SysSharedMemoryWrite(RTS_HANDLE hShm, RTS_UI32 ulOffset, const void* pbyData, RTS_UI32 ulSize,
                              RTS_RESULT* pResult) {
  // The const is cast away only to share one signature; the write kinds just read from this
  // buffer.
  return CopyBytes(hShm, ulOffset, const_cast<void*>(pbyData), ulSize, pResult, Copy::kWrite, "SysSharedMemoryWrite",
                   __LINE__);
}

RTS_UI32 SysSharedMemoryReadByte(RTS_HANDLE hShm, RTS_UI32 ulOffset, void* pbyData, RTS_UI32 ulSize,
                                 RTS_RESULT* pResult) {
  return CopyBytes(hShm, ulOffset, pbyData, ulSize, pResult, Copy::kReadBytes, "SysSharedMemoryReadByte", __LINE__);
}

RTS_UI32 SysSharedMemoryWriteByte(RTS_HANDLE hShm, RTS_UI32 ulOffset, const void* pbyData, RTS_UI32 ulSize,
                                  RTS_RESULT* pResult) {
  return CopyBytes(hShm, ulOffset, const_cast<void*>(pbyData), ulSize, pResult, Copy::kWriteBytes,
                   "SysSharedMemoryWriteByte", __LINE__);
}

}  // extern "C"
