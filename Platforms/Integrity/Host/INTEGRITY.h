// Our stand-in for the target operating system's kernel services, over Linux.
// Only what the runtime and the device platform call is here; the simulated
// board registers the resources that the platform firmware offers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int Error;
#define Success 0
#define Failure 1
#define ResourceNotAvailable 138
#define IllegalObject 6
#define NotEnoughMemory 14
#define TimedOut 34
#define PermissionDenied 9
#define ArgumentError 2

typedef uintptr_t Address;
typedef int32_t Value;
typedef struct IntegrityObject* Object;
typedef Object Connection;
typedef Object IODevice;
typedef Object Clock;
typedef Object MemoryRegion;
typedef Object Task;
typedef Object MessageQueue;

// Time as the clock objects keep it: whole seconds since 1970 UTC and a
// binary fraction of a second (Fraction / 2^32 s).
typedef struct {
  int64_t Seconds;
  uint32_t Fraction;
} Time;

// One 16-byte descriptor of a request record sent over a connection.
typedef struct {
  uint32_t Kind; /* 0 immediate, REQ_DATA data area, REQ_END_REQUEST last of the request, REQ_END_ALL last of all */
  uint32_t A;
  uint32_t B;
  uint32_t Transferred;
} RequestDescriptor;
#define REQ_DATA 0x01u
#define REQ_END_REQUEST 0x40u
#define REQ_END_ALL 0x80u

// A request as the platform library builds it: descriptors plus the host
// addresses of the data areas (the A word of a data descriptor is 32 bits
// on the target; on the host the address is carried beside it).
#define REQUEST_MAX_DESCRIPTORS 5
typedef struct {
  RequestDescriptor d[REQUEST_MAX_DESCRIPTORS];
  void* area[REQUEST_MAX_DESCRIPTORS];
} Request;

// Resource manager: look a named resource up with its password.
Error RequestResource(Object* object, const char* name, const char* password);

// Connections: one synchronous request; the server answers into the record.
Error SynchronousSend(Connection connection, Request* request);

// I/O devices: 32-bit registers.
Error ReadIODeviceRegister(IODevice device, uint32_t reg, uint32_t* value);
Error WriteIODeviceRegister(IODevice device, uint32_t reg, uint32_t value);

// Clocks.
Error GetClockTime(Clock clock, Time* time);
Error AdjustClockTime(Clock clock, const Time* delta);
Error SubtractTime(Time* result, const Time* a, const Time* b); /* result = a - b */
Error AddTime(Time* result, const Time* a, const Time* b);      /* result = a + b */
// A span of milliseconds as a Time.
static inline Time MillisecondsAsTime(uint32_t milliseconds) {
  Time t;
  t.Seconds = milliseconds / 1000u;
  t.Fraction = (uint32_t)((((uint64_t)(milliseconds % 1000u)) << 32) / 1000u);
  return t;
}

// Memory regions.
Error GetMemoryRegionAddresses(MemoryRegion region, Address* first, Address* last);
Error MapMemoryRegion(MemoryRegion region, Address* mapped);

// The kernel's monotonic system clock: it counts from start-up, is never set
// and never jumps, so time-outs and periodic deadlines are taken on it.
// AdjustClockTime refuses it with PermissionDenied.
Clock MonotonicClock(void);

// Tasks.
Task CurrentTask(void);
Error GetPriorityAndWeight(Task task, Value* priority, Value* weight);
Error SetPriorityAndWeight(Task task, Value priority, Value weight, int permanent);
Error Sleep(uint32_t microseconds);
// Sleeps until the deadline on MonotonicClock() has passed (ArgumentError for
// any other clock).
Error SleepUntil(Clock clock, const Time* deadline);
// Lets other ready tasks of the same priority run.
Error Yield(void);
// Halts the calling task for good when error is not Success.
void CheckSuccess(Error error);
// Stops the whole address space until a debugger (or the host's job control)
// lets it continue.
void HaltForDebugger(void);

// Light-weight waiting on a 32-bit word, the kernel primitive under the
// runtime's locks and events. WaitForWord sleeps while *word holds expected,
// until WakeWord is called on it or the deadline on MonotonicClock() passes
// (null: no limit). Success when woken (or when the word held another value
// already; callers check the word again), TimedOut after the deadline.
Error WaitForWord(const uint32_t* word, uint32_t expected, const Time* deadline);
// Wakes up to count tasks waiting on the word (UINT32_MAX: all of them).
Error WakeWord(const uint32_t* word, uint32_t count);

// Checks without touching it that [address, address + length) is mapped into
// this address space, and writable when write is not 0. Success, or
// ArgumentError for a range that is not.
Error CheckMemoryAccess(const void* address, size_t length, int write);

// The host's request to end the runtime (a user's Ctrl-C, a service manager's
// stop). The handler runs asynchronously to every task and may only set a
// flag that a task polls.
typedef void (*ExitRequestHandler)(void);
Error SetExitRequestHandler(ExitRequestHandler handler);

// Passwords of the board's resources: the platform's (7 characters) and the
// system's (15 characters). Board configuration: a setting of the host, with
// the board's factory values as defaults.
const char* PlatformResourcePassword(void);
const char* SystemResourcePassword(void);

// Named message queues (an in-process registry on the host).
Error MessageQueueOpen(const char* name, MessageQueue* queue);
Error MessageQueueSend(MessageQueue queue, const void* data, uint32_t size);
// timeoutUs: 0 = do not wait; UINT32_MAX = wait for ever. TimedOut when empty.
Error MessageQueueReceive(MessageQueue queue, void* buffer, uint32_t capacity, uint32_t* size, uint32_t timeoutUs);
Error MessageQueueCount(MessageQueue queue, uint32_t* count);
Error MessageQueueReset(MessageQueue queue);

// The TCP/IP stack's configuration client (DNS server); a no-op store on
// the host, where the simulated adapters never touch the host's network.
Error ConfigurationGetDns(uint32_t* server);
Error ConfigurationSetDns(uint32_t server);

#ifdef __cplusplus
}
#endif
