// What the name service client's own files and tests share.
#pragma once

#include "CmpNameServiceClient.h"

// Kinds of request.
#define NSCLIENT_KIND_BY_NAME 0u
#define NSCLIENT_KIND_BY_ADDRESS 1u
#define NSCLIENT_KIND_ALL 2u
// Like NSCLIENT_KIND_BY_ADDRESS, but reports the target's address instead
// of the answer's sender; no operation creates it.
#define NSCLIENT_KIND_BY_ADDRESS_AS_TARGET 3u

// One open request, in the fixed list (a removed entry is replaced by the
// last one), under the client lock.
struct NSCLIENT_REQUEST {
  RTS_UI32 ulRequestId;
  void* pUser;
  RTS_UI32 ulCreated;  // ms
  RTS_UI32 ulKind;     // NSCLIENT_KIND_*
  PFNSRESOLVECALLBACK pfCallback;
  PFNSRESOLVECALLBACK2 pfCallback2;
  PFNSRESOLVECALLBACK3 pfCallback3;
  RTS_UI32 ulTimeoutMs;
  NODEADDRESS target;  // the node asked (NSCLIENT_KIND_BY_ADDRESS and _AS_TARGET)
  RTS_UI32 bFirstAnswer;
  // Calls of the request's callback running outside the lock: the request
  // does not time out meanwhile, so that no call follows the last one.
  RTS_UI32 ulCallsRunning;
};

// An answer that passed the checks, its fields read; the texts point into
// the answer.
struct NSCLIENT_ANSWER {
  RTS_UI16 usVersion;  // NS_VERSION_101, _102, _103 or _400
  RTS_UI32 ulRequestId;
  RTS_UI32 ulDeviceId;
  RTS_UI16 usChannels;
  RTS_UI8 byByteOrder;
  RTS_UI8 byRelativeLength;
  RTS_UI16 usParentWords;
  const RTS_UI8* pParent;  // 2 * usParentWords bytes
  RTS_UI16 usNodeNameLength, usDeviceNameLength, usVendorNameLength;
  const RTS_UI8* pNodeName;  // UTF-16LE, terminator included
  const RTS_UI8* pDeviceName;
  const RTS_UI8* pVendorName;  // null before NS_VERSION_102
  RTS_UI32 ulDeviceType, ulDeviceVersion;
  RTS_UI32 ulCommunicationMode;
  RTS_UI8 bySerialLength;
  const RTS_UI8* pSerial;  // null before NS_VERSION_400
  RTS_UI8 byVendorDataLength;
  const RTS_UI8* pVendorData;
  RTS_UI8 byInterfaceType;
};

// Checks an answer (pData, ulSize: the service's payload) and reads its
// fields: ERR_OK, ERR_NET_PACKET_TOO_SHORT, ERR_NET_SERVICE_NOT_HANDLED (not
// an answer) or ERR_NET_UNSUPPORTED_VERSION. The versions NS_VERSION_ALIAS_102
// and NS_VERSION_ALIAS_103 are read as NS_VERSION_102 and NS_VERSION_103.
RTS_RESULT NSClientReadAnswer(const RTS_UI8* pData, RTS_UI32 ulSize, NSCLIENT_ANSWER* pAnswer);
// Writes the record of callback form 1, 2 or 3 for an answer into pRecord
// (NSCLIENT_MAX_RECORD_SIZE bytes, 4-aligned); its size.
RTS_UI32 NSClientWriteRecord(const NSCLIENT_ANSWER& answer, int iForm, RTS_UI8* pRecord);

// The client's clock (SysTimeGetMs); tests put a clock of their own in place.
extern RTS_UI32 (*g_pfNSClientGetMs)(void);

// For tests, which read and change the list while no other task works on
// it: the number of open requests and the entry at an index (null outside
// the list), and removal by index as the client does it.
RTS_I32 NSClientRequestCount(void);
NSCLIENT_REQUEST* NSClientRequestAt(RTS_I32 iIndex);
void NSClientRemoveRequestAt(RTS_I32 iIndex);
// The default timeout of a request in ms.
RTS_UI32 NSClientDefaultTimeout(void);

// Stage work, called by the hook.
RTS_RESULT NSClientInit2(void);
RTS_RESULT NSClientCommCycle(void);
RTS_RESULT NSClientExit3(void);
RTS_RESULT NSClientExit2(void);
