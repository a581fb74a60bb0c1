// What the toolchain tests share: the built files, the request records of a
// request list or boot project, and their tags as the runtime's tag reader
// sees them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CmpBinTagUtil.h"

namespace iectest {

using Bytes = std::vector<uint8_t>;

// Files of the build (compile definitions of the test target).
inline std::string DemoImage() { return IEC_DEMO_IMAGE; }
inline std::string DemoPack(const std::string& suffix) { return std::string(IEC_DEMO_PACK_DIR) + "/Demo" + suffix; }
inline std::string CallsLibcImage() { return IEC_CALLS_LIBC_IMAGE; }
inline std::string IecpackBinary() { return IEC_IECPACK; }

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string ReadText(const std::string& path) {
  Bytes bytes = ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

template <class T>
T Get(const uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// One recorded request: its service header and content.
struct Record {
  SERVICE_HEADER header{};
  Bytes content;
};

// The records from offset on, back to back to the end: each a 20-byte
// service header (header size 16) and its content.
inline testing::AssertionResult SplitRecords(const Bytes& bytes, size_t offset, std::vector<Record>* records) {
  while (offset < bytes.size()) {
    if (bytes.size() - offset < sizeof(SERVICE_HEADER))
      return testing::AssertionFailure() << "truncated header at " << offset;
    Record record;
    std::memcpy(&record.header, bytes.data() + offset, sizeof record.header);
    if (record.header.usProtocolId != SERVICE_HEADER_PROTOCOL_ID || record.header.usHeaderSize != 16)
      return testing::AssertionFailure() << "bad header at " << offset;
    offset += sizeof(SERVICE_HEADER);
    if (record.header.ulContentSize > bytes.size() - offset)
      return testing::AssertionFailure() << "content beyond the end at " << offset;
    record.content.assign(bytes.begin() + offset, bytes.begin() + offset + record.header.ulContentSize);
    offset += record.header.ulContentSize;
    records->push_back(std::move(record));
  }
  return testing::AssertionSuccess();
}

// A tag as the reader delivers it.
struct Tag {
  uint32_t id = 0;
  bool data = false;
  uint32_t offset = 0;  // of the content in the message
  Bytes content;        // data tags
  std::vector<Tag> children;

  const Tag* Child(uint32_t childId) const {
    for (const Tag& child : children)
      if (child.id == childId) return &child;
    return nullptr;
  }
  std::vector<const Tag*> All(uint32_t childId) const {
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
  uint32_t U32(size_t at = 0) const {
    return at + 4 <= content.size() ? Get<uint32_t>(content.data() + at) : 0xDEADBEEF;
  }
  // A location: u16 area index and u32 offset.
  uint16_t Area() const { return content.size() >= 6 ? Get<uint16_t>(content.data()) : 0xFFFF; }
  uint32_t Offset() const { return content.size() >= 6 ? Get<uint32_t>(content.data() + 2) : 0xFFFFFFFF; }
};

// The whole message through the runtime's tag reader (memory mode, over a
// 4-aligned copy); the result of the first failing call, else 0.
inline RTS_RESULT Decode(const Bytes& message, std::vector<Tag>* top) {
  std::vector<uint32_t> words((message.size() + 3) / 4 + 1, 0);
  uint8_t* data = reinterpret_cast<uint8_t*>(words.data());
  if (!message.empty()) std::memcpy(data, message.data(), message.size());
  BTAG_READER reader;
  RTS_RESULT result = BTagReaderInit(&reader, data, static_cast<RTS_UI32>(message.size()));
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
    RTS_UI32 size = 0;
    result = BTagReaderGetComplexContent(&reader, &content, &size);
    if (result != ERR_OK) return result;
    tag.offset = static_cast<uint32_t>(content - data);
    if (tag.data) tag.content.assign(content, content + size);
    levels.back()->push_back(std::move(tag));
    // A data tag is a level too: the reader leaves it with the next status 1.
    levels.push_back(&levels.back()->back().children);
  }
}

}  // namespace iectest
