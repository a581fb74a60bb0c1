// The online Ethernet service through the dispatcher: the simulated board's
// network adapters in the runtime as the executable starts it, the start
// index and a reply that has no room for every adapter, the raw adapters of
// the device's empty driver table, and requests the service refuses.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "CmpSrvTestClient.h"
#include "SysEthernetInternal.h"

namespace {

constexpr RTS_UI32 kTagStatus = 1;
constexpr RTS_UI32 kTagAdapter = 0x11;
constexpr RTS_UI32 kTagAdapterIndex = 0x12;

std::string Name(const SrvTag& tag, size_t offset) {
  std::string name;
  for (size_t at = offset; at + 1 < tag.content.size(); at += 2) {
    const RTS_UI16 c = tag.U16(at);
    if (c == 0) break;
    name += static_cast<char>(c);
  }
  return name;
}

// The adapters of a reply of service SYSETH_SRV_NETWORK_ADAPTERS, its index
// to go on from (-1: none) and its status.
struct Listing {
  std::vector<std::string> names;
  std::vector<RTS_UI32> indices;
  std::vector<SrvTag> records;
  long next = -1;
  RTS_UI32 status = 0xFFFF;
};
Listing List(const SrvReply& reply) {
  Listing l;
  EXPECT_EQ(reply.result, ERR_OK);
  EXPECT_EQ(reply.decodeResult, ERR_OK);
  for (const SrvTag& t : reply.tags) {
    if (t.id == kTagAdapter) {
      EXPECT_EQ(t.content.size(), SYSETH_ADAPTER_RECORD_SIZE);
      EXPECT_EQ(t.offset % 4, 0u);
      l.names.push_back(Name(t, offsetof(SYSETH_ADAPTER_RECORD, wszName)));
      l.indices.push_back(t.U32(offsetof(SYSETH_ADAPTER_RECORD, ulIndex)));
      l.records.push_back(t);
    } else if (t.id == kTagAdapterIndex) {
      l.next = t.U32();
    } else if (t.id == kTagStatus) {
      l.status = t.U16();
    } else {
      ADD_FAILURE() << "tag " << t.id;
    }
  }
  EXPECT_TRUE(!reply.tags.empty() && reply.tags.back().id == kTagStatus) << "the status comes last";
  return l;
}

SrvRequest NetworkAdapters() { return SrvRequest(SG_ETHERNET, SYSETH_SRV_NETWORK_ADAPTERS); }
SrvRequest NetworkAdaptersFrom(RTS_UI32 first) {
  SrvRequest request(SG_ETHERNET, SYSETH_SRV_NETWORK_ADAPTERS);
  request.U32(kTagAdapterIndex, first);
  return request;
}

class EthernetService : public SrvRuntime {};

TEST_F(EthernetService, ListsTheSimulatedNetworkAdapters) {
  Start();
  SrvReply reply = SrvSend(NetworkAdapters(), 8192);
  EXPECT_EQ(reply.header.usServiceGroup, SG_ETHERNET | SERVICE_HEADER_REPLY_FLAG);
  EXPECT_EQ(reply.header.usServiceId, SYSETH_SRV_NETWORK_ADAPTERS);
  Listing l = List(reply);
  EXPECT_EQ(l.status, ERR_OK);
  EXPECT_EQ(l.next, -1);
  ASSERT_EQ(l.names, (std::vector<std::string>{"et0", "et1", "et2"}));
  EXPECT_EQ(l.indices, (std::vector<RTS_UI32>{0, 1, 2}));
  for (size_t i = 0; i < l.records.size(); ++i) {
    const SrvTag& r = l.records[i];
    EXPECT_EQ(r.U32(0), SYSETH_ADAPTER_RECORD_SIZE);
    EXPECT_EQ(r.U32(4), 3u) << "the adapter entry's version";
    const RTS_UI8 mac[6] = {0x02, 0, 0, 0, 0, static_cast<RTS_UI8>(i + 1)};
    EXPECT_EQ(memcmp(r.content.data() + 1040, mac, 6), 0) << l.names[i];
    EXPECT_EQ(r.U16(1046), 1u) << "wired";
    EXPECT_EQ(r.U32(1052), 10u << 24 | (RTS_UI32)i << 16 | 168u << 8 | 192u) << "192.168.i.10";
    EXPECT_EQ(r.U32(1056), 0x00FFFFFFu) << "255.255.255.0";
  }

  // From a start index on, only adapters whose index is at least that.
  EXPECT_EQ(List(SrvSend(NetworkAdaptersFrom(2), 8192)).names, std::vector<std::string>{"et2"});
  Listing none = List(SrvSend(NetworkAdaptersFrom(7), 8192));
  EXPECT_TRUE(none.names.empty());
  EXPECT_EQ(none.status, ERR_OK);
}

TEST_F(EthernetService, AReplyWithoutRoomForEveryAdapterSaysWhereToGoOn) {
  Start();
  // Room for one record: 1094 bytes must be left before each; the reply
  // header and the writer's reserve for it come off the buffer.
  const RTS_UI32 replySize = 2 * BTAG_SERVICE_HEADER_SIZE + 1094 + 500;
  Listing first = List(SrvSend(NetworkAdapters(), replySize));
  EXPECT_EQ(first.names, std::vector<std::string>{"et0"});
  EXPECT_EQ(first.next, 1);
  EXPECT_EQ(first.status, ERR_ENTRIES_REMAINING);

  std::vector<std::string> all = first.names;
  for (long next = first.next; next >= 0;) {
    Listing more = List(SrvSend(NetworkAdaptersFrom(static_cast<RTS_UI32>(next)), replySize));
    ASSERT_FALSE(more.names.empty());
    all.insert(all.end(), more.names.begin(), more.names.end());
    next = more.next;
  }
  EXPECT_EQ(all, (std::vector<std::string>{"et0", "et1", "et2"}));

  // Too small even for the first record.
  Listing tiny = List(SrvSend(NetworkAdapters(), 256));
  EXPECT_TRUE(tiny.names.empty());
  EXPECT_EQ(tiny.next, 0);
  EXPECT_EQ(tiny.status, ERR_ENTRIES_REMAINING);
}

TEST_F(EthernetService, TheEmptyDriverTableHasNoRawAdapter) {
  Start();
  SrvReply reply = SrvSend(SrvRequest(SG_ETHERNET, SYSETH_SRV_RAW_ADAPTERS));
  EXPECT_EQ(reply.result, ERR_OK);
  EXPECT_EQ(reply.header.usServiceId, SYSETH_SRV_RAW_ADAPTERS);
  EXPECT_TRUE(reply.content.empty());

  RTS_RESULT result = ERR_OK;
  RTS_UI8 mac[6] = {0x02, 0, 0, 0, 0, 0x01};
  sysethernetadapteropen_struct open{mac, &result, nullptr};
  sysethernetadapteropen(&open);
  EXPECT_EQ(open.SysEthernetAdapterOpen, RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_FAILED);
  RTS_I32 count = -1;
  getnumberofadapters_struct number{&count, ERR_FAILED};
  getnumberofadapters(&number);
  EXPECT_EQ(number.Result, ERR_OK);
  EXPECT_EQ(count, 0);
  openethernet_struct old{1, 0, mac, ERR_OK};
  openethernet(&old);
  EXPECT_EQ(old.Result, ERR_FAILED);
}

TEST_F(EthernetService, RefusedRequests) {
  Start();
  SrvReply unknown = SrvSend(SrvRequest(SG_ETHERNET, 0x75));
  ASSERT_EQ(SrvTagIds(unknown.tags), std::vector<RTS_UI32>{SRV_TAG_ERROR});
  EXPECT_EQ(unknown.tags[0].U16(), ERR_L7_UNKNOWNCMD);

  // A reply buffer smaller than the request's content.
  SrvRequest big(SG_ETHERNET, SYSETH_SRV_NETWORK_ADAPTERS);
  const std::vector<RTS_UI8> filler(400, 0);
  big.Data(0x40, filler.data(), static_cast<RTS_UI32>(filler.size()));
  SrvReply refused = SrvSend(big, 300);
  ASSERT_EQ(SrvTagIds(refused.tags), std::vector<RTS_UI32>{SRV_TAG_ERROR});
  EXPECT_EQ(refused.tags[0].U16(), ERR_PARAMETER);
}

// Adapter lists of the test's own making, as the socket component would give
// them.
RTS_RESULT s_listResult = ERR_OK;  // of the first adapter
RTS_UI32 s_listLength = 0;
RTS_RESULT s_failAt = ERR_OK;  // of the adapter after the first, when not ERR_OK
RTS_RESULT MadeUpAdapters(void** ppCursor, SYSETH_ADAPTER_RECORD* pRecord) {
  const RTS_UINTPTR at = reinterpret_cast<RTS_UINTPTR>(*ppCursor);
  if (at == 0 && s_listResult != ERR_OK) return s_listResult;
  if (at == 1 && s_failAt != ERR_OK) return s_failAt;
  if (at >= s_listLength) return ERR_NO_MORE_ENTRIES;
  memset(pRecord, 0, sizeof *pRecord);
  pRecord->ulSize = SYSETH_ADAPTER_RECORD_SIZE;
  pRecord->ulIndex = static_cast<RTS_UI32>(at) * 10;  // indices need not be dense
  pRecord->wszName[0] = static_cast<RTS_WCHAR>('a' + at);
  *ppCursor = reinterpret_cast<void*>(at + 1);
  return ERR_OK;
}

class EthernetServiceMadeUp : public SrvRuntime {
 protected:
  void SetUp() override {
    s_listResult = ERR_OK;
    s_failAt = ERR_OK;
    s_listLength = 0;
    SysEthernetSetNetworkAdaptersForTests(MadeUpAdapters);
    Start();
  }
  void TearDown() override { SysEthernetSetNetworkAdaptersForTests(nullptr); }
};

TEST_F(EthernetServiceMadeUp, TheStatusTellsAnEmptyListAFailureAndNoList) {
  struct Case {
    RTS_RESULT listResult;
    RTS_UI32 length;
    RTS_RESULT failAt;
    RTS_UI32 status;
    size_t adapters;
  };
  const Case cases[] = {
      {ERR_OK, 4, ERR_OK, ERR_OK, 4},
      {ERR_FAILED, 0, ERR_OK, ERR_FAILED, 0},                    // empty
      {ERR_NOT_IMPLEMENTED, 0, ERR_OK, ERR_NOT_IMPLEMENTED, 0},  // not available
      {ERR_NOT_INITIALISED, 0, ERR_OK, ERR_FAILED, 0},
      {ERR_OK, 4, ERR_PARAMETER, ERR_FAILED, 1},  // fails on the way
  };
  for (const Case& c : cases) {
    s_listResult = c.listResult;
    s_listLength = c.length;
    s_failAt = c.failAt;
    Listing l = List(SrvSend(NetworkAdapters(), 8192));
    EXPECT_EQ(l.status, c.status) << c.listResult << " " << c.failAt;
    EXPECT_EQ(l.names.size(), c.adapters) << c.listResult << " " << c.failAt;
  }
}

TEST_F(EthernetServiceMadeUp, AStartIndexBetweenIndicesListsTheAdaptersAboveIt) {
  s_listLength = 5;
  Listing l = List(SrvSend(NetworkAdaptersFrom(15), 8192));
  EXPECT_EQ(l.indices, (std::vector<RTS_UI32>{20, 30, 40}));
  EXPECT_EQ(l.names, (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_EQ(l.status, ERR_OK);
}

}  // namespace
