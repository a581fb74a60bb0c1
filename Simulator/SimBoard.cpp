// The board as a whole: the claim of the device directory, and the attach
// that starts every device and offers the platform firmware's resources to
// the kernel stand-in, with the dispatcher that routes each request on a
// link to the device that answers it.
#include "SimBoard.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "HostDevice.h"
#include "HostServer.h"
#include "SimBoardInternal.h"
#include "kelSys.h"

namespace {

// The SRAM region, which the runtime's memory component requests itself.
constexpr const char* kSramRegion = "duv_sram";

// The service link: file requests go to the drives, the system operations
// by their code.
Error ServiceRequest(Request& request) {
  const sim::PlatformRequest req{request};
  if ((req.code() & kKelRequestClassMask) == kKelFileRequests) return sim::DriveRequest(req);
  switch (req.code()) {
    case kKelRequestParamBlock:
      return sim::ParamBlockRequest(req);
    case kKelRequestIPGetNum:
      return sim::AdapterCountRequest(req);
    case kKelRequestIPSetParams:
      return sim::SetAdapterRequest(req);
    case kKelRequestIPGetParams:
      return sim::GetAdapterRequest(req);
    case kKelRequestIPGetMAC:
      return sim::AdapterMacRequest(req);
    case kKelRequestGetNotify:
      return sim::GetNotifyRequest(req);
    case kKelRequestSetNotify:
      return sim::SetNotifyRequest(req);
    default:
      return req.answer(KEL_ERR_ARGUMENT);
  }
}

// The kernel link: every request goes to the kernel service, which counts
// the ones it does not know.
Error KernelLinkRequest(Request& request) { return sim::KernelRequest({request}); }

// The syslog link carries debug text only, whatever the code.
Error SysLogRequest(Request& request) { return sim::DebugTextRequest({request}); }

// The I2C bus: the real-time-clock chip.
Error I2cRequest(Request& request) {
  const sim::PlatformRequest req{request};
  if (req.code() == kKelRequestRtcWrite) return sim::RtcWriteRequest(req);
  return req.answer(sim::kI2cRefused);
}

}  // namespace

std::string SimBoardClaimDevice() {
  static int claimed = -1;
  static std::string claimedDir;
  const std::string dir = HostDeviceDir();
  if (claimed >= 0 && claimedDir == dir) return {};
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return "cannot open the device directory " + dir + ": " + strerror(errno);
  // The lock goes with the open directory, which stays open for the
  // process's life; the kernel drops it when the process ends, however.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    close(fd);
    if (error == EWOULDBLOCK) return "the device directory " + dir + " is in use by another runtime";
    return "cannot lock the device directory " + dir + ": " + strerror(error);
  }
  if (claimed >= 0) close(claimed);
  claimed = fd;
  claimedDir = dir;
  return {};
}

void SimBoardAttach() {
  sim::DrivesAttach();
  sim::GpioAttach();
  sim::KernelAttach();
  sim::SramAttach();
  sim::ClockAttach();
  sim::RtcAttach();
  sim::NetworkAttach();

  const char* platform = HostPlatformPassword();
  const char* system = HostSystemPassword();
  host::RegisterConnection(kKelServiceLink, platform, ServiceRequest);
  host::RegisterConnection(kKelKernelLink, platform, KernelLinkRequest);
  host::RegisterIODevice(kKelGpioDevice, system, sim::GpioRead, sim::GpioWrite);
  host::RegisterIODevice(kKelEpfDevice, system, sim::EpfRead, sim::EpfWrite, sim::EpfWait);
  host::RegisterClock(kKelClock, platform, {sim::ClockGet, sim::ClockAdjust});
  host::RegisterConnection(kKelSysLogLink, platform, SysLogRequest);
  host::RegisterConnection(kKelI2cLink, platform, I2cRequest);
  host::RegisterMemoryRegion(kSramRegion, platform, {sim::SramAddresses});
  host::RegisterNetworkInterfaces({sim::NetworkInterfaces, sim::SetNetworkInterface});
}
