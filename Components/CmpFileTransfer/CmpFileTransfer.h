// File transfer service (service group SG_FILE_TRANSFER): clients download
// files into the controller in chunks (written to "<name>.tmp", put in place
// when the transfer ends, size and CRC-32 checked against what the start
// announced), upload files from it in chunks, resume both, query size and
// CRC-32, list directories page by page, and delete, rename and create files
// and directories.
//
// Every name from a request is brought to one canonical form first ('\' is
// '/', repeated separators and "." segments dropped); a name with a ".."
// segment is refused, so that access is decided on the name the platform
// opens. The platform keeps every path inside its drive. Each service checks
// the session's rights on the name's object of the user-management tree, the
// file component's online access rules, and the vetoes of other components
// (CMCheckOperation). The protected files of the user databases and the key
// store are refused whatever the user's rights.
//
// Transfer and listing handles are 32-bit ids of this component's handle
// tables (slot and generation) and are valid only for the session that
// created them; any other handle answers FT_ERR_PARAMETER.
#pragma once

#include "CM.h"

#include "CmpBinTagUtil.h"

#define CMPID_CmpFileTransfer 0x5Eu
#define FILETRANSFER_COMPONENT_NAME "CmpFileTransfer"

// Services of group SG_FILE_TRANSFER.
#define FT_SRV_FILE_INFO 1u
#define FT_SRV_DOWNLOAD_START 2u
#define FT_SRV_DOWNLOAD_RESUME 3u
#define FT_SRV_DOWNLOAD_DATA 4u
#define FT_SRV_UPLOAD_START 5u
#define FT_SRV_UPLOAD_RESUME 6u
#define FT_SRV_UPLOAD_DATA 7u
#define FT_SRV_END 8u
#define FT_SRV_CANCEL 9u
#define FT_SRV_RESERVED_10 10u
#define FT_SRV_RESERVED_11 11u
#define FT_SRV_LIST_DIR 12u
#define FT_SRV_CLOSE_LIST 13u
#define FT_SRV_DELETE_FILE 14u
#define FT_SRV_RENAME_FILE 15u
#define FT_SRV_CREATE_DIR 16u
#define FT_SRV_DELETE_DIR 17u
#define FT_SRV_RENAME_DIR 18u
#define FT_SRV_CLIENT_NOTIFICATION 20u

// Results of the file services besides the common ones.
#define FT_ERR_SIZE_MISMATCH 2048u
#define FT_ERR_CRC_MISMATCH 2049u
#define FT_ERR_WRITE_FAILED 41u

// Operations offered to CMCheckOperation with CMPID_CmpFileTransfer.
#define FT_OPERATION_DOWNLOAD 1u
#define FT_OPERATION_UPLOAD 2u
#define FT_OPERATION_DELETE_FILE 3u
#define FT_OPERATION_RENAME_FILE 4u
#define FT_OPERATION_CREATE_DIR 5u
#define FT_OPERATION_DELETE_DIR 6u
#define FT_OPERATION_RENAME_DIR 7u

// Suffixes of the temporary file of a download and of the backup file. A
// name whose suffixed forms would not fit FT_MAX_NAME bytes is refused.
#define FT_TEMPORARY_SUFFIX ".tmp"
#define FT_BACKUP_SUFFIX ".bak"
#define FT_MAX_NAME 256u

// Settings (section "CmpFileTransfer", read at CH_INIT2): the directory
// levels below the root that get user-management objects (0 only "/", -1
// unlimited), and the end points below which no objects are made
// ("UserMgrDirEndpoint", then "UserMgrDirEndpoint.1", ".2", ... up to the
// first one missing).
#define FT_SECTION "CmpFileTransfer"
#define FT_KEY_DIR_LEVEL "UserMgrDirLevel"
#define FT_DEFAULT_DIR_LEVEL 2
#define FT_KEY_DIR_ENDPOINT "UserMgrDirEndpoint"
// Rights every file object uses: read, write and execute.
#define FT_USED_RIGHTS 0xBu

// Events (provider CMPID_CmpFileTransfer, created at CH_INIT2).
#define EVT_FileTransfer 0x10001u
#define EVT_FileTransferClientNotification 0x10002u
#define EVT_FileTransferRedirect 0x10003u
#define EVTPARAMID_FileTransfer 1
#define EVTVERSION_FileTransfer 3
#define EVTPARAMID_FileTransferClientNotification 2
#define EVTVERSION_FileTransferClientNotification 1
#define EVTPARAMID_FileTransferRedirect 3
#define EVTVERSION_FileTransferRedirect 1

#define FT_DIRECTION_UPLOAD 0u
#define FT_DIRECTION_DOWNLOAD 1u
#define FT_PHASE_END 0u
#define FT_PHASE_START 1u

typedef struct {
  RTS_UI32 ulCRC;
  RTS_UI32 ulSize;
} FILETRANSFER_CRC_SIZE;

// EVT_FileTransfer: at the start of every transfer, at a successful download
// end, at every upload end, and when an upload's backup file was restored.
typedef struct {
  const char* pszFileName;
  FILETRANSFER_CRC_SIZE* pCrcSize;
  RTS_UI16 usDirection;      // FT_DIRECTION_*
  RTS_UI16 usPhase;          // FT_PHASE_*
  const char* pszStartName;  // download end: the name the transfer was started with, else null
} EVTPARAM_FileTransfer;

// EVT_FileTransferClientNotification: service FT_SRV_CLIENT_NOTIFICATION.
typedef struct {
  const char* pszText;
  RTS_UI32 ulKind;  // 1..15
} EVTPARAM_FileTransferClientNotification;

// EVT_FileTransferRedirect: before a transfer starts and before size and
// CRC of a file are taken; a callback may set a replacement name (it stays
// valid until the service has finished; null keeps the name).
typedef struct {
  const char* pszFileName;
  const char* pszReplacement;
} EVTPARAM_FileTransferRedirect;

#ifdef __cplusplus
extern "C" {
#endif

// The handler of group SG_FILE_TRANSFER (SERVICE_HANDLER of the dispatcher):
// ERR_PARAMETER when the request holds less than its header's content size,
// ERR_L7_UNKNOWNCMD for services 0, 19 and above 20, otherwise the request is
// answered and finished (ERR_OK).
RTS_RESULT FileTransferSrvHandler(RTS_UI32 ulChannelId, const SERVICE_HEADER* pHeader, RTS_UI8* pbyRequest,
                                  RTS_UI32 ulRequestSize, RTS_UI8* pbyReply, RTS_UI32 ulReplySize);

RTS_RESULT CmpFileTransferEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
