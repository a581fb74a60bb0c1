// The second process of the shared-memory tests. Starts SysShm as the
// runtime does, opens an existing segment by name with size 0 and prints its
// size, checks that it holds the expected text at one offset, writes its own
// text at another and closes the segment again:
//   SysShmPeer <name> <read offset> <expected text> <write offset> <text>
// prints "size <n>", "read <result> <text>", "write <result>"; exit status 0
// when everything succeeded.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "CMTestRuntime.h"
#include "SysShm.h"
#include "TestDevice.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s <name> <read offset> <expected> <write offset> <text>\n", argv[0]);
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  TestPlatformStart();
  CMTestRuntime rt({CMP_ROW(SysShm)});
  if (rt.result() != ERR_OK) return 3;
  const std::string expected = argv[3];
  const std::string text = argv[5];
  RTS_UI32 size = 0;
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE hShm = SysSharedMemoryOpen(argv[1], 0, &size, &result);
  printf("size %u %u\n", static_cast<unsigned>(result), static_cast<unsigned>(size));
  if (hShm == RTS_INVALID_HANDLE) return 1;
  std::string seen(expected.size(), '\0');
  SysSharedMemoryRead(hShm, static_cast<RTS_UI32>(strtoul(argv[2], nullptr, 0)), seen.data(),
                      static_cast<RTS_UI32>(seen.size()), &result);
  printf("read %u %s\n", static_cast<unsigned>(result), seen.c_str());
  const bool readOk = result == ERR_OK && seen == expected;
  SysSharedMemoryWrite(hShm, static_cast<RTS_UI32>(strtoul(argv[4], nullptr, 0)), text.data(),
                       static_cast<RTS_UI32>(text.size()), &result);
  printf("write %u\n", static_cast<unsigned>(result));
  const bool writeOk = result == ERR_OK;
  return SysSharedMemoryClose(hShm) == ERR_OK && readOk && writeOk ? 0 : 1;
}
