// CmpFileTransfer: names, the transfer and listing tables, the events, the
// session-end callback and the file objects of the user-management tree.
#include <string.h>

#include <deque>
#include <vector>

#include "CMUtils.h"
#include "CmpDevice.h"
#include "CmpEventMgr.h"
#include "CmpFileTransferInternal.h"
#include "CmpLog.h"
#include "CmpSettings.h"
#include "CmpSrv.h"
#include "CmpUserMgr.h"
#include "SysFile.h"
#include "SysSemInline.h"

namespace {

// The folders of the key store's private keys (and of the exportable ones):
// every name below "<store>/own/" that begins with this.
constexpr const char* kKeyStoreOwn = "$.pki$/own/";
constexpr std::string_view kKeyFolderStart = "key";
constexpr size_t kMaxEndpoint = 254;
constexpr RTS_UI32 kMaxSlots = 0xFFFEu;  // slot numbers fit the low half of a handle

// ---- Handle tables

// Records in slots that never move (a deque grows at its end without moving
// the others); a handle is the slot's number + 1 in its low half and the
// slot's generation in its high half, so that a released handle stays
// unknown after its slot is taken again.
template <typename Record>
class HandleTable {
 public:
  // A handle of another session is answered like an unknown one, so one session cannot reach the
  // records of another.
  Record* Find(RTS_UI32 ulHandle, RTS_UI32 ulSessionId) {
    Slot* slot = SlotOf(ulHandle);
    return slot != nullptr && slot->record.ulSessionId == ulSessionId ? &slot->record : nullptr;
  }
  // Takes the lowest free slot before adding one. With the table full it returns null and leaves
  // *pulHandle unwritten.
  Record* New(RTS_UI32* pulHandle) {
    for (size_t i = 0; i < slots_.size(); ++i)
      if (!slots_[i].used) return Take(i, pulHandle);
    if (slots_.size() >= kMaxSlots) return nullptr;
    slots_.emplace_back();
    return Take(slots_.size() - 1, pulHandle);
  }
  // The record of a handle in use, whatever its session.
  Record* Get(RTS_UI32 ulHandle) {
    Slot* slot = SlotOf(ulHandle);
    return slot ? &slot->record : nullptr;
  }
  // An unknown or already released handle is ignored. Slot 0 in generation 1 has the handle
  // 0x00010001; once freed, its next handle is 0x00020001 and the old one no longer matches. The
  // generation has 16 bits, so the handles of a slot repeat after 65536 releases.
  void Free(RTS_UI32 ulHandle) {
    if (Slot* slot = SlotOf(ulHandle)) {
      slot->used = false;
      slot->record = Record{};
      slot->generation = static_cast<RTS_UI16>(slot->generation + 1);
    }
  }
  // Handles of the records in use.
  std::vector<RTS_UI32> Handles() const {
    // A separate list, so callers can free records while they go through it.
    std::vector<RTS_UI32> handles;
    for (size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i].used) handles.push_back(HandleOf(i));
    return handles;
  }
  // Drops the generations with the slots, so numbering starts again. Files and directories held by
  // the records are not closed here and must be released first.
  void Clear() { slots_.clear(); }

 private:
  struct Slot {
    bool used = false;
    RTS_UI16 generation = 1;
    Record record{};
  };
  RTS_UI32 HandleOf(size_t index) const {
    return static_cast<RTS_UI32>(slots_[index].generation) << 16 | static_cast<RTS_UI32>(index + 1);
  }
  Record* Take(size_t index, RTS_UI32* pulHandle) {
    slots_[index].used = true;
    slots_[index].record = Record{};
    *pulHandle = HandleOf(index);
    return &slots_[index].record;
  }
  Slot* SlotOf(RTS_UI32 ulHandle) {
    // The low half counts from 1, so 0 is no valid handle whatever its high half holds.
    const RTS_UI32 index = (ulHandle & 0xFFFFu);
    if (index == 0 || index > slots_.size()) return nullptr;
    Slot& slot = slots_[index - 1];
    return slot.used && slot.generation == (ulHandle >> 16) ? &slot : nullptr;
  }
  std::deque<Slot> slots_;
};

// The table functions below take no lock themselves. Whoever calls them holds the table's lock for
// as long as it uses a record's pointer.
SYSSEM_LOCK s_transferLock;
SYSSEM_LOCK s_listingLock;
HandleTable<FT_TRANSFER> s_transfers;
HandleTable<FT_LISTING> s_listings;

RTS_HANDLE s_hEventTransfer = RTS_INVALID_HANDLE;
RTS_HANDLE s_hEventNotification = RTS_INVALID_HANDLE;
RTS_HANDLE s_hEventRedirect = RTS_INVALID_HANDLE;
RTS_HANDLE s_hSessionDeleted = RTS_INVALID_HANDLE;
RTS_HANDLE s_hRootObject = RTS_INVALID_HANDLE;
// Tells FileTransferExit3 whether there is a service handler to take back.
bool s_registered = false;

// -1 sets no limit and 0 allows no directory objects below the root. Otherwise it is the number of
// directory levels that get objects.
RTS_I32 s_dirLevel = FT_DEFAULT_DIR_LEVEL;
std::vector<std::string> s_endpoints;

// Folds ASCII letters only and does not depend on the locale.
char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithIgnoreCase(std::string_view text, std::string_view start) {
  if (text.size() < start.size()) return false;
  for (size_t i = 0; i < start.size(); ++i)
    if (Fold(text[i]) != Fold(start[i])) return false;
  return true;
}

// A platform path in a form that compares: separators collapsed, no
// trailing one.
std::string Collapsed(std::string_view path) {
  // For example "a\\b//c/" becomes "a/b/c", while a lone "/" stays.
  std::string out;
  for (char c : path) {
    if (c == '\\') c = '/';
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::optional<std::string> Expanded(const char* pszName) {
  char path[SYSFILE_PATH_SIZE];
  // A name that does not translate gives no value. The callers decide what that means: the key
  // store check refuses, the object path falls back to the name as given.
  if (SysFileExpandPath(pszName, SYSFILE_PATHKIND_FILE, path, sizeof path) != ERR_OK) return std::nullopt;
  return Collapsed(path);
}

// An end point matches anywhere in the path and with regard to case: "log" also stops at
// "data/catalog". Empty entries are passed over, since they would match everything.
bool HasEndpoint(std::string_view path) {
  for (const std::string& e : s_endpoints)
    if (!e.empty() && path.find(e) != std::string_view::npos) return true;
  return false;
}

void AddObject(const std::string& path) {
  RTS_RESULT result = ERR_OK;
  RTS_HANDLE h = UserMgrObjectAdd(path.c_str(), &result);
  // Adding may fail for one path without stopping the mirror; the rights are then simply not set.
  if (h != RTS_INVALID_HANDLE) UserMgrObjectSetUsedRights(h, FT_USED_RIGHTS);
}

// Objects for the directories below the relative path (empty: the root, else
// ending in '/'), descending while the depth check and the end points allow.
void MirrorDirectory(const std::string& relative) {
  char entry[FT_MAX_NAME];
  SYSDIR_INFO info{};
  RTS_RESULT result = ERR_FAILED;
  // Opening already delivers the first entry, so the loop handles an entry before it reads the
  // next.
  RTS_HANDLE hDir = SysDirOpen(relative.c_str(), entry, sizeof entry, &info, &result);
  if (hDir == RTS_INVALID_HANDLE) return;
  std::vector<std::string> children;
  // ERR_BUFFERSIZE means one name was too long for the buffer. That entry is skipped and the
  // listing goes on, while another error ends it.
  for (; result == ERR_OK || result == ERR_BUFFERSIZE; result = SysDirRead(hDir, entry, sizeof entry, &info)) {
    if (result != ERR_OK || !(info.ulFlags & DF_DIRECTORY) || entry[0] == '.' || entry[0] == '\0') continue;
    children.emplace_back(entry);
  }
  // Closed before descending, so the recursion holds no more than one directory open at a time.
  SysDirClose(hDir);
  // With level 3 the answer is yes for "" and "a/" and no for "a/b/", which gives objects down to
  // "a/b/c".
  const bool descend = FtDepthAllows(s_dirLevel, relative, 0);
  for (const std::string& child : children) {
    const std::string path = relative + child;
    // Leaves room for the '/' added on the way down and for the terminator.
    if (path.size() + 1 >= FT_MAX_NAME) continue;
    AddObject(FtObjectPath(path));
    // A directory that matches an end point gets its own object, but nothing below it does.
    if (descend && !HasEndpoint(path)) MirrorDirectory(path + "/");
  }
}

// The object of the default directory's own path (the drive it lies on).
std::string RootObject() {
  // The empty name stands for the default directory. If it does not translate, "/" is used.
  const std::optional<std::string> path = Expanded("");
  if (!path || path->empty()) return "/";
  return path->starts_with('/') ? *path : "/" + *path;
}

void ReadEndpoints() {
  s_endpoints.clear();
  auto read = [](const std::string& key) {
    char value[kMaxEndpoint + 1] = {};
    RTS_I32 size = sizeof value;
    if (SettgGetStringValue(FT_SECTION, key.c_str(), value, &size, "", 0) != ERR_OK || value[0] == '\0') return false;
    s_endpoints.emplace_back(value);
    return true;
  };
  // This key may be missing without effect on the numbered ones. Those are read from .1 upwards to
  // the first missing or empty one, so with .1 and .3 set only .1 counts.
  read(FT_KEY_DIR_ENDPOINT);
  for (int i = 1; read(std::string(FT_KEY_DIR_ENDPOINT) + "." + std::to_string(i)); ++i) {
  }
}

void OnSessionDeleted(EVENT_POST_PARAM* pEventParam) {
  if (pEventParam == nullptr || pEventParam->usParamId != EVTPARAMID_DevSessionDeleted ||
      pEventParam->pParameter == nullptr)
    return;
  // Read out before the work starts; from here on only the session's number is needed.
  const RTS_UI32 session = static_cast<EVTPARAM_DevSessionDeleted*>(pEventParam->pParameter)->ulSessionId;
  CMUtlCatchNoMemory([&] {
    std::vector<FT_PENDING_EVENT> events;
    {
      // The events are collected under the lock and posted after both locks are given up, so a
      // callback that uses the transfer functions does not run into a lock held here.
      SysSemScope lock(&s_transferLock);
      for (RTS_UI32 h : s_transfers.Handles())
        if (FT_TRANSFER* t = s_transfers.Get(h); t && t->ulSessionId == session) events.push_back(FtTransferRelease(h));
    }
    {
      SysSemScope lock(&s_listingLock);
      for (RTS_UI32 h : s_listings.Handles())
        if (FT_LISTING* l = s_listings.Get(h); l && l->ulSessionId == session) FtListingRelease(h);
    }
    for (const FT_PENDING_EVENT& e : events) FtPostTransferEvent(e);
  });
}

}  // namespace

// ---- Names

std::optional<std::string> FtCanonicalName(std::string_view name) {
  // "a//./b\\" becomes "a/b", "\\x" becomes "/x" and the empty name stays empty.
  const bool absolute = !name.empty() && (name.front() == '/' || name.front() == '\\');
  std::string form = absolute ? "/" : "";
  size_t start = 0;
  // Runs once more when start equals the size. That pass sees an empty segment and ends the loop.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view segment = name.substr(start, end - start);
    // Refused instead of resolved, so no name can climb out of its directory. Only a whole segment
    // counts: "..a" passes.
    if (segment == "..") return std::nullopt;
    if (!segment.empty() && segment != ".") {
      if (!form.empty() && form.back() != '/') form += '/';
      form.append(segment);
    }
    start = end + 1;
  }
  return form;
}

std::string FtObjectPath(const std::string& name) {
  if (name.empty()) return "/";
  // A name that does not translate is used as given, so a path beginning with '/' comes back in
  // either case.
  const std::string path = Expanded(name.c_str()).value_or(name);
  return path.starts_with('/') ? path : "/" + path;
}

bool FtIsPlaceholderName(std::string_view name) {
  // The size check keeps a single "$" from counting as both ends. "$x$" is accepted, "$x$y$" and
  // "$x/y$" are not.
  if (name.size() < 2 || name.front() != '$' || name.back() != '$') return false;
  const std::string_view inner = name.substr(1, name.size() - 2);
  return inner.find_first_of("$/\\") == std::string_view::npos;
}

bool FtIsKeyStoreName(const std::string& name, bool bWithHolders) {
  const std::optional<std::string> own = Expanded(kKeyStoreOwn);
  const std::optional<std::string> path = Expanded(name.c_str());
  // Nothing can be decided about a name that does not translate: refused.
  if (!own || !path) return true;
  // Expanded cuts the trailing separator, so it is put back here. With the store at "/p/own" this
  // is "/p/own/key", which "/p/own/KEY1/a" also begins with, as case is ignored.
  const std::string keys = *own + "/" + std::string(kKeyFolderStart);
  // The key folders and what lies in them; with bWithHolders also every
  // directory that holds them.
  if (StartsWithIgnoreCase(*path, keys)) return true;
  // Here the comparison is turned round: "/p" holds the keys because "/p/own/key" begins with
  // "/p/". The added '/' keeps "/p/ow" from matching. The empty name is not treated as a holder.
  return bWithHolders && !name.empty() && StartsWithIgnoreCase(keys, *path + "/");
}

// Compares the separators in the path with iLevel + iExtra - 1. With level 3 and no extra, "a/"
// has 1, below 2, and passes; "a/b/" has 2 and does not.
bool FtDepthAllows(RTS_I32 iLevel, const std::string& path, RTS_I32 iExtra) {
  if (iLevel == -1) return true;
  if (iLevel == 0 || iLevel + iExtra < 2) return false;
  RTS_I32 separators = 0;
  for (char c : path) separators += c == '/';
  return iLevel + iExtra - 1 > separators;
}

// ---- Tables

RTS_HANDLE FtTransferLock(void) { return &s_transferLock; }
RTS_HANDLE FtListingLock(void) { return &s_listingLock; }

FT_TRANSFER* FtTransferFind(RTS_UI32 ulHandle, RTS_UI32 ulSessionId) { return s_transfers.Find(ulHandle, ulSessionId); }
FT_LISTING* FtListingFind(RTS_UI32 ulHandle, RTS_UI32 ulSessionId) { return s_listings.Find(ulHandle, ulSessionId); }

// Names are compared exactly, so both must have been brought to the same form before.
bool FtTransferActive(const std::string& name, RTS_UI32 ulDirection) {
  for (RTS_UI32 h : s_transfers.Handles()) {
    const FT_TRANSFER* t = s_transfers.Get(h);
    if (t && t->ulDirection == ulDirection && t->name == name) return true;
  }
  return false;
}

FT_TRANSFER* FtTransferNew(RTS_UI32* pulHandle) {
  FT_TRANSFER* t = s_transfers.New(pulHandle);
  // A new record is blank, so the handle is set to the invalid value by hand. FtTransferRelease
  // would otherwise close a file that was not opened.
  if (t) t->hFile = RTS_INVALID_HANDLE;
  return t;
}

FT_LISTING* FtListingNew(RTS_UI32* pulHandle) {
  FT_LISTING* l = s_listings.New(pulHandle);
  if (l) l->hDir = RTS_INVALID_HANDLE;
  return l;
}

// Closes the file, frees the record and returns what is to be reported. It does not post itself,
// because it is called with the transfer lock held.
FT_PENDING_EVENT FtTransferRelease(RTS_UI32 ulHandle) {
  FT_PENDING_EVENT event;
  FT_TRANSFER* t = s_transfers.Get(ulHandle);
  if (t == nullptr) return event;
  // Closed before the rename below, which may replace the file this transfer was using.
  if (t->hFile != RTS_INVALID_HANDLE) SysFileClose(t->hFile);
  t->hFile = RTS_INVALID_HANDLE;
  if (t->ulDirection == FT_DIRECTION_UPLOAD) {
    // A backup left by a download that could not put its file in place is
    // restored over the file.
    const std::string backup = t->name + FT_BACKUP_SUFFIX;
    RTS_RESULT result = ERR_FAILED;
    // An empty or missing backup is left alone. The event is filled in only once the rename has
    // worked.
    if (SysFileGetSize(backup.c_str(), &result) > 0 && result == ERR_OK &&
        SysFileRenameReplace(backup.c_str(), t->name.c_str()) == ERR_OK) {
      // Size and checksum are taken from the file now in place. The restore is reported as the end
      // of a download, although the record released is an upload.
      event.crcSize.ulSize = SysFileGetSize(t->name.c_str(), &result);
      SysFileGenerateCRC2(t->name.c_str(), 0, &event.crcSize.ulCRC);
      event.post = true;
      event.name = t->name;
      event.usDirection = FT_DIRECTION_DOWNLOAD;
      event.usPhase = FT_PHASE_END;
    }
  }
  // Free blanks the record that t points to, so the name had to be copied into the event before.
  s_transfers.Free(ulHandle);
  return event;
}

void FtListingRelease(RTS_UI32 ulHandle) {
  FT_LISTING* l = s_listings.Get(ulHandle);
  if (l == nullptr) return;
  if (l->hDir != RTS_INVALID_HANDLE) SysDirClose(l->hDir);
  s_listings.Free(ulHandle);
}

// ---- Events

void FtPostTransferEvent(const FT_PENDING_EVENT& event) {
  if (!event.post || s_hEventTransfer == RTS_INVALID_HANDLE) return;
  // The event is const and the parameter takes a pointer, so callbacks get a local copy. The
  // pointers in param are valid only until the post returns.
  FILETRANSFER_CRC_SIZE crcSize = event.crcSize;
  EVTPARAM_FileTransfer param = {event.name.c_str(), &crcSize, event.usDirection, event.usPhase,
                                 event.startName.empty() ? nullptr : event.startName.c_str()};
  EventPostArgs(s_hEventTransfer, EVTPARAMID_FileTransfer, EVTVERSION_FileTransfer, &param);
}

std::optional<std::string> FtPostRedirect(const std::string& name) {
  if (s_hEventRedirect == RTS_INVALID_HANDLE) return std::nullopt;
  EVTPARAM_FileTransferRedirect param = {name.c_str(), nullptr};
  EventPostArgs(s_hEventRedirect, EVTPARAMID_FileTransferRedirect, EVTVERSION_FileTransferRedirect, &param);
  // A callback answers by setting pszReplacement. If it stays null there is no redirect and the
  // caller keeps its name.
  if (param.pszReplacement == nullptr) return std::nullopt;
  // Copied at once, as the text belongs to the callback that supplied it.
  return std::string(param.pszReplacement);
}

void FtPostClientNotification(const char* pszText, RTS_UI32 ulKind) {
  if (s_hEventNotification == RTS_INVALID_HANDLE) return;
  EVTPARAM_FileTransferClientNotification param = {pszText, ulKind};
  EventPostArgs(s_hEventNotification, EVTPARAMID_FileTransferClientNotification,
                EVTVERSION_FileTransferClientNotification, &param);
}

// ---- File objects

void FtAddDirectoryObject(const std::string& name) {
  // The depth counts from the default directory, where the mirror starts.
  const std::string object = FtObjectPath(name), root = RootObject();
  // With the root "/d" the object "/d/a/b" counts as "a/b". An object outside the root counts from
  // its first '/'.
  std::string path = object.substr(1);
  if (root != "/" && object.starts_with(root + "/")) path = object.substr(root.size() + 1);
  // The mirror asks about the parent directory, this about the new one itself, hence the extra 1.
  // With level 1, "a" gets an object and "a/b" does not, as in the mirror.
  if (path.empty() || !FtDepthAllows(s_dirLevel, path, 1) || HasEndpoint(path)) return;
  AddObject(object);
}

void FtRemoveDirectoryObject(const std::string& name) {
  RTS_RESULT result = ERR_OK;
  RTS_HANDLE h = UserMgrObjectGetHandle(FtObjectPath(name).c_str(), &result);
  if (h != RTS_INVALID_HANDLE) UserMgrObjectRemove(h);
}

// ---- Stages

RTS_RESULT FileTransferInit2(void) {
  // If a create fails, its handle is invalid and the matching post function returns without doing
  // anything.
  s_hEventTransfer = EventCreate(EVT_FileTransfer, CMPID_CmpFileTransfer, nullptr);
  s_hEventRedirect = EventCreate(EVT_FileTransferRedirect, CMPID_CmpFileTransfer, nullptr);
  s_hEventNotification = EventCreate(EVT_FileTransferClientNotification, CMPID_CmpFileTransfer, nullptr);
  return CMUtlCatchNoMemory([&]() -> RTS_RESULT {
    RTS_I32 level = FT_DEFAULT_DIR_LEVEL;
    SettgGetIntValue(FT_SECTION, FT_KEY_DIR_LEVEL, &level, FT_DEFAULT_DIR_LEVEL, 0);
    s_dirLevel = level;
    ReadEndpoints();
    // The tree mirrors the root directory only when it can be listed.
    char entry[FT_MAX_NAME];
    SYSDIR_INFO info{};
    RTS_RESULT result = ERR_OK;
    // Opened only as a probe and closed again. When it fails the stage still succeeds, without an
    // object tree.
    RTS_HANDLE hRoot = SysDirOpen("", entry, sizeof entry, &info, &result);
    if (hRoot == RTS_INVALID_HANDLE) return ERR_OK;
    SysDirClose(hRoot);
    s_hRootObject = UserMgrObjectAdd("/", &result);
    if (s_hRootObject == RTS_INVALID_HANDLE) return ERR_OK;
    UserMgrObjectSetUsedRights(s_hRootObject, FT_USED_RIGHTS);
    // The default directory's own path (the drive it lies on) is the root
    // of the mirrored objects.
    if (const std::string root = RootObject(); root != "/") AddObject(root);
    if (s_dirLevel != 0) MirrorDirectory("");
    return ERR_OK;
  });
}

RTS_RESULT FileTransferInit3(void) {
  s_hSessionDeleted = EventOpen(EVT_DevSessionDeleted, CMPID_CmpDevice, nullptr);
  // Where the device's event cannot be opened, the component still starts, but sessions that end
  // do not release their records.
  if (s_hSessionDeleted != RTS_INVALID_HANDLE) EventRegisterCallbackFunction(s_hSessionDeleted, OnSessionDeleted, 0);
  const RTS_RESULT result = ServerRegisterServiceHandler(SG_FILE_TRANSFER, FileTransferSrvHandler);
  s_registered = result == ERR_OK;
  // A server that is not initialised does not stop the start. s_registered stays false in that
  // case, so nothing is unregistered later.
  return result == ERR_NOT_INITIALISED ? ERR_OK : result;
}

RTS_RESULT FileTransferExit3(void) {
  // The handler goes first, so that requests stop coming in before the rest is taken down.
  if (s_registered) ServerUnregisterServiceHandler(SG_FILE_TRANSFER, FileTransferSrvHandler);
  s_registered = false;
  if (s_hRootObject != RTS_INVALID_HANDLE) UserMgrObjectRemove(s_hRootObject);
  s_hRootObject = RTS_INVALID_HANDLE;
  if (s_hSessionDeleted != RTS_INVALID_HANDLE) {
    // The callback is removed while the handle is still open.
    EventUnregisterCallbackFunction(s_hSessionDeleted, OnSessionDeleted);
    EventClose(s_hSessionDeleted);
  }
  s_hSessionDeleted = RTS_INVALID_HANDLE;
  return ERR_OK;
}

RTS_RESULT FileTransferExit2(void) {
  for (RTS_HANDLE* h : {&s_hEventTransfer, &s_hEventRedirect, &s_hEventNotification}) {
    // Resetting the handles turns later posts into no-ops and lets the stage run twice.
    if (*h != RTS_INVALID_HANDLE) EventDelete(*h);
    *h = RTS_INVALID_HANDLE;
  }
  return ERR_OK;
}

RTS_RESULT FileTransferExit(void) {
  {
    SysSemScope lock(&s_transferLock);
    // The returned events are dropped, as the transfer event is deleted in FileTransferExit2. A
    // backup may still be put back here.
    for (RTS_UI32 h : s_transfers.Handles()) FtTransferRelease(h);
    s_transfers.Clear();
  }
  {
    SysSemScope lock(&s_listingLock);
    for (RTS_UI32 h : s_listings.Handles()) FtListingRelease(h);
    s_listings.Clear();
  }
  s_endpoints.clear();
  return ERR_OK;
}
