// The application services: service group SG_APPLICATION of the online
// protocol. One handler (AppSrvHandleRequest, registered at CH_INIT_COMM
// unless the runtime is in safe mode) takes every request of the group and
// hands it by service id to one routine; the ids the group does not serve go
// on to the breakpoint and then to the forcing services. A boot project is a
// recording of such requests, replayed through the same dispatcher
// (AppSrvDispatch with bReplay 1): no reply leaves, the routines ask for no
// rights of their own (a login's check is AppLogin's), and the routine's
// result decides whether loading goes on.
//
// Replies carry u16 results in tags whose content lies at 2 modulo 4. Every
// outcome of a routine is written to the audit trail, with the outcome its
// reply carries. A reply that a routine could not finish is never sent as it
// stands: the dispatcher answers with its error tag instead. The group's
// routines run one at a time (requests of different channels wait for each
// other), so that no application is deleted while another routine works on
// it.
//
// A login binds an online session to an application: its application
// session id names the application in later requests of that session only,
// and its entry ends with the logout, the end of the online session (a
// closed channel, a time-out) or the deletion of the application.
#pragma once

#include "CmpApp.h"
#include "CmpBinTagUtil.h"
#include "CmpChannelServer.h"

// Service ids of the group.
#define APP_SRV_LOGIN 1u
#define APP_SRV_LOGOUT 2u
#define APP_SRV_CREATE_APP 3u
#define APP_SRV_DELETE_APP 4u
// A download: one request of it (CmpAppSrvDownload.cpp).
#define APP_SRV_DOWNLOAD 5u
// Ids whose routines are not built yet; a replay will answer their own
// results, as for create and delete.
#define APP_SRV_ONLINE_CHANGE 6u
#define APP_SRV_START 16u
#define APP_SRV_STOP 17u
#define APP_SRV_RESET 18u
#define APP_SRV_GET_STATUS 20u
#define APP_SRV_GET_AREA_OFFSET 23u
#define APP_SRV_GET_APP_LIST 24u
#define APP_SRV_GET_APP_STATE_LIST 37u
#define APP_SRV_GET_APP_INFO 41u
#define APP_SRV_GET_PROJECT_INFO 49u
#define APP_SRV_GET_APP_INFO_BLOCK 53u
#define APP_SRV_GET_AREA_ADDRESS 56u
#define APP_SRV_REINIT 36u
// Boot projects: load one by name (parent APP_TAG_APP with
// APP_TAG_APP_NAME) or all of them (no parent), register boot applications
// (the same tags); each name answered with a tag 1 holding a u16 result. The
// status answers, per data tag 0 holding an application session id, tag 2
// {u16 differs, u16 12} or tag 1 {u16 ERR_APP_NOT_LOGGED_IN}.
// Creates the boot project of a logged-in application from its memory and
// the tags a download would carry (parent 0x81 {0x11 application session
// id}, then 0x82, 0x85, 0x88, 0x89, 0x86).
#define APP_SRV_CREATE_BOOTPROJECT 35u
#define APP_SRV_LOAD_BOOTPROJECT 38u
#define APP_SRV_REGISTER_BOOTPROJECT 39u
#define APP_SRV_GET_BOOTPROJECT_STATUS 40u
#define APP_SRV_DOWNLOAD_2 52u  // handled as APP_SRV_DOWNLOAD

// Tags of the login request: data tags APP_TAG_LOGIN_NAME, each a name
// logged in with login mode APP_LOGIN_MODE_DEFAULT, or one parent
// APP_TAG_LOGIN_WITH_MODE holding a name and a u32 login mode. The answer of
// each login is a parent APP_TAG_LOGIN_REPLY (CmpApp.h).
#define APP_TAG_LOGIN_NAME 0x1u
#define APP_TAG_LOGIN_WITH_MODE 0x82u
#define APP_TAG_LOGIN_MODE_NAME 0x2u
#define APP_TAG_LOGIN_MODE 0x3u
// Logout: every data tag APP_TAG_LOGOUT_SESSION holds a u32 application
// session id; each is answered with APP_TAG_LOGOUT_OK or
// APP_TAG_LOGOUT_ERROR (CmpApp.h) holding a u16 result.
#define APP_TAG_LOGOUT_SESSION 0x0u

// Create for download and delete: a parent APP_TAG_APP holding the
// application's name (and, to create, its parent's name). Create answers
// APP_TAG_CREATE_RESULT (CmpApp.h) with a u16 result; delete answers the
// parent APP_TAG_APP holding it.
#define APP_TAG_APP 0x81u
#define APP_TAG_APP_NAME 0x10u
#define APP_TAG_APP_SESSION 0x11u  // u32 application session id of a login
#define APP_TAG_APP_PARENT 0x12u
#define APP_TAG_APP_RESULT 0x1u

// The answer of a request that names an application session id without a
// logged-in application: u16 ERR_APP_NOT_LOGGED_IN or ERR_APP_NO_PROGRAM.
#define APP_TAG_NO_LOGIN 0x75u

// The reply buffer cannot hold the answer.
#define ERR_APP_REPLY_TOO_SMALL 771u

#ifdef __cplusplus
extern "C" {
#endif

// The handler of group SG_APPLICATION (SERVICE_HANDLER of the dispatcher):
// dispatches the request online and finishes it with the reply; any other
// result than ERR_OK is answered with the dispatcher's error tag.
RTS_RESULT AppSrvHandleRequest(RTS_UI32 ulChannelId, const SERVICE_HEADER* pHeader, RTS_UI8* pbyContent,
                               RTS_UI32 ulContentSize, RTS_UI8* pbyReply, RTS_UI32 ulReplySize);
// One request of the group: the header, its content and the reply buffer,
// which afterwards holds the reply content and its size. bReplay 0 online
// (the result is ERR_OK for every request a routine handled, whatever its
// outcome, which the reply carries), 1 for a boot project's record (the
// routine's own result for create, delete, download, online change, reset
// and reinitialisation, ERR_OK for the others; nothing is sent). ERR_PARAMETER without a reply buffer or for a content shorter than
// the header's content size, ERR_L7_UNKNOWNCMD for a service id that neither
// this group, nor the breakpoint or forcing services serve; the result of a
// routine that could not finish its reply (ERR_APP_REPLY_TOO_SMALL when it
// did not fit), or the reader's error for a request whose tags cannot be
// read, in which case nothing was done.
RTS_RESULT AppSrvDispatch(const SERVICE_HEADER* pHeader, RTS_UI8* pbyContent, RTS_UI32 ulContentSize,
                          SERVICE_BUFFER* pReply, RTS_UI32 bReplay, RTS_UI32 ulChannelId);

// The application that the online session logged in to under the
// application session id. Without one, the writer is started again over its
// whole reply buffer and holds tag APP_TAG_NO_LOGIN with u16
// ERR_APP_NOT_LOGGED_IN (also for another session's id), or
// ERR_APP_NO_PROGRAM when the application has no program loaded; with
// pReply given the writer is finished into it; null.
APPLICATION* AppSrvGetLoggedInApplication(SERVICE_BUFFER* pReply, BTAG_WRITER* pWriter, RTS_UI32 ulAppSessionId,
                                          RTS_UI32 ulOnlineSessionId);
// May the online session change the application by the operation
// (APP_OPERATION_*)? ERR_OK for a session without session information, for
// a client that is no programming system and for the application's
// read/write client. A programming system that is not gets
// ERR_APPLICATION_LOCKED for operations APP_OPERATION_STOP to
// APP_OPERATION_START and APP_OPERATION_RESET_ORIGIN, and for
// APP_OPERATION_DELETE while some session holds the read/write client; the
// writer (when given) is then started again over its whole reply buffer and
// holds only the error tag SRV_TAG_ERROR with that u16 result, which the
// caller finishes.
RTS_RESULT AppSrvCheckRWClient(APPLICATION* pApp, RTS_UI32 ulOnlineSessionId, RTS_UI32 ulOperation,
                               BTAG_WRITER* pWriter);
// Checks and unwraps the signed or encrypted container of a download
// request. Its least form: the content passes unchanged (no security flags,
// no signer, no copy) unless its first tag is the container, which is
// refused with ERR_APP_NO_DECRYPTION_CERTIFICATE.
RTS_RESULT AppSrvDownloadDecryptVerify(const SERVICE_HEADER* pHeader, RTS_UI8* pbyContent, RTS_UI32 ulContentSize,
                                       SERVICE_BUFFER* pReplyCopy, RTS_UI32 bReplay, RTS_UI32* pulSecurityFlags,
                                       RTS_HANDLE* phSigner, RTS_UI8** ppbyContent, RTS_UI32* pulSize);
// What a replay hands each record to: AppSrvDispatch, or a test's recorder.
typedef RTS_RESULT (*PF_APP_REPLAY_DISPATCH)(const SERVICE_HEADER* pHeader, RTS_UI8* pbyContent, RTS_UI32 ulContentSize,
                                             SERVICE_BUFFER* pReply, RTS_UI32 bReplay, RTS_UI32 ulChannelId);
// Reads the boot project file and replays its records. Nothing in the file
// is trusted: a header size other than 12 or 16, a content size beyond the
// bytes left in the file, a record cut short or another protocol id before
// the end of the file fail the replay with ERR_FORMAT, before the damaged
// record is dispatched; the first result of a record that is not ERR_OK is
// the result.
RTS_RESULT AppReplayBootproject(const char* pszPath, const char* pszBootproject, RTS_UI32 ulCrcFlags);
RTS_RESULT AppReplayBootproject2(const char* pszPath, const char* pszBootproject, RTS_UI32 ulCrcFlags,
                                 PF_APP_REPLAY_DISPATCH pfDispatch);

// Stands in the function slot of every external function that a download
// cannot link: returns its argument.
RTS_UI32 AppSrvUnresolvedExternal(RTS_UI32 ulValue);
// 0 at the component's entry, 1 at CH_SAFEMODE: in safe mode the group is
// not offered (a handler registered already is unregistered, which is
// logged); the flag stays for the download.
RTS_RESULT AppSrvSetSafeMode(RTS_UI32 bSafeMode);

#ifdef __cplusplus
}
#endif
