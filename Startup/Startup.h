// Process start-up of the runtime: the platform, the configuration path,
// the board's message queues, the platform debug switches, the main task's
// priority, the component manager and the communication-cycle loop.
#pragma once

#include <stddef.h>

#include "RtsTypes.h"

#define STARTUP_PATH_SIZE 256
#define STARTUP_SWITCH_FILE "/sdc/startup.cfg"
#define STARTUP_SWITCH_TEXT_SIZE 16384
#define STARTUP_MAIN_PRIORITY 32
// Time from one communication cycle of the main loop to the next.
#define STARTUP_CYCLE_MS 10u
#define STARTUP_FACTORY_TEMPLATE "/NAND/Master.cfg"

// The process's exit status after a start that failed.
#define STARTUP_EXIT_FAILED 1
// The most error lines of a failed start repeated at its end.
#define STARTUP_MAX_REASONS 8

// The first thing the process does: from here on a request to end it (a
// signal of the host) ends it through the exit path, also while it starts.
void StartupHandleExitRequests(void);

// Everything after kelSysInit: returns the process's exit status, 0 after
// the exit path of a runtime that ran, STARTUP_EXIT_FAILED when CMInit
// failed (its last lines then say why).
int StartupRun(int argc, char** argv);

// The first drive whose flags have KEL_VFS_DRIVE_SYSTEM, followed by
// "/.private/ValdrinControl.cfg"; empty when no drive qualifies.
void StartupGetDefaultConfigPath(char* pszPath, size_t nSize);

// The configuration path: the first argument when given, else the default.
void StartupSelectConfigPath(int argc, char** argv, const char* pszDefault, char* pszPath, size_t nSize);

// Walks a switch text (terminated, a CR after the file's bytes) and sets
// the platform's debug masks; returns TRUE when the P switch asks to wait
// for a debugger.
RTS_BOOL StartupParseDebugSwitches(const char* pszText);

// Reads "/sdc/startup.cfg" when present and applies its switches.
void StartupReadDebugSwitches(void);

// Writes the factory "/NAND/Master.cfg" when the device has none.
void StartupProvisionDevice(void);

// The factory template kept in the repository (Device/Factory/Master.cfg).
extern const unsigned char g_StartupFactoryTemplate[];
extern const size_t g_StartupFactoryTemplateSize;
