// The configuration files of the settings. Each file's whole text is held in
// memory; lookups search it through an index built once per text (The index
// of a text, below), writes change it in place and then write the
// file back through its backup name: the backup is written, flushed and
// closed, and only then replaces the file in one step (where the platform
// cannot rename, in a drive's root, the file is rewritten in place and the
// complete backup is deleted afterwards). A load that finds the file missing
// or empty recovers from the backup; a file that exists is never replaced
// from its backup. So a crash at any moment leaves the old or the new text
// loadable.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>

#include "CMUtils.h"
#include "CmpLog.h"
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
  RTS_UI32 ulReported;       // the conditions of Report already logged for this file
  struct TextIndex* pIndex;  // of the text as it is, built at its first lookup; null until then
  SettgFile* pNext;

  std::string_view text() const { return pszText ? std::string_view(pszText, ulLength) : std::string_view(); }
};

// Open modes of a file: the main file must exist, a referenced one is
// created empty when missing.
enum class OpenMode { Main, Reference };

// What the owner of a file is told once per file (a write failure again
// after the next write that succeeded).
enum Report : RTS_UI32 {
  kReportLeftBackup = 0x1,
  kReportUnreadable = 0x2,
  kReportNoSection = 0x4,
  kReportWriteFailed = 0x8,
};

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
  // The section's entry in the index of the text it was found in; null when
  // it was found by scanning.
  const struct TextIndex* index = nullptr;
  struct NameSlot* entry = nullptr;
};

// The end of a body that begins at pos: the next '[' with no ';' between its
// line's start and it. One pass over the text, so that a long line of '['
// costs no more than its length.
size_t BodyEnd(std::string_view text, size_t pos) {
  const size_t line = LineStart(text, pos);
  bool semicolon = text.substr(line, pos - line).find(';') != std::string_view::npos;
  for (; pos < text.size(); pos++) {
    const char c = text[pos];
    if (IsLineEnd(c)) semicolon = false;
    else if (c == ';') semicolon = true;
    else if (c == '[' && !semicolon) return pos;
  }
  return text.size();
}

bool ScanSection(std::string_view text, std::string_view section, Section* found) {
  for (size_t pos = text.find('['); pos != std::string_view::npos; pos = text.find('[', pos + 1)) {
    const size_t close = pos + 1 + section.size();
    if (close >= text.size() || text[close] != ']') continue;
    if (!EqualsIgnoringCase(text.substr(pos + 1, section.size()), section) || IsCommented(text, pos)) continue;
    *found = {pos, close + 1, BodyEnd(text, close + 1)};
    return true;
  }
  return false;
}

// Whether the text holds any section header that a lookup can use: an
// uncommented '[' with a ']' after it on its line. Each byte is looked at
// once or twice, whatever the lines hold.
bool HasSection(std::string_view text) {
  for (size_t pos = text.find('['); pos != std::string_view::npos;) {
    if (IsCommented(text, pos)) {
      pos = text.find('[', pos + 1);
      continue;
    }
    size_t at = pos + 1;
    while (at < text.size() && text[at] != ']' && !IsLineEnd(text[at])) at++;
    if (at < text.size() && text[at] == ']') return true;
    pos = text.find('[', at);  // no ']' follows on this line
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

// The key line whose key of keyLength bytes starts at pos, when blanks and
// '=' follow the key.
bool KeyLineAt(std::string_view text, size_t pos, size_t keyLength, KeyLine* found) {
  size_t eq = pos + keyLength;
  while (eq < text.size() && IsBlank(text[eq])) eq++;
  if (eq >= text.size() || text[eq] != '=') return false;
  size_t value = eq + 1;
  while (value < text.size() && (IsBlank(text[value]) || text[value] == '"')) value++;
  size_t end = value;
  while (end < text.size() && !IsLineEnd(text[end]) && text[end] != '"' && text[end] != ';') end++;
  while (end > value && (IsBlank(text[end - 1]) || text[end - 1] == '"')) end--;
  *found = {pos, value, end};
  return true;
}

// The start of a line's key: blanks and tabs skipped, not beyond the body.
size_t KeyStart(std::string_view text, const Section& section, size_t line) {
  while (line < section.end && IsBlank(text[line])) line++;
  return line;
}

bool ScanKey(std::string_view text, const Section& section, std::string_view key, KeyLine* found) {
  for (size_t line = NextLine(text, section.begin); line < section.end; line = NextLine(text, line)) {
    const size_t pos = KeyStart(text, section, line);
    if (pos + key.size() > text.size() || !EqualsIgnoringCase(text.substr(pos, key.size()), key)) continue;
    if (KeyLineAt(text, pos, key.size(), found)) return true;
  }
  return false;
}

// ---- The index of a text ---------------------------------------------------
//
// Every component looks up its keys at start-up, and a configuration may be
// large: a scan per lookup would cost the whole text again and again. So
// the sections of a text are entered into a hash table in one pass at the
// first lookup after the text changed, together with the positions of the
// '[' that end a body; the keys of a section are entered into a table of
// their own at the first lookup in it. Each lookup then costs its name
// alone, and reading stays linear in the text. The tables answer exactly what
// the scans answer; names they cannot hold (a section with '[' or ']'; a key
// with '=' or a line end, or with a blank at either end) are scanned for, as
// is everything when no memory is left for a table.

constexpr RTS_UI32 kNoPosition = 0xFFFFFFFFu;
constexpr RTS_UI32 kFirstTableSize = 64;  // slots, a power of two

// A name in the text: its position and length, its case-folded hash and,
// for a section, the number of its key table (0: not built yet).
struct NameSlot {
  RTS_UI32 pos;  // kNoPosition: a free slot
  RTS_UI32 length;
  RTS_UI32 hash;
  RTS_UI32 keys;
};

// Open addressing, at most half full.
struct NameTable {
  NameSlot* slots = nullptr;
  RTS_UI32 mask = 0;
  RTS_UI32 count = 0;
};

struct TextIndex {
  NameTable sections;  // at the name after the '[' of the first uncommented header of each name
  RTS_UI32* enders;    // the '[' with no ';' before them on their line, ascending
  RTS_UI32 enderCount;
  NameTable* keyTables;  // of the sections looked into, numbered from 1
  RTS_UI32 keyTableCount;
  RTS_UI32 keyTableRoom;
};

bool s_useIndex = true;

// FNV-1a of the folded name, its bits mixed down at the end: the tables use
// the low bits, which FNV-1a alone leaves alike for names that differ only
// in their last characters ("Area1", "Area2", ...).
RTS_UI32 HashOf(std::string_view name) {
  RTS_UI32 hash = 2166136261u;
  for (char c : name) hash = (hash ^ static_cast<unsigned char>(Fold(c))) * 16777619u;
  hash ^= hash >> 16;
  hash *= 0x85EBCA6Bu;
  hash ^= hash >> 13;
  hash *= 0xC2B2AE35u;
  return hash ^ (hash >> 16);
}

void* AllocIndexData(size_t size) {
  return size > 0x7FFFFFFFu ? nullptr : SysMemAllocData(SETTG_COMPONENT_NAME, static_cast<RTS_UI32>(size), nullptr);
}

void FreeIndexData(void* p) {
  if (p) SysMemFreeData(SETTG_COMPONENT_NAME, p);
}

bool AllocateTable(NameTable* table, RTS_UI32 size) {
  auto* slots = static_cast<NameSlot*>(AllocIndexData(size_t{size} * sizeof(NameSlot)));
  if (slots == nullptr) return false;
  for (RTS_UI32 i = 0; i < size; i++) slots[i].pos = kNoPosition;
  *table = {slots, size - 1, 0};
  return true;
}

// The slot that holds the name, or the free slot where it would go.
NameSlot* Probe(const NameTable& table, std::string_view text, std::string_view name, RTS_UI32 hash) {
  for (RTS_UI32 i = hash & table.mask;; i = (i + 1) & table.mask) {
    NameSlot& slot = table.slots[i];
    if (slot.pos == kNoPosition) return &slot;
    if (slot.hash == hash && slot.length == name.size() && EqualsIgnoringCase(text.substr(slot.pos, slot.length), name))
      return &slot;
  }
}

bool GrowTable(NameTable* table) {
  NameTable bigger;
  if (!AllocateTable(&bigger, table->slots ? 2 * (table->mask + 1) : kFirstTableSize)) return false;
  for (RTS_UI32 i = 0; table->slots && i <= table->mask; i++) {
    const NameSlot& old = table->slots[i];
    if (old.pos == kNoPosition) continue;
    RTS_UI32 at = old.hash & bigger.mask;
    while (bigger.slots[at].pos != kNoPosition) at = (at + 1) & bigger.mask;
    bigger.slots[at] = old;
    bigger.count++;
  }
  FreeIndexData(table->slots);
  *table = bigger;
  return true;
}

// Enters the name at pos unless the table has it (the first one counts).
bool Enter(NameTable* table, std::string_view text, size_t pos, size_t length) {
  if ((table->slots == nullptr || 2 * (table->count + 1) > table->mask + 1) && !GrowTable(table)) return false;
  const std::string_view name = text.substr(pos, length);
  const RTS_UI32 hash = HashOf(name);
  NameSlot* slot = Probe(*table, text, name, hash);
  if (slot->pos == kNoPosition) {
    *slot = {static_cast<RTS_UI32>(pos), static_cast<RTS_UI32>(length), hash, 0};
    table->count++;
  }
  return true;
}

const NameSlot* Look(const NameTable& table, std::string_view text, std::string_view name) {
  if (table.slots == nullptr) return nullptr;
  const NameSlot* slot = Probe(table, text, name, HashOf(name));
  return slot->pos == kNoPosition ? nullptr : slot;
}

// Appends to an array of the index that grows by doubling.
template <typename T>
bool Append(T** array, RTS_UI32* count, RTS_UI32* room, const T& value) {
  if (*count == *room) {
    const RTS_UI32 bigger = *room ? 2 * *room : kFirstTableSize;
    auto* grown = static_cast<T*>(AllocIndexData(size_t{bigger} * sizeof(T)));
    if (grown == nullptr) return false;
    if (*count) memcpy(grown, *array, size_t{*count} * sizeof(T));
    FreeIndexData(*array);
    *array = grown;
    *room = bigger;
  }
  (*array)[(*count)++] = value;
  return true;
}

void FreeIndex(SettgFile* pFile) {
  TextIndex* index = pFile->pIndex;
  if (index == nullptr) return;
  pFile->pIndex = nullptr;
  FreeIndexData(index->sections.slots);
  FreeIndexData(index->enders);
  for (RTS_UI32 i = 0; i < index->keyTableCount; i++) FreeIndexData(index->keyTables[i].slots);
  FreeIndexData(index->keyTables);
  FreeIndexData(index);
}

// Calls visit(pos, ender, named, close) for every '[' of the text: it ends a
// body (ender) when no ';' stands before it on its line, as BodyEnd decides;
// it names a section (named) when it is not commented and a ']' follows
// (at close) with no '[' before it, as ScanSection finds names without '['.
// Each byte is looked at a few times at most, whatever the lines hold.
template <typename Visit>
bool WalkBrackets(std::string_view text, Visit visit) {
  size_t close = 0;        // the first ']' after the '[' at hand, npos: none
  size_t scanned = 0;      // the text before it was looked at for ';' and line ends
  bool semicolon = false;  // a ';' since the last line end
  for (size_t pos = text.find('['), next; pos != std::string_view::npos; pos = next) {
    next = text.find('[', pos + 1);
    size_t lineStart = pos;
    while (lineStart > scanned && !IsLineEnd(text[lineStart - 1])) lineStart--;
    if (lineStart > scanned) semicolon = false;
    if (!semicolon) semicolon = memchr(text.data() + lineStart, ';', pos - lineStart) != nullptr;
    scanned = pos;
    if (close != std::string_view::npos && close <= pos) close = text.find(']', pos + 1);
    const bool named = close != std::string_view::npos && close < next && !IsCommented(text, pos);
    if (!visit(pos, !semicolon, named, close)) return false;
  }
  return true;
}

// The sections and body ends of the text, in tables of the size they need.
bool BuildSections(TextIndex* index, std::string_view text) {
  RTS_UI32 names = 0, enders = 0;
  WalkBrackets(text, [&](size_t, bool ender, bool named, size_t) {
    enders += ender;
    names += named;
    return true;
  });
  RTS_UI32 size = kFirstTableSize;
  while (size < 2 * names) size *= 2;
  if (!AllocateTable(&index->sections, size)) return false;
  index->enders = static_cast<RTS_UI32*>(AllocIndexData(size_t{enders} * sizeof(RTS_UI32)));
  if (index->enders == nullptr && enders > 0) return false;
  return WalkBrackets(text, [&](size_t pos, bool ender, bool named, size_t close) {
    if (ender) index->enders[index->enderCount++] = static_cast<RTS_UI32>(pos);
    return !named || Enter(&index->sections, text, pos + 1, close - pos - 1);
  });
}

// The index of the file's text, built when missing; null when there is no
// memory for it (lookups scan then).
TextIndex* IndexOf(SettgFile* pFile) {
  if (!s_useIndex || pFile->pIndex) return pFile->pIndex;
  auto* index = static_cast<TextIndex*>(AllocIndexData(sizeof(TextIndex)));
  if (index == nullptr) return nullptr;
  *index = {};
  pFile->pIndex = index;
  if (!BuildSections(index, pFile->text())) FreeIndex(pFile);
  return pFile->pIndex;
}

// The first '[' at or after pos that ends a body; the text's end when none.
size_t BodyEndOf(const TextIndex& index, std::string_view text, size_t pos) {
  const RTS_UI32* first = index.enders;
  const RTS_UI32* end = first + index.enderCount;
  const RTS_UI32* next = std::lower_bound(first, end, static_cast<RTS_UI32>(pos));
  return next == end ? text.size() : *next;
}

bool FindSection(SettgFile* pFile, std::string_view section, Section* found) {
  const std::string_view text = pFile->text();
  TextIndex* index = section.find_first_of("[]") == std::string_view::npos ? IndexOf(pFile) : nullptr;
  if (index == nullptr) return ScanSection(text, section, found);
  const NameSlot* slot = Look(index->sections, text, section);
  if (slot == nullptr) return false;
  const size_t begin = slot->pos + slot->length + 1;
  *found = {slot->pos - size_t{1}, begin, BodyEndOf(*index, text, begin), index, const_cast<NameSlot*>(slot)};
  return true;
}

// The keys of the section: the first key line of each key, as ScanKey finds
// them.
NameTable* KeysOf(SettgFile* pFile, const Section& section) {
  TextIndex* index = pFile->pIndex;
  if (index == nullptr || section.index != index || section.entry == nullptr) return nullptr;
  if (section.entry->keys != 0) return &index->keyTables[section.entry->keys - 1];
  const std::string_view text = pFile->text();
  NameTable keys;
  bool complete = true;
  for (size_t line = NextLine(text, section.begin); line < section.end && complete;) {
    const size_t pos = KeyStart(text, section, line);
    size_t at = pos;
    while (at < text.size() && text[at] != '=' && !IsLineEnd(text[at])) at++;
    if (at < text.size() && text[at] == '=') {
      size_t keyEnd = at;
      while (keyEnd > pos && IsBlank(text[keyEnd - 1])) keyEnd--;
      complete = Enter(&keys, text, pos, keyEnd - pos);
    }
    line = NextLine(text, at);
  }
  if (!complete || !Append(&index->keyTables, &index->keyTableCount, &index->keyTableRoom, keys)) {
    FreeIndexData(keys.slots);
    return nullptr;
  }
  section.entry->keys = index->keyTableCount;
  return &index->keyTables[index->keyTableCount - 1];
}

bool FindKey(SettgFile* pFile, const Section& section, std::string_view key, KeyLine* found) {
  const std::string_view text = pFile->text();
  const bool indexable = key.find_first_of("=\r\n") == std::string_view::npos &&
                         (key.empty() || (!IsBlank(key.front()) && !IsBlank(key.back())));
  const NameTable* keys = indexable ? KeysOf(pFile, section) : nullptr;
  if (keys == nullptr) return ScanKey(text, section, key, found);
  const NameSlot* slot = Look(*keys, text, key);
  return slot != nullptr && KeyLineAt(text, slot->pos, slot->length, found);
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

// A value reads back as written unless the format would cut or trim it: a
// ';' or double quote ends it, a '[' ends its section (and could stand for
// another section's header), and blanks, tabs and double quotes are dropped
// at either end. The format has no escape for these, so such values are
// refused, as the texts that would break the lines are.
bool IsWritableValue(std::string_view value) {
  if (HasControl(value) || value.find_first_of(";\"[") != std::string_view::npos) return false;
  return value.empty() || (!IsBlank(value.front()) && !IsBlank(value.back()));
}

bool IsWritableKey(std::string_view key) {
  return !HasControl(key) && key.find_first_of("=[];") == std::string_view::npos;
}

bool IsWritableSection(std::string_view section) {
  return !HasControl(section) && section.find_first_of("[]") == std::string_view::npos &&
         (section.empty() || section.front() != ';');
}

// The end of what a new value replaces: the old value. An empty value
// takes the rest of the line up to its comment as well, since a reader
// passes over the double quote that may end the old value and would take
// the text after it for the value.
size_t ReplacedEnd(std::string_view text, const KeyLine& key, std::string_view value) {
  if (!value.empty()) return key.valueEnd;
  size_t end = key.valueEnd;
  while (end < text.size() && !IsLineEnd(text[end]) && text[end] != ';') end++;
  return end;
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

// Whether anything stands at the name, also when it cannot be opened (a
// link out of the drive, a file without read permission, a directory).
bool Exists(const char* pszName) {
  SYSFILE_TIME time;
  return SysFileGetTime(pszName, &time) == ERR_OK;
}

// The largest text a file may hold: its block takes two zero bytes more.
constexpr RTS_UI32 kMaxTextLength = 0x7FFFFFF0u;

// What reading a whole file found.
enum class Found { Absent, Unreadable, Empty, Text, NoMemory };

// Reads a whole file into a new heap block of its size and two zero bytes
// (*ppText, *pulSize; only for Found::Text).
Found ReadWhole(const char* pszName, char** ppText, RTS_UI32* pulSize) {
  RTS_RESULT result = ERR_OK;
  RTS_HANDLE hFile = SysFileOpen(pszName, AM_READ, &result);
  if (hFile == RTS_INVALID_HANDLE || hFile == nullptr) return Exists(pszName) ? Found::Unreadable : Found::Absent;
  struct Closer {
    RTS_HANDLE h;
    ~Closer() { SysFileClose(h); }
  } closer{hFile};
  // A directory opens but reads nothing: probe one byte before the size counts.
  char probe;
  const RTS_UI32 probed = SysFileRead(hFile, &probe, 1, &result);
  if (result != ERR_OK) return Found::Unreadable;
  if (probed == 0) return Found::Empty;
  const RTS_UI32 size = SysFileGetSizeByHandle(hFile, &result);
  if (result != ERR_OK || size == 0 || size > kMaxTextLength || SysFileSetPos(hFile, 0) != ERR_OK)
    return Found::Unreadable;
  char* text = static_cast<char*>(SysMemAllocData(SETTG_COMPONENT_NAME, size + 2, &result));
  if (text == nullptr) return Found::NoMemory;
  RTS_UI32 done = 0;
  while (done < size) {
    const RTS_UI32 n = SysFileRead(hFile, text + done, size - done, &result);
    if (n == 0 || result != ERR_OK) break;
    done += n;
  }
  if (done != size) {
    SysMemFreeData(SETTG_COMPONENT_NAME, text);
    return Found::Unreadable;
  }
  text[size] = text[size + 1] = 0;
  *ppText = text;
  *pulSize = size;
  return Found::Text;
}

// Writes the whole text to the name (created or truncated), flushed to the
// medium and closed. ERR_WRITE_PROTECTED when the file cannot be opened for
// writing, ERR_FAILED when not every byte reached the medium.
RTS_RESULT WriteWhole(const char* pszName, std::string_view text) {
  RTS_RESULT result = ERR_OK;
  RTS_HANDLE hFile = SysFileOpen(pszName, AM_WRITE, &result);
  if (hFile == RTS_INVALID_HANDLE || hFile == nullptr) return ERR_WRITE_PROTECTED;
  const RTS_UI32 size = static_cast<RTS_UI32>(text.size());
  if (SysFileWrite(hFile, text.data(), size, &result) != size || result != ERR_OK) result = ERR_FAILED;
  if (result == ERR_OK && SysFileFlush(hFile) != ERR_OK) result = ERR_FAILED;
  if (SysFileClose(hFile) != ERR_OK && result == ERR_OK) result = ERR_FAILED;
  return result;
}

// Puts the complete file at pszFrom in the place of pszTo in one step: the
// platform's rename replaces an existing file, so that pszTo names the old
// or the new file at every moment. (SysFileRename refuses an existing name.)
// Fails where the platform cannot rename, in a drive's root.
RTS_RESULT ReplaceFile(const char* pszFrom, const char* pszTo) {
  char from[SYSFILE_PATH_SIZE], to[SYSFILE_PATH_SIZE];
  RTS_RESULT result = SysFileExpandPath(pszFrom, SYSFILE_PATHKIND_FILE, from, sizeof from);
  if (result == ERR_OK) result = SysFileExpandPath(pszTo, SYSFILE_PATHKIND_FILE, to, sizeof to);
  return result == ERR_OK ? SysFileOSRename(from, to) : result;
}

// Puts the text of the complete file at pszFrom under pszTo: replaced in
// one step where the platform can rename, else written in place and the
// file at pszFrom deleted only when the text is complete under pszTo.
RTS_RESULT ReplaceOrRewrite(const char* pszFrom, const char* pszTo, std::string_view text) {
  if (ReplaceFile(pszFrom, pszTo) == ERR_OK) return ERR_OK;
  const RTS_RESULT result = WriteWhole(pszTo, text);
  if (result == ERR_OK) SysFileDelete(pszFrom);
  return result;
}

// Logs a condition of a file once (see Report).
__attribute__((format(printf, 5, 6))) void ReportOnce(SettgFile* pFile, RTS_UI32 ulReport, RTS_UI32 ulClass,
                                                      RTS_RESULT error, const char* pszFormat, ...) {
  if (pFile->ulReported & ulReport) return;
  pFile->ulReported |= ulReport;
  va_list args;
  va_start(args, pszFormat);
  LogAddV(STD_LOGGER, CMPID_CmpSettings, ulClass, static_cast<RTS_UI32>(error), 0, pszFormat, args);
  va_end(args);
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
  FreeIndex(pFile);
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
  FreeIndex(pFile);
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

// Reads the whole file into the record. A file that is missing or empty is
// recovered from its backup, which then takes the file's name; a file that
// exists but cannot be read is left alone, its backup unused (ERR_FAILED).
// ERR_NO_OBJECT when neither file nor backup has content.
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
  char* text = nullptr;
  RTS_UI32 size = 0;
  for (int pass = 0; pass < 2 && place == nullptr; pass++) {
    for (const char* candidate : places) {
      if (candidate[0] == 0) continue;
      char backup[SYSFILE_PATH_SIZE];
      BackupName(candidate, backup);
      const Found found = ReadWhole(pass == 0 ? candidate : backup, &text, &size);
      if (found == Found::NoMemory) return ERR_NO_MEMORY;
      if (found == Found::Unreadable && pass == 0) {
        ReportOnce(pFile, kReportUnreadable, LOG_ERROR, ERR_FAILED,
                   "Cannot read <file>%s</file>: left untouched; check its type and rights", candidate);
        return ERR_FAILED;
      }
      if (found == Found::Text) {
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
  const std::string_view loaded(text, size);
  if (fromBackup) {
    // The write that made the backup completed it before the file went.
    LogAdd(STD_LOGGER, CMPID_CmpSettings, LOG_WARNING, ERR_OK, 0,
           "<file>%s</file> was missing or empty: restored from its backup", pFile->szName);
    if (ReplaceOrRewrite(backup, pFile->szName, loaded) != ERR_OK)
      LogAdd(STD_LOGGER, CMPID_CmpSettings, LOG_ERROR, ERR_FAILED, 0,
             "Cannot restore <file>%s</file> from its backup: the settings are read from the backup", pFile->szName);
  } else if (Exists(backup)) {
    ReportOnce(pFile, kReportLeftBackup, LOG_WARNING, ERR_OK,
               "<file>%s</file> kept: its backup from an interrupted write is not used", pFile->szName);
  }
  if (!HasSection(loaded))
    ReportOnce(pFile, kReportNoSection, LOG_WARNING, ERR_OK,
               "<file>%s</file> holds no section: its settings take their defaults", pFile->szName);
  char* previous = nullptr;
  FreeIndex(pFile);
  {
    SysSemScope lock(pFile->hSem);
    previous = pFile->pszText;
    pFile->pszText = text;
    pFile->ulLength = size;
  }
  if (previous) SysMemFreeData(SETTG_COMPONENT_NAME, previous);
  return ERR_OK;
}

// Writes the text to the backup name, flushes and closes it, and only then
// puts it in the file's place (ReplaceOrRewrite). Until then the file on
// storage is as it was; a backup that could not be completed is deleted.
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
  RTS_RESULT result = WriteWhole(backup, pFile->text());
  if (result == ERR_FAILED) SysFileDelete(backup);
  if (result == ERR_OK) result = ReplaceOrRewrite(backup, pFile->szName, pFile->text());
  if (result != ERR_OK) {
    ReportOnce(pFile, kReportWriteFailed, LOG_ERROR, result,
               "Cannot write <file>%s</file>: changes stay in memory only; free space or allow writing", pFile->szName);
    return result;
  }
  pFile->ulReported &= ~static_cast<RTS_UI32>(kReportWriteFailed);
  pFile->bWritePending = 0;
  return ERR_OK;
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
    if (!TakesSection(f, section) || !FindSection(f, section, &found->section)) continue;
    if (FindKey(f, found->section, key, &found->key)) {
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
    if (!f->bWriteProtected && TakesSection(f, section) && FindSection(f, section, &unused)) return f;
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
  // A name that the record cannot hold whole (with ".cfg", and beside the
  // main file) would name another file.
  if (name.size() + MainDirectory().size() + 4 >= SETTG_NAME_SIZE) return ERR_BUFFERSIZE;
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
    // The load found it missing or empty there (one that exists but cannot
    // be read fails the load and keeps its content).
    RTS_HANDLE hFile = SysFileOpen(path, AM_WRITE, &result);
    if (hFile != RTS_INVALID_HANDLE) {
      SysFileClose(hFile);
      CMUtlSafeStrCpy(f->szName, sizeof f->szName, path);
      result = Splice(f, 0, 0, {});
    } else {
      result = ERR_WRITE_PROTECTED;
    }
  }
  // Another spelling of a file that is open already (a referenced name that
  // lies beside the main file and is the main file): one record per file,
  // or the two would overwrite each other's changes.
  SettgFile* same = nullptr;
  for (SettgFile* other = s_pFiles; other && result == ERR_OK && same == nullptr; other = other->pNext)
    if (other != f && strcmp(other->szName, f->szName) == 0) same = other;
  if (result != ERR_OK || same) {
    Unlink(f);
    FreeRecord(f);
    *ppFile = same;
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
    if (name.empty()) continue;
    const RTS_RESULT opened = OpenFile(name, OpenMode::Reference, &f);
    if (opened == ERR_BUFFERSIZE)
      LogAdd(STD_LOGGER, CMPID_CmpSettings, LOG_ERROR, opened, 0, "%s names a file too long for a path: not used", key);
    if (opened == ERR_OK && f == s_pFiles)
      LogAdd(STD_LOGGER, CMPID_CmpSettings, LOG_WARNING, ERR_DUPLICATE, 0,
             "%s names the main configuration file: not used", key);
    if (opened != ERR_OK || f == s_pFiles) continue;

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
      if (!FindSection(f, part, &unused) && AppendHeader(f, part) == ERR_OK) headerAdded = true;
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

// The factory reset of a configuration file that is missing (or empty):
// the template is copied under a passing name (the file name followed by
// '_', which is neither the file nor its backup) and put in the file's
// place when complete, so that an interrupted copy leaves no half
// configuration behind but a fresh start from the template. Logged, as the
// owner's settings are the template's from now on.
void CopyTemplate(const char* pszName) {
  char templateName[SYSFILE_PATH_SIZE], passing[SYSFILE_PATH_SIZE];
  TemplateName(pszName, templateName);
  if (CMUtlsnprintf(passing, sizeof passing, "%s_", pszName) != ERR_OK) return;
  const bool empty = Exists(pszName);
  RTS_UI32 copied = 0;
  RTS_RESULT result = SysFileCopy(passing, templateName, &copied);
  if (result == ERR_OK && ReplaceFile(passing, pszName) != ERR_OK) {
    // Where the platform cannot rename, the template is copied in place.
    SysFileDelete(passing);
    result = SysFileCopy(pszName, templateName, &copied);
  }
  if (result != ERR_OK) {
    SysFileDelete(passing);
    // A missing template is reported with the missing configuration.
    if (Exists(templateName))
      LogAdd(STD_LOGGER, CMPID_CmpSettings, LOG_ERROR, result, 0,
             "Cannot copy the template <file>%s</file> to <file>%s</file>", templateName, pszName);
    return;
  }
  LogAdd(STD_LOGGER, CMPID_CmpSettings, LOG_WARNING, ERR_OK, 0,
         "<file>%s</file> %s: created from the template <file>%s</file>", pszName, empty ? "was empty" : "not found",
         templateName);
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
  result = OpenFile(pszFileName, OpenMode::Main, &main);
  if (result == ERR_NO_OBJECT) {
    char name[SETTG_NAME_SIZE];
    if (strstr(pszFileName, ".ini") || strstr(pszFileName, ".cfg")) CMUtlSafeStrCpy(name, sizeof name, pszFileName);
    else CMUtlsnprintf(name, sizeof name, "%s.cfg", pszFileName);
    // Only a file that is really missing (or empty) is made from the
    // template; the name with ".cfg" may name a file of its own.
    result = OpenFile(name, OpenMode::Main, &main);
    if (result == ERR_NO_OBJECT) {
      CopyTemplate(name);
      result = OpenFile(name, OpenMode::Main, &main);
    }
  }
  // A file that exists but cannot be read stays as it is (its load said so).
  if (result != ERR_OK) {
    DeletePool();
    return ERR_NO_OBJECT;
  }
  main->bWriteProtected = ReadInt(SETTG_SECTION, SETTG_KEY_WRITE_PROTECTED, 0) != 0 || !CanBeWritten(main->szName);
  OpenReferences();
  return ERR_OK;
}

void SettgFileUseIndex(bool bUse) {
  MemPoolScope lock(s_hPool);
  s_useIndex = bUse;
  for (SettgFile* f = s_pFiles; f; f = f->pNext) FreeIndex(f);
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
  if (!IsWritableValue(value) || !IsWritableKey(key) || !IsWritableSection(section)) return ERR_UNAVAILABLE;
  MemPoolScope lock(s_hPool);
  if (s_pFiles == nullptr) return ERR_NOT_INITIALISED;
  Location found;
  if (FindKeyInFiles(section, key, &found)) {
    if (found.file->bWriteProtected) return ERR_WRITE_PROTECTED;
    RTS_RESULT result = Splice(found.file, found.key.value,
                               ReplacedEnd(found.file->text(), found.key, value) - found.key.value, {value});
    return result == ERR_OK ? WriteFile(found.file) : result;
  }
  SettgFile* f = ChooseFile(section);
  if (f == nullptr) return ERR_WRITE_PROTECTED;
  Section body;
  if (!FindSection(f, section, &body)) {
    RTS_RESULT result = AppendHeader(f, section);
    if (result != ERR_OK) return result;
    FindSection(f, section, &body);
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
    if (!FindSection(f, pszSection, &body)) continue;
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
