// Random-number provider: the device's hardware random source as an object of
// CLASSID_CSysCrypto with the random-number interface (ITFID_ISysCryptoRandom),
// which the crypto component (CmpOpenSSL) takes as its entropy provider at
// CH_POST_INIT. No exports for IEC code.
#pragma once

#include "CM.h"
#include "CmpOpenSSL.h"

#define CMPID_SysCrypto 0x141u
#define CLASSID_CSysCrypto 529u
#define ITFID_ISysCryptoRandom 190u

// The one provider object (static, never allocated): instance base, the
// random-number interface and a pointer to it.
typedef struct {
  CMP_INSTANCE_BASE base;
  IEntropyRandom random;
  IEntropyRandom* pRandom;
} SYSCRYPTO_PROVIDER;

#ifdef __cplusplus
extern "C" {
#endif

// CLASSID_CSysCrypto gives the provider object with one reference (result
// ERR_OK); any other class null with ERR_FAILED. Deleting lowers the count and clears the
// object at 0.
RTS_HANDLE SysCryptoCreateInstance(CLASSID classId, RTS_RESULT* pResult);
RTS_RESULT SysCryptoDeleteInstance(RTS_HANDLE hInstance);

// The interface operation: each byte the low 8 bits of one value of the
// platform's random source; *pulEntropyBits = 8 per byte. ERR_PARAMETER for
// a null buffer or bit count, or size 0.
RTS_RESULT SysCryptoGetRandom(RTS_HANDLE hInstance, RTS_UI8* pbyBuffer, RTS_UI32 ulSize, RTS_UI32* pulEntropyBits);

// The record handed to the crypto component (what CH_POST_INIT passes on).
const OPENSSL_ENTROPY_PROVIDER* SysCryptoGetEntropyProvider(void);

RTS_RESULT SysCryptoEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
