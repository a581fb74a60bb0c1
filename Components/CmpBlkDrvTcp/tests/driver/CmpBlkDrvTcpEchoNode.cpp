// Test node for the end-to-end tests of the online protocol's lower layers: the
// runtime's components as the executable starts them, on the device that
// $VALDRIN_DEVICE_DIR names, with a stand-in for the layer-4 services that
// sends every channel packet (ROUTER_SERVICE_CHANNEL) back to its sender. The
// TCP block driver and the router are the runtime's own, so a client sees what
// they do to a packet on its way in and on its way back. Prints "echo node
// ready" once started and runs the communication cycle until SIGTERM or SIGINT.
#include <vector>

#include "RouterTestProbe.h"
#include "TestNode.h"

int main(int argc, char** argv) {
  std::vector<CMP_STATIC_ENTRY> rows = RouterProbeStaticRows();
  RouterProbe().echo = true;
  return RunTestNode(argc, argv, "echo", rows.data());
}
