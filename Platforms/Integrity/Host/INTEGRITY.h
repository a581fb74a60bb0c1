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

// I/O devices: 32-bit registers, and a wait that blocks until the device
// reports completion (IllegalObject for a device that reports none).
Error ReadIODeviceRegister(IODevice device, uint32_t reg, uint32_t* value);
Error WriteIODeviceRegister(IODevice device, uint32_t reg, uint32_t value);
Error WaitForIODevice(IODevice device);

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

// Memory at fixed addresses of the address space, as a controller's memory
// map places its application areas: length bytes from address (both whole
// pages) become readable, writable and executable, zero-filled. Nothing that
// is mapped already is ever replaced: ResourceNotAvailable when any page of
// the range is taken (or the host cannot place it exactly there),
// ArgumentError for a range that is not page-aligned, empty or runs past the
// end of the address space. The page size is FixedMemoryPageSize().
Error MapFixedMemory(Address address, Address length);
// Unmaps a range that MapFixedMemory mapped, exactly as it was mapped;
// ArgumentError for any other range (nothing is unmapped then).
Error UnmapFixedMemory(Address address, Address length);
Address FixedMemoryPageSize(void);

// The kernel's monotonic system clock: it counts from start-up, is never set
// and never jumps, so time-outs and periodic deadlines are taken on it.
// AdjustClockTime refuses it with PermissionDenied.
Clock MonotonicClock(void);

// Tasks. Every thread of the address space is a task: those started with
// StartTask, the thread that started the process, and any other thread that
// asks for CurrentTask(). Priorities run from 0 (least urgent) to 255 (most
// urgent); where the host lets the process use real-time scheduling they
// become fixed real-time priorities, elsewhere the value is kept and the
// host's normal scheduling applies (GetRealTimeScheduling tells which).
Task CurrentTask(void);
Error GetPriorityAndWeight(Task task, Value* priority, Value* weight);
Error SetPriorityAndWeight(Task task, Value priority, Value weight, int permanent);
Error Sleep(uint32_t microseconds);
// Sleeps until the deadline on MonotonicClock() has passed (ArgumentError for
// any other clock).
Error SleepUntil(Clock clock, const Time* deadline);
// Lets other ready tasks of the same priority run.
Error Yield(void);

// The body of a task started with StartTask.
typedef void (*TaskEntry)(void* argument);
// The least stack a task is given, whatever size its creator asks for.
#define TASK_MIN_STACK_SIZE (256u * 1024u)
// Core binding of a task that may run on every core the process may use.
#define TASK_NO_CORE 255u
// States answered by GetTaskState.
#define TASK_STATE_RUNNING 0   /* running, ready or blocked */
#define TASK_STATE_SUSPENDED 1 /* held by SuspendTask */
#define TASK_STATE_ENDED 2     /* its body has returned or it called EndCurrentTask */

// Starts a task that runs entry(argument) at once, with the priority and
// scheduling of its creator, bound to no core, with a stack of at least
// TASK_MIN_STACK_SIZE bytes. The task object stays valid until ReleaseTask.
Error StartTask(const char* name, uint32_t stackSize, TaskEntry entry, void* argument, Task* task);
// Ends the calling task now, as if its body had returned.
void EndCurrentTask(Value exitCode) __attribute__((noreturn));
// Waits until the task has ended or the deadline on MonotonicClock() has
// passed (null: no limit); Success when it has ended, TimedOut after the
// deadline.
Error WaitForTaskEnd(Task task, const Time* deadline);
Error GetTaskState(Task task, Value* state);
// The caller gives up its task object. The kernel frees it, and the host's
// resources of the task, when the task has ended (at once when it has).
// Tasks are never ended from outside: a task ends by itself.
Error ReleaseTask(Task task);
// A number that names the task for its whole life and is never used again,
// never 0 and never 0xFFFFFFFF.
Error GetTaskIdentifier(Task task, uint32_t* identifier);
// Number of tasks started with StartTask whose body has not ended yet.
Error GetLiveTaskCount(uint32_t* count);

// Suspension. SuspendTask of the calling task holds it until ResumeTask; of
// another task it returns at once and the task stops where it is, as soon as
// it is interrupted (by a host signal on which it waits outside any lock).
// A ResumeTask that reaches a task before it is held is remembered: the
// suspension it answers, also a later one of the task by itself, returns at
// once. EnableTaskSuspension prepares the address space for it (once; later
// calls answer as the first did); SuspendTask calls it when needed.
Error EnableTaskSuspension(void);
Error SuspendTask(Task task);
Error ResumeTask(Task task);
// Where a task held by a SuspendTask of another task was stopped: its code
// address, frame pointer and stack pointer. Waits until the task is held or
// the deadline on MonotonicClock() has passed (null: no limit). Success;
// TimedOut; IllegalObject for a task that no other task suspends (it runs,
// holds itself or has ended).
typedef struct {
  Address pc;
  Address frame;
  Address stack;
} TaskRegisters;
Error GetHeldTaskRegisters(Task task, const Time* deadline, TaskRegisters* registers);

// Scheduling: non-zero in *enabled when priorities are real-time priorities.
Error GetRealTimeScheduling(int* enabled);
// For real-time tasks: keeps every page of the address space in memory once
// it is touched (PermissionDenied when the host does not allow it), and
// lets the calling task's timed waits end no later than the given number of
// nanoseconds after their deadline.
Error LockAllMemory(void);
Error SetTimerSlack(uint32_t nanoseconds);

// Processor cores. The number of cores of the board (board configuration:
// $VALDRIN_CORES when set, else the host's, read on every call); the cores
// among them on which the process may run (bit n of word n / 32 for core n); binding a task to one core or, with
// TASK_NO_CORE, to every core the process may use (ArgumentError for a core
// the process may not use); the core a task was bound to (TASK_NO_CORE when
// none).
Error GetProcessorCount(uint32_t* count);
Error GetProcessCores(uint32_t* words, uint32_t wordCount);
Error SetTaskCore(Task task, uint32_t core);
Error GetTaskCore(Task task, uint32_t* core);

// The machine's name (its processor architecture) and the resolution of a
// clock.
Error GetMachineName(char* buffer, uint32_t size);
Error GetClockResolution(Clock clock, Time* resolution);
// Halts the calling task for good when error is not Success. On the host
// that ends the process with exit status 1, after a line with the error.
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
// stop or hangup, and any other request that would end the process at once,
// so that it ends through the exit stages instead). The handler runs
// asynchronously to every task and may only set a flag that a task polls. From
// then on a write to a console or socket whose reader has gone fails with an
// error instead of ending the process.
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

// A short text for an error code, for diagnostics.
const char* ErrorText(Error error);

// Named shared memory of the POSIX layer (shm_open and its family) and the
// physical memory device. A name is 1 to SHARED_MEMORY_NAME_MAX printable
// ASCII characters without '/' (ArgumentError otherwise). The stand-in keeps
// every object of the runtime under its own prefix, "/valdrin-<name>", or
// "/valdrin.<scope>-<name>" when $VALDRIN_SHM_SCOPE names a scope (1 to 32
// letters and digits), so that simulated devices on one host stay apart; no
// name reaches an object of another program.
#define SHARED_MEMORY_NAME_MAX 127
typedef int32_t SharedMemoryDescriptor;
// Opens the object for reading and writing; with create not 0 it is created
// with the permission bits when missing. ResourceNotAvailable when it does
// not exist and create is 0.
Error SharedMemoryOpen(const char* name, int create, uint32_t permissions, SharedMemoryDescriptor* descriptor);
// The object's size in bytes, and setting it.
Error SharedMemoryGetSize(SharedMemoryDescriptor descriptor, uint64_t* size);
Error SharedMemorySetSize(SharedMemoryDescriptor descriptor, uint32_t size);
// Maps size bytes from offset 0 readable, writable and shared.
Error SharedMemoryMap(SharedMemoryDescriptor descriptor, uint32_t size, void** address);
// Closes the descriptor; a mapping stays valid.
Error SharedMemoryClose(SharedMemoryDescriptor descriptor);
Error SharedMemoryUnmap(void* address, uint32_t size);
// Removes the name; mappings stay valid until they are unmapped.
Error SharedMemoryRemove(const char* name);
// The physical memory device ("/dev/mem") opened for reading and writing,
// and a mapping of size bytes at a physical address. The host gives no
// process its physical memory: both answer PermissionDenied.
Error PhysicalMemoryOpen(SharedMemoryDescriptor* descriptor);
Error PhysicalMemoryMap(SharedMemoryDescriptor descriptor, Address physical, uint32_t size, void** address);

#ifdef __cplusplus
}
#endif
