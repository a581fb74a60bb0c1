// Settings, first form: the main configuration file (or, when it is
// missing, the template "Master.cfg" on the same drive) is read into memory
// once, and values are looked up in its text. Writing, further referenced
// files and reloading come with the configuration-file engine.
#include "CmpSettings.h"

#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "CMPComponent.h"
#include "CMTempStandIns.h"
#include "SysFile.h"

namespace {

#define SETTG_HEAP_NAME "CmpSettings"

struct Database {
  char name[255];
  char* text;  // file text followed by two zero bytes
  RTS_UI32 length;
};
Database s_db = {};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }
char Fold(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c + ('a' - 'A')) : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

// A header or key is commented when the character before it, blanks and
// tabs skipped backwards, is ';'.
bool IsCommented(std::string_view text, size_t pos) {
  while (pos > 0 && IsBlank(text[pos - 1])) pos--;
  return pos > 0 && text[pos - 1] == ';';
}

size_t LineStart(std::string_view text, size_t pos) {
  while (pos > 0 && !IsLineEnd(text[pos - 1])) pos--;
  return pos;
}

// The body of the first uncommented header of the section: from after the
// "]" up to the next "[" whose line holds no ";" before it.
bool FindSection(std::string_view text, std::string_view section, size_t* bodyBegin, size_t* bodyEnd) {
  for (size_t pos = text.find('['); pos != std::string_view::npos; pos = text.find('[', pos + 1)) {
    if (pos + 1 + section.size() >= text.size() || text[pos + 1 + section.size()] != ']') continue;
    if (!EqualsIgnoringCase(text.substr(pos + 1, section.size()), section) || IsCommented(text, pos)) continue;
    *bodyBegin = pos + section.size() + 2;
    size_t end = *bodyBegin;
    for (end = text.find('[', end); end != std::string_view::npos; end = text.find('[', end + 1)) {
      size_t line = LineStart(text, end);
      if (text.substr(line, end - line).find(';') == std::string_view::npos) break;
    }
    *bodyEnd = end == std::string_view::npos ? text.size() : end;
    return true;
  }
  return false;
}

// The value of the key in the section: after "=" and any blanks, tabs and
// double quotes; it ends before CR, LF, a double quote or ";", and trailing
// blanks, tabs and quotes are dropped.
bool FindValue(const char* pszSection, const char* pszKey, std::string_view* value) {
  if (s_db.text == nullptr) return false;
  std::string_view text(s_db.text, s_db.length);
  size_t begin, end;
  if (!FindSection(text, pszSection, &begin, &end)) return false;
  const std::string_view key(pszKey);
  for (size_t line = begin; line < end;) {
    size_t pos = line;
    while (pos < end && IsBlank(text[pos])) pos++;
    size_t keyEnd = pos;
    while (keyEnd < end && !IsLineEnd(text[keyEnd]) && text[keyEnd] != '=' && !IsBlank(text[keyEnd])) keyEnd++;
    size_t eq = keyEnd;
    while (eq < end && IsBlank(text[eq])) eq++;
    if (eq < end && text[eq] == '=' && keyEnd > pos && EqualsIgnoringCase(text.substr(pos, keyEnd - pos), key)) {
      size_t v = eq + 1;
      while (v < end && (IsBlank(text[v]) || text[v] == '"')) v++;
      size_t vEnd = v;
      while (vEnd < end && !IsLineEnd(text[vEnd]) && text[vEnd] != '"' && text[vEnd] != ';') vEnd++;
      while (vEnd > v && (IsBlank(text[vEnd - 1]) || text[vEnd - 1] == '"')) vEnd--;
      *value = text.substr(v, vEnd - v);
      return true;
    }
    while (line < end && !IsLineEnd(text[line])) line++;
    while (line < end && IsLineEnd(text[line])) line++;
  }
  return false;
}

void FreeDatabase() {
  if (s_db.text != nullptr) SysMemFreeData(SETTG_HEAP_NAME, s_db.text);
  s_db = Database{};
}

// Reads a whole file; an empty file counts as missing (16).
RTS_RESULT LoadText(const char* pszFile, char** ppText, RTS_UI32* pLength) {
  RTS_RESULT result;
  RTS_UI32 size = SysFileGetSize(pszFile, &result);
  if (result != ERR_OK || size == 0) return ERR_NO_OBJECT;
  char* text = static_cast<char*>(SysMemAllocData(SETTG_HEAP_NAME, size + 2, &result));
  if (text == nullptr) return ERR_NO_MEMORY;
  RTS_HANDLE file = SysFileOpen(pszFile, AM_READ, &result);
  if (file == RTS_INVALID_HANDLE || result != ERR_OK) {
    SysMemFreeData(SETTG_HEAP_NAME, text);
    return ERR_NO_OBJECT;
  }
  RTS_UI32 read = SysFileRead(file, text, size, &result);
  SysFileClose(file);
  if (read != size) {
    SysMemFreeData(SETTG_HEAP_NAME, text);
    return ERR_NO_OBJECT;
  }
  text[size] = text[size + 1] = 0;
  *ppText = text;
  *pLength = size;
  return ERR_OK;
}

// The template lives on the drive of the configuration file ("/NAND/..."
// gives "/NAND/Master.cfg"); a name without drive uses the plain name.
void TemplateName(const char* pszFile, char* pszTemplate, RTS_SIZE nSize) {
  const char* driveEnd = pszFile[0] == '/' ? strchr(pszFile + 1, '/') : nullptr;
  if (driveEnd == nullptr) {
    CMUtlSafeStrCpy(pszTemplate, nSize, SETTG_TEMPLATE_FILE);
    return;
  }
  CMUtlsnprintf(pszTemplate, nSize, "%.*s/%s", (int)(driveEnd - pszFile), pszFile, SETTG_TEMPLATE_FILE);
}

}  // namespace

RTS_RESULT SettgOpenDatabase(const char* pszFileName) {
  if (pszFileName == nullptr || pszFileName[0] == 0) return ERR_PARAMETER;
  char name[sizeof(s_db.name)];
  if (strchr(pszFileName, '.') != nullptr) CMUtlSafeStrCpy(name, sizeof(name), pszFileName);
  else CMUtlsnprintf(name, sizeof(name), "%s.cfg", pszFileName);

  char* text = nullptr;
  RTS_UI32 length = 0;
  RTS_RESULT result = LoadText(name, &text, &length);
  if (result == ERR_NO_OBJECT) {
    char templateName[sizeof(s_db.name)];
    TemplateName(name, templateName, sizeof(templateName));
    result = LoadText(templateName, &text, &length);
  }
  if (result != ERR_OK) return ERR_NO_OBJECT;
  FreeDatabase();
  CMUtlSafeStrCpy(s_db.name, sizeof(s_db.name), name);
  s_db.text = text;
  s_db.length = length;
  return ERR_OK;
}

RTS_RESULT SettgGetDatabaseName(char* pszBuffer, RTS_SIZE nSize) {
  if (s_db.text == nullptr) return ERR_NOT_INITIALISED;
  return CMUtlSafeStrCpy(pszBuffer, nSize, s_db.name);
}

RTS_RESULT SettgGetIntValue(const char* pszSection, const char* pszKey, RTS_I32* piValue, RTS_I32 iDefault,
                            RTS_I32) {
  if (pszSection == nullptr || pszKey == nullptr || piValue == nullptr) return ERR_PARAMETER;
  std::string_view value;
  if (!FindValue(pszSection, pszKey, &value)) {
    *piValue = iDefault;
    return s_db.text == nullptr ? ERR_NOT_INITIALISED : ERR_FAILED;
  }
  char text[50];
  CMUtlsnprintf(text, sizeof(text), "%.*s", (int)(value.size() < 49 ? value.size() : 49), value.data());
  if (strstr(text, "0x") != nullptr) *piValue = (RTS_I32)strtol(text, nullptr, 16);
  else *piValue = (RTS_I32)strtoul(text, nullptr, 10);
  return ERR_OK;
}

RTS_RESULT SettgGetStringValue(const char* pszSection, const char* pszKey, char* pszValue, RTS_I32* piSize,
                               const char* pszDefault, RTS_I32) {
  if (pszSection == nullptr || pszKey == nullptr || piSize == nullptr || (pszValue != nullptr && *piSize <= 0))
    return ERR_PARAMETER;
  std::string_view value;
  if (FindValue(pszSection, pszKey, &value)) {
    if (pszValue == nullptr) {
      *piSize = (RTS_I32)value.size() + 1;
      return ERR_OK;
    }
    const size_t copy = value.size() < (size_t)*piSize ? value.size() : (size_t)*piSize - 1;
    memcpy(pszValue, value.data(), copy);
    pszValue[copy] = 0;
    *piSize = (RTS_I32)copy;
    return copy < value.size() ? ERR_BUFFERSIZE : ERR_OK;
  }
  if (pszDefault == nullptr) {
    if (pszValue) pszValue[0] = 0;
    *piSize = 0;
    return ERR_FAILED;
  }
  const RTS_I32 needed = (RTS_I32)strlen(pszDefault) + 1;
  if (pszValue == nullptr) {
    *piSize = needed;
    return ERR_FAILED;
  }
  RTS_RESULT copied = CMUtlSafeStrCpy(pszValue, (RTS_SIZE)*piSize, pszDefault);
  *piSize = (RTS_I32)strlen(pszValue);
  return copied == ERR_BUFFERSIZE ? ERR_BUFFERSIZE : ERR_FAILED;
}

RTS_EXTERN_C RTS_RESULT CmpSettingsHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  if (ulHook == CH_EXIT_SYSTEM) FreeDatabase();
  return ERR_OK;
}

RTS_RESULT CmpSettingsEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpSettings, CmpSettingsHook);
}
