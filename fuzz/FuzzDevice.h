// What the fuzz targets on the runtime share: a simulated device of their
// own (a fresh device directory, on a memory file system when the host has
// one, so that the many writes cost little; the board attached and the
// platform library started on it, once per process; removed at exit), and
// the component manager started on a configuration there, with the channel
// server's stand-in in its row; and the request entry of the online services
// on a channel of that stand-in (SrvTestChannel.h, of ValdrinTestSupport).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CM.h"
#include "CmpSrv.h"
#include "SimBoard.h"
#include "SrvTestChannel.h"
#include "kelSys.h"

#define FUZZ_CHECK(condition)  \
  do {                         \
    if (!(condition)) abort(); \
  } while (0)

// 4-aligned memory for a request or reply of the given size.
struct FuzzBuffer {
  explicit FuzzBuffer(size_t size) : words((size + 3) / 4 + 1), data(reinterpret_cast<RTS_UI8*>(words.data())) {}
  std::vector<RTS_UI32> words;
  RTS_UI8* data;
};

// The device directory's host path; the first call sets the device up.
inline const std::string& FuzzDeviceDir() {
  static const std::string dir = [] {
    std::string pattern = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/valdrin-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) abort();
    setenv("VALDRIN_DEVICE_DIR", pattern.c_str(), 1);
    static const std::string removed = pattern;
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removed, ec);
    });
    SimBoardAttach();
    kelSysInit();
    return pattern;
  }();
  return dir;
}

// Writes a host file below the device directory (its folders made).
inline void FuzzDeviceWrite(const std::string& relative, const std::string& content) {
  const std::filesystem::path path = FuzzDeviceDir() + "/" + relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string FuzzDeviceRead(const std::string& relative) {
  std::ifstream in(FuzzDeviceDir() + "/" + relative, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The runtime's own component table started on a configuration file with
// the given text, once per process; the console quiet.
inline void FuzzRuntimeStart(const std::string& config) {
  static const bool started = [&] {
    FuzzDeviceDir();
    FuzzDeviceWrite("NAND/.private/ValdrinControl.cfg", config);
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();
    static const std::vector<CMP_STATIC_ENTRY> table = SrvTestChannelComponentTable();
    return CMInit3("/NAND/.private/ValdrinControl.cfg", table.data(), 0, nullptr, nullptr) == ERR_OK;
  }();
  FUZZ_CHECK(started);
}

// One request of a service group through the dispatcher, as a channel hands
// it over, from a client that holds the session of the request's header.
// Input: two bytes of reply buffer size, then the request (service header and
// content; its group is set to the group fuzzed). Checks the dispatcher's
// promise: a reply that was sent fits its buffer.
inline void FuzzServiceRequest(RTS_UI16 usGroup, const uint8_t* data, size_t size) {
  if (size < 2) return;
  const RTS_UI32 replySize = static_cast<RTS_UI32>(data[0] | data[1] << 8);
  std::vector<RTS_UI8> request(data + 2, data + size);
  if (request.size() >= sizeof(SERVICE_HEADER))
    memcpy(request.data() + offsetof(SERVICE_HEADER, usServiceGroup), &usGroup, 2);
  const SrvChannelExchange x = SrvTestChannelExchangeInSession(1, request, replySize);
  if (x.answered) {
    FUZZ_CHECK(replySize >= sizeof(SERVICE_HEADER) && x.replySize <= replySize);
    SERVICE_HEADER header;
    memcpy(&header, x.reply.data(), sizeof header);
    FUZZ_CHECK(header.ulContentSize == x.replySize - sizeof(SERVICE_HEADER));
  }
}

// One request built from fuzzed content with a well-formed service header of
// the group and service, sent as FuzzServiceRequest sends it. Checks that it
// was answered in a reply of the group that fits the reply buffer; the
// reply's content (header dropped) goes to pContent, a buffer of at least
// the reply size, and its size is the answer.
inline RTS_UI32 FuzzServiceCall(RTS_UI16 usGroup, RTS_UI16 usService, const uint8_t* content, RTS_UI32 ulContentSize,
                                RTS_UI32 ulReplySize, FuzzBuffer* pContent) {
  SERVICE_HEADER header = {};
  header.usProtocolId = SERVICE_HEADER_PROTOCOL_ID;
  header.usHeaderSize = SERVICE_HEADER_HEADER_SIZE;
  header.usServiceGroup = usGroup;
  header.usServiceId = usService;
  header.ulSessionId = 0x1234;
  header.ulContentSize = ulContentSize;
  std::vector<RTS_UI8> request(sizeof header + ulContentSize);
  memcpy(request.data(), &header, sizeof header);
  if (ulContentSize > 0) memcpy(request.data() + sizeof header, content, ulContentSize);
  const SrvChannelExchange x = SrvTestChannelExchangeInSession(1, request, ulReplySize);
  FUZZ_CHECK(x.answered && x.reply.size() == ulReplySize);
  SERVICE_HEADER answer;
  memcpy(&answer, x.reply.data(), sizeof answer);
  FUZZ_CHECK(answer.usServiceGroup == (usGroup | SERVICE_HEADER_REPLY_FLAG));
  FUZZ_CHECK(answer.ulContentSize <= ulReplySize - sizeof answer);
  memcpy(pContent->data, x.reply.data() + sizeof answer, answer.ulContentSize);
  return answer.ulContentSize;
}
