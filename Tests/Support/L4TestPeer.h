// For tests of the channel layer and the channel server: a client node at
// the layer-4 boundary. It hands packets to the channel layer's router entry
// (L4BaseHandleRouterPacket) as the router delivers them, and sees what the
// channel layer sends through the router (L4TestWire: a network interface
// of the router whose driver records every packet), decoded.
//
//   L4TestPeer peer({0x0A, 0x00, 0x00, 0x01, 0x23, 0x45});
//   auto opened = peer.Open(7, 100000);
//   peer.Deliver(peer.Block(1, 0, message, true));
//   for (const L4Sent& p : peer.TakeSent()) ...
//
// Everything runs in the test's task: the channel layer answers a packet
// (acknowledgements, blocks the window allows, replies of synchronous
// handlers) before Deliver returns.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

#include "CmpChannelMgr.h"
#include "CmpChannelServer.h"
#include "CmpRouter.h"
#include "CmpSecureChannel.h"
#include "CmpSecurityManager.h"

using L4Bytes = std::vector<RTS_UI8>;

// One packet the channel layer sent.
struct L4Sent {
  L4Bytes receiver;  // address words as bytes
  L4Bytes bytes;     // the layer-4 packet
  RTS_UI32 bQueue = 0;
};

// The layer-4 boundary: a network interface of the router (the main network
// of this node, own address 3 words) whose driver records what the router
// sends on it, and answers SendResult(). Sent() is guarded by Lock() for
// tests whose peers run in several tasks.
class L4TestWire {
 public:
  static constexpr RTS_UI8 kOwnAddress[6] = {0x2B, 0x5C, 0x7F, 0x00, 0x00, 0x01};
  static RTS_RESULT DriverSend(RTS_UI32, NET_ADDRESS, const RTS_UI8* pPacket, RTS_UI32 ulSize) {
    if (DuringSend()) DuringSend()();
    const RTS_RESULT result = SendResult();
    if (result != ERR_OK) return result;
    ROUTER_ADDRESS receiver, sender;
    RTS_UI32 header = 0;
    if (RouterParseHeader(pPacket, ulSize, &receiver, &sender, &header) != ERR_OK) return ERR_OK;
    const auto* words = reinterpret_cast<const RTS_UI8*>(receiver.pAddress);
    Add(L4Sent{L4Bytes(words, words + 2 * receiver.nLength), L4Bytes(pPacket + header, pPacket + ulSize), 0});
    return ERR_OK;
  }
  // Registers the interface with the router; once per runtime.
  static void Register() {
    static NETIF_REGISTRATION registration = {};
    registration.pfSend = DriverSend;
    registration.ulMaxBlockSize = ROUTER_MAX_PACKET_SIZE;
    registration.ulAddressBits = 48;
    registration.ownAddress.nLength = sizeof(kOwnAddress);
    memcpy(registration.ownAddress.address, kOwnAddress, sizeof(kOwnAddress));
    memcpy(registration.szName, "L4TestWire", sizeof("L4TestWire"));
    registration.usType = NETIF_TYPE_TCP;
    RTS_UI32 handle = ROUTER_INVALID_INTERFACE;
    ASSERT_EQ(RouterRegisterNetworkInterface(&registration, &handle), ERR_OK);
  }
  static std::vector<L4Sent>& Sent() {
    static std::vector<L4Sent> sent;
    return sent;
  }
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  static void Add(L4Sent packet) {
    std::lock_guard<std::mutex> guard(Lock());
    Sent().push_back(std::move(packet));
  }
  // The router's answer to the next sends (ERR_OK, ERR_NO_BUFFER, ...).
  static RTS_RESULT& SendResult() {
    static RTS_RESULT result = ERR_OK;
    return result;
  }
  // Called in the sending task while the router sends a packet (the router
  // lock and the channel's pump are held), before it is recorded.
  static std::function<void()>& DuringSend() {
    static std::function<void()> during;
    return during;
  }
  static void Reset() {
    std::lock_guard<std::mutex> guard(Lock());
    Sent().clear();
    SendResult() = ERR_OK;
    DuringSend() = nullptr;
  }
};

// A packet of the channel layer, decoded.
struct L4Packet {
  RTS_UI8 type = 0;
  RTS_UI8 flags = 0;
  RTS_UI16 channelId = 0;
  RTS_UI32 check = 0;
  RTS_UI32 block = 0;                        // data blocks
  RTS_UI32 ack = 0;                          // data blocks and acknowledgements
  RTS_UI32 messageSize = 0, messageCrc = 0;  // first blocks
  L4Bytes data;
  L4Bytes raw;
  bool first() const { return (flags & PTF_FIRSTPACKAGE) != 0; }
};

// The answer to an open request.
struct L4Opened {
  bool answered = false;
  size_t size = 0;
  RTS_UI16 version = 0;
  RTS_UI32 requestId = 0;
  RTS_UI16 result = 0xFFFF;
  RTS_UI16 channelId = 0;
  RTS_UI32 capacity = 0;
  RTS_UI8 addressWords = 0;
  RTS_UI32 check = 0;
};

class L4TestPeer {
 public:
  explicit L4TestPeer(L4Bytes address) : address_(std::move(address)) {}

  ROUTER_ADDRESS Address() const {
    return ROUTER_ADDRESS{AT_ABSOLUTE, 0, static_cast<RTS_UI32>(address_.size() / 2),
                          reinterpret_cast<const RTS_UI16*>(address_.data())};
  }
  const L4Bytes& AddressBytes() const { return address_; }

  // The channel layer's router entry with this peer as sender.
  RTS_RESULT Deliver(const L4Bytes& packet) const { return DeliverFrom(Address(), packet); }
  static RTS_RESULT DeliverFrom(ROUTER_ADDRESS sender, const L4Bytes& packet) {
    // A copy of exactly the packet's size, as a router's receive buffer.
    L4Bytes copy(packet);
    const ROUTER_ADDRESS receiver{AT_ABSOLUTE, 0, 3, reinterpret_cast<const RTS_UI16*>(L4TestWire::kOwnAddress)};
    RTS_HANDLE hRouter = nullptr;
    RouterGetInstanceByName(nullptr, &hRouter);
    return L4BaseHandleRouterPacket(hRouter, 0, ROUTER_SERVICE_CHANNEL, 0, sender, receiver,
                                    copy.empty() ? nullptr : copy.data(), static_cast<RTS_UI32>(copy.size()), 0);
  }

  // What the channel layer sent to this peer since the last call.
  std::vector<L4Packet> TakeSent() {
    std::vector<L4Packet> mine;
    std::lock_guard<std::mutex> guard(L4TestWire::Lock());
    auto& sent = L4TestWire::Sent();
    for (auto it = sent.begin(); it != sent.end();) {
      if (it->receiver == address_) {
        mine.push_back(Decode(it->bytes));
        it = sent.erase(it);
      } else {
        ++it;
      }
    }
    return mine;
  }
  // The data blocks among them, by block number.
  static std::vector<L4Packet> Blocks(const std::vector<L4Packet>& packets) {
    std::vector<L4Packet> blocks;
    for (const L4Packet& p : packets)
      if (p.type == L4_TYPE_DATA) blocks.push_back(p);
    return blocks;
  }

  L4Packet Decode(const L4Bytes& b) const {
    L4Packet p;
    p.raw = b;
    if (b.size() < 4) return p;
    p.type = b[0];
    p.flags = b[1];
    p.channelId = L4ReadU16(&b[2]);
    if (p.type >= L4_TYPE_META) return p;
    const size_t h = version_ >= L4_VERSION_CHECK_VALUE ? 8 : 4;
    if (h == 8 && b.size() >= 8) p.check = L4ReadU32(&b[4]);
    if (p.type == L4_TYPE_DATA && b.size() >= h + 8) {
      p.block = L4ReadU32(&b[h]);
      p.ack = L4ReadU32(&b[h + 4]);
      size_t at = h + 8;
      if (p.first() && b.size() >= h + 16) {
        p.messageSize = L4ReadU32(&b[h + 8]);
        p.messageCrc = L4ReadU32(&b[h + 12]);
        at = h + 16;
      }
      p.data.assign(b.begin() + static_cast<long>(std::min(at, b.size())), b.end());
    } else if (p.type == L4_TYPE_ACK && b.size() >= h + 4) {
      p.ack = L4ReadU32(&b[h]);
    }
    return p;
  }

  // ---- Meta packets ----------------------------------------------------------

  static L4Bytes OpenRequest(RTS_UI32 requestId, RTS_UI32 capacity, RTS_UI16 version, RTS_UI8 hint, size_t size) {
    L4Bytes p(std::max<size_t>(size, 20), 0);
    p[0] = L4_META_OPEN_REQUEST;
    L4WriteU16(&p[2], version);
    L4WriteU32(&p[8], requestId);
    L4WriteU32(&p[12], capacity);
    p[16] = hint;
    p.resize(size);
    if (size >= L4_META_MIN_SIZE) L4BaseSetMetaCrc(p.data(), static_cast<RTS_UI32>(p.size()));
    return p;
  }

  // Sends an open request and reads the answer; the channel is this peer's
  // from then on when it succeeded.
  L4Opened Open(RTS_UI32 requestId, RTS_UI32 capacity, RTS_UI16 version = L4_VERSION_CHECK_VALUE, RTS_UI8 hint = 0,
                size_t size = L4_OPEN_REQUEST_SIZE_HINT) {
    TakeSent();
    Deliver(OpenRequest(requestId, capacity, version, hint, size));
    L4Opened o;
    for (const L4Packet& p : TakeSent()) {
      if (p.type != L4_META_OPEN_RESPONSE || p.raw.size() < 24) continue;
      const L4Bytes& b = p.raw;
      o.answered = true;
      o.size = b.size();
      o.version = L4ReadU16(&b[2]);
      o.requestId = L4ReadU32(&b[8]);
      o.result = L4ReadU16(&b[12]);
      o.channelId = L4ReadU16(&b[14]);
      o.capacity = L4ReadU32(&b[16]);
      o.addressWords = b[21];
      o.check = b.size() >= 28 ? L4ReadU32(&b[24]) : 0;
      L4Bytes copy = b;
      EXPECT_EQ(L4BaseSetMetaCrc(copy.data(), static_cast<RTS_UI32>(copy.size())), L4ReadU32(&b[4]))
          << "meta check value of the open response";
    }
    if (o.answered && o.result == NETSERVER_OPEN_OK) {
      channelId_ = o.channelId;
      check_ = o.check;
      version_ = o.version;
      capacity_ = o.capacity;
      sentBlock_ = 0;
      receivedBlock_ = 0;
    }
    return o;
  }

  L4Bytes CloseRequest(RTS_UI16 reason, RTS_UI32 check, RTS_UI16 version) const {
    const bool withCheck = version >= L4_VERSION_CHECK_VALUE;
    L4Bytes p(withCheck ? L4_CLOSE_SIZE_CHECK : L4_CLOSE_SIZE, 0);
    p[0] = L4_META_CLOSE_REQUEST;
    L4WriteU16(&p[2], version);
    L4WriteU16(&p[8], channelId_);
    L4WriteU16(&p[10], reason);
    if (withCheck) L4WriteU32(&p[12], check);
    L4BaseSetMetaCrc(p.data(), static_cast<RTS_UI32>(p.size()));
    return p;
  }
  L4Bytes CloseRequest(RTS_UI16 reason = 0) const { return CloseRequest(reason, check_, version_); }

  // ---- Packets of the open channel -------------------------------------------

  size_t HeaderSize() const { return version_ >= L4_VERSION_CHECK_VALUE ? 8 : 4; }
  L4Bytes Header(RTS_UI8 type, RTS_UI8 flags = PTF_CLIENT) const {
    L4Bytes p(HeaderSize(), 0);
    p[0] = type;
    p[1] = flags;
    L4WriteU16(&p[2], channelId_);
    if (HeaderSize() == 8) L4WriteU32(&p[4], check_);
    return p;
  }
  // A data block; a first block carries the message's size and CRC-32.
  L4Bytes Block(RTS_UI32 block, RTS_UI32 ack, const RTS_UI8* data, size_t size, bool first = false,
                RTS_UI32 messageSize = 0, RTS_UI32 messageCrc = 0) const {
    L4Bytes p = Header(L4_TYPE_DATA, static_cast<RTS_UI8>(PTF_CLIENT | (first ? PTF_FIRSTPACKAGE : 0)));
    Append32(&p, block);
    Append32(&p, ack);
    if (first) {
      Append32(&p, messageSize);
      Append32(&p, messageCrc);
    }
    p.insert(p.end(), data, data + size);
    return p;
  }
  L4Bytes Ack(RTS_UI32 ack) const {
    L4Bytes p = Header(L4_TYPE_ACK);
    Append32(&p, ack);
    return p;
  }
  L4Bytes KeepAlive() const { return Header(L4_TYPE_KEEPALIVE); }

  // A message cut into blocks as a sender must: every block but the last
  // fills the maximum block size; block numbers follow this peer's last.
  std::vector<L4Bytes> MessageBlocks(const L4Bytes& message, RTS_UI32 maxBlockSize) {
    const RTS_UI32 crc = L4BaseCrc32(message.data(), static_cast<RTS_UI32>(message.size()));
    std::vector<L4Bytes> blocks;
    size_t at = 0;
    do {
      const bool first = at == 0;
      const size_t room = maxBlockSize - HeaderSize() - (first ? 16 : 8);
      const size_t n = std::min(room, message.size() - at);
      blocks.push_back(Block(++sentBlock_, receivedBlock_, message.data() + at, n, first,
                             static_cast<RTS_UI32>(message.size()), crc));
      at += n;
    } while (at < message.size());
    return blocks;
  }
  // Sends a whole message in order, all blocks at once.
  void SendMessage(const L4Bytes& message, RTS_UI32 maxBlockSize) {
    for (const L4Bytes& b : MessageBlocks(message, maxBlockSize)) Deliver(b);
  }

  // Collects a message the node sends, acknowledging every block it receives
  // in order, until the message is complete or nothing more comes; the
  // packets that are not data blocks are kept in *pOther.
  L4Bytes ReceiveMessage(std::vector<L4Packet>* pOther = nullptr, int maxRounds = 10000) {
    L4Bytes message;
    RTS_UI32 expected = 0;
    bool started = false;
    for (int round = 0; round < maxRounds; round++) {
      std::vector<L4Packet> packets = TakeSent();
      bool progress = false;
      for (const L4Packet& p : packets) {
        if (p.type != L4_TYPE_DATA) {
          if (pOther) pOther->push_back(p);
          continue;
        }
        if (p.block != receivedBlock_ + 1) continue;
        if (p.first()) {
          expected = p.messageSize;
          started = true;
        }
        message.insert(message.end(), p.data.begin(), p.data.end());
        receivedBlock_ = p.block;
        progress = true;
      }
      if (started && message.size() >= expected) {
        Deliver(Ack(receivedBlock_));
        return message;
      }
      if (!progress) return message;
      Deliver(Ack(receivedBlock_));
    }
    return message;
  }

  RTS_UI16 ChannelId() const { return channelId_; }
  RTS_UI32 Check() const { return check_; }
  RTS_UI16 Version() const { return version_; }
  RTS_UI32 Capacity() const { return capacity_; }
  RTS_UI32& SentBlock() { return sentBlock_; }
  RTS_UI32& ReceivedBlock() { return receivedBlock_; }
  void UseChannel(RTS_UI16 channelId, RTS_UI32 check, RTS_UI16 version) {
    channelId_ = channelId;
    check_ = check;
    version_ = version;
  }

  static void Append32(L4Bytes* p, RTS_UI32 value) {
    RTS_UI8 b[4];
    L4WriteU32(b, value);
    p->insert(p->end(), b, b + 4);
  }

 private:
  L4Bytes address_;
  RTS_UI16 channelId_ = 0;
  RTS_UI32 check_ = 0;
  RTS_UI16 version_ = L4_VERSION_CHECK_VALUE;
  RTS_UI32 capacity_ = 0;
  RTS_UI32 sentBlock_ = 0;      // last block number this peer sent
  RTS_UI32 receivedBlock_ = 0;  // last block received in order from the node
};

#include <memory>
#include <string>

#include "CMTestRuntime.h"
#include "CmpChecksum.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpOpenSSL.h"
#include "CmpRouter.h"
#include "CmpSettings.h"
#include "CmpSrv.h"
#include "SysCpuHandling.h"
#include "SysCrypto.h"
#include "SysFile.h"
#include "SysMem.h"
#include "SysOut.h"
#include "SysSem.h"
#include "SysTarget.h"
#include "SysTask.h"
#include "SysTime.h"
#include "TestDevice.h"

// A runtime of the channel layer, the channel server, the secure channel and
// the service dispatcher on a fresh device, with the configuration the test gives.
class L4RuntimeTest : public DeviceTest {
 protected:
  void SetUp() override { L4TestWire::Reset(); }
  void TearDown() override {
    rt_.reset();
    L4TestWire::Reset();
  }
  // The dispatcher runs the handlers in the caller's task here, so that a
  // delivered block is answered before Deliver returns.
  void Start(const std::string& config = "[Test]\n") {
    device_.writeConfig("[CmpSrv]\nAsyncServices=0\n" + config);
    rt_ = std::make_unique<CMTestRuntime>(std::initializer_list<CMP_STATIC_ENTRY>{CMP_ROW(SysCpuHandling),
                                                                                  CMP_ROW(SysMem),
                                                                                  CMP_ROW(SysOut),
                                                                                  CMP_ROW(SysSem),
                                                                                  CMP_ROW(SysTime),
                                                                                  CMP_ROW(CmpSettings),
                                                                                  CMP_ROW(SysFile),
                                                                                  CMP_ROW(CmpLog),
                                                                                  CMP_ROW(CmpMemPool),
                                                                                  CMP_ROW(CmpChecksum),
                                                                                  CMP_ROW(SysTarget),
                                                                                  CMP_ROW(CmpEventMgr),
                                                                                  CMP_ROW(SysTask),
                                                                                  CMP_ROW(CmpSrv),
                                                                                  CMP_ROW(CmpOpenSSL),
                                                                                  CMP_ROW(SysCrypto),
                                                                                  CMP_ROW(CmpSecurityManager),
                                                                                  CMP_ROW(CmpSecureChannel),
                                                                                  CMP_ROW(CmpChannelMgr),
                                                                                  CMP_ROW(CmpChannelServer),
                                                                                  CMP_ROW(CmpRouter)},
                                          TestDevice::kConfigFile, 0);
    ASSERT_EQ(rt_->result(), ERR_OK);
    L4TestWire::Register();
  }
  void Cycle(int count = 1) { rt_->cycle(count); }
  void Stop() { rt_.reset(); }

  std::unique_ptr<CMTestRuntime> rt_;
};
