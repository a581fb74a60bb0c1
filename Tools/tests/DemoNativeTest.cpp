// The demo application run natively from its request list, the way the
// runtime's download will run it: the code and data areas mapped at their
// configured addresses (code reaches its variables relative to itself), the
// retain area somewhere else, the blocks copied, the externals linked to
// stand-ins of the runtime, then the relocation routine, GlobalInit, the
// download POU and task cycles called with the records the runtime uses.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <map>
#include <sstream>

#include "Demo.h"
#include "IecImage.h"
#include "IecTestSupport.h"
#include "iec_app.h"

using namespace iectest;

namespace {

// What the application asked of the runtime.
struct FakeRuntime {
  // Set-up, slot and I/O calls add a line here. Configuration, mapping and log calls do not, so
  // the order checked by the tests covers the former only.
  std::vector<std::string> events;  // in call order
  // The records are shallow copies. The pointers in them still lead into the mapped image and stay
  // usable until TearDown unmaps the areas.
  std::vector<sys__setup__tasks_struct> setups;
  std::vector<iomgrupdateconfiguration2_struct> configurations;
  std::vector<iomgrupdatemapping2_struct> mappings;
  std::vector<sys__rts__cycle__2_struct> slotRuns;
  uint8_t input = 0;             // what the "driver" delivers
  std::vector<uint8_t> outputs;  // what it received
  std::vector<std::string> logged;
};
FakeRuntime g_runtime;

// Every channel of a task map, as a driver walks it.
template <class F>
void ForEachChannel(const IO_TASK_MAP* map, F f) {
  for (uint16_t c = 0; c < map->wNumOfConnectorMap; ++c) {
    // Two levels: a task map lists connector maps, and each of those lists its channels. A map
    // with no connectors or no channels never calls f.
    const IO_CONNECTOR_MAP& connector = map->pConnectorMapList[c];
    for (uint32_t k = 0; k < connector.dwNumOfChannels; ++k) f(connector.pChannelMapList[k]);
  }
}

}  // namespace

// Stand-ins of the runtime's exports: one parameter record each.
extern "C" {
static void FakeSetupTasks(void* p) {
  g_runtime.setups.push_back(*static_cast<sys__setup__tasks_struct*>(p));
  g_runtime.events.push_back("setup");
}
static void FakeRtsCycle2(void* p) {
  auto* cycle = static_cast<sys__rts__cycle__2_struct*>(p);
  // Copied by value because the record belongs to the caller and may be gone once the call
  // returns.
  g_runtime.slotRuns.push_back(*cycle);
  // The range becomes part of the event text, as in "slots 0..14999", so one comparison of strings
  // checks both the order of the calls and their bounds.
  g_runtime.events.push_back("slots " + std::to_string(cycle->iFirstSlot) + ".." + std::to_string(cycle->iLastSlot));
}
static void FakeUpdateConfiguration2(void* p) {
  auto* record = static_cast<iomgrupdateconfiguration2_struct*>(p);
  g_runtime.configurations.push_back(*record);
  // The result goes into the caller's record. The copy stored above was taken before and still
  // holds whatever the application had put there.
  record->Result = ERR_OK;
}
static void FakeUpdateMapping2(void* p) {
  auto* record = static_cast<iomgrupdatemapping2_struct*>(p);
  g_runtime.mappings.push_back(*record);
  record->Result = ERR_OK;
}
static void FakeReadInputs(void* p) {
  auto* record = static_cast<iomgrreadinputs_struct*>(p);
  ForEachChannel(record->pTaskMap, [](const IO_CHANNEL_MAP& channel) {
    // The bit offset is turned into a byte offset: 0 to 7 address the first byte, 8 to 15 the
    // next. The whole byte is overwritten, which suits the demo's 8-bit channels.
    channel.pbyIecAddress[channel.wIecAddressBitOffset / 8] = g_runtime.input;
  });
  g_runtime.events.push_back("read inputs");
  record->Result = ERR_OK;
}
static void FakeWriteOutputs(void* p) {
  auto* record = static_cast<iomgrwriteoutputs_struct*>(p);
  ForEachChannel(record->pTaskMap, [](const IO_CHANNEL_MAP& channel) {
    // One byte is appended per output channel and never removed, so with the demo's single output
    // channel the list has one entry per cycle.
    g_runtime.outputs.push_back(channel.pbyIecAddress[channel.wIecAddressBitOffset / 8]);
  });
  g_runtime.events.push_back("write outputs");
  record->Result = ERR_OK;
}
static void FakeLogAdd2(void* p) {
  auto* record = static_cast<DEMO_LOGADD2_PARAMS*>(p);
  // The text is copied into a string, so the log entry does not depend on the application's buffer
  // after the call.
  g_runtime.logged.emplace_back(record->szInfo);
  record->LogAdd2 = ERR_OK;
}
}

namespace {

// The keys are the names under which the download request asks for externals, spelled exactly
// alike. An external added to the demo needs an entry here, or Download fails the test with its
// name.
const std::map<std::string, IEC_FUNCTION> kRuntimeFunctions = {
    {"__sys__setup__tasks", FakeSetupTasks},
    {"__sys__rts__cycle__2", FakeRtsCycle2},
    {"iomgrupdateconfiguration2", FakeUpdateConfiguration2},
    {"iomgrupdatemapping2", FakeUpdateMapping2},
    {"iomgrreadinputs", FakeReadInputs},
    {"iomgrwriteoutputs", FakeWriteOutputs},
    {"logadd2", FakeLogAdd2},
};

// An arbitrary non-null value that is never dereferenced here. The tests compare it with the
// handle the application passes on in its slot calls.
RTS_HANDLE const kTaskHandle = reinterpret_cast<RTS_HANDLE>(0x5A5A0001);

// Each test gets the demo freshly mapped and downloaded, but not yet relocated or initialised.
// Tests that need a running application call Load, and then Cycle for each task cycle.
class DemoNativeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops the records of the test before, whose pointers lead into areas that are unmapped by
    // now.
    g_runtime = FakeRuntime{};
    std::string error;
    ASSERT_TRUE(iecimage::LoadImageFile(DemoImage(), &image_, &error)) << error;
    // Has to come before the downloads, because MapArea looks up each area's address in
    // configured_.
    ReadAreaAddresses();
    std::vector<Record> records;
    // The first record must be of service 3 and the rest of service 5; the tags of the latter are
    // applied in file order. That order matters: blocks and externals can be placed only once the
    // area list has been mapped.
    ASSERT_TRUE(SplitRecords(ReadFile(DemoPack(".requests")), 0, &records));
    ASSERT_EQ(records.at(0).header.usServiceId, 3);
    for (size_t i = 1; i < records.size(); ++i) {
      ASSERT_EQ(records[i].header.usServiceId, 5);
      std::vector<Tag> tags;
      ASSERT_EQ(Decode(records[i].content, &tags), ERR_OK);
      // A fatal assertion returns just from the function it stands in. The macro checks for one
      // and leaves SetUp too, so no later tag is applied to a half-finished download.
      for (const Tag& tag : tags) ASSERT_NO_FATAL_FAILURE(Download(tag));
    }
    // Area 0 holds the code, and nothing can be called without it.
    ASSERT_NE(bases_[0], nullptr);
  }

  void TearDown() override {
    // Areas that were never mapped are still null and are skipped, which also covers a SetUp that
    // stopped early. Unmapping frees the fixed addresses for the next test in this process;
    // otherwise its MAP_FIXED_NOREPLACE would be refused.
    for (size_t i = 0; i < IEC_MAX_AREAS; ++i)
      if (bases_[i] != nullptr) munmap(bases_[i], sizes_[i]);
  }

  // "<name>.Area.<n>.Address=0x..." of the configuration lines.
  void ReadAreaAddresses() {
    std::istringstream lines(ReadText(DemoPack(".cfg")));
    const std::string prefix = "Demo.Area.";
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(prefix, 0) != 0) continue;
      const size_t dot = line.find(".Address=");
      ASSERT_NE(dot, std::string::npos) << line;
      // For a line starting "Demo.Area.1.Address=0x40100000" the prefix is 10 characters long and
      // dot is 11, so the index text is "1". The address starts 9 characters after dot, past
      // ".Address=", and base 16 accepts its 0x.
      const unsigned index = static_cast<unsigned>(std::stoul(line.substr(prefix.size(), dot - prefix.size())));
      ASSERT_LT(index, IEC_MAX_AREAS);
      configured_[index] = std::stoull(line.substr(dot + 9), nullptr, 16);
    }
  }

  // Applies one tag of a download request to the mapped memory: areas are mapped, blocks copied,
  // external slots filled and entry locations noted. Tags with other ids are ignored.
  void Download(const Tag& tag) {
    switch (tag.id) {
      case 0x01: {
        const uint16_t count = Get<uint16_t>(tag.content.data());
        // The area list starts at byte 44 with 8 bytes per area, so three areas need 44 + 24 = 68
        // bytes. Checked before the loop reads any of them.
        ASSERT_GE(tag.content.size(), 44u + 8u * count);
        for (uint16_t i = 0; i < count; ++i) {
          const uint8_t* d = tag.content.data() + 44 + 8 * i;
          // Within an entry the size is at byte 0, the index at byte 4 and the type at byte 6,
          // hence the arguments out of file order.
          ASSERT_NO_FATAL_FAILURE(MapArea(Get<uint16_t>(d + 4), Get<uint32_t>(d), Get<uint16_t>(d + 6)));
        }
        break;
      }
      case 0x82:
        for (const Tag* block : tag.All(0xA0)) {
          const Tag& location = *block->Child(0x21);
          const Tag& bytes = *block->Child(0x22);
          // The content of the bytes tag opens with its own 32-bit length, and the data follows
          // from byte 4.
          const uint32_t length = bytes.U32();
          ASSERT_LE(length + 4u, bytes.content.size());
          uint8_t* place = Place(location.Area(), location.Offset(), length);
          ASSERT_NE(place, nullptr);
          std::memcpy(place, bytes.content.data() + 4, length);
        }
        break;
      case 0x85:
        for (const Tag* group : tag.All(0x80)) {
          const Tag& descriptor = *group->Child(1);
          const std::string name = group->Child(2)->Text();
          auto function = kRuntimeFunctions.find(name);
          ASSERT_NE(function, kRuntimeFunctions.end()) << "the demo links " << name;
          uint8_t* slot = Place(descriptor.Area(), descriptor.Offset(), sizeof(IEC_FUNCTION));
          ASSERT_NE(slot, nullptr);
          std::memcpy(slot, &function->second, sizeof(IEC_FUNCTION));
        }
        break;
      case 0x86:
        // Child 0x72 is left out. The others give an area and offset under their tag id, which
        // Location later looks up with the IEC_ENTRY_TAG values.
        for (const Tag& child : tag.children)
          if (child.id != 0x72) locations_[child.id] = {child.Area(), child.Offset()};
        break;
      default:
        break;
    }
  }

  // The code and data areas at their configured addresses, the retain area
  // wherever the system puts it, so that the relocation has to move the
  // retain pointer.
  void MapArea(uint16_t index, uint32_t size, uint16_t type) {
    ASSERT_LT(index, IEC_MAX_AREAS);
    ASSERT_NE(configured_.count(index), 0u) << "the configuration places area " << index;
    // Rounds up to whole pages of 4096 bytes: 0x10000 stays as it is, 0x10001 becomes 0x11000. The
    // rounded length is also what munmap gets.
    const size_t length = (size + 4095) & ~size_t{4095};
    void* want = (type & IEC_AREA_TYPE_RETAIN) ? nullptr : reinterpret_cast<void*>(configured_[index]);
    // MAP_FIXED_NOREPLACE makes mmap fail when something already lies at the address, where plain
    // MAP_FIXED would silently replace it, possibly a part of the test program itself.
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (want ? MAP_FIXED_NOREPLACE : 0);
    // Anonymous memory starts as zeros, which gives the variables that are not downloaded their
    // initial value. All areas are mapped alike, so the code area can be both written by the
    // download and executed.
    void* base = mmap(want, length, PROT_READ | PROT_WRITE | PROT_EXEC, flags, -1, 0);
    ASSERT_NE(base, MAP_FAILED) << "area " << index << ": " << std::strerror(errno);
    bases_[index] = static_cast<uint8_t*>(base);
    sizes_[index] = length;
    if (want) {
      // Kernels that do not know MAP_FIXED_NOREPLACE take the address as a mere hint and may
      // choose another, so the result is compared.
      ASSERT_EQ(base, want);
    } else {
      // Were the retain area to land on its configured address by chance, the relocation tests
      // would pass without anything having been moved.
      ASSERT_NE(reinterpret_cast<uint64_t>(base), configured_[index]);
    }
  }

  // The bytes at an area's offset, or null (a failure) outside the area.
  uint8_t* Place(uint16_t area, uint32_t offset, size_t size) {
    // The index is checked before it is used on the arrays, and the sum is formed in 64 bits so
    // that a large offset cannot wrap around and appear to fit.
    if (area >= IEC_MAX_AREAS || bases_[area] == nullptr || uint64_t{offset} + size > sizes_[area]) {
      ADD_FAILURE() << "no " << size << " bytes at area " << area << ", offset " << offset;
      return nullptr;
    }
    return bases_[area] + offset;
  }
  uint8_t* Location(uint32_t tag) {
    auto it = locations_.find(tag);
    if (it == locations_.end()) {
      ADD_FAILURE() << "no location " << tag;
      return nullptr;
    }
    // Asks for 8 bytes, the width of the function pointer that Call reads from there.
    return Place(it->second.first, it->second.second, 8);
  }
  // Calls the entry point whose slot a location of the end tag names.
  void Call(uint32_t tag, void* params) {
    uint8_t* slot = Location(tag);
    ASSERT_NE(slot, nullptr);
    // The location names a slot and not the function itself, so there is one more step: read the
    // pointer, then call it. The relocation routine is called this way before anything is
    // relocated, so the value downloaded into its slot must already be a valid code address.
    const IEC_FUNCTION entry = Get<IEC_FUNCTION>(slot);
    ASSERT_NE(entry, nullptr) << "entry " << tag;
    entry(params);
  }

  // Where a symbol of the image lies now.
  uint8_t* Address(const std::string& symbol) {
    const iecimage::Symbol* s = image_.FindSymbol(symbol);
    EXPECT_NE(s, nullptr) << symbol;
    const iecimage::Area* area = image_.AreaOf(s->value);
    // Keeps the symbol's distance from the start of its area and applies it to the mapped base. A
    // symbol linked at 0x40200010 in the area linked at 0x40200000 lies 0x10 bytes above that
    // area's base.
    return bases_[area->index] + (s->value - area->linkAddress);
  }
  // These three overlay the application's own memory with the structures of its headers, so a test
  // sees changes at once and can compare the addresses with pointers the application hands out.
  DEMO_VARIABLES& Variables() { return *reinterpret_cast<DEMO_VARIABLES*>(Address("g_demo")); }
  DEMO_RETAIN& Retain() { return *reinterpret_cast<DEMO_RETAIN*>(Address("__iec_retain_storage_g_pRetain")); }
  IEC_TASK_DESC& TaskDesc() { return *reinterpret_cast<IEC_TASK_DESC*>(Address("g_mainTask")); }

  void Relocate() {
    // The array of bases is passed in both pointers. The relocation test passes differences as the
    // second one and expects the same outcome.
    IEC_RELOCATE_PARAMS params{reinterpret_cast<void* const*>(bases_), IEC_RELOCATE_VERSION, bases_, 0};
    Call(IEC_ENTRY_TAG_RELOCATE, &params);
  }
  void GlobalInit(bool initRetains) {
    IEC_GLOBAL_INIT_PARAMS params{static_cast<RTS_UI8>(initRetains ? 1 : 0), {0, 0, 0}};
    Call(IEC_ENTRY_TAG_GLOBAL_INIT, &params);
  }
  // Brings the application to the point where tasks can run. Relocation comes first because the
  // later routines use pointers stored in the image, and the download POU comes last because it
  // registers the task that Cycle needs.
  void Load() {
    ASSERT_NO_FATAL_FAILURE(Relocate());
    ASSERT_NO_FATAL_FAILURE(GlobalInit(true));
    const IEC_RUNTIME_VERSION version = {{3, 5, 19, 0}};
    uint8_t* place = Location(IEC_ENTRY_TAG_RUNTIME_VERSION);
    ASSERT_NE(place, nullptr);
    // This location takes data and not a function, so it is filled directly instead of going
    // through Call.
    std::memcpy(place, &version, sizeof version);
    ASSERT_NO_FATAL_FAILURE(Call(IEC_ENTRY_TAG_DOWNLOAD_POU, nullptr));
  }
  // Runs the task through the description the application registered, not through the g_mainTask
  // symbol, so a wrong registration shows up in the cycle tests too.
  void Cycle(uint8_t input) {
    g_runtime.input = input;
    // Fails when Load has not run, before the empty list would be indexed.
    ASSERT_EQ(g_runtime.setups.size(), 1u);
    IEC_TASK_DESC* desc = g_runtime.setups[0].ppTaskDescs[0];
    IEC_TASK_CALL call{desc, &application_, kTaskHandle, 0};
    desc->pfEntry(&call);
  }

  iecimage::Image image_;
  // Area index to the address from the configuration lines.
  std::map<unsigned, uint64_t> configured_;
  // Start of each mapped area by index, null while it is not mapped. It also serves as the table
  // of bases given to the relocation routine.
  uint8_t* bases_[IEC_MAX_AREAS] = {};
  size_t sizes_[IEC_MAX_AREAS] = {};
  // Tag id to area and offset. Kept as a pair and resolved on use, so the bounds are checked each
  // time.
  std::map<uint32_t, std::pair<uint16_t, uint32_t>> locations_;
  // Zeroed; it gives the task call a valid application pointer.
  IEC_APPLICATION_HEAD application_{};
};

TEST_F(DemoNativeTest, RelocationPointsTheImageAtItsAreas) {
  const iecimage::Area& retain = image_.areas.at(2);
  ASSERT_TRUE(retain.retain());
  // The pointer variable itself is in the data area, while its target is in the retain area. It is
  // therefore the word that shows whether relocation took the retain area's real base into
  // account.
  DEMO_RETAIN** pointer = reinterpret_cast<DEMO_RETAIN**>(Address("g_pRetain"));
  const iecimage::Symbol* storage = image_.FindSymbol("__iec_retain_storage_g_pRetain");
  EXPECT_EQ(reinterpret_cast<uint64_t>(*pointer), storage->value) << "downloaded with its link-time value";

  Relocate();
  EXPECT_EQ(*pointer, &Retain());
  // Spells out the expected address from the symbol and the area's base, without going through the
  // helpers.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(*pointer), bases_[retain.index] + (storage->value - retain.linkAddress));
  EXPECT_STREQ(TaskDesc().pszName, DEMO_TASK_NAME);

  // Relocating again, or with differences in the second pointer, changes
  // nothing: the values come from the relocation entries.
  Relocate();
  EXPECT_EQ(*pointer, &Retain());
  RTS_INTPTR differences[IEC_MAX_AREAS] = {};
  IEC_RELOCATE_PARAMS params{reinterpret_cast<void* const*>(bases_), IEC_RELOCATE_VERSION, differences, 0};
  Call(IEC_ENTRY_TAG_RELOCATE, &params);
  EXPECT_EQ(*pointer, &Retain());
  EXPECT_STREQ(TaskDesc().pszName, DEMO_TASK_NAME);
}

TEST_F(DemoNativeTest, GlobalInitHandsTheIoConfigurationAndMappingToTheIoManager) {
  ASSERT_NO_FATAL_FAILURE(Relocate());
  ASSERT_NO_FATAL_FAILURE(GlobalInit(true));
  ASSERT_EQ(g_runtime.configurations.size(), 1u);
  // The record is a copy, but its connector list is still the application's own array.
  const iomgrupdateconfiguration2_struct& config = g_runtime.configurations[0];
  EXPECT_STREQ(config.pszApplication, "Demo");
  ASSERT_EQ(config.ulCount, DEMO_NUM_CONNECTORS);
  const IO_CONFIG_CONNECTOR* connectors = config.pConnectorList;
  EXPECT_EQ(connectors[0].wType, DEMO_MODULE_TYPE_ROOT);
  EXPECT_EQ(connectors[0].pFather, nullptr);
  EXPECT_EQ(connectors[0].hIoDrv, nullptr);
  EXPECT_EQ(connectors[1].wType, DEMO_MODULE_TYPE_IO);
  // The father is given as a pointer into the same list, so the address is compared and not the
  // content.
  EXPECT_EQ(connectors[1].pFather, &connectors[0]);
  ASSERT_EQ(connectors[1].dwNumOfParameters, 2u);
  const IO_CONFIG_PARAMETER* parameters = connectors[1].pParameterList;
  EXPECT_EQ(parameters[0].dwParameterId, DEMO_PARAMETER_INPUT);
  EXPECT_EQ(parameters[1].dwParameterId, DEMO_PARAMETER_OUTPUT);
  EXPECT_LT(parameters[0].dwParameterId, parameters[1].dwParameterId) << "sorted by id";
  EXPECT_EQ(parameters[0].wLen, 8);

  ASSERT_EQ(g_runtime.mappings.size(), 1u);
  const iomgrupdatemapping2_struct& mapping = g_runtime.mappings[0];
  EXPECT_STREQ(mapping.pszApplication, "Demo");
  ASSERT_EQ(mapping.ulCount, DEMO_NUM_TASK_MAPS);
  const IO_TASK_MAP* maps = mapping.pTaskMapList;
  // The order of the rows is the expected order of the task maps, inputs first. The variables are
  // given as addresses, because a channel has to point at the very byte the task code uses.
  const struct {
    uint16_t type;
    uint32_t parameter;
    uint8_t* variable;
  } expected[] = {{IO_MAP_INPUT, DEMO_PARAMETER_INPUT, &Variables().byInput},
                  {IO_MAP_OUTPUT, DEMO_PARAMETER_OUTPUT, &Variables().byOutput}};
  for (size_t i = 0; i < DEMO_NUM_TASK_MAPS; ++i) {
    EXPECT_EQ(maps[i].dwTaskId, 0u) << "the task's index";
    EXPECT_EQ(maps[i].wType, expected[i].type);
    ASSERT_EQ(maps[i].wNumOfConnectorMap, 1);
    const IO_CONNECTOR_MAP& connectorMap = maps[i].pConnectorMapList[0];
    EXPECT_EQ(connectorMap.pConnector, &connectors[1]);
    ASSERT_EQ(connectorMap.dwNumOfChannels, 1u);
    const IO_CHANNEL_MAP& channel = connectorMap.pChannelMapList[0];
    EXPECT_EQ(channel.pParameter->dwParameterId, expected[i].parameter);
    EXPECT_EQ(channel.pbyIecAddress, expected[i].variable);
    EXPECT_EQ(channel.wSize, 8);
    EXPECT_EQ(channel.wBaseTypeClass, DEMO_TYPE_CLASS_BYTE);
  }
  EXPECT_TRUE(g_runtime.setups.empty()) << "tasks come with the download POU";
}

TEST_F(DemoNativeTest, DownloadPouHandsTheDeclaredTaskToTheRuntime) {
  ASSERT_NO_FATAL_FAILURE(Load());
  ASSERT_EQ(g_runtime.setups.size(), 1u);
  const sys__setup__tasks_struct& setup = g_runtime.setups[0];
  EXPECT_EQ(setup.usReserved, 0);
  EXPECT_STREQ(setup.pszApplication, "Demo");
  ASSERT_EQ(setup.iNumTasks, 1);
  const IEC_TASK_DESC* desc = setup.ppTaskDescs[0];
  EXPECT_EQ(desc, &TaskDesc());
  EXPECT_EQ(desc->ulVersion, DEMO_TASK_DESC_VERSION);
  EXPECT_STREQ(desc->pszName, DEMO_TASK_NAME);
  EXPECT_EQ(desc->iPriority, DEMO_TASK_PRIORITY);
  EXPECT_EQ(desc->iKind, IEC_TASK_KIND_CYCLIC);
  EXPECT_EQ(desc->bWatchdog, 1);
  EXPECT_EQ(desc->bProfiling, 0);
  EXPECT_EQ(desc->ulInterval, DEMO_TASK_INTERVAL_US);
  EXPECT_EQ(desc->ulWatchdogTime, DEMO_TASK_WATCHDOG_US);
  EXPECT_EQ(desc->ulWatchdogSensitivity, DEMO_TASK_WATCHDOG_SENSITIVITY);
  EXPECT_EQ(desc->pfEventCondition, nullptr);
  EXPECT_EQ(desc->pszExternalEvent, nullptr);
  EXPECT_EQ(desc->usStatus, 0);
  EXPECT_EQ(desc->ulCycleCount, 0u);
  EXPECT_EQ(desc->usNumJitterEntries, 0);
  EXPECT_EQ(desc->iCore, -1);
  EXPECT_EQ(desc->pTaskGroup, nullptr);
  const uint8_t* entry = reinterpret_cast<const uint8_t*>(desc->pfEntry);
  // The address is compared with the mapped range, which shows that the task's entry belongs to
  // the downloaded code.
  EXPECT_TRUE(entry >= bases_[0] && entry < bases_[0] + sizes_[0]) << "the entry lies in the code area";
}

TEST_F(DemoNativeTest, TaskCycleCountsCopiesTheInputByteAndKeepsTheRetainCounter) {
  ASSERT_NO_FATAL_FAILURE(Load());
  // Removes the "setup" event left by Load, so that the list below holds a single cycle.
  g_runtime.events.clear();
  ASSERT_NO_FATAL_FAILURE(Cycle(0x5A));
  EXPECT_EQ(Variables().ulCycles, 1u);
  EXPECT_EQ(Retain().ulCounter, 1u);
  EXPECT_EQ(g_runtime.outputs, (std::vector<uint8_t>{0x5A}));

  // The slot functions of the I/O update run around the copies.
  EXPECT_EQ(g_runtime.events,
            (std::vector<std::string>{"slots 0..14999", "read inputs", "slots 15000..44999", "slots 45000..74999",
                                      "write outputs", "slots 75000..2147483647"}));
  // The four ranges follow each other without a gap from 0 to the largest int. Each of these slots
  // must fall into the range run at its position.
  const int ioSlots[] = {IEC_SLOT_INPUTS_BEGIN, IEC_SLOT_INPUTS_END, IEC_SLOT_OUTPUTS_BEGIN, IEC_SLOT_OUTPUTS_END};
  // The clear above emptied only the events, so a count of 4 also shows that Load ran no slots.
  ASSERT_EQ(g_runtime.slotRuns.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(g_runtime.slotRuns[i].hTask, kTaskHandle);
    EXPECT_LE(g_runtime.slotRuns[i].iFirstSlot, ioSlots[i]);
    EXPECT_GE(g_runtime.slotRuns[i].iLastSlot, ioSlots[i]);
  }

  ASSERT_NO_FATAL_FAILURE(Cycle(0xA5));
  ASSERT_NO_FATAL_FAILURE(Cycle(0x01));
  EXPECT_EQ(Variables().ulCycles, 3u);
  EXPECT_EQ(Retain().ulCounter, 3u);
  EXPECT_EQ(Variables().byOutput, 0x01);
  EXPECT_EQ(g_runtime.outputs, (std::vector<uint8_t>{0x5A, 0xA5, 0x01}));
}

TEST_F(DemoNativeTest, EveryHundredthCycleLogsTheCycleCount) {
  ASSERT_NO_FATAL_FAILURE(Load());
  // With a log every 100 cycles this runs 201 of them, one past the second entry, so that an extra
  // entry straight after it would be noticed.
  for (RTS_UI32 i = 0; i < 2 * DEMO_LOG_EVERY_CYCLES + 1; ++i) ASSERT_NO_FATAL_FAILURE(Cycle(0));
  EXPECT_EQ(g_runtime.logged, (std::vector<std::string>{"Demo cycles: 100", "Demo cycles: 200"}));
}

TEST_F(DemoNativeTest, GlobalInitKeepsTheRetainDataUnlessAskedAndRestoresTheCompiledMapping) {
  ASSERT_NO_FATAL_FAILURE(Load());
  // Four cycles bring the retain counter to 4, a value that can be told from both a reset and a
  // single cycle.
  for (uint8_t i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(Cycle(i));
  // What the I/O manager writes into the compiled mapping.
  IO_TASK_MAP* maps = g_runtime.mappings.at(0).pTaskMapList;
  // Arbitrary non-zero values. The list belongs to the application's memory, so these writes
  // change the compiled mapping itself, and GlobalInit has to undo them.
  maps[0].dwTaskId = 0x00070000;
  maps[0].pConnectorMapList[0].dwIoMgrSpecific = 1;

  // Without the request to initialise retains the ordinary variables start over at 0, while the
  // counter keeps its 4.
  GlobalInit(false);  // a boot project replayed with its retain data
  EXPECT_EQ(Variables().ulCycles, 0u);
  EXPECT_EQ(Retain().ulCounter, 4u);
  EXPECT_EQ(maps[0].dwTaskId, 0u);
  EXPECT_EQ(maps[0].pConnectorMapList[0].dwIoMgrSpecific, 0u);
  // One hand-over came from Load and one from this call: the configuration is given out on each
  // GlobalInit.
  EXPECT_EQ(g_runtime.configurations.size(), 2u);

  GlobalInit(true);  // cold
  EXPECT_EQ(Retain().ulCounter, 0u);
}

TEST_F(DemoNativeTest, GlobalExitReleasesTheIoConfigurationAndMapping) {
  ASSERT_NO_FATAL_FAILURE(Load());
  Call(IEC_ENTRY_TAG_GLOBAL_EXIT, nullptr);
  // The first record comes from GlobalInit within Load, the second from the exit. A release is an
  // update with a null list and a count of 0, still under the application's name.
  ASSERT_EQ(g_runtime.configurations.size(), 2u);
  EXPECT_EQ(g_runtime.configurations[1].pConnectorList, nullptr);
  EXPECT_EQ(g_runtime.configurations[1].ulCount, 0u);
  EXPECT_STREQ(g_runtime.configurations[1].pszApplication, "Demo");
  ASSERT_EQ(g_runtime.mappings.size(), 2u);
  EXPECT_EQ(g_runtime.mappings[1].pTaskMapList, nullptr);
  EXPECT_EQ(g_runtime.mappings[1].ulCount, 0u);
}

}  // namespace
