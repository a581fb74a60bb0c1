// What the fuzz targets of the user-management files share: the runtime on
// a device of their own (every provider in its row), and an image with the
// checksum line its lines ask for, so that most inputs pass the header and
// checksum test and reach the parser.
#pragma once

#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CmpChecksum.h"
#include "FuzzDevice.h"

inline void UserDBFuzzStart() {
  FuzzRuntimeStart("[SysFile]\nFilePath=/NAND/\n\n[CmpLog]\nLogger.0.Name=PlcLog\nLogger.0.Enable=1\n");
}

// The input with "Checksum,0x%08x" over its lines (split at CR LF) after it,
// when the first byte is even; else the input as it is, without that byte.
inline std::string UserDBFuzzImage(const uint8_t* data, size_t size) {
  if (size == 0) return std::string();
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) return text;
  RTS_UI32 crc = CRC32Init();
  size_t at = 0;
  for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
    crc = CRC32Update2(crc, text.data() + at, static_cast<RTS_UI32>(end - at));
  crc = CRC32Update2(crc, text.data() + at, static_cast<RTS_UI32>(text.size() - at));
  char line[32];
  snprintf(line, sizeof line, "\r\nChecksum,0x%08x", CRC32Finish2(crc));
  return text + line;
}

template <typename Names>
std::vector<std::string> UserDBFuzzSorted(Names names) {
  std::vector<std::string> sorted = names();
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}
