// IEC exports of SysFile. Names from IEC code pass the access check and the
// IEC path translation before the operation translates them again.
#include "CMUtils.h"
#include "SysFileInternal.h"

namespace {

// A name as IEC code gave it, prepared for the operation.
class IecName {
 public:
  // The constructor does the whole preparation, so result() has to be checked before name() is
  // used. A null or empty name is not translated here.
  IecName(const char* pszFile, RTS_UI32 ulKind = SYSFILE_PATHKIND_IEC)
      : result_(SysFileIecName(pszFile, ulKind, buffer_, sizeof buffer_, &name_)) {}
  RTS_RESULT result() const { return result_; }
  const char* name() const { return name_; }

 private:
  // Room for the translated name. name_ may point into it, so the object must outlive the
  // operation that gets name(), and a copy would still point at the first object's buffer.
  char buffer_[SYSFILE_PATH_SIZE];
  const char* name_ = nullptr;
  // Must stay the last member: members are initialised in declaration order, and the call that
  // fills result_ also writes name_. Declared earlier, the nullptr initialiser of name_ would wipe
  // out the name just set.
  RTS_RESULT result_;
};

}  // namespace

extern "C" {

void sysfileopen(sysfileopen_struct* p) {
  if (p == nullptr) return;
  // Answered before any translation, because SysFileExpandPath turns an empty name into the
  // default directory, which is no file to open.
  if (p->szFile == nullptr || p->szFile[0] == '\0') {
    CMUtlSetResult(p->pResult, ERR_NO_OBJECT);
    p->Result = RTS_INVALID_HANDLE;
    return;
  }
  IecName file(p->szFile);
  // The flags of the runtime's own files are not IEC code's.
  const RTS_RESULT result = file.result() != ERR_OK ? file.result() : (p->am > AM_APPEND_PLUS ? ERR_PARAMETER : ERR_OK);
  // A refused name takes precedence over a bad access mode; in both cases SysFileOpen is not
  // reached.
  if (result != ERR_OK) {
    CMUtlSetResult(p->pResult, result);
    p->Result = RTS_INVALID_HANDLE;
    return;
  }
  p->Result = SysFileOpen(file.name(), p->am, p->pResult);
}

// Exports that take a handle carry no name, so they pass their arguments straight on without an
// IecName.
void sysfileclose(sysfileclose_struct* p) {
  if (p) p->Result = SysFileClose(p->hFile);
}

void sysfileread(sysfileread_struct* p) {
  if (p) p->Result = SysFileRead(p->hFile, p->pbyBuffer, p->ulSize, p->pResult);
}

void sysfilewrite(sysfilewrite_struct* p) {
  if (p) p->Result = SysFileWrite(p->hFile, p->pbyBuffer, p->ulSize, p->pResult);
}

void sysfilesetpos(sysfilesetpos_struct* p) {
  if (p) p->Result = SysFileSetPos(p->hFile, p->ulOffset);
}

void sysfilegetpos(sysfilegetpos_struct* p) {
  if (p) p->Result = SysFileGetPos(p->hFile, p->pulPos);
}

void sysfileeof(sysfileeof_struct* p) {
  if (p) p->Result = SysFileEOF(p->hFile);
}

void sysfileflush(sysfileflush_struct* p) {
  if (p) p->Result = SysFileFlush(p->hFile);
}

void sysfilegetsizebyhandle(sysfilegetsizebyhandle_struct* p) {
  if (p) p->Result = SysFileGetSizeByHandle(p->hFile, p->pResult);
}

void sysfiletruncate(sysfiletruncate_struct* p) {
  if (p) p->Result = SysFileTruncate(p->hFile, p->ulSize);
}

void sysfilegetstatus(sysfilegetstatus_struct* p) {
  if (p) p->Result = SysFileGetStatus(p->hFile, nullptr);
}

void sysfilegetstatus2(sysfilegetstatus2_struct* p) {
  if (p) p->Result = SysFileGetStatus(p->hFile, p->pResult);
}

void sysfilegetname(sysfilegetname_struct* p) {
  if (p) p->Result = SysFileGetName(p->hFile);
}

void sysfilegetname2(sysfilegetname2_struct* p) {
  if (p == nullptr) return;
  p->Result = SysFileGetName(p->hFile);
  CMUtlSetResult(p->pResult, ERR_NOT_IMPLEMENTED);
}

// There is no separate result pointer here, so a refusal code goes into Result itself.
void sysfiledelete(sysfiledelete_struct* p) {
  if (p == nullptr) return;
  IecName file(p->szFileName);
  p->Result = file.result() == ERR_OK ? SysFileDelete(file.name()) : file.result();
}

void sysfiledeletebyhandle(sysfiledeletebyhandle_struct* p) {
  if (p) p->Result = SysFileDeleteByHandle(p->hFile);
}

void sysfilerename(sysfilerename_struct* p) {
  if (p == nullptr) return;
  // Each name has its own buffer, and both are prepared before either is judged: a refusal of one
  // leaves both files untouched.
  IecName oldFile(p->szOldFileName), newFile(p->szNewFileName);
  if (oldFile.result() != ERR_OK) p->Result = oldFile.result();
  else if (newFile.result() != ERR_OK) p->Result = newFile.result();
  else p->Result = SysFileRename(oldFile.name(), newFile.name());
}

void sysfilegetsize(sysfilegetsize_struct* p) {
  if (p == nullptr) return;
  IecName file(p->szFileName);
  if (file.result() != ERR_OK) {
    CMUtlSetResult(p->pResult, file.result());
    // Size 0 is also what an empty file gives; the code in pResult tells the two apart.
    p->Result = 0;
    return;
  }
  p->Result = SysFileGetSize(file.name(), p->pResult);
}

void sysfilegettime(sysfilegettime_struct* p) {
  if (p == nullptr) return;
  IecName file(p->szFileName);
  p->Result = file.result() == ERR_OK ? SysFileGetTime(file.name(), p->ptFileTime) : file.result();
}

void sysfilecopy(sysfilecopy_struct* p) {
  if (p == nullptr) return;
  IecName dest(p->szDestFileName), source(p->szSourceFileName);
  // When both names are refused, the destination's code is reported. pulCopied is not written on a
  // refusal.
  if (dest.result() != ERR_OK) p->Result = dest.result();
  else if (source.result() != ERR_OK) p->Result = source.result();
  else p->Result = SysFileCopy(dest.name(), source.name(), p->pulCopied);
}

// With an IEC default of "$PlcLogic$/", the built-in placeholder and no file path entries,
// "data.txt" becomes "$PlcLogic$/data.txt" in IecName; SysFileGetPath then expands it to
// "PlcLogic/data.txt" and cuts it to "PlcLogic/".
void sysfilegetpath(sysfilegetpath_struct* p) {
  if (p == nullptr) return;
  IecName file(p->szFile, SYSFILE_PATHKIND_DEFAULT);
  p->Result = file.result() == ERR_OK ? SysFileGetPath(file.name(), p->szPath, p->ulPathSize) : file.result();
}

}  // extern "C"
