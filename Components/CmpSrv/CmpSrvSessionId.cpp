// Session ids: 32-bit random numbers of the online protocol (session ids,
// channel ids, channel check values). They come from the crypto component's
// random generator; when it fails, from the MD5 digest of a block of clocks,
// the device's identity, an entropy counter and the previous id, so that
// drawing an id never fails.
#include <stdlib.h>
#include <string.h>

#include "CmpChecksum.h"
#include "CmpCryptMD5.h"
#include "CmpOpenSSL.h"
#include "CmpSrv.h"
#include "CmpSrvInternal.h"
#include "SysCpuHandling.h"
#include "SysTarget.h"
#include "SysTime.h"
#include "SysTimeRtc.h"

namespace {

constexpr RTS_UI32 kFallbackSize = 256;
// Where each input goes in the fallback block.
constexpr RTS_UI32 kAtTickMs = 0;
constexpr RTS_UI32 kAtMonotonicUs = 8;
constexpr RTS_UI32 kAtRtcSeconds = 16;
constexpr RTS_UI32 kAtRtcMs = 24;
constexpr RTS_UI32 kAtSerialNumber = 32;
constexpr RTS_UI32 kSerialNumberRoom = 224;
constexpr RTS_UI32 kAtNodeName = 128;
constexpr RTS_I32 kNodeNameUnits = 64;
constexpr RTS_UI32 kAtCounter = 240;
constexpr RTS_UI32 kAtPreviousId = 248;

RTS_I32 s_entropyCounter = 0;
// Tasks race on it freely (relaxed atomics): a race only changes the input of
// the next fallback digest.
RTS_UI32 s_previousId = 0x5EED1D5Au;

void XorWord(RTS_UI8* pBlock, RTS_UI32 offset, RTS_UI32 value) {
  RTS_UI32 word;
  memcpy(&word, pBlock + offset, sizeof(word));
  word ^= value;
  memcpy(pBlock + offset, &word, sizeof(word));
}

RTS_UI32 FallbackId() {
  RTS_UI8 block[kFallbackSize] = {};
  XorWord(block, kAtTickMs, SysTimeGetMs());
  RTS_UI64 us = 0;
  SysTimeGetUs(&us);
  memcpy(block + kAtMonotonicUs, &us, sizeof(us));
  XorWord(block, kAtRtcSeconds, SysTimeRtcGet(nullptr));
  RTS_UI64 rtcMs = 0;
  SysTimeRtcHighResGet(&rtcMs);
  memcpy(block + kAtRtcMs, &rtcMs, sizeof(rtcMs));
  char* serial = reinterpret_cast<char*>(block + kAtSerialNumber);
  RTS_I32 serialSize = static_cast<RTS_I32>(kSerialNumberRoom);
  if (SysTargetGetSerialNumber(&serial, &serialSize) != ERR_OK) memset(serial, 0, kSerialNumberRoom);
  RTS_WCHAR nodeName[kNodeNameUnits] = {};
  RTS_I32 nodeNameUnits = kNodeNameUnits;
  if (SysTargetGetNodeName(nodeName, &nodeNameUnits) == ERR_OK) memcpy(block + kAtNodeName, nodeName, sizeof(nodeName));
  XorWord(block, kAtCounter, static_cast<RTS_UI32>(SysCpuAtomicAdd(&s_entropyCounter, 1, nullptr)));
  XorWord(block, kAtPreviousId, __atomic_load_n(&s_previousId, __ATOMIC_RELAXED));

  char digest[MD5_HEX_STRING_SIZE];
  if (CryptMD5ToHexString(block, kFallbackSize, digest, sizeof(digest)) != ERR_OK)
    return CRC32Finish2(CRC32Update2(CRC32Init(), block, kFallbackSize));
  return SrvSessionIdFromDigest(digest);
}

}  // namespace

RTS_UI32 SrvSessionIdFromDigest(const char* pszDigest) {
  char first[9] = {};
  memcpy(first, pszDigest, 8);
  return static_cast<RTS_UI32>(strtoul(first, nullptr, 16));
}

extern "C" RTS_RESULT ServerGenerateSessionId(RTS_UI32* pulSessionId) {
  RTS_UI32 id = 0;
  RtsByteString random = {0, sizeof(id), reinterpret_cast<RTS_UI8*>(&id), 0};
  if (CryptoGenerateRandomNumber(sizeof(id), &random) != ERR_OK) id = FallbackId();
  __atomic_store_n(&s_previousId, id, __ATOMIC_RELAXED);
  if (pulSessionId != nullptr) *pulSessionId = id;
  return ERR_OK;
}

void SrvSessionIdSeed(RTS_I32 iSeed) {
  __atomic_store_n(&s_entropyCounter, iSeed, __ATOMIC_RELAXED);
  ServerGenerateSessionId(nullptr);
}

void SrvSessionIdCycle() { SysCpuAtomicAdd(&s_entropyCounter, 1, nullptr); }

RTS_UI32 SrvSessionIdPrevious() { return __atomic_load_n(&s_previousId, __ATOMIC_RELAXED); }
