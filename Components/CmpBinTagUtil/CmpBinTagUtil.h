// Tag encoding of online service requests, replies and boot-project records.
//
// A message is a tree of tags: varint id, varint length, content. Bit 0x80 of
// the id marks a parent tag (its content is further tags); any other id is a
// data tag (its content is bytes). Varints are base 128, least significant
// group first, and may be padded with continuation bytes (5 in three bytes is
// 85 80 00). Every tag starts and ends at a multiple of 4 from the start of
// the content; the length field is padded so that the content starts at the
// wanted offset modulo 4, so that typed values can be read in place.
//
// The writer builds the SERVICE_HEADER and the tags into a caller's
// buffer (memory mode), a file (file mode) or the component's shared growing
// buffer (dynamic mode, one user at a time). Length fields are kept up to date
// on every append; a field that must hold a larger value grows by 4 bytes in
// place, so alignment never changes. An overrun sets a sticky error flag that
// fails every later call with ERR_BTAG_BUFFER_OVERRUN until a save point made
// before it is restored.
//
// The reader walks a message in memory or in a file. It never reads beyond the
// data or the enclosing tag, whatever the bytes claim.
#pragma once

#include "CM.h"
#include "RtsTypes.h"

#define CMPID_CmpBinTagUtil 0x00000004
#define BTAG_COMPONENT_NAME "CmpBinTagUtil"

// The service header in front of every online request and reply.
#define BTAG_SERVICE_HEADER_SIZE 20u
#define SERVICE_HEADER_PROTOCOL_ID 0xCD55u /* the standard services */
#define SERVICE_HEADER_HEADER_SIZE 16u     /* content starts at header size + 4 */
#define SERVICE_HEADER_REPLY_FLAG 0x80u    /* OR-ed into the group of a reply */

// Laid out as on the wire (little-endian unless swapped).
typedef struct {
  RTS_UI16 usProtocolId;
  RTS_UI16 usHeaderSize;
  RTS_UI16 usServiceGroup;  // low half of the 32-bit group argument
  RTS_UI16 usServiceId;
  RTS_UI32 ulSessionId;
  RTS_UI32 ulContentSize;
  RTS_UI16 usAdditionalData;  // high half of the 32-bit group argument
  RTS_UI16 usReserved;
} SERVICE_HEADER;

// Limits of nesting: a writer holds at most BTAG_WRITER_MAX_OPEN_TAGS open
// tags, a reader enters at most BTAG_READER_MAX_LEVELS levels (its stack of
// entered tags includes the data tag last read).
#define BTAG_STACK_SIZE 10
#define BTAG_WRITER_MAX_OPEN_TAGS 9
#define BTAG_READER_MAX_LEVELS 10

// Bit of the tag id that marks a parent tag.
#define BTAG_PARENT_TAG 0x80u

// Alignment arguments: offset << 16 | modulo. Writers take modulo 4 only;
// readers also take BTAG_ALIGN_ANY (any alignment).
#define BTAG_ALIGNMENT(offset, modulo) ((((RTS_UI32)(offset)) << 16) | (RTS_UI32)(modulo))
#define BTAG_ALIGN_4 BTAG_ALIGNMENT(0, 4)   /* content 4-aligned */
#define BTAG_ALIGN_4_2 BTAG_ALIGNMENT(2, 4) /* content at 2 modulo 4, e.g. a u16 */
#define BTAG_ALIGN_ANY 0u

// Writer modes.
#define BTAG_MODE_MEMORY 1u
#define BTAG_MODE_FILE 2u
#define BTAG_MODE_DYNAMIC 3u

// The shared buffer of the dynamic mode starts as a static area of this size
// and grows on the heap (by what is needed plus BTAG_SHARED_BUFFER_GROWTH) when
// a record is larger.
#define BTAG_SHARED_BUFFER_SIZE 50000u
#define BTAG_SHARED_BUFFER_GROWTH 65536u

// Reader status of BTagReaderPeekNext / BTagReaderMoveNext.
#define BTAG_STATUS_IN_DATA (-1)  /* inside a data tag's content (peek only) */
#define BTAG_STATUS_TAG 0         /* a tag follows / was entered */
#define BTAG_STATUS_END_OF_TAG 1  /* the current tag ends here / was left */
#define BTAG_STATUS_END_OF_DATA 2 /* no further tag at the top level */

// Parent id given by the first/next-tag-content walk for a top-level data tag.
#define BTAG_NO_PARENT 0xFFFFFFFFu

typedef struct {
  RTS_UI32 ulTagId;
  RTS_UI32 ulLenPos;      // position of its length field (from the content base)
  RTS_UI32 ulContentLen;  // content length so far
  RTS_UI8 byLenBytes;     // bytes of the length field (with its padding)
  RTS_UI8 bDataTag;
} BTAG_WRITER_TAG;

// Called in dynamic mode with every buffer written out to the file.
typedef void (*PF_BTAG_WRITER_FLUSH)(const RTS_UI8* pbyBuffer, RTS_UI32 ulSize, void* pContext);

typedef struct {
  RTS_UI8* pBase;       // content start
  RTS_HANDLE hFile;     // RTS_INVALID_HANDLE in memory mode
  RTS_UI32 ulCapacity;  // room for content (buffer size - BTAG_SERVICE_HEADER_SIZE in memory modes)
  RTS_UI32 ulPos;       // content bytes written
  BTAG_WRITER_TAG tags[BTAG_STACK_SIZE];
  RTS_I32 iCurrentTag;            // innermost open tag, -1 none
  RTS_UI32 ulMode;                // BTAG_MODE_*
  RTS_UI32 ulFilePosAfterHeader;  // file mode: file position of the content start
  RTS_UI32 bSwap;
  RTS_UI32 bError;               // sticky overrun flag
  PF_BTAG_WRITER_FLUSH pfFlush;  // dynamic mode
  void* pFlushContext;
  RTS_UI32 ulFlags;  // internal state: service header open, file owned
} BTAG_WRITER;

typedef struct {
  RTS_UI32 ulPos;
  BTAG_WRITER_TAG tags[BTAG_STACK_SIZE];
  RTS_I32 iCurrentTag;
  RTS_UI32 bError;
} BTAG_WRITER_SAVEPOINT;

typedef struct {
  RTS_UI32 ulTagId;
  RTS_UI32 ulContentLen;
  RTS_UI32 ulContentOffset;
} BTAG_READER_TAG;

typedef struct {
  RTS_UI8* pData;       // memory: the message; file: the free part of the content buffer
  RTS_UI32 ulDataSize;  // memory: message size; file: free bytes of the content buffer
  RTS_HANDLE hFile;     // RTS_INVALID_HANDLE in memory mode
  RTS_UI32 ulOffset;    // current offset in the message
  BTAG_READER_TAG tags[BTAG_STACK_SIZE];
  RTS_I32 iDepth;      // index of the current tag, -1 at the top level
  RTS_UI32 ulMode;     // BTAG_MODE_MEMORY or BTAG_MODE_FILE
  RTS_UI32 ulFilePos;  // file mode: file position of offset 0
} BTAG_READER;

typedef struct {
  RTS_UI32 ulOffset;
  BTAG_READER_TAG tags[BTAG_STACK_SIZE];
  RTS_I32 iDepth;
} BTAG_READER_SAVEPOINT;

#ifdef __cplusplus
static_assert(sizeof(SERVICE_HEADER) == BTAG_SERVICE_HEADER_SIZE, "service header is 20 bytes");
static_assert(offsetof(SERVICE_HEADER, usServiceGroup) == 4, "group at 4");
static_assert(offsetof(SERVICE_HEADER, ulSessionId) == 8, "session at 8");
static_assert(offsetof(SERVICE_HEADER, ulContentSize) == 12, "content size at 12");
static_assert(offsetof(SERVICE_HEADER, usAdditionalData) == 16, "group high half at 16");
extern "C" {
#endif

// ---- Writer set-up ----------------------------------------------------------

// Memory mode over a 4-aligned buffer: ERR_PARAMETER for a null writer or
// buffer or a size below BTAG_SERVICE_HEADER_SIZE (the service header must
// fit), ERR_BTAG_ALIGNMENT for a misaligned buffer. The content starts at the
// buffer start; the capacity is size - BTAG_SERVICE_HEADER_SIZE, so that a
// service header started later fits in front of the content.
RTS_RESULT BTagWriterInit(BTAG_WRITER* pWriter, RTS_UI8* pBuffer, RTS_UI32 ulBufferSize);
RTS_RESULT BTagWriterInit2(BTAG_WRITER* pWriter, RTS_UI8* pBuffer, RTS_UI32 ulBufferSize, RTS_UI32 bSwap);
// File mode on an open file, from its current position: every append is a
// file write; ERR_PARAMETER for an invalid handle.
RTS_RESULT BTagWriterInitStream(BTAG_WRITER* pWriter, RTS_HANDLE hFile);
// Opens (creates or truncates) the file and writes to it; BTagWriterFinish
// closes it.
RTS_RESULT BTagWriterInitFile(BTAG_WRITER* pWriter, const char* pszFileName);
// Dynamic mode on the shared buffer; ERR_NO_MEMORY while another writer uses
// it. Each finished service record, and the rest at BTagWriterFinish, is
// written to the file (when the handle is valid) and handed to the flush
// callback.
RTS_RESULT BTagWriterInitDynamic(BTAG_WRITER* pWriter, RTS_HANDLE hFile);
RTS_RESULT BTagWriterInitDynamic2(BTAG_WRITER* pWriter, RTS_HANDLE hFile, PF_BTAG_WRITER_FLUSH pfFlush, void* pContext);

// ---- Writing ----------------------------------------------------------------

// Writes the service header (content size 0, swapped when the writer swaps)
// in front of the content. Must come before any content: ERR_PARAMETER
// otherwise.
RTS_RESULT BTagWriterStartService(BTAG_WRITER* pWriter, RTS_UI32 ulSessionId, RTS_UI16 usProtocolId,
                                  RTS_UI32 ulServiceGroup, RTS_UI16 usServiceId);
// Stores the content size in the header; returns the header (null in file
// mode) and content size + BTAG_SERVICE_HEADER_SIZE. Dynamic mode writes the
// record out, calls the flush callback and starts again at position 0 for the
// next record.
RTS_RESULT BTagWriterFinishService(BTAG_WRITER* pWriter, RTS_UI8** ppbyHeader, RTS_UI32* pulSize);

// Opens a tag. ulMinLenBytes reserves the length field (0 = 1, at most 5).
RTS_RESULT BTagWriterStartTag(BTAG_WRITER* pWriter, RTS_UI32 ulTagId, RTS_UI32 ulAlignment, RTS_UI32 ulMinLenBytes);
// Closes the innermost tag, whose id must be given; its end must be 4-aligned.
RTS_RESULT BTagWriterEndTag(BTAG_WRITER* pWriter, RTS_UI32 ulTagId);

// Content of the open data tag (ERR_BTAG_NOT_DATA_TAG when the innermost tag is
// no data tag).
RTS_RESULT BTagWriterAppendBlob(BTAG_WRITER* pWriter, const void* pData, RTS_UI32 ulSize);
RTS_RESULT BTagWriterAppendString(BTAG_WRITER* pWriter, const char* pszText);         // with its NUL
RTS_RESULT BTagWriterAppendWString(BTAG_WRITER* pWriter, const RTS_WCHAR* pwszText);  // with its NUL
RTS_RESULT BTagWriterAppendGUID(BTAG_WRITER* pWriter, const RTS_GUID* pGuid);
// Reserves ulSize bytes and returns where the caller writes them (valid until
// the next call on the writer); ERR_NOT_IMPLEMENTED in file mode.
RTS_RESULT BTagWriterAppendRaw(BTAG_WRITER* pWriter, RTS_UI8** ppbyData, RTS_UI32 ulSize);
// Fill bytes until the position modulo the alignment's modulo equals its
// offset, or ulCount fill bytes. On failure the writer is as before the call.
RTS_RESULT BTagWriterAppendFillBytes(BTAG_WRITER* pWriter, RTS_UI8 byFill, RTS_UI32 ulAlignment);
RTS_RESULT BTagWriterAppendDummyBytes(BTAG_WRITER* pWriter, RTS_UI8 byFill, RTS_UI32 ulCount);
// Start, blob, fill with 0 to a multiple of 4 when bPad is set, end; stops at
// the first error and returns it.
RTS_RESULT BTagWriterAppendTag(BTAG_WRITER* pWriter, RTS_UI32 ulTagId, RTS_UI32 ulAlignment, RTS_UI32 bPad,
                               const void* pData, RTS_UI32 ulSize);

// Memory mode only: copies what was written into a new buffer and continues
// there (capacity new size - BTAG_SERVICE_HEADER_SIZE); the old buffer is
// returned.
RTS_RESULT BTagWriterSwitchBuffer(BTAG_WRITER* pWriter, RTS_UI8* pNewBuffer, RTS_UI32 ulNewSize, RTS_UI8** ppOldBuffer);

// Save points: restoring drops everything written after the save point and
// brings back its open tags, their lengths and the error flag, so that a
// handler can cut a reply back to its last complete entry.
RTS_RESULT BTagWriterCreateSavePoint(BTAG_WRITER* pWriter, BTAG_WRITER_SAVEPOINT* pSavePoint);
RTS_RESULT BTagWriterRestoreSavePoint(BTAG_WRITER* pWriter, const BTAG_WRITER_SAVEPOINT* pSavePoint);

// Content bytes that still fit, less 4 for every open tag whose length field
// would have to grow to take them; 0 after an overrun.
RTS_UI32 BTagWriterGetAvailableSize(BTAG_WRITER* pWriter);

// With all tags closed: the content base and size; the writer is cleared
// (dynamic mode writes the rest out and releases the shared buffer).
RTS_RESULT BTagWriterFinish(BTAG_WRITER* pWriter, RTS_UI8** ppbyBuffer, RTS_UI32* pulSize);

// ---- Reading ----------------------------------------------------------------

// Memory mode over a message (ERR_PARAMETER for a null reader, or null data of
// non-zero size).
RTS_RESULT BTagReaderInit(BTAG_READER* pReader, RTS_UI8* pData, RTS_UI32 ulSize);
// File mode from the file's current position: headers are read from the
// file, contents into the buffer on request (each content takes the next
// free bytes of the buffer, placed at the address alignment it has in the
// file).
RTS_RESULT BTagReaderInitFile(BTAG_READER* pReader, RTS_UI8* pBuffer, RTS_UI32 ulBufferSize, RTS_HANDLE hFile);

// BTAG_STATUS_* of what follows, without moving.
RTS_I32 BTagReaderPeekNext(BTAG_READER* pReader);
// Status BTAG_STATUS_TAG: the next tag was entered (a data tag's content is
// passed over at once, a parent tag is entered at its content start);
// BTAG_STATUS_END_OF_TAG: the current tag was left; BTAG_STATUS_END_OF_DATA:
// end of data. On an error the reader does not move.
RTS_RESULT BTagReaderMoveNext(BTAG_READER* pReader, RTS_I32* piStatus);
// Moves to the end of the current tag's content; ERR_BTAG_NO_TAG at the top
// level.
RTS_RESULT BTagReaderSkipContent(BTAG_READER* pReader);

// Of the current tag; ERR_BTAG_NO_TAG at the top level.
RTS_RESULT BTagReaderGetTagId(BTAG_READER* pReader, RTS_UI32* pulTagId);
RTS_RESULT BTagReaderGetTagLen(BTAG_READER* pReader, RTS_UI32* pulTagLen);
RTS_RESULT BTagReaderIsDataTag(BTAG_READER* pReader, RTS_UI32* pbDataTag);
// The current tag's content, of either kind / of a data tag
// (ERR_BTAG_NOT_DATA_TAG for a parent). Memory mode points into the message;
// file mode reads it into the buffer (ERR_FAILED when it does not fit or cannot
// be read).
RTS_RESULT BTagReaderGetComplexContent(BTAG_READER* pReader, RTS_UI8** ppbyContent, RTS_UI32* pulSize);
RTS_RESULT BTagReaderGetContent(BTAG_READER* pReader, RTS_UI8** ppbyContent, RTS_UI32* pulSize);
// ERR_BTAG_ALIGNMENT when the address modulo the alignment's modulo is not its
// offset or the content does not end 4-aligned (both unchecked for
// BTAG_ALIGN_ANY), ERR_BTAG_CONTENT_SIZE when it is shorter than ulMinSize.
RTS_RESULT BTagReaderCheckContent(const RTS_UI8* pbyContent, RTS_UI32 ulSize, RTS_UI32 ulAlignment, RTS_UI32 ulMinSize);
RTS_RESULT BTagReaderGetContentAligned(BTAG_READER* pReader, RTS_UI8** ppbyContent, RTS_UI32* pulSize,
                                       RTS_UI32 ulAlignment, RTS_UI32 ulMinSize);
// The content of a data tag as text; *pulSize is its length up to and
// including the first NUL. Without a NUL and with bTerminate set the last
// content byte is replaced by NUL. Empty content gives "" and size 0.
RTS_RESULT BTagReaderGetString(BTAG_READER* pReader, char** ppszText, RTS_UI32* pulSize, RTS_UI32 bTerminate);

RTS_RESULT BTagReaderCreateSavePoint(BTAG_READER* pReader, BTAG_READER_SAVEPOINT* pSavePoint);
RTS_RESULT BTagReaderRestoreSavePoint(BTAG_READER* pReader, const BTAG_READER_SAVEPOINT* pSavePoint);

// Walk over data tags. First: moves to the next tag at the current level,
// enters parents down to their first data tag, returns its content and moves
// past it; ERR_NO_OBJECT when the level has no further tag. Next: continues
// with the following data tag, leaving parents that end. *pulParentId is the id
// of the data tag's parent, BTAG_NO_PARENT at the top level.
RTS_UI8* BTagReaderGetFirstTagContent(BTAG_READER* pReader, RTS_UI32* pulParentId, RTS_UI32* pulTagId,
                                      RTS_UI32* pulSize, RTS_RESULT* pResult);
RTS_UI8* BTagReaderGetNextTagContent(BTAG_READER* pReader, RTS_UI32* pulParentId, RTS_UI32* pulTagId, RTS_UI32* pulSize,
                                     RTS_RESULT* pResult);

// Byte-swaps the header in place when bSwap is set: the fields as 2, 2, 2, 2,
// 4, 4 bytes and, when the header size is at least SERVICE_HEADER_HEADER_SIZE,
// the last two 2-byte fields. The header size is taken in the byte order that
// makes it below 256.
RTS_RESULT BTagSwapHeader(SERVICE_HEADER* pHeader, RTS_UI32 bSwap);

#ifdef __cplusplus
}
#endif

// Entry routine of the component (component table).
RTS_EXTERN_C RTS_RESULT CmpBinTagUtilEntry(CMP_INIT_RECORD* pInitRecord);
