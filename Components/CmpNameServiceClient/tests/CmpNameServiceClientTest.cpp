// The name service client on the runtime's router, whose main network is a
// recording block driver: the requests it sends, answers from peers of that
// network as the driver receives them, the calls it makes, and its
// timeouts on a clock of the test's own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpChecksum.h"
#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "CmpNameServiceClient.h"
#include "CmpNameServiceClientInternal.h"
#include "CmpNameServiceServer.h"
#include "CmpRouter.h"
#include "CmpSettings.h"
#include "NameServiceTestNet.h"
#include "SysTarget.h"
#include "SysTime.h"
#include "TestDevice.h"

namespace {

using Bytes = RouterBytes;

// Reads the low byte first: the bytes 0x34 0x12 give 0x1234. The checked at() throws past the end,
// so a payload that is too short fails the test instead of reading foreign memory.
RTS_UI16 U16(const Bytes& b, size_t at) { return static_cast<RTS_UI16>(b.at(at) | b.at(at + 1) << 8); }
RTS_UI32 U32(const Bytes& b, size_t at) { return U16(b, at) | static_cast<RTS_UI32>(U16(b, at + 2)) << 16; }
// The casts drop everything above bit 15. PutU32 relies on that when it passes its whole value for
// the low word.
void PutU16(Bytes& b, RTS_UI32 v) {
  b.push_back(static_cast<RTS_UI8>(v));
  b.push_back(static_cast<RTS_UI8>(v >> 8));
}
// Low word first, so 0x56789ABC is stored as BC 9A 78 56.
void PutU32(Bytes& b, RTS_UI32 v) {
  PutU16(b, v);
  PutU16(b, v >> 16);
}
// The terminator is written here but not counted in the length fields Encode writes: "Kessel" has
// length 6 and takes 14 bytes.
void PutText(Bytes& b, const std::u16string& text) {
  for (char16_t c : text) PutU16(b, c);
  PutU16(b, 0);
}

// An answer, written field by field as its layout has it.
struct AnswerFields {
  RTS_UI16 type = NS_PACKAGE_NODE_INFO;
  RTS_UI16 version = NS_VERSION_400;
  RTS_UI16 layout = 0;  // the layout written, when not the version's
  RTS_UI32 id = 0;
  // The device id has four different bytes, so a wrong byte order or a swap with the type or
  // version shows up in the records compared later.
  RTS_UI32 deviceId = 0x56789ABC, deviceType = 0x1234, deviceVersion = 0x03050F00;
  RTS_UI16 channels = 7;
  RTS_UI8 relative = 0;
  Bytes parent;
  std::u16string node = u"Kessel", device = u"Regler", vendor = u"Werk";
  RTS_UI32 mode = 1;
  std::string serial = "SN-4711";
  Bytes vendorData = {0xDA, 0x7A};
  RTS_UI8 interfaceType = NETIF_TYPE_UDP;

  // The version number and the layout are chosen separately, so an alias or an unsupported version
  // can be sent over a body that is otherwise well formed. The length fields are taken from the
  // members, so damage to an answer has to be done on the encoded bytes afterwards.
  Bytes Encode() const {
    const RTS_UI16 form = layout != 0 ? layout : version;
    Bytes b;
    PutU16(b, type);
    PutU16(b, version);
    PutU32(b, id);
    // In this layout the device id comes directly after the 8-byte header, and there is no vendor
    // name, device type or device version. The fixed part ends after 22 bytes.
    if (form == NS_VERSION_101) {
      PutU32(b, deviceId);
      PutU16(b, channels);
      b.push_back(1);
      b.push_back(relative);
      // Address lengths count 16-bit words, so the parent must have an even number of bytes: two
      // bytes are sent as length 1.
      PutU16(b, static_cast<RTS_UI32>(parent.size() / 2));
      PutU16(b, static_cast<RTS_UI32>(node.size()));
      PutU16(b, static_cast<RTS_UI32>(device.size()));
    } else {
      PutU16(b, channels);
      b.push_back(1);
      b.push_back(relative);
      PutU16(b, static_cast<RTS_UI32>(parent.size() / 2));
      PutU16(b, static_cast<RTS_UI32>(node.size()));
      PutU16(b, static_cast<RTS_UI32>(device.size()));
      PutU16(b, static_cast<RTS_UI32>(vendor.size()));
      PutU32(b, deviceType);
      PutU32(b, deviceId);
      PutU32(b, deviceVersion);
      if (form == NS_VERSION_400) {
        PutU32(b, mode);
        // The length leaves out the terminator written further down: "SN-4711" gives 7 but takes 8
        // bytes.
        b.push_back(static_cast<RTS_UI8>(serial.size()));
        b.push_back(static_cast<RTS_UI8>(vendorData.size()));
        b.push_back(interfaceType);
        // The fields so far fill bytes 0 to 38. These nine zeros are the reserved bytes 39 to 47
        // and bring the fixed part to 48 bytes.
        b.insert(b.end(), 9, 0);
      }
    }
    // The variable parts follow in the order parent, node, device, vendor, serial number, vendor
    // data. A reader finds each one by adding up the sizes before it, so the order must not
    // change.
    b.insert(b.end(), parent.begin(), parent.end());
    PutText(b, node);
    PutText(b, device);
    if (form != NS_VERSION_101) PutText(b, vendor);
    if (form == NS_VERSION_400) {
      b.insert(b.end(), serial.begin(), serial.end());
      b.push_back(0);
      b.insert(b.end(), vendorData.begin(), vendorData.end());
    }
    return b;
  }
};

// One call of a callback, with a copy of its record.
struct CallRecord {
  int form = 0;
  RTS_RESULT result = 0;
  Bytes address;
  bool record = false;
  Bytes bytes;  // the record's bytes, NSCLIENT_MAX_RECORD_SIZE of them
  RTS_UI16 version = 0;
  RTS_UI8 interfaceType = 0;
  void* user = nullptr;
  RTS_UI32 last = 0;
};
// Shared by the three callbacks and emptied by Start. Tests index it in call order, so one that
// continues after earlier calls must clear it or count them in.
std::vector<CallRecord> g_calls;
// Work to run inside a callback, after the call has been recorded; null for none. It is a plain
// function pointer, so a lambda put here cannot capture anything.
void (*g_duringCall)() = nullptr;

// Turns a call of any form into one comparable entry. Everything is copied, so the checks made
// after the callback returned do not depend on the client's buffers.
CallRecord Record(int form, RTS_RESULT result, const NODEADDRESS& address, const void* pInfo, RTS_UI16 version,
                  RTS_UI8 type, void* user, RTS_UI32 last) {
  CallRecord c;
  c.form = form;
  c.result = result;
  const RTS_UI8* words = reinterpret_cast<const RTS_UI8*>(address.address);
  // The length counts words, hence the factor 2. A length above MAX_NODEADDR_LEN is recorded as an
  // empty address, so a wrong length shows up as a mismatch and does not read past the array.
  c.address.assign(words, words + 2 * (address.nLength <= MAX_NODEADDR_LEN ? address.nLength : 0));
  c.record = pInfo != nullptr;
  // The full buffer size is copied whatever the record's real length, so the client must pass a
  // buffer of NSCLIENT_MAX_RECORD_SIZE bytes. For a null record the bytes stay empty.
  if (pInfo)
    c.bytes.assign(static_cast<const RTS_UI8*>(pInfo), static_cast<const RTS_UI8*>(pInfo) + NSCLIENT_MAX_RECORD_SIZE);
  c.version = version;
  c.interfaceType = type;
  c.user = user;
  c.last = last;
  return c;
}
// Forms 1 and 2 have no interface type parameter, so 0 is recorded for it. The call is stored
// before g_duringCall runs, which keeps g_calls in the order in which calls began, even when the
// hook causes another one.
void OnForm1(RTS_RESULT r, NODEADDRESS a, const NSNODEINFO* p, RTS_UI16 v, void* u, RTS_UI32 last) {
  g_calls.push_back(Record(1, r, a, p, v, 0, u, last));
  if (g_duringCall) g_duringCall();
}
void OnForm2(RTS_RESULT r, NODEADDRESS a, const NSNODEINFO2* p, RTS_UI16 v, void* u, RTS_UI32 last) {
  g_calls.push_back(Record(2, r, a, p, v, 0, u, last));
  if (g_duringCall) g_duringCall();
}
void OnForm3(RTS_RESULT r, NODEADDRESS a, const NSNODEINFO3* p, RTS_UI16 v, RTS_UI8 t, void* u, RTS_UI32 last) {
  g_calls.push_back(Record(3, r, a, p, v, t, u, last));
  if (g_duringCall) g_duringCall();
}

// Time stands still unless a test moves it, so timeouts can be checked to the millisecond without
// waiting.
RTS_UI32 g_now = 0;
RTS_UI32 FakeMs() { return g_now; }

// The UTF-16 text of that many characters and its terminator at an offset.
std::u16string Text(const Bytes& b, size_t at, size_t length) {
  std::u16string s;
  // The loop runs one step past the length to take in the terminator too. The expected text
  // therefore has to go through Terminated, or the two differ in length.
  for (size_t i = 0; i <= length; i++) s.push_back(static_cast<char16_t>(U16(b, at + 2 * i)));
  return s;
}
std::u16string Terminated(const std::u16string& s) { return s + u'\0'; }

// A UTF-16 literal as the runtime's wide text.
const RTS_WCHAR* W(const char16_t* text) { return reinterpret_cast<const RTS_WCHAR*>(text); }

// Distinct values that serve as marks: User(1) is 0x1001. The callbacks here store them without
// following them.
void* User(int n) { return reinterpret_cast<void*>(static_cast<RTS_UINTPTR>(0x1000 + n)); }

// Gives each test a fresh runtime on the recording network. Arrive sends an answer the whole way
// through driver and router, while Hand calls the client's receiver directly and so shows the
// result code, which the router path does not return here.
class NameClient : public DeviceTest {
 protected:
  // The configuration file and the clock must be in place before the runtime is built, since the
  // components start up inside its constructor. The own server is left out by default, because it
  // would answer broadcasts and add calls.
  void Start(const std::string& config = "", bool withServer = false) {
    device_.writeConfig("[CmpNameServiceClient]\n" + config);
    g_calls.clear();
    g_duringCall = nullptr;
    // Starting well above 0 keeps creation times distinct from a zeroed field.
    g_now = 100000;
    g_pfNSClientGetMs = FakeMs;
    std::vector<CMP_STATIC_ENTRY> rows = {CMP_ROW(CmpMemPool),          CMP_ROW(CmpSettings), CMP_ROW(CmpLog),
                                          CMP_ROW(CmpChecksum),         CMP_ROW(CmpEventMgr), CMP_ROW(CmpRouter),
                                          CMP_ROW(CmpNameServiceClient)};
    if (withServer) {
      rows.push_back(CMP_ROW(SysTarget));
      rows.push_back(CMP_ROW(CmpNameServiceServer));
    }
    // The new runtime is built before the assignment destroys an old one. A test that calls Start
    // again must reset rt_ first, or two runtimes would exist at once.
    rt_ = std::make_unique<CMTestRuntime>(rows, TestDevice::kConfigFile, 0);
    ASSERT_EQ(rt_->result(), ERR_OK);
    // The network registers with the running router, so this has to follow the start of the
    // runtime. The Take after it drops anything recorded so far, and tests begin with an empty
    // record.
    ASSERT_EQ(NsTestNet().Register(), ERR_OK);
    NsTestNet().Take();
  }
  void TearDown() override {
    // The runtime goes down while the fake clock is still in place. After that the real clock is
    // put back, because the pointer is global and would otherwise carry over into later tests.
    rt_.reset();
    g_pfNSClientGetMs = SysTimeGetMs;
  }

  // The id of the request the client sent last (its payload's bytes 4-7).
  RTS_UI32 LastRequestId() {
    const std::vector<NsSent> sent = NsTestNet().Take();
    EXPECT_FALSE(sent.empty());
    return sent.empty() ? 0 : U32(sent.back().payload, NS_OFS_REQUEST_ID);
  }
  // An answer arriving from a node of that address, for this node.
  void Arrive(const Bytes& answer, const Bytes& from = kNsPeer) {
    NsTestNet().Receive(NsPacket(kNsOwn, from, ROUTER_SERVICE_NAME_ANSWER, answer));
  }
  // The client's answer to an answer handed to it directly.
  RTS_RESULT Hand(const Bytes& answer, const Bytes& from = kNsPeer) {
    // The address length is given in words, so the two bytes {0x01, 0x05} make length 1. The
    // address points into the caller's bytes, which live until the call is over.
    const ROUTER_ADDRESS sender = {AT_ABSOLUTE, 0, static_cast<RTS_UI32>(from.size() / 2),
                                   reinterpret_cast<const RTS_UI16*>(from.data())};
    return NSClientHandleData(nullptr, NsTestNet().Handle(), ROUTER_SERVICE_NAME_ANSWER, 0, sender, {}, answer.data(),
                              static_cast<RTS_UI32>(answer.size()), 0);
  }

  std::unique_ptr<CMTestRuntime> rt_;
};

TEST_F(NameClient, RequestsGoOutAsBroadcastsOrToTheNodeAsked) {
  Start();
  ASSERT_EQ(NSResolveByName(W(u"Kessel"), 0, 0, User(1), OnForm1, nullptr, nullptr), ERR_OK);
  std::vector<NsSent> sent = NsTestNet().Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].broadcast);
  EXPECT_TRUE(sent[0].to.empty());
  EXPECT_TRUE(sent[0].receiver.empty());
  EXPECT_EQ(sent[0].sender, kNsOwn);
  EXPECT_EQ(sent[0].service, ROUTER_SERVICE_NAME_REQUEST);
  const Bytes& byName = sent[0].payload;
  // Seven UTF-16 units, the six letters of "Kessel" and the terminator, make the 14 bytes.
  ASSERT_EQ(byName.size(), NS_HEADER_SIZE + 14);
  EXPECT_EQ(U16(byName, NS_OFS_PACKAGE_TYPE), NS_PACKAGE_RESOLVE_NAME);
  EXPECT_EQ(U16(byName, NS_OFS_VERSION), NS_VERSION_400);
  EXPECT_EQ(Text(byName, NS_HEADER_SIZE, 6), Terminated(u"Kessel"));
  const RTS_UI32 firstId = U32(byName, NS_OFS_REQUEST_ID);

  ASSERT_EQ(NSResolveAll(0, User(2), nullptr, OnForm2, nullptr), ERR_OK);
  sent = NsTestNet().Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].broadcast);
  const Bytes& all = sent[0].payload;
  ASSERT_EQ(all.size(), NS_HEADER_SIZE);
  EXPECT_EQ(U16(all, NS_OFS_PACKAGE_TYPE), NS_PACKAGE_IDENTIFY);
  EXPECT_EQ(U16(all, NS_OFS_VERSION), NS_VERSION_400);
  // Ids count up by one per request, whatever its kind. That is what lets answers to several open
  // requests be told apart.
  EXPECT_EQ(U32(all, NS_OFS_REQUEST_ID), firstId + 1);

  // A peer of the UDP network by its driver address: to its node address.
  NET_ADDRESS peer = {};
  peer.nLength = 2;
  peer.address[0] = kNsPeer[0];
  peer.address[1] = kNsPeer[1];
  // The driver address is turned into a node address with the help of the interface's bits, so the
  // packet goes to that one node and is no broadcast.
  ASSERT_EQ(NSResolveByAddress(NETIF_TYPE_UDP, 0, NS_TEST_BITS, &peer, 0, User(3), nullptr, nullptr, OnForm3), ERR_OK);
  sent = NsTestNet().Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].broadcast);
  EXPECT_EQ(sent[0].to, kNsPeer);
  EXPECT_EQ(sent[0].receiver, kNsPeer);
  EXPECT_EQ(U16(sent[0].payload, NS_OFS_PACKAGE_TYPE), NS_PACKAGE_IDENTIFY);
  // None of the three has been answered, so all are still open.
  EXPECT_EQ(NSClientRequestCount(), 3);
  // A driver address of length 0 takes its length from the bits.
  peer.nLength = 0;
  ASSERT_EQ(NSResolveByAddress(NETIF_TYPE_UDP, 0, NS_TEST_BITS, &peer, 0, User(4), OnForm1, nullptr, nullptr), ERR_OK);
  EXPECT_EQ(NsTestNet().Take().at(0).to, kNsPeer);
  // Bits that are not the interface's give no node address.
  EXPECT_EQ(NSResolveByAddress(NETIF_TYPE_UDP, 0, 24, &peer, 0, User(5), OnForm1, nullptr, nullptr), ERR_FAILED);
  // Failures are reported through the return value alone; a request that was refused does not
  // reach its callback.
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(NameClient, ArgumentsARequestCannotBeMadeOf) {
  Start();
  // Without a callback of any form there would be nobody to report to, so the request is refused
  // before anything else matters.
  EXPECT_EQ(NSResolveAll(0, User(1), nullptr, nullptr, nullptr), ERR_PARAMETER);
  EXPECT_EQ(NSResolveByName(nullptr, 0, 0, User(1), OnForm1, nullptr, nullptr), ERR_PARAMETER);
  // A name that does not fit a router packet between addresses of 15 words.
  std::u16string longest((512 - 36 - NS_HEADER_SIZE) / 2 - 1, u'x');
  EXPECT_EQ(NSResolveByName(W(longest.c_str()), 0, 0, User(1), OnForm1, nullptr, nullptr), ERR_OK);
  longest.push_back(u'x');
  // The 234th character needs 470 bytes where 468 are left. This is ERR_FAILED and not
  // ERR_PARAMETER, as the name is valid in itself but cannot be sent.
  EXPECT_EQ(NSResolveByName(W(longest.c_str()), 0, 0, User(1), OnForm1, nullptr, nullptr), ERR_FAILED);
  EXPECT_EQ(NSClientRequestCount(), 1);
}

TEST_F(NameClient, WithoutARouterNoRequestIsMade) {
  device_.writeConfig("[CmpNameServiceClient]\n");
  // Built by hand because Start includes the router and registers a network with it.
  CMTestRuntime rt({CMP_ROW(CmpMemPool), CMP_ROW(CmpSettings), CMP_ROW(CmpLog), CMP_ROW(CmpNameServiceClient)},
                   TestDevice::kConfigFile, 0);
  ASSERT_EQ(rt.result(), ERR_OK);
  EXPECT_EQ(NSResolveAll(0, User(1), OnForm1, nullptr, nullptr), ERR_FAILED);
  EXPECT_EQ(NSResolveByName(W(u"Kessel"), 0, 0, User(1), OnForm1, nullptr, nullptr), ERR_FAILED);
  // Even the request for the own node, which sends nothing, fails without a router.
  EXPECT_EQ(NSResolveByAddress(0, NSCLIENT_FLAG_OWN_NODE, 0, nullptr, 0, User(1), OnForm1, nullptr, nullptr),
            ERR_FAILED);
  // A failed request must not stay behind in the list, or it would later produce a timeout call.
  EXPECT_EQ(NSClientRequestCount(), 0);
}

// The checks every answer passes, as a table: what NSClientHandleData
// answers and whether the request's callback is called, with which version.
TEST_F(NameClient, AnswersAreCheckedBeforeAnyCall) {
  Start();
  // A resolve-all request stays open after an answer, so this one serves every row of the table.
  // The clock is not moved, so it cannot time out in between.
  ASSERT_EQ(NSResolveAll(3600000, User(1), nullptr, nullptr, OnForm3), ERR_OK);
  const RTS_UI32 id = LastRequestId();
  auto answerOf = [id](RTS_UI16 version, RTS_UI16 layout = 0) {
    AnswerFields s;
    s.version = version;
    s.layout = layout;
    s.id = id;
    return s;
  };
  // Takes the bytes by value and returns the changed copy, so the valid answer stays intact for
  // the other rows.
  auto with = [](Bytes b, size_t at, RTS_UI8 value) {
    b.at(at) = value;
    return b;
  };
  const Bytes v400 = answerOf(NS_VERSION_400).Encode();
  const Bytes v101 = answerOf(NS_VERSION_101).Encode();
  Bytes tooLong = v400;
  tooLong.push_back(0);
  // The length field matches the 32 bytes really present, so the answer can be refused for nothing
  // but its 16-word parent. The next one, with 15 words, is the longest parent accepted.
  Bytes sixteenWords = [&] {
    AnswerFields s = answerOf(NS_VERSION_400);
    s.parent.assign(32, 0x11);
    return s.Encode();
  }();
  Bytes fifteenWords = [&] {
    AnswerFields s = answerOf(NS_VERSION_400);
    s.parent.assign(30, 0x11);
    return s.Encode();
  }();
  // The node name's terminator "Kessel" at 48 + 12.
  const Bytes nodeUnterminated = with(v400, NS_FIXED_SIZE_400 + 12, 'x');
  // The answer ends with the serial number's terminator and two bytes of vendor data, so the
  // terminator is the third byte from the end.
  const Bytes serialUnterminated = with(v400, v400.size() - 3, 'x');
  // The node name takes 14 bytes after the fixed part and "Regler" another 12, so its terminator
  // starts here.
  const Bytes deviceUnterminated101 = with(v101, NS101_FIXED_SIZE + 14 + 12, 'x');
  struct Case {
    const char* what;
    Bytes answer;
    RTS_RESULT result;
    RTS_UI16 reported;  // 0: no call
  } cases[] = {
      {"version 0x400", v400, ERR_OK, NS_VERSION_400},
      {"version 0x101", v101, ERR_OK, NS_VERSION_101},
      {"version 0x102", answerOf(NS_VERSION_102).Encode(), ERR_OK, NS_VERSION_102},
      {"version 0x103", answerOf(NS_VERSION_103).Encode(), ERR_OK, NS_VERSION_103},
      {"0x201 is 0x102", answerOf(NS_VERSION_ALIAS_102, NS_VERSION_102).Encode(), ERR_OK, NS_VERSION_102},
      {"0x301 is 0x103", answerOf(NS_VERSION_ALIAS_103, NS_VERSION_103).Encode(), ERR_OK, NS_VERSION_103},
      {"a parent of 15 words", fifteenWords, ERR_OK, NS_VERSION_400},
      {"one byte too many", tooLong, ERR_NET_PACKET_TOO_SHORT, 0},
      {"one byte short", Bytes(v400.begin(), v400.end() - 1), ERR_NET_PACKET_TOO_SHORT, 0},
      {"P = 16", sixteenWords, ERR_NET_PACKET_TOO_SHORT, 0},
      {"node name without terminator", nodeUnterminated, ERR_NET_PACKET_TOO_SHORT, 0},
      {"serial number without terminator", serialUnterminated, ERR_NET_PACKET_TOO_SHORT, 0},
      {"0x101: device name without terminator", deviceUnterminated101, ERR_NET_PACKET_TOO_SHORT, 0},
      {"reserved byte 39 not 0", with(v400, NS_OFS_RESERVED, 1), ERR_NET_PACKET_TOO_SHORT, 0},
      {"reserved byte 47 not 0", with(v400, NS_FIXED_SIZE_400 - 1, 1), ERR_NET_PACKET_TOO_SHORT, 0},
      {"package type 0xC281", with(v400, 0, 0x81), ERR_NET_SERVICE_NOT_HANDLED, 0},
      {"a request", with(v400, 0, 0x02), ERR_NET_SERVICE_NOT_HANDLED, 0},
      {"version 0x104", answerOf(0x0104, NS_VERSION_103).Encode(), ERR_NET_UNSUPPORTED_VERSION, 0},
      {"version 0x500", answerOf(0x0500, NS_VERSION_400).Encode(), ERR_NET_UNSUPPORTED_VERSION, 0},
      {"version 0x100", answerOf(0x0100, NS_VERSION_101).Encode(), ERR_NET_UNSUPPORTED_VERSION, 0},
      {"7 bytes", Bytes(v400.begin(), v400.begin() + 7), ERR_NET_PACKET_TOO_SHORT, 0},
      {"the header alone", Bytes(v400.begin(), v400.begin() + 8), ERR_NET_PACKET_TOO_SHORT, 0},
      {"0x400 below 50 bytes", Bytes(v400.begin(), v400.begin() + 49), ERR_NET_PACKET_TOO_SHORT, 0},
      {"0x101 below 24 bytes", Bytes(v101.begin(), v101.begin() + 23), ERR_NET_PACKET_TOO_SHORT, 0},
      {"a name's length beyond the answer", with(v400, NS_OFS_NODE_NAME_LENGTH + 1, 0x80), ERR_NET_PACKET_TOO_SHORT, 0},
      {"another request id", with(v400, NS_OFS_REQUEST_ID, static_cast<RTS_UI8>(id + 1)), ERR_OK, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_calls.clear();
    EXPECT_EQ(Hand(c.answer), c.result);
    // An answer with another request id is well formed but nobody waits for it: the result is
    // ERR_OK, yet no call is made. A refused answer makes no call either, and its error code is
    // the one sign of it.
    ASSERT_EQ(g_calls.size(), c.reported != 0 ? 1u : 0u);
    if (c.reported == 0) continue;
    EXPECT_EQ(g_calls[0].result, ERR_OK);
    EXPECT_EQ(g_calls[0].version, c.reported);
    // Resolve-all cannot know how many nodes will answer, so an answer is not marked as the last
    // call.
    EXPECT_EQ(g_calls[0].last, 0u);
    EXPECT_EQ(g_calls[0].user, User(1));
  }
  // Another service is not the client's.
  EXPECT_EQ(NSClientHandleData(nullptr, NsTestNet().Handle(), ROUTER_SERVICE_NAME_REQUEST, 0, {}, {}, v400.data(),
                               static_cast<RTS_UI32>(v400.size()), 0),
            ERR_NET_SERVICE_NOT_HANDLED);
  EXPECT_EQ(Hand({}), ERR_NET_PACKET_TOO_SHORT);
}

// An answer of version 0x400 in the three forms, and one of version 0x101
// widened to form 3.
TEST_F(NameClient, EachFormGetsItsRecord) {
  Start();
  ASSERT_EQ(NSResolveAllForm1(0, User(1), OnForm1), ERR_OK);
  const RTS_UI32 id1 = LastRequestId();
  ASSERT_EQ(NSResolveAllForm2(0, User(2), OnForm2), ERR_OK);
  const RTS_UI32 id2 = LastRequestId();
  ASSERT_EQ(NSResolveAllForm3(0, User(3), OnForm3), ERR_OK);
  const RTS_UI32 id3 = LastRequestId();
  AnswerFields a;
  a.parent = {0x12, 0x34};
  // Each request was made with another callback form, so the same answer content is written as
  // three different records, in the order of the ids.
  for (RTS_UI32 id : {id1, id2, id3}) {
    a.id = id;
    Arrive(a.Encode());
  }
  AnswerFields old;
  old.version = NS_VERSION_101;
  // The third request is still open after its first answer, so it can take this older one as a
  // fourth call.
  old.id = id3;
  Arrive(old.Encode());
  ASSERT_EQ(g_calls.size(), 4u);
  for (const CallRecord& c : g_calls) {
    EXPECT_EQ(c.address, kNsPeer);
    EXPECT_EQ(c.result, ERR_OK);
    EXPECT_EQ(c.last, 0u);
  }

  const Bytes& r1 = g_calls[0].bytes;
  EXPECT_EQ(g_calls[0].form, 1);
  EXPECT_EQ(g_calls[0].version, NS_VERSION_400);
  NSNODEINFO info1;
  // The record is copied into a struct because the byte vector is not a properly typed object to
  // read the fields from.
  memcpy(&info1, r1.data(), sizeof info1);
  EXPECT_EQ(info1.ulDeviceId, 0x56789ABCu);
  EXPECT_EQ(info1.usMaxChannels, 7u);
  EXPECT_EQ(info1.byIntelByteOrder, 1u);
  EXPECT_EQ(info1.usParentAddressLength, 1u);
  EXPECT_EQ(info1.usNodeNameLength, 6u);
  EXPECT_EQ(info1.usDeviceNameLength, 6u);
  EXPECT_EQ(Bytes(r1.begin() + NSNODEINFO_FIXED_SIZE, r1.begin() + NSNODEINFO_FIXED_SIZE + 2), a.parent);
  EXPECT_EQ(Text(r1, NSNODEINFO_FIXED_SIZE + 2, 6), Terminated(u"Kessel"));
  // The parent takes 2 bytes and "Kessel" with its terminator 14, so the device name starts at 16.
  // Form 1 ends with it and carries no vendor name.
  EXPECT_EQ(Text(r1, NSNODEINFO_FIXED_SIZE + 16, 6), Terminated(u"Regler"));

  const Bytes& r2 = g_calls[1].bytes;
  EXPECT_EQ(g_calls[1].form, 2);
  NSNODEINFO2 info2;
  memcpy(&info2, r2.data(), sizeof info2);
  EXPECT_EQ(info2.usVendorNameLength, 4u);
  EXPECT_EQ(info2.ulTargetType, 0x1234u);
  EXPECT_EQ(info2.ulTargetId, 0x56789ABCu);
  EXPECT_EQ(info2.ulTargetVersion, 0x03050F00u);
  // 2 bytes of parent and two names of 14 bytes each come before the vendor name.
  EXPECT_EQ(Text(r2, NSNODEINFO2_FIXED_SIZE + 2 + 28, 4), Terminated(u"Werk"));

  const Bytes& r3 = g_calls[2].bytes;
  EXPECT_EQ(g_calls[2].form, 3);
  EXPECT_EQ(g_calls[2].interfaceType, NETIF_TYPE_UDP);
  NSNODEINFO3 info3;
  memcpy(&info3, r3.data(), sizeof info3);
  EXPECT_EQ(info3.info.usNodeNameLength, 6u);
  EXPECT_EQ(info3.ulCommunicationMode, 1u);
  EXPECT_EQ(info3.bySerialNumberLength, 7u);
  EXPECT_EQ(info3.byVendorDataLength, 2u);
  EXPECT_EQ(info3.byInterfaceType, NETIF_TYPE_UDP);
  const size_t serialAt = NSNODEINFO3_FIXED_SIZE + 2 + 14 + 14 + 10;
  // The explicit length of 8 keeps the terminator in the expected string; without it the string
  // would end at the 7 visible characters.
  EXPECT_EQ(std::string(r3.begin() + serialAt, r3.begin() + serialAt + 8), std::string("SN-4711\0", 8));
  EXPECT_EQ(Bytes(r3.begin() + serialAt + 8, r3.begin() + serialAt + 10), a.vendorData);

  // Widened: the missing fields 0, an empty vendor name and serial number.
  const Bytes& w = g_calls[3].bytes;
  // The callback is told the version of the answer, not that of the record's form. This is how a
  // receiver can tell that the zero fields were missing from the answer.
  EXPECT_EQ(g_calls[3].version, NS_VERSION_101);
  NSNODEINFO3 wide;
  memcpy(&wide, w.data(), sizeof wide);
  EXPECT_EQ(wide.info.ulTargetId, 0x56789ABCu);
  EXPECT_EQ(wide.info.ulTargetType, 0u);
  EXPECT_EQ(wide.info.ulTargetVersion, 0u);
  EXPECT_EQ(wide.info.usVendorNameLength, 0u);
  EXPECT_EQ(wide.ulCommunicationMode, 0u);
  EXPECT_EQ(wide.bySerialNumberLength, 0u);
  EXPECT_EQ(wide.byVendorDataLength, 0u);
  EXPECT_EQ(wide.byInterfaceType, 0u);
  EXPECT_EQ(Text(w, NSNODEINFO3_FIXED_SIZE, 6), Terminated(u"Kessel"));
  EXPECT_EQ(Text(w, NSNODEINFO3_FIXED_SIZE + 14, 6), Terminated(u"Regler"));
  // Without a parent the two names fill the first 28 bytes. Even an empty text keeps its
  // terminator, so two zero bytes follow for the vendor name and one at 30 for the serial number.
  EXPECT_EQ(U16(w, NSNODEINFO3_FIXED_SIZE + 28), 0u);  // the empty vendor name
  EXPECT_EQ(w.at(NSNODEINFO3_FIXED_SIZE + 30), 0u);    // the empty serial number
}

// A resolve-all request with the default timeout: one call per answering
// node, then, once 10 s passed, the timeout call as the last one.
TEST_F(NameClient, ResolveAllCallsOncePerNodeThenTimesOut) {
  Start();
  // A timeout of 0 selects the default, which is 10000 ms when the configuration sets none.
  ASSERT_EQ(NSResolveAll(0, User(7), nullptr, OnForm2, nullptr), ERR_OK);
  const RTS_UI32 start = g_now;
  AnswerFields a;
  a.id = LastRequestId();
  Arrive(a.Encode(), {0x01, 0x05});
  a.node = u"Zweiter";
  Arrive(a.Encode(), {0x01, 0x06});
  // The router hands the answer's sender on: its node address.
  NsTestNet().Receive(NsPacket(kNsOwn, {0x01, 0x07}, ROUTER_SERVICE_NAME_ANSWER, a.Encode()), {0x01, 0x07});
  ASSERT_EQ(g_calls.size(), 3u);
  EXPECT_EQ(g_calls[0].address, Bytes({0x01, 0x05}));
  EXPECT_EQ(g_calls[1].address, Bytes({0x01, 0x06}));
  EXPECT_EQ(g_calls[2].address, Bytes({0x01, 0x07}));
  for (const CallRecord& c : g_calls) EXPECT_EQ(c.last, 0u);

  // A request is over when more than its timeout has passed, not when the time is just reached.
  // Several cycles at exactly 10000 ms therefore change nothing.
  g_now = start + 10000;
  rt_->cycle(3);
  EXPECT_EQ(g_calls.size(), 3u) << "not before 10 s passed";
  g_now = start + 10001;
  rt_->cycle();
  ASSERT_EQ(g_calls.size(), 4u);
  const CallRecord& end = g_calls[3];
  // The timeout call has no answer behind it, so address, record and version are empty. A callback
  // must look at the result before it uses the record.
  EXPECT_EQ(end.result, ERR_TIMEOUT);
  EXPECT_TRUE(end.address.empty());
  EXPECT_FALSE(end.record);
  EXPECT_EQ(end.version, 0u);
  EXPECT_EQ(end.last, 1u);
  EXPECT_EQ(end.user, User(7));
  // Nothing after the last call.
  Arrive(a.Encode());
  g_now += 100000;
  rt_->cycle(3);
  EXPECT_EQ(g_calls.size(), 4u);
  EXPECT_EQ(NSClientRequestCount(), 0);
}

TEST_F(NameClient, OneRequestTimesOutPerCycle) {
  Start();
  for (int i = 0; i < 3; i++) ASSERT_EQ(NSResolveAll(1000, User(i), OnForm1, nullptr, nullptr), ERR_OK);
  // All three are overdue at once, yet each cycle ends just one of them. With many expired
  // requests the later callbacks are delayed by as many cycles.
  g_now += 1001;
  for (size_t cycles = 1; cycles <= 3; cycles++) {
    rt_->cycle();
    EXPECT_EQ(g_calls.size(), cycles);
  }
  for (const CallRecord& c : g_calls) EXPECT_EQ(c.result, ERR_TIMEOUT);
}

TEST_F(NameClient, ResolveByNameWithFirstAnswerEndsAtTheFirstAnswer) {
  Start();
  // The 1 asks for the first answer only. That answer is then delivered with the last flag set,
  // and the request is removed.
  ASSERT_EQ(NSResolveByNameForm3(W(u"Kessel"), 0, 1, User(1), OnForm3), ERR_OK);
  AnswerFields a;
  a.id = LastRequestId();
  Arrive(a.Encode());
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].last, 1u);
  EXPECT_EQ(NSClientRequestCount(), 0);
  Arrive(a.Encode(), {0x01, 0x06});
  g_now += 20000;
  rt_->cycle(3);
  EXPECT_EQ(g_calls.size(), 1u) << "no second answer and no timeout";

  // Without the flag the request waits for further answers until its time
  // is up.
  ASSERT_EQ(NSResolveByNameForm1(W(u"Kessel"), OnForm1, User(2)), ERR_OK);
  a.id = LastRequestId();
  Arrive(a.Encode());
  Arrive(a.Encode(), {0x01, 0x06});
  g_now += 10001;
  rt_->cycle();
  // The list was not cleared, so entry 0 is the call from the first part; two answers and the
  // timeout follow it.
  ASSERT_EQ(g_calls.size(), 4u);
  EXPECT_EQ(g_calls[1].last, 0u);
  EXPECT_EQ(g_calls[2].last, 0u);
  EXPECT_EQ(g_calls[3].result, ERR_TIMEOUT);
}

TEST_F(NameClient, TheEightyFirstRequestFindsTheListFull) {
  Start();
  for (int i = 0; i < NSCLIENT_MAX_REQUESTS; i++)
    ASSERT_EQ(NSResolveAll(0, User(i), OnForm1, nullptr, nullptr), ERR_OK) << i;
  NsTestNet().Take();
  EXPECT_EQ(NSResolveAll(0, User(80), OnForm1, nullptr, nullptr), ERR_NS_REQUEST_LIST_FULL);
  EXPECT_EQ(NSResolveByName(W(u"Kessel"), 0, 0, User(80), OnForm1, nullptr, nullptr), ERR_NS_REQUEST_LIST_FULL);
  // The full list is noticed before the packet goes out; otherwise answers would arrive for a
  // request that nobody keeps.
  EXPECT_TRUE(NsTestNet().Take().empty()) << "nothing sent";
  // A request that ends makes room.
  g_now += 10001;
  rt_->cycle();
  EXPECT_EQ(NSResolveAll(0, User(81), OnForm1, nullptr, nullptr), ERR_OK);
}

TEST_F(NameClient, ScanTimeSecondsGivesTheDefaultTimeout) {
  // 1 and 100 are taken as seconds. 0, -5, 101, 150 and a missing entry fall back to 10000 ms;
  // values out of range are not cut to the nearest limit.
  const struct {
    const char* value;
    RTS_UI32 ms;
  } cases[] = {{"", 10000}, {"0", 10000}, {"150", 10000}, {"101", 10000}, {"-5", 10000}, {"100", 100000}, {"1", 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // An empty value leaves the setting out altogether, so this row covers a missing entry.
    Start(c.value[0] ? std::string("ScanTimeSeconds=") + c.value + "\n" : "");
    EXPECT_EQ(NSClientDefaultTimeout(), c.ms);
    ASSERT_EQ(NSResolveAll(0, User(1), OnForm1, nullptr, nullptr), ERR_OK);
    // At exactly the timeout there must be no call yet, and one millisecond later there must be
    // one. This proves that the request uses the configured value and does not merely report it.
    g_now += c.ms;
    rt_->cycle();
    EXPECT_TRUE(g_calls.empty());
    g_now += 1;
    rt_->cycle();
    EXPECT_EQ(g_calls.size(), 1u);
    // Ends this runtime before the next round builds another one with a different configuration.
    rt_.reset();
  }
}

// Forms 2 and 3 of an answer whose parent is given relative to the
// answering node: the parent becomes the sender's address without the
// relative part, however long, and the names stay as they were.
TEST_F(NameClient, ARelativeParentIsTakenFromTheSendersAddress) {
  Start();
  ASSERT_EQ(NSResolveAllForm3(0, User(1), OnForm3), ERR_OK);
  const RTS_UI32 id3 = LastRequestId();
  ASSERT_EQ(NSResolveAllForm2(0, User(2), OnForm2), ERR_OK);
  const RTS_UI32 id2 = LastRequestId();
  ASSERT_EQ(NSResolveAllForm1(0, User(3), OnForm1), ERR_OK);
  const RTS_UI32 id1 = LastRequestId();
  AnswerFields a;
  a.version = NS_VERSION_103;
  // These two bytes differ from the sender's address, so a record that still shows the answer's
  // own parent is easy to recognise.
  a.parent = {0xAA, 0xBB};
  a.relative = 1;
  // The sender: four words, so the parent is its first three.
  const Bytes sender = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0x01, 0x05};
  const Bytes parent(sender.begin(), sender.begin() + 6);
  for (RTS_UI32 id : {id3, id2, id1}) {
    a.id = id;
    EXPECT_EQ(Hand(a.Encode(), sender), ERR_OK);
  }
  ASSERT_EQ(g_calls.size(), 3u);
  const Bytes& r3 = g_calls[0].bytes;
  NSNODEINFO3 info3;
  memcpy(&info3, r3.data(), sizeof info3);
  // Four words of sender address less one relative word leave three. The relative length becomes
  // 0, which shows the receiver that the parent is now complete.
  EXPECT_EQ(info3.info.usParentAddressLength, 3u);
  EXPECT_EQ(info3.info.byRelativeLength, 0u);
  EXPECT_EQ(Bytes(r3.begin() + NSNODEINFO3_FIXED_SIZE, r3.begin() + NSNODEINFO3_FIXED_SIZE + 6), parent);
  // The parent grew from 2 to 6 bytes, so the names must move back by 4: they start at 6, 20 and
  // 34, and the serial number at 44. Overwriting the parent in place would destroy the node name.
  EXPECT_EQ(Text(r3, NSNODEINFO3_FIXED_SIZE + 6, 6), Terminated(u"Kessel"));
  EXPECT_EQ(Text(r3, NSNODEINFO3_FIXED_SIZE + 20, 6), Terminated(u"Regler"));
  EXPECT_EQ(Text(r3, NSNODEINFO3_FIXED_SIZE + 34, 4), Terminated(u"Werk"));
  EXPECT_EQ(r3.at(NSNODEINFO3_FIXED_SIZE + 44), 0u);  // the empty serial number
  const Bytes& r2 = g_calls[1].bytes;
  NSNODEINFO2 info2;
  memcpy(&info2, r2.data(), sizeof info2);
  EXPECT_EQ(info2.usParentAddressLength, 3u);
  EXPECT_EQ(Text(r2, NSNODEINFO2_FIXED_SIZE + 6, 6), Terminated(u"Kessel"));
  EXPECT_EQ(Text(r2, NSNODEINFO2_FIXED_SIZE + 34, 4), Terminated(u"Werk"));
  // Form 1 keeps the answer's parent and reports no relative length.
  const Bytes& r1 = g_calls[2].bytes;
  NSNODEINFO info1;
  memcpy(&info1, r1.data(), sizeof info1);
  EXPECT_EQ(info1.usParentAddressLength, 1u);
  EXPECT_EQ(info1.byRelativeLength, 0u);
  EXPECT_EQ(Bytes(r1.begin() + NSNODEINFO_FIXED_SIZE, r1.begin() + NSNODEINFO_FIXED_SIZE + 2), a.parent);

  // A replacement of more than 13 words, or of none, keeps the answer's.
  g_calls.clear();
  // 15 words less one relative word would be 14, one more than a replacement may have, so the
  // answer's parent is kept.
  const Bytes fifteen(30, 0x21);
  a.id = id3;
  EXPECT_EQ(Hand(a.Encode(), fifteen), ERR_OK);
  // Taking 4 words from a sender of 4 leaves none, so again nothing is replaced.
  a.relative = 4;
  EXPECT_EQ(Hand(a.Encode(), sender), ERR_OK);
  ASSERT_EQ(g_calls.size(), 2u);
  for (const CallRecord& c : g_calls) {
    NSNODEINFO3 info;
    memcpy(&info, c.bytes.data(), sizeof info);
    EXPECT_EQ(info.info.usParentAddressLength, 1u);
    // The relative length stays in the record here, so a receiver can see that the parent still
    // has to be completed.
    EXPECT_NE(info.info.byRelativeLength, 0u);
  }
}

TEST_F(NameClient, AnAnswerByAddressEndsTheRequest) {
  Start();
  NET_ADDRESS peer = {};
  peer.nLength = 2;
  peer.address[0] = kNsPeer[0];
  peer.address[1] = kNsPeer[1];
  ASSERT_EQ(NSResolveByAddress(NETIF_TYPE_UDP, 0, NS_TEST_BITS, &peer, 0, User(1), OnForm1, nullptr, nullptr), ERR_OK);
  AnswerFields a;
  a.id = LastRequestId();
  Arrive(a.Encode());
  ASSERT_EQ(g_calls.size(), 1u);
  // Just one node was asked, so its answer is the last call although the request was made without
  // a first-answer flag.
  EXPECT_EQ(g_calls[0].last, 1u);
  EXPECT_EQ(g_calls[0].address, kNsPeer);
  EXPECT_EQ(NSClientRequestCount(), 0);

  // A request whose send fails is not listed, and never called.
  NsTestNet().Answer(ERR_FAILED);
  EXPECT_EQ(NSResolveByAddress(NETIF_TYPE_UDP, 0, NS_TEST_BITS, &peer, 0, User(2), OnForm1, nullptr, nullptr),
            ERR_FAILED);
  EXPECT_EQ(NSClientRequestCount(), 0);
}

// Interface type 0 with NSCLIENT_FLAG_OWN_NODE: this node at once, nothing
// sent; without the flag a request to this node, which its own server
// answers.
TEST_F(NameClient, ThisNodeByAddress) {
  Start("", true);
  // The callback has already run when this returns, so a caller must have its user data ready
  // before the call.
  ASSERT_EQ(NSResolveByAddress(0, NSCLIENT_FLAG_OWN_NODE, 0, nullptr, 0, User(1), nullptr, nullptr, OnForm3), ERR_OK);
  EXPECT_TRUE(NsTestNet().Take().empty());
  ASSERT_EQ(g_calls.size(), 1u);
  const CallRecord& now = g_calls[0];
  EXPECT_EQ(now.result, ERR_OK);
  EXPECT_EQ(now.address, kNsOwn);
  // The record is not taken from an answer: its fields are zero and the version is reported as
  // 0x101. The address is the one useful piece of information in it.
  EXPECT_EQ(now.version, NS_VERSION_101);
  EXPECT_EQ(now.last, 1u);
  ASSERT_TRUE(now.record);
  for (size_t i = 0; i < NSNODEINFO3_FIXED_SIZE + 5; i++) EXPECT_EQ(now.bytes[i], 0u) << i;
  EXPECT_EQ(NSClientRequestCount(), 0);

  g_calls.clear();
  ASSERT_EQ(NSResolveByAddress(0, 0, 0, nullptr, 0, User(2), nullptr, nullptr, OnForm3), ERR_OK);
  ASSERT_EQ(g_calls.size(), 1u);
  // The version tells the two ways apart: 0x400 comes from the server's real answer. That answer
  // too arrives before the request function returns.
  EXPECT_EQ(g_calls[0].version, NS_VERSION_400);
  EXPECT_EQ(g_calls[0].address, kNsOwn);
  EXPECT_EQ(g_calls[0].last, 1u);
  EXPECT_TRUE(NsTestNet().Take().empty()) << "this node's request stays in this node";
}

// The own server answers this node's broadcast; the network gets it too.
TEST_F(NameClient, ResolveAllHearsThisNodeToo) {
  Start("", true);
  ASSERT_EQ(NSResolveAll(0, User(1), nullptr, nullptr, OnForm3), ERR_OK);
  // One packet still goes out to the network, so the local answer does not replace the broadcast.
  EXPECT_EQ(NsTestNet().Take().size(), 1u);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].address, kNsOwn);
  // Other nodes may still answer, so this node's own answer does not end the request.
  EXPECT_EQ(g_calls[0].last, 0u);
  EXPECT_EQ(g_calls[0].interfaceType, 0u) << "received on no interface";
}

TEST_F(NameClient, NSSetRequestTimeoutMovesTheEnd) {
  Start();
  ASSERT_EQ(NSResolveAll(60000, User(1), OnForm1, nullptr, nullptr), ERR_OK);
  // Requests are found by their user value. No request was made with this one, so nothing is
  // changed.
  EXPECT_EQ(NSSetRequestTimeout(50, User(9)), ERR_NO_OBJECT);
  g_now += 30000;
  // The 50 ms count from now and not from the creation 30000 ms ago. Otherwise the request would
  // already be overdue in the first cycle below.
  EXPECT_EQ(NSSetRequestTimeout(50, User(1)), ERR_OK);
  g_now += 50;
  rt_->cycle();
  EXPECT_TRUE(g_calls.empty());
  g_now += 1;
  rt_->cycle();
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].result, ERR_TIMEOUT);
}

// A request whose callback runs for an answer does not time out meanwhile:
// no call follows its last.
TEST_F(NameClient, NoCallFollowsTheLast) {
  Start();
  ASSERT_EQ(NSResolveAll(1000, User(1), OnForm1, nullptr, nullptr), ERR_OK);
  AnswerFields a;
  a.id = LastRequestId();
  // Static, because the lambda must convert to a plain function pointer and so cannot capture the
  // runtime.
  static CMTestRuntime* s_rt;
  s_rt = rt_.get();
  g_duringCall = [] {
    // Clears itself first so that it runs once. The timeout's own callback would otherwise move
    // the clock and start a nested cycle again.
    g_duringCall = nullptr;
    g_now += 5000;  // the time is up while the answer's call runs
    // This cycle runs inside the answer's callback with the request 5000 ms old and a timeout of
    // 1000. If the client ended it here, its last call would come before the answer's call had
    // returned.
    s_rt->cycle();
  };
  Arrive(a.Encode());
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].result, ERR_OK);
  // The callback has returned, so the request may now end. It has been overdue all along and goes
  // in the very next cycle.
  rt_->cycle();
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[1].result, ERR_TIMEOUT);
  EXPECT_EQ(g_calls[1].last, 1u);
}

TEST_F(NameClient, AnAnswerForARequestOfUnknownKindIsDropped) {
  Start();
  ASSERT_EQ(NSResolveAll(0, User(1), OnForm1, nullptr, nullptr), ERR_OK);
  AnswerFields a;
  a.id = LastRequestId();
  // Changes the entry directly in the client's list, as the request functions cannot create such a
  // kind.
  NSClientRequestAt(0)->ulKind = 9;
  EXPECT_EQ(Hand(a.Encode()), ERR_OK);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(CMTestLogCount("Unhandled request type <type>9</type> in <file>CmpNameServiceClient.cpp</file>"), 1);
  // The answer is dropped but the request stays open, so its timeout can still end it.
  EXPECT_EQ(NSClientRequestCount(), 1);
  // The kind that reports the node asked rather than the sender.
  NSClientRequestAt(0)->ulKind = NSCLIENT_KIND_BY_ADDRESS_AS_TARGET;
  // The length counts words: two words are the four bytes copied next.
  NSClientRequestAt(0)->target.nLength = 2;
  memcpy(NSClientRequestAt(0)->target.address, "\x12\x34\x56\x78", 4);
  EXPECT_EQ(Hand(a.Encode()), ERR_OK);
  ASSERT_EQ(g_calls.size(), 1u);
  // The answer came from kNsPeer, so this address can only be the one stored in the request.
  EXPECT_EQ(g_calls[0].address, Bytes({0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(g_calls[0].last, 1u);
  // A removal outside the list is refused and logged.
  NSClientRemoveRequestAt(5);
  EXPECT_EQ(CMTestLogCount("Invalid index into the request list: tried to access index 5 from 0"), 1);
}

}  // namespace
