// Requests the platform library never sends, or sends wrong: the board
// refuses each with its status, writes nothing into the reply area and keeps
// nothing of it, whichever device the dispatcher routes it to.
#include <string.h>

#include <string>
#include <vector>

#include "HostDevice.h"
#include "INTEGRITY.h"
#include "TestDevice.h"
#include "kelRequests.h"
#include "kelSys.h"
#include "kelVfs.h"

namespace {

// A non-zero fill, so that zeros written by an answer show up as well.
constexpr uint8_t kUntouched = 0xA5;
constexpr uint32_t kGuard = 16;  // bytes after the reply area, which no answer may reach

// Keeps the result of the send apart from the status the board answered with: a refused request is
// still delivered and answered, so sent is Success while status holds the error.
struct Answer {
  Error sent;
  int32_t status;
  uint32_t value;
  std::vector<uint8_t> reply;  // the reply area and its guard after the answer
};

// One request in the fixed layout of kelRequests.h, as the platform library
// lays it out; replyCapacity 0 sends none.
Answer Send(const char* link, uint32_t code, uint32_t arg1, uint32_t arg2, uint32_t outLength, uint32_t replyCapacity) {
  Connection connection = nullptr;
  // An EXPECT, since the ASSERT macros return without a value and cannot be used in a function
  // that returns an Answer.
  EXPECT_EQ(RequestResource(&connection, link, HostPlatformPassword()), Success) << link;
  std::vector<uint8_t> out(outLength, 0);
  // Sent starts as Failure and the whole buffer carries the pattern, guard included, so whatever
  // differs after the send was written by the answer.
  Answer answer{Failure, 0, 0, std::vector<uint8_t>(replyCapacity + kGuard, kUntouched)};
  Request request{};
  request.d[kKelSlotCode] = {0, code, arg1, 0};
  request.d[kKelSlotArguments] = {0, arg2, 0, 0};
  request.d[kKelSlotOut] = {REQ_DATA | REQ_END_REQUEST, 0, outLength, 0};
  request.area[kKelSlotOut] = outLength ? out.data() : nullptr;
  // The end mark belongs on the last descriptor in use: on the reply itself when there is no reply
  // area, otherwise on the area's descriptor below.
  request.d[kKelSlotReply] = {replyCapacity ? 0u : REQ_END_ALL, 0, 0, 0};
  if (replyCapacity) {
    // The length announced is replyCapacity, not the buffer's size. With a capacity of 8 the
    // buffer has 24 bytes, and the last 16 lie beyond what the board was told it may fill.
    request.d[kKelSlotReplyArea] = {REQ_DATA | REQ_END_ALL, 0, replyCapacity, 0};
    request.area[kKelSlotReplyArea] = answer.reply.data();
  }
  answer.sent = SynchronousSend(connection, &request);
  // Statuses can be negative, such as the -1 of the I2C rows, but travel in an unsigned word; the
  // cast brings the sign back.
  answer.status = static_cast<int32_t>(request.d[kKelSlotReply].A);
  answer.value = request.d[kKelSlotReply].B;
  return answer;
}

class SimBoardRequests : public DeviceTest {};

TEST_F(SimBoardRequests, AWrongRequestIsRefusedAndWritesNothing) {
  struct Case {
    const char* name;
    const char* link;
    uint32_t code, arg1, arg2;
    uint32_t outLength, replyCapacity;
    int32_t status;
  };
  constexpr uint32_t kInfo = sizeof(KEL_VFS_DRIVE_INFO), kParams = sizeof(KEL_IP_PARAMS);
  // Each row is wrong by as little as possible. Drives count from 1 and adapters from 0, so with
  // two drives and three adapters the number 3 is the first invalid one for both. Short areas and
  // lengths miss the required size by one byte, and the long RTC image exceeds it by one.
  const Case cases[] = {
      {"a code of no operation", kKelServiceLink, kKelSystemRequests + 1, 0, 0, 0, 64, KEL_ERR_ARGUMENT},
      {"a code of no class", kKelServiceLink, ~kKelRequestClassMask, 0, 0, 0, 64, KEL_ERR_ARGUMENT},
      {"the kernel's code on the service link", kKelServiceLink, kKelRequestKernel, 0, kKelKernelRestartGuard, 0, 0,
       KEL_ERR_ARGUMENT},
      {"drive 0", kKelServiceLink, kKelRequestDriveInfo, 0, 0, 0, kInfo, KEL_VFS_ERR_NOT_FOUND},
      {"a drive beyond the last", kKelServiceLink, kKelRequestDriveInfo, 3, 0, 0, kInfo, KEL_VFS_ERR_NOT_FOUND},
      {"drive information without a reply area", kKelServiceLink, kKelRequestDriveInfo, 1, 0, 0, 0,
       KEL_VFS_ERR_BAD_ADDRESS},
      {"drive information into a short area", kKelServiceLink, kKelRequestDriveInfo, 1, 0, 0, kInfo - 1,
       KEL_VFS_ERR_BAD_ADDRESS},
      {"an eject of a drive beyond the last", kKelServiceLink, kKelRequestDriveEject, 3, 0, 0, 0,
       KEL_VFS_ERR_NOT_FOUND},
      {"the parameter block into a short area", kKelServiceLink, kKelRequestParamBlock, 8, 0, 0, 8, KEL_ERR_ARGUMENT},
      {"the parameter block without a reply area", kKelServiceLink, kKelRequestParamBlock, 0, 0, 0, 0,
       KEL_ERR_ARGUMENT},
      {"the settings of an adapter beyond the last", kKelServiceLink, kKelRequestIPGetParams, 3, 0, 0, kParams,
       KEL_ERR_ARGUMENT},
      {"adapter settings into a short area", kKelServiceLink, kKelRequestIPGetParams, 0, 0, 0, kParams - 1,
       KEL_ERR_ARGUMENT},
      {"short adapter settings to set", kKelServiceLink, kKelRequestIPSetParams, 0, 0, kParams - 1, 0,
       KEL_ERR_ARGUMENT},
      {"settings for an adapter beyond the last", kKelServiceLink, kKelRequestIPSetParams, 3, 0, kParams, 0,
       KEL_ERR_ARGUMENT},
      {"the MAC of an adapter beyond the last", kKelServiceLink, kKelRequestIPGetMAC, 3, 0, 0, kKelMacSize,
       KEL_ERR_ARGUMENT},
      {"a MAC into a short area", kKelServiceLink, kKelRequestIPGetMAC, 0, 0, 0, kKelMacSize - 1, KEL_ERR_ARGUMENT},
      {"a short RTC image", kKelI2cLink, kKelRequestRtcWrite, kKelRtcImageSize - 1, 0, kKelRtcImageSize - 1, 0, -1},
      {"a long RTC image", kKelI2cLink, kKelRequestRtcWrite, kKelRtcImageSize + 1, 0, kKelRtcImageSize + 1, 0, -1},
      {"another request on the I2C bus", kKelI2cLink, kKelRequestRtcWrite + 1, kKelRtcImageSize, 0, kKelRtcImageSize, 0,
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = Send(c.link, c.code, c.arg1, c.arg2, c.outLength, c.replyCapacity);
    // Without a delivered answer the status and reply mean nothing, so the test stops here instead
    // of comparing them.
    ASSERT_EQ(answer.sent, Success);
    EXPECT_EQ(answer.status, c.status);
    // Compares the area and its guard in one go. For rows with capacity 0 this leaves the 16 guard
    // bytes, which the request never mentioned.
    EXPECT_EQ(answer.reply, std::vector<uint8_t>(c.replyCapacity + kGuard, kUntouched));
  }
  // Neither adapter settings nor an RTC image were taken or kept.
  EXPECT_FALSE(device_.exists("ipsettings.bin"));
  EXPECT_FALSE(device_.exists("rtc.bin"));
  // The files show what was kept on disk; this and the adapter check below show what the board
  // holds in memory.
  EXPECT_EQ(TestDevice::rtcImage(), "");
  KEL_IP_PARAMS params{};
  ASSERT_EQ(kelSysIPGetParams(0, KEL_IP_TYPE_IPV4, &params), 0);
  const uint8_t factory[4] = {192, 168, 0, 10};
  EXPECT_EQ(memcmp(params.address, factory, sizeof factory), 0);
}

// A reply area of just the record's size takes the record, and no byte
// beyond it is written.
TEST_F(SimBoardRequests, AnAnswerFillsItsReplyAreaAndNoMore) {
  struct Case {
    const char* name;
    uint32_t code, arg1, capacity;
  };
  uint32_t blockSize = 0;
  // The block's size is asked for first, since it depends on the entries the board puts in; the
  // row below then offers exactly that many bytes.
  ASSERT_EQ(kelSysGetParamBlock(nullptr, &blockSize), KEL_ERR_SIZE_ONLY);
  // The argument 2 names the last valid item in both countings: the second drive and the third
  // adapter.
  const Case cases[] = {
      {"drive information", kKelRequestDriveInfo, 2, sizeof(KEL_VFS_DRIVE_INFO)},
      {"adapter settings", kKelRequestIPGetParams, 2, sizeof(KEL_IP_PARAMS)},
      {"a MAC", kKelRequestIPGetMAC, 2, kKelMacSize},
      {"the parameter block", kKelRequestParamBlock, blockSize, blockSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = Send(kKelServiceLink, c.code, c.arg1, 0, 0, c.capacity);
    ASSERT_EQ(answer.sent, Success);
    EXPECT_EQ(answer.status, 0);
    // One changed byte is enough to pass: this shows that an answer arrived in the area, not what
    // it contains.
    EXPECT_NE(std::vector<uint8_t>(answer.reply.begin(), answer.reply.begin() + c.capacity),
              std::vector<uint8_t>(c.capacity, kUntouched));
    // Starts at the first byte past the announced capacity, so an answer that is even one byte too
    // long fails here.
    EXPECT_EQ(std::vector<uint8_t>(answer.reply.begin() + c.capacity, answer.reply.end()),
              std::vector<uint8_t>(kGuard, kUntouched));
  }
}

}  // namespace
