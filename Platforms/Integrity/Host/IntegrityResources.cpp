// Resource manager, connections, I/O devices, clocks and memory regions of
// the kernel stand-in. Resources are offered by the simulated board, which
// start-up attaches before the first request.
#include <string.h>
#include <time.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HostServer.h"
#include "HostTime.h"
#include "INTEGRITY.h"

// Serves named, password-protected resources through handlers the board supplies. Registering puts
// an object in the name table, a request looks it up by name and password, and the later calls
// check the handle's kind before passing the work to the matching handler. The lock covers the
// tables only and is not held while a handler runs, so handlers may be entered by several tasks at
// once. Time arithmetic on seconds and a 32-bit binary fraction stands apart from the objects.
struct IntegrityObject {
  // The kind decides which of the members below are filled; the registering functions leave the
  // others empty.
  enum Kind { kConnection, kIODevice, kClock, kMemoryRegion } kind;
  std::string password;
  host::RequestHandler request;
  host::RegisterRead read;
  host::RegisterWrite write;
  host::DeviceWait wait;
  host::ClockOps clock;
  host::RegionOps region;
};

namespace {

std::mutex g_lock;
std::map<std::string, IntegrityObject*>& Registry() {
  static auto* registry = new std::map<std::string, IntegrityObject*>();
  return *registry;
}
// Objects are never freed: a handle handed out stays usable for the life of
// the process, as on the target. A reset only takes them out of the registry.
std::vector<std::unique_ptr<IntegrityObject>>& AllObjects() {
  static auto* objects = new std::vector<std::unique_ptr<IntegrityObject>>();
  return *objects;
}
// The kernel's own clock, not a resource of the board.
IntegrityObject g_monotonicClock{IntegrityObject::kClock, {}, {}, {}, {}, {}, {}, {}};

// Takes ownership of the object. Registering a name again redirects later requests to the new
// object, while handles to the earlier one keep working.
void Add(const char* name, IntegrityObject* object) {
  std::lock_guard lock(g_lock);
  AllObjects().emplace_back(object);
  Registry()[name] = object;
}

// Gives null for a null handle or one of another kind, which callers turn into IllegalObject. It
// reads the object to find out, so the handle must be one that was handed out here.
IntegrityObject* As(Object object, IntegrityObject::Kind kind) {
  return (object && object->kind == kind) ? object : nullptr;
}

}  // namespace

namespace host {

void RegisterConnection(const char* name, const char* password, RequestHandler handler) {
  Add(name, new IntegrityObject{IntegrityObject::kConnection, password, std::move(handler), {}, {}, {}, {}, {}});
}
void RegisterIODevice(const char* name, const char* password, RegisterRead read, RegisterWrite write, DeviceWait wait) {
  Add(name, new IntegrityObject{
                IntegrityObject::kIODevice, password, {}, std::move(read), std::move(write), std::move(wait), {}, {}});
}
void RegisterClock(const char* name, const char* password, ClockOps ops) {
  Add(name, new IntegrityObject{IntegrityObject::kClock, password, {}, {}, {}, {}, std::move(ops), {}});
}
void RegisterMemoryRegion(const char* name, const char* password, RegionOps ops) {
  Add(name, new IntegrityObject{IntegrityObject::kMemoryRegion, password, {}, {}, {}, {}, {}, std::move(ops)});
}

// The block ends the hold on g_lock before the queues and network interfaces are reset, so their
// locks are not taken under it.
void ResetResources() {
  {
    std::lock_guard lock(g_lock);
    Registry().clear();
  }
  ResetMessageQueues();
  ResetNetworkInterfaces();
}

}  // namespace host

extern "C" {

// The handle is written only on success; an unknown name and a wrong password give different
// errors.
Error RequestResource(Object* object, const char* name, const char* password) {
  if (!object || !name || !password) return ArgumentError;
  std::lock_guard lock(g_lock);
  auto it = Registry().find(name);
  if (it == Registry().end()) return ResourceNotAvailable;
  if (it->second->password != password) return PermissionDenied;
  *object = it->second;
  return Success;
}

Error SynchronousSend(Connection connection, Request* request) {
  IntegrityObject* c = As(connection, IntegrityObject::kConnection);
  if (!c || !request) return IllegalObject;
  return c->request(*request);
}

Error ReadIODeviceRegister(IODevice device, uint32_t reg, uint32_t* value) {
  IntegrityObject* d = As(device, IntegrityObject::kIODevice);
  if (!d || !value || !d->read) return IllegalObject;
  return d->read(reg, *value);
}

Error WriteIODeviceRegister(IODevice device, uint32_t reg, uint32_t value) {
  IntegrityObject* d = As(device, IntegrityObject::kIODevice);
  if (!d || !d->write) return IllegalObject;
  return d->write(reg, value);
}

Error WaitForIODevice(IODevice device) {
  IntegrityObject* d = As(device, IntegrityObject::kIODevice);
  if (!d || !d->wait) return IllegalObject;
  return d->wait();
}

Clock MonotonicClock(void) { return &g_monotonicClock; }

Error GetClockTime(Clock clock, Time* time) {
  // The monotonic clock has no handlers, so it must be answered before the general path. With a
  // null time it falls through and is stopped by the check below.
  if (clock == &g_monotonicClock && time) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    *time = HostTimeOf(now);
    return Success;
  }
  IntegrityObject* c = As(clock, IntegrityObject::kClock);
  if (!c || !time) return IllegalObject;
  return c->clock.get(*time);
}

Error AdjustClockTime(Clock clock, const Time* delta) {
  // Tested first because the kind check would accept this clock, whose adjust handler is empty.
  if (clock == &g_monotonicClock) return PermissionDenied;
  IntegrityObject* c = As(clock, IntegrityObject::kClock);
  if (!c || !delta) return IllegalObject;
  return c->clock.adjust(*delta);
}

Error SubtractTime(Time* result, const Time* a, const Time* b) {
  if (!result || !a || !b) return ArgumentError;
  int64_t seconds = a->Seconds - b->Seconds;
  // Unsigned subtraction wraps modulo 2^32, which is the right fraction once a second is borrowed.
  // For 5.25 s - 3.5 s, 0x40000000 - 0x80000000 gives 0xC0000000 (0.75) and the seconds go from 2
  // to 1, so 1.75 s. The result may be the same object as a or b, as it is written last.
  uint32_t fraction = a->Fraction - b->Fraction;
  if (a->Fraction < b->Fraction) seconds -= 1;  // borrow from the seconds
  result->Seconds = seconds;
  result->Fraction = fraction;
  return Success;
}

Error AddTime(Time* result, const Time* a, const Time* b) {
  if (!result || !a || !b) return ArgumentError;
  // Added in 64 bits so the carry survives in bit 32. For 1.75 s + 2.5 s, 0xC0000000 + 0x80000000
  // is 0x140000000: carry 1 and fraction 0x40000000, so 4.25 s.
  const uint64_t fraction = static_cast<uint64_t>(a->Fraction) + b->Fraction;
  result->Seconds = a->Seconds + b->Seconds + static_cast<int64_t>(fraction >> 32);  // carry into the seconds
  result->Fraction = static_cast<uint32_t>(fraction);
  return Success;
}

Error GetMemoryRegionAddresses(MemoryRegion region, Address* first, Address* last) {
  IntegrityObject* r = As(region, IntegrityObject::kMemoryRegion);
  if (!r || !first || !last) return IllegalObject;
  return r->region.addresses(*first, *last);
}

// Regions of the simulated board are already mapped into this process, at
// the address the board reports.
Error MapMemoryRegion(MemoryRegion region, Address* mapped) {
  // Needed only because the address query refuses a null pointer; the value is dropped.
  Address last = 0;
  if (!mapped) return ArgumentError;
  return GetMemoryRegionAddresses(region, mapped, &last);
}

}  // extern "C"
