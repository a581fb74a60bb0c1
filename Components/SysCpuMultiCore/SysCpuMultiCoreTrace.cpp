// The load traces of SysCpuMultiCore: trace packets "CpuCoreLoad" and
// "PlcLoad" with one record for the average and one per core, when the
// settings enable them.
#include "CMUtils.h"
#include "CmpSettings.h"
#include "CmpTraceMgr.h"
#include "SysCpuMultiCoreInternal.h"
#include "SysMem.h"
#include "SysTime.h"

namespace {

constexpr RTS_UI32 kBufferEntries = 200;
constexpr RTS_UI32 kPacketFlags = TRACE_PACKET_FLAG_SYSTEM | TRACE_PACKET_FLAG_TIMESTAMP_US;
constexpr RTS_UI32 kSampleIntervalMs = 1000;
constexpr RTS_UI32 kAverageColour = 0xFF000000u;
// Picked by core number modulo 8, so core 8 gets the red of core 0 again.
constexpr RTS_UI32 kCoreColours[] = {0xFFFF0000u, 0xFF0000FFu, 0xFF008000u, 0xFF800080u,
                                     0xFFA52A2Au, 0xFF808000u, 0xFF00FF00u, 0xFF00FFFFu};
constexpr RTS_UI32 kAverageParameter = 0xFFFFFFFFu;  // SYSMC_LOAD_AVERAGE in a u32

// The three texts come first because the two instances below are initialised with just those. The
// handles start invalid, so a trace that was never enabled passes through sampling and Delete
// without effect.
struct LoadTrace {
  const char* packetName;
  const char* enableKey;
  const char* recordPrefix;  // "<prefix>-Average", "<prefix>.Core-%u"
  RTS_HANDLE hPacket = RTS_INVALID_HANDLE;
  RTS_HANDLE hAverage = RTS_INVALID_HANDLE;
  // Allocated in Create and freed in Delete. Null when the trace is off or the allocation failed,
  // which is why the loops over the cores test it as well as the count.
  RTS_HANDLE* phCores = nullptr;  // one record per core
  RTS_UI32 cores = 0;
};

LoadTrace s_cpuLoad{"CpuCoreLoad", "CpuLoadTrace.Enable", "CpuLoad"};
LoadTrace s_plcLoad{"PlcLoad", "PlcLoadTrace.Enable", "PlcLoad"};
RTS_UI32 s_lastSampleMs = 0;
// False until the first cycle after the start, so that cycle samples at once whatever
// s_lastSampleMs still holds.
bool s_sampled = false;

bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

// Describes a one-byte value whose address carries only a parameter: the core number, or
// kAverageParameter for the average. Sample must therefore pass exactly one byte to these records.
RTS_HANDLE AddRecord(RTS_HANDLE hPacket, const char* name, RTS_UI32 parameter, RTS_UI32 colour) {
  TRACE_RECORD_CONFIG config{};
  config.variable.pszName = const_cast<char*>(name);
  config.variable.address.ulFlags = TRACE_ADDRESS_FLAG_IOCONFIG;
  config.variable.address.aulParam[0] = parameter;
  config.variable.ulTypeClass = TRACE_TYPE_CLASS_BYTE;
  config.variable.ulSize = 1;
  config.ulGraphColor = colour;
  config.ulGraphType = TRACE_GRAPH_TYPE_LINES;
  return TraceMgrRecordAdd(hPacket, &config, nullptr);
}

void Create(LoadTrace* trace) {
  RTS_I32 enabled = 0;
  SettgGetIntValue(SYSCPUMULTICORE_COMPONENT_NAME, trace->enableKey, &enabled, 0, 0);
  // Only the value 1 switches the trace on. Otherwise hPacket stays invalid, and that is what the
  // sampling functions test.
  if (enabled != 1) return;
  TRACE_PACKET_CONFIG config{};
  config.pszName = const_cast<char*>(trace->packetName);
  config.ulBufferEntries = kBufferEntries;
  config.ulFlags = kPacketFlags;
  RTS_RESULT result;
  trace->hPacket = TraceMgrPacketCreate(&config, &result);
  if (result != ERR_OK) return;
  // One buffer is rewritten for each record, so the name is only valid during the AddRecord call.
  char name[48];
  CMUtlsnprintf(name, sizeof name, "%s-Average", trace->recordPrefix);
  // The average goes in ahead of the cores, so it is the first record a reader of the packet gets.
  trace->hAverage = AddRecord(trace->hPacket, name, kAverageParameter, kAverageColour);
  trace->cores = SysMCGetNumOfCores(nullptr);
  trace->phCores = static_cast<RTS_HANDLE*>(
      SysMemAllocData(SYSCPUMULTICORE_COMPONENT_NAME, trace->cores * sizeof(RTS_HANDLE), nullptr));
  for (RTS_UI32 core = 0; trace->phCores && core < trace->cores; core++) {
    CMUtlsnprintf(name, sizeof name, "%s.Core-%u", trace->recordPrefix, static_cast<unsigned>(core));
    trace->phCores[core] = AddRecord(trace->hPacket, name, core, kCoreColours[core % 8]);
  }
  // Comes after the last AddRecord, since it closes the set-up of the packet.
  TraceMgrPacketComplete(trace->hPacket);
}

// Puts back the invalid handles and the null pointer, so a second call, or a call for a trace that
// was never created, does nothing.
void Delete(LoadTrace* trace) {
  if (trace->phCores) SysMemFreeData(SYSCPUMULTICORE_COMPONENT_NAME, trace->phCores);
  trace->phCores = nullptr;
  if (IsHandle(trace->hPacket)) TraceMgrPacketDelete(trace->hPacket);
  trace->hPacket = trace->hAverage = RTS_INVALID_HANDLE;
}

void Sample(RTS_HANDLE hPacket, RTS_HANDLE hRecord, RTS_UI8 load) {
  if (IsHandle(hRecord)) TraceMgrRecordUpdate3(hPacket, hRecord, &load, sizeof load);
}

// The processor load, only while the packet records.
void SampleCpuLoad() {
  LoadTrace* trace = &s_cpuLoad;
  TRACE_PACKET_STATE state{};
  if (!IsHandle(trace->hPacket) || TraceMgrPacketGetState(trace->hPacket, &state) != ERR_OK ||
      state.ulState != TRACE_PACKET_STATE_RUNNING)
    return;
  RTS_UI8 load = 0;
  // The result is not tested. Where the platform measures no load the byte comes back as 0, and
  // that 0 is recorded. The cores below are treated differently: one that cannot be read gets no
  // sample.
  SysMCGetLoad(SYSMC_LOAD_AVERAGE, &load);
  Sample(trace->hPacket, trace->hAverage, load);
  for (RTS_UI32 core = 0; trace->phCores && core < trace->cores; core++) {
    if (SysMCGetLoad(static_cast<RTS_I32>(core), &load) == ERR_OK) Sample(trace->hPacket, trace->phCores[core], load);
  }
}

// The PLC load, measured by the scheduler, which is found by name (a
// runtime without a scheduler records nothing).
void SamplePlcLoad() {
  LoadTrace* trace = &s_plcLoad;
  if (!IsHandle(trace->hPacket)) return;
  using LoadOfCore = RTS_UI32 (*)(RTS_I32, RTS_RESULT*);
  // Looked up at each sample, so no pointer to the scheduler is kept between cycles.
  const auto pfLoadOfCore = CMImportOptional<LoadOfCore>("SchedGetProcessorLoadOfCore");
  if (pfLoadOfCore == nullptr) return;
  RTS_RESULT result = ERR_OK;
  const RTS_UI32 average = pfLoadOfCore(SYSMC_LOAD_AVERAGE, &result);
  if (result == ERR_OK) Sample(trace->hPacket, trace->hAverage, static_cast<RTS_UI8>(average));
  for (RTS_UI32 core = 0; trace->phCores && core < trace->cores; core++) {
    const RTS_UI32 load = pfLoadOfCore(static_cast<RTS_I32>(core), &result);
    if (result == ERR_OK) Sample(trace->hPacket, trace->phCores[core], static_cast<RTS_UI8>(load));
  }
}

}  // namespace

RTS_RESULT SysMCTraceInit3(void) {
  Create(&s_cpuLoad);
  Create(&s_plcLoad);
  s_sampled = false;
  return ERR_OK;
}

RTS_RESULT SysMCTraceCommCycle(void) {
  const RTS_UI32 now = SysTimeGetMs();
  // The unsigned difference stays right when the millisecond counter wraps: from 0xFFFFFF00 to
  // 0x00000300 it is 0x400, or 1024 ms, and a sample is due.
  if (s_sampled && now - s_lastSampleMs < kSampleIntervalMs) return ERR_OK;
  s_sampled = true;
  // Set even if neither packet takes a sample, so the next attempt is a full interval away in that
  // case too.
  s_lastSampleMs = now;
  SampleCpuLoad();
  SamplePlcLoad();
  return ERR_OK;
}

RTS_RESULT SysMCTraceExit3(void) {
  Delete(&s_cpuLoad);
  Delete(&s_plcLoad);
  return ERR_OK;
}
