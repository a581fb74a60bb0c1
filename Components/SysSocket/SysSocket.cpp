// Descriptor sets and byte order: the socket operations that need no
// platform.
#include <stdint.h>

#include "SysSocketInternal.h"

namespace {

// A handle as it stands in a descriptor set; false for the invalid handle
// and for values no descriptor can have.
bool AsSetEntry(RTS_HANDLE hSocket, RTS_I32& entry) {
  const auto value = reinterpret_cast<RTS_INTPTR>(hSocket);
  if (hSocket == RTS_INVALID_HANDLE || value < 0 || value > INT32_MAX) return false;
  entry = static_cast<RTS_I32>(value);
  return true;
}

}  // namespace

RTS_RESULT SysSockFdZero(SOCKET_FD_SET* pSet) {
  if (pSet == nullptr) return ERR_PARAMETER;
  pSet->fd_count = 0;
  return ERR_OK;
}

RTS_RESULT SysSockFdInit(RTS_HANDLE hSocket, SOCKET_FD_SET* pSet) {
  RTS_I32 entry;
  if (pSet == nullptr || !AsSetEntry(hSocket, entry)) return ERR_PARAMETER;
  if (pSet->fd_count >= SOCKET_FD_SETSIZE) return ERR_FAILED;
  pSet->fd_array[pSet->fd_count++] = entry;
  return ERR_OK;
}

RTS_I32 SysSockFdIsset(RTS_HANDLE hSocket, SOCKET_FD_SET* pSet) {
  RTS_I32 entry;
  if (pSet == nullptr || !AsSetEntry(hSocket, entry)) return 0;
  const RTS_UI32 count = pSet->fd_count < SOCKET_FD_SETSIZE ? pSet->fd_count : SOCKET_FD_SETSIZE;
  for (RTS_UI32 i = 0; i < count; i++)
    if (pSet->fd_array[i] == entry) return 1;
  return 0;
}

RTS_UI16 SysSockHtons(RTS_UI16 usHost) { return static_cast<RTS_UI16>((usHost << 8) | (usHost >> 8)); }
RTS_UI16 SysSockNtohs(RTS_UI16 usNet) { return SysSockHtons(usNet); }
RTS_UI32 SysSockHtonl(RTS_UI32 ulHost) {
  return (ulHost >> 24) | ((ulHost >> 8) & 0xFF00u) | ((ulHost << 8) & 0xFF0000u) | (ulHost << 24);
}
RTS_UI32 SysSockNtohl(RTS_UI32 ulNet) { return SysSockHtonl(ulNet); }
