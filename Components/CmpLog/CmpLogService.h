// The log online service (service group SG_LOG): recent entries of a logger,
// the names of components and the names of the loggers, for sessions with the
// read right on "Device.Logger".
#pragma once

#include "CmpBinTagUtil.h"
#include "CmpLog.h"

// Services of group SG_LOG.
#define LOG_SRV_READ_ENTRIES 1u
#define LOG_SRV_COMPONENT_NAMES 2u
#define LOG_SRV_LOGGER_NAMES 3u

#define LOG_USERMGR_OBJECT "Device.Logger"

// An entry of LOG_SRV_READ_ENTRIES is written only while this many bytes are
// free.
#define LOG_SRV_ENTRY_ROOM 184u

#ifdef __cplusplus
extern "C" {
#endif

// The handler of group SG_LOG (SERVICE_HANDLER of the dispatcher):
// ERR_PARAMETER when the request holds less than its header's content size,
// ERR_L7_UNKNOWNCMD for an unknown service, otherwise the request is answered
// and finished (ERR_OK).
RTS_RESULT LogSrvHandler(RTS_UI32 ulChannelId, const SERVICE_HEADER* pHeader, RTS_UI8* pbyRequest,
                         RTS_UI32 ulRequestSize, RTS_UI8* pbyReply, RTS_UI32 ulReplySize);

#ifdef __cplusplus
}
#endif
