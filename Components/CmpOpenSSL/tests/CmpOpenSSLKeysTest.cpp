// The crypto API's asymmetric keys against the openssl command: RSA keys
// generated here and read by openssl (SubjectPublicKeyInfo, PKCS #1, PKCS
// #8), encryption both ways with each padding, signatures both ways; the
// sizes of block-wise encryption; import and export; the key store on the
// device; and a key exit racing a task that uses a copy of the key.
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "CmpOpenSSLInternal.h"
#include "CryptoTestSupport.h"
#include "Eventually.h"

namespace {

class CryptoKeys : public CryptoTest {
 protected:
  void SetUp() override {
    CryptoTest::SetUp();
    ASSERT_EQ(CryptoGenerateAsymmetricKeyPair(Algorithm(CRYPTO_ID_RSA_OAEP), 0, &pair_, 1), ERR_OK);
    WriteHostFile(Work() + "/pub.der", Export(pair_, 0, 0));
    WriteHostFile(Work() + "/pub.pem", Export(pair_, 1, 0));
    WriteHostFile(Work() + "/priv.der", Export(pair_, 0, 1));
  }
  void TearDown() override {
    CryptoKeyExit(&pair_);
    CryptoTest::TearDown();
  }

  // The export, its size asked first without a buffer.
  static Bytes Export(const RtsCryptoKey& key, RTS_UI8 bPEM, RTS_UI8 bPrivate, RTS_RESULT expected = ERR_OK) {
    RtsByteString sizeOnly{0, 0, nullptr, 0};
    EXPECT_EQ(CryptoExportAsymmetricKey(key, bPEM, bPrivate, &sizeOnly), expected);
    if (expected != ERR_OK) return {};
    Bytes out(sizeOnly.ulLength);
    RtsByteString s = Output(out);
    EXPECT_EQ(CryptoExportAsymmetricKey(key, bPEM, bPrivate, &s), ERR_OK);
    EXPECT_EQ(s.ulLength, out.size());
    return Written(s);
  }
  static Bytes Encrypt(RTS_UI32 id, const RtsCryptoKey& key, Bytes data, RTS_RESULT* pResult) {
    RtsByteString in = Input(data), sizeOnly{0, 0, nullptr, 0};
    *pResult = CryptoAsymmetricEncrypt(Algorithm(id), &in, key, &sizeOnly);
    if (*pResult != ERR_OK) return {};
    Bytes out(sizeOnly.ulLength);
    RtsByteString o = Output(out);
    *pResult = CryptoAsymmetricEncrypt(Algorithm(id), &in, key, &o);
    return Written(o);
  }
  static Bytes Decrypt(RTS_UI32 id, const RtsCryptoKey& key, Bytes data, RTS_RESULT* pResult) {
    Bytes out(data.size());
    RtsByteString in = Input(data), o = Output(out);
    *pResult = CryptoAsymmetricDecrypt(Algorithm(id), &in, key, &o);
    return Written(o);
  }
  static Bytes Sign(RTS_UI32 id, const RtsCryptoKey& key, Bytes data, RTS_RESULT* pResult) {
    Bytes out(512);
    RtsByteString in = Input(data), o = Output(out);
    *pResult = CryptoSignatureGenerate(Algorithm(id), &in, key, &o);
    return Written(o);
  }
  static RTS_RESULT Verify(RTS_UI32 id, const RtsCryptoKey& key, Bytes data, Bytes signature) {
    RtsByteString in = Input(data), s = Input(signature);
    return CryptoSignatureVerify(Algorithm(id), &in, key, &s);
  }
  static RtsCryptoKey Import(Bytes data, RTS_UI8 bPEM, RTS_UI8 bPrivate, RTS_RESULT expected = ERR_OK) {
    RtsCryptoKey key{};
    EXPECT_EQ(CryptoImportAsymmetricKey(Input(data), bPEM, bPrivate, &key), expected);
    return key;
  }

  RtsCryptoKey pair_{};
};

struct PaddingCase {
  RTS_UI32 id;
  std::vector<std::string> options;  // openssl pkeyutl's
};
const PaddingCase kPaddings[] = {
    {CRYPTO_ID_RSA_OAEP,
     {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha1", "-pkeyopt", "rsa_mgf1_md:sha1"}},
    {CRYPTO_ID_RSA_OAEP_SHA256,
     {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt", "rsa_mgf1_md:sha256"}},
    {CRYPTO_ID_RSA_PKCS1_V15, {"-pkeyopt", "rsa_padding_mode:pkcs1"}},
};

ToolRun Pkeyutl(const std::string& work, bool encrypt, const std::vector<std::string>& options, const Bytes& input) {
  std::vector<std::string> args = {"pkeyutl", encrypt ? "-encrypt" : "-decrypt", "-keyform", "DER"};
  if (encrypt) args.insert(args.end(), {"-pubin", "-inkey", "pub.der"});
  else args.insert(args.end(), {"-inkey", "priv.der"});
  args.insert(args.end(), options.begin(), options.end());
  return OpenSSLCommand(work, args, input);
}

// Key length and format: a 2048-bit key for 0 bits, its public key in
// SubjectPublicKeyInfo and its private key in PKCS #1 as openssl reads them.
TEST_F(CryptoKeys, AGeneratedKeyIsWhatOpensslReads) {
  RTS_RESULT result = ERR_FAILED;
  EXPECT_EQ(CryptoGetAsymmetricKeyLength(pair_, &result), 2048);
  EXPECT_EQ(result, ERR_OK);
  const ToolRun text =
      OpenSSLCommand(Work(), {"pkey", "-pubin", "-inform", "DER", "-in", "pub.der", "-noout", "-text"});
  ASSERT_EQ(text.status, 0);
  EXPECT_NE(ToText(text.out).find("Public-Key: (2048 bit)"), std::string::npos);
  // The PEM forms are the standard blocks of the same keys.
  const ToolRun pem = OpenSSLCommand(Work(), {"pkey", "-pubin", "-in", "pub.pem", "-outform", "DER"});
  EXPECT_EQ(pem.out, ReadHostFile(Work() + "/pub.der"));
  EXPECT_EQ(ToText(Export(pair_, 1, 1)).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << "PKCS #8 PEM";
  // PKCS #1 RSAPrivateKey: a SEQUENCE whose second element is an INTEGER
  // (PKCS #8 has the algorithm's SEQUENCE there).
  const Bytes der = ReadHostFile(Work() + "/priv.der");
  ASSERT_GT(der.size(), 8u);
  EXPECT_EQ(der[0], 0x30);
  EXPECT_EQ(Bytes(der.begin() + 4, der.begin() + 8), (Bytes{0x02, 0x01, 0x00, 0x02}));
  EXPECT_EQ(OpenSSLCommand(Work(), {"rsa", "-inform", "DER", "-in", "priv.der", "-check", "-noout"}).status, 0);
}

// Every padding both ways: what openssl encrypts with the exported public
// key decrypts here, what is encrypted here openssl decrypts with the
// exported private key; without padding a full block goes through as well.
TEST_F(CryptoKeys, EncryptionBothWaysWithOpensslPkeyutl) {
  const Bytes message = ToBytes("the login key pair protects this password: not really");
  for (const PaddingCase& c : kPaddings) {
    SCOPED_TRACE(c.options[1]);
    const ToolRun theirs = Pkeyutl(Work(), true, c.options, message);
    ASSERT_EQ(theirs.status, 0);
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(Decrypt(c.id, pair_, theirs.out, &result), message);
    EXPECT_EQ(result, ERR_OK);
    const Bytes ours = Encrypt(c.id, pair_, message, &result);
    ASSERT_EQ(result, ERR_OK);
    EXPECT_EQ(ours.size(), 256u);
    const ToolRun back = Pkeyutl(Work(), false, c.options, ours);
    ASSERT_EQ(back.status, 0);
    EXPECT_EQ(back.out, message);
  }
  Bytes block = Pattern(256, 1);
  block[0] = 0;  // below the modulus
  RTS_RESULT result = ERR_FAILED;
  const Bytes raw = Encrypt(CRYPTO_ID_RSA, pair_, block, &result);
  ASSERT_EQ(result, ERR_OK);
  const ToolRun back = Pkeyutl(Work(), false, {"-pkeyopt", "rsa_padding_mode:none"}, raw);
  ASSERT_EQ(back.status, 0);
  EXPECT_EQ(back.out, block);
}

struct SignatureCase {
  RTS_UI32 id;
  const char* digest;
  std::vector<std::string> options;  // openssl dgst's
};
const SignatureCase kSignatures[] = {
    {CRYPTO_ID_RSA_SHA1, "-sha1", {}},
    {CRYPTO_ID_RSA_SHA256, "-sha256", {}},
    {CRYPTO_ID_RSA_PSS_SHA256, "-sha256", {"-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:digest"}},
};

// Signatures both ways: openssl dgst verifies ours with the exported public
// key (PSS with a salt as long as the digest), ours verifies openssl's; a
// changed bit, a changed message or a signature of another length do not
// verify.
TEST_F(CryptoKeys, SignaturesBothWaysWithOpensslDgst) {
  const Bytes message = Pattern(1000, 42);
  for (const SignatureCase& c : kSignatures) {
    SCOPED_TRACE(std::to_string(c.id));
    RTS_RESULT result = ERR_FAILED;
    const Bytes ours = Sign(c.id, pair_, message, &result);
    ASSERT_EQ(result, ERR_OK);
    EXPECT_EQ(ours.size(), 256u);
    WriteHostFile(Work() + "/sig", ours);
    std::vector<std::string> verify = {"dgst", c.digest, "-verify", "pub.pem", "-signature", "sig"};
    verify.insert(verify.end(), c.options.begin(), c.options.end());
    const ToolRun checked = OpenSSLCommand(Work(), verify, message);
    EXPECT_EQ(checked.status, 0) << checked.text();
    EXPECT_EQ(checked.text(), "Verified OK");

    std::vector<std::string> sign = {"dgst", c.digest, "-sign", "priv.der", "-keyform", "DER"};
    sign.insert(sign.end(), c.options.begin(), c.options.end());
    const ToolRun theirs = OpenSSLCommand(Work(), sign, message);
    ASSERT_EQ(theirs.status, 0);
    EXPECT_EQ(Verify(c.id, pair_, message, theirs.out), ERR_OK);
    Bytes flipped = theirs.out;
    flipped[100] ^= 0x04;
    EXPECT_EQ(Verify(c.id, pair_, message, flipped), ERR_SIGNATURE_MISMATCH);
    Bytes otherMessage = message;
    otherMessage[0] ^= 1;
    EXPECT_EQ(Verify(c.id, pair_, otherMessage, theirs.out), ERR_SIGNATURE_MISMATCH);
    EXPECT_EQ(Verify(c.id, pair_, message, Bytes(theirs.out.begin(), theirs.out.end() - 1)), ERR_SIGNATURE_MISMATCH);
  }
  // PKCS #1 v1.5 and PSS are different signatures of the same digest.
  RTS_RESULT result = ERR_FAILED;
  EXPECT_EQ(Verify(CRYPTO_ID_RSA_PSS_SHA256, pair_, message, Sign(CRYPTO_ID_RSA_SHA256, pair_, message, &result)),
            ERR_SIGNATURE_MISMATCH);
  // The output must hold a whole signature; the key must be in the table.
  Bytes small(255), data = message;
  RtsByteString in = Input(data), o = Output(small);
  EXPECT_EQ(CryptoSignatureGenerate(Algorithm(CRYPTO_ID_RSA_SHA256), &in, pair_, &o), ERR_BUFFERSIZE);
  RtsCryptoKey unknown{};
  unknown.ulKeyType = CRYPTO_KEY_TYPE_KEY_ID;
  unknown.key.ulKeyId = 12345;
  EXPECT_EQ(CryptoSignatureGenerate(Algorithm(CRYPTO_ID_RSA_SHA256), &in, unknown, &o), ERR_FAILED);
  EXPECT_EQ(CryptoSignatureGenerate(Algorithm(CRYPTO_ID_RSA_OAEP), &in, pair_, &o), ERR_INVALID_HANDLE);
}

// Data longer than a block goes in blocks of the key's size: 300 bytes with
// PKCS #1 v1.5 on RSA-2048 are two blocks, 512 bytes; the minimum key length
// holds; output sizes and argument checks.
TEST_F(CryptoKeys, BlockwiseEncryptionAndKeyLengths) {
  Bytes data = Pattern(300, 9);
  RtsByteString in = Input(data), sizeOnly{0, 0, nullptr, 0};
  RTS_HANDLE pkcs1 = Algorithm(CRYPTO_ID_RSA_PKCS1_V15);
  ASSERT_EQ(CryptoAsymmetricEncrypt(pkcs1, &in, pair_, &sizeOnly), ERR_OK);
  EXPECT_EQ(sizeOnly.ulLength, 512u);
  RTS_RESULT result = ERR_FAILED;
  const Bytes encrypted = Encrypt(CRYPTO_ID_RSA_PKCS1_V15, pair_, data, &result);
  ASSERT_EQ(result, ERR_OK);
  EXPECT_EQ(encrypted.size(), 512u);
  EXPECT_EQ(Decrypt(CRYPTO_ID_RSA_PKCS1_V15, pair_, encrypted, &result), data);
  // Each block is openssl's to decrypt on its own.
  EXPECT_EQ(
      Pkeyutl(Work(), false, {"-pkeyopt", "rsa_padding_mode:pkcs1"}, Bytes(encrypted.begin() + 256, encrypted.end()))
          .out,
      Bytes(data.begin() + 245, data.end()));

  // Encrypted over its own input and back.
  Bytes both = data;
  both.resize(512);
  RtsByteString inPlace{300, 512, both.data(), 0};
  ASSERT_EQ(CryptoAsymmetricEncrypt(pkcs1, &inPlace, pair_, &inPlace), ERR_OK);
  ASSERT_EQ(CryptoAsymmetricDecrypt(pkcs1, &inPlace, pair_, &inPlace), ERR_OK);
  EXPECT_EQ(Written(inPlace), data);

  Bytes small(511), unpadded = Pattern(100, 1);
  RtsByteString tooSmall = Output(small), shortBlock = Input(unpadded);
  EXPECT_EQ(CryptoAsymmetricEncrypt(pkcs1, &in, pair_, &tooSmall), ERR_BUFFERSIZE);
  EXPECT_EQ(CryptoAsymmetricDecrypt(pkcs1, &in, pair_, &tooSmall), ERR_FAILED) << "300 bytes are no whole blocks";
  Bytes out(256);
  RtsByteString o = Output(out);
  EXPECT_EQ(CryptoAsymmetricEncrypt(Algorithm(CRYPTO_ID_RSA), &shortBlock, pair_, &o), ERR_FAILED)
      << "without padding a block is exactly the key's size";
  EXPECT_EQ(o.ulLength, 0u);
  EXPECT_EQ(CryptoAsymmetricEncrypt(Algorithm(CRYPTO_ID_SHA1), &in, pair_, &o), ERR_INVALID_HANDLE);
  RtsByteString empty{0, 0, nullptr, 0};
  EXPECT_EQ(CryptoAsymmetricEncrypt(pkcs1, &empty, pair_, &o), ERR_PARAMETER);

  // Key lengths: below the setting is refused, the setting is the default.
  RtsCryptoKey key{};
  EXPECT_EQ(CryptoGenerateAsymmetricKeyPair(Algorithm(CRYPTO_ID_RSA_SHA256), 1024, &key, 0), ERR_FORMAT);
  EXPECT_EQ(CryptoGenerateAsymmetricKeyPair(Algorithm(CRYPTO_ID_SHA256), 2048, &key, 0), ERR_INVALID_HANDLE);
  EXPECT_EQ(CryptoGenerateAsymmetricKeyPair(Algorithm(CRYPTO_ID_RSA), 2048, nullptr, 0), ERR_PARAMETER);
}

// Running generations stop once the shutdown of communication begins, and
// none starts afterwards.
TEST_F(CryptoKeys, KeyGenerationStopsAtTheShutdown) {
  RTS_RESULT long_ = ERR_OK;
  std::atomic<bool> started{false};
  std::thread generation([&] {
    RtsCryptoKey key{};
    started.store(true);
    long_ = CryptoGenerateAsymmetricKeyPair(Algorithm(CRYPTO_ID_RSA), 16384, &key, 0);
  });
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  OpenSSLCryptoHook(CH_EXIT_COMM);
  generation.join();
  EXPECT_EQ(long_, ERR_FAILED);
  RtsCryptoKey key{};
  EXPECT_EQ(CryptoGenerateAsymmetricKeyPair(Algorithm(CRYPTO_ID_RSA), 2048, &key, 0), ERR_FAILED);
}

// What comes in: public keys (SubjectPublicKeyInfo, DER or PEM) and private
// keys (PKCS #1 or PKCS #8 DER, any unencrypted PEM); what cannot be read,
// an encrypted key among it, is refused without asking for a password.
// Private keys are exportable when imported, public-only keys never give a
// private key, a pair generated as not exportable keeps its private key.
TEST_F(CryptoKeys, ImportAndExport) {
  const ToolRun pkcs8 =
      OpenSSLCommand(Work(), {"pkcs8", "-topk8", "-nocrypt", "-inform", "DER", "-in", "priv.der", "-outform", "DER"});
  const ToolRun pkcs1Pem = OpenSSLCommand(Work(), {"rsa", "-inform", "DER", "-in", "priv.der", "-traditional"});
  const ToolRun encrypted =
      OpenSSLCommand(Work(), {"pkey", "-inform", "DER", "-in", "priv.der", "-aes-128-cbc", "-passout", "pass:secret"});
  ASSERT_EQ(pkcs8.status, 0);
  ASSERT_GT(pkcs8.out.size(), 8u);
  EXPECT_EQ(pkcs8.out[7], 0x30) << "PrivateKeyInfo: the algorithm follows the version";
  ASSERT_EQ(pkcs1Pem.status, 0);
  ASSERT_EQ(encrypted.status, 0);
  const Bytes publicDer = ReadHostFile(Work() + "/pub.der");
  struct Case {
    const char* what;
    Bytes data;
    RTS_UI8 pem, isPrivate;
    RTS_RESULT expected;
  } cases[] = {
      {"SubjectPublicKeyInfo DER", publicDer, 0, 0, ERR_OK},
      {"SubjectPublicKeyInfo PEM", ReadHostFile(Work() + "/pub.pem"), 1, 0, ERR_OK},
      {"PKCS #1 DER", ReadHostFile(Work() + "/priv.der"), 0, 1, ERR_OK},
      {"PKCS #8 DER", pkcs8.out, 0, 1, ERR_OK},
      {"PKCS #1 PEM", pkcs1Pem.out, 1, 1, ERR_OK},
      {"PKCS #8 PEM", Export(pair_, 1, 1), 1, 1, ERR_OK},
      {"encrypted PKCS #8 PEM", encrypted.out, 1, 1, ERR_FAILED},
      {"a private key read as public", pkcs8.out, 0, 0, ERR_FAILED},
      {"DER read as PEM", publicDer, 1, 0, ERR_FAILED},
      {"cut short", Bytes(publicDer.begin(), publicDer.begin() + 100), 0, 0, ERR_FAILED},
      {"empty", Bytes(), 0, 0, ERR_PARAMETER},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    RtsCryptoKey key = Import(c.data, c.pem, c.isPrivate, c.expected);
    if (c.expected != ERR_OK) continue;
    EXPECT_EQ(Export(key, 0, 0), publicDer) << "the same key";
    if (c.isPrivate) EXPECT_EQ(Export(key, 0, 1), ReadHostFile(Work() + "/priv.der"));
    else Export(key, 0, 1, ERR_UNAVAILABLE);
    EXPECT_EQ(CryptoKeyExit(&key), ERR_OK);
  }
  RtsCryptoKey sealed{};
  ASSERT_EQ(CryptoGenerateAsymmetricKeyPair(Algorithm(CRYPTO_ID_X25519), 0, &sealed, 0), ERR_OK);
  Export(sealed, 0, 1, ERR_UNAVAILABLE);
  Export(sealed, 1, 1, ERR_UNAVAILABLE);
  Bytes raw(32);
  RtsByteString rawOut = Output(raw);
  EXPECT_EQ(CryptoExportRawAsymmetricKey(sealed, 1, &rawOut), ERR_UNAVAILABLE);
  EXPECT_EQ(Export(sealed, 0, 0).size(), 44u) << "X25519 SubjectPublicKeyInfo";
  // RSA keys have no raw form; a too small output for a raw key is refused.
  EXPECT_EQ(CryptoExportRawAsymmetricKey(pair_, 0, &rawOut), ERR_UNAVAILABLE);
  Bytes small(31);
  RtsByteString smallOut = Output(small);
  EXPECT_EQ(CryptoExportRawAsymmetricKey(sealed, 0, &smallOut), ERR_FORMAT);
  // An output too small for the export fails and keeps nothing.
  Bytes tooSmall(100);
  RtsByteString o = Output(tooSmall);
  EXPECT_EQ(CryptoExportAsymmetricKey(pair_, 0, 0, &o), ERR_FAILED);
  EXPECT_EQ(o.ulLength, 0u);
  EXPECT_EQ(tooSmall, Bytes(100, 0));
  EXPECT_EQ(CryptoKeyExit(&sealed), ERR_OK);
  // An exited key is unknown to every operation.
  RtsCryptoKey copy = pair_;
  RtsCryptoKey other = copy;
  EXPECT_EQ(CryptoKeyExit(&copy), ERR_OK);
  EXPECT_EQ(copy.ulKeyType, 0u);
  RtsByteString any{0, 0, nullptr, 0};
  EXPECT_EQ(CryptoExportAsymmetricKey(other, 0, 0, &any), ERR_PARAMETER);
  RTS_RESULT result = ERR_OK;
  EXPECT_EQ(CryptoGetAsymmetricKeyLength(other, &result), 0);
  EXPECT_EQ(result, ERR_PARAMETER);
  EXPECT_EQ(CryptoKeyExit(&other), ERR_OK) << "a second exit finds no entry";
  pair_ = {};
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Stored keys: the identifier is the SHA-1 digest of the public key, the file
// its hexadecimal name in the folder of its kind, PKCS #1 DER that openssl
// reads, the runtime's alone; loading gives a new entry of the same key,
// exportable only from the exportable folder; deleting removes the file.
TEST_F(CryptoKeys, TheKeyStore) {
  RtsCryptoKey sealed{};
  ASSERT_EQ(CryptoGenerateAsymmetricKeyPair(Algorithm(CRYPTO_ID_RSA_SHA256), 2048, &sealed, 0), ERR_OK);
  const Bytes sealedPublic = Export(sealed, 0, 0);
  Bytes idBuffer(20);
  RtsByteString id = Output(idBuffer);
  ASSERT_EQ(CryptoStorePrivateKey(sealed, &id), ERR_OK);
  ASSERT_EQ(id.ulLength, 20u);
  const std::string hex = Hex(Written(id));
  EXPECT_EQ(hex, OpenSSLCommand(Work(), {"dgst", "-sha1", "-r"}, sealedPublic).text().substr(0, 40));
  const std::string pki = device_.host("NAND/.pki"), file = pki + "/own/key/" + hex + ".key";
  for (const std::string& folder : {pki, pki + "/own", pki + "/own/key", pki + "/own/key_exportable"})
    EXPECT_EQ(ModeOf(folder), 0700u) << folder;
  EXPECT_EQ(ModeOf(file), 0600u);
  const ToolRun read = OpenSSLCommand(Work(), {"pkey", "-inform", "DER", "-in", file, "-pubout", "-outform", "DER"});
  ASSERT_EQ(read.status, 0);
  EXPECT_EQ(read.out, sealedPublic);
  EXPECT_EQ(OpenSSLCommand(Work(), {"rsa", "-inform", "DER", "-in", file, "-check", "-noout"}).status, 0);

  // Stored again: the same name, one file, nothing under a temporary name.
  Bytes againBuffer(32);
  RtsByteString again = Output(againBuffer);
  ASSERT_EQ(CryptoStorePrivateKey(sealed, &again), ERR_OK);
  EXPECT_EQ(Written(again), Written(id));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(pki + "/own/key")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{hex + ".key"});

  RtsCryptoKey loaded{};
  ASSERT_EQ(CryptoLoadPrivateKey(id, &loaded), ERR_OK);
  EXPECT_NE(loaded.key.ulKeyId, sealed.key.ulKeyId) << "a new entry";
  EXPECT_EQ(Export(loaded, 0, 0), sealedPublic) << "of the same key";
  Export(loaded, 0, 1, ERR_UNAVAILABLE);
  RTS_RESULT result = ERR_FAILED;
  Bytes message = ToBytes("signed by the loaded key");
  EXPECT_EQ(Verify(CRYPTO_ID_RSA_SHA256, sealed, message, Sign(CRYPTO_ID_RSA_SHA256, loaded, message, &result)),
            ERR_OK);

  // The exportable pair goes to the other folder and comes back exportable.
  Bytes exportableIdBuffer(20);
  RtsByteString exportableId = Output(exportableIdBuffer);
  ASSERT_EQ(CryptoStorePrivateKey(pair_, &exportableId), ERR_OK);
  EXPECT_EQ(ModeOf(pki + "/own/key_exportable/" + Hex(Written(exportableId)) + ".key"), 0600u);
  RtsCryptoKey exportable{};
  ASSERT_EQ(CryptoLoadPrivateKey(exportableId, &exportable), ERR_OK);
  EXPECT_EQ(Export(exportable, 0, 1), ReadHostFile(Work() + "/priv.der"));

  // Deleting, and the identifiers that find nothing.
  EXPECT_EQ(CryptoDeletePrivateKey(id), ERR_OK);
  EXPECT_FALSE(std::filesystem::exists(file));
  RtsCryptoKey none{};
  EXPECT_EQ(CryptoLoadPrivateKey(id, &none), ERR_NO_OBJECT);
  EXPECT_EQ(CryptoDeletePrivateKey(id), ERR_NO_OBJECT);
  Bytes long64(64, 0xab), long63(63, 0xab);
  WriteHostFile(pki + "/own/key/" + Hex(long63) + ".key", ReadHostFile(Work() + "/priv.der"));
  WriteHostFile(pki + "/own/key/" + Hex(long64) + ".key", ReadHostFile(Work() + "/priv.der"));
  EXPECT_EQ(CryptoLoadPrivateKey(Input(long64), &none), ERR_NO_OBJECT) << "64 bytes are too long";
  EXPECT_EQ(CryptoDeletePrivateKey(Input(long64)), ERR_NO_OBJECT);
  ASSERT_EQ(CryptoLoadPrivateKey(Input(long63), &none), ERR_OK) << "63 bytes are not";
  EXPECT_EQ(CryptoKeyExit(&none), ERR_OK);
  // An empty file counts as missing; a damaged one does not load.
  Bytes emptyId(20, 0x11), damagedId(20, 0x22);
  WriteHostFile(pki + "/own/key/" + Hex(emptyId) + ".key", {});
  WriteHostFile(pki + "/own/key/" + Hex(damagedId) + ".key", Pattern(50, 1));
  EXPECT_EQ(CryptoLoadPrivateKey(Input(emptyId), &none), ERR_NO_OBJECT);
  EXPECT_EQ(CryptoLoadPrivateKey(Input(damagedId), &none), ERR_FAILED);

  // Only key pairs are stored; a failed store leaves no identifier.
  RtsCryptoKey publicOnly = Import(sealedPublic, 0, 0);
  Bytes failedBuffer(20);
  RtsByteString failed = Output(failedBuffer);
  EXPECT_EQ(CryptoStorePrivateKey(publicOnly, &failed), ERR_UNAVAILABLE);
  EXPECT_EQ(failed.pByData, nullptr);
  EXPECT_EQ(failed.ulCapacity, 0u);
  Bytes shortBuffer(19);
  RtsByteString shortId = Output(shortBuffer);
  EXPECT_EQ(CryptoStorePrivateKey(sealed, &shortId), ERR_PARAMETER);
  for (RtsCryptoKey* key : {&sealed, &loaded, &exportable, &publicOnly}) CryptoKeyExit(key);
}

// An X25519 pair is stored in PKCS #8, which openssl reads.
TEST_F(CryptoKeys, AnX25519KeyIsStoredInPkcs8) {
  RtsCryptoKey key{};
  ASSERT_EQ(CryptoGenerateAsymmetricKeyPair(Algorithm(CRYPTO_ID_X25519), 0, &key, 1), ERR_OK);
  Bytes idBuffer(20);
  RtsByteString id = Output(idBuffer);
  ASSERT_EQ(CryptoStorePrivateKey(key, &id), ERR_OK);
  const std::string file = device_.host("NAND/.pki/own/key_exportable/" + Hex(Written(id)) + ".key");
  const ToolRun text = OpenSSLCommand(Work(), {"pkey", "-inform", "DER", "-in", file, "-noout", "-text"});
  ASSERT_EQ(text.status, 0);
  EXPECT_NE(ToText(text.out).find("X25519 Private-Key"), std::string::npos);
  EXPECT_EQ(ReadHostFile(file), Export(key, 0, 1));
  CryptoKeyExit(&key);
}

// One task encrypts 10,000 times with a copy of a key record while another
// exits another copy: every call either works or finds the key unknown (2),
// never a freed key, and once unknown it stays unknown.
TEST_F(CryptoKeys, KeyExitRacingUse) {
  RtsCryptoKey user = pair_, exiter = pair_;
  constexpr int kEncryptions = 10000;
  std::vector<RTS_RESULT> results(kEncryptions, ERR_FAILED);
  std::atomic<int> done{0};
  std::thread encrypting([&] {
    Bytes data = Pattern(64, 1), out(256);
    for (int i = 0; i < kEncryptions; i++) {
      RtsByteString in = Input(data), o = Output(out);
      results[static_cast<size_t>(i)] = CryptoAsymmetricEncrypt(Algorithm(CRYPTO_ID_RSA_OAEP), &in, user, &o);
      done.store(i + 1);
    }
  });
  ASSERT_TRUE(Eventually([&] { return done.load() >= 100; }));
  EXPECT_EQ(CryptoKeyExit(&exiter), ERR_OK);
  encrypting.join();
  bool unknown = false;
  int worked = 0;
  for (int i = 0; i < kEncryptions; i++) {
    const RTS_RESULT r = results[static_cast<size_t>(i)];
    ASSERT_TRUE(r == ERR_OK || r == ERR_PARAMETER) << i << ": " << r;
    if (r == ERR_PARAMETER) unknown = true;
    else ASSERT_FALSE(unknown) << "call " << i << " worked after the key was gone";
    if (r == ERR_OK) worked++;
  }
  EXPECT_GE(worked, 100) << "the exit came while the key was in use";
  RecordProperty("calls_before_the_exit", worked);
  Bytes data = Pattern(64, 1), out(256);
  RtsByteString in = Input(data), o = Output(out);
  EXPECT_EQ(CryptoAsymmetricEncrypt(Algorithm(CRYPTO_ID_RSA_OAEP), &in, user, &o), ERR_PARAMETER);
  pair_ = {};
}

}  // namespace
