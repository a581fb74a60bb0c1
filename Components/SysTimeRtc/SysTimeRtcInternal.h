// What the parts of SysTimeRtc share: the shell commands, registered by the
// hook in SysTimeRtcComponent.cpp.
#pragma once

#include "SysTimeRtc.h"

// CH_INIT3 / CH_EXIT3: the commands "rtc-get" and "rtc-set" of the PLC shell.
// A runtime without the shell has no commands; that is no failure.
RTS_RESULT SysTimeRtcRegisterShellCommands(void);
RTS_RESULT SysTimeRtcUnregisterShellCommands(void);

// The argument of "rtc-set": "YYYY-MM-DDThh:mm:ss" with an optional ",sss",
// every piece of exactly its digits; year from 1, month 1..12, day 1..31,
// hour 0..24, minute and second 0..60 (the conversion carries the top values
// over). False for anything else, and *pDate is then unchanged.
bool SysTimeRtcParseShellTimestamp(const char* pszText, RTC_DATE_TIME* pDate);
