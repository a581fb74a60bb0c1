// The six interfaces through which the user manager reaches its data: a read
// and an editing interface each for the users (CmpUserDBFile), the groups
// with their members (CmpUserGroupsDBFile) and the object tree with the
// rights (CmpUserObjectsDBFile). Each table begins with the pointer back to
// the provider's instance base; every slot takes the instance's handle (word
// 2 of the base) first. The user manager keeps one registered table per
// interface; RTS_INVALID_HANDLE (or null) means that no provider offers it.
// Slots too long for one line have a type of their own (PF_...).
#pragma once

#include "CM.h"

// Interface ids.
#define ITFID_IUserDB 56u
#define ITFID_IUserDBEdit 178u
#define ITFID_IGroupDB 179u
#define ITFID_IGroupDBEdit 180u
#define ITFID_IObjectDB 162u
#define ITFID_IObjectDBEdit 185u

// The format word that the user database registers with its editing
// interface (the user manager writes it into its backup files).
#define USERDB_FORMAT_WORD 1u

// A credential record: only USERDB_CREDENTIAL_PASSWORD (a NUL-terminated
// password text) is accepted.
#define USERDB_CREDENTIAL_PASSWORD 1u
typedef struct {
  RTS_UI32 ulType;
  const char* pszPassword;
} USERDB_CREDENTIALS;

// User flags the user database stores for the user manager.
#define USERMGR_FLAG_CHANGE_PASSWORD 0x1000u      // a login answers that the password must change
#define USERMGR_FLAG_PASSWORD_CHANGEABLE 0x2000u  // the user may change the own password
#define USERMGR_FLAG_TEMPORARY 0x4000u            // made for an anonymous component login

// The answer of the user manager's check for an expired password; a new
// password that the check answers so is the current one.
#define ERR_USERMGR_PASSWORD_EXPIRED 63u

// Object flags of the object tree.
#define OBJECTDB_FLAG_HIDDEN 0x1u             // not listed by the object-tree service
#define OBJECTDB_FLAG_NO_INHERIT 0x2u         // the parents' rights do not reach this object
#define OBJECTDB_USED_RIGHTS_ALL 0xFFFFFFFFu  // used rights of a new object

// USERDB_READ_ITF (ITFID_IUserDB). A position handle is -1 (RTS_INVALID_HANDLE)
// when there is none.
typedef RTS_RESULT (*PF_USERDB_CHECK_CREDENTIALS)(RTS_HANDLE hUserDB, const char* pszUser,
                                                  USERDB_CREDENTIALS* pCredentials, RTS_UI32* pulFlags);
typedef struct {
  CMP_INSTANCE_BASE* pBase;
  PF_USERDB_CHECK_CREDENTIALS pfUserDBCheckCredentials;
  const char* (*pfUserDBGetFirstUser)(RTS_HANDLE hUserDB, RTS_HANDLE* phPosition, RTS_UI32* pulFlags,
                                      RTS_RESULT* pResult);
  const char* (*pfUserDBGetNextUser)(RTS_HANDLE hUserDB, RTS_HANDLE* phPosition, RTS_UI32* pulFlags,
                                     RTS_RESULT* pResult);
} USERDB_READ_ITF;

// USERDB_EDIT_ITF (ITFID_IUserDBEdit).
typedef struct {
  CMP_INSTANCE_BASE* pBase;
  RTS_RESULT (*pfUserDBClear)(RTS_HANDLE hUserDB);
  RTS_RESULT (*pfUserDBImport)(RTS_HANDLE hUserDB, const RTS_UI8* pbyData, RTS_UI32 ulSize);
  RTS_UI32 (*pfUserDBExport)(RTS_HANDLE hUserDB, RTS_UI8* pbyBuffer, RTS_UI32 ulBufferSize, RTS_RESULT* pResult);
  RTS_RESULT (*pfUserDBAddUser)(RTS_HANDLE hUserDB, const char* pszUser, USERDB_CREDENTIALS* pCredentials);
  RTS_UI32 (*pfUserDBUserExists)(RTS_HANDLE hUserDB, const char* pszUser);
  RTS_RESULT (*pfUserDBRemoveUser)(RTS_HANDLE hUserDB, const char* pszUser);
  RTS_RESULT (*pfUserDBSetCredentials)(RTS_HANDLE hUserDB, const char* pszUser, USERDB_CREDENTIALS* pCredentials);
  RTS_UI32 (*pfUserDBGetUserFlags)(RTS_HANDLE hUserDB, const char* pszUser, RTS_RESULT* pResult);
  RTS_RESULT (*pfUserDBSetUserFlags)(RTS_HANDLE hUserDB, const char* pszUser, RTS_UI32 ulFlags);
  RTS_UI32 (*pfUserDBGetPasswordTime)(RTS_HANDLE hUserDB, const char* pszUser, RTS_RESULT* pResult);
  RTS_RESULT (*pfUserDBSetPasswordTime)(RTS_HANDLE hUserDB, const char* pszUser, RTS_UI32 ulTime);
} USERDB_EDIT_ITF;

// GROUPDB_READ_ITF (ITFID_IGroupDB). Group handles and member positions are
// -1 (RTS_INVALID_HANDLE) when there is none.
typedef struct {
  CMP_INSTANCE_BASE* pBase;
  RTS_HANDLE (*pfGroupDBGetGroup)(RTS_HANDLE hGroupDB, const char* pszGroup, RTS_RESULT* pResult);
  RTS_HANDLE (*pfGroupDBGetFirstGroup)(RTS_HANDLE hGroupDB, RTS_RESULT* pResult);
  RTS_HANDLE (*pfGroupDBGetNextGroup)(RTS_HANDLE hGroupDB, RTS_HANDLE hGroup, RTS_RESULT* pResult);
  const char* (*pfGroupDBGetGroupName)(RTS_HANDLE hGroupDB, RTS_HANDLE hGroup, RTS_RESULT* pResult);
  RTS_UI32 (*pfGroupDBGetGroupFlags)(RTS_HANDLE hGroupDB, RTS_HANDLE hGroup, RTS_RESULT* pResult);
  RTS_RESULT (*pfGroupDBIsMember)(RTS_HANDLE hGroupDB, RTS_HANDLE hGroup, const char* pszUser);
  const char* (*pfGroupDBGetFirstMember)(RTS_HANDLE hGroupDB, RTS_HANDLE hGroup, RTS_HANDLE* phPosition,
                                         RTS_RESULT* pResult);
  const char* (*pfGroupDBGetNextMember)(RTS_HANDLE hGroupDB, RTS_HANDLE hGroup, RTS_HANDLE* phPosition,
                                        RTS_RESULT* pResult);
} GROUPDB_READ_ITF;

// GROUPDB_EDIT_ITF (ITFID_IGroupDBEdit).
typedef struct {
  CMP_INSTANCE_BASE* pBase;
  RTS_RESULT (*pfGroupDBClear)(RTS_HANDLE hGroupDB);
  RTS_RESULT (*pfGroupDBImport)(RTS_HANDLE hGroupDB, const RTS_UI8* pbyData, RTS_UI32 ulSize);
  RTS_UI32 (*pfGroupDBExport)(RTS_HANDLE hGroupDB, RTS_UI8* pbyBuffer, RTS_UI32 ulBufferSize, RTS_RESULT* pResult);
  RTS_RESULT (*pfGroupDBAddGroup)(RTS_HANDLE hGroupDB, const char* pszGroup);
  RTS_RESULT (*pfGroupDBRemoveGroup)(RTS_HANDLE hGroupDB, const char* pszGroup);
  RTS_RESULT (*pfGroupDBSetGroupFlags)(RTS_HANDLE hGroupDB, const char* pszGroup, RTS_UI32 ulFlags);
  RTS_RESULT (*pfGroupDBAddMember)(RTS_HANDLE hGroupDB, const char* pszGroup, const char* pszUser);
  RTS_RESULT (*pfGroupDBRemoveMember)(RTS_HANDLE hGroupDB, const char* pszGroup, const char* pszUser);
} GROUPDB_EDIT_ITF;

// OBJECTDB_READ_ITF (ITFID_IObjectDB). Object and group handles are -1
// (RTS_INVALID_HANDLE) when there is none; user handles are logins of the
// user manager.
typedef RTS_HANDLE (*PF_OBJECTDB_GET_NEXT_CHILD)(RTS_HANDLE hObjectDB, RTS_HANDLE hParent, RTS_HANDLE hPrevChild,
                                                 RTS_RESULT* pResult);
typedef RTS_HANDLE (*PF_OBJECTDB_GET_NEXT_GROUP)(RTS_HANDLE hObjectDB, RTS_HANDLE hObject, RTS_HANDLE hPrevGroup,
                                                 RTS_RESULT* pResult);
typedef RTS_RESULT (*PF_OBJECTDB_GET_GROUP_RIGHTS)(RTS_HANDLE hObjectDB, RTS_HANDLE hObject, RTS_HANDLE hGroup,
                                                   RTS_UI32* pulRights, RTS_UI32* pulDeniedRights);
typedef RTS_RESULT (*PF_OBJECTDB_CHECK_RIGHTS)(RTS_HANDLE hObjectDB, const char* pszPath, RTS_HANDLE hUser,
                                               RTS_UI32 ulRequestedRights);
typedef RTS_RESULT (*PF_OBJECTDB_GET_EFFECTIVE_RIGHTS)(RTS_HANDLE hObjectDB, const char* pszPath, RTS_HANDLE hUser,
                                                       RTS_UI32* pulRights, RTS_UI32* pulDeniedRights);
typedef struct {
  CMP_INSTANCE_BASE* pBase;
  RTS_RESULT (*pfObjectDBGetUsedRights)(RTS_HANDLE hObjectDB, RTS_HANDLE hObject, RTS_UI32* pulUsedRights);
  RTS_RESULT (*pfObjectDBGetObjectFlags)(RTS_HANDLE hObjectDB, RTS_HANDLE hObject, RTS_UI32* pulFlags);
  RTS_RESULT (*pfObjectDBGetObjectId)(RTS_HANDLE hObjectDB, RTS_HANDLE hObject, RTS_UI32* pulId);
  RTS_HANDLE (*pfObjectDBGetFirstObject)(RTS_HANDLE hObjectDB, RTS_RESULT* pResult);
  RTS_HANDLE (*pfObjectDBGetNextObject)(RTS_HANDLE hObjectDB, RTS_HANDLE hObject, RTS_RESULT* pResult);
  RTS_HANDLE (*pfObjectDBGetObject)(RTS_HANDLE hObjectDB, const char* pszPath, RTS_RESULT* pResult);
  RTS_RESULT (*pfObjectDBReleaseObject)(RTS_HANDLE hObjectDB, RTS_HANDLE hObject);
  RTS_RESULT (*pfObjectDBGetObjectName)(RTS_HANDLE hObjectDB, RTS_HANDLE hObject, char* pszName, RTS_UI32* pulSize);
  RTS_RESULT (*pfObjectDBGetObjectPath)(RTS_HANDLE hObjectDB, RTS_HANDLE hObject, char* pszPath, RTS_UI32* pulSize);
  RTS_HANDLE (*pfObjectDBGetFirstChild)(RTS_HANDLE hObjectDB, RTS_HANDLE hObject, RTS_RESULT* pResult);
  PF_OBJECTDB_GET_NEXT_CHILD pfObjectDBGetNextChild;
  RTS_HANDLE (*pfObjectDBGetParent)(RTS_HANDLE hObjectDB, RTS_HANDLE hObject, RTS_RESULT* pResult);
  RTS_HANDLE (*pfObjectDBGetFirstGroup)(RTS_HANDLE hObjectDB, RTS_HANDLE hObject, RTS_RESULT* pResult);
  PF_OBJECTDB_GET_NEXT_GROUP pfObjectDBGetNextGroup;
  PF_OBJECTDB_GET_GROUP_RIGHTS pfObjectDBGetGroupRights;
  PF_OBJECTDB_CHECK_RIGHTS pfObjectDBCheckRights;
  PF_OBJECTDB_GET_EFFECTIVE_RIGHTS pfObjectDBGetEffectiveRights;
  RTS_RESULT (*pfObjectDBSetModified)(RTS_HANDLE hObjectDB);
} OBJECTDB_READ_ITF;

// OBJECTDB_EDIT_ITF (ITFID_IObjectDBEdit).
typedef RTS_HANDLE (*PF_OBJECTDB_ADD_OBJECT_WITH_FLAGS)(RTS_HANDLE hObjectDB, const char* pszPath, RTS_UI32 ulFlags,
                                                        RTS_RESULT* pResult);
typedef RTS_HANDLE (*PF_OBJECTDB_ADD_CHILD)(RTS_HANDLE hObjectDB, RTS_HANDLE hParent, const char* pszName,
                                            RTS_RESULT* pResult);
typedef RTS_RESULT (*PF_OBJECTDB_SET_GROUP_RIGHTS)(RTS_HANDLE hObjectDB, RTS_HANDLE hObject, RTS_HANDLE hGroup,
                                                   RTS_UI32 ulRights);
typedef RTS_RESULT (*PF_OBJECTDB_SET_GROUP_DENIED_RIGHTS)(RTS_HANDLE hObjectDB, RTS_HANDLE hObject, RTS_HANDLE hGroup,
                                                          RTS_UI32 ulDeniedRights);
typedef struct {
  CMP_INSTANCE_BASE* pBase;
  RTS_RESULT (*pfObjectDBLoad)(RTS_HANDLE hObjectDB);
  RTS_RESULT (*pfObjectDBStore)(RTS_HANDLE hObjectDB);
  RTS_RESULT (*pfObjectDBClear)(RTS_HANDLE hObjectDB);
  RTS_RESULT (*pfObjectDBClearAllRights)(RTS_HANDLE hObjectDB);
  RTS_HANDLE (*pfObjectDBAddObject)(RTS_HANDLE hObjectDB, const char* pszPath, RTS_RESULT* pResult);
  PF_OBJECTDB_ADD_OBJECT_WITH_FLAGS pfObjectDBAddObjectWithFlags;
  RTS_RESULT (*pfObjectDBRemoveObject)(RTS_HANDLE hObjectDB, RTS_HANDLE hObject);
  PF_OBJECTDB_ADD_CHILD pfObjectDBAddChild;
  RTS_RESULT (*pfObjectDBSetUsedRights)(RTS_HANDLE hObjectDB, RTS_HANDLE hObject, RTS_UI32 ulUsedRights);
  RTS_RESULT (*pfObjectDBSetObjectId)(RTS_HANDLE hObjectDB, RTS_HANDLE hObject, RTS_UI32 ulId);
  RTS_RESULT (*pfObjectDBAddGroup)(RTS_HANDLE hObjectDB, RTS_HANDLE hObject, RTS_HANDLE hGroup);
  RTS_RESULT (*pfObjectDBRemoveGroup)(RTS_HANDLE hObjectDB, RTS_HANDLE hObject, RTS_HANDLE hGroup);
  PF_OBJECTDB_SET_GROUP_RIGHTS pfObjectDBSetGroupRights;
  PF_OBJECTDB_SET_GROUP_DENIED_RIGHTS pfObjectDBSetGroupDeniedRights;
  RTS_RESULT (*pfObjectDBClearRights)(RTS_HANDLE hObjectDB, RTS_HANDLE hObject);
} OBJECTDB_EDIT_ITF;
