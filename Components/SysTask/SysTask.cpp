#include "SysTask.h"

#include <errno.h>
#include <time.h>

RTS_RESULT SysTaskWaitSleep(RTS_HANDLE, RTS_UI32 ulMilliseconds) {
  timespec delay{(time_t)(ulMilliseconds / 1000u), (long)(ulMilliseconds % 1000u) * 1000000L};
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
  return ERR_OK;
}
