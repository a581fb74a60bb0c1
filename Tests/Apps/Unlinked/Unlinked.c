// An application whose download cannot link everything: it names a function
// the runtime does not have, and a runtime function with another signature
// than the runtime's (UNLINKED_WRONG_SIGNATURE).
#include "iec_app.h"

#define UNLINKED_WRONG_SIGNATURE 0x12345678u

IEC_EXTERNAL(unlinkedfunctionoftheapplication, 0, 0);
IEC_EXTERNAL(sysmemgetcurrentheapsize, UNLINKED_WRONG_SIGNATURE, 0);

RTS_UI32 g_ulInitialised;

static void GlobalInit(void* pParams) {
  (void)pParams;
  g_ulInitialised = 1;
}
IEC_ENTRY(GLOBAL_INIT, GlobalInit);
