// For tests of the name service: the network of router instance 0, as a
// recording block driver that the router sends to and whose peers' packets
// a test puts in as the driver would receive them.
//
//   CMTestRuntime rt({..., CMP_ROW(CmpRouter), CMP_ROW(CmpNameServiceServer)}, ...);
//   ASSERT_EQ(NsTestNet().Register(), ERR_OK);
//   NsTestNet().Receive(NsPacket({}, kNsPeer, ROUTER_SERVICE_NAME_REQUEST, request, 0x4711));
//   for (const NsSent& p : NsTestNet().Take()) ...
//
// The driver's interface is a UDP interface of NS_TEST_BITS significant
// bits with the driver address 00 01, so the node's own address is the one
// word 0001; its peers have driver addresses of two bytes as well (kNsPeer:
// 01 05), which the router takes from their node addresses.
#pragma once

#include <string.h>

#include <mutex>
#include <vector>

#include "CmpRouter.h"
#include "RouterTestProbe.h"

#define NS_TEST_BITS 10u
inline const RouterBytes kNsOwn = {0x00, 0x01};
inline const RouterBytes kNsPeer = {0x01, 0x05};

// One packet the router handed the driver, its router header read.
struct NsSent {
  RouterBytes to;  // the driver address; empty for the network's broadcast
  RouterBytes receiver, sender;
  RTS_UI8 service = 0;
  bool broadcast = false;  // a broadcast header
  RouterBytes payload;
};

class NsTestNetwork {
 public:
  // Registers the driver's interface (it takes instance 0's main network).
  RTS_RESULT Register() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      sent_.clear();
      answer_ = ERR_OK;
    }
    NETIF_REGISTRATION reg = {};
    reg.pfSend = Send;
    reg.ulMaxBlockSize = ROUTER_MAX_PACKET_SIZE;
    reg.ulAddressBits = NS_TEST_BITS;
    reg.ownAddress.nLength = static_cast<RTS_UI32>(kNsOwn.size());
    memcpy(reg.ownAddress.address, kNsOwn.data(), kNsOwn.size());
    strcpy(reg.szName, "ether 0");
    reg.usType = NETIF_TYPE_UDP;
    return RouterRegisterNetworkInterface(&reg, &handle_);
  }
  RTS_UI32 Handle() const { return handle_; }
  // What the driver's send routine answers from now on.
  void Answer(RTS_RESULT result) {
    std::lock_guard<std::mutex> guard(lock_);
    answer_ = result;
  }
  // A packet received from the peer with that driver address.
  void Receive(RouterBytes packet, const RouterBytes& from = kNsPeer) {
    NET_ADDRESS sender = {};
    sender.nLength = static_cast<RTS_UI32>(from.size());
    memcpy(sender.address, from.data(), from.size());
    RouterHandleData(handle_, sender, packet.data(), static_cast<RTS_UI32>(packet.size()), 0);
  }
  // The packets sent since the last call.
  std::vector<NsSent> Take() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<NsSent> taken;
    taken.swap(sent_);
    return taken;
  }

 private:
  static RTS_RESULT Send(RTS_UI32, NET_ADDRESS receiver, const RTS_UI8* pPacket, RTS_UI32 ulSize);

  std::mutex lock_;
  std::vector<NsSent> sent_;
  RTS_RESULT answer_ = ERR_OK;
  RTS_UI32 handle_ = ROUTER_INVALID_INTERFACE;
};

inline NsTestNetwork& NsTestNet() {
  static NsTestNetwork net;
  return net;
}

inline RTS_RESULT NsTestNetwork::Send(RTS_UI32, NET_ADDRESS receiver, const RTS_UI8* pPacket, RTS_UI32 ulSize) {
  NsTestNetwork& net = NsTestNet();
  NsSent s;
  s.to.assign(receiver.address, receiver.address + (receiver.nLength <= MAX_NETADDR_LEN ? receiver.nLength : 0));
  ROUTER_ADDRESS r, from;
  RTS_UI32 headerSize = 0;
  if (RouterParseHeader(pPacket, ulSize, &r, &from, &headerSize) == ERR_OK) {
    s.receiver = RouterAddressBytes(r);
    s.sender = RouterAddressBytes(from);
    s.service = pPacket[3];
    s.broadcast = (pPacket[1] & ROUTER_HEADER_LENGTH_MASK) == 4;
    s.payload.assign(pPacket + headerSize, pPacket + ulSize);
  }
  std::lock_guard<std::mutex> guard(net.lock_);
  net.sent_.push_back(std::move(s));
  return net.answer_;
}

// A router packet: an absolute unicast (or, with a broadcast id, a
// broadcast to everyone, receiver empty) with hop count 15 and priority 1.
inline RouterBytes NsPacket(const RouterBytes& receiver, const RouterBytes& sender, RTS_UI8 service,
                            const RouterBytes& payload, RTS_UI16 broadcastId = 0) {
  const bool broadcast = broadcastId != 0;
  RouterBytes b = {ROUTER_PROTOCOL_ID,
                   static_cast<RTS_UI8>(ROUTER_HOP_COUNT_START << ROUTER_HOPS_SHIFT | (broadcast ? 4 : 3)),
                   static_cast<RTS_UI8>(ROUTER_DEFAULT_PRIORITY << ROUTER_PRIORITY_SHIFT),
                   service,
                   0,
                   static_cast<RTS_UI8>(receiver.size() / 2 | (sender.size() / 2) << ROUTER_SENDER_LENGTH_SHIFT)};
  if (broadcast) {
    b.push_back(static_cast<RTS_UI8>(broadcastId >> 8));
    b.push_back(static_cast<RTS_UI8>(broadcastId));
  }
  b.insert(b.end(), receiver.begin(), receiver.end());
  b.insert(b.end(), sender.begin(), sender.end());
  if (b.size() % 4 == 2) b.insert(b.end(), 2, 0);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
