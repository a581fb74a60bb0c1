// The name service server: requests of ROUTER_SERVICE_NAME_REQUEST answered
// with this node's information, built anew for every answer from the
// device identity, the router's addresses, the channel server and the
// security settings.
//
// Runs in the task that received the request, under the router lock (the
// router calls it from its routing step, and the answer's RouterSend nests
// that lock); the vendor-data callback runs there too. The server keeps no
// state but the vendor-data event.
#include <stdarg.h>
#include <string.h>

#include <atomic>

#include "CMUtils.h"
#include "CmpChannelServer.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpNameServiceServerInternal.h"
#include "CmpSecureChannel.h"
#include "SysTarget.h"

namespace {

// A name is fetched whole into this many units (what the target identity's
// node name setting holds at most) and cut here, so that a long name is cut
// and not replaced by the getter's answer for a buffer it does not fit.
constexpr RTS_I32 kFetchUnits = 512;
// The vendor-data event takes one callback.
constexpr RTS_UI32 kVendorDataCallbacks = 1;

const NSSERVER_IDENTITY kTargetIdentity = {SysTargetGetType,        SysTargetGetId,         SysTargetGetVersion,
                                           SysTargetGetNodeName,    SysTargetGetDeviceName, SysTargetGetVendorName,
                                           SysTargetGetSerialNumber};
std::atomic<const NSSERVER_IDENTITY*> s_identity{&kTargetIdentity};
std::atomic<RTS_HANDLE> s_hVendorData{RTS_INVALID_HANDLE};

__attribute__((format(printf, 3, 4))) void ServerLog(RTS_UI32 ulClass, RTS_UI32 ulInfoId, const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  LogAddV(STD_LOGGER, CMPID_CmpNameServiceServer, ulClass, ERR_OK, ulInfoId, pszFormat, args);
  va_end(args);
}

// What one answer tells about this node, names already cut to their limits.
struct NodeInfo {
  RTS_UI32 ulDeviceType = 0, ulDeviceId = 0, ulDeviceVersion = 0;
  RTS_UI16 usChannels = 0;
  NODEADDRESS parent = {};
  RTS_UI8 byRelativeLength = 0;
  RTS_WCHAR node[NS_NODE_NAME_UNITS] = {};
  RTS_UI32 ulNodeLength = 0;
  RTS_WCHAR device[NS_NAMES_UNITS] = {};
  RTS_UI32 ulDeviceLength = 0;
  RTS_WCHAR vendor[NS_NAMES_UNITS] = {};
  RTS_UI32 ulVendorLength = 0;
  RTS_UI32 ulCommunicationMode = 0;
  char serial[NS_SERIAL_SIZE] = {};
  RTS_UI32 ulSerialLength = 0;
  RTS_UI8 vendorData[NS_SERIAL_SIZE] = {};
  RTS_UI32 ulVendorDataLength = 0;
  RTS_UI8 byInterfaceType = 0;
};

using NameGetter = RTS_RESULT (*)(RTS_WCHAR*, RTS_I32*);

// The length a name getter reports (units, terminator included); -1 when
// the query fails.
RTS_I32 ReportedLength(NameGetter pfGet) {
  RTS_I32 length = 0;
  if (pfGet(nullptr, &length) != ERR_OK) return -1;
  return length < 0 ? 0 : length;
}

// Fetches a name and keeps at most limit - 1 of its characters (with the
// terminator limit units); the number kept. A failed fetch keeps none.
RTS_UI32 FetchName(NameGetter pfGet, RTS_I32 iLimit, RTS_WCHAR* pOut) {
  pOut[0] = 0;
  if (iLimit <= 1) return 0;
  RTS_WCHAR whole[kFetchUnits];
  RTS_I32 size = kFetchUnits;
  if (pfGet(whole, &size) != ERR_OK || size <= 0) return 0;
  RTS_UI32 length = 0;
  while (length < static_cast<RTS_UI32>(kFetchUnits) && whole[length] != 0) length++;
  const RTS_UI32 keep = length < static_cast<RTS_UI32>(iLimit - 1) ? length : static_cast<RTS_UI32>(iLimit - 1);
  memcpy(pOut, whole, keep * sizeof(RTS_WCHAR));
  pOut[keep] = 0;
  return keep;
}

void FetchNodeName(const NSSERVER_IDENTITY& id, NodeInfo* pInfo) {
  const RTS_I32 reported = ReportedLength(id.pfGetNodeName);
  if (reported < 0) return;
  if (reported > static_cast<RTS_I32>(NS_NODE_NAME_UNITS))
    ServerLog(LOG_WARNING, 2, "Node name was truncated. Original length: <len>%ld</len> characters",
              static_cast<long>(reported - 1));
  pInfo->ulNodeLength = FetchName(id.pfGetNodeName, NS_NODE_NAME_UNITS, pInfo->node);
}

// Device and vendor name share NS_NAMES_UNITS: a name of at most
// NS_NAME_SHARE_UNITS keeps its length and the other gets the rest, or both
// get NS_NAME_SHARE_UNITS.
void FetchDeviceAndVendorName(const NSSERVER_IDENTITY& id, NodeInfo* pInfo) {
  const RTS_I32 device = ReportedLength(id.pfGetDeviceName);
  const RTS_I32 vendor = ReportedLength(id.pfGetVendorName);
  if (device < 0 || vendor < 0) return;
  RTS_I32 deviceLimit = device, vendorLimit = vendor;
  const RTS_I32 all = static_cast<RTS_I32>(NS_NAMES_UNITS), share = static_cast<RTS_I32>(NS_NAME_SHARE_UNITS);
  if (static_cast<RTS_I64>(device) + vendor > all) {
    if (device <= share) {
      vendorLimit = all - device;
    } else if (vendor <= share) {
      deviceLimit = all - vendor;
    } else {
      deviceLimit = vendorLimit = share;
    }
    ServerLog(LOG_WARNING, 3, "%s", "Device and/or vendor name was truncated");
  }
  pInfo->ulDeviceLength = FetchName(id.pfGetDeviceName, deviceLimit, pInfo->device);
  pInfo->ulVendorLength = FetchName(id.pfGetVendorName, vendorLimit, pInfo->vendor);
}

void FetchSerialNumber(const NSSERVER_IDENTITY& id, NodeInfo* pInfo) {
  RTS_I32 reported = 0;
  if (id.pfGetSerialNumber(nullptr, &reported) != ERR_OK) return;
  if (reported < 0 || reported > static_cast<RTS_I32>(NS_SERIAL_SIZE))
    ServerLog(LOG_WARNING, 4, "Serial number was truncated. Original length: <len>%ld</len> characters",
              static_cast<long>(reported));
  char* buffer = pInfo->serial;
  RTS_I32 size = NS_SERIAL_SIZE;
  const RTS_RESULT r = id.pfGetSerialNumber(&buffer, &size);
  pInfo->serial[NS_SERIAL_SIZE - 1] = 0;
  if (r != ERR_OK && r != ERR_BUFFERSIZE) pInfo->serial[0] = 0;
  pInfo->ulSerialLength = CMUtlStrNLen(pInfo->serial, NS_SERIAL_SIZE - 1);
}

// Vendor data in the room the serial number leaves: asked for with an empty
// post, then fetched into a buffer of the length asked for; the smaller of
// the two lengths the callback gives is taken.
void FetchVendorData(NodeInfo* pInfo) {
  const RTS_HANDLE hEvent = s_hVendorData.load();
  const RTS_UI32 room = NS_SERIAL_SIZE - pInfo->ulSerialLength;
  if (hEvent == RTS_INVALID_HANDLE || room == 0) return;
  EVTPARAM_NSServerVendorData param = {};
  EventPostArgs(hEvent, EVTPARAMID_NSServerVendorData, EVTVERSION_NSServerVendorData, &param);
  const RTS_UI32 wanted = param.byLength;
  if (wanted == 0) return;
  if (wanted > room) {
    ServerLog(LOG_WARNING, 5, "OEM data tag is too long <len>%ld</len>. Skipped.", static_cast<long>(wanted));
    return;
  }
  // The callback writes into a buffer of its own with room to spare, so
  // that whatever it writes stays off the answer; only the bytes both
  // lengths cover go into it.
  RTS_UI8 offered[NS_SERIAL_SIZE] = {};
  param = {};
  param.byLength = static_cast<RTS_UI8>(wanted);
  param.pbyData = offered;
  EventPostArgs(hEvent, EVTPARAMID_NSServerVendorData, EVTVERSION_NSServerVendorData, &param);
  pInfo->ulVendorDataLength = param.byLength < wanted ? param.byLength : wanted;
  memcpy(pInfo->vendorData, offered, pInfo->ulVendorDataLength);
}

// The version an answer to a request of that version takes; 0 when there
// is none.
RTS_UI16 AnswerVersion(RTS_UI16 usRequested) {
  if (usRequested == NS_VERSION_ALIAS_102) return NS_VERSION_102;
  if (usRequested == NS_VERSION_ALIAS_103) return NS_VERSION_103;
  if (usRequested < NS_VERSION_101 || (usRequested > NS_VERSION_103 && usRequested < NS_VERSION_400)) return 0;
  return usRequested > NS_VERSION_400 ? NS_VERSION_400 : usRequested;
}

// Writes the fields an answer of that version carries behind its fixed
// part: parent words, names, serial number, vendor data. The size of the
// whole answer.
struct AnswerWriter {
  RTS_UI8* p;
  RTS_UI32 at;
  void Bytes(const void* pData, RTS_UI32 ulSize) {
    memcpy(p + at, pData, ulSize);
    at += ulSize;
  }
  void Name(const RTS_WCHAR* pUnits, RTS_UI32 ulLength) {
    for (RTS_UI32 i = 0; i < ulLength; i++, at += 2) NSWriteU16(p + at, pUnits[i]);
    NSWriteU16(p + at, 0);
    at += 2;
  }
};

RTS_UI32 LayOut(const NodeInfo& n, RTS_UI16 usVersion, RTS_UI32 ulRequestId, RTS_UI8* pOut) {
  memset(pOut, 0, NS_MAX_ANSWER_SIZE);
  NSWriteU16(pOut + NS_OFS_PACKAGE_TYPE, NS_PACKAGE_NODE_INFO);
  NSWriteU16(pOut + NS_OFS_VERSION, usVersion);
  NSWriteU32(pOut + NS_OFS_REQUEST_ID, ulRequestId);
  AnswerWriter w{pOut, 0};
  if (usVersion == NS_VERSION_101) {
    NSWriteU32(pOut + NS101_OFS_DEVICE_ID, n.ulDeviceId);
    NSWriteU16(pOut + NS101_OFS_CHANNELS, n.usChannels);
    pOut[NS101_OFS_BYTE_ORDER] = NS_BYTE_ORDER_LITTLE;
    pOut[NS101_OFS_RELATIVE_LENGTH] = 0;
    NSWriteU16(pOut + NS101_OFS_PARENT_WORDS, n.parent.nLength);
    NSWriteU16(pOut + NS101_OFS_NODE_NAME_LENGTH, n.ulNodeLength);
    NSWriteU16(pOut + NS101_OFS_DEVICE_NAME_LENGTH, n.ulDeviceLength);
    w.at = NS101_FIXED_SIZE;
  } else {
    NSWriteU16(pOut + NS_OFS_CHANNELS, n.usChannels);
    pOut[NS_OFS_BYTE_ORDER] = NS_BYTE_ORDER_LITTLE;
    pOut[NS_OFS_RELATIVE_LENGTH] = usVersion >= NS_VERSION_103 ? n.byRelativeLength : 0;
    NSWriteU16(pOut + NS_OFS_PARENT_WORDS, n.parent.nLength);
    NSWriteU16(pOut + NS_OFS_NODE_NAME_LENGTH, n.ulNodeLength);
    NSWriteU16(pOut + NS_OFS_DEVICE_NAME_LENGTH, n.ulDeviceLength);
    NSWriteU16(pOut + NS_OFS_VENDOR_NAME_LENGTH, n.ulVendorLength);
    NSWriteU32(pOut + NS_OFS_DEVICE_TYPE, n.ulDeviceType);
    NSWriteU32(pOut + NS_OFS_DEVICE_ID, n.ulDeviceId);
    NSWriteU32(pOut + NS_OFS_DEVICE_VERSION, n.ulDeviceVersion);
    w.at = NS_FIXED_SIZE_103;
    if (usVersion == NS_VERSION_400) {
      NSWriteU32(pOut + NS_OFS_COMMUNICATION_MODE, n.ulCommunicationMode);
      pOut[NS_OFS_SERIAL_LENGTH] = static_cast<RTS_UI8>(n.ulSerialLength);
      pOut[NS_OFS_VENDOR_DATA_LENGTH] = static_cast<RTS_UI8>(n.ulVendorDataLength);
      pOut[NS_OFS_INTERFACE_TYPE] = n.byInterfaceType;
      w.at = NS_FIXED_SIZE_400;
    }
  }
  w.Bytes(n.parent.address, 2 * n.parent.nLength);
  w.Name(n.node, n.ulNodeLength);
  w.Name(n.device, n.ulDeviceLength);
  if (usVersion != NS_VERSION_101) w.Name(n.vendor, n.ulVendorLength);
  if (usVersion == NS_VERSION_400) {
    w.Bytes(n.serial, n.ulSerialLength);
    pOut[w.at++] = 0;
    w.Bytes(n.vendorData, n.ulVendorDataLength);
  }
  return w.at;
}

// The answer to a request of that version and id, to its sender. pInfo
// holds the node name when the request already needed it.
RTS_RESULT Answer(RTS_HANDLE hRouter, RTS_UI32 ulInterface, ROUTER_ADDRESS sender, RTS_UI16 usRequested,
                  RTS_UI32 ulRequestId, NodeInfo* pInfo, bool bNodeNameFetched) {
  const RTS_UI16 version = AnswerVersion(usRequested);
  if (version == 0) return ERR_NET_UNSUPPORTED_VERSION;
  RTS_UI16 room = 0;
  if (RouterGetMaxBlockSize(hRouter, NS_ANSWER_ADDRESS_WORDS, &room) != ERR_OK || room < NS_MAX_ANSWER_SIZE)
    return ERR_NET_PACKET_TOO_SHORT;

  const NSSERVER_IDENTITY& id = *s_identity.load();
  NodeInfo& n = *pInfo;
  if (id.pfGetType(&n.ulDeviceType) != ERR_OK) n.ulDeviceType = 0;
  if (id.pfGetId(&n.ulDeviceId) != ERR_OK) n.ulDeviceId = 0;
  if (id.pfGetVersion(&n.ulDeviceVersion) != ERR_OK) n.ulDeviceVersion = 0;
  if (NetServerGetMaxChannels(&n.usChannels) != ERR_OK) n.usChannels = 0;
  if (RouterGetParentAddress(hRouter, &n.parent) != ERR_OK || n.parent.nLength > MAX_NODEADDR_LEN) n.parent.nLength = 0;
  NODEADDRESS own = {};
  if (n.parent.nLength != 0 && RouterGetOwnAddress(hRouter, &own) == ERR_OK && own.nLength >= n.parent.nLength &&
      own.nLength - n.parent.nLength <= NS_MAX_RELATIVE_LENGTH)
    n.byRelativeLength = static_cast<RTS_UI8>(own.nLength - n.parent.nLength);
  if (!bNodeNameFetched) FetchNodeName(id, &n);
  FetchDeviceAndVendorName(id, &n);
  if (version == NS_VERSION_400) {
    n.ulCommunicationMode = SecChanGetIdentCommunicationMode();
    FetchSerialNumber(id, &n);
    FetchVendorData(&n);
    RTS_UI8 type = 0;
    if (RouterGetInterfaceType(ulInterface, &type) != ERR_OK) type = 0;
    n.byInterfaceType = type;
  }

  RTS_UI8 answer[NS_MAX_ANSWER_SIZE];
  const RTS_UI32 size = LayOut(n, version, ulRequestId, answer);
  return RouterSend(hRouter, sender, ROUTER_SERVICE_NAME_ANSWER, 0, ROUTER_DEFAULT_PRIORITY, answer, size, 1);
}

// Whether the name a request by name carries (read within the payload, up
// to its terminator or the payload's end) is exactly the node name.
bool IsOwnName(const RTS_UI8* pName, RTS_UI32 ulBytes, const NodeInfo& n) {
  const RTS_UI32 units = ulBytes / 2;
  RTS_UI32 length = 0;
  while (length < units && NSReadU16(pName + 2 * length) != 0) length++;
  if (length != n.ulNodeLength) return false;
  for (RTS_UI32 i = 0; i < length; i++)
    if (NSReadU16(pName + 2 * i) != n.node[i]) return false;
  return true;
}

}  // namespace

const NSSERVER_IDENTITY& NSServerTargetIdentity(void) { return kTargetIdentity; }

void NSServerSetIdentity(const NSSERVER_IDENTITY* pIdentity) {
  s_identity.store(pIdentity != nullptr ? pIdentity : &kTargetIdentity);
}

extern "C" RTS_RESULT NSServerHandleData(RTS_HANDLE hRouter, RTS_UI32 ulInterface, RTS_UI8 byServiceId, RTS_UI8,
                                         ROUTER_ADDRESS sender, ROUTER_ADDRESS, const RTS_UI8* pData, RTS_UI32 ulSize) {
  if (byServiceId != ROUTER_SERVICE_NAME_REQUEST) return ERR_NET_SERVICE_NOT_HANDLED;
  if (pData == nullptr || ulSize < NS_HEADER_SIZE) return ERR_NET_PACKET_TOO_SHORT;
  const RTS_UI16 type = NSReadU16(pData + NS_OFS_PACKAGE_TYPE);
  const RTS_UI16 version = NSReadU16(pData + NS_OFS_VERSION);
  const RTS_UI32 requestId = NSReadU32(pData + NS_OFS_REQUEST_ID);
  NodeInfo info;
  switch (type) {
    case NS_PACKAGE_RESOLVE_NAME:
      FetchNodeName(*s_identity.load(), &info);
      if (ulSize < NS_OFS_REQUESTED_NAME + 2 * info.ulNodeLength) return ERR_NET_PACKET_TOO_SHORT;
      if (!IsOwnName(pData + NS_OFS_REQUESTED_NAME, ulSize - NS_OFS_REQUESTED_NAME, info)) return ERR_OK;
      return Answer(hRouter, ulInterface, sender, version, requestId, &info, true);
    case NS_PACKAGE_IDENTIFY:
      return Answer(hRouter, ulInterface, sender, version, requestId, &info, false);
    default:
      ServerLog(LOG_DEBUG, 1, "Unexpected package type <type>%d</type> in NSServerHandleData", static_cast<int>(type));
      return ERR_NET_SERVICE_NOT_HANDLED;
  }
}

RTS_RESULT NSServerInit2(void) {
  RTS_RESULT result = ERR_OK;
  RTS_HANDLE h = EventCreate2(EVT_NSServerVendorData, CMPID_CmpNameServiceServer, kVendorDataCallbacks, &result);
  s_hVendorData.store(h == nullptr ? RTS_INVALID_HANDLE : h);
  return ERR_OK;
}

RTS_RESULT NSServerExit2(void) {
  const RTS_HANDLE h = s_hVendorData.exchange(RTS_INVALID_HANDLE);
  if (h != RTS_INVALID_HANDLE) EventDelete(h);
  return ERR_OK;
}
