// Reading an IEC application image (ELF64, x86-64) and its metadata.
#include "IecImage.h"

#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "iec_app.h"

namespace iecimage {

namespace {

std::string Hex(uint64_t value) {
  // Sixteen hex digits, the prefix and the terminator take 19 bytes, so the largest 64-bit value
  // fits the buffer.
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
  return buffer;
}

// A fixed-size text field that need not be NUL-terminated.
std::string FixedText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Types outside this list give nullptr, which RelocationText turns into a number: type 9 reads
// "relocation type 9". The names serve error messages; whether a relocation is accepted does not
// depend on them.
const char* RelocationName(uint32_t type) {
  switch (type) {
    case R_X86_64_NONE:
      return "R_X86_64_NONE";
    case R_X86_64_64:
      return "R_X86_64_64";
    case R_X86_64_PC32:
      return "R_X86_64_PC32";
    case R_X86_64_GOT32:
      return "R_X86_64_GOT32";
    case R_X86_64_PLT32:
      return "R_X86_64_PLT32";
    case R_X86_64_COPY:
      return "R_X86_64_COPY";
    case R_X86_64_GLOB_DAT:
      return "R_X86_64_GLOB_DAT";
    case R_X86_64_JUMP_SLOT:
      return "R_X86_64_JUMP_SLOT";
    case R_X86_64_RELATIVE:
      return "R_X86_64_RELATIVE";
    case R_X86_64_32:
      return "R_X86_64_32";
    case R_X86_64_32S:
      return "R_X86_64_32S";
    case R_X86_64_DTPMOD64:
      return "R_X86_64_DTPMOD64";
    case R_X86_64_DTPOFF64:
      return "R_X86_64_DTPOFF64";
    case R_X86_64_TPOFF64:
      return "R_X86_64_TPOFF64";
    case R_X86_64_PC64:
      return "R_X86_64_PC64";
    case R_X86_64_IRELATIVE:
      return "R_X86_64_IRELATIVE";
    default:
      return nullptr;
  }
}

std::string RelocationText(uint32_t type) {
  const char* name = RelocationName(type);
  return name ? std::string(name) : "relocation type " + std::to_string(type);
}

// A view over the file's bytes that it does not own, so the bytes must outlive the reader. Offsets
// and sizes come from the file itself and have to pass InFile, directly or through Get, before the
// bytes are touched.
class ElfReader {
 public:
  explicit ElfReader(std::span<const uint8_t> file) : file_(file) {}

  // Comparing size with the remaining bytes avoids the sum offset + size, which could wrap for
  // large values from the file. In a 100-byte file, offset 96 with size 8 fails because 8 > 4,
  // while offset 100 with size 0 passes.
  bool InFile(uint64_t offset, uint64_t size) const { return offset <= file_.size() && size <= file_.size() - offset; }

  template <class T>
  bool Get(uint64_t offset, T* out) const {
    if (!InFile(offset, sizeof(T))) return false;
    // The copy allows any alignment of offset in the file. When the range does not fit, out keeps
    // its former contents.
    std::memcpy(out, file_.data() + offset, sizeof(T));
    return true;
  }

  // A NUL-terminated string at offset inside a string table section.
  bool String(const Elf64_Shdr& table, uint64_t offset, std::string* out) const {
    // Only the position inside the table is tested here; that the table itself lies in the file
    // was established by Sections. The type test matters for that too, because Sections exempts
    // SHT_NOBITS sections from its file check.
    if (table.sh_type != SHT_STRTAB || offset >= table.sh_size) return false;
    const char* start = reinterpret_cast<const char*>(file_.data() + table.sh_offset + offset);
    const size_t limit = table.sh_size - offset;
    const size_t length = strnlen(start, limit);
    // Reaching the limit means that no NUL came before the end of the section. With sh_size 10 and
    // offset 7, three bytes remain, so a string of at most two characters can be returned.
    if (length == limit) return false;
    out->assign(start, length);
    return true;
  }

  // Does no range check of its own: Segments passes offsets of pieces whose whole file range
  // InFile has already accepted.
  const uint8_t* At(uint64_t offset) const { return file_.data() + offset; }

 private:
  std::span<const uint8_t> file_;
};

// Fills an Image from one file in a chain of steps that share the header, the section table and
// the image under construction. A step that fails leaves its message in error_, and the image may
// then be half filled; LoadImage clears it.
class Loader {
 public:
  Loader(std::span<const uint8_t> file, Image* image) : elf_(file), image_(image) {}

  bool Load() {
    // The order is needed, and the first failure ends the chain. Metadata finds its section by the
    // names from Sections and supplies the areas that Relocations and Segments look addresses up
    // in. Segments writes the relocated values into the contents, and the last three steps need
    // the symbols and the sorted relocations; Tasks also reads the finished contents.
    return Header() && Sections() && Metadata() && Symbols() && Relocations() && Dynamic() && Segments() &&
           Externals() && Entries() && Tasks();
  }
  const std::string& error() const { return error_; }

 private:
  // Returns false so that a check can report and leave its step in one statement.
  bool Fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  bool Header() {
    if (!elf_.Get(0, &header_)) return Fail("not an ELF file (too short)");
    if (std::memcmp(header_.e_ident, ELFMAG, SELFMAG) != 0) return Fail("not an ELF file");
    if (header_.e_ident[EI_CLASS] != ELFCLASS64 || header_.e_ident[EI_DATA] != ELFDATA2LSB)
      return Fail("not a 64-bit little-endian ELF file");
    if (header_.e_machine != EM_X86_64) return Fail("not an x86-64 image");
    if (header_.e_type != ET_EXEC && header_.e_type != ET_DYN) return Fail("not a linked image (an object file?)");
    // Sections steps through the table by sizeof(Elf64_Shdr), so an entry size that differs would
    // misplace every header after the first.
    if (header_.e_shentsize != sizeof(Elf64_Shdr) || header_.e_shnum == 0) return Fail("no section headers");
    if (!elf_.InFile(header_.e_shoff, uint64_t{header_.e_shnum} * sizeof(Elf64_Shdr)))
      return Fail("section headers outside the file");
    // An image without program headers passes here. With headers present, their entry size and
    // whole range are settled now, so that Segments can read them without testing each result.
    if (header_.e_phnum != 0 && (header_.e_phentsize != sizeof(Elf64_Phdr) ||
                                 !elf_.InFile(header_.e_phoff, uint64_t{header_.e_phnum} * sizeof(Elf64_Phdr))))
      return Fail("program headers outside the file");
    return true;
  }

  bool Sections() {
    sections_.resize(header_.e_shnum);
    for (size_t i = 0; i < sections_.size(); ++i) {
      // The result needs no test: Header has confirmed that the whole table lies in the file.
      elf_.Get(header_.e_shoff + i * sizeof(Elf64_Shdr), &sections_[i]);
      const Elf64_Shdr& s = sections_[i];
      // SHT_NOBITS sections such as .bss take no bytes in the file, so their offset and size say
      // nothing about it. For the other sections this check is what lets later steps read the
      // section's range directly.
      if (s.sh_type != SHT_NOBITS && s.sh_type != SHT_NULL && !elf_.InFile(s.sh_offset, s.sh_size))
        return Fail("section " + std::to_string(i) + " lies outside the file");
    }
    if (header_.e_shstrndx >= sections_.size() || sections_[header_.e_shstrndx].sh_type != SHT_STRTAB)
      return Fail("no section name table");
    names_.resize(sections_.size());
    // Entry 0 is the reserved null section, so its name stays empty and the searches by name also
    // start at 1.
    for (size_t i = 1; i < sections_.size(); ++i) {
      if (!elf_.String(sections_[header_.e_shstrndx], sections_[i].sh_name, &names_[i]))
        return Fail("section " + std::to_string(i) + " has a name outside the section name table");
    }
    return true;
  }

  const Elf64_Shdr* FindSection(std::string_view name) const {
    // The first section of that name wins. The returned pointer stays valid because sections_ is
    // not resized after Sections.
    for (size_t i = 1; i < sections_.size(); ++i)
      if (names_[i] == name) return &sections_[i];
    return nullptr;
  }

  bool Metadata() {
    const Elf64_Shdr* meta = FindSection(".iec_meta");
    if (meta == nullptr || meta->sh_type == SHT_NOBITS)
      return Fail("no metadata section .iec_meta: link the application with iec_application()");
    // A whole number of 224-byte records means the loop below cannot read a partial one: 672 bytes
    // give three records. An empty section passes here and fails later, when no record has named
    // the application.
    if (meta->sh_size % sizeof(IEC_META_RECORD) != 0)
      return Fail("metadata section .iec_meta is not a whole number of records");
    bool application = false;
    std::map<uint32_t, bool> entryTags;
    for (uint64_t pos = 0; pos < meta->sh_size; pos += sizeof(IEC_META_RECORD)) {
      IEC_META_RECORD record;
      elf_.Get(meta->sh_offset + pos, &record);
      const std::string symbol = FixedText(record.szSymbol, sizeof record.szSymbol);
      const std::string text = FixedText(record.szText, sizeof record.szText);
      switch (record.ulKind) {
        case IEC_META_APPLICATION:
          if (application) return Fail("metadata names the application twice");
          // The version is compared for equality, so a change of the record format needs both
          // sides, the image's metadata and this reader, to be built with the same
          // IEC_META_FORMAT_VERSION.
          if (record.ulVersion != IEC_META_FORMAT_VERSION)
            return Fail("metadata format " + std::to_string(record.ulVersion) + " is not the format " +
                        std::to_string(IEC_META_FORMAT_VERSION) + " of this iecpack");
          if (text.empty() || text.size() > 60)
            return Fail("the application name is empty or longer than 60 characters");
          application = true;
          image_->name = text;
          break;
        case IEC_META_AREA: {
          Area area;
          area.index = record.ulIndex;
          area.type = record.ulValue;
          area.linkAddress = record.ullAddress;
          area.size = record.ullSize;
          if (!AddArea(std::move(area))) return false;
          break;
        }
        case IEC_META_EXTERNAL:
          if (record.ulIndex != IEC_EXTERNAL_FUNCTION && record.ulIndex != IEC_EXTERNAL_SYSTEM_APPLICATION)
            return Fail("external " + text + " has an unknown kind");
          if (text.empty() || symbol.empty()) return Fail("an external has no name or no slot");
          // The slot address stays 0 until Externals resolves it. The symbol name goes into
          // externalSlots_ at the same index, so the two pushes must stay together.
          image_->externals.push_back({text, record.ulIndex, record.ulValue, record.ulVersion, 0});
          externalSlots_.push_back(symbol);
          break;
        case IEC_META_ENTRY:
          if (record.ulIndex < IEC_ENTRY_TAG_CODE_INIT || record.ulIndex > IEC_ENTRY_TAG_RUNTIME_VERSION)
            return Fail("entry " + symbol + " has an unknown kind");
          // Looking up a tag for the first time inserts false, so an entry kind passes once and
          // fails the second time.
          if (entryTags[record.ulIndex]) return Fail("entry " + symbol + " is declared twice");
          entryTags[record.ulIndex] = true;
          image_->entries.push_back({record.ulIndex, 0});
          entrySlots_.push_back(symbol);
          break;
        case IEC_META_TASK:
          if (symbol.empty()) return Fail("a task has no description");
          image_->tasks.push_back({symbol, 0});
          break;
        case IEC_META_INFO: {
          const bool number = record.ulVersion == 1;
          const uint32_t tag = record.ulIndex;
          // Tag 3 takes a number and the listed tags take text. A number record with tag 1 is
          // refused, and so is a text record with tag 3 or 7.
          const bool textTag = tag == 1 || tag == 2 || tag == 4 || tag == 5 || tag == 6 || tag == 8;
          if (number ? tag != 3 : !textTag)
            return Fail("application information tag " + std::to_string(tag) + " does not hold a " +
                        (number ? "number" : "text"));
          for (const Info& info : image_->info)
            if (info.tag == tag) return Fail("application information tag " + std::to_string(tag) + " is given twice");
          image_->info.push_back({tag, number, text, record.ulValue});
          break;
        }
        default:
          return Fail("metadata record of unknown kind " + std::to_string(record.ulKind));
      }
    }
    // Records may come in any order, so what the image must contain can be judged only after the
    // last one.
    if (!application) return Fail("metadata does not name the application");
    if (image_->areas.empty()) return Fail("metadata describes no area");
    if (std::none_of(image_->areas.begin(), image_->areas.end(),
                     [](const Area& a) { return (a.type & IEC_AREA_TYPE_CODE) != 0; }))
      return Fail("metadata describes no code area");
    // IEC_ENTRY(RELOCATE, ...) in iec_app.c leaves this record; without the routine, nothing in
    // the image would move its words to the areas' bases.
    if (!entryTags[IEC_ENTRY_TAG_RELOCATE]) return Fail("the image has no relocation entry: link iec_app.c");
    std::sort(image_->info.begin(), image_->info.end(), [](const Info& a, const Info& b) { return a.tag < b.tag; });
    return true;
  }

  bool AddArea(Area area) {
    const std::string what = "area " + std::to_string(area.index);
    if (area.index >= IEC_MAX_AREAS) return Fail(what + ": index outside 0.." + std::to_string(IEC_MAX_AREAS - 1));
    if (area.size == 0 || area.size > 0xFFFFFFFFu) return Fail(what + ": size 0 or above 32 bits");
    // Wrap-around has to be excluded before the 4 GiB test: link address 0xFFFFFFFFFFFFF000 with
    // size 0x2000 sums to 0x1000 and would otherwise pass as a low area. An area may end exactly
    // at 4 GiB.
    if (area.linkAddress + area.size < area.linkAddress) return Fail(what + ": ends beyond the address space");
    // Downloads, boot projects and the online services carry area addresses
    // in 32 bits, as the controller has them.
    if (area.linkAddress + area.size > 0x100000000ull) return Fail(what + ": does not lie below 4 GiB");
    if ((area.type & (IEC_AREA_TYPE_CODE | IEC_AREA_TYPE_RETAIN)) == (IEC_AREA_TYPE_CODE | IEC_AREA_TYPE_RETAIN))
      return Fail(what + ": both code and retain");
    if (area.type > 0xFFFF) return Fail(what + ": type above 16 bits");
    for (const Area& other : image_->areas) {
      if (other.index == area.index) return Fail(what + " is described twice");
      // Both ranges exclude their end, so an area at 0x1000 of size 0x1000 and one at 0x2000 may
      // touch. Because areas are disjoint, AreaOf has at most one match for an address.
      if (area.linkAddress < other.linkAddress + other.size && other.linkAddress < area.linkAddress + area.size)
        return Fail(what + " overlaps area " + std::to_string(other.index));
    }
    image_->areas.push_back(std::move(area));
    // Adding and sorting move the elements, so pointers to areas may be taken only once Metadata
    // is done. The later steps rely on this when they compare the addresses of areas.
    std::sort(image_->areas.begin(), image_->areas.end(),
              [](const Area& a, const Area& b) { return a.index < b.index; });
    return true;
  }

  bool Symbols() {
    const Elf64_Shdr* table = nullptr;
    // There is no break, so the last symbol table would win if there were several.
    for (const Elf64_Shdr& s : sections_)
      if (s.sh_type == SHT_SYMTAB) table = &s;
    if (table == nullptr) return Fail("no symbol table (was the image stripped?)");
    if (table->sh_entsize != sizeof(Elf64_Sym) || table->sh_size % sizeof(Elf64_Sym) != 0 ||
        table->sh_link >= sections_.size())
      return Fail("malformed symbol table");
    const Elf64_Shdr& strings = sections_[table->sh_link];
    for (uint64_t pos = 0; pos < table->sh_size; pos += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      elf_.Get(table->sh_offset + pos, &symbol);
      // Undefined symbols have no place in the image, and the value of an absolute symbol is not
      // an address in it. Leaving them out makes a slot that names one fail as missing.
      if (symbol.st_name == 0 || symbol.st_shndx == SHN_UNDEF || symbol.st_shndx == SHN_ABS) continue;
      const unsigned type = ELF64_ST_TYPE(symbol.st_info);
      // Leaves out section, file and thread-local symbols, among others; labels without a type are
      // kept.
      if (type != STT_OBJECT && type != STT_FUNC && type != STT_NOTYPE) continue;
      std::string name;
      if (!elf_.String(strings, symbol.st_name, &name)) return Fail("a symbol name lies outside its string table");
      image_->symbols.push_back({std::move(name), symbol.st_value, symbol.st_size});
    }
    return true;
  }

  bool Dynamic() {
    for (const Elf64_Shdr& s : sections_) {
      if (s.sh_type != SHT_DYNAMIC) continue;
      if (s.sh_entsize != sizeof(Elf64_Dyn) || s.sh_link >= sections_.size()) return Fail("malformed dynamic section");
      for (uint64_t pos = 0; pos + sizeof(Elf64_Dyn) <= s.sh_size; pos += sizeof(Elf64_Dyn)) {
        Elf64_Dyn dyn;
        elf_.Get(s.sh_offset + pos, &dyn);
        // DT_NULL ends the table, and entries after it are padding.
        if (dyn.d_tag == DT_NULL) break;
        if (dyn.d_tag == DT_NEEDED) {
          std::string library;
          // An unreadable library name must not hide the real reason for refusing the image, so a
          // placeholder takes its place in the message.
          if (!elf_.String(sections_[s.sh_link], dyn.d_un.d_val, &library)) library = "?";
          return Fail("the image needs the shared library " + library +
                      ": an application links nothing but itself; call runtime functions through IEC_EXTERNAL slots");
        }
      }
    }
    return true;
  }

  bool Relocations() {
    for (size_t i = 1; i < sections_.size(); ++i) {
      const Elf64_Shdr& s = sections_[i];
      // Relocation sections without SHF_ALLOC are not part of the loaded image, so the relocation
      // routine does not meet them.
      if ((s.sh_type != SHT_RELA && s.sh_type != SHT_REL) || !(s.sh_flags & SHF_ALLOC)) continue;
      // REL entries carry no addend, while both the code below and the routine in iec_app.c take
      // the target from the addend.
      if (s.sh_type == SHT_REL) return Fail("section " + names_[i] + " holds REL relocations; only RELA is loaded");
      if (s.sh_entsize != sizeof(Elf64_Rela) || s.sh_size % sizeof(Elf64_Rela) != 0)
        return Fail("malformed relocation section " + names_[i]);
      for (uint64_t pos = 0; pos < s.sh_size; pos += sizeof(Elf64_Rela)) {
        Elf64_Rela rela;
        elf_.Get(s.sh_offset + pos, &rela);
        const uint32_t type = ELF64_R_TYPE(rela.r_info);
        // The relocation routine in iec_app.c skips other types without a report, so one accepted
        // here would leave its word unrelocated on the controller.
        if (type != R_X86_64_RELATIVE) {
          return Fail(RelocationText(type) + " against " + SymbolOf(s, ELF64_R_SYM(rela.r_info)) + " at " +
                      Hex(rela.r_offset) +
                      ": an image may hold R_X86_64_RELATIVE relocations only; call runtime functions "
                      "through IEC_EXTERNAL slots and link no library");
        }
        const uint64_t value = static_cast<uint64_t>(rela.r_addend);
        // All eight bytes of the word must fall into one area, because each area gets its own
        // base.
        const Area* place = image_->AreaOf(rela.r_offset, 8);
        if (place == nullptr) return Fail("a relocated word at " + Hex(rela.r_offset) + " lies outside the areas");
        if (place->retain()) return Fail("a relocated word at " + Hex(rela.r_offset) + " lies in a retain area");
        // The target decides which base the routine applies, so it must belong to an area. An
        // address just past the end of an area does not count, unless another area starts there.
        if (image_->AreaOf(value) == nullptr)
          return Fail("the relocated word at " + Hex(rela.r_offset) + " refers to " + Hex(value) +
                      ", outside the areas");
        image_->relocations.push_back({rela.r_offset, value});
      }
    }
    std::sort(image_->relocations.begin(), image_->relocations.end(),
              [](const Relocation& a, const Relocation& b) { return a.place < b.place; });
    // Once sorted by place, comparing neighbours is enough. Words at 0x1000 and 0x1004 overlap
    // because 0x1004 < 0x1008; two entries for the same place are caught as well, and 0x1008
    // passes.
    for (size_t i = 1; i < image_->relocations.size(); ++i)
      if (image_->relocations[i].place < image_->relocations[i - 1].place + 8)
        return Fail("relocated words overlap at " + Hex(image_->relocations[i].place));
    return true;
  }

  // The name of a dynamic relocation's symbol, for messages.
  std::string SymbolOf(const Elf64_Shdr& relocations, uint64_t index) {
    // Index 0 is the reserved undefined symbol. The other failures in this function fall back to
    // the index, so that a damaged symbol table does not replace the relocation error being
    // reported.
    if (index == 0 || relocations.sh_link >= sections_.size()) return "no symbol";
    const Elf64_Shdr& table = sections_[relocations.sh_link];
    Elf64_Sym symbol;
    if (table.sh_entsize != sizeof(Elf64_Sym) || index >= table.sh_size / sizeof(Elf64_Sym) ||
        table.sh_link >= sections_.size() || !elf_.Get(table.sh_offset + index * sizeof(Elf64_Sym), &symbol))
      return "symbol " + std::to_string(index);
    std::string name;
    if (!elf_.String(sections_[table.sh_link], symbol.st_name, &name)) return "symbol " + std::to_string(index);
    return "'" + name + "'";
  }

  bool Segments() {
    // The part of a loaded segment that has bytes in the file; the zeroed remainder of the segment
    // gets no piece.
    struct Piece {
      uint64_t address, offset, size;
    };
    std::vector<Piece> pieces;
    for (size_t i = 0; i < header_.e_phnum; ++i) {
      Elf64_Phdr ph;
      elf_.Get(header_.e_phoff + i * sizeof(Elf64_Phdr), &ph);
      if (ph.p_type == PT_INTERP) return Fail("the image asks for a dynamic loader");
      if (ph.p_type == PT_TLS) return Fail("the image uses thread-local variables, which no IEC task has");
      if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
      if (ph.p_filesz > ph.p_memsz || !elf_.InFile(ph.p_offset, ph.p_filesz))
        return Fail("a loaded segment lies outside the file");
      // The full memory size counts, including the zeroed tail. Areas are placed independently of
      // each other, so a segment across two of them could be torn apart.
      const Area* area = image_->AreaOf(ph.p_vaddr, ph.p_memsz);
      if (area == nullptr)
        return Fail("the segment at " + Hex(ph.p_vaddr) + " (" + std::to_string(ph.p_memsz) +
                    " bytes) does not lie inside one area");
      if (area->retain() && ph.p_filesz != 0)
        return Fail("the retain area " + std::to_string(area->index) +
                    " holds initialised data; retain variables are initialised by GlobalInit");
      if (ph.p_filesz != 0) pieces.push_back({ph.p_vaddr, ph.p_offset, ph.p_filesz});
    }
    // A relocated word lies in the image's initialised data, so that an
    // area's content never outgrows the bytes the file holds for it.
    for (const Relocation& r : image_->relocations) {
      const bool inData = std::any_of(pieces.begin(), pieces.end(), [&](const Piece& p) {
        // With a piece at 0x1000 of 0x20 bytes, a word at 0x1018 leaves exactly 8 bytes and
        // passes, while one at 0x101C leaves 4 and fails. The second test keeps the subtraction in
        // the third from wrapping.
        return r.place >= p.address && r.place - p.address <= p.size && p.size - (r.place - p.address) >= 8;
      });
      if (!inData) return Fail("the relocation at " + Hex(r.place) + " lies outside the image's initialised data");
    }
    for (Area& area : image_->areas) {
      if (area.retain()) continue;
      // The content ends with the last byte the file supplies. In an area linked at 0x2000, a
      // piece at 0x2100 of 0x80 bytes gives end 0x180, whatever the size of the area.
      uint64_t end = 0;
      for (const Piece& p : pieces)
        if (image_->AreaOf(p.address) == &area) end = std::max(end, p.address + p.size - area.linkAddress);
      for (const Relocation& r : image_->relocations)
        if (image_->AreaOf(r.place) == &area) end = std::max(end, r.place + 8 - area.linkAddress);
      // Gaps before and between the pieces become zeros. An area without pieces gets empty
      // content, which Read treats as zeroed memory.
      area.content.assign(end, 0);
      for (const Piece& p : pieces)
        if (image_->AreaOf(p.address) == &area)
          std::memcpy(area.content.data() + (p.address - area.linkAddress), elf_.At(p.offset), p.size);
      // This must follow the copying of the pieces, which would overwrite the values. With RELA
      // the target stands in the addend and the word in the file need not hold it, so the content
      // gets the link address here.
      for (const Relocation& r : image_->relocations)
        if (image_->AreaOf(r.place) == &area)
          std::memcpy(area.content.data() + (r.place - area.linkAddress), &r.value, 8);
    }
    return true;
  }

  // The address of a slot symbol: defined, 8 bytes, in a downloaded area.
  bool Slot(const std::string& symbolName, const std::string& what, uint64_t* address) {
    const Symbol* symbol = image_->FindSymbol(symbolName);
    if (symbol == nullptr) return Fail(what + ": no symbol " + symbolName + " in the image");
    const Area* area = image_->AreaOf(symbol->value, 8);
    // Size 0 is accepted because a symbol may carry no size, as labels from assembler code often
    // do; the area lookup has already made sure that eight bytes are there.
    if (area == nullptr || area->retain() || (symbol->size != 0 && symbol->size != 8))
      return Fail(what + ": " + symbolName + " is no 8-byte word in a downloaded area");
    *address = symbol->value;
    return true;
  }

  // The link address a relocated word at place refers to, or 0.
  uint64_t RelocatedValue(uint64_t place) const {
    // The binary search depends on Relocations having sorted by place. Only an exact match counts:
    // an address in the middle of a relocated word gives 0.
    auto it = std::lower_bound(image_->relocations.begin(), image_->relocations.end(), place,
                               [](const Relocation& r, uint64_t p) { return r.place < p; });
    return it != image_->relocations.end() && it->place == place ? it->value : 0;
  }

  bool InCodeArea(uint64_t address) const {
    const Area* area = image_->AreaOf(address);
    return area != nullptr && (area->type & IEC_AREA_TYPE_CODE) != 0;
  }

  bool Externals() {
    for (size_t i = 0; i < image_->externals.size(); ++i) {
      External& external = image_->externals[i];
      // externals and externalSlots_ are paired by index, so the externals must still be in the
      // order in which Metadata added them.
      if (!Slot(externalSlots_[i], "external " + external.name, &external.slotAddress)) return false;
    }
    return true;
  }

  bool Entries() {
    for (size_t i = 0; i < image_->entries.size(); ++i) {
      Entry& entry = image_->entries[i];
      const std::string& symbolName = entrySlots_[i];
      // This place receives data from the runtime and is no function pointer, so it needs room for
      // the version but no relocated value that leads to the code area.
      if (entry.tag == IEC_ENTRY_TAG_RUNTIME_VERSION) {
        const Symbol* symbol = image_->FindSymbol(symbolName);
        const Area* area = symbol ? image_->AreaOf(symbol->value, sizeof(IEC_RUNTIME_VERSION)) : nullptr;
        if (area == nullptr || area->retain())
          return Fail("the runtime version place " + symbolName + " is no 8 bytes in a downloaded area");
        entry.address = symbol->value;
        continue;
      }
      if (!Slot(symbolName, "entry", &entry.address)) return false;
      // The slot must hold a function address through a relocation. A slot initialised with 0 has
      // none and is refused here, and so is a pointer to data.
      if (!InCodeArea(RelocatedValue(entry.address)))
        return Fail("entry " + symbolName + " does not hold a function of the code area");
    }
    // Sorting has to wait until the loop is done, since entrySlots_ is not sorted along and the
    // indexes no longer match afterwards.
    std::sort(image_->entries.begin(), image_->entries.end(),
              [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    return true;
  }

  bool Tasks() {
    for (Task& task : image_->tasks) {
      const Symbol* symbol = image_->FindSymbol(task.symbol);
      const Area* area = symbol ? image_->AreaOf(symbol->value, sizeof(IEC_TASK_DESC)) : nullptr;
      if (area == nullptr || area->retain() || (symbol->size != 0 && symbol->size != sizeof(IEC_TASK_DESC)))
        return Fail("task " + task.symbol + " is no IEC_TASK_DESC in a downloaded area");
      task.address = symbol->value;
      IEC_TASK_DESC desc;
      // The result needs no test, as the area lookup above covered the same range. The read sees
      // the contents that Segments built.
      image_->Read(task.address, &desc, sizeof desc);
      if (desc.ulVersion > IEC_TASK_DESC_MAX_VERSION)
        return Fail("task " + task.symbol + ": description version above 5");
      // The pointers are judged by their relocations: a pointer without one would not follow its
      // area to the base the runtime chooses.
      if (RelocatedValue(task.address + offsetof(IEC_TASK_DESC, pszName)) == 0)
        return Fail("task " + task.symbol + " has no name");
      if (!InCodeArea(RelocatedValue(task.address + offsetof(IEC_TASK_DESC, pfEntry))))
        return Fail("task " + task.symbol + " has no entry in the code area");
    }
    return true;
  }

  ElfReader elf_;
  // Not owned; it must outlive the loader.
  Image* image_;
  Elf64_Ehdr header_{};
  std::vector<Elf64_Shdr> sections_;
  // Parallel to sections_.
  std::vector<std::string> names_;
  std::vector<std::string> externalSlots_;  // parallel to image_->externals
  std::vector<std::string> entrySlots_;     // parallel to image_->entries before sorting
  std::string error_;
};

}  // namespace

bool Area::retain() const { return (type & IEC_AREA_TYPE_RETAIN) != 0; }

const Area* Image::AreaOf(uint64_t address, uint64_t size) const {
  // The first test keeps the subtraction from wrapping, and the last compares with the remaining
  // bytes instead of forming an end address. In an area at 0x1000 of size 0x100, eight bytes at
  // 0x10FC do not fit, because only 4 remain.
  for (const Area& area : areas)
    if (address >= area.linkAddress && address - area.linkAddress < area.size &&
        size <= area.size - (address - area.linkAddress))
      return &area;
  return nullptr;
}

const Symbol* Image::FindSymbol(std::string_view name) const {
  // Returns the first match in symbol table order, so of two static variables with the same name
  // the earlier is found.
  for (const Symbol& symbol : symbols)
    if (symbol.name == name) return &symbol;
  return nullptr;
}

bool Image::Read(uint64_t address, void* out, size_t size) const {
  const Area* area = AreaOf(address, size);
  // A range that leaves its area fails as a whole, and out is then left untouched.
  if (area == nullptr) return false;
  const uint64_t offset = address - area->linkAddress;
  std::memset(out, 0, size);  // beyond the content lies zeroed memory
  // With 0x180 bytes of content, reading 8 bytes at offset 0x17C copies 4 and leaves 4 zeros. From
  // offset 0x180 on, nothing is copied.
  if (offset < area->content.size())
    std::memcpy(out, area->content.data() + offset, std::min<uint64_t>(size, area->content.size() - offset));
  return true;
}

bool LoadImage(std::span<const uint8_t> file, Image* image, std::string* error) {
  *image = Image{};
  Loader loader(file, image);
  // On success error keeps its former value. On failure the image is reset, so callers do not see
  // a partly loaded one.
  if (loader.Load()) return true;
  *error = loader.error();
  *image = Image{};
  return false;
}

bool LoadImageFile(const std::string& path, Image* image, std::string* error) {
  std::error_code ec;
  // The overload with an error code reports failure by returning false instead of throwing.
  // Directories are refused here as well. Failures before LoadImage leave *image as it was.
  if (!std::filesystem::is_regular_file(path, ec)) {
    *error = path + ": cannot be read (no such file)";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot be read";
    return false;
  }
  // The extra parentheses around the first argument keep this from being parsed as the declaration
  // of a function.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    *error = path + ": cannot be read";
    return false;
  }
  // The bytes live only until this function returns; LoadImage copies area contents into the
  // image, so these do not refer back to the buffer.
  if (!LoadImage(bytes, image, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

}  // namespace iecimage
