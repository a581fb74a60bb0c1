// A test application whose functions fault the way broken IEC code does: a
// read through a null pointer, a recursion without end, an integer division
// by zero (by the processor and through the runtime), and one that calls
// trycatch around a faulting function. The runtime calls them as it calls
// IEC code, and they call the runtime through their external slots.
#include "Faults.h"
#include "iec_app.h"

IEC_EXTERNAL(int32__div, 0, 0);
IEC_EXTERNAL(trycatch, 0, 0);

IEC_INFO_TEXT(1, "Faults");
IEC_INFO_TEXT(4, "1.0.0.0");

// The record of trycatch as the helper library lays it out.
typedef struct {
  IEC_FUNCTION pfFunction;
  void* pInstance;
  RTS_UI32 ulFlags;
  RTS_UI32* pulException;
  RTS_UI32 Result;
} trycatch_record;

typedef struct {
  RTS_I32 a;
  RTS_I32 b;
  RTS_I32 Result;
} int32__div_record;

// Kept in memory so that the compiler cannot see what they hold.
volatile RTS_I32* volatile g_pNowhere = 0;
volatile RTS_I32 g_recursionDepth;
volatile RTS_I32 g_stopRecursion = 0;
volatile RTS_I32 g_read;

void FaultsAdd(void* pParams) {
  FAULTS_ARITHMETIC* p = (FAULTS_ARITHMETIC*)pParams;
  p->Result = p->A + p->B;
  p->Done = 1;
}

void FaultsReadNull(void* pParams) {
  FAULTS_ARITHMETIC* p = (FAULTS_ARITHMETIC*)pParams;
  p->Result = *g_pNowhere;
  p->Done = 1;
}

RTS_I32 FaultsRecurse(RTS_I32 depth) {
  volatile RTS_I32 frame[32];
  frame[0] = depth;
  g_recursionDepth = depth;
  if (g_stopRecursion) return 0;
  return FaultsRecurse(depth + 1) + frame[0];
}

void FaultsOverflowStack(void* pParams) {
  FAULTS_ARITHMETIC* p = (FAULTS_ARITHMETIC*)pParams;
  p->Result = FaultsRecurse(p->A);
  p->Done = 1;
}

void FaultsDivide(void* pParams) {
  FAULTS_ARITHMETIC* p = (FAULTS_ARITHMETIC*)pParams;
  volatile RTS_I32 divisor = p->B;
  p->Result = p->A / divisor;
  p->Done = 1;
}

void FaultsCallDivide(void* pParams) {
  FAULTS_ARITHMETIC* p = (FAULTS_ARITHMETIC*)pParams;
  int32__div_record division = {p->A, p->B, -1};
  IEC_CALL(int32__div, &division);
  p->Result = division.Result;
  p->Done = 1;
}

// Called by trycatch with the block {instance}: reads the word the instance
// points to.
void FaultsReadInstance(void* pParams) { g_read = *(volatile RTS_I32*)*(void**)pParams; }

void FaultsTryCatch(void* pParams) {
  FAULTS_TRYCATCH* p = (FAULTS_TRYCATCH*)pParams;
  RTS_UI32 exception = 0;
  trycatch_record call = {FaultsReadInstance, (void*)g_pNowhere, 0, &exception, 0};
  IEC_CALL(trycatch, &call);
  p->Exception = call.Result == exception ? exception : 0xFFFFFFFFu;
  p->Done = 1;
}
