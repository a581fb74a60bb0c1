// First start of a simulated device: the factory configuration template is
// written to "/NAND/Master.cfg" when the device has none.
#include "Startup.h"

#include <stdio.h>

#include "kelVfs.h"

void StartupProvisionDevice(void) {
  KEL_VFS_FILE_INFO info{};
  if (kelVfsGetFileInfo(STARTUP_FACTORY_TEMPLATE, &info) == 0) return;
  KEL_VFS_FILE* file = nullptr;
  if (kelVfsOpen(&file, STARTUP_FACTORY_TEMPLATE, KEL_VFS_WRITE | KEL_VFS_CREATE | KEL_VFS_TRUNCATE) != 0 ||
      file == nullptr) {
    printf("Cannot write the factory configuration %s\n", STARTUP_FACTORY_TEMPLATE);
    return;
  }
  int32_t written = kelVfsWrite(file, g_StartupFactoryTemplate, (uint32_t)g_StartupFactoryTemplateSize);
  kelVfsFlush(file);
  kelVfsClose(file);
  if (written != (int32_t)g_StartupFactoryTemplateSize) {
    kelVfsDelete(STARTUP_FACTORY_TEMPLATE);
    printf("Cannot write the factory configuration %s\n", STARTUP_FACTORY_TEMPLATE);
  }
}
