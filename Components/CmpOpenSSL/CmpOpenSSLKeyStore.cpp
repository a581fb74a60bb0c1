// The key store on the device: private keys DER-encoded, one file per key in
// CRYPTO_KEY_STORE_FOLDER or, when exportable, in
// CRYPTO_KEY_STORE_EXPORTABLE_FOLDER, named by the key identifier. The files
// and their folders are the runtime's alone; a key file is written under a
// temporary name and put in place in one step, so that the final name holds
// a whole key or none.
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "CMUtils.h"
#include "CmpOpenSSLInternal.h"
#include "SysDir.h"
#include "SysFile.h"
#include "SysMem.h"

namespace {

// The identifier's text: two digits per byte.
constexpr RTS_UI32 kKeyIdTextSize = 2 * 64 + 1;

// The key's file name in the folder: "%s%s.key" of folder and identifier text.
bool KeyFileName(const char* pszFolder, const RTS_UI8* pbyId, RTS_UI32 ulIdLength, char (&name)[SYSFILE_PATH_SIZE]) {
  char text[kKeyIdTextSize];
  if (ulIdLength * 2 + 1 > sizeof text) return false;
  for (RTS_UI32 i = 0; i < ulIdLength; i++) CMUtlsnprintf(text + 2 * i, 3, "%02x", pbyId[i]);
  text[2 * ulIdLength] = 0;
  return CMUtlsnprintf(name, sizeof name, "%s%s" CRYPTO_KEY_FILE_EXTENSION, pszFolder, text) == ERR_OK;
}

// The key file of the identifier: the first folder that holds it (a file of
// size 0 counts as missing), whether that is the exportable one.
bool FindKeyFile(const RtsByteString& keyId, char (&name)[SYSFILE_PATH_SIZE], bool* pbExportable) {
  const char* folders[] = {CRYPTO_KEY_STORE_FOLDER, CRYPTO_KEY_STORE_EXPORTABLE_FOLDER};
  for (size_t i = 0; i < sizeof folders / sizeof folders[0]; i++) {
    if (!KeyFileName(folders[i], keyId.pByData, keyId.ulLength, name)) return false;
    RTS_RESULT result = ERR_FAILED;
    if (SysFileGetSize(name, &result) > 0 && result == ERR_OK) {
      *pbExportable = i == 1;
      return true;
    }
  }
  return false;
}

RTS_RESULT StoreKey(const RtsCryptoKey& key, RtsByteString* pKeyId) {
  CRYPTO_KEY_ENTRY* entry = CryptoKeyAcquire(&key);
  if (entry == nullptr) return ERR_PARAMETER;
  RTS_RESULT result = ERR_OK;
  RTS_UI8 id[CRYPTO_KEY_ID_SIZE];
  char name[SYSFILE_PATH_SIZE];
  unsigned char* der = nullptr;
  int length = 0;
  if (CryptoKeyKind(entry) != CRYPTO_KEY_KIND_PAIR) {
    result = ERR_UNAVAILABLE;
  } else if (!OpenSSLKeyIdentifier(CryptoKeyObject(entry), id)) {
    result = ERR_FAILED;
  } else {
    memcpy(pKeyId->pByData, id, sizeof id);
    pKeyId->ulLength = sizeof id;
    const bool exportable = (CryptoKeyFlags(entry) & CRYPTO_KEY_FLAG_EXPORTABLE) != 0;
    length = i2d_PrivateKey(CryptoKeyObject(entry), &der);
    if (length <= 0 ||
        !KeyFileName(exportable ? CRYPTO_KEY_STORE_EXPORTABLE_FOLDER : CRYPTO_KEY_STORE_FOLDER, id, sizeof id, name))
      result = ERR_FAILED;
    else result = OpenSSLWriteFile(name, der, static_cast<RTS_UI32>(length), AM_FLAG_PRIVATE);
  }
  if (der != nullptr) OPENSSL_clear_free(der, static_cast<size_t>(length));
  ERR_clear_error();
  CryptoKeyRelease(entry);
  return result;
}

}  // namespace

bool OpenSSLKeyIdentifier(EVP_PKEY* pObject, RTS_UI8 (&id)[CRYPTO_KEY_ID_SIZE]) {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(pObject, &der);
  unsigned int size = 0;
  const bool done = length > 0 && OpenSSLCryptoSha1() != nullptr &&
                    EVP_Digest(der, static_cast<size_t>(length), id, &size, OpenSSLCryptoSha1(), nullptr) == 1 &&
                    size == CRYPTO_KEY_ID_SIZE;
  OPENSSL_free(der);
  return done;
}

RTS_RESULT CryptoKeyStoreInit2() {
  SysDirCreate2(CRYPTO_KEY_STORE_FOLDER, 1);
  SysDirCreate2(CRYPTO_KEY_STORE_EXPORTABLE_FOLDER, 1);
  return ERR_OK;
}

extern "C" {

RTS_RESULT CryptoStorePrivateKey(RtsCryptoKey key, RtsByteString* pKeyId) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "CryptoStorePrivateKey") != ERR_OK) return ERR_FAILED;
  if (pKeyId == nullptr || pKeyId->pByData == nullptr || pKeyId->ulLength != 0 ||
      pKeyId->ulCapacity < CRYPTO_KEY_ID_SIZE)
    return ERR_PARAMETER;
  const RTS_RESULT result = StoreKey(key, pKeyId);
  if (result != ERR_OK) CryptoRtsByteStringExit(pKeyId);
  return result;
}

RTS_RESULT CryptoLoadPrivateKey(RtsByteString keyId, RtsCryptoKey* pKey) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "CryptoLoadPrivateKey") != ERR_OK) return ERR_FAILED;
  if (keyId.pByData == nullptr || keyId.ulLength == 0 || pKey == nullptr) return ERR_PARAMETER;
  char name[SYSFILE_PATH_SIZE];
  bool exportable = false;
  if (keyId.ulLength > CRYPTO_KEY_ID_MAX_SIZE || !FindKeyFile(keyId, name, &exportable)) return ERR_NO_OBJECT;
  RTS_UI32 size = 0;
  RTS_UI8* der = OpenSSLReadFile(name, OPENSSL_MAX_FILE_SIZE, &size);
  if (der == nullptr) return ERR_FAILED;
  const unsigned char* at = der;
  EVP_PKEY* object = d2i_AutoPrivateKey_ex(nullptr, &at, static_cast<long>(size), OpenSSLLibContext(), nullptr);
  OpenSSLFreeFileData(der, size);
  ERR_clear_error();
  if (object == nullptr) return ERR_FAILED;
  return CryptoKeyAdd(object, CRYPTO_KEY_KIND_PAIR, exportable ? CRYPTO_KEY_FLAG_EXPORTABLE : 0, pKey) == ERR_OK
             ? ERR_OK
             : ERR_FAILED;
}

RTS_RESULT CryptoDeletePrivateKey(RtsByteString keyId) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "CryptoDeletePrivateKey") != ERR_OK) return ERR_FAILED;
  if (keyId.pByData == nullptr || keyId.ulLength == 0) return ERR_PARAMETER;
  char name[SYSFILE_PATH_SIZE];
  bool exportable = false;
  if (keyId.ulLength > CRYPTO_KEY_ID_MAX_SIZE || !FindKeyFile(keyId, name, &exportable)) return ERR_NO_OBJECT;
  return SysFileDelete(name);
}

}  // extern "C"
