// Certificate handles: parsing and encoding, the content record, the
// thumbprint and the keys of a certificate, the property tests, and the
// object identifiers (RtsOID).
//
// A handle is a block of the certificate-handle pool with one reference to
// a library certificate that never changes while the handle exists (its
// extension cache is filled when it is made), so that several tasks may use
// one handle at once. Every operation checks the handle against the pool's
// used list and holds a reference of its own for its duration: a handle
// closed meanwhile by another task is freed when that operation ends.
#include <limits.h>
#include <string.h>
#include <time.h>

#include <memory>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "CMUtils.h"
#include "CmpMemPool.h"
#include "CmpOpenSSLInternal.h"
#include "SysMem.h"
#include "SysTimeRtc.h"

namespace {

// Passed to MemPoolCreateDynamic as the block count; each block holds one X509_CERT_HANDLE.
constexpr RTS_UI32 kHandlePoolBlocks = 10;
// RTS_INVALID_HANDLE means that the pool does not exist: creation tests for it, and handle lookups
// and new handles are refused while it holds.
RTS_HANDLE s_hHandlePool = RTS_INVALID_HANDLE;

struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};

bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

// A reference on a handle for the scope of an operation.
class HandleUse {
 public:
  // A handle that the pool does not know leaves handle_ null. Test the object as a bool before
  // calling cert() or handle(), because cert() dereferences the pointer; the destructor copes with
  // null.
  explicit HandleUse(RTS_HANDLE hCert) : handle_(OpenSSLCertHandleAcquire(hCert)) {}
  ~HandleUse() { OpenSSLCertHandleRelease(handle_); }
  // A copy would drop the same reference a second time at the end of its scope, so copying is
  // ruled out.
  HandleUse(const HandleUse&) = delete;
  HandleUse& operator=(const HandleUse&) = delete;
  explicit operator bool() const { return handle_ != nullptr; }
  X509* cert() const { return handle_->pCert; }
  X509_CERT_HANDLE* handle() const { return handle_; }

 private:
  X509_CERT_HANDLE* handle_;
};

// Returns zeroed memory or null. The zeroing matters to the cleanup code: a half-filled list holds
// null pointers and zero lengths in its untouched entries, so it can be freed at any stage. Sizes
// above 32 bits are refused because the cast would cut them: 0x100000010 would become a request
// for 16 bytes.
void* Allocate(size_t nSize) {
  void* p =
      nSize <= UINT32_MAX ? SysMemAllocData(OPENSSL_COMPONENT_NAME, static_cast<RTS_UI32>(nSize), nullptr) : nullptr;
  if (p != nullptr) memset(p, 0, nSize);
  return p;
}

void Free(void* p) {
  if (p != nullptr) SysMemFreeData(OPENSSL_COMPONENT_NAME, p);
}

// The bytes and a terminating 0 in a heap block.
char* CopyText(const void* pData, size_t nLength) {
  // The limit itself is excluded so that the added terminator still fits 32 bits. A length of 0
  // gives an empty string, not null, which lets callers take null to mean that memory ran out.
  if (nLength >= UINT32_MAX) return nullptr;
  auto* text = static_cast<char*>(Allocate(nLength + 1));
  if (text != nullptr && nLength > 0) memcpy(text, pData, nLength);
  return text;
}

// Stores the content bytes of the object, without DER tag and length. The identifier 1.2.840, for
// example, becomes 2A 86 48: 1 * 40 + 2 = 42 = 0x2A, and 840 = 6 * 128 + 72 gives 86 48.
RTS_RESULT OidOfObject(RtsOID* pOid, const ASN1_OBJECT* pObject) {
  const int length = OBJ_length(pObject);
  if (length < 0) return ERR_FAILED;
  return OpenSSLOidSet(pOid, OBJ_get0_data(pObject), static_cast<RTS_UI32>(length));
}

void ClearOid(RtsOID* pOid) {
  // The length alone tells which member of the union is in use. It must be tested before the block
  // is zeroed, or the heap pointer would be lost.
  if (pOid->ulLength > RTS_OID_INLINE_SIZE) Free(pOid->encoding.pbyHeap);
  memset(pOid, 0, sizeof *pOid);
}

// Works on a partly filled list as well: ulCount covers the entries that were begun, and their
// unset members are still zero. The final zeroing makes a second call harmless.
void FreeName(X509_CERT_NAME* pName) {
  for (RTS_UI32 i = 0; pName->pEntries != nullptr && i < pName->ulCount; i++) {
    ClearOid(&pName->pEntries[i].type);
    Free(pName->pEntries[i].pszValue);
  }
  Free(pName->pEntries);
  memset(pName, 0, sizeof *pName);
}

void FreeAltNames(X509_CERT_ALT_NAMES* pNames) {
  for (RTS_UI32 i = 0; pNames->pEntries != nullptr && i < pNames->ulCount; i++) {
    X509_CERT_ALT_NAME& entry = pNames->pEntries[i];
    // The type selects the union member that owns memory. An IPv4 address lies within the entry
    // itself and an entry of type 0 holds nothing, so neither has anything to free. A new type
    // that owns heap memory needs a branch here.
    if (entry.usType == X509_ALT_NAME_EMAIL || entry.usType == X509_ALT_NAME_DNS || entry.usType == X509_ALT_NAME_URI)
      Free(entry.value.pszText);
    else if (entry.usType == X509_ALT_NAME_REGISTERED_ID) ClearOid(&entry.value.registeredId);
  }
  Free(pNames->pEntries);
  memset(pNames, 0, sizeof *pNames);
}

void FreeOids(X509_CERT_OIDS* pOids) {
  for (RTS_UI32 i = 0; pOids->pOids != nullptr && i < pOids->ulCount; i++) ClearOid(&pOids->pOids[i]);
  Free(pOids->pOids);
  memset(pOids, 0, sizeof *pOids);
}

// Frees the lists of a record and zeroes it, its size aside.
void FreeInfoLists(X509_CERT_INFO* pInfo) {
  // Each helper zeroes the part it frees, so the record can be filled again or released again
  // afterwards.
  FreeName(&pInfo->issuer);
  FreeName(&pInfo->subject);
  FreeAltNames(&pInfo->alternativeNames);
  FreeOids(&pInfo->extendedKeyUsage);
  ClearOid(&pInfo->signatureAlgorithm);
  const RTS_UI32 size = pInfo->ulSize;
  memset(pInfo, 0, sizeof *pInfo);
  pInfo->ulSize = size;
}

// Copies the name entries in certificate order. The list must be empty on entry, since ulCount
// serves as the write index. On an error the entries made so far stay in the list, and the caller
// frees them through FreeInfoLists.
RTS_RESULT ReadName(const X509_NAME* pLibraryName, X509_CERT_NAME* pName) {
  const int count = X509_NAME_entry_count(pLibraryName);
  if (count <= 0) return ERR_OK;
  pName->pEntries = static_cast<X509_CERT_NAME_ENTRY*>(Allocate(sizeof(X509_CERT_NAME_ENTRY) * count));
  if (pName->pEntries == nullptr) return ERR_NO_MEMORY;
  for (int i = 0; i < count; i++) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(pLibraryName, i);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    // Counted before it is filled, so that an entry whose value cannot be copied is still reached
    // by FreeName, which then frees its identifier.
    X509_CERT_NAME_ENTRY& out = pName->pEntries[pName->ulCount++];
    if (RTS_RESULT result = OidOfObject(&out.type, X509_NAME_ENTRY_get_object(entry)); result != ERR_OK) return result;
    out.pszValue = CopyText(ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value)));
    if (out.pszValue == nullptr) return ERR_NO_MEMORY;
  }
  return ERR_OK;
}

// The entry count follows the extension, including names of a form that the record does not carry:
// those keep type 0 from the zeroed allocation. CopyAltNames answers ERR_UNAVAILABLE for such an
// entry.
RTS_RESULT ReadAltNames(X509* pCert, X509_CERT_ALT_NAMES* pNames) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(pCert, NID_subject_alt_name, nullptr, nullptr));
  ERR_clear_error();
  // The library answers null both for a missing extension and for one it cannot decode; either way
  // the list stays empty and the read succeeds.
  if (names == nullptr) return ERR_OK;
  RTS_RESULT result = ERR_OK;
  const int count = sk_GENERAL_NAME_num(names);
  if (count > 0) {
    pNames->pEntries = static_cast<X509_CERT_ALT_NAME*>(Allocate(sizeof(X509_CERT_ALT_NAME) * count));
    if (pNames->pEntries == nullptr) result = ERR_NO_MEMORY;
  }
  for (int i = 0; result == ERR_OK && i < count; i++) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    X509_CERT_ALT_NAME& out = pNames->pEntries[pNames->ulCount++];
    int type = 0;
    // The value still belongs to the decoded list, so its bytes are copied out before
    // GENERAL_NAMES_free below.
    void* value = GENERAL_NAME_get0_value(name, &type);
    if (type == GEN_EMAIL || type == GEN_DNS || type == GEN_URI) {
      const auto* text = static_cast<const ASN1_IA5STRING*>(value);
      // The library's number is stored unchanged, so the record's constants for these three forms
      // must equal GEN_EMAIL, GEN_DNS and GEN_URI. FreeAltNames depends on it to find the text.
      out.usType = static_cast<RTS_UI16>(type);
      out.value.pszText = CopyText(ASN1_STRING_get0_data(text), static_cast<size_t>(ASN1_STRING_length(text)));
      if (out.value.pszText == nullptr) result = ERR_NO_MEMORY;
    } else if (type == GEN_IPADD) {
      // Only an IPv4 address fits the record; any other length (an IPv6
      // address) is a form it does not carry.
      const auto* address = static_cast<const ASN1_OCTET_STRING*>(value);
      if (ASN1_STRING_length(address) == 4) {
        out.usType = X509_ALT_NAME_IPV4;
        memcpy(out.value.abyIpv4, ASN1_STRING_get0_data(address), 4);
      }
    } else if (type == GEN_RID) {
      out.usType = X509_ALT_NAME_REGISTERED_ID;
      result = OidOfObject(&out.value.registeredId, static_cast<const ASN1_OBJECT*>(value));
    }
  }
  // Reached after errors too, because the loop ends on a failed result instead of returning.
  GENERAL_NAMES_free(names);
  return result;
}

// OpenSSLCertExtendedKeyUsage returns a list that the caller owns, so it is freed here on every
// path after the null test. A certificate without the extension gives an empty list and ERR_OK.
RTS_RESULT ReadExtendedKeyUsage(X509* pCert, X509_CERT_OIDS* pOids) {
  EXTENDED_KEY_USAGE* usages = OpenSSLCertExtendedKeyUsage(pCert);
  if (usages == nullptr) return ERR_OK;
  RTS_RESULT result = ERR_OK;
  const int count = sk_ASN1_OBJECT_num(usages);
  if (count > 0) {
    pOids->pOids = static_cast<RtsOID*>(Allocate(sizeof(RtsOID) * count));
    if (pOids->pOids == nullptr) result = ERR_NO_MEMORY;
  }
  for (int i = 0; result == ERR_OK && i < count; i++)
    result = OidOfObject(&pOids->pOids[pOids->ulCount++], sk_ASN1_OBJECT_value(usages, i));
  EXTENDED_KEY_USAGE_free(usages);
  return result;
}

// Times at or before the start of 1970 become 0, because the record's fields are unsigned; a
// negative value would otherwise wrap to a huge one. For example, 1700000000 seconds give
// 1700000000000.
RTS_UI64 Milliseconds(RTS_I64 llSeconds) { return llSeconds > 0 ? static_cast<RTS_UI64>(llSeconds) * 1000u : 0u; }

// Reads the parts that allocate first and stops at the first failure. It frees nothing itself:
// X509CertGetContent clears the partly filled record.
RTS_RESULT FillInfo(X509* pCert, X509_CERT_INFO* pInfo) {
  RTS_RESULT result = ReadName(X509_get_issuer_name(pCert), &pInfo->issuer);
  if (result == ERR_OK) result = ReadName(X509_get_subject_name(pCert), &pInfo->subject);
  if (result == ERR_OK) result = ReadAltNames(pCert, &pInfo->alternativeNames);
  if (result == ERR_OK) result = ReadExtendedKeyUsage(pCert, &pInfo->extendedKeyUsage);
  if (result != ERR_OK) return result;
  RTS_I64 notBefore = 0, notAfter = 0;
  // The return value is not needed here: a time that cannot be read is set to 0 and appears as 0
  // in the record.
  OpenSSLCertValidity(pCert, &notBefore, &notAfter);
  pInfo->ullNotBefore = Milliseconds(notBefore);
  pInfo->ullNotAfter = Milliseconds(notAfter);
  pInfo->ulKeyUsage = OpenSSLCertKeyUsage(pCert);
  const X509_ALGOR* algorithm = nullptr;
  // Both calls return pointers into the certificate, so there is nothing to free; OidOfObject
  // makes the record's own copy.
  X509_get0_signature(nullptr, &algorithm, pCert);
  const ASN1_OBJECT* object = nullptr;
  X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
  return object != nullptr ? OidOfObject(&pInfo->signatureAlgorithm, object) : ERR_OK;
}

// Deep copy into an empty, zeroed list. A count without an array is a parameter error. After a
// failure the partial copy remains for the caller to free, as with ReadName.
RTS_RESULT CopyName(X509_CERT_NAME* pCopy, const X509_CERT_NAME& name) {
  if (name.ulCount == 0) return ERR_OK;
  if (name.pEntries == nullptr) return ERR_PARAMETER;
  pCopy->pEntries = static_cast<X509_CERT_NAME_ENTRY*>(Allocate(sizeof(X509_CERT_NAME_ENTRY) * name.ulCount));
  if (pCopy->pEntries == nullptr) return ERR_NO_MEMORY;
  for (RTS_UI32 i = 0; i < name.ulCount; i++) {
    X509_CERT_NAME_ENTRY& out = pCopy->pEntries[pCopy->ulCount++];
    const X509_CERT_NAME_ENTRY& in = name.pEntries[i];
    if (RTS_RESULT result = OpenSSLOidSet(&out.type, OpenSSLOidBytes(&in.type), in.type.ulLength); result != ERR_OK)
      return result;
    // A null value is copied as an empty string, so the copy never has a null text in a completed
    // entry.
    const char* value = in.pszValue != nullptr ? in.pszValue : "";
    out.pszValue = CopyText(value, strlen(value));
    if (out.pszValue == nullptr) return ERR_NO_MEMORY;
  }
  return ERR_OK;
}

RTS_RESULT CopyAltNames(X509_CERT_ALT_NAMES* pCopy, const X509_CERT_ALT_NAMES& names) {
  if (names.ulCount == 0) return ERR_OK;
  if (names.pEntries == nullptr) return ERR_PARAMETER;
  pCopy->pEntries = static_cast<X509_CERT_ALT_NAME*>(Allocate(sizeof(X509_CERT_ALT_NAME) * names.ulCount));
  if (pCopy->pEntries == nullptr) return ERR_NO_MEMORY;
  for (RTS_UI32 i = 0; i < names.ulCount; i++) {
    const X509_CERT_ALT_NAME& in = names.pEntries[i];
    X509_CERT_ALT_NAME& out = pCopy->pEntries[pCopy->ulCount++];
    // The type is set before the value is allocated, so that a failed copy still leaves an entry
    // FreeAltNames can interpret. In the default case the type stays 0 and the whole copy is
    // refused rather than losing a name.
    switch (in.usType) {
      case X509_ALT_NAME_EMAIL:
      case X509_ALT_NAME_DNS:
      case X509_ALT_NAME_URI: {
        const char* text = in.value.pszText != nullptr ? in.value.pszText : "";
        out.usType = in.usType;
        out.value.pszText = CopyText(text, strlen(text));
        if (out.value.pszText == nullptr) return ERR_NO_MEMORY;
        break;
      }
      case X509_ALT_NAME_IPV4:
        out.usType = in.usType;
        memcpy(out.value.abyIpv4, in.value.abyIpv4, 4);
        break;
      case X509_ALT_NAME_REGISTERED_ID:
        out.usType = in.usType;
        if (RTS_RESULT result = OpenSSLOidSet(&out.value.registeredId, OpenSSLOidBytes(&in.value.registeredId),
                                              in.value.registeredId.ulLength);
            result != ERR_OK)
          return result;
        break;
      default:
        return ERR_UNAVAILABLE;
    }
  }
  return ERR_OK;
}

// Each identifier gets its own heap block where it is too long for the inline form. Copying the
// structures bytewise would leave two owners of one block.
RTS_RESULT CopyOids(X509_CERT_OIDS* pCopy, const X509_CERT_OIDS& oids) {
  if (oids.ulCount == 0) return ERR_OK;
  if (oids.pOids == nullptr) return ERR_PARAMETER;
  pCopy->pOids = static_cast<RtsOID*>(Allocate(sizeof(RtsOID) * oids.ulCount));
  if (pCopy->pOids == nullptr) return ERR_NO_MEMORY;
  for (RTS_UI32 i = 0; i < oids.ulCount; i++) {
    if (RTS_RESULT result =
            OpenSSLOidSet(&pCopy->pOids[pCopy->ulCount++], OpenSSLOidBytes(&oids.pOids[i]), oids.pOids[i].ulLength);
        result != ERR_OK)
      return result;
  }
  return ERR_OK;
}

// Writes the text of the OID (dotted, or the long name when bName and the
// library knows one) into the output.
RTS_RESULT OidText(const RtsOID* pOid, RtsByteString* pText, bool bName) {
  if (pOid == nullptr || pText == nullptr) return ERR_PARAMETER;
  if (pText->pByData == nullptr || pText->ulCapacity == 0) return ERR_BUFFERSIZE;
  ASN1_OBJECT* object = OpenSSLOidObject(pOid);
  if (object == nullptr) return ERR_FAILED;
  const char* name = nullptr;
  if (bName) {
    const int nid = OBJ_obj2nid(object);
    if (nid != NID_undef) name = OBJ_nid2ln(nid);
  }
  RTS_RESULT result = ERR_OK;
  if (name != nullptr) {
    const size_t length = strlen(name);
    if (length > pText->ulCapacity) result = ERR_BUFFERSIZE;
    else {
      memcpy(pText->pByData, name, length);
      pText->ulLength = static_cast<RTS_UI32>(length);
    }
  } else {
    // With no buffer the library only returns the length of the text. The text then goes through a
    // heap block with room for the terminator the library writes, since the caller's buffer may
    // have exactly the length of the text.
    const int length = OBJ_obj2txt(nullptr, 0, object, 1);
    char* text = length > 0 ? static_cast<char*>(Allocate(static_cast<size_t>(length) + 1)) : nullptr;
    if (length <= 0) result = ERR_FAILED;
    else if (text == nullptr) result = ERR_NO_MEMORY;
    else if (OBJ_obj2txt(text, length + 1, object, 1) != length) result = ERR_FAILED;
    else if (static_cast<RTS_UI32>(length) > pText->ulCapacity) result = ERR_BUFFERSIZE;
    else {
      memcpy(pText->pByData, text, static_cast<size_t>(length));
      pText->ulLength = static_cast<RTS_UI32>(length);
    }
    Free(text);
  }
  // A terminator where there is room behind the text.
  if (result == ERR_OK && pText->ulLength < pText->ulCapacity) pText->pByData[pText->ulLength] = 0;
  ASN1_OBJECT_free(object);
  ERR_clear_error();
  return result;
}

// Digits in two or more groups separated by single dots, nothing else: the
// one text form of an object identifier this takes.
bool IsDottedNumbers(const char* pszText) {
  int groups = 0;
  for (const char* p = pszText;; p++) {
    const char* start = p;
    while (*p >= '0' && *p <= '9') p++;
    // An empty group fails here, which rules out an empty string, a leading or trailing dot and
    // two dots in a row. So 1.2 passes, while 1. and 1..2 fail; a single 1 fails the group count
    // below.
    if (p == start) return false;
    groups++;
    if (*p == 0) return groups >= 2;
    if (*p != '.') return false;
  }
}

}  // namespace

// ---- Handles -----------------------------------------------------------------

RTS_RESULT OpenSSLCertHandlesCreate() {
  // A repeated call keeps the existing pool and the handles in it.
  if (s_hHandlePool != RTS_INVALID_HANDLE) return ERR_OK;
  RTS_RESULT result = ERR_OK;
  s_hHandlePool = MemPoolCreateDynamic(OPENSSL_COMPONENT_NAME, kHandlePoolBlocks, sizeof(X509_CERT_HANDLE), &result);
  // If the pool gives no handle and yet reports no error, the answer is ERR_NO_MEMORY, so that a
  // failure is never returned as ERR_OK.
  return s_hHandlePool == RTS_INVALID_HANDLE ? (result == ERR_OK ? ERR_NO_MEMORY : result) : ERR_OK;
}

// Empties the used list one block at a time, whatever the reference count of a handle. No
// operation may therefore still be using a handle when this runs. The pool itself stays and can
// give out new handles.
void OpenSSLCertHandlesRelease() {
  if (s_hHandlePool == RTS_INVALID_HANDLE) return;
  for (;;) {
    X509_CERT_HANDLE* handle = nullptr;
    {
      // The lock covers only taking the block off the list. Once it is off, a lookup no longer
      // finds it, and the certificate is freed outside the lock.
      MemPoolScope lock(s_hHandlePool);
      handle = static_cast<X509_CERT_HANDLE*>(MemPoolGetFirstUsedBlock(s_hHandlePool, nullptr));
      if (handle != nullptr) MemPoolRemoveUsedBlock(handle);
    }
    if (handle == nullptr) return;
    OpenSSLCertStoreFree(handle->pCert);
    MemPoolPutBlock(handle);
  }
}

void OpenSSLCertHandlesDelete() {
  // The handles go first, as their certificates are library objects that must be freed through the
  // blocks pointing to them, before those blocks disappear with the pool.
  OpenSSLCertHandlesRelease();
  if (s_hHandlePool != RTS_INVALID_HANDLE) MemPoolDelete(s_hHandlePool, OPENSSL_COMPONENT_NAME);
  s_hHandlePool = RTS_INVALID_HANDLE;
}

// Takes over pCert in every case: a failure frees the certificate, so the caller must not touch it
// after an invalid result. The new handle starts with one reference, which belongs to the caller
// and is given up by X509CertClose.
RTS_HANDLE OpenSSLCertHandleNew(X509* pCert, RTS_I16 iTrustLevel, RTS_UI32 bHasPrivateKey, RTS_RESULT* pResult) {
  if (pCert == nullptr) return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  RTS_RESULT result = ERR_OK;
  auto* handle =
      s_hHandlePool != RTS_INVALID_HANDLE
          ? static_cast<X509_CERT_HANDLE*>(MemPoolGetBlock2(s_hHandlePool, 1, OPENSSL_COMPONENT_NAME, &result))
          : nullptr;
  if (handle == nullptr) {
    OpenSSLCertStoreFree(pCert);
    return CMUtlAnswer<RTS_HANDLE>(pResult, s_hHandlePool == RTS_INVALID_HANDLE ? ERR_NOT_INITIALISED : ERR_NO_MEMORY,
                                   RTS_INVALID_HANDLE);
  }
  // Computed once and kept in the handle, so that X509CertGetThumbprint only copies bytes. The
  // block is not yet in the used list, so on failure it goes straight back to the pool.
  if (!OpenSSLCertThumbprint(pCert, handle->abyThumbprint)) {
    OpenSSLCertStoreFree(pCert);
    MemPoolPutBlock(handle);
    return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  }
  handle->ulReferences = 1;
  handle->bHasPrivateKey = bHasPrivateKey ? 1 : 0;
  handle->iTrustLevel = iTrustLevel;
  handle->pCert = pCert;
  // Comes last, so that a lookup can only find a handle whose members are all set.
  MemPoolAddUsedBlock(handle);
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, handle);
}

X509_CERT_HANDLE* OpenSSLCertHandleAcquire(RTS_HANDLE hCert) {
  const RTS_HANDLE pool = s_hHandlePool;
  // The block is checked before anything in it is read, so a stale or foreign value gives null. A
  // successful check leaves the pool locked, which is why it is unlocked below: the count must
  // rise before another task can drop the last reference.
  if (pool == RTS_INVALID_HANDLE || !IsHandle(hCert) || MemPoolIsValidBlock(pool, hCert) != ERR_OK) return nullptr;
  auto* handle = static_cast<X509_CERT_HANDLE*>(hCert);
  handle->ulReferences++;
  MemPoolUnlock(pool);
  return handle;
}

// Counting down and leaving the used list happen under one lock, so no task can acquire a handle
// whose count has reached 0. Only the task that saw 0 goes on to free the certificate, outside the
// lock.
void OpenSSLCertHandleRelease(X509_CERT_HANDLE* pHandle) {
  if (pHandle == nullptr) return;
  bool last = false;
  {
    MemPoolScope lock(s_hHandlePool);
    last = --pHandle->ulReferences == 0;
    if (last) MemPoolRemoveUsedBlock(pHandle);
  }
  if (!last) return;
  OpenSSLCertStoreFree(pHandle->pCert);
  pHandle->pCert = nullptr;
  MemPoolPutBlock(pHandle);
}

// The trust level can change while other tasks hold the handle, so it is read and written
// atomically instead of under the pool lock.
RTS_I16 OpenSSLCertHandleLevel(const X509_CERT_HANDLE* pHandle) {
  return __atomic_load_n(&pHandle->iTrustLevel, __ATOMIC_ACQUIRE);
}

void OpenSSLCertHandleSetLevel(X509_CERT_HANDLE* pHandle, RTS_I16 iTrustLevel) {
  __atomic_store_n(&pHandle->iTrustLevel, iTrustLevel, __ATOMIC_RELEASE);
}

RTS_UI32 OpenSSLCertHandleHasKey(const X509_CERT_HANDLE* pHandle) {
  return __atomic_load_n(&pHandle->bHasPrivateKey, __ATOMIC_ACQUIRE);
}

// ---- Library certificates --------------------------------------------------------

X509* OpenSSLCertFromDer(const RTS_UI8* pbyDer, size_t nSize) {
  if (pbyDer == nullptr || nSize == 0 || nSize > LONG_MAX) return nullptr;
  X509* cert = X509_new_ex(OpenSSLLibContext(), nullptr);
  // The decoder moves the pointer it is given, so it works on a copy.
  const unsigned char* at = pbyDer;
  // A failed decoding frees the certificate and sets it to null.
  if (cert != nullptr && d2i_X509(&cert, &at, static_cast<long>(nSize)) == nullptr) cert = nullptr;
  // Filled once here, the cache is only read afterwards, by any task. A
  // certificate with an extension the library finds invalid is kept: its
  // verification fails.
  if (cert != nullptr) X509_check_purpose(cert, -1, 0);
  ERR_clear_error();
  return cert;
}

// The reference to an array fixes the buffer size at compile time. The digest length is compared
// as well, so a digest of another size is not accepted as a thumbprint.
bool OpenSSLCertThumbprint(X509* pCert, RTS_UI8 (&thumbprint)[X509_THUMBPRINT_SIZE]) {
  unsigned int length = 0;
  const EVP_MD* sha1 = OpenSSLCryptoSha1();
  const bool done =
      sha1 != nullptr && X509_digest(pCert, sha1, thumbprint, &length) == 1 && length == X509_THUMBPRINT_SIZE;
  ERR_clear_error();
  return done;
}

// Bit n of the extension becomes bit n of the result, counted from the lowest. Digital signature
// (bit 0) and certificate signing (bit 5) together give 0x21. This differs from the library's own
// KU_ masks, so the two must not be mixed. Without the extension the result is 0.
RTS_UI32 OpenSSLCertKeyUsage(X509* pCert) {
  auto* usage = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(pCert, NID_key_usage, nullptr, nullptr));
  ERR_clear_error();
  if (usage == nullptr) return 0;
  RTS_UI32 bits = 0;
  for (RTS_UI32 bit = 0; bit < X509_KEY_USAGE_BITS; bit++)
    if (ASN1_BIT_STRING_get_bit(usage, static_cast<int>(bit))) bits |= 1u << bit;
  ASN1_BIT_STRING_free(usage);
  return bits;
}

EXTENDED_KEY_USAGE* OpenSSLCertExtendedKeyUsage(X509* pCert) {
  auto* usages = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(pCert, NID_ext_key_usage, nullptr, nullptr));
  ERR_clear_error();
  return usages;
}

// Writes both outputs in every case, with 0 for a time that cannot be read, and returns true only
// if both were read. The results are seconds since 1970.
bool OpenSSLCertValidity(X509* pCert, RTS_I64* pllNotBefore, RTS_I64* pllNotAfter) {
  auto seconds = [](const ASN1_TIME* t, RTS_I64* out) {
    struct tm parts {};
    if (t == nullptr || ASN1_TIME_to_tm(t, &parts) != 1) {
      *out = 0;
      return false;
    }
    *out = static_cast<RTS_I64>(timegm(&parts));
    return true;
  };
  // Both calls are made before the results are combined; calling them within the && would leave
  // the second output unset when the first fails.
  const bool before = seconds(X509_get0_notBefore(pCert), pllNotBefore);
  const bool after = seconds(X509_get0_notAfter(pCert), pllNotAfter);
  ERR_clear_error();
  return before && after;
}

// Reads a flag that the library set when the extension cache was filled in OpenSSLCertFromDer. No
// signature is verified here.
bool OpenSSLCertIsSelfSigned(X509* pCert) { return (X509_get_extension_flags(pCert) & EXFLAG_SS) != 0; }

// Current time in whole seconds, to match OpenSSLCertValidity; 0 if the clock cannot be read.
RTS_I64 OpenSSLNow() {
  RTS_UI64 ms = 0;
  return SysTimeRtcHighResGet(&ms) == ERR_OK ? static_cast<RTS_I64>(ms / 1000u) : 0;
}

// ---- Object identifiers ------------------------------------------------------------

const RTS_UI8* OpenSSLOidBytes(const RtsOID* pOid) {
  return pOid->ulLength > RTS_OID_INLINE_SIZE ? pOid->encoding.pbyHeap : pOid->encoding.abyInline;
}

RTS_RESULT OpenSSLOidSet(RtsOID* pOid, const RTS_UI8* pbyEncoding, RTS_UI32 ulLength) {
  // The old content is overwritten, not freed: an identifier that owns a heap block must go
  // through ClearOid first. The source bytes must not lie within pOid either, as they would be
  // wiped before being copied.
  memset(pOid, 0, sizeof *pOid);
  if (ulLength > 0 && pbyEncoding == nullptr) return ERR_PARAMETER;
  if (ulLength > RTS_OID_INLINE_SIZE) {
    pOid->encoding.pbyHeap = static_cast<RTS_UI8*>(Allocate(ulLength));
    if (pOid->encoding.pbyHeap == nullptr) return ERR_NO_MEMORY;
    memcpy(pOid->encoding.pbyHeap, pbyEncoding, ulLength);
  } else if (ulLength > 0) {
    memcpy(pOid->encoding.abyInline, pbyEncoding, ulLength);
  }
  // Set last, so that a failed allocation leaves an empty identifier that can be cleared without
  // following a null pointer.
  pOid->ulLength = ulLength;
  return ERR_OK;
}

// Builds a library object from the stored bytes by putting a DER header in front and decoding the
// whole. The caller frees the object. Null stands for an empty or oversized identifier, for lack
// of memory and for bytes the library rejects.
ASN1_OBJECT* OpenSSLOidObject(const RtsOID* pOid) {
  const RTS_UI32 length = pOid->ulLength;
  if (length == 0 || length > OPENSSL_MAX_FILE_SIZE) return nullptr;
  // The DER form: the tag of an object identifier, the length, the bytes.
  RTS_UI8 header[6] = {V_ASN1_OBJECT};
  size_t headerSize = 1;
  if (length < 0x80) {
    header[headerSize++] = static_cast<RTS_UI8>(length);
  } else {
    // Lengths from 128 need the long form: one byte with the number of length bytes, then the
    // length with its highest byte first. A length of 200 gives 81 C8, and 300 gives 82 01 2C.
    // Three length bytes reach 0xFFFFFF, so the size limit above must stay within that.
    const size_t lengthBytes = length > 0xFFFF ? 3 : (length > 0xFF ? 2 : 1);
    header[headerSize++] = static_cast<RTS_UI8>(0x80 | lengthBytes);
    for (size_t i = lengthBytes; i-- > 0;) header[headerSize++] = static_cast<RTS_UI8>(length >> (8 * i));
  }
  auto* der = static_cast<RTS_UI8*>(Allocate(headerSize + length));
  if (der == nullptr) return nullptr;
  memcpy(der, header, headerSize);
  memcpy(der + headerSize, OpenSSLOidBytes(pOid), length);
  const unsigned char* at = der;
  ASN1_OBJECT* object = d2i_ASN1_OBJECT(nullptr, &at, static_cast<long>(headerSize + length));
  Free(der);
  ERR_clear_error();
  return object;
}

bool OpenSSLOidEqual(const RtsOID* pA, const RtsOID* pB) {
  // The lengths are compared first, so memcmp never reads past the shorter encoding.
  return pA->ulLength == pB->ulLength && memcmp(OpenSSLOidBytes(pA), OpenSSLOidBytes(pB), pA->ulLength) == 0;
}

// Makes a copy that shares no memory with the source and is released with X509CertInfoExit.
// Earlier content of pCopy is overwritten without being freed. After a failure the copy is all
// zero, its size included.
RTS_RESULT OpenSSLCertInfoCopy(X509_CERT_INFO* pCopy, const X509_CERT_INFO* pInfo) {
  memset(pCopy, 0, sizeof *pCopy);
  pCopy->ulSize = sizeof *pCopy;
  RTS_RESULT result = CopyName(&pCopy->issuer, pInfo->issuer);
  if (result == ERR_OK) result = CopyName(&pCopy->subject, pInfo->subject);
  if (result == ERR_OK) result = CopyAltNames(&pCopy->alternativeNames, pInfo->alternativeNames);
  if (result == ERR_OK) result = CopyOids(&pCopy->extendedKeyUsage, pInfo->extendedKeyUsage);
  if (result == ERR_OK)
    result = OpenSSLOidSet(&pCopy->signatureAlgorithm, OpenSSLOidBytes(&pInfo->signatureAlgorithm),
                           pInfo->signatureAlgorithm.ulLength);
  pCopy->ullNotBefore = pInfo->ullNotBefore;
  pCopy->ullNotAfter = pInfo->ullNotAfter;
  pCopy->ulKeyUsage = pInfo->ulKeyUsage;
  if (result != ERR_OK) X509CertInfoExit(pCopy);
  return result;
}

extern "C" {

RTS_HANDLE X509ParseCertificate(RtsByteString* pData, RTS_I16 iEncoding, RTS_RESULT* pResult) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "X509ParseCertificate") != ERR_OK)
    return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  if (pData == nullptr || pData->pByData == nullptr || pData->ulLength == 0 ||
      (iEncoding != X509_ENCODING_DER && iEncoding != X509_ENCODING_PEM))
    return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  X509* cert = nullptr;
  if (iEncoding == X509_ENCODING_DER) {
    cert = OpenSSLCertFromDer(pData->pByData, pData->ulLength);
  } else {
    // PEM text is only unpacked to DER here. The reader passes over blocks of other kinds and
    // takes the first certificate it finds; further certificates in the data are not read.
    std::unique_ptr<BIO, BioFree> bio(OpenSSLBioNewByteString(pData, nullptr, 0));
    unsigned char* der = nullptr;
    long length = 0;
    if (bio && PEM_bytes_read_bio(&der, &length, nullptr, PEM_STRING_X509, bio.get(), nullptr, nullptr) == 1)
      cert = OpenSSLCertFromDer(der, static_cast<size_t>(length));
    // The unpacked block belongs to this function whether or not the decoding worked; freeing null
    // is allowed.
    OPENSSL_free(der);
    ERR_clear_error();
  }
  if (cert == nullptr) return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  // A certificate parsed from data starts without a trust level and without a private key.
  return OpenSSLCertHandleNew(cert, X509_TRUST_LEVEL_NONE, 0, pResult);
}

RTS_RESULT X509CertClose(RTS_HANDLE hCert) {
  X509_CERT_HANDLE* handle = OpenSSLCertHandleAcquire(hCert);
  if (handle == nullptr) return ERR_INVALID_HANDLE;
  // The caller's reference, then the one just taken.
  {
    MemPoolScope lock(s_hHandlePool);
    // For a handle nobody else uses, the count goes 1, 2 on acquiring, 1 here and 0 in the release
    // below, which frees it. With one operation in progress it goes 2, 3, 2, 1, and the end of
    // that operation frees it.
    handle->ulReferences--;
  }
  OpenSSLCertHandleRelease(handle);
  return ERR_OK;
}

RTS_RESULT X509CertGetBinary(RTS_HANDLE hCert, RTS_I16 iEncoding, RtsByteString* pOut) {
  HandleUse use(hCert);
  if (!use) return ERR_INVALID_HANDLE;
  // A null buffer asks for the size only, and then length and capacity must be 0 too. The needed
  // size is returned in ulLength.
  if (pOut == nullptr || (pOut->pByData == nullptr && (pOut->ulLength != 0 || pOut->ulCapacity != 0)))
    return ERR_PARAMETER;
  if (iEncoding == X509_ENCODING_DER) {
    const int size = i2d_X509(use.cert(), nullptr);
    if (size <= 0) return ERR_FAILED;
    if (pOut->pByData == nullptr) {
      pOut->ulLength = static_cast<RTS_UI32>(size);
      return ERR_OK;
    }
    if (pOut->ulCapacity < static_cast<RTS_UI32>(size)) return ERR_BUFFERSIZE;
    // The encoder moves the pointer past what it wrote, so the caller's pByData is not passed
    // directly.
    unsigned char* at = pOut->pByData;
    if (i2d_X509(use.cert(), &at) != size) return ERR_FAILED;
    pOut->ulLength = static_cast<RTS_UI32>(size);
    return ERR_OK;
  }
  if (iEncoding != X509_ENCODING_PEM) return ERR_PARAMETER;
  // A counting write gives the size; the text is written only where it fits.
  auto write = [&](RtsByteString* pTarget) {
    std::unique_ptr<BIO, BioFree> bio(OpenSSLBioNewByteString(nullptr, pTarget, 0));
    const bool done = bio && PEM_write_bio_X509(bio.get(), use.cert()) == 1;
    ERR_clear_error();
    return done;
  };
  RtsByteString count{0, 0, nullptr, 0};
  if (!write(&count)) return ERR_FAILED;
  if (pOut->pByData == nullptr) {
    pOut->ulLength = count.ulLength;
    return ERR_OK;
  }
  if (pOut->ulCapacity < count.ulLength) return ERR_BUFFERSIZE;
  // The second write must give the length that was counted; otherwise the output is cleared, so
  // that no partial text is left for the caller.
  if (!write(pOut) || pOut->ulLength != count.ulLength) {
    CryptoClearOutput(pOut, nullptr);
    return ERR_FAILED;
  }
  return ERR_OK;
}

// The caller passes the record size it was built with. A mismatch is refused, since the lists
// would then be read and written at the wrong offsets.
RTS_RESULT X509CertInfoInit(X509_CERT_INFO* pInfo, RTS_UI32 ulSize) {
  if (pInfo == nullptr || ulSize != sizeof(X509_CERT_INFO)) return ERR_PARAMETER;
  memset(pInfo, 0, sizeof *pInfo);
  pInfo->ulSize = ulSize;
  return ERR_OK;
}

RTS_RESULT X509CertInfoExit(X509_CERT_INFO* pInfo) {
  if (pInfo == nullptr) return ERR_PARAMETER;
  FreeInfoLists(pInfo);
  // Clears the size as well, which FreeInfoLists keeps. X509CertGetContent therefore refuses the
  // record until X509CertInfoInit has been called again.
  memset(pInfo, 0, sizeof *pInfo);
  return ERR_OK;
}

RTS_RESULT X509CertGetContent(RTS_HANDLE hCert, X509_CERT_INFO* pInfo) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "X509CertGetContent") != ERR_OK) return ERR_FAILED;
  if (pInfo == nullptr || pInfo->ulSize != sizeof(X509_CERT_INFO)) return ERR_PARAMETER;
  HandleUse use(hCert);
  if (!use) return ERR_INVALID_HANDLE;
  const RTS_RESULT result = FillInfo(use.cert(), pInfo);
  // The size survives this cleanup, so the caller can use the same record for another attempt.
  if (result != ERR_OK) FreeInfoLists(pInfo);
  return result;
}

RTS_RESULT X509CertGetThumbprint(RTS_HANDLE hCert, RTS_UI32* pulAlgorithmId, RtsByteString* pOut) {
  HandleUse use(hCert);
  if (!use) return ERR_INVALID_HANDLE;
  if (pOut == nullptr) return ERR_PARAMETER;
  // A size query returns here, before the algorithm identifier is set; that output is written only
  // together with the thumbprint.
  if (pOut->pByData == nullptr) {
    pOut->ulLength = X509_THUMBPRINT_SIZE;
    return ERR_OK;
  }
  if (pOut->ulCapacity < X509_THUMBPRINT_SIZE) return ERR_BUFFERSIZE;
  memcpy(pOut->pByData, use.handle()->abyThumbprint, X509_THUMBPRINT_SIZE);
  pOut->ulLength = X509_THUMBPRINT_SIZE;
  if (pulAlgorithmId != nullptr) *pulAlgorithmId = CRYPTO_ID_SHA1;
  return ERR_OK;
}

RTS_RESULT X509CertGetPublicKey(RTS_HANDLE hCert, RtsCryptoKey* pKey) {
  HandleUse use(hCert);
  if (!use) return ERR_INVALID_HANDLE;
  if (pKey == nullptr) return ERR_PARAMETER;
  // This call returns a reference of its own, so the key does not depend on the certificate handle
  // staying open.
  EVP_PKEY* key = X509_get_pubkey(use.cert());
  ERR_clear_error();
  if (key == nullptr) return ERR_FAILED;
  return CryptoKeyAdd(key, CRYPTO_KEY_KIND_PUBLIC_ONLY, 0, pKey);
}

// The certificate leads to its private key through an identifier computed from its public key. The
// store handle is only checked for validity. pKey is written on success alone, so a caller's
// structure is unchanged after an error.
RTS_RESULT X509CertGetPrivateKey(RTS_HANDLE hStore, RTS_HANDLE hCert, RtsCryptoKey* pKey) {
  if (OpenSSLCertStoreCheckHandle(hStore) != ERR_OK) return ERR_INVALID_HANDLE;
  HandleUse use(hCert);
  if (!use) return ERR_INVALID_HANDLE;
  if (pKey == nullptr) return ERR_PARAMETER;
  if (!OpenSSLCertHandleHasKey(use.handle())) return ERR_FAILED;
  RTS_UI8 id[CRYPTO_KEY_ID_SIZE];
  // Borrowed from the certificate, so it must not be freed here; the reference held by use keeps
  // it alive.
  EVP_PKEY* publicKey = X509_get0_pubkey(use.cert());
  ERR_clear_error();
  if (publicKey == nullptr || !OpenSSLKeyIdentifier(publicKey, id)) return ERR_FAILED;
  RtsByteString keyId{CRYPTO_KEY_ID_SIZE, CRYPTO_KEY_ID_SIZE, id, 0};
  RtsCryptoKey key{};
  const RTS_RESULT result = CryptoLoadPrivateKey(keyId, &key);
  if (result != ERR_OK) return result;
  CRYPTO_KEY_ENTRY* entry = CryptoKeyAcquire(&key);
  // The loaded key is compared with the certificate's public key, so a key filed under the wrong
  // identifier is not handed out. The entry is released on both outcomes, and a key that does not
  // match is closed again.
  const bool matches = entry != nullptr && X509_check_private_key(use.cert(), CryptoKeyObject(entry)) == 1;
  CryptoKeyRelease(entry);
  ERR_clear_error();
  if (!matches) {
    CryptoKeyExit(&key);
    return ERR_FAILED;
  }
  *pKey = key;
  return ERR_OK;
}

RTS_RESULT X509CertKeyClose(RtsCryptoKey* pKey) { return pKey == nullptr ? ERR_PARAMETER : CryptoKeyExit(pKey); }

RTS_UI32 X509CertCompare(RTS_HANDLE hCert1, RTS_HANDLE hCert2) {
  HandleUse a(hCert1), b(hCert2);
  // An invalid handle gives 0, so two invalid handles do not count as equal.
  return a && b && X509_cmp(a.cert(), b.cert()) == 0 ? 1 : 0;
}

RTS_BOOL X509CertIsDateValid(RTS_HANDLE hCert, RTS_RESULT* pResult) {
  HandleUse use(hCert);
  if (!use) return CMUtlAnswer<RTS_BOOL>(pResult, ERR_PARAMETER, 0);
  RTS_I64 notBefore = 0, notAfter = 0;
  const RTS_I64 now = OpenSSLNow();
  const bool valid = OpenSSLCertValidity(use.cert(), &notBefore, &notAfter) && notBefore < now && now < notAfter;
  return CMUtlAnswer<RTS_BOOL>(pResult, ERR_OK, valid ? 1 : 0);
}

RTS_BOOL X509CertIsSelfSigned(RTS_HANDLE hCert, RTS_RESULT* pResult) {
  HandleUse use(hCert);
  if (!use) return CMUtlAnswer<RTS_BOOL>(pResult, ERR_PARAMETER, 0);
  return CMUtlAnswer<RTS_BOOL>(pResult, ERR_OK, OpenSSLCertIsSelfSigned(use.cert()) ? 1 : 0);
}

RTS_BOOL X509CertIsAuthority(RTS_HANDLE hCert, RTS_I32* piPathLength, RTS_RESULT* pResult) {
  HandleUse use(hCert);
  if (!use) return CMUtlAnswer<RTS_BOOL>(pResult, ERR_PARAMETER, 0);
  const bool authority = X509_check_ca(use.cert()) != 0;
  if (piPathLength != nullptr) {
    // The library answers -1 where the certificate sets no path length. Larger values are limited
    // to INT32_MAX because long may be wider than the output.
    const long length = X509_get_pathlen(use.cert());
    *piPathLength = length > INT32_MAX ? INT32_MAX : static_cast<RTS_I32>(length);
  }
  return CMUtlAnswer<RTS_BOOL>(pResult, ERR_OK, authority ? 1 : 0);
}

RTS_BOOL X509CertHasKeyUsage(RTS_HANDLE hCert, RTS_UI32 ulKeyUsage, RTS_RESULT* pResult) {
  HandleUse use(hCert);
  if (!use) return CMUtlAnswer<RTS_BOOL>(pResult, ERR_PARAMETER, 0);
  // All requested bits must be present: a certificate with 0x21 passes for 0x01 and for 0x21, but
  // not for 0x03. A request of 0 is true for any valid handle, and a certificate without the
  // extension fails any other request.
  return CMUtlAnswer<RTS_BOOL>(pResult, ERR_OK, (OpenSSLCertKeyUsage(use.cert()) & ulKeyUsage) == ulKeyUsage);
}

// True if each requested identifier is found in the certificate's list, in any order. A count of 0
// is true without looking at pOids, and a missing extension counts as an empty list.
RTS_BOOL X509CertHasExtendedKeyUsage(RTS_HANDLE hCert, RTS_UI32 ulCount, const RtsOID* pOids, RTS_RESULT* pResult) {
  HandleUse use(hCert);
  if (!use || (ulCount > 0 && pOids == nullptr)) return CMUtlAnswer<RTS_BOOL>(pResult, ERR_PARAMETER, 0);
  EXTENDED_KEY_USAGE* usages = OpenSSLCertExtendedKeyUsage(use.cert());
  const RTS_UI32 have = usages != nullptr ? static_cast<RTS_UI32>(sk_ASN1_OBJECT_num(usages)) : 0;
  bool all = have >= ulCount;
  for (RTS_UI32 i = 0; all && i < ulCount; i++) {
    bool found = false;
    for (RTS_UI32 j = 0; !found && j < have; j++) {
      const ASN1_OBJECT* object = sk_ASN1_OBJECT_value(usages, static_cast<int>(j));
      // The encodings are compared directly, so no library object has to be built for each
      // requested identifier. The length test comes first and keeps memcmp within both buffers.
      found = static_cast<RTS_UI32>(OBJ_length(object)) == pOids[i].ulLength &&
              memcmp(OBJ_get0_data(object), OpenSSLOidBytes(&pOids[i]), pOids[i].ulLength) == 0;
    }
    all = found;
  }
  EXTENDED_KEY_USAGE_free(usages);
  return CMUtlAnswer<RTS_BOOL>(pResult, ERR_OK, all ? 1 : 0);
}

RTS_BOOL X509CertCheckHost(RTS_HANDLE hCert, const char* pszHost, RTS_UI32 ulFlags, RTS_RESULT* pResult) {
  HandleUse use(hCert);
  if (!use || pszHost == nullptr) return CMUtlAnswer<RTS_BOOL>(pResult, ERR_PARAMETER, 0);
  const bool matches =
      X509_check_host(use.cert(), pszHost, strlen(pszHost), ulFlags & X509_CHECK_HOST_FLAGS, nullptr) == 1;
  ERR_clear_error();
  return CMUtlAnswer<RTS_BOOL>(pResult, ERR_OK, matches ? 1 : 0);
}

RTS_BOOL X509CertCheckIp(RTS_HANDLE hCert, const RTS_UI8* pbyIpv4, RTS_UI32 ulFlags, RTS_RESULT* pResult) {
  HandleUse use(hCert);
  if (!use || pbyIpv4 == nullptr) return CMUtlAnswer<RTS_BOOL>(pResult, ERR_PARAMETER, 0);
  const bool matches = X509_check_ip(use.cert(), pbyIpv4, 4, ulFlags & X509_CHECK_IP_FLAGS) == 1;
  ERR_clear_error();
  return CMUtlAnswer<RTS_BOOL>(pResult, ERR_OK, matches ? 1 : 0);
}

RTS_RESULT RtsOIDCreate(const char* pszDotted, RtsOID* pOid) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING_OR_SHUT_DOWN, "RtsOIDCreate") != ERR_OK) return ERR_FAILED;
  // The form is checked first because the library is more lenient and also takes spaces between
  // the numbers.
  if (pszDotted == nullptr || pOid == nullptr || !IsDottedNumbers(pszDotted)) return ERR_PARAMETER;
  // Numbers only: the library reads no names here.
  ASN1_OBJECT* object = OBJ_txt2obj(pszDotted, 1);
  ERR_clear_error();
  // Text of the right form can still be no identifier: 3.1 is rejected by the library, as the
  // first number may only be 0, 1 or 2.
  if (object == nullptr) return ERR_PARAMETER;
  const RTS_RESULT result = OidOfObject(pOid, object);
  ASN1_OBJECT_free(object);
  return result;
}

RTS_RESULT RtsOIDGetId(const RtsOID* pOid, RtsByteString* pText) { return OidText(pOid, pText, false); }

RTS_RESULT RtsOIDGetName(const RtsOID* pOid, RtsByteString* pText) { return OidText(pOid, pText, true); }

// Frees the heap block of a long identifier and leaves an empty one, so that clearing it again
// does nothing.
RTS_RESULT RtsOIDClear(RtsOID* pOid) {
  if (pOid == nullptr) return ERR_PARAMETER;
  ClearOid(pOid);
  return ERR_OK;
}

}  // extern "C"
