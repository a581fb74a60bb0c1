// Object registry: per class of objects, a table that maps object values
// (typically pointers, so pointer-wide) to small 32-bit handles and back. A
// handle encodes the hash bucket and the position in that bucket's chain, so
// handles stay stable while other objects come and go and a lookup by handle
// walks one short chain. Freed entries are reused in place, with their
// handles.
#pragma once

#include "CM.h"
#include "RtsTypes.h"

#define CMPID_CmpObjectMgr 0x00000080
#define OBJECTMGR_COMPONENT_NAME "CmpObjectMgr"

// Answered for "no handle" and "no object"; an entry holding
// OBJECTMGR_INVALID_OBJECT is free.
#define OBJECTMGR_INVALID_HANDLE 0xFFFFFFFFu
#define OBJECTMGR_INVALID_OBJECT (~(RTS_UINTPTR)0)

// Classes in the pool "CmpObjectMgr", created at CH_INIT and grown by this
// many at a time.
#define OBJECTMGR_CLASS_BLOCKS 45u
// A size hint is rounded up to the first odd prime within this distance.
#define OBJECTMGR_PRIME_SEARCH 20u
// The bit count of the bucket number stays below this.
#define OBJECTMGR_MAX_BUCKET_BITS 31u

typedef struct OBJECTMGR_ENTRY_S {
  struct OBJECTMGR_ENTRY_S* pNext;  // chain of one bucket
  RTS_UINTPTR object;               // OBJECTMGR_INVALID_OBJECT: free
  RTS_UI32 ulHandle;                // bucket | position in the chain << ulBits
} OBJECTMGR_ENTRY;

typedef struct {
  OBJECTMGR_ENTRY** ppBuckets;  // one chain head per bucket (heap)
  RTS_UI32 ulBuckets;
  RTS_UI32 ulCount;  // registered objects
  RTS_HANDLE hEntryPool;
  RTS_UI32 ulBits;  // bit length of ulBuckets
  RTS_UI32 ulMask;  // 2^ulBits - 1
} OBJECTMGR_TABLE;

// The class handle is the address of this record.
typedef struct OBJECTMGR_CLASS_S {
  struct OBJECTMGR_CLASS_S* pNext;  // newest first
  OBJECTMGR_TABLE table;
  RTS_UI32 ulClassId;
  RTS_HANDLE hLock;  // RTS_INVALID_HANDLE for a class without lock
} OBJECTMGR_CLASS;

#ifdef __cplusplus
extern "C" {
#endif

// RTS_INVALID_HANDLE without the component's pool, for a class id that
// exists or a table that cannot be set up (a size hint with no odd prime
// within OBJECTMGR_PRIME_SEARCH of it). With bLock the class has a lock
// (CMSemCreate) under which every operation on it runs.
RTS_HANDLE ObjectMgrCreateClass(RTS_UI32 ulClassId, RTS_UI32 ulSizeHint, RTS_UI32 bLock);
// ERR_PARAMETER without pool or for RTS_INVALID_HANDLE, ERR_FAILED for an
// unknown class.
RTS_RESULT ObjectMgrDeleteClass(RTS_HANDLE hClass);
OBJECTMGR_CLASS* ObjectMgrFindClass(RTS_UI32 ulClassId);

// OBJECTMGR_INVALID_HANDLE when the object is registered already, the
// arguments are invalid or no entry can be had.
RTS_UI32 ObjectMgrAddObject(RTS_HANDLE hClass, RTS_UINTPTR object);
// OBJECTMGR_INVALID_OBJECT / OBJECTMGR_INVALID_HANDLE when not found.
RTS_UINTPTR ObjectMgrGetObject(RTS_HANDLE hClass, RTS_UI32 ulHandle);
RTS_UI32 ObjectMgrGetHandle(RTS_HANDLE hClass, RTS_UINTPTR object);
// ERR_OK removed, ERR_FAILED not found, ERR_PARAMETER invalid arguments.
RTS_RESULT ObjectMgrRemoveHandle(RTS_HANDLE hClass, RTS_UI32 ulHandle);
RTS_RESULT ObjectMgrRemoveObject(RTS_HANDLE hClass, RTS_UINTPTR object);
RTS_RESULT ObjectMgrRemoveAll(RTS_HANDLE hClass);
RTS_RESULT ObjectMgrGetCount(RTS_HANDLE hClass, RTS_UI32* pulCount);

#ifdef __cplusplus
}
#endif

// Entry routine of the component (component table).
RTS_EXTERN_C RTS_RESULT CmpObjectMgrEntry(CMP_INIT_RECORD* pInitRecord);
