// The settings online service (service group SG_SETTINGS): reading and writing
// integer and string settings, removing keys, descriptions of the settings that
// components declare, and writing several settings in one request. Other
// components take part through the three events of the settings: they see
// every read, can veto or take over every write, and describe their settings
// on request.
#pragma once

#include "CmpBinTagUtil.h"
#include "CmpSettings.h"

// Services of group SG_SETTINGS.
#define SETTG_SRV_READ_INT 1u
#define SETTG_SRV_WRITE_INT 2u
#define SETTG_SRV_READ_STRING 3u
#define SETTG_SRV_WRITE_STRING 4u
#define SETTG_SRV_REMOVE_KEY 5u
#define SETTG_SRV_READ_DESCRIPTIONS 6u
#define SETTG_SRV_WRITE_SETTINGS 7u

// Kind flags of a setting descriptor.
#define SETTG_DESC_VALUE_LIST 0x1u
#define SETTG_DESC_TYPED 0x2u
// Value types of a typed setting.
#define SETTG_TYPE_STRING 1u
#define SETTG_TYPE_INT 2u

// One value of a value-list setting.
typedef struct {
  RTS_UINTPTR reserved;  // not sent
  RTS_UI32 ulValue;
  const char* pszText;
  const char* pszDescription;  // or null
} SETTG_VALUE_ENTRY;

// A setting as the events carry it and as the descriptor pool holds it.
typedef struct {
  const char* pszSection;
  const char* pszKey;
  const char* pszDescription;  // or null
  RTS_UI32 ulKind;             // SETTG_DESC_*
  union {
    const char* pszText;  // value list: its text
    RTS_UI32 ulSize;      // typed: size of the value in bytes (4, or the string's buffer size)
  } info;
  union {
    RTS_UI32 ulEntries;  // value list: number of entries
    RTS_I32 iValue;      // typed integer
    char* pszValue;      // typed string
  } value;
  union {
    const SETTG_VALUE_ENTRY* pEntries;  // value list: the entries
    RTS_I32 iValue;                     // typed integer: second integer
    const char* pszValue;               // typed string: second text
  } value2;
  RTS_UI32 ulType;  // typed: SETTG_TYPE_*
} SETTG_DESCRIPTOR;

// Event records (events of the settings, provider CMPID_CmpSettings).
#define EVTPARAMID_SettgRead 1
#define EVTPARAMID_SettgWrite 2
#define EVTPARAMID_SettgDescriptions 3
#define EVTVERSION_SettgService 1

// EVT_SettgRead: a client reads. ulValue carries the descriptor's value word
// (the integer read); a callback may change it, and the changed value is sent.
typedef struct {
  const char* pszRequester;  // empty
  SETTG_DESCRIPTOR desc;
  RTS_UI32 ulSessionId;
  RTS_UINTPTR ulValue;
} EVTPARAM_SettgRead;

// EVT_SettgWrite: a client writes. A callback sets result: ERR_OK lets the
// write happen, ERR_NOTHING_TO_DO reports success without writing (it took
// the value itself), any other value refuses the write with that value.
typedef struct {
  const char* pszRequester;  // the request's requester text, else empty
  SETTG_DESCRIPTOR desc;
  RTS_UI32 ulSessionId;
  RTS_RESULT result;
} EVTPARAM_SettgWrite;

// EVT_SettgDescriptions: a client asks for descriptions. Callbacks take
// blocks of the descriptor pool (MemPoolGetBlock2 with extension), fill
// them and append them to the pool's used list (MemPoolAppendUsedBlock).
// The texts they point to must stay valid until the post returns.
typedef struct {
  const char* pszRequester;  // the request's requester text, else empty
  RTS_UI32 ulSessionId;
  RTS_HANDLE hDescriptorPool;
} EVTPARAM_SettgDescriptions;

// Descriptors the pool holds in static memory; it grows on the heap.
#define SETTG_NUM_STATIC_DESCRIPTORS 10u

#ifdef __cplusplus
static_assert(sizeof(SETTG_DESCRIPTOR) == 8 * sizeof(void*), "a descriptor is eight words");
extern "C" {
#endif

// The handler of group SG_SETTINGS (SERVICE_HANDLER of the dispatcher):
// ERR_PARAMETER when the request holds less than its header's content size,
// ERR_L7_UNKNOWNCMD for an unknown service, otherwise the request is answered
// and finished (ERR_OK).
RTS_RESULT SettgSrvHandler(RTS_UI32 ulChannelId, const SERVICE_HEADER* pHeader, RTS_UI8* pbyRequest,
                           RTS_UI32 ulRequestSize, RTS_UI8* pbyReply, RTS_UI32 ulReplySize);

#ifdef __cplusplus
}
#endif
