// Certificate handles against the openssl command as an independent peer:
// parsing and encoding (DER, PEM, size queries), thumbprints, the content
// record against `openssl x509 -text`, the property tests with host and IP
// checks, the keys of a certificate, the object identifiers, and the
// handle checks on hostile input.
#include <time.h>

#include <set>

#include "CertTestSupport.h"
#include "CmpOpenSSLInternal.h"

using namespace certtest;

namespace {

// A fatal assertion in SetUp keeps googletest from running the test body, so no test compares
// against certificates that the openssl command failed to produce.
class CertHandles : public CryptoTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ThePki().ok());
    CryptoTest::SetUp();
  }
};

// Returns the dotted form of an identifier, or with name set the library's name for it. The text
// is built from the reported length, so it does not depend on a terminating zero. A failed call is
// recorded as a test failure but does not stop the caller.
std::string OidText(const RtsOID& oid, bool name = false) {
  char text[256];
  RtsByteString out{0, sizeof text, reinterpret_cast<RTS_UI8*>(text), 0};
  EXPECT_EQ(name ? RtsOIDGetName(&oid, &out) : RtsOIDGetId(&oid, &out), ERR_OK);
  return std::string(text, out.ulLength);
}

// "2.5.4.3=Test Root CA,2.5.4.10=Valdrin Test" of a name as read back.
std::string NameText(const X509_CERT_NAME& name) {
  // Entries are joined by a comma without a space and typed by dotted number, because the openssl
  // run this is compared with uses the name options oid and sep_comma_plus.
  std::string text;
  for (RTS_UI32 i = 0; i < name.ulCount; i++)
    text += std::string(i ? "," : "") + OidText(name.pEntries[i].type) + "=" + name.pEntries[i].pszValue;
  return text;
}

// The value of a line "<label>: <value>" of openssl's text output.
std::string Field(const std::string& text, const std::string& label) {
  // The first occurrence wins, which matters for labels that can occur more than once. A missing
  // label gives an empty string, which then shows up as a mismatch in the caller's comparison.
  const size_t at = text.find(label);
  if (at == std::string::npos) return "";
  const size_t end = text.find('\n', at);
  // On a last line without a newline, end is npos and the count becomes huge; substr cuts it to
  // the end of the text, so the value is still complete.
  std::string value = text.substr(at + label.size(), end - at - label.size());
  while (!value.empty() && value.front() == ' ') value.erase(value.begin());
  return value;
}
// The line after a header line ("X509v3 Key Usage: critical" -> the usages).
std::string LineAfter(const std::string& text, const std::string& header) {
  const size_t at = text.find(header);
  if (at == std::string::npos) return "";
  // The search for the newline starts at the header, so anything behind it on the same line, such
  // as "critical", is skipped. The + 1 steps over the newline itself.
  const size_t start = text.find('\n', at) + 1, end = text.find('\n', start);
  std::string value = text.substr(start, end - start);
  while (!value.empty() && value.front() == ' ') value.erase(value.begin());
  return value;
}
std::vector<std::string> Split(const std::string& text, const std::string& separator) {
  // "a, b" split at ", " gives {"a", "b"}. An empty text gives one empty part, not an empty list,
  // and callers have to allow for that.
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + separator.size())
    parts.push_back(text.substr(from, at - from));
  parts.push_back(text.substr(from));
  return parts;
}
// "Dec 27 09:18:18 2026 GMT" as milliseconds since 1970.
RTS_UI64 Millis(const std::string& date) {
  // The braces zero the structure first, because strptime sets just the fields that its format
  // names.
  struct tm parts {};
  EXPECT_NE(strptime(date.c_str(), "%b %d %H:%M:%S %Y GMT", &parts), nullptr) << date;
  // timegm reads the fields as UTC, where mktime would shift them by the local time zone. Widening
  // before the multiplication keeps the product in 64 bits: the date above is 1798363098 seconds,
  // thus 1798363098000 milliseconds.
  return static_cast<RTS_UI64>(timegm(&parts)) * 1000u;
}

// The same certificate is parsed once from each encoding. The handle read from PEM then writes
// both forms, so the DER output cannot simply be the input handed back.
TEST_F(CertHandles, DerAndPemAreWhatOpensslWritesWithSizeQueries) {
  const Pki& pki = ThePki();
  RTS_HANDLE der = ParsePki("leaf");
  RTS_HANDLE pem = Parse(pki.Pem("leaf"), X509_ENCODING_PEM);
  ASSERT_NE(der, RTS_INVALID_HANDLE);
  ASSERT_NE(pem, RTS_INVALID_HANDLE);
  // Two separate handles compare as equal when the certificates behind them are the same. The
  // comparison has no result output, so an invalid handle simply counts as different.
  EXPECT_EQ(X509CertCompare(der, pem), 1u);
  EXPECT_EQ(X509CertCompare(der, der), 1u);
  RTS_HANDLE other = ParsePki("root");
  EXPECT_EQ(X509CertCompare(der, other), 0u);
  EXPECT_EQ(X509CertCompare(der, RTS_INVALID_HANDLE), 0u);

  for (RTS_I16 encoding : {X509_ENCODING_DER, X509_ENCODING_PEM}) {
    const Bytes expected = encoding == X509_ENCODING_DER ? pki.Der("leaf") : pki.Pem("leaf");
    // Length, capacity and pointer all empty make a size query: the call succeeds and reports the
    // needed length without writing any data.
    RtsByteString size{0, 0, nullptr, 0};
    ASSERT_EQ(X509CertGetBinary(pem, encoding, &size), ERR_OK);
    EXPECT_EQ(size.ulLength, expected.size()) << "size query, encoding " << encoding;
    // One byte less than needed must be refused with ERR_BUFFERSIZE, which pins the boundary
    // exactly.
    Bytes buffer(expected.size() - 1);
    RtsByteString shortOut = Output(buffer);
    EXPECT_EQ(X509CertGetBinary(pem, encoding, &shortOut), ERR_BUFFERSIZE);
    // Eight bytes of slack show that the reported length is that of the encoding and not that of
    // the buffer.
    buffer.resize(expected.size() + 8);
    RtsByteString out = Output(buffer);
    ASSERT_EQ(X509CertGetBinary(pem, encoding, &out), ERR_OK);
    EXPECT_EQ(Written(out), expected) << "encoding " << encoding;
  }
  // A null pointer is accepted only as a pure size query. A length or a capacity of 4 beside it
  // contradicts that and is a parameter error.
  RtsByteString badSize{4, 0, nullptr, 0}, badCapacity{0, 4, nullptr, 0};
  EXPECT_EQ(X509CertGetBinary(der, X509_ENCODING_DER, &badSize), ERR_PARAMETER);
  EXPECT_EQ(X509CertGetBinary(der, X509_ENCODING_PEM, &badCapacity), ERR_PARAMETER);
  EXPECT_EQ(X509CertGetBinary(der, X509_ENCODING_DER, nullptr), ERR_PARAMETER);
  RtsByteString query{0, 0, nullptr, 0};
  // The query itself is valid here, so the refusal can only come from the encoding 2, which is
  // neither DER nor PEM.
  EXPECT_EQ(X509CertGetBinary(der, 2, &query), ERR_PARAMETER);

  // The thumbprint is the openssl command's SHA-1 fingerprint.
  RtsByteString thumbprintSize{0, 0, nullptr, 0};
  RTS_UI32 algorithm = 0;
  EXPECT_EQ(X509CertGetThumbprint(der, &algorithm, &thumbprintSize), ERR_OK);
  EXPECT_EQ(thumbprintSize.ulLength, X509_THUMBPRINT_SIZE);
  // A SHA-1 digest has 20 bytes, so 19 is the largest buffer that is still too small, and the
  // twenty used further down is the smallest that fits.
  Bytes nineteen(19);
  RtsByteString shortThumbprint = Output(nineteen);
  EXPECT_EQ(X509CertGetThumbprint(der, &algorithm, &shortThumbprint), ERR_BUFFERSIZE);
  // The fingerprint is a hash over the DER form, so a handle parsed from PEM has to give the same
  // value.
  EXPECT_EQ(ThumbprintOf(pem), pki.Thumbprint("leaf"));
  Bytes twenty(20);
  RtsByteString t = Output(twenty);
  ASSERT_EQ(X509CertGetThumbprint(der, &algorithm, &t), ERR_OK);
  EXPECT_EQ(algorithm, CRYPTO_ID_SHA1);

  for (RTS_HANDLE h : {der, pem, other}) EXPECT_EQ(X509CertClose(h), ERR_OK);
}

TEST_F(CertHandles, HostileDataAndHandlesAreRefused) {
  const Bytes der = ThePki().Der("leaf");
  Bytes truncated(der.begin(), der.begin() + der.size() / 2);
  Bytes lengthBeyond = der;
  // In a certificate of 256 to 65535 bytes the outer header is 30 82 followed by two length bytes,
  // high byte first. Index 2 is that high byte, so 0xFF claims at least 65280 bytes of content.
  lengthBeyond[2] = 0xFF;  // the outer length claims more than there is
  const Bytes keyPem = ThePki().KeyPem("leaf");
  Bytes crlAsPem = ToBytes("-----BEGIN X509 CRL-----\nMIIBADCBqAIBATAKBggqhkjOPQQDAjA=\n-----END X509 CRL-----\n");
  // The label is right but '%' lies outside the Base64 alphabet, so this case gets past the label
  // and fails in the decoding.
  Bytes brokenBase64 = ToBytes("-----BEGIN CERTIFICATE-----\n%%%%\n-----END CERTIFICATE-----\n");
  Bytes garbage = Pattern(600, 7), empty;
  // Arguments that are wrong in themselves, such as no data or an unknown encoding, give
  // ERR_PARAMETER. Data that cannot be read as a certificate in the requested encoding gives
  // ERR_FAILED.
  struct Case {
    const char* what;
    Bytes* data;
    RTS_I16 encoding;
    RTS_RESULT result;
  } cases[] = {
      {"no bytes", &empty, X509_ENCODING_DER, ERR_PARAMETER},
      {"another encoding", &garbage, 2, ERR_PARAMETER},
      {"random bytes as DER", &garbage, X509_ENCODING_DER, ERR_FAILED},
      {"random bytes as PEM", &garbage, X509_ENCODING_PEM, ERR_FAILED},
      {"half a certificate", &truncated, X509_ENCODING_DER, ERR_FAILED},
      {"a length beyond the data", &lengthBeyond, X509_ENCODING_DER, ERR_FAILED},
      {"a private key in PEM", const_cast<Bytes*>(&keyPem), X509_ENCODING_PEM, ERR_FAILED},
      {"a CRL in PEM", &crlAsPem, X509_ENCODING_PEM, ERR_FAILED},
      {"broken Base64", &brokenBase64, X509_ENCODING_PEM, ERR_FAILED},
  };
  for (const Case& c : cases) {
    // Each case parses its own copy, since garbage serves three of them and must reach each one
    // unchanged.
    Bytes copy = *c.data;
    RtsByteString data = Input(copy);
    // The result starts as ERR_OK, which no case expects, so a parser that returned without
    // setting it would fail the check below.
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(X509ParseCertificate(&data, c.encoding, &result), RTS_INVALID_HANDLE) << c.what;
    EXPECT_EQ(result, c.result) << c.what;
  }
  RTS_RESULT result = ERR_OK;
  EXPECT_EQ(X509ParseCertificate(nullptr, X509_ENCODING_DER, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_PARAMETER);

  // A closed handle, an address that never was one and the invalid handle
  // are refused by every operation.
  RTS_HANDLE closed = ParsePki("leaf");
  ASSERT_EQ(X509CertClose(closed), ERR_OK);
  // The address of a local variable is a plausible pointer value that no parse call ever returned.
  // The handle check must reject it without taking the memory behind it for a certificate.
  int notAHandle = 0;
  X509_CERT_INFO info;
  // The record is initialised properly so that X509CertGetContent has only the handle to object
  // to. Without its size the record itself would be refused with ERR_PARAMETER.
  ASSERT_EQ(X509CertInfoInit(&info, sizeof info), ERR_OK);
  for (RTS_HANDLE h : {closed, static_cast<RTS_HANDLE>(&notAHandle), RTS_INVALID_HANDLE}) {
    Bytes buffer(4096);
    RtsByteString out = Output(buffer);
    RTS_UI32 algorithm = 0;
    RtsCryptoKey key{};
    EXPECT_EQ(X509CertClose(h), ERR_INVALID_HANDLE);
    EXPECT_EQ(X509CertGetBinary(h, X509_ENCODING_DER, &out), ERR_INVALID_HANDLE);
    EXPECT_EQ(X509CertGetThumbprint(h, &algorithm, &out), ERR_INVALID_HANDLE);
    EXPECT_EQ(X509CertGetContent(h, &info), ERR_INVALID_HANDLE);
    EXPECT_EQ(X509CertGetPublicKey(h, &key), ERR_INVALID_HANDLE);
    RTS_RESULT r = ERR_OK;
    // The property tests return a truth value, so false alone could also be a genuine answer. The
    // error is told apart by the result, and a bad handle is reported there as ERR_PARAMETER,
    // unlike the ERR_INVALID_HANDLE of the calls above.
    EXPECT_FALSE(X509CertIsSelfSigned(h, &r));
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_FALSE(X509CertCheckHost(h, "plc.example.com", 0, &r));
    EXPECT_EQ(r, ERR_PARAMETER);
  }
  EXPECT_EQ(X509CertInfoExit(&info), ERR_OK);
}

TEST_F(CertHandles, TheContentIsWhatOpensslPrints) {
  const Pki& pki = ThePki();
  for (const char* name : {"rich", "root", "expired"}) {
    SCOPED_TRACE(name);
    // The options shape the text for the comparisons below: attribute types as dotted numbers,
    // names joined by bare commas, and neither the public key nor the signature dump, which are
    // not compared here.
    const std::string text = pki.Run({"x509", "-in", std::string(name) + ".pem", "-noout", "-text", "-nameopt",
                                      "oid,sep_comma_plus", "-certopt", "no_pubkey,no_sigdump"})
                                 .text();
    RTS_HANDLE h = ParsePki(name);
    X509_CERT_INFO info;
    // The record must be initialised before it is filled, and released with X509CertInfoExit once
    // the comparisons no longer need what its pointers refer to.
    ASSERT_EQ(X509CertInfoInit(&info, sizeof info), ERR_OK);
    ASSERT_EQ(X509CertGetContent(h, &info), ERR_OK);

    EXPECT_EQ(NameText(info.subject), Field(text, "Subject:"));
    EXPECT_EQ(NameText(info.issuer), Field(text, "Issuer:"));
    EXPECT_EQ(info.ullNotBefore, Millis(Field(text, "Not Before:")));
    // The blank before the colon belongs to the label, because openssl pads "Not After" to line up
    // with "Not Before".
    EXPECT_EQ(info.ullNotAfter, Millis(Field(text, "Not After :")));
    EXPECT_EQ(OidText(info.signatureAlgorithm, true), Field(text, "Signature Algorithm:"));

    // Key usages by their names in RFC 5280's bit order.
    const char* const usageNames[X509_KEY_USAGE_BITS] = {"Digital Signature", "Non Repudiation", "Key Encipherment",
                                                         "Data Encipherment", "Key Agreement",   "Certificate Sign",
                                                         "CRL Sign",          "Encipher Only",   "Decipher Only"};
    // The index in usageNames is the bit number: "Digital Signature, Key Encipherment" sets bits 0
    // and 2 and gives 5. Without the extension, Split returns one empty part that matches no name,
    // so the expected value stays 0.
    RTS_UI32 usages = 0;
    const std::string usageLine = LineAfter(text, "X509v3 Key Usage:");
    for (const std::string& u : Split(usageLine, ", "))
      for (RTS_UI32 bit = 0; bit < X509_KEY_USAGE_BITS; bit++)
        if (u == usageNames[bit]) usages |= 1u << bit;
    EXPECT_EQ(info.ulKeyUsage, usages) << usageLine;

    // Extended key usages: openssl names the ones it knows.
    const std::map<std::string, std::string> ekuNames = {{"TLS Web Server Authentication", "1.3.6.1.5.5.7.3.1"},
                                                         {"TLS Web Client Authentication", "1.3.6.1.5.5.7.3.2"},
                                                         {"Code Signing", "1.3.6.1.5.5.7.3.3"}};
    std::vector<std::string> expectedEku, eku;
    const std::string ekuLine = LineAfter(text, "X509v3 Extended Key Usage:");
    // The header is looked up first because splitting an empty line would add one empty entry to
    // the expected list. Usages that the map does not contain are kept as openssl printed them.
    if (text.find("X509v3 Extended Key Usage:") != std::string::npos)
      for (const std::string& e : Split(ekuLine, ", ")) expectedEku.push_back(ekuNames.count(e) ? ekuNames.at(e) : e);
    // The lists are compared as vectors, so the record must also keep the order in which the
    // certificate gives the usages.
    for (RTS_UI32 i = 0; i < info.extendedKeyUsage.ulCount; i++) eku.push_back(OidText(info.extendedKeyUsage.pOids[i]));
    EXPECT_EQ(eku, expectedEku);

    // Alternative names, in openssl's words; an IPv6 address is a form the
    // record does not carry (type 0).
    std::vector<std::string> expectedNames, names;
    if (text.find("X509v3 Subject Alternative Name:") != std::string::npos)
      for (const std::string& n : Split(LineAfter(text, "X509v3 Subject Alternative Name:"), ", "))
        expectedNames.push_back(n.find("IP Address:") == 0 && n.find(':', 11) != std::string::npos ? "0" : n);
    for (RTS_UI32 i = 0; i < info.alternativeNames.ulCount; i++) {
      const X509_CERT_ALT_NAME& n = info.alternativeNames.pEntries[i];
      switch (n.usType) {
        case X509_ALT_NAME_EMAIL:
          names.push_back(std::string("email:") + n.value.pszText);
          break;
        case X509_ALT_NAME_DNS:
          names.push_back(std::string("DNS:") + n.value.pszText);
          break;
        case X509_ALT_NAME_URI:
          names.push_back(std::string("URI:") + n.value.pszText);
          break;
        case X509_ALT_NAME_IPV4: {
          char ip[32];
          snprintf(ip, sizeof ip, "IP Address:%u.%u.%u.%u", n.value.abyIpv4[0], n.value.abyIpv4[1], n.value.abyIpv4[2],
                   n.value.abyIpv4[3]);
          names.push_back(ip);
          break;
        }
        case X509_ALT_NAME_REGISTERED_ID:
          names.push_back("Registered ID:" + OidText(n.value.registeredId));
          break;
        // A type without a text form here is listed by its number, so an entry of type 0 yields
        // the "0" expected for an IPv6 address.
        default:
          names.push_back(std::to_string(n.usType));
      }
    }
    EXPECT_EQ(names, expectedNames);
    EXPECT_EQ(X509CertInfoExit(&info), ERR_OK);
    // Releasing the record also clears its size, so it has to be initialised again before the next
    // use.
    EXPECT_EQ(info.ulSize, 0u);
    X509CertClose(h);
  }
  X509_CERT_INFO info;
  EXPECT_EQ(X509CertInfoInit(&info, sizeof info - 1), ERR_PARAMETER);
  EXPECT_EQ(X509CertInfoInit(nullptr, sizeof info), ERR_PARAMETER);
  // A zeroed record has size 0, which the content call must refuse before it fills any field.
  memset(&info, 0, sizeof info);
  RTS_HANDLE h = ParsePki("rich");
  EXPECT_EQ(X509CertGetContent(h, &info), ERR_PARAMETER) << "a record without its size";
  EXPECT_EQ(X509CertGetContent(h, nullptr), ERR_PARAMETER);
  X509CertClose(h);
}

TEST_F(CertHandles, PropertyTestsAsTheLibraryDecidesThem) {
  std::map<std::string, RTS_HANDLE> h;
  for (const char* name : {"root", "intermediate", "leaf", "expired", "future", "selfsigned", "rich"})
    h[name] = ParsePki(name);
  // The test's answer, with the result it reports checked.
  RTS_RESULT r = ERR_FAILED;
  // The result is passed by pointer on purpose. The order in which arguments are evaluated is not
  // fixed, so a copy of r could be taken before the property call has set it, whereas the body
  // reads it after both arguments are done.
  auto answer = [&](RTS_BOOL value, RTS_RESULT* pResult) {
    EXPECT_EQ(*pResult, ERR_OK);
    return value != 0;
  };
  // The path length is compared only for authorities, so the -1 in the other rows is never
  // checked. The 0 of the intermediate means in X.509 that no further CA may follow below it.
  struct Self {
    const char* name;
    bool selfSigned, authority;
    RTS_I32 pathLength;
    bool dateValid;
  } selves[] = {
      {"root", true, true, -1, true},      {"intermediate", false, true, 0, true},
      {"leaf", false, false, -1, true},    {"expired", false, false, -1, false},
      {"future", false, false, -1, false}, {"selfsigned", true, false, -1, true},
  };
  for (const Self& s : selves) {
    // No row expects 99, so an authority whose path length is never written fails the comparison.
    RTS_I32 pathLength = 99;
    EXPECT_EQ(answer(X509CertIsSelfSigned(h[s.name], &r), &r), s.selfSigned) << s.name;
    EXPECT_EQ(answer(X509CertIsAuthority(h[s.name], &pathLength, &r), &r), s.authority) << s.name;
    if (s.authority) {
      EXPECT_EQ(pathLength, s.pathLength) << s.name;
    }
    EXPECT_EQ(answer(X509CertIsDateValid(h[s.name], &r), &r), s.dateValid) << s.name;
  }
  EXPECT_TRUE(answer(
      X509CertHasKeyUsage(h["leaf"], X509_KEY_USAGE_DIGITAL_SIGNATURE | X509_KEY_USAGE_KEY_ENCIPHERMENT, &r), &r));
  EXPECT_FALSE(answer(X509CertHasKeyUsage(h["leaf"], X509_KEY_USAGE_CERT_SIGN, &r), &r));
  EXPECT_TRUE(answer(X509CertHasKeyUsage(h["root"], X509_KEY_USAGE_CERT_SIGN | X509_KEY_USAGE_CRL_SIGN, &r), &r));

  RtsOID serverAuth{}, clientAuth{}, codeSigning{};
  ASSERT_EQ(RtsOIDCreate("1.3.6.1.5.5.7.3.1", &serverAuth), ERR_OK);
  ASSERT_EQ(RtsOIDCreate("1.3.6.1.5.5.7.3.2", &clientAuth), ERR_OK);
  ASSERT_EQ(RtsOIDCreate("1.3.6.1.5.5.7.3.3", &codeSigning), ERR_OK);
  // Every usage asked for must be present. The leaf has the first two, so the pair succeeds, but
  // adding code signing makes the whole request fail.
  const RtsOID both[] = {clientAuth, serverAuth}, three[] = {serverAuth, clientAuth, codeSigning};
  EXPECT_TRUE(answer(X509CertHasExtendedKeyUsage(h["leaf"], 2, both, &r), &r));
  EXPECT_FALSE(answer(X509CertHasExtendedKeyUsage(h["leaf"], 3, three, &r), &r)) << "more asked than it has";
  EXPECT_FALSE(answer(X509CertHasExtendedKeyUsage(h["leaf"], 1, &codeSigning, &r), &r));
  // A certificate without the extension is reported as lacking the usage, although in X.509 a
  // missing extension sets no restriction.
  EXPECT_FALSE(answer(X509CertHasExtendedKeyUsage(h["root"], 1, &serverAuth, &r), &r)) << "no extension";
  // The count promises one identifier but the list is null. This is an error and not an answer, so
  // the call bypasses the lambda, which would insist on ERR_OK.
  EXPECT_FALSE(X509CertHasExtendedKeyUsage(h["leaf"], 1, nullptr, &r));
  EXPECT_EQ(r, ERR_PARAMETER);

  // Letter case does not matter, and a wildcard stands for exactly one label:
  // line3.plant.example.com matches, but a.line3.plant.example.com does not. A name that does not
  // match, even an empty one, is still a valid question and reports ERR_OK.
  struct Host {
    const char* host;
    RTS_UI32 flags;
    bool matches;
  } hosts[] = {
      {"plc.example.com", 0, true},
      {"PLC.Example.COM", 0, true},
      {"line3.plant.example.com", 0, true},
      {"line3.plant.example.com", 0x2 /* no wildcards */, false},
      {"a.line3.plant.example.com", 0, false},
      {"leaf.example.com", 0, false},  // the subject's name counts only without alternative names
      {"leaf.example.com", 0x1 /* always check the subject */, true},
      {"example.com", 0, false},
      {"plc.example.com.evil.org", 0, false},
      {"", 0, false},
  };
  for (const Host& c : hosts)
    EXPECT_EQ(answer(X509CertCheckHost(h["leaf"], c.host, c.flags, &r), &r), c.matches) << c.host << " " << c.flags;
  // The address is given as four bytes in the order they are written, so this is 192.0.2.10. The
  // second one differs only in its last byte.
  const RTS_UI8 ip[4] = {192, 0, 2, 10}, otherIp[4] = {192, 0, 2, 11};
  EXPECT_TRUE(answer(X509CertCheckIp(h["leaf"], ip, 0, &r), &r));
  EXPECT_FALSE(answer(X509CertCheckIp(h["leaf"], otherIp, 0, &r), &r));
  EXPECT_FALSE(answer(X509CertCheckIp(h["root"], ip, 0, &r), &r));
  EXPECT_FALSE(X509CertCheckIp(h["leaf"], nullptr, 0, &r));
  EXPECT_EQ(r, ERR_PARAMETER);
  EXPECT_FALSE(X509CertCheckHost(h["leaf"], nullptr, 0, &r));
  EXPECT_EQ(r, ERR_PARAMETER);
  for (auto& [name, handle] : h) X509CertClose(handle);
}

TEST_F(CertHandles, ObjectIdentifiersAreTheDerContentOpensslEncodes) {
  // Where the library knows no name, the name is the dotted text itself. The last case has an arc
  // of 2^32, which does not fit into 32 bits, and a first pair that encodes as 2 * 40 + 999 = 1079
  // and so needs two bytes.
  struct Case {
    const char* dotted;
    const char* name;
  } cases[] = {
      {"2.5.4.3", "commonName"},
      {"1.2.840.113549.1.1.11", "sha256WithRSAEncryption"},
      {"1.3.6.1.5.5.7.3.1", "TLS Web Server Authentication"},
      {"1.3.6.1.4.1.99999.1", "1.3.6.1.4.1.99999.1"},
      {"1.3.6.1.4.1.99999.1.2.3.4.5.6.7.8.9.10.11.12.13.14", "1.3.6.1.4.1.99999.1.2.3.4.5.6.7.8.9.10.11.12.13.14"},
      {"2.999.4294967296", "2.999.4294967296"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dotted);
    ToolRun der = ThePki().Run({"asn1parse", "-genstr", std::string("OID:") + c.dotted, "-noout", "-out", "oid.der"});
    ASSERT_EQ(der.status, 0);
    const Bytes encoded = ReadHostFile(ThePki().path("oid.der"));
    RtsOID oid{};
    ASSERT_EQ(RtsOIDCreate(c.dotted, &oid), ERR_OK);
    ASSERT_EQ(oid.ulLength + 2, encoded.size());
    EXPECT_EQ(Bytes(OpenSSLOidBytes(&oid), OpenSSLOidBytes(&oid) + oid.ulLength),
              Bytes(encoded.begin() + 2, encoded.end()));
    EXPECT_EQ(OidText(oid), c.dotted);
    EXPECT_EQ(OidText(oid, true), c.name);
    // An output without room for the text says so and writes nothing.
    char small[4] = {'x', 'x', 'x', 'x'};
    RtsByteString shortOut{0, sizeof small, reinterpret_cast<RTS_UI8*>(small), 0};
    EXPECT_EQ(RtsOIDGetId(&oid, &shortOut), ERR_BUFFERSIZE);
    EXPECT_EQ(shortOut.ulLength, 0u);
    // These text calls have no size query: an empty output gives ERR_BUFFERSIZE, where
    // X509CertGetBinary would succeed and report the length.
    RtsByteString none{0, 0, nullptr, 0};
    EXPECT_EQ(RtsOIDGetName(&oid, &none), ERR_BUFFERSIZE);
    EXPECT_EQ(RtsOIDClear(&oid), ERR_OK);
    EXPECT_EQ(oid.ulLength, 0u);
  }
  // Only dotted numbers are accepted, not names. A single arc is refused as well, because the
  // encoding merges the first two arcs into one number and so needs both.
  for (const char* bad : {"commonName", "", "1", "1.2.x", "1..2", "-1.2", "1.2 3"}) {
    RtsOID oid{};
    EXPECT_EQ(RtsOIDCreate(bad, &oid), ERR_PARAMETER) << bad;
  }
  RtsOID oid{};
  EXPECT_EQ(RtsOIDCreate(nullptr, &oid), ERR_PARAMETER);
  EXPECT_EQ(RtsOIDCreate("2.5.4.3", nullptr), ERR_PARAMETER);
  // An encoding that is none gives no text.
  RtsOID broken{};
  // The high bit of a byte says that the arc continues in the next one. Both bytes have it set, so
  // the arc never ends within the length of 2.
  broken.ulLength = 2;
  broken.encoding.abyInline[0] = 0x80;
  broken.encoding.abyInline[1] = 0x80;
  char text[64];
  RtsByteString out{0, sizeof text, reinterpret_cast<RTS_UI8*>(text), 0};
  EXPECT_EQ(RtsOIDGetId(&broken, &out), ERR_FAILED);
  EXPECT_EQ(RtsOIDGetId(nullptr, &out), ERR_PARAMETER);
  EXPECT_EQ(RtsOIDClear(nullptr), ERR_PARAMETER);
}

TEST_F(CertHandles, ThePublicKeyIsTheOneOpensslReads) {
  const Pki& pki = ThePki();
  // The two runs depend on each other: the first extracts the key as PEM and the second converts
  // that file to DER, the form the export is compared with.
  ASSERT_EQ(pki.Run({"x509", "-in", "rich.pem", "-noout", "-pubkey", "-out", "rich.pub"}).status, 0);
  ASSERT_EQ(pki.Run({"pkey", "-pubin", "-in", "rich.pub", "-outform", "DER", "-out", "rich.pub.der"}).status, 0);
  RTS_HANDLE h = ParsePki("rich");
  RtsCryptoKey key{};
  ASSERT_EQ(X509CertGetPublicKey(h, &key), ERR_OK);
  Bytes out(1024);
  RtsByteString exported = Output(out);
  ASSERT_EQ(CryptoExportAsymmetricKey(key, 0, 0, &exported), ERR_OK);
  EXPECT_EQ(Written(exported), ReadHostFile(pki.path("rich.pub.der")));
  // The third argument selects the private part here, which a certificate never contains, so the
  // export must report it as unavailable.
  EXPECT_EQ(CryptoExportAsymmetricKey(key, 0, 1, &exported), ERR_UNAVAILABLE) << "no private key";
  // The key is closed through its own call, separately from the certificate handle, which stays
  // open until the end of the test.
  EXPECT_EQ(X509CertKeyClose(&key), ERR_OK);
  EXPECT_EQ(X509CertGetPublicKey(h, nullptr), ERR_PARAMETER);
  EXPECT_EQ(X509CertKeyClose(nullptr), ERR_PARAMETER);
  X509CertClose(h);
}

}  // namespace
