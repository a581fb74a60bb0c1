// An application that calls the C library's memcpy instead of going through
// an external slot: its image needs libc and holds a GLOB_DAT relocation.
#include "iec_app.h"

void* memcpy(void* pDestination, const void* pSource, unsigned long size);

static char s_source[16] = "calls libc";
static char s_destination[16];

static void GlobalInit(void* pParams) {
  (void)pParams;
  memcpy(s_destination, s_source, sizeof s_destination);
}
IEC_ENTRY(GLOBAL_INIT, GlobalInit);
