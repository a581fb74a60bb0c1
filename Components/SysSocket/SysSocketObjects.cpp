// Socket objects of CLASSID_CSysSocket: the socket interface (ITFID_ISocket)
// over the socket operations and the syslog back end (ITFID_ILogBackend), and
// the syssock2* exports that work on any class offering the socket interface
// (also the TLS sockets).
#include <string.h>

#include "CMUtils.h"
#include "CmpMemPool.h"
#include "SysMem.h"
#include "SysSocketInternal.h"

namespace {

// Serves socket objects to IEC code and to the logger. An object comes from a static pool through
// the component manager and carries a socket interface and a syslog back end beside its instance
// base. The create and accept exports make the object first, then the socket, and store the
// socket's handle in the base. The exports taking an interface pointer turn it into a Target and
// call its slots with that handle; closing gives the object back once its socket has closed. The
// pool handle is the shared state: it must exist before an instance is made, and at exit it goes
// after the loggers' back ends.
constexpr RTS_UI32 kStaticObjects = 65;
// The element size here and the one given to MemPoolCreateStatic must stay the same type, or the
// pool would cut the buffer into blocks of the wrong size.
alignas(8) RTS_UI8 s_objectMemory[MEMPOOL_STATIC_SIZE(kStaticObjects, sizeof(SYSSOCK_OBJECT))];
RTS_HANDLE s_hObjects = RTS_INVALID_HANDLE;

bool PoolExists() { return s_hObjects != RTS_INVALID_HANDLE && s_hObjects != nullptr; }

// Can be called repeatedly: both the init stage and SysSockCreateInstance use it, so an instance
// asked for before the stage work still finds a pool. After a failure the handle stays unusable
// and the next call tries again.
RTS_RESULT CreatePool() {
  if (!PoolExists())
    s_hObjects = MemPoolCreateStatic(sizeof(SYSSOCK_OBJECT), sizeof s_objectMemory, s_objectMemory, nullptr);
  return PoolExists() ? ERR_OK : ERR_NO_MEMORY;
}

// --- slots of the plain socket class that are not the operations themselves

RTS_HANDLE SlotCreate(RTS_HANDLE, CLASSID classId, void* pCreateInfo, RTS_RESULT* pResult) {
  SOCKET_CREATE_INFO info;
  // Both the class id and the component id are accepted as the owner of a plain socket.
  if ((classId != CLASSID_CSysSocket && classId != CMPID_SysSocket) || pCreateInfo == nullptr)
    return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  // The whole structure is copied, so the untyped pointer needs no alignment but must cover all of
  // SOCKET_CREATE_INFO.
  memcpy(&info, pCreateInfo, sizeof info);
  // Other kinds belong to another class; syssock2create sends 2 and 3 to CLASSID_CTlsSocket.
  if (info.ulKind != SOCKET_CREATE_KIND_PLAIN) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  return SysSockCreate(info.sAddressFamily, static_cast<RTS_I32>(info.ulType), static_cast<RTS_I32>(info.ulProtocol),
                       pResult);
}

// The base and class of the accepting object are not needed here: syssock2accept stores the
// returned handle in the new object itself.
RTS_HANDLE SlotAccept(RTS_HANDLE, CLASSID, RTS_HANDLE hListen, SOCKET_ADDRESS* pAddress, RTS_I32* piAddressSize,
                      RTS_RESULT* pResult) {
  return SysSockAccept(hListen, pAddress, piAddressSize, pResult);
}

// The object's own handle is ignored, because the sockets to wait for are in the sets. Any plain
// socket object can therefore start a select over others.
RTS_RESULT SlotSelect(RTS_HANDLE, RTS_I32 iWidth, SOCKET_FD_SET* pRead, SOCKET_FD_SET* pWrite, SOCKET_FD_SET* pExcept,
                      SOCKET_TIMEVAL* pTimeout, RTS_I32* piReady) {
  return SysSockSelect(iWidth, pRead, pWrite, pExcept, pTimeout, piReady);
}

// Looks only at whether the handle is the invalid one, not at whether the socket is open.
// syssock2accept takes the answer as the class of the object for the accepted connection.
CLASSID SlotGetClass(RTS_HANDLE hSocket, RTS_RESULT* pResult) {
  if (hSocket == RTS_INVALID_HANDLE) return CMUtlAnswer<CLASSID>(pResult, ERR_PARAMETER, 0);
  return CMUtlAnswer<CLASSID>(pResult, ERR_OK, CLASSID_CSysSocket);
}

// The order must follow the members of SOCKET_INTERFACE. The leading null is pBase, which each
// object sets in its own copy; this table stays constant and serves all objects of the class.
const SOCKET_INTERFACE kSocketSlots = {
    nullptr,        SlotCreate,         SysSockClose,       SysSockSetOption, SysSockGetOption, SysSockBind,
    SysSockListen,  SlotAccept,         SysSockConnect,     SlotSelect,       SysSockShutdown,  SysSockIoctl,
    SysSockFdIsset, SysSockFdInit,      SysSockRecv,        SysSockRecvMsg,   SysSockSend,      SysSockRecvFrom,
    SysSockSendTo,  SysSockGetPeerName, SysSockGetSockName, SlotGetClass,
};

// --- instance base

RTS_UI32 ObjectAddRef(CMP_INSTANCE_BASE* pBase) { return ++pBase->iRefCount; }
// Stops at 0 instead of wrapping, and frees nothing at 0: an object goes back only through
// SysSockDeleteInstance.
RTS_UI32 ObjectRelease(CMP_INSTANCE_BASE* pBase) {
  if (pBase->iRefCount > 0) pBase->iRefCount--;
  return pBase->iRefCount;
}

void* ObjectQueryInterface(CMP_INSTANCE_BASE* pBase, ITFID itfId, RTS_RESULT* pResult) {
  // The cast holds because base is the first member of SYSSOCK_OBJECT.
  auto* object = reinterpret_cast<SYSSOCK_OBJECT*>(pBase);
  switch (itfId) {
    // Interface id 0 asks for the base itself and also puts its three function pointers back to
    // this class's own.
    case 0:
      pBase->AddRef = ObjectAddRef;
      pBase->Release = ObjectRelease;
      pBase->QueryInterface = ObjectQueryInterface;
      return CMUtlAnswer<void*>(pResult, ERR_OK, pBase);
    case ITFID_ISocket:
      // The interface lies inside the object, so the pointer is good only as long as the object
      // is. The reference count is not raised here.
      return CMUtlAnswer<void*>(pResult, ERR_OK, &object->socket);
    case ITFID_ILogBackend:
      return CMUtlAnswer<void*>(pResult, ERR_OK, &object->logBackend);
    default:
      return CMUtlAnswer<void*>(pResult, ERR_UNAVAILABLE, nullptr);
  }
}

// --- interfaces handed in by IEC code

// One of this component's objects, found by its socket interface; null for
// any other pointer.
SYSSOCK_OBJECT* OwnObject(const SOCKET_INTERFACE* pSocket) {
  if (!PoolExists() || pSocket == nullptr) return nullptr;
  // Done on integers because the pointer may come from anywhere; the result is only a candidate
  // until the pool confirms it as one of its blocks.
  const auto address = reinterpret_cast<RTS_UINTPTR>(pSocket) - offsetof(SYSSOCK_OBJECT, socket);
  auto* object = reinterpret_cast<SYSSOCK_OBJECT*>(address);
  if (MemPoolIsValidBlock(s_hObjects, object) != ERR_OK) return nullptr;
  // A successful block check leaves the pool locked, so this path must unlock it; the failing path
  // above must not.
  MemPoolUnlock(s_hObjects);
  return object;
}

// A socket interface to call: the slots of this component's own class for
// its objects (their tables lie in memory IEC code can write), else the
// object's table when it and its base can be read.
struct Target {
  const SOCKET_INTERFACE* slots = nullptr;
  CMP_INSTANCE_BASE* base = nullptr;
  // Read from the base at each call, so it is usable only after Resolve has answered true; before
  // that base is null.
  RTS_HANDLE handle() const { return base->hInstance; }
  // The class id is the word right behind the base, where NewObject writes it and where
  // SYSSOCK_OBJECT keeps its classId.
  CLASSID classId() const { return *reinterpret_cast<const CLASSID*>(base + 1); }
};

// Fills the target only when it answers true. Own objects are tried first, so that their slots
// come from the constant table even if their own copy has been overwritten.
bool Resolve(SOCKET_INTERFACE* pSocket, Target& target) {
  if (SYSSOCK_OBJECT* object = OwnObject(pSocket)) {
    target.slots = &kSocketSlots;
    target.base = &object->base;
    return true;
  }
  // The table has to pass its check before pBase is read from it, and the base has to pass in turn
  // before anyone reads the handle.
  if (pSocket == nullptr || SysMemIsValidPointer(pSocket, sizeof *pSocket, 0) != ERR_OK) return false;
  CMP_INSTANCE_BASE* base = pSocket->pBase;
  // The checked range includes the class id behind the base, which Target::classId reads.
  if (base == nullptr || SysMemIsValidPointer(base, sizeof *base + sizeof(CLASSID), 1) != ERR_OK) return false;
  target.slots = pSocket;
  target.base = base;
  return true;
}

// A new object of the class with its socket interface; null when the class
// has none.
SOCKET_INTERFACE* NewObject(CLASSID classId, CMP_INSTANCE_BASE** ppBase, RTS_RESULT* pResult) {
  // On failure the creating call has already been given pResult, so nothing is set here.
  auto* base = static_cast<CMP_INSTANCE_BASE*>(CMCreateInstance(classId, pResult));
  if (base == nullptr) return nullptr;
  *reinterpret_cast<CLASSID*>(base + 1) = classId;
  // No result pointer is passed; the failure branch sets ERR_UNAVAILABLE itself, after the
  // instance has been deleted.
  auto* itf = static_cast<SOCKET_INTERFACE*>(base->QueryInterface(base, ITFID_ISocket, nullptr));
  if (itf == nullptr) {
    CMDeleteInstance(classId, base);
    CMUtlSetResult(pResult, ERR_UNAVAILABLE);
    return nullptr;
  }
  *ppBase = base;
  // The base still has no socket handle. The caller stores it after a successful create or accept,
  // and deletes the instance otherwise.
  return itf;
}

}  // namespace

// ---------------------------------------------------------------------------
// Instances and stage work

RTS_HANDLE SysSockCreateInstance(CLASSID classId, RTS_RESULT* pResult) {
  if (classId != CLASSID_CSysSocket) return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_PARAMETER, nullptr);
  if (CreatePool() != ERR_OK) return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_NO_MEMORY, nullptr);
  auto* object = static_cast<SYSSOCK_OBJECT*>(MemPoolGetBlock2(s_hObjects, 1, SYSSOCKET_COMPONENT_NAME, nullptr));
  if (object == nullptr) return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_NO_MEMORY, nullptr);
  // The handle starts invalid, since the socket is made later.
  object->base = {0, 0, RTS_INVALID_HANDLE, ObjectAddRef, ObjectRelease, ObjectQueryInterface};
  object->classId = classId;
  object->socket = kSocketSlots;
  // Must follow the copy of the table, which would set pBase back to null.
  object->socket.pBase = &object->base;
  object->logBackend = {&object->base, SysSockSyslogOpen, SysSockSyslogClose, SysSockSyslogWrite};
  // The block joins the used list only when all its fields are filled.
  MemPoolAppendUsedBlock(object);
  // The instance handle is the address of the base and so of the block, which is why
  // SysSockDeleteInstance can hand it straight to the pool.
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, &object->base);
}

RTS_RESULT SysSockDeleteInstance(RTS_HANDLE hInstance) {
  if (!PoolExists() || hInstance == nullptr || MemPoolIsValidBlock(s_hObjects, hInstance) != ERR_OK)
    return ERR_PARAMETER;
  // Leaves the used list while the pool is still locked from the check above; the block itself is
  // given back after the unlock.
  MemPoolRemoveUsedBlock(hInstance);
  MemPoolUnlock(s_hObjects);
  MemPoolPutBlock(hInstance);
  return ERR_OK;
}

RTS_RESULT SysSockInitSystem2(void) { return CreatePool(); }

RTS_RESULT SysSockExitSystem(void) {
  // Loggers that still hold a syslog back end give it back first.
  LogRemoveBackend(RTS_INVALID_HANDLE, CLASSID_CSysSocket);
  if (PoolExists()) MemPoolDelete(s_hObjects, SYSSOCKET_COMPONENT_NAME);
  // Lets a later init stage create the pool anew, as PoolExists now answers false.
  s_hObjects = RTS_INVALID_HANDLE;
  SysSockSyslogReset();
  return ERR_OK;
}

// ---------------------------------------------------------------------------
// Exports for IEC code

void syssock2create(syssock2create_struct* p) {
  // Set first, so that each early return answers null.
  p->SysSock2Create = nullptr;
  if (p->pCreateInfo == nullptr || SysMemIsValidPointer(p->pCreateInfo, sizeof(SOCKET_CREATE_INFO), 0) != ERR_OK) {
    CMUtlSetResult(p->pResult, ERR_PARAMETER);
    return;
  }
  RTS_UI32 kind;
  // The kind is the first word of both structures and decides which of them is copied.
  memcpy(&kind, p->pCreateInfo, sizeof kind);
  SOCKET_CREATE_INFO plain{};
  SOCKET_CREATE_INFO_TLS tls{};
  CLASSID classId;
  void* info;
  if (kind == SOCKET_CREATE_KIND_PLAIN) {
    memcpy(&plain, p->pCreateInfo, sizeof plain);
    classId = CLASSID_CSysSocket;
    info = &plain;
  } else if (kind == 2 || kind == 3) {
    memcpy(&tls, p->pCreateInfo, sizeof tls);
    classId = CLASSID_CTlsSocket;
    info = &tls;
  } else {
    return;
  }
  CMP_INSTANCE_BASE* base = nullptr;
  SOCKET_INTERFACE* itf = NewObject(classId, &base, p->pResult);
  if (itf == nullptr) return;
  // Gets a local copy of the creation data, which lives only until this function returns.
  RTS_HANDLE h = itf->pfCreate(base, classId, info, p->pResult);
  if (h == RTS_INVALID_HANDLE) {
    // Without this a failed create would keep a pool block in use.
    CMDeleteInstance(classId, base);
    return;
  }
  base->hInstance = h;
  p->SysSock2Create = itf;
}

void syssock2close(syssock2close_struct* p) {
  Target t;
  if (!Resolve(p->pSocket, t)) {
    p->SysSock2Close = ERR_PARAMETER;
    return;
  }
  // If the close fails, the object is kept and the interface stays usable, so the caller can try
  // again.
  p->SysSock2Close = t.slots->pfClose(t.handle());
  if (p->SysSock2Close == ERR_OK) CMDeleteInstance(t.classId(), t.base);
}

void syssock2accept(syssock2accept_struct* p) {
  p->SysSock2Accept = nullptr;
  Target t;
  if (!Resolve(p->pSocket, t)) {
    // A null pointer and a pointer that does not resolve are told apart here, unlike in the other
    // exports.
    CMUtlSetResult(p->pResult, p->pSocket == nullptr ? ERR_PARAMETER : ERR_INVALID_HANDLE);
    return;
  }
  RTS_RESULT result = ERR_OK;
  // Asking the listening socket for its class gives the accepted connection an object of the same
  // kind, for example TLS for a TLS listener.
  const CLASSID classId = t.slots->pfGetClass(t.handle(), &result);
  if (result != ERR_OK) {
    CMUtlSetResult(p->pResult, result);
    return;
  }
  CMP_INSTANCE_BASE* base = nullptr;
  // Made before the accept: when no object is to be had, the connection stays pending instead of
  // being accepted with nothing to hold it.
  SOCKET_INTERFACE* itf = NewObject(classId, &base, p->pResult);
  if (itf == nullptr) return;
  RTS_HANDLE h = t.slots->pfAccept(base, classId, t.handle(), p->pSockAddr, p->pdiSockAddrSize, p->pResult);
  if (h == RTS_INVALID_HANDLE) {
    CMDeleteInstance(classId, base);
    return;
  }
  base->hInstance = h;
  p->SysSock2Accept = itf;
}

void syssock2bind(syssock2address_struct* p) {
  Target t;
  p->Result = Resolve(p->pSocket, t) ? t.slots->pfBind(t.handle(), p->pSockAddr, p->diSockAddrSize) : ERR_PARAMETER;
}

void syssock2connect(syssock2address_struct* p) {
  Target t;
  p->Result = Resolve(p->pSocket, t) ? t.slots->pfConnect(t.handle(), p->pSockAddr, p->diSockAddrSize) : ERR_PARAMETER;
}

void syssock2listen(syssock2int_struct* p) {
  Target t;
  p->Result = Resolve(p->pSocket, t) ? t.slots->pfListen(t.handle(), p->diValue) : ERR_PARAMETER;
}

void syssock2shutdown(syssock2int_struct* p) {
  Target t;
  p->Result = Resolve(p->pSocket, t) ? t.slots->pfShutdown(t.handle(), p->diValue) : ERR_PARAMETER;
}

void syssock2setoption(syssock2setoption_struct* p) {
  Target t;
  p->SysSock2SetOption = Resolve(p->pSocket, t) ? t.slots->pfSetOption(t.handle(), p->diLevel, p->diOption,
                                                                       p->pbyOptionValue, p->diOptionLen)
                                                : ERR_PARAMETER;
}

void syssock2getoption(syssock2getoption_struct* p) {
  Target t;
  p->SysSock2GetOption = Resolve(p->pSocket, t) ? t.slots->pfGetOption(t.handle(), p->diLevel, p->diOption,
                                                                       p->pbyOptionValue, p->pdiOptionLen)
                                                : ERR_PARAMETER;
}

void syssock2select(syssock2select_struct* p) {
  Target t;
  p->SysSock2Select = Resolve(p->pSocket, t) ? t.slots->pfSelect(t.handle(), p->diWidth, p->fdRead, p->fdWrite,
                                                                 p->fdExcept, p->ptvTimeout, p->pnReady)
                                             : ERR_PARAMETER;
}

void syssock2ioctl(syssock2ioctl_struct* p) {
  Target t;
  p->SysSock2Ioctl =
      Resolve(p->pSocket, t) ? t.slots->pfIoctl(t.handle(), p->diCommand, p->pdiParameter) : ERR_PARAMETER;
}

void syssock2fdinit(syssock2fdset_struct* p) {
  Target t;
  // The field carries either the slot's answer or an error code, hence the cast to the common
  // type.
  p->Result = Resolve(p->pSocket, t) ? static_cast<RTS_I32>(t.slots->pfFdInit(t.handle(), p->pfs)) : ERR_PARAMETER;
}

void syssock2fdisset(syssock2fdset_struct* p) {
  Target t;
  // The answer is a truth value and no error code, so an interface that does not resolve counts as
  // not in the set.
  p->Result = Resolve(p->pSocket, t) ? t.slots->pfFdIsset(t.handle(), p->pfs) : 0;
}

void syssock2recv(syssock2transfer_struct* p) {
  Target t;
  if (!Resolve(p->pSocket, t)) {
    // The transfer exports answer 0 bytes here; the reason is only in pResult.
    p->Result = CMUtlAnswer(p->pResult, ERR_PARAMETER, 0);
    return;
  }
  p->Result = t.slots->pfRecv(t.handle(), p->pbyBuffer, p->diBufferSize, p->diFlags, p->pResult);
}

void syssock2send(syssock2transfer_struct* p) {
  Target t;
  if (!Resolve(p->pSocket, t)) {
    p->Result = CMUtlAnswer(p->pResult, ERR_PARAMETER, 0);
    return;
  }
  p->Result = t.slots->pfSend(t.handle(), p->pbyBuffer, p->diBufferSize, p->diFlags, p->pResult);
}

void syssock2recvmsg(syssock2recvmsg_struct* p) {
  Target t;
  if (!Resolve(p->pSocket, t)) {
    p->SysSock2RecvMsg = CMUtlAnswer(p->pResult, ERR_PARAMETER, 0);
    return;
  }
  p->SysSock2RecvMsg = t.slots->pfRecvMsg(t.handle(), p->pMsg, p->diFlags, p->pResult);
}

void syssock2recvfrom(syssock2datagram_struct* p) {
  Target t;
  if (!Resolve(p->pSocket, t)) {
    p->Result = CMUtlAnswer(p->pResult, ERR_PARAMETER, 0);
    return;
  }
  // The address size goes in by value, so the caller is not told the size of the sender's address,
  // unlike with the name exports below.
  p->Result = t.slots->pfRecvFrom(t.handle(), p->pbyBuffer, p->diBufferSize, p->diFlags, p->pSockAddr,
                                  p->diSockAddrSize, p->pResult);
}

void syssock2sendto(syssock2datagram_struct* p) {
  Target t;
  if (!Resolve(p->pSocket, t)) {
    p->Result = CMUtlAnswer(p->pResult, ERR_PARAMETER, 0);
    return;
  }
  p->Result = t.slots->pfSendTo(t.handle(), p->pbyBuffer, p->diBufferSize, p->diFlags, p->pSockAddr, p->diSockAddrSize,
                                p->pResult);
}

void syssock2getpeername(syssock2name_struct* p) {
  Target t;
  p->Result =
      Resolve(p->pSocket, t) ? t.slots->pfGetPeerName(t.handle(), p->pSockAddr, p->pdiSockAddrSize) : ERR_PARAMETER;
}

void syssock2getsockname(syssock2name_struct* p) {
  Target t;
  p->Result =
      Resolve(p->pSocket, t) ? t.slots->pfGetSockName(t.handle(), p->pSockAddr, p->pdiSockAddrSize) : ERR_PARAMETER;
}
