// Helpers that the file operations, the IEC exports, the file log back end
// and the component's hook share with the path translation (SysFilePath.cpp).
#pragma once

#include "SysFile.h"

// The name an IEC export hands on: ERR_OPERATION_DENIED when
// SysFileIsAccessAllowed denies it or the confinement of IEC names refuses it;
// otherwise the name translated with the IEC path list (when there is one) in
// pszBuffer, or the name itself. *ppszName is the name to use.
RTS_RESULT SysFileIecName(const char* pszFile, RTS_UI32 ulKind, char* pszBuffer, RTS_UI32 ulBufferSize,
                          const char** ppszName);

// True when the translated path lies in or below the directory of a volatile
// placeholder (a missing directory there is not created on open).
bool SysFileIsInVolatileDirectory(const char* pszPath);

// Counts the readings of the configuration into the path lists (0 until
// CH_INIT has read it). A log file opened under an older count was named
// with older lists and may have to move.
RTS_UI32 SysFileConfigurationReadCount(void);

// Hook work of the path translation, called from the component's hook:
// CH_INIT reads the configuration into the path lists (switching the
// PlcLogic prefix when needed) and creates the protected-file list;
// CH_INIT3 registers for the application manager's reset-to-origin event,
// CH_EXIT3 unregisters; CH_EXIT frees the lists and the protected-file list.
RTS_RESULT SysFilePathInit(void);
RTS_RESULT SysFilePathInit3(void);
RTS_RESULT SysFilePathExit3(void);
RTS_RESULT SysFilePathExit(void);

// The file log back end (SysFileLog.cpp): moves a log file that was written
// under a literal platform path to its translated name, keeping what the
// translated file already held (appended behind it). ERR_OK, or ERR_FAILED when
// the file cannot be moved (the literal file then stays as it is).
RTS_RESULT SysFileLogMoveFile(const char* pszLiteralPath, const char* pszTranslatedPath);
