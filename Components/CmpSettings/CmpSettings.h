// Settings: typed access to the configuration by section and key, each read
// with a default. The values live in the main configuration file and in the
// further files that its FileReference.N keys route sections to; every file
// is held in memory, edited in place and written back through a backup file
// (the name with its last character replaced by '_'), so that a crash leaves
// either the old or the new file loadable.
#pragma once

#include "CM.h"

#define CMPID_CmpSettings 0x1Au

// The file copied to the configuration file's name when that is missing; it
// lies on the drive of the configuration file ("/NAND/Master.cfg").
#define SETTG_TEMPLATE_FILE "Master.cfg"
#define SETTG_SECTION "CmpSettings"
#define SETTG_KEY_WRITE_PROTECTED "IsWriteProtected"
#define SETTG_KEY_FILE_REFERENCE "FileReference"

// Events of the settings (provider CMPID_CmpSettings, created at CH_INIT2 and
// deleted at CH_EXIT2); the online service posts them.
#define EVT_SettgRead 0x10001u         /* a setting is read by a client */
#define EVT_SettgWrite 0x10002u        /* a setting is written by a client */
#define EVT_SettgDescriptions 0x10003u /* descriptions of settings are requested */

// The user-management objects whose rights guard the settings.
#define SETTG_USERMGR_OBJECT "Device.Settings"
#define SETTG_USERMGR_OBJECT_SECURITY "Device.Settings.SecuritySettings"

// What SettgGetIntValueInRange takes for a value beyond one of its bounds:
// that bound, or with these flags the default.
#define SETTG_RANGE_CLAMP 0x0u
#define SETTG_RANGE_DEFAULT_BELOW 0x1u
#define SETTG_RANGE_DEFAULT_ABOVE 0x2u
#define SETTG_RANGE_DEFAULT (SETTG_RANGE_DEFAULT_BELOW | SETTG_RANGE_DEFAULT_ABOVE)

#ifdef __cplusplus
extern "C" {
#endif

// Loads the main configuration file and the files it references. A name
// without ".cfg" or ".ini" gets ".cfg"; a missing file is created from the
// template of its drive first. ERR_NO_OBJECT when neither exists.
RTS_RESULT SettgOpenDatabase(const char* pszFileName);
// The file name of the loaded main configuration file; ERR_NOT_INITIALISED when
// none is loaded.
RTS_RESULT SettgGetDatabaseName(char* pszBuffer, RTS_SIZE nSize);

// Update bracket: while it is open, written values stay in memory; the files
// are written when the last SettgEndUpdate closes it (ERR_CALL_AGAIN while it
// is still open, ERR_NOT_INITIALISED without an open bracket, else the first
// write failure).
RTS_RESULT SettgBeginUpdate(void);
RTS_RESULT SettgEndUpdate(void);

// Getters: ERR_OK found, ERR_FAILED not found (the default is answered),
// ERR_NOT_INITIALISED without a loaded configuration. bReload 1 reads every
// file from storage again first (not while an update is open); a failed reload
// is then the result.
// A value containing "0x" is read in base 16, any other in base 10.
RTS_RESULT SettgGetIntValue(const char* pszSection, const char* pszKey, RTS_I32* piValue, RTS_I32 iDefault,
                            RTS_I32 bReload);
// An integer setting that must lie in iMin..iMax; the answer always does (a
// default outside them is taken to the nearer bound). An absent key, or no
// configuration, answers the default. A value beyond a bound is replaced as
// ulRange says (SETTG_RANGE_*), and a value that is not one whole number
// (base 16 with "0x", else base 10; no two's complement for texts beyond 32
// bits, which lie beyond a bound) by the default; either is logged as a
// warning that names the section, the key, the text read and the value
// taken. *pResult: ERR_OK the key's value, ERR_FAILED absent, ERR_OUT_OF_LIMITS
// present but replaced, ERR_NOT_INITIALISED no configuration, ERR_PARAMETER
// null section or key or iMin above iMax (the default is answered as it is).
RTS_I32 SettgGetIntValueInRange(const char* pszSection, const char* pszKey, RTS_I32 iDefault, RTS_I32 iMin,
                                RTS_I32 iMax, RTS_UI32 ulRange, RTS_RESULT* pResult);
// ERR_BUFFERSIZE when the copy was cut to *piSize - 1 characters; with a null
// buffer *piSize becomes the size needed.
RTS_RESULT SettgGetStringValue(const char* pszSection, const char* pszKey, char* pszValue, RTS_I32* piSize,
                               const char* pszDefault, RTS_I32 bReload);
// Sizes in UTF-16 units; the value is stored in the escaped text form.
RTS_RESULT SettgGetWStringValue(const char* pszSection, const char* pszKey, RTS_WCHAR* pwszValue, RTS_I32* piSize,
                                const RTS_WCHAR* pwszDefault, RTS_I32 bReload);

// Setters: ERR_OK also when the stored value is already equal (nothing is
// written); ERR_WRITE_PROTECTED when no writable file takes the key;
// ERR_UNAVAILABLE for what could break the file's lines: a control character in
// the value or the section, "=", "[", "]" or ";" in the key, "[" or "]" in the
// section or a section that begins with ";"; ERR_PARAMETER for null arguments
// or an empty key.
// iBase 2, 10 or 16 (any other gives 10).
RTS_RESULT SettgSetIntValue(const char* pszSection, const char* pszKey, RTS_I32 iValue, RTS_UI32 iBase);
// Writes at most iLen characters of the value.
RTS_RESULT SettgSetStringValue(const char* pszSection, const char* pszKey, const char* pszValue, RTS_I32 iLen);
// ERR_INVALID_CHARACTER when the first iLen units are not valid UTF-16.
RTS_RESULT SettgSetWStringValue(const char* pszSection, const char* pszKey, const RTS_WCHAR* pwszValue, RTS_I32 iLen);
// ERR_NO_OBJECT when the key is absent, ERR_WRITE_PROTECTED when its file is
// write-protected.
RTS_RESULT SettgRemoveKey(const char* pszSection, const char* pszKey);
// Empties the section (its header stays) in every writable file holding it:
// ERR_NO_OBJECT when no file holds it, ERR_WRITE_PROTECTED when only
// write-protected files do.
RTS_RESULT SettgRemoveSection(const char* pszSection);

// The online service of the settings (service group SG_SETTINGS), defined in
// CmpSettingsService.cpp: the component's hook calls these at CH_INIT_COMM
// and CH_EXIT_COMM once that file is in the folder.
RTS_RESULT SettgSrvRegister(void);
RTS_RESULT SettgSrvUnregister(void);

// Parameter records of the IEC exports: the arguments of the function of the
// same name in order, the result in the last field.
typedef struct {
  const char* pszSection;
  const char* pszKey;
  const RTS_WCHAR* pwszValue;
  RTS_I32 iLen;
  RTS_RESULT Result;
} settgsetwstringvalue_struct;

typedef struct {
  const char* pszSection;
  const char* pszKey;
  const char* pszValue;
  RTS_I32 iLen;
  RTS_RESULT Result;
} settgsetstringvalue_struct;

typedef struct {
  const char* pszSection;
  const char* pszKey;
  RTS_I32 iValue;
  RTS_UI32 iBase;
  RTS_RESULT Result;
} settgsetintvalue_struct;

typedef struct {
  const char* pszSection;
  const char* pszKey;
  RTS_RESULT Result;
} settgremovekey_struct;

typedef struct {
  const char* pszSection;
  const char* pszKey;
  RTS_WCHAR* pwszValue;
  RTS_I32* piSize;
  const RTS_WCHAR* pwszDefault;
  RTS_I32 bReload;
  RTS_RESULT Result;
} settggetwstringvalue_struct;

typedef struct {
  const char* pszSection;
  const char* pszKey;
  char* pszValue;
  RTS_I32* piSize;
  const char* pszDefault;
  RTS_I32 bReload;
  RTS_RESULT Result;
} settggetstringvalue_struct;

typedef struct {
  const char* pszSection;
  const char* pszKey;
  RTS_I32* piValue;
  RTS_I32 iDefault;
  RTS_I32 bReload;
  RTS_RESULT Result;
} settggetintvalue_struct;

typedef struct {
  RTS_RESULT Result;
} settgbeginupdate_struct;
typedef settgbeginupdate_struct settgendupdate_struct;

// IEC exports, version CM_EXPORT_VERSION.
void settgsetwstringvalue(settgsetwstringvalue_struct* p);
void settgsetstringvalue(settgsetstringvalue_struct* p);
void settgsetintvalue(settgsetintvalue_struct* p);
void settgremovekey(settgremovekey_struct* p);
void settggetwstringvalue(settggetwstringvalue_struct* p);
void settggetstringvalue(settggetstringvalue_struct* p);
void settggetintvalue(settggetintvalue_struct* p);
void settgendupdate(settgendupdate_struct* p);
void settgbeginupdate(settgbeginupdate_struct* p);

RTS_RESULT CmpSettingsEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
