// For tests of the router and the block drivers: a stand-in for the node's
// layer-4 services. Its component row offers the router's local receivers by
// name (as the channel layer and the name service do), records every packet
// they get, and, when asked to, answers a channel packet
// (ROUTER_SERVICE_CHANNEL) by sending its payload back to the sender. Also
// router packets written byte by byte (Packet).
//
//   CMTestRuntime rt({..., CMP_ROW(CmpRouter), ROUTER_PROBE_ROW});
//   RouterProbe().echo = true;
//   ... RouterProbe().deliveries ...
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <string.h>

#include "CMPComponent.h"
#include "CmpRouter.h"

using RouterBytes = std::vector<RTS_UI8>;

// One delivered packet, copied.
struct RouterProbeDelivery {
  RTS_HANDLE hRouter = nullptr;
  RTS_UI32 ulInterface = 0;
  RTS_UI8 byService = 0;
  RTS_UI8 byMessageId = 0;
  RTS_UI32 senderType = 0;
  RTS_I32 senderOffset = 0;
  RouterBytes sender;  // address bytes
  RTS_UI32 receiverType = 0;
  RouterBytes receiver;
  RouterBytes payload;
  RTS_UI16 usPrefix = 0;
};

struct RouterProbeState {
  std::mutex lock;
  std::vector<RouterProbeDelivery> deliveries;
  bool echo = false;                 // answer channel packets to their sender
  RTS_RESULT answer = ERR_OK;        // what the receivers answer the router
  RTS_RESULT echoResult = ERR_OK;    // what the last echo's RouterSend answered
  void (*pfDuring)(void) = nullptr;  // called inside the channel receiver

  std::vector<RouterProbeDelivery> Take() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<RouterProbeDelivery> taken;
    taken.swap(deliveries);
    return taken;
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(lock);
    return deliveries.size();
  }
};

inline RouterProbeState& RouterProbe() {
  static RouterProbeState state;
  return state;
}

inline RouterBytes Cat(RouterBytes a, const RouterBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A router packet with absolute addresses of the given words, by default of
// ROUTER_SERVICE_CHANNEL.
// hops: the hop count, one less on a packet the router sent.
inline RouterBytes Packet(const RouterBytes& receiver, const RouterBytes& sender, const RouterBytes& payload,
                          RTS_UI8 service = ROUTER_SERVICE_CHANNEL, RTS_UI8 hops = ROUTER_HOP_COUNT_START) {
  RouterBytes b = {ROUTER_PROTOCOL_ID,
                   static_cast<RTS_UI8>(hops << 3 | 3),
                   0x40,
                   service,
                   0,
                   static_cast<RTS_UI8>(receiver.size() / 2 | (sender.size() / 2) << 4)};
  b = Cat(Cat(b, receiver), sender);
  if (b.size() % 4 == 2) b.insert(b.end(), 2, 0);
  return Cat(b, payload);
}

inline RouterBytes RouterAddressBytes(ROUTER_ADDRESS a) {
  const RTS_UI8* p = reinterpret_cast<const RTS_UI8*>(a.pAddress);
  return p ? RouterBytes(p, p + 2 * a.nLength) : RouterBytes();
}

inline RTS_RESULT RouterProbeRecord(RTS_HANDLE hRouter, RTS_UI32 ulInterface, RTS_UI8 byService, RTS_UI8 byMessageId,
                                    ROUTER_ADDRESS sender, ROUTER_ADDRESS receiver, const RTS_UI8* pData,
                                    RTS_UI32 ulSize, RTS_UI16 usPrefix) {
  RouterProbeDelivery d;
  d.hRouter = hRouter;
  d.ulInterface = ulInterface;
  d.byService = byService;
  d.byMessageId = byMessageId;
  d.senderType = sender.type;
  d.senderOffset = sender.iRelativeOffset;
  d.sender = RouterAddressBytes(sender);
  d.receiverType = receiver.type;
  d.receiver = RouterAddressBytes(receiver);
  d.payload.assign(pData, pData + ulSize);
  d.usPrefix = usPrefix;
  RouterProbeState& probe = RouterProbe();
  std::lock_guard<std::mutex> guard(probe.lock);
  probe.deliveries.push_back(std::move(d));
  return probe.answer;
}

inline RTS_RESULT RouterProbeChannel(RTS_HANDLE hRouter, RTS_UI32 ulInterface, RTS_UI8 byService, RTS_UI8 byMessageId,
                                     ROUTER_ADDRESS sender, ROUTER_ADDRESS receiver, const RTS_UI8* pData,
                                     RTS_UI32 ulSize, RTS_UI16 usPrefix) {
  RouterProbeState& probe = RouterProbe();
  if (probe.pfDuring) probe.pfDuring();
  // An echo that comes back to this node (a packet from its own address) is
  // recorded, not echoed again.
  static thread_local bool echoing = false;
  if (probe.echo && !echoing) {
    echoing = true;
    probe.echoResult =
        RouterSend(hRouter, sender, ROUTER_SERVICE_CHANNEL, 0, ROUTER_DEFAULT_PRIORITY, pData, ulSize, 1);
    echoing = false;
    return probe.echoResult;
  }
  return RouterProbeRecord(hRouter, ulInterface, byService, byMessageId, sender, receiver, pData, ulSize, usPrefix);
}

inline RTS_RESULT RouterProbeNameRequest(RTS_HANDLE hRouter, RTS_UI32 ulInterface, RTS_UI8 byService,
                                         RTS_UI8 byMessageId, ROUTER_ADDRESS sender, ROUTER_ADDRESS receiver,
                                         const RTS_UI8* pData, RTS_UI32 ulSize) {
  return RouterProbeRecord(hRouter, ulInterface, byService, byMessageId, sender, receiver, pData, ulSize, 0);
}

inline const CMP_EXPORT_ENTRY g_routerProbeExports[] = {
    CMP_EXPORT(RouterProbeChannel, ROUTER_RECEIVER_CHANNEL, 0, CM_EXPORT_VERSION),
    CMP_EXPORT(RouterProbeNameRequest, ROUTER_RECEIVER_NAME_REQUEST, 0, CM_EXPORT_VERSION),
    CMP_EXPORT(RouterProbeRecord, ROUTER_RECEIVER_NAME_ANSWER, 0, CM_EXPORT_VERSION), CMP_EXPORT_END};
#define ROUTER_PROBE_CMPID 0x7E01u
inline RTS_RESULT RouterProbeExports() { return CMRegisterApi(g_routerProbeExports, nullptr, 1, ROUTER_PROBE_CMPID); }
inline RTS_RESULT RouterProbeHook(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) { return ERR_OK; }
inline RTS_RESULT RouterProbeEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, ROUTER_PROBE_CMPID, RouterProbeHook, RouterProbeExports);
}
#define ROUTER_PROBE_ROW \
  { "RouterTestProbe", RouterProbeEntry, 0 }

// The runtime's own component table with the probe in place of the
// components whose receivers it stands in for (the channel layer), ended by
// the empty row.
inline std::vector<CMP_STATIC_ENTRY> RouterProbeStaticRows() {
  std::vector<CMP_STATIC_ENTRY> rows;
  for (const CMP_STATIC_ENTRY* row = CMStaticComponents; row->pszName[0] != '\0'; row++)
    if (strcmp(row->pszName, "CmpChannelMgr") != 0) rows.push_back(*row);
  rows.push_back(ROUTER_PROBE_ROW);
  rows.push_back({"", nullptr, 0});
  return rows;
}
