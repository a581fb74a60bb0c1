// iecpack: packs an IEC application image into its download requests, boot
// project, CRC file and configuration lines.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "IecImage.h"
#include "IecPack.h"

namespace {

// Reads the command line into Options, then loads the image, packs it and writes the package, each
// step running only if the one before succeeded. Wrong usage ends with exit code 2 and the usage
// text, a failed step with 1 and its message on stderr. The output files take their name from the
// application in the image, not from the image's path.
constexpr const char* kUsage =
    "usage: iecpack <image> -o <directory> [--boot-index <n>] [--session-id <id>]\n"
    "               [--device-type <type>] [--device-id <id>] [--device-version <version>]\n"
    "               [--max-request-size <bytes>]\n"
    "Writes <name>.requests, <name>.app, <name>.crc and <name>.cfg of the application into <directory>.\n";

int Usage(const std::string& message) {
  std::fprintf(stderr, "iecpack: %s\n%s", message.c_str(), kUsage);
  return 2;
}

bool ParseU32(const char* text, uint32_t* value) {
  // A minus sign is refused here because strtoull would accept it and wrap the value. Null arrives
  // when an option is the last argument.
  if (text == nullptr || *text == '\0' || *text == '-') return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 takes the notation from the prefix: "0x1000" is 4096, "010" is octal 8.
  const unsigned long long parsed = std::strtoull(text, &end, 0);
  if (errno != 0 || *end != '\0' || parsed > 0xFFFFFFFFull) return false;
  *value = static_cast<uint32_t>(parsed);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string imagePath, directory;
  iecpack::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    uint32_t* number = nullptr;
    if (arg == "-o") {
      if (value == nullptr) return Usage("-o needs a directory");
      directory = value;
      ++i;
      continue;
    }
    if (arg == "--boot-index") number = &options.bootIndex;
    else if (arg == "--session-id") number = &options.sessionId;
    else if (arg == "--device-type") number = &options.deviceType;
    else if (arg == "--device-id") number = &options.deviceId;
    else if (arg == "--device-version") number = &options.deviceVersion;
    else if (arg == "--max-request-size") number = &options.maxRequestSize;
    else if (!arg.empty() && arg[0] == '-') return Usage("unknown option " + arg);
    else if (imagePath.empty()) {
      imagePath = arg;
      continue;
    } else {
      return Usage("more than one image given");
    }
    // Only the numeric options get here, so number is set; the image path and -o have already
    // continued the loop. The extra increment skips the value just read.
    if (!ParseU32(value, number)) return Usage(arg + " needs a number from 0 to 0xFFFFFFFF");
    ++i;
  }
  if (imagePath.empty()) return Usage("no image given");
  if (directory.empty()) return Usage("no output directory given (-o)");
  if (options.bootIndex == 0) return Usage("--boot-index counts from 1");

  iecimage::Image image;
  iecpack::Package package;
  std::string error;
  if (!iecimage::LoadImageFile(imagePath, &image, &error)) {
    std::fprintf(stderr, "iecpack: %s\n", error.c_str());
    return 1;
  }
  if (!iecpack::Pack(image, options, &package, &error)) {
    std::fprintf(stderr, "iecpack: %s: %s\n", imagePath.c_str(), error.c_str());
    return 1;
  }
  if (!iecpack::WritePackage(package, image.name, directory, &error)) {
    std::fprintf(stderr, "iecpack: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
