// TLS contexts: the library context with the role and version of a method
// code, the own certificate and key, the cipher list, the Diffie-Hellman
// parameters and the peer verification; made from the files of a
// configuration namespace or from a store certificate, whose contexts
// verify their peers through the certificate store. Also the policy and
// the generation of the Diffie-Hellman parameters of TLS_DH_PARAMS_FILE.
//
// The library's DH object and DH_check are deprecated in the 3.0 series:
// parameters are library keys (EVP_PKEY of type "DH" or "DHX"), and their
// check is EVP_PKEY_param_check, whose full check of DH domain parameters is
// DH_check with the same verdict.
#include <string.h>

#include <memory>
#include <string>

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/pem.h>

#include "CMUtils.h"
#include "CmpMemPool.h"
#include "CmpOpenSSLInternal.h"
#include "CmpSecurityManager.h"
#include "CmpSettings.h"
#include "SysDir.h"
#include "SysExcept.h"
#include "SysFile.h"

namespace {

// Deleters for the smart pointers below, so that the many early returns in this code drop what
// they hold. The certificate, key and context deleters each give back one reference: an object to
// which a library context holds a reference of its own lives on after its holder here is gone.
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;

// The first column is the identifier that OpenSSLTlsInitTasks compares with; the default given at
// registration is spelled as in the third.
const SECMAN_SETTING_VALUE kDhGenerateValues[] = {
    {TLS_DH_GENERATE_ON_STARTUP, 0, "ON_STARTUP", "Create Diffie-Hellman parameters on startup"},
    {TLS_DH_GENERATE_ON_REQUEST, 0, "ON_REQUEST", "Create Diffie-Hellman parameters only on request"},
};
// Set by OpenSSLTlsInit3 and reset by OpenSSLTlsExit3. While it is RTS_INVALID_HANDLE,
// OpenSSLTlsInitTasks queues no generation.
RTS_HANDLE s_hDhSetting = RTS_INVALID_HANDLE;

bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

// The role and the version bound of a method code.
struct Method {
  // False for a code outside the table; the other two fields then carry no meaning, and
  // BuildContext refuses the code before it reads them.
  bool known;
  bool server;
  int version;  // 0: no bound
};

// A code with a version pins the context to that one version, because BuildContext sets it as
// minimum and as maximum: TLS_METHOD_SERVER_TLS12 gives {true, true, TLS1_2_VERSION}, and such a
// context negotiates TLS 1.2 or nothing. The two ANY codes give 0 and leave the library's own
// range untouched.
Method MethodOf(RTS_UI32 ulMethod) {
  switch (ulMethod) {
    case TLS_METHOD_CLIENT_SSL3:
      return {true, false, SSL3_VERSION};
    case TLS_METHOD_CLIENT_ANY:
      return {true, false, 0};
    case TLS_METHOD_CLIENT_TLS11:
      return {true, false, TLS1_1_VERSION};
    case TLS_METHOD_CLIENT_TLS12:
      return {true, false, TLS1_2_VERSION};
    case TLS_METHOD_CLIENT_TLS13:
      return {true, false, TLS1_3_VERSION};
    case TLS_METHOD_SERVER_SSL3:
      return {true, true, SSL3_VERSION};
    case TLS_METHOD_SERVER_ANY:
      return {true, true, 0};
    case TLS_METHOD_SERVER_TLS11:
      return {true, true, TLS1_1_VERSION};
    case TLS_METHOD_SERVER_TLS12:
      return {true, true, TLS1_2_VERSION};
    case TLS_METHOD_SERVER_TLS13:
      return {true, true, TLS1_3_VERSION};
    default:
      return {false, false, 0};
  }
}

// The verify mode with TLS_VERIFY_DEFAULT resolved by the role.
RTS_I32 ResolveVerifyMode(RTS_I32 iVerifyMode, bool bServer) {
  // By default a client verifies its server, while a server does not ask its clients for a
  // certificate. Other values pass through unchanged, including unusable ones, which BuildContext
  // rejects.
  if (iVerifyMode == TLS_VERIFY_DEFAULT) return bServer ? TLS_VERIFY_NONE : TLS_VERIFY_PEER;
  return iVerifyMode;
}

// Expects a mode that ResolveVerifyMode has already resolved. When both bits are set,
// TLS_VERIFY_NONE wins, just as in the last branch of BuildContext. The two must agree: otherwise
// a verifying context would be left without its trust material, or folders would be demanded that
// the context does not use.
bool VerifiesPeer(RTS_I32 iResolved) { return (iResolved & TLS_VERIFY_NONE) == 0 && (iResolved & TLS_VERIFY_PEER); }

// What a context is built of.
struct ContextParts {
  // The pointers here are borrowed. The caller keeps them valid until BuildContext returns and
  // frees its own references afterwards; the library context holds references of its own to what
  // it was given.
  X509* pCert = nullptr;
  EVP_PKEY* pKey = nullptr;
  EVP_PKEY* pDh = nullptr;
  RTS_UI32 ulMethod = TLS_METHOD_SERVER_TLS12;
  const char* pszCipherList = nullptr;
  RTS_I32 iVerifyMode = TLS_VERIFY_DEFAULT;
  const char* pszName = "";  // the namespace, or what stands for it, in the mismatch message
};

// The library context of the parts: ERR_OK, ERR_PARAMETER for a verify mode
// that selects no verification setting, ERR_FAILED otherwise (logged).
RTS_RESULT BuildContext(const ContextParts& parts, SSL_CTX** ppCtx) {
  *ppCtx = nullptr;
  // Settings are applied to a context held by a smart pointer and handed out at the very end, so
  // each failure on the way frees the half-built object and leaves *ppCtx null.
  const Method method = MethodOf(parts.ulMethod);
  if (!method.known) {
    OpenSSLLog(LOG_ERROR, ERR_FAILED, "TlsCreateContext: An unsupported version of TLS was set.");
    return ERR_FAILED;
  }
  // A client may go without a certificate of its own. A server may not, and it is refused here
  // before anything is allocated.
  if (method.server && (parts.pCert == nullptr || parts.pKey == nullptr)) return ERR_FAILED;
  // A mode that neither waives nor asks for the verification would verify
  // nothing without saying so.
  const RTS_I32 mode = ResolveVerifyMode(parts.iVerifyMode, method.server);
  // Example: a mode holding just TLS_VERIFY_CLIENT_ONCE has neither of the two deciding bits and
  // ends here with ERR_PARAMETER, whereas the same bit together with TLS_VERIFY_PEER goes on.
  if ((mode & (TLS_VERIFY_NONE | TLS_VERIFY_PEER)) == 0) {
    OpenSSLLog(LOG_ERROR, ERR_PARAMETER, "TlsCreateContext: Invalid verify mode set.");
    return ERR_PARAMETER;
  }
  // Created in the component's own library context, so that its algorithms and its random
  // generator serve the connections, not those of the process-wide default context.
  Ctx ctx(SSL_CTX_new_ex(OpenSSLLibContext(), nullptr, method.server ? TLS_server_method() : TLS_client_method()));
  if (!ctx) {
    ERR_clear_error();
    return ERR_FAILED;
  }
  // Both bounds get the same value, which narrows the range to one version. A version the library
  // refuses is reported with the same text as an unknown method code. For 0 neither bound is set.
  if (method.version != 0 && (SSL_CTX_set_min_proto_version(ctx.get(), method.version) != 1 ||
                              SSL_CTX_set_max_proto_version(ctx.get(), method.version) != 1)) {
    ERR_clear_error();
    OpenSSLLog(LOG_ERROR, ERR_FAILED, "TlsCreateContext: An unsupported version of TLS was set.");
    return ERR_FAILED;
  }
  // Sessions are not kept in the library's cache, so the context gathers no session entries there
  // over its lifetime.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
  // Both parts or neither: a client with just one of them is built as if it had none. For a server
  // the check above has already made sure of both.
  if (parts.pCert != nullptr && parts.pKey != nullptr) {
    if (SSL_CTX_use_certificate(ctx.get(), parts.pCert) != 1) {
      ERR_clear_error();
      OpenSSLLog(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Failed to set certificate.");
      return ERR_FAILED;
    }
    // The library of the 3.0 series refuses a key that does not match the
    // certificate already when it is installed: the match is checked first,
    // so that a mismatch is reported as such.
    if (X509_check_private_key(parts.pCert, parts.pKey) != 1) {
      ERR_clear_error();
      OpenSSLLog(LOG_ERROR, ERR_FAILED,
                 "TlsCreateContext: Certificate and private key in namespace '%s' don't match each other.",
                 parts.pszName);
      return ERR_FAILED;
    }
    if (SSL_CTX_use_PrivateKey(ctx.get(), parts.pKey) != 1) {
      ERR_clear_error();
      OpenSSLLog(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Failed to set private key.");
      return ERR_FAILED;
    }
    // Asks the context itself about the pair now installed, after the earlier check has compared
    // the two separate objects.
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
      ERR_clear_error();
      OpenSSLLog(LOG_ERROR, ERR_FAILED,
                 "TlsCreateContext: Certificate and private key in namespace '%s' don't match each other.",
                 parts.pszName);
      return ERR_FAILED;
    }
  }
  // A null list selects the default. The library fails this call when the text yields no usable
  // cipher at all; single names it does not know are passed over. The list governs TLS 1.2 and
  // below, since the TLS 1.3 suites are configured separately in the library.
  if (SSL_CTX_set_cipher_list(ctx.get(), parts.pszCipherList ? parts.pszCipherList : TLS_DEFAULT_CIPHER_LIST) != 1) {
    ERR_clear_error();
    OpenSSLLog(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Invalid cipher list given.");
    return ERR_FAILED;
  }
  // The level is asked first, so that the walk over the list is spared when debug messages are not
  // logged.
  if (OpenSSLLogPasses(LOG_DEBUG)) {
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx.get());
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); i++)
      OpenSSLLog(LOG_DEBUG, ERR_OK, "TlsCreateContext: Cipher '%s'",
                 SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
  }
  // Lets the order of the server's list decide, not the client's. It has an effect on server
  // contexts alone.
  SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (parts.pDh != nullptr) {
    // The context takes over a reference of its own.
    if (EVP_PKEY_up_ref(parts.pDh) != 1) return ERR_FAILED;
    // On success the context owns the reference taken just above. On failure the ownership stays
    // here, so that extra reference has to be dropped by hand; the caller's own one is untouched
    // in both cases.
    if (SSL_CTX_set0_tmp_dh_pkey(ctx.get(), parts.pDh) != 1) {
      EVP_PKEY_free(parts.pDh);
      ERR_clear_error();
      OpenSSLLog(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Failed to set the Diffie-Hellman parameters.");
      return ERR_FAILED;
    }
  }
  // TLS_VERIFY_NONE is tested first and therefore overrides the other bits of the mode.
  if (mode & TLS_VERIFY_NONE) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  } else {
    int flags = SSL_VERIFY_PEER;
    // Matters on a server: without this flag, a client that answers the request with no
    // certificate is still let through, and just a certificate that was actually sent gets
    // verified.
    if (mode & TLS_VERIFY_FAIL_IF_NO_PEER_CERT) flags |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    if (mode & TLS_VERIFY_CLIENT_ONCE) flags |= SSL_VERIFY_CLIENT_ONCE;
    SSL_CTX_set_verify(ctx.get(), flags, nullptr);
  }
  // The error queue belongs to the thread and outlives this call. An entry left behind could make
  // SSL_get_error report a failure for a later, unrelated TLS operation on the same task.
  ERR_clear_error();
  *ppCtx = ctx.release();
  return ERR_OK;
}

// Saves the library context in the pool (taken over, freed when the pool is
// full): the record, or null.
TLS_CONTEXT* SaveContext(SSL_CTX* pCtx, void* pfCallback, RTS_UINTPTR ulArgument, RTS_UI32 bIec) {
  // Ownership of pCtx passes to this function on every path, so a caller must not free it after a
  // null result. That is why TlsCreateContext hands it over with release().
  const RTS_HANDLE pool = OpenSSLContextPool();
  RTS_RESULT result = ERR_OK;
  auto* context = pool != RTS_INVALID_HANDLE ? static_cast<TLS_CONTEXT*>(MemPoolGetBlock(pool, &result)) : nullptr;
  if (context == nullptr) {
    SSL_CTX_free(pCtx);
    return nullptr;
  }
  context->pSslCtx = pCtx;
  // No connection uses the record yet. StoreConnection raises the count, OpenSSLTlsRelease lowers
  // it, and TlsFreeContext refuses while it is above 0.
  context->ulUsageCount = 0;
  context->pfVerifyCallback = pfCallback;
  context->ulCallbackArgument = ulArgument;
  context->bIecCallback = bIec;
  MemPoolScope lock(pool);
  MemPoolAddUsedBlock(context);
  return context;
}

// --- Reading the files of a namespace through "SysFile" I/O objects

enum class ReadOutcome { Ok, CannotOpen, Invalid };

// Reads the PEM form, else the DER form after rewinding.
template <typename T, typename Pem, typename Der>
ReadOutcome ReadPemOrDer(const char* pszPath, T** ppOut, Pem pem, Der der) {
  *ppOut = nullptr;
  // CannotOpen and Invalid are kept apart because TlsCreateContext logs different messages for
  // them. With Ok the object in *ppOut belongs to the caller.
  Bio bio(BIO_new_sysfile(pszPath, AM_READ));
  if (!bio) return ReadOutcome::CannotOpen;
  *ppOut = pem(bio.get());
  if (*ppOut == nullptr) {
    // The PEM attempt has consumed input. Without the rewind, the DER reader would start in the
    // middle or at the end of the file and reject a good one.
    BIO_reset(bio.get());
    *ppOut = der(bio.get());
  }
  // A DER file leaves the errors of the failed PEM attempt in the queue even though the read as a
  // whole succeeded.
  ERR_clear_error();
  return *ppOut != nullptr ? ReadOutcome::Ok : ReadOutcome::Invalid;
}

ReadOutcome ReadCertificate(const char* pszPath, X509** ppCert) {
  return ReadPemOrDer(
      pszPath, ppCert, [](BIO* b) { return PEM_read_bio_X509(b, nullptr, nullptr, nullptr); },
      [](BIO* b) { return d2i_X509_bio(b, nullptr); });
}

// A private key is never asked a password for: an encrypted one does not load.
int NoPassword(char*, int, int, void*) { return -1; }

ReadOutcome ReadPrivateKey(const char* pszPath, EVP_PKEY** ppKey) {
  return ReadPemOrDer(
      pszPath, ppKey,
      [](BIO* b) { return PEM_read_bio_PrivateKey_ex(b, nullptr, NoPassword, nullptr, OpenSSLLibContext(), nullptr); },
      [](BIO* b) { return d2i_PrivateKey_ex_bio(b, nullptr, OpenSSLLibContext(), nullptr); });
}

// Diffie-Hellman parameters ("DH PARAMETERS" or "X9.42 DH PARAMETERS" in
// PEM, or DER) through the library's decoders.
EVP_PKEY* DecodeDh(BIO* b, const char* pszInput) {
  // The decoder writes its result through &out. Each round has to start with a null pointer, as
  // the library may otherwise take the object it points to as one to reuse.
  EVP_PKEY* out = nullptr;
  // The two key types cover the two parameter forms, "DH" the plain one and "DHX" the X9.42 one. A
  // decoder made for one type does not deliver the other, so the same input is tried twice.
  for (const char* type : {"DH", "DHX"}) {
    OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(
        &out, pszInput, nullptr, type, OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS, OpenSSLLibContext(), nullptr);
    const bool decoded = dctx != nullptr && OSSL_DECODER_from_bio(dctx, b) == 1;
    OSSL_DECODER_CTX_free(dctx);
    if (decoded && out != nullptr) return out;
    EVP_PKEY_free(out);
    out = nullptr;
    // Rewinds for the next type. After the last round it also leaves the input at its start for
    // the caller.
    BIO_reset(b);
  }
  return nullptr;
}

ReadOutcome ReadDhParameters(const char* pszPath, EVP_PKEY** ppDh) {
  return ReadPemOrDer(
      pszPath, ppDh, [](BIO* b) { return DecodeDh(b, "PEM"); }, [](BIO* b) { return DecodeDh(b, "DER"); });
}

// The library's full check of the parameters (DH_check's verdict).
bool DhParametersSafe(EVP_PKEY* pDh) {
  // The check runs in the component's library context. A context that cannot be created counts as
  // a failed check, so a lack of memory does not let parameters pass.
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(OpenSSLLibContext(), pDh, nullptr));
  const bool safe = ctx && EVP_PKEY_param_check(ctx.get()) == 1;
  ERR_clear_error();
  return safe;
}

// "<namespace>.<key>" with the namespace and the whole name cut to their
// lengths.
std::string NamespaceKey(const char* pszNamespace, const char* pszKey) {
  // Example: the namespace "web" and the key "x" give "web.x". The namespace is cut first, so a
  // long one still leaves the dot in place; the second cut then shortens the end of the key if the
  // whole is too long.
  std::string key(pszNamespace, strnlen(pszNamespace, TLS_NAMESPACE_MAX));
  key += '.';
  key += pszKey;
  if (key.size() > TLS_NAMESPACE_KEY_MAX) key.resize(TLS_NAMESPACE_KEY_MAX);
  return key;
}

// A string value of the section: ERR_OK when the key is there.
RTS_RESULT ReadString(const std::string& key, const char* pszDefault, char (&value)[TLS_CONFIG_VALUE_SIZE]) {
  // Just ERR_FAILED counts as a missing key; other results are treated as found. TlsCreateContext
  // relies on this to tell whether a namespace exists.
  RTS_I32 size = static_cast<RTS_I32>(sizeof value);
  return SettgGetStringValue(OPENSSL_COMPONENT_NAME, key.c_str(), value, &size, pszDefault, 0) == ERR_FAILED
             ? ERR_FAILED
             : ERR_OK;
}

RTS_I32 ReadInt(const std::string& key, RTS_I32 iDefault) {
  // Starts with the default, so the variable has a defined value even if the call leaves it alone.
  RTS_I32 value = iDefault;
  SettgGetIntValue(OPENSSL_COMPONENT_NAME, key.c_str(), &value, iDefault, 0);
  return value;
}

// Adds every file of the folder to the context's certificate store, read
// as the item (PEM, else DER); a file of neither form is logged and skipped.
// ERR_OK, or the listing's result when the folder cannot be opened.
template <typename Add>
RTS_RESULT LoadFolder(const std::string& folder, Add add) {
  // The folder must end in a slash, because the entry's name is appended to it directly.
  char entry[TLS_CONFIG_VALUE_SIZE];
  SYSDIR_INFO info{};
  RTS_RESULT result = ERR_OK;
  RTS_HANDLE dir = SysDirOpen(folder.c_str(), entry, sizeof entry, &info, &result);
  // A folder without entries is no failure: it simply adds nothing.
  if (result == ERR_NO_MORE_ENTRIES) return ERR_OK;
  if (dir == RTS_INVALID_HANDLE || result != ERR_OK) return result != ERR_OK ? result : ERR_FAILED;
  do {
    // In a do-while loop, continue jumps to the condition, which reads the next entry; skipping
    // here therefore moves on and does not repeat the same one. An entry reported with
    // ERR_BUFFERSIZE has no complete name to open, so it is passed over while the listing goes on.
    if (result != ERR_OK || (info.ulFlags & DF_DIRECTORY) != 0) continue;
    const std::string path = folder + entry;
    if (path.size() >= TLS_CONFIG_VALUE_SIZE) continue;
    if (!add(path.c_str()))
      OpenSSLLog(LOG_ERROR, ERR_FAILED, "TlsCreateContext: The certificate '%s' has an invalid format.", path.c_str());
  } while ((result = SysDirRead(dir, entry, sizeof entry, &info)) != ERR_NO_MORE_ENTRIES &&
           (result == ERR_OK || result == ERR_BUFFERSIZE));
  SysDirClose(dir);
  return ERR_OK;
}

RTS_RESULT LoadTrustMaterial(SSL_CTX* pCtx, const std::string& base) {
  // The store belongs to the library context and is borrowed here; it must not be freed.
  X509_STORE* store = SSL_CTX_get_cert_store(pCtx);
  const std::string trusted = base + "trusted/";
  RTS_RESULT result = LoadFolder(trusted, [store](const char* path) {
    X509* cert = nullptr;
    if (ReadCertificate(path, &cert) != ReadOutcome::Ok) return false;
    // The store takes a reference of its own, so the local one is dropped whether or not the
    // certificate was added.
    const bool added = X509_STORE_add_cert(store, cert) == 1;
    X509_free(cert);
    ERR_clear_error();
    return added;
  });
  if (result != ERR_OK) {
    OpenSSLLog(LOG_ERROR, result,
               "TlsCreateContext: The directory '%s' containing the trusted CAs could not be found or opend.",
               trusted.c_str());
    return result;
  }
  const std::string crls = base + "crl/";
  result = LoadFolder(crls, [store](const char* path) {
    X509_CRL* crl = nullptr;
    if (ReadPemOrDer(
            path, &crl, [](BIO* b) { return PEM_read_bio_X509_CRL(b, nullptr, nullptr, nullptr); },
            [](BIO* b) { return d2i_X509_CRL_bio(b, nullptr); }) != ReadOutcome::Ok)
      return false;
    const bool added = X509_STORE_add_crl(store, crl) == 1;
    X509_CRL_free(crl);
    ERR_clear_error();
    return added;
  });
  // The folder of the CRLs must exist even if it is empty; if it cannot be opened,
  // TlsCreateContext gives up the whole context.
  if (result != ERR_OK)
    OpenSSLLog(LOG_ERROR, result,
               "TlsCreateContext: The directory '%s' containing the CRLs could not be found or opend.", crls.c_str());
  return result;
}

// --- The chain verification of contexts made from store certificates

// The library's verification code of a store verdict, so that the
// connection reports the verdict again (X509_VERIFY_ISSUER_CRL_MISSING as
// the missing CRL).
int LibraryCodeOf(RTS_RESULT verdict) {
  // The first two verdicts are tested by name, ahead of the arithmetic on the ranges.
  if (verdict == X509_VERIFY_ISSUER_CRL_MISSING) return X509_V_ERR_UNABLE_TO_GET_CRL;
  if (verdict == X509_VERIFY_APPLICATION) return X509_V_ERR_APPLICATION_VERIFICATION;
  // The verdicts of this range are numbered one below the library's codes: X509_VERIFY_RESULT_BASE
  // + 1 becomes code 2, and the last one becomes X509_V_ERR_SUBTREE_MINMAX itself. The library's
  // next code is X509_V_ERR_APPLICATION_VERIFICATION, which has its own verdict above, so the
  // numbering resumes after it with the following range.
  if (verdict > X509_VERIFY_RESULT_BASE && verdict <= X509_VERIFY_RESULT_BASE + X509_V_ERR_SUBTREE_MINMAX - 1)
    return static_cast<int>(verdict - X509_VERIFY_RESULT_BASE + 1);
  // Four consecutive verdicts map onto four consecutive codes: 0x731 gives
  // X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE, 0x733 the code two above it.
  if (verdict >= 0x731u && verdict <= 0x734u)
    return X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE + static_cast<int>(verdict - 0x731u);
  return X509_V_ERR_UNSPECIFIED;
}

// The context's callback on the peer's certificate (a temporary handle)
// and the store's verdict: its answer.
RTS_RESULT CallCallback(const TLS_CONTEXT* pContext, X509* pLeaf, RTS_RESULT verdict) {
  // The callback gets a handle on a copy made through the DER form, not the object the library is
  // working with. The handle is closed as soon as the callback has answered, so the callback must
  // not keep it.
  unsigned char* der = nullptr;
  const int length = i2d_X509(pLeaf, &der);
  X509* copy = length > 0 ? OpenSSLCertFromDer(der, static_cast<size_t>(length)) : nullptr;
  OPENSSL_free(der);
  ERR_clear_error();
  RTS_RESULT result = ERR_OK;
  RTS_HANDLE hCert =
      copy != nullptr ? OpenSSLCertHandleNew(copy, X509_TRUST_LEVEL_NONE, 0, &result) : RTS_INVALID_HANDLE;
  // Without a handle the callback cannot be asked, and the peer is rejected instead of falling
  // back to the store's verdict.
  if (!IsHandle(hCert)) return X509_VERIFY_APPLICATION;
  RTS_RESULT answer = X509_VERIFY_APPLICATION;
  if (pContext->bIecCallback) {
    // The last member is the answer the IEC function writes. It is preset to a rejection, so a
    // function that returns without setting it accepts nothing.
    TLS_IEC_VERIFY_PARAMETER parameter{hCert, verdict, pContext->ulCallbackArgument, X509_VERIFY_APPLICATION};
    SYSEXCEPT_FRAME frame{};
    const RTS_RESULT called = SysExceptCallIecFuncWithParams(
        &frame, reinterpret_cast<RTS_VOID_FCTPTR>(pContext->pfVerifyCallback), &parameter, sizeof parameter);
    // IEC code that ended in an exception accepts nothing.
    answer = called == ERR_EXCEPTION ? X509_VERIFY_APPLICATION : parameter.result;
  } else {
    answer = reinterpret_cast<PF_TLS_VERIFY_CALLBACK>(pContext->pfVerifyCallback)(hCert, verdict,
                                                                                  pContext->ulCallbackArgument);
  }
  X509CertClose(hCert);
  return answer;
}

// Replaces the library's chain verification: the store's verdict (or the
// callback's) decides; a rejected certificate goes to the store's
// quarantine.
int VerifyChain(X509_STORE_CTX* ctx, void* pArgument) {
  // The library calls this in place of its own chain building, with the pool record given at
  // registration. Return 1 accepts the peer and 0 fails the handshake; the code set on ctx is what
  // SSL_get_verify_result yields later, from which MapOutcome derives the connection's result.
  const auto* context = static_cast<const TLS_CONTEXT*>(pArgument);
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  // A connection that waives the verification does not verify.
  if (ssl != nullptr && (SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) == 0) return 1;
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  if (leaf == nullptr) {
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  // The certificates the peer sent along are passed as untrusted: they may help to build the chain
  // but are no anchors.
  const RTS_RESULT verdict = OpenSSLCertStoreVerify(CMPID_CmpOpenSSL, X509_STORE_CTX_get0_untrusted(ctx), leaf, 0, 0);
  RTS_RESULT result = verdict;
  int code = LibraryCodeOf(verdict);
  // The callback has the last word in both directions: it can accept a certificate the store
  // rejected and refuse one the store accepted. After a refusal the code is the application's,
  // whatever the store had said.
  if (context->pfVerifyCallback != nullptr) {
    result = CallCallback(context, leaf, verdict);
    code = X509_V_ERR_APPLICATION_VERIFICATION;
  }
  if (result == ERR_OK) {
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
  }
  X509_STORE_CTX_set_error(ctx, code);
  OpenSSLCertStoreQuarantine(leaf);
  return 0;
}

RTS_HANDLE CreateFromCertificate(RTS_HANDLE hCert, RTS_UI32 ulMethod, const char* pszCipherList, RTS_I32 iVerifyMode,
                                 void* pfCallback, RTS_UINTPTR ulArgument, RTS_UI32 bIec, RTS_RESULT* pResult) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "TlsCreateContext2") != ERR_OK)
    return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  Cert cert;
  Pkey key;
  // Without a certificate handle, certificate and key stay empty. BuildContext then accepts client
  // methods and refuses server ones.
  if (IsHandle(hCert)) {
    X509_CERT_HANDLE* handle = OpenSSLCertHandleAcquire(hCert);
    if (handle == nullptr) return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
    // The extra reference keeps the certificate alive after the handle is released; the smart
    // pointer gives it back.
    X509_up_ref(handle->pCert);
    cert.reset(handle->pCert);
    OpenSSLCertHandleRelease(handle);
    RtsCryptoKey stored{};
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hStore = X509CertStoreOpen(CMPID_CmpOpenSSL, &result);
    if (result == ERR_OK) result = X509CertGetPrivateKey(hStore, hCert, &stored);
    if (IsHandle(hStore)) X509CertStoreClose(hStore);
    if (result != ERR_OK) {
      char subject[256] = "";
      X509_NAME_oneline(X509_get_subject_name(cert.get()), subject, sizeof subject);
      OpenSSLLog(LOG_ERROR, result, "TlsCreateContext2: Private key for certificate %s not available.", subject);
      return CMUtlAnswer<RTS_HANDLE>(pResult, result, RTS_INVALID_HANDLE);
    }
    CRYPTO_KEY_ENTRY* entry = CryptoKeyAcquire(&stored);
    // Same pattern as for the certificate: the library key gets a reference of its own before the
    // entry is released and the stored key handle is given up. A null entry or a failed reference
    // leaves key empty, which is reported below.
    if (entry != nullptr && EVP_PKEY_up_ref(CryptoKeyObject(entry)) == 1) key.reset(CryptoKeyObject(entry));
    CryptoKeyRelease(entry);
    CryptoKeyExit(&stored);
    if (!key) {
      char subject[256] = "";
      X509_NAME_oneline(X509_get_subject_name(cert.get()), subject, sizeof subject);
      OpenSSLLog(LOG_ERROR, ERR_FAILED, "TlsCreateContext2: Private key for certificate %s has wrong format.", subject);
      return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
    }
  }
  Pkey dh;
  {
    EVP_PKEY* read = nullptr;
    // The file is optional here, unlike in TlsCreateContext: if it cannot be opened, the context
    // is built without Diffie-Hellman parameters. Once it opens, it must hold the PEM form and
    // pass the check, or no context is made.
    Bio bio(BIO_new_sysfile(TLS_DH_PARAMS_FILE, AM_READ));
    if (bio) {
      read = DecodeDh(bio.get(), "PEM");
      dh.reset(read);
      if (!dh || !DhParametersSafe(dh.get())) {
        OpenSSLLog(LOG_ERROR, ERR_FAILED,
                   "TlsCreateContext2: The available Diffie-Hellman parameters are not safe. Creating a context is not "
                   "possible.");
        return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
      }
    }
  }
  ContextParts parts;
  parts.pCert = cert.get();
  parts.pKey = key.get();
  parts.pDh = dh.get();
  parts.ulMethod = ulMethod;
  parts.pszCipherList = pszCipherList;
  parts.iVerifyMode = iVerifyMode;
  parts.pszName = "certificate store";
  SSL_CTX* ctx = nullptr;
  RTS_RESULT result = BuildContext(parts, &ctx);
  if (result != ERR_OK) return CMUtlAnswer<RTS_HANDLE>(pResult, result, RTS_INVALID_HANDLE);
  TLS_CONTEXT* context = SaveContext(ctx, pfCallback, ulArgument, bIec);
  if (context == nullptr) {
    OpenSSLLog(LOG_ERROR, ERR_FAILED, "TlsCreateContext2: Failed to save context.");
    return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  }
  // Installed after saving, because the argument is the pool record, whose address is not known
  // earlier. VerifyChain reads the callback fields from it during handshakes, so the record has to
  // outlast them; the usage count checked by TlsFreeContext sees to that.
  SSL_CTX_set_cert_verify_callback(context->pSslCtx, VerifyChain, context);
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, context);
}

}  // namespace

// With a non-null result the context pool is left locked, and the caller must call MemPoolUnlock
// on it, as TlsBufferOpen and TlsFreeContext do. After null there is nothing to unlock.
TLS_CONTEXT* OpenSSLContextOf(RTS_HANDLE hContext) {
  const RTS_HANDLE pool = OpenSSLContextPool();
  if (pool == RTS_INVALID_HANDLE || !IsHandle(hContext) || MemPoolIsValidBlock(pool, hContext) != ERR_OK)
    return nullptr;
  return static_cast<TLS_CONTEXT*>(hContext);
}

RTS_RESULT OpenSSLTlsInit3() {
  RTS_RESULT result = ERR_OK;
  // A failed registration does not stop the start of the component: ERR_OK is returned regardless,
  // and generation on startup is then not available.
  s_hDhSetting = SecManRegisterSetting(CMPID_CmpOpenSSL, OPENSSL_SETTING_DH_GENERATE,
                                       OPENSSL_SETTING_DH_GENERATE_DESCRIPTION, "ON_REQUEST", kDhGenerateValues,
                                       sizeof kDhGenerateValues / sizeof kDhGenerateValues[0], &result);
  return ERR_OK;
}

RTS_RESULT OpenSSLTlsInitTasks() {
  RTS_RESULT result = ERR_FAILED;
  const SECMAN_SETTING_VALUE* value =
      s_hDhSetting != RTS_INVALID_HANDLE ? SecManGetSetting(s_hDhSetting, &result) : nullptr;
  if (value == nullptr || result != ERR_OK || value->ulValueId != TLS_DH_GENERATE_ON_STARTUP) return ERR_OK;
  EVP_PKEY* present = nullptr;
  // Reading the file decides, not its mere existence: one that cannot be decoded in either form is
  // generated anew, too.
  if (ReadDhParameters(TLS_DH_PARAMS_FILE, &present) == ReadOutcome::Ok) {
    EVP_PKEY_free(present);
    return ERR_OK;
  }
  // The search for a large safe prime can take long, so it is queued instead of holding up the
  // start.
  OpenSSLQueueDhGeneration(TLS_DH_PARAMS_BITS);
  return ERR_OK;
}

void OpenSSLTlsExit3() {
  // Resetting the handle afterwards makes a second call harmless.
  if (s_hDhSetting != RTS_INVALID_HANDLE) SecManUnregisterSetting(s_hDhSetting);
  s_hDhSetting = RTS_INVALID_HANDLE;
}

RTS_RESULT OpenSSLDhGenerate(RTS_UI32 ulBits) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(OpenSSLLibContext(), "DH", nullptr));
  // A safe prime with generator 2, as DH_generate_parameters_ex makes it;
  // the parameters are set by name (the type setter of the 3.0 series
  // fails on the "generator" type).
  char type[] = "generator";
  // The parameter list stores pointers to these variables, not their values, so they must live
  // until EVP_PKEY_CTX_set_params has been called. The bit count is copied to a size_t because the
  // list entry is constructed for that type.
  size_t primeBits = ulBits;
  int generator = 2;
  const OSSL_PARAM parameters[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_FFC_TYPE, type, 0),
                                   OSSL_PARAM_construct_size_t(OSSL_PKEY_PARAM_FFC_PBITS, &primeBits),
                                   OSSL_PARAM_construct_int(OSSL_PKEY_PARAM_DH_GENERATOR, &generator),
                                   OSSL_PARAM_construct_end()};
  EVP_PKEY* generated = nullptr;
  const bool made = ctx && EVP_PKEY_paramgen_init(ctx.get()) == 1 &&
                    EVP_PKEY_CTX_set_params(ctx.get(), parameters) == 1 &&
                    EVP_PKEY_paramgen(ctx.get(), &generated) == 1;
  // Takes ownership before the outcome is examined, so a partial result is freed on the failure
  // path as well.
  Pkey dh(generated);
  ERR_clear_error();
  if (!made || !dh) {
    OpenSSLLog(LOG_INFO, ERR_FAILED, "Diffie-Hellman parameter generation failed.");
    return ERR_FAILED;
  }
  RtsByteString count{0, 0, nullptr, 0};
  {
    // First of two passes: the target has no buffer, and the write serves to count the PEM text's
    // bytes in count.ulLength. A failure is turned into length 0, which skips the second pass and
    // ends in the write error below.
    Bio bio(OpenSSLBioNewByteString(nullptr, &count, 0));
    if (!bio || PEM_write_bio_Parameters(bio.get(), dh.get()) != 1) count.ulLength = 0;
  }
  std::string text(count.ulLength, '\0');
  RtsByteString out{0, count.ulLength, reinterpret_cast<RTS_UI8*>(text.data()), 0};
  bool written = false;
  if (count.ulLength > 0) {
    Bio bio(OpenSSLBioNewByteString(nullptr, &out, 0));
    // The second pass writes into a buffer of exactly the counted size. A differing length would
    // mean a cut or incomplete text, which must not reach the file.
    written = bio && PEM_write_bio_Parameters(bio.get(), dh.get()) == 1 && out.ulLength == count.ulLength;
  }
  ERR_clear_error();
  // The result is not examined: if the folder is missing afterwards, writing the file fails and is
  // logged.
  SysDirCreate2("$.pki$/own/tls/", 1);
  // Written without AM_FLAG_PRIVATE, which StoreKey uses for keys: Diffie-Hellman parameters are
  // public values.
  if (written && OpenSSLWriteFile(TLS_DH_PARAMS_FILE, out.pByData, out.ulLength, 0) == ERR_OK) {
    OpenSSLLog(LOG_INFO, ERR_OK, "Diffie-Hellman parameter generated successful.");
    return ERR_OK;
  }
  OpenSSLLog(LOG_ERROR, ERR_FAILED, "Diffie-Hellman parameters could not be written to '%s'.", TLS_DH_PARAMS_FILE);
  return ERR_FAILED;
}

extern "C" {

RTS_HANDLE TlsCreateContext(char* pszNamespace, RTS_RESULT* pResult) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "TlsCreateContext") != ERR_OK)
    return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  if (pszNamespace == nullptr) return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  const char* ns = pszNamespace;
  char certName[TLS_CONFIG_VALUE_SIZE], keyName[TLS_CONFIG_VALUE_SIZE], base[TLS_CONFIG_VALUE_SIZE];
  char dhName[TLS_CONFIG_VALUE_SIZE], cipherList[TLS_CONFIG_VALUE_SIZE];
  const bool hasCert = ReadString(NamespaceKey(ns, TLS_KEY_CERT), TLS_DEFAULT_CERT, certName) == ERR_OK;
  const bool hasKey = ReadString(NamespaceKey(ns, TLS_KEY_PRIVATE_KEY), TLS_DEFAULT_PRIVATE_KEY, keyName) == ERR_OK;
  // The namespace counts as missing when neither key is found; one of the two is enough to go on.
  if (!hasCert && !hasKey) {
    OpenSSLLog(LOG_DEBUG, ERR_PARAMETER, "TlsCreateContext: The given namespace '%s' was not found in config file.",
               ns);
    return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  }
  const RTS_UI32 method = static_cast<RTS_UI32>(ReadInt(NamespaceKey(ns, TLS_KEY_METHOD), TLS_METHOD_SERVER_TLS12));
  // This key carries no namespace prefix, so the base folder is shared by the namespaces. It has
  // to end in a slash, as the subfolders are appended directly.
  ReadString(TLS_KEY_CERT_STORE_BASE, TLS_DEFAULT_CERT_STORE_BASE, base);
  ReadString(NamespaceKey(ns, TLS_KEY_DH_PARAMS), TLS_DEFAULT_DH_PARAMS, dhName);
  const std::string certPath = std::string(base) + "cert/" + certName;
  const std::string keyPath = std::string(base) + "private/" + keyName;
  const std::string dhPath = std::string(base) + "private/" + dhName;
  X509* certRead = nullptr;
  EVP_PKEY* keyRead = nullptr;
  EVP_PKEY* dhRead = nullptr;
  bool failed = false;
  switch (ReadCertificate(certPath.c_str(), &certRead)) {
    case ReadOutcome::CannotOpen:
      OpenSSLLog(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Failed to read certificate '%s' in namespace: '%s'.",
                 certPath.c_str(), ns);
      failed = true;
      break;
    case ReadOutcome::Invalid:
      OpenSSLLog(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Invalid certfile type in namespace: '%s'.", ns);
      failed = true;
      break;
    default:
      break;
  }
  // The smart pointers take over the raw results between the steps, so that the common exit below
  // frees whatever was read before a failure. Each later step is skipped once one has failed,
  // which keeps the log to the first cause.
  Cert cert(certRead);
  if (!failed) {
    switch (ReadPrivateKey(keyPath.c_str(), &keyRead)) {
      case ReadOutcome::CannotOpen:
        OpenSSLLog(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Failed to read private key '%s'  in namespace: '%s'.",
                   keyPath.c_str(), ns);
        failed = true;
        break;
      case ReadOutcome::Invalid:
        OpenSSLLog(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Invalid private key type in namespace: '%s'.", ns);
        failed = true;
        break;
      default:
        break;
    }
  }
  Pkey key(keyRead);
  if (!failed) {
    // The parameters are required here for client methods as well; without a readable file no
    // context is made.
    switch (ReadDhParameters(dhPath.c_str(), &dhRead)) {
      case ReadOutcome::CannotOpen:
        OpenSSLLog(LOG_ERROR, ERR_FAILED,
                   "TlsCreateContext: Unpossible to open DiffieHellman parameters from file '%s'. Namespace: '%s'",
                   dhPath.c_str(), ns);
        failed = true;
        break;
      case ReadOutcome::Invalid:
        OpenSSLLog(LOG_ERROR, ERR_FAILED,
                   "TlsCreateContext: Unable to read DiffieHellman parameters from file '%s'. Namespace: '%s'",
                   dhPath.c_str(), ns);
        failed = true;
        break;
      default:
        break;
    }
  }
  Pkey dh(dhRead);
  if (failed) return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  ReadString(NamespaceKey(ns, TLS_KEY_CIPHER_LIST), TLS_DEFAULT_CIPHER_LIST, cipherList);
  const RTS_I32 verifyMode = ReadInt(NamespaceKey(ns, TLS_KEY_VERIFY_MODE), TLS_VERIFY_DEFAULT);
  ContextParts parts;
  parts.pCert = cert.get();
  parts.pKey = key.get();
  parts.pDh = dh.get();
  parts.ulMethod = method;
  parts.pszCipherList = cipherList;
  parts.iVerifyMode = verifyMode;
  parts.pszName = ns;
  SSL_CTX* built = nullptr;
  RTS_RESULT result = BuildContext(parts, &built);
  // Holds the context until it is saved, so that a failure to load the trust material frees it.
  Ctx ctx(built);
  if (result != ERR_OK || !ctx) {
    OpenSSLLog(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Creating the TLS context for namespace '%s' failed.", ns);
    return CMUtlAnswer<RTS_HANDLE>(pResult, result != ERR_OK ? result : ERR_FAILED, RTS_INVALID_HANDLE);
  }
  // Resolved in the same way as inside BuildContext. Example: a server with TLS_VERIFY_DEFAULT
  // resolves to TLS_VERIFY_NONE and needs no trusted or crl folder, while a client with the same
  // setting fails without them.
  if (VerifiesPeer(ResolveVerifyMode(verifyMode, MethodOf(method).server))) {
    result = LoadTrustMaterial(ctx.get(), base);
    if (result != ERR_OK) return CMUtlAnswer<RTS_HANDLE>(pResult, result, RTS_INVALID_HANDLE);
  }
  // No callback is stored and VerifyChain is not installed: these contexts use the library's own
  // chain verification over the store filled above.
  TLS_CONTEXT* context = SaveContext(ctx.release(), nullptr, 0, 0);
  if (context == nullptr) {
    OpenSSLLog(LOG_ERROR, ERR_FAILED, "TlsCreateContext: Failed to save context in namespace '%s'.", ns);
    return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  }
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, context);
}

RTS_HANDLE TlsCreateContext2(RTS_HANDLE hCert, RTS_UI32 ulMethod, char* pszCipherList, RTS_I32 iVerifyMode,
                             RTS_RESULT* pResult) {
  return CreateFromCertificate(hCert, ulMethod, pszCipherList, iVerifyMode, nullptr, 0, 0, pResult);
}

RTS_HANDLE TlsCreateContext2WithCallback(RTS_HANDLE hCert, RTS_UI32 ulMethod, char* pszCipherList, RTS_I32 iVerifyMode,
                                         void* pfCallback, RTS_UINTPTR ulArgument, RTS_UI32 bIecCallback,
                                         RTS_RESULT* pResult) {
  // The IEC flag is dropped when there is no callback, so a null callback gives the same context
  // as TlsCreateContext2.
  return CreateFromCertificate(hCert, ulMethod, pszCipherList, iVerifyMode, pfCallback, ulArgument,
                               pfCallback != nullptr && bIecCallback ? 1 : 0, pResult);
}

RTS_RESULT TlsFreeContext(RTS_HANDLE hContext) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "TlsFreeContext") != ERR_OK) return ERR_FAILED;
  // The usage counts change under the connection pool's lock.
  MemPoolScope connections(OpenSSLConnectionPool());
  // The context pool is locked second, inside the connection pool's lock. TlsBufferOpen takes them
  // in the same order; reversing it in one place could make two tasks wait for each other forever.
  TLS_CONTEXT* context = OpenSSLContextOf(hContext);
  if (context == nullptr) return ERR_PARAMETER;
  // Connections still refer to the record. The caller has to close them with TlsCloseConnection
  // first and may then try again.
  if (context->ulUsageCount > 0) {
    MemPoolUnlock(OpenSSLContextPool());
    return ERR_FAILED;
  }
  // Taken off the used list while the pool is still locked, before the library context is freed,
  // so that a task looking up the handle afterwards does not get a record that is being torn down.
  MemPoolRemoveUsedBlock(context);
  MemPoolUnlock(OpenSSLContextPool());
  SSL_CTX_free(context->pSslCtx);
  context->pSslCtx = nullptr;
  MemPoolPutBlock(context);
  return ERR_OK;
}

}  // extern "C"
