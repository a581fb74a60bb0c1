// Fuzz target of the image reader of iecpack: any file is refused with a
// message or read into areas that hold what their segments and relocations
// say, never read beyond the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "IecImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  iecimage::Image image;
  std::string error;
  if (!iecimage::LoadImage(std::span<const uint8_t>(data, size), &image, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  for (const iecimage::Area& area : image.areas) {
    if (area.content.size() > area.size) std::abort();
  }
  for (const iecimage::Relocation& r : image.relocations) {
    uint64_t value = 0;
    if (!image.Read(r.place, &value, sizeof value) || value != r.value) std::abort();
  }
  return 0;
}
