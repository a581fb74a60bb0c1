// The security settings as the settings service lists and changes them, as
// the log dump and the shell command show them.
#include <stdarg.h>
#include <string.h>

#include "CMUtils.h"
#include "CmpMemPool.h"
#include "CmpPlcShell.h"
#include "CmpSecurityManager.h"
#include "CmpSecurityManagerInternal.h"
#include "CmpSettings.h"

namespace {

// Connects the registry to its viewers and to clients that change it. A write event runs through
// SecManChangeSetting, which finds the setting by component name and key, checks that kind and
// type fit, updates memory and the owner's section, and reports whether anything changed. The
// description event turns each setting into a descriptor in the caller's pool. SecManDescribe
// produces the value lines for both the log dump and the shell, with a callback deciding where a
// line goes. The walks hold the registry lock and load a setting before showing it.
constexpr const char* kComponentName = SECMAN_COMPONENT_NAME;

// The comparison ignores case, so "security" is accepted as well; a null text is not.
bool IsSecuritySection(const char* pszSection) {
  return pszSection != nullptr && CMUtlStrICmp(pszSection, SECMAN_SETTINGS_SECTION) == 0;
}

// The setting of an entry's owner (by component name) and key; the registry
// must be locked.
SECMAN_SETTING* FindEntry(const SETTG_DESCRIPTOR& entry) {
  CMPID cmpId = 0;
  // The entry names its owner by text while the registry keeps ids, so a component name that
  // cannot be resolved ends the search here.
  if (entry.pszSection == nullptr || entry.pszKey == nullptr || CMGetCmpId(entry.pszSection, &cmpId) != ERR_OK)
    return nullptr;
  RTS_HANDLE hRegistry = SecManRegistry();
  for (void* p = MemPoolGetFirstUsedBlock(hRegistry, nullptr); p; p = MemPoolGetNextUsedBlock(hRegistry, p, nullptr)) {
    auto* s = static_cast<SECMAN_SETTING*>(p);
    if (s->cmpId == cmpId && strcmp(s->pszName, entry.pszKey) == 0) return s;
  }
  return nullptr;
}

RTS_RESULT ChangeEnumerated(SECMAN_SETTING* s, const char* pszValue, bool* pbChanged) {
  // The test for a negative index keeps the next line from reading the table at -1.
  if (pszValue == nullptr || s->iSelected < 0) return ERR_PARAMETER;
  // Choosing the current value again succeeds with *pbChanged still false, so nothing is written
  // and no event follows.
  if (strcmp(s->pValues[s->iSelected].pszName, pszValue) == 0) return ERR_OK;
  for (RTS_UI32 i = 0; i < s->ulCount; i++) {
    if (strcmp(s->pValues[i].pszName, pszValue) != 0) continue;
    s->iSelected = static_cast<RTS_I32>(i);
    SettgSetStringValue(s->szOwner, s->pszName, pszValue, static_cast<RTS_I32>(strlen(pszValue)));
    *pbChanged = true;
    return ERR_OK;
  }
  return ERR_PARAMETER;
}

RTS_RESULT ChangeEditable(SECMAN_SETTING* s, const SETTG_DESCRIPTOR& entry, bool* pbChanged) {
  if (s->editable.ulType == SECMAN_TYPE_INT) {
    const RTS_UI32 value = static_cast<RTS_UI32>(entry.value.iValue);
    // As with the table values, an equal number counts as success without a change.
    if (value == s->editable.current.ulValue) return ERR_OK;
    s->editable.current.ulValue = value;
    SettgSetIntValue(s->szOwner, s->pszName, static_cast<RTS_I32>(value), 10);
    *pbChanged = true;
    return ERR_OK;
  }
  const char* text = entry.value.pszValue;
  if (text == nullptr) return ERR_PARAMETER;
  const char* current = s->editable.current.pszValue;
  // A null current text counts as empty: sending "" then changes nothing, while any other text
  // goes on to the copy.
  if (current != nullptr ? strcmp(current, text) == 0 : text[0] == 0) return ERR_OK;
  // The copy comes first, so when it fails the section is not written and no change is reported.
  if (CMUtlStringCpy(&s->current, text) != ERR_OK) return ERR_NO_MEMORY;
  s->editable.current.pszValue = CMUtlStringGetText(&s->current);
  SettgSetStringValue(s->szOwner, s->pszName, text, static_cast<RTS_I32>(strlen(text)));
  *pbChanged = true;
  return ERR_OK;
}

// The attribute lets the compiler check the arguments against the format: parameter 3 is the
// format, the values start at 4.
void Line(PF_SECMAN_LINE pfLine, void* pContext, const char* pszFormat, ...) __attribute__((format(printf, 3, 4)));
void Line(PF_SECMAN_LINE pfLine, void* pContext, const char* pszFormat, ...) {
  char line[256];
  va_list args;
  va_start(args, pszFormat);
  CMUtlvsnprintf(line, sizeof(line), pszFormat, args);
  va_end(args);
  pfLine(line, pContext);
}

struct ShellOutput {
  RTS_UI32 ulPage;
};

// SecManDescribe delivers lines without an end, so the shell's line break is added here.
void ShellLine(const char* pszLine, void* pContext) {
  const RTS_UI32 page = static_cast<ShellOutput*>(pContext)->ulPage;
  PlcShellAppendText(pszLine, page);
  PlcShellAppendText("\r\n", page);
}

}  // namespace

RTS_RESULT SecManChangeSetting(const SETTG_DESCRIPTOR* pEntry, bool* pbChanged) {
  *pbChanged = false;
  RTS_HANDLE hRegistry = SecManRegistry();
  if (hRegistry == RTS_INVALID_HANDLE || pEntry == nullptr) return ERR_PARAMETER;
  MemPoolScope lock(hRegistry);
  SECMAN_SETTING* s = FindEntry(*pEntry);
  if (s == nullptr) return ERR_PARAMETER;
  // The change compares with the current value and writes under szOwner, and loading provides
  // both.
  SecManLoad(s);
  // The entry's kind and the setting's kind must agree. A number sent for a table setting, or a
  // text for an integer one, falls through to ERR_FAILED.
  if ((pEntry->ulKind & SETTG_DESC_VALUE_LIST) && (s->ulFlags & SECMAN_FLAG_ENUMERATED))
    return ChangeEnumerated(s, pEntry->info.pszText, pbChanged);
  // The two type numbers are compared directly, so the service's types and SECMAN_TYPE_* have to
  // keep equal values.
  if ((pEntry->ulKind & SETTG_DESC_TYPED) && (s->ulFlags & SECMAN_FLAG_EDITABLE) &&
      pEntry->ulType == s->editable.ulType)
    return ChangeEditable(s, *pEntry, pbChanged);
  return ERR_FAILED;
}

void SecManOnSettingsWrite(EVENT_POST_PARAM* pEventParam) {
  auto* param = static_cast<EVTPARAM_SettgWrite*>(pEventParam->pParameter);
  // Writes by another requester are left alone: param->result stays untouched and the settings
  // service handles them itself.
  if (param == nullptr || !IsSecuritySection(param->pszRequester)) return;
  bool changed = false;
  const RTS_RESULT result = SecManChangeSetting(&param->desc, &changed);
  // Posted after SecManChangeSetting has returned and released the registry lock, so callbacks do
  // not run inside it.
  if (result == ERR_OK && changed) SecManPostChanged();
  // The value is stored already: the settings service does not write it again.
  param->result = result == ERR_OK ? ERR_NOTHING_TO_DO : result;
}

void SecManOnSettingsDescriptions(EVENT_POST_PARAM* pEventParam) {
  auto* param = static_cast<EVTPARAM_SettgDescriptions*>(pEventParam->pParameter);
  RTS_HANDLE hRegistry = SecManRegistry();
  if (param == nullptr || hRegistry == RTS_INVALID_HANDLE) return;
  // An empty or missing requester asks for everything and gets the security settings too; any
  // other name than the section's gets none of them.
  if (param->pszRequester != nullptr && param->pszRequester[0] != 0 && !IsSecuritySection(param->pszRequester)) return;
  MemPoolScope lock(hRegistry);
  for (void* p = MemPoolGetFirstUsedBlock(hRegistry, nullptr); p; p = MemPoolGetNextUsedBlock(hRegistry, p, nullptr)) {
    auto* s = static_cast<SECMAN_SETTING*>(p);
    SecManLoad(s);
    auto* d = static_cast<SETTG_DESCRIPTOR*>(MemPoolGetBlock2(param->hDescriptorPool, 1, kComponentName, nullptr));
    // With no further descriptor to be had the list ends early; those already appended stay in it.
    if (d == nullptr) break;
    memset(d, 0, sizeof(*d));
    d->pszSection = s->szOwner;
    d->pszKey = s->pszName;
    d->pszDescription = s->pszDescription;
    // The two registry flags are passed on unchanged as the descriptor's kind, so their values
    // must match the SETTG_DESC_* kinds tested at a change. SECMAN_FLAG_LOADED is masked out.
    d->ulKind = s->ulFlags & (SECMAN_FLAG_ENUMERATED | SECMAN_FLAG_EDITABLE);
    if (s->ulFlags & SECMAN_FLAG_ENUMERATED) {
      // Null tells the service that nothing is selected, and -1 never reaches the table.
      d->info.pszText = s->iSelected >= 0 ? s->pValues[s->iSelected].pszName : nullptr;
      d->value.ulEntries = s->ulCount;
      d->value2.pEntries = s->pListed;
    } else if (s->editable.ulType == SECMAN_TYPE_INT) {
      d->value.iValue = static_cast<RTS_I32>(s->editable.current.ulValue);
      d->value2.iValue = static_cast<RTS_I32>(s->editable.defaultValue.ulValue);
      d->ulType = SETTG_TYPE_INT;
    } else {
      d->value.pszValue = const_cast<char*>(s->editable.current.pszValue);
      d->value2.pszValue = s->editable.defaultValue.pszValue;
      d->ulType = SETTG_TYPE_STRING;
    }
    // Appended once it is filled in, so the pool's list holds no half-written descriptor.
    MemPoolAppendUsedBlock(d);
  }
}

void SecManDescribe(SECMAN_SETTING* s, bool bShell, PF_SECMAN_LINE pfLine, void* pContext) {
  if (s->ulFlags & SECMAN_FLAG_EDITABLE) {
    const SECMAN_EDITABLE_VALUE& e = s->editable;
    if (e.ulType == SECMAN_TYPE_STRING) {
      const char* text = e.current.pszValue;
      // A missing text shows as empty in the shell and as a marker in the log.
      Line(pfLine, pContext, "\t\tsettingEditable.STR = %s", text ? text : bShell ? "" : "[NULL POINTER]");
    } else if (e.ulType == SECMAN_TYPE_INT) {
      // The shell adds the default when it differs: 60 with default 300 gives "60 [DEFAULT=300]",
      // while 300 prints alone. The log form leaves it out.
      if (bShell && e.current.ulValue != e.defaultValue.ulValue)
        Line(pfLine, pContext, "\t\tsettingEditable.INT = %ld [DEFAULT=%ld]", static_cast<long>(e.current.ulValue),
             static_cast<long>(e.defaultValue.ulValue));
      else Line(pfLine, pContext, "\t\tsettingEditable.INT = %ld", static_cast<long>(e.current.ulValue));
    } else {
      pfLine("", pContext);
    }
    return;
  }
  // Both marks can fall on one line: with ulDefault 0 and iSelected 0 the first value ends in "
  // [DEFAULT] <==". After a change to index 1 the arrow moves and "[DEFAULT]" stays.
  for (RTS_UI32 i = 0; i < s->ulCount; i++)
    Line(pfLine, pContext, "\t\tsetting[%ld] = %s%s%s", static_cast<long>(i), s->pValues[i].pszName,
         i == s->ulDefault ? " [DEFAULT]" : "", static_cast<RTS_I32>(i) == s->iSelected ? " <==" : "");
}

void SecManOnShellCommand(EVENT_POST_PARAM* pEventParam) {
  // Null when the event carries some other command, which is then ignored.
  SHELL_COMMAND_PARAM* p = PlcShellCommandFor(pEventParam, "showsecuritysettings");
  RTS_HANDLE hRegistry = SecManRegistry();
  if (p == nullptr || hRegistry == RTS_INVALID_HANDLE) return;
  ShellOutput out = {p->ulPage};
  PlcShellAppendText("--- Security Settings ---\r\n", p->ulPage);
  // The walk holds the registry lock: a setting removed meanwhile waits.
  MemPoolScope lock(hRegistry);
  for (void* b = MemPoolGetFirstUsedBlock(hRegistry, nullptr); b; b = MemPoolGetNextUsedBlock(hRegistry, b, nullptr)) {
    auto* s = static_cast<SECMAN_SETTING*>(b);
    SecManLoad(s);
    char line[256];
    CMUtlsnprintf(line, sizeof(line), "Cmp=%s, Setting=%s", s->szOwner, s->pszName);
    ShellLine(line, &out);
    SecManDescribe(s, true, ShellLine, &out);
  }
  // Closes the listing with an empty line after the last setting.
  PlcShellAppendText("\r\n", p->ulPage);
}
