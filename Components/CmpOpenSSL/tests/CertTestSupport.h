// What the certificate tests share: a small PKI made once per test program
// by the openssl command (req, x509, ca, crl) as an independent peer, the
// store's folders on the device, and helpers around certificate handles.
//
// The PKI (EC keys, so that it is made quickly):
//   root          self-signed CA "Test Root CA"
//   intermediate  CA signed by root (the root's CRL lists nothing)
//   leaf          signed by intermediate, DNS and IPv4 alternative names
//   revoked       signed by intermediate, revoked in the intermediate's CRL
//   expired       signed by intermediate, valid 2020 only
//   future        signed by intermediate, valid 2099 only
//   rich          signed by intermediate: all five alternative-name types and
//                 an IPv6 address, three key usages, three extended ones
//   selfsigned    a self-signed device certificate (no CA)
//   own, renewed  two own certificates signed by intermediate on one key
//   usecase_month CA-signed, expiring in 30 days; usecase_decade
//                 self-signed, ten years; usecase_p256 and usecase_p384
//                 CA-signed with the same dates: the use case's subject
//   crl_root, crl_intermediate  the CAs' CRLs, DER
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include "CryptoTestSupport.h"

namespace certtest {

inline const char* const kConfig = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[v3_root]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[v3_intermediate]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[v3_leaf]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth, clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:plc.example.com, DNS:*.plant.example.com, IP:192.0.2.10
[v3_rich]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation, keyAgreement
extendedKeyUsage = serverAuth, codeSigning, 1.3.6.1.4.1.99999.1
subjectAltName = email:ops@example.com, DNS:plc.example.com, URI:https://plc.example.com/x, IP:192.0.2.10, RID:1.2.3.4.5, IP:2001:db8::1
[v3_device]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
[ca_root]
database = root.index
new_certs_dir = issued
certificate = root.pem
private_key = root.key
serial = root.serial
crlnumber = root.crlnumber
default_md = sha256
default_days = 365
default_crl_days = 30
policy = policy_any
unique_subject = no
email_in_dn = no
[ca_intermediate]
database = intermediate.index
new_certs_dir = issued
certificate = intermediate.pem
private_key = intermediate.key
serial = intermediate.serial
crlnumber = intermediate.crlnumber
default_md = sha256
default_days = 365
default_crl_days = 30
policy = policy_any
unique_subject = no
email_in_dn = no
[policy_any]
commonName = supplied
organizationName = optional
organizationalUnitName = optional
countryName = optional
serialNumber = optional
)";

class Pki {
 public:
  Pki() {
    char pattern[] = "/tmp/valdrin-pki-XXXXXX";
    dir_ = mkdtemp(pattern) ? pattern : "";
    ok_ = !dir_.empty() && Make();
  }
  ~Pki() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& file) const { return dir_ + "/" + file; }

  Bytes Der(const std::string& name) const { return ReadHostFile(path(name + ".der")); }
  Bytes Pem(const std::string& name) const { return ReadHostFile(path(name + ".pem")); }
  Bytes Crl(const std::string& name) const { return ReadHostFile(path(name + ".crl")); }
  Bytes KeyPem(const std::string& name) const { return ReadHostFile(path(name + ".key")); }
  // The openssl command's SHA-1 fingerprint of the certificate, as the
  // store names its file: 40 lower-case digits.
  std::string Thumbprint(const std::string& name) const { return fingerprints_.at(name); }
  // Runs the openssl command in the PKI's folder.
  ToolRun Run(std::vector<std::string> args) const { return OpenSSLCommand(dir_, std::move(args)); }

 private:
  bool Step(std::vector<std::string> args) {
    ToolRun run = Run(args);
    if (run.status != 0) {
      std::string line;
      for (const std::string& a : args) line += a + " ";
      ADD_FAILURE() << "openssl " << line << " failed: " << run.status;
    }
    return run.status == 0;
  }
  bool Key(const std::string& name, const std::string& curve = "prime256v1") {
    return Step({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + curve, "-out", name + ".key"});
  }
  bool Csr(const std::string& name, const std::string& key, const std::string& subject) {
    return Step({"req", "-new", "-config", "pki.cnf", "-key", key + ".key", "-out", name + ".csr", "-subj", subject});
  }
  bool Issue(const std::string& ca, const std::string& name, const std::string& extensions,
             std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"ca",       "-config",     "pki.cnf", "-name",       ca,
                                     "-in",      name + ".csr", "-out",    name + ".pem", "-extensions",
                                     extensions, "-batch",      "-notext"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Step(args);
  }
  bool SelfSigned(const std::string& name, const std::string& key, const std::string& subject,
                  const std::string& extensions, const std::string& days) {
    return Step({"req", "-x509", "-config", "pki.cnf", "-extensions", extensions, "-key", key + ".key", "-out",
                 name + ".pem", "-days", days, "-subj", subject});
  }
  bool Finish(const std::string& name) {
    if (!Step({"x509", "-in", name + ".pem", "-outform", "DER", "-out", name + ".der"})) return false;
    ToolRun run = Run({"x509", "-in", name + ".pem", "-noout", "-fingerprint", "-sha1"});
    std::string text = run.text();
    const size_t eq = text.find('=');
    if (run.status != 0 || eq == std::string::npos) return false;
    std::string hex;
    for (char c : text.substr(eq + 1))
      if (c != ':') hex += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    fingerprints_[name] = hex;
    return true;
  }
  bool Make() {
    WriteHostFile(path("pki.cnf"), ToBytes(kConfig));
    std::filesystem::create_directories(path("issued"));
    for (const char* ca : {"root", "intermediate"}) {
      WriteHostFile(path(std::string(ca) + ".index"), {});
      WriteHostFile(path(std::string(ca) + ".serial"), ToBytes(std::string(ca) == "root" ? "1000\n" : "2000\n"));
      WriteHostFile(path(std::string(ca) + ".crlnumber"), ToBytes("01\n"));
    }
    const std::string org = "/O=Valdrin Test";
    bool ok = Key("root") && SelfSigned("root", "root", "/CN=Test Root CA" + org, "v3_root", "3650") &&
              Key("intermediate") && Csr("intermediate", "intermediate", "/CN=Test Intermediate CA" + org) &&
              Issue("ca_root", "intermediate", "v3_intermediate", {"-days", "1825"});
    for (const char* leaf : {"leaf", "revoked", "expired", "future"})
      ok = ok && Key(leaf) && Csr(leaf, leaf, std::string("/CN=") + leaf + ".example.com" + org);
    ok =
        ok && Issue("ca_intermediate", "leaf", "v3_leaf") && Issue("ca_intermediate", "revoked", "v3_leaf") &&
        Issue("ca_intermediate", "expired", "v3_leaf",
              {"-startdate", "20200101000000Z", "-enddate", "20210101000000Z"}) &&
        Issue("ca_intermediate", "future", "v3_leaf", {"-startdate", "20990101000000Z", "-enddate", "20991231000000Z"});
    ok = ok && Key("rich") &&
         Csr("rich", "rich", "/C=DE/O=Valdrin Test/OU=Controllers/CN=rich.example.com/serialNumber=A-17") &&
         Issue("ca_intermediate", "rich", "v3_rich");
    ok = ok && Key("selfsigned") &&
         SelfSigned("selfsigned", "selfsigned", "/CN=Self Signed Device" + org, "v3_device", "365");
    // Two own certificates on one key: a renewal.
    ok = ok && Key("own") && Csr("own", "own", "/CN=Own Device" + org) &&
         Issue("ca_intermediate", "own", "v3_device") && Csr("renewed", "own", "/CN=Own Device" + org) &&
         Issue("ca_intermediate", "renewed", "v3_device", {"-days", "730"});
    const std::string useCase = "/CN=Use Case Device" + org;
    ok = ok && Key("usecase_month") && Csr("usecase_month", "usecase_month", useCase) &&
         Issue("ca_intermediate", "usecase_month", "v3_device", {"-days", "30"}) && Key("usecase_decade") &&
         SelfSigned("usecase_decade", "usecase_decade", useCase, "v3_device", "3650") && Key("usecase_p256") &&
         Csr("usecase_p256", "usecase_p256", useCase) &&
         Issue("ca_intermediate", "usecase_p256", "v3_device",
               {"-startdate", "20240101000000Z", "-enddate", "20900101000000Z"}) &&
         Key("usecase_p384", "secp384r1") && Csr("usecase_p384", "usecase_p384", useCase) &&
         Issue("ca_intermediate", "usecase_p384", "v3_device",
               {"-startdate", "20240101000000Z", "-enddate", "20900101000000Z"});
    ok = ok && Step({"ca", "-config", "pki.cnf", "-name", "ca_intermediate", "-revoke", "revoked.pem", "-batch"}) &&
         Step({"ca", "-config", "pki.cnf", "-name", "ca_intermediate", "-gencrl", "-out", "crl_intermediate.pem"}) &&
         Step({"ca", "-config", "pki.cnf", "-name", "ca_root", "-gencrl", "-out", "crl_root.pem"}) &&
         Step({"crl", "-in", "crl_intermediate.pem", "-outform", "DER", "-out", "crl_intermediate.crl"}) &&
         Step({"crl", "-in", "crl_root.pem", "-outform", "DER", "-out", "crl_root.crl"});
    for (const char* name : {"root", "intermediate", "leaf", "revoked", "expired", "future", "rich", "selfsigned",
                             "own", "renewed", "usecase_month", "usecase_decade", "usecase_p256", "usecase_p384"})
      ok = ok && Finish(name);
    return ok;
  }

  std::string dir_;
  bool ok_ = false;
  std::map<std::string, std::string> fingerprints_;
};

// The PKI, made by the first test that asks for it.
inline const Pki& ThePki() {
  static const Pki* pki = new Pki();
  return *pki;
}

// The store's folders as host paths below the device directory.
inline const char* const kLevelFolders[] = {"", "NAND/.pki/untrusted/", "NAND/.pki/trusted/cert/",
                                            "NAND/.pki/own/cert/", "NAND/.pki/quarantine/"};
inline const char* const kCrlFolder = "NAND/.pki/trusted/crl/";

// The names of the files of a folder, sorted.
inline std::vector<std::string> FilesIn(const std::string& hostFolder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(hostFolder, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string Hex20(const RTS_UI8* p) { return Hex(Bytes(p, p + X509_THUMBPRINT_SIZE)); }

// A handle's thumbprint as hex text ("" for none).
inline std::string ThumbprintOf(RTS_HANDLE hCert) {
  RTS_UI8 buffer[X509_THUMBPRINT_SIZE];
  RtsByteString out{0, sizeof buffer, buffer, 0};
  RTS_UI32 algorithm = 0;
  if (X509CertGetThumbprint(hCert, &algorithm, &out) != ERR_OK) return "";
  return Hex20(buffer);
}

// A handle on a certificate of the PKI, or RTS_INVALID_HANDLE.
inline RTS_HANDLE Parse(const Bytes& der, RTS_I16 encoding = X509_ENCODING_DER) {
  Bytes copy = der;
  RtsByteString data = Input(copy);
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE h = X509ParseCertificate(&data, encoding, &result);
  EXPECT_EQ(result, ERR_OK);
  return h;
}
inline RTS_HANDLE ParsePki(const std::string& name) { return Parse(ThePki().Der(name)); }

// The thumbprints of a level's listing, in its order.
inline std::vector<std::string> Listing(RTS_HANDLE hStore, RTS_I16 level) {
  std::vector<std::string> out;
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE h = X509CertStoreGetFirstCert(hStore, RTS_INVALID_HANDLE, level, &result);
  while (h != RTS_INVALID_HANDLE) {
    out.push_back(ThumbprintOf(h));
    RTS_HANDLE next = X509CertStoreGetNextCert(hStore, RTS_INVALID_HANDLE, h, &result);
    X509CertClose(h);
    h = next;
  }
  EXPECT_EQ(result, ERR_NO_OBJECT);
  return out;
}

// Adds a certificate of the PKI to a level: the result.
inline RTS_RESULT AddPki(RTS_HANDLE hStore, const std::string& name, RTS_I16 level) {
  RTS_HANDLE h = ParsePki(name);
  const RTS_RESULT result = X509CertStoreAddCert(hStore, RTS_INVALID_HANDLE, h, level);
  X509CertClose(h);
  return result;
}

// The permission bits of a host file.
inline unsigned ModeOf(const std::string& hostPath) {
  struct stat st {};
  return stat(hostPath.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

}  // namespace certtest

// A runtime with the crypto component whose certificate store stands on the
// test's device, with a store handle of a test component.
class CertStoreTest : public CryptoTest {
 protected:
  // An id the component manager has no name for.
  static constexpr CMPID kTestComponent = 0x6543;
  static constexpr const char* kLogEverything = "[CmpLog]\nCmpOpenSSL.Filter=0xFFFFFFFF\n";
  void SetUp() override {
    ASSERT_TRUE(certtest::ThePki().ok());
    Start(kLogEverything);
    Open();
  }
  void TearDown() override {
    Close();
    CryptoTest::TearDown();
  }
  void Open() {
    RTS_RESULT result = ERR_FAILED;
    store_ = X509CertStoreOpen(kTestComponent, &result);
    ASSERT_EQ(result, ERR_OK);
  }
  void Close() {
    if (store_ != RTS_INVALID_HANDLE && rt_) X509CertStoreClose(store_);
    store_ = RTS_INVALID_HANDLE;
  }
  // Shuts the runtime down and starts it again on the same device.
  void Restart(const std::string& config = "") {
    Close();
    rt_.reset();
    Start(kLogEverything + config);
    Open();
  }
  std::vector<std::string> Files(RTS_I16 level) const {
    return certtest::FilesIn(device_.host(certtest::kLevelFolders[level]));
  }
  RTS_HANDLE store_ = RTS_INVALID_HANDLE;
};
