// Operating-system part of SysEthernet: the platform's raw Ethernet driver
// (its table of start routines, the driver's operations on a device) and the
// link state of the platform's IP interfaces.
#include <stdio.h>
#include <string.h>

#include "SysEthernetOSInternal.h"
#include "kelSys.h"

namespace {

// Finds a raw Ethernet driver, checks it and forwards the generic part's device calls to it.
// SysEthernetOSDriverName must run first: it selects the driver in s_driver, and until then the
// device calls fail or return -1. A device is then opened, started, given receive buffers, polled
// and used for sending. SysEthernetOSReleaseDrivers drops the selection, so the name must be asked
// for again. The link query stands apart and needs no driver, as it reads the platform's IP
// interfaces.
constexpr RTS_UI32 kMaxDrivers = 4;

static_assert(SYSETH_OS_ACTIVITY_DONE == KEL_ETH_ACTIVITY_DONE &&
                  SYSETH_OS_ACTIVITY_NO_DATA == KEL_ETH_ACTIVITY_NO_DATA &&
                  SYSETH_OS_ACTIVITY_IDLE == KEL_ETH_ACTIVITY_IDLE,
              "the driver's activity states pass through unchanged");

// The drivers that started, from the first use on.
KEL_ETH_DRIVER s_drivers[kMaxDrivers];
RTS_UI32 s_driverCount = 0;
bool s_driversStarted = false;
const KEL_ETH_DRIVER_START* s_testStarts = nullptr;
RTS_UI32 s_testStartCount = 0;
bool s_testTable = false;

// A device handle of the generic part is the device of the one raw driver.
const KEL_ETH_DRIVER* s_driver = nullptr;

// Runs the start routines on the first call only, then searches the drivers that started. The
// result points into s_drivers and holds until SysEthernetOSReleaseDrivers.
const KEL_ETH_DRIVER* DriverByName(const char* pszName) {
  if (!s_driversStarted) {
    // Set before the attempts, so a round in which no driver starts is not repeated on the next
    // call, only after a release.
    s_driversStarted = true;
    uint32_t count = 0;
    const KEL_ETH_DRIVER_START* starts = s_testTable ? s_testStarts : kelEthDriverStarts(&count);
    if (s_testTable) count = starts != nullptr ? s_testStartCount : 0;
    if (starts == nullptr) count = 0;
    for (RTS_UI32 i = 0; i < count && s_driverCount < kMaxDrivers; ++i) {
      KEL_ETH_DRIVER driver = {};
      if (starts[i] != nullptr && starts[i](&driver) == 0 && driver.name != nullptr) {
        s_drivers[s_driverCount++] = driver;
        // The first driver that starts ends the round. With three entries of which the first
        // fails, the second is kept and the third is never started.
        break;
      }
      // Also reached for an empty table entry and for a driver that started without giving a name;
      // the loop then tries the next entry.
      printf("%s: %s[%d]: GetDriverByName : Driver failed to initialize\n\n", __FILE_NAME__, "GetDriverByName",
             __LINE__);
    }
  }
  for (RTS_UI32 i = 0; i < s_driverCount; ++i)
    if (strcmp(s_drivers[i].name, pszName) == 0) return &s_drivers[i];
  return nullptr;
}

// Checked once at selection, so the calls below use the operations without testing each pointer.
// An operation newly called there must be added here too.
bool HasAllOperations(const KEL_ETH_DRIVER* d) {
  return d->openDevice && d->closeDevice && d->readMac && d->connectActivity && d->enable && d->enableReceiver &&
         d->readStatus && d->registerReceiveBuffer && d->activity && d->poll && d->prepareTransmit && d->send;
}

}  // namespace

extern "C" {

const char* SysEthernetOSDriverName(void) {
  const KEL_ETH_DRIVER* driver = DriverByName(KEL_ETH_DRIVER_NAME);
  // A driver lacking an operation counts as no driver, and an earlier selection is dropped as
  // well.
  s_driver = driver != nullptr && HasAllOperations(driver) ? driver : nullptr;
  return s_driver != nullptr ? s_driver->name : nullptr;
}

RTS_RESULT SysEthernetOSOpenDevice(RTS_I32 iDeviceIndex, void** ppDevice, SYSETH_OS_LOCATION* pLocation) {
  if (s_driver == nullptr || ppDevice == nullptr || pLocation == nullptr) return ERR_FAILED;
  uint32_t location = 0;
  void* device = nullptr;
  // Success with a null device is still a failure. The caller's outputs are written only after
  // this check.
  if (s_driver->openDevice(iDeviceIndex, &device, &location) != 0 || device == nullptr) return ERR_FAILED;
  *ppDevice = device;
  *pLocation = {KEL_ETH_LOCATION_BUS(location), KEL_ETH_LOCATION_DEVICE(location), KEL_ETH_LOCATION_FUNCTION(location)};
  return ERR_OK;
}

RTS_RESULT SysEthernetOSCloseDevice(void* pDevice) {
  return s_driver != nullptr && s_driver->closeDevice(pDevice) == 0 ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysEthernetOSStartDevice(void* pDevice, RTS_UI8* pbyMac, SYSETH_OS_RECEIVE pfReceive, void* pContext) {
  if (s_driver == nullptr) return ERR_FAILED;
  uint32_t status = 0;
  // The order matters: the receive callback is connected before the device and its receiver are
  // enabled, so a frame finds its handler in place. The first failing step stops the chain. Of the
  // status only the success of reading it counts, not its value.
  const bool started = s_driver->readMac(pDevice, pbyMac) == 0 &&
                       s_driver->connectActivity(pDevice, pfReceive, pContext) == 0 && s_driver->enable(pDevice) == 0 &&
                       s_driver->enableReceiver(pDevice) == 0 && s_driver->readStatus(pDevice, &status) == 0;
  return started ? ERR_OK : ERR_FAILED;
}

RTS_I32 SysEthernetOSRegisterBuffer(void* pDevice, RTS_UI32 ulPacket, void* pBuffer, RTS_UI32 ulSize) {
  return s_driver != nullptr ? s_driver->registerReceiveBuffer(pDevice, ulPacket, pBuffer, ulSize) : -1;
}

// The driver's state is returned as it is, relying on the assertion above that both sets of
// constants agree; -1 means no driver is selected.
RTS_I32 SysEthernetOSActivity(void* pDevice) { return s_driver != nullptr ? s_driver->activity(pDevice) : -1; }

RTS_RESULT SysEthernetOSPoll(void* pDevice) {
  return s_driver != nullptr && s_driver->poll(pDevice) == 0 ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysEthernetOSSendFrame(void* pDevice, const RTS_UI8* pbyData, RTS_UI32 ulLength) {
  if (s_driver == nullptr) return ERR_FAILED;
  // Only an idle device is prepared for transmission; in any other state the frame goes straight
  // to send.
  if (s_driver->activity(pDevice) == KEL_ETH_ACTIVITY_IDLE && s_driver->prepareTransmit(pDevice) != 0)
    return ERR_FAILED;
  // The frame is passed as a single buffer that points at the caller's data, without a copy here.
  const KEL_ETH_BUFFER buffer = {KEL_ETH_BUFFER_WHOLE_FRAME, pbyData, ulLength, 0};
  return s_driver->send(pDevice, &buffer, 1) == 0 ? ERR_OK : ERR_FAILED;
}

// Makes the next lookup run the start routines again. s_driver points into s_drivers, so it is
// cleared along with the count. Open devices are not closed here.
void SysEthernetOSReleaseDrivers(void) {
  s_driversStarted = false;
  s_driverCount = 0;
  s_driver = nullptr;
}

// A null table brings back the platform's own. The array is not copied and must stay valid until
// the next lookup has run. The release comes last, so that lookup starts from the new table.
void SysEthernetSetDriverStartsForTests(const KEL_ETH_DRIVER_START* pStarts, RTS_UI32 ulCount) {
  s_testTable = pStarts != nullptr;
  s_testStarts = pStarts;
  s_testStartCount = ulCount;
  SysEthernetOSReleaseDrivers();
}

// Writes *pbLinkUp only when it returns ERR_OK.
RTS_RESULT SysEthernetOSLinkOfMac(const RTS_UI8* pbyMac, RTS_BOOL* pbLinkUp) {
  if (pbyMac == nullptr || pbLinkUp == nullptr) return ERR_PARAMETER;
  const int32_t count = kelSysIPGetNum();
  for (int32_t i = 0; i < count; ++i) {
    uint8_t mac[SYSETH_MAC_SIZE];
    // An interface whose address cannot be read is passed over like one that does not match.
    if (kelSysIPGetMAC(static_cast<uint32_t>(i), mac) != 0 || memcmp(mac, pbyMac, sizeof mac) != 0) continue;
    KEL_IP_PARAMS params;
    // The first interface with this address decides: if its IPv4 parameters cannot be read, later
    // ones are not tried.
    if (kelSysIPGetParams(static_cast<uint32_t>(i), KEL_IP_TYPE_IPV4, &params) != 0) return ERR_NO_OBJECT;
    *pbLinkUp = (params.flags & KEL_IP_FLAG_LINK) != 0;
    return ERR_OK;
  }
  return ERR_NO_OBJECT;
}

}  // extern "C"
