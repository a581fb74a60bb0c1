// The download service (APP_SRV_DOWNLOAD): the walk of a request's
// top-level tags, from the header (tag 0) and the sequence number (tag 9)
// through the area layout, the area contents, the external references, the
// application information, the property accessors and the extension tags to
// the end of the download (tag 0x86), which installs the code.
//
// Every tag is outside input that becomes memory writes and calls into
// code: every place a tag names is checked against its area in 64-bit
// arithmetic before it is used, and a check that fails is that tag's
// failure (the download error), never a write somewhere else. The download
// error of a running download is kept in the login entry of the client that
// runs it, so that another client's download neither clears nor sets it.
//
// An online download with Bootproject.CreateOnDownload in effect records
// every request as received into the application's boot project, after
// the create record; the boot project takes its place at the end of the
// download only when every record was written and the code initialisation
// succeeded.
#include <string.h>

#include <vector>

#include "CMUtils.h"
#include "CmpAppSrvInternal.h"
#include "CmpAuditTrail.h"
#include "CmpChecksum.h"
#include "CmpLog.h"
#include "CmpUserMgr.h"
#include "SysExcept.h"
#include "SysMem.h"

namespace {

// Top-level tags of a download request that only the download reads (the
// shared ones are in CmpAppSrvInternal.h).
constexpr RTS_UI32 kTagIgnored = 0x04;
constexpr RTS_UI32 kTagSequence = 0x09;
// Run refuses this id wherever it stands at the top level of a walk. AppSrvDownloadDecryptVerify
// looks for it as the first tag of the raw request, before the walk begins.
constexpr RTS_UI32 kTagContainer = 0x8A;
// Children.
constexpr RTS_UI32 kTagPropertyDescriptor = 0x01;
constexpr RTS_UI32 kTagPropertyName = 0x02;
constexpr RTS_UI32 kTagInfoNumber = 0x03;
// Children of the end tag.
constexpr RTS_UI32 kTagEndCodeInit = 0x60;
constexpr RTS_UI32 kTagEndGlobalInit = 0x61;
constexpr RTS_UI32 kTagEndRelocate = 0x62;
constexpr RTS_UI32 kTagEndDownloadPou = 0x63;
constexpr RTS_UI32 kTagEndGlobalExit = 0x64;
constexpr RTS_UI32 kTagEndRuntimeVersion = 0x65;
constexpr RTS_UI32 kTagEndValue66 = 0x66;
constexpr RTS_UI32 kTagEndValue67 = 0x67;
constexpr RTS_UI32 kTagEndExportTable = 0x69;
constexpr RTS_UI32 kTagEndSegmentTable = 0x6B;
constexpr RTS_UI32 kTagEndOcBefore = 0x6C;
constexpr RTS_UI32 kTagEndOc2Repeatable = 0x6D;
constexpr RTS_UI32 kTagEndFlags = 0x6E;
constexpr RTS_UI32 kTagEndInformationBlock = 0x6F;
constexpr RTS_UI32 kTagEndOcAfter = 0x70;
constexpr RTS_UI32 kTagEndLocation71 = 0x71;
constexpr RTS_UI32 kTagEndCrc = 0x72;
constexpr RTS_UI32 kTagEndValue73 = 0x73;
constexpr RTS_UI32 kTagEndPersistent = 0x74;

// Reply tags.
constexpr RTS_UI32 kReplyRefused = 0x01;
// Several reply ids share a number and are told apart by where they stand: the three
// kReplyExternal ids occur just inside kTagExternals, and kReplyResult just inside the
// information, property and C module replies.
constexpr RTS_UI32 kReplyAreas = 0x01;
constexpr RTS_UI32 kReplyContents = 0x02;
constexpr RTS_UI32 kReplyEnd = 0x06;
constexpr RTS_UI32 kReplyExternalFunction = 0x01;
constexpr RTS_UI32 kReplyExternalGroup = 0x02;
constexpr RTS_UI32 kReplyExternalSystemApp = 0x03;
constexpr RTS_UI32 kReplyResult = 0x01;

// Header flags: bit kHeaderCreateGiven makes kHeaderCreate replace the
// setting Bootproject.CreateOnDownload.
constexpr RTS_UI16 kHeaderCreateGiven = 0x2;
// Security flags of a download.
constexpr RTS_UI32 kSecurityEncrypted = 0x1;
constexpr RTS_UI32 kSecuritySigned = 0x2;
// Header sets this bit and the next from the result of the container check. kEndFlagsCopied leaves
// both out (it has 0x100000 and 0x800000 on either side of them), so the content of an end tag
// cannot mark a download as signed or encrypted.
constexpr RTS_UI32 kFlagDownloadedSigned = 0x200000;
constexpr RTS_UI32 kFlagDownloadedEncrypted = 0x400000;
// The application flags a download's end tag may set.
constexpr RTS_UI32 kEndFlagsCopied = 0x20000 | 0x40000 | 0x80000 | 0x100000 | 0x800000 | 0x1000000;

// Sizes in the tags.
constexpr RTS_UI32 kHeaderGuidsSize = 40;  // session id, flags, two GUIDs
// The count takes the first 2 bytes, the code GUID starts at 12 and the data GUID at 28, so 28 +
// 16 = 44 is where the 8-byte descriptors begin.
constexpr RTS_UI32 kLayoutHeaderSize = 44;
constexpr RTS_UI32 kLocationSize = 6;  // u16 area, u32 offset (the 2 bytes before the content not read)
// u16 area, then u32 offset, signature, reference and version: 2 + 4 * 4 = 18. Properties demands
// the same size although it reads just the area and the offset.
constexpr RTS_UI32 kExternalDescriptorSize = 18;
constexpr RTS_UI32 kDefaultValue73 = 0x3000000;
// Header flag: with kHeaderCreateGiven, whether to record the boot project.
constexpr RTS_UI16 kHeaderCreate = 0x4;
// The file system's result for a full medium.
// The error id of refusals in the audit trail.
constexpr RTS_RESULT kRefused = ERR_FAILED;
// Results of the header tags: no login entry for the application session
// id; a sequence number or security flags that do not follow the login's.
constexpr RTS_RESULT kErrNoLoginEntry = 28;
// Answered in three cases: security flags that differ from those the first request bound to the
// login, a sequence number other than the login's counter, and a signed request whose second tag
// is not the sequence number.
constexpr RTS_RESULT kErrSequence = 58;

// A location read from the content of its tag.
bool ReadLocation(const RTS_UI8* pContent, RTS_UI32 ulSize, APP_AREA_LOCATION* pLocation) {
  // Content longer than 6 bytes is accepted and the rest ignored. On failure the target keeps its
  // former value, so a location that was zero-initialised still counts as not present; the leading
  // 1 set below is what marks it present.
  if (pContent == nullptr || ulSize < kLocationSize) return false;
  *pLocation = APP_AREA_LOCATION{1, U16At(pContent), U32At(pContent + 2)};
  return true;
}

// The place a location names when the area is allocated and holds ulRoom
// bytes from the offset on, else null.
RTS_UI8* Place(APPLICATION* pApp, RTS_UI32 ulArea, RTS_UI64 ullOffset, RTS_UI64 ullRoom) {
  // The index is tested before the cast and the lookup, as it comes straight from a 16-bit field
  // of the request.
  void* base = nullptr;
  RTS_UI32 size = 0;
  if (ulArea >= APP_MAX_AREAS || AppGetAreaPointerAndSize(pApp, static_cast<RTS_I32>(ulArea), &base, &size) != ERR_OK)
    return nullptr;
  // The offset is compared first so that size - ullOffset cannot wrap. With an area of 100 bytes
  // and 8 bytes of room, offset 92 passes (8 > 8 is false), offset 98 fails (8 > 2), and offset
  // 101 fails at the first test.
  if (ullOffset > size || ullRoom > size - ullOffset) return nullptr;
  return static_cast<RTS_UI8*>(base) + ullOffset;
}

// One walk of a request.
class DownloadWalk {
 public:
  // One object serves one request. What must last from request to request is kept in the login
  // entry, in the application's operating state and in its open boot project file.
  DownloadWalk(AppSrvRequest& r) : r_(r), w_(&r.rq.writer) {}

  RTS_RESULT Run();

 private:
  // What a handler tells the walk.
  enum class Next { kGoOn, kEndWalk, kReturn };

  // Gate for the content tags in Run and for the success path in End. An exception counts as
  // unhealthy even while error_ is ERR_OK, which is how an unresolved external in an online
  // download stops the later tags.
  bool Healthy() const {
    return error_ == ERR_OK && app_ != nullptr && !AppTestOperatingState(app_, APP_OP_STATE_EXCEPTION, nullptr);
  }
  // The first failure wins. Passing ERR_OK changes nothing, which AreaContents relies on when it
  // skips a block because of an earlier error.
  void Fail(RTS_RESULT result) {
    if (error_ == ERR_OK) error_ = result;
  }
  const char* AppName() const { return app_ != nullptr ? app_->szName : nullptr; }
  void Audit(RTS_UI32 ulClass, RTS_RESULT errorId, const char* pszFormat) {
    AppSrvAudit(r_, ulClass, errorId, pszFormat, AppName());
  }
  // Ends the whole request with this result. Run then stores the login state but skips the CRC
  // update and the closing audit entries, so handlers use it for refusals and not for ordinary tag
  // failures.
  Next Return(RTS_RESULT result) {
    result_ = result;
    return Next::kReturn;
  }
  const RTS_UI8* Content(RTS_UI32* pulSize) {
    const RTS_UI8* content = nullptr;
    *pulSize = 0;
    if (SrvReaderContent(&r_.rq.reader, &content, pulSize) != ERR_OK) return nullptr;
    return content;
  }
  // The per-login state: loaded from the entry at tag 0, stored back at
  // the end of the walk. The entry is looked up again each time, as the
  // session may end meanwhile.
  template <typename Work>
  bool WithEntry(Work work) {
    // False means that no work was done, so callers must start with values that stand for failure,
    // as Sequence does with accepted. The pool stays locked while the work runs; the reference
    // must not be kept beyond it, as the entry can go once the lock is released.
    if (!entryFound_) return false;
    MemPoolScope lock(g_app.hLoginPool);
    APPLICATION_LOGIN_ENTRY* entry = AppGetLoginEntry(appSessionId_);
    if (entry == nullptr) return false;
    work(*entry);
    return true;
  }
  void StoreEntry();
  void Record();
  void DenyLog(RTS_UI32 ulInfoId, const char* pszFormat, const char* pszComponent);

  Next Header();
  Next Sequence();
  Next AreaLayout();
  Next AreaContents();
  Next Externals();
  Next Information();
  Next Properties();
  Next Extension(RTS_UI32 ulTagId);
  Next CModules();
  Next End();

  AppSrvRequest& r_;
  SrvReplyWriter w_;
  APPLICATION* app_ = nullptr;
  // Goes back to false whenever the walk deletes the application, so that no later WithEntry call
  // touches the login's entry for it.
  bool entryFound_ = false;
  RTS_UI32 appSessionId_ = 0;
  // Loaded from the login entry by Header, so a failure in one request still blocks the content
  // tags of the next. The start of a new download resets it.
  RTS_RESULT error_ = ERR_OK;
  // Kept apart from error_ because a boot project that cannot be written does not stop the code
  // from being installed; End weighs it only after the code initialisation.
  RTS_RESULT bootprojectError_ = ERR_OK;
  // Filled by the container check in Run before the first tag is read, as Header compares it with
  // the flags bound to the login.
  RTS_UI32 securityFlags_ = 0;
  bool storeOnlySetting_ = false;
  bool storeOnly_ = false;  // recorded only, the code not installed
  RTS_GUID codeGuid_{}, dataGuid_{};
  bool guidsGiven_ = false;
  RTS_RESULT result_ = ERR_OK;
  RTS_UI32 createOnDownload_ = 0;  // the effective Bootproject.CreateOnDownload
  // The request as received, which the boot project records.
  const RTS_UI8* received_ = nullptr;
  RTS_UI32 receivedSize_ = 0;
};

// Records this request into the boot project: its header with session id
// 0, and its content as received. A failure is kept as the boot-project
// error, which stops further recording.
void DownloadWalk::Record() {
  // A replay reads its requests from a boot project, so it must not record them again. After one
  // failed write the file has a gap, and further records would be of no use.
  if (r_.bReplay || !createOnDownload_ || bootprojectError_ != ERR_OK) return;
  SERVICE_HEADER header = *r_.pHeader;
  // Changed in a copy, since the request's own header is still handed to extension handlers. The
  // session id of this connection has no meaning when the record is replayed later.
  header.ulSessionId = 0;
  // The length written is the header's own size field plus 4, capped at the structure so that a
  // large field cannot read past the copy. A field of 16 gives 20 bytes, provided the structure is
  // at least that long.
  const RTS_UI32 headerBytes = header.usHeaderSize + 4u < sizeof header ? header.usHeaderSize + 4u : sizeof header;
  RTS_RESULT result = AppBootprojectWrite(app_, &header, headerBytes);
  if (result == ERR_OK) result = AppBootprojectWrite(app_, received_, receivedSize_);
  if (result != ERR_OK) bootprojectError_ = result;
}

// Needs app_ to be set. The component is always passed to the format, so a text without a
// component still has to carry a second %s and gets an empty string for it.
void DownloadWalk::DenyLog(RTS_UI32 ulInfoId, const char* pszFormat, const char* pszComponent) {
  LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR | LOG_USER_NOTIFY, ERR_FAILED, ulInfoId, pszFormat, app_->szName,
         pszComponent);
  const SERVICE_BUFFER reply{r_.rq.writer.pBase, r_.rq.writer.ulCapacity + BTAG_SERVICE_HEADER_SIZE};
  ServerWriteUserNotification(&r_.rq.writer, reply);
}

// Tag 0: the login entry, the binding of the security flags, the checks of
// the operation, rights and read/write client, and the start of a download.
DownloadWalk::Next DownloadWalk::Header() {
  RTS_UI32 size = 0;
  const RTS_UI8* content = Content(&size);
  // Each field is read only if the content reaches it: under 4 bytes the session id is 0, under 6
  // the flags are 0. A full content is 4 + 2 + 2 unread bytes + 16 + 16 = 40, which puts the GUIDs
  // at 8 and 24.
  appSessionId_ = content != nullptr && size >= 4 ? U32At(content) : 0;
  const RTS_UI16 flags = content != nullptr && size >= 6 ? U16At(content + 4) : 0;
  // The GUIDs only from a content that holds them.
  guidsGiven_ = content != nullptr && size >= kHeaderGuidsSize;
  if (guidsGiven_) {
    memcpy(&codeGuid_, content + 8, sizeof codeGuid_);
    memcpy(&dataGuid_, content + 24, sizeof dataGuid_);
  }

  // An application session id names a login of this online session only.
  RTS_UI32 counter = 0;
  RTS_RESULT binding = ERR_OK;
  {
    // The lock covers the lookup and the copying of the entry's values; the checks after this
    // block work on the copies, so none of the replies or events below run with the pool locked.
    MemPoolScope lock(g_app.hLoginPool);
    APPLICATION_LOGIN_ENTRY* entry = AppGetLoginEntry(appSessionId_);
    // A replay has no online session to compare with, so the match of the session is asked only of
    // online requests.
    if (entry != nullptr && (r_.bReplay || entry->ulOnlineSessionId == r_.rq.ulSessionId)) {
      entryFound_ = true;
      app_ = entry->pApp;
      counter = entry->ulDownloadCounter;
      // Counter 0 marks the first request of a download: it starts the CRC anew and binds the
      // security flags. Later requests must arrive with the same flags, so a download cannot begin
      // signed and go on unsigned. End sets the counter back to 0.
      if (counter == 0) {
        entry->ulDownloadCrc = CRC32Init();
        entry->ulSecurityFlags = securityFlags_;
      } else if (entry->ulSecurityFlags != securityFlags_) {
        binding = kErrSequence;
      }
      error_ = entry->ulDownloadError;
      bootprojectError_ = entry->ulBootprojectError;
    }
  }
  if (!entryFound_) {
    // Refusals in this handler are told to the client by a reply tag or a notification, while the
    // routine's result stays ERR_OK. The one exception is an operation denied during a replay.
    w_.U16(APP_TAG_NO_LOGIN, kErrNoLoginEntry);
    Audit(LOG_ERROR, kErrNoLoginEntry, "App [%s] Download failed");
    return Return(ERR_OK);
  }
  if (binding != ERR_OK) {
    w_.U16(APP_TAG_NO_LOGIN, binding);
    Audit(LOG_ERROR, binding, "App [%s] Download failed");
    return Return(ERR_OK);
  }
  if (app_ == nullptr) {
    w_.U16(APP_TAG_NO_LOGIN, ERR_APP_NOT_LOGGED_IN);
    Audit(LOG_ERROR, ERR_APP_NOT_LOGGED_IN, "App [%s] Download failed");
    return Return(ERR_OK);
  }
  if (counter == 0) {
    if (securityFlags_ & kSecuritySigned) app_->ulApplicationFlags |= kFlagDownloadedSigned;
    if (securityFlags_ & kSecurityEncrypted) app_->ulApplicationFlags |= kFlagDownloadedEncrypted;
  }

  CMPID denier = 0;
  // The polarity is the reverse of the usual one: ERR_OK means that a component was found that
  // denies the operation, and denier then names it.
  if (CMCheckOperation(CMPID_CmpApp, APP_OPERATION_DOWNLOAD, &denier) == ERR_OK) {
    char component[32] = {};
    CMGetComponentName(denier, component, sizeof component);
    DenyLog(50, "Download denied on <app>%s</app> from <cmp>%s</cmp>. Check log message for details.", component);
    Audit(LOG_ERROR, kRefused, "App [%s] Download denied");
    AppDeleteApplication(app_, APP_DELETE_REASON_DELETE);
    // The record is gone after the delete, so both members are cleared before the return; Run
    // still calls StoreEntry afterwards and must find nothing to write.
    app_ = nullptr;
    entryFound_ = false;
    return Return(r_.bReplay ? ERR_OPERATION_DENIED : ERR_OK);
  }
  if (!storeOnlySetting_ && AppGetState(app_, nullptr) == APP_STATE_HALT_ON_BP) {
    DenyLog(61, "Download/OnlineChange denied on <app>%s</app> because halted on breakpoint%s", "");
    Audit(LOG_ERROR, kRefused, "App [%s] Download denied");
    return Return(ERR_OK);
  }
  // Each request starts with a header tag, so handlers are asked for every request that gets this
  // far and not just once per download. A refusal leaves the application in place, unlike a denied
  // operation above.
  EVTPARAM_CmpApp_DownloadCodeBegin begin{app_, r_.bReplay ? 1u : 0u, 0};
  AppPost(EVT_AppDownloadCodeBegin, EVTPARAMID_CmpApp_DownloadCodeBegin, EVTVERSION_CmpApp_DownloadCodeBegin, &begin);
  if (begin.bRefuse) {
    DenyLog(50, "Download denied on <app>%s</app>%s", "");
    Audit(LOG_ERROR, kRefused, "App [%s] Download denied");
    return Return(ERR_OK);
  }
  RTS_UI32 createSetting = AppSetting("Bootproject.CreateOnDownload", 1) != 0 ? 1 : 0;
  // The header's choice counts only with its validity bit. Flags 0x6 switch recording on and 0x2
  // switch it off whatever the setting says; 0x4 alone leaves the setting in force.
  if (flags & kHeaderCreateGiven) createSetting = (flags & kHeaderCreate) ? 1 : 0;
  const RTS_UI32 createOnDownload = AppEffectiveCreateOnDownload(&app_, createSetting, r_.bReplay ? 1 : 0);
  createOnDownload_ = createOnDownload;
  if (!r_.bReplay) {
    if (AppSrvCheckRWClient(app_, r_.rq.ulSessionId, APP_OPERATION_DOWNLOAD, &r_.rq.writer) != ERR_OK) {
      Audit(LOG_ERROR, ERR_APPLICATION_LOCKED, "App [%s] Download failed: no RWClient");
      return Return(ERR_OK);
    }
    if (AppCheckAccessRights(app_->szName, nullptr, USERMGR_RIGHT_EXECUTE, r_.rq.ulSessionId, &r_.rq.writer) !=
        ERR_OK) {
      Audit(LOG_ERROR, kRefused, "App [%s] Download failed: no rights");
      return Return(ERR_OK);
    }
  }

  // The application's operating state, not the login's counter, decides whether this request
  // starts a download. While a download or online change is running, the request is only recorded.
  if (!AppTestOperatingState(app_, APP_OP_STATE_DOWNLOAD | APP_OP_STATE_ONLINE_CHANGE, nullptr)) {
    bool proceed = true;
    // An exception left from earlier would make Healthy refuse every content tag. Online, the
    // program is exited, its boot project deleted and the exception cleared, so that a new
    // download can repair the application; a replay fails instead.
    if (AppTestOperatingState(app_, APP_OP_STATE_EXCEPTION, nullptr)) {
      if (r_.bReplay) {
        error_ = ERR_FAILED;
        proceed = false;
      } else {
        AppExitApplication(app_, APP_STOP_REASON_EXCEPTION, APP_DEFAULT_TIMEOUT);
        AppDeleteBootproject(app_);
        AppClearOperatingState(app_, APP_OP_STATE_EXCEPTION);
      }
    }
    if (proceed) {
      // Drops the errors that Header loaded from the login entry: those belong to an earlier
      // download, and without this reset one failed download would block all later ones of the
      // same login.
      error_ = ERR_OK;
      bootprojectError_ = ERR_OK;
      if (AppTestOperatingState(app_, APP_OP_STATE_PROGRAM_LOADED, nullptr) && !storeOnly_) {
        AppExitApplication(app_, APP_DELETE_REASON_BOOTPROJECT_FAILED, APP_DEFAULT_TIMEOUT);
        if (createOnDownload) AppDeleteBootproject(app_);
      }
      if (!AppTestOperatingState(app_, APP_OP_STATE_EXIT, nullptr)) AppDownloadBegin(app_, 0, createOnDownload);
      else AppClearOperatingState(app_, APP_OP_STATE_EXIT);
      if (!storeOnlySetting_ || r_.bReplay) {
        // The children go with the old code of their parent. Their boot projects are deleted
        // between the exit and the delete, because the loop finds the children by their records,
        // which the last call removes. The loop itself reaches direct children only.
        AppExitChildApplications(app_, APP_DELETE_REASON_DELETE, 0, APP_DEFAULT_TIMEOUT);
        for (APPLICATION* child = AppGetFirstApp(nullptr); child != nullptr; child = AppGetNextApp(child, nullptr))
          if (child->pParent == app_) AppDeleteBootproject(child);
        AppDeleteChildApplications(app_, 0, 0);
      }
      if (storeOnlySetting_) AppSetOperatingState(app_, APP_OP_STATE_CREATED_FOR_DOWNLOAD);
      // The test for an open file keeps a second file from being started. Order matters here:
      // GUIDs, open, create record, then Record for this request, so that a replay meets the
      // create record before the first download request.
      if (!r_.bReplay && createOnDownload && app_->hBootprojectFile == RTS_INVALID_HANDLE) {
        if (guidsGiven_) {
          AppSetCodeGuid(app_, &codeGuid_);
          AppSetDataGuid(app_, &dataGuid_);
        }
        RTS_RESULT opened = AppBootprojectOpen(app_, appSessionId_);
        if (opened == ERR_OK) {
          opened = AppSrvWriteCreateRecord(app_, app_->hBootprojectFile);
          if (opened != ERR_OK) AppBootprojectClose(app_, 1);
        }
        // A failed open or create record is kept here and makes the Record call below do nothing.
        // The download itself goes on without a boot project.
        bootprojectError_ = opened;
      }
      Record();
      AppSetOperatingState(app_, APP_OP_STATE_DOWNLOAD);
    }
  } else {
    Record();
  }
  return Next::kGoOn;
}

// Tag 9: the request's number in the login's download.
DownloadWalk::Next DownloadWalk::Sequence() {
  RTS_UI32 size = 0;
  const RTS_UI8* content = Content(&size);
  bool accepted = false;
  WithEntry([&](APPLICATION_LOGIN_ENTRY& entry) {
    // The number must equal the counter exactly. If the counter is 2, a request numbered 2 is
    // accepted and the counter becomes 3; the same request sent again, or one numbered 4, is
    // refused. A download's first request therefore has number 0.
    if (content != nullptr && size == 4 && U32At(content) == entry.ulDownloadCounter) {
      ++entry.ulDownloadCounter;
      accepted = true;
    }
  });
  if (accepted) return Next::kGoOn;
  w_.U16(APP_TAG_NO_LOGIN, kErrSequence);
  // The error goes into the login entry, so the download stays failed for the following requests
  // too, even if their numbers fit.
  Fail(kErrSequence);
  return Next::kEndWalk;
}

// Tag 1: the area layout. N descriptors and, when the content holds them,
// N retain identifiers; both are read only within the content.
DownloadWalk::Next DownloadWalk::AreaLayout() {
  RTS_UI32 size = 0;
  const RTS_UI8* content = Content(&size);
  // Guarantees that the count and both GUIDs can be read below without further checks.
  if (content == nullptr || size < kLayoutHeaderSize) {
    Audit(LOG_ERROR, ERR_PARAMETER, "App [%s] Download failed");
    return Return(ERR_PARAMETER);
  }
  const RTS_UI16 count = U16At(content);
  RTS_GUID codeGuid, dataGuid;
  memcpy(&codeGuid, content + 12, sizeof codeGuid);
  memcpy(&dataGuid, content + 28, sizeof dataGuid);
  // Computed in 64 bits. Three descriptors end at 44 + 24 = 68 and their identifiers at 80, so a
  // content of 68 to 79 bytes has its descriptors used and its identifiers passed over.
  const RTS_UI64 descriptorsEnd = kLayoutHeaderSize + 8ull * count;
  w_.Begin(kReplyAreas);
  const RTS_UI16 n = count;
  BTagWriterAppendBlob(&r_.rq.writer, &n, sizeof n);
  if (descriptorsEnd > size) {
    // More descriptors than the tag holds: none is read.
    Fail(ERR_PARAMETER);
    // Fills the reply up to 4 bytes, as the count alone takes 2.
    const RTS_UI16 zero = 0;
    BTagWriterAppendBlob(&r_.rq.writer, &zero, sizeof zero);
    w_.End(kReplyAreas);
    return Next::kGoOn;
  }
  std::vector<APP_AREA_DESC> areas(count);
  if (count > 0) memcpy(areas.data(), content + kLayoutHeaderSize, sizeof(APP_AREA_DESC) * count);
  if (descriptorsEnd + 4ull * count <= size) {
    for (RTS_UI16 d = 0; d < count; ++d) {
      const RTS_UI32 identifier = U32At(content + descriptorsEnd + 4ull * d);
      // The index comes from the request and is checked before it is used as a subscript.
      if (areas[d].usIndex < APP_MAX_AREAS) app_->aulRetainIdentifier[areas[d].usIndex] = identifier;
      else Fail(ERR_NO_MEMORY);
    }
  }
  // One result per descriptor, in the request's order. With storeOnly_ nothing is allocated and
  // the client is answered ERR_OK for each of them.
  std::vector<RTS_RESULT> results(count, ERR_OK);
  if (!storeOnly_) {
    const RTS_RESULT allocated =
        AppAllocateAreas(app_, areas.data(), count, &dataGuid, r_.bReplay ? 1 : 0, results.data(),
                         static_cast<RTS_I32>(results.size() * sizeof(RTS_RESULT)));
    error_ = allocated;
  }
  for (RTS_RESULT result : results) {
    // A lack of retain memory is reported to the client as a plain lack of memory; the other
    // results are cut to 16 bits.
    const RTS_UI16 answer = static_cast<RTS_UI16>(result == ERR_NO_RETAIN_MEMORY ? ERR_NO_MEMORY : result);
    BTagWriterAppendBlob(&r_.rq.writer, &answer, sizeof answer);
  }
  // The application takes the GUIDs of the new code only once its areas exist, so a failed
  // allocation does not make it look like the application that was to be loaded.
  if (error_ == ERR_OK && !AppTestOperatingState(app_, APP_OP_STATE_EXCEPTION, nullptr) && !storeOnly_) {
    AppSetCodeGuid(app_, &codeGuid);
    AppSetDataGuid(app_, &dataGuid);
  }
  // The count and the results are 2 bytes each, so an even count leaves the reply 2 bytes short of
  // a multiple of 4: two results give 2 + 4 = 6 bytes and one filler, three give 8 and none.
  if (count % 2 == 0) {
    const RTS_UI16 zero = 0;
    BTagWriterAppendBlob(&r_.rq.writer, &zero, sizeof zero);
  }
  w_.End(kReplyAreas);
  return Next::kGoOn;
}

// Tag 0x82: blocks of bytes for the areas. A block that does not fit its
// area fails the download; nothing of it is copied.
DownloadWalk::Next DownloadWalk::AreaContents() {
  // The reply's result: ERR_FAILED while no block was seen, then the first
  // failure or ERR_OK.
  RTS_RESULT answer = ERR_FAILED;
  bool seen = false;
  RTS_RESULT readerError = ERR_OK;
  BTAG_READER* reader = &r_.rq.reader;
  AppSrvForEachTag(reader, [&](RTS_UI32 id) {
    if (id != kTagBlock) return true;
    APP_AREA_LOCATION location{};
    // Set anew for each block, so the location must come before the bytes inside the same block; a
    // block cannot borrow the place of the one before it.
    bool located = false;
    AppSrvForEachTag(reader, [&](RTS_UI32 child) {
      RTS_UI32 size = 0;
      const RTS_UI8* content = nullptr;
      if (child == kTagBlockLocation) {
        content = Content(&size);
        located = ReadLocation(content, size, &location);
        if (!located) readerError = ERR_BTAG_CONTENT_SIZE;
        return located;
      }
      if (child != kTagBlockBytes) return true;
      content = Content(&size);
      // The content is a u32 length followed by the bytes. The test for 4 comes first so that size
      // - 4 cannot wrap: a content of 20 bytes may state a length of up to 16. Any failure here
      // counts as a malformed request and ends the walk.
      if (content == nullptr || size < 4 || U32At(content) > size - 4 || !located) {
        readerError = ERR_BTAG_CONTENT_SIZE;
        return false;
      }
      const RTS_UI32 length = U32At(content);
      if (storeOnly_) {
        if (!seen) answer = ERR_OK;
        seen = true;
        return true;
      }
      void* base = nullptr;
      RTS_UI32 areaSize = 0;
      const RTS_RESULT lookup = AppGetAreaPointerAndSize(app_, location.usArea, &base, &areaSize);
      RTS_RESULT result = lookup;
      // The sum is formed in 64 bits: offset 0xFFFFFFF0 with length 0x20 would wrap to 0x10 in 32
      // bits and seem to fit. An offset plus length equal to the area's size is still allowed.
      if (lookup == ERR_OK && static_cast<RTS_UI64>(location.ulOffset) + length > areaSize) result = ERR_OUT_OF_LIMITS;
      // Takes the first block's result and then changes only while the answer is still ERR_OK, so
      // a good block after a bad one does not hide the failure.
      if (!seen || answer == ERR_OK) answer = result;
      seen = true;
      // Once the download has failed, even blocks that fit are no longer copied, though each is
      // still checked for the answer.
      if (result == ERR_OK && error_ == ERR_OK)
        memcpy(static_cast<RTS_UI8*>(base) + location.ulOffset, content + 4, length);
      else Fail(result);
      return true;
    });
    return readerError == ERR_OK;
  });
  // A malformed block replaces the answer of the blocks before it. The reply is still written,
  // then the walk ends, as the rest of the request can no longer be relied on to be in step.
  if (readerError != ERR_OK) {
    answer = readerError;
    error_ = ERR_FAILED;
  }
  const RTS_UI16 words[2] = {static_cast<RTS_UI16>(answer), 0};
  w_.Blob(kReplyContents, words, sizeof words);
  return readerError != ERR_OK ? Next::kEndWalk : Next::kGoOn;
}

// Tag 0x85: the external references. Each group names the slot (area and
// offset, with room for a function pointer) and a runtime function or a
// system application whose address the slot receives.
DownloadWalk::Next DownloadWalk::Externals() {
  BTAG_READER* reader = &r_.rq.reader;
  RTS_RESULT readerError = ERR_OK;
  w_.Begin(kTagExternals);
  bool returnNow = false;
  AppSrvForEachTag(reader, [&](RTS_UI32 id) {
    if (id != kTagExternal) return true;
    // Kept per group. The descriptor has to precede the name it belongs to; a name without one
    // marks the group as failed.
    bool described = false, failed = false;
    RTS_UI32 area = 0, offset = 0, signature = 0, reference = 0, version = 0;
    AppSrvForEachTag(reader, [&](RTS_UI32 child) {
      RTS_UI32 size = 0;
      const RTS_UI8* content = Content(&size);
      if (child == kTagExternalDescriptor) {
        if (content == nullptr || size < kExternalDescriptorSize) {
          readerError = ERR_BTAG_CONTENT_SIZE;
          return false;
        }
        area = U16At(content);
        offset = U32At(content + 2);
        signature = U32At(content + 6);
        reference = U32At(content + 10);
        version = U32At(content + 14);
        described = true;
        return true;
      }
      if (child != kTagExternalFunction && child != kTagExternalSystemApp) return true;
      const std::string name = SrvText(content, size);
      if (!described) {
        failed = true;
        return true;
      }
      // Null when the slot does not have room for a whole pointer in its area. Both branches below
      // test it before writing.
      RTS_UI8* slot = Place(app_, area, offset, sizeof(void*));
      if (child == kTagExternalFunction) {
        if (storeOnly_) return true;
        RTS_VOID_FCTPTR function = nullptr;
        RTS_UI32 implSignature = 0, implVersion = 0;
        RTS_RESULT result =
            AppResolveFunction(name.c_str(), &function, signature, version, &implSignature, &implVersion);
        if (result != ERR_OK) {
          LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR, result, 12,
                 "Could not link external function <extref>%s</extref>", name.c_str());
          if (result == ERR_APP_SIGNATURE_MISMATCH)
            LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR, result, 21,
                   "Signature mismatch: <sign_req>0x%x</sign_req> != <sign_impl>0x%x</sign_impl>", signature,
                   implSignature);
          if (result == ERR_APP_VERSION_MISMATCH)
            LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR, result, 20,
                   "Version mismatch: <version_req>0x%x</version_req> != <version_impl>0x%x</version_impl>", version,
                   implVersion);
          function = reinterpret_cast<RTS_VOID_FCTPTR>(AppSrvUnresolvedExternal);
          failed = true;
        }
        if (slot != nullptr) {
          // Copied bytewise because the offset comes from the request and need not be aligned for
          // a pointer.
          memcpy(slot, &function, sizeof function);
        } else {
          LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR, ERR_OK, 13,
                 "Invalid function area of function <extref>%s</extref>", name.c_str());
          failed = true;
          if (result == ERR_OK) result = ERR_PARAMETER;
        }
        // The reference value is returned unchanged so that the client can match the error to its
        // own entry. Other errors take two words (8 bytes); a signature or version mismatch takes
        // four, adding the requested and the implemented value.
        if (result != ERR_OK) {
          RTS_UI32 words[4] = {reference, static_cast<RTS_UI32>(result), 0, 0};
          RTS_UI32 count = 2;
          if (result == ERR_APP_SIGNATURE_MISMATCH) {
            words[2] = signature;
            words[3] = implSignature;
            count = 4;
          } else if (result == ERR_APP_VERSION_MISMATCH) {
            words[2] = version;
            words[3] = implVersion;
            count = 4;
          }
          w_.Blob(kReplyExternalFunction, words, count * 4);
        }
        return true;
      }
      // A system application: the base of its area 0 plus its export table's
      // offset, which must lie inside that area.
      RTS_RESULT result = ERR_OK;
      APPLICATION* system = AppFindApplicationByName(name.c_str(), nullptr);
      // An offset of -1 is what End stores for an application without an export table. The room of
      // 1 byte proves only that the table starts inside the area.
      RTS_UI8* table = system != nullptr && system->iExportTableOffset >= 0
                           ? Place(system, 0, static_cast<RTS_UI32>(system->iExportTableOffset), 1)
                           : nullptr;
      if (table != nullptr && slot != nullptr) {
        memcpy(slot, &table, sizeof table);
      } else {
        LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR, ERR_OK, 13, "Invalid system application link <extref>%s</extref>",
               name.c_str());
        failed = true;
        result = ERR_APP_UNRESOLVED_EXTERNAL;
      }
      if (result != ERR_OK) {
        const RTS_UI32 words[2] = {reference, static_cast<RTS_UI32>(result)};
        w_.Blob(kReplyExternalSystemApp, words, sizeof words);
      }
      return true;
    });
    if (readerError != ERR_OK) failed = true;
    if (failed) {
      // The exception makes Healthy false for the tags after this one. Online, error_ stays as it
      // is and the loop goes on to the next group, so the client learns of all its unresolved
      // references in one reply; a replay has nobody to tell and stops at the first failed group.
      AppException(app_, RTSEXCPT_UNRESOLVED_EXTREFS);
      AppClearOperatingState(app_, APP_OP_STATE_DOWNLOAD);
      if (r_.bReplay) Fail(ERR_FAILED);
    }
    if (!r_.bReplay) {
      // Online, every group is answered: the reader's error for a malformed one, 1 for a failed
      // link, 0 for success.
      const RTS_UI16 flag = static_cast<RTS_UI16>(readerError != ERR_OK ? readerError : failed ? 1 : 0);
      w_.U16(kReplyExternalGroup, flag);
    }
    if (r_.bReplay && error_ != ERR_OK) {
      Audit(LOG_ERROR, error_, "App [%s] Download failed: unresolved externals");
      returnNow = true;
      return false;
    }
    return readerError == ERR_OK;
  });
  BTagWriterAppendFillBytes(&r_.rq.writer, 0, BTAG_ALIGN_4);
  w_.End(kTagExternals);
  // Acted on only after the reply tag has been closed, since leaving from inside the loop would
  // leave it open.
  if (returnNow) return Return(error_);
  if (readerError != ERR_OK) {
    Fail(readerError);
    return Next::kEndWalk;
  }
  return Next::kGoOn;
}

// Tag 0x87: the application information texts, each read only within its
// tag.
DownloadWalk::Next DownloadWalk::Information() {
  RTS_RESULT result = ERR_OK;
  AppSrvForEachTag(&r_.rq.reader, [&](RTS_UI32 id) {
    RTS_UI32 size = 0;
    const RTS_UI8* content = Content(&size);
    if (id == kTagInfoNumber) {
      if (content != nullptr && size >= 4) app_->ulInformation3 = U32At(content);
      return true;
    }
    // The slots do not follow the order of the ids: 1, 4, 2, 5 and 6 fill the array from 0 to 4,
    // while 8 has a field of its own. Other ids are passed over.
    char** slot = id == 1   ? &app_->apszInformation[0]
                  : id == 4 ? &app_->apszInformation[1]
                  : id == 2 ? &app_->apszInformation[2]
                  : id == 5 ? &app_->apszInformation[3]
                  : id == 6 ? &app_->apszInformation[4]
                  : id == 8 ? &app_->pszInformation8
                            : nullptr;
    if (slot == nullptr || content == nullptr) return true;
    const std::string text = SrvText(content, size);
    // An unchanged text keeps its memory block, so pointers to it stay valid; a changed one gets a
    // new block and the old one is freed.
    if (*slot != nullptr && text == *slot) return true;
    if (*slot != nullptr) SysMemFreeData(APP_COMPONENT_NAME, *slot);
    constexpr size_t kMinTextBlock = 256;
    // A text of 20 characters still gets 256 bytes, one of 300 gets 301 with its terminator.
    const size_t blockSize = text.size() + 1 > kMinTextBlock ? text.size() + 1 : kMinTextBlock;
    *slot = static_cast<char*>(SysMemAllocData(APP_COMPONENT_NAME, static_cast<RTS_SIZE>(blockSize), nullptr));
    if (*slot == nullptr) {
      // The slot is null now, as the old text was freed above. The error goes into the reply alone
      // and does not fail the download, and the remaining texts are still read.
      result = ERR_NO_MEMORY;
      return true;
    }
    memcpy(*slot, text.c_str(), text.size() + 1);
    return true;
  });
  w_.Begin(kTagInformation).U16(kReplyResult, result).End(kTagInformation);
  return Next::kGoOn;
}

// Tag 0x88: property accessors, each at an address of the application's
// code areas.
DownloadWalk::Next DownloadWalk::Properties() {
  RTS_RESULT result = ERR_OK;
  PF_APP_PROPERTY_ACCESSOR accessors[4] = {};
  static const char* const kNames[4] = {"GetBooleanProperty", "GetTextProperty", "GetNumberProperty",
                                        "GetVersionProperty"};
  // Both outlive the tag that sets them: a descriptor applies to the names that follow it, until
  // the next descriptor replaces it.
  RTS_UI8* address = nullptr;
  const RTS_UI8* descriptor = nullptr;
  AppSrvForEachTag(&r_.rq.reader, [&](RTS_UI32 id) {
    RTS_UI32 size = 0;
    const RTS_UI8* content = Content(&size);
    if (id == kTagPropertyDescriptor) {
      if (content == nullptr || size < kExternalDescriptorSize) {
        result = ERR_BTAG_CONTENT_SIZE;
        return false;
      }
      descriptor = content;
      const RTS_UI32 area = U16At(content);
      address = Place(app_, area, U32At(content + 2), 1);
      // Place has already bounded the area index, so it can serve as a subscript here. An address
      // outside a code area is dropped, since an accessor is later called as a function.
      if (address != nullptr && !(app_->ausAreaType[area] & APP_AREA_TYPE_CODE)) address = nullptr;
      if (address == nullptr) result = ERR_PARAMETER;
      return true;
    }
    if (id != kTagPropertyName || content == nullptr) return true;
    const std::string name = SrvText(content, size);
    for (int i = 0; i < 4; ++i) {
      if (CMUtlStrICmp(name.c_str(), kNames[i]) != 0) continue;
      if (address != nullptr) accessors[i] = reinterpret_cast<PF_APP_PROPERTY_ACCESSOR>(address);
      return true;
    }
    // Names other than the four known ones are offered to other components. The pointers passed
    // refer to the request and to a local string, so they are valid only while the event is being
    // handled.
    if (descriptor != nullptr) {
      EVTPARAM_CmpApp_PropertyAccessor param{app_, descriptor - 2, name.c_str()};
      AppPost(EVT_AppDownloadExtensionDone, EVTPARAMID_CmpApp_PropertyAccessor, EVTVERSION_CmpApp_PropertyAccessor,
              &param);
    }
    return true;
  });
  const bool readerFailed = result == ERR_BTAG_CONTENT_SIZE;
  // Called even when some or all accessors are null, so accessors of an earlier download do not
  // survive into this one.
  const RTS_RESULT registered =
      AppRegisterPropertyFunctions(app_, accessors[0], accessors[1], accessors[2], accessors[3]);
  if (result == ERR_OK) result = registered;
  if (result != ERR_OK) Fail(result);
  w_.Begin(kTagProperties).U16(kReplyResult, result).End(kTagProperties);
  return readerFailed ? Next::kEndWalk : Next::kGoOn;
}

// Tags 0x89 and their kin: handed to other components through an event.
DownloadWalk::Next DownloadWalk::Extension(RTS_UI32 ulTagId) {
  // Handlers read from the walk's own reader. Restoring it puts the walk back at this tag however
  // far they went, so Run's bookkeeping of the depth holds.
  const BTAG_READER saved = r_.rq.reader;
  EVTPARAM_CmpApp_DownloadExtension param{app_,          r_.rq.ulChannelId, ulTagId, r_.pHeader,
                                          &r_.rq.reader, &r_.rq.writer,     ERR_OK};
  AppPost(EVT_AppDownloadExtension, EVTPARAMID_CmpApp_DownloadExtension, EVTVERSION_CmpApp_DownloadExtension, &param);
  r_.rq.reader = saved;
  if (param.Result != ERR_OK) Fail(param.Result);
  return Next::kGoOn;
}

// Tag 0xB0: C modules cannot be integrated yet; the tag fails as a failed
// integration does.
DownloadWalk::Next DownloadWalk::CModules() {
  if (!r_.bReplay && AppCheckAccessRights(app_->szName, APP_USERMGR_OBJECT_CMODULES, USERMGR_RIGHT_WRITE,
                                          r_.rq.ulSessionId, &r_.rq.writer) != ERR_OK) {
    Audit(LOG_ERROR, kRefused, "App [%s] Download failed: no rights");
    return Return(ERR_OK);
  }
  // Modules of the former program are unloaded before the tag is answered as failed. The Fail
  // below then keeps Healthy false, so the end tag takes its failure path.
  AppUnloadCModules(app_, APP_STOP_REASON_RESET);
  Fail(ERR_APP_CMODULE_INTEGRATION);
  w_.Begin(kTagCModules).U16(kReplyResult, error_).End(kTagCModules);
  return Next::kGoOn;
}

// Tag 0x86: the end of the download. Its locations are checked against the
// areas before anything is stored or called.
DownloadWalk::Next DownloadWalk::End() {
  // Reached when an earlier end tag in the same request has already deleted the application.
  if (app_ == nullptr) {
    Audit(LOG_ERROR, ERR_FAILED, "App [%s] Download failed");
    return Return(ERR_FAILED);
  }
  BTagWriterStartTag(&r_.rq.writer, kReplyEnd, BTAG_ALIGN_4_2, 0);
  APPLICATION* parent = app_->pParent;
  // A child without a loaded program takes over its parent's exception. It runs once before the
  // checks, so the download then ends as failed, and once more after AppDownloadDone, which may
  // have changed the states.
  auto inheritParentException = [&] {
    if (parent != nullptr && AppTestOperatingState(parent, APP_OP_STATE_EXCEPTION, nullptr) &&
        !AppTestOperatingState(app_, APP_OP_STATE_PROGRAM_LOADED, nullptr))
      AppException(app_, parent->ulExceptionCode);
  };
  inheritParentException();

  RTS_RESULT result = ERR_OK;
  bool failedEnd = !Healthy();
  if (!failedEnd) {
    APP_AREA_LOCATION locations[APP_NUM_CODE_LOCATIONS] = {};
    // Zero-initialised, so a location whose tag is missing stays marked as not present.
    APP_AREA_LOCATION exportTable{}, segmentTable{}, information{}, location71{}, persistent{};
    RTS_UI32 value66 = 0, value67 = 0, value73 = kDefaultValue73, flags = 0;
    bool flagsGiven = false, crcGiven = false;
    RTS_UI32 crc = 0;
    RTS_UI32 previous[APP_MAX_AREAS] = {};
    bool previousGiven = false;
    RTS_UI32 nextPrevious = 0;
    RTS_RESULT bad = ERR_OK;
    // The room each location needs for the word it holds or receives.
    struct Slot {
      RTS_UI32 tag;
      APP_AREA_LOCATION* target;
      RTS_UI32 room;
    };
    // Ties each location tag to its target and to the bytes that must lie in the area from there
    // on. A new location tag needs just a line here; the loop below does the reading and checking
    // for it.
    const Slot slots[] = {
        {kTagEndRelocate, &locations[APP_LOCATION_RELOCATE], sizeof(void*)},
        {kTagEndCodeInit, &locations[APP_LOCATION_CODE_INIT], sizeof(void*)},
        {kTagEndGlobalInit, &locations[APP_LOCATION_GLOBAL_INIT], sizeof(void*)},
        {kTagEndGlobalExit, &locations[APP_LOCATION_GLOBAL_EXIT], sizeof(void*)},
        {kTagEndDownloadPou, &locations[APP_LOCATION_DOWNLOAD_POU], sizeof(void*)},
        {kTagEndRuntimeVersion, &locations[APP_LOCATION_RUNTIME_VERSION], sizeof(IEC_RUNTIME_VERSION)},
        {kTagEndOcBefore, &locations[APP_LOCATION_OC_CONCURRENT_BEFORE], sizeof(void*)},
        {kTagEndOcAfter, &locations[APP_LOCATION_OC_CONCURRENT_AFTER], sizeof(void*)},
        {kTagEndOc2Repeatable, &locations[APP_LOCATION_OC2_REPEATABLE], sizeof(void*)},
        {kTagEndExportTable, &exportTable, sizeof(void*)},
        {kTagEndSegmentTable, &segmentTable, sizeof(APP_SEGMENT_TABLE)},
        {kTagEndInformationBlock, &information, sizeof(RTS_UI32)},
        {kTagEndLocation71, &location71, sizeof(RTS_UI32)},
        {kTagEndPersistent, &persistent, 1},
    };
    AppSrvForEachTag(&r_.rq.reader, [&](RTS_UI32 id) {
      if (id & 0x80) return true;  // parents are passed over
      RTS_UI32 size = 0;
      // Writable because the CRC field is overwritten in the request buffer itself.
      RTS_UI8* content = const_cast<RTS_UI8*>(Content(&size));
      for (const Slot& slot : slots) {
        if (slot.tag != id) continue;
        // A tag that is there but too short, or that points outside its area, fails the whole end;
        // leaving the tag out is allowed.
        if (!ReadLocation(content, size, slot.target) ||
            Place(app_, slot.target->usArea, slot.target->ulOffset, slot.room) == nullptr)
          bad = ERR_PARAMETER;
        return true;
      }
      if (content == nullptr || size < 4) {
        // For these ids a short content is an error, while an unknown id is passed over so that
        // newer requests can carry more tags.
        if (id == kTagEndValue66 || id == kTagEndValue67 || id == kTagEndValue73 || id == kTagEndFlags ||
            id == kTagEndCrc || id == kTagEndPreviousBase)
          bad = ERR_PARAMETER;
        return true;
      }
      switch (id) {
        case kTagEndValue66:
          value66 = U32At(content);
          break;
        case kTagEndValue67:
          value67 = U32At(content);
          break;
        case kTagEndValue73:
          value73 = U32At(content);
          break;
        case kTagEndFlags:
          flags = U32At(content);
          flagsGiven = true;
          break;
        case kTagEndCrc:
          // Taken as 0 for the download's CRC, which covers the request.
          crc = U32At(content);
          // The sender's CRC cannot cover its own value. The zeros also stay in the buffer for
          // Run's CRC update. Header has recorded the request before this point, so the boot
          // project keeps the real value.
          memset(content, 0, 4);
          crcGiven = true;
          break;
        case kTagEndPreviousBase: {
          // The index is optional. If one entry names index 3, the next without an index goes to
          // 4; a list without any starts at 0.
          const RTS_UI32 index = size >= 8 ? U32At(content + 4) : nextPrevious;
          if (index >= APP_MAX_AREAS) {
            bad = ERR_PARAMETER;
            break;
          }
          previous[index] = U32At(content);
          previousGiven = true;
          nextPrevious = index + 1;
          break;
        }
        default:
          break;
      }
      return true;
    });
    if (crcGiven) {
      RTS_UI32 running = 0;
      const RTS_UI8* whole = r_.rq.reader.pData;
      const RTS_UI32 wholeSize = r_.rq.reader.ulDataSize;
      WithEntry([&](APPLICATION_LOGIN_ENTRY& entry) {
        // The entry's CRC covers the earlier requests only, as Run adds the current one after the
        // walk. So this request is included here on a copy of the value and is not counted twice.
        running = CRC32Finish2(CRC32Update2(entry.ulDownloadCrc, whole, wholeSize));
      });
      // The comparison decides only for signed downloads, and for those a missing CRC is as bad as
      // a wrong one.
      if (running != crc && (securityFlags_ & kSecuritySigned)) bad = ERR_SIGNATURE_MISMATCH;
    } else if (securityFlags_ & kSecuritySigned) {
      bad = ERR_SIGNATURE_MISMATCH;
    }
    // Up to here the values sit in locals. A bad one therefore fails the download before the
    // application's fields are changed or its code is called.
    if (bad != ERR_OK) {
      Fail(bad);
      failedEnd = true;
    } else {
      app_->ulDownloadTag66 = value66;
      app_->ulDownloadTag73 = value73;
      app_->ulDownloadTag67 = value67;
      app_->SegmentTable = segmentTable;
      app_->InformationBlock = information;
      app_->Location71 = location71;
      app_->Location74 = persistent;
      if (flagsGiven) app_->ulApplicationFlags |= flags & kEndFlagsCopied;
      result = AppDownloadDone(app_, locations, 0, r_.bReplay ? 1 : 0, previousGiven ? previous : nullptr);
      const bool recording = !r_.bReplay && createOnDownload_;
      if (recording) {
        // The second argument is 1 when a record was lost and 0 when the file is complete. The
        // file is closed before the application is registered for booting below.
        const RTS_RESULT closed = AppBootprojectClose(app_, bootprojectError_ != ERR_OK ? 1 : 0);
        if (closed != ERR_OK && bootprojectError_ == ERR_OK) bootprojectError_ = closed;
      }
      if (exportTable.bPresent) {
        app_->ulApplicationFlags |= APP_FLAG_EXPORT_TABLE;
        // Externals of other applications add this offset to the base of area 0; the -1 in the
        // other branch tells them that there is no table.
        app_->iExportTableOffset = static_cast<RTS_I32>(exportTable.ulOffset);
      } else {
        app_->iExportTableOffset = -1;
      }
      AppClearOperatingState(app_, APP_OP_STATE_CREATED_FOR_DOWNLOAD);
      // The application is entered as a boot application only after complete records, a clean
      // close and a successful initialisation. If the entry fails, that becomes the boot-project
      // error and is handled just below.
      if (recording && bootprojectError_ == ERR_OK && result == ERR_OK) {
        if (AppRegisterBootApplication(app_->szName) == ERR_OK) {
          EVTPARAM_CmpApp param{app_};
          AppPost(EVT_AppDownloadService, EVTPARAMID_CmpApp, EVTVERSION_CmpApp, &param);
        } else {
          bootprojectError_ = ERR_FAILED;
        }
      }
      // The code itself is installed at this point; the helper's return value decides what the
      // client hears about the missing boot project.
      if (createOnDownload_ && bootprojectError_ != ERR_OK && result == ERR_OK) {
        result = AppSrvBootprojectCreationFailed(app_, bootprojectError_);
      }
      inheritParentException();
    }
  }
  bool deleteApp = false;
  if (failedEnd) {
    if (error_ != ERR_OK)
      LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR, error_, 68, "Download failed: Application=<app>%s</app>",
             app_->szName);
    // An unfinished file is closed before the delete. A replay leaves the boot project alone, as
    // it is the source it is being read from.
    if (!r_.bReplay) {
      AppBootprojectClose(app_, 1);
      if (createOnDownload_) AppDeleteBootproject(app_);
    }
    // An application in exception is kept so that its state can still be seen; any other failed
    // one is deleted as it holds half a download. The state is read here, but the delete waits
    // until the reply has been completed.
    deleteApp = !AppTestOperatingState(app_, APP_OP_STATE_EXCEPTION, nullptr);
    AppClearOperatingState(app_, APP_OP_STATE_DOWNLOAD | APP_OP_STATE_ONLINE_CHANGE);
    result = ERR_EXCEPTION;
  }
  // The next download of this login counts its requests from 0 again.
  WithEntry([&](APPLICATION_LOGIN_ENTRY& entry) { entry.ulDownloadCounter = 0; });
  const RTS_UI16 answer = static_cast<RTS_UI16>(result);
  BTagWriterAppendBlob(&r_.rq.writer, &answer, sizeof answer);
  BTagWriterAppendFillBytes(&r_.rq.writer, 0, BTAG_ALIGN_4);
  w_.End(kReplyEnd);
  if (deleteApp) {
    // The state is stored while the entry can still be found. The members are cleared after the
    // delete, so the calls in Run that follow do nothing.
    StoreEntry();
    AppDeleteApplication(app_, APP_DELETE_REASON_DELETE);
    app_ = nullptr;
    entryFound_ = false;
  }
  return Next::kGoOn;
}

// The per-login state back into the entry.
void DownloadWalk::StoreEntry() {
  WithEntry([&](APPLICATION_LOGIN_ENTRY& entry) {
    entry.ulDownloadError = static_cast<RTS_UI32>(error_);
    entry.ulBootprojectError = static_cast<RTS_UI32>(bootprojectError_);
  });
}

RTS_RESULT DownloadWalk::Run() {
  storeOnlySetting_ = AppSetting("Bootproject.StoreOnlyOnDownload", 0) != 0;
  // A replay installs the code even with the setting on; otherwise a download that was only stored
  // would never run.
  storeOnly_ = storeOnlySetting_ && !r_.bReplay;
  const bool runInFlash = AppSetting("Bootproject.RunInFlash", 0) != 0;
  if (g_app.bSafeMode) {
    w_.U16(kReplyRefused, ERR_OPERATION_DENIED);
    Audit(LOG_ERROR, ERR_OPERATION_DENIED, "App [%s] Download failed: safe mode");
    return ERR_OPERATION_DENIED;
  }
  RTS_UI8* content = r_.rq.reader.pData;
  RTS_UI32 size = r_.rq.reader.ulDataSize;
  // Taken before the container check can replace content and size, so the boot project records the
  // request in the form in which it came and a replay passes the same check again.
  received_ = content;
  receivedSize_ = size;
  SERVICE_BUFFER copy{r_.rq.writer.pBase, r_.rq.writer.ulCapacity};
  RTS_HANDLE signer = RTS_INVALID_HANDLE;
  const RTS_RESULT verified = AppSrvDownloadDecryptVerify(r_.pHeader, content, size, &copy, r_.bReplay ? 1 : 0,
                                                          &securityFlags_, &signer, &content, &size);
  if (verified != ERR_OK) {
    w_.U16(kReplyRefused, verified);
    Audit(LOG_ERROR, verified, "App [%s] Download failed");
    return verified;
  }
  BTagReaderInit(&r_.rq.reader, content, size);

  RTS_UI32 index = 0;
  RTS_UI32 id = 0;
  RTS_RESULT read = ERR_OK;
  bool returned = false;
  while (SrvReaderEnter(&r_.rq.reader, &id, &read)) {
    // The depth with this tag open. Handlers may stop in the middle of a child, and the end of the
    // loop uses this value to get back.
    const RTS_I32 depth = r_.rq.reader.iDepth;
    Next next = Next::kGoOn;
    if (id == kTagContainer) {
      w_.U16(kReplyRefused, ERR_UNAVAILABLE);
      next = Next::kEndWalk;
    } else if (index == 0 && id != kTagHeader) {
      w_.U16(kReplyRefused, ERR_APP_NOT_LOGGED_IN);
      next = Next::kEndWalk;
    } else if (index == 1 && id != kTagSequence && (securityFlags_ & kSecuritySigned)) {
      w_.U16(kReplyRefused, kErrSequence);
      Fail(kErrSequence);
      next = Next::kEndWalk;
    } else if (runInFlash) {
      w_.U16(kReplyRefused, ERR_APP_NOT_LOGGED_IN);
      next = Next::kEndWalk;
    } else if (id == kTagHeader) {
      // A second header in the same request is passed over, so a request cannot change its login
      // halfway.
      next = index == 0 ? Header() : Next::kGoOn;
    } else if (id == kTagSequence) {
      next = Sequence();
    } else if ((id & 0xFF) == kTagExtension) {
      next = Extension(id);
    } else if (id == kTagEnd) {
      next = End();
    } else if (Healthy()) {
      switch (id) {
        case kTagAreaLayout:
          next = AreaLayout();
          break;
        case kTagAreaContents:
          next = AreaContents();
          break;
        case kTagExternals:
          next = Externals();
          break;
        case kTagInformation:
          next = Information();
          break;
        case kTagProperties:
          next = Properties();
          break;
        case kTagCModules:
          next = CModules();
          break;
        case kTagIgnored:
        default:
          break;
      }
    }
    ++index;
    if (next == Next::kReturn) {
      returned = true;
      break;
    }
    if (next == Next::kEndWalk) break;
    // Leaves what the handler left open, then the tag itself. If the tag was entered at depth 1
    // and the handler stopped at depth 3, this loop goes back to 1 and the next line to 0, ready
    // for the next top-level tag.
    while (r_.rq.reader.iDepth > depth && SrvReaderLeave(&r_.rq.reader) == ERR_OK) {
    }
    if (r_.rq.reader.iDepth == depth && SrvReaderLeave(&r_.rq.reader) != ERR_OK) break;
  }
  if (returned) {
    StoreEntry();
    return result_;
  }
  // Adds the whole request to the login's running CRC, which the end tag of a later request
  // compares. After an end tag the value no longer matters, as the first request of the next
  // download starts it anew.
  WithEntry(
      [&](APPLICATION_LOGIN_ENTRY& entry) { entry.ulDownloadCrc = CRC32Update2(entry.ulDownloadCrc, content, size); });
  StoreEntry();
  // End has deleted the application and already answered the client, and the audit below needs its
  // name and GUIDs.
  if (app_ == nullptr) return ERR_OK;
  if (!r_.bReplay || error_ == ERR_OK) {
    char text[96];
    // The doubled percent sign comes out as a single one, so the text keeps a %s that Audit fills
    // with the application's name; only the number is put in here.
    CMUtlsnprintf(text, sizeof text, "App [%%s] Download successful, create bootproject: %d",
                  static_cast<int>(createOnDownload_));
    Audit(LOG_INFO, ERR_OK, text);
    char code[40] = {}, data[40] = {}, guids[128] = {};
    CMUtlGUIDToString(&app_->CodeGuid, code, sizeof code);
    CMUtlGUIDToString(&app_->DataGuid, data, sizeof data);
    CMUtlsnprintf(guids, sizeof guids, "App CodeGUID: %s, DataGUID: %s", code, data);
    AuditTrailAdd(r_.rq.ulSessionId, CMPID_CmpApp, LOG_INFO, ERR_OK, 0, "%s", guids);
    return ERR_OK;
  }
  // Reached by a replay alone, which has no client reading reply tags and so gets the error as the
  // routine's result.
  Audit(LOG_ERROR, error_, "App [%s] Download failed");
  return error_;
}

}  // namespace

// Service APP_SRV_DOWNLOAD (and APP_SRV_DOWNLOAD_2): one request of a
// download.
RTS_RESULT AppSrvDownload(AppSrvRequest& r) {
  DownloadWalk walk(r);
  return walk.Run();
}

extern "C" {

// The least form of the container check: signed and encrypted downloads
// come with the security subsystem. A request without a container passes
// unchanged; one with a container is refused, as no certificate can
// decrypt it yet.
RTS_RESULT AppSrvDownloadDecryptVerify(const SERVICE_HEADER* /*pHeader*/, RTS_UI8* pbyContent, RTS_UI32 ulContentSize,
                                       SERVICE_BUFFER* pReplyCopy, RTS_UI32 /*bReplay*/, RTS_UI32* pulSecurityFlags,
                                       RTS_HANDLE* phSigner, RTS_UI8** ppbyContent, RTS_UI32* pulSize) {
  // The outputs are set before the first return, so they are defined after a refusal too, and any
  // of them may be null. With the flags at 0, the walk's branches for signed and encrypted
  // downloads are not taken.
  if (pulSecurityFlags != nullptr) *pulSecurityFlags = 0;
  if (phSigner != nullptr) *phSigner = RTS_INVALID_HANDLE;
  if (pReplyCopy != nullptr) pReplyCopy->ulSize = 0;
  if (ppbyContent != nullptr) *ppbyContent = pbyContent;
  if (pulSize != nullptr) *pulSize = ulContentSize;
  BTAG_READER reader;
  // Content that cannot be read as tags is not refused here; it is left to the walk.
  if (BTagReaderInit(&reader, pbyContent, ulContentSize) != ERR_OK) return ERR_OK;
  RTS_UI32 id = 0;
  RTS_RESULT result = ERR_OK;
  // Looks at the first tag only. A container further on is refused by the walk itself.
  if (SrvReaderEnter(&reader, &id, &result) && id == kTagContainer) return ERR_APP_NO_DECRYPTION_CERTIFICATE;
  return ERR_OK;
}

}  // extern "C"
