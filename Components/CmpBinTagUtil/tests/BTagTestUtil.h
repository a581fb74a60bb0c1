// Helpers of the tag-coding tests: byte strings and a decoded tag tree.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "CmpBinTagUtil.h"
#include "TagTree.h"

namespace btagtest {

using Bytes = std::vector<RTS_UI8>;

inline std::string Hex(const RTS_UI8* p, size_t n) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", p[i]);
    out += buf;
  }
  return out;
}
inline std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes Pattern(size_t n, RTS_UI8 seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<RTS_UI8>(seed + i * 7);
  return b;
}

// A 4-aligned buffer (its data is 8-aligned).
struct Buffer {
  explicit Buffer(size_t n) : words((n + 7) / 8 + 1, 0), size(static_cast<RTS_UI32>(n)) {}
  RTS_UI8* data() { return reinterpret_cast<RTS_UI8*>(words.data()); }
  std::vector<RTS_UI64> words;
  RTS_UI32 size;
};

using tagtree::Decode;
using tagtree::Tag;

// The writer's output from the buffer start (service header included).
inline Bytes Written(const BTAG_WRITER& w, const RTS_UI8* start) {
  return Bytes(start, static_cast<const RTS_UI8*>(w.pBase + w.ulPos));
}

}  // namespace btagtest
