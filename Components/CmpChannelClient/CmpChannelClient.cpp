// The channel client's least form: no client channels.
#include "CmpChannelClient.h"

extern "C" {

RTS_RESULT NetClientGetChannel(ROUTER_ADDRESS, RTS_UI16, CHANNEL_BUFFER** ppChannel) {
  if (ppChannel != nullptr) *ppChannel = nullptr;
  return ERR_FAILED;
}

RTS_RESULT NetClientReleaseChannel(CHANNEL_BUFFER*) { return ERR_FAILED; }

void NetClientForEachChannel(PF_CHANNEL_FUNCTION, RTS_UI32) {}

RTS_RESULT NetClientDeliverReply(CHANNEL_BUFFER*, RTS_UI8*, RTS_UI32) { return ERR_OK; }

RTS_RESULT NetClientCloseChannelWithReason(CHANNEL_BUFFER*, RTS_UI16) { return ERR_FAILED; }

RTS_RESULT NetClientHandleMetaResponse(RTS_HANDLE, ROUTER_ADDRESS, RTS_UI8*, RTS_UI32 ulSize) {
  return ulSize < L4_META_MIN_SIZE ? ERR_FAILED : ERR_OK;
}

}  // extern "C"
