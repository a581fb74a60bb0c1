// What the files of CmpFileTransfer share: the canonical form of names, the
// transfer and listing tables, the events and the file objects of the
// user-management tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "CmpFileTransfer.h"
#include "SysDir.h"

// Stage work, called by the hook.
RTS_RESULT FileTransferInit2(void);  // events, settings, the mirror of the directory tree
RTS_RESULT FileTransferInit3(void);  // session-end callback, service group
RTS_RESULT FileTransferExit3(void);
RTS_RESULT FileTransferExit2(void);
RTS_RESULT FileTransferExit(void);  // every record released

// ---- Names

// The canonical form of a name from a request: '\' turned into '/', repeated
// separators and "." segments dropped, no trailing separator; "" for the
// default directory. None for a name with a ".." segment, which is refused.
std::optional<std::string> FtCanonicalName(std::string_view name);
// The object of the user-management tree for a canonical name: the path the
// name expands to (the one the platform opens), with a '/' in front, so that
// every spelling of a file checks the one object; "" is the root "/".
std::string FtObjectPath(const std::string& name);
// A directory name of the placeholder form: begins with '$', its only other
// '$' is its last character, no separator.
bool FtIsPlaceholderName(std::string_view name);
// The key store's files (its key folders and everything in them) are never
// served online; with bWithHolders the directories that hold the key folders
// count too (a rename would move them).
bool FtIsKeyStoreName(const std::string& name, bool bWithHolders);

// ---- Records (handle tables; every handle is valid for its session only)

struct FT_TRANSFER {
  RTS_HANDLE hFile;
  RTS_UI32 ulDone;  // bytes transferred so far
  RTS_UI32 ulSessionId;
  RTS_UI32 ulRunningCrc;   // CRC32Update2 form
  RTS_UI32 ulExpectedCrc;  // download: 0 = not checked
  RTS_UI32 ulSize;         // download: expected size; upload: total size
  RTS_UI32 ulDirection;    // FT_DIRECTION_*
  std::string name;        // canonical name of the file transferred
};

struct FT_LISTING {
  RTS_HANDLE hDir;
  RTS_UI32 ulSessionId;
  SYSDIR_INFO pendingInfo;
  std::string pending;  // the entry that did not fit the previous reply; empty: none
  std::string directory;
};

// An event EVT_FileTransfer to post once the table's lock is left.
struct FT_PENDING_EVENT {
  bool post = false;
  std::string name;
  std::string startName;
  FILETRANSFER_CRC_SIZE crcSize = {0, 0};
  RTS_UI16 usDirection = 0;
  RTS_UI16 usPhase = 0;
};

// The locks of the two tables (for SysSemScope); the functions below are
// called with the table's lock held.
RTS_HANDLE FtTransferLock(void);
RTS_HANDLE FtListingLock(void);
// Under the lock: the record of a handle of the session, or null.
FT_TRANSFER* FtTransferFind(RTS_UI32 ulHandle, RTS_UI32 ulSessionId);
FT_LISTING* FtListingFind(RTS_UI32 ulHandle, RTS_UI32 ulSessionId);
// Under the lock: an active transfer of that name in that direction.
bool FtTransferActive(const std::string& name, RTS_UI32 ulDirection);
// Under the lock: a new record and its handle; null without memory.
FT_TRANSFER* FtTransferNew(RTS_UI32* pulHandle);
FT_LISTING* FtListingNew(RTS_UI32* pulHandle);
// Under the lock: the record is closed and released (an upload's backup file
// restored), the event to post after the lock returned.
FT_PENDING_EVENT FtTransferRelease(RTS_UI32 ulHandle);
void FtListingRelease(RTS_UI32 ulHandle);

void FtPostTransferEvent(const FT_PENDING_EVENT& event);
// EVT_FileTransferRedirect: the replacement name a callback set, or none.
std::optional<std::string> FtPostRedirect(const std::string& name);
void FtPostClientNotification(const char* pszText, RTS_UI32 ulKind);

// ---- File objects

// The object for a directory created online, when its depth and the end
// points allow one.
void FtAddDirectoryObject(const std::string& name);
void FtRemoveDirectoryObject(const std::string& name);
// The depth check on a path with the extra allowance (0 while the tree is
// mirrored, 1 for a new directory), for the level of the setting.
bool FtDepthAllows(RTS_I32 iLevel, const std::string& path, RTS_I32 iExtra);
