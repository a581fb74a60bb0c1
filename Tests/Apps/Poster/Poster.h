// What the poster application declares: a cyclic task that registers the
// tasks application's external event and posts it once for each post a
// test asks for.
#pragma once

#include "iec_abi.h"

#define POSTER_TASK_NAME "PosterTask"
#define POSTER_INTERVAL_US 1000u

// The variables (symbol g_poster).
typedef struct {
  RTS_UI32 ulRequested;  // posts asked for
  RTS_UI32 ulPosted;     // posts made
  RTS_UI32 ulRegisterResult;
  RTS_UI32 ulPostResult;  // result of the last post
  RTS_HANDLE hEvent;      // the registered external event
} POSTER_VARIABLES;
