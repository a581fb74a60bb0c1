// The name service server: requests from a peer of the router's main
// network (a recording block driver) and the answers the router hands that
// driver, with the device identity of the target identity or of a stand-in
// that can hold what the target identity cannot.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "CMTestRuntime.h"
#include "CMUtils.h"
#include "CmpChecksum.h"
#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "CmpNameServiceServer.h"
#include "CmpNameServiceServerInternal.h"
#include "CmpRouter.h"
#include "CmpSettings.h"
#include "NameServiceTestNet.h"
#include "SysTarget.h"
#include "TestDevice.h"

namespace {

using Bytes = RouterBytes;

// Reads low byte first: the bytes 0x34 0x12 give 0x1234. The at() calls throw past the end, so a
// short answer fails the test instead of being read beyond its last byte.
RTS_UI16 U16(const Bytes& b, size_t at) { return static_cast<RTS_UI16>(b.at(at) | b.at(at + 1) << 8); }
// The low word comes first, so 44 33 22 11 reads as 0x11223344.
RTS_UI32 U32(const Bytes& b, size_t at) { return U16(b, at) | static_cast<RTS_UI32>(U16(b, at + 2)) << 16; }

// Only the low 16 bits of v are written, low byte first. Header relies on this when it passes the
// whole id and then id >> 16.
void PutU16(Bytes& b, RTS_UI32 v) {
  b.push_back(static_cast<RTS_UI8>(v));
  b.push_back(static_cast<RTS_UI8>(v >> 8));
}

// Builds the eight bytes every request here starts with: type, version, then the id as low and
// high word. The byte order matches what U16 and U32 read back.
Bytes Header(RTS_UI16 type, RTS_UI16 version, RTS_UI32 id) {
  Bytes b;
  PutU16(b, type);
  PutU16(b, version);
  PutU16(b, id);
  PutU16(b, id >> 16);
  return b;
}

// An identification is the bare header with nothing behind it, hence exactly 8 bytes.
Bytes Identify(RTS_UI16 version, RTS_UI32 id = 0x11223344) { return Header(NS_PACKAGE_IDENTIFY, version, id); }

// A request by name: the units as given (a terminator only when listed).
Bytes ByName(const std::u16string& units, RTS_UI16 version = NS_VERSION_400, RTS_UI32 id = 0x55667788) {
  // Each unit adds two bytes to the header: u"Kessel" makes 8 + 12 = 20 bytes, or 22 when the
  // caller lists the terminator.
  Bytes b = Header(NS_PACKAGE_RESOLVE_NAME, version, id);
  for (char16_t c : units) PutU16(b, c);
  return b;
}

// The UTF-16 text of that many characters at an offset of an answer.
std::u16string Text(const Bytes& b, size_t at, size_t length) {
  // The offset counts bytes while the length counts characters, so character i sits at at + 2 * i.
  // Zero units are kept, which lets tests compare terminators too.
  std::u16string s;
  for (size_t i = 0; i < length; i++) s.push_back(static_cast<char16_t>(U16(b, at + 2 * i)));
  return s;
}

// A device identity that answers as the target identity does, with texts
// of any length.
struct StandInIdentity {
  // The getters are plain function pointers without a context argument, so their texts have to be
  // static. They keep their values until UseStandIn sets them again.
  static inline std::u16string node, device, vendor;
  static inline std::string serial;

  // Follows the two-step length contract: a null buffer asks for the size, otherwise the text is
  // copied if it fits. Lengths count the terminator, so "Kessel" needs 7, and the needed length is
  // reported even when ERR_BUFFERSIZE is returned.
  static RTS_RESULT Answer(const std::u16string& text, RTS_WCHAR* pBuffer, RTS_I32* pnLength) {
    const RTS_I32 needed = static_cast<RTS_I32>(text.size()) + 1;
    if (pBuffer == nullptr) {
      *pnLength = needed;
      return ERR_OK;
    }
    // Must be worked out before the next line, because *pnLength brings in the room available and
    // takes out the length needed.
    const bool fits = *pnLength >= needed;
    *pnLength = needed;
    if (!fits) return ERR_BUFFERSIZE;
    // Runs one step past the last character so that the final round writes the terminator.
    for (size_t i = 0; i <= text.size(); i++) pBuffer[i] = i < text.size() ? text[i] : 0;
    return ERR_OK;
  }
  // The comma operator stores the value and then yields ERR_OK as the result.
  static RTS_RESULT Type(RTS_UI32* p) { return *p = 0x1234, ERR_OK; }
  static RTS_RESULT Id(RTS_UI32* p) { return *p = 0x56789ABC, ERR_OK; }
  static RTS_RESULT Version(RTS_UI32* p) { return *p = 0x03050F00, ERR_OK; }
  static RTS_RESULT Node(RTS_WCHAR* b, RTS_I32* n) { return Answer(node, b, n); }
  static RTS_RESULT Device(RTS_WCHAR* b, RTS_I32* n) { return Answer(device, b, n); }
  static RTS_RESULT Vendor(RTS_WCHAR* b, RTS_I32* n) { return Answer(vendor, b, n); }
  // Unlike Answer, this getter does not refuse a short buffer: the text is cut to the room given.
  // A null pp asks for the length, terminator included, so a serial number of 70 characters
  // reports 71.
  static RTS_RESULT Serial(char** pp, RTS_I32* pn) {
    const RTS_I32 needed = static_cast<RTS_I32>(serial.size()) + 1;
    if (pp == nullptr) {
      *pn = needed;
      return ERR_OK;
    }
    // Lowers the caller's room to what the text needs; a smaller room stays as it is and limits
    // the copy below.
    if (*pn > needed) *pn = needed;
    return CMUtlStrCpyTruncated(*pp, static_cast<RTS_SIZE>(*pn), serial.c_str());
  }
  // The order has to follow the members of NSSERVER_IDENTITY. Node, Device and Vendor share one
  // signature, as do Type, Id and Version, so a swapped pair would still compile. Being static,
  // the table outlives each call that installs its address.
  static constexpr NSSERVER_IDENTITY kGetters = {Type, Id, Version, Node, Device, Vendor, Serial};
};

// The vendor-data callback: asks for `ask` bytes, then writes `write` bytes
// of 0xA0, 0xA1, ... and answers `answer` as the length written.
struct VendorData {
  // Three separate values let a test ask for one length, write another and claim a third, for
  // example 10 asked and only 4 written.
  static inline RTS_UI8 ask = 0, write = 0, answer = 0;
  static inline int posts = 0;
  static void Callback(EVENT_POST_PARAM* p) {
    auto* param = static_cast<EVTPARAM_NSServerVendorData*>(p->pParameter);
    posts++;
    // The event is posted in two rounds. Without a buffer the callback only states how much room
    // it wants; with one it fills in the data.
    if (param->pbyData == nullptr) {
      param->byLength = ask;
      return;
    }
    // Rising values make a shifted or cut block visible: byte i has to arrive as 0xA0 + i.
    for (RTS_UI8 i = 0; i < write; i++) param->pbyData[i] = static_cast<RTS_UI8>(0xA0 + i);
    param->byLength = answer;
  }
};

// Each test calls Start first, then optionally UseStandIn or RegisterVendorData, and sends its
// requests through Handle or Answer. The runtime belongs to the fixture, while the identity source
// and the callback's values are static and outlive a single test.
class NameServer : public DeviceTest {
 protected:
  void Start(const std::string& config = "") {
    // The given text lands behind the server's own section header, so settings of another
    // component must open their own section, as "[SysTarget]\n" does in the tests below.
    device_.writeConfig("[CmpNameServiceServer]\n" + config);
    rt_ = std::make_unique<CMTestRuntime>(
        std::initializer_list<CMP_STATIC_ENTRY>{CMP_ROW(CmpMemPool), CMP_ROW(CmpSettings), CMP_ROW(CmpLog),
                                                CMP_ROW(CmpChecksum), CMP_ROW(CmpEventMgr), CMP_ROW(SysTarget),
                                                CMP_ROW(CmpRouter), CMP_ROW(CmpNameServiceServer)},
        TestDevice::kConfigFile, 0);
    ASSERT_EQ(rt_->result(), ERR_OK);
    ASSERT_EQ(NsTestNet().Register(), ERR_OK);
    // Handle calls the server directly and not through the router, so it needs the router instance
    // as an argument.
    ASSERT_EQ(RouterGetInstanceByName(nullptr, &hRouter_), ERR_OK);
  }
  // The order matters: callback and event handle are given back while the event manager still
  // runs, and the runtime goes last. The identity source is reset so that the next test starts
  // from the target identity.
  void TearDown() override {
    NSServerSetIdentity(nullptr);
    // Only tests that called RegisterVendorData hold an event here.
    if (hVendorEvent_ != RTS_INVALID_HANDLE) {
      EventUnregisterCallbackFunction(hVendorEvent_, VendorData::Callback);
      EventClose(hVendorEvent_);
    }
    rt_.reset();
  }
  void UseStandIn(std::u16string node, std::u16string device, std::u16string vendor, std::string serial) {
    StandInIdentity::node = std::move(node);
    StandInIdentity::device = std::move(device);
    StandInIdentity::vendor = std::move(vendor);
    StandInIdentity::serial = std::move(serial);
    // The getters read the static texts at the time of a request, so calling UseStandIn again
    // between requests is enough to change the answers.
    NSServerSetIdentity(&StandInIdentity::kGetters);
  }
  void RegisterVendorData() {
    // Opens the event that the server creates in CH_INIT2, so Start has to come first.
    hVendorEvent_ = EventOpen(EVT_NSServerVendorData, CMPID_CmpNameServiceServer, nullptr);
    ASSERT_NE(hVendorEvent_, RTS_INVALID_HANDLE);
    ASSERT_EQ(EventRegisterCallbackFunction(hVendorEvent_, VendorData::Callback, 0), ERR_OK);
  }

  // The request as the router hands it to the server for a broadcast of the
  // peer: the result, and the answer the router sent back to the peer.
  RTS_RESULT Handle(const Bytes& request, std::optional<Bytes>* pAnswer = nullptr) {
    // Drops what the network recorded earlier, so that whatever is found after the call belongs to
    // this request.
    NsTestNet().Take();
    // The address points into the bytes of kNsPeer and holds no copy of them.
    const ROUTER_ADDRESS from = {AT_ABSOLUTE, 0, 1, reinterpret_cast<const RTS_UI16*>(kNsPeer.data())};
    const ROUTER_ADDRESS everyone = {AT_ABSOLUTE, 0, 0, nullptr};
    const RTS_RESULT r = NSServerHandleData(hRouter_, NsTestNet().Handle(), ROUTER_SERVICE_NAME_REQUEST, 0, from,
                                            everyone, request.data(), static_cast<RTS_UI32>(request.size()));
    std::optional<Bytes> answer;
    // Whatever was sent must be a name answer addressed to the peer. A second packet trips the
    // has_value check, so one request can yield at most one answer.
    for (const NsSent& s : NsTestNet().Take()) {
      EXPECT_EQ(s.service, ROUTER_SERVICE_NAME_ANSWER);
      EXPECT_EQ(s.to, kNsPeer);
      EXPECT_EQ(s.receiver, kNsPeer);
      EXPECT_FALSE(answer.has_value()) << "one answer";
      answer = s.payload;
    }
    // Written even when nothing was sent, so the caller never mistakes an older answer for this
    // one.
    if (pAnswer) *pAnswer = answer;
    return r;
  }
  // For tests that look at the answer alone: the result code is dropped, and a refused request
  // shows up as an empty optional.
  std::optional<Bytes> Answer(const Bytes& request) {
    std::optional<Bytes> answer;
    Handle(request, &answer);
    return answer;
  }

  std::unique_ptr<CMTestRuntime> rt_;
  RTS_HANDLE hRouter_ = nullptr;
  RTS_HANDLE hVendorEvent_ = RTS_INVALID_HANDLE;
};

// Here the request enters through the network instead of a direct call, so the test also covers
// the router's way to the server's handler and back to the sender.
TEST_F(NameServer, ABroadcastFromTheNetworkIsAnsweredToItsSender) {
  Start("[SysTarget]\nNodeName=Kessel\n");
  // The empty receiver address makes this a broadcast. The id 7 has to come back in the answer.
  NsTestNet().Receive(NsPacket({}, kNsPeer, ROUTER_SERVICE_NAME_REQUEST, Identify(NS_VERSION_400, 7), 0x4711));
  const std::vector<NsSent> sent = NsTestNet().Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, kNsPeer);
  EXPECT_EQ(sent[0].receiver, kNsPeer);
  EXPECT_EQ(sent[0].sender, kNsOwn);
  EXPECT_FALSE(sent[0].broadcast);
  EXPECT_EQ(sent[0].service, ROUTER_SERVICE_NAME_ANSWER);
  const Bytes& a = sent[0].payload;
  EXPECT_EQ(U16(a, NS_OFS_PACKAGE_TYPE), NS_PACKAGE_NODE_INFO);
  EXPECT_EQ(U16(a, NS_OFS_VERSION), NS_VERSION_400);
  EXPECT_EQ(U32(a, NS_OFS_REQUEST_ID), 7u);
  EXPECT_EQ(a[NS_OFS_INTERFACE_TYPE], NETIF_TYPE_UDP);
  // Without a parent address the node name is the first thing behind the fixed part; its length
  // field leaves out the terminator.
  EXPECT_EQ(Text(a, NS_FIXED_SIZE_400, U16(a, NS_OFS_NODE_NAME_LENGTH)), u"Kessel");
}

// Every version a request may carry: the answer's version and size, or the
// refusal; the layouts' fields as the device identity gives them.
TEST_F(NameServer, EachRequestVersionGetsItsLayoutOrNoAnswer) {
  Start();
  UseStandIn(u"Kessel", u"Steuerung", u"Hersteller", "SN-4711");
  // Node 6, device 9, vendor 10 characters; serial 7.
  const size_t names101 = 2 * (6 + 9 + 2), names = 2 * (6 + 9 + 10 + 3);
  // Names take two bytes per character plus a terminator: names101 is 2 * 17 = 34 bytes without
  // the vendor, names is 2 * 28 = 56 with it, and the 0x0400 layout adds 7 + 1 serial bytes. The
  // table shows 0x0201 and 0x0301 answered in the layouts 0x0102 and 0x0103, and later versions
  // such as 0x0500 answered as 0x0400.
  struct Case {
    RTS_UI16 requested;
    RTS_RESULT result;
    RTS_UI16 answered;  // 0: no answer
    size_t size;
  } cases[] = {
      {0x0101, ERR_OK, 0x0101, NS101_FIXED_SIZE + names101},
      {0x0102, ERR_OK, 0x0102, NS_FIXED_SIZE_103 + names},
      {0x0103, ERR_OK, 0x0103, NS_FIXED_SIZE_103 + names},
      {0x0201, ERR_OK, 0x0102, NS_FIXED_SIZE_103 + names},
      {0x0301, ERR_OK, 0x0103, NS_FIXED_SIZE_103 + names},
      {0x0400, ERR_OK, 0x0400, NS_FIXED_SIZE_400 + names + 7 + 1},
      {0x0500, ERR_OK, 0x0400, NS_FIXED_SIZE_400 + names + 7 + 1},
      {0xFFFF, ERR_OK, 0x0400, NS_FIXED_SIZE_400 + names + 7 + 1},
      {0x0104, ERR_NET_UNSUPPORTED_VERSION, 0, 0},
      {0x03FF, ERR_NET_UNSUPPORTED_VERSION, 0, 0},
      {0x0100, ERR_NET_UNSUPPORTED_VERSION, 0, 0},
      {0x0000, ERR_NET_UNSUPPORTED_VERSION, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "version 0x" << std::hex << c.requested);
    std::optional<Bytes> answer;
    // The id contains the version, so each case has its own: 0xCAFE0400 for version 0x0400. An
    // answer left from another case could not pass the id check.
    EXPECT_EQ(Handle(Identify(c.requested, 0xCAFE0000u + c.requested), &answer), c.result);
    ASSERT_EQ(answer.has_value(), c.answered != 0);
    // Refused versions are done here; the checks below read from the answer.
    if (!answer) continue;
    const Bytes& a = *answer;
    EXPECT_EQ(a.size(), c.size);
    EXPECT_EQ(U16(a, NS_OFS_PACKAGE_TYPE), NS_PACKAGE_NODE_INFO);
    EXPECT_EQ(U16(a, NS_OFS_VERSION), c.answered);
    EXPECT_EQ(U32(a, NS_OFS_REQUEST_ID), 0xCAFE0000u + c.requested);
    // This layout has offsets of its own and carries neither vendor name nor serial number, so it
    // is checked apart and skips the rest of the loop.
    if (c.answered == NS_VERSION_101) {
      EXPECT_EQ(U32(a, NS101_OFS_DEVICE_ID), 0x56789ABCu);
      EXPECT_EQ(a[NS101_OFS_BYTE_ORDER], 1u);
      EXPECT_EQ(a[NS101_OFS_RELATIVE_LENGTH], 0u);
      EXPECT_EQ(U16(a, NS101_OFS_PARENT_WORDS), 0u);
      EXPECT_EQ(U16(a, NS101_OFS_NODE_NAME_LENGTH), 6u);
      EXPECT_EQ(U16(a, NS101_OFS_DEVICE_NAME_LENGTH), 9u);
      // The length field says 6, but seven units are sent. The explicit count of 7 keeps the zero
      // in the expected string, which a plain literal would lose.
      EXPECT_EQ(Text(a, NS101_FIXED_SIZE, 7), std::u16string(u"Kessel\0", 7));
      // The device name follows 2 * (6 + 1) = 14 bytes of node name.
      EXPECT_EQ(Text(a, NS101_FIXED_SIZE + 14, 10), std::u16string(u"Steuerung\0", 10));
      continue;
    }
    EXPECT_EQ(a[NS_OFS_BYTE_ORDER], 1u);
    EXPECT_EQ(a[NS_OFS_RELATIVE_LENGTH], 0u);
    EXPECT_EQ(U16(a, NS_OFS_PARENT_WORDS), 0u);
    EXPECT_EQ(U16(a, NS_OFS_NODE_NAME_LENGTH), 6u);
    EXPECT_EQ(U16(a, NS_OFS_DEVICE_NAME_LENGTH), 9u);
    EXPECT_EQ(U16(a, NS_OFS_VENDOR_NAME_LENGTH), 10u);
    EXPECT_EQ(U32(a, NS_OFS_DEVICE_TYPE), 0x1234u);
    EXPECT_EQ(U32(a, NS_OFS_DEVICE_ID), 0x56789ABCu);
    EXPECT_EQ(U32(a, NS_OFS_DEVICE_VERSION), 0x03050F00u);
    // Versions 0x0102 and 0x0103 share one fixed part; only 0x0400 has a longer one.
    const size_t fixed = c.answered == NS_VERSION_400 ? NS_FIXED_SIZE_400 : NS_FIXED_SIZE_103;
    // The vendor name comes after 14 bytes of node name and 2 * (9 + 1) = 20 bytes of device name.
    EXPECT_EQ(Text(a, fixed + 14 + 20, 11), std::u16string(u"Hersteller\0", 11));
    if (c.answered != NS_VERSION_400) continue;
    // No security manager here: the plain road only.
    EXPECT_EQ(U32(a, NS_OFS_COMMUNICATION_MODE), 0u);
    EXPECT_EQ(a[NS_OFS_SERIAL_LENGTH], 7u);
    EXPECT_EQ(a[NS_OFS_VENDOR_DATA_LENGTH], 0u);
    EXPECT_EQ(a[NS_OFS_INTERFACE_TYPE], NETIF_TYPE_UDP);
    // Checks each byte from the reserved field to the end of the fixed part, so that leftover
    // memory cannot slip into an answer unnoticed.
    for (size_t i = NS_OFS_RESERVED; i < NS_FIXED_SIZE_400; i++) EXPECT_EQ(a[i], 0u) << i;
    // With no vendor data the serial number ends the answer: seven characters and a zero are the
    // last 8 bytes.
    EXPECT_EQ(std::string(a.end() - 8, a.end()), std::string("SN-4711\0", 8));
  }
}

// Hostile and odd requests: what the router is told, and no answer unless
// the request is one.
TEST_F(NameServer, HostileRequests) {
  Start();
  UseStandIn(u"Kessel", u"D", u"V", "S");
  const Bytes identify = Identify(NS_VERSION_400);
  // One byte short of the header, which makes 7.
  const Bytes cut(identify.begin(), identify.end() - 1);
  // Bytes behind a complete identification are ignored, so this request is still answered.
  Bytes identifyWithTail = identify;
  identifyWithTail.insert(identifyWithTail.end(), {0xFF, 0xFF, 0xFF});
  // Seven whole units and half of an eighth; the leftover byte must not disturb the name
  // comparison.
  Bytes odd = ByName(std::u16string(u"Kessel\0", 7));
  odd.push_back(0x7F);
  // The rows fix the order of the checks. A request by name must hold at least as many characters
  // as the own name: "Kesse" has 5 of 6 and is too short, while "Kess" padded with zeros to 7 is
  // long enough and just does not match. A foreign name gives ERR_OK without an answer even with
  // an unsupported version, so the name is compared before the version is judged.
  struct Case {
    const char* what;
    Bytes request;
    RTS_RESULT result;
    bool answered;
  } cases[] = {
      {"no bytes", {}, ERR_NET_PACKET_TOO_SHORT, false},
      {"7 bytes", cut, ERR_NET_PACKET_TOO_SHORT, false},
      {"exactly the 8 bytes", identify, ERR_OK, true},
      {"an identification with bytes behind it", identifyWithTail, ERR_OK, true},
      {"an answer sent as request", Header(NS_PACKAGE_NODE_INFO, NS_VERSION_400, 1), ERR_NET_SERVICE_NOT_HANDLED,
       false},
      {"package type 0", Header(0, NS_VERSION_400, 1), ERR_NET_SERVICE_NOT_HANDLED, false},
      {"own name", ByName(std::u16string(u"Kessel\0", 7)), ERR_OK, true},
      {"own name without terminator", ByName(u"Kessel"), ERR_OK, true},
      {"own name, terminator, then more", ByName(std::u16string(u"Kessel\0junk", 11)), ERR_OK, true},
      {"own name and an odd byte", odd, ERR_OK, true},
      {"other letter case", ByName(std::u16string(u"KESSEL\0", 7)), ERR_OK, false},
      {"a longer name", ByName(std::u16string(u"Kessel2\0", 8)), ERR_OK, false},
      {"a longer name without terminator", ByName(u"Kessel2"), ERR_OK, false},
      {"a shorter name", ByName(std::u16string(u"Kess\0\0\0", 7)), ERR_OK, false},
      {"shorter than the own name", ByName(u"Kesse"), ERR_NET_PACKET_TOO_SHORT, false},
      {"just the header", ByName(u""), ERR_NET_PACKET_TOO_SHORT, false},
      {"own name, unsupported version", ByName(std::u16string(u"Kessel\0", 7), 0x0200), ERR_NET_UNSUPPORTED_VERSION,
       false},
      {"another name, unsupported version", ByName(std::u16string(u"Anders\0", 7), 0x0200), ERR_OK, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Bytes> answer;
    EXPECT_EQ(Handle(c.request, &answer), c.result);
    EXPECT_EQ(answer.has_value(), c.answered);
    if (answer) {
      EXPECT_EQ(U32(*answer, NS_OFS_REQUEST_ID), U32(c.request, NS_OFS_REQUEST_ID));
    }
  }
  // The message contains the rejected type. Two cases above use an unexpected type, but with
  // different numbers, so this text may appear only once.
  EXPECT_EQ(CMTestLogCount("Unexpected package type <type>49792</type> in NSServerHandleData"), 1);
  // Another service than requests is not the server's.
  const Bytes request = Identify(NS_VERSION_400);
  // Handle always passes the request service and real data, so the next two calls go to the server
  // directly: one with another service, one with a null pointer and a claimed length of 8.
  const ROUTER_ADDRESS from = {AT_ABSOLUTE, 0, 1, reinterpret_cast<const RTS_UI16*>(kNsPeer.data())};
  EXPECT_EQ(NSServerHandleData(hRouter_, NsTestNet().Handle(), ROUTER_SERVICE_NAME_ANSWER, 0, from, {}, request.data(),
                               static_cast<RTS_UI32>(request.size())),
            ERR_NET_SERVICE_NOT_HANDLED);
  EXPECT_EQ(NSServerHandleData(hRouter_, NsTestNet().Handle(), ROUTER_SERVICE_NAME_REQUEST, 0, from, {}, nullptr, 8),
            ERR_NET_PACKET_TOO_SHORT);
}

// The limits of the largest answer: what is cut, what is logged, and the
// vendor data in the room the serial number leaves.
TEST_F(NameServer, NamesSerialNumberAndVendorDataAreCutToTheAnswer) {
  Start();
  // Must follow Start, and stays registered for all cases; a case without vendor data has its
  // callback ask for 0 bytes.
  RegisterVendorData();
  // The limits count the terminator, so 79 characters stand for a reported length of 80, 39 for
  // 40, and so on.
  const std::u16string n60(60, u'n'), d79(79, u'd'), v39(39, u'v'), d30(30, u'd'), v90(90, u'v'), d60(60, u'd'),
      v60(60, u'v');
  const std::string s10 = "0123456789", s70(70, 's'), s64(64, 's');
  // The limits include the terminator, the sent lengths do not: a node name is limited to 50 and
  // sends 49. Device and vendor share 100. If one needs less than 50, the other gets the rest, so
  // a device of 31 leaves the vendor 69 and 68 characters are sent; if both need more, each gets
  // 50. Vendor data that asks for more than the room is skipped whole and logged, while a claim
  // above the length asked for is cut to that length without a log entry.
  struct Case {
    const char* what;
    std::u16string node, device, vendor;
    std::string serial;
    RTS_UI8 ask, write, answer;  // the vendor-data callback
    size_t nodeSent, deviceSent, vendorSent, serialSent, dataSent;
    const char* log;  // logged once, or null: nothing logged
  } cases[] = {
      // Names: the lengths the identity reports count the terminator.
      {"node name of 60", n60, u"D", u"V", s10, 0, 0, 0, 49, 1, 1, 10, 0,
       "Node name was truncated. Original length: <len>60</len> characters"},
      {"node name of 49", std::u16string(49, u'n'), u"D", u"V", s10, 0, 0, 0, 49, 1, 1, 10, 0, nullptr},
      {"device 80 and vendor 40: limits 60 and 40", u"N", d79, v39, s10, 0, 0, 0, 1, 59, 39, 10, 0,
       "Device and/or vendor name was truncated"},
      {"device 31 and vendor 91: limits 31 and 69", u"N", d30, v90, s10, 0, 0, 0, 1, 30, 68, 10, 0,
       "Device and/or vendor name was truncated"},
      {"both above 50: limits 50 and 50", u"N", d60, v60, s10, 0, 0, 0, 1, 49, 49, 10, 0,
       "Device and/or vendor name was truncated"},
      {"device and vendor 100 together", u"N", std::u16string(49, u'd'), std::u16string(49, u'v'), s10, 0, 0, 0, 1, 49,
       49, 10, 0, nullptr},
      // The serial number: the length reported, terminator included.
      {"serial number of 70", u"N", u"D", u"V", s70, 0, 0, 0, 1, 1, 1, 64, 0,
       "Serial number was truncated. Original length: <len>71</len> characters"},
      {"serial number of 64", u"N", u"D", u"V", s64, 0, 0, 0, 1, 1, 1, 64, 0, nullptr},
      // Vendor data beside a serial number of 10: room for 55 bytes.
      {"vendor data: none asked", u"N", u"D", u"V", s10, 0, 0, 0, 1, 1, 1, 10, 0, nullptr},
      {"vendor data of 10", u"N", u"D", u"V", s10, 10, 10, 10, 1, 1, 1, 10, 10, nullptr},
      {"vendor data of 55, the room left", u"N", u"D", u"V", s10, 55, 55, 55, 1, 1, 1, 10, 55, nullptr},
      {"vendor data of 70", u"N", u"D", u"V", s10, 70, 70, 70, 1, 1, 1, 10, 0,
       "OEM data tag is too long <len>70</len>. Skipped."},
      {"vendor data: 10 asked, 4 written", u"N", u"D", u"V", s10, 10, 4, 4, 1, 1, 1, 10, 4, nullptr},
      {"vendor data: 10 asked, 60 claimed", u"N", u"D", u"V", s10, 10, 60, 60, 1, 1, 1, 10, 10, nullptr},
  };
  const char* kLogs[] = {"Node name was truncated", "Device and/or vendor name was truncated",
                         "Serial number was truncated", "OEM data tag is too long"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UseStandIn(c.node, c.device, c.vendor, c.serial);
    VendorData::ask = c.ask;
    VendorData::write = c.write;
    VendorData::answer = c.answer;
    int before[4];
    // The log keeps growing over the cases, so each case compares the counts before and after its
    // own request.
    for (int i = 0; i < 4; i++) before[i] = CMTestLogCount(kLogs[i]);
    const std::optional<Bytes> answer = Answer(Identify(NS_VERSION_400));
    ASSERT_TRUE(answer.has_value());
    const Bytes& a = *answer;
    ASSERT_LE(a.size(), NS_MAX_ANSWER_SIZE);
    EXPECT_EQ(U16(a, NS_OFS_NODE_NAME_LENGTH), c.nodeSent);
    EXPECT_EQ(U16(a, NS_OFS_DEVICE_NAME_LENGTH), c.deviceSent);
    EXPECT_EQ(U16(a, NS_OFS_VENDOR_NAME_LENGTH), c.vendorSent);
    EXPECT_EQ(a[NS_OFS_SERIAL_LENGTH], c.serialSent);
    EXPECT_EQ(a[NS_OFS_VENDOR_DATA_LENGTH], c.dataSent);
    // Walks the answer in the order it is laid out. For one-character names, each name takes 4
    // bytes, so a serial number of 10 starts 12 bytes behind the fixed part and the vendor data 11
    // bytes after that.
    size_t at = NS_FIXED_SIZE_400;
    EXPECT_EQ(Text(a, at, c.nodeSent), c.node.substr(0, c.nodeSent));
    at += 2 * (c.nodeSent + 1);
    EXPECT_EQ(Text(a, at, c.deviceSent), c.device.substr(0, c.deviceSent));
    at += 2 * (c.deviceSent + 1);
    EXPECT_EQ(Text(a, at, c.vendorSent), c.vendor.substr(0, c.vendorSent));
    at += 2 * (c.vendorSent + 1);
    EXPECT_EQ(std::string(a.begin() + static_cast<long>(at), a.begin() + static_cast<long>(at + c.serialSent)),
              c.serial.substr(0, c.serialSent));
    at += c.serialSent;
    // The zero behind the serial number is not part of its length field; the increment steps over
    // it to the vendor data.
    EXPECT_EQ(a.at(at++), 0u);
    for (size_t i = 0; i < c.dataSent; i++) EXPECT_EQ(a.at(at + i), 0xA0 + i);
    // Nothing may follow the vendor data, so the walk has to end exactly at the answer's size.
    EXPECT_EQ(a.size(), at + c.dataSent);
    for (int i = 0; i < 4; i++) {
      // True for the one message that the case's log text starts with. The other three must not
      // have been logged at all.
      const bool expected = c.log != nullptr && std::string(c.log).find(kLogs[i]) == 0;
      EXPECT_EQ(CMTestLogCount(kLogs[i]) - before[i], expected ? 1 : 0) << kLogs[i];
    }
    // The loop above compares only the start of the message; this also checks the length it
    // reports. As the count covers earlier cases too, it can only be asked for at least one.
    if (c.log) {
      EXPECT_GE(CMTestLogCount(c.log), 1);
    }
  }
}

// The largest answer the limits allow: every field at its longest.
TEST_F(NameServer, TheLargestAnswerIsItsLimit) {
  Start();
  RegisterVendorData();
  // All three names exceed their limits and are cut to 50 units each, terminator included, which
  // makes 300 bytes. Serial number, its zero and the vendor data add 10 + 1 + 55 = 66.
  UseStandIn(std::u16string(80, u'n'), std::u16string(99, u'd'), std::u16string(99, u'v'), std::string(10, 's'));
  VendorData::ask = VendorData::write = VendorData::answer = 55;
  const std::optional<Bytes> answer = Answer(Identify(NS_VERSION_400));
  ASSERT_TRUE(answer.has_value());
  // No parent here: the 30 bytes of a parent of 15 words are what is left.
  EXPECT_EQ(answer->size() + 2 * MAX_NODEADDR_LEN, NS_MAX_ANSWER_SIZE);
}

// The target identity as configured: names, version and serial number.
TEST_F(NameServer, TheTargetIdentityAnswers) {
  // The configuration leaves out device type and id, so these are compared with what the target
  // identity itself reports.
  Start(
      "[SysTarget]\nNodeName=Kessel-7\nDeviceName=Regler\nVendorName=Werk\nTargetVersion=50529024\n"
      "SerialNumber=FAB 2024-0815\n");
  const std::optional<Bytes> answer = Answer(Identify(NS_VERSION_400));
  ASSERT_TRUE(answer.has_value());
  const Bytes& a = *answer;
  RTS_UI32 type = 0, id = 0;
  SysTargetGetType(&type);
  SysTargetGetId(&id);
  EXPECT_EQ(U32(a, NS_OFS_DEVICE_TYPE), type);
  EXPECT_EQ(U32(a, NS_OFS_DEVICE_ID), id);
  EXPECT_EQ(U32(a, NS_OFS_DEVICE_VERSION), 50529024u);
  EXPECT_EQ(Text(a, NS_FIXED_SIZE_400, U16(a, NS_OFS_NODE_NAME_LENGTH)), u"Kessel-7");
  // The device name starts behind "Kessel-7" and its terminator, 2 * (8 + 1) = 18 bytes.
  EXPECT_EQ(Text(a, NS_FIXED_SIZE_400 + 18, U16(a, NS_OFS_DEVICE_NAME_LENGTH)), u"Regler");
  // The blank inside the serial number counts and must survive: 13 characters, and 14 bytes with
  // the zero at the end.
  EXPECT_EQ(a[NS_OFS_SERIAL_LENGTH], 13u);
  EXPECT_EQ(std::string(a.end() - 14, a.end()), std::string("FAB 2024-0815\0", 14));
}

// A node below a parent router tells the parent's address, and in the
// newer layouts how many words its own address has beyond it.
TEST_F(NameServer, AnAnswerCarriesTheParentAndTheRelativeLength) {
  Start("[CmpRouter]\n0.MainNet.AddressUpdateInterval=3600\n");
  UseStandIn(u"N", u"D", u"V", "S");
  // The parent 1234:5678 assigns this node the part of its subnet 3.
  Bytes notification(42, 0);
  // Builds the parent's message by hand. The two address words of the parent are copied in from
  // byte 4, and byte 34 becomes 0x30, which is subnet 3 in the upper four bits.
  notification[0] = ROUTER_NOTIFICATION_FORMAT;
  notification[1] = ROUTER_NOTIFICATION_FREE_BITS_VALID;
  notification[2] = 4;
  notification[3] = 2;
  const Bytes parent = {0x12, 0x34, 0x56, 0x78};
  std::copy(parent.begin(), parent.end(), notification.begin() + 4);
  notification[34] = 3 << 4;
  notification[38] = ROUTER_NOTIFICATION_PREFIX_BITS;
  // Relative, all address bits of the subnet part set, arrived (offset =
  // receiver length).
  const Bytes receiver = {0x3F, 0xFF};
  // The receiver 0x3FFF repeats subnet 3 in its top four bits and has the remaining twelve set.
  Bytes packet = NsPacket(receiver, {}, ROUTER_SERVICE_ADDRESS_NOTIFICATION, notification);
  packet[1] = static_cast<RTS_UI8>(1 << ROUTER_HOPS_SHIFT | 3);
  packet[2] |= ROUTER_FLAG_RELATIVE;
  NsTestNet().Receive(packet);
  // Makes sure the router took the notification before any answer is judged: a parent of two words
  // and an own address of three. Their difference is the relative length of 1 expected below.
  NODEADDRESS own = {}, learnt = {};
  ASSERT_EQ(RouterGetParentAddress(hRouter_, &learnt), ERR_OK);
  ASSERT_EQ(learnt.nLength, 2u);
  ASSERT_EQ(RouterGetOwnAddress(hRouter_, &own), ERR_OK);
  ASSERT_EQ(own.nLength, 3u);

  // The parent address comes directly behind the fixed part of each layout. Versions 0x0101 and
  // 0x0102 report a relative length of 0 even though a parent is known; 0x0103 and 0x0400 report
  // the real value.
  struct Case {
    RTS_UI16 version;
    size_t parentAt, relativeAt, wordsAt;
    RTS_UI8 relative;
  } cases[] = {
      {NS_VERSION_101, NS101_FIXED_SIZE, NS101_OFS_RELATIVE_LENGTH, NS101_OFS_PARENT_WORDS, 0},
      {NS_VERSION_102, NS_FIXED_SIZE_103, NS_OFS_RELATIVE_LENGTH, NS_OFS_PARENT_WORDS, 0},
      {NS_VERSION_103, NS_FIXED_SIZE_103, NS_OFS_RELATIVE_LENGTH, NS_OFS_PARENT_WORDS, 1},
      {NS_VERSION_400, NS_FIXED_SIZE_400, NS_OFS_RELATIVE_LENGTH, NS_OFS_PARENT_WORDS, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "version 0x" << std::hex << c.version);
    NsTestNet().Take();
    // The answer goes up to the parent's network address.
    const std::optional<Bytes> answer = Answer(Identify(c.version));
    ASSERT_TRUE(answer.has_value());
    const Bytes& a = *answer;
    // Two words mean four bytes, compared below byte by byte, so the address must be copied
    // through in the order it arrived.
    EXPECT_EQ(U16(a, c.wordsAt), 2u);
    EXPECT_EQ(a[c.relativeAt], c.relative);
    EXPECT_EQ(Bytes(a.begin() + static_cast<long>(c.parentAt), a.begin() + static_cast<long>(c.parentAt + 4)), parent);
  }
}

// Handle always names the test network as the interface, so the server is called directly here.
// The request still gets its answer, with interface type 0 where the other tests see
// NETIF_TYPE_UDP.
TEST_F(NameServer, ARequestOfThisNodeTellsNoInterfaceType) {
  Start();
  const Bytes request = Identify(NS_VERSION_400);
  // A request that came in on no interface (one of this node's own).
  const ROUTER_ADDRESS to = {AT_ABSOLUTE, 0, 1, reinterpret_cast<const RTS_UI16*>(kNsPeer.data())};
  NsTestNet().Take();
  EXPECT_EQ(NSServerHandleData(hRouter_, ROUTER_INVALID_INTERFACE, ROUTER_SERVICE_NAME_REQUEST, 0, to, {},
                               request.data(), static_cast<RTS_UI32>(request.size())),
            ERR_OK);
  const std::vector<NsSent> sent = NsTestNet().Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload.at(NS_OFS_INTERFACE_TYPE), 0u);
}

}  // namespace
