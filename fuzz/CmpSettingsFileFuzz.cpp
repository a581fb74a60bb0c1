// Fuzz target of the configuration-file reader and writer: any text as the
// configuration file, and a setting written into it.
//
// Input: the file's text, then, separated by NUL bytes, the section, key and
// value written, and the section and key of a neighbour. The target loads
// the file, reads the neighbour, writes the value, and checks what the
// settings promise: a write that succeeds reads back what was written, in
// memory and from storage after the file was loaded again; a write that is
// refused leaves the file as it was; the neighbour reads as before (unless
// it names the written key); and the file always loads again.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "CMPComponent.h"
#include "CmpSettings.h"
#include "FuzzDevice.h"

namespace {

constexpr const char* kFile = "/NAND/f.cfg";
constexpr const char* kHostFile = "NAND/f.cfg";
constexpr size_t kMaxText = 8192;
constexpr size_t kMaxField = 300;

// The settings' own stage work: CH_EXIT_SYSTEM frees every file record.
void CloseSettings() {
  CMP_INIT_RECORD r{};
  CmpSettingsEntry(&r);
  r.pfHookFunction(CH_EXIT_SYSTEM, 0, 0);
}

struct Read {
  RTS_RESULT result;
  std::string value;
  bool operator==(const Read& o) const { return result == o.result && value == o.value; }
};

Read Get(const std::string& section, const std::string& key) {
  char value[1024];
  RTS_I32 size = sizeof value;
  const RTS_RESULT result = SettgGetStringValue(section.c_str(), key.c_str(), value, &size, "", 0);
  return {result, result == ERR_OK || result == ERR_BUFFERSIZE ? std::string(value) : std::string()};
}

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The same setting for the settings: sections and keys compare ignoring
// ASCII case, a key's leading blanks are not part of it, and blanks between
// a key and its '=' are passed over.
bool SameSetting(std::string_view section, std::string_view key, std::string_view section2, std::string_view key2) {
  return EqualIgnoringCase(section, section2) && EqualIgnoringCase(TrimBlanks(key), TrimBlanks(key2));
}

// A name the settings would write: the neighbour is one of these, so that
// it is a setting of its own and not a piece of text around the written one.
bool IsSettingName(std::string_view name, bool section) {
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '[' || c == ']' ||
        (!section && (c == '=' || c == ';')))
      return false;
  return !TrimBlanks(name).empty() && name.front() != ';';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzDeviceDir();
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0 && fields.size() < 6) fields.emplace_back();
    else fields.back().push_back(static_cast<char>(data[i]));
  }
  fields.resize(6);
  const std::string& text = fields[0];
  const std::string &section = fields[1], &key = fields[2], &value = fields[3];
  const std::string &section2 = fields[4], &key2 = fields[5];
  if (text.size() > kMaxText) return 0;
  for (size_t i = 1; i < fields.size(); i++)
    if (fields[i].size() > kMaxField) return 0;

  CloseSettings();
  std::error_code ec;
  std::filesystem::remove_all(FuzzDeviceDir() + "/NAND", ec);
  FuzzDeviceWrite(kHostFile, text);
  if (SettgOpenDatabase(kFile) != ERR_OK) return 0;  // no readable text: nothing to write into
  const Read before = Get(section2, key2);
  const Read old = Get(section, key);
  const RTS_RESULT written =
      SettgSetStringValue(section.c_str(), key.c_str(), value.c_str(), static_cast<RTS_I32>(value.size()));
  // The settings' own section routes sections to files: a write there may
  // move the neighbour on purpose. An old value with a '[' in it ended its
  // section early (or stood for a header): replacing it shows what it hid.
  const bool neighbour = IsSettingName(section2, true) && IsSettingName(key2, false) &&
                         !SameSetting(section, key, section2, key2) && !EqualIgnoringCase(section, "CmpSettings") &&
                         old.value.find('[') == std::string::npos;
  if (written == ERR_OK) {
    // An empty value for an absent key is not written: the key stays absent.
    const Read expected{ERR_OK, value};
    const Read now = Get(section, key);
    FUZZ_CHECK(now == expected || (value.empty() && now.result == ERR_FAILED));
    CloseSettings();
    FUZZ_CHECK(SettgOpenDatabase(kFile) == ERR_OK);
    FUZZ_CHECK(Get(section, key) == now);
    if (neighbour) FUZZ_CHECK(Get(section2, key2) == before);
  } else if (written == ERR_UNAVAILABLE || written == ERR_PARAMETER) {
    FUZZ_CHECK(FuzzDeviceRead(kHostFile) == text);
    if (neighbour) FUZZ_CHECK(Get(section2, key2) == before);
  }
  return 0;
}
