// Test driver for the end-to-end tests of the settings: starts the runtime's
// components as the executable does, on a configuration file of the device ($VALDRIN_DEVICE_DIR) and
// reads or writes settings, one command per run:
//   get <config> <section> <key>          prints "get <result> <value>"
//   set <config> <section> <key> <value>  prints "set <result>"
//   loop <config>                         writes the loop keys for ever
//   dump <config>                         prints the loop keys
// The loop keys: [Loop] K0..K7 and Text in the main file, [Net] N0..N3 (a
// section that the test routes to a referenced file). Iteration i writes i
// into every key, in that order, and a text of 300 characters that begins
// with i; even iterations inside one update bracket, odd ones key by key.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "CM.h"
#include "CMPComponent.h"
#include "CmpSettings.h"
#include "TestDevice.h"

namespace {

constexpr int kMainKeys = 8;
constexpr int kNetKeys = 4;

std::string LoopText(int iteration) {
  std::string text = std::to_string(iteration) + "-";
  text.append(300 - text.size(), 'x');
  return text;
}

int ReadInt(const char* section, const char* key, RTS_RESULT* result) {
  RTS_I32 value = 0;
  *result = SettgGetIntValue(section, key, &value, 0, 0);
  return value;
}

RTS_RESULT WriteIteration(int i) {
  const bool bracket = i % 2 == 0;
  RTS_RESULT first = ERR_OK;
  auto keep = [&](RTS_RESULT r) {
    if (first == ERR_OK) first = r;
  };
  if (bracket) SettgBeginUpdate();
  char key[16];
  for (int k = 0; k < kMainKeys; k++) {
    snprintf(key, sizeof key, "K%d", k);
    keep(SettgSetIntValue("Loop", key, i, 10));
  }
  const std::string text = LoopText(i);
  keep(SettgSetStringValue("Loop", "Text", text.c_str(), static_cast<RTS_I32>(text.size())));
  for (int k = 0; k < kNetKeys; k++) {
    snprintf(key, sizeof key, "N%d", k);
    keep(SettgSetIntValue("Net", key, i, 16));
  }
  if (bracket) keep(SettgEndUpdate());
  return first;
}

int Loop() {
  RTS_RESULT result;
  int i = ReadInt("Loop", "K0", &result);
  printf("ready %d\n", i);
  fflush(stdout);
  for (;;) {
    ++i;
    result = WriteIteration(i);
    if (result != ERR_OK) {
      printf("failed %d %u\n", i, static_cast<unsigned>(result));
      return 1;
    }
    printf("done %d\n", i);
    fflush(stdout);
  }
}

int Dump() {
  char key[16];
  RTS_RESULT result;
  for (int k = 0; k < kMainKeys; k++) {
    snprintf(key, sizeof key, "K%d", k);
    const int value = ReadInt("Loop", key, &result);
    printf("Loop.%s %u %d\n", key, static_cast<unsigned>(result), value);
  }
  char text[512];
  RTS_I32 size = sizeof text;
  result = SettgGetStringValue("Loop", "Text", text, &size, "", 0);
  printf("Loop.Text %u %s\n", static_cast<unsigned>(result), text);
  for (int k = 0; k < kNetKeys; k++) {
    snprintf(key, sizeof key, "N%d", k);
    const int value = ReadInt("Net", key, &result);
    printf("Net.%s %u %d\n", key, static_cast<unsigned>(result), value);
  }
  return 0;
}

int Run(int argc, char** argv) {
  const std::string command = argv[1];
  if (command == "loop") return Loop();
  if (command == "dump") return Dump();
  if (command == "get" && argc == 5) {
    char value[1024];
    RTS_I32 size = sizeof value;
    const RTS_RESULT result = SettgGetStringValue(argv[3], argv[4], value, &size, "", 0);
    printf("get %u %s\n", static_cast<unsigned>(result), value);
    return 0;
  }
  if (command == "set" && argc == 6) {
    const RTS_RESULT result = SettgSetStringValue(argv[3], argv[4], argv[5], static_cast<RTS_I32>(strlen(argv[5])));
    printf("set %u\n", static_cast<unsigned>(result));
    return 0;
  }
  fprintf(stderr, "unknown command\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s get|set|loop|dump <config> ...\n", argv[0]);
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  TestPlatformStart();
  const RTS_RESULT result = CMInit(argv[2], CMStaticComponents);
  if (result != ERR_OK) {
    printf("open %u\n", static_cast<unsigned>(result));
    CMExit();
    return 1;
  }
  const int status = Run(argc, argv);
  CMExit();
  return status;
}
