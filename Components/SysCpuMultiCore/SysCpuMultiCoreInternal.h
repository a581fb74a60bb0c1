// What the files of SysCpuMultiCore share: the stage work of the hook, the
// core sets of the start-up, the load traces and the shell commands.
#pragma once

#include "SysCpuMultiCore.h"

// CH_INIT_SYSTEM asks the platform for the number of cores; CH_INIT makes
// the pools, the configured and default groups and the IEC core set;
// CH_EXIT deletes them all. CH_INIT2 / CH_EXIT2: the event.
RTS_RESULT SysMCInitSystem(void);
RTS_RESULT SysMCInit(void);
RTS_RESULT SysMCExit(void);
RTS_RESULT SysMCCreateEvents(void);
RTS_RESULT SysMCDeleteEvents(void);

// The IEC core set (null before CH_INIT and after CH_EXIT).
SYSMC_BD* SysMCGetIecCoreSet(void);

// The load traces (SysCpuMultiCoreTrace.cpp): created at CH_INIT3 when
// enabled, sampled in the communication cycle, deleted at CH_EXIT3.
RTS_RESULT SysMCTraceInit3(void);
RTS_RESULT SysMCTraceCommCycle(void);
RTS_RESULT SysMCTraceExit3(void);

// The shell commands (SysCpuMultiCoreShell.cpp): registered at CH_INIT3,
// removed at CH_EXIT3.
RTS_RESULT SysMCShellInit3(void);
RTS_RESULT SysMCShellExit3(void);

// The cores text of a group ("{fixed 0, 1}") and of a task ("{2}" or
// "{free floating}"), cut to the buffer.
void SysMCGroupCoresText(RTS_HANDLE hTaskGroup, char* pszText, RTS_SIZE nSize);
void SysMCTaskCoresText(RTS_UI32 ulCore, char* pszText, RTS_SIZE nSize);
// The single core of a process that may run on exactly one core, else
// SYSMC_NO_CORE.
RTS_UI32 SysMCProcessSingleCore(void);
