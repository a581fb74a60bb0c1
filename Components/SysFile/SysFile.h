// Files: open, read, write, position, rename, delete, copy and checksum files
// on the platform's file system. Every name passes the path translation
// before it reaches the platform; the file-opened and file-closed events let
// other components watch files being used.
#pragma once

#include "CM.h"

#define CMPID_SysFile 0x00000104
#define CLASSID_CSysFile 0x00000104
#define ITFID_ISysFile 0x00000104

// Room for a translated path, terminator included (the platform's limit).
#define SYSFILE_PATH_SIZE 260

// Access modes.
typedef RTS_UI32 SYSFILE_ACCESS_MODE;
#define AM_READ 0        /* read an existing file */
#define AM_WRITE 1       /* write: create or truncate */
#define AM_APPEND 2      /* append to an existing file */
#define AM_READ_PLUS 3   /* read and write an existing file */
#define AM_WRITE_PLUS 4  /* read and write: create or truncate */
#define AM_APPEND_PLUS 5 /* append, creating the file when missing */
// Flag of an access mode, for the runtime's own secrets (private keys): a
// file the open creates, or opens for writing, can be read and written by the
// runtime alone. IEC code cannot ask for it.
#define AM_FLAG_PRIVATE 0x100u
// The access mode without its flags.
#define SYSFILE_AM_MODE(am) ((am) & ~(SYSFILE_ACCESS_MODE)AM_FLAG_PRIVATE)

// Kinds of a name handed to the translation.
#define SYSFILE_PATHKIND_DEFAULT 0
#define SYSFILE_PATHKIND_IEC 1
#define SYSFILE_PATHKIND_DIRECTORY 2
#define SYSFILE_PATHKIND_FILE 3

// Flags of a placeholder entry.
#define SYSFILE_PH_VIEW 0x01u     /* listed to clients */
#define SYSFILE_PH_VOLATILE 0x02u /* no directory is created below it */
#define SYSFILE_PH_CREATE_ON_WRITE 0x04u
#define SYSFILE_PH_TEMPORARY 0x08u
#define SYSFILE_PH_PARENT 0x10u /* listed below its parent placeholder */

// Time stamps of a file: only the last change is known (seconds since
// 1970-01-01 UTC); the other two are 0.
typedef struct {
  RTS_UI32 ulCreation;
  RTS_UI32 ulLastAccess;
  RTS_UI32 ulLastModification;
} SYSFILE_TIME;

// Events (provider CMPID_SysFile), each with room for one callback.
#define EVT_SysFileOpen 0x10001u
#define EVT_SysFileClose 0x10002u
#define EVTPARAMID_SysFileOpen 1
#define EVTPARAMID_SysFileClose 2
#define EVTVERSION_SysFile 1
typedef struct {
  RTS_HANDLE hFile;
  char* pszPath; /* the translated path, valid during the post */
  SYSFILE_ACCESS_MODE am;
} EVTPARAM_SysFileOpen;
typedef struct {
  RTS_HANDLE hFile;
} EVTPARAM_SysFileClose;

#ifdef __cplusplus
static_assert(sizeof(SYSFILE_TIME) == 12, "SYSFILE_TIME is three u32");
extern "C" {
#endif

// Handles are the platform's file handles; RTS_INVALID_HANDLE (or null) is
// no file and gives ERR_PARAMETER wherever a handle is expected.

// ERR_NO_OBJECT for an empty name or a platform failure, ERR_PARAMETER for a
// mode above AM_APPEND_PLUS (AM_FLAG_PRIVATE aside). Modes AM_WRITE, AM_WRITE_PLUS and AM_APPEND_PLUS
// create a missing directory of the file (not below a volatile placeholder) and
// try once more. Posts the file-opened event.
RTS_HANDLE SysFileOpen(const char* pszFile, SYSFILE_ACCESS_MODE am, RTS_RESULT* pResult);
// Posts the file-closed event, then closes: ERR_OK, ERR_FAILED when the
// platform could not write the file out.
RTS_RESULT SysFileClose(RTS_HANDLE hFile);
// Bytes read; 0 at the end of the file (result ERR_OK) and on a platform error
// (result ERR_FAILED).
RTS_UI32 SysFileRead(RTS_HANDLE hFile, void* pbyBuffer, RTS_UI32 ulSize, RTS_RESULT* pResult);
// Bytes written; result ERR_OK when all were written, else ERR_FAILED.
RTS_UI32 SysFileWrite(RTS_HANDLE hFile, const void* pbyBuffer, RTS_UI32 ulSize, RTS_RESULT* pResult);
// Position from the start of the file; ERR_FAILED when the platform refuses it.
RTS_RESULT SysFileSetPos(RTS_HANDLE hFile, RTS_UI32 ulOffset);
RTS_RESULT SysFileGetPos(RTS_HANDLE hFile, RTS_UI32* pulPos);
// ERR_OK when no further byte can be read at the current position, ERR_FAILED
// otherwise.
RTS_RESULT SysFileEOF(RTS_HANDLE hFile);
// Writes the file out to the storage medium (ERR_OK), ERR_FAILED when the
// platform fails.
RTS_RESULT SysFileFlush(RTS_HANDLE hFile);
// 0 for an open file, 1 for RTS_INVALID_HANDLE (result ERR_PARAMETER).
RTS_UI16 SysFileGetStatus(RTS_HANDLE hFile, RTS_RESULT* pResult);
// The name of an open file is not kept: always null.
const char* SysFileGetName(RTS_HANDLE hFile);
// Size of a file by name: 0 with result ERR_FAILED when it cannot be opened.
RTS_UI32 SysFileGetSize(const char* pszFile, RTS_RESULT* pResult);
// Size of an open file, its position kept; 0 with result ERR_NO_OBJECT when a
// seek fails.
RTS_UI32 SysFileGetSizeByHandle(RTS_HANDLE hFile, RTS_RESULT* pResult);
// ERR_FAILED when the platform knows no such file, ERR_PARAMETER for null.
RTS_RESULT SysFileGetTime(const char* pszFile, SYSFILE_TIME* ptFileTime);
// ERR_FAILED when the platform refuses.
RTS_RESULT SysFileDelete(const char* pszFile);
// Not available on this platform: ERR_NOT_IMPLEMENTED.
RTS_RESULT SysFileDeleteByHandle(RTS_HANDLE hFile);
// ERR_PARAMETER for empty names, ERR_NO_OBJECT when the old file cannot be
// read, ERR_DUPLICATE when the new name is taken (both files stay), ERR_FAILED
// when the platform refuses.
RTS_RESULT SysFileRename(const char* pszOldFileName, const char* pszNewFileName);
// The same, putting the old file in place of a new name that exists: one
// step of the platform, so that the new name holds its old file or the
// renamed one at every moment.
RTS_RESULT SysFileRenameReplace(const char* pszOldFileName, const char* pszNewFileName);
// Copies the source over the destination (created or truncated): ERR_NO_OBJECT
// when the source cannot be read, ERR_FAILED when the destination cannot be
// opened or not all bytes reach it, ERR_PARAMETER when both names are the same
// file.
RTS_RESULT SysFileCopy(const char* pszDestFileName, const char* pszSourceFileName, RTS_UI32* pulCopied);
// Not available on this platform: ERR_NOT_IMPLEMENTED.
RTS_RESULT SysFileTruncate(RTS_HANDLE hFile, RTS_UI32 ulSize);

// Replaces a file that is written whole in one crash-safe step: the content
// is written and flushed under the name with SYSFILE_REPLACE_SUFFIX and then
// renamed to the name, so that the name holds the old content or the new one
// at every moment, never a part. With pszPrevious the old file first becomes
// that previous copy (replacing an older one); between the two renames the
// name is free and the previous copy holds the old content. With
// SYSFILE_REPLACE_PRIVATE the new file and the previous copy can be read and
// written by the runtime alone. ERR_OK; ERR_PARAMETER for a null name, or null
// data of a size above 0; the translation's error; ERR_FAILED when a step
// fails (the temporary file is deleted; the name still holds the old file,
// or after a failed last rename the previous copy does).
#define SYSFILE_REPLACE_SUFFIX ".tmp"
#define SYSFILE_REPLACE_PRIVATE 0x1u
RTS_RESULT SysFileWriteReplace(const char* pszFile, const void* pData, RTS_UI32 ulSize, const char* pszPrevious,
                               RTS_UI32 ulFlags);
// The steps of SysFileWriteReplace after which a test's hook is called, with
// the name as the caller gave it: the temporary file is created (empty), it
// holds the whole content on the medium, the old file is the previous copy
// (only with one), the new file is in place.
#define SYSFILE_REPLACE_STEP_CREATED 1u
#define SYSFILE_REPLACE_STEP_WRITTEN 2u
#define SYSFILE_REPLACE_STEP_ROTATED 3u
#define SYSFILE_REPLACE_STEP_REPLACED 4u
typedef void (*PF_SYSFILE_REPLACE_HOOK)(const char* pszFile, RTS_UI32 ulStep);
// Only for tests, which stop the process at a chosen step; null: none.
void SysFileSetReplaceHookForTests(PF_SYSFILE_REPLACE_HOOK pfHook);

// Checksums over the first ulSize bytes of a file (0 or more than the file:
// all of it). SysFileGenerateCRC is the older chained form that stored
// checksum files use (complemented between blocks of 2048 bytes);
// SysFileGenerateCRC3 the standard CRC-32 (flags ignored), and
// SysFileGenerateCRC2 the latter with flags 1. ERR_PARAMETER for null or a file
// that cannot be opened, ERR_NO_MEMORY without buffer, else the result of the
// last read.
RTS_RESULT SysFileGenerateCRC(const char* pszFile, RTS_UI32 ulSize, RTS_UI32* pulCRC);
RTS_RESULT SysFileGenerateCRC2(const char* pszFile, RTS_UI32 ulSize, RTS_UI32* pulCRC);
RTS_RESULT SysFileGenerateCRC3(const char* pszFile, RTS_UI32 ulSize, RTS_UI32* pulCRC, RTS_UI32 ulFlags);

// Path translation. Until CH_INIT has read the path lists from the
// configuration a name passes unchanged. Results: ERR_OK; ERR_PARAMETER for
// null arguments or size 0; ERR_BUFFERSIZE when the result does not fit;
// ERR_OPERATION_DENIED when the confinement (ForceFilePath, ForceIecFilePath
// for IEC names) refuses the name, with the output cleared; ERR_FAILED when
// placeholders refer to each other without end. Kind SYSFILE_PATHKIND_DIRECTORY
// names a directory, SYSFILE_PATHKIND_FILE a file; the translation is the same.
RTS_RESULT SysFileExpandPath(const char* pszFile, RTS_UI32 ulKind, char* pszPath, RTS_UI32 ulPathSize);
RTS_RESULT SysFileGetPath(const char* pszFile, char* pszPath, RTS_UI32 ulPathSize);
// Unless the name ends in '%', a non-empty result of kinds other than
// SYSFILE_PATHKIND_DIRECTORY and SYSFILE_PATHKIND_FILE is cut to its drive and
// directory part.
RTS_RESULT SysFileGetPath2(const char* pszFile, RTS_UI32 ulKind, char* pszPath, RTS_UI32 ulPathSize);
// The translation of a name that IEC code gave: with the IEC path list, then
// with the file path list; cut like SysFileGetPath2.
RTS_RESULT SysFileGetIecFilePath(const char* pszFile, RTS_UI32 ulKind, char* pszPath, RTS_UI32 ulPathSize);
// Sets the IEC default directory (an empty text: the configured one);
// ERR_NO_OBJECT when the directory does not exist, ERR_NOT_INITIALISED while
// there is no IEC path list.
RTS_RESULT SysFileSetIecFilePath(const char* pszPath);
// "" or "$PlcLogic$".
const char* SysFileGetPlcLogicPrefix(void);
// Name of a runtime file: with the PlcLogic prefix and a name without '/',
// prefix/subdirectory/ first; then the name and the extension, which always
// keeps its room. ERR_PARAMETER for null arguments, ERR_BUFFERSIZE when a piece
// had to be cut.
RTS_RESULT SysFileBuildPath(char* pszPath, RTS_UI32 ulPathSize, const char* pszSubDir, const char* pszName,
                            const char* pszExtension);
// A name that IEC code may not use (any name containing it, ignoring case):
// ERR_NOT_INITIALISED before CH_INIT, ERR_PARAMETER empty, ERR_NO_BUFFER longer
// than 254 characters, ERR_NO_MEMORY no memory.
RTS_RESULT SysFileAddProtectedFile(const char* pszFile);
// TRUE allowed, FALSE denied (the configuration files, protected names),
// ERR_PARAMETER for an empty or null name, ERR_NOT_INITIALISED before CH_INIT
// for other names.
RTS_RESULT SysFileIsAccessAllowed(const char* pszFile);
// Names and directories from online clients: TRUE allowed, FALSE denied,
// ERR_PARAMETER null.
RTS_RESULT SysFileIsOnlineAccessAllowed(const char* pszFile);
RTS_RESULT SysFileIsOnlineDirAccessAllowed(const char* pszDir);
// ERR_OK when the last component begins with '.' and is neither "." nor "..",
// ERR_FAILED otherwise, ERR_PARAMETER for null.
RTS_RESULT SysFileIsHiddenName(const char* pszFile);
// The next listed placeholder after the cursor (0 and null outputs: the
// start cursor); -1 with ERR_NO_MORE_ENTRIES at the end, ERR_NOT_INITIALISED
// while there is no placeholder list, ERR_PARAMETER for a cursor beyond it,
// ERR_BUFFERSIZE when path or name does not fit.
RTS_UI32 SysFileEnumPlaceholder(RTS_UI32 ulCursor, char* pszPath, RTS_UI32 ulPathSize, char* pszName,
                                RTS_UI32 ulNameSize, RTS_RESULT* pResult);
// As SysFileEnumPlaceholder, also for placeholders without the View flag
// unless bViewOnly is set, with the parent text (empty when the placeholder
// has none) and the flags: what a directory listing needs to nest them.
RTS_UI32 SysFileEnumPlaceholderEntry(RTS_UI32 ulCursor, RTS_UI32 bViewOnly, char* pszPath, RTS_UI32 ulPathSize,
                                     char* pszName, RTS_UI32 ulNameSize, char* pszParent, RTS_UI32 ulParentSize,
                                     RTS_UI32* pulFlags, RTS_RESULT* pResult);
// Adds a placeholder at run time (flags masked with 0x0F, the SYSFILE_PH_*
// below SYSFILE_PH_PARENT): ERR_DUPLICATE when one of that name exists,
// ERR_NOT_INITIALISED before CH_INIT.
RTS_RESULT SysFileRegisterPlaceholder(const char* pszName, const char* pszPath, RTS_UI32 ulFlags);

// Instances of CLASSID_CSysFile: the log back end (ITFID_ILogBackend) and the
// file interface (ITFID_ISysFile). Create answers null with ERR_NO_MEMORY
// without memory and with ERR_PARAMETER for another class.
RTS_HANDLE SysFileCreateInstance(CLASSID classId, RTS_RESULT* pResult);
RTS_RESULT SysFileDeleteInstance(RTS_HANDLE hInstance);

// The file events: created at CH_INIT2, deleted at CH_EXIT2.
RTS_RESULT SysFileCreateEvents(void);
RTS_RESULT SysFileDeleteEvents(void);

// Operating-system part, used by the generic part only: platform paths, no
// translation, no events.
RTS_HANDLE SysFileOSOpen(const char* pszPath, SYSFILE_ACCESS_MODE am, RTS_RESULT* pResult);
RTS_RESULT SysFileOSClose(RTS_HANDLE hFile);
RTS_UI32 SysFileOSRead(RTS_HANDLE hFile, void* pbyBuffer, RTS_UI32 ulSize, RTS_RESULT* pResult);
RTS_UI32 SysFileOSWrite(RTS_HANDLE hFile, const void* pbyBuffer, RTS_UI32 ulSize, RTS_RESULT* pResult);
// iOrigin 0 start, 1 current, 2 end; the new position into *pulPos.
RTS_RESULT SysFileOSSeek(RTS_HANDLE hFile, RTS_I32 iOffset, RTS_I32 iOrigin, RTS_UI32* pulPos);
RTS_RESULT SysFileOSFlush(RTS_HANDLE hFile);
RTS_RESULT SysFileOSDelete(const char* pszPath);
RTS_RESULT SysFileOSRename(const char* pszOldPath, const char* pszNewPath);
RTS_RESULT SysFileOSGetTime(const char* pszPath, SYSFILE_TIME* ptFileTime);
// The platform's full time stamp of the file's last change (microseconds),
// which orders files changed within one second; ERR_FAILED when it has none.
RTS_RESULT SysFileOSGetTimeStamp(const char* pszPath, RTS_UI64* pullStamp);
RTS_BOOL SysFileOSIsDirectory(const char* pszPath);
// The platform path with every symbolic link along it followed: ERR_OK;
// ERR_NO_OBJECT when the platform reaches no file through the name (a name it
// refuses, no such drive); ERR_FAILED when a link cannot be followed or leads
// out of its drive; ERR_BUFFERSIZE when the result does not fit. Paths without
// leading '/' come back unchanged.
RTS_RESULT SysFileOSResolvePath(const char* pszPath, char* pszResolved, RTS_UI32 ulResolvedSize);

// The file interface (ITFID_ISysFile) of an instance; empty slots are null.
typedef struct {
  CMP_INSTANCE_BASE* pBase;
  RTS_HANDLE (*pfSysFileOpen)(const char* pszFile, SYSFILE_ACCESS_MODE am, RTS_RESULT* pResult);
  void* pReserved1;
  RTS_RESULT (*pfSysFileClose)(RTS_HANDLE hFile);
  void* pReserved2;
  RTS_UI16 (*pfSysFileGetStatus)(RTS_HANDLE hFile, RTS_RESULT* pResult);
  const char* (*pfSysFileGetName)(RTS_HANDLE hFile);
  RTS_UI32 (*pfSysFileRead)(RTS_HANDLE hFile, void* pbyBuffer, RTS_UI32 ulSize, RTS_RESULT* pResult);
  RTS_UI32 (*pfSysFileWrite)(RTS_HANDLE hFile, const void* pbyBuffer, RTS_UI32 ulSize, RTS_RESULT* pResult);
  RTS_RESULT (*pfSysFileDelete)(const char* pszFile);
  void* pReserved3;
  RTS_RESULT (*pfSysFileDeleteByHandle)(RTS_HANDLE hFile);
  RTS_RESULT (*pfSysFileRename)(const char* pszOldFileName, const char* pszNewFileName);
  void* pReserved4;
  RTS_RESULT (*pfSysFileSetPos)(RTS_HANDLE hFile, RTS_UI32 ulOffset);
  RTS_RESULT (*pfSysFileGetPos)(RTS_HANDLE hFile, RTS_UI32* pulPos);
  RTS_UI32 (*pfSysFileGetSize)(const char* pszFile, RTS_RESULT* pResult);
  void* pReserved5;
  RTS_UI32 (*pfSysFileGetSizeByHandle)(RTS_HANDLE hFile, RTS_RESULT* pResult);
  RTS_RESULT (*pfSysFileGetTime)(const char* pszFile, SYSFILE_TIME* ptFileTime);
  void* pReserved6;
  RTS_RESULT (*pfSysFileEOF)(RTS_HANDLE hFile);
  RTS_RESULT (*pfSysFileCopy)(const char* pszDestFileName, const char* pszSourceFileName, RTS_UI32* pulCopied);
  void* pReserved7;
  RTS_RESULT (*pfSysFileGetPath)(const char* pszFile, char* pszPath, RTS_UI32 ulPathSize);
} SYSFILE_ITF;

// Parameter records of the IEC exports: the arguments in order, the result
// in the last field.
typedef struct {
  const char* szFile;
  SYSFILE_ACCESS_MODE am;
  RTS_RESULT* pResult;
  RTS_HANDLE Result;
} sysfileopen_struct;

typedef struct {
  RTS_HANDLE hFile;
  RTS_RESULT Result;
} sysfileclose_struct;
typedef sysfileclose_struct sysfileeof_struct;
typedef sysfileclose_struct sysfileflush_struct;
typedef sysfileclose_struct sysfiledeletebyhandle_struct;

typedef struct {
  RTS_HANDLE hFile;
  void* pbyBuffer;
  RTS_UI32 ulSize;
  RTS_RESULT* pResult;
  RTS_UI32 Result;
} sysfileread_struct;

typedef struct {
  RTS_HANDLE hFile;
  const void* pbyBuffer;
  RTS_UI32 ulSize;
  RTS_RESULT* pResult;
  RTS_UI32 Result;
} sysfilewrite_struct;

typedef struct {
  RTS_HANDLE hFile;
  RTS_UI32 ulOffset;
  RTS_RESULT Result;
} sysfilesetpos_struct;

typedef struct {
  RTS_HANDLE hFile;
  RTS_UI32* pulPos;
  RTS_RESULT Result;
} sysfilegetpos_struct;

typedef struct {
  RTS_HANDLE hFile;
  RTS_RESULT* pResult;
  RTS_UI32 Result;
} sysfilegetsizebyhandle_struct;

typedef struct {
  RTS_HANDLE hFile;
  RTS_UI32 ulSize;
  RTS_RESULT Result;
} sysfiletruncate_struct;

typedef struct {
  RTS_HANDLE hFile;
  RTS_UI16 Result;
} sysfilegetstatus_struct;

typedef struct {
  RTS_HANDLE hFile;
  RTS_RESULT* pResult;
  RTS_UI16 Result;
} sysfilegetstatus2_struct;

typedef struct {
  RTS_HANDLE hFile;
  const char* Result;
} sysfilegetname_struct;

typedef struct {
  RTS_HANDLE hFile;
  RTS_RESULT* pResult;
  const char* Result;
} sysfilegetname2_struct;

typedef struct {
  const char* szFileName;
  RTS_RESULT Result;
} sysfiledelete_struct;

typedef struct {
  const char* szOldFileName;
  const char* szNewFileName;
  RTS_RESULT Result;
} sysfilerename_struct;

typedef struct {
  const char* szFileName;
  RTS_RESULT* pResult;
  RTS_UI32 Result;
} sysfilegetsize_struct;

typedef struct {
  const char* szFileName;
  SYSFILE_TIME* ptFileTime;
  RTS_RESULT Result;
} sysfilegettime_struct;

typedef struct {
  const char* szDestFileName;
  const char* szSourceFileName;
  RTS_UI32* pulCopied;
  RTS_RESULT Result;
} sysfilecopy_struct;

typedef struct {
  const char* szFile;
  char* szPath;
  RTS_UI32 ulPathSize;
  RTS_RESULT Result;
} sysfilegetpath_struct;

// IEC exports, version CM_EXPORT_VERSION, signature 0 except sysfileflush
// (0x32985005) and sysfilegetpath (0xE8836F87). Names from IEC code are
// checked with SysFileIsAccessAllowed first (ERR_OPERATION_DENIED when denied).
void sysfileopen(sysfileopen_struct* p);
void sysfileclose(sysfileclose_struct* p);
void sysfileread(sysfileread_struct* p);
void sysfilewrite(sysfilewrite_struct* p);
void sysfilesetpos(sysfilesetpos_struct* p);
void sysfilegetpos(sysfilegetpos_struct* p);
void sysfileeof(sysfileeof_struct* p);
void sysfileflush(sysfileflush_struct* p);
void sysfilegetsizebyhandle(sysfilegetsizebyhandle_struct* p);
void sysfiletruncate(sysfiletruncate_struct* p);
void sysfilegetstatus(sysfilegetstatus_struct* p);
void sysfilegetstatus2(sysfilegetstatus2_struct* p);
void sysfilegetname(sysfilegetname_struct* p);
void sysfilegetname2(sysfilegetname2_struct* p);
void sysfiledelete(sysfiledelete_struct* p);
void sysfiledeletebyhandle(sysfiledeletebyhandle_struct* p);
void sysfilerename(sysfilerename_struct* p);
void sysfilegetsize(sysfilegetsize_struct* p);
void sysfilegettime(sysfilegettime_struct* p);
void sysfilecopy(sysfilecopy_struct* p);
void sysfilegetpath(sysfilegetpath_struct* p);

#ifdef __cplusplus
}
#endif

// Entry routine of the component (component table).
RTS_EXTERN_C RTS_RESULT SysFileEntry(CMP_INIT_RECORD* pInitRecord);
