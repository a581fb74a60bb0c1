// The crypto API against the library it wraps, doing the same work in the
// same run: scrypt (N 4096, r 8, p 1, the password hashes' parameters)
// through CryptoDeriveKey against the library's scrypt called directly with
// the same parameters, and AES-256-CTR over 1 MiB through
// CryptoSymmetricEncrypt against the library's cipher calls (a new context,
// init, update, final) on a cipher fetched once, as the component's table
// holds it. Both run with the runtime's memory functions installed. Each
// iteration is one pair, ours then the library's; the counters report the
// medians of both and the median of the pair ratios (goal: within 1.1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "CMTestRuntime.h"
#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "CmpOpenSSL.h"
#include "CmpSecurityManager.h"
#include "CmpSettings.h"
#include "SysCrypto.h"
#include "SysDir.h"
#include "SysFile.h"
#include "SysTask.h"
#include "TestDevice.h"

namespace {

using Bytes = std::vector<RTS_UI8>;

// The runtime with the component, started once for every benchmark.
bool Started() {
  static TestDevice* device = new TestDevice();
  static const bool started = [] {
    device->writeConfig("[SysFile]\nFilePath=/NAND/\n");
    auto* rt = new CMTestRuntime(
        {CMP_ROW(CmpSettings), CMP_ROW(SysFile), CMP_ROW(SysDir), CMP_ROW(CmpMemPool), CMP_ROW(CmpLog),
         CMP_ROW(CmpEventMgr), CMP_ROW(SysTask), CMP_ROW(CmpSecurityManager), CMP_ROW(CmpOpenSSL), CMP_ROW(SysCrypto)},
        TestDevice::kConfigFile, 0);
    return rt->result() == ERR_OK && CmpOpenSSLGetState() == OPENSSL_STATE_RUNNING;
  }();
  return started;
}

RTS_HANDLE Row(RTS_UI32 id) { return CryptoGetAlgorithmById(id, nullptr); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <typename Ours, typename Library>
void Pairs(benchmark::State& state, Ours ours, Library library) {
  std::vector<double> oursNs, libraryNs, ratios;
  auto timed = [](auto&& work) {
    const auto start = std::chrono::steady_clock::now();
    const bool done = work();
    const auto end = std::chrono::steady_clock::now();
    return done ? std::chrono::duration<double, std::nano>(end - start).count() : -1.0;
  };
  for (auto _ : state) {
    const double a = timed(ours), b = timed(library);
    if (a < 0 || b < 0) {
      state.SkipWithError("an operation failed");
      return;
    }
    oursNs.push_back(a);
    libraryNs.push_back(b);
    ratios.push_back(a / b);
  }
  state.counters["ours_ns"] = Median(oursNs);
  state.counters["library_ns"] = Median(libraryNs);
  state.counters["ratio"] = Median(ratios);
}

void BM_ScryptThroughTheApi(benchmark::State& state) {
  if (!Started()) {
    state.SkipWithError("no runtime");
    return;
  }
  Bytes password = {'T', 'r', '0', 'u', 'b', '4', 'd', 'o', 'r'}, salt(16, 0x5A), ours(64), library(64);
  CRYPTO_SCRYPT_PARAMETER parameter{4096, 8, 1};
  RTS_HANDLE scrypt = Row(CRYPTO_ID_SCRYPT);
  Pairs(
      state,
      [&] {
        RtsByteString p{static_cast<RTS_UI32>(password.size()), static_cast<RTS_UI32>(password.size()), password.data(),
                        0};
        RtsByteString s{16, 16, salt.data(), 0}, o{0, 64, ours.data(), 0};
        return CryptoDeriveKey(scrypt, &p, &s, &parameter, &o) == ERR_OK;
      },
      [&] {
        return EVP_PBE_scrypt(reinterpret_cast<const char*>(password.data()), password.size(), salt.data(), salt.size(),
                              4096, 8, 1, 0, library.data(), library.size()) == 1;
      });
  if (ours != library) state.SkipWithError("different keys");
}
BENCHMARK(BM_ScryptThroughTheApi)->Iterations(60)->Unit(benchmark::kMillisecond);

void BM_Aes256CtrOneMiBThroughTheApi(benchmark::State& state) {
  if (!Started()) {
    state.SkipWithError("no runtime");
    return;
  }
  constexpr size_t kSize = 1u << 20;
  Bytes data(kSize, 0x33), key(32, 0x11), iv(16, 0x22), ours(kSize), library(kSize);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  RTS_HANDLE ctr = Row(CRYPTO_ID_AES_256_CTR);
  Pairs(
      state,
      [&] {
        RtsByteString in{kSize, kSize, data.data(), 0}, ivs{16, 16, iv.data(), 0}, out{0, kSize, ours.data(), 0};
        RtsCryptoKey k{};
        k.ulKeyType = CRYPTO_KEY_TYPE_SYMMETRIC;
        k.key.byteString = RtsByteString{32, 32, key.data(), 0};
        return CryptoSymmetricEncrypt(ctr, &in, k, &ivs, 0, &out) == ERR_OK && out.ulLength == kSize;
      },
      [&] {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int first = 0, last = 0;
        const bool done = ctx && EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data()) == 1 &&
                          EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                          EVP_EncryptUpdate(ctx, library.data(), &first, data.data(), static_cast<int>(kSize)) == 1 &&
                          EVP_EncryptFinal_ex(ctx, library.data() + first, &last) == 1;
        EVP_CIPHER_CTX_free(ctx);
        return done;
      });
  EVP_CIPHER_free(cipher);
  if (ours != library) state.SkipWithError("different ciphertexts");
}
BENCHMARK(BM_Aes256CtrOneMiBThroughTheApi)->Iterations(400)->Unit(benchmark::kMicrosecond);

}  // namespace
