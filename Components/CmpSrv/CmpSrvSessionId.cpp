// Session ids and the other 32-bit random numbers of the online protocol:
// from the crypto component's generator, else from a digest of changing
// device state (time stamps, the device's serial number and node name, a
// counter and the previous id).
#include <string.h>

#include "CmpChecksum.h"
#include "CmpOpenSSL.h"
#include "CmpSrvInternal.h"
#include "SysCpuHandling.h"
#include "SysTarget.h"
#include "SysTime.h"
#include "SysTimeRtc.h"

namespace {

// The previous id starts at a fixed value; it enters the fallback digest.
RTS_UI32 s_previousId = 0x5A17C0DEu;
RTS_I32 s_entropy = 0;

// Offsets in the fallback block.
constexpr size_t kBlockSize = 256;
constexpr size_t kTickOffset = 0;
constexpr size_t kMicrosecondsOffset = 8;
constexpr size_t kRtcOffset = 16;
constexpr size_t kRtcMsOffset = 24;
constexpr size_t kSerialOffset = 32;
constexpr size_t kSerialMax = 224;
constexpr size_t kNodeNameOffset = 128;
constexpr RTS_I32 kNodeNameUnits = 64;
constexpr size_t kCounterOffset = 240;
constexpr size_t kPreviousOffset = 248;

void Xor(RTS_UI8* pBlock, size_t offset, RTS_UI32 value) {
  RTS_UI32 word;
  memcpy(&word, pBlock + offset, sizeof(word));
  word ^= value;
  memcpy(pBlock + offset, &word, sizeof(word));
}

// The fallback: the standard CRC-32 of the block (the digest component is
// not part of this runtime).
RTS_UI32 FallbackId() {
  // Not cleared: what the stack held before enters as well.
  RTS_UI8 block[kBlockSize];
  Xor(block, kTickOffset, SysTimeGetMs());
  RTS_UI64 us = 0;
  SysTimeGetUs(&us);
  memcpy(block + kMicrosecondsOffset, &us, sizeof(us));
  Xor(block, kRtcOffset, SysTimeRtcGet(nullptr));
  RTS_UI64 ms = 0;
  SysTimeRtcHighResGet(&ms);
  memcpy(block + kRtcMsOffset, &ms, sizeof(ms));
  char* serial = nullptr;
  RTS_I32 serialLength = 0;
  if (SysTargetGetSerialNumber(&serial, &serialLength) == ERR_OK && serial != nullptr)
    memcpy(block + kSerialOffset, serial, strnlen(serial, kSerialMax));
  RTS_WCHAR node[kNodeNameUnits] = {};
  RTS_I32 units = kNodeNameUnits;
  if (SysTargetGetNodeName(node, &units) == ERR_OK) memcpy(block + kNodeNameOffset, node, sizeof(node));
  Xor(block, kCounterOffset, static_cast<RTS_UI32>(SysCpuAtomicAdd(&s_entropy, 1, nullptr)));
  Xor(block, kPreviousOffset, s_previousId);
  return CRC32Finish2(CRC32Update2(CRC32Init(), block, sizeof(block)));
}

}  // namespace

void SrvSessionIdSeed(RTS_I32 iEntropy) { s_entropy = iEntropy; }
void SrvSessionIdAdvance() { SysCpuAtomicAdd(&s_entropy, 1, nullptr); }

extern "C" RTS_RESULT ServerGenerateSessionId(RTS_UI32* pulSessionId) {
  RTS_UI32 id = 0;
  RtsByteString random = {0, sizeof(id), reinterpret_cast<RTS_UI8*>(&id), 0};
  if (CryptoGenerateRandomNumber(sizeof(id), &random) != ERR_OK) id = FallbackId();
  s_previousId = id;
  if (pulSessionId != nullptr) *pulSessionId = id;
  return ERR_OK;
}
