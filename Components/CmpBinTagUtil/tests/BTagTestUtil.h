// Helpers of the tag-coding tests: byte strings and a decoded tag tree.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "CmpBinTagUtil.h"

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

// A decoded tag: id, content offset in the message, and content bytes or
// children.
struct Tag {
  RTS_UI32 id = 0;
  RTS_UI32 offset = 0;
  Bytes content;
  std::vector<Tag> children;
  bool operator==(const Tag& o) const {
    return id == o.id && content == o.content && children == o.children;  // offsets may differ
  }
};

// Reads the whole message; the result of the first failing call, else ERR_OK.
inline RTS_RESULT Decode(RTS_UI8* data, RTS_UI32 size, std::vector<Tag>* top) {
  BTAG_READER reader;
  RTS_RESULT result = BTagReaderInit(&reader, data, size);
  if (result != ERR_OK) return result;
  std::vector<std::vector<Tag>*> levels{top};
  for (;;) {
    RTS_I32 status = -5;
    result = BTagReaderMoveNext(&reader, &status);
    if (result != ERR_OK) return result;
    if (status == BTAG_STATUS_END_OF_DATA) return ERR_OK;
    if (status == BTAG_STATUS_END_OF_TAG) {
      levels.pop_back();
      continue;
    }
    Tag tag;
    BTagReaderGetTagId(&reader, &tag.id);
    RTS_UI8* content = nullptr;
    RTS_UI32 len = 0;
    BTagReaderGetComplexContent(&reader, &content, &len);
    tag.offset = static_cast<RTS_UI32>(content - data);
    RTS_UI32 isData = 0;
    BTagReaderIsDataTag(&reader, &isData);
    if (isData) tag.content.assign(content, content + len);
    levels.back()->push_back(tag);
    // A data tag is a level too: the reader leaves it with the next
    // BTAG_STATUS_END_OF_TAG.
    levels.push_back(&levels.back()->back().children);
  }
}

// The writer's output from the buffer start (service header included).
inline Bytes Written(const BTAG_WRITER& w, const RTS_UI8* start) {
  return Bytes(start, static_cast<const RTS_UI8*>(w.pBase + w.ulPos));
}

}  // namespace btagtest
