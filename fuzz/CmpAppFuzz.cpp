// Fuzz target of the application service group (SG_APPLICATION): any bytes
// as a request (any service id, any tags) with any reply buffer, handed to
// the dispatcher as a channel does (FuzzServiceRequest), in the runtime as
// the executable starts it. Two applications exist before every request;
// the logins it made and the applications it created go again after it, so
// that nothing piles up from request to request. Beyond the dispatcher's
// promise (a reply that was sent fits its buffer), the target checks that an
// application never holds a read/write client without a login behind it.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "CmpApp.h"
#include "FuzzDevice.h"

namespace {

const char* const kConfig = "[SysFile]\nFilePath=/NAND/\nPlcLogicPrefix=1\n\n[CmpSettings]\nIsWriteProtected=1\n";
const char* const kApplications[] = {"Alpha", "Beta"};

bool IsKept(const APPLICATION* pApp) {
  for (const char* name : kApplications)
    if (strcmp(pApp->szName, name) == 0) return true;
  return false;
}

void CreateApplications() {
  for (const char* name : kApplications)
    if (AppFindApplicationByName(name, nullptr) == nullptr) FUZZ_CHECK(AppCreateApplication(name, nullptr, nullptr));
}

// The applications the request created go; those kept lose their logins.
void CleanUp() {
  for (APPLICATION* app = AppGetFirstApp(nullptr); app != nullptr;) {
    if (IsKept(app)) {
      RTS_UI32 logins = 0;
      FUZZ_CHECK(AppGetNumOfActiveSessions(app, &logins) == ERR_OK);
      FUZZ_CHECK(app->ulRWClientSession == 0 || logins > 0);
      AppRemoveAllLogins(app);
      app = AppGetNextApp(app, nullptr);
    } else {
      FUZZ_CHECK(AppDeleteApplication(app, APP_DELETE_REASON_DELETE) == ERR_OK);
      app = AppGetFirstApp(nullptr);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzRuntimeStart(kConfig);
  CreateApplications();
  FuzzServiceRequest(SG_APPLICATION, data, size);
  CleanUp();
  return 0;
}
