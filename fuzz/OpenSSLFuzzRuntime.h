// What the fuzz targets of the crypto component share: the component in the
// real runtime, started once on a simulated device with the rows it needs,
// and a store handle of the certificates.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "CMPComponent.h"
#include "CMTestRuntime.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpOpenSSL.h"
#include "CmpSecurityManager.h"
#include "CmpSettings.h"
#include "CryptoTestRows.h"
#include "SysCrypto.h"
#include "SysDir.h"
#include "SysFile.h"
#include "SysTask.h"
#include "TestDevice.h"

#define FUZZ_CHECK(condition)  \
  do {                         \
    if (!(condition)) abort(); \
  } while (0)

// Starts the crypto component on its device; only the first call does.
inline void FuzzCryptoRuntime() {
  static const bool started = [] {
    static TestDevice* device = new TestDevice();
    device->writeConfig("[SysFile]\nFilePath=/NAND/\n");
    static CMTestRuntime* runtime = new CMTestRuntime({CRYPTO_TEST_ROWS}, TestDevice::kConfigFile, 0);
    FUZZ_CHECK(runtime->result() == ERR_OK);
    FUZZ_CHECK(CmpOpenSSLGetState() == OPENSSL_STATE_RUNNING);
    return true;
  }();
  (void)started;
}

// The store handle of the fuzz target's component; the first call starts
// the runtime.
inline RTS_HANDLE FuzzCertStore() {
  static RTS_HANDLE store = [] {
    FuzzCryptoRuntime();
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = X509CertStoreOpen(0x6543, &result);
    FUZZ_CHECK(result == ERR_OK);
    return h;
  }();
  return store;
}

// The input laid over a valid base from its second byte on (from the first
// byte's offset), or the input itself: mutations reach the inner layers.
inline std::vector<uint8_t> FuzzOverlay(const std::vector<uint8_t>& base, const uint8_t* data, size_t size) {
  if (size == 0) return {};
  if ((data[0] & 1) == 0) return std::vector<uint8_t>(data + 1, data + size);
  std::vector<uint8_t> out = base;
  const size_t at = out.empty() ? 0 : (static_cast<size_t>(data[0] >> 1) * 37) % out.size();
  for (size_t i = 1; i < size && !out.empty(); i++) out[(at + i - 1) % out.size()] ^= data[i];
  return out;
}
