// The areas of a download: the demo application placed at the addresses its
// configuration names, relocated through the guarded call and found by
// address; a layout of the same sizes keeps the areas, a larger one moves
// them to new memory at the same place, a taken range refuses them; a
// GlobalExit that faults is logged with its place and the exit goes on.
#include <sys/mman.h>

#include "AppTestRuntime.h"
#include "Demo.h"

namespace {

// Drives the manager's area allocation on real memory: areas are allocated, filled, kept, moved,
// refused, looked up and freed, and the outcome is read from results, log entries and recorded
// events. DemoAreas and FaultyExit use linked images with their packed configuration; there the
// allocation has to come before Place, which copies into the areas and relocates them. AreaPlaces
// and AreaKinds write their own address lines and use bare areas without an image. The areas lie
// at fixed addresses, so the tests depend on those ranges being free in the process.
RTS_GUID LayoutGuid(RTS_UI32 n) {
  RTS_GUID guid{};
  guid.Data1 = n;
  return guid;
}

// Holds the demo image and one created application. The areas themselves are left to each test, so
// that it can choose the layout.
class DemoAreas : public AppTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(demo_.Read(IEC_DEMO_IMAGE));
    // An ASSERT inside Start leaves only Start. The wrapper ends SetUp as well, so no application
    // is created on a runtime that did not come up.
    ASSERT_NO_FATAL_FAILURE(Start(PackedConfig(IEC_DEMO_PACK_DIR, "Demo")));
    app_ = Create("Demo");
    ASSERT_NE(app_, nullptr);
  }
  // The layout GUID stays 1 unless a test passes another, so repeated calls differ only in the
  // layout.
  RTS_RESULT Allocate(const std::vector<APP_AREA_DESC>& layout, RTS_UI32 guid = 1) {
    // Refilled before each call, so an entry the manager does not write cannot keep the result of
    // an earlier allocation.
    results_.assign(layout.size(), 0xFFFFFFFFu);
    const RTS_GUID layoutGuid = LayoutGuid(guid);
    return AppAllocateAreas(app_, layout.data(), static_cast<RTS_UI16>(layout.size()), &layoutGuid, 0, results_.data(),
                            static_cast<RTS_I32>(results_.size() * sizeof(RTS_RESULT)));
  }
  const iecimage::Area& Area(RTS_UI32 index) const { return demo_.image().areas.at(index); }
  // Reads the table anew each time, because a new allocation may move an area or leave its entry
  // null.
  void* Base(RTS_UI32 index) const { return app_->apAreaBase[index]; }

  AppImage demo_;
  APPLICATION* app_ = nullptr;
  std::vector<RTS_RESULT> results_;
};

TEST_F(DemoAreas, TheImageLiesAtItsConfiguredAddressesIsRelocatedAndFoundByAddress) {
  ASSERT_EQ(Allocate(demo_.Layout()), ERR_OK);
  for (RTS_RESULT r : results_) EXPECT_EQ(r, ERR_OK);
  for (const iecimage::Area& area : demo_.image().areas) {
    SCOPED_TRACE(area.index);
    void* base = nullptr;
    RTS_UI32 size = 0;
    ASSERT_EQ(AppGetAreaPointerAndSize(app_, static_cast<RTS_I32>(area.index), &base, &size), ERR_OK);
    EXPECT_EQ(size, area.size);
    EXPECT_EQ(app_->ausAreaType[area.index], area.type);
    // Only the other areas must lie at their link address. Retain memory may lie elsewhere, and
    // relocation makes up for the difference.
    if (area.retain()) {
      EXPECT_EQ(app_->aulAreaKind[area.index], APP_AREA_KIND_RETAIN) << "retain memory, wherever it lies";
    } else {
      EXPECT_EQ(reinterpret_cast<uint64_t>(base), area.linkAddress) << "where the image is linked for";
      EXPECT_EQ(app_->aulAreaKind[area.index], APP_AREA_KIND_EVENT);
    }
  }
  ASSERT_TRUE(demo_.Place(app_));

  // The relocation pointed the retain pointer at the retain area.
  auto* const* retainPointer = static_cast<DEMO_RETAIN**>(demo_.Symbol(app_, "g_pRetain"));
  ASSERT_NE(retainPointer, nullptr);
  // Symbol translates the link address through the area's present base, so the two agree only if
  // relocation rewrote the pointer to where the retain area really lies.
  EXPECT_EQ(static_cast<void*>(*retainPointer), demo_.Symbol(app_, "__iec_retain_storage_g_pRetain"));
  EXPECT_EQ(AppGetApplicationByAreaAddress(*retainPointer, nullptr), app_);

  for (const iecimage::Area& area : demo_.image().areas) {
    SCOPED_TRACE(area.index);
    const auto* base = static_cast<const RTS_UI8*>(Base(area.index));
    // First, middle and last byte: for a size of 0x1000 these are the offsets 0, 0x800 and 0xFFF.
    for (const RTS_UI8* inside : {base, base + area.size / 2, base + area.size - 1}) {
      RTS_RESULT result = ERR_FAILED;
      EXPECT_EQ(AppGetApplicationByAreaAddress(inside, &result), app_);
      EXPECT_EQ(result, ERR_OK);
      // Starts at a value no area of the image has, so the check cannot pass on an index that was
      // never written.
      RTS_UI16 index = 0xFFFF;
      RTS_UI32 offset = 0;
      EXPECT_EQ(AppGetAreaOffsetByAddress(app_, inside, &index, &offset), ERR_OK);
      EXPECT_EQ(index, area.index);
      EXPECT_EQ(offset, static_cast<RTS_UI32>(inside - base));
    }
    RTS_RESULT result = ERR_OK;
    // An area ends before base + size. This and the check in front of the area also need the
    // image's areas not to touch each other, since a neighbour would answer for the address.
    EXPECT_EQ(AppGetApplicationByAreaAddress(base + area.size, &result), nullptr) << "behind the area";
    EXPECT_EQ(result, ERR_FAILED);
    EXPECT_EQ(AppGetApplicationByAreaAddress(base - 1, nullptr), nullptr) << "in front of it";
  }
  EXPECT_EQ(AppGetApplicationByAreaAddress(nullptr, nullptr), nullptr);
  EXPECT_EQ(AppGetApplicationByAreaAddress(&results_, nullptr), nullptr) << "the runtime's own memory";
}

TEST_F(DemoAreas, ALayoutOfTheSameSizesKeepsTheAreasALargerOneMovesThemToNewMemory) {
  ASSERT_EQ(Allocate(demo_.Layout()), ERR_OK);
  ASSERT_TRUE(demo_.Place(app_));
  // A copy of the base table, as the manager changes the original in place.
  void* before[APP_MAX_AREAS];
  memcpy(before, app_->apAreaBase, sizeof before);
  // This pointer is used again after both later allocations, which works only because a retain
  // area of unchanged size keeps its memory.
  auto* retain = static_cast<DEMO_RETAIN*>(demo_.Symbol(app_, "__iec_retain_storage_g_pRetain"));
  retain->ulCounter = 4711;
  // Valid only until the larger layout is allocated, which frees this data area.
  auto* variables = static_cast<DEMO_VARIABLES*>(demo_.Symbol(app_, "g_demo"));
  variables->ulCycles = 99;

  // Created after the first allocation, so that the allocate events of that one are not in the
  // list.
  AppEventRecorder events;
  ASSERT_EQ(Allocate(demo_.Layout()), ERR_OK);
  EXPECT_EQ(memcmp(before, app_->apAreaBase, sizeof before), 0) << "the same memory";
  // take also empties the recorder, so the next list starts with the larger layout.
  EXPECT_TRUE(events.take().empty()) << "nothing allocated or freed";
  EXPECT_EQ(retain->ulCounter, 4711u) << "the retain data stay";
  EXPECT_EQ(variables->ulCycles, 0u) << "a kept data area is zeroed for the new download";

  // Code and data areas twice as large: freed and allocated again, at their
  // configured addresses.
  std::vector<APP_AREA_DESC> larger = demo_.Layout();
  // Retain areas keep their size and therefore have to come through without any event.
  for (APP_AREA_DESC& d : larger)
    if (!(d.usType & APP_AREA_TYPE_RETAIN)) d.ulSize *= 2;
  ASSERT_EQ(Allocate(larger), ERR_OK);
  // Two areas grow, which gives two frees followed by two allocates. Both old areas are given up
  // before the first new one is requested.
  EXPECT_EQ(events.take(),
            (std::vector<std::string>{"10032(free)", "10032(free)", "10032(allocate)", "10032(allocate)"}));
  for (const APP_AREA_DESC& d : larger) {
    SCOPED_TRACE(d.usIndex);
    void* base = nullptr;
    RTS_UI32 size = 0;
    ASSERT_EQ(AppGetAreaPointerAndSize(app_, d.usIndex, &base, &size), ERR_OK);
    EXPECT_EQ(size, d.ulSize);
    if (d.usType & APP_AREA_TYPE_RETAIN) continue;
    // The larger area starts where the smaller one did, which needs the old range to be released
    // first.
    EXPECT_EQ(base, before[d.usIndex]);
    // The last byte lies in the added half, so the write faults if only the old size is mapped.
    // volatile keeps the write and the read-back from being optimised away.
    auto* last = static_cast<volatile RTS_UI8*>(base) + size - 1;
    *last = 0x5A;  // the new memory reaches the new end
    EXPECT_EQ(*last, 0x5A);
    EXPECT_EQ(AppGetApplicationByAreaAddress(const_cast<RTS_UI8*>(last), nullptr), app_);
  }
  EXPECT_EQ(retain->ulCounter, 4711u) << "a retain area of the same size is not touched";
}

TEST_F(DemoAreas, AnAreaWhoseRangeIsTakenGetsNoMemory) {
  ASSERT_EQ(Allocate(demo_.Layout()), ERR_OK);
  const iecimage::Area& data = Area(1);
  ASSERT_FALSE(data.retain());
  // A page of something else where a larger data area would reach.
  void* want = reinterpret_cast<void*>(data.linkAddress + 2 * data.size);
  // The page starts at twice the area's size, and the layout below asks for four times the size.
  // For a size of 0x1000 the page sits at offset 0x2000 of a wanted 0x4000. MAP_FIXED_NOREPLACE
  // fails instead of replacing an existing mapping.
  void* page = mmap(want, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  // A kernel that does not know the flag treats the address as a hint and may map elsewhere, so
  // the address itself is compared.
  ASSERT_EQ(page, want);
  std::vector<APP_AREA_DESC> larger = demo_.Layout();
  larger[1].ulSize = static_cast<RTS_UI32>(4 * data.size);

  // One refused area makes the whole call fail, although area 0 kept its size and reports ERR_OK.
  EXPECT_EQ(Allocate(larger), ERR_NO_MEMORY);
  EXPECT_EQ(results_[0], ERR_OK);
  EXPECT_EQ(results_[1], ERR_NO_MEMORY);
  EXPECT_EQ(Base(1), nullptr) << "never in a heap block instead";
  EXPECT_TRUE(CMTestLogContains("Allocate data area failed, no memory: [<app>Demo</app>], <area>1</area>"));
  EXPECT_TRUE(CMTestLogContains("is taken"));
  // Has to come before the retry, which needs the whole range.
  munmap(page, 4096);

  // The same layout once the range is free again.
  EXPECT_EQ(Allocate(larger), ERR_OK);
  EXPECT_EQ(reinterpret_cast<uint64_t>(Base(1)), data.linkAddress);
}

TEST_F(DemoAreas, DeletingTheApplicationUnmapsItsAreas) {
  ASSERT_EQ(Allocate(demo_.Layout()), ERR_OK);
  // Kept as a number, because the application's record is not used after the deletion.
  const uint64_t code = Area(0).linkAddress;
  EXPECT_EQ(AppDeleteApplication(app_, APP_DELETE_REASON_DELETE), ERR_OK);
  EXPECT_EQ(AppGetApplicationByAreaAddress(reinterpret_cast<void*>(code), nullptr), nullptr);
  // The range is free: another application of the same layout takes it.
  app_ = Create("Demo");
  ASSERT_NE(app_, nullptr);
  // The lookup above shows only that the manager forgot the address. Getting the same range again
  // shows that it was really released.
  EXPECT_EQ(Allocate(demo_.Layout()), ERR_OK);
  EXPECT_EQ(reinterpret_cast<uint64_t>(Base(0)), code);
}

class FaultyExit : public AppTest {};

TEST_F(FaultyExit, AFaultInGlobalExitIsLoggedWithItsPlaceAndTheExitGoesOn) {
  AppImage image;
  ASSERT_TRUE(image.Read(IEC_FAULTY_EXIT_IMAGE));
  ASSERT_NO_FATAL_FAILURE(Start(PackedConfig(IEC_FAULTY_EXIT_PACK_DIR, "FaultyExit")));
  APPLICATION* app = Create("FaultyExit");
  ASSERT_NE(app, nullptr);
  const std::vector<APP_AREA_DESC> layout = image.Layout();
  const RTS_GUID guid = LayoutGuid(7);
  // The result list is optional: null with size 0 is accepted.
  ASSERT_EQ(AppAllocateAreas(app, layout.data(), static_cast<RTS_UI16>(layout.size()), &guid, 0, nullptr, 0), ERR_OK);
  ASSERT_TRUE(image.Place(app));
  ASSERT_NE(image.Entry(app, IEC_ENTRY_TAG_GLOBAL_EXIT), nullptr);
  // Entry reads the function pointer out of the placed code or data, so this works only after
  // Place.
  AppSetGlobalExit(app, image.Entry(app, IEC_ENTRY_TAG_GLOBAL_EXIT));
  // Set before the recorder exists, so its event is not recorded, and so that the check further
  // down can see the exit clear the flag.
  AppSetProgramLoaded(app, 1);

  AppEventRecorder events;
  // The fault does not show in the answer: the exit as a whole succeeds.
  EXPECT_EQ(AppExitApplication(app, APP_DELETE_REASON_DELETE, APP_DEFAULT_TIMEOUT), ERR_OK);
  EXPECT_EQ(*static_cast<volatile RTS_UI32*>(image.Symbol(app, "g_exits")), 1u) << "GlobalExit ran";

  // The fault's place: the code area, inside GlobalExit.
  const iecimage::Symbol* globalExit = image.image().FindSymbol("GlobalExit");
  ASSERT_NE(globalExit, nullptr);
  // Turns the link address into an offset within area 0, the form the log uses. A symbol at
  // 0x44000120 in an area linked at 0x44000000 gives 0x120, and offsets from 0x120 to 0x15F are
  // accepted.
  const uint64_t start = globalExit->value - image.image().areas.at(0).linkAddress;
  bool placed = false;
  for (const LOG_ENTRY& e : CMTestLogEntries()) {
    unsigned offset = 0;
    // sscanf counts conversions, so 1 means that the text up to the offset matched. Other log
    // entries give 0 or less and are passed over.
    if (sscanf(e.szInfo, "*SOURCEPOSITION* App=[<app>FaultyExit</app>] area=<area>0</area>, offset=<off>%u</off>",
               &offset) == 1) {
      EXPECT_EQ(e.iInfoId, 57u);
      EXPECT_GE(offset, start);
      EXPECT_LT(offset, start + 64);
      placed = true;
    }
  }
  // Without this check a log that lacks the entry would pass, as the loop would compare nothing.
  EXPECT_TRUE(placed);
  EXPECT_EQ(CMTestLogCount("*EXCEPTION* [GlobalExit] code: App=[<app>FaultyExit</app>], Exception=[<excpt>"), 1);

  // The exit went on to its end, with the application in exception.
  const std::vector<std::string> seen = events.take();
  // This event may stand anywhere in the list, while the one checked next has to be the last.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "8001C"), seen.end());
  EXPECT_EQ(seen.back(), "1000F(4)");
  EXPECT_EQ(app->pfGlobalExit, nullptr) << "a faulting GlobalExit is not called again";
  EXPECT_FALSE(AppTestOperatingState(app, APP_OP_STATE_PROGRAM_LOADED, nullptr));
  EXPECT_TRUE(AppTestOperatingState(app, APP_OP_STATE_EXIT, nullptr));
  EXPECT_TRUE(AppTestOperatingState(app, APP_OP_STATE_EXCEPTION, nullptr));
  EXPECT_EQ(app->ulExceptionCode, RTSEXCPT_ACCESS_VIOLATION);
  EXPECT_EQ(AppExitApplication(app, APP_DELETE_REASON_DELETE, APP_DEFAULT_TIMEOUT), ERR_OK) << "once";
  // The counter still stands at 1, so the second exit did not run the routine again.
  EXPECT_EQ(*static_cast<volatile RTS_UI32*>(image.Symbol(app, "g_exits")), 1u);
}

}  // namespace

namespace {

// One row of the address table: the configured text, the requested size and the expected outcome.
struct PlaceCase {
  const char* address;  // the configured text; null: no key
  RTS_UI32 size;
  RTS_RESULT result;
  const char* logged;  // what the refusal says
};

class AreaPlaces : public AppTest {};

TEST_F(AreaPlaces, AnAreaLiesOnlyAtAConfiguredPageBelow4GiBThatIsFree) {
  // The rows cover missing text, malformed numbers, misaligned pages, the 4 GiB limit and a taken
  // range. 0xFFFFF000 starts below the limit, but with size 0x2000 it ends at 0x100001000. For
  // 0xFFFFFFFFFFFFF000 the end wraps to 0 in 64 bits, so a test of the end alone would accept it.
  const std::vector<PlaceCase> cases = {
      {nullptr, 0x1000, ERR_NO_MEMORY, "the configuration has no"},
      {"", 0x1000, ERR_NO_MEMORY, "the configuration has no"},
      {"0x", 0x1000, ERR_NO_MEMORY, "is no number"},
      {"0xZZ", 0x1000, ERR_NO_MEMORY, "is no number"},
      {"-1", 0x1000, ERR_NO_MEMORY, "is no number"},
      {"0x4400 0000", 0x1000, ERR_NO_MEMORY, "is no number"},
      {"1140850688x", 0x1000, ERR_NO_MEMORY, "is no number"},
      {"0x10000000000000000", 0x1000, ERR_NO_MEMORY, "is no number"},
      {"99999999999999999999", 0x1000, ERR_NO_MEMORY, "is no number"},
      {"0", 0x1000, ERR_NO_MEMORY, "is not the start of a page"},
      {"0x44000001", 0x1000, ERR_NO_MEMORY, "is not the start of a page"},
      {"0x100000000", 0x1000, ERR_NO_MEMORY, "does not lie below 4 GiB"},
      {"0xFFFFF000", 0x2000, ERR_NO_MEMORY, "does not lie below 4 GiB"},
      {"0xFFFFFFFFFFFFF000", 0x1000, ERR_NO_MEMORY, "does not lie below 4 GiB"},
      {"0x20000000", 0x1000, ERR_NO_MEMORY, "is taken"},  // the board's SRAM
      {"0x44000000", 0x1001, ERR_OK, nullptr},
      {"1141899264", 0x1000, ERR_OK, nullptr},  // 0x44100000
  };
  // Row i belongs to application "P" plus i. A null address writes no line, an empty one writes
  // the key without a value, and both must be refused alike. All lines are gathered first because
  // one runtime serves every row.
  std::string config = "[CmpApp]\n";
  for (size_t i = 0; i < cases.size(); ++i)
    if (cases[i].address != nullptr)
      config += std::string("P") + std::to_string(i) + ".Area.0.Address=" + cases[i].address + "\n";
  ASSERT_NO_FATAL_FAILURE(Start(config));
  const RTS_GUID guid{};
  for (size_t i = 0; i < cases.size(); ++i) {
    const PlaceCase& c = cases[i];
    const std::string name = std::string("P") + std::to_string(i);
    SCOPED_TRACE(name + " " + (c.address ? c.address : "(none)"));
    APPLICATION* app = Create(name.c_str());
    ASSERT_NE(app, nullptr);
    // Counted beforehand, so that only what the allocation logs is measured. The closing tag in
    // the text keeps P1 from matching P10.
    const int before = CMTestLogCount("of [<app>" + name + "</app>]");
    EXPECT_EQ(AppAllocateArea(name.c_str(), 0, c.size, APP_AREA_TYPE_CODE, guid, &guid, 0), c.result);
    void* base = nullptr;
    // After a refusal the lookup fails and base is null.
    EXPECT_EQ(AppGetAreaPointer(app, 0, &base), c.result == ERR_OK ? ERR_OK : ERR_FAILED);
    if (c.result != ERR_OK) {
      EXPECT_EQ(base, nullptr);
      EXPECT_TRUE(CMTestLogContains(c.logged));
      EXPECT_EQ(CMTestLogCount("of [<app>" + name + "</app>]"), before + 1) << "the reason, once";
      EXPECT_TRUE(CMTestLogContains("Allocate code area failed, no memory: [<app>" + name + "</app>]"));
      continue;
    }
    // Base 0 accepts both notations of the table: 0x44000000 is read as hex and 1141899264 as
    // decimal.
    const RTS_UI64 want = std::stoull(c.address, nullptr, 0);
    EXPECT_EQ(reinterpret_cast<RTS_UI64>(base), want);
    // For size 0x1001 this is offset 0x1000, the first byte of a second page. The write faults if
    // the size was not rounded up to whole pages.
    static_cast<volatile RTS_UI8*>(base)[c.size - 1] = 1;
    EXPECT_EQ(AppDeleteApplication(app, APP_DELETE_REASON_DELETE), ERR_OK);
  }
}

// With Bootproject.RunInFlash set, a code area is refused even though its configured address is
// free, while a data area in the same configuration gets its place.
TEST_F(AreaPlaces, CodeRunFromFlashHasNoPlaceOnTheHost) {
  ASSERT_NO_FATAL_FAILURE(
      Start("[CmpApp]\nBootproject.RunInFlash=1\nF.Area.0.Address=0x44000000\n"
            "F.Area.1.Address=0x44100000\n"));
  APPLICATION* app = Create("F");
  ASSERT_NE(app, nullptr);
  const RTS_GUID guid{};
  const APP_AREA_DESC layout[] = {{0x1000, 0, APP_AREA_TYPE_CODE}, {0x1000, 1, APP_AREA_TYPE_DATA}};
  RTS_RESULT results[2] = {};
  EXPECT_EQ(AppAllocateAreas(app, layout, 2, &guid, 0, results, sizeof results), ERR_NO_MEMORY);
  EXPECT_EQ(results[0], ERR_NO_MEMORY);
  EXPECT_TRUE(CMTestLogContains("Allocate code area failed, no memory: [<app>F</app>], <area>0</area>"));
  EXPECT_EQ(AppAllocateArea("F", 1, 0x1000, APP_AREA_TYPE_DATA, guid, &guid, 0), ERR_OK) << "data areas are placed";
  // Index 10 counts as lacking memory here, whereas the lookups in AreaKinds answer ERR_PARAMETER
  // for it.
  EXPECT_EQ(AppAllocateArea("F", 10, 0x1000, APP_AREA_TYPE_DATA, guid, &guid, 0), ERR_NO_MEMORY) << "index 10";
  // A size of 0 is refused as a bad parameter, before the question of a place arises.
  EXPECT_EQ(AppAllocateArea("F", 1, 0, APP_AREA_TYPE_DATA, guid, &guid, 0), ERR_PARAMETER);
  // No application G was created, so the name is not found.
  EXPECT_EQ(AppAllocateArea("G", 1, 0x1000, APP_AREA_TYPE_DATA, guid, &guid, 0), ERR_FAILED);
}

}  // namespace

namespace {

constexpr RTS_UI32 kZSize = 0x1000;
constexpr RTS_UI16 kTypeData = APP_AREA_TYPE_DATA;
constexpr RTS_UI16 kTypeNotZeroed = APP_AREA_TYPE_NOT_ZEROED;
constexpr RTS_UI16 kTypeShared = APP_AREA_TYPE_DATA | APP_AREA_TYPE_SHARED;

// One application with three areas of equal size that differ in type: plain data, not zeroed, and
// shared. SetUp makes the first allocation, so an Allocate in a test is the repeated download.
class AreaKinds : public AppTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        Start("[CmpApp]\nZ.Area.0.Address=0x46000000\nZ.Area.1.Address=0x46100000\n"
              "Z.Area.2.Address=0x46200000\n"));
    app_ = Create("Z");
    ASSERT_NE(app_, nullptr);
    ASSERT_EQ(Allocate(app_), ERR_OK);
  }
  // Takes the application as a parameter so that parent and child can request the identical layout
  // under the same GUID.
  static RTS_RESULT Allocate(APPLICATION* app) {
    const APP_AREA_DESC layout[] = {{kZSize, 0, kTypeData}, {kZSize, 1, kTypeNotZeroed}, {kZSize, 2, kTypeShared}};
    const RTS_GUID guid{};
    return AppAllocateAreas(app, layout, 3, &guid, 0, nullptr, 0);
  }
  RTS_UI8* Area(RTS_UI32 i) const { return static_cast<RTS_UI8*>(app_->apAreaBase[i]); }
  // Fills the areas with 0x50, 0x51 and 0x52, so contents that ended up in the wrong area are
  // noticed too.
  void Mark() {
    for (RTS_UI32 i = 0; i < 3; ++i) memset(Area(i), 0x50 + static_cast<int>(i), kZSize);
  }
  // Looks at the first and last byte only, which is enough to tell a filled area from one zeroed
  // over its full length.
  bool Marked(RTS_UI32 i) const { return Area(i)[0] == 0x50 + i && Area(i)[kZSize - 1] == 0x50 + i; }
  bool Zero(RTS_UI32 i) const { return Area(i)[0] == 0 && Area(i)[kZSize - 1] == 0; }

  APPLICATION* app_ = nullptr;
};

TEST_F(AreaKinds, AKeptAreaIsZeroedUnlessItIsOfTheNotZeroedTypeOrShared) {
  Mark();
  // The same sizes as in SetUp, so the memory is kept and only the treatment of its contents
  // differs by type.
  ASSERT_EQ(Allocate(app_), ERR_OK);
  EXPECT_TRUE(Zero(0)) << "a data area starts from zero for the new download";
  EXPECT_TRUE(Marked(1)) << "type 0x10 is never zeroed";
  EXPECT_TRUE(Marked(2)) << "a shared area is handed on as it is";

  // The lookups by type, name and address.
  RTS_RESULT result = ERR_FAILED;
  // Area 2 was requested as data and shared together, and asking for the shared type alone finds
  // it.
  EXPECT_EQ(AppGetAreaAddressByType(app_, APP_AREA_TYPE_SHARED, &result), Area(2));
  EXPECT_EQ(AppGetAreaSizeByType(app_, APP_AREA_TYPE_NOT_ZEROED, &result), kZSize);
  // No area of the layout is code: the size is 0 and the result, still good from the call before,
  // turns to ERR_FAILED.
  EXPECT_EQ(AppGetAreaSizeByType(app_, APP_AREA_TYPE_CODE, &result), 0u);
  EXPECT_EQ(result, ERR_FAILED);
  void* base = nullptr;
  EXPECT_EQ(AppGetAreaByName("Z", 2, APP_AREA_TYPE_SHARED, &base), ERR_OK);
  EXPECT_EQ(base, Area(2));
  // Area 0 exists, but the type has to fit as well as the index.
  EXPECT_EQ(AppGetAreaByName("Z", 0, APP_AREA_TYPE_SHARED, &base), ERR_FAILED);
  EXPECT_EQ(AppGetAreaByName("Z", 10, APP_AREA_TYPE_DATA, &base), ERR_PARAMETER);
  void** table = nullptr;
  EXPECT_EQ(AppGetAreaTable("Z", &table), ERR_OK);
  EXPECT_EQ(table[1], Area(1));
  // Index 3 is valid but holds no area, hence ERR_FAILED, while index 10 is a bad parameter. base
  // still held area 2, so the null below was written by this call.
  EXPECT_EQ(AppGetAreaPointer(app_, 3, &base), ERR_FAILED);
  EXPECT_EQ(base, nullptr);
  EXPECT_EQ(AppGetAreaPointer(app_, 10, &base), ERR_PARAMETER);
  EXPECT_EQ(AppCheckAreaAddress(app_, Area(1), kZSize), ERR_OK);
  // One byte further on, the same length ends at offset 0x1001 of an area of 0x1000 bytes.
  EXPECT_EQ(AppCheckAreaAddress(app_, Area(1) + 1, kZSize), ERR_FAILED) << "runs past the area";
  EXPECT_EQ(AppCheckAreaAddress2(Area(2) + 16, 16), ERR_OK);
  // Offset 0x1000 is the first byte behind the area, so even a length of 1 is refused.
  EXPECT_EQ(AppCheckAreaAddress2(Area(2) + kZSize, 1), ERR_FAILED);
}

TEST_F(AreaKinds, AChildWorksInItsParentsMemoryWithoutTouchingIt) {
  Mark();
  APPLICATION* child = Create("Z.Child", "Z");
  ASSERT_NE(child, nullptr);
  for (RTS_UI32 i = 0; i < 3; ++i) {
    // The child has the parent's bases directly after its creation, before any download of its
    // own.
    EXPECT_EQ(child->apAreaBase[i], app_->apAreaBase[i]) << i;
    EXPECT_EQ(child->aulAreaSize[i], kZSize);
  }
  // Both records hold this address, so the order of the list decides the answer.
  EXPECT_EQ(AppGetApplicationByAreaAddress(Area(0), nullptr), app_) << "the parent, listed first";

  // The child's download of the same layout keeps the parent's memory as
  // it is.
  AppEventRecorder events;
  ASSERT_EQ(Allocate(child), ERR_OK);
  EXPECT_TRUE(events.take().empty()) << "nothing allocated or freed";
  // Area 0 is plain data and would be zeroed in a download of the parent. Through the child it
  // stays marked, because the memory belongs to the parent.
  for (RTS_UI32 i = 0; i < 3; ++i) EXPECT_TRUE(Marked(i)) << i;

  // Deleting the parent deletes the child first; the parent's areas go last.
  AppSetProgramLoaded(child, 1);
  ASSERT_EQ(AppDeleteApplication(app_, APP_DELETE_REASON_DELETE), ERR_OK);
  const std::vector<std::string> seen = events.take();
  // Gives an event's first position in the recorded list, for comparing the order of two events.
  const auto at = [&](const std::string& e) { return std::find(seen.begin(), seen.end(), e) - seen.begin(); };
  EXPECT_LT(at("1000C(4)"), at("1000D(4)"));
  // One for the child and one for the parent.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "1000C(4)"), 2);
  // Six would mean that the child had freed the parent's memory as well.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "10032(free)"), 3) << "the parent's three areas, once";
  EXPECT_EQ(AppGetNumOfApplications(), 0);
}

}  // namespace
