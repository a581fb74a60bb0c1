// Resource manager, connections, I/O devices, clocks and memory regions of
// the kernel stand-in. Resources are offered by the simulated board, which
// is attached on the first request.
#include <string.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "INTEGRITY.h"
#include "SimBoard.h"

struct IntegrityObject {
  enum Kind { kConnection, kIODevice, kClock, kMemoryRegion } kind;
  std::string password;
  host::RequestHandler request;
  host::RegisterRead read;
  host::RegisterWrite write;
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
bool g_boardAttached = false;

void Add(const char* name, IntegrityObject* object) {
  std::lock_guard lock(g_lock);
  AllObjects().emplace_back(object);
  Registry()[name] = object;
}

IntegrityObject* As(Object object, IntegrityObject::Kind kind) {
  return (object && object->kind == kind) ? object : nullptr;
}

}  // namespace

namespace host {

void RegisterConnection(const char* name, const char* password, RequestHandler handler) {
  Add(name, new IntegrityObject{IntegrityObject::kConnection, password, std::move(handler), {}, {}, {}, {}});
}
void RegisterIODevice(const char* name, const char* password, RegisterRead read, RegisterWrite write) {
  Add(name, new IntegrityObject{IntegrityObject::kIODevice, password, {}, std::move(read), std::move(write), {}, {}});
}
void RegisterClock(const char* name, const char* password, ClockOps ops) {
  Add(name, new IntegrityObject{IntegrityObject::kClock, password, {}, {}, {}, std::move(ops), {}});
}
void RegisterMemoryRegion(const char* name, const char* password, RegionOps ops) {
  Add(name, new IntegrityObject{IntegrityObject::kMemoryRegion, password, {}, {}, {}, {}, std::move(ops)});
}

void ResetResources() {
  {
    std::lock_guard lock(g_lock);
    Registry().clear();
    g_boardAttached = false;
  }
  ResetMessageQueues();
}

}  // namespace host

extern "C" {

Error RequestResource(Object* object, const char* name, const char* password) {
  if (!object || !name || !password) return ArgumentError;
  {
    std::unique_lock lock(g_lock);
    if (!g_boardAttached) {
      g_boardAttached = true;
      lock.unlock();
      SimBoardAttach();
    }
  }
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

Error GetClockTime(Clock clock, Time* time) {
  IntegrityObject* c = As(clock, IntegrityObject::kClock);
  if (!c || !time) return IllegalObject;
  return c->clock.get(*time);
}

Error AdjustClockTime(Clock clock, const Time* delta) {
  IntegrityObject* c = As(clock, IntegrityObject::kClock);
  if (!c || !delta) return IllegalObject;
  return c->clock.adjust(*delta);
}

Error SubtractTime(Time* result, const Time* a, const Time* b) {
  if (!result || !a || !b) return ArgumentError;
  int64_t seconds = a->Seconds - b->Seconds;
  uint32_t fraction = a->Fraction - b->Fraction;
  if (a->Fraction < b->Fraction) seconds -= 1;  // borrow from the seconds
  result->Seconds = seconds;
  result->Fraction = fraction;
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
  Address last = 0;
  if (!mapped) return ArgumentError;
  return GetMemoryRegionAddresses(region, mapped, &last);
}

}  // extern "C"
