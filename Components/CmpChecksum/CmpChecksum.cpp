// CRC-32 and CRC-16 checksums.
//
// The channel layer checks every online message with CRC-32, so the CRC-32
// update processes 16 bytes per step (slicing-by-16: 16 tables of 256 words,
// the first being the usual byte table). The result is identical to the
// byte-at-a-time definition crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8).
#include "CmpChecksum.h"

#include <array>
#include <bit>
#include <cstring>

namespace {

constexpr RTS_UI32 kCrc32Polynomial = 0xEDB88320u;
constexpr RTS_UI16 kCrc16Polynomial = 0x1021u;
constexpr int kSlices = 16;

using Crc32Tables = std::array<std::array<RTS_UI32, 256>, kSlices>;

constexpr Crc32Tables MakeCrc32Tables() {
  Crc32Tables t{};
  for (RTS_UI32 i = 0; i < 256; ++i) {
    RTS_UI32 c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (c >> 1) ^ kCrc32Polynomial : c >> 1;
    t[0][i] = c;
  }
  // t[k][i] is the CRC of byte i followed by k zero bytes.
  for (int k = 1; k < kSlices; ++k)
    for (int i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
  return t;
}

constexpr std::array<RTS_UI16, 256> MakeCrc16Table() {
  std::array<RTS_UI16, 256> t{};
  for (RTS_UI32 i = 0; i < 256; ++i) {
    RTS_UI32 c = i << 8;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x8000u) ? (c << 1) ^ kCrc16Polynomial : c << 1;
    t[i] = static_cast<RTS_UI16>(c);
  }
  return t;
}

constexpr Crc32Tables kCrc32 = MakeCrc32Tables();
constexpr std::array<RTS_UI16, 256> kCrc16 = MakeCrc16Table();

inline RTS_UI32 Load32(const RTS_UI8* p) {
  RTS_UI32 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline RTS_UI32 Crc32Bytes(RTS_UI32 crc, const RTS_UI8* p, RTS_UI32 n) {
  while (n--) crc = kCrc32[0][(crc ^ *p++) & 0xFFu] ^ (crc >> 8);
  return crc;
}

RTS_UI32 Crc32Update(RTS_UI32 crc, const RTS_UI8* p, RTS_UI32 n) {
  if constexpr (std::endian::native == std::endian::little) {
    const auto& t = kCrc32;
    while (n >= 16) {
      const RTS_UI32 w0 = Load32(p) ^ crc;
      const RTS_UI32 w1 = Load32(p + 4);
      const RTS_UI32 w2 = Load32(p + 8);
      const RTS_UI32 w3 = Load32(p + 12);
      crc = t[15][w0 & 0xFF] ^ t[14][(w0 >> 8) & 0xFF] ^ t[13][(w0 >> 16) & 0xFF] ^ t[12][w0 >> 24] ^ t[11][w1 & 0xFF] ^
            t[10][(w1 >> 8) & 0xFF] ^ t[9][(w1 >> 16) & 0xFF] ^ t[8][w1 >> 24] ^ t[7][w2 & 0xFF] ^
            t[6][(w2 >> 8) & 0xFF] ^ t[5][(w2 >> 16) & 0xFF] ^ t[4][w2 >> 24] ^ t[3][w3 & 0xFF] ^
            t[2][(w3 >> 8) & 0xFF] ^ t[1][(w3 >> 16) & 0xFF] ^ t[0][w3 >> 24];
      p += 16;
      n -= 16;
    }
  }
  return Crc32Bytes(crc, p, n);
}

}  // namespace

extern "C" {

RTS_UI32 CRC32Init(void) { return 0xFFFFFFFFu; }

RTS_UI32 CRC32Update2(RTS_UI32 ulCRC, const void* pData, RTS_UI32 ulSize) {
  if (pData == nullptr) return ulCRC;
  return Crc32Update(ulCRC, static_cast<const RTS_UI8*>(pData), ulSize);
}

RTS_UI32 CRC32Finish2(RTS_UI32 ulCRC) { return ~ulCRC; }

RTS_UI32 CRC32Update(RTS_UI32 ulCRC, const void* pData, RTS_UI32 ulSize) { return ~CRC32Update2(ulCRC, pData, ulSize); }

RTS_UI32 CRC32Finish(RTS_UI32 ulCRC) { return ulCRC; }

RTS_UI16 CRC16Init(void) { return 0xFFFFu; }

RTS_UI16 CRC16Update(RTS_UI16 usCRC, const RTS_UI8* pData, RTS_UI32 ulSize) {
  if (pData == nullptr) return usCRC;
  RTS_UI32 crc = usCRC;
  for (RTS_UI32 i = 0; i < ulSize; ++i) crc = (kCrc16[crc >> 8] ^ ((crc << 8) | pData[i])) & 0xFFFFu;
  return static_cast<RTS_UI16>(crc);
}

RTS_UI16 CRC16Finish(RTS_UI16 usCRC) {
  static const RTS_UI8 kZeros[2] = {0, 0};
  return CRC16Update(usCRC, kZeros, sizeof kZeros);
}

void crc32update2(crc32update2_struct* p) {
  if (p != nullptr) p->ulResult = CRC32Update2(p->ulCRC, p->pData, p->ulSize);
}

void crc32update(crc32update_struct* p) {
  if (p != nullptr) p->ulResult = CRC32Update(p->ulCRC, p->pData, p->ulSize);
}

void crc32init(crc32init_struct* p) {
  if (p != nullptr) p->ulResult = CRC32Init();
}

void crc32finish(crc32finish_struct* p) {
  if (p != nullptr) p->ulResult = CRC32Finish(p->ulCRC);
}

void crc16update(crc16update_struct* p) {
  if (p != nullptr) p->usResult = CRC16Update(p->usCRC, p->pData, p->ulSize);
}

void crc16init(crc16init_struct* p) {
  if (p != nullptr) p->usResult = CRC16Init();
}

void crc16finish(crc16finish_struct* p) {
  if (p != nullptr) p->usResult = CRC16Finish(p->usCRC);
}

}  // extern "C"
