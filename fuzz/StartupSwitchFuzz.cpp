// Fuzz target of the "/sdc/startup.cfg" switch parser: any bytes as the
// file's content, handed over as the reader does (at most 16,383 bytes, a
// CR after them and a terminator; a zero byte in the file ends the text).
//
// Besides memory safety the target checks the parser against a plain walk
// of the same lines: the debugger wait is asked for exactly when a line
// begins with P, and each mask holds what the last line of its switch set.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "FuzzDevice.h"
#include "Startup.h"
#include "kelSys.h"

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

uint64_t ReadHex(const char* p, int digits) {
  uint64_t value = 0;
  for (int i = 0; i < digits && Hex(p[i]) >= 0; i++) value = value << 4 | static_cast<uint64_t>(Hex(p[i]));
  return value;
}

struct Masks {
  uint64_t os = 0;
  uint32_t socket = 0, fs = 0, sys = 0, event = 0;
  bool wait = false;
};

// The lines as the parser walks them: a line starts at the first byte, and
// the next one after the rest of the line (bytes of 0x20 and above) and the
// line end (bytes of 0x20 and below) that follow.
Masks Expected(const char* text) {
  Masks m;
  for (const char* p = text; *p;) {
    const char c = (*p >= 'a' && *p <= 'z') ? static_cast<char>(*p - 32) : *p;
    if (c == 'P') m.wait = true;
    if (p[1] == '=') {
      if (c == 'O') m.os = ReadHex(p + 2, 16);
      if (c == 'S') m.socket = static_cast<uint32_t>(ReadHex(p + 2, 8));
      if (c == 'V') m.fs = static_cast<uint32_t>(ReadHex(p + 2, 8));
      if (c == 'Y') m.sys = static_cast<uint32_t>(ReadHex(p + 2, 8));
    }
    if (c == 'Y' && p[1] == 'E' && p[2] == '=') m.event = static_cast<uint32_t>(ReadHex(p + 3, 8));
    while (static_cast<unsigned char>(*p) >= 0x20) p++;
    while (*p && static_cast<unsigned char>(*p) <= 0x20) p++;
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
  FUZZ_CHECK(quiet);
  const size_t length = size < STARTUP_SWITCH_TEXT_SIZE - 1 ? size : STARTUP_SWITCH_TEXT_SIZE - 1;
  // A heap block of exactly the text, its CR and its terminator, so that a
  // read past them is caught.
  std::vector<char> text(length + 2);
  memcpy(text.data(), data, length);
  text[length] = '\r';
  text[length + 1] = 0;
  g_kelDebugMaskOs = 0;
  g_kelDebugMaskSocket = g_kelDebugMaskFs = g_kelDebugMaskSys = g_kelEventMaskSys = 0;
  const bool wait = StartupParseDebugSwitches(text.data()) != FALSE;
  const Masks m = Expected(text.data());
  FUZZ_CHECK(wait == m.wait);
  FUZZ_CHECK(g_kelDebugMaskOs == m.os && g_kelDebugMaskSocket == m.socket && g_kelDebugMaskFs == m.fs);
  FUZZ_CHECK(g_kelDebugMaskSys == m.sys && g_kelEventMaskSys == m.event);
  return 0;
}
