// The online Ethernet service (service group SG_ETHERNET), registered with
// the dispatcher at CH_INIT2: the list of the device's network adapters and
// the list of its raw adapters.
#include <string.h>

#include "CMUtils.h"
#include "CmpSrv.h"
#include "SysEthernetInternal.h"

namespace {

// Tags of requests and replies.
constexpr RTS_UI32 kTagStatus = 1;           // u16
constexpr RTS_UI32 kTagAdapter = 0x11;       // one SYSETH_ADAPTER_RECORD
constexpr RTS_UI32 kTagAdapterIndex = 0x12;  // request: first index to list; reply: the index to go on from
constexpr RTS_UI32 kTagRawAdapter = 0x81;    // parent: one raw adapter
constexpr RTS_UI32 kTagRawName = 2;          // text
constexpr RTS_UI32 kTagRawDescription = 3;   // text
constexpr RTS_UI32 kTagRawMac = 4;           // SYSETH_MAC_SIZE bytes
// An adapter's tag is written only while this much room is left in the reply,
// so that the index to go on from and the status still fit behind it.
constexpr RTS_UI32 kRoomForAnAdapter = 1094;

PF_SYSETH_NEXT_NETWORK_ADAPTER s_nextNetworkAdapter = SysEthernetNextNetworkAdapter;

// The first adapter index the request asks for: its data tag
// kTagAdapterIndex, else 0.
RTS_RESULT FirstIndex(BTAG_READER* r, RTS_UI32* pulFirst) {
  *pulFirst = 0;
  RTS_UI32 id = 0;
  RTS_RESULT result = ERR_OK;
  while (SrvReaderEnter(r, &id, &result)) {
    RTS_UI32 isData = 0;
    BTagReaderIsDataTag(r, &isData);
    if (isData && id == kTagAdapterIndex) {
      const RTS_UI8* content = nullptr;
      RTS_UI32 size = 0;
      if ((result = SrvReaderContent(r, &content, &size)) != ERR_OK) return result;
      if (size < sizeof *pulFirst) return ERR_PARAMETER;
      memcpy(pulFirst, content, sizeof *pulFirst);
    }
    if ((result = SrvReaderLeave(r)) != ERR_OK) return result;
  }
  return result;
}

RTS_RESULT NetworkAdapters(SRV_REQUEST& rq) {
  RTS_UI32 first = 0;
  RTS_RESULT result = FirstIndex(&rq.reader, &first);
  if (result != ERR_OK) return result;
  SrvReplyWriter out(&rq.writer);
  void* cursor = nullptr;
  SYSETH_ADAPTER_RECORD record;
  result = s_nextNetworkAdapter(&cursor, &record);
  RTS_RESULT status = result == ERR_NOT_IMPLEMENTED ? ERR_NOT_IMPLEMENTED : result == ERR_OK ? ERR_OK : ERR_FAILED;
  for (; result == ERR_OK; result = s_nextNetworkAdapter(&cursor, &record)) {
    if (record.ulIndex < first) continue;
    if (BTagWriterGetAvailableSize(&rq.writer) < kRoomForAnAdapter) {
      out.U32(kTagAdapterIndex, record.ulIndex);
      status = ERR_ENTRIES_REMAINING;
      break;
    }
    out.Blob(kTagAdapter, &record, sizeof record);
  }
  if (status == ERR_OK && result != ERR_NO_MORE_ENTRIES) status = ERR_FAILED;
  out.U16(kTagStatus, status);
  if (out.result() != ERR_OK) return out.result();
  return ServerRequestFinish(&rq);
}

RTS_RESULT RawAdapters(SRV_REQUEST& rq) {
  SrvReplyWriter out(&rq.writer);
  for (RTS_UI32 number = 1; number <= SYSETH_MAX_ADAPTERS; ++number) {
    RTS_UI8 mac[SYSETH_MAC_SIZE];
    if (!SysEthernetRawMac(number, mac)) continue;
    out.Begin(kTagRawAdapter)
        .Blob(kTagRawMac, mac, sizeof mac)
        .Text(kTagRawName, SYSETH_ADAPTER_TEXT)
        .Text(kTagRawDescription, SYSETH_ADAPTER_TEXT)
        .End(kTagRawAdapter);
  }
  if (out.result() != ERR_OK) return out.result();
  return ServerRequestFinish(&rq);
}

}  // namespace

void SysEthernetSetNetworkAdaptersForTests(PF_SYSETH_NEXT_NETWORK_ADAPTER pfNext) {
  s_nextNetworkAdapter = pfNext != nullptr ? pfNext : SysEthernetNextNetworkAdapter;
}

RTS_RESULT SysEthernetServiceRegister(void) {
  const RTS_RESULT result = ServerRegisterServiceHandler(SG_ETHERNET, SysEthernetServiceHandler);
  // A runtime without the dispatcher offers no online services.
  return result == ERR_NOT_INITIALISED ? ERR_OK : result;
}

RTS_RESULT SysEthernetServiceUnregister(void) {
  ServerUnregisterServiceHandler(SG_ETHERNET, SysEthernetServiceHandler);
  return ERR_OK;
}

extern "C" {

RTS_RESULT SysEthernetServiceHandler(RTS_UI32 ulChannelId, const SERVICE_HEADER* pHeader, RTS_UI8* pbyRequest,
                                     RTS_UI32 ulRequestSize, RTS_UI8* pbyReply, RTS_UI32 ulReplySize) {
  if (pHeader == nullptr) return ERR_PARAMETER;
  const RTS_UI32 serviceId = pHeader->usServiceId;
  if (serviceId != SYSETH_SRV_NETWORK_ADAPTERS && serviceId != SYSETH_SRV_RAW_ADAPTERS) return ERR_L7_UNKNOWNCMD;
  if (ulReplySize < pHeader->ulContentSize) return ERR_PARAMETER;
  SRV_REQUEST rq;
  const RTS_RESULT result =
      ServerRequestBegin(&rq, ulChannelId, pHeader, pbyRequest, ulRequestSize, pbyReply, ulReplySize);
  if (result != ERR_OK) return result;
  return serviceId == SYSETH_SRV_NETWORK_ADAPTERS ? NetworkAdapters(rq) : RawAdapters(rq);
}

}  // extern "C"
