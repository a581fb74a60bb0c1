// The download service in the runtime's own component table, with requests
// handed to the dispatcher as a channel hands them: the demo application
// downloaded in several requests as iecpack packs it; externals the runtime
// does not have or has with another signature; a table of hostile requests,
// each answered as its failure and followed by a good download; two clients
// downloading at once, one failing, neither disturbing the other.
//
// The areas lie where the host area provider maps them, each alone with
// unmapped memory around it, so a write outside an area faults the test.
#include <string.h>

#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

#include "AppTestRuntime.h"
#include "CmpAppSrv.h"
#include "CmpIecTask.h"
#include "CmpRetain.h"
#include "CmpSrvTestClient.h"
#include "Demo.h"
#include "IecPack.h"

namespace {

// The first client uses this online session on channel 1, the default channel of Send and
// CreatedAndLoggedIn. The second client of the parallel test has its own session and its own
// channel, so the two share neither.
constexpr RTS_UI32 kSession = 0x1234;
constexpr RTS_UI32 kOther = 0x5678;
constexpr RTS_UI32 kOtherChannel = 2;
// Returned by the reply helpers when a tag is missing. The value equals none of the results the
// tests expect, so an absent answer shows up as a failed comparison instead of a null access.
constexpr RTS_UI16 kNone = 0xFFFF;

// Tag ids have a meaning only at their level and in their direction: 0x01 is the area layout as a
// top-level request tag, but a failed reference inside the externals of a reply.
constexpr RTS_UI32 kTagHeader = 0x00, kTagAreaLayout = 0x01, kTagSequence = 0x09, kTagContents = 0x82, kTagBlock = 0xA0,
                   kTagLocation = 0x21, kTagBytes = 0x22, kTagExternals = 0x85, kTagExternal = 0x80,
                   kTagInformation = 0x87, kTagEnd = 0x86, kTagContainer = 0x8A, kTagCModules = 0xB0,
                   kTagProperties = 0x88;
// A refusal and the layout's answer share id 0x01. The first holds a result in its first 16 bits,
// the second the number of areas followed by one result per area, so U16Of on the id must be read
// according to the request sent.
constexpr RTS_UI32 kReplyRefused = 0x01, kReplyAreas = 0x01, kReplyContents = 0x02, kReplyEnd = 0x06,
                   kReplyHeader = 0x75;
constexpr RTS_UI32 kTagPreviousBase = 0x68;

// Must stay equal to the signature the unlinked image asks for and to the number in the log text
// checked at the end of the externals test.
const RTS_UI32 kWrongSignature = 0x12345678;

SrvRequest Group2(RTS_UI16 service, RTS_UI32 session) { return SrvRequest(SG_APPLICATION, service, session); }

// Demands exactly one tag in the reply, so an additional answer beside the create result also
// counts as a failure.
RTS_UI16 CreateCode(const SrvReply& reply) {
  return reply.tags.size() == 1 && reply.tags[0].id == APP_TAG_CREATE_RESULT ? reply.tags[0].U16() : kNone;
}
// Searches one level and returns the first match, so a repeated tag hides its successors. The
// pointer leads into the vector passed in and is valid only while that reply lives.
const SrvTag* Find(const std::vector<SrvTag>& tags, RTS_UI32 id) {
  for (const SrvTag& t : tags)
    if (t.id == id) return &t;
  return nullptr;
}
RTS_UI16 U16Of(const SrvReply& reply, RTS_UI32 id) {
  const SrvTag* t = Find(reply.tags, id);
  return t != nullptr ? t->U16() : kNone;
}

// A download built tag by tag from an image, in two requests: the layout
// and the contents, then the externals, the information and the end. Each
// hostile case changes one piece.
struct Block {
  RTS_UI16 area;
  RTS_UI32 offset;
  std::vector<RTS_UI8> bytes;
  // Kept apart from bytes.size() so that a case can declare a length the tag does not hold, such
  // as 4096 for 8 bytes.
  RTS_UI32 declared;  // the length word
};
struct Location {
  RTS_UI32 tag;
  RTS_UI16 area;
  RTS_UI32 offset;
};
// The defaults together with PlanOf and a valid appSession describe a good download. Requests
// turns the plan into bytes without checking it, which lets a case break one piece and keep the
// rest intact.
struct Plan {
  RTS_UI32 appSession = 0;
  // A header given here is sent exactly as it is; appSession is not copied into it, so the case
  // has to place the id in the first four bytes itself.
  std::vector<RTS_UI8> header;  // empty: session id, flags, GUIDs
  std::vector<APP_AREA_DESC> layout;
  std::optional<RTS_UI16> count;  // the layout's N when it differs
  std::vector<Block> blocks;
  std::vector<iecimage::External> externals;
  // Runs parallel to externals: slots[i] is the area index and offset of externals[i]. Requests
  // uses one index for both, so the two vectors must have the same length.
  std::vector<std::pair<RTS_UI16, RTS_UI32>> slots;  // of the externals
  std::vector<Location> entries;
  std::vector<std::pair<RTS_UI32, std::vector<RTS_UI8>>> endExtra;  // data tags of the end tag
  // Puts a sequence tag in front of the header, so the first request is numbered before it says
  // which login it belongs to.
  bool firstTagSequence = false;
  bool container = false;
  bool cmodules = false;
  std::vector<RTS_UI32> extensions;  // empty parents handed to other components
  // Property accessors: the area and offset of each, and its name.
  std::vector<std::tuple<RTS_UI16, RTS_UI32, std::string>> properties;
};

// Copies the object as it lies in memory, so numbers go into the request in the host's byte order.
std::vector<RTS_UI8> Bytes(const void* p, size_t n) {
  const auto* b = static_cast<const RTS_UI8*>(p);
  return std::vector<RTS_UI8>(b, b + n);
}
// Six bytes without padding: the area index at byte 0 and the offset at byte 2. A plain struct of
// the two would take eight because of alignment, which is why the parts are joined by hand. On a
// little-endian host, area 1 and offset 0x40 become 01 00 40 00 00 00.
std::vector<RTS_UI8> LocationBytes(RTS_UI16 area, RTS_UI32 offset) {
  std::vector<RTS_UI8> v = Bytes(&area, 2);
  const std::vector<RTS_UI8> o = Bytes(&offset, 4);
  v.insert(v.end(), o.begin(), o.end());
  return v;
}

// Turns the linked addresses of the image into pairs of area and offset, which is how the download
// names places. A slot linked at 0x1040 in an area linked at 0x1000 becomes offset 0x40. Each
// external slot and each entry must lie in one of the image's areas, because the area found is
// used without a check.
Plan PlanOf(const iecimage::Image& image) {
  Plan plan;
  for (const iecimage::Area& area : image.areas) {
    plan.layout.push_back(
        {static_cast<RTS_UI32>(area.size), static_cast<RTS_UI16>(area.index), static_cast<RTS_UI16>(area.type)});
    // An area without content still has its place in the layout but gets no block, so the number
    // of blocks can be smaller than the number of areas.
    if (!area.content.empty())
      plan.blocks.push_back(
          {static_cast<RTS_UI16>(area.index), 0, area.content, static_cast<RTS_UI32>(area.content.size())});
  }
  for (const iecimage::External& external : image.externals) {
    const iecimage::Area* area = image.AreaOf(external.slotAddress, 8);
    plan.externals.push_back(external);
    plan.slots.emplace_back(static_cast<RTS_UI16>(area->index),
                            static_cast<RTS_UI32>(external.slotAddress - area->linkAddress));
  }
  for (const iecimage::Entry& entry : image.entries) {
    const iecimage::Area* area = image.AreaOf(entry.address);
    plan.entries.push_back(
        {entry.tag, static_cast<RTS_UI16>(area->index), static_cast<RTS_UI32>(entry.address - area->linkAddress)});
  }
  return plan;
}

// Writes the two tags both requests of a plan begin with: the header that names the login and the
// sequence number, which counts from 0 for each download.
void Start(SrvRequest& r, const Plan& plan, RTS_UI32 sequence) {
  if (plan.header.empty()) {
    // With no header of its own, the plan gets 40 zero bytes with the application session id in
    // the first four; the remaining fields stay zero.
    RTS_UI8 header[40] = {};
    memcpy(header, &plan.appSession, 4);
    r.Data(kTagHeader, header, sizeof header);
  } else {
    r.Data(kTagHeader, plan.header.data(), static_cast<RTS_UI32>(plan.header.size()));
  }
  r.U32(kTagSequence, sequence);
}

// Produces two requests, numbered 0 and 1. Replies come back in the same order, so the cases look
// for layout and block results in the first reply and for externals and the end in the last.
std::vector<SrvBytes> Requests(const Plan& plan, RTS_UI32 session) {
  std::vector<SrvBytes> requests;
  {
    SrvRequest r = Group2(APP_SRV_DOWNLOAD, session);
    // The container goes in front of even the header, so the service meets it before it knows the
    // login. The four bytes are the three letters and their terminator.
    if (plan.container) r.Parent(kTagContainer).Data(1, "key", 4).End();
    if (plan.firstTagSequence) r.U32(kTagSequence, 0);
    Start(r, plan, 0);
    // The layout tag starts with 44 bytes, of which only the leading 16-bit count is filled here;
    // the area descriptors follow from byte 44.
    std::vector<RTS_UI8> layout(44, 0);
    // Replaces the count alone. With 200 and three descriptors the tag still ends after the third,
    // so a reader that trusted the count would run past the content.
    const RTS_UI16 count = plan.count.value_or(static_cast<RTS_UI16>(plan.layout.size()));
    memcpy(layout.data(), &count, 2);
    for (const APP_AREA_DESC& d : plan.layout) {
      const std::vector<RTS_UI8> b = Bytes(&d, sizeof d);
      layout.insert(layout.end(), b.begin(), b.end());
    }
    r.Data(kTagAreaLayout, layout.data(), static_cast<RTS_UI32>(layout.size()));
    r.Parent(kTagContents);
    for (const Block& block : plan.blocks) {
      r.Parent(kTagBlock);
      const std::vector<RTS_UI8> location = LocationBytes(block.area, block.offset);
      r.Data(kTagLocation, location.data(), 6, BTAG_ALIGN_4_2);
      // The tag's content is the length word followed by the data, so its real size is 4 plus
      // bytes.size(). A block of 8 bytes gives a tag of 12 whatever the word declares.
      std::vector<RTS_UI8> bytes = Bytes(&block.declared, 4);
      bytes.insert(bytes.end(), block.bytes.begin(), block.bytes.end());
      r.Data(kTagBytes, bytes.data(), static_cast<RTS_UI32>(bytes.size()));
      r.End();
    }
    r.End();
    requests.push_back(r.Bytes());
  }
  SrvRequest r = Group2(APP_SRV_DOWNLOAD, session);
  Start(r, plan, 1);
  // The optional parents are written before the externals and the end, so their results are
  // already known when the end tag decides about the download.
  if (plan.cmodules) r.Parent(kTagCModules).End();
  for (RTS_UI32 id : plan.extensions) r.Parent(id).End();
  if (!plan.properties.empty()) {
    r.Parent(kTagProperties);
    for (const auto& [area, offset, name] : plan.properties) {
      // An accessor is its location filled with zeros to 18 bytes, and the name follows in a tag
      // of its own. The pairs stand one after the other in the same parent, so their order ties
      // each name to its location.
      std::vector<RTS_UI8> d = LocationBytes(area, offset);
      d.resize(18, 0);
      r.Data(1, d.data(), static_cast<RTS_UI32>(d.size()), BTAG_ALIGN_4_2);
      r.Text(2, name);
    }
    r.End();
  }
  r.Parent(kTagExternals);
  RTS_UI32 reference = 0;
  for (size_t i = 0; i < plan.externals.size(); ++i) {
    const iecimage::External& e = plan.externals[i];
    std::vector<RTS_UI8> d = LocationBytes(plan.slots[i].first, plan.slots[i].second);
    // Reference ids count from 1 in the order of the externals. Failed references are answered by
    // this id, and the tests compute it as index plus one.
    const RTS_UI32 id = ++reference;
    // After the six location bytes come signature, reference id and version, four bytes each: 18
    // bytes in all. The order matters, since the words carry no tags.
    for (RTS_UI32 word : {e.signature, id, e.version}) {
      const std::vector<RTS_UI8> b = Bytes(&word, 4);
      d.insert(d.end(), b.begin(), b.end());
    }
    r.Parent(kTagExternal).Data(1, d.data(), static_cast<RTS_UI32>(d.size()), BTAG_ALIGN_4_2);
    // The tag id is the external's kind, and the size counts the terminator of the name.
    r.Data(e.kind, e.name.c_str(), static_cast<RTS_UI32>(e.name.size() + 1)).End();
  }
  r.End();
  // The end comes last, because its answer sums up what the tags before it have done. It holds the
  // entry locations first and then the extra tags of a case.
  r.Parent(kTagEnd);
  for (const Location& l : plan.entries) {
    const std::vector<RTS_UI8> location = LocationBytes(l.area, l.offset);
    r.Data(l.tag, location.data(), 6, BTAG_ALIGN_4_2);
  }
  // The alignment follows from the size: six bytes are taken for a location and aligned like the
  // entries above, while contents of 4 or 8 bytes, such as a previous base, get the plain
  // alignment.
  for (const auto& [tag, bytes] : plan.endExtra)
    r.Data(tag, bytes.data(), static_cast<RTS_UI32>(bytes.size()), bytes.size() == 6 ? BTAG_ALIGN_4_2 : BTAG_ALIGN_4);
  r.End();
  requests.push_back(r.Bytes());
  return requests;
}

// The requests of iecpack's package for the download (not the create), with
// the online session in their headers.
std::vector<SrvBytes> PackedRequests(const iecpack::Package& package, RTS_UI32 session) {
  std::vector<SrvBytes> requests;
  for (const iecpack::Request& request : package.requests) {
    // The package also holds the create request, which the tests send themselves through
    // CreatedAndLoggedIn.
    if (request.serviceId != APP_SRV_DOWNLOAD) continue;
    SrvBytes bytes = request.bytes;
    // The package was built with the application session id in its options, which is not the
    // online session the channel belongs to. The latter is written into a copy of the request, so
    // the package itself stays unchanged and can be compared with later.
    memcpy(bytes.data() + offsetof(SERVICE_HEADER, ulSessionId), &session, 4);
    requests.push_back(bytes);
  }
  return requests;
}

// The tests call StartWithApps first, since it reads the images and starts the runtime.
// DownloadDemo then shows the usual path: create and log in, pack with the session id the login
// gave, put the online session into the requests, send them and read the end tag of the last
// reply.
class AppDownload : public SrvRuntime {
 protected:
  void StartWithApps() {
    ASSERT_TRUE(demo_.Read(IEC_DEMO_IMAGE));
    ASSERT_TRUE(unlinked_.Read(IEC_UNLINKED_IMAGE));
    std::string config = std::string(kAppTestConfig) + "[CmpApp]\n";
    // Takes only the area lines from each package's configuration, so both applications have their
    // areas configured while the remaining settings come from the common test configuration.
    for (const auto& [dir, name] :
         {std::pair{IEC_DEMO_PACK_DIR, "Demo"}, std::pair{IEC_UNLINKED_PACK_DIR, "Unlinked"}}) {
      std::istringstream lines(PackedConfig(dir, name));
      for (std::string line; std::getline(lines, line);)
        if (line.find(".Area.") != std::string::npos) config += line + "\n";
    }
    Start(config);
  }
  void Start(const std::string& config) { SrvRuntime::Start(config); }

  // Created and logged in: the application session id.
  RTS_UI32 CreatedAndLoggedIn(const std::string& name, RTS_UI32 session = kSession, RTS_UI32 channel = 1) {
    // Creating must succeed even when an application of that name is still there: the table tests
    // come here again and again without deleting the demo in between.
    SrvRequest create = Group2(APP_SRV_CREATE_APP, session);
    create.Parent(APP_TAG_APP).Text(APP_TAG_APP_NAME, name).End();
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. After a failure the function goes on and returns 0 when there is no login
    // result.
    EXPECT_EQ(CreateCode(SrvSend(create, 4096, channel)), ERR_OK) << name;
    SrvRequest login = Group2(APP_SRV_LOGIN, session);
    login.Text(APP_TAG_LOGIN_NAME, name);
    const SrvReply reply = SrvSend(login, 4096, channel);
    const SrvTag* answer = Find(reply.tags, APP_TAG_LOGIN_REPLY);
    const SrvTag* result = answer != nullptr ? answer->Child(APP_TAG_LOGIN_RESULT) : nullptr;
    EXPECT_TRUE(result != nullptr && result->U16() == ERR_OK) << name;
    // The login result is a 16-bit code followed directly by the session id, hence the read at
    // byte 2.
    return result != nullptr ? result->U32(2) : 0;
  }
  // Sends all requests even after one has failed, as a client would that does not look at the
  // answers. There is therefore one reply per request, and replies[i] answers requests[i].
  std::vector<SrvReply> Send(const std::vector<SrvBytes>& requests, RTS_UI32 channel = 1) {
    std::vector<SrvReply> replies;
    for (const SrvBytes& request : requests) replies.push_back(SrvSend(request, 8192, channel));
    return replies;
  }
  iecpack::Package Pack(const AppImage& image, RTS_UI32 appSession, RTS_UI32 maxRequestSize) {
    iecpack::Options options;
    options.sessionId = appSession;
    options.maxRequestSize = maxRequestSize;
    iecpack::Package package;
    std::string error;
    // A failed packing is reported with the packer's message, but the package is returned all the
    // same, so the caller's own checks fail as well.
    EXPECT_TRUE(iecpack::Pack(image.image(), options, &package, &error)) << error;
    return package;
  }
  // The demo downloaded as iecpack packs it: the end tag's answer.
  RTS_UI16 DownloadDemo(RTS_UI32 session = kSession, RTS_UI32 channel = 1) {
    // Logs in anew on each call, so a download after a failed one starts with a current session id
    // and a sequence from 0.
    const RTS_UI32 appSession = CreatedAndLoggedIn("Demo", session, channel);
    const std::vector<SrvReply> replies =
        Send(PackedRequests(Pack(demo_, appSession, iecpack::kMinRequestSize), session), channel);
    return replies.empty() ? kNone : U16Of(replies.back(), kReplyEnd);
  }
  // Looks the application up by name each time. A failed download or an origin reset can delete
  // it, so a pointer kept from before may no longer be used.
  APPLICATION* App(const char* name) { return AppFindApplicationByName(name, nullptr); }

  AppImage demo_, unlinked_;
};

TEST_F(AppDownload, TheDemoDownloadedInSeveralRequestsIsLoadedWithItsTaskAndIdentity) {
  StartWithApps();
  const RTS_UI32 appSession = CreatedAndLoggedIn("Demo");
  const iecpack::Package package = Pack(demo_, appSession, iecpack::kMinRequestSize);
  const std::vector<SrvBytes> requests = PackedRequests(package, kSession);
  // Fewer than three requests would leave no middle one, and a download state carried from request
  // to request would go untested.
  ASSERT_GE(requests.size(), 3u) << "the demo in several requests";
  const std::vector<SrvReply> replies = Send(requests);

  // The first answers the layout (N = 3 areas, three results) and its
  // blocks; the middle ones their blocks; the last the externals (no group
  // failed), the information and the end.
  const SrvTag* layout = Find(replies[0].tags, 0x01);
  ASSERT_NE(layout, nullptr);
  // The count and three results of 16 bits each: 2 + 3 * 2 = 8 bytes.
  EXPECT_EQ(layout->content.size(), 8u);
  EXPECT_EQ(layout->U16(0), 3);
  for (size_t i = 1; i <= 3; ++i) EXPECT_EQ(layout->U16(2 * i), ERR_OK);
  // Stops before the last reply. A request in the middle must confirm its blocks and must not
  // answer an end that was not sent yet.
  for (size_t i = 0; i + 1 < replies.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(U16Of(replies[i], kReplyContents), ERR_OK);
    EXPECT_EQ(Find(replies[i].tags, kReplyEnd), nullptr);
  }
  const SrvReply& last = replies.back();
  const SrvTag* externals = Find(last.tags, kTagExternals);
  ASSERT_NE(externals, nullptr);
  EXPECT_EQ(externals->children.size(), demo_.image().externals.size());
  // A child with another id, above all 0x01 for a failed reference, is mapped to kNone and fails
  // the comparison, so this also proves that no reference was reported.
  for (const SrvTag& group : externals->children) EXPECT_EQ(group.id == 0x02 ? group.U16() : kNone, 0);
  const SrvTag* information = Find(last.tags, kTagInformation);
  ASSERT_NE(information, nullptr);
  EXPECT_EQ(information->Child(1)->U16(), ERR_OK);
  EXPECT_EQ(U16Of(last, kReplyEnd), ERR_OK);
  // The result has to start two bytes past a multiple of four, so the place of the content within
  // the reply is checked here and not just its value.
  EXPECT_EQ(Find(last.tags, kReplyEnd)->offset % 4, 2u);

  APPLICATION* app = App("Demo");
  ASSERT_NE(app, nullptr);
  EXPECT_TRUE(AppTestOperatingState(app, APP_OP_STATE_PROGRAM_LOADED, nullptr));
  EXPECT_FALSE(
      AppTestOperatingState(app, APP_OP_STATE_DOWNLOAD | APP_OP_STATE_EXCEPTION | APP_OP_STATE_CODE_INIT, nullptr));
  // The identity travels in the package's header and must arrive unchanged in the application; a
  // header of zeros as Start builds it would not show this.
  EXPECT_EQ(memcmp(&app->CodeGuid, &package.codeGuid, sizeof(RTS_GUID)), 0);
  EXPECT_EQ(memcmp(&app->DataGuid, &package.dataGuid, sizeof(RTS_GUID)), 0);
  EXPECT_NE(IecTaskGetByName("Demo", DEMO_TASK_NAME, nullptr), RTS_INVALID_HANDLE);
  EXPECT_NE(app->pfGlobalExit, nullptr);
  EXPECT_TRUE(CMTestLogContains("Application [<app>Demo</app>] loaded via [Download]"));
  // The runtime's version at the version place, the information texts.
  const IEC_RUNTIME_VERSION* version =
      static_cast<const IEC_RUNTIME_VERSION*>(demo_.Symbol(app, "__iec_runtime_version"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(std::vector<RTS_UI16>(version->ausVersion, version->ausVersion + 4), (std::vector<RTS_UI16>{3, 5, 19, 0}));
  ASSERT_NE(app->apszInformation[0], nullptr);
  EXPECT_STREQ(app->apszInformation[0], "Demo");

  // The same login downloads again, its requests counted from 0 again.
  const std::vector<SrvReply> again = Send(PackedRequests(Pack(demo_, appSession, 65536), kSession));
  EXPECT_EQ(U16Of(again.back(), kReplyEnd), ERR_OK);
  EXPECT_NE(IecTaskGetByName("Demo", DEMO_TASK_NAME, nullptr), RTS_INVALID_HANDLE);
}

TEST_F(AppDownload, ExternalsTheRuntimeLacksOrHasWithAnotherSignatureAreAnsweredAndLeaveTheApplicationInException) {
  StartWithApps();
  const RTS_UI32 appSession = CreatedAndLoggedIn("Unlinked");
  const std::vector<SrvReply> replies = Send(PackedRequests(Pack(unlinked_, appSession, 65536), kSession));
  const SrvTag* externals = Find(replies.back().tags, kTagExternals);
  ASSERT_NE(externals, nullptr);
  // Per reference that failed: reference id, result and, for the signature,
  // both signatures; per group its flag 1.
  std::vector<std::vector<RTS_UI32>> failed;
  std::vector<RTS_UI16> flags;
  for (const SrvTag& t : externals->children) {
    if (t.id == 0x01) {
      std::vector<RTS_UI32> words;
      // A reference is two words when the function is missing and four when the signature differs.
      // The bound leaves out an incomplete word at the end instead of reading past the content.
      for (size_t at = 0; at + 4 <= t.content.size(); at += 4) words.push_back(t.U32(at));
      failed.push_back(words);
    } else if (t.id == 0x02) {
      flags.push_back(t.U16());
    }
  }
  // Two groups are answered, each with its failure flag set.
  EXPECT_EQ(flags, (std::vector<RTS_UI16>{1, 1}));
  // The runtime's signature, as a lookup with another one answers it.
  RTS_UI32 implemented = 1;
  RTS_VOID_FCTPTR found = nullptr;
  // Asks with signature 1 on purpose: the lookup fails and writes the signature the runtime really
  // has into the same variable. That keeps the expected value out of the test, so it need not
  // change when the function's signature does.
  ASSERT_EQ(CMGetApi("sysmemgetcurrentheapsize", &found, 0, &implemented, nullptr), ERR_SIGNATURE_MISMATCH);
  ASSERT_NE(implemented, 0u);
  const auto& ext = unlinked_.image().externals;
  std::vector<std::vector<RTS_UI32>> expected;
  for (size_t i = 0; i < ext.size(); ++i) {
    if (ext[i].name == "sysmemgetcurrentheapsize")
      expected.push_back({static_cast<RTS_UI32>(i + 1), ERR_APP_SIGNATURE_MISMATCH, kWrongSignature, implemented});
    else expected.push_back({static_cast<RTS_UI32>(i + 1), ERR_APP_UNRESOLVED_EXTERNAL});
  }
  EXPECT_EQ(failed, expected);
  // The download ends with an exception, yet the application is kept, unlike after a malformed
  // request. The checks below depend on it still being there.
  EXPECT_EQ(U16Of(replies.back(), kReplyEnd), ERR_EXCEPTION);

  APPLICATION* app = App("Unlinked");
  ASSERT_NE(app, nullptr) << "an application in exception stays";
  EXPECT_TRUE(AppTestOperatingState(app, APP_OP_STATE_EXCEPTION, nullptr));
  EXPECT_EQ(app->ulExceptionCode, RTSEXCPT_UNRESOLVED_EXTREFS);
  EXPECT_FALSE(AppTestOperatingState(app, APP_OP_STATE_PROGRAM_LOADED | APP_OP_STATE_DOWNLOAD, nullptr));
  for (const iecimage::External& e : ext) {
    RTS_VOID_FCTPTR slot = nullptr;
    // Reads the slot from the loaded application's memory by its linked address. Both the missing
    // function and the one with the wrong signature must point to the handler, so a call through
    // either reaches defined code.
    memcpy(&slot, unlinked_.At(app, e.slotAddress), sizeof slot);
    EXPECT_EQ(slot, reinterpret_cast<RTS_VOID_FCTPTR>(AppSrvUnresolvedExternal)) << e.name;
  }
  EXPECT_TRUE(CMTestLogContains("Could not link external function <extref>unlinkedfunctionoftheapplication</extref>"));
  EXPECT_TRUE(CMTestLogContains("Signature mismatch: <sign_req>0x12345678</sign_req> != <sign_impl>"));
}

// One hostile change of a good download and what it must come to.
struct Hostile {
  const char* what;
  // Runs after the valid session id has been put into the plan. The cases that build their own
  // header or alter the id rely on that order.
  std::function<void(Plan&, const AppImage&)> change;
  std::function<void(const std::vector<SrvReply>&)> answered;
  bool deleted;  // the application goes (a failed download of an application not in exception)
};

void EndAnswers(const std::vector<SrvReply>& replies, RTS_UI16 expected) {
  // A fatal assertion leaves only this helper. It keeps back() from being called on an empty
  // vector, but the calling test goes on.
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(U16Of(replies.back(), kReplyEnd), expected);
}

TEST_F(AppDownload, HostileRequestsFailTheirDownloadAndWriteNothingOutsideTheAreas) {
  StartWithApps();
  const iecimage::Image& image = demo_.image();
  // The cases below name areas by index: 0 for code, 1 for data and 2 for retain. The two
  // assertions catch an image whose areas are ordered differently before a case is misread.
  const iecimage::Area& code = image.areas[0];
  const iecimage::Area& data = image.areas[1];
  const iecimage::Area& retain = image.areas[2];
  ASSERT_TRUE(code.type & APP_AREA_TYPE_CODE);
  ASSERT_TRUE(retain.type & APP_AREA_TYPE_RETAIN);
  // Finds the entry for a tag or appends one, so a case can set a location whether or not the
  // image has it. The reference is valid until entries grows again; the cases assign through it at
  // once.
  auto entry = [](Plan& p, RTS_UI32 tag) -> Location& {
    for (Location& l : p.entries)
      if (l.tag == tag) return l;
    p.entries.push_back({tag, 0, 0});
    return p.entries.back();
  };
  auto u32 = [](RTS_UI32 v) { return Bytes(&v, 4); };
  // Joins two words to eight bytes, used for a previous base followed by its index.
  auto both = [&](RTS_UI32 a, RTS_UI32 b) {
    std::vector<RTS_UI8> v = u32(a);
    const std::vector<RTS_UI8> w = u32(b);
    v.insert(v.end(), w.begin(), w.end());
    return v;
  };
  const Hostile cases[] = {
      {"a block that ends past its area",
       [&](Plan& p, const AppImage&) {
         // Eight bytes from size - 4: the first four still fit and the last four lie outside. A
         // check of the start offset alone would let this through.
         p.blocks.push_back({1, static_cast<RTS_UI32>(data.size - 4), std::vector<RTS_UI8>(8, 0xAB), 8});
       },
       [](const std::vector<SrvReply>& r) {
         EXPECT_EQ(U16Of(r[0], kReplyContents), ERR_OUT_OF_LIMITS);
         EndAnswers(r, ERR_EXCEPTION);
       },
       true},
      {"an offset that wraps",
       [&](Plan& p, const AppImage&) {
         // In 32 bits, 0xFFFFFFF0 + 32 comes to 0x10, a small number that looks like a valid end.
         // The range test must therefore not depend on a sum that can wrap.
         p.blocks.push_back({1, 0xFFFFFFF0u, std::vector<RTS_UI8>(32, 0xAB), 32});
       },
       [](const std::vector<SrvReply>& r) {
         EXPECT_EQ(U16Of(r[0], kReplyContents), ERR_OUT_OF_LIMITS);
         EndAnswers(r, ERR_EXCEPTION);
       },
       true},
      {"a length word larger than its tag",
       [&](Plan& p, const AppImage&) {
         // The tag holds 12 bytes, of which 8 are data, while the word claims 4096. It is the size
         // of the tag that counts, so the answer is an error of the content and not of the area.
         p.blocks.push_back({1, 0, std::vector<RTS_UI8>(8, 0xAB), 4096});
       },
       [](const std::vector<SrvReply>& r) {
         EXPECT_EQ(U16Of(r[0], kReplyContents), ERR_BTAG_CONTENT_SIZE);
         EndAnswers(r, ERR_EXCEPTION);
       },
       true},
      {"a block in an area the layout does not have",
       [&](Plan& p, const AppImage&) {
         p.blocks.push_back({7, 0, std::vector<RTS_UI8>(8, 0xAB), 8});
       },
       [](const std::vector<SrvReply>& r) {
         EXPECT_NE(U16Of(r[0], kReplyContents), ERR_OK);
         EndAnswers(r, ERR_EXCEPTION);
       },
       true},
      {"N larger than the content", [&](Plan& p, const AppImage&) { p.count = 200; },
       [](const std::vector<SrvReply>& r) { EndAnswers(r, ERR_EXCEPTION); }, true},
      {"area index 10",
       [&](Plan& p, const AppImage&) {
         p.layout.push_back({0x1000, 10, APP_AREA_TYPE_DATA});
       },
       [](const std::vector<SrvReply>& r) {
         const SrvTag* layout = Find(r[0].tags, 0x01);
         ASSERT_NE(layout, nullptr);
         // The results follow the count, so the result of area i, counted from 1, is at byte 2 *
         // i. The added area is the fourth one, which puts its result at byte 8.
         EXPECT_EQ(layout->U16(2 * 4), ERR_NO_MEMORY);
         EndAnswers(r, ERR_EXCEPTION);
       },
       true},
      {"a previous base at index 10",
       [&](Plan& p, const AppImage&) {
         p.endExtra.push_back({kTagPreviousBase, both(0x40000000, 10)});
       },
       [](const std::vector<SrvReply>& r) { EndAnswers(r, ERR_EXCEPTION); }, true},
      {"an eleventh previous base",
       [&](Plan& p, const AppImage&) {
         // These bases carry no index of their own, so it is their number that has to be limited.
         for (int i = 0; i < 11; ++i) p.endExtra.push_back({kTagPreviousBase, u32(0x40000000)});
       },
       [](const std::vector<SrvReply>& r) { EndAnswers(r, ERR_EXCEPTION); }, true},
      {"a location outside its area",
       [&](Plan& p, const AppImage&) {
         entry(p, IEC_ENTRY_TAG_CODE_INIT) = {IEC_ENTRY_TAG_CODE_INIT, 0, 0xFFFFFFFCu};
       },
       [](const std::vector<SrvReply>& r) { EndAnswers(r, ERR_EXCEPTION); }, true},
      {"a location whose word ends past its area",
       [&](Plan& p, const AppImage&) {
         // The location itself is inside the code area, but the word read there has eight bytes,
         // so its last four would come from behind the area.
         entry(p, IEC_ENTRY_TAG_GLOBAL_EXIT) = {IEC_ENTRY_TAG_GLOBAL_EXIT, 0, static_cast<RTS_UI32>(code.size - 4)};
       },
       [](const std::vector<SrvReply>& r) { EndAnswers(r, ERR_EXCEPTION); }, true},
      {"an external slot outside its area",
       [&](Plan& p, const AppImage&) { p.slots[0].second = static_cast<RTS_UI32>(data.size - 4); },
       [](const std::vector<SrvReply>& r) {
         const SrvTag* externals = Find(r.back().tags, kTagExternals);
         ASSERT_NE(externals, nullptr);
         const SrvTag* failed = externals->Child(0x01);
         ASSERT_NE(failed, nullptr);
         EXPECT_EQ(failed->U32(0), 1u);
         EXPECT_EQ(failed->U32(4), static_cast<RTS_UI32>(ERR_PARAMETER));
         EndAnswers(r, ERR_EXCEPTION);
       },
       false},
      {"an entry address in a data area",
       // A word in the data area that points into the retain area, named as
       // CodeInit: never called.
       [&](Plan& p, const AppImage&) {
         const RTS_UI64 target = retain.linkAddress;
         std::vector<RTS_UI8> word(8);
         memcpy(word.data(), &target, 8);
         // The word fills the last eight bytes of the data area exactly, so both block and
         // location pass the range checks. What has to stop the download is the address stored
         // there, which does not lead into code.
         p.blocks.push_back({1, static_cast<RTS_UI32>(data.size - 8), word, 8});
         entry(p, IEC_ENTRY_TAG_CODE_INIT) = {IEC_ENTRY_TAG_CODE_INIT, 1, static_cast<RTS_UI32>(data.size - 8)};
       },
       [](const std::vector<SrvReply>& r) { EndAnswers(r, ERR_FAILED); }, false},
      {"a tag 0 of 9 bytes",
       [&](Plan& p, const AppImage&) {
         // Four bytes of session id and five zeros: enough to find the login, too short for a
         // complete GUID.
         p.header = u32(p.appSession);
         p.header.resize(9, 0);
       },
       // Without GUIDs the download goes on.
       [](const std::vector<SrvReply>& r) { EndAnswers(r, ERR_OK); }, false},
      {"a first tag 9", [&](Plan& p, const AppImage&) { p.firstTagSequence = true; },
       [](const std::vector<SrvReply>& r) {
         EXPECT_EQ(SrvTagIds(r[0].tags), (std::vector<RTS_UI32>{kReplyRefused}));
         EXPECT_EQ(U16Of(r[0], kReplyRefused), ERR_APP_NOT_LOGGED_IN);
         // The next request, numbered 1, does not follow the login's 0.
         EXPECT_EQ(U16Of(r[1], kReplyHeader), 58);
       },
       false},
      {"a container", [&](Plan& p, const AppImage&) { p.container = true; },
       [](const std::vector<SrvReply>& r) { EXPECT_EQ(U16Of(r[0], kReplyRefused), ERR_APP_NO_DECRYPTION_CERTIFICATE); },
       false},
      {"a C module", [&](Plan& p, const AppImage&) { p.cmodules = true; },
       [](const std::vector<SrvReply>& r) {
         const SrvTag* c = Find(r.back().tags, kTagCModules);
         ASSERT_NE(c, nullptr);
         EXPECT_EQ(c->Child(1)->U16(), ERR_APP_CMODULE_INTEGRATION);
         EndAnswers(r, ERR_EXCEPTION);
       },
       true},
      {"another login's application session id", [&](Plan& p, const AppImage&) { p.appSession ^= 0x5A5A; },
       [](const std::vector<SrvReply>& r) { EXPECT_EQ(U16Of(r[0], kReplyHeader), 28); }, false},
  };
  // Each pass creates and logs in anew, spoils a fresh plan, checks the answers and ends with a
  // good download. What a failed case left behind would thus show in its own pass and not in a
  // later one.
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.what);
    const RTS_UI32 appSession = CreatedAndLoggedIn("Demo");
    Plan plan = PlanOf(demo_.image());
    plan.appSession = appSession;
    c.change(plan, demo_);
    const std::vector<SrvReply> replies = Send(Requests(plan, kSession));
    c.answered(replies);
    APPLICATION* app = App("Demo");
    // A false flag makes no claim: the application may then stay or go, and the state is checked
    // below if it is there.
    if (c.deleted) {
      EXPECT_EQ(app, nullptr);
    }
    // The case with the short header is the only one that loads the program, and it is recognised
    // by its text, so changing that text there requires the same change here. The pass before
    // ended with the demo loaded, so that state has to be gone even when a request is refused at
    // its first tag.
    if (app != nullptr && std::string(c.what) != "a tag 0 of 9 bytes") {
      EXPECT_FALSE(AppTestOperatingState(app, APP_OP_STATE_PROGRAM_LOADED, nullptr));
    }
    // A good download afterwards works.
    EXPECT_EQ(DownloadDemo(), ERR_OK);
    EXPECT_TRUE(AppTestOperatingState(App("Demo"), APP_OP_STATE_PROGRAM_LOADED, nullptr));
  }
}

TEST_F(AppDownload, AnEndWithoutLoginOrAfterTheApplicationWentEndsTheRequest) {
  StartWithApps();
  // An end tag of a request whose header names no login.
  SrvRequest r = Group2(APP_SRV_DOWNLOAD, kSession);
  RTS_UI8 header[40] = {};
  // The session id in the header is zero and no login has been made, so the end tag has no
  // download it could belong to.
  r.Data(kTagHeader, header, sizeof header).U32(kTagSequence, 0).Parent(kTagEnd).End();
  const SrvReply reply = SrvSend(r);
  EXPECT_EQ(U16Of(reply, kReplyHeader), 28);
  EXPECT_EQ(Find(reply.tags, kReplyEnd), nullptr);

  // A second end tag after the first one's failed download deleted the
  // application: the request ends there.
  const RTS_UI32 appSession = CreatedAndLoggedIn("Demo");
  SrvRequest twice = Group2(APP_SRV_DOWNLOAD, kSession);
  RTS_UI8 own[40] = {};
  memcpy(own, &appSession, 4);
  std::vector<RTS_UI8> layout(44, 0);
  // The same contradiction as in the table above: 200 areas announced and no descriptor behind the
  // 44 bytes. It makes the download fail before the first end tag.
  const RTS_UI16 count = 200;
  memcpy(layout.data(), &count, 2);
  twice.Data(kTagHeader, own, sizeof own).U32(kTagSequence, 0);
  twice.Data(kTagAreaLayout, layout.data(), static_cast<RTS_UI32>(layout.size()));
  twice.Parent(kTagEnd).End().Parent(kTagEnd).End().Parent(kTagInformation).End();
  const SrvReply ended = SrvSend(twice);
  // Of the four tags after the sequence, only the layout and the first end are answered. The
  // second end and the information tag must not reach an application that has been deleted.
  EXPECT_EQ(SrvTagIds(ended.tags), (std::vector<RTS_UI32>{kReplyAreas, kReplyEnd}));
  EXPECT_EQ(U16Of(ended, kReplyEnd), ERR_EXCEPTION);
  EXPECT_EQ(App("Demo"), nullptr);
  EXPECT_TRUE(CMTestLogContains("Download failed: Application=<app>Demo</app>"));
}

// The extension tags' callbacks see every tag whose id ends in 0x89, and
// the result one leaves fails the download.
std::vector<RTS_UI32> s_extensionTags;
// At file scope because the event takes a plain function, which cannot capture the test's
// variables. The test sets it before each download.
RTS_RESULT s_extensionResult = ERR_OK;
void OnExtension(EVENT_POST_PARAM* p) {
  auto* param = static_cast<EVTPARAM_CmpApp_DownloadExtension*>(p->pParameter);
  s_extensionTags.push_back(param->ulTagId);
  // The plain 0x89 leaves the result as it was. In the failing case with 0x89 and 0x1189 the first
  // one therefore passes, and it is the second that ends the download.
  if (param->ulTagId != 0x89) param->Result = s_extensionResult;
}

TEST_F(AppDownload, ExtensionTagsGoToOtherComponentsAndPropertyAccessorsMustLieInTheCode) {
  StartWithApps();
  // The callback is registered once for all cases, so the ones without extension tags also prove
  // that the event is not posted for them.
  RTS_HANDLE event = EventOpen(EVT_AppDownloadExtension, CMPID_CmpApp, nullptr);
  ASSERT_EQ(EventRegisterCallbackFunction2(event, OnExtension, 0, nullptr), ERR_OK);
  struct Case {
    const char* what;
    std::vector<RTS_UI32> extensions;
    RTS_RESULT extensionResult;
    std::vector<std::tuple<RTS_UI16, RTS_UI32, std::string>> properties;
    RTS_UI16 end;
  };
  const Case cases[] = {
      {"extensions answered 0", {0x89, 0x189}, ERR_OK, {}, ERR_OK},
      {"an extension that fails", {0x89, 0x1189}, ERR_NOT_IMPLEMENTED, {}, ERR_EXCEPTION},
      {"an accessor in the code", {}, ERR_OK, {{0, 0x40, "gettextproperty"}}, ERR_OK},
      {"an accessor in a data area", {}, ERR_OK, {{1, 0x40, "GetTextProperty"}}, ERR_EXCEPTION},
      {"an accessor past its area",
       {},
       ERR_OK,
       {{0, static_cast<RTS_UI32>(demo_.image().areas[0].size), "GetBooleanProperty"}},
       ERR_EXCEPTION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied for each case, so that the comparison below sees the tags of this download only, in
    // the order they were sent.
    s_extensionTags.clear();
    s_extensionResult = c.extensionResult;
    Plan plan = PlanOf(demo_.image());
    plan.appSession = CreatedAndLoggedIn("Demo");
    plan.extensions = c.extensions;
    plan.properties = c.properties;
    const std::vector<SrvReply> replies = Send(Requests(plan, kSession));
    EXPECT_EQ(U16Of(replies.back(), kReplyEnd), c.end);
    EXPECT_EQ(s_extensionTags, c.extensions);
    APPLICATION* app = App("Demo");
    if (c.end != ERR_OK) {
      // The failed download has deleted the application, so there is no accessor left to compare.
      EXPECT_EQ(app, nullptr);
      continue;
    }
    ASSERT_NE(app, nullptr);
    if (!c.properties.empty()) {
      // The pointer must be the address where the code area really lies plus the offset sent, here
      // 0x40. The case gives the name in lower case, and it still has to find the text accessor.
      EXPECT_EQ(reinterpret_cast<RTS_UI8*>(app->pfTextProperty),
                static_cast<RTS_UI8*>(app->apAreaBase[0]) + std::get<1>(c.properties[0]));
    }
  }
  // Unregistering needs the open event, so it comes before the close.
  EventUnregisterCallbackFunction2(event, OnExtension, nullptr);
  EventClose(event);
}

TEST_F(AppDownload, TwoClientsDownloadAtOnceAndOnlyTheFailingOneFails) {
  StartWithApps();
  // Opens the second client's session on its own channel before any request is sent with it.
  ASSERT_EQ(DevOpenSessionForTests(static_cast<RTS_UI16>(kOtherChannel), kOther), ERR_OK);
  // How the two downloads interleave differs from run to run; many rounds give a clash in shared
  // state more chances to appear.
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    // Both logins are done one after the other before the thread starts, so only the downloads
    // themselves overlap.
    const RTS_UI32 good = CreatedAndLoggedIn("Demo");
    const RTS_UI32 bad = CreatedAndLoggedIn("Unlinked", kOther, kOtherChannel);
    const std::vector<SrvBytes> goodRequests = PackedRequests(Pack(demo_, good, iecpack::kMinRequestSize), kSession);
    Plan plan = PlanOf(unlinked_.image());
    plan.appSession = bad;
    // Eight bytes from 0xFFFC on, reaching four bytes past 0x10000, which makes the second
    // client's download fail while the first one is still running.
    plan.blocks.push_back({1, 0x10000 - 4, std::vector<RTS_UI8>(8, 0xCD), 8});
    const std::vector<SrvBytes> badRequests = Requests(plan, kOther);
    RTS_UI16 badEnd = kNone;
    // The thread works on variables of this round by reference, so it must be joined before they
    // go. badEnd is written there and read only after the join, which is why it needs no lock.
    std::thread other([&] { badEnd = U16Of(Send(badRequests, kOtherChannel).back(), kReplyEnd); });
    const RTS_UI16 goodEnd = U16Of(Send(goodRequests).back(), kReplyEnd);
    other.join();
    EXPECT_EQ(goodEnd, ERR_OK);
    EXPECT_EQ(badEnd, ERR_EXCEPTION);
    EXPECT_TRUE(AppTestOperatingState(App("Demo"), APP_OP_STATE_PROGRAM_LOADED, nullptr));
    EXPECT_EQ(App("Unlinked"), nullptr);
    // One failing round is enough; going on would repeat the same messages up to a hundred times.
    if (HasFailure()) break;
  }
}

}  // namespace

// Warm, cold and origin reset of the downloaded demo: GlobalInit's first
// byte keeps (warm) or initialises (cold) the retain counter, a warm reset
// of an application loaded with a retain mismatch is refused while a cold
// one clears the mismatch, an origin reset deletes the application, and an
// unknown kind changes nothing.
TEST_F(AppDownload, ResetsWarmColdAndOriginAndAnUnknownKindChangesNothing) {
  StartWithApps();
  ASSERT_EQ(DownloadDemo(), ERR_OK);
  APPLICATION* app = App("Demo");
  ASSERT_NE(app, nullptr);
  // The symbol is a pointer variable inside the application, so one more access leads to the
  // retain data. The address is taken once and used after each reset, which requires the retain
  // area to stay where it is.
  DEMO_RETAIN* retain = *static_cast<DEMO_RETAIN**>(demo_.Symbol(app, "g_pRetain"));
  ASSERT_NE(retain, nullptr);
  // The demo's task counts in every cycle, from this value on.
  constexpr RTS_UI32 kMark = 1000000;
  struct Case {
    const char* what;
    RTS_UI32 kind;
    bool retainMismatch;
    RTS_RESULT result;
    bool retainKept;
  } cases[] = {
      {"warm keeps the retain data", APP_RESET_WARM, false, ERR_OK, true},
      {"cold initialises them", APP_RESET_COLD, false, ERR_OK, false},
      {"warm with a retain mismatch is refused", APP_RESET_WARM, true, ERR_UNAVAILABLE, true},
      {"cold clears the mismatch", APP_RESET_COLD, true, ERR_OK, false},
      {"an unknown kind", 7, false, ERR_PARAMETER, true},
  };
  // Each pass starts the application first, so the reset meets running tasks and has to stop them
  // itself.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(AppStartApplication2(app, APP_START_REASON_ONLINE), ERR_OK);
    // The demo's task changes the counter in its own thread at the same time, so the test reads
    // and writes it atomically.
    std::atomic_ref<RTS_UI32>(retain->ulCounter).store(kMark);
    if (c.retainMismatch) {
      ASSERT_EQ(AppSetOperatingState(app, APP_OP_STATE_RETAIN_MISMATCH), ERR_OK);
    }
    EXPECT_EQ(AppReset(app, c.kind, 0), c.result);
    // The task may have counted on, so data that were kept show as a value of at least 1000000 and
    // not exactly that. A counter set back starts near zero and stays far below the mark.
    EXPECT_EQ(std::atomic_ref<RTS_UI32>(retain->ulCounter).load() >= kMark, c.retainKept);
    // The mismatch survives only when the reset was refused: true for the warm case, false for the
    // cold one that clears it.
    EXPECT_EQ(AppTestOperatingState(app, APP_OP_STATE_RETAIN_MISMATCH, nullptr) != 0,
              c.retainMismatch && c.result != ERR_OK);
    // These states belong to a reset in progress and must be gone afterwards, whether it succeeded
    // or was refused.
    EXPECT_FALSE(
        AppTestOperatingState(app, APP_OP_STATE_RESET | APP_OP_STATE_OUTPUTS_INIT | APP_OP_STATE_EXIT, nullptr));
    // A successful reset leaves the application stopped, while a refused one must not have
    // interrupted it.
    EXPECT_EQ(AppGetState(app, nullptr), c.result == ERR_OK ? APP_STATE_STOP : APP_STATE_RUN);
    // Removes what a refused case left, so the next pass starts without a mismatch. The stop that
    // follows must also succeed when the reset has already stopped the application.
    AppClearOperatingState(app, APP_OP_STATE_RETAIN_MISMATCH);
    ASSERT_EQ(AppStopApplication(app, APP_DEFAULT_TIMEOUT, APP_STOP_REASON_ONLINE), ERR_OK);
  }
  EXPECT_EQ(AppReset(nullptr, APP_RESET_WARM, 0), ERR_PARAMETER);
  // An application whose tasks could not all be created is never reset.
  ASSERT_EQ(AppSetOperatingState(app, APP_OP_STATE_TASK_CREATION_FAILED), ERR_OK);
  EXPECT_EQ(AppReset(app, APP_RESET_COLD, 0), ERR_OPERATION_DENIED);
  EXPECT_TRUE(CMTestLogContains("Reset is permanently denied by the application <app>Demo</app>!"));
  // The denial has to come before the reset changes anything, so none of its states may be set.
  EXPECT_FALSE(AppTestOperatingState(app, APP_OP_STATE_RESET | APP_OP_STATE_OUTPUTS_INIT, nullptr));
  // Without this the origin reset below would be denied as well.
  ASSERT_EQ(AppClearOperatingState(app, APP_OP_STATE_TASK_CREATION_FAILED), ERR_OK);

  // From here on the application pointer is no longer valid, so the checks look for the
  // application and its task by name.
  ASSERT_EQ(AppReset(app, APP_RESET_ORIGIN, 0), ERR_OK);
  EXPECT_EQ(App("Demo"), nullptr) << "an origin reset deletes the application";
  EXPECT_EQ(IecTaskGetByName("Demo", DEMO_TASK_NAME, nullptr), RTS_INVALID_HANDLE);
}

// A reset of all applications to origin deletes them; one to the device's
// origin also gives back every retain segment that is left, once no
// application remains to use one.
TEST_F(AppDownload, AResetOfAllToTheDevicesOriginGivesBackEveryRetainSegment) {
  StartWithApps();
  struct Case {
    RTS_UI32 kind;
    bool segmentKept;
  } cases[] = {{APP_RESET_ORIGIN, true}, {APP_RESET_ORIGIN_DEVICE, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // The pass before has deleted the demo, so it is downloaded again to give the reset an
    // application to delete.
    ASSERT_EQ(DownloadDemo(), ERR_OK);
    ASSERT_NE(App("Demo"), nullptr);
    // A segment whose application is gone.
    void* left = nullptr;
    ASSERT_EQ(RetainAllocate("Gone", nullptr, RETAIN_TYPE_NONE, 0, 16, 0, &left), ERR_OK);
    const RTS_GUID none{};
    // Shows that the segment is there before the reset, so that its absence afterwards can only
    // come from the reset.
    ASSERT_EQ(RetainExists("Gone", left, &none, 0), ERR_OK);
    EXPECT_EQ(AppResetAllApplications(c.kind), ERR_OK);
    EXPECT_EQ(App("Demo"), nullptr);
    EXPECT_EQ(RetainExists("Gone", left, &none, 0) == ERR_OK, c.segmentKept);
    if (c.segmentKept) {
      // Deletes the segment that was kept, so the next pass can allocate its own under the same
      // name.
      EXPECT_EQ(RetainRelease("Gone", left, RETAIN_RELEASE_DELETE), ERR_OK);
    }
  }
}
