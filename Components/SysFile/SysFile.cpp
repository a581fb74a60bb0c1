// Generic part of SysFile: the file operations on translated names, the
// file events, copying and the checksums.
#include <string.h>

#include <atomic>

#include "CMUtils.h"
#include "CmpChecksum.h"
#include "CmpEventMgr.h"
#include "SysDir.h"
#include "SysFileInternal.h"
#include "SysMem.h"

namespace {

constexpr const char* kComponentName = "SysFile";
constexpr RTS_UI32 kCopyBlockSize = 1024;
// This size is part of the result of SysFileGenerateCRC: its checksum depends on where the blocks
// are cut, so another size would no longer match stored values.
constexpr RTS_UI32 kCrcBlockSize = 2048;

// Invalid until SysFileCreateEvents has run; opening and closing work without the events and then
// simply post nothing.
RTS_HANDLE g_hEventOpen = RTS_INVALID_HANDLE;
RTS_HANDLE g_hEventClose = RTS_INVALID_HANDLE;
std::atomic<PF_SYSFILE_REPLACE_HOOK> g_pfReplaceHook{nullptr};

// Both the invalid handle and a null handle count as no file, so each entry point refuses either
// one.
bool IsNoFile(RTS_HANDLE hFile) { return hFile == RTS_INVALID_HANDLE || hFile == nullptr; }

bool IsEvent(RTS_HANDLE hEvent) { return hEvent != RTS_INVALID_HANDLE && hEvent != nullptr; }

// The one translation every name-taking operation uses.
RTS_RESULT TranslateName(const char* pszFile, char (&path)[SYSFILE_PATH_SIZE]) {
  // The parameter is a reference to an array, so sizeof gives the full buffer size and not that of
  // a pointer.
  return SysFileExpandPath(pszFile, SYSFILE_PATHKIND_FILE, path, sizeof path);
}

// Flags are masked off first, so AM_WRITE with AM_FLAG_PRIVATE still counts. AM_APPEND is not in
// the list: opening a missing file that way fails and creates no directories.
bool CreatesFile(SYSFILE_ACCESS_MODE am) {
  const SYSFILE_ACCESS_MODE mode = SYSFILE_AM_MODE(am);
  return mode == AM_WRITE || mode == AM_WRITE_PLUS || mode == AM_APPEND_PLUS;
}

// Creates the directory that holds a translated path, with its parents.
void CreateDirectoryOf(const char* pszPath) {
  const char* slash = strrchr(pszPath, '/');
  // Nothing to create for a name without a directory, for a file directly under the root, or in
  // the volatile directory.
  if (slash == nullptr || slash == pszPath || SysFileIsInVolatileDirectory(pszPath)) return;
  char directory[SYSFILE_PATH_SIZE];
  // For "/a/b/c.txt" the last slash is at index 4, so the directory is "/a/b". The length is
  // shorter than the path, which leaves room for the terminator.
  size_t length = static_cast<size_t>(slash - pszPath);
  memcpy(directory, pszPath, length);
  directory[length] = '\0';
  // The result is not looked at: if the directory could not be made, the second open in OpenPath
  // fails and reports it.
  SysDirCreate2(directory, 1);
}

// Opens a translated path and posts the file-opened event.
RTS_HANDLE OpenPath(char* pszPath, SYSFILE_ACCESS_MODE am, RTS_RESULT* pResult) {
  RTS_RESULT result;
  RTS_HANDLE hFile = SysFileOSOpen(pszPath, am, &result);
  // Directories are made only after a first open found no object, so the usual open costs no extra
  // work. There is one retry, and its result is the one reported.
  if (result == ERR_NO_OBJECT && CreatesFile(am)) {
    CreateDirectoryOf(pszPath);
    hFile = SysFileOSOpen(pszPath, am, &result);
  }
  CMUtlSetResult(pResult, result);
  if (result != ERR_OK) return RTS_INVALID_HANDLE;
  if (IsEvent(g_hEventOpen)) {
    // Carries the translated path, not the name the caller used. Internal opens, such as those for
    // sizes and checksums, post this event too.
    EVTPARAM_SysFileOpen param = {hFile, pszPath, am};
    EventPostArgs(g_hEventOpen, EVTPARAMID_SysFileOpen, EVTVERSION_SysFile, &param);
  }
  return hFile;
}

// Whether a file of this translated path can be opened for reading.
bool CanBeRead(char* pszPath) {
  // Opens and closes like a normal user of the file, so each check posts the opened event, and the
  // closed event if it succeeded.
  RTS_HANDLE hFile = OpenPath(pszPath, AM_READ, nullptr);
  if (IsNoFile(hFile)) return false;
  SysFileClose(hFile);
  return true;
}

// Reads exactly ulSize bytes; a file that ends early or a platform error
// gives ERR_FAILED.
RTS_RESULT ReadFully(RTS_HANDLE hFile, RTS_UI8* pbyBuffer, RTS_UI32 ulSize) {
  RTS_UI32 done = 0;
  // One read may deliver less than asked: if 2048 bytes are wanted and 1500 arrive, the next round
  // asks for 548. A size of 0 skips the loop and succeeds, which WalkBlocks needs for an empty
  // rest.
  while (done < ulSize) {
    RTS_RESULT result;
    RTS_UI32 n = SysFileRead(hFile, pbyBuffer + done, ulSize - done, &result);
    if (result != ERR_OK) return result;
    // No bytes and no error means the end of the file; without this exit the loop would never
    // finish.
    if (n == 0) return ERR_FAILED;
    done += n;
  }
  return ERR_OK;
}

void ReplaceStep(const char* pszFile, RTS_UI32 ulStep) {
  // Loaded once into a local, so the pointer that is tested is the one that is called, even if the
  // hook is cleared meanwhile.
  if (PF_SYSFILE_REPLACE_HOOK hook = g_pfReplaceHook.load()) hook(pszFile, ulStep);
}

// Writes the whole content to a new file at the translated path, flushed to
// the medium and closed.
RTS_RESULT WriteNewFile(const char* pszFile, char* pszPath, const void* pData, RTS_UI32 ulSize, RTS_UI32 ulFlags) {
  const SYSFILE_ACCESS_MODE am = AM_WRITE | ((ulFlags & SYSFILE_REPLACE_PRIVATE) ? AM_FLAG_PRIVATE : 0);
  RTS_HANDLE hFile = OpenPath(pszPath, am, nullptr);
  if (IsNoFile(hFile)) return ERR_FAILED;
  ReplaceStep(pszFile, SYSFILE_REPLACE_STEP_CREATED);
  RTS_RESULT result = ERR_OK;
  // A short write counts as a failure. With a size of 0 nothing is written and the new file stays
  // empty.
  if (ulSize > 0 && (SysFileWrite(hFile, pData, ulSize, &result) != ulSize || result != ERR_OK)) result = ERR_FAILED;
  // The content must be on the medium before the caller renames the file into place; otherwise a
  // power failure could leave the final name on incomplete data.
  if (result == ERR_OK && SysFileFlush(hFile) != ERR_OK) result = ERR_FAILED;
  // Closed after a failed write as well, so the handle is not lost. The partial file stays here;
  // SysFileWriteReplace deletes it.
  if (SysFileClose(hFile) != ERR_OK) result = ERR_FAILED;
  return result;
}

// Moves the file at the translated path to the previous copy's path (an
// older copy there is replaced); ERR_OK also when there is no file.
RTS_RESULT RotateToPrevious(char* pszPath, const char* pszPreviousPath, RTS_UI32 ulFlags) {
  SYSFILE_TIME time;
  // A failed query is taken to mean that there is no file yet, as on the first write, so there is
  // nothing to move.
  if (SysFileOSGetTime(pszPath, &time) != ERR_OK) return ERR_OK;
  if (ulFlags & SYSFILE_REPLACE_PRIVATE) {
    // Opened for writing as a private file, an existing file becomes one.
    RTS_HANDLE hFile = OpenPath(pszPath, AM_APPEND | AM_FLAG_PRIVATE, nullptr);
    if (!IsNoFile(hFile)) SysFileClose(hFile);
  }
  return SysFileOSRename(pszPath, pszPreviousPath);
}

// Walks the first ulSize bytes of a file in blocks of kCrcBlockSize bytes,
// calling update(block, size) for every whole block and once more for the rest
// (also when the rest is empty).
template <typename Update>
RTS_RESULT WalkBlocks(const char* pszFile, RTS_UI32 ulSize, RTS_UI32* pulCRC, Update update) {
  // Checks pulCRC on behalf of the checksum functions, which write through it once this function
  // has succeeded.
  if (pszFile == nullptr || pulCRC == nullptr) return ERR_PARAMETER;
  char path[SYSFILE_PATH_SIZE];
  RTS_RESULT result = TranslateName(pszFile, path);
  if (result != ERR_OK) return result;
  RTS_HANDLE hFile = OpenPath(path, AM_READ, nullptr);
  if (IsNoFile(hFile)) return ERR_PARAMETER;
  // Puts the position back to where it was, the start of the file, so the reads below begin at the
  // first byte.
  RTS_UI32 fileSize = SysFileGetSizeByHandle(hFile, &result);
  if (result != ERR_OK) {
    SysFileClose(hFile);
    return result;
  }
  // A size of 0 means the whole file, and a size beyond the end is cut to the file size.
  RTS_UI32 n = (ulSize == 0 || ulSize > fileSize) ? fileSize : ulSize;
  auto* buffer = static_cast<RTS_UI8*>(SysMemAllocData(kComponentName, kCrcBlockSize, &result));
  if (buffer == nullptr) {
    SysFileClose(hFile);
    return ERR_NO_MEMORY;
  }
  result = ERR_OK;
  // With n = 5000 there are two whole blocks of 2048 and a rest of 904. With n = 4096 there are
  // two blocks and a last update of size 0; leaving that one out could change a checksum that
  // depends on the number of updates.
  for (RTS_UI32 blocks = n / kCrcBlockSize; blocks > 0 && result == ERR_OK; --blocks) {
    result = ReadFully(hFile, buffer, kCrcBlockSize);
    if (result == ERR_OK) update(buffer, kCrcBlockSize);
  }
  if (result == ERR_OK) {
    result = ReadFully(hFile, buffer, n % kCrcBlockSize);
    if (result == ERR_OK) update(buffer, n % kCrcBlockSize);
  }
  // Failed reads arrive here too, so the buffer and the handle are released in one place.
  SysMemFreeData(kComponentName, buffer);
  SysFileClose(hFile);
  return result;
}

}  // namespace

extern "C" {

// Can be called again: an event that exists is kept, and one that is missing is tried anew. A
// failure of the first does not stop the second, and the first error is the one returned.
RTS_RESULT SysFileCreateEvents(void) {
  RTS_RESULT result = ERR_OK;
  RTS_RESULT step;
  if (!IsEvent(g_hEventOpen)) {
    g_hEventOpen = EventCreate2(EVT_SysFileOpen, CMPID_SysFile, 1, &step);
    if (!IsEvent(g_hEventOpen)) result = step;
  }
  if (!IsEvent(g_hEventClose)) {
    g_hEventClose = EventCreate2(EVT_SysFileClose, CMPID_SysFile, 1, &step);
    if (!IsEvent(g_hEventClose) && result == ERR_OK) result = step;
  }
  return result;
}

RTS_RESULT SysFileDeleteEvents(void) {
  if (IsEvent(g_hEventOpen)) EventDelete(g_hEventOpen);
  if (IsEvent(g_hEventClose)) EventDelete(g_hEventClose);
  // Reset so that later opens and closes stop posting to deleted events and SysFileCreateEvents
  // can create them again.
  g_hEventOpen = RTS_INVALID_HANDLE;
  g_hEventClose = RTS_INVALID_HANDLE;
  return ERR_OK;
}

RTS_HANDLE SysFileOpen(const char* pszFile, SYSFILE_ACCESS_MODE am, RTS_RESULT* pResult) {
  // An empty name is answered as a missing object before any translation. A null name is not
  // caught here but goes on to the translation.
  if (pszFile != nullptr && pszFile[0] == '\0') {
    CMUtlSetResult(pResult, ERR_NO_OBJECT);
    return RTS_INVALID_HANDLE;
  }
  // Only the mode part is compared, so flags such as AM_FLAG_PRIVATE do not make a valid mode look
  // out of range.
  if (SYSFILE_AM_MODE(am) > AM_APPEND_PLUS) {
    CMUtlSetResult(pResult, ERR_PARAMETER);
    return RTS_INVALID_HANDLE;
  }
  char path[SYSFILE_PATH_SIZE];
  RTS_RESULT result = TranslateName(pszFile, path);
  if (result != ERR_OK) {
    CMUtlSetResult(pResult, result);
    return RTS_INVALID_HANDLE;
  }
  return OpenPath(path, am, pResult);
}

RTS_RESULT SysFileClose(RTS_HANDLE hFile) {
  if (IsNoFile(hFile)) return ERR_PARAMETER;
  // Posted before the platform closes the file, so the handle is still open while the event is
  // posted.
  if (IsEvent(g_hEventClose)) {
    EVTPARAM_SysFileClose param = {hFile};
    EventPostArgs(g_hEventClose, EVTPARAMID_SysFileClose, EVTVERSION_SysFile, &param);
  }
  return SysFileOSClose(hFile);
}

RTS_UI32 SysFileRead(RTS_HANDLE hFile, void* pbyBuffer, RTS_UI32 ulSize, RTS_RESULT* pResult) {
  if (IsNoFile(hFile)) {
    CMUtlSetResult(pResult, ERR_PARAMETER);
    return 0;
  }
  return SysFileOSRead(hFile, pbyBuffer, ulSize, pResult);
}

RTS_UI32 SysFileWrite(RTS_HANDLE hFile, const void* pbyBuffer, RTS_UI32 ulSize, RTS_RESULT* pResult) {
  if (IsNoFile(hFile)) {
    CMUtlSetResult(pResult, ERR_PARAMETER);
    return 0;
  }
  RTS_RESULT result;
  RTS_UI32 written = SysFileOSWrite(hFile, pbyBuffer, ulSize, &result);
  // The platform's own code is replaced: if 100 bytes are asked for and 60 are written, the caller
  // gets 60 and ERR_FAILED.
  CMUtlSetResult(pResult, written == ulSize ? ERR_OK : ERR_FAILED);
  return written;
}

RTS_RESULT SysFileSetPos(RTS_HANDLE hFile, RTS_UI32 ulOffset) {
  if (IsNoFile(hFile)) return ERR_PARAMETER;
  // The platform seek takes a signed 32-bit offset, so a larger value would turn negative in the
  // cast below.
  if (ulOffset > static_cast<RTS_UI32>(INT32_MAX)) return ERR_FAILED;
  RTS_UI32 pos;
  // Origin 0 counts from the start of the file. Elsewhere in this file 1 is used for the current
  // position and 2 for the end.
  return SysFileOSSeek(hFile, static_cast<RTS_I32>(ulOffset), 0, &pos);
}

RTS_RESULT SysFileGetPos(RTS_HANDLE hFile, RTS_UI32* pulPos) {
  if (IsNoFile(hFile) || pulPos == nullptr) return ERR_PARAMETER;
  RTS_UI32 pos = 0;
  // Moving by 0 from the current position changes nothing and delivers the position.
  RTS_RESULT result = SysFileOSSeek(hFile, 0, 1, &pos);
  *pulPos = result == ERR_OK ? pos : 0;
  return result;
}

// ERR_OK means the end is reached, ERR_FAILED that there is more to read. The answer is found by
// trying to read one byte, so a file whose position cannot be determined counts as being at its
// end.
RTS_RESULT SysFileEOF(RTS_HANDLE hFile) {
  if (IsNoFile(hFile)) return ERR_PARAMETER;
  RTS_UI32 pos;
  if (SysFileOSSeek(hFile, 0, 1, &pos) != ERR_OK) return ERR_OK;
  RTS_UI8 byte;
  RTS_RESULT result;
  // Nothing can be read from a file open for writing only either.
  if (SysFileOSRead(hFile, &byte, 1, &result) == 0) return ERR_OK;
  // Undoes the trial read, so the caller's next read still gets that byte.
  SysFileOSSeek(hFile, static_cast<RTS_I32>(pos), 0, &pos);
  return ERR_FAILED;
}

RTS_RESULT SysFileFlush(RTS_HANDLE hFile) {
  if (IsNoFile(hFile)) return ERR_PARAMETER;
  return SysFileOSFlush(hFile);
}

// Judges the handle value alone: 0 for a usable one, 1 for none. The platform is not asked.
RTS_UI16 SysFileGetStatus(RTS_HANDLE hFile, RTS_RESULT* pResult) {
  bool invalid = IsNoFile(hFile);
  CMUtlSetResult(pResult, invalid ? ERR_PARAMETER : ERR_OK);
  return invalid ? 1 : 0;
}

const char* SysFileGetName(RTS_HANDLE /*hFile*/) { return nullptr; }

RTS_UI32 SysFileGetSize(const char* pszFile, RTS_RESULT* pResult) {
  char path[SYSFILE_PATH_SIZE];
  RTS_RESULT result = TranslateName(pszFile, path);
  if (result != ERR_OK) {
    CMUtlSetResult(pResult, result);
    return 0;
  }
  RTS_HANDLE hFile = OpenPath(path, AM_READ, nullptr);
  if (IsNoFile(hFile)) {
    CMUtlSetResult(pResult, ERR_FAILED);
    return 0;
  }
  RTS_UI32 size = 0;
  // The position at the end is the size. It need not be put back, because this handle is closed
  // right after.
  result = SysFileOSSeek(hFile, 0, 2, &size);
  SysFileClose(hFile);
  CMUtlSetResult(pResult, result);
  return result == ERR_OK ? size : 0;
}

RTS_UI32 SysFileGetSizeByHandle(RTS_HANDLE hFile, RTS_RESULT* pResult) {
  if (IsNoFile(hFile)) {
    CMUtlSetResult(pResult, ERR_PARAMETER);
    return 0;
  }
  RTS_UI32 pos, size, back;
  // The order matters and the short-circuit keeps it: note the position, go to the end for the
  // size, return to the noted position. Whichever step fails, the caller gets ERR_NO_OBJECT and
  // size 0.
  if (SysFileOSSeek(hFile, 0, 1, &pos) != ERR_OK || SysFileOSSeek(hFile, 0, 2, &size) != ERR_OK ||
      SysFileOSSeek(hFile, static_cast<RTS_I32>(pos), 0, &back) != ERR_OK) {
    CMUtlSetResult(pResult, ERR_NO_OBJECT);
    return 0;
  }
  CMUtlSetResult(pResult, ERR_OK);
  return size;
}

RTS_RESULT SysFileGetTime(const char* pszFile, SYSFILE_TIME* ptFileTime) {
  if (pszFile == nullptr || ptFileTime == nullptr) return ERR_PARAMETER;
  char path[SYSFILE_PATH_SIZE];
  RTS_RESULT result = TranslateName(pszFile, path);
  if (result != ERR_OK) return result;
  // Asks by path without opening the file, so no file events are posted.
  return SysFileOSGetTime(path, ptFileTime);
}

RTS_RESULT SysFileDelete(const char* pszFile) {
  char path[SYSFILE_PATH_SIZE];
  RTS_RESULT result = TranslateName(pszFile, path);
  if (result != ERR_OK) return result;
  return SysFileOSDelete(path);
}

RTS_RESULT SysFileDeleteByHandle(RTS_HANDLE /*hFile*/) { return ERR_NOT_IMPLEMENTED; }

RTS_RESULT SysFileRename(const char* pszOldFileName, const char* pszNewFileName) {
  if (pszOldFileName == nullptr || pszNewFileName == nullptr || pszOldFileName[0] == '\0' ||
      pszNewFileName[0] == '\0') {
    return ERR_PARAMETER;
  }
  char oldPath[SYSFILE_PATH_SIZE], newPath[SYSFILE_PATH_SIZE];
  RTS_RESULT result = TranslateName(pszOldFileName, oldPath);
  if (result == ERR_OK) result = TranslateName(pszNewFileName, newPath);
  if (result != ERR_OK) return result;
  if (!CanBeRead(oldPath)) return ERR_NO_OBJECT;
  // A target that can be read is never replaced here; SysFileRenameReplace is the variant that
  // leaves out this check.
  if (CanBeRead(newPath)) return ERR_DUPLICATE;
  return SysFileOSRename(oldPath, newPath);
}

RTS_RESULT SysFileRenameReplace(const char* pszOldFileName, const char* pszNewFileName) {
  if (pszOldFileName == nullptr || pszNewFileName == nullptr || pszOldFileName[0] == '\0' ||
      pszNewFileName[0] == '\0') {
    return ERR_PARAMETER;
  }
  char oldPath[SYSFILE_PATH_SIZE], newPath[SYSFILE_PATH_SIZE];
  RTS_RESULT result = TranslateName(pszOldFileName, oldPath);
  if (result == ERR_OK) result = TranslateName(pszNewFileName, newPath);
  if (result != ERR_OK) return result;
  if (!CanBeRead(oldPath)) return ERR_NO_OBJECT;
  return SysFileOSRename(oldPath, newPath);
}

RTS_RESULT SysFileCopy(const char* pszDestFileName, const char* pszSourceFileName, RTS_UI32* pulCopied) {
  // Set first, so that each early return below reports 0 bytes.
  if (pulCopied) *pulCopied = 0;
  char destPath[SYSFILE_PATH_SIZE], sourcePath[SYSFILE_PATH_SIZE];
  RTS_RESULT result = TranslateName(pszDestFileName, destPath);
  if (result == ERR_OK) result = TranslateName(pszSourceFileName, sourcePath);
  if (result != ERR_OK) return result;
  // Opening the destination would truncate the source before it is read.
  if (strcmp(destPath, sourcePath) == 0) return ERR_PARAMETER;
  RTS_HANDLE hSource = OpenPath(sourcePath, AM_READ, nullptr);
  if (IsNoFile(hSource)) return ERR_NO_OBJECT;
  // Opened only after the source has been, so a missing source does not empty an existing
  // destination.
  RTS_HANDLE hDest = OpenPath(destPath, AM_WRITE, nullptr);
  if (IsNoFile(hDest)) {
    SysFileClose(hSource);
    return ERR_FAILED;
  }
  RTS_UI8 block[kCopyBlockSize];
  RTS_UI32 copied = 0;
  // A source of 2500 bytes goes over in blocks of 1024, 1024 and 452 bytes; the next read delivers
  // 0 and ends the loop with ERR_OK.
  for (;;) {
    RTS_UI32 n = SysFileRead(hSource, block, sizeof block, &result);
    if (result != ERR_OK || n == 0) break;
    // Added before the result is checked, so bytes of a partial write are included in the count
    // given to the caller.
    copied += SysFileWrite(hDest, block, n, &result);
    if (result != ERR_OK) break;
  }
  SysFileClose(hSource);
  // A failed close of the destination makes the copy fail, even if all the writes had succeeded.
  if (SysFileClose(hDest) != ERR_OK && result == ERR_OK) result = ERR_FAILED;
  if (pulCopied) *pulCopied = copied;
  return result == ERR_OK ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysFileTruncate(RTS_HANDLE /*hFile*/, RTS_UI32 /*ulSize*/) { return ERR_NOT_IMPLEMENTED; }

// Builds the new content in a temporary file beside the target, optionally moves the old file to
// pszPrevious, then renames the temporary over the target. The target's name is never on a
// half-written file. The hook is called after each stage, with the name as the caller gave it.
RTS_RESULT SysFileWriteReplace(const char* pszFile, const void* pData, RTS_UI32 ulSize, const char* pszPrevious,
                               RTS_UI32 ulFlags) {
  if (pszFile == nullptr || (pData == nullptr && ulSize > 0)) return ERR_PARAMETER;
  char path[SYSFILE_PATH_SIZE], temporary[SYSFILE_PATH_SIZE], previous[SYSFILE_PATH_SIZE];
  RTS_RESULT result = TranslateName(pszFile, path);
  // Both names are translated, and the temporary name is checked for length, before the first file
  // is touched.
  if (result == ERR_OK && pszPrevious != nullptr) result = TranslateName(pszPrevious, previous);
  if (result != ERR_OK) return result;
  // The suffix goes on the translated path, so the temporary lies in the same directory as the
  // target and the final step is a plain rename.
  if (CMUtlsnprintf(temporary, sizeof temporary, "%s" SYSFILE_REPLACE_SUFFIX, path) != ERR_OK) return ERR_BUFFERSIZE;
  result = WriteNewFile(pszFile, temporary, pData, ulSize, ulFlags);
  if (result == ERR_OK) {
    ReplaceStep(pszFile, SYSFILE_REPLACE_STEP_WRITTEN);
    if (pszPrevious != nullptr) {
      // Done only once the new file is complete, so a failed write leaves both the current file
      // and the previous copy as they were.
      result = RotateToPrevious(path, previous, ulFlags);
      if (result == ERR_OK) ReplaceStep(pszFile, SYSFILE_REPLACE_STEP_ROTATED);
    }
  }
  if (result == ERR_OK) result = SysFileOSRename(temporary, path);
  if (result != ERR_OK) {
    // No temporary stays behind after a failure. Whatever went wrong, from the write to the
    // rename, the caller sees ERR_FAILED.
    SysFileOSDelete(temporary);
    return ERR_FAILED;
  }
  ReplaceStep(pszFile, SYSFILE_REPLACE_STEP_REPLACED);
  return ERR_OK;
}

void SysFileSetReplaceHookForTests(PF_SYSFILE_REPLACE_HOOK pfHook) { g_pfReplaceHook.store(pfHook); }

RTS_RESULT SysFileGenerateCRC(const char* pszFile, RTS_UI32 ulSize, RTS_UI32* pulCRC) {
  RTS_UI32 crc = CRC32Init();
  // Each block's update complements: the chaining that stored checksums use.
  RTS_RESULT result = WalkBlocks(pszFile, ulSize, pulCRC,
                                 [&](const RTS_UI8* data, RTS_UI32 size) { crc = CRC32Update(crc, data, size); });
  // Stored without a finishing step, and only on success; after an error the caller's value is
  // unchanged.
  if (result == ERR_OK) *pulCRC = crc;
  return result;
}

RTS_RESULT SysFileGenerateCRC2(const char* pszFile, RTS_UI32 ulSize, RTS_UI32* pulCRC) {
  // Gives the same result as SysFileGenerateCRC3 with other flags, because the flags are not used
  // there.
  return SysFileGenerateCRC3(pszFile, ulSize, pulCRC, 1);
}

RTS_RESULT SysFileGenerateCRC3(const char* pszFile, RTS_UI32 ulSize, RTS_UI32* pulCRC, RTS_UI32 /*ulFlags*/) {
  RTS_UI32 crc = CRC32Init();
  RTS_RESULT result = WalkBlocks(pszFile, ulSize, pulCRC,
                                 [&](const RTS_UI8* data, RTS_UI32 size) { crc = CRC32Update2(crc, data, size); });
  // Finished once after the last block, unlike SysFileGenerateCRC. The two use different update
  // functions, so a value from one must not be checked against the other.
  if (result == ERR_OK) *pulCRC = CRC32Finish2(crc);
  return result;
}

}  // extern "C"
