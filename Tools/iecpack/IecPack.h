// Packing an IEC application image into what an engineering system gives a
// controller: the requests of the application service group that create and
// download the application, the boot project that records them, its CRC
// file and the configuration lines the runtime needs for it.
//
// Requests, in this order (every one a 20-byte service header, session id 0,
// and its tag-encoded content):
//   kServiceCreate: 0x81 { 0x10 name }
//   kServiceDownload, one or more, each starting with tag 0 (application
//   session id, flags 0, code and data GUID) and tag 9 (sequence number from
//   0): the first carries tag 1 (area layout), then tags 0x82 (area contents
//   in blocks of 0xA0 { 0x21 location, 0x22 bytes }) fill the requests up to
//   the size limit; the last carries 0x85 (externals), 0x87 (information) and
//   0x86 (entry locations and the CRC of the download, tag 0x72).
// The boot project is the identity block 0x81 followed by these requests; the
// CRC file holds tag 0xD31 with the CRC-32 of the boot project and the name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "IecImage.h"
#include "RtsTypes.h"

namespace iecpack {

struct Options {
  uint32_t sessionId = 0;        // application session id in tag 0 and the identity block
  uint32_t deviceType = 0x1000;  // target identity of the boot project
  uint32_t deviceId = 0x17670001;
  uint32_t deviceVersion = 0x01010D00;
  uint32_t maxRequestSize = 32768;  // content bytes per request
  uint32_t bootIndex = 1;           // "Application.<n>" of the boot application list
};

inline constexpr uint32_t kMinRequestSize = 1024;

struct Request {
  uint16_t serviceId = 0;
  std::vector<uint8_t> bytes;  // service header and content
};

struct Package {
  RTS_GUID codeGuid{};
  RTS_GUID dataGuid{};
  std::vector<Request> requests;
  std::vector<uint8_t> bootProject;  // <name>.app
  std::vector<uint8_t> crcFile;      // <name>.crc
  std::string config;                // <name>.cfg
};

bool Pack(const iecimage::Image& image, const Options& options, Package* package, std::string* error);

// Writes <name>.requests (the requests back to back), <name>.app, <name>.crc
// and <name>.cfg into the directory, creating it.
bool WritePackage(const Package& package, const std::string& name, const std::string& directory, std::string* error);

}  // namespace iecpack
