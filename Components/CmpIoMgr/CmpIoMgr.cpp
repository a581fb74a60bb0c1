// Least form of the I/O manager: the configuration application, and the
// exports compiled code calls, without drivers.
#include "CmpIoMgr.h"

#include <string.h>

#include "CMUtils.h"
#include "SysSemInline.h"

namespace {

constexpr RTS_UI32 kNameSize = 64;

// The configuration application's name, empty when there is none; IEC tasks
// and the download call in from their own tasks.
SYSSEM_LOCK s_lock;
char s_szConfigApplication[kNameSize];

// An application name of IEC code: a terminated text of the field's size.
bool ReadName(const char* pszName, char* pszOut) {
  if (pszName == nullptr) return false;
  const size_t length = strnlen(pszName, kNameSize);
  if (length == 0 || length >= kNameSize) return false;
  memcpy(pszOut, pszName, length + 1);
  return true;
}

}  // namespace

extern "C" {

RTS_RESULT IoMgrGetConfigApplication(char* pszName, RTS_UI32* pulSize) {
  if (pulSize == nullptr) return ERR_PARAMETER;
  SysSemShortScope lock(&s_lock);
  const size_t length = strlen(s_szConfigApplication);
  if (length == 0) return ERR_NO_OBJECT;
  if (pszName == nullptr || *pulSize < length + 1) {
    *pulSize = static_cast<RTS_UI32>(length + 1);
    return pszName == nullptr ? ERR_OK : ERR_BUFFERSIZE;
  }
  memcpy(pszName, s_szConfigApplication, length + 1);
  return ERR_OK;
}

RTS_RESULT IoMgrUnregisterConfigApplication(const char* pszName) {
  if (pszName == nullptr) return ERR_PARAMETER;
  SysSemShortScope lock(&s_lock);
  if (s_szConfigApplication[0] == '\0' || CMUtlStrICmp(s_szConfigApplication, pszName) != 0) return ERR_FAILED;
  s_szConfigApplication[0] = '\0';
  return ERR_OK;
}

void iomgrupdateconfiguration2(iomgrupdateconfiguration2_struct* p) {
  if (p == nullptr) return;
  char name[kNameSize];
  if (!ReadName(p->pszApplication, name)) {
    p->Result = ERR_PARAMETER;
    return;
  }
  if (p->pConnectorList == nullptr) {
    IoMgrUnregisterConfigApplication(name);
    p->Result = ERR_OK;
    return;
  }
  SysSemShortScope lock(&s_lock);
  memcpy(s_szConfigApplication, name, sizeof name);
  p->Result = ERR_OK;
}

void iomgrupdatemapping2(iomgrupdatemapping2_struct* p) {
  if (p != nullptr) p->Result = ERR_OK;
}

void iomgrreadinputs(iomgrreadinputs_struct* p) {
  if (p != nullptr) p->Result = ERR_OK;
}

void iomgrwriteoutputs(iomgrwriteoutputs_struct* p) {
  if (p != nullptr) p->Result = ERR_OK;
}

}  // extern "C"
