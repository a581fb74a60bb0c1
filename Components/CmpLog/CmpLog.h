// Logging: every component reports through LogAdd; entries go into the ring
// of a logger and from there to its back ends (the console by default).
#pragma once

#include <stdarg.h>

#include "CM.h"

#define CMPID_CmpLog 0x13u
#define CLASSID_CCmpLog 21u
#define ITFID_ILogger 10u
#define ITFID_ILogBackend 22u

// Classes of an entry.
#define LOG_INFO 0x1u
#define LOG_WARNING 0x2u
#define LOG_ERROR 0x4u
#define LOG_EXCEPTION 0x8u
#define LOG_DEBUG 0x10u
#define LOG_PRINTF 0x20u
#define LOG_COM 0x40u
#define LOG_TIMEREL 0x80u
#define LOG_USER_NOTIFY 0x10000u

// Type flags of a logger.
#define LT_HIGHSPEED 0x1u
#define LT_SAFE 0x2u
#define LT_NORMAL 0x4u
#define LT_TIMESTAMP_LOCALTIME 0x8u
#define LT_TIMESTAMP_RTC 0x10u
#define LT_TIMESTAMP_MS 0x20u
#define LT_TIMESTAMP_US 0x40u
#define LT_TIMESTAMP_NS 0x80u
#define LT_NOT_DISABLEABLE 0x100u
#define LT_DUMP_ASYNC 0x200u
#define LT_DUMP_ALWAYS 0x400u
#define LT_DUMP_ON_CLOSE 0x800u
#define LT_DUMP_ON_REQUEST 0x1000u
#define LT_TIMESTAMP_RTC_HIGHRES 0x2000u
#define LT_NO_NUMBERS 0x4000u

#define STD_LOGGER ((RTS_HANDLE)0)
#define LOG_STD_LOGGER_NAME "PlcLog"
#define LOG_STD_MAX_ENTRIES 500
#define LOG_MAX_BACKENDS 3
#define LOG_INFO_TEXT_SIZE 128

typedef struct {
  RTS_UI64 timestamp;
  CMPID CmpId;
  RTS_UI32 iClassId;
  RTS_UI32 iErrorId;
  RTS_UI32 iInfoId;
  char szInfo[LOG_INFO_TEXT_SIZE];
} LOG_ENTRY;

typedef struct {
  char szName[32];
  RTS_UI32 bEnable;
  RTS_UI32 uiType;
  RTS_UI32 uiFilter;
  RTS_I32 iMaxEntries;
  RTS_I32 iMaxFileSize;
  RTS_I32 iMaxFiles;
  char* pszPath;
} LOG_OPTIONS;

// Interface 22 that a back-end component's instance offers. open answers the
// back-end handle (RTS_INVALID_HANDLE: failed); write answers the back-end
// handle, and a result other than 0 leaves the entry for the next dump.
typedef RTS_HANDLE (*PF_LOG_BACKEND_OPEN)(RTS_HANDLE hInstance, CLASSID classId, RTS_HANDLE hLogger);
typedef RTS_RESULT (*PF_LOG_BACKEND_CLOSE)(RTS_HANDLE hBackend, CLASSID classId, RTS_HANDLE hInstance);
typedef RTS_HANDLE (*PF_LOG_BACKEND_WRITE)(RTS_HANDLE hBackend, RTS_HANDLE hLogger, const LOG_ENTRY* pEntry,
                                           RTS_RESULT* pResult);
typedef struct {
  CMP_INSTANCE_BASE* pBase;
  PF_LOG_BACKEND_OPEN pfOpen;
  PF_LOG_BACKEND_CLOSE pfClose;
  PF_LOG_BACKEND_WRITE pfWrite;
} LOG_BACKEND_ITF;

#ifdef __cplusplus
extern "C" {
#endif

// Result 0 written, 1 logger disabled, 2 invalid logger or filtered out.
RTS_RESULT LogAdd(RTS_HANDLE hLogger, CMPID cmpId, RTS_UI32 iClassId, RTS_RESULT iErrorId, RTS_UI32 iInfoId,
                  const char* pszInfo, ...) __attribute__((format(printf, 6, 7)));
RTS_RESULT LogAddV(RTS_HANDLE hLogger, CMPID cmpId, RTS_UI32 iClassId, RTS_RESULT iErrorId, RTS_UI32 iInfoId,
                   const char* pszInfo, va_list argList);

// "PlcLog" and the empty name give the standard logger.
RTS_HANDLE LogOpen(const char* pszName, RTS_RESULT* pResult);
RTS_RESULT LogClose(RTS_HANDLE hLogger);
LOG_OPTIONS* LogGetOptions(RTS_HANDLE hLogger, RTS_RESULT* pResult);

// Back ends by class id; hLogger 0 is the standard logger.
RTS_RESULT LogAddBackend(RTS_HANDLE hLogger, CLASSID classId);

// Reading the ring: indices run from the oldest entry to the newest; 21 at
// the end, 17 without ring.
RTS_I32 LogGetFirstEntry(RTS_HANDLE hLogger, LOG_ENTRY* pEntry, RTS_RESULT* pResult);
RTS_I32 LogGetNextEntry(RTS_HANDLE hLogger, RTS_I32 iIndex, LOG_ENTRY* pEntry, RTS_RESULT* pResult);

// The timestamp of an entry as text in the logger's timestamp kind.
RTS_RESULT LogTimestampToString(RTS_HANDLE hLogger, const RTS_UI64* pTimestamp, char* pszBuffer, RTS_UI32 ulSize);

RTS_RESULT CmpLogEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
static_assert(sizeof(LOG_ENTRY) == 152, "LOG_ENTRY is 152 bytes");
#endif
