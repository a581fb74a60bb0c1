// What the routines of the application service group share.
#pragma once

#include <optional>
#include <string>

#include "CmpAppInternal.h"
#include "CmpAppSrv.h"
#include "CmpSrv.h"

// Tags of a download request, which the download reads and the
// create-boot-project service writes.
inline constexpr RTS_UI32 kTagHeader = 0x00;
inline constexpr RTS_UI32 kTagAreaLayout = 0x01;
inline constexpr RTS_UI32 kTagAreaContents = 0x82;
inline constexpr RTS_UI32 kTagExternals = 0x85;
inline constexpr RTS_UI32 kTagEnd = 0x86;
inline constexpr RTS_UI32 kTagInformation = 0x87;
inline constexpr RTS_UI32 kTagProperties = 0x88;
inline constexpr RTS_UI32 kTagExtension = 0x89;  // and every id whose low byte is this
inline constexpr RTS_UI32 kTagCModules = 0xB0;
// Children of the area contents, the externals and the end.
inline constexpr RTS_UI32 kTagBlock = 0xA0;
inline constexpr RTS_UI32 kTagBlockLocation = 0x21;
inline constexpr RTS_UI32 kTagBlockBytes = 0x22;
inline constexpr RTS_UI32 kTagExternal = 0x80;
inline constexpr RTS_UI32 kTagExternalDescriptor = 0x01;
inline constexpr RTS_UI32 kTagExternalFunction = 0x02;
inline constexpr RTS_UI32 kTagExternalSystemApp = 0x03;
inline constexpr RTS_UI32 kTagEndPreviousBase = 0x68;

// One request of the group as its routine sees it: where it came from, the
// reader over its content and the writer over the reply buffer.
struct AppSrvRequest {
  SRV_REQUEST rq;
  const SERVICE_HEADER* pHeader;
  bool bReplay;  // a boot project's record: no rights are asked, no reply leaves
  bool bNoRoom;  // the reply has no room for the routine's answers: it did nothing
};

// Room of the answers, for a routine to know before it acts whether the
// client will learn what it did: a tag holding a u16 result, a parent
// holding such a tag, and a login's answer (parent, result, application
// session id and the two GUIDs).
constexpr RTS_UI32 kAppSrvResultTagSize = 4;
constexpr RTS_UI32 kAppSrvParentResultSize = 8;
constexpr RTS_UI32 kAppSrvLoginAnswerSize = 44;
// Whether the reply has room for answers of that many bytes. When it has
// not, the routine does nothing and the client is answered that the reply
// is too small.
bool AppSrvHasRoom(AppSrvRequest& r, RTS_UI32 ulBytes);

// The routines, by service id; each answers its own result.
RTS_RESULT AppSrvLogin(AppSrvRequest& r);
RTS_RESULT AppSrvLogout(AppSrvRequest& r);
RTS_RESULT AppSrvCreateApp(AppSrvRequest& r);
RTS_RESULT AppSrvDeleteApp(AppSrvRequest& r);
RTS_RESULT AppSrvDownload(AppSrvRequest& r);
RTS_RESULT AppSrvStart(AppSrvRequest& r);
RTS_RESULT AppSrvStop(AppSrvRequest& r);
RTS_RESULT AppSrvReset(AppSrvRequest& r);
RTS_RESULT AppSrvGetStatus(AppSrvRequest& r);
RTS_RESULT AppSrvGetAppList(AppSrvRequest& r);
RTS_RESULT AppSrvGetAppStateList(AppSrvRequest& r);
RTS_RESULT AppSrvGetAppInfo(AppSrvRequest& r);
RTS_RESULT AppSrvGetProjectInfo(AppSrvRequest& r);
RTS_RESULT AppSrvGetAppInfoBlock(AppSrvRequest& r);
RTS_RESULT AppSrvGetAreaAddress(AppSrvRequest& r);
RTS_RESULT AppSrvGetAreaOffset(AppSrvRequest& r);
RTS_RESULT AppSrvCreateBootproject(AppSrvRequest& r);
RTS_RESULT AppSrvLoadBootproject(AppSrvRequest& r);
RTS_RESULT AppSrvRegisterBootproject(AppSrvRequest& r);
RTS_RESULT AppSrvGetBootprojectStatus(AppSrvRequest& r);
// The application information (the download's texts, its number and the
// two GUIDs) as tags of the parent the writer has open.
void AppSrvWriteAppInfo(AppSrvRequest& r, APPLICATION* pApp);

// The text of the current data tag: what precedes its first NUL, the last
// content byte counted as NUL; nothing for an empty tag.
std::optional<std::string> AppSrvTagText(BTAG_READER* pReader);

// Walks the tags of the current level in order, the visitor getting each
// tag's id, and leaves the level's parent at its end. A visitor may walk a
// parent's children with a walk of its own; the walk ends early when the
// visitor answers false.
template <typename Visit>
void AppSrvForEachTag(BTAG_READER* pReader, Visit visit) {
  RTS_UI32 id = 0;
  RTS_RESULT result = ERR_OK;
  while (SrvReaderEnter(pReader, &id, &result)) {
    const RTS_I32 depth = pReader->iDepth;
    if (!visit(id)) return;
    // Out of what the visitor entered, then out of the tag itself unless
    // the visitor's walk of its children left it already.
    while (pReader->iDepth > depth && SrvReaderLeave(pReader) == ERR_OK) {
    }
    if (pReader->iDepth == depth && SrvReaderLeave(pReader) != ERR_OK) return;
  }
}

// The writer started again over its whole reply buffer.
void AppSrvRestartReply(BTAG_WRITER* pWriter);

// An audit entry of the group: the online session, CMPID_CmpApp, the class,
// the error id and the text with the application's name ("<unknown>" for
// none).
void AppSrvAudit(const AppSrvRequest& r, RTS_UI32 ulClass, RTS_RESULT errorId, const char* pszFormat,
                 const char* pszApp);

// A boot project whose creation failed with the error of its writing is
// deleted, logged and announced; the answer of the request that created it
// (1296 without disk space, else 1292).
RTS_RESULT AppSrvBootprojectCreationFailed(APPLICATION* pApp, RTS_RESULT error);
