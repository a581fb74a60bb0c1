// MD5 as RFC 1321 defines it: four 32-bit state words, 64-byte blocks, the
// message padded with 0x80, zeros and the 64-bit bit count (little-endian).
#include <string.h>

#include "CMUtils.h"
#include "CmpCryptMD5Internal.h"

namespace {

constexpr RTS_UI32 kBlockSize = 64;
// The 8 bytes of the bit count fill the block exactly from here: 56 + 8 = 64.
constexpr RTS_UI32 kLengthOffset = 56;  // where the bit count goes in the last block

// Shift amounts per round and step, and the sine table T[i] = floor(2^32 * |sin(i + 1)|).
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
constexpr RTS_UI32 kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// n must lie between 1 and 31, because a shift of a 32-bit value by 32 is undefined; the table
// above holds 4 to 23.
inline RTS_UI32 RotateLeft(RTS_UI32 x, int n) { return (x << n) | (x >> (32 - n)); }

// Mixes one block into the state in 64 steps. Sums wrap modulo 2^32, which the algorithm relies
// on.
void Transform(RTS_UI32 state[4], const RTS_UI8 block[kBlockSize]) {
  RTS_UI32 x[16];
  // Building the words byte by byte, low byte first, makes the digest independent of the byte
  // order of the machine.
  for (int i = 0; i < 16; i++)
    x[i] = static_cast<RTS_UI32>(block[4 * i]) | static_cast<RTS_UI32>(block[4 * i + 1]) << 8 |
           static_cast<RTS_UI32>(block[4 * i + 2]) << 16 | static_cast<RTS_UI32>(block[4 * i + 3]) << 24;
  RTS_UI32 a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; i++) {
    const int round = i / 16;
    RTS_UI32 f;
    int k;
    switch (round) {
      case 0:  // F(b, c, d)
        f = (b & c) | (~b & d);
        k = i;
        break;
      case 1:  // G(b, c, d)
        f = (b & d) | (c & ~d);
        // Each round reads all 16 words in its own order: step 16 takes word 81 % 16 = 1, step 17
        // word 86 % 16 = 6.
        k = (5 * i + 1) % 16;
        break;
      case 2:  // H(b, c, d)
        f = b ^ c ^ d;
        k = (3 * i + 5) % 16;
        break;
      default:  // I(b, c, d)
        f = c ^ (b | ~d);
        k = (7 * i) % 16;
        break;
    }
    // This has to be computed before the four words move on, since it needs the old a, and f was
    // formed from the old b, c and d.
    const RTS_UI32 rotated = RotateLeft(a + f + x[k] + kSine[i], kShift[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b = b + rotated;
  }
  // Adding to the previous state, not replacing it, chains the blocks together.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

void MD5Init(MD5_CONTEXT* pContext) {
  memset(pContext, 0, sizeof(*pContext));
  pContext->state[0] = 0x67452301;
  pContext->state[1] = 0xefcdab89;
  pContext->state[2] = 0x98badcfe;
  pContext->state[3] = 0x10325476;
}

void MD5Update(MD5_CONTEXT* pContext, const RTS_UI8* pbyData, RTS_UI32 ulLength) {
  // The fill level of the buffer is not stored but derived from the bit count: 24 bits mean 3
  // bytes are waiting.
  RTS_UI32 used = (pContext->count[0] >> 3) % kBlockSize;
  const RTS_UI32 bitsLow = ulLength << 3;
  pContext->count[0] += bitsLow;
  // A sum smaller than its addend shows that the low word wrapped, so one is carried. The three
  // length bits lost by the shift above are added to the high word next.
  if (pContext->count[0] < bitsLow) pContext->count[1]++;
  pContext->count[1] += ulLength >> 29;
  while (ulLength > 0) {
    // With 60 bytes waiting and 10 new ones, 4 complete the block and the next pass stores the
    // other 6.
    const RTS_UI32 take = ulLength < kBlockSize - used ? ulLength : kBlockSize - used;
    memcpy(pContext->buffer + used, pbyData, take);
    pbyData += take;
    ulLength -= take;
    used += take;
    if (used == kBlockSize) {
      Transform(pContext->state, pContext->buffer);
      used = 0;
    }
  }
}

void MD5Final(MD5_CONTEXT* pContext) {
  RTS_UI8 bits[8];
  // The count is saved first because the padding goes through MD5Update, which adds to it.
  for (int i = 0; i < 8; i++) bits[i] = static_cast<RTS_UI8>(pContext->count[i / 4] >> (8 * (i % 4)));
  const RTS_UI32 used = (pContext->count[0] >> 3) % kBlockSize;
  // The result is 1 to 64 bytes: 55 used bytes need 1, while 56 need 64, as the count no longer
  // fits into this block.
  const RTS_UI32 padding = used < kLengthOffset ? kLengthOffset - used : kBlockSize + kLengthOffset - used;
  static const RTS_UI8 kPadding[kBlockSize] = {0x80};
  MD5Update(pContext, kPadding, padding);
  // These 8 bytes complete the last block, so the state is final when this call returns.
  MD5Update(pContext, bits, sizeof(bits));
  for (int i = 0; i < 16; i++) pContext->digest[i] = static_cast<RTS_UI8>(pContext->state[i / 4] >> (8 * (i % 4)));
  static const char kDigits[] = "0123456789abcdef";
  for (RTS_UI32 i = 0; i < MD5_DIGEST_SIZE; i++) {
    // The high half of the byte comes first, so 0x0c is written as "0c".
    pContext->szHex[2 * i] = kDigits[pContext->digest[i] >> 4];
    pContext->szHex[2 * i + 1] = kDigits[pContext->digest[i] & 0xF];
  }
  pContext->szHex[2 * MD5_DIGEST_SIZE] = 0;
}

extern "C" RTS_RESULT CryptMD5ToHexString(const RTS_UI8* pbyData, RTS_UI32 ulLength, char* pszText,
                                          RTS_UI32 ulTextSize) {
  if (pszText == nullptr || ulTextSize == 0 || (pbyData == nullptr && ulLength != 0)) return ERR_PARAMETER;
  MD5_CONTEXT context;
  MD5Init(&context);
  if (ulLength) MD5Update(&context, pbyData, ulLength);
  MD5Final(&context);
  return CMUtlSafeStrCpy(pszText, ulTextSize, context.szHex);
}
