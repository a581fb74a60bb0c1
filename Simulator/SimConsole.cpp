// The platform's debug console: its text goes to the process's output.
#include <stdio.h>

#include "SimBoardInternal.h"

namespace sim {

Error DebugTextRequest(const PlatformRequest& req) {
  fwrite(req.out(), 1, req.outLength(), stdout);
  return req.answer(0);
}

}  // namespace sim
