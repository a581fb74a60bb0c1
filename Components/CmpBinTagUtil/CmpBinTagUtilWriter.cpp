// The tag writer: memory, file and dynamic (shared buffer) modes.
#include <string.h>

#include <atomic>

#include "CM.h"
#include "CmpBinTagUtilInternal.h"

using namespace btag;

namespace {

// BTagWriterInit2, BTagWriterInitDynamic2 and GrowShared take this size off the capacity whether
// or not a service header is written. BTagWriterStartService can then move pBase behind the header
// without checking for room or adjusting ulCapacity.
constexpr RTS_UI32 kHeaderSize = BTAG_SERVICE_HEADER_SIZE;
constexpr RTS_UI32 kMaxLenFieldBytes = 5;
// A length field starts with at most kMaxLenFieldBytes + 3 padding bytes and
// grows by 4 once at most (kMaxLenFieldBytes bytes hold any u32).
constexpr RTS_UI32 kMaxFieldWidth = 8;
// Id varint (a u32 takes at most kMaxLenFieldBytes, as a length does) and
// length field of a tag header.
constexpr RTS_UI32 kMaxTagHeader = kMaxLenFieldBytes + kMaxFieldWidth;

// ulFlags bits.
constexpr RTS_UI32 kFlagService = 0x1;   // a service header precedes the content
constexpr RTS_UI32 kFlagOwnsFile = 0x2;  // BTagWriterInitFile opened the file

// The shared buffer of the dynamic mode: the static area, or the heap block
// that replaced it when a record outgrew it. One writer at a time.
alignas(8) RTS_UI8 s_staticBuffer[BTAG_SHARED_BUFFER_SIZE];
// s_pSharedBuffer and s_ulSharedSize must change together, since BTagWriterInitDynamic2 derives a
// new writer's capacity from them. A heap block stays in place for later writers until
// BTagWriterExitShared frees it.
RTS_UI8* s_pSharedBuffer = s_staticBuffer;
RTS_UI32 s_ulSharedSize = BTAG_SHARED_BUFFER_SIZE;
RTS_UI8* s_pHeapBuffer = nullptr;
std::atomic<bool> s_bSharedInUse{false};

// The exported functions that take a writer in use call this before the helpers below, which read
// ulMode or pBase without a null check.
bool IsValidMode(const BTAG_WRITER* w) {
  return w != nullptr &&
         (w->ulMode == BTAG_MODE_MEMORY || w->ulMode == BTAG_MODE_FILE || w->ulMode == BTAG_MODE_DYNAMIC);
}

bool IsFileMode(const BTAG_WRITER* w) { return w->ulMode == BTAG_MODE_FILE; }

// Bytes between the start of the output buffer and the content base.
RTS_UI32 HeaderOffset(const BTAG_WRITER* w) {
  return (!IsFileMode(w) && (w->ulFlags & kFlagService)) ? kHeaderSize : 0;
}

RTS_UI8* BufferStart(const BTAG_WRITER* w) { return w->pBase - HeaderOffset(w); }

// The pointer refers to a slot of w->tags, so it describes the open tag only until the next start,
// end or restore changes the stack.
BTAG_WRITER_TAG* CurrentTag(BTAG_WRITER* w) { return w->iCurrentTag >= 0 ? &w->tags[w->iCurrentTag] : nullptr; }

void ReleaseShared() { s_bSharedInUse.store(false); }

// Storage primitives over the buffer or the file; positions are content
// positions.
RTS_RESULT StoreAt(BTAG_WRITER* w, RTS_UI32 ulPos, const void* pData, RTS_UI32 ulSize) {
  if (ulSize == 0) return ERR_OK;
  if (IsFileMode(w)) return IoWrite(w->hFile, w->ulFilePosAfterHeader + ulPos, pData, ulSize);
  memcpy(w->pBase + ulPos, pData, ulSize);
  return ERR_OK;
}

RTS_RESULT FillAt(BTAG_WRITER* w, RTS_UI32 ulPos, RTS_UI8 byFill, RTS_UI32 ulCount) {
  if (!IsFileMode(w)) {
    memset(w->pBase + ulPos, byFill, ulCount);
    return ERR_OK;
  }
  RTS_UI8 chunk[256];
  memset(chunk, byFill, sizeof(chunk));
  while (ulCount > 0) {
    RTS_UI32 n = ulCount < sizeof(chunk) ? ulCount : static_cast<RTS_UI32>(sizeof(chunk));
    RTS_RESULT result = StoreAt(w, ulPos, chunk, n);
    if (result != ERR_OK) return result;
    ulPos += n;
    ulCount -= n;
  }
  return ERR_OK;
}

// Moves the bytes from ulFrom to the current end 4 bytes on.
RTS_RESULT ShiftTail(BTAG_WRITER* w, RTS_UI32 ulFrom) {
  RTS_UI32 size = w->ulPos - ulFrom;
  if (!IsFileMode(w)) {
    memmove(w->pBase + ulFrom + 4, w->pBase + ulFrom, size);
    return ERR_OK;
  }
  // The file is rewritten from its end backwards, so nothing is overwritten
  // before it was read.
  RTS_UI8 chunk[512];
  RTS_UI32 end = w->ulPos;
  // With a tail of 1000 bytes, the first round moves bytes 488 to 999 and the second bytes 0 to
  // 487, each 4 further on. Going forwards instead, the first write would destroy 4 bytes that the
  // second round still has to read.
  while (end > ulFrom) {
    RTS_UI32 n = end - ulFrom < sizeof(chunk) ? end - ulFrom : static_cast<RTS_UI32>(sizeof(chunk));
    RTS_UI32 start = end - n;
    RTS_RESULT result = IoRead(w->hFile, w->ulFilePosAfterHeader + start, chunk, n);
    if (result == ERR_OK) result = StoreAt(w, start + 4, chunk, n);
    if (result != ERR_OK) return result;
    end = start;
  }
  return ERR_OK;
}

// Writes the whole field at its current width, so after a ShiftTail it also covers the 4 bytes
// that the shift opened up.
RTS_RESULT WriteLengthField(BTAG_WRITER* w, const BTAG_WRITER_TAG& tag) {
  if (!IsFileMode(w)) {
    VarintWrite(w->pBase + tag.ulLenPos, tag.ulContentLen, tag.byLenBytes);
    return ERR_OK;
  }
  RTS_UI8 field[kMaxFieldWidth];
  VarintWrite(field, tag.ulContentLen, tag.byLenBytes);
  return StoreAt(w, tag.ulLenPos, field, tag.byLenBytes);
}

// File mode: the file position back behind the content, where the caller
// expects it.
RTS_RESULT SeekToEnd(BTAG_WRITER* w) { return IoSetPos(w->hFile, w->ulFilePosAfterHeader + w->ulPos); }

// The error flag is sticky: later starts, ends and appends return the overrun code until a save
// point with a clear flag is restored or the writer is initialised again.
RTS_RESULT Overrun(BTAG_WRITER* w) {
  w->bError = 1;
  return ERR_BTAG_BUFFER_OVERRUN;
}

// Dynamic mode: the shared buffer grows to what is needed plus
// BTAG_SHARED_BUFFER_GROWTH.
RTS_RESULT GrowShared(BTAG_WRITER* w, RTS_UI64 ullNeeded) {
  // Counts the service header too, so the copy into the first heap block takes it along with the
  // content.
  const RTS_UI32 used = HeaderOffset(w) + w->ulPos;
  const RTS_UI64 newSize = static_cast<RTS_UI64>(used) + ullNeeded + BTAG_SHARED_BUFFER_GROWTH;
  if (newSize > 0xFFFFFFFFu) return Overrun(w);
  RTS_UI8* pNew;
  if (s_pHeapBuffer == nullptr) {
    pNew = static_cast<RTS_UI8*>(IoAlloc(static_cast<RTS_UI32>(newSize)));
    if (pNew != nullptr) memcpy(pNew, s_pSharedBuffer, used);
  } else {
    pNew = static_cast<RTS_UI8*>(IoRealloc(s_pHeapBuffer, static_cast<RTS_UI32>(newSize)));
  }
  if (pNew == nullptr) return Overrun(w);
  // The statics change only once the allocation has succeeded, so a failure leaves them describing
  // the previous buffer.
  s_pHeapBuffer = pNew;
  s_pSharedBuffer = pNew;
  s_ulSharedSize = static_cast<RTS_UI32>(newSize);
  // The block may have moved, so the base is set again. Pointers into the old buffer, such as
  // those from BTagWriterAppendRaw, must not be used any more.
  w->pBase = pNew + HeaderOffset(w);
  w->ulCapacity = s_ulSharedSize - kHeaderSize;
  return ERR_OK;
}

// Makes room for ulSize bytes at the end: every open tag's length grows by
// them, and a length field that can no longer hold its value grows by 4
// bytes, which the enclosing tags count as well. The caller then writes the
// bytes at w->ulPos. Fails before changing anything when they do not fit.
RTS_RESULT MakeRoom(BTAG_WRITER* w, RTS_UI32 ulSize) {
  // 64 bits wide, so that the sums below cannot wrap before they are compared with the 32-bit
  // limits.
  RTS_UI64 total = ulSize;
  for (RTS_I32 i = w->iCurrentTag; i >= 0; --i) {
    const BTAG_WRITER_TAG& tag = w->tags[i];
    RTS_UI64 len = static_cast<RTS_UI64>(tag.ulContentLen) + total;
    if (len > VarintMax(tag.byLenBytes)) total += 4;
    if (len > 0xFFFFFFFFu) return Overrun(w);
  }
  if (static_cast<RTS_UI64>(w->ulPos) + total > w->ulCapacity) {
    if (w->ulMode != BTAG_MODE_DYNAMIC) return Overrun(w);
    RTS_RESULT result = GrowShared(w, total);
    if (result != ERR_OK) return result;
  }
  RTS_UI32 grow = ulSize;
  for (RTS_I32 i = w->iCurrentTag; i >= 0; --i) {
    BTAG_WRITER_TAG& tag = w->tags[i];
    tag.ulContentLen += grow;
    if (tag.ulContentLen > VarintMax(tag.byLenBytes)) {
      // Must run while byLenBytes still has the old width, because the tail starts right behind
      // the old field.
      RTS_RESULT result = ShiftTail(w, tag.ulLenPos + tag.byLenBytes);
      if (result != ERR_OK) {
        w->bError = 1;
        return result;
      }
      w->ulPos += 4;
      tag.byLenBytes = static_cast<RTS_UI8>(tag.byLenBytes + 4);
      // The inner tags lie in the tail that was just moved, so their length fields are now 4 bytes
      // further on. Without this, the next append would write their lengths over other bytes.
      for (RTS_I32 j = i + 1; j <= w->iCurrentTag; ++j) w->tags[j].ulLenPos += 4;
      grow += 4;
    }
    // Lengths are written out on every append rather than when a tag closes, which is why
    // BTagWriterEndTag has nothing to store.
    RTS_RESULT result = WriteLengthField(w, tag);
    if (result != ERR_OK) {
      w->bError = 1;
      return result;
    }
  }
  return ERR_OK;
}

// Appends bytes (or ulSize fill bytes when pData is null) to the open data tag.
RTS_RESULT Append(BTAG_WRITER* w, const void* pData, RTS_UI32 ulSize, RTS_UI8 byFill = 0) {
  RTS_RESULT result = MakeRoom(w, ulSize);
  // The position is read after MakeRoom, which may have advanced it by widening length fields.
  if (result == ERR_OK) result = pData ? StoreAt(w, w->ulPos, pData, ulSize) : FillAt(w, w->ulPos, byFill, ulSize);
  if (result != ERR_OK) {
    // By now MakeRoom has counted the bytes in the open tags. If storing them fails, lengths and
    // content disagree, so the writer is blocked from further appends.
    if (result != ERR_BTAG_BUFFER_OVERRUN) w->bError = 1;
    return result;
  }
  w->ulPos += ulSize;
  return ERR_OK;
}

// Checks shared by the content appends.
RTS_RESULT CheckAppend(BTAG_WRITER* w) {
  if (!IsValidMode(w)) return ERR_PARAMETER;
  if (w->bError) return ERR_BTAG_BUFFER_OVERRUN;
  BTAG_WRITER_TAG* tag = CurrentTag(w);
  if (tag == nullptr || !tag->bDataTag) return ERR_BTAG_NOT_DATA_TAG;
  return ERR_OK;
}

RTS_RESULT AppendFill(BTAG_WRITER* w, RTS_UI8 byFill, RTS_UI32 ulCount) {
  if (!IsValidMode(w)) return ERR_PARAMETER;
  if (w->bError) return ERR_BTAG_BUFFER_OVERRUN;
  BTAG_WRITER_TAG* tag = CurrentTag(w);
  if (tag == nullptr) return ERR_BTAG_NO_TAG;
  if (!tag->bDataTag) return ERR_BTAG_NOT_DATA_TAG;
  // A failed fill leaves the writer as it was, the error flag included.
  RTS_RESULT result = Append(w, nullptr, ulCount, byFill);
  // Clearing the flag cannot hide an earlier error, since the check above has already returned if
  // it was set. Other failures, such as a file write, keep it set.
  if (result == ERR_BTAG_BUFFER_OVERRUN) w->bError = 0;
  return result;
}

// Zero would mean that the tag in slot 0 is open, so the index needs -1 for an empty stack.
void Clear(BTAG_WRITER* w) {
  memset(w, 0, sizeof(*w));
  w->hFile = RTS_INVALID_HANDLE;
  w->iCurrentTag = -1;
}

void AssertFalse(int iLine, const char* pszFunction) { IoAssert(pszFunction, iLine, "FALSE"); }

// Dynamic mode: hands the first ulSize bytes of the shared buffer to the file
// and the flush callback.
RTS_RESULT Flush(BTAG_WRITER* w, RTS_UI32 ulSize) {
  if (ulSize == 0) return ERR_OK;
  RTS_UI8* start = BufferStart(w);
  // The file is optional in dynamic mode. The record goes to the file's current position, so
  // records follow whatever the caller has written there.
  if (IsFile(w->hFile)) {
    RTS_UI32 pos = 0;
    RTS_RESULT result = IoGetPos(w->hFile, &pos);
    if (result == ERR_OK) result = IoWrite(w->hFile, pos, start, ulSize);
    if (result != ERR_OK) return result;
  }
  if (w->pfFlush) w->pfFlush(start, ulSize, w->pFlushContext);
  return ERR_OK;
}

// Restoring uses the saved positions as offsets for moving and writing bytes, so each saved length
// field must end within the saved content and the tag index must stay within the array.
bool IsValidSavePoint(const BTAG_WRITER_SAVEPOINT* sp) {
  if (sp->iCurrentTag < -1 || sp->iCurrentTag >= BTAG_WRITER_MAX_OPEN_TAGS) return false;
  for (RTS_I32 i = 0; i <= sp->iCurrentTag; ++i) {
    const BTAG_WRITER_TAG& tag = sp->tags[i];
    if (tag.byLenBytes == 0 || tag.byLenBytes > kMaxFieldWidth) return false;
    if (static_cast<RTS_UI64>(tag.ulLenPos) + tag.byLenBytes > sp->ulPos) return false;
    if (tag.ulContentLen > sp->ulPos) return false;
  }
  return true;
}

// Width of the varint written at ulPos (bounded by the end of the content).
RTS_UI32 FieldWidthAt(const BTAG_WRITER* w, RTS_UI32 ulPos) {
  RTS_UI32 width = 0;
  while (ulPos + width < w->ulPos && width < kMaxFieldWidth) {
    if ((w->pBase[ulPos + width++] & 0x80) == 0) break;
  }
  return width;
}

}  // namespace

extern "C" {

// ---- Set-up ------------------------------------------------------------------

RTS_RESULT BTagWriterInit(BTAG_WRITER* pWriter, RTS_UI8* pBuffer, RTS_UI32 ulBufferSize) {
  return BTagWriterInit2(pWriter, pBuffer, ulBufferSize, 0);
}

RTS_RESULT BTagWriterInit2(BTAG_WRITER* pWriter, RTS_UI8* pBuffer, RTS_UI32 ulBufferSize, RTS_UI32 bSwap) {
  // The size test also keeps the subtraction below from wrapping. A buffer of exactly kHeaderSize
  // is accepted and has a content capacity of 0.
  if (pWriter == nullptr || pBuffer == nullptr || ulBufferSize < kHeaderSize) return ERR_PARAMETER;
  if (reinterpret_cast<RTS_UINTPTR>(pBuffer) % 4 != 0) return ERR_BTAG_ALIGNMENT;
  Clear(pWriter);
  pWriter->pBase = pBuffer;
  pWriter->ulCapacity = ulBufferSize - kHeaderSize;
  pWriter->ulMode = BTAG_MODE_MEMORY;
  pWriter->bSwap = bSwap ? 1 : 0;
  return ERR_OK;
}

RTS_RESULT BTagWriterInitStream(BTAG_WRITER* pWriter, RTS_HANDLE hFile) {
  if (pWriter == nullptr || !IsFile(hFile)) return ERR_PARAMETER;
  RTS_UI32 pos = 0;
  RTS_RESULT result = IoGetPos(hFile, &pos);
  if (result != ERR_OK) return result;
  Clear(pWriter);
  pWriter->hFile = hFile;
  // The largest u32 rather than a real file limit: MakeRoom compares a 64-bit sum with it and so
  // refuses content whose position would overflow ulPos.
  pWriter->ulCapacity = 0xFFFFFFFFu;
  pWriter->ulMode = BTAG_MODE_FILE;
  // Output starts at the file's current position, so a tag stream can follow data that is already
  // there.
  pWriter->ulFilePosAfterHeader = pos;
  return ERR_OK;
}

RTS_RESULT BTagWriterInitFile(BTAG_WRITER* pWriter, const char* pszFileName) {
  if (pWriter == nullptr || pszFileName == nullptr) return ERR_PARAMETER;
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE hFile = IoOpenForWrite(pszFileName, &result);
  if (!IsFile(hFile)) return result != ERR_OK ? result : ERR_FAILED;
  result = BTagWriterInitStream(pWriter, hFile);
  if (result != ERR_OK) {
    IoClose(hFile);
    return result;
  }
  // Set after BTagWriterInitStream, which clears the flags. It makes a successful BTagWriterFinish
  // close the handle, whereas a handle passed in by the caller stays open.
  pWriter->ulFlags |= kFlagOwnsFile;
  return ERR_OK;
}

RTS_RESULT BTagWriterInitDynamic(BTAG_WRITER* pWriter, RTS_HANDLE hFile) {
  return BTagWriterInitDynamic2(pWriter, hFile, nullptr, nullptr);
}

RTS_RESULT BTagWriterInitDynamic2(BTAG_WRITER* pWriter, RTS_HANDLE hFile, PF_BTAG_WRITER_FLUSH pfFlush,
                                  void* pContext) {
  if (pWriter == nullptr) return ERR_PARAMETER;
  bool expected = false;
  // Taking the buffer is one atomic step, so of two writers starting at once only one gets it; the
  // other receives ERR_NO_MEMORY. BTagWriterFinish gives it back, on its error paths as well.
  if (!s_bSharedInUse.compare_exchange_strong(expected, true)) return ERR_NO_MEMORY;
  if (s_pSharedBuffer == nullptr || s_ulSharedSize < kHeaderSize) {
    ReleaseShared();
    return ERR_NO_MEMORY;
  }
  Clear(pWriter);
  pWriter->pBase = s_pSharedBuffer;
  pWriter->hFile = hFile;
  pWriter->ulCapacity = s_ulSharedSize - kHeaderSize;
  pWriter->ulMode = BTAG_MODE_DYNAMIC;
  pWriter->pfFlush = pfFlush;
  pWriter->pFlushContext = pContext;
  return ERR_OK;
}

// ---- Service header ----------------------------------------------------------

RTS_RESULT BTagWriterStartService(BTAG_WRITER* pWriter, RTS_UI32 ulSessionId, RTS_UI16 usProtocolId,
                                  RTS_UI32 ulServiceGroup, RTS_UI16 usServiceId) {
  if (!IsValidMode(pWriter)) return ERR_PARAMETER;
  if (pWriter->bError) return ERR_BTAG_BUFFER_OVERRUN;
  // The header goes in front of the content: content already written would
  // be overwritten.
  if ((pWriter->ulFlags & kFlagService) || pWriter->ulPos != 0 || pWriter->iCurrentTag >= 0) return ERR_PARAMETER;
  SERVICE_HEADER header = {};
  header.usProtocolId = usProtocolId;
  header.usHeaderSize = SERVICE_HEADER_HEADER_SIZE;
  // The group argument carries two header fields: 0x00010002 gives service group 2 and additional
  // data 1.
  header.usServiceGroup = static_cast<RTS_UI16>(ulServiceGroup & 0xFFFF);
  header.usServiceId = usServiceId;
  header.ulSessionId = ulSessionId;
  // A placeholder that BTagWriterFinishService overwrites once the content length is known.
  header.ulContentSize = 0;
  header.usAdditionalData = static_cast<RTS_UI16>(ulServiceGroup >> 16);
  BTagSwapHeader(&header, pWriter->bSwap);
  if (IsFileMode(pWriter)) {
    RTS_RESULT result = IoWrite(pWriter->hFile, pWriter->ulFilePosAfterHeader, &header, kHeaderSize);
    if (result != ERR_OK) return result;
    pWriter->ulFilePosAfterHeader += kHeaderSize;
  } else {
    memcpy(pWriter->pBase, &header, kHeaderSize);
    pWriter->pBase += kHeaderSize;
  }
  pWriter->ulFlags |= kFlagService;
  return ERR_OK;
}

RTS_RESULT BTagWriterFinishService(BTAG_WRITER* pWriter, RTS_UI8** ppbyHeader, RTS_UI32* pulSize) {
  if (!IsValidMode(pWriter) || !(pWriter->ulFlags & kFlagService)) return ERR_PARAMETER;
  RTS_UI32 contentSize = pWriter->ulPos;
  // Only the stored copy is swapped; the total returned to the caller stays in host byte order.
  if (pWriter->bSwap) contentSize = __builtin_bswap32(contentSize);
  const RTS_UI32 total = pWriter->ulPos + kHeaderSize;
  RTS_UI8* header = nullptr;
  if (IsFileMode(pWriter)) {
    // The file branch addresses the content size as 8 bytes before the end of the header, while
    // the buffer branch uses offsetof. A change to the header layout has to keep the two in step.
    RTS_RESULT result = IoWrite(pWriter->hFile, pWriter->ulFilePosAfterHeader - 8, &contentSize, 4);
    if (result == ERR_OK) result = SeekToEnd(pWriter);
    if (result != ERR_OK) return result;
  } else {
    header = BufferStart(pWriter);
    memcpy(header + offsetof(SERVICE_HEADER, ulContentSize), &contentSize, 4);
    if (pWriter->ulMode == BTAG_MODE_DYNAMIC) {
      RTS_RESULT result = Flush(pWriter, total);
      if (result != ERR_OK) return result;
      // The next record starts again at the buffer start.
      pWriter->pBase = header;
      // The writer keeps hold of the shared buffer between records, so another
      // BTagWriterStartService may follow directly. With the position at 0, BTagWriterFinish has
      // nothing left to flush if no new record was begun.
      pWriter->ulPos = 0;
      pWriter->iCurrentTag = -1;
      pWriter->ulFlags &= ~kFlagService;
    }
  }
  if (ppbyHeader) *ppbyHeader = header;
  if (pulSize) *pulSize = total;
  return ERR_OK;
}

// ---- Tags ----------------------------------------------------------------------

RTS_RESULT BTagWriterStartTag(BTAG_WRITER* pWriter, RTS_UI32 ulTagId, RTS_UI32 ulAlignment, RTS_UI32 ulMinLenBytes) {
  if (!IsValidMode(pWriter)) return ERR_PARAMETER;
  if (pWriter->bError) return ERR_BTAG_BUFFER_OVERRUN;
  const RTS_UI32 modulo = AlignModulo(ulAlignment);
  const RTS_UI32 offset = AlignOffset(ulAlignment);
  if (modulo != 4 || offset >= 4) return ERR_BTAG_ALIGNMENT;
  const bool parent = IsParentTag(ulTagId);
  // Child headers follow directly in the parent's content, so that content has to begin on a
  // multiple of 4.
  if (parent && offset != 0) return ERR_BTAG_ALIGNMENT;
  if (pWriter->iCurrentTag + 1 >= BTAG_WRITER_MAX_OPEN_TAGS) return ERR_BTAG_NESTING;
  BTAG_WRITER_TAG* outer = CurrentTag(pWriter);
  if (outer && outer->bDataTag) return ERR_BTAG_IN_DATA_TAG;
  if (ulMinLenBytes == 0) ulMinLenBytes = 1;
  if (ulMinLenBytes > kMaxLenFieldBytes) return ERR_PARAMETER;

  const RTS_UI32 idBytes = VarintSize(ulTagId);
  RTS_UI32 headerSize = idBytes + ulMinLenBytes;
  // The length field is padded until the header size leaves the remainder offset. With a 1-byte id
  // and a 1-byte minimum the size is 2: offset 0 makes it 4 (a 3-byte field), offset 1 makes it 5,
  // offset 2 leaves it at 2 and offset 3 makes it 3.
  const RTS_UI32 rest = headerSize % 4;
  if (rest < offset) headerSize += offset - rest;
  if (rest > offset) headerSize += 4 - (rest - offset);

  // The whole header counts as content of the enclosing tags. The new tag is pushed only
  // afterwards, so its own length does not include its header.
  RTS_RESULT result = MakeRoom(pWriter, headerSize);
  if (result != ERR_OK) return result;
  RTS_UI8 fileHeader[kMaxTagHeader];
  // Taken after MakeRoom, which can move both the shared buffer and the write position.
  RTS_UI8* header = IsFileMode(pWriter) ? fileHeader : pWriter->pBase + pWriter->ulPos;
  VarintWrite(header, ulTagId, idBytes);
  VarintWrite(header + idBytes, 0, headerSize - idBytes);
  if (IsFileMode(pWriter)) {
    result = StoreAt(pWriter, pWriter->ulPos, fileHeader, headerSize);
    if (result != ERR_OK) {
      pWriter->bError = 1;
      return result;
    }
  }
  BTAG_WRITER_TAG& tag = pWriter->tags[++pWriter->iCurrentTag];
  tag.ulTagId = ulTagId;
  tag.ulLenPos = pWriter->ulPos + idBytes;
  tag.ulContentLen = 0;
  tag.byLenBytes = static_cast<RTS_UI8>(headerSize - idBytes);
  tag.bDataTag = parent ? 0 : 1;
  pWriter->ulPos += headerSize;
  return ERR_OK;
}

RTS_RESULT BTagWriterEndTag(BTAG_WRITER* pWriter, RTS_UI32 ulTagId) {
  if (!IsValidMode(pWriter)) return ERR_PARAMETER;
  if (pWriter->bError) return ERR_BTAG_BUFFER_OVERRUN;
  BTAG_WRITER_TAG* tag = CurrentTag(pWriter);
  if (tag == nullptr) {
    AssertFalse(__LINE__, "BTagWriterEndTag");
    return ERR_BTAG_NO_TAG;
  }
  if (tag->ulTagId != ulTagId) {
    AssertFalse(__LINE__, "BTagWriterEndTag");
    return ERR_PARAMETER;
  }
  // A 4-byte header with 6 bytes of data ends at 10 and is refused; two fill bytes bring it to 12.
  // The tag stays open after the error, so the caller can pad and try again. Length fields widen
  // in steps of 4 and so do not disturb this alignment.
  if (pWriter->ulPos % 4 != 0) {
    AssertFalse(__LINE__, "BTagWriterEndTag");
    return ERR_BTAG_ALIGNMENT;
  }
  --pWriter->iCurrentTag;
  return ERR_OK;
}

RTS_RESULT BTagWriterAppendBlob(BTAG_WRITER* pWriter, const void* pData, RTS_UI32 ulSize) {
  RTS_RESULT result = CheckAppend(pWriter);
  if (result != ERR_OK) return result;
  if (ulSize == 0) return ERR_OK;
  // Append reads a null pointer as a request for fill bytes, so without this check zeros would be
  // written in place of the missing data.
  if (pData == nullptr) return ERR_PARAMETER;
  return Append(pWriter, pData, ulSize);
}

RTS_RESULT BTagWriterAppendString(BTAG_WRITER* pWriter, const char* pszText) {
  if (pszText == nullptr) return ERR_PARAMETER;
  // The terminating zero is stored and counts towards the tag length, so an empty string takes one
  // byte.
  return BTagWriterAppendBlob(pWriter, pszText, static_cast<RTS_UI32>(strlen(pszText) + 1));
}

RTS_RESULT BTagWriterAppendWString(BTAG_WRITER* pWriter, const RTS_WCHAR* pwszText) {
  if (pwszText == nullptr) return ERR_PARAMETER;
  RTS_UI32 units = 0;
  // IEC text need not be 2-aligned: read it byte by byte.
  const RTS_UI8* bytes = reinterpret_cast<const RTS_UI8*>(pwszText);
  while (bytes[2 * units] != 0 || bytes[2 * units + 1] != 0) ++units;
  // The terminating unit is included: 3 units of text give 8 bytes.
  return BTagWriterAppendBlob(pWriter, pwszText, (units + 1) * 2);
}

RTS_RESULT BTagWriterAppendGUID(BTAG_WRITER* pWriter, const RTS_GUID* pGuid) {
  if (pGuid == nullptr) return ERR_PARAMETER;
  return BTagWriterAppendBlob(pWriter, pGuid, sizeof(RTS_GUID));
}

// Reserves space that the caller fills in afterwards; the bytes are already counted in the tag
// lengths but not initialised. Use the pointer before the next call that adds data or starts a
// tag, since that can shift the content or move the shared buffer.
RTS_RESULT BTagWriterAppendRaw(BTAG_WRITER* pWriter, RTS_UI8** ppbyData, RTS_UI32 ulSize) {
  if (ppbyData == nullptr) return ERR_PARAMETER;
  if (IsValidMode(pWriter) && IsFileMode(pWriter)) return ERR_NOT_IMPLEMENTED;
  RTS_RESULT result = CheckAppend(pWriter);
  if (result != ERR_OK) return result;
  result = MakeRoom(pWriter, ulSize);
  if (result != ERR_OK) return result;
  *ppbyData = pWriter->pBase + pWriter->ulPos;
  pWriter->ulPos += ulSize;
  return ERR_OK;
}

RTS_RESULT BTagWriterAppendFillBytes(BTAG_WRITER* pWriter, RTS_UI8 byFill, RTS_UI32 ulAlignment) {
  const RTS_UI32 modulo = AlignModulo(ulAlignment);
  const RTS_UI32 offset = AlignOffset(ulAlignment);
  if (modulo == 0 || offset >= modulo) return ERR_PARAMETER;
  if (!IsValidMode(pWriter)) return ERR_PARAMETER;
  const RTS_UI32 rest = pWriter->ulPos % modulo;
  // Adding modulo keeps the unsigned subtraction from wrapping, and the final remainder turns a
  // full step into 0. At position 10 with modulo 4 and offset 0 this gives (0 + 4 - 2) % 4 = 2; at
  // position 12 it gives 0.
  const RTS_UI32 count = (offset + modulo - rest) % modulo;
  return AppendFill(pWriter, byFill, count);
}

RTS_RESULT BTagWriterAppendDummyBytes(BTAG_WRITER* pWriter, RTS_UI8 byFill, RTS_UI32 ulCount) {
  return AppendFill(pWriter, byFill, ulCount);
}

// The first failing step ends the sequence, so a tag that was already started stays open. Without
// bPad, the data itself has to end on a multiple of 4.
RTS_RESULT BTagWriterAppendTag(BTAG_WRITER* pWriter, RTS_UI32 ulTagId, RTS_UI32 ulAlignment, RTS_UI32 bPad,
                               const void* pData, RTS_UI32 ulSize) {
  RTS_RESULT result = BTagWriterStartTag(pWriter, ulTagId, ulAlignment, 0);
  if (result == ERR_OK) result = BTagWriterAppendBlob(pWriter, pData, ulSize);
  if (result == ERR_OK && bPad) result = BTagWriterAppendFillBytes(pWriter, 0, BTAG_ALIGN_4);
  if (result == ERR_OK) result = BTagWriterEndTag(pWriter, ulTagId);
  return result;
}

// ---- Buffers, save points, end -------------------------------------------------

RTS_RESULT BTagWriterSwitchBuffer(BTAG_WRITER* pWriter, RTS_UI8* pNewBuffer, RTS_UI32 ulNewSize,
                                  RTS_UI8** ppOldBuffer) {
  if (!IsValidMode(pWriter)) return ERR_PARAMETER;
  // The shared buffer of the dynamic mode is the component's; it is never
  // handed over to a caller's buffer.
  if (pWriter->ulMode != BTAG_MODE_MEMORY) return ERR_NOT_IMPLEMENTED;
  if (pNewBuffer == nullptr) return ERR_PARAMETER;
  if (reinterpret_cast<RTS_UINTPTR>(pNewBuffer) % 4 != 0) return ERR_BTAG_ALIGNMENT;
  // The size is tested before the subtraction, which would otherwise wrap for a buffer smaller
  // than the header.
  if (pWriter->bError || ulNewSize < kHeaderSize || pWriter->ulPos > ulNewSize - kHeaderSize) {
    return ERR_BTAG_BUFFER_OVERRUN;
  }
  const RTS_UI32 headerOffset = HeaderOffset(pWriter);
  RTS_UI8* oldStart = BufferStart(pWriter);
  // memmove allows the new buffer to overlap the old one. The tag stack needs no change, since its
  // positions are relative to pBase.
  memmove(pNewBuffer, oldStart, headerOffset + pWriter->ulPos);
  pWriter->pBase = pNewBuffer + headerOffset;
  pWriter->ulCapacity = ulNewSize - kHeaderSize;
  if (ppOldBuffer) *ppOldBuffer = oldStart;
  return ERR_OK;
}

RTS_RESULT BTagWriterCreateSavePoint(BTAG_WRITER* pWriter, BTAG_WRITER_SAVEPOINT* pSavePoint) {
  if (pWriter == nullptr || pSavePoint == nullptr) return ERR_PARAMETER;
  pSavePoint->ulPos = pWriter->ulPos;
  memcpy(pSavePoint->tags, pWriter->tags, sizeof(pSavePoint->tags));
  pSavePoint->iCurrentTag = pWriter->iCurrentTag;
  // The error flag is part of the save point, so going back to one taken before an overrun makes
  // the writer usable again.
  pSavePoint->bError = pWriter->bError;
  return ERR_OK;
}

RTS_RESULT BTagWriterRestoreSavePoint(BTAG_WRITER* pWriter, const BTAG_WRITER_SAVEPOINT* pSavePoint) {
  if (!IsValidMode(pWriter) || pSavePoint == nullptr) return ERR_PARAMETER;
  if (pWriter->ulPos < pSavePoint->ulPos || !IsValidSavePoint(pSavePoint)) return ERR_PARAMETER;
  if (IsFileMode(pWriter)) {
    // Bytes already in the file cannot be dropped (files are not truncated).
    if (pWriter->ulPos != pSavePoint->ulPos) return ERR_NOT_IMPLEMENTED;
  } else {
    // Length fields of the saved open tags that grew since are shrunk back,
    // outermost first, so each inner field is again where it was saved.
    for (RTS_I32 i = 0; i <= pSavePoint->iCurrentTag; ++i) {
      const BTAG_WRITER_TAG& saved = pSavePoint->tags[i];
      // The width is read from the buffer and not from the current tag stack, because the tag may
      // have been closed since and its slot reused.
      const RTS_UI32 width = FieldWidthAt(pWriter, saved.ulLenPos);
      if (width <= saved.byLenBytes) continue;
      const RTS_UI32 from = saved.ulLenPos + width;
      // A field saved with 3 bytes that now has 7 is cut back by moving everything behind it 4
      // bytes forward. Only then do the inner fields lie at their saved positions, where the next
      // round looks for them.
      memmove(pWriter->pBase + saved.ulLenPos + saved.byLenBytes, pWriter->pBase + from, pWriter->ulPos - from);
      pWriter->ulPos -= width - saved.byLenBytes;
    }
  }
  pWriter->ulPos = pSavePoint->ulPos;
  memcpy(pWriter->tags, pSavePoint->tags, sizeof(pWriter->tags));
  pWriter->iCurrentTag = pSavePoint->iCurrentTag;
  pWriter->bError = pSavePoint->bError;
  RTS_RESULT result = ERR_OK;
  for (RTS_I32 i = 0; i <= pWriter->iCurrentTag && result == ERR_OK; ++i) {
    // The bytes still hold the lengths of the discarded content, so each restored tag gets its
    // saved length written back.
    result = WriteLengthField(pWriter, pWriter->tags[i]);
  }
  if (result == ERR_OK && IsFileMode(pWriter)) result = SeekToEnd(pWriter);
  if (result != ERR_OK) pWriter->bError = 1;
  return result;
}

// A figure for content bytes in the current buffer; the growth possible in dynamic mode is not
// counted. Each open tag whose field could not hold the result takes off 4 bytes for widening, so
// 1000 free bytes become 996 with one such tag.
RTS_UI32 BTagWriterGetAvailableSize(BTAG_WRITER* pWriter) {
  if (!IsValidMode(pWriter) || pWriter->bError || pWriter->ulPos >= pWriter->ulCapacity) return 0;
  RTS_UI32 available = pWriter->ulCapacity - pWriter->ulPos;
  for (RTS_I32 i = pWriter->iCurrentTag; i >= 0; --i) {
    const BTAG_WRITER_TAG& tag = pWriter->tags[i];
    if (static_cast<RTS_UI64>(tag.ulContentLen) + available > VarintMax(tag.byLenBytes)) {
      available = available >= 4 ? available - 4 : 0;
    }
  }
  return available;
}

RTS_RESULT BTagWriterFinish(BTAG_WRITER* pWriter, RTS_UI8** ppbyBuffer, RTS_UI32* pulSize) {
  if (!IsValidMode(pWriter)) return ERR_PARAMETER;
  const bool dynamic = pWriter->ulMode == BTAG_MODE_DYNAMIC;
  RTS_RESULT result = ERR_OK;
  if (pWriter->bError) {
    result = ERR_BTAG_BUFFER_OVERRUN;
  } else if (pWriter->iCurrentTag >= 0) {
    AssertFalse(__LINE__, "BTagWriterFinish");
    result = ERR_BTAG_OPEN_TAGS;
  }
  if (result != ERR_OK) {
    // The shared buffer never stays taken by a writer that failed.
    if (dynamic) {
      Clear(pWriter);
      ReleaseShared();
    }
    return result;
  }
  // Read before Clear wipes the writer. This is the content without the service header, unlike the
  // pointer and size from BTagWriterFinishService. In dynamic mode it points into the shared
  // buffer, which the next dynamic writer overwrites.
  RTS_UI8* base = IsFileMode(pWriter) ? nullptr : pWriter->pBase;
  const RTS_UI32 size = pWriter->ulPos;
  if (dynamic) {
    result = Flush(pWriter, HeaderOffset(pWriter) + pWriter->ulPos);
    // Cleared before the buffer is released, so this writer no longer refers to it when another
    // one takes it.
    Clear(pWriter);
    ReleaseShared();
  } else if (IsFileMode(pWriter) && (pWriter->ulFlags & kFlagOwnsFile)) {
    result = IoClose(pWriter->hFile);
    Clear(pWriter);
  } else {
    Clear(pWriter);
  }
  if (ppbyBuffer) *ppbyBuffer = base;
  if (pulSize) *pulSize = size;
  return result;
}

}  // extern "C"

void BTagWriterInitShared() { s_bSharedInUse.store(false); }

// No dynamic writer may be active, as its pBase would point into the freed block. Going back to
// the static area leaves the shared state ready for use again.
void BTagWriterExitShared() {
  if (s_pHeapBuffer != nullptr) IoFree(s_pHeapBuffer);
  s_pHeapBuffer = nullptr;
  s_pSharedBuffer = s_staticBuffer;
  s_ulSharedSize = BTAG_SHARED_BUFFER_SIZE;
}
