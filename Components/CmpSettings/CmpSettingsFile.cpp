// The configuration files of the settings. Each file's whole text is held in
// memory; lookups search it, writes change it in place and then write the
// file back through its backup name: the backup is written, flushed and
// closed before the file is deleted and the backup renamed to the file's
// name, and a load that finds the file missing recovers from the backup. So
// a crash at any moment leaves the old or the new text loadable.
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "CMUtils.h"
#include "CmpMemPool.h"
#include "CmpSettingsInternal.h"
#include "SysCpuHandling.h"
#include "SysFile.h"
#include "SysMem.h"
#include "SysSem.h"

namespace {

// One configuration file.
struct SettgFile {
  RTS_HANDLE hFile;  // open while the file is read or written
  RTS_HANDLE hSem;   // held while the text is exchanged
  RTS_UI32 ulLength;
  char* pszText;  // ulLength bytes and two zero bytes, from the heap
  RTS_UI32 bWriteProtected;
  RTS_UI32 bWritePending;  // changed while an update was open
  char szName[SETTG_NAME_SIZE];
  // The bracketed names of the sections routed to this file; empty for the
  // main file, which takes every section.
  char szSections[SETTG_NAME_SIZE];
  SettgFile* pNext;

  std::string_view text() const { return pszText ? std::string_view(pszText, ulLength) : std::string_view(); }
};

// Open modes of a file: the main file must exist, a referenced one is
// created empty when missing.
enum class OpenMode { Main, Reference };

alignas(8) RTS_UI8 s_poolMemory[MEMPOOL_STATIC_SIZE(1, sizeof(SettgFile))];
RTS_HANDLE s_hPool = RTS_INVALID_HANDLE;
SettgFile* s_pFiles = nullptr;  // the main file first, then the references in order
RTS_I32 s_iUpdateCount = 0;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }
char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

bool ContainsIgnoringCase(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (size_t i = 0; i + needle.size() <= haystack.size(); i++)
    if (EqualsIgnoringCase(haystack.substr(i, needle.size()), needle)) return true;
  return false;
}

std::string_view SkipBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimBlanks(std::string_view s) {
  s = SkipBlanks(s);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

size_t LineStart(std::string_view text, size_t pos) {
  while (pos > 0 && !IsLineEnd(text[pos - 1])) pos--;
  return pos;
}

// The start of the line after the one holding pos (CR LF, LF or CR ends it).
size_t NextLine(std::string_view text, size_t pos) {
  while (pos < text.size() && !IsLineEnd(text[pos])) pos++;
  if (pos < text.size() && text[pos] == '\r') pos++;
  if (pos < text.size() && text[pos] == '\n') pos++;
  return pos;
}

// A header or key is commented when the character before it, blanks and
// tabs skipped backwards, is ';'.
bool IsCommented(std::string_view text, size_t pos) {
  while (pos > 0 && IsBlank(text[pos - 1])) pos--;
  return pos > 0 && text[pos - 1] == ';';
}

// The section of the first uncommented header: header is the '[', the body
// runs from after the ']' to the next '[' whose line holds no ';' before it.
struct Section {
  size_t header;
  size_t begin;
  size_t end;
};

bool FindSection(std::string_view text, std::string_view section, Section* found) {
  for (size_t pos = text.find('['); pos != std::string_view::npos; pos = text.find('[', pos + 1)) {
    const size_t close = pos + 1 + section.size();
    if (close >= text.size() || text[close] != ']') continue;
    if (!EqualsIgnoringCase(text.substr(pos + 1, section.size()), section) || IsCommented(text, pos)) continue;
    found->header = pos;
    found->begin = close + 1;
    size_t end = text.find('[', found->begin);
    for (; end != std::string_view::npos; end = text.find('[', end + 1)) {
      const size_t line = LineStart(text, end);
      if (text.substr(line, end - line).find(';') == std::string_view::npos) break;
    }
    found->end = end == std::string_view::npos ? text.size() : end;
    return true;
  }
  return false;
}

// A key line: the key at the start of a line (blanks and tabs before it),
// optional blanks, '=', then the value: after blanks, tabs and double quotes,
// up to CR, LF, a double quote or ';', without trailing blanks.
struct KeyLine {
  size_t key;
  size_t value;
  size_t valueEnd;
};

bool FindKey(std::string_view text, const Section& section, std::string_view key, KeyLine* found) {
  for (size_t line = NextLine(text, section.begin); line < section.end; line = NextLine(text, line)) {
    size_t pos = line;
    while (pos < section.end && IsBlank(text[pos])) pos++;
    if (pos + key.size() > text.size() || !EqualsIgnoringCase(text.substr(pos, key.size()), key)) continue;
    size_t eq = pos + key.size();
    while (eq < text.size() && IsBlank(text[eq])) eq++;
    if (eq >= text.size() || text[eq] != '=') continue;
    size_t value = eq + 1;
    while (value < text.size() && (IsBlank(text[value]) || text[value] == '"')) value++;
    size_t end = value;
    while (end < text.size() && !IsLineEnd(text[end]) && text[end] != '"' && text[end] != ';') end++;
    while (end > value && (IsBlank(text[end - 1]) || text[end - 1] == '"')) end--;
    *found = {pos, value, end};
    return true;
  }
  return false;
}

// Where a new key goes in a section: the start of its first empty line, or
// the end of its body. A body that ends inside a line (a '[' in a value)
// takes the key before that line, so that no existing line is split.
size_t InsertionPoint(std::string_view text, const Section& section) {
  for (size_t line = NextLine(text, section.begin); line < section.end; line = NextLine(text, line))
    if (IsLineEnd(text[line])) return line;
  size_t pos = section.end;
  if (pos < text.size() && pos > 0 && !IsLineEnd(text[pos - 1])) {
    const size_t line = LineStart(text, pos);
    if (line > section.begin) pos = line;
  }
  return pos;
}

// Keys, sections and values that the file's lines cannot carry: a value or
// section with a control character, a key with one or with '=', '[', ']' or
// ';', a section with '[' or ']' or beginning with ';'. Such a text would
// start another line, section or comment.
bool HasControl(std::string_view s) {
  for (char c : s)
    if (IsControl(c)) return true;
  return false;
}

bool IsWritableKey(std::string_view key) {
  return !HasControl(key) && key.find_first_of("=[];") == std::string_view::npos;
}

bool IsWritableSection(std::string_view section) {
  return !HasControl(section) && section.find_first_of("[]") == std::string_view::npos &&
         (section.empty() || section.front() != ';');
}

// Keys are written without the blanks that a line's start would swallow.
std::string_view KeyOf(const char* pszKey) { return SkipBlanks(pszKey); }

void CopyName(char (&out)[SETTG_NAME_SIZE], std::string_view name) {
  CMUtlsnprintf(out, sizeof out, "%.*s", static_cast<int>(name.size()), name.data());
}

// The file name with its last character replaced by '_' (".cfg" -> ".cf_").
void BackupName(const char* pszName, char (&out)[SYSFILE_PATH_SIZE]) {
  CMUtlSafeStrCpy(out, sizeof out, pszName);
  const size_t length = strlen(out);
  if (length > 0) out[length - 1] = '_';
}

bool HasPathSeparator(std::string_view name) { return name.find_first_of("/\\") != std::string_view::npos; }

// The directory part of the main file's name, with its last separator.
std::string_view MainDirectory() {
  if (s_pFiles == nullptr) return {};
  std::string_view name(s_pFiles->szName);
  const size_t slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash + 1);
}

// Size of a file: 0 when it is missing or empty (an empty file counts as
// missing); *pbExists tells the two apart.
RTS_UI32 FileSize(const char* pszName, bool* pbExists = nullptr) {
  RTS_RESULT result = ERR_FAILED;
  const RTS_UI32 size = SysFileGetSize(pszName, &result);
  if (pbExists) *pbExists = result == ERR_OK;
  return result == ERR_OK ? size : 0;
}

// Open for appending without creating: a file that cannot be opened so is
// write-protected for the runtime.
bool CanBeWritten(const char* pszName) {
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE hFile = SysFileOpen(pszName, AM_APPEND, &result);
  if (hFile == RTS_INVALID_HANDLE || hFile == nullptr) return false;
  SysFileClose(hFile);
  return result == ERR_OK;
}

void FreeText(SettgFile* pFile) {
  if (pFile->pszText) SysMemFreeData(SETTG_COMPONENT_NAME, pFile->pszText);
  pFile->pszText = nullptr;
  pFile->ulLength = 0;
}

// Replaces `erase` bytes at pos by the pieces, in a new text block.
RTS_RESULT Splice(SettgFile* pFile, size_t pos, size_t erase, std::initializer_list<std::string_view> pieces) {
  const std::string_view old = pFile->text();
  size_t length = old.size() - erase;
  for (std::string_view piece : pieces) length += piece.size();
  if (length > 0x7FFFFFF0u) return ERR_NO_MEMORY;
  RTS_RESULT result = ERR_OK;
  char* text = static_cast<char*>(SysMemAllocData(SETTG_COMPONENT_NAME, static_cast<RTS_UI32>(length + 2), &result));
  if (text == nullptr) return ERR_NO_MEMORY;
  char* out = text;
  auto append = [&out](std::string_view piece) {
    if (!piece.empty()) memcpy(out, piece.data(), piece.size());
    out += piece.size();
  };
  append(old.substr(0, pos));
  for (std::string_view piece : pieces) append(piece);
  append(old.substr(pos + erase));
  text[length] = text[length + 1] = 0;
  char* previous = nullptr;
  {
    SysSemScope lock(pFile->hSem);
    previous = pFile->pszText;
    pFile->pszText = text;
    pFile->ulLength = static_cast<RTS_UI32>(length);
  }
  if (previous) SysMemFreeData(SETTG_COMPONENT_NAME, previous);
  return ERR_OK;
}

// Appends the section's header, one empty line after the text before it.
RTS_RESULT AppendHeader(SettgFile* pFile, std::string_view section) {
  const std::string_view text = pFile->text();
  std::string_view separator;
  if (!text.empty()) separator = text.back() == '\n' ? "\n" : "\n\n";
  return Splice(pFile, text.size(), 0, {separator, "[", section, "]\n"});
}

bool IsUpdateOpen() { return SysCpuAtomicAdd(&s_iUpdateCount, 0, nullptr) > 0; }

// Reads the whole file into the record; a missing file is recovered from its
// backup (which then takes the file's name). ERR_NO_OBJECT when neither has
// content.
RTS_RESULT LoadFile(SettgFile* pFile) {
  MemPoolScope lock(s_hPool);
  if (pFile->hFile != RTS_INVALID_HANDLE) {
    SysFileClose(pFile->hFile);
    pFile->hFile = RTS_INVALID_HANDLE;
  }
  // A referenced name without directory may lie beside the main file; the
  // backup of either place recovers it.
  char beside[SETTG_NAME_SIZE] = "";
  if (!HasPathSeparator(pFile->szName) && pFile != s_pFiles && s_pFiles != nullptr) {
    const std::string_view directory = MainDirectory();
    CMUtlsnprintf(beside, sizeof beside, "%.*s%s", static_cast<int>(directory.size()), directory.data(), pFile->szName);
  }
  const char* const places[] = {pFile->szName, beside};
  const char* place = nullptr;
  bool fromBackup = false;
  RTS_UI32 size = 0;
  for (int pass = 0; pass < 2 && place == nullptr; pass++) {
    for (const char* candidate : places) {
      if (candidate[0] == 0) continue;
      char backup[SYSFILE_PATH_SIZE];
      BackupName(candidate, backup);
      size = FileSize(pass == 0 ? candidate : backup);
      if (size > 0) {
        place = candidate;
        fromBackup = pass == 1;
        break;
      }
    }
  }
  if (place == nullptr) return ERR_NO_OBJECT;
  if (place != pFile->szName) CMUtlSafeStrCpy(pFile->szName, sizeof pFile->szName, place);
  char backup[SYSFILE_PATH_SIZE];
  BackupName(pFile->szName, backup);

  {
    SysSemScope lock(pFile->hSem);
    FreeText(pFile);
  }
  RTS_RESULT result = ERR_OK;
  char* text = static_cast<char*>(SysMemAllocData(SETTG_COMPONENT_NAME, size + 2, &result));
  if (text == nullptr) return ERR_NO_MEMORY;
  if (fromBackup) {
    // The write that made the backup got as far as deleting the file: the
    // backup is complete. An empty file in its way counts as missing.
    bool exists = false;
    if (FileSize(pFile->szName, &exists) == 0 && exists) SysFileDelete(pFile->szName);
    SysFileRename(backup, pFile->szName);
  }
  pFile->hFile = SysFileOpen(pFile->szName, AM_READ, &result);
  if (pFile->hFile == RTS_INVALID_HANDLE && !fromBackup && FileSize(backup) > 0 &&
      SysFileRename(backup, pFile->szName) == ERR_OK) {
    pFile->hFile = SysFileOpen(pFile->szName, AM_READ, &result);
  }
  if (pFile->hFile == RTS_INVALID_HANDLE) {
    SysMemFreeData(SETTG_COMPONENT_NAME, text);
    return ERR_NO_OBJECT;
  }
  RTS_UI32 done = 0;
  while (done < size) {
    const RTS_UI32 n = SysFileRead(pFile->hFile, text + done, size - done, &result);
    if (n == 0 || result != ERR_OK) break;
    done += n;
  }
  SysFileClose(pFile->hFile);
  pFile->hFile = RTS_INVALID_HANDLE;
  if (done != size) {
    SysMemFreeData(SETTG_COMPONENT_NAME, text);
    return ERR_NO_OBJECT;
  }
  text[size] = text[size + 1] = 0;
  {
    SysSemScope lock(pFile->hSem);
    pFile->pszText = text;
    pFile->ulLength = size;
  }
  return ERR_OK;
}

// Writes the text to the backup name, flushes and closes it, and only then
// replaces the file by it. Any failure before the delete leaves the file as
// it was.
RTS_RESULT WriteFile(SettgFile* pFile) {
  if (pFile->bWriteProtected || pFile->ulLength == 0) return ERR_WRITE_PROTECTED;
  if (IsUpdateOpen()) {
    pFile->bWritePending = 1;
    return ERR_OK;
  }
  char backup[SYSFILE_PATH_SIZE];
  BackupName(pFile->szName, backup);
  // A name that ends in '_' is its own backup: it cannot be replaced safely.
  if (strcmp(backup, pFile->szName) == 0) return ERR_WRITE_PROTECTED;
  RTS_RESULT result = ERR_OK;
  pFile->hFile = SysFileOpen(backup, AM_WRITE, &result);
  if (pFile->hFile == RTS_INVALID_HANDLE) return ERR_WRITE_PROTECTED;
  if (SysFileWrite(pFile->hFile, pFile->pszText, pFile->ulLength, &result) != pFile->ulLength) result = ERR_FAILED;
  if (result == ERR_OK && SysFileFlush(pFile->hFile) != ERR_OK) result = ERR_FAILED;
  if (SysFileClose(pFile->hFile) != ERR_OK && result == ERR_OK) result = ERR_FAILED;
  pFile->hFile = RTS_INVALID_HANDLE;
  if (result != ERR_OK) return result;
  SysFileDelete(pFile->szName);  // a failure shows in the rename: the name is still taken
  result = SysFileRename(backup, pFile->szName);
  if (result == ERR_OK) pFile->bWritePending = 0;
  return result;
}

bool TakesSection(const SettgFile* pFile, std::string_view section) {
  if (pFile->szSections[0] == 0) return true;
  char bracketed[SETTG_NAME_SIZE + 2];
  if (section.size() + 2 >= sizeof bracketed) return false;
  CMUtlsnprintf(bracketed, sizeof bracketed, "[%.*s]", static_cast<int>(section.size()), section.data());
  return ContainsIgnoringCase(pFile->szSections, bracketed);
}

struct Location {
  SettgFile* file;
  Section section;
  KeyLine key;
};

// The first file, in record order, whose section (if it takes it) holds the key.
bool FindKeyInFiles(std::string_view section, std::string_view key, Location* found) {
  for (SettgFile* f = s_pFiles; f; f = f->pNext) {
    if (!TakesSection(f, section) || !FindSection(f->text(), section, &found->section)) continue;
    if (FindKey(f->text(), found->section, key, &found->key)) {
      found->file = f;
      return true;
    }
  }
  return false;
}

// The file that takes a new key: a writable one that has the section, else
// the first writable one that takes it.
SettgFile* ChooseFile(std::string_view section) {
  Section unused;
  for (SettgFile* f = s_pFiles; f; f = f->pNext)
    if (!f->bWriteProtected && TakesSection(f, section) && FindSection(f->text(), section, &unused)) return f;
  for (SettgFile* f = s_pFiles; f; f = f->pNext)
    if (!f->bWriteProtected && TakesSection(f, section)) return f;
  return nullptr;
}

void FreeRecord(SettgFile* pFile) {
  if (pFile->hFile != RTS_INVALID_HANDLE) SysFileClose(pFile->hFile);
  if (pFile->hSem != RTS_INVALID_HANDLE) SysSemDelete(pFile->hSem);
  FreeText(pFile);
  MemPoolPutBlock(pFile);
}

void Unlink(SettgFile* pFile) {
  for (SettgFile** link = &s_pFiles; *link; link = &(*link)->pNext) {
    if (*link == pFile) {
      *link = pFile->pNext;
      return;
    }
  }
}

void DeletePool() {
  while (s_pFiles) {
    SettgFile* f = s_pFiles;
    s_pFiles = f->pNext;
    FreeRecord(f);
  }
  if (s_hPool != RTS_INVALID_HANDLE) MemPoolDelete(s_hPool, SETTG_COMPONENT_NAME);
  s_hPool = RTS_INVALID_HANDLE;
}

SettgFile* FindOpenFile(std::string_view name) {
  const bool plain = name.find('.') == std::string_view::npos;
  const std::string_view directory = MainDirectory();
  for (SettgFile* f = s_pFiles; f; f = f->pNext) {
    std::string_view open(f->szName);
    if (open == name || (plain && open.substr(0, name.size()) == name)) return f;
    if (!HasPathSeparator(name) && open.size() == directory.size() + name.size() &&
        open.substr(0, directory.size()) == directory && open.substr(directory.size()) == name)
      return f;
  }
  return nullptr;
}

// Opens a file by name: an open one is returned; otherwise a new record is
// loaded. A missing referenced file is created empty.
RTS_RESULT OpenFile(std::string_view name, OpenMode mode, SettgFile** ppFile) {
  *ppFile = FindOpenFile(name);
  if (*ppFile) return ERR_OK;
  RTS_RESULT result = ERR_OK;
  auto* f = static_cast<SettgFile*>(MemPoolGetBlock2(s_hPool, 1, SETTG_COMPONENT_NAME, &result));
  if (f == nullptr) return ERR_NO_MEMORY;
  memset(f, 0, sizeof *f);
  f->hFile = RTS_INVALID_HANDLE;
  f->hSem = SysSemCreate(&result);
  if (f->hSem == RTS_INVALID_HANDLE) {
    MemPoolPutBlock(f);
    return ERR_NO_MEMORY;
  }
  if (name.find('.') == std::string_view::npos)
    CMUtlsnprintf(f->szName, sizeof f->szName, "%.*s.cfg", static_cast<int>(name.size()), name.data());
  else CopyName(f->szName, name);
  SettgFile** tail = &s_pFiles;
  while (*tail) tail = &(*tail)->pNext;
  *tail = f;

  result = LoadFile(f);
  if (result == ERR_NO_OBJECT && mode == OpenMode::Reference) {
    // Created empty where it would have been found: beside the main file
    // when the name has no directory.
    char path[SETTG_NAME_SIZE];
    const std::string_view directory = HasPathSeparator(f->szName) ? std::string_view() : MainDirectory();
    CMUtlsnprintf(path, sizeof path, "%.*s%s", static_cast<int>(directory.size()), directory.data(), f->szName);
    // Only a missing or empty file is created: one that could not be read
    // for another reason keeps its content.
    RTS_HANDLE hFile = FileSize(path) == 0 ? SysFileOpen(path, AM_WRITE, &result) : RTS_INVALID_HANDLE;
    if (hFile != RTS_INVALID_HANDLE) {
      SysFileClose(hFile);
      CMUtlSafeStrCpy(f->szName, sizeof f->szName, path);
      result = Splice(f, 0, 0, {});
    } else {
      result = ERR_WRITE_PROTECTED;
    }
  } else if (result == ERR_NO_OBJECT) {
    result = ERR_WRITE_PROTECTED;  // the main file is not created empty
  }
  if (result != ERR_OK) {
    Unlink(f);
    FreeRecord(f);
    return result;
  }
  *ppFile = f;
  return ERR_OK;
}

RTS_I32 ReadInt(const char* pszSection, const char* pszKey, RTS_I32 iDefault) {
  RTS_I32 value = iDefault;
  SettgGetIntValue(pszSection, pszKey, &value, iDefault, 0);
  return value;
}

// The FileReference.N keys of [CmpSettings]: "file, section, section, ...".
void OpenReferences() {
  for (int n = 0;; n++) {
    char key[48], value[2 * SETTG_NAME_SIZE];
    CMUtlsnprintf(key, sizeof key, "%s.%d", SETTG_KEY_FILE_REFERENCE, n);
    RTS_I32 size = sizeof value;
    const RTS_RESULT found = SettgGetStringValue(SETTG_SECTION, key, value, &size, nullptr, 0);
    if (found != ERR_OK && found != ERR_BUFFERSIZE) {
      if (n >= 1) return;
      continue;
    }
    std::string_view rest(value);
    const size_t comma = rest.find(',');
    const std::string_view name = TrimBlanks(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    SettgFile* f = nullptr;
    if (name.empty() || OpenFile(name, OpenMode::Reference, &f) != ERR_OK || f == s_pFiles) continue;

    // Protection is known before a missing header is written.
    char protectKey[64];
    CMUtlsnprintf(protectKey, sizeof protectKey, "%s.%s", key, SETTG_KEY_WRITE_PROTECTED);
    f->bWriteProtected = ReadInt(SETTG_SECTION, protectKey, 0) != 0 || !CanBeWritten(f->szName);
    char sections[SETTG_NAME_SIZE] = "";
    bool headerAdded = false;
    while (!rest.empty()) {
      const size_t next = rest.find(',');
      std::string_view part = rest.substr(0, next);
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
      while (!part.empty() && (IsBlank(part.front()) || IsLineEnd(part.front()))) part.remove_prefix(1);
      part = TrimBlanks(part);
      if (part.empty()) continue;
      Section unused;
      if (!FindSection(f->text(), part, &unused) && AppendHeader(f, part) == ERR_OK) headerAdded = true;
      const size_t used = strlen(sections);
      if (used + part.size() + 2 < sizeof sections)
        CMUtlsnprintf(sections + used, sizeof sections - used, "[%.*s]", static_cast<int>(part.size()), part.data());
    }
    if (headerAdded && !f->bWriteProtected) WriteFile(f);
    CMUtlSafeStrCpy(f->szSections, sizeof f->szSections, sections);
  }
}

// The template lies on the drive of the configuration file: "/NAND/..."
// gives "/NAND/Master.cfg"; a name without drive uses the plain name.
void TemplateName(const char* pszFile, char (&out)[SYSFILE_PATH_SIZE]) {
  const char* driveEnd = pszFile[0] == '/' ? strchr(pszFile + 1, '/') : nullptr;
  if (driveEnd == nullptr) {
    CMUtlSafeStrCpy(out, sizeof out, SETTG_TEMPLATE_FILE);
    return;
  }
  CMUtlsnprintf(out, sizeof out, "%.*s/%s", static_cast<int>(driveEnd - pszFile), pszFile, SETTG_TEMPLATE_FILE);
}

// Copies the template to the configuration file's name. The copy is made
// under a passing name (the file name followed by '_', which is neither the
// file nor its backup) and renamed when complete, so that an interrupted
// copy leaves no configuration behind but a fresh start from the template.
void CopyTemplate(const char* pszName) {
  char templateName[SYSFILE_PATH_SIZE], passing[SYSFILE_PATH_SIZE];
  TemplateName(pszName, templateName);
  if (CMUtlsnprintf(passing, sizeof passing, "%s_", pszName) != ERR_OK) return;
  RTS_UI32 copied = 0;
  if (SysFileCopy(passing, templateName, &copied) != ERR_OK) {
    SysFileDelete(passing);
    return;
  }
  bool exists = false;
  if (FileSize(pszName, &exists) == 0 && exists) SysFileDelete(pszName);
  if (SysFileRename(passing, pszName) != ERR_OK) SysFileDelete(passing);
}

}  // namespace

RTS_RESULT SettgFileOpenMain(const char* pszFileName) {
  if (pszFileName == nullptr || pszFileName[0] == 0) return ERR_NO_OBJECT;
  // Opened once by the component manager in the main task, before other
  // tasks exist; a second open starts afresh.
  DeletePool();
  RTS_RESULT result = ERR_OK;
  s_hPool = MemPoolCreateStatic(sizeof(SettgFile), sizeof s_poolMemory, s_poolMemory, &result);
  if (s_hPool == RTS_INVALID_HANDLE) return ERR_NOT_INITIALISED;

  SettgFile* main = nullptr;
  if (OpenFile(pszFileName, OpenMode::Main, &main) != ERR_OK) {
    char name[SETTG_NAME_SIZE];
    if (strstr(pszFileName, ".ini") || strstr(pszFileName, ".cfg")) CMUtlSafeStrCpy(name, sizeof name, pszFileName);
    else CMUtlsnprintf(name, sizeof name, "%s.cfg", pszFileName);
    CopyTemplate(name);
    if (OpenFile(name, OpenMode::Main, &main) != ERR_OK) {
      DeletePool();
      return ERR_NO_OBJECT;
    }
  }
  main->bWriteProtected = ReadInt(SETTG_SECTION, SETTG_KEY_WRITE_PROTECTED, 0) != 0 || !CanBeWritten(main->szName);
  OpenReferences();
  return ERR_OK;
}

RTS_RESULT SettgFileGetMainName(char* pszBuffer, RTS_SIZE nSize) {
  MemPoolScope lock(s_hPool);
  if (s_pFiles == nullptr) return ERR_NOT_INITIALISED;
  return CMUtlSafeStrCpy(pszBuffer, nSize, s_pFiles->szName);
}

RTS_RESULT SettgFileReadValue(const char* pszSection, const char* pszKey, SettgValueVisitor pfVisit, void* pContext) {
  MemPoolScope lock(s_hPool);
  if (s_pFiles == nullptr) return ERR_NOT_INITIALISED;
  Location found;
  if (!FindKeyInFiles(pszSection, KeyOf(pszKey), &found)) return ERR_FAILED;
  const std::string_view text = found.file->text();
  pfVisit(text.substr(found.key.value, found.key.valueEnd - found.key.value), pContext);
  return ERR_OK;
}

RTS_RESULT SettgFileWriteValue(const char* pszSection, const char* pszKey, std::string_view value) {
  if (s_hPool == RTS_INVALID_HANDLE) return ERR_NOT_INITIALISED;
  if (pszSection == nullptr || pszKey == nullptr) return ERR_PARAMETER;
  const std::string_view section(pszSection), key = KeyOf(pszKey);
  if (key.empty()) return ERR_PARAMETER;
  if (HasControl(value) || !IsWritableKey(key) || !IsWritableSection(section)) return ERR_UNAVAILABLE;
  MemPoolScope lock(s_hPool);
  if (s_pFiles == nullptr) return ERR_NOT_INITIALISED;
  Location found;
  if (FindKeyInFiles(section, key, &found)) {
    if (found.file->bWriteProtected) return ERR_WRITE_PROTECTED;
    RTS_RESULT result = Splice(found.file, found.key.value, found.key.valueEnd - found.key.value, {value});
    return result == ERR_OK ? WriteFile(found.file) : result;
  }
  SettgFile* f = ChooseFile(section);
  if (f == nullptr) return ERR_WRITE_PROTECTED;
  Section body;
  if (!FindSection(f->text(), section, &body)) {
    RTS_RESULT result = AppendHeader(f, section);
    if (result != ERR_OK) return result;
    FindSection(f->text(), section, &body);
  }
  const size_t pos = InsertionPoint(f->text(), body);
  const bool needsLineEnd = pos > 0 && f->text()[pos - 1] != '\n';
  RTS_RESULT result = Splice(f, pos, 0, {needsLineEnd ? "\n" : "", key, "=", value, "\n"});
  return result == ERR_OK ? WriteFile(f) : result;
}

RTS_RESULT SettgFileRemoveKey(const char* pszSection, const char* pszKey) {
  MemPoolScope lock(s_hPool);
  if (s_pFiles == nullptr) return ERR_NOT_INITIALISED;
  Location found;
  if (!FindKeyInFiles(pszSection, KeyOf(pszKey), &found)) return ERR_NO_OBJECT;
  if (found.file->bWriteProtected) return ERR_WRITE_PROTECTED;
  const std::string_view text = found.file->text();
  const size_t end = NextLine(text, found.key.key);
  RTS_RESULT result = Splice(found.file, found.key.key, end - found.key.key, {});
  return result == ERR_OK ? WriteFile(found.file) : result;
}

RTS_RESULT SettgFileRemoveSection(const char* pszSection) {
  MemPoolScope lock(s_hPool);
  if (s_pFiles == nullptr) return ERR_NOT_INITIALISED;
  bool held = false, removed = false;
  RTS_RESULT result = ERR_OK;
  for (SettgFile* f = s_pFiles; f; f = f->pNext) {
    Section body;
    if (!FindSection(f->text(), pszSection, &body)) continue;
    held = true;
    if (f->bWriteProtected) continue;
    removed = true;
    const std::string_view text = f->text();
    // Up to the line end before the next section, which stays.
    size_t end = body.end;
    std::string_view keep = "\n";
    if (end < text.size()) {
      end = LineStart(text, end);
      keep = {};
      if (end > body.begin && text[end - 1] == '\n') end--;
      if (end > body.begin && text[end - 1] == '\r') end--;
    }
    RTS_RESULT step = Splice(f, body.begin, end - body.begin, {keep});
    if (step == ERR_OK) step = WriteFile(f);
    if (result == ERR_OK) result = step;
  }
  if (!held) return ERR_NO_OBJECT;
  return removed ? result : ERR_WRITE_PROTECTED;
}

RTS_RESULT SettgFileReloadAll(void) {
  if (IsUpdateOpen()) return ERR_OK;
  MemPoolScope lock(s_hPool);
  if (s_pFiles == nullptr) return ERR_NOT_INITIALISED;
  for (SettgFile* f = s_pFiles; f; f = f->pNext) {
    const RTS_RESULT result = LoadFile(f);
    if (result == ERR_NO_OBJECT && f != s_pFiles) continue;  // a missing referenced file keeps its text
    if (result != ERR_OK) return result;
  }
  return ERR_OK;
}

RTS_RESULT SettgFileWriteAll(void) {
  MemPoolScope lock(s_hPool);
  if (s_pFiles == nullptr) return ERR_NOT_INITIALISED;
  RTS_RESULT first = ERR_OK;
  for (SettgFile* f = s_pFiles; f; f = f->pNext) {
    const RTS_RESULT result = WriteFile(f);
    if (first == ERR_OK) first = result;
  }
  return first;
}

RTS_I32 SettgFileAddToUpdateCount(RTS_I32 iDelta) { return SysCpuAtomicAdd(&s_iUpdateCount, iDelta, nullptr); }

bool SettgFileIsUpdateOpen(void) { return IsUpdateOpen(); }

RTS_RESULT SettgFileCreateLock(void) {
  return s_hPool == RTS_INVALID_HANDLE ? ERR_OK : MemPoolCreateSyncObject(s_hPool);
}

void SettgFileCloseAll(void) {
  DeletePool();
  s_iUpdateCount = 0;
}
