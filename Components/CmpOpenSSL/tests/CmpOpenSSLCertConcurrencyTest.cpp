// The certificate store under load from several tasks: eight search and
// list while two add and remove certificates and one verifies failing
// certificates into the quarantine, for kRounds rounds each. Every reader
// sees whole, sorted lists of known certificates and readable handles, no
// add or remove of one task disturbs another's, and the quarantine stops at
// its limit. Meant for the sanitizer builds as much as for the plain one.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "CertTestSupport.h"

using namespace certtest;

namespace {

constexpr int kRounds = 10000;
constexpr int kReaders = 8;
constexpr int kQuarantineLimit = 3;

class CertConcurrency : public CertStoreTest {
 protected:
  // Many small writes: the device directory on a memory file system when
  // the host has one.
  static void SetUpTestSuite() {
    const char* tmp = getenv("TMPDIR");
    savedTmp_ = tmp ? tmp : "";
    hadTmp_ = tmp != nullptr;
    if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  }
  static void TearDownTestSuite() {
    if (hadTmp_) setenv("TMPDIR", savedTmp_.c_str(), 1);
    else unsetenv("TMPDIR");
  }
  static inline std::string savedTmp_;
  static inline bool hadTmp_ = false;
};

// A thumbprint as the filter's byte string wants it.
struct Thumbprint {
  explicit Thumbprint(const std::string& hex) : bytes(FromHex(hex)), string(Input(bytes)) {}
  Bytes bytes;
  RtsByteString string;
};

TEST_F(CertConcurrency, ReadersAddersAndTheQuarantineAtOnce) {
  Restart("[CmpOpenSSL]\nQuarantineMaxCertificates=" + std::to_string(kQuarantineLimit) + "\n");
  ASSERT_EQ(AddPki(store_, "root", X509_TRUST_LEVEL_TRUSTED), ERR_OK);
  ASSERT_EQ(AddPki(store_, "intermediate", X509_TRUST_LEVEL_TRUSTED), ERR_OK);

  struct Adder {
    std::vector<std::string> names;
    RTS_I16 level;
  };
  const Adder adders[2] = {{{"leaf", "revoked", "rich"}, X509_TRUST_LEVEL_TRUSTED},
                           {{"own", "renewed", "usecase_month", "usecase_p256", "usecase_p384"}, X509_TRUST_LEVEL_OWN}};
  const std::vector<std::string> failing = {"expired", "future", "selfsigned", "usecase_decade"};
  std::set<std::string> known;
  for (const char* n : {"root", "intermediate", "leaf", "revoked", "rich", "own", "renewed", "usecase_month",
                        "usecase_p256", "usecase_p384"})
    known.insert(ThePki().Thumbprint(n));
  std::map<std::string, Bytes> der;
  for (const Adder& a : adders)
    for (const std::string& n : a.names) der[n] = ThePki().Der(n);
  for (const std::string& n : failing) der[n] = ThePki().Der(n);
  Thumbprint rich(ThePki().Thumbprint("rich"));

  std::atomic<int> faults{0};
  auto fault = [&](const char* what) {
    if (faults.fetch_add(1) < 20) ADD_FAILURE() << what;
  };
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; r++) {
    threads.emplace_back([&, r] {
      X509_CERT_FILTER filter[2] = {};
      filter[0].ulKind = X509_FILTER_TRUST_LEVEL;
      filter[1].ulKind = X509_FILTER_THUMBPRINT;
      filter[1].value.pThumbprint = &rich.string;
      for (int round = 0; round < kRounds; round++) {
        const RTS_I16 level = (round + r) % 2 ? X509_TRUST_LEVEL_TRUSTED : X509_TRUST_LEVEL_OWN;
        if (round % 2 == 0) {
          // A listing: ascending thumbprints of known certificates.
          std::string previous;
          RTS_RESULT result = ERR_FAILED;
          RTS_HANDLE h = X509CertStoreGetFirstCert(store_, RTS_INVALID_HANDLE, level, &result);
          while (h != RTS_INVALID_HANDLE) {
            const std::string t = ThumbprintOf(h);
            if (!known.count(t)) fault("an unknown certificate listed");
            if (t <= previous) fault("a listing out of order");
            previous = t;
            RTS_HANDLE next = X509CertStoreGetNextCert(store_, RTS_INVALID_HANDLE, h, &result);
            if (X509CertClose(h) != ERR_OK) fault("a listed handle not closed");
            h = next;
          }
          if (result != ERR_NO_OBJECT) fault("a listing ended otherwise");
        } else {
          // A search that finds "rich" while it is listed, with its content.
          filter[0].value.iTrustLevel = X509_TRUST_LEVEL_TRUSTED;
          RTS_RESULT result = ERR_FAILED;
          RTS_HANDLE h = X509CertStoreSearchGetFirst(store_, filter, 2, &result);
          if (h != RTS_INVALID_HANDLE) {
            X509_CERT_INFO info;
            X509CertInfoInit(&info, sizeof info);
            if (X509CertGetContent(h, &info) != ERR_OK || info.alternativeNames.ulCount != 6)
              fault("a found certificate without its content");
            X509CertInfoExit(&info);
            if (X509CertClose(h) != ERR_OK) fault("a found handle not closed");
          } else if (result != ERR_NO_OBJECT) {
            fault("a search failed");
          }
        }
      }
    });
  }
  for (const Adder& a : adders) {
    threads.emplace_back([&, a] {
      std::vector<RTS_HANDLE> handles;
      for (const std::string& n : a.names) handles.push_back(Parse(der[n]));
      for (int round = 0; round < kRounds; round++) {
        RTS_HANDLE h = handles[round % handles.size()];
        if (X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, h, a.level) != ERR_OK) fault("an add failed");
        if (X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, h, 0) != ERR_OK) fault("a remove failed");
      }
      for (RTS_HANDLE h : handles) X509CertClose(h);
    });
  }
  threads.emplace_back([&] {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE own = X509CertStoreOpen(kTestComponent, &result);
    std::vector<RTS_HANDLE> handles;
    for (const std::string& n : failing) handles.push_back(Parse(der[n]));
    for (int round = 0; round < kRounds; round++)
      if (X509CertVerify(own, handles[round % handles.size()], 0, 0) == ERR_OK) fault("a failing certificate verified");
    for (RTS_HANDLE h : handles) X509CertClose(h);
    X509CertStoreClose(own);
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(faults.load(), 0);
  std::vector<std::string> anchors = {ThePki().Thumbprint("root"), ThePki().Thumbprint("intermediate")};
  std::sort(anchors.begin(), anchors.end());
  EXPECT_EQ(Listing(store_, X509_TRUST_LEVEL_TRUSTED), anchors);
  EXPECT_EQ(Files(X509_TRUST_LEVEL_TRUSTED).size(), 2u);
  EXPECT_EQ(Files(X509_TRUST_LEVEL_OWN).size(), 0u);
  EXPECT_EQ(Files(X509_TRUST_LEVEL_QUARANTINE).size(), static_cast<size_t>(kQuarantineLimit));
  EXPECT_EQ(CMTestLogCount("The quarantine holds 3 certificates"), 1);
}

}  // namespace
