// The channel client's test user.
#include "NetClientTestUser.h"

#include <thread>

// Drives one channel through the client's calls and turns its callbacks into results a test can
// wait for. Opening is polled until it is no longer pending, and the poll that succeeds installs
// the reply handler. The static callbacks get back to the object through the instance pointer
// stored here, record replies or the close under the lock, and wake the waiting calls. The
// handles, sizes and poll answers are used without that lock.
NetClientTestUser::NetClientTestUser() {
  owner_.hInstance = this;
  handler_ = NETCLIENT_REPLY_HANDLER{&owner_, OnReply, OnClose};
}

RTS_RESULT NetClientTestUser::Start(const Bytes& address, RTS_UI32 capacity) {
  // The length counts 16-bit words, so 6 address bytes give 3. The address points into the
  // caller's bytes without copying them.
  const ROUTER_ADDRESS peer{AT_ABSOLUTE, 0, static_cast<RTS_UI32>(address.size() / 2),
                            reinterpret_cast<const RTS_UI16*>(address.data())};
  answers_.clear();
  return NetClientOpenChannel(peer, capacity, &requestHandle_);
}

RTS_RESULT NetClientTestUser::Poll() {
  const RTS_RESULT result = NetClientOpenChannelResult(requestHandle_, &handle_, &capacity_, &flag_);
  answers_.push_back(result);
  if (result == ERR_OK) NetClientSetReplyHandler(handle_, &handler_);
  return result;
}

RTS_RESULT NetClientTestUser::WaitOpened(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const RTS_RESULT result = Poll();
    // The limit is checked after the poll, so even a limit of zero asks once.
    if (result != ERR_CALL_AGAIN || std::chrono::steady_clock::now() > end) return result;
    std::this_thread::sleep_for(kPollInterval);
  }
}

RTS_RESULT NetClientTestUser::Open(const Bytes& address, RTS_UI32 capacity, std::chrono::milliseconds limit) {
  const RTS_RESULT started = Start(address, capacity);
  return started == ERR_CALL_AGAIN ? WaitOpened(limit) : started;
}

RTS_RESULT NetClientTestUser::Send(const Bytes& request) {
  // Overwrites the previous request's buffer, so send again only once that request is finished
  // with.
  sending_ = request;
  return NetClientSendRequest(handle_, sending_.data(), static_cast<RTS_UI32>(sending_.size()));
}

RTS_RESULT NetClientTestUser::WaitReply(Bytes* pReply, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> guard(lock_);
  if (!changed_.wait_for(guard, limit, [&] { return !replies_.empty() || closed_; })) return ERR_TIMEOUT;
  // Replies queued before a close are still handed out; the failure shows only when the queue is
  // empty.
  if (replies_.empty()) return ERR_FAILED;
  // A null pointer discards the reply, which still leaves the queue.
  if (pReply != nullptr) *pReply = std::move(replies_.front());
  replies_.pop_front();
  return ERR_OK;
}

RTS_RESULT NetClientTestUser::Request(const Bytes& request, Bytes* pReply, std::chrono::milliseconds limit) {
  const RTS_RESULT sent = Send(request);
  return sent == ERR_OK ? WaitReply(pReply, limit) : sent;
}

RTS_RESULT NetClientTestUser::Close() { return NetClientCloseChannel(handle_); }

bool NetClientTestUser::WaitClosed(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, limit, [&] { return closed_; });
}

bool NetClientTestUser::ClosedFromBelow() {
  std::lock_guard<std::mutex> guard(lock_);
  return closed_;
}

RTS_UI32 NetClientTestUser::CloseReason() {
  std::lock_guard<std::mutex> guard(lock_);
  return closeReason_;
}

size_t NetClientTestUser::RepliesReceived() {
  std::lock_guard<std::mutex> guard(lock_);
  return repliesReceived_;
}

RTS_RESULT NetClientTestUser::OnReply(RTS_HANDLE hContext, RTS_UI16, RTS_UI8* pMessage, RTS_UI32 ulSize) {
  auto* user = static_cast<NetClientTestUser*>(hContext);
  {
    std::lock_guard<std::mutex> guard(user->lock_);
    user->replies_.emplace_back(pMessage, pMessage + ulSize);
    user->repliesReceived_++;
  }
  // Notifying after the lock is released lets the woken waiter take it at once.
  user->changed_.notify_all();
  return ERR_OK;
}

RTS_RESULT NetClientTestUser::OnClose(RTS_HANDLE hContext, RTS_UI16, RTS_UI32 ulReason) {
  auto* user = static_cast<NetClientTestUser*>(hContext);
  {
    std::lock_guard<std::mutex> guard(user->lock_);
    user->closed_ = true;
    user->closeReason_ = ulReason;
  }
  user->changed_.notify_all();
  return ERR_OK;
}
