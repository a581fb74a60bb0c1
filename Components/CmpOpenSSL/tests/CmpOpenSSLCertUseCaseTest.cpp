// Use cases of the certificate store: one registration per component with
// a copy of its description, and the own certificate that fits it best
// (CA-signed before self-signed, then the latest end of validity, then the
// longer key), with certificates of the openssl command.
#include "CertTestSupport.h"
#include "CmpOpenSSLInternal.h"

using namespace certtest;

namespace {

// The description in info_ points at the members subjectEntry_ and serverAuth_ instead of holding
// their contents, so these must outlive every use of info_. Tests change info_ and register it
// again to alter what a component asks for.
class UseCases : public CertStoreTest {
 protected:
  void SetUp() override {
    CertStoreTest::SetUp();
    ASSERT_EQ(RtsOIDCreate("2.5.4.3", &commonName_), ERR_OK);
    ASSERT_EQ(RtsOIDCreate("1.3.6.1.5.5.7.3.1", &serverAuth_), ERR_OK);
    // The entry takes over the identifier as it is now, so commonName_ has to be created before
    // this line. The cast only satisfies the non-const field type; the literal must not be written
    // to.
    subjectEntry_ = {commonName_, const_cast<char*>("Use Case Device")};
    ASSERT_EQ(X509CertInfoInit(&info_, sizeof info_), ERR_OK);
    info_.subject = {1, &subjectEntry_};
    info_.ulKeyUsage = X509_KEY_USAGE_DIGITAL_SIGNATURE;
    info_.extendedKeyUsage = {1, &serverAuth_};
  }
  // The thumbprint of the registered certificate, "" for none.
  std::string Registered(RTS_HANDLE hUseCase) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = X509CertStoreGetRegisteredCert(store_, hUseCase, &result);
    // Finding no certificate is a normal outcome with its own result, ERR_NO_OBJECT. It becomes ""
    // so that tests can compare it directly, while any other error fails the check.
    if (h == RTS_INVALID_HANDLE) {
      EXPECT_EQ(result, ERR_NO_OBJECT);
      return "";
    }
    EXPECT_EQ(result, ERR_OK);
    const std::string thumbprint = ThumbprintOf(h);
    // The handle belongs to the caller, so it is closed here once the thumbprint has been taken as
    // a string.
    X509CertClose(h);
    return thumbprint;
  }
  RtsOID commonName_{}, serverAuth_{};
  X509_CERT_NAME_ENTRY subjectEntry_{};
  X509_CERT_INFO info_{};
};

TEST_F(UseCases, TheRegisteredCertificateIsCaSignedThenLongestValidThenTheLongerKey) {
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE useCase = X509CertStoreRegister(store_, kTestComponent, &info_, &result);
  ASSERT_EQ(result, ERR_OK);
  EXPECT_EQ(Registered(useCase), "");
  ASSERT_EQ(AddPki(store_, "own", X509_TRUST_LEVEL_OWN), ERR_OK);                 // another subject
  ASSERT_EQ(AddPki(store_, "usecase_decade", X509_TRUST_LEVEL_TRUSTED), ERR_OK);  // not own
  EXPECT_EQ(Registered(useCase), "");
  // The same certificate was passed over as a trusted one and is chosen as soon as it is stored as
  // an own one. From here on each added certificate has to displace the previous choice.
  ASSERT_EQ(AddPki(store_, "usecase_decade", X509_TRUST_LEVEL_OWN), ERR_OK);
  EXPECT_EQ(Registered(useCase), ThePki().Thumbprint("usecase_decade"));
  // Signed by a CA and expiring next month beats self-signed for ten years.
  ASSERT_EQ(AddPki(store_, "usecase_month", X509_TRUST_LEVEL_OWN), ERR_OK);
  EXPECT_EQ(Registered(useCase), ThePki().Thumbprint("usecase_month"));
  // Among CA-signed ones the later end wins; with equal dates the longer key.
  ASSERT_EQ(AddPki(store_, "usecase_p256", X509_TRUST_LEVEL_OWN), ERR_OK);
  EXPECT_EQ(Registered(useCase), ThePki().Thumbprint("usecase_p256"));
  ASSERT_EQ(AddPki(store_, "usecase_p384", X509_TRUST_LEVEL_OWN), ERR_OK);
  EXPECT_EQ(Registered(useCase), ThePki().Thumbprint("usecase_p384"));
  // The other handles of the choice were closed: only the caller's remain.
  RTS_HANDLE chosen = X509CertStoreGetRegisteredCert(store_, useCase, &result);
  ASSERT_NE(chosen, RTS_INVALID_HANDLE);
  EXPECT_EQ(X509CertClose(chosen), ERR_OK);
  EXPECT_EQ(X509CertClose(chosen), ERR_INVALID_HANDLE);

  // What the use case asks for narrows the choice.
  RtsOID codeSigning{};
  ASSERT_EQ(RtsOIDCreate("1.3.6.1.5.5.7.3.3", &codeSigning), ERR_OK);
  // Registering again replaces the description of the component, so the existing handle now stands
  // for a request that none of the stored certificates meets.
  info_.extendedKeyUsage = {1, &codeSigning};
  RTS_HANDLE again = X509CertStoreRegister(store_, kTestComponent, &info_, &result);
  EXPECT_EQ(again, useCase) << "one registration per component";
  EXPECT_EQ(Registered(useCase), "");
  // The extended usage is emptied so that the key usage alone excludes the certificates. With code
  // signing still requested, the result would be empty in either case.
  info_.extendedKeyUsage = {0, nullptr};
  info_.ulKeyUsage = X509_KEY_USAGE_CERT_SIGN;
  X509CertStoreRegister(store_, kTestComponent, &info_, &result);
  EXPECT_EQ(Registered(useCase), "");

  EXPECT_EQ(X509CertStoreGetRegisteredCert(RTS_INVALID_HANDLE, useCase, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_INVALID_HANDLE);
  // The store's own handle is valid but of the wrong kind, so it must be refused as a use case.
  EXPECT_EQ(X509CertStoreGetRegisteredCert(store_, store_, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_INVALID_HANDLE);
  EXPECT_EQ(X509CertStoreUnregister(store_, useCase), ERR_OK);
  EXPECT_EQ(X509CertStoreGetRegisteredCert(store_, useCase, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_INVALID_HANDLE);
}

TEST_F(UseCases, OneRegistrationPerComponentWithTheNewestInfoAndANewNumber) {
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE first = X509CertStoreRegister(store_, kTestComponent, &info_, &result);
  RTS_HANDLE other = X509CertStoreRegister(store_, kTestComponent + 1, &info_, &result);
  RTS_HANDLE again = X509CertStoreRegister(store_, kTestComponent, &info_, &result);
  ASSERT_EQ(result, ERR_OK);
  EXPECT_EQ(again, first);
  EXPECT_NE(other, first);
  RTS_UI32 numbers[3] = {};
  ASSERT_EQ(OpenSSLCertUseCaseNumber(first, &numbers[0]), ERR_OK);
  ASSERT_EQ(OpenSSLCertUseCaseNumber(other, &numbers[1]), ERR_OK);
  // Every registration takes the next number, including a repeated one. The three calls above take
  // 0, 1 and 2, so the first component ends with 2 and the other one keeps 1.
  EXPECT_EQ(numbers[0], 2u);
  EXPECT_EQ(numbers[1], 1u);

  // The registration holds a copy: the caller's record may go.
  X509_CERT_NAME_ENTRY entry{commonName_, const_cast<char*>("Use Case Device")};
  // The assignment copies the pointers too, so the subject is redirected to the local entry.
  // Otherwise the change made below would not be confined to this temporary record.
  X509_CERT_INFO temporary = info_;
  temporary.subject = {1, &entry};
  // One name of each supported type, covering text behind a pointer, bytes held in place and an
  // identifier, so the copy has to handle every form.
  X509_CERT_ALT_NAME names[5] = {};
  names[0].usType = X509_ALT_NAME_EMAIL;
  names[0].value.pszText = const_cast<char*>("ops@example.com");
  names[1].usType = X509_ALT_NAME_DNS;
  names[1].value.pszText = const_cast<char*>("plc.example.com");
  names[2].usType = X509_ALT_NAME_URI;
  names[2].value.pszText = const_cast<char*>("https://plc.example.com/");
  names[3].usType = X509_ALT_NAME_IPV4;
  // The bytes are 192.0.2.10. The second one is zero, so the length is given explicitly; a string
  // copy would stop there.
  memcpy(names[3].value.abyIpv4, "\xC0\x00\x02\x0A", 4);
  names[4].usType = X509_ALT_NAME_REGISTERED_ID;
  ASSERT_EQ(RtsOIDCreate("1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18", &names[4].value.registeredId), ERR_OK);
  temporary.alternativeNames = {5, names};
  ASSERT_EQ(X509CertStoreRegister(store_, kTestComponent, &temporary, &result), first);
  RtsOIDClear(&names[4].value.registeredId);
  // The subject is altered only after the registration. A store that had kept the pointer would
  // now look for "changed" and find no certificate below.
  entry.pszValue = const_cast<char*>("changed");
  ASSERT_EQ(AddPki(store_, "usecase_month", X509_TRUST_LEVEL_OWN), ERR_OK);
  EXPECT_EQ(Registered(first), ThePki().Thumbprint("usecase_month"));

  // Descriptions the store cannot keep, and missing arguments.
  X509_CERT_ALT_NAME directoryName{};
  directoryName.usType = 4;
  X509_CERT_INFO unsupported = info_;
  unsupported.alternativeNames = {1, &directoryName};
  X509_CERT_INFO wrongSize = info_;
  // Nothing but the size differs from the valid description, so the refusal must come from the
  // size check.
  wrongSize.ulSize = 88;
  // Most rows use a component number that has no registration yet, so a description accepted by
  // mistake would show up as a new valid handle.
  struct Case {
    const char* what;
    RTS_HANDLE store;
    CMPID cmpId;
    const X509_CERT_INFO* info;
    RTS_RESULT result;
  } cases[] = {
      {"an alternative name of type 4", store_, kTestComponent + 2, &unsupported, ERR_UNAVAILABLE},
      {"no store", RTS_INVALID_HANDLE, kTestComponent + 2, &info_, ERR_PARAMETER},
      {"component 0", store_, 0, &info_, ERR_PARAMETER},
      {"no description", store_, kTestComponent + 2, nullptr, ERR_PARAMETER},
      {"a description of another size", store_, kTestComponent + 2, &wrongSize, ERR_PARAMETER},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(X509CertStoreRegister(c.store, c.cmpId, c.info, &result), RTS_INVALID_HANDLE) << c.what;
    EXPECT_EQ(result, c.result) << c.what;
  }
  // The invalid handle value is a parameter error, whereas a handle that was valid until its
  // registration was removed gives ERR_INVALID_HANDLE. Removing one registration leaves that of
  // the other component in place.
  EXPECT_EQ(X509CertStoreUnregister(RTS_INVALID_HANDLE, first), ERR_PARAMETER);
  EXPECT_EQ(X509CertStoreUnregister(store_, RTS_INVALID_HANDLE), ERR_PARAMETER);
  EXPECT_EQ(X509CertStoreUnregister(store_, first), ERR_OK);
  EXPECT_EQ(X509CertStoreUnregister(store_, first), ERR_INVALID_HANDLE);
  EXPECT_EQ(X509CertStoreUnregister(store_, other), ERR_OK);
}

}  // namespace
