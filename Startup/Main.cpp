// Process entry of the controller runtime.
#include <stdlib.h>

#include "Startup.h"
#include "kelSys.h"

int main(int argc, char** argv, char**) {
  kelSysInit();
  exit(StartupRun(argc, argv));
}
