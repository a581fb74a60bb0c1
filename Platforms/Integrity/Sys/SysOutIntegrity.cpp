// Console output on this platform: the run-time library's standard output.
#include <errno.h>
#include <stdio.h>

#include "SysOut.h"

RTS_RESULT SysOutVDebug_(const char* pszFormat, va_list* pargList) {
  va_list args;
  va_copy(args, *pargList);
  errno = 0;
  int written = vprintf(pszFormat, args);
  va_end(args);
  if (written >= 0) return ERR_OK;
  // The console's reader has gone (a pipe whose far end was closed).
  return errno == EPIPE ? ERR_UNAVAILABLE : ERR_FAILED;
}
