// Chained hash table of the component manager's utilities.
#include "CMUtlHash.h"

#include <cstring>

#include "CM.h"
#include "SysMem.h"
#include "SysSem.h"

namespace {

// The table's lock; a table without a lock (CMUTLHASH_TABLE_FLAG_NO_LOCK)
// runs unlocked.
RTS_HANDLE LockOf(const CMUTLHASH_TABLE* table) {
  return (table->ulFlags & CMUTLHASH_TABLE_FLAG_NO_LOCK) ? RTS_INVALID_HANDLE : table->hLock;
}

bool Usable(const CMUTLHASH_TABLE* table) {
  return table != nullptr && table->ppBuckets != nullptr && table->ulBuckets != 0;
}

const void* KeyOf(const CMUTLHASH_ENTRY* entry) {
  return CMUTLHASH_GET_FLAG_KEY(entry->ulFlags) == CMUTLHASH_FLAG_KEY_INLINE ? entry->key.abyKey : entry->key.pKey;
}

// A 4-byte key at a 4-aligned address is read as one word; any other key is
// folded byte by byte, byte i into byte i mod 4 (byte 0 least significant).
// On a little-endian machine both give the same value for the same 4 bytes,
// so a key hashes alike from aligned and unaligned buffers.
RTS_UI32 DefaultHash(const void* key, RTS_UI32 length) {
  const auto* bytes = static_cast<const RTS_UI8*>(key);
  if (length == 4 && reinterpret_cast<RTS_UINTPTR>(key) % 4 == 0) {
    RTS_UI32 value;
    std::memcpy(&value, key, sizeof value);
    return value;
  }
  RTS_UI32 value = 0;
  for (RTS_UI32 i = 0; i < length; ++i) value ^= static_cast<RTS_UI32>(bytes[i]) << (8 * (i % 4));
  return value;
}

CMUTLHASH_ENTRY** BucketOf(const CMUTLHASH_TABLE* table, const void* key, RTS_UI32 length) {
  const RTS_UI32 hash =
      (table->ulFlags & CMUTLHASH_TABLE_FLAG_USER_FUNCTIONS) ? table->pfHash(key, length) : DefaultHash(key, length);
  return &table->ppBuckets[hash % table->ulBuckets];
}

bool KeyEquals(const CMUTLHASH_TABLE* table, const CMUTLHASH_ENTRY* entry, const void* key, RTS_UI32 length) {
  if (table->ulFlags & CMUTLHASH_TABLE_FLAG_USER_FUNCTIONS)
    return table->pfCompare(KeyOf(entry), 0, key, entry->ulKeyLen) != 0;
  return entry->ulKeyLen == length && std::memcmp(KeyOf(entry), key, length) == 0;
}

// Frees what the table allocated for an entry that is already unlinked.
void ReleaseEntry(const CMUTLHASH_TABLE* table, CMUTLHASH_ENTRY* entry) {
  entry->pNext = nullptr;
  if (entry->ulFlags & CMUTLHASH_FLAG_KEY_COPIED)
    SysMemFreeData(table->pszComponentName, const_cast<void*>(entry->key.pKey));
  if (entry->ulFlags & CMUTLHASH_FLAG_ENTRY_ALLOCATED) SysMemFreeData(table->pszComponentName, entry);
}

CMUTLHASH_ENTRY* FindLocked(const CMUTLHASH_TABLE* table, const void* key, RTS_UI32 length) {
  for (CMUTLHASH_ENTRY* e = *BucketOf(table, key, length); e != nullptr; e = e->pNext)
    if (KeyEquals(table, e, key, length)) return e;
  return nullptr;
}

}  // namespace

extern "C" {

RTS_RESULT CMUtlHashInit(CMUTLHASH_TABLE* pTable, RTS_UI32 ulBuckets, const char* pszComponentName) {
  return CMUtlHashInit4(pTable, ulBuckets, nullptr, 0, nullptr, nullptr, pszComponentName);
}

RTS_RESULT CMUtlHashInit2(CMUTLHASH_TABLE* pTable, RTS_UI32 ulBuckets, CMUTLHASH_ENTRY** ppBuckets,
                          const char* pszComponentName) {
  return CMUtlHashInit4(pTable, ulBuckets, ppBuckets, 0, nullptr, nullptr, pszComponentName);
}

RTS_RESULT CMUtlHashInit3(CMUTLHASH_TABLE* pTable, RTS_UI32 ulBuckets, CMUTLHASH_ENTRY** ppBuckets,
                          RTS_UI32 /*ulFlags*/, const char* pszComponentName) {
  // The flags are not passed on: every table made here has its own lock.
  return CMUtlHashInit4(pTable, ulBuckets, ppBuckets, 0, nullptr, nullptr, pszComponentName);
}

RTS_RESULT CMUtlHashInit4(CMUTLHASH_TABLE* pTable, RTS_UI32 ulBuckets, CMUTLHASH_ENTRY** ppBuckets, RTS_UI32 ulFlags,
                          PFCMUTLHASH_FUNCTION pfHash, PFCMUTLHASH_COMPARE pfCompare, const char* pszComponentName) {
  if (pTable == nullptr || (pfHash == nullptr) != (pfCompare == nullptr)) return ERR_PARAMETER;
  // Without buckets no key has a place.
  if (ulBuckets == 0) return ERR_PARAMETER;
  std::memset(pTable, 0, sizeof *pTable);
  pTable->hLock = RTS_INVALID_HANDLE;
  pTable->pszComponentName = pszComponentName;
  pTable->ulFlags = ulFlags & CMUTLHASH_TABLE_FLAG_NO_LOCK;
  if (!(pTable->ulFlags & CMUTLHASH_TABLE_FLAG_NO_LOCK)) {
    RTS_RESULT result = ERR_OK;
    pTable->hLock = CMSemCreate(&result);
    if (pTable->hLock == RTS_INVALID_HANDLE || result != ERR_OK) {
      pTable->hLock = RTS_INVALID_HANDLE;
      return ERR_NO_MEMORY;
    }
  }
  if (pfHash != nullptr) {
    pTable->pfHash = pfHash;
    pTable->pfCompare = pfCompare;
    pTable->ulFlags |= CMUTLHASH_TABLE_FLAG_USER_FUNCTIONS;
  }
  if (ppBuckets == nullptr) {
    // The heap takes 32-bit sizes.
    const RTS_UI64 size = static_cast<RTS_UI64>(ulBuckets) * sizeof(CMUTLHASH_ENTRY*);
    if (size <= 0xFFFFFFFFu)
      ppBuckets =
          static_cast<CMUTLHASH_ENTRY**>(SysMemAllocData(pszComponentName, static_cast<RTS_UI32>(size), nullptr));
    if (ppBuckets == nullptr) {
      CMSemDelete(pTable->hLock);
      pTable->hLock = RTS_INVALID_HANDLE;
      return ERR_NO_MEMORY;
    }
    pTable->ulFlags |= CMUTLHASH_TABLE_FLAG_BUCKETS_ALLOCATED;
  }
  std::memset(ppBuckets, 0, static_cast<size_t>(ulBuckets) * sizeof(CMUTLHASH_ENTRY*));
  pTable->ppBuckets = ppBuckets;
  pTable->ulBuckets = ulBuckets;
  return ERR_OK;
}

RTS_RESULT CMUtlHashExit(CMUTLHASH_TABLE* pTable) {
  if (pTable == nullptr) return ERR_PARAMETER;
  if (pTable->ppBuckets != nullptr) {
    // Unlinks from the chain heads rather than by hashing each key again, so
    // that an entry whose referenced key has changed since is freed as well.
    SysSemScope lock(LockOf(pTable));
    for (RTS_UI32 i = 0; i < pTable->ulBuckets; ++i) {
      while (CMUTLHASH_ENTRY* entry = pTable->ppBuckets[i]) {
        pTable->ppBuckets[i] = entry->pNext;
        ReleaseEntry(pTable, entry);
      }
    }
    if (pTable->ulFlags & CMUTLHASH_TABLE_FLAG_BUCKETS_ALLOCATED)
      SysMemFreeData(pTable->pszComponentName, pTable->ppBuckets);
  }
  if (pTable->hLock != RTS_INVALID_HANDLE) CMSemDelete(pTable->hLock);
  // A table that was exited refuses further use instead of touching freed memory.
  pTable->hLock = RTS_INVALID_HANDLE;
  pTable->ppBuckets = nullptr;
  pTable->ulBuckets = 0;
  pTable->ulFlags &= ~CMUTLHASH_TABLE_FLAG_BUCKETS_ALLOCATED;
  return ERR_OK;
}

CMUTLHASH_ENTRY* CMUtlHashFind(CMUTLHASH_TABLE* pTable, const void* pKey, RTS_UI32 ulKeyLen, RTS_RESULT* pResult) {
  RTS_RESULT result = ERR_PARAMETER;
  CMUTLHASH_ENTRY* entry = nullptr;
  if (Usable(pTable) && pKey != nullptr && ulKeyLen != 0) {
    SysSemScope lock(LockOf(pTable));
    entry = FindLocked(pTable, pKey, ulKeyLen);
    result = entry != nullptr ? ERR_OK : ERR_NO_OBJECT;
  }
  if (pResult != nullptr) *pResult = result;
  return entry;
}

RTS_RESULT CMUtlHashInsert(CMUTLHASH_TABLE* pTable, const void* pKey, RTS_UI32 ulKeyLen, RTS_UI32 bCopyKey,
                           void* pData) {
  return CMUtlHashInsertEntry(pTable, nullptr, pKey, ulKeyLen, bCopyKey, pData);
}

RTS_RESULT CMUtlHashInsertEntry(CMUTLHASH_TABLE* pTable, CMUTLHASH_ENTRY* pEntry, const void* pKey, RTS_UI32 ulKeyLen,
                                RTS_UI32 bCopyKey, void* pData) {
  if (!Usable(pTable) || pKey == nullptr || ulKeyLen == 0) return ERR_PARAMETER;
  // The duplicate check and the append happen under one lock, so two tasks
  // cannot both enter the same key.
  SysSemScope lock(LockOf(pTable));
  if (FindLocked(pTable, pKey, ulKeyLen) != nullptr) return ERR_DUPLICATE;

  CMUTLHASH_ENTRY* entry = pEntry;
  RTS_UI32 flags = 0;
  if (entry != nullptr) {
    std::memset(entry, 0, sizeof *entry);
  } else {
    entry = static_cast<CMUTLHASH_ENTRY*>(SysMemAllocData(pTable->pszComponentName, sizeof *entry, nullptr));
    if (entry == nullptr) return ERR_NO_MEMORY;
    flags |= CMUTLHASH_FLAG_ENTRY_ALLOCATED;
  }
  entry->pData = pData;
  entry->ulKeyLen = ulKeyLen;
  if (pTable->ulFlags & CMUTLHASH_TABLE_FLAG_USER_FUNCTIONS) {
    entry->key.pKey = pKey;
    flags |= CMUTLHASH_FLAG_KEY_USER;
  } else if (bCopyKey && ulKeyLen <= CMUTLHASH_INLINE_KEY_SIZE) {
    std::memcpy(entry->key.abyKey, pKey, ulKeyLen);
    flags |= CMUTLHASH_FLAG_KEY_INLINE;
  } else if (bCopyKey) {
    void* copy = SysMemAllocData(pTable->pszComponentName, ulKeyLen, nullptr);
    if (copy == nullptr) {
      if (flags & CMUTLHASH_FLAG_ENTRY_ALLOCATED) SysMemFreeData(pTable->pszComponentName, entry);
      return ERR_NO_MEMORY;
    }
    std::memcpy(copy, pKey, ulKeyLen);
    entry->key.pKey = copy;
    flags |= CMUTLHASH_FLAG_KEY_STRING | CMUTLHASH_FLAG_KEY_COPIED;
  } else {
    entry->key.pKey = pKey;
    flags |= CMUTLHASH_FLAG_KEY_STRING;
  }
  entry->ulFlags = flags;

  CMUTLHASH_ENTRY** link = BucketOf(pTable, pKey, ulKeyLen);
  while (*link != nullptr) link = &(*link)->pNext;
  *link = entry;
  return ERR_OK;
}

RTS_RESULT CMUtlHashRemoveEntry(CMUTLHASH_TABLE* pTable, CMUTLHASH_ENTRY* pEntry) {
  if (!Usable(pTable) || pEntry == nullptr) return ERR_PARAMETER;
  SysSemScope lock(LockOf(pTable));
  CMUTLHASH_ENTRY** link = BucketOf(pTable, KeyOf(pEntry), pEntry->ulKeyLen);
  while (*link != nullptr && *link != pEntry) link = &(*link)->pNext;
  if (*link == nullptr) return ERR_NO_OBJECT;
  *link = pEntry->pNext;
  ReleaseEntry(pTable, pEntry);
  return ERR_OK;
}

RTS_RESULT CMUtlHashRemove(CMUTLHASH_TABLE* pTable, const void* pKey, RTS_UI32 ulKeyLen) {
  if (!Usable(pTable) || pKey == nullptr || ulKeyLen == 0) return ERR_PARAMETER;
  SysSemScope lock(LockOf(pTable));
  CMUTLHASH_ENTRY* entry = FindLocked(pTable, pKey, ulKeyLen);
  if (entry == nullptr) return ERR_NO_OBJECT;
  return CMUtlHashRemoveEntry(pTable, entry);
}

RTS_RESULT CMUtlHashIterate(CMUTLHASH_TABLE* pTable, PFCMUTLHASH_ITERATE pfCallback, void* pContext) {
  if (!Usable(pTable) || pfCallback == nullptr) return ERR_PARAMETER;
  SysSemScope lock(LockOf(pTable));
  for (RTS_UI32 i = 0; i < pTable->ulBuckets; ++i) {
    for (CMUTLHASH_ENTRY* entry = pTable->ppBuckets[i]; entry != nullptr;) {
      // Read first: the callback may remove the entry it is handed.
      CMUTLHASH_ENTRY* next = entry->pNext;
      if (pfCallback(entry, pContext) != 0) return ERR_OK;
      entry = next;
    }
  }
  return ERR_OK;
}

}  // extern "C"
