// Process start-up and the main loop. All console output here goes to
// standard output: the logger does not exist yet.
#include "Startup.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "CM.h"
#include "CmpLog.h"
#include "INTEGRITY.h"
#include "kelSys.h"
#include "kelVfs.h"

namespace {

char s_configPath[STARTUP_PATH_SIZE];
char s_defaultConfigPath[STARTUP_PATH_SIZE];
// Set by the host's exit request; the loop then ends through the exit path.
std::atomic<RTS_UI32> s_exitFlag{0};
static_assert(std::atomic<RTS_UI32>::is_always_lock_free, "the exit flag is set asynchronously to every task");
// The file's bytes, one appended CR and a terminator.
char s_switchText[STARTUP_SWITCH_TEXT_SIZE + 2];

// Only sets the flag, because the request can arrive at any moment; the shutdown itself is left to
// StartupRun, which looks at the flag between cycles.
void OnExitRequest() { s_exitFlag.store(1); }

// After the first failed open the later queues are not tried and their handles stay null. The
// handles are published either way, so only g_kelQueuesOpen tells that all three were opened; a
// failure is printed and the start goes on.
void OpenQueues() {
  MessageQueue base = nullptr, scm = nullptr, fpga = nullptr;
  Error status = MessageQueueOpen("SYS_BaseReceive", &base);
  if (status == Success) status = MessageQueueOpen("SCM_Queue", &scm);
  if (status == Success) status = MessageQueueOpen("FPGA_Queue", &fpga);
  g_kelQueueBaseReceive = base;
  g_kelQueueScm = scm;
  g_kelQueueFpga = fpga;
  if (status == Success) g_kelQueuesOpen = 1;
  else printf("DUV_Loader Open Shared Message Queue failed! %d\r\n", status);
}

// The weight is read first because it has to be passed along with the priority; handing it back
// leaves it unchanged. If the read fails, the priority stays as it is.
void RaisePriority() {
  Value priority, weight;
  if (GetPriorityAndWeight(CurrentTask(), &priority, &weight) == Success)
    SetPriorityAndWeight(CurrentTask(), STARTUP_MAIN_PRIORITY, weight, 1);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Up to maxDigits hex digits; reading stops at the first other character.
RTS_UI64 ReadHex(const char* p, int maxDigits) {
  // Each digit shifts the value by four bits: "1f" gives 0x1, then 0x1f. No digit gives 0, and 16
  // digits fill the 64 bits exactly.
  RTS_UI64 value = 0;
  for (int i = 0; i < maxDigits && HexValue(p[i]) >= 0; i++) value = value << 4 | (RTS_UI64)HexValue(p[i]);
  return value;
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? (char)(c - ('a' - 'A')) : c; }

// Sleeps until one cycle time after now on the kernel's monotonic clock.
void SleepCycle() {
  // The deadline counts from this call, not from the previous deadline: after 3 ms of work the
  // pause is still 10 ms, so cycles then begin about 13 ms apart.
  Time now{}, deadline{};
  GetClockTime(MonotonicClock(), &now);
  const Time cycle = MillisecondsAsTime(STARTUP_CYCLE_MS);
  AddTime(&deadline, &now, &cycle);
  SleepUntil(MonotonicClock(), &deadline);
}

}  // namespace

void StartupGetDefaultConfigPath(char* pszPath, size_t nSize) {
  pszPath[0] = 0;
  const uint32_t drives = kelVfsGetNumDrives();
  // Drive numbers start at 1; the bound of 255 keeps them within the uint8_t cast below.
  for (uint32_t d = 1; d <= drives && d <= 255; d++) {
    KEL_VFS_DRIVE_INFO info{};
    if (kelVfsGetDriveInfo((uint8_t)d, &info) != 0 || !(info.flags & KEL_VFS_DRIVE_SYSTEM)) continue;
    info.mount[sizeof(info.mount) - 1] = 0;
    snprintf(pszPath, nSize, "%s%s", info.mount, "/.private/ValdrinControl.cfg");
    return;
  }
}

void StartupSelectConfigPath(int argc, char** argv, const char* pszDefault, char* pszPath, size_t nSize) {
  const char* chosen = (argc > 1 && argv != nullptr && argv[1] != nullptr) ? argv[1] : pszDefault;
  snprintf(pszPath, nSize, "%s", chosen);
}

// The first character of a line selects the switch. The walk then skips to the next byte below
// 0x20 and on over control characters and spaces, so blank lines and later indents do not matter.
// A tab therefore ends a line too: "S=1", a tab and "V=2" apply both switches.
RTS_BOOL StartupParseDebugSwitches(const char* pszText) {
  RTS_BOOL debugWait = FALSE;
  const char* p = pszText;
  while (*p) {
    switch (Upper(*p)) {
      case 'O':
        if (p[1] == '=') {
          g_kelDebugMaskOs = ReadHex(p + 2, 16);
          printf("kelOS Debug %llx\r\n", (unsigned long long)g_kelDebugMaskOs);
        }
        break;
      case 'S':
        if (p[1] == '=') {
          g_kelDebugMaskSocket = (uint32_t)ReadHex(p + 2, 8);
          printf("kelSocket Debug %lx\r\n", (unsigned long)g_kelDebugMaskSocket);
        }
        break;
      case 'V':
        if (p[1] == '=') {
          g_kelDebugMaskFs = (uint32_t)ReadHex(p + 2, 8);
          printf("kelVFS Debug %lx\r\n", (unsigned long)g_kelDebugMaskFs);
        }
        break;
      case 'Y':
        if (p[1] == '=') {
          g_kelDebugMaskSys = (uint32_t)ReadHex(p + 2, 8);
          printf("kelSyS Debug %lx\r\n", (unsigned long)g_kelDebugMaskSys);
        }
        if (p[1] == 'E' && p[2] == '=') {
          g_kelEventMaskSys = (uint32_t)ReadHex(p + 3, 8);
          printf("kelSyS Event %lx\r\n", (unsigned long)g_kelEventMaskSys);
        }
        break;
      case 'P':
        debugWait = TRUE;
        printf("*** Debug Mode *** Waiting for debug connection\r\n");
        break;
      case '#': {
        // The cast keeps bytes from 0x80 up in the comment where char is signed; the terminator
        // ends the count as well.
        size_t n = 0;
        while ((unsigned char)p[n] >= 0x20) n++;
        printf("%.*s\r\n", (int)n, p);
        break;
      }
      default:
        break;
    }
    while ((unsigned char)*p >= 0x20) p++;
    while (*p && (unsigned char)*p <= 0x20) p++;
  }
  return debugWait;
}

namespace {

// The error lines the standard logger holds of a failed start, so that
// they can close the console after the exit path's lines.
struct StartReasons {
  char text[STARTUP_MAX_REASONS][LOG_INFO_TEXT_SIZE];
  int count = 0;
};

// Keeps the first STARTUP_MAX_REASONS matching entries in the order the logger hands them out; any
// result other than ERR_OK ends the walk.
void CollectStartReasons(StartReasons* reasons) {
  LOG_ENTRY entry;
  RTS_RESULT result = ERR_OK;
  for (RTS_I32 i = LogGetFirstEntry(STD_LOGGER, &entry, &result);
       result == ERR_OK && reasons->count < STARTUP_MAX_REASONS; i = LogGetNextEntry(STD_LOGGER, i, &entry, &result)) {
    if (entry.iClassId & (LOG_ERROR | LOG_EXCEPTION))
      snprintf(reasons->text[reasons->count++], LOG_INFO_TEXT_SIZE, "%s", entry.szInfo);
  }
}

}  // namespace

void StartupReadDebugSwitches(void) {
  memset(s_switchText, 0, sizeof(s_switchText));
  KEL_VFS_FILE* file = nullptr;
  if (kelVfsOpen(&file, STARTUP_SWITCH_FILE, KEL_VFS_READ) != 0 || file == nullptr) return;
  int32_t read = kelVfsRead(file, s_switchText, STARTUP_SWITCH_TEXT_SIZE - 1);
  // The CR ends a last line that has no line end. At most 16383 bytes are read, so it lands at
  // index 16383 at the latest and the zeroed bytes after it terminate the text.
  if (read > 0) s_switchText[read] = '\r';
  kelVfsClose(file);
  if (s_switchText[0] == 0) return;
  // The halt comes after the whole text is parsed, so switches that follow the P line are already
  // in force.
  if (StartupParseDebugSwitches(s_switchText)) HaltForDebugger();
}

// An exit request during start-up (or while the debug switch holds the
// process) ends the main loop as soon as it is entered.
void StartupHandleExitRequests(void) { SetExitRequestHandler(OnExitRequest); }

int StartupRun(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  StartupProvisionDevice();
  StartupGetDefaultConfigPath(s_defaultConfigPath, sizeof(s_defaultConfigPath));
  OpenQueues();
  StartupReadDebugSwitches();
  RaisePriority();
  StartupSelectConfigPath(argc, argv, s_defaultConfigPath, s_configPath, sizeof(s_configPath));

  printf("MainLoop entered\n");
  RTS_RESULT result = CMInit(s_configPath, CMStaticComponents);
  static StartReasons reasons;
  if (result == ERR_OK) {
    // A request during a cycle takes effect after that cycle and its sleep.
    while (s_exitFlag.load() == 0) {
      CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
      SleepCycle();
    }
  } else {
    printf("*** ERROR: CMInit() returns %ld!\n", (long)result);
    // The lines are copied before CMExit runs and printed after it.
    CollectStartReasons(&reasons);
  }
  printf("MainLoop exit received...\n");
  // Runs after a failed CMInit as well, so both outcomes share one exit path.
  CMExit();
  printf("MainLoop exit done\n");
  if (result == ERR_OK) return 0;
  // A failed start ends with why, after the shutdown's lines.
  for (int i = 0; i < reasons.count; i++) printf("*** Start failed: %s\n", reasons.text[i]);
  printf("*** Start failed: CMInit() returns %ld, exit status %d\n", (long)result, STARTUP_EXIT_FAILED);
  return STARTUP_EXIT_FAILED;
}
