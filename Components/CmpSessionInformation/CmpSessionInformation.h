// Session information: one descriptive record per online session of the
// device service (who the client is, on which channel it talks, which user
// logged in). The device service creates a record with each session and
// deletes it when the session ends; its login stores the user name. The
// shell commands "sessinfo-list" and "sessinfo-getcnt" list and count them.
#pragma once

#include "CM.h"

#define CMPID_CmpSessionInformation 0x97u
#define SESSINFO_COMPONENT_NAME "CmpSessionInformation"

#define SESSINFO_USER_NAME_SIZE 64u
#define SESSINFO_TEXT_SIZE 256u

// Client types. A programming system sends a type with
// SESSINFO_CLIENT_PROGRAMMING_SYSTEM_HIGH in its high half, or the type
// SESSINFO_CLIENT_PROGRAMMING_SYSTEM_OLD (SessInfoIsProgrammingSystem);
// SESSINFO_CLIENT_PROGRAMMING_SYSTEM is the one the device service gives a
// programming system that reports no type. The other clients' types are of
// the SESSINFO_CLIENT_TYPE family. SESSINFO_CLIENT_OPCUA_SERVER's record
// holds the client's application name, product URI and application URI in
// the three client texts.
#define SESSINFO_CLIENT_UNKNOWN 0u
#define SESSINFO_CLIENT_PROGRAMMING_SYSTEM_HIGH 0xC0DEu
#define SESSINFO_CLIENT_PROGRAMMING_SYSTEM_OLD 0x01D0C0DEu
#define SESSINFO_CLIENT_PROGRAMMING_SYSTEM (SESSINFO_CLIENT_PROGRAMMING_SYSTEM_HIGH << 16)
#define SESSINFO_CLIENT_TYPE_BASE 0x09C00000u
#define SESSINFO_CLIENT_TYPE(index) (SESSINFO_CLIENT_TYPE_BASE | ((index) << 12))
#define SESSINFO_CLIENT_COMMAND_LINE SESSINFO_CLIENT_TYPE(1u)
#define SESSINFO_CLIENT_OPCUA_SERVER SESSINFO_CLIENT_TYPE(2u) /* 0x09C02000 */
#define SESSINFO_CLIENT_OPC_SERVER SESSINFO_CLIENT_TYPE(3u)
#define SESSINFO_CLIENT_GATEWAY SESSINFO_CLIENT_TYPE(4u)
#define SESSINFO_CLIENT_PLC_HANDLER SESSINFO_CLIENT_TYPE(5u)
#define SESSINFO_CLIENT_COUNT 19u

// One record, in the fields' order: every text cut to its field and always
// terminated, empty when not given.
typedef struct {
  RTS_UI32 ulSessionId;
  RTS_UI32 ulChannelId;
  RTS_UI32 ulClientType;
  char szUserName[SESSINFO_USER_NAME_SIZE];
  char szClientName[SESSINFO_TEXT_SIZE];
  char szClientVendorName[SESSINFO_TEXT_SIZE];
  char szClientHostName[SESSINFO_TEXT_SIZE];
  char szClientVersion[SESSINFO_TEXT_SIZE];
  char szVldVersion[SESSINFO_TEXT_SIZE];
} SESSION_INFO;

#ifdef __cplusplus
extern "C" {
#endif

// A new record: null with ERR_NO_MEMORY when no block can be had;
// RTS_INVALID_HANDLE with ERR_NOT_INITIALISED without the pool (before
// CH_INIT3).
SESSION_INFO* SessInfoCreate(RTS_UI32 ulClientType, RTS_UI32 ulSessionId, RTS_UI32 ulChannelId, const char* pszUserName,
                             const char* pszClientName, const char* pszClientVendorName, const char* pszClientHostName,
                             const char* pszClientVersion, const char* pszVldVersion, RTS_RESULT* pResult);
// ERR_OK; ERR_INVALID_HANDLE for null, RTS_INVALID_HANDLE or a record that is
// not one of this component's.
RTS_RESULT SessInfoDelete(SESSION_INFO* pInfo);
// Stores the user name (empty for null) and writes the client's audit lines.
RTS_RESULT SessInfoSetUser(SESSION_INFO* pInfo, const char* pszUserName);
// The first record of the session; null with ERR_NO_OBJECT when none.
SESSION_INFO* SessInfoGetBySessionId(RTS_UI32 ulSessionId, RTS_RESULT* pResult);
// The symbolic name of a client type, null when it has none.
const char* SessInfoClientTypeName(RTS_UI32 ulClientType);
// 1 for the client type of a programming system, else 0: the one rule by
// which the application manager knows the clients that hold an
// application's read/write client.
RTS_UI32 SessInfoIsProgrammingSystem(RTS_UI32 ulClientType);

RTS_RESULT CmpSessionInformationEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
