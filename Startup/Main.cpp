// Process entry of the controller runtime.
#include <stdlib.h>

#include "SimBoard.h"
#include "Startup.h"
#include "kelSys.h"

int main(int argc, char** argv, char**) {
  // On the host the simulated board stands where the controller's hardware
  // would: it is there before the platform library starts on it.
  SimBoardAttach();
  kelSysInit();
  exit(StartupRun(argc, argv));
}
