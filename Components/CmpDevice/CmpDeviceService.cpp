// The device service's online services (group SG_DEVICE): identification,
// login and logout, reset origin, echo, the operating mode, interactive login,
// the node name, the session with client information and the reset-origin
// configuration.
#include <stdarg.h>
#include <string.h>

#include <string>

#include "CMUtils.h"
#include "CmpAuditTrail.h"
#include "CmpDeviceInternal.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpSecureChannel.h"
#include "CmpSessionInformation.h"
#include "SysSocket.h"
#include "SysTarget.h"

namespace {

// Tags of the requests and replies.
constexpr RTS_UI32 kTagResult = 1;  // u16 result (identification: the requested identity)
// Logout answers its result under tag 0, unlike the services that use kTagResult.
constexpr RTS_UI32 kTagLogoutResult = 0;
constexpr RTS_UI32 kTagDeviceName = 2;
constexpr RTS_UI32 kTagVendorName = 3;
constexpr RTS_UI32 kTagNodeName = 4;
// Identification needs a result tag of its own, because tag 1 carries the device's identity in its
// reply.
constexpr RTS_UI32 kTagIdentResult = 5;
constexpr RTS_UI32 kTagRuntimeVersion = 6;
constexpr RTS_UI32 kTagCommunicationMode = 7;
constexpr RTS_UI32 kTagChannels = 8;
constexpr RTS_UI32 kTagSerialNumber = 9;
constexpr RTS_UI32 kTagAdapters = 10;
constexpr RTS_UI32 kTagLoginResult = 32;
constexpr RTS_UI32 kTagSessionId = 33;
constexpr RTS_UI32 kTagFeatures = 36;
constexpr RTS_UI32 kTagLoginOld = 0x82;
constexpr RTS_UI32 kTagLogin = 0xFF82;
constexpr RTS_UI32 kTagKeepMaskOld = 49;
constexpr RTS_UI32 kTagKeepMask = 50;  // also the supported items of service 11
constexpr RTS_UI32 kTagFailedMask = 51;
constexpr RTS_UI32 kTagDeniedItems = 52;
constexpr RTS_UI32 kTagItemCount = 53;
constexpr RTS_UI32 kTagItemName = 54;
constexpr RTS_UI32 kTagItems = 132;
constexpr RTS_UI32 kTagEchoSize = 81;
constexpr RTS_UI32 kTagEchoReplySize = 82;
constexpr RTS_UI32 kTagEchoData = 83;
constexpr RTS_UI32 kTagMode = 84;
constexpr RTS_UI32 kTagInteractiveFlags = 85;
constexpr RTS_UI32 kTagInteractiveData = 86;
constexpr RTS_UI32 kTagInteractiveKind = 87;
constexpr RTS_UI32 kTagNodeNameRequest = 88;
constexpr RTS_UI32 kTagClientType = 64;
constexpr RTS_UI32 kTagClientName = 65;
constexpr RTS_UI32 kTagClientVendorName = 66;
constexpr RTS_UI32 kTagClientHostName = 67;
constexpr RTS_UI32 kTagClientVersion = 68;
constexpr RTS_UI32 kTagVldVersion = 69;
constexpr RTS_UI32 kTagCredentialTypes = 70;
constexpr RTS_UI32 kTagTimeout = 71;
constexpr RTS_UI32 kTagClientInfo = 131;

// The version of the runtime that identification reports.
constexpr RTS_UI32 kRuntimeVersion = 0x03051300u;
constexpr RTS_I32 kNameUnits = SYSTARGET_NAME_UNITS;
constexpr RTS_I32 kNodeNameUnits = SYSTARGET_NODENAME_MAX_UNITS;
constexpr RTS_I32 kMaxSerialLength = 65;
// A node name of the request has at most this many UTF-16 units.
constexpr RTS_UI32 kMaxNodeNameUnits = 51;
constexpr RTS_UI32 kNodeNameUtf8Size = 50;
// Interactive-login kind that asks for the login.
constexpr RTS_UI32 kInteractiveLoginRequest = 2;
constexpr RTS_RESULT kInteractiveLoginSession = 33;
// Results of the login that leave the login open.
constexpr RTS_RESULT kLoginMustChangePassword = 63;
constexpr RTS_RESULT kLoginUserMgmtSetup = 70;
constexpr RTS_UI32 kPeerTextSize = 100;

// The names stand in the order of the reset item bits 0x1, 0x2 and 0x4. kResetItemCount is sent as
// the count while the loop in ResetOriginConfig sends every name, so the two must change together.
const char* const kResetItemNames[] = {"User Management", "PlcLogic", "Certificates"};
constexpr RTS_UI16 kResetItemCount = 3;

// The client a login makes a session for when the client has no session
// yet, by the header's session id.
struct LegacyClient {
  RTS_UI32 ulHeaderId;
  RTS_UI32 ulClientType;
  const char* pszName;
};
// Covers the four header ids that ask for a new session. An id missing here would leave Login with
// client type 0 and an empty name; header id 17, for example, makes a session named OPC server.
const LegacyClient kLegacyClients[] = {
    {DEV_SESSION_ID_NEW, SESSINFO_CLIENT_PROGRAMMING_SYSTEM, "Programming system"},
    {DEV_SESSION_ID_NEW_17, SESSINFO_CLIENT_OPC_SERVER, "OPC server"},
    {DEV_SESSION_ID_NEW_2069, SESSINFO_CLIENT_PLC_HANDLER, "PLC handler"},
    {DEV_SESSION_ID_NEW_43981, SESSINFO_CLIENT_GATEWAY, "Gateway"},
};
constexpr const char* kLegacyClientVersion = "unknown (older than the first version reporting client information)";

// A request with the reply buffer, which the user-notification tag starts
// over again.
struct Request : SRV_REQUEST {
  SERVICE_BUFFER reply;
};

// A u32 content of at least four bytes (the first four).
bool ReadFirstU32(BTAG_READER* pReader, RTS_UI32* pulValue) {
  const RTS_UI8* content = nullptr;
  RTS_UI32 size = 0;
  // Content that is too short leaves *pulValue as it was, so the caller's preset stays in force;
  // of longer content the rest is ignored. The bytes are copied because the content need not be
  // aligned for a 32-bit read.
  if (SrvReaderContent(pReader, &content, &size) != ERR_OK || size < sizeof(RTS_UI32)) return false;
  memcpy(pulValue, content, sizeof(*pulValue));
  return true;
}

// A text content: its last byte forced to 0, empty content as not given.
void ReadText(BTAG_READER* pReader, char* pszText, size_t size) {
  RTS_UI8* content = nullptr;
  RTS_UI32 length = 0;
  pszText[0] = 0;
  if (BTagReaderGetContent(pReader, &content, &length) != ERR_OK || length == 0) return;
  // The terminator goes into the request buffer itself and replaces the last byte, whatever it
  // was: the three bytes ABC without a terminator become AB. The test for empty content above
  // keeps length - 1 from wrapping.
  content[length - 1] = 0;
  // A client's text longer than its field is cut to it.
  CMUtlStrCpyTruncated(pszText, size, reinterpret_cast<const char*>(content));
}

RTS_RESULT WriteU16(BTAG_WRITER* pWriter, RTS_UI32 ulTagId, RTS_RESULT value) {
  return SrvReplyWriter(pWriter).U16(ulTagId, value).result();
}

// A name as identification answers it: u32 byte length with terminator, the
// UTF-16LE text with terminator, zero fill to 4.
RTS_RESULT WriteName(BTAG_WRITER* w, RTS_UI32 ulTagId, const RTS_WCHAR* pwszName) {
  // The length counts bytes and includes the terminator: a name of two units gives (2 + 1) * 2 =
  // 6, so 4 + 6 = 10 bytes are written and two fill bytes follow.
  const RTS_UI32 bytes = (CMUtlWStrLen(pwszName) + 1) * sizeof(RTS_WCHAR);
  RTS_RESULT r = BTagWriterStartTag(w, ulTagId, BTAG_ALIGN_4, 0);
  if (r == ERR_OK) r = BTagWriterAppendBlob(w, &bytes, sizeof(bytes));
  if (r == ERR_OK) r = BTagWriterAppendBlob(w, pwszName, bytes);
  if (r == ERR_OK) r = BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4);
  if (r == ERR_OK) r = BTagWriterEndTag(w, ulTagId);
  return r;
}

RTS_RESULT WriteSerialNumber(BTAG_WRITER* w) {
  char serial[kMaxSerialLength + 1] = "";
  char* buffer = serial;
  RTS_I32 length = kMaxSerialLength;
  // A device without a usable serial number is no error: the tag is left out and identification
  // goes on.
  if (SysTargetGetSerialNumber(&buffer, &length) != ERR_OK || length < 1 || length > kMaxSerialLength) return ERR_OK;
  serial[length - 1] = 0;
  const RTS_UI16 size = static_cast<RTS_UI16>(length);
  RTS_RESULT r = BTagWriterStartTag(w, kTagSerialNumber, BTAG_ALIGN_4_2, 0);
  if (r == ERR_OK) r = BTagWriterAppendBlob(w, &size, sizeof(size));
  if (r == ERR_OK) r = BTagWriterAppendBlob(w, serial, size);
  if (r == ERR_OK) r = BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4);
  if (r == ERR_OK) r = BTagWriterEndTag(w, kTagSerialNumber);
  return r;
}

bool IsUsableAdapter(const SOCKET_ADAPTER_INFO* a) {
  if (!(a->ulFlags & SOCKET_ADAPTER_FLAG_PRESENT) || (a->ulFlags & SOCKET_ADAPTER_FLAG_NO_IPV4)) return false;
  const RTS_UI32 address = SysSockNtohl(a->ulIpAddr);
  return address != 0 && address != 0xFFFFFFFFu && address != 0x7F000001u;
}

RTS_RESULT WriteAdapters(BTAG_WRITER* w) {
  RTS_RESULT r = BTagWriterStartTag(w, kTagAdapters, BTAG_ALIGN_4_2, 3);
  RTS_UI8* countField = nullptr;
  // The count is known only after the walk, so its two bytes are reserved in front of the address
  // pairs and filled in at the end.
  if (r == ERR_OK) r = BTagWriterAppendRaw(w, &countField, sizeof(RTS_UI16));
  RTS_UI16 count = 0;
  if (r == ERR_OK) memcpy(countField, &count, sizeof(count));
  RTS_RESULT walk = ERR_OK;
  for (SOCKET_ADAPTER_INFO* a = SysSockGetFirstAdapterInfo(&walk); r == ERR_OK && a != nullptr;
       a = SysSockGetNextAdapterInfo(a, &walk)) {
    if (!IsUsableAdapter(a)) continue;
    const RTS_UI32 pair[2] = {SysSockNtohl(a->ulIpAddr), SysSockNtohl(a->ulNetMask)};
    RTS_UI8* at = nullptr;
    if ((r = BTagWriterAppendRaw(w, &at, sizeof(pair))) != ERR_OK) break;
    memcpy(at, pair, sizeof(pair));
    count++;
  }
  // The reserved field stays where it is in the reply buffer.
  if (r == ERR_OK) memcpy(countField, &count, sizeof(count));
  if (r == ERR_OK) r = BTagWriterEndTag(w, kTagAdapters);
  return r;
}

RTS_RESULT Identification(Request& rq) {
  TARGET_IDENT wanted = {0, 0, 0};
  RTS_RESULT readResult = ERR_OK;
  // The content must hold a whole TARGET_IDENT; an error in reading it leaves the lambda through
  // readResult and is answered under kTagIdentResult. A request without the tag is checked with an
  // identity of three zeros.
  SrvForEachTag(&rq.reader, [&](RTS_UI32 id, bool) -> RTS_RESULT {
    if (id != kTagResult) return ERR_OK;
    RTS_UI8* content = nullptr;
    RTS_UI32 size = 0;
    readResult = BTagReaderGetContentAligned(&rq.reader, &content, &size, BTAG_ALIGN_4, sizeof(wanted));
    if (readResult == ERR_OK) memcpy(&wanted, content, sizeof(wanted));
    return readResult;
  });
  if (readResult != ERR_OK) return WriteU16(&rq.writer, kTagIdentResult, readResult);

  TARGET_IDENT own = {0, 0, 0};
  RTS_WCHAR device[kNameUnits] = {}, vendor[kNameUnits] = {}, node[kNodeNameUnits] = {};
  RTS_I32 deviceUnits = kNameUnits, vendorUnits = kNameUnits, nodeUnits = kNodeNameUnits;
  RTS_RESULT r = SysTargetGetType(&own.ulTargetType);
  if (r == ERR_OK) r = SysTargetGetId(&own.ulTargetId);
  if (r == ERR_OK) r = SysTargetGetVersion(&own.ulTargetVersion);
  if (r == ERR_OK) r = SysTargetGetDeviceName(device, &deviceUnits);
  if (r == ERR_OK) r = SysTargetGetVendorName(vendor, &vendorUnits);
  if (r == ERR_OK) r = SysTargetGetNodeName(node, &nodeUnits);
  // Type, id, version and names are collected before anything is written, so a failure can still
  // be answered with the result tag alone.
  if (r != ERR_OK) return WriteU16(&rq.writer, kTagIdentResult, r);

  RTS_UI16 channels = 0;
  if (ServerGetMaxChannels(&channels) != ERR_OK) channels = 0;
  BTAG_WRITER* w = &rq.writer;
  SrvReplyWriter out(w);
  // The outcome of the comparison only goes into the reply: a device that does not match the
  // wanted identity still sends its own identity and names.
  out.U16(kTagIdentResult, SysTargetCheckIdent(&wanted, nullptr))
      .Blob(kTagResult, &own, sizeof(own))
      .U32(kTagRuntimeVersion, kRuntimeVersion);
  if ((r = out.result()) != ERR_OK) return r;
  if ((r = WriteName(w, kTagDeviceName, device)) != ERR_OK) return r;
  if ((r = WriteName(w, kTagVendorName, vendor)) != ERR_OK) return r;
  if ((r = WriteName(w, kTagNodeName, node)) != ERR_OK) return r;
  SrvReplyWriter more(w);
  more.U32(kTagCommunicationMode, SecChanGetIdentCommunicationMode()).U16(kTagChannels, channels);
  if ((r = more.result()) != ERR_OK) return r;
  if ((r = WriteSerialNumber(w)) != ERR_OK) return r;
  return WriteAdapters(w);
}

// The peer address of the channel as text: each word as its two stored
// bytes, the words joined by ".".
std::string PeerText(RTS_UI32 ulChannelId) {
  RTS_UI16 channels = 0;
  if (ServerGetMaxChannels(&channels) != ERR_OK) return "";
  // Rows that cannot be read, or are incomplete, are skipped. A channel that is not found gives an
  // empty text, so the audit entry then names no peer.
  for (RTS_I32 row = 0; row < channels; row++) {
    CHANNEL_INFO info = {};
    RTS_UI32 state = 0, size = sizeof(info);
    if (ServerGetChannelInfo(row, &state, &info, &size) != ERR_OK || size < sizeof(info) ||
        info.ulChannelId != ulChannelId)
      continue;
    std::string text;
    for (RTS_UI32 i = 0; i < info.byPeerAddressLength && i < CHANNEL_INFO_MAX_ADDRESS_WORDS; i++) {
      RTS_UI8 bytes[2];
      memcpy(bytes, &info.ausPeerAddress[i], sizeof(bytes));
      char word[8];
      // The stored bytes 01 2A and then 00 FF give 012A.00FF. The longest piece, a dot and four
      // digits, takes six bytes with its terminator and so fits into word.
      CMUtlsnprintf(word, sizeof(word), "%s%02X%02X", i ? "." : "", bytes[0], bytes[1]);
      text += word;
    }
    return text.substr(0, kPeerTextSize - 1);
  }
  return "";
}

// The feature queries of the neighbours that may be absent, found once.
using FeatureQuery = RTS_RESULT (*)(RTS_UI32);
// The member order is the order of the initialiser in DevFindFeatureQueries. Changing only one of
// them would swap queries without a compile error, as all have the same type.
struct FeatureQueries {
  FeatureQuery sched, monitoring, monitoring2, trace;
};
FeatureQueries s_features = {};

RTS_UI32 FeatureBits() {
  const FeatureQueries& q = s_features;
  const auto supported = [](FeatureQuery pf) { return pf != nullptr && pf(1) == ERR_OK; };
  RTS_UI32 bits = 0;
  if (supported(q.sched)) bits |= 0x1u;
  if (supported(q.monitoring)) bits |= 0x2u;
  // Trace is asked for only when the second monitoring query succeeds. With all four succeeding
  // the bits are 0xF; without monitoring2 they are at most 0x3, even if trace is supported.
  if (supported(q.monitoring2)) {
    bits |= 0x4u;
    if (supported(q.trace)) bits |= 0x8u;
  }
  return bits;
}

RTS_RESULT Login(Request& rq, const SERVICE_HEADER& header) {
  // Built before the pool is locked: the strings may throw for lack of memory, and this function
  // unlocks by hand, so an exception under the lock would leave it held.
  const std::string peer = PeerText(rq.ulChannelId);
  const RTS_UI16 channel = static_cast<RTS_UI16>(rq.ulChannelId);
  RTS_UI32 sessionId = 0;
  if (DevGetLoginSessionId(channel, header.ulSessionId, &sessionId) != ERR_OK) return ERR_DEV_NO_SESSION;
  RTS_HANDLE hPool = DevSessionPool();
  if (hPool == RTS_INVALID_HANDLE) return ERR_DEV_NO_SESSION;

  MemPoolLock(hPool);
  bool created = false;
  DEVICE_SESSION* s = DevFindSession(sessionId, channel, nullptr);
  // A fresh id finds no session, which is the case of a client that logs in without having used
  // service 10. Its client information is then made up from the header id.
  if (s == nullptr) {
    SESSION_INFO client = {};
    client.ulSessionId = sessionId;
    client.ulChannelId = channel;
    for (const LegacyClient& c : kLegacyClients) {
      if (c.ulHeaderId != header.ulSessionId) continue;
      client.ulClientType = c.ulClientType;
      CMUtlSafeStrCpy(client.szClientName, sizeof(client.szClientName), c.pszName);
    }
    CMUtlSafeStrCpy(client.szClientVersion, sizeof(client.szClientVersion), kLegacyClientVersion);
    RTS_RESULT result = ERR_FAILED;
    s = DevCreateSession(&client, DEV_CLIENT_OLD, DEV_CREDENTIALS_LEGACY, nullptr, &result);
    if (s == nullptr) {
      MemPoolUnlock(hPool);
      LogAdd(STD_LOGGER, CMPID_CmpDevice, LOG_ERROR, result, 6, "No valid session to login!");
      return ERR_DEV_NO_SESSION;
    }
    created = true;
  }
  // The credential check works with these copies, since the record may change or vanish once the
  // lock is released.
  const RTS_UI32 credentialType = s->ulCredentialType, clientFlags = s->ulClientFlags;
  USERMGR_USER_HANDLE user = s->hUser;
  MemPoolUnlock(hPool);

  // The credentials may take long: the session lock is not held meanwhile.
  RTS_RESULT r = UserMgrCheckCredentials(sessionId, credentialType, clientFlags, &rq.writer, &rq.reader, &user);
  // A runtime without user management logs every client in, with no user.
  if (r == ERR_NOT_IMPLEMENTED) r = ERR_OK;

  if (MemPoolIsValidBlock(hPool, s) != ERR_OK) {
    LogAdd(STD_LOGGER, CMPID_CmpDevice, LOG_ERROR, r, 7, "Session not available anymore!");
    return ERR_DEV_NO_SESSION;
  }
  if (s->ulSessionId != sessionId) {
    MemPoolUnlock(hPool);
    LogAdd(STD_LOGGER, CMPID_CmpDevice, LOG_ERROR, r, 7, "Session not available anymore!");
    return ERR_DEV_NO_SESSION;
  }
  s->hUser = user;
  // Results other than success and the two that leave the login open are refusals. ERR_CALL_AGAIN
  // is an unfinished exchange, so it is not audited as a failure and does not cost the client its
  // session.
  if (r != ERR_OK && r != kLoginMustChangePassword && r != kLoginUserMgmtSetup) {
    if (r != ERR_CALL_AGAIN)
      AuditTrailAdd(header.ulSessionId, CMPID_CmpDevice, LOG_ERROR, r, 0, "Device Login from %s failed", peer.c_str());
    UserMgrWriteAccessDenied(&rq.writer, r, DEV_USERMGR_OBJECT, USERMGR_RIGHT_READ, header.ulSessionId);
    // Only a session made by this very request is removed. One created earlier by service 10
    // outlives a failed login, and the client can try again on it.
    if (r != ERR_CALL_AGAIN && created && (s->ulClientFlags & DEV_CLIENT_OLD))
      DevRemoveSession(s, DEV_SESSION_END_LOGIN_FAILED);
    MemPoolUnlock(hPool);
    return ERR_OK;
  }
  char name[60] = "";
  if (UserMgrUserGetName(user, name, sizeof(name)) == ERR_OK) SessInfoSetUser(s->pInfo, name);
  AuditTrailAdd(header.ulSessionId, CMPID_CmpDevice, LOG_INFO, r, 0, "Device Login from %s successful", peer.c_str());
  s->ulClientFlags |= DEV_CLIENT_LOGGED_IN;
  // The parent tag follows from how the session came about: 0x82 for one made by a login, 0xFF82
  // for one made by service 10.
  const RTS_UI32 parent = (s->ulClientFlags & DEV_CLIENT_OLD) ? kTagLoginOld : kTagLogin;
  const RTS_UI32 features = FeatureBits();
  MemPoolUnlock(hPool);
  return SrvReplyWriter(&rq.writer)
      .Begin(parent)
      .U16(kTagLoginResult, r)
      .U32(kTagFeatures, features)
      .U32(kTagSessionId, sessionId)
      .End(parent)
      .result();
}

RTS_RESULT Logout(Request& rq, const SERVICE_HEADER& header) {
  if (RTS_HANDLE hPool = DevSessionPool(); hPool != RTS_INVALID_HANDLE) {
    // The lock spans lookup and removal, so the time-out scan cannot delete the record in between.
    // An id without a session on this channel is answered with ERR_OK as well.
    MemPoolScope lock(hPool);
    if (DEVICE_SESSION* s = DevFindSession(header.ulSessionId, static_cast<RTS_UI16>(rq.ulChannelId), nullptr))
      DevRemoveSession(s, DEV_SESSION_END_LOGOUT);
  }
  return WriteU16(&rq.writer, kTagLogoutResult, ERR_OK);
}

// The right on "Device"; when it is refused the access-denied answer is
// written and the audit text recorded (false).
bool HasDeviceRight(Request& rq, USERMGR_RIGHTS rights, const std::string& audit) {
  // Callers return ERR_OK right after a false, because the refusal is already in the reply and
  // must still be sent.
  const RTS_RESULT result = ServerCheckAccessRights(DEV_USERMGR_OBJECT, rq.ulSessionId, rights);
  if (result == ERR_OK) return true;
  AuditTrailAdd(rq.ulSessionId, CMPID_CmpDevice, LOG_ERROR, result, 0, "%s", audit.c_str());
  UserMgrWriteAccessDenied(&rq.writer, result, DEV_USERMGR_OBJECT, rights, rq.ulSessionId);
  return false;
}

std::string Format(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* pszFormat, ...) {
  char text[160];
  va_list args;
  va_start(args, pszFormat);
  CMUtlvsnprintf(text, sizeof(text), pszFormat, args);
  va_end(args);
  return text;
}

RTS_RESULT ResetOrigin(Request& rq) {
  RTS_UI32 keep = 0;
  bool keepGiven = false;
  RTS_RESULT read = SrvForEachTag(&rq.reader, [&](RTS_UI32 id, bool) -> RTS_RESULT {
    RTS_UI32 value = 0;
    // Tag 50 wins over tag 49 in whichever order they come: read first, it blocks the old one
    // through keepGiven; read later, it overwrites the value.
    if (id == kTagKeepMask && ReadFirstU32(&rq.reader, &value)) {
      keep = value;
      keepGiven = true;
    } else if (id == kTagKeepMaskOld && !keepGiven && ReadFirstU32(&rq.reader, &value)) {
      keep = value;
    }
    return ERR_OK;
  });
  if (read != ERR_OK) return read;
  if (!HasDeviceRight(rq, USERMGR_RIGHT_EXECUTE,
                      Format("Reset Origin Device (%d) failed: no rights", static_cast<int>(keep))))
    return ERR_OK;
  const USERMGR_USER_HANDLE user = DevGetSessionUser(rq.ulSessionId, nullptr);
  RTS_RESULT result = ERR_OK;
  // Without tag 50 the items that are supported but denied are kept as well. With 0x1 from the old
  // tag, supported 0x7 and denied 0x4, the mask becomes 0x1 | 0x4 = 0x5.
  if (!keepGiven) {
    RTS_UI32 supported = 0, denied = 0;
    result = DevGetResetOriginConfig(user, &supported, &denied);
    if (result == ERR_OK) keep |= supported & denied;
  }
  const RTS_UI32 mode = DevOperationMode();
  if (mode == DEV_OPMODE_LOCKED || mode == DEV_OPMODE_OPERATIONAL) {
    AuditTrailAdd(rq.ulSessionId, CMPID_CmpDevice, LOG_ERROR, ERR_FAILED, 0,
                  "Reset Origin Device (%d) failed: operation mode", static_cast<int>(keep));
    LogAdd(STD_LOGGER, CMPID_CmpDevice, LOG_ERROR | LOG_USER_NOTIFY, ERR_FAILED, 3,
           "Reset origin on device denied by <cmp>%s</cmp>", DEV_COMPONENT_NAME);
    ServerWriteUserNotification(&rq.writer, rq.reply);
    return WriteU16(&rq.writer, kTagResult, result);
  }
  RTS_UI32 failed = 0;
  result = DevResetOrigin(user, keep, &failed);
  if (result != ERR_OK) {
    AuditTrailAdd(rq.ulSessionId, CMPID_CmpDevice, LOG_ERROR, result, 0, "Reset Origin Device (%d) failed",
                  static_cast<int>(keep));
    // The failed items are sent only on failure; a successful reset answers with the result tag
    // alone.
    const RTS_RESULT written = SrvReplyWriter(&rq.writer).U32(kTagFailedMask, failed).result();
    if (written != ERR_OK) return written;
  } else {
    AuditTrailAdd(rq.ulSessionId, CMPID_CmpDevice, LOG_INFO, ERR_OK, 0, "Reset Origin Device (%d) successful",
                  static_cast<int>(keep));
  }
  return WriteU16(&rq.writer, kTagResult, result);
}

RTS_RESULT Echo(Request& rq) {
  RTS_UI32 echoSize = 0, wanted = 0;
  bool replyWanted = false;
  const RTS_UI8* data = nullptr;
  RTS_UI32 dataSize = 0;
  bool dataGiven = false;
  RTS_RESULT read = SrvForEachTag(&rq.reader, [&](RTS_UI32 id, bool) -> RTS_RESULT {
    RTS_UI32 value = 0;
    if (id == kTagEchoSize && ReadFirstU32(&rq.reader, &value)) echoSize = value;
    else if (id == kTagEchoReplySize && ReadFirstU32(&rq.reader, &value)) {
      wanted = value;
      replyWanted = true;
    } else if (id == kTagEchoData && SrvReaderContent(&rq.reader, &data, &dataSize) == ERR_OK) {
      dataGiven = true;
    }
    return ERR_OK;
  });
  if (read != ERR_OK) return read;
  // A request without the reply-size tag gets no content in return, whatever else it carried.
  if (!replyWanted) return ERR_OK;
  RTS_RESULT result = ERR_OK;
  // The data must fill the announced size rounded up to 4: for 5 that is (5 + 3) / 4 * 4 = 8
  // bytes. The sum is taken in 64 bits because an announced size near 0xFFFFFFFF would wrap in 32.
  if (dataGiven && static_cast<RTS_UI64>(dataSize) != (static_cast<RTS_UI64>(echoSize) + 3) / 4 * 4)
    result = ERR_FORMAT;

  BTAG_WRITER* w = &rq.writer;
  RTS_UI8* resultField = nullptr;
  RTS_UI8* sizeField = nullptr;
  RTS_UI8* bytes = nullptr;
  RTS_RESULT r = BTagWriterStartTag(w, kTagResult, BTAG_ALIGN_4_2, 0);
  // Result and size are settled only after the data tag has been tried, so both fields are
  // reserved now and filled in below.
  if (r == ERR_OK) r = BTagWriterAppendRaw(w, &resultField, sizeof(RTS_UI16));
  if (r == ERR_OK) r = BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4);
  if (r == ERR_OK) r = BTagWriterEndTag(w, kTagResult);
  if (r == ERR_OK) r = BTagWriterStartTag(w, kTagEchoReplySize, BTAG_ALIGN_4, 0);
  if (r == ERR_OK) r = BTagWriterAppendRaw(w, &sizeField, sizeof(RTS_UI32));
  if (r == ERR_OK) r = BTagWriterEndTag(w, kTagEchoReplySize);
  if (r != ERR_OK) return r;
  // The third tag holds as much of the wanted size as still fits, its length
  // field sized for the largest answer.
  r = BTagWriterStartTag(w, kTagEchoData, BTAG_ALIGN_4, 4);
  RTS_UI32 size = 0;
  if (r == ERR_OK) {
    // The room is rounded down to a multiple of 4. With 103 bytes left and 200 wanted, 100 are
    // sent; with 7 wanted, 7 are sent and one fill byte follows.
    const RTS_UI32 available = BTagWriterGetAvailableSize(w) & ~3u;
    size = wanted < available ? wanted : available;
    r = BTagWriterAppendRaw(w, &bytes, size);
  }
  if (r != ERR_OK) {
    result = ERR_FAILED;
    size = 0;
  } else if (size <= echoSize && dataGiven && size <= dataSize) {
    // The client's own bytes come back only when they cover the whole answer, by the announced
    // size and by the size really received; this also keeps the copy inside the request's content.
    memcpy(bytes, data, size);
  } else {
    // In the other cases a counting pattern is sent, which starts again at 0 after 255.
    for (RTS_UI32 i = 0; i < size; i++) bytes[i] = static_cast<RTS_UI8>(i);
  }
  const RTS_UI16 code = static_cast<RTS_UI16>(result);
  // The fields reserved before are written last: their addresses stay valid
  // in a memory writer.
  memcpy(resultField, &code, sizeof(code));
  memcpy(sizeField, &size, sizeof(size));
  if (r == ERR_OK) r = BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4);
  if (r == ERR_OK) r = BTagWriterEndTag(w, kTagEchoData);
  return r;
}

RTS_RESULT SetOperatingMode(Request& rq) {
  RTS_UI32 mode = 0;
  RTS_RESULT read = SrvForEachTag(&rq.reader, [&](RTS_UI32 id, bool) -> RTS_RESULT {
    if (id == kTagMode) ReadFirstU32(&rq.reader, &mode);
    return ERR_OK;
  });
  if (read != ERR_OK) return read;
  // A missing or too short mode tag leaves 0 as well. It is refused before the rights are looked
  // at.
  if (mode == 0) return WriteU16(&rq.writer, kTagResult, ERR_PARAMETER);
  // An unknown number is not refused here: it gets the name UNKNOWN for the audit texts, and the
  // decision is left to DevSetOperationMode.
  const char* name = DevOperationModeName(mode);
  if (!HasDeviceRight(rq, USERMGR_RIGHT_WRITE, Format("Set operation mode %s failed: no rights", name))) return ERR_OK;
  CMPID disabling = 0;
  const RTS_RESULT r = DevSetOperationMode(mode, &disabling);
  if (r == ERR_OK) {
    AuditTrailAdd(rq.ulSessionId, CMPID_CmpDevice, LOG_INFO, ERR_OK, 0, "Set operation mode %s successful", name);
  } else if (r == ERR_PARAMETER) {
    AuditTrailAdd(rq.ulSessionId, CMPID_CmpDevice, LOG_INFO, ERR_PARAMETER, 0, "Set operation mode %s failed", name);
  } else {
    char component[32] = "";
    if (CMGetComponentName(disabling, component, sizeof(component)) != ERR_OK) component[0] = 0;
    LogAdd(STD_LOGGER, CMPID_CmpDevice, LOG_ERROR | LOG_USER_NOTIFY, ERR_FAILED, 1,
           "Setting new operation mode <OpMode>%s</OpMode> denied by <cmp>%s</cmp>", name, component);
    ServerWriteUserNotification(&rq.writer, rq.reply);
    AuditTrailAdd(rq.ulSessionId, CMPID_CmpDevice, LOG_ERROR, r, 0, "Set operation mode %s denied by %s", name,
                  component);
  }
  return WriteU16(&rq.writer, kTagResult, r);
}

RTS_RESULT InteractiveLogin(Request& rq, const SERVICE_HEADER& header) {
  RTS_UI32 sessionId = 0;
  // The id is settled first, so a header that names no session of this channel ends the service
  // before the event is posted. This function creates no session, not even for a fresh id.
  if (DevGetLoginSessionId(static_cast<RTS_UI16>(rq.ulChannelId), header.ulSessionId, &sessionId) != ERR_OK)
    return ERR_DEV_NO_SESSION;
  // The preset result is what the client gets when the event does not exist or no listener changes
  // it.
  EVTPARAM_DevInteractiveLogin param = {0, 0, nullptr, ERR_UNAVAILABLE};
  RTS_RESULT read = SrvForEachTag(&rq.reader, [&](RTS_UI32 id, bool) -> RTS_RESULT {
    if (id == kTagInteractiveKind) ReadFirstU32(&rq.reader, &param.ulKind);
    else if (id == kTagInteractiveFlags) ReadFirstU32(&rq.reader, &param.ulFlags);
    else if (id == kTagInteractiveData) {
      RTS_UI32 size = 0;
      BTagReaderGetContent(&rq.reader, &param.pbyData, &size);
    }
    return ERR_OK;
  });
  if (read != ERR_OK) return read;
  if (RTS_HANDLE hEvent = DevEvent(EVT_DevInteractiveLogin); hEvent != RTS_INVALID_HANDLE)
    EventPostArgs(hEvent, EVTPARAMID_DevInteractiveLogin, EVTVERSION_DevInteractiveLogin, &param);
  SrvReplyWriter out(&rq.writer);
  out.U16(kTagResult, param.Result & 0xFFFFu);
  // The session id goes back only for kind 2. With result 33 the flags must also have both
  // 0x80000000 and 0x1 set, as in 0x80000001; with 0x1 alone the id is left out.
  if (param.ulKind == kInteractiveLoginRequest &&
      (param.Result == ERR_OK || param.Result == ERR_CALL_AGAIN ||
       (param.Result == kInteractiveLoginSession && (param.ulFlags & 0x80000000u) && (param.ulFlags & 0x1u))))
    out.U32(kTagSessionId, sessionId);
  return out.result();
}

RTS_RESULT SetNodeName(Request& rq) {
  const RTS_UI8* content = nullptr;
  RTS_UI32 size = 0;
  bool given = false;
  RTS_RESULT read = SrvForEachTag(&rq.reader, [&](RTS_UI32 id, bool) -> RTS_RESULT {
    if (id == kTagNodeNameRequest && !given) given = SrvReaderContent(&rq.reader, &content, &size) == ERR_OK;
    return ERR_OK;
  });
  if (read != ERR_OK) return read;
  // An odd last byte is dropped: 7 bytes give 3 units.
  const RTS_UI32 units = size / 2;
  // The name as a terminated copy, for the checks and the audit text.
  RTS_WCHAR name[kMaxNodeNameUnits + 1] = {};
  // The array has one unit more than the limit, so a text of 51 units still ends in the zero set
  // above.
  if (given && units > 0 && units <= kMaxNodeNameUnits) memcpy(name, content, units * sizeof(RTS_WCHAR));
  // This text stays in the audit entries when the name is absent, empty or too long to be
  // converted.
  char utf8[kNodeNameUtf8Size + 1] = "<unknown>";
  if (units > 0 && units <= kMaxNodeNameUnits) CMUtlWToUtf8(name, CMUtlWStrLen(name), utf8, kNodeNameUtf8Size);

  if (!HasDeviceRight(rq, USERMGR_RIGHT_WRITE, Format("Set node name '%s' failed: no rights", utf8))) return ERR_OK;
  RTS_RESULT r;
  // The last unit or the one before it must be zero, which leaves room for a padding unit: AB with
  // two zeros passes, ABCD without a zero is refused. The test units < 2 keeps the index from
  // falling below 0. SysTargetSetNodeName is reached only after every check has passed.
  if (!given || units == 0) r = ERR_PARAMETER;
  else if (units > kMaxNodeNameUnits) r = ERR_OUT_OF_LIMITS;
  else if (name[units - 1] != 0 && (units < 2 || name[units - 2] != 0)) r = ERR_OUT_OF_LIMITS;
  else if ((r = CMUtlCheckWString(name, units)) != ERR_OK)
    LogAdd(STD_LOGGER, CMPID_CmpDevice, LOG_ERROR, r, 0, "Invalid UFT-16 character in node name");
  else r = SysTargetSetNodeName(name);
  if (r != ERR_OK) AuditTrailAdd(rq.ulSessionId, CMPID_CmpDevice, LOG_ERROR, r, 0, "Set node name '%s' failed", utf8);
  else AuditTrailAdd(rq.ulSessionId, CMPID_CmpDevice, LOG_INFO, ERR_OK, 0, "Set node name '%s' successful", utf8);
  return WriteU16(&rq.writer, kTagResult, r);
}

RTS_RESULT SessionWithClientInfo(Request& rq, const SERVICE_HEADER& header) {
  const RTS_UI16 channel = static_cast<RTS_UI16>(rq.ulChannelId);
  RTS_UI32 sessionId = 0;
  if (DevGetLoginSessionId(channel, header.ulSessionId, &sessionId) != ERR_OK) return ERR_DEV_NO_SESSION;
  SESSION_INFO client = {};
  client.ulSessionId = sessionId;
  client.ulChannelId = channel;
  RTS_UI32 credentialTypes = 0, timeout = 0;
  bool typeGiven = false, typesGiven = false, timeoutGiven = false;
  RTS_RESULT read = SrvForEachTag(&rq.reader, [&](RTS_UI32 id, bool isData) -> RTS_RESULT {
    if (id == kTagCredentialTypes) typesGiven = SrvReadU32(&rq.reader, &credentialTypes);
    else if (id == kTagTimeout) timeoutGiven = SrvReadU32(&rq.reader, &timeout);
    else if (id == kTagClientInfo && !isData) {
      // The inner walk uses the same reader and consumes the children, which SRV_WALKED_CHILDREN
      // tells the outer walk. An error inside is handed on in its place.
      const RTS_RESULT walked = SrvForEachTag(&rq.reader, [&](RTS_UI32 child, bool) -> RTS_RESULT {
        switch (child) {
          case kTagClientType:
            typeGiven = SrvReadU32(&rq.reader, &client.ulClientType);
            break;
          case kTagClientName:
            ReadText(&rq.reader, client.szClientName, sizeof(client.szClientName));
            break;
          case kTagClientVendorName:
            ReadText(&rq.reader, client.szClientVendorName, sizeof(client.szClientVendorName));
            break;
          case kTagClientHostName:
            ReadText(&rq.reader, client.szClientHostName, sizeof(client.szClientHostName));
            break;
          case kTagClientVersion:
            ReadText(&rq.reader, client.szClientVersion, sizeof(client.szClientVersion));
            break;
          case kTagVldVersion:
            ReadText(&rq.reader, client.szVldVersion, sizeof(client.szVldVersion));
            break;
          default:
            break;
        }
        return ERR_OK;
      });
      return walked == ERR_OK ? SRV_WALKED_CHILDREN : walked;
    }
    return ERR_OK;
  });
  if (read != ERR_OK) return read;

  RTS_HANDLE hPool = DevSessionPool();
  if (hPool == RTS_INVALID_HANDLE) return ERR_DEV_NO_SESSION;
  // Held to the end of the function, so that the test for an existing session, the creation and
  // the reading back of the credential type are one step for other users of the pool.
  MemPoolScope lock(hPool);
  // A header id that already names a session passes DevGetLoginSessionId and is stopped here, so
  // only the ids that ask for a new session can succeed.
  if (DevFindSession(sessionId, channel, nullptr) != nullptr) return WriteU16(&rq.writer, SRV_TAG_ERROR, ERR_DUPLICATE);
  // The client type and the offered credential types are mandatory and must not be 0; names,
  // versions and the time-out may be missing.
  if (!typeGiven || client.ulClientType == 0 || !typesGiven || credentialTypes == 0) return ERR_DEV_MISSING_CLIENT_INFO;
  RTS_RESULT result = ERR_FAILED;
  // A missing time-out is passed as null, which keeps it apart from one given as 0.
  DEVICE_SESSION* s =
      DevCreateSession(&client, DEV_CLIENT_INFO, credentialTypes, timeoutGiven ? &timeout : nullptr, &result);
  if (s == nullptr) return ERR_DEV_NO_SESSION;
  // The client offers a set of types, bit 0x1 for type 1 and bit 0x2 for type 2. The reply names
  // the single type kept for the session, the one Login later hands to UserMgrCheckCredentials.
  const RTS_UI32 chosen = DevGetSessionCredentialType(sessionId, &result);
  if (result != ERR_OK) {
    // The client has not been told the id yet, so the session is deleted without the event that
    // DevRemoveSession posts.
    DevDeleteSession(s);
    return ERR_DEV_NO_SESSION;
  }
  return SrvReplyWriter(&rq.writer).U32(kTagSessionId, sessionId).U32(kTagCredentialTypes, chosen).result();
}

RTS_RESULT ResetOriginConfig(Request& rq) {
  if (!HasDeviceRight(rq, USERMGR_RIGHT_EXECUTE, "Reset Origin Device Get Config failed: no rights")) return ERR_OK;
  RTS_UI32 supported = 0, denied = 0;
  const RTS_RESULT result = DevGetResetOriginConfig(DevGetSessionUser(rq.ulSessionId, nullptr), &supported, &denied);
  SrvReplyWriter out(&rq.writer);
  out.U32(kTagKeepMask, supported).U32(kTagDeniedItems, denied).Begin(kTagItems).U16(kTagItemCount, kResetItemCount);
  for (const char* item : kResetItemNames) out.Text(kTagItemName, item, BTAG_ALIGN_4);
  out.End(kTagItems).U16(kTagResult, result);
  return out.result();
}

}  // namespace

void DevFindFeatureQueries() {
  // An absent neighbour leaves a null pointer, which FeatureBits takes as not supported. All four
  // are assigned together, so a repeated call leaves no pointer from an earlier search.
  s_features = {DEV_IMPORT(FeatureQuery, "SchedIsFeatureSupported"),
                DEV_IMPORT(FeatureQuery, "MonitoringIsFeatureSupported"),
                DEV_IMPORT(FeatureQuery, "Monitoring2IsFeatureSupported"),
                DEV_IMPORT(FeatureQuery, "TraceMgrIsFeatureSupported")};
}

extern "C" RTS_RESULT DevServiceHandler(RTS_UI32 ulChannelId, const SERVICE_HEADER* pHeader, RTS_UI8* pbyRequest,
                                        RTS_UI32 ulRequestSize, RTS_UI8* pbyReply, RTS_UI32 ulReplySize) {
  if (pHeader == nullptr || pHeader->ulContentSize > ulRequestSize) return ERR_PARAMETER;
  const RTS_UI32 service = pHeader->usServiceId;
  // With the range held to 1 to 11 here, the default branch below can only be service 11. A
  // service added later needs both a new limit and a case of its own.
  if (service == 0 || service > DEV_SRV_RESET_ORIGIN_CONFIG) return ERR_L7_UNKNOWNCMD;
  Request rq;
  RTS_RESULT result = ServerRequestBegin(&rq, ulChannelId, pHeader, pbyRequest, ulRequestSize, pbyReply, ulReplySize);
  if (result != ERR_OK) return result;
  rq.reply = {pbyReply, ulReplySize};
  // The handlers build std::string texts, which throw when memory runs out; the wrapper is there
  // so that this does not leave the function as an exception.
  result = CMUtlCatchNoMemory([&] {
    switch (service) {
      case DEV_SRV_IDENTIFICATION:
        return Identification(rq);
      case DEV_SRV_LOGIN:
        return Login(rq, *pHeader);
      case DEV_SRV_LOGOUT:
        return Logout(rq, *pHeader);
      case DEV_SRV_RESET_ORIGIN:
        return ResetOrigin(rq);
      case DEV_SRV_ECHO:
        return Echo(rq);
      case DEV_SRV_SET_OPERATING_MODE:
        return SetOperatingMode(rq);
      case DEV_SRV_GET_OPERATING_MODE:
        return SrvReplyWriter(&rq.writer).U32(kTagMode, DevOperationMode()).result();
      case DEV_SRV_INTERACTIVE_LOGIN:
        return InteractiveLogin(rq, *pHeader);
      case DEV_SRV_SET_NODE_NAME:
        return SetNodeName(rq);
      case DEV_SRV_SESSION_CLIENT_INFO:
        return SessionWithClientInfo(rq, *pHeader);
      default:
        return ResetOriginConfig(rq);
    }
  });
  // Only a service that returns ERR_OK has its reply finished; any other result goes to the caller
  // as it is. That is why refusals already written into the reply come with ERR_OK.
  return result == ERR_OK ? ServerRequestFinish(&rq) : result;
}
