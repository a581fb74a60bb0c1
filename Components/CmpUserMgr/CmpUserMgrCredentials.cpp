// Credential transports: the choice of a session's credential type, the
// device login's credentials, the challenge records and the legacy
// transport with its scrambling.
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
// The unscrambling indexes the key with i % 32, so another length would read past it or leave part
// unused. The 1 taken off is the terminating NUL.
static_assert(sizeof(kScrambleKey) - 1 == 32, "the scrambling key has 32 characters");

// Value ids of the authentication type setting; any other value lets the client's capability flags
// decide.
constexpr RTS_I32 kOnlyAsymmetric = 0, kOnlyLegacy = 2;
constexpr RTS_UI32 kCapabilityAsymmetric = 0x2u, kCapabilityLegacy = 0x1u;
constexpr RTS_UI32 kMaxChallenges = 64;
// Asymmetric login waits for the login key pair, which comes with the next
// issue's crypto work: disabled.
constexpr bool kAsymmetricEnabled = false;

// The two words drawn for one session: scramble for the current password, secondScramble for the
// new one. A session has at most one record, which lives from the challenge step to the
// credentials step or the end of the session.
struct Challenge {
  bool used;
  RTS_UI32 sessionId;
  RTS_UI32 scramble;
  RTS_UI32 secondScramble;
};
// Guards s_challenges. FindChallenge does not lock, so its callers must hold this and keep it as
// long as they use the returned pointer.
SYSSEM_LOCK s_challengeLock;
Challenge s_challenges[kMaxChallenges];

// Returned by a visitor that has already walked the tag's children itself; ForEachTag then does
// not leave that tag again.
constexpr RTS_RESULT kWalkedChildren = 0xFFFFFFFFu;

// Enters one tag after another and calls visit with its id while the reader stands in it, so the
// visitor can read the content. ERR_OK leaves the tag and goes on, kWalkedChildren goes on without
// leaving, and any other result ends the walk and is returned.
template <typename Visit>
RTS_RESULT ForEachTag(BTAG_READER* pReader, Visit visit) {
  RTS_UI32 id = 0;
  RTS_RESULT result = ERR_OK;
  while (SrvReaderEnter(pReader, &id, &result)) {
    result = visit(id);
    if (result == kWalkedChildren) continue;
    if (result != ERR_OK) return result;
    if ((result = SrvReaderLeave(pReader)) != ERR_OK) return result;
  }
  return result;
}

bool ReadU32(BTAG_READER* pReader, RTS_UI32* pulValue) {
  const RTS_UI8* content = nullptr;
  RTS_UI32 size = 0;
  // Content that is not exactly four bytes long is refused and *pulValue stays as it was, so
  // callers keep their default.
  if (SrvReaderContent(pReader, &content, &size) != ERR_OK || size != sizeof(RTS_UI32)) return false;
  // Copied bytewise because the content may lie unaligned in the request.
  memcpy(pulValue, content, sizeof(*pulValue));
  return true;
}

// A challenge word whose lowest byte is not 0 (the byte the scrambling uses).
bool DrawChallenge(RTS_UI32* pulValue) {
  // A low byte of 0 would add nothing to the key, so such a word is drawn again. The limit of 64
  // keeps a generator that yields only such words from blocking the login.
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

// Decodes one credential value into the buffer: a NUL must end it within
// USERMGR_NAME_SIZE bytes, else ERR_BUFFERSIZE and the value cleared.
RTS_RESULT TakeValue(const RTS_UI8* pContent, RTS_UI32 ulSize, bool bScrambled, RTS_UI32 ulChallenge, char* pszOut,
                     RTS_UI32 ulOutSize) {
  // A caller that does not want this value passes no buffer; the value is then skipped without
  // being checked.
  if (pszOut == nullptr) return ERR_OK;
  RTS_UI8 plain[USERMGR_NAME_SIZE] = {};
  RTS_UI32 size = sizeof(plain);
  // Longer values are cut to the size of plain. They still pass if a NUL lies within that part,
  // and what follows it is ignored.
  const RTS_UI32 length = ulSize < sizeof(plain) ? ulSize : sizeof(plain);
  RTS_RESULT result = ERR_OK;
  if (bScrambled) result = UserMgrUnscrambleCredential(pContent, length, ulChallenge, plain, &size);
  else memcpy(plain, pContent, length);
  // Searches only the bytes received, not the zeros plain was filled with: "abc" sent as 3 bytes
  // fails, sent as 4 bytes with its NUL it passes.
  const bool terminated = memchr(plain, 0, length) != nullptr;
  // The output must hold USERMGR_NAME_SIZE bytes however short the text is. Each failure here,
  // also one of the unscrambling, is reported as ERR_BUFFERSIZE.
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

// Frees the record of a session that asked for a challenge but never sent credentials; otherwise
// such sessions would use up the table.
void UserMgrCredentialsSessionEnded(RTS_UI32 ulSessionId) {
  SysSemScope guard(&s_challengeLock);
  for (Challenge& c : s_challenges)
    if (c.used && c.sessionId == ulSessionId) c = Challenge{};
}

extern "C" {

// On entry *pulCredentialTypes holds the offered types as bits, on return the one chosen type, or
// 0 together with ERR_TYPE_MISMATCH. The two early returns leave it unchanged.
RTS_RESULT UserMgrGetLoginCryptType(RTS_UI32 ulClientFlags, RTS_UI32* pulCredentialTypes) {
  if (pulCredentialTypes == nullptr) return ERR_PARAMETER;
  if (!UserMgrStarted()) return ERR_NOT_IMPLEMENTED;
  const RTS_UI32 offered = *pulCredentialTypes;
  RTS_I32 setting = UserMgrSettingValueId("SECURITY.UserLogin_AuthenticationType");
  RTS_UI32 chosen = 0;
  if (setting == kOnlyAsymmetric) {
    if (kAsymmetricEnabled && (offered & 0x2u)) chosen = USERMGR_CREDENTIALS_ASYMMETRIC;
  } else if (setting == kOnlyLegacy) {
    if (offered & 0x1u) chosen = USERMGR_CREDENTIALS_LEGACY;
  } else if (ulClientFlags & kCapabilityAsymmetric) {
    if (kAsymmetricEnabled && (offered & 0x2u)) chosen = USERMGR_CREDENTIALS_ASYMMETRIC;
    else if (offered & 0x1u) chosen = USERMGR_CREDENTIALS_LEGACY;
  } else if ((ulClientFlags & kCapabilityLegacy) && offered == 1u) {
    chosen = USERMGR_CREDENTIALS_LEGACY;
  }
  *pulCredentialTypes = chosen;
  return chosen != 0 ? ERR_OK : ERR_TYPE_MISMATCH;
}

// With no output buffer, or one that is too small, it only reports the needed size. As the last
// step is an XOR, the same call also scrambles plain bytes.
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
  // Clears the whole buffer, not just ulLength bytes, so shorter values are followed by zeros.
  memset(pbyOut, 0, *pulSize);
  // Only the lowest byte of the challenge is mixed in, at every fourth byte.
  const RTS_UI8 pattern[4] = {static_cast<RTS_UI8>(ulChallenge & 0xFFu), 0, 0, 0};
  // For a challenge ending in 0x05 and the first key byte 0x56, byte 0 is mixed with 0x5B, so a
  // received 0x3A becomes 0x61, the letter a. Bytes 1 to 3 use the key alone, and sums above 0xFF
  // wrap.
  for (RTS_UI32 i = 0; i < ulLength; i++)
    pbyOut[i] =
        static_cast<RTS_UI8>(((pattern[i % 4] + static_cast<RTS_UI8>(kScrambleKey[i % 32])) & 0xFFu) ^ pbyScrambled[i]);
  return ERR_OK;
}

// Serves both steps of the legacy login. The challenge step stores two words, writes them to the
// reply and returns ERR_CALL_AGAIN; the credentials step uses them up and fills the buffers. A
// request without a step tag counts as the credentials step.
RTS_RESULT UserMgrReadLegacyCredentials(RTS_UI32 ulSessionId, BTAG_READER* pRequest, BTAG_WRITER* pReply,
                                        RTS_UI32 bSecondChallenge, char* pszUser, RTS_UI32 ulUserSize,
                                        char* pszPassword, RTS_UI32 ulPasswordSize, char* pszNewPassword,
                                        RTS_UI32 ulNewPasswordSize) {
  (void)bSecondChallenge;
  if (pRequest == nullptr || pReply == nullptr) return ERR_PARAMETER;
  RTS_UI32 step = USERMGR_STEP_CREDENTIALS, clientChallenge = 0;
  bool haveClientChallenge = false;
  // The credential tags are read where they are; their bytes stay in the
  // request until decoded.
  const RTS_UI8 *user = nullptr, *password = nullptr, *newPassword = nullptr;
  RTS_UI32 userSize = 0, passwordSize = 0, newPasswordSize = 0;
  RTS_RESULT read = ForEachTag(pRequest, [&](RTS_UI32 id) -> RTS_RESULT {
    switch (id) {
      case USERMGR_TAG_CHALLENGE:
        haveClientChallenge = ReadU32(pRequest, &clientChallenge);
        return ERR_OK;
      case USERMGR_TAG_STEP: {
        RTS_UI32 value = 0;
        if (ReadU32(pRequest, &value)) step = value;
        return ERR_OK;
      }
      case USERMGR_TAG_CREDENTIALS: {
        const RTS_RESULT walked = ForEachTag(pRequest, [&](RTS_UI32 child) -> RTS_RESULT {
          const RTS_UI8* content = nullptr;
          RTS_UI32 size = 0;
          // An unreadable child is skipped, which leaves its value as if it had not been sent.
          if (SrvReaderContent(pRequest, &content, &size) != ERR_OK) return ERR_OK;
          if (child == USERMGR_TAG_USER_NAME) user = content, userSize = size;
          if (child == USERMGR_TAG_PASSWORD) password = content, passwordSize = size;
          if (child == USERMGR_TAG_NEW_PASSWORD) newPassword = content, newPasswordSize = size;
          return ERR_OK;
        });
        return walked == ERR_OK ? kWalkedChildren : walked;
      }
      default:
        return ERR_OK;
    }
  });
  if (read != ERR_OK) return read;

  if (step == USERMGR_STEP_CHALLENGE) {
    RTS_UI32 first = 0, second = 0;
    // Drawn before the lock is taken, so other sessions do not wait for the generator.
    if (!DrawChallenge(&first) || !DrawChallenge(&second)) return ERR_FAILED;
    {
      SysSemScope guard(&s_challengeLock);
      Challenge* c = FindChallenge(ulSessionId);
      // A session that asks again overwrites its own record; only one without a record takes the
      // first free slot. With all 64 in use the step fails.
      for (Challenge& free : s_challenges)
        if (c == nullptr && !free.used) c = &free;
      if (c == nullptr) return ERR_FAILED;
      *c = Challenge{true, ulSessionId, first, second};
    }
    SrvReplyWriter w(pReply);
    w.U32(USERMGR_TAG_CHALLENGE, first).U32(USERMGR_TAG_SECOND_CHALLENGE, second);
    // ERR_CALL_AGAIN tells the caller that the reply is complete but no login has taken place.
    return w.result() == ERR_OK ? ERR_CALL_AGAIN : w.result();
  }
  if (step != USERMGR_STEP_CREDENTIALS) return ERR_FAILED;

  // Cleared first, so a value missing from the request comes back as an empty string.
  for (auto [buffer, size] : {std::pair{pszUser, ulUserSize}, std::pair{pszPassword, ulPasswordSize},
                              std::pair{pszNewPassword, ulNewPasswordSize}})
    if (buffer != nullptr) memset(buffer, 0, size);
  // The client's own challenge counts only when no record is stored for the session.
  RTS_UI32 challenge = haveClientChallenge ? clientChallenge : 0, secondChallenge = 0;
  {
    SysSemScope guard(&s_challengeLock);
    // The record is used up before anything is decoded, so after a failed attempt the client has
    // to ask for a new challenge.
    if (Challenge* c = FindChallenge(ulSessionId)) {
      challenge = c->scramble;
      secondChallenge = c->secondScramble;
      *c = Challenge{};
    }
  }
  RTS_RESULT result = ERR_OK;
  if (password != nullptr) result = TakeValue(password, passwordSize, true, challenge, pszPassword, ulPasswordSize);
  if (result == ERR_OK && newPassword != nullptr)
    result = TakeValue(newPassword, newPasswordSize, true, secondChallenge, pszNewPassword, ulNewPasswordSize);
  // The user name is sent unscrambled, hence no challenge.
  if (result == ERR_OK && user != nullptr) result = TakeValue(user, userSize, false, 0, pszUser, ulUserSize);
  // A failure on a later value also wipes those already decoded, so the caller never gets a
  // partial set.
  if (result != ERR_OK)
    for (auto [buffer, size] : {std::pair{pszUser, ulUserSize}, std::pair{pszPassword, ulPasswordSize},
                                std::pair{pszNewPassword, ulNewPasswordSize}})
      if (buffer != nullptr) memset(buffer, 0, size);
  return result;
}

// If *phUser is RTS_INVALID_HANDLE a new login is made and its handle stored there; otherwise that
// user is logged in again and the handle stays. ERR_CALL_AGAIN from the challenge step is returned
// before any login is tried.
RTS_RESULT UserMgrCheckCredentials(RTS_UI32 ulSessionId, RTS_UI32 ulCredentialType, RTS_UI32 ulClientFlags,
                                   BTAG_WRITER* pReply, BTAG_READER* pRequest, USERMGR_USER_HANDLE* phUser) {
  if (pReply == nullptr || pRequest == nullptr || phUser == nullptr) return ERR_PARAMETER;
  if (!UserMgrStarted()) return ERR_NOT_IMPLEMENTED;
  // The request's credential type, read ahead; the reader goes back.
  BTAG_READER_SAVEPOINT start;
  BTagReaderCreateSavePoint(pRequest, &start);
  RTS_UI32 type = 0;
  bool haveType = false;
  ForEachTag(pRequest, [&](RTS_UI32 id) -> RTS_RESULT {
    if (id == USERMGR_TAG_CRED_TYPE) haveType = ReadU32(pRequest, &type);
    return ERR_OK;
  });
  // UserMgrReadLegacyCredentials walks the same tags from the start, so the reader must stand
  // there again.
  BTagReaderRestoreSavePoint(pRequest, &start);
  // A malformed type tag after a good one leaves the earlier value in type; it then counts as not
  // given.
  if (!haveType) type = 0;
  if (type == 0) {
    // A request without a type is accepted only for the legacy type and from a client flagged
    // DEV_CLIENT_OLD.
    if (ulCredentialType != USERMGR_CREDENTIALS_LEGACY || !(ulClientFlags & DEV_CLIENT_OLD)) return ERR_TYPE_MISMATCH;
  } else if (type != ulCredentialType || type != USERMGR_CREDENTIALS_LEGACY) {
    // Type 2 needs the login key pair, which is not enabled.
    return ERR_TYPE_MISMATCH;
  }

  char user[USERMGR_NAME_SIZE] = "", password[USERMGR_NAME_SIZE] = "";
  RTS_RESULT result = UserMgrReadLegacyCredentials(ulSessionId, pRequest, pReply, 0, user, sizeof(user), password,
                                                   sizeof(password), nullptr, 0);
  if (result != ERR_OK) {
    memset(password, 0, sizeof(password));
    return result;
  }
  if (*phUser == RTS_INVALID_HANDLE) {
    const USERMGR_USER_HANDLE h = UserMgrLoginNew(user, password, &result);
    // These two other results also come with a logged-in user who still has a step to do, so the
    // handle is kept.
    if (result == ERR_OK || result == ERR_CHANGE_PASSWORD || result == ERR_USERMGMT_SETUP) *phUser = h;
  } else {
    result = UserMgrRelogin(*phUser, user, password);
  }
  // Must be worked out before the password is wiped on the next line.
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
