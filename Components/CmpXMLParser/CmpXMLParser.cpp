// The XML parser front end: parser records in the pool "CmpXMLParser", expat
// on the runtime's heap, file loading, the event-posting handlers, error
// reports and the IEC exports.
#include "CmpXMLParser.h"

#include <expat.h>
#include <stdint.h>
#include <string.h>

#include <type_traits>

#include "CMUtils.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpOpenSSL.h"
#include "CmpXMLParserInternal.h"
#include "SysFile.h"
#include "SysMem.h"
#include "SysSemInline.h"

// Expat parsers are kept in pool records whose addresses serve as handles. A create call sets up
// the record and may load a file into it; later calls look the handle up with Find before they
// touch the record. Parsing calls the caller's own element handlers when they are set and
// otherwise posts elements and texts as events. The events are created in XMLParserInit2 and the
// pool on the first create call; XMLParserExit2 takes both down and frees parsers still in use.
static_assert(std::is_same_v<XML_Char, char>, "expat hands out UTF-8 texts");

namespace {

constexpr RTS_UI32 kParseErrorId = 1;
constexpr RTS_UI32 kEventReserved = 1;

// One parser; its address is the parser handle.
struct XMLParserRecord {
  char* pszFileName;  // heap copy, or null
  XML_Parser parser;
  XML_Memory_Handling_Suite memory;
  // Kept beside expat's own copy, because XMLParserParse sets expat's user data to the record when
  // events are posted. The posting handlers take the caller's pointer from here.
  void* pUserData;
  char* pContent;  // the loaded file, or null
  // Stays 0 until the file is read completely. The content has no terminator, so this size must go
  // with it.
  RTS_UI32 ulContentSize;
  RTS_UI32 ulFlags;  // XMLPARSER_FLAG_*
  bool bParsing;     // inside XML_Parse: the record must not be freed
};

// Creation of the pool and the lookups of handles.
SYSSEM_LOCK s_poolLock;
RTS_HANDLE s_hPool = RTS_INVALID_HANDLE;

// Invalid before XMLParserInit2, after XMLParserExit2 and when the creation failed; the posting
// handlers then skip the post and parsing goes on.
RTS_HANDLE s_hStartElement = RTS_INVALID_HANDLE;
RTS_HANDLE s_hCharacterData = RTS_INVALID_HANDLE;
RTS_HANDLE s_hEndElement = RTS_INVALID_HANDLE;

bool IsHandle(RTS_HANDLE h) { return h != RTS_INVALID_HANDLE && h != nullptr; }

// expat's memory suite on the runtime's heap. expat asks for sizes in size_t
// and may ask for 0 bytes or resize a null block, which the heap does not
// take.
void* HeapAlloc(size_t size) {
  // The heap takes 32-bit sizes. Without this check a request of 0x100000001 bytes would be cut to
  // 1 and expat would write past the block.
  if (size > UINT32_MAX) return nullptr;
  return SysMemAlloc(size == 0 ? 1u : static_cast<RTS_UI32>(size));
}
void* HeapRealloc(void* pData, size_t size) {
  if (pData == nullptr) return HeapAlloc(size);
  if (size > UINT32_MAX) return nullptr;
  return SysMemRealloc(pData, size == 0 ? 1u : static_cast<RTS_UI32>(size));
}
void HeapFree(void* pData) {
  if (pData != nullptr) SysMemFree(pData);
}

// The record of a handle, or null when the handle is no parser in use.
XMLParserRecord* Find(RTS_HANDLE hParser) {
  if (!IsHandle(hParser)) return nullptr;
  // The pool handle is copied under the lock, as a create call may be setting it or the exit
  // clearing it at the same time.
  RTS_HANDLE pool;
  {
    SysSemScope lock(&s_poolLock);
    pool = s_hPool;
  }
  if (!IsHandle(pool) || MemPoolIsValidBlock(pool, hParser) != ERR_OK) return nullptr;
  // Belongs to the check that answered ERR_OK; the failing path above returns without it.
  MemPoolUnlock(pool);
  return static_cast<XMLParserRecord*>(hParser);
}

void* GetRecordBlock(RTS_RESULT* pResult) {
  // The lock covers both the test and the creation, so two first calls at the same time cannot
  // make two pools.
  SysSemScope lock(&s_poolLock);
  if (!IsHandle(s_hPool)) {
    RTS_HANDLE pool = MemPoolCreateDynamic(XMLPARSER_COMPONENT_NAME, 1, sizeof(XMLParserRecord), pResult);
    if (!IsHandle(pool)) return CMUtlAnswer<void*>(pResult, ERR_NO_MEMORY, nullptr);
    s_hPool = pool;
  }
  return MemPoolGetBlock2(s_hPool, 1, XMLPARSER_COMPONENT_NAME, pResult);
}

// Frees what the record holds and returns its block (taken out of the used
// list first when it is in it).
void Release(XMLParserRecord* record, bool bInUsedList) {
  // The members are tested one by one because a create call that failed halfway also comes here,
  // with some of them still null.
  if (record->parser != nullptr) XML_ParserFree(record->parser);
  if (record->pContent != nullptr) SysMemFreeData(XMLPARSER_COMPONENT_NAME, record->pContent);
  if (record->pszFileName != nullptr) SysMemFreeData(XMLPARSER_COMPONENT_NAME, record->pszFileName);
  if (bInUsedList) MemPoolRemoveUsedBlock(record);
  MemPoolPutBlock(record);
}

// Reads the whole file into the record.
RTS_RESULT LoadFile(XMLParserRecord* record, const char* pszFileName) {
  RTS_RESULT result = ERR_OK;
  const RTS_UI32 size = SysFileGetSize(pszFileName, &result);
  // A missing file and an empty one both have size 0 and get the same answer.
  if (size == 0) return ERR_NO_OBJECT;
  RTS_HANDLE hFile = SysFileOpen(pszFileName, AM_READ, &result);
  if (!IsHandle(hFile)) return ERR_NO_OBJECT;
  // Stored in the record at once, so on any later error the caller's Release frees it and this
  // function only has to close the file.
  record->pContent = static_cast<char*>(SysMemAllocData(XMLPARSER_COMPONENT_NAME, size, &result));
  if (record->pContent == nullptr) {
    SysFileClose(hFile);
    return ERR_NO_MEMORY;
  }
  const RTS_UI32 read = SysFileRead(hFile, record->pContent, size, &result);
  SysFileClose(hFile);
  // A short read counts as a failure, so that a cut document is never parsed as if it were whole.
  if (read < size) return ERR_FAILED;
  record->ulContentSize = size;
  const RTS_UI32 nameSize = CMUtlStrLen(pszFileName) + 1;
  record->pszFileName = static_cast<char*>(SysMemAllocData(XMLPARSER_COMPONENT_NAME, nameSize, &result));
  if (record->pszFileName == nullptr) return ERR_NO_MEMORY;
  memcpy(record->pszFileName, pszFileName, nameSize);
  return ERR_OK;
}

// ---- Event-posting handlers (user data: the record) ------------------------

void PostStartElement(void* pUserData, const XML_Char* pszName, const XML_Char** ppszAttributes) {
  auto* record = static_cast<XMLParserRecord*>(pUserData);
  // The record's address is passed as the parser handle, so a receiver can use it with the
  // functions below. The strings belong to expat and are valid only during the call.
  EVTPARAM_XMLParserStartElement param{record, kEventReserved, record->pUserData, pszName, ppszAttributes};
  if (IsHandle(s_hStartElement))
    EventPostArgs(s_hStartElement, EVTPARAMID_XMLParserStartElement, EVTVERSION_XMLParser, &param);
}

void PostCharacterData(void* pUserData, const XML_Char* pText, int iLength) {
  auto* record = static_cast<XMLParserRecord*>(pUserData);
  // Expat's text has no terminator, so the length goes with it. One run of text may arrive in
  // several pieces.
  EVTPARAM_XMLParserCharacterData param{record, kEventReserved, record->pUserData, pText, iLength};
  if (IsHandle(s_hCharacterData))
    EventPostArgs(s_hCharacterData, EVTPARAMID_XMLParserCharacterData, EVTVERSION_XMLParser, &param);
}

void PostEndElement(void* pUserData, const XML_Char* pszName) {
  auto* record = static_cast<XMLParserRecord*>(pUserData);
  EVTPARAM_XMLParserEndElement param{record, kEventReserved, record->pUserData, pszName};
  if (IsHandle(s_hEndElement))
    EventPostArgs(s_hEndElement, EVTPARAMID_XMLParserEndElement, EVTVERSION_XMLParser, &param);
}

RTS_HANDLE CreateEvent(EVENTID eventId) {
  RTS_HANDLE h = EventCreate(eventId, CMPID_CmpXMLParser, nullptr);
  // Brings null and RTS_INVALID_HANDLE to one value for a failed creation.
  return IsHandle(h) ? h : RTS_INVALID_HANDLE;
}

void DeleteEvent(RTS_HANDLE& hEvent) {
  if (IsHandle(hEvent)) EventDelete(hEvent);
  // Reset even if nothing was deleted, so a later post or a second delete finds no event.
  hEvent = RTS_INVALID_HANDLE;
}

// The encoding names IEC code may give; any other means none.
const char* IecEncoding(const char* pszEncoding) {
  if (pszEncoding == nullptr) return nullptr;
  if (CMUtlStrCmp(pszEncoding, "UTF-8") == 0) return "utf-8";
  if (CMUtlStrCmp(pszEncoding, "UTF-16") == 0) return "utf-16";
  if (CMUtlStrCmp(pszEncoding, "ISO-8859-1") == 0 || CMUtlStrCmp(pszEncoding, "US-ASCII") == 0) return pszEncoding;
  // With null, expat takes the encoding from the document itself, so an unknown name is not
  // reported as an error.
  return nullptr;
}

}  // namespace

extern "C" {

RTS_HANDLE XMLParserCreate3(const char* pszFileName, const char* pszEncoding, RTS_RESULT* pResult, void* pUserData) {
  RTS_RESULT result = ERR_OK;
  auto* record = static_cast<XMLParserRecord*>(GetRecordBlock(&result));
  if (record == nullptr) return CMUtlAnswer(pResult, ERR_NO_MEMORY, RTS_INVALID_HANDLE);
  *record = XMLParserRecord{};
  // Set after the whole record has been reset, and before the parser is created, which makes its
  // first allocations through these functions.
  record->memory = {HeapAlloc, HeapRealloc, HeapFree};
  if (pszEncoding != nullptr && pszEncoding[0] == 0) pszEncoding = nullptr;
  record->parser = XML_ParserCreate_MM(pszEncoding, &record->memory, nullptr);
  if (record->parser == nullptr) {
    // The record is not in the used list yet, so Release must not try to take it out.
    Release(record, false);
    return CMUtlAnswer(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  }
  RTS_UI32 salt = 0;
  RTS_UI32 saltSize = sizeof salt;
  // The salt makes expat's hash tables unpredictable for a document's author and has to be set
  // before parsing starts. Without a random number the parser is still created, and expat falls
  // back on a salt of its own.
  if (XMLParserGetRandomNumber(&salt, &saltSize) == 1) XML_SetHashSalt(record->parser, salt);
  if (pszFileName != nullptr) {
    result = LoadFile(record, pszFileName);
    if (result != ERR_OK) {
      Release(record, false);
      return CMUtlAnswer(pResult, result, RTS_INVALID_HANDLE);
    }
  }
  // Done only once nothing can fail any more, so the used list, which the exit walks, holds
  // complete records only.
  MemPoolAddUsedBlock(record);
  if (pUserData != nullptr) {
    record->pUserData = pUserData;
    XML_SetUserData(record->parser, pUserData);
  }
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, record);
}

RTS_HANDLE XMLParserCreate2(const char* pszFileName, const char* pszEncoding, RTS_RESULT* pResult) {
  return XMLParserCreate3(pszFileName, pszEncoding, pResult, nullptr);
}

RTS_HANDLE XMLParserCreate(const char* pszEncoding) { return XMLParserCreate3(nullptr, pszEncoding, nullptr, nullptr); }

RTS_RESULT XMLParserSetElementHandler(RTS_HANDLE hParser, PF_XMLPARSER_START_ELEMENT pfStart,
                                      PF_XMLPARSER_END_ELEMENT pfEnd) {
  XMLParserRecord* record = Find(hParser);
  if (record == nullptr) return ERR_PARAMETER;
  XML_SetElementHandler(record->parser, pfStart, pfEnd);
  // From now on XMLParserParse leaves the handlers and the user data in expat as they are and
  // posts no events.
  record->ulFlags |= XMLPARSER_FLAG_OWN_ELEMENT_HANDLERS;
  return ERR_OK;
}

RTS_RESULT XMLParserSetCharacterDataHandler(RTS_HANDLE hParser, PF_XMLPARSER_CHARACTER_DATA pfHandler) {
  XMLParserRecord* record = Find(hParser);
  if (record == nullptr) return ERR_PARAMETER;
  XML_SetCharacterDataHandler(record->parser, pfHandler);
  record->ulFlags |= XMLPARSER_FLAG_OWN_CHARACTER_DATA_HANDLER;
  return ERR_OK;
}

RTS_RESULT XMLParserSetUserData(RTS_HANDLE hParser, void* pUserData) {
  XMLParserRecord* record = Find(hParser);
  if (record == nullptr) return ERR_PARAMETER;
  // Both copies are needed: expat's for the caller's own handlers, the record's for the events.
  record->pUserData = pUserData;
  XML_SetUserData(record->parser, pUserData);
  return ERR_OK;
}

RTS_RESULT XMLParserParse(RTS_HANDLE hParser, const char* pBuffer, RTS_UI32 ulLength, RTS_I32 bFinal) {
  XMLParserRecord* record = Find(hParser);
  // The length limit comes before the cast to int below. A null buffer is accepted with length 0,
  // which is how a caller ends a document that it passed in pieces.
  if (record == nullptr || ulLength > XMLPARSER_MAX_PARSE_LENGTH || (pBuffer == nullptr && ulLength != 0))
    return ERR_PARAMETER;
  // A handler runs inside XML_Parse and could call back in with the same handle; expat does not
  // allow that.
  if (record->bParsing) return ERR_WRONG_STATE;
  if ((record->ulFlags & XMLPARSER_FLAG_OWN_ELEMENT_HANDLERS) == 0) {
    // The posting handlers cast their user data to the record, so it has to replace the caller's
    // pointer before they are installed.
    XML_SetUserData(record->parser, record);
    XML_SetElementHandler(record->parser, PostStartElement, PostEndElement);
    XML_SetCharacterDataHandler(record->parser, PostCharacterData);
  }
  record->bParsing = true;
  const XML_Status status = XML_Parse(record->parser, pBuffer, static_cast<int>(ulLength), bFinal ? 1 : 0);
  record->bParsing = false;
  if (status != XML_STATUS_ERROR) return ERR_OK;
  // Code and position are read from the parser right after the failure. The file name is empty for
  // a parser created without a file.
  LogAdd(STD_LOGGER, CMPID_CmpXMLParser, LOG_ERROR, kParseErrorId, 0,
         "Error occurred parsing XML file '%s' [error=%ld]: line=%ucolumn=%u",
         record->pszFileName ? record->pszFileName : "", static_cast<long>(XML_GetErrorCode(record->parser)),
         static_cast<unsigned>(XML_GetCurrentLineNumber(record->parser)),
         static_cast<unsigned>(XML_GetCurrentColumnNumber(record->parser)));
  return ERR_FAILED;
}

RTS_RESULT XMLParserParseFile(RTS_HANDLE hParser, RTS_I32 bFinal) {
  XMLParserRecord* record = Find(hParser);
  if (record == nullptr) return ERR_PARAMETER;
  // The whole content goes to expat in one call. Without a loaded file this is null with length 0,
  // which XMLParserParse accepts.
  return XMLParserParse(record, record->pContent, record->ulContentSize, bFinal);
}

RTS_RESULT XMLParserFree(RTS_HANDLE hParser) {
  XMLParserRecord* record = Find(hParser);
  if (record == nullptr) return ERR_PARAMETER;
  // Freeing from within a handler would take the parser away while XML_Parse is still working on
  // it.
  if (record->bParsing) return ERR_WRONG_STATE;
  Release(record, true);
  return ERR_OK;
}

RTS_UI32 XMLParserGetRandomNumber(void* pBuffer, RTS_UI32* pulSize) {
  if (pBuffer == nullptr || pulSize == nullptr) return 0;
  // Wraps the caller's buffer, so the random bytes are not copied. Unlike the other functions,
  // this one answers 1 for success and 0 for failure.
  RtsByteString random{0, *pulSize, static_cast<RTS_UI8*>(pBuffer), 0};
  if (CryptoGenerateRandomNumber(*pulSize, &random) != ERR_OK) return 0;
  *pulSize = random.ulLength;
  return 1;
}

void createxmlparser2(createxmlparser2_struct* p) {
  char path[XMLPARSER_IEC_PATH_SIZE] = "";
  // Remains the answer when no path was given.
  RTS_RESULT result = ERR_PARAMETER;
  if (p->pszFilePath != nullptr)
    result = SysFileGetIecFilePath(p->pszFilePath, SYSFILE_PATHKIND_FILE, path, sizeof path);
  // The check is made on the resolved path, the same one that is opened below, and not on the text
  // given by the IEC code.
  if (result == ERR_OK && SysFileIsAccessAllowed(path) != 1) result = ERR_OPERATION_DENIED;
  if (result != ERR_OK) {
    p->Result = CMUtlAnswer(p->pResult, result, RTS_INVALID_HANDLE);
    return;
  }
  p->Result = XMLParserCreate2(path, IecEncoding(p->pszEncoding), p->pResult);
}

void freexmlparser(freexmlparser_struct* p) { p->Result = XMLParserFree(p->hParser); }
void parsexml2(parsexml2_struct* p) { p->Result = XMLParserParseFile(p->hParser, p->bFinal); }

}  // extern "C"

RTS_RESULT XMLParserInit2() {
  // A failed creation is not reported: the handle stays invalid, and parsers with the caller's own
  // handlers work without events.
  s_hStartElement = CreateEvent(EVT_XMLParserStartElement);
  s_hEndElement = CreateEvent(EVT_XMLParserEndElement);
  s_hCharacterData = CreateEvent(EVT_XMLParserCharacterData);
  return ERR_OK;
}

RTS_RESULT XMLParserExit2() {
  RTS_HANDLE pool;
  {
    SysSemScope lock(&s_poolLock);
    pool = s_hPool;
    // Cleared under the lock before anything is freed, so from here on Find knows no parser.
    s_hPool = RTS_INVALID_HANDLE;
  }
  if (IsHandle(pool)) {
    // A parser left in use is freed whole, expat's memory and the file
    // content with it.
    RTS_RESULT result = ERR_OK;
    // Asks for the first block each time, because Release takes the current one out of the list
    // and returns it to the pool; stepping on from it would use a freed block.
    for (void* block = MemPoolGetFirstUsedBlock(pool, &result); block != nullptr;
         block = MemPoolGetFirstUsedBlock(pool, &result))
      Release(static_cast<XMLParserRecord*>(block), true);
    MemPoolDelete(pool, XMLPARSER_COMPONENT_NAME);
  }
  DeleteEvent(s_hStartElement);
  DeleteEvent(s_hCharacterData);
  DeleteEvent(s_hEndElement);
  return ERR_OK;
}
