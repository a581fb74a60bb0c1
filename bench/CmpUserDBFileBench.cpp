// The password check of the user database against the derivation it is
// made of, doing the same work in the same run: UserDBCheckCredentials of a
// known user (N 4096, r 8, p 1, the stored parameters) against one bare
// scrypt derivation through the crypto API with those parameters (goal:
// within 1.05), and the check of an unknown name against the check of a
// known name with a wrong password (goal: near 1, so that the time tells
// nobody whether a name exists). Each iteration is one pair, ours then the
// baseline; the counters report the medians of both and the median of the
// pair ratios.
#include <benchmark/benchmark.h>

#include <string.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "BenchStats.h"
#include "CMTestRuntime.h"
#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "CmpOpenSSL.h"
#include "CmpSecurityManager.h"
#include "CmpSettings.h"
#include "CmpUserDBFile.h"
#include "CmpUserGroupsDBFile.h"
#include "CmpUserMgr.h"
#include "CmpUserObjectsDBFile.h"
#include "CryptoTestRows.h"
#include "SysCrypto.h"
#include "SysDir.h"
#include "SysFile.h"
#include "SysTask.h"
#include "TestDevice.h"

namespace {

const char* kPassword = "Tr0ub4dor&3";

// The runtime with the databases and one user, started once.
bool Started() {
  static TestDevice* device = new TestDevice();
  static const bool started = [] {
    device->writeConfig("[SysFile]\nFilePath=/NAND/\n");
    auto* rt = new CMTestRuntime({CRYPTO_TEST_ROWS, CMP_ROW(CmpUserDBFile), CMP_ROW(CmpUserGroupsDBFile),
                                  CMP_ROW(CmpUserObjectsDBFile), CMP_ROW(CmpUserMgr)},
                                 TestDevice::kConfigFile, 0);
    USERDB_CREDENTIALS credentials = {USERDB_CREDENTIAL_PASSWORD, kPassword};
    return rt->result() == ERR_OK && UserDBAddUser(nullptr, "jane", &credentials) == ERR_OK;
  }();
  return started;
}

RTS_RESULT Check(const char* user, const char* password) {
  USERDB_CREDENTIALS credentials = {USERDB_CREDENTIAL_PASSWORD, password};
  return UserDBCheckCredentials(nullptr, user, &credentials, nullptr);
}

void Pairs(benchmark::State& state, auto ours, auto baseline) {
  TimeInPairs(state, ours, baseline, "baseline", "ms", 1e6);
}

void BM_CheckOfAKnownUserAgainstOneDerivation(benchmark::State& state) {
  if (!Started()) {
    state.SkipWithError("no runtime");
    return;
  }
  RTS_UI8 salt[USERDB_SALT_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8}, hash[USERDB_HASH_SIZE];
  CRYPTO_SCRYPT_PARAMETER parameter{USERDB_SCRYPT_COST_MIN, USERDB_SCRYPT_R, USERDB_SCRYPT_P};
  RTS_HANDLE scrypt = CryptoGetAlgorithmById(CRYPTO_ID_SCRYPT, nullptr);
  const RTS_UI32 length = static_cast<RTS_UI32>(strlen(kPassword));
  Pairs(
      state, [] { return Check("jane", kPassword) == ERR_OK; },
      [&] {
        RtsByteString p{length, length, reinterpret_cast<RTS_UI8*>(const_cast<char*>(kPassword)), 0};
        RtsByteString s{sizeof salt, sizeof salt, salt, 0}, o{0, sizeof hash, hash, 0};
        return CryptoDeriveKey(scrypt, &p, &s, &parameter, &o) == ERR_OK;
      });
}
BENCHMARK(BM_CheckOfAKnownUserAgainstOneDerivation)->Iterations(60)->Unit(benchmark::kMillisecond);

void BM_UnknownNameAgainstAWrongPassword(benchmark::State& state) {
  if (!Started()) {
    state.SkipWithError("no runtime");
    return;
  }
  Pairs(
      state, [] { return Check("nobody", kPassword) == ERR_NO_ACCESS_RIGHTS; },
      [] { return Check("jane", "wrong") == ERR_NO_ACCESS_RIGHTS; });
}
BENCHMARK(BM_UnknownNameAgainstAWrongPassword)->Iterations(60)->Unit(benchmark::kMillisecond);

}  // namespace
