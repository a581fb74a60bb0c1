// The XML parser front end in a started runtime: events in document order,
// files, own handlers, handles, hostile documents and the IEC exports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpEventMgr.h"
#include "CmpMemGC.h"
#include "CmpMemPool.h"
#include "CmpOpenSSL.h"
#include "CmpSettings.h"
#include "CmpXMLParser.h"
#include "SysCrypto.h"
#include "SysFile.h"
#include "TestDevice.h"

namespace {

// What the events told, adjacent character data joined (expat may split
// text anywhere).
struct Recorder {
  // One entry per event, tagged by its first two characters: "S:" with name and attributes, "C:"
  // with text, "E:" with the name.
  std::vector<std::string> items;
  // While this is null, Check accepts whatever handle a record carries.
  RTS_HANDLE parser = nullptr;
  void* userData = nullptr;
  // Counts text that is no longer stored as well, so a test can still see how far an expansion
  // went.
  size_t textBytes = 0;
  // Stays set once a record was wrong, until the whole recorder is replaced.
  bool badRecord = false;

  // Pieces "he" and "ad" in a row give one entry "C:head"; an element event between them starts a
  // new entry. The piece that takes the total above 4096 bytes is dropped whole, as is all later
  // text.
  void Text(const char* text, int length) {
    textBytes += static_cast<size_t>(length);
    if (textBytes > 4096) return;  // an expansion attack is only counted
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    if (!items.empty() && items.back().rfind("C:", 0) == 0) items.back().append(text, static_cast<size_t>(length));
    else items.push_back("C:" + std::string(text, static_cast<size_t>(length)));
  }
  std::string Joined() const {
    std::string all;
    for (const std::string& item : items) all += item + "|";
    return all;
  }
};
Recorder s_events;

// The user data is compared even when none was set: a parser without any has to report null, the
// recorder's default.
void Check(RTS_HANDLE parser, RTS_UI32 reserved, void* userData) {
  if (reserved != 1 || (s_events.parser != nullptr && parser != s_events.parser) || userData != s_events.userData)
    s_events.badRecord = true;
}

void OnStart(EVENT_POST_PARAM* p) {
  auto* e = static_cast<EVTPARAM_XMLParserStartElement*>(p->pParameter);
  if (p->usParamId != EVTPARAMID_XMLParserStartElement) s_events.badRecord = true;
  Check(e->hParser, e->ulReserved, e->pUserData);
  std::string item = std::string("S:") + e->pszName;
  // Steps over name and value pairs until a null name: {"id", "7", "name", "a&b", null} after
  // "S:cfg" gives "S:cfg id=7 name=a&b".
  for (const char** a = e->ppszAttributes; a && a[0]; a += 2) item += std::string(" ") + a[0] + "=" + a[1];
  s_events.items.push_back(item);
}
void OnText(EVENT_POST_PARAM* p) {
  auto* e = static_cast<EVTPARAM_XMLParserCharacterData*>(p->pParameter);
  if (p->usParamId != EVTPARAMID_XMLParserCharacterData) s_events.badRecord = true;
  Check(e->hParser, e->ulReserved, e->pUserData);
  s_events.Text(e->pText, e->iLength);
}
void OnEnd(EVENT_POST_PARAM* p) {
  auto* e = static_cast<EVTPARAM_XMLParserEndElement*>(p->pParameter);
  if (p->usParamId != EVTPARAMID_XMLParserEndElement) s_events.badRecord = true;
  Check(e->hParser, e->ulReserved, e->pUserData);
  s_events.items.push_back(std::string("E:") + e->pszName);
}

// Writes the configuration before the runtime starts on it.
struct ConfiguredDevice : DeviceTest {
  ConfiguredDevice() { device_.writeConfig("[SysFile]\nFilePath=/NAND/\n"); }
};

class XMLParserTest : public ConfiguredDevice {
 protected:
  // The base class has written the configuration by the time rt_ is built, and the body runs with
  // the runtime started, so the events from CH_INIT2 exist when they are opened here.
  XMLParserTest()
      : rt_({CMP_ROW(CmpSettings), CMP_ROW(SysFile), CMP_ROW(CmpMemPool), CMP_ROW(CmpLog), CMP_ROW(CmpEventMgr),
             CMP_ROW(CmpOpenSSL), CMP_ROW(SysCrypto), CMP_ROW(CmpXMLParser)},
            TestDevice::kConfigFile, 0) {
    // The recorder is a global shared by all tests of the process; without the reset, entries of
    // the previous test would remain.
    s_events = Recorder{};
    const struct {
      EVENTID id;
      PF_EVENT_CALLBACK_FUNCTION callback;
    } events[] = {
        {EVT_XMLParserStartElement, OnStart}, {EVT_XMLParserCharacterData, OnText}, {EVT_XMLParserEndElement, OnEnd}};
    for (const auto& e : events) {
      RTS_RESULT result = ERR_FAILED;
      RTS_HANDLE h = EventOpen(e.id, CMPID_CmpXMLParser, &result);
      // A constructor cannot use the ASSERT macros, because they return a value-less statement
      // from the function; a failure here is recorded and the loop goes on.
      EXPECT_EQ(result, ERR_OK);
      EXPECT_EQ(EventRegisterCallbackFunction(h, e.callback, 0), ERR_OK);
      events_.push_back(h);
    }
  }
  // The body runs before the members are destroyed, so the handles are closed while rt_ still
  // exists.
  ~XMLParserTest() override {
    for (RTS_HANDLE h : events_) EventClose(h);
  }

  RTS_RESULT Parse(RTS_HANDLE parser, const std::string& text, RTS_I32 final = 1) {
    return XMLParserParse(parser, text.data(), static_cast<RTS_UI32>(text.size()), final);
  }

  CMTestRuntime rt_;
  std::vector<RTS_HANDLE> events_;
};

TEST_F(XMLParserTest, EventsFollowTheDocumentInOrderAcrossBuffers) {
  ASSERT_EQ(rt_.result(), ERR_OK);
  const std::string doc =
      "<?xml version=\"1.0\"?>\n<cfg id=\"7\" name=\"a&amp;b\">head<io/>tail<!-- x --><n>&#228;</n></cfg>";
  // Only the address matters: Check compares it with the pointer in each record.
  int userData = 0;
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE parser = XMLParserCreate3(nullptr, "", &result, &userData);
  ASSERT_EQ(result, ERR_OK);
  s_events.parser = parser;
  s_events.userData = &userData;
  // Fed in pieces of 5 bytes: the order does not depend on the pieces.
  for (size_t at = 0; at < doc.size(); at += 5) ASSERT_EQ(Parse(parser, doc.substr(at, 5), 0), ERR_OK) << at;
  // Every piece went in with bFinal 0, so this empty call ends the document; a null buffer is
  // allowed because the length is 0.
  EXPECT_EQ(XMLParserParse(parser, nullptr, 0, 1), ERR_OK);
  // References arrive resolved: "&amp;" as "&", and "&#228;" (U+00E4) as the UTF-8 bytes C3 A4.
  // The XML comment and the line break before the root leave no entry.
  EXPECT_EQ(s_events.Joined(), "S:cfg id=7 name=a&b|C:head|S:io|E:io|C:tail|S:n|C:\xC3\xA4|E:n|E:cfg|");
  EXPECT_FALSE(s_events.badRecord);
  EXPECT_EQ(XMLParserFree(parser), ERR_OK);
  EXPECT_EQ(XMLParserFree(parser), ERR_PARAMETER) << "freed once";
}

TEST_F(XMLParserTest, AFileIsLoadedWholeAndParsedWithItsName) {
  ASSERT_EQ(rt_.result(), ERR_OK);
  device_.write("NAND/io.xml", "<io>\n  <slot n=\"1\"/>\n</io>\n");
  device_.write("NAND/bad.xml", "<io>\n  <slot>\n</io>\n");
  device_.write("NAND/empty.xml", "");
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE parser = XMLParserCreate2("/NAND/io.xml", nullptr, &result);
  ASSERT_EQ(result, ERR_OK);
  EXPECT_EQ(XMLParserParseFile(parser, 1), ERR_OK);
  // White space inside the root is character data too, hence the "C:" entries; the line break
  // after "</io>" lies outside the root and is not reported.
  EXPECT_EQ(s_events.Joined(), "S:io|C:\n  |S:slot n=1|E:slot|C:\n|E:io|");
  EXPECT_EQ(XMLParserFree(parser), ERR_OK);

  // A malformed file is reported once with its name, line and column.
  const RTS_UI32 heap = MemGCGetCurrentHeapSize(nullptr);
  parser = XMLParserCreate2("/NAND/bad.xml", nullptr, &result);
  ASSERT_EQ(result, ERR_OK);
  EXPECT_EQ(XMLParserParseFile(parser, 1), ERR_FAILED);
  EXPECT_EQ(CMTestLogCount("Error occurred parsing XML file '/NAND/bad.xml' [error=7]: line=3column=2"), 1);
  EXPECT_EQ(XMLParserFree(parser), ERR_OK);
  // The baseline was taken after a first parser had come and gone, so the pool that stays
  // allocated does not count as a difference.
  EXPECT_EQ(MemGCGetCurrentHeapSize(nullptr), heap);

  for (const char* missing : {"/NAND/empty.xml", "/NAND/none.xml"}) {
    // Reset on each pass, so that the error left by the previous file cannot satisfy the check.
    result = ERR_OK;
    EXPECT_EQ(XMLParserCreate2(missing, nullptr, &result), RTS_INVALID_HANDLE) << missing;
    EXPECT_EQ(result, ERR_NO_OBJECT) << missing;
  }
}

// Own handlers take the place of the events.
std::string s_own;
// Puts the character behind the user data in front of the name, which shows that the pointer set
// on the parser reaches the handler.
void OwnStart(void* user, const char* name, const char**) { s_own += *static_cast<char*>(user) + std::string(name); }
void OwnEnd(void* user, const char* name) { s_own += *static_cast<char*>(user) + std::string("/") + name; }
void OwnText(void*, const char* text, int length) { s_own += std::string(text, static_cast<size_t>(length)); }

TEST_F(XMLParserTest, OwnHandlersReplaceTheEvents) {
  ASSERT_EQ(rt_.result(), ERR_OK);
  s_own.clear();
  char marker = '+';
  RTS_HANDLE parser = XMLParserCreate(nullptr);
  ASSERT_NE(parser, RTS_INVALID_HANDLE);
  EXPECT_EQ(XMLParserSetElementHandler(parser, OwnStart, OwnEnd), ERR_OK);
  EXPECT_EQ(XMLParserSetCharacterDataHandler(parser, OwnText), ERR_OK);
  EXPECT_EQ(XMLParserSetUserData(parser, &marker), ERR_OK);
  EXPECT_EQ(Parse(parser, "<a>x<b/></a>"), ERR_OK);
  // In order: "+a" for the start, "x" without a marker because OwnText ignores the user data, then
  // "+b", "+/b" and "+/a".
  EXPECT_EQ(s_own, "+ax+b+/b+/a");
  EXPECT_TRUE(s_events.items.empty());
  EXPECT_EQ(XMLParserFree(parser), ERR_OK);
}

// A callback that frees or feeds its own parser is refused.
RTS_HANDLE s_reentered = nullptr;
// Both start as ERR_OK, so the test also fails if Reenter never ran.
RTS_RESULT s_freeResult = ERR_OK, s_parseResult = ERR_OK;
// Runs inside XMLParserParse, posted by the start event of the very parser it tries to free and to
// feed.
void Reenter(EVENT_POST_PARAM*) {
  s_freeResult = XMLParserFree(s_reentered);
  s_parseResult = XMLParserParse(s_reentered, "<x/>", 4, 1);
}

TEST_F(XMLParserTest, HandlesThatAreNoParserAndCallsFromTheParsersOwnCallback) {
  ASSERT_EQ(rt_.result(), ERR_OK);
  int onStack = 0;
  RTS_HANDLE parser = XMLParserCreate(nullptr);
  // The last entry points 8 bytes into a live parser: a handle has to match a parser exactly, not
  // merely lie within its memory.
  for (RTS_HANDLE bad : {RTS_INVALID_HANDLE, static_cast<RTS_HANDLE>(nullptr), static_cast<RTS_HANDLE>(&onStack),
                         static_cast<RTS_HANDLE>(static_cast<char*>(parser) + 8)}) {
    EXPECT_EQ(XMLParserParse(bad, "<a/>", 4, 1), ERR_PARAMETER);
    EXPECT_EQ(XMLParserParseFile(bad, 1), ERR_PARAMETER);
    EXPECT_EQ(XMLParserSetUserData(bad, nullptr), ERR_PARAMETER);
    EXPECT_EQ(XMLParserSetElementHandler(bad, nullptr, nullptr), ERR_PARAMETER);
    EXPECT_EQ(XMLParserSetCharacterDataHandler(bad, nullptr), ERR_PARAMETER);
    EXPECT_EQ(XMLParserFree(bad), ERR_PARAMETER);
  }
  // 0x80000000 is one above XMLPARSER_MAX_PARSE_LENGTH. The literal is far shorter, so the length
  // has to be refused before the buffer is read.
  EXPECT_EQ(XMLParserParse(parser, "<a/>", 0x80000000u, 1), ERR_PARAMETER);
  EXPECT_EQ(XMLParserParse(parser, nullptr, 4, 1), ERR_PARAMETER);

  // A second handle to an event the fixture has open already; Reenter is registered in addition to
  // OnStart.
  RTS_HANDLE h = EventOpen(EVT_XMLParserStartElement, CMPID_CmpXMLParser, nullptr);
  ASSERT_EQ(EventRegisterCallbackFunction(h, Reenter, 0), ERR_OK);
  s_reentered = parser;
  // The refused calls leave the running parse undisturbed: it still reaches the end of the
  // document.
  EXPECT_EQ(Parse(parser, "<a>text</a>"), ERR_OK);
  EXPECT_EQ(s_freeResult, ERR_WRONG_STATE);
  EXPECT_EQ(s_parseResult, ERR_WRONG_STATE);
  EventUnregisterCallbackFunction(h, Reenter);
  EventClose(h);
  // The refusal lasts only as long as the parse; afterwards the same handle can be freed.
  EXPECT_EQ(XMLParserFree(parser), ERR_OK);
}

TEST_F(XMLParserTest, HostileDocumentsAreRefusedOrParsedSafely) {
  ASSERT_EQ(rt_.result(), ERR_OK);
  // Stored in both files the documents below point to, so finding it in the events would prove
  // that one of them was read.
  const std::string secret = "SECRET-of-the-device";
  device_.write("NAND/secret.txt", secret);
  device_.write("NAND/secret.dtd", "<!ENTITY leak \"" + secret + "\">");
  std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE l [\n<!ENTITY l0 \"lollollollollollollollollollol\">\n";
  for (int i = 1; i < 10; i++)
    laughs += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
      // Each entity refers ten times to the one before it: l1 is ten times l0, and l9 would be
      // 10^9 copies of l0, from a document of a few hundred bytes per entity at most.
      std::string refs;
      for (int j = 0; j < 10; j++) refs += "&l" + std::to_string(i - 1) + ";";
      return refs;
    }() + "\">\n";
  laughs += "]>\n<l>&l9;</l>";
  std::string deep;
  // Every element is closed again, so the document is well-formed and only its depth is put to the
  // test.
  for (int i = 0; i < 100000; i++) deep += "<d>";
  for (int i = 0; i < 100000; i++) deep += "</d>";

  // "&nope;" fails because the document has no DTD that could declare it. "&leak;" passes although
  // it stays unresolved: with an external subset or parameter entity that is not read, XML does
  // not make an undeclared entity an error. In the UTF-8 case, 0x28 cannot follow the lead byte
  // 0xC3.
  const struct {
    const char* what;
    std::string doc;
    RTS_RESULT result;
  } cases[] = {
      {"unclosed tag", "<a><b></a>", ERR_FAILED},
      {"no element", "", ERR_FAILED},
      {"junk after the root", "<a/><b/>", ERR_FAILED},
      {"control character", std::string("<a>\x01</a>"), ERR_FAILED},
      {"broken attribute", "<a x=\"1></a>", ERR_FAILED},
      {"duplicate attribute", "<a x=\"1\" x=\"2\"/>", ERR_FAILED},
      {"invalid UTF-8", "<a>\xC3\x28</a>", ERR_FAILED},
      {"undefined entity", "<a>&nope;</a>", ERR_FAILED},
      {"deep nesting", deep, ERR_OK},
      {"huge attribute", "<a v=\"" + std::string(4 << 20, 'v') + "\"/>", ERR_OK},
      {"entity expansion", laughs, ERR_FAILED},
      {"external entity", "<!DOCTYPE a [<!ENTITY x SYSTEM \"/NAND/secret.txt\">]><a>&x;</a>", ERR_OK},
      {"external entity by URL", "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///NAND/secret.txt\">]><a>&x;</a>", ERR_OK},
      {"external DTD", "<!DOCTYPE a SYSTEM \"/NAND/secret.dtd\"><a>&leak;</a>", ERR_OK},
      {"external parameter entity", "<!DOCTYPE a [<!ENTITY % p SYSTEM \"/NAND/secret.dtd\"> %p;]><a>&leak;</a>",
       ERR_OK},
  };
  // The parsers' pool comes with the first parser and stays until the
  // component exits.
  EXPECT_EQ(XMLParserFree(XMLParserCreate(nullptr)), ERR_OK);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Also clears the expected handle and user data and restarts the byte count, so that each case
    // is measured alone.
    s_events = Recorder{};
    const RTS_UI32 heap = MemGCGetCurrentHeapSize(nullptr);
    // The log keeps the messages of earlier cases, so only the increase tells about this one: one
    // message for a failed parse, none for a good one.
    const int errorsBefore = CMTestLogCount("Error occurred parsing XML file");
    RTS_HANDLE parser = XMLParserCreate(nullptr);
    ASSERT_NE(parser, RTS_INVALID_HANDLE);
    EXPECT_EQ(Parse(parser, c.doc), c.result);
    EXPECT_EQ(CMTestLogCount("Error occurred parsing XML file"), errorsBefore + (c.result == ERR_OK ? 0 : 1));
    EXPECT_EQ(s_events.Joined().find(secret), std::string::npos) << "nothing is read from the file system";
    // The bound is 20 MiB, while the full expansion would exceed 10^9 bytes.
    EXPECT_LT(s_events.textBytes, 20u << 20) << "the expansion is stopped";
    EXPECT_EQ(XMLParserFree(parser), ERR_OK);
    EXPECT_EQ(MemGCGetCurrentHeapSize(nullptr), heap);
  }
  // The entity expansion is stopped by expat's amplification limit.
  EXPECT_TRUE(CMTestLogContains("[error=43]"));
}

// Writes a file where IEC code's name for it leads.
void WriteIecFile(const char* pszName, const std::string& content) {
  char path[SYSFILE_PATH_SIZE];
  // A failing ASSERT leaves only this helper; the calling test continues.
  ASSERT_EQ(SysFileGetIecFilePath(pszName, SYSFILE_PATHKIND_FILE, path, sizeof path), ERR_OK);
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE file = SysFileOpen(path, AM_WRITE, &result);
  ASSERT_EQ(result, ERR_OK) << path;
  SysFileWrite(file, content.data(), static_cast<RTS_UI32>(content.size()), &result);
  SysFileClose(file);
}

TEST_F(XMLParserTest, IecExportsTranslateThePathAndPassOnlyKnownEncodings) {
  ASSERT_EQ(rt_.result(), ERR_OK);
  // Declared Latin-1 with a Latin-1 byte: only an external "utf-8" or an
  // external 7-bit encoding breaks it.
  WriteIecFile("latin.xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE4</a>");
  // "UTF-8" and "US-ASCII" are passed on and override the declaration: 0xE4 followed by "<" is no
  // valid UTF-8, and it lies above the 7-bit range. "utf-8" and "latin1" are not among the
  // accepted spellings and are dropped like the empty name, so the declared ISO-8859-1 applies and
  // the byte is valid.
  const struct {
    const char* encoding;
    RTS_RESULT parse;
  } encodings[] = {
      {"utf-8", ERR_OK}, {"", ERR_OK}, {"latin1", ERR_OK}, {"UTF-8", ERR_FAILED}, {"US-ASCII", ERR_FAILED}};
  for (const auto& e : encodings) {
    SCOPED_TRACE(e.encoding);
    RTS_RESULT result = ERR_FAILED;
    createxmlparser2_struct create{"latin.xml", e.encoding, &result, nullptr};
    createxmlparser2(&create);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_NE(create.Result, RTS_INVALID_HANDLE);
    // Result starts at 99, so the comparison holds only for a value the export wrote.
    parsexml2_struct parse{create.Result, 1, 99};
    parsexml2(&parse);
    EXPECT_EQ(parse.Result, e.parse);
    freexmlparser_struct release{create.Result, 99};
    freexmlparser(&release);
    EXPECT_EQ(release.Result, ERR_OK);
  }

  // Names IEC code may not use: outside its directory, and protected ones.
  WriteIecFile("guarded.xml", "<a/>");
  // The file exists and is protected only after it was written, so the refusal below cannot come
  // from a missing file.
  ASSERT_EQ(SysFileAddProtectedFile("guarded.xml"), ERR_OK);
  for (const char* name : {"guarded.xml", TestDevice::kConfigFile}) {
    SCOPED_TRACE(name);
    RTS_RESULT result = ERR_OK;
    createxmlparser2_struct refused{name, nullptr, &result, nullptr};
    createxmlparser2(&refused);
    EXPECT_EQ(refused.Result, RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_OPERATION_DENIED);
  }
  parsexml2_struct parse{RTS_INVALID_HANDLE, 1, 99};
  parsexml2(&parse);
  EXPECT_EQ(parse.Result, ERR_PARAMETER);
}

TEST_F(XMLParserTest, RandomBytesForTheHashSalt) {
  ASSERT_EQ(rt_.result(), ERR_OK);
  RTS_UI32 words[4] = {};
  RTS_UI32 size = sizeof words;
  EXPECT_EQ(XMLParserGetRandomNumber(words, &size), 1u);
  // The size is passed by pointer but keeps its value when the whole buffer was filled.
  EXPECT_EQ(size, sizeof words);
  // Four zero words would mean an untouched buffer; 128 random bits are practically never all
  // zero.
  EXPECT_FALSE(words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0);
  EXPECT_EQ(XMLParserGetRandomNumber(nullptr, &size), 0u);
  EXPECT_EQ(XMLParserGetRandomNumber(words, nullptr), 0u);
  // A request for no bytes reports 0, just like a failed one.
  size = 0;
  EXPECT_EQ(XMLParserGetRandomNumber(words, &size), 0u);
}

using XMLParserDevice = DeviceTest;

TEST_F(XMLParserDevice, ParsersLeftInUseAreFreedAtTheExit) {
  // Neither CmpLog nor the crypto components are started here, so parsers have to be created and
  // used without them.
  CMTestRuntime rt({CMP_ROW(CmpMemPool), CMP_ROW(CmpEventMgr), CMP_ROW(CmpXMLParser)});
  ASSERT_EQ(rt.result(), ERR_OK);
  RTS_HANDLE first = XMLParserCreate(nullptr);
  RTS_HANDLE second = XMLParserCreate(nullptr);
  ASSERT_NE(first, RTS_INVALID_HANDLE);
  ASSERT_NE(second, first);
  // Without a random source the parser works all the same (expat salts
  // itself).
  RTS_UI32 salt = 0, size = sizeof salt;
  EXPECT_EQ(XMLParserGetRandomNumber(&salt, &size), 0u);
  // With bFinal 0 and "a" still open, this parser is in the middle of a document when the runtime
  // stops.
  EXPECT_EQ(XMLParserParse(first, "<a>", 3, 0), ERR_OK);
  // Called explicitly instead of leaving it to the destructor, so that the handle can be tried
  // after CH_EXIT2 has run.
  rt.shutdown();
  EXPECT_EQ(XMLParserFree(first), ERR_PARAMETER) << "freed by the exit";
}

}  // namespace
