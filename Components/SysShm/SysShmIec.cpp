// The IEC exports of SysShm: each takes its parameter record and writes the
// result into the record's last field.
#include "SysShm.h"

extern "C" {

// Forwards the calls of IEC programs to the SysSharedMemory functions, field by field, and keeps
// no state of its own. A create or open record yields the segment handle that the other records
// pass in hShm until it is closed or deleted. Calls that carry pResult report errors there; close
// and delete answer theirs as the result itself.
void syssharedmemorycreate(syssharedmemorycreate_struct* p) {
  p->SysSharedMemoryCreate = SysSharedMemoryCreate(p->pszName, p->ulPhysicalAddress, p->pulSize, p->pResult);
}

void syssharedmemoryopen(syssharedmemoryopen_struct* p) {
  RTS_HANDLE hShm = SysSharedMemoryOpen(p->pszName, p->ulPhysicalAddress, p->pulSize, p->pResult);
  // A failed open falls back to create. Both report through the same pResult, so the caller then
  // sees the outcome of the create.
  if (hShm == RTS_INVALID_HANDLE)
    hShm = SysSharedMemoryCreate(p->pszName, p->ulPhysicalAddress, p->pulSize, p->pResult);
  p->SysSharedMemoryOpen = hShm;
}

void syssharedmemoryopen2(syssharedmemoryopen2_struct* p) {
  p->SysSharedMemoryOpen2 = SysSharedMemoryOpen(p->pszName, p->ulPhysicalAddress, p->pulSize, p->pResult);
}

void syssharedmemoryclose(syssharedmemoryclose_struct* p) { p->SysSharedMemoryClose = SysSharedMemoryClose(p->hShm); }

void syssharedmemorydelete(syssharedmemorydelete_struct* p) {
  p->SysSharedMemoryDelete = SysSharedMemoryDelete(p->hShm);
}

void syssharedmemorygetpointer(syssharedmemorygetpointer_struct* p) {
  p->SysSharedMemoryGetPointer = SysSharedMemoryGetPointer(p->hShm, p->pResult);
}

void syssharedmemoryread(syssharedmemoryread_struct* p) {
  p->SysSharedMemoryRead = SysSharedMemoryRead(p->hShm, p->ulOffset, p->pbyData, p->ulSize, p->pResult);
}

void syssharedmemoryreadbyte(syssharedmemoryreadbyte_struct* p) {
  p->SysSharedMemoryReadByte = SysSharedMemoryReadByte(p->hShm, p->ulOffset, p->pbyData, p->ulSize, p->pResult);
}

void syssharedmemorywritebyte(syssharedmemorywritebyte_struct* p) {
  p->SysSharedMemoryWriteByte = SysSharedMemoryWriteByte(p->hShm, p->ulOffset, p->pbyData, p->ulSize, p->pResult);
}

}  // extern "C"
