// The XML parser front end's calls into other components, for its fuzz
// target (see CmpXMLParserFuzzRuntime.h).
#include "CmpXMLParserFuzzRuntime.h"

#include <stdlib.h>
#include <string.h>

#include <set>

#include "CMPComponent.h"
#include "CMUtils.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpOpenSSL.h"
#include "CmpXMLParser.h"
#include "SysFile.h"
#include "SysMem.h"
#include "SysSem.h"

namespace {

// Keeps the parser front end's memory, events and log calls inside the process, so that a fuzz
// target can watch them. Heap calls pass through Alloc and Free, which keep the live count, while
// pool blocks are tracked separately in the set of the one current pool. An event handle leads
// EventPostArgs back to its id, and the parameters go on to the sink as one common record.
// Semaphore calls do nothing and the shared state is unguarded, so one thread at a time may use
// it.
size_t s_liveBlocks = 0;
// Never reset, so a caller that wants the errors of one input compares the count before and after
// it.
size_t s_parseErrors = 0;
void (*s_sink)(const FuzzXmlEvent&) = nullptr;

struct Pool {
  RTS_UI32 blockSize;
  // Holds only blocks announced by MemPoolAddUsedBlock; a block merely fetched from the pool is
  // not in it.
  std::set<void*> used;
};
Pool* s_pool = nullptr;

// Event handles are the addresses of these ids.
EVENTID s_eventIds[] = {EVT_XMLParserStartElement, EVT_XMLParserCharacterData, EVT_XMLParserEndElement};

void* Alloc(size_t size) {
  void* p = calloc(1, size);
  if (p) s_liveBlocks++;
  return p;
}
void Free(void* p) {
  // Without this return a null pointer would lower the count, and at 0 the unsigned count would
  // wrap to its maximum.
  if (p == nullptr) return;
  s_liveBlocks--;
  free(p);
}

}  // namespace

void FuzzXmlSetEventSink(void (*pfSink)(const FuzzXmlEvent&)) { s_sink = pfSink; }
size_t FuzzXmlLiveHeapBlocks() { return s_liveBlocks; }
size_t FuzzXmlParseErrors() { return s_parseErrors; }
size_t FuzzXmlUsedPoolBlocks() { return s_pool ? s_pool->used.size() : 0; }

extern "C" {

RTS_UI32 CMPGetVersion(void) { return CMP_VERSION; }
RTS_RESULT CMPImportFunctions(void) { return ERR_OK; }
RTS_HANDLE CMPCreateNoInstance(CLASSID, RTS_RESULT* pResult) {
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_NOT_IMPLEMENTED, nullptr);
}
RTS_RESULT CMPDeleteNoInstance(RTS_HANDLE) { return ERR_OK; }
RTS_RESULT CMRegisterApi(const void*, RTS_VOID_FCTPTR, RTS_UI32, RTS_UI32) { return ERR_OK; }

RTS_UI32 CMUtlStrLen(const char* psz) { return psz ? static_cast<RTS_UI32>(strlen(psz)) : 0; }
int CMUtlStrCmp(const char* psz1, const char* psz2) { return strcmp(psz1, psz2); }

RTS_RESULT SysSemEnter(RTS_HANDLE) { return ERR_OK; }
RTS_RESULT SysSemLeave(RTS_HANDLE) { return ERR_OK; }

void* SysMemAlloc(RTS_UI32 ulSize) { return ulSize ? Alloc(ulSize) : nullptr; }
void* SysMemRealloc(void* pData, RTS_UI32 ulSize) {
  // Unlike realloc, a null pointer allocates nothing and a size of 0 frees nothing: the caller
  // still owns the block.
  if (pData == nullptr || ulSize == 0) return nullptr;
  // The block count stays right either way: success replaces one block by one, failure leaves the
  // old one alive. Added bytes are not zeroed, unlike those from Alloc.
  return realloc(pData, ulSize);
}
RTS_RESULT SysMemFree(void* pData) {
  if (pData == nullptr) return ERR_PARAMETER;
  Free(pData);
  return ERR_OK;
}
void* SysMemAllocData(const char*, RTS_UI32 ulSize, RTS_RESULT* pResult) {
  void* p = ulSize ? Alloc(ulSize) : nullptr;
  // A size of 0 is also reported as ERR_NO_MEMORY.
  CMUtlSetResult(pResult, p ? ERR_OK : ERR_NO_MEMORY);
  return p;
}
RTS_RESULT SysMemFreeData(const char*, void* pData) { return SysMemFree(pData); }

RTS_HANDLE MemPoolCreateDynamic(const char*, RTS_UI32, RTS_UI32 ulBlockSize, RTS_RESULT* pResult) {
  // The calls that take only a block find their pool through s_pool, so one pool may exist at a
  // time and must be created before them.
  s_pool = new Pool{ulBlockSize, {}};
  CMUtlSetResult(pResult, ERR_OK);
  return s_pool;
}
void* MemPoolGetBlock2(RTS_HANDLE hPool, RTS_UI32, const char*, RTS_RESULT* pResult) {
  // Bypasses Alloc, so pool blocks do not show in FuzzXmlLiveHeapBlocks.
  void* block = calloc(1, static_cast<Pool*>(hPool)->blockSize);
  CMUtlSetResult(pResult, block ? ERR_OK : ERR_NO_MEMORY);
  return block;
}
RTS_RESULT MemPoolAddUsedBlock(void* pBlock) {
  s_pool->used.insert(pBlock);
  return ERR_OK;
}
// Must come before MemPoolPutBlock, which leaves the set alone; otherwise the set would keep a
// freed address. A second removal of the same block gives ERR_FAILED.
RTS_RESULT MemPoolRemoveUsedBlock(void* pBlock) { return s_pool->used.erase(pBlock) ? ERR_OK : ERR_FAILED; }
RTS_RESULT MemPoolPutBlock(void* pBlock) {
  // Filled as the pool fills returned blocks, so that a use after the return
  // shows.
  memset(pBlock, 0xFF, s_pool->blockSize);
  free(pBlock);
  return ERR_OK;
}
RTS_RESULT MemPoolIsValidBlock(RTS_HANDLE hPool, void* pBlock) {
  return static_cast<Pool*>(hPool)->used.count(pBlock) ? ERR_OK : ERR_FAILED;
}
RTS_RESULT MemPoolUnlock(RTS_HANDLE) { return ERR_OK; }
void* MemPoolGetFirstUsedBlock(RTS_HANDLE hPool, RTS_RESULT* pResult) {
  auto& used = static_cast<Pool*>(hPool)->used;
  CMUtlSetResult(pResult, used.empty() ? ERR_NO_OBJECT : ERR_OK);
  // The set is ordered by address, so this is the lowest one, not the oldest. A loop that empties
  // the pool must remove each block to get the next.
  return used.empty() ? nullptr : *used.begin();
}
RTS_RESULT MemPoolDelete(RTS_HANDLE hPool, const char*) {
  // Frees the set but not the blocks listed in it, so they have to be put back first.
  delete static_cast<Pool*>(hPool);
  s_pool = nullptr;
  return ERR_OK;
}

RTS_HANDLE EventCreate(EVENTID eventId, CMPID, RTS_RESULT* pResult) {
  // By reference, because the address of the array element becomes the handle; a copy's address
  // would dangle.
  for (EVENTID& id : s_eventIds)
    if (id == eventId) return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, &id);
  return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
}
RTS_RESULT EventDelete(RTS_HANDLE) { return ERR_OK; }
RTS_RESULT EventPostArgs(RTS_HANDLE hEvent, RTS_UI16, RTS_UI16, void* pParameter) {
  // Reads through the handle, so RTS_INVALID_HANDLE from a failed EventCreate must not get here.
  const EVENTID id = *static_cast<EVENTID*>(hEvent);
  FuzzXmlEvent e{id, nullptr, nullptr, nullptr, nullptr, 0};
  if (id == EVT_XMLParserStartElement) {
    auto* p = static_cast<EVTPARAM_XMLParserStartElement*>(pParameter);
    e = {id, p->pUserData, p->pszName, p->ppszAttributes, nullptr, 0};
  } else if (id == EVT_XMLParserEndElement) {
    auto* p = static_cast<EVTPARAM_XMLParserEndElement*>(pParameter);
    e = {id, p->pUserData, p->pszName, nullptr, nullptr, 0};
  } else {
    auto* p = static_cast<EVTPARAM_XMLParserCharacterData*>(pParameter);
    e = {id, p->pUserData, nullptr, nullptr, p->pText, p->iLength};
  }
  // The record is a local and its pointers are the poster's, so a sink copies whatever it needs
  // after returning. Text comes with iLength as its length.
  if (s_sink) s_sink(e);
  return ERR_OK;
}

RTS_RESULT LogAdd(RTS_HANDLE, CMPID, RTS_UI32 iClassId, RTS_UI32, RTS_UI32, const char* pszInfo, ...) {
  // Searches the format string itself, as the variable arguments are never expanded.
  if ((iClassId & LOG_ERROR) && strstr(pszInfo, "Error occurred parsing XML file") != nullptr) s_parseErrors++;
  return ERR_OK;
}

// Fails without touching the byte string, so no random value can make two runs of an input differ.
RTS_RESULT CryptoGenerateRandomNumber(RTS_UI32, RtsByteString*) { return ERR_FAILED; }

RTS_UI32 SysFileGetSize(const char*, RTS_RESULT* pResult) { return CMUtlAnswer(pResult, ERR_FAILED, 0u); }
RTS_HANDLE SysFileOpen(const char*, SYSFILE_ACCESS_MODE, RTS_RESULT* pResult) {
  return CMUtlAnswer(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
}
RTS_UI32 SysFileRead(RTS_HANDLE, void*, RTS_UI32, RTS_RESULT* pResult) { return CMUtlAnswer(pResult, ERR_FAILED, 0u); }
RTS_RESULT SysFileClose(RTS_HANDLE) { return ERR_FAILED; }
RTS_RESULT SysFileGetIecFilePath(const char*, RTS_UI32, char*, RTS_UI32) { return ERR_FAILED; }
RTS_RESULT SysFileIsAccessAllowed(const char*) { return 0; }

}  // extern "C"
