// User management: logins with user name and password, the rights of online
// sessions and users on the objects of the user-management tree ("Device",
// "Device.Settings", "Device.Logger", ...), the login lock, the password
// policy, the first-start build of a default database, the administration of
// users and groups, and service group 12.
//
// The user manager keeps no users, groups or rights of its own: three
// provider components register the interfaces of CmpUserMgrItf.h with it,
// and it forwards to them. A runtime whose user manager is not started (its
// CH_INIT2 has not run) answers the checks with ERR_NOT_IMPLEMENTED, which
// the callers take for a runtime without user management.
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

// Results of the rights checks and logins besides ERR_OK (granted) and
// ERR_NOT_IMPLEMENTED (no user management).
#define ERR_NO_ACCESS_RIGHTS 25u
#define ERR_LOGIN_BLOCKED 61u
#define ERR_CHANGE_PASSWORD 63u
#define ERR_EDIT_TIMEOUT 64u
#define ERR_LOGIN_SWITCH_FAILED 68u
#define ERR_NO_LOGIN_KEY 69u
#define ERR_USERMGMT_SETUP 70u
#define ERR_NO_USER_DATABASE 71u
#define ERR_PASSWORD_POLICY 78u

// Room for a user or group name, terminator included.
#define USERMGR_NAME_SIZE 60u
// Room for an object path formed from a parent path and a name.
#define USERMGR_PATH_SIZE 255u

// The default groups, and the objects of the user management.
#define USERMGR_GROUP_WATCH "Watch"
#define USERMGR_GROUP_SERVICE "Service"
#define USERMGR_GROUP_DEVELOPER "Developer"
#define USERMGR_OBJECT "Device.UserManagement"
#define USERMGR_OBJECT_GROUPS "Device.UserManagement.Groups"
#define USERMGR_OBJECT_USERS "Device.UserManagement.Users"
#define USERMGR_OBJECT_ACCESS_RIGHTS "Device.UserManagement.Access Rights"
#define USERMGR_RIGHTS_ALL 0xFFFFFFFFu

// Credential types of a session.
#define USERMGR_CREDENTIALS_LEGACY 1u
#define USERMGR_CREDENTIALS_ASYMMETRIC 2u

// Service group 12 and its services with a handler.
#define SG_USERMGMT 12u
#define USERMGR_SRV_ADD_USER 9u
#define USERMGR_SRV_UPDATE_CREDENTIALS 8u
#define USERMGR_SRV_IMPORT 17u

// Tags of credentials in requests and replies.
#define USERMGR_TAG_CRED_TYPE 34u
#define USERMGR_TAG_CHALLENGE 35u
#define USERMGR_TAG_STEP 37u
#define USERMGR_TAG_SECOND_CHALLENGE 41u
#define USERMGR_TAG_CREDENTIALS 129u
#define USERMGR_TAG_USER_NAME 16u
#define USERMGR_TAG_PASSWORD 17u
#define USERMGR_TAG_NEW_PASSWORD 18u
#define USERMGR_TAG_PROPERTY 4u
#define USERMGR_TAG_CRED_TYPE_LONG 0xFF22u
#define USERMGR_TAG_CHALLENGE_LONG 0xFF23u
#define USERMGR_STEP_CHALLENGE 1u
#define USERMGR_STEP_CREDENTIALS 2u

// First-start build: posted with {login of the internal identity,
// USERMGR_BUILD_PENDING}; a callback that sets ERR_OK built the database
// itself, any other value than USERMGR_BUILD_PENDING ends the build.
#define EVT_UserMgrChanged 0x10001u
#define EVT_UserMgrCreateDatabase 0x10002u
#define USERMGR_BUILD_PENDING 12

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
RTS_HANDLE UserMgrObjectAddWithFlags(const char* pszObject, RTS_UI32 ulFlags, RTS_RESULT* pResult);
RTS_HANDLE UserMgrObjectAddChild(RTS_HANDLE hParent, const char* pszChild, RTS_RESULT* pResult);
// The object's own name (one path segment); *pulSize in: the buffer's size.
RTS_RESULT UserMgrObjectGetName(RTS_HANDLE hObject, char* pszName, RTS_UI32* pulSize);
RTS_HANDLE UserMgrObjectGetFirstChild(RTS_HANDLE hObject, RTS_RESULT* pResult);
RTS_HANDLE UserMgrObjectGetNextChild(RTS_HANDLE hObject, RTS_HANDLE hPrevChild, RTS_RESULT* pResult);
// A group's entry on an object and its allowed and denied masks.
RTS_RESULT UserMgrObjectAddGroup(RTS_HANDLE hObject, RTS_HANDLE hGroup);
RTS_RESULT UserMgrObjectRemoveGroup(RTS_HANDLE hObject, RTS_HANDLE hGroup);
RTS_RESULT UserMgrObjectSetGroupRights(RTS_HANDLE hObject, RTS_HANDLE hGroup, USERMGR_RIGHTS ulRights);
RTS_RESULT UserMgrObjectSetGroupDeniedRights(RTS_HANDLE hObject, RTS_HANDLE hGroup, USERMGR_RIGHTS ulRights);
// Removes every group entry of the object.
RTS_RESULT UserMgrObjectClearRights(RTS_HANDLE hObject);
RTS_HANDLE UserMgrObjectGetFirstGroup(RTS_HANDLE hObject, RTS_RESULT* pResult);
RTS_HANDLE UserMgrObjectGetNextGroup(RTS_HANDLE hObject, RTS_HANDLE hPrevGroup, RTS_RESULT* pResult);
RTS_RESULT UserMgrObjectGetGroupRights(RTS_HANDLE hObject, RTS_HANDLE hGroup, USERMGR_RIGHTS* pulRights,
                                       USERMGR_RIGHTS* pulDeniedRights);
// Writes the rights file.
RTS_RESULT UserMgrObjectsCommit(void);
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

// The user of a login handle; ERR_NO_ACCESS_RIGHTS and the other login
// results of the issue text's table. *phUser RTS_INVALID_HANDLE makes a new login.
RTS_RESULT UserMgrLogin(USERMGR_USER_HANDLE* phUser, const char* pszUser, const char* pszPassword,
                        RTS_UI32 bAllowTemporary);
USERMGR_USER_HANDLE UserMgrLoginNew(const char* pszUser, const char* pszPassword, RTS_RESULT* pResult);
RTS_RESULT UserMgrRelogin(USERMGR_USER_HANDLE hUser, const char* pszUser, const char* pszPassword);
RTS_UI32 UserMgrIsEnforced(void);
RTS_UI32 UserMgrIsActive(void);
RTS_RESULT UserMgrCheckPasswordPolicy(const char* pszUser, const char* pszPassword);
RTS_RESULT UserMgrChangePassword(USERMGR_USER_HANDLE hActing, USERMGR_USER_HANDLE hTarget, const char* pszUser,
                                 RTS_UI32 bVerify, const char* pszOldPassword, const char* pszNewPassword);
RTS_RESULT UserMgrCheckUserObjectRights(USERMGR_USER_HANDLE hUser, const char* pszUser, USERMGR_RIGHTS ulRequested);
RTS_RESULT UserMgrCheckGroupObjectRights(USERMGR_USER_HANDLE hUser, const char* pszGroup, USERMGR_RIGHTS ulRequested);
RTS_RESULT UserMgrGetUserAccessRights(const char* pszObject, USERMGR_USER_HANDLE hUser, USERMGR_RIGHTS* pulAllowed,
                                      USERMGR_RIGHTS* pulDenied);

// Components that may log in anonymously register the objects and rights
// their temporary user gets while "SECURITY.UserMgmtAllowAnonymous" is YES:
// a group and a user "Anonymous<component>" flagged USERMGR_FLAG_TEMPORARY
// (only logins that allow temporary users may use them). Switching the
// setting away from YES removes every temporary group and user.
typedef struct {
  const char* pszObject;
  USERMGR_RIGHTS ulRights;
  RTS_UI32 ulReserved;
} USERMGR_ANONYMOUS_ENTRY;
RTS_HANDLE UserMgrRegisterAnonymousComponent(const char* pszComponent, const USERMGR_ANONYMOUS_ENTRY* pEntries,
                                             RTS_UI32 ulCount, RTS_RESULT* pResult);
RTS_RESULT UserMgrUnregisterAnonymousComponent(RTS_HANDLE hRegistration);
RTS_RESULT UserMgrAddAnonymousEntries(void);
RTS_RESULT UserMgrRemoveTemporaryEntries(void);

// Info records that components attach to the user of a login: 16 bytes
// under a key of the component's choosing, kept with the user's entry (all
// logins of the user see them) until the user is removed. Add answers
// ERR_PARAMETER for a null info, ERR_INVALID_HANDLE for an unknown login,
// ERR_DUPLICATE for a key already present and ERR_NO_MEMORY when no record
// is left; get and remove answer ERR_NO_OBJECT for a missing record.
#define USERMGR_USER_INFO_SIZE 16u
RTS_RESULT UserMgrUserAddInfoToUser(USERMGR_USER_HANDLE hUser, RTS_UI32 ulKey, const RTS_UI8* pbyInfo);
RTS_RESULT UserMgrUserGetInfoOfUser(USERMGR_USER_HANDLE hUser, RTS_UI32 ulKey, RTS_UI8* pbyInfo);
RTS_RESULT UserMgrUserRemoveInfoFromUser(USERMGR_USER_HANDLE hUser, RTS_UI32 ulKey);
RTS_RESULT UserMgrUserRemoveInfoFromAllUsers(RTS_UI32 ulKey);

// Administration as the acting login.
RTS_RESULT UserMgrGroupAdd(USERMGR_USER_HANDLE hActing, const char* pszGroup);
RTS_RESULT UserMgrGroupRemove(USERMGR_USER_HANDLE hActing, const char* pszGroup);
RTS_RESULT UserMgrUserAdd(USERMGR_USER_HANDLE hActing, const char* pszUser, USERDB_CREDENTIALS* pCredentials);
RTS_RESULT UserMgrUserRemove(USERMGR_USER_HANDLE hActing, const char* pszUser);
RTS_RESULT UserMgrGroupAddUser(USERMGR_USER_HANDLE hActing, const char* pszGroup, const char* pszUser);
RTS_RESULT UserMgrGroupRemoveUser(USERMGR_USER_HANDLE hActing, const char* pszGroup, const char* pszUser);
RTS_RESULT UserMgrCreateDefaultGroups(USERMGR_USER_HANDLE hActing);
RTS_RESULT UserMgrCreateDefaultRights(void);
RTS_RESULT UserMgrCreateDefaultDatabase(void);

// One audit text (see the issue): "<text>[ '<names>']" with " successful" or
// " failed"; a text with '_' puts the second name before and the first
// after the part behind '_'. Passwords never reach it.
RTS_RESULT UserMgrLogAudit(USERMGR_USER_HANDLE hUser, RTS_UI32 ulInfoId, const char* pszText, const char* pszName1,
                           const char* pszName2, RTS_RESULT result);
// The text UserMgrLogAudit writes, into the buffer.
void UserMgrFormatAudit(char* pszOut, RTS_UI32 ulSize, const char* pszText, const char* pszName1, const char* pszName2,
                        RTS_RESULT result);

// The legacy transport: scrambles and unscrambles with the protocol's key and
// the lowest byte of the challenge.
RTS_RESULT UserMgrUnscrambleCredential(const RTS_UI8* pbyScrambled, RTS_UI32 ulLength, RTS_UI32 ulChallenge,
                                       RTS_UI8* pbyOut, RTS_UI32* pulSize);
RTS_RESULT UserMgrReadLegacyCredentials(RTS_UI32 ulSessionId, BTAG_READER* pRequest, BTAG_WRITER* pReply,
                                        RTS_UI32 bSecondChallenge, char* pszUser, RTS_UI32 ulUserSize,
                                        char* pszPassword, RTS_UI32 ulPasswordSize, char* pszNewPassword,
                                        RTS_UI32 ulNewPasswordSize);

// Service group 12.
RTS_RESULT UserMgrServiceHandler(RTS_UI32 ulChannelId, const SERVICE_HEADER* pHeader, RTS_UI8* pbyRequest,
                                 RTS_UI32 ulRequestSize, RTS_UI8* pbyReply, RTS_UI32 ulReplySize);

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

// Tests of the providers name the user of a login handle with this, in place
// of the logins (null: the logins decide).
typedef const char* (*PF_USERMGR_LOGIN_USER)(USERMGR_USER_HANDLE hUser);
void UserMgrSetLoginUserForTests(PF_USERMGR_LOGIN_USER pfLoginUser);

RTS_RESULT CmpUserMgrEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
