// Path translation of SysFile. Until the path lists (file paths, IEC paths,
// placeholders) are read from the configuration, every name passes to the
// platform unchanged; this file is the one place where the translation and
// the access checks live, so the lists slot in here.
#include <string.h>

#include <string_view>

#include "CMUtils.h"
#include "SysFileInternal.h"

namespace {

constexpr std::string_view kConfigFileName = "ValdrinControl.cfg";

// The name as it reaches the platform: copied, 15 when it does not fit.
RTS_RESULT Translate(const char* pszFile, char* pszPath, RTS_UI32 ulPathSize) {
  if (pszFile == nullptr || pszPath == nullptr || ulPathSize == 0) return ERR_PARAMETER;
  size_t length = strlen(pszFile);
  if (length >= ulPathSize) {
    pszPath[0] = '\0';
    return ERR_BUFFERSIZE;
  }
  memcpy(pszPath, pszFile, length + 1);
  return ERR_OK;
}

// Cuts a translated name to its drive and directory part (up to and
// including the last '/' or ':'), unless the kind names a directory or a
// file or the name ends in '%'.
void CutToDirectory(const char* pszFile, RTS_UI32 ulKind, char* pszPath) {
  if (ulKind == SYSFILE_PATHKIND_DIRECTORY || ulKind == SYSFILE_PATHKIND_FILE || pszPath[0] == '\0') return;
  size_t nameLength = strlen(pszFile);
  if (nameLength > 0 && pszFile[nameLength - 1] == '%') return;
  char* end = nullptr;
  for (char* c = pszPath; *c; ++c)
    if (*c == '/' || *c == ':') end = c + 1;
  if (end) *end = '\0';
  else pszPath[0] = '\0';
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CMUtlStrNICmp(a.data(), b.data(), a.size()) == 0;
}

// The configuration file, or a backup of it: a name ending in '_' whose
// other characters begin the configuration file's name.
bool IsSpecialName(std::string_view component) {
  if (EqualsIgnoreCase(component, kConfigFileName)) return true;
  if (component.size() < 2 || component.back() != '_') return false;
  std::string_view stem = component.substr(0, component.size() - 1);
  return stem.size() <= kConfigFileName.size() && EqualsIgnoreCase(stem, kConfigFileName.substr(0, stem.size()));
}

}  // namespace

RTS_RESULT SysFileIecName(const char* pszFile, RTS_UI32 /*ulKind*/, char* /*pszBuffer*/, RTS_UI32 /*ulBufferSize*/,
                          const char** ppszName) {
  *ppszName = pszFile;
  if (SysFileIsAccessAllowed(pszFile) == 0) return ERR_OPERATION_DENIED;
  // No IEC path list yet: the operation translates with the file path list.
  return ERR_OK;
}

bool SysFileIsInVolatileDirectory(const char* /*pszPath*/) { return false; }

extern "C" {

RTS_RESULT SysFileExpandPath(const char* pszFile, RTS_UI32 /*ulKind*/, char* pszPath, RTS_UI32 ulPathSize) {
  return Translate(pszFile, pszPath, ulPathSize);
}

RTS_RESULT SysFileGetPath(const char* pszFile, char* pszPath, RTS_UI32 ulPathSize) {
  return SysFileGetPath2(pszFile, SYSFILE_PATHKIND_DEFAULT, pszPath, ulPathSize);
}

RTS_RESULT SysFileGetPath2(const char* pszFile, RTS_UI32 ulKind, char* pszPath, RTS_UI32 ulPathSize) {
  RTS_RESULT result = SysFileExpandPath(pszFile, ulKind, pszPath, ulPathSize);
  if (result == ERR_OK) CutToDirectory(pszFile, ulKind, pszPath);
  return result;
}

RTS_RESULT SysFileGetIecFilePath(const char* pszFile, RTS_UI32 ulKind, char* pszPath, RTS_UI32 ulPathSize) {
  return SysFileGetPath2(pszFile, ulKind, pszPath, ulPathSize);
}

RTS_RESULT SysFileSetIecFilePath(const char* pszPath) {
  return pszPath == nullptr ? ERR_PARAMETER : ERR_NOT_INITIALISED;
}

RTS_RESULT SysFileIsAccessAllowed(const char* pszFile) {
  if (pszFile == nullptr || pszFile[0] == '\0') return ERR_PARAMETER;
  std::string_view name(pszFile);
  size_t slash = name.find_last_of("/\\");
  std::string_view component = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return IsSpecialName(component) ? 0 : 1;
}

RTS_UI32 SysFileEnumPlaceholder(RTS_UI32 /*ulCursor*/, char* /*pszPath*/, RTS_UI32 /*ulPathSize*/, char* /*pszName*/,
                                RTS_UI32 /*ulNameSize*/, RTS_RESULT* pResult) {
  if (pResult) *pResult = ERR_NOT_INITIALISED;
  return 0xFFFFFFFFu;
}

}  // extern "C"
