// An IEC application image as iecpack downloads it: its areas with their
// contents, the externals to link, the entry locations, the tasks and the
// application information, read from the ELF file that iec_application()
// links and from its metadata section.
//
// Reading checks everything a download relies on and refuses the rest with a
// message: files that are no x86-64 image of iec_application(), tables that
// point outside the file, metadata that contradicts itself, areas that do not
// lie below 4 GiB, code outside the areas, and every relocation other than
// R_X86_64_RELATIVE (an image reaches the runtime only through its external
// slots).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace iecimage {

struct Area {
  uint32_t index = 0;
  uint32_t type = 0;  // IEC_AREA_TYPE_*
  uint64_t linkAddress = 0;
  uint64_t size = 0;  // the area's size in the layout
  // What the download copies into the area: the initialised bytes from the
  // area start, relocated words holding their link-time values. Empty for a
  // retain area, whose contents the runtime keeps.
  std::vector<uint8_t> content;
  bool retain() const;
};

struct External {
  std::string name;   // the runtime function to link
  uint32_t kind = 0;  // IEC_EXTERNAL_*
  uint32_t signature = 0;
  uint32_t version = 0;
  uint64_t slotAddress = 0;  // link address of the slot
};

struct Entry {
  uint32_t tag = 0;      // IEC_ENTRY_TAG_*
  uint64_t address = 0;  // link address of the slot (or the version place)
};

struct Task {
  std::string symbol;
  uint64_t address = 0;  // link address of its IEC_TASK_DESC
};

struct Info {
  uint32_t tag = 0;
  bool number = false;
  std::string text;
  uint32_t value = 0;
};

struct Symbol {
  std::string name;
  uint64_t value = 0;
  uint64_t size = 0;
};

struct Relocation {
  uint64_t place = 0;  // link address of the word
  uint64_t value = 0;  // link address it refers to
};

struct Image {
  std::string name;
  std::vector<Area> areas;  // ascending index
  std::vector<External> externals;
  std::vector<Entry> entries;  // ascending tag
  std::vector<Task> tasks;
  std::vector<Info> info;               // ascending tag
  std::vector<Symbol> symbols;          // defined symbols with an address
  std::vector<Relocation> relocations;  // ascending place

  // The area holding [address, address + size), or null.
  const Area* AreaOf(uint64_t address, uint64_t size = 1) const;
  const Symbol* FindSymbol(std::string_view name) const;
  // The download content at a link address (false outside it).
  bool Read(uint64_t address, void* out, size_t size) const;
};

// Reads an image from its file bytes. False with a message naming the fault.
bool LoadImage(std::span<const uint8_t> file, Image* image, std::string* error);
bool LoadImageFile(const std::string& path, Image* image, std::string* error);

}  // namespace iecimage
