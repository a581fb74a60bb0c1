// The PLC shell: the command list in the pool "CmpPlcShell", the command and
// removal events, the paged output of the running command, the exports for IEC
// code and the handler of service group SG_SHELL.
//
// One request runs at a time: the pool's lock is held for the whole request,
// so the output state is one record and registrations from other tasks wait
// until the command has run.
#include "CmpPlcShell.h"

#include <string.h>

#include <algorithm>
#include <string>

#include "CMUtils.h"
#include "CmpDevice.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpPlcShellInternal.h"
#include "CmpSrv.h"
#include "CmpUserMgr.h"
#include "SysExcept.h"

namespace {

alignas(8) RTS_UI8 s_poolMemory[MEMPOOL_STATIC_SIZE(PLCSHELL_NUM_STATIC_COMMANDS, sizeof(SHELL_COMMAND_ENTRY))];
RTS_HANDLE s_hPool = RTS_INVALID_HANDLE;
RTS_HANDLE s_hCommandEvent = RTS_INVALID_HANDLE;
RTS_HANDLE s_hRemoveEvent = RTS_INVALID_HANDLE;
RTS_HANDLE s_hUserObject = RTS_INVALID_HANDLE;

// The output of the running command, valid while a request holds the pool
// lock. Positions count the characters the command produced, in 64 bits so
// that no output can wrap them onto an earlier page.
struct Output {
  RTS_UI8* pPage = nullptr;  // page area: page size characters and a terminator that stays 0
  RTS_UI32 ulPageSize = 0;
  RTS_UI64 ullPosition = 0;
  RTS_UI64 ullEnd = 0;  // end of output, 0 = not set
  RTS_UI32 ulResetOption = 0;
};
Output s_output;

bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }
bool PoolExists() { return IsHandle(s_hPool); }

SHELL_COMMAND_ENTRY* FirstEntry() {
  return static_cast<SHELL_COMMAND_ENTRY*>(MemPoolGetFirstUsedBlock(s_hPool, nullptr));
}
SHELL_COMMAND_ENTRY* NextEntry(SHELL_COMMAND_ENTRY* entry) {
  return static_cast<SHELL_COMMAND_ENTRY*>(MemPoolGetNextUsedBlock(s_hPool, entry, nullptr));
}

// The pool is locked.
bool IsListed(const SHELL_COMMAND_ENTRY* entry) {
  for (SHELL_COMMAND_ENTRY* e = FirstEntry(); e; e = NextEntry(e))
    if (e == entry) return true;
  return false;
}

// The first entry of this handler; the pool is locked.
SHELL_COMMAND_ENTRY* EntryOf(PF_EVENT_CALLBACK_FUNCTION pfHandler) {
  for (SHELL_COMMAND_ENTRY* e = FirstEntry(); e; e = NextEntry(e))
    if (e->pfHandler == pfHandler) return e;
  return nullptr;
}

RTS_RESULT UnregisterIecCallback(RTS_HANDLE hCallback) {
  eventunregistercallback_struct p = {s_hCommandEvent, hCallback, ERR_OK};
  eventunregistercallback(&p);
  return p.EventUnregisterCallback;
}

// Unlinks an entry and returns its block. The event callback goes only with
// the last entry of its handler: one handler may serve several commands.
// The pool is locked.
void ReleaseEntry(SHELL_COMMAND_ENTRY* entry) {
  MemPoolRemoveUsedBlock(entry);
  if (EntryOf(entry->pfHandler) == nullptr && IsHandle(s_hCommandEvent)) {
    if (entry->ulFlags == PLCSHELL_FLAG_FUNCTION) EventUnregisterCallbackFunction(s_hCommandEvent, entry->pfHandler);
    else if (entry->hIecCallback != nullptr) UnregisterIecCallback(entry->hIecCallback);
  }
  MemPoolPutBlock(entry);
}

// Takes a block, fills it and appends it to the list; the pool is locked.
RTS_RESULT AddEntry(const char* pszName, const char* pszHelp, PF_EVENT_CALLBACK_FUNCTION pfHandler, RTS_UI32 ulFlags,
                    SHELL_COMMAND_ENTRY** ppEntry) {
  RTS_RESULT result = ERR_OK;
  auto* entry = static_cast<SHELL_COMMAND_ENTRY*>(MemPoolGetBlock2(s_hPool, 1, PLCSHELL_COMPONENT_NAME, &result));
  if (entry == nullptr) return ERR_NO_MEMORY;
  CMUtlSafeStrCpy(entry->szName, sizeof(entry->szName), pszName);
  CMUtlSafeStrCpy(entry->szHelp, sizeof(entry->szHelp), pszHelp ? pszHelp : "");
  entry->pfHandler = pfHandler;
  entry->ulFlags = ulFlags;
  entry->hIecCallback = nullptr;
  if (ulFlags == PLCSHELL_FLAG_FUNCTION) {
    // Already registered: the handler serves another command too.
    result = EventRegisterCallbackFunction(s_hCommandEvent, pfHandler, 0);
    if (result != ERR_OK && result != ERR_DUPLICATE) {
      MemPoolPutBlock(entry);
      return result;
    }
  }
  MemPoolAppendUsedBlock(entry);
  if (ppEntry) *ppEntry = entry;
  return ERR_OK;
}

// Posts the command event; the context is the command record.
void PostCommand(void* pContext) {
  if (IsHandle(s_hCommandEvent))
    EventPostArgs(s_hCommandEvent, EVTPARAMID_PlcShellCommand, EVTVERSION_PlcShellCommand, pContext);
}

// The request's command, arguments, reset option and page.
struct ShellRequest {
  std::string command;
  std::string arguments;
  RTS_UI32 ulResetOption = 0;
  RTS_UI32 ulPage = 0;
};

RTS_UI32 U32Content(const RTS_UI8* content, RTS_UI32 size) {
  RTS_UI32 value = 0;
  if (size >= sizeof(value)) memcpy(&value, content, sizeof(value));
  return value;
}

// Reads the top-level tags PLCSHELL_TAG_COMMAND to PLCSHELL_TAG_PAGE; other
// tags are passed over.
RTS_RESULT ReadRequest(BTAG_READER* pReader, ShellRequest* pRequest) {
  RTS_UI32 id = 0;
  RTS_RESULT result = ERR_OK;
  while (SrvReaderEnter(pReader, &id, &result)) {
    if (id >= PLCSHELL_TAG_COMMAND && id <= PLCSHELL_TAG_PAGE) {
      const RTS_UI8* content = nullptr;
      RTS_UI32 size = 0;
      if ((result = SrvReaderContent(pReader, &content, &size)) != ERR_OK) return result;
      if (id == PLCSHELL_TAG_COMMAND) pRequest->command = SrvText(content, size);
      else if (id == PLCSHELL_TAG_ARGUMENTS) pRequest->arguments = SrvText(content, size);
      else if (id == PLCSHELL_TAG_RESET_OPTION) pRequest->ulResetOption = U32Content(content, size);
      else pRequest->ulPage = U32Content(content, size);
    }
    if ((result = SrvReaderLeave(pReader)) != ERR_OK) return result;
  }
  return result;
}

// Opens the reply's page tags: the parent (length field of at least 4 bytes)
// and the text tag, content at 2 modulo 4.
RTS_RESULT StartPageTags(BTAG_WRITER* pWriter, RTS_UI32 ulParentTag) {
  RTS_RESULT result = BTagWriterStartTag(pWriter, ulParentTag, BTAG_ALIGN_4, 4);
  if (result == ERR_OK) result = BTagWriterStartTag(pWriter, PLCSHELL_TAG_TEXT, BTAG_ALIGN_4_2, 0);
  return result;
}

// Writes the reply over the save point: the page's text up to its first zero
// and that zero, taken from the page area (which lies at or behind the place
// where it now goes), zero fill, both tags closed.
RTS_RESULT WritePage(BTAG_WRITER* pWriter, const BTAG_WRITER_SAVEPOINT& savePoint, RTS_UI32 ulParentTag) {
  const RTS_UI32 length = static_cast<RTS_UI32>(strnlen(reinterpret_cast<char*>(s_output.pPage), s_output.ulPageSize));
  RTS_RESULT result = BTagWriterRestoreSavePoint(pWriter, &savePoint);
  if (result == ERR_OK) result = StartPageTags(pWriter, ulParentTag);
  RTS_UI8* text = nullptr;
  if (result == ERR_OK) result = BTagWriterAppendRaw(pWriter, &text, length + 1);
  if (result == ERR_OK) {
    memmove(text, s_output.pPage, length);
    text[length] = 0;
    result = BTagWriterAppendFillBytes(pWriter, 0, BTAG_ALIGN_4);
  }
  if (result == ERR_OK) result = BTagWriterEndTag(pWriter, PLCSHELL_TAG_TEXT);
  if (result == ERR_OK) result = BTagWriterEndTag(pWriter, ulParentTag);
  return result;
}

USERMGR_USER_HANDLE SessionUser(RTS_UI32 ulSessionId) {
  auto pfGetSessionUser = CM_IMPORT_OPTIONAL(DevGetSessionUser);
  return pfGetSessionUser ? pfGetSessionUser(ulSessionId, nullptr) : RTS_INVALID_HANDLE;
}

// Runs one request with the pool locked.
RTS_RESULT ServeLocked(SRV_REQUEST* pRq) {
  const RTS_UI32 available = BTagWriterGetAvailableSize(&pRq->writer);
  if (available <= PLCSHELL_REPLY_RESERVE) return ERR_NO_BUFFER;
  const RTS_UI32 pageSize = std::min(available - PLCSHELL_REPLY_RESERVE, PLCSHELL_MAX_PAGE_SIZE);

  BTAG_WRITER_SAVEPOINT savePoint;
  RTS_RESULT result = BTagWriterCreateSavePoint(&pRq->writer, &savePoint);
  if (result == ERR_OK) result = StartPageTags(&pRq->writer, PLCSHELL_TAG_LAST_PAGE);
  RTS_UI8* page = nullptr;
  if (result == ERR_OK) result = BTagWriterAppendRaw(&pRq->writer, &page, pageSize + 1);
  if (result != ERR_OK) return result;
  memset(page, 0, pageSize + 1);
  s_output = Output{page, pageSize, 0, 0, 0};

  if (pRq->ulServiceId != PLCSHELL_SRV_COMMAND) return ERR_L7_UNKNOWNCMD;

  ShellRequest request;
  RTS_RESULT readResult = ERR_OK;
  if (ServerCheckAccessRights(PLCSHELL_USERMGR_OBJECT, pRq->ulSessionId, USERMGR_RIGHT_WRITE) != ERR_OK) {
    PlcShellAppendText(PLCSHELL_TEXT_NO_ACCESS_RIGHTS, 0);
  } else if ((readResult = ReadRequest(&pRq->reader, &request)) == ERR_OK) {
    // A request that cannot be read runs no command.
    s_output.ulResetOption = request.ulResetOption;
    SHELL_COMMAND_PARAM param = {request.command.data(), request.arguments.data(), request.ulPage, pageSize,
                                 SessionUser(pRq->ulSessionId)};
    if (!ShellCallGuarded(PostCommand, &param)) PlcShellAppendText(PLCSHELL_TEXT_EXCEPTION, request.ulPage);
  }
  if (readResult != ERR_OK) return readResult;

  if (s_output.ullEnd == 0) s_output.ullEnd = s_output.ullPosition;
  const bool morePages =
      s_output.ullPosition < s_output.ullEnd || request.ulPage != s_output.ullEnd / s_output.ulPageSize;
  result = WritePage(&pRq->writer, savePoint, morePages ? PLCSHELL_TAG_MORE_PAGES : PLCSHELL_TAG_LAST_PAGE);
  return result == ERR_OK ? ServerRequestFinish(pRq) : result;
}

}  // namespace

extern "C" {

RTS_RESULT PlcShellRegisterCommand(const char* pszName, const char* pszHelp, PF_EVENT_CALLBACK_FUNCTION pfHandler,
                                   RTS_UI32 ulFlags) {
  if (!PoolExists()) return ERR_NOT_INITIALISED;
  if (pszName == nullptr || pfHandler == nullptr) return ERR_PARAMETER;
  if (ulFlags != PLCSHELL_FLAG_FUNCTION && ulFlags != PLCSHELL_FLAG_IEC) return ERR_PARAMETER;
  MemPoolScope lock(s_hPool);
  return AddEntry(pszName, pszHelp, pfHandler, ulFlags, nullptr);
}

RTS_RESULT PlcShellUnregisterCommand(PF_EVENT_CALLBACK_FUNCTION pfHandler) {
  if (!PoolExists()) return ERR_NOT_INITIALISED;
  MemPoolScope lock(s_hPool);
  while (SHELL_COMMAND_ENTRY* entry = EntryOf(pfHandler)) ReleaseEntry(entry);
  return ERR_OK;
}

RTS_RESULT PlcShellAppendText(const char* pszText, RTS_UI32 ulPage) {
  if (pszText == nullptr) return ERR_PARAMETER;
  Output& out = s_output;
  const RTS_UI64 length = strlen(pszText);
  if (out.pPage != nullptr && out.ulPageSize != 0) {
    // The text with its terminator covers [position, position + length].
    const RTS_UI64 pageStart = static_cast<RTS_UI64>(ulPage) * out.ulPageSize;
    const RTS_UI64 pageEnd = pageStart + out.ulPageSize;
    const RTS_UI64 first = std::max(out.ullPosition, pageStart);
    const RTS_UI64 last = std::min(out.ullPosition + length + 1, pageEnd);
    if (first < last) memcpy(out.pPage + (first - pageStart), pszText + (first - out.ullPosition), last - first);
  }
  out.ullPosition += length;
  return ERR_OK;
}

RTS_RESULT PlcShellServiceHandler(RTS_UI32 ulChannelId, const SERVICE_HEADER* pHeader, RTS_UI8* pbyRequest,
                                  RTS_UI32 ulRequestSize, RTS_UI8* pbyReply, RTS_UI32 ulReplySize) {
  SRV_REQUEST rq;
  RTS_RESULT result = ServerRequestBegin(&rq, ulChannelId, pHeader, pbyRequest, ulRequestSize, pbyReply, ulReplySize);
  if (result != ERR_OK) return result;
  if (!PoolExists()) return ERR_NOT_INITIALISED;
  MemPoolScope lock(s_hPool);
  result = CMUtlCatchNoMemory([&] { return ServeLocked(&rq); });
  s_output = Output{};
  return result;
}

void plcshellregister(plcshellregister_struct* p) {
  if (p == nullptr) return;
  auto* object = reinterpret_cast<PF_EVENT_CALLBACK_FUNCTION>(p->pICallback);
  if (!PoolExists()) {
    p->PlcShellRegister = ERR_NOT_INITIALISED;
    return;
  }
  if (p->pszName == nullptr || p->pICallback == nullptr) {
    p->PlcShellRegister = ERR_PARAMETER;
    return;
  }
  MemPoolScope lock(s_hPool);
  // An object that serves several commands is registered on the event once,
  // so that it runs once per request.
  SHELL_COMMAND_ENTRY* other = EntryOf(object);
  SHELL_COMMAND_ENTRY* entry = nullptr;
  RTS_RESULT result = AddEntry(p->pszName, p->pszHelp, object, PLCSHELL_FLAG_IEC, &entry);
  if (result == ERR_OK && other != nullptr) {
    entry->hIecCallback = other->hIecCallback;
  } else if (result == ERR_OK) {
    eventregistercallback2_struct reg = {s_hCommandEvent, p->pICallback, nullptr, &result, nullptr};
    eventregistercallback2(&reg);
    entry->hIecCallback = reg.EventRegisterCallback2;
    // A command whose callback could not be registered is not listed.
    if (result != ERR_OK) {
      entry->hIecCallback = nullptr;
      ReleaseEntry(entry);
    }
  }
  p->PlcShellRegister = result;
}

void plcshellunregister(plcshellunregister_struct* p) {
  if (p == nullptr) return;
  if (!PoolExists()) {
    p->PlcShellUnregister = ERR_NOT_INITIALISED;
    return;
  }
  auto* object = reinterpret_cast<PF_EVENT_CALLBACK_FUNCTION>(p->pICallback);
  MemPoolScope lock(s_hPool);
  SHELL_COMMAND_ENTRY* entry = object ? EntryOf(object) : nullptr;
  RTS_RESULT result = ERR_NO_OBJECT;
  if (entry != nullptr && entry->hIecCallback != nullptr) {
    result = UnregisterIecCallback(entry->hIecCallback);
    for (SHELL_COMMAND_ENTRY* e = FirstEntry(); e; e = NextEntry(e))
      if (e->pfHandler == object) e->hIecCallback = nullptr;
  }
  PlcShellUnregisterCommand(object);
  p->PlcShellUnregister = result;
}

void plcshellappend(plcshellappend_struct* p) {
  if (p) p->PlcShellAppend = PlcShellAppendText(p->pszText, p->ulPage);
}

void plcshellseteof(plcshellseteof_struct* p) {
  if (s_output.ullEnd == 0) s_output.ullEnd = s_output.ullPosition;
  if (p) p->PlcShellSetEof = ERR_OK;
}

void plcshellskip(plcshellskip_struct* p) {
  if (p == nullptr) return;
  s_output.ullPosition = static_cast<RTS_UI64>(p->ulPage) * s_output.ulPageSize;
  p->PlcShellSkip = ERR_OK;
}

}  // extern "C"

void ShellForEachCommand(PF_SHELL_COMMAND_VISITOR pfVisit, void* pContext) {
  if (!PoolExists() || pfVisit == nullptr) return;
  MemPoolScope lock(s_hPool);
  for (SHELL_COMMAND_ENTRY* e = FirstEntry(); e; e = NextEntry(e)) pfVisit(e, pContext);
}

RTS_UI32 ShellGetResetOption() { return s_output.ulResetOption; }

bool ShellOutputBeyondPage(RTS_UI32 ulPage) {
  return s_output.ulPageSize != 0 && s_output.ullPosition >= (static_cast<RTS_UI64>(ulPage) + 1) * s_output.ulPageSize;
}

bool ShellCallGuarded(void (*pfCall)(void* pContext), void* pContext) {
  SYSEXCEPT_FRAME frame;
  SysExceptCallProtected(&frame, pfCall, pContext);
  return SysExceptCatch(&frame) != ERR_OK;
}

// ---- Stage work ------------------------------------------------------------

RTS_RESULT ShellInit() {
  RTS_RESULT result = ERR_OK;
  s_hPool = MemPoolCreateStatic(sizeof(SHELL_COMMAND_ENTRY), sizeof(s_poolMemory), s_poolMemory, &result);
  return PoolExists() ? ERR_OK : result;
}

RTS_RESULT ShellExit() {
  if (PoolExists()) MemPoolDelete(s_hPool, PLCSHELL_COMPONENT_NAME);
  s_hPool = RTS_INVALID_HANDLE;
  return ERR_OK;
}

RTS_RESULT ShellInit2() {
  RTS_RESULT result = ERR_OK;
  s_hCommandEvent = EventCreate(EVT_PlcShellCommand, CMPID_CmpPlcShell, &result);
  if (!IsHandle(s_hCommandEvent))
    LogAdd(STD_LOGGER, CMPID_CmpPlcShell, LOG_ERROR, result, 1, "Registration of the Command Handler Event failed");
  const EVENT_CREATE_OPTIONS options = {EVT_NO_CALLBACK_LIMIT, EVENT_FLAG_NO_IEC};
  s_hRemoveEvent = EventCreate3(EVT_PlcShellCommandRemove, CMPID_CmpPlcShell, &options, &result);
  if (!IsHandle(s_hRemoveEvent))
    LogAdd(STD_LOGGER, CMPID_CmpPlcShell, LOG_ERROR, result, 1, "Registration of the PlcShell Command Event failed");
  ShellRegisterBuiltinCommands();
  result = ServerRegisterServiceHandler(SG_SHELL, PlcShellServiceHandler);
  // A runtime without the dispatcher offers no online services.
  return result == ERR_NOT_INITIALISED ? ERR_OK : result;
}

RTS_RESULT ShellExit2() {
  ServerUnregisterServiceHandler(SG_SHELL, PlcShellServiceHandler);
  for (RTS_HANDLE* h : {&s_hCommandEvent, &s_hRemoveEvent}) {
    if (IsHandle(*h)) EventDelete(*h);
    *h = RTS_INVALID_HANDLE;
  }
  return ERR_OK;
}

RTS_RESULT ShellInit3() {
  RTS_RESULT result = ERR_OK;
  s_hUserObject = UserMgrObjectAdd(PLCSHELL_USERMGR_OBJECT, &result);
  if (IsHandle(s_hUserObject)) UserMgrObjectSetUsedRights(s_hUserObject, USERMGR_RIGHT_WRITE);
  else if (result != ERR_NOT_IMPLEMENTED) return ERR_FAILED;  // no user management is no failure
  return ERR_OK;
}

RTS_RESULT ShellExit3() {
  ShellUnregisterBuiltinCommands();
  if (IsHandle(s_hUserObject)) UserMgrObjectRemove(s_hUserObject);
  s_hUserObject = RTS_INVALID_HANDLE;
  return ERR_OK;
}

RTS_RESULT ShellInitTasks() {
  if (!PoolExists() || !IsHandle(s_hRemoveEvent)) return ERR_OK;
  MemPoolScope lock(s_hPool);
  // After every removal the walk starts again, as it does when a callback
  // unregistered the command itself.
  SHELL_COMMAND_ENTRY* entry = FirstEntry();
  while (entry != nullptr) {
    EVTPARAM_PlcShellCommandRemove param = {entry, 0};
    EventPostArgs(s_hRemoveEvent, EVTPARAMID_PlcShellCommandRemove, EVTVERSION_PlcShellCommandRemove, &param);
    if (!IsListed(entry)) {
      entry = FirstEntry();
    } else if (param.bRemove) {
      ReleaseEntry(entry);
      entry = FirstEntry();
    } else {
      entry = NextEntry(entry);
    }
  }
  return ERR_OK;
}
