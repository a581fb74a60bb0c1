// Fuzz target of the older user file's reader, the unit reader that the
// conversion and the rights file share, with its attribute search: the
// input is the file. Checks that every unit fits the reader's buffer, that
// attribute values lie inside their unit and that reading ends.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "CmpUserDBFileFormat.h"

#define FUZZ_CHECK(condition)  \
  do {                         \
    if (!(condition)) abort(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (RTS_UI32 capacity : {USERDB_UNIT_CAPACITY, 511u}) {
    UserDBSource source(data, size);
    std::string unit, value;
    size_t units = 0;
    while (UserDBReadUnit(source, capacity, &unit) == ERR_OK) {
      FUZZ_CHECK(unit.size() <= capacity);
      FUZZ_CHECK(++units <= size);
      if (!UserDBUnitHas(unit, "<user") && !UserDBUnitHas(unit, "<group") && !UserDBUnitHas(unit, "<object")) continue;
      for (const char* name : {"name", "password", "passwordstring", "property", "rights", "deniedrights"}) {
        if (!UserDBUnitAttribute(unit, name, &value)) continue;
        FUZZ_CHECK(unit.find(value) != std::string::npos);
        RTS_UI32 number = 0;
        UserDBReadHexNumber(value, &number);
        UserDBReadInteger(value, &number);
        RTS_UI8 bytes[16];
        FUZZ_CHECK(UserDBReadHexBytes(value, bytes, sizeof bytes) <= sizeof bytes);
      }
    }
  }
  return 0;
}
