// Fuzz target of the user-file parser, through an import as a client would
// send one: the input is the image (with the checksum line its lines ask
// for, see UserDBFuzzImage). Checks what the database promises: an image
// that is taken gives a database whose export is taken again with the same
// users; one that is refused leaves the users as they were.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "CmpUserDBFile.h"
#include "UserDBFuzzSupport.h"

namespace {

std::vector<std::string> Users() {
  std::vector<std::string> users;
  RTS_HANDLE position = RTS_INVALID_HANDLE;
  RTS_RESULT result = ERR_OK;
  for (const char* name = UserDBGetFirstUser(nullptr, &position, nullptr, &result); name != nullptr;
       name = UserDBGetNextUser(nullptr, &position, nullptr, &result))
    users.push_back(name);
  return users;
}

RTS_RESULT Import(const std::string& image) {
  return UserDBImport(nullptr, reinterpret_cast<const RTS_UI8*>(image.data()), static_cast<RTS_UI32>(image.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  UserDBFuzzStart();
  const std::vector<std::string> before = UserDBFuzzSorted(Users);
  if (Import(UserDBFuzzImage(data, size)) != ERR_OK) {
    FUZZ_CHECK(UserDBFuzzSorted(Users) == before);
    return 0;
  }
  const std::vector<std::string> imported = UserDBFuzzSorted(Users);
  for (const std::string& name : imported) FUZZ_CHECK(name.size() < 60 && UserDBUserExists(nullptr, name.c_str()));
  RTS_RESULT result = ERR_FAILED;
  const RTS_UI32 exported = UserDBExport(nullptr, nullptr, 0, &result);
  FUZZ_CHECK(result == ERR_OK);
  std::string image(exported, '\0');
  FUZZ_CHECK(UserDBExport(nullptr, reinterpret_cast<RTS_UI8*>(image.data()), exported, &result) == exported);
  FUZZ_CHECK(Import(image) == ERR_OK);
  FUZZ_CHECK(UserDBFuzzSorted(Users) == imported);
  return 0;
}
