// Fuzz target of the XML parser front end: any bytes as an XML document.
//
// The first byte chooses how the document is fed (bit 0: the caller's own
// handlers instead of the events; bits 1 to 6: pieces of that many bytes,
// 0 = all at once); the rest is the document. Beyond what the sanitizers
// see, the target checks what the front end promises: the events arrive
// well nested, every start element carries a complete attribute list, a
// parse that fails is logged exactly once, and after the parser is freed the
// runtime's heap holds what it held before. The front end runs in the real
// runtime, started once on a simulated device with the rows it needs.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "CMPComponent.h"
#include "CMTestRuntime.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpMemGC.h"
#include "CmpMemPool.h"
#include "CmpOpenSSL.h"
#include "CmpSettings.h"
#include "CmpXMLParser.h"
#include "SysCrypto.h"
#include "SysFile.h"
#include "TestDevice.h"

namespace {

#define FUZZ_CHECK(condition)  \
  do {                         \
    if (!(condition)) abort(); \
  } while (0)

struct Walk {
  std::vector<std::string> open;
  bool broken = false;
  size_t elements = 0;
};
Walk s_walk;

void Start(const char* name, const char** attributes) {
  FUZZ_CHECK(name != nullptr);
  size_t n = 0;
  while (attributes != nullptr && attributes[n] != nullptr) n++;
  FUZZ_CHECK(attributes != nullptr && n % 2 == 0);
  s_walk.open.emplace_back(name);
  s_walk.elements++;
}

void End(const char* name) {
  FUZZ_CHECK(name != nullptr);
  if (s_walk.open.empty() || s_walk.open.back() != name) s_walk.broken = true;
  else s_walk.open.pop_back();
}

void Text(const char* text, int length) { FUZZ_CHECK(length > 0 && text != nullptr); }

void OwnStart(void* user, const char* name, const char** attributes) {
  FUZZ_CHECK(user == &s_walk);
  Start(name, attributes);
}
void OwnEnd(void* user, const char* name) {
  FUZZ_CHECK(user == &s_walk);
  End(name);
}
void OwnText(void* user, const char* text, int length) {
  FUZZ_CHECK(user == &s_walk);
  Text(text, length);
}

void OnStartEvent(EVENT_POST_PARAM* p) {
  auto* e = static_cast<EVTPARAM_XMLParserStartElement*>(p->pParameter);
  FUZZ_CHECK(e->pUserData == &s_walk);
  Start(e->pszName, e->ppszAttributes);
}
void OnTextEvent(EVENT_POST_PARAM* p) {
  auto* e = static_cast<EVTPARAM_XMLParserCharacterData*>(p->pParameter);
  FUZZ_CHECK(e->pUserData == &s_walk);
  Text(e->pText, e->iLength);
}
void OnEndEvent(EVENT_POST_PARAM* p) {
  auto* e = static_cast<EVTPARAM_XMLParserEndElement*>(p->pParameter);
  FUZZ_CHECK(e->pUserData == &s_walk);
  End(e->pszName);
}

// The parse errors the front end logged.
size_t s_parseErrors = 0;
void OnLogAdd(EVENT_POST_PARAM* p) {
  auto* e = static_cast<EVTPARAM_LogAdd*>(p->pParameter);
  if (e->CmpId == CMPID_CmpXMLParser && e->iClassId == LOG_ERROR) s_parseErrors++;
}

void Subscribe(EVENTID eventId, CMPID provider, PF_EVENT_CALLBACK_FUNCTION callback) {
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE h = EventOpen(eventId, provider, &result);
  FUZZ_CHECK(result == ERR_OK && h != RTS_INVALID_HANDLE);
  FUZZ_CHECK(EventRegisterCallbackFunction(h, callback, 0) == ERR_OK);
}

// The runtime for every input: started once, never shut down.
void StartRuntime() {
  static TestDevice* device = new TestDevice();
  device->writeConfig("[SysFile]\nFilePath=/NAND/\n");
  static CMTestRuntime* runtime =
      new CMTestRuntime({CMP_ROW(CmpSettings), CMP_ROW(SysFile), CMP_ROW(CmpMemPool), CMP_ROW(CmpLog),
                         CMP_ROW(CmpEventMgr), CMP_ROW(CmpOpenSSL), CMP_ROW(SysCrypto), CMP_ROW(CmpXMLParser)},
                        TestDevice::kConfigFile, 0);
  FUZZ_CHECK(runtime->result() == ERR_OK);
  Subscribe(EVT_XMLParserStartElement, CMPID_CmpXMLParser, OnStartEvent);
  Subscribe(EVT_XMLParserCharacterData, CMPID_CmpXMLParser, OnTextEvent);
  Subscribe(EVT_XMLParserEndElement, CMPID_CmpXMLParser, OnEndEvent);
  Subscribe(EVT_LogAdd, CMPID_CmpLog, OnLogAdd);
  // The parsers' pool comes with the first parser and stays.
  FUZZ_CHECK(XMLParserFree(XMLParserCreate(nullptr)) == ERR_OK);
}

bool s_started = false;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (!s_started) {
    StartRuntime();
    s_started = true;
  }
  const bool ownHandlers = data[0] & 1;
  const size_t piece = (data[0] >> 1) & 0x3F;
  // The document in a heap block of exactly its size, so that any read past
  // it is reported.
  const size_t length = size - 1;
  char* doc = static_cast<char*>(malloc(length ? length : 1));
  memcpy(doc, data + 1, length);

  s_walk = Walk{};
  const RTS_UI32 heapBefore = MemGCGetCurrentHeapSize(nullptr);
  const size_t errorsBefore = s_parseErrors;
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE parser = XMLParserCreate3(nullptr, nullptr, &result, &s_walk);
  FUZZ_CHECK(result == ERR_OK && parser != RTS_INVALID_HANDLE);
  if (ownHandlers) {
    FUZZ_CHECK(XMLParserSetElementHandler(parser, OwnStart, OwnEnd) == ERR_OK);
    FUZZ_CHECK(XMLParserSetCharacterDataHandler(parser, OwnText) == ERR_OK);
  }
  size_t at = 0;
  result = ERR_OK;
  while (result == ERR_OK && at < length) {
    const size_t n = piece == 0 ? length - at : (piece < length - at ? piece : length - at);
    result = XMLParserParse(parser, doc + at, static_cast<RTS_UI32>(n), 0);
    at += n;
  }
  if (result == ERR_OK) result = XMLParserParse(parser, nullptr, 0, 1);
  FUZZ_CHECK(result == ERR_OK || result == ERR_FAILED);
  FUZZ_CHECK(s_parseErrors == errorsBefore + (result == ERR_OK ? 0 : 1));
  // Every end matches the open element, also in a document that fails
  // later; a complete one closed all it opened.
  FUZZ_CHECK(!s_walk.broken);
  if (result == ERR_OK) FUZZ_CHECK(s_walk.open.empty() && s_walk.elements > 0);
  FUZZ_CHECK(XMLParserFree(parser) == ERR_OK);
  FUZZ_CHECK(XMLParserFree(parser) == ERR_PARAMETER);
  FUZZ_CHECK(MemGCGetCurrentHeapSize(nullptr) == heapBefore);
  free(doc);
  return 0;
}
