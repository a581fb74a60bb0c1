// Console output on this platform: the run-time library's standard output.
#include <stdio.h>

#include "SysOut.h"

RTS_RESULT SysOutVDebug_(const char* pszFormat, va_list* pargList) {
  va_list args;
  va_copy(args, *pargList);
  int written = vprintf(pszFormat, args);
  va_end(args);
  return written < 0 ? ERR_FAILED : ERR_OK;
}
