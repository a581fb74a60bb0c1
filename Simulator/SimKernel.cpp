// The platform firmware's kernel service: a restart of the board (recorded;
// the simulation keeps running), a reload of the IP settings, and other
// control requests, counted.
#include <mutex>

#include "SimBoard.h"
#include "SimBoardInternal.h"

namespace {

struct KernelState {
  std::mutex lock;
  SimBoardKernelRequests requests{};
};

KernelState& TheKernel() {
  static auto* kernel = new KernelState();
  return *kernel;
}

}  // namespace

namespace sim {

void KernelAttach() {
  KernelState& kernel = TheKernel();
  std::lock_guard lock(kernel.lock);
  kernel.requests = {};
}

Error KernelRequest(const PlatformRequest& req) {
  KernelState& kernel = TheKernel();
  std::lock_guard lock(kernel.lock);
  if (req.code() == kKelRequestKernel && req.arg2() == kKelKernelRestartGuard) {
    kernel.requests.restarts++;
    kernel.requests.lastRestartType = req.arg1();
  } else if (req.code() == kKelRequestKernel && req.arg2() == kKelKernelReloadIp) {
    kernel.requests.ipReloads++;
  } else {
    kernel.requests.others++;
  }
  return req.answer(0);
}

}  // namespace sim

SimBoardKernelRequests SimBoardKernel() {
  std::lock_guard lock(TheKernel().lock);
  return TheKernel().requests;
}
