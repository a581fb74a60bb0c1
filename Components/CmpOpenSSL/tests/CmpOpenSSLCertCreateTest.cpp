// New own certificates and signing requests, judged by the openssl command:
// the self-signed certificate's fields and extensions, the signing request
// in both encodings, the key files, a failure after the key was stored, and
// the generation jobs in their task.
#include <atomic>
#include <mutex>
#include <set>

#include "Eventually.h"

#include "CertTestSupport.h"
#include "CmpOpenSSLInternal.h"

using namespace certtest;

namespace {

constexpr const char* kKeyFolder = "NAND/.pki/own/key/";
// 2030-01-01 and 2031-01-01, milliseconds since 1970 UTC.
constexpr RTS_UI64 kNotBefore = 1893456000000ull;
constexpr RTS_UI64 kNotAfter = 1924992000000ull;

// An info with subject entries, key usage, extended key usage and all five
// alternative-name types, over storage of its own.
class Info {
 public:
  explicit Info(RTS_UI32 keyUsage = X509_KEY_USAGE_DIGITAL_SIGNATURE) {
    X509CertInfoInit(&info_, sizeof info_);
    Oid("2.5.4.6", &names_[0].type);
    names_[0].pszValue = country_;
    Oid("2.5.4.10", &names_[1].type);
    names_[1].pszValue = org_;
    Oid("2.5.4.3", &names_[2].type);
    names_[2].pszValue = cn_;
    info_.subject = {3, names_};
    alt_[0].usType = X509_ALT_NAME_EMAIL;
    alt_[0].value.pszText = email_;
    alt_[1].usType = X509_ALT_NAME_DNS;
    alt_[1].value.pszText = dns_;
    alt_[2].usType = X509_ALT_NAME_URI;
    alt_[2].value.pszText = uri_;
    alt_[3].usType = X509_ALT_NAME_IPV4;
    memcpy(alt_[3].value.abyIpv4, "\xC0\x00\x02\x0A", 4);
    alt_[4].usType = X509_ALT_NAME_REGISTERED_ID;
    Oid("1.2.3.4.5", &alt_[4].value.registeredId);
    info_.alternativeNames = {5, alt_};
    Oid("1.3.6.1.5.5.7.3.1", &eku_[0]);
    info_.extendedKeyUsage = {1, eku_};
    info_.ulKeyUsage = keyUsage;
    info_.ullNotBefore = kNotBefore;
    info_.ullNotAfter = kNotAfter;
  }
  X509_CERT_INFO* get() { return &info_; }

 private:
  static void Oid(const char* dotted, RtsOID* out) { ASSERT_EQ(RtsOIDCreate(dotted, out), ERR_OK) << dotted; }
  X509_CERT_INFO info_{};
  X509_CERT_NAME_ENTRY names_[3]{};
  X509_CERT_ALT_NAME alt_[5]{};
  RtsOID eku_[1]{};
  char country_[3] = "DE", org_[13] = "Valdrin Test", cn_[18] = "plc.example.com";
  char email_[16] = "ops@example.com", dns_[16] = "plc.example.com", uri_[26] = "https://plc.example.com/x";
};

class CertCreate : public CertStoreTest {
 protected:
  void SetUp() override {
    withJobs_ = true;
    CertStoreTest::SetUp();
  }
  void TearDown() override {
    OpenSSLSetKeyStoredHookForTests(nullptr);
    CertStoreTest::TearDown();
  }
  std::vector<std::string> KeyFiles() const { return FilesIn(device_.host(kKeyFolder)); }
  // The openssl command's text of a certificate or request of the device.
  ToolRun Text(const Bytes& data, std::vector<std::string> args) {
    WriteHostFile(Work() + "/object", data);
    args.push_back("object");
    return OpenSSLCommand(Work(), args);
  }
  static Bytes Der(RTS_HANDLE hCert) {
    Bytes der(4096);
    RtsByteString out = Output(der);
    EXPECT_EQ(X509CertGetBinary(hCert, X509_ENCODING_DER, &out), ERR_OK);
    der.resize(out.ulLength);
    return der;
  }
  static std::string Serial(const ToolRun& run) {
    const std::string text = ToText(run.out);
    const size_t at = text.find("Serial Number:");
    return at == std::string::npos ? "" : text.substr(at, text.find("Signature Algorithm", at) - at);
  }
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(CertCreate, SelfSignedCertificateCarriesTheInfoAndVerifiesAgainstItself) {
  Info info;
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE first = X509CertCreateSelfSigned(store_, RTS_INVALID_HANDLE, info.get(), 2048, &result);
  ASSERT_EQ(result, ERR_OK);
  RTS_HANDLE second = X509CertCreateSelfSigned(store_, RTS_INVALID_HANDLE, info.get(), 0, &result);
  ASSERT_EQ(result, ERR_OK);
  const Bytes der = Der(first);
  WriteHostFile(Work() + "/self.der", der);
  ToolRun run = Text(der, {"x509", "-inform", "DER", "-text", "-noout", "-in"});
  ASSERT_EQ(run.status, 0);
  const std::string text = ToText(run.out);
  for (const char* part :
       {"Version: 3 (0x2)", "Issuer: C = DE, O = Valdrin Test, CN = plc.example.com",
        "Subject: C = DE, O = Valdrin Test, CN = plc.example.com", "Not Before: Jan  1 00:00:00 2030 GMT",
        "Not After : Jan  1 00:00:00 2031 GMT",
        "X509v3 Key Usage: critical\n                Digital Signature, Certificate Sign",
        "X509v3 Extended Key Usage: critical\n                TLS Web Server Authentication",
        "email:ops@example.com, DNS:plc.example.com, URI:https://plc.example.com/x, IP Address:192.0.2.10, "
        "Registered ID:1.2.3.4.5",
        "X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:0", "sha256WithRSAEncryption",
        "Public-Key: (2048 bit)"})
    EXPECT_TRUE(Contains(text, part)) << part << "\n" << text;
  EXPECT_FALSE(Contains(text, "X509v3 Subject Alternative Name: critical"));
  // Both key identifiers are the private-key identifier: the SHA-1 digest of
  // the public key, as the key file is named.
  ASSERT_EQ(KeyFiles().size(), 2u);
  std::set<std::string> ids;
  for (const std::string& file : KeyFiles()) ids.insert(file.substr(0, 40));
  auto keyId = [&](const char* label) {
    const size_t at = text.find(label);
    if (at == std::string::npos) return std::string();
    const size_t line = text.find('\n', at) + 1;
    std::string hex;
    for (size_t i = line; i < text.size() && text[i] != '\n'; i++)
      if (isxdigit(static_cast<unsigned char>(text[i])))
        hex += static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
    return hex.size() > 40 ? hex.substr(hex.size() - 40) : hex;
  };
  const std::string subjectId = keyId("X509v3 Subject Key Identifier");
  EXPECT_TRUE(ids.count(subjectId)) << subjectId;
  EXPECT_EQ(keyId("X509v3 Authority Key Identifier"), subjectId);
  // Two certificates of one info differ in their serial numbers.
  const ToolRun other = Text(Der(second), {"x509", "-inform", "DER", "-text", "-noout", "-in"});
  EXPECT_FALSE(Serial(run).empty());
  EXPECT_NE(Serial(run), Serial(other));
  // openssl verifies it against itself at a time inside its validity.
  ASSERT_EQ(OpenSSLCommand(Work(), {"x509", "-inform", "DER", "-in", "self.der", "-out", "self.pem"}).status, 0);
  EXPECT_EQ(OpenSSLCommand(Work(), {"verify", "-attime", "1900000000", "-CAfile", "self.pem", "self.pem"}).status, 0);
  // The certificate is in the own level with its key, and reads back.
  EXPECT_EQ(Listing(store_, X509_TRUST_LEVEL_OWN).size(), 2u);
  RtsCryptoKey key{};
  EXPECT_EQ(X509CertGetPrivateKey(store_, first, &key), ERR_OK);
  X509CertKeyClose(&key);
  X509_CERT_INFO back;
  X509CertInfoInit(&back, sizeof back);
  ASSERT_EQ(X509CertGetContent(first, &back), ERR_OK);
  ASSERT_EQ(back.alternativeNames.ulCount, 5u);
  const RTS_UI16 types[] = {1, 2, 6, 7, 8};
  for (RTS_UI32 i = 0; i < 5; i++) EXPECT_EQ(back.alternativeNames.pEntries[i].usType, types[i]);
  EXPECT_EQ(back.ullNotBefore, kNotBefore);
  X509CertInfoExit(&back);
  X509CertClose(first);
  X509CertClose(second);
}

TEST_F(CertCreate, KeyShorterThanTheMinimumIsRefusedAndLogged) {
  const std::string message = "The minimum size of new created private keys is 2048 bits.";
  const int before = CMTestLogCount(message);
  Info info;
  RTS_RESULT result = ERR_OK;
  EXPECT_EQ(X509CertCreateSelfSigned(store_, RTS_INVALID_HANDLE, info.get(), 1024, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_PARAMETER);
  RtsByteString out{};
  EXPECT_EQ(X509CertCreateCSR(store_, RTS_INVALID_HANDLE, info.get(), 1024, &out, X509_ENCODING_PEM), ERR_PARAMETER);
  EXPECT_EQ(CMTestLogCount(message) - before, 2);
  EXPECT_EQ(KeyFiles(), std::vector<std::string>{});
  // Bad arguments.
  EXPECT_EQ(X509CertCreateSelfSigned(RTS_INVALID_HANDLE, nullptr, info.get(), 0, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_INVALID_HANDLE);
  EXPECT_EQ(X509CertCreateSelfSigned(store_, nullptr, nullptr, 0, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_PARAMETER);
  EXPECT_EQ(X509CertCreateCSR(store_, nullptr, info.get(), 0, &out, 2), ERR_PARAMETER);
  EXPECT_EQ(X509CertCreateCSR(store_, nullptr, info.get(), 0, nullptr, X509_ENCODING_DER), ERR_PARAMETER);
}

TEST_F(CertCreate, SigningRequestsInBothEncodingsVerifyWithTheirExtensions) {
  struct Case {
    RTS_I16 encoding;
    const char* form;
  } cases[] = {{X509_ENCODING_PEM, "PEM"}, {X509_ENCODING_DER, "DER"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    Info info(X509_KEY_USAGE_DIGITAL_SIGNATURE | X509_KEY_USAGE_KEY_ENCIPHERMENT);
    const std::vector<std::string> keysBefore = KeyFiles();
    RtsByteString out{};
    ASSERT_EQ(X509CertCreateCSR(store_, RTS_INVALID_HANDLE, info.get(), 2048, &out, c.encoding), ERR_OK);
    ASSERT_NE(out.pByData, nullptr);
    EXPECT_EQ(out.bOwned, 1u);
    const Bytes request = Written(out);
    if (c.encoding == X509_ENCODING_PEM) {
      EXPECT_EQ(ToText(request).rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
    }
    ToolRun run = Text(request, {"req", "-inform", c.form, "-verify", "-text", "-noout", "-in"});
    ASSERT_EQ(run.status, 0);
    const std::string text = ToText(run.out);
    for (const char* part :
         {"Version: 1 (0x0)", "Subject: C = DE, O = Valdrin Test, CN = plc.example.com", "Requested Extensions:",
          "X509v3 Key Usage: critical", "Digital Signature, Key Encipherment\n", "X509v3 Extended Key Usage: critical",
          "X509v3 Subject Alternative Name: critical", "Registered ID:1.2.3.4.5", "sha256WithRSAEncryption"})
      EXPECT_TRUE(Contains(text, part)) << part << "\n" << text;
    EXPECT_FALSE(Contains(text, "Certificate Sign"));
    EXPECT_FALSE(Contains(text, "Basic Constraints"));
    // The key is in the key store, for the owner only; no certificate.
    const std::vector<std::string> keys = KeyFiles();
    ASSERT_EQ(keys.size(), keysBefore.size() + 1);
    for (const std::string& k : keys) EXPECT_EQ(ModeOf(device_.host(kKeyFolder) + k), 0600u) << k;
    EXPECT_EQ(Listing(store_, X509_TRUST_LEVEL_OWN), std::vector<std::string>{});
    CryptoRtsByteStringExit(&out);
  }
}

RTS_RESULT FailAfterTheKey() { return ERR_FAILED; }

TEST_F(CertCreate, FailureAfterTheKeyWasStoredLeavesNoKeyFile) {
  OpenSSLSetKeyStoredHookForTests(FailAfterTheKey);
  Info info;
  RTS_RESULT result = ERR_OK;
  EXPECT_EQ(X509CertCreateSelfSigned(store_, RTS_INVALID_HANDLE, info.get(), 0, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_FAILED);
  RtsByteString out{};
  EXPECT_EQ(X509CertCreateCSR(store_, RTS_INVALID_HANDLE, info.get(), 0, &out, X509_ENCODING_DER), ERR_FAILED);
  EXPECT_EQ(out.pByData, nullptr) << "the output is released";
  EXPECT_EQ(KeyFiles(), std::vector<std::string>{});
  EXPECT_EQ(Listing(store_, X509_TRUST_LEVEL_OWN), std::vector<std::string>{});
}

struct Completion {
  std::mutex lock;
  std::vector<X509_GENERATION_RESULT> results;
  std::vector<std::string> tasks;
};

void Completed(X509_GENERATION_RESULT* p) {
  auto* c = static_cast<Completion*>(p->pCallbackArgument);
  RTS_HANDLE task = RTS_INVALID_HANDLE;
  SysTaskGetCurrent(&task);
  RTS_RESULT result = ERR_FAILED;
  const char* name = SysTaskGetName(task, &result);
  std::lock_guard<std::mutex> guard(c->lock);
  c->results.push_back(*p);
  c->tasks.push_back(name != nullptr ? name : "");
}

TEST_F(CertCreate, JobsCompleteInTheirTaskAlsoWhenTheRequesterClosedItsHandles) {
  Completion completion;
  Info info;
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE requester = X509CertStoreOpen(kTestComponent, &result);
  ASSERT_EQ(result, ERR_OK);
  RTS_HANDLE useCase = X509CertStoreRegister(requester, kTestComponent, info.get(), &result);
  ASSERT_EQ(result, ERR_OK);
  RtsByteString csr{};
  EXPECT_EQ(X509CertCreateSelfSignedAsync(requester, useCase, info.get(), 0, &completion, Completed), ERR_CALL_AGAIN);
  EXPECT_EQ(
      X509CertCreateCSRAsync(requester, useCase, info.get(), 0, 0, X509_ENCODING_PEM, &csr, &completion, Completed),
      ERR_CALL_AGAIN);
  EXPECT_EQ(X509CertCreateSelfSignedAsync(requester, useCase, info.get(), 2048, &completion, Completed),
            ERR_CALL_AGAIN);
  // The requester goes away before the jobs end.
  EXPECT_EQ(X509CertStoreUnregister(requester, useCase), ERR_OK);
  EXPECT_EQ(X509CertStoreClose(requester), ERR_OK);
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard<std::mutex> guard(completion.lock);
        return completion.results.size() == 3;
      },
      std::chrono::milliseconds(120000)));
  std::lock_guard<std::mutex> guard(completion.lock);
  int certificates = 0;
  for (size_t i = 0; i < 3; i++) {
    const X509_GENERATION_RESULT& r = completion.results[i];
    EXPECT_EQ(r.result, ERR_OK);
    EXPECT_EQ(completion.tasks[i], X509_ASYNC_TASK_NAME);
    if (r.ulKind == X509_GENERATION_SELF_SIGNED) {
      certificates++;
      EXPECT_EQ(X509CertClose(r.pOutput), ERR_OK);
    } else {
      EXPECT_EQ(r.ulKind, X509_GENERATION_CSR);
      EXPECT_EQ(r.pOutput, &csr);
    }
  }
  EXPECT_EQ(certificates, 2);
  EXPECT_EQ(ToText(Written(csr)).rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);
  CryptoRtsByteStringExit(&csr);
  EXPECT_EQ(Listing(store_, X509_TRUST_LEVEL_OWN).size(), 2u);
  EXPECT_EQ(KeyFiles().size(), 3u);
  // A job that cannot start for a store handle that is none.
  EXPECT_EQ(X509CertCreateSelfSignedAsync(requester, nullptr, info.get(), 0, &completion, Completed),
            ERR_INVALID_HANDLE);
}

}  // namespace
