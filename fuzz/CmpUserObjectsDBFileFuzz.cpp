// Fuzz target of the rights-file reader: the input is the rights file,
// read into the object tree next to the objects the runtime's components
// registered, with the groups "Service" and "Watch" known. Checks that the
// tree it gives is written whole and read again, and that from the second
// reading on (when every object the file names has also taken its parent's
// groups) writing and reading give the same tree; takes the file's objects
// away again afterwards.
#include <stddef.h>
#include <stdint.h>

#include <set>
#include <string>
#include <vector>

#include "CmpUserGroupsDBFile.h"
#include "CmpUserObjectsDBFile.h"
#include "UserDBFuzzSupport.h"

namespace {

std::vector<RTS_HANDLE> Objects() {
  std::vector<RTS_HANDLE> objects;
  RTS_RESULT result = ERR_OK;
  for (RTS_HANDLE o = ObjectDBGetFirstObject(nullptr, &result); o != RTS_INVALID_HANDLE;
       o = ObjectDBGetNextObject(nullptr, o, &result))
    objects.push_back(o);
  return objects;
}

// Every object as its path, flags and group entries.
std::vector<std::string> Tree() {
  std::vector<std::string> tree;
  for (RTS_HANDLE o : Objects()) {
    char path[OBJECTDB_PATH_SIZE];
    RTS_UI32 size = sizeof path, flags = 0;
    FUZZ_CHECK(ObjectDBGetObjectPath(nullptr, o, path, &size) == ERR_OK);
    ObjectDBGetObjectFlags(nullptr, o, &flags);
    std::string line = std::string(path) + " " + std::to_string(flags);
    RTS_RESULT result = ERR_OK;
    for (RTS_HANDLE g = ObjectDBGetFirstGroup(nullptr, o, &result); g != RTS_INVALID_HANDLE;
         g = ObjectDBGetNextGroup(nullptr, o, g, &result)) {
      RTS_UI32 rights = 0, denied = 0;
      FUZZ_CHECK(ObjectDBGetGroupRights(nullptr, o, g, &rights, &denied) == ERR_OK);
      line += " " + std::to_string(rights) + "/" + std::to_string(denied);
    }
    tree.push_back(line);
  }
  return tree;
}

void Reload() {
  ObjectDBClearAllRights(nullptr);
  ObjectDBLoad(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  UserDBFuzzStart();
  static const std::set<RTS_HANDLE> registered = [] {
    GroupDBAddGroup(nullptr, "Service");
    GroupDBAddGroup(nullptr, "Watch");
    const std::vector<RTS_HANDLE> objects = Objects();
    return std::set<RTS_HANDLE>(objects.begin(), objects.end());
  }();
  FuzzDeviceWrite("NAND/" OBJECTDB_FILE, std::string(reinterpret_cast<const char*>(data), size));
  Reload();
  if (ObjectDBStore(nullptr) == ERR_OK) {
    Reload();
    const std::vector<std::string> tree = Tree();
    FUZZ_CHECK(ObjectDBStore(nullptr) == ERR_OK);
    Reload();
    FUZZ_CHECK(Tree() == tree);
  }
  for (RTS_HANDLE o : Objects())
    if (registered.count(o) == 0) ObjectDBRemoveObject(nullptr, o);
  ObjectDBClearAllRights(nullptr);
  return 0;
}
