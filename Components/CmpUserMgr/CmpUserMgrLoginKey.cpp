// The login key pair: the RSA key whose public half clients encrypt their
// passwords with (credential type 2). Loaded at CH_INIT3 from the key store
// when "FastKeyStartup" allows it, created by the job "CreateKeyPairTask"
// when none is held and renewed every day, and replaced under the challenge
// pool's lock once no challenge is pending.
#include <string.h>

#include <atomic>

#include "CMUtils.h"
#include "CmpAsyncMgr.h"
#include "CmpLog.h"
#include "CmpSettings.h"
#include "CmpUserMgrInternal.h"
#include "SysSemInline.h"
#include "SysTask.h"
#include "SysTime.h"

namespace {

constexpr char kSection[] = USERMGR_COMPONENT_NAME;
constexpr char kKeyFastStartup[] = "FastKeyStartup";
constexpr char kKeyAuthKey[] = "AsymmetricAuthKey";
constexpr char kKeyLengthSetting[] = "SECURITY.UserLogin_RSAKeyLen";
constexpr char kJobName[] = "CreateKeyPairTask";
constexpr RTS_UI32 kJobPriority = 255;
constexpr RTS_UI32 kRenewIntervalMs = 86400000u;
constexpr RTS_I32 kDefaultKeyBits = 2048;
constexpr RTS_I32 kSmallestKeyBits = 1024;
// The wait for pending challenges before the key is replaced.
constexpr int kPendingChecks = 100;
constexpr RTS_UI32 kPendingCheckGapMs = 911;
constexpr RTS_UI32 kStopPollMs = 50;
// An identifier of the key store: at most this many bytes, twice as many
// hexadecimal digits in "AsymmetricAuthKey".
constexpr RTS_UI32 kMaxKeyIdBytes = 128;

// The key and its flag are read and replaced under the challenge pool's lock.
RtsCryptoKey s_key{};
bool s_keyHeld = false;
std::atomic<bool> s_enabled{false};
std::atomic<bool> s_running{false};
std::atomic<bool> s_stopping{false};
RTS_UI32 s_lastCreation = 0;
RTS_UI32 s_jobState = 0;

RTS_HANDLE Algorithm() {
  RTS_RESULT result = ERR_FAILED;
  const RTS_HANDLE h = CryptoGetAlgorithmById(CRYPTO_ID_RSA_OAEP_SHA256, &result);
  return result == ERR_OK ? h : RTS_INVALID_HANDLE;
}

RTS_I32 IntSetting(const char* pszKey, RTS_I32 iDefault) {
  RTS_I32 value = iDefault;
  if (SettgGetIntValue(kSection, pszKey, &value, iDefault, 0) != ERR_OK) value = iDefault;
  return value;
}

// The stored key's identifier from "AsymmetricAuthKey": false when the key
// is absent, empty or not an even count of hexadecimal digits.
bool StoredKeyId(RTS_UI8 (&id)[kMaxKeyIdBytes], RTS_UI32* pulLength, bool* pbPresent) {
  char text[2 * kMaxKeyIdBytes + 2] = "";
  RTS_I32 size = sizeof(text);
  const RTS_RESULT read = SettgGetStringValue(kSection, kKeyAuthKey, text, &size, "", 0);
  if (pbPresent != nullptr) *pbPresent = read == ERR_OK || read == ERR_BUFFERSIZE;
  if (read != ERR_OK) return false;
  const size_t length = strlen(text);
  if (length == 0 || length % 2 != 0 || length / 2 > kMaxKeyIdBytes) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < length / 2; i++) {
    const int high = digit(text[2 * i]), low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    id[i] = static_cast<RTS_UI8>(high * 16 + low);
  }
  *pulLength = static_cast<RTS_UI32>(length / 2);
  return true;
}

void ForgetStoredKeyId() { SettgRemoveKey(kSection, kKeyAuthKey); }

void DeleteStoredKey(const RTS_UI8* pbyId, RTS_UI32 ulLength) {
  CryptoDeletePrivateKey(RtsByteString{ulLength, ulLength, const_cast<RTS_UI8*>(pbyId), 0});
}

// Stores the new private key and writes its identifier; on any failure the
// stored key is deleted again and the settings key removed.
void StoreNewKey(const RtsCryptoKey& key) {
  RTS_UI8 id[CRYPTO_KEY_ID_MAX_SIZE];
  RtsByteString keyId{0, sizeof(id), id, 0};
  if (CryptoStorePrivateKey(key, &keyId) != ERR_OK) {
    ForgetStoredKeyId();
    return;
  }
  char text[2 * kMaxKeyIdBytes + 1] = "";
  const RTS_UI32 length = keyId.ulLength < kMaxKeyIdBytes ? keyId.ulLength : kMaxKeyIdBytes;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (RTS_UI32 i = 0; i < length; i++) {
    text[2 * i] = kDigits[id[i] >> 4];
    text[2 * i + 1] = kDigits[id[i] & 0xFu];
  }
  text[2 * length] = '\0';
  if (SettgSetStringValue(kSection, kKeyAuthKey, text, static_cast<RTS_I32>(2 * length)) != ERR_OK) {
    DeleteStoredKey(id, length);
    ForgetStoredKeyId();
  }
}

// Puts the new key in place of the old one, which is released.
void InstallKey(const RtsCryptoKey& key) {
  RtsCryptoKey old{};
  bool hadKey = false;
  {
    SysSemScope guard(UserMgrChallengeLock());
    old = s_key;
    hadKey = s_keyHeld;
    s_key = key;
    s_keyHeld = true;
  }
  if (hadKey) CryptoKeyExit(&old);
}

// Sleeps in short steps so that the runtime's end is not held up.
bool SleepUnlessStopping(RTS_UI32 ulMs) {
  for (RTS_UI32 slept = 0; slept < ulMs; slept += kStopPollMs) {
    if (s_stopping.load()) return false;
    SysTaskWaitSleep(RTS_INVALID_HANDLE, kStopPollMs);
  }
  return !s_stopping.load();
}

void CreateKeyPair(void*) {
  RTS_I32 bits = UserMgrSettingInt(kKeyLengthSetting, kDefaultKeyBits);
  RTS_UI8 oldId[kMaxKeyIdBytes];
  RTS_UI32 oldIdLength = 0;
  bool present = false;
  const bool stored = StoredKeyId(oldId, &oldIdLength, &present);
  RtsCryptoKey key{};
  RTS_RESULT result = ERR_FORMAT;
  if (bits >= kSmallestKeyBits)
    result = CryptoGenerateAsymmetricKeyPair(Algorithm(), static_cast<RTS_UI32>(bits), &key, 0);
  if (bits < kSmallestKeyBits || result == ERR_FORMAT) {
    LogAdd(STD_LOGGER, CMPID_CmpUserMgr, LOG_WARNING, ERR_FORMAT, 0,
           "RSA key length for asymmetric authentication algorithm adapted to minimum RSA key length");
    result = CryptoGenerateAsymmetricKeyPair(Algorithm(), 0, &key, 0);
  }
  if (result == ERR_OK) {
    if (stored) DeleteStoredKey(oldId, oldIdLength);
    if (IntSetting(kKeyFastStartup, 1) != 0) StoreNewKey(key);
    else if (present) ForgetStoredKeyId();
    // Challenges issued with the old public key are answered with it.
    for (int i = 0; i < kPendingChecks && UserMgrChallengesPending(); i++)
      if (!SleepUnlessStopping(kPendingCheckGapMs)) break;
    if (s_stopping.load()) CryptoKeyExit(&key);
    else InstallKey(key);
  }
  s_running.store(false);
}

}  // namespace

bool UserMgrAsymmetricEnabled() { return s_enabled.load(); }

void UserMgrSetLoginKeyForTests(const RtsCryptoKey* pKey) {
  if (pKey != nullptr) InstallKey(*pKey);
}

bool UserMgrLoginKey(RtsCryptoKey* pKey) {
  SysSemScope guard(UserMgrChallengeLock());
  if (!s_keyHeld) return false;
  *pKey = s_key;
  return true;
}

RTS_RESULT UserMgrLoginKeyInit3() {
  s_stopping.store(false);
  s_running.store(false);
  if (Algorithm() == RTS_INVALID_HANDLE) return ERR_OK;
  s_enabled.store(true);
  // The first communication cycle creates a key unless one is loaded.
  s_lastCreation = SysTimeGetMs() - (kRenewIntervalMs + 1);
  if (IntSetting(kKeyFastStartup, 1) == 0) return ERR_OK;
  RTS_UI8 id[kMaxKeyIdBytes];
  RTS_UI32 length = 0;
  bool present = false;
  if (!StoredKeyId(id, &length, &present)) {
    if (present) ForgetStoredKeyId();
    return ERR_OK;
  }
  RtsCryptoKey key{};
  if (CryptoLoadPrivateKey(RtsByteString{length, length, id, 0}, &key) == ERR_OK) {
    // A loaded key serves its day like a new one: renewing it at once would
    // make every start create a key, and clients would see a new one each
    // time.
    InstallKey(key);
    s_lastCreation = SysTimeGetMs();
  } else {
    // A key that cannot be loaded is of no use: the next creation makes a
    // new one, and no built-in key ever stands in.
    DeleteStoredKey(id, length);
    ForgetStoredKeyId();
  }
  return ERR_OK;
}

void UserMgrLoginKeyCommCycle() {
  if (!s_enabled.load() || s_running.load() || s_stopping.load()) return;
  bool held = false;
  {
    SysSemScope guard(UserMgrChallengeLock());
    held = s_keyHeld;
  }
  const RTS_UI32 now = SysTimeGetMs();
  if (held && now - s_lastCreation <= kRenewIntervalMs) return;
  s_lastCreation = now;
  s_running.store(true);
  ASYNC_TASK_INFO info{kJobName, kJobPriority, 0, RTS_INVALID_HANDLE, 1};
  RTS_RESULT result = ERR_FAILED;
  AsyncAddJob(reinterpret_cast<void*>(CreateKeyPair), nullptr, nullptr, &s_jobState, 0, ASYNC_JOB_TYPE_TASK, 0, &info,
              &result);
  if (result != ERR_OK) s_running.store(false);
}

void UserMgrLoginKeyExitComm() {
  s_stopping.store(true);
  // A running creation ends at its next step; its key is not installed.
  for (RTS_UI32 waited = 0; s_running.load() && waited < ASYNC_TASK_EXIT_TIMEOUT_MS; waited += kStopPollMs)
    SysTaskWaitSleep(RTS_INVALID_HANDLE, kStopPollMs);
  // No login follows the communication's end. The key goes now, while the
  // crypto component (which ends before the user manager) still runs.
  UserMgrLoginKeyExit3();
}

RTS_RESULT UserMgrLoginKeyExit3() {
  s_enabled.store(false);
  RtsCryptoKey old{};
  bool hadKey = false;
  {
    SysSemScope guard(UserMgrChallengeLock());
    old = s_key;
    hadKey = s_keyHeld;
    s_key = RtsCryptoKey{};
    s_keyHeld = false;
  }
  if (hadKey) CryptoKeyExit(&old);
  return ERR_OK;
}
