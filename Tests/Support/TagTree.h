// A message of binary tags decoded into a tree by the runtime's own tag
// reader, for tests that check what a component wrote.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "CmpBinTagUtil.h"

namespace tagtree {

// A decoded tag: id, content offset in the message, and the content bytes
// of a data tag or the children of a complex one.
struct Tag {
  RTS_UI32 id = 0;
  RTS_UI32 offset = 0;
  std::vector<RTS_UI8> content;
  std::vector<Tag> children;
  bool data = false;

  bool operator==(const Tag& o) const {
    return id == o.id && content == o.content && children == o.children;  // offsets may differ
  }
  const Tag* Child(RTS_UI32 childId) const {
    for (const Tag& child : children)
      if (child.id == childId) return &child;
    return nullptr;
  }
  std::vector<const Tag*> All(RTS_UI32 childId) const {
    std::vector<const Tag*> out;
    for (const Tag& child : children)
      if (child.id == childId) out.push_back(&child);
    return out;
  }
  // The text of a data tag up to its first NUL.
  std::string Text() const {
    return std::string(reinterpret_cast<const char*>(content.data()),
                       strnlen(reinterpret_cast<const char*>(content.data()), content.size()));
  }
  RTS_UI32 U32(size_t at = 0) const { return At<RTS_UI32>(at, 0xDEADBEEF); }
  // The content as a code location: u16 area index and u32 offset.
  RTS_UI16 Area() const { return content.size() >= 6 ? At<RTS_UI16>(0, 0xFFFF) : 0xFFFF; }
  RTS_UI32 Offset() const { return content.size() >= 6 ? At<RTS_UI32>(2, 0xFFFFFFFF) : 0xFFFFFFFF; }

  template <class T>
  T At(size_t at, T absent) const {
    T value = absent;
    if (at + sizeof value <= content.size()) std::memcpy(&value, content.data() + at, sizeof value);
    return value;
  }
};

// Reads the whole message in place; the result of the first failing call,
// else ERR_OK.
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
    RTS_UI32 isData = 0;
    BTagReaderIsDataTag(&reader, &isData);
    tag.data = isData != 0;
    RTS_UI8* content = nullptr;
    RTS_UI32 length = 0;
    result = BTagReaderGetComplexContent(&reader, &content, &length);
    if (result != ERR_OK) return result;
    tag.offset = static_cast<RTS_UI32>(content - data);
    if (tag.data) tag.content.assign(content, content + length);
    levels.back()->push_back(std::move(tag));
    // A data tag is a level too: the reader leaves it with the next
    // BTAG_STATUS_END_OF_TAG.
    levels.push_back(&levels.back()->back().children);
  }
}

// The same over a 4-aligned copy of the message, as the reader needs.
inline RTS_RESULT Decode(const std::vector<RTS_UI8>& message, std::vector<Tag>* top) {
  std::vector<RTS_UI32> words((message.size() + 3) / 4 + 1, 0);
  RTS_UI8* data = reinterpret_cast<RTS_UI8*>(words.data());
  if (!message.empty()) std::memcpy(data, message.data(), message.size());
  return Decode(data, static_cast<RTS_UI32>(message.size()), top);
}

}  // namespace tagtree
