// The application service group's boot-project routines: load boot
// projects (one by name, or all of them), register boot applications, and
// tell whether the stored boot project belongs to the loaded program.
//
// Loading deletes a running application of that name and registering
// changes what the controller runs after its next start: both ask for the
// right to change the application (USERMGR_RIGHT_EXECUTE), as the other
// changing services do.
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "CMUtils.h"
#include "CmpAppSrvInternal.h"
#include "CmpSettings.h"
#include "CmpUserMgr.h"
#include "SysMem.h"

namespace {

constexpr RTS_UI32 kReplyResult = 0x01;
constexpr RTS_UI32 kReplyStatus = 0x02;
constexpr RTS_UI32 kTagStatusSession = 0x00;
constexpr RTS_RESULT kRefused = ERR_FAILED;
// The characters of a name that go into its ".Load" key.
constexpr size_t kLoadKeyNameLength = 74;

// The names of the data tags APP_TAG_APP_NAME under every parent
// APP_TAG_APP (an empty tag as the empty name), and whether a parent came.
struct Names {
  std::vector<std::string> names;
  bool bParent = false;
};
Names ReadNames(BTAG_READER* pReader) {
  Names names;
  AppSrvForEachTag(pReader, [&](RTS_UI32 id) {
    if (id != APP_TAG_APP) return true;
    names.bParent = true;
    AppSrvForEachTag(pReader, [&](RTS_UI32 child) {
      if (child == APP_TAG_APP_NAME) names.names.push_back(AppSrvTagText(pReader).value_or(std::string()));
      return true;
    });
    return true;
  });
  return names;
}

// Online, may the session change the application? A refusal leaves the
// access-denied answer in the reply.
bool MayChange(AppSrvRequest& r, const std::string& name) {
  return r.bReplay ||
         AppCheckAccessRights(name.c_str(), nullptr, USERMGR_RIGHT_EXECUTE, r.rq.ulSessionId, &r.rq.writer) == ERR_OK;
}

}  // namespace

// Service APP_SRV_LOAD_BOOTPROJECT.
RTS_RESULT AppSrvLoadBootproject(AppSrvRequest& r) {
  const Names names = ReadNames(&r.rq.reader);
  const RTS_UI32 answers = names.bParent ? static_cast<RTS_UI32>(names.names.size()) : 1;
  const char* last = names.names.empty() ? nullptr : names.names.back().c_str();
  if (!AppSrvHasRoom(r, answers * kAppSrvResultTagSize)) {
    AppSrvAudit(r, LOG_ERROR, ERR_APP_REPLY_TOO_SMALL, "App [%s] Load boot project failed", last);
    return ERR_OK;
  }
  SrvReplyWriter w(&r.rq.writer);
  bool failed = false;
  if (!names.bParent) {
    const RTS_RESULT result = AppLoadBootprojects();
    w.U16(kReplyResult, result);
    failed = result != ERR_OK;
  }
  for (const std::string& name : names.names) {
    if (name.empty()) {
      w.U16(kReplyResult, ERR_PARAMETER);
      failed = true;
      continue;
    }
    if (!MayChange(r, name)) {
      AppSrvAudit(r, LOG_ERROR, kRefused, "App [%s] Load boot project failed: no rights", name.c_str());
      return ERR_OK;
    }
    if (AppSetting("Bootproject.InvalidateNever", 1) != 0 || AppSetting("Bootproject.InvalidateBySetting", 0) != 0) {
      const std::string key = name.substr(0, kLoadKeyNameLength) + ".Load";
      SettgSetIntValue(APP_COMPONENT_NAME, key.c_str(), 1, 10);
    }
    const RTS_RESULT result = AppLoadBootproject(name.c_str(), nullptr);
    w.U16(kReplyResult, result);
    failed = failed || result != ERR_OK;
  }
  AppSrvAudit(r, failed ? LOG_ERROR : LOG_INFO, failed ? ERR_FAILED : ERR_OK,
              failed ? "App [%s] Load boot project failed" : "App [%s] Load boot project successful", last);
  return ERR_OK;
}

// Service APP_SRV_REGISTER_BOOTPROJECT.
RTS_RESULT AppSrvRegisterBootproject(AppSrvRequest& r) {
  const Names names = ReadNames(&r.rq.reader);
  const char* last = names.names.empty() ? nullptr : names.names.back().c_str();
  if (!AppSrvHasRoom(r, static_cast<RTS_UI32>(names.names.size()) * kAppSrvResultTagSize)) {
    AppSrvAudit(r, LOG_ERROR, ERR_APP_REPLY_TOO_SMALL, "App [%s] Register boot project failed", last);
    return ERR_OK;
  }
  SrvReplyWriter w(&r.rq.writer);
  bool failed = false;
  for (const std::string& name : names.names) {
    if (name.empty()) {
      w.U16(kReplyResult, ERR_PARAMETER);
      failed = true;
      continue;
    }
    if (!MayChange(r, name)) {
      AppSrvAudit(r, LOG_ERROR, kRefused, "App [%s] Register boot project failed: no rights", name.c_str());
      return ERR_OK;
    }
    const RTS_RESULT result = AppRegisterBootApplication(name.c_str());
    if (result == ERR_OK) {
      char key[APP_NAME_SIZE + 24];
      if (CMUtlsnprintf(key, sizeof key, "%s%s", name.c_str(), ".FirstLoadInitRetains") == ERR_OK)
        SettgSetIntValue(APP_COMPONENT_NAME, key, 1, 10);
    }
    w.U16(kReplyResult, result);
    failed = failed || result != ERR_OK;
  }
  AppSrvAudit(r, failed ? LOG_ERROR : LOG_INFO, failed ? ERR_FAILED : ERR_OK,
              failed ? "App [%s] Register boot project failed" : "App [%s] Register boot project successful", last);
  return ERR_OK;
}

// Service APP_SRV_GET_BOOTPROJECT_STATUS: for every data tag of an
// application session id, whether the stored boot project is the loaded
// program's.
RTS_RESULT AppSrvGetBootprojectStatus(AppSrvRequest& r) {
  SrvReplyWriter w(&r.rq.writer);
  AppSrvForEachTag(&r.rq.reader, [&](RTS_UI32 id) {
    if (id != kTagStatusSession) return true;
    RTS_UI8* content = nullptr;
    RTS_UI32 size = 0;
    APPLICATION* app = nullptr;
    if (BTagReaderGetContentAligned(&r.rq.reader, &content, &size, BTAG_ALIGN_4, sizeof(RTS_UI32)) == ERR_OK) {
      RTS_UI32 appSession = 0;
      memcpy(&appSession, content, sizeof appSession);
      app = AppGetApplicationBySessionId(appSession, nullptr);
    }
    RTS_UI32 differs = 1, info = 12;
    if (app == nullptr || AppIsBootprojectCurrent(app, &differs, &info) == ERR_PARAMETER) {
      w.U16(kReplyResult, ERR_APP_NOT_LOGGED_IN);
      return true;
    }
    const RTS_UI16 words[2] = {static_cast<RTS_UI16>(differs), static_cast<RTS_UI16>(info)};
    w.Blob(kReplyStatus, words, sizeof words);
    return true;
  });
  return ERR_OK;
}

// ---- Creating a boot project from the loaded application ----------------------------

namespace {

constexpr RTS_UI32 kTagStart = 0x81;
constexpr RTS_UI32 kTagStartSession = 0x11;
constexpr RTS_UI32 kReplyContents = 0x02;
constexpr RTS_UI32 kReplyExtension = 0x07;
constexpr RTS_UI32 kReplyEnd = 0x06;
// The room a group needs besides its bytes, and the least room left for a
// further group in the same record.
constexpr RTS_UI32 kGroupOverhead = 44;
constexpr RTS_UI32 kRoomForNext = 100;
constexpr RTS_UI32 kNameOverhead = 32;
constexpr RTS_UI32 kRecordBufferSize = 50000;
constexpr RTS_UI32 kLayoutHeaderSize = 44;
constexpr RTS_UI32 kLocationSize = 6;
constexpr RTS_UI32 kBlockLocationSize = 10;  // area, offset, length
constexpr RTS_UI32 kExternalDescriptorSize = 18;
constexpr RTS_RESULT kNoDiskSpace = 41;
constexpr RTS_RESULT kErrBootprojectNoDiskSpace = 1296;
constexpr RTS_RESULT kErrBootprojectFailed = 1292;

// The download records of one creation, each a service header and its
// content written through a tag writer on a heap buffer. The first failure
// is kept in *pError and stops all further writing.
class RecordWriter {
 public:
  RecordWriter(APPLICATION* pApp, RTS_RESULT* pError) : app_(pApp), error_(pError) {
    buffer_ = static_cast<RTS_UI8*>(SysMemAllocData(APP_COMPONENT_NAME, kRecordBufferSize, nullptr));
    if (buffer_ == nullptr) Fail(ERR_NO_MEMORY);
  }
  ~RecordWriter() {
    if (buffer_ != nullptr) SysMemFreeData(APP_COMPONENT_NAME, buffer_);
  }
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  bool ok() const { return *error_ == ERR_OK; }
  bool open() const { return open_; }
  BTAG_WRITER* w() { return &w_; }
  void Fail(RTS_RESULT result) {
    if (*error_ == ERR_OK) *error_ = result != ERR_OK ? result : ERR_FAILED;
  }
  // A new record: tag 0 {u32 0}, then the parent tag (0: none).
  void Start(RTS_UI32 ulParent) {
    if (!ok()) return;
    BTagWriterInit(&w_, buffer_, kRecordBufferSize);
    const RTS_UI32 zero = 0;
    BTagWriterAppendTag(&w_, kTagHeader, BTAG_ALIGN_4, 0, &zero, sizeof zero);
    parent_ = ulParent;
    if (parent_ != 0) BTagWriterStartTag(&w_, parent_, BTAG_ALIGN_4, 0);
    open_ = true;
  }
  RTS_UI32 Room() { return BTagWriterGetAvailableSize(&w_); }
  void Finish() {
    if (!open_) return;
    open_ = false;
    if (!ok()) return;
    if (parent_ != 0) BTagWriterEndTag(&w_, parent_);
    RTS_UI8* content = nullptr;
    RTS_UI32 size = 0;
    if (w_.bError || BTagWriterFinish(&w_, &content, &size) != ERR_OK) return Fail(ERR_BUFFERSIZE);
    SERVICE_HEADER header{
        SERVICE_HEADER_PROTOCOL_ID, SERVICE_HEADER_HEADER_SIZE, SG_APPLICATION, APP_SRV_DOWNLOAD, 0, size, 0, 0};
    RTS_RESULT result = AppBootprojectWrite(app_, &header, sizeof header);
    if (result == ERR_OK) result = AppBootprojectWrite(app_, content, size);
    if (result != ERR_OK) Fail(result);
  }

 private:
  APPLICATION* app_;
  RTS_RESULT* error_;
  RTS_UI8* buffer_ = nullptr;
  BTAG_WRITER w_{};
  RTS_UI32 parent_ = 0;
  bool open_ = false;
};

// An area is the application's own when it is allocated and not its
// parent's.
bool OwnArea(const APPLICATION* pApp, RTS_UI32 i) {
  if (pApp->apAreaBase[i] == nullptr) return false;
  const APPLICATION* parent = pApp->pParent;
  return parent == nullptr || parent == pApp || parent->apAreaBase[i] != pApp->apAreaBase[i];
}

// The area layout of the application (tag 1).
void WriteLayout(RecordWriter& rec, APPLICATION* pApp) {
  RTS_UI8 head[kLayoutHeaderSize] = {};
  RTS_UI16 count = 0;
  for (RTS_UI32 i = 0; i < APP_MAX_AREAS; ++i) count += OwnArea(pApp, i) ? 1 : 0;
  memcpy(head, &count, sizeof count);
  memcpy(head + 12, &pApp->CodeGuid, sizeof(RTS_GUID));
  memcpy(head + 28, &pApp->DataGuid, sizeof(RTS_GUID));
  BTAG_WRITER* w = rec.w();
  BTagWriterStartTag(w, kTagAreaLayout, BTAG_ALIGN_4, 0);
  BTagWriterAppendBlob(w, head, sizeof head);
  for (RTS_UI32 i = 0; i < APP_MAX_AREAS; ++i) {
    if (!OwnArea(pApp, i)) continue;
    const APP_AREA_DESC desc{pApp->aulAreaSize[i], static_cast<RTS_UI16>(i), pApp->ausAreaType[i]};
    BTagWriterAppendBlob(w, &desc, sizeof desc);
  }
  for (RTS_UI32 i = 0; i < APP_MAX_AREAS; ++i)
    if (OwnArea(pApp, i)) BTagWriterAppendBlob(w, &pApp->aulRetainIdentifier[i], sizeof(RTS_UI32));
  BTagWriterEndTag(w, kTagAreaLayout);
}

// Copies bytes of an application's area that its IEC tasks may write
// meanwhile (task statistics lie in the data area): word by word, each read
// whole as the tasks write them.
void SnapshotCopy(RTS_UI8* pTo, const RTS_UI8* pFrom, RTS_UI32 ulLength) {
  RTS_UI8* from = const_cast<RTS_UI8*>(pFrom);
  RTS_UI32 i = 0;
  for (; i < ulLength && reinterpret_cast<RTS_UINTPTR>(from + i) % sizeof(RTS_UI32) != 0; ++i)
    pTo[i] = std::atomic_ref<RTS_UI8>(from[i]).load(std::memory_order_relaxed);
  for (; i + sizeof(RTS_UI32) <= ulLength; i += sizeof(RTS_UI32)) {
    const RTS_UI32 word =
        std::atomic_ref<RTS_UI32>(*reinterpret_cast<RTS_UI32*>(from + i)).load(std::memory_order_relaxed);
    memcpy(pTo + i, &word, sizeof word);
  }
  for (; i < ulLength; ++i) pTo[i] = std::atomic_ref<RTS_UI8>(from[i]).load(std::memory_order_relaxed);
}

// One group of area contents: its location, then the bytes (with bLive the
// application's own, read as SnapshotCopy reads them).
void WriteGroup(RecordWriter& rec, RTS_UI16 usArea, RTS_UI32 ulOffset, const RTS_UI8* pBytes, RTS_UI32 ulLength,
                bool bLive) {
  BTAG_WRITER* w = rec.w();
  RTS_UI8 location[kLocationSize];
  memcpy(location, &usArea, 2);
  memcpy(location + 2, &ulOffset, 4);
  BTagWriterStartTag(w, kTagBlock, BTAG_ALIGN_4, 0);
  BTagWriterStartTag(w, kTagBlockLocation, BTAG_ALIGN_4_2, 0);
  BTagWriterAppendBlob(w, location, sizeof location);
  BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4);
  BTagWriterEndTag(w, kTagBlockLocation);
  BTagWriterStartTag(w, kTagBlockBytes, BTAG_ALIGN_4, 0);
  BTagWriterAppendBlob(w, &ulLength, sizeof ulLength);
  if (ulLength > 0 && bLive) {
    RTS_UI8* place = nullptr;
    if (BTagWriterAppendRaw(w, &place, ulLength) == ERR_OK && place != nullptr) SnapshotCopy(place, pBytes, ulLength);
  } else if (ulLength > 0) {
    BTagWriterAppendBlob(w, pBytes, ulLength);
  }
  BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4);
  BTagWriterEndTag(w, kTagBlockBytes);
  BTagWriterEndTag(w, kTagBlock);
  if (w->bError) rec.Fail(ERR_BUFFERSIZE);
}

// Copies every data child of the reader's current parent into the writer's
// open tag (content kept at its alignment, zero fill).
void CopyDataChildren(BTAG_READER* pReader, BTAG_WRITER* w, bool bAlways4) {
  AppSrvForEachTag(pReader, [&](RTS_UI32 id) {
    RTS_UI32 data = 0;
    BTagReaderIsDataTag(pReader, &data);
    if (!data) return true;
    const RTS_UI8* content = nullptr;
    RTS_UI32 size = 0;
    if (SrvReaderContent(pReader, &content, &size) != ERR_OK) return false;
    const bool on4 = bAlways4 || (reinterpret_cast<RTS_UINTPTR>(content) % 4) == 0;
    BTagWriterStartTag(w, id, on4 ? BTAG_ALIGN_4 : BTAG_ALIGN_4_2, 0);
    if (size > 0) BTagWriterAppendBlob(w, content, size);
    BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4);
    BTagWriterEndTag(w, id);
    return true;
  });
}

// The creation of one request, over the tags of service 35.
class Creation {
 public:
  explicit Creation(AppSrvRequest& r) : r_(r), w_(&r.rq.writer) {}
  RTS_RESULT Run();

 private:
  APPLICATION_LOGIN_ENTRY* Entry() { return AppGetLoginEntry(appSession_); }
  void LoadError() {
    MemPoolScope lock(g_app.hLoginPool);
    if (APPLICATION_LOGIN_ENTRY* e = Entry()) error_ = static_cast<RTS_RESULT>(e->ulBootprojectError);
  }
  void StoreError() {
    MemPoolScope lock(g_app.hLoginPool);
    if (APPLICATION_LOGIN_ENTRY* e = Entry()) e->ulBootprojectError = static_cast<RTS_UI32>(error_);
  }
  bool Writing() const { return app_ != nullptr && app_->hBootprojectFile != RTS_INVALID_HANDLE && error_ == ERR_OK; }
  void Audit(RTS_UI32 ulClass, RTS_RESULT errorId, const char* pszFormat) {
    AppSrvAudit(r_, ulClass, errorId, pszFormat, app_ != nullptr ? app_->szName : nullptr);
  }
  bool Start();
  void Contents();
  void Externals();
  void Copy(RTS_UI32 ulTag, bool bAlways4);
  void CModules();
  void End();

  AppSrvRequest& r_;
  SrvReplyWriter w_;
  APPLICATION* app_ = nullptr;
  RTS_UI32 appSession_ = 0;
  RTS_RESULT error_ = ERR_OK;
  bool ended_ = false;  // the request ended early (its answer written)
};

bool Creation::Start() {
  RTS_UI32 session = 0;
  bool found = false;
  AppSrvForEachTag(&r_.rq.reader, [&](RTS_UI32 id) {
    if (id != kTagStartSession) return true;
    RTS_UI8* content = nullptr;
    RTS_UI32 size = 0;
    if (BTagReaderGetContentAligned(&r_.rq.reader, &content, &size, BTAG_ALIGN_4, sizeof(RTS_UI32)) != ERR_OK)
      return false;
    session = U32At(content);
    found = true;
    return false;
  });
  if (!found) {
    ended_ = true;
    return false;
  }
  app_ = AppSrvGetLoggedInApplication(nullptr, &r_.rq.writer, session, r_.rq.ulSessionId);
  if (app_ == nullptr) {
    AppSrvAudit(r_, LOG_ERROR, ERR_APP_NOT_LOGGED_IN, "App Create boot project failed: no App", nullptr);
    ended_ = true;
    return false;
  }
  appSession_ = session;
  if (app_->hBootprojectFile != RTS_INVALID_HANDLE) {
    LoadError();
    return true;
  }
  if (!r_.bReplay &&
      AppCheckAccessRights(app_->szName, nullptr, USERMGR_RIGHT_EXECUTE, r_.rq.ulSessionId, &r_.rq.writer) != ERR_OK) {
    Audit(LOG_ERROR, ERR_FAILED, "App [%s] Create boot project failed: no rights");
    ended_ = true;
    return false;
  }
  APPLICATION* app = app_;
  if (!AppEffectiveCreateOnDownload(&app, 1, r_.bReplay ? 1 : 0)) return true;
  error_ = AppBootprojectOpen(app_, 0);
  if (error_ == ERR_OK) {
    error_ = AppSrvWriteCreateRecord(app_, app_->hBootprojectFile);
    if (error_ != ERR_OK) AppBootprojectClose(app_, 1);
  }
  if (error_ == ERR_OK) {
    RecordWriter rec(app_, &error_);
    rec.Start(0);
    WriteLayout(rec, app_);
    rec.Finish();
  }
  w_.Begin(kTagStart).End(kTagStart);
  return true;
}

// Tag 0x82: the groups, each with its bytes or with the application's own,
// cut into records that fit.
void Creation::Contents() {
  RTS_RESULT readerError = ERR_OK;
  {
    RecordWriter rec(app_, &error_);
    BTAG_READER* reader = &r_.rq.reader;
    AppSrvForEachTag(reader, [&](RTS_UI32 id) {
      if (id != kTagBlock) return true;
      bool located = false;
      RTS_UI16 area = 0;
      RTS_UI32 offset = 0, length = 0;
      const RTS_UI8* bytes = nullptr;
      bool live = false;
      AppSrvForEachTag(reader, [&](RTS_UI32 child) {
        const RTS_UI8* content = nullptr;
        RTS_UI32 size = 0;
        if (child == kTagBlockLocation) {
          if (SrvReaderContent(reader, &content, &size) != ERR_OK || size < kBlockLocationSize) {
            readerError = ERR_BTAG_CONTENT_SIZE;
            return false;
          }
          area = U16At(content);
          offset = U32At(content + 2);
          length = U32At(content + 6);
          located = true;
        } else if (child == kTagBlockBytes) {
          if (SrvReaderContent(reader, &content, &size) != ERR_OK || size < 4 || U32At(content) > size - 4) {
            readerError = ERR_BTAG_CONTENT_SIZE;
            return false;
          }
          length = U32At(content);
          bytes = content + 4;
        }
        return true;
      });
      if (readerError != ERR_OK) return false;
      if (!located) return true;
      if (bytes == nullptr) {
        // The application's own bytes, only from inside the area.
        void* base = nullptr;
        RTS_UI32 areaSize = 0;
        if (AppGetAreaPointerAndSize(app_, area, &base, &areaSize) != ERR_OK ||
            static_cast<RTS_UI64>(offset) + length > areaSize) {
          rec.Fail(ERR_PARAMETER);
          return false;
        }
        bytes = static_cast<const RTS_UI8*>(base) + offset;
        live = true;
      }
      RTS_UI32 done = 0;
      do {
        if (!rec.open()) rec.Start(kTagAreaContents);
        if (!rec.ok()) return false;
        const RTS_UI32 room = rec.Room() > kGroupOverhead ? rec.Room() - kGroupOverhead : 0;
        if (room == 0) {
          rec.Finish();
          continue;
        }
        const RTS_UI32 piece = length - done < room ? length - done : room;
        WriteGroup(rec, area, offset + done, bytes + done, piece, live);
        done += piece;
        if (done < length || rec.Room() <= kRoomForNext) rec.Finish();
      } while (done < length && rec.ok());
      return rec.ok();
    });
    rec.Finish();
  }
  if (error_ == ERR_OK) {
    RecordWriter rec(app_, &error_);
    rec.Start(kTagInformation);
    AppSrvRequest info{};
    info.rq.writer = *rec.w();
    AppSrvWriteAppInfo(info, app_);
    *rec.w() = info.rq.writer;
    rec.Finish();
  }
  const RTS_UI16 words[2] = {static_cast<RTS_UI16>(readerError), 0};
  w_.Blob(kReplyContents, words, sizeof words);
}

// Tag 0x85: the external references, as many per record as fit.
void Creation::Externals() {
  RecordWriter rec(app_, &error_);
  rec.Start(kTagExternals);
  w_.Begin(kTagExternals);
  BTAG_READER* reader = &r_.rq.reader;
  AppSrvForEachTag(reader, [&](RTS_UI32 id) {
    if (id != kTagExternal) return true;
    const RTS_UI8* descriptor = nullptr;
    RTS_UI32 descriptorSize = 0;
    AppSrvForEachTag(reader, [&](RTS_UI32 child) {
      const RTS_UI8* content = nullptr;
      RTS_UI32 size = 0;
      if (SrvReaderContent(reader, &content, &size) != ERR_OK) return false;
      if (child == kTagExternalDescriptor && size >= kExternalDescriptorSize) {
        descriptor = content;
        descriptorSize = size;
        return true;
      }
      if ((child != kTagExternalFunction && child != kTagExternalSystemApp) || descriptor == nullptr) return true;
      const std::string name = SrvText(content, size);
      if (rec.Room() < descriptorSize + name.size() + kNameOverhead) {
        rec.Finish();
        rec.Start(kTagExternals);
      }
      BTAG_WRITER* w = rec.w();
      BTagWriterStartTag(w, kTagExternal, BTAG_ALIGN_4, 4);
      BTagWriterStartTag(w, kTagExternalDescriptor, BTAG_ALIGN_4_2, 0);
      BTagWriterAppendBlob(w, descriptor, descriptorSize);
      BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4);
      BTagWriterEndTag(w, kTagExternalDescriptor);
      BTagWriterStartTag(w, child, BTAG_ALIGN_4, 4);
      BTagWriterAppendString(w, name.c_str());
      BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4);
      BTagWriterEndTag(w, child);
      BTagWriterEndTag(w, kTagExternal);
      if (w->bError) rec.Fail(ERR_BUFFERSIZE);
      return true;
    });
    w_.U16(kReplyStatus, error_);
    return true;
  });
  rec.Finish();
  w_.End(kTagExternals);
}

// Tags 0x88 and 0x89: one record of the same tag holding the data children.
void Creation::Copy(RTS_UI32 ulTag, bool bAlways4) {
  RecordWriter rec(app_, &error_);
  rec.Start(ulTag);
  if (rec.ok()) CopyDataChildren(&r_.rq.reader, rec.w(), bAlways4);
  if (rec.ok() && rec.w()->bError) rec.Fail(ERR_BUFFERSIZE);
  rec.Finish();
  if (ulTag == kTagProperties) {
    w_.Begin(ulTag).U16(kReplyResult, error_).End(ulTag);
  } else {
    const RTS_UI32 result = static_cast<RTS_UI32>(error_);
    w_.Begin(ulTag).Blob(kReplyExtension, &result, 2).End(ulTag);
  }
}

// Tag 0xB0: no C module can be integrated on this controller.
void Creation::CModules() {
  if (!r_.bReplay && AppCheckAccessRights(app_->szName, APP_USERMGR_OBJECT_CMODULES, USERMGR_RIGHT_WRITE,
                                          r_.rq.ulSessionId, &r_.rq.writer) != ERR_OK) {
    Audit(LOG_ERROR, ERR_FAILED, "App [%s] Create boot project failed: no rights");
    ended_ = true;
    return;
  }
  if (error_ == ERR_OK) error_ = ERR_APP_CMODULE_INTEGRATION;
  w_.Begin(kTagCModules).U16(kReplyResult, error_).End(kTagCModules);
}

// Tag 0x86: the last record, with the areas' bases; then the boot project
// takes its place, or is deleted.
void Creation::End() {
  {
    RecordWriter rec(app_, &error_);
    rec.Start(kTagEnd);
    if (rec.ok()) {
      CopyDataChildren(&r_.rq.reader, rec.w(), false);
      for (RTS_UI32 i = 0; i < APP_MAX_AREAS; ++i) {
        const RTS_UINTPTR base = reinterpret_cast<RTS_UINTPTR>(app_->apAreaBase[i]);
        if (base == 0) continue;
        // The record holds a base in 32 bits. A base it cannot hold would
        // make the replay's relocation move every pointer into the area by
        // a wrong amount: such a boot project is not written.
        if (base > 0xFFFFFFFFu) {
          rec.Fail(ERR_OUT_OF_LIMITS);
          break;
        }
        const RTS_UI32 words[2] = {static_cast<RTS_UI32>(base), i};
        BTagWriterAppendTag(rec.w(), kTagEndPreviousBase, BTAG_ALIGN_4, 0, words, sizeof words);
      }
    }
    rec.Finish();
  }
  RTS_RESULT answer = ERR_OK;
  if (!r_.bReplay) {
    const RTS_RESULT closed = AppBootprojectClose(app_, error_ != ERR_OK ? 1 : 0);
    if (closed != ERR_OK && error_ == ERR_OK) error_ = closed;
    if (error_ == ERR_OK) {
      if (AppRegisterBootApplication(app_->szName) == ERR_OK) {
        EVTPARAM_CmpApp param{app_};
        AppPost(EVT_AppDownloadService, EVTPARAMID_CmpApp, EVTVERSION_CmpApp, &param);
      } else {
        error_ = ERR_FAILED;
      }
    }
  }
  if (error_ != ERR_OK) {
    answer = AppSrvBootprojectCreationFailed(app_, error_);
    Audit(LOG_ERROR, error_, "App [%s] Create boot project failed");
  }
  // The next creation of this login starts afresh.
  error_ = ERR_OK;
  w_.U16(kReplyEnd, answer);
}

RTS_RESULT Creation::Run() {
  RTS_UI32 id = 0;
  RTS_RESULT read = ERR_OK;
  while (!ended_ && SrvReaderEnter(&r_.rq.reader, &id, &read)) {
    const RTS_I32 depth = r_.rq.reader.iDepth;
    if (id == kTagStart) {
      if (app_ == nullptr && !Start()) break;
    } else if (app_ == nullptr) {
      AppSrvAudit(r_, LOG_ERROR, ERR_FAILED, "App Create boot project failed: no App", nullptr);
      return ERR_FAILED;
    } else if (id == kTagEnd) {
      End();
    } else if (!Writing()) {
      // Nothing more is written once a write failed or no boot project is open.
    } else if (id == kTagAreaContents) {
      Contents();
    } else if (id == kTagExternals) {
      Externals();
    } else if (id == kTagProperties) {
      Copy(id, false);
    } else if ((id & 0xFF) == kTagExtension) {
      Copy(id, true);
    } else if (id == kTagCModules) {
      CModules();
    }
    while (r_.rq.reader.iDepth > depth && SrvReaderLeave(&r_.rq.reader) == ERR_OK) {
    }
    if (r_.rq.reader.iDepth == depth && SrvReaderLeave(&r_.rq.reader) != ERR_OK) break;
  }
  if (app_ != nullptr) StoreError();
  if (!ended_) Audit(LOG_INFO, ERR_OK, "App [%s] Create boot project successful");
  return ERR_OK;
}

}  // namespace

RTS_RESULT AppSrvBootprojectCreationFailed(APPLICATION* pApp, RTS_RESULT error) {
  AppDeleteBootproject(pApp);
  const bool full = error == kNoDiskSpace;
  LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR, error, 23,
         full ? "Creating bootproject for application <app>%s</app> failed. No disk space."
              : "Creating bootproject for application <app>%s</app> failed.",
         pApp->szName);
  EVTPARAM_CmpApp param{pApp};
  AppPost(EVT_AppBootprojectCreateFailed, EVTPARAMID_CmpApp, EVTVERSION_CmpApp, &param);
  return full ? kErrBootprojectNoDiskSpace : kErrBootprojectFailed;
}

// Service APP_SRV_CREATE_BOOTPROJECT.
RTS_RESULT AppSrvCreateBootproject(AppSrvRequest& r) {
  Creation creation(r);
  return creation.Run();
}
