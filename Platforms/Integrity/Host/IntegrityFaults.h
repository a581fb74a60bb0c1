// Processor faults and traps of the kernel stand-in.
//
// A processor fault of a task (an access to memory it may not touch, a bus
// error, an illegal instruction, an arithmetic fault, a stack that ran out)
// is reported to the fault handler that the runtime sets, in the faulting
// task and on a stack of the task's own that is kept for faults, so that a
// task whose stack ran out is reported too.
//
// A trap marks a place to come back to: RunTrapped runs a function under a
// trap, and LeaveTrap returns from that RunTrapped from wherever the task is
// inside the function, also from the fault handler. Everything the function
// had started is abandoned without any clean-up, so the code between a trap
// and the place that leaves it holds no resources that need one.
#pragma once

#include "INTEGRITY.h"

#ifdef __cplusplus
extern "C" {
#endif

// RunTrapped: the function did not return, LeaveTrap ended it.
#define TrapLeft 200

// Codes of a fault, as the fault handler receives them. An access fault is
// FAULT_ACCESS_VIOLATION together with the kind of access fault.
#define FAULT_ACCESS_VIOLATION 0xDEAD0000u
#define FAULT_ACCESS_UNMAPPED 0x1u   // the address is not mapped
#define FAULT_ACCESS_REFUSED 0x2u    // mapped, but not for this access
#define FAULT_ACCESS_BUS_ERROR 0x3u  // the memory could not be reached
#define FAULT_ILLEGAL_INSTRUCTION 0x4u
#define FAULT_FLOATING_POINT 0x8u
#define FAULT_INTEGER_OVERFLOW 0x100u
#define FAULT_DIVIDE_BY_ZERO 0x102u  // integer division by zero
#define FAULT_STACK_OVERFLOW 0x54u   // the task ran past the end of its stack

// Where a fault hit: its code, the instruction, frame and stack pointers of
// the faulting task and, for an access fault, the address it touched.
typedef struct {
  uint32_t Code;
  Address Pc;
  Address Fp;
  Address Sp;
  Address DataAddress;
} FaultInfo;

// What a fault handler that returns asks for: the faulting task is halted
// for good (it never runs again, the other tasks go on), or the fault takes
// the host's default course (the address space ends).
#define FAULT_HALT_TASK 1
#define FAULT_END_ADDRESS_SPACE 0

// The handler runs in the faulting task, on its fault stack, once the host's
// fault signal has been taken (not inside a signal handler), with further
// faults of that task held back until it returns or leaves a trap.
typedef int (*FaultHandler)(const FaultInfo* fault);

// Sets the handler of every task's faults; null gives faults back their
// default course. Also prepares the calling task's fault stack.
Error SetFaultHandler(FaultHandler handler);

// A trap of the calling task, handed to the function that runs under it.
typedef struct TrapRecord* Trap;
typedef void (*TrapBody)(void* context, Trap trap);

// Runs body(context, trap) under a new trap of the calling task. Success
// when the body returned; TrapLeft when LeaveTrap ended it, with the value
// given to LeaveTrap in *value (when value is not null).
Error RunTrapped(TrapBody body, void* context, uint32_t* value);

// Returns from the RunTrapped of the trap with TrapLeft and the value; traps
// set inside it are left as well. Does not return for a trap of the calling
// task that is still set; ArgumentError for any other.
Error LeaveTrap(Trap trap, uint32_t value);

// The calling task's stack: its lowest address and the address just past
// its end (the stack grows down from there).
Error GetStackRange(Address* low, Address* end);

#ifdef __cplusplus
}
#endif
