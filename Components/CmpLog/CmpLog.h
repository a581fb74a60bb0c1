// Logging: every component reports through LogAdd; entries go into the
// lock-free ring of a logger and from there to its back ends (the console by
// default). Entries written before the loggers exist go to an early ring that
// the standard logger takes over.
#pragma once

#include <stdarg.h>

#include "CM.h"
#include "SysTimeRtc.h"

#define CMPID_CmpLog 0x13u
#define CMP_LOG_COMPONENT_NAME "CmpLog"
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
#define LT_DUMP_ASYNC 0x200u     // in the communication cycle, LOG_ASYNC_DUMP_ENTRIES per back end (the console: all)
#define LT_DUMP_ALWAYS 0x400u    // at every entry
#define LT_DUMP_ON_CLOSE 0x800u  // when the logger is deleted
#define LT_DUMP_ON_REQUEST 0x1000u
#define LT_TIMESTAMP_RTC_HIGHRES 0x2000u
#define LT_NO_NUMBERS 0x4000u  // text lines without the numeric fields

#define STD_LOGGER ((RTS_HANDLE)0)
#define LOG_STD_LOGGER_NAME "PlcLog"
#define LOG_STD_MAX_ENTRIES 500
#define LOG_MAX_ENTRIES 100000
#define LOG_MAX_BACKENDS 3
#define LOG_ASYNC_DUMP_ENTRIES 4  // entries per back end and dump of an LT_DUMP_ASYNC logger
#define LOG_INFO_TEXT_SIZE 128
#define LOG_NAME_SIZE 32

// Defaults of the standard logger and of loggers named in the settings.
#define LOG_STD_TYPE (LT_NORMAL | LT_NOT_DISABLEABLE | LT_DUMP_ASYNC | LT_TIMESTAMP_RTC_HIGHRES)
#define LOG_STD_FILTER 0x1003Fu
#define LOG_SETTINGS_FILTER 0x1002Fu
#define LOG_SETTINGS_MASK 0x7FFFFFFFu
#define LOG_DEFAULT_MAX_FILE_SIZE 100000
#define LOG_DEFAULT_MAX_FILES 3

typedef struct {
  RTS_UI64 timestamp;  // in the unit of the logger's timestamp kind
  CMPID CmpId;
  RTS_UI32 iClassId;
  RTS_UI32 iErrorId;
  RTS_UI32 iInfoId;
  char szInfo[LOG_INFO_TEXT_SIZE];
} LOG_ENTRY;

typedef struct {
  char szName[LOG_NAME_SIZE];
  RTS_UI32 bEnable;
  RTS_UI32 uiType;    // LT_*
  RTS_UI32 uiFilter;  // classes kept
  RTS_I32 iMaxEntries;
  RTS_I32 iMaxFileSize;
  RTS_I32 iMaxFiles;
  char* pszPath;  // for the back ends; may be null
} LOG_OPTIONS;

// A component's filter (LogGetComponentFilter), passed by value.
typedef struct {
  RTS_HANDLE hLogger;
  CMPID CmpId;
  RTS_UI32 ulFilter;
  RTS_UI32 ulMask;
} LOG_CMP_FILTER;

// Interface ITFID_ILogBackend that a back-end component's instance offers. The
// logger stores the back end's class id in the first word after the instance
// base and the back-end handle in the instance's handle word. open answers the
// back-end handle (RTS_INVALID_HANDLE: failed); close answers ERR_OK when the
// instance may be deleted; write answers the back-end handle, and a result
// other than ERR_OK stops this back end for this dump and offers the entry
// again next time. hLogger is the logger record: LogGetOptions,
// LogEntryToString and LogTimestampToString take it.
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

// Event of CmpLog (provider CMPID_CmpLog), posted after every entry written
// through a logger.
#define EVT_LogAdd 0x10001u
#define EVTPARAMID_LogAdd 1
#define EVTVERSION_LogAdd 2
typedef struct {
  RTS_HANDLE hLogger;  // the logger record
  CMPID CmpId;
  RTS_UI32 iClassId;
  RTS_UI32 iErrorId;
  RTS_UI32 iInfoId;
  const char* pszInfo;  // the format
  va_list* pargList;    // its arguments
} EVTPARAM_LogAdd;

// The logger interface (ITFID_ILogger) of the one CmpLog instance
// (CLASSID_CCmpLog).
typedef RTS_HANDLE (*PF_LOG_CREATE)(const LOG_OPTIONS* pOptions, RTS_RESULT* pResult);
typedef RTS_HANDLE (*PF_LOG_OPEN)(const char* pszName, RTS_RESULT* pResult);
typedef RTS_RESULT (*PF_LOG_HANDLE_OP)(RTS_HANDLE hLogger);
typedef LOG_OPTIONS* (*PF_LOG_GET_OPTIONS)(RTS_HANDLE hLogger, RTS_RESULT* pResult);
typedef RTS_RESULT (*PF_LOG_SET_FILTER)(RTS_HANDLE hLogger, RTS_UI32 ulFilter);
typedef RTS_UI32 (*PF_LOG_GET_FILTER)(RTS_HANDLE hLogger);
typedef RTS_RESULT (*PF_LOG_ADD)(RTS_HANDLE hLogger, CMPID cmpId, RTS_UI32 iClassId, RTS_UI32 iErrorId,
                                 RTS_UI32 iInfoId, const char* pszInfo, ...);
typedef RTS_RESULT (*PF_LOG_DUMP_LOGGERS)(RTS_UI32 ulTypeBits);
typedef struct {
  CMP_INSTANCE_BASE* pBase;
  PF_LOG_CREATE pfLogCreate;
  PF_LOG_OPEN pfLogOpen;
  RTS_VOID_FCTPTR pfReserved1;
  PF_LOG_HANDLE_OP pfLogDelete;
  PF_LOG_GET_OPTIONS pfLogGetOptions;
  PF_LOG_HANDLE_OP pfLogEnable;
  PF_LOG_HANDLE_OP pfLogDisable;
  PF_LOG_SET_FILTER pfLogSetFilter;
  PF_LOG_GET_FILTER pfLogGetFilter;
  RTS_VOID_FCTPTR pfReserved2;
  PF_LOG_ADD pfLogAdd;
  RTS_VOID_FCTPTR pfReserved3[5];
  PF_LOG_DUMP_LOGGERS pfLogDumpLoggers;
  PF_LOG_HANDLE_OP pfLogDump;
} ILogger;

// Parameter records of the exports for IEC code: the arguments in order,
// then the result field. Texts from IEC code are logged through "%s".
typedef struct {
  char szName[LOG_NAME_SIZE];
  RTS_UI32 bEnable;
  RTS_UI32 uiType;
  RTS_UI32 uiFilter;
  RTS_I32 iMaxEntries;
  RTS_I32 iMaxFileSize;
  RTS_I32 iMaxFiles;
} LOG_IEC_OPTIONS;
typedef struct {
  const LOG_IEC_OPTIONS* pOptions;
  RTS_RESULT* pResult;
  RTS_HANDLE LogCreate;
} logcreate_struct;
typedef struct {
  RTS_HANDLE hLogger;
  RTS_RESULT LogDelete;
} logdelete_struct;
typedef struct {
  char szName[LOG_NAME_SIZE];
  RTS_RESULT* pResult;
  RTS_HANDLE LogOpen;
} logopen_struct;
typedef struct {
  RTS_HANDLE hLogger;
  RTS_RESULT LogClose;
} logclose_struct;
typedef struct {
  RTS_HANDLE hLogger;
  char szComponent[81];  // not used
  RTS_UI32 iClassId;
  RTS_UI32 iErrorId;
  RTS_UI32 iInfoId;
  char szInfo[256];
  RTS_RESULT LogAdd;
} logadd_struct;
typedef struct {
  RTS_HANDLE hLogger;
  CMPID CmpId;
  RTS_UI32 iClassId;
  RTS_UI32 iErrorId;
  RTS_UI32 iInfoId;
  char szInfo[256];
  RTS_RESULT LogAdd2;
} logadd2_struct;
#define LOG_IEC_CMPID 0x1000u

#ifdef __cplusplus
extern "C" {
#endif

// Writing. Result ERR_OK written, ERR_FAILED logger disabled, ERR_PARAMETER
// invalid logger or dropped by the logger's filter. Never blocks and never
// allocates. Text that comes from outside (a client, IEC code, a file) is
// passed as the argument of "%s", never as the format.
RTS_RESULT LogAdd(RTS_HANDLE hLogger, CMPID cmpId, RTS_UI32 iClassId, RTS_UI32 iErrorId, RTS_UI32 iInfoId,
                  const char* pszInfo, ...) __attribute__((format(printf, 6, 7)));
RTS_RESULT LogAddV(RTS_HANDLE hLogger, CMPID cmpId, RTS_UI32 iClassId, RTS_UI32 iErrorId, RTS_UI32 iInfoId,
                   const char* pszInfo, va_list argList) __attribute__((format(printf, 6, 0)));
// Through a component's filter: warnings, errors and exceptions always pass,
// other classes only when in the component's filter (and a sub-class other
// than 0 only when in its mask); a dropped entry answers ERR_OK. The logger's
// own filter is not applied.
RTS_RESULT LogAddFiltered(LOG_CMP_FILTER filter, RTS_UI32 iClassId, RTS_UI32 iErrorId, RTS_UI32 iInfoId,
                          const char* pszInfo, ...) __attribute__((format(printf, 5, 6)));
RTS_RESULT LogAddFilteredV(LOG_CMP_FILTER filter, RTS_UI32 iClassId, RTS_UI32 iErrorId, RTS_UI32 iInfoId,
                           const char* pszInfo, va_list argList) __attribute__((format(printf, 5, 0)));
RTS_RESULT LogAddFilteredV2(LOG_CMP_FILTER filter, RTS_UI32 iClassId, RTS_UI32 ulSubClass, RTS_UI32 iErrorId,
                            RTS_UI32 iInfoId, const char* pszInfo, va_list argList)
    __attribute__((format(printf, 6, 0)));
// The filter of a component: the keys "<name>.Filter" and "<name>.Mask" of
// section "CmpLog", by default the logger's filter masked with
// LOG_SETTINGS_FILTER and the mask LOG_SETTINGS_MASK. ERR_PARAMETER for an
// unknown logger.
void LogGetComponentFilter(LOG_CMP_FILTER* pFilter, RTS_HANDLE hLogger, CMPID cmpId, RTS_RESULT* pResult);

// Loggers. Handle STD_LOGGER is the standard logger.
RTS_HANDLE LogCreate(const LOG_OPTIONS* pOptions, RTS_RESULT* pResult);
// "PlcLog" and the empty name give the standard logger whatever its name.
RTS_HANDLE LogOpen(const char* pszName, RTS_RESULT* pResult);
// The logger that LogOpen finds for the options' name, else a new one made
// with the options by LogCreate. *pbCreated (may be null) says whether it is
// new, so that a component adds its back ends only to a logger it made and
// leaves those of a logger the configuration set up.
RTS_HANDLE LogOpenOrCreate(const LOG_OPTIONS* pOptions, RTS_BOOL* pbCreated, RTS_RESULT* pResult);
RTS_RESULT LogClose(RTS_HANDLE hLogger);
RTS_RESULT LogDelete(RTS_HANDLE hLogger);
// ERR_FAILED for a logger whose type has LT_NOT_DISABLEABLE, ERR_PARAMETER for
// an unknown one.
RTS_RESULT LogEnable(RTS_HANDLE hLogger);
RTS_RESULT LogDisable(RTS_HANDLE hLogger);
RTS_RESULT LogSetFilter(RTS_HANDLE hLogger, RTS_UI32 ulFilter);
RTS_UI32 LogGetFilter(RTS_HANDLE hLogger);
// The logger record, whose first member is its options.
LOG_OPTIONS* LogGetOptions(RTS_HANDLE hLogger, RTS_RESULT* pResult);
RTS_RESULT LogGetName(RTS_HANDLE hLogger, char* pszName, RTS_UI32 ulSize);
// The loggers in creation order; ERR_NO_OBJECT at the end, ERR_NOT_INITIALISED
// before they exist.
RTS_HANDLE LogGetFirstLogger(RTS_RESULT* pResult);
RTS_HANDLE LogGetNextLogger(RTS_HANDLE hLogger, RTS_RESULT* pResult);

// Back ends by class id; hLogger STD_LOGGER is the standard logger,
// RTS_INVALID_HANDLE every logger. ERR_DUPLICATE when the logger has the class
// already.
RTS_RESULT LogAddBackend(RTS_HANDLE hLogger, CLASSID classId);
RTS_RESULT LogRemoveBackend(RTS_HANDLE hLogger, CLASSID classId);
// Feeds the logger's back ends now (the dump on request).
RTS_RESULT LogDump(RTS_HANDLE hLogger);
// Feeds every enabled logger whose type has one of the bits.
RTS_RESULT LogDumpLoggers(RTS_UI32 ulTypeBits);

// Reading the ring, for back ends, the log service and diagnostics. Indices
// are slot numbers 0..MaxEntries-1; the entries run from the oldest index
// up to, not including, the write index. ERR_NO_MORE_ENTRIES at the end (or an
// empty ring), ERR_NO_MEMORY without ring, ERR_PARAMETER bad argument; a slot
// being written is skipped.
RTS_I32 LogGetFirstEntry(RTS_HANDLE hLogger, LOG_ENTRY* pEntry, RTS_RESULT* pResult);
RTS_I32 LogGetNextEntry(RTS_HANDLE hLogger, RTS_I32 iIndex, LOG_ENTRY* pEntry, RTS_RESULT* pResult);
// One consistent read of a slot: ERR_FAILED when it is being written or
// changed.
RTS_RESULT LogGetEntryByIndex(RTS_HANDLE hLogger, RTS_I32 iIndex, LOG_ENTRY* pEntry);
// The entry at the index and the index after it; ERR_NO_MORE_ENTRIES when that
// is the write index (the copy is the newest entry). A negative index works as
// LogGetFirstEntry.
RTS_I32 LogGetEntryAndNext(RTS_HANDLE hLogger, RTS_I32 iIndex, LOG_ENTRY* pEntry, RTS_RESULT* pResult);
// The index and entry n places after the oldest; ERR_NO_MORE_ENTRIES when there
// are fewer.
RTS_I32 LogGetEntryAt(RTS_HANDLE hLogger, RTS_I32 n, LOG_ENTRY* pEntry, RTS_RESULT* pResult);
// A copy of the newest entry whose class carried LOG_USER_NOTIFY, once;
// ERR_NO_OBJECT when none is pending, ERR_PARAMETER for null.
RTS_RESULT LogGetUserNotification(LOG_ENTRY* pEntry);

// Text. The timestamp in the logger's timestamp kind; an entry as a text line
// "<timestamp>, 0x<CmpId>, <class>, <error>, <info>, <prefix><text>" (with
// LT_NO_NUMBERS "<timestamp>, <prefix><text>").
RTS_RESULT LogTimestampToString(RTS_HANDLE hLogger, const RTS_UI64* pTimestamp, char* pszBuffer, RTS_UI32 ulSize);
RTS_RESULT LogEntryToString(RTS_HANDLE hLogger, const LOG_ENTRY* pEntry, char* pszBuffer, RTS_UI32 ulSize);
// The logger's timestamp kind bit; the date for the two real-time kinds,
// ERR_UNAVAILABLE for the others.
RTS_UI32 LogTimestampToDate(RTS_HANDLE hLogger, RTS_UI64 timestamp, RTC_DATE_TIME* pDate, RTS_RESULT* pResult);

// The header block that the text back ends (log file, shared-memory ring)
// write before their entries, from the logger's options: each line, ending
// in pszLineEnd and at most LOG_HEADER_LINE_SIZE - 1 characters, is handed to
// pfLine in order. A line answer other than ERR_OK ends the header with that
// answer; ERR_PARAMETER for null arguments.
#define LOG_HEADER_LINE_SIZE 550
typedef RTS_RESULT (*PF_LOG_HEADER_LINE)(void* pContext, const char* pszLine, RTS_UI32 ulLength);
RTS_RESULT LogFormatHeader(const LOG_OPTIONS* pOptions, const char* pszLineEnd, PF_LOG_HEADER_LINE pfLine,
                           void* pContext);

// The log online service (service group SG_LOG) lives in CmpLogService.cpp;
// CmpLog hands it CH_INIT_COMM and CH_EXIT_COMM.
RTS_RESULT CmpLogServiceHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

// Exports for IEC code.
void logcreate(logcreate_struct* p);
void logdelete(logdelete_struct* p);
void logopen(logopen_struct* p);
void logclose(logclose_struct* p);
void logadd(logadd_struct* p);
void logadd2(logadd2_struct* p);

RTS_RESULT CmpLogEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
static_assert(sizeof(LOG_ENTRY) == 152, "LOG_ENTRY is 152 bytes");
#endif
