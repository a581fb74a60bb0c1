// The PLC shell commands of the real-time clock: "rtc-get" shows the clock as
// UTC, "rtc-set" sets it from an ISO 8601 date and time.
#include <string_view>

#include "CMUtils.h"
#include "CmpPlcShell.h"
#include "SysTimeRtc.h"
#include "SysTimeRtcInternal.h"

namespace {

constexpr char kGetName[] = "rtc-get";
constexpr char kGetHelp[] = "rtc-get\r\n\tGet UTC via DateTime string.";
constexpr char kSetName[] = "rtc-set";
constexpr char kSetHelp[] =
    "rtc-set\r\n\tSet UTC via DateTime string (see ISO 8601).\r\n\t\"rtc-set YYYY-MM-DDThh:mm:ss[,sss]\"";
constexpr char kInvalidTimestamp[] = "Invalid timestamp given. See required format.\r\n";
// The longest success text is the one of "rtc-get": 27 characters of prefix, 24 of timestamp and
// the line end make 53, plus the terminator. A longer answer text needs a larger size here.
constexpr RTS_SIZE kAnswerSize = 64;

// The value of a piece of exactly n decimal digits; false for any other
// character.
bool Digits(std::string_view piece, RTS_UI32* pValue) {
  // "789" builds up as 7, 78, 789. There is no overflow check, which holds because the callers
  // pass pieces of at most four characters.
  RTS_UI32 value = 0;
  for (char c : piece) {
    // Signs and blanks fail here too, so "+024" is no year; *pValue is then left as it was.
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<RTS_UI32>(c - '0');
  }
  *pValue = value;
  // An empty piece runs through the loop without an error and has to be refused here.
  return !piece.empty();
}

// The next piece of the text: `width` digits followed by the separator, the
// rest starting after it.
bool Piece(std::string_view* rest, RTS_SIZE width, char separator, RTS_UI32 low, RTS_UI32 high, RTS_UI32* pValue) {
  // The length is tested first, so that index `width` lies inside the text. With width 4,
  // "2024-02-29" needs at least five characters and a '-' at index 4.
  if (rest->size() < width + 1 || (*rest)[width] != separator) return false;
  // The range is compared only after Digits has succeeded, because *pValue may be unset before
  // that.
  if (!Digits(rest->substr(0, width), pValue) || *pValue < low || *pValue > high) return false;
  // The separator goes with the digits: "2024-02-29" becomes "02-29". After a failure the text is
  // not advanced.
  rest->remove_prefix(width + 1);
  return true;
}

void Append(SHELL_COMMAND_PARAM* p, const char* pszText) { PlcShellAppendText(pszText, p->ulPage); }

void OnRtcGet(EVENT_POST_PARAM* pEventParam) {
  SHELL_COMMAND_PARAM* p = PlcShellCommandFor(pEventParam, kGetName);
  // Null means that the event carries another command; the handler then writes nothing, which
  // leaves the answer to that command's own handler.
  if (p == nullptr) return;
  char answer[kAnswerSize];
  RTS_UI64 ms = 0;
  RTS_RESULT result = SysTimeRtcHighResGet(&ms);
  RTC_DATE_TIME d{};
  // Each step runs only if the one before it succeeded, and exactly one of the three texts is
  // written to the page.
  if (result != ERR_OK) {
    CMUtlsnprintf(answer, sizeof answer, "SysTimeRtcHighResGet failed: result=%ld\r\n", static_cast<long>(result));
  } else if ((result = SysTimeRtcConvertHighResToDate(&ms, &d)) != ERR_OK) {
    CMUtlsnprintf(answer, sizeof answer, "SysTimeRtcConvertHighResToDate failed: result=%ld\r\n",
                  static_cast<long>(result));
  } else {
    // The comma before the milliseconds is the form "rtc-set" reads, but the closing 'Z' is not
    // accepted there.
    CMUtlsnprintf(answer, sizeof answer, "Current UTC date and time: %04d-%02d-%02dT%02d:%02d:%02d,%03dZ\r\n", d.wYear,
                  d.byMonth, d.byDay, d.byHour, d.byMinute, d.bySecond, d.wMSecond);
  }
  Append(p, answer);
}

void OnRtcSet(EVENT_POST_PARAM* pEventParam) {
  SHELL_COMMAND_PARAM* p = PlcShellCommandFor(pEventParam, kSetName);
  if (p == nullptr) return;
  RTC_DATE_TIME d{};
  // A refused argument ends the command before any conversion, so the clock keeps its time.
  if (!SysTimeRtcParseShellTimestamp(p->pszArguments, &d)) {
    Append(p, kInvalidTimestamp);
    return;
  }
  char answer[kAnswerSize];
  RTS_UI64 ms = 0;
  // The parser checks each field on its own, so a day such as 30 February gets this far and is
  // carried over by the conversion.
  RTS_RESULT result = SysTimeRtcConvertDateToHighRes(&d, &ms);
  if (result != ERR_OK) {
    CMUtlsnprintf(answer, sizeof answer, "SysTimeRtcConvertDateToHighRes failed: result=%ld\r\n",
                  static_cast<long>(result));
  } else if ((result = SysTimeRtcHighResSet(&ms)) != ERR_OK) {
    CMUtlsnprintf(answer, sizeof answer, "SysTimeRtcHighResSet failed: result=%ld\r\n", static_cast<long>(result));
  } else {
    // The fields are shown as they were typed: for 2024-12-31T24:00:00 the answer says T24:00:00,
    // while the clock holds 2025-01-01T00:00:00.
    CMUtlsnprintf(answer, sizeof answer, "RTC successfully set to %04d-%02d-%02dT%02d:%02d:%02d,%03dZ\r\n", d.wYear,
                  d.byMonth, d.byDay, d.byHour, d.byMinute, d.bySecond, d.wMSecond);
  }
  Append(p, answer);
}

}  // namespace

bool SysTimeRtcParseShellTimestamp(const char* pszText, RTC_DATE_TIME* pDate) {
  // The null test must come before the string_view is built, since that reads the text up to its
  // terminator.
  if (pszText == nullptr || pDate == nullptr || pszText[0] == 0) return false;
  std::string_view rest(pszText);
  RTS_UI32 year, month, day, hour, minute, second, milliseconds = 0;
  // The order is essential, as every Piece call cuts its part off the front of `rest`. The first
  // failure stops the chain.
  if (!Piece(&rest, 4, '-', 1, 9999, &year) || !Piece(&rest, 2, '-', 1, 12, &month) ||
      !Piece(&rest, 2, 'T', 1, 31, &day) || !Piece(&rest, 2, ':', 0, 24, &hour) ||
      !Piece(&rest, 2, ':', 0, 60, &minute))
    return false;
  // What is left must be "ss" or begin with "ss,". The seconds have no fixed separator after them,
  // which is why Piece is not used; "00Z" fails on its third character.
  if (rest.size() < 2 || (rest.size() > 2 && rest[2] != ',')) return false;
  if (!Digits(rest.substr(0, 2), &second) || second > 60) return false;
  if (rest.size() > 2) {
    const std::string_view fraction = rest.substr(3);
    // "12:00:00," leaves an empty fraction and ",5" a single digit; both fail the length test, so
    // ",5" is never read as 5 or 500 ms.
    if (fraction.size() != 3 || !Digits(fraction, &milliseconds)) return false;
  }
  *pDate = RTC_DATE_TIME{};
  // Writing starts only after the last check, which keeps *pDate unchanged on failure. The casts
  // lose nothing, as the largest value is 9999. Day of week and day of year stay 0.
  pDate->wYear = static_cast<RTS_UI16>(year);
  pDate->byMonth = static_cast<RTS_UI16>(month);
  pDate->byDay = static_cast<RTS_UI16>(day);
  pDate->byHour = static_cast<RTS_UI16>(hour);
  pDate->byMinute = static_cast<RTS_UI16>(minute);
  pDate->bySecond = static_cast<RTS_UI16>(second);
  pDate->wMSecond = static_cast<RTS_UI16>(milliseconds);
  return true;
}

RTS_RESULT SysTimeRtcRegisterShellCommands() {
  // The results of the two registrations are not looked at, so a missing shell does not turn into
  // an error.
  PlcShellRegisterCommand(kGetName, kGetHelp, OnRtcGet, PLCSHELL_FLAG_FUNCTION);
  PlcShellRegisterCommand(kSetName, kSetHelp, OnRtcSet, PLCSHELL_FLAG_FUNCTION);
  return ERR_OK;
}

RTS_RESULT SysTimeRtcUnregisterShellCommands() {
  // Commands are removed by their handler, not by name, so these must be the same functions that
  // were registered.
  PlcShellUnregisterCommand(OnRtcGet);
  PlcShellUnregisterCommand(OnRtcSet);
  return ERR_OK;
}
