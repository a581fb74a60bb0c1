// Settings: integers, strings and UTF-16 strings by section and key, each
// read with a default, on top of the configuration files
// (CmpSettingsFile.cpp); the update bracket; the component's hook work.
#include "CmpSettings.h"

#include <stdlib.h>
#include <string.h>

#include "CMUtils.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpSettingsInternal.h"
#include "SysMem.h"

#include "CmpUserMgr.h"

namespace {

// Room for an integer as text, terminator included.
constexpr RTS_SIZE kIntTextSize = 50;

// The configuration backup component whose event kEvtConfigBackup the settings
// watch (not part of this system), and its record.
constexpr CMPID kCmpIdConfigBackup = 154;
constexpr EVENTID kEvtConfigBackup = 0x10001u;
constexpr RTS_UI32 kBackupCheckReferences = 2;
struct ConfigBackupParam {
  RTS_UI32 ulCommand;
  RTS_UI32 ulArgument;
  RTS_RESULT result;
};

RTS_HANDLE s_hEvents[3] = {RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE};
RTS_HANDLE s_hConfigBackupEvent = RTS_INVALID_HANDLE;
RTS_HANDLE s_hUserObjects[2] = {RTS_INVALID_HANDLE, RTS_INVALID_HANDLE};

bool IsHandle(RTS_HANDLE h) { return h != RTS_INVALID_HANDLE && h != nullptr; }

// A failed reload is the getter's result; skipped while an update is open.
RTS_RESULT ReloadIfAsked(RTS_I32 bReload) { return bReload == 1 ? SettgFileReloadAll() : ERR_OK; }

// An integer value: "0x" anywhere means base 16, otherwise base 10 (a minus
// gives the two's complement).
RTS_I32 ParseInt(std::string_view value) {
  char text[kIntTextSize];
  CMUtlsnprintf(text, sizeof text, "%.*s", static_cast<int>(value.size() < 49 ? value.size() : 49), value.data());
  if (strstr(text, "0x") != nullptr) return static_cast<RTS_I32>(strtol(text, nullptr, 16));
  return static_cast<RTS_I32>(strtoul(text, nullptr, 10));
}

// Reads the integer of a key: ERR_OK found, ERR_FAILED absent,
// ERR_NOT_INITIALISED no configuration.
RTS_RESULT ReadInt(const char* pszSection, const char* pszKey, RTS_I32* piValue) {
  return SettgFileReadValue(pszSection, pszKey, [&](std::string_view value) { *piValue = ParseInt(value); });
}

// The number of a whole value text for a bounded read: base 16 when it holds
// "0x", else base 10, with an optional sign; false for anything else (an
// empty text, trailing characters, a text too long to be a number). A number
// beyond 64 bits answers the largest of its sign, which lies beyond any bound.
bool WholeNumber(std::string_view value, long long* pllNumber) {
  char text[kIntTextSize];
  if (value.empty() || value.size() >= sizeof text) return false;
  memcpy(text, value.data(), value.size());
  text[value.size()] = 0;
  char* end = nullptr;
  *pllNumber = strtoll(text, &end, strstr(text, "0x") != nullptr ? 16 : 10);
  return end != text && *end == 0;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// A heap block of UTF-16 units charged to the component.
class WideBuffer {
 public:
  WideBuffer() = default;
  ~WideBuffer() {
    if (data_) SysMemFreeData(SETTG_COMPONENT_NAME, data_);
  }
  WideBuffer(const WideBuffer&) = delete;
  WideBuffer& operator=(const WideBuffer&) = delete;
  bool Reserve(size_t units) {
    RTS_RESULT result;
    data_ = static_cast<RTS_WCHAR*>(
        SysMemAllocData(SETTG_COMPONENT_NAME, static_cast<RTS_UI32>((units + 1) * sizeof(RTS_WCHAR)), &result));
    return data_ != nullptr;
  }
  RTS_WCHAR* data() { return data_; }

 private:
  RTS_WCHAR* data_ = nullptr;
};

// The escaped text form of UTF-16: double quotes are skipped, a backslash
// takes the next two characters as one hexadecimal byte, every other
// character is one byte; the bytes are the units in little-endian order.
size_t DecodeWide(std::string_view text, RTS_WCHAR* pwszOut) {
  size_t units = 0, bytes = 0;
  RTS_UI8 low = 0;
  for (size_t i = 0; i < text.size(); i++) {
    RTS_UI8 byte;
    if (text[i] == '"') continue;
    if (text[i] == '\\') {
      if (i + 2 >= text.size()) break;
      byte = static_cast<RTS_UI8>(HexDigit(text[i + 1]) << 4 | HexDigit(text[i + 2]));
      i += 2;
    } else {
      byte = static_cast<RTS_UI8>(text[i]);
    }
    if (bytes++ % 2 == 0) {
      low = byte;
    } else {
      pwszOut[units++] = static_cast<RTS_WCHAR>(low | byte << 8);
    }
  }
  pwszOut[units] = 0;
  return units;
}

// Each unit from 0x20 to 0x7E as its character and "\00", each other as
// "\ll\hh". The characters that end, split or trim a value or a section
// (';', '"', '[', ']', the blank) and the backslash itself are written in the
// hexadecimal form, so that every text reads back whole.
size_t EncodeWide(const RTS_WCHAR* pwsz, size_t units, char* pszOut) {
  static const char kDigits[] = "0123456789abcdef";
  char* out = pszOut;
  for (size_t i = 0; i < units; i++) {
    const RTS_WCHAR u = pwsz[i];
    if (u >= 0x20 && u <= 0x7E && strchr(" ;\"[]\\", static_cast<char>(u)) == nullptr) {
      *out++ = static_cast<char>(u);
      *out++ = '\\';
      *out++ = '0';
      *out++ = '0';
    } else {
      for (RTS_UI8 byte : {static_cast<RTS_UI8>(u & 0xFF), static_cast<RTS_UI8>(u >> 8)}) {
        *out++ = '\\';
        *out++ = kDigits[byte >> 4];
        *out++ = kDigits[byte & 0x0F];
      }
    }
  }
  *out = 0;
  return static_cast<size_t>(out - pszOut);
}

size_t WideLength(const RTS_WCHAR* pwsz, size_t max) {
  size_t n = 0;
  while (n < max && pwsz[n] != 0) n++;
  return n;
}

// Copies a found value (8-bit or UTF-16) with the size rules of the getters.
template <typename Char>
RTS_RESULT CopyFound(const Char* pValue, size_t length, Char* pBuffer, RTS_I32* piSize) {
  if (pBuffer == nullptr) {
    *piSize = static_cast<RTS_I32>(length + 1);
    return ERR_OK;
  }
  const size_t copy = length < static_cast<size_t>(*piSize) ? length : static_cast<size_t>(*piSize) - 1;
  memcpy(pBuffer, pValue, copy * sizeof(Char));
  pBuffer[copy] = 0;
  *piSize = static_cast<RTS_I32>(copy);
  return copy < length ? ERR_BUFFERSIZE : ERR_OK;
}

// A key that is absent (or, for the read result ERR_NOT_INITIALISED, no
// configuration): the default with the size rules of the getters; the read's
// result stays.
template <typename Char>
RTS_RESULT CopyDefault(RTS_RESULT readResult, const Char* pDefault, Char* pBuffer, RTS_I32* piSize) {
  if (pDefault == nullptr) {
    if (pBuffer) pBuffer[0] = 0;
    *piSize = 0;
    return readResult;
  }
  size_t length = 0;
  while (pDefault[length] != 0) length++;
  if (pBuffer == nullptr) {
    *piSize = static_cast<RTS_I32>(length + 1);
    return readResult;
  }
  const RTS_RESULT copied = CopyFound(pDefault, length, pBuffer, piSize);
  return copied == ERR_BUFFERSIZE ? ERR_BUFFERSIZE : readResult;
}

// Check of the configuration backup component: a file reference that names a
// directory cannot be backed up.
void OnConfigBackup(EVENT_POST_PARAM* pEventParam) {
  auto* param = static_cast<ConfigBackupParam*>(pEventParam ? pEventParam->pParameter : nullptr);
  // Every command but the reference check has nothing to do here.
  if (param == nullptr || param->ulCommand != kBackupCheckReferences) return;
  RTS_RESULT check = ERR_OK;
  for (int n = 0;; n++) {
    char key[48], value[2 * SETTG_NAME_SIZE];
    CMUtlsnprintf(key, sizeof key, "%s.%d", SETTG_KEY_FILE_REFERENCE, n);
    RTS_I32 size = sizeof value;
    const RTS_RESULT found = SettgGetStringValue(SETTG_SECTION, key, value, &size, nullptr, 0);
    if (found != ERR_OK && found != ERR_BUFFERSIZE) break;
    char* parts[2] = {nullptr, nullptr};
    RTS_UI32 count = 2;
    if (CMUtlStrSplit(value, parts, &count, ",") == ERR_OK && count > 0 && parts[0] &&
        strpbrk(parts[0], "/\\") != nullptr)
      check = ERR_NOT_IMPLEMENTED;
  }
  if (param->result == ERR_OK) param->result = check;
}

// Registers the user-management objects of the settings; no user management
// (ERR_NOT_IMPLEMENTED) is no failure.
RTS_RESULT AddUserObjects() {
  const char* const objects[] = {SETTG_USERMGR_OBJECT, SETTG_USERMGR_OBJECT_SECURITY};
  for (size_t i = 0; i < 2; i++) {
    RTS_RESULT result = ERR_OK;
    s_hUserObjects[i] = UserMgrObjectAdd(objects[i], &result);
    if (result == ERR_NOT_IMPLEMENTED) continue;
    if (!IsHandle(s_hUserObjects[i]) || result != ERR_OK) return ERR_FAILED;
    UserMgrObjectSetUsedRights(s_hUserObjects[i], 3);
  }
  return ERR_OK;
}

RTS_RESULT RemoveUserObjects() {
  RTS_RESULT result = ERR_OK;
  for (RTS_HANDLE& h : s_hUserObjects) {
    if (IsHandle(h) && UserMgrObjectRemove(h) != ERR_OK) result = ERR_FAILED;
    h = RTS_INVALID_HANDLE;
  }
  return result;
}

}  // namespace

RTS_RESULT SettgCreateEvents() {
  const EVENTID ids[] = {EVT_SettgRead, EVT_SettgWrite, EVT_SettgDescriptions};
  RTS_RESULT first = ERR_OK;
  for (size_t i = 0; i < 3; i++) {
    if (IsHandle(s_hEvents[i])) continue;
    RTS_RESULT result = ERR_OK;
    s_hEvents[i] = EventCreate(ids[i], CMPID_CmpSettings, &result);
    if (!IsHandle(s_hEvents[i]) && first == ERR_OK) first = result;
  }
  return first;
}

void SettgDeleteEvents() {
  for (RTS_HANDLE& h : s_hEvents) {
    if (IsHandle(h)) EventDelete(h);
    h = RTS_INVALID_HANDLE;
  }
}

RTS_RESULT SettgInit3() {
  RTS_I32 split = 0;
  SettgGetIntValue("ComponentManager", "CmpSettings.SplitDatabases", &split, 0, 0);
  SettgGetIntValue(SETTG_SECTION, "SplitDatabases", &split, split, 0);
  if (split != 0)
    LogAdd(STD_LOGGER, CMPID_CmpSettings, LOG_WARNING, ERR_OK, 0, "Setting SplitDatabases is no longer supported.");
  if (AddUserObjects() != ERR_OK) return ERR_FAILED;
  RTS_RESULT result = ERR_OK;
  s_hConfigBackupEvent = EventOpen(kEvtConfigBackup, kCmpIdConfigBackup, &result);
  if (IsHandle(s_hConfigBackupEvent)) EventRegisterCallbackFunction(s_hConfigBackupEvent, OnConfigBackup, 0);
  return ERR_OK;
}

RTS_RESULT SettgExit3() {
  if (IsHandle(s_hConfigBackupEvent)) {
    EventUnregisterCallbackFunction(s_hConfigBackupEvent, OnConfigBackup);
    EventClose(s_hConfigBackupEvent);
  }
  s_hConfigBackupEvent = RTS_INVALID_HANDLE;
  return RemoveUserObjects();
}

extern "C" {

RTS_RESULT SettgOpenDatabase(const char* pszFileName) { return SettgFileOpenMain(pszFileName); }

RTS_RESULT SettgGetDatabaseName(char* pszBuffer, RTS_SIZE nSize) {
  if (pszBuffer == nullptr) return ERR_PARAMETER;
  return SettgFileGetMainName(pszBuffer, nSize);
}

RTS_RESULT SettgBeginUpdate(void) {
  SettgFileAddToUpdateCount(1);
  return ERR_OK;
}

RTS_RESULT SettgEndUpdate(void) {
  const RTS_I32 count = SettgFileAddToUpdateCount(-1);
  if (count < 0) {
    SettgFileAddToUpdateCount(1);
    return ERR_NOT_INITIALISED;
  }
  if (count > 0) return ERR_CALL_AGAIN;
  return SettgFileWriteAll();
}

RTS_RESULT SettgGetIntValue(const char* pszSection, const char* pszKey, RTS_I32* piValue, RTS_I32 iDefault,
                            RTS_I32 bReload) {
  if (pszSection == nullptr || pszKey == nullptr || piValue == nullptr) return ERR_PARAMETER;
  *piValue = iDefault;
  const RTS_RESULT reloaded = ReloadIfAsked(bReload);
  if (reloaded != ERR_OK) return reloaded;
  return ReadInt(pszSection, pszKey, piValue);
}

RTS_I32 SettgGetIntValueInRange(const char* pszSection, const char* pszKey, RTS_I32 iDefault, RTS_I32 iMin,
                                RTS_I32 iMax, RTS_UI32 ulRange, RTS_RESULT* pResult) {
  if (pszSection == nullptr || pszKey == nullptr || iMin > iMax) return CMUtlAnswer(pResult, ERR_PARAMETER, iDefault);
  const RTS_I32 fallback = iDefault < iMin ? iMin : (iDefault > iMax ? iMax : iDefault);
  // The text is copied out and logged after the read: the files stay locked
  // during the visit.
  char text[kIntTextSize] = "";
  bool isNumber = false;
  long long number = 0;
  const RTS_RESULT read = SettgFileReadValue(pszSection, pszKey, [&](std::string_view value) {
    isNumber = WholeNumber(value, &number);
    CMUtlsnprintf(text, sizeof text, "%.*s",
                  static_cast<int>(value.size() < sizeof text ? value.size() : sizeof text - 1), value.data());
  });
  if (read != ERR_OK) return CMUtlAnswer(pResult, read, fallback);
  if (isNumber && number >= iMin && number <= iMax) return CMUtlAnswer(pResult, ERR_OK, static_cast<RTS_I32>(number));
  RTS_I32 taken = fallback;
  if (!isNumber) {
    LogAdd(STD_LOGGER, CMPID_CmpSettings, LOG_WARNING, ERR_OUT_OF_LIMITS, 0,
           "%s setting %s=%s is not a number: %d is taken", pszSection, pszKey, text, static_cast<int>(taken));
    return CMUtlAnswer(pResult, ERR_OUT_OF_LIMITS, taken);
  }
  if (number < iMin && !(ulRange & SETTG_RANGE_DEFAULT_BELOW)) taken = iMin;
  if (number > iMax && !(ulRange & SETTG_RANGE_DEFAULT_ABOVE)) taken = iMax;
  LogAdd(STD_LOGGER, CMPID_CmpSettings, LOG_WARNING, ERR_OUT_OF_LIMITS, 0,
         "%s setting %s=%s is outside %d..%d: %d is taken", pszSection, pszKey, text, static_cast<int>(iMin),
         static_cast<int>(iMax), static_cast<int>(taken));
  return CMUtlAnswer(pResult, ERR_OUT_OF_LIMITS, taken);
}

RTS_RESULT SettgGetStringValue(const char* pszSection, const char* pszKey, char* pszValue, RTS_I32* piSize,
                               const char* pszDefault, RTS_I32 bReload) {
  if (pszSection == nullptr || pszKey == nullptr || piSize == nullptr || (pszValue != nullptr && *piSize <= 0))
    return ERR_PARAMETER;
  if (pszValue == nullptr) *piSize = 0;
  RTS_RESULT result = ReloadIfAsked(bReload);
  if (result != ERR_OK) return result;
  RTS_RESULT copied = ERR_OK;
  result = SettgFileReadValue(pszSection, pszKey,
                              [&](std::string_view v) { copied = CopyFound(v.data(), v.size(), pszValue, piSize); });
  if (result == ERR_OK) return copied;
  return CopyDefault(result, pszDefault, pszValue, piSize);
}

RTS_RESULT SettgGetWStringValue(const char* pszSection, const char* pszKey, RTS_WCHAR* pwszValue, RTS_I32* piSize,
                                const RTS_WCHAR* pwszDefault, RTS_I32 bReload) {
  if (pszSection == nullptr || pszKey == nullptr || piSize == nullptr || (pwszValue != nullptr && *piSize <= 0))
    return ERR_PARAMETER;
  if (pwszValue == nullptr) *piSize = 0;
  RTS_RESULT result = ReloadIfAsked(bReload);
  if (result != ERR_OK) return result;
  WideBuffer decoded;
  size_t units = 0;
  bool allocated = true;
  result = SettgFileReadValue(pszSection, pszKey, [&](std::string_view v) {
    allocated = decoded.Reserve(v.size() / 2);
    if (allocated) units = DecodeWide(v, decoded.data());
  });
  if (result == ERR_OK && !allocated) return ERR_NO_MEMORY;
  if (result == ERR_OK && units > 0 && CMUtlCheckWString(decoded.data(), units) != ERR_OK) {
    LogAdd(STD_LOGGER, CMPID_CmpSettings, LOG_ERROR, ERR_INVALID_CHARACTER, 0,
           "Invalid UTF-16 character in %s setting %s", pszSection, pszKey);
    result = ERR_FAILED;
  }
  if (result == ERR_OK) return CopyFound(decoded.data(), units, pwszValue, piSize);
  return CopyDefault(result, pwszDefault, pwszValue, piSize);
}

RTS_RESULT SettgSetIntValue(const char* pszSection, const char* pszKey, RTS_I32 iValue, RTS_UI32 iBase) {
  if (pszSection == nullptr || pszKey == nullptr) return ERR_PARAMETER;
  RTS_I32 current = 0;
  if (ReadInt(pszSection, pszKey, &current) == ERR_OK && current == iValue) return ERR_OK;
  const RTS_I32 base = (iBase == 2 || iBase == 16) ? static_cast<RTS_I32>(iBase) : 10;
  char text[kIntTextSize];
  RTS_RESULT result = ERR_OK;
  CMUtlIToA(iValue, text, sizeof text, base, &result);
  if (result != ERR_OK) return result;
  return SettgFileWriteValue(pszSection, pszKey, text);
}

RTS_RESULT SettgSetStringValue(const char* pszSection, const char* pszKey, const char* pszValue, RTS_I32 iLen) {
  if (pszSection == nullptr || pszKey == nullptr || pszValue == nullptr || iLen < 0) return ERR_PARAMETER;
  const std::string_view value(pszValue, CMUtlStrNLen(pszValue, static_cast<RTS_SIZE>(iLen)));
  // The whole stored value is compared: a long value that only begins like
  // the new one is still written. An absent key reads as empty.
  bool equal = value.empty();
  const RTS_RESULT read =
      SettgFileReadValue(pszSection, pszKey, [&](std::string_view current) { equal = current == value; });
  if (read == ERR_NOT_INITIALISED) return read;
  if (equal) return ERR_OK;
  return SettgFileWriteValue(pszSection, pszKey, value);
}

RTS_RESULT SettgSetWStringValue(const char* pszSection, const char* pszKey, const RTS_WCHAR* pwszValue, RTS_I32 iLen) {
  if (pszSection == nullptr || pszKey == nullptr || pwszValue == nullptr || iLen < 0) return ERR_PARAMETER;
  const size_t units = WideLength(pwszValue, static_cast<size_t>(iLen));
  if (units > 0) {
    const RTS_RESULT check = CMUtlCheckWString(pwszValue, units);
    if (check != ERR_OK) {
      LogAdd(STD_LOGGER, CMPID_CmpSettings, LOG_ERROR, check, 0, "Invalid UFT-16 character for %s setting %s",
             pszSection, pszKey);
      return ERR_INVALID_CHARACTER;
    }
  }
  bool equal = units == 0;
  bool allocated = true;
  const RTS_RESULT read = SettgFileReadValue(pszSection, pszKey, [&](std::string_view current) {
    WideBuffer decoded;
    allocated = decoded.Reserve(current.size() / 2);
    if (!allocated) return;
    const size_t n = DecodeWide(current, decoded.data());
    equal = n == units && memcmp(decoded.data(), pwszValue, units * sizeof(RTS_WCHAR)) == 0;
  });
  if (read == ERR_NOT_INITIALISED) return read;
  if (!allocated) return ERR_NO_MEMORY;
  if (equal) return ERR_OK;
  RTS_RESULT result = ERR_OK;
  char* escaped =
      static_cast<char*>(SysMemAllocData(SETTG_COMPONENT_NAME, static_cast<RTS_UI32>(units * 6 + 1), &result));
  if (escaped == nullptr) return ERR_NO_MEMORY;
  const size_t length = EncodeWide(pwszValue, units, escaped);
  result = SettgFileWriteValue(pszSection, pszKey, std::string_view(escaped, length));
  SysMemFreeData(SETTG_COMPONENT_NAME, escaped);
  return result;
}

RTS_RESULT SettgRemoveKey(const char* pszSection, const char* pszKey) {
  if (pszSection == nullptr || pszKey == nullptr) return ERR_PARAMETER;
  return SettgFileRemoveKey(pszSection, pszKey);
}

RTS_RESULT SettgRemoveSection(const char* pszSection) {
  if (pszSection == nullptr) return ERR_PARAMETER;
  return SettgFileRemoveSection(pszSection);
}

}  // extern "C"
