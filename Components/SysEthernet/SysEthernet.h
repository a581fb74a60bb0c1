// Raw Ethernet: whole Ethernet frames for field-bus masters (EtherCAT,
// EtherType 0x88A4) on raw adapters of the platform's raw Ethernet driver
// of the platform, and the online Ethernet service (service group SG_ETHERNET)
// with the lists of the device's network adapters and raw adapters. The
// driver table is empty on this device: no raw adapter is ever started, and
// every adapter operation answers as for a closed adapter.
#pragma once

#include "CM.h"

#define CMPID_SysEthernet 0x0000011C
#define SYSETHERNET_COMPONENT_NAME "SysEthernet"

// Raw adapters (numbers 1 to SYSETH_MAX_ADAPTERS) and their handles for IEC
// code (1 to SYSETH_MAX_HANDLES; a handle is the number of its adapter).
#define SYSETH_MAX_ADAPTERS 4u
#define SYSETH_HANDLE_SLOTS 15u
#define SYSETH_MAX_HANDLES (SYSETH_HANDLE_SLOTS - 1u)
#define SYSETH_MAC_SIZE 6u

// Frames: a receive buffer of the driver holds SYSETH_PACKET_SIZE bytes; a
// frame handed to IEC code at most SYSETH_MAX_FRAME bytes.
#define SYSETH_PACKET_SIZE 1536u
#define SYSETH_MAX_FRAME 1522u
#define SYSETH_RECEIVE_PACKETS 128u
#define SYSETH_QUEUE_ENTRIES 64u  // at most SYSETH_QUEUE_ENTRIES - 1 frames wait
#define SYSETH_NUM_STATIC_FRAMES 100u
#define SYSETH_ETHERTYPE_ETHERCAT 0x88A4u

// Settings (section "SysEthernet").
#define SYSETH_SECTION "SysEthernet"
#define SYSETH_KEY_NUM_ADAPTERS "NumOfAdapters"  // default 0
#define SYSETH_KEY_ADAPTER_INDEX "AdapterIndex"  // "AdapterIndex.<n>": the driver's device index, -1 none

// Texts of a raw adapter.
#define SYSETH_ADAPTER_TEXT "P1021 Ethernet interface"

// Events (provider CMPID_SysEthernet), created for the raw adapters' users.
#define EVT_SysEthernet1 0x10001u
#define EVT_SysEthernet2 0x10002u

// Online service group SG_ETHERNET.
#define SYSETH_SRV_NETWORK_ADAPTERS 0x76u
#define SYSETH_SRV_RAW_ADAPTERS 0x77u

// A network adapter as service SYSETH_SRV_NETWORK_ADAPTERS reports it
// (little-endian, the layout of the first version of the socket component's
// adapter information for IEC code).
#define SYSETH_ADAPTER_RECORD_SIZE 1064u
#define SYSETH_ADAPTER_NAME_CHARS 256u
typedef struct {
  RTS_UI32 ulSize;  // SYSETH_ADAPTER_RECORD_SIZE
  RTS_UI32 ulVersion;
  RTS_UI32 ulIndex;
  RTS_UI32 ulReserved;
  RTS_WCHAR wszName[SYSETH_ADAPTER_NAME_CHARS];
  RTS_WCHAR wszDescription[SYSETH_ADAPTER_NAME_CHARS];
  RTS_UI8 abyMac[SYSETH_MAC_SIZE];
  RTS_UI16 usType;
  RTS_UI32 ulFlags;
  RTS_UI32 ulIpAddress;  // network order
  RTS_UI32 ulNetMask;    // network order
  RTS_UI32 ulFurther;
} SYSETH_ADAPTER_RECORD;

// A frame block of the frame pool, as IEC code sends and receives it.
typedef struct {
  RTS_UI32 ulLength;
  RTS_UI8 abyData[SYSETH_MAX_FRAME];
} SYSETH_FRAME;

// Port configuration and status (sysethernetgetportconfigandstatus); the
// caller sets ulSize to the record's size, at least SYSETH_PORT_STATUS_SIZE.
#define SYSETH_PORT_STATUS_SIZE 32u
#define SYSETH_LINK_UP 1u
#define SYSETH_LINK_DOWN 2u
typedef struct {
  RTS_UI32 ulSize;             // in: the record's size; out: SYSETH_PORT_STATUS_SIZE
  RTS_UI32 ulAutoNegotiation;  // 1
  RTS_UI32 ulMauType;          // 18
  RTS_UI32 ulLink;             // SYSETH_LINK_UP or SYSETH_LINK_DOWN
  RTS_UI32 aulFixed[4];        // 1
} SYSETH_PORT_STATUS;

// Counter records: version 1 with 15, 18 and 4 counters.
#define SYSETH_COUNTERS_VERSION 1u
#define SYSETH_INTERFACE_COUNTERS 15u
#define SYSETH_MEDIA_COUNTERS 18u
#define SYSETH_CAPABILITIES 4u
typedef struct {
  RTS_UI32 ulVersion;
  RTS_UI32 aulCounter[SYSETH_INTERFACE_COUNTERS];
} SYSETH_INTERFACE_COUNTERS_RECORD;
typedef struct {
  RTS_UI32 ulVersion;
  RTS_UI32 aulCounter[SYSETH_MEDIA_COUNTERS];
} SYSETH_MEDIA_COUNTERS_RECORD;
typedef struct {
  RTS_UI32 ulVersion;
  RTS_UI32 aulCapability[SYSETH_CAPABILITIES];
} SYSETH_CAPABILITIES_RECORD;

// Parameter records of the IEC exports: the arguments in order, then the
// result.
typedef struct {
  RTS_UI8* pbyMac;
  RTS_RESULT* pResult;
  RTS_HANDLE SysEthernetAdapterOpen;
} sysethernetadapteropen_struct;
typedef struct {
  RTS_HANDLE hAdapter;
  RTS_RESULT SysEthernetAdapterClose;
} sysethernetadapterclose_struct;
typedef struct {
  RTS_HANDLE hAdapter;
  SYSETH_FRAME* pFrame;
  RTS_RESULT SysEthernetEthFrameSend;
} sysethernetethframesend_struct;
typedef struct {
  RTS_HANDLE hAdapter;
  RTS_RESULT* pResult;
  SYSETH_FRAME* SysEthernetEthFrameReceive;
} sysethernetethframereceive_struct;
typedef struct {
  SYSETH_FRAME* pFrame;
  RTS_RESULT SysEthernetFrameRelease;
} sysethernetframerelease_struct;
typedef struct {
  RTS_HANDLE hAdapter;
  SYSETH_FRAME* pFrame;
  RTS_RESULT SysEthernetIpFrameSend;
} sysethernetipframesend_struct;
typedef struct {
  RTS_HANDLE hAdapter;
  RTS_RESULT* pResult;
  SYSETH_FRAME* SysEthernetIpFrameReceive;
} sysethernetipframereceive_struct;
typedef struct {
  RTS_UI8* pbyMac;
  RTS_UI32 ulMacSize;
  SYSETH_PORT_STATUS* pStatus;
  RTS_RESULT SysEthernetGetPortConfigAndStatus;
} sysethernetgetportconfigandstatus_struct;
typedef struct {
  RTS_UI8* pbyMac;
  RTS_UI32 ulValue;
  RTS_RESULT Result;
} sysethernetsetport_struct;
typedef sysethernetsetport_struct sysethernetsetautonegadvertisedcap_struct;
typedef sysethernetsetport_struct sysethernetsetautonegmode_struct;
typedef sysethernetsetport_struct sysethernetsetmautype_struct;
typedef struct {
  RTS_UI8* pbyMac;
  SYSETH_INTERFACE_COUNTERS_RECORD* pCounters;
  RTS_RESULT SysEthernetGetInterfaceCounters;
} sysethernetgetinterfacecounters_struct;
typedef struct {
  RTS_UI8* pbyMac;
  SYSETH_MEDIA_COUNTERS_RECORD* pCounters;
  RTS_RESULT SysEthernetGetMediaCounters;
} sysethernetgetmediacounters_struct;
typedef struct {
  RTS_UI8* pbyMac;
  SYSETH_CAPABILITIES_RECORD* pCapabilities;
  RTS_RESULT SysEthernetGetCapabilities;
} sysethernetgetcapabilities_struct;

// The older interface: adapter numbers 1 to SYSETH_MAX_ADAPTERS.
typedef struct {
  RTS_I32 iAdapter;
  RTS_UI32 ulFlags;  // not used
  RTS_UI8* pbyMac;
  RTS_RESULT Result;
} openethernet_struct;
typedef struct {
  RTS_I32 iAdapter;
  RTS_UI8* pbyData;
  RTS_UI32 ulLength;
  RTS_RESULT Result;
} sendethframe_struct;
typedef sendethframe_struct sendipethframe_struct;
typedef struct {
  RTS_I32 iAdapter;
  RTS_UI8** ppbyFrame;
  RTS_UI32* pulLength;
  RTS_RESULT Result;
} getethframe_struct;
typedef getethframe_struct getipethframe_struct;
typedef struct {
  RTS_I32 iAdapter;
  RTS_RESULT Result;
} closeethernet_struct;
typedef struct {
  RTS_I32* piCount;
  RTS_RESULT Result;
} getnumberofadapters_struct;
// Name and description are copied into buffers of ulTextSize bytes each.
typedef struct {
  RTS_I32 iAdapterIndex;  // 0 to SYSETH_MAX_ADAPTERS - 1
  char* pszName;
  char* pszDescription;
  RTS_UI32 ulTextSize;
  RTS_UI32* pulMacSize;
  RTS_UI8* pbyMac;
  RTS_RESULT Result;
} getadapterinfo_struct;

#ifdef __cplusplus
extern "C" {
#endif

// Handles: RTS_INVALID_HANDLE with ERR_FAILED when the MAC is open already or
// no closed raw adapter of its handle slot has it; ERR_PARAMETER for null.
RTS_HANDLE SysEthernetAdapterOpen(const RTS_UI8* pbyMac, RTS_RESULT* pResult);
// ERR_INVALID_HANDLE for a handle outside 1 to SYSETH_MAX_HANDLES.
RTS_RESULT SysEthernetAdapterClose(RTS_HANDLE hAdapter);
// ERR_INVALID_HANDLE bad handle, ERR_PARAMETER null frame or a length of 0
// or above SYSETH_MAX_FRAME, ERR_FAILED adapter not open or the driver
// refused.
RTS_RESULT SysEthernetEthFrameSend(RTS_HANDLE hAdapter, const SYSETH_FRAME* pFrame);
// The next received frame in a block of the frame pool (released with
// SysEthernetFrameRelease); null with ERR_FAILED when none waits,
// ERR_NO_MEMORY without a block, ERR_INVALID_HANDLE for a bad handle.
SYSETH_FRAME* SysEthernetEthFrameReceive(RTS_HANDLE hAdapter, RTS_RESULT* pResult);
RTS_RESULT SysEthernetFrameRelease(SYSETH_FRAME* pFrame);

// IEC exports.
void sysethernetadapteropen(sysethernetadapteropen_struct* p);
void sysethernetadapterclose(sysethernetadapterclose_struct* p);
void sysethernetethframesend(sysethernetethframesend_struct* p);
void sysethernetethframereceive(sysethernetethframereceive_struct* p);
void sysethernetframerelease(sysethernetframerelease_struct* p);
void sysethernetipframesend(sysethernetipframesend_struct* p);
void sysethernetipframereceive(sysethernetipframereceive_struct* p);
void sysethernetgetportconfigandstatus(sysethernetgetportconfigandstatus_struct* p);
void sysethernetsetautonegadvertisedcap(sysethernetsetautonegadvertisedcap_struct* p);
void sysethernetsetautonegmode(sysethernetsetautonegmode_struct* p);
void sysethernetsetmautype(sysethernetsetmautype_struct* p);
void sysethernetgetinterfacecounters(sysethernetgetinterfacecounters_struct* p);
void sysethernetgetmediacounters(sysethernetgetmediacounters_struct* p);
void sysethernetgetcapabilities(sysethernetgetcapabilities_struct* p);
void openethernet(openethernet_struct* p);
void sendethframe(sendethframe_struct* p);
void getethframe(getethframe_struct* p);
void sendIPethframe(sendipethframe_struct* p);
void getIPethframe(getipethframe_struct* p);
void closeethernet(closeethernet_struct* p);
void getnumberofadapters(getnumberofadapters_struct* p);
void getadapterinfo(getadapterinfo_struct* p);

// Operating-system part (Platforms/Integrity/Sys/SysEthernetIntegrity.cpp):
// the link state of the platform's IP interface with this MAC (ERR_NO_OBJECT
// when none has it); its raw driver: SysEthernetInternal.h.
RTS_RESULT SysEthernetOSLinkOfMac(const RTS_UI8* pbyMac, RTS_BOOL* pbLinkUp);

RTS_RESULT SysEthernetEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
static_assert(sizeof(SYSETH_ADAPTER_RECORD) == SYSETH_ADAPTER_RECORD_SIZE, "adapter record");
static_assert(offsetof(SYSETH_ADAPTER_RECORD, wszName) == 16 &&
                  offsetof(SYSETH_ADAPTER_RECORD, wszDescription) == 528 &&
                  offsetof(SYSETH_ADAPTER_RECORD, abyMac) == 1040 && offsetof(SYSETH_ADAPTER_RECORD, usType) == 1046 &&
                  offsetof(SYSETH_ADAPTER_RECORD, ulFlags) == 1048,
              "adapter record offsets");
static_assert(sizeof(SYSETH_FRAME) == 1528, "frame block: u32 length and the frame");
static_assert(sizeof(SYSETH_PORT_STATUS) == SYSETH_PORT_STATUS_SIZE, "port status");
#endif
