// File operations on real files below a temporary device directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CmpEventMgr.h"
#include "SysFile.h"
#include "TestDevice.h"

namespace {

// Runs the SysFile calls against real files: a test seeds or inspects the host side through
// device_ and reaches the same file by a device path such as "/NAND/m.txt", so the state on disk
// is judged apart from the calls being tested. Expected contents and checksums come from Pattern
// and the CRC helpers, which work on strings in memory. Two tests install callbacks that record
// into the globals g_seen and g_replaceSteps. These outlive a test, so a recording has to start
// empty and the callback has to be gone again before the next test.
class SysFileTest : public DeviceTest {
 protected:
  // Starts at the current position, not at the start of the file, and leaves the handle at the
  // end. Longer content arrives in pieces of 64 bytes.
  std::string ReadAll(RTS_HANDLE h) {
    std::string out;
    char buffer[64];
    RTS_RESULT result;
    RTS_UI32 n;
    while ((n = SysFileRead(h, buffer, sizeof buffer, &result)) > 0) out.append(buffer, n);
    // A count of 0 ends the loop both at the end of the file and after a failed read; only the
    // result of that last call tells them apart.
    EXPECT_EQ(result, ERR_OK);
    return out;
  }
};

// The bytes start 7, 138, 13 and, as 131 is odd, run through all 256 values before they repeat.
// Zero bytes are among them, so a call that stopped at a terminator would show up.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}

// Bitwise reflected CRC-32 update without complements.
RTS_UI32 RawCrc(RTS_UI32 c, const std::string& data) {
  // The bytes are taken as unsigned: a negative char would be sign-extended and disturb the upper
  // 24 bits of the register.
  for (unsigned char byte : data) {
    c ^= byte;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  // With no complement here, the result can serve as the start value for the next piece, giving
  // the same as one pass over both pieces.
  return c;
}

// Starts from all ones and complements once at the end, so empty data gives ~0xFFFFFFFF = 0.
RTS_UI32 StandardCrc(const std::string& data) { return ~RawCrc(0xFFFFFFFFu, data); }

// The chained form: a complement after every block of 2048 bytes and after
// the rest.
RTS_UI32 ChainedCrc(const std::string& data) {
  RTS_UI32 c = 0xFFFFFFFFu;
  // Rounds down: 5000 bytes give 2 whole blocks, and the rest is the 904 bytes from offset 4096.
  size_t whole = data.size() / 2048;
  // The complemented value is the start value of the next block, which is what makes the result
  // part from the standard one.
  for (size_t i = 0; i < whole; ++i) c = ~RawCrc(c, data.substr(i * 2048, 2048));
  // The rest may be empty. For 2048 bytes substr starts exactly at the end, which is allowed, and
  // the second complement undoes the first. Below 2048 bytes only this complement happens, so the
  // result equals StandardCrc.
  return ~RawCrc(c, data.substr(whole * 2048));
}

TEST_F(SysFileTest, AccessModesOnExistingAndMissingFiles) {
  struct Case {
    SYSFILE_ACCESS_MODE mode;
    bool opensMissing;
    // An empty text skips the read step.
    std::string readFirst;  // bytes read right after opening "abc"
    std::string after;      // file content after writing "Z"
  };
  // The write lands where the mode leaves the position: AM_READ_PLUS has read "a", so "Z" replaces
  // the "b" and gives "aZc". The two append modes differ on a missing file: only AM_APPEND_PLUS
  // creates it.
  const Case cases[] = {
      {AM_READ, false, "abc", "abc"},    {AM_WRITE, true, "", "Z"},      {AM_APPEND, false, "", "abcZ"},
      {AM_READ_PLUS, false, "a", "aZc"}, {AM_WRITE_PLUS, true, "", "Z"}, {AM_APPEND_PLUS, true, "", "abcZ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Each mode needs the content afresh, as the case before may have changed it.
    device_.write("NAND/m.txt", "abc");
    // A value that is not the expected ERR_OK, so an open that leaves the result unset is noticed.
    RTS_RESULT result = 99;
    RTS_HANDLE h = SysFileOpen("/NAND/m.txt", c.mode, &result);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    if (!c.readFirst.empty()) {
      // Zeroed and longer than the longest readFirst, so the bytes read are always terminated for
      // the comparison.
      char buffer[8] = {};
      EXPECT_EQ(SysFileRead(h, buffer, static_cast<RTS_UI32>(c.readFirst.size()), &result), c.readFirst.size());
      EXPECT_EQ(std::string(buffer), c.readFirst);
    }
    if (c.mode != AM_READ) {
      EXPECT_EQ(SysFileWrite(h, "Z", 1, &result), 1u);
      EXPECT_EQ(result, ERR_OK);
    }
    EXPECT_EQ(SysFileClose(h), ERR_OK);
    EXPECT_EQ(device_.read("NAND/m.txt"), c.after);

    // A creating mode leaves this file behind. Without the removal AM_APPEND, which follows
    // AM_WRITE, would find it and open it.
    std::filesystem::remove(device_.host("NAND/missing.txt"));
    h = SysFileOpen("/NAND/missing.txt", c.mode, &result);
    EXPECT_EQ(result, c.opensMissing ? ERR_OK : ERR_NO_OBJECT);
    EXPECT_EQ(h != RTS_INVALID_HANDLE, c.opensMissing);
    if (h != RTS_INVALID_HANDLE) SysFileClose(h);
    EXPECT_EQ(device_.exists("NAND/missing.txt"), c.opensMissing);
  }
}

TEST_F(SysFileTest, BadOpenArguments) {
  RTS_RESULT result;
  EXPECT_EQ(SysFileOpen("/NAND/x.txt", 6, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_PARAMETER);
  // An empty path and a null path are told apart: the empty one names no object, even for a
  // creating mode, while null is a wrong argument.
  EXPECT_EQ(SysFileOpen("", AM_WRITE, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_NO_OBJECT);
  EXPECT_EQ(SysFileOpen(nullptr, AM_READ, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_PARAMETER);
  EXPECT_EQ(SysFileOpen(std::string(300, 'a').c_str(), AM_WRITE, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_BUFFERSIZE);
  // The refused mode 6 must be turned down before anything is created on disk.
  EXPECT_FALSE(device_.exists("NAND/x.txt"));
}

TEST_F(SysFileTest, CreatingModesCreateMissingDirectories) {
  RTS_RESULT result;
  EXPECT_EQ(SysFileOpen("/NAND/new/dir/f.txt", AM_READ, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_NO_OBJECT);
  EXPECT_EQ(SysFileOpen("/NAND/new/dir/f.txt", AM_APPEND, &result), RTS_INVALID_HANDLE);
  // A failed open must not leave half of the path behind as empty directories.
  EXPECT_FALSE(device_.exists("NAND/new"));

  for (SYSFILE_ACCESS_MODE mode : {AM_WRITE, AM_WRITE_PLUS, AM_APPEND_PLUS}) {
    // Takes away the whole tree, so that each mode has to create both directories itself.
    std::filesystem::remove_all(device_.host("NAND/new"));
    RTS_HANDLE h = SysFileOpen("/NAND/new/dir/f.txt", mode, &result);
    ASSERT_EQ(result, ERR_OK) << mode;
    EXPECT_EQ(SysFileClose(h), ERR_OK);
    EXPECT_TRUE(std::filesystem::is_regular_file(device_.host("NAND/new/dir/f.txt")));
  }
}

// A private open creates the file for the runtime alone, and the folders it
// creates on the way too; the flag does not change what the mode does.
TEST_F(SysFileTest, PrivateFilesAndTheirFoldersAreTheRuntimesAlone) {
  // Gives the permission bits of the host file; the mask drops the file type that st_mode also
  // carries.
  auto modeOf = [&](const char* relative) {
    struct stat st {};
    EXPECT_EQ(stat(device_.host(relative).c_str(), &st), 0) << relative;
    return st.st_mode & 07777;
  };
  RTS_RESULT result;
  RTS_HANDLE h = SysFileOpen("/NAND/secret/dir/key.bin", AM_WRITE | AM_FLAG_PRIVATE, &result);
  ASSERT_EQ(result, ERR_OK);
  EXPECT_EQ(SysFileWrite(h, "key", 3, &result), 3u);
  EXPECT_EQ(SysFileClose(h), ERR_OK);
  EXPECT_EQ(modeOf("NAND/secret"), 0700u);
  EXPECT_EQ(modeOf("NAND/secret/dir"), 0700u);
  EXPECT_EQ(modeOf("NAND/secret/dir/key.bin"), 0600u);
  EXPECT_EQ(device_.read("NAND/secret/dir/key.bin"), "key");
  // The flag must not hide a bad mode: 6 is refused with it just as without it.
  EXPECT_EQ(SysFileOpen("/NAND/secret/dir/key.bin", 6 | AM_FLAG_PRIVATE, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_PARAMETER);
  h = SysFileOpen("/NAND/secret/dir/key.bin", AM_READ | AM_FLAG_PRIVATE, &result);
  ASSERT_EQ(result, ERR_OK);
  EXPECT_EQ(ReadAll(h), "key");
  EXPECT_EQ(SysFileClose(h), ERR_OK);
}

TEST_F(SysFileTest, PositionSizeAndEndOfFile) {
  device_.write("NAND/p.bin", "0123456789");
  RTS_RESULT result;
  RTS_HANDLE h = SysFileOpen("/NAND/p.bin", AM_READ_PLUS, &result);
  ASSERT_EQ(result, ERR_OK);
  EXPECT_EQ(SysFileSetPos(h, 4), ERR_OK);
  RTS_UI32 pos = 0;
  EXPECT_EQ(SysFileGetPos(h, &pos), ERR_OK);
  EXPECT_EQ(pos, 4u);
  EXPECT_EQ(SysFileGetSizeByHandle(h, &result), 10u);
  EXPECT_EQ(result, ERR_OK);
  EXPECT_EQ(SysFileGetPos(h, &pos), ERR_OK);
  EXPECT_EQ(pos, 4u) << "the size query keeps the position";
  // ERR_OK means at the end and ERR_FAILED means that bytes are left, so this is the plain answer
  // "no" and not an error.
  EXPECT_EQ(SysFileEOF(h), ERR_FAILED);
  EXPECT_EQ(ReadAll(h), "456789") << "the end-of-file probe does not consume a byte";
  EXPECT_EQ(SysFileEOF(h), ERR_OK);
  char c;
  EXPECT_EQ(SysFileRead(h, &c, 1, &result), 0u);
  EXPECT_EQ(result, ERR_OK) << "the end of the file is no error";
  // The first position that a signed 32-bit offset cannot hold.
  EXPECT_EQ(SysFileSetPos(h, 0x80000000u), ERR_FAILED);
  EXPECT_EQ(SysFileClose(h), ERR_OK);
  EXPECT_EQ(SysFileGetSize("/NAND/p.bin", &result), 10u);
  EXPECT_EQ(result, ERR_OK);
  // A missing file also gives size 0; only the result distinguishes it from an empty one.
  EXPECT_EQ(SysFileGetSize("/NAND/none.bin", &result), 0u);
  EXPECT_EQ(result, ERR_FAILED);
}

TEST_F(SysFileTest, EndOfFileRightAfterOpening) {
  device_.write("NAND/empty.bin", "");
  device_.write("NAND/one.bin", "x");
  RTS_HANDLE h = SysFileOpen("/NAND/empty.bin", AM_READ, nullptr);
  // An empty file is at its end before any read. A flag that only a failed read sets, as with
  // feof, would still say no here.
  EXPECT_EQ(SysFileEOF(h), ERR_OK);
  SysFileClose(h);
  h = SysFileOpen("/NAND/one.bin", AM_READ, nullptr);
  EXPECT_EQ(SysFileEOF(h), ERR_FAILED);
  SysFileClose(h);
  // Nothing can be read through a handle open for writing only.
  h = SysFileOpen("/NAND/one.bin", AM_APPEND, nullptr);
  EXPECT_EQ(SysFileEOF(h), ERR_OK);
  SysFileClose(h);
}

TEST_F(SysFileTest, ReadErrorIsNotReportedAsEndOfFile) {
  RTS_RESULT result;
  RTS_HANDLE h = SysFileOpen("/NAND/w.bin", AM_WRITE, &result);
  ASSERT_EQ(result, ERR_OK);
  char buffer[4];
  // The count is 0 just as at the end of a file, so callers have to look at the result to see the
  // failure.
  EXPECT_EQ(SysFileRead(h, buffer, sizeof buffer, &result), 0u);
  EXPECT_EQ(result, ERR_FAILED);
  SysFileClose(h);
}

TEST_F(SysFileTest, NoFileHandleGivesParameterError) {
  // The cast gives both entries the same type, which the braced list needs.
  for (RTS_HANDLE h : {RTS_INVALID_HANDLE, static_cast<RTS_HANDLE>(nullptr)}) {
    RTS_RESULT result = 0;
    char buffer[4];
    RTS_UI32 pos;
    EXPECT_EQ(SysFileClose(h), ERR_PARAMETER);
    EXPECT_EQ(SysFileRead(h, buffer, 4, &result), 0u);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(SysFileWrite(h, buffer, 4, &result), 0u);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(SysFileSetPos(h, 0), ERR_PARAMETER);
    EXPECT_EQ(SysFileGetPos(h, &pos), ERR_PARAMETER);
    EXPECT_EQ(SysFileEOF(h), ERR_PARAMETER);
    EXPECT_EQ(SysFileFlush(h), ERR_PARAMETER);
    EXPECT_EQ(SysFileGetSizeByHandle(h, &result), 0u);
    EXPECT_EQ(result, ERR_PARAMETER);
    // The status is 1 for something that is no file and 0 for an open one, as checked below the
    // loop.
    EXPECT_EQ(SysFileGetStatus(h, &result), 1);
    EXPECT_EQ(result, ERR_PARAMETER);
  }
  RTS_HANDLE h = SysFileOpen("/NAND/s.txt", AM_WRITE, nullptr);
  RTS_RESULT result = 99;
  EXPECT_EQ(SysFileGetStatus(h, &result), 0);
  EXPECT_EQ(result, ERR_OK);
  // These three refuse even a valid open handle: no name is given, and truncating or deleting by
  // handle is not implemented.
  EXPECT_EQ(SysFileGetName(h), nullptr);
  EXPECT_EQ(SysFileTruncate(h, 0), ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(SysFileDeleteByHandle(h), ERR_NOT_IMPLEMENTED);
  SysFileClose(h);
}

// What a flush promises: the bytes are in the host file while the runtime
// still holds it open.
TEST_F(SysFileTest, FlushedBytesAreInTheFileOnDisk) {
  RTS_RESULT result;
  RTS_HANDLE h = SysFileOpen("/NAND/data/log.bin", AM_WRITE, &result);
  ASSERT_EQ(result, ERR_OK);
  std::string data = Pattern(3000);
  EXPECT_EQ(SysFileWrite(h, data.data(), static_cast<RTS_UI32>(data.size()), &result), data.size());
  EXPECT_EQ(result, ERR_OK);
  EXPECT_EQ(SysFileFlush(h), ERR_OK);
  // The host file is read apart from the open handle, so bytes still held in a buffer of the
  // writer would be missing here.
  EXPECT_EQ(device_.read("NAND/data/log.bin"), data);
  EXPECT_EQ(SysFileWrite(h, "tail", 4, &result), 4u);
  EXPECT_EQ(SysFileFlush(h), ERR_OK);
  EXPECT_EQ(device_.read("NAND/data/log.bin"), data + "tail");
  EXPECT_EQ(SysFileClose(h), ERR_OK);
}

TEST_F(SysFileTest, Rename) {
  device_.write("NAND/a.txt", "A");
  device_.write("NAND/b.txt", "B");
  // A plain rename never takes a name in use, and the refusal must leave both files as they were.
  // SysFileRenameReplace is the call that overwrites.
  EXPECT_EQ(SysFileRename("/NAND/a.txt", "/NAND/b.txt"), ERR_DUPLICATE);
  EXPECT_EQ(device_.read("NAND/a.txt"), "A");
  EXPECT_EQ(device_.read("NAND/b.txt"), "B");
  EXPECT_EQ(SysFileRename("/NAND/none.txt", "/NAND/c.txt"), ERR_NO_OBJECT);
  EXPECT_EQ(SysFileRename("", "/NAND/c.txt"), ERR_PARAMETER);
  EXPECT_EQ(SysFileRename("/NAND/a.txt", nullptr), ERR_PARAMETER);
  EXPECT_EQ(SysFileRename("/NAND/a.txt", "/NAND/c.txt"), ERR_OK);
  EXPECT_FALSE(device_.exists("NAND/a.txt"));
  EXPECT_EQ(device_.read("NAND/c.txt"), "A");
}

TEST_F(SysFileTest, RenameReplacePutsTheFileOverAnExistingName) {
  device_.write("NAND/new.txt", "new");
  device_.write("NAND/old.txt", "old");
  EXPECT_EQ(SysFileRenameReplace("/NAND/new.txt", "/NAND/old.txt"), ERR_OK);
  EXPECT_FALSE(device_.exists("NAND/new.txt"));
  EXPECT_EQ(device_.read("NAND/old.txt"), "new");
  EXPECT_EQ(SysFileRenameReplace("/NAND/old.txt", "/NAND/free.txt"), ERR_OK);
  EXPECT_EQ(device_.read("NAND/free.txt"), "new");
  // A missing source must be noticed before the target is touched, or the target would be lost
  // with nothing to take its place.
  EXPECT_EQ(SysFileRenameReplace("/NAND/none.txt", "/NAND/free.txt"), ERR_NO_OBJECT);
  EXPECT_EQ(device_.read("NAND/free.txt"), "new");
  EXPECT_EQ(SysFileRenameReplace("", "/NAND/free.txt"), ERR_PARAMETER);
  EXPECT_EQ(SysFileRenameReplace("/NAND/free.txt", nullptr), ERR_PARAMETER);
}

TEST_F(SysFileTest, DeleteAndTime) {
  device_.write("NAND/d.txt", "D");
  // Set to 1 beforehand, so the zeros expected below must have been written by the call.
  SYSFILE_TIME t = {1, 1, 0};
  EXPECT_EQ(SysFileGetTime("/NAND/d.txt", &t), ERR_OK);
  struct stat st;
  ASSERT_EQ(stat(device_.host("NAND/d.txt").c_str(), &st), 0);
  EXPECT_EQ(t.ulCreation, 0u);
  EXPECT_EQ(t.ulLastAccess, 0u);
  EXPECT_EQ(t.ulLastModification, static_cast<RTS_UI32>(st.st_mtim.tv_sec));
  EXPECT_EQ(SysFileGetTime("/NAND/d.txt", nullptr), ERR_PARAMETER);
  EXPECT_EQ(SysFileDelete("/NAND/d.txt"), ERR_OK);
  EXPECT_FALSE(device_.exists("NAND/d.txt"));
  // A missing file gives ERR_FAILED here, whereas SysFileRename reports ERR_NO_OBJECT for it.
  EXPECT_EQ(SysFileDelete("/NAND/d.txt"), ERR_FAILED);
  EXPECT_EQ(SysFileGetTime("/NAND/d.txt", &t), ERR_FAILED);
}

TEST_F(SysFileTest, Copy) {
  std::string data = Pattern(5000);
  device_.write("NAND/src.bin", data);
  RTS_UI32 copied = 0;
  // The destination comes first, then the source. The missing folder "sub" is created on the way.
  EXPECT_EQ(SysFileCopy("/NAND/sub/dst.bin", "/NAND/src.bin", &copied), ERR_OK);
  EXPECT_EQ(copied, data.size());
  EXPECT_EQ(device_.read("NAND/sub/dst.bin"), data);

  // Far shorter than the 5000 bytes already there, so leftovers of the old content would be seen.
  device_.write("NAND/small.bin", "xy");
  EXPECT_EQ(SysFileCopy("/NAND/sub/dst.bin", "/NAND/small.bin", &copied), ERR_OK);
  EXPECT_EQ(copied, 2u);
  EXPECT_EQ(device_.read("NAND/sub/dst.bin"), "xy") << "the destination is truncated";

  // The count still holds 2 from the copy before, so the 0 shows that a failure resets it. The
  // missing source must also not leave an empty destination.
  EXPECT_EQ(SysFileCopy("/NAND/x.bin", "/NAND/none.bin", &copied), ERR_NO_OBJECT);
  EXPECT_EQ(copied, 0u);
  EXPECT_FALSE(device_.exists("NAND/x.bin"));
  EXPECT_EQ(SysFileCopy("/NAND/src.bin", "/NAND/src.bin", &copied), ERR_PARAMETER);
  EXPECT_EQ(device_.read("NAND/src.bin"), data) << "copying a file onto itself must not truncate it";
  EXPECT_EQ(SysFileCopy(nullptr, "/NAND/src.bin", nullptr), ERR_PARAMETER);
}

TEST_F(SysFileTest, ChecksumsOfFiles) {
  struct Case {
    size_t fileSize;
    RTS_UI32 sizeArgument;
  };
  // The sizes lie around the block length of 2048: just below, exactly one and exactly two blocks,
  // and two blocks with a rest. The size arguments cut inside the first block, at its end and
  // inside the second, or go beyond the file.
  const Case cases[] = {{0, 0},    {100, 0},    {2047, 0},    {2048, 0},    {4096, 0},
                        {5000, 0}, {5000, 100}, {5000, 2048}, {5000, 4000}, {100, 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fileSize << " bytes, size argument " << c.sizeArgument);
    std::string data = Pattern(c.fileSize);
    device_.write("NAND/crc.bin", data);
    // A size argument of 0, or one larger than the file, covers the whole file; otherwise only
    // that many leading bytes count.
    std::string covered = c.sizeArgument == 0 || c.sizeArgument > c.fileSize ? data : data.substr(0, c.sizeArgument);
    RTS_UI32 older = 1, standard = 1, second = 1;
    EXPECT_EQ(SysFileGenerateCRC("/NAND/crc.bin", c.sizeArgument, &older), ERR_OK);
    EXPECT_EQ(SysFileGenerateCRC3("/NAND/crc.bin", c.sizeArgument, &standard, 0), ERR_OK);
    EXPECT_EQ(SysFileGenerateCRC2("/NAND/crc.bin", c.sizeArgument, &second), ERR_OK);
    EXPECT_EQ(older, ChainedCrc(covered));
    EXPECT_EQ(standard, StandardCrc(covered));
    EXPECT_EQ(second, standard);
    // Below one whole block both forms complement once and agree; from 2048 bytes on the chained
    // form complements more often.
    if (covered.size() < 2048) EXPECT_EQ(older, standard);
    else EXPECT_NE(older, standard);
  }
  // Known values: the empty file, and the CRC-32 check string.
  device_.write("NAND/check.txt", "123456789");
  RTS_UI32 crc = 0;
  EXPECT_EQ(SysFileGenerateCRC3("/NAND/check.txt", 0, &crc, 0), ERR_OK);
  EXPECT_EQ(crc, 0xCBF43926u);
  device_.write("NAND/crc.bin", "");
  EXPECT_EQ(SysFileGenerateCRC("/NAND/crc.bin", 0, &crc), ERR_OK);
  EXPECT_EQ(crc, 0u);

  // The checksum calls report a missing file as ERR_PARAMETER, not as ERR_NO_OBJECT.
  EXPECT_EQ(SysFileGenerateCRC("/NAND/none.bin", 0, &crc), ERR_PARAMETER);
  EXPECT_EQ(SysFileGenerateCRC3("/NAND/none.bin", 0, &crc, 0), ERR_PARAMETER);
  EXPECT_EQ(SysFileGenerateCRC(nullptr, 0, &crc), ERR_PARAMETER);
  EXPECT_EQ(SysFileGenerateCRC3("/NAND/check.txt", 0, nullptr, 0), ERR_PARAMETER);
}

// One recorded event. The path is copied into a string, so the record does not depend on the
// event's pointer once the callback has returned; a close carries no path or mode and stores ""
// and 0.
struct Seen {
  EVENTID id;
  RTS_HANDLE hFile;
  std::string path;
  SYSFILE_ACCESS_MODE am;
};
std::vector<Seen> g_seen;

// The parameter arrives as an untyped pointer, so provider, version and parameter id are checked
// before the cast that relies on them.
void OnFileEvent(EVENT_POST_PARAM* p) {
  ASSERT_EQ(p->CmpIdProvider, static_cast<CMPID>(CMPID_SysFile));
  ASSERT_EQ(p->usVersion, EVTVERSION_SysFile);
  if (p->EventId == EVT_SysFileOpen) {
    ASSERT_EQ(p->usParamId, EVTPARAMID_SysFileOpen);
    auto* param = static_cast<EVTPARAM_SysFileOpen*>(p->pParameter);
    g_seen.push_back({p->EventId, param->hFile, param->pszPath, param->am});
  } else {
    ASSERT_EQ(p->usParamId, EVTPARAMID_SysFileClose);
    auto* param = static_cast<EVTPARAM_SysFileClose*>(p->pParameter);
    g_seen.push_back({p->EventId, param->hFile, "", 0});
  }
}

TEST_F(SysFileTest, OpenAndCloseArePosted) {
  // The events have to exist before they can be opened and given a callback.
  ASSERT_EQ(SysFileCreateEvents(), ERR_OK);
  RTS_RESULT result;
  RTS_HANDLE hOpen = EventOpen(EVT_SysFileOpen, CMPID_SysFile, &result);
  ASSERT_EQ(result, ERR_OK);
  RTS_HANDLE hClose = EventOpen(EVT_SysFileClose, CMPID_SysFile, &result);
  ASSERT_EQ(result, ERR_OK);
  ASSERT_EQ(EventRegisterCallbackFunction(hOpen, OnFileEvent, 0), ERR_OK);
  ASSERT_EQ(EventRegisterCallbackFunction(hClose, OnFileEvent, 0), ERR_OK);
  EXPECT_NE(EventRegisterCallbackFunction(
                hOpen, [](EVENT_POST_PARAM*) {}, 0),
            ERR_OK)
      << "room for one callback";

  RTS_HANDLE h = SysFileOpen("/NAND/e.txt", AM_WRITE_PLUS, &result);
  ASSERT_EQ(result, ERR_OK);
  EXPECT_EQ(SysFileClose(h), ERR_OK);
  EXPECT_EQ(SysFileOpen("/NAND/none.txt", AM_READ, &result), RTS_INVALID_HANDLE);
  ASSERT_EQ(g_seen.size(), 2u) << "a failed open posts nothing";
  EXPECT_EQ(g_seen[0].id, EVT_SysFileOpen);
  EXPECT_EQ(g_seen[0].hFile, h);
  EXPECT_EQ(g_seen[0].path, "/NAND/e.txt");
  EXPECT_EQ(g_seen[0].am, static_cast<SYSFILE_ACCESS_MODE>(AM_WRITE_PLUS));
  EXPECT_EQ(g_seen[1].id, EVT_SysFileClose);
  EXPECT_EQ(g_seen[1].hFile, h);

  // The probing opens of a rename come in pairs.
  g_seen.clear();
  EXPECT_EQ(SysFileRename("/NAND/e.txt", "/NAND/f.txt"), ERR_OK);
  // Only the source is opened and closed; the free target name adds no event.
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[0].path, "/NAND/e.txt");
  EXPECT_EQ(g_seen[0].am, static_cast<SYSFILE_ACCESS_MODE>(AM_READ));
  EXPECT_EQ(g_seen[1].id, EVT_SysFileClose);

  EXPECT_EQ(SysFileDeleteEvents(), ERR_OK);
  g_seen.clear();
  // The rename has put the file here, so this open can succeed and the empty record shows that the
  // events are gone, not that the open failed.
  h = SysFileOpen("/NAND/f.txt", AM_READ, &result);
  SysFileClose(h);
  EXPECT_TRUE(g_seen.empty());
}

// A file written whole replaces the old one in one step; the old one becomes
// the previous copy when one is named; both are the runtime's alone.
TEST_F(SysFileTest, WriteReplaceReplacesTheWholeFileAndKeepsThePreviousCopy) {
  auto modeOf = [&](const char* relative) {
    struct stat st {};
    EXPECT_EQ(stat(device_.host(relative).c_str(), &st), 0) << relative;
    return st.st_mode & 07777;
  };
  // Written by the test and not by SysFile, so its permissions are not yet private; the
  // replacement has to restrict them on the previous copy as well.
  device_.write("NAND/db.csv", "old content");
  ASSERT_EQ(SysFileWriteReplace("/NAND/db.csv", "new", 3, "/NAND/db.csv_", SYSFILE_REPLACE_PRIVATE), ERR_OK);
  EXPECT_EQ(device_.read("NAND/db.csv"), "new");
  EXPECT_EQ(device_.read("NAND/db.csv_"), "old content");
  EXPECT_EQ(modeOf("NAND/db.csv"), 0600u);
  EXPECT_EQ(modeOf("NAND/db.csv_"), 0600u) << "the previous copy of a file another tool wrote";
  // The temporary file has the target's name plus this suffix and must be gone after a success.
  EXPECT_FALSE(device_.exists("NAND/db.csv" SYSFILE_REPLACE_SUFFIX));

  // Only one generation is kept: "new" moves to the previous copy and "old content" is dropped.
  ASSERT_EQ(SysFileWriteReplace("/NAND/db.csv", "newer", 5, "/NAND/db.csv_", SYSFILE_REPLACE_PRIVATE), ERR_OK);
  EXPECT_EQ(device_.read("NAND/db.csv"), "newer");
  EXPECT_EQ(device_.read("NAND/db.csv_"), "new");
  ASSERT_EQ(SysFileWriteReplace("/NAND/db.csv", "", 0, nullptr, 0), ERR_OK) << "empty content, no previous copy";
  EXPECT_EQ(device_.read("NAND/db.csv"), "");
  // With no previous name given, the earlier copy stays as it was: it holds "new", and "newer" is
  // not kept.
  EXPECT_EQ(device_.read("NAND/db.csv_"), "new");

  ASSERT_EQ(SysFileWriteReplace("/NAND/sub/first.csv", "1", 1, "/NAND/sub/first.csv_", 0), ERR_OK);
  EXPECT_EQ(device_.read("NAND/sub/first.csv"), "1");
  EXPECT_FALSE(device_.exists("NAND/sub/first.csv_")) << "nothing to keep";

  EXPECT_EQ(SysFileWriteReplace(nullptr, "x", 1, nullptr, 0), ERR_PARAMETER);
  EXPECT_EQ(SysFileWriteReplace("/NAND/db.csv", nullptr, 1, nullptr, 0), ERR_PARAMETER);
  // The inner folder makes the directory non-empty, so it would be noticed if the replacement
  // cleared it away.
  std::filesystem::create_directories(device_.host("NAND/taken/inside"));
  EXPECT_EQ(SysFileWriteReplace("/NAND/taken", "x", 1, nullptr, 0), ERR_FAILED) << "a directory holds the name";
  EXPECT_TRUE(std::filesystem::is_directory(device_.host("NAND/taken/inside")));
  EXPECT_FALSE(device_.exists("NAND/taken" SYSFILE_REPLACE_SUFFIX)) << "the temporary file is removed";
}

// What a power loss would find at each step of a replacement: the name holds
// the old or the new content whole, or it is free while the previous copy
// holds the old content.
struct ReplaceObservation {
  RTS_UI32 step;
  // Tells a free name from an empty file, as the content is "" in both cases.
  bool named;
  std::string name, previous;
};
// The hook is a plain function that receives only a path and a step, so its records and the device
// directory have to be globals.
std::vector<ReplaceObservation> g_replaceSteps;
std::string g_replaceDevice;
std::string ReadIfThere(const std::string& path, bool* pbThere) {
  *pbThere = std::filesystem::exists(path);
  // A missing file only leaves the stream failed, and the text returned is then empty.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Called in the middle of the replacement, so what it reads from the host is the state an
// interruption at that step would leave.
void ObserveReplace(const char*, RTS_UI32 ulStep) {
  ReplaceObservation o{ulStep, false, "", ""};
  bool previous = false;
  o.name = ReadIfThere(g_replaceDevice + "/NAND/db.csv", &o.named);
  o.previous = ReadIfThere(g_replaceDevice + "/NAND/db.csv_", &previous);
  g_replaceSteps.push_back(o);
}

TEST_F(SysFileTest, AtEveryStepOfAReplacementTheOldOrTheNewContentIsWhole) {
  // Different lengths and letters, so a cut or mixed file equals neither of them.
  const std::string old(5000, 'o'), fresh(7000, 'n');
  device_.write("NAND/db.csv", old);
  // An even earlier copy, which must give way to the old content before the name becomes free.
  device_.write("NAND/db.csv_", "older");
  g_replaceDevice = device_.path();
  g_replaceSteps.clear();
  SysFileSetReplaceHookForTests(ObserveReplace);
  const RTS_RESULT result = SysFileWriteReplace("/NAND/db.csv", fresh.data(), static_cast<RTS_UI32>(fresh.size()),
                                                "/NAND/db.csv_", SYSFILE_REPLACE_PRIVATE);
  // Taken out before the first assertion: a failing ASSERT leaves the test, and the hook would
  // stay active for later ones.
  SysFileSetReplaceHookForTests(nullptr);
  ASSERT_EQ(result, ERR_OK);
  // Has to stop the test on a mismatch, as the checks below index up to entry 3.
  ASSERT_EQ(g_replaceSteps.size(), 4u);
  const RTS_UI32 order[] = {SYSFILE_REPLACE_STEP_CREATED, SYSFILE_REPLACE_STEP_WRITTEN, SYSFILE_REPLACE_STEP_ROTATED,
                            SYSFILE_REPLACE_STEP_REPLACED};
  for (size_t i = 0; i < 4; i++) {
    const ReplaceObservation& o = g_replaceSteps[i];
    EXPECT_EQ(o.step, order[i]);
    // The rule that makes recovery possible: a name that exists holds one content whole, and while
    // it is free the old content is in the previous copy.
    if (o.named) EXPECT_TRUE(o.name == old || o.name == fresh) << "step " << o.step;
    else EXPECT_EQ(o.previous, old) << "step " << o.step;
  }
  EXPECT_EQ(g_replaceSteps[1].name, old) << "written under the temporary name only";
  // The old file has just moved to "db.csv_" and the new one has not yet taken its name; this is
  // the one gap, closed by the next step.
  EXPECT_FALSE(g_replaceSteps[2].named);
  EXPECT_EQ(g_replaceSteps[3].name, fresh);
  EXPECT_EQ(g_replaceSteps[3].previous, old);
}

}  // namespace
