// Chained hash table keyed by byte strings, each entry carrying one data
// pointer. The table allocates its bucket array and entries itself or works
// on memory the caller provides, and guards itself with one lock (a semaphore
// of the component manager's lock wrappers) unless told not to.
#pragma once

#include "RtsTypes.h"

// Table flags.
#define CMUTLHASH_TABLE_FLAG_BUCKETS_ALLOCATED 0x1u
#define CMUTLHASH_TABLE_FLAG_NO_LOCK 0x4u
#define CMUTLHASH_TABLE_FLAG_USER_FUNCTIONS 0x8u

// Entry flags: the low byte is the key kind.
#define CMUTLHASH_GET_FLAG_KEY(flags) ((flags)&0xFFu)
#define CMUTLHASH_FLAG_KEY_INLINE 0x1u
#define CMUTLHASH_FLAG_KEY_STRING 0x2u
#define CMUTLHASH_FLAG_KEY_USER 0x4u
#define CMUTLHASH_FLAG_KEY_COPIED 0x100u
#define CMUTLHASH_FLAG_ENTRY_ALLOCATED 0x200u

// Keys of at most this many bytes are held inline when copied.
#define CMUTLHASH_INLINE_KEY_SIZE 4u

typedef RTS_UI32 (*PFCMUTLHASH_FUNCTION)(const void* pKey, RTS_UI32 ulKeyLen);
// Answers non-zero when the keys are equal; the second argument is always 0.
typedef RTS_I32 (*PFCMUTLHASH_COMPARE)(const void* pStoredKey, RTS_UI32 ulReserved, const void* pKey,
                                       RTS_UI32 ulStoredKeyLen);

typedef struct CMUTLHASH_ENTRY_S {
  void* pData;
  RTS_UI32 ulKeyLen;
  union {
    RTS_UI8 abyKey[CMUTLHASH_INLINE_KEY_SIZE];
    const void* pKey;
  } key;
  struct CMUTLHASH_ENTRY_S* pNext;
  RTS_UI32 ulFlags;
} CMUTLHASH_ENTRY;

typedef struct {
  RTS_HANDLE hLock;
  CMUTLHASH_ENTRY** ppBuckets;
  RTS_UI32 ulBuckets;
  const char* pszComponentName;
  RTS_UI32 ulFlags;
  PFCMUTLHASH_FUNCTION pfHash;
  PFCMUTLHASH_COMPARE pfCompare;
} CMUTLHASH_TABLE;

// Called for every entry by CMUtlHashIterate; non-zero stops the walk. The
// callback may remove the entry it was handed.
typedef RTS_I32 (*PFCMUTLHASH_ITERATE)(CMUTLHASH_ENTRY* pEntry, void* pContext);

#ifdef __cplusplus
extern "C" {
#endif

// A caller-supplied bucket array holds ulBuckets entry pointers.
RTS_RESULT CMUtlHashInit(CMUTLHASH_TABLE* pTable, RTS_UI32 ulBuckets, const char* pszComponentName);
RTS_RESULT CMUtlHashInit2(CMUTLHASH_TABLE* pTable, RTS_UI32 ulBuckets, CMUTLHASH_ENTRY** ppBuckets,
                          const char* pszComponentName);
RTS_RESULT CMUtlHashInit3(CMUTLHASH_TABLE* pTable, RTS_UI32 ulBuckets, CMUTLHASH_ENTRY** ppBuckets, RTS_UI32 ulFlags,
                          const char* pszComponentName);
RTS_RESULT CMUtlHashInit4(CMUTLHASH_TABLE* pTable, RTS_UI32 ulBuckets, CMUTLHASH_ENTRY** ppBuckets, RTS_UI32 ulFlags,
                          PFCMUTLHASH_FUNCTION pfHash, PFCMUTLHASH_COMPARE pfCompare, const char* pszComponentName);
RTS_RESULT CMUtlHashExit(CMUTLHASH_TABLE* pTable);
CMUTLHASH_ENTRY* CMUtlHashFind(CMUTLHASH_TABLE* pTable, const void* pKey, RTS_UI32 ulKeyLen, RTS_RESULT* pResult);
RTS_RESULT CMUtlHashInsert(CMUTLHASH_TABLE* pTable, const void* pKey, RTS_UI32 ulKeyLen, RTS_UI32 bCopyKey,
                           void* pData);
RTS_RESULT CMUtlHashInsertEntry(CMUTLHASH_TABLE* pTable, CMUTLHASH_ENTRY* pEntry, const void* pKey, RTS_UI32 ulKeyLen,
                                RTS_UI32 bCopyKey, void* pData);
RTS_RESULT CMUtlHashRemoveEntry(CMUTLHASH_TABLE* pTable, CMUTLHASH_ENTRY* pEntry);
RTS_RESULT CMUtlHashRemove(CMUTLHASH_TABLE* pTable, const void* pKey, RTS_UI32 ulKeyLen);
RTS_RESULT CMUtlHashIterate(CMUTLHASH_TABLE* pTable, PFCMUTLHASH_ITERATE pfCallback, void* pContext);

#ifdef __cplusplus
}
#endif
