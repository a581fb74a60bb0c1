// No secret reaches a log: after deriving, encrypting, signing and agreeing
// with known secrets, failures among them, the console, the log files and
// the shared-memory log hold none of the secret bytes, neither as they are
// nor as hexadecimal text.
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "CmpOpenSSLInternal.h"
#include "CryptoTestSupport.h"
#include "SysOut.h"
#include "SysShm.h"

namespace {

using CryptoSecrets = DeviceTest;

// An empty needle is found at the start of any non-empty haystack, so a secret that came out empty
// would fail the test instead of passing unnoticed.
bool Contains(const std::string& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

std::string Upper(std::string s) {
  // toupper is undefined for negative values other than EOF, hence the detour through unsigned
  // char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Every file the runtime wrote on its drive but the key store, which holds
// keys by design.
std::vector<std::pair<std::string, std::string>> DriveFiles(const std::string& drive) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(drive)) {
    const std::string path = e.path().string();
    if (!e.is_regular_file() || path.find("/.pki/") != std::string::npos) continue;
    files.emplace_back(path, ToText(ReadHostFile(path)));
  }
  return files;
}

// The list of secrets grows while the runtime works: known inputs first, then each output once its
// call has succeeded. The logs are searched only after the runtime's scope has closed, so entries
// written during shutdown count too.
TEST_F(CryptoSecrets, NoLogHoldsASecret) {
  // The process id keeps test processes running in parallel from sharing one log segment.
  const std::string scope = "secrets" + std::to_string(getpid());
  setenv("VALDRIN_SHM_SCOPE", scope.c_str(), 1);
  const std::string segment = "/dev/shm/valdrin." + scope + "-" SYSSHM_LOG_SEGMENT;
  // Both filters have all bits set, so that no class of entry is masked out; a narrower filter
  // could hide the very entry the test looks for.
  device_.writeConfig(
      "[SysFile]\nFilePath=/NAND/\n\n"
      "[CmpLog]\nLogger.0.Name=PlcLog\nLogger.0.Type=0x2504\nLogger.0.Filter=0xFFFFFFFF\n"
      "Logger.0.Backend.0.ClassId=0x0000010B\nLogger.0.Backend.1.ClassId=0x00000104\n"
      "Logger.0.Backend.2.ClassId=0x00000110\nCmpOpenSSL.Filter=0xFFFFFFFF\n");

  // Four escaped bytes and twelve letters make the 16 bytes AES-128 needs. The IV is not secret
  // and stays off the list below.
  Bytes aesKey = ToBytes("\x5c\x9e\x13\x77secretAESkey"), iv = Pattern(16, 1);
  Bytes hmacKey = ToBytes("hmac secret key 0815"), password = ToBytes("Tr0ub4dor&3 secret password");
  Bytes prfSecret = ToBytes("master secret of the session"), plaintext = ToBytes("The quick secret plaintext 4711");
  std::vector<std::pair<std::string, Bytes>> secrets = {{"AES key", aesKey},
                                                        {"HMAC key", hmacKey},
                                                        {"password", password},
                                                        {"PRF secret", prfSecret},
                                                        {"plaintext", plaintext}};

  // Capturing starts ahead of the refused call below, whose early entry would otherwise escape the
  // search.
  testing::internal::CaptureStdout();
  {
    CryptoGenerateRandomNumber(0, nullptr);  // refused before any runtime: logged early
    CMTestRuntime rt({CRYPTO_TEST_ROWS, CMP_ROW(SysOut), CMP_ROW(SysShm)}, TestDevice::kConfigFile, 0);
    ASSERT_EQ(rt.result(), ERR_OK);
    ASSERT_EQ(CmpOpenSSLGetState(), OPENSSL_STATE_RUNNING);

    // Symmetric: encrypt, then decrypt with a wrong key and a wrong IV.
    Bytes cipher(48), back(48), wrongKey = Pattern(16, 2);
    RtsByteString in = Input(plaintext), ivs = Input(iv), out = Output(cipher);
    ASSERT_EQ(CryptoSymmetricEncrypt(Algorithm(CRYPTO_ID_AES_128_CBC), &in, SymmetricKey(aesKey), &ivs, 1, &out),
              ERR_OK);
    RtsByteString cin = Input(cipher), bout = Output(back);
    // Only the bytes really written may be decrypted: the 31-byte plaintext pads to 32, while the
    // buffer holds 48.
    cin.ulLength = out.ulLength;
    // The result is left open, because a wrong key usually spoils the CBC padding but can by
    // chance leave it valid. What counts is what the attempt logs.
    CryptoSymmetricDecrypt(Algorithm(CRYPTO_ID_AES_128_CBC), &cin, SymmetricKey(wrongKey), &ivs, 1, &bout);
    // 15 bytes, one short of an AES-128 key.
    Bytes shortKey(aesKey.begin(), aesKey.end() - 1);
    CryptoSymmetricEncrypt(Algorithm(CRYPTO_ID_AES_128_CBC), &in, SymmetricKey(shortKey), &ivs, 1, &out);

    // MACs, one that does not verify.
    Bytes mac(32), bad(32, 0);
    // 32 zero bytes have the right length for HMAC-SHA256, so the refusal comes from the value and
    // not from the size.
    RtsByteString m = Output(mac), badMac = Input(bad);
    ASSERT_EQ(CryptoHMACSign(Algorithm(CRYPTO_ID_HMAC_SHA256), &in, SymmetricKey(hmacKey), &m), ERR_OK);
    EXPECT_EQ(CryptoHMACVerify(Algorithm(CRYPTO_ID_HMAC_SHA256), &in, SymmetricKey(hmacKey), &badMac),
              ERR_SIGNATURE_MISMATCH);
    secrets.emplace_back("MAC", Written(m));

    // Derivations, and one that fails.
    Bytes derived(32), prf(48), salt = ToBytes("salt of it");
    RtsByteString pw = Input(password), s = Input(salt), d = Output(derived), key = Input(prfSecret), p = Output(prf);
    // scrypt demands a cost that is a power of two: 4096 is 2 to the 12th, 1000 is not, so the
    // second set makes the derivation fail with the real password in hand.
    CRYPTO_SCRYPT_PARAMETER parameter{4096, 8, 1}, broken{1000, 8, 1};
    ASSERT_EQ(CryptoDeriveKey(Algorithm(CRYPTO_ID_SCRYPT), &pw, &s, &parameter, &d), ERR_OK);
    secrets.emplace_back("derived key", Written(d));
    Bytes lost(32);
    RtsByteString l = Output(lost);
    EXPECT_EQ(CryptoDeriveKey(Algorithm(CRYPTO_ID_SCRYPT), &pw, &s, &broken, &l), ERR_FAILED);
    ASSERT_EQ(CryptoDeriveKey(Algorithm(CRYPTO_ID_P_SHA256), &key, &s, nullptr, &p), ERR_OK);
    secrets.emplace_back("PRF output", Written(p));

    // RSA: a private key, a signature, a block that does not decrypt, the key
    // store, a key that does not import.
    RtsCryptoKey pair{};
    ASSERT_EQ(CryptoGenerateAsymmetricKeyPair(Algorithm(CRYPTO_ID_RSA_SHA256), 2048, &pair, 1), ERR_OK);
    Bytes der(4096);
    RtsByteString privateDer = Output(der);
    ASSERT_EQ(CryptoExportAsymmetricKey(pair, 0, 1, &privateDer), ERR_OK);
    // A slice of 48 bytes also catches a log that holds just part of the key. The 2048-bit modulus
    // takes 256 bytes near the start of the DER, so offset 300 lies past this public part.
    secrets.emplace_back("private exponent", Bytes(der.begin() + 300, der.begin() + 348));
    Bytes signature(256), encrypted(256), decrypted(256), garbage = Pattern(256, 9);
    RtsByteString sig = Output(signature), enc = Output(encrypted), dec = Output(decrypted), g = Input(garbage);
    ASSERT_EQ(CryptoSignatureGenerate(Algorithm(CRYPTO_ID_RSA_SHA256), &in, pair, &sig), ERR_OK);
    ASSERT_EQ(CryptoAsymmetricEncrypt(Algorithm(CRYPTO_ID_RSA_OAEP), &in, pair, &enc), ERR_OK);
    CryptoAsymmetricDecrypt(Algorithm(CRYPTO_ID_RSA_OAEP), &g, pair, &dec);
    Bytes idBuffer(20);
    RtsByteString id = Output(idBuffer);
    // The key store now holds this private key on the drive, which is why DriveFiles leaves out
    // "/.pki/".
    ASSERT_EQ(CryptoStorePrivateKey(pair, &id), ERR_OK);
    RtsCryptoKey loaded{};
    ASSERT_EQ(CryptoLoadPrivateKey(id, &loaded), ERR_OK);
    // With its last ten bytes gone, the DER is shorter than its outer length field says, so the
    // import fails on data that still contains most of the private key.
    Bytes damaged(der.begin(), der.begin() + privateDer.ulLength - 10);
    RtsCryptoKey none{};
    EXPECT_EQ(CryptoImportAsymmetricKey(Input(damaged), 0, 1, &none), ERR_FAILED);

    // X25519 with a known private key.
    Bytes ownRaw = Pattern(32, 11), peerRaw = Pattern(32, 12), shared(32);
    RtsCryptoKey own{}, peer{};
    ASSERT_EQ(CryptoImportRawAsymmetricKey(Algorithm(CRYPTO_ID_X25519), Input(ownRaw), 1, &own), ERR_OK);
    ASSERT_EQ(CryptoImportRawAsymmetricKey(Algorithm(CRYPTO_ID_X25519), Input(peerRaw), 0, &peer), ERR_OK);
    RtsByteString sh = Output(shared);
    ASSERT_EQ(CryptoKeyAgreement(Algorithm(CRYPTO_ID_X25519), own, peer, &sh), ERR_OK);
    // The peer's bytes are imported as a public key, so only our own raw key and the agreed secret
    // join the list.
    secrets.emplace_back("X25519 private key", ownRaw);
    secrets.emplace_back("shared secret", Written(sh));

    // BIO_free accepts null, so a failed open needs no check.
    BIO_free(BIO_new_sysfile("/NAND/none.key", AM_READ));
    rt.cycle(5);
    // Guards against an empty success: with hardly anything logged, finding no secret would prove
    // nothing.
    ASSERT_GT(CMTestLogEntries().size(), 10u);
  }
  const std::string console = testing::internal::GetCapturedStdout();
  const std::string shm = ToText(ReadHostFile(segment));
  std::vector<std::pair<std::string, std::string>> sources = DriveFiles(device_.host("NAND"));
  // Must come before the console and the shared-memory log are appended, or the list could never
  // be empty here.
  ASSERT_FALSE(sources.empty()) << "the log file";
  sources.emplace_back("console", console);
  sources.emplace_back("shared-memory log", shm);
  EXPECT_FALSE(console.empty());
  EXPECT_FALSE(shm.empty());
  for (const auto& [what, secret] : secrets) {
    for (const auto& [where, text] : sources) {
      SCOPED_TRACE(what + " in " + where);
      EXPECT_FALSE(Contains(text, secret));
      EXPECT_FALSE(Contains(text, ToBytes(Hex(secret))));
      // Hexadecimal text is searched in both cases: the AES key could show up starting "5c9e" or
      // "5C9E".
      EXPECT_FALSE(Contains(text, ToBytes(Upper(Hex(secret)))));
    }
  }
  // The segment outlives the runtime, which let it be read above, so the test removes it itself.
  // shm_unlink takes the name without the /dev/shm directory.
  shm_unlink(("/valdrin." + scope + "-" SYSSHM_LOG_SEGMENT).c_str());
  unsetenv("VALDRIN_SHM_SCOPE");
}

}  // namespace
