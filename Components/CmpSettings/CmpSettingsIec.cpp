// IEC exports of the settings: one parameter record each, the result in its
// last field.
#include "CmpSettings.h"

extern "C" {

// A null record is ignored: nothing is called and no Result is stored. Otherwise the arguments go
// on unchecked, and Result takes the function's own return code, so argument errors are reported
// there. The exports below follow the same pattern.
void settgsetwstringvalue(settgsetwstringvalue_struct* p) {
  if (p) p->Result = SettgSetWStringValue(p->pszSection, p->pszKey, p->pwszValue, p->iLen);
}

void settgsetstringvalue(settgsetstringvalue_struct* p) {
  if (p) p->Result = SettgSetStringValue(p->pszSection, p->pszKey, p->pszValue, p->iLen);
}

void settgsetintvalue(settgsetintvalue_struct* p) {
  if (p) p->Result = SettgSetIntValue(p->pszSection, p->pszKey, p->iValue, p->iBase);
}

void settgremovekey(settgremovekey_struct* p) {
  if (p) p->Result = SettgRemoveKey(p->pszSection, p->pszKey);
}

// pwszValue and piSize belong to the caller and are handed on as they are; no copy of the text is
// made here.
void settggetwstringvalue(settggetwstringvalue_struct* p) {
  if (p)
    p->Result = SettgGetWStringValue(p->pszSection, p->pszKey, p->pwszValue, p->piSize, p->pwszDefault, p->bReload);
}

void settggetstringvalue(settggetstringvalue_struct* p) {
  if (p) p->Result = SettgGetStringValue(p->pszSection, p->pszKey, p->pszValue, p->piSize, p->pszDefault, p->bReload);
}

void settggetintvalue(settggetintvalue_struct* p) {
  if (p) p->Result = SettgGetIntValue(p->pszSection, p->pszKey, p->piValue, p->iDefault, p->bReload);
}

// A null record skips SettgEndUpdate as well, so an update opened before stays open.
void settgendupdate(settgendupdate_struct* p) {
  if (p) p->Result = SettgEndUpdate();
}

void settgbeginupdate(settgbeginupdate_struct* p) {
  if (p) p->Result = SettgBeginUpdate();
}

}  // extern "C"
