// Operating-system part of SysDir: searches, directory creation, removal and
// renaming on the platform library's file interface.
#include <string.h>

#include "CMUtils.h"
#include "SysDir.h"
#include "kelVfs.h"

namespace {

// Carries the directory calls out on the kelVfs interface and folds its codes into runtime
// results. A search is opened on a pattern, read one entry per call until ERR_NO_MORE_ENTRIES,
// then closed. Its handle is the platform's own search object, so nothing is kept here between
// calls.
KEL_VFS_SEARCH* AsSearch(RTS_HANDLE hSearch) { return static_cast<KEL_VFS_SEARCH*>(hSearch); }

// The platform opens a search without looking at its directory; a missing
// directory is refused here rather than listed as empty.
bool DirectoryOfPatternExists(const char* pszPattern) {
  const char* slash = strrchr(pszPattern, '/');
  if (slash == nullptr || slash == pszPattern) return false;
  char directory[KEL_VFS_PATH_MAX];
  size_t length = static_cast<size_t>(slash - pszPattern);
  if (length >= sizeof directory) return false;
  memcpy(directory, pszPattern, length);
  directory[length] = '\0';
  KEL_VFS_FILE_INFO info;
  return kelVfsGetFileInfo(directory, &info) == 0 && info.type == KEL_VFS_TYPE_DIR;
}

}  // namespace

extern "C" {

RTS_HANDLE SysDirOSOpenSearch(const char* pszPattern, RTS_RESULT* pResult) {
  KEL_VFS_SEARCH* search = pszPattern && DirectoryOfPatternExists(pszPattern) ? kelVfsOpenSearch(pszPattern) : nullptr;
  CMUtlSetResult(pResult, search ? ERR_OK : ERR_FAILED);
  return search ? static_cast<RTS_HANDLE>(search) : RTS_INVALID_HANDLE;
}

RTS_RESULT SysDirOSReadSearch(RTS_HANDLE hSearch, char* pszName, RTS_UI32 ulNameSize, SYSDIR_INFO* pDirInfo) {
  KEL_VFS_FILE_INFO info;
  // Any nonzero code ends the listing, so a failed read looks the same to the caller as the end of
  // the directory.
  if (kelVfsFindMatch(AsSearch(hSearch), &info) != 0) return ERR_NO_MORE_ENTRIES;
  pDirInfo->tFileTime.ulCreation = 0;
  pDirInfo->tFileTime.ulLastAccess = 0;
  // The platform counts microseconds; seconds keep the order in 32 bits.
  pDirInfo->tFileTime.ulLastModification = static_cast<RTS_UI32>(info.time / 1000000u);
  pDirInfo->ulSize = info.size;
  pDirInfo->ulFlags = info.type == KEL_VFS_TYPE_DIR ? DF_DIRECTORY : 0;
  // The reported name may carry a path; only the part after the last slash is handed out.
  const char* slash = strrchr(info.name, '/');
  const char* name = slash ? slash + 1 : info.name;
  size_t length = strlen(name);
  // The terminator needs room too: a size of 12 takes names of up to 11 characters. On
  // ERR_BUFFERSIZE pDirInfo is already filled, but pszName is untouched.
  if (length >= ulNameSize) return ERR_BUFFERSIZE;
  memcpy(pszName, name, length + 1);
  return ERR_OK;
}

RTS_RESULT SysDirOSCloseSearch(RTS_HANDLE hSearch) {
  return kelVfsCloseSearch(AsSearch(hSearch)) == 0 ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysDirOSCreate(const char* pszPath) {
  // An existing entry and a missing object get results of their own, so callers can tell them from
  // other failures.
  switch (kelVfsMkdir(pszPath)) {
    case 0:
      return ERR_OK;
    case KEL_VFS_ERR_NOT_FOUND:
    case KEL_VFS_ERR_BAD_ADDRESS:
      return ERR_NO_OBJECT;
    case KEL_VFS_ERR_EXISTS:
      return ERR_DUPLICATE;
    default:
      return ERR_FAILED;
  }
}

RTS_RESULT SysDirOSDelete(const char* pszPath) { return kelVfsRmdir(pszPath) == 0 ? ERR_OK : ERR_FAILED; }

RTS_RESULT SysDirOSRename(const char* pszOldPath, const char* pszNewPath) {
  return kelVfsRename(pszOldPath, pszNewPath) == 0 ? ERR_OK : ERR_FAILED;
}

// False both for a path that cannot be queried and for one that is not a directory.
RTS_BOOL SysDirOSIsDirectory(const char* pszPath) {
  KEL_VFS_FILE_INFO info;
  return kelVfsGetFileInfo(pszPath, &info) == 0 && info.type == KEL_VFS_TYPE_DIR;
}

}  // extern "C"
