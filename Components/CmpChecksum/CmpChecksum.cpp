// CRC-32 and CRC-16 checksums.
//
// The channel layer checks every online message with CRC-32. Where the
// processor multiplies without carries (PCLMULQDQ, chosen at run time), the
// CRC-32 update folds 64 bytes per step with it; elsewhere, and for the bytes
// that do not fill a step, it processes 16 bytes per step through tables
// (slicing-by-16: 16 tables of 256 words, the first being the usual byte
// table). Both give exactly the byte-at-a-time definition
// crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8).
#include "CmpChecksum.h"

#include <array>
#include <bit>
#include <cstring>

#include "CmpChecksumInternal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CMPCHECKSUM_CLMUL 1
#endif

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

RTS_UI32 Crc32Table(RTS_UI32 crc, const RTS_UI8* p, RTS_UI32 n) {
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

#ifdef CMPCHECKSUM_CLMUL
// Folding constants of the reflected polynomial: x^(4*128+32) and
// x^(4*128-32) mod P (four blocks at a time), x^(128+32) and x^(128-32) mod P
// (one block), x^64 mod P (128 to 64 bits), and P with the Barrett constant
// floor(x^64 / P), each bit-reflected.
alignas(16) constexpr RTS_UI64 kFold4[2] = {0x0154442bd4, 0x01c6e41596};
alignas(16) constexpr RTS_UI64 kFold1[2] = {0x01751997d0, 0x00ccaa009e};
alignas(16) constexpr RTS_UI64 kFold64[2] = {0x0163cd6124, 0};
alignas(16) constexpr RTS_UI64 kBarrett[2] = {0x01db710641, 0x01f7011641};

#define CMPCHECKSUM_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

CMPCHECKSUM_CLMUL_TARGET inline __m128i Load(const RTS_UI8* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// x times both halves of the constant, added to the next block.
CMPCHECKSUM_CLMUL_TARGET inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// The register after n bytes (at least 64, a multiple of 16), folded with
// carry-less multiplication and reduced to 32 bits at the end.
CMPCHECKSUM_CLMUL_TARGET RTS_UI32 Crc32Fold(RTS_UI32 crc, const RTS_UI8* p, RTS_UI32 n) {
  __m128i x1 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = Load(p + 16), x3 = Load(p + 32), x4 = Load(p + 48);
  p += 64;
  n -= 64;
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold4));
  for (; n >= 64; p += 64, n -= 64) {
    x1 = Fold(x1, k, Load(p));
    x2 = Fold(x2, k, Load(p + 16));
    x3 = Fold(x3, k, Load(p + 32));
    x4 = Fold(x4, k, Load(p + 48));
  }
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold1));
  x1 = Fold(x1, k, x2);
  x1 = Fold(x1, k, x3);
  x1 = Fold(x1, k, x4);
  for (; n >= 16; p += 16, n -= 16) x1 = Fold(x1, k, Load(p));

  // 128 bits to 64, then Barrett reduction to 32.
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  __m128i x = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k, 0x10));
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kFold64));
  x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), k, 0x00), _mm_srli_si128(x, 4));
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(kBarrett));
  __m128i t = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), k, 0x10), low32);
  x = _mm_xor_si128(x, _mm_clmulepi64_si128(t, k, 0x00));
  return static_cast<RTS_UI32>(_mm_extract_epi32(x, 1));
}

bool HasClmul() { return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1"); }
#endif

// The update on this processor, chosen once.
using Crc32Function = RTS_UI32 (*)(RTS_UI32 crc, const RTS_UI8* p, RTS_UI32 n);
Crc32Function ChooseCrc32() {
#ifdef CMPCHECKSUM_CLMUL
  if (HasClmul()) return Crc32UpdateClmul;
#endif
  return Crc32Table;
}

RTS_UI32 Crc32Update(RTS_UI32 crc, const RTS_UI8* p, RTS_UI32 n) {
  static const Crc32Function update = ChooseCrc32();
  return update(crc, p, n);
}

}  // namespace

RTS_UI32 Crc32UpdateTable(RTS_UI32 ulCRC, const RTS_UI8* pData, RTS_UI32 ulSize) {
  return Crc32Table(ulCRC, pData, ulSize);
}

bool Crc32ClmulAvailable() {
#ifdef CMPCHECKSUM_CLMUL
  return HasClmul();
#else
  return false;
#endif
}

RTS_UI32 Crc32UpdateClmul(RTS_UI32 ulCRC, const RTS_UI8* pData, RTS_UI32 ulSize) {
#ifdef CMPCHECKSUM_CLMUL
  // Whole steps of 16 bytes from 64 on are folded, the rest goes through the tables.
  if (ulSize >= 64 && HasClmul()) {
    const RTS_UI32 folded = ulSize & ~15u;
    ulCRC = Crc32Fold(ulCRC, pData, folded);
    pData += folded;
    ulSize -= folded;
  }
#endif
  return Crc32Table(ulCRC, pData, ulSize);
}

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
