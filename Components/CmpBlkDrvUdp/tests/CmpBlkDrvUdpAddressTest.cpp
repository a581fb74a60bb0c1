// The node address part of a UDP interface: host mask, host bits, length
// and bytes of the NET_ADDRESS, and reading one back.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

#include "CmpBlkDrvUdpInternal.h"

namespace {

// Checks the address arithmetic with plain numbers, without sockets or a running driver. Each
// table row takes the steps in the order an interface needs them: host mask, host bits of that
// mask, then the NET_ADDRESS, which is split again and must give back the same host part and
// index. The other tests cover masks without usable host bits, the broadcast forms and addresses
// of the wrong length. Texts are converted to host order first, because the arithmetic works on
// host-order values.
RTS_UI32 HostOrder(const char* text) { return ntohl(inet_addr(text)); }

TEST(UdpNodeAddress, CasesOfMasksAndIndexes) {
  struct Case {
    const char* what;
    const char* address;
    RTS_UI32 configuredMask;  // host order, BLKDRVUDP_MASK_NOT_CONFIGURED: the adapter's
    const char* adapterMask;  // "" unknown
    RTS_UI32 index;
    RTS_UI16 hostBits;
    std::vector<RTS_UI8> bytes;
  };
  const RTS_UI32 none = BLKDRVUDP_MASK_NOT_CONFIGURED;
  const std::vector<Case> cases = {
      {"192.168.1.10/24, index 0", "192.168.1.10", none, "255.255.255.0", 0, 8, {0x00, 0x0A}},
      {"192.168.1.10/24, index 2", "192.168.1.10", none, "255.255.255.0", 2, 8, {0x02, 0x0A}},
      {"10.1.2.3/8", "10.1.2.3", none, "255.0.0.0", 0, 24, {0x00, 0x01, 0x02, 0x03}},
      {"a configured mask wins over the adapter's", "10.1.2.3", 0xFFFF0000u, "255.0.0.0", 1, 16, {0x01, 0x02, 0x03}},
      {"full-address mode, index 1", "192.168.1.10", 0, "255.255.255.0", 1, 32, {0x01, 0xC0, 0xA8, 0x01, 0x0A}},
      {"full-address mode, index 3", "192.168.1.10", 0, "255.255.255.0", 3, 32, {0x03, 0xC0, 0xA8, 0x01, 0x0A}},
      // One network bit: the index's high bit stands in the first byte.
      {"H of 31, index 3", "192.168.1.10", 0x80000000u, "", 3, 31, {0x01, 0xC0, 0xA8, 0x01, 0x0A}},
      {"H of 31, index 1", "192.168.1.10", 0x80000000u, "", 1, 31, {0x00, 0xC0, 0xA8, 0x01, 0x0A}},
      {"no mask known, class A", "10.9.8.7", none, "", 0, 24, {0x00, 0x09, 0x08, 0x07}},
      {"no mask known, class B", "172.16.5.6", none, "", 0, 16, {0x00, 0x05, 0x06}},
      {"the loopback", "127.0.0.1", none, "", 0, 8, {0x00, 0x01}},
      {"an adapter mask of all ones counts as unknown", "200.1.2.3", none, "255.255.255.255", 1, 8, {0x01, 0x03}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RTS_UI32 address = HostOrder(c.address);
    const RTS_UI32 adapterMask = c.adapterMask[0] ? HostOrder(c.adapterMask) : 0xFFFFFFFFu;
    const RTS_UI32 hostMask = BlkDrvUdpHostMask(address, c.configuredMask, adapterMask);
    const RTS_UI16 bits = BlkDrvUdpHostBits(hostMask);
    EXPECT_EQ(bits, c.hostBits);
    // The interface registers H + 2 significant bits in (H + 9) / 8 bytes.
    EXPECT_EQ((bits + BLKDRVUDP_INDEX_BITS + 7u) / 8u, c.bytes.size());
    const NET_ADDRESS a = BlkDrvUdpNetAddress(address, hostMask, bits, c.index);
    EXPECT_EQ(std::vector<RTS_UI8>(a.address, a.address + a.nLength), c.bytes);
    // The index starts at 9, which two bits cannot hold, so a split that leaves it unwritten fails
    // the comparison.
    RTS_UI32 host = 0, index = 9;
    ASSERT_TRUE(BlkDrvUdpSplitNetAddress(&a, hostMask, bits, &host, &index));
    EXPECT_EQ(host, address & hostMask);
    EXPECT_EQ(index, c.index);
    EXPECT_FALSE(BlkDrvUdpIsBroadcast(&a, hostMask, bits));
  }
}

TEST(UdpNodeAddress, HostBitsMustBeTheLowestOnes) {
  // Inverted this is 0x00FF00FF: the gap between the ones means no single shift could place the
  // index above the host part.
  EXPECT_EQ(BlkDrvUdpHostBits(~HostOrder("255.0.255.0")), BLKDRVUDP_NO_HOST_BITS);
  EXPECT_EQ(BlkDrvUdpHostBits(~HostOrder("0.255.255.255")), BLKDRVUDP_NO_HOST_BITS);
  // No host bits at all is a valid count of 0, distinct from BLKDRVUDP_NO_HOST_BITS.
  EXPECT_EQ(BlkDrvUdpHostBits(~HostOrder("255.255.255.255")), 0);
  EXPECT_EQ(BlkDrvUdpHostBits(~HostOrder("255.255.254.0")), 9);
}

TEST(UdpNodeAddress, BroadcastAndForeignAddresses) {
  const RTS_UI32 hostMask = 0xFF;
  const NET_ADDRESS empty = {};
  const NET_ADDRESS allOnes = {2, {0x03, 0xFF}};
  const NET_ADDRESS hostOnesOtherIndex = {2, {0x02, 0xFF}};
  const NET_ADDRESS wrongLength = {3, {0x00, 0x00, 0x0A}};
  EXPECT_TRUE(BlkDrvUdpIsBroadcast(&empty, hostMask, 8));
  EXPECT_TRUE(BlkDrvUdpIsBroadcast(&allOnes, hostMask, 8));
  // The ten bits are 0x2FF, not 0x3FF, so host ones alone do not make a broadcast.
  EXPECT_FALSE(BlkDrvUdpIsBroadcast(&hostOnesOtherIndex, hostMask, 8));
  RTS_UI32 host = 0, index = 0;
  EXPECT_FALSE(BlkDrvUdpSplitNetAddress(&wrongLength, hostMask, 8, &host, &index));
  // Bits above H + 2 are not the interface's.
  const NET_ADDRESS highBits = {2, {0xF1, 0x0A}};
  // Of 0xF10A only the low ten bits count: 0x10A, which is index 1 and host 0x0A.
  ASSERT_TRUE(BlkDrvUdpSplitNetAddress(&highBits, hostMask, 8, &host, &index));
  EXPECT_EQ(host, 0x0Au);
  EXPECT_EQ(index, 1u);
}

}  // namespace
