// Fuzz target of the download service's request walk: any tags after a
// valid header (tag 0 of the login) and sequence number (tag 9), sent as one
// download request through the dispatcher (FuzzServiceCall), to an
// application that is created and logged in afresh for every input. Its
// areas lie at fixed addresses between inaccessible guard pages, so a write
// outside an area faults.
//
// The code a download brings is code: an input whose end tag names an entry
// point is passed over, as calling bytes of the fuzzer would test the
// fuzzer's code, not the walk. Everything else of the end tag (its values,
// previous bases, locations of data, the CRC) is walked.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#include <vector>

#include "CmpApp.h"
#include "CmpAppSrv.h"
#include "FuzzDevice.h"

namespace {

constexpr const char* kApp = "Fuzz";
constexpr RTS_UI32 kOnlineSession = 0x1234;  // FuzzServiceCall's session
constexpr RTS_UI32 kAppSession = 0x77;
constexpr RTS_UI32 kChannel = 1;
constexpr RTS_UI32 kReplySize = 8192;
constexpr uintptr_t kPage = 4096;

struct Area {
  uintptr_t address;
  uintptr_t size;
};
constexpr Area kAreas[] = {{0x49000000, 0x10000}, {0x49100000, 0x10000}, {0x49200000, 0x1000}};

const char* const kConfig =
    "[SysFile]\nFilePath=/NAND/\nPlcLogicPrefix=1\n\n[CmpSettings]\nIsWriteProtected=1\n\n[CmpApp]\n"
    "Fuzz.Area.0.Address=0x49000000\nFuzz.Area.1.Address=0x49100000\nFuzz.Area.2.Address=0x49200000\n";

void MapGuardPages() {
  for (const Area& area : kAreas) {
    for (uintptr_t guard : {area.address - kPage, area.address + area.size}) {
      void* p = mmap(reinterpret_cast<void*>(guard), kPage, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      FUZZ_CHECK(p == reinterpret_cast<void*>(guard));
    }
  }
}

// True when an end tag of the content names an entry point.
bool NamesEntry(const uint8_t* data, size_t size) {
  static const RTS_UI32 kEntries[] = {0x60, 0x61, 0x62, 0x63, 0x64, 0x6C, 0x6D, 0x70};
  std::vector<RTS_UI8> copy(data, data + size);
  BTAG_READER reader;
  if (BTagReaderInit(&reader, copy.data(), static_cast<RTS_UI32>(copy.size())) != ERR_OK) return false;
  RTS_UI32 id = 0;
  RTS_RESULT result = ERR_OK;
  while (SrvReaderEnter(&reader, &id, &result)) {
    if (id == 0x86) {
      RTS_UI32 child = 0;
      while (SrvReaderEnter(&reader, &child, &result)) {
        for (RTS_UI32 entry : kEntries)
          if (child == entry) return true;
        if (SrvReaderLeave(&reader) != ERR_OK) return false;
      }
      if (result != ERR_OK) return false;
      continue;
    }
    if (SrvReaderLeave(&reader) != ERR_OK) return false;
  }
  return false;
}

APPLICATION* FreshApplication() {
  if (APPLICATION* old = AppFindApplicationByName(kApp, nullptr)) {
    AppRemoveAllLogins(old);
    FUZZ_CHECK(AppDeleteApplication(old, APP_DELETE_REASON_DELETE) == ERR_OK);
  }
  RTS_RESULT result = ERR_FAILED;
  APPLICATION* app = AppCreateApplication(kApp, nullptr, &result);
  FUZZ_CHECK(app != nullptr);
  FUZZ_CHECK(AppAddLogin(app, kOnlineSession, kAppSession, kChannel) == ERR_OK);
  return app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool guarded = [] {
    FuzzRuntimeStart(kConfig);
    MapGuardPages();
    return true;
  }();
  FUZZ_CHECK(guarded);
  if (size > 60000 || NamesEntry(data, size)) return 0;
  FreshApplication();

  // Tag 0 of the login and tag 9 with the login's first number, then the input.
  FuzzBuffer prefix(256);
  BTAG_WRITER writer;
  FUZZ_CHECK(BTagWriterInit(&writer, prefix.data, 256) == ERR_OK);
  RTS_UI8 header[40] = {};
  memcpy(header, &kAppSession, 4);
  FUZZ_CHECK(BTagWriterAppendTag(&writer, 0x00, BTAG_ALIGN_4, 1, header, sizeof header) == ERR_OK);
  const RTS_UI32 sequence = 0;
  FUZZ_CHECK(BTagWriterAppendTag(&writer, 0x09, BTAG_ALIGN_4, 1, &sequence, 4) == ERR_OK);
  RTS_UI8* start = nullptr;
  RTS_UI32 prefixSize = 0;
  FUZZ_CHECK(BTagWriterFinish(&writer, &start, &prefixSize) == ERR_OK);
  FuzzBuffer content(prefixSize + size);
  memcpy(content.data, start, prefixSize);
  if (size > 0) memcpy(content.data + prefixSize, data, size);
  const RTS_UI32 contentSize = static_cast<RTS_UI32>(prefixSize + size);

  FuzzBuffer reply(kReplySize);
  FuzzServiceCall(SG_APPLICATION, APP_SRV_DOWNLOAD, content.data, contentSize, kReplySize, &reply);
  // Whatever came of it, no code initialisation is left running.
  if (APPLICATION* app = AppFindApplicationByName(kApp, nullptr))
    FUZZ_CHECK(!AppTestOperatingState(app, APP_OP_STATE_CODE_INIT, nullptr));
  return 0;
}
