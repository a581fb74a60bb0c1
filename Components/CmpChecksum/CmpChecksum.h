// CRC-32 and CRC-16 checksums for the other components and for IEC code.
#pragma once

#include "CM.h"
#include "RtsTypes.h"

#define CMPID_CmpChecksum 0x0000000B

#ifdef __cplusplus
extern "C" {
#endif

// CRC-32 (reflected, polynomial 0xEDB88320). Chain CRC32Init, any number of
// CRC32Update2 calls over consecutive pieces and CRC32Finish2 for the standard
// CRC-32 of the whole data.
RTS_UI32 CRC32Init(void);
RTS_UI32 CRC32Update2(RTS_UI32 ulCRC, const void* pData, RTS_UI32 ulSize);
RTS_UI32 CRC32Finish2(RTS_UI32 ulCRC);

// Older form: every CRC32Update returns the finished (complemented) value and
// a further call continues from it unchanged, so only a single update gives
// the standard CRC-32. Stored file checksums depend on this chaining.
RTS_UI32 CRC32Update(RTS_UI32 ulCRC, const void* pData, RTS_UI32 ulSize);
RTS_UI32 CRC32Finish(RTS_UI32 ulCRC);

// CRC-16, polynomial 0x1021 MSB first, augmented form (AUG-CCITT): start
// 0xFFFF, finished by feeding two zero bytes.
RTS_UI16 CRC16Init(void);
RTS_UI16 CRC16Update(RTS_UI16 usCRC, const RTS_UI8* pData, RTS_UI32 ulSize);
RTS_UI16 CRC16Finish(RTS_UI16 usCRC);

// Parameter records of the IEC exports: the arguments in order, the result
// in the last field.
typedef struct {
  RTS_UI32 ulCRC;
  const RTS_UI8* pData;
  RTS_UI32 ulSize;
  RTS_UI32 ulResult;
} crc32update_struct;
typedef crc32update_struct crc32update2_struct;

typedef struct {
  RTS_UI32 ulResult;
} crc32init_struct;

typedef struct {
  RTS_UI32 ulCRC;
  RTS_UI32 ulResult;
} crc32finish_struct;

typedef struct {
  RTS_UI16 usCRC;
  const RTS_UI8* pData;
  RTS_UI32 ulSize;
  RTS_UI16 usResult;
} crc16update_struct;

typedef struct {
  RTS_UI16 usResult;
} crc16init_struct;

typedef struct {
  RTS_UI16 usCRC;
  RTS_UI16 usResult;
} crc16finish_struct;

// IEC exports, version CM_EXPORT_VERSION, signature 0 except crc32init
// (0x4847BC72), crc32finish (0x4BF5AEF0), crc16init (0xED70411E) and
// crc16finish (0x614D590C).
void crc32update2(crc32update2_struct* p);
void crc32update(crc32update_struct* p);
void crc32init(crc32init_struct* p);
void crc32finish(crc32finish_struct* p);
void crc16update(crc16update_struct* p);
void crc16init(crc16init_struct* p);
void crc16finish(crc16finish_struct* p);

#ifdef __cplusplus
}
#endif

// Entry routine of the component (component table).
RTS_EXTERN_C RTS_RESULT CmpChecksumEntry(CMP_INIT_RECORD* pInitRecord);
