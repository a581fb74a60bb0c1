// Object registry: classes, their tables of object values and handles.
#include "CmpObjectMgr.h"

#include "CmpMemPool.h"
#include "CmpObjectMgrInternal.h"
#include "SysMem.h"
#include "SysSem.h"
#include "SysSemInline.h"

namespace {

// The class pool and the list of classes (newest first), guarded by
// s_classesLock.
SYSSEM_LOCK s_classesLock;
// Also tells whether the registry is running: while it is invalid, classes can be neither created
// nor deleted.
RTS_HANDLE s_classPool = RTS_INVALID_HANDLE;
OBJECTMGR_CLASS* s_classes = nullptr;

// Null and RTS_INVALID_HANDLE both count as no handle.
bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

// Holds a class's lock, when it has one, for a scope.
class ClassScope {
 public:
  // A class created without bLock has no semaphore, so its calls run unguarded and the caller has
  // to keep them apart.
  explicit ClassScope(OBJECTMGR_CLASS* pClass) : lock_(pClass->hLock) {
    if (IsHandle(lock_)) CMSemEnter(lock_);
  }
  ~ClassScope() {
    if (IsHandle(lock_)) CMSemLeave(lock_);
  }
  ClassScope(const ClassScope&) = delete;
  ClassScope& operator=(const ClassScope&) = delete;

 private:
  RTS_HANDLE lock_;
};

// Trial division by odd numbers up to the square root. The 64-bit type keeps divisor * divisor
// from overflowing. 2 is refused, so 3 is the smallest table size.
bool IsOddPrime(RTS_UI64 value) {
  if (value < 3 || value % 2 == 0) return false;
  for (RTS_UI64 divisor = 3; divisor * divisor <= value; divisor += 2)
    if (value % divisor == 0) return false;
  return true;
}

// Counts the bits up to the highest one set: 11 gives 4, 0 gives 0.
RTS_UI32 BitLength(RTS_UI32 value) {
  RTS_UI32 bits = 0;
  for (; value; value >>= 1) bits++;
  return bits;
}

// Returns the head by reference, so that a caller can also empty the chain through it.
OBJECTMGR_ENTRY*& BucketOf(OBJECTMGR_TABLE* pTable, RTS_UINTPTR object) {
  return pTable->ppBuckets[object % pTable->ulBuckets];
}

void ReleaseChain(OBJECTMGR_ENTRY*& head) {
  // The next pointer is read before the block goes back to the pool, as the entry must not be
  // touched afterwards.
  for (OBJECTMGR_ENTRY* e = head; e;) {
    OBJECTMGR_ENTRY* next = e->pNext;
    MemPoolPutBlock(e);
    e = next;
  }
  head = nullptr;
}

// Frees the chain once none of its entries is in use.
void ReleaseChainIfFree(OBJECTMGR_ENTRY*& head) {
  // Single entries are never unlinked. ObjectMgrAddObject numbers a new entry by the chain's
  // length, so taking position 1 out of 0, 1, 2 would hand out position 2 a second time. Only a
  // chain without any used entry may go.
  for (OBJECTMGR_ENTRY* e = head; e; e = e->pNext)
    if (e->object != OBJECTMGR_INVALID_OBJECT) return;
  ReleaseChain(head);
}

// Takes the first odd prime from the hint upwards as bucket count: a hint of 10 gives 11 buckets,
// 4 bits and the mask 15. The table is written only after both allocations succeeded, so a failure
// leaves it as it was.
RTS_RESULT TableInit(OBJECTMGR_TABLE* pTable, RTS_UI32 ulSizeHint) {
  RTS_UI64 buckets = ulSizeHint;
  for (RTS_UI64 candidate = ulSizeHint; candidate < static_cast<RTS_UI64>(ulSizeHint) + OBJECTMGR_PRIME_SEARCH;
       candidate++) {
    if (IsOddPrime(candidate)) {
      buckets = candidate;
      break;
    }
  }
  // When the search found nothing, buckets still holds the hint, which is no odd prime and fails
  // here.
  if (!IsOddPrime(buckets) || buckets > 0xFFFFFFFFu) return ERR_PARAMETER;
  // The bucket number takes this many low bits of each handle; the bits above are left for the
  // position in the chain.
  const RTS_UI32 bits = BitLength(static_cast<RTS_UI32>(buckets));
  if (bits >= OBJECTMGR_MAX_BUCKET_BITS) return ERR_PARAMETER;

  RTS_RESULT result = ERR_OK;
  auto** heads = static_cast<OBJECTMGR_ENTRY**>(
      SysMemAllocData(OBJECTMGR_COMPONENT_NAME, static_cast<RTS_UI32>(buckets * sizeof(OBJECTMGR_ENTRY*)), &result));
  if (!heads) return ERR_NO_MEMORY;
  RTS_HANDLE pool =
      MemPoolCreateDynamic(OBJECTMGR_COMPONENT_NAME, static_cast<RTS_UI32>(buckets), sizeof(OBJECTMGR_ENTRY), &result);
  if (pool == RTS_INVALID_HANDLE) {
    SysMemFreeData(OBJECTMGR_COMPONENT_NAME, heads);
    return result != ERR_OK ? result : ERR_NO_MEMORY;
  }
  pTable->ppBuckets = heads;
  pTable->ulBuckets = static_cast<RTS_UI32>(buckets);
  pTable->ulCount = 0;
  pTable->hEntryPool = pool;
  pTable->ulBits = bits;
  pTable->ulMask = (1u << bits) - 1;
  return ERR_OK;
}

// Also works on a table that was never set up, and leaves it empty. The entries go back before
// their pool is deleted.
void TableExit(OBJECTMGR_TABLE* pTable) {
  if (pTable->ppBuckets) {
    for (RTS_UI32 i = 0; i < pTable->ulBuckets; i++) ReleaseChain(pTable->ppBuckets[i]);
    SysMemFreeData(OBJECTMGR_COMPONENT_NAME, pTable->ppBuckets);
  }
  if (pTable->hEntryPool != RTS_INVALID_HANDLE) MemPoolDelete(pTable->hEntryPool, OBJECTMGR_COMPONENT_NAME);
  *pTable = OBJECTMGR_TABLE{nullptr, 0, 0, RTS_INVALID_HANDLE, 0, 0};
}

// Freed entries hold OBJECTMGR_INVALID_OBJECT. The callers turn that value away first, so a freed
// entry is never found.
OBJECTMGR_ENTRY* FindObject(OBJECTMGR_TABLE* pTable, RTS_UINTPTR object) {
  for (OBJECTMGR_ENTRY* e = BucketOf(pTable, object); e; e = e->pNext)
    if (e->object == object) return e;
  return nullptr;
}

// Returns the head of the handle's chain and, through ppEntry, the entry or null. The head itself
// is null only when the bucket does not exist, so callers test the entry before using it.
OBJECTMGR_ENTRY** FindHandle(OBJECTMGR_TABLE* pTable, RTS_UI32 ulHandle, OBJECTMGR_ENTRY** ppEntry) {
  const RTS_UI32 bucket = ulHandle & pTable->ulMask;
  *ppEntry = nullptr;
  // The mask can produce numbers above the last bucket: with 11 buckets and mask 15, the handle
  // 0x1C gives 12.
  if (bucket >= pTable->ulBuckets) return nullptr;
  for (OBJECTMGR_ENTRY* e = pTable->ppBuckets[bucket]; e; e = e->pNext) {
    // A freed entry keeps its handle for reuse, so the handle alone does not prove that it is in
    // use.
    if (e->object != OBJECTMGR_INVALID_OBJECT && e->ulHandle == ulHandle) {
      *ppEntry = e;
      break;
    }
  }
  return &pTable->ppBuckets[bucket];
}

// The entry stays in its chain, handle included, until the last used one is freed. Then the whole
// chain is released, so pEntry must not be used after this call.
void FreeEntry(OBJECTMGR_TABLE* pTable, OBJECTMGR_ENTRY* pEntry, OBJECTMGR_ENTRY*& head) {
  pEntry->object = OBJECTMGR_INVALID_OBJECT;
  pTable->ulCount--;
  ReleaseChainIfFree(head);
}

OBJECTMGR_CLASS* ClassOf(RTS_HANDLE hClass) {
  return IsHandle(hClass) ? static_cast<OBJECTMGR_CLASS*>(hClass) : nullptr;
}

void DeleteClassRecord(OBJECTMGR_CLASS* pClass) {
  {
    // The inner block ends the scope before the semaphore is deleted, which must not happen while
    // it is held.
    ClassScope lock(pClass);
    TableExit(&pClass->table);
  }
  if (IsHandle(pClass->hLock)) CMSemDelete(pClass->hLock);
  MemPoolPutBlock(pClass);
}

}  // namespace

extern "C" {

// ObjectMgrFindClass enters s_classesLock again while it is held here, so the lock has to admit a
// second entry by the same thread. A class id already in use gives RTS_INVALID_HANDLE.
RTS_HANDLE ObjectMgrCreateClass(RTS_UI32 ulClassId, RTS_UI32 ulSizeHint, RTS_UI32 bLock) {
  SysSemScope classes(&s_classesLock);
  if (s_classPool == RTS_INVALID_HANDLE || ObjectMgrFindClass(ulClassId)) return RTS_INVALID_HANDLE;
  auto* cls = static_cast<OBJECTMGR_CLASS*>(MemPoolGetBlock(s_classPool, nullptr));
  if (!cls && MemPoolExtendDynamic(s_classPool, OBJECTMGR_COMPONENT_NAME, OBJECTMGR_CLASS_BLOCKS) == ERR_OK)
    cls = static_cast<OBJECTMGR_CLASS*>(MemPoolGetBlock(s_classPool, nullptr));
  if (!cls) return RTS_INVALID_HANDLE;
  cls->ulClassId = ulClassId;
  // Lock and table get their empty values before anything can fail, since DeleteClassRecord
  // decides by them what to release.
  cls->hLock = RTS_INVALID_HANDLE;
  cls->table = OBJECTMGR_TABLE{nullptr, 0, 0, RTS_INVALID_HANDLE, 0, 0};
  if (TableInit(&cls->table, ulSizeHint) != ERR_OK) {
    MemPoolPutBlock(cls);
    return RTS_INVALID_HANDLE;
  }
  if (bLock) {
    RTS_RESULT result = ERR_OK;
    cls->hLock = CMSemCreate(&result);
    if (!IsHandle(cls->hLock) || result != ERR_OK) {
      // Keeps DeleteClassRecord from entering or deleting a semaphore that was not created. The
      // class is not in the list yet, so nothing has to be unlinked.
      cls->hLock = RTS_INVALID_HANDLE;
      DeleteClassRecord(cls);
      return RTS_INVALID_HANDLE;
    }
  }
  // Linked in last, so the list holds only complete classes.
  cls->pNext = s_classes;
  s_classes = cls;
  return cls;
}

RTS_RESULT ObjectMgrDeleteClass(RTS_HANDLE hClass) {
  SysSemScope classes(&s_classesLock);
  if (s_classPool == RTS_INVALID_HANDLE || !IsHandle(hClass)) return ERR_PARAMETER;
  // Walking the links instead of the classes lets the first and any later class be unlinked the
  // same way. The handle is only compared, so one that is not in the list ends in ERR_FAILED
  // without being followed.
  for (OBJECTMGR_CLASS** link = &s_classes; *link; link = &(*link)->pNext) {
    if (*link != hClass) continue;
    OBJECTMGR_CLASS* cls = *link;
    *link = cls->pNext;
    DeleteClassRecord(cls);
    return ERR_OK;
  }
  return ERR_FAILED;
}

OBJECTMGR_CLASS* ObjectMgrFindClass(RTS_UI32 ulClassId) {
  SysSemScope classes(&s_classesLock);
  for (OBJECTMGR_CLASS* cls = s_classes; cls; cls = cls->pNext)
    if (cls->ulClassId == ulClassId) return cls;
  return nullptr;
}

// An object value can be in a class only once; adding it again gives OBJECTMGR_INVALID_HANDLE, not
// the handle it already has.
RTS_UI32 ObjectMgrAddObject(RTS_HANDLE hClass, RTS_UINTPTR object) {
  OBJECTMGR_CLASS* cls = ClassOf(hClass);
  if (!cls || object == OBJECTMGR_INVALID_OBJECT) return OBJECTMGR_INVALID_HANDLE;
  ClassScope lock(cls);
  OBJECTMGR_TABLE* table = &cls->table;
  if (FindObject(table, object)) return OBJECTMGR_INVALID_HANDLE;
  const RTS_UI32 bucket = static_cast<RTS_UI32>(object % table->ulBuckets);
  OBJECTMGR_ENTRY** link = &table->ppBuckets[bucket];
  RTS_UI32 position = 0;
  // The first freed entry is reused with its old handle. Without one, the walk ends at the chain's
  // last link, and position equals the chain's length.
  for (; *link; link = &(*link)->pNext, position++) {
    if ((*link)->object == OBJECTMGR_INVALID_OBJECT) {
      (*link)->object = object;
      table->ulCount++;
      return (*link)->ulHandle;
    }
  }
  // The position must fit beside the bucket in the handle, which must not
  // be the invalid one.
  if (position >= (1ull << (32 - table->ulBits))) return OBJECTMGR_INVALID_HANDLE;
  // With 11 buckets and 4 bits, object 25 falls into bucket 3; as third entry of the chain it has
  // position 2 and gets the handle 3 | 2 << 4 = 35.
  const RTS_UI32 handle = bucket | (position << table->ulBits);
  if (handle == OBJECTMGR_INVALID_HANDLE) return OBJECTMGR_INVALID_HANDLE;
  auto* entry =
      static_cast<OBJECTMGR_ENTRY*>(MemPoolGetBlock2(table->hEntryPool, 1, OBJECTMGR_COMPONENT_NAME, nullptr));
  if (!entry) return OBJECTMGR_INVALID_HANDLE;
  entry->pNext = nullptr;
  entry->object = object;
  entry->ulHandle = handle;
  *link = entry;
  table->ulCount++;
  return handle;
}

RTS_UINTPTR ObjectMgrGetObject(RTS_HANDLE hClass, RTS_UI32 ulHandle) {
  OBJECTMGR_CLASS* cls = ClassOf(hClass);
  if (!cls) return OBJECTMGR_INVALID_OBJECT;
  ClassScope lock(cls);
  OBJECTMGR_ENTRY* entry;
  // Sets entry in every case, to null when nothing is found; the chain head is of no use here.
  FindHandle(&cls->table, ulHandle, &entry);
  return entry ? entry->object : OBJECTMGR_INVALID_OBJECT;
}

RTS_UI32 ObjectMgrGetHandle(RTS_HANDLE hClass, RTS_UINTPTR object) {
  OBJECTMGR_CLASS* cls = ClassOf(hClass);
  if (!cls || object == OBJECTMGR_INVALID_OBJECT) return OBJECTMGR_INVALID_HANDLE;
  ClassScope lock(cls);
  OBJECTMGR_ENTRY* entry = FindObject(&cls->table, object);
  return entry ? entry->ulHandle : OBJECTMGR_INVALID_HANDLE;
}

RTS_RESULT ObjectMgrRemoveHandle(RTS_HANDLE hClass, RTS_UI32 ulHandle) {
  OBJECTMGR_CLASS* cls = ClassOf(hClass);
  if (!cls) return ERR_PARAMETER;
  ClassScope lock(cls);
  OBJECTMGR_ENTRY* entry;
  OBJECTMGR_ENTRY** head = FindHandle(&cls->table, ulHandle, &entry);
  // Has to come before *head, which is a null pointer when the handle names no existing bucket.
  if (!entry) return ERR_FAILED;
  FreeEntry(&cls->table, entry, *head);
  return ERR_OK;
}

RTS_RESULT ObjectMgrRemoveObject(RTS_HANDLE hClass, RTS_UINTPTR object) {
  OBJECTMGR_CLASS* cls = ClassOf(hClass);
  if (!cls || object == OBJECTMGR_INVALID_OBJECT) return ERR_PARAMETER;
  ClassScope lock(cls);
  OBJECTMGR_ENTRY* entry = FindObject(&cls->table, object);
  if (!entry) return ERR_FAILED;
  // FreeEntry needs the head of the object's chain, which it may release as a whole.
  FreeEntry(&cls->table, entry, BucketOf(&cls->table, object));
  return ERR_OK;
}

RTS_RESULT ObjectMgrRemoveAll(RTS_HANDLE hClass) {
  OBJECTMGR_CLASS* cls = ClassOf(hClass);
  if (!cls) return ERR_PARAMETER;
  ClassScope lock(cls);
  // Releases the chains whatever their entries hold. Later additions start at position 0 again, so
  // handle numbers given out before will return for other objects.
  for (RTS_UI32 i = 0; i < cls->table.ulBuckets; i++) ReleaseChain(cls->table.ppBuckets[i]);
  cls->table.ulCount = 0;
  return ERR_OK;
}

RTS_RESULT ObjectMgrGetCount(RTS_HANDLE hClass, RTS_UI32* pulCount) {
  OBJECTMGR_CLASS* cls = ClassOf(hClass);
  if (!cls || !pulCount) return ERR_PARAMETER;
  ClassScope lock(cls);
  *pulCount = cls->table.ulCount;
  return ERR_OK;
}

}  // extern "C"

RTS_RESULT ObjectMgrInit(void) {
  SysSemScope classes(&s_classesLock);
  // A second call changes nothing and keeps the existing classes.
  if (s_classPool != RTS_INVALID_HANDLE) return ERR_OK;
  RTS_RESULT result = ERR_OK;
  s_classPool =
      MemPoolCreateDynamic(OBJECTMGR_COMPONENT_NAME, OBJECTMGR_CLASS_BLOCKS, sizeof(OBJECTMGR_CLASS), &result);
  return s_classPool != RTS_INVALID_HANDLE ? ERR_OK : (result != ERR_OK ? result : ERR_NO_MEMORY);
}

RTS_RESULT ObjectMgrExit(void) {
  SysSemScope classes(&s_classesLock);
  while (OBJECTMGR_CLASS* cls = s_classes) {
    // The list moves on first, because DeleteClassRecord gives the record back to the pool. All
    // classes must be gone before the pool itself is deleted.
    s_classes = cls->pNext;
    DeleteClassRecord(cls);
  }
  if (s_classPool != RTS_INVALID_HANDLE) MemPoolDelete(s_classPool, OBJECTMGR_COMPONENT_NAME);
  // Marks the registry as stopped, so that ObjectMgrInit can set it up anew.
  s_classPool = RTS_INVALID_HANDLE;
  return ERR_OK;
}
