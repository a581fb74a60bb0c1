// Helpers that the file operations and the IEC exports share with the path
// translation (SysFilePath.cpp).
#pragma once

#include "SysFile.h"

// The name an IEC export hands on: 39 when SysFileIsAccessAllowed denies it;
// otherwise the name translated with the IEC path list (when there is one)
// in pszBuffer, or the name itself. *ppszName is the name to use.
RTS_RESULT SysFileIecName(const char* pszFile, RTS_UI32 ulKind, char* pszBuffer, RTS_UI32 ulBufferSize,
                          const char** ppszName);

// True when the translated path lies in or below the directory of a volatile
// placeholder (a missing directory there is not created on open).
bool SysFileIsInVolatileDirectory(const char* pszPath);
