// Fuzz target of the path translation: any text as a file name from the
// runtime, IEC code or an online client, translated with configured file
// paths, IEC paths and placeholders (nested ones and one that refers to
// itself), the PlcLogic prefix and the confinements switched on.
//
// Input: a kind byte, an output size byte, then the name (up to the first
// zero byte). Every output lies in a heap block of exactly its size, so a
// write past it is caught. Beyond memory safety the target checks what the
// translation promises: an output that fits is terminated inside it, a
// refused name leaves it empty, a translation gives the same answer twice,
// and an online name with ".." or "%" is never allowed.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "FuzzDevice.h"
#include "SysFile.h"

namespace {

const char* const kConfig =
    "[SysFile]\n"
    "FilePath=/NAND/\n"
    "FilePath.1=/NAND/apps/, *.app\n"
    "FilePath.2=/sdc/logs, *.csv\n"
    "IecFilePath=/NAND/iec/\n"
    "IecFilePath.1=/NAND/iec/data, *.dat\n"
    "PlcLogicPrefix=1\n"
    "PlaceholderFilePath=/NAND/web/, $visu$\n"
    "PlaceholderFilePath.1=$visu$/sub/, $sub$\n"
    "PlaceholderFilePath.2=$loop$/x/, $loop$\n"
    "PlaceholderFilePath.3=/sdc/tmp/, $tmp$\n"
    "PlaceholderFilePath.3.Volatile=1\n"
    "ForceIecFilePath=1\n"
    "ForceOnlineFilePath=1\n"
    "DenyOnlineAccessCfgFile=1\n"
    "\n[CmpSettings]\nFileReference.0=Extra.cfg, Net\n";

using Translate = RTS_RESULT (*)(const char* name, RTS_UI32 kind, char* out, RTS_UI32 size);

RTS_RESULT GetPath(const char* name, RTS_UI32, char* out, RTS_UI32 size) { return SysFileGetPath(name, out, size); }

// One translation into an output of exactly `size` bytes, done twice.
void Check(Translate translate, const char* name, RTS_UI32 kind, RTS_UI32 size) {
  std::vector<char> first(size, 'x'), second(size, 'y');
  const RTS_RESULT result = translate(name, kind, first.data(), size);
  FUZZ_CHECK(translate(name, kind, second.data(), size) == result);
  if (size == 0) return;
  if (result == ERR_OK || result == ERR_BUFFERSIZE) {
    FUZZ_CHECK(memchr(first.data(), 0, size) != nullptr);
    FUZZ_CHECK(strcmp(first.data(), second.data()) == 0);
  }
  if (result == ERR_OPERATION_DENIED) FUZZ_CHECK(first[0] == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzRuntimeStart(kConfig);
  if (size < 2) return 0;
  const RTS_UI32 kind = data[0] % 4;
  const RTS_UI32 outSize = data[1] == 0 ? SYSFILE_PATH_SIZE : data[1];
  const std::string name(reinterpret_cast<const char*>(data + 2),
                         strnlen(reinterpret_cast<const char*>(data + 2), size - 2));
  const char* pszName = name.c_str();
  Check(SysFileExpandPath, pszName, kind, outSize);
  Check(SysFileGetPath2, pszName, kind, outSize);
  Check(SysFileGetIecFilePath, pszName, kind, outSize);
  Check(GetPath, pszName, kind, outSize);

  const RTS_RESULT online = SysFileIsOnlineAccessAllowed(pszName);
  FUZZ_CHECK(online == 0 || online == 1);
  // Up to the length of a path: the check reads a name only that far.
  const std::string checked = name.substr(0, SYSFILE_PATH_SIZE - 6);
  if (checked.find("..") != std::string::npos || checked.find('%') != std::string::npos) FUZZ_CHECK(online == 0);
  const RTS_RESULT dir = SysFileIsOnlineDirAccessAllowed(pszName);
  FUZZ_CHECK(dir == 0 || dir == 1);
  const RTS_RESULT access = SysFileIsAccessAllowed(pszName);
  FUZZ_CHECK(access == 0 || access == 1 || (name.empty() && access == ERR_PARAMETER));
  const RTS_RESULT hidden = SysFileIsHiddenName(pszName);
  FUZZ_CHECK(hidden == 0 || hidden == 1);

  std::vector<char> built(outSize);
  const RTS_RESULT result = SysFileBuildPath(built.data(), outSize, kind & 1 ? "sub" : nullptr, pszName, ".ext");
  if (result == ERR_OK || result == ERR_BUFFERSIZE) FUZZ_CHECK(memchr(built.data(), 0, outSize) != nullptr);
  return 0;
}
