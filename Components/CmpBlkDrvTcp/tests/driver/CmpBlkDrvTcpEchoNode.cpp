// Test node for the end-to-end tests of the online protocol's lower layers: the
// runtime's components as the executable starts them, on the device that
// $VALDRIN_DEVICE_DIR names, with a stand-in for the layer-4 services that
// sends every channel packet (ROUTER_SERVICE_CHANNEL) back to its sender. The
// TCP block driver and the router are the runtime's own, so a client sees what
// they do to a packet on its way in and on its way back. Prints "echo node
// ready" once started and runs the communication cycle until SIGTERM or SIGINT.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <vector>

#include "CM.h"
#include "RouterTestProbe.h"
#include "TestDevice.h"

namespace {

volatile sig_atomic_t s_stop = 0;

void Stop(int) { s_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGTERM, Stop);
  signal(SIGINT, Stop);
  TestPlatformStart();
  std::vector<CMP_STATIC_ENTRY> rows = RouterProbeStaticRows();
  RouterProbe().echo = true;
  const RTS_RESULT result = CMInit3(argc > 1 ? argv[1] : TestDevice::kConfigFile, rows.data(), 0, nullptr, nullptr);
  if (result != ERR_OK) {
    printf("echo node failed %u\n", static_cast<unsigned>(result));
    CMExit();
    return 1;
  }
  printf("echo node ready\n");
  while (!s_stop) {
    CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
    usleep(10000);
  }
  CMExit();
  return 0;
}
