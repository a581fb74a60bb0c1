// The component's files on the device (keys, certificates, CRLs): written
// whole under a temporary name and put in place in one step, so that the
// final name holds a complete file or none; read whole into a heap block.
#include <string.h>

#include <openssl/crypto.h>

#include "CMUtils.h"
#include "CmpOpenSSLInternal.h"
#include "SysFile.h"
#include "SysMem.h"

namespace {

bool IsFile(RTS_HANDLE hFile) { return hFile != nullptr && hFile != RTS_INVALID_HANDLE; }

// Writes the bytes to a new file, flushed to the medium and closed.
RTS_RESULT WriteNewFile(const char* pszName, const RTS_UI8* pbyData, RTS_UI32 ulSize, RTS_UI32 ulFlags) {
  RTS_RESULT result = ERR_OK;
  RTS_HANDLE hFile = SysFileOpen(pszName, AM_WRITE | ulFlags, &result);
  if (!IsFile(hFile)) return ERR_FAILED;
  if (ulSize > 0 && (SysFileWrite(hFile, pbyData, ulSize, &result) != ulSize || result != ERR_OK)) result = ERR_FAILED;
  if (result == ERR_OK && SysFileFlush(hFile) != ERR_OK) result = ERR_FAILED;
  if (SysFileClose(hFile) != ERR_OK && result == ERR_OK) result = ERR_FAILED;
  return result;
}

// Puts the complete file in the place of the final name in one step: the
// platform's rename replaces a file of that name.
RTS_RESULT ReplaceFile(const char* pszFrom, const char* pszTo) {
  char from[SYSFILE_PATH_SIZE], to[SYSFILE_PATH_SIZE];
  RTS_RESULT result = SysFileExpandPath(pszFrom, SYSFILE_PATHKIND_FILE, from, sizeof from);
  if (result == ERR_OK) result = SysFileExpandPath(pszTo, SYSFILE_PATHKIND_FILE, to, sizeof to);
  return result == ERR_OK ? SysFileOSRename(from, to) : result;
}

}  // namespace

bool OpenSSLIsTemporaryFile(const char* pszName) {
  const size_t length = strlen(pszName), suffix = sizeof(OPENSSL_TEMPORARY_SUFFIX) - 1;
  return length >= suffix && strcmp(pszName + length - suffix, OPENSSL_TEMPORARY_SUFFIX) == 0;
}

RTS_RESULT OpenSSLWriteFile(const char* pszName, const RTS_UI8* pbyData, RTS_UI32 ulSize, RTS_UI32 ulFlags) {
  char temporary[SYSFILE_PATH_SIZE];
  if (CMUtlsnprintf(temporary, sizeof temporary, "%s" OPENSSL_TEMPORARY_SUFFIX, pszName) != ERR_OK) return ERR_FAILED;
  RTS_RESULT result = WriteNewFile(temporary, pbyData, ulSize, ulFlags);
  if (result == ERR_OK) result = ReplaceFile(temporary, pszName);
  if (result != ERR_OK) SysFileDelete(temporary);
  return result == ERR_OK ? ERR_OK : ERR_FAILED;
}

RTS_UI8* OpenSSLReadFile(const char* pszName, RTS_UI32 ulMaxSize, RTS_UI32* pulSize) {
  *pulSize = 0;
  RTS_RESULT result = ERR_OK;
  RTS_HANDLE hFile = SysFileOpen(pszName, AM_READ, &result);
  if (!IsFile(hFile)) return nullptr;
  const RTS_UI32 size = SysFileGetSizeByHandle(hFile, &result);
  auto* data = result == ERR_OK && size > 0 && size <= ulMaxSize
                   ? static_cast<RTS_UI8*>(SysMemAllocData(OPENSSL_COMPONENT_NAME, size, nullptr))
                   : nullptr;
  RTS_UI32 done = 0;
  while (data != nullptr && done < size) {
    const RTS_UI32 n = SysFileRead(hFile, data + done, size - done, &result);
    if (n == 0 || result != ERR_OK) break;
    done += n;
  }
  SysFileClose(hFile);
  if (data != nullptr && done != size) {
    OpenSSLFreeFileData(data, size);
    return nullptr;
  }
  *pulSize = size;
  return data;
}

void OpenSSLFreeFileData(RTS_UI8* pbyData, RTS_UI32 ulSize) {
  if (pbyData == nullptr) return;
  OPENSSL_cleanse(pbyData, ulSize);
  SysMemFreeData(OPENSSL_COMPONENT_NAME, pbyData);
}
