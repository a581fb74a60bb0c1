// Faults that tests make on purpose, and a count of the process's threads
// for tests that check their tasks end.
//
// Every fault is made by an instruction of its own in inline assembly, which
// neither the compiler's own checks nor the sanitizers instrument: a
// deliberate bad read reaches the processor (and the fault handling under
// test) instead of a sanitizer's report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

// Each fault is one instruction of its caller (always inlined), so that two
// callers fault at two places.

// Reads the word at the address; at an unmapped one this is an access
// violation.
[[gnu::always_inline]] inline int ReadAt(uintptr_t address) {
  int value;
  asm volatile("movl (%1), %0" : "=r"(value) : "r"(address) : "memory");
  return value;
}

// Writes a word at the address.
[[gnu::always_inline]] inline void WriteAt(uintptr_t address) { asm volatile("movl $1, (%0)" : : "r"(address) : "memory"); }

[[gnu::always_inline]] inline void IllegalInstruction() { asm volatile("ud2" : : : "memory"); }

// The processor's signed division; a divisor of 0 faults.
[[gnu::always_inline]] inline int Divide(int dividend, int divisor) {
  int quotient;
  asm volatile("cltd\n\tidivl %2" : "=a"(quotient) : "a"(dividend), "r"(divisor) : "edx", "memory");
  return quotient;
}
inline void DivideByZero() { Divide(7, 0); }

// Recursion that ends only when the stack does (with 256 bytes of every
// frame touched). The flag is never set: it only keeps the compiler from
// seeing a recursion without end.
inline volatile int g_stopRecursion = 0;
__attribute__((noinline)) inline int Recurse(int depth) {
  volatile char pad[256];
  pad[0] = static_cast<char>(depth);
  if (g_stopRecursion) return 0;
  return Recurse(depth + 1) + pad[0];
}

inline size_t ThreadsOfProcess() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) count++;
  return count;
}
