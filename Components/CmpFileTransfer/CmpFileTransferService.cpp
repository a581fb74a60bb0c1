// The file transfer service (service group SG_FILE_TRANSFER): requests are
// lists of data tags read in any order (a tag given twice: the last one
// counts, except the two names of a file rename, read in order).
#include <string.h>

#include <algorithm>
#include <vector>

#include "CMUtils.h"
#include "CmpChecksum.h"
#include "CmpFileTransferInternal.h"
#include "CmpLog.h"
#include "CmpSrv.h"
#include "CmpUserMgr.h"
#include "SysFile.h"
#include "SysSem.h"

namespace {

// Tags of the requests.
constexpr RTS_UI32 kTagName = 1;
// Two 32-bit words whose meaning depends on the service: a download start reads CRC and expected
// size, an upload resume reads the CRC so far and the offset to continue at, and a file info
// request reads the second word as the byte count for the CRC.
constexpr RTS_UI32 kTagCrcSize = 2;
constexpr RTS_UI32 kTagHandle = 3;  // reply of a start
constexpr RTS_UI32 kTagNotificationKind = 4;
constexpr RTS_UI32 kTagData = 5;   // download data {handle, bytes}; upload data request {handle, abort}, reply chunk
constexpr RTS_UI32 kTagCount = 6;  // u32 bytes in kTagData
constexpr RTS_UI32 kTagLastChunk = 7;  // upload reply: the last chunk; end and cancel: the handle
constexpr RTS_UI32 kTagEndHandle = 7;
constexpr RTS_UI32 kTagResult8 = 8;
constexpr RTS_UI32 kTagDirName = 11;
constexpr RTS_UI32 kTagListHandle = 12;
constexpr RTS_UI32 kTagNotificationText = 14;
constexpr RTS_UI32 kTagCrcMode = 16;
// Tags of the replies.
constexpr RTS_UI32 kTagInfo = 129;
constexpr RTS_UI32 kTagTransfer = 132;
constexpr RTS_UI32 kTagListing = 141;
constexpr RTS_UI32 kTagEntry = 144;
constexpr RTS_UI32 kTagEntryName = 14;
constexpr RTS_UI32 kTagEntryInfo = 15;
constexpr RTS_UI32 kTagEntryFlags = 17;
constexpr RTS_UI32 kTagContinue = 31;

// Start replies carry this value instead of a handle whenever their result is not ERR_OK.
constexpr RTS_UI32 kInvalidHandle = 0xFFFFFFFFu;
// A name is served when its temporary and backup forms fit FT_MAX_NAME
// bytes with their terminator.
constexpr size_t kMaxTransferName = FT_MAX_NAME - 1 - (sizeof(FT_TEMPORARY_SUFFIX) - 1);
// Room a directory entry needs before it is written, and room kept behind
// the entries of a reply for the continuation handle and the result.
constexpr RTS_UI32 kEntryRoom = 49;
constexpr RTS_UI32 kTrailerRoom = 32;
constexpr RTS_UI32 kUploadChunkRoom = 11;
// Rights on the file objects.
constexpr USERMGR_RIGHTS kRead = USERMGR_RIGHT_READ;
constexpr USERMGR_RIGHTS kWriteExecute = USERMGR_RIGHT_WRITE | USERMGR_RIGHT_EXECUTE;
constexpr USERMGR_RIGHTS kWrite = USERMGR_RIGHT_WRITE;
// Entry flags of a listing.
constexpr RTS_UI32 kEntryPlaceholder = 0x1u;
constexpr RTS_UI32 kEntryPlaceholderInside = 0x2u;
// Log ids of the denials.
constexpr RTS_UI32 kDeniedErrorId = 1;
constexpr RTS_UI32 kPlaceholderInfoId = 7;
constexpr RTS_UI32 kMaxNotificationKind = 15;

constexpr const char* kService = "File transfer";

// Pairs the open request with the raw reply buffer, because ServerWriteUserNotification needs that
// buffer besides the writer inside rq.
struct Request {
  SRV_REQUEST rq;
  SERVICE_BUFFER reply;
};

// The tags of one request.
struct Tags {
  // Repeated names are all kept: a file rename takes the first two as source and target, while
  // services that need one name take the last.
  std::vector<std::string> names;  // kTagName in order
  std::vector<std::string> dirNames;
  std::vector<RTS_UI8> crcSize;
  bool hasCrcSize = false;
  std::vector<RTS_UI8> data;  // kTagData
  bool hasData = false;
  // Empty means the tag was missing or held fewer than 4 bytes; a later short tag also clears the
  // value an earlier one set.
  std::optional<RTS_UI32> count, endHandle, listHandle, crcMode, kind;
  std::optional<std::string> text;
  // Describes the data tag read last, whatever its id; only the client notification looks at it.
  bool lastHadContent = false;
};

// Yields 0 when the four bytes are not there. UploadStart relies on this: with a 4-byte
// kTagCrcSize, Word at 4 gives offset 0. Where 0 would be wrong, the caller checks the size first.
RTS_UI32 Word(const std::vector<RTS_UI8>& bytes, size_t at) {
  RTS_UI32 v = 0;
  if (bytes.size() >= at + 4) memcpy(&v, bytes.data() + at, 4);
  return v;
}

std::optional<RTS_UI32> U32Of(const RTS_UI8* content, RTS_UI32 size) {
  if (size < 4) return std::nullopt;
  RTS_UI32 v = 0;
  memcpy(&v, content, 4);
  return v;
}

// Collects the request's tags into t without judging them; missing or short content is left for
// each service to refuse. When SrvReaderEnter ends the loop, the code it left in result is
// returned, so a broken tag list is told apart from a finished one.
RTS_RESULT ReadTags(BTAG_READER* r, Tags* t) {
  RTS_UI32 id = 0;
  RTS_RESULT result = ERR_OK;
  while (SrvReaderEnter(r, &id, &result)) {
    const RTS_UI8* content = nullptr;
    RTS_UI32 size = 0;
    RTS_UI32 isData = 0;
    BTagReaderIsDataTag(r, &isData);
    if (isData) {
      if ((result = SrvReaderContent(r, &content, &size)) != ERR_OK) return result;
      // Set before the switch, so a tag with an unknown id changes it too.
      t->lastHadContent = size > 0;
      switch (id) {
        case kTagName:
          t->names.push_back(SrvText(content, size));
          break;
        case kTagDirName:
          t->dirNames.push_back(SrvText(content, size));
          break;
        case kTagCrcSize:
          // Stored at whatever length was sent, since the services ask for different minimums: 8
          // bytes for a download start or an upload resume, 4 for an upload start.
          t->crcSize.assign(content, content + size);
          t->hasCrcSize = true;
          break;
        case kTagData:
          t->data.assign(content, content + size);
          t->hasData = true;
          break;
        case kTagCount:
          t->count = U32Of(content, size);
          break;
        case kTagEndHandle:
          t->endHandle = U32Of(content, size);
          break;
        case kTagListHandle:
          t->listHandle = U32Of(content, size);
          break;
        case kTagCrcMode:
          t->crcMode = U32Of(content, size);
          break;
        case kTagNotificationKind:
          t->kind = U32Of(content, size);
          break;
        case kTagNotificationText:
          t->text = SrvText(content, size);
          break;
        default:
          break;
      }
    }
    if ((result = SrvReaderLeave(r)) != ERR_OK) return result;
  }
  return result;
}

RTS_RESULT Finish(Request& r) { return ServerRequestFinish(&r.rq); }

// Writes the result tag and finishes.
RTS_RESULT Answer(Request& r, RTS_UI32 ulTag, RTS_RESULT code) {
  SrvReplyWriter(&r.rq.writer).U16(ulTag, code);
  return Finish(r);
}

// The checks of a name from a request, in their order; ERR_OK or the result
// to answer.
enum NameCheck : RTS_UI32 {
  kCheckHidden = 0x1u,     // hidden names are refused (24)
  kCheckDirectory = 0x2u,  // the directory form of the online rules
  kCheckHolders = 0x4u,    // the directories that hold the key store are refused too
};

// The online rules decide on the name as given and on the path it expands
// to, so that no other spelling of a name is served where the name is not.
// A directory is served where the directory rules allow it, or where it lies
// inside a configured file path (whose files are served anyway).
bool OnlineAllowed(const std::string& name, bool bDirectory) {
  // A name that cannot be expanded is refused, because there is then no platform path to decide
  // on. For files both spellings must pass; for directories only the expanded path is asked,
  // against the directory rule or the file rule.
  char expanded[SYSFILE_PATH_SIZE];
  if (SysFileExpandPath(name.c_str(), SYSFILE_PATHKIND_FILE, expanded, sizeof expanded) != ERR_OK) return false;
  if (bDirectory) return SysFileIsOnlineDirAccessAllowed(expanded) == 1 || SysFileIsOnlineAccessAllowed(expanded) == 1;
  return SysFileIsOnlineAccessAllowed(name.c_str()) == 1 && SysFileIsOnlineAccessAllowed(expanded) == 1;
}

// The hidden check comes last, so ERR_UNAVAILABLE is answered only for a name that passed the
// other rules; a name failing both gets ERR_OPERATION_DENIED.
RTS_RESULT CheckName(const std::string& name, RTS_UI32 ulChecks) {
  if (!OnlineAllowed(name, (ulChecks & kCheckDirectory) != 0)) return ERR_OPERATION_DENIED;
  if (!(ulChecks & kCheckDirectory) && SysFileIsAccessAllowed(name.c_str()) != 1) return ERR_OPERATION_DENIED;
  if (FtIsKeyStoreName(name, (ulChecks & kCheckHolders) != 0)) return ERR_OPERATION_DENIED;
  if ((ulChecks & kCheckHidden) && SysFileIsHiddenName(name.c_str()) == ERR_OK) return ERR_UNAVAILABLE;
  return ERR_OK;
}

// The canonical form of a name and its length limit; ERR_OK or the result.
RTS_RESULT Canonical(const std::string& given, size_t maxLength, std::string* pName) {
  // pName is written only on success. A name that reduces to the default directory, such as "./",
  // is ERR_PARAMETER here, so no service using this helper can act on the default directory
  // itself, while one with a ".." segment is ERR_OPERATION_DENIED.
  if (given.empty()) return ERR_PARAMETER;
  std::optional<std::string> name = FtCanonicalName(given);
  if (!name) return ERR_OPERATION_DENIED;
  if (name->empty() || name->size() > maxLength) return ERR_PARAMETER;
  *pName = std::move(*name);
  return ERR_OK;
}

// The temporary and backup files of a transfer's name, and the other
// spellings the platform reaches, must pass the same checks.
RTS_RESULT CheckTransferName(const std::string& name, RTS_UI32 ulChecks) {
  // For "a.txt" this also checks "a.txt.tmp" and "a.txt.bak", which a download writes and deletes
  // beside the target. A refusal of the name itself keeps its own result; a refusal of a suffixed
  // form becomes ERR_OPERATION_DENIED. The hidden rule is left out for the suffixed forms.
  RTS_RESULT result = CheckName(name, ulChecks);
  for (const char* suffix : {FT_TEMPORARY_SUFFIX, FT_BACKUP_SUFFIX})
    if (result == ERR_OK && CheckName(name + suffix, ulChecks & ~kCheckHidden) != ERR_OK) result = ERR_OPERATION_DENIED;
  return result;
}

// CMCheckOperation: true when another component denies the operation, which
// is then logged naming it.
template <typename... Args>
bool Vetoed(RTS_UI32 ulOperation, RTS_UI32 ulInfoId, const char* pszFormat, Args... args) {
  // The sense is inverted: ERR_OK from CMCheckOperation means that a component denied the
  // operation, and any other result lets it go on. The first %s of the format receives that
  // component's name, or "?" if it cannot be found, and further arguments follow it, so a call
  // without arguments needs a format with a single %s.
  CMPID denier = 0;
  if (CMCheckOperation(CMPID_CmpFileTransfer, ulOperation, &denier) != ERR_OK) return false;
  char name[64] = "?";
  CMGetComponentName(denier, name, sizeof name);
  LogAdd(STD_LOGGER, CMPID_CmpFileTransfer, LOG_ERROR | LOG_USER_NOTIFY, kDeniedErrorId, ulInfoId, pszFormat, name,
         args...);
  return true;
}

// When this returns false, callers return *pResult at once and write nothing more to the reply.
// FtObjectPath maps the name to its object first, so different spellings of one file are checked
// against the same object.
bool HasRights(Request& r, const std::string& name, USERMGR_RIGHTS rights, RTS_RESULT* pResult) {
  return ServerRequestHasRights(&r.rq, CMPID_CmpFileTransfer, kService, FtObjectPath(name).c_str(), rights, pResult);
}

// A name that a callback of the transfer event redirects: the replacement
// passes the same checks as the name it replaces; false when it does not.
bool Redirect(std::string* pName) {
  // No replacement keeps the name and counts as success. A replacement that fails a check leaves
  // *pName as it was, and the caller must then refuse the request instead of going on with the old
  // name.
  std::optional<std::string> replacement = FtPostRedirect(*pName);
  if (!replacement) return true;
  std::string redirected;
  if (Canonical(*replacement, kMaxTransferName, &redirected) != ERR_OK ||
      CheckTransferName(redirected, kCheckHidden) != ERR_OK)
    return false;
  *pName = std::move(redirected);
  return true;
}

RTS_UI32 StandardCrc(RTS_UI32 ulRunning) { return CRC32Finish2(ulRunning); }
// Complements a finished CRC-32 to get back the running form, so that CRC32Update2 can continue
// after bytes already counted. The CRC of no bytes is 0, which becomes 0xFFFFFFFF, the usual start
// state.
RTS_UI32 RunningCrc(RTS_UI32 ulCrc) { return ~ulCrc; }

// ---- Transfers

// Services FT_SRV_DOWNLOAD_START and FT_SRV_DOWNLOAD_RESUME.
RTS_RESULT DownloadStart(Request& r, const Tags& t) {
  // The order matters: the name is made canonical, then rights, file rules and vetoes decide on
  // it, then it may be redirected, and only after that are files touched. Both services share this
  // path and differ only in what happens to data that already exists.
  const bool resume = r.rq.ulServiceId == FT_SRV_DOWNLOAD_RESUME;
  const std::string given = t.names.empty() ? std::string() : t.names.back();
  RTS_UI32 handle = kInvalidHandle;
  // Echoes the client's own CRC and size bytes and the name as it was sent, not the canonical or
  // redirected one. The handle may already be set when opening the file fails, so the result
  // decides whether it is shown.
  auto answer = [&](RTS_RESULT code, const std::string& shown) {
    SrvReplyWriter w(&r.rq.writer);
    w.Begin(kTagTransfer, 2);
    if (t.hasCrcSize) w.Blob(kTagCrcSize, t.crcSize.data(), static_cast<RTS_UI32>(t.crcSize.size()));
    if (!t.names.empty()) w.Text(kTagName, shown.c_str());
    w.U32(kTagHandle, code == ERR_OK ? handle : kInvalidHandle).U16(kTagResult8, code).End(kTagTransfer);
    return Finish(r);
  };
  // Eight bytes are needed because the end of the transfer compares both words, CRC and size.
  if (!t.hasCrcSize || t.crcSize.size() < 8) return answer(ERR_PARAMETER, given);
  std::string name;
  // The limit is 251 bytes: 256 less the terminator and the 4 bytes of a suffix, so that the
  // ".tmp" and ".bak" names still fit.
  RTS_RESULT result = Canonical(given, kMaxTransferName, &name);
  if (result != ERR_OK) return answer(result, given);
  if (!HasRights(r, name, kWriteExecute, &result)) return result;
  if ((result = CheckTransferName(name, kCheckHidden)) != ERR_OK) return answer(result, given);
  if (Vetoed(FT_OPERATION_DOWNLOAD, 2,
             "Download file denied by <cmp>%s</cmp>, <file>file=%s</file>. Check log message for details.",
             name.c_str())) {
    ServerWriteUserNotification(&r.rq.writer, r.reply);
    return answer(ERR_OPERATION_DENIED, given);
  }
  // From here on name may be the replacement. The duplicate check, the temporary and backup names
  // and the record use it, while the reply still shows the name given.
  if (!Redirect(&name)) return answer(ERR_OPERATION_DENIED, given);
  const RTS_UI32 expectedCrc = Word(t.crcSize, 0), expectedSize = Word(t.crcSize, 4);
  FT_PENDING_EVENT start{true, name, "", {expectedCrc, expectedSize}, FT_DIRECTION_DOWNLOAD, FT_PHASE_START};
  // Posted before the lock is taken and before the file is opened, so listeners also see starts
  // that are then answered with ERR_DUPLICATE or ERR_NO_OBJECT.
  FtPostTransferEvent(start);

  const std::string temporary = name + FT_TEMPORARY_SUFFIX, backup = name + FT_BACKUP_SUFFIX;
  // The record is made with the table locked; the reply is finished after.
  const RTS_RESULT started = [&]() -> RTS_RESULT {
    // Held from the duplicate check until the record is filled in; otherwise two starts of the
    // same name could both pass the check and write to one temporary file.
    SysSemScope lock(FtTransferLock());
    if (FtTransferActive(name, FT_DIRECTION_DOWNLOAD)) return ERR_DUPLICATE;
    FT_TRANSFER* tr = FtTransferNew(&handle);
    if (tr == nullptr) return ERR_NO_MEMORY;
    // An old backup is dropped in both cases. The file itself goes only on a fresh start, because
    // a resume may still need it as the part to continue.
    SysFileDelete(backup.c_str());
    if (!resume) SysFileDelete(name.c_str());
    LogAdd(STD_LOGGER, CMPID_CmpFileTransfer, LOG_DEBUG, 0, 0, ">>>File transfer start: %s", name.c_str());
    RTS_UI32 done = 0, running = CRC32Init();
    RTS_HANDLE hFile = RTS_INVALID_HANDLE;
    if (resume) {
      done = SysFileGetSize(temporary.c_str(), &result);
      if (done == 0) {
        // Nothing received yet: a file of the name (from an earlier end)
        // becomes the part to continue.
        SysFileDelete(temporary.c_str());
        if (SysFileRename(name.c_str(), temporary.c_str()) == ERR_OK) done = SysFileGetSize(temporary.c_str(), &result);
      }
      if (done > 0) {
        // The CRC over the bytes already on disk is computed anew, since the record that counted
        // them may be gone. With 4096 bytes kept, done is 4096 and the running CRC covers them. If
        // the CRC cannot be computed, done falls back to 0 and the transfer begins again from the
        // first byte.
        RTS_UI32 crc = 0;
        if (SysFileGenerateCRC2(temporary.c_str(), done, &crc) == ERR_OK) running = RunningCrc(crc);
        else done = 0;
      }
      // The open mode must agree with done: appending keeps the counted bytes, and writing starts
      // over together with a fresh CRC.
      hFile = SysFileOpen(temporary.c_str(), done > 0 ? AM_APPEND : AM_WRITE, &result);
    } else {
      hFile = SysFileOpen(temporary.c_str(), AM_WRITE, &result);
    }
    if (hFile == RTS_INVALID_HANDLE) {
      // Without an open file the new record is useless, and leaving it would make later starts of
      // this name answer ERR_DUPLICATE.
      FtTransferRelease(handle);
      return ERR_NO_OBJECT;
    }
    tr->hFile = hFile;
    tr->ulDirection = FT_DIRECTION_DOWNLOAD;
    // Ties the handle to the session: data, end and cancel look it up with both the handle and the
    // session id.
    tr->ulSessionId = r.rq.ulSessionId;
    tr->ulDone = done;
    tr->ulRunningCrc = running;
    tr->ulExpectedCrc = expectedCrc;
    tr->ulSize = expectedSize;
    tr->name = name;
    return ERR_OK;
  }();
  return answer(started, given);
}

// The data tag holds the 4-byte handle followed by the bytes. A tag of 104 bytes offers 100: a
// count of 60 writes the first 60, a missing count writes all 100, and a count of 101 is
// ERR_PARAMETER. A count of 0 on a valid handle succeeds and writes nothing.
RTS_RESULT DownloadData(Request& r, const Tags& t) {
  if (!t.hasData || t.data.size() < 4) return Answer(r, kTagData, ERR_PARAMETER);
  const RTS_UI32 handle = Word(t.data, 0);
  const RTS_UI32 available = static_cast<RTS_UI32>(t.data.size() - 4);
  const RTS_UI32 count = t.count.value_or(available);
  RTS_RESULT result = ERR_OK;
  std::string deleted;
  {
    SysSemScope lock(FtTransferLock());
    FT_TRANSFER* tr = FtTransferFind(handle, r.rq.ulSessionId);
    if (tr == nullptr || tr->ulDirection != FT_DIRECTION_DOWNLOAD || count > available ||
        tr->hFile == RTS_INVALID_HANDLE)
      result = ERR_PARAMETER;
    else if (count > 0) {
      const RTS_UI32 written = SysFileWrite(tr->hFile, t.data.data() + 4, count, &result);
      tr->ulDone += written;
      if (result != ERR_OK || written != count) {
        // The record stays in the table with an invalid file handle. Further data is then answered
        // with ERR_PARAMETER, and the end service reports FT_ERR_WRITE_FAILED and releases the
        // record, so the client still has to end or cancel the transfer.
        SysFileClose(tr->hFile);
        tr->hFile = RTS_INVALID_HANDLE;
        deleted = tr->name + FT_TEMPORARY_SUFFIX;
        result = FT_ERR_WRITE_FAILED;
      } else {
        // Advanced only after a complete write, so the running CRC matches the bytes that reached
        // the file.
        tr->ulRunningCrc = CRC32Update2(tr->ulRunningCrc, t.data.data() + 4, count);
      }
    }
  }
  // The name was copied out under the lock, because tr must not be used once the lock is left.
  if (!deleted.empty()) SysFileDelete(deleted.c_str());
  return Answer(r, kTagData, result);
}

// Service FT_SRV_END on a download, with the lock held; the event to post.
RTS_RESULT DownloadEnd(FT_TRANSFER* tr, RTS_UI32 handle, FT_PENDING_EVENT* pEvent) {
  // Works on copies of the name because FtTransferRelease frees the record; whatever is needed
  // from tr has to be read before that call. Every path out of this function releases the handle,
  // so a failed end cannot be repeated.
  const std::string name = tr->name, temporary = name + FT_TEMPORARY_SUFFIX, backup = name + FT_BACKUP_SUFFIX;
  // An earlier write failed, and DownloadData has already closed and deleted the temporary file.
  if (tr->hFile == RTS_INVALID_HANDLE) {
    FtTransferRelease(handle);
    return FT_ERR_WRITE_FAILED;
  }
  // Closed before the rename so that pending data is written out and a late write error shows up
  // here. The handle is then marked invalid so that it is not closed a second time.
  RTS_RESULT result = SysFileClose(tr->hFile);
  tr->hFile = RTS_INVALID_HANDLE;
  if (result != ERR_OK) {
    // What was received may be incomplete: it never replaces the file.
    SysFileDelete(temporary.c_str());
    FtTransferRelease(handle);
    return result;
  }
  // The received file takes the name's place in one step; where that fails
  // it is kept as the backup.
  std::string produced = name;
  // From here produced follows where the received bytes really are: the name, else the backup,
  // else still the temporary file. The size check, the event and the deletion below all act on
  // that file.
  if (SysFileRenameReplace(temporary.c_str(), name.c_str()) != ERR_OK) {
    SysFileDelete(backup.c_str());
    produced = backup;
    if (SysFileRename(temporary.c_str(), backup.c_str()) != ERR_OK) produced = temporary;
  }
  // Taken from the running value, not by reading the file again; the size below does come from the
  // file on disk.
  const RTS_UI32 crc = StandardCrc(tr->ulRunningCrc);
  const RTS_UI32 expectedSize = tr->ulSize, expectedCrc = tr->ulExpectedCrc;
  const RTS_UI32 size = SysFileGetSize(produced.c_str(), &result);
  if (result != ERR_OK) {
    FtTransferRelease(handle);
    return result;
  }
  // Size is compared first, so a file wrong in both respects reports FT_ERR_SIZE_MISMATCH. An
  // announced CRC of 0 turns the CRC check off: with {0, 500} any 500 bytes are accepted.
  if (size != expectedSize) result = FT_ERR_SIZE_MISMATCH;
  else if (expectedCrc != 0 && expectedCrc != crc) result = FT_ERR_CRC_MISMATCH;
  LogAdd(STD_LOGGER, CMPID_CmpFileTransfer, LOG_DEBUG, 0, 0, "<<<File transfer end: %s", produced.c_str());
  // The event names the file where the data ended up, with the transfer's own name beside it, so a
  // listener can tell when the data was kept as the backup. On a mismatch the produced file is
  // deleted, even when it already stands under the target name.
  if (result == ERR_OK)
    *pEvent = FT_PENDING_EVENT{true, produced, name, {crc, size}, FT_DIRECTION_DOWNLOAD, FT_PHASE_END};
  else SysFileDelete(produced.c_str());
  FtTransferRelease(handle);
  return result;
}

// Both directions end here. Events are only collected while the table lock is held and are posted
// after it is left, so callbacks do not run under the lock. For an unknown handle both events keep
// post at false.
RTS_RESULT End(Request& r, const Tags& t) {
  if (!t.endHandle) return Answer(r, kTagEndHandle, ERR_PARAMETER);
  FT_PENDING_EVENT event, released;
  RTS_RESULT result = ERR_OK;
  SrvReplyWriter w(&r.rq.writer);
  {
    SysSemScope lock(FtTransferLock());
    FT_TRANSFER* tr = FtTransferFind(*t.endHandle, r.rq.ulSessionId);
    if (tr == nullptr) {
      result = ERR_PARAMETER;
    } else if (tr->ulDirection == FT_DIRECTION_DOWNLOAD) {
      result = DownloadEnd(tr, *t.endHandle, &event);
    } else {
      SysFileClose(tr->hFile);
      tr->hFile = RTS_INVALID_HANDLE;
      // The CRC covers the bytes actually sent, plus those before the offset for a resumed upload,
      // so the client can compare it with its own.
      const FILETRANSFER_CRC_SIZE crcSize = {StandardCrc(tr->ulRunningCrc), tr->ulSize};
      // Written only when the request itself carried a CRC tag, and ahead of the result tag that
      // Answer adds.
      if (t.hasCrcSize) w.Blob(kTagCrcSize, &crcSize, sizeof crcSize);
      // Built before the release, which frees the record holding the name. The release can return
      // a second event, for a restored backup file.
      event = FT_PENDING_EVENT{true, tr->name, "", crcSize, FT_DIRECTION_UPLOAD, FT_PHASE_END};
      released = FtTransferRelease(*t.endHandle);
    }
  }
  FtPostTransferEvent(event);
  FtPostTransferEvent(released);
  return Answer(r, kTagEndHandle, result);
}

// Drops a transfer in either direction. A download also loses its temporary file, so it cannot be
// resumed from those bytes; an upload has nothing on disk to remove and is simply released. No end
// event is posted for the cancelled transfer.
RTS_RESULT Cancel(Request& r, const Tags& t) {
  if (!t.endHandle) return Answer(r, kTagEndHandle, ERR_PARAMETER);
  FT_PENDING_EVENT released;
  RTS_RESULT result = ERR_OK;
  {
    SysSemScope lock(FtTransferLock());
    FT_TRANSFER* tr = FtTransferFind(*t.endHandle, r.rq.ulSessionId);
    if (tr == nullptr) result = ERR_PARAMETER;
    else if (tr->ulDirection == FT_DIRECTION_DOWNLOAD) {
      // The file may already be closed by a failed write in DownloadData. It has to be closed
      // before the temporary file is deleted.
      if (tr->hFile != RTS_INVALID_HANDLE) SysFileClose(tr->hFile);
      tr->hFile = RTS_INVALID_HANDLE;
      SysFileDelete((tr->name + FT_TEMPORARY_SUFFIX).c_str());
      LogAdd(STD_LOGGER, CMPID_CmpFileTransfer, LOG_DEBUG, 0, 0, "<<<File transfer cancel: %s", tr->name.c_str());
    }
    if (tr != nullptr) released = FtTransferRelease(*t.endHandle);
  }
  FtPostTransferEvent(released);
  return Answer(r, kTagEndHandle, result);
}

// Services FT_SRV_UPLOAD_START and FT_SRV_UPLOAD_RESUME.
RTS_RESULT UploadStart(Request& r, const Tags& t) {
  // Follows the same order of checks as a download start but asks only for the read right, and the
  // record is created after the file has been opened.
  const bool resume = r.rq.ulServiceId == FT_SRV_UPLOAD_RESUME;
  const std::string given = t.names.empty() ? std::string() : t.names.back();
  RTS_UI32 handle = kInvalidHandle;
  // A copy, because a fresh start may put the file's size into the bytes the reply sends back.
  std::vector<RTS_UI8> crcSize = t.crcSize;
  auto answer = [&](RTS_RESULT code, const std::string& shown) {
    SrvReplyWriter w(&r.rq.writer);
    w.Begin(kTagTransfer, 2);
    if (t.hasCrcSize) w.Blob(kTagCrcSize, crcSize.data(), static_cast<RTS_UI32>(crcSize.size()));
    w.Text(kTagName, shown.c_str());
    w.U32(kTagHandle, code == ERR_OK ? handle : kInvalidHandle).U16(kTagResult8, code).End(kTagTransfer);
    return Finish(r);
  };
  // A fresh start needs only the first word; a resume also needs the second, its offset into the
  // file.
  if (!t.hasCrcSize || t.crcSize.size() < 4 || (resume && t.crcSize.size() < 8)) return answer(ERR_PARAMETER, given);
  std::string name;
  RTS_RESULT result = Canonical(given, kMaxTransferName, &name);
  if (result != ERR_OK) return answer(result, given);
  if (!HasRights(r, name, kRead, &result)) return result;
  if ((result = CheckTransferName(name, kCheckHidden)) != ERR_OK) return answer(result, given);
  if (Vetoed(FT_OPERATION_UPLOAD, 3,
             "Upload file denied by <cmp>%s</cmp>, <file>file=%s</file>. Check log message for details.",
             name.c_str())) {
    ServerWriteUserNotification(&r.rq.writer, r.reply);
    return answer(ERR_OPERATION_DENIED, given);
  }
  if (!Redirect(&name)) return answer(ERR_OPERATION_DENIED, given);
  const RTS_UI32 givenCrc = Word(t.crcSize, 0), offset = Word(t.crcSize, 4);
  FtPostTransferEvent(FT_PENDING_EVENT{true, name, "", {givenCrc, offset}, FT_DIRECTION_UPLOAD, FT_PHASE_START});
  // The record is made with the table locked; the reply is finished after.
  const RTS_RESULT started = [&]() -> RTS_RESULT {
    SysSemScope lock(FtTransferLock());
    // The check takes no session, so a file can have one upload at a time across all clients. A
    // download of the same name is not counted here.
    if (FtTransferActive(name, FT_DIRECTION_UPLOAD)) return ERR_DUPLICATE;
    RTS_HANDLE hFile = SysFileOpen(name.c_str(), AM_READ, &result);
    if (hFile == RTS_INVALID_HANDLE) return ERR_NO_OBJECT;
    FT_TRANSFER* tr = FtTransferNew(&handle);
    if (tr == nullptr) {
      // The record would have owned the file handle; without one it has to be closed here.
      SysFileClose(hFile);
      return ERR_NO_MEMORY;
    }
    tr->hFile = hFile;
    tr->ulDirection = FT_DIRECTION_UPLOAD;
    tr->ulSessionId = r.rq.ulSessionId;
    tr->name = name;
    // The size is fixed at the start. UploadData counts down from it, so bytes added to the file
    // later are not sent.
    tr->ulSize = SysFileGetSizeByHandle(hFile, &result);
    if (resume) {
      // Beyond the file's end nothing is left to send, and the bytes left
      // would not be a count.
      if (offset > tr->ulSize || SysFileSetPos(hFile, offset) != ERR_OK) {
        // The record already holds the file handle, so releasing it closes the file as well.
        FtTransferRelease(handle);
        return ERR_PARAMETER;
      }
      // For a file of 1000 bytes and offset 400 the record starts with 400 done and 600 left. The
      // CRC is continued from the client's value, which is not checked against the file's first
      // 400 bytes.
      tr->ulDone = offset;
      tr->ulRunningCrc = RunningCrc(givenCrc);
    } else {
      tr->ulDone = 0;
      tr->ulRunningCrc = CRC32Init();
      // A 4-byte request is widened so that the reply has room for the size. The size is filled in
      // only where the client left it 0; another value is echoed as sent.
      if (crcSize.size() < 8) crcSize.resize(8, 0);
      if (Word(crcSize, 4) == 0) memcpy(crcSize.data() + 4, &tr->ulSize, 4);
    }
    return ERR_OK;
  }();
  return answer(started, given);
}

// The request names the handle and an abort code. Each call continues at the file position the
// previous one left, so chunks come in order and cannot be asked for twice without an upload
// resume.
RTS_RESULT UploadData(Request& r, const Tags& t) {
  if (!t.hasData || t.data.size() < 8) return Answer(r, kTagResult8, ERR_PARAMETER);
  const RTS_UI32 handle = Word(t.data, 0), abort = Word(t.data, 4);
  // The chunk is read into the reply with the table locked; the reply is
  // finished after. A refusal is answered as a result instead.
  const std::optional<RTS_RESULT> refused = [&]() -> std::optional<RTS_RESULT> {
    SysSemScope lock(FtTransferLock());
    FT_TRANSFER* tr = FtTransferFind(handle, r.rq.ulSessionId);
    if (tr == nullptr || tr->ulDirection != FT_DIRECTION_UPLOAD || tr->hFile == RTS_INVALID_HANDLE)
      return ERR_PARAMETER;
    // A nonzero abort code is echoed as the result. Nothing is read, and the record stays open
    // until the client ends or cancels it.
    if (abort != 0) return abort;
    BTAG_WRITER* w = &r.rq.writer;
    // The count is filled in once the chunk is read.
    RTS_UI8* countField = nullptr;
    // The count tag is written first with its 4 bytes reserved in the reply; countField points at
    // them so that the real number can be stored after the read.
    RTS_RESULT result = BTagWriterStartTag(w, kTagCount, BTAG_ALIGN_4, 0);
    if (result == ERR_OK) result = BTagWriterAppendRaw(w, &countField, 4);
    if (result == ERR_OK) result = BTagWriterEndTag(w, kTagCount);
    if (result != ERR_OK) return std::nullopt;
    // Clamped to 0 because the unsigned subtraction would otherwise wrap to a huge count.
    const RTS_UI32 left = tr->ulSize > tr->ulDone ? tr->ulSize - tr->ulDone : 0;
    const RTS_UI32 free = BTagWriterGetAvailableSize(w);
    // The chunk tag's id, length field, alignment and fill take at most
    // kUploadChunkRoom bytes besides the chunk.
    RTS_UI32 chunk = free <= kUploadChunkRoom ? 0 : std::min(free - kUploadChunkRoom, left);
    // The tag id tells the client whether more follows. With 1011 bytes free and 5000 left the
    // chunk is 1000 and goes out as kTagData; with 600 left it is 600 and goes out as
    // kTagLastChunk. An empty file, or an offset at its end, gives an empty last chunk.
    const RTS_UI32 tag = chunk == left ? kTagLastChunk : kTagData;
    // The tag's length field takes the room of the largest chunk's length.
    result = BTagWriterStartTag(w, tag, BTAG_ALIGN_4_2, 4);
    const RTS_UI32 room = result == ERR_OK ? BTagWriterGetAvailableSize(w) : 0;
    // Measured again now that the tag header is written; the 3 bytes held back are the most that
    // padding to a multiple of 4 can need.
    chunk = std::min(chunk, room >= 3 ? room - 3 : 0);
    RTS_UI8* bytes = nullptr;
    RTS_UI32 read = 0;
    if (result == ERR_OK && chunk > 0 && (result = BTagWriterAppendRaw(w, &bytes, chunk)) == ERR_OK) {
      RTS_RESULT readResult = ERR_OK;
      read = SysFileRead(tr->hFile, bytes, chunk, &readResult);
      // The tag's length is already settled, so a short read is padded with zeros. The count
      // field, the CRC and ulDone take only the bytes really read, and the client has to cut the
      // chunk to that count.
      if (read < chunk) memset(bytes + read, 0, chunk - read);
      tr->ulRunningCrc = CRC32Update2(tr->ulRunningCrc, bytes, read);
      tr->ulDone += read;
    }
    if (result == ERR_OK) result = BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4);
    if (result == ERR_OK) result = BTagWriterEndTag(w, tag);
    memcpy(countField, &read, 4);
    return std::nullopt;
  }();
  return refused ? Answer(r, kTagResult8, *refused) : Finish(r);
}

// ---- File information

RTS_RESULT FileInfo(Request& r, const Tags& t) {
  const std::string given = t.names.empty() ? std::string() : t.names.back();
  // A CRC of 1 is what the reply shows when no CRC was asked for.
  FILETRANSFER_CRC_SIZE crcSize = {1, 0};
  SrvReplyWriter w(&r.rq.writer);
  // The values and the name are sent only with ERR_OK; otherwise the reply holds just the result.
  auto answer = [&](RTS_RESULT code) {
    w.Begin(kTagInfo, 2);
    if (code == ERR_OK) w.Blob(kTagCrcSize, &crcSize, sizeof crcSize).Text(kTagName, given.c_str());
    w.U16(kTagResult8, code).End(kTagInfo);
    return Finish(r);
  };
  std::string name;
  RTS_RESULT result = Canonical(given, kMaxTransferName, &name);
  if (result != ERR_OK) return answer(result);
  if (!HasRights(r, name, kRead, &result)) return result;
  if ((result = CheckTransferName(name, kCheckHidden)) != ERR_OK) return answer(result);
  if (!Redirect(&name)) return answer(ERR_OPERATION_DENIED);
  bool computeCrc = true;
  RTS_UI32 crcBytes = 0;
  // A CRC tag has priority: the CRC is then computed over the byte count in its second word and
  // the mode tag is ignored. Without it only mode 1 asks for a CRC, and with neither tag one is
  // computed as well.
  if (t.hasCrcSize) crcBytes = Word(t.crcSize, 4);
  else if (t.crcMode) computeCrc = *t.crcMode == 1;
  // Fills crcSize for one file. It sets the size and the CRC again on each call, so the second
  // attempt below leaves nothing behind from the first.
  auto measure = [&](const std::string& file) -> RTS_RESULT {
    RTS_RESULT r2 = ERR_OK;
    crcSize.ulSize = SysFileGetSize(file.c_str(), &r2);
    if (r2 != ERR_OK) return r2;
    crcSize.ulCRC = 1;
    if (computeCrc) {
      RTS_UI32 crc = 0;
      if ((r2 = SysFileGenerateCRC2(file.c_str(), crcBytes, &crc)) != ERR_OK) return r2;
      crcSize.ulCRC = crc;
    }
    return ERR_OK;
  };
  // A download in progress answers for its temporary file.
  result = measure(name);
  if (result != ERR_OK) result = measure(name + FT_TEMPORARY_SUFFIX);
  // Whatever went wrong, the client sees only that there is no such object.
  return answer(result == ERR_OK ? ERR_OK : ERR_NO_OBJECT);
}

// ---- Listings

RTS_UI32 EntryFlags(const std::string& directory, const char* pszEntry, const SYSDIR_INFO& info) {
  // Only directories with a placeholder name get flags. Where a path cannot be expanded, the entry
  // is still marked as a placeholder, just not as lying inside the listed directory.
  if (!(info.ulFlags & DF_DIRECTORY) || !FtIsPlaceholderName(pszEntry)) return 0;
  RTS_UI32 flags = kEntryPlaceholder;
  char expanded[SYSFILE_PATH_SIZE], listed[SYSFILE_PATH_SIZE];
  if (SysFileExpandPath(pszEntry, SYSFILE_PATHKIND_DIRECTORY, expanded, sizeof expanded) != ERR_OK) return flags;
  const std::string_view path(expanded);
  // The listed directory in its expanded form (the default directory's is
  // the file path); a default directory without one holds the relative paths
  // that name no drive.
  if (SysFileExpandPath(directory.c_str(), SYSFILE_PATHKIND_DIRECTORY, listed, sizeof listed) != ERR_OK) return flags;
  if (listed[0] == '\0') {
    // With no expanded path to compare with, a placeholder leading to "data/x" counts as inside,
    // while "/data/x" and "C:/data" do not.
    if (!path.starts_with('/') && path.find(':') == std::string_view::npos) flags |= kEntryPlaceholderInside;
  } else if (path.starts_with(listed)) {
    flags |= kEntryPlaceholderInside;
  }
  return flags;
}

// Writes one entry; false (and nothing written) when it does not fit with
// the room the end of the reply needs.
bool WriteEntry(BTAG_WRITER* w, const std::string& directory, const std::string& entry, const SYSDIR_INFO& info) {
  // Room is checked twice: 49 bytes before trying, and 32 bytes still free afterwards for the
  // closing tags. An entry that fits but leaves only 20 bytes is taken back through the save
  // point, so the reply can still be completed.
  if (BTagWriterGetAvailableSize(w) < kEntryRoom) return false;
  BTAG_WRITER_SAVEPOINT save;
  BTagWriterCreateSavePoint(w, &save);
  const RTS_RESULT result = SrvReplyWriter(w)
                                .Begin(kTagEntry)
                                .Text(kTagEntryName, entry.c_str())
                                .Blob(kTagEntryInfo, &info, sizeof info)
                                .U32(kTagEntryFlags, EntryFlags(directory, entry.c_str(), info))
                                .End(kTagEntry)
                                .result();
  if (result == ERR_OK && BTagWriterGetAvailableSize(w) >= kTrailerRoom) return true;
  BTagWriterRestoreSavePoint(w, &save);
  return false;
}

// SysFileIsHiddenName answers ERR_OK for a hidden name, so any other result means the entry may be
// shown.
bool Visible(const char* pszEntry) { return pszEntry[0] != '\0' && SysFileIsHiddenName(pszEntry) != ERR_OK; }

// Serves one page of a listing. A request without a list handle opens the directory; a full reply
// ends with ERR_ENTRIES_REMAINING and a handle, and the client repeats the request with it until
// another result arrives. Later pages read from the directory kept in the record.
RTS_RESULT ListDirectory(Request& r, const Tags& t) {
  const std::string given = t.dirNames.empty() ? std::string() : t.dirNames.back();
  std::string directory;
  RTS_RESULT result = ERR_OK;
  if (!given.empty()) {
    std::optional<std::string> canonical = FtCanonicalName(given);
    if (!canonical) result = ERR_OPERATION_DENIED;
    else if (canonical->size() >= FT_MAX_NAME) result = ERR_PARAMETER;
    else directory = *canonical;
  }
  const std::string object = FtObjectPath(directory);
  if (result == ERR_OK) {
    // ERR_PARAMETER is let through and leaves the decision to the online rules below; any other
    // failure is answered as denied access. This has to happen before the listing tag is opened,
    // since the denial is written into the same reply.
    const RTS_RESULT rights = ServerCheckAccessRights(object.c_str(), r.rq.ulSessionId, kRead);
    if (rights != ERR_OK && rights != ERR_PARAMETER) {
      UserMgrWriteAccessDenied(&r.rq.writer, rights, object.c_str(), kRead, r.rq.ulSessionId);
      return Finish(r);
    }
  }
  BTAG_WRITER* w = &r.rq.writer;
  SrvReplyWriter(w).Begin(kTagListing, 3);
  // The listing tag is open from here on, so each way out has to pass through this lambda to close
  // it. The continuation handle, if there is one, goes ahead of the result.
  auto close = [&](RTS_RESULT code, std::optional<RTS_UI32> next) {
    SrvReplyWriter out(w);
    if (next) out.Begin(kTagEntry).U32(kTagContinue, *next).End(kTagEntry);
    out.Begin(kTagEntry).U16(kTagResult8, code).End(kTagEntry).End(kTagListing);
    return Finish(r);
  };
  // The directories that hold the key folders may be listed, hence false; the key folders
  // themselves may not.
  if (result == ERR_OK && (!OnlineAllowed(directory, true) || FtIsKeyStoreName(directory, false)))
    result = ERR_OPERATION_DENIED;
  if (result != ERR_OK) return close(result, std::nullopt);

  // The entries go into the reply with the listing table locked; the reply
  // is finished after the lock is left.
  using Page = std::pair<RTS_RESULT, std::optional<RTS_UI32>>;
  const Page page = [&]() -> Page {
    SysSemScope lock(FtListingLock());
    RTS_UI32 handle = kInvalidHandle;
    FT_LISTING* listing = nullptr;
    bool wrote = false;
    char entry[FT_MAX_NAME];
    SYSDIR_INFO info{};
    if (!t.listHandle) {
      if (BTagWriterGetAvailableSize(w) < kEntryRoom) return Page(ERR_BUFFERSIZE, std::nullopt);
      RTS_HANDLE hDir = SysDirOpen(directory.c_str(), entry, sizeof entry, &info, &result);
      // Skips hidden, empty and overlong names until the first entry worth sending. ERR_BUFFERSIZE
      // only means that this one name did not fit, so reading goes on.
      while (hDir != RTS_INVALID_HANDLE && (result == ERR_OK || result == ERR_BUFFERSIZE) &&
             (result != ERR_OK || !Visible(entry)))
        result = SysDirRead(hDir, entry, sizeof entry, &info);
      // Nothing to show is a successful, empty listing; no record is made and no handle is
      // returned.
      if (hDir == RTS_INVALID_HANDLE || result != ERR_OK) {
        if (hDir != RTS_INVALID_HANDLE) SysDirClose(hDir);
        return Page(ERR_OK, std::nullopt);
      }
      listing = FtListingNew(&handle);
      if (listing == nullptr) {
        SysDirClose(hDir);
        return Page(ERR_NO_MEMORY, std::nullopt);
      }
      // From here the record owns the directory handle, and FtListingRelease takes the place of
      // SysDirClose.
      listing->hDir = hDir;
      listing->ulSessionId = r.rq.ulSessionId;
      listing->directory = directory;
      // The first entry goes through pending like one left over from an earlier page, so both
      // kinds of request share the code below.
      listing->pending = entry;
      listing->pendingInfo = info;
    } else {
      handle = *t.listHandle;
      listing = FtListingFind(handle, r.rq.ulSessionId);
      if (listing == nullptr) return Page(ERR_PARAMETER, std::nullopt);
    }
    // The entry left over from the previous reply comes first.
    if (!listing->pending.empty()) {
      if (!WriteEntry(w, listing->directory, listing->pending, listing->pendingInfo)) {
        // The entry does not fit even at the start of a reply, so asking again could not get
        // further. The listing is ended instead of handing out the same handle again.
        FtListingRelease(handle);
        return Page(ERR_NO_BUFFER, std::nullopt);
      }
      listing->pending.clear();
      wrote = true;
    }
    for (;;) {
      result = SysDirRead(listing->hDir, entry, sizeof entry, &info);
      if (result == ERR_NO_MORE_ENTRIES || (result != ERR_OK && result != ERR_BUFFERSIZE)) {
        // The end of the directory and a read error both finish the listing with ERR_OK and
        // release it, so the client has no handle left to close.
        FtListingRelease(handle);
        return Page(ERR_OK, std::nullopt);
      }
      if (result != ERR_OK || !Visible(entry)) continue;
      if (!WriteEntry(w, listing->directory, entry, info)) {
        if (!wrote) {
          FtListingRelease(handle);
          return Page(ERR_NO_BUFFER, std::nullopt);
        }
        // SysDirRead has already moved past this entry, so it must be kept or it would be lost. If
        // six of ten entries fit, the seventh is stored here and opens the next page.
        listing->pending = entry;
        listing->pendingInfo = info;
        return Page(ERR_ENTRIES_REMAINING, handle);
      }
      wrote = true;
    }
  }();
  return close(page.first, page.second);
}

// Needed only when a client stops before the last page. A missing handle, an unknown one or one of
// another session answers ERR_PARAMETER.
RTS_RESULT CloseListing(Request& r, const Tags& t) {
  RTS_RESULT result = ERR_PARAMETER;
  if (t.listHandle) {
    SysSemScope lock(FtListingLock());
    if (FtListingFind(*t.listHandle, r.rq.ulSessionId) != nullptr) {
      FtListingRelease(*t.listHandle);
      result = ERR_OK;
    }
  }
  return Answer(r, kTagResult8, result);
}

// ---- Files and directories

RTS_RESULT DeleteFile(Request& r, const Tags& t) {
  // Names may be up to 255 bytes here, longer than for transfers, since no suffix is added.
  std::string name;
  RTS_RESULT result = Canonical(t.names.empty() ? std::string() : t.names.back(), FT_MAX_NAME - 1, &name);
  if (result != ERR_OK) return Answer(r, kTagResult8, result);
  if (!HasRights(r, name, kWriteExecute, &result)) return result;
  // No check flags are passed, so a hidden name is not refused for being hidden.
  if ((result = CheckName(name, 0)) != ERR_OK) return Answer(r, kTagResult8, result);
  if (Vetoed(FT_OPERATION_DELETE_FILE, 4, "Delete file denied by <cmp>%s</cmp>. Check log message for details.")) {
    ServerWriteUserNotification(&r.rq.writer, r.reply);
    return Answer(r, kTagResult8, ERR_OPERATION_DENIED);
  }
  // The platform's own result goes to the client, so a file that could not be deleted is reported
  // as such.
  return Answer(r, kTagResult8, SysFileDelete(name.c_str()));
}

// The first name is the source, the second the target. Both must pass the same rights and name
// checks, because the rename removes a file in one place and creates one in the other.
RTS_RESULT RenameFile(Request& r, const Tags& t) {
  std::string from, to;
  RTS_RESULT result = t.names.size() < 2 ? ERR_PARAMETER : Canonical(t.names[0], FT_MAX_NAME - 1, &from);
  // The second name is read only if the first step succeeded, which includes the test that there
  // are two.
  if (result == ERR_OK) result = Canonical(t.names[1], FT_MAX_NAME - 1, &to);
  if (result != ERR_OK) return Answer(r, kTagResult8, result);
  // The || stops at the first refusal, so the target is not checked once the source has been
  // refused.
  if (!HasRights(r, from, kWrite, &result) || !HasRights(r, to, kWrite, &result)) return result;
  if ((result = CheckName(from, 0)) == ERR_OK) result = CheckName(to, 0);
  if (result != ERR_OK) return Answer(r, kTagResult8, result);
  if (Vetoed(FT_OPERATION_RENAME_FILE, 5, "Rename file denied by <cmp>%s</cmp>. Check log message for details.")) {
    ServerWriteUserNotification(&r.rq.writer, r.reply);
    return Answer(r, kTagResult8, ERR_OPERATION_DENIED);
  }
  return Answer(r, kTagResult8, SysFileRename(from.c_str(), to.c_str()));
}

// A renamed directory takes everything below it along, while the objects of
// what lies below keep their old paths and are lost: the rename needs the
// right on each entry below as well, so a refusal on a subdirectory or a file
// is not escaped by renaming a directory above it. Entries whose names do not
// fit a name given online cannot be reached online under either name.
bool HasRightsBelow(Request& r, const std::string& directory, USERMGR_RIGHTS rights, RTS_RESULT* pResult) {
  char entry[FT_MAX_NAME];
  SYSDIR_INFO info{};
  RTS_RESULT result = ERR_FAILED;
  // Names are collected first and the directory is closed before rights are checked, so the
  // recursion does not hold a directory handle open on each level.
  std::vector<std::string> files, directories;
  RTS_HANDLE hDir = SysDirOpen(directory.c_str(), entry, sizeof entry, &info, &result);
  if (hDir == RTS_INVALID_HANDLE) return true;
  for (; result == ERR_OK || result == ERR_BUFFERSIZE; result = SysDirRead(hDir, entry, sizeof entry, &info)) {
    // Skipping "." and ".." keeps the recursion from going round in circles or climbing out of the
    // directory. An entry reported with ERR_BUFFERSIZE has no complete name to check.
    if (result != ERR_OK || entry[0] == '\0' || strcmp(entry, ".") == 0 || strcmp(entry, "..") == 0) continue;
    const std::string path = directory + "/" + entry;
    if (path.size() >= FT_MAX_NAME) continue;
    ((info.ulFlags & DF_DIRECTORY) ? directories : files).push_back(path);
  }
  SysDirClose(hDir);
  // Files are checked before any subdirectory is entered. The first refusal ends the whole walk,
  // and its result reaches the caller through pResult.
  for (const std::string& path : files)
    if (!HasRights(r, path, rights, pResult)) return false;
  for (const std::string& path : directories)
    if (!HasRights(r, path, rights, pResult) || !HasRightsBelow(r, path, rights, pResult)) return false;
  return true;
}

// The directory services: placeholders are refused before anything else.
bool PlaceholderRefused(Request& r, const std::string& given, const char* pszText, RTS_RESULT* pResult) {
  // The canonical form is tested so that "$a$/" or ".\$a$" is recognised as "$a$". A name with a
  // ".." segment has no such form and is tested as given; Canonical refuses it later.
  const std::optional<std::string> canonical = FtCanonicalName(given);
  if (!FtIsPlaceholderName(canonical ? *canonical : given)) return false;
  LogAdd(STD_LOGGER, CMPID_CmpFileTransfer, LOG_ERROR | LOG_USER_NOTIFY, kDeniedErrorId, kPlaceholderInfoId, "%s",
         pszText);
  ServerWriteUserNotification(&r.rq.writer, r.reply);
  *pResult = Answer(r, kTagResult8, ERR_OPERATION_DENIED);
  return true;
}

// Creates, deletes and renames directories in one sequence: placeholder, names, rights, online
// rules, vetoes, then the operation. Only the rename has a second name, and it goes through the
// same rights and name checks.
RTS_RESULT Directory(Request& r, const Tags& t) {
  const RTS_UI32 service = r.rq.ulServiceId;
  const std::string first = t.dirNames.empty() ? std::string() : t.dirNames[0];
  RTS_RESULT result = ERR_OK;
  const char* placeholderText = service == FT_SRV_CREATE_DIR   ? "Create placeholder denied"
                                : service == FT_SRV_DELETE_DIR ? "Delete placeholder denied"
                                                               : "Rename placeholder denied";
  const std::string given = service == FT_SRV_RENAME_DIR ? first : (t.dirNames.empty() ? "" : t.dirNames.back());
  if (PlaceholderRefused(r, given, placeholderText, &result)) return result;
  std::string name, to;
  result = Canonical(given, FT_MAX_NAME - 1, &name);
  // The target is examined only for a rename; for the other services to stays empty and unused.
  if (result == ERR_OK && service == FT_SRV_RENAME_DIR)
    result = t.dirNames.size() < 2 ? ERR_PARAMETER : Canonical(t.dirNames[1], FT_MAX_NAME - 1, &to);
  if (result != ERR_OK) return Answer(r, kTagResult8, result);
  // Creating and deleting need write and execute, a rename only write, which is then also asked
  // for everything below the directory.
  const USERMGR_RIGHTS rights = service == FT_SRV_RENAME_DIR ? kWrite : kWriteExecute;
  if (!HasRights(r, name, rights, &result)) return result;
  if (service == FT_SRV_RENAME_DIR && !HasRights(r, to, rights, &result)) return result;
  // A rename would carry the key folders along, so for it the directories above them are refused
  // too.
  const RTS_UI32 checks = kCheckDirectory | (service == FT_SRV_RENAME_DIR ? kCheckHolders : 0u);
  result = CheckName(name, checks);
  if (result == ERR_OK && service == FT_SRV_RENAME_DIR) result = CheckName(to, checks);
  if (result != ERR_OK) return Answer(r, kTagResult8, result);
  // Placed after the cheaper checks because it reads the whole tree below the directory.
  if (service == FT_SRV_RENAME_DIR && !HasRightsBelow(r, name, rights, &result)) return result;
  struct Veto {
    RTS_UI32 operation, infoId;
    const char* text;
  };
  const Veto veto =
      service == FT_SRV_CREATE_DIR
          ? Veto{FT_OPERATION_CREATE_DIR, 6, "Create directory denied by <cmp>%s</cmp>. Check log message for details."}
      : service == FT_SRV_DELETE_DIR
          ? Veto{FT_OPERATION_DELETE_DIR, 7, "Delete directory denied by <cmp>%s</cmp>. Check log message for details."}
          : Veto{FT_OPERATION_RENAME_DIR, 8,
                 "Rename directory denied by <cmp>%s</cmp>. Check log message for details."};
  if (Vetoed(veto.operation, veto.infoId, veto.text)) {
    ServerWriteUserNotification(&r.rq.writer, r.reply);
    return Answer(r, kTagResult8, ERR_OPERATION_DENIED);
  }
  if (service == FT_SRV_CREATE_DIR) {
    result = SysDirCreate(name.c_str());
    // The user-management tree is changed only after the platform has succeeded, so it does not
    // get an object for a directory that was not created or lose one for a directory that still
    // exists.
    if (result == ERR_OK) FtAddDirectoryObject(name);
  } else if (service == FT_SRV_DELETE_DIR) {
    result = SysDirDelete(name.c_str());
    if (result == ERR_OK) FtRemoveDirectoryObject(name);
  } else {
    result = SysDirRename(name.c_str(), to.c_str());
    if (result == ERR_OK) {
      // A rename is treated as a removal and a creation: the new path gets a new object, provided
      // depth and end points allow one there.
      FtRemoveDirectoryObject(name);
      FtAddDirectoryObject(to);
    }
  }
  return Answer(r, kTagResult8, result);
}

RTS_RESULT ClientNotification(Request& r, const Tags& t) {
  // Text and kind may come in either order, but the last data tag of the request must not be
  // empty, and the kind must lie between 1 and 15.
  const bool valid = t.text && t.lastHadContent && t.kind && *t.kind >= 1 && *t.kind <= kMaxNotificationKind;
  if (!valid) return Answer(r, kTagResult8, ERR_PARAMETER);
  FtPostClientNotification(t.text->c_str(), *t.kind);
  return Answer(r, kTagResult8, ERR_OK);
}

// Services 10 and 11 only look at the name.
RTS_RESULT Reserved(Request& r, const Tags& t) {
  // No file is touched: a request that passes these checks still ends with ERR_NOT_IMPLEMENTED.
  // Service 10 additionally expects a CRC tag.
  if (t.names.empty()) return Answer(r, kTagResult8, ERR_FAILED);
  const std::optional<std::string> name = FtCanonicalName(t.names.back());
  if (!name || !OnlineAllowed(*name, false)) return Answer(r, kTagResult8, ERR_OPERATION_DENIED);
  if (r.rq.ulServiceId == FT_SRV_RESERVED_10 && !t.hasCrcSize) return Answer(r, kTagResult8, ERR_FAILED);
  return Answer(r, kTagResult8, ERR_NOT_IMPLEMENTED);
}

RTS_RESULT Serve(Request& r) {
  Tags t;
  const RTS_UI32 service = r.rq.ulServiceId;
  // Returned without writing an answer, so this test has to stay ahead of the code that reads the
  // tags and fills the reply.
  if (service == 0 || service == 19 || service > FT_SRV_CLIENT_NOTIFICATION) return ERR_L7_UNKNOWNCMD;
  if (ReadTags(&r.rq.reader, &t) != ERR_OK) return Answer(r, kTagResult8, ERR_PARAMETER);
  switch (service) {
    case FT_SRV_FILE_INFO:
      return FileInfo(r, t);
    case FT_SRV_DOWNLOAD_START:
    case FT_SRV_DOWNLOAD_RESUME:
      return DownloadStart(r, t);
    case FT_SRV_DOWNLOAD_DATA:
      return DownloadData(r, t);
    case FT_SRV_UPLOAD_START:
    case FT_SRV_UPLOAD_RESUME:
      return UploadStart(r, t);
    case FT_SRV_UPLOAD_DATA:
      return UploadData(r, t);
    case FT_SRV_END:
      return End(r, t);
    case FT_SRV_CANCEL:
      return Cancel(r, t);
    case FT_SRV_RESERVED_10:
    case FT_SRV_RESERVED_11:
      return Reserved(r, t);
    case FT_SRV_LIST_DIR:
      return ListDirectory(r, t);
    case FT_SRV_CLOSE_LIST:
      return CloseListing(r, t);
    case FT_SRV_DELETE_FILE:
      return DeleteFile(r, t);
    case FT_SRV_RENAME_FILE:
      return RenameFile(r, t);
    case FT_SRV_CREATE_DIR:
    case FT_SRV_DELETE_DIR:
    case FT_SRV_RENAME_DIR:
      return Directory(r, t);
    default:
      // Only FT_SRV_CLIENT_NOTIFICATION can arrive here, as the other numbers have a case or were
      // turned away above. A new service number needs its own case, or it would be handled as a
      // notification.
      return ClientNotification(r, t);
  }
}

}  // namespace

extern "C" RTS_RESULT FileTransferSrvHandler(RTS_UI32 ulChannelId, const SERVICE_HEADER* pHeader, RTS_UI8* pbyRequest,
                                             RTS_UI32 ulRequestSize, RTS_UI8* pbyReply, RTS_UI32 ulReplySize) {
  Request r;
  RTS_RESULT result = ServerRequestBegin(&r.rq, ulChannelId, pHeader, pbyRequest, ulRequestSize, pbyReply, ulReplySize);
  // The request could not be opened, so there is no reply to finish and the code goes straight to
  // the dispatcher.
  if (result != ERR_OK) return result;
  // Set before serving, because the veto and placeholder paths pass this buffer to
  // ServerWriteUserNotification.
  r.reply = {pbyReply, ulReplySize};
  // The strings and vectors used while serving can throw when memory runs out, and an exception
  // must not leave a function with C linkage that the dispatcher calls.
  return CMUtlCatchNoMemory([&] { return Serve(r); });
}
