// The certificate store on real files with certificates and CRLs of the
// openssl command: the level folders across a restart, verification as one
// table, the quarantine and its limit, searches, removal with the private
// key, CRL import, hostile folder contents, the store-changed event, store
// handles and the verification store of the CMS operations.
#include <fcntl.h>

#include <functional>
#include <mutex>
#include <set>

#include <openssl/x509.h>

#include "CertTestSupport.h"
#include "CmpOpenSSLInternal.h"
#include "SysTimeRtc.h"

using namespace certtest;

namespace {

// The names of the PKI's certificates in the order of their thumbprints,
// which is the order of a level's list.
std::vector<std::string> InListOrder(std::vector<std::string> names) {
  // The list is passed by value, so the caller's order stays as written. Sorting compares the
  // thumbprints and moves the names, which lets a case name its certificates in any readable
  // order.
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return ThePki().Thumbprint(a) < ThePki().Thumbprint(b); });
  return names;
}
// Gives the expected value for a walk through a level. The comparisons with it are element by
// element, so a wrong order, a gap or a certificate listed twice fails as well.
std::vector<std::string> Thumbprints(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : InListOrder(names)) out.push_back(ThePki().Thumbprint(n));
  return out;
}
// The file of a certificate is named by its thumbprint plus ".der". The result is sorted because
// the tests compare it as a whole vector with what Files returns.
std::vector<std::string> CertFiles(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names) out.push_back(ThePki().Thumbprint(n) + ".der");
  std::sort(out.begin(), out.end());
  return out;
}

// Guards s_changes between the callback that appends to it and the test that reads it.
std::mutex s_eventLock;
// The trust levels of the posted changes, in the order in which OnChanged received them. It
// outlives a single test, so a test that uses it has to clear it first.
std::vector<RTS_UI16> s_changes;
// Records the level of a store change. The parameter identifier and version are compared before
// the cast, because only they tell that pParameter points to an EVTPARAM_X509CertStoreChanged;
// other events leave no entry.
void OnChanged(EVENT_POST_PARAM* p) {
  std::lock_guard<std::mutex> guard(s_eventLock);
  if (p->usParamId == EVTPARAMID_X509CertStoreChanged && p->usVersion == EVTVERSION_X509CertStoreChanged)
    s_changes.push_back(static_cast<EVTPARAM_X509CertStoreChanged*>(p->pParameter)->usTrustLevel);
}

// Fixture of the tests below. It adds two helpers to CertStoreTest: one puts a CRL on the device,
// the other brings the store to a known content.
class CertStore : public CertStoreTest {
 protected:
  // A CRL of the PKI as a file of the device; its name for the store.
  std::string CrlFile(const std::string& name) {
    // The same file has two spellings: device_ takes the path without a leading slash, the store's
    // import takes it with one. Both must keep naming the same place.
    const Bytes crl = ThePki().Crl(name);
    device_.write("NAND/crls/" + name + ".crl", ToText(crl));
    return "/NAND/crls/" + name + ".crl";
  }
  // The store emptied, and filled with the certificates of a case.
  void Fill(const std::vector<std::string>& trusted, const std::vector<std::string>& untrusted,
            const std::vector<std::string>& crls) {
    // The reset comes first so that nothing of an earlier case, its quarantine included, reaches
    // the next one. A failing ASSERT leaves only this function, not the test that called it.
    ASSERT_EQ(OpenSSLCertStoreReset(), ERR_OK);
    for (const std::string& n : trusted) ASSERT_EQ(AddPki(store_, n, X509_TRUST_LEVEL_TRUSTED), ERR_OK) << n;
    // A name may stand in both lists: one case has "leaf" trusted and untrusted at once, and both
    // adds must give ERR_OK, so a duplicate counts within a level and not across levels.
    for (const std::string& n : untrusted) ASSERT_EQ(AddPki(store_, n, X509_TRUST_LEVEL_UNTRUSTED), ERR_OK) << n;
    for (const std::string& n : crls)
      ASSERT_EQ(X509CertStoreImportCrl(store_, RTS_INVALID_HANDLE, CrlFile(n).c_str()), ERR_OK) << n;
  }
};

// Fills the four levels that have a folder, compares the folders with the expected file names, and
// then compares the listings before and after a restart. The listing before it comes from the
// running store, the one after it from the files alone.
TEST_F(CertStore, LevelFoldersHoldTheFilesOpensslNamesAndLoadAgainInHashOrder) {
  const std::vector<std::string> trusted = {"root", "intermediate", "selfsigned", "rich"};
  for (const std::string& n : trusted) ASSERT_EQ(AddPki(store_, n, X509_TRUST_LEVEL_TRUSTED), ERR_OK);
  ASSERT_EQ(AddPki(store_, "leaf", X509_TRUST_LEVEL_UNTRUSTED), ERR_OK);
  ASSERT_EQ(AddPki(store_, "own", X509_TRUST_LEVEL_OWN), ERR_OK);
  ASSERT_EQ(AddPki(store_, "expired", X509_TRUST_LEVEL_QUARANTINE), ERR_OK);
  EXPECT_EQ(Files(X509_TRUST_LEVEL_TRUSTED), CertFiles(trusted));
  EXPECT_EQ(Files(X509_TRUST_LEVEL_UNTRUSTED), CertFiles({"leaf"}));
  EXPECT_EQ(Files(X509_TRUST_LEVEL_OWN), CertFiles({"own"}));
  EXPECT_EQ(Files(X509_TRUST_LEVEL_QUARANTINE), CertFiles({"expired"}));
  // Each file is the certificate's DER encoding.
  for (const std::string& n : trusted)
    EXPECT_EQ(ReadHostFile(device_.host(kLevelFolders[X509_TRUST_LEVEL_TRUSTED]) + ThePki().Thumbprint(n) + ".der"),
              ThePki().Der(n));

  // A second add: 18, no second file, and the handle's level set all the same.
  RTS_HANDLE again = ParsePki("root");
  // The handle is freshly parsed and has no level yet. The refused add must still give it one,
  // since the removal two lines below goes by the level of the handle.
  EXPECT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, again, X509_TRUST_LEVEL_TRUSTED), ERR_DUPLICATE);
  EXPECT_EQ(Files(X509_TRUST_LEVEL_TRUSTED), CertFiles(trusted));
  EXPECT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, again, 0), ERR_OK) << "it counts as trusted";
  // Puts the root back after the removal; the listings that follow expect all four trusted
  // certificates.
  EXPECT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, again, X509_TRUST_LEVEL_TRUSTED), ERR_OK);
  X509CertClose(again);

  // Taken before the restart, so that the same expected list proves that adding and loading lead
  // to the same order.
  EXPECT_EQ(Listing(store_, X509_TRUST_LEVEL_TRUSTED), Thumbprints(trusted));
  Restart();
  EXPECT_EQ(Listing(store_, X509_TRUST_LEVEL_TRUSTED), Thumbprints(trusted));
  EXPECT_EQ(Listing(store_, X509_TRUST_LEVEL_UNTRUSTED), Thumbprints({"leaf"}));
  EXPECT_EQ(Listing(store_, X509_TRUST_LEVEL_OWN), Thumbprints({"own"}));
  EXPECT_EQ(Listing(store_, X509_TRUST_LEVEL_QUARANTINE), Thumbprints({"expired"}));
  // Nothing of the writes is left behind, and the folders exist.
  for (RTS_I16 level = X509_TRUST_LEVEL_UNTRUSTED; level <= X509_TRUST_LEVEL_QUARANTINE; level++)
    for (const std::string& f : Files(level)) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
  for (const char* folder : {"NAND/.pki/trusted/crl", "NAND/cert/import", "NAND/cert/export"})
    EXPECT_TRUE(device_.exists(folder)) << folder;

  // Listings: own certificates carry the key flag, the end and other levels
  // give 16.
  RTS_RESULT result = ERR_FAILED;
  // The listing hands out a new handle that the caller has to close. It is also the position for
  // the next call, so it stays open until the walk is over.
  RTS_HANDLE own = X509CertStoreGetFirstCert(store_, RTS_INVALID_HANDLE, X509_TRUST_LEVEL_OWN, &result);
  ASSERT_EQ(result, ERR_OK);
  EXPECT_EQ(OpenSSLCertHandleHasKey(static_cast<X509_CERT_HANDLE*>(own)), 1u);
  // The level holds one certificate, so the step after it is already the end: no handle, and
  // ERR_NO_OBJECT as the result.
  EXPECT_EQ(X509CertStoreGetNextCert(store_, RTS_INVALID_HANDLE, own, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_NO_OBJECT);
  X509CertClose(own);
  // Values outside the four folder levels answer like an empty level and not with a parameter
  // error, unlike adding a certificate at such a level.
  for (RTS_I16 level : {0, 5, 6, -1}) {
    EXPECT_EQ(X509CertStoreGetFirstCert(store_, RTS_INVALID_HANDLE, level, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT) << level;
  }
}

// Runs each row of the table through both ways of verifying: X509CertVerify with a store handle,
// which also moves failures to the quarantine, and the back end function, which must give the same
// result and leave the quarantine empty.
TEST_F(CertStore, VerificationAgainstTheTrustedLevelAndTheCrls) {
  // A time at which the self-signed certificate of a year has expired.
  RTS_UI64 now = 0;
  ASSERT_EQ(SysTimeRtcHighResGet(&now), ERR_OK);
  // The time is counted in milliseconds: 730 days of 86400000 ms are 63072000000 ms. That does not
  // fit into 32 bits, so the factors are 64-bit constants.
  const RTS_UI64 inTwoYears = now + 730ull * 86400000ull;
  // One row: the contents of the two levels, the certificates added to the store handle only, the
  // CRLs, and the call with its result. A time of 0 means the current time; flag 1 asks for the
  // CRL check.
  struct Case {
    const char* what;
    std::vector<std::string> trusted, untrusted, local, crls;
    const char* target;
    RTS_UI32 flags;
    RTS_UI64 time;
    RTS_RESULT expected;
  } cases[] = {
      {"chain through the trusted root", {"root"}, {}, {"intermediate"}, {}, "leaf", 0, 0, ERR_OK},
      {"root and intermediate trusted", {"root", "intermediate"}, {}, {}, {}, "leaf", 0, 0, ERR_OK},
      {"partial chain: only the intermediate trusted", {"intermediate"}, {}, {}, {}, "leaf", 0, 0, ERR_OK},
      {"no trust anchor", {}, {}, {"intermediate"}, {}, "leaf", 0, 0, 0x713},
      {"an untrusted leaf", {"root"}, {"leaf"}, {"intermediate"}, {}, "leaf", 0, 0, X509_VERIFY_CERT_UNTRUSTED},
      {"an untrusted leaf that is trusted too",
       {"root", "leaf"},
       {"leaf"},
       {},
       {},
       "leaf",
       0,
       0,
       X509_VERIFY_CERT_UNTRUSTED},
      {"expired", {"root"}, {}, {"intermediate"}, {}, "expired", 0, 0, X509_VERIFY_CERT_HAS_EXPIRED},
      {"valid now, expired at the time given",
       {"selfsigned"},
       {},
       {},
       {},
       "selfsigned",
       0,
       inTwoYears,
       X509_VERIFY_CERT_HAS_EXPIRED},
      {"not yet valid", {"root"}, {}, {"intermediate"}, {}, "future", 0, 0, 0x708},
      {"revoked, CRLs not asked for",
       {"root"},
       {},
       {"intermediate"},
       {"crl_root", "crl_intermediate"},
       "revoked",
       0,
       0,
       ERR_OK},
      {"revoked, with CRL check",
       {"root"},
       {},
       {"intermediate"},
       {"crl_root", "crl_intermediate"},
       "revoked",
       1,
       0,
       X509_VERIFY_CERT_REVOKED},
      {"with CRL check and both CRLs",
       {"root"},
       {},
       {"intermediate"},
       {"crl_root", "crl_intermediate"},
       "leaf",
       1,
       0,
       ERR_OK},
      // With the intermediate trusted the chain ends there, and the
      // intermediate's own CRL entry cannot be checked without its issuer.
      {"root and intermediate trusted, with CRL check",
       {"root", "intermediate"},
       {},
       {},
       {"crl_root", "crl_intermediate"},
       "leaf",
       1,
       0,
       0x707},
      {"the CRL over the intermediate missing",
       {"root"},
       {},
       {"intermediate"},
       {"crl_intermediate"},
       "leaf",
       1,
       0,
       X509_VERIFY_ISSUER_CRL_MISSING},
      {"the CRL of the leaf's issuer missing",
       {"root"},
       {},
       {"intermediate"},
       {"crl_root"},
       "leaf",
       1,
       0,
       X509_VERIFY_UNABLE_TO_GET_CRL},
      {"self-signed and trusted, CRL check asked for", {"selfsigned"}, {}, {}, {}, "selfsigned", 1, 0, ERR_OK},
      {"self-signed, not trusted", {"root"}, {}, {}, {}, "selfsigned", 0, 0, 0x711},
  };
  // The rows do not depend on each other. Each one starts with Fill, opens its own store handle
  // and closes it at the end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fill(c.trusted, c.untrusted, c.crls);
    RTS_RESULT result = ERR_FAILED;
    // A handle for this row alone, so that the handle-local certificates of one row cannot
    // complete the chain of another.
    RTS_HANDLE store = X509CertStoreOpen(kTestComponent, &result);
    // These certificates help to build the chain but are no trust anchors: with "intermediate"
    // only here and nothing trusted, "leaf" fails with 0x713, while a trusted "intermediate" alone
    // is enough.
    for (const std::string& n : c.local) ASSERT_EQ(AddPki(store, n, X509_TRUST_LEVEL_HANDLE_LOCAL), ERR_OK);
    RTS_HANDLE target = ParsePki(c.target);
    EXPECT_EQ(X509CertVerify(store, target, c.time, c.flags), c.expected);
    // A failed certificate lands in the quarantine once, a second failure
    // adds nothing; a verified one stays out of it.
    EXPECT_EQ(X509CertVerify(store, target, c.time, c.flags), c.expected);
    // The whole folder is compared, so the failed target must be its only file; the other
    // certificates of the chain are not put there. The row "an untrusted leaf" shows that a
    // certificate already in another level is quarantined too.
    EXPECT_EQ(Files(X509_TRUST_LEVEL_QUARANTINE),
              c.expected == ERR_OK ? std::vector<std::string>{} : CertFiles({c.target}));
    // The target was parsed without a level, so a success must leave it at none, and a failure
    // must show on the handle as well as in the folder.
    EXPECT_EQ(OpenSSLCertHandleLevel(static_cast<X509_CERT_HANDLE*>(target)),
              c.expected == ERR_OK ? X509_TRUST_LEVEL_NONE : X509_TRUST_LEVEL_QUARANTINE);
    // The back end verifies the same without the quarantine.
    ASSERT_EQ(OpenSSLCertStoreReset(), ERR_OK);
    // The store is filled again because the calls above may have put the target into the
    // quarantine. Only from an empty folder can the check further down show that the back end adds
    // nothing.
    Fill(c.trusted, c.untrusted, c.crls);
    // The back end gets the handle-local certificates as a plain OpenSSL stack and not through a
    // store handle.
    STACK_OF(X509)* local = sk_X509_new_null();
    for (const std::string& n : c.local) {
      const Bytes der = ThePki().Der(n);
      // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets a copy and
      // not the start of the buffer.
      const unsigned char* at = der.data();
      // The pushed certificate belongs to the stack from here on; sk_X509_pop_free below releases
      // the stack and its certificates together.
      sk_X509_push(local, d2i_X509(nullptr, &at, static_cast<long>(der.size())));
    }
    // Holds a pointer to the stack, so the stack may be freed only after the call.
    X509_VERIFY_PARAMETERS parameters{kTestComponent, local};
    EXPECT_EQ(X509StoreBackendVerifyCertificate(&parameters, target, c.time, c.flags), c.expected);
    EXPECT_EQ(Files(X509_TRUST_LEVEL_QUARANTINE), std::vector<std::string>{});
    sk_X509_pop_free(local, X509_free);
    X509CertClose(target);
    X509CertStoreClose(store);
  }
  RTS_HANDLE leaf = ParsePki("leaf");
  // Either handle being invalid gives ERR_INVALID_HANDLE, while the back end without its parameter
  // record gives ERR_PARAMETER.
  EXPECT_EQ(X509CertVerify(RTS_INVALID_HANDLE, leaf, 0, 0), ERR_INVALID_HANDLE);
  EXPECT_EQ(X509CertVerify(store_, RTS_INVALID_HANDLE, 0, 0), ERR_INVALID_HANDLE);
  EXPECT_EQ(X509StoreBackendVerifyCertificate(nullptr, leaf, 0, 0), ERR_PARAMETER);
  X509CertClose(leaf);
}

// With the setting on, the CRL check happens although the calls pass flags of 0. Without it the
// table above expects ERR_OK for the same revoked certificate and the same flags.
TEST_F(CertStore, VerifyUseCrlChecksCrlsInEveryVerification) {
  Restart("[CmpOpenSSL]\nVerifyUseCRL=1\n");
  ASSERT_EQ(AddPki(store_, "root", X509_TRUST_LEVEL_TRUSTED), ERR_OK);
  for (const char* crl : {"crl_root", "crl_intermediate"})
    ASSERT_EQ(X509CertStoreImportCrl(store_, RTS_INVALID_HANDLE, CrlFile(crl).c_str()), ERR_OK);
  // The CRLs come back from their folder at the next start.
  Restart("[CmpOpenSSL]\nVerifyUseCRL=1\n");
  // Added only after the second start, because a handle-local certificate belongs to the store
  // handle. The root and the CRLs are not added again and must come from their folders.
  ASSERT_EQ(AddPki(store_, "intermediate", X509_TRUST_LEVEL_HANDLE_LOCAL), ERR_OK);
  RTS_HANDLE revoked = ParsePki("revoked"), leaf = ParsePki("leaf");
  EXPECT_EQ(X509CertVerify(store_, revoked, 0, 0), X509_VERIFY_CERT_REVOKED);
  // The good leaf has to pass under the same setting. Both CRLs are needed for that, the root's
  // for the intermediate and the intermediate's for the leaf.
  EXPECT_EQ(X509CertVerify(store_, leaf, 0, 0), ERR_OK);
  X509CertClose(revoked);
  X509CertClose(leaf);
}

// Lets more certificates fail than the quarantine may hold, then checks which ones stayed and how
// often the log mentions it.
TEST_F(CertStore, TheQuarantineStopsAtItsLimitAndSaysSoOnce) {
  Restart("[CmpOpenSSL]\nQuarantineMaxCertificates=2\n");
  // With a limit of 2, "leaf" and "expired" take the two places. "future", "rich" and "selfsigned"
  // fail against a full quarantine, and the second "leaf" is already in it.
  for (const char* name : {"leaf", "expired", "future", "rich", "selfsigned", "leaf"}) {
    RTS_HANDLE h = ParsePki(name);
    EXPECT_NE(X509CertVerify(store_, h, 0, 0), ERR_OK) << "nothing is trusted";
    X509CertClose(h);
  }
  // The first two stay: a full quarantine refuses newcomers and does not push out older entries.
  EXPECT_EQ(Files(X509_TRUST_LEVEL_QUARANTINE), CertFiles({"leaf", "expired"}));
  // Three different certificates were turned away, yet the message must appear once, so that
  // repeated failures do not flood the log.
  EXPECT_EQ(CMTestLogCount("The quarantine holds 2 certificates"), 1);
  // An administrator may still move a certificate there.
  EXPECT_EQ(AddPki(store_, "rich", X509_TRUST_LEVEL_QUARANTINE), ERR_OK);
  // The limit applies to what verification adds by itself. The explicit add brings the folder to 3
  // files although the limit is 2.
  EXPECT_EQ(Files(X509_TRUST_LEVEL_QUARANTINE).size(), 3u);
}

// Searches one filled store with a table of filters. The criteria of a filter are joined by "and",
// their order does not matter, and the matches come in the order of the level's list.
TEST_F(CertStore, SearchesByEachCriterion) {
  const std::vector<std::string> all = {"root",    "intermediate", "leaf", "revoked",
                                        "expired", "future",       "rich", "selfsigned"};
  for (const std::string& n : all) ASSERT_EQ(AddPki(store_, n, X509_TRUST_LEVEL_TRUSTED), ERR_OK);
  // A certificate outside the trusted level; it must not turn up in any search that is limited to
  // that level.
  ASSERT_EQ(AddPki(store_, "own", X509_TRUST_LEVEL_OWN), ERR_OK);

  // The entry keeps the pointer to the literal, and the cast is needed because its field is not
  // const. EXPECT is used because ASSERT returns without a value, which a lambda with a result
  // cannot do.
  auto entry = [](const char* oid, const char* value) {
    X509_CERT_NAME_ENTRY e{};
    EXPECT_EQ(RtsOIDCreate(oid, &e.type), ERR_OK);
    e.pszValue = const_cast<char*>(value);
    return e;
  };
  X509_CERT_NAME_ENTRY organisation[] = {entry("2.5.4.10", "Valdrin Test")};
  X509_CERT_NAME_ENTRY unit[] = {entry("2.5.4.11", "Controllers")};
  X509_CERT_NAME_ENTRY leafCn[] = {entry("2.5.4.3", "leaf.example.com")};
  // The complete subject of "leaf", both entries. The exact search needs all of them, while the
  // plain subject search is content with a part.
  X509_CERT_NAME_ENTRY leafFull[] = {entry("2.5.4.3", "leaf.example.com"), entry("2.5.4.10", "Valdrin Test")};
  // Differs from the real subject in upper and lower case only. OpenSSL ignores case when it
  // compares names, so the exact search must still find "leaf".
  X509_CERT_NAME_ENTRY leafOtherCase[] = {entry("2.5.4.3", "LEAF.example.com"), entry("2.5.4.10", "valdrin test")};
  // Each name is a count and a pointer to one of the arrays above, so the counts must match the
  // array sizes and the arrays must live as long as the searches.
  X509_CERT_NAME subjectO{1, organisation}, subjectOu{1, unit}, subjectCn{1, leafCn}, subjectFull{2, leafFull},
      subjectCase{2, leafOtherCase};
  RtsOID serverAuth{}, clientAuth{}, codeSigning{};
  ASSERT_EQ(RtsOIDCreate("1.3.6.1.5.5.7.3.1", &serverAuth), ERR_OK);
  ASSERT_EQ(RtsOIDCreate("1.3.6.1.5.5.7.3.2", &clientAuth), ERR_OK);
  ASSERT_EQ(RtsOIDCreate("1.3.6.1.5.5.7.3.3", &codeSigning), ERR_OK);
  // "web" lists client before server. A certificate must allow both, so "rich", which is found for
  // server and for code signing, is not found here.
  RtsOID server[] = {serverAuth}, code[] = {codeSigning}, web[] = {clientAuth, serverAuth};
  X509_CERT_OIDS ekuServer{1, server}, ekuCode{1, code}, ekuWeb{2, web};
  // The second value has the right length of 20 bytes but belongs to no certificate. It therefore
  // tests a search without a match and not the length check.
  Bytes rich = FromHex(ThePki().Thumbprint("rich")), none(20, 0xAB);
  RtsByteString richThumbprint = Input(rich), noThumbprint = Input(none);

  // The record is zeroed first, then the kind and the matching member of the value are set. The
  // lambdas below follow the same pattern, as the kind decides which member counts.
  auto level = [](RTS_I16 l) {
    X509_CERT_FILTER f{};
    f.ulKind = X509_FILTER_TRUST_LEVEL;
    f.value.iTrustLevel = l;
    return f;
  };
  // Stores the address only, so the name has to outlive the filter.
  auto subject = [](const X509_CERT_NAME* s) {
    X509_CERT_FILTER f{};
    f.ulKind = X509_FILTER_SUBJECT;
    f.value.pSubject = s;
    return f;
  };
  // For criteria that need no value: being valid now, and the exact comparison, which only changes
  // how a subject in the same filter is matched.
  auto kind = [](RTS_UI32 k) {
    X509_CERT_FILTER f{};
    f.ulKind = k;
    return f;
  };
  // The bits are required together: signature alone finds six certificates, signature with key
  // agreement finds only "rich".
  auto usage = [](RTS_UI32 bits) {
    X509_CERT_FILTER f{};
    f.ulKind = X509_FILTER_KEY_USAGE;
    f.value.ulKeyUsage = bits;
    return f;
  };
  auto eku = [](const X509_CERT_OIDS* oids) {
    X509_CERT_FILTER f{};
    f.ulKind = X509_FILTER_EXTENDED_KEY_USAGE;
    f.value.pExtendedKeyUsage = oids;
    return f;
  };
  auto thumbprint = [](const RtsByteString* t) {
    X509_CERT_FILTER f{};
    f.ulKind = X509_FILTER_THUMBPRINT;
    f.value.pThumbprint = t;
    return f;
  };
  const X509_CERT_FILTER trusted = level(X509_TRUST_LEVEL_TRUSTED);
  // The expected names may stand in any order, since Thumbprints sorts them before the comparison.
  struct Case {
    const char* what;
    std::vector<X509_CERT_FILTER> filter;
    std::vector<std::string> found;
  } cases[] = {
      {"the level alone", {trusted}, all},
      {"another level", {level(X509_TRUST_LEVEL_OWN)}, {"own"}},
      {"an empty level", {level(X509_TRUST_LEVEL_QUARANTINE)}, {}},
      {"subject contains an organisation", {trusted, subject(&subjectO)}, all},
      {"subject contains a unit", {subject(&subjectOu), trusted}, {"rich"}},
      {"subject contains a common name", {trusted, subject(&subjectCn)}, {"leaf"}},
      {"subject exactly one entry of two", {trusted, subject(&subjectCn), kind(X509_FILTER_SUBJECT_EXACT)}, {}},
      {"subject exactly", {trusted, kind(X509_FILTER_SUBJECT_EXACT), subject(&subjectFull)}, {"leaf"}},
      {"subject exactly, as the library compares names",
       {trusted, subject(&subjectCase), kind(X509_FILTER_SUBJECT_EXACT)},
       {"leaf"}},
      {"valid now",
       {trusted, kind(X509_FILTER_VALID_NOW)},
       {"root", "intermediate", "leaf", "revoked", "rich", "selfsigned"}},
      {"key usage: signatures",
       {trusted, usage(X509_KEY_USAGE_DIGITAL_SIGNATURE)},
       {"leaf", "revoked", "expired", "future", "rich", "selfsigned"}},
      {"key usage: two bits",
       {trusted, usage(X509_KEY_USAGE_DIGITAL_SIGNATURE | X509_KEY_USAGE_KEY_AGREEMENT)},
       {"rich"}},
      {"key usage: certificate signing", {trusted, usage(X509_KEY_USAGE_CERT_SIGN)}, {"root", "intermediate"}},
      {"extended key usage: server",
       {trusted, eku(&ekuServer)},
       {"leaf", "revoked", "expired", "future", "rich", "selfsigned"}},
      {"extended key usage: code signing", {trusted, eku(&ekuCode)}, {"rich"}},
      {"extended key usage: client and server", {trusted, eku(&ekuWeb)}, {"leaf", "revoked", "expired", "future"}},
      {"thumbprint", {trusted, thumbprint(&richThumbprint)}, {"rich"}},
      {"thumbprint of none", {trusted, thumbprint(&noThumbprint)}, {}},
      {"all at once",
       {trusted, subject(&subjectO), kind(X509_FILTER_VALID_NOW), eku(&ekuServer),
        usage(X509_KEY_USAGE_DIGITAL_SIGNATURE)},
       {"leaf", "revoked", "rich", "selfsigned"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> found;
    RTS_RESULT result = ERR_FAILED;
    const RTS_UI32 count = static_cast<RTS_UI32>(c.filter.size());
    // The same filter and count must be passed to the first call and to the following ones, as the
    // search state is only the last handle found.
    RTS_HANDLE h = X509CertStoreSearchGetFirst(store_, c.filter.data(), count, &result);
    while (h != RTS_INVALID_HANDLE) {
      EXPECT_EQ(result, ERR_OK);
      found.push_back(ThumbprintOf(h));
      // The current handle marks the position, so the next one is fetched before the current one
      // is closed.
      RTS_HANDLE next = X509CertStoreSearchGetNext(store_, h, c.filter.data(), count, &result);
      X509CertClose(h);
      h = next;
    }
    // A walk ends with ERR_NO_OBJECT both after the last match and when there was none at all, so
    // one check covers the empty rows too.
    EXPECT_EQ(result, ERR_NO_OBJECT) << c.what;
    EXPECT_EQ(found, Thumbprints(c.found)) << c.what;
  }
  // The lists of one entry and the lists of two are cleared in separate loops; index 1 would lie
  // outside the first three arrays.
  for (X509_CERT_NAME_ENTRY* list : {organisation, unit, leafCn}) RtsOIDClear(&list[0].type);
  for (X509_CERT_NAME_ENTRY* list : {leafFull, leafOtherCase}) {
    RtsOIDClear(&list[0].type);
    RtsOIDClear(&list[1].type);
  }
}

// Passes filters that must be refused before a search starts, together with one odd filter that is
// allowed. A certificate is in the trusted level so that the allowed one has something to find.
TEST_F(CertStore, SearchArgumentsAreChecked) {
  ASSERT_EQ(AddPki(store_, "leaf", X509_TRUST_LEVEL_TRUSTED), ERR_OK);
  auto level = [](RTS_I16 l) {
    X509_CERT_FILTER f{};
    f.ulKind = X509_FILTER_TRUST_LEVEL;
    f.value.iTrustLevel = l;
    return f;
  };
  // A subject without entries asks for nothing, so any subject contains it; the last row expects a
  // match and not an error.
  X509_CERT_NAME empty{0, nullptr};
  // All five start zeroed, which leaves nullSubject with a null pointer on purpose.
  X509_CERT_FILTER subject{}, nullSubject{}, unknown{}, shortThumbprint{}, nullThumbprint{};
  subject.ulKind = nullSubject.ulKind = X509_FILTER_SUBJECT;
  subject.value.pSubject = &empty;
  unknown.ulKind = 9;
  Bytes nineteen(19);
  // The first string is one byte short of a SHA-1 thumbprint. The second claims the right length
  // of 20 but has no buffer, so the refusal has to come from the null pointer and not from the
  // length.
  RtsByteString nineteenBytes = Input(nineteen), noData{20, 20, nullptr, 0};
  shortThumbprint.ulKind = nullThumbprint.ulKind = X509_FILTER_THUMBPRINT;
  shortThumbprint.value.pThumbprint = &nineteenBytes;
  nullThumbprint.value.pThumbprint = &noData;
  const X509_CERT_FILTER trusted = level(X509_TRUST_LEVEL_TRUSTED);
  // A message of nullptr means that the row expects only the result and does not look at the log.
  struct Case {
    const char* what;
    std::vector<X509_CERT_FILTER> filter;
    RTS_RESULT result;
    const char* message;
  } cases[] = {
      {"no criterion", {}, ERR_PARAMETER, nullptr},
      {"two trust levels",
       {trusted, level(X509_TRUST_LEVEL_TRUSTED)},
       ERR_PARAMETER,
       "X509CertStoreSearchGetFirst: Only one trust level per filter is allowed."},
      {"two subjects",
       {trusted, subject, subject},
       ERR_PARAMETER,
       "X509CertStoreSearchGetFirst: Only one subject per filter is allowed."},
      {"a thumbprint of 19 bytes", {trusted, shortThumbprint}, ERR_PARAMETER, nullptr},
      {"a thumbprint without data", {trusted, nullThumbprint}, ERR_PARAMETER, nullptr},
      {"a subject without record", {trusted, nullSubject}, ERR_PARAMETER, nullptr},
      {"an unknown criterion", {trusted, unknown}, ERR_PARAMETER, nullptr},
      {"no trust level", {subject}, ERR_FAILED, nullptr},
      {"the level none", {level(X509_TRUST_LEVEL_NONE)}, ERR_PARAMETER, nullptr},
      {"the handle-local level", {level(X509_TRUST_LEVEL_HANDLE_LOCAL)}, ERR_PARAMETER, nullptr},
      {"an empty subject matches", {trusted, subject}, ERR_OK, nullptr},
  };
  for (const Case& c : cases) {
    // Starts with a code that no row expects, so a call that leaves the result untouched fails the
    // row.
    RTS_RESULT result = ERR_NOT_IMPLEMENTED;
    // For an empty vector the pointer is set to nullptr explicitly, because data() of an empty
    // vector may or may not be null.
    RTS_HANDLE h = X509CertStoreSearchGetFirst(store_, c.filter.empty() ? nullptr : c.filter.data(),
                                               static_cast<RTS_UI32>(c.filter.size()), &result);
    EXPECT_EQ(result, c.result) << c.what;
    if (c.message) {
      EXPECT_TRUE(CMTestLogContains(c.message)) << c.what;
    }
    // Refused filters give no handle; the row with the empty subject does, and its handle has to
    // be closed.
    if (h != RTS_INVALID_HANDLE) X509CertClose(h);
  }
  RTS_RESULT result = ERR_OK;
  EXPECT_EQ(X509CertStoreSearchGetFirst(RTS_INVALID_HANDLE, &trusted, 1, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_INVALID_HANDLE);
  // Going on needs a certificate to go on from, so an invalid previous handle is an error and does
  // not restart the search.
  EXPECT_EQ(X509CertStoreSearchGetNext(store_, RTS_INVALID_HANDLE, &trusted, 1, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_INVALID_HANDLE);
}

// Two certificates, "own" and "renewed", share one private key. Removing either with its key must
// keep the key file while the other is still in the own level, and removing the last one must
// delete it.
TEST_F(CertStore, RemovingWithTheKeyKeepsTheKeyOfARenewal) {
  // The private key of "own" and "renewed" in the key store, as a key file
  // named by the openssl command's digest of the public key.
  const Pki& pki = ThePki();
  ASSERT_EQ(pki.Run({"pkey", "-in", "own.key", "-pubout", "-outform", "DER", "-out", "own.pub.der"}).status, 0);
  // With -r the openssl command prints the digest before the file name. SHA-1 has 20 bytes, so the
  // first 40 characters are the identifier in hex.
  const std::string id = pki.Run({"dgst", "-sha1", "-r", "own.pub.der"}).text().substr(0, 40);
  Bytes keyPem = pki.KeyPem("own");
  RtsCryptoKey key{};
  ASSERT_EQ(CryptoImportAsymmetricKey(Input(keyPem), 1, 1, &key), ERR_OK);
  RTS_UI8 idBytes[CRYPTO_KEY_ID_SIZE];
  // An output string: length 0 so far, room for the whole array. The store works out the
  // identifier itself, and the file name checked below shows that it equals the digest of the
  // openssl command.
  RtsByteString keyId{0, sizeof idBytes, idBytes, 0};
  ASSERT_EQ(CryptoStorePrivateKey(key, &keyId), ERR_OK);
  CryptoKeyExit(&key);
  const std::string keyFile = "NAND/.pki/own/key_exportable/" + id + ".key";
  ASSERT_TRUE(device_.exists(keyFile));
  // Key files are readable and writable by their owner only, and the folders can be entered only
  // by the owner.
  EXPECT_EQ(ModeOf(device_.host(keyFile)), 0600u);
  EXPECT_EQ(ModeOf(device_.host("NAND/.pki/own/key_exportable")), 0700u);
  EXPECT_EQ(ModeOf(device_.host("NAND/.pki/own/cert")), 0700u);

  ASSERT_EQ(AddPki(store_, "own", X509_TRUST_LEVEL_OWN), ERR_OK);
  ASSERT_EQ(AddPki(store_, "renewed", X509_TRUST_LEVEL_OWN), ERR_OK);
  RTS_RESULT result = ERR_FAILED;
  // Which of the two comes first depends on their thumbprints. The test therefore speaks of first
  // and second and must hold for either order.
  RTS_HANDLE first = X509CertStoreGetFirstCert(store_, RTS_INVALID_HANDLE, X509_TRUST_LEVEL_OWN, &result);
  RTS_HANDLE second = X509CertStoreGetNextCert(store_, RTS_INVALID_HANDLE, first, &result);
  ASSERT_NE(second, RTS_INVALID_HANDLE);
  // The key of an own certificate comes from the key store and fits it.
  RtsCryptoKey privateKey{};
  ASSERT_EQ(X509CertGetPrivateKey(store_, first, &privateKey), ERR_OK);
  EXPECT_EQ(X509CertKeyClose(&privateKey), ERR_OK);
  // The same certificate as in the store, but parsed and not listed, so its handle has no key
  // flag. The call must fail although the key file exists.
  RTS_HANDLE notOwn = ParsePki("own");
  EXPECT_EQ(X509CertGetPrivateKey(store_, notOwn, &privateKey), ERR_FAILED) << "a handle without the key flag";
  EXPECT_EQ(X509CertGetPrivateKey(RTS_INVALID_HANDLE, first, &privateKey), ERR_INVALID_HANDLE);
  EXPECT_EQ(X509CertGetPrivateKey(store_, first, nullptr), ERR_PARAMETER);
  X509CertClose(notOwn);

  // The last argument of 1 asks for the private key to be removed too. The certificate goes, but
  // the key stays because the other certificate has the same public key.
  EXPECT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, first, 1), ERR_OK);
  EXPECT_TRUE(device_.exists(keyFile)) << "the renewal still uses the key";
  EXPECT_EQ(X509CertGetPrivateKey(store_, second, &privateKey), ERR_OK);
  X509CertKeyClose(&privateKey);
  // The first removal set the level of the handle back to none, so the handle no longer leads to
  // anything in the store.
  EXPECT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, first, 1), ERR_FAILED) << "its level is none now";
  EXPECT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, second, 1), ERR_OK);
  // No certificate in the own level uses the key any more, so this time the file goes with it.
  EXPECT_FALSE(device_.exists(keyFile));
  EXPECT_EQ(Files(X509_TRUST_LEVEL_OWN), std::vector<std::string>{});
  // A key of another certificate under the identifier does not fit.
  ASSERT_EQ(AddPki(store_, "own", X509_TRUST_LEVEL_OWN), ERR_OK);
  // Writes the key of "leaf" under the file name that belongs to the public key of "own", to show
  // that the name alone is not enough for a key to be accepted.
  Bytes otherKey = pki.KeyPem("leaf");
  ASSERT_EQ(CryptoImportAsymmetricKey(Input(otherKey), 1, 1, &key), ERR_OK);
  Bytes der(512);
  RtsByteString derOut = Output(der);
  ASSERT_EQ(CryptoExportAsymmetricKey(key, 0, 1, &derOut), ERR_OK);
  CryptoKeyExit(&key);
  // Only the bytes actually written are stored, not the whole buffer of 512.
  device_.write(keyFile, ToText(Written(derOut)));
  // This handle comes from the listing and carries the key flag, so the failure below can only
  // come from the key itself, not from a missing flag as with notOwn.
  RTS_HANDLE own = X509CertStoreGetFirstCert(store_, RTS_INVALID_HANDLE, X509_TRUST_LEVEL_OWN, &result);
  EXPECT_EQ(X509CertGetPrivateKey(store_, own, &privateKey), ERR_FAILED);
  // Removing a certificate from the store does not close its handle; first and second still have
  // to be closed here.
  for (RTS_HANDLE h : {first, second, own}) X509CertClose(h);
}

// Makes the write fail and checks that the list in memory does not run ahead of the folder.
TEST_F(CertStore, ACertificateWhoseFileCannotBeWrittenIsNotListed) {
  // A file where the trusted level's folder should be.
  std::filesystem::remove_all(device_.host("NAND/.pki/trusted/cert"));
  // A plain file takes the name of the folder, so no file can be created below it.
  device_.write("NAND/.pki/trusted/cert", "in the way");
  EXPECT_EQ(AddPki(store_, "root", X509_TRUST_LEVEL_TRUSTED), ERR_FAILED);
  EXPECT_EQ(Listing(store_, X509_TRUST_LEVEL_TRUSTED), std::vector<std::string>{});
  EXPECT_TRUE(CMTestLogContains("Failed to write the certificate file"));
  // The file has to go first, since create_directories cannot make a folder where a file has the
  // name.
  std::filesystem::remove(device_.host("NAND/.pki/trusted/cert"));
  std::filesystem::create_directories(device_.host("NAND/.pki/trusted/cert"));
  // ERR_OK and not ERR_DUPLICATE: the failed add left nothing behind that would block a second
  // try.
  EXPECT_EQ(AddPki(store_, "root", X509_TRUST_LEVEL_TRUSTED), ERR_OK);
}

// Fills the folders by hand with good and bad files, restarts, and checks that only the usable
// certificates are loaded and that removal works for a file with an unusual name.
TEST_F(CertStore, HostileFolderContentsLoadOnlyTheirCertificates) {
  const Pki& pki = ThePki();
  const std::string folder = kLevelFolders[X509_TRUST_LEVEL_TRUSTED];
  const std::string rootDer = ToText(pki.Der("root"));
  // The names and contents are chosen so that a wrongly accepted file shows in the listing: "rich"
  // stands only in the file that is too large and in the one whose name is too long, "leaf" only
  // in the temporary file.
  struct File {
    std::string name;
    std::string content;
  } files[] = {
      {"empty.der", ""},
      {"garbage.der", ToText(Pattern(700, 3))},
      {"half.der", rootDer.substr(0, rootDer.size() / 2)},
      {"root-as-pem.der", ToText(pki.Pem("root"))},
      {"a-crl.der", ToText(pki.Crl("crl_root"))},
      {"huge.der", ToText(pki.Der("rich")) + std::string(OPENSSL_MAX_FILE_SIZE, 'x')},
      {"root-copy-with-another-name.der", rootDer},
      {std::string(240, 'n') + ".der", ToText(pki.Der("rich"))},  // the full name is too long
      {"interrupted.der.tmp", ToText(pki.Der("leaf"))},
      {"mine.cer", ToText(pki.Der("intermediate"))},  // any name
      {pki.Thumbprint("root") + ".der", rootDer},
  };
  for (const File& f : files) device_.write(folder + f.name, f.content);
  // A folder whose name looks like a certificate file. The certificate inside must not be loaded,
  // so "selfsigned" must be absent from the listing.
  std::filesystem::create_directories(device_.host(folder + "subfolder.der"));
  device_.write(folder + "subfolder.der/inside.der", ToText(pki.Der("selfsigned")));
  // Opening a FIFO for reading normally waits for a writer. There is none here, so a loader that
  // simply opened it would hang in the restart.
  ASSERT_EQ(mkfifo(device_.host(folder + "a-fifo.der").c_str(), 0600), 0);
  // The CRL folder with a certificate, junk and one CRL.
  device_.write(std::string(kCrlFolder) + "cert.crl", rootDer);
  device_.write(std::string(kCrlFolder) + "junk.crl", "junk");
  device_.write(std::string(kCrlFolder) + "intermediate.crl", ToText(pki.Crl("crl_intermediate")));
  Restart();
  // The root's DER encoding lies there under two names but is listed once. The intermediate comes
  // from "mine.cer", so neither the thumbprint name nor the ending ".der" is required.
  EXPECT_EQ(Listing(store_, X509_TRUST_LEVEL_TRUSTED), Thumbprints({"root", "intermediate"}));
  EXPECT_FALSE(device_.exists(folder + "interrupted.der.tmp")) << "a temporary file of an interrupted write goes";
  // The one CRL is there: a revoked certificate fails with the check.
  ASSERT_EQ(AddPki(store_, "root", X509_TRUST_LEVEL_TRUSTED), ERR_DUPLICATE);
  RTS_HANDLE revoked = ParsePki("revoked");
  EXPECT_EQ(X509CertVerify(store_, revoked, 0, 0), ERR_OK);
  // The CRL of the intermediate is the only CRL placed in the folder, and it is the one that lists
  // this certificate, so it alone decides this result.
  EXPECT_EQ(X509CertVerify(store_, revoked, 0, X509_VERIFY_FLAG_CHECK_CRL), X509_VERIFY_CERT_REVOKED);
  // The failed verification gave the first handle the quarantine level, so a newly parsed one is
  // needed to test a removal at level none.
  RTS_HANDLE revokedAgain = ParsePki("revoked");
  EXPECT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, revokedAgain, 0), ERR_FAILED) << "level none";
  X509CertClose(revokedAgain);
  X509CertClose(revoked);
  // A certificate loaded from a file of another name is removed with that file.
  RTS_RESULT result = ERR_FAILED;
  // Has no step expression: the body fetches the next handle before it removes or closes the
  // current one, because the walk continues from the current one.
  for (RTS_HANDLE h = X509CertStoreGetFirstCert(store_, RTS_INVALID_HANDLE, X509_TRUST_LEVEL_TRUSTED, &result);
       h != RTS_INVALID_HANDLE;) {
    RTS_HANDLE next = X509CertStoreGetNextCert(store_, RTS_INVALID_HANDLE, h, &result);
    if (ThumbprintOf(h) == pki.Thumbprint("intermediate")) {
      EXPECT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, h, 0), ERR_OK);
    }
    X509CertClose(h);
    h = next;
  }
  // The certificate was loaded from a name other than its thumbprint, so the store has to remember
  // the file it came from in order to delete it.
  EXPECT_FALSE(device_.exists(folder + "mine.cer"));
  Restart();
  // Had the file survived, the intermediate would be back after this restart.
  EXPECT_EQ(Listing(store_, X509_TRUST_LEVEL_TRUSTED), Thumbprints({"root"}));
}

// Imports CRLs in both encodings, then a row of unusable sources, and checks that only the two
// good ones reached the folder and that a restart does not forget them.
TEST_F(CertStore, CrlsImportFromDerAndPemOnce) {
  const Pki& pki = ThePki();
  // The store names a CRL file by the SHA-1 of its DER encoding; the expected name comes from the
  // openssl command.
  const std::string digest = pki.Run({"dgst", "-sha1", "-r", "crl_intermediate.crl"}).text().substr(0, 40);
  // Kept in a variable because the table below holds pointers into this string.
  const std::string der = CrlFile("crl_intermediate");
  device_.write("NAND/crls/root.pem", ToText(ReadHostFile(pki.path("crl_root.pem"))));
  device_.write("NAND/crls/junk.crl", "junk");
  device_.write("NAND/crls/empty.crl", "");
  // Valid PEM, but a certificate and not a CRL, so a readable PEM frame alone must not be enough.
  device_.write("NAND/crls/cert.crl", ToText(pki.Pem("root")));
  // The rows run in order: the second expects ERR_DUPLICATE because the first has imported the
  // same file. Junk, an absent file, a folder and a path that leads out of the device's folder all
  // give the same code.
  struct Case {
    const char* file;
    RTS_RESULT result;
  } cases[] = {
      {der.c_str(), ERR_OK},
      {der.c_str(), ERR_DUPLICATE},
      {"/NAND/crls/root.pem", ERR_OK},
      {"/NAND/crls/junk.crl", ERR_INVALID_CHARACTER},
      {"/NAND/crls/empty.crl", ERR_INVALID_CHARACTER},
      {"/NAND/crls/cert.crl", ERR_INVALID_CHARACTER},
      {"/NAND/crls/missing.crl", ERR_INVALID_CHARACTER},
      {"/NAND/crls", ERR_INVALID_CHARACTER},
      {"/NAND/../../../etc/passwd", ERR_INVALID_CHARACTER},
      {"", ERR_INVALID_CHARACTER},
  };
  for (const Case& c : cases) EXPECT_EQ(X509CertStoreImportCrl(store_, RTS_INVALID_HANDLE, c.file), c.result) << c.file;
  EXPECT_EQ(X509CertStoreImportCrl(store_, RTS_INVALID_HANDLE, nullptr), ERR_PARAMETER);
  EXPECT_EQ(X509CertStoreImportCrl(RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, der.c_str()), ERR_INVALID_HANDLE);
  const std::vector<std::string> crlFiles = FilesIn(device_.host(kCrlFolder));
  // One file for each of the two imports that worked; the duplicate and the refused sources have
  // added none.
  ASSERT_EQ(crlFiles.size(), 2u);
  EXPECT_TRUE(std::count(crlFiles.begin(), crlFiles.end(), digest + ".crl")) << digest;
  EXPECT_EQ(ReadHostFile(device_.host(std::string(kCrlFolder) + digest + ".crl")), pki.Crl("crl_intermediate"));
  EXPECT_TRUE(device_.exists("NAND/crls/crl_intermediate.crl")) << "the source stays";
  Restart();
  // The duplicate is recognised from the folder's content, as the list in memory was built anew by
  // the restart.
  EXPECT_EQ(X509CertStoreImportCrl(store_, RTS_INVALID_HANDLE, der.c_str()), ERR_DUPLICATE);
}

// Counts the store-changed events of a series of adds and removals, then checks opening, closing
// and reusing handles.
TEST_F(CertStore, EveryChangePostsItsLevelAndHandlesAreChecked) {
  // Cleared before the callback is registered, when nothing else writes to the list.
  s_changes.clear();
  RTS_HANDLE changed = EventOpen(EVT_X509CertStoreChanged, CMPID_CmpOpenSSL, nullptr);
  ASSERT_EQ(EventRegisterCallbackFunction(changed, OnChanged, 0), ERR_OK);
  RTS_HANDLE h = ParsePki("leaf");
  EXPECT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, h, X509_TRUST_LEVEL_UNTRUSTED), ERR_OK);
  // A duplicate changes nothing in the level, so it must post no event; the same holds for the
  // refused removal two lines below.
  EXPECT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, h, X509_TRUST_LEVEL_UNTRUSTED), ERR_DUPLICATE);
  EXPECT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, h, 0), ERR_OK);
  EXPECT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, h, 0), ERR_FAILED);
  EXPECT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, h, X509_TRUST_LEVEL_HANDLE_LOCAL), ERR_OK);
  EXPECT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, h, 0), ERR_OK);
  // A second removal at the handle-local level gives ERR_NO_OBJECT, where the untrusted level
  // above gave ERR_FAILED.
  EXPECT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, h, 0), ERR_NO_OBJECT);
  for (RTS_I16 level : {0, 5, 7, -2})
    EXPECT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, h, level), ERR_PARAMETER) << level;
  EXPECT_EQ(X509CertStoreAddCert(RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, h, X509_TRUST_LEVEL_TRUSTED),
            ERR_INVALID_HANDLE);
  EXPECT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, X509_TRUST_LEVEL_TRUSTED),
            ERR_INVALID_HANDLE);
  // Store handles and certificate handles are told apart by their kind, so an open, valid handle
  // of the other kind is still refused.
  EXPECT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, store_, X509_TRUST_LEVEL_TRUSTED), ERR_INVALID_HANDLE)
      << "a store handle is no certificate handle";
  {
    std::lock_guard<std::mutex> guard(s_eventLock);
    // Of the fourteen calls above only four changed something: one add and one removal in the
    // untrusted level and the same pair for the handle-local one.
    EXPECT_EQ(s_changes, (std::vector<RTS_UI16>{X509_TRUST_LEVEL_UNTRUSTED, X509_TRUST_LEVEL_UNTRUSTED,
                                                X509_TRUST_LEVEL_HANDLE_LOCAL, X509_TRUST_LEVEL_HANDLE_LOCAL}));
  }
  // The callback is taken off before the event is closed.
  EventUnregisterCallbackFunction(changed, OnChanged);
  EventClose(changed);
  X509CertClose(h);

  // Store handles: opening names the component, a closed one is refused.
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE own = X509CertStoreOpen(CMPID_CmpOpenSSL, &result);
  ASSERT_EQ(result, ERR_OK);
  EXPECT_TRUE(CMTestLogContains("Component CmpOpenSSL opened the certificate store!"));
  EXPECT_TRUE(CMTestLogContains("Component 25923 opened the certificate store!"));
  EXPECT_EQ(X509CertStoreClose(own), ERR_OK);
  EXPECT_TRUE(CMTestLogContains("Component CmpOpenSSL closed the certificate store!"));
  // A handle that was valid a moment ago must be recognised as closed, both by a second close and
  // by the listing call below.
  EXPECT_EQ(X509CertStoreClose(own), ERR_INVALID_HANDLE);
  EXPECT_EQ(X509CertStoreClose(RTS_INVALID_HANDLE), ERR_INVALID_HANDLE);
  EXPECT_EQ(X509CertStoreGetFirstCert(own, RTS_INVALID_HANDLE, X509_TRUST_LEVEL_TRUSTED, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_INVALID_HANDLE);
  // Many handles: the pools grow.
  std::vector<RTS_HANDLE> stores, certs;
  // Nothing is closed inside the loop, so 40 store handles and 40 certificate handles are open at
  // the same time.
  for (int i = 0; i < 40; i++) {
    stores.push_back(X509CertStoreOpen(kTestComponent, &result));
    certs.push_back(ParsePki("root"));
  }
  // A second close of a store handle gives ERR_INVALID_HANDLE, as shown above, so 40 successes
  // also prove that no store handle was given out twice.
  for (RTS_HANDLE s : stores) EXPECT_EQ(X509CertStoreClose(s), ERR_OK);
  for (RTS_HANDLE c : certs) EXPECT_EQ(X509CertClose(c), ERR_OK);
}

// Runs OpenSSL's own X509_verify_cert with the store that the CMS operations use, and checks that
// the levels decide the outcome there too, without filling the quarantine.
TEST_F(CertStore, TheCmsVerificationStoreDecidesByTheStore) {
  ASSERT_EQ(AddPki(store_, "root", X509_TRUST_LEVEL_TRUSTED), ERR_OK);
  ASSERT_EQ(AddPki(store_, "revoked", X509_TRUST_LEVEL_UNTRUSTED), ERR_OK);
  // Returns a certificate that the caller owns. The DER buffer may go at the end of the lambda
  // because d2i_X509 builds its own object from it.
  auto load = [](const std::string& name) {
    const Bytes der = ThePki().Der(name);
    const unsigned char* at = der.data();
    return d2i_X509(nullptr, &at, static_cast<long>(der.size()));
  };
  X509* intermediate = load("intermediate");
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The stack takes over the intermediate, so it is not freed separately. It only offers it for
  // building the chain and does not make it trusted.
  sk_X509_push(untrusted, intermediate);
  // "leaf" reaches the trusted root through the intermediate. "revoked" would do so as well, but
  // it lies in the untrusted level; no CRL was imported, so the level is what refuses it.
  // "selfsigned" is in no level.
  struct Case {
    const char* signer;
    bool accepted;
  } cases[] = {{"leaf", true}, {"revoked", false}, {"selfsigned", false}};
  for (const Case& c : cases) {
    X509* signer = load(c.signer);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    // The context refers to the signer and the stack without owning them, so both must outlive it.
    ASSERT_EQ(X509_STORE_CTX_init(ctx, OpenSSLCertStoreCmsStore(), signer, untrusted), 1);
    // X509_verify_cert can also return a negative value for an error, so only exactly 1 counts as
    // accepted.
    EXPECT_EQ(X509_verify_cert(ctx) == 1, c.accepted) << c.signer;
    if (!c.accepted) {
      // Both refusals carry the code reserved for applications, which shows that the store's own
      // decision was reported and not one of OpenSSL's built-in reasons.
      EXPECT_EQ(X509_STORE_CTX_get_error(ctx), X509_V_ERR_APPLICATION_VERIFICATION) << c.signer;
    }
    X509_STORE_CTX_free(ctx);
    X509_free(signer);
  }
  // Freed after the last row, since all three verifications use the same stack.
  sk_X509_pop_free(untrusted, X509_free);
  EXPECT_EQ(Files(X509_TRUST_LEVEL_QUARANTINE), std::vector<std::string>{}) << "no quarantine on this path";
}

}  // namespace
