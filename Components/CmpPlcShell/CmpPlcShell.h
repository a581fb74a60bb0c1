// PLC shell: a text command line over online service group SG_SHELL. A client
// sends one command with its argument text; the shell posts it on its command
// event, the handler whose command name matches writes its output text with
// PlcShellAppendText, and the shell answers one page of that text. Long outputs
// are fetched page by page: for page n the command runs again and only the
// characters that fall on page n are kept.
//
// Components register their commands with PlcShellRegisterCommand
// (PLCSHELL_FLAG_FUNCTION, usually at CH_INIT3) and remove them with
// PlcShellUnregisterCommand at the mirroring exit stage (CH_EXIT3):
//
//   static void OnShellCommand(EVENT_POST_PARAM* pEventParam) {
//     SHELL_COMMAND_PARAM* p = PlcShellCommandFor(pEventParam, "mycmd");
//     if (p == nullptr) return;  // another command
//     PlcShellAppendText("result of mycmd: ", p->ulPage);
//     PlcShellAppendText(p->pszArguments, p->ulPage);
//     PlcShellAppendText("\r\n", p->ulPage);
//   }
//   PlcShellRegisterCommand("mycmd", "mycmd <arg>\r\n\tWhat mycmd does.", OnShellCommand, PLCSHELL_FLAG_FUNCTION);
//   ...
//   PlcShellUnregisterCommand(OnShellCommand);
//
// A handler runs in the task of the request, under the shell's lock, and must
// write its whole output on every run (the shell keeps only the requested
// page); it must not wait for a task that may itself register a command.
// IEC applications register commands through the exports plcshellregister,
// plcshellunregister, plcshellappend, plcshellseteof and plcshellskip.
#pragma once

#include "CM.h"
#include "CmpBinTagUtil.h"
#include "CmpEventMgr.h"
#include "CmpUserMgr.h"

#define CMPID_CmpPlcShell 0x128u
#define PLCSHELL_COMPONENT_NAME "CmpPlcShell"

// The user-management object whose write right a shell request needs.
#define PLCSHELL_USERMGR_OBJECT "Device.PlcShell"

// Sizes of a command's name and help text, terminator included: longer texts
// are cut to 31 and 127 characters.
#define PLCSHELL_NAME_SIZE 32u
#define PLCSHELL_HELP_SIZE 128u

// Commands the pool holds in static memory; it grows on the heap.
#define PLCSHELL_NUM_STATIC_COMMANDS 20u

// How a command's handler is called (SHELL_COMMAND_ENTRY.ulFlags).
#define PLCSHELL_FLAG_FUNCTION 0u  // a C callback of the command event, registered by the shell
#define PLCSHELL_FLAG_IEC 1u       // an IEC callback object, registered through plcshellregister

// Online service of group SG_SHELL and its tags.
#define PLCSHELL_SRV_COMMAND 1u
#define PLCSHELL_TAG_COMMAND 16u       // request: command text
#define PLCSHELL_TAG_RESET_OPTION 17u  // request: u32 option of the reset commands
#define PLCSHELL_TAG_ARGUMENTS 18u     // request: argument text
#define PLCSHELL_TAG_PAGE 19u          // request: u32 page number, 0 = first page
#define PLCSHELL_TAG_MORE_PAGES 0x81u  // reply parent: further pages follow
#define PLCSHELL_TAG_LAST_PAGE 0x82u   // reply parent: the page that holds the end of the output
#define PLCSHELL_TAG_TEXT 0x20u        // reply: the page's text with its terminator

// Reply space beyond a page's text that a request needs for the reply's tags;
// a reply buffer with no more free room is refused (ERR_NO_BUFFER).
#define PLCSHELL_REPLY_RESERVE 32u
// The largest page, in characters.
#define PLCSHELL_MAX_PAGE_SIZE 0x10000000u

// Texts the shell itself writes into an answer.
#define PLCSHELL_TEXT_NO_ACCESS_RIGHTS "\r\n<no access rights>\r\n"
#define PLCSHELL_TEXT_EXCEPTION "\r\n<an exception occurred>\r\n"

// One registered command, in the shell's pool, kept in registration order.
typedef struct {
  char szName[PLCSHELL_NAME_SIZE];
  char szHelp[PLCSHELL_HELP_SIZE];  // shown by "?": usage line, "\r\n\t", description
  // PLCSHELL_FLAG_FUNCTION: the callback. PLCSHELL_FLAG_IEC: the address of the
  // IEC callback object (never called as a function).
  PF_EVENT_CALLBACK_FUNCTION pfHandler;
  RTS_UI32 ulFlags;  // PLCSHELL_FLAG_*
  // PLCSHELL_FLAG_IEC: the event manager's handle of the object's callback
  // registration, with which it is removed again; else null.
  RTS_HANDLE hIecCallback;
} SHELL_COMMAND_ENTRY;

// The record of the command event, one per request. Texts are never null.
typedef struct {
  char* pszCommand;           // the command text of the request, "" when absent
  char* pszArguments;         // the argument text, "" when absent
  RTS_UI32 ulPage;            // the page requested, to be handed to PlcShellAppendText
  RTS_UI32 ulPageSize;        // in characters
  USERMGR_USER_HANDLE hUser;  // login of the request's session, RTS_INVALID_HANDLE without one
} SHELL_COMMAND_PARAM;

// Events of the shell (provider CMPID_CmpPlcShell).
// EVT_PlcShellCommand: posted once per request with a SHELL_COMMAND_PARAM;
// every command handler is a callback and acts only on its own command.
#define EVT_PlcShellCommand 0x10001u
#define EVTPARAMID_PlcShellCommand 1
#define EVTVERSION_PlcShellCommand 2
// EVT_PlcShellCommandRemove: posted at CH_INIT_TASKS once per registered
// command; a callback that sets bRemove removes that command.
#define EVT_PlcShellCommandRemove 0x10002u
#define EVTPARAMID_PlcShellCommandRemove 1
#define EVTVERSION_PlcShellCommandRemove 1
typedef struct {
  SHELL_COMMAND_ENTRY* pEntry;
  RTS_UI32 bRemove;  // out
} EVTPARAM_PlcShellCommandRemove;

// Parameter records of the exports for IEC code: the arguments in order, then
// the result field.
typedef struct {
  char* pszName;
  char* pszHelp;
  void* pICallback;  // IEC callback object, called with the command event's EVENT_POST_PARAM
  RTS_RESULT PlcShellRegister;
} plcshellregister_struct;
typedef struct {
  void* pICallback;
  RTS_RESULT PlcShellUnregister;
} plcshellunregister_struct;
typedef struct {
  char* pszText;
  RTS_UI32 ulPage;
  RTS_RESULT PlcShellAppend;
} plcshellappend_struct;
typedef struct {
  RTS_RESULT PlcShellSetEof;
} plcshellseteof_struct;
typedef struct {
  RTS_UI32 ulPage;
  RTS_RESULT PlcShellSkip;
} plcshellskip_struct;

#ifdef __cplusplus
extern "C" {
#endif

// Adds a command at the end of the list: name cut to 31 and help text to 127
// characters (a null help is empty); with PLCSHELL_FLAG_FUNCTION the handler is
// also registered on the command event (once, however many commands it serves).
// ERR_OK; ERR_PARAMETER for a null name or handler or an unknown flag;
// ERR_NOT_INITIALISED before the shell is initialised (CH_INIT) or after it
// ended; ERR_NO_MEMORY without memory; or the event manager's refusal (the
// command is then not added). A name is not checked against those already
// registered: a second command of the same name runs its handler too, and "?"
// lists both.
RTS_RESULT PlcShellRegisterCommand(const char* pszName, const char* pszHelp, PF_EVENT_CALLBACK_FUNCTION pfHandler,
                                   RTS_UI32 ulFlags);
// Removes every command registered with this handler (and its event callbacks).
// ERR_OK, also when there was none; ERR_NOT_INITIALISED without the shell.
RTS_RESULT PlcShellUnregisterCommand(PF_EVENT_CALLBACK_FUNCTION pfHandler);
// The output routine of command handlers: appends the text to the running
// command's output, of which only the characters on the requested page are
// kept. ERR_OK; ERR_PARAMETER for a null text. Outside a command nothing is
// written.
RTS_RESULT PlcShellAppendText(const char* pszText, RTS_UI32 ulPage);

// The handler of group SG_SHELL (SERVICE_HANDLER of the dispatcher):
// ERR_PARAMETER for a request shorter than its header's content size,
// ERR_NO_BUFFER when the reply buffer has no room for a page, ERR_L7_UNKNOWNCMD
// for a service other than PLCSHELL_SRV_COMMAND; otherwise the request is
// answered and finished (ERR_OK), or the reader's error is returned.
RTS_RESULT PlcShellServiceHandler(RTS_UI32 ulChannelId, const SERVICE_HEADER* pHeader, RTS_UI8* pbyRequest,
                                  RTS_UI32 ulRequestSize, RTS_UI8* pbyReply, RTS_UI32 ulReplySize);

// Exports for IEC code.
void plcshellregister(plcshellregister_struct* p);
void plcshellunregister(plcshellunregister_struct* p);
void plcshellappend(plcshellappend_struct* p);
// Ends the output at the current position, unless it was ended already.
void plcshellseteof(plcshellseteof_struct* p);
// Moves the output position to the start of the page, so that a handler need
// not produce the text of the pages before it.
void plcshellskip(plcshellskip_struct* p);

RTS_RESULT CmpPlcShellEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}

#include <string.h>

// For command handlers: the command record of a post of the command event
// when it names this command (exact, case-sensitive), else null.
inline SHELL_COMMAND_PARAM* PlcShellCommandFor(EVENT_POST_PARAM* pEventParam, const char* pszName) {
  if (pEventParam == nullptr || pEventParam->pParameter == nullptr || pszName == nullptr) return nullptr;
  auto* param = static_cast<SHELL_COMMAND_PARAM*>(pEventParam->pParameter);
  if (param->pszCommand == nullptr || strcmp(param->pszCommand, pszName) != 0) return nullptr;
  return param;
}
#endif
