/*
 * Checks the digest against known texts, against itself when the data arrives in pieces, and at
 * the edges of its arguments. The Md5 helper runs the one-shot function with a buffer of exact
 * size; its result is the reference for the piecewise test, which drives the context through
 * MD5Init, MD5Update and MD5Final directly. The last test goes through the component's entry
 * routine and looks at the record it fills.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CMPComponent.h"
#include "CmpCryptMD5Internal.h"

namespace {

std::string Md5(const std::string& data) {
  char text[MD5_HEX_STRING_SIZE];
  EXPECT_EQ(CryptMD5ToHexString(reinterpret_cast<const RTS_UI8*>(data.data()), static_cast<RTS_UI32>(data.size()), text,
                                sizeof(text)),
            ERR_OK);
  return text;
}

TEST(CmpCryptMD5, TestSuiteOfTheRfc) {
  struct Case {
    const char* input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) EXPECT_EQ(Md5(c.input), c.digest) << '"' << c.input << '"';
}

// The lengths around the padding boundary (55 bytes still take the bit count
// in the same block, 56 need a second one) and updates split anywhere give
// the one-shot digest.
TEST(CmpCryptMD5, PiecewiseUpdatesAroundTheBlockBoundary) {
  // 119 and 120 bytes repeat the boundary of 55 and 56 one block later.
  for (size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
    std::string data;
    for (size_t i = 0; i < length; i++) data.push_back(static_cast<char>(i * 31 + 7));
    const std::string whole = Md5(data);
    // Splits at 0 and at the full length cover an empty first update and an empty remainder.
    for (size_t split : {size_t{0}, size_t{1}, length / 3, length - 1, length}) {
      MD5_CONTEXT context;
      MD5Init(&context);
      MD5Update(&context, reinterpret_cast<const RTS_UI8*>(data.data()), static_cast<RTS_UI32>(split));
      // Pieces of 7 bytes do not divide 64, so updates also straddle block ends; the last piece
      // may be shorter.
      for (size_t i = split; i < length; i += 7)
        MD5Update(&context, reinterpret_cast<const RTS_UI8*>(data.data()) + i,
                  static_cast<RTS_UI32>(std::min<size_t>(7, length - i)));
      MD5Final(&context);
      EXPECT_EQ(std::string(context.szHex), whole) << length << " split at " << split;
    }
  }
}

TEST(CmpCryptMD5, ShortTextBufferGetsTheFirstDigits) {
  // One character less than MD5_HEX_STRING_SIZE, so the terminator takes the place of the last
  // digit.
  char text[32];
  EXPECT_EQ(CryptMD5ToHexString(reinterpret_cast<const RTS_UI8*>("abc"), 3, text, sizeof(text)), ERR_BUFFERSIZE);
  EXPECT_EQ(std::string(text), std::string("900150983cd24fb0d6963f7d28e17f72").substr(0, 31));
  EXPECT_EQ(CryptMD5ToHexString(nullptr, 1, text, sizeof(text)), ERR_PARAMETER);
  // Null data with length 0 counts as the empty message; the error here comes only from the short
  // buffer.
  EXPECT_EQ(CryptMD5ToHexString(nullptr, 0, text, sizeof(text)), ERR_BUFFERSIZE);
  EXPECT_STREQ(text, "d41d8cd98f00b204e9800998ecf8427");
  EXPECT_EQ(CryptMD5ToHexString(reinterpret_cast<const RTS_UI8*>("abc"), 3, nullptr, 33), ERR_PARAMETER);
}

TEST(CmpCryptMD5, RefusesInstances) {
  CMP_INIT_RECORD record = {};
  ASSERT_EQ(CmpCryptMD5Entry(&record), ERR_OK);
  RTS_RESULT result = ERR_OK;
  // The component passes no create function to CMPInitRecord, yet the record holds a callable one
  // that reports ERR_NOT_IMPLEMENTED.
  record.pfCreateInstance(1, &result);
  EXPECT_EQ(result, ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(record.pfExportFunctions, nullptr);
}

}  // namespace
