// IP settings and MAC addresses of the board's adapters, and platform
// notifications; the platform firmware owns the adapters.
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "kelPlatform.h"
#include "kelRequests.h"

namespace {
// Exchanges adapter settings, MAC addresses and notification bits with the platform over the
// service link, and keeps the DNS server in the TCP/IP configuration. The settings, MAC and
// notification functions start from KEL_ERR_EXCHANGE and replace it with the platform's status
// once the exchange succeeds. g_adapterCount is shared: kelSysIPGetNum fills it and the two
// settings functions test adapter numbers against it. A new DNS server is stored first, then
// announced by kelSysSetNotify and applied by a reload request on the kernel link.
std::atomic<int32_t> g_adapterCount{0};  // 0 until the platform has answered

// For functions with a system request of their own, the bit is that operation's number:
// kelSysIPGetNum sends kKelSystemRequests + 7 and logs on bit 7. The DNS bits 23 and 24 have no
// such request.
constexpr uint32_t kDebugIPGetNum = 1u << 7;
constexpr uint32_t kDebugIPSetParams = 1u << 8;
constexpr uint32_t kDebugIPGetParams = 1u << 9;
constexpr uint32_t kDebugIPGetMAC = 1u << 10;
constexpr uint32_t kDebugGetNotify = 1u << 21;
constexpr uint32_t kDebugSetDns = 1u << 23;
constexpr uint32_t kDebugGetDns = 1u << 24;
constexpr uint32_t kDebugSetNotify = 1u << 25;

constexpr uint32_t kDnsPrimary = 1;
constexpr uint32_t kDnsSecondary = 2;
constexpr uint32_t kDnsIpv4 = 1;
constexpr uint32_t kDnsIpv6 = 2;
constexpr uint32_t kDnsRecordSize = 24;
constexpr uint32_t kIpv6Size = 16;

// Index, record and type as both DNS functions need them.
bool DnsArgumentsValid(uint32_t index, const KEL_DNS_ADDRESS* dns) {
  // The range check has to stand before the type test, which reads the record. The type is
  // therefore an input for the getter as well as the setter.
  return (index == kDnsPrimary || index == kDnsSecondary) && kelValid(dns, kDnsRecordSize, KEL_ACCESS_WRITE) &&
         (dns->type == kDnsIpv4 || dns->type == kDnsIpv6);
}

// The TCP/IP configuration keeps the server in host order.
uint32_t HostOrder(const uint8_t* a) {
  return (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | uint32_t{a[3]};
}

struct DnsText {
  char text[16];
  explicit DnsText(uint32_t server) {
    snprintf(text, sizeof text, "%u.%u.%u.%u", server >> 24, (server >> 16) & 0xFF, (server >> 8) & 0xFF,
             server & 0xFF);
  }
};

// "a.b.c.d / a.b.c.d / a.b.c.d" of address, mask and gateway for IPv4 settings.
struct AddressText {
  // Stays empty when the type lacks the IPv4 bit. Three longest addresses and two separators take
  // 51 characters and the terminator.
  char text[64] = "";
  AddressText(uint32_t type, const KEL_IP_PARAMS* p) {
    if (!(type & KEL_IP_TYPE_IPV4)) return;
    snprintf(text, sizeof text, "%d.%d.%d.%d / %d.%d.%d.%d / %d.%d.%d.%d", p->address[0], p->address[1], p->address[2],
             p->address[3], p->mask[0], p->mask[1], p->mask[2], p->mask[3], p->gateway[0], p->gateway[1], p->gateway[2],
             p->gateway[3]);
  }
};
}  // namespace

extern "C" {

int32_t kelSysIPGetNum(void) {
  // Asks until a nonzero count has arrived, then answers from the cache; a failed exchange leaves
  // 0, so the next call tries again.
  if (g_adapterCount.load() == 0) {
    KelRequestResult result;
    if (kelSysRequest(g_kelLinks.service, kKelRequestIPGetNum, 0, 0, 0, nullptr, 0, nullptr, 0, &result) == Success) {
      g_adapterCount.store(result.status);
    }
    KEL_DEBUG(g_kelDebugMaskSys, kDebugIPGetNum, "kelSysIPGetNum: Status %d", g_adapterCount.load());
  }
  return g_adapterCount.load();
}

int32_t kelSysIPGetParams(uint32_t adapter, uint32_t type, KEL_IP_PARAMS* params) {
  if (!kelValid(params, sizeof *params, KEL_ACCESS_WRITE)) return KEL_ERR_ARGUMENT;
  // Compared in 64 bits so that adapter 0xFFFFFFFF stays a large number instead of becoming -1 and
  // passing. With two adapters, 0 and 1 are accepted.
  if (static_cast<int64_t>(adapter) >= kelSysIPGetNum()) return KEL_ERR_ADAPTER;
  KelRequestResult result;
  int32_t status = KEL_ERR_EXCHANGE;
  // The caller's record is the reply area itself, so the platform's answer lands there without a
  // copy.
  if (kelSysRequest(g_kelLinks.service, kKelRequestIPGetParams, adapter, type, 0, nullptr, 0, params, sizeof *params,
                    &result) == Success) {
    status = result.status;
  }
  KEL_DEBUG(g_kelDebugMaskSys, kDebugIPGetParams, "kelSysIPGetParams: Adaptor %ld Type %ld Flags %8.8x Status %ld %s",
            (long)adapter, (long)type, params->flags, (long)status, AddressText(type, params).text);
  return status;
}

int32_t kelSysIPSetParams(uint32_t adapter, uint32_t type, const KEL_IP_PARAMS* params) {
  if (!kelValid(params, sizeof *params, KEL_ACCESS_WRITE)) return KEL_ERR_ARGUMENT;
  // Uses the cached count without asking, so before kelSysIPGetNum has succeeded this refuses any
  // adapter.
  if (static_cast<int64_t>(adapter) >= g_adapterCount.load()) return KEL_ERR_ADAPTER;
  // The flags must share a bit with the type: type 2 with flags 0x3 is sent, with flags 0x1 there
  // is nothing to set.
  if ((params->flags & type) == 0) return KEL_ERR_NOTHING_TO_SET;
  KelRequestResult result;
  int32_t status = KEL_ERR_EXCHANGE;
  if (kelSysRequest(g_kelLinks.service, kKelRequestIPSetParams, adapter, type, 0, params, sizeof *params, nullptr, 0,
                    &result) == Success) {
    status = result.status;
  }
  KEL_DEBUG(g_kelDebugMaskSys, kDebugIPSetParams, "kelSysIPSetParams: Adaptor %ld Type %ld Flags %x Status %ld %s",
            (long)adapter, (long)type, params->flags, (long)status, AddressText(type, params).text);
  return status;
}

int32_t kelSysIPGetMAC(uint32_t adapter, uint8_t mac[6]) {
  if (!kelValid(mac, kKelMacSize, KEL_ACCESS_WRITE)) return KEL_ERR_ARGUMENT;
  KelRequestResult result;
  int32_t status = KEL_ERR_EXCHANGE;
  if (kelSysRequest(g_kelLinks.service, kKelRequestIPGetMAC, adapter, 0, 0, nullptr, 0, mac, kKelMacSize, &result) ==
      Success)
    status = result.status;
  KEL_DEBUG(g_kelDebugMaskSys, kDebugIPGetMAC,
            "kelSysIPGetMAC: Adaptor %ld Status %ld: %2.2X:%2.2X:%2.2X:%2.2X:%2.2X:%2.2X", (long)adapter, (long)status,
            mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return status;
}

// kel_free calls this when it finds a damaged block, so nothing here may depend on that block
// being released.
int32_t kelSysSetNotify(uint32_t flags) {
  KelRequestResult result;
  int32_t status = KEL_ERR_EXCHANGE;
  if (kelSysRequest(g_kelLinks.service, kKelRequestSetNotify, flags, 0, 0, nullptr, 0, nullptr, 0, &result) == Success)
    status = result.status;
  KEL_DEBUG(g_kelDebugMaskSys, kDebugSetNotify, "kelSysSetNotify: Flags %lx status %ld", (unsigned long)flags,
            (long)status);
  return status;
}

int32_t kelSysGetNotify(uint32_t mask, uint32_t* received, uint32_t timeoutMs) {
  // The mask needs at least one known bit and no unknown one: 0x1004 passes, while 0 and 0x1008
  // are refused.
  if (!kelValid(received, sizeof *received, KEL_ACCESS_WRITE) || (mask & KEL_NOTIFY_MASK) == 0 ||
      (mask & ~KEL_NOTIFY_MASK) != 0)
    return KEL_ERR_ARGUMENT;
  KelRequestResult result;
  int32_t status = KEL_ERR_EXCHANGE;
  // The time-out travels as argument 2 and the platform does the waiting, so this send can block
  // the caller for that long. Bits are handed out only with status 0; otherwise *received is
  // cleared, so old bits are not mistaken for new ones.
  if (kelSysRequest(g_kelLinks.service, kKelRequestGetNotify, mask, timeoutMs, 0, nullptr, 0, nullptr, 0, &result) ==
      Success)
    status = result.status;
  *received = status == 0 ? result.value : 0;
  KEL_DEBUG(g_kelDebugMaskSys, kDebugGetNotify, "kelSysGetNotify: Flags %lx Received %lx Timeout %ld status %ld",
            (unsigned long)mask, (unsigned long)*received, (long)timeoutMs, (long)status);
  return status;
}

int32_t kelSysIPSetDNS(uint32_t index, KEL_DNS_ADDRESS* dns) {
  if (!DnsArgumentsValid(index, dns)) return KEL_ERR_ARGUMENT;
  // A secondary server is accepted but not stored, announced or followed by a reload;
  // kelSysIPGetDNS accordingly reports it as zeros.
  if (index == kDnsSecondary) return 0;
  const uint32_t server = HostOrder(dns->address);
  // The configuration keeps no IPv6 server: nothing changes for one.
  if (dns->type == kDnsIpv4) ConfigurationSetDns(server);
  // Comes after the store, so whoever reacts to the notification finds the new server. Its status
  // is ignored: the result depends on the reload alone.
  kelSysSetNotify(KEL_NOTIFY_DNS_CHANGED);
  KelRequestResult result;
  // Argument 2 selects the reload rather than a restart. Both the exchange and the platform's
  // status have to succeed, or the caller gets KEL_ERR_IP_RELOAD even though the server may
  // already be stored.
  const bool reloaded = kelSysRequest(g_kelLinks.kernel, kKelRequestKernel, 0, kKelKernelReloadIp, 0, nullptr, 0,
                                      nullptr, 0, &result) == Success &&
                        result.status == 0;
  const int32_t status = reloaded ? 0 : KEL_ERR_IP_RELOAD;
  KEL_DEBUG(g_kelDebugMaskSys, kDebugSetDns, "kelSysIPSetDNS: Status %ld Primary %d Address %s (0x%x)", (long)status,
            (int)(index == kDnsPrimary), DnsText(server).text, server);
  return status;
}

int32_t kelSysIPGetDNS(uint32_t index, KEL_DNS_ADDRESS* dns) {
  if (!DnsArgumentsValid(index, dns)) return KEL_ERR_ARGUMENT;
  uint32_t server = 0;
  if (index == kDnsSecondary) {
    // Clears just the bytes the type uses, 4 for IPv4 and 16 for IPv6.
    memset(dns->address, 0, dns->type == kDnsIpv4 ? 4 : kIpv6Size);
  } else if (dns->type == kDnsIpv4 && ConfigurationGetDns(&server) == Success) {
    // Undoes HostOrder, first octet first: 0xC0A8010A is written as 192, 168, 1, 10. The other 12
    // address bytes are left as they were.
    const uint8_t bytes[4] = {static_cast<uint8_t>(server >> 24), static_cast<uint8_t>(server >> 16),
                              static_cast<uint8_t>(server >> 8), static_cast<uint8_t>(server)};
    memcpy(dns->address, bytes, sizeof bytes);
  }
  KEL_DEBUG(g_kelDebugMaskSys, kDebugGetDns, "kelSysIPGetDNS: Status %ld Primary %d Address %s (0x%x)", 0L,
            (int)(index == kDnsPrimary), DnsText(server).text, server);
  return 0;
}

}  // extern "C"
