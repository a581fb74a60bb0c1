// The real-time-clock chip on the I2C bus: the last image the platform wrote
// to it, kept in the device directory ("rtc.bin").
#include <mutex>
#include <string>

#include "SimBoard.h"
#include "SimBoardInternal.h"
#include "SimDeviceFiles.h"

namespace {

constexpr const char* kImageFile = "rtc.bin";

struct RtcState {
  std::mutex lock;
  std::string image;
};

RtcState& TheRtc() {
  static auto* rtc = new RtcState();
  return *rtc;
}

}  // namespace

namespace sim {

void RtcAttach() {
  RtcState& rtc = TheRtc();
  std::lock_guard lock(rtc.lock);
  ReadDeviceFile(kImageFile, rtc.image);
}

// A whole image is written, and taken only when it is kept.
Error RtcWriteRequest(const PlatformRequest& req) {
  if (req.outLength() != kKelRtcImageSize) return req.answer(kI2cRefused);
  RtcState& rtc = TheRtc();
  std::lock_guard lock(rtc.lock);
  if (!WriteDeviceFile(kImageFile, req.out(), kKelRtcImageSize)) return req.answer(kI2cRefused);
  rtc.image.assign(static_cast<const char*>(req.out()), kKelRtcImageSize);
  return req.answer(0);
}

}  // namespace sim

std::string SimBoardRtcImage() {
  std::lock_guard lock(TheRtc().lock);
  return TheRtc().image;
}
