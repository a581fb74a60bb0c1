// What the user manager's files share: the registered provider interfaces
// and the calling convention, and the stage work.
#pragma once

#include "CmpUserMgr.h"

// The registered interface, null when none is (a table registered as
// RTS_INVALID_HANDLE or null counts as none).
USERDB_READ_ITF* UserMgrUserDB(void);
USERDB_EDIT_ITF* UserMgrUserDBEdit(void);
GROUPDB_READ_ITF* UserMgrGroupDB(void);
GROUPDB_EDIT_ITF* UserMgrGroupDBEdit(void);
OBJECTDB_READ_ITF* UserMgrObjectDB(void);
OBJECTDB_EDIT_ITF* UserMgrObjectDBEdit(void);
// The format word registered with the user database's editing interface.
RTS_UI32 UserMgrUserDBFormat(void);

// Calls a slot of a registered interface with the provider instance's
// handle first; without the interface the answer for a missing provider
// (usually RTS_INVALID_HANDLE for a handle, ERR_PARAMETER for a result, 0 for
// a count or flags word), without a call. The interface tables are the
// providers' static objects, so one read of the registration may be used
// after a concurrent unregistration.
template <typename Itf, typename Slot, typename Answer, typename... Args>
Answer UserMgrCallProvider(Itf* pItf, Slot Itf::*pSlot, Answer missing, Args... args) {
  if (pItf == nullptr || pItf->*pSlot == nullptr) return missing;
  return (pItf->*pSlot)(pItf->pBase != nullptr ? pItf->pBase->hInstance : RTS_INVALID_HANDLE, args...);
}

// The login user that tests set (null: none).
const char* UserMgrLoginUser(USERMGR_USER_HANDLE hUser);

// Stage work: CH_INIT resets the conversion counts, CH_PRE_INIT2 creates the
// conversion events, CH_INIT3 posts EVT_UserMgrConverted when a conversion
// finished, CH_EXIT2 deletes the events.
RTS_RESULT UserMgrInit(void);
RTS_RESULT UserMgrPreInit2(void);
RTS_RESULT UserMgrInit3(void);
RTS_RESULT UserMgrExit2(void);
