// Node address comparison and copying of the communication library.
#include <gtest/gtest.h>

#include "CmpCommunicationLib.h"

namespace {

// The length is given apart from the words, so a test can build an address with words beyond its
// length or with a length longer than the words listed.
NODEADDRESS Node(std::initializer_list<RTS_UI16> words, RTS_UI32 length) {
  NODEADDRESS a = {};
  a.nLength = length;
  RTS_UI32 i = 0;
  // There is no bound check here, so the list must fit into the address array; words not listed
  // stay 0 from the initialiser.
  for (RTS_UI16 w : words) a.address[i++] = w;
  return a;
}

TEST(ComLibCompareNodeAddress, EqualLengthsAndWordsUpToTheMaximum) {
  EXPECT_EQ(ComLibCompareNodeAddress(Node({1, 2, 3}, 3), Node({1, 2, 3}, 3)), 1u);
  EXPECT_EQ(ComLibCompareNodeAddress(Node({}, 0), Node({}, 0)), 1u);
  EXPECT_EQ(ComLibCompareNodeAddress(Node({1, 2, 3}, 3), Node({1, 2, 4}, 3)), 0u);
  // Words beyond the length do not count; different lengths never match.
  EXPECT_EQ(ComLibCompareNodeAddress(Node({1, 2, 3}, 2), Node({1, 2, 9}, 2)), 1u);
  // The third word of the second address is 0, as in the first, so only the length check can tell
  // these two apart.
  EXPECT_EQ(ComLibCompareNodeAddress(Node({1, 2}, 2), Node({1, 2}, 3)), 0u);
  // A length beyond 15 words is no address, even when both agree.
  EXPECT_EQ(ComLibCompareNodeAddress(Node({}, 16), Node({}, 16)), 0u);
  EXPECT_EQ(ComLibCompareNodeAddress(Node({}, 15), Node({}, 15)), 1u);
}

TEST(ComLibCopyAddressWords, CopiesWhenTheCapacityHoldsTheWords) {
  const RTS_UI16 source[4] = {0x1111, 0x2222, 0x3333, 0x4444};
  RTS_UI16 destination[4] = {};
  RTS_UI32 capacity = 4;
  EXPECT_EQ(ComLibCopyAddressWords(destination, &capacity, source, 3), ERR_OK);
  EXPECT_EQ(capacity, 3u);
  EXPECT_EQ(destination[2], 0x3333);
  // Three words were copied, so the fourth keeps its initial 0.
  EXPECT_EQ(destination[3], 0);
  // The capacity is both input and output: the first call left 3 in it, so it is set anew before
  // the next case.
  capacity = 2;
  RTS_UI16 untouched[4] = {};
  EXPECT_EQ(ComLibCopyAddressWords(untouched, &capacity, source, 3), ERR_PARAMETER);
  EXPECT_EQ(capacity, 2u);
  EXPECT_EQ(untouched[0], 0);
  EXPECT_EQ(ComLibCopyAddressWords(untouched, nullptr, source, 1), ERR_PARAMETER);
  capacity = 4;
  EXPECT_EQ(ComLibCopyAddressWords(nullptr, &capacity, source, 1), ERR_PARAMETER);
  // Null pointers are accepted when no words are to be copied, and the capacity then becomes 0.
  EXPECT_EQ(ComLibCopyAddressWords(nullptr, &capacity, nullptr, 0), ERR_OK);
  EXPECT_EQ(capacity, 0u);
}

}  // namespace
