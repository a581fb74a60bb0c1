// Use cases of the certificate store: each component registers once what an
// own certificate of its use looks like (subject, key usage, extended key
// usages) and asks the store which own certificate fits best. The
// registrations are blocks of their pool, listed in registration order in
// its used list and guarded by its lock; a registration handle is checked
// against that list on every use.
#include <string.h>

#include <initializer_list>
#include <utility>

#include <openssl/x509.h>

#include "CMUtils.h"
#include "CmpMemPool.h"
#include "CmpOpenSSLInternal.h"
#include "SysMem.h"

namespace {

// Keeps one certificate description per component and turns it into a search when the matching
// certificate is wanted. X509CertStoreRegister stores the description, and
// X509CertStoreGetRegisteredCert builds a filter from it and ranks the hits. Work that outlasts a
// call brackets itself with OpenSSLCertUseCaseHold and OpenSSLCertUseCaseLetGo, so a registration
// removed meanwhile is freed by the later of the two events, the unregistering or the last
// release. OpenSSLCertUseCasesCreate has to run first, since the other functions refuse or do
// nothing without the pool.
constexpr RTS_UI32 kUseCasePoolBlocks = 3;

// A block of the registration pool.
struct UseCase {
  // Drawn anew on every registration, so it changes when the same component registers again
  // although the handle stays the same.
  RTS_UI32 ulNumber;
  CMPID cmpId;
  char* pszText1;  // the two texts the certificate service reports; nothing here sets them
  char* pszText2;
  // A counter despite its prefix: several generations of one kind can hold the registration at
  // once.
  RTS_UI32 bSelfSignedPending;  // generations of the kind that hold the registration
  RTS_UI32 bCsrPending;
  RTS_UI32 bUnregistered;
  X509_CERT_INFO info;  // a deep copy
};

RTS_HANDLE s_hUseCasePool = RTS_INVALID_HANDLE;
RTS_UI32 s_ulNextNumber = 0;

bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

// The block must already be off the used list and without holds, because its contents are released
// here without taking the lock.
void FreeUseCase(UseCase* pUseCase) {
  X509CertInfoExit(&pUseCase->info);
  for (char* text : {pUseCase->pszText1, pUseCase->pszText2})
    if (text != nullptr) SysMemFreeData(OPENSSL_COMPONENT_NAME, text);
  MemPoolPutBlock(pUseCase);
}

// Under the pool's lock: the registration of the component.
UseCase* FindComponent(CMPID cmpId) {
  // The search is linear and yields at most one hit, as X509CertStoreRegister reuses the block
  // found here instead of adding a second one for the same id.
  for (auto* u = static_cast<UseCase*>(MemPoolGetFirstUsedBlock(s_hUseCasePool, nullptr)); u != nullptr;
       u = static_cast<UseCase*>(MemPoolGetNextUsedBlock(s_hUseCasePool, u, nullptr)))
    if (u->cmpId == cmpId) return u;
  return nullptr;
}

// What a candidate brings to the choice of the registered certificate.
struct Candidate {
  RTS_HANDLE hCert = RTS_INVALID_HANDLE;
  bool selfSigned = false;
  RTS_I64 notAfter = 0;
  int keyBits = 0;
};

Candidate CandidateOf(RTS_HANDLE hCert) {
  Candidate c;
  c.hCert = hCert;
  // The acquired handle pins the certificate while its fields are read; each successful acquire is
  // paired with the release below.
  X509_CERT_HANDLE* handle = OpenSSLCertHandleAcquire(hCert);
  if (handle == nullptr) return c;
  RTS_I64 notBefore = 0;
  c.selfSigned = OpenSSLCertIsSelfSigned(handle->pCert);
  OpenSSLCertValidity(handle->pCert, &notBefore, &c.notAfter);
  // get0 lends the key without a new reference, so it must not be freed here and is only usable
  // while the certificate is held.
  EVP_PKEY* key = X509_get0_pubkey(handle->pCert);
  c.keyBits = key != nullptr ? EVP_PKEY_get_bits(key) : 0;
  OpenSSLCertHandleRelease(handle);
  return c;
}

// A certificate signed by a CA before a self-signed one, then the one valid
// longest, then the longer key.
bool Better(const Candidate& a, const Candidate& b) {
  // Example: a CA-signed certificate ending in one year beats a self-signed one ending in ten,
  // because the dates are compared only when both are of the same sort. A full tie answers false,
  // which lets the earlier hit stand.
  if (a.selfSigned != b.selfSigned) return !a.selfSigned;
  if (a.notAfter != b.notAfter) return a.notAfter > b.notAfter;
  return a.keyBits > b.keyBits;
}

}  // namespace

RTS_RESULT OpenSSLCertUseCasesCreate() {
  // A repeated call keeps the existing pool along with its registrations and numbering.
  if (s_hUseCasePool != RTS_INVALID_HANDLE) return ERR_OK;
  RTS_RESULT result = ERR_OK;
  s_ulNextNumber = 0;
  s_hUseCasePool = MemPoolCreateDynamic(OPENSSL_COMPONENT_NAME, kUseCasePoolBlocks, sizeof(UseCase), &result);
  // A missing pool must never be reported as success, so ERR_NO_MEMORY stands in when the pool
  // call left the result at ERR_OK.
  return s_hUseCasePool == RTS_INVALID_HANDLE ? (result == ERR_OK ? ERR_NO_MEMORY : result) : ERR_OK;
}

void OpenSSLCertUseCasesDelete() {
  if (s_hUseCasePool == RTS_INVALID_HANDLE) return;
  // Takes the first block off the list in each round until none is left. The lock covers only the
  // unlinking; the contents are freed after the scope has ended.
  for (;;) {
    UseCase* useCase = nullptr;
    {
      MemPoolScope lock(s_hUseCasePool);
      useCase = static_cast<UseCase*>(MemPoolGetFirstUsedBlock(s_hUseCasePool, nullptr));
      if (useCase != nullptr) MemPoolRemoveUsedBlock(useCase);
    }
    if (useCase == nullptr) break;
    FreeUseCase(useCase);
  }
  MemPoolDelete(s_hUseCasePool, OPENSSL_COMPONENT_NAME);
  s_hUseCasePool = RTS_INVALID_HANDLE;
}

RTS_RESULT OpenSSLCertUseCaseNumber(RTS_HANDLE hUseCase, RTS_UI32* pulNumber) {
  // A successful MemPoolIsValidBlock leaves the pool locked, which is why the success path has to
  // unlock and the failing path must not. The number is read in between, while the block cannot be
  // unlisted.
  if (s_hUseCasePool == RTS_INVALID_HANDLE || !IsHandle(hUseCase) ||
      MemPoolIsValidBlock(s_hUseCasePool, hUseCase) != ERR_OK)
    return ERR_INVALID_HANDLE;
  *pulNumber = static_cast<UseCase*>(hUseCase)->ulNumber;
  MemPoolUnlock(s_hUseCasePool);
  return ERR_OK;
}

// Only a listed registration can be held, so no new hold starts after unregistering. Each
// successful call needs one OpenSSLCertUseCaseLetGo with the same kind, as the two kinds are
// counted apart.
RTS_RESULT OpenSSLCertUseCaseHold(RTS_HANDLE hUseCase, RTS_UI32 ulKind) {
  if (s_hUseCasePool == RTS_INVALID_HANDLE || !IsHandle(hUseCase) ||
      MemPoolIsValidBlock(s_hUseCasePool, hUseCase) != ERR_OK)
    return ERR_INVALID_HANDLE;
  auto* useCase = static_cast<UseCase*>(hUseCase);
  (ulKind == X509_GENERATION_CSR ? useCase->bCsrPending : useCase->bSelfSignedPending)++;
  MemPoolUnlock(s_hUseCasePool);
  return ERR_OK;
}

void OpenSSLCertUseCaseLetGo(RTS_HANDLE hUseCase, RTS_UI32 ulKind) {
  if (s_hUseCasePool == RTS_INVALID_HANDLE || !IsHandle(hUseCase)) return;
  // The handle is not checked against the list here, so the caller must really own a hold; that
  // hold is what keeps the memory valid.
  auto* useCase = static_cast<UseCase*>(hUseCase);
  bool last = false;
  {
    // An unregistered registration is no longer listed: the hold keeps it.
    MemPoolScope lock(s_hUseCasePool);
    RTS_UI32& pending = ulKind == X509_GENERATION_CSR ? useCase->bCsrPending : useCase->bSelfSignedPending;
    if (pending > 0) pending--;
    // Decided under the lock so that just one caller sees the end. With one hold of each kind on
    // an unregistered block, the first release leaves 1 and 0 and frees nothing, the second leaves
    // 0 and 0 and frees it.
    last = useCase->bUnregistered && useCase->bSelfSignedPending == 0 && useCase->bCsrPending == 0;
  }
  if (last) FreeUseCase(useCase);
}

extern "C" {

RTS_HANDLE X509CertStoreRegister(RTS_HANDLE hStore, CMPID cmpId, const X509_CERT_INFO* pInfo, RTS_RESULT* pResult) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "X509CertStoreRegister") != ERR_OK)
    return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  if (!IsHandle(hStore) || cmpId == 0 || pInfo == nullptr || pInfo->ulSize != sizeof(X509_CERT_INFO))
    return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  if (s_hUseCasePool == RTS_INVALID_HANDLE)
    return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_NOT_INITIALISED, RTS_INVALID_HANDLE);
  if (OpenSSLCertStoreCheckHandle(hStore) != ERR_OK)
    return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_INVALID_HANDLE, RTS_INVALID_HANDLE);
  X509_CERT_INFO copy;
  // Copied before the lock is taken and before anything is replaced, so a failing copy leaves an
  // earlier registration as it was.
  if (RTS_RESULT copied = OpenSSLCertInfoCopy(&copy, pInfo); copied != ERR_OK)
    return CMUtlAnswer<RTS_HANDLE>(pResult, copied, RTS_INVALID_HANDLE);
  MemPoolScope lock(s_hUseCasePool);
  UseCase* useCase = FindComponent(cmpId);
  if (useCase != nullptr) {
    // Registering again keeps the block, its handle, its place in the list and its holds; only the
    // old description is released to make room.
    X509CertInfoExit(&useCase->info);
  } else {
    RTS_RESULT result = ERR_OK;
    useCase = static_cast<UseCase*>(MemPoolGetBlock2(s_hUseCasePool, 1, OPENSSL_COMPONENT_NAME, &result));
    if (useCase == nullptr) {
      X509CertInfoExit(&copy);
      return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_NO_MEMORY, RTS_INVALID_HANDLE);
    }
    useCase->cmpId = cmpId;
    MemPoolAppendUsedBlock(useCase);
  }
  // This plain assignment hands the memory owned by copy to the block, so copy must not be
  // released afterwards.
  useCase->info = copy;
  // Example: components A and B get 0 and 1; when A registers again, its number becomes 2.
  useCase->ulNumber = s_ulNextNumber++;
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, useCase);
}

RTS_RESULT X509CertStoreUnregister(RTS_HANDLE hStore, RTS_HANDLE hUseCase) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "X509CertStoreUnregister") != ERR_OK) return ERR_FAILED;
  if (!IsHandle(hStore) || !IsHandle(hUseCase)) return ERR_PARAMETER;
  if (s_hUseCasePool == RTS_INVALID_HANDLE || MemPoolIsValidBlock(s_hUseCasePool, hUseCase) != ERR_OK)
    return ERR_INVALID_HANDLE;
  auto* useCase = static_cast<UseCase*>(hUseCase);
  // Once off the list, the handle fails every later validity check, and the component can register
  // afresh in a new block.
  MemPoolRemoveUsedBlock(useCase);
  useCase->bUnregistered = 1;
  // A pending generation frees the registration when it ends.
  const bool pending = useCase->bSelfSignedPending || useCase->bCsrPending;
  // The pending counts had to be read before this unlock: from here on the last
  // OpenSSLCertUseCaseLetGo may free the block, so it is touched again only if nothing was
  // pending.
  MemPoolUnlock(s_hUseCasePool);
  if (!pending) FreeUseCase(useCase);
  return ERR_OK;
}

RTS_HANDLE X509CertStoreGetRegisteredCert(RTS_HANDLE hStore, RTS_HANDLE hUseCase, RTS_RESULT* pResult) {
  if (OpenSSLCheckState(OPENSSL_MASK_FROM_INIT, "X509CertStoreGetRegisteredCert") != ERR_OK)
    return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  if (OpenSSLCertStoreCheckHandle(hStore) != ERR_OK || s_hUseCasePool == RTS_INVALID_HANDLE || !IsHandle(hUseCase) ||
      MemPoolIsValidBlock(s_hUseCasePool, hUseCase) != ERR_OK)
    return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_INVALID_HANDLE, RTS_INVALID_HANDLE);
  // Works on a private copy, so the pool need not stay locked during the store search and the
  // registration may change or vanish meanwhile.
  X509_CERT_INFO info;
  const RTS_RESULT copied = OpenSSLCertInfoCopy(&info, &static_cast<UseCase*>(hUseCase)->info);
  MemPoolUnlock(s_hUseCasePool);
  if (copied != ERR_OK) return CMUtlAnswer<RTS_HANDLE>(pResult, copied, RTS_INVALID_HANDLE);

  X509_CERT_FILTER filter[5] = {};
  RTS_UI32 count = 0;
  filter[count].ulKind = X509_FILTER_TRUST_LEVEL;
  filter[count++].value.iTrustLevel = X509_TRUST_LEVEL_OWN;
  filter[count].ulKind = X509_FILTER_SUBJECT;
  // The filter points into info, which therefore has to live until the last search is done.
  filter[count++].value.pSubject = &info.subject;
  filter[count++].ulKind = X509_FILTER_VALID_NOW;
  filter[count].ulKind = X509_FILTER_KEY_USAGE;
  filter[count++].value.ulKeyUsage = info.ulKeyUsage;
  // An empty list adds no condition, leaving four filters in use; otherwise all five are.
  if (info.extendedKeyUsage.ulCount > 0) {
    filter[count].ulKind = X509_FILTER_EXTENDED_KEY_USAGE;
    filter[count++].value.pExtendedKeyUsage = &info.extendedKeyUsage;
  }
  Candidate best;
  RTS_RESULT result = ERR_OK;
  for (RTS_HANDLE h = OpenSSLCertStoreSearch(hStore, RTS_INVALID_HANDLE, filter, count, &result); IsHandle(h);) {
    // The next hit is fetched while h is still open, because the search continues from h and h may
    // be closed further down.
    const RTS_HANDLE next = OpenSSLCertStoreSearch(hStore, h, filter, count, &result);
    Candidate candidate = CandidateOf(h);
    // After a swap, candidate holds the loser, or the empty starting value on the first hit, so
    // the close below hits the right handle and best stays open.
    if (!IsHandle(best.hCert) || Better(candidate, best)) std::swap(best, candidate);
    if (IsHandle(candidate.hCert)) X509CertClose(candidate.hCert);
    h = next;
  }
  X509CertInfoExit(&info);
  // The winning handle is passed on open, and closing it falls to the caller.
  return CMUtlAnswer<RTS_HANDLE>(pResult, IsHandle(best.hCert) ? ERR_OK : ERR_NO_OBJECT, best.hCert);
}

}  // extern "C"
