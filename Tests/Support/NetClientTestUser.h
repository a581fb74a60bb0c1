// For tests: a user of the channel client (CmpChannelClient.h), standing in
// for the web server's visualisation, which is not built. It opens a channel
// to another node's channel server, sends requests one at a time and
// collects their replies through its reply handler, and closes the channel;
// a close from below (close notice, time-out, wrong CRC-32) is recorded with
// its reason.
//
//   NetClientTestUser user;
//   ASSERT_EQ(user.Open(serverAddress, 100000), ERR_OK);
//   std::vector<RTS_UI8> reply;
//   EXPECT_EQ(user.Request(request, &reply), ERR_OK);
//   EXPECT_EQ(user.Close(), ERR_OK);
//
// Its reply handler may still run in the receiving task when Close returns,
// so a user lives as long as the runtime it uses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "CmpChannelClient.h"

class NetClientTestUser {
 public:
  using Bytes = std::vector<RTS_UI8>;
  // How often the open's result is asked for while it is pending.
  static constexpr std::chrono::milliseconds kPollInterval{10};

  NetClientTestUser();
  NetClientTestUser(const NetClientTestUser&) = delete;
  NetClientTestUser& operator=(const NetClientTestUser&) = delete;

  // Sends the open request to the node of that address (words as bytes):
  // NetClientOpenChannel's answer, ERR_CALL_AGAIN when under way.
  RTS_RESULT Start(const Bytes& address, RTS_UI32 capacity);
  // Asks for the open's result every kPollInterval until it is decided or
  // the limit passed (then ERR_CALL_AGAIN); once open, the reply handler is
  // set. Every answer is kept (Answers()).
  RTS_RESULT WaitOpened(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Asks for the open's result once (NetClientOpenChannelResult).
  RTS_RESULT Poll();
  // Start and WaitOpened.
  RTS_RESULT Open(const Bytes& address, RTS_UI32 capacity, std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Sends the request (kept here until its reply came) and waits for the
  // reply: ERR_OK with the reply; the send's failure; ERR_FAILED when the
  // channel was closed from below meanwhile; ERR_TIMEOUT when neither came
  // within the limit.
  RTS_RESULT Request(const Bytes& request, Bytes* pReply, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // NetClientSendRequest of the request alone, kept here; the reply is
  // collected with WaitReply.
  RTS_RESULT Send(const Bytes& request);
  RTS_RESULT WaitReply(Bytes* pReply, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // NetClientCloseChannel.
  RTS_RESULT Close();
  // Waits until the channel was closed from below; false after the limit.
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(30));

  RTS_UI32 RequestHandle() const { return requestHandle_; }
  RTS_UI16 Handle() const { return handle_; }
  RTS_UI32 Capacity() const { return capacity_; }
  RTS_UI32 Flag() const { return flag_; }
  const std::vector<RTS_RESULT>& Answers() const { return answers_; }
  bool ClosedFromBelow();
  RTS_UI32 CloseReason();
  size_t RepliesReceived();

 private:
  static RTS_RESULT OnReply(RTS_HANDLE hContext, RTS_UI16 usChannelHandle, RTS_UI8* pMessage, RTS_UI32 ulSize);
  static RTS_RESULT OnClose(RTS_HANDLE hContext, RTS_UI16 usChannelHandle, RTS_UI32 ulReason);

  CMP_INSTANCE_BASE owner_ = {};
  NETCLIENT_REPLY_HANDLER handler_ = {};
  RTS_UI32 requestHandle_ = 0;
  RTS_UI16 handle_ = 0;
  RTS_UI32 capacity_ = 0;
  RTS_UI32 flag_ = 0;
  std::vector<RTS_RESULT> answers_;
  Bytes sending_;  // the request in flight, untouched until acknowledged

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Bytes> replies_;
  size_t repliesReceived_ = 0;
  bool closed_ = false;
  RTS_UI32 closeReason_ = 0;
};
