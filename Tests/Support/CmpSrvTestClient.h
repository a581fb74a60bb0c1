// For tests of online services: builds a request with the tag writer, hands
// it on a channel of the channel server's stand-in (SrvTestChannel.h) to the
// secure channel as the channel server does, waits for the reply, and
// decodes it with the tag reader into a tree of tags.
//
//   SrvRequest request(SG_SETTINGS, 2);
//   request.Parent(129).Text(16, "Section").Text(17, "Key").U32(18, 42).End();
//   SrvReply reply = SrvSend(request);
//   EXPECT_EQ(reply.tags[0].id, 1u);
//
// SrvSend acts as a client that holds the session of the request's header on
// its channel: when the runtime has a device service, that session is opened
// (logged in) first. SrvSendRaw sends the request as it is.
//
// SrvRuntime starts the runtime's own component table, with the stand-in in
// the channel server's row, on a fresh device directory with a configuration
// file. A runtime of chosen rows needs SRV_TEST_ONLINE_ROWS for the online
// road.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "CM.h"
#include "CmpBinTagUtil.h"
#include "CmpDevice.h"
#include "CmpSecureChannel.h"
#include "CmpSrv.h"
#include "SrvTestChannel.h"
#include "SysCpuMultiCore.h"
#include "SysTask.h"
#include "TestDevice.h"

// The rows a runtime of chosen rows needs for requests on a channel: tasks for
// the asynchronous service tasks, the channel server's stand-in and the secure
// channel.
#define SRV_TEST_ONLINE_ROWS CMP_ROW(SysTask), CMP_ROW(SysCpuMultiCore), SRV_TEST_CHANNEL_ROW, CMP_ROW(CmpSecureChannel)

using SrvBytes = std::vector<RTS_UI8>;

// A 4-aligned buffer.
class SrvBuffer {
 public:
  explicit SrvBuffer(RTS_UI32 size) : words_(size / 8 + 2, 0), size_(size) {}
  RTS_UI8* data() { return reinterpret_cast<RTS_UI8*>(words_.data()); }
  RTS_UI32 size() const { return size_; }

 private:
  std::vector<RTS_UI64> words_;
  RTS_UI32 size_;
};

// A request: the service header and tags written with the tag writer.
class SrvRequest {
 public:
  SrvRequest(RTS_UI32 group, RTS_UI16 service, RTS_UI32 session = 0x1234,
             RTS_UI16 protocol = SERVICE_HEADER_PROTOCOL_ID)
      : buffer_(65536) {
    EXPECT_EQ(BTagWriterInit(&writer_, buffer_.data(), buffer_.size()), ERR_OK);
    EXPECT_EQ(BTagWriterStartService(&writer_, session, protocol, group, service), ERR_OK);
  }
  SrvRequest(const SrvRequest&) = delete;
  SrvRequest& operator=(const SrvRequest&) = delete;
  SrvRequest(SrvRequest&&) = default;  // the writer's buffer stays where it is

  SrvRequest& Parent(RTS_UI32 id) {
    EXPECT_EQ(BTagWriterStartTag(&writer_, id, BTAG_ALIGN_4, 0), ERR_OK);
    open_.push_back(id);
    return *this;
  }
  SrvRequest& End() {
    EXPECT_EQ(BTagWriterEndTag(&writer_, open_.back()), ERR_OK);
    open_.pop_back();
    return *this;
  }
  SrvRequest& Data(RTS_UI32 id, const void* data, RTS_UI32 size, RTS_UI32 alignment = BTAG_ALIGN_4) {
    EXPECT_EQ(BTagWriterAppendTag(&writer_, id, alignment, 1, data, size), ERR_OK);
    return *this;
  }
  // Text with its terminator, content at 2 modulo 4.
  SrvRequest& Text(RTS_UI32 id, const std::string& text) {
    return Data(id, text.c_str(), static_cast<RTS_UI32>(text.size() + 1), BTAG_ALIGN_4_2);
  }
  SrvRequest& U32(RTS_UI32 id, RTS_UI32 value) { return Data(id, &value, 4); }
  // The complete request; the header's content size can be overridden.
  SrvBytes Bytes() {
    RTS_UI8* header = nullptr;
    RTS_UI32 size = 0;
    EXPECT_EQ(BTagWriterFinishService(&writer_, &header, &size), ERR_OK);
    return SrvBytes(header, header + size);
  }

 private:
  SrvBuffer buffer_;
  BTAG_WRITER writer_;
  std::vector<RTS_UI32> open_;
};

// A decoded tag: id, content offset from the start of the reply content,
// content bytes (data tags) or children (parent tags).
struct SrvTag {
  RTS_UI32 id = 0;
  RTS_UI32 offset = 0;
  SrvBytes content;
  std::vector<SrvTag> children;

  RTS_UI16 U16(size_t at = 0) const { return Read<RTS_UI16>(at); }
  RTS_UI32 U32(size_t at = 0) const { return Read<RTS_UI32>(at); }
  RTS_UI64 U64(size_t at = 0) const { return Read<RTS_UI64>(at); }
  // The content from an offset up to its first NUL.
  std::string Text(size_t at = 0) const {
    if (at >= content.size()) return "";
    const char* p = reinterpret_cast<const char*>(content.data() + at);
    return std::string(p, strnlen(p, content.size() - at));
  }
  std::vector<RTS_UI32> ChildIds() const {
    std::vector<RTS_UI32> ids;
    for (const SrvTag& c : children) ids.push_back(c.id);
    return ids;
  }
  const SrvTag* Child(RTS_UI32 childId) const {
    for (const SrvTag& c : children)
      if (c.id == childId) return &c;
    return nullptr;
  }

 private:
  template <typename T>
  T Read(size_t at) const {
    T value{};
    if (at + sizeof(T) <= content.size()) memcpy(&value, content.data() + at, sizeof(T));
    else ADD_FAILURE() << "tag " << id << " has " << content.size() << " bytes, read at " << at;
    return value;
  }
};

// Decodes the tags of one level; the reader stands before the first of them.
inline RTS_RESULT SrvDecodeLevel(BTAG_READER* reader, const RTS_UI8* base, std::vector<SrvTag>* tags) {
  for (;;) {
    RTS_I32 status = 0;
    RTS_RESULT result = BTagReaderMoveNext(reader, &status);
    if (result != ERR_OK) return result;
    if (status != BTAG_STATUS_TAG) return ERR_OK;
    SrvTag tag;
    RTS_UI32 isData = 0;
    RTS_UI8* content = nullptr;
    RTS_UI32 size = 0;
    BTagReaderGetTagId(reader, &tag.id);
    BTagReaderIsDataTag(reader, &isData);
    if ((result = BTagReaderGetComplexContent(reader, &content, &size)) != ERR_OK) return result;
    tag.offset = static_cast<RTS_UI32>(content - base);
    if (isData) {
      tag.content.assign(content, content + size);
      if ((result = BTagReaderMoveNext(reader, &status)) != ERR_OK) return result;
    } else if ((result = SrvDecodeLevel(reader, base, &tag.children)) != ERR_OK) {
      return result;
    }
    tags->push_back(std::move(tag));
  }
}

inline std::vector<RTS_UI32> SrvTagIds(const std::vector<SrvTag>& tags) {
  std::vector<RTS_UI32> ids;
  for (const SrvTag& t : tags) ids.push_back(t.id);
  return ids;
}

struct SrvReply {
  // ERR_OK when a reply was sent; else the refusal of the layers above, or
  // the reason with which the channel was closed.
  RTS_RESULT result = ERR_FAILED;
  bool closed = false;  // the channel was closed after the request
  RTS_UI32 closeReason = 0;
  SERVICE_HEADER header{};
  SrvBytes content;  // as long as the header's content size says
  std::vector<SrvTag> tags;
  RTS_RESULT decodeResult = ERR_FAILED;
};

// Decodes a reply buffer: header, content and its tags.
inline SrvReply SrvDecodeReply(RTS_RESULT result, const RTS_UI8* buffer, RTS_UI32 bufferSize) {
  SrvReply reply;
  reply.result = result;
  memcpy(&reply.header, buffer, sizeof(reply.header));
  const RTS_UI32 size = reply.header.ulContentSize;
  if (size > bufferSize - BTAG_SERVICE_HEADER_SIZE) {
    ADD_FAILURE() << "content size " << size << " beyond the reply buffer";
    return reply;
  }
  reply.content.assign(buffer + BTAG_SERVICE_HEADER_SIZE, buffer + BTAG_SERVICE_HEADER_SIZE + size);
  SrvBuffer copy(size ? size : 4);
  if (size) memcpy(copy.data(), reply.content.data(), size);
  BTAG_READER reader;
  BTagReaderInit(&reader, copy.data(), size);
  reply.decodeResult = SrvDecodeLevel(&reader, copy.data(), &reply.tags);
  return reply;
}

// The reply of an exchange on the stand-in's channel.
inline SrvReply SrvReplyOf(const SrvChannelExchange& x, RTS_UI32 replySize) {
  RTS_RESULT result = ERR_OK;
  if (!x.answered)
    result = x.handOff != ERR_OK && x.handOff != ERR_CALL_AGAIN ? x.handOff : x.closed ? x.closeReason : ERR_TIMEOUT;
  SrvReply reply;
  if (x.answered) reply = SrvDecodeReply(result, x.reply.data(), replySize);
  reply.result = result;
  reply.closed = x.closed;
  reply.closeReason = x.closeReason;
  return reply;
}

// Hands the request on the channel with a reply buffer of the given size and
// waits for the reply, without any session of its own.
inline SrvReply SrvSendRaw(const SrvBytes& request, RTS_UI32 replySize = 4096, RTS_UI32 channel = 1) {
  return SrvReplyOf(SrvTestChannelExchange(static_cast<RTS_UI16>(channel), request, replySize), replySize);
}
inline SrvReply SrvSendRaw(SrvRequest& request, RTS_UI32 replySize = 4096, RTS_UI32 channel = 1) {
  return SrvSendRaw(request.Bytes(), replySize, channel);
}
inline SrvReply SrvSendRaw(SrvRequest&& request, RTS_UI32 replySize = 4096, RTS_UI32 channel = 1) {
  return SrvSendRaw(request.Bytes(), replySize, channel);
}

// The same as a client holding the header's session on the channel.
inline SrvReply SrvSend(const SrvBytes& request, RTS_UI32 replySize = 4096, RTS_UI32 channel = 1) {
  return SrvReplyOf(SrvTestChannelExchangeInSession(static_cast<RTS_UI16>(channel), request, replySize), replySize);
}
inline SrvReply SrvSend(SrvRequest& request, RTS_UI32 replySize = 4096, RTS_UI32 channel = 1) {
  return SrvSend(request.Bytes(), replySize, channel);
}
inline SrvReply SrvSend(SrvRequest&& request, RTS_UI32 replySize = 4096, RTS_UI32 channel = 1) {
  return SrvSend(request.Bytes(), replySize, channel);
}

// The runtime's component table with the channel server's stand-in in the
// channel server's row.
inline std::vector<CMP_STATIC_ENTRY> SrvTestComponentTable() { return SrvTestChannelComponentTable(); }

// The runtime as the executable starts it, on a fresh device directory.
class SrvRuntime : public DeviceTest {
 protected:
  ~SrvRuntime() override {
    if (started_) CMExit();
  }
  void Start(const std::string& config = "[Test]\n") {
    device_.writeConfig(config);
    started_ = true;
    table_ = SrvTestComponentTable();
    ASSERT_EQ(CMInit3(TestDevice::kConfigFile, table_.data(), 0, nullptr, nullptr), ERR_OK);
  }
  std::string ReadConfig() const { return device_.readConfig(); }

  bool started_ = false;
  std::vector<CMP_STATIC_ENTRY> table_;
};
