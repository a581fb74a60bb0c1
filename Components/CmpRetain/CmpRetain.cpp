// Retain segments in the heap (retain types 0 and 2), one registration per
// segment handed out, kept in the component's pool under its lock.
#include <string.h>

#include "CMUtils.h"
#include "CmpChecksum.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpRetainInternal.h"
#include "SysMem.h"

namespace {

// Gives applications zeroed memory for their retain data and remembers who holds it.
// RetainAllocate puts a header in front of the data and enters a registration in the pool's used
// list; the other calls find that registration again by application name and data pointer.
// RetainInit has to create the pool first, and RetainExit2 frees what is left before it deletes
// the pool. Without a pool, calls are refused or have nothing to do.
constexpr RTS_UI32 kNameSize = 64;
constexpr RTS_UI32 kStaticRegistrations = 8;

// Owns the segment behind pHeader: Remove frees both together.
struct Registration {
  RTS_UI32 ulSize;
  RTS_UI32 ulRetainType;
  RETAIN_SEGMENT_HEADER* pHeader;
  char szAppName[kNameSize];
  RTS_UI16 usRetainFlags;
};

alignas(MEMPOOL_BLOCK_ALIGNMENT) RTS_UI8 s_poolMemory[MEMPOOL_STATIC_SIZE(kStaticRegistrations, sizeof(Registration))];
RTS_HANDLE s_hPool = RTS_INVALID_HANDLE;
// The request for a memory region to keep the retain data in, which a
// device component may answer.
RTS_HANDLE s_hRetainEvent = RTS_INVALID_HANDLE;

bool HasPool() { return s_hPool != RTS_INVALID_HANDLE; }

// The application gets the address 24 bytes past the header and hands the same address back later.
void* DataOf(RETAIN_SEGMENT_HEADER* pHeader) { return pHeader + 1; }

// The registration of the application's segment; the pool must be locked.
Registration* Find(const char* pszAppName, const void* pData) {
  for (auto* r = static_cast<Registration*>(MemPoolGetFirstUsedBlock(s_hPool, nullptr)); r != nullptr;
       r = static_cast<Registration*>(MemPoolGetNextUsedBlock(s_hPool, r, nullptr))) {
    // The pointer tells apart several areas of one application. Comparing 63 characters matches
    // what szAppName can hold beside its end null, so a name of 70 characters still finds its
    // shortened copy.
    if (DataOf(r->pHeader) == pData && strncmp(r->szAppName, pszAppName, kNameSize - 1) == 0) return r;
  }
  return nullptr;
}

// The pool must be locked. The segment goes first, as its address is read from the registration.
// The block leaves the used list here, which is what ends the loops that remove the first block
// until none is left.
void Remove(Registration* pRegistration) {
  SysMemFreeData(RETAIN_COMPONENT_NAME, pRegistration->pHeader);
  MemPoolRemoveUsedBlock(pRegistration);
  MemPoolPutBlock(pRegistration);
}

// The identity as a segment header keeps it: bytes 4 to 7 replaced by the
// CRC-32 of the application's name.
RTS_GUID StoredIdentity(const char* pszAppName, const RTS_GUID& identity) {
  RTS_GUID stored = identity;
  // The CRC covers the name without its end null.
  const RTS_UI32 crc = CRC32Finish2(CRC32Update2(CRC32Init(), pszAppName, static_cast<RTS_UI32>(strlen(pszAppName))));
  memcpy(reinterpret_cast<RTS_UI8*>(&stored) + 4, &crc, sizeof crc);
  return stored;
}

}  // namespace

RTS_RESULT RetainInit(void) {
  RTS_RESULT result = ERR_OK;
  s_hPool = MemPoolCreateStatic(sizeof(Registration), sizeof s_poolMemory, s_poolMemory, &result);
  return result;
}

RTS_RESULT RetainInit2(void) {
  RTS_RESULT result = ERR_OK;
  s_hRetainEvent = EventCreate(EVT_RetainMemory, CMPID_CmpRetain, &result);
  // A missing event does not stop the start; the invalid handle makes RetainExit2 skip the
  // deletion.
  if (result != ERR_OK) s_hRetainEvent = RTS_INVALID_HANDLE;
  return ERR_OK;
}

RTS_RESULT RetainExit2(void) {
  if (s_hRetainEvent != RTS_INVALID_HANDLE) EventDelete(s_hRetainEvent);
  s_hRetainEvent = RTS_INVALID_HANDLE;
  if (!HasPool()) return ERR_OK;
  {
    MemPoolScope lock(s_hPool);
    // Whatever is still registered was never released: nothing keeps it.
    while (auto* r = static_cast<Registration*>(MemPoolGetFirstUsedBlock(s_hPool, nullptr))) Remove(r);
  }
  // The lock scope above has to end before the pool it locks is deleted.
  MemPoolDelete(s_hPool, RETAIN_COMPONENT_NAME);
  s_hPool = RTS_INVALID_HANDLE;
  return ERR_OK;
}

extern "C" {

RTS_RESULT RetainAllocate(const char* pszAppName, const RTS_GUID* /*pIdentity*/, RTS_UI32 ulRetainType,
                          RTS_UI16 usRetainFlags, RTS_UI32 ulSize, RTS_UI32 /*bNoIdentity*/, void** ppData) {
  if (pszAppName == nullptr || ppData == nullptr) return ERR_PARAMETER;
  *ppData = nullptr;
  // A known type without memory behind it, so the answer differs from that for an unknown type.
  if (ulRetainType == RETAIN_TYPE_IN_SRAM) return ERR_NO_RETAIN_MEMORY;
  if (ulRetainType != RETAIN_TYPE_NONE && ulRetainType != RETAIN_TYPE_ON_POWERFAIL) return ERR_PARAMETER;
  if (!HasPool()) return ERR_NO_RETAIN_MEMORY;
  if (ulRetainType == RETAIN_TYPE_NONE)
    LogAdd(STD_LOGGER, CMPID_CmpRetain, LOG_WARNING, ERR_OK, 1, "Retains are not stored for <name>%s</name>",
           pszAppName);
  // Keeps the sum with the 24-byte header inside 32 bits: 4294967271 is the largest size that
  // passes.
  if (ulSize > UINT32_MAX - sizeof(RETAIN_SEGMENT_HEADER)) return ERR_NO_RETAIN_MEMORY;
  // Zero-filled; a heap segment carries no identity.
  auto* header = static_cast<RETAIN_SEGMENT_HEADER*>(
      SysMemAllocData(RETAIN_COMPONENT_NAME, ulSize + static_cast<RTS_UI32>(sizeof(RETAIN_SEGMENT_HEADER)), nullptr));
  if (header == nullptr) return ERR_NO_RETAIN_MEMORY;
  header->ulTag = (usRetainFlags & RETAIN_FLAG_PERSISTENT) ? TAG_RETAIN_PERSISTENT_USED : TAG_RETAIN_USED;
  header->ulSize = ulSize;

  // The segment is prepared before locking, so the lock covers the registration alone.
  MemPoolScope lock(s_hPool);
  auto* r = static_cast<Registration*>(MemPoolGetBlock2(s_hPool, 1, RETAIN_COMPONENT_NAME, nullptr));
  if (r == nullptr) {
    SysMemFreeData(RETAIN_COMPONENT_NAME, header);
    return ERR_NO_RETAIN_MEMORY;
  }
  r->ulSize = ulSize;
  r->ulRetainType = ulRetainType;
  r->pHeader = header;
  CMUtlSafeStrCpy(r->szAppName, sizeof r->szAppName, pszAppName);
  r->usRetainFlags = usRetainFlags;
  // Entered once its fields are filled, as Find reads the name and header of listed blocks.
  MemPoolAddUsedBlock(r);
  *ppData = DataOf(header);
  return ERR_OK;
}

// The mode is checked for its range and has no further effect: the segment is freed in each of the
// four modes.
RTS_RESULT RetainRelease(const char* pszAppName, void* pData, RTS_UI32 ulMode) {
  if (pszAppName == nullptr || pData == nullptr || ulMode > RETAIN_RELEASE_KEEP_NO_SAVE || !HasPool())
    return ERR_PARAMETER;
  MemPoolScope lock(s_hPool);
  Registration* r = Find(pszAppName, pData);
  if (r == nullptr) return ERR_PARAMETER;
  Remove(r);
  return ERR_OK;
}

RTS_RESULT RetainClearAll(void) {
  if (!HasPool()) return ERR_OK;
  MemPoolScope lock(s_hPool);
  while (auto* r = static_cast<Registration*>(MemPoolGetFirstUsedBlock(s_hPool, nullptr))) Remove(r);
  return ERR_OK;
}

RTS_RESULT RetainSetIdentity(const char* pszAppName, void* pData, const RTS_GUID* /*pOldIdentity*/,
                             const RTS_GUID* pNewIdentity) {
  if (pszAppName == nullptr || pData == nullptr || pNewIdentity == nullptr || !HasPool()) return ERR_PARAMETER;
  MemPoolScope lock(s_hPool);
  Registration* r = Find(pszAppName, pData);
  if (r == nullptr) return ERR_PARAMETER;
  // The old identity is not compared; name and data pointer decide.
  r->pHeader->Identity = StoredIdentity(pszAppName, *pNewIdentity);
  return ERR_OK;
}

RTS_RESULT RetainExists(const char* pszAppName, void* pData, const RTS_GUID* pIdentity, RTS_UI16 /*usRetainFlags*/) {
  if (pszAppName == nullptr || pData == nullptr || pIdentity == nullptr) return ERR_PARAMETER;
  if (!HasPool()) return ERR_FAILED;
  MemPoolScope lock(s_hPool);
  // The identity is required but not compared.
  return Find(pszAppName, pData) != nullptr ? ERR_OK : ERR_FAILED;
}

RTS_RESULT RetainRestoreAreaFromFile(const char* pszAppName, void* pData, RTS_UI32 /*ulSize*/,
                                     const RTS_GUID* /*pIdentity*/, RTS_UI16 /*usRetainFlags*/, RTS_UI32 bForce) {
  if (pszAppName == nullptr || pData == nullptr || !HasPool()) return ERR_PARAMETER;
  MemPoolScope lock(s_hPool);
  const Registration* r = Find(pszAppName, pData);
  if (r == nullptr) return ERR_PARAMETER;
  if (!bForce && r->ulRetainType != RETAIN_TYPE_ON_POWERFAIL) return ERR_OK;
  return ERR_FILE_OPEN;
}

}  // extern "C"
