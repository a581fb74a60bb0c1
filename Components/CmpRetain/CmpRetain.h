// Retain memory: the retain and persistent variables of the applications,
// one segment (a 24-byte header in front of its data) per retain area that
// the application manager asks for.
//
// This is the retain component's least form: retain types 0 and 2 get zeroed
// heap segments, registered under the application's name; retain memory in
// SRAM (type 1) is not built yet and answers ERR_NO_RETAIN_MEMORY. No area
// file is written yet, so none is ever found.
#pragma once

#include "CM.h"
#include "RtsTypes.h"

#define CMPID_CmpRetain 0x17u
#define RETAIN_COMPONENT_NAME "CmpRetain"

// Retain types of a request.
#define RETAIN_TYPE_NONE 0u          // heap memory, not kept
#define RETAIN_TYPE_IN_SRAM 1u       // in the retain memory
#define RETAIN_TYPE_ON_POWERFAIL 2u  // in the heap, kept in a file while the application is not loaded

// Retain flags of a request.
#define RETAIN_FLAG_RETAIN 0x20u
#define RETAIN_FLAG_PERSISTENT 0x100u

// Modes of RetainRelease.
#define RETAIN_RELEASE_KEEP 0u
#define RETAIN_RELEASE_DELETE 1u
#define RETAIN_RELEASE_FREE 2u          // free without compaction
#define RETAIN_RELEASE_KEEP_NO_SAVE 3u  // keep, do not save (the application is in exception)

// A segment was handed out without its identity written.
#define RETAIN_NO_IDENTITY 3u
// A registration of that name exists with another size.
#define RETAIN_OTHER_SIZE 1u
// The area file holds no record of the area.
#define RETAIN_NO_RECORD ERR_SIGNATURE_MISMATCH

// The request for a memory region that holds retain data (record
// {physical address, mapped address, size}, created at CH_INIT2); a device
// component answers it with its SRAM region.
#define EVT_RetainMemory 0x10001u

// Segment tags.
#define TAG_RETAIN_USED 0xABACADAEu
#define TAG_RETAIN_PERSISTENT_USED 0xABADAEAFu
#define TAG_RETAIN_FREE 0xEBECEDEEu
#define TAG_RETAIN_RESERVED 0xFBFCFDFEu
#define TAG_RETAIN_PERSISTENT_RESERVED 0xFBFDFEFFu

// The header in front of every segment's data, as retain memory stores it.
typedef struct {
  RTS_UI32 ulTag;
  RTS_UI32 ulSize;    // of the data
  RTS_GUID Identity;  // the owner's data GUID with bytes 4 to 7 the CRC-32 of its name
} RETAIN_SEGMENT_HEADER;

#ifdef __cplusplus
static_assert(sizeof(RETAIN_SEGMENT_HEADER) == 24, "a retain segment header is 24 bytes");
extern "C" {
#endif

// A segment of size bytes for the application's retain area; *ppData its
// data. ERR_PARAMETER for a null name or out pointer or an unknown type,
// ERR_NO_RETAIN_MEMORY without retain memory of that type.
RTS_RESULT RetainAllocate(const char* pszAppName, const RTS_GUID* pIdentity, RTS_UI32 ulRetainType,
                          RTS_UI16 usRetainFlags, RTS_UI32 ulSize, RTS_UI32 bNoIdentity, void** ppData);
// Gives the segment whose data the registration names back; ERR_PARAMETER
// for an unknown registration or mode.
RTS_RESULT RetainRelease(const char* pszAppName, void* pData, RTS_UI32 ulMode);
// Gives every segment back, whoever registered it: for a reset of the
// device to its origin, once no application is left to use one. ERR_OK.
RTS_RESULT RetainClearAll(void);
// Writes the new identity into the segment's header; ERR_PARAMETER when no
// registration matches.
RTS_RESULT RetainSetIdentity(const char* pszAppName, void* pData, const RTS_GUID* pOldIdentity,
                             const RTS_GUID* pNewIdentity);
// ERR_OK when a registration of the application holds that segment, else
// ERR_FAILED; ERR_PARAMETER for null arguments.
RTS_RESULT RetainExists(const char* pszAppName, void* pData, const RTS_GUID* pIdentity, RTS_UI16 usRetainFlags);
// Reads the area's retain data from the application's area file: ERR_OK at
// once without force for a segment that is not of type 2; ERR_FILE_OPEN when
// there is no file.
RTS_RESULT RetainRestoreAreaFromFile(const char* pszAppName, void* pData, RTS_UI32 ulSize, const RTS_GUID* pIdentity,
                                     RTS_UI16 usRetainFlags, RTS_UI32 bForce);

RTS_RESULT CmpRetainEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
