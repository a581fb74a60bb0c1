// Fuzz target of the tag reader: any bytes as the content of a request.
//
// The input lies in a heap block of exactly its size, so AddressSanitizer
// reports any read past it. Beyond that the target checks what the reader
// promises: every content lies inside the message and inside its parent,
// the statuses describe a well-nested walk, the data-tag walk meets the same
// data tags, and a message that decodes is written again by the writer to
// bytes that decode to the same tree.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "CmpBinTagUtil.h"

namespace {

#define FUZZ_CHECK(condition)  \
  do {                         \
    if (!(condition)) abort(); \
  } while (0)

struct Tag {
  RTS_UI32 id = 0;
  std::vector<RTS_UI8> content;
  std::vector<Tag> children;
  bool operator==(const Tag& o) const { return id == o.id && content == o.content && children == o.children; }
};

struct DataTag {
  RTS_UI32 parent, id;
  std::vector<RTS_UI8> content;
  bool operator==(const DataTag& o) const { return parent == o.parent && id == o.id && content == o.content; }
};

bool InRange(const RTS_UI8* p, RTS_UI32 n, const RTS_UI8* begin, const RTS_UI8* end) {
  return p >= begin && p <= end && n <= static_cast<size_t>(end - p);
}

// Walks the whole message with the status calls and the content accessors.
// Returns true when it reached the end without an error; *depth is the
// deepest level entered.
bool Decode(RTS_UI8* data, RTS_UI32 size, std::vector<Tag>* top, int* depth) {
  BTAG_READER r;
  FUZZ_CHECK(BTagReaderInit(&r, data, size) == ERR_OK);
  const RTS_UI8* end = data + size;
  std::vector<std::vector<Tag>*> levels{top};
  std::vector<const RTS_UI8*> ends{end};
  BTAG_READER_SAVEPOINT sp;
  BTagReaderCreateSavePoint(&r, &sp);
  int restores = 0;
  *depth = 0;
  for (int steps = 0;; ++steps) {
    const RTS_I32 peek = BTagReaderPeekNext(&r);
    RTS_I32 status = -9;
    RTS_RESULT result = BTagReaderMoveNext(&r, &status);
    if (result != ERR_OK) {
      FUZZ_CHECK(peek == BTAG_STATUS_TAG);
      return false;
    }
    FUZZ_CHECK(status == peek || (peek == BTAG_STATUS_IN_DATA && status == BTAG_STATUS_END_OF_TAG));
    if (status == BTAG_STATUS_END_OF_DATA) {
      FUZZ_CHECK(levels.size() == 1);
      return true;
    }
    if (status == BTAG_STATUS_END_OF_TAG) {
      FUZZ_CHECK(levels.size() > 1);
      levels.pop_back();
      ends.pop_back();
      continue;
    }
    RTS_UI32 id = 0, len = 0, isData = 0;
    FUZZ_CHECK(BTagReaderGetTagId(&r, &id) == ERR_OK);
    FUZZ_CHECK(BTagReaderGetTagLen(&r, &len) == ERR_OK);
    FUZZ_CHECK(BTagReaderIsDataTag(&r, &isData) == ERR_OK);
    FUZZ_CHECK(isData == ((id & BTAG_PARENT_TAG) == 0));
    RTS_UI8* content = nullptr;
    RTS_UI32 contentSize = 0;
    FUZZ_CHECK(BTagReaderGetComplexContent(&r, &content, &contentSize) == ERR_OK);
    FUZZ_CHECK(contentSize == len);
    FUZZ_CHECK(InRange(content, len, data, ends.back()));
    BTagReaderCheckContent(content, len, BTAG_ALIGN_4, 4);
    Tag tag;
    tag.id = id;
    if (isData) {
      FUZZ_CHECK(BTagReaderGetContentAligned(&r, &content, &contentSize, BTAG_ALIGN_ANY, 0) == ERR_OK);
      tag.content.assign(content, content + len);
      char* text = nullptr;
      RTS_UI32 textSize = 0;
      FUZZ_CHECK(BTagReaderGetString(&r, &text, &textSize, 0) == ERR_OK);
      FUZZ_CHECK(textSize <= len);
    } else {
      FUZZ_CHECK(BTagReaderGetContent(&r, &content, &contentSize) == ERR_BTAG_NOT_DATA_TAG);
    }
    levels.back()->push_back(std::move(tag));
    levels.push_back(&levels.back()->back().children);
    ends.push_back(content + len);
    if (static_cast<int>(levels.size()) - 1 > *depth) *depth = static_cast<int>(levels.size()) - 1;
    FUZZ_CHECK(*depth <= BTAG_READER_MAX_LEVELS);
    // Now and then go back to the start once: the walk must repeat exactly.
    if (steps == 3 && restores == 0) {
      ++restores;
      FUZZ_CHECK(BTagReaderRestoreSavePoint(&r, &sp) == ERR_OK);
      top->clear();
      levels.assign(1, top);
      ends.assign(1, end);
    }
  }
}

void Flatten(const std::vector<Tag>& tags, RTS_UI32 parent, std::vector<DataTag>* out) {
  for (const Tag& tag : tags) {
    if (tag.id & BTAG_PARENT_TAG) {
      Flatten(tag.children, tag.id, out);
    } else {
      out->push_back({parent, tag.id, tag.content});
    }
  }
}

// The data-tag walk from the top. Returns false when it stopped on an error.
bool WalkDataTags(RTS_UI8* data, RTS_UI32 size, std::vector<DataTag>* out) {
  BTAG_READER r;
  BTagReaderInit(&r, data, size);
  for (bool first = true;; first = false) {
    RTS_UI32 parent = 0, id = 0, len = 0;
    RTS_RESULT result = 99;
    RTS_UI8* content = first ? BTagReaderGetFirstTagContent(&r, &parent, &id, &len, &result)
                             : BTagReaderGetNextTagContent(&r, &parent, &id, &len, &result);
    if (content == nullptr) return result == ERR_NO_OBJECT;
    FUZZ_CHECK(result == ERR_OK);
    FUZZ_CHECK(InRange(content, len, data, data + size));
    out->push_back({parent, id, std::vector<RTS_UI8>(content, content + len)});
  }
}

bool Encode(BTAG_WRITER* w, const std::vector<Tag>& tags) {
  for (const Tag& tag : tags) {
    if (tag.id & BTAG_PARENT_TAG) {
      if (BTagWriterStartTag(w, tag.id, BTAG_ALIGN_4, 1) != ERR_OK) return false;
      if (!Encode(w, tag.children)) return false;
    } else {
      // Content placed so that it ends 4-aligned without fill bytes.
      const RTS_UI32 size = static_cast<RTS_UI32>(tag.content.size());
      if (BTagWriterStartTag(w, tag.id, BTAG_ALIGNMENT((4 - size % 4) % 4, 4), 1) != ERR_OK) return false;
      if (BTagWriterAppendBlob(w, tag.content.data(), size) != ERR_OK) return false;
    }
    if (BTagWriterEndTag(w, tag.id) != ERR_OK) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  const RTS_UI32 n = static_cast<RTS_UI32>(size);
  std::unique_ptr<RTS_UI8[]> message(new RTS_UI8[size ? size : 1]);
  if (size) memcpy(message.get(), data, size);

  if (size >= sizeof(SERVICE_HEADER)) {
    SERVICE_HEADER header;
    memcpy(&header, data, sizeof header);
    BTagSwapHeader(&header, 1);
  }

  std::vector<Tag> tree;
  int depth = 0;
  const bool decoded = Decode(message.get(), n, &tree, &depth);
  FUZZ_CHECK(memcmp(message.get(), data, size) == 0);  // reading changes nothing

  std::vector<DataTag> walked;
  const bool walkedAll = WalkDataTags(message.get(), n, &walked);
  if (!decoded) return 0;
  FUZZ_CHECK(walkedAll);
  std::vector<DataTag> expected;
  Flatten(tree, BTAG_NO_PARENT, &expected);
  FUZZ_CHECK(walked == expected);

  // The writer holds BTAG_WRITER_MAX_OPEN_TAGS open tags: deeper trees cannot
  // be written again.
  if (depth > BTAG_WRITER_MAX_OPEN_TAGS) return 0;
  const RTS_UI32 capacity = 8 * n + 64;
  std::unique_ptr<RTS_UI64[]> buffer(new RTS_UI64[capacity / 8 + 4]);
  BTAG_WRITER w;
  FUZZ_CHECK(BTagWriterInit(&w, reinterpret_cast<RTS_UI8*>(buffer.get()), capacity + BTAG_SERVICE_HEADER_SIZE) ==
             ERR_OK);
  FUZZ_CHECK(Encode(&w, tree));
  RTS_UI8* encoded = nullptr;
  RTS_UI32 encodedSize = 0;
  FUZZ_CHECK(BTagWriterFinish(&w, &encoded, &encodedSize) == ERR_OK);
  std::vector<Tag> again;
  int againDepth = 0;
  FUZZ_CHECK(Decode(encoded, encodedSize, &again, &againDepth));
  FUZZ_CHECK(again == tree);
  return 0;
}
