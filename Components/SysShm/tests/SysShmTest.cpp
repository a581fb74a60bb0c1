// Shared-memory segments: reference counts and sizes, a second process on the
// same segment, hostile names, offsets and handles, the refused physical
// mapping, the IEC exports and the interface of the component's instances.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "CMTestRuntime.h"
#include "INTEGRITY.h"
#include "ShmTestScope.h"
#include "SysShm.h"

namespace {

// Checks the segment functions against real shared-memory objects on the host, under a scope of
// names that is cleared before and after each test. The functions return a handle, a pointer or a
// byte count and give the reason through the result pointer, so the tests look at both. A call may
// write to the size it is given, which is why size is set again before the next one. Segments
// count their references, and a test that creates one deletes it at the end. rt_ is destroyed
// before scope_, so the runtime has ended when leftover names are removed.
class SysShm : public ShmTest {
 protected:
  CMTestRuntime rt_{{CMP_ROW(SysShm)}};
};

RTS_HANDLE Create(const char* name, RTS_UI32* size, RTS_RESULT* result) {
  return SysSharedMemoryCreate(name, 0, size, result);
}

// Runs the peer process; its console in *output, its exit status answered.
int RunPeer(const std::string& arguments, std::string* output) {
  // popen hands the command to a shell, so the caller quotes texts that contain blanks.
  const std::string command = std::string(SYSSHM_PEER) + " " + arguments;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) *output += buffer;
  // pclose waits for the peer, so its writes are complete when the caller goes on. A peer ended by
  // a signal has no exit status and answers -1, as does a pipe that could not be opened.
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Create makes the reference count 1, the open with size 0 makes it 2, and the create of the same
// size makes it 3. The refused calls in between add nothing, which the closes prove: the third
// still succeeds and the fourth is refused.
TEST_F(SysShm, ReopenWithSizeZeroAnswersTheSizeAndAnotherSizeIsRefused) {
  ASSERT_EQ(rt_.result(), ERR_OK);
  RTS_UI32 size = 4096;
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE created = Create("counted", &size, &result);
  ASSERT_NE(created, RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_OK);

  size = 0;
  EXPECT_EQ(SysSharedMemoryOpen("counted", 0, &size, &result), created);
  EXPECT_EQ(result, ERR_OK);
  EXPECT_EQ(size, 4096u);

  for (RTS_UI32 asked : {100u, 8192u}) {
    size = asked;
    EXPECT_EQ(SysSharedMemoryOpen("counted", 0, &size, &result), RTS_INVALID_HANDLE) << asked;
    EXPECT_EQ(result, ERR_BUFFERSIZE) << asked;
    EXPECT_EQ(size, 4096u) << "the segment's size is written back";
  }
  // A segment that is open in this process keeps its size, even for create. The next test grows
  // one that has been closed.
  size = 8192;
  EXPECT_EQ(Create("counted", &size, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_BUFFERSIZE);

  size = 4096;
  EXPECT_EQ(Create("counted", &size, &result), created);
  EXPECT_EQ(result, ERR_DUPLICATE) << "created a second time: the open segment";

  // Three references: two closes leave the mapping, the third unmaps it.
  const char text[] = "still mapped";
  EXPECT_EQ(SysSharedMemoryClose(created), ERR_OK);
  EXPECT_EQ(SysSharedMemoryClose(created), ERR_OK);
  EXPECT_EQ(SysSharedMemoryWrite(created, 0, text, sizeof text, &result), sizeof text);
  EXPECT_EQ(result, ERR_OK);
  EXPECT_EQ(SysSharedMemoryClose(created), ERR_OK);
  EXPECT_EQ(SysSharedMemoryClose(created), ERR_PARAMETER) << "no longer open";
  EXPECT_EQ(SysSharedMemoryWrite(created, 0, text, sizeof text, &result), 0u);
  EXPECT_EQ(result, ERR_PARAMETER);

  // Close keeps the object of the operating system with what it holds.
  EXPECT_TRUE(scope_.Exists("counted"));
  size = 0;
  RTS_HANDLE again = SysSharedMemoryOpen("counted", 0, &size, &result);
  ASSERT_NE(again, RTS_INVALID_HANDLE);
  EXPECT_EQ(size, 4096u);
  char seen[sizeof text] = "";
  SysSharedMemoryRead(again, 0, seen, sizeof seen, &result);
  EXPECT_STREQ(seen, text);
  EXPECT_EQ(SysSharedMemoryDelete(again), ERR_OK);
  EXPECT_FALSE(scope_.Exists("counted")) << "delete removes the object";
  size = 0;
  EXPECT_EQ(SysSharedMemoryOpen("counted", 0, &size, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_NO_OBJECT);
}

TEST_F(SysShm, AnObjectLeftSmallerIsRefusedToOpenAndGrowsWhenCreated) {
  ASSERT_EQ(rt_.result(), ERR_OK);
  RTS_UI32 size = 100;
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE h = Create("grows", &size, &result);
  ASSERT_NE(h, RTS_INVALID_HANDLE);
  // The segment must be closed first: an open one would refuse the 200 bytes, as the test above
  // shows.
  ASSERT_EQ(SysSharedMemoryClose(h), ERR_OK);

  // Mapping 200 bytes of a 100-byte object would fault behind its end.
  size = 200;
  EXPECT_EQ(SysSharedMemoryOpen("grows", 0, &size, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_BUFFERSIZE);
  EXPECT_EQ(size, 100u);

  size = 200;
  h = Create("grows", &size, &result);
  ASSERT_NE(h, RTS_INVALID_HANDLE);
  EXPECT_EQ(size, 200u);
  const char last = 'z';
  // Offset 199 is the last of 200 bytes and lies behind the old end at 100, so the write shows
  // that the segment really grew.
  EXPECT_EQ(SysSharedMemoryWrite(h, 199, &last, 1, &result), 1u);
  EXPECT_EQ(result, ERR_OK);
  EXPECT_EQ(SysSharedMemoryDelete(h), ERR_OK);
}

TEST_F(SysShm, TwoProcessesSeeEachOthersWrites) {
  ASSERT_EQ(rt_.result(), ERR_OK);
  RTS_UI32 size = 256;
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE h = Create("shared", &size, &result);
  ASSERT_NE(h, RTS_INVALID_HANDLE);
  const std::string mine = "written by the test";
  SysSharedMemoryWrite(h, 0, mine.data(), static_cast<RTS_UI32>(mine.size()), &result);
  ASSERT_EQ(result, ERR_OK);

  std::string output;
  // The peer gets the segment's name and two pairs of offset and text. Both texts are 19 bytes, so
  // they lie at 0 to 18 and 128 to 146, apart from each other and inside the 256 bytes.
  EXPECT_EQ(RunPeer("shared 0 '" + mine + "' 128 'written by the peer'", &output), 0) << output;
  EXPECT_NE(output.find("size 0 256\n"), std::string::npos) << "opened with size 0: " << output;

  const std::string theirs = "written by the peer";
  std::string seen(theirs.size(), '\0');
  SysSharedMemoryRead(h, 128, seen.data(), static_cast<RTS_UI32>(seen.size()), &result);
  EXPECT_EQ(result, ERR_OK);
  EXPECT_EQ(seen, theirs);
  EXPECT_EQ(SysSharedMemoryDelete(h), ERR_OK);
}

TEST_F(SysShm, HostileNamesStayInsideTheRuntimesOwnNames) {
  ASSERT_EQ(rt_.result(), ERR_OK);
  struct Case {
    std::string name;
    bool accepted;
  };
  // A name of SHARED_MEMORY_NAME_MAX characters is the longest one accepted; one more is refused.
  // Blanks pass, while a slash at any place, control characters, byte 0x7F and the two bytes above
  // it do not.
  const std::vector<Case> cases = {
      {"plain", true},
      {"..", true},  // a plain name below the prefix, no step up
      {"with space", true},
      {std::string(SHARED_MEMORY_NAME_MAX, 'n'), true},
      {"a/b", false},
      {"/abs", false},
      {"../../tmp/escape", false},
      {"trailing/", false},
      {"", false},
      {std::string(SHARED_MEMORY_NAME_MAX + 1, 'n'), false},
      {"tab\there", false},
      {"new\nline", false},
      {"\x7f", false},
      {"\xc3\xa4", false},
  };
  for (const Case& c : cases) {
    RTS_UI32 size = 64;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = Create(c.name.c_str(), &size, &result);
    if (c.accepted) {
      ASSERT_NE(h, RTS_INVALID_HANDLE) << c.name;
      EXPECT_EQ(result, ERR_OK) << c.name;
      EXPECT_TRUE(scope_.Exists(c.name)) << c.name << " lives under the runtime's prefix";
      EXPECT_EQ(SysSharedMemoryDelete(h), ERR_OK) << c.name;
    } else {
      EXPECT_EQ(h, RTS_INVALID_HANDLE) << c.name;
      // A refused name answers like a missing object; null pointers answer ERR_PARAMETER instead,
      // as the calls after the loop show.
      EXPECT_EQ(result, ERR_NO_OBJECT) << c.name;
    }
    EXPECT_EQ(scope_.Count(), 0) << c.name << ": nothing is left behind";
  }
  RTS_UI32 size = 64;
  RTS_RESULT result = ERR_FAILED;
  EXPECT_EQ(SysSharedMemoryCreate(nullptr, 0, &size, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_PARAMETER);
  EXPECT_EQ(SysSharedMemoryOpen("plain", 0, nullptr, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_PARAMETER);
}

TEST_F(SysShm, RangesThatLeaveTheSegmentCopyNothing) {
  ASSERT_EQ(rt_.result(), ERR_OK);
  constexpr RTS_UI32 kSize = 4096;
  RTS_UI32 size = kSize;
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE h = Create("ranges", &size, &result);
  ASSERT_NE(h, RTS_INVALID_HANDLE);
  auto* mapped = static_cast<RTS_UI8*>(SysSharedMemoryGetPointer(h, &result));
  ASSERT_NE(mapped, nullptr);

  struct Case {
    RTS_UI32 offset;
    RTS_UI32 size;
    bool inside;
  };
  // An empty range at the very end counts as inside. Several of the large cases add up to 0 in 32
  // bits, such as 1 + 0xFFFFFFFF and 0x80000000 + 0x80000000, and would pass a plain 32-bit check
  // of offset + size against 4096.
  const Case cases[] = {
      {0, kSize, true},
      {kSize - 1, 1, true},
      {kSize, 0, true},
      {kSize, 1, false},
      {kSize - 1, 2, false},
      {0, kSize + 1, false},
      {0xFFFFFFFFu, 1, false},
      {1, 0xFFFFFFFFu, false},
      {0xFFFFF000u, 0x1000u, false},  // sum wraps to 0
      {0x80000000u, 0x80000000u, false},
      {0xFFFFFFFFu, 0xFFFFFFFFu, false},
  };
  std::vector<RTS_UI8> buffer(kSize, 0xAB);
  using Copy = RTS_UI32 (*)(RTS_HANDLE, RTS_UI32, void*, RTS_UI32, RTS_RESULT*);
  const Copy reads[] = {SysSharedMemoryRead, SysSharedMemoryReadByte};
  using Put = RTS_UI32 (*)(RTS_HANDLE, RTS_UI32, const void*, RTS_UI32, RTS_RESULT*);
  const Put writes[] = {SysSharedMemoryWrite, SysSharedMemoryWriteByte};
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.offset) + "+" + std::to_string(c.size);
    for (Put put : writes) {
      // Both sides are filled afresh for each function, so a byte left by the one before cannot
      // pass for its work.
      memset(mapped, 0, kSize);
      std::fill(buffer.begin(), buffer.end(), 0xAB);
      RTS_UI32 n = put(h, c.offset, buffer.data(), c.size, &result);
      if (c.inside) {
        EXPECT_EQ(result, ERR_OK) << what;
        EXPECT_EQ(n, c.size) << what;
        // For offset 4096 and size 0 there is no byte to look at; mapped[4096] lies behind the
        // segment.
        if (c.size) {
          EXPECT_EQ(mapped[c.offset], 0xAB) << what;
        }
      } else {
        EXPECT_EQ(result, ERR_PARAMETER) << what;
        EXPECT_EQ(n, 0u) << what;
        for (RTS_UI32 i = 0; i < kSize; ++i) ASSERT_EQ(mapped[i], 0) << what << " wrote at " << i;
      }
    }
    for (Copy read : reads) {
      // The segment holds 0x11 and the buffer 0xAB, so even a single byte copied by a refused read
      // shows in the buffer.
      memset(mapped, 0x11, kSize);
      std::fill(buffer.begin(), buffer.end(), 0xAB);
      RTS_UI32 n = read(h, c.offset, buffer.data(), c.size, &result);
      EXPECT_EQ(result, c.inside ? ERR_OK : ERR_PARAMETER) << what;
      EXPECT_EQ(n, c.inside ? c.size : 0u) << what;
      if (!c.inside) {
        for (RTS_UI8 b : buffer) ASSERT_EQ(b, 0xAB) << what << " copied";
      }
    }
  }
  EXPECT_EQ(SysSharedMemoryDelete(h), ERR_OK);
}

TEST_F(SysShm, HandlesThatAreNotOpenAreRefused) {
  ASSERT_EQ(rt_.result(), ERR_OK);
  RTS_UI32 size = 64;
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE h = Create("handles", &size, &result);
  ASSERT_NE(h, RTS_INVALID_HANDLE);
  char buffer[16] = "";
  RTS_UI8 stranger[64] = {};
  // Besides the invalid handle and null, these are memory that was never a segment and an address
  // 8 bytes into a real handle, which a loose match would accept.
  const RTS_HANDLE bad[] = {RTS_INVALID_HANDLE, nullptr, stranger, static_cast<RTS_UI8*>(h) + 8};
  for (RTS_HANDLE b : bad) {
    EXPECT_EQ(SysSharedMemoryRead(b, 0, buffer, 4, &result), 0u);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(SysSharedMemoryWriteByte(b, 0, buffer, 4, &result), 0u);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(SysSharedMemoryGetPointer(b, &result), nullptr);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(SysSharedMemoryClose(b), ERR_PARAMETER);
    EXPECT_EQ(SysSharedMemoryDelete(b), ERR_PARAMETER);
  }
  for (RTS_UI8 b : stranger) EXPECT_EQ(b, 0);
  EXPECT_EQ(SysSharedMemoryRead(h, 0, nullptr, 4, &result), 0u);
  EXPECT_EQ(result, ERR_PARAMETER);
  EXPECT_EQ(SysSharedMemoryWrite(h, 0, nullptr, 4, &result), 0u);
  EXPECT_EQ(result, ERR_PARAMETER);
  // Succeeds only if the refused closes and deletes above left this segment open.
  EXPECT_EQ(SysSharedMemoryDelete(h), ERR_OK);
}

TEST_F(SysShm, PhysicalMemoryIsRefusedOnTheHost) {
  ASSERT_EQ(rt_.result(), ERR_OK);
  RTS_UI32 size = 4096;
  RTS_RESULT result = ERR_FAILED;
  // A physical address other than 0 asks for a mapping of that memory instead of a named segment.
  // The refusal must leave no object under the name.
  EXPECT_EQ(SysSharedMemoryCreate("registers", 0xFF700000u, &size, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_NO_OBJECT);
  EXPECT_EQ(SysSharedMemoryOpen("registers", 0xFF700000u, &size, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_NO_OBJECT);
  EXPECT_EQ(scope_.Count(), 0);
}

TEST_F(SysShm, TheIecOpenCreatesWhereTheSecondOpenDoesNot) {
  ASSERT_EQ(rt_.result(), ERR_OK);
  RTS_UI32 size = 128;
  RTS_RESULT result = ERR_FAILED;
  syssharedmemoryopen2_struct open2{"iec", 0, &size, &result, nullptr};
  syssharedmemoryopen2(&open2);
  EXPECT_EQ(open2.SysSharedMemoryOpen2, RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_NO_OBJECT);

  syssharedmemoryopen_struct open{"iec", 0, &size, &result, nullptr};
  syssharedmemoryopen(&open);
  ASSERT_NE(open.SysSharedMemoryOpen, RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_OK);

  RTS_UI8 data[4] = {1, 2, 3, 4};
  // 124 + 4 = 128, so the four bytes end exactly at the segment's end and the last one, 4, stands
  // at index 127.
  syssharedmemorywritebyte_struct put{open.SysSharedMemoryOpen, 124, data, 4, &result, 0};
  syssharedmemorywritebyte(&put);
  EXPECT_EQ(put.SysSharedMemoryWriteByte, 4u);
  RTS_UI8 back[4] = {};
  syssharedmemoryread_struct get{open.SysSharedMemoryOpen, 124, back, 4, &result, 0};
  syssharedmemoryread(&get);
  EXPECT_EQ(get.SysSharedMemoryRead, 4u);
  EXPECT_EQ(memcmp(back, data, 4), 0);
  syssharedmemorygetpointer_struct pointer{open.SysSharedMemoryOpen, &result, nullptr};
  syssharedmemorygetpointer(&pointer);
  ASSERT_NE(pointer.SysSharedMemoryGetPointer, nullptr);
  EXPECT_EQ(static_cast<RTS_UI8*>(pointer.SysSharedMemoryGetPointer)[127], 4);

  // The open2 record still points to this variable, so setting it to 0 makes the same record ask
  // for the segment's size.
  size = 0;
  syssharedmemoryopen2(&open2);
  EXPECT_EQ(open2.SysSharedMemoryOpen2, open.SysSharedMemoryOpen);
  EXPECT_EQ(size, 128u);
  // The open and the second open2 hold one reference each: the close gives back one, the delete
  // takes the other. Answers that start at ERR_FAILED show that ERR_OK came from the calls.
  syssharedmemoryclose_struct close{open2.SysSharedMemoryOpen2, ERR_FAILED};
  syssharedmemoryclose(&close);
  EXPECT_EQ(close.SysSharedMemoryClose, ERR_OK);
  syssharedmemorydelete_struct remove{open.SysSharedMemoryOpen, ERR_FAILED};
  syssharedmemorydelete(&remove);
  EXPECT_EQ(remove.SysSharedMemoryDelete, ERR_OK);
  EXPECT_EQ(scope_.Count(), 0);
}

TEST_F(SysShm, TheInstanceOffersTheSegmentsInItsSlotOrder) {
  ASSERT_EQ(rt_.result(), ERR_OK);
  RTS_RESULT result = ERR_FAILED;
  auto* base = static_cast<CMP_INSTANCE_BASE*>(CMCreateInstance(CLASSID_CSysShm, &result));
  ASSERT_NE(base, nullptr);
  // The interface lives inside the instance and is filled by position. Create and open share a
  // signature, as do close and delete, so the compiler would accept them swapped; the calls below
  // tell them apart by what they do.
  auto* itf = static_cast<SYSSHM_ITF*>(base->QueryInterface(base, ITFID_ISysShm, &result));
  ASSERT_NE(itf, nullptr);
  EXPECT_EQ(itf->pBase, base);
  RTS_UI32 size = 32;
  RTS_HANDLE h = itf->pfSysSharedMemoryCreate("slots", 0, &size, &result);
  ASSERT_NE(h, RTS_INVALID_HANDLE);
  size = 0;
  EXPECT_EQ(itf->pfSysSharedMemoryOpen("slots", 0, &size, &result), h);
  EXPECT_EQ(itf->pfSysSharedMemoryWrite(h, 0, "abc", 4, &result), 4u);
  // The text "abc" with its zero fills bytes 0 to 3, so "de" starts at 4 and its three bytes end
  // at 6.
  EXPECT_EQ(itf->pfSysSharedMemoryWriteByte(h, 4, "de", 3, &result), 3u);
  char back[8] = "";
  EXPECT_EQ(itf->pfSysSharedMemoryReadByte(h, 4, back, 3, &result), 3u);
  EXPECT_STREQ(back, "de");
  EXPECT_EQ(itf->pfSysSharedMemoryRead(h, 0, back, 4, &result), 4u);
  EXPECT_STREQ(back, "abc");
  EXPECT_EQ(itf->pfSysSharedMemoryGetPointer(h, &result), SysSharedMemoryGetPointer(h, nullptr));
  EXPECT_EQ(itf->pfSysSharedMemoryClose(h), ERR_OK);
  EXPECT_EQ(itf->pfSysSharedMemoryDelete(h), ERR_OK);
  EXPECT_EQ(scope_.Count(), 0);
  EXPECT_EQ(base->QueryInterface(base, 0x1234, &result), nullptr);
  EXPECT_EQ(CMCreateInstance(0x1234, &result), nullptr);
  EXPECT_EQ(CMDeleteInstance(CLASSID_CSysShm, base), ERR_OK);
}

}  // namespace
