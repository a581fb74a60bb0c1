// The main loop of a test node that an end-to-end test starts: the
// component manager on the given rows, from the configuration the command
// line names (or the test device's), its communication cycle run every 10 ms
// until SIGTERM, SIGINT or TestNodeStop(). Prints "<name> node ready" once
// started, or "<name> node failed <result>" and answers 1.
#pragma once

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

#include "CM.h"
#include "TestDevice.h"

inline std::atomic<bool> g_testNodeStop{false};

inline void TestNodeStop() { g_testNodeStop = true; }

// started runs after the ready line's runtime is up and before the line is
// printed; stopping runs after the loop ends, before the runtime exits.
template <typename Started, typename Stopping>
int RunTestNode(int argc, char** argv, const char* name, const CMP_STATIC_ENTRY* rows, Started started, Stopping stopping) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGTERM, [](int) { TestNodeStop(); });
  signal(SIGINT, [](int) { TestNodeStop(); });
  TestPlatformStart();
  const RTS_RESULT result = CMInit3(argc > 1 ? argv[1] : TestDevice::kConfigFile, rows, 0, nullptr, nullptr);
  if (result != ERR_OK) {
    printf("%s node failed %u\n", name, static_cast<unsigned>(result));
    CMExit();
    return 1;
  }
  started();
  printf("%s node ready\n", name);
  while (!g_testNodeStop) {
    CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
    usleep(10000);
  }
  stopping();
  CMExit();
  return 0;
}

inline int RunTestNode(int argc, char** argv, const char* name, const CMP_STATIC_ENTRY* rows) {
  return RunTestNode(
      argc, argv, name, rows, [] {}, [] {});
}
