// Number, hex, IP address and GUID conversions of CMUtils.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <string>

#include "CMUtils.h"

namespace {

// Runs tables of inputs through the converters between numbers, bytes, addresses or GUIDs and
// their text, and compares the result code together with the output. Outputs are filled beforehand
// with values such as 'X', 99 or 0x55, so that a result left unset or a write past the given size
// shows up. Where a conversion has an inverse, the test covers both directions. The tests share
// nothing but the constant GUID text, so they can run in any order.
TEST(CMUtilsIToA, BasesSignsPrefixesAndSmallBuffers) {
  struct Case {
    RTS_I32 value;
    RTS_I32 base;
    // The size told to the function; the real buffer is larger, so that an overrun can be seen.
    size_t size;
    const char* text;
    RTS_RESULT result;
  };
  // Only base 10 writes a sign. Other bases show the 32-bit pattern: -255 is 2^32 - 255, hence
  // 0xFFFFFF01, and -1 in base 2 needs 32 digits and a terminator. A base outside the accepted
  // range leaves "0" if two bytes are there, else an empty text.
  const Case cases[] = {
      {-255, 16, 12, "0xFFFFFF01", ERR_OK},
      {-255, 10, 12, "-255", ERR_OK},
      {5, 2, 12, "101", ERR_OK},
      {0, 10, 12, "0", ERR_OK},
      {INT_MIN, 10, 12, "-2147483648", ERR_OK},
      {35, 36, 12, "Z", ERR_OK},
      {-1, 2, 40, "11111111111111111111111111111111", ERR_OK},
      {255, 16, 5, "0xFF", ERR_OK},
      {255, 16, 4, "", ERR_PARAMETER},  // no room for prefix, digits and terminator
      {-1, 10, 2, "", ERR_PARAMETER},
      {7, 1, 12, "0", ERR_PARAMETER},
      {7, 37, 12, "0", ERR_PARAMETER},
      {7, 37, 1, "", ERR_PARAMETER},
  };
  for (const auto& c : cases) {
    std::array<char, 48> buf;
    buf.fill('X');
    RTS_RESULT result = 99;
    const RTS_UI32 length = CMUtlIToA(c.value, buf.data(), c.size, c.base, &result);
    EXPECT_EQ(result, c.result) << c.value << " base " << c.base << " size " << c.size;
    EXPECT_STREQ(buf.data(), c.text);
    // The length leaves out the terminator but counts sign and prefix, so "0xFF" answers 4.
    EXPECT_EQ(length, std::strlen(c.text));
    for (size_t i = c.size; i < buf.size(); ++i) ASSERT_EQ(buf[i], 'X');
  }
}

TEST(CMUtilsUToA, UnsignedFormsAndNullBuffer) {
  char buf[16];
  RTS_RESULT result = 99;
  EXPECT_EQ(CMUtlUToA(4294967295u, buf, sizeof buf, 10, &result), 10u);
  EXPECT_STREQ(buf, "4294967295");
  EXPECT_EQ(result, ERR_OK);
  // The result pointer may be null; the text is written all the same.
  EXPECT_EQ(CMUtlUToA(255, buf, sizeof buf, 16, nullptr), 4u);
  EXPECT_STREQ(buf, "0xFF");
  EXPECT_EQ(CMUtlUToA(1, nullptr, 16, 10, &result), 0u);
  EXPECT_EQ(result, ERR_PARAMETER);
  EXPECT_EQ(CMUtlIToA(1, nullptr, 16, 10, &result), 0u);
  EXPECT_EQ(result, ERR_PARAMETER);
}

TEST(CMUtilsHex, BytesToHexAndBack) {
  const RTS_UI8 data[] = {0x00, 0xAB, 0x7F};
  char text[8];
  // Goes in as the room in the buffer and comes back as the bytes used, here 2 * 3 digits and the
  // terminator.
  RTS_UI32 size = sizeof text;
  EXPECT_EQ(CMUtlBytesToHex(data, 3, text, &size), ERR_OK);
  EXPECT_STREQ(text, "00ab7f");
  EXPECT_EQ(size, 7u);

  size = 6;  // one short of 2 * count + 1
  EXPECT_EQ(CMUtlBytesToHex(data, 3, text, &size), ERR_PARAMETER);
  EXPECT_EQ(CMUtlBytesToHex(data, 0, text, &size), ERR_PARAMETER);
  EXPECT_EQ(CMUtlBytesToHex(nullptr, 3, text, &size), ERR_PARAMETER);
  EXPECT_EQ(CMUtlBytesToHex(data, 3, text, nullptr), ERR_PARAMETER);

  struct Case {
    const char* text;
    // Room in bytes, not in digits; on success it is replaced by the number of bytes written.
    RTS_UI32 room;
    RTS_RESULT result;
  };
  // An odd or empty text and too little room are parameter errors, while a character that is no
  // hex digit answers ERR_FAILED, wherever it stands.
  const Case cases[] = {{"00AbfF", 3, ERR_OK},      {"abc", 8, ERR_PARAMETER}, {"", 8, ERR_PARAMETER},
                        {"0011", 1, ERR_PARAMETER}, {"zz00", 8, ERR_FAILED},   {"000g", 8, ERR_FAILED}};
  for (const auto& c : cases) {
    RTS_UI8 bytes[8] = {};
    RTS_UI32 room = c.room;
    EXPECT_EQ(CMUtlHexToBytes(c.text, bytes, &room), c.result) << c.text;
    if (c.result == ERR_OK) {
      EXPECT_EQ(room, 3u);
      EXPECT_EQ(bytes[0], 0x00);
      EXPECT_EQ(bytes[1], 0xAB);
      EXPECT_EQ(bytes[2], 0xFF);
    }
  }
  RTS_UI32 room = 4;
  RTS_UI8 bytes[4];
  EXPECT_EQ(CMUtlHexToBytes(nullptr, bytes, &room), ERR_PARAMETER);
  EXPECT_EQ(CMUtlHexToBytes("00", nullptr, &room), ERR_PARAMETER);
}

TEST(CMUtilsIp, TextAndAddress) {
  char buf[16];
  // The highest byte is the first number: 0xC0 is 192 and 0xA8 is 168.
  EXPECT_EQ(CMUtlIpToString(0xC0A80001u, buf, sizeof buf), ERR_OK);
  EXPECT_STREQ(buf, "192.168.0.1");
  // Captured and dropped, so that anything printed about the short buffer stays out of the test's
  // output. The text needs 12 bytes and gets 8.
  testing::internal::CaptureStdout();
  EXPECT_EQ(CMUtlIpToString(0xC0A80001u, buf, 8), ERR_BUFFERSIZE);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(CMUtlIpToString(1, nullptr, 8), ERR_PARAMETER);

  struct Case {
    const char* text;
    RTS_RESULT result;
    RTS_UI32 address;
  };
  // 300 is 0x12C and is or-ed in whole: its bit 8 meets the third number, 3, which has that bit
  // already, so the address is 0x0102032C. 257 is 0x101 and leaves 1.
  const Case cases[] = {
      {"192.168.0.1", ERR_OK, 0xC0A80001u},
      {" 1. 2.3.4", ERR_OK, 0x01020304u},         // blanks before a number, as "%d" reads
      {"1.2.3.300", ERR_OK, 0x01020300u | 300u},  // the fourth number is taken whole
      {"257.2.3.4", ERR_OK, 0x01020304u},         // the first three by their low 8 bits
      {"10.0.0", ERR_FAILED, 0},
      {"a.b.c.d", ERR_FAILED, 0},
      {"1.2.3.", ERR_FAILED, 0},
      {"99999999999.1.1.1", ERR_FAILED, 0},  // overlong number
      {"1.2.3.99999999999999999999", ERR_FAILED, 0},
  };
  for (const auto& c : cases) {
    RTS_UI32 address = 0xDEADBEEF;
    EXPECT_EQ(CMUtlStringToIp(c.text, &address), c.result) << c.text;
    if (c.result == ERR_OK) {
      EXPECT_EQ(address, c.address) << c.text;
    }
  }
  RTS_UI32 address;
  EXPECT_EQ(CMUtlStringToIp(nullptr, &address), ERR_PARAMETER);
  EXPECT_EQ(CMUtlStringToIp("1.2.3.4", nullptr), ERR_PARAMETER);
}

const char kCanonical[] = "f81d4fae-7dec-11d0-a765-00a0c91e6bf6";

TEST(CMUtilsGuid, ThreeTextFormsGiveTheSameGuidAndBack) {
  // The third form is four 32-bit numbers as a little-endian machine reads them from memory:
  // 11d07dec holds Data3 above Data2, and a00065a7 is the bytes a7 65 00 a0 reversed.
  const char* forms[] = {
      kCanonical,
      "{f81d4fae-7dec11d0-a76500a0-c91e6bf6}",
      "f81d4fae-11d07dec-a00065a7-f66b1ec9",
      "F81D4FAE-7DEC-11D0-A765-00A0C91E6BF6",           // either case
      "f81d4fae-7dec-11d0-a765-00a0c91e6bf6 trailing",  // characters after the form are ignored
  };
  // Data1 to Data3 lie in memory with the low byte first; the last eight bytes keep the order of
  // the text.
  const RTS_UI8 expectedBytes[16] = {0xae, 0x4f, 0x1d, 0xf8, 0xec, 0x7d, 0xd0, 0x11,
                                     0xa7, 0x65, 0x00, 0xa0, 0xc9, 0x1e, 0x6b, 0xf6};
  for (const char* form : forms) {
    RTS_GUID guid;
    std::memset(&guid, 0x55, sizeof guid);
    ASSERT_EQ(CMUtlStringToGUID(form, &guid), ERR_OK) << form;
    EXPECT_EQ(guid.Data1, 0xf81d4faeu) << form;
    EXPECT_EQ(guid.Data2, 0x7dec) << form;
    EXPECT_EQ(guid.Data3, 0x11d0) << form;
    EXPECT_EQ(std::memcmp(&guid, expectedBytes, 16), 0) << form;
    char text[37];
    ASSERT_EQ(CMUtlGUIDToString(&guid, text, sizeof text), ERR_OK);
    EXPECT_STREQ(text, kCanonical);
  }
}

TEST(CMUtilsGuid, MalformedTextAndBadArguments) {
  // The first text has the right length but digits where the dashes belong.
  const char* bad[] = {
      "xxxxxxxx0xxxx0xxxx0xxxx0xxxxxxxxxxxx",
      "f81d4fae-7dec-11d0-a765-00a0c91e6bfg",  // 31 digits
      "f81d4fae-7dec-11d0-a765-00a0c91e6bf",   // too short
      "{f81d4fae-7dec11d0-a76500a0-c91e6bf6",  // no closing brace, no other form
      "",
  };
  for (const char* text : bad) {
    RTS_GUID guid{};
    EXPECT_EQ(CMUtlStringToGUID(text, &guid), ERR_FORMAT) << text;
  }
  RTS_GUID guid{};
  char text[37];
  EXPECT_EQ(CMUtlStringToGUID(nullptr, &guid), ERR_PARAMETER);
  EXPECT_EQ(CMUtlStringToGUID(kCanonical, nullptr), ERR_PARAMETER);
  // 36 characters need 37 bytes, and a shorter buffer is refused rather than filled in part.
  EXPECT_EQ(CMUtlGUIDToString(&guid, text, 36), ERR_PARAMETER);
  EXPECT_EQ(CMUtlGUIDToString(nullptr, text, 37), ERR_PARAMETER);
  EXPECT_EQ(CMUtlGUIDToString(&guid, nullptr, 37), ERR_PARAMETER);
  EXPECT_EQ(CMUtlGUIDToString(&guid, text, 37), ERR_OK);
  EXPECT_STREQ(text, "00000000-0000-0000-0000-000000000000");
}

}  // namespace
