// First start of a simulated device: the factory configuration template is
// written to "/NAND/Master.cfg" when the device has none. It is written under
// a passing name and renamed when complete, so that a power loss on the first
// start leaves no half template behind (the next start writes it again).
#include "Startup.h"

#include <stdio.h>

#include "kelVfs.h"

namespace {

constexpr const char* kPassingName = STARTUP_FACTORY_TEMPLATE "_";

bool WriteTemplate(const char* pszPath) {
  KEL_VFS_FILE* file = nullptr;
  if (kelVfsOpen(&file, pszPath, KEL_VFS_WRITE | KEL_VFS_CREATE | KEL_VFS_TRUNCATE) != 0 || file == nullptr)
    return false;
  int32_t written = kelVfsWrite(file, g_StartupFactoryTemplate, (uint32_t)g_StartupFactoryTemplateSize);
  bool flushed = kelVfsFlush(file) == 0;
  bool closed = kelVfsClose(file) == 0;
  return written == (int32_t)g_StartupFactoryTemplateSize && flushed && closed;
}

}  // namespace

void StartupProvisionDevice(void) {
  KEL_VFS_FILE_INFO info{};
  if (kelVfsGetFileInfo(STARTUP_FACTORY_TEMPLATE, &info) == 0) return;
  if (!WriteTemplate(kPassingName) || kelVfsRename(kPassingName, STARTUP_FACTORY_TEMPLATE) != 0) {
    kelVfsDelete(kPassingName);
    printf("Cannot write the factory configuration %s\n", STARTUP_FACTORY_TEMPLATE);
  }
}
