// The steps of the digest, for the component's own files and tests.
#pragma once

#include "CmpCryptMD5.h"

typedef struct {
  RTS_UI32 state[4];
  RTS_UI32 count[2];  // bits processed, low word first
  RTS_UI8 buffer[64];
  RTS_UI8 digest[MD5_DIGEST_SIZE];
  char szHex[MD5_HEX_STRING_SIZE];
} MD5_CONTEXT;

void MD5Init(MD5_CONTEXT* pContext);
// Any length: fills the block buffer and transforms every complete 64-byte block.
void MD5Update(MD5_CONTEXT* pContext, const RTS_UI8* pbyData, RTS_UI32 ulLength);
// Pads with 0x80 and zeros to 56 bytes modulo 64, appends the bit count and
// leaves the digest and its text in the context.
void MD5Final(MD5_CONTEXT* pContext);
