// The name service client: the request list, the requests, the answers and
// the timeouts.
//
// The client lock guards the list and the request id counter. It is held
// for list changes only, never while a request is sent (this node's own
// server may answer inside the send) or a callback runs. A request whose
// callback runs for an answer that does not end it counts that call, and
// does not time out before the call returned, so that its last call is its
// last.
#include <stdarg.h>
#include <string.h>

#include <atomic>

#include "CMUtils.h"
#include "CmpLog.h"
#include "CmpNameServiceClientInternal.h"
#include "CmpNameServiceServer.h"
#include "CmpSettings.h"
#include "SysSem.h"
#include "SysTime.h"

RTS_UI32 (*g_pfNSClientGetMs)(void) = SysTimeGetMs;

namespace {

struct ClientState {
  std::atomic<RTS_HANDLE> hLock{RTS_INVALID_HANDLE};
  NSCLIENT_REQUEST requests[NSCLIENT_MAX_REQUESTS] = {};
  RTS_I32 iCount = 0;
  RTS_UI32 ulNextRequestId = 0;
  RTS_UI32 ulDefaultTimeoutMs = NSCLIENT_DEFAULT_SCAN_TIME_S * 1000u;
};
ClientState s;

RTS_UI32 Now() { return g_pfNSClientGetMs(); }

RTS_HANDLE Lock() { return s.hLock.load(std::memory_order_acquire); }

// What a callback call needs, taken out of the request under the lock.
struct Call {
  PFNSRESOLVECALLBACK pf1 = nullptr;
  PFNSRESOLVECALLBACK2 pf2 = nullptr;
  PFNSRESOLVECALLBACK3 pf3 = nullptr;
  void* pUser = nullptr;

  explicit Call(const NSCLIENT_REQUEST& r)
      : pf1(r.pfCallback), pf2(r.pfCallback2), pf3(r.pfCallback3), pUser(r.pUser) {}
  int Form() const { return pf3 ? 3 : pf2 ? 2 : pf1 ? 1 : 0; }
  // The call of the highest form given, with the record of that form.
  void Answer(RTS_RESULT result, const NODEADDRESS& address, const void* pRecord, RTS_UI16 usVersion,
              RTS_UI8 byInterfaceType, RTS_UI32 bLast) const {
    if (pf3) pf3(result, address, static_cast<const NSNODEINFO3*>(pRecord), usVersion, byInterfaceType, pUser, bLast);
    else if (pf2) pf2(result, address, static_cast<const NSNODEINFO2*>(pRecord), usVersion, pUser, bLast);
    else if (pf1) pf1(result, address, static_cast<const NSNODEINFO*>(pRecord), usVersion, pUser, bLast);
  }
  void Timeout() const { Answer(ERR_TIMEOUT, NODEADDRESS{}, nullptr, 0, 0, 1); }
};

// The index of the request with that id, under the lock; -1 when none.
RTS_I32 IndexOf(RTS_UI32 ulRequestId) {
  for (RTS_I32 i = 0; i < s.iCount; i++)
    if (s.requests[i].ulRequestId == ulRequestId) return i;
  return -1;
}

// Under the lock: the entry leaves the list, the last one takes its place.
void RemoveAt(RTS_I32 iIndex) {
  if (iIndex < 0) {
    LogAdd(STD_LOGGER, CMPID_CmpNameServiceClient, LOG_ERROR, ERR_OK, 0,
           "Invalid index into the request list in <file>%s</file> (<line>%d</line>)", __FILE_NAME__, __LINE__);
    return;
  }
  if (iIndex >= s.iCount) {
    LogAdd(STD_LOGGER, CMPID_CmpNameServiceClient, LOG_ERROR, ERR_OK, 0,
           "Invalid index into the request list: tried to access index %d from %d", static_cast<int>(iIndex),
           static_cast<int>(s.iCount));
    return;
  }
  s.requests[iIndex] = s.requests[s.iCount - 1];
  s.requests[s.iCount - 1] = {};
  s.iCount--;
}

// A new request of that kind in the list: ERR_OK with its id,
// ERR_NS_REQUEST_LIST_FULL.
RTS_RESULT AddRequest(NSCLIENT_REQUEST request, RTS_UI32* pulRequestId) {
  SysSemScope lock(Lock());
  if (s.iCount >= NSCLIENT_MAX_REQUESTS) return ERR_NS_REQUEST_LIST_FULL;
  request.ulRequestId = s.ulNextRequestId++;
  request.ulCreated = Now();
  request.ulCallsRunning = 0;
  s.requests[s.iCount++] = request;
  *pulRequestId = request.ulRequestId;
  return ERR_OK;
}

// A request that could not be sent leaves the list again, without a call.
void Withdraw(RTS_UI32 ulRequestId) {
  SysSemScope lock(Lock());
  const RTS_I32 i = IndexOf(ulRequestId);
  if (i >= 0) RemoveAt(i);
}

NSCLIENT_REQUEST NewRequest(RTS_UI32 ulKind, RTS_UI32 ulTimeoutMs, void* pUser, PFNSRESOLVECALLBACK pf1,
                            PFNSRESOLVECALLBACK2 pf2, PFNSRESOLVECALLBACK3 pf3) {
  NSCLIENT_REQUEST r = {};
  r.ulKind = ulKind;
  r.ulTimeoutMs = ulTimeoutMs != 0 ? ulTimeoutMs : s.ulDefaultTimeoutMs;
  r.pUser = pUser;
  r.pfCallback = pf1;
  r.pfCallback2 = pf2;
  r.pfCallback3 = pf3;
  return r;
}

// The request's header; the request id is filled in when the request is
// listed.
void WriteHeader(RTS_UI8* p, RTS_UI16 usType) {
  NSWriteU16(p + NS_OFS_PACKAGE_TYPE, usType);
  NSWriteU16(p + NS_OFS_VERSION, NS_VERSION_400);
  NSWriteU32(p + NS_OFS_REQUEST_ID, 0);
}

// Lists the request and sends the packet (its request id filled in) to the
// receiver through router instance 0.
RTS_RESULT ListAndSend(RTS_HANDLE hRouter, const NSCLIENT_REQUEST& request, ROUTER_ADDRESS receiver, RTS_UI8* pPacket,
                       RTS_UI32 ulSize) {
  RTS_UI32 requestId = 0;
  const RTS_RESULT listed = AddRequest(request, &requestId);
  if (listed != ERR_OK) return listed;
  NSWriteU32(pPacket + NS_OFS_REQUEST_ID, requestId);
  const RTS_RESULT sent =
      RouterSend(hRouter, receiver, ROUTER_SERVICE_NAME_REQUEST, 0, ROUTER_DEFAULT_PRIORITY, pPacket, ulSize, 1);
  if (sent != ERR_OK) Withdraw(requestId);
  return sent;
}

// Router instance 0 and the payload a request may have there; false when
// there is none.
bool RequestRoute(RTS_HANDLE* phRouter, RTS_UI16* pusMaxPayload) {
  return RouterGetInstanceByName(nullptr, phRouter) == ERR_OK &&
         RouterGetMaxBlockSize(*phRouter, NSCLIENT_REQUEST_ADDRESS_WORDS, pusMaxPayload) == ERR_OK;
}

RTS_RESULT CheckCall(PFNSRESOLVECALLBACK pf1, PFNSRESOLVECALLBACK2 pf2, PFNSRESOLVECALLBACK3 pf3) {
  if (Lock() == RTS_INVALID_HANDLE) return ERR_NOT_INITIALISED;
  return (pf1 || pf2 || pf3) ? ERR_OK : ERR_PARAMETER;
}

const ROUTER_ADDRESS kBroadcast = {AT_ABSOLUTE, 0, 0, nullptr};

// The immediate answer for this node: a record of version 0x101 with every
// field 0, with the node's own address.
void AnswerOwnNode(const Call& call, const NODEADDRESS& own) {
  RTS_UI8 packet[NS101_FIXED_SIZE + 4] = {};
  NSWriteU16(packet + NS_OFS_PACKAGE_TYPE, NS_PACKAGE_NODE_INFO);
  NSWriteU16(packet + NS_OFS_VERSION, NS_VERSION_101);
  NSCLIENT_ANSWER answer = {};
  if (NSClientReadAnswer(packet, sizeof packet, &answer) != ERR_OK) return;
  alignas(8) RTS_UI8 record[NSCLIENT_MAX_RECORD_SIZE];
  NSClientWriteRecord(answer, call.Form(), record);
  call.Answer(ERR_OK, own, record, NS_VERSION_101, 0, 1);
}

}  // namespace

extern "C" {

RTS_RESULT NSResolveByName(const RTS_WCHAR* pwszNodeName, RTS_UI32 ulTimeoutMs, RTS_UI32 bFirstAnswer, void* pUser,
                           PFNSRESOLVECALLBACK pfCallback, PFNSRESOLVECALLBACK2 pfCallback2,
                           PFNSRESOLVECALLBACK3 pfCallback3) {
  const RTS_RESULT usable = CheckCall(pfCallback, pfCallback2, pfCallback3);
  if (usable != ERR_OK) return usable;
  if (pwszNodeName == nullptr) return ERR_PARAMETER;
  RTS_HANDLE hRouter = nullptr;
  RTS_UI16 maxPayload = 0;
  if (!RequestRoute(&hRouter, &maxPayload)) return ERR_FAILED;
  RTS_UI8 packet[ROUTER_MAX_PACKET_SIZE];
  const RTS_UI32 room = maxPayload < sizeof packet ? maxPayload : sizeof packet;
  // The name and its terminator must fit behind the header.
  RTS_UI32 at = NS_OFS_REQUESTED_NAME;
  for (const RTS_WCHAR* c = pwszNodeName;; c++) {
    if (at + 2 > room) return ERR_FAILED;
    NSWriteU16(packet + at, *c);
    at += 2;
    if (*c == 0) break;
  }
  WriteHeader(packet, NS_PACKAGE_RESOLVE_NAME);
  NSCLIENT_REQUEST request =
      NewRequest(NSCLIENT_KIND_BY_NAME, ulTimeoutMs, pUser, pfCallback, pfCallback2, pfCallback3);
  request.bFirstAnswer = bFirstAnswer != 0;
  return ListAndSend(hRouter, request, kBroadcast, packet, at);
}

RTS_RESULT NSResolveByNameForm1(const RTS_WCHAR* pwszNodeName, PFNSRESOLVECALLBACK pfCallback, void* pUser) {
  return NSResolveByName(pwszNodeName, 0, 0, pUser, pfCallback, nullptr, nullptr);
}

RTS_RESULT NSResolveByNameForm3(const RTS_WCHAR* pwszNodeName, RTS_UI32 ulTimeoutMs, RTS_UI32 bFirstAnswer, void* pUser,
                                PFNSRESOLVECALLBACK3 pfCallback) {
  return NSResolveByName(pwszNodeName, ulTimeoutMs, bFirstAnswer, pUser, nullptr, nullptr, pfCallback);
}

RTS_RESULT NSResolveAll(RTS_UI32 ulTimeoutMs, void* pUser, PFNSRESOLVECALLBACK pfCallback,
                        PFNSRESOLVECALLBACK2 pfCallback2, PFNSRESOLVECALLBACK3 pfCallback3) {
  const RTS_RESULT usable = CheckCall(pfCallback, pfCallback2, pfCallback3);
  if (usable != ERR_OK) return usable;
  RTS_HANDLE hRouter = nullptr;
  RTS_UI16 maxPayload = 0;
  if (!RequestRoute(&hRouter, &maxPayload) || maxPayload < NS_HEADER_SIZE) return ERR_FAILED;
  RTS_UI8 packet[NS_HEADER_SIZE];
  WriteHeader(packet, NS_PACKAGE_IDENTIFY);
  return ListAndSend(hRouter, NewRequest(NSCLIENT_KIND_ALL, ulTimeoutMs, pUser, pfCallback, pfCallback2, pfCallback3),
                     kBroadcast, packet, sizeof packet);
}

RTS_RESULT NSResolveAllForm1(RTS_UI32 ulTimeoutMs, void* pUser, PFNSRESOLVECALLBACK pfCallback) {
  return NSResolveAll(ulTimeoutMs, pUser, pfCallback, nullptr, nullptr);
}

RTS_RESULT NSResolveAllForm2(RTS_UI32 ulTimeoutMs, void* pUser, PFNSRESOLVECALLBACK2 pfCallback) {
  return NSResolveAll(ulTimeoutMs, pUser, nullptr, pfCallback, nullptr);
}

RTS_RESULT NSResolveAllForm3(RTS_UI32 ulTimeoutMs, void* pUser, PFNSRESOLVECALLBACK3 pfCallback) {
  return NSResolveAll(ulTimeoutMs, pUser, nullptr, nullptr, pfCallback);
}

RTS_RESULT NSResolveByAddress(RTS_UI8 byInterfaceType, RTS_UI8 byFlags, RTS_UI8 bySignificantBits,
                              const NET_ADDRESS* pDriverAddress, RTS_UI32 ulTimeoutMs, void* pUser,
                              PFNSRESOLVECALLBACK pfCallback, PFNSRESOLVECALLBACK2 pfCallback2,
                              PFNSRESOLVECALLBACK3 pfCallback3) {
  const RTS_RESULT usable = CheckCall(pfCallback, pfCallback2, pfCallback3);
  if (usable != ERR_OK) return usable;
  NET_ADDRESS driver = {};
  if (pDriverAddress != nullptr) {
    driver = *pDriverAddress;
    if (driver.nLength == 0) {
      const RTS_UI32 bytes = (bySignificantBits + 7u) / 8u;
      driver.nLength = bytes < MAX_NETADDR_LEN ? bytes : MAX_NETADDR_LEN;
    }
  }
  NSCLIENT_REQUEST request =
      NewRequest(NSCLIENT_KIND_BY_ADDRESS, ulTimeoutMs, pUser, pfCallback, pfCallback2, pfCallback3);
  if (RouterBuildNodeAddress(byInterfaceType, bySignificantBits, pDriverAddress ? &driver : nullptr, &request.target) !=
          ERR_OK ||
      request.target.nLength > MAX_NODEADDR_LEN)
    return ERR_FAILED;
  if (byInterfaceType == 0 && (byFlags & NSCLIENT_FLAG_OWN_NODE)) {
    AnswerOwnNode(Call(request), request.target);
    return ERR_OK;
  }
  RTS_HANDLE hRouter = nullptr;
  RTS_UI16 maxPayload = 0;
  if (!RequestRoute(&hRouter, &maxPayload) || maxPayload < NS_HEADER_SIZE) return ERR_FAILED;
  RTS_UI8 packet[NS_HEADER_SIZE];
  WriteHeader(packet, NS_PACKAGE_IDENTIFY);
  const ROUTER_ADDRESS to = {AT_ABSOLUTE, 0, request.target.nLength, request.target.address};
  return ListAndSend(hRouter, request, to, packet, sizeof packet);
}

RTS_RESULT NSSetRequestTimeout(RTS_UI32 ulTimeoutMs, void* pUser) {
  if (Lock() == RTS_INVALID_HANDLE) return ERR_NOT_INITIALISED;
  SysSemScope lock(Lock());
  for (RTS_I32 i = 0; i < s.iCount; i++) {
    NSCLIENT_REQUEST& r = s.requests[i];
    if (r.pUser != pUser) continue;
    r.ulCreated = Now();
    r.ulTimeoutMs = ulTimeoutMs;
    return ERR_OK;
  }
  return ERR_NO_OBJECT;
}

RTS_RESULT NSClientHandleData(RTS_HANDLE, RTS_UI32 ulInterface, RTS_UI8 byServiceId, RTS_UI8, ROUTER_ADDRESS sender,
                              ROUTER_ADDRESS, const RTS_UI8* pData, RTS_UI32 ulSize, RTS_UI16) {
  if (byServiceId != ROUTER_SERVICE_NAME_ANSWER) return ERR_NET_SERVICE_NOT_HANDLED;
  NSCLIENT_ANSWER answer = {};
  const RTS_RESULT valid = NSClientReadAnswer(pData, ulSize, &answer);
  if (valid != ERR_OK) return valid;
  if (Lock() == RTS_INVALID_HANDLE) return ERR_OK;

  bool ends = false;
  NSCLIENT_REQUEST request = {};
  {
    SysSemScope lock(Lock());
    const RTS_I32 i = IndexOf(answer.ulRequestId);
    if (i < 0) return ERR_OK;
    request = s.requests[i];
    switch (request.ulKind) {
      case NSCLIENT_KIND_BY_NAME:
        ends = request.bFirstAnswer != 0;
        break;
      case NSCLIENT_KIND_BY_ADDRESS:
      case NSCLIENT_KIND_BY_ADDRESS_AS_TARGET:
        ends = true;
        break;
      case NSCLIENT_KIND_ALL:
        break;
      default:
        LogAdd(STD_LOGGER, CMPID_CmpNameServiceClient, LOG_DEBUG, ERR_OK, 0,
               "Unhandled request type <type>%d</type> in <file>%s</file> (<line>%d</line>)",
               static_cast<int>(request.ulKind), __FILE_NAME__, __LINE__);
        return ERR_OK;
    }
    if (ends) RemoveAt(i);
    else s.requests[i].ulCallsRunning++;
  }

  NODEADDRESS from = {};
  from.nLength = sender.nLength <= MAX_NODEADDR_LEN ? sender.nLength : MAX_NODEADDR_LEN;
  if (from.nLength != 0 && sender.pAddress != nullptr) memcpy(from.address, sender.pAddress, 2 * from.nLength);
  const NODEADDRESS& reported = request.ulKind == NSCLIENT_KIND_BY_ADDRESS_AS_TARGET ? request.target : from;

  const Call call(request);
  const int form = call.Form();
  // Forms 2 and 3 of an answer that tells its parent relative to itself: the
  // parent is the sender's address without the relative part (the record is
  // written anew with these words, so a parent longer than the answer's
  // leaves its names as they are).
  if (form >= 2 && answer.usVersion > NS_VERSION_102 && answer.usParentWords != 0 && answer.byRelativeLength != 0) {
    const RTS_I32 words = static_cast<RTS_I32>(from.nLength) - answer.byRelativeLength;
    if (words >= 1 && words <= static_cast<RTS_I32>(MAX_NODEADDR_LEN) - 2) {
      answer.pParent = reinterpret_cast<const RTS_UI8*>(from.address);
      answer.usParentWords = static_cast<RTS_UI16>(words);
      answer.byRelativeLength = 0;
    }
  }
  RTS_UI8 type = 0;
  if (form == 3 && RouterGetInterfaceType(ulInterface, &type) != ERR_OK) type = 0;
  alignas(8) RTS_UI8 record[NSCLIENT_MAX_RECORD_SIZE];
  NSClientWriteRecord(answer, form, record);
  call.Answer(ERR_OK, reported, record, answer.usVersion, type, ends ? 1 : 0);

  if (!ends) {
    SysSemScope lock(Lock());
    const RTS_I32 i = IndexOf(request.ulRequestId);
    if (i >= 0 && s.requests[i].ulCallsRunning > 0) s.requests[i].ulCallsRunning--;
  }
  return form == 0 ? ERR_FAILED : ERR_OK;
}

}  // extern "C"

// ---- Stages and test access ----------------------------------------------------

RTS_RESULT NSClientInit2(void) {
  RTS_I32 seconds = NSCLIENT_DEFAULT_SCAN_TIME_S;
  SettgGetIntValue(NSCLIENT_SECTION, NSCLIENT_KEY_SCAN_TIME, &seconds, NSCLIENT_DEFAULT_SCAN_TIME_S, 0);
  if (seconds <= 0 || seconds > NSCLIENT_MAX_SCAN_TIME_S) seconds = NSCLIENT_DEFAULT_SCAN_TIME_S;
  RTS_RESULT result = ERR_OK;
  const RTS_HANDLE h = SysSemCreate(&result);
  if (h == RTS_INVALID_HANDLE || h == nullptr) return result != ERR_OK ? result : ERR_FAILED;
  {
    SysSemScope lock(h);
    for (NSCLIENT_REQUEST& r : s.requests) r = {};
    s.iCount = 0;
    s.ulNextRequestId = Now();
    s.ulDefaultTimeoutMs = static_cast<RTS_UI32>(seconds) * 1000u;
  }
  s.hLock.store(h, std::memory_order_release);
  return ERR_OK;
}

RTS_RESULT NSClientCommCycle(void) {
  if (Lock() == RTS_INVALID_HANDLE) return ERR_OK;
  NSCLIENT_REQUEST ended;
  {
    SysSemScope lock(Lock());
    const RTS_UI32 now = Now();
    RTS_I32 i = 0;
    while (i < s.iCount &&
           (s.requests[i].ulCallsRunning != 0 || now - s.requests[i].ulCreated <= s.requests[i].ulTimeoutMs))
      i++;
    if (i >= s.iCount) return ERR_OK;
    ended = s.requests[i];
    RemoveAt(i);
  }
  Call(ended).Timeout();
  return ERR_OK;
}

RTS_RESULT NSClientExit3(void) {
  if (Lock() == RTS_INVALID_HANDLE) return ERR_OK;
  SysSemScope lock(Lock());
  for (NSCLIENT_REQUEST& r : s.requests) r = {};
  s.iCount = 0;
  return ERR_OK;
}

RTS_RESULT NSClientExit2(void) {
  const RTS_HANDLE h = s.hLock.exchange(RTS_INVALID_HANDLE, std::memory_order_acq_rel);
  if (h != RTS_INVALID_HANDLE) SysSemDelete(h);
  return ERR_OK;
}

RTS_I32 NSClientRequestCount(void) {
  SysSemScope lock(Lock());
  return s.iCount;
}

NSCLIENT_REQUEST* NSClientRequestAt(RTS_I32 iIndex) {
  SysSemScope lock(Lock());
  return iIndex >= 0 && iIndex < s.iCount ? &s.requests[iIndex] : nullptr;
}

void NSClientRemoveRequestAt(RTS_I32 iIndex) {
  SysSemScope lock(Lock());
  RemoveAt(iIndex);
}

RTS_UI32 NSClientDefaultTimeout(void) { return s.ulDefaultTimeoutMs; }
