// Probe components for the component manager's tests: each records the hooks
// it receives and answers what the test set up.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "CMPComponent.h"

struct CMProbe {
  CMPID cmpId = 0;
  RTS_RESULT entryResult = ERR_OK;
  std::map<RTS_UI32, RTS_RESULT> answers;  // hook -> answer (default ERR_OK)
  std::map<RTS_UI32, int> answerTimes;     // hook -> how many times to give that answer (default: always)
  const CMP_EXPORT_ENTRY* exports = nullptr;
  std::vector<RTS_UI32> hooks;  // every hook received, in order
};

inline CMProbe g_cmProbes[4];
// (probe index, hook) of every call, across all probes.
inline std::vector<std::pair<int, RTS_UI32>> g_cmProbeCalls;

template <int N>
RTS_RESULT CMProbeHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  CMProbe& p = g_cmProbes[N];
  p.hooks.push_back(ulHook);
  g_cmProbeCalls.emplace_back(N, ulHook);
  auto it = p.answers.find(ulHook);
  if (it == p.answers.end()) return ERR_OK;
  auto times = p.answerTimes.find(ulHook);
  if (times != p.answerTimes.end()) {
    if (times->second == 0) return ERR_OK;
    times->second--;
  }
  return it->second;
}

template <int N>
RTS_RESULT CMProbeExports() {
  return CMRegisterApi(g_cmProbes[N].exports, nullptr, 1, g_cmProbes[N].cmpId);
}

template <int N>
RTS_RESULT CMProbeEntry(CMP_INIT_RECORD* pInitRecord) {
  CMProbe& p = g_cmProbes[N];
  if (p.entryResult != ERR_OK) return p.entryResult;
  return CMPInitRecord(pInitRecord, p.cmpId, CMProbeHook<N>, p.exports ? CMProbeExports<N> : nullptr);
}

inline void CMResetProbes() {
  for (int i = 0; i < 4; i++) {
    g_cmProbes[i] = CMProbe{};
    g_cmProbes[i].cmpId = 0x7000 + (CMPID)i;
  }
  g_cmProbeCalls.clear();
}

// The hooks a probe received, without the component notifications CH_ON_IMPORT
// to CH_ON_UNREGISTER_INSTANCE.
inline std::vector<RTS_UI32> CMStageHooks(int n) {
  std::vector<RTS_UI32> stages;
  for (RTS_UI32 h : g_cmProbes[n].hooks)
    if (h < CH_ON_IMPORT || h > CH_ON_UNREGISTER_INSTANCE) stages.push_back(h);
  return stages;
}

#define CM_PROBE_ROW(name, n) \
  { name, CMProbeEntry<n>, 0 }
