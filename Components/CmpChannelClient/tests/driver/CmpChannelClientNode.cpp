// Test node for the end-to-end tests of the channel client: the runtime's
// components as the executable starts them, on the device that
// $VALDRIN_DEVICE_DIR names, with the channel client's test user
// (NetClientTestUser.h) driven by commands on standard input, one per line,
// each answered by one line on standard output that begins with "client> ":
//   open <name> <address> <capacity>  "open <name> <result>"; while the open
//                                     is pending its result is asked for
//                                     every 10 ms, as a user would
//   opened <name> <ms>                "opened <name> <result> <capacity>
//                                     <flag> <answers>" once the open is
//                                     decided (or the time is up: "opened
//                                     <name> 10 0 0 -"); answers lists every
//                                     answer in order, repeats as
//                                     <answer>*<count>
//   poll <name>                       "poll <name> <result>": one more
//                                     NetClientOpenChannelResult
//   request <name> <hex> <ms>         "reply <name> <result> <hex>"
//   send <name> <hex>                 "send <name> <result>"
//   take <name> <ms>                  "reply <name> <result> <hex>": the reply
//                                     to what send sent
//   closed <name> <ms>                "closed <name> <0|1> <reason>": whether
//                                     the channel was closed from below
//   close <name>                      "close <name> <result>"
// Addresses and messages are written in hexadecimal, two digits a byte.
// Prints "client node ready" once started and runs the communication cycle
// until standard input ends, "quit", SIGTERM or SIGINT.
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CM.h"
#include "NetClientTestUser.h"
#include "TestNode.h"

namespace {

// Guards the map of channels, which the command task fills and the main
// task empties at the end.
std::mutex s_channelsLock;

using Bytes = NetClientTestUser::Bytes;

Bytes FromHex(const std::string& text) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    bytes.push_back(static_cast<RTS_UI8>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::string ToHex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (RTS_UI8 b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  return text;
}

// The answers in order, a run of one answer as <answer>*<count>.
std::string Runs(const std::vector<RTS_RESULT>& answers) {
  std::string text;
  for (size_t i = 0; i < answers.size();) {
    size_t j = i;
    while (j < answers.size() && answers[j] == answers[i]) j++;
    if (!text.empty()) text += ",";
    text += std::to_string(answers[i]);
    if (j - i > 1) {
      text += '*';
      text += std::to_string(j - i);
    }
    i = j;
  }
  return text.empty() ? "-" : text;
}

// One channel of the test user, with the task that waits for its open.
struct Named {
  NetClientTestUser user;
  std::thread poller;
  std::shared_future<RTS_RESULT> decided;
};

void Answer(const std::string& text) {
  printf("client> %s\n", text.c_str());
  fflush(stdout);
}

void Serve(std::map<std::string, std::unique_ptr<Named>>* channels) {
  std::string line;
  while (!g_testNodeStop && std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command, name;
    in >> command >> name;
    if (command == "quit") break;
    if (command == "open") {
      std::string address;
      RTS_UI32 capacity = 0;
      in >> address >> capacity;
      {
        std::lock_guard<std::mutex> guard(s_channelsLock);
        if (channels->count(name) != 0) {
          Answer("open " + name + " exists");
          continue;
        }
      }
      auto named = std::make_unique<Named>();
      const RTS_RESULT started = named->user.Start(FromHex(address), capacity);
      if (started == ERR_CALL_AGAIN) {
        auto promise = std::make_shared<std::promise<RTS_RESULT>>();
        named->decided = promise->get_future().share();
        NetClientTestUser* user = &named->user;
        named->poller = std::thread([user, promise] {
          RTS_RESULT r = ERR_CALL_AGAIN;
          while (!g_testNodeStop && (r = user->Poll()) == ERR_CALL_AGAIN)
            std::this_thread::sleep_for(NetClientTestUser::kPollInterval);
          promise->set_value(r);
        });
      }
      {
        std::lock_guard<std::mutex> guard(s_channelsLock);
        (*channels)[name] = std::move(named);
      }
      Answer("open " + name + " " + std::to_string(started));
      continue;
    }
    std::unique_lock<std::mutex> guard(s_channelsLock);
    auto it = channels->find(name);
    const bool known = it != channels->end();
    guard.unlock();
    if (!known) {
      Answer(command + " " + name + " unknown");
      continue;
    }
    NetClientTestUser& user = it->second->user;
    int ms = 0;
    if (command == "opened") {
      in >> ms;
      // The user is the poller's until the open is decided.
      if (!it->second->decided.valid() ||
          it->second->decided.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) {
        Answer("opened " + name + " " + std::to_string(ERR_CALL_AGAIN) + " 0 0 -");
        continue;
      }
      Answer("opened " + name + " " + std::to_string(it->second->decided.get()) + " " +
             std::to_string(user.Capacity()) + " " + std::to_string(user.Flag()) + " " + Runs(user.Answers()));
    } else if (command == "poll") {
      Answer("poll " + name + " " + std::to_string(user.Poll()));
    } else if (command == "request") {
      std::string hex;
      in >> hex >> ms;
      Bytes reply;
      const RTS_RESULT result = user.Request(FromHex(hex), &reply, std::chrono::milliseconds(ms));
      Answer("reply " + name + " " + std::to_string(result) + " " + ToHex(reply));
    } else if (command == "send") {
      std::string hex;
      in >> hex;
      Answer("send " + name + " " + std::to_string(user.Send(FromHex(hex))));
    } else if (command == "take") {
      in >> ms;
      Bytes reply;
      const RTS_RESULT result = user.WaitReply(&reply, std::chrono::milliseconds(ms));
      Answer("reply " + name + " " + std::to_string(result) + " " + ToHex(reply));
    } else if (command == "closed") {
      in >> ms;
      const bool closed = user.WaitClosed(std::chrono::milliseconds(ms));
      Answer("closed " + name + " " + (closed ? "1 " : "0 ") + std::to_string(user.CloseReason()));
    } else if (command == "close") {
      Answer("close " + name + " " + std::to_string(user.Close()));
    } else {
      Answer(command + " " + name + " unknown");
    }
  }
  TestNodeStop();
}

}  // namespace

int main(int argc, char** argv) {
  // The users live until the runtime is gone: a reply handler may still run
  // after a close.
  std::map<std::string, std::unique_ptr<Named>> channels;
  std::thread commands;
  const int exitCode = RunTestNode(
      argc, argv, "client", CMStaticComponents, [&] { commands = std::thread(Serve, &channels); },
      [&] {
        std::lock_guard<std::mutex> guard(s_channelsLock);
        for (auto& [name, named] : channels)
          if (named->poller.joinable()) named->poller.join();
      });
  // Standard input may still be open; the command task is not waited for.
  if (commands.joinable()) commands.detach();
  return exitCode;
}
