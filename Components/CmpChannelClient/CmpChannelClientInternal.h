// What the channel client's own files and tests share.
#pragma once

#include "CmpChannelClient.h"

// An open under way or answered but not yet collected; in a circular list
// of its own, under the component lock.
typedef struct CHANNEL_OPEN_REQUEST_S {
  RTS_UI32 ulRequestHandle;     // the id of the first open request: the caller's handle
  RTS_UI32 ulCurrentRequestId;  // the id of the last open request sent
  RTS_UI32 ulPeerType;          // AT_ABSOLUTE or AT_RELATIVE
  RTS_UI16 usPeerRelativeOffset;
  RTS_UI16 usPeerLength;  // in words
  RTS_UI16 ausPeer[MAX_NODEADDR_LEN];
  RTS_UI32 ulSendTime;  // ms, of the last open request sent
  RTS_UI32 ulRetries;
  RTS_UI32 ulState;     // ERR_CALL_AGAIN pending, ERR_OK open, else the failure
  RTS_UI8 byKind;       // L4_META_OPEN_REQUEST
  RTS_UI32 ulCapacity;  // asked for; once open the capacity granted
  RTS_UI16 usChannelHandle;
  RTS_UI8 byResponseFlags;
  RTS_UI32 ulDecidedTime;  // ms, when the state became final
  struct CHANNEL_OPEN_REQUEST_S* pNext;
  struct CHANNEL_OPEN_REQUEST_S* pPrev;
} CHANNEL_OPEN_REQUEST;

// One client channel, at the head of the heap block that also holds its
// channel buffer; in a circular list of its own, under the component lock.
typedef struct CHANNEL_CLIENT_ENTRY_S {
  RTS_UI32 ulRequestId;  // of the open that created it
  RTS_UI16 usChannelHandle;
  RTS_UI16 usReferences;
  RTS_UI8 bClosing;
  // The user holds a reference: from the successful open result until its
  // close, which gives it up exactly once.
  RTS_UI8 bUserReference;
  CHANNEL_BUFFER* pChannel;  // the bytes that follow the entry
  NETCLIENT_REPLY_HANDLER* pHandler;
  struct CHANNEL_CLIENT_ENTRY_S* pNext;
  struct CHANNEL_CLIENT_ENTRY_S* pPrev;
} CHANNEL_CLIENT_ENTRY;

// Where the channel buffer starts behind its entry.
#define NETCLIENT_ENTRY_SPACE \
  ((sizeof(CHANNEL_CLIENT_ENTRY) + alignof(CHANNEL_BUFFER) - 1) / alignof(CHANNEL_BUFFER) * alignof(CHANNEL_BUFFER))

// Stage work, called by the hook.
RTS_RESULT NetClientInit2(void);
RTS_RESULT NetClientCommCycle(void);
RTS_RESULT NetClientExit3(void);
RTS_RESULT NetClientExit2(void);

// For tests, which read and change the records while no other task works on
// them: the request of a handle or current id, the channel of a handle (null
// when none), and the number of listed requests and channels.
CHANNEL_OPEN_REQUEST* NetClientRequestOf(RTS_UI32 ulRequestHandle);
CHANNEL_CLIENT_ENTRY* NetClientEntryOf(RTS_UI16 usChannelHandle);
RTS_UI32 NetClientRequestCount(void);
RTS_UI32 NetClientChannelCount(void);
// The handle the next channel is offered (it takes the next free one from
// there on).
void NetClientSetNextHandle(RTS_UI16 usHandle);
