// The IEC exports of the tag coding: handles, parameter records, results.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "CmpBinTagUtilIec.h"

namespace {

// Caller memory as IEC code would supply it.
struct alignas(8) Memory {
  // 512 has to exceed BTAGIEC_WRITER_MEMORY_SIZE by at least one byte, because a test reads the
  // byte just behind the writer's block. The alignment of 8 makes bytes + 4 a reliably misaligned
  // address.
  RTS_UI8 bytes[512];
};

// The handle comes back in p.Result while the error code goes through the pointer, so result
// starts at 99 to show that the export really wrote it. EXPECT is used because ASSERT cannot stand
// in a function that returns a value. The caller has to destroy the handle.
BTAGIEC_HANDLE CreateWriterOnHeap() {
  RTS_RESULT result = 99;
  btagwritercreatedynamic_struct p = {&result, 0};
  btagwritercreatedynamic(&p);
  EXPECT_EQ(result, ERR_OK);
  return p.Result;
}

BTAGIEC_HANDLE CreateReaderOnHeap() {
  RTS_RESULT result = 99;
  btagreadercreatedynamic_struct p = {&result, 0};
  btagreadercreatedynamic(&p);
  EXPECT_EQ(result, ERR_OK);
  return p.Result;
}

// Hands the code back unchecked, so that tests can use it for destroys that must succeed and for
// those that must be refused.
RTS_RESULT DestroyWriter(BTAGIEC_HANDLE h) {
  btagwriterdestroy_struct p = {h, 99};
  btagwriterdestroy(&p);
  return p.Result;
}

RTS_RESULT DestroyReader(BTAGIEC_HANDLE h) {
  btagreaderdestroy_struct p = {h, 99};
  btagreaderdestroy(&p);
  return p.Result;
}

TEST(BTagIecTest, WriterOnCallerMemoryNeedsTheBlockSize) {
  Memory m;
  RTS_RESULT result = 99;
  // One byte short of the block size, the closest size that must still be refused. The handle
  // starts at 0, so BTAGIEC_INVALID_HANDLE shows that it was written on failure too.
  btagwritercreate_struct small = {m.bytes, BTAGIEC_WRITER_MEMORY_SIZE - 1, &result, 0};
  btagwritercreate(&small);
  EXPECT_EQ(result, ERR_NO_MEMORY);
  EXPECT_EQ(small.Result, BTAGIEC_INVALID_HANDLE);

  // The size is ample here, which leaves the null pointer as the one reason to refuse.
  btagwritercreate_struct none = {nullptr, 4096, &result, 0};
  btagwritercreate(&none);
  EXPECT_EQ(result, ERR_PARAMETER);
  EXPECT_EQ(none.Result, BTAGIEC_INVALID_HANDLE);

  // The size is right and only the address is wrong: bytes is aligned to 8, so bytes + 4 lies at 4
  // modulo 8.
  btagwritercreate_struct misaligned = {m.bytes + 4, BTAGIEC_WRITER_MEMORY_SIZE, &result, 0};
  btagwritercreate(&misaligned);
  EXPECT_EQ(result, ERR_PARAMETER);

  // The pattern makes writes visible: a 0 in the block must come from the create, and a byte
  // behind the block that is still 0xAB was not touched.
  std::memset(m.bytes, 0xAB, sizeof m.bytes);
  btagwritercreate_struct fits = {m.bytes, BTAGIEC_WRITER_MEMORY_SIZE, &result, 0};
  btagwritercreate(&fits);
  EXPECT_EQ(result, ERR_OK);
  EXPECT_NE(fits.Result, 0u);
  EXPECT_NE(fits.Result, BTAGIEC_INVALID_HANDLE);
  // The block's first four bytes were 0xABABABAB before the create and must now read 0. This ties
  // the test to the layout of the block.
  RTS_UI32 owned = 99;
  std::memcpy(&owned, m.bytes, 4);
  EXPECT_EQ(owned, 0u);
  // Destroy forgets the handle and leaves the memory to its owner.
  EXPECT_EQ(DestroyWriter(fits.Result), ERR_OK);
  EXPECT_EQ(m.bytes[BTAGIEC_WRITER_MEMORY_SIZE], 0xAB);
  EXPECT_EQ(DestroyWriter(fits.Result), ERR_PARAMETER);
}

// The handle 0, the invalid handle, a destroyed handle and a handle of
// another kind answer ERR_PARAMETER everywhere.
TEST(BTagIecTest, BadHandlesAnswerParameterError) {
  // The reader stays alive during the loop, so the writer calls can refuse it only for its kind.
  const BTAGIEC_HANDLE reader = CreateReaderOnHeap();
  // Destroyed before the loop, and no create succeeds afterwards, so its slot cannot be taken by a
  // new handle while the calls run.
  const BTAGIEC_HANDLE stale = CreateWriterOnHeap();
  ASSERT_EQ(DestroyWriter(stale), ERR_OK);
  alignas(8) RTS_UI8 buffer[64];
  RTS_UI8* ptr = nullptr;
  RTS_UI32 u32 = 0;
  RTS_I32 status = 0;
  RTS_UI8 flag = 0;
  char* text = nullptr;
  for (BTAGIEC_HANDLE h : {0u, BTAGIEC_INVALID_HANDLE, stale, reader}) {
    SCOPED_TRACE(h);
    // The codes are gathered in call order and checked together at the end of the round, so one
    // wrong answer does not hide the later ones.
    std::vector<RTS_RESULT> results;
    {
      btagwriterinit_struct p = {h, buffer, 64, 99};
      btagwriterinit(&p);
      results.push_back(p.Result);
    }
    {
      btagwriterinit2_struct p = {h, buffer, 64, 0, 99};
      btagwriterinit2(&p);
      results.push_back(p.Result);
    }
    {
      btagwriterstarttag_struct p = {h, 1, 4, 0, 1, 99};
      btagwriterstarttag(&p);
      results.push_back(p.Result);
    }
    {
      btagwriterappendblob_struct p = {h, "x", 1, 99};
      btagwriterappendblob(&p);
      results.push_back(p.Result);
    }
    {
      const RTS_WCHAR w[] = {'a', 0};
      btagwriterappendwstring_struct p = {h, w, 99};
      btagwriterappendwstring(&p);
      results.push_back(p.Result);
    }
    {
      btagwriterappendraw_struct p = {h, &ptr, 1, 99};
      btagwriterappendraw(&p);
      results.push_back(p.Result);
    }
    {
      btagwriterappendfillbytes_struct p = {h, 0, 4, 0, 99};
      btagwriterappendfillbytes(&p);
      results.push_back(p.Result);
    }
    {
      btagwriterappenddummybytes_struct p = {h, 0, 1, 99};
      btagwriterappenddummybytes(&p);
      results.push_back(p.Result);
    }
    {
      btagwriterendtag_struct p = {h, 1, 99};
      btagwriterendtag(&p);
      results.push_back(p.Result);
    }
    {
      btagwriterswitchbuffer_struct p = {h, buffer, 64, &ptr, 99};
      btagwriterswitchbuffer(&p);
      results.push_back(p.Result);
    }
    {
      btagwriterfinish_struct p = {h, &ptr, &u32, 99};
      btagwriterfinish(&p);
      results.push_back(p.Result);
    }
    {
      btagwriterdestroysavepoint_struct p = {h, 99};
      btagwriterdestroysavepoint(&p);
      results.push_back(p.Result);
    }
    {
      // The handle stands for both the writer and the save point, so this does not show which of
      // the two is checked first.
      btagwriterrestoresavepoint_struct p = {h, h, 99};
      btagwriterrestoresavepoint(&p);
      results.push_back(p.Result);
    }
    {
      // This export answers through a pointer, so r is collected instead of p.Result, which has to
      // become the invalid handle.
      RTS_RESULT r = 99;
      btagwritercreatesavepointdynamic_struct p = {h, &r, 0};
      btagwritercreatesavepointdynamic(&p);
      results.push_back(r);
      EXPECT_EQ(p.Result, BTAGIEC_INVALID_HANDLE);
    }
    // For the reader calls the live reader is a valid handle, and destroying it here would spoil
    // the final check. Its round therefore collects 14 results, those of the other handles 24.
    if (h != reader) {
      EXPECT_EQ(DestroyWriter(h), ERR_PARAMETER);
      {
        btagreaderinit_struct p = {h, buffer, 64, 99};
        btagreaderinit(&p);
        results.push_back(p.Result);
      }
      {
        // The status and the error code share one field here, hence the cast before it joins the
        // other results.
        btagreaderpeeknext_struct p = {h, 99};
        btagreaderpeeknext(&p);
        results.push_back(static_cast<RTS_RESULT>(p.Result));
      }
      {
        btagreadermovenext_struct p = {h, &status, 99};
        btagreadermovenext(&p);
        results.push_back(p.Result);
      }
      {
        btagreaderskipcontent_struct p = {h, 99};
        btagreaderskipcontent(&p);
        results.push_back(p.Result);
      }
      {
        btagreadergettagid_struct p = {h, &u32, 99};
        btagreadergettagid(&p);
        results.push_back(p.Result);
      }
      {
        btagreadergettaglen_struct p = {h, &u32, 99};
        btagreadergettaglen(&p);
        results.push_back(p.Result);
      }
      {
        btagreaderisdatatag_struct p = {h, &flag, 99};
        btagreaderisdatatag(&p);
        results.push_back(p.Result);
      }
      {
        btagreadergetcomplexcontent_struct p = {h, &ptr, &u32, 99};
        btagreadergetcomplexcontent(&p);
        results.push_back(p.Result);
      }
      {
        btagreadergetcontent_struct p = {h, &ptr, &u32, 99};
        btagreadergetcontent(&p);
        results.push_back(p.Result);
      }
      {
        btagreadergetstring_struct p = {h, &text, &u32, 1, 99};
        btagreadergetstring(&p);
        results.push_back(p.Result);
      }
      EXPECT_EQ(DestroyReader(h), ERR_PARAMETER);
    }
    // The index follows the order of the push_back calls: 0 is the writer's init, 13 the creation
    // of a save point, 14 the reader's init and 23 the string read. A call inserted above shifts
    // these numbers.
    for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], ERR_PARAMETER) << "call " << i;
  }
  // Succeeds only if none of the refused writer calls harmed the reader.
  EXPECT_EQ(DestroyReader(reader), ERR_OK);
}

// A reply written and read back through the exports; the u16 tag places its
// content at 2 modulo 4.
TEST(BTagIecTest, WriteAndReadThroughHandles) {
  // The expected message has 16 bytes: content of tag 2 at offsets 2 and 3, then 4 bytes up to tag
  // 3's content, which is 8 bytes long. The wide text takes 3 * 2 = 6 bytes with its terminator,
  // and the fill bytes round that up to 8.
  const BTAGIEC_HANDLE w = CreateWriterOnHeap();
  alignas(8) RTS_UI8 buffer[128];
  {
    btagwriterinit_struct p = {w, buffer, sizeof buffer, 99};
    btagwriterinit(&p);
    ASSERT_EQ(p.Result, ERR_OK);
  }
  {
    btagwriterstarttag_struct p = {w, 2, 4, 2, 1, 99};
    btagwriterstarttag(&p);
    ASSERT_EQ(p.Result, ERR_OK);
  }
  RTS_UI8* raw = nullptr;
  {
    btagwriterappendraw_struct p = {w, &raw, 2, 99};
    btagwriterappendraw(&p);
    ASSERT_EQ(p.Result, ERR_OK);
  }
  // The buffer is aligned to 8, so the address modulo 4 equals the offset in the message modulo 4.
  EXPECT_EQ(reinterpret_cast<RTS_UINTPTR>(raw) % 4, 2u);
  // The append only reserved the two bytes; the content is written in place, before the tag is
  // ended.
  raw[0] = 0x34;
  raw[1] = 0x12;
  {
    btagwriterendtag_struct p = {w, 2, 99};
    btagwriterendtag(&p);
    ASSERT_EQ(p.Result, ERR_OK);
  }
  {
    btagwriterstarttag_struct p = {w, 3, 4, 0, 0, 99};
    btagwriterstarttag(&p);
    ASSERT_EQ(p.Result, ERR_OK);
  }
  const RTS_WCHAR wide[] = {'h', 'i', 0};
  {
    btagwriterappendwstring_struct p = {w, wide, 99};
    btagwriterappendwstring(&p);
    ASSERT_EQ(p.Result, ERR_OK);
  }
  {
    btagwriterappendfillbytes_struct p = {w, 0, 4, 0, 99};
    btagwriterappendfillbytes(&p);
    ASSERT_EQ(p.Result, ERR_OK);
  }
  {
    btagwriterendtag_struct p = {w, 3, 99};
    btagwriterendtag(&p);
    ASSERT_EQ(p.Result, ERR_OK);
  }
  RTS_UI8* message = nullptr;
  RTS_UI32 size = 0;
  {
    btagwriterfinish_struct p = {w, &message, &size, 99};
    btagwriterfinish(&p);
    ASSERT_EQ(p.Result, ERR_OK);
  }
  // The finished message lies in the caller's buffer, which is why it can still be read after the
  // writer is destroyed.
  EXPECT_EQ(message, buffer);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(DestroyWriter(w), ERR_OK);

  Memory m;
  RTS_RESULT result = 99;
  btagreadercreate_struct create = {m.bytes, BTAGIEC_READER_MEMORY_SIZE, &result, 0};
  btagreadercreate(&create);
  ASSERT_EQ(result, ERR_OK);
  const BTAGIEC_HANDLE r = create.Result;
  {
    btagreaderinit_struct p = {r, message, size, 99};
    btagreaderinit(&p);
    ASSERT_EQ(p.Result, ERR_OK);
  }
  {
    // Peeking does not advance: the move that follows still arrives at the first tag.
    btagreaderpeeknext_struct p = {r, 99};
    btagreaderpeeknext(&p);
    EXPECT_EQ(p.Result, BTAG_STATUS_TAG);
  }
  RTS_I32 status = -1;
  {
    btagreadermovenext_struct p = {r, &status, 99};
    btagreadermovenext(&p);
    ASSERT_EQ(p.Result, ERR_OK);
  }
  EXPECT_EQ(status, BTAG_STATUS_TAG);
  RTS_UI32 id = 0, len = 0;
  {
    btagreadergettagid_struct p = {r, &id, 99};
    btagreadergettagid(&p);
    ASSERT_EQ(p.Result, ERR_OK);
  }
  {
    btagreadergettaglen_struct p = {r, &len, 99};
    btagreadergettaglen(&p);
    ASSERT_EQ(p.Result, ERR_OK);
  }
  EXPECT_EQ(id, 2u);
  EXPECT_EQ(len, 2u);
  // The outer two bytes are guards that would reveal a flag written wider than one byte.
  RTS_UI8 flags[3] = {0x55, 0x55, 0x55};
  {
    btagreaderisdatatag_struct p = {r, &flags[1], 99};
    btagreaderisdatatag(&p);
    ASSERT_EQ(p.Result, ERR_OK);
  }
  EXPECT_EQ(flags[0], 0x55);  // one byte written
  EXPECT_EQ(flags[1], 1);
  EXPECT_EQ(flags[2], 0x55);
  RTS_UI8* content = nullptr;
  {
    btagreadergetcontent_struct p = {r, &content, &len, 99};
    btagreadergetcontent(&p);
    ASSERT_EQ(p.Result, ERR_OK);
  }
  EXPECT_EQ(content, buffer + 2);
  {
    // Leaving tag 2 takes a move of its own, which reports the end of the tag; only the move after
    // it enters tag 3.
    btagreadermovenext_struct p = {r, &status, 99};
    btagreadermovenext(&p);
    ASSERT_EQ(p.Result, ERR_OK);
  }
  EXPECT_EQ(status, BTAG_STATUS_END_OF_TAG);
  {
    btagreadermovenext_struct p = {r, &status, 99};
    btagreadermovenext(&p);
    ASSERT_EQ(p.Result, ERR_OK);
  }
  {
    btagreadergetcomplexcontent_struct p = {r, &content, &len, 99};
    btagreadergetcomplexcontent(&p);
    ASSERT_EQ(p.Result, ERR_OK);
  }
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(content[0], 'h');
  {
    // Skipping keeps tag 3 current, as the string read below still gets its content.
    btagreaderskipcontent_struct p = {r, 99};
    btagreaderskipcontent(&p);
    ASSERT_EQ(p.Result, ERR_OK);
  }
  char* text = nullptr;
  {
    btagreadergetstring_struct p = {r, &text, &len, 1, 99};
    btagreadergetstring(&p);
    ASSERT_EQ(p.Result, ERR_OK);
  }
  EXPECT_EQ(std::string(text), "h");  // the wide text's first byte pair ends the 8-bit text
  EXPECT_EQ(DestroyReader(r), ERR_OK);
}

TEST(BTagIecTest, SavePointsOnHeapAndCallerMemory) {
  const BTAGIEC_HANDLE w = CreateWriterOnHeap();
  alignas(8) RTS_UI8 buffer[64];
  {
    btagwriterinit_struct p = {w, buffer, sizeof buffer, 99};
    btagwriterinit(&p);
    ASSERT_EQ(p.Result, ERR_OK);
  }
  RTS_RESULT result = 99;
  // Taken while the message is empty, before tag 1 is started; restoring it at the end must bring
  // the size back to 0.
  btagwritercreatesavepointdynamic_struct dyn = {w, &result, 0};
  btagwritercreatesavepointdynamic(&dyn);
  ASSERT_EQ(result, ERR_OK);

  Memory m;
  btagwritercreatesavepoint_struct small = {w, m.bytes, BTAGIEC_SAVEPOINT_MEMORY_SIZE - 1, &result, 0};
  btagwritercreatesavepoint(&small);
  EXPECT_EQ(result, ERR_NO_MEMORY);
  EXPECT_EQ(small.Result, BTAGIEC_INVALID_HANDLE);
  btagwritercreatesavepoint_struct missing = {w, nullptr, 512, &result, 0};
  btagwritercreatesavepoint(&missing);
  EXPECT_EQ(result, ERR_PARAMETER);

  {
    btagwriterstarttag_struct p = {w, 1, 4, 0, 1, 99};
    btagwriterstarttag(&p);
    ASSERT_EQ(p.Result, ERR_OK);
  }
  // Taken inside the open tag 1 and before its content. The block can be used here because the
  // refused create above did not claim it.
  btagwritercreatesavepoint_struct onMemory = {w, m.bytes, BTAGIEC_SAVEPOINT_MEMORY_SIZE, &result, 0};
  btagwritercreatesavepoint(&onMemory);
  ASSERT_EQ(result, ERR_OK);
  {
    btagwriterappendblob_struct p = {w, "abcd", 4, 99};
    btagwriterappendblob(&p);
    ASSERT_EQ(p.Result, ERR_OK);
  }

  {
    // Drops "abcd" but keeps tag 1 open, so the end of the tag below still succeeds.
    btagwriterrestoresavepoint_struct p = {w, onMemory.Result, 99};
    btagwriterrestoresavepoint(&p);
    EXPECT_EQ(p.Result, ERR_OK);
  }
  {
    btagwriterendtag_struct p = {w, 1, 99};
    btagwriterendtag(&p);
    EXPECT_EQ(p.Result, ERR_OK);
  }
  RTS_UI32 size = 99;
  {
    // Goes back past the start of tag 1, although that tag has been ended meanwhile. The save
    // points are restored from the inner to the outer one.
    btagwriterrestoresavepoint_struct p = {w, dyn.Result, 99};
    btagwriterrestoresavepoint(&p);
    EXPECT_EQ(p.Result, ERR_OK);
  }
  {
    // The message pointer may be null when only the size is wanted.
    btagwriterfinish_struct p = {w, nullptr, &size, 99};
    btagwriterfinish(&p);
    EXPECT_EQ(p.Result, ERR_OK);
  }
  EXPECT_EQ(size, 0u);
  // A save point handle is no writer handle and vice versa.
  EXPECT_EQ(DestroyWriter(dyn.Result), ERR_PARAMETER);
  {
    btagwriterdestroysavepoint_struct p = {w, 99};
    btagwriterdestroysavepoint(&p);
    EXPECT_EQ(p.Result, ERR_PARAMETER);
  }
  {
    // Restoring does not use up a save point: both handles are still valid and have to be
    // destroyed.
    btagwriterdestroysavepoint_struct p = {dyn.Result, 99};
    btagwriterdestroysavepoint(&p);
    EXPECT_EQ(p.Result, ERR_OK);
  }
  {
    btagwriterdestroysavepoint_struct p = {onMemory.Result, 99};
    btagwriterdestroysavepoint(&p);
    EXPECT_EQ(p.Result, ERR_OK);
  }
  EXPECT_EQ(DestroyWriter(w), ERR_OK);
}

// Handles are unique while they live; when the table is full a create
// answers ERR_NO_MEMORY, and a destroyed handle's slot serves again under a new
// id.
TEST(BTagIecTest, HandleTableLimits) {
  // One block more than there are handles: the spare serves the refused create and later the
  // reused slot. The vector never grows, so the blocks stay in place under the live readers. The
  // loop needs an empty table, so a handle leaked by an earlier test in the same process would
  // make it fail.
  std::vector<Memory> blocks(BTAGIEC_MAX_HANDLES + 1);
  std::set<BTAGIEC_HANDLE> handles;
  RTS_RESULT result = 99;
  BTAGIEC_HANDLE last = BTAGIEC_INVALID_HANDLE;
  for (RTS_UI32 i = 0; i < BTAGIEC_MAX_HANDLES; ++i) {
    btagreadercreate_struct p = {blocks[i].bytes, sizeof(Memory), &result, 0};
    btagreadercreate(&p);
    ASSERT_EQ(result, ERR_OK) << i;
    EXPECT_TRUE(handles.insert(p.Result).second);
    last = p.Result;
  }
  // Block and size are good, so only the full table can cause the refusal. The create on the heap
  // below is refused alike, as both kinds share the table.
  btagreadercreate_struct full = {blocks.back().bytes, sizeof(Memory), &result, 0};
  btagreadercreate(&full);
  EXPECT_EQ(result, ERR_NO_MEMORY);
  EXPECT_EQ(full.Result, BTAGIEC_INVALID_HANDLE);
  btagreadercreatedynamic_struct heap = {&result, 0};
  btagreadercreatedynamic(&heap);
  EXPECT_EQ(result, ERR_NO_MEMORY);

  // Frees exactly one slot, which the next create must therefore take.
  ASSERT_EQ(DestroyReader(last), ERR_OK);
  btagreadercreate_struct again = {blocks.back().bytes, sizeof(Memory), &result, 0};
  btagreadercreate(&again);
  ASSERT_EQ(result, ERR_OK);
  EXPECT_NE(again.Result, last);
  // The low 16 bits name the slot and stay the same; as the handles differ, the difference lies in
  // the upper bits. That is how the old handle is still refused although its slot is in use again.
  EXPECT_EQ(again.Result & 0xFFFF, last & 0xFFFF);
  EXPECT_EQ(DestroyReader(last), ERR_PARAMETER);
  // The set must hold only live handles, or the clean-up loop would stop at the old one and leave
  // the rest in the table.
  handles.erase(last);
  handles.insert(again.Result);
  for (BTAGIEC_HANDLE h : handles) ASSERT_EQ(DestroyReader(h), ERR_OK);
}

TEST(BTagIecTest, SwapHeader) {
  // The header is swapped in place, each field by its own width: 0xCD55 becomes 0x55CD and
  // 0x01020304 becomes 0x04030201.
  SERVICE_HEADER h = {0xCD55, 16, 6, 1, 0x01020304, 8, 0, 0};
  btagswapheader_struct p = {&h, 1, 99};
  btagswapheader(&p);
  EXPECT_EQ(p.Result, ERR_OK);
  EXPECT_EQ(h.usProtocolId, 0x55CD);
  EXPECT_EQ(h.ulSessionId, 0x04030201u);
  btagswapheader_struct none = {nullptr, 1, 99};
  btagswapheader(&none);
  EXPECT_EQ(none.Result, ERR_PARAMETER);
}

}  // namespace
