// Target identity: who this controller is. Device type, device id and
// version (the target identification that boot projects and the engineering
// system check), device and vendor name, the node name under which it is
// known on the network, its serial number, and the fixed ids of operating
// system and processor. Values come from section "SysTarget" of the
// configuration when set there, else from built-in values; a device-specific
// component may overload the identity once through EVT_SysTargetOverloadIdent
// before the first value is handed out. The node name can be changed online
// and is stored in the configuration; the serial number is generated once
// and then kept there ("SerialNumber").
#pragma once

#include "CM.h"
#include "RtsTypes.h"

#define CMPID_SysTarget 0x112u
#define SYSTARGET_COMPONENT_NAME "SysTarget"

// Built-in identity.
#define SYSTARGET_DEVICE_TYPE 0x1000u
#define SYSTARGET_DEVICE_ID 0x17670001u
#define SYSTARGET_VERSION RTS_VERSION_WORD(1, 1, 13, 0) /* 0x01010D00 */
#define SYSTARGET_OS_ID 1u
#define SYSTARGET_PROCESSOR_ID 10u

// Lengths, terminator included.
#define SYSTARGET_NAME_UNITS 100u        // device and vendor names, UTF-16 units
#define SYSTARGET_NODENAME_MAX_UNITS 50  // a node name is shorter than this
#define SYSTARGET_SERIAL_SIZE 65u        // serial number, bytes
#define SYSTARGET_SERIAL_SETTING_SIZE 64u
#define SYSTARGET_OVERLOAD_NAME_SIZE 200u

// A serial number the runtime generates: this prefix and 16 lower-case
// hexadecimal digits.
#define SYSTARGET_SERIAL_PREFIX "RTS-"
#define SYSTARGET_SERIAL_DIGITS 16u

// Settings (section "SysTarget").
#define SYSTARGET_SETTINGS_SECTION "SysTarget"
#define SYSTARGET_KEY_NODENAME_UNICODE "NodeNameUnicode"
#define SYSTARGET_KEY_NODENAME "NodeName"
#define SYSTARGET_KEY_DEVICENAME_UNICODE "DeviceNameUnicode"
#define SYSTARGET_KEY_DEVICENAME "DeviceName"
#define SYSTARGET_KEY_VENDORNAME_UNICODE "VendorNameUnicode"
#define SYSTARGET_KEY_VENDORNAME "VendorName"
#define SYSTARGET_KEY_VERSION "TargetVersion"
#define SYSTARGET_KEY_SERIALNUMBER "SerialNumber"
#define SYSTARGET_KEY_VERSION_MASK "TargetVersionMask"
#define SYSTARGET_KEY_VERSION_COMPATIBILITY_MASK "TargetVersionCompatibilityMask"
// Where the two masks are read when section "SysTarget" has no such key.
#define SYSTARGET_MASK_FALLBACK_SECTION "CmpDevice"
#define SYSTARGET_DEFAULT_VERSION_MASK 0xFFFF0000u
#define SYSTARGET_DEFAULT_VERSION_COMPATIBILITY_MASK 0xFFFFFF00u

// The target identification that boot projects carry; 0 in a field is "any".
typedef struct {
  RTS_UI32 ulTargetType;
  RTS_UI32 ulTargetId;
  RTS_UI32 ulTargetVersion;
} TARGET_IDENT;

// Events (provider CMPID_SysTarget), created at CH_INIT2 and deleted at
// CH_EXIT2; IEC code cannot register on them.
// EVT_SysTargetNodeNameChanging: posted by SysTargetSetNodeName before
// anything is stored, at most one callback. A callback that sets Result
// decides: ERR_NOTHING_TO_DO (it took care of the name) gives ERR_OK,
// ERR_UNAVAILABLE and ERR_OPERATION_DENIED are returned as they are, any
// other value gives ERR_FAILED; nothing is stored.
// EVT_SysTargetNodeNameChanged: posted after the name was stored.
#define EVT_SysTargetNodeNameChanging 0x10001u
#define EVT_SysTargetNodeNameChanged 0x10002u
// EVT_SysTargetOverloadIdent: posted once, before the first identity value is
// handed out; at most one callback, which may change every field.
#define EVT_SysTargetOverloadIdent 0x10003u
#define EVTPARAMID_SysTarget 1
#define EVTVERSION_SysTarget 1

typedef struct {
  const RTS_WCHAR* pwszNodeName;
  RTS_RESULT Result;  // 0 when posted
} EVTPARAM_SysTargetNodeName;

typedef struct {
  RTS_UI32 ulDeviceType;
  RTS_UI32 ulDeviceId;
  RTS_UI32 ulVersion;
  RTS_UI32 ulReserved;
  char szDeviceName[SYSTARGET_OVERLOAD_NAME_SIZE];  // UTF-8
  char szVendorName[SYSTARGET_OVERLOAD_NAME_SIZE];  // UTF-8
  char szSerialNumber[SYSTARGET_SERIAL_SIZE];
} EVTPARAM_SysTargetOverloadIdent;

#ifdef __cplusplus
static_assert(sizeof(TARGET_IDENT) == 12, "TARGET_IDENT is three u32");
static_assert(offsetof(EVTPARAM_SysTargetOverloadIdent, szDeviceName) == 16 &&
                  offsetof(EVTPARAM_SysTargetOverloadIdent, szVendorName) == 216 &&
                  offsetof(EVTPARAM_SysTargetOverloadIdent, szSerialNumber) == 416,
              "overload record layout");
#endif

// Parameter records of the IEC exports: the arguments in order, the result
// in the last field. The records of the exports ending in "2" begin with a
// u32 that is not used.
typedef struct {
  RTS_UI32* pulValue;
  RTS_RESULT Result;
} systargetgetvalue_struct;
typedef struct {
  RTS_UI32 ulUnused;
  RTS_UI32* pulValue;
  RTS_RESULT Result;
} systargetgetvalue2_struct;
typedef systargetgetvalue_struct systargetgettype_struct;
typedef systargetgetvalue2_struct systargetgettype2_struct;
typedef systargetgetvalue_struct systargetgetid_struct;
typedef systargetgetvalue2_struct systargetgetid2_struct;
typedef systargetgetvalue_struct systargetgetversion_struct;
typedef systargetgetvalue2_struct systargetgetversion2_struct;
typedef systargetgetvalue_struct systargetgetprocessorid_struct;
typedef systargetgetvalue_struct systargetgetoperatingsystemid_struct;

typedef struct {
  RTS_WCHAR* pwszName;
  RTS_I32* pnLength;
  RTS_RESULT Result;
} systargetgetname_struct;
typedef struct {
  RTS_UI32 ulUnused;
  RTS_WCHAR* pwszName;
  RTS_I32* pnLength;
  RTS_RESULT Result;
} systargetgetname2_struct;
typedef systargetgetname_struct systargetgetdevicename_struct;
typedef systargetgetname2_struct systargetgetdevicename2_struct;
typedef systargetgetname_struct systargetgetvendorname_struct;
typedef systargetgetname2_struct systargetgetvendorname2_struct;
typedef systargetgetname_struct systargetgetnodename_struct;
typedef systargetgetname2_struct systargetgetnodename2_struct;

typedef struct {
  char** ppszSerialNumber;
  RTS_I32* pnLength;
  RTS_RESULT Result;
} systargetgetserialnumber_struct;

#ifdef __cplusplus
extern "C" {
#endif

// ERR_OK and the value; ERR_PARAMETER for null.
RTS_RESULT SysTargetGetType(RTS_UI32* pulType);
RTS_RESULT SysTargetGetId(RTS_UI32* pulId);
// The setting "TargetVersion" when it is set, else the device's version.
RTS_RESULT SysTargetGetVersion(RTS_UI32* pulVersion);

// Text getters: *pnLength is the buffer size in UTF-16 units on entry and the
// length of the answer plus 1 on return; a null buffer asks for that length
// only. ERR_BUFFERSIZE when the buffer is too small (the needed length is
// returned), ERR_PARAMETER for a null length.
// "DeviceNameUnicode", else "DeviceName", else the built-in device name.
RTS_RESULT SysTargetGetDeviceName(RTS_WCHAR* pwszName, RTS_I32* pnLength);
// "VendorNameUnicode", else "VendorName", else the built-in vendor name.
RTS_RESULT SysTargetGetVendorName(RTS_WCHAR* pwszName, RTS_I32* pnLength);
// "NodeNameUnicode", else "NodeName"; when neither fits the buffer, the
// built-in device name cut to it. Always ERR_OK but ERR_PARAMETER for a null
// length.
RTS_RESULT SysTargetGetNodeName(RTS_WCHAR* pwszName, RTS_I32* pnLength);
// Stores the node name as "NodeNameUnicode" (an empty name removes it, so
// that the built-in name applies again): ERR_PARAMETER for null,
// ERR_OUT_OF_LIMITS for SYSTARGET_NODENAME_MAX_UNITS characters or more,
// ERR_WRITE_PROTECTED for a write-protected configuration, ERR_UNAVAILABLE
// without a configuration writer, ERR_FAILED for other failures, or the
// answer of the about-to-change event.
RTS_RESULT SysTargetSetNodeName(const RTS_WCHAR* pwszName);

// The serial number (8-bit text), created once: "SerialNumber" of the
// configuration, else generated ("RTS-" and 16 hexadecimal digits) and
// stored there. A stored value that the runtime made but that no longer has
// that form, or one that is too long or holds non-printable characters, is
// reported and replaced. *pnLength in bytes, terminator included. With a
// null ppszSerialNumber only the length is answered; with *ppszSerialNumber
// null it is set to the component's own copy; else the number is copied into
// the caller's buffer. ERR_FAILED with an empty answer when none can be
// generated or stored; ERR_PARAMETER for a null length.
RTS_RESULT SysTargetGetSerialNumber(char** ppszSerialNumber, RTS_I32* pnLength);

// SYSTARGET_OS_ID and SYSTARGET_PROCESSOR_ID; ERR_PARAMETER for null.
RTS_RESULT SysTargetGetOperatingSystemId(RTS_UI32* pulId);
RTS_RESULT SysTargetGetProcessorId(RTS_UI32* pulId);

// Whether a required identification fits this device (pOwn null: the
// device's own type, id and version): ERR_OK; ERR_TYPE_MISMATCH,
// ERR_ID_MISMATCH or ERR_VERSION_MISMATCH; ERR_PARAMETER for a null
// requirement. A required version must match under
// TargetVersionMask and not be newer under TargetVersionCompatibilityMask.
RTS_RESULT SysTargetCheckIdent(const TARGET_IDENT* pRequired, const TARGET_IDENT* pOwn);

// Target-specific functions by name: this device offers none
// (ERR_NOT_IMPLEMENTED), so the
// component manager searches the export tables.
RTS_RESULT SysTargetResolveApi(const char* pszName, RTS_UI32 ulFlags, RTS_UI32 ulSignature, RTS_UI32 ulVersion,
                               void (**ppfFunction)(void));

// Operating-system part (Platforms/Integrity/Sys/SysTargetIntegrity.cpp),
// used by the generic part only.
// The two fixed texts the platform supplies for device and vendor name.
const char* SysTargetOSGetDeviceNameText(void);
const char* SysTargetOSGetVendorNameText(void);
// The platform's own serial number; ERR_NOT_IMPLEMENTED when it offers none.
RTS_RESULT SysTargetOSGetSerialNumber(char* pszSerialNumber, RTS_UI32 ulSize);
// The MAC address of the first network adapter whose MAC is not all zero;
// ERR_NO_OBJECT when there is none.
RTS_RESULT SysTargetOSGetAdapterMac(RTS_UI8 abyMac[6]);

// IEC exports, version CM_EXPORT_VERSION.
void systargetgettype(systargetgettype_struct* p);
void systargetgettype2(systargetgettype2_struct* p);
void systargetgetid(systargetgetid_struct* p);
void systargetgetid2(systargetgetid2_struct* p);
void systargetgetversion(systargetgetversion_struct* p);
void systargetgetversion2(systargetgetversion2_struct* p);
void systargetgetdevicename(systargetgetdevicename_struct* p);
void systargetgetdevicename2(systargetgetdevicename2_struct* p);
void systargetgetvendorname(systargetgetvendorname_struct* p);
void systargetgetvendorname2(systargetgetvendorname2_struct* p);
void systargetgetnodename(systargetgetnodename_struct* p);
void systargetgetnodename2(systargetgetnodename2_struct* p);
void systargetgetprocessorid(systargetgetprocessorid_struct* p);
void systargetgetoperatingsystemid(systargetgetoperatingsystemid_struct* p);
void systargetgetserialnumber(systargetgetserialnumber_struct* p);

RTS_RESULT SysTargetEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
