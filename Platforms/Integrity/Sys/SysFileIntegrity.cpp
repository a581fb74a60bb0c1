// Operating-system part of SysFile: files on the platform library's file
// interface. A file handle is the platform's file object.
#include <string.h>

#include "CMUtils.h"
#include "SysFile.h"
#include "kelVfs.h"

namespace {

KEL_VFS_FILE* AsFile(RTS_HANDLE hFile) { return static_cast<KEL_VFS_FILE*>(hFile); }

// Platform open flags of each access mode.
constexpr uint16_t kOpenFlags[] = {
    KEL_VFS_READ,                                                      // AM_READ
    KEL_VFS_WRITE | KEL_VFS_CREATE | KEL_VFS_TRUNCATE,                 // AM_WRITE
    KEL_VFS_WRITE | KEL_VFS_APPEND,                                    // AM_APPEND
    KEL_VFS_READ | KEL_VFS_WRITE,                                      // AM_READ_PLUS
    KEL_VFS_READ | KEL_VFS_WRITE | KEL_VFS_CREATE | KEL_VFS_TRUNCATE,  // AM_WRITE_PLUS
    KEL_VFS_WRITE | KEL_VFS_APPEND | KEL_VFS_CREATE,                   // AM_APPEND_PLUS
};
static_assert(kOpenFlags[AM_WRITE] == 26 && kOpenFlags[AM_APPEND] == 6 && kOpenFlags[AM_WRITE_PLUS] == 27 &&
              kOpenFlags[AM_APPEND_PLUS] == 14);

}  // namespace

extern "C" {

RTS_HANDLE SysFileOSOpen(const char* pszPath, SYSFILE_ACCESS_MODE am, RTS_RESULT* pResult) {
  const SYSFILE_ACCESS_MODE mode = SYSFILE_AM_MODE(am);
  if (mode >= sizeof kOpenFlags / sizeof kOpenFlags[0]) {
    CMUtlSetResult(pResult, ERR_PARAMETER);
    return RTS_INVALID_HANDLE;
  }
  const uint16_t flags = kOpenFlags[mode] | ((am & AM_FLAG_PRIVATE) ? KEL_VFS_PRIVATE : 0);
  KEL_VFS_FILE* file = nullptr;
  if (pszPath == nullptr || kelVfsOpen(&file, pszPath, flags) != 0 || file == nullptr) {
    CMUtlSetResult(pResult, ERR_NO_OBJECT);
    return RTS_INVALID_HANDLE;
  }
  CMUtlSetResult(pResult, ERR_OK);
  return file;
}

RTS_RESULT SysFileOSClose(RTS_HANDLE hFile) { return kelVfsClose(AsFile(hFile)) == 0 ? ERR_OK : ERR_FAILED; }

RTS_UI32 SysFileOSRead(RTS_HANDLE hFile, void* pbyBuffer, RTS_UI32 ulSize, RTS_RESULT* pResult) {
  int32_t n = kelVfsRead(AsFile(hFile), pbyBuffer, ulSize);
  CMUtlSetResult(pResult, n < 0 ? ERR_FAILED : ERR_OK);
  return n < 0 ? 0 : static_cast<RTS_UI32>(n);
}

RTS_UI32 SysFileOSWrite(RTS_HANDLE hFile, const void* pbyBuffer, RTS_UI32 ulSize, RTS_RESULT* pResult) {
  int32_t n = kelVfsWrite(AsFile(hFile), pbyBuffer, ulSize);
  CMUtlSetResult(pResult, n < 0 ? ERR_FAILED : ERR_OK);
  return n < 0 ? 0 : static_cast<RTS_UI32>(n);
}

RTS_RESULT SysFileOSSeek(RTS_HANDLE hFile, RTS_I32 iOffset, RTS_I32 iOrigin, RTS_UI32* pulPos) {
  int32_t at = kelVfsSeek(AsFile(hFile), iOffset, iOrigin);
  if (at < 0) return ERR_FAILED;
  *pulPos = static_cast<RTS_UI32>(at);
  return ERR_OK;
}

// The default driver's flush is fsync: the data is on the medium afterwards.
RTS_RESULT SysFileOSFlush(RTS_HANDLE hFile) { return kelVfsFlush(AsFile(hFile)) == 0 ? ERR_OK : ERR_FAILED; }

RTS_RESULT SysFileOSDelete(const char* pszPath) { return kelVfsDelete(pszPath) == 0 ? ERR_OK : ERR_FAILED; }

RTS_RESULT SysFileOSRename(const char* pszOldPath, const char* pszNewPath) {
  return kelVfsRename(pszOldPath, pszNewPath) == 0 ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysFileOSGetTime(const char* pszPath, SYSFILE_TIME* ptFileTime) {
  KEL_VFS_FILE_INFO info;
  if (kelVfsGetFileInfo(pszPath, &info) != 0) return ERR_FAILED;
  ptFileTime->ulCreation = 0;
  ptFileTime->ulLastAccess = 0;
  // The platform counts microseconds; seconds keep the order in 32 bits.
  ptFileTime->ulLastModification = static_cast<RTS_UI32>(info.time / 1000000u);
  return ERR_OK;
}

RTS_RESULT SysFileOSGetTimeStamp(const char* pszPath, RTS_UI64* pullStamp) {
  KEL_VFS_FILE_INFO info;
  if (pullStamp == nullptr || kelVfsGetFileInfo(pszPath, &info) != 0) return ERR_FAILED;
  *pullStamp = info.time;
  return ERR_OK;
}

RTS_BOOL SysFileOSIsDirectory(const char* pszPath) {
  KEL_VFS_FILE_INFO info;
  return pszPath != nullptr && kelVfsGetFileInfo(pszPath, &info) == 0 && info.type == KEL_VFS_TYPE_DIR;
}

// Symbolic links exist only on the host's file system; its driver follows
// them exactly as it does when opening. Paths without leading '/' are not
// platform paths and come back unchanged.
RTS_RESULT SysFileOSResolvePath(const char* pszPath, char* pszResolved, RTS_UI32 ulResolvedSize) {
  if (pszPath == nullptr || pszResolved == nullptr || ulResolvedSize == 0) return ERR_PARAMETER;
  if (pszPath[0] != '/') {
    if (CMUtlSafeStrCpy(pszResolved, ulResolvedSize, pszPath) != ERR_OK) {
      pszResolved[0] = '\0';
      return ERR_BUFFERSIZE;
    }
    return ERR_OK;
  }
  const size_t length = strlen(pszPath);
  // A name the platform refuses as such reaches no file.
  if (length >= KEL_VFS_PATH_MAX || kelVfsCheckName(pszPath, static_cast<uint32_t>(length), 0) != 0) {
    pszResolved[0] = '\0';
    return ERR_NO_OBJECT;
  }
  switch (kelVfsResolveLinks(pszPath, pszResolved, ulResolvedSize)) {
    case 0:
      return ERR_OK;
    case KEL_VFS_ERR_BAD_NAME:
      pszResolved[0] = '\0';
      return ERR_BUFFERSIZE;
    case KEL_VFS_ERR_NOT_FOUND:  // no drive of that name
    case KEL_VFS_ERR_BAD_OBJECT:
    case KEL_VFS_ERR_NO_DRIVER:
      pszResolved[0] = '\0';
      return ERR_NO_OBJECT;
    default:
      pszResolved[0] = '\0';
      return ERR_FAILED;
  }
}

}  // extern "C"
