// The TCP/IP stack's configuration client of the kernel stand-in.
#include <mutex>

#include "INTEGRITY.h"

extern "C" {

// The TCP/IP configuration's DNS server (host order); simulated, never the host's.
static std::mutex g_configLock;
static uint32_t g_dnsServer = 0;

Error ConfigurationGetDns(uint32_t* server) {
  if (!server) return ArgumentError;
  std::lock_guard lock(g_configLock);
  *server = g_dnsServer;
  return Success;
}

Error ConfigurationSetDns(uint32_t server) {
  std::lock_guard lock(g_configLock);
  g_dnsServer = server;
  return Success;
}

}  // extern "C"
