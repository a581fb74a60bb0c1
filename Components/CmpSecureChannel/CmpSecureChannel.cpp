// The secure channel's requests: plain ones pass to the dispatcher unless the
// communication mode demands encryption; secure ones are checked and carried
// by the TLS session of their channel (CmpSecureChannelTls.cpp).
#include <string.h>

#include <atomic>

#include "CMUtils.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpSecureChannel.h"
#include "CmpSecureChannelInternal.h"
#include "CmpSecurityManager.h"

namespace {

// The channel server's functions, found by name.
struct ChannelServer {
  // Each pointer is null when the runtime does not offer the function, so a caller tests it before
  // the call.
  RTS_RESULT (*pfFinishRequest)(RTS_UI16, const RTS_UI8*, RTS_UI32, RTS_UI32, RTS_UI32);
  RTS_RESULT (*pfGetChannelBuffers)(RTS_UI16, SERVICE_BUFFER*, SERVICE_BUFFER*);
  RTS_RESULT (*pfGetMaxChannels)(RTS_UI16*);
  RTS_RESULT (*pfGetChannelInfo)(RTS_I32, RTS_UI32*, CHANNEL_INFO*, RTS_UI32*);
  RTS_RESULT (*pfGetChannelStatus)(RTS_UI16, RTS_UI16*, RTS_UI8*, RTS_UI32*, RTS_UI32*);
  RTS_RESULT (*pfGetBufferSize)(RTS_UI32*);
};
ChannelServer s_net;

std::atomic<bool> s_initialised{false};
// Written from the setting event and at CH_INIT_COMM while requests read it, hence atomic. Until
// the setting has been read, both kinds of request are accepted.
std::atomic<RTS_UI32> s_mode{SECCHAN_MODE_PLAIN_AND_ENCRYPTED};
RTS_HANDLE s_hModeSetting = RTS_INVALID_HANDLE;
RTS_HANDLE s_hSelfSignedSetting = RTS_INVALID_HANDLE;
RTS_HANDLE s_hSettingChanged = RTS_INVALID_HANDLE;

const SECMAN_SETTING_VALUE s_modes[] = {
    {SECCHAN_MODE_ONLY_PLAIN, 0, "ONLY_PLAIN", "Only unencrypted communication allowed"},
    {SECCHAN_MODE_PLAIN_AND_ENCRYPTED, 0, "PLAIN_AND_ENCRYPTED",
     "Encrypted and unencrypted communication supported. Can be decided by the online user"},
    {SECCHAN_MODE_ONLY_ENCRYPTED, 0, "ONLY_ENCRYPTED", "Only encrypted communication supported"},
};
const SECMAN_SETTING_VALUE s_selfSigned[] = {
    {SECCHAN_SELF_SIGNED_YES, 0, "YES", "Create a self-signed cert"},
    {SECCHAN_SELF_SIGNED_NO, 0, "NO", "Don't create a self-signed cert"},
};

template <typename Function>
void Import(const char* pszName, Function* ppf) {
  RTS_VOID_FCTPTR pf = nullptr;
  // The import is optional: a lookup that fails leaves null in the table instead of failing the
  // component's start.
  if (CMGetApi(pszName, &pf, CM_IMPORT_OPTIONAL_FUNCTION, nullptr, nullptr) != ERR_OK) pf = nullptr;
  *ppf = reinterpret_cast<Function>(pf);
}

// Takes over the selected mode. When the setting cannot be read, the mode last stored stays in
// force.
void ReadMode() {
  RTS_RESULT result = ERR_FAILED;
  const SECMAN_SETTING_VALUE* value = SecManGetSetting(s_hModeSetting, &result);
  if (value != nullptr && result == ERR_OK) s_mode.store(value->ulValueId);
}

// Runs for a change of any setting, as the event's parameter is not looked at. A switch of the
// self-signed setting therefore also makes the next communication cycle look for a certificate
// again.
void OnSettingChanged(EVENT_POST_PARAM*) {
  ReadMode();
  if (s_mode.load() != SECCHAN_MODE_ONLY_PLAIN) SecChanRequestUpdate();
}

// The secure header as it must be: every field as fixed, data and record
// count not 0.
// A request shorter than the header, or whose TLS data size is more than
// arrived, is refused too.
bool IsWellFormed(const RTS_UI8* pbyRequest, RTS_UI32 ulSize) {
  // Must come first: the subtraction below is unsigned and would wrap to a huge value for a
  // request shorter than the header.
  if (ulSize < sizeof(SECURE_L7_HEADER)) return false;
  SECURE_L7_HEADER h;
  // Copied out because the request bytes need not be aligned for the header's 32-bit fields.
  memcpy(&h, pbyRequest, sizeof(h));
  // Bytes behind the TLS data are tolerated, missing ones are not: a request of 100 bytes may
  // announce at most 76.
  if (h.ulDataSize > ulSize - sizeof(SECURE_L7_HEADER)) return false;
  return h.usProtocolId == SECCHAN_PROTOCOL_ID && h.usHeaderSize == SECCHAN_HEADER_SIZE && h.usReserved1 == 0 &&
         h.usReserved2 == 0 && h.ulReserved3 == 0 && h.ulDataSize != 0 && h.ulRecordCount != 0 &&
         h.byVersion == SECCHAN_HEADER_VERSION && h.byReserved4 == 0 && h.usReserved5 == 0;
}

// The channel server takes 16-bit channel ids, so the upper half is dropped: 0x00010005 becomes 5.
RTS_UI16 ChannelWord(RTS_UI32 ulChannelId) { return static_cast<RTS_UI16>(ulChannelId); }

}  // namespace

extern "C" {

// Sorts a request by its first two bytes, the current mode and whether its channel has a session.
// A secure one goes to SecChanHandleSecure, a plain one to the dispatcher, both with the caller's
// buffers.
RTS_RESULT SecChanHandleL7Packet(RTS_UI32 ulChannelId, RTS_UI8* pbyRequest, RTS_UI32 ulRequestSize, RTS_UI8* pbyReply,
                                 RTS_UI32 ulReplySize, RTS_UI32 bFirstCall) {
  if (!s_initialised.load()) return ERR_UNAVAILABLE;
  // Read once, so that a mode change during the call cannot make the two tests below disagree.
  const RTS_UI32 mode = s_mode.load();
  RTS_UI16 protocolId = 0;
  // A null request or one of fewer than two bytes keeps the id 0 and is treated as plain.
  if (pbyRequest != nullptr && ulRequestSize >= sizeof(protocolId)) memcpy(&protocolId, pbyRequest, sizeof(protocolId));
  // In mode ONLY_PLAIN the secure header is not recognised: such a request takes the plain road
  // below.
  if (pbyRequest != nullptr && mode != SECCHAN_MODE_ONLY_PLAIN && protocolId == SECCHAN_PROTOCOL_ID) {
    if (!IsWellFormed(pbyRequest, ulRequestSize)) return ERR_SECCHAN_REFUSED;
    return SecChanHandleSecure(ulChannelId, pbyRequest, ulRequestSize, pbyReply, ulReplySize, bFirstCall);
  }
  // Holds in every mode: once a channel has a session, it cannot fall back to plain requests until
  // that session is released.
  if (SecChanIsSecureChannel(ulChannelId)) return ERR_SECCHAN_REFUSED;
  if (mode == SECCHAN_MODE_ONLY_ENCRYPTED) return ERR_SECCHAN_REFUSED;
  return ServerHandleRequest(ulChannelId, pbyRequest, ulRequestSize, pbyReply, ulReplySize, bFirstCall);
}

RTS_RESULT ServerAppHandleRequest(RTS_UI32 ulChannelId, RTS_UI8* pbyRequest, RTS_UI32 ulRequestSize, RTS_UI8* pbyReply,
                                  RTS_UI32 ulReplySize, RTS_UI32 bFirstCall) {
  return SecChanHandleL7Packet(ulChannelId, pbyRequest, ulRequestSize, pbyReply, ulReplySize, bFirstCall);
}

RTS_RESULT SecChanGetBuffers(RTS_UI32 ulChannelId, SERVICE_BUFFER* pRequest, SERVICE_BUFFER* pReply) {
  if (!s_initialised.load()) return ERR_UNAVAILABLE;
  if (pRequest == nullptr || pReply == nullptr) return ERR_PARAMETER;
  // On a secure channel the request was decrypted into the session's own blocks; the channel
  // server's buffers hold ciphertext there.
  if (SecChanIsSecureChannel(ulChannelId)) return SecChanSessionBuffers(ulChannelId, pRequest, pReply);
  if (s_net.pfGetChannelBuffers == nullptr) return ERR_NOT_IMPLEMENTED;
  return s_net.pfGetChannelBuffers(ChannelWord(ulChannelId), pRequest, pReply);
}

RTS_RESULT SecChanSendReply(RTS_UI32 ulChannelId, RTS_UI8* pbyReply, RTS_UI32 ulReplySize, RTS_UI32 bClose,
                            RTS_UI32 ulCloseReason) {
  if (!s_initialised.load()) return ERR_UNAVAILABLE;
  // The session decides, not the mode: a channel that began encrypted gets encrypted replies even
  // after the mode has changed.
  if (SecChanIsSecureChannel(ulChannelId))
    return SecChanSessionSendReply(ulChannelId, pbyReply, ulReplySize, bClose, ulCloseReason);
  return SecChanNetFinishRequest(ulChannelId, pbyReply, ulReplySize, bClose, ulCloseReason);
}

// Asks the security manager directly instead of using s_mode, so it needs no earlier CH_INIT of
// this component. The reported numbers differ from the setting's value ids: ONLY_ENCRYPTED is 2
// there and 3 here.
RTS_UI32 SecChanGetIdentCommunicationMode(void) {
  const RTS_HANDLE hSetting = SecManFindSetting(CMPID_CmpSecureChannel, SECCHAN_SETTING_COMMUNICATION_MODE, nullptr);
  if (hSetting == RTS_INVALID_HANDLE) return SECCHAN_IDENT_MODE_ONLY_PLAIN;
  const SECMAN_SETTING_VALUE* value = SecManGetSetting(hSetting, nullptr);
  if (value == nullptr) return SECCHAN_IDENT_MODE_ONLY_PLAIN;
  switch (value->ulValueId) {
    case SECCHAN_MODE_PLAIN_AND_ENCRYPTED:
      return SECCHAN_IDENT_MODE_PLAIN_AND_ENCRYPTED;
    case SECCHAN_MODE_ONLY_ENCRYPTED:
      return SECCHAN_IDENT_MODE_ONLY_ENCRYPTED;
    default:
      return SECCHAN_IDENT_MODE_ONLY_PLAIN;
  }
}

RTS_RESULT SecChanGetMaxChannels(RTS_UI16* pusMaxChannels) {
  if (!s_initialised.load()) return ERR_UNAVAILABLE;
  if (s_net.pfGetMaxChannels == nullptr) return ERR_NOT_IMPLEMENTED;
  return s_net.pfGetMaxChannels(pusMaxChannels);
}

RTS_RESULT SecChanGetChannelInfo(RTS_I32 iRow, RTS_UI32* pulState, CHANNEL_INFO* pInfo, RTS_UI32* pulSize) {
  if (!s_initialised.load()) return ERR_UNAVAILABLE;
  if (s_net.pfGetChannelInfo == nullptr) return ERR_NOT_IMPLEMENTED;
  const RTS_RESULT result = s_net.pfGetChannelInfo(iRow, pulState, pInfo, pulSize);
  // The row is touched only when the call succeeded and the size covers a whole CHANNEL_INFO;
  // otherwise ulChannelId might not have been filled in. The flag is only raised here, never
  // cleared.
  if (result == ERR_OK && pInfo != nullptr && pulSize != nullptr && *pulSize >= sizeof(CHANNEL_INFO) &&
      SecChanIsSecureChannel(pInfo->ulChannelId))
    pInfo->bSecure = 1;
  return result;
}

RTS_RESULT SecChanGetChannelStatus(RTS_UI16 usChannelId, RTS_UI16* pusStatus, RTS_UI8* pbyShift, RTS_UI32* pulDone,
                                   RTS_UI32* pulTotal) {
  if (!s_initialised.load()) return ERR_UNAVAILABLE;
  if (s_net.pfGetChannelStatus == nullptr) return ERR_NOT_IMPLEMENTED;
  return s_net.pfGetChannelStatus(usChannelId, pusStatus, pbyShift, pulDone, pulTotal);
}

}  // extern "C"

RTS_RESULT SecChanNetFinishRequest(RTS_UI32 ulChannelId, const RTS_UI8* pbyReply, RTS_UI32 ulSize, RTS_UI32 bClose,
                                   RTS_UI32 ulCloseReason) {
  if (s_net.pfFinishRequest == nullptr) return ERR_NOT_IMPLEMENTED;
  return s_net.pfFinishRequest(ChannelWord(ulChannelId), pbyReply, ulSize, bClose, ulCloseReason);
}

RTS_UI32 SecChanMode() { return s_mode.load(); }
bool SecChanIsInitialised() { return s_initialised.load(); }

// The functions are looked up before s_initialised is set, because that flag opens the entry
// points that use the table.
RTS_RESULT SecChanInit() {
  Import("NetServerFinishRequest", &s_net.pfFinishRequest);
  Import("NetServerGetChannelBuffers", &s_net.pfGetChannelBuffers);
  Import("NetServerGetMaxChannels", &s_net.pfGetMaxChannels);
  Import("NetServerGetChannelInfo", &s_net.pfGetChannelInfo);
  Import("NetServerGetChannelStatus", &s_net.pfGetChannelStatus);
  Import("NetServerGetBufferSize", &s_net.pfGetBufferSize);
  s_mode.store(SECCHAN_MODE_PLAIN_AND_ENCRYPTED);
  s_initialised.store(true);
  return ERR_OK;
}

RTS_RESULT SecChanExit() {
  // Closes the entry points before the table is emptied.
  s_initialised.store(false);
  s_net = {};
  return ERR_OK;
}

// Answers 0 both for a missing function and for a failed call. SecChanTlsInit3 then creates no
// plaintext pool, and no session can be set up.
RTS_UI32 SecChanNetBufferSize() {
  RTS_UI32 size = 0;
  if (s_net.pfGetBufferSize == nullptr || s_net.pfGetBufferSize(&size) != ERR_OK) return 0;
  return size;
}

// The TLS side is prepared first, so its pools and lock exist before setting changes are reported.
RTS_RESULT SecChanInit3() {
  SecChanTlsInit3();
  s_hSettingChanged = EventOpen(EVT_SecManSettingChanged, CMPID_CmpSecurityManager, nullptr);
  if (s_hSettingChanged != RTS_INVALID_HANDLE) EventRegisterCallbackFunction(s_hSettingChanged, OnSettingChanged, 0);
  return ERR_OK;
}

RTS_RESULT SecChanExit3() {
  if (s_hSettingChanged != RTS_INVALID_HANDLE) {
    // The callback goes before the handle is closed, since removing it needs the open event.
    EventUnregisterCallbackFunction(s_hSettingChanged, OnSettingChanged);
    EventClose(s_hSettingChanged);
  }
  s_hSettingChanged = RTS_INVALID_HANDLE;
  SecChanTlsExit3();
  return ERR_OK;
}

RTS_RESULT SecChanInitTasks() {
  // The default matches the start value of s_mode, so an untouched setting changes nothing when
  // SecChanInitComm reads it.
  s_hModeSetting = SecManRegisterSetting(CMPID_CmpSecureChannel, SECCHAN_SETTING_COMMUNICATION_MODE,
                                         "Communication mode for online communication", "PLAIN_AND_ENCRYPTED", s_modes,
                                         sizeof(s_modes) / sizeof(s_modes[0]), nullptr);
  s_hSelfSignedSetting =
      SecManRegisterSetting(CMPID_CmpSecureChannel, SECCHAN_SETTING_CREATE_SELF_SIGNED_CERT,
                            "Specifies if self signed certificate should automatically be created during startup!",
                            "YES", s_selfSigned, sizeof(s_selfSigned) / sizeof(s_selfSigned[0]), nullptr);
  SecChanTlsInitTasks();
  return ERR_OK;
}

// Undoes SecChanInitTasks in reverse: the certificate store is released before the settings go.
RTS_RESULT SecChanExitTasks() {
  SecChanTlsExitTasks();
  SecManUnregisterSetting(s_hModeSetting);
  SecManUnregisterSetting(s_hSelfSignedSetting);
  s_hModeSetting = s_hSelfSignedSetting = RTS_INVALID_HANDLE;
  return ERR_OK;
}

// From here the configured mode applies. Requesting an update makes the first communication cycle
// look for a certificate without waiting for a client.
RTS_RESULT SecChanInitComm() {
  ReadMode();
  if (s_mode.load() != SECCHAN_MODE_ONLY_PLAIN) SecChanRequestUpdate();
  return ERR_OK;
}

// Only a readable NO answers false. A setting that is missing or cannot be read counts as YES, the
// registered default.
bool SecChanCreatesSelfSigned() {
  RTS_RESULT result = ERR_FAILED;
  const SECMAN_SETTING_VALUE* value = SecManGetSetting(s_hSelfSignedSetting, &result);
  return value == nullptr || result != ERR_OK || value->ulValueId != SECCHAN_SELF_SIGNED_NO;
}
