// What the files of SysSocket share: the stage work called by the hook in
// SysSocketComponent.cpp, the socket objects and the syslog back end.
#pragma once

#include <stddef.h>

#include "CmpLog.h"
#include "SysSocket.h"

#define SYSSOCKET_COMPONENT_NAME "SysSocket"

// Stage work.
RTS_RESULT SysSockInitSystem2(void);  // the object pool
RTS_RESULT SysSockInit2(void);        // adapter list, start-up configuration, events
RTS_RESULT SysSockExit2(void);        // events, adapter list
RTS_RESULT SysSockExitSystem(void);   // the object pool

// CLASSID_CSysSocket: socket objects with the socket interface and the syslog
// back end.
RTS_HANDLE SysSockCreateInstance(CLASSID classId, RTS_RESULT* pResult);
RTS_RESULT SysSockDeleteInstance(RTS_HANDLE hInstance);

// The instance layout of CLASSID_CSysSocket (the logger stores the class id in
// the word after the base).
typedef struct {
  CMP_INSTANCE_BASE base;
  CLASSID classId;
  SOCKET_INTERFACE socket;
  LOG_BACKEND_ITF logBackend;
} SYSSOCK_OBJECT;

// Syslog back end.
RTS_HANDLE SysSockSyslogOpen(RTS_HANDLE hInstance, CLASSID classId, RTS_HANDLE hLogger);
RTS_RESULT SysSockSyslogClose(RTS_HANDLE hBackend, CLASSID classId, RTS_HANDLE hInstance);
RTS_HANDLE SysSockSyslogWrite(RTS_HANDLE hBackend, RTS_HANDLE hLogger, const LOG_ENTRY* pEntry, RTS_RESULT* pResult);
// The syslog message of an entry with its date (all 0 when the logger's
// time stamps have no date) and host name; the length of the text.
#define SYSSOCK_SYSLOG_TEXT_SIZE 1024
#define SYSSOCK_SYSLOG_HOST_SIZE 256
#define SYSSOCK_SYSLOG_APP_SIZE 64
size_t SysSockSyslogFormat(const LOG_ENTRY* pEntry, const RTC_DATE_TIME* pDate, const char* pszHost, char* pszText,
                           size_t nSize);
// Forgets the kept receiver address, so that the next entry reads it again.
void SysSockSyslogReset(void);

// The IEC form of an adapter's information into a caller's buffer of the
// given size (SOCKET_IEC_ADAPTER_INFO_SIZE_*): the size written back, or 0
// for a buffer below the smallest version.
RTS_UI32 SysSockFillIecAdapterInfo(const SOCKET_ADAPTER_INFO* pInfo, RTS_UI8* pBuffer, RTS_UI32 ulSize);
