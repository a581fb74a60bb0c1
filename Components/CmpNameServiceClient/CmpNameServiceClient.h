// Name service client: lets components of this node find other nodes of the
// online network by node name, by a block driver's address, or all nodes
// that answer. It sends name-service requests (router service
// ROUTER_SERVICE_NAME_REQUEST, packets in CmpNameServiceServer.h) through
// router instance 0, collects the node information answers (service
// ROUTER_SERVICE_NAME_ANSWER, which the router hands to NSClientHandleData,
// found by name as ROUTER_RECEIVER_NAME_ANSWER), checks them, and calls the
// requester back with the node's record in the form the requester asked for.
// A request that gets no (more) answers ends by a timeout call.
//
// Callbacks run in the task that received the answer, or in the
// communication cycle for a timeout, with no lock of the client held; this
// node's own server answers a request of this node at once, so that call
// comes before the function that made the request returns. Each
// call carries: the result (ERR_OK for an answer, ERR_TIMEOUT at the end of
// a request that got no more answers), the answering node's address (zero
// on timeout), its record (null on timeout), the answer's version (0 on
// timeout) and the user parameter; bLast is 1 on the request's last call,
// after which none follows. A record is valid during the call only.
//
// Records. Every form is a fixed part followed by the parent address
// words (usParentAddressLength of them, each two bytes in network order),
// then the names as UTF-16 units, each followed by its terminator (node,
// device and, from form 2 on, vendor name), then for form 3 the serial
// number (8-bit text) with its terminator and the vendor data. An answer of
// another version is widened (missing fields 0, names empty) or narrowed
// to the form.
#pragma once

#include "CM.h"
#include "CmpRouter.h"

#define CMPID_CmpNameServiceClient 0x15u
#define NSCLIENT_COMPONENT_NAME "CmpNameServiceClient"

// Requests open at a time.
#define NSCLIENT_MAX_REQUESTS 80
// Settings (section "CmpNameServiceClient"): the default timeout of a
// request in seconds; 0 or more than NSCLIENT_MAX_SCAN_TIME_S gives the
// default.
#define NSCLIENT_SECTION "CmpNameServiceClient"
#define NSCLIENT_KEY_SCAN_TIME "ScanTimeSeconds"
#define NSCLIENT_DEFAULT_SCAN_TIME_S 10
#define NSCLIENT_MAX_SCAN_TIME_S 100
// A request must fit a router packet between addresses of this many words.
#define NSCLIENT_REQUEST_ADDRESS_WORDS 15u
// NSResolveByAddress with interface type 0: answer with this node at once.
#define NSCLIENT_FLAG_OWN_NODE 0x2u

// Results beyond the common ones.
#define ERR_NS_REQUEST_LIST_FULL 11u  // NSCLIENT_MAX_REQUESTS open already

// Form 1: the layout of an answer of version 0x101 from its offset 8;
// NSNODEINFO_FIXED_SIZE bytes, then the parent words and two names.
typedef struct {
  RTS_UI32 ulDeviceId;
  RTS_UI16 usMaxChannels;
  RTS_UI8 byIntelByteOrder;  // 1
  RTS_UI8 byRelativeLength;  // 0
  RTS_UI16 usParentAddressLength;
  RTS_UI16 usNodeNameLength;  // characters, terminator not counted
  RTS_UI16 usDeviceNameLength;
} NSNODEINFO;
#define NSNODEINFO_FIXED_SIZE 14u

// Form 2: the layout of an answer of version 0x103 from its offset 8;
// NSNODEINFO2_FIXED_SIZE bytes, then the parent words and three names.
typedef struct {
  RTS_UI16 usMaxChannels;
  RTS_UI8 byIntelByteOrder;
  RTS_UI8 byRelativeLength;  // own address length - parent address length of the answering node
  RTS_UI16 usParentAddressLength;
  RTS_UI16 usNodeNameLength;
  RTS_UI16 usDeviceNameLength;
  RTS_UI16 usVendorNameLength;
  RTS_UI32 ulTargetType;
  RTS_UI32 ulTargetId;
  RTS_UI32 ulTargetVersion;
} NSNODEINFO2;
#define NSNODEINFO2_FIXED_SIZE 24u

// Form 3: the layout of an answer of version 0x400 from its offset 8;
// NSNODEINFO3_FIXED_SIZE bytes, then the parent words, three names, the
// serial number and the vendor data.
typedef struct {
  NSNODEINFO2 info;
  RTS_UI32 ulCommunicationMode;  // SECCHAN_IDENT_MODE_* of the answering node
  RTS_UI8 bySerialNumberLength;  // characters, terminator not counted
  RTS_UI8 byVendorDataLength;
  RTS_UI8 byInterfaceType;  // of the answering node's interface that got the request
  RTS_UI8 byReserved1;
  RTS_UI32 ulReserved2;
  RTS_UI32 ulReserved3;
} NSNODEINFO3;
#define NSNODEINFO3_FIXED_SIZE 40u

// The largest record a callback gets: an answer of version 0x101 that fills
// a router packet, widened to form 3 (its fixed part and the empty vendor
// name and serial number added).
#define NSCLIENT_MAX_RECORD_SIZE 536u

#ifdef __cplusplus
static_assert(offsetof(NSNODEINFO, usDeviceNameLength) + 2 == NSNODEINFO_FIXED_SIZE, "form 1 layout");
static_assert(sizeof(NSNODEINFO2) == NSNODEINFO2_FIXED_SIZE && offsetof(NSNODEINFO2, ulTargetType) == 12,
              "form 2 layout");
static_assert(sizeof(NSNODEINFO3) == NSNODEINFO3_FIXED_SIZE && offsetof(NSNODEINFO3, bySerialNumberLength) == 28 &&
                  offsetof(NSNODEINFO3, byInterfaceType) == 30,
              "form 3 layout");
#endif

// The three callback forms. Form 3 also gets the type of this node's
// interface that received the answer (0 when unknown or on timeout).
typedef void (*PFNSRESOLVECALLBACK)(RTS_RESULT result, NODEADDRESS address, const NSNODEINFO* pInfo, RTS_UI16 usVersion,
                                    void* pUser, RTS_UI32 bLast);
typedef void (*PFNSRESOLVECALLBACK2)(RTS_RESULT result, NODEADDRESS address, const NSNODEINFO2* pInfo,
                                     RTS_UI16 usVersion, void* pUser, RTS_UI32 bLast);
typedef void (*PFNSRESOLVECALLBACK3)(RTS_RESULT result, NODEADDRESS address, const NSNODEINFO3* pInfo,
                                     RTS_UI16 usVersion, RTS_UI8 byInterfaceType, void* pUser, RTS_UI32 bLast);

#ifdef __cplusplus
extern "C" {
#endif

// Every request takes a timeout in milliseconds (0: the default,
// "ScanTimeSeconds") and the callbacks of the three forms, of which the one
// of the highest form given is called; a request without any answers
// ERR_PARAMETER. Results: ERR_OK sent; ERR_FAILED when no router instance
// exists or the request does not fit a router packet;
// ERR_NS_REQUEST_LIST_FULL; ERR_NOT_INITIALISED before CH_INIT2; else the
// failure of the send (then no call follows).

// Broadcasts a request for the node of that name. With bFirstAnswer the
// request ends at the first answer, else by its timeout.
RTS_RESULT NSResolveByName(const RTS_WCHAR* pwszNodeName, RTS_UI32 ulTimeoutMs, RTS_UI32 bFirstAnswer, void* pUser,
                           PFNSRESOLVECALLBACK pfCallback, PFNSRESOLVECALLBACK2 pfCallback2,
                           PFNSRESOLVECALLBACK3 pfCallback3);
// The same with the default timeout and without bFirstAnswer, form 1.
RTS_RESULT NSResolveByNameForm1(const RTS_WCHAR* pwszNodeName, PFNSRESOLVECALLBACK pfCallback, void* pUser);
// The same in form 3.
RTS_RESULT NSResolveByNameForm3(const RTS_WCHAR* pwszNodeName, RTS_UI32 ulTimeoutMs, RTS_UI32 bFirstAnswer, void* pUser,
                                PFNSRESOLVECALLBACK3 pfCallback);

// Broadcasts a request for every node; it ends by its timeout.
RTS_RESULT NSResolveAll(RTS_UI32 ulTimeoutMs, void* pUser, PFNSRESOLVECALLBACK pfCallback,
                        PFNSRESOLVECALLBACK2 pfCallback2, PFNSRESOLVECALLBACK3 pfCallback3);
RTS_RESULT NSResolveAllForm1(RTS_UI32 ulTimeoutMs, void* pUser, PFNSRESOLVECALLBACK pfCallback);
RTS_RESULT NSResolveAllForm2(RTS_UI32 ulTimeoutMs, void* pUser, PFNSRESOLVECALLBACK2 pfCallback);
RTS_RESULT NSResolveAllForm3(RTS_UI32 ulTimeoutMs, void* pUser, PFNSRESOLVECALLBACK3 pfCallback);

// Asks the node behind a block driver's interface of that type (the peer
// with that driver address of that many significant bits; a driver address
// of length 0 takes (bits + 7) / 8 of its bytes) for its information; the
// request ends with its answer or its timeout. Interface type 0 names this
// node; with NSCLIENT_FLAG_OWN_NODE the callback is then called at once,
// with this node's address, a record whose fields are all 0, version 0x101
// and bLast 1, and nothing is sent. ERR_FAILED also when no node address
// can be built.
RTS_RESULT NSResolveByAddress(RTS_UI8 byInterfaceType, RTS_UI8 byFlags, RTS_UI8 bySignificantBits,
                              const NET_ADDRESS* pDriverAddress, RTS_UI32 ulTimeoutMs, void* pUser,
                              PFNSRESOLVECALLBACK pfCallback, PFNSRESOLVECALLBACK2 pfCallback2,
                              PFNSRESOLVECALLBACK3 pfCallback3);

// The request with that user parameter times out that many milliseconds
// from now: ERR_OK, or ERR_NO_OBJECT when no open request has it.
RTS_RESULT NSSetRequestTimeout(RTS_UI32 ulTimeoutMs, void* pUser);

// The router's local receiver of ROUTER_SERVICE_NAME_ANSWER.
// ERR_NET_SERVICE_NOT_HANDLED for another service or package type,
// ERR_NET_PACKET_TOO_SHORT for an answer whose fields do not fill it
// exactly, ERR_NET_UNSUPPORTED_VERSION for an unknown version (each dropped);
// ERR_OK otherwise, also for an answer no open request waits for.
RTS_RESULT NSClientHandleData(RTS_HANDLE hRouter, RTS_UI32 ulInterface, RTS_UI8 byServiceId, RTS_UI8 byMessageId,
                              ROUTER_ADDRESS sender, ROUTER_ADDRESS receiver, const RTS_UI8* pData, RTS_UI32 ulSize,
                              RTS_UI16 usPrefix);

RTS_RESULT CmpNameServiceClientEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
