// The header block of the text back ends: the logger's name and options and
// the legend of the entry lines, between two star lines.
#include <stdio.h>
#include <string.h>

#include "CmpLog.h"

namespace {

// Builds the header block one line at a time and hands each finished line to the caller's
// callback, so nothing is allocated and the block is never held as a whole. LogFormatHeader picks
// the lines from the option bits and passes them to Put, which formats, cuts and delivers them.
// The first callback answer other than ERR_OK is kept, turns later Put calls into no-ops and
// becomes the result.
class HeaderWriter {
 public:
  HeaderWriter(const char* pszLineEnd, PF_LOG_HEADER_LINE pfLine, void* pContext)
      : lineEnd_(pszLineEnd), pfLine_(pfLine), context_(pContext) {}
  RTS_RESULT result() const { return result_; }

  // One line: the format filled in, then the line end, cut to the line size.
  template <typename... Args>
  void Put(const char* pszFormat, Args... args) {
    if (result_ != ERR_OK) return;
    char line[LOG_HEADER_LINE_SIZE];
    int n = snprintf(line, sizeof line, pszFormat, args...);
    if (n < 0) n = 0;
    // snprintf answers the length the full text would have had, so a long path can give more than
    // the buffer holds; the length is brought back to what was really stored.
    size_t length = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    const size_t end = strlen(lineEnd_);
    // The text gives way, not the line end: with a two-character line end at most 547 characters
    // of text stay, 549 in all, plus the terminating null.
    if (length + end >= sizeof line) length = sizeof line - 1 - end;
    memcpy(line + length, lineEnd_, end + 1);
    result_ = pfLine_(context_, line, static_cast<RTS_UI32>(length + end));
  }

 private:
  const char* lineEnd_;
  PF_LOG_HEADER_LINE pfLine_;
  void* context_;
  RTS_RESULT result_ = ERR_OK;
};

}  // namespace

RTS_RESULT LogFormatHeader(const LOG_OPTIONS* pOptions, const char* pszLineEnd, PF_LOG_HEADER_LINE pfLine,
                           void* pContext) {
  if (pOptions == nullptr || pszLineEnd == nullptr || pfLine == nullptr) return ERR_PARAMETER;
  const LOG_OPTIONS& o = *pOptions;
  const RTS_UI32 type = o.uiType;
  HeaderWriter w(pszLineEnd, pfLine, pContext);
  const char* stars = ";****************************************************************";
  w.Put("%s", stars);
  // The precision bounds the read, so a name that fills all of szName without a terminating null
  // is still printed correctly.
  w.Put(";<loggername>%.*s</loggername>", (int)strnlen(o.szName, sizeof o.szName), o.szName);
  w.Put("%s", ";<logoptions>");
  // With LT_NO_NUMBERS only the name and the two file limits remain of the options, and the legend
  // below is left out too.
  if (!(type & LT_NO_NUMBERS)) {
    w.Put(";\t<enable>%d</enable>", (int)o.bEnable);
    if (o.pszPath != nullptr) w.Put(";\t<path>%s</path>", o.pszPath);
    w.Put("%s", (type & LT_HIGHSPEED) ? ";\t<type>highspeed</type>"
                : (type & LT_SAFE)    ? ";\t<type>safe</type>"
                                      : ";\t<type>normal</type>");
    // The first matching bit wins, and a type with no timestamp bit also reads as rtc.
    // LOG_STD_TYPE gives normal, rtc high resolution, deactivatable 0 and, as LT_DUMP_ASYNC has no
    // text of its own, dump always.
    w.Put("%s", (type & LT_TIMESTAMP_RTC_HIGHRES) ? ";\t<timestamp>rtc high resolution</timestamp>"
                : (type & LT_TIMESTAMP_MS)        ? ";\t<timestamp>milliseconds</timestamp>"
                : (type & LT_TIMESTAMP_US)        ? ";\t<timestamp>microseconds</timestamp>"
                : (type & LT_TIMESTAMP_NS)        ? ";\t<timestamp>nanoseconds</timestamp>"
                                                  : ";\t<timestamp>rtc</timestamp>");
    w.Put("%s",
          (type & LT_NOT_DISABLEABLE) ? ";\t<deactivatable>0</deactivatable>" : ";\t<deactivatable>1</deactivatable>");
    w.Put("%s", (type & LT_DUMP_ON_CLOSE)     ? ";\t<dump>on close</dump>"
                : (type & LT_DUMP_ON_REQUEST) ? ";\t<dump>on request</dump>"
                                              : ";\t<dump>always</dump>");
    w.Put(";\t<filter>0x%08x<filter>", (unsigned)o.uiFilter);
    w.Put(";\t<maxentries>%d</maxentries>", (int)o.iMaxEntries);
  }
  w.Put(";\t<maxfiles>%d</maxfiles>", (int)o.iMaxFiles);
  w.Put(";\t<maxfilesize>%d</maxfilesize>", (int)o.iMaxFileSize);
  w.Put("%s", ";</logoptions>");
  if (!(type & LT_NO_NUMBERS)) {
    w.Put("%s", ";<entries>");
    w.Put("%s", ";Timestamp, CmpId, ClassId, ErrorId, InfoId, InfoText");
    w.Put(";ClassId: LOG_INFO\t\t=%d", (int)LOG_INFO);
    w.Put(";ClassId: LOG_WARNING\t=%d", (int)LOG_WARNING);
    w.Put(";ClassId: LOG_ERROR\t\t=%d", (int)LOG_ERROR);
    w.Put(";ClassId: LOG_EXCEPTION\t=%d", (int)LOG_EXCEPTION);
    w.Put(";ClassId: LOG_DEBUG\t\t=%d", (int)LOG_DEBUG);
    w.Put(";ClassId: LOG_PRINTF\t=%d", (int)LOG_PRINTF);
    w.Put(";ClassId: LOG_COM\t\t=%d", (int)LOG_COM);
    w.Put("%s", ";</entries>");
  }
  w.Put("%s", stars);
  return w.result();
}
