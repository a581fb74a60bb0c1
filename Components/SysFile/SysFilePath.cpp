// Path translation of SysFile: the file path list, the IEC path list and the
// placeholder list read from the configuration, the translation of a name
// through them in several rounds, the confinement of names to the
// configured directories, and the access checks for special and protected
// files.
//
// The lists are read at CH_INIT into one immutable snapshot that every
// translating task reads without a lock; a rebuild (reset to origin, a new
// IEC default directory, a placeholder registered at run time) makes a new
// snapshot and swaps it in, so a reader never sees a list being changed.
#include <string.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CMUtils.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpSettings.h"
#include "SysDir.h"
#include "SysFileInternal.h"
#include "SysSemInline.h"

namespace {

constexpr std::string_view kConfigFileName = "ValdrinControl.cfg";
constexpr std::string_view kPlcLogic = "$PlcLogic$";
constexpr const char* kSection = "SysFile";
constexpr size_t kMaxPath = 254;      // characters of a path or of a copied name
constexpr size_t kMaxEntryName = 99;  // characters of a pattern, placeholder or parent name
constexpr int kMaxRounds = 32;        // placeholder rounds before a loop is assumed
constexpr EVENTID kEventResetOrigin = 0x10031u;
constexpr CMPID kCmpIdApp = 2;
constexpr RTS_UI16 kResetOriginKind = 3;
constexpr RTS_RESULT kNameTooLong = 6;  // a protected name longer than kMaxPath characters

struct PathEntry {
  std::string path;    // empty or ending in '/'
  std::string name;    // placeholder name or file pattern; empty: the default entry
  std::string parent;  // parent placeholder, with SYSFILE_PH_PARENT
  RTS_UI32 flags = 0;
};

struct PathLists {
  std::vector<PathEntry> files;
  std::vector<PathEntry> iec;
  std::vector<PathEntry> placeholders;
  bool hasIecList = false;
  bool prefix = false;               // the PlcLogic prefix "$PlcLogic$" is set
  RTS_I32 prefixSetting = -1;        // PlcLogicPrefix as configured
  std::string iecConfiguredDefault;  // the IEC default path of the configuration
  std::vector<std::string> fileReferences;
  std::string configFileName;  // last component of the loaded configuration
  bool forceIec = true, forceFile = false, forceOnline = true, denyOnlineCfg = true;
};

using ListsPtr = std::shared_ptr<const PathLists>;
using ProtectedPtr = std::shared_ptr<const std::vector<std::string>>;

// A snapshot that tasks read while a writer swaps in a new one; the pointer
// is copied under a short lock. (std::atomic<std::shared_ptr> of libstdc++ 12
// ends a load with a relaxed release of its inner lock, so the load's read of
// the pointer is not ordered before the next store's write: a data race.)
template <typename Ptr>
class Snapshot {
 public:
  Ptr load() const {
    SysSemShortScope guard(&lock_);
    return ptr_;
  }
  // The replaced snapshot is released after the lock.
  void store(Ptr next) {
    {
      SysSemShortScope guard(&lock_);
      ptr_.swap(next);
    }
  }

 private:
  mutable SYSSEM_LOCK lock_;
  Ptr ptr_;
};

Snapshot<ListsPtr> g_lists;
Snapshot<ProtectedPtr> g_protected;
std::atomic<RTS_UI32> g_configReadCount{0};
// Serialises every change of the snapshots; readers never take it.
SYSSEM_LOCK g_writerLock;
RTS_HANDLE g_hResetOriginEvent = RTS_INVALID_HANDLE;

// ---------------------------------------------------------------------------
// Text tests (on names whose '\\' are already '/')

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view start) {
  return text.size() >= start.size() && EqualsIgnoreCase(text.substr(0, start.size()), start);
}

bool ContainsIgnoreCase(std::string_view text, std::string_view part) {
  if (part.empty()) return false;
  for (size_t i = 0; i + part.size() <= text.size(); ++i)
    if (EqualsIgnoreCase(text.substr(i, part.size()), part)) return true;
  return false;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view LastComponent(std::string_view name) {
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

bool IsAbsolute(std::string_view name) {
  size_t i = 0;
  while (i < name.size() && IsBlank(name[i])) ++i;
  return (i < name.size() && name[i] == '/') || name.find(':') != std::string_view::npos;
}

bool IsRelativeWithDirectory(std::string_view name) {
  if (name == "." || name.starts_with("./")) return true;
  return name.find(':') == std::string_view::npos && !name.starts_with('/') && name.find('/') != std::string_view::npos;
}

// The first '/'-separated piece of at least three characters that begins
// and ends with '$'.
std::optional<std::pair<size_t, size_t>> PlaceholderSegment(std::string_view name) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view piece = name.substr(start, end - start);
    if (piece.size() >= 3 && piece.front() == '$' && piece.back() == '$') return std::make_pair(start, piece.size());
    start = end + 1;
  }
  return std::nullopt;
}

// A visualisation name ("visu", "visu/x", "./visu", "./visu/x", without a
// further '/'): the offset of the text behind "visu/", else npos.
size_t VisuRest(std::string_view name) {
  for (std::string_view start : {std::string_view("./visu"), std::string_view("visu")}) {
    if (!StartsWithIgnoreCase(name, start)) continue;
    if (name.size() == start.size()) return name.size();
    if (name[start.size()] != '/') continue;
    std::string_view rest = name.substr(start.size() + 1);
    return rest.find('/') == std::string_view::npos ? start.size() + 1 : std::string_view::npos;
  }
  return std::string_view::npos;
}

std::string_view Extension(std::string_view name) {
  std::string_view last = LastComponent(name);
  size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

// The extension directly after a '*' of the pattern, followed by the end, a
// blank, a tab or ','; a failed occurrence is retried after the next ','.
bool PatternMatchesExtension(std::string_view pattern, std::string_view extension) {
  if (extension.empty()) return false;
  size_t from = 0;
  for (;;) {
    size_t star = pattern.find('*', from);
    if (star == std::string_view::npos) return false;
    std::string_view after = pattern.substr(star + 1);
    if (after.starts_with(extension)) {
      std::string_view tail = after.substr(extension.size());
      if (tail.empty() || IsBlank(tail.front()) || tail.front() == ',') return true;
    }
    size_t comma = pattern.find(',', star);
    if (comma == std::string_view::npos) return false;
    from = comma + 1;
  }
}

// The configuration file or a backup of it: a name ending in '_' whose other
// characters begin the special name.
enum class Special { No, Exact, Backup };
Special MatchSpecial(std::string_view component, std::string_view special) {
  if (special.empty()) return Special::No;
  if (EqualsIgnoreCase(component, special)) return Special::Exact;
  if (component.size() < 2 || component.back() != '_') return Special::No;
  std::string_view stem = component.substr(0, component.size() - 1);
  return stem.size() <= special.size() && EqualsIgnoreCase(stem, special.substr(0, stem.size())) ? Special::Backup
                                                                                                 : Special::No;
}

// A name is special when its last component names the configuration file
// (or a backup of it), the loaded configuration or a referenced file. For a
// referenced file, *pReference is its stored name.
Special SpecialName(const PathLists* lists, std::string_view name, const std::string** pReference = nullptr) {
  std::string_view component = LastComponent(name);
  if (Special s = MatchSpecial(component, kConfigFileName); s != Special::No) return s;
  if (lists == nullptr) return Special::No;
  if (Special s = MatchSpecial(component, lists->configFileName); s != Special::No) return s;
  for (const std::string& reference : lists->fileReferences) {
    if (Special s = MatchSpecial(component, LastComponent(reference)); s != Special::No) {
      if (pReference) *pReference = &reference;
      return s;
    }
  }
  return Special::No;
}

// '\\' turned into '/', cut at kMaxPath characters.
std::string CopyName(std::string_view name) {
  std::string copy(name.substr(0, kMaxPath));
  for (char& c : copy)
    if (c == '\\') c = '/';
  return copy;
}

RTS_RESULT CopyOut(std::string_view text, char* pszOut, RTS_UI32 ulSize) {
  if (text.size() >= ulSize) {
    pszOut[0] = '\0';
    return ERR_BUFFERSIZE;
  }
  memcpy(pszOut, text.data(), text.size());
  pszOut[text.size()] = '\0';
  return ERR_OK;
}

// ---------------------------------------------------------------------------
// Inside the configured directories

// Whether the entry path begins the name; a trailing '/' (and a ':' before
// it) is ignored when the name is exactly the path without it.
bool PathBegins(std::string_view path, std::string_view name) {
  if (path.empty()) return false;
  if (name.starts_with(path)) return true;
  if (path.ends_with('/')) path.remove_suffix(1);
  if (name == path) return true;
  if (path.ends_with(':')) path.remove_suffix(1);
  return !path.empty() && name == path;
}

bool IsExactDirectory(std::string_view path, std::string_view name) {
  while (path.ends_with('/')) path.remove_suffix(1);
  while (name.ends_with('/')) name.remove_suffix(1);
  return path == name;
}

enum class Rule { File, Directory };

bool IsInside(const PathLists& lists, std::string_view name, Rule rule) {
  if (rule == Rule::File) {
    std::string_view last = LastComponent(name);
    size_t lastStart = name.size() - last.size();
    auto allows = [&](const PathEntry& e) {
      if (!PathBegins(e.path, name)) return false;
      if (e.name.empty()) return true;
      if (lastStart != e.path.size()) return false;
      if (e.name == last) return true;
      return e.name.find('*') != std::string::npos && PatternMatchesExtension(e.name, Extension(last));
    };
    for (const PathEntry& e : lists.files)
      if (allows(e)) return true;
    if (lists.hasIecList)
      for (const PathEntry& e : lists.iec)
        if (allows(e)) return true;
  }
  for (const PathEntry& e : lists.placeholders) {
    if (!PathBegins(e.path, name)) continue;
    if (rule == Rule::Directory && IsExactDirectory(e.path, name) && !(e.flags & SYSFILE_PH_TEMPORARY)) continue;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Translation

enum class ListKind { File, Iec };

class Translator {
 public:
  Translator(const PathLists& lists, ListKind kind, bool confine) : lists_(lists), kind_(kind), confine_(confine) {}

  RTS_RESULT Run(std::string_view name, std::string& out) {
    if (name.empty()) {
      const PathEntry* def = DefaultEntry();
      out = def ? def->path : std::string();
      return ERR_OK;
    }
    std::string copy = CopyName(name);
    const std::string* reference = nullptr;
    if (Special s = SpecialName(&lists_, copy, &reference); s != Special::No) {
      out = copy;
      if (reference && IsRelativeWithDirectory(copy) && IsAbsolute(*reference)) {
        out = *reference;
        if (s == Special::Backup && !out.empty()) out.back() = '_';
      }
      return ERR_OK;
    }
    if (RTS_RESULT r = Check(copy); r != ERR_OK) return r;
    if (copy.find('%') != std::string::npos) {
      out = copy;
      return ERR_OK;
    }
    RTS_RESULT result = ERR_OK;
    if (IsAbsolute(copy) || IsRelativeWithDirectory(copy) || PlaceholderSegment(copy)) {
      result = Resolve(copy, true, 0, out);
    } else if (const PathEntry* e = EntryForFile(copy)) {
      out = e->path + copy;
      if (IsRelativeWithDirectory(e->path)) out = ApplyDefault(out);
    } else {
      out = ApplyDefault(copy);
    }
    if (result == ERR_OK) result = Check(out);
    if (result == ERR_OK) result = CheckResolved(out);
    return result;
  }

 private:
  const std::vector<PathEntry>& Entries() const { return kind_ == ListKind::Iec ? lists_.iec : lists_.files; }

  const PathEntry* DefaultEntry() const {
    for (const PathEntry& e : Entries())
      if (e.name.empty()) return &e;
    return nullptr;
  }

  // A plain file name: the first entry naming it or its extension.
  const PathEntry* EntryForFile(std::string_view file) const {
    std::string_view extension = Extension(file);
    if (extension.empty()) return nullptr;
    for (const PathEntry& e : Entries()) {
      if (e.name.empty()) continue;
      bool pattern = e.name.find('*') != std::string::npos;
      if ((!pattern && e.name == file) || (pattern && PatternMatchesExtension(e.name, extension))) return &e;
    }
    return nullptr;
  }

  // Under confinement every stage of a name is checked: no "%" or "..",
  // and an absolute name must lie inside the configured directories.
  RTS_RESULT Check(std::string_view text) const {
    if (!confine_) return ERR_OK;
    if (text.find('%') != std::string_view::npos || text.find("..") != std::string_view::npos)
      return ERR_OPERATION_DENIED;
    if (IsAbsolute(text) && !IsInside(lists_, text, Rule::File)) return ERR_OPERATION_DENIED;
    return ERR_OK;
  }

  // The fully expanded name once more as the platform resolves it, so that a
  // symbolic link does not lead outside either.
  RTS_RESULT CheckResolved(const std::string& path) const {
    if (!confine_ || !path.starts_with('/')) return ERR_OK;
    char resolved[SYSFILE_PATH_SIZE];
    if (SysFileOSResolvePath(path.c_str(), resolved, sizeof resolved) != ERR_OK) return ERR_OPERATION_DENIED;
    if (path != resolved && !IsInside(lists_, resolved, Rule::File)) return ERR_OPERATION_DENIED;
    return ERR_OK;
  }

  std::string ApplyDefault(std::string_view name) const {
    if (kind_ == ListKind::Iec && EqualsIgnoreCase(name, "Zelk.dat")) return std::string(name);
    const PathEntry* def = DefaultEntry();
    if (def == nullptr || def->path.empty()) return std::string(name);
    const std::string& base = def->path;
    if (IsRelativeWithDirectory(name) && name.starts_with(base)) return std::string(name);
    std::string_view rest = name;
    if (rest == ".") rest = "";
    if (rest.starts_with("./")) rest.remove_prefix(1);
    if (rest.starts_with('/') && base.ends_with('/')) rest.remove_prefix(1);
    if (!base.ends_with('/') && !rest.starts_with('/') && !rest.empty()) return base + "/" + std::string(rest);
    return base + std::string(rest);
  }

  RTS_RESULT Resolve(const std::string& name, bool visuAllowed, int round, std::string& out) const {
    if (round > kMaxRounds) return ERR_FAILED;
    std::optional<std::pair<size_t, size_t>> segment = PlaceholderSegment(name);
    size_t visuRest = visuAllowed ? VisuRest(name) : std::string_view::npos;
    bool visu = visuRest != std::string_view::npos;
    if (!segment && IsAbsolute(name)) {
      out = name;
      return ERR_OK;
    }
    if (!segment && !visu) {
      out = ApplyDefault(name);
      return ERR_OK;
    }
    if (kind_ == ListKind::Iec) {
      out = name;
      return ERR_OK;
    }
    std::string_view placeholder =
        visu ? std::string_view("$visu$") : std::string_view(name).substr(segment->first, segment->second);
    const PathEntry* entry = nullptr;
    for (const PathEntry& e : lists_.placeholders) {
      if (e.name == placeholder) {
        entry = &e;
        break;
      }
    }
    std::string next;
    if (entry && visu) {
      next = entry->path + name.substr(visuRest);
    } else if (entry) {
      size_t after = segment->first + segment->second + 1;
      next = entry->path + (after < name.size() ? name.substr(after) : std::string());
    } else if (visu) {
      next = name;
    } else {
      next = name.substr(0, segment->first) + name.substr(segment->first + 1, segment->second - 2) +
             name.substr(segment->first + segment->second);
    }
    if (RTS_RESULT r = Check(next); r != ERR_OK) return r;
    return Resolve(next, false, round + 1, out);
  }

  const PathLists& lists_;
  ListKind kind_;
  bool confine_;
};

ListsPtr Lists() { return g_lists.load(); }

bool ConfinesFiles(const PathLists& lists) { return lists.forceFile; }
bool ConfinesIec(const PathLists& lists) { return lists.forceFile || lists.forceIec; }

// The translation every entry point uses; before the lists exist the name
// passes unchanged.
RTS_RESULT TranslateName(const PathLists* lists, ListKind kind, bool confine, const char* pszFile, char* pszPath,
                         RTS_UI32 ulPathSize) {
  if (pszFile == nullptr || pszPath == nullptr || ulPathSize == 0) return ERR_PARAMETER;
  if (lists == nullptr) return CopyOut(pszFile, pszPath, ulPathSize);
  std::string out;
  const RTS_RESULT result = CMUtlCatchNoMemory([&] { return Translator(*lists, kind, confine).Run(pszFile, out); });
  if (result != ERR_OK) {
    pszPath[0] = '\0';
    return result;
  }
  return CopyOut(out, pszPath, ulPathSize);
}

RTS_RESULT TranslateFile(const PathLists* lists, const char* pszFile, char* pszPath, RTS_UI32 ulPathSize) {
  return TranslateName(lists, ListKind::File, lists && ConfinesFiles(*lists), pszFile, pszPath, ulPathSize);
}

// A name from IEC code: with the IEC path list (when there is one), then
// with the file path list; both stages confined under ForceIecFilePath, so
// that the fully expanded name is checked too. Unconfined, it is the name the
// platform is handed, whether the confinement allows it or not.
enum class Confinement { AsConfigured, None };
RTS_RESULT TranslateIec(const PathLists* lists, const char* pszFile, char* pszPath, RTS_UI32 ulPathSize,
                        Confinement confinement = Confinement::AsConfigured) {
  if (lists == nullptr || !lists->hasIecList) {
    if (confinement == Confinement::None)
      return TranslateName(lists, ListKind::File, false, pszFile, pszPath, ulPathSize);
    return TranslateFile(lists, pszFile, pszPath, ulPathSize);
  }
  const bool confine = confinement == Confinement::AsConfigured && ConfinesIec(*lists);
  char stage[SYSFILE_PATH_SIZE];
  RTS_RESULT result = TranslateName(lists, ListKind::Iec, confine, pszFile, stage, sizeof stage);
  if (result != ERR_OK) {
    if (pszPath && ulPathSize > 0) pszPath[0] = '\0';
    return result;
  }
  return TranslateName(lists, ListKind::File, confine, stage, pszPath, ulPathSize);
}

// ---------------------------------------------------------------------------
// The one canonical form of a name

// '\\' turned into '/', separators collapsed, "." segments dropped, ".."
// taking back the segment before it (never above the root of an absolute
// name), no trailing separator.
std::string LexicalForm(std::string_view name) {
  const bool absolute = !name.empty() && (name.front() == '/' || name.front() == '\\');
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view segment = name.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty() && segments.back() != "..") segments.pop_back();
      else if (!absolute) segments.push_back(segment);
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string form = absolute ? "/" : "";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) form += '/';
    form.append(segments[i]);
  }
  return form;
}

// The file that an IEC export reaches through a name: the name translated as
// the export and the operation translate it, in its lexical form, with every
// link along it followed as the platform's driver follows it. None when a
// link cannot be followed or the result does not fit: nothing can then be
// decided about the name.
std::optional<std::string> CanonicalForm(const PathLists* lists, const char* pszFile) {
  char translated[SYSFILE_PATH_SIZE];
  std::string form;
  if (TranslateIec(lists, pszFile, translated, sizeof translated, Confinement::None) == ERR_OK)
    form = LexicalForm(translated);
  else form = LexicalForm(pszFile);
  if (!form.starts_with('/')) return form;  // not a platform path: it reaches no drive
  char resolved[SYSFILE_PATH_SIZE];
  switch (SysFileOSResolvePath(form.c_str(), resolved, sizeof resolved)) {
    case ERR_OK:
      return LexicalForm(resolved);
    case ERR_NO_OBJECT:  // no drive reaches the name: nothing is opened through it
      return form;
    default:
      return std::nullopt;
  }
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

// ---------------------------------------------------------------------------
// Reading the configuration

std::string NumberedKey(std::string_view base, int number, std::string_view suffix) {
  std::string key(base);
  if (number > 0) key += "." + std::to_string(number);
  key += suffix;
  return key;
}

bool ReadString(const char* pszSection, const std::string& key, std::string& value) {
  char buffer[512];
  RTS_I32 size = sizeof buffer;
  RTS_RESULT result = SettgGetStringValue(pszSection, key.c_str(), buffer, &size, "", 0);
  if (result != ERR_OK && result != ERR_BUFFERSIZE) return false;
  value = buffer;
  return true;
}

RTS_I32 ReadInt(const std::string& key, RTS_I32 iDefault) {
  RTS_I32 value = iDefault;
  if (SettgGetIntValue(kSection, key.c_str(), &value, iDefault, 0) != ERR_OK) value = iDefault;
  return value;
}

// Calls visit(number, value) for "Base", "Base.1", "Base.2", ... up to the
// first missing numbered key (a missing first key does not stop).
template <typename Visit>
void ForEachNumbered(const char* pszSection, std::string_view base, bool firstNumbered, Visit visit) {
  for (int i = 0;; ++i) {
    std::string key = firstNumbered ? std::string(base) + "." + std::to_string(i) : NumberedKey(base, i, "");
    std::string value;
    if (!ReadString(pszSection, key, value)) {
      if (i == 0) continue;
      return;
    }
    visit(i, value);
  }
}

std::string Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string DirectoryPath(std::string_view text) {
  std::string path = CopyName(Trim(text));
  if (!path.empty() && path.back() != '/') {
    if (path.size() >= kMaxPath) path.resize(kMaxPath - 1);
    path += '/';
  }
  return path;
}

// "directory, name": the directory (with '/' appended) and the name after
// the first ',' with leading white space skipped.
PathEntry ParseEntry(std::string_view value) {
  PathEntry e;
  size_t comma = value.find(',');
  e.path = DirectoryPath(value.substr(0, comma));
  if (comma != std::string_view::npos) {
    std::string_view name = value.substr(comma + 1);
    while (!name.empty() && IsBlank(name.front())) name.remove_prefix(1);
    e.name = std::string(name.substr(0, kMaxEntryName));
  }
  return e;
}

struct BuiltIn {
  std::string_view name;
  std::string_view path;        // without prefix
  std::string_view prefixPath;  // with prefix
  bool parentWithPrefix;
  RTS_UI32 flags;
};
constexpr BuiltIn kBuiltIns[] = {
    {"$PlcLogic$", "PlcLogic/", "PlcLogic/", false, 0},
    {"$visu$", "visu/", "$PlcLogic$/visu/", true, 0},
    {"$trend$", "", "$PlcLogic$/trend/", true, 0},
    {"$alarms$", "", "$PlcLogic$/alarms/", true, 0},
    {"$ac_persistence$", "", "$PlcLogic$/ac_persistence/", true, 0},
    {"$TBF$", "TBF/", "TBF/", false, SYSFILE_PH_CREATE_ON_WRITE},
    {"$_cnc$", "_cnc/", "$PlcLogic$/_cnc/", true, 0},
    {"$logfiles$", "", "", false, 0},
    {"$projectarchive$", "$PlcLogic$/", "$PlcLogic$/", false, 0},
};

void LogPrefixSetting(RTS_I32 value) {
  if (value == 0)
    LogAdd(STD_LOGGER, CMPID_SysFile, LOG_INFO, ERR_OK, 1,
           "PlcLogicPrefix=%d: Execute online command ResetOrginDevice to enable backup/restore feature", (int)value);
  else
    LogAdd(STD_LOGGER, CMPID_SysFile, LOG_INFO, ERR_OK, 2,
           "PlcLogicPrefix=%d: Be aware backup/restore feature cannot be used", (int)value);
}

std::shared_ptr<PathLists> ReadLists(bool forcePrefix) {
  auto lists = std::make_shared<PathLists>();
  ForEachNumbered(kSection, "FilePath", false,
                  [&](int, const std::string& v) { lists->files.push_back(ParseEntry(v)); });

  std::optional<std::string> iecDefault;
  ForEachNumbered(kSection, "IecFilePath", false, [&](int, const std::string& v) {
    PathEntry e = ParseEntry(v);
    if (e.name.empty() && !iecDefault) iecDefault = e.path;
    lists->iec.push_back(std::move(e));
  });
  lists->hasIecList = !lists->iec.empty();

  lists->prefixSetting = ReadInt("PlcLogicPrefix", -1);
  lists->prefix = forcePrefix || lists->prefixSetting >= 1;
  if (!lists->prefix && !forcePrefix) LogPrefixSetting(lists->prefixSetting);

  if (!iecDefault) {
    iecDefault = lists->prefix ? std::string(kPlcLogic) + "/" : std::string();
    lists->iec.push_back(PathEntry{*iecDefault, "", "", 0});
    lists->hasIecList = true;
  }
  lists->iecConfiguredDefault = *iecDefault;

  const RTS_I32 allView = ReadInt("PlaceholderFilePath.All.View", 0);
  auto viewFlag = [](RTS_I32 v) { return v != 0 ? SYSFILE_PH_VIEW : 0u; };
  ForEachNumbered(kSection, "PlaceholderFilePath", false, [&](int i, const std::string& v) {
    PathEntry e = ParseEntry(v);
    e.flags = viewFlag(ReadInt(NumberedKey("PlaceholderFilePath", i, ".View"), allView));
    if (ReadInt(NumberedKey("PlaceholderFilePath", i, ".Volatile"), 0)) e.flags |= SYSFILE_PH_VOLATILE;
    if (ReadInt(NumberedKey("PlaceholderFilePath", i, ".CreateOnWrite"), 0)) e.flags |= SYSFILE_PH_CREATE_ON_WRITE;
    if (ReadInt(NumberedKey("PlaceholderFilePath", i, ".Temporary"), 0)) e.flags |= SYSFILE_PH_TEMPORARY;
    std::string parent;
    if (ReadString(kSection, NumberedKey("PlaceholderFilePath", i, ".VParent"), parent) && !parent.empty()) {
      e.parent = parent.substr(0, kMaxEntryName);
      e.flags |= SYSFILE_PH_PARENT;
    }
    lists->placeholders.push_back(std::move(e));
  });
  for (const BuiltIn& b : kBuiltIns) {
    PathEntry* configured = nullptr;
    for (PathEntry& e : lists->placeholders)
      if (e.name == b.name) configured = &e;
    if (configured) {
      if (lists->prefix && b.parentWithPrefix && !(configured->flags & SYSFILE_PH_PARENT)) {
        configured->parent = kPlcLogic;
        configured->flags |= SYSFILE_PH_PARENT;
      }
      continue;
    }
    PathEntry e{std::string(lists->prefix ? b.prefixPath : b.path), std::string(b.name), "",
                b.flags | viewFlag(allView)};
    if (lists->prefix && b.parentWithPrefix) {
      e.parent = kPlcLogic;
      e.flags |= SYSFILE_PH_PARENT;
    }
    lists->placeholders.push_back(std::move(e));
  }
  lists->placeholders.push_back(
      PathEntry{*iecDefault, "$IecFilePath$", "", viewFlag(ReadInt("IecFilePath.View", allView))});

  ForEachNumbered("CmpSettings", "FileReference", true, [&](int, const std::string& v) {
    std::string reference = CopyName(v.substr(0, v.find(',')));
    if (!reference.empty()) lists->fileReferences.push_back(std::move(reference));
  });
  char database[SYSFILE_PATH_SIZE];
  if (SettgGetDatabaseName(database, sizeof database) == ERR_OK)
    lists->configFileName = std::string(LastComponent(CopyName(database)));

  lists->forceIec = ReadInt("ForceIecFilePath", 1) != 0;
  lists->forceFile = ReadInt("ForceFilePath", 0) != 0;
  lists->forceOnline = ReadInt("ForceOnlineFilePath", 1) != 0;
  lists->denyOnlineCfg = ReadInt("DenyOnlineAccessCfgFile", 1) != 0;
  return lists;
}

// Creates the directories of the lists that are missing (not those of
// volatile, create-on-write or temporary placeholders).
void CreateListDirectories(const PathLists& lists) {
  for (const std::vector<PathEntry>* list : {&lists.files, &lists.iec, &lists.placeholders}) {
    for (const PathEntry& e : *list) {
      if (e.path.empty() || (e.flags & (SYSFILE_PH_VOLATILE | SYSFILE_PH_CREATE_ON_WRITE | SYSFILE_PH_TEMPORARY)))
        continue;
      char path[SYSFILE_PATH_SIZE];
      if (TranslateFile(&lists, e.path.c_str(), path, sizeof path) != ERR_OK) continue;
      size_t length = strlen(path);
      while (length > 1 && path[length - 1] == '/') path[--length] = '\0';
      if (path[0] != '\0' && !SysFileOSIsDirectory(path)) SysDirCreate2(path, 1);
    }
  }
}

// No boot application is registered with the application manager. It is
// asked through the component manager, so that a runtime without it (none is
// then registered) needs no link to it.
bool NoBootApplication() {
  using PF_GET_FIRST_BOOT_APPLICATION =
      RTS_I32 (*)(char* pszName, RTS_UI32 ulSize, RTS_UI32 bCheckBootprojectFile, RTS_RESULT* pResult);
  auto pfFirst = CMImportOptional<PF_GET_FIRST_BOOT_APPLICATION>("AppGetFirstBootApplication");
  if (pfFirst == nullptr) return true;
  char name[64];
  RTS_RESULT result = ERR_OK;
  pfFirst(name, sizeof name, 1, &result);
  return result == ERR_NO_MORE_ENTRIES;
}

// Reads the lists and swaps them in; PlcLogicPrefix 0 on a device without
// boot application switches to the prefix.
RTS_RESULT RebuildLists(bool allowSwitch) {
  return CMUtlCatchNoMemory([&] {
    std::shared_ptr<PathLists> lists = ReadLists(false);
    if (allowSwitch && lists->prefixSetting == 0 && NoBootApplication()) {
      // The switch is kept in the configuration; should writing fail, it holds for this run.
      const RTS_RESULT written = SettgSetIntValue(kSection, "PlcLogicPrefix", 1, 10);
      if (written != ERR_OK)
        LogAdd(STD_LOGGER, CMPID_SysFile, LOG_WARNING, written, 0,
               "PlcLogicPrefix=1 cannot be written to the configuration: the prefix holds for this run only");
      lists = written == ERR_OK ? ReadLists(false) : ReadLists(true);
    }
    g_lists.store(lists);
    g_configReadCount.fetch_add(1);
    CreateListDirectories(*lists);
    return ERR_OK;
  });
}

// Makes a changed copy of the lists and swaps it in.
template <typename Change>
RTS_RESULT ChangeLists(Change change) {
  SysSemScope guard(&g_writerLock);
  ListsPtr current = Lists();
  if (!current) return ERR_NOT_INITIALISED;
  return CMUtlCatchNoMemory([&]() -> RTS_RESULT {
    auto next = std::make_shared<PathLists>(*current);
    if (RTS_RESULT r = change(*next); r != ERR_OK) return r;
    g_lists.store(std::move(next));
    return ERR_OK;
  });
}

void DeleteContents(const char* pszPlaceholder) {
  char path[SYSFILE_PATH_SIZE];
  if (SysFileExpandPath(pszPlaceholder, SYSFILE_PATHKIND_DIRECTORY, path, sizeof path) == ERR_OK && path[0] != '\0')
    SysDirDelete2(path, 1, 1);
}

// Reset to origin of all applications: the PLC-logic directories are
// emptied, then the lists are read again (switching to the prefix when the
// configuration asks for it) or their directories created again.
void OnResetOrigin(EVENT_POST_PARAM* pEventParam) {
  if (pEventParam == nullptr || pEventParam->pParameter == nullptr) return;
  RTS_UI16 kind;
  memcpy(&kind, pEventParam->pParameter, sizeof kind);
  if (kind != kResetOriginKind) return;
  DeleteContents("$projectarchive$");
  DeleteContents("$visu$");
  DeleteContents("$PlcLogic$");
  ListsPtr lists = Lists();
  if (lists && lists->prefixSetting == 0) {
    SysSemScope guard(&g_writerLock);
    RebuildLists(true);
  } else if (lists) {
    CreateListDirectories(*lists);
  }
}

// The text of the next placeholder entry after the cursor.
RTS_RESULT CopyField(const std::string& text, char* pszOut, RTS_UI32 ulSize) {
  if (pszOut == nullptr || ulSize == 0) return ERR_OK;
  return CopyOut(text, pszOut, ulSize);
}

bool PlaceholderDirectoryExists(const PathLists& lists, const PathEntry& e) {
  char path[SYSFILE_PATH_SIZE];
  if (e.path.empty() || TranslateFile(&lists, e.path.c_str(), path, sizeof path) != ERR_OK) return false;
  size_t length = strlen(path);
  while (length > 1 && path[length - 1] == '/') path[--length] = '\0';
  return SysFileOSIsDirectory(path) != 0;
}

}  // namespace

// ---------------------------------------------------------------------------

RTS_RESULT SysFileIecName(const char* pszFile, RTS_UI32 /*ulKind*/, char* pszBuffer, RTS_UI32 ulBufferSize,
                          const char** ppszName) {
  *ppszName = pszFile;
  if (SysFileIsAccessAllowed(pszFile) == 0) return ERR_OPERATION_DENIED;
  ListsPtr lists = Lists();
  if (!lists || !lists->hasIecList || pszFile == nullptr || pszFile[0] == '\0') return ERR_OK;
  const bool confine = ConfinesIec(*lists);
  RTS_RESULT result = TranslateName(lists.get(), ListKind::Iec, confine, pszFile, pszBuffer, ulBufferSize);
  if (result != ERR_OK) return result;
  if (confine) {
    // The operation expands the name further with the file path list; that
    // final name must stay inside as well.
    char expanded[SYSFILE_PATH_SIZE];
    result = TranslateName(lists.get(), ListKind::File, true, pszBuffer, expanded, sizeof expanded);
    if (result == ERR_OPERATION_DENIED) return result;
  }
  *ppszName = pszBuffer;
  return ERR_OK;
}

bool SysFileIsInVolatileDirectory(const char* pszPath) {
  ListsPtr lists = Lists();
  if (!lists || pszPath == nullptr) return false;
  for (const PathEntry& e : lists->placeholders) {
    if (!(e.flags & SYSFILE_PH_VOLATILE) || e.path.empty()) continue;
    char directory[SYSFILE_PATH_SIZE];
    if (TranslateName(lists.get(), ListKind::File, false, e.path.c_str(), directory, sizeof directory) != ERR_OK)
      continue;
    std::string_view dir(directory);
    while (dir.ends_with('/')) dir.remove_suffix(1);
    std::string_view path(pszPath);
    if (!dir.empty() && path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/')) return true;
  }
  return false;
}

RTS_UI32 SysFileConfigurationReadCount(void) { return g_configReadCount.load(); }

RTS_RESULT SysFilePathInit(void) {
  RTS_RESULT result;
  {
    SysSemScope guard(&g_writerLock);
    result = RebuildLists(true);
    if (!g_protected.load()) {
      const RTS_RESULT created = CMUtlCatchNoMemory([] {
        g_protected.store(std::make_shared<const std::vector<std::string>>());
        return ERR_OK;
      });
      if (result == ERR_OK) result = created;
    }
  }
  return result;
}

RTS_RESULT SysFilePathInit3(void) {
  RTS_RESULT result;
  g_hResetOriginEvent = EventOpen(kEventResetOrigin, kCmpIdApp, &result);
  if (g_hResetOriginEvent == RTS_INVALID_HANDLE || g_hResetOriginEvent == nullptr) {
    // No application manager: nothing resets to origin.
    g_hResetOriginEvent = RTS_INVALID_HANDLE;
    return ERR_OK;
  }
  EventRegisterCallbackFunction(g_hResetOriginEvent, OnResetOrigin, 0);
  return ERR_OK;
}

RTS_RESULT SysFilePathExit3(void) {
  if (g_hResetOriginEvent != RTS_INVALID_HANDLE) {
    EventUnregisterCallbackFunction(g_hResetOriginEvent, OnResetOrigin);
    EventClose(g_hResetOriginEvent);
  }
  g_hResetOriginEvent = RTS_INVALID_HANDLE;
  return ERR_OK;
}

RTS_RESULT SysFilePathExit(void) {
  SysSemScope guard(&g_writerLock);
  g_lists.store(nullptr);
  g_protected.store(nullptr);
  return ERR_OK;
}

extern "C" {

RTS_RESULT SysFileExpandPath(const char* pszFile, RTS_UI32 /*ulKind*/, char* pszPath, RTS_UI32 ulPathSize) {
  ListsPtr lists = Lists();
  return TranslateFile(lists.get(), pszFile, pszPath, ulPathSize);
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
  ListsPtr lists = Lists();
  RTS_RESULT result = TranslateIec(lists.get(), pszFile, pszPath, ulPathSize);
  if (result == ERR_OK) CutToDirectory(pszFile, ulKind, pszPath);
  return result;
}

RTS_RESULT SysFileSetIecFilePath(const char* pszPath) {
  if (pszPath == nullptr) return ERR_PARAMETER;
  return CMUtlCatchNoMemory([&]() -> RTS_RESULT {
    ListsPtr lists = Lists();
    if (!lists) return ERR_NOT_INITIALISED;
    std::string directory;
    char translated[SYSFILE_PATH_SIZE];
    if (pszPath[0] != '\0') {
      RTS_RESULT result = TranslateIec(lists.get(), pszPath, translated, sizeof translated);
      if (result != ERR_OK) return result;
      directory = translated;
    } else {
      directory = lists->iecConfiguredDefault;
    }
    if (!directory.empty()) {
      // The directory as the platform sees it must exist.
      if (TranslateFile(lists.get(), directory.c_str(), translated, sizeof translated) != ERR_OK) return ERR_NO_OBJECT;
      size_t length = strlen(translated);
      while (length > 1 && translated[length - 1] == '/') translated[--length] = '\0';
      if (!SysFileOSIsDirectory(translated)) return ERR_NO_OBJECT;
      if (directory.back() != '/') directory += '/';
    }
    if (directory.size() > kMaxPath) return ERR_BUFFERSIZE;
    return ChangeLists([&](PathLists& next) {
      PathEntry* def = nullptr;
      for (PathEntry& e : next.iec)
        if (e.name.empty() && def == nullptr) def = &e;
      if (!next.hasIecList || def == nullptr) return ERR_NOT_INITIALISED;
      def->path = directory;
      for (PathEntry& e : next.placeholders)
        if (e.name == "$IecFilePath$") e.path = directory;
      return ERR_OK;
    });
  });
}

const char* SysFileGetPlcLogicPrefix(void) {
  ListsPtr lists = Lists();
  return lists && lists->prefix ? "$PlcLogic$" : "";
}

RTS_RESULT SysFileBuildPath(char* pszPath, RTS_UI32 ulPathSize, const char* pszSubDir, const char* pszName,
                            const char* pszExtension) {
  if (pszPath == nullptr || ulPathSize == 0 || pszName == nullptr || pszExtension == nullptr) return ERR_PARAMETER;
  const size_t extension = strlen(pszExtension);
  if (extension >= ulPathSize) {
    pszPath[0] = '\0';
    return ERR_BUFFERSIZE;
  }
  // Room for everything but the extension.
  const size_t room = ulPathSize - 1 - extension;
  size_t length = 0;
  bool cut = false;
  auto add = [&](std::string_view piece) {
    size_t n = piece.size() <= room - length ? piece.size() : room - length;
    memcpy(pszPath + length, piece.data(), n);
    length += n;
    cut = cut || n < piece.size();
  };
  std::string_view prefix = SysFileGetPlcLogicPrefix();
  if (!prefix.empty() && strchr(pszName, '/') == nullptr) {
    add(prefix);
    if (!prefix.ends_with('/')) add("/");
    std::string_view subDir = pszSubDir ? pszSubDir : "";
    add(subDir);
    if (!subDir.empty() && !subDir.ends_with('/')) add("/");
  }
  add(pszName);
  memcpy(pszPath + length, pszExtension, extension + 1);
  return cut ? ERR_BUFFERSIZE : ERR_OK;
}

RTS_RESULT SysFileAddProtectedFile(const char* pszFile) {
  if (pszFile == nullptr) return ERR_PARAMETER;
  SysSemScope guard(&g_writerLock);
  ProtectedPtr current = g_protected.load();
  if (!current) return ERR_NOT_INITIALISED;
  if (pszFile[0] == '\0') return ERR_PARAMETER;
  if (strlen(pszFile) > kMaxPath) return kNameTooLong;
  return CMUtlCatchNoMemory([&] {
    auto next = std::make_shared<std::vector<std::string>>(*current);
    next->push_back(pszFile);
    g_protected.store(std::move(next));
    return ERR_OK;
  });
}

// Decided on the name as given and on the file the platform will open through
// it, so that no other spelling of a special or protected file gets past.
RTS_RESULT SysFileIsAccessAllowed(const char* pszFile) {
  if (pszFile == nullptr || pszFile[0] == '\0') return ERR_PARAMETER;
  // Without the memory to decide, access is denied.
  return CMUtlCatchNoMemory<RTS_RESULT>(0, [&]() -> RTS_RESULT {
    ListsPtr lists = Lists();
    const std::string name = CopyName(pszFile);
    const std::optional<std::string> canonical = CanonicalForm(lists.get(), pszFile);
    if (!canonical) return 0;
    // The configuration file is out of reach even before the lists exist.
    if (SpecialName(lists.get(), name) != Special::No || SpecialName(lists.get(), *canonical) != Special::No) return 0;
    ProtectedPtr protectedFiles = g_protected.load();
    if (!protectedFiles) return ERR_NOT_INITIALISED;
    for (const std::string& entry : *protectedFiles) {
      const std::string text = CopyName(entry);
      if (ContainsIgnoreCase(name, text) || ContainsIgnoreCase(*canonical, text)) return 0;
      // An entry spelled another way (a placeholder, a relative name) names its file too.
      const std::optional<std::string> file = CanonicalForm(lists.get(), entry.c_str());
      if (file && ContainsIgnoreCase(*canonical, *file)) return 0;
    }
    return 1;
  });
}

RTS_RESULT SysFileIsOnlineAccessAllowed(const char* pszFile) {
  if (pszFile == nullptr) return ERR_PARAMETER;
  // Without the memory to decide, access is denied.
  return CMUtlCatchNoMemory<RTS_RESULT>(0, [&]() -> RTS_RESULT {
    ListsPtr lists = Lists();
    std::string name = CopyName(pszFile);
    if (lists == nullptr) return SpecialName(nullptr, name) != Special::No ? 0 : 1;
    if (lists->denyOnlineCfg && SpecialName(lists.get(), name) != Special::No) return 0;
    if (lists->forceFile || lists->forceOnline) {
      if (name.find('%') != std::string::npos || name.find("..") != std::string::npos) return 0;
      if (IsAbsolute(name) && !IsInside(*lists, name, Rule::File)) return 0;
      // The name as it reaches the platform must stay inside too.
      char expanded[SYSFILE_PATH_SIZE];
      if (TranslateName(lists.get(), ListKind::File, true, pszFile, expanded, sizeof expanded) == ERR_OPERATION_DENIED)
        return 0;
    }
    return 1;
  });
}

RTS_RESULT SysFileIsOnlineDirAccessAllowed(const char* pszDir) {
  if (pszDir == nullptr) return ERR_PARAMETER;
  // Without the memory to decide, access is denied.
  return CMUtlCatchNoMemory<RTS_RESULT>(0, [&]() -> RTS_RESULT {
    ListsPtr lists = Lists();
    if (lists == nullptr || !(lists->forceFile || lists->forceOnline)) return 1;
    std::string name = CopyName(pszDir);
    if (name.find("..") != std::string::npos) return 0;
    return IsAbsolute(name) && !IsInside(*lists, name, Rule::Directory) ? 0 : 1;
  });
}

RTS_RESULT SysFileIsHiddenName(const char* pszFile) {
  if (pszFile == nullptr) return ERR_PARAMETER;
  std::string_view last = LastComponent(pszFile);
  return last.starts_with('.') && last != "." && last != ".." ? 0 : 1;
}

RTS_UI32 SysFileEnumPlaceholderEntry(RTS_UI32 ulCursor, RTS_UI32 bViewOnly, char* pszPath, RTS_UI32 ulPathSize,
                                     char* pszName, RTS_UI32 ulNameSize, char* pszParent, RTS_UI32 ulParentSize,
                                     RTS_UI32* pulFlags, RTS_RESULT* pResult) {
  auto answer = [&](RTS_RESULT r, RTS_UI32 cursor) {
    CMUtlSetResult(pResult, r);
    return cursor;
  };
  ListsPtr lists = Lists();
  if (!lists) return answer(ERR_NOT_INITIALISED, 0xFFFFFFFFu);
  if (ulCursor == 0 && pszPath == nullptr && ulPathSize == 0 && pszName == nullptr && ulNameSize == 0)
    return answer(ERR_OK, 0);
  const auto& entries = lists->placeholders;
  if (ulCursor > entries.size()) return answer(ERR_PARAMETER, 0xFFFFFFFFu);
  for (size_t i = ulCursor; i < entries.size(); ++i) {
    const PathEntry& e = entries[i];
    if (bViewOnly && !(e.flags & SYSFILE_PH_VIEW)) continue;
    if ((e.flags & (SYSFILE_PH_VOLATILE | SYSFILE_PH_CREATE_ON_WRITE | SYSFILE_PH_TEMPORARY)) &&
        !PlaceholderDirectoryExists(*lists, e))
      continue;
    RTS_RESULT result = CopyField(e.path, pszPath, ulPathSize);
    if (result == ERR_OK) result = CopyField(e.name, pszName, ulNameSize);
    if (result == ERR_OK) result = CopyField(e.parent, pszParent, ulParentSize);
    if (pulFlags) *pulFlags = e.flags;
    return answer(result, static_cast<RTS_UI32>(i + 1));
  }
  return answer(ERR_NO_MORE_ENTRIES, 0xFFFFFFFFu);
}

RTS_UI32 SysFileEnumPlaceholder(RTS_UI32 ulCursor, char* pszPath, RTS_UI32 ulPathSize, char* pszName,
                                RTS_UI32 ulNameSize, RTS_RESULT* pResult) {
  return SysFileEnumPlaceholderEntry(ulCursor, 1, pszPath, ulPathSize, pszName, ulNameSize, nullptr, 0, nullptr,
                                     pResult);
}

RTS_RESULT SysFileRegisterPlaceholder(const char* pszName, const char* pszPath, RTS_UI32 ulFlags) {
  if (pszName == nullptr || pszName[0] == '\0' || pszPath == nullptr) return ERR_PARAMETER;
  if (strlen(pszName) > kMaxEntryName) return ERR_BUFFERSIZE;
  return CMUtlCatchNoMemory([&]() -> RTS_RESULT {
    std::string path = DirectoryPath(pszPath);
    return ChangeLists([&](PathLists& next) {
      for (const PathEntry& e : next.placeholders)
        if (e.name == pszName) return ERR_DUPLICATE;
      next.placeholders.push_back(PathEntry{path, pszName, "", ulFlags & 0x0Fu});
      return ERR_OK;
    });
  });
}

}  // extern "C"
