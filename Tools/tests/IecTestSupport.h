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
#include "TagTree.h"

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

using tagtree::Decode;
using tagtree::Tag;

}  // namespace iectest
