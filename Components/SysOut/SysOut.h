// Console output: text to the device's console, and the console as a log
// back end (CLASSID_CSysOut, ITFID_ILogBackend).
#pragma once

#include <stdarg.h>

#include "CM.h"

#define CMPID_SysOut 0x10Bu
#define CLASSID_CSysOut 0x10Bu
#define ITFID_ISysOut 0x10Bu

typedef RTS_RESULT (*PF_SYSOUT_DEBUG)(const char* pszFormat, ...);
typedef RTS_RESULT (*PF_SYSOUT_VDEBUG)(const char* pszFormat, va_list* pargList);

// The console interface of the SysOut object.
typedef struct {
  CMP_INSTANCE_BASE* pBase;
  PF_SYSOUT_DEBUG pfSysOutDebug;
  PF_SYSOUT_VDEBUG pfSysOutVDebug;
  PF_SYSOUT_DEBUG pfSysOutPrintf;
  PF_SYSOUT_VDEBUG pfSysOutVPrintf;
} SYSOUT_ITF;

#ifdef __cplusplus
extern "C" {
#endif

// Formatted text on the console; ERR_OK (the V forms of debug output give
// ERR_FAILED when the output failed). Once the console's reader has gone,
// nothing more is written to it, which is logged once.
RTS_RESULT SysOutDebug(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
RTS_RESULT SysOutVDebug(const char* pszFormat, va_list* pargList);
RTS_RESULT SysOutPrintf(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
RTS_RESULT SysOutVPrintf(const char* pszFormat, va_list* pargList);

// Operating-system part (Platforms/Integrity/Sys/SysOutIntegrity.cpp):
// ERR_UNAVAILABLE when the console's reader has gone, ERR_FAILED for another
// failed output.
RTS_RESULT SysOutVDebug_(const char* pszFormat, va_list* pargList);
RTS_RESULT SysOutEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
