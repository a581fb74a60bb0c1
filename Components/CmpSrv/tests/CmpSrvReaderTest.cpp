// The service handlers' request walker: the order of the visits, a visitor's
// own walk of a parent's children, the end of a walk by the visitor or by a
// request cut inside a tag, and the u32 reader's size check.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CmpSrv.h"
#include "CmpSrvTestClient.h"

namespace {

constexpr RTS_UI32 kWord = 1, kChildWord = 3, kShort = 4, kLong = 5, kLastWord = 6;
constexpr RTS_UI32 kParent = 0x82;  // parent ids have the high bit of their low byte set

// The tags { kWord 11, kParent { kChildWord 33, kShort (empty) }, kLong (8
// bytes), kLastWord 66 }, and where each top-level tag ends.
class SrvReaderWalk : public ::testing::Test {
 protected:
  static constexpr int kTopLevelTags = 4;
  SrvReaderWalk() : buffer_(256) {
    for (int tags = 1; tags <= kTopLevelTags; tags++) ends_.push_back(Write(tags));
    size_ = ends_.back();
  }
  // The first tags of the top level; the size written.
  RTS_UI32 Write(int tags) {
    BTAG_WRITER w;
    EXPECT_EQ(BTagWriterInit(&w, buffer_.data(), buffer_.size()), ERR_OK);
    const RTS_UI8 bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    SrvReplyWriter out(&w);
    out.U32(kWord, 11);
    if (tags > 1) out.Begin(kParent).U32(kChildWord, 33).Blob(kShort, bytes, 0).End(kParent);
    if (tags > 2) out.Blob(kLong, bytes, 8);
    if (tags > 3) out.U32(kLastWord, 66);
    EXPECT_EQ(out.result(), ERR_OK);
    RTS_UI8* content = nullptr;
    RTS_UI32 size = 0;
    EXPECT_EQ(BTagWriterFinish(&w, &content, &size), ERR_OK);
    EXPECT_EQ(content, buffer_.data());
    return size;
  }
  void Open(RTS_UI32 size) { ASSERT_EQ(BTagReaderInit(&reader_, buffer_.data(), size), ERR_OK); }

  // Walks the level, walking kParent's children with a walk of its own; each
  // visit is noted as "<id><d|p>[=<u32>]" and *pInner gets the inner walk's
  // result.
  RTS_RESULT Walk(std::vector<std::string>* pSeen, RTS_RESULT* pInner, RTS_UI32 stopAt = 0) {
    auto note = [&](RTS_UI32 id, bool isData) -> RTS_RESULT {
      std::string seen = std::to_string(id);
      seen += isData ? 'd' : 'p';
      RTS_UI32 value = 0;
      if (isData && SrvReadU32(&reader_, &value)) {
        seen += '=';
        seen += std::to_string(value);
      }
      pSeen->push_back(seen);
      return id == stopAt ? static_cast<RTS_RESULT>(ERR_PARAMETER) : static_cast<RTS_RESULT>(ERR_OK);
    };
    return SrvForEachTag(&reader_, [&](RTS_UI32 id, bool isData) -> RTS_RESULT {
      const RTS_RESULT visited = note(id, isData);
      if (visited != ERR_OK || id != kParent) return visited;
      *pInner = SrvForEachTag(&reader_, note);
      return *pInner == ERR_OK ? SRV_WALKED_CHILDREN : *pInner;
    });
  }

  SrvBuffer buffer_;
  std::vector<RTS_UI32> ends_;
  RTS_UI32 size_ = 0;
  BTAG_READER reader_{};
};

TEST_F(SrvReaderWalk, VisitsEveryTagInOrderAndReadsOnlyFourByteWords) {
  Open(size_);
  std::vector<std::string> seen;
  RTS_RESULT inner = ERR_FAILED;
  EXPECT_EQ(Walk(&seen, &inner), ERR_OK);
  EXPECT_EQ(inner, ERR_OK);
  // After the children the walk goes on with kLong: the parent was left once.
  EXPECT_EQ(seen, (std::vector<std::string>{"1d=11", "130p", "3d=33", "4d", "5d", "6d=66"}));
  RTS_I32 status = BTAG_STATUS_TAG;
  EXPECT_EQ(BTagReaderMoveNext(&reader_, &status), ERR_OK);
  EXPECT_NE(status, BTAG_STATUS_TAG);
}

TEST_F(SrvReaderWalk, AVisitorsFailureEndsTheWalkWithItsResult) {
  struct Case {
    RTS_UI32 stopAt;
    std::vector<std::string> seen;
  };
  for (const Case& c : {Case{kWord, {"1d=11"}}, Case{kChildWord, {"1d=11", "130p", "3d=33"}},
                        Case{kLastWord, {"1d=11", "130p", "3d=33", "4d", "5d", "6d=66"}}}) {
    SCOPED_TRACE(c.stopAt);
    Open(size_);
    std::vector<std::string> seen;
    RTS_RESULT inner = ERR_OK;
    EXPECT_EQ(Walk(&seen, &inner, c.stopAt), ERR_PARAMETER);
    EXPECT_EQ(seen, c.seen);
  }
}

TEST_F(SrvReaderWalk, ATagCutShortEndsTheWalkWithAReadError) {
  // A cut where a top-level tag ends leaves a shorter request, walked to its
  // end; a cut anywhere inside a tag (the parent's children included) fails
  // the walk or the inner walk.
  const std::vector<std::string> all = {"1d=11", "130p", "3d=33", "4d", "5d", "6d=66"};
  const size_t visitsBefore[kTopLevelTags] = {1, 4, 5, 6};
  for (RTS_UI32 cut = 1; cut <= size_; cut++) {
    SCOPED_TRACE(cut);
    Open(cut);
    std::vector<std::string> seen;
    RTS_RESULT inner = ERR_OK;
    const RTS_RESULT walked = Walk(&seen, &inner);
    const auto end = std::find(ends_.begin(), ends_.end(), cut);
    if (end != ends_.end()) {
      EXPECT_EQ(walked, ERR_OK);
      EXPECT_EQ(seen, std::vector<std::string>(all.begin(), all.begin() + visitsBefore[end - ends_.begin()]));
    } else {
      EXPECT_TRUE(walked != ERR_OK || inner != ERR_OK) << seen.size();
    }
  }
}

}  // namespace
