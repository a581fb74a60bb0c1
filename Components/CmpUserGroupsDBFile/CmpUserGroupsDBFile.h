// The group database: the user groups with their flags and members, kept in
// memory and stored whole in ".GroupDatabase.csv" (the previous version in
// ".GroupDatabase.csv_"). A membership names a user; whether the user
// exists is not checked here. The user manager reaches the database through
// the read and the editing interface of CmpUserMgrItf.h, which the component
// registers with it; the slot functions are declared here as well.
//
// The file, lines separated by CR LF, the last one without:
//   GroupDB,FileVersion,2
//   g,<group>,0x<flags>                      one line per group
//   a,<group>,u=<user>,u=<user>...           the members of a group; a group
//                                            with many members goes on in
//                                            further "a" lines, each within
//                                            the line reader's size
//   Checksum,0x<CRC-32 of the lines before, each without its CR LF>
#pragma once

#include "CM.h"
#include "CmpUserMgrItf.h"

#define CMPID_CmpUserGroupsDBFile 0x99u
#define CLASSID_CCmpUserGroupsDBFile 0x99u
#define GROUPDB_COMPONENT_NAME "CmpUserGroupsDBFile"

// The files (relative names, in the file component's default directory).
#define GROUPDB_FILE ".GroupDatabase.csv"
#define GROUPDB_FILE_PREVIOUS ".GroupDatabase.csv_"
#define GROUPDB_FILE_IMPORT ".ImportGroupDB.csv"

#define GROUPDB_FILE_HEADER "GroupDB,FileVersion,2"
#define GROUPDB_GROUP_FORMAT "g,%s,0x%08x"
#define GROUPDB_MEMBERS_FORMAT "a,%s"
#define GROUPDB_MEMBER_FORMAT ",u=%s"

#ifdef __cplusplus
extern "C" {
#endif

// GROUPDB_READ_ITF. A group handle is the group's record while it exists.
RTS_HANDLE GroupDBGetGroup(RTS_HANDLE hGroupDB, const char* pszGroup, RTS_RESULT* pResult);
RTS_HANDLE GroupDBGetFirstGroup(RTS_HANDLE hGroupDB, RTS_RESULT* pResult);
RTS_HANDLE GroupDBGetNextGroup(RTS_HANDLE hGroupDB, RTS_HANDLE hGroup, RTS_RESULT* pResult);
const char* GroupDBGetGroupName(RTS_HANDLE hGroupDB, RTS_HANDLE hGroup, RTS_RESULT* pResult);
RTS_UI32 GroupDBGetGroupFlags(RTS_HANDLE hGroupDB, RTS_HANDLE hGroup, RTS_RESULT* pResult);
// ERR_OK when the user is a member; ERR_FAILED when not or for a handle that
// is no group; ERR_PARAMETER for RTS_INVALID_HANDLE or a null name.
RTS_RESULT GroupDBIsMember(RTS_HANDLE hGroupDB, RTS_HANDLE hGroup, const char* pszUser);
const char* GroupDBGetFirstMember(RTS_HANDLE hGroupDB, RTS_HANDLE hGroup, RTS_HANDLE* phPosition, RTS_RESULT* pResult);
const char* GroupDBGetNextMember(RTS_HANDLE hGroupDB, RTS_HANDLE hGroup, RTS_HANDLE* phPosition, RTS_RESULT* pResult);

// GROUPDB_EDIT_ITF. Every change is written to the file before it is kept:
// when the file cannot be written, the change is not made and the write's
// error is answered. Group and user names that the file cannot carry
// (UserDBIsStorableName of CmpUserDBFileFormat.h) are refused with
// ERR_PARAMETER.
RTS_RESULT GroupDBClear(RTS_HANDLE hGroupDB);
// As UserDBImport: the image is tested and written to the files before the
// groups in memory are replaced.
RTS_RESULT GroupDBImport(RTS_HANDLE hGroupDB, const RTS_UI8* pbyData, RTS_UI32 ulSize);
RTS_UI32 GroupDBExport(RTS_HANDLE hGroupDB, RTS_UI8* pbyBuffer, RTS_UI32 ulBufferSize, RTS_RESULT* pResult);
RTS_RESULT GroupDBAddGroup(RTS_HANDLE hGroupDB, const char* pszGroup);
RTS_RESULT GroupDBRemoveGroup(RTS_HANDLE hGroupDB, const char* pszGroup);
RTS_RESULT GroupDBSetGroupFlags(RTS_HANDLE hGroupDB, const char* pszGroup, RTS_UI32 ulFlags);
RTS_RESULT GroupDBAddMember(RTS_HANDLE hGroupDB, const char* pszGroup, const char* pszUser);
RTS_RESULT GroupDBRemoveMember(RTS_HANDLE hGroupDB, const char* pszGroup, const char* pszUser);

// Only for tests: the reference count of the shared entry of a member's
// name (0 when there is none).
RTS_UI32 GroupDBGetUserNameReferencesForTests(const char* pszUser);

RTS_RESULT CmpUserGroupsDBFileEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
