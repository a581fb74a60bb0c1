// Operating-system part of SysShm: named segments through the POSIX layer's
// shared memory, physical memory through the physical memory device. The
// diagnostics go to the console, as the logger rests on this component.
#include <stdio.h>

#include "INTEGRITY.h"
#include "SysShm.h"

namespace {

constexpr uint32_t kPermissions = 0770;  // read, write and execute for owner and group
constexpr const char* kMapFunction = "NewSharedMemory";
constexpr const char* kCloseFunction = "SysSharedMemoryCloseLinux";

// Sizes the object behind an open descriptor for the size asked for (0: its
// own size). An object that may be created grows to the size asked for; one
// that is only opened must already hold it.
RTS_RESULT SizeObject(SharedMemoryDescriptor fd, RTS_UI32* pulSize, RTS_BOOL bCreate) {
  uint64_t held = 0;
  if (SharedMemoryGetSize(fd, &held) != Success) held = 0;
  if (*pulSize > held && bCreate) {
    const Error error = SharedMemorySetSize(fd, *pulSize);
    if (error != Success)
      printf("%s: %s[%d]: Adjusting mapped file size failed: %s\n", __FILE_NAME__, kMapFunction, __LINE__,
             ErrorText(error));
    if (SharedMemoryGetSize(fd, &held) != Success) held = 0;
  }
  if (held > UINT32_MAX) held = UINT32_MAX;
  if (*pulSize == 0) *pulSize = static_cast<RTS_UI32>(held);
  if (*pulSize <= held) return ERR_OK;
  // Mapping beyond the object's end would fault on the first access there.
  if (bCreate) return ERR_NO_OBJECT;
  *pulSize = static_cast<RTS_UI32>(held);
  return ERR_BUFFERSIZE;
}

void CloseDescriptor(SharedMemoryDescriptor fd) {
  const Error error = SharedMemoryClose(fd);
  if (error != Success) printf("%s: %s[%d]: %s\n", __FILE_NAME__, kMapFunction, __LINE__, ErrorText(error));
}

RTS_RESULT MapNamed(const char* pszName, RTS_UI32* pulSize, RTS_BOOL bCreate, void** ppMapped) {
  SharedMemoryDescriptor fd = -1;
  Error error = SharedMemoryOpen(pszName, 0, kPermissions, &fd);
  if (error != Success && bCreate) error = SharedMemoryOpen(pszName, 1, kPermissions, &fd);
  if (error != Success) {
    printf("%s: %s[%d]: shm_open error(bCreate = %d): %s\n", __FILE_NAME__, kMapFunction, __LINE__, bCreate ? 1 : 0,
           ErrorText(error));
    return ERR_NO_OBJECT;
  }
  RTS_RESULT result = SizeObject(fd, pulSize, bCreate);
  if (result != ERR_OK) {
    CloseDescriptor(fd);
    return result;
  }
  printf("%s: %s[%d]: Created Shm object: %s\n", __FILE_NAME__, kMapFunction, __LINE__, pszName);
  error = SharedMemoryMap(fd, *pulSize, ppMapped);
  if (error != Success) {
    printf("%s: %s[%d]: %s\n", __FILE_NAME__, kMapFunction, __LINE__, ErrorText(error));
    CloseDescriptor(fd);
    return ERR_NO_OBJECT;
  }
  printf("%s: %s[%d]: Shared memory segment allocated correctly (%d bytes).\n", __FILE_NAME__, kMapFunction, __LINE__,
         static_cast<int>(*pulSize));
  CloseDescriptor(fd);
  return ERR_OK;
}

RTS_RESULT MapPhysical(RTS_UI32 ulPhysicalAddress, RTS_UI32 ulSize, void** ppMapped) {
  printf("%s: %s[%d]: Creating a physical mapping for: %x\n", __FILE_NAME__, kMapFunction, __LINE__,
         static_cast<unsigned>(ulPhysicalAddress));
  SharedMemoryDescriptor fd = -1;
  Error error = PhysicalMemoryOpen(&fd);
  if (error != Success) {
    printf("%s: %s[%d]: Can't open /dev/mem: %s\n", __FILE_NAME__, kMapFunction, __LINE__, ErrorText(error));
    return ERR_NO_OBJECT;
  }
  error = PhysicalMemoryMap(fd, ulPhysicalAddress, ulSize, ppMapped);
  if (error != Success) {
    printf("%s: %s[%d]: Physical mapping failed: %s\n", __FILE_NAME__, kMapFunction, __LINE__, ErrorText(error));
    CloseDescriptor(fd);
    return ERR_NO_OBJECT;
  }
  CloseDescriptor(fd);
  return ERR_OK;
}

}  // namespace

extern "C" {

RTS_RESULT SysSharedMemoryOSMap(const char* pszName, RTS_UI32 ulPhysicalAddress, RTS_UI32* pulSize, RTS_BOOL bCreate,
                                void** ppMapped) {
  if (pszName == nullptr || pulSize == nullptr || ppMapped == nullptr) return ERR_PARAMETER;
  if (ulPhysicalAddress != 0) return MapPhysical(ulPhysicalAddress, *pulSize, ppMapped);
  return MapNamed(pszName, pulSize, bCreate, ppMapped);
}

RTS_RESULT SysSharedMemoryOSUnmap(void* pMapped, RTS_UI32 ulSize) {
  const Error error = SharedMemoryUnmap(pMapped, ulSize);
  if (error == Success) return ERR_OK;
  printf("%s: %s[%d]: Unmapping shared memory failed: %s\n", __FILE_NAME__, kCloseFunction, __LINE__, ErrorText(error));
  return ERR_FAILED;
}

RTS_RESULT SysSharedMemoryOSRemove(const char* pszName) {
  const Error error = SharedMemoryRemove(pszName);
  if (error == Success) return ERR_OK;
  printf("%s: %s[%d]: Error: %s\n", __FILE_NAME__, kCloseFunction, __LINE__, ErrorText(error));
  return ERR_FAILED;
}

RTS_RESULT SysSharedMemoryOSDiscard(const char* pszName) {
  const Error error = SharedMemoryRemove(pszName);
  return error == Success || error == ResourceNotAvailable ? ERR_OK : ERR_FAILED;
}

}  // extern "C"
