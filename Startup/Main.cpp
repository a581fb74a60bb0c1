// Process entry of the controller runtime.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "SimBoard.h"
#include "Startup.h"
#include "kelSys.h"

int main(int argc, char** argv, char**) {
  StartupHandleExitRequests();
  // One runtime per device directory: a second one would share its files
  // (the configuration, the SRAM image) with the first. Refused before it
  // touches any of them.
  const std::string claim = SimBoardClaimDevice();
  if (!claim.empty()) {
    printf("*** ERROR: %s: the runtime does not start\n", claim.c_str());
    return STARTUP_EXIT_FAILED;
  }
  // On the host the simulated board stands where the controller's hardware
  // would: it is there before the platform library starts on it.
  SimBoardAttach();
  kelSysInit();
  return StartupRun(argc, argv);
}
