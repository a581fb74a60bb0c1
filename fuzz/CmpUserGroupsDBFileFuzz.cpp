// Fuzz target of the group-file parser (both passes), through an import:
// the input is the image (with the checksum line its lines ask for, see
// UserDBFuzzImage). An image that is taken gives groups whose export is
// taken again with the same groups and members; a refused one changes
// nothing.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "CmpUserGroupsDBFile.h"
#include "UserDBFuzzSupport.h"

namespace {

std::vector<std::string> Groups() {
  std::vector<std::string> groups;
  RTS_RESULT result = ERR_OK;
  for (RTS_HANDLE g = GroupDBGetFirstGroup(nullptr, &result); g != RTS_INVALID_HANDLE;
       g = GroupDBGetNextGroup(nullptr, g, &result)) {
    std::string line = GroupDBGetGroupName(nullptr, g, &result);
    RTS_HANDLE position = RTS_INVALID_HANDLE;
    for (const char* m = GroupDBGetFirstMember(nullptr, g, &position, &result); m != nullptr;
         m = GroupDBGetNextMember(nullptr, g, &position, &result)) {
      FUZZ_CHECK(GroupDBIsMember(nullptr, g, m) == ERR_OK);
      line += std::string(",") + m;
    }
    groups.push_back(line);
  }
  return groups;
}

RTS_RESULT Import(const std::string& image) {
  return GroupDBImport(nullptr, reinterpret_cast<const RTS_UI8*>(image.data()), static_cast<RTS_UI32>(image.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  UserDBFuzzStart();
  const std::vector<std::string> before = Groups();
  if (Import(UserDBFuzzImage(data, size)) != ERR_OK) {
    FUZZ_CHECK(Groups() == before);
    return 0;
  }
  const std::vector<std::string> imported = Groups();
  RTS_RESULT result = ERR_FAILED;
  const RTS_UI32 exported = GroupDBExport(nullptr, nullptr, 0, &result);
  FUZZ_CHECK(result == ERR_OK);
  std::string image(exported, '\0');
  FUZZ_CHECK(GroupDBExport(nullptr, reinterpret_cast<RTS_UI8*>(image.data()), exported, &result) == exported);
  FUZZ_CHECK(Import(image) == ERR_OK);
  FUZZ_CHECK(Groups() == imported);
  return 0;
}
