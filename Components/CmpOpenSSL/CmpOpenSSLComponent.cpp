// Component frame of CmpOpenSSL: hook, entry routine with the component's
// classes, and the instances of the TLS socket class. No exports yet.
#include <initializer_list>

#include "CMPComponent.h"
#include "CMUtils.h"
#include "CmpMemPool.h"
#include "CmpOpenSSL.h"
#include "CmpOpenSSLInternal.h"

namespace {

// Connects the component to the runtime: it registers the classes, hands out reference-counted
// socket instances from a static pool and passes the life-cycle hooks on to the parts of the
// component. CmpOpenSSLEntry supplies the hook and the create and delete functions. An instance
// starts with one reference, gains one with each successful query, and returns to the pool through
// CmpOpenSSLDeleteInstance. The counter is changed atomically, since references can be taken
// without the pool's lock.
RTS_UI32 InstanceAddRef(CMP_INSTANCE_BASE* pBase) {
  return pBase ? __atomic_add_fetch(&pBase->iRefCount, 1u, __ATOMIC_ACQ_REL) : 0;
}

// Answers the new count and never goes below zero: a failed exchange reloads count and the loop
// tries again, and a count of 0 is left alone instead of wrapping. It does not free the instance;
// that is left to CmpOpenSSLDeleteInstance.
RTS_UI32 InstanceRelease(CMP_INSTANCE_BASE* pBase) {
  if (pBase == nullptr) return 0;
  RTS_UI32 count = __atomic_load_n(&pBase->iRefCount, __ATOMIC_ACQUIRE);
  while (count > 0 && !__atomic_compare_exchange_n(&pBase->iRefCount, &count, count - 1, false, __ATOMIC_ACQ_REL,
                                                   __ATOMIC_ACQUIRE)) {
  }
  return count > 0 ? count - 1 : 0;
}

void* InstanceQueryInterface(CMP_INSTANCE_BASE* pBase, ITFID itfId, RTS_RESULT* pResult) {
  if (pBase == nullptr) return CMUtlAnswer<void*>(pResult, ERR_PARAMETER, nullptr);
  // The cast relies on base lying at the very start of OPENSSL_INSTANCE.
  auto* instance = reinterpret_cast<OPENSSL_INSTANCE*>(pBase);
  if (itfId == 0) {
    InstanceAddRef(pBase);
    return CMUtlAnswer<void*>(pResult, ERR_OK, pBase);
  }
  if (itfId == ITFID_ISocket) {
    InstanceAddRef(pBase);
    // The pointer leads into the instance itself, so it is valid only as long as the reference
    // just taken is kept.
    return CMUtlAnswer<void*>(pResult, ERR_OK, &instance->socket);
  }
  return CMUtlAnswer<void*>(pResult, ERR_UNAVAILABLE, nullptr);
}

RTS_HANDLE s_hInstancePool = RTS_INVALID_HANDLE;
// The pool's blocks lie in this array, so the number of instances is bounded at compile time and
// the array needs the pool's block alignment.
alignas(MEMPOOL_BLOCK_ALIGNMENT) RTS_UI8
    s_instanceMemory[MEMPOOL_STATIC_SIZE(OPENSSL_NUM_INSTANCES, sizeof(OPENSSL_INSTANCE))];

}  // namespace

RTS_RESULT OpenSSLCreateInstancePool() {
  RTS_RESULT result = ERR_OK;
  if (s_hInstancePool == RTS_INVALID_HANDLE)
    s_hInstancePool = MemPoolCreateStatic(sizeof(OPENSSL_INSTANCE), sizeof s_instanceMemory, s_instanceMemory, &result);
  return s_hInstancePool == RTS_INVALID_HANDLE ? result : ERR_OK;
}

void OpenSSLDeleteInstancePool() {
  if (s_hInstancePool == RTS_INVALID_HANDLE) return;
  MemPoolDelete(s_hInstancePool, OPENSSL_COMPONENT_NAME);
  s_hInstancePool = RTS_INVALID_HANDLE;
}

// Class OPENSSL_CLASSID_TLS_SOCKET: an instance with one reference; the
// socket interface's operations come with the TLS connections.
RTS_HANDLE CmpOpenSSLCreateInstance(CLASSID classId, RTS_RESULT* pResult) {
  if (classId != OPENSSL_CLASSID_TLS_SOCKET) return CMPCreateNoInstance(classId, pResult);
  if (s_hInstancePool == RTS_INVALID_HANDLE) return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_NOT_INITIALISED, nullptr);
  RTS_RESULT result = ERR_OK;
  auto* instance = static_cast<OPENSSL_INSTANCE*>(MemPoolGetBlock(s_hInstancePool, &result));
  if (instance == nullptr) return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_NO_MEMORY, nullptr);
  instance->base.hInstance = instance;
  instance->base.iRefCount = 1;
  instance->base.AddRef = InstanceAddRef;
  instance->base.Release = InstanceRelease;
  instance->base.QueryInterface = InstanceQueryInterface;
  instance->socket.pBase = &instance->base;
  // Listed last, once all fields are set, because being listed is what makes the handle pass the
  // check in CmpOpenSSLDeleteInstance.
  MemPoolAddUsedBlock(instance);
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, instance);
}

// Lowers the count; the instance goes back to the pool with its last
// reference, never while another holder still uses it.
RTS_RESULT CmpOpenSSLDeleteInstance(RTS_HANDLE hInstance) {
  if (s_hInstancePool == RTS_INVALID_HANDLE || hInstance == nullptr || hInstance == RTS_INVALID_HANDLE)
    return ERR_PARAMETER;
  // Success leaves the pool locked until the unlock below, so counting down and unlisting form one
  // step for other callers of this function.
  if (MemPoolIsValidBlock(s_hInstancePool, hInstance) != ERR_OK) return ERR_PARAMETER;
  auto* instance = static_cast<OPENSSL_INSTANCE*>(hInstance);
  // Example: with a count of 2 this yields 1 and the block stays listed; the next call yields 0,
  // unlists it and puts it back.
  const bool last = InstanceRelease(&instance->base) == 0;
  if (last) MemPoolRemoveUsedBlock(instance);
  MemPoolUnlock(s_hInstancePool);
  if (last) MemPoolPutBlock(instance);
  return ERR_OK;
}

RTS_EXTERN_C RTS_RESULT CmpOpenSSLHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  RTS_RESULT own = ERR_OK;
  switch (ulHook) {
    case CH_INIT:
      own = OpenSSLInit();
      break;
    case CH_POST_INIT:
      own = OpenSSLPostInit();
      break;
    case CH_PRE_INIT2:
      own = OpenSSLPreInit2();
      break;
    case CH_INIT3:
      own = OpenSSLInit3();
      // The TLS part starts only on top of a successful OpenSSLInit3, and CH_EXIT3 takes the two
      // down in reverse order.
      if (own == ERR_OK) own = OpenSSLTlsInit3();
      break;
    case CH_INIT_TASKS:
      own = OpenSSLTlsInitTasks();
      break;
    case CH_EXIT3:
      OpenSSLTlsExit3();
      own = OpenSSLExit3();
      break;
    case CH_EXIT2:
      own = OpenSSLExit2();
      break;
    default:
      break;
  }
  // A disabled component takes no further part: every hook answers
  // ERR_FAILED. The exit stages still release what the start-up made.
  const bool disabled = CmpOpenSSLGetState() == OPENSSL_STATE_ERROR;
  const bool releases = ulHook == CH_EXIT_COMM || ulHook == CH_EXIT3 || ulHook == CH_EXIT2 || ulHook == CH_EXIT;
  // A failed start-up stage ends here and the store, shell and crypto hooks are not run for it. In
  // an exit stage they run even then, and the failure is reported afterwards.
  if (own != ERR_OK && !releases) return own;
  if (disabled && !releases) return ERR_FAILED;
  // All three are called before any result is looked at, so a failure in one does not keep the
  // others from their turn; the first failure in this order is the one reported.
  const RTS_RESULT store = OpenSSLCertStoreHook(ulHook);
  const RTS_RESULT shell = OpenSSLShellHook(ulHook);
  const RTS_RESULT crypto = OpenSSLCryptoHook(ulHook);
  if (disabled) return ERR_FAILED;
  if (own != ERR_OK) return own;
  return store != ERR_OK ? store : (shell != ERR_OK ? shell : crypto);
}

RTS_EXTERN_C RTS_RESULT CmpOpenSSLEntry(CMP_INIT_RECORD* pInitRecord) {
  RTS_RESULT result = CMPInitRecord(pInitRecord, CMPID_CmpOpenSSL, CmpOpenSSLHook, nullptr, CmpOpenSSLCreateInstance,
                                    CmpOpenSSLDeleteInstance);
  if (result != ERR_OK) return result;
  // Loading the component starts it afresh.
  OpenSSLResetState();
  // Of these four classes, CmpOpenSSLCreateInstance builds instances only for the TLS socket and
  // passes the other ids to CMPCreateNoInstance.
  for (CLASSID classId : {OPENSSL_CLASSID_TLS_SOCKET, OPENSSL_CLASSID_108, OPENSSL_CLASSID_319, OPENSSL_CLASSID_534}) {
    if (CMRegisterClass(CMPID_CmpOpenSSL, classId) == RTS_INVALID_HANDLE) return ERR_FAILED;
  }
  return ERR_OK;
}
