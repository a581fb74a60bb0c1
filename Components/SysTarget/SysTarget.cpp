// Generic part of SysTarget: identity values with their settings, the
// identity overload, the node name, the serial number, the identification
// check and the IEC exports.
#include "SysTarget.h"

#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "CMUtils.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpOpenSSL.h"
#include "CmpSettings.h"
#include "CmpSettingsService.h"
#include "SysMem.h"
#include "SysSemInline.h"
#include "SysTargetInternal.h"
#include "SysTime.h"

namespace {

// A node name setting holds at most this many units or bytes, terminator
// included.
constexpr RTS_SIZE kNodeNameSettingSize = 512;
// The about-to-change and the overload event take one callback each.
constexpr RTS_UI32 kSingleCallback = 1;

// The identity as handed out: built-in values, changed once by the overload.
struct Identity {
  RTS_UI32 type = SYSTARGET_DEVICE_TYPE;
  RTS_UI32 id = SYSTARGET_DEVICE_ID;
  RTS_UI32 version = SYSTARGET_VERSION;
  RTS_UI32 reserved = 0;
  RTS_WCHAR deviceName[SYSTARGET_NAME_UNITS] = {};
  RTS_WCHAR vendorName[SYSTARGET_NAME_UNITS] = {};
  bool namesSet = false;
  char serial[SYSTARGET_SERIAL_SIZE] = {};  // empty while not known
};

struct State {
  Identity identity;
  bool overloadDone = false;
  bool overloadRunning = false;
  RTS_UI32 versionMask = SYSTARGET_DEFAULT_VERSION_MASK;
  RTS_UI32 compatibilityMask = SYSTARGET_DEFAULT_VERSION_COMPATIBILITY_MASK;
  RTS_HANDLE hNodeNameChanging = RTS_INVALID_HANDLE;
  RTS_HANDLE hNodeNameChanged = RTS_INVALID_HANDLE;
  RTS_HANDLE hOverload = RTS_INVALID_HANDLE;
  RTS_HANDLE hSettingsWrite = RTS_INVALID_HANDLE;
};

// Guards the identity; it nests, so an overload callback may ask for values.
SYSSEM_LOCK s_lock;
State s_state;

bool IsHandle(RTS_HANDLE h) { return h != RTS_INVALID_HANDLE && h != nullptr; }

void SetBuiltInNames(Identity& identity) {
  CMUtlStrToW(SysTargetOSGetDeviceNameText(), identity.deviceName, SYSTARGET_NAME_UNITS);
  CMUtlStrToW(SysTargetOSGetVendorNameText(), identity.vendorName, SYSTARGET_NAME_UNITS);
  identity.namesSet = true;
}

// The built-in names are there even when the component was not started (the
// component manager's banner asks for the device name).
Identity& CurrentIdentity() {
  if (!s_state.identity.namesSet) SetBuiltInNames(s_state.identity);
  return s_state.identity;
}

// Stages before CH_INIT3, in which the identity must not be asked for: the
// overload callback is not registered yet.
bool IsBeforeInit3(RTS_UI32 hook) {
  return hook < CH_INIT3 || hook == CH_PRE_INIT3 || hook == CH_INIT_SYSTEM2 || hook == CH_POST_INIT ||
         hook == CH_PRE_INIT2;
}

void TakeText(char* text, RTS_SIZE size, RTS_WCHAR* wide) {
  text[size - 1] = 0;
  RTS_WCHAR converted[SYSTARGET_NAME_UNITS] = {};
  CMUtlUtf8ToW(text, size, converted, SYSTARGET_NAME_UNITS);
  CMUtlWStrCpy(wide, SYSTARGET_NAME_UNITS, converted);
}

// Called with the lock held, before any identity value is handed out. Asked
// too early, it reports the programming error and leaves the overload for
// later, so the device component still gets its say.
void PostOverloadTargetIdentEvent() {
  if (s_state.overloadDone || s_state.overloadRunning || !IsHandle(s_state.hOverload)) return;
  if (IsBeforeInit3(CMGetCurrentHook())) {
    CMUTL_ASSERT_PRINT(__FILE__, "0");
    return;
  }
  Identity& identity = CurrentIdentity();
  EVTPARAM_SysTargetOverloadIdent param{};
  param.ulDeviceType = identity.type;
  param.ulDeviceId = identity.id;
  param.ulVersion = identity.version;
  param.ulReserved = identity.reserved;
  CMUtlWToUtf8(identity.deviceName, SYSTARGET_NAME_UNITS, param.szDeviceName, sizeof param.szDeviceName);
  CMUtlWToUtf8(identity.vendorName, SYSTARGET_NAME_UNITS, param.szVendorName, sizeof param.szVendorName);
  memcpy(param.szSerialNumber, identity.serial, sizeof identity.serial);
  s_state.overloadRunning = true;
  EventPostArgs(s_state.hOverload, EVTPARAMID_SysTarget, EVTVERSION_SysTarget, &param);
  s_state.overloadRunning = false;
  s_state.overloadDone = true;
  identity.type = param.ulDeviceType;
  identity.id = param.ulDeviceId;
  identity.version = param.ulVersion;
  identity.reserved = param.ulReserved;
  TakeText(param.szDeviceName, sizeof param.szDeviceName, identity.deviceName);
  TakeText(param.szVendorName, sizeof param.szVendorName, identity.vendorName);
  param.szSerialNumber[sizeof param.szSerialNumber - 1] = 0;
  memcpy(identity.serial, param.szSerialNumber, sizeof identity.serial);
}

// The identity after the overload; the caller holds the lock.
Identity& OverloadedIdentity() {
  PostOverloadTargetIdentEvent();
  return CurrentIdentity();
}

RTS_RESULT AnswerValue(RTS_UI32* pulValue, RTS_UI32 Identity::*field) {
  if (pulValue == nullptr) return ERR_PARAMETER;
  SysSemScope lock(&s_lock);
  *pulValue = OverloadedIdentity().*field;
  return ERR_OK;
}

// The answer of a text getter (see SysTarget.h).
RTS_RESULT AnswerText(const RTS_WCHAR* text, RTS_WCHAR* pwszBuffer, RTS_I32* pnLength) {
  const RTS_I32 needed = static_cast<RTS_I32>(CMUtlWStrLen(text)) + 1;
  if (pwszBuffer == nullptr) {
    *pnLength = needed;
    return ERR_OK;
  }
  const bool fits = *pnLength >= needed;
  *pnLength = needed;
  if (!fits) return ERR_BUFFERSIZE;
  memcpy(pwszBuffer, text, static_cast<RTS_SIZE>(needed) * sizeof(RTS_WCHAR));
  return ERR_OK;
}

// A name setting: the UTF-16 key, else the 8-bit key (at most nUnits - 1
// bytes); false when neither holds a name. An empty value counts as none; a
// value longer than the buffer counts as none unless bAcceptCut.
bool ReadNameSetting(const char* pszUnicodeKey, const char* pszPlainKey, RTS_WCHAR* pwszValue, RTS_SIZE nUnits,
                     bool bAcceptCut) {
  auto usable = [&](RTS_RESULT result) { return result == ERR_OK || (bAcceptCut && result == ERR_BUFFERSIZE); };
  RTS_I32 size = static_cast<RTS_I32>(nUnits);
  RTS_RESULT result = SettgGetWStringValue(SYSTARGET_SETTINGS_SECTION, pszUnicodeKey, pwszValue, &size, nullptr, 0);
  if (usable(result) && pwszValue[0] != 0) return true;
  char plain[kNodeNameSettingSize] = "";
  size = static_cast<RTS_I32>(nUnits < sizeof plain ? nUnits : sizeof plain);
  result = SettgGetStringValue(SYSTARGET_SETTINGS_SECTION, pszPlainKey, plain, &size, "", 0);
  if (!usable(result) || plain[0] == 0) {
    pwszValue[0] = 0;
    return false;
  }
  CMUtlStrToW(plain, pwszValue, nUnits);
  return true;
}

RTS_RESULT GetName(const char* pszUnicodeKey, const char* pszPlainKey,
                   RTS_WCHAR (Identity::*builtIn)[SYSTARGET_NAME_UNITS], RTS_WCHAR* pwszName, RTS_I32* pnLength) {
  if (pnLength == nullptr) return ERR_PARAMETER;
  RTS_WCHAR value[SYSTARGET_NAME_UNITS] = {};
  SysSemScope lock(&s_lock);
  Identity& identity = OverloadedIdentity();
  if (!ReadNameSetting(pszUnicodeKey, pszPlainKey, value, SYSTARGET_NAME_UNITS, true))
    CMUtlWStrCpy(value, SYSTARGET_NAME_UNITS, identity.*builtIn);
  return AnswerText(value, pwszName, pnLength);
}

// ---- Serial number ---------------------------------------------------------

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A stored serial number is damaged when it was cut, holds a character that
// is not printable ASCII, or carries the runtime's prefix without the form
// the runtime gives its numbers. Numbers of another form are the maker's
// and are kept.
bool IsDamagedSerial(std::string_view text, RTS_RESULT readResult) {
  if (readResult == ERR_BUFFERSIZE) return true;
  for (char c : text)
    if (c < 0x20 || c > 0x7E) return true;
  const std::string_view prefix = SYSTARGET_SERIAL_PREFIX;
  if (text.substr(0, prefix.size()) != prefix) return false;
  std::string_view digits = text.substr(prefix.size());
  if (digits.size() != SYSTARGET_SERIAL_DIGITS) return true;
  for (char c : digits)
    if (!IsLowerHex(c)) return true;
  return false;
}

void ReportDamagedSerial(std::string_view text) {
  char shown[SYSTARGET_SERIAL_SETTING_SIZE] = "";
  RTS_SIZE n = text.size() < sizeof shown - 1 ? text.size() : sizeof shown - 1;
  for (RTS_SIZE i = 0; i < n; i++) shown[i] = (text[i] >= 0x20 && text[i] <= 0x7E) ? text[i] : '?';
  shown[n] = 0;
  LogAdd(STD_LOGGER, CMPID_SysTarget, LOG_WARNING, ERR_FORMAT, 0,
         "Stored serial number <serial>%s</serial> is damaged: replaced", shown);
}

// From 8 random bytes of the crypto component, else from the first network
// adapter's MAC address and the time.
RTS_RESULT GenerateSerial(char* pszSerial, RTS_SIZE nSize) {
  RTS_UI8 bytes[8] = {};
  RtsByteString random{0, sizeof bytes, bytes, 0};
  if (CryptoGenerateRandomNumber(sizeof bytes, &random) == ERR_OK) {
    unsigned long long value = 0;
    memcpy(&value, bytes, sizeof value);
    return CMUtlsnprintf(pszSerial, nSize, "%s%016llx", SYSTARGET_SERIAL_PREFIX, value);
  }
  RTS_UI8 mac[6] = {};
  if (SysTargetOSGetAdapterMac(mac) != ERR_OK) return ERR_FAILED;
  RTS_UI64 us = 0;
  SysTimeGetUs(&us);
  srand(SysTimeGetMs() ^ static_cast<RTS_UI32>(us));
  rand();
  const unsigned low = static_cast<unsigned>(rand()) & 0xFFFFu;
  return CMUtlsnprintf(pszSerial, nSize, "%s%02x%02x%02x%02x%02x%02x%04x", SYSTARGET_SERIAL_PREFIX, mac[0], mac[1],
                       mac[2], mac[3], mac[4], mac[5], low);
}

// Makes the serial number known; the caller holds the lock. A generated
// number that cannot be stored is forgotten, so that the next call tries
// again and the device never reports a number it will not keep.
RTS_RESULT KnowSerial(Identity& identity) {
  if (identity.serial[0] != 0) return ERR_OK;
  if (SysTargetOSGetSerialNumber(identity.serial, sizeof identity.serial) == ERR_OK && identity.serial[0] != 0)
    return ERR_OK;
  identity.serial[0] = 0;
  char stored[SYSTARGET_SERIAL_SETTING_SIZE] = "";
  RTS_I32 size = sizeof stored;
  const RTS_RESULT read =
      SettgGetStringValue(SYSTARGET_SETTINGS_SECTION, SYSTARGET_KEY_SERIALNUMBER, stored, &size, "", 0);
  const std::string_view text(stored, strnlen(stored, sizeof stored));
  if ((read == ERR_OK || read == ERR_BUFFERSIZE) && !text.empty()) {
    if (!IsDamagedSerial(text, read)) {
      CMUtlSafeStrCpy(identity.serial, sizeof identity.serial, stored);
      return ERR_OK;
    }
    ReportDamagedSerial(text);
  }
  char generated[SYSTARGET_SERIAL_SIZE] = "";
  if (GenerateSerial(generated, sizeof generated) != ERR_OK) return ERR_FAILED;
  if (SettgSetStringValue(SYSTARGET_SETTINGS_SECTION, SYSTARGET_KEY_SERIALNUMBER, generated,
                          static_cast<RTS_I32>(CMUtlStrLen(generated))) != ERR_OK)
    return ERR_FAILED;
  CMUtlSafeStrCpy(identity.serial, sizeof identity.serial, generated);
  return ERR_OK;
}

// ---- Node name -------------------------------------------------------------

RTS_RESULT PostNodeName(RTS_HANDLE hEvent, const RTS_WCHAR* pwszName) {
  EVTPARAM_SysTargetNodeName param{pwszName, ERR_OK};
  if (IsHandle(hEvent)) EventPostArgs(hEvent, EVTPARAMID_SysTarget, EVTVERSION_SysTarget, &param);
  return param.Result;
}

RTS_RESULT StoreNodeName(const RTS_WCHAR* pwszName) {
  RTS_RESULT result = ERR_OK;
  for (const char* key : {SYSTARGET_KEY_NODENAME_UNICODE, SYSTARGET_KEY_NODENAME}) {
    if (SettgRemoveKey(SYSTARGET_SETTINGS_SECTION, key) == ERR_WRITE_PROTECTED) result = ERR_WRITE_PROTECTED;
  }
  if (result != ERR_OK || pwszName[0] == 0) return result;
  result = SettgSetWStringValue(SYSTARGET_SETTINGS_SECTION, SYSTARGET_KEY_NODENAME_UNICODE, pwszName,
                                static_cast<RTS_I32>(CMUtlWStrLen(pwszName)));
  if (result == ERR_OK || result == ERR_WRITE_PROTECTED) return result;
  return result == ERR_NOT_IMPLEMENTED ? ERR_UNAVAILABLE : ERR_FAILED;
}

// A client writes "NodeName" of section "SysTarget" through the settings
// service: the name is stored as the node name instead. A name that cannot
// be stored refuses the write with that answer, so that a refused or
// too long name does not reach the configuration as the plain key.
void OnSettingsWrite(EVENT_POST_PARAM* pEventParam) {
  if (pEventParam == nullptr || pEventParam->usParamId != EVTPARAMID_SettgWrite || pEventParam->pParameter == nullptr)
    return;
  auto* param = static_cast<EVTPARAM_SettgWrite*>(pEventParam->pParameter);
  const SETTG_DESCRIPTOR& desc = param->desc;
  if (desc.ulType != SETTG_TYPE_STRING || desc.pszSection == nullptr || desc.pszKey == nullptr ||
      desc.value.pszValue == nullptr || CMUtlStrICmp(desc.pszSection, SYSTARGET_SETTINGS_SECTION) != 0 ||
      CMUtlStrICmp(desc.pszKey, SYSTARGET_KEY_NODENAME) != 0)
    return;
  const RTS_UI32 units = CMUtlStrLen(desc.value.pszValue) + 1;
  RTS_RESULT result = ERR_OK;
  auto* wide = static_cast<RTS_WCHAR*>(
      SysMemAllocData(SYSTARGET_COMPONENT_NAME, units * static_cast<RTS_UI32>(sizeof(RTS_WCHAR)), &result));
  if (wide == nullptr) {
    param->result = ERR_NO_MEMORY;
    return;
  }
  CMUtlStrToW(desc.value.pszValue, wide, units);
  result = SysTargetSetNodeName(wide);
  SysMemFreeData(SYSTARGET_COMPONENT_NAME, wide);
  param->result = result == ERR_OK ? ERR_NOTHING_TO_DO : result;
}

RTS_UI32 ReadMask(const char* pszKey, RTS_UI32 ulDefault) {
  RTS_I32 value = static_cast<RTS_I32>(ulDefault);
  if (SettgGetIntValue(SYSTARGET_SETTINGS_SECTION, pszKey, &value, static_cast<RTS_I32>(ulDefault), 0) != ERR_OK)
    SettgGetIntValue(SYSTARGET_MASK_FALLBACK_SECTION, pszKey, &value, static_cast<RTS_I32>(ulDefault), 0);
  return static_cast<RTS_UI32>(value);
}

RTS_HANDLE CreateEvent(EVENTID eventId, RTS_UI32 ulMaxCallbacks) {
  EVENT_CREATE_OPTIONS options{ulMaxCallbacks, EVENT_FLAG_NO_IEC};
  RTS_HANDLE h = EventCreate3(eventId, CMPID_SysTarget, &options, nullptr);
  return IsHandle(h) ? h : RTS_INVALID_HANDLE;
}

void DeleteEvent(RTS_HANDLE& hEvent) {
  if (IsHandle(hEvent)) EventDelete(hEvent);
  hEvent = RTS_INVALID_HANDLE;
}

// The exports' copy of the caller's length.
template <typename Record>
void CallNameGetter(RTS_RESULT (*getter)(RTS_WCHAR*, RTS_I32*), Record* p) {
  RTS_I32 length = p->pnLength ? *p->pnLength : 0;
  p->Result = getter(p->pwszName, &length);
  if (p->pnLength) *p->pnLength = length;
}

}  // namespace

extern "C" {

RTS_RESULT SysTargetGetType(RTS_UI32* pulType) { return AnswerValue(pulType, &Identity::type); }
RTS_RESULT SysTargetGetId(RTS_UI32* pulId) { return AnswerValue(pulId, &Identity::id); }

RTS_RESULT SysTargetGetVersion(RTS_UI32* pulVersion) {
  if (pulVersion == nullptr) return ERR_PARAMETER;
  RTS_UI32 version = 0;
  AnswerValue(&version, &Identity::version);
  RTS_I32 configured = static_cast<RTS_I32>(*pulVersion);
  if (SettgGetIntValue(SYSTARGET_SETTINGS_SECTION, SYSTARGET_KEY_VERSION, &configured, configured, 0) == ERR_OK)
    version = static_cast<RTS_UI32>(configured);
  *pulVersion = version;
  return ERR_OK;
}

RTS_RESULT SysTargetGetDeviceName(RTS_WCHAR* pwszName, RTS_I32* pnLength) {
  return GetName(SYSTARGET_KEY_DEVICENAME_UNICODE, SYSTARGET_KEY_DEVICENAME, &Identity::deviceName, pwszName, pnLength);
}

RTS_RESULT SysTargetGetVendorName(RTS_WCHAR* pwszName, RTS_I32* pnLength) {
  return GetName(SYSTARGET_KEY_VENDORNAME_UNICODE, SYSTARGET_KEY_VENDORNAME, &Identity::vendorName, pwszName, pnLength);
}

RTS_RESULT SysTargetGetNodeName(RTS_WCHAR* pwszName, RTS_I32* pnLength) {
  if (pnLength == nullptr) return ERR_PARAMETER;
  RTS_WCHAR value[kNodeNameSettingSize] = {};
  SysSemScope lock(&s_lock);
  const Identity& identity = OverloadedIdentity();
  if (ReadNameSetting(SYSTARGET_KEY_NODENAME_UNICODE, SYSTARGET_KEY_NODENAME, value, kNodeNameSettingSize, false)) {
    const RTS_I32 needed = static_cast<RTS_I32>(CMUtlWStrLen(value)) + 1;
    if (pwszName == nullptr || *pnLength >= needed) return AnswerText(value, pwszName, pnLength);
  }
  // No node name, or none that fits: the built-in device name, cut to the
  // buffer.
  if (pwszName != nullptr && *pnLength > 0)
    CMUtlWStrCpy(pwszName, static_cast<RTS_SIZE>(*pnLength), identity.deviceName);
  *pnLength = static_cast<RTS_I32>(CMUtlWStrLen(identity.deviceName)) + 1;
  return ERR_OK;
}

RTS_RESULT SysTargetSetNodeName(const RTS_WCHAR* pwszName) {
  if (pwszName == nullptr) return ERR_PARAMETER;
  if (CMUtlWStrLen(pwszName) >= SYSTARGET_NODENAME_MAX_UNITS) return ERR_OUT_OF_LIMITS;
  RTS_HANDLE hChanging, hChanged;
  {
    SysSemScope lock(&s_lock);
    hChanging = s_state.hNodeNameChanging;
    hChanged = s_state.hNodeNameChanged;
  }
  const RTS_RESULT decision = PostNodeName(hChanging, pwszName);
  if (decision == ERR_NOTHING_TO_DO) return ERR_OK;
  if (decision == ERR_UNAVAILABLE || decision == ERR_OPERATION_DENIED) return decision;
  if (decision != ERR_OK) return ERR_FAILED;
  // Removal and new value reach the file in one write, so that a crash in
  // between cannot lose the name.
  SettgBeginUpdate();
  RTS_RESULT result = StoreNodeName(pwszName);
  const RTS_RESULT written = SettgEndUpdate();
  if (result == ERR_OK && written != ERR_OK && written != ERR_NOT_INITIALISED)
    result = written == ERR_WRITE_PROTECTED ? ERR_WRITE_PROTECTED : ERR_FAILED;
  if (result != ERR_OK) return result;
  PostNodeName(hChanged, pwszName);
  return ERR_OK;
}

RTS_RESULT SysTargetGetSerialNumber(char** ppszSerialNumber, RTS_I32* pnLength) {
  if (pnLength == nullptr) return ERR_PARAMETER;
  SysSemScope lock(&s_lock);
  Identity& identity = OverloadedIdentity();
  if (KnowSerial(identity) != ERR_OK) {
    if (ppszSerialNumber != nullptr && *ppszSerialNumber != nullptr && *pnLength > 0) (*ppszSerialNumber)[0] = 0;
    *pnLength = 0;
    return ERR_FAILED;
  }
  const RTS_I32 needed = static_cast<RTS_I32>(CMUtlStrLen(identity.serial)) + 1;
  if (ppszSerialNumber == nullptr) {
    *pnLength = needed;
    return ERR_OK;
  }
  if (*pnLength > needed) *pnLength = needed;
  if (*ppszSerialNumber == nullptr) {
    *ppszSerialNumber = identity.serial;
    return ERR_OK;
  }
  if (*pnLength <= 0) return ERR_BUFFERSIZE;
  return CMUtlSafeStrCpy(*ppszSerialNumber, static_cast<RTS_SIZE>(*pnLength), identity.serial);
}

RTS_RESULT SysTargetCheckIdent(const TARGET_IDENT* pRequired, const TARGET_IDENT* pOwn) {
  if (pRequired == nullptr) return ERR_PARAMETER;
  TARGET_IDENT own{};
  if (pOwn != nullptr) {
    own = *pOwn;
  } else {
    SysTargetGetType(&own.ulTargetType);
    SysTargetGetId(&own.ulTargetId);
    SysTargetGetVersion(&own.ulTargetVersion);
  }
  RTS_UI32 versionMask, compatibilityMask;
  {
    SysSemScope lock(&s_lock);
    versionMask = s_state.versionMask;
    compatibilityMask = s_state.compatibilityMask;
  }
  if (pRequired->ulTargetType != 0 && pRequired->ulTargetType != own.ulTargetType) return ERR_TYPE_MISMATCH;
  if (pRequired->ulTargetId != 0 && pRequired->ulTargetId != own.ulTargetId) return ERR_ID_MISMATCH;
  const RTS_UI32 required = pRequired->ulTargetVersion;
  if (required != 0 && (required & versionMask) != (own.ulTargetVersion & versionMask)) return ERR_VERSION_MISMATCH;
  if (required == 0 || compatibilityMask == 0) return ERR_OK;
  if ((required & compatibilityMask) > (own.ulTargetVersion & compatibilityMask)) return ERR_VERSION_MISMATCH;
  return ERR_OK;
}

void systargetgettype(systargetgettype_struct* p) { p->Result = SysTargetGetType(p->pulValue); }
void systargetgettype2(systargetgettype2_struct* p) { p->Result = SysTargetGetType(p->pulValue); }
void systargetgetid(systargetgetid_struct* p) { p->Result = SysTargetGetId(p->pulValue); }
void systargetgetid2(systargetgetid2_struct* p) { p->Result = SysTargetGetId(p->pulValue); }
void systargetgetversion(systargetgetversion_struct* p) { p->Result = SysTargetGetVersion(p->pulValue); }
void systargetgetversion2(systargetgetversion2_struct* p) { p->Result = SysTargetGetVersion(p->pulValue); }
void systargetgetdevicename(systargetgetdevicename_struct* p) { CallNameGetter(SysTargetGetDeviceName, p); }
void systargetgetdevicename2(systargetgetdevicename2_struct* p) { CallNameGetter(SysTargetGetDeviceName, p); }
void systargetgetvendorname(systargetgetvendorname_struct* p) { CallNameGetter(SysTargetGetVendorName, p); }
void systargetgetvendorname2(systargetgetvendorname2_struct* p) { CallNameGetter(SysTargetGetVendorName, p); }
void systargetgetnodename(systargetgetnodename_struct* p) { CallNameGetter(SysTargetGetNodeName, p); }
void systargetgetnodename2(systargetgetnodename2_struct* p) { CallNameGetter(SysTargetGetNodeName, p); }
void systargetgetprocessorid(systargetgetprocessorid_struct* p) { p->Result = SysTargetGetProcessorId(p->pulValue); }

void systargetgetoperatingsystemid(systargetgetoperatingsystemid_struct* p) {
  p->Result = SysTargetGetOperatingSystemId(p->pulValue);
}

void systargetgetserialnumber(systargetgetserialnumber_struct* p) {
  RTS_I32 length = p->pnLength ? *p->pnLength : 0;
  p->Result = SysTargetGetSerialNumber(p->ppszSerialNumber, &length);
  if (p->pnLength) *p->pnLength = length;
}

}  // extern "C"

RTS_RESULT SysTargetInit2() {
  SysSemScope lock(&s_lock);
  s_state = State{};
  SetBuiltInNames(s_state.identity);
  s_state.versionMask = ReadMask(SYSTARGET_KEY_VERSION_MASK, SYSTARGET_DEFAULT_VERSION_MASK);
  s_state.compatibilityMask =
      ReadMask(SYSTARGET_KEY_VERSION_COMPATIBILITY_MASK, SYSTARGET_DEFAULT_VERSION_COMPATIBILITY_MASK);
  s_state.hNodeNameChanging = CreateEvent(EVT_SysTargetNodeNameChanging, kSingleCallback);
  s_state.hNodeNameChanged = CreateEvent(EVT_SysTargetNodeNameChanged, EVT_NO_CALLBACK_LIMIT);
  s_state.hOverload = CreateEvent(EVT_SysTargetOverloadIdent, kSingleCallback);
  return ERR_OK;
}

RTS_RESULT SysTargetInit3() {
  RTS_HANDLE h = EventOpen(EVT_SettgWrite, CMPID_CmpSettings, nullptr);
  if (!IsHandle(h)) return ERR_OK;
  if (EventRegisterCallbackFunction(h, OnSettingsWrite, 0) != ERR_OK) {
    EventClose(h);
    return ERR_OK;
  }
  SysSemScope lock(&s_lock);
  s_state.hSettingsWrite = h;
  return ERR_OK;
}

RTS_RESULT SysTargetInitSystemTasks() {
  char serial[SYSTARGET_SERIAL_SIZE] = "";
  char* text = serial;
  RTS_I32 length = sizeof serial;
  if (SysTargetGetSerialNumber(&text, &length) == ERR_OK)
    LogAdd(STD_LOGGER, CMPID_SysTarget, LOG_INFO, ERR_OK, 0, "Serial number <serial>%s</serial>", serial);
  else
    LogAdd(STD_LOGGER, CMPID_SysTarget, LOG_WARNING, ERR_FAILED, 0,
           "No serial number: none could be generated and stored in the configuration");
  return ERR_OK;
}

RTS_RESULT SysTargetExit3() {
  RTS_HANDLE h;
  {
    SysSemScope lock(&s_lock);
    h = s_state.hSettingsWrite;
    s_state.hSettingsWrite = RTS_INVALID_HANDLE;
  }
  if (!IsHandle(h)) return ERR_OK;
  EventUnregisterCallbackFunction(h, OnSettingsWrite);
  EventClose(h);
  return ERR_OK;
}

RTS_RESULT SysTargetExit2() {
  SysSemScope lock(&s_lock);
  DeleteEvent(s_state.hNodeNameChanging);
  DeleteEvent(s_state.hNodeNameChanged);
  DeleteEvent(s_state.hOverload);
  return ERR_OK;
}
