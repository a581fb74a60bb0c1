// Boot projects in the runtime's own component table: a download of the
// demo records one that replays to the same application; damaged boot
// projects (current and older layout, cut, with hostile headers, another
// device, a child of another parent) fail their load and leave no
// application; the reader hands a dispatcher only whole records; an
// invalidated boot project is kept until a new one takes its place; a
// complete temporary boot project loads when ".app" is missing; the boot
// application list keeps a name of 60 characters whole.
#include <string.h>

#include <functional>
#include <sstream>

#include "AppTestRuntime.h"
#include "CmpAppSrv.h"
#include "CmpSrvTestClient.h"
#include "IecPack.h"

namespace {

// The session id in the service headers of the requests. It differs from the application session
// id that a login returns and that travels inside the packed download contents.
constexpr RTS_UI32 kSession = 0x1234;
constexpr const char* kDir = "NAND/PlcLogic/Demo/";
constexpr const char* kLoaded = "Bootproject of application [<app>Demo</app>] loaded";
constexpr const char* kFailed = "Loading bootproject <boot>Demo</boot> failed";

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A CRC file of the written form for the bytes.
std::string CrcFileFor(const std::string& boot, const char* name = "Demo") {
  // The CRC goes into the file as its four bytes in memory, so the layout follows the byte order
  // of the machine that runs the test.
  const RTS_UI32 crc = CRC32Finish2(CRC32Update2(CRC32Init(), boot.data(), static_cast<RTS_UI32>(boot.size())));
  // An array of 32-bit words gives the writer a buffer aligned to four bytes, which a plain byte
  // array would not guarantee.
  RTS_UI32 buffer[128];
  BTAG_WRITER w;
  BTagWriterInit(&w, reinterpret_cast<RTS_UI8*>(buffer), sizeof buffer);
  BTagWriterStartTag(&w, 0xD31, BTAG_ALIGN_4, 0);
  BTagWriterAppendBlob(&w, &crc, 4);
  BTagWriterAppendString(&w, name);
  // The name can have any length, so fill bytes bring the content back to a multiple of four
  // before the tag is closed.
  BTagWriterAppendFillBytes(&w, 0, BTAG_ALIGN_4);
  BTagWriterEndTag(&w, 0xD31);
  RTS_UI8* content = nullptr;
  RTS_UI32 size = 0;
  // This has to be EXPECT: the ASSERT macros return without a value and do not compile in a
  // function that returns a string.
  EXPECT_EQ(BTagWriterFinish(&w, &content, &size), ERR_OK);
  return std::string(reinterpret_cast<char*>(content), size);
}

// The offsets of the records after the identity block, and that block's end.
std::vector<size_t> RecordOffsets(const std::string& boot) {
  // Enters the first tag to find where the identity block ends, then steps from record to record
  // by the sizes in their headers. The sizes are taken as they are, so the argument must be an
  // undamaged boot project; the tests pass good_.
  BTAG_READER reader;
  std::vector<RTS_UI8> copy(boot.begin(), boot.end());
  BTagReaderInit(&reader, copy.data(), static_cast<RTS_UI32>(copy.size()));
  RTS_UI32 id = 0;
  RTS_RESULT result = ERR_OK;
  EXPECT_TRUE(SrvReaderEnter(&reader, &id, &result));
  size_t at = reader.tags[0].ulContentOffset + reader.tags[0].ulContentLen;
  std::vector<size_t> offsets;
  // A record needs its first 16 bytes in the file before both sizes can be read: the header size
  // lies at offset 2, the content size at offset 12.
  while (at + 16 <= boot.size()) {
    offsets.push_back(at);
    RTS_UI16 headerSize;
    RTS_UI32 contentSize;
    memcpy(&headerSize, boot.data() + at + 2, 2);
    memcpy(&contentSize, boot.data() + at + 12, 4);
    // The header size does not count the first four bytes of the header. With a header size of 16
    // and 12 bytes of content, the next record starts 16 + 4 + 12 = 32 bytes further on.
    at += headerSize + 4u + contentSize;
  }
  return offsets;
}

// An identity block written here, and the records of the good boot project
// after it.
std::string IdentityBlock(const std::function<void(BTAG_WRITER*)>& children) {
  RTS_UI32 buffer[256];
  BTAG_WRITER w;
  BTagWriterInit(&w, reinterpret_cast<RTS_UI8*>(buffer), sizeof buffer);
  BTagWriterStartTag(&w, 0x81, BTAG_ALIGN_4, 0);
  // The callback appends the child tags while 0x81 is still open, so they become its content. It
  // must close each tag that it starts.
  children(&w);
  BTagWriterEndTag(&w, 0x81);
  RTS_UI8* content = nullptr;
  RTS_UI32 size = 0;
  EXPECT_EQ(BTagWriterFinish(&w, &content, &size), ERR_OK);
  return std::string(reinterpret_cast<char*>(content), size);
}
void TextTag(BTAG_WRITER* w, RTS_UI32 tag, const char* text) {
  BTagWriterStartTag(w, tag, BTAG_ALIGN_4, 0);
  BTagWriterAppendString(w, text);
  BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4);
  BTagWriterEndTag(w, tag);
}
// Adds no fill bytes, unlike TextTag, so the caller has to pass a size that suits the alignment;
// the tests pass 32 and 4 bytes.
void DataTag(BTAG_WRITER* w, RTS_UI32 tag, const void* data, RTS_UI32 size) {
  BTagWriterStartTag(w, tag, BTAG_ALIGN_4, 0);
  BTagWriterAppendBlob(w, data, size);
  BTagWriterEndTag(w, tag);
}

// The older layout: tag 0xB30 {two words, the name}, then records {u32
// application session id, u32 length L, L bytes}.
std::string OlderLayout(const std::vector<std::string>& records, RTS_UI32 claimedExtra = 0) {
  RTS_UI32 buffer[64];
  BTAG_WRITER w;
  BTagWriterInit(&w, reinterpret_cast<RTS_UI8*>(buffer), sizeof buffer);
  BTagWriterStartTag(&w, 0xB30, BTAG_ALIGN_4, 0);
  const RTS_UI32 words[2] = {0, 0};
  BTagWriterAppendBlob(&w, words, sizeof words);
  BTagWriterAppendString(&w, "Demo");
  BTagWriterAppendFillBytes(&w, 0, BTAG_ALIGN_4);
  BTagWriterEndTag(&w, 0xB30);
  RTS_UI8* content = nullptr;
  RTS_UI32 size = 0;
  EXPECT_EQ(BTagWriterFinish(&w, &content, &size), ERR_OK);
  std::string file(reinterpret_cast<char*>(content), size);
  for (const std::string& record : records) {
    // claimedExtra makes the stated length larger than the bytes that follow. A record of 28 bytes
    // with an extra of 100 claims 128. The extra is added to each record of the call.
    const RTS_UI32 head[2] = {7, static_cast<RTS_UI32>(record.size()) + claimedExtra};
    file.append(reinterpret_cast<const char*>(head), sizeof head);
    file += record;
  }
  return file;
}

// Builds one record by copying the front of a SERVICE_HEADER and appending the content. A header
// size of 16 copies 20 bytes; 12 copies 16, which ends just after the content size and drops the
// last two fields. headerSize + 4 must not exceed the size of the structure, or the copy reads
// past it.
std::string Record(RTS_UI16 headerSize, RTS_UI16 service, const std::string& content) {
  SERVICE_HEADER header{
      SERVICE_HEADER_PROTOCOL_ID, headerSize, SG_APPLICATION, service, 0, static_cast<RTS_UI32>(content.size()), 0, 0};
  return std::string(reinterpret_cast<const char*>(&header), headerSize + 4u) + content;
}

// What the dispatcher was given for one record. The content is a copy, so it stays valid after the
// replay has released or reused its buffer.
struct Recorded {
  RTS_UI16 headerSize;
  RTS_UI16 service;
  std::string content;
};
// Shared state, because Recorder is passed as a plain function pointer and has no object to write
// to. It must be cleared before each replay, or records of an earlier case would be counted again.
std::vector<Recorded> s_recorded;
// Accepts each record with ERR_OK, so an error result of the replay comes from the reader and not
// from the dispatcher.
RTS_RESULT Recorder(const SERVICE_HEADER* pHeader, RTS_UI8* pbyContent, RTS_UI32 ulContentSize, SERVICE_BUFFER*,
                    RTS_UI32, RTS_UI32) {
  s_recorded.push_back({pHeader->usHeaderSize, pHeader->usServiceId,
                        std::string(reinterpret_cast<const char*>(pbyContent), ulContentSize)});
  return ERR_OK;
}

// Runtime with the demo's area settings and a good boot project built by the packer. Each test
// calls StartWithDemo first, since demo_, package_ and good_ are empty until then; after that it
// places files on the device and calls the loader or sends service requests.
class AppBootprojects : public SrvRuntime {
 protected:
  // The text in more is appended behind the lines of the [CmpApp] section, so plain key lines
  // passed by a test become settings of that section.
  void StartWithDemo(const std::string& more = "") {
    ASSERT_TRUE(demo_.Read(IEC_DEMO_IMAGE));
    std::string config = std::string(kAppTestConfig) + "[CmpApp]\n";
    // Takes just the area lines from the packed configuration. Its section headers and other
    // settings are left out, so the area lines land under the [CmpApp] header written above.
    std::istringstream lines(PackedConfig(IEC_DEMO_PACK_DIR, "Demo"));
    for (std::string line; std::getline(lines, line);)
      if (line.find(".Area.") != std::string::npos) config += line + "\n";
    SrvRuntime::Start(config + more);
    iecpack::Options options;
    options.maxRequestSize = iecpack::kMinRequestSize;  // several download records
    std::string error;
    ASSERT_TRUE(iecpack::Pack(demo_.image(), options, &package_, &error)) << error;
    good_ = Text(package_.bootProject);
  }
  // The suffix applies to the boot project alone. The CRC file is Demo.crc in both cases, so a
  // temporary ".ap_" file is checked against the same CRC file as a ".app".
  void Place(const std::string& boot, const std::string& crc, const char* suffix = ".app") {
    device_.write(std::string(kDir) + "Demo" + suffix, boot);
    device_.write(std::string(kDir) + "Demo.crc", crc);
  }
  bool Exists(const char* suffix) const { return device_.exists(std::string(kDir) + "Demo" + suffix); }
  APPLICATION* App(const char* name = "Demo") { return AppFindApplicationByName(name, nullptr); }
  // Creates the application first, because the login refers to it by name, then picks the
  // application session id out of the login result. Without such a result the test is marked as
  // failed and 0 is returned, so the caller still runs on.
  RTS_UI32 CreatedAndLoggedIn() {
    SrvRequest create(SG_APPLICATION, APP_SRV_CREATE_APP, kSession);
    create.Parent(APP_TAG_APP).Text(APP_TAG_APP_NAME, "Demo").End();
    SrvSend(create, 4096, 1);
    SrvRequest login(SG_APPLICATION, APP_SRV_LOGIN, kSession);
    login.Text(APP_TAG_LOGIN_NAME, "Demo");
    const SrvReply reply = SrvSend(login, 4096, 1);
    for (const SrvTag& t : reply.tags)
      if (t.id == APP_TAG_LOGIN_REPLY && t.Child(APP_TAG_LOGIN_RESULT) != nullptr)
        return t.Child(APP_TAG_LOGIN_RESULT)->U32(2);
    ADD_FAILURE() << "no login";
    return 0;
  }

  AppImage demo_;
  iecpack::Package package_;
  std::string good_;
};

// Sends the packed download through the service interface, checks the files that the runtime
// recorded from it, then loads them and compares the application with a copy taken before. Two
// session ids are involved: the one from the login is packed into the requests, while kSession
// belongs in their headers.
TEST_F(AppBootprojects, ADownloadRecordsABootProjectThatReplaysToTheSameApplication) {
  StartWithDemo();
  const RTS_UI32 appSession = CreatedAndLoggedIn();
  iecpack::Options options;
  options.sessionId = appSession;
  options.maxRequestSize = iecpack::kMinRequestSize;
  iecpack::Package package;
  std::string error;
  ASSERT_TRUE(iecpack::Pack(demo_.image(), options, &package, &error)) << error;
  for (const iecpack::Request& request : package.requests) {
    // The application is already created and logged in, so the packer's other requests are skipped
    // and just the download is sent.
    if (request.serviceId != APP_SRV_DOWNLOAD) continue;
    SrvBytes bytes = request.bytes;
    // Overwrites the session id in the header of a copy. memcpy avoids a misaligned write into the
    // byte buffer.
    memcpy(bytes.data() + offsetof(SERVICE_HEADER, ulSessionId), &kSession, 4);
    SrvSend(bytes, 8192, 1);
  }
  APPLICATION* app = App();
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(AppTestOperatingState(app, APP_OP_STATE_PROGRAM_LOADED, nullptr));
  EXPECT_TRUE(AppTestOperatingState(app, APP_OP_STATE_BOOTPROJECT, nullptr));
  EXPECT_FALSE(AppTestOperatingState(app, APP_OP_STATE_STORE_BOOTPROJECT, nullptr));

  // On disk: the boot project and the CRC of its bytes; no temporary file.
  const std::string boot = device_.read(std::string(kDir) + "Demo.app");
  // Compares the whole CRC file, so its tag, name and padding have to match as well as the CRC
  // itself.
  EXPECT_EQ(device_.read(std::string(kDir) + "Demo.crc"), CrcFileFor(boot));
  EXPECT_FALSE(Exists(".ap_"));
  char listed[APP_NAME_SIZE] = {};
  RTS_RESULT result = ERR_FAILED;
  EXPECT_EQ(AppGetFirstBootApplication(listed, sizeof listed, 1, &result), 2);
  EXPECT_STREQ(listed, "Demo");
  // Both start with values other than the expected ones, so the checks below pass only if the call
  // has written its results.
  RTS_UI32 differs = 2, info = 0;
  EXPECT_EQ(AppIsBootprojectCurrent(app, &differs, &info), ERR_OK);
  EXPECT_EQ(differs, 0u);
  EXPECT_EQ(info, 12u);

  // The replay gives the same application: identity and areas byte for byte.
  const RTS_GUID code = app->CodeGuid, data = app->DataGuid;
  std::vector<std::string> areas;
  // Areas that are absent or hold no code get an empty string. This keeps the position in the
  // vector equal to the area index, and the comparison after the replay skips them.
  for (RTS_UI32 i = 0; i < APP_MAX_AREAS; ++i)
    areas.push_back(app->apAreaBase[i] != nullptr && (app->ausAreaType[i] & APP_AREA_TYPE_CODE)
                        ? std::string(static_cast<const char*>(app->apAreaBase[i]), app->aulAreaSize[i])
                        : std::string());
  ASSERT_EQ(AppLoadBootproject("Demo", nullptr), ERR_OK);
  EXPECT_TRUE(CMTestLogContains(kLoaded));
  app = App();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(memcmp(&app->CodeGuid, &code, sizeof code), 0);
  EXPECT_EQ(memcmp(&app->DataGuid, &data, sizeof data), 0);
  for (RTS_UI32 i = 0; i < APP_MAX_AREAS; ++i) {
    if (areas[i].empty()) continue;
    SCOPED_TRACE(i);
    EXPECT_EQ(std::string(static_cast<const char*>(app->apAreaBase[i]), app->aulAreaSize[i]), areas[i]);
  }
  // The replay's logins are gone.
  RTS_UI32 logins = 1;
  EXPECT_EQ(AppGetNumOfActiveSessions(app, &logins), ERR_OK);
  EXPECT_EQ(logins, 0u);
  EXPECT_EQ(device_.read(std::string(kDir) + "Demo.app"), boot) << "loading leaves the file as it was";
}

TEST_F(AppBootprojects, DamagedBootProjectsFailTheLoadAndLeaveNoApplication) {
  StartWithDemo();
  const std::vector<size_t> records = RecordOffsets(good_);
  ASSERT_GE(records.size(), 3u);
  // Starts from a fresh copy of good_ each time, so the damage of one case does not carry over to
  // the next. The range from at to at + size must lie inside the boot project.
  auto patched = [&](size_t at, const void* value, size_t size) {
    std::string boot = good_;
    memcpy(boot.data() + at, value, size);
    return boot;
  };
  const RTS_UI16 size20 = 20, otherProtocol = 0x1234;
  const RTS_UI32 huge = 0xFFFFFFFF;
  // A child of "Parent", whose GUIDs are not those the block names.
  const std::string rest = good_.substr(records[0]);
  const std::string child = IdentityBlock([&](BTAG_WRITER* w) {
                              TextTag(w, 0x70, "Demo");
                              TextTag(w, 0x72, "Parent");
                              RTS_UI8 guids[32];
                              memset(guids, 0x5A, sizeof guids);
                              DataTag(w, 0x73, guids, sizeof guids);
                            }) +
                            rest;
  const std::string deviceType = IdentityBlock([&](BTAG_WRITER* w) {
                                   const RTS_UI32 type = 0x7777;
                                   DataTag(w, 0x77, &type, 4);
                                 }) +
                                 rest;
  // One damaged boot project and the log text that its load must produce. With an empty crc the
  // CRC file is made for the damaged bytes themselves, so the CRC matches and the damage has to be
  // found by a later check.
  struct Case {
    std::string what;
    std::string boot;
    std::string crc;  // empty: the CRC of the boot project
    const char* log;
  };
  std::vector<Case> cases;
  // Cuts each record at three places: at its start, 7 bytes into its header, and at 24 bytes. With
  // a header size of 16 the header takes 20 bytes, so the last cut leaves four bytes of content.
  // The records before the cut stay whole, so the load has to fail for the missing rest.
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string n = std::to_string(i);
    cases.push_back({"cut before record " + n, good_.substr(0, records[i]), "", kFailed});
    cases.push_back({"cut in the header of record " + n, good_.substr(0, records[i] + 7), "", kFailed});
    cases.push_back({"cut in the content of record " + n, good_.substr(0, records[i] + 24), "", kFailed});
  }
  cases.push_back({"cut in the last byte", good_.substr(0, good_.size() - 1), "", kFailed});
  cases.push_back({"header size 20", patched(records[1] + 2, &size20, 2), "", kFailed});
  // Added to a 20-byte header in 32 bits, 0xFFFFFFFF wraps round to 19, which would look like a
  // short record inside the file. The size has to be refused without relying on such a sum.
  cases.push_back({"a content size of 4 GiB", patched(records[1] + 12, &huge, 4), "", kFailed});
  cases.push_back({"another protocol id before the end", patched(records[1], &otherProtocol, 2), "", kFailed});
  // The CRC file of no bytes holds the CRC-32 of nothing, 0.
  cases.push_back({"a CRC of 0", good_, CrcFileFor(""), "CRC mismatch"});
  // The CRC file is well formed but belongs to a boot project one byte longer, so the comparison
  // of the values is what fails.
  cases.push_back({"a CRC that does not match", good_, CrcFileFor(good_ + "x"), "CRC mismatch"});
  cases.push_back({"another device type", deviceType, "", "Target mismatch of bootproject: Error=ERR_TYPE_MISMATCH"});
  cases.push_back({"a child whose parent's GUIDs differ", child, "",
                   "Parent bootproject does not match to child: <parent>Parent</parent>, <child>Demo</child>"});
  cases.push_back({"an older-layout record longer than the file",
                   OlderLayout({Record(16, APP_SRV_CREATE_APP, std::string(8, '\0'))}, 100), "", kFailed});
  cases.push_back({"an older-layout header larger than its record", OlderLayout({std::string(16, '\0')}), "", kFailed});
  // The explicit length of 8 is needed because the literal contains zero bytes; converted as a C
  // string it would end after two.
  cases.push_back({"another first tag", std::string("\x01\x04\0\0abcd", 8), "", "not supported"});

  // Exists before the loop so that the child case has a parent to be compared with. It is created
  // without GUIDs, while the child's block names 32 bytes of 0x5A.
  APPLICATION* parent = AppCreateApplication("Parent", nullptr, nullptr);
  ASSERT_NE(parent, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Several cases expect the same log text, so the count before the load is kept. Merely looking
    // for the text would be satisfied by the message of an earlier case.
    const int logged = CMTestLogCount(c.log);
    Place(c.boot, c.crc.empty() ? CrcFileFor(c.boot) : c.crc);
    EXPECT_NE(AppLoadBootproject("Demo", nullptr), ERR_OK);
    EXPECT_EQ(App(), nullptr) << "no application left behind";
    EXPECT_GT(CMTestLogCount(c.log), logged);
    EXPECT_FALSE(CMTestLogContains(kLoaded));
  }
  // The undamaged boot project still loads after all the failures, which shows that they came from
  // the damage and left nothing that blocks a later load.
  Place(good_, CrcFileFor(good_));
  EXPECT_EQ(AppLoadBootproject("Demo", nullptr), ERR_OK);
  EXPECT_TRUE(CMTestLogContains(kLoaded));
}

// Replays files straight through the reader with Recorder as dispatcher. Whole records in front of
// the damage are still handed over; the incomplete one is not, and the replay ends with
// ERR_FORMAT.
TEST_F(AppBootprojects, TheReaderHandsADispatcherOnlyWholeRecords) {
  StartWithDemo();
  struct Case {
    std::string what;
    std::string file;
    RTS_RESULT result;
    // The records expected at the dispatcher, in order. A content size of 0 means that the size is
    // not compared.
    std::vector<std::pair<RTS_UI16, size_t>> records;  // header size, content size
  };
  const std::string content(12, 'c');
  // In the second case a hand-written record head claims 0xFF = 255 bytes, but just the 5 bytes of
  // "short" follow. In the third the file ends 10 bytes into the second record's header. Both
  // therefore expect one record.
  const std::vector<Case> cases = {
      {"older layout, both header sizes",
       OlderLayout({Record(16, APP_SRV_CREATE_APP, content), Record(12, APP_SRV_DOWNLOAD, content)}),
       ERR_OK,
       {{16, 12}, {12, 12}}},
      {"older layout, the second record longer than the file",
       OlderLayout({Record(16, APP_SRV_CREATE_APP, content)}) + std::string("\x07\0\0\0\xFF\0\0\0", 8) + "short",
       ERR_FORMAT,
       {{16, 12}}},
      {"current layout, a record cut in its header",
       good_.substr(0, RecordOffsets(good_)[1] + 10),
       ERR_FORMAT,
       {{16, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s_recorded.clear();
    device_.write("NAND/replay.app", c.file);
    EXPECT_EQ(AppReplayBootproject2("/NAND/replay.app", "Demo", 0, Recorder), c.result);
    // ASSERT, because the loop below indexes s_recorded by the expected count and would read past
    // its end if fewer records had arrived.
    ASSERT_EQ(s_recorded.size(), c.records.size());
    for (size_t i = 0; i < c.records.size(); ++i) {
      EXPECT_EQ(s_recorded[i].headerSize, c.records[i].first);
      if (c.records[i].second > 0) {
        EXPECT_EQ(s_recorded[i].content.size(), c.records[i].second);
      }
    }
  }
}

TEST_F(AppBootprojects, AnInvalidatedBootProjectIsKeptUntilANewOneTakesItsPlace) {
  // With these two settings a boot project that fails its load is renamed to ".err" instead of
  // staying in place as ".app".
  StartWithDemo("Bootproject.InvalidateNever=0\nBootproject.InvalidateByRename=1\n");
  Place(good_, CrcFileFor(good_ + "x"));
  EXPECT_NE(AppLoadBootproject("Demo", nullptr), ERR_OK);
  EXPECT_TRUE(Exists(".err"));
  EXPECT_FALSE(Exists(".app"));
  // Without a ".app" the next load fails and keeps the only copy.
  EXPECT_NE(AppLoadBootproject("Demo", nullptr), ERR_OK);
  EXPECT_TRUE(Exists(".err"));
  EXPECT_EQ(device_.read(std::string(kDir) + "Demo.err"), good_);
  // A good boot project loads and is ".app" again afterwards.
  Place(good_, CrcFileFor(good_));
  EXPECT_EQ(AppLoadBootproject("Demo", nullptr), ERR_OK);
  EXPECT_TRUE(Exists(".app"));
  EXPECT_FALSE(Exists(".err"));
}

TEST_F(AppBootprojects, ACompleteTemporaryBootProjectLoadsWhenTheAppFileIsMissing) {
  StartWithDemo();
  // No ".app" is placed, so the load has to fall back to the temporary file. A successful load
  // leaves it under the name ".app".
  Place(good_, CrcFileFor(good_), ".ap_");
  EXPECT_EQ(AppLoadBootproject("Demo", nullptr), ERR_OK);
  EXPECT_TRUE(Exists(".app"));
  EXPECT_FALSE(Exists(".ap_"));
  // One cut short is refused by its CRC.
  ASSERT_EQ(AppExitApplication(App(), APP_DELETE_REASON_RELOAD, APP_DEFAULT_TIMEOUT), ERR_OK);
  ASSERT_EQ(AppDeleteApplication(App(), APP_DELETE_REASON_RELOAD), ERR_OK);
  ASSERT_EQ(SysFileDelete("$PlcLogic$/Demo/Demo.app"), ERR_OK);
  // Half of the bytes with the CRC of the whole, as if writing had stopped midway.
  Place(good_.substr(0, good_.size() / 2), CrcFileFor(good_), ".ap_");
  EXPECT_NE(AppLoadBootproject("Demo", nullptr), ERR_OK);
  EXPECT_EQ(App(), nullptr);
}

TEST_F(AppBootprojects, TheBootApplicationListKeepsNamesWholeAndInOrder) {
  StartWithDemo();
  const std::string sixty(60, 'n');
  for (const char* name : {"First", sixty.c_str(), "Third"}) EXPECT_EQ(AppRegisterBootApplication(name), ERR_OK);
  // Registering a name again succeeds without adding a second entry; the list read below has three
  // names.
  EXPECT_EQ(AppRegisterBootApplication("First"), ERR_OK) << "listed once";
  std::vector<std::string> names;
  char name[APP_NAME_SIZE];
  RTS_RESULT result = ERR_OK;
  // The value returned by each call is the position handed to the next one. The loop ends when it
  // is no longer positive, and result then tells the normal end of the list from an error.
  for (RTS_I32 i = AppGetFirstBootApplication(name, sizeof name, 0, &result); i > 0;
       i = AppGetNextBootApplication(i, name, sizeof name, 0, &result))
    names.push_back(name);
  EXPECT_EQ(result, ERR_NO_MORE_ENTRIES);
  EXPECT_EQ(names, (std::vector<std::string>{"First", sixty, "Third"}));
  // Removes the middle entry, so the second pass shows that its neighbours keep their order.
  // Removing it again gives ERR_NO_OBJECT.
  EXPECT_EQ(AppUnregisterBootApplication(sixty.c_str()), ERR_OK);
  EXPECT_EQ(AppUnregisterBootApplication(sixty.c_str()), ERR_NO_OBJECT);
  names.clear();
  for (RTS_I32 i = AppGetFirstBootApplication(name, sizeof name, 0, &result); i > 0;
       i = AppGetNextBootApplication(i, name, sizeof name, 0, &result))
    names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"First", "Third"}));
  // The name becomes part of a path, so one with path elements could lead outside the
  // application's directory.
  EXPECT_EQ(AppRegisterBootApplication("../x"), ERR_PARAMETER) << "a name names files";
}

}  // namespace

namespace {

// Service 35 with hostile area groups: nothing is read outside the areas,
// the creation fails whole and leaves no boot project.
TEST_F(AppBootprojects, CreatingABootProjectReadsAreaContentsOnlyInsideTheAreas) {
  // With recording at download switched off, the download leaves no ".app". A boot project found
  // later in this test could come only from the service under test.
  StartWithDemo("Bootproject.CreateOnDownload=0\n");
  const RTS_UI32 appSession = CreatedAndLoggedIn();
  iecpack::Options options;
  options.sessionId = appSession;
  iecpack::Package package;
  std::string error;
  ASSERT_TRUE(iecpack::Pack(demo_.image(), options, &package, &error)) << error;
  for (const iecpack::Request& request : package.requests) {
    if (request.serviceId != APP_SRV_DOWNLOAD) continue;
    SrvBytes bytes = request.bytes;
    memcpy(bytes.data() + offsetof(SERVICE_HEADER, ulSessionId), &kSession, 4);
    SrvSend(bytes, 8192, 1);
  }
  ASSERT_NE(App(), nullptr);
  ASSERT_FALSE(Exists(".app"));
  // One area block as the request states it. locationSize is how many of the ten location bytes
  // are sent; 6 covers the area and offset but leaves out the length.
  struct Case {
    const char* what;
    RTS_UI16 area;
    RTS_UI32 offset, length;
    RTS_UI32 locationSize;
  };
  // The wrapping case gives 0xFFFFFFF0 + 0x20 = 0x10 in 32 bits, so a check of the end alone would
  // take it for a block near the start of the area.
  const Case cases[] = {
      {"a block past its area", 1, 0x10000 - 8, 16, 10}, {"an offset that wraps", 1, 0xFFFFFFF0u, 0x20, 10},
      {"an area that is not allocated", 7, 0, 4, 10},    {"area index 10", 10, 0, 4, 10},
      {"a location without its length", 1, 0, 4, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SrvRequest r(SG_APPLICATION, APP_SRV_CREATE_BOOTPROJECT, kSession);
    r.Parent(0x81).U32(0x11, appSession).End();
    // Packed layout: area at offset 0, offset at 2, length at 6. A structure with these members
    // would be padded to 12 bytes, so the fields are copied one by one.
    RTS_UI8 location[10];
    memcpy(location, &c.area, 2);
    memcpy(location + 2, &c.offset, 4);
    memcpy(location + 6, &c.length, 4);
    r.Parent(0x82).Parent(0xA0).Data(0x21, location, c.locationSize, BTAG_ALIGN_4_2).End().End();
    r.Parent(0x86).End();
    const SrvReply reply = SrvSend(r, 4096, 1);
    const SrvTag* end = nullptr;
    for (const SrvTag& t : reply.tags)
      if (t.id == 0x06) end = &t;
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->U16(), 1292);
    EXPECT_FALSE(Exists(".app"));
    EXPECT_FALSE(Exists(".ap_"));
    // The refused creation must leave the application loaded and must not leave it in the storing
    // state.
    EXPECT_TRUE(AppTestOperatingState(App(), APP_OP_STATE_PROGRAM_LOADED, nullptr));
    EXPECT_FALSE(AppTestOperatingState(App(), APP_OP_STATE_STORE_BOOTPROJECT, nullptr));
  }
}

}  // namespace

namespace {

// Refuses a request as soon as it includes the execute right, even together with others; requests
// without it are granted.
RTS_RESULT RefuseChanges(const char* /*pszObject*/, RTS_UI32 /*ulSessionId*/, USERMGR_RIGHTS ulRequested) {
  return (ulRequested & USERMGR_RIGHT_EXECUTE) ? ERR_NO_ACCESS_RIGHTS : ERR_OK;
}

// Loading (which deletes a running application of that name) and
// registering change what the controller runs: both need the right to
// change the application.
TEST_F(AppBootprojects, LoadingAndRegisteringNeedTheRightToChangeTheApplication) {
  StartWithDemo();
  // A valid boot project is in place, so a load that does not happen cannot be put down to the
  // file.
  Place(good_, CrcFileFor(good_));
  UserMgrSetAccessCheckForTests(RefuseChanges);
  for (RTS_UI16 service : {APP_SRV_REGISTER_BOOTPROJECT, APP_SRV_LOAD_BOOTPROJECT}) {
    SCOPED_TRACE(service);
    SrvRequest r(SG_APPLICATION, service, kSession);
    r.Parent(APP_TAG_APP).Text(APP_TAG_APP_NAME, "Demo").End();
    const SrvReply reply = SrvSend(r, 4096, 1);
    // EXPECT keeps the test running after a failure, so the access check is reset below in any
    // case.
    for (const SrvTag& t : reply.tags) EXPECT_NE(t.id, 0x01u) << "no result of a registration or load";
  }
  // The hook outlives this request loop, so it is removed before the results are read and before
  // another test can meet it.
  UserMgrSetAccessCheckForTests(nullptr);
  char name[APP_NAME_SIZE];
  RTS_RESULT result = ERR_OK;
  // The list is still empty, so the registration had no effect; the two checks after it show the
  // same for the load.
  EXPECT_EQ(AppGetFirstBootApplication(name, sizeof name, 0, &result), -1);
  EXPECT_EQ(App(), nullptr);
  EXPECT_FALSE(CMTestLogContains(kLoaded));
}

}  // namespace
