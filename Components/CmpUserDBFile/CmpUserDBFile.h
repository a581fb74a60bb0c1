// The user database: one record per user with its password hash, kept in
// memory and stored whole in ".UserDatabase.csv" (the previous version in
// ".UserDatabase.csv_"). The user manager reaches it through the read and
// the editing interface of CmpUserMgrItf.h, which the component registers
// with it; the slot functions are declared here as well. At its first start
// without a database the component converts the older user file
// ".UserMgmtDB.csv". Passwords are hashed with scrypt through the crypto
// component; neither they nor their hashes are ever logged.
//
// The file, lines separated by CR LF, the last one without:
//   UserDB,FileVersion,2
//   u,<name>,0x<flags>,<type>,<salt hex>,<hash hex>,<N>,<r>,<p>,0x<password time>
//   Checksum,0x<CRC-32 of the lines before, each without its CR LF>
#pragma once

#include "CM.h"
#include "CmpUserMgrItf.h"

#define CMPID_CmpUserDBFile 0x98u
#define CLASSID_CCmpUserDBFile 0x98u
#define USERDB_COMPONENT_NAME "CmpUserDBFile"

// The files (relative names, in the file component's default directory).
#define USERDB_FILE ".UserDatabase.csv"
#define USERDB_FILE_PREVIOUS ".UserDatabase.csv_"
#define USERDB_FILE_IMPORT ".ImportUserDB.csv"
#define USERDB_FILE_OLDER ".UserMgmtDB.csv"
#define USERDB_FILE_OLDER_KEPT ".UserMgmtDB.csv.bak"

#define USERDB_FILE_HEADER "UserDB,FileVersion,2"
#define USERDB_LINE_FORMAT "u,%s,0x%08x,%i,%s,%s,%i,%i,%i,0x%08x"
#define USERDB_CHECKSUM_FORMAT "Checksum,0x%08x"

// Setting (section USERDB_COMPONENT_NAME): the scrypt cost N of every hash
// computed from now on; smaller values give USERDB_SCRYPT_COST_MIN, a value
// that is not a power of two the next lower one.
#define USERDB_KEY_SCRYPT_ITERATIONS "ScryptIterations"
#define USERDB_SCRYPT_COST_MIN 4096u
#define USERDB_SCRYPT_R 8u
#define USERDB_SCRYPT_P 1u
// The most memory that scrypt parameters stored with a user may take: a
// line with parameters beyond it (or that scrypt cannot use) is skipped.
#define USERDB_SCRYPT_MAX_MEMORY 0x40000000ull

// Password types of a record.
#define USERDB_PASSWORD_MD5 2u   // hash over the MD5 digest of the password (converted users)
#define USERDB_PASSWORD_TEXT 3u  // hash over the password text
#define USERDB_SALT_SIZE 8u
#define USERDB_HASH_SIZE 64u

// One user. Its address in the list is the user's position handle.
typedef struct {
  char szName[60];
  RTS_UI32 ulPasswordType;
  RTS_UI32 ulScryptN;
  RTS_UI32 ulScryptR;
  RTS_UI32 ulScryptP;
  RTS_UI8 abySalt[USERDB_SALT_SIZE];
  RTS_UI8 abyHash[USERDB_HASH_SIZE];
  RTS_UI32 ulFlags;
  RTS_UI32 ulPasswordTime;  // seconds; 0: not set
} USERDB_USER;

#ifdef __cplusplus
static_assert(sizeof(USERDB_USER) == 156, "USERDB_USER is 156 bytes");
extern "C" {
#endif

// USERDB_READ_ITF. CheckCredentials: ERR_OK with the flags; 25
// (ERR_NO_ACCESS_RIGHTS) for a wrong password or an unknown user, for which
// one derivation of the same cost runs as well; ERR_UNAVAILABLE for a
// credential type other than USERDB_CREDENTIAL_PASSWORD; ERR_PARAMETER for a
// missing name, record or password; ERR_FAILED for a stored password type
// that is not known. A user of type USERDB_PASSWORD_MD5 is hashed again as
// USERDB_PASSWORD_TEXT at the first success.
RTS_RESULT UserDBCheckCredentials(RTS_HANDLE hUserDB, const char* pszUser, USERDB_CREDENTIALS* pCredentials,
                                  RTS_UI32* pulFlags);
const char* UserDBGetFirstUser(RTS_HANDLE hUserDB, RTS_HANDLE* phPosition, RTS_UI32* pulFlags, RTS_RESULT* pResult);
const char* UserDBGetNextUser(RTS_HANDLE hUserDB, RTS_HANDLE* phPosition, RTS_UI32* pulFlags, RTS_RESULT* pResult);

// USERDB_EDIT_ITF. Every change is written to the file before it is kept:
// when the file cannot be written, the change is not made and the write's
// error is answered. Names that the file cannot carry (UserDBIsStorableName
// of CmpUserDBFileFormat.h) are refused with ERR_PARAMETER.
RTS_RESULT UserDBClear(RTS_HANDLE hUserDB);
// The image must pass the file's header and checksum test (ERR_FAILED
// otherwise); it is written to the files before the users in memory are
// replaced, so that the old database or the new one is there at every
// moment.
RTS_RESULT UserDBImport(RTS_HANDLE hUserDB, const RTS_UI8* pbyData, RTS_UI32 ulSize);
RTS_UI32 UserDBExport(RTS_HANDLE hUserDB, RTS_UI8* pbyBuffer, RTS_UI32 ulBufferSize, RTS_RESULT* pResult);
RTS_RESULT UserDBAddUser(RTS_HANDLE hUserDB, const char* pszUser, USERDB_CREDENTIALS* pCredentials);
RTS_UI32 UserDBUserExists(RTS_HANDLE hUserDB, const char* pszUser);
RTS_RESULT UserDBRemoveUser(RTS_HANDLE hUserDB, const char* pszUser);
RTS_RESULT UserDBSetCredentials(RTS_HANDLE hUserDB, const char* pszUser, USERDB_CREDENTIALS* pCredentials);
RTS_UI32 UserDBGetUserFlags(RTS_HANDLE hUserDB, const char* pszUser, RTS_RESULT* pResult);
RTS_RESULT UserDBSetUserFlags(RTS_HANDLE hUserDB, const char* pszUser, RTS_UI32 ulFlags);
RTS_UI32 UserDBGetPasswordTime(RTS_HANDLE hUserDB, const char* pszUser, RTS_RESULT* pResult);
RTS_RESULT UserDBSetPasswordTime(RTS_HANDLE hUserDB, const char* pszUser, RTS_UI32 ulTime);

// The scrypt cost of new hashes (the setting as applied).
RTS_UI32 UserDBGetScryptCost(void);
// Only for tests that add many users: the cost of new hashes from now on,
// below the setting's minimum (a power of two of at least 2).
void UserDBSetScryptCostForTests(RTS_UI32 ulN);

RTS_RESULT CmpUserDBFileEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
