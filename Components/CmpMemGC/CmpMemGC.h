// Heap tracking: every block that heap memory (SysMem) hands out carries a
// header naming the allocating component and two guard words around the
// user data. The tracker keeps every live block in a list and a hash index
// keyed by the user pointer, keeps the running total of tracked bytes,
// detects overwritten guards and frees of pointers it never handed out,
// optionally checks every guard in each communication cycle, and at the last
// shutdown stage lists every block that was never freed.
//
// Tracking works from the first allocation of the process to its end, with
// or without the component in the component table: the component adds the
// supervision, the cyclic check and the garbage report. The report lists the
// blocks allocated while the component ran (its CH_INIT2 to its CH_EXIT2), as
// the component manager's own records, made before and freed after it, are
// no leak.
#pragma once

#include "CM.h"
#include "CMUtils.h"
#include "RtsTypes.h"

#define CMPID_CmpMemGC 0x0000001F
#define MEMGC_COMPONENT_NAME "CmpMemGC"

// Guard words in front of and behind the user data.
#define MEMGC_GUARD_FRONT 0xAABBAABBu
#define MEMGC_GUARD_END 0xDDEEDDEEu
#define MEMGC_GUARD_SIZE 4u

// Buckets of the hash index (static memory), a prime.
#define MEMGC_HASH_BUCKETS 3907u

// Operation id of the tracker's supervised operation (component CMPID_CmpMemGC).
#define MEMGC_SUPERVISOR_OPERATION_ID 1u

// Header flags.
#define MEMGC_FLAG_OVERWRITE_REPORTED 0x1u  // the cyclic check has reported its overwrite
#define MEMGC_FLAG_GARBAGE_LISTED 0x2u      // allocated from CH_INIT2 to CH_EXIT2: a leak is reported

// The header in front of every tracked block; the raw block is this header,
// padding up to MEMGC_USER_OFFSET with the front guard in its last word, the
// user data and the end guard.
typedef struct MEMGC_HEADER_S {
  CMUTL_STRING name;  // the allocating component
  struct MEMGC_HEADER_S* pPrev;
  struct MEMGC_HEADER_S* pNext;
  RTS_UI32 ulSize;  // user size + both guards
  RTS_UI32 ulFlags;
  struct MEMGC_HEADER_S* pHashNext;  // chain of the block's bucket in the hash index
} MEMGC_HEADER;

// Offset of the user data in the raw block: the header and the front guard,
// rounded up so that user data keeps the heap's alignment.
#define MEMGC_USER_ALIGNMENT 16u
#define MEMGC_USER_OFFSET \
  ((sizeof(MEMGC_HEADER) + MEMGC_GUARD_SIZE + MEMGC_USER_ALIGNMENT - 1) & ~(RTS_SIZE)(MEMGC_USER_ALIGNMENT - 1))
// Bytes a tracked block takes beyond its user size, and the largest user
// size (the size field holds it with both guards).
#define MEMGC_OVERHEAD (MEMGC_USER_OFFSET + MEMGC_GUARD_SIZE)
#define MEMGC_MAX_USER_SIZE (0xFFFFFFFFu - 2 * MEMGC_GUARD_SIZE)

#ifdef __cplusplus
extern "C" {
#endif

// Raw size that heap memory allocates for ulSize user bytes.
RTS_SIZE MemGCGetSize(RTS_UI32 ulSize);
// Registers a raw block of nRawSize bytes (MemGCGetSize of a user size of at
// most MEMGC_MAX_USER_SIZE) charged to pszComponentName and returns the user
// pointer inside it; null for any other size.
void* MemGCAdd(const char* pszComponentName, void* pRaw, RTS_SIZE nRawSize);
// Unregisters a user pointer and returns its raw block. *pResult: ERR_OK;
// ERR_MEMORY_OVERWRITE for a broken guard (printed; the block is out of the
// tracker and must not be handed back to the heap); ERR_PARAMETER for a
// pointer the tracker does not know (a double free or a pointer heap memory
// never handed out, logged): the pointer comes back unchanged and must not be
// freed. The memory of an unknown pointer is never read.
void* MemGCRemove(const char* pszComponentName, void* pData, RTS_RESULT* pResult);
// MemGCRemove that also answers the raw size of the block (0 when unknown),
// for resizing.
void* MemGCRemove2(const char* pszComponentName, void* pData, RTS_SIZE* pnRawSize, RTS_RESULT* pResult);
// ERR_PARAMETER for null; ERR_MEMORY_OVERWRITE when a guard is broken (the
// supervised operation of the tracker is then marked dead), else ERR_OK.
RTS_RESULT MemGCCheckBounds(MEMGC_HEADER* pHeader);
// Checks every block not yet reported; each broken one is logged once.
// ERR_MEMORY_OVERWRITE when any was found, else ERR_OK.
RTS_RESULT MemGCCheckBoundsAll(void);
// Sum of the raw sizes of the tracked blocks.
RTS_UI32 MemGCGetCurrentHeapSize(RTS_RESULT* pResult);
// The header of a live block, null when the pointer is not one.
MEMGC_HEADER* MemGCFindBlock(void* pData);
// The user pointer of a header (null for null).
void* MemGCGetUserPointer(MEMGC_HEADER* pHeader);

#ifdef __cplusplus
}
#endif

// Entry routine of the component (component table).
RTS_EXTERN_C RTS_RESULT CmpMemGCEntry(CMP_INIT_RECORD* pInitRecord);
