// The crypto API against the library it wraps, doing the same work in the
// same run: scrypt (N 4096, r 8, p 1, the password hashes' parameters)
// through CryptoDeriveKey against the library's scrypt called directly with
// the same parameters, and AES-256-CTR over 1 MiB through
// CryptoSymmetricEncrypt against the library's cipher calls (a new context,
// init, update, final) on a cipher fetched once, as the component's table
// holds it. Both run with the runtime's memory functions installed. Each
// iteration is one pair, ours then the library's; the counters report the
// medians of both and the median of the pair ratios (goal: within 1.1).
//
// The certificate store: X509CertVerify of a three-certificate chain (root
// trusted, intermediate handle-local, leaf) against the library's own
// verification of the same chain with the same trusted certificates and
// flags (goal: within 1.5); and a search by thumbprint among 1,000 trusted
// certificates (a handle of the match, closed again) against a plain scan
// of 1,000 digests computed beforehand.
//
// Generations and CMS: a self-signed certificate with a new RSA-2048 key
// through X509CertCreateSelfSigned (key generation, certificate, key file,
// own level) against the crypto API's bare generation of a 2048-bit key
// (the key generation should dominate: goal within 1.2); and the
// verification of 1 MiB of signed content (attached, signer chain to a
// trusted root) through X509CertCmsVerify against the library's CMS_verify
// of the same message, parsed the same way, with a verification store that
// trusts the same root with the same flags (goal: within 1.2).
#include <benchmark/benchmark.h>

#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <openssl/cms.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "BenchStats.h"
#include "CMTestRuntime.h"
#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "CmpOpenSSL.h"
#include "CmpSecurityManager.h"
#include "CmpSettings.h"
#include "CryptoTestRows.h"
#include "SysCrypto.h"
#include "SysDir.h"
#include "SysFile.h"
#include "SysTask.h"
#include "TestDevice.h"

namespace {

using Bytes = std::vector<RTS_UI8>;

// The runtime with the component, started once for every benchmark.
bool Started() {
  static TestDevice* device = new TestDevice();
  static const bool started = [] {
    device->writeConfig("[SysFile]\nFilePath=/NAND/\n");
    auto* rt = new CMTestRuntime({CRYPTO_TEST_ROWS}, TestDevice::kConfigFile, 0);
    return rt->result() == ERR_OK && CmpOpenSSLGetState() == OPENSSL_STATE_RUNNING;
  }();
  return started;
}

RTS_HANDLE Row(RTS_UI32 id) { return CryptoGetAlgorithmById(id, nullptr); }

void Pairs(benchmark::State& state, auto ours, auto baseline) {
  TimeInPairs(state, ours, baseline, "library", "ns", 1);
}

void BM_ScryptThroughTheApi(benchmark::State& state) {
  if (!Started()) {
    state.SkipWithError("no runtime");
    return;
  }
  Bytes password = {'T', 'r', '0', 'u', 'b', '4', 'd', 'o', 'r'}, salt(16, 0x5A), ours(64), library(64);
  CRYPTO_SCRYPT_PARAMETER parameter{4096, 8, 1};
  RTS_HANDLE scrypt = Row(CRYPTO_ID_SCRYPT);
  Pairs(
      state,
      [&] {
        RtsByteString p{static_cast<RTS_UI32>(password.size()), static_cast<RTS_UI32>(password.size()), password.data(),
                        0};
        RtsByteString s{16, 16, salt.data(), 0}, o{0, 64, ours.data(), 0};
        return CryptoDeriveKey(scrypt, &p, &s, &parameter, &o) == ERR_OK;
      },
      [&] {
        return EVP_PBE_scrypt(reinterpret_cast<const char*>(password.data()), password.size(), salt.data(), salt.size(),
                              4096, 8, 1, 0, library.data(), library.size()) == 1;
      });
  if (ours != library) state.SkipWithError("different keys");
}
BENCHMARK(BM_ScryptThroughTheApi)->Iterations(60)->Unit(benchmark::kMillisecond);

void BM_Aes256CtrOneMiBThroughTheApi(benchmark::State& state) {
  if (!Started()) {
    state.SkipWithError("no runtime");
    return;
  }
  constexpr size_t kSize = 1u << 20;
  Bytes data(kSize, 0x33), key(32, 0x11), iv(16, 0x22), ours(kSize), library(kSize);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  RTS_HANDLE ctr = Row(CRYPTO_ID_AES_256_CTR);
  Pairs(
      state,
      [&] {
        RtsByteString in{kSize, kSize, data.data(), 0}, ivs{16, 16, iv.data(), 0}, out{0, kSize, ours.data(), 0};
        RtsCryptoKey k{};
        k.ulKeyType = CRYPTO_KEY_TYPE_SYMMETRIC;
        k.key.byteString = RtsByteString{32, 32, key.data(), 0};
        return CryptoSymmetricEncrypt(ctr, &in, k, &ivs, 0, &out) == ERR_OK && out.ulLength == kSize;
      },
      [&] {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int first = 0, last = 0;
        const bool done = ctx && EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data()) == 1 &&
                          EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                          EVP_EncryptUpdate(ctx, library.data(), &first, data.data(), static_cast<int>(kSize)) == 1 &&
                          EVP_EncryptFinal_ex(ctx, library.data() + first, &last) == 1;
        EVP_CIPHER_CTX_free(ctx);
        return done;
      });
  EVP_CIPHER_free(cipher);
  if (ours != library) state.SkipWithError("different ciphertexts");
}
BENCHMARK(BM_Aes256CtrOneMiBThroughTheApi)->Iterations(400)->Unit(benchmark::kMicrosecond);

// ---- Certificates ----------------------------------------------------------------

EVP_PKEY* NewKey() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }

// A certificate of the subject, signed by the issuer's key (itself when no
// issuer is given), a CA or a leaf.
X509* NewCertificate(const std::string& subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca,
                     long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert, key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  for (const char* ext : {ca ? "critical,CA:TRUE" : "CA:FALSE"}) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, ext);
    X509_add_ext(cert, e, -1);
    X509_EXTENSION_free(e);
  }
  X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
  return cert;
}

Bytes DerOf(X509* cert) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  Bytes out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  return out;
}

RTS_HANDLE HandleOf(X509* cert) {
  Bytes der = DerOf(cert);
  RtsByteString data{static_cast<RTS_UI32>(der.size()), static_cast<RTS_UI32>(der.size()), der.data(), 0};
  return X509ParseCertificate(&data, X509_ENCODING_DER, nullptr);
}

RTS_RESULT AddTo(RTS_HANDLE store, X509* cert, RTS_I16 level) {
  RTS_HANDLE h = HandleOf(cert);
  const RTS_RESULT result = X509CertStoreAddCert(store, RTS_INVALID_HANDLE, h, level);
  X509CertClose(h);
  return result;
}

void BM_VerifyAThreeCertificateChain(benchmark::State& state) {
  if (!Started()) {
    state.SkipWithError("no runtime");
    return;
  }
  EVP_PKEY *rootKey = NewKey(), *intermediateKey = NewKey(), *leafKey = NewKey();
  X509* root = NewCertificate("Bench Root", rootKey, nullptr, nullptr, true, 1);
  X509* intermediate = NewCertificate("Bench Intermediate", intermediateKey, root, rootKey, true, 2);
  X509* leaf = NewCertificate("Bench Leaf", leafKey, intermediate, intermediateKey, false, 3);
  RTS_HANDLE store = X509CertStoreOpen(0x6543, nullptr);
  RTS_HANDLE target = HandleOf(leaf);
  if (AddTo(store, root, X509_TRUST_LEVEL_TRUSTED) != ERR_OK ||
      AddTo(store, intermediate, X509_TRUST_LEVEL_HANDLE_LOCAL) != ERR_OK ||
      X509CertVerify(store, target, 0, 0) != ERR_OK) {
    state.SkipWithError("the chain does not verify");
  } else {
    X509_STORE* empty = X509_STORE_new();
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    sk_X509_push(untrusted, intermediate);
    Pairs(
        state, [&] { return X509CertVerify(store, target, 0, 0) == ERR_OK; },
        [&] {
          // The same as the store: a fresh stack of the trusted certificates.
          STACK_OF(X509)* trusted = sk_X509_new_null();
          X509_up_ref(root);
          sk_X509_push(trusted, root);
          X509_STORE_CTX* ctx = X509_STORE_CTX_new();
          bool done = ctx && X509_STORE_CTX_init(ctx, empty, leaf, untrusted) == 1;
          if (done) {
            X509_STORE_CTX_set0_trusted_stack(ctx, trusted);
            X509_STORE_CTX_set_flags(
                ctx, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_CHECK_SS_SIGNATURE);
            done = X509_verify_cert(ctx) == 1;
          }
          X509_STORE_CTX_free(ctx);
          sk_X509_pop_free(trusted, X509_free);
          return done;
        });
    sk_X509_free(untrusted);
    X509_STORE_free(empty);
  }
  X509CertClose(target);
  X509CertStoreClose(store);
  for (X509* c : {root, intermediate, leaf}) X509_free(c);
  for (EVP_PKEY* k : {rootKey, intermediateKey, leafKey}) EVP_PKEY_free(k);
}
BENCHMARK(BM_VerifyAThreeCertificateChain)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_SearchByThumbprintAmongAThousand(benchmark::State& state) {
  if (!Started()) {
    state.SkipWithError("no runtime");
    return;
  }
  constexpr int kCertificates = 1000;
  EVP_PKEY* key = NewKey();
  RTS_HANDLE store = X509CertStoreOpen(0x6543, nullptr);
  std::vector<Bytes> digests;
  for (int i = 0; i < kCertificates; i++) {
    X509* cert = NewCertificate("Bench " + std::to_string(i), key, nullptr, nullptr, false, 100 + i);
    Bytes digest(20);
    unsigned int length = 0;
    X509_digest(cert, EVP_sha1(), digest.data(), &length);
    digests.push_back(digest);
    if (AddTo(store, cert, X509_TRUST_LEVEL_TRUSTED) != ERR_OK) state.SkipWithError("an add failed");
    X509_free(cert);
  }
  EVP_PKEY_free(key);
  size_t next = 0;
  Bytes wanted;
  RtsByteString thumbprint{20, 20, nullptr, 0};
  X509_CERT_FILTER filter[2] = {};
  filter[0].ulKind = X509_FILTER_TRUST_LEVEL;
  filter[0].value.iTrustLevel = X509_TRUST_LEVEL_TRUSTED;
  filter[1].ulKind = X509_FILTER_THUMBPRINT;
  filter[1].value.pThumbprint = &thumbprint;
  Pairs(
      state,
      [&] {
        // Each pair looks for another certificate, in an order of its own.
        wanted = digests[(next += 379) % kCertificates];
        thumbprint.pByData = wanted.data();
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE h = X509CertStoreSearchGetFirst(store, filter, 2, &result);
        return h != RTS_INVALID_HANDLE && X509CertClose(h) == ERR_OK;
      },
      [&] {
        for (const Bytes& d : digests)
          if (memcmp(d.data(), wanted.data(), 20) == 0) return true;
        return false;
      });
  X509CertStoreClose(store);
}
BENCHMARK(BM_SearchByThumbprintAmongAThousand)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// ---- Generations and CMS ---------------------------------------------------------

void BM_SelfSignedAgainstBareKeyGeneration(benchmark::State& state) {
  if (!Started()) {
    state.SkipWithError("no runtime");
    return;
  }
  RTS_HANDLE store = X509CertStoreOpen(0x6543, nullptr);
  X509_CERT_INFO info;
  X509CertInfoInit(&info, sizeof info);
  info.ulKeyUsage = X509_KEY_USAGE_DIGITAL_SIGNATURE;
  info.ullNotBefore = 1700000000000ull;
  info.ullNotAfter = 4000000000000ull;
  RTS_HANDLE rsa = Row(CRYPTO_ID_RSA);
  std::vector<RTS_HANDLE> made;
  Pairs(
      state,
      [&] {
        RTS_RESULT result = ERR_FAILED;
        made.push_back(X509CertCreateSelfSigned(store, nullptr, &info, 2048, &result));
        return result == ERR_OK;
      },
      [&] {
        RtsCryptoKey key{};
        const bool done = CryptoGenerateAsymmetricKeyPair(rsa, 2048, &key, 0) == ERR_OK;
        CryptoKeyExit(&key);
        return done;
      });
  for (RTS_HANDLE h : made) {
    if (h == RTS_INVALID_HANDLE) continue;
    X509CertStoreRemoveCert(store, nullptr, h, 1);
    X509CertClose(h);
  }
  X509CertStoreClose(store);
}
BENCHMARK(BM_SelfSignedAgainstBareKeyGeneration)->Iterations(30)->Unit(benchmark::kMillisecond);

// An output object of the library that copies into a buffer of fixed
// size, as the component's byte-string object does: the baseline pays for
// no growing buffer.
struct FixedOutput {
  RTS_UI8* data;
  size_t capacity, length;
};
BIO_METHOD* FixedOutputMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "fixed output");
    BIO_meth_set_write(m, [](BIO* b, const char* data, int n) {
      auto* out = static_cast<FixedOutput*>(BIO_get_data(b));
      const size_t room = out->capacity - out->length, m = static_cast<size_t>(n) < room ? n : room;
      memcpy(out->data + out->length, data, m);
      out->length += m;
      return static_cast<int>(m);
    });
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

void BM_CmsVerifyOneMiB(benchmark::State& state) {
  if (!Started()) {
    state.SkipWithError("no runtime");
    return;
  }
  constexpr size_t kSize = 1u << 20;
  EVP_PKEY *rootKey = NewKey(), *leafKey = NewKey();
  X509* root = NewCertificate("Bench CMS Root", rootKey, nullptr, nullptr, true, 11);
  X509* leaf = NewCertificate("Bench CMS Signer", leafKey, root, rootKey, false, 12);
  Bytes content(kSize, 0x5C), ours(kSize), library(kSize);
  BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(kSize));
  CMS_ContentInfo* signedData = CMS_sign(leaf, leafKey, nullptr, in, CMS_BINARY | CMS_NOSMIMECAP);
  BIO_free(in);
  unsigned char* der = nullptr;
  const int length = signedData ? i2d_CMS_ContentInfo(signedData, &der) : 0;
  Bytes message(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  CMS_ContentInfo_free(signedData);
  RTS_HANDLE store = X509CertStoreOpen(0x6543, nullptr);
  X509_STORE* trusted = X509_STORE_new();
  X509_STORE_add_cert(trusted, root);
  X509_STORE_set_flags(trusted, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_CHECK_SS_SIGNATURE);
  if (message.empty() || AddTo(store, root, X509_TRUST_LEVEL_TRUSTED) != ERR_OK) {
    state.SkipWithError("no signed message");
  } else {
    Pairs(
        state,
        [&] {
          RtsByteString data{static_cast<RTS_UI32>(message.size()), static_cast<RTS_UI32>(message.size()),
                             message.data(), 0};
          RtsByteString out{0, kSize, ours.data(), 0};
          return X509CertCmsVerify(store, &data, X509_ENCODING_DER, nullptr, &out) == ERR_OK && out.ulLength == kSize;
        },
        [&] {
          const unsigned char* at = message.data();
          CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &at, static_cast<long>(message.size()));
          FixedOutput fixed{library.data(), kSize, 0};
          BIO* out = BIO_new(FixedOutputMethod());
          if (out != nullptr) BIO_set_data(out, &fixed);
          const bool done =
              cms && out && CMS_verify(cms, nullptr, trusted, nullptr, out, CMS_BINARY) == 1 && fixed.length == kSize;
          BIO_free(out);
          CMS_ContentInfo_free(cms);
          return done;
        });
    if (ours != content || library != content) state.SkipWithError("different content");
  }
  X509_STORE_free(trusted);
  X509CertStoreClose(store);
  X509_free(leaf);
  X509_free(root);
  EVP_PKEY_free(leafKey);
  EVP_PKEY_free(rootKey);
}
BENCHMARK(BM_CmsVerifyOneMiB)->Iterations(60)->Unit(benchmark::kMillisecond);

}  // namespace
