// Security manager: the one registry of the runtime's security settings.
// Each component registers its settings (keys beginning "SECURITY.") at its
// own CH_INIT2 or CH_INIT3 and asks for the selected value whenever it needs
// it; the meaning of a setting belongs to the component that registers it.
// A setting is enumerated (one value out of a constant table of named
// values) or editable (a free integer or string). The selection lives in the
// owner's own configuration section under the full key:
//
//   [CmpSecureChannel]
//   SECURITY.CommunicationMode=ONLY_ENCRYPTED
//
// Online clients list and change the settings through the settings service
// (requester text "SECURITY"); a change posts EVT_SecManSettingChanged. The
// shell command "showsecuritysettings" lists them.
#pragma once

#include "CM.h"
#include "CMUtils.h"
#include "CmpSettingsService.h"

#define CMPID_CmpSecurityManager 0x8Eu
#define SECMAN_COMPONENT_NAME "CmpSecurityManager"

// The requester text with which the settings service lists and changes the
// security settings.
#define SECMAN_SETTINGS_SECTION "SECURITY"
#define SECMAN_KEY_PREFIX "SECURITY."

// Setting flags.
#define SECMAN_FLAG_ENUMERATED 0x1u
#define SECMAN_FLAG_EDITABLE 0x2u
#define SECMAN_FLAG_LOADED 0x10u
// Types of an editable setting.
#define SECMAN_TYPE_STRING 0x1u
#define SECMAN_TYPE_INT 0x2u

// Settings of the component's own section.
#define SECMAN_KEY_CREATE_ALL_ON_STARTUP "CreateAllOnStartup"
// With "CreateAllOnStartup" set, this setting answers its value "YES".
#define SECMAN_SETTING_CREATE_SELF_SIGNED_CERT "SECURITY.CreateSelfSignedCert"

// Room for the registry in static memory; it grows one heap block at a time.
#define SECMAN_NUM_STATIC_SETTINGS 10u

// EVT_SecManSettingChanged: posted after a client changed a setting through
// the settings service; the parameter is one byte 0.
#define EVT_SecManSettingChanged 0x10001u
#define EVTPARAMID_SecManSettingChanged 1
#define EVTVERSION_SecManSettingChanged 1

// One selectable value; a table of them is constant data of the registering
// component and is kept by the registry.
typedef struct {
  RTS_UI32 ulValueId;
  RTS_UI32 ulReserved;  // 0
  const char* pszName;
  const char* pszDescription;
} SECMAN_SETTING_VALUE;

// The value of an editable setting as SecManGetEditableSetting answers it.
typedef struct {
  RTS_UI32 ulType;  // SECMAN_TYPE_*
  union {
    RTS_UI32 ulValue;
    const char* pszValue;
  } current;
  union {
    RTS_UI32 ulValue;
    const char* pszValue;
  } defaultValue;
} SECMAN_EDITABLE_VALUE;

// One registered setting; its handle is its address.
typedef struct {
  const char* pszName;  // kept: the text must stay valid
  const char* pszDescription;
  CMPID cmpId;       // the owner; its section holds the key
  RTS_UI32 ulFlags;  // SECMAN_FLAG_*
  // Enumerated settings.
  RTS_I32 iSelected;  // index into the table, -1 none
  RTS_UI32 ulDefault;
  RTS_UI32 ulCount;
  const SECMAN_SETTING_VALUE* pValues;
  // The table as the settings service lists it (value ids as its values).
  SETTG_VALUE_ENTRY* pListed;
  // Editable settings; strings point into the owned copies.
  SECMAN_EDITABLE_VALUE editable;
  CMUTL_STRING current;
  CMUTL_STRING defaultValue;
  // The owner's component name, found when the setting is loaded.
  char szOwner[32];
} SECMAN_SETTING;

#ifdef __cplusplus
extern "C" {
#endif

// Registers an enumerated setting: the handle; with the owner's setting of
// that name already registered, its handle with ERR_DUPLICATE. The value
// named pszDefault (case-sensitive) is the default and first selection; the
// stored selection is then loaded. RTS_INVALID_HANDLE with ERR_PARAMETER for
// a null name or table, count 0 or a value without name, ERR_NOT_INITIALISED
// before CH_INIT2, ERR_NO_MEMORY.
RTS_HANDLE SecManRegisterSetting(CMPID cmpId, const char* pszName, const char* pszDescription, const char* pszDefault,
                                 const SECMAN_SETTING_VALUE* pValues, RTS_UI32 ulCount, RTS_RESULT* pResult);
// Registers an editable setting of type SECMAN_TYPE_STRING (default: a text,
// copied; null is "") or SECMAN_TYPE_INT (default: the number).
RTS_HANDLE SecManRegisterEditableSetting(CMPID cmpId, const char* pszName, const char* pszDescription, RTS_UI32 ulType,
                                         RTS_UINTPTR ulDefault, RTS_RESULT* pResult);
// ERR_OK; ERR_PARAMETER for a handle that is not in the registry;
// ERR_NOT_INITIALISED.
RTS_RESULT SecManUnregisterSetting(RTS_HANDLE hSetting);
// The owner's setting of exactly that name; ERR_NO_OBJECT when none.
RTS_HANDLE SecManFindSetting(CMPID cmpId, const char* pszName, RTS_RESULT* pResult);
// The selected value of an enumerated setting (an entry of its table);
// null with ERR_PARAMETER for a bad handle or an editable setting, with
// ERR_NO_OBJECT when nothing is selected.
const SECMAN_SETTING_VALUE* SecManGetSetting(RTS_HANDLE hSetting, RTS_RESULT* pResult);
// The value of an editable setting; null with ERR_PARAMETER for a bad handle
// or an enumerated setting.
const SECMAN_EDITABLE_VALUE* SecManGetEditableSetting(RTS_HANDLE hSetting, RTS_RESULT* pResult);
// Certificate use cases are not kept here: ERR_NOT_IMPLEMENTED.
RTS_RESULT SecManRegisterCertUseCase(CMPID cmpId, void* pUseCase);
// Every TLS method and parameter is accepted: ERR_OK.
RTS_RESULT SecManCheckTlsParameters(RTS_UI32 ulMethod, RTS_UI32 ulParam1, RTS_UI32 ulParam2);

RTS_RESULT CmpSecurityManagerEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
