// Name service server: lets engineering tools find the controller on the
// online network. A tool broadcasts a name-service request (router service
// ROUTER_SERVICE_NAME_REQUEST); this node answers with its node information
// (service ROUTER_SERVICE_NAME_ANSWER): node name, device and vendor name,
// device type, id and version, the channel server's number of channels, the
// parent router's address and, in the newest format, the communication mode,
// the serial number, vendor data and the type of the interface the request
// came in on. A request asks for every node (NS_PACKAGE_IDENTIFY) or for one
// node by its name (NS_PACKAGE_RESOLVE_NAME, compared exactly, letter case
// included). The router hands every service-3 packet to NSServerHandleData,
// which it finds by name (ROUTER_RECEIVER_NAME_REQUEST).
//
// Packets (all fields little-endian; names UTF-16 units, the serial number
// 8-bit text). Every packet begins with the package type (u16), the version
// (u16) and the request id (u32), which the answer copies from the request.
// A request by name continues with the wanted name and its terminator. The
// answer's layout depends on the version the request asked for
// (NS_VERSION_*; a request of NS_VERSION_ALIAS_102 or NS_VERSION_ALIAS_103 is
// answered in the form of NS_VERSION_102 or NS_VERSION_103, one of a newer
// version than NS_VERSION_400 in that form), with the offsets NS101_OFS_*
// (NS_VERSION_101) or NS_OFS_* (the others); the fixed part of each is
// followed by the parent address words, the names with their terminators,
// and, for NS_VERSION_400, the serial number with its terminator and the
// vendor data. The largest answer is NS_MAX_ANSWER_SIZE bytes.
//
// Names are cut to fit that size: the node name to NS_NODE_NAME_UNITS units,
// device and vendor name to NS_NAMES_UNITS units together, the serial number
// and the vendor data to NS_SERIAL_SIZE bytes together (terminators
// included), each cut logged.
//
// Vendor data: a device component registers one callback on
// EVT_NSServerVendorData. The server posts it with length 0 and no data to
// ask how many bytes the device wants to send; when that fits the room the
// serial number leaves, it posts again with that length and a buffer of that
// size, and the callback fills the buffer and sets the length it wrote. The
// answer carries the smaller of the two lengths.
#pragma once

#include "CM.h"
#include "CmpRouter.h"

#define CMPID_CmpNameServiceServer 0x16u
#define NSSERVER_COMPONENT_NAME "CmpNameServiceServer"

// ---- Packets -----------------------------------------------------------------

// Package types.
#define NS_PACKAGE_RESOLVE_NAME 0xC201u  // request for the node of a name
#define NS_PACKAGE_IDENTIFY 0xC202u      // request for every node
#define NS_PACKAGE_NODE_INFO 0xC280u     // answer

// Versions of the answer layouts, and the two older numbers read as two of them.
#define NS_VERSION_101 0x0101u
#define NS_VERSION_102 0x0102u
#define NS_VERSION_103 0x0103u
#define NS_VERSION_400 0x0400u
#define NS_VERSION_ALIAS_102 0x0201u
#define NS_VERSION_ALIAS_103 0x0301u

// Offsets of the header every packet begins with.
#define NS_OFS_PACKAGE_TYPE 0u
#define NS_OFS_VERSION 2u
#define NS_OFS_REQUEST_ID 4u
#define NS_HEADER_SIZE 8u
// A request by name: the name behind the header.
#define NS_OFS_REQUESTED_NAME NS_HEADER_SIZE

// The answer of NS_VERSION_101.
#define NS101_OFS_DEVICE_ID 8u
#define NS101_OFS_CHANNELS 12u
#define NS101_OFS_BYTE_ORDER 14u  // NS_BYTE_ORDER_LITTLE
#define NS101_OFS_RELATIVE_LENGTH 15u
#define NS101_OFS_PARENT_WORDS 16u
#define NS101_OFS_NODE_NAME_LENGTH 18u
#define NS101_OFS_DEVICE_NAME_LENGTH 20u
#define NS101_FIXED_SIZE 22u

// The answers of NS_VERSION_102 and NS_VERSION_103 (NS_FIXED_SIZE_103 bytes)
// and of NS_VERSION_400 (NS_FIXED_SIZE_400 bytes).
#define NS_OFS_CHANNELS 8u
#define NS_OFS_BYTE_ORDER 10u
#define NS_OFS_RELATIVE_LENGTH 11u  // own address length - parent's (NS_VERSION_103 on)
#define NS_OFS_PARENT_WORDS 12u
#define NS_OFS_NODE_NAME_LENGTH 14u
#define NS_OFS_DEVICE_NAME_LENGTH 16u
#define NS_OFS_VENDOR_NAME_LENGTH 18u
#define NS_OFS_DEVICE_TYPE 20u
#define NS_OFS_DEVICE_ID 24u
#define NS_OFS_DEVICE_VERSION 28u
#define NS_FIXED_SIZE_103 32u
#define NS_OFS_COMMUNICATION_MODE 32u  // SECCHAN_IDENT_MODE_* (CmpSecureChannel.h)
#define NS_OFS_SERIAL_LENGTH 36u
#define NS_OFS_VENDOR_DATA_LENGTH 37u
#define NS_OFS_INTERFACE_TYPE 38u  // of the router interface the request came in on
#define NS_OFS_RESERVED 39u        // zero up to the end of the fixed part
#define NS_FIXED_SIZE_400 48u

// The byte-order field: always 1.
#define NS_BYTE_ORDER_LITTLE 1u
// The largest relative length an answer reports; a longer difference is 0.
#define NS_MAX_RELATIVE_LENGTH 14u

// Limits of the answer, terminators included.
#define NS_NODE_NAME_UNITS 50u   // node name
#define NS_NAMES_UNITS 100u      // device and vendor name together
#define NS_NAME_SHARE_UNITS 50u  // what each of them gets when both are long
#define NS_SERIAL_SIZE 65u       // serial number and vendor data together
#define NS_MAX_ANSWER_SIZE 444u
// The address words a router packet of the largest answer may need.
#define NS_ANSWER_ADDRESS_WORDS 30u

// ---- Vendor data ---------------------------------------------------------------

// EVT_NSServerVendorData (provider CMPID_CmpNameServiceServer): posted while
// an answer of NS_VERSION_400 is built; at most one callback.
#define EVT_NSServerVendorData 1u
#define EVTPARAMID_NSServerVendorData 1
#define EVTVERSION_NSServerVendorData 1
typedef struct {
  RTS_UI8 byLength;        // in: 0 (asking) or the length offered; out: the length wanted or written
  RTS_UI8 abyReserved[3];  // 0
  RTS_UI8* pbyData;        // null when asking, else room for byLength bytes
} EVTPARAM_NSServerVendorData;

// ---- Little-endian fields ------------------------------------------------------

#ifdef __cplusplus
inline RTS_UI16 NSReadU16(const RTS_UI8* p) { return static_cast<RTS_UI16>(p[0] | p[1] << 8); }
inline RTS_UI32 NSReadU32(const RTS_UI8* p) {
  return static_cast<RTS_UI32>(p[0]) | static_cast<RTS_UI32>(p[1]) << 8 | static_cast<RTS_UI32>(p[2]) << 16 |
         static_cast<RTS_UI32>(p[3]) << 24;
}
inline void NSWriteU16(RTS_UI8* p, RTS_UI32 value) {
  p[0] = static_cast<RTS_UI8>(value);
  p[1] = static_cast<RTS_UI8>(value >> 8);
}
inline void NSWriteU32(RTS_UI8* p, RTS_UI32 value) {
  NSWriteU16(p, value);
  NSWriteU16(p + 2, value >> 16);
}
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The router's local receiver of ROUTER_SERVICE_NAME_REQUEST: answers the
// request in pData to its sender. ERR_NET_SERVICE_NOT_HANDLED for another
// service or another package type; ERR_NET_PACKET_TOO_SHORT for a request
// shorter than its fields; ERR_NET_UNSUPPORTED_VERSION for a version it has
// no answer for; ERR_OK without an answer for a request by another name;
// otherwise the answer's RouterSend result.
RTS_RESULT NSServerHandleData(RTS_HANDLE hRouter, RTS_UI32 ulInterface, RTS_UI8 byServiceId, RTS_UI8 byMessageId,
                              ROUTER_ADDRESS sender, ROUTER_ADDRESS receiver, const RTS_UI8* pData, RTS_UI32 ulSize);

RTS_RESULT CmpNameServiceServerEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
