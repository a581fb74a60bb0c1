// Reading images: what the demo image describes, and the refusal of images
// that cannot be downloaded and of files that are damaged or hostile.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "Demo.h"
#include "IecImage.h"
#include "IecTestSupport.h"
#include "iec_app.h"

using namespace iectest;

namespace {

// The addresses the demo image is linked at, one per area and 0x100000 apart. The edits further
// down use them to compute places at, inside and beyond an area.
constexpr uint64_t kCodeAddress = 0x40000000;
constexpr uint64_t kDataAddress = 0x40100000;
constexpr uint64_t kRetainAddress = 0x40200000;

// Checks the reader against an intact image. The refusal tests start from the same file, so their
// results mean little while this one fails.
TEST(IecImageTest, DemoImageDescribesAreasExternalsEntriesAndItsTask) {
  iecimage::Image image;
  std::string error;
  ASSERT_TRUE(iecimage::LoadImageFile(DemoImage(), &image, &error)) << error;
  EXPECT_EQ(image.name, "Demo");

  ASSERT_EQ(image.areas.size(), 3u);
  const iecimage::Area& code = image.areas[0];
  const iecimage::Area& data = image.areas[1];
  const iecimage::Area& retain = image.areas[2];
  EXPECT_EQ(code.index, 0u);
  EXPECT_EQ(code.type, IEC_AREA_TYPE_CODE);
  EXPECT_EQ(code.linkAddress, kCodeAddress);
  // The edits that move a relocated word to the end of the code area use this size as a number and
  // have to change with it.
  EXPECT_EQ(code.size, 0x10000u);
  EXPECT_FALSE(code.content.empty());
  EXPECT_EQ(data.index, 1u);
  EXPECT_EQ(data.type, IEC_AREA_TYPE_DATA);
  EXPECT_EQ(data.linkAddress, kDataAddress);
  EXPECT_FALSE(data.content.empty()) << "the initialised variables";
  EXPECT_LT(data.content.size(), data.size) << "the zeroed variables are not downloaded";
  EXPECT_EQ(retain.index, 2u);
  // The retain area carries the data bit as well, so a check for data alone by that bit would
  // match it too.
  EXPECT_EQ(retain.type, IEC_AREA_TYPE_RETAIN | IEC_AREA_TYPE_DATA);
  EXPECT_EQ(retain.linkAddress, kRetainAddress);
  EXPECT_TRUE(retain.content.empty());

  // Collected in a set because the order of the externals does not matter, only that these seven
  // are there and no others.
  std::set<std::string> names;
  for (const iecimage::External& external : image.externals) {
    names.insert(external.name);
    EXPECT_EQ(external.kind, IEC_EXTERNAL_FUNCTION);
    // The size argument asks for the whole 8-byte slot to lie in the area, not just its first
    // byte.
    EXPECT_EQ(image.AreaOf(external.slotAddress, 8), &data) << external.name;
    // Starts at 1 so that a read that left the variable untouched could not pass for an empty
    // slot.
    uint64_t slot = 1;
    EXPECT_TRUE(image.Read(external.slotAddress, &slot, 8));
    EXPECT_EQ(slot, 0u) << "the runtime fills the slot";
  }
  EXPECT_EQ(names, (std::set<std::string>{"__sys__setup__tasks", "__sys__rts__cycle__2", "iomgrupdateconfiguration2",
                                          "iomgrupdatemapping2", "iomgrreadinputs", "iomgrwriteoutputs", "logadd2"}));

  std::vector<uint32_t> tags;
  for (const iecimage::Entry& entry : image.entries) {
    tags.push_back(entry.tag);
    EXPECT_EQ(image.AreaOf(entry.address), &data) << "entry " << entry.tag << ": its slot is a variable";
    // This slot receives the runtime's version and not a function, so there is no code address to
    // check in it.
    if (entry.tag == IEC_ENTRY_TAG_RUNTIME_VERSION) continue;
    uint64_t function = 0;
    image.Read(entry.address, &function, 8);
    EXPECT_EQ(image.AreaOf(function), &code) << "entry " << entry.tag << " holds a function of the code area";
  }
  // Compared as a list, so the order of the entries counts here, unlike that of the externals.
  EXPECT_EQ(tags, (std::vector<uint32_t>{IEC_ENTRY_TAG_GLOBAL_INIT, IEC_ENTRY_TAG_RELOCATE, IEC_ENTRY_TAG_DOWNLOAD_POU,
                                         IEC_ENTRY_TAG_GLOBAL_EXIT, IEC_ENTRY_TAG_RUNTIME_VERSION}));

  ASSERT_EQ(image.tasks.size(), 1u);
  EXPECT_EQ(image.tasks[0].symbol, "g_mainTask");
  // A copy of the image's bytes. The pointers in it are link addresses and must not be followed in
  // this process, which is why the name is fetched through another image read.
  IEC_TASK_DESC desc;
  ASSERT_TRUE(image.Read(image.tasks[0].address, &desc, sizeof desc));
  char name[16] = {};
  // The size of the literal includes its terminator, so the comparison below sees a complete
  // string. The buffer has to be at least as large as the task name.
  ASSERT_TRUE(image.Read(reinterpret_cast<uint64_t>(desc.pszName), name, sizeof(DEMO_TASK_NAME)));
  EXPECT_STREQ(name, DEMO_TASK_NAME);
  EXPECT_EQ(desc.ulInterval, DEMO_TASK_INTERVAL_US);

  // Code and constants lie in the code area, the variables in the data
  // area; the only relocated word pointing into the retain area is the
  // retain pointer.
  EXPECT_EQ(image.AreaOf(image.tasks[0].address), &data);
  EXPECT_EQ(image.AreaOf(reinterpret_cast<uint64_t>(desc.pszName)), &code);
  EXPECT_EQ(image.AreaOf(image.FindSymbol("g_demo")->value), &data);
  const iecimage::Symbol* pointer = image.FindSymbol("g_pRetain");
  const iecimage::Symbol* storage = image.FindSymbol("__iec_retain_storage_g_pRetain");
  ASSERT_TRUE(pointer && storage);
  // No relocated word may lie in the retain area, and a word pointing into it must be the retain
  // pointer aimed at its storage.
  for (const iecimage::Relocation& r : image.relocations) {
    EXPECT_NE(image.AreaOf(r.place, 8), &retain);
    if (image.AreaOf(r.value) == &retain) {
      EXPECT_EQ(r.place, pointer->value);
      EXPECT_EQ(r.value, storage->value);
    }
  }
}

// The error has to be useful to whoever wrote the application: it names the offending relocation
// and symbol, says what is accepted, and points to the macro to use instead.
TEST(IecImageTest, ImageThatCallsTheCLibraryIsRefused) {
  iecimage::Image image;
  std::string error;
  EXPECT_FALSE(iecimage::LoadImageFile(CallsLibcImage(), &image, &error));
  EXPECT_NE(error.find("R_X86_64_GLOB_DAT against 'memcpy'"), std::string::npos) << error;
  EXPECT_NE(error.find("R_X86_64_RELATIVE relocations only"), std::string::npos) << error;
  EXPECT_NE(error.find("IEC_EXTERNAL"), std::string::npos) << error;
  // A refused load leaves the image without areas, so a caller cannot go on with half a
  // description.
  EXPECT_TRUE(image.areas.empty());
}

// Edits of the demo image's bytes.
class ElfEdit {
 public:
  // Keeps a reference to the caller's bytes, so each edit changes that copy in place.
  explicit ElfEdit(Bytes* bytes) : bytes_(*bytes) {}
  // The accessors compute their place anew from the bytes on each call and do not check bounds.
  // They rely on the parts they pass through being intact, and a reference from them is void once
  // bytes() is resized or cleared.
  Elf64_Ehdr& Header() { return *reinterpret_cast<Elf64_Ehdr*>(bytes_.data()); }
  Elf64_Shdr& Section(size_t i) {
    // The table's place is read from the header, so an edit that has changed e_shoff makes later
    // section lookups go wrong. Such an edit should come last.
    return *reinterpret_cast<Elf64_Shdr*>(bytes_.data() + Header().e_shoff + i * sizeof(Elf64_Shdr));
  }
  Elf64_Shdr& Section(const std::string& name) {
    // Section names are offsets into the section that e_shstrndx selects, which is fetched first.
    const Elf64_Shdr& names = Section(Header().e_shstrndx);
    for (size_t i = 0; i < Header().e_shnum; ++i)
      if (name == reinterpret_cast<const char*>(bytes_.data() + names.sh_offset + Section(i).sh_name))
        return Section(i);
    // Records a failure without leaving the function, and returns section 0 so that there is
    // something to refer to. The test is already marked as failed by then.
    ADD_FAILURE() << "no section " << name;
    return Section(0);
  }
  Elf64_Shdr& SectionOfType(uint32_t type) {
    // Finds the first section of the type. The symbol table is looked up this way, so its name
    // does not matter.
    for (size_t i = 0; i < Header().e_shnum; ++i)
      if (Section(i).sh_type == type) return Section(i);
    ADD_FAILURE() << "no section of type " << type;
    return Section(0);
  }
  Elf64_Phdr& Segment(size_t i) {
    return *reinterpret_cast<Elf64_Phdr*>(bytes_.data() + Header().e_phoff + i * sizeof(Elf64_Phdr));
  }
  // The first metadata record of a kind (and entry tag).
  IEC_META_RECORD& Meta(uint32_t kind, uint32_t index = ~0u) {
    Elf64_Shdr& meta = Section(".iec_meta");
    // The section is an array of equal records without a count, so its size divided by the record
    // size gives their number.
    for (uint64_t pos = 0; pos < meta.sh_size; pos += sizeof(IEC_META_RECORD)) {
      auto* record = reinterpret_cast<IEC_META_RECORD*>(bytes_.data() + meta.sh_offset + pos);
      if (record->ulKind == kind && (index == ~0u || record->ulIndex == index)) return *record;
    }
    ADD_FAILURE() << "no metadata record of kind " << kind;
    return *reinterpret_cast<IEC_META_RECORD*>(bytes_.data() + meta.sh_offset);
  }
  Elf64_Rela& Rela(size_t i) {
    // Counts entries from the start of .rela.dyn; the cases change entries 0 and 1.
    return *reinterpret_cast<Elf64_Rela*>(bytes_.data() + Section(".rela.dyn").sh_offset + i * sizeof(Elf64_Rela));
  }
  Elf64_Sym& Symbol(const std::string& name) {
    Elf64_Shdr& table = SectionOfType(SHT_SYMTAB);
    // A symbol table names its string table through sh_link, and the names are offsets into that
    // section.
    const Elf64_Shdr& strings = Section(table.sh_link);
    for (uint64_t pos = 0; pos < table.sh_size; pos += sizeof(Elf64_Sym)) {
      auto* symbol = reinterpret_cast<Elf64_Sym*>(bytes_.data() + table.sh_offset + pos);
      if (name == reinterpret_cast<const char*>(bytes_.data() + strings.sh_offset + symbol->st_name)) return *symbol;
    }
    ADD_FAILURE() << "no symbol " << name;
    return *reinterpret_cast<Elf64_Sym*>(bytes_.data() + table.sh_offset);
  }
  // The file bytes at a link address of a loaded segment.
  uint8_t* AtAddress(uint64_t address) {
    for (size_t i = 0; i < Header().e_phnum; ++i) {
      const Elf64_Phdr& segment = Segment(i);
      // The range check subtracts instead of adding, so it cannot overflow. It compares with the
      // size in the file, because memory beyond that is zeroed on loading and has no bytes here to
      // edit.
      if (segment.p_type == PT_LOAD && address >= segment.p_vaddr && address - segment.p_vaddr < segment.p_filesz)
        return bytes_.data() + segment.p_offset + (address - segment.p_vaddr);
    }
    ADD_FAILURE() << "no loaded bytes at " << address;
    return bytes_.data();
  }
  // For edits of the file as a whole, such as cutting it short, and for its size.
  Bytes& bytes() { return bytes_; }

 private:
  Bytes& bytes_;
};

// One way to spoil the demo image, together with the complaint it must cause.
struct HostileCase {
  const char* name;
  // Gets the editor of a fresh copy, so it may leave the bytes in any state.
  std::function<void(ElfEdit&)> edit;
  // A part of the expected error text. It ties the case to its own check: a refusal for some other
  // reason fails the test.
  const char* message;
};

TEST(IecImageTest, DamagedAndHostileFilesAreRefusedWithTheirFault) {
  const Bytes demo = ReadFile(DemoImage());
  ASSERT_GT(demo.size(), sizeof(Elf64_Ehdr));
  // Several values sit right at a limit. A section table at ~0 - 8 overflows when its size is
  // added. A relocated word 4 bytes before the end of the code area has 4 of its 8 bytes outside,
  // while one 16 bytes before the end fits but has no bytes in the file. A word 4 bytes after
  // another one overlaps its second half.
  const std::vector<HostileCase> cases = {
      {"empty file", [](ElfEdit& e) { e.bytes().clear(); }, "too short"},
      {"half a header", [](ElfEdit& e) { e.bytes().resize(40); }, "too short"},
      {"no ELF magic", [](ElfEdit& e) { e.Header().e_ident[1] = 'X'; }, "not an ELF file"},
      {"32-bit", [](ElfEdit& e) { e.Header().e_ident[EI_CLASS] = ELFCLASS32; }, "64-bit little-endian"},
      {"big-endian", [](ElfEdit& e) { e.Header().e_ident[EI_DATA] = ELFDATA2MSB; }, "64-bit little-endian"},
      {"other machine", [](ElfEdit& e) { e.Header().e_machine = EM_AARCH64; }, "not an x86-64 image"},
      {"object file", [](ElfEdit& e) { e.Header().e_type = ET_REL; }, "not a linked image"},
      {"section table beyond the end", [](ElfEdit& e) { e.Header().e_shoff = e.bytes().size(); },
       "section headers outside the file"},
      {"section table wraps", [](ElfEdit& e) { e.Header().e_shoff = ~0ull - 8; }, "section headers outside the file"},
      {"too many sections", [](ElfEdit& e) { e.Header().e_shnum = 0xFFFF; }, "section headers outside the file"},
      {"program table beyond the end", [](ElfEdit& e) { e.Header().e_phoff = e.bytes().size() - 8; },
       "program headers outside the file"},
      {"bad section name table index", [](ElfEdit& e) { e.Header().e_shstrndx = e.Header().e_shnum; },
       "no section name table"},
      {"section beyond the end", [](ElfEdit& e) { e.Section(".iec_meta").sh_offset = e.bytes().size(); },
       "lies outside the file"},
      {"section size wraps", [](ElfEdit& e) { e.Section(".iec_meta").sh_size = ~0ull; }, "lies outside the file"},
      {"section name outside the table", [](ElfEdit& e) { e.Section(1).sh_name = 0x7FFFFFFF; },
       "name outside the section name table"},
      {"no metadata", [](ElfEdit& e) { e.Section(".iec_meta").sh_type = SHT_NOBITS; }, "no metadata section .iec_meta"},
      {"partial metadata record", [](ElfEdit& e) { e.Section(".iec_meta").sh_size -= 1; }, "whole number of records"},
      {"unknown record kind", [](ElfEdit& e) { e.Meta(IEC_META_TASK).ulKind = 99; }, "unknown kind 99"},
      {"other metadata format", [](ElfEdit& e) { e.Meta(IEC_META_APPLICATION).ulVersion = 2; }, "metadata format 2"},
      {"no application record", [](ElfEdit& e) { e.Meta(IEC_META_APPLICATION).ulKind = IEC_META_TASK; },
       "does not name the application"},
      {"application name of 61 characters",
       [](ElfEdit& e) { std::memset(e.Meta(IEC_META_APPLICATION).szText, 'a', 61); }, "longer than 60 characters"},
      {"unterminated slot name",
       [](ElfEdit& e) { std::memset(e.Meta(IEC_META_EXTERNAL).szSymbol, 'a', IEC_META_SYMBOL_SIZE); },
       "no symbol aaaa"},
      {"area index 10", [](ElfEdit& e) { e.Meta(IEC_META_AREA).ulIndex = 10; }, "index outside 0..9"},
      {"area of size 0", [](ElfEdit& e) { e.Meta(IEC_META_AREA).ullSize = 0; }, "size 0"},
      {"area beyond the address space", [](ElfEdit& e) { e.Meta(IEC_META_AREA).ullAddress = ~0ull - 16; },
       "beyond the address space"},
      {"area above 4 GiB", [](ElfEdit& e) { e.Meta(IEC_META_AREA, 2).ullAddress = 0x100000000ull; },
       "does not lie below 4 GiB"},
      {"area ending above 4 GiB", [](ElfEdit& e) { e.Meta(IEC_META_AREA, 2).ullAddress = 0x100000000ull - 0x800; },
       "does not lie below 4 GiB"},
      {"overlapping areas", [](ElfEdit& e) { e.Meta(IEC_META_AREA, 1).ullAddress = kCodeAddress + 0x100; },
       "overlaps area"},
      {"same area twice", [](ElfEdit& e) { e.Meta(IEC_META_AREA, 1).ulIndex = 0; }, "described twice"},
      {"no code area", [](ElfEdit& e) { e.Meta(IEC_META_AREA, 0).ulValue = IEC_AREA_TYPE_DATA; }, "no code area"},
      {"entry twice",
       [](ElfEdit& e) { e.Meta(IEC_META_ENTRY, IEC_ENTRY_TAG_GLOBAL_EXIT).ulIndex = IEC_ENTRY_TAG_GLOBAL_INIT; },
       "declared twice"},
      {"no relocation entry",
       [](ElfEdit& e) { e.Meta(IEC_META_ENTRY, IEC_ENTRY_TAG_RELOCATE).ulIndex = IEC_ENTRY_TAG_CODE_INIT; },
       "no relocation entry"},
      {"unknown entry kind", [](ElfEdit& e) { e.Meta(IEC_META_ENTRY).ulIndex = 0x70; }, "unknown kind"},
      {"information tag 7", [](ElfEdit& e) { e.Meta(IEC_META_INFO).ulIndex = 7; }, "tag 7 does not hold a text"},
      {"stripped symbols", [](ElfEdit& e) { e.SectionOfType(SHT_SYMTAB).sh_type = SHT_PROGBITS; }, "no symbol table"},
      {"symbol table without strings", [](ElfEdit& e) { e.SectionOfType(SHT_SYMTAB).sh_link = 0xFFFF; },
       "malformed symbol table"},
      {"symbol name outside its strings", [](ElfEdit& e) { e.Symbol("g_mainTask").st_name = 0x7FFFFFF0; },
       "outside its string table"},
      {"slot symbol missing", [](ElfEdit& e) { e.Meta(IEC_META_EXTERNAL).szSymbol[0] = 'X'; }, "no symbol X"},
      {"slot in the retain area",
       [](ElfEdit& e) { std::strcpy(e.Meta(IEC_META_EXTERNAL).szSymbol, "__iec_retain_storage_g_pRetain"); },
       "no 8-byte word in a downloaded area"},
      {"entry slot holding no function",
       [](ElfEdit& e) {
         // The slot of an external is a proper 8-byte word in the data area, so it passes the
         // check on its place. Its content is 0, though, and that is no address in the code area.
         std::strcpy(e.Meta(IEC_META_ENTRY, IEC_ENTRY_TAG_GLOBAL_INIT).szSymbol, "__iec_external_iomgrreadinputs");
       },
       "does not hold a function of the code area"},
      {"task symbol that is no description", [](ElfEdit& e) { std::strcpy(e.Meta(IEC_META_TASK).szSymbol, "g_demo"); },
       "is no IEC_TASK_DESC"},
      {"task description version 6",
       [](ElfEdit& e) { *reinterpret_cast<uint32_t*>(e.AtAddress(e.Symbol("g_mainTask").st_value)) = 6; },
       "description version above 5"},
      {"absolute relocation", [](ElfEdit& e) { e.Rela(0).r_info = ELF64_R_INFO(0, R_X86_64_64); },
       "R_X86_64_64 against no symbol"},
      {"unknown relocation type", [](ElfEdit& e) { e.Rela(0).r_info = ELF64_R_INFO(0, 200); }, "relocation type 200"},
      {"relocation to a symbol beyond its table",
       [](ElfEdit& e) { e.Rela(0).r_info = ELF64_R_INFO(999, R_X86_64_GLOB_DAT); },
       "R_X86_64_GLOB_DAT against symbol 999"},
      {"REL relocations", [](ElfEdit& e) { e.Section(".rela.dyn").sh_type = SHT_REL; }, "REL relocations"},
      {"relocated word outside the areas", [](ElfEdit& e) { e.Rela(0).r_offset = 0x1000; }, "lies outside the areas"},
      {"relocated word at the area end", [](ElfEdit& e) { e.Rela(0).r_offset = kCodeAddress + 0x10000 - 4; },
       "lies outside the areas"},
      {"relocated word in zero-initialised memory",
       [](ElfEdit& e) { e.Rela(0).r_offset = kCodeAddress + 0x10000 - 16; }, "outside the image's initialised data"},
      {"relocated word in the retain area", [](ElfEdit& e) { e.Rela(0).r_offset = kRetainAddress; },
       "lies in a retain area"},
      {"relocation to nowhere", [](ElfEdit& e) { e.Rela(0).r_addend = 0x1000; }, "outside the areas"},
      {"overlapping relocated words", [](ElfEdit& e) { e.Rela(1).r_offset = e.Rela(0).r_offset + 4; },
       "relocated words overlap"},
      {"segment outside the areas", [](ElfEdit& e) { e.Segment(0).p_vaddr = 0x400000; },
       "does not lie inside one area"},
      {"segment larger than its area", [](ElfEdit& e) { e.Segment(0).p_memsz = 0x10001; },
       "does not lie inside one area"},
      {"segment beyond the end of the file",
       [](ElfEdit& e) { e.Segment(0).p_filesz = e.Segment(0).p_memsz = e.bytes().size(); }, "outside the file"},
      {"initialised retain data",
       [](ElfEdit& e) {
         // The retain segment is found by its address, not by a fixed position in the table. Any
         // size in the file means stored content, which a retain area must not have.
         for (size_t i = 0; i < e.Header().e_phnum; ++i)
           if (e.Segment(i).p_type == PT_LOAD && e.Segment(i).p_vaddr == kRetainAddress) e.Segment(i).p_filesz = 4;
       },
       "holds initialised data"},
      {"dynamic loader", [](ElfEdit& e) { e.Segment(1).p_type = PT_INTERP; }, "asks for a dynamic loader"},
      {"thread-local data", [](ElfEdit& e) { e.Segment(1).p_type = PT_TLS; }, "thread-local"},
  };
  for (const HostileCase& c : cases) {
    // Each case works on its own copy, so the damage done by one cannot reach the next.
    Bytes bytes = demo;
    ElfEdit edit(&bytes);
    c.edit(edit);
    // New for every case, so nothing left over from an earlier one can satisfy the checks below.
    iecimage::Image image;
    std::string error;
    EXPECT_FALSE(iecimage::LoadImage(bytes, &image, &error)) << c.name;
    // The message shows the case and the actual text, since a changed wording in the reader is
    // noticed here first.
    EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
    // Also covers faults found late, such as a bad relocation: what was gathered up to then must
    // not be left in the result.
    EXPECT_TRUE(image.areas.empty() && image.relocations.empty()) << c.name;
  }
}

TEST(IecImageTest, TruncationAtAnyPointIsRefusedWithoutReadingBeyondTheFile) {
  const Bytes demo = ReadFile(DemoImage());
  // Tries the sizes 0, 97, 194 and so on, below the full size, so the complete file is never among
  // them. The odd step makes the cuts fall at varying places within headers and records; a step of
  // 1 would try them all but take 97 times as many loads.
  for (size_t size = 0; size < demo.size(); size += 97) {
    // An exact copy, so that a read beyond the end is caught by the sanitizers.
    std::vector<uint8_t> bytes(demo.begin(), demo.begin() + size);
    bytes.shrink_to_fit();
    iecimage::Image image;
    std::string error;
    EXPECT_FALSE(iecimage::LoadImage(bytes, &image, &error)) << size;
    // Every refusal has to give a reason, whichever check finds the cut.
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
