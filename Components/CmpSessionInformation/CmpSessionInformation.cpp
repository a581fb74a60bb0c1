// Session information records in the pool "CmpSessionInformation", the
// client's audit lines when a user is stored, and the two shell commands.
#include <stdarg.h>
#include <string.h>

#include "CMUtils.h"
#include "CmpAuditTrail.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpPlcShell.h"
#include "CmpSessionInformation.h"
#include "CmpSessionInformationInternal.h"
#include "CmpSrv.h"

namespace {

// Keeps a pool of fixed-size session records and hands out pointers straight into it.
// SessInfoInit3 has to make the pool first; before that, and again after SessInfoExit3, the
// invalid pool handle makes creating, finding, changing and deleting fail with an error code.
// Creating, deleting and finding run under the pool's lock, and s_count follows the used list so
// that the count command needs no walk. Storing a user name also writes audit lines from the
// record's texts, while the list command prints the used blocks one after the other.
constexpr const char* kComponentName = SESSINFO_COMPONENT_NAME;
constexpr const char* kSeparator = "------------------------------------------------------\r\n";
// Channel ids above this are not ids of a channel row.
constexpr RTS_UI32 kMaxChannelId = 65533;
// Fits the longest line List builds: a 20 character label, a text of up to 255 characters, "\r\n"
// and the terminator make 278 bytes. A larger SESSINFO_TEXT_SIZE needs a larger value here, or the
// line end is cut off.
constexpr size_t kLineSize = 279;

// Doubles as the component's ready flag: every function that touches the pool compares it with
// RTS_INVALID_HANDLE first.
RTS_HANDLE s_hPool = RTS_INVALID_HANDLE;
// Number of blocks SessInfoCreate adds when the pool is full; SessInfoInit3 sets it to the channel
// count.
RTS_UI32 s_poolStep = 1;
// Changes only together with the used list: up after an append, down after a successful removal.
RTS_UI32 s_count = 0;

// The names of the client types: the programming system's first, then those
// of the SESSINFO_CLIENT_TYPE family by their index.
constexpr RTS_UI32 kProgrammingSystemName = 0;
// The position is the index coded in the client type, so the order must not change. A new name
// needs a higher SESSINFO_CLIENT_COUNT; a count raised without a name leaves a null entry, which
// List prints as a hex code.
const char* const s_clientTypeNames[SESSINFO_CLIENT_COUNT] = {
    "Programming system", "Command line client",  "OPC UA server",       "OPC server",       "Gateway",
    "PLC handler",        "Visualisation client", "Web visualisation",   "Data server",      "Automation server",
    "Trace viewer",       "Log viewer",           "Device configurator", "Firmware updater", "Diagnosis tool",
    "Test runner",        "Alarm client",         "Remote shell",        "Other client",
};

// Every text is cut to its field.
void Copy(char* pszDest, size_t size, const char* pszSource) {
  CMUtlStrCpyTruncated(pszDest, size, pszSource != nullptr ? pszSource : "");
}

// Guards the functions that take a record from the caller. The cheap comparisons come first, so
// the pool is asked only about a real pointer and with a valid pool handle.
bool IsRecord(SESSION_INFO* pInfo) {
  if (pInfo == nullptr || pInfo == RTS_INVALID_HANDLE || s_hPool == RTS_INVALID_HANDLE) return false;
  if (MemPoolIsValidBlock(s_hPool, pInfo) != ERR_OK) return false;
  // Pairs with the lock that a successful check leaves held; the failure path above therefore
  // returns without unlocking.
  MemPoolUnlock(s_hPool);
  return true;
}

bool IsOpcUa(const SESSION_INFO& info) { return info.ulClientType == SESSINFO_CLIENT_OPCUA_SERVER; }

// The attribute lets the compiler check the arguments against the format: parameter 2 is the
// format, the values start at parameter 3.
void Append(RTS_UI32 ulPage, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
void Append(RTS_UI32 ulPage, const char* pszFormat, ...) {
  char line[kLineSize];
  va_list args;
  va_start(args, pszFormat);
  CMUtlvsnprintf(line, sizeof(line), pszFormat, args);
  va_end(args);
  PlcShellAppendText(line, ulPage);
}

// Prints one block per used record, in the order of the used list. A separator goes out before the
// first record and after each one, so n records give n + 1 separators.
void List(RTS_UI32 ulPage) {
  if (s_hPool == RTS_INVALID_HANDLE) {
    PlcShellAppendText("CmpSessionInformation didn't initialize the mem pool for the session information records.",
                       ulPage);
    return;
  }
  RTS_UI16 channels = 0;
  // Zero stands for "count not known" and leads to "n/a" below, which also keeps the modulo from
  // dividing by zero.
  if (ServerGetMaxChannels(&channels) != ERR_OK) channels = 0;
  MemPoolScope lock(s_hPool);
  void* block = MemPoolGetFirstUsedBlock(s_hPool, nullptr);
  if (block == nullptr) {
    PlcShellAppendText("Session information pool is empty.", ulPage);
    return;
  }
  PlcShellAppendText(kSeparator, ulPage);
  for (; block; block = MemPoolGetNextUsedBlock(s_hPool, block, nullptr)) {
    const auto& info = *static_cast<const SESSION_INFO*>(block);
    // An OPC UA record shows no channel whatever its id is. Other ids are reduced to a channel
    // number by the modulo: with 8 channels, id 33 is shown as 1.
    if (IsOpcUa(info) || info.ulChannelId > kMaxChannelId || channels == 0)
      PlcShellAppendText("Channel number:     n/a\r\n", ulPage);
    else Append(ulPage, "Channel number:     %d\r\n", static_cast<int>(info.ulChannelId % channels));
    // A type without a name is still shown, as its eight digit hex code.
    if (const char* name = SessInfoClientTypeName(info.ulClientType))
      Append(ulPage, "Client type:        %s\r\n", name);
    else Append(ulPage, "Client type:        0x%08x\r\n", static_cast<unsigned>(info.ulClientType));
    Append(ulPage, "User name:          %s\r\n", info.szUserName);
    // The same three fields carry other contents for an OPC UA server, so only the labels differ.
    if (IsOpcUa(info)) {
      Append(ulPage, "ApplicationName:    %s\r\n", info.szClientName);
      Append(ulPage, "ProductUri:         %s\r\n", info.szClientVendorName);
      Append(ulPage, "ApplicationUri:     %s\r\n", info.szClientHostName);
    } else {
      Append(ulPage, "Client name:        %s\r\n", info.szClientName);
      Append(ulPage, "Client vendor name: %s\r\n", info.szClientVendorName);
      Append(ulPage, "Client host name:   %s\r\n", info.szClientHostName);
    }
    Append(ulPage, "Client version:     %s\r\n", info.szClientVersion);
    Append(ulPage, "Client VLD version  %s\r\n", info.szVldVersion);
    PlcShellAppendText(kSeparator, ulPage);
  }
}

// Serves both commands, since each is registered with this one handler. A '?' anywhere in the
// arguments gives the help text instead of the result.
void OnShellCommand(EVENT_POST_PARAM* pEventParam) {
  if (SHELL_COMMAND_PARAM* p = PlcShellCommandFor(pEventParam, "sessinfo-list")) {
    if (strchr(p->pszArguments, '?') != nullptr)
      PlcShellAppendText("- Get a list of all session information records in the sessions information pool.",
                         p->ulPage);
    else List(p->ulPage);
  } else if (SHELL_COMMAND_PARAM* q = PlcShellCommandFor(pEventParam, "sessinfo-getcnt")) {
    if (strchr(q->pszArguments, '?') != nullptr)
      PlcShellAppendText("- Get the number of session information records in the sessions information pool.",
                         q->ulPage);
    else Append(q->ulPage, "%u", static_cast<unsigned>(s_count));
  }
}

}  // namespace

extern "C" {

// Does not look for an existing record with the same session id, so duplicates are possible;
// SessInfoGetBySessionId then finds the first in the used list. Null texts become empty ones.
SESSION_INFO* SessInfoCreate(RTS_UI32 ulClientType, RTS_UI32 ulSessionId, RTS_UI32 ulChannelId, const char* pszUserName,
                             const char* pszClientName, const char* pszClientVendorName, const char* pszClientHostName,
                             const char* pszClientVersion, const char* pszVldVersion, RTS_RESULT* pResult) {
  if (s_hPool == RTS_INVALID_HANDLE)
    return CMUtlAnswer(pResult, ERR_NOT_INITIALISED, static_cast<SESSION_INFO*>(RTS_INVALID_HANDLE));
  MemPoolScope lock(s_hPool);
  auto* info = static_cast<SESSION_INFO*>(MemPoolGetBlock(s_hPool, nullptr));
  // A full pool is extended once by s_poolStep blocks and asked again; only when that fails too
  // does the caller get ERR_NO_MEMORY.
  if (info == nullptr && MemPoolExtendDynamic(s_hPool, kComponentName, s_poolStep) == ERR_OK)
    info = static_cast<SESSION_INFO*>(MemPoolGetBlock(s_hPool, nullptr));
  if (info == nullptr) return CMUtlAnswer<SESSION_INFO*>(pResult, ERR_NO_MEMORY, nullptr);
  // Clears what an earlier record may have left in the block.
  memset(info, 0, sizeof(*info));
  info->ulSessionId = ulSessionId;
  info->ulChannelId = ulChannelId;
  info->ulClientType = ulClientType;
  Copy(info->szUserName, sizeof(info->szUserName), pszUserName);
  Copy(info->szClientName, sizeof(info->szClientName), pszClientName);
  Copy(info->szClientVendorName, sizeof(info->szClientVendorName), pszClientVendorName);
  Copy(info->szClientHostName, sizeof(info->szClientHostName), pszClientHostName);
  Copy(info->szClientVersion, sizeof(info->szClientVersion), pszClientVersion);
  Copy(info->szVldVersion, sizeof(info->szVldVersion), pszVldVersion);
  // The record joins the used list only once it is filled in; from here on lookup and listing find
  // it.
  MemPoolAppendUsedBlock(info);
  s_count++;
  return CMUtlAnswer(pResult, ERR_OK, info);
}

// After ERR_OK the pointer must not be used again, because the block is free for the next
// SessInfoCreate.
RTS_RESULT SessInfoDelete(SESSION_INFO* pInfo) {
  if (!IsRecord(pInfo)) return ERR_INVALID_HANDLE;
  MemPoolScope lock(s_hPool);
  // The block leaves the used list before it goes back to the pool. If the removal fails, neither
  // the count nor the block is touched.
  if (MemPoolRemoveUsedBlock(pInfo) != ERR_OK) return ERR_INVALID_HANDLE;
  s_count--;
  MemPoolPutBlock(pInfo);
  return ERR_OK;
}

RTS_RESULT SessInfoSetUser(SESSION_INFO* pInfo, const char* pszUserName) {
  if (!IsRecord(pInfo)) return ERR_INVALID_HANDLE;
  Copy(pInfo->szUserName, sizeof(pInfo->szUserName), pszUserName);
  // The audit lines carry the stored name, so one longer than 63 characters appears there cut,
  // just as in the record.
  const char* user = pInfo->szUserName;
  AuditTrailAddByUser(user, CMPID_CmpSessionInformation, LOG_INFO, 0, 0, "Sessioninfo: client: '%s', host: '%s'",
                      pInfo->szClientName, pInfo->szClientHostName);
  // The client and host line is always written; a second line follows only if at least one version
  // is known, and names just those that are not empty.
  const bool version = pInfo->szClientVersion[0] != 0, vld = pInfo->szVldVersion[0] != 0;
  if (version && vld)
    AuditTrailAddByUser(user, CMPID_CmpSessionInformation, LOG_INFO, 0, 0,
                        "Sessioninfo: client version: '%s', VLD version: '%s'", pInfo->szClientVersion,
                        pInfo->szVldVersion);
  else if (version)
    AuditTrailAddByUser(user, CMPID_CmpSessionInformation, LOG_INFO, 0, 0, "Sessioninfo: client version: '%s'",
                        pInfo->szClientVersion);
  else if (vld)
    AuditTrailAddByUser(user, CMPID_CmpSessionInformation, LOG_INFO, 0, 0, "Sessioninfo: VLD version: '%s'",
                        pInfo->szVldVersion);
  return ERR_OK;
}

// Returns the record itself, not a copy; it stays valid until SessInfoDelete or SessInfoExit3. A
// missing pool is answered like a missing session, with ERR_NO_OBJECT.
SESSION_INFO* SessInfoGetBySessionId(RTS_UI32 ulSessionId, RTS_RESULT* pResult) {
  if (s_hPool == RTS_INVALID_HANDLE) return CMUtlAnswer<SESSION_INFO*>(pResult, ERR_NO_OBJECT, nullptr);
  MemPoolScope lock(s_hPool);
  for (void* b = MemPoolGetFirstUsedBlock(s_hPool, nullptr); b; b = MemPoolGetNextUsedBlock(s_hPool, b, nullptr))
    if (static_cast<SESSION_INFO*>(b)->ulSessionId == ulSessionId)
      return CMUtlAnswer(pResult, ERR_OK, static_cast<SESSION_INFO*>(b));
  return CMUtlAnswer<SESSION_INFO*>(pResult, ERR_NO_OBJECT, nullptr);
}

const char* SessInfoClientTypeName(RTS_UI32 ulClientType) {
  if (SessInfoIsProgrammingSystem(ulClientType)) return s_clientTypeNames[kProgrammingSystemName];
  // The mask leaves out bits 12 to 19, which hold the index; all other bits must equal the base.
  // For 0x09C02000 the masked value is 0x09C00000 and the index is 2, "OPC UA server".
  if ((ulClientType & 0xFFF00FFFu) != SESSINFO_CLIENT_TYPE_BASE) return nullptr;
  const RTS_UI32 index = (ulClientType >> 12) & 0xFFu;
  // The family's first code is no client's: a programming system has its own.
  return index != kProgrammingSystemName && index < SESSINFO_CLIENT_COUNT ? s_clientTypeNames[index] : nullptr;
}

// In the first form only the high half counts, so 0xC0DE0001 matches. The old type has 0x01D0 in
// its high half and needs the full comparison.
RTS_UI32 SessInfoIsProgrammingSystem(RTS_UI32 ulClientType) {
  return (ulClientType >> 16) == SESSINFO_CLIENT_PROGRAMMING_SYSTEM_HIGH ||
                 ulClientType == SESSINFO_CLIENT_PROGRAMMING_SYSTEM_OLD
             ? 1
             : 0;
}

}  // extern "C"

RTS_RESULT SessInfoInit3() {
  RTS_UI16 channels = 0;
  // At least one block, so that neither the pool's first size nor its growth step is zero.
  if (ServerGetMaxChannels(&channels) != ERR_OK || channels == 0) channels = 1;
  s_poolStep = channels;
  RTS_RESULT result = ERR_OK;
  s_hPool = MemPoolCreateDynamic(kComponentName, channels, sizeof(SESSION_INFO), &result);
  // Without a pool no shell command is registered, and the caller never gets ERR_OK, even if the
  // pool call reported no error.
  if (s_hPool == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_NO_MEMORY;
  s_count = 0;
  PlcShellRegisterCommand("sessinfo-list", "sessinfo-list\r\n\tList all session information records.", OnShellCommand,
                          PLCSHELL_FLAG_FUNCTION);
  PlcShellRegisterCommand("sessinfo-getcnt", "sessinfo-getcnt\r\n\tGet number of session information records.",
                          OnShellCommand, PLCSHELL_FLAG_FUNCTION);
  return ERR_OK;
}

RTS_RESULT SessInfoExit3() {
  // The commands go first, so that no listing is started on a pool being taken down.
  PlcShellUnregisterCommand(OnShellCommand);
  if (s_hPool != RTS_INVALID_HANDLE) {
    {
      // The inner braces end the lock's scope before MemPoolDelete takes away the pool it belongs
      // to.
      MemPoolScope lock(s_hPool);
      // Fetches the first block anew each time, since the one just handled has left the list.
      while (void* block = MemPoolGetFirstUsedBlock(s_hPool, nullptr)) {
        MemPoolRemoveUsedBlock(block);
        MemPoolPutBlock(block);
      }
    }
    MemPoolDelete(s_hPool, kComponentName);
  }
  // Makes later calls see "no pool", and a second exit skip the deletion.
  s_hPool = RTS_INVALID_HANDLE;
  s_count = 0;
  return ERR_OK;
}
