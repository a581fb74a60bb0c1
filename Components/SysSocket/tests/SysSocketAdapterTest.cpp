// The adapter list of the simulated board's adapters, the IEC adapter
// information, the checked IP changes with their events and settings, the
// start-up configuration, and the scan over hand-made interface lists.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/mman.h>

#include <memory>
#include <string>
#include <vector>

#include "CMTestRuntime.h"
#include "CMUtils.h"
#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "CmpSettings.h"
#include "IntegritySockets.h"
#include "SysSocketInternal.h"
#include "TestDevice.h"
#include "kelSys.h"

// Runs the adapter functions against a simulated board with the adapters et0, et1 and et2. The
// fixture writes the settings first and then starts a runtime with the needed components, because
// the start-up configuration is applied during init. Tests change addresses through the component
// and read them back both from its adapter list and directly from the board, so that a wrong list
// cannot hide a wrong setting. The last test bypasses the board and feeds this scan function a
// linked list built by FakeInterfaces.
extern "C" RTS_RESULT SysSockOSScanAdapterList(const tcpip_ifaddrs* list);

namespace {

// The first octet goes in the lowest byte: Ip(10, 0, 0, 5) is 0x0500000A, which on a little-endian
// machine lies in memory as 10, 0, 0, 5.
constexpr RTS_UI32 Ip(int a, int b, int c, int d) {
  return (RTS_UI32)a | ((RTS_UI32)b << 8) | ((RTS_UI32)c << 16) | ((RTS_UI32)d << 24);  // network order
}

// Widens byte by byte, so it suits ASCII names only.
std::u16string W(const char* text) { return std::u16string(text, text + strlen(text)); }
// Points into the string. With a temporary, as in Wp(W("et1")), it is good until the end of the
// full expression, which covers the call it is passed to.
const RTS_WCHAR* Wp(const std::u16string& s) { return reinterpret_cast<const RTS_WCHAR*>(s.c_str()); }
std::string Narrow(const RTS_WCHAR* w) {
  std::string s;
  for (; w && *w; w++) s += static_cast<char>(*w);
  return s;
}

// Asks the board itself, not the component's list.
KEL_IP_PARAMS BoardAdapter(uint32_t adapter) {
  KEL_IP_PARAMS p{};
  EXPECT_GE(kelSysIPGetParams(adapter, KEL_IP_TYPE_IPV4, &p), 0);
  return p;
}
// An IPv4 address takes the first 4 of the 16 bytes, copied as they lie and so comparable with
// Ip().
RTS_UI32 Address(const uint8_t (&bytes)[16]) {
  RTS_UI32 v;
  memcpy(&v, bytes, 4);
  return v;
}

// Walks the list from first to next. Getting the first adapter scans the platform again, so
// calling this also refreshes the records.
std::vector<SOCKET_ADAPTER_INFO*> PresentAdapters() {
  std::vector<SOCKET_ADAPTER_INFO*> list;
  RTS_RESULT r = ERR_OK;
  for (SOCKET_ADAPTER_INFO* a = SysSockGetFirstAdapterInfo(&r); a != nullptr; a = SysSockGetNextAdapterInfo(a, &r))
    list.push_back(a);
  // The walk ends on null either way; the result tells an empty list, where the first call fails,
  // from a normal end.
  EXPECT_EQ(r, list.empty() ? ERR_FAILED : ERR_NO_MORE_ENTRIES);
  return list;
}

class SysSocketAdapters : public DeviceTest {
 protected:
  void Start(const std::string& config = "") {
    // The test's text is appended last, so its keys fall in the SysSocket section. The file has to
    // be written before the runtime below reads it.
    device_.writeConfig("[CmpSettings]\nIsWriteProtected=0\n[SysSocket]\n" + config);
    rt_ = std::make_unique<CMTestRuntime>(
        std::initializer_list<CMP_STATIC_ENTRY>{CMP_ROW(CmpMemPool), CMP_ROW(CmpSettings), CMP_ROW(CmpLog),
                                                CMP_ROW(CmpEventMgr), CMP_ROW(SysSocket)},
        TestDevice::kConfigFile, 0);
    // A failed ASSERT leaves only Start; the calling test goes on.
    ASSERT_EQ(rt_->result(), ERR_OK);
  }
  std::unique_ptr<CMTestRuntime> rt_;
};

TEST_F(SysSocketAdapters, TheSimulatedAdaptersInDiscoveryOrder) {
  RTS_RESULT r = ERR_OK;
  // Asked before Start, while the component is not yet initialised.
  EXPECT_EQ(SysSockGetFirstAdapterInfo(&r), nullptr);
  EXPECT_EQ(r, ERR_NOT_INITIALISED);
  Start();
  std::vector<SOCKET_ADAPTER_INFO*> list = PresentAdapters();
  // An ASSERT, because the loop below indexes three entries.
  ASSERT_EQ(list.size(), 3u);
  const RTS_UI32 addresses[] = {Ip(192, 168, 0, 10), Ip(192, 168, 1, 10), Ip(192, 168, 2, 10)};
  for (RTS_UI32 i = 0; i < 3; i++) {
    const SOCKET_ADAPTER_INFO& a = *list[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(Narrow(a.pwszName), "et" + std::to_string(i));
    EXPECT_EQ(a.ulStructSize, sizeof(SOCKET_ADAPTER_INFO));
    EXPECT_EQ(a.ulVersion, 3u);
    EXPECT_EQ(a.ulAdapterIndex, i);
    EXPECT_EQ(a.usType, SOCKET_ADAPTER_TYPE_WIRED);
    EXPECT_EQ(a.ulFlags, SOCKET_ADAPTER_FLAG_PRESENT);
    EXPECT_EQ(a.ulIpAddr, addresses[i]);
    EXPECT_EQ(a.ulNetMask, Ip(255, 255, 255, 0));
    // The boards's last MAC byte is the adapter number plus one: et0 has 1, et2 has 3.
    const RTS_UI8 mac[6] = {0x02, 0, 0, 0, 0, static_cast<RTS_UI8>(i + 1)};
    EXPECT_EQ(memcmp(a.byMac, mac, 6), 0);
    EXPECT_EQ(a.pwszDescription, nullptr);
  }
  // A scan again finds the same records.
  EXPECT_EQ(PresentAdapters(), list);

  // A copy with the same content is refused, so a record is recognised by its address and not by
  // what it holds.
  SOCKET_ADAPTER_INFO stranger = *list[0];
  EXPECT_EQ(SysSockGetNextAdapterInfo(&stranger, &r), nullptr);
  EXPECT_EQ(r, ERR_PARAMETER);
  EXPECT_EQ(SysSockGetNextAdapterInfo(nullptr, &r), nullptr);
  EXPECT_EQ(r, ERR_PARAMETER);

  // The own subnet masks by address.
  char mask[16];
  EXPECT_EQ(SysSockGetSubnetMask("192.168.2.10", mask, sizeof mask), ERR_OK);
  EXPECT_STREQ(mask, "255.255.255.0");
  // The loopback address belongs to none of the listed adapters.
  EXPECT_EQ(SysSockGetSubnetMask("127.0.0.1", mask, sizeof mask), ERR_FAILED);
  EXPECT_EQ(SysSockGetSubnetMask("10.9.9.9", mask, sizeof mask), ERR_FAILED);
  EXPECT_EQ(SysSockGetSubnetMask("192.168.2.10", mask, 0), ERR_PARAMETER);
}

// At shutdown the list's records go back before its pool is deleted: no
// leak is reported (the log is read before the logger itself goes).
TEST_F(SysSocketAdapters, TheListIsGivenBackAtShutdown) {
  struct Seen {
    bool checked = false;
    // Starts as true, so the test fails if the hook is never reached.
    bool leak = true;
  } seen;
  {
    // A runtime of its own instead of Start, because this test needs the hook callback and has to
    // see the shutdown inside the block.
    CMTestRuntime rt(
        {CMP_ROW(CmpMemPool), CMP_ROW(CmpSettings), CMP_ROW(CmpLog), CMP_ROW(CmpEventMgr), CMP_ROW(SysSocket)}, nullptr,
        CM_INIT_OPTION_CONFIG_OPTIONAL,
        [](RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR, void* context) {
          // The lambda captures nothing, so what it sees goes out through the context pointer.
          auto* s = static_cast<Seen*>(context);
          if (hook != CH_EXIT) return;
          // Proves that the exit stage before this one has run and that the log can still be read;
          // without it a missing leak message would prove nothing.
          s->checked = CMTestLogContains("CH_EXIT2 done");
          s->leak = CMTestLogContains("Pool leak");
        },
        &seen);
    ASSERT_EQ(rt.result(), ERR_OK);
    // Fills the list, so that there are records that could leak.
    ASSERT_EQ(PresentAdapters().size(), 3u);
  }
  EXPECT_TRUE(seen.checked);
  EXPECT_FALSE(seen.leak);
}

TEST_F(SysSocketAdapters, IecAdapterInformationVersionsBySize) {
  Start();
  struct Case {
    // The sizes sit on both sides of each version's limit: 1587 is one byte short of version 2 and
    // still gives version 1 with 1064 bytes, and 1591 is one short of version 3.
    RTS_UI32 size, version, written;
  } cases[] = {{1064, 1, 1064}, {1587, 1, 1064}, {1588, 2, 1588}, {1590, 2, 1588},
               {1591, 2, 1588}, {1592, 3, 1592}, {4000, 3, 1592}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // The fill value makes bytes that were never written stand out from cleared ones.
    std::vector<RTS_UI8> buffer(c.size, 0xAB);
    RTS_UI32 size = c.size;
    RTS_RESULT r = ERR_FAILED;
    syssockgetfirstadapterinfo_struct p{buffer.data(), &size, &r, nullptr};
    syssockgetfirstadapterinfo(&p);
    ASSERT_EQ(r, ERR_OK);
    ASSERT_NE(p.SysSockGetFirstAdapterInfo, RTS_INVALID_HANDLE);
    // The size parameter goes in as the buffer's size and comes back as the size of the version
    // written.
    EXPECT_EQ(size, c.written);
    RTS_UI32 word;
    memcpy(&word, &buffer[0], 4);
    EXPECT_EQ(word, c.written);
    memcpy(&word, &buffer[4], 4);
    EXPECT_EQ(word, c.version);
    // The name starts at offset 16 with two bytes for each character, so "et0" lies at 16, 18 and
    // 20 and its end at 22.
    EXPECT_EQ(buffer[16], 'e');
    EXPECT_EQ(buffer[18], 't');
    EXPECT_EQ(buffer[20], '0');
    EXPECT_EQ(buffer[22], 0);
    EXPECT_EQ(buffer[1045], 1);  // last MAC byte
    RTS_UI16 type;
    memcpy(&type, &buffer[1046], 2);
    EXPECT_EQ(type, SOCKET_ADAPTER_TYPE_WIRED);
    memcpy(&word, &buffer[1048], 4);
    EXPECT_EQ(word, SOCKET_ADAPTER_FLAG_PRESENT);
    memcpy(&word, &buffer[1052], 4);
    EXPECT_EQ(word, Ip(192, 168, 0, 10));
    memcpy(&word, &buffer[1056], 4);
    EXPECT_EQ(word, Ip(255, 255, 255, 0));
    // The buffer is cleared over all of the given size.
    for (size_t i = c.written; i < c.size; i++) ASSERT_EQ(buffer[i], 0) << i;
  }

  // 1000 bytes are below the smallest version of 1064.
  std::vector<RTS_UI8> buffer(1000, 0xAB);
  RTS_UI32 size = 1000;
  RTS_RESULT r = ERR_OK;
  syssockgetfirstadapterinfo_struct small{buffer.data(), &size, &r, nullptr};
  syssockgetfirstadapterinfo(&small);
  EXPECT_EQ(r, ERR_BUFFERSIZE);
  EXPECT_EQ(small.SysSockGetFirstAdapterInfo, RTS_INVALID_HANDLE);
  // The buffer is cleared even though its size is then refused.
  EXPECT_EQ(buffer[999], 0);
  syssockgetfirstadapterinfo_struct none{nullptr, &size, &r, nullptr};
  syssockgetfirstadapterinfo(&none);
  EXPECT_EQ(r, ERR_PARAMETER);
  // A size that runs past the mapped memory is refused, not cleared.
  auto* pages = static_cast<RTS_UI8*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  // Leaves a hole right behind the first page, so the end of the valid memory is known exactly.
  munmap(pages + 4096, 4096);
  RTS_UI32 beyondSize = 1592;
  // Starts 1000 bytes before the hole; a size of 1592 would run 592 bytes into it. Clearing before
  // checking would crash the test.
  syssockgetfirstadapterinfo_struct beyond{pages + 4096 - 1000, &beyondSize, &r, nullptr};
  syssockgetfirstadapterinfo(&beyond);
  EXPECT_EQ(r, ERR_PARAMETER);
  EXPECT_EQ(beyond.SysSockGetFirstAdapterInfo, RTS_INVALID_HANDLE);
  munmap(pages, 4096);

  // Walking on with the handles: et1, et2, then the end.
  buffer.assign(1592, 0);
  size = 1592;
  syssockgetfirstadapterinfo_struct first{buffer.data(), &size, &r, nullptr};
  syssockgetfirstadapterinfo(&first);
  RTS_HANDLE h = first.SysSockGetFirstAdapterInfo;
  std::string names;
  for (;;) {
    // The size is used again as it came back: the first call wrote 1592, which still fits the
    // buffer.
    syssockgetnextadapterinfo_struct next{h, buffer.data(), &size, &r, nullptr};
    syssockgetnextadapterinfo(&next);
    if (next.SysSockGetNextAdapterInfo == RTS_INVALID_HANDLE) break;
    // Offset 20 is the third character of the name, the adapter's digit.
    names += static_cast<char>(buffer[20]);
    h = next.SysSockGetNextAdapterInfo;
  }
  EXPECT_EQ(r, ERR_NO_MORE_ENTRIES);
  EXPECT_EQ(names, "12");
}

struct EventLog {
  std::vector<EVENTID> events;
  std::vector<RTS_RESULT> results;
  RTS_RESULT answerBefore = ERR_OK;
};
// The callback finds the log through this pointer. It has to be set before a change posts an
// event, and the log it points to lives on the test's stack.
EventLog* g_events = nullptr;

void OnIpEvent(EVENT_POST_PARAM* p) {
  // The two parameter types keep their Result in different structures, so the parameter id decides
  // which one is read.
  RTS_RESULT* result = p->usParamId == EVTPARAMID_SysSockIpAndMask
                           ? &static_cast<EVTPARAM_SysSockIpAndMask*>(p->pParameter)->Result
                           : &static_cast<EVTPARAM_SysSockGateway*>(p->pParameter)->Result;
  g_events->events.push_back(p->EventId);
  // Stored before the answer is written below, so the log shows the result as it came in.
  g_events->results.push_back(*result);
  // Only the events before a change are answered, and only while no one has objected yet.
  if ((p->EventId == EVT_SysSockBeforeSetIpAndMask || p->EventId == EVT_SysSockBeforeSetGateway) && *result == ERR_OK)
    *result = g_events->answerBefore;
}

TEST_F(SysSocketAdapters, CheckedChangesNeedTheEnablingSetting) {
  // The configuration's index is not the adapter's number: Adapter.0 is et1. et1 and et0 have the
  // enabling setting, et2 is named without it.
  Start(
      "Adapter.0.Name=et1\nAdapter.0.EnableSetIpAndMask=1\n"
      "Adapter.1.Name=et2\n"
      "Adapter.2.Name=et0\nAdapter.2.EnableSetIpAndMask=1\n");
  EventLog log;
  g_events = &log;
  for (EVENTID id : {EVT_SysSockBeforeSetIpAndMask, EVT_SysSockAfterSetIpAndMask, EVT_SysSockBeforeSetGateway,
                     EVT_SysSockAfterSetGateway}) {
    RTS_HANDLE h = EventOpen(id, CMPID_SysSocket, nullptr);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    ASSERT_EQ(EventRegisterCallbackFunction(h, OnIpEvent, 0), ERR_OK);
  }
  // Taken before the refused calls, to show afterwards that they changed nothing.
  const KEL_IP_PARAMS et2Before = BoardAdapter(2);
  RTS_UI8 address[4] = {10, 0, 0, 5}, mask[4] = {255, 0, 0, 0}, gateway[4] = {10, 0, 0, 1};

  struct Case {
    const char* adapter;
    RTS_RESULT result;
  } refused[] = {{"et2", ERR_SOCK_SET_IP_REFUSED},    // configured without the setting
                 {"wlan9", ERR_SOCK_SET_IP_REFUSED},  // not configured
                 {"ET1", ERR_SOCK_SET_IP_REFUSED},    // names compare exactly
                 {"et0", ERR_PARAMETER}};             // allowed, but no Ethernet port of the device
  for (const Case& c : refused) {
    SCOPED_TRACE(c.adapter);
    // Both the address and the gateway call have to refuse for the same reason.
    EXPECT_EQ(SysSockSetIpAddressAndNetmask(Wp(W(c.adapter)), address, mask), c.result);
    EXPECT_EQ(SysSockSetDefaultGateway(Wp(W(c.adapter)), gateway), c.result);
  }
  EXPECT_EQ(Address(BoardAdapter(2).address), Address(et2Before.address));
  EXPECT_EQ(Address(BoardAdapter(2).gateway), Address(et2Before.gateway));
  EXPECT_EQ(SysSockSetIpAddressAndNetmask(nullptr, address, mask), ERR_PARAMETER);
  EXPECT_EQ(SysSockSetIpAddressAndNetmask(Wp(W("et1")), nullptr, mask), ERR_PARAMETER);
  EXPECT_EQ(SysSockSetDefaultGateway(Wp(W("et1")), nullptr), ERR_PARAMETER);

  // A callback that answers ERR_NOTHING_TO_DO takes the change over: nothing is
  // set, the call answers ERR_OK.
  log = {};
  // Set after the log is cleared, since clearing also puts the answer back to ERR_OK.
  log.answerBefore = ERR_NOTHING_TO_DO;
  EXPECT_EQ(SysSockSetIpAddressAndNetmask(Wp(W("et1")), address, mask), ERR_OK);
  EXPECT_EQ(Address(BoardAdapter(1).address), Ip(192, 168, 1, 10));
  // The event after the change is posted even though the callback took the change over.
  EXPECT_EQ(log.events, (std::vector<EVENTID>{EVT_SysSockBeforeSetIpAndMask, EVT_SysSockAfterSetIpAndMask}));
  EXPECT_EQ(log.results, (std::vector<RTS_RESULT>{ERR_OK, ERR_OK}));
  // Any other answer refuses.
  log = {};
  log.answerBefore = ERR_OPERATION_DENIED;
  EXPECT_EQ(SysSockSetDefaultGateway(Wp(W("et1")), gateway), ERR_OPERATION_DENIED);
  // The adapter had no gateway before, so 0 means that the refused one was not set.
  EXPECT_EQ(Address(BoardAdapter(1).gateway), 0u);

  log = {};
  EXPECT_EQ(SysSockSetIpAddressAndNetmask(Wp(W("et1")), address, mask), ERR_OK);
  EXPECT_EQ(SysSockSetDefaultGateway(Wp(W("et1")), gateway), ERR_OK);
  const KEL_IP_PARAMS et1 = BoardAdapter(1);
  EXPECT_EQ(Address(et1.address), Ip(10, 0, 0, 5));
  EXPECT_EQ(Address(et1.mask), Ip(255, 0, 0, 0));
  EXPECT_EQ(Address(et1.gateway), Ip(10, 0, 0, 1));
  EXPECT_EQ(log.events, (std::vector<EVENTID>{EVT_SysSockBeforeSetIpAndMask, EVT_SysSockAfterSetIpAndMask,
                                              EVT_SysSockBeforeSetGateway, EVT_SysSockAfterSetGateway}));
  // The list shows the change after the next scan, and which adapters may
  // be changed.
  std::vector<SOCKET_ADAPTER_INFO*> list = PresentAdapters();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1]->ulIpAddr, Ip(10, 0, 0, 5));
  EXPECT_EQ(list[1]->ulNetMask, Ip(255, 0, 0, 0));
  // The flag follows the setting: et1 and et0 show it, et2 does not.
  EXPECT_EQ(list[1]->ulFlags, SOCKET_ADAPTER_FLAG_PRESENT | SOCKET_ADAPTER_FLAG_IP_CHANGEABLE);
  EXPECT_EQ(list[2]->ulFlags, SOCKET_ADAPTER_FLAG_PRESENT);
  EXPECT_EQ(list[0]->ulFlags, SOCKET_ADAPTER_FLAG_PRESENT | SOCKET_ADAPTER_FLAG_IP_CHANGEABLE);

  // The interface requests of the socket library are held to the same
  // setting.
  EXPECT_EQ(SysSockSetIPAddress("et2", "10.2.2.2"), ERR_SOCK_SET_IP_REFUSED);
  EXPECT_EQ(SysSockSetSubnetMask("192.168.2.10", "255.255.0.0"), ERR_SOCK_SET_IP_REFUSED);
  EXPECT_EQ(Address(BoardAdapter(2).address), Address(et2Before.address));
  EXPECT_EQ(Address(BoardAdapter(2).gateway), Address(et2Before.gateway));
  EXPECT_EQ(SysSockSetIPAddress("et1", "not an address"), ERR_FAILED);
  EXPECT_EQ(SysSockSetIPAddress("et1", nullptr), ERR_PARAMETER);
  EXPECT_EQ(SysSockSetIPAddress("et1", "10.7.7.7"), ERR_OK);
  // Works only if the address set just before is already known, because et1 is now looked up as
  // 10.7.7.7.
  EXPECT_EQ(SysSockSetSubnetMask("10.7.7.7", "255.255.0.0"), ERR_OK);
  EXPECT_EQ(SysSockSetSubnetMask("10.7.7.7", "junk"), ERR_FAILED);
  // No adapter has this address, so there is nothing to set the mask on.
  EXPECT_EQ(SysSockSetSubnetMask("10.99.99.99", "255.255.0.0"), ERR_FAILED);
  EXPECT_EQ(Address(BoardAdapter(1).address), Ip(10, 7, 7, 7));
  EXPECT_EQ(Address(BoardAdapter(1).mask), Ip(255, 255, 0, 0));
  // Only the simulated adapter changed, never the host.
  ifaddrs* host = nullptr;
  // Reads the real interfaces of the machine running the test, not the simulated ones.
  ASSERT_EQ(getifaddrs(&host), 0);
  for (ifaddrs* i = host; i != nullptr; i = i->ifa_next)
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
      EXPECT_NE(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr, Ip(10, 7, 7, 7));
    }
  freeifaddrs(host);
  // The log goes out of scope with this test, so the pointer must not outlive it.
  g_events = nullptr;
}

TEST_F(SysSocketAdapters, StartupConfigurationSetsTheAdapters) {
  Start(
      "Adapter.0.Name=et2\nAdapter.0.ipaddress=172.16.5.4\nAdapter.0.subnetmask=255.255.0.0\n"
      "Adapter.0.gateway=172.16.0.1\n"
      "Adapter.1.NameUnicode=e\\00t\\001\\00\nAdapter.1.EnableSetIpAndMask=1\nAdapter.1.gateway=192.168.1.1\n"
      "Adapter.2.Name=et0\nAdapter.2.ipaddress=300.1.1.1\n"
      "Adapter.4.Name=et1\nAdapter.4.ipaddress=1.1.1.1\n");
  // Address and mask are set without the check; the gateway needs it.
  const KEL_IP_PARAMS et2 = BoardAdapter(2);
  EXPECT_EQ(Address(et2.address), Ip(172, 16, 5, 4));
  EXPECT_EQ(Address(et2.mask), Ip(255, 255, 0, 0));
  // The gateway stays unset because Adapter.0 lacks EnableSetIpAndMask, though its address and
  // mask were taken.
  EXPECT_EQ(Address(et2.gateway), 0u);
  // Shows two things: the NameUnicode entry was matched to et1, and its enabling setting let the
  // gateway through.
  EXPECT_EQ(Address(BoardAdapter(1).gateway), Ip(192, 168, 1, 1));
  EXPECT_EQ(Address(BoardAdapter(1).address), Ip(192, 168, 1, 10));  // Adapter.4 is past the gap
  // 300 is no valid octet, so et0 keeps its address and a log entry names the bad value.
  EXPECT_EQ(Address(BoardAdapter(0).address), Ip(192, 168, 0, 10));
  EXPECT_TRUE(CMTestLogContains("<adapter>et2</adapter>: gateway <value>172.16.0.1</value>"));
  EXPECT_TRUE(CMTestLogContains("<adapter>et0</adapter>: ipaddress <value>300.1.1.1</value>"));
  // The list was scanned after the settings.
  std::vector<SOCKET_ADAPTER_INFO*> list = PresentAdapters();
  ASSERT_EQ(list.size(), 3u);
  // The list already holds the configured address and not the board's default 192.168.2.10.
  EXPECT_EQ(list[2]->ulIpAddr, Ip(172, 16, 5, 4));
  // The board keeps them for the next start.
  EXPECT_TRUE(device_.exists("ipsettings.bin"));
}

// Hand-made interface lists, as another platform would give them.
struct FakeInterfaces {
  struct Entry {
    // Points to the name and address stored beside it, so an entry must not be moved or copied
    // once add has filled it.
    tcpip_ifaddrs ifa{};
    char name[16] = {};
    union {
      tcpip_sockaddr_in in;
      tcpip_sockaddr_dl dl;
      tcpip_sockaddr other;
    } address{};
  };
  // Held by pointer, so that growing the vector moves no entry and the links and returned
  // references stay good.
  std::vector<std::unique_ptr<Entry>> entries;

  Entry& add(const char* name, uint32_t flags) {
    entries.push_back(std::make_unique<Entry>());
    Entry& e = *entries.back();
    // The last byte is never written and stays zero, so a name cut to 15 characters still ends
    // properly.
    strncpy(e.name, name, sizeof e.name - 1);
    e.ifa.ifa_name = e.name;
    e.ifa.ifa_flags = flags;
    e.ifa.ifa_addr = reinterpret_cast<tcpip_sockaddr*>(&e.address);
    // Links the entry before to this one; the first entry has none before it.
    if (entries.size() > 1) entries[entries.size() - 2]->ifa.ifa_next = &e.ifa;
    return e;
  }
  void link(const char* name, uint32_t flags = TCPIP_IFF_UP, uint8_t lastMacByte = 0x55) {
    tcpip_sockaddr_dl& dl = add(name, flags).address.dl;
    dl.sdl_family = TCPIP_AF_LINK;
    dl.sdl_len = sizeof dl;
    dl.sdl_nlen = static_cast<uint8_t>(strlen(name));
    dl.sdl_alen = 6;
    // A link address holds the name and right behind it the MAC, so the MAC's place depends on
    // sdl_nlen: for "can0" it starts at byte 4.
    memcpy(dl.sdl_data, name, dl.sdl_nlen);
    const uint8_t mac[6] = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, lastMacByte};
    memcpy(dl.sdl_data + dl.sdl_nlen, mac, 6);
  }
  void inet(const char* name, uint32_t address, uint32_t flags = TCPIP_IFF_UP) {
    tcpip_sockaddr_in& in = add(name, flags).address.in;
    in.sin_family = TCPIP_AF_INET;
    in.sin_len = sizeof in;
    in.sin_addr = address;
  }
  const tcpip_ifaddrs* list() const { return entries.empty() ? nullptr : &entries.front()->ifa; }
};

TEST_F(SysSocketAdapters, ScanOfOtherInterfaceLists) {
  // The runtime's own scan comes first, so et0 to et2 are already listed when the hand-made list
  // arrives.
  Start();
  FakeInterfaces f;
  f.link("can");
  f.link("vcan");
  f.link("can0");
  f.link("wlan0");
  // A second entry under the same name adds the address to the adapter from the link entry instead
  // of making another one.
  f.inet("wlan0", Ip(10, 1, 0, 2));
  // Comes without a link entry; the colon in the name marks it as an alias.
  f.inet("et1:1", Ip(10, 3, 0, 1));
  f.link("lo", TCPIP_IFF_UP | TCPIP_IFF_LOOPBACK);
  f.inet("lo", Ip(127, 0, 0, 1), TCPIP_IFF_UP | TCPIP_IFF_LOOPBACK);
  f.link("ppp0", TCPIP_IFF_UP | TCPIP_IFF_POINTOPOINT);
  // An address family that is neither link nor IPv4, with nothing else under that name, gives no
  // adapter.
  f.add("v6only", TCPIP_IFF_UP).address.other.sa_family = 28;
  f.add("noaddress", TCPIP_IFF_UP).ifa.ifa_addr = nullptr;
  ASSERT_EQ(SysSockOSScanAdapterList(f.list()), ERR_OK);

  // The names "can" and "vcan" are left out, while "can0" is expected below as an ordinary wired
  // adapter.
  for (const char* skipped : {"can", "vcan", "v6only", "noaddress"})
    EXPECT_EQ(SysSockAdapterFind(skipped), nullptr) << skipped;
  struct Expected {
    const char* name;
    RTS_UI16 type;
    RTS_UI32 flags;
    RTS_UI32 address;
  } expected[] = {
      {"can0", SOCKET_ADAPTER_TYPE_WIRED, SOCKET_ADAPTER_FLAG_PRESENT | SOCKET_ADAPTER_FLAG_NO_IPV4, 0},
      {"wlan0", SOCKET_ADAPTER_TYPE_WIRELESS, SOCKET_ADAPTER_FLAG_PRESENT, Ip(10, 1, 0, 2)},
      {"et1:1", SOCKET_ADAPTER_TYPE_WIRED, SOCKET_ADAPTER_FLAG_PRESENT | SOCKET_ADAPTER_FLAG_ALIAS, Ip(10, 3, 0, 1)},
      {"lo", SOCKET_ADAPTER_TYPE_LOOPBACK, SOCKET_ADAPTER_FLAG_PRESENT, 0},
      {"ppp0", SOCKET_ADAPTER_TYPE_POINTTOPOINT, SOCKET_ADAPTER_FLAG_PRESENT | SOCKET_ADAPTER_FLAG_NO_IPV4, 0},
      {"et0", SOCKET_ADAPTER_TYPE_WIRED, 0, Ip(192, 168, 0, 10)},  // not in this list: no longer present
  };
  // The board's three adapters hold 0 to 2, so the new ones count from 3 in the order in which
  // they were first seen.
  RTS_UI32 index = 3;
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    SYSSOCK_ADAPTER* a = SysSockAdapterFind(e.name);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->info.usType, e.type);
    EXPECT_EQ(a->info.ulFlags, e.flags);
    EXPECT_EQ(a->info.ulIpAddr, e.address);
    // et0 keeps its earlier index, so it must not move the count on.
    if (strcmp(e.name, "et0") != 0) {
      EXPECT_EQ(a->info.ulAdapterIndex, index++);
    }
  }
  EXPECT_EQ(SysSockAdapterFind("can0")->info.byMac[5], 0x55);

  // The platform's list again: the board's adapters are back with their
  // records, the others stay listed but not present.
  std::vector<SOCKET_ADAPTER_INFO*> list = PresentAdapters();
  // Only present adapters are walked; the hand-made ones can still be found by name, as the last
  // check shows.
  ASSERT_EQ(list.size(), 3u);
  // Comparing addresses shows that et0 got its old record back and not a new one.
  EXPECT_EQ(list[0], &SysSockAdapterFind("et0")->info);
  EXPECT_EQ(list[0]->ulAdapterIndex, 0u);
  EXPECT_EQ(SysSockAdapterFind("wlan0")->info.ulFlags & SOCKET_ADAPTER_FLAG_PRESENT, 0u);
}

}  // namespace
