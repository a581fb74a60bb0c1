// Instances of CLASSID_CSysFile: the file log back end, which writes a logger's
// entries as text lines into a log file that rotates through numbered (or
// dated) names, and the file interface.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "CMUtils.h"
#include "CmpLog.h"
#include "SysFileInternal.h"
#include "SysMem.h"
#include "SysOut.h"
#include "SysSem.h"
#include "SysTimeRtc.h"

namespace {

constexpr const char* kComponentName = "SysFile";
constexpr RTS_UI32 kFlushEveryEntry = 0x8000u;  // logger type bit: flush after every entry
constexpr size_t kEntryTextSize = 256;          // an entry as text, terminator included
constexpr size_t kOwedSize = 4096;              // room for a header or the rest of a line the medium cut

bool IsNoFile(RTS_HANDLE hFile) { return hFile == RTS_INVALID_HANDLE || hFile == nullptr; }

// One log file of one logger.
struct LogBackend {
  RTS_HANDLE hFile;
  RTS_HANDLE hSem;
  RTS_I32 nextIndex;                   // next numbered file for rotation, -1 while unknown
  RTS_UI32 readCount;                  // SysFileConfigurationReadCount when the file was opened
  bool writeFailed;                    // the medium took the last write not or only in part
  bool sizeKnown;                      // fileSize holds the open file's size
  RTS_UI32 fileSize;                   // asked once per open file, then counted along the writes
  RTS_UI32 owedLength;                 // bytes of owed that the open file is still to get
  char openedPath[SYSFILE_PATH_SIZE];  // the platform path of the open file
  // What the open file gets before anything else: its header, or the rest
  // of a line that a full medium took only in part (an entry is never
  // written twice, and the file holds no broken line).
  char owed[kOwedSize];
};

// ---------------------------------------------------------------------------
// Names

struct LogNames {
  std::string file;       // the log file name, before translation
  std::string stem;       // without extension
  std::string extension;  // with its '.'
  std::string Numbered(RTS_I32 index) const { return stem + "_" + std::to_string(index) + extension; }
};

// With a path option: path/name; else a name with '/' or '\\' as it is;
// else $logfiles$/name. A name without extension gets ".csv".
LogNames NamesOf(const LOG_OPTIONS& options) {
  LogNames names;
  std::string_view name(options.szName, strnlen(options.szName, sizeof options.szName));
  if (options.pszPath != nullptr && options.pszPath[0] != '\0') {
    names.file = options.pszPath;
    if (names.file.back() != '/') names.file += '/';
    names.file += name;
  } else if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    names.file = name;
  } else {
    names.file = "$logfiles$/" + std::string(name);
  }
  size_t slash = names.file.find_last_of("/\\");
  size_t dot = names.file.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    names.stem = names.file;
    names.extension = ".csv";
    names.file += names.extension;
  } else {
    names.stem = names.file.substr(0, dot);
    names.extension = names.file.substr(dot);
  }
  return names;
}

std::string DatedName(const LogNames& names) {
  RTS_UI64 now = 0;
  SysTimeRtcHighResGet(&now);
  RTC_DATE_TIME d{};
  SysTimeRtcConvertHighResToDate(&now, &d);
  char date[40];
  snprintf(date, sizeof date, "_%04u-%02u-%02u_%02u.%02u.%02u", d.wYear, d.byMonth, d.byDay, d.byHour, d.byMinute,
           d.bySecond);
  return names.stem + date + names.extension;
}

bool Translate(const std::string& name, char (&path)[SYSFILE_PATH_SIZE]) {
  return SysFileExpandPath(name.c_str(), SYSFILE_PATHKIND_FILE, path, sizeof path) == ERR_OK;
}

// The numbered file to use next: the first missing one, else the oldest by
// the platform's full time stamp (files rotate within one second too). Of
// files with the same stamp, rotation wrote them in index order after the
// file before them: the one whose predecessor is newer comes first.
RTS_I32 NextNumberedFile(const LogNames& names, RTS_I32 maxFiles) {
  std::vector<RTS_UI64> stamps;
  for (RTS_I32 i = 0; i < maxFiles; ++i) {
    char path[SYSFILE_PATH_SIZE];
    RTS_UI64 stamp = 0;
    if (!Translate(names.Numbered(i), path) || SysFileOSGetTimeStamp(path, &stamp) != ERR_OK) return i;
    stamps.push_back(stamp);
  }
  if (stamps.empty()) return -1;
  const RTS_UI64 oldest = *std::min_element(stamps.begin(), stamps.end());
  RTS_I32 first = -1;
  for (RTS_I32 i = 0; i < maxFiles; ++i) {
    if (stamps[i] != oldest) continue;
    if (first < 0) first = i;
    if (stamps[(i + maxFiles - 1) % maxFiles] > oldest) return i;
  }
  return first;
}

// ---------------------------------------------------------------------------
// Writing

// Up to size bytes of the text; 0 when the medium took none.
RTS_UI32 WriteSome(LogBackend* b, std::string_view text) {
  RTS_RESULT result;
  RTS_UI32 written = SysFileWrite(b->hFile, text.data(), static_cast<RTS_UI32>(text.size()), &result);
  if (written > text.size()) written = 0;
  b->fileSize += written;
  return written;
}

bool Owe(LogBackend* b, std::string_view text) {
  if (text.size() > kOwedSize - b->owedLength) return false;
  memcpy(b->owed + b->owedLength, text.data(), text.size());
  b->owedLength += static_cast<RTS_UI32>(text.size());
  return true;
}

// True when the open file has got everything it was owed.
bool WriteOwed(LogBackend* b) {
  while (b->owedLength > 0) {
    const RTS_UI32 written = WriteSome(b, std::string_view(b->owed, b->owedLength));
    if (written == 0) return false;
    memmove(b->owed, b->owed + written, b->owedLength - written);
    b->owedLength -= written;
  }
  return true;
}

// The header of a new file, or of this run behind the existing entries;
// true when the medium took all of it.
bool WriteHeader(LogBackend* b, const LOG_OPTIONS& o) {
  LogFormatHeader(
      &o, "\n",
      [](void* pContext, const char* pszLine, RTS_UI32 ulLength) -> RTS_RESULT {
        return Owe(static_cast<LogBackend*>(pContext), std::string_view(pszLine, ulLength)) ? ERR_OK : ERR_BUFFERSIZE;
      },
      b);
  return WriteOwed(b);
}

// One entry's line, after what the file is owed. A line the medium took
// only in part counts as written: its rest is owed.
bool WriteLine(LogBackend* b, std::string_view line) {
  if (!WriteOwed(b)) return false;
  const RTS_UI32 written = WriteSome(b, line);
  if (written == 0) return false;
  return written == line.size() || Owe(b, line.substr(written));
}

// Told once on the console (the back end does not log about itself) until
// a write gets through again.
void NoteWrite(LogBackend* b, bool complete) {
  if (!complete && !b->writeFailed)
    SysOutDebug("SysFile: cannot write the log file %s: free space; the newest entries wait in the logger\n",
                b->openedPath);
  b->writeFailed = !complete;
}

// ---------------------------------------------------------------------------
// The log file

enum class Opened { Appended, Created, Failed };

// Opens the log file for appending and remembers where it is; a missing file
// is created with a header.
Opened OpenLogFile(LogBackend* b, const LogNames& names, const LOG_OPTIONS& options) {
  if (!Translate(names.file, b->openedPath)) b->openedPath[0] = '\0';
  b->readCount = SysFileConfigurationReadCount();
  RTS_RESULT result;
  b->sizeKnown = false;
  b->hFile = SysFileOpen(names.file.c_str(), AM_APPEND, &result);
  if (!IsNoFile(b->hFile)) return Opened::Appended;
  b->hFile = SysFileOpen(names.file.c_str(), AM_WRITE, &result);
  if (IsNoFile(b->hFile)) return Opened::Failed;
  b->sizeKnown = true;
  b->fileSize = 0;
  WriteHeader(b, options);
  return Opened::Created;
}

// What the file was still owed goes with it.
void CloseLogFile(LogBackend* b) {
  if (!IsNoFile(b->hFile)) SysFileClose(b->hFile);
  b->hFile = RTS_INVALID_HANDLE;
  b->owedLength = 0;
  b->sizeKnown = false;
}

bool PlatformFileExists(const char* pszPath) {
  SYSFILE_TIME t;
  return SysFileOSGetTime(pszPath, &t) == ERR_OK;
}

// A full log file is renamed to the next numbered (or dated) name and a new
// one started. When the rename fails, the old file is written on, so that
// nothing in it is lost, and the same name is tried at the next entry. When
// the medium takes not even the new file's header, the old file goes back
// in its place: the log file never stands empty (or cut) while the entries
// before it were moved away. True when a new file was started.
bool Rotate(LogBackend* b, const LogNames& names, const LOG_OPTIONS& options) {
  CloseLogFile(b);
  std::string target;
  const RTS_I32 index = b->nextIndex;
  if (options.iMaxFiles > 0) {
    if (b->nextIndex < 0 || b->nextIndex >= options.iMaxFiles) b->nextIndex = 0;
    target = names.Numbered(b->nextIndex);
    b->nextIndex = (b->nextIndex + 1) % options.iMaxFiles;
    SysFileDelete(target.c_str());
  } else {
    target = DatedName(names);
  }
  char targetPath[SYSFILE_PATH_SIZE];
  // The platform's rename would replace a file of the target name.
  bool renamed = Translate(target, targetPath) && !PlatformFileExists(targetPath) &&
                 SysFileOSRename(b->openedPath, targetPath) == ERR_OK;
  RTS_RESULT result;
  if (renamed) {
    const Opened opened = OpenLogFile(b, names, options);
    if (opened == Opened::Appended) WriteHeader(b, options);
    if (opened != Opened::Failed && b->owedLength == 0) return true;
    CloseLogFile(b);
    SysFileOSDelete(b->openedPath);
    if (SysFileOSRename(targetPath, b->openedPath) != ERR_OK) {
      // The old entries stay under the new name; the log file starts anew.
      OpenLogFile(b, names, options);
      return true;
    }
  }
  b->nextIndex = index;
  b->hFile = SysFileOSOpen(b->openedPath, AM_APPEND, &result);
  return false;
}

// A log file opened before the configuration was read lies at the name the
// lists of that time gave; it moves to the name the lists give now.
void MoveIfRenamed(LogBackend* b, const LogNames& names, const LOG_OPTIONS& options) {
  b->readCount = SysFileConfigurationReadCount();
  char translated[SYSFILE_PATH_SIZE];
  if (!Translate(names.file, translated) || strcmp(translated, b->openedPath) == 0) return;
  // A plain name, or one directly in the current directory, stays.
  std::string_view now(translated);
  if (now.find('/') == std::string_view::npos || (now.starts_with("./") && now.find('/', 2) == std::string_view::npos))
    return;
  if (!IsNoFile(b->hFile)) {
    CloseLogFile(b);
    if (SysFileLogMoveFile(b->openedPath, translated) != ERR_OK) {
      RTS_RESULT result;
      b->hFile = SysFileOSOpen(b->openedPath, AM_APPEND, &result);
      return;
    }
  }
  OpenLogFile(b, names, options);
}

// Before every entry (and at open): rotates a full file; else moves a file
// that was named before the configuration was read. True when it rotated.
// While the medium refuses writes, or the file is owed bytes, the file stays
// as it is: a rotation then would only move its entries away.
bool CheckLogFile(LogBackend* b, const LogNames& names, const LOG_OPTIONS& options) {
  if (!IsNoFile(b->hFile) && (b->writeFailed || b->owedLength > 0)) return false;
  if (options.iMaxFileSize > 0 && !IsNoFile(b->hFile)) {
    // The size is asked of the platform once per open file (three seeks),
    // not at every entry.
    if (!b->sizeKnown) {
      RTS_RESULT result;
      b->fileSize = SysFileGetSizeByHandle(b->hFile, &result);
      b->sizeKnown = result == ERR_OK;
    }
    if (b->sizeKnown && b->fileSize > static_cast<RTS_UI32>(options.iMaxFileSize)) {
      if (b->readCount != SysFileConfigurationReadCount()) MoveIfRenamed(b, names, options);
      return Rotate(b, names, options);
    }
  }
  if (b->readCount != SysFileConfigurationReadCount()) MoveIfRenamed(b, names, options);
  // A log file that could not be opened before is tried again.
  if (IsNoFile(b->hFile)) OpenLogFile(b, names, options);
  return false;
}

const LOG_OPTIONS* OptionsOf(RTS_HANDLE hLogger) { return LogGetOptions(hLogger, nullptr); }

// ---------------------------------------------------------------------------
// Interface ITFID_ILogBackend

RTS_HANDLE BackendOpen(RTS_HANDLE /*hInstance*/, CLASSID /*classId*/, RTS_HANDLE hLogger) {
  const LOG_OPTIONS* options = OptionsOf(hLogger);
  if (options == nullptr) return RTS_INVALID_HANDLE;
  RTS_RESULT result;
  auto* b = static_cast<LogBackend*>(SysMemAllocData(kComponentName, sizeof(LogBackend), &result));
  if (b == nullptr) return RTS_INVALID_HANDLE;
  memset(b, 0, sizeof *b);
  b->hFile = RTS_INVALID_HANDLE;
  b->hSem = SysSemCreate(&result);
  if (b->hSem == RTS_INVALID_HANDLE) {
    SysMemFreeData(kComponentName, b);
    return RTS_INVALID_HANDLE;
  }
  const RTS_RESULT opened = CMUtlCatchNoMemory([&] {
    LogNames names = NamesOf(*options);
    b->nextIndex = options->iMaxFiles > 0 ? NextNumberedFile(names, options->iMaxFiles) : -1;
    if (OpenLogFile(b, names, *options) == Opened::Appended && !CheckLogFile(b, names, *options) &&
        !IsNoFile(b->hFile)) {
      // Reopened: this run's header goes behind the existing entries.
      WriteHeader(b, *options);
    }
    return ERR_OK;
  });
  if (opened != ERR_OK) {
    CloseLogFile(b);
    SysSemDelete(b->hSem);
    SysMemFreeData(kComponentName, b);
    return RTS_INVALID_HANDLE;
  }
  return b;
}

RTS_RESULT BackendClose(RTS_HANDLE hBackend, CLASSID /*classId*/, RTS_HANDLE /*hInstance*/) {
  if (hBackend == RTS_INVALID_HANDLE || hBackend == nullptr) return ERR_OK;
  auto* b = static_cast<LogBackend*>(hBackend);
  if (!IsNoFile(b->hFile)) {
    WriteOwed(b);
    SysFileFlush(b->hFile);
    CloseLogFile(b);
  }
  SysSemDelete(b->hSem);
  SysMemFreeData(kComponentName, b);
  return ERR_OK;
}

RTS_HANDLE BackendWrite(RTS_HANDLE hBackend, RTS_HANDLE hLogger, const LOG_ENTRY* pEntry, RTS_RESULT* pResult) {
  const LOG_OPTIONS* options = OptionsOf(hLogger);
  if (hBackend == RTS_INVALID_HANDLE || hBackend == nullptr || pEntry == nullptr || options == nullptr) {
    CMUtlSetResult(pResult, ERR_PARAMETER);
    return hBackend;
  }
  auto* b = static_cast<LogBackend*>(hBackend);
  SysSemScope lock(b->hSem);
  // An entry the file did not take stays with the logger, which offers it
  // again once the file can be written.
  const RTS_RESULT result = CMUtlCatchNoMemory([&] {
    LogNames names = NamesOf(*options);
    CheckLogFile(b, names, *options);
    if (IsNoFile(b->hFile)) return ERR_FAILED;
    char text[kEntryTextSize + 1] = "";
    LogEntryToString(hLogger, pEntry, text, kEntryTextSize);
    strcat(text, "\n");
    const bool written = WriteLine(b, text);
    NoteWrite(b, written && b->owedLength == 0);
    if (options->uiType & kFlushEveryEntry) SysFileFlush(b->hFile);
    return written ? ERR_OK : ERR_FAILED;
  });
  CMUtlSetResult(pResult, result);
  return hBackend;
}

// ---------------------------------------------------------------------------
// The instance

struct SysFileObject {
  CMP_INSTANCE_BASE base;
  CLASSID classId;  // stored here by the logger that created the instance
  LOG_BACKEND_ITF logBackend;
  SYSFILE_ITF file;
};

RTS_UI32 AddRef(CMP_INSTANCE_BASE* pBase) { return ++pBase->iRefCount; }

RTS_UI32 Release(CMP_INSTANCE_BASE* pBase) {
  if (pBase->iRefCount > 0) pBase->iRefCount--;
  return pBase->iRefCount;
}

void* QueryInterface(CMP_INSTANCE_BASE* pBase, ITFID itfId, RTS_RESULT* pResult) {
  auto* object = reinterpret_cast<SysFileObject*>(pBase);
  void* itf = nullptr;
  if (itfId == 0) {
    itf = pBase;
  } else if (itfId == ITFID_ILogBackend) {
    object->logBackend = {pBase, BackendOpen, BackendClose, BackendWrite};
    itf = &object->logBackend;
  } else if (itfId == ITFID_ISysFile) {
    object->file = {pBase,
                    SysFileOpen,
                    nullptr,
                    SysFileClose,
                    nullptr,
                    SysFileGetStatus,
                    SysFileGetName,
                    SysFileRead,
                    SysFileWrite,
                    SysFileDelete,
                    nullptr,
                    SysFileDeleteByHandle,
                    SysFileRename,
                    nullptr,
                    SysFileSetPos,
                    SysFileGetPos,
                    SysFileGetSize,
                    nullptr,
                    SysFileGetSizeByHandle,
                    SysFileGetTime,
                    nullptr,
                    SysFileEOF,
                    SysFileCopy,
                    nullptr,
                    SysFileGetPath};
    itf = &object->file;
  }
  if (itf != nullptr) pBase->iRefCount++;
  CMUtlSetResult(pResult, itf ? ERR_OK : ERR_NO_OBJECT);
  return itf;
}

// Appends the whole of one platform file to another.
RTS_RESULT AppendFile(const char* pszSource, const char* pszDest) {
  RTS_RESULT result;
  RTS_HANDLE hSource = SysFileOSOpen(pszSource, AM_READ, &result);
  if (IsNoFile(hSource)) return ERR_FAILED;
  RTS_HANDLE hDest = SysFileOSOpen(pszDest, AM_APPEND, &result);
  if (IsNoFile(hDest)) {
    SysFileOSClose(hSource);
    return ERR_FAILED;
  }
  char block[1024];
  RTS_RESULT status = ERR_OK;
  for (;;) {
    RTS_UI32 n = SysFileOSRead(hSource, block, sizeof block, &result);
    if (result != ERR_OK) status = ERR_FAILED;
    if (result != ERR_OK || n == 0) break;
    RTS_UI32 written = SysFileOSWrite(hDest, block, n, &result);
    if (result != ERR_OK || written != n) {
      status = ERR_FAILED;
      break;
    }
  }
  SysFileOSClose(hSource);
  if (SysFileOSClose(hDest) != ERR_OK) status = ERR_FAILED;
  return status;
}

}  // namespace

RTS_RESULT SysFileLogMoveFile(const char* pszLiteralPath, const char* pszTranslatedPath) {
  SYSFILE_TIME t;
  if (SysFileOSGetTime(pszLiteralPath, &t) != ERR_OK) return ERR_OK;  // nothing was written early
  if (SysFileOSGetTime(pszTranslatedPath, &t) != ERR_OK) {
    // Nothing there yet: the early file becomes the log file.
    if (SysFileOSRename(pszLiteralPath, pszTranslatedPath) == ERR_OK) return ERR_OK;
    RTS_RESULT result;
    RTS_HANDLE hNew = SysFileOSOpen(pszTranslatedPath, AM_WRITE, &result);
    if (IsNoFile(hNew)) return ERR_FAILED;
    SysFileOSClose(hNew);
  }
  // The log of earlier runs stays; the early entries follow it.
  if (AppendFile(pszLiteralPath, pszTranslatedPath) != ERR_OK) return ERR_FAILED;
  SysFileOSDelete(pszLiteralPath);
  return ERR_OK;
}

extern "C" {

RTS_HANDLE SysFileCreateInstance(CLASSID classId, RTS_RESULT* pResult) {
  if (classId != CLASSID_CSysFile) {
    CMUtlSetResult(pResult, ERR_PARAMETER);
    return nullptr;
  }
  RTS_RESULT result;
  auto* object = static_cast<SysFileObject*>(SysMemAllocData(kComponentName, sizeof(SysFileObject), &result));
  if (object == nullptr) {
    CMUtlSetResult(pResult, ERR_NO_MEMORY);
    return nullptr;
  }
  memset(object, 0, sizeof *object);
  object->base.AddRef = AddRef;
  object->base.Release = Release;
  object->base.QueryInterface = QueryInterface;
  object->base.hInstance = RTS_INVALID_HANDLE;
  CMUtlSetResult(pResult, ERR_OK);
  return &object->base;
}

RTS_RESULT SysFileDeleteInstance(RTS_HANDLE hInstance) {
  if (hInstance == nullptr || hInstance == RTS_INVALID_HANDLE) return ERR_PARAMETER;
  return SysMemFreeData(kComponentName, hInstance);
}

}  // extern "C"
