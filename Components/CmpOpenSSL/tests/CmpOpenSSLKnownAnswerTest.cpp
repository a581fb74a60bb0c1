// Known answers of the crypto API against tools nobody here wrote: hashes and
// HMACs against Python's hashlib and hmac, the ciphers against `openssl enc`,
// scrypt against hashlib.scrypt and RFC 7914, P_hash against RFC 5246's
// definition written in Python, X25519 against RFC 7748; and the algorithm
// table as callers walk it.
#include <string.h>

#include "CryptoTestSupport.h"

namespace {

using CryptoKnownAnswers = CryptoTest;

struct DigestRow {
  RTS_UI32 hashId, hmacId;
  const char* name;  // hashlib's
  RTS_UI32 size;
};
const DigestRow kDigests[] = {
    {CRYPTO_ID_MD5, CRYPTO_ID_HMAC_MD5, "md5", 16},          {CRYPTO_ID_SHA1, CRYPTO_ID_HMAC_SHA1, "sha1", 20},
    {CRYPTO_ID_SHA224, CRYPTO_ID_HMAC_SHA224, "sha224", 28}, {CRYPTO_ID_SHA256, CRYPTO_ID_HMAC_SHA256, "sha256", 32},
    {CRYPTO_ID_SHA384, CRYPTO_ID_HMAC_SHA384, "sha384", 48}, {CRYPTO_ID_SHA512, CRYPTO_ID_HMAC_SHA512, "sha512", 64},
};

Bytes Hash(RTS_UI32 id, Bytes data, RTS_RESULT* pResult) {
  Bytes out(64);
  RtsByteString in = Input(data), hash = Output(out);
  *pResult = CryptoGenerateHash(Algorithm(id), &in, &hash);
  return Written(hash);
}

Bytes Hmac(RTS_UI32 id, Bytes data, Bytes key, RTS_RESULT* pResult) {
  Bytes out(64);
  RtsByteString in = Input(data), mac = Output(out);
  *pResult = CryptoHMACSign(Algorithm(id), &in, SymmetricKey(key), &mac);
  return Written(mac);
}

// Empty data is refused, as written; every other size (the last byte of one
// padding block, the first of two, a whole block, 1 MiB) is the digest and
// the MAC Python computes, with a key shorter and one longer than a block.
TEST_F(CryptoKnownAnswers, HashesAndHmacsAreWhatHashlibAndHmacCompute) {
  const Bytes keys[] = {Pattern(20, 7), Pattern(131, 8)};
  PythonVectors python(Work());
  struct Computed {
    std::string what, ours;
    size_t answer;
  };
  std::vector<Computed> computed;
  for (const DigestRow& row : kDigests) {
    for (size_t size : {size_t{0}, size_t{55}, size_t{56}, size_t{64}, size_t{1} << 20}) {
      const std::string what = std::string(row.name) + " of " + std::to_string(size) + " bytes";
      SCOPED_TRACE(what);
      const Bytes data = Pattern(size, static_cast<RTS_UI32>(size));
      RTS_RESULT result = ERR_FAILED;
      const Bytes digest = Hash(row.hashId, data, &result);
      if (size == 0) {
        EXPECT_EQ(result, ERR_PARAMETER);
        EXPECT_EQ(Hmac(row.hmacId, data, keys[0], &result), Bytes());
        EXPECT_EQ(result, ERR_PARAMETER);
        continue;
      }
      ASSERT_EQ(result, ERR_OK);
      EXPECT_EQ(digest.size(), row.size);
      const size_t dataAnswer = python.add({"hash", row.name}, data);
      computed.push_back({what, Hex(digest), dataAnswer});
      for (const Bytes& key : keys) {
        const Bytes mac = Hmac(row.hmacId, data, key, &result);
        ASSERT_EQ(result, ERR_OK);
        computed.push_back({"HMAC-" + what + " key " + std::to_string(key.size()), Hex(mac),
                            python.add({"hmac", row.name, Hex(key)}, data)});
      }
    }
  }
  const std::vector<std::string> answers = python.answers();
  for (const Computed& c : computed) EXPECT_EQ(c.ours, answers[c.answer]) << c.what;
}

// A MAC is accepted exactly: any differing byte, a shorter MAC and a
// computation that cannot run give 30 or 2; the MAC may be longer than the
// digest (its first digest-size bytes count).
TEST_F(CryptoKnownAnswers, HmacVerificationAcceptsOnlyTheExactMac) {
  Bytes data = ToBytes("the controller's backup"), key = Pattern(32, 3);
  RTS_RESULT result = ERR_FAILED;
  const Bytes mac = Hmac(CRYPTO_ID_HMAC_SHA256, data, key, &result);
  ASSERT_EQ(result, ERR_OK);
  RTS_HANDLE h = Algorithm(CRYPTO_ID_HMAC_SHA256);
  struct Case {
    const char* what;
    Bytes given;
    RTS_RESULT expected;
  } cases[] = {
      {"the MAC", mac, ERR_OK},
      {"last byte differs",
       [&] {
         Bytes m = mac;
         m.back() ^= 1;
         return m;
       }(),
       ERR_SIGNATURE_MISMATCH},
      {"first byte differs",
       [&] {
         Bytes m = mac;
         m[0] ^= 0x80;
         return m;
       }(),
       ERR_SIGNATURE_MISMATCH},
      {"longer, same start",
       [&] {
         Bytes m = mac;
         m.push_back(0);
         return m;
       }(),
       ERR_OK},
      {"one byte short", Bytes(mac.begin(), mac.end() - 1), ERR_PARAMETER},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    RtsByteString in = Input(data), given = Input(c.given);
    EXPECT_EQ(CryptoHMACVerify(h, &in, SymmetricKey(key), &given), c.expected);
  }
  // The MAC of another digest row does not verify, nor one under another key.
  RtsByteString in = Input(data);
  Bytes sameMac = mac, otherKey = Pattern(32, 4);
  RtsByteString given = Input(sameMac);
  EXPECT_EQ(CryptoHMACVerify(h, &in, SymmetricKey(otherKey), &given), ERR_SIGNATURE_MISMATCH);
  EXPECT_EQ(CryptoHMACVerify(Algorithm(CRYPTO_ID_SHA256), &in, SymmetricKey(key), &given), ERR_INVALID_HANDLE);
}

struct CipherCase {
  RTS_UI32 id;
  const char* command;  // the openssl enc cipher
  size_t size;
  RTS_UI32 padding;
  size_t expectedSize;  // 0: the encryption fails (data not whole blocks without padding)
};

ToolRun OpensslEnc(const std::string& work, const CipherCase& c, const Bytes& key, const Bytes& iv, const Bytes& in,
                   bool decrypt) {
  std::vector<std::string> args = {"enc", std::string("-") + c.command, "-K", Hex(key), "-iv", Hex(iv)};
  if (decrypt) args.push_back("-d");
  if (!c.padding) args.push_back("-nopad");
  if (c.id == CRYPTO_ID_DES_CBC) args.insert(args.end(), {"-provider", "legacy", "-provider", "default"});
  return OpenSSLCommand(work, args, in);
}

RTS_UI32 KeySize(RTS_UI32 id) {
  return id == CRYPTO_ID_DES_CBC ? 8 : (id == CRYPTO_ID_AES_256_CBC || id == CRYPTO_ID_AES_256_CTR ? 32 : 16);
}

// Each cipher, with and without padding, over the sizes of a block, of a
// block and a piece, and of 17 bytes: what openssl enc makes of the same
// key, IV and data, and back again both ways.
TEST_F(CryptoKnownAnswers, CiphersAreWhatOpensslEncMakes) {
  const CipherCase cases[] = {
      {CRYPTO_ID_AES_128_CBC, "aes-128-cbc", 16, 1, 32}, {CRYPTO_ID_AES_128_CBC, "aes-128-cbc", 16, 0, 16},
      {CRYPTO_ID_AES_128_CBC, "aes-128-cbc", 20, 1, 32}, {CRYPTO_ID_AES_128_CBC, "aes-128-cbc", 20, 0, 0},
      {CRYPTO_ID_AES_256_CBC, "aes-256-cbc", 16, 1, 32}, {CRYPTO_ID_AES_256_CBC, "aes-256-cbc", 17, 1, 32},
      {CRYPTO_ID_AES_256_CBC, "aes-256-cbc", 16, 0, 16}, {CRYPTO_ID_AES_128_CFB, "aes-128-cfb", 16, 1, 16},
      {CRYPTO_ID_AES_128_CFB, "aes-128-cfb", 17, 0, 17}, {CRYPTO_ID_AES_128_CFB, "aes-128-cfb", 20, 1, 20},
      {CRYPTO_ID_AES_128_CTR, "aes-128-ctr", 16, 0, 16}, {CRYPTO_ID_AES_128_CTR, "aes-128-ctr", 17, 1, 17},
      {CRYPTO_ID_AES_256_CTR, "aes-256-ctr", 20, 0, 20}, {CRYPTO_ID_AES_256_CTR, "aes-256-ctr", 17, 1, 17},
      {CRYPTO_ID_DES_CBC, "des-cbc", 16, 1, 24},         {CRYPTO_ID_DES_CBC, "des-cbc", 16, 0, 16},
      {CRYPTO_ID_DES_CBC, "des-cbc", 20, 1, 24},         {CRYPTO_ID_DES_CBC, "des-cbc", 17, 0, 0},
  };
  for (const CipherCase& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.size) + (c.padding ? " padded" : " unpadded"));
    RTS_HANDLE h = Algorithm(c.id);
    Bytes key = Pattern(KeySize(c.id), c.id), iv = Pattern(c.id == CRYPTO_ID_DES_CBC ? 8 : 16, c.id + 1);
    Bytes data = Pattern(c.size, static_cast<RTS_UI32>(c.size));
    RtsByteString in = Input(data), ivString = Input(iv), sizeOnly{0, 0, nullptr, 0};
    // The size a caller reserves, asked without a buffer.
    ASSERT_EQ(CryptoSymmetricEncrypt(h, &in, SymmetricKey(key), &ivString, c.padding, &sizeOnly), ERR_OK);
    Bytes out(sizeOnly.ulLength);
    RtsByteString encrypted = Output(out);
    const RTS_RESULT result = CryptoSymmetricEncrypt(h, &in, SymmetricKey(key), &ivString, c.padding, &encrypted);
    const ToolRun reference = OpensslEnc(Work(), c, key, iv, data, false);
    if (c.expectedSize == 0) {
      EXPECT_EQ(result, ERR_FAILED);
      EXPECT_EQ(encrypted.ulLength, 0u);
      EXPECT_EQ(out, Bytes(out.size(), 0)) << "a failed encryption leaves nothing";
      EXPECT_NE(reference.status, 0);
      continue;
    }
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(reference.status, 0);
    EXPECT_EQ(encrypted.ulLength, c.expectedSize);
    EXPECT_EQ(Hex(Written(encrypted)), Hex(reference.out));

    Bytes ciphertext = Written(encrypted), plain(ciphertext.size());
    RtsByteString cin = Input(ciphertext), decrypted = Output(plain);
    ASSERT_EQ(CryptoSymmetricDecrypt(h, &cin, SymmetricKey(key), &ivString, c.padding, &decrypted), ERR_OK);
    EXPECT_EQ(Written(decrypted), data);
    const ToolRun back = OpensslEnc(Work(), c, key, iv, ciphertext, true);
    ASSERT_EQ(back.status, 0);
    EXPECT_EQ(back.out, data);
  }
}

// The size cases of CBC and CTR and the argument checks of both directions.
TEST_F(CryptoKnownAnswers, CipherArgumentsAndSizes) {
  Bytes key16 = Pattern(16, 1), key15 = Pattern(15, 1), iv = Pattern(16, 2), iv8 = Pattern(8, 2);
  Bytes data17 = Pattern(17, 3), out(64);
  RTS_HANDLE cbc = Algorithm(CRYPTO_ID_AES_128_CBC), ctr = Algorithm(CRYPTO_ID_AES_128_CTR);
  RtsByteString in = Input(data17), ivString = Input(iv), result = Output(out);
  EXPECT_EQ(CryptoSymmetricDecrypt(cbc, &in, SymmetricKey(key16), &ivString, 1, &result), ERR_PARAMETER)
      << "17 bytes are no whole blocks";
  ASSERT_EQ(CryptoSymmetricDecrypt(ctr, &in, SymmetricKey(key16), &ivString, 1, &result), ERR_OK);
  EXPECT_EQ(result.ulLength, 17u);

  RtsByteString wrongIv = Input(iv8), small{0, 31, out.data(), 0};
  Bytes data16 = Pattern(16, 4);
  RtsByteString in16 = Input(data16);
  struct Case {
    const char* what;
    RTS_HANDLE h;
    RtsCryptoKey key;
    RtsByteString* iv;
    RtsByteString* out;
    RTS_RESULT expected;
  } cases[] = {
      {"a key of 15 bytes", cbc, SymmetricKey(key15), &ivString, &result, ERR_PARAMETER},
      {"an IV of 8 bytes", cbc, SymmetricKey(key16), &wrongIv, &result, ERR_PARAMETER},
      {"no IV", cbc, SymmetricKey(key16), nullptr, &result, ERR_PARAMETER},
      {"no output", cbc, SymmetricKey(key16), &ivString, nullptr, ERR_PARAMETER},
      {"no algorithm", RTS_INVALID_HANDLE, SymmetricKey(key16), &ivString, &result, ERR_PARAMETER},
      {"a hash row", Algorithm(CRYPTO_ID_SHA256), SymmetricKey(key16), &ivString, &result, ERR_INVALID_HANDLE},
      {"an output below the padded size", cbc, SymmetricKey(key16), &ivString, &small, ERR_FAILED},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CryptoSymmetricEncrypt(c.h, &in16, c.key, c.iv, 1, c.out), c.expected);
  }
  // A key record that names the key table is no cipher key.
  RtsCryptoKey tableKey{};
  tableKey.ulKeyType = CRYPTO_KEY_TYPE_KEY_ID;
  EXPECT_EQ(CryptoSymmetricEncrypt(cbc, &in16, tableKey, &ivString, 1, &result), ERR_PARAMETER);

  // A wrong key with padding fails at the final step and leaves nothing.
  Bytes plain = Pattern(32, 5), cipher(48), back(48);
  RtsByteString pin = Input(plain), cout = Output(cipher);
  ASSERT_EQ(CryptoSymmetricEncrypt(cbc, &pin, SymmetricKey(key16), &ivString, 1, &cout), ERR_OK);
  Bytes otherKey = Pattern(16, 99);
  RtsByteString cin = Input(cipher), bout = Output(back);
  cin.ulLength = cout.ulLength;
  const RTS_RESULT wrong = CryptoSymmetricDecrypt(cbc, &cin, SymmetricKey(otherKey), &ivString, 1, &bout);
  if (wrong != ERR_OK) {
    EXPECT_EQ(wrong, ERR_FAILED);
    EXPECT_EQ(bout.ulLength, 0u);
    EXPECT_EQ(back, Bytes(back.size(), 0));
  }

  // In place: the output over the input.
  Bytes inPlace = Pattern(32, 6);
  const Bytes original = inPlace;
  inPlace.resize(48);
  RtsByteString both{32, 48, inPlace.data(), 0};
  ASSERT_EQ(CryptoSymmetricEncrypt(cbc, &both, SymmetricKey(key16), &ivString, 1, &both), ERR_OK);
  EXPECT_EQ(both.ulLength, 48u);
  ASSERT_EQ(CryptoSymmetricDecrypt(cbc, &both, SymmetricKey(key16), &ivString, 1, &both), ERR_OK);
  EXPECT_EQ(Written(both), original);
}

Bytes Derive(RTS_UI32 id, Bytes key, Bytes salt, void* parameter, size_t length, RTS_RESULT* pResult) {
  Bytes out(length);
  RtsByteString k{static_cast<RTS_UI32>(key.size()), static_cast<RTS_UI32>(key.size()), key.data(), 0};
  RtsByteString s = Input(salt), o = Output(out);
  if (key.empty()) k.pByData = reinterpret_cast<RTS_UI8*>(&length);  // a data pointer with nothing behind it
  *pResult = CryptoDeriveKey(Algorithm(id), &k, &s, parameter, &o);
  return Written(o);
}

// scrypt with the parameters of the password hashes (N 4096) and of the
// backup (N 32768, beyond the library's default memory limit) against
// hashlib.scrypt, and RFC 7914's vectors that fit a test's memory.
TEST_F(CryptoKnownAnswers, ScryptIsWhatHashlibAndRfc7914Give) {
  struct Case {
    const char* what;
    std::string password, salt;
    CRYPTO_SCRYPT_PARAMETER parameter;
    size_t length;
    std::string rfc;  // RFC 7914's answer, or empty: hashlib's
  } cases[] = {
      {"password hash", "Tr0ub4dor&3", "0123456789abcdef", {4096, 8, 1}, 64, ""},
      {"backup", "backup password", "salt of the backup", {32768, 8, 1}, 32, ""},
      {"RFC 7914 vector 2",
       "password",
       "NaCl",
       {1024, 8, 16},
       64,
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb94a83"
       "ee6d8360cbdfa2cc0640"},
      {"RFC 7914 vector 3",
       "pleaseletmein",
       "SodiumChloride",
       {16384, 8, 1},
       64,
       "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d49705242a9af9e61e85dc0d651e"
       "40dfcf017b45575887"},
  };
  PythonVectors python(Work());
  std::vector<std::pair<std::string, size_t>> hashlibAnswers;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    RTS_RESULT result = ERR_FAILED;
    const Bytes derived =
        Derive(CRYPTO_ID_SCRYPT, ToBytes(c.password), ToBytes(c.salt), &c.parameter, c.length, &result);
    ASSERT_EQ(result, ERR_OK);
    if (!c.rfc.empty()) EXPECT_EQ(Hex(derived), c.rfc);
    else
      hashlibAnswers.emplace_back(
          Hex(derived), python.add({"scrypt", std::to_string(c.parameter.ulN), std::to_string(c.parameter.ulR),
                                    std::to_string(c.parameter.ulP), std::to_string(c.length), Hex(ToBytes(c.password)),
                                    Hex(ToBytes(c.salt))}));
  }
  const std::vector<std::string> answers = python.answers();
  for (const auto& [ours, answer] : hashlibAnswers) EXPECT_EQ(ours, answers[answer]);
  // RFC 7914's first vector has an empty salt, which the API refuses; a
  // parameter record is required; N must be a power of two.
  RTS_RESULT result = ERR_FAILED;
  CRYPTO_SCRYPT_PARAMETER first{16, 1, 1}, notPowerOfTwo{1000, 8, 1};
  EXPECT_EQ(Derive(CRYPTO_ID_SCRYPT, {}, {}, &first, 64, &result), Bytes());
  EXPECT_EQ(result, ERR_PARAMETER);
  Derive(CRYPTO_ID_SCRYPT, ToBytes("p"), ToBytes("s"), nullptr, 64, &result);
  EXPECT_EQ(result, ERR_PARAMETER);
  const Bytes cleared = Derive(CRYPTO_ID_SCRYPT, ToBytes("p"), ToBytes("s"), &notPowerOfTwo, 64, &result);
  EXPECT_EQ(result, ERR_FAILED);
  EXPECT_TRUE(cleared.empty());
  // An empty password is a password.
  CRYPTO_SCRYPT_PARAMETER small{16, 1, 1};
  Derive(CRYPTO_ID_SCRYPT, {}, ToBytes("salt"), &small, 16, &result);
  EXPECT_EQ(result, ERR_OK);
}

// P_SHA1 and P_SHA256 against RFC 5246's P_hash in Python, over lengths of
// less than, exactly and several digests, with a label in the seed; and the
// published TLS 1.2 PRF vector of SHA-256.
TEST_F(CryptoKnownAnswers, PHashIsRfc5246sPHash) {
  PythonVectors python(Work());
  std::vector<std::pair<std::string, size_t>> computed;
  for (RTS_UI32 id : {CRYPTO_ID_P_SHA1, CRYPTO_ID_P_SHA256}) {
    for (size_t length : {size_t{13}, size_t{20}, size_t{32}, size_t{100}, size_t{48}}) {
      SCOPED_TRACE(std::to_string(id) + ": " + std::to_string(length));
      const Bytes secret = Pattern(48, static_cast<RTS_UI32>(length)), seed = Pattern(77, id);
      RTS_RESULT result = ERR_FAILED;
      const Bytes derived = Derive(id, secret, seed, nullptr, length, &result);
      ASSERT_EQ(result, ERR_OK);
      computed.emplace_back(Hex(derived), python.add({"phash", id == CRYPTO_ID_P_SHA1 ? "sha1" : "sha256",
                                                      std::to_string(length), Hex(secret), Hex(seed)}));
    }
  }
  const std::vector<std::string> answers = python.answers();
  for (const auto& [ours, answer] : computed) EXPECT_EQ(ours, answers[answer]);
  Bytes seed = ToBytes("test label"), random = FromHex("a0ba9f936cda311827a6f796ffd5198c");
  seed.insert(seed.end(), random.begin(), random.end());
  RTS_RESULT result = ERR_FAILED;
  EXPECT_EQ(Hex(Derive(CRYPTO_ID_P_SHA256, FromHex("9bbe436ba940f017b17652849a71db35"), seed, nullptr, 100, &result)),
            "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14baf9af0fa022f707"
            "7def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff70187347b66");
  // The output's capacity is what is derived; a used output or none at all
  // is refused, as is a row that derives nothing.
  Bytes out(16), key = ToBytes("k"), salt = ToBytes("s");
  RtsByteString k = Input(key), s = Input(salt), used{1, 16, out.data(), 0}, noData{0, 16, nullptr, 0};
  EXPECT_EQ(CryptoDeriveKey(Algorithm(CRYPTO_ID_P_SHA1), &k, &s, nullptr, &used), ERR_PARAMETER);
  EXPECT_EQ(CryptoDeriveKey(Algorithm(CRYPTO_ID_P_SHA1), &k, &s, nullptr, &noData), ERR_PARAMETER);
  RtsByteString o = Output(out);
  EXPECT_EQ(CryptoDeriveKey(Algorithm(CRYPTO_ID_SHA1), &k, &s, nullptr, &o), ERR_INVALID_HANDLE);
}

RtsCryptoKey RawKey(const std::string& hex, RTS_UI8 bPrivate) {
  Bytes raw = FromHex(hex);
  RtsCryptoKey key{};
  EXPECT_EQ(CryptoImportRawAsymmetricKey(Algorithm(CRYPTO_ID_X25519), Input(raw), bPrivate, &key), ERR_OK);
  return key;
}

Bytes Agree(const RtsCryptoKey& own, const RtsCryptoKey& peer, RTS_RESULT* pResult) {
  Bytes out(32);
  RtsByteString secret = Output(out);
  *pResult = CryptoKeyAgreement(Algorithm(CRYPTO_ID_X25519), own, peer, &secret);
  return Written(secret);
}

// RFC 7748: the scalar multiplication vector of section 5.2 and the
// Diffie-Hellman exchange of section 6.1, both ways, with the public keys
// derived from the private ones; generated pairs agree with each other.
TEST_F(CryptoKnownAnswers, X25519IsRfc7748) {
  RTS_RESULT result = ERR_FAILED;
  EXPECT_EQ(Hex(Agree(RawKey("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4", 1),
                      RawKey("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c", 0), &result)),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  EXPECT_EQ(result, ERR_OK);

  RtsCryptoKey alice = RawKey("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a", 1);
  RtsCryptoKey bob = RawKey("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb", 1);
  auto publicOf = [](const RtsCryptoKey& key) {
    Bytes out(32);
    RtsByteString raw = Output(out);
    EXPECT_EQ(CryptoExportRawAsymmetricKey(key, 0, &raw), ERR_OK);
    return Hex(Written(raw));
  };
  EXPECT_EQ(publicOf(alice), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(publicOf(bob), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(Hex(Agree(alice, RawKey(publicOf(bob), 0), &result)), shared);
  EXPECT_EQ(Hex(Agree(bob, RawKey(publicOf(alice), 0), &result)), shared);

  // The output: the size without buffer, then exactly an empty buffer of
  // room enough.
  Bytes out(31);
  RtsByteString sizeOnly{0, 0, nullptr, 0}, tooSmall = Output(out), used{1, 32, out.data(), 0};
  RTS_HANDLE h = Algorithm(CRYPTO_ID_X25519);
  EXPECT_EQ(CryptoKeyAgreement(h, alice, bob, &sizeOnly), ERR_OK);
  EXPECT_EQ(sizeOnly.ulLength, 32u);
  EXPECT_EQ(CryptoKeyAgreement(h, alice, bob, &tooSmall), ERR_FORMAT);
  EXPECT_EQ(CryptoKeyAgreement(h, alice, bob, &used), ERR_FORMAT);
  EXPECT_EQ(CryptoKeyAgreement(Algorithm(CRYPTO_ID_SHA256), alice, bob, &sizeOnly), ERR_INVALID_HANDLE);
  RtsCryptoKey unknown{};
  unknown.ulKeyType = CRYPTO_KEY_TYPE_KEY_ID;
  unknown.key.ulKeyId = 0xFFFFFFFFu;
  EXPECT_EQ(CryptoKeyAgreement(h, alice, unknown, &sizeOnly), ERR_PARAMETER);
  // Raw keys are X25519's alone.
  Bytes raw = Pattern(32, 1);
  RtsCryptoKey rsa{};
  EXPECT_EQ(CryptoImportRawAsymmetricKey(Algorithm(CRYPTO_ID_RSA_OAEP), Input(raw), 1, &rsa), ERR_UNAVAILABLE);
  EXPECT_EQ(CryptoImportRawAsymmetricKey(Algorithm(CRYPTO_ID_SHA1), Input(raw), 1, &rsa), ERR_INVALID_HANDLE);

  RtsCryptoKey one{}, two{};
  ASSERT_EQ(CryptoGenerateAsymmetricKeyPair(h, 0, &one, 1), ERR_OK);
  ASSERT_EQ(CryptoGenerateAsymmetricKeyPair(h, 0, &two, 0), ERR_OK);
  const Bytes a = Agree(one, two, &result), b = Agree(two, one, &result);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a, b);
  for (RtsCryptoKey* key : {&alice, &bob, &one, &two}) EXPECT_EQ(CryptoKeyExit(key), ERR_OK);
}

// The table as callers walk it: every row by its id with its kind and name,
// each kind in table order, and the ends of a walk.
TEST_F(CryptoKnownAnswers, TheAlgorithmTable) {
  struct Row {
    RTS_UI32 id, kind;
    const char* name;
  } rows[] = {
      {0x1001, 0x1000, "AES-128-CBC"},     {0x1002, 0x1000, "AES-128-CFB"}, {0x1003, 0x1000, "AES-256-CBC"},
      {0x1004, 0x1000, "DES-CBC"},         {0x2001, 0x2000, "RSA"},         {0x2002, 0x2000, "RSA-OAEP"},
      {0x2003, 0x2000, "RSA-PKCS1-V15"},   {0x3001, 0x3000, "MD5"},         {0x3002, 0x3000, "SHA1"},
      {0x3003, 0x3000, "SHA224"},          {0x3004, 0x3000, "SHA256"},      {0x3005, 0x3000, "SHA384"},
      {0x3006, 0x3000, "SHA512"},          {0x4001, 0x4000, "MD5"},         {0x4002, 0x4000, "SHA1"},
      {0x4003, 0x4000, "SHA224"},          {0x4004, 0x4000, "SHA256"},      {0x4005, 0x4000, "SHA384"},
      {0x4006, 0x4000, "SHA512"},          {0x5001, 0x5000, "RSA-SHA1"},    {0x5002, 0x5000, "RSA-SHA256"},
      {0x1005, 0x1000, "AES-256-CTR"},     {0x5005, 0x5000, "RSA-SHA256"},  {0x6001, 0x6000, "P_SHA1"},
      {0x6002, 0x6000, "P_SHA256"},        {0x6003, 0x6000, "Scrypt"},      {0x7001, 0x7000, ""},
      {0x2004, 0x2000, "RSA-OAEP-SHA256"}, {0x1006, 0x1000, "AES-128-CTR"},
  };
  static_assert(sizeof rows / sizeof rows[0] == CRYPTO_ALGORITHM_COUNT);
  // All rows in order through kind 0.
  RTS_RESULT result = ERR_FAILED;
  char name[32];
  RTS_UI32 id = 0;
  RTS_HANDLE h = CryptoGetFirstAlgorithm(0, name, sizeof name, &id, &result);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(h, Algorithm(row.id));
    EXPECT_EQ(id, row.id);
    EXPECT_STREQ(name, row.name);
    h = CryptoGetNextAlgorithm(h, 0, name, sizeof name, &id, &result);
  }
  EXPECT_EQ(h, RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_INVALID_HANDLE);

  // The hashes, then the end.
  std::vector<std::string> hashes;
  for (h = CryptoGetFirstAlgorithm(CRYPTO_KIND_HASH, name, sizeof name, &id, &result); h != RTS_INVALID_HANDLE;
       h = CryptoGetNextAlgorithm(h, CRYPTO_KIND_HASH, name, sizeof name, &id, &result))
    hashes.push_back(name);
  EXPECT_EQ(hashes, (std::vector<std::string>{"MD5", "SHA1", "SHA224", "SHA256", "SHA384", "SHA512"}));
  EXPECT_EQ(result, ERR_INVALID_HANDLE);

  EXPECT_EQ(CryptoGetAlgorithmById(0x1234, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_OK);
  EXPECT_EQ(CryptoGetFirstAlgorithm(0x8000, nullptr, 0, nullptr, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_OK);
  // A handle of another kind, inside a row or outside the table.
  RTS_HANDLE sha1 = Algorithm(CRYPTO_ID_SHA1);
  EXPECT_EQ(CryptoGetNextAlgorithm(sha1, CRYPTO_KIND_HMAC, name, sizeof name, &id, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_INVALID_HANDLE);
  EXPECT_EQ(CryptoGetNextAlgorithm(static_cast<char*>(sha1) + 4, 0, name, sizeof name, &id, &result),
            RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_INVALID_HANDLE);
  EXPECT_EQ(CryptoGetNextAlgorithm(&result, 0, name, sizeof name, &id, &result), RTS_INVALID_HANDLE);
  // A short name buffer gets the first bytes, as strncpy copies them.
  memset(name, 'x', sizeof name);
  CryptoGetFirstAlgorithm(CRYPTO_KIND_SYMMETRIC, name, 3, &id, &result);
  EXPECT_EQ(std::string(name, 4), "AESx");
}

}  // namespace
