// User management: rights of online sessions and users on the objects of the
// user-management tree ("Device", "Device.Settings", "Device.Logger", ...),
// and the access-denied answer that a service writes into its reply.
//
// The user manager keeps no users, groups or rights of its own: three
// provider components register the interfaces of CmpUserMgrItf.h with it,
// and it forwards to them. Without logins yet, the rights checks answer as a
// runtime without user management does, with ERR_NOT_IMPLEMENTED; the
// object registration reaches the rights provider, and the access-denied
// answer is complete.
#pragma once

#include "CM.h"
#include "CmpBinTagUtil.h"
#include "CmpUserMgrItf.h"

#define CMPID_CmpUserMgr 0x61u
#define USERMGR_COMPONENT_NAME "CmpUserMgr"

typedef RTS_UI32 USERMGR_RIGHTS;
#define USERMGR_RIGHT_READ 0x1u
#define USERMGR_RIGHT_WRITE 0x2u
#define USERMGR_RIGHT_CONTROL 0x4u  // start, stop, reset or restore an application
#define USERMGR_RIGHT_EXECUTE 0x8u

// The handle of a login.
typedef RTS_HANDLE USERMGR_USER_HANDLE;

// Results of the rights checks besides ERR_OK (granted) and
// ERR_NOT_IMPLEMENTED (no user management).
#define ERR_NO_ACCESS_RIGHTS 25u
#define ERR_USERMGMT_SETUP 70u

// The group whose members are administrators.
#define USERMGR_GROUP_ADMINISTRATOR "Administrator"

// Events of the user manager (provider CMPID_CmpUserMgr) around the
// conversion of an older user database: the first provider that begins one
// posts EVT_UserMgrConversionBegin (a callback may set a result other than
// ERR_OK, which stops the conversions), and CH_INIT3 posts
// EVT_UserMgrConverted when one finished.
#define EVT_UserMgrConversionBegin 0x10003u
#define EVT_UserMgrConverted 0x10004u
#define EVTPARAMID_UserMgrConversion 2
#define EVTVERSION_UserMgrConversion 1
typedef struct {
  USERMGR_USER_HANDLE hUser;  // RTS_INVALID_HANDLE until logins exist
  RTS_RESULT result;
} EVTPARAM_UserMgrConversion;

// Tags of the access-denied answer: the short numbers, and the long ones for
// clients that did not ask for the short form.
#define USERMGR_TAG_DENIED_RESULT 130u  // parent of the result
#define USERMGR_TAG_DENIED_OBJECT 131u  // parent of the object and the rights
#define USERMGR_TAG_DENIED_RESULT_LONG 0xFF82u
#define USERMGR_TAG_DENIED_OBJECT_LONG 0xFF83u
#define USERMGR_TAG_RESULT 32u  // u16 result, content at 2 modulo 4
#define USERMGR_TAG_OBJECT 3u   // object path with NUL, content at 2 modulo 4
#define USERMGR_TAG_RIGHTS 8u   // u32 requested rights

// Decides the rights checks while the user manager has no rights of its own;
// with none set every check answers ERR_NOT_IMPLEMENTED. Tests set one to
// exercise refusals.
typedef RTS_RESULT (*PF_USERMGR_ACCESS_CHECK)(const char* pszObject, RTS_UI32 ulSessionId, USERMGR_RIGHTS ulRequested);
// The same for the checks of a login's rights (UserMgrHasUserAccessRights).
typedef RTS_RESULT (*PF_USERMGR_USER_ACCESS_CHECK)(const char* pszObject, USERMGR_USER_HANDLE hUser,
                                                   USERMGR_RIGHTS ulRequested);

#ifdef __cplusplus
extern "C" {
#endif

// ERR_OK when the user of the online session holds every requested right on the
// object, otherwise the denial code; ERR_NOT_IMPLEMENTED without user
// management.
RTS_RESULT UserMgrCheckAccessRights(const char* pszObject, RTS_UI32 ulSessionId, USERMGR_RIGHTS ulRequested);
RTS_RESULT UserMgrHasUserAccessRights(const char* pszObject, USERMGR_USER_HANDLE hUser, USERMGR_RIGHTS ulRequested);

// Appends the access-denied answer to a reply: USERMGR_TAG_DENIED_RESULT
// holding USERMGR_TAG_RESULT with the u16 result, and USERMGR_TAG_DENIED_OBJECT
// holding USERMGR_TAG_OBJECT with the object path and USERMGR_TAG_RIGHTS with
// the u32 requested rights. ERR_OK, or the writer's error.
RTS_RESULT UserMgrWriteAccessDenied(BTAG_WRITER* pWriter, RTS_RESULT result, const char* pszObject,
                                    USERMGR_RIGHTS ulRequested, RTS_UI32 ulSessionId);

// Objects of the user-management tree, in the rights provider's tree:
// RTS_INVALID_HANDLE and ERR_NOT_IMPLEMENTED without one (no user
// management), which the registering components do not count as a failure.
RTS_HANDLE UserMgrObjectAdd(const char* pszObject, RTS_RESULT* pResult);
RTS_HANDLE UserMgrObjectGetHandle(const char* pszObject, RTS_RESULT* pResult);
RTS_RESULT UserMgrObjectReleaseHandle(RTS_HANDLE hObject);
RTS_RESULT UserMgrObjectSetUsedRights(RTS_HANDLE hObject, USERMGR_RIGHTS ulUsedRights);
RTS_RESULT UserMgrObjectRemove(RTS_HANDLE hObject);
// Bounded copy of the user's name; ERR_PARAMETER for a null buffer,
// ERR_NOT_IMPLEMENTED without user management.
RTS_RESULT UserMgrUserGetName(USERMGR_USER_HANDLE hUser, char* pszName, RTS_UI32 ulSize);

// Logins of online sessions (the device service's login). Without user
// management each answers ERR_NOT_IMPLEMENTED: the device service then logs
// every client in without a user and grants its logged-in sessions.
// The credential type of a new session out of those the client offers (bit 0
// type 1, bit 1 type 2).
RTS_RESULT UserMgrGetLoginCryptType(RTS_UI32 ulClientFlags, RTS_UI32* pulCredentialTypes);
// Checks the credentials of a login request; ERR_CALL_AGAIN when a challenge
// was written and the client must send its credentials again.
RTS_RESULT UserMgrCheckCredentials(RTS_UI32 ulSessionId, RTS_UI32 ulCredentialType, RTS_UI32 ulClientFlags,
                                   BTAG_WRITER* pReply, BTAG_READER* pRequest, USERMGR_USER_HANDLE* phUser);
RTS_RESULT UserMgrLogout(USERMGR_USER_HANDLE hUser);
// The test before every request of a logged-in session; a refusal is
// answered into the reply buffer and finished.
RTS_RESULT UserMgrCheckDeviceAccess(RTS_UI32 ulChannelId, const SERVICE_HEADER* pHeader, USERMGR_USER_HANDLE hUser,
                                    RTS_UI8* pbyReply, RTS_UI32 ulReplySize);

// Only for tests (see PF_USERMGR_ACCESS_CHECK); null restores the answer
// ERR_NOT_IMPLEMENTED.
void UserMgrSetAccessCheckForTests(PF_USERMGR_ACCESS_CHECK pfCheck);
void UserMgrSetUserAccessCheckForTests(PF_USERMGR_USER_ACCESS_CHECK pfCheck);

// --- The providers' interfaces (CmpUserMgrItf.h). Each registration stores
// or clears one table; an unregistration with a table that is not the
// registered one answers ERR_FAILED and changes nothing. Only the user
// database's editing interface brings a format word.
RTS_RESULT UserMgrRegisterUserDB(USERDB_READ_ITF* pItf);
RTS_RESULT UserMgrUnregisterUserDB(USERDB_READ_ITF* pItf);
RTS_RESULT UserMgrRegisterUserDBEdit(USERDB_EDIT_ITF* pItf, RTS_UI32 ulFormat);
RTS_RESULT UserMgrRegisterGroupDB(GROUPDB_READ_ITF* pItf);
RTS_RESULT UserMgrUnregisterGroupDB(GROUPDB_READ_ITF* pItf);
RTS_RESULT UserMgrRegisterGroupDBEdit(GROUPDB_EDIT_ITF* pItf);
RTS_RESULT UserMgrUnregisterGroupDBEdit(GROUPDB_EDIT_ITF* pItf);
RTS_RESULT UserMgrRegisterObjectDB(OBJECTDB_READ_ITF* pItf);
RTS_RESULT UserMgrUnregisterObjectDB(OBJECTDB_READ_ITF* pItf);
RTS_RESULT UserMgrRegisterObjectDBEdit(OBJECTDB_EDIT_ITF* pItf);
RTS_RESULT UserMgrUnregisterObjectDBEdit(OBJECTDB_EDIT_ITF* pItf);

// A provider converting the older combined user file calls this with
// USERMGR_CONVERSION_BEGIN before and USERMGR_CONVERSION_END after. The first
// begin posts EVT_UserMgrConversionBegin and keeps the result a callback
// left in its record; every begin answers that result (not ERR_OK: the
// provider skips its conversion). Other phases answer ERR_OK. When a
// conversion ended during start-up, CH_INIT3 posts EVT_UserMgrConverted.
#define USERMGR_CONVERSION_BEGIN 1u
#define USERMGR_CONVERSION_END 2u
RTS_RESULT UserMgrDatabaseConversion(RTS_UI32 ulPhase);

// The group of that name (GroupDBGetGroup); RTS_INVALID_HANDLE when no group
// database is registered or the name is null.
RTS_HANDLE UserMgrGroupGetHandle(const char* pszGroup, RTS_RESULT* pResult);
// Bounded copy of the group's name; ERR_INVALID_HANDLE when the group has
// none (or no group database is registered), ERR_PARAMETER for a null buffer.
RTS_RESULT UserMgrGroupGetName(RTS_HANDLE hGroup, char* pszGroup, RTS_UI32 ulSize);
// 1 when the login's user is a member of the group "Administrator", else 0;
// 1 when its user is a member of the group, else 0 (also for an unknown
// login). The rights provider asks them while it computes rights.
RTS_UI32 UserMgrIsAdministrator(USERMGR_USER_HANDLE hUser);
RTS_UI32 UserMgrIsGroupMember(RTS_HANDLE hGroup, USERMGR_USER_HANDLE hUser);

// Until logins exist, tests name the user of a login handle with this
// (null: no login is known, and every login is unknown).
typedef const char* (*PF_USERMGR_LOGIN_USER)(USERMGR_USER_HANDLE hUser);
void UserMgrSetLoginUserForTests(PF_USERMGR_LOGIN_USER pfLoginUser);

RTS_RESULT CmpUserMgrEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
