// The syslog log back end (ITFID_ILogBackend of CLASSID_CSysSocket): every
// entry goes in one UDP datagram, in the syslog message format, to the receiver
// that the settings name.
#include <string.h>

#include "CMUtils.h"
#include "CmpSettings.h"
#include "SysSemInline.h"
#include "SysSocketInternal.h"
#include "SysTarget.h"
#include "SysTimeRtc.h"

namespace {

// Turns each log entry into a syslog text and sends it to the configured receiver through a UDP
// socket opened for that entry alone. Open and close hold no state, so the loggers share one
// constant handle. The write takes the port from the settings, then the receiver's address, the
// date and the host name, lets SysSockSyslogFormat build the text, and sends it. The receiver's
// address is the only thing kept between entries; a lock guards it, and SysSockSyslogReset drops
// it.
constexpr const char* kIecApplication = "IEC.";
constexpr const char* kRuntimeApplication = "DUZO3.";
constexpr RTS_UI32 kBackendHandle = 1;

// The receiver's address, read with the first entry and kept.
SYSSEM_LOCK s_receiverLock;
// A flag of its own, so that a text that is no valid address is not read from the settings again
// with each entry.
bool s_receiverRead = false;
char s_receiver[32] = "";

// Syslog severities of the entry classes. The user-notification bit marks
// an entry for the user; it is no class of its own.
int Severity(RTS_UI32 classId) {
  // The class is compared as a whole after the bit is masked out: LOG_ERROR with LOG_USER_NOTIFY
  // gives 3, while two classes combined fall to 7.
  switch (classId & ~LOG_USER_NOTIFY) {
    case LOG_EXCEPTION:
      return 0;
    case LOG_ERROR:
      return 3;
    case LOG_WARNING:
      return 4;
    case LOG_INFO:
      return 6;
    default:  // LOG_DEBUG, LOG_PRINTF, LOG_COM and any other class
      return 7;
  }
}

bool ReceiverAddress(RTS_UI32* pAddress) {
  // A copy taken under the lock lets the conversion below run outside it.
  char receiver[sizeof s_receiver];
  {
    SysSemScope lock(&s_receiverLock);
    if (!s_receiverRead) {
      RTS_I32 size = sizeof s_receiver;
      SettgGetStringValue(SYSSOCKET_SECTION, SYSSOCKET_KEY_SYSLOG_ADDRESS, s_receiver, &size,
                          SYSSOCKET_SYSLOG_DEFAULT_ADDRESS, 0);
      s_receiverRead = true;
    }
    memcpy(receiver, s_receiver, sizeof receiver);
  }
  // False for a text that does not convert; the write then drops the entry.
  return SysSockInetAddr(receiver, pAddress) == ERR_OK;
}

}  // namespace

size_t SysSockSyslogFormat(const LOG_ENTRY* pEntry, const RTC_DATE_TIME* pDate, const char* pszHost, char* pszText,
                           size_t nSize) {
  if (pEntry == nullptr || pDate == nullptr || pszHost == nullptr || pszText == nullptr || nSize == 0) return 0;
  const bool iec = (pEntry->CmpId & LOG_IEC_CMPID) != 0;
  char application[SYSSOCK_SYSLOG_APP_SIZE];
  CMUtlSafeStrCpy(application, sizeof application, iec ? kIecApplication : kRuntimeApplication);
  char component[SYSSOCK_SYSLOG_APP_SIZE] = "";
  CMGetComponentName(pEntry->CmpId, component, sizeof component);
  CMUtlSafeStrCat(application, sizeof application, component);
  const int severity = Severity(pEntry->iClassId);
  // Syslog packs facility * 8 + severity. IEC entries use facility 1, so an IEC error gives 8 + 3
  // = 11; a runtime error uses facility 0 and gives 3.
  const int priority = iec ? 8 + severity : severity;
  // Bounded by the field's size, so the text need not end in a zero.
  const int textLength = static_cast<int>(strnlen(pEntry->szInfo, sizeof pEntry->szInfo));
  CMUtlsnprintf(pszText, nSize, "<%d> 1 %d-%02d-%02dT%d:%d:%d.%dZ %s %s[%d]: %.*s", priority, pDate->wYear,
                pDate->byMonth, pDate->byDay, pDate->byHour, pDate->byMinute, pDate->bySecond, pDate->wMSecond, pszHost,
                application, static_cast<int>(pEntry->iErrorId), textLength, pEntry->szInfo);
  // Measured in the buffer, so a truncated message gives the length really stored: at most 1023
  // for a buffer of 1024.
  return strnlen(pszText, nSize - 1);
}

void SysSockSyslogReset(void) {
  SysSemScope lock(&s_receiverLock);
  s_receiverRead = false;
  s_receiver[0] = '\0';
}

RTS_HANDLE SysSockSyslogOpen(RTS_HANDLE, CLASSID, RTS_HANDLE) { return reinterpret_cast<RTS_HANDLE>(kBackendHandle); }

RTS_RESULT SysSockSyslogClose(RTS_HANDLE, CLASSID, RTS_HANDLE) { return ERR_OK; }

// An entry that cannot be sent is dropped; the logger is not told.
RTS_HANDLE SysSockSyslogWrite(RTS_HANDLE hBackend, RTS_HANDLE hLogger, const LOG_ENTRY* pEntry, RTS_RESULT* pResult) {
  CMUtlSetResult(pResult, ERR_OK);
  if (pEntry == nullptr) return hBackend;
  RTS_I32 port = SYSSOCKET_SYSLOG_DEFAULT_PORT;
  // Read with each entry, unlike the address, so a changed port counts from the next entry on.
  SettgGetIntValue(SYSSOCKET_SECTION, SYSSOCKET_KEY_SYSLOG_PORT, &port, SYSSOCKET_SYSLOG_DEFAULT_PORT, 0);
  RTS_UI32 address = 0;
  // The range keeps the later narrowing to 16 bits from changing the port.
  if (port <= 0 || port > 0xFFFF || !ReceiverAddress(&address)) return hBackend;

  RTC_DATE_TIME date{};
  RTS_RESULT result = ERR_OK;
  LogTimestampToDate(hLogger, pEntry->timestamp, &date, &result);
  // A failed conversion may have filled part of the date; all zeros are sent instead.
  if (result != ERR_OK) date = RTC_DATE_TIME{};
  RTS_WCHAR node[SYSSOCK_SYSLOG_HOST_SIZE];
  RTS_I32 nodeLength = SYSSOCK_SYSLOG_HOST_SIZE;
  char host[SYSSOCK_SYSLOG_HOST_SIZE] = "";
  if (SysTargetGetNodeName(node, &nodeLength) == ERR_OK) CMUtlWToStr(node, host, sizeof host);
  char text[SYSSOCK_SYSLOG_TEXT_SIZE];
  const size_t length = SysSockSyslogFormat(pEntry, &date, host, text, sizeof text);

  RTS_HANDLE hSocket = SysSockCreate(SOCKET_AF_INET, SOCKET_DGRAM, SOCKET_IPPROTO_UDP, &result);
  if (hSocket == RTS_INVALID_HANDLE) return hBackend;
  RTS_I32 on = 1;
  // Needed when the receiver is a broadcast address, since the send would otherwise be refused.
  SysSockSetOption(hSocket, SOCKET_SOL, SOCKET_SO_BROADCAST, &on, sizeof on);
  SOCKET_ADDRESS to{};
  to.sin_family = SOCKET_AF_INET;
  to.sin_port = SysSockHtons(static_cast<RTS_UI16>(port));
  // Already in network order from the conversion, unlike the port.
  to.sin_addr = address;
  SysSockSendTo(hSocket, text, static_cast<RTS_I32>(length), 0, &to, sizeof to, &result);
  SysSockClose(hSocket);
  return hBackend;
}
