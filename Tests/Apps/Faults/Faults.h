// What the faulting test application declares: the records its functions
// take. Every function is an IEC function called with one parameter block.
#pragma once

#include "iec_abi.h"

// FaultsAdd: Sum = A + B. FaultsDivide: Quotient = Dividend / Divisor with
// the processor's division. FaultsCallDivide: the same through the runtime's
// int32__div.
typedef struct {
  RTS_I32 A;
  RTS_I32 B;
  RTS_I32 Result;
  RTS_I32 Done;  // set once the function came past the operation
} FAULTS_ARITHMETIC;

// FaultsTryCatch: calls FaultsReadInstance, for a null instance, through the
// runtime's trycatch and keeps the exception trycatch answered.
typedef struct {
  RTS_UI32 Exception;
  RTS_UI32 Done;
} FAULTS_TRYCATCH;
