// What an application's own memory tells the manager, read only where it
// lies in the application's areas: the segment table and the login words;
// consistent access; the project information from the property accessors.
#include <functional>

#include "AppTestRuntime.h"
#include "TagTree.h"

namespace {

// Both areas get this size, and the boundary cases below are computed from it: an offset of
// kAreaSize - 8 leaves eight bytes before the end.
constexpr RTS_UI32 kAreaSize = 0x1000;
constexpr RTS_UI32 kTableOffset = 0x100;
// The entries begin 0x100 bytes behind the table header, so rewriting one leaves the other intact.
// The offset is even, which the misaligned case spoils by adding one.
constexpr RTS_UI32 kEntriesOffset = 0x200;
constexpr RTS_UI32 kSession = 0x2001;

// Area 0 holds the segment table, area 1 is a shared area.
class Segments : public AppTest {
 public:
  // The runtime must be started before the application is created, and the areas are allocated
  // last because they belong to it. A fatal assertion inside Start only leaves Start itself, so
  // the wrapper is what ends SetUp as well.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Start("[CmpApp]\nS.Area.0.Address=0x45000000\nS.Area.1.Address=0x45100000\n"));
    app_ = Create("S");
    ASSERT_NE(app_, nullptr);
    // Each row is size, area number and type. Only area 1 carries the shared flag, on which the
    // fallback for the login words depends.
    const APP_AREA_DESC layout[] = {{kAreaSize, 0, APP_AREA_TYPE_DATA},
                                    {kAreaSize, 1, APP_AREA_TYPE_DATA | APP_AREA_TYPE_SHARED}};
    const RTS_GUID guid{};
    ASSERT_EQ(AppAllocateAreas(app_, layout, 2, &guid, 0, nullptr, 0), ERR_OK);
    area0_ = static_cast<RTS_UI8*>(app_->apAreaBase[0]);
    area1_ = static_cast<RTS_UI8*>(app_->apAreaBase[1]);
    ASSERT_TRUE(area0_ && area1_);
  }
  APP_SEGMENT* Entries() { return reinterpret_cast<APP_SEGMENT*>(area0_ + kEntriesOffset); }
  // Copies a header into area 0 and points the application's table location at it: present, area
  // 0, offset 0x100. The entries pointer is stored unchecked, so a case can plant a wrong one. The
  // location is rewritten on each call, which also undoes what an earlier case changed in it.
  void Table(RTS_I32 count, const void* entries) {
    APP_SEGMENT_TABLE table{count, static_cast<APP_SEGMENT*>(const_cast<void*>(entries))};
    memcpy(area0_ + kTableOffset, &table, sizeof table);
    app_->SegmentTable = APP_AREA_LOCATION{1, 0, kTableOffset};
  }

  // Borrowed pointers that the fixture does not free; the two bases are read once, after the
  // allocation.
  APPLICATION* app_ = nullptr;
  RTS_UI8* area0_ = nullptr;
  RTS_UI8* area1_ = nullptr;
};

// Memory that is not the application's.
APP_SEGMENT s_outside[2];

// One arrangement of table and entries. The cases run one after another on the same application,
// so setUp has to rebuild everything it relies on before it breaks one thing.
struct TableCase {
  const char* name;
  std::function<void(Segments*)> setUp;
  bool found;  // the login segment of the second entry is found
};

TEST_F(Segments, TheTableAndItsEntriesAreUsedOnlyWhereTheyLieInTheApplicationsAreas) {
  // Area 1, offset 0x40, size 0x100: the address lookup must therefore answer area1_ + 0x40.
  const APP_SEGMENT good = {APP_SEGMENT_TYPE_LOGIN_AREA, 1, 0x40, 0x100, 0};
  // The wanted segment is placed second, so a lookup succeeds only if it gets past the first
  // entry.
  auto entries = [good](Segments* s, APP_SEGMENT first) {
    s->Entries()[0] = first;
    s->Entries()[1] = good;
    s->Table(2, s->Entries());
  };
  const APP_SEGMENT bad = {4, 0, 0, 0x10, 0};  // another type
  const std::vector<TableCase> cases = {
      {"a good table", [&](Segments* s) { entries(s, bad); }, true},
      {"no table",
       [&](Segments* s) {
         entries(s, bad);
         // The table bytes in area 0 remain valid; the flag alone makes the table absent.
         s->app_->SegmentTable.bPresent = 0;
       },
       false},
      {"the table in area 10",
       [&](Segments* s) {
         entries(s, bad);
         s->app_->SegmentTable.usArea = 10;
       },
       false},
      {"the table in an area without memory",
       [&](Segments* s) {
         entries(s, bad);
         s->app_->SegmentTable.usArea = 5;
       },
       false},
      {"the table across the area's end",
       [&](Segments* s) {
         entries(s, bad);
         // From 0xFF8 to 0x1000 only eight bytes remain, too few for a count and a 64-bit pointer.
         s->app_->SegmentTable.ulOffset = kAreaSize - 8;
       },
       false},
      {"the table beyond the area",
       [&](Segments* s) {
         entries(s, bad);
         // Adding the header size to this offset in 32 bits wraps: 0xFFFFFFF8 + 16 is 8, which
         // would look like an end inside the area.
         s->app_->SegmentTable.ulOffset = 0xFFFFFFF8u;
       },
       false},
      {"no entries",
       [&](Segments* s) {
         entries(s, bad);
         s->Table(0, s->Entries());
       },
       false},
      {"a negative count",
       [&](Segments* s) {
         entries(s, bad);
         // Taken as unsigned, -1 would be a count of 0xFFFFFFFF.
         s->Table(-1, s->Entries());
       },
       false},
      {"a count beyond the area",
       [&](Segments* s) {
         entries(s, bad);
         // The count is positive, but multiplied by the entry size it no longer fits 32 bits, so
         // the range has to be checked without wrapping.
         s->Table(0x7FFFFFFF, s->Entries());
       },
       false},
      {"entries outside the areas",
       [&](Segments* s) {
         entries(s, bad);
         s->Table(2, s_outside);
       },
       false},
      {"entries that run past the area",
       [&](Segments* s) {
         entries(s, bad);
         // Exactly one entry fits here; the second of the two would begin at the area's end.
         s->Table(2, s->area0_ + kAreaSize - sizeof(APP_SEGMENT));
       },
       false},
      {"misaligned entries",
       [&](Segments* s) {
         entries(s, bad);
         s->Table(2, s->area0_ + kEntriesOffset + 1);
       },
       false},
      {"a first entry in area 11",
       [&](Segments* s) {
         // From here on the first entry has the wanted type but cannot be used. The lookup must
         // pass over it and go on to the second, not give up.
         entries(s, {APP_SEGMENT_TYPE_LOGIN_AREA, 11, 0, 0x40, 0});
       },
       true},
      {"a first entry past its area",
       [&](Segments* s) {
         // The segment starts at 0xFE0 and ends at 0x1020, 0x20 bytes past the area.
         entries(s, {APP_SEGMENT_TYPE_LOGIN_AREA, 0, kAreaSize - 0x20, 0x40, 0});
       },
       true},
      {"a first entry whose end wraps",
       [&](Segments* s) {
         // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits, so a check of the sum alone would accept
         // it.
         entries(s, {APP_SEGMENT_TYPE_LOGIN_AREA, 0, 0xFFFFFFF0u, 0x20, 0});
       },
       true},
      {"a first entry in an area without memory",
       [&](Segments* s) {
         entries(s, {APP_SEGMENT_TYPE_LOGIN_AREA, 4, 0, 0x40, 0});
       },
       true},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.setUp(this);
    RTS_RESULT result = ERR_FAILED;
    APP_SEGMENT* segment = AppGetSegment(app_, APP_SEGMENT_TYPE_LOGIN_AREA, &result);
    // For an absent segment the address lookup answers 0 but the size lookup answers 16, so a size
    // that is not zero does not prove that there is a segment.
    if (!c.found) {
      EXPECT_EQ(segment, nullptr);
      EXPECT_EQ(result, ERR_FAILED);
      EXPECT_EQ(AppGetSegmentAddress(app_, APP_SEGMENT_TYPE_LOGIN_AREA, nullptr), 0u);
      EXPECT_EQ(AppGetSegmentSize(app_, APP_SEGMENT_TYPE_LOGIN_AREA, nullptr), 16u) << "absent";
      continue;
    }
    // The answer points to the entry in the application's own memory and is not a copy.
    ASSERT_EQ(segment, &Entries()[1]);
    EXPECT_EQ(AppGetSegmentAddress(app_, APP_SEGMENT_TYPE_LOGIN_AREA, nullptr),
              reinterpret_cast<RTS_UINTPTR>(area1_ + 0x40));
    EXPECT_EQ(AppGetSegmentSize(app_, APP_SEGMENT_TYPE_LOGIN_AREA, nullptr), 0x100u);
  }
  // By address: segment types 4, 8 and 16 only.
  Entries()[0] = {8, 0, 0x800, 0x100, 0};
  Entries()[1] = {APP_SEGMENT_TYPE_LOGIN_AREA, 1, 0, 0x100, 0};
  Table(2, Entries());
  // The segment covers 0x800 up to and including 0x8FF; 0x900 is the first byte behind it.
  EXPECT_EQ(AppGetSegmentByAddress(app_, area0_ + 0x8FF, nullptr), &Entries()[0]);
  EXPECT_EQ(AppGetSegmentByAddress(app_, area0_ + 0x900, nullptr), nullptr);
  // The login segment covers this address, so its type is the only reason for the null.
  EXPECT_EQ(AppGetSegmentByAddress(app_, area1_ + 0x10, nullptr), nullptr) << "not a type searched by address";
}

// The words at bytes 32 to 39 of the login area, as the login answers them.
std::vector<std::vector<RTS_UI32>> LoginWords() {
  alignas(8) RTS_UI8 buffer[256];
  BTAG_WRITER w;
  BTagWriterInit(&w, buffer, sizeof buffer);
  // Without the read/write claim the login leaves that role untouched. The checks here are EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(AppLogin(kSession, 1, "S", &w, APP_LOGIN_MODE_NO_RW_CLIENT), ERR_OK);
  RTS_UI8* content = nullptr;
  RTS_UI32 size = 0;
  std::vector<std::vector<RTS_UI32>> words;
  EXPECT_EQ(BTagWriterFinish(&w, &content, &size), ERR_OK);
  std::vector<tagtree::Tag> tags;
  EXPECT_EQ(tagtree::Decode(content, size, &tags), ERR_OK);
  if (tags.empty()) return words;
  // One pair for each login area tag, so the result also shows how many sources the login used.
  for (const tagtree::Tag* t : tags[0].All(APP_TAG_LOGIN_AREA)) words.push_back({t->U32(0), t->U32(4)});
  // The application session id follows the 16-bit result code at byte 2. Logging out with it keeps
  // logins from piling up over repeated calls.
  if (const tagtree::Tag* result = tags[0].Child(APP_TAG_LOGIN_RESULT))
    AppLogout(kSession, result->At<RTS_UI32>(2, 0), nullptr, 0);
  return words;
}

TEST_F(Segments, TheLoginWordsComeFromALoginSegmentOrSharedAreaOfAtLeast40Bytes) {
  ASSERT_NE(SessInfoCreate(SESSINFO_CLIENT_GATEWAY, kSession, 1, nullptr, "Client", "", "", "", nullptr, nullptr),
            nullptr);
  // Different values for the two places tell which one the login read.
  const RTS_UI32 areaWords[2] = {0xA1, 0xA2}, segmentWords[2] = {0x51, 0x52};
  memcpy(area1_ + 32, areaWords, sizeof areaWords);
  memcpy(area0_ + 0x400 + 32, segmentWords, sizeof segmentWords);

  // No segment table: every shared area of the application's own.
  EXPECT_EQ(LoginWords(), (std::vector<std::vector<RTS_UI32>>{{0xA1, 0xA2}}));
  // Bytes 32 to 39 need a size of at least 40, so this is the smallest segment that qualifies.
  Entries()[0] = {APP_SEGMENT_TYPE_LOGIN_AREA, 0, 0x400, 40, 0};
  Table(1, Entries());
  EXPECT_EQ(LoginWords(), (std::vector<std::vector<RTS_UI32>>{{0x51, 0x52}})) << "the segment";
  // One byte short, the segment is ignored and the login falls back to the shared area.
  Entries()[0].ulSize = 39;
  EXPECT_EQ(LoginWords(), (std::vector<std::vector<RTS_UI32>>{{0xA1, 0xA2}})) << "a segment too small to hold them";
  // The size is sufficient, but 0xFEC + 40 is 0x1014 and lies past the area's end.
  Entries()[0] = {APP_SEGMENT_TYPE_LOGIN_AREA, 0, kAreaSize - 20, 40, 0};
  EXPECT_EQ(LoginWords(), (std::vector<std::vector<RTS_UI32>>{{0xA1, 0xA2}})) << "a segment past its area";
  // Only the recorded size shrinks. The segment of the previous step is still unusable, so no
  // source is left.
  app_->aulAreaSize[1] = 39;
  EXPECT_TRUE(LoginWords().empty()) << "a shared area too small to hold them";
  app_->aulAreaSize[1] = kAreaSize;
}

class ConsistentAccess : public AppTest {};

TEST_F(ConsistentAccess, ABeginAndItsEndTellWhetherAnIecCycleRanBetween) {
  ASSERT_NO_FATAL_FAILURE(Start());
  APPLICATION* app = Create("C");
  ASSERT_NE(app, nullptr);
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE h = AppConsistentAccessBegin(app, &result);
  ASSERT_EQ(result, ERR_OK);
  // A second begin is refused while the first is open, and the first handle stays usable.
  EXPECT_EQ(AppConsistentAccessBegin(app, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_DUPLICATE);
  EXPECT_EQ(AppConsistentAccessEnd(h), 0u) << "no cycle ran";
  EXPECT_EQ(AppConsistentAccessEnd(h), ERR_NOT_INITIALISED) << "ended already";

  h = AppConsistentAccessBegin(app, nullptr);
  // The test plays the cycle by setting the bit itself. The end then answers 1 and leaves the
  // whole word at zero for the next begin.
  SysCpuTestAndSetBit(&app->ulConsistency, 4, 0, 1);  // an IEC task cycle starts
  EXPECT_EQ(AppConsistentAccessEnd(h), 1u);
  EXPECT_EQ(app->ulConsistency, 0u);

  // The handle is checked against the applications' own words, so a readable word elsewhere is
  // refused.
  RTS_UI32 notOne = 0;
  EXPECT_EQ(AppConsistentAccessEnd(&notOne), ERR_PARAMETER) << "not the word of an application";
  EXPECT_EQ(AppConsistentAccessEnd(RTS_INVALID_HANDLE), ERR_PARAMETER);

  EXPECT_EQ(AppConsistentAccessEndAll(), 0u);
  AppConsistentAccessBegin(app, nullptr);
  EXPECT_EQ(AppConsistentAccessEndAll(), 0u) << "no cycle ran";
  SysCpuTestAndSetBit(&app->ulConsistency, 4, 0, 1);
  // One answer covers all applications: 1 as soon as a cycle ran during an open access.
  EXPECT_EQ(AppConsistentAccessEndAll(), 1u);
  EXPECT_EQ(app->ulConsistency, 0u);
}

// Property accessors as IEC code offers them: the text accessor answers its
// key with an exclamation mark, the version accessor 1.2.3.4.
struct TextBlock {
  // The accessor gets one untyped pointer, so key first and value second is the interface itself;
  // the order must not change.
  RTS_WCHAR wszKey[APP_PROJECT_INFO_TEXT_SIZE];
  RTS_WCHAR wszValue[APP_PROJECT_INFO_TEXT_SIZE];
};
struct VersionBlock {
  RTS_WCHAR wszKey[APP_PROJECT_INFO_TEXT_SIZE];
  RTS_UI16 ausVersion[4];
};
// The key must end in a zero and leave room for two more characters in the value.
void TextAccessor(void* p) {
  auto* block = static_cast<TextBlock*>(p);
  size_t i = 0;
  for (; block->wszKey[i] != 0; ++i) block->wszValue[i] = block->wszKey[i];
  block->wszValue[i] = '!';
  block->wszValue[i + 1] = 0;
}
void VersionAccessor(void* p) {
  auto* block = static_cast<VersionBlock*>(p);
  const RTS_WCHAR version[] = {'V', 'e', 'r', 's', 'i', 'o', 'n', 0};
  // The comparison includes the closing zero, so a longer key that merely begins with this word
  // does not match. For another key the numbers stay untouched.
  if (memcmp(block->wszKey, version, sizeof version) != 0) return;
  for (RTS_UI16 i = 0; i < 4; ++i) block->ausVersion[i] = static_cast<RTS_UI16>(i + 1);
}

TEST_F(ConsistentAccess, TheProjectInformationComesFromTheAccessors) {
  ASSERT_NO_FATAL_FAILURE(Start());
  APPLICATION* app = Create("P");
  ASSERT_NE(app, nullptr);
  APP_PROJECT_INFO info;
  // The filler shows whether the call clears the fields even when it fails; leftovers would read
  // as x.
  memset(&info, 'x', sizeof info);
  EXPECT_EQ(AppGetProjectInformation(app, &info), ERR_FAILED) << "no accessor";
  EXPECT_STREQ(info.szProject, "");
  EXPECT_STREQ(info.szVersion, "");

  // The last argument is the version accessor and the third the text accessor. One of them is
  // enough for success.
  EXPECT_EQ(AppRegisterPropertyFunctions(app, nullptr, nullptr, nullptr, VersionAccessor), ERR_OK);
  EXPECT_EQ(AppGetProjectInformation(app, &info), ERR_OK);
  EXPECT_STREQ(info.szVersion, "1.2.3.4");
  EXPECT_STREQ(info.szTitle, "") << "no text accessor";

  // The version argument is null here, yet the version must still be answered below.
  EXPECT_EQ(AppRegisterPropertyFunctions(app, nullptr, TextAccessor, nullptr, nullptr), ERR_OK);
  EXPECT_EQ(app->pfVersionProperty, VersionAccessor) << "a null accessor keeps the old one";
  EXPECT_EQ(AppGetProjectInformation(app, &info), ERR_OK);
  EXPECT_STREQ(info.szProject, "Project!");
  EXPECT_STREQ(info.szTitle, "Title!");
  EXPECT_STREQ(info.szAuthor, "Author!");
  EXPECT_STREQ(info.szDescription, "Description!");
  EXPECT_STREQ(info.szVersion, "1.2.3.4");
  EXPECT_EQ(AppClearPropertyFunctions(app), ERR_OK);
  EXPECT_EQ(AppGetProjectInformation(app, &info), ERR_FAILED);
}

}  // namespace
