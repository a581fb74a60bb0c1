// Trace manager: trace packets record values over time, one ring of
// time-stamped samples per trace record. Least form: packets and records
// that other components create and feed themselves (load traces, task
// traces); no triggers, conditions, sampling in IEC tasks, trace files or
// online service yet.
#pragma once

#include "CM.h"
#include "RtsTypes.h"

#define CMPID_CmpTraceMgr 0x00000070
#define CMPTRACEMGR_COMPONENT_NAME "CmpTraceMgr"

// Packet flags.
#define TRACE_PACKET_FLAG_COMPLETE 0x1u
#define TRACE_PACKET_FLAG_STORED 0x2u
#define TRACE_PACKET_FLAG_CONDITION 0x4u
#define TRACE_PACKET_FLAG_TIMESTAMP_US 0x20u
#define TRACE_PACKET_FLAG_SYSTEM 0x10000u

// Packet states.
#define TRACE_PACKET_STATE_DISABLED 1u
#define TRACE_PACKET_STATE_ENABLED 2u
#define TRACE_PACKET_STATE_RUNNING 3u
#define TRACE_PACKET_STATE_STOPPED 4u

// Address kinds (flags word of TRACE_ADDRESS); TRACE_ADDRESS_FLAG_IOCONFIG
// names a value its owner stores itself, its first parameter word says which.
#define TRACE_ADDRESS_FLAG_IOCONFIG 0x4u

// Graph types and type classes the runtime's own packets use.
#define TRACE_GRAPH_TYPE_LINES 8u
#define TRACE_TYPE_CLASS_BYTE 2u
#define TRACE_MAX_VALUE_SIZE 8u

typedef struct {
  RTS_UI32 ulFlags;
  RTS_UI32 aulParam[6];
} TRACE_ADDRESS;

typedef struct {
  char* pszName;
  TRACE_ADDRESS address;
  RTS_UI32 ulTypeClass;
  RTS_UI32 ulSize;
} TRACE_VARIABLE;

typedef struct {
  TRACE_VARIABLE variable;
  RTS_UI8 abyLevel[8];
  RTS_UI32 ulFlags;
  RTS_UI8 byEdge;
  RTS_UI8 byPosition;
  RTS_UI8 abyReserved[2];
  RTS_UI32 ulUpdatesAfterTrigger;
  RTS_UI32 ulReserved;
} TRACE_TRIGGER;

typedef struct {
  char* pszName;
  char* pszApplicationName;
  char* pszIecTaskName;
  char* pszComment;
  TRACE_TRIGGER* pTrigger;
  TRACE_VARIABLE* pCondition;
  RTS_UI32 ulEveryNCycles;
  RTS_UI32 ulBufferEntries;
  RTS_UI32 ulFlags;
} TRACE_PACKET_CONFIG;

typedef struct {
  TRACE_VARIABLE variable;
  RTS_UI32 ulGraphColor;
  RTS_UI32 ulGraphType;
  RTS_UI32 ulMinWarningColor;
  RTS_UI32 ulMaxWarningColor;
  RTS_REAL32 fCriticalLowerLimit;
  RTS_REAL32 fCriticalUpperLimit;
  RTS_UI8 byActivateMinWarning;
  RTS_UI8 byActivateMaxWarning;
  RTS_UI8 byYAxis;
  RTS_UI8 byReserved;
} TRACE_RECORD_CONFIG;

typedef struct {
  RTS_UI32 ulState;
  RTS_UI32 ulReserved;
  RTS_UI64 ullStartTime;  // microseconds with TRACE_PACKET_FLAG_TIMESTAMP_US, else milliseconds
  RTS_UI32 ulTriggerState;
  RTS_UI32 ulTriggerDate;
  RTS_UI64 ullTriggerTime;
} TRACE_PACKET_STATE;
#ifdef __cplusplus
static_assert(sizeof(TRACE_PACKET_STATE) == 32, "the packet state record is 32 bytes");
static_assert(sizeof(TRACE_ADDRESS) == 28, "an address is seven words");
#endif

// Events (provider CMPID_CmpTraceMgr); the parameter record's first word is
// the packet handle.
#define EVT_TraceMgrPacketCreate 0x10001u
#define EVT_TraceMgrPacketDelete 0x10002u
#define EVTPARAMID_TraceMgrPacket 1
#define EVTVERSION_TraceMgrPacket 1
typedef struct {
  RTS_HANDLE hPacket;
} EVTPARAM_TraceMgrPacket;

#ifdef __cplusplus
extern "C" {
#endif

// Packets. Invalid handles (null, all bits set, or no packet of the list)
// answer ERR_PARAMETER. A packet is created enabled
// (TRACE_PACKET_STATE_ENABLED); it records when it is complete and running
// (TRACE_PACKET_STATE_RUNNING).
RTS_HANDLE TraceMgrPacketCreate(TRACE_PACKET_CONFIG* pConfig, RTS_RESULT* pResult);
// The first packet of that name, ignoring ASCII case; ERR_NO_OBJECT when none.
RTS_HANDLE TraceMgrPacketOpen(const char* pszName, RTS_RESULT* pResult);
RTS_RESULT TraceMgrPacketDelete(RTS_HANDLE hPacket);
RTS_RESULT TraceMgrPacketComplete(RTS_HANDLE hPacket);
RTS_RESULT TraceMgrPacketStart(RTS_HANDLE hPacket);
RTS_RESULT TraceMgrPacketStop(RTS_HANDLE hPacket);
RTS_RESULT TraceMgrPacketGetState(RTS_HANDLE hPacket, TRACE_PACKET_STATE* pState);
// Pointers into the packet.
RTS_RESULT TraceMgrPacketGetConfig(RTS_HANDLE hPacket, TRACE_PACKET_CONFIG* pConfig);

// Records: ERR_PARAMETER for a null configuration or name, a refused type
// class (TYPE3_STRING, TYPE3_WSTRING, 26, 28) or a size above
// TRACE_MAX_VALUE_SIZE; ERR_NO_MEMORY without memory.
RTS_HANDLE TraceMgrRecordAdd(RTS_HANDLE hPacket, TRACE_RECORD_CONFIG* pConfig, RTS_RESULT* pResult);
RTS_RESULT TraceMgrRecordRemove(RTS_HANDLE hPacket, RTS_HANDLE hRecord);
// The records in the order they were added; ERR_NO_OBJECT at the end.
RTS_HANDLE TraceMgrRecordGetFirst(RTS_HANDLE hPacket, RTS_RESULT* pResult);
RTS_HANDLE TraceMgrRecordGetNext(RTS_HANDLE hPacket, RTS_HANDLE hRecord, RTS_RESULT* pResult);
// One sample with the current time; ERR_PARAMETER when the size is not the
// record's, ERR_NOT_INITIALISED when the packet does not record.
RTS_RESULT TraceMgrRecordUpdate3(RTS_HANDLE hPacket, RTS_HANDLE hRecord, void* pValue, RTS_UI32 ulSize);
// The samples of a record, oldest first, as entries {u32 time stamp, value}
// (only start time stamp 0, all samples, is offered yet). *pulSize in: the
// buffer's size, out: the bytes copied (with a null buffer: that would be);
// ERR_ENTRIES_REMAINING when more samples were there; ERR_NOT_INITIALISED
// when the packet is not complete.
RTS_RESULT TraceMgrRecordRead(RTS_HANDLE hPacket, RTS_HANDLE hRecord, RTS_UI8* pbyBuffer, RTS_UI32 ulStartTimeStamp,
                              RTS_UI32* pulSize);

#ifdef __cplusplus
}
#endif

// Entry routine of the component (component table).
RTS_EXTERN_C RTS_RESULT CmpTraceMgrEntry(CMP_INIT_RECORD* pInitRecord);
