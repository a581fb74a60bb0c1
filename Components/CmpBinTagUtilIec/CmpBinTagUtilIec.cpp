// IEC exports of the tag writer and reader, on handles from a handle table.
#include "CmpBinTagUtilIec.h"

#include <string.h>

#include "CMUtils.h"
#include "SysMem.h"
#include "SysSemInline.h"

namespace {

// Gives IEC code writers, readers and save points behind integer handles and passes each call on
// to the BTag functions. A create call clears a block, records it in a slot of the shared table
// s_slots and returns a handle; later calls turn that handle back into a record pointer through
// Writer, Reader or SavePoint. An unknown handle is answered here, without calling the BTag
// functions. Creates only zero the record, so btagwriterinit, btagwriterinit2 or btagreaderinit
// has to follow before use. Free must stay 0, because the zero-filled static table then starts
// with every slot free.
enum class Kind : RTS_UI8 { Free = 0, Writer, Reader, SavePoint };

// A handle is generation << 16 | (slot index + 1). Generations run from 1 to
// 0xFFFF, so a handle is never 0; slot numbers stay below 0xFFFF, so it is
// never BTAGIEC_INVALID_HANDLE. A slot's generation changes when its handle is
// destroyed, so a stale handle is not taken for a later one.
struct Slot {
  void* pBlock;
  RTS_UI16 usGeneration;
  Kind kind;
  // RemoveHandle decides by this copy whether to free, not by bOwned inside the block, so writes
  // of IEC code to its own memory cannot turn it into a heap free.
  bool bOwned;
};
static_assert(BTAGIEC_MAX_HANDLES < 0xFFFF, "slot numbers fit the low half of a handle");

Slot s_slots[BTAGIEC_MAX_HANDLES];
// Index at which the next search starts, one past the slot given out last.
RTS_UI32 s_ulNextSlot = 0;
// Guards s_slots and s_ulNextSlot, not the contents of the blocks.
SYSSEM_LOCK s_lock;

BTAGIEC_HANDLE AddHandle(Kind kind, void* pBlock, bool bOwned) {
  // Held over both search and fill, so two creates cannot pick the same free slot.
  SysSemScope guard(&s_lock);
  for (RTS_UI32 n = 0; n < BTAGIEC_MAX_HANDLES; ++n) {
    // Visits every slot once from s_ulNextSlot on, wrapping at the end: with s_ulNextSlot 4095 the
    // order is 4095, 0, 1 and so on.
    RTS_UI32 index = (s_ulNextSlot + n) % BTAGIEC_MAX_HANDLES;
    Slot& slot = s_slots[index];
    if (slot.kind != Kind::Free) continue;
    // Generation 0 marks a slot that was never used; a reused slot keeps the generation
    // RemoveHandle gave it.
    if (slot.usGeneration == 0) slot.usGeneration = 1;
    slot.pBlock = pBlock;
    slot.kind = kind;
    slot.bOwned = bOwned;
    // Moving on past the slot just taken delays the reuse of a freed slot until the search comes
    // round again.
    s_ulNextSlot = (index + 1) % BTAGIEC_MAX_HANDLES;
    // The first handle is slot 0 in generation 1, so 0x00010001; the next create takes slot 1 and
    // returns 0x00010002.
    return (static_cast<RTS_UI32>(slot.usGeneration) << 16) | (index + 1);
  }
  return BTAGIEC_INVALID_HANDLE;
}

// The caller must hold s_lock, since the slot is read here and used or changed after the return.
Slot* FindSlot(BTAGIEC_HANDLE h, Kind kind) {
  const RTS_UI32 number = h & 0xFFFF;
  // Number 0 would index before the table. BTAGIEC_INVALID_HANDLE also ends here, as its low half
  // 65535 is above 4096.
  if (number == 0 || number > BTAGIEC_MAX_HANDLES) return nullptr;
  Slot& slot = s_slots[number - 1];
  // The kind test rejects freed slots and, for example, a reader handle given to a writer call;
  // the generation test rejects a handle from an earlier use of the slot.
  if (slot.kind != kind || slot.usGeneration != (h >> 16)) return nullptr;
  return &slot;
}

void* GetBlock(BTAGIEC_HANDLE h, Kind kind) {
  SysSemScope guard(&s_lock);
  Slot* slot = FindSlot(h, kind);
  return slot ? slot->pBlock : nullptr;
}

// Forgets the handle and frees its block when it came from the heap.
RTS_RESULT RemoveHandle(BTAGIEC_HANDLE h, Kind kind) {
  // Carries the heap block out of the locked scope, so that the free below runs without s_lock
  // held.
  void* owned = nullptr;
  {
    SysSemScope guard(&s_lock);
    Slot* slot = FindSlot(h, kind);
    if (slot == nullptr) return ERR_PARAMETER;
    if (slot->bOwned) owned = slot->pBlock;
    slot->pBlock = nullptr;
    slot->kind = Kind::Free;
    // Steps from 0xFFFF to 1 and leaves out 0. After 0x00010001 is destroyed, slot 0 next yields
    // 0x00020001.
    slot->usGeneration = static_cast<RTS_UI16>(slot->usGeneration == 0xFFFF ? 1 : slot->usGeneration + 1);
  }
  // The slot is already free by now, so a second destroy of the same handle finds nothing and
  // cannot free the block twice.
  if (owned) SysMemFreeData(BTAGIEC_COMPONENT_NAME, owned);
  return ERR_OK;
}

template <typename Block>
void InitBlock(Block* block, RTS_UI32 bOwned) {
  memset(block, 0, sizeof(*block));
  block->bOwned = bOwned;
}

// A block on the heap under a new handle; invalid with ERR_NO_MEMORY when there
// is no memory or no free handle.
template <typename Block>
BTAGIEC_HANDLE CreateOnHeap(Kind kind, Block** ppBlock, RTS_RESULT* pResult) {
  auto* block = static_cast<Block*>(SysMemAllocData(BTAGIEC_COMPONENT_NAME, sizeof(Block), nullptr));
  if (block == nullptr) {
    CMUtlSetResult(pResult, ERR_NO_MEMORY);
    return BTAGIEC_INVALID_HANDLE;
  }
  InitBlock(block, 1);
  BTAGIEC_HANDLE h = AddHandle(kind, block, true);
  if (h == BTAGIEC_INVALID_HANDLE) {
    // Without a handle no destroy call could ever reach the block, so it is released here.
    SysMemFreeData(BTAGIEC_COMPONENT_NAME, block);
    CMUtlSetResult(pResult, ERR_NO_MEMORY);
    return h;
  }
  if (ppBlock) *ppBlock = block;
  CMUtlSetResult(pResult, ERR_OK);
  return h;
}

// A block on caller memory: ERR_PARAMETER for null or misaligned memory,
// ERR_NO_MEMORY when it is too small or no handle is free.
template <typename Block>
BTAGIEC_HANDLE CreateOnMemory(Kind kind, void* pMemory, RTS_UI32 ulSize, Block** ppBlock, RTS_RESULT* pResult) {
  // An address such as 0x1004 leaves remainder 4 with alignment 8 and is refused.
  if (pMemory == nullptr || reinterpret_cast<RTS_UINTPTR>(pMemory) % BTAGIEC_BLOCK_ALIGNMENT != 0) {
    CMUtlSetResult(pResult, ERR_PARAMETER);
    return BTAGIEC_INVALID_HANDLE;
  }
  // Has to come before InitBlock, which writes sizeof(Block) bytes to the caller's memory.
  if (ulSize < sizeof(Block)) {
    CMUtlSetResult(pResult, ERR_NO_MEMORY);
    return BTAGIEC_INVALID_HANDLE;
  }
  auto* block = static_cast<Block*>(pMemory);
  InitBlock(block, 0);
  // The table keeps the caller's pointer, so the memory must stay valid and in place until the
  // handle is destroyed.
  BTAGIEC_HANDLE h = AddHandle(kind, block, false);
  CMUtlSetResult(pResult, h == BTAGIEC_INVALID_HANDLE ? ERR_NO_MEMORY : ERR_OK);
  if (ppBlock) *ppBlock = block;
  return h;
}

BTAG_WRITER* Writer(BTAGIEC_HANDLE h) {
  auto* block = static_cast<BTAGIEC_WRITER_BLOCK*>(GetBlock(h, Kind::Writer));
  // The record lies behind bOwned in the block, so a null block is tested first; the member's
  // address would not be null.
  return block ? &block->writer : nullptr;
}

BTAG_READER* Reader(BTAGIEC_HANDLE h) {
  auto* block = static_cast<BTAGIEC_READER_BLOCK*>(GetBlock(h, Kind::Reader));
  return block ? &block->reader : nullptr;
}

BTAG_WRITER_SAVEPOINT* SavePoint(BTAGIEC_HANDLE h) {
  auto* block = static_cast<BTAGIEC_SAVEPOINT_BLOCK*>(GetBlock(h, Kind::SavePoint));
  return block ? &block->savePoint : nullptr;
}

// The records carry modulo first, whereas BTAG_ALIGNMENT takes the offset first, so the order is
// turned round here.
RTS_UI32 Alignment(RTS_UI16 usModulo, RTS_UI16 usOffset) { return BTAG_ALIGNMENT(usOffset, usModulo); }

}  // namespace

extern "C" {

// ---- Writer ------------------------------------------------------------------

void btagwritercreatedynamic(btagwritercreatedynamic_struct* p) {
  // The block type is spelled out because it cannot be deduced from the nullptr argument.
  if (p) p->Result = CreateOnHeap<BTAGIEC_WRITER_BLOCK>(Kind::Writer, nullptr, p->pResult);
}

void btagwritercreate(btagwritercreate_struct* p) {
  if (p) p->Result = CreateOnMemory<BTAGIEC_WRITER_BLOCK>(Kind::Writer, p->pMemory, p->ulSize, nullptr, p->pResult);
}

void btagwriterdestroy(btagwriterdestroy_struct* p) {
  if (p) p->Result = RemoveHandle(p->hWriter, Kind::Writer);
}

void btagwriterinit(btagwriterinit_struct* p) {
  if (!p) return;
  BTAG_WRITER* w = Writer(p->hWriter);
  p->Result = w ? BTagWriterInit(w, p->pBuffer, p->ulSize) : ERR_PARAMETER;
}

void btagwriterinit2(btagwriterinit2_struct* p) {
  if (!p) return;
  BTAG_WRITER* w = Writer(p->hWriter);
  p->Result = w ? BTagWriterInit2(w, p->pBuffer, p->ulSize, p->bSwap) : ERR_PARAMETER;
}

void btagwriterstarttag(btagwriterstarttag_struct* p) {
  if (!p) return;
  BTAG_WRITER* w = Writer(p->hWriter);
  p->Result =
      w ? BTagWriterStartTag(w, p->ulTagId, Alignment(p->usModulo, p->usOffset), p->ulMinLenBytes) : ERR_PARAMETER;
}

void btagwriterappendblob(btagwriterappendblob_struct* p) {
  if (!p) return;
  BTAG_WRITER* w = Writer(p->hWriter);
  p->Result = w ? BTagWriterAppendBlob(w, p->pData, p->ulSize) : ERR_PARAMETER;
}

void btagwriterappendwstring(btagwriterappendwstring_struct* p) {
  if (!p) return;
  BTAG_WRITER* w = Writer(p->hWriter);
  p->Result = w ? BTagWriterAppendWString(w, p->pwszText) : ERR_PARAMETER;
}

void btagwriterappendraw(btagwriterappendraw_struct* p) {
  if (!p) return;
  BTAG_WRITER* w = Writer(p->hWriter);
  p->Result = w ? BTagWriterAppendRaw(w, p->ppbyData, p->ulSize) : ERR_PARAMETER;
}

void btagwriterappendfillbytes(btagwriterappendfillbytes_struct* p) {
  if (!p) return;
  BTAG_WRITER* w = Writer(p->hWriter);
  p->Result = w ? BTagWriterAppendFillBytes(w, p->byFill, Alignment(p->usModulo, p->usOffset)) : ERR_PARAMETER;
}

void btagwriterappenddummybytes(btagwriterappenddummybytes_struct* p) {
  if (!p) return;
  BTAG_WRITER* w = Writer(p->hWriter);
  p->Result = w ? BTagWriterAppendDummyBytes(w, p->byFill, p->ulCount) : ERR_PARAMETER;
}

void btagwriterendtag(btagwriterendtag_struct* p) {
  if (!p) return;
  BTAG_WRITER* w = Writer(p->hWriter);
  p->Result = w ? BTagWriterEndTag(w, p->ulTagId) : ERR_PARAMETER;
}

void btagwriterswitchbuffer(btagwriterswitchbuffer_struct* p) {
  if (!p) return;
  BTAG_WRITER* w = Writer(p->hWriter);
  p->Result = w ? BTagWriterSwitchBuffer(w, p->pNewBuffer, p->ulNewSize, p->ppOldBuffer) : ERR_PARAMETER;
}

void btagwriterfinish(btagwriterfinish_struct* p) {
  if (!p) return;
  BTAG_WRITER* w = Writer(p->hWriter);
  p->Result = w ? BTagWriterFinish(w, p->ppbyBuffer, p->pulSize) : ERR_PARAMETER;
}

// ---- Writer save points --------------------------------------------------------

void btagwritercreatesavepointdynamic(btagwritercreatesavepointdynamic_struct* p) {
  if (!p) return;
  // Set first, so the early return below leaves an invalid handle in the record.
  p->Result = BTAGIEC_INVALID_HANDLE;
  BTAG_WRITER* w = Writer(p->hWriter);
  if (w == nullptr) {
    CMUtlSetResult(p->pResult, ERR_PARAMETER);
    return;
  }
  BTAGIEC_SAVEPOINT_BLOCK* block = nullptr;
  // Collects the outcome of both steps, so pResult receives just the final one and not an early
  // ERR_OK from the create.
  RTS_RESULT result = ERR_OK;
  BTAGIEC_HANDLE h = CreateOnHeap(Kind::SavePoint, &block, &result);
  if (h != BTAGIEC_INVALID_HANDLE) {
    result = BTagWriterCreateSavePoint(w, &block->savePoint);
    if (result != ERR_OK) {
      // A save point that could not be taken must not keep its slot; this also frees the heap
      // block.
      RemoveHandle(h, Kind::SavePoint);
      h = BTAGIEC_INVALID_HANDLE;
    }
  }
  CMUtlSetResult(p->pResult, result);
  p->Result = h;
}

void btagwritercreatesavepoint(btagwritercreatesavepoint_struct* p) {
  if (!p) return;
  p->Result = BTAGIEC_INVALID_HANDLE;
  BTAG_WRITER* w = Writer(p->hWriter);
  if (w == nullptr) {
    CMUtlSetResult(p->pResult, ERR_PARAMETER);
    return;
  }
  BTAGIEC_SAVEPOINT_BLOCK* block = nullptr;
  RTS_RESULT result = ERR_OK;
  BTAGIEC_HANDLE h = CreateOnMemory(Kind::SavePoint, p->pMemory, p->ulSize, &block, &result);
  if (h != BTAGIEC_INVALID_HANDLE) {
    result = BTagWriterCreateSavePoint(w, &block->savePoint);
    if (result != ERR_OK) {
      // Gives the slot back only; the memory stays with the caller.
      RemoveHandle(h, Kind::SavePoint);
      h = BTAGIEC_INVALID_HANDLE;
    }
  }
  CMUtlSetResult(p->pResult, result);
  p->Result = h;
}

void btagwriterrestoresavepoint(btagwriterrestoresavepoint_struct* p) {
  if (!p) return;
  BTAG_WRITER* w = Writer(p->hWriter);
  BTAG_WRITER_SAVEPOINT* sp = SavePoint(p->hSavePoint);
  // The save point's handle stays valid after a restore and still needs its own destroy.
  p->Result = (w && sp) ? BTagWriterRestoreSavePoint(w, sp) : ERR_PARAMETER;
}

void btagwriterdestroysavepoint(btagwriterdestroysavepoint_struct* p) {
  // Destroying a writer does not touch its save points, so each handle is given back by this call.
  if (p) p->Result = RemoveHandle(p->hSavePoint, Kind::SavePoint);
}

// ---- Reader ------------------------------------------------------------------

void btagreadercreatedynamic(btagreadercreatedynamic_struct* p) {
  if (p) p->Result = CreateOnHeap<BTAGIEC_READER_BLOCK>(Kind::Reader, nullptr, p->pResult);
}

void btagreadercreate(btagreadercreate_struct* p) {
  if (p) p->Result = CreateOnMemory<BTAGIEC_READER_BLOCK>(Kind::Reader, p->pMemory, p->ulSize, nullptr, p->pResult);
}

void btagreaderdestroy(btagreaderdestroy_struct* p) {
  if (p) p->Result = RemoveHandle(p->hReader, Kind::Reader);
}

void btagreaderinit(btagreaderinit_struct* p) {
  if (!p) return;
  BTAG_READER* r = Reader(p->hReader);
  p->Result = r ? BTagReaderInit(r, p->pData, p->ulSize) : ERR_PARAMETER;
}

void btagreaderpeeknext(btagreaderpeeknext_struct* p) {
  if (!p) return;
  BTAG_READER* r = Reader(p->hReader);
  // Result is a reader status here and not an error code, so an unknown handle reads as the end of
  // the data.
  p->Result = r ? BTagReaderPeekNext(r) : BTAG_STATUS_END_OF_DATA;
}

void btagreadermovenext(btagreadermovenext_struct* p) {
  if (!p) return;
  BTAG_READER* r = Reader(p->hReader);
  p->Result = r ? BTagReaderMoveNext(r, p->piStatus) : ERR_PARAMETER;
}

void btagreaderskipcontent(btagreaderskipcontent_struct* p) {
  if (!p) return;
  BTAG_READER* r = Reader(p->hReader);
  p->Result = r ? BTagReaderSkipContent(r) : ERR_PARAMETER;
}

void btagreadergettagid(btagreadergettagid_struct* p) {
  if (!p) return;
  BTAG_READER* r = Reader(p->hReader);
  p->Result = r ? BTagReaderGetTagId(r, p->pulTagId) : ERR_PARAMETER;
}

void btagreadergettaglen(btagreadergettaglen_struct* p) {
  if (!p) return;
  BTAG_READER* r = Reader(p->hReader);
  p->Result = r ? BTagReaderGetTagLen(r, p->pulTagLen) : ERR_PARAMETER;
}

void btagreaderisdatatag(btagreaderisdatatag_struct* p) {
  if (!p) return;
  BTAG_READER* r = Reader(p->hReader);
  if (r == nullptr || p->pbDataTag == nullptr) {
    p->Result = ERR_PARAMETER;
    return;
  }
  // The reader writes 32 bits but the IEC boolean has one byte, so a local takes the value and the
  // neighbouring bytes stay untouched.
  RTS_UI32 isData = 0;
  p->Result = BTagReaderIsDataTag(r, &isData);
  // On failure the caller's byte keeps its old value. Any nonzero flag becomes 1; a plain cast
  // would cut 0x100 to 0.
  if (p->Result == ERR_OK) *p->pbDataTag = isData ? 1 : 0;
}

void btagreadergetcomplexcontent(btagreadergetcomplexcontent_struct* p) {
  if (!p) return;
  BTAG_READER* r = Reader(p->hReader);
  p->Result = r ? BTagReaderGetComplexContent(r, p->ppbyContent, p->pulSize) : ERR_PARAMETER;
}

void btagreadergetcontent(btagreadergetcontent_struct* p) {
  if (!p) return;
  BTAG_READER* r = Reader(p->hReader);
  p->Result = r ? BTagReaderGetContent(r, p->ppbyContent, p->pulSize) : ERR_PARAMETER;
}

void btagreadergetstring(btagreadergetstring_struct* p) {
  if (!p) return;
  BTAG_READER* r = Reader(p->hReader);
  p->Result = r ? BTagReaderGetString(r, p->ppszText, p->pulSize, p->bTerminate) : ERR_PARAMETER;
}

void btagswapheader(btagswapheader_struct* p) {
  // Needs no handle, as it works directly on the header the caller passes.
  if (p) p->Result = BTagSwapHeader(p->pHeader, p->bSwap);
}

}  // extern "C"
