// Shared memory: named segments of the operating system and mappings of
// physical memory, counted by reference, and a log back end that keeps the
// newest log lines as text in the shared-memory ring "ShmLog", where another
// program on the device can read them.
#pragma once

#include "CM.h"

#define CMPID_SysShm 0x00000110
#define CLASSID_CSysShm 0x00000110
#define ITFID_ISysShm 0x00000110
#define SYSSHM_COMPONENT_NAME "SysShm"

// Room for segment records in static memory; the pool grows on the heap.
#define SYSSHM_NUM_STATIC_SEGMENTS 11u

// The log ring: a segment of this name, SYSSHM_LOG_BYTES_PER_ENTRY bytes for
// every entry the standard logger holds (Logger.0.MaxEntries of section
// "CmpLog"). Each line is at most SYSSHM_LOG_LINE_SIZE - 1 bytes and ends in
// "\r\n".
#define SYSSHM_LOG_SEGMENT "ShmLog"
#define SYSSHM_LOG_BYTES_PER_ENTRY 152u
#define SYSSHM_LOG_LINE_SIZE 128u

// The shared-memory interface (ITFID_ISysShm) of an instance of
// CLASSID_CSysShm, in slot order.
typedef RTS_HANDLE (*PF_SYSSHM_OPEN)(const char* pszName, RTS_UI32 ulPhysicalAddress, RTS_UI32* pulSize,
                                     RTS_RESULT* pResult);
typedef RTS_RESULT (*PF_SYSSHM_CLOSE)(RTS_HANDLE hShm);
typedef void* (*PF_SYSSHM_GET_POINTER)(RTS_HANDLE hShm, RTS_RESULT* pResult);
typedef RTS_UI32 (*PF_SYSSHM_READ)(RTS_HANDLE hShm, RTS_UI32 ulOffset, void* pbyData, RTS_UI32 ulSize,
                                   RTS_RESULT* pResult);
typedef RTS_UI32 (*PF_SYSSHM_WRITE)(RTS_HANDLE hShm, RTS_UI32 ulOffset, const void* pbyData, RTS_UI32 ulSize,
                                    RTS_RESULT* pResult);
typedef struct {
  CMP_INSTANCE_BASE* pBase;
  PF_SYSSHM_OPEN pfSysSharedMemoryCreate;
  PF_SYSSHM_CLOSE pfSysSharedMemoryDelete;
  PF_SYSSHM_OPEN pfSysSharedMemoryOpen;
  PF_SYSSHM_CLOSE pfSysSharedMemoryClose;
  PF_SYSSHM_GET_POINTER pfSysSharedMemoryGetPointer;
  PF_SYSSHM_READ pfSysSharedMemoryRead;
  PF_SYSSHM_READ pfSysSharedMemoryReadByte;
  PF_SYSSHM_WRITE pfSysSharedMemoryWrite;
  PF_SYSSHM_WRITE pfSysSharedMemoryWriteByte;
} SYSSHM_ITF;

// Parameter records of the IEC exports: the arguments in order, then the
// result.
typedef struct {
  const char* pszName;
  RTS_UI32 ulPhysicalAddress;
  RTS_UI32* pulSize;
  RTS_RESULT* pResult;
  RTS_HANDLE SysSharedMemoryCreate;
} syssharedmemorycreate_struct;
typedef struct {
  const char* pszName;
  RTS_UI32 ulPhysicalAddress;
  RTS_UI32* pulSize;
  RTS_RESULT* pResult;
  RTS_HANDLE SysSharedMemoryOpen;
} syssharedmemoryopen_struct;
typedef struct {
  const char* pszName;
  RTS_UI32 ulPhysicalAddress;
  RTS_UI32* pulSize;
  RTS_RESULT* pResult;
  RTS_HANDLE SysSharedMemoryOpen2;
} syssharedmemoryopen2_struct;
typedef struct {
  RTS_HANDLE hShm;
  RTS_RESULT SysSharedMemoryClose;
} syssharedmemoryclose_struct;
typedef struct {
  RTS_HANDLE hShm;
  RTS_RESULT SysSharedMemoryDelete;
} syssharedmemorydelete_struct;
typedef struct {
  RTS_HANDLE hShm;
  RTS_RESULT* pResult;
  void* SysSharedMemoryGetPointer;
} syssharedmemorygetpointer_struct;
typedef struct {
  RTS_HANDLE hShm;
  RTS_UI32 ulOffset;
  RTS_UI8* pbyData;
  RTS_UI32 ulSize;
  RTS_RESULT* pResult;
  RTS_UI32 SysSharedMemoryRead;
} syssharedmemoryread_struct;
typedef struct {
  RTS_HANDLE hShm;
  RTS_UI32 ulOffset;
  RTS_UI8* pbyData;
  RTS_UI32 ulSize;
  RTS_RESULT* pResult;
  RTS_UI32 SysSharedMemoryReadByte;
} syssharedmemoryreadbyte_struct;
typedef struct {
  RTS_HANDLE hShm;
  RTS_UI32 ulOffset;
  RTS_UI8* pbyData;
  RTS_UI32 ulSize;
  RTS_RESULT* pResult;
  RTS_UI32 SysSharedMemoryWriteByte;
} syssharedmemorywritebyte_struct;

#ifdef __cplusplus
extern "C" {
#endif

// Segments. A handle is the segment's record; RTS_INVALID_HANDLE is none.
// Physical address 0 names a segment of the operating system, any other a
// mapping of physical memory at that address. *pulSize is the size asked for
// and receives the segment's size; 0 takes an existing segment at its size.
//
// Open: an open segment of equal name and address is shared (ERR_OK) when
// the size asked for is 0 or its own, else ERR_BUFFERSIZE with its size;
// otherwise an existing object of the operating system is mapped
// (ERR_BUFFERSIZE with its size when it is smaller than asked).
// ERR_PARAMETER for null arguments, ERR_NO_OBJECT when the operating system
// has no such object or refuses, ERR_NO_MEMORY.
RTS_HANDLE SysSharedMemoryOpen(const char* pszName, RTS_UI32 ulPhysicalAddress, RTS_UI32* pulSize, RTS_RESULT* pResult);
// Create: as open, creating the object when it does not exist; an existing
// named segment answers its handle with ERR_DUPLICATE, as does a physical
// mapping that was open already.
RTS_HANDLE SysSharedMemoryCreate(const char* pszName, RTS_UI32 ulPhysicalAddress, RTS_UI32* pulSize,
                                 RTS_RESULT* pResult);
// Lowers the count; the last close unmaps the segment (delete also removes
// the object of the operating system). ERR_PARAMETER for a handle that is not
// open; ERR_FAILED when unmapping or removing failed (the handle is gone
// all the same).
RTS_RESULT SysSharedMemoryClose(RTS_HANDLE hShm);
RTS_RESULT SysSharedMemoryDelete(RTS_HANDLE hShm);
// The mapped address; null with ERR_PARAMETER for a handle that is not open.
void* SysSharedMemoryGetPointer(RTS_HANDLE hShm, RTS_RESULT* pResult);
// Copies ulSize bytes at ulOffset of the segment and answers ulSize; 0 with
// ERR_PARAMETER for a null buffer, a handle that is not open, or a range
// that does not lie inside the segment. The byte forms copy one byte at a
// time, for memory that must be accessed by bytes.
RTS_UI32 SysSharedMemoryRead(RTS_HANDLE hShm, RTS_UI32 ulOffset, void* pbyData, RTS_UI32 ulSize, RTS_RESULT* pResult);
RTS_UI32 SysSharedMemoryWrite(RTS_HANDLE hShm, RTS_UI32 ulOffset, const void* pbyData, RTS_UI32 ulSize,
                              RTS_RESULT* pResult);
RTS_UI32 SysSharedMemoryReadByte(RTS_HANDLE hShm, RTS_UI32 ulOffset, void* pbyData, RTS_UI32 ulSize,
                                 RTS_RESULT* pResult);
RTS_UI32 SysSharedMemoryWriteByte(RTS_HANDLE hShm, RTS_UI32 ulOffset, const void* pbyData, RTS_UI32 ulSize,
                                  RTS_RESULT* pResult);

// Operating-system part (Platforms/Integrity/Sys/SysShmIntegrity.cpp).
// Opens the object (creating it when bCreate is set; named segments only),
// sizes it and maps it; *pulSize is the size asked for (0: the object's own)
// and receives the size mapped. ERR_OK, ERR_BUFFERSIZE with the object's size
// when it is smaller than asked and may not grow, ERR_NO_OBJECT on any
// failure of the operating system.
RTS_RESULT SysSharedMemoryOSMap(const char* pszName, RTS_UI32 ulPhysicalAddress, RTS_UI32* pulSize, RTS_BOOL bCreate,
                                void** ppMapped);
RTS_RESULT SysSharedMemoryOSUnmap(void* pMapped, RTS_UI32 ulSize);
RTS_RESULT SysSharedMemoryOSRemove(const char* pszName);
// Removes a named object left from an earlier run, quietly; ERR_OK also when
// there is none.
RTS_RESULT SysSharedMemoryOSDiscard(const char* pszName);

// Instances of CLASSID_CSysShm: the log back end (ITFID_ILogBackend) and the
// shared-memory interface (ITFID_ISysShm). Null with ERR_NO_MEMORY when the
// instance cannot be allocated, ERR_PARAMETER for another class.
RTS_HANDLE SysShmCreateInstance(CLASSID classId, RTS_RESULT* pResult);
RTS_RESULT SysShmDeleteInstance(RTS_HANDLE hInstance);

// IEC exports (signature 0, version CM_EXPORT_VERSION). syssharedmemoryopen
// falls back to create when the open gives no handle; syssharedmemoryopen2
// only opens.
void syssharedmemorycreate(syssharedmemorycreate_struct* p);
void syssharedmemoryopen(syssharedmemoryopen_struct* p);
void syssharedmemoryopen2(syssharedmemoryopen2_struct* p);
void syssharedmemoryclose(syssharedmemoryclose_struct* p);
void syssharedmemorydelete(syssharedmemorydelete_struct* p);
void syssharedmemorygetpointer(syssharedmemorygetpointer_struct* p);
void syssharedmemoryread(syssharedmemoryread_struct* p);
void syssharedmemoryreadbyte(syssharedmemoryreadbyte_struct* p);
void syssharedmemorywritebyte(syssharedmemorywritebyte_struct* p);

RTS_RESULT SysShmEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
