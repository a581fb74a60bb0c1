// Test node for the end-to-end tests of the name service client: the
// runtime's components as the executable starts them, on the device that
// $VALDRIN_DEVICE_DIR names, with the name service client's test user
// (NameServiceTestUser.h) driven by commands on standard input, one per
// line, each answered on standard output by lines that begin with
// "client> ":
//   resolve <hex name> <ms> <first> <form>  "resolve <result>": NSResolveByName
//                                     of the name (UTF-16LE, hexadecimal)
//   all <ms> <form>                   "all <result>": NSResolveAll
//   calls <ms>                        once the request's last call came (or
//                                     the time is up): one line "call ..."
//                                     per call, then "calls <count> <0|1>"
//                                     (whether the last call came)
// A call line holds key=value fields: result, address (hex), version,
// receivedon, last, and from a record: type, id, targetversion, channels,
// relative, mode, interface, parent, vendordata (hex) and node, device,
// vendor, serial (UTF-8, hexadecimal).
// Prints "name client node ready" once started and runs the communication
// cycle until standard input ends, "quit", SIGTERM or SIGINT.
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "CM.h"
#include "NameServiceTestUser.h"
#include "TestNode.h"

namespace {

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  return text.empty() ? "-" : text;
}

std::string Hex(const NameServiceTestUser::Bytes& bytes) { return Hex(std::string(bytes.begin(), bytes.end())); }

std::string Utf8(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | c >> 12));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::u16string FromHexUtf16(const std::string& hex) {
  std::u16string text;
  for (size_t i = 0; i + 3 < hex.size(); i += 4)
    text.push_back(static_cast<char16_t>(std::stoul(hex.substr(i, 2), nullptr, 16) |
                                         std::stoul(hex.substr(i + 2, 2), nullptr, 16) << 8));
  return text;
}

void Answer(const std::string& text) {
  printf("client> %s\n", text.c_str());
  fflush(stdout);
}

std::string Describe(const NameServiceTestUser::Call& c) {
  std::ostringstream out;
  out << "call result=" << c.result << " address=" << Hex(c.address) << " version=" << c.version
      << " receivedon=" << static_cast<int>(c.receivedOn) << " last=" << c.last;
  if (c.record)
    out << " type=" << c.deviceType << " id=" << c.deviceId << " targetversion=" << c.deviceVersion
        << " channels=" << c.channels << " relative=" << static_cast<int>(c.relativeLength)
        << " mode=" << c.communicationMode << " interface=" << static_cast<int>(c.interfaceType)
        << " parent=" << Hex(c.parent) << " vendordata=" << Hex(c.vendorData) << " node=" << Hex(Utf8(c.node))
        << " device=" << Hex(Utf8(c.device)) << " vendor=" << Hex(Utf8(c.vendor)) << " serial=" << Hex(c.serial);
  return out.str();
}

void Serve(NameServiceTestUser* user) {
  std::string line;
  while (!g_testNodeStop && std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "quit") break;
    if (command == "resolve") {
      std::string name;
      RTS_UI32 ms = 0;
      int first = 0, form = 3;
      in >> name >> ms >> first >> form;
      Answer("resolve " + std::to_string(user->ResolveByName(FromHexUtf16(name), ms, first != 0, form)));
    } else if (command == "all") {
      RTS_UI32 ms = 0;
      int form = 3;
      in >> ms >> form;
      Answer("all " + std::to_string(user->ResolveAll(ms, form)));
    } else if (command == "calls") {
      int ms = 0;
      in >> ms;
      const bool ended = user->WaitLast(std::chrono::milliseconds(ms));
      const std::vector<NameServiceTestUser::Call> calls = user->Calls();
      for (const NameServiceTestUser::Call& c : calls) Answer(Describe(c));
      Answer("calls " + std::to_string(calls.size()) + (ended ? " 1" : " 0"));
    } else {
      Answer(command + " unknown");
    }
  }
  TestNodeStop();
}

}  // namespace

int main(int argc, char** argv) {
  // The user outlives the runtime and the command task, which is not waited
  // for (standard input may still be open): a callback may still come, and
  // a command may still be served while the process ends.
  static NameServiceTestUser* const user = new NameServiceTestUser;
  std::thread commands;
  const int exitCode = RunTestNode(
      argc, argv, "name client", CMStaticComponents, [&] { commands = std::thread(Serve, user); }, [] {});
  if (commands.joinable()) commands.detach();
  return exitCode;
}
