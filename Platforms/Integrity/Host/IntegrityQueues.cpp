// Named message queues of the kernel stand-in: an in-process registry.
#include <string.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "HostServer.h"
#include "INTEGRITY.h"

// Keeps one in-process queue per fixed name. Opening a name creates its queue on first use, and
// later opens return the same one, so sender and receiver meet by name. A send copies the bytes
// into the queue and wakes one receiver; a receive copies the oldest message out and removes it.
// Each queue has its own lock, while the registry lock guards the name table and, where both are
// needed, is taken first.
struct IntegrityQueue {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::vector<uint8_t>> messages;
};

namespace {
// The board's queues: opening any other name fails.
constexpr const char* kQueueNames[] = {"SYS_BaseReceive", "SCM_Queue", "FPGA_Queue"};
constexpr size_t kQueueDepth = 256;

std::mutex g_registryLock;
// Allocated once and not deleted, so the table outlives static destructors that run while other
// tasks still use it.
std::map<std::string, IntegrityQueue*>& Queues() {
  static auto* queues = new std::map<std::string, IntegrityQueue*>();
  return *queues;
}

IntegrityQueue* AsQueue(MessageQueue queue) { return reinterpret_cast<IntegrityQueue*>(queue); }
}  // namespace

namespace host {
// Empties the queues but keeps the objects, so handles opened earlier stay valid.
void ResetMessageQueues() {
  std::lock_guard lock(g_registryLock);
  for (auto& [name, queue] : Queues()) {
    std::lock_guard qlock(queue->lock);
    queue->messages.clear();
  }
}
}  // namespace host

extern "C" {

Error MessageQueueOpen(const char* name, MessageQueue* queue) {
  if (!name || !queue) return ArgumentError;
  bool known = false;
  for (const char* n : kQueueNames) known |= strcmp(n, name) == 0;
  if (!known) return ResourceNotAvailable;
  std::lock_guard lock(g_registryLock);
  IntegrityQueue*& q = Queues()[name];
  if (!q) q = new IntegrityQueue();  // lives for the process, like the board's queue
  *queue = reinterpret_cast<MessageQueue>(q);
  return Success;
}

Error MessageQueueSend(MessageQueue queue, const void* data, uint32_t size) {
  IntegrityQueue* q = AsQueue(queue);
  if (!q || (!data && size)) return ArgumentError;
  {
    std::lock_guard lock(q->lock);
    // A full queue refuses at once instead of blocking: with 256 messages waiting, the next send
    // fails and nothing is stored.
    if (q->messages.size() >= kQueueDepth) return NotEnoughMemory;
    const auto* bytes = static_cast<const uint8_t*>(data);
    q->messages.emplace_back(bytes, bytes + size);
  }
  q->changed.notify_one();
  return Success;
}

Error MessageQueueReceive(MessageQueue queue, void* buffer, uint32_t capacity, uint32_t* size, uint32_t timeoutUs) {
  IntegrityQueue* q = AsQueue(queue);
  if (!q || !buffer || !size) return ArgumentError;
  std::unique_lock lock(q->lock);
  // Tested again under the lock after each wake-up, since another receiver may have taken the
  // message first.
  auto ready = [q] { return !q->messages.empty(); };
  // UINT32_MAX waits without limit; 0 only looks, and gives TimedOut at once when the queue is
  // empty.
  if (timeoutUs == UINT32_MAX) {
    q->changed.wait(lock, ready);
  } else if (!q->changed.wait_for(lock, std::chrono::microseconds(timeoutUs), ready)) {
    return TimedOut;
  }
  std::vector<uint8_t>& message = q->messages.front();
  if (message.size() > capacity) return ArgumentError;  // stays queued for a larger buffer
  memcpy(buffer, message.data(), message.size());
  *size = static_cast<uint32_t>(message.size());
  q->messages.pop_front();
  return Success;
}

Error MessageQueueCount(MessageQueue queue, uint32_t* count) {
  IntegrityQueue* q = AsQueue(queue);
  if (!q || !count) return ArgumentError;
  std::lock_guard lock(q->lock);
  *count = static_cast<uint32_t>(q->messages.size());
  return Success;
}

Error MessageQueueReset(MessageQueue queue) {
  IntegrityQueue* q = AsQueue(queue);
  if (!q) return ArgumentError;
  std::lock_guard lock(q->lock);
  q->messages.clear();
  return Success;
}

}  // extern "C"
