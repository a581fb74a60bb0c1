// Credential transports: the choice of a session's credential type, the
// device login's credentials, the challenge records, the legacy transport
// with its scrambling and the asymmetric transport with the login key pair.
#include <string.h>

#include <initializer_list>
#include <utility>

#include "CMUtils.h"
#include "CmpDevice.h"
#include "CmpSessionInformation.h"
#include "CmpSrv.h"
#include "CmpUserMgrInternal.h"
#include "SysSem.h"
#include "SysSemInline.h"

namespace {

// The legacy scrambling key, shared with every client: a protocol constant,
// not a secret (credential type 1 protects nothing against a listener).
constexpr char kScrambleKey[] = "Valdrin legacy login scramble 32";
static_assert(sizeof(kScrambleKey) - 1 == 32, "the scrambling key has 32 characters");

constexpr RTS_I32 kOnlyAsymmetric = 0, kOnlyLegacy = 2;
constexpr RTS_UI32 kCapabilityAsymmetric = 0x2u, kCapabilityLegacy = 0x1u;
constexpr RTS_UI32 kMaxChallenges = 64;
constexpr RTS_UI32 kChallengeBytes = 32;
// The largest RSA block the login key decrypts (a key of 4096 bits).
constexpr RTS_UI32 kMaxCipherBlock = 512;

struct Challenge {
  bool used;
  RTS_UI32 sessionId;
  RTS_UI32 scramble;
  RTS_UI32 secondScramble;
  RTS_UI8 challenge[kChallengeBytes];
  RTS_UI8 secondChallenge[kChallengeBytes];
};
SYSSEM_LOCK s_challengeLock;
Challenge s_challenges[kMaxChallenges];

// A challenge word whose lowest byte is not 0 (the byte the scrambling uses).
bool DrawChallenge(RTS_UI32* pulValue) {
  for (int tries = 0; tries < 64; tries++) {
    if (ServerGenerateSessionId(pulValue) != ERR_OK) return false;
    if ((*pulValue & 0xFFu) != 0) return true;
  }
  return false;
}

Challenge* FindChallenge(RTS_UI32 ulSessionId) {
  for (Challenge& c : s_challenges)
    if (c.used && c.sessionId == ulSessionId) return &c;
  return nullptr;
}

// A new record for the session in place of its previous one: false when
// the pool has no free record.
bool PutChallenge(const Challenge& challenge) {
  SysSemScope guard(&s_challengeLock);
  Challenge* c = FindChallenge(challenge.sessionId);
  for (Challenge& free : s_challenges)
    if (c == nullptr && !free.used) c = &free;
  if (c == nullptr) return false;
  *c = challenge;
  return true;
}

// The session's record, freed: false when it has none.
bool TakeChallenge(RTS_UI32 ulSessionId, Challenge* pChallenge) {
  SysSemScope guard(&s_challengeLock);
  Challenge* c = FindChallenge(ulSessionId);
  if (c == nullptr) return false;
  *pChallenge = *c;
  *c = Challenge{};
  return true;
}

// The tags of a credential request, their contents left in the request
// until decoded.
struct CredentialTags {
  bool haveStep = false;
  RTS_UI32 step = 0;
  bool haveClientChallenge = false;
  RTS_UI32 clientChallenge = 0;
  const RTS_UI8 *user = nullptr, *password = nullptr, *newPassword = nullptr;
  RTS_UI32 userSize = 0, passwordSize = 0, newPasswordSize = 0;
};

RTS_RESULT ReadCredentialTags(BTAG_READER* pRequest, CredentialTags* pTags) {
  CredentialTags& t = *pTags;
  return SrvForEachTag(pRequest, [&](RTS_UI32 id, bool) -> RTS_RESULT {
    switch (id) {
      case USERMGR_TAG_CHALLENGE:
        t.haveClientChallenge = SrvReadU32(pRequest, &t.clientChallenge);
        return ERR_OK;
      case USERMGR_TAG_STEP: {
        RTS_UI32 value = 0;
        if (SrvReadU32(pRequest, &value)) t.step = value, t.haveStep = true;
        return ERR_OK;
      }
      case USERMGR_TAG_CREDENTIALS: {
        const RTS_RESULT walked = SrvForEachTag(pRequest, [&](RTS_UI32 child, bool) -> RTS_RESULT {
          const RTS_UI8* content = nullptr;
          RTS_UI32 size = 0;
          if (SrvReaderContent(pRequest, &content, &size) != ERR_OK) return ERR_OK;
          if (child == USERMGR_TAG_USER_NAME) t.user = content, t.userSize = size;
          if (child == USERMGR_TAG_PASSWORD) t.password = content, t.passwordSize = size;
          if (child == USERMGR_TAG_NEW_PASSWORD) t.newPassword = content, t.newPasswordSize = size;
          return ERR_OK;
        });
        return walked == ERR_OK ? SRV_WALKED_CHILDREN : walked;
      }
      default:
        return ERR_OK;
    }
  });
}

void ClearOutputs(char* pszUser, RTS_UI32 ulUserSize, char* pszPassword, RTS_UI32 ulPasswordSize, char* pszNewPassword,
                  RTS_UI32 ulNewPasswordSize) {
  for (auto [buffer, size] : {std::pair{pszUser, ulUserSize}, std::pair{pszPassword, ulPasswordSize},
                              std::pair{pszNewPassword, ulNewPasswordSize}})
    if (buffer != nullptr) memset(buffer, 0, size);
}

// Decrypts one value with the login key and XORs it with the challenge over
// the plain text's own length (at most the challenge's): a NUL must end it
// within USERMGR_NAME_SIZE bytes, else ERR_BUFFERSIZE. A failed decryption
// answers ERR_FAILED and leaves the output as it was.
RTS_RESULT DecryptValue(const RtsCryptoKey& key, const RTS_UI8* pContent, RTS_UI32 ulSize,
                        const RTS_UI8 (&challenge)[kChallengeBytes], char* pszOut, RTS_UI32 ulOutSize) {
  if (pszOut == nullptr) return ERR_OK;
  RTS_HANDLE algorithm = CryptoGetAlgorithmById(CRYPTO_ID_RSA_OAEP_SHA256, nullptr);
  RtsByteString cipher{ulSize, ulSize, const_cast<RTS_UI8*>(pContent), 0};
  RtsByteString sized{0, 0, nullptr, 0};
  if (CryptoAsymmetricDecrypt(algorithm, &cipher, key, &sized) != ERR_OK || sized.ulLength > kMaxCipherBlock)
    return ERR_FAILED;
  RTS_UI8 decrypted[kMaxCipherBlock];
  RtsByteString plain{0, sized.ulLength, decrypted, 0};
  RTS_RESULT result = CryptoAsymmetricDecrypt(algorithm, &cipher, key, &plain) == ERR_OK ? ERR_OK : ERR_FAILED;
  if (result == ERR_OK) {
    RTS_UI8 value[USERMGR_NAME_SIZE] = {};
    const RTS_UI32 length = plain.ulLength < sizeof(value) ? plain.ulLength : sizeof(value);
    memcpy(value, decrypted, length);
    for (RTS_UI32 i = 0; i < length && i < kChallengeBytes; i++) value[i] ^= challenge[i];
    if (memchr(value, 0, length) != nullptr && ulOutSize >= USERMGR_NAME_SIZE) {
      CMUtlSafeStrCpy(pszOut, ulOutSize, reinterpret_cast<const char*>(value));
    } else {
      memset(pszOut, 0, ulOutSize);
      result = ERR_BUFFERSIZE;
    }
    memset(value, 0, sizeof(value));
  }
  memset(decrypted, 0, sizeof(decrypted));
  return result;
}

// Decodes one credential value into the buffer: a NUL must end it within
// USERMGR_NAME_SIZE bytes, else ERR_BUFFERSIZE and the value cleared.
RTS_RESULT TakeValue(const RTS_UI8* pContent, RTS_UI32 ulSize, bool bScrambled, RTS_UI32 ulChallenge, char* pszOut,
                     RTS_UI32 ulOutSize) {
  if (pszOut == nullptr) return ERR_OK;
  RTS_UI8 plain[USERMGR_NAME_SIZE] = {};
  RTS_UI32 size = sizeof(plain);
  const RTS_UI32 length = ulSize < sizeof(plain) ? ulSize : sizeof(plain);
  RTS_RESULT result = ERR_OK;
  if (bScrambled) result = UserMgrUnscrambleCredential(pContent, length, ulChallenge, plain, &size);
  else memcpy(plain, pContent, length);
  const bool terminated = memchr(plain, 0, length) != nullptr;
  if (result == ERR_OK && terminated && ulOutSize >= USERMGR_NAME_SIZE) {
    CMUtlSafeStrCpy(pszOut, ulOutSize, reinterpret_cast<const char*>(plain));
  } else {
    memset(pszOut, 0, ulOutSize);
    result = ERR_BUFFERSIZE;
  }
  memset(plain, 0, sizeof(plain));
  return result;
}

}  // namespace

void UserMgrCredentialsSessionEnded(RTS_UI32 ulSessionId) {
  SysSemScope guard(&s_challengeLock);
  for (Challenge& c : s_challenges)
    if (c.used && c.sessionId == ulSessionId) c = Challenge{};
}

SYSSEM_LOCK* UserMgrChallengeLock() { return &s_challengeLock; }

bool UserMgrChallengesPending() {
  SysSemScope guard(&s_challengeLock);
  for (const Challenge& c : s_challenges)
    if (c.used) return true;
  return false;
}

extern "C" {

RTS_RESULT UserMgrGetLoginCryptType(RTS_UI32 ulClientFlags, RTS_UI32* pulCredentialTypes) {
  if (pulCredentialTypes == nullptr) return ERR_PARAMETER;
  if (!UserMgrStarted()) return ERR_NOT_IMPLEMENTED;
  const RTS_UI32 offered = *pulCredentialTypes;
  RTS_I32 setting = UserMgrSettingValueId("SECURITY.UserLogin_AuthenticationType");
  RTS_UI32 chosen = 0;
  if (setting == kOnlyAsymmetric) {
    if (UserMgrAsymmetricEnabled() && (offered & 0x2u)) chosen = USERMGR_CREDENTIALS_ASYMMETRIC;
  } else if (setting == kOnlyLegacy) {
    if (offered & 0x1u) chosen = USERMGR_CREDENTIALS_LEGACY;
  } else if (ulClientFlags & kCapabilityAsymmetric) {
    if (UserMgrAsymmetricEnabled() && (offered & 0x2u)) chosen = USERMGR_CREDENTIALS_ASYMMETRIC;
    else if (offered & 0x1u) chosen = USERMGR_CREDENTIALS_LEGACY;
  } else if ((ulClientFlags & kCapabilityLegacy) && offered == 1u) {
    chosen = USERMGR_CREDENTIALS_LEGACY;
  }
  *pulCredentialTypes = chosen;
  return chosen != 0 ? ERR_OK : ERR_TYPE_MISMATCH;
}

RTS_RESULT UserMgrUnscrambleCredential(const RTS_UI8* pbyScrambled, RTS_UI32 ulLength, RTS_UI32 ulChallenge,
                                       RTS_UI8* pbyOut, RTS_UI32* pulSize) {
  if (pbyScrambled == nullptr || pulSize == nullptr) return ERR_PARAMETER;
  if (pbyOut == nullptr) {
    *pulSize = ulLength;
    return ERR_OK;
  }
  if (*pulSize < ulLength) {
    *pulSize = ulLength;
    return ERR_BUFFERSIZE;
  }
  memset(pbyOut, 0, *pulSize);
  // Only the lowest byte of the challenge is mixed in, at every fourth byte.
  const RTS_UI8 pattern[4] = {static_cast<RTS_UI8>(ulChallenge & 0xFFu), 0, 0, 0};
  for (RTS_UI32 i = 0; i < ulLength; i++)
    pbyOut[i] =
        static_cast<RTS_UI8>(((pattern[i % 4] + static_cast<RTS_UI8>(kScrambleKey[i % 32])) & 0xFFu) ^ pbyScrambled[i]);
  return ERR_OK;
}

RTS_RESULT UserMgrReadLegacyCredentials(RTS_UI32 ulSessionId, BTAG_READER* pRequest, BTAG_WRITER* pReply,
                                        RTS_UI32 bSecondChallenge, char* pszUser, RTS_UI32 ulUserSize,
                                        char* pszPassword, RTS_UI32 ulPasswordSize, char* pszNewPassword,
                                        RTS_UI32 ulNewPasswordSize) {
  (void)bSecondChallenge;
  if (pRequest == nullptr || pReply == nullptr) return ERR_PARAMETER;
  CredentialTags t;
  if (RTS_RESULT read = ReadCredentialTags(pRequest, &t); read != ERR_OK) return read;
  const RTS_UI32 step = t.haveStep ? t.step : USERMGR_STEP_CREDENTIALS;

  if (step == USERMGR_STEP_CHALLENGE) {
    Challenge c{true, ulSessionId, 0, 0, {}, {}};
    if (!DrawChallenge(&c.scramble) || !DrawChallenge(&c.secondScramble) || !PutChallenge(c)) return ERR_FAILED;
    SrvReplyWriter w(pReply);
    w.U32(USERMGR_TAG_CHALLENGE, c.scramble).U32(USERMGR_TAG_SECOND_CHALLENGE, c.secondScramble);
    return w.result() == ERR_OK ? ERR_CALL_AGAIN : w.result();
  }
  if (step != USERMGR_STEP_CREDENTIALS) return ERR_FAILED;

  ClearOutputs(pszUser, ulUserSize, pszPassword, ulPasswordSize, pszNewPassword, ulNewPasswordSize);
  RTS_UI32 challenge = t.haveClientChallenge ? t.clientChallenge : 0, secondChallenge = 0;
  Challenge c{};
  if (TakeChallenge(ulSessionId, &c)) {
    challenge = c.scramble;
    secondChallenge = c.secondScramble;
  }
  RTS_RESULT result = ERR_OK;
  if (t.password != nullptr)
    result = TakeValue(t.password, t.passwordSize, true, challenge, pszPassword, ulPasswordSize);
  if (result == ERR_OK && t.newPassword != nullptr)
    result = TakeValue(t.newPassword, t.newPasswordSize, true, secondChallenge, pszNewPassword, ulNewPasswordSize);
  if (result == ERR_OK && t.user != nullptr) result = TakeValue(t.user, t.userSize, false, 0, pszUser, ulUserSize);
  if (result != ERR_OK)
    ClearOutputs(pszUser, ulUserSize, pszPassword, ulPasswordSize, pszNewPassword, ulNewPasswordSize);
  return result;
}

RTS_RESULT UserMgrReadAsymmetricCredentials(RTS_UI32 ulSessionId, BTAG_READER* pRequest, BTAG_WRITER* pReply,
                                            RTS_UI32 bSecondChallenge, char* pszUser, RTS_UI32 ulUserSize,
                                            char* pszPassword, RTS_UI32 ulPasswordSize, char* pszNewPassword,
                                            RTS_UI32 ulNewPasswordSize) {
  if (pRequest == nullptr || pReply == nullptr) return ERR_PARAMETER;
  CredentialTags t;
  if (RTS_RESULT read = ReadCredentialTags(pRequest, &t); read != ERR_OK) return read;
  if (!t.haveStep) return ERR_PARAMETER;

  if (t.step == USERMGR_STEP_CHALLENGE) {
    RtsCryptoKey key{};
    if (!UserMgrLoginKey(&key)) return ERR_NO_LOGIN_KEY;
    // The public key is exported twice: for its size, then into the reply.
    RtsByteString sized{0, 0, nullptr, 0};
    if (CryptoExportAsymmetricKey(key, 1, 0, &sized) != ERR_OK || sized.ulLength == 0) return ERR_FAILED;
    Challenge c{true, ulSessionId, 0, 0, {}, {}};
    RtsByteString first{0, kChallengeBytes, c.challenge, 0}, second{0, kChallengeBytes, c.secondChallenge, 0};
    // A failed draw fails the request: no challenge is ever left at zeros.
    if (CryptoGenerateRandomNumber(kChallengeBytes, &first) != ERR_OK ||
        CryptoGenerateRandomNumber(kChallengeBytes, &second) != ERR_OK || !PutChallenge(c))
      return ERR_FAILED;
    RTS_RESULT result = BTagWriterStartTag(pReply, USERMGR_TAG_PUBLIC_KEY, BTAG_ALIGN_4, 0);
    RTS_UI8* reserved = nullptr;
    if (result == ERR_OK) result = BTagWriterAppendRaw(pReply, &reserved, sized.ulLength);
    RtsByteString exported{0, sized.ulLength, reserved, 0};
    if (result == ERR_OK) result = CryptoExportAsymmetricKey(key, 1, 0, &exported);
    if (result == ERR_OK) result = BTagWriterAppendFillBytes(pReply, 0, BTAG_ALIGN_4);
    if (result == ERR_OK) result = BTagWriterEndTag(pReply, USERMGR_TAG_PUBLIC_KEY);
    SrvReplyWriter w(pReply);
    if (result == ERR_OK) {
      w.Blob(USERMGR_TAG_ASYM_CHALLENGE, c.challenge, kChallengeBytes);
      if (bSecondChallenge) w.Blob(USERMGR_TAG_ASYM_SECOND_CHALLENGE, c.secondChallenge, kChallengeBytes);
      result = w.result();
    }
    memset(&c, 0, sizeof(c));
    if (result != ERR_OK) {
      UserMgrCredentialsSessionEnded(ulSessionId);
      return result;
    }
    return ERR_CALL_AGAIN;
  }
  if (t.step != USERMGR_STEP_CREDENTIALS) return ERR_FAILED;

  ClearOutputs(pszUser, ulUserSize, pszPassword, ulPasswordSize, pszNewPassword, ulNewPasswordSize);
  // A challenge answers one request: the record goes whatever follows.
  Challenge c{};
  if (!TakeChallenge(ulSessionId, &c)) return ERR_FAILED;
  RtsCryptoKey key{};
  RTS_RESULT result = UserMgrLoginKey(&key) ? ERR_OK : ERR_FAILED;
  if (result == ERR_OK && t.password != nullptr)
    result = DecryptValue(key, t.password, t.passwordSize, c.challenge, pszPassword, ulPasswordSize);
  if (result == ERR_OK && t.newPassword != nullptr)
    result = DecryptValue(key, t.newPassword, t.newPasswordSize, c.secondChallenge, pszNewPassword, ulNewPasswordSize);
  if (result == ERR_OK && t.user != nullptr) result = TakeValue(t.user, t.userSize, false, 0, pszUser, ulUserSize);
  memset(&c, 0, sizeof(c));
  if (result != ERR_OK)
    ClearOutputs(pszUser, ulUserSize, pszPassword, ulPasswordSize, pszNewPassword, ulNewPasswordSize);
  return result;
}

RTS_RESULT UserMgrCheckCredentials(RTS_UI32 ulSessionId, RTS_UI32 ulCredentialType, RTS_UI32 ulClientFlags,
                                   BTAG_WRITER* pReply, BTAG_READER* pRequest, USERMGR_USER_HANDLE* phUser) {
  if (pReply == nullptr || pRequest == nullptr || phUser == nullptr) return ERR_PARAMETER;
  if (!UserMgrStarted()) return ERR_NOT_IMPLEMENTED;
  // The request's credential type, read ahead; the reader goes back.
  BTAG_READER_SAVEPOINT start;
  BTagReaderCreateSavePoint(pRequest, &start);
  RTS_UI32 type = 0;
  bool haveType = false;
  SrvForEachTag(pRequest, [&](RTS_UI32 id, bool) -> RTS_RESULT {
    if (id == USERMGR_TAG_CRED_TYPE) haveType = SrvReadU32(pRequest, &type);
    return ERR_OK;
  });
  BTagReaderRestoreSavePoint(pRequest, &start);
  if (!haveType) type = 0;
  if (type == 0) {
    if (ulCredentialType != USERMGR_CREDENTIALS_LEGACY || !(ulClientFlags & DEV_CLIENT_OLD)) return ERR_TYPE_MISMATCH;
  } else if (type != ulCredentialType ||
             (type != USERMGR_CREDENTIALS_LEGACY && type != USERMGR_CREDENTIALS_ASYMMETRIC)) {
    return ERR_TYPE_MISMATCH;
  }
  const bool asymmetric = type == USERMGR_CREDENTIALS_ASYMMETRIC;
  if (asymmetric && !UserMgrAsymmetricEnabled()) return ERR_TYPE_MISMATCH;

  char user[USERMGR_NAME_SIZE] = "", password[USERMGR_NAME_SIZE] = "";
  RTS_RESULT result = asymmetric
                          ? UserMgrReadAsymmetricCredentials(ulSessionId, pRequest, pReply, 0, user, sizeof(user),
                                                             password, sizeof(password), nullptr, 0)
                          : UserMgrReadLegacyCredentials(ulSessionId, pRequest, pReply, 0, user, sizeof(user), password,
                                                         sizeof(password), nullptr, 0);
  if (result != ERR_OK) {
    memset(password, 0, sizeof(password));
    return result;
  }
  if (*phUser == RTS_INVALID_HANDLE) {
    const USERMGR_USER_HANDLE h = UserMgrLoginNew(user, password, &result);
    if (result == ERR_OK || result == ERR_CHANGE_PASSWORD || result == ERR_USERMGMT_SETUP) *phUser = h;
  } else {
    result = UserMgrRelogin(*phUser, user, password);
  }
  const bool tried = user[0] != '\0' || password[0] != '\0';
  memset(password, 0, sizeof(password));
  if (result != ERR_OK && result != ERR_CHANGE_PASSWORD && result != ERR_USERMGMT_SETUP && tried) {
    // The session's audit lines name the user that was tried; the session
    // keeps no user of a failed login.
    if (SESSION_INFO* info = SessInfoGetBySessionId(ulSessionId, nullptr)) {
      SessInfoSetUser(info, user);
      info->szUserName[0] = '\0';
    }
  }
  return result;
}

}  // extern "C"
