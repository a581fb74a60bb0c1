// The network adapters for the online Ethernet service, from the socket
// component's adapter list, as records of the service's layout.
#include <string.h>

#include "CMUtils.h"
#include "SysEthernetInternal.h"
#include "SysSocket.h"

namespace {

// Walks the socket component's adapter list one entry per call and turns the entry found into a
// record of fixed layout. The cursor carries the position: null asks for the first entry, and
// afterwards it holds the entry from which the next one is fetched. Names are copied into cleared,
// bounded arrays, so a missing name reads as empty.
void CopyName(RTS_WCHAR (&dest)[SYSETH_ADAPTER_NAME_CHARS], const RTS_WCHAR* src) {
  memset(dest, 0, sizeof dest);
  if (src != nullptr) CMUtlWStrCpy(dest, SYSETH_ADAPTER_NAME_CHARS, src);
}

void Fill(const SOCKET_ADAPTER_INFO& info, SYSETH_ADAPTER_RECORD* r) {
  // The service copies the whole record into its reply as bytes, so anything not set below has to
  // be zero.
  memset(r, 0, sizeof *r);
  r->ulSize = SYSETH_ADAPTER_RECORD_SIZE;
  r->ulVersion = info.ulVersion;
  r->ulIndex = info.ulAdapterIndex;
  r->ulReserved = info.ulReserved;
  CopyName(r->wszName, info.pwszName);
  CopyName(r->wszDescription, info.pwszDescription);
  memcpy(r->abyMac, info.byMac, SYSETH_MAC_SIZE);
  r->usType = info.usType;
  r->ulFlags = info.ulFlags;
  r->ulIpAddress = info.ulIpAddr;
  r->ulNetMask = info.ulNetMask;
  r->ulFurther = info.ulFurther1;
}

}  // namespace

RTS_RESULT SysEthernetNextNetworkAdapter(void** ppCursor, SYSETH_ADAPTER_RECORD* pRecord) {
  if (ppCursor == nullptr || pRecord == nullptr) return ERR_PARAMETER;
  RTS_RESULT result = ERR_FAILED;
  SOCKET_ADAPTER_INFO* info = *ppCursor == nullptr
                                  ? SysSockGetFirstAdapterInfo(&result)
                                  : SysSockGetNextAdapterInfo(static_cast<SOCKET_ADAPTER_INFO*>(*ppCursor), &result);
  // A missing entry must never count as success, since the record is not filled then; ERR_OK
  // becomes ERR_FAILED and other results pass unchanged, with the cursor left as it was.
  if (info == nullptr) return result == ERR_OK ? ERR_FAILED : result;
  *ppCursor = info;
  Fill(*info, pRecord);
  return ERR_OK;
}
