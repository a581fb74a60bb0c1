// The object tree of the user management and the groups' rights on it, with
// the computation of a user's effective rights on an object path; stored in
// ".UserMgmtRightsDB.csv". The user manager reaches it through the read and
// the editing interface of CmpUserMgrItf.h, which the component registers
// with it; the slot functions are declared here as well.
//
// Paths: a dotted path ("Device.PlcLogic") names a root object and objects
// below it; a slash path ("/dir/sub/name.ext", also written "./dir/...")
// names objects of the tree below the root object "/", in which '.' is an
// ordinary character. A dotted path never names an object of the slash
// tree, nor a slash path one outside it. Full paths have at most
// OBJECTDB_PATH_SIZE - 1 characters.
//
// The file, every line ending in CR LF (names of groups from the group
// database):
//   #Object,GroupRights(group=,rights=,deniedrights=)
//   <object name="<full path>" property="<flags>"/>,<group name="<group>" rights=0x<r> deniedrights=0x<d>/>,...
#pragma once

#include "CM.h"
#include "CmpUserMgrItf.h"

#define CMPID_CmpUserObjectsDBFile 0x9Cu
#define CLASSID_CCmpUserObjectsDBFile 0x9Cu
#define OBJECTDB_COMPONENT_NAME "CmpUserObjectsDBFile"

#define OBJECTDB_FILE ".UserMgmtRightsDB.csv"
#define OBJECTDB_FILE_HEADER "#Object,GroupRights(group=,rights=,deniedrights=)"
// Room for a full path with its terminator.
#define OBJECTDB_PATH_SIZE 255u
// Characters of the longest unit the rights file's reader takes: an object
// line's first unit with a path of OBJECTDB_PATH_SIZE - 1 characters and its
// flags fits.
#define OBJECTDB_UNIT_CAPACITY 511u

#ifdef __cplusplus
extern "C" {
#endif

// OBJECTDB_READ_ITF. An object handle is the object's record while it
// exists; every handle given is checked against the tree.
RTS_RESULT ObjectDBGetUsedRights(RTS_HANDLE hObjectDB, RTS_HANDLE hObject, RTS_UI32* pulUsedRights);
RTS_RESULT ObjectDBGetObjectFlags(RTS_HANDLE hObjectDB, RTS_HANDLE hObject, RTS_UI32* pulFlags);
RTS_RESULT ObjectDBGetObjectId(RTS_HANDLE hObjectDB, RTS_HANDLE hObject, RTS_UI32* pulId);
RTS_HANDLE ObjectDBGetFirstObject(RTS_HANDLE hObjectDB, RTS_RESULT* pResult);
RTS_HANDLE ObjectDBGetNextObject(RTS_HANDLE hObjectDB, RTS_HANDLE hObject, RTS_RESULT* pResult);
RTS_HANDLE ObjectDBGetObject(RTS_HANDLE hObjectDB, const char* pszPath, RTS_RESULT* pResult);
RTS_RESULT ObjectDBReleaseObject(RTS_HANDLE hObjectDB, RTS_HANDLE hObject);
RTS_RESULT ObjectDBGetObjectName(RTS_HANDLE hObjectDB, RTS_HANDLE hObject, char* pszName, RTS_UI32* pulSize);
RTS_RESULT ObjectDBGetObjectPath(RTS_HANDLE hObjectDB, RTS_HANDLE hObject, char* pszPath, RTS_UI32* pulSize);
RTS_HANDLE ObjectDBGetFirstChild(RTS_HANDLE hObjectDB, RTS_HANDLE hObject, RTS_RESULT* pResult);
RTS_HANDLE ObjectDBGetNextChild(RTS_HANDLE hObjectDB, RTS_HANDLE hParent, RTS_HANDLE hPrevChild, RTS_RESULT* pResult);
RTS_HANDLE ObjectDBGetParent(RTS_HANDLE hObjectDB, RTS_HANDLE hObject, RTS_RESULT* pResult);
RTS_HANDLE ObjectDBGetFirstGroup(RTS_HANDLE hObjectDB, RTS_HANDLE hObject, RTS_RESULT* pResult);
RTS_HANDLE ObjectDBGetNextGroup(RTS_HANDLE hObjectDB, RTS_HANDLE hObject, RTS_HANDLE hPrevGroup, RTS_RESULT* pResult);
RTS_RESULT ObjectDBGetGroupRights(RTS_HANDLE hObjectDB, RTS_HANDLE hObject, RTS_HANDLE hGroup, RTS_UI32* pulRights,
                                  RTS_UI32* pulDeniedRights);
// ERR_OK when every requested right is allowed, 25 (ERR_NO_ACCESS_RIGHTS)
// when one is not, or the computation's error.
RTS_RESULT ObjectDBCheckRights(RTS_HANDLE hObjectDB, const char* pszPath, RTS_HANDLE hUser, RTS_UI32 ulRequestedRights);
// The rights of the login on the path's object, else on the nearest object
// above it: members of "Administrator" get the object's used rights; for
// others each bit is decided at the nearest level up the path where one of
// the user's groups mentions it (a grant beats a denial on one level), up to
// an object that does not inherit; bits the object does not use are denied.
// Without an object on the path and before any rights exist, everything is
// allowed.
RTS_RESULT ObjectDBGetEffectiveRights(RTS_HANDLE hObjectDB, const char* pszPath, RTS_HANDLE hUser, RTS_UI32* pulRights,
                                      RTS_UI32* pulDeniedRights);
RTS_RESULT ObjectDBSetModified(RTS_HANDLE hObjectDB);

// OBJECTDB_EDIT_ITF. A path or name that the file cannot carry (a segment
// that UserDBIsStorableName of CmpUserDBFileFormat.h refuses) gets no object
// (ERR_PARAMETER): its rights are those of the nearest object.
RTS_RESULT ObjectDBLoad(RTS_HANDLE hObjectDB);
// Writes the whole tree in one crash-safe replacement of the file.
RTS_RESULT ObjectDBStore(RTS_HANDLE hObjectDB);
RTS_RESULT ObjectDBClear(RTS_HANDLE hObjectDB);
RTS_RESULT ObjectDBClearAllRights(RTS_HANDLE hObjectDB);
RTS_HANDLE ObjectDBAddObject(RTS_HANDLE hObjectDB, const char* pszPath, RTS_RESULT* pResult);
RTS_HANDLE ObjectDBAddObjectWithFlags(RTS_HANDLE hObjectDB, const char* pszPath, RTS_UI32 ulFlags, RTS_RESULT* pResult);
RTS_RESULT ObjectDBRemoveObject(RTS_HANDLE hObjectDB, RTS_HANDLE hObject);
RTS_HANDLE ObjectDBAddChild(RTS_HANDLE hObjectDB, RTS_HANDLE hParent, const char* pszName, RTS_RESULT* pResult);
RTS_RESULT ObjectDBSetUsedRights(RTS_HANDLE hObjectDB, RTS_HANDLE hObject, RTS_UI32 ulUsedRights);
RTS_RESULT ObjectDBSetObjectId(RTS_HANDLE hObjectDB, RTS_HANDLE hObject, RTS_UI32 ulId);
RTS_RESULT ObjectDBAddGroup(RTS_HANDLE hObjectDB, RTS_HANDLE hObject, RTS_HANDLE hGroup);
RTS_RESULT ObjectDBRemoveGroup(RTS_HANDLE hObjectDB, RTS_HANDLE hObject, RTS_HANDLE hGroup);
RTS_RESULT ObjectDBSetGroupRights(RTS_HANDLE hObjectDB, RTS_HANDLE hObject, RTS_HANDLE hGroup, RTS_UI32 ulRights);
RTS_RESULT ObjectDBSetGroupDeniedRights(RTS_HANDLE hObjectDB, RTS_HANDLE hObject, RTS_HANDLE hGroup,
                                        RTS_UI32 ulDeniedRights);
RTS_RESULT ObjectDBClearRights(RTS_HANDLE hObjectDB, RTS_HANDLE hObject);

// Whether rights are enforced on paths without an object and the tree is
// written at shutdown: set by a load and by an added group entry.
RTS_UI32 ObjectDBIsInUse(void);

RTS_RESULT CmpUserObjectsDBFileEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
