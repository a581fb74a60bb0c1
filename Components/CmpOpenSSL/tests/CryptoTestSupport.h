// What the crypto component's tests share: a runtime with the component on a
// simulated device, byte-string helpers, and the independent tools the
// known answers come from (Python's hashlib and hmac through
// crypto_vectors.py, the openssl command), run as child processes on files.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpAsyncMgr.h"
#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "CmpOpenSSL.h"
#include "CmpSecurityManager.h"
#include "CmpSettings.h"
#include "CryptoTestRows.h"
#include "SysCpuMultiCore.h"
#include "SysCrypto.h"
#include "SysDir.h"
#include "SysEvent.h"
#include "SysExcept.h"
#include "SysFile.h"
#include "SysTask.h"
#include "TestDevice.h"

extern char** environ;

using Bytes = std::vector<RTS_UI8>;

inline Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline std::string ToText(const Bytes& b) { return std::string(b.begin(), b.end()); }

inline std::string Hex(const Bytes& b) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (RTS_UI8 byte : b) {
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
  }
  return out;
}

inline Bytes FromHex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<RTS_UI8>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

// Deterministic filler bytes.
inline Bytes Pattern(size_t size, RTS_UI32 seed) {
  Bytes out(size);
  RTS_UI32 x = seed * 2654435761u + 1;
  for (RTS_UI8& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<RTS_UI8>(x);
  }
  return out;
}

// A byte string over a vector (input: its bytes; output: its capacity).
inline RtsByteString Input(Bytes& b) {
  return RtsByteString{static_cast<RTS_UI32>(b.size()), static_cast<RTS_UI32>(b.size()), b.empty() ? nullptr : b.data(),
                       0};
}
inline RtsByteString Output(Bytes& b) {
  return RtsByteString{0, static_cast<RTS_UI32>(b.size()), b.empty() ? nullptr : b.data(), 0};
}
inline Bytes Written(const RtsByteString& s) { return s.pByData ? Bytes(s.pByData, s.pByData + s.ulLength) : Bytes(); }

inline RtsCryptoKey SymmetricKey(Bytes& b) {
  RtsCryptoKey key{};
  key.ulKeyType = CRYPTO_KEY_TYPE_SYMMETRIC;
  key.key.byteString = Input(b);
  return key;
}

inline RTS_HANDLE Algorithm(RTS_UI32 id) {
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE h = CryptoGetAlgorithmById(id, &result);
  EXPECT_EQ(result, ERR_OK) << std::hex << id;
  EXPECT_NE(h, RTS_INVALID_HANDLE) << std::hex << id;
  return h;
}

// A file of the host, written and read whole.
inline void WriteHostFile(const std::string& path, const Bytes& data) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}
inline Bytes ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return ToBytes(s.str());
}

// The outcome of an independent tool: exit status and standard output.
struct ToolRun {
  int status = -1;
  Bytes out;
  std::string text() const {
    std::string s = ToText(out);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
};

// Runs the program with the arguments, the input as its standard input,
// in the directory `work` (files the arguments name lie there).
inline ToolRun RunTool(const std::string& work, std::vector<std::string> args, const Bytes& input = {}) {
  const std::string in = work + "/.tool-in", out = work + "/.tool-out";
  WriteHostFile(in, input);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ToolRun run;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadHostFile(out);
  }
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

// Python's hashlib and hmac, and P_hash written from RFC 5246, through the
// script beside the tests: requests are collected (data in files of the work
// folder) and answered by one run of the script, as hex text in the order of
// the requests.
class PythonVectors {
 public:
  explicit PythonVectors(std::string work) : work_(std::move(work)) {}
  // A request whose last argument is the data; its answer's index.
  size_t add(std::vector<std::string> args, const Bytes& data) {
    const std::string file = ".vector-" + std::to_string(requests_.size());
    WriteHostFile(work_ + "/" + file, data);
    args.push_back(file);
    return add(args);
  }
  size_t add(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& a : args) line += a + " ";
    requests_.push_back(line);
    return requests_.size() - 1;
  }
  // Runs the script once over every request.
  std::vector<std::string> answers() {
    std::string input;
    for (const std::string& r : requests_) input += r + "\n";
    ToolRun run =
        RunTool(work_, {CRYPTO_TEST_PYTHON, std::string(CRYPTO_TEST_TOOLS) + "/crypto_vectors.py"}, ToBytes(input));
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> lines;
    std::istringstream in(ToText(run.out));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_EQ(lines.size(), requests_.size());
    lines.resize(requests_.size());
    return lines;
  }

 private:
  std::string work_;
  std::vector<std::string> requests_;
};

// The openssl command with the arguments.
inline ToolRun OpenSSLCommand(const std::string& work, std::vector<std::string> args, const Bytes& input = {}) {
  args.insert(args.begin(), CRYPTO_TEST_OPENSSL);
  return RunTool(work, args, input);
}

// With the asynchronous jobs of the generations.
#define CRYPTO_TEST_JOB_ROWS \
  CRYPTO_TEST_ROWS, CMP_ROW(SysEvent), CMP_ROW(SysExcept), CMP_ROW(SysCpuMultiCore), CMP_ROW(CmpAsyncMgr)

class CryptoTest : public DeviceTest {
 protected:
  void SetUp() override { Start(); }
  void Start(const std::string& config = "") {
    device_.writeConfig("[SysFile]\nFilePath=/NAND/\n" + config);
    rt_ = withJobs_ ? std::make_unique<CMTestRuntime>(std::initializer_list<CMP_STATIC_ENTRY>{CRYPTO_TEST_JOB_ROWS},
                                                      TestDevice::kConfigFile, 0)
                    : std::make_unique<CMTestRuntime>(std::initializer_list<CMP_STATIC_ENTRY>{CRYPTO_TEST_ROWS},
                                                      TestDevice::kConfigFile, 0);
    ASSERT_EQ(rt_->result(), ERR_OK);
    ASSERT_EQ(CmpOpenSSLGetState(), OPENSSL_STATE_RUNNING);
  }
  void TearDown() override { rt_.reset(); }
  // The folder for the tools' files.
  std::string Work() const { return device_.path(); }

  std::unique_ptr<CMTestRuntime> rt_;
  bool withJobs_ = false;  // set before Start: the rows of CRYPTO_TEST_JOB_ROWS
};
