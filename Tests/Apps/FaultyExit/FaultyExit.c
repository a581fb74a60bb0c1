// A test application whose GlobalExit reads through a null pointer, the way
// broken clean-up code faults: the runtime logs the fault with its place in
// the code area and exits the application all the same.
#include "iec_app.h"

IEC_INFO_TEXT(1, "FaultyExit");
IEC_INFO_TEXT(4, "1.0.0.0");

// Kept in memory so that the compiler cannot see what it holds.
volatile RTS_I32* volatile g_pNowhere = 0;
volatile RTS_I32 g_read;
volatile RTS_UI32 g_exits;

static void GlobalExit(void* pParams) {
  (void)pParams;
  g_exits++;
  g_read = *g_pNowhere;
}
IEC_ENTRY(GLOBAL_EXIT, GlobalExit);
