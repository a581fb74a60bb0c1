// Signed and enveloped content made by the openssl command (cms -sign,
// cms -encrypt), verified and decrypted against the store.
#include "CertTestSupport.h"

using namespace certtest;

namespace {

// Each message is built through files: the content goes into the work folder, the openssl command
// runs there, and its output is read back as bytes.
class CertCms : public CertStoreTest {
 protected:
  // The openssl command's output file of the arguments (PKI files by name).
  Bytes Cms(const std::vector<std::string>& parts, const Bytes& content) {
    WriteHostFile(Work() + "/content", content);
    std::vector<std::string> args = {"cms", "-binary", "-in", "content", "-out", "out.cms"};
    // An argument containing .pem or .key becomes a path in the PKI's folder, so "leaf.pem" names
    // the shared certificate, while "content" and "out.cms" stay relative to the work folder.
    for (const std::string& p : parts)
      args.push_back(p.find(".pem") != std::string::npos || p.find(".key") != std::string::npos ? ThePki().path(p) : p);
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_EQ(OpenSSLCommand(Work(), args).status, 0);
    return ReadHostFile(Work() + "/out.cms");
  }
};

TEST_F(CertCms, VerificationReturnsContentOnlyForSignersTheStoreTrusts) {
  // Only the root is trusted. The intermediate is never added to the store; it travels inside each
  // signed message by way of -certfile, to link the leaf to the root.
  ASSERT_EQ(AddPki(store_, "root", X509_TRUST_LEVEL_TRUSTED), ERR_OK);
  // The test adds no CRL, so the refusal expected for this signer rests on its level and not on
  // its revocation.
  ASSERT_EQ(AddPki(store_, "revoked", X509_TRUST_LEVEL_UNTRUSTED), ERR_OK);
  const Bytes content = Pattern(3000, 5);
  Bytes tampered = content;
  // One flipped bit within the 3000 bytes is enough for ERR_SIGNATURE_MISMATCH.
  tampered[1234] ^= 1;
  auto sign = [&](const std::string& signer, bool detached, const char* form) {
    std::vector<std::string> args = {"-sign",     "-signer",          signer + ".pem", "-inkey", signer + ".key",
                                     "-certfile", "intermediate.pem", "-outform",      form};
    // cms -sign leaves the content out by default, so an attached message has to ask for it.
    if (!detached) args.push_back("-nodetach");
    return Cms(args, content);
  };
  struct Case {
    const char* what;
    Bytes signedData;
    // What the call is told, which may differ from the form the message was made in: one case
    // passes PEM as DER.
    RTS_I16 encoding;
    const Bytes* detached;  // null: attached
    RTS_RESULT expected;
    // Read only when ERR_OK is expected, hence null for the failing cases.
    const char* signer;
  } cases[] = {
      {"attached, DER", sign("leaf", false, "DER"), X509_ENCODING_DER, nullptr, ERR_OK, "leaf"},
      {"attached, PEM", sign("leaf", false, "PEM"), X509_ENCODING_PEM, nullptr, ERR_OK, "leaf"},
      {"detached, DER", sign("leaf", true, "DER"), X509_ENCODING_DER, &content, ERR_OK, "leaf"},
      {"detached, tampered content", sign("leaf", true, "DER"), X509_ENCODING_DER, &tampered, ERR_SIGNATURE_MISMATCH,
       nullptr},
      {"signer of the untrusted level", sign("revoked", false, "DER"), X509_ENCODING_DER, nullptr,
       X509_VERIFY_CERT_UNTRUSTED, nullptr},
      {"signer the store does not know", sign("selfsigned", false, "DER"), X509_ENCODING_DER, nullptr,
       X509_VERIFY_CERT_UNTRUSTED, nullptr},
      {"PEM read as DER", sign("leaf", false, "PEM"), X509_ENCODING_DER, nullptr, ERR_PARAMETER, nullptr},
      {"garbage", Pattern(500, 9), X509_ENCODING_DER, nullptr, ERR_PARAMETER, nullptr},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    RtsByteString in = Input(c.signedData);
    Bytes detachedCopy = c.detached ? *c.detached : Bytes();
    RtsByteString detached = Input(detachedCopy);
    // The non-zero fill makes clearing visible: a failed call must have overwritten it.
    Bytes out(8192, 0xEE);
    RtsByteString result = Output(out);
    // A value other than RTS_INVALID_HANDLE, so that the check after a failure proves the call
    // reset it.
    RTS_HANDLE signer = reinterpret_cast<RTS_HANDLE>(1);
    EXPECT_EQ(X509CertCmsVerify2(store_, &in, c.encoding, c.detached ? &detached : nullptr, &result, &signer),
              c.expected);
    if (c.expected == ERR_OK) {
      EXPECT_EQ(ThumbprintOf(signer), ThePki().Thumbprint(c.signer));
      // On success the caller owns the signer's handle and has to close it.
      X509CertClose(signer);
      if (!c.detached) {
        EXPECT_EQ(Written(result), content);
      }
    } else {
      EXPECT_EQ(signer, RTS_INVALID_HANDLE);
      EXPECT_EQ(result.ulLength, 0u);
      // Nothing of the content is left in the output.
      if (!c.detached && c.expected != ERR_PARAMETER) {
        // All 8192 bytes must be zero, not just the first 3000 that the content would fill. Cases
        // expecting ERR_PARAMETER are exempt.
        EXPECT_EQ(std::count(out.begin(), out.end(), 0), static_cast<std::ptrdiff_t>(out.size()));
      }
    }
  }
  // Checked after the loop, so it covers both untrusted signers. A folder that does not exist also
  // lists as empty.
  EXPECT_EQ(Files(X509_TRUST_LEVEL_QUARANTINE), std::vector<std::string>{}) << "no quarantine on this path";
  Bytes data = cases[0].signedData;
  RtsByteString in = Input(data);
  Bytes out(8192);
  RtsByteString result = Output(out);
  // The variant without a signer handle, on the first case's attached message.
  EXPECT_EQ(X509CertCmsVerify(store_, &in, X509_ENCODING_DER, nullptr, &result), ERR_OK);
  EXPECT_EQ(X509CertCmsVerify(RTS_INVALID_HANDLE, &in, X509_ENCODING_DER, nullptr, &result), ERR_INVALID_HANDLE);
  EXPECT_EQ(X509CertCmsVerify(store_, &in, X509_ENCODING_DER, nullptr, nullptr), ERR_PARAMETER);
}

TEST_F(CertCms, EnvelopedContentForAnOwnCertificateDecrypts) {
  // An own certificate of the device, its key in the key store.
  X509_CERT_INFO info;
  X509CertInfoInit(&info, sizeof info);
  info.ulKeyUsage = X509_KEY_USAGE_KEY_ENCIPHERMENT;
  info.ullNotBefore = 1700000000000ull;
  info.ullNotAfter = 4000000000000ull;
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE own = X509CertCreateSelfSigned(store_, nullptr, &info, 0, &result);
  ASSERT_EQ(result, ERR_OK);
  Bytes der(4096);
  RtsByteString derOut = Output(der);
  // PEM despite the buffer's name, because the command reads own.pem as its recipient below.
  ASSERT_EQ(X509CertGetBinary(own, X509_ENCODING_PEM, &derOut), ERR_OK);
  WriteHostFile(Work() + "/own.pem", Written(derOut));
  const Bytes content = Pattern(5000, 3);
  WriteHostFile(Work() + "/content", content);
  struct Case {
    const char* form;
    RTS_I16 encoding;
  } cases[] = {{"DER", X509_ENCODING_DER}, {"PEM", X509_ENCODING_PEM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    // Run directly and not through Cms, which would look for own.pem in the PKI's folder.
    ASSERT_EQ(OpenSSLCommand(Work(), {"cms", "-encrypt", "-binary", "-aes256", "-in", "content", "-recip", "own.pem",
                                      "-outform", c.form, "-out", "env.cms"})
                  .status,
              0);
    Bytes enveloped = ReadHostFile(Work() + "/env.cms");
    RtsByteString in = Input(enveloped);
    Bytes out(8192);
    RtsByteString plain = Output(out);
    EXPECT_EQ(X509CertCmsDecrypt(store_, own, &in, c.encoding, &plain), ERR_OK);
    EXPECT_EQ(Written(plain), content);
    // Content for another recipient: a library failure, no output.
    ASSERT_EQ(OpenSSLCommand(Work(), {"cms", "-encrypt", "-binary", "-aes256", "-in", "content", "-recip",
                                      ThePki().path("leaf.pem"), "-outform", c.form, "-out", "other.cms"})
                  .status,
              0);
    Bytes other = ReadHostFile(Work() + "/other.cms");
    RtsByteString otherIn = Input(other);
    // Sets the output up afresh, as the successful call left it describing 5000 bytes and a length
    // of 0 is expected next.
    plain = Output(out);
    EXPECT_EQ(X509CertCmsDecrypt(store_, own, &otherIn, c.encoding, &plain), ERR_FAILED);
    EXPECT_EQ(plain.ulLength, 0u);
  }
  // A certificate without a key of the store.
  RTS_HANDLE foreign = ParsePki("leaf");
  Bytes data = ToBytes("x");
  RtsByteString in = Input(data);
  Bytes out(16);
  RtsByteString plain = Output(out);
  // A missing key gives ERR_PARAMETER, unlike the ERR_FAILED above, where the key exists but the
  // content is meant for another recipient.
  EXPECT_EQ(X509CertCmsDecrypt(store_, foreign, &in, X509_ENCODING_DER, &plain), ERR_PARAMETER);
  X509CertClose(foreign);
  X509CertClose(own);
}

}  // namespace
