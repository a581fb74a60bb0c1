// Raw adapters on a driver of the test's own in place of the device's empty
// driver table: start-up from the settings, handles, sending, the receive
// queue with its drops, frame blocks, hostile lengths and handles, the older
// interface, the raw-adapter service and the port status of the platform's
// IP interfaces.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpSettings.h"
#include "CmpSrv.h"
#include "CmpSrvTestClient.h"
#include "SysEthernetOSInternal.h"
#include "SysFile.h"

namespace {

// A device of the test driver: the buffers it holds, what it was sent.
struct FakeDevice {
  // Set and cleared by the driver's open and close, so a test can see which devices the start-up
  // reached.
  bool open = false;
  // Stored by Connect together with its context; Deliver calls it the way a driver reports a
  // received frame.
  KEL_ETH_RECEIVE receive = nullptr;
  void* context = nullptr;
  std::map<uint32_t, uint8_t*> owned;  // registered receive buffers by packet index
  // What Activity answers; tests change it to make the device look idle or without data.
  int32_t activity = KEL_ETH_ACTIVITY_DONE;
  int prepared = 0;
  // The data pointers in here belong to the sender and are not to be followed after Send; the
  // bytes are kept in sent.
  std::vector<KEL_ETH_BUFFER> descriptors;
  std::vector<std::vector<uint8_t>> sent;
  uint8_t mac[6] = {};
};
// Indexed by the AdapterIndex setting: with the default settings adapter 1 works on s_devices[0]
// and adapter 2 on s_devices[1].
FakeDevice s_devices[2];

FakeDevice* Device(void* d) { return static_cast<FakeDevice*>(d); }

// Any index but 0 and 1 is refused with a non-zero result, which lets a test provoke a failing
// start. The location answered is 0x300 + 0x20 + 1 = 0x321.
int32_t OpenDevice(int32_t index, void** device, uint32_t* location) {
  if (index < 0 || index > 1) return 1;
  s_devices[index].open = true;
  *device = &s_devices[index];
  *location = (3u << 8) | (4u << 3) | 1u;
  return 0;
}
int32_t CloseDevice(void* d) {
  Device(d)->open = false;
  return 0;
}
int32_t ReadMac(void* d, uint8_t mac[6]) {
  memcpy(mac, Device(d)->mac, 6);
  return 0;
}
int32_t Connect(void* d, KEL_ETH_RECEIVE receive, void* context) {
  Device(d)->receive = receive;
  Device(d)->context = context;
  return 0;
}
// Stands in for the driver operations that take only the device and whose calls no test looks at.
int32_t Ok(void*) { return 0; }
int32_t ReadStatus(void*, uint32_t* status) {
  *status = 0;
  return 0;
}
int32_t Register(void* d, uint32_t index, void* buffer, uint32_t size) {
  EXPECT_EQ(size, SYSETH_PACKET_SIZE);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 64, 0u) << "receive buffers are 64-aligned";
  // A buffer belongs to the driver from its registration until a frame arrives in it. Deliver
  // takes it out of the map, so an index still present means it was given back without having been
  // handed out.
  EXPECT_EQ(Device(d)->owned.count(index), 0u) << "buffer " << index << " registered twice";
  Device(d)->owned[index] = static_cast<uint8_t*>(buffer);
  return 0;
}
int32_t Activity(void* d) { return Device(d)->activity; }
int32_t Prepare(void* d) {
  Device(d)->prepared++;
  return 0;
}
// Copies the bytes at once, because the sender's buffer need not outlive the call.
int32_t Send(void* d, const KEL_ETH_BUFFER* buffers, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    Device(d)->descriptors.push_back(buffers[i]);
    const auto* data = static_cast<const uint8_t*>(buffers[i].data);
    Device(d)->sent.emplace_back(data, data + buffers[i].length);
  }
  return 0;
}

// Stands first in kTable, so every start shows that a driver that fails to start is passed over
// for the next one.
int32_t FailingStart(KEL_ETH_DRIVER*) { return 1; }
// Fills every operation, since the driver is used only when it has all of them.
int32_t TestDriverStart(KEL_ETH_DRIVER* d) {
  *d = {KEL_ETH_DRIVER_NAME, OpenDevice, CloseDevice, ReadMac, Connect, Ok,  Ok,
        ReadStatus,          Register,   Activity,    Ok,      Prepare, Send};
  return 0;
}
const KEL_ETH_DRIVER_START kTable[] = {FailingStart, TestDriverStart};

// A frame of the given EtherType and length.
std::vector<uint8_t> Frame(uint16_t etherType, size_t length, uint8_t fill) {
  std::vector<uint8_t> f(length, fill);
  // The EtherType sits in bytes 12 and 13, high byte first: 0x0800 gives 0x08 and 0x00. A frame
  // shorter than 14 bytes has no room for it and holds only the fill byte.
  if (length >= 14) {
    f[12] = static_cast<uint8_t>(etherType >> 8);
    f[13] = static_cast<uint8_t>(etherType);
  }
  return f;
}

// The driver receives a frame into one of its buffers and tells the runtime.
void Deliver(FakeDevice& d, const std::vector<uint8_t>& frame, uint32_t length) {
  ASSERT_FALSE(d.owned.empty()) << "the driver has no buffer left";
  // The map is ordered, so the buffer with the lowest packet index is used first.
  auto it = d.owned.begin();
  const uint32_t index = it->first;
  // The copy is bounded by the buffer, whatever length is reported below. That lets a test report
  // 0 or too large a length without writing past the buffer.
  memcpy(it->second, frame.data(), frame.size() < SYSETH_PACKET_SIZE ? frame.size() : SYSETH_PACKET_SIZE);
  // Must happen before the callback: a dropped frame's buffer may be registered again from within
  // it, and Register would then take it for a double registration.
  d.owned.erase(it);
  d.receive(d.context, index, length);
}
// The usual case, in which the reported length is the true one.
void Deliver(FakeDevice& d, const std::vector<uint8_t>& frame) {
  Deliver(d, frame, static_cast<uint32_t>(frame.size()));
}

// Makes handles from plain numbers, including ones the component never gave out.
RTS_HANDLE Handle(RTS_UINTPTR slot) { return reinterpret_cast<RTS_HANDLE>(slot); }

const uint8_t kMac1[6] = {0x00, 0x30, 0xDE, 0x00, 0x00, 0x01};
const uint8_t kMac2[6] = {0x00, 0x30, 0xDE, 0x00, 0x00, 0x02};

// Puts the test driver in place before each test and removes it afterwards. A test calls Start
// itself, so that it can choose the settings; the driver table takes effect only with that start.
class RawEthernet : public DeviceTest {
 protected:
  void SetUp() override {
    // The devices are static, so without this they would keep buffers and callbacks of the
    // previous test's runtime.
    for (FakeDevice& d : s_devices) d = FakeDevice{};
    memcpy(s_devices[0].mac, kMac1, 6);
    memcpy(s_devices[1].mac, kMac2, 6);
    SysEthernetSetDriverStartsForTests(kTable, 2);
  }
  void TearDown() override {
    // The runtime goes first, so that it shuts down while its test driver is still in place.
    rt_.reset();
    SysEthernetSetDriverStartsForTests(nullptr, 0);
  }
  void Start(const std::string& settings = "NumOfAdapters=2\nAdapterIndex.1=0\nAdapterIndex.2=1\n") {
    // The settings must be on the device before the runtime is made, as the adapters start from
    // them during its start-up.
    device_.writeConfig("[SysEthernet]\n" + settings);
    rt_ = std::make_unique<CMTestRuntime>(
        std::initializer_list<CMP_STATIC_ENTRY>{CMP_ROW(CmpSettings), CMP_ROW(SysFile), CMP_ROW(CmpLog),
                                                CMP_ROW(CmpEventMgr), CMP_ROW(CmpSrv), CMP_ROW(SysEthernet),
                                                SRV_TEST_ONLINE_ROWS},
        TestDevice::kConfigFile, 0);
    ASSERT_EQ(rt_->result(), ERR_OK);
  }
  RTS_HANDLE Open(const uint8_t* mac, RTS_RESULT* result) { return SysEthernetAdapterOpen(mac, result); }
  std::unique_ptr<CMTestRuntime> rt_;
};

// After a start with the default settings both devices are open, connected and hold all receive
// buffers.
TEST_F(RawEthernet, AdaptersStartFromTheSettingsAndRegisterEveryBuffer) {
  Start();
  for (FakeDevice& d : s_devices) {
    EXPECT_TRUE(d.open);
    EXPECT_NE(d.receive, nullptr);
    EXPECT_EQ(d.owned.size(), SYSETH_RECEIVE_PACKETS);
  }
  // Starts at -1, so a call that writes nothing cannot pass for a count.
  RTS_I32 count = -1;
  getnumberofadapters_struct number{&count, ERR_FAILED};
  getnumberofadapters(&number);
  EXPECT_EQ(count, 2);

  // The raw-adapter service lists both with their MAC and texts.
  SrvReply reply = SrvSend(SrvRequest(SG_ETHERNET, SYSETH_SRV_RAW_ADAPTERS));
  ASSERT_EQ(reply.result, ERR_OK);
  // One parent tag for each adapter, in the order of their numbers.
  ASSERT_EQ(SrvTagIds(reply.tags), (std::vector<RTS_UI32>{0x81, 0x81}));
  for (size_t i = 0; i < 2; ++i) {
    const SrvTag& a = reply.tags[i];
    // The service writes the MAC (4) ahead of the name (2) and the description (3).
    EXPECT_EQ(a.ChildIds(), (std::vector<RTS_UI32>{4, 2, 3}));
    ASSERT_NE(a.Child(4), nullptr);
    EXPECT_EQ(memcmp(a.Child(4)->content.data(), i == 0 ? kMac1 : kMac2, 6), 0);
    EXPECT_EQ(a.Child(2)->Text(), SYSETH_ADAPTER_TEXT);
    EXPECT_EQ(a.Child(3)->Text(), SYSETH_ADAPTER_TEXT);
  }

  // The events exist for the adapters' users.
  for (EVENTID id : {EVT_SysEthernet1, EVT_SysEthernet2}) {
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE event = EventOpen(id, CMPID_SysEthernet, &r);
    EXPECT_EQ(r, ERR_OK) << id;
    // Only an event that was really opened has a handle to close.
    if (r == ERR_OK) EventClose(event);
  }
}

// Index -1 leaves adapter 1 out, index 1 starts adapter 2 on the second device, and index 7 is
// refused by OpenDevice. The runtime still has to start with ERR_OK, and adapter 2 stays usable
// although adapter 3 failed.
TEST_F(RawEthernet, AnAdapterWithoutDeviceIndexIsLeftOutAndAFailedOneEndsTheStartUp) {
  Start("NumOfAdapters=3\nAdapterIndex.1=-1\nAdapterIndex.2=1\nAdapterIndex.3=7\n");
  EXPECT_FALSE(s_devices[0].open);
  EXPECT_TRUE(s_devices[1].open);
  RTS_UI8 mac[6];
  EXPECT_FALSE(SysEthernetRawMac(1, mac));
  EXPECT_TRUE(SysEthernetRawMac(2, mac));
  EXPECT_FALSE(SysEthernetRawMac(3, mac));
}

// Follows one handle through open, send, close and a second open, with the refusals in between.
TEST_F(RawEthernet, HandlesOpenByMacOnceAndSendWholeFrames) {
  Start();
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE h2 = Open(kMac2, &result);
  EXPECT_EQ(h2, Handle(2)) << "a handle is its adapter's number";
  EXPECT_EQ(result, ERR_OK);
  EXPECT_EQ(Open(kMac2, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_FAILED) << "open already";
  const uint8_t unknown[6] = {1, 2, 3, 4, 5, 6};
  const uint8_t zero[6] = {};
  // The unknown MAC matches no raw adapter; the zero one is refused earlier, because it marks free
  // slots.
  for (const uint8_t* mac : {unknown, zero}) {
    EXPECT_EQ(Open(mac, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_FAILED);
  }
  EXPECT_EQ(Open(nullptr, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_PARAMETER);

  SYSETH_FRAME frame{};
  frame.ulLength = 60;
  memset(frame.abyData, 0x5A, frame.ulLength);
  // Makes the send path prepare the transmitter before it passes the frame on.
  s_devices[1].activity = KEL_ETH_ACTIVITY_IDLE;
  EXPECT_EQ(SysEthernetEthFrameSend(h2, &frame), ERR_OK);
  EXPECT_EQ(s_devices[1].prepared, 1) << "an idle transmitter is made ready first";
  ASSERT_EQ(s_devices[1].descriptors.size(), 1u);
  const KEL_ETH_BUFFER& d = s_devices[1].descriptors[0];
  EXPECT_EQ(d.flags, KEL_ETH_BUFFER_WHOLE_FRAME);
  EXPECT_EQ(d.length, 60u);
  EXPECT_EQ(d.reserved, 0u);
  EXPECT_EQ(s_devices[1].sent[0], std::vector<uint8_t>(60, 0x5A));
  // Handle 1 is in range, so the refusal comes from the raw adapter's state and is ERR_FAILED, not
  // ERR_INVALID_HANDLE.
  EXPECT_EQ(SysEthernetEthFrameSend(Handle(1), &frame), ERR_FAILED) << "adapter 1 is not open";

  EXPECT_EQ(SysEthernetAdapterClose(h2), ERR_OK);
  EXPECT_EQ(SysEthernetEthFrameSend(h2, &frame), ERR_FAILED);
  // The raw close fails and is logged, and its result reaches the caller.
  EXPECT_EQ(SysEthernetAdapterClose(h2), ERR_FAILED);
  EXPECT_TRUE(CMTestLogContains("SysEthernet: Failed to close device (not opened)."));
  EXPECT_EQ(Open(kMac2, &result), h2) << "open again after close";
}

// Adapter 1 is open throughout, so each refusal is due to the bad argument and not to a closed
// adapter.
TEST_F(RawEthernet, HostileHandlesAndLengthsAreRefused) {
  Start();
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE h1 = Open(kMac1, &result);
  ASSERT_EQ(h1, Handle(1));
  SYSETH_FRAME frame{};
  // One value below the range, two above it and the invalid handle itself; all must be caught
  // before an adapter is touched.
  for (RTS_HANDLE bad : {Handle(0), Handle(15), Handle(1000), RTS_INVALID_HANDLE}) {
    frame.ulLength = 60;
    EXPECT_EQ(SysEthernetAdapterClose(bad), ERR_INVALID_HANDLE);
    EXPECT_EQ(SysEthernetEthFrameSend(bad, &frame), ERR_INVALID_HANDLE);
    EXPECT_EQ(SysEthernetEthFrameReceive(bad, &result), nullptr);
    EXPECT_EQ(result, ERR_INVALID_HANDLE);
  }
  // Zero, one above the limit, the size of a receive buffer, and the largest signed and unsigned
  // values, which would show a signed comparison or an overflow in the length check.
  for (RTS_UI32 length : {0u, SYSETH_MAX_FRAME + 1, SYSETH_PACKET_SIZE, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    frame.ulLength = length;
    EXPECT_EQ(SysEthernetEthFrameSend(h1, &frame), ERR_PARAMETER) << length;
    // The older call has no length check of its own, so this one reaches the check in the raw
    // send.
    sendethframe_struct old{1, frame.abyData, length, ERR_OK};
    sendethframe(&old);
    EXPECT_EQ(old.Result, ERR_FAILED) << length;
  }
  EXPECT_EQ(SysEthernetEthFrameSend(h1, nullptr), ERR_PARAMETER);
  frame.ulLength = SYSETH_MAX_FRAME;
  EXPECT_EQ(SysEthernetEthFrameSend(h1, &frame), ERR_OK) << "the longest frame";
  // Just the longest frame arrived; none of the refused lengths got as far as the driver.
  EXPECT_EQ(s_devices[0].sent.size(), 1u);

  // Frame blocks: only a block the component handed out, and only once.
  EXPECT_EQ(SysEthernetFrameRelease(nullptr), ERR_PARAMETER);
  // Has the right type but lies on the stack and not in the frame pool.
  SYSETH_FRAME own{};
  EXPECT_EQ(SysEthernetFrameRelease(&own), ERR_PARAMETER);
  Deliver(s_devices[0], Frame(SYSETH_ETHERTYPE_ETHERCAT, 64, 1));
  SYSETH_FRAME* received = SysEthernetEthFrameReceive(h1, &result);
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(SysEthernetFrameRelease(received), ERR_OK);
  // The first release took the block off the used list, so the same pointer is no longer accepted.
  EXPECT_EQ(SysEthernetFrameRelease(received), ERR_PARAMETER);
}

// Checks throughout that no receive buffer gets lost: each one is either with the driver or holds
// a waiting frame.
TEST_F(RawEthernet, TheQueueKeepsEtherCatFramesAndHandsEveryOtherBufferBack) {
  Start();
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE h1 = Open(kMac1, &result);
  ASSERT_EQ(h1, Handle(1));
  FakeDevice& d = s_devices[0];
  // Only differences to these values are compared, so the counters need not start at zero.
  SYSETH_STATISTICS before;
  SysEthernetStatistics(&before);

  // Other frames and bad lengths go straight back to the driver.
  Deliver(d, Frame(0x0800, 60, 2));
  // The frame itself is good; only the reported length is not. The next call does the same at the
  // upper end, one byte above the buffer size.
  Deliver(d, Frame(SYSETH_ETHERTYPE_ETHERCAT, 60, 3), 0);
  Deliver(d, Frame(SYSETH_ETHERTYPE_ETHERCAT, 60, 3), SYSETH_PACKET_SIZE + 1);
  // Counts as another frame and not as a bad length, which gives two of each kind below.
  Deliver(d, Frame(SYSETH_ETHERTYPE_ETHERCAT, 13, 3));  // too short for an EtherType
  EXPECT_EQ(d.owned.size(), SYSETH_RECEIVE_PACKETS);
  EXPECT_EQ(SysEthernetEthFrameReceive(h1, &result), nullptr);
  EXPECT_EQ(result, ERR_FAILED) << "nothing waits";

  // 63 frames wait; the next one is dropped and its buffer handed back.
  for (int i = 0; i < static_cast<int>(SYSETH_QUEUE_ENTRIES) - 1; ++i)
    Deliver(d, Frame(SYSETH_ETHERTYPE_ETHERCAT, 100, static_cast<uint8_t>(i)));
  // Each waiting frame keeps its buffer away from the driver. The queue takes one frame fewer than
  // it has entries, hence the - 1.
  const size_t held = d.owned.size();
  EXPECT_EQ(held, SYSETH_RECEIVE_PACKETS - (SYSETH_QUEUE_ENTRIES - 1));
  // The fill 0xEE differs from those of the waiting frames, so it would show up if it replaced one
  // of them.
  Deliver(d, Frame(SYSETH_ETHERTYPE_ETHERCAT, 100, 0xEE));
  EXPECT_EQ(d.owned.size(), held) << "the driver's buffer count is unchanged";
  SYSETH_STATISTICS after;
  SysEthernetStatistics(&after);
  EXPECT_EQ(after.ulEtherCatFrames - before.ulEtherCatFrames, SYSETH_QUEUE_ENTRIES - 1);
  EXPECT_EQ(after.ulQueueFullDropped - before.ulQueueFullDropped, 1u);
  EXPECT_EQ(after.ulOtherFramesDropped - before.ulOtherFramesDropped, 2u);
  EXPECT_EQ(after.ulBadLengthDropped - before.ulBadLengthDropped, 2u);

  // They come out oldest first, each buffer going back to the driver.
  for (int i = 0; i < static_cast<int>(SYSETH_QUEUE_ENTRIES) - 1; ++i) {
    SYSETH_FRAME* f = SysEthernetEthFrameReceive(h1, &result);
    ASSERT_NE(f, nullptr) << i;
    EXPECT_EQ(f->ulLength, 100u);
    // Byte 20 lies behind the 14 header bytes, so it still holds the fill, which is the frame's
    // place in the order.
    EXPECT_EQ(f->abyData[20], static_cast<uint8_t>(i));
    EXPECT_EQ(SysEthernetFrameRelease(f), ERR_OK);
  }
  EXPECT_EQ(d.owned.size(), SYSETH_RECEIVE_PACKETS);
  EXPECT_EQ(SysEthernetEthFrameReceive(h1, &result), nullptr);

  // While the device reports no data, nothing is taken.
  Deliver(d, Frame(SYSETH_ETHERTYPE_ETHERCAT, 70, 9));
  // Both states leave the 70-byte frame in the queue; it is fetched further down.
  for (int32_t idle : {KEL_ETH_ACTIVITY_NO_DATA, KEL_ETH_ACTIVITY_IDLE}) {
    d.activity = idle;
    EXPECT_EQ(SysEthernetEthFrameReceive(h1, &result), nullptr);
  }
  d.activity = KEL_ETH_ACTIVITY_DONE;

  // A queued frame longer than a frame block holds is not handed out.
  Deliver(d, Frame(SYSETH_ETHERTYPE_ETHERCAT, SYSETH_PACKET_SIZE, 7));
  // The 70-byte frame arrived first and comes out first, ahead of the oversized one.
  SYSETH_FRAME* f = SysEthernetEthFrameReceive(h1, &result);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->ulLength, 70u);
  SysEthernetFrameRelease(f);
  // The oversized frame is taken from the queue but fails the length check, so the caller gets
  // nothing. The count below shows that its buffer went back to the driver all the same.
  EXPECT_EQ(SysEthernetEthFrameReceive(h1, &result), nullptr);
  EXPECT_EQ(result, ERR_FAILED);
  EXPECT_EQ(d.owned.size(), SYSETH_RECEIVE_PACKETS);
}

TEST_F(RawEthernet, TheOlderInterfaceWorksByAdapterNumber) {
  Start();
  RTS_UI8 mac[6];
  memcpy(mac, kMac1, 6);
  // Below the range, above it and negative; the results start as ERR_OK, so an answer that is
  // never written would be noticed.
  for (RTS_I32 number : {0, 5, -1}) {
    openethernet_struct open{number, 0, mac, ERR_OK};
    openethernet(&open);
    EXPECT_EQ(open.Result, ERR_FAILED) << number;
    closeethernet_struct close{number, ERR_OK};
    closeethernet(&close);
    EXPECT_EQ(close.Result, ERR_FAILED) << number;
  }
  // The MAC is that of adapter 1 while the number is 2, and open needs both to match.
  openethernet_struct wrongMac{2, 0, mac, ERR_OK};
  openethernet(&wrongMac);
  EXPECT_EQ(wrongMac.Result, ERR_FAILED);
  openethernet_struct open{1, 0, mac, ERR_FAILED};
  openethernet(&open);
  ASSERT_EQ(open.Result, ERR_OK);

  std::vector<uint8_t> out = Frame(SYSETH_ETHERTYPE_ETHERCAT, 80, 4);
  sendethframe_struct send{1, out.data(), 80, ERR_FAILED};
  sendethframe(&send);
  EXPECT_EQ(send.Result, ERR_OK);
  EXPECT_EQ(s_devices[0].sent.back(), out);

  Deliver(s_devices[0], out);
  RTS_UI8* frame = nullptr;
  RTS_UI32 length = 0;
  getethframe_struct get{1, &frame, &length, ERR_FAILED};
  getethframe(&get);
  ASSERT_EQ(get.Result, ERR_OK);
  // Compared before the next receive, because the pointer leads into the adapter's own frame
  // buffer and not to a copy for the caller.
  EXPECT_EQ(std::vector<uint8_t>(frame, frame + length), out);
  getethframe(&get);
  EXPECT_EQ(get.Result, ERR_FAILED) << "none waits";

  closeethernet_struct close{1, ERR_FAILED};
  closeethernet(&close);
  EXPECT_EQ(close.Result, ERR_OK);
  closeethernet(&close);
  EXPECT_EQ(close.Result, ERR_OK) << "closing a closed adapter only logs";

  // With a size of 8, seven characters and the terminator fit, which gives "P1021 E". The same
  // size limits the description, although its array is larger.
  char name[8] = "", description[64] = "";
  RTS_UI32 macSize = 0;
  RTS_UI8 infoMac[6] = {};
  getadapterinfo_struct info{1, name, description, sizeof name, &macSize, infoMac, ERR_FAILED};
  getadapterinfo(&info);
  EXPECT_EQ(info.Result, ERR_OK);
  EXPECT_STREQ(name, "P1021 E") << "cut to its buffer";
  EXPECT_EQ(macSize, 6u);
  EXPECT_EQ(memcmp(infoMac, kMac2, 6), 0) << "index 1 is adapter 2";
  // Indexes count from 0, so 4 lies outside just as number 5 did above.
  info.iAdapterIndex = 4;
  getadapterinfo(&info);
  EXPECT_EQ(info.Result, ERR_FAILED);

  sendipethframe_struct ip{1, out.data(), 80, ERR_OK};
  sendIPethframe(&ip);
  EXPECT_EQ(ip.Result, ERR_NOT_IMPLEMENTED);
}

// Needs no raw adapter: the MAC is looked up among the platform's IP interfaces.
TEST_F(RawEthernet, PortStatusComesFromThePlatformsIpInterfaces) {
  Start();
  RTS_UI8 et1[6] = {0x02, 0, 0, 0, 0, 0x02};
  SYSETH_PORT_STATUS status{};
  // The caller states the size of its record, and the call refuses one that is too small.
  status.ulSize = sizeof status;
  sysethernetgetportconfigandstatus_struct p{et1, 6, &status, ERR_FAILED};
  sysethernetgetportconfigandstatus(&p);
  ASSERT_EQ(p.SysEthernetGetPortConfigAndStatus, ERR_OK);
  EXPECT_EQ(status.ulSize, SYSETH_PORT_STATUS_SIZE);
  EXPECT_EQ(status.ulAutoNegotiation, 1u);
  EXPECT_EQ(status.ulMauType, 18u);
  // The link state depends on the machine the test runs on, so either value is accepted.
  EXPECT_TRUE(status.ulLink == SYSETH_LINK_UP || status.ulLink == SYSETH_LINK_DOWN);
  for (RTS_UI32 v : status.aulFixed) EXPECT_EQ(v, 1u);

  RTS_UI8 unknown[6] = {9, 9, 9, 9, 9, 9};
  struct Case {
    RTS_UI8* mac;
    RTS_UI32 macSize;
    RTS_UI32 recordSize;
  };
  // Each case spoils one argument and leaves the others good: a MAC no interface has, a MAC size
  // of 5, a record one byte short of 32, and no MAC.
  for (const Case& c : {Case{unknown, 6, 32}, Case{et1, 5, 32}, Case{et1, 6, 31}, Case{nullptr, 6, 32}}) {
    status.ulSize = c.recordSize;
    sysethernetgetportconfigandstatus_struct bad{c.mac, c.macSize, &status, ERR_OK};
    sysethernetgetportconfigandstatus(&bad);
    EXPECT_EQ(bad.SysEthernetGetPortConfigAndStatus, ERR_PARAMETER) << c.macSize << " " << c.recordSize;
  }

  SYSETH_MEDIA_COUNTERS_RECORD media{};
  // Version 1 is the one the call knows, so the answer comes back both as the result and in every
  // counter.
  media.ulVersion = 1;
  sysethernetgetmediacounters_struct counters{et1, &media, ERR_OK};
  sysethernetgetmediacounters(&counters);
  EXPECT_EQ(counters.SysEthernetGetMediaCounters, ERR_NOT_IMPLEMENTED);
  for (RTS_UI32 v : media.aulCounter) EXPECT_EQ(v, ERR_NOT_IMPLEMENTED);
  // With another version the result changes to ERR_PARAMETER, as the record is refused before it
  // is filled.
  media.ulVersion = 2;
  sysethernetgetmediacounters(&counters);
  EXPECT_EQ(counters.SysEthernetGetMediaCounters, ERR_PARAMETER);
}

}  // namespace
