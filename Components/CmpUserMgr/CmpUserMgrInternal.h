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

// A login's handle travels as a u32; on the host it sits in an RTS_HANDLE.
inline USERMGR_USER_HANDLE UserMgrHandleOf(RTS_UI32 ulHandle) {
  return reinterpret_cast<USERMGR_USER_HANDLE>(static_cast<RTS_UINTPTR>(ulHandle));
}
inline RTS_UI32 UserMgrHandleValue(USERMGR_USER_HANDLE hUser) {
  const RTS_UINTPTR value = reinterpret_cast<RTS_UINTPTR>(hUser);
  return value > 0xFFFFFFFEu ? 0xFFFFFFFFu : static_cast<RTS_UI32>(value);
}

// Entry flags of a login's user entry.
#define USERMGR_ENTRY_EMPTY_NAME 0x1u  // the empty user name, while no user database exists
#define USERMGR_ENTRY_INTERNAL 0x2u    // the built-in internal identity

// True once CH_INIT2 ran: the user manager answers the checks.
bool UserMgrStarted(void);
// The name of the internal identity of this start (40 hexadecimal digits).
const char* UserMgrInternalName(void);
// A login of the internal identity without password; RTS_INVALID_HANDLE when
// none can be had.
USERMGR_USER_HANDLE UserMgrOpenInternalLogin(void);
// The login's user name copied (false for an unknown login), and its entry
// flags.
bool UserMgrLoginName(USERMGR_USER_HANDLE hUser, char* pszName, RTS_UI32 ulSize, RTS_UI32* pulEntryFlags);
// Sets the login time of the login to now; the edit-timeout check.
RTS_RESULT UserMgrCheckEditTimeout(USERMGR_USER_HANDLE hUser);
void UserMgrTouchLogin(USERMGR_USER_HANDLE hUser);
// Closes every login of the user and forgets the user's entry.
void UserMgrDropUser(const char* pszUser);
// Closes every login and forgets every user entry with its info records.
void UserMgrDropAllUsers(void);
// Removes the lock entry of the name.
void UserMgrRemoveLockEntry(const char* pszUser);
// An enumerated security setting of the user manager: its selected value id,
// -1 when it cannot be read; an integer setting, iDefault when unreadable.
RTS_I32 UserMgrSettingValueId(const char* pszKey);
RTS_I32 UserMgrSettingInt(const char* pszKey, RTS_I32 iDefault);
// 4 random bytes; false when the random source fails.
bool UserMgrRandom32(RTS_UI32* pulValue);
// True when the user is an administrator for the lock and expiration scopes.
bool UserMgrIsAdminUser(const char* pszUser);

// Removes the group's entry from every object of the tree.
void UserMgrRemoveGroupFromObjects(RTS_HANDLE hGroup);
// True when "SECURITY.UserMgmtAllowAnonymous" selects YES.
bool UserMgrAnonymousAllowed(void);

// Stage work of the logins, the objects, the anonymous components and the
// service.
RTS_RESULT UserMgrAnonymousInit2(void);
RTS_RESULT UserMgrAnonymousInit3(void);
RTS_RESULT UserMgrAnonymousInitSystemTasks(void);
RTS_RESULT UserMgrAnonymousExit3(void);
RTS_RESULT UserMgrResetInit3(void);
RTS_RESULT UserMgrResetExit3(void);
RTS_RESULT UserMgrLoginInit2(void);
RTS_RESULT UserMgrLoginInit3(void);
RTS_RESULT UserMgrLoginExit3(void);
RTS_RESULT UserMgrLoginExit2(void);
void UserMgrLoginCommCycle(void);
RTS_RESULT UserMgrObjectsInit3(void);
void UserMgrObjectsInitComm(void);
RTS_RESULT UserMgrObjectsExit3(void);
RTS_RESULT UserMgrServiceInit2(void);
RTS_RESULT UserMgrServiceExit2(void);
void UserMgrCredentialsSessionEnded(RTS_UI32 ulSessionId);
RTS_RESULT UserMgrServiceEventsInit2(void);
RTS_RESULT UserMgrServiceEventsExit2(void);
// Posts EVT_UserMgrChanged with the two words.
void UserMgrPostChanged(RTS_UI32 ulUsersOrGroups, RTS_UI32 ulRights);

// Stage work: CH_INIT resets the conversion counts, CH_PRE_INIT2 creates the
// conversion events, CH_INIT3 posts EVT_UserMgrConverted when a conversion
// finished, CH_EXIT2 deletes the events.
RTS_RESULT UserMgrInit(void);
RTS_RESULT UserMgrPreInit2(void);
RTS_RESULT UserMgrInit2(void);
RTS_RESULT UserMgrInit3(void);
RTS_RESULT UserMgrCommCycle(void);
RTS_RESULT UserMgrExit3(void);
RTS_RESULT UserMgrExit2(void);
