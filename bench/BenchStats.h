// What the benchmarks share to report measurements: the median of a series
// (0 for none; of an even count the mean of the middle two), and ours timed
// against a baseline in pairs.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Ours and the baseline in turns, one of each per iteration of the
// benchmark, each timed whole. Reports the medians of both as counters
// "ours_<unit>" and "<baselineName>_<unit>" (nanoseconds divided by
// nsPerUnit) and the median of the pair ratios (ours / baseline) as "ratio".
// An operation that answers false fails the benchmark, with no figures.
template <typename Ours, typename Baseline>
void TimeInPairs(benchmark::State& state, Ours ours, Baseline baseline, const std::string& baselineName,
                 const std::string& unit, double nsPerUnit) {
  std::vector<double> oursNs, baselineNs, ratios;
  auto timed = [](auto&& work) {
    const auto start = std::chrono::steady_clock::now();
    const bool done = work();
    const auto end = std::chrono::steady_clock::now();
    return done ? std::chrono::duration<double, std::nano>(end - start).count() : -1.0;
  };
  for (auto _ : state) {
    const double a = timed(ours), b = timed(baseline);
    if (a < 0 || b < 0) {
      state.SkipWithError("an operation failed");
      return;
    }
    oursNs.push_back(a);
    baselineNs.push_back(b);
    ratios.push_back(a / b);
  }
  state.counters["ours_" + unit] = Median(oursNs) / nsPerUnit;
  state.counters[baselineName + "_" + unit] = Median(baselineNs) / nsPerUnit;
  state.counters["ratio"] = Median(ratios);
}
