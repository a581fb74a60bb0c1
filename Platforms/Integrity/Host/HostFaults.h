// Inside the kernel stand-in: the fault stack of a task.
#pragma once

// Gives the calling thread its fault stack and notes the bounds of its own
// stack (once per thread), so that a fault is reported even when the thread
// ran out of stack. Tasks get it when they start; other threads when they
// first run under a trap or set the fault handler.
void HostPrepareFaultStack();
