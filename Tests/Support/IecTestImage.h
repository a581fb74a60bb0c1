// For tests that run real IEC code: an application image built by
// iec_application() loaded the way a download places it. Its areas are
// mapped at their link addresses, their contents copied, its external slots
// linked by name through the component manager (CMGetApi, so the runtime
// must be started), and its relocation routine called. Link the test with
// IecImage.
//
//   IecTestImage image;
//   ASSERT_TRUE(image.Load(IEC_FAULTS_IMAGE));
//   SysCpuCallIecFuncWithParams(image.Function("FaultsAdd"), &record, sizeof record);
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "CM.h"
#include "IecImage.h"
#include "iec_app.h"

class IecTestImage {
 public:
  IecTestImage() = default;
  IecTestImage(const IecTestImage&) = delete;
  IecTestImage& operator=(const IecTestImage&) = delete;
  ~IecTestImage() {
    for (const Mapping& m : mappings_) munmap(m.base, m.length);
  }

  testing::AssertionResult Load(const std::string& path) {
    std::string error;
    if (!iecimage::LoadImageFile(path, &image_, &error)) return testing::AssertionFailure() << error;
    void* bases[IEC_MAX_AREAS] = {};
    for (const iecimage::Area& area : image_.areas) {
      const size_t length = (area.size + 4095) & ~size_t{4095};
      void* want = reinterpret_cast<void*>(area.linkAddress);
      void* base = mmap(want, length, PROT_READ | PROT_WRITE | PROT_EXEC,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (base == MAP_FAILED) return testing::AssertionFailure() << "area " << area.index << ": " << strerror(errno);
      mappings_.push_back({base, length});
      if (base != want) return testing::AssertionFailure() << "area " << area.index << " not at its address";
      if (!area.content.empty()) memcpy(base, area.content.data(), area.content.size());
      if (area.index < IEC_MAX_AREAS) bases[area.index] = base;
    }
    for (const iecimage::External& external : image_.externals) {
      RTS_VOID_FCTPTR function = nullptr;
      RTS_UI32 signature = external.signature, version = external.version;
      if (CMGetApi(external.name.c_str(), &function, CM_IMPORT_EXTERNAL_LIB_FUNCTION, &signature, &version) != ERR_OK)
        return testing::AssertionFailure() << "the runtime offers no " << external.name;
      memcpy(reinterpret_cast<void*>(external.slotAddress), &function, sizeof function);
    }
    for (const iecimage::Entry& entry : image_.entries) {
      if (entry.tag != IEC_ENTRY_TAG_RELOCATE) continue;
      IEC_FUNCTION relocate = nullptr;
      memcpy(&relocate, reinterpret_cast<const void*>(entry.address), sizeof relocate);
      IEC_RELOCATE_PARAMS params{bases, IEC_RELOCATE_VERSION, bases, 0};
      relocate(&params);
    }
    return testing::AssertionSuccess();
  }

  // Where a symbol of the image lies (the areas lie at their link addresses).
  void* Address(const char* pszSymbol) const {
    const iecimage::Symbol* symbol = image_.FindSymbol(pszSymbol);
    EXPECT_NE(symbol, nullptr) << pszSymbol;
    return symbol ? reinterpret_cast<void*>(symbol->value) : nullptr;
  }
  RTS_VOID_FCTPTR Function(const char* pszSymbol) const {
    return reinterpret_cast<RTS_VOID_FCTPTR>(Address(pszSymbol));
  }
  // The area that holds the code.
  const iecimage::Area& CodeArea() const {
    for (const iecimage::Area& area : image_.areas)
      if (area.type & IEC_AREA_TYPE_CODE) return area;
    return image_.areas.at(0);
  }

 private:
  struct Mapping {
    void* base;
    size_t length;
  };
  iecimage::Image image_;
  std::vector<Mapping> mappings_;
};
