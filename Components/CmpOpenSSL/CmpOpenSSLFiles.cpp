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

}  // namespace

bool OpenSSLIsTemporaryFile(const char* pszName) {
  const size_t length = strlen(pszName), suffix = sizeof(SYSFILE_REPLACE_SUFFIX) - 1;
  return length >= suffix && strcmp(pszName + length - suffix, SYSFILE_REPLACE_SUFFIX) == 0;
}

RTS_RESULT OpenSSLWriteFile(const char* pszName, const RTS_UI8* pbyData, RTS_UI32 ulSize, RTS_UI32 ulFlags) {
  const RTS_UI32 replace = (ulFlags & AM_FLAG_PRIVATE) ? SYSFILE_REPLACE_PRIVATE : 0;
  return SysFileWriteReplace(pszName, pbyData, ulSize, nullptr, replace) == ERR_OK ? ERR_OK : ERR_FAILED;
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
