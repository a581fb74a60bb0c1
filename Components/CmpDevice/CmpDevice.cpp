// The device service's sessions: the session pool, creating, finding and
// removing sessions, the session check of the dispatcher, the time-out scan,
// the sessions of a closed channel, and the component's stage work.
#include "CmpDevice.h"

#include <string.h>

#include <atomic>

#include "CMUtils.h"
#include "CmpDeviceInternal.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpSessionInformation.h"
#include "CmpSettings.h"
#include "SysTime.h"

namespace {

constexpr const char* kComponentName = DEV_COMPONENT_NAME;
// Bounds the search for a free session id, so a generator that keeps repeating itself cannot hold
// the pool lock forever.
constexpr RTS_UI32 kIdDraws = 100;
// The channel server's event that a channel was closed, for the layers
// above it; its record begins with the u16 channel id.
constexpr EVENTID kEvtCloseChannelInternal = 0x10003u;
constexpr RTS_UI16 kCloseChannelVersion = 1;

// Memory for the first DEV_NUM_STATIC_SESSIONS sessions; DevCreateSession extends the pool when
// these blocks are used up.
alignas(8) RTS_UI8 s_sessionMemory[MEMPOOL_STATIC_SIZE(DEV_NUM_STATIC_SESSIONS, sizeof(DEVICE_SESSION))];
// Valid from DevInit3 to DevExit3. The functions that can be called from outside test it before
// they lock the pool.
RTS_HANDLE s_hPool = RTS_INVALID_HANDLE;
RTS_HANDLE s_hChannelClosed = RTS_INVALID_HANDLE;
RTS_UI32 s_lastScan = 0;
RTS_HANDLE s_hUserObject = RTS_INVALID_HANDLE;
RTS_HANDLE s_hManagementObject = RTS_INVALID_HANDLE;

// An event this component creates in DevInit2. A null failure text means that a failed creation is
// not logged.
struct OwnEvent {
  EVENTID id;
  bool iec;  // IEC callbacks allowed
  const char* failure;
  RTS_HANDLE handle;
};
OwnEvent s_events[] = {
    {EVT_DevOperationModeChanged, true, nullptr, RTS_INVALID_HANDLE},
    {EVT_DevResetOrigin, false, nullptr, RTS_INVALID_HANDLE},
    {EVT_DevResetOriginConfig, false, nullptr, RTS_INVALID_HANDLE},
    {EVT_DevInteractiveLogin, true, nullptr, RTS_INVALID_HANDLE},
    {EVT_DevBeforeCreateSession, false, "EVT_DevSBeforeCreateSession not created", RTS_INVALID_HANDLE},
    {EVT_DevSessionDeleted, true, "EVT_DevSSessionDeleted not created", RTS_INVALID_HANDLE},
};

// Start of a walk over the sessions in use. The caller must hold the pool lock for the whole walk,
// since another thread could otherwise free the block it stands on.
DEVICE_SESSION* First() { return static_cast<DEVICE_SESSION*>(MemPoolGetFirstUsedBlock(s_hPool, nullptr)); }
DEVICE_SESSION* Next(DEVICE_SESSION* s) {
  return static_cast<DEVICE_SESSION*>(MemPoolGetNextUsedBlock(s_hPool, s, nullptr));
}

RTS_I32 SettingOrDefault(const char* pszKey, RTS_I32 iDefault) {
  RTS_I32 value = iDefault;
  SettgGetIntValue(kComponentName, pszKey, &value, iDefault, 0);
  return value;
}

// The session of this id on any channel; the pool must be locked.
DEVICE_SESSION* FindAnyChannel(RTS_UI32 ulSessionId) {
  for (DEVICE_SESSION* s = First(); s; s = Next(s))
    if (s->ulSessionId == ulSessionId) return s;
  return nullptr;
}

// The credential type when there is no user management to choose it: the
// first type the client offers.
RTS_RESULT ChooseCredentialType(RTS_UI32 ulClientFlags, RTS_UI32* pulTypes) {
  const RTS_RESULT result = UserMgrGetLoginCryptType(ulClientFlags, pulTypes);
  // ERR_NOT_IMPLEMENTED is the sign that no user management is there; any other result, success
  // included, is passed on. In the fallback an offer of 0x3 gives the legacy type, because bit 0
  // is tested first, and an offer with neither bit gives 0 and still ERR_OK.
  if (result != ERR_NOT_IMPLEMENTED) return result;
  *pulTypes = (*pulTypes & 0x1u) ? DEV_CREDENTIALS_LEGACY : (*pulTypes & 0x2u) ? DEV_CREDENTIALS_ASYMMETRIC : 0;
  return ERR_OK;
}

// Ends the sessions of a channel as soon as it closes, so they need not wait for their time-out.
// Posts with another version or without a record are ignored, because the layout of the record
// would be unknown.
void OnChannelClosed(EVENT_POST_PARAM* pEventParam) {
  if (pEventParam == nullptr || pEventParam->usVersion != kCloseChannelVersion || pEventParam->pParameter == nullptr)
    return;
  RTS_UI16 channel = 0;
  // Copying the bytes makes no demand on the alignment of the record.
  memcpy(&channel, pEventParam->pParameter, sizeof(channel));
  if (s_hPool == RTS_INVALID_HANDLE) return;
  MemPoolScope lock(s_hPool);
  for (DEVICE_SESSION* s = First(); s;) {
    if (s->ulChannelId == channel) {
      DevRemoveSession(s, DEV_SESSION_END_CHANNEL_CLOSED);
      // The removed block has gone back to the pool and can't lead to its successor, so the walk
      // starts again from the front.
      s = First();
    } else {
      s = Next(s);
    }
  }
}

void CheckSessionTimeouts() {
  if (s_hPool == RTS_INVALID_HANDLE) return;
  const RTS_UI32 now = SysTimeGetMs();
  // The difference is unsigned and survives the wrap of the millisecond counter: from 0xFFFFFF00
  // to 0x100 it is 0x200, or 512 ms. Leaving here spares most cycles the lock and the walk.
  if (now - s_lastScan <= DEV_TIMEOUT_SCAN_INTERVAL_MS) return;
  MemPoolScope lock(s_hPool);
  s_lastScan = now;
  for (DEVICE_SESSION* s = First(); s;) {
    // The limit itself is still allowed: with a time-out of 30000 ms and a last use at 1000, the
    // session stays at 31000 and goes at 31001.
    if (now - s->ulLastUse > s->ulTimeoutMs) {
      LogAdd(STD_LOGGER, CMPID_CmpDevice, LOG_ERROR, DEV_SESSION_END_TIMEOUT, 8,
             "Session timeout (<curtime>%u</curtime>, <lasttime>%u</lasttime>)", static_cast<unsigned>(now),
             static_cast<unsigned>(s->ulLastUse));
      DevRemoveSession(s, DEV_SESSION_END_TIMEOUT);
      s = First();
    } else {
      s = Next(s);
    }
  }
}

// The logged-in session a test asks for.
RTS_RESULT OpenTestSession(RTS_UI16 usChannelId, RTS_UI32 ulSessionId) {
  if (DevIsSpecialSessionId(ulSessionId)) return ERR_PARAMETER;
  // Held over both the search and the creation, so no other thread can add the same session in
  // between. The functions called below lock the pool again, so the lock has to be re-enterable by
  // its owner.
  MemPoolScope lock(s_hPool);
  if (DevFindSession(ulSessionId, usChannelId, nullptr) != nullptr) return ERR_OK;
  SESSION_INFO client = {};
  client.ulSessionId = ulSessionId;
  client.ulChannelId = usChannelId;
  client.ulClientType = SESSINFO_CLIENT_PROGRAMMING_SYSTEM;
  RTS_RESULT result = ERR_FAILED;
  // The null time-out selects the configured one, and the offer 0x1 becomes the legacy type when
  // there is no user management.
  DEVICE_SESSION* s = DevCreateSession(&client, DEV_CLIENT_INFO, 0x1u, nullptr, &result);
  if (s == nullptr) return result;
  // DevCreateSession only stores the flags it is given; without this bit DevCheckSession would
  // refuse the session.
  s->ulClientFlags |= DEV_CLIENT_LOGGED_IN;
  return ERR_OK;
}

}  // namespace

// ---- Sessions -------------------------------------------------------------------

RTS_HANDLE DevSessionPool() { return s_hPool; }

// These ids carry a meaning in a request header, so no real session may have one of them. All but
// DEV_SESSION_ID_NONE ask for a new session in DevGetLoginSessionId.
bool DevIsSpecialSessionId(RTS_UI32 ulSessionId) {
  return ulSessionId == DEV_SESSION_ID_NEW || ulSessionId == DEV_SESSION_ID_NONE ||
         ulSessionId == DEV_SESSION_ID_NEW_17 || ulSessionId == DEV_SESSION_ID_NEW_2069 ||
         ulSessionId == DEV_SESSION_ID_NEW_43981;
}

// Both id and channel must match, so a client cannot reach a session through another channel. The
// lock ends with this call; a caller that goes on using the returned session must hold the pool
// lock itself, as DevCheckSession does.
DEVICE_SESSION* DevFindSession(RTS_UI32 ulSessionId, RTS_UI16 usChannelId, RTS_RESULT* pResult) {
  if (s_hPool == RTS_INVALID_HANDLE) return CMUtlAnswer<DEVICE_SESSION*>(pResult, ERR_NOT_INITIALISED, nullptr);
  MemPoolScope lock(s_hPool);
  for (DEVICE_SESSION* s = First(); s; s = Next(s))
    if (s->ulSessionId == ulSessionId && s->ulChannelId == usChannelId) return CMUtlAnswer(pResult, ERR_OK, s);
  return CMUtlAnswer<DEVICE_SESSION*>(pResult, ERR_NO_OBJECT, nullptr);
}

RTS_UI32 DevCountChannelSessions(RTS_UI16 usChannelId, RTS_RESULT* pResult) {
  if (s_hPool == RTS_INVALID_HANDLE) return CMUtlAnswer<RTS_UI32>(pResult, ERR_NOT_INITIALISED, 0);
  MemPoolScope lock(s_hPool);
  RTS_UI32 count = 0;
  for (DEVICE_SESSION* s = First(); s; s = Next(s))
    if (s->ulChannelId == usChannelId) count++;
  return CMUtlAnswer(pResult, ERR_OK, count);
}

RTS_RESULT DevNewSessionId(RTS_UI32* pulSessionId) {
  if (s_hPool == RTS_INVALID_HANDLE) return ERR_NOT_INITIALISED;
  MemPoolScope lock(s_hPool);
  for (RTS_UI32 draw = 0; draw < kIdDraws; draw++) {
    RTS_UI32 id = 0;
    ServerGenerateSessionId(&id);
    // The id must be free on all channels, not just on the caller's, because DevGetSessionUser and
    // its siblings search by id alone.
    if (DevIsSpecialSessionId(id) || FindAnyChannel(id) != nullptr) continue;
    *pulSessionId = id;
    return ERR_OK;
  }
  // Reached when all 100 draws were special or taken; the output is then left untouched.
  return ERR_NO_OBJECT;
}

// A login either asks for a new id or renews a session that exists on this channel; any other id
// is refused. DevNewSessionId only picks the number, and the session itself comes into being in
// DevCreateSession.
RTS_RESULT DevGetLoginSessionId(RTS_UI16 usChannelId, RTS_UI32 ulHeaderSessionId, RTS_UI32* pulSessionId) {
  if (ulHeaderSessionId == DEV_SESSION_ID_NEW || ulHeaderSessionId == DEV_SESSION_ID_NEW_17 ||
      ulHeaderSessionId == DEV_SESSION_ID_NEW_2069 || ulHeaderSessionId == DEV_SESSION_ID_NEW_43981)
    return DevNewSessionId(pulSessionId);
  if (DevFindSession(ulHeaderSessionId, usChannelId, nullptr) == nullptr) {
    LogAdd(STD_LOGGER, CMPID_CmpDevice, LOG_DEBUG, ERR_DEV_NO_SESSION, 4, "Session login check failed");
    return ERR_DEV_NO_SESSION;
  }
  *pulSessionId = ulHeaderSessionId;
  return ERR_OK;
}

// Creates a session in the order veto, credential type, channel limit, block, session info. The
// earlier steps take nothing from the pool, so their failures need no clean-up. The caller has to
// choose the id beforehand, since no check for duplicates is made here.
DEVICE_SESSION* DevCreateSession(const SESSION_INFO* pClient, RTS_UI32 ulClientFlags, RTS_UI32 ulCredentialTypes,
                                 const RTS_UI32* pulTimeoutMs, RTS_RESULT* pResult) {
  if (pClient == nullptr) return CMUtlAnswer<DEVICE_SESSION*>(pResult, ERR_PARAMETER, nullptr);
  if (RTS_HANDLE hVeto = DevEvent(EVT_DevBeforeCreateSession); hVeto != RTS_INVALID_HANDLE) {
    EVTPARAM_DevBeforeCreateSession param = {pClient->ulClientType,
                                             pClient->szClientName,
                                             pClient->szClientVendorName,
                                             pClient->szClientHostName,
                                             pClient->szClientVersion,
                                             pClient->szVldVersion,
                                             0};
    // Callbacks may set bVeto, which starts at 0; the strings in the record are the client's own,
    // not copies.
    EventPostArgs(hVeto, EVTPARAMID_DevBeforeCreateSession, EVTVERSION_DevBeforeCreateSession, &param);
    if (param.bVeto != 0) return CMUtlAnswer<DEVICE_SESSION*>(pResult, ERR_OPERATION_DENIED, nullptr);
  }
  // Goes in as the set of types the client offers and comes back as the one chosen.
  RTS_UI32 credentialType = ulCredentialTypes;
  RTS_RESULT result = ChooseCredentialType(ulClientFlags, &credentialType);
  if (result != ERR_OK) return CMUtlAnswer<DEVICE_SESSION*>(pResult, result, nullptr);
  if (s_hPool == RTS_INVALID_HANDLE) return CMUtlAnswer<DEVICE_SESSION*>(pResult, ERR_NO_MEMORY, nullptr);

  MemPoolScope lock(s_hPool);
  const RTS_I32 maxSessions = SettingOrDefault(DEV_KEY_MAX_CHANNEL_SESSIONS, DEV_DEFAULT_MAX_CHANNEL_SESSIONS);
  // Counting under the same lock that covers the allocation keeps parallel logins within the
  // limit. The 64-bit signed compare matters for odd settings: with 0 or -1 even the first session
  // is refused, whereas an unsigned compare would turn -1 into a huge limit.
  if (static_cast<RTS_I64>(DevCountChannelSessions(static_cast<RTS_UI16>(pClient->ulChannelId), nullptr)) >=
      maxSessions)
    return CMUtlAnswer<DEVICE_SESSION*>(pResult, ERR_OUT_OF_LIMITS, nullptr);
  auto* s = static_cast<DEVICE_SESSION*>(MemPoolGetBlock(s_hPool, nullptr));
  // Runs when the free blocks are used up: the pool is extended by the configured maximum and the
  // request is tried once more.
  if (s == nullptr && maxSessions > 0 &&
      MemPoolExtendDynamic(s_hPool, kComponentName, static_cast<RTS_UI32>(maxSessions)) == ERR_OK)
    s = static_cast<DEVICE_SESSION*>(MemPoolGetBlock(s_hPool, nullptr));
  if (s == nullptr) return CMUtlAnswer<DEVICE_SESSION*>(pResult, ERR_NO_MEMORY, nullptr);
  // A reused block still holds the data of its former session. The user handle is then set
  // explicitly, so the session starts without a user whatever the zero fill means for a handle.
  memset(s, 0, sizeof(*s));
  s->hUser = RTS_INVALID_HANDLE;
  s->ulSessionId = pClient->ulSessionId;
  s->ulChannelId = pClient->ulChannelId;
  s->ulClientFlags = ulClientFlags;
  s->ulCredentialType = credentialType;
  // A time-out from the caller is already in milliseconds, while the setting is in seconds: 30
  // becomes 30000.
  s->ulTimeoutMs =
      pulTimeoutMs != nullptr
          ? *pulTimeoutMs
          : static_cast<RTS_UI32>(SettingOrDefault(DEV_KEY_SESSION_TIMEOUT, DEV_DEFAULT_SESSION_TIMEOUT_S)) * 1000u;
  s->ulLastUse = SysTimeGetMs();
  // From here on the walks with First and Next find the session, so the fields they compare are
  // filled in before.
  MemPoolAppendUsedBlock(s);
  s->pInfo = SessInfoCreate(pClient->ulClientType, pClient->ulSessionId, pClient->ulChannelId, pClient->szUserName,
                            pClient->szClientName, pClient->szClientVendorName, pClient->szClientHostName,
                            pClient->szClientVersion, pClient->szVldVersion, &result);
  if (result != ERR_OK) {
    s->pInfo = nullptr;
    // The plain delete is enough here: there is no session info to free, and no deletion event is
    // posted for a session that was never handed out.
    DevDeleteSession(s);
    return CMUtlAnswer<DEVICE_SESSION*>(pResult, result, nullptr);
  }
  return CMUtlAnswer(pResult, ERR_OK, s);
}

// Unlinks the session, logs its user out and returns the block. It neither posts an event nor
// frees the session info; DevRemoveSession adds both.
RTS_RESULT DevDeleteSession(DEVICE_SESSION* pSession) {
  if (pSession == nullptr || pSession == RTS_INVALID_HANDLE || s_hPool == RTS_INVALID_HANDLE) return ERR_PARAMETER;
  MemPoolScope lock(s_hPool);
  // Unlinking comes first, so when it fails neither the logout nor the release takes place.
  if (MemPoolRemoveUsedBlock(pSession) != ERR_OK) return ERR_PARAMETER;
  pSession->ulClientFlags &= ~DEV_CLIENT_LOGGED_IN;
  UserMgrLogout(pSession->hUser);
  MemPoolPutBlock(pSession);
  return ERR_OK;
}

// The full end of a session, shared by time-out, closed channel and shutdown, which differ only in
// the reason they pass. The pointer is dead afterwards.
void DevRemoveSession(DEVICE_SESSION* pSession, RTS_UI32 ulReason) {
  MemPoolScope lock(s_hPool);
  // Copied now because the block belongs to the pool again once DevDeleteSession returns, while
  // the event and the clean-up still need these values.
  const RTS_UI32 channel = pSession->ulChannelId, id = pSession->ulSessionId;
  SESSION_INFO* info = pSession->pInfo;
  if (DevDeleteSession(pSession) != ERR_OK) return;
  if (RTS_HANDLE hEvent = DevEvent(EVT_DevSessionDeleted); hEvent != RTS_INVALID_HANDLE) {
    EVTPARAM_DevSessionDeleted param = {channel, id, ulReason};
    EventPostArgs(hEvent, EVTPARAMID_DevSessionDeleted, EVTVERSION_DevSessionDeleted, &param);
  }
  // Freed only after the event, so the session info still exists while the callbacks run.
  if (info != nullptr) SessInfoDelete(info);
}

// Gives RTS_INVALID_HANDLE for an unknown id and also for an event that was not created or is
// already deleted, so posters need just one test.
RTS_HANDLE DevEvent(EVENTID eventId) {
  for (const OwnEvent& e : s_events)
    if (e.id == eventId) return e.handle;
  return RTS_INVALID_HANDLE;
}

// ---- Exports ----------------------------------------------------------------------

extern "C" {

// Decides whether a request may reach its service: the session must exist on this channel, be
// logged in, and have the user management's consent.
RTS_RESULT DevCheckSession(RTS_UI16 usChannelId, SERVICE_HEADER* pHeader, SERVICE_BUFFER reply) {
  if (pHeader == nullptr) return ERR_PARAMETER;
  RTS_UI32 group = pHeader->usServiceGroup;
  // The upper half of the group counts only if the header is long enough to contain it: group 1
  // with additional data 2 gives 0x20001, with a shorter header just 1.
  if (pHeader->usHeaderSize >= SERVICE_HEADER_HEADER_SIZE)
    group |= static_cast<RTS_UI32>(pHeader->usAdditionalData) << 16;
  const RTS_UI32 service = pHeader->usServiceId;
  // These services are needed to get a session or log in, so they pass without one, even before
  // the pool exists.
  if (group == SG_DEVICE && (service == DEV_SRV_IDENTIFICATION || service == DEV_SRV_LOGIN ||
                             service == DEV_SRV_INTERACTIVE_LOGIN || service == DEV_SRV_SESSION_CLIENT_INFO))
    return ERR_OK;
  if (s_hPool == RTS_INVALID_HANDLE) return ERR_NOT_INITIALISED;
  MemPoolScope lock(s_hPool);
  DEVICE_SESSION* s = DevFindSession(pHeader->ulSessionId, usChannelId, nullptr);
  if (s == nullptr) return ERR_FAILED;
  // Done before the login check, so a request that is then refused still postpones the time-out.
  s->ulLastUse = SysTimeGetMs();
  if (!(s->ulClientFlags & DEV_CLIENT_LOGGED_IN)) return ERR_FAILED;
  // Still under the pool lock, so no other thread can delete the session and log out its user
  // during the check.
  const RTS_RESULT result = UserMgrCheckDeviceAccess(usChannelId, pHeader, s->hUser, reply.pData, reply.ulSize);
  // A runtime without user management grants every logged-in session.
  return result == ERR_NOT_IMPLEMENTED ? ERR_OK : result;
}

// The answer is in the result code: ERR_OK if another session shares the channel, ERR_NO_OBJECT if
// not.
RTS_RESULT DevHasOtherSession(RTS_UI16 usChannelId, RTS_UI32 ulSessionId) {
  if (s_hPool == RTS_INVALID_HANDLE) return ERR_NOT_INITIALISED;
  MemPoolScope lock(s_hPool);
  for (DEVICE_SESSION* s = First(); s; s = Next(s))
    if (s->ulChannelId == usChannelId && s->ulSessionId != ulSessionId) return ERR_OK;
  return ERR_NO_OBJECT;
}

// Searches by id without a channel, which is unambiguous as long as the ids come from
// DevNewSessionId.
USERMGR_USER_HANDLE DevGetSessionUser(RTS_UI32 ulSessionId, RTS_RESULT* pResult) {
  if (s_hPool == RTS_INVALID_HANDLE) return CMUtlAnswer(pResult, ERR_NOT_INITIALISED, RTS_INVALID_HANDLE);
  MemPoolScope lock(s_hPool);
  const DEVICE_SESSION* s = FindAnyChannel(ulSessionId);
  return s ? CMUtlAnswer(pResult, ERR_OK, s->hUser) : CMUtlAnswer(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
}

RTS_UI32 DevGetSessionCredentialType(RTS_UI32 ulSessionId, RTS_RESULT* pResult) {
  if (s_hPool == RTS_INVALID_HANDLE) return CMUtlAnswer<RTS_UI32>(pResult, ERR_NOT_INITIALISED, 0);
  MemPoolScope lock(s_hPool);
  const DEVICE_SESSION* s = FindAnyChannel(ulSessionId);
  return s ? CMUtlAnswer(pResult, ERR_OK, s->ulCredentialType) : CMUtlAnswer<RTS_UI32>(pResult, ERR_NO_OBJECT, 0);
}

// 0 can be a genuine set of flags as well as the value given on failure; only the result tells
// them apart.
RTS_UI32 DevGetSessionClientFlags(RTS_UI32 ulSessionId, RTS_RESULT* pResult) {
  if (s_hPool == RTS_INVALID_HANDLE) return CMUtlAnswer<RTS_UI32>(pResult, ERR_NOT_INITIALISED, 0);
  MemPoolScope lock(s_hPool);
  const DEVICE_SESSION* s = FindAnyChannel(ulSessionId);
  return s ? CMUtlAnswer(pResult, ERR_OK, s->ulClientFlags) : CMUtlAnswer<RTS_UI32>(pResult, ERR_NO_OBJECT, 0);
}

RTS_RESULT DevOpenSessionForTests(RTS_UI16 usChannelId, RTS_UI32 ulSessionId) {
  // Must come before OpenTestSession, which locks the pool without testing the handle.
  if (s_hPool == RTS_INVALID_HANDLE) return ERR_NOT_INITIALISED;
  return OpenTestSession(usChannelId, ulSessionId);
}

}  // extern "C"

// ---- Stage work ---------------------------------------------------------------------

RTS_RESULT DevInit() {
  for (OwnEvent& e : s_events) e.handle = RTS_INVALID_HANDLE;
  DevSetInitialised(false);
  return ERR_OK;
}

RTS_RESULT DevInit2() {
  DevModeInit2();
  RTS_RESULT result = ERR_FAILED;
  s_hUserObject = UserMgrObjectAdd(DEV_USERMGR_OBJECT, &result);
  // A runtime without user management goes on without the object; any other failure ends the stage
  // before an event is created.
  if (s_hUserObject != RTS_INVALID_HANDLE) UserMgrObjectSetUsedRights(s_hUserObject, DEV_USERMGR_USED_RIGHTS);
  else if (result != ERR_NOT_IMPLEMENTED) return ERR_FAILED;
  for (OwnEvent& e : s_events) {
    const EVENT_CREATE_OPTIONS options = {EVT_NO_CALLBACK_LIMIT, e.iec ? 0u : EVENT_FLAG_NO_IEC};
    e.handle = EventCreate3(e.id, CMPID_CmpDevice, &options, &result);
    // A missing event does not stop the start: DevEvent then returns RTS_INVALID_HANDLE and the
    // sessions work without posting it.
    if (e.handle == RTS_INVALID_HANDLE && e.failure != nullptr)
      LogAdd(STD_LOGGER, CMPID_CmpDevice, LOG_ERROR, result, 0, "%s", e.failure);
  }
  return ERR_OK;
}

RTS_RESULT DevExit2() {
  for (OwnEvent& e : s_events) {
    if (e.handle != RTS_INVALID_HANDLE) EventDelete(e.handle);
    e.handle = RTS_INVALID_HANDLE;
  }
  // The handle is cleared on failure too, so a repeated exit does not try to remove the object
  // again.
  if (s_hUserObject != RTS_INVALID_HANDLE && UserMgrObjectRemove(s_hUserObject) != ERR_OK) {
    s_hUserObject = RTS_INVALID_HANDLE;
    return ERR_FAILED;
  }
  s_hUserObject = RTS_INVALID_HANDLE;
  return ERR_OK;
}

RTS_RESULT DevInit3() {
  DevModeInit3();
  RTS_RESULT result = ERR_OK;
  s_hManagementObject = UserMgrObjectAdd(DEV_USERMGR_OBJECT_MANAGEMENT, nullptr);
  s_hPool = MemPoolCreateStatic(sizeof(DEVICE_SESSION), sizeof(s_sessionMemory), s_sessionMemory, &result);
  // Makes the first time-out scan wait a full interval from here.
  s_lastScan = SysTimeGetMs();
  s_hChannelClosed = EventOpen(kEvtCloseChannelInternal, CMPID_CmpChannelServer, nullptr);
  // If the channel server's event can't be opened, sessions of a closed channel stay until they
  // time out.
  if (s_hChannelClosed != RTS_INVALID_HANDLE) EventRegisterCallbackFunction(s_hChannelClosed, OnChannelClosed, 0);
  return ERR_OK;
}

RTS_RESULT DevExit3() {
  // Unregistered before the pool is taken down, so that closing channels no longer start a walk
  // through it.
  if (s_hChannelClosed != RTS_INVALID_HANDLE) {
    EventUnregisterCallbackFunction(s_hChannelClosed, OnChannelClosed);
    EventClose(s_hChannelClosed);
  }
  s_hChannelClosed = RTS_INVALID_HANDLE;
  if (s_hPool != RTS_INVALID_HANDLE) {
    {
      // The inner block ends the lock before MemPoolDelete destroys the pool it belongs to. The
      // loop asks for the first session each time, as every removal frees the one just seen.
      MemPoolScope lock(s_hPool);
      while (DEVICE_SESSION* s = First()) DevRemoveSession(s, DEV_SESSION_END_SHUTDOWN);
    }
    MemPoolDelete(s_hPool, kComponentName);
    s_hPool = RTS_INVALID_HANDLE;
  }
  DevModeExit3();
  if (s_hManagementObject != RTS_INVALID_HANDLE) UserMgrObjectRemove(s_hManagementObject);
  s_hManagementObject = RTS_INVALID_HANDLE;
  return ERR_OK;
}

RTS_RESULT DevInitComm() {
  DevFindFeatureQueries();
  const RTS_RESULT result = ServerRegisterServiceHandler(SG_DEVICE, DevServiceHandler);
  DevSetInitialised(true);
  // ERR_NOT_INITIALISED from the registration does not fail the stage; other errors are returned,
  // though the component is already marked initialised by then.
  return result == ERR_NOT_INITIALISED ? ERR_OK : result;
}

RTS_RESULT DevExitComm() {
  // Cleared before the handler is withdrawn, the reverse of the order in DevInitComm.
  DevSetInitialised(false);
  ServerUnregisterServiceHandler(SG_DEVICE, DevServiceHandler);
  return ERR_OK;
}

RTS_RESULT DevCommCycle() {
  // Time-outs are noticed only here, so a session can outlive its limit by up to about one scan
  // interval.
  CheckSessionTimeouts();
  return ERR_OK;
}
