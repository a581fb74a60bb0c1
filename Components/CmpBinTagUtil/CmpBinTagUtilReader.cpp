// The tag reader (memory and file modes) and the service-header swap.
//
// Every offset the reader computes is checked against the end of the
// enclosing tag (or of the data at the top level) before it is used, so no
// claimed length or varint can make it read outside the message.
#include <string.h>

#include "CMUtils.h"
#include "CmpBinTagUtilInternal.h"

using namespace btag;

namespace {

// Walks a tag tree in memory or in a file with a single cursor: an offset plus a stack of the tags
// entered so far. Moving either enters the next tag, after its header has been checked, or pops
// the current one; the id, length and content calls only look at the top of that stack. The
// first/next walk is a loop over peek and move that hands out one data tag's content at a time.
// File mode also uses up a caller's buffer as contents are fetched. The service-header swap needs
// no reader.
char s_emptyText[1] = {0};

// The mode also tells an initialised reader from a zeroed one, whose mode 0 is refused.
bool IsValidMode(const BTAG_READER* r) {
  return r != nullptr && (r->ulMode == BTAG_MODE_MEMORY || r->ulMode == BTAG_MODE_FILE);
}

bool IsFileMode(const BTAG_READER* r) { return r->ulMode == BTAG_MODE_FILE; }

const BTAG_READER_TAG* CurrentTag(const BTAG_READER* r) { return r->iDepth >= 0 ? &r->tags[r->iDepth] : nullptr; }

// The sum cannot wrap for a tag on the stack: EnterTag and IsValidSavePoint admit a length only if
// it fits between the content start and the outer end.
RTS_UI32 EndOf(const BTAG_READER_TAG& tag) { return tag.ulContentOffset + tag.ulContentLen; }

// End of the top level: the data size, or in file mode what the file holds
// from the reader's start.
RTS_UI32 TopLimit(const BTAG_READER* r) {
  if (!IsFileMode(r)) return r->ulDataSize;
  RTS_UI32 size = 0;
  // A file whose size cannot be read, or that is shorter than the start position, counts as empty,
  // so a peek at the top level reports the end of data.
  if (IoGetSize(r->hFile, &size) != ERR_OK || size < r->ulFilePos) return 0;
  return size - r->ulFilePos;
}

// One varint of a header. Bytes at or beyond ulLimit give ulBeyond; more than
// 32 bits give ERR_OVERFLOW (groups above bit 31 must be 0, padding groups of 0
// are fine).
RTS_RESULT ReadVarint(const BTAG_READER* r, RTS_UI32* pulOffset, RTS_UI32 ulLimit, RTS_RESULT ulBeyond,
                      RTS_UI32* pulValue) {
  RTS_UI32 value = 0;
  for (RTS_UI32 index = 0;; ++index) {
    // Tested before every byte, so a varint cut off by the enclosing tag's end fails with the
    // caller's code instead of taking bytes of the following tag.
    if (*pulOffset >= ulLimit) return ulBeyond;
    RTS_UI8 byte;
    if (IsFileMode(r)) {
      if (IoRead(r->hFile, r->ulFilePos + *pulOffset, &byte, 1) != ERR_OK) return ERR_BTAG_BUFFER_OVERRUN;
    } else {
      byte = r->pData[*pulOffset];
    }
    ++*pulOffset;
    const RTS_UI32 group = byte & 0x7Fu;
    if (index < 4) {
      // Low group first: AC 02 gives 0x2C + (2 << 7) = 44 + 256 = 300.
      value |= group << (7 * index);
    } else if (index == 4) {
      // The fifth group starts at bit 28 and has room for 4 bits, so FF FF FF FF 0F is the largest
      // value, 0xFFFFFFFF.
      if (group > 0xF) return ERR_OVERFLOW;
      value |= group << 28;
    } else if (group != 0) {
      return ERR_OVERFLOW;
    }
    if ((byte & 0x80) == 0) break;
  }
  *pulValue = value;
  return ERR_OK;
}

// Reads the next tag's header and enters the tag. The reader does not move on
// an error.
RTS_RESULT EnterTag(BTAG_READER* r) {
  // The new tag's index must stay below the size of the tags array; index 9 is the last one.
  if (r->iDepth + 1 >= BTAG_READER_MAX_LEVELS) return ERR_BTAG_NESTING;
  const bool top = r->iDepth < 0;
  RTS_UI32 limit;
  RTS_RESULT beyond;
  if (top) {
    if (r->ulOffset % 4 != 0) return ERR_BTAG_ALIGNMENT;
    limit = TopLimit(r);
    beyond = ERR_BTAG_BUFFER_OVERRUN;
  } else {
    limit = EndOf(r->tags[r->iDepth]);
    beyond = ERR_BTAG_PARENT_OVERRUN;
  }
  // The header is parsed on a copy of the offset, and the reader is changed only after the length
  // check has passed.
  RTS_UI32 offset = r->ulOffset;
  RTS_UI32 tagId = 0;
  RTS_UI32 length = 0;
  RTS_RESULT result = ReadVarint(r, &offset, limit, beyond, &tagId);
  if (result == ERR_OK) result = ReadVarint(r, &offset, limit, beyond, &length);
  if (result != ERR_OK) return result;
  // Compared by subtraction because a sum could wrap: at offset 12, a length of 0xFFFFFFF8 would
  // add up to 4 and look valid. The offset is at most the limit here, as ReadVarint stops there.
  if (length > limit - offset) return beyond;
  BTAG_READER_TAG& tag = r->tags[++r->iDepth];
  tag.ulTagId = tagId;
  tag.ulContentLen = length;
  tag.ulContentOffset = offset;
  // A parent leaves the cursor at its first child, while a data tag puts it behind the content;
  // the data tag stays on the stack, so its content can still be fetched by its stored offset.
  r->ulOffset = IsParentTag(tagId) ? offset : offset + length;
  return ERR_OK;
}

// Memory: a pointer into the message. File: the content read into the free
// part of the buffer, at an address with the alignment it has in the file.
RTS_RESULT ContentOf(BTAG_READER* r, const BTAG_READER_TAG& tag, RTS_UI8** ppbyContent, RTS_UI32* pulSize) {
  if (!IsFileMode(r)) {
    if (ppbyContent) *ppbyContent = r->pData + tag.ulContentOffset;
    if (pulSize) *pulSize = tag.ulContentLen;
    return ERR_OK;
  }
  // Unsigned wrap-around does no harm modulo 4. With content at offset 22 and a buffer address of
  // 1 modulo 4, the pad is 1 and the content lands at 2 modulo 4, as 22 does.
  const RTS_UI32 pad = (tag.ulContentOffset - static_cast<RTS_UI32>(reinterpret_cast<RTS_UINTPTR>(r->pData))) % 4;
  // Added in 64 bits, so that a length near 4 GB cannot wrap and pass as small.
  if (r->pData == nullptr || static_cast<RTS_UI64>(pad) + tag.ulContentLen > r->ulDataSize) return ERR_FAILED;
  RTS_UI8* content = r->pData + pad;
  if (tag.ulContentLen > 0 &&
      IoRead(r->hFile, r->ulFilePos + tag.ulContentOffset, content, tag.ulContentLen) != ERR_OK) {
    return ERR_FAILED;
  }
  // The bytes are used up for good: fetching the same tag again takes fresh space, and neither
  // moving on nor restoring a save point gives any back. Contents returned earlier therefore stay
  // intact.
  r->pData += pad + tag.ulContentLen;
  r->ulDataSize -= pad + tag.ulContentLen;
  if (ppbyContent) *ppbyContent = content;
  if (pulSize) *pulSize = tag.ulContentLen;
  return ERR_OK;
}

// Applies EnterTag's nesting rule to a saved stack, since the other methods use stack entries
// without checking them again. Each tag must lie inside the one before it, the outermost inside
// the data.
bool IsValidSavePoint(const BTAG_READER* r, const BTAG_READER_SAVEPOINT* sp) {
  if (sp->iDepth < -1 || sp->iDepth >= BTAG_READER_MAX_LEVELS) return false;
  const RTS_UI32 limit = TopLimit(r);
  if (sp->ulOffset > limit) return false;
  RTS_UI32 outerEnd = limit;
  for (RTS_I32 i = 0; i <= sp->iDepth; ++i) {
    const BTAG_READER_TAG& tag = sp->tags[i];
    if (tag.ulContentOffset > outerEnd || tag.ulContentLen > outerEnd - tag.ulContentOffset) return false;
    outerEnd = EndOf(tag);
  }
  return true;
}

// Walks to the next data tag, entering parents. With bStayOnLevel the walk
// ends (ERR_NO_OBJECT) where the level it started on ends.
RTS_UI8* WalkToDataTag(BTAG_READER* r, RTS_UI32* pulParentId, RTS_UI32* pulTagId, RTS_UI32* pulSize,
                       RTS_RESULT* pResult, bool bStayOnLevel) {
  auto fail = [pResult](RTS_RESULT result) -> RTS_UI8* {
    CMUtlSetResult(pResult, result);
    return nullptr;
  };
  if (!IsValidMode(r)) return fail(ERR_PARAMETER);
  RTS_I32 status;
  RTS_RESULT result;
  const BTAG_READER_TAG* current = CurrentTag(r);
  // A data tag just read is left first: its level is the one to walk.
  if (current && !IsParentTag(current->ulTagId)) {
    result = BTagReaderMoveNext(r, &status);
    if (result != ERR_OK) return fail(result);
  }
  const RTS_I32 startDepth = r->iDepth;
  for (;;) {
    status = BTagReaderPeekNext(r);
    if (status == BTAG_STATUS_END_OF_DATA) return fail(ERR_NO_OBJECT);
    // The starting level has ended. The reader stays inside the parent, whereas the walk without
    // bStayOnLevel goes on to leave it. Nested parents that end deeper down are left in either
    // case.
    if (status != BTAG_STATUS_TAG && bStayOnLevel && r->iDepth <= startDepth) return fail(ERR_NO_OBJECT);
    result = BTagReaderMoveNext(r, &status);
    if (result != ERR_OK) return fail(result);
    if (status != BTAG_STATUS_TAG) continue;
    const BTAG_READER_TAG tag = r->tags[r->iDepth];
    if (IsParentTag(tag.ulTagId)) continue;
    RTS_UI8* content = nullptr;
    // On failure the data tag stays current, so the next walk leaves it first and goes on with the
    // tag after it.
    result = ContentOf(r, tag, &content, nullptr);
    if (result != ERR_OK) return fail(result);
    // Must be read before the move below pops the data tag, while the entry under it is still the
    // parent.
    if (pulParentId) *pulParentId = r->iDepth > 0 ? r->tags[r->iDepth - 1].ulTagId : BTAG_NO_PARENT;
    if (pulTagId) *pulTagId = tag.ulTagId;
    if (pulSize) *pulSize = tag.ulContentLen;
    // Move past the data tag.
    result = BTagReaderMoveNext(r, &status);
    CMUtlSetResult(pResult, result);
    return result == ERR_OK ? content : nullptr;
  }
}

}  // namespace

extern "C" {

RTS_RESULT BTagReaderInit(BTAG_READER* pReader, RTS_UI8* pData, RTS_UI32 ulSize) {
  if (pReader == nullptr || (pData == nullptr && ulSize != 0)) return ERR_PARAMETER;
  memset(pReader, 0, sizeof(*pReader));
  pReader->pData = pData;
  pReader->ulDataSize = ulSize;
  pReader->hFile = RTS_INVALID_HANDLE;
  // Index 0 would mean an entered tag, so the zeroed value has to be replaced.
  pReader->iDepth = -1;
  pReader->ulMode = BTAG_MODE_MEMORY;
  return ERR_OK;
}

RTS_RESULT BTagReaderInitFile(BTAG_READER* pReader, RTS_UI8* pBuffer, RTS_UI32 ulBufferSize, RTS_HANDLE hFile) {
  if (pReader == nullptr || !IsFile(hFile) || (pBuffer == nullptr && ulBufferSize != 0)) return ERR_PARAMETER;
  // Fetched before the reader is cleared, so a failure here leaves it untouched. All later offsets
  // count from this position.
  RTS_UI32 pos = 0;
  RTS_RESULT result = IoGetPos(hFile, &pos);
  if (result != ERR_OK) return result;
  memset(pReader, 0, sizeof(*pReader));
  pReader->pData = pBuffer;
  pReader->ulDataSize = ulBufferSize;
  pReader->hFile = hFile;
  pReader->iDepth = -1;
  pReader->ulMode = BTAG_MODE_FILE;
  pReader->ulFilePos = pos;
  return ERR_OK;
}

RTS_I32 BTagReaderPeekNext(BTAG_READER* pReader) {
  // An unusable reader reports the end of data, so that a loop over peek stops.
  if (!IsValidMode(pReader)) return BTAG_STATUS_END_OF_DATA;
  const BTAG_READER_TAG* tag = CurrentTag(pReader);
  if (tag == nullptr) return pReader->ulOffset >= TopLimit(pReader) ? BTAG_STATUS_END_OF_DATA : BTAG_STATUS_TAG;
  // Tested before the kind of tag, so an empty parent reports its end right after it was entered.
  if (pReader->ulOffset >= EndOf(*tag)) return BTAG_STATUS_END_OF_TAG;
  return IsParentTag(tag->ulTagId) ? BTAG_STATUS_TAG : BTAG_STATUS_IN_DATA;
}

RTS_RESULT BTagReaderMoveNext(BTAG_READER* pReader, RTS_I32* piStatus) {
  if (!IsValidMode(pReader)) return ERR_PARAMETER;
  RTS_I32 status = BTAG_STATUS_TAG;
  const BTAG_READER_TAG* tag = CurrentTag(pReader);
  if (tag != nullptr && (!IsParentTag(tag->ulTagId) || pReader->ulOffset >= EndOf(*tag))) {
    // A data tag, or a parent at its end, is left.
    pReader->ulOffset = EndOf(*tag);
    --pReader->iDepth;
    status = BTAG_STATUS_END_OF_TAG;
  } else if (tag == nullptr && pReader->ulOffset >= TopLimit(pReader)) {
    status = BTAG_STATUS_END_OF_DATA;
  } else {
    RTS_RESULT result = EnterTag(pReader);
    if (result != ERR_OK) return result;
  }
  if (piStatus) *piStatus = status;
  return ERR_OK;
}

RTS_RESULT BTagReaderSkipContent(BTAG_READER* pReader) {
  if (!IsValidMode(pReader)) return ERR_PARAMETER;
  const BTAG_READER_TAG* tag = CurrentTag(pReader);
  if (tag == nullptr) return ERR_BTAG_NO_TAG;
  // The tag stays current, so the next move reports BTAG_STATUS_END_OF_TAG; the children of a
  // parent are passed over without being parsed.
  pReader->ulOffset = EndOf(*tag);
  return ERR_OK;
}

RTS_RESULT BTagReaderGetTagId(BTAG_READER* pReader, RTS_UI32* pulTagId) {
  if (!IsValidMode(pReader) || pulTagId == nullptr) return ERR_PARAMETER;
  const BTAG_READER_TAG* tag = CurrentTag(pReader);
  if (tag == nullptr) return ERR_BTAG_NO_TAG;
  *pulTagId = tag->ulTagId;
  return ERR_OK;
}

RTS_RESULT BTagReaderGetTagLen(BTAG_READER* pReader, RTS_UI32* pulTagLen) {
  if (!IsValidMode(pReader) || pulTagLen == nullptr) return ERR_PARAMETER;
  const BTAG_READER_TAG* tag = CurrentTag(pReader);
  if (tag == nullptr) return ERR_BTAG_NO_TAG;
  *pulTagLen = tag->ulContentLen;
  return ERR_OK;
}

RTS_RESULT BTagReaderIsDataTag(BTAG_READER* pReader, RTS_UI32* pbDataTag) {
  if (!IsValidMode(pReader) || pbDataTag == nullptr) return ERR_PARAMETER;
  const BTAG_READER_TAG* tag = CurrentTag(pReader);
  if (tag == nullptr) return ERR_BTAG_NO_TAG;
  *pbDataTag = IsParentTag(tag->ulTagId) ? 0 : 1;
  return ERR_OK;
}

RTS_RESULT BTagReaderGetComplexContent(BTAG_READER* pReader, RTS_UI8** ppbyContent, RTS_UI32* pulSize) {
  if (!IsValidMode(pReader)) return ERR_PARAMETER;
  const BTAG_READER_TAG* tag = CurrentTag(pReader);
  if (tag == nullptr) return ERR_BTAG_NO_TAG;
  // For a parent this gives the raw bytes of its children, headers included, and the cursor does
  // not move.
  return ContentOf(pReader, *tag, ppbyContent, pulSize);
}

RTS_RESULT BTagReaderGetContent(BTAG_READER* pReader, RTS_UI8** ppbyContent, RTS_UI32* pulSize) {
  if (!IsValidMode(pReader)) return ERR_PARAMETER;
  const BTAG_READER_TAG* tag = CurrentTag(pReader);
  if (tag == nullptr) return ERR_BTAG_NO_TAG;
  if (IsParentTag(tag->ulTagId)) return ERR_BTAG_NOT_DATA_TAG;
  return ContentOf(pReader, *tag, ppbyContent, pulSize);
}

RTS_RESULT BTagReaderCheckContent(const RTS_UI8* pbyContent, RTS_UI32 ulSize, RTS_UI32 ulAlignment,
                                  RTS_UI32 ulMinSize) {
  const RTS_UI32 modulo = AlignModulo(ulAlignment);
  if (modulo != 0) {
    const RTS_UINTPTR address = reinterpret_cast<RTS_UINTPTR>(pbyContent);
    // The end is tested modulo 4 whatever the modulo asked for. With BTAG_ALIGN_4_2, 2 bytes at an
    // address of 2 modulo 4 pass, but 4 bytes there end at 2 modulo 4 and are refused.
    if (address % modulo != AlignOffset(ulAlignment) || (address + ulSize) % 4 != 0) return ERR_BTAG_ALIGNMENT;
  }
  if (ulSize < ulMinSize) return ERR_BTAG_CONTENT_SIZE;
  return ERR_OK;
}

RTS_RESULT BTagReaderGetContentAligned(BTAG_READER* pReader, RTS_UI8** ppbyContent, RTS_UI32* pulSize,
                                       RTS_UI32 ulAlignment, RTS_UI32 ulMinSize) {
  // Held in locals, so the caller's outputs stay unchanged when a check fails.
  RTS_UI8* content = nullptr;
  RTS_UI32 size = 0;
  RTS_RESULT result = BTagReaderGetContent(pReader, &content, &size);
  if (result == ERR_OK) result = BTagReaderCheckContent(content, size, ulAlignment, ulMinSize);
  if (result != ERR_OK) return result;
  if (ppbyContent) *ppbyContent = content;
  if (pulSize) *pulSize = size;
  return ERR_OK;
}

RTS_RESULT BTagReaderGetString(BTAG_READER* pReader, char** ppszText, RTS_UI32* pulSize, RTS_UI32 bTerminate) {
  if (ppszText == nullptr) return ERR_PARAMETER;
  RTS_UI8* content = nullptr;
  RTS_UI32 size = 0;
  RTS_RESULT result = BTagReaderGetContent(pReader, &content, &size);
  if (result != ERR_OK) return result;
  if (size == 0) {
    *ppszText = s_emptyText;
    // The caller gets a writable pointer to this shared byte, so it is reset on each use.
    s_emptyText[0] = 0;
    if (pulSize) *pulSize = 0;
    return ERR_OK;
  }
  const void* nul = memchr(content, 0, size);
  if (nul != nullptr) {
    // Cuts off padding after the text: "ab" followed by two NULs has size 4 and is returned with
    // size 3.
    size = static_cast<RTS_UI32>(static_cast<const RTS_UI8*>(nul) - content) + 1;
  } else if (bTerminate) {
    // Writes into the message itself in memory mode and loses the last character: "abcd" becomes
    // "abc", with the size still 4. Without bTerminate the text has no NUL, and the size is its
    // only bound.
    content[size - 1] = 0;
  }
  *ppszText = reinterpret_cast<char*>(content);
  if (pulSize) *pulSize = size;
  return ERR_OK;
}

RTS_RESULT BTagReaderCreateSavePoint(BTAG_READER* pReader, BTAG_READER_SAVEPOINT* pSavePoint) {
  if (pReader == nullptr || pSavePoint == nullptr) return ERR_PARAMETER;
  pSavePoint->ulOffset = pReader->ulOffset;
  memcpy(pSavePoint->tags, pReader->tags, sizeof(pSavePoint->tags));
  pSavePoint->iDepth = pReader->iDepth;
  return ERR_OK;
}

RTS_RESULT BTagReaderRestoreSavePoint(BTAG_READER* pReader, const BTAG_READER_SAVEPOINT* pSavePoint) {
  if (!IsValidMode(pReader) || pSavePoint == nullptr) return ERR_PARAMETER;
  // Restoring only goes back or stays: with the cursor at 24, a save point taken at 40 is refused.
  if (pReader->ulOffset < pSavePoint->ulOffset || !IsValidSavePoint(pReader, pSavePoint)) return ERR_PARAMETER;
  pReader->ulOffset = pSavePoint->ulOffset;
  memcpy(pReader->tags, pSavePoint->tags, sizeof(pReader->tags));
  pReader->iDepth = pSavePoint->iDepth;
  return ERR_OK;
}

RTS_UI8* BTagReaderGetFirstTagContent(BTAG_READER* pReader, RTS_UI32* pulParentId, RTS_UI32* pulTagId,
                                      RTS_UI32* pulSize, RTS_RESULT* pResult) {
  return WalkToDataTag(pReader, pulParentId, pulTagId, pulSize, pResult, true);
}

RTS_UI8* BTagReaderGetNextTagContent(BTAG_READER* pReader, RTS_UI32* pulParentId, RTS_UI32* pulTagId, RTS_UI32* pulSize,
                                     RTS_RESULT* pResult) {
  return WalkToDataTag(pReader, pulParentId, pulTagId, pulSize, pResult, false);
}

RTS_RESULT BTagSwapHeader(SERVICE_HEADER* pHeader, RTS_UI32 bSwap) {
  if (pHeader == nullptr) return ERR_PARAMETER;
  if (!bSwap) return ERR_OK;
  // Byte-wise: a header inside a message buffer need not be aligned.
  RTS_UI8* bytes = reinterpret_cast<RTS_UI8*>(pHeader);
  RTS_UI16 headerSize;
  memcpy(&headerSize, bytes + offsetof(SERVICE_HEADER, usHeaderSize), 2);
  // Read before the fields are reversed, as that changes this one too. A size of 16 in the other
  // byte order reads as 0x1000 and is turned back to 16.
  if (headerSize >= 256) headerSize = __builtin_bswap16(headerSize);
  auto reverse = [bytes](RTS_UI32 offset, RTS_UI32 size) {
    for (RTS_UI32 i = 0; i < size / 2; ++i) {
      RTS_UI8 byte = bytes[offset + i];
      bytes[offset + i] = bytes[offset + size - 1 - i];
      bytes[offset + size - 1 - i] = byte;
    }
  };
  reverse(0, 2);
  reverse(2, 2);
  reverse(4, 2);
  reverse(6, 2);
  reverse(8, 4);
  reverse(12, 4);
  // With a smaller header size the content starts earlier, at 16 for a size of 12, so these bytes
  // would not belong to the header.
  if (headerSize >= SERVICE_HEADER_HEADER_SIZE) {
    reverse(16, 2);
    reverse(18, 2);
  }
  return ERR_OK;
}

}  // extern "C"
