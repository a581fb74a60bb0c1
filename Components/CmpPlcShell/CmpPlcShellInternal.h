// What the shell's own files share: its stage work, the built-in commands, the
// state of the running command, the exception frame around handlers and the
// lookup of neighbours that may be absent.
#pragma once

#include "CM.h"
#include "CmpPlcShell.h"

// ---- Stage work, called by the hook in CmpPlcShellComponent.cpp -----------

// CH_INIT: the command pool. CH_EXIT: the pool deleted.
RTS_RESULT ShellInit(void);
RTS_RESULT ShellExit(void);
// CH_INIT2: both events, the built-in commands, service group SG_SHELL.
// CH_EXIT2: the service group unregistered, both events deleted.
RTS_RESULT ShellInit2(void);
RTS_RESULT ShellExit2(void);
// CH_INIT3: the user-management object. CH_EXIT3: the built-in commands
// unregistered, the object removed.
RTS_RESULT ShellInit3(void);
RTS_RESULT ShellExit3(void);
// CH_INIT_TASKS: other components remove commands through
// EVT_PlcShellCommandRemove.
RTS_RESULT ShellInitTasks(void);

// ---- Built-in commands (CmpPlcShellCommands.cpp) --------------------------

// Registers the 17 built-in commands in their listed order; the first failure.
RTS_RESULT ShellRegisterBuiltinCommands(void);
void ShellUnregisterBuiltinCommands(void);

// The number of an argument: decimal digits; '#' makes the value read so far
// the base of a new value (16#1F is 31); a-f and A-F count only in base 16.
// bStopAtOther 0: any other character makes the number -1; 1: the number ends
// there with the value read so far.
RTS_I64 ShellParseNumber(const char* pszText, RTS_UI32 bStopAtOther);

// ---- The running command ---------------------------------------------------

// Walks the registered commands in list order under the pool lock.
typedef void (*PF_SHELL_COMMAND_VISITOR)(const SHELL_COMMAND_ENTRY* pEntry, void* pContext);
void ShellForEachCommand(PF_SHELL_COMMAND_VISITOR pfVisit, void* pContext);

// The reset option of the running request (PLCSHELL_TAG_RESET_OPTION), 0
// when it had none.
RTS_UI32 ShellGetResetOption(void);
// True once the output has run past the end of the page: nothing more a
// command appends for that page can still land on it.
bool ShellOutputBeyondPage(RTS_UI32 ulPage);

// Runs the call inside an exception frame of the calling task: true when it
// returned, false when an exception ended it. This is the one place where the
// frame goes; until the exception component offers frames (SysExceptTry and
// SysExceptCatch) the call is made directly and always returns.
bool ShellCallGuarded(void (*pfCall)(void* pContext), void* pContext);

// ---- Neighbours that may be absent -----------------------------------------

// CM_IMPORT_OPTIONAL (CM.h) finds them by name.
