// The settings online service (service group SG_SETTINGS). Every request is
// checked against the session's rights on "Device.Settings"; a security setting
// (a section beginning with "SECURITY" or a key beginning with "SECURITY.", in
// any case, as sections and keys are found without regard to case) needs the
// same right on "Device.Settings.SecuritySettings" as well.
#include "CmpSettingsService.h"

#include <string.h>

#include <optional>
#include <string>

#include "CMUtils.h"
#include "CmpAuditTrail.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpSrv.h"
#include "CmpUserMgr.h"

namespace {

// Tags of the requests and replies.
constexpr RTS_UI32 kTagResult = 1;     // reply of SETTG_SRV_READ_INT to SETTG_SRV_REMOVE_KEY: u16 result, value
// In this table the parent tags have bit 128 set and the value tags lie below 128.
constexpr RTS_UI32 kTagSetting = 129;  // parent: section, key, value
constexpr RTS_UI32 kTagSection = 16;
constexpr RTS_UI32 kTagKey = 17;
// SETTG_SRV_WRITE_SETTINGS is less strict: it takes 4 bytes or more and uses the first 4.
constexpr RTS_UI32 kTagInt = 18;         // u32, exactly 4 bytes for SETTG_SRV_WRITE_INT
constexpr RTS_UI32 kTagText = 19;        // text, its content size limits the length
constexpr RTS_UI32 kTagStatus = 20;      // u16: an unreadable request or a reply that did not fit
constexpr RTS_UI32 kTagItemResult = 21;  // u16 result: SETTG_SRV_READ_DESCRIPTIONS, each SETTG_SRV_WRITE_SETTINGS item
constexpr RTS_UI32 kTagRequester = 32;
constexpr RTS_UI32 kTagDescription = 33;
constexpr RTS_UI32 kTagKind = 34;
constexpr RTS_UI32 kTagListText = 35;
constexpr RTS_UI32 kTagEntryCount = 36;
// Used both ways: in a reply it holds a description, in a request the setting to write or the
// marker after which the descriptions go on.
constexpr RTS_UI32 kTagItem = 134;       // parent: one setting
constexpr RTS_UI32 kTagName = 135;       // parent: section, key, description, kind
constexpr RTS_UI32 kTagValueList = 136;  // parent: list text, entries
constexpr RTS_UI32 kTagEntry = 137;      // parent: one value of a list
constexpr RTS_UI32 kTagTyped = 138;      // parent: typed value
constexpr RTS_UI32 kTagEntryValue = 49;  // also the value type of a typed setting
constexpr RTS_UI32 kTagEntryText = 50;
constexpr RTS_UI32 kTagEntryDescription = 51;
constexpr RTS_UI32 kTagIntWord = 64;
constexpr RTS_UI32 kTagIntWord2 = 65;
constexpr RTS_UI32 kTagTextWord = 66;
constexpr RTS_UI32 kTagTextWord2 = 67;

constexpr const char* kComponentName = "CmpSettings";
constexpr RTS_RESULT kUnreadable = 768;
// Includes the terminator, so SETTG_SRV_READ_STRING answers at most 255 bytes of text.
constexpr RTS_UI32 kStringSize = 256;
// Room a u16 result tag needs.
constexpr RTS_UI32 kResultTagSize = 4;

// Descriptors hold pointers and are built in place by the event's callbacks, hence the alignment.
alignas(8) RTS_UI8 s_poolMemory[MEMPOOL_STATIC_SIZE(SETTG_NUM_STATIC_DESCRIPTORS, sizeof(SETTG_DESCRIPTOR))];
// Valid only between SettgSrvRegister and SettgSrvUnregister; ReadDescriptions refuses to run
// without it.
RTS_HANDLE s_hDescriptorPool = RTS_INVALID_HANDLE;

using Request = SRV_REQUEST;

// Only the first 8 or 9 characters count: section "SecurityPolicy" matches and so does key
// "security.Mode", but key "SecurityMode" in an ordinary section does not, as the dot is missing.
bool IsSecuritySetting(const std::string& section, const std::string& key) {
  return CMUtlStrNICmp(section.c_str(), "SECURITY", 8) == 0 || CMUtlStrNICmp(key.c_str(), "SECURITY.", 9) == 0;
}

// The right on the security settings for a security setting, else ERR_OK.
RTS_RESULT CheckSecurityRights(const Request& rq, USERMGR_RIGHTS rights, const std::string& section,
                               const std::string& key) {
  // ERR_OK is enough here because SettgSrvHandler has already checked the right on
  // SETTG_USERMGR_OBJECT before any setting is read from the request.
  if (!IsSecuritySetting(section, key)) return ERR_OK;
  const RTS_RESULT result = ServerCheckAccessRights(SETTG_USERMGR_OBJECT_SECURITY, rq.ulSessionId, rights);
  // A refusal is recorded in the audit trail together with the setting and the service, then
  // handed back so that it becomes the result in the reply.
  if (result != ERR_OK)
    AuditTrailAdd(rq.ulSessionId, CMPID_CmpSettings, LOG_ERROR, result, 0,
                  "Security setting [%s] %s, service %u failed: no rights", section.c_str(), key.c_str(),
                  rq.ulServiceId);
  return result;
}

// The descriptor borrows the characters of both strings, so they must outlive it and stay
// unchanged while it is in use. The value is left zero for the caller to fill in.
SETTG_DESCRIPTOR Typed(const std::string& section, const std::string& key, RTS_UI32 ulType, RTS_UI32 ulSize) {
  SETTG_DESCRIPTOR desc = {};
  desc.pszSection = section.c_str();
  desc.pszKey = key.c_str();
  desc.ulKind = SETTG_DESC_TYPED;
  desc.info.ulSize = ulSize;
  desc.ulType = ulType;
  return desc;
}

template <typename Param>
void Post(EVENTID eventId, RTS_UI16 usParamId, Param* pParam) {
  // pParam is passed by address, and the callers read its fields after the post returns. That is
  // how a callback's answer or changed value gets back to them.
  EVENT_POST_PARAM post = {eventId, CMPID_CmpSettings, usParamId, EVTVERSION_SettgService, pParam, nullptr};
  EventPostByEvent(eventId, CMPID_CmpSettings, &post);
}

// EVT_SettgRead; returns the value word as the callbacks left it.
RTS_UINTPTR PostRead(const SETTG_DESCRIPTOR& desc, RTS_UI32 ulSessionId, RTS_UINTPTR ulValue) {
  // The requester is empty because the single-setting requests carry no requester tag.
  EVTPARAM_SettgRead param = {"", desc, ulSessionId, ulValue};
  Post(EVT_SettgRead, EVTPARAMID_SettgRead, &param);
  return param.ulValue;
}

// EVT_SettgWrite, then the write unless a callback answered: ERR_NOTHING_TO_DO
// is success without writing, any other answer refuses the write with that
// value.
template <typename Write>
RTS_RESULT WriteThroughEvent(const char* pszRequester, const SETTG_DESCRIPTOR& desc, RTS_UI32 ulSessionId,
                             Write write) {
  // The result starts as ERR_OK, so without a callback, or with one that leaves it alone, the
  // write goes ahead.
  EVTPARAM_SettgWrite param = {pszRequester, desc, ulSessionId, ERR_OK};
  Post(EVT_SettgWrite, EVTPARAMID_SettgWrite, &param);
  if (param.result == ERR_NOTHING_TO_DO) return ERR_OK;
  if (param.result != ERR_OK) return param.result;
  return write();
}

RTS_RESULT Finish(Request& rq) { return ServerRequestFinish(&rq); }

// ---- SETTG_SRV_READ_INT to SETTG_SRV_REMOVE_KEY: one setting in a kTagSetting

struct Setting {
  // The optionals keep a missing tag apart from an empty one: an empty text can be written, while
  // a missing text is answered with ERR_PARAMETER.
  std::optional<std::string> section, key, text;
  std::optional<RTS_I32> intValue;
  bool badInt = false;  // a kTagInt of another size than 4
};

// Reads the children of a kTagSetting.
RTS_RESULT ReadSetting(BTAG_READER* r, Setting* s) {
  RTS_UI32 id = 0;
  RTS_RESULT result = ERR_OK;
  // Tags of other ids are entered and left unread. A repeated tag replaces the earlier value, but
  // badInt is not reset, so one kTagInt of a wrong size spoils the request even if a good one
  // follows.
  while (SrvReaderEnter(r, &id, &result)) {
    const RTS_UI8* content = nullptr;
    RTS_UI32 size = 0;
    if (id == kTagSection || id == kTagKey || id == kTagInt || id == kTagText) {
      if ((result = SrvReaderContent(r, &content, &size)) != ERR_OK) return result;
      if (id == kTagSection) s->section = SrvText(content, size);
      else if (id == kTagKey) s->key = SrvText(content, size);
      else if (id == kTagText) s->text = SrvText(content, size);
      else if (size != 4) s->badInt = true;
      else memcpy(&s->intValue.emplace(), content, 4);
    }
    if ((result = SrvReaderLeave(r)) != ERR_OK) return result;
  }
  return result;
}

// The first kTagSetting at the top level; ERR_NO_OBJECT when there is none.
RTS_RESULT FindSetting(BTAG_READER* r, Setting* s) {
  RTS_UI32 id = 0;
  RTS_RESULT result = ERR_OK;
  while (SrvReaderEnter(r, &id, &result)) {
    // Returns after the first setting, so whatever follows it in the request is not looked at.
    if (id == kTagSetting) return ReadSetting(r, s);
    if ((result = SrvReaderLeave(r)) != ERR_OK) return result;
  }
  // The loop ends both at the end of the data and on a reader error; result tells the two apart.
  return result != ERR_OK ? result : ERR_NO_OBJECT;
}

RTS_RESULT ReadInt(Request& rq, const Setting& s, SrvReplyWriter& out) {
  RTS_I32 value = 0;
  // Stays ERR_PARAMETER when the section or key is missing. Otherwise the assignment inside the
  // condition replaces it, so a rights error reaches the reply too.
  RTS_RESULT result = ERR_PARAMETER;
  if (s.section && s.key && (result = CheckSecurityRights(rq, USERMGR_RIGHT_READ, *s.section, *s.key)) == ERR_OK) {
    result = SettgGetIntValue(s.section->c_str(), s.key->c_str(), &value, 0, 0);
    // The event is posted even if the read failed, but the word a callback leaves is taken over
    // only when the read succeeded.
    SETTG_DESCRIPTOR desc = Typed(*s.section, *s.key, SETTG_TYPE_INT, 4);
    desc.value.iValue = value;
    // Going through RTS_UI32 avoids sign extension: on a 64-bit platform -1 is posted as
    // 0x00000000FFFFFFFF, and the low 32 bits are turned back into -1 below.
    const RTS_UINTPTR word = PostRead(desc, rq.ulSessionId, static_cast<RTS_UI32>(value));
    if (result == ERR_OK) value = static_cast<RTS_I32>(static_cast<RTS_UI32>(word));
  }
  out.U16(kTagResult, result, &value, sizeof(value));
  // Tells only whether the reply fitted. The outcome of the read itself is already inside the tag,
  // so a failed read still returns ERR_OK here.
  return out.result();
}

RTS_RESULT WriteInt(Request& rq, const Setting& s, SrvReplyWriter& out) {
  RTS_RESULT result = ERR_PARAMETER;
  // The rights are checked last, so an incomplete request gets ERR_PARAMETER and leaves no entry
  // in the audit trail.
  if (s.section && s.key && s.intValue && !s.badInt &&
      (result = CheckSecurityRights(rq, USERMGR_RIGHT_WRITE, *s.section, *s.key)) == ERR_OK) {
    SETTG_DESCRIPTOR desc = Typed(*s.section, *s.key, SETTG_TYPE_INT, 4);
    desc.value.iValue = *s.intValue;
    result = WriteThroughEvent("", desc, rq.ulSessionId,
                               [&] { return SettgSetIntValue(s.section->c_str(), s.key->c_str(), *s.intValue, 10); });
  }
  out.U16(kTagResult, result);
  return out.result();
}

RTS_RESULT ReadString(Request& rq, const Setting& s, SrvReplyWriter& out) {
  char buffer[kStringSize] = "";
  RTS_RESULT result = ERR_PARAMETER;
  if (s.section && s.key && (result = CheckSecurityRights(rq, USERMGR_RIGHT_READ, *s.section, *s.key)) == ERR_OK) {
    // Passed by address as the buffer's size, terminator included.
    RTS_I32 size = sizeof(buffer);
    result = SettgGetStringValue(s.section->c_str(), s.key->c_str(), buffer, &size, "", 0);
    SETTG_DESCRIPTOR desc = Typed(*s.section, *s.key, SETTG_TYPE_STRING, sizeof(buffer));
    desc.value.pszValue = buffer;
    // The value word is the buffer's address, so callbacks change the text in place and the
    // returned word is not needed.
    PostRead(desc, rq.ulSessionId, reinterpret_cast<RTS_UINTPTR>(buffer));
    // A callback may have filled the whole buffer; without this terminator CMUtlStrLen below could
    // run past its end.
    buffer[sizeof(buffer) - 1] = 0;
  }
  // The text is sent without its terminator; after a refusal the buffer is still empty and only
  // the result is sent.
  out.U16(kTagResult, result, buffer, CMUtlStrLen(buffer));
  return out.result();
}

RTS_RESULT WriteString(Request& rq, const Setting& s, SrvReplyWriter& out) {
  RTS_RESULT result = ERR_PARAMETER;
  if (s.section && s.key && s.text &&
      (result = CheckSecurityRights(rq, USERMGR_RIGHT_WRITE, *s.section, *s.key)) == ERR_OK) {
    const RTS_I32 length = static_cast<RTS_I32>(s.text->size());
    // The size is the text's length without terminator, whereas ReadString gives the whole
    // buffer's size.
    SETTG_DESCRIPTOR desc = Typed(*s.section, *s.key, SETTG_TYPE_STRING, static_cast<RTS_UI32>(length));
    desc.value.pszValue = const_cast<char*>(s.text->c_str());
    result = WriteThroughEvent("", desc, rq.ulSessionId, [&] {
      return SettgSetStringValue(s.section->c_str(), s.key->c_str(), s.text->c_str(), length);
    });
  }
  out.U16(kTagResult, result);
  return out.result();
}

// Unlike the writes, a removal posts no EVT_SettgWrite, so callbacks can neither answer nor refuse
// it there. It needs the same write rights.
RTS_RESULT RemoveKey(Request& rq, const Setting& s, SrvReplyWriter& out) {
  RTS_RESULT result = ERR_PARAMETER;
  if (s.section && s.key && (result = CheckSecurityRights(rq, USERMGR_RIGHT_WRITE, *s.section, *s.key)) == ERR_OK)
    result = SettgRemoveKey(s.section->c_str(), s.key->c_str());
  out.U16(kTagResult, result);
  return out.result();
}

RTS_RESULT ServeSetting(Request& rq, RTS_UI8* pbyReply, RTS_UI32 ulReplySize) {
  Setting setting;
  if (FindSetting(&rq.reader, &setting) != ERR_OK) {
    // Unreadable, or no kTagSetting: an empty reply.
    BTagWriterInit(&rq.writer, pbyReply, ulReplySize);
    SrvReplyWriter(&rq.writer).U16(kTagStatus, kUnreadable);
    RTS_UI8* content = nullptr;
    RTS_RESULT result = BTagWriterFinish(&rq.writer, &content, nullptr);
    return result == ERR_OK ? ServerFinishRequest(rq.ulChannelId, content, 0) : result;
  }
  // Marks the empty reply, so that a half-written one can be taken back as a whole below.
  BTAG_WRITER_SAVEPOINT start;
  BTagWriterCreateSavePoint(&rq.writer, &start);
  SrvReplyWriter out(&rq.writer);
  RTS_RESULT written;
  switch (rq.ulServiceId) {
    case SETTG_SRV_READ_INT:
      written = ReadInt(rq, setting, out);
      break;
    case SETTG_SRV_WRITE_INT:
      written = WriteInt(rq, setting, out);
      break;
    case SETTG_SRV_READ_STRING:
      written = ReadString(rq, setting, out);
      break;
    case SETTG_SRV_WRITE_STRING:
      written = WriteString(rq, setting, out);
      break;
    default:
      written = RemoveKey(rq, setting, out);
      break;
  }
  // Reached when the reply did not fit, not when the setting's operation failed. The partial reply
  // is replaced by the status tag alone; a value already written or a key already removed stays
  // so.
  if (written != ERR_OK) {
    BTagWriterRestoreSavePoint(&rq.writer, &start);
    SrvReplyWriter(&rq.writer).U16(kTagStatus, ERR_BUFFERSIZE);
  }
  return Finish(rq);
}

// ---- SETTG_SRV_READ_DESCRIPTIONS: descriptions ------------------------------

struct Marker {
  // A part the client leaves out stays empty and then matches only a descriptor whose part is an
  // empty string.
  std::string section, key;
};

RTS_RESULT ReadMarker(BTAG_READER* r, Marker* m) {
  RTS_UI32 id = 0;
  RTS_RESULT result = ERR_OK;
  while (SrvReaderEnter(r, &id, &result)) {
    const RTS_UI8* content = nullptr;
    RTS_UI32 size = 0;
    if (id == kTagSection || id == kTagKey) {
      if ((result = SrvReaderContent(r, &content, &size)) != ERR_OK) return result;
      (id == kTagSection ? m->section : m->key) = SrvText(content, size);
    }
    if ((result = SrvReaderLeave(r)) != ERR_OK) return result;
  }
  return result;
}

// A null text equals nothing, not even an empty string. The comparison respects case, so a marker
// must repeat the section and key exactly as they were sent.
bool Equal(const char* a, const std::string& b) { return a != nullptr && b == a; }

// Errors are not checked step by step: the caller asks out.result() once at the end and takes the
// whole item back if anything failed.
void WriteDescriptor(SrvReplyWriter& out, const SETTG_DESCRIPTOR& d) {
  out.Begin(kTagItem).Begin(kTagName).Text(kTagSection, d.pszSection).Text(kTagKey, d.pszKey);
  if (d.pszDescription) out.Text(kTagDescription, d.pszDescription);
  out.U32(kTagKind, d.ulKind).End(kTagName);
  // If both kind bits are set, the value list wins and no typed value is sent.
  if (d.ulKind & SETTG_DESC_VALUE_LIST) {
    // Without an entry array the count is sent as 0, so the announced count always agrees with the
    // entries that follow.
    const RTS_UI32 entries = d.value2.pEntries ? d.value.ulEntries : 0;
    out.Begin(kTagValueList).Text(kTagListText, d.info.pszText).U32(kTagEntryCount, entries);
    for (RTS_UI32 i = 0; i < entries; i++) {
      const SETTG_VALUE_ENTRY& e = d.value2.pEntries[i];
      out.Begin(kTagEntry).U32(kTagEntryValue, e.ulValue).Text(kTagEntryText, e.pszText);
      if (e.pszDescription) out.Text(kTagEntryDescription, e.pszDescription);
      out.End(kTagEntry);
    }
    out.End(kTagValueList);
  } else if (d.ulKind & SETTG_DESC_TYPED) {
    out.Begin(kTagTyped).U32(kTagEntryValue, d.ulType);
    // For any other type only the type itself is sent, without value words.
    if (d.ulType == SETTG_TYPE_INT)
      out.U32(kTagIntWord, static_cast<RTS_UI32>(d.value.iValue))
          .U32(kTagIntWord2, static_cast<RTS_UI32>(d.value2.iValue));
    else if (d.ulType == SETTG_TYPE_STRING)
      out.Text(kTagTextWord, d.value.pszValue).Text(kTagTextWord2, d.value2.pszValue);
    out.End(kTagTyped);
  }
  out.End(kTagItem);
}

// Starts from the first used block every time, because the block just handled has left the used
// list and cannot lead to a next one. The caller must hold the pool's lock.
void ReleaseDescriptors() {
  while (void* block = MemPoolGetFirstUsedBlock(s_hDescriptorPool, nullptr)) {
    MemPoolRemoveUsedBlock(block);
    MemPoolPutBlock(block);
  }
}

// Reads the whole request first, then lets the callbacks of EVT_SettgDescriptions fill the pool
// and writes as many descriptors as fit. A client fetches a long list in several requests, each
// naming the last item it received.
RTS_RESULT ReadDescriptions(Request& rq) {
  std::string requester;
  std::optional<Marker> marker;
  RTS_UI32 id = 0;
  RTS_RESULT result = ERR_OK;
  while (SrvReaderEnter(&rq.reader, &id, &result)) {
    if (id == kTagItem) {
      if ((result = ReadMarker(&rq.reader, &marker.emplace())) != ERR_OK) return result;
      // ReadMarker's loop has run to the end of the item, so the SrvReaderLeave below, meant for
      // tags without a nested read, must not follow.
      continue;
    }
    if (id == kTagRequester) {
      const RTS_UI8* content = nullptr;
      RTS_UI32 size = 0;
      if ((result = SrvReaderContent(&rq.reader, &content, &size)) != ERR_OK) return result;
      requester = SrvText(content, size);
    }
    if ((result = SrvReaderLeave(&rq.reader)) != ERR_OK) return result;
  }
  if (result != ERR_OK) return result;
  if (s_hDescriptorPool == RTS_INVALID_HANDLE) return ERR_NOT_INITIALISED;

  // The pool stays locked from the callbacks' filling to its release, so that
  // two requests never see each other's descriptors.
  RTS_UI32 written = 0;
  bool cut = false;
  {
    MemPoolScope lock(s_hDescriptorPool);
    EVTPARAM_SettgDescriptions param = {requester.c_str(), rq.ulSessionId, s_hDescriptorPool};
    Post(EVT_SettgDescriptions, EVTPARAMID_SettgDescriptions, &param);
    // With a marker, descriptors are passed over up to and including the marked one. If the first
    // reply held items 1 to 4, a marker naming item 4 makes this one begin with item 5. This
    // relies on the callbacks adding them in the same order each time; a marker that matches
    // nothing yields ERR_NO_OBJECT.
    bool skipping = marker.has_value();
    for (void* block = MemPoolGetFirstUsedBlock(s_hDescriptorPool, nullptr); block && !cut;
         block = MemPoolGetNextUsedBlock(s_hDescriptorPool, block, nullptr)) {
      const auto& d = *static_cast<const SETTG_DESCRIPTOR*>(block);
      if (skipping) {
        skipping = !(Equal(d.pszSection, marker->section) && Equal(d.pszKey, marker->key));
        continue;
      }
      BTAG_WRITER_SAVEPOINT before;
      BTagWriterCreateSavePoint(&rq.writer, &before);
      SrvReplyWriter out(&rq.writer);
      WriteDescriptor(out, d);
      // An item counts only if the result tag still fits after it. With 3 bytes left it is taken
      // back, as the result tag needs 4.
      if (out.result() != ERR_OK || BTagWriterGetAvailableSize(&rq.writer) < kResultTagSize) {
        BTagWriterRestoreSavePoint(&rq.writer, &before);
        cut = true;
      } else {
        written++;
      }
    }
    // Must happen before the lock is released, or the next request would find these descriptors in
    // the used list and send them again.
    ReleaseDescriptors();
  }
  // ERR_ENTRIES_REMAINING tells the client to ask again with the last item received as marker.
  const RTS_RESULT answer = written == 0 ? ERR_NO_OBJECT : cut ? ERR_ENTRIES_REMAINING : ERR_OK;
  SrvReplyWriter(&rq.writer).U16(kTagItemResult, answer);
  return Finish(rq);
}

// ---- SETTG_SRV_WRITE_SETTINGS: several settings -----------------------------

struct Item {
  std::optional<std::string> section, key;
  // Counted over the whole item, since WriteItem accepts exactly one value.
  RTS_UI32 values = 0;  // value tags seen
  bool list = false, typed = false, bad = false;
  // Taken from the last value tag seen; it is meaningful only once WriteItem has found values to
  // be 1 and bad to be false.
  enum { kNone, kList, kInt, kText } kind = kNone;
  std::string text;
  RTS_UI32 textContentSize = 0;
  bool textTerminated = false;
  RTS_I32 intValue = 0;
};

// Reads the children of a kTagName, kTagValueList or kTagTyped into the item.
RTS_RESULT ReadItemPart(BTAG_READER* r, RTS_UI32 parentId, Item* item) {
  RTS_UI32 id = 0;
  RTS_RESULT result = ERR_OK;
  while (SrvReaderEnter(r, &id, &result)) {
    // What counts depends on the parent: a section tag inside a kTagTyped is ignored, for example.
    // The type sent in a kTagTyped is not read either; the choice of kTagInt or kTagText decides
    // it.
    const bool wanted = parentId == kTagName        ? (id == kTagSection || id == kTagKey)
                        : parentId == kTagValueList ? id == kTagListText
                                                    : (id == kTagInt || id == kTagText);
    if (wanted) {
      const RTS_UI8* content = nullptr;
      RTS_UI32 size = 0;
      if ((result = SrvReaderContent(r, &content, &size)) != ERR_OK) return result;
      if (id == kTagSection) {
        item->section = SrvText(content, size);
      } else if (id == kTagKey) {
        item->key = SrvText(content, size);
      } else if (id == kTagInt) {
        item->values++;
        item->kind = Item::kInt;
        if (size < 4) item->bad = true;
        else memcpy(&item->intValue, content, 4);
      } else {
        item->values++;
        item->kind = id == kTagListText ? Item::kList : Item::kText;
        item->text = SrvText(content, size);
        item->textContentSize = size;
        // A text shorter than its content ended at a terminator. "abc" with its terminator has
        // size 4 and length 3, so it passes; four characters without one give 4 and 4, so it does
        // not.
        item->textTerminated = item->text.size() < size;
      }
    }
    if ((result = SrvReaderLeave(r)) != ERR_OK) return result;
  }
  return result;
}

RTS_RESULT ReadItem(BTAG_READER* r, Item* item) {
  RTS_UI32 id = 0;
  RTS_RESULT result = ERR_OK;
  while (SrvReaderEnter(r, &id, &result)) {
    if (id == kTagName || id == kTagValueList || id == kTagTyped) {
      if (id == kTagValueList) item->list = true;
      if (id == kTagTyped) item->typed = true;
      // ReadItemPart consumes the parent to its end, so only the other tags need the
      // SrvReaderLeave in the next branch.
      if ((result = ReadItemPart(r, id, item)) != ERR_OK) return result;
    } else if ((result = SrvReaderLeave(r)) != ERR_OK) {
      return result;
    }
  }
  return result;
}

RTS_RESULT WriteItem(Request& rq, const std::string& requester, const Item& item) {
  // No value leaves nothing to write, and two, such as a kTagInt and a kTagText, would leave the
  // choice open. A value list and a typed parent together are refused even if one of them is
  // empty.
  if (item.values != 1 || (item.list && item.typed) || item.bad || !item.section || !item.key) return ERR_PARAMETER;
  // A text must end within its tag.
  if (item.kind == Item::kText && !item.textTerminated) return ERR_PARAMETER;
  // Checked for each item, as one request may mix ordinary and security settings. A refusal
  // becomes this item's result and the other items are still handled.
  const RTS_RESULT rights = CheckSecurityRights(rq, USERMGR_RIGHT_WRITE, *item.section, *item.key);
  if (rights != ERR_OK) return rights;
  const char* section = item.section->c_str();
  const char* key = item.key->c_str();
  SETTG_DESCRIPTOR desc;
  if (item.kind == Item::kInt) {
    desc = Typed(*item.section, *item.key, SETTG_TYPE_INT, 4);
    desc.value.iValue = item.intValue;
    return WriteThroughEvent(requester.c_str(), desc, rq.ulSessionId,
                             [&] { return SettgSetIntValue(section, key, item.intValue, 10); });
  }
  if (item.kind == Item::kText) {
    // Here the size is that of the tag's content, terminator included, not the text's length as in
    // WriteString.
    desc = Typed(*item.section, *item.key, SETTG_TYPE_STRING, item.textContentSize);
    desc.value.pszValue = const_cast<char*>(item.text.c_str());
  } else {
    // Only the event sees the difference between a list choice and a text: the descriptor carries
    // the list text and no type, while the write below stores both as strings.
    desc = {};
    desc.pszSection = section;
    desc.pszKey = key;
    desc.ulKind = SETTG_DESC_VALUE_LIST;
    desc.info.pszText = item.text.c_str();
  }
  return WriteThroughEvent(requester.c_str(), desc, rq.ulSessionId, [&] {
    return SettgSetStringValue(section, key, item.text.c_str(), static_cast<RTS_I32>(item.text.size()));
  });
}

// Reads and writes item by item and answers one result per item in the order of the request, so
// the client matches them by position. Items written before an error are not undone.
RTS_RESULT WriteSettings(Request& rq) {
  std::string requester;
  RTS_UI32 id = 0;
  RTS_RESULT result = ERR_OK;
  while (SrvReaderEnter(&rq.reader, &id, &result)) {
    if (id == kTagItem) {
      // An item whose result could not be answered is not written.
      if (BTagWriterGetAvailableSize(&rq.writer) < kResultTagSize) break;
      Item item;
      // The item is read to its end before anything is written, so an item that turns out
      // unreadable changes nothing.
      result = ReadItem(&rq.reader, &item);
      if (result != ERR_OK) break;
      SrvReplyWriter(&rq.writer).U16(kTagItemResult, WriteItem(rq, requester, item));
      continue;
    }
    if (id == kTagRequester) {
      const RTS_UI8* content = nullptr;
      RTS_UI32 size = 0;
      if ((result = SrvReaderContent(&rq.reader, &content, &size)) != ERR_OK) break;
      // Holds for the items after this tag; those before it are posted with an empty requester.
      requester = SrvText(content, size);
    }
    if ((result = SrvReaderLeave(&rq.reader)) != ERR_OK) break;
  }
  // The rest of an unreadable request is answered with the reader's error.
  if (result != ERR_OK) SrvReplyWriter(&rq.writer).U16(kTagItemResult, result);
  // Sent after an error as well, so the client still gets the results of the items already
  // handled.
  return Finish(rq);
}

}  // namespace

extern "C" {

// Handles one request of the service group: ids outside the group's range are refused first, then
// the request is opened, the session's rights are checked, and the matching function reads the
// tags and finishes the reply. The order matters, because the functions below rely on an opened
// request and on the basic right being present.
RTS_RESULT SettgSrvHandler(RTS_UI32 ulChannelId, const SERVICE_HEADER* pHeader, RTS_UI8* pbyRequest,
                           RTS_UI32 ulRequestSize, RTS_UI8* pbyReply, RTS_UI32 ulReplySize) {
  // Without a header the id is 0 and the range check is passed over, which leaves the answer to
  // ServerRequestBegin.
  const RTS_UI32 serviceId = pHeader ? pHeader->usServiceId : 0;
  if (pHeader != nullptr && (serviceId < SETTG_SRV_READ_INT || serviceId > SETTG_SRV_WRITE_SETTINGS))
    return ERR_L7_UNKNOWNCMD;
  Request rq;
  RTS_RESULT result = ServerRequestBegin(&rq, ulChannelId, pHeader, pbyRequest, ulRequestSize, pbyReply, ulReplySize);
  if (result != ERR_OK) return result;
  const bool reads =
      serviceId == SETTG_SRV_READ_INT || serviceId == SETTG_SRV_READ_STRING || serviceId == SETTG_SRV_READ_DESCRIPTIONS;
  // Anything that is not one of the three reads needs the write right, removing a key included.
  const USERMGR_RIGHTS rights = reads ? USERMGR_RIGHT_READ : USERMGR_RIGHT_WRITE;
  if (!ServerRequestHasRights(&rq, CMPID_CmpSettings, "Settings service", SETTG_USERMGR_OBJECT, rights, &result))
    return result;
  // The strings built from the request allocate memory, and a std::bad_alloc must not escape
  // through this extern "C" handler into its caller.
  return CMUtlCatchNoMemory([&] {
    switch (serviceId) {
      case SETTG_SRV_READ_DESCRIPTIONS:
        return ReadDescriptions(rq);
      case SETTG_SRV_WRITE_SETTINGS:
        return WriteSettings(rq);
      default:
        return ServeSetting(rq, pbyReply, ulReplySize);
    }
  });
}

// The pool is created before the handler is registered, so that the first request already finds
// it.
RTS_RESULT SettgSrvRegister(void) {
  RTS_RESULT result = ERR_OK;
  s_hDescriptorPool = MemPoolCreateStatic(sizeof(SETTG_DESCRIPTOR), sizeof(s_poolMemory), s_poolMemory, &result);
  if (s_hDescriptorPool == RTS_INVALID_HANDLE) return result;
  result = ServerRegisterServiceHandler(SG_SETTINGS, SettgSrvHandler);
  // A runtime without the dispatcher offers no online services.
  return result == ERR_NOT_INITIALISED ? ERR_OK : result;
}

// Works in the reverse order of SettgSrvRegister: the handler goes first, so that no new request
// is dispatched to a deleted pool. Resetting the handle makes a second call skip the deletion.
RTS_RESULT SettgSrvUnregister(void) {
  ServerUnregisterServiceHandler(SG_SETTINGS, SettgSrvHandler);
  if (s_hDescriptorPool != RTS_INVALID_HANDLE) MemPoolDelete(s_hDescriptorPool, kComponentName);
  s_hDescriptorPool = RTS_INVALID_HANDLE;
  return ERR_OK;
}

}  // extern "C"
