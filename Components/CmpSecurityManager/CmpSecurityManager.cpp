// The registry of security settings: registration, lookups, the stored
// selections, and the component's stage work.
#include <string.h>

#include "CMUtils.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpPlcShell.h"
#include "CmpSecurityManager.h"
#include "CmpSecurityManagerInternal.h"
#include "CmpSettings.h"
#include "SysMem.h"

namespace {

// Keeps the settings in one locked memory pool, where an owner id and a name identify a setting.
// Registering takes a block, fills it with the default, lists it and then lets the stored value of
// the owner's section replace that default; later queries answer from memory. Functions that get a
// handle go through Locked, which leaves the pool locked for them, while lookups by name hold a
// MemPoolScope. SecManInit2 creates the pool and so precedes any registration; SecManExit3 removes
// the callbacks that walk the pool before SecManExit2 deletes it.
constexpr const char* kComponentName = SECMAN_COMPONENT_NAME;
constexpr const char* kShellCommand = "showsecuritysettings";
constexpr const char* kShellHelp =
    "showsecuritysettings\r\n\tShow the list of all security settings and the current configuration.";

// The pool cuts SECMAN_SETTING blocks, which hold pointers, out of this byte array; without
// alignas the array itself would promise no more than byte alignment.
alignas(8) RTS_UI8 s_registryMemory[MEMPOOL_STATIC_SIZE(SECMAN_NUM_STATIC_SETTINGS, sizeof(SECMAN_SETTING))];
RTS_HANDLE s_hRegistry = RTS_INVALID_HANDLE;
bool s_createAllOnStartup = false;
LOG_CMP_FILTER s_logFilter;
RTS_HANDLE s_hChanged = RTS_INVALID_HANDLE;
RTS_HANDLE s_hDescriptionsEvent = RTS_INVALID_HANDLE;
RTS_HANDLE s_hWriteEvent = RTS_INVALID_HANDLE;
bool s_dumped = false;

SECMAN_SETTING* First() { return static_cast<SECMAN_SETTING*>(MemPoolGetFirstUsedBlock(s_hRegistry, nullptr)); }
SECMAN_SETTING* Next(SECMAN_SETTING* p) {
  return static_cast<SECMAN_SETTING*>(MemPoolGetNextUsedBlock(s_hRegistry, p, nullptr));
}

// The owner's setting of that name; the registry must be locked.
SECMAN_SETTING* Find(CMPID cmpId, const char* pszName) {
  // Owner and name must both match, and the name with its case, so two components can register the
  // same key side by side.
  for (SECMAN_SETTING* s = First(); s; s = Next(s))
    if (s->cmpId == cmpId && strcmp(s->pszName, pszName) == 0) return s;
  return nullptr;
}

// Frees what a setting owns and returns its block; it is no longer listed.
void Free(SECMAN_SETTING* s) {
  // An integer setting never initialised its two strings, so they are released for the string type
  // alone.
  if (s->ulFlags & SECMAN_FLAG_EDITABLE && s->editable.ulType == SECMAN_TYPE_STRING) {
    CMUtlStringExit(&s->current);
    CMUtlStringExit(&s->defaultValue);
  }
  // Null for an editable setting, and for an enumerated one whose table could not be allocated.
  if (s->pListed) SysMemFreeData(kComponentName, s->pListed);
  MemPoolPutBlock(s);
}

// A block for a new setting; the registry must be locked.
SECMAN_SETTING* Take(CMPID cmpId, const char* pszName, const char* pszDescription, RTS_UI32 ulFlags) {
  // The block belongs to the pool but is not listed yet: until Append runs, a failed registration
  // gives it back with Free and needs no removal from the list.
  auto* s = static_cast<SECMAN_SETTING*>(MemPoolGetBlock2(s_hRegistry, 1, kComponentName, nullptr));
  if (s == nullptr) return nullptr;
  // Zeroing clears SECMAN_FLAG_LOADED, pListed and both strings, which is what lets Free work on a
  // setting that is only half built.
  memset(s, 0, sizeof(*s));
  s->pszName = pszName;
  s->pszDescription = pszDescription;
  s->cmpId = cmpId;
  s->ulFlags = ulFlags;
  // Index 0 is a real table entry, so "nothing selected" needs a value of its own.
  s->iSelected = -1;
  return s;
}

// Takes a new setting into the registry and loads it; the registry must be
// locked.
RTS_HANDLE Append(SECMAN_SETTING* s, RTS_RESULT* pResult) {
  MemPoolAppendUsedBlock(s);
  // Runs after the caller has put the default in place, so a stored value replaces it and a
  // missing one leaves it.
  SecManLoad(s);
  return CMUtlAnswer(pResult, ERR_OK, static_cast<RTS_HANDLE>(s));
}

// The setting of a handle when it is in the registry (then locked: the
// caller unlocks), else null.
SECMAN_SETTING* Locked(RTS_HANDLE hSetting) {
  if (s_hRegistry == RTS_INVALID_HANDLE || hSetting == nullptr || hSetting == RTS_INVALID_HANDLE) return nullptr;
  // A successful check is also what takes the lock. Code that gets a setting from here must reach
  // MemPoolUnlock on each way out, or the registry stays locked.
  if (MemPoolIsValidBlock(s_hRegistry, hSetting) != ERR_OK) return nullptr;
  return static_cast<SECMAN_SETTING*>(hSetting);
}

// The line goes in as an argument of "%s", so a percent sign in a setting's text is not read as a
// format. The unused second parameter makes the function fit PF_SECMAN_LINE.
void LogLine(const char* pszLine, void*) { LogAddFiltered(s_logFilter, LOG_DEBUG, 0, 0, "%s", pszLine); }

}  // namespace

RTS_HANDLE SecManRegistry() { return s_hRegistry; }
bool SecManCreateAllOnStartup() { return s_createAllOnStartup; }

void SecManLoad(SECMAN_SETTING* s) {
  // A loaded setting is not read again, so a selection changed in memory stays, and a later edit
  // of the configuration shows only after a new registration.
  if (s->ulFlags & SECMAN_FLAG_LOADED) return;
  // Without the owner's name there is no section to read. SECMAN_FLAG_LOADED stays clear, so the
  // next query or listing tries again.
  if (CMGetComponentName(s->cmpId, s->szOwner, sizeof(s->szOwner)) != ERR_OK) return;
  if (s->ulFlags & SECMAN_FLAG_ENUMERATED) {
    char name[128] = "";
    RTS_I32 size = sizeof(name);
    // The stored text is compared with the table, case included. With the values YES and NO, a
    // stored "NO" sets iSelected to 1, while "no" matches nothing and the default remains.
    if (SettgGetStringValue(s->szOwner, s->pszName, name, &size, "", 1) == ERR_OK && name[0] != 0) {
      for (RTS_UI32 i = 0; i < s->ulCount; i++)
        if (strcmp(s->pValues[i].pszName, name) == 0) s->iSelected = static_cast<RTS_I32>(i);
    }
  } else if (s->editable.ulType == SECMAN_TYPE_INT) {
    RTS_I32 value = 0;
    // The value is taken over on ERR_OK alone; otherwise the 0 in the local variable would wipe
    // out a registered default such as 300.
    if (SettgGetIntValue(s->szOwner, s->pszName, &value, 0, 1) == ERR_OK)
      s->editable.current.ulValue = static_cast<RTS_UI32>(value);
  } else {
    RTS_I32 size = 0;
    // The first call passes no buffer and just asks for the size; the second one reads the text
    // into a buffer of that size.
    if (SettgGetStringValue(s->szOwner, s->pszName, nullptr, &size, "", 1) == ERR_OK && size > 0) {
      char* text = static_cast<char*>(SysMemAllocData(kComponentName, static_cast<RTS_UI32>(size), nullptr));
      if (text != nullptr) {
        // The public pointer is fetched again after the copy, so that it refers to the text the
        // string now owns.
        if (SettgGetStringValue(s->szOwner, s->pszName, text, &size, "", 0) == ERR_OK &&
            CMUtlStringCpy(&s->current, text) == ERR_OK)
          s->editable.current.pszValue = CMUtlStringGetText(&s->current);
        SysMemFreeData(kComponentName, text);
      }
    }
  }
  s->ulFlags |= SECMAN_FLAG_LOADED;
}

extern "C" {

RTS_HANDLE SecManRegisterSetting(CMPID cmpId, const char* pszName, const char* pszDescription, const char* pszDefault,
                                 const SECMAN_SETTING_VALUE* pValues, RTS_UI32 ulCount, RTS_RESULT* pResult) {
  if (pszName == nullptr || pValues == nullptr || ulCount == 0)
    return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  // Names are compared with strcmp at loading, at a change and for the default, so one entry
  // without a name refuses the whole table.
  for (RTS_UI32 i = 0; i < ulCount; i++)
    if (pValues[i].pszName == nullptr) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  // Checked before the scope below, which needs a real pool to lock.
  if (s_hRegistry == RTS_INVALID_HANDLE) return CMUtlAnswer(pResult, ERR_NOT_INITIALISED, RTS_INVALID_HANDLE);

  // Held from the lookup to the append, so two callers cannot both find the name free and list it
  // twice.
  MemPoolScope lock(s_hRegistry);
  // The first registration wins: the new table, description and default are dropped, and the
  // caller gets the handle that exists.
  if (SECMAN_SETTING* existing = Find(cmpId, pszName))
    return CMUtlAnswer(pResult, ERR_DUPLICATE, static_cast<RTS_HANDLE>(existing));
  SECMAN_SETTING* s = Take(cmpId, pszName, pszDescription, SECMAN_FLAG_ENUMERATED);
  if (s == nullptr) return CMUtlAnswer(pResult, ERR_NO_MEMORY, RTS_INVALID_HANDLE);
  s->ulCount = ulCount;
  s->pValues = pValues;
  // A second table in the settings service's own entry format, built once here so that a listing
  // can hand out the pointer. Entry i mirrors pValues[i], and Free releases it.
  s->pListed = static_cast<SETTG_VALUE_ENTRY*>(
      SysMemAllocData(kComponentName, static_cast<RTS_UI32>(ulCount * sizeof(SETTG_VALUE_ENTRY)), nullptr));
  if (s->pListed == nullptr) {
    Free(s);
    return CMUtlAnswer(pResult, ERR_NO_MEMORY, RTS_INVALID_HANDLE);
  }
  for (RTS_UI32 i = 0; i < ulCount; i++)
    s->pListed[i] = {0, pValues[i].ulValueId, pValues[i].pszName, pValues[i].pszDescription};
  // A default that names no entry leaves iSelected at -1. With YES and NO and the default "YES",
  // both fields become 0; a stored "NO" then moves iSelected to 1 while ulDefault keeps 0 for the
  // "[DEFAULT]" mark.
  if (pszDefault != nullptr) {
    for (RTS_UI32 i = 0; i < ulCount; i++) {
      if (strcmp(pValues[i].pszName, pszDefault) == 0) {
        s->iSelected = static_cast<RTS_I32>(i);
        s->ulDefault = i;
        break;
      }
    }
  }
  return Append(s, pResult);
}

RTS_HANDLE SecManRegisterEditableSetting(CMPID cmpId, const char* pszName, const char* pszDescription, RTS_UI32 ulType,
                                         RTS_UINTPTR ulDefault, RTS_RESULT* pResult) {
  if (pszName == nullptr || (ulType != SECMAN_TYPE_STRING && ulType != SECMAN_TYPE_INT))
    return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  if (s_hRegistry == RTS_INVALID_HANDLE) return CMUtlAnswer(pResult, ERR_NOT_INITIALISED, RTS_INVALID_HANDLE);

  MemPoolScope lock(s_hRegistry);
  if (SECMAN_SETTING* existing = Find(cmpId, pszName))
    return CMUtlAnswer(pResult, ERR_DUPLICATE, static_cast<RTS_HANDLE>(existing));
  SECMAN_SETTING* s = Take(cmpId, pszName, pszDescription, SECMAN_FLAG_EDITABLE);
  if (s == nullptr) return CMUtlAnswer(pResult, ERR_NO_MEMORY, RTS_INVALID_HANDLE);
  s->editable.ulType = ulType;
  if (ulType == SECMAN_TYPE_INT) {
    // The parameter is as wide as a pointer because it can also carry a text; for an integer its
    // low 32 bits count.
    s->editable.current.ulValue = s->editable.defaultValue.ulValue = static_cast<RTS_UI32>(ulDefault);
    return Append(s, pResult);
  }
  const char* text = ulDefault ? reinterpret_cast<const char*>(ulDefault) : "";
  // Two separate copies: a change rewrites the current text and must leave the default as it was
  // registered.
  if (CMUtlStringInit2(&s->current, kComponentName, text, 1) != ERR_OK ||
      CMUtlStringInit2(&s->defaultValue, kComponentName, text, 1) != ERR_OK) {
    Free(s);
    return CMUtlAnswer(pResult, ERR_NO_MEMORY, RTS_INVALID_HANDLE);
  }
  s->editable.current.pszValue = CMUtlStringGetText(&s->current);
  s->editable.defaultValue.pszValue = CMUtlStringGetText(&s->defaultValue);
  return Append(s, pResult);
}

RTS_RESULT SecManUnregisterSetting(RTS_HANDLE hSetting) {
  // Locked answers null for a missing registry and for a bad handle alike, so this case is told
  // apart first.
  if (s_hRegistry == RTS_INVALID_HANDLE) return ERR_NOT_INITIALISED;
  SECMAN_SETTING* s = Locked(hSetting);
  if (s == nullptr) return ERR_PARAMETER;
  // Done under the lock that Locked took. From here on no walk meets the setting, and the same
  // handle passed in again is refused with ERR_PARAMETER.
  MemPoolRemoveUsedBlock(s);
  MemPoolUnlock(s_hRegistry);
  Free(s);
  return ERR_OK;
}

RTS_HANDLE SecManFindSetting(CMPID cmpId, const char* pszName, RTS_RESULT* pResult) {
  if (s_hRegistry == RTS_INVALID_HANDLE) return CMUtlAnswer(pResult, ERR_NOT_INITIALISED, RTS_INVALID_HANDLE);
  if (pszName == nullptr) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  MemPoolScope lock(s_hRegistry);
  SECMAN_SETTING* s = Find(cmpId, pszName);
  return s ? CMUtlAnswer(pResult, ERR_OK, static_cast<RTS_HANDLE>(s))
           : CMUtlAnswer(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
}

const SECMAN_SETTING_VALUE* SecManGetSetting(RTS_HANDLE hSetting, RTS_RESULT* pResult) {
  SECMAN_SETTING* s = Locked(hSetting);
  if (s == nullptr) return CMUtlAnswer<const SECMAN_SETTING_VALUE*>(pResult, ERR_PARAMETER, nullptr);
  const SECMAN_SETTING_VALUE* value = nullptr;
  // This result stands for an editable setting, which skips the whole branch below.
  RTS_RESULT result = ERR_PARAMETER;
  if (s->ulFlags & SECMAN_FLAG_ENUMERATED) {
    // The override replaces the selection in the registry, not just this answer, so listings show
    // it afterwards too. The stored key is not written.
    if (s_createAllOnStartup && strcmp(s->pszName, SECMAN_SETTING_CREATE_SELF_SIGNED_CERT) == 0) {
      for (RTS_UI32 i = 0; i < s->ulCount; i++)
        if (strcmp(s->pValues[i].pszName, "YES") == 0) s->iSelected = static_cast<RTS_I32>(i);
    }
    SecManLoad(s);
    result = ERR_NO_OBJECT;
    // Guards the table access: -1, the mark for no selection, ends in ERR_NO_OBJECT.
    if (s->iSelected >= 0 && static_cast<RTS_UI32>(s->iSelected) < s->ulCount) {
      value = &s->pValues[s->iSelected];
      result = ERR_OK;
    }
  }
  MemPoolUnlock(s_hRegistry);
  return CMUtlAnswer(pResult, result, value);
}

const SECMAN_EDITABLE_VALUE* SecManGetEditableSetting(RTS_HANDLE hSetting, RTS_RESULT* pResult) {
  SECMAN_SETTING* s = Locked(hSetting);
  if (s == nullptr) return CMUtlAnswer<const SECMAN_EDITABLE_VALUE*>(pResult, ERR_PARAMETER, nullptr);
  const SECMAN_EDITABLE_VALUE* value = nullptr;
  if (s->ulFlags & SECMAN_FLAG_EDITABLE) {
    SecManLoad(s);
    // Points into the setting itself: a later change shows through the same pointer, which ends
    // with the registration.
    value = &s->editable;
  }
  MemPoolUnlock(s_hRegistry);
  return CMUtlAnswer(pResult, value ? ERR_OK : ERR_PARAMETER, value);
}

RTS_RESULT SecManRegisterCertUseCase(CMPID, void*) { return ERR_NOT_IMPLEMENTED; }
RTS_RESULT SecManCheckTlsParameters(RTS_UI32, RTS_UI32, RTS_UI32) { return ERR_OK; }

}  // extern "C"

// ---- Stage work -------------------------------------------------------------

RTS_RESULT SecManInit2() {
  RTS_RESULT result = ERR_OK;
  s_hRegistry = MemPoolCreateStatic(sizeof(SECMAN_SETTING), sizeof(s_registryMemory), s_registryMemory, &result);
  // Without a registry the stage fails with the pool's own result; the steps after this do not
  // stop the start.
  if (s_hRegistry == RTS_INVALID_HANDLE) return result;
  RTS_I32 createAll = 0;
  // The value starts at 0, so a missing key leaves the switch off; any other number turns it on.
  SettgGetIntValue(kComponentName, SECMAN_KEY_CREATE_ALL_ON_STARTUP, &createAll, 0, 0);
  s_createAllOnStartup = createAll != 0;
  LogGetComponentFilter(&s_logFilter, STD_LOGGER, CMPID_CmpSecurityManager, nullptr);
  s_hChanged = EventCreate(EVT_SecManSettingChanged, CMPID_CmpSecurityManager, nullptr);
  s_dumped = false;
  return ERR_OK;
}

RTS_RESULT SecManExit2() {
  if (s_hRegistry != RTS_INVALID_HANDLE) {
    {
      // The inner block ends the lock before MemPoolDelete, since the scope must not unlock a pool
      // that is gone.
      MemPoolScope lock(s_hRegistry);
      // Takes the first setting anew each round, so the walk never steps on from a block it has
      // just freed.
      while (SECMAN_SETTING* s = First()) {
        MemPoolRemoveUsedBlock(s);
        Free(s);
      }
    }
    MemPoolDelete(s_hRegistry, kComponentName);
    s_hRegistry = RTS_INVALID_HANDLE;
  }
  if (s_hChanged != RTS_INVALID_HANDLE) EventDelete(s_hChanged);
  s_hChanged = RTS_INVALID_HANDLE;
  return ERR_OK;
}

RTS_RESULT SecManInit3() {
  PlcShellRegisterCommand(kShellCommand, kShellHelp, SecManOnShellCommand, PLCSHELL_FLAG_FUNCTION);
  s_hDescriptionsEvent = EventOpen(EVT_SettgDescriptions, CMPID_CmpSettings, nullptr);
  // An event that cannot be opened leaves its callback out, and the handle stays invalid, which
  // SecManExit3 checks for.
  if (s_hDescriptionsEvent != RTS_INVALID_HANDLE)
    EventRegisterCallbackFunction(s_hDescriptionsEvent, SecManOnSettingsDescriptions, 0);
  s_hWriteEvent = EventOpen(EVT_SettgWrite, CMPID_CmpSettings, nullptr);
  if (s_hWriteEvent != RTS_INVALID_HANDLE) EventRegisterCallbackFunction(s_hWriteEvent, SecManOnSettingsWrite, 0);
  return ERR_OK;
}

RTS_RESULT SecManExit3() {
  if (s_hWriteEvent != RTS_INVALID_HANDLE) {
    EventUnregisterCallbackFunction(s_hWriteEvent, SecManOnSettingsWrite);
    EventClose(s_hWriteEvent);
  }
  if (s_hDescriptionsEvent != RTS_INVALID_HANDLE) {
    EventUnregisterCallbackFunction(s_hDescriptionsEvent, SecManOnSettingsDescriptions);
    EventClose(s_hDescriptionsEvent);
  }
  s_hWriteEvent = s_hDescriptionsEvent = RTS_INVALID_HANDLE;
  PlcShellUnregisterCommand(SecManOnShellCommand);
  return ERR_OK;
}

RTS_RESULT SecManCommCycle() {
  if (s_dumped || s_hRegistry == RTS_INVALID_HANDLE) return ERR_OK;
  // Set before the walk and cleared by SecManInit2, so one run dumps once, even when the filter
  // lets no line through. Settings registered later are missing from the dump.
  s_dumped = true;
  MemPoolScope lock(s_hRegistry);
  LogLine("--- Security Settings ---", nullptr);
  for (SECMAN_SETTING* s = First(); s; s = Next(s)) {
    SecManLoad(s);
    LogAddFiltered(s_logFilter, LOG_DEBUG, 0, 0, "Cmp=%s, Setting=%s", s->szOwner, s->pszName);
    SecManDescribe(s, false, LogLine, nullptr);
  }
  return ERR_OK;
}

void SecManPostChanged() {
  RTS_UI8 parameter = 0;
  // The handle is invalid when the event could not be created and after SecManExit2; nothing is
  // posted then.
  if (s_hChanged != RTS_INVALID_HANDLE)
    EventPostArgs(s_hChanged, EVTPARAMID_SecManSettingChanged, EVTVERSION_SecManSettingChanged, &parameter);
}
