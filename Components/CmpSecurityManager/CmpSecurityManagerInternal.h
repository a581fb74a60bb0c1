// What the security manager's files share: its stage work and the registry.
#pragma once

#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "CmpSecurityManager.h"

// ---- Stage work, called by the hook in CmpSecurityManagerComponent.cpp -----

// CH_INIT2: the registry, "CreateAllOnStartup", the log filter, the own
// event. CH_EXIT2: every setting unregistered, registry and event deleted.
RTS_RESULT SecManInit2(void);
RTS_RESULT SecManExit2(void);
// CH_INIT3: the shell command and the callbacks on the settings service's
// events. CH_EXIT3: both removed.
RTS_RESULT SecManInit3(void);
RTS_RESULT SecManExit3(void);
// CH_COMM_CYCLE: the registry dumped to the log once.
RTS_RESULT SecManCommCycle(void);

// ---- The registry (CmpSecurityManager.cpp) ---------------------------------

// The pool of registered settings, in registration order; RTS_INVALID_HANDLE
// before CH_INIT2. Its lock guards the list.
RTS_HANDLE SecManRegistry(void);
// Loads the stored selection or value once (SECMAN_FLAG_LOADED).
void SecManLoad(SECMAN_SETTING* pSetting);
// "CreateAllOnStartup" of the own section.
bool SecManCreateAllOnStartup(void);

// ---- Listing and changing (CmpSecurityManagerListing.cpp) -------------------

// The settings service's events: the descriptions of the security settings
// and a client's change of one of them.
void SecManOnSettingsDescriptions(EVENT_POST_PARAM* pEventParam);
void SecManOnSettingsWrite(EVENT_POST_PARAM* pEventParam);
// The change of a setting as the settings service hands it over: ERR_OK,
// with *pbChanged when the value changed (written to the owner's section);
// ERR_PARAMETER for an unknown owner, setting or value; ERR_FAILED for an
// entry of the other kind.
RTS_RESULT SecManChangeSetting(const SETTG_DESCRIPTOR* pEntry, bool* pbChanged);
// The value lines of a setting, each handed to the visitor without line end,
// in the form of the log dump (bShell 0) or of the shell listing (1).
typedef void (*PF_SECMAN_LINE)(const char* pszLine, void* pContext);
void SecManDescribe(SECMAN_SETTING* pSetting, bool bShell, PF_SECMAN_LINE pfLine, void* pContext);
// The shell command "showsecuritysettings".
void SecManOnShellCommand(EVENT_POST_PARAM* pEventParam);
// Posts EVT_SecManSettingChanged.
void SecManPostChanged(void);
