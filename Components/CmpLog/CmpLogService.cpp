// The log online service (service group SG_LOG), registered with the dispatcher
// at CH_INIT_COMM and removed at CH_EXIT_COMM through CmpLog's hook.
#include "CmpLogService.h"

#include <string.h>

#include <optional>
#include <string>

#include "CMUtils.h"
#include "CmpSrv.h"

namespace {

// Tags of the requests.
constexpr RTS_UI32 kTagLoggerName = 1;  // LOG_SRV_READ_ENTRIES: text
// LOG_SRV_READ_ENTRIES: u32 index of the client's last entry;
// LOG_SRV_LOGGER_NAMES: u32 logger to continue from.
constexpr RTS_UI32 kTagLastIndex = 2;
constexpr RTS_UI32 kTagLastStamp = 3;   // LOG_SRV_READ_ENTRIES: u32 low word of that entry's timestamp
constexpr RTS_UI32 kTagMaxEntries = 4;  // LOG_SRV_READ_ENTRIES: u32
constexpr RTS_UI32 kTagComponent = 5;   // LOG_SRV_COMPONENT_NAMES: u32 component id; in the reply its name
// Tags of the replies.
constexpr RTS_UI32 kTagError = 1;    // u16 code at 2 modulo 4
constexpr RTS_UI32 kTagName = 1;     // LOG_SRV_LOGGER_NAMES: a logger's name, 4-aligned, 3-byte length field
constexpr RTS_UI32 kTagEntry = 130;  // parent: one entry
constexpr RTS_UI32 kTagIndex = 1;
constexpr RTS_UI32 kTagSeconds = 2;
constexpr RTS_UI32 kTagNumbers = 3;  // u32 component id, class, error id, info id
constexpr RTS_UI32 kTagText = 4;
constexpr RTS_UI32 kTagMilliseconds32 = 6;
constexpr RTS_UI32 kTagMicroseconds = 7;
constexpr RTS_UI32 kTagNanoseconds = 8;
constexpr RTS_UI32 kTagMilliseconds64 = 9;

// Room an error tag with a u32 after its code needs.
constexpr RTS_UI32 kErrorWithHandleSize = 8;

using Request = SRV_REQUEST;

RTS_RESULT Finish(Request& rq) { return ServerRequestFinish(&rq); }

// Calls visit(id, content, size) for each top-level data tag of the request.
template <typename Visit>
RTS_RESULT ForEachTag(BTAG_READER* r, Visit visit) {
  RTS_UI32 id = 0;
  RTS_RESULT result = ERR_OK;
  while (SrvReaderEnter(r, &id, &result)) {
    RTS_UI32 isData = 0;
    BTagReaderIsDataTag(r, &isData);
    if (isData) {
      const RTS_UI8* content = nullptr;
      RTS_UI32 size = 0;
      if ((result = SrvReaderContent(r, &content, &size)) != ERR_OK) return result;
      if ((result = visit(id, content, size)) != ERR_OK) return result;
    }
    if ((result = SrvReaderLeave(r)) != ERR_OK) return result;
  }
  return result;
}

RTS_RESULT ReadU32(const RTS_UI8* content, RTS_UI32 size, std::optional<RTS_UI32>* value) {
  if (size < 4) return ERR_PARAMETER;
  memcpy(&value->emplace(), content, 4);
  return ERR_OK;
}

// Classes that clients are sent.
bool IsSentClass(RTS_UI32 iClassId) {
  switch (iClassId) {
    case LOG_INFO:
    case LOG_WARNING:
    case LOG_ERROR:
    case LOG_EXCEPTION:
    case LOG_DEBUG:
    case LOG_TIMEREL:
      return true;
    default:
      return false;
  }
}

void WriteTimestamp(SrvReplyWriter& out, RTS_UI32 uiType, RTS_UI64 timestamp) {
  const RTS_UI32 low = static_cast<RTS_UI32>(timestamp);
  if (uiType & LT_TIMESTAMP_RTC) out.U32(kTagSeconds, low);
  else if (uiType & LT_TIMESTAMP_RTC_HIGHRES) out.Blob(kTagMilliseconds64, &timestamp, sizeof(timestamp));
  else if (uiType & LT_TIMESTAMP_MS) out.U32(kTagMilliseconds32, low);
  else if (uiType & LT_TIMESTAMP_US) out.U32(kTagMicroseconds, low);
  else if (uiType & LT_TIMESTAMP_NS) out.U32(kTagNanoseconds, low);
  else out.U32(kTagMilliseconds32, low);  // a logger without timestamps: 0
}

// Length fields of two bytes keep an entry at its size when it passes 127
// bytes, so that it fits the room checked before it.
void WriteEntry(SrvReplyWriter& out, RTS_UI32 uiType, RTS_I32 index, LOG_ENTRY& e) {
  e.szInfo[sizeof(e.szInfo) - 1] = 0;
  const RTS_UI32 numbers[4] = {e.CmpId, e.iClassId, e.iErrorId, e.iInfoId};
  out.Begin(kTagEntry, 2).U32(kTagIndex, static_cast<RTS_UI32>(index));
  WriteTimestamp(out, uiType, e.timestamp);
  out.Blob(kTagNumbers, numbers, sizeof(numbers)).Text(kTagText, e.szInfo, BTAG_ALIGN_4, 2).End(kTagEntry);
}

RTS_RESULT ReadEntries(Request& rq) {
  std::optional<std::string> name;
  std::optional<RTS_UI32> last, stamp, max;
  RTS_RESULT result = ForEachTag(&rq.reader, [&](RTS_UI32 id, const RTS_UI8* content, RTS_UI32 size) {
    if (id == kTagLoggerName) name = SrvText(content, size);
    else if (id == kTagLastIndex) return ReadU32(content, size, &last);
    else if (id == kTagLastStamp) return ReadU32(content, size, &stamp);
    else if (id == kTagMaxEntries) return ReadU32(content, size, &max);
    return static_cast<RTS_RESULT>(ERR_OK);
  });
  if (result != ERR_OK) return result;

  RTS_RESULT openResult = ERR_PARAMETER;
  RTS_HANDLE hLogger = name ? LogOpen(name->c_str(), &openResult) : RTS_INVALID_HANDLE;
  if (hLogger == RTS_INVALID_HANDLE) {
    SrvReplyWriter(&rq.writer).U16(kTagError, openResult).U16(kTagError, ERR_NO_OBJECT);
    return Finish(rq);
  }
  const LOG_OPTIONS* options = LogGetOptions(hLogger, nullptr);
  const RTS_UI32 type = options ? options->uiType : 0;

  LOG_ENTRY entry;
  RTS_RESULT next = ERR_OK;
  RTS_I32 index;
  if (!last) {
    index = LogGetFirstEntry(hLogger, &entry, &next);
  } else {
    LOG_ENTRY known;
    if (stamp && *stamp != 0 &&
        (LogGetEntryByIndex(hLogger, static_cast<RTS_I32>(*last), &known) != ERR_OK ||
         static_cast<RTS_UI32>(known.timestamp) != *stamp))
      SrvReplyWriter(&rq.writer).U16(kTagError, ERR_OVERFLOW);  // the entry was overwritten
    index = LogGetNextEntry(hLogger, static_cast<RTS_I32>(*last), &entry, &next);
    // An index that is not in the ring: from the oldest entry.
    if (next == ERR_PARAMETER) index = LogGetFirstEntry(hLogger, &entry, &next);
  }
  for (RTS_UI32 sent = 0; next == ERR_OK && (!max || sent < *max);
       index = LogGetNextEntry(hLogger, index, &entry, &next)) {
    if (!IsSentClass(entry.iClassId)) continue;
    if (BTagWriterGetAvailableSize(&rq.writer) < LOG_SRV_ENTRY_ROOM) break;
    BTAG_WRITER_SAVEPOINT before;
    BTagWriterCreateSavePoint(&rq.writer, &before);
    SrvReplyWriter out(&rq.writer);
    WriteEntry(out, type, index, entry);
    if (out.result() != ERR_OK) {
      BTagWriterRestoreSavePoint(&rq.writer, &before);
      break;
    }
    sent++;
  }
  LogClose(hLogger);
  SrvReplyWriter(&rq.writer).U16(kTagError, ERR_NO_MORE_ENTRIES);
  return Finish(rq);
}

// Writes the tags of one step, or cuts them back to where they started and
// writes the fallback instead; false when not even that fits.
template <typename Write, typename Fallback>
bool WriteOrCut(BTAG_WRITER* pWriter, RTS_UI32 ulReserve, Write write, Fallback fallback) {
  BTAG_WRITER_SAVEPOINT before;
  BTagWriterCreateSavePoint(pWriter, &before);
  SrvReplyWriter out(pWriter);
  write(out);
  if (out.result() == ERR_OK && BTagWriterGetAvailableSize(pWriter) >= ulReserve) return true;
  BTagWriterRestoreSavePoint(pWriter, &before);
  SrvReplyWriter cut(pWriter);
  fallback(cut);
  if (cut.result() == ERR_OK) return true;
  BTagWriterRestoreSavePoint(pWriter, &before);
  return false;
}

RTS_RESULT ComponentNames(Request& rq) {
  bool room = true;
  RTS_RESULT result = ForEachTag(&rq.reader, [&](RTS_UI32 id, const RTS_UI8* content, RTS_UI32 size) {
    if (id != kTagComponent || !room) return static_cast<RTS_UI32>(ERR_OK);
    std::optional<RTS_UI32> cmpId;
    char name[64];
    RTS_RESULT answer = ERR_OK;
    if (ReadU32(content, size, &cmpId) != ERR_OK) answer = ERR_PARAMETER;
    else if (CMGetComponentName(*cmpId, name, sizeof(name)) != ERR_OK) answer = ERR_NO_OBJECT;
    room = WriteOrCut(
        &rq.writer, 0,
        [&](SrvReplyWriter& out) {
          if (answer == ERR_OK) out.Text(kTagComponent, name);
          else out.U16(kTagError, answer);
        },
        [&](SrvReplyWriter& out) { out.U16(kTagError, ERR_ENTRIES_REMAINING); });
    return static_cast<RTS_UI32>(ERR_OK);
  });
  return result == ERR_OK ? Finish(rq) : result;
}

// Loggers are named to clients by their position in creation order.
RTS_RESULT LoggerNames(Request& rq) {
  std::optional<RTS_UI32> from;
  RTS_RESULT result = ForEachTag(&rq.reader, [&](RTS_UI32 id, const RTS_UI8* content, RTS_UI32 size) {
    return id == kTagLastIndex ? ReadU32(content, size, &from) : static_cast<RTS_RESULT>(ERR_OK);
  });
  if (result != ERR_OK) return result;
  RTS_RESULT walk = ERR_OK;
  RTS_HANDLE first = LogGetFirstLogger(&walk);
  if (walk != ERR_OK) {
    SrvReplyWriter(&rq.writer).U16(kTagError, ERR_NO_OBJECT);
    return Finish(rq);
  }
  RTS_UI32 count = 0;
  for (RTS_HANDLE h = first; walk == ERR_OK; h = LogGetNextLogger(h, &walk)) count++;
  const RTS_UI32 start = from && *from < count ? *from : 0;
  walk = ERR_OK;
  RTS_UI32 position = 0;
  for (RTS_HANDLE h = first; walk == ERR_OK; h = LogGetNextLogger(h, &walk), position++) {
    if (position < start) continue;
    char name[LOG_NAME_SIZE + 1] = "";
    LogGetName(h, name, sizeof(name));
    bool fits = true;
    WriteOrCut(
        &rq.writer, kErrorWithHandleSize, [&](SrvReplyWriter& out) { out.Text(kTagName, name, BTAG_ALIGN_4, 3); },
        [&](SrvReplyWriter& out) {
          fits = false;
          out.U16(kTagError, ERR_ENTRIES_REMAINING, &position, sizeof(position));
        });
    if (!fits) break;
  }
  return Finish(rq);
}

}  // namespace

extern "C" {

RTS_RESULT LogSrvHandler(RTS_UI32 ulChannelId, const SERVICE_HEADER* pHeader, RTS_UI8* pbyRequest,
                         RTS_UI32 ulRequestSize, RTS_UI8* pbyReply, RTS_UI32 ulReplySize) {
  const RTS_UI32 serviceId = pHeader ? pHeader->usServiceId : 0;
  if (pHeader != nullptr && (serviceId < LOG_SRV_READ_ENTRIES || serviceId > LOG_SRV_LOGGER_NAMES))
    return ERR_L7_UNKNOWNCMD;
  Request rq;
  RTS_RESULT result = ServerRequestBegin(&rq, ulChannelId, pHeader, pbyRequest, ulRequestSize, pbyReply, ulReplySize);
  if (result != ERR_OK) return result;
  if (!ServerRequestHasRights(&rq, CMPID_CmpLog, "Log service", LOG_USERMGR_OBJECT, USERMGR_RIGHT_READ, &result))
    return result;
  return CMUtlCatchNoMemory([&] {
    switch (serviceId) {
      case LOG_SRV_READ_ENTRIES:
        return ReadEntries(rq);
      case LOG_SRV_COMPONENT_NAMES:
        return ComponentNames(rq);
      default:
        return LoggerNames(rq);
    }
  });
}

RTS_RESULT CmpLogServiceHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  if (ulHook == CH_INIT_COMM) {
    const RTS_RESULT result = ServerRegisterServiceHandler(SG_LOG, LogSrvHandler);
    // A runtime without the dispatcher offers no online services.
    return result == ERR_NOT_INITIALISED ? ERR_OK : result;
  }
  if (ulHook == CH_EXIT_COMM) ServerUnregisterServiceHandler(SG_LOG, LogSrvHandler);
  return ERR_OK;
}

}  // extern "C"
