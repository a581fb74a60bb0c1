#include "CmpChecksum.h"

#include <gtest/gtest.h>

#include "CmpChecksumInternal.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

const char kCheck[] = "123456789";

// Bit-at-a-time CRC-32 straight from the polynomial, independent of the tables.
RTS_UI32 ReferenceCrc32(const RTS_UI8* p, size_t n) {
  RTS_UI32 crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

RTS_UI32 Crc32Of(const std::string& s) {
  return CRC32Finish2(CRC32Update2(CRC32Init(), s.data(), static_cast<RTS_UI32>(s.size())));
}

TEST(CmpChecksumCrc32, CheckValuesOfBothForms) {
  EXPECT_EQ(CRC32Init(), 0xFFFFFFFFu);
  EXPECT_EQ(CRC32Finish2(CRC32Update2(CRC32Init(), kCheck, 9)), 0xCBF43926u);
  EXPECT_EQ(CRC32Finish(CRC32Update(CRC32Init(), kCheck, 9)), 0xCBF43926u);
  EXPECT_EQ(Crc32Of(""), 0u);
  EXPECT_EQ(Crc32Of("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
}

TEST(CmpChecksumCrc32, Update2ChainsOverPiecesOldFormDoesNot) {
  RTS_UI32 crc = CRC32Init();
  crc = CRC32Update2(crc, "1234", 4);
  crc = CRC32Update2(crc, "56789", 5);
  EXPECT_EQ(CRC32Finish2(crc), 0xCBF43926u);

  // The older form continues from the complemented value; stored file
  // checksums depend on exactly this value.
  RTS_UI32 old = CRC32Init();
  old = CRC32Update(old, "1234", 4);
  old = CRC32Update(old, "56789", 5);
  EXPECT_EQ(CRC32Finish(old), 0xF22931C4u);
}

TEST(CmpChecksumCrc32, EmptyAndNullUpdatesLeaveRegister) {
  EXPECT_EQ(CRC32Update2(0x12345678u, kCheck, 0), 0x12345678u);
  EXPECT_EQ(CRC32Update2(0x12345678u, nullptr, 100), 0x12345678u);
  EXPECT_EQ(CRC32Finish2(CRC32Init()), 0u);
  EXPECT_EQ(CRC16Update(0xABCD, nullptr, 100), 0xABCD);
}

// Every length around the 16-byte steps, every start alignment, and random
// split points must match the bitwise definition.
TEST(CmpChecksumCrc32, MatchesBitwiseDefinitionForAllLengthsAndAlignments) {
  std::mt19937 rng(1234);
  std::vector<RTS_UI8> buf(4096 + 16);
  for (auto& b : buf) b = static_cast<RTS_UI8>(rng());
  for (size_t offset = 0; offset < 16; ++offset) {
    for (size_t len = 0; len <= 70; ++len) {
      const RTS_UI8* p = buf.data() + offset;
      ASSERT_EQ(CRC32Finish2(CRC32Update2(CRC32Init(), p, static_cast<RTS_UI32>(len))), ReferenceCrc32(p, len))
          << "offset " << offset << " length " << len;
    }
  }
  for (int round = 0; round < 50; ++round) {
    const size_t len = rng() % 4096;
    const size_t split = len ? rng() % len : 0;
    RTS_UI32 crc = CRC32Update2(CRC32Init(), buf.data(), static_cast<RTS_UI32>(split));
    crc = CRC32Update2(crc, buf.data() + split, static_cast<RTS_UI32>(len - split));
    ASSERT_EQ(CRC32Finish2(crc), ReferenceCrc32(buf.data(), len)) << "length " << len << " split " << split;
  }
}

// Both forms of the update, the tables and the carry-less multiplication
// (where the processor has it), on lengths across their steps (16 and 64
// bytes), every start alignment, long buffers and a register that does not
// start at the initial value.
TEST(CmpChecksumCrc32, TableAndCarryLessFormsMatchTheDefinition) {
  std::mt19937 rng(99);
  std::vector<RTS_UI8> buf((1u << 20) + 64);
  for (auto& b : buf) b = static_cast<RTS_UI8>(rng());
  using Form = RTS_UI32 (*)(RTS_UI32, const RTS_UI8*, RTS_UI32);
  std::vector<std::pair<const char*, Form>> forms = {{"table", Crc32UpdateTable}};
  if (Crc32ClmulAvailable()) forms.emplace_back("carry-less", Crc32UpdateClmul);
  std::vector<size_t> lengths;
  for (size_t len = 0; len <= 300; ++len) lengths.push_back(len);
  for (size_t len : {1023u, 1024u, 4099u, 65536u, 1u << 20}) lengths.push_back(len);
  for (const auto& [name, update] : forms) {
    SCOPED_TRACE(name);
    for (size_t offset : {0u, 1u, 7u, 13u}) {
      for (size_t len : lengths) {
        const RTS_UI8* p = buf.data() + offset;
        ASSERT_EQ(~update(0xFFFFFFFFu, p, static_cast<RTS_UI32>(len)), ReferenceCrc32(p, len))
            << "offset " << offset << " length " << len;
      }
    }
    // Continuing from a register in the middle of the data.
    const RTS_UI32 middle = update(0xFFFFFFFFu, buf.data(), 100);
    EXPECT_EQ(~update(middle, buf.data() + 100, 5000), ReferenceCrc32(buf.data(), 5100));
  }
}

TEST(CmpChecksumCrc16, AugCcittCheckValues) {
  struct Case {
    std::string data;
    RTS_UI16 crc;
  };
  const Case cases[] = {
      {"123456789", 0xE5CC},
      {"", 0x1D0F},  // two zero bytes through the initial register
      {"A", 0x9479},
  };
  for (const auto& c : cases) {
    RTS_UI16 crc = CRC16Init();
    crc = CRC16Update(crc, reinterpret_cast<const RTS_UI8*>(c.data.data()), static_cast<RTS_UI32>(c.data.size()));
    EXPECT_EQ(CRC16Finish(crc), c.crc) << c.data;
  }
  // Pieces chain.
  RTS_UI16 crc = CRC16Update(CRC16Init(), reinterpret_cast<const RTS_UI8*>("1234"), 4);
  crc = CRC16Update(crc, reinterpret_cast<const RTS_UI8*>("56789"), 5);
  EXPECT_EQ(CRC16Finish(crc), 0xE5CC);
}

TEST(CmpChecksumIecExports, ParameterRecordsCarryResultInLastField) {
  crc32init_struct init{};
  crc32init(&init);
  EXPECT_EQ(init.ulResult, 0xFFFFFFFFu);

  crc32update2_struct u2{init.ulResult, reinterpret_cast<const RTS_UI8*>("1234"), 4, 0};
  crc32update2(&u2);
  u2 = {u2.ulResult, reinterpret_cast<const RTS_UI8*>("56789"), 5, 0};
  crc32update2(&u2);
  EXPECT_EQ(CRC32Finish2(u2.ulResult), 0xCBF43926u);

  crc32update_struct u{0xFFFFFFFFu, reinterpret_cast<const RTS_UI8*>(kCheck), 9, 0};
  crc32update(&u);
  crc32finish_struct fin{u.ulResult, 0};
  crc32finish(&fin);
  EXPECT_EQ(fin.ulResult, 0xCBF43926u);

  crc16init_struct i16{};
  crc16init(&i16);
  crc16update_struct u16{i16.usResult, reinterpret_cast<const RTS_UI8*>(kCheck), 9, 0};
  crc16update(&u16);
  crc16finish_struct f16{u16.usResult, 0};
  crc16finish(&f16);
  EXPECT_EQ(f16.usResult, 0xE5CC);

  // A null record is ignored.
  crc32update2(nullptr);
  crc32update(nullptr);
  crc32init(nullptr);
  crc32finish(nullptr);
  crc16update(nullptr);
  crc16init(nullptr);
  crc16finish(nullptr);
}

}  // namespace
