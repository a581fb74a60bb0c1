// The configuration-file engine under the settings functions
// (CmpSettingsFile.cpp): the files held in memory, lookups in their text,
// edits in place, and writing through the backup file.
#pragma once

#include <string_view>
#include <type_traits>

#include "CmpSettings.h"

#define SETTG_COMPONENT_NAME "CmpSettings"
// Room for a file name and for a file's section list, terminator included.
#define SETTG_NAME_SIZE 255

// Called with the value text while the files are locked; the view is valid
// only during the call.
using SettgValueVisitor = void (*)(std::string_view value, void* pContext);

// The steps of SettgOpenDatabase: loads the main file (created from the
// template when missing) and the files it references; ERR_NO_OBJECT when there
// is none.
RTS_RESULT SettgFileOpenMain(const char* pszFileName);
RTS_RESULT SettgFileGetMainName(char* pszBuffer, RTS_SIZE nSize);

// Lookups go through the index of each text (the default), or scan the
// texts: both answer the same; tests compare them.
void SettgFileUseIndex(bool bUse);

// ERR_OK found (the visitor was called), ERR_FAILED not found,
// ERR_NOT_INITIALISED without configuration.
RTS_RESULT SettgFileReadValue(const char* pszSection, const char* pszKey, SettgValueVisitor pfVisit, void* pContext);
template <typename Visit>
inline RTS_RESULT SettgFileReadValue(const char* pszSection, const char* pszKey, Visit&& visit) {
  using V = std::remove_reference_t<Visit>;
  return SettgFileReadValue(
      pszSection, pszKey, [](std::string_view value, void* pContext) { (*static_cast<V*>(pContext))(value); },
      const_cast<void*>(static_cast<const void*>(&visit)));
}

// Writes the value text (refused with ERR_UNAVAILABLE when it or the key or the
// section could break the lines of the file) and then the file.
RTS_RESULT SettgFileWriteValue(const char* pszSection, const char* pszKey, std::string_view value);
RTS_RESULT SettgFileRemoveKey(const char* pszSection, const char* pszKey);
RTS_RESULT SettgFileRemoveSection(const char* pszSection);

// Every file read from storage again (skipped while an update is open).
RTS_RESULT SettgFileReloadAll(void);
// Every file written to storage; the first failure is the result.
RTS_RESULT SettgFileWriteAll(void);

// The update counter: files are only marked while it is above 0.
RTS_I32 SettgFileAddToUpdateCount(RTS_I32 iDelta);
bool SettgFileIsUpdateOpen(void);

// CH_INIT: the lock of the file records; CH_EXIT_SYSTEM: every record freed.
RTS_RESULT SettgFileCreateLock(void);
void SettgFileCloseAll(void);

// The settings' own stage work: CH_INIT2/CH_EXIT2 their events, CH_INIT3/
// CH_EXIT3 the user-management objects and the configuration backup's event.
RTS_RESULT SettgCreateEvents(void);
void SettgDeleteEvents(void);
RTS_RESULT SettgInit3(void);
RTS_RESULT SettgExit3(void);
