// Instances of CLASSID_CSysShm: the shared-memory log back end, which keeps a
// logger's newest lines as text in the ring SYSSHM_LOG_SEGMENT, and the
// shared-memory interface.
//
// The ring is a segment of Logger.0.MaxEntries x SYSSHM_LOG_BYTES_PER_ENTRY
// bytes. At open it is filled with blanks and gets the header block of the
// text back ends (lines ending in "\r\n") from the write position on; every
// entry follows as one line ending in "\r\n", wrapping from the end of the
// ring to its start. A reader finds the newest line by the time stamps.
#include <stdio.h>
#include <string.h>

#include "CMUtils.h"
#include "CmpSettings.h"
#include "SysMem.h"
#include "SysSem.h"
#include "SysSemInline.h"
#include "SysShmInternal.h"

namespace {

constexpr const char* kComponentName = SYSSHM_COMPONENT_NAME;
constexpr const char* kLogSection = "CmpLog";
constexpr const char* kLineEnd = "\r\n";
constexpr RTS_UI32 kLineEndSize = 2;
constexpr RTS_UI8 kBlank = 0x20;

// The ring, one for the whole system; the write position is kept from the
// start of the runtime to its end.
SYSSEM_LOCK s_ringLock;
RTS_UI32 s_ringSize = 0;
RTS_UI32 s_writePosition = 0;

RTS_UI32 RingSize() {
  char key[64];
  snprintf(key, sizeof key, "%s.0.%s", "Logger", "MaxEntries");
  const RTS_I32 entries =
      SettgGetIntValueInRange(kLogSection, key, LOG_STD_MAX_ENTRIES, 1, LOG_MAX_ENTRIES, SETTG_RANGE_CLAMP, nullptr);
  return static_cast<RTS_UI32>(entries) * SYSSHM_LOG_BYTES_PER_ENTRY;
}

// A header line at the write position when it fits before the end of the
// ring; ERR_FAILED ends the header.
RTS_RESULT PutHeaderLine(void* pContext, const char* pszLine, RTS_UI32 ulLength) {
  if (static_cast<RTS_UI64>(s_writePosition) + ulLength > s_ringSize) return ERR_FAILED;
  RTS_RESULT result = ERR_FAILED;
  SysSharedMemoryWrite(static_cast<RTS_HANDLE>(pContext), s_writePosition, pszLine, ulLength, &result);
  if (result != ERR_OK) return result;
  s_writePosition = (s_writePosition + ulLength) % s_ringSize;
  return ERR_OK;
}

void ClearRing(RTS_HANDLE hShm) {
  RTS_RESULT result = ERR_FAILED;
  void* ring = SysSharedMemoryGetPointer(hShm, &result);
  if (ring != nullptr) memset(ring, kBlank, s_ringSize);
}

}  // namespace

void SysShmLogReset(void) {
  SysSemScope lock(&s_ringLock);
  s_ringSize = 0;
  s_writePosition = 0;
}

RTS_HANDLE SysShmLogOpen(RTS_HANDLE /*hInstance*/, CLASSID /*classId*/, RTS_HANDLE hLogger) {
  const LOG_OPTIONS* options = LogGetOptions(hLogger, nullptr);
  if (options == nullptr) return RTS_INVALID_HANDLE;
  RTS_UI32 size = RingSize();
  RTS_RESULT result = ERR_FAILED;
  // A ring left from an earlier run may have another size; it is replaced,
  // so that the object a reader finds holds exactly this run's ring.
  RTS_HANDLE hShm = SysShmCreateOwn(SYSSHM_LOG_SEGMENT, &size, &result);
  if (hShm == RTS_INVALID_HANDLE) return RTS_INVALID_HANDLE;
  SysSemScope lock(&s_ringLock);
  s_ringSize = size;
  // Every ring starts as blanks with the header, new or opened again.
  ClearRing(hShm);
  LogFormatHeader(options, kLineEnd, PutHeaderLine, hShm);
  return hShm;
}

RTS_RESULT SysShmLogClose(RTS_HANDLE hBackend, CLASSID /*classId*/, RTS_HANDLE /*hInstance*/) {
  if (hBackend != RTS_INVALID_HANDLE && hBackend != nullptr) SysSharedMemoryClose(hBackend);
  return ERR_OK;
}

RTS_HANDLE SysShmLogWrite(RTS_HANDLE hBackend, RTS_HANDLE hLogger, const LOG_ENTRY* pEntry, RTS_RESULT* pResult) {
  char line[SYSSHM_LOG_LINE_SIZE] = "";
  if (hBackend == RTS_INVALID_HANDLE || hBackend == nullptr || pEntry == nullptr ||
      LogEntryToString(hLogger, pEntry, line, sizeof line) != ERR_OK) {
    CMUtlSetResult(pResult, ERR_PARAMETER);
    return hBackend;
  }
  // The line end always stands within the line's room.
  RTS_UI32 length = static_cast<RTS_UI32>(strnlen(line, sizeof line));
  if (length > sizeof line - 1 - kLineEndSize) length = sizeof line - 1 - kLineEndSize;
  memcpy(line + length, kLineEnd, kLineEndSize + 1);
  length += kLineEndSize;

  SysSemScope lock(&s_ringLock);
  if (s_ringSize == 0) {
    CMUtlSetResult(pResult, ERR_PARAMETER);
    return hBackend;
  }
  if (s_writePosition >= s_ringSize) s_writePosition = s_ringSize - 1;
  const RTS_UI32 room = s_ringSize - s_writePosition;
  const RTS_UI32 first = length < room ? length : room;
  RTS_RESULT firstResult = ERR_FAILED;
  RTS_RESULT restResult = ERR_OK;
  RTS_UI32 written = SysSharedMemoryWrite(hBackend, s_writePosition, line, first, &firstResult);
  if (firstResult == ERR_OK && first < length)
    written += SysSharedMemoryWrite(hBackend, 0, line + first, length - first, &restResult);
  s_writePosition = (s_writePosition + written) % s_ringSize;
  CMUtlSetResult(pResult, firstResult == ERR_OK && restResult == ERR_OK && written == length ? ERR_OK : ERR_FAILED);
  return hBackend;
}

// ---------------------------------------------------------------------------
// The instance

namespace {

struct SysShmObject {
  CMP_INSTANCE_BASE base;
  CLASSID classId;  // stored here by the logger that created the instance
  LOG_BACKEND_ITF logBackend;
  SYSSHM_ITF shm;
};

RTS_UI32 AddRef(CMP_INSTANCE_BASE* pBase) { return ++pBase->iRefCount; }

RTS_UI32 Release(CMP_INSTANCE_BASE* pBase) {
  if (pBase->iRefCount > 0) pBase->iRefCount--;
  return pBase->iRefCount;
}

void* QueryInterface(CMP_INSTANCE_BASE* pBase, ITFID itfId, RTS_RESULT* pResult) {
  auto* object = reinterpret_cast<SysShmObject*>(pBase);
  void* itf = nullptr;
  if (itfId == 0) {
    itf = pBase;
  } else if (itfId == ITFID_ILogBackend) {
    object->logBackend = {pBase, SysShmLogOpen, SysShmLogClose, SysShmLogWrite};
    itf = &object->logBackend;
  } else if (itfId == ITFID_ISysShm) {
    object->shm = {pBase,
                   SysSharedMemoryCreate,
                   SysSharedMemoryDelete,
                   SysSharedMemoryOpen,
                   SysSharedMemoryClose,
                   SysSharedMemoryGetPointer,
                   SysSharedMemoryRead,
                   SysSharedMemoryReadByte,
                   SysSharedMemoryWrite,
                   SysSharedMemoryWriteByte};
    itf = &object->shm;
  }
  if (itf != nullptr) pBase->iRefCount++;
  CMUtlSetResult(pResult, itf ? ERR_OK : ERR_NO_OBJECT);
  return itf;
}

}  // namespace

extern "C" {

RTS_HANDLE SysShmCreateInstance(CLASSID classId, RTS_RESULT* pResult) {
  if (classId != CLASSID_CSysShm) return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_PARAMETER, nullptr);
  RTS_RESULT result = ERR_OK;
  auto* object = static_cast<SysShmObject*>(SysMemAllocData(kComponentName, sizeof(SysShmObject), &result));
  if (object == nullptr) return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_NO_MEMORY, nullptr);
  memset(object, 0, sizeof *object);
  object->base.AddRef = AddRef;
  object->base.Release = Release;
  object->base.QueryInterface = QueryInterface;
  object->base.hInstance = RTS_INVALID_HANDLE;
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, &object->base);
}

RTS_RESULT SysShmDeleteInstance(RTS_HANDLE hInstance) {
  if (hInstance == nullptr || hInstance == RTS_INVALID_HANDLE) return ERR_PARAMETER;
  return SysMemFreeData(kComponentName, hInstance);
}

}  // extern "C"
