// Directories: list, create, delete, rename and copy directories on the
// platform's file system. Names pass the path translation of SysFile; a
// listing of the root or of a placeholder also shows the placeholders as
// subdirectories.
#pragma once

#include "CM.h"

#include "SysFile.h"

#define CMPID_SysDir 0x0000011B

// Flags of a directory entry.
#define DF_DIRECTORY 2u

// A handle that stands for a directory known to be empty; read and close
// accept it.
#define SYSDIR_EMPTY_HANDLE ((RTS_HANDLE)(~(RTS_UINTPTR)1))

typedef struct {
  SYSFILE_TIME tFileTime;
  RTS_UI32 ulSize;
  RTS_UI32 ulFlags; /* DF_DIRECTORY or 0 for a file */
} SYSDIR_INFO;

#ifdef __cplusplus
static_assert(sizeof(SYSDIR_INFO) == 20, "SYSDIR_INFO is five u32");
extern "C" {
#endif

// Name mapping of every operation: "." is the empty name (the default
// directory), "visu" is "./visu".

// Opens a listing and returns its first entry (name without path). Result
// ERR_OK; ERR_NO_MORE_ENTRIES for an empty directory (handle
// SYSDIR_EMPTY_HANDLE); ERR_FAILED when the listing cannot be opened
// (RTS_INVALID_HANDLE); ERR_BUFFERSIZE when the entry name does not fit
// (RTS_INVALID_HANDLE); ERR_NO_MEMORY without memory; ERR_PARAMETER for a null
// entry buffer.
RTS_HANDLE SysDirOpen(const char* pszDir, char* pszDirEntry, RTS_I32 iMaxDirEntry, SYSDIR_INFO* pDirInfo,
                      RTS_RESULT* pResult);
// The next entry: ERR_OK, ERR_NO_MORE_ENTRIES when there is none,
// ERR_BUFFERSIZE when its name does not fit.
RTS_RESULT SysDirRead(RTS_HANDLE hDir, char* pszDirEntry, RTS_I32 iMaxDirEntry, SYSDIR_INFO* pDirInfo);
// ERR_OK; ERR_PARAMETER for RTS_INVALID_HANDLE.
RTS_RESULT SysDirClose(RTS_HANDLE hDir);
RTS_RESULT SysDirCreate(const char* pszDir);
// ERR_OK created, ERR_DUPLICATE exists, ERR_NO_OBJECT parent missing (without
// recursion), ERR_FAILED otherwise.
RTS_RESULT SysDirCreate2(const char* pszDir, RTS_UI32 bRecursive);
// Removes an empty directory; ERR_FAILED when the platform refuses.
RTS_RESULT SysDirDelete(const char* pszDir);
// With recursion: every file and subdirectory, then the directory unless it
// is to be kept; the empty name, "/" and "\\" are refused with ERR_PARAMETER.
RTS_RESULT SysDirDelete2(const char* pszDir, RTS_UI32 bRecursive, RTS_UI32 bKeepDirectory);
RTS_RESULT SysDirRename(const char* pszOldDir, const char* pszNewDir);
// Copies the files of the source into the destination (created when
// missing), subdirectories only with recursion; an existing destination file
// is kept unless overwrite is set. ERR_NO_OBJECT without source directory,
// ERR_PARAMETER when the destination is the source (or, with recursion, lies
// inside it), else the first failure of a file copy.
RTS_RESULT SysDirCopy(const char* pszDestDir, const char* pszSourceDir, RTS_UI8 bRecursive, RTS_UI8 bOverwrite);

// Operating-system part, used by the generic part only: platform paths
// without a trailing '/'.
RTS_HANDLE SysDirOSOpenSearch(const char* pszPattern, RTS_RESULT* pResult);
// The next entry's name (last path component): ERR_OK, ERR_NO_MORE_ENTRIES
// none, ERR_BUFFERSIZE too long.
RTS_RESULT SysDirOSReadSearch(RTS_HANDLE hSearch, char* pszName, RTS_UI32 ulNameSize, SYSDIR_INFO* pDirInfo);
RTS_RESULT SysDirOSCloseSearch(RTS_HANDLE hSearch);
// ERR_OK, ERR_NO_OBJECT parent missing, ERR_DUPLICATE exists, ERR_FAILED
// otherwise.
RTS_RESULT SysDirOSCreate(const char* pszPath);
RTS_RESULT SysDirOSDelete(const char* pszPath);
RTS_RESULT SysDirOSRename(const char* pszOldPath, const char* pszNewPath);
RTS_BOOL SysDirOSIsDirectory(const char* pszPath);

// Parameter records of the IEC exports: the arguments in order, the result
// in the last field.
typedef struct {
  const char* pszDir;
  char* pszDirEntry;
  RTS_I32 iMaxDirEntry;
  SYSDIR_INFO* pDirInfo;
  RTS_RESULT* pResult;
  RTS_HANDLE Result;
} sysdiropen_struct;

typedef struct {
  RTS_HANDLE hDir;
  char* pszDirEntry;
  RTS_I32 iMaxDirEntry;
  SYSDIR_INFO* pDirInfo;
  RTS_RESULT Result;
} sysdirread_struct;

typedef struct {
  RTS_HANDLE hDir;
  RTS_RESULT Result;
} sysdirclose_struct;

typedef struct {
  const char* pszDir;
  RTS_RESULT Result;
} sysdircreate_struct;
typedef sysdircreate_struct sysdirdelete_struct;
typedef sysdircreate_struct sysdirsetcurrent_struct;

typedef struct {
  const char* pszDir;
  RTS_UI32 bRecursive;
  RTS_RESULT Result;
} sysdircreate2_struct;

typedef struct {
  const char* pszDir;
  RTS_UI32 bRecursive;
  RTS_UI32 bKeepDirectory;
  RTS_RESULT Result;
} sysdirdelete2_struct;

typedef struct {
  const char* pszOldDir;
  const char* pszNewDir;
  RTS_RESULT Result;
} sysdirrename_struct;

typedef struct {
  const char* pszDestDir;
  const char* pszSourceDir;
  RTS_UI8 bRecursive;
  RTS_UI8 bOverwrite;
  RTS_RESULT Result;
} sysdircopy_struct;

typedef struct {
  char* pszDir;
  RTS_I32 iMaxDirLen;
  RTS_RESULT Result;
} sysdirgetcurrent_struct;

// IEC exports, version CM_EXPORT_VERSION, signature 0 except sysdircreate2
// (0x03802B43), sysdirdelete2 (0xB8EF3C3D) and sysdircopy (0xDCC4B146).
// Names pass SysFileGetIecFilePath first: ERR_OPERATION_DENIED refuses the
// call.
void sysdiropen(sysdiropen_struct* p);
void sysdirread(sysdirread_struct* p);
void sysdirclose(sysdirclose_struct* p);
void sysdircreate(sysdircreate_struct* p);
void sysdircreate2(sysdircreate2_struct* p);
void sysdirdelete(sysdirdelete_struct* p);
void sysdirdelete2(sysdirdelete2_struct* p);
void sysdirrename(sysdirrename_struct* p);
void sysdircopy(sysdircopy_struct* p);
void sysdirgetcurrent(sysdirgetcurrent_struct* p);
void sysdirsetcurrent(sysdirsetcurrent_struct* p);

#ifdef __cplusplus
}
#endif

// Entry routine of the component (component table).
RTS_EXTERN_C RTS_RESULT SysDirEntry(CMP_INIT_RECORD* pInitRecord);
