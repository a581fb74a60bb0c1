// PKCS#12 key stores made and read by the openssl command: import as one
// table of key stores (current and legacy ciphers, CA certificates, missing
// or foreign parts, wrong password, garbage), the key's folder by the
// exportable flag, and export with the exportable rule.
#include "CertTestSupport.h"
#include "CmpOpenSSLInternal.h"

using namespace certtest;

namespace {

constexpr const char* kPassword = "Key-Store-Pw";

class CertP12 : public CertStoreTest {
 protected:
  // A key store of the openssl command with the arguments (PKI files by
  // their names), the password kPassword.
  Bytes Make(const std::vector<std::string>& parts) {
    std::vector<std::string> args = {"pkcs12", "-export",  "-passout", std::string("pass:") + kPassword,
                                     "-out",   "store.p12"};
    for (const std::string& p : parts) args.push_back(p[0] == '-' ? p : ThePki().path(p));
    const ToolRun run = OpenSSLCommand(Work(), args);
    EXPECT_EQ(run.status, 0);
    return ReadHostFile(Work() + "/store.p12");
  }
  std::vector<std::string> Keys(const char* folder) const { return FilesIn(device_.host(folder)); }
};

constexpr const char* kKeys = "NAND/.pki/own/key/";
constexpr const char* kExportableKeys = "NAND/.pki/own/key_exportable/";

TEST_F(CertP12, ImportTakesCertificateAndKeyOrNamesWhatIsWrong) {
  struct Case {
    const char* what;
    std::vector<std::string> parts;  // empty: garbage
    const char* password;
    RTS_UI32 exportable;
    RTS_RESULT expected;
  } cases[] = {
      {"current defaults", {"-in", "own.pem", "-inkey", "own.key"}, kPassword, 0, ERR_OK},
      {"legacy ciphers", {"-legacy", "-in", "leaf.pem", "-inkey", "leaf.key"}, kPassword, 1, ERR_OK},
      {"with CA certificates",
       {"-in", "rich.pem", "-inkey", "rich.key", "-certfile", "intermediate.pem"},
       kPassword,
       0,
       ERR_OK},
      {"certificate only", {"-nokeys", "-in", "own.pem"}, kPassword, 0, X509_P12_ERROR_NO_KEY},
      {"key only", {"-nocerts", "-inkey", "own.key"}, kPassword, 0, X509_P12_ERROR_NO_CERTIFICATE},
      {"certificate and a foreign key",
       {"-nocerts", "-inkey", "leaf.key", "-certfile", "own.pem"},
       kPassword,
       0,
       X509_P12_ERROR_KEY_MISMATCH},
      {"wrong password", {"-in", "own.pem", "-inkey", "own.key"}, "wrong", 0, X509_P12_ERROR_MAC},
      {"garbage", {}, kPassword, 0, X509_P12_ERROR_OTHER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(OpenSSLCertStoreReset(), ERR_OK);
    Bytes data = c.parts.empty() ? Pattern(600, 7) : Make(c.parts);
    RtsByteString in = Input(data);
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = X509CertStoreImportCertP12(store_, RTS_INVALID_HANDLE, &in, c.password, c.exportable, &result);
    EXPECT_EQ(result, c.expected) << std::hex << result;
    if (c.expected != ERR_OK) {
      EXPECT_EQ(h, RTS_INVALID_HANDLE);
      EXPECT_EQ(Listing(store_, X509_TRUST_LEVEL_OWN), std::vector<std::string>{});
      EXPECT_EQ(Keys(kKeys), std::vector<std::string>{});
      EXPECT_EQ(Keys(kExportableKeys), std::vector<std::string>{});
      continue;
    }
    // Only the certificate of the key, in the own level; its key in the
    // folder of the flag, for the owner only.
    EXPECT_EQ(Listing(store_, X509_TRUST_LEVEL_OWN), std::vector<std::string>{ThumbprintOf(h)});
    const char* folder = c.exportable ? kExportableKeys : kKeys;
    const std::vector<std::string> keys = Keys(folder);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(ModeOf(device_.host(folder) + keys[0]), 0600u);
    EXPECT_EQ(Keys(c.exportable ? kKeys : kExportableKeys), std::vector<std::string>{});
    RtsCryptoKey key{};
    EXPECT_EQ(X509CertGetPrivateKey(store_, h, &key), ERR_OK);
    X509CertKeyClose(&key);
    X509CertClose(h);
  }
  Bytes none;
  RtsByteString empty = Input(none);
  RTS_RESULT result = ERR_OK;
  EXPECT_EQ(X509CertStoreImportCertP12(store_, nullptr, &empty, kPassword, 0, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_PARAMETER);
  EXPECT_EQ(X509CertStoreImportCertP12(RTS_INVALID_HANDLE, nullptr, &empty, kPassword, 0, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_PARAMETER);
}

TEST_F(CertP12, ExportGivesOutExportableKeysOnlyUnlessAllowed) {
  struct Case {
    const char* what;
    RTS_UI32 importedExportable;
    RTS_UI32 allow;
    RTS_RESULT expected;
  } cases[] = {
      {"exportable", 1, 0, ERR_OK},
      {"not exportable", 0, 0, ERR_OPERATION_DENIED},
      {"not exportable, allowed", 0, 1, ERR_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(OpenSSLCertStoreReset(), ERR_OK);
    Bytes data = Make({"-in", "own.pem", "-inkey", "own.key"});
    RtsByteString in = Input(data);
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = X509CertStoreImportCertP12(store_, nullptr, &in, kPassword, c.importedExportable, &result);
    ASSERT_EQ(result, ERR_OK);
    Bytes out(8192);
    RtsByteString exported = Output(out);
    RTS_UI32 exportable = 99;
    EXPECT_EQ(X509CertStoreExportCertP12(store_, h, &exported, "Export-Pw", c.allow, &exportable), c.expected);
    EXPECT_EQ(exportable, c.importedExportable);
    if (c.expected == ERR_OK) {
      WriteHostFile(Work() + "/out.p12", Written(exported));
      const ToolRun run =
          OpenSSLCommand(Work(), {"pkcs12", "-info", "-in", "out.p12", "-passin", "pass:Export-Pw", "-nodes"});
      EXPECT_EQ(run.status, 0);
      const std::string text = ToText(run.out);
      EXPECT_NE(text.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
      EXPECT_NE(text.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
      // The same key store comes back in.
      Bytes again = Written(exported);
      RtsByteString back = Input(again);
      ASSERT_EQ(X509CertStoreRemoveCert(store_, nullptr, h, 1), ERR_OK);
      RTS_HANDLE reimported = X509CertStoreImportCertP12(store_, nullptr, &back, "Export-Pw", 0, &result);
      EXPECT_EQ(result, ERR_OK);
      EXPECT_EQ(X509CertCompare(reimported, h), 1u);
      X509CertClose(reimported);
    } else {
      EXPECT_EQ(exported.ulLength, 0u);
    }
    X509CertClose(h);
  }
  // A password that is not UTF-8 comes first.
  Bytes out(16);
  RtsByteString exported = Output(out);
  EXPECT_EQ(X509CertStoreExportCertP12(store_, nullptr, &exported, "\xC3\x28", 0, nullptr), ERR_INVALID_CHARACTER);
  EXPECT_EQ(X509CertStoreExportCertP12(RTS_INVALID_HANDLE, nullptr, &exported, "ok", 0, nullptr), ERR_PARAMETER);
}

}  // namespace
