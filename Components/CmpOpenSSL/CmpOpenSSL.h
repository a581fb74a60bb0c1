// TLS and crypto component. This is its first form: the random generator,
// which draws from the entropy provider that the random-number component
// (SysCrypto) hands over at CH_POST_INIT. Contexts, certificates and the
// crypto functions for IEC code come later.
#pragma once

#include "CM.h"

#define CMPID_CmpOpenSSL 0x33u
#define OPENSSL_COMPONENT_NAME "CmpOpenSSL"

// A byte string of the crypto functions: ulLength bytes at pByData in a buffer
// of ulCapacity bytes; bOwned 1 when the crypto component allocated it.
typedef struct {
  RTS_UI32 ulLength;
  RTS_UI32 ulCapacity;
  RTS_UI8* pByData;
  RTS_UI32 bOwned;
} RtsByteString;

// The random-bytes operation of an entropy provider: fills ulSize bytes and
// reports the entropy they carry in bits. Called with the provider object's
// instance handle (word 2 of its instance base).
typedef RTS_RESULT (*PF_ENTROPY_GET_RANDOM)(RTS_HANDLE hInstance, RTS_UI8* pbyBuffer, RTS_UI32 ulSize,
                                            RTS_UI32* pulEntropyBits);
typedef struct {
  CMP_INSTANCE_BASE* pBase;
  PF_ENTROPY_GET_RANDOM pfGetRandom;
} IEntropyRandom;

// The record with which an entropy provider offers itself. pRandom is
// RTS_INVALID_HANDLE while the provider has no interface.
typedef struct {
  RTS_UI32 ulSize;  // sizeof the record
  CMPID cmpIdProvider;
  IEntropyRandom* pRandom;
  RTS_UI32 ulBytesPerRequest;  // 8
  RTS_UI32 ulVersion;
  RTS_UI32 ulReserved1;  // 1
  RTS_UI32 ulReserved2;  // 0
} OPENSSL_ENTROPY_PROVIDER;

#ifdef __cplusplus
extern "C" {
#endif

// Takes over the provider record (at most sizeof(OPENSSL_ENTROPY_PROVIDER)
// bytes of it): ERR_OK; ERR_FAILED when a provider is set already;
// ERR_PARAMETER for null.
RTS_RESULT CmpOpenSSLSetEntropyProvider(const OPENSSL_ENTROPY_PROVIDER* pProvider);

// Fills ulCount bytes of the byte string with random bytes and sets its
// length: ERR_OK; ERR_PARAMETER for a null string or data pointer, a count or
// capacity of 0 or a count above the capacity; ERR_FAILED when the generator
// fails (no provider, or the provider answers an error).
RTS_RESULT CryptoGenerateRandomNumber(RTS_UI32 ulCount, RtsByteString* pRandom);
// Zeroes the record; ERR_PARAMETER for null.
RTS_RESULT CryptoRtsByteStringInit(RtsByteString* pString);

RTS_RESULT CmpOpenSSLEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
