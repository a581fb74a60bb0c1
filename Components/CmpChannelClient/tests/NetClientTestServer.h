// For the channel client's tests: the far end of its channels at the
// layer-4 boundary, a channel server that the test scripts. It reads what
// the client sends through the router (L4TestWire), answers open requests
// as told, sends close notices, and plays the server's side of the block
// transfer: its packets carry no client flag.
//
//   NetClientTestServer server({0x0A, 0x00, 0x00, 0x01, 0x00, 0x09});
//   server.Take();                       // the open request the client sent
//   server.Deliver(server.Response(server.opens[0].id, 0, 77, 5000, 0xC0FFEE));
#pragma once

#include <vector>

#include "CMTestRuntime.h"
#include "CmpChannelClientInternal.h"
#include "L4TestPeer.h"

class NetClientTestServer {
 public:
  // What the client sent, decoded.
  struct Open {
    size_t size = 0;
    RTS_UI16 version = 0;
    RTS_UI32 id = 0;
    RTS_UI32 capacity = 0;
    RTS_UI8 hint = 0;
    bool checkOk = false;
  };
  struct Close {
    size_t size = 0;
    RTS_UI16 version = 0;
    RTS_UI16 channelId = 0;
    RTS_UI16 reason = 0;
    RTS_UI32 check = 0;
    bool checkOk = false;
  };

  explicit NetClientTestServer(L4Bytes address) : peer_(std::move(address)) {}

  ROUTER_ADDRESS Address() const { return peer_.Address(); }
  const L4Bytes& AddressBytes() const { return peer_.AddressBytes(); }
  L4TestPeer& Peer() { return peer_; }

  // Sorts what the client sent to this node since the last call into the
  // lists below (added to what they hold).
  void Take() {
    for (const L4Packet& p : peer_.TakeSent()) {
      const L4Bytes& b = p.raw;
      L4Bytes copy = b;
      const bool checkOk = b.size() >= L4_META_MIN_SIZE &&
                           L4BaseSetMetaCrc(copy.data(), static_cast<RTS_UI32>(copy.size())) == L4ReadU32(&b[4]);
      if (p.type == L4_META_OPEN_REQUEST && b.size() >= L4_OPEN_REQUEST_SIZE_HINT) {
        opens.push_back(Open{b.size(), L4ReadU16(&b[2]), L4ReadU32(&b[8]), L4ReadU32(&b[12]), b[16], checkOk});
      } else if (p.type == L4_META_CLOSE_REQUEST && b.size() >= L4_CLOSE_SIZE) {
        closes.push_back(Close{b.size(), L4ReadU16(&b[2]), L4ReadU16(&b[8]), L4ReadU16(&b[10]),
                               b.size() >= L4_CLOSE_SIZE_CHECK ? L4ReadU32(&b[12]) : 0, checkOk});
      } else {
        packets.push_back(p);
      }
    }
  }
  void Clear() {
    Take();
    opens.clear();
    closes.clear();
    packets.clear();
    answered_ = 0;
  }

  // An open response of this form; size 0: as long as the version's form.
  static L4Bytes Response(RTS_UI32 requestId, RTS_UI16 result, RTS_UI16 channelId, RTS_UI32 capacity, RTS_UI32 check,
                          RTS_UI16 version = L4_VERSION_CHECK_VALUE, RTS_UI8 addressWords = 8, RTS_UI8 flags = 0,
                          size_t size = 0) {
    L4Bytes p(L4_OPEN_RESPONSE_SIZE, 0);
    p[0] = L4_META_OPEN_RESPONSE;
    L4WriteU16(&p[2], version);
    L4WriteU32(&p[8], requestId);
    L4WriteU16(&p[12], result);
    L4WriteU16(&p[14], channelId);
    L4WriteU32(&p[16], capacity);
    p[20] = flags;
    p[21] = addressWords;
    L4WriteU32(&p[24], check);
    if (size == 0) size = version >= L4_VERSION_CHECK_VALUE ? L4_OPEN_RESPONSE_SIZE : L4_OPEN_RESPONSE_SIZE_OLD;
    p.resize(size);
    if (p.size() >= L4_META_MIN_SIZE) L4BaseSetMetaCrc(p.data(), static_cast<RTS_UI32>(p.size()));
    return p;
  }
  static L4Bytes CloseNotice(RTS_UI16 channelId, RTS_UI16 reason, RTS_UI32 check,
                             RTS_UI16 version = L4_VERSION_CHECK_VALUE, size_t size = 0) {
    L4Bytes p(L4_CLOSE_SIZE_CHECK, 0);
    p[0] = L4_META_CLOSE_NOTICE;
    L4WriteU16(&p[2], version);
    L4WriteU16(&p[8], channelId);
    L4WriteU16(&p[10], reason);
    L4WriteU32(&p[12], check);
    if (size == 0) size = version >= L4_VERSION_CHECK_VALUE ? L4_CLOSE_SIZE_CHECK : L4_CLOSE_SIZE;
    p.resize(size);
    if (p.size() >= L4_META_MIN_SIZE) L4BaseSetMetaCrc(p.data(), static_cast<RTS_UI32>(p.size()));
    return p;
  }

  // The channel layer's router entry with this node as sender.
  RTS_RESULT Deliver(const L4Bytes& packet) const { return peer_.Deliver(packet); }

  // Answers the first open request taken and not answered yet with a new
  // channel of that id; the block transfer runs on it from then on.
  void Grant(RTS_UI16 channelId, RTS_UI32 capacity, RTS_UI32 check, RTS_UI16 version = L4_VERSION_CHECK_VALUE) {
    Take();
    ASSERT_LT(answered_, opens.size()) << "no open request to answer";
    Deliver(Response(opens[answered_++].id, NETSERVER_OPEN_OK, channelId, capacity, check, version));
    Use(channelId, check, version);
  }
  void Use(RTS_UI16 channelId, RTS_UI32 check, RTS_UI16 version = L4_VERSION_CHECK_VALUE) {
    peer_.UseChannel(channelId, check, version);
    peer_.SentBlock() = 0;
    peer_.ReceivedBlock() = 0;
  }

  // Packets of the server's side of the channel.
  L4Bytes Ack(RTS_UI32 ack) const { return FromServer(peer_.Ack(ack)); }
  L4Bytes KeepAlive() const { return FromServer(peer_.KeepAlive()); }
  std::vector<L4Bytes> ReplyBlocks(const L4Bytes& reply, RTS_UI32 maxBlockSize) {
    std::vector<L4Bytes> blocks = peer_.MessageBlocks(reply, maxBlockSize);
    for (L4Bytes& b : blocks) b = FromServer(b);
    return blocks;
  }
  void SendReply(const L4Bytes& reply, RTS_UI32 maxBlockSize = kMaxBlock) {
    for (const L4Bytes& b : ReplyBlocks(reply, maxBlockSize)) Deliver(b);
  }

  // Collects the request the client sends, acknowledging every block stored
  // in order, until it is complete or nothing more comes.
  L4Bytes ReceiveRequest() {
    L4Bytes message;
    RTS_UI32 expected = 0;
    bool started = false;
    for (int round = 0; round < 10000; round++) {
      Take();
      bool progress = false;
      std::vector<L4Packet> rest;
      for (const L4Packet& p : packets) {
        if (p.type != L4_TYPE_DATA) {
          rest.push_back(p);
          continue;
        }
        if (p.block != peer_.ReceivedBlock() + 1) continue;
        if (p.first()) {
          expected = p.messageSize;
          started = true;
        }
        message.insert(message.end(), p.data.begin(), p.data.end());
        peer_.ReceivedBlock() = p.block;
        progress = true;
      }
      packets = rest;
      if (started && message.size() >= expected) return message;
      if (!progress) return message;
      Deliver(Ack(peer_.ReceivedBlock()));
    }
    return message;
  }

  // The block size of a channel whose response named 8 address words (a
  // 3-word client and server, and the client's hint of 2 more).
  static constexpr RTS_UI32 kMaxBlock = 488;

  std::vector<Open> opens;
  std::vector<Close> closes;
  std::vector<L4Packet> packets;  // all else, data blocks, acknowledgements and keep-alives

 private:
  static L4Bytes FromServer(L4Bytes packet) {
    packet[1] &= static_cast<RTS_UI8>(~PTF_CLIENT);
    return packet;
  }
  L4TestPeer peer_;
  size_t answered_ = 0;
};

// A runtime of the channel layer, the channel client and the router on a
// fresh device, with L4TestWire as the router's network.
class NetClientRuntimeTest : public DeviceTest {
 protected:
  void SetUp() override { L4TestWire::Reset(); }
  void TearDown() override {
    rt_.reset();
    L4TestWire::Reset();
  }
  void Start(const std::string& config = "") {
    device_.writeConfig("[Test]\n" + config);
    rt_ = std::make_unique<CMTestRuntime>(
        std::initializer_list<CMP_STATIC_ENTRY>{
            CMP_ROW(SysCpuHandling), CMP_ROW(SysMem), CMP_ROW(SysOut), CMP_ROW(SysSem), CMP_ROW(SysTime),
            CMP_ROW(CmpSettings), CMP_ROW(SysFile), CMP_ROW(CmpLog), CMP_ROW(CmpMemPool), CMP_ROW(CmpChecksum),
            CMP_ROW(SysTask), CMP_ROW(CmpChannelMgr), CMP_ROW(CmpChannelClient), CMP_ROW(CmpRouter)},
        TestDevice::kConfigFile, 0);
    ASSERT_EQ(rt_->result(), ERR_OK);
    L4TestWire::Register();
  }
  void Cycle(int count = 1) { rt_->cycle(count); }

  std::unique_ptr<CMTestRuntime> rt_;
};
