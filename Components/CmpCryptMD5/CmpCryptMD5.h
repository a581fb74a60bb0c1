// MD5 message digest (RFC 1321) of a byte block, given as text. The service
// dispatcher's session ids fall back on it when no random number can be had.
#pragma once

#include "CM.h"
#include "RtsTypes.h"

#define CMPID_CmpCryptMD5 0x6Au

// A digest as text: 32 lower-case hexadecimal digits and the terminator.
#define MD5_DIGEST_SIZE 16u
#define MD5_HEX_STRING_SIZE 33u

#ifdef __cplusplus
extern "C" {
#endif

// Writes the MD5 digest of the data as 32 lower-case hexadecimal digits ("%02x"
// per byte, in digest order) and a NUL into pszText: ERR_OK, or ERR_BUFFERSIZE
// when the buffer holds fewer than MD5_HEX_STRING_SIZE characters (the text is
// cut to ulTextSize - 1 digits); ERR_PARAMETER for a null text buffer or null
// data with a length.
RTS_RESULT CryptMD5ToHexString(const RTS_UI8* pbyData, RTS_UI32 ulLength, char* pszText, RTS_UI32 ulTextSize);

RTS_RESULT CmpCryptMD5Entry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
