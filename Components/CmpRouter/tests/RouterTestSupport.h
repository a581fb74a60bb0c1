// What the router's tests share: packets written byte by byte, fake block
// drivers that record what the router sends them, and a runtime with the
// router and the layer-4 probe on a fresh device.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpChecksum.h"
#include "CmpMemPool.h"
#include "CmpRouter.h"
#include "CmpRouterInternal.h"
#include "CmpSettings.h"
#include "RouterTestProbe.h"
#include "SysSem.h"
#include "TestDevice.h"

// A packet: header bytes as given, then receiver, sender, padding, payload.
struct PacketFields {
  RTS_UI8 headerWords = 3;
  RTS_UI8 hopsOrOffset = 15;
  bool relative = false;
  bool prefix = false;
  RTS_UI8 service = ROUTER_SERVICE_CHANNEL;
  RouterBytes receiver = {};
  RouterBytes sender = {};
  RTS_UI16 broadcastId = 0;  // for headerWords 4
  RouterBytes payload = {};
};

inline RouterBytes BuildPacket(const PacketFields& p) {
  RouterBytes b(6, 0);
  b[0] = ROUTER_PROTOCOL_ID;
  b[1] = static_cast<RTS_UI8>(p.hopsOrOffset << 3 | p.headerWords);
  b[2] = static_cast<RTS_UI8>(1u << 6 | (p.relative ? ROUTER_FLAG_RELATIVE : 0) | (p.prefix ? ROUTER_FLAG_PREFIX : 0));
  b[3] = p.service;
  b[5] = static_cast<RTS_UI8>(p.receiver.size() / 2 | (p.sender.size() / 2) << 4);
  if (p.headerWords == 4) {
    b.push_back(static_cast<RTS_UI8>(p.broadcastId >> 8));
    b.push_back(static_cast<RTS_UI8>(p.broadcastId));
  }
  b.insert(b.end(), p.receiver.begin(), p.receiver.end());
  b.insert(b.end(), p.sender.begin(), p.sender.end());
  if (b.size() % 4 == 2) b.insert(b.end(), 2, 0);
  b.insert(b.end(), p.payload.begin(), p.payload.end());
  return b;
}

inline NET_ADDRESS Net(const RouterBytes& bytes) {
  NET_ADDRESS a = {};
  a.nLength = static_cast<RTS_UI32>(bytes.size());
  for (size_t i = 0; i < bytes.size() && i < MAX_NETADDR_LEN; i++) a.address[i] = bytes[i];
  return a;
}

inline RouterBytes NetBytes(const NET_ADDRESS& a) { return RouterBytes(a.address, a.address + a.nLength); }

inline ROUTER_ADDRESS Absolute(const RouterBytes& words) {
  return {AT_ABSOLUTE, 0, static_cast<RTS_UI32>(words.size() / 2),
          reinterpret_cast<const RTS_UI16*>(words.empty() ? nullptr : words.data())};
}

// Fake block drivers: each records what it is asked to send and answers
// with its result.
struct FakeSend {
  RouterBytes receiver;
  RouterBytes packet;
};
struct FakeDriver {
  NETIF_REGISTRATION reg = {};
  RTS_UI32 ulHandle = ROUTER_INVALID_INTERFACE;
  RTS_RESULT answer = ERR_OK;
  std::vector<FakeSend> sent;
};
constexpr int kFakeDrivers = 8;
inline FakeDriver g_fakeDrivers[kFakeDrivers];

inline RTS_RESULT FakeDriverSend(RTS_UI32 ulDriverHandle, NET_ADDRESS receiver, const RTS_UI8* pPacket,
                                 RTS_UI32 ulSize) {
  if (ulDriverHandle >= kFakeDrivers) return ERR_PARAMETER;
  FakeDriver& d = g_fakeDrivers[ulDriverHandle];
  d.sent.push_back({NetBytes(receiver), RouterBytes(pPacket, pPacket + ulSize)});
  return d.answer;
}

// Registers fake driver i under a name with a driver address.
inline RTS_RESULT RegisterFake(int i, const char* pszName, const RouterBytes& address, RTS_UI32 ulBits,
                               RTS_UI16 usType = NETIF_TYPE_UDP) {
  FakeDriver& d = g_fakeDrivers[i];
  d.reg = {};
  d.reg.pfSend = FakeDriverSend;
  d.reg.ulDriverHandle = static_cast<RTS_UI32>(i);
  d.reg.ulMaxBlockSize = 512;
  d.reg.ulAddressBits = ulBits;
  d.reg.ownAddress = Net(address);
  strncpy(d.reg.szName, pszName, sizeof d.reg.szName - 1);
  d.reg.usType = usType;
  d.sent.clear();
  d.answer = ERR_OK;
  return RouterRegisterNetworkInterface(&d.reg, &d.ulHandle);
}

// The router with the probe on a fresh device, configured by the given
// lines of section "CmpRouter".
class RouterRuntime : public DeviceTest {
 protected:
  void Start(const std::string& routerSettings = "") {
    device_.writeConfig("[CmpRouter]\n" + routerSettings);
    RouterProbe().Take();
    RouterProbe().echo = false;
    RouterProbe().answer = ERR_OK;
    RouterProbe().pfDuring = nullptr;
    rt_ = std::make_unique<CMTestRuntime>(
        std::initializer_list<CMP_STATIC_ENTRY>{CMP_ROW(CmpMemPool), CMP_ROW(CmpSettings), CMP_ROW(CmpLog),
                                                CMP_ROW(CmpChecksum), CMP_ROW(CmpRouter), ROUTER_PROBE_ROW},
        TestDevice::kConfigFile, 0);
    ASSERT_EQ(rt_->result(), ERR_OK);
  }
  RTS_HANDLE Instance(int n) { return &g_router.pInstances[n]; }

  std::unique_ptr<CMTestRuntime> rt_;
};
