// Generic part of SysDir: listings (with the placeholders of SysFile after
// the real entries), recursive creation and deletion, copying.
#include "SysDir.h"
#include "CMUtils.h"

#include <stdio.h>
#include <string.h>

#include <new>
#include <string_view>

namespace {

constexpr RTS_UI32 kPlaceholderNameSize = 100;

// An open listing: the platform search, then the placeholders.
struct DirHandle {
  RTS_HANDLE hSearch;
  bool realEntriesDone;
  bool listPlaceholders;
  RTS_UI32 cursor;
  char listingName[SYSFILE_PATH_SIZE];  // the name as opened, without trailing '/'
};

using Path = char[SYSFILE_PATH_SIZE];

bool IsNoHandle(RTS_HANDLE h) { return h == RTS_INVALID_HANDLE || h == nullptr; }

void StripTrailingSlash(char* pszPath) {
  size_t length = strlen(pszPath);
  while (length > 0 && pszPath[length - 1] == '/') pszPath[--length] = '\0';
}

// "." is the default directory, "visu" the visualisation directory; then the
// translation for directories, without a trailing '/'.
RTS_RESULT MapName(const char* pszDir, Path& path, bool keepTrailingSlash = false) {
  if (pszDir == nullptr) return ERR_PARAMETER;
  std::string_view name(pszDir);
  const char* mapped = name == "." ? "" : name == "visu" ? "./visu" : pszDir;
  RTS_RESULT result = SysFileExpandPath(mapped, SYSFILE_PATHKIND_DIRECTORY, path, sizeof path);
  if (result == ERR_OK && !keepTrailingSlash) StripTrailingSlash(path);
  return result;
}

// child = directory + '/' + name; false when it does not fit.
bool JoinPath(Path& child, const char* pszDirectory, const char* pszName) {
  int n = snprintf(child, sizeof child, "%s/%s", pszDirectory, pszName);
  return n > 0 && static_cast<size_t>(n) < sizeof child;
}

// The search pattern of a directory name: a name ending in '/' gets "*", a
// file pattern (a '.' in the last component after a character other than
// '.' and '/') stays, any other name gets "/*".
bool BuildPattern(const char* pszPath, Path& pattern) {
  std::string_view path(pszPath);
  const char* suffix = "/*";
  if (path.back() == '/') {
    suffix = "*";
  } else {
    size_t start = path.find_last_of('/');
    start = start == std::string_view::npos ? 0 : start + 1;
    for (size_t i = start + 1; i < path.size(); ++i)
      if (path[i] == '.' && path[i - 1] != '.' && path[i - 1] != '/') suffix = "";
  }
  int n = snprintf(pattern, sizeof pattern, "%s%s", pszPath, suffix);
  return n > 0 && static_cast<size_t>(n) < sizeof pattern;
}

// "$name$" or "$name$/".
bool IsPlaceholderName(std::string_view name) {
  return name.size() >= 3 && name.front() == '$' && (name.back() == '$' || name.ends_with("$/"));
}

// The last '/'-separated segment of a text that begins with '$'.
std::string_view LastDollarSegment(std::string_view text) {
  std::string_view found;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start && text[start] == '$') found = text.substr(start, end - start);
    start = end + 1;
  }
  return found;
}

RTS_RESULT CopyEntryName(const char* pszName, char* pszDirEntry, RTS_I32 iMaxDirEntry) {
  size_t length = strlen(pszName);
  if (length >= static_cast<size_t>(iMaxDirEntry)) return ERR_BUFFERSIZE;
  memcpy(pszDirEntry, pszName, length + 1);
  return ERR_OK;
}

RTS_RESULT ReadEntry(DirHandle* dir, char* pszDirEntry, RTS_I32 iMaxDirEntry, SYSDIR_INFO* pDirInfo) {
  SYSDIR_INFO info{};
  if (!dir->realEntriesDone) {
    RTS_RESULT result =
        SysDirOSReadSearch(dir->hSearch, pszDirEntry, static_cast<RTS_UI32>(iMaxDirEntry), pDirInfo ? pDirInfo : &info);
    if (result != ERR_NO_MORE_ENTRIES) return result;
    dir->realEntriesDone = true;
  }
  if (!dir->listPlaceholders) return ERR_NO_MORE_ENTRIES;
  // The root lists every viewable placeholder; a placeholder lists those
  // nested in it: whose parent (or, without one, whose path) names it in its
  // last segment that begins with '$'.
  const bool root = dir->listingName[0] == '\0';
  std::string_view opened(dir->listingName);
  opened = opened.substr(opened.rfind('/') == std::string_view::npos ? 0 : opened.rfind('/') + 1);
  Path path;
  char name[kPlaceholderNameSize], parent[kPlaceholderNameSize];
  for (;;) {
    RTS_UI32 flags = 0;
    RTS_RESULT result;
    dir->cursor = SysFileEnumPlaceholderEntry(dir->cursor, root ? 1 : 0, path, sizeof path, name, sizeof name, parent,
                                              sizeof parent, &flags, &result);
    if (result == ERR_BUFFERSIZE) continue;
    if (result != ERR_OK) {
      dir->listPlaceholders = false;
      return ERR_NO_MORE_ENTRIES;
    }
    if (root || LastDollarSegment((flags & SYSFILE_PH_PARENT) ? parent : path).starts_with(opened)) break;
  }
  info.ulFlags = DF_DIRECTORY;
  if (pDirInfo) *pDirInfo = info;
  return CopyEntryName(name, pszDirEntry, iMaxDirEntry);
}

void CloseHandle(DirHandle* dir) {
  SysDirOSCloseSearch(dir->hSearch);
  delete dir;
}

// Opens the listing of pszDir; pszListingName is the name the caller gave
// (it decides whether placeholders follow the real entries).
RTS_HANDLE OpenDir(const char* pszDir, const char* pszListingName, char* pszDirEntry, RTS_I32 iMaxDirEntry,
                   SYSDIR_INFO* pDirInfo, RTS_RESULT* pResult) {
  if (pszDirEntry == nullptr || iMaxDirEntry <= 0) {
    CMUtlSetResult(pResult, ERR_PARAMETER);
    return RTS_INVALID_HANDLE;
  }
  Path path, pattern;
  RTS_RESULT result = MapName(pszDir, path, true);
  if (result != ERR_OK) {
    CMUtlSetResult(pResult, result);
    return RTS_INVALID_HANDLE;
  }
  RTS_HANDLE hSearch = RTS_INVALID_HANDLE;
  if (path[0] != '\0' && BuildPattern(path, pattern)) hSearch = SysDirOSOpenSearch(pattern, &result);
  if (IsNoHandle(hSearch)) {
    CMUtlSetResult(pResult, ERR_FAILED);
    return RTS_INVALID_HANDLE;
  }
  auto* dir = new (std::nothrow) DirHandle{hSearch, false, false, 0, {}};
  if (dir == nullptr) {
    SysDirOSCloseSearch(hSearch);
    CMUtlSetResult(pResult, ERR_NO_MEMORY);
    return RTS_INVALID_HANDLE;
  }
  std::string_view listingName(pszListingName);
  if (listingName.empty() || IsPlaceholderName(listingName)) {
    dir->cursor = SysFileEnumPlaceholder(0, nullptr, 0, nullptr, 0, &result);
    dir->listPlaceholders = result == ERR_OK;
    snprintf(dir->listingName, sizeof dir->listingName, "%s", pszListingName);
    StripTrailingSlash(dir->listingName);
  }
  result = ReadEntry(dir, pszDirEntry, iMaxDirEntry, pDirInfo);
  if (result != ERR_OK) {
    CloseHandle(dir);
    CMUtlSetResult(pResult, result);
    return result == ERR_NO_MORE_ENTRIES ? SYSDIR_EMPTY_HANDLE : RTS_INVALID_HANDLE;
  }
  CMUtlSetResult(pResult, ERR_OK);
  return dir;
}

// Creates a translated directory; with recursion its missing parents first.
RTS_RESULT CreatePath(const char* pszPath, bool recursive) {
  RTS_RESULT result = SysDirOSCreate(pszPath);
  if (result != ERR_NO_OBJECT || !recursive) return result;
  std::string_view path(pszPath);
  bool creating = false;
  for (size_t end = 1; end <= path.size(); ++end) {
    if (end < path.size() && path[end] != '/') continue;
    Path prefix;
    snprintf(prefix, sizeof prefix, "%.*s", static_cast<int>(end), pszPath);
    if (!creating) {
      if (SysDirOSIsDirectory(prefix)) continue;
      creating = true;
    }
    result = SysDirOSCreate(prefix);
    if (result != ERR_OK && result != ERR_DUPLICATE) return result;
  }
  return result;
}

// Walks the entries of a translated directory: visit(child path, is dir).
// ERR_NO_OBJECT when the directory cannot be searched, ERR_FAILED when a name
// does not fit a path, else the first failure that visit reports; the walk goes
// on after one.
template <typename Visit>
RTS_RESULT WalkDirectory(const char* pszPath, Visit visit) {
  Path pattern, name, child;
  RTS_RESULT result;
  if (!JoinPath(pattern, pszPath, "*")) return ERR_FAILED;
  RTS_HANDLE hSearch = SysDirOSOpenSearch(pattern, &result);
  if (IsNoHandle(hSearch)) return ERR_NO_OBJECT;
  RTS_RESULT first = ERR_OK;
  SYSDIR_INFO info;
  while ((result = SysDirOSReadSearch(hSearch, name, sizeof name, &info)) != ERR_NO_MORE_ENTRIES) {
    if (result == ERR_OK && (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)) continue;
    if (result == ERR_OK && !JoinPath(child, pszPath, name)) result = ERR_FAILED;
    if (result == ERR_OK) result = visit(child, (info.ulFlags & DF_DIRECTORY) != 0);
    if (result != ERR_OK && first == ERR_OK) first = result;
  }
  SysDirOSCloseSearch(hSearch);
  return first;
}

// Who asks for an operation on a whole directory: the runtime reaches every
// file, IEC code only the files it may reach by their own names (not the
// configuration files, not the protected files).
enum class Caller { Runtime, Iec };

bool Reaches(Caller caller, const char* pszPath) {
  return caller == Caller::Runtime || SysFileIsAccessAllowed(pszPath) != 0;
}

// A directory that is not there (any more) counts as deleted. A file that the
// caller may not delete stays, and so does every directory above it, which then
// answers as a directory that is not empty (ERR_FAILED).
RTS_RESULT DeleteTree(const char* pszPath, bool keepDirectory, Caller caller) {
  RTS_RESULT result = WalkDirectory(pszPath, [caller](const char* child, bool isDirectory) -> RTS_RESULT {
    if (isDirectory) return DeleteTree(child, false, caller);
    if (!Reaches(caller, child)) return ERR_FAILED;
    return SysFileDelete(child);
  });
  if (result == ERR_NO_OBJECT) return SysDirOSIsDirectory(pszPath) ? ERR_FAILED : ERR_OK;
  if (!keepDirectory) {
    RTS_RESULT removed = SysDirOSDelete(pszPath);
    if (result == ERR_OK) result = removed;
  }
  return result;
}

bool FileCanBeRead(const char* pszPath) {
  RTS_HANDLE hFile = SysFileOpen(pszPath, AM_READ, nullptr);
  if (IsNoHandle(hFile)) return false;
  SysFileClose(hFile);
  return true;
}

// A file the caller may not reach, as source or as target, is not copied
// (ERR_OPERATION_DENIED); the others are.
RTS_RESULT CopyTree(const char* pszDest, const char* pszSource, bool recursive, bool overwrite, Caller caller) {
  if (!SysDirOSIsDirectory(pszSource)) return ERR_NO_OBJECT;
  std::string_view dest(pszDest), source(pszSource);
  // A copy into itself would overwrite or, recursively, never end.
  if (dest == source || (recursive && dest.starts_with(source) && dest[source.size()] == '/')) return ERR_PARAMETER;
  if (!SysDirOSIsDirectory(pszDest)) {
    RTS_RESULT result = CreatePath(pszDest, true);
    if (result != ERR_OK && result != ERR_DUPLICATE) return result;
  }
  return WalkDirectory(pszSource, [&](const char* child, bool isDirectory) -> RTS_RESULT {
    Path target;
    if (!JoinPath(target, pszDest, child + source.size() + 1)) return ERR_FAILED;
    if (isDirectory) return recursive ? CopyTree(target, child, recursive, overwrite, caller) : ERR_OK;
    if (!Reaches(caller, child) || !Reaches(caller, target)) return ERR_OPERATION_DENIED;
    if (!overwrite && FileCanBeRead(target)) return ERR_OK;
    return SysFileCopy(target, child, nullptr);
  });
}

// Whether a file below the directory is out of the caller's reach.
bool HoldsUnreachable(const char* pszPath, Caller caller) {
  if (caller == Caller::Runtime) return false;
  bool found = false;
  WalkDirectory(pszPath, [&](const char* child, bool isDirectory) -> RTS_RESULT {
    found = found || (isDirectory ? HoldsUnreachable(child, caller) : !Reaches(caller, child));
    return ERR_OK;
  });
  return found;
}

// The empty name, "/" and "\\", and every other spelling of them once "."
// has become the empty name: separators of either kind and "." segments
// alone.
bool IsRootName(const char* pszDir) {
  for (const char* c = pszDir; *c; ++c) {
    if (*c == '/' || *c == '\\') continue;
    if (*c == '.' && (c[1] == '\0' || c[1] == '/' || c[1] == '\\') && (c == pszDir || c[-1] == '/' || c[-1] == '\\'))
      continue;
    return false;
  }
  return true;
}

// A directory that holds a file out of the caller's reach is not moved
// (ERR_OPERATION_DENIED).
RTS_RESULT RenameDirectory(const char* pszOldDir, const char* pszNewDir, Caller caller) {
  if (pszOldDir == nullptr || pszNewDir == nullptr || pszOldDir[0] == '\0' || pszNewDir[0] == '\0')
    return ERR_PARAMETER;
  Path oldPath, newPath;
  RTS_RESULT result = MapName(pszOldDir, oldPath);
  if (result == ERR_OK) result = MapName(pszNewDir, newPath);
  if (result != ERR_OK) return result;
  if (oldPath[0] == '\0' || newPath[0] == '\0') return ERR_PARAMETER;
  if (HoldsUnreachable(oldPath, caller)) return ERR_OPERATION_DENIED;
  return SysDirOSRename(oldPath, newPath);
}

RTS_RESULT CopyDirectory(const char* pszDestDir, const char* pszSourceDir, RTS_UI8 bRecursive, RTS_UI8 bOverwrite,
                         Caller caller) {
  Path dest, source;
  RTS_RESULT result = MapName(pszDestDir, dest);
  if (result == ERR_OK) result = MapName(pszSourceDir, source);
  if (result != ERR_OK) return result;
  return CopyTree(dest, source, bRecursive != 0, bOverwrite != 0, caller);
}

RTS_RESULT DeleteDirectory(const char* pszDir, RTS_UI32 bRecursive, RTS_UI32 bKeepDirectory, Caller caller) {
  if (!bRecursive) return SysDirDelete(pszDir);
  if (pszDir == nullptr || IsRootName(pszDir)) return ERR_PARAMETER;
  Path path;
  RTS_RESULT result = MapName(pszDir, path);
  if (result != ERR_OK) return result;
  // A name that translates to the root of everything is refused as well.
  if (IsRootName(path)) return ERR_PARAMETER;
  return DeleteTree(path, bKeepDirectory != 0, caller);
}

// A name from IEC code: its IEC translation, or the name itself when that
// fails for another reason than the confinement (ERR_OPERATION_DENIED).
class IecDir {
 public:
  explicit IecDir(const char* pszDir) : name_(pszDir) {
    RTS_RESULT result = SysFileGetIecFilePath(pszDir, SYSFILE_PATHKIND_DIRECTORY, buffer_, sizeof buffer_);
    if (result == ERR_OK) name_ = buffer_;
    refused_ = result == ERR_OPERATION_DENIED;
  }
  bool refused() const { return refused_; }
  const char* name() const { return name_; }

 private:
  Path buffer_;
  const char* name_;
  bool refused_;
};

}  // namespace

extern "C" {

RTS_HANDLE SysDirOpen(const char* pszDir, char* pszDirEntry, RTS_I32 iMaxDirEntry, SYSDIR_INFO* pDirInfo,
                      RTS_RESULT* pResult) {
  return OpenDir(pszDir, pszDir ? pszDir : "", pszDirEntry, iMaxDirEntry, pDirInfo, pResult);
}

RTS_RESULT SysDirRead(RTS_HANDLE hDir, char* pszDirEntry, RTS_I32 iMaxDirEntry, SYSDIR_INFO* pDirInfo) {
  if (hDir == SYSDIR_EMPTY_HANDLE) return ERR_NO_MORE_ENTRIES;
  if (IsNoHandle(hDir) || pszDirEntry == nullptr || iMaxDirEntry <= 0) return ERR_PARAMETER;
  return ReadEntry(static_cast<DirHandle*>(hDir), pszDirEntry, iMaxDirEntry, pDirInfo);
}

RTS_RESULT SysDirClose(RTS_HANDLE hDir) {
  if (hDir == SYSDIR_EMPTY_HANDLE) return ERR_OK;
  if (IsNoHandle(hDir)) return ERR_PARAMETER;
  CloseHandle(static_cast<DirHandle*>(hDir));
  return ERR_OK;
}

RTS_RESULT SysDirCreate(const char* pszDir) { return SysDirCreate2(pszDir, 0); }

RTS_RESULT SysDirCreate2(const char* pszDir, RTS_UI32 bRecursive) {
  Path path;
  RTS_RESULT result = MapName(pszDir, path);
  if (result != ERR_OK) return result;
  return CreatePath(path, bRecursive != 0);
}

RTS_RESULT SysDirDelete(const char* pszDir) {
  Path path;
  RTS_RESULT result = MapName(pszDir, path);
  if (result != ERR_OK) return result;
  return SysDirOSDelete(path);
}

RTS_RESULT SysDirDelete2(const char* pszDir, RTS_UI32 bRecursive, RTS_UI32 bKeepDirectory) {
  return DeleteDirectory(pszDir, bRecursive, bKeepDirectory, Caller::Runtime);
}

RTS_RESULT SysDirRename(const char* pszOldDir, const char* pszNewDir) {
  return RenameDirectory(pszOldDir, pszNewDir, Caller::Runtime);
}

RTS_RESULT SysDirCopy(const char* pszDestDir, const char* pszSourceDir, RTS_UI8 bRecursive, RTS_UI8 bOverwrite) {
  return CopyDirectory(pszDestDir, pszSourceDir, bRecursive, bOverwrite, Caller::Runtime);
}

void sysdiropen(sysdiropen_struct* p) {
  if (p == nullptr) return;
  IecDir dir(p->pszDir);
  if (dir.refused()) {
    CMUtlSetResult(p->pResult, ERR_OPERATION_DENIED);
    p->Result = RTS_INVALID_HANDLE;
    return;
  }
  p->Result = OpenDir(dir.name(), p->pszDir ? p->pszDir : "", p->pszDirEntry, p->iMaxDirEntry, p->pDirInfo, p->pResult);
}

void sysdirread(sysdirread_struct* p) {
  if (p) p->Result = SysDirRead(p->hDir, p->pszDirEntry, p->iMaxDirEntry, p->pDirInfo);
}

void sysdirclose(sysdirclose_struct* p) {
  if (p) p->Result = SysDirClose(p->hDir);
}

void sysdircreate(sysdircreate_struct* p) {
  if (p == nullptr) return;
  IecDir dir(p->pszDir);
  p->Result = dir.refused() ? ERR_OPERATION_DENIED : SysDirCreate(dir.name());
}

void sysdircreate2(sysdircreate2_struct* p) {
  if (p == nullptr) return;
  IecDir dir(p->pszDir);
  p->Result = dir.refused() ? ERR_OPERATION_DENIED : SysDirCreate2(dir.name(), p->bRecursive);
}

void sysdirdelete(sysdirdelete_struct* p) {
  if (p == nullptr) return;
  IecDir dir(p->pszDir);
  p->Result = dir.refused() ? ERR_OPERATION_DENIED : SysDirDelete(dir.name());
}

void sysdirdelete2(sysdirdelete2_struct* p) {
  if (p == nullptr) return;
  if (p->bRecursive && (p->pszDir == nullptr || IsRootName(p->pszDir))) {
    p->Result = ERR_PARAMETER;
    return;
  }
  IecDir dir(p->pszDir);
  p->Result =
      dir.refused() ? ERR_OPERATION_DENIED : DeleteDirectory(dir.name(), p->bRecursive, p->bKeepDirectory, Caller::Iec);
}

void sysdirrename(sysdirrename_struct* p) {
  if (p == nullptr) return;
  IecDir oldDir(p->pszOldDir), newDir(p->pszNewDir);
  if (oldDir.refused() || newDir.refused()) p->Result = ERR_OPERATION_DENIED;
  else p->Result = RenameDirectory(oldDir.name(), newDir.name(), Caller::Iec);
}

void sysdircopy(sysdircopy_struct* p) {
  if (p == nullptr) return;
  IecDir dest(p->pszDestDir), source(p->pszSourceDir);
  if (dest.refused() || source.refused()) p->Result = ERR_OPERATION_DENIED;
  else p->Result = CopyDirectory(dest.name(), source.name(), p->bRecursive, p->bOverwrite, Caller::Iec);
}

void sysdirgetcurrent(sysdirgetcurrent_struct* p) {
  if (p == nullptr) return;
  if (p->pszDir == nullptr || p->iMaxDirLen <= 0) {
    p->Result = ERR_PARAMETER;
    return;
  }
  p->Result = SysFileGetIecFilePath("", SYSFILE_PATHKIND_DIRECTORY, p->pszDir, static_cast<RTS_UI32>(p->iMaxDirLen));
}

void sysdirsetcurrent(sysdirsetcurrent_struct* p) {
  if (p) p->Result = SysFileSetIecFilePath(p->pszDir);
}

}  // extern "C"
