// The IEC exports of SysEthernet. The newer interface hands out handles 1 to
// SYSETH_MAX_HANDLES: the handle table holds the MAC of each open handle
// (all-zero: free), and a handle is the number of the raw adapter it opened.
// Frames received through it come in blocks of the frame pool, which are kept
// in the pool's used list until they are released, so that only a block the
// component handed out can be released, and only once.
#include <string.h>

#include <initializer_list>

#include "CMUtils.h"
#include "CmpMemPool.h"
#include "SysEthernetInternal.h"
#include "SysSem.h"

namespace {

// Serves two families of calls on the same raw adapters: the newer one checks a handle, the older
// one an adapter number, and both then pass that number to the raw layer. Opening by MAC looks
// through this table first and the raw adapters second, and closing empties the slot again, both
// under the table semaphore. Sending and receiving do not look at the table, so a handle in range
// that is not open is refused by the state of the raw adapter. The lower-case functions take their
// arguments from a struct and write the result back into it.
RTS_UI8 s_handles[SYSETH_HANDLE_SLOTS][SYSETH_MAC_SIZE];  // under SysEthernetTableLock()

bool IsFree(const RTS_UI8* pbyMac) {
  static const RTS_UI8 kFree[SYSETH_MAC_SIZE] = {};
  return memcmp(pbyMac, kFree, SYSETH_MAC_SIZE) == 0;
}

// The slot of a handle, 0 for none.
RTS_UI32 SlotOf(RTS_HANDLE hAdapter) {
  // The range is checked at full pointer width before narrowing. With 64-bit handles, 0x100000001
  // would otherwise shrink to 1 and pass as the first handle.
  const RTS_UINTPTR slot = reinterpret_cast<RTS_UINTPTR>(hAdapter);
  return slot >= 1 && slot <= SYSETH_MAX_HANDLES ? static_cast<RTS_UI32>(slot) : 0u;
}

// Folds every failure of the raw layer into ERR_FAILED, so callers see no finer reason. The newer
// send uses it as well.
RTS_RESULT OldResult(RTS_RESULT result) { return result == ERR_OK ? ERR_OK : ERR_FAILED; }

// Has to come before the cast to RTS_UI32 in the callers: -1 is refused here while it is still
// signed.
bool IsAdapterNumber(RTS_I32 iAdapter) {
  return iAdapter >= 1 && iAdapter <= static_cast<RTS_I32>(SYSETH_MAX_ADAPTERS);
}

// Counter records of version 1 answer ERR_NOT_IMPLEMENTED in every counter.
template <typename Record, size_t N>
RTS_RESULT NotCounted(Record* pRecord, RTS_UI32 (Record::*counters)[N]) {
  // A record of another version is left untouched, since its layout is not known here.
  if (pRecord == nullptr || pRecord->ulVersion != SYSETH_COUNTERS_VERSION) return ERR_PARAMETER;
  // The pointer to member carries the array length N, so one template fills records with counter
  // arrays of different sizes.
  for (RTS_UI32& counter : pRecord->*counters) counter = ERR_NOT_IMPLEMENTED;
  return ERR_NOT_IMPLEMENTED;
}

}  // namespace

void SysEthernetClearHandles(void) {
  // Taken so that no open or close works on the table while it is wiped.
  SysSemScope lock(SysEthernetTableLock());
  memset(s_handles, 0, sizeof s_handles);
}

extern "C" {

RTS_HANDLE SysEthernetAdapterOpen(const RTS_UI8* pbyMac, RTS_RESULT* pResult) {
  if (pbyMac == nullptr) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  SysSemScope lock(SysEthernetTableLock());
  // An all-zero MAC marks a free slot; without this check it would match the first free slot
  // below, or be stored as a handle that still looks free.
  if (IsFree(pbyMac)) return CMUtlAnswer(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  // Refuses a MAC that already has a handle, before any raw adapter is touched.
  for (RTS_UI32 slot = 1; slot <= SYSETH_MAX_HANDLES; ++slot)
    if (memcmp(s_handles[slot], pbyMac, SYSETH_MAC_SIZE) == 0)
      return CMUtlAnswer(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  // The raw adapter with this MAC opens under its own number.
  for (RTS_UI32 number = 1; number <= SYSETH_MAX_ADAPTERS; ++number) {
    RTS_UI8 mac[SYSETH_MAC_SIZE];
    // Adapters that were never started have no MAC and are passed over; the MAC is compared only
    // after it was read.
    if (!SysEthernetRawMac(number, mac) || memcmp(mac, pbyMac, SYSETH_MAC_SIZE) != 0) continue;
    // The slot is tested first, so the raw adapter is not opened when its slot is taken. Either
    // failure leaves the loop for the common ERR_FAILED answer.
    if (!IsFree(s_handles[number]) || SysEthernetRawOpen(number, pbyMac) != ERR_OK) break;
    // Stored only after the raw open succeeded, so a failed open leaves the slot free for another
    // try.
    memcpy(s_handles[number], pbyMac, SYSETH_MAC_SIZE);
    return CMUtlAnswer(pResult, ERR_OK, reinterpret_cast<RTS_HANDLE>(static_cast<RTS_UINTPTR>(number)));
  }
  return CMUtlAnswer(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
}

RTS_RESULT SysEthernetAdapterClose(RTS_HANDLE hAdapter) {
  const RTS_UI32 slot = SlotOf(hAdapter);
  if (slot == 0) return ERR_INVALID_HANDLE;
  SysSemScope lock(SysEthernetTableLock());
  const RTS_RESULT result = SysEthernetRawClose(slot);
  // The slot is emptied whatever the raw close answered; otherwise the MAC of an adapter that was
  // closed already would stay blocked for a new open.
  memset(s_handles[slot], 0, SYSETH_MAC_SIZE);
  return result;
}

RTS_RESULT SysEthernetEthFrameSend(RTS_HANDLE hAdapter, const SYSETH_FRAME* pFrame) {
  const RTS_UI32 slot = SlotOf(hAdapter);
  if (slot == 0) return ERR_INVALID_HANDLE;
  // The length comes from the caller and is checked before the frame data is handed on; 0 and
  // anything above SYSETH_MAX_FRAME are refused.
  if (pFrame == nullptr || pFrame->ulLength == 0 || pFrame->ulLength > SYSETH_MAX_FRAME) return ERR_PARAMETER;
  return OldResult(SysEthernetRawSend(slot, pFrame->abyData, pFrame->ulLength));
}

SYSETH_FRAME* SysEthernetEthFrameReceive(RTS_HANDLE hAdapter, RTS_RESULT* pResult) {
  const RTS_UI32 slot = SlotOf(hAdapter);
  if (slot == 0) return CMUtlAnswer<SYSETH_FRAME*>(pResult, ERR_INVALID_HANDLE, nullptr);
  const RTS_UI8* data = nullptr;
  RTS_UI32 length = 0;
  // The length is checked before a block is fetched, because the copy below must fit into abyData.
  // A raw frame may be longer than a frame block holds; it has left the queue by then and is not
  // handed out.
  if (SysEthernetRawReceive(slot, &data, &length) != ERR_OK || length > SYSETH_MAX_FRAME)
    return CMUtlAnswer<SYSETH_FRAME*>(pResult, ERR_FAILED, nullptr);
  auto* frame =
      static_cast<SYSETH_FRAME*>(MemPoolGetBlock2(SysEthernetFramePool(), 1, SYSETHERNET_COMPONENT_NAME, nullptr));
  if (frame == nullptr) return CMUtlAnswer<SYSETH_FRAME*>(pResult, ERR_NO_MEMORY, nullptr);
  frame->ulLength = length;
  memcpy(frame->abyData, data, length);
  // From here on the block counts as handed out, which is what SysEthernetFrameRelease checks. The
  // caller owns it until that call.
  MemPoolAppendUsedBlock(frame);
  return CMUtlAnswer(pResult, ERR_OK, frame);
}

RTS_RESULT SysEthernetFrameRelease(SYSETH_FRAME* pFrame) {
  if (pFrame == nullptr) return ERR_PARAMETER;
  const RTS_HANDLE pool = SysEthernetFramePool();
  // Refuses pointers that are not blocks in use, such as a frame on the caller's stack or one
  // released before.
  if (MemPoolIsValidBlock(pool, pFrame) != ERR_OK) return ERR_PARAMETER;
  // The block leaves the used list before it goes back to the pool, so a second release of the
  // same pointer fails the check above.
  MemPoolRemoveUsedBlock(pFrame);
  MemPoolUnlock(pool);
  return MemPoolPutBlock(pFrame);
}

void sysethernetadapteropen(sysethernetadapteropen_struct* p) {
  p->SysEthernetAdapterOpen = SysEthernetAdapterOpen(p->pbyMac, p->pResult);
}

void sysethernetadapterclose(sysethernetadapterclose_struct* p) {
  p->SysEthernetAdapterClose = SysEthernetAdapterClose(p->hAdapter);
}

void sysethernetethframesend(sysethernetethframesend_struct* p) {
  p->SysEthernetEthFrameSend = SysEthernetEthFrameSend(p->hAdapter, p->pFrame);
}

void sysethernetethframereceive(sysethernetethframereceive_struct* p) {
  p->SysEthernetEthFrameReceive = SysEthernetEthFrameReceive(p->hAdapter, p->pResult);
}

void sysethernetframerelease(sysethernetframerelease_struct* p) {
  p->SysEthernetFrameRelease = SysEthernetFrameRelease(p->pFrame);
}

void sysethernetipframesend(sysethernetipframesend_struct* p) { p->SysEthernetIpFrameSend = ERR_NOT_IMPLEMENTED; }

void sysethernetipframereceive(sysethernetipframereceive_struct* p) {
  // The returned frame is null, so the failure reaches the caller through pResult.
  p->SysEthernetIpFrameReceive = CMUtlAnswer<SYSETH_FRAME*>(p->pResult, ERR_FAILED, nullptr);
}

void sysethernetgetportconfigandstatus(sysethernetgetportconfigandstatus_struct* p) {
  RTS_BOOL linkUp = 0;
  // The tests run from left to right: the record size is read only after the pointer was checked,
  // and the platform is asked last. A larger record is accepted, a smaller one refused, as the
  // answer would not fit; ulSize must therefore be set by the caller.
  if (p->pbyMac == nullptr || p->ulMacSize != SYSETH_MAC_SIZE || p->pStatus == nullptr ||
      p->pStatus->ulSize < SYSETH_PORT_STATUS_SIZE || SysEthernetOSLinkOfMac(p->pbyMac, &linkUp) != ERR_OK) {
    p->SysEthernetGetPortConfigAndStatus = ERR_PARAMETER;
    return;
  }
  *p->pStatus = {SYSETH_PORT_STATUS_SIZE, 1, 18, linkUp ? SYSETH_LINK_UP : SYSETH_LINK_DOWN, {1, 1, 1, 1}};
  p->SysEthernetGetPortConfigAndStatus = ERR_OK;
}

void sysethernetsetautonegadvertisedcap(sysethernetsetautonegadvertisedcap_struct* p) {
  p->Result = ERR_NOT_IMPLEMENTED;
}
void sysethernetsetautonegmode(sysethernetsetautonegmode_struct* p) { p->Result = ERR_NOT_IMPLEMENTED; }
void sysethernetsetmautype(sysethernetsetmautype_struct* p) { p->Result = ERR_NOT_IMPLEMENTED; }

void sysethernetgetinterfacecounters(sysethernetgetinterfacecounters_struct* p) {
  p->SysEthernetGetInterfaceCounters = NotCounted(p->pCounters, &SYSETH_INTERFACE_COUNTERS_RECORD::aulCounter);
}
void sysethernetgetmediacounters(sysethernetgetmediacounters_struct* p) {
  p->SysEthernetGetMediaCounters = NotCounted(p->pCounters, &SYSETH_MEDIA_COUNTERS_RECORD::aulCounter);
}
void sysethernetgetcapabilities(sysethernetgetcapabilities_struct* p) {
  p->SysEthernetGetCapabilities = NotCounted(p->pCapabilities, &SYSETH_CAPABILITIES_RECORD::aulCapability);
}

// ---------------------------------------------------------------------------
// The older interface

void openethernet(openethernet_struct* p) {
  // Works by number but still needs the MAC, which the raw open compares with the adapter's own.
  // It makes no entry in the handle table.
  p->Result = IsAdapterNumber(p->iAdapter) && p->pbyMac != nullptr
                  ? OldResult(SysEthernetRawOpen(static_cast<RTS_UI32>(p->iAdapter), p->pbyMac))
                  : ERR_FAILED;
}

void sendethframe(sendethframe_struct* p) {
  // Neither data pointer nor length is checked here; the raw send has to refuse bad lengths.
  p->Result = IsAdapterNumber(p->iAdapter)
                  ? OldResult(SysEthernetRawSend(static_cast<RTS_UI32>(p->iAdapter), p->pbyData, p->ulLength))
                  : ERR_FAILED;
}

void getethframe(getethframe_struct* p) {
  const RTS_UI8* frame = nullptr;
  RTS_UI32 length = 0;
  // The output pointers are checked before the receive, so a call with a null pointer does not
  // take a frame from the queue. On failure the outputs keep their old values.
  if (!IsAdapterNumber(p->iAdapter) || p->ppbyFrame == nullptr || p->pulLength == nullptr ||
      SysEthernetRawReceive(static_cast<RTS_UI32>(p->iAdapter), &frame, &length) != ERR_OK) {
    p->Result = ERR_FAILED;
    return;
  }
  *p->ppbyFrame = const_cast<RTS_UI8*>(frame);
  *p->pulLength = length;
  p->Result = ERR_OK;
}

void sendIPethframe(sendipethframe_struct* p) { p->Result = ERR_NOT_IMPLEMENTED; }
void getIPethframe(getipethframe_struct* p) { p->Result = ERR_NOT_IMPLEMENTED; }

void closeethernet(closeethernet_struct* p) {
  if (!IsAdapterNumber(p->iAdapter)) {
    p->Result = ERR_FAILED;
    return;
  }
  // The result is dropped on purpose of the interface: closing an adapter that is not open still
  // answers ERR_OK, unlike SysEthernetAdapterClose.
  SysEthernetRawClose(static_cast<RTS_UI32>(p->iAdapter));
  p->Result = ERR_OK;
}

void getnumberofadapters(getnumberofadapters_struct* p) {
  if (p->piCount == nullptr) {
    p->Result = ERR_PARAMETER;
    return;
  }
  *p->piCount = SysEthernetRawCount();
  p->Result = ERR_OK;
}

void getadapterinfo(getadapterinfo_struct* p) {
  // Takes an index from 0, while the other older calls take numbers from 1: index 1 describes
  // adapter 2.
  if (p->iAdapterIndex < 0 || p->iAdapterIndex >= static_cast<RTS_I32>(SYSETH_MAX_ADAPTERS)) {
    p->Result = ERR_FAILED;
    return;
  }
  // Each output is optional and skipped when null. Both texts share ulTextSize as their limit, and
  // a size of 0 writes nothing.
  for (char* text : {p->pszName, p->pszDescription})
    if (text != nullptr && p->ulTextSize > 0) CMUtlSafeStrCpy(text, p->ulTextSize, SYSETH_ADAPTER_TEXT);
  if (p->pulMacSize != nullptr) *p->pulMacSize = SYSETH_MAC_SIZE;
  // An adapter that was never started answers a zero MAC, and the call still succeeds.
  if (p->pbyMac != nullptr && !SysEthernetRawMac(static_cast<RTS_UI32>(p->iAdapterIndex) + 1, p->pbyMac))
    memset(p->pbyMac, 0, SYSETH_MAC_SIZE);
  p->Result = ERR_OK;
}

}  // extern "C"
