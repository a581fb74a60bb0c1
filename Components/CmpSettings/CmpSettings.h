// Settings: typed access to the configuration file by section and key, each
// read with a default.
#pragma once

#include "CM.h"

#define CMPID_CmpSettings 0x1Au

// The file copied to the configuration file's name when that is missing.
#define SETTG_TEMPLATE_FILE "Master.cfg"

#ifdef __cplusplus
extern "C" {
#endif

// Loads the main configuration file (".cfg" is added to a name without
// suffix); when it is missing, the template is used. 16 when neither exists.
RTS_RESULT SettgOpenDatabase(const char* pszFileName);
// The file name of the loaded configuration; 3 when none is loaded.
RTS_RESULT SettgGetDatabaseName(char* pszBuffer, RTS_SIZE nSize);

// 0 found, 1 not found (the default is answered). A value containing "0x" is
// read in base 16, any other in base 10.
RTS_RESULT SettgGetIntValue(const char* pszSection, const char* pszKey, RTS_I32* piValue, RTS_I32 iDefault,
                            RTS_I32 bReload);
// 0 found, 1 not found (the default is copied), 15 when the copy was cut;
// with a null buffer *piSize becomes the size needed.
RTS_RESULT SettgGetStringValue(const char* pszSection, const char* pszKey, char* pszValue, RTS_I32* piSize,
                               const char* pszDefault, RTS_I32 bReload);

RTS_RESULT CmpSettingsEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
