// Consistent access, the segment table, the project information and the
// property accessors of an application.
//
// The segment table lies in the application's own memory, written by the
// download: its place, its count and every entry are checked against the
// application's areas before they are read, and a bad entry counts as
// absent.
#include <string.h>

#include "CMUtils.h"
#include "CmpAppInternal.h"
#include "CmpIecTask.h"

namespace {

// Segment types that AppGetSegmentByAddress searches.
constexpr RTS_UI16 kAddressSegmentTypes[] = {4, 8, 16};
// AppGetSegmentSize answers this size together with an error, so a caller has to look at the
// result code: the size alone does not tell a missing segment from a real one.
constexpr RTS_UI32 kAbsentSegmentSize = 16;

// The key and the answer of the text accessor, and the key and the four
// numbers of the version accessor, as IEC code lays them out.
struct TextProperty {
  RTS_WCHAR wszKey[APP_PROJECT_INFO_TEXT_SIZE];
  RTS_WCHAR wszValue[APP_PROJECT_INFO_TEXT_SIZE];
};
// The key and the answer take 162 bytes each. CallAccessor also passes the block's size on, so the
// layout and that size have to change together with the IEC side.
static_assert(sizeof(TextProperty) == 324, "the text accessor's block");
struct VersionProperty {
  RTS_WCHAR wszKey[APP_PROJECT_INFO_TEXT_SIZE];
  RTS_UI16 ausVersion[4];
};
// 162 bytes of key and four 16-bit numbers make 162 + 8 = 170, with no padding between them.
static_assert(sizeof(VersionProperty) == 170, "the version accessor's block");

// The memory of an area of the application: its own, or its parent's when
// it has none.
void* AreaBaseFor(const APPLICATION* pApp, RTS_UI32 i, RTS_UI32* pulSize) {
  // The index also selects an entry of aulAreaSize, so callers keep it below APP_MAX_AREAS. The
  // search goes up one parent only, not through a chain of them.
  void* base = AppAreaBase(pApp, i);
  const APPLICATION* owner = pApp;
  if (base == nullptr && pApp->pParent != nullptr) {
    // The owner moves along with the base, so that the size given back belongs to the same
    // application as the memory.
    owner = pApp->pParent;
    base = AppAreaBase(owner, i);
  }
  *pulSize = base != nullptr ? owner->aulAreaSize[i] : 0;
  return base;
}

// [offset, offset + size) of the area, or null.
RTS_UI8* InArea(const APPLICATION* pApp, RTS_UI32 ulArea, RTS_UI32 ulOffset, RTS_UI32 ulSize) {
  if (ulArea >= APP_MAX_AREAS) return nullptr;
  RTS_UI32 areaSize = 0;
  auto* base = static_cast<RTS_UI8*>(AreaBaseFor(pApp, ulArea, &areaSize));
  // Subtracting instead of adding keeps the check from wrapping. With an area of 100 bytes, offset
  // 90 and size 0xFFFFFFF0, the 32-bit sum would be 74 and pass, while 100 - 90 = 10 refuses it.
  // The offset is compared first so that the subtraction cannot wrap either.
  if (base == nullptr || ulOffset > areaSize || ulSize > areaSize - ulOffset) return nullptr;
  return base + ulOffset;
}

// The entries of the segment table, or null when the table is absent or
// does not lie in the application's areas.
APP_SEGMENT* Segments(const APPLICATION* pApp, RTS_I32* piCount) {
  const APP_AREA_LOCATION& at = pApp->SegmentTable;
  if (!at.bPresent) return nullptr;
  const RTS_UI8* table = InArea(pApp, at.usArea, at.ulOffset, sizeof(APP_SEGMENT_TABLE));
  if (table == nullptr) return nullptr;
  APP_SEGMENT_TABLE header;
  // The header is copied because its offset need not be aligned, and so that the count and the
  // pointer checked below are the very ones handed out.
  memcpy(&header, table, sizeof header);
  // An empty table counts as absent. The upper limit keeps the product in the next line from
  // overflowing 32 bits, which would make a huge table look small.
  if (header.iCount <= 0 || static_cast<RTS_UI32>(header.iCount) > UINT32_MAX / sizeof(APP_SEGMENT)) return nullptr;
  const RTS_UI32 bytes = static_cast<RTS_UI32>(header.iCount) * static_cast<RTS_UI32>(sizeof(APP_SEGMENT));
  bool inside = false;
  // The header is found by area and offset, but its entries by a plain address, so some area has
  // to hold the whole array. With a base of 0x1000, a size of 0x200 and entries at 0x1180, 0x80
  // bytes are left for them.
  for (RTS_UI32 i = 0; i < APP_MAX_AREAS && !inside; ++i) {
    RTS_UI32 size = 0;
    const auto base = reinterpret_cast<RTS_UINTPTR>(AreaBaseFor(pApp, i, &size));
    const auto entries = reinterpret_cast<RTS_UINTPTR>(header.pSegments);
    inside = base != 0 && entries >= base && entries - base <= size && bytes <= size - (entries - base);
  }
  // The entries are used in place as APP_SEGMENT objects, which a misaligned address would not
  // allow.
  if (!inside || reinterpret_cast<RTS_UINTPTR>(header.pSegments) % alignof(APP_SEGMENT) != 0) return nullptr;
  *piCount = header.iCount;
  // The pointer leads into the application's memory and is no copy, so it holds only as long as
  // that area does. The count is written on this path alone.
  return header.pSegments;
}

// The memory an entry names, or null for a bad entry.
RTS_UI8* SegmentMemory(const APPLICATION* pApp, const APP_SEGMENT& segment) {
  return InArea(pApp, segment.usArea, segment.ulOffset, segment.ulSize);
}

// The first entry in table order wins, but one whose memory fails the check is passed over, so a
// later good entry of the same type is still found.
APP_SEGMENT* FindSegment(const APPLICATION* pApp, RTS_UI16 usType) {
  RTS_I32 count = 0;
  APP_SEGMENT* segments = Segments(pApp, &count);
  for (RTS_I32 i = 0; segments != nullptr && i < count; ++i)
    if (segments[i].usType == usType && SegmentMemory(pApp, segments[i]) != nullptr) return &segments[i];
  return nullptr;
}

// The word of a consistent access, when it is one of a listed application.
RTS_UI32* ConsistencyWord(RTS_HANDLE hConsistency) {
  // The handle is the address of an application's ulConsistency. It is only compared with the
  // words of the listed applications and not read through, so a handle of an application no longer
  // listed gives null.
  if (hConsistency == nullptr || hConsistency == RTS_INVALID_HANDLE) return nullptr;
  RTS_UI32* word = nullptr;
  for (APPLICATION* app = AppGetFirstApp(nullptr); app != nullptr && word == nullptr; app = AppGetNextApp(app, nullptr))
    if (static_cast<void*>(&app->ulConsistency) == hConsistency) word = &app->ulConsistency;
  return word;
}

// These are bit positions for SysCpuTestAndSetBit, unlike the masks that TestBit takes.
constexpr RTS_I32 kCycleBit = 0;
constexpr RTS_I32 kRequestedBit = 1;

// Expects a mask such as APP_CONSISTENCY_CYCLE. A bit position would test the wrong bits, and
// kCycleBit, being 0, would give false for every word.
bool TestBit(RTS_UI32* pulWord, RTS_UI32 ulBit) { return (std::atomic_ref<RTS_UI32>(*pulWord).load() & ulBit) != 0; }

// Calls a property accessor of the IEC code with its block.
RTS_RESULT CallAccessor(APPLICATION* pApp, PF_APP_PROPERTY_ACCESSOR pfAccessor, void* pBlock, RTS_I32 iSize) {
  return IecTaskCallIecFuncWithParams(IECTASK_OUTSIDE_CALL, pApp, reinterpret_cast<RTS_VOID_FCTPTR>(pfAccessor), pBlock,
                                      iSize);
}

void ReadText(APPLICATION* pApp, const char* pszKey, char* pszText) {
  // The zeroed block leaves the answer an empty text if the accessor succeeds without writing one.
  TextProperty block{};
  CMUtlStrToW(pszKey, block.wszKey, APP_PROJECT_INFO_TEXT_SIZE);
  pszText[0] = '\0';
  if (CallAccessor(pApp, pApp->pfTextProperty, &block, sizeof block) != ERR_OK) return;
  // The IEC code may fill the whole array, so the terminator is forced before the conversion reads
  // it. pszText needs room for APP_PROJECT_INFO_TEXT_SIZE characters.
  block.wszValue[APP_PROJECT_INFO_TEXT_SIZE - 1] = 0;
  CMUtlWToStr(block.wszValue, pszText, APP_PROJECT_INFO_TEXT_SIZE);
}

}  // namespace

extern "C" {

// ---- Consistent access -------------------------------------------------------------

RTS_HANDLE AppConsistentAccessBegin(APPLICATION* pApp, RTS_RESULT* pResult) {
  if (pApp == nullptr) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  // Claiming the request bit is one atomic step, so of two callers one gets the access and the
  // other ERR_DUPLICATE, with the running access left untouched.
  if (SysCpuTestAndSetBit(&pApp->ulConsistency, sizeof(RTS_UI32), kRequestedBit, 1) != ERR_OK)
    return CMUtlAnswer(pResult, ERR_DUPLICATE, RTS_INVALID_HANDLE);
  // Cleared only once the request is claimed, so that a cycle bit from before this access does not
  // count at its end.
  SysCpuTestAndSetBit(&pApp->ulConsistency, sizeof(RTS_UI32), kCycleBit, 0);
  return CMUtlAnswer(pResult, ERR_OK, static_cast<RTS_HANDLE>(&pApp->ulConsistency));
}

RTS_RESULT AppConsistentAccessEnd(RTS_HANDLE hConsistency) {
  RTS_UI32* word = ConsistencyWord(hConsistency);
  if (word == nullptr) return ERR_PARAMETER;
  // A second end with the same handle finds the request bit already clear and stops here.
  if (SysCpuTestAndSetBit(word, sizeof(RTS_UI32), kRequestedBit, 0) != ERR_OK) return ERR_NOT_INITIALISED;
  // Once the access is ended, the answer is 1 if the cycle bit was set during it and 0 if not.
  return SysCpuTestAndSetBit(word, sizeof(RTS_UI32), kCycleBit, 0) == ERR_OK ? 1 : 0;
}

RTS_RESULT AppConsistentAccessEndAll(void) {
  MemPoolScope lock(g_app.hAppPool);
  for (APPLICATION* app = AppGetFirstApp(nullptr); app != nullptr; app = AppGetNextApp(app, nullptr)) {
    RTS_UI32* word = &app->ulConsistency;
    // An access that is requested but has no cycle bit yet stays open. The first application with
    // both bits set has them cleared and ends the walk with 1.
    if (!TestBit(word, APP_CONSISTENCY_REQUESTED) || !TestBit(word, APP_CONSISTENCY_CYCLE)) continue;
    SysCpuTestAndSetBit(word, sizeof(RTS_UI32), kRequestedBit, 0);
    SysCpuTestAndSetBit(word, sizeof(RTS_UI32), kCycleBit, 0);
    return 1;
  }
  return 0;
}

// ---- Segments ------------------------------------------------------------------

APP_SEGMENT* AppGetSegment(APPLICATION* pApp, RTS_UI16 usType, RTS_RESULT* pResult) {
  if (pApp == nullptr) return CMUtlAnswer<APP_SEGMENT*>(pResult, ERR_PARAMETER, nullptr);
  APP_SEGMENT* segment = FindSegment(pApp, usType);
  // ERR_FAILED covers a missing type as well as a table or entry that fails its checks.
  return CMUtlAnswer(pResult, segment != nullptr ? ERR_OK : ERR_FAILED, segment);
}

APP_SEGMENT* AppGetSegmentByAddress(APPLICATION* pApp, const void* pAddress, RTS_RESULT* pResult) {
  if (pApp == nullptr) return CMUtlAnswer<APP_SEGMENT*>(pResult, ERR_PARAMETER, nullptr);
  RTS_I32 count = 0;
  APP_SEGMENT* segments = Segments(pApp, &count);
  const auto address = reinterpret_cast<RTS_UINTPTR>(pAddress);
  for (RTS_I32 i = 0; segments != nullptr && i < count; ++i) {
    bool searched = false;
    for (RTS_UI16 type : kAddressSegmentTypes) searched = searched || segments[i].usType == type;
    const auto start = reinterpret_cast<RTS_UINTPTR>(SegmentMemory(pApp, segments[i]));
    // A bad entry has a start of 0 and is skipped. The end is exclusive: a segment at 0x2000 of
    // size 0x100 holds 0x20FF but not 0x2100, and one of size 0 holds nothing.
    if (searched && start != 0 && address >= start && address - start < segments[i].ulSize)
      return CMUtlAnswer(pResult, ERR_OK, &segments[i]);
  }
  return CMUtlAnswer<APP_SEGMENT*>(pResult, ERR_FAILED, nullptr);
}

RTS_UINTPTR AppGetSegmentAddress(APPLICATION* pApp, RTS_UI16 usType, RTS_RESULT* pResult) {
  if (pApp == nullptr) return CMUtlAnswer<RTS_UINTPTR>(pResult, ERR_PARAMETER, 0);
  const APP_SEGMENT* segment = FindSegment(pApp, usType);
  if (segment == nullptr) return CMUtlAnswer<RTS_UINTPTR>(pResult, ERR_FAILED, 0);
  return CMUtlAnswer(pResult, ERR_OK, reinterpret_cast<RTS_UINTPTR>(SegmentMemory(pApp, *segment)));
}

RTS_UI32 AppGetSegmentSize(APPLICATION* pApp, RTS_UI16 usType, RTS_RESULT* pResult) {
  if (pApp == nullptr) return CMUtlAnswer<RTS_UI32>(pResult, ERR_PARAMETER, kAbsentSegmentSize);
  const APP_SEGMENT* segment = FindSegment(pApp, usType);
  if (segment == nullptr) return CMUtlAnswer<RTS_UI32>(pResult, ERR_FAILED, kAbsentSegmentSize);
  return CMUtlAnswer(pResult, ERR_OK, segment->ulSize);
}

// ---- Project information and property accessors ------------------------------------

RTS_RESULT AppGetProjectInformation(APPLICATION* pApp, APP_PROJECT_INFO* pInfo) {
  if (pApp == nullptr || pInfo == nullptr) return ERR_PARAMETER;
  // Texts whose accessor is missing or fails stay empty.
  memset(pInfo, 0, sizeof *pInfo);
  if (pApp->pfTextProperty != nullptr) {
    ReadText(pApp, "Project", pInfo->szProject);
    ReadText(pApp, "Title", pInfo->szTitle);
    ReadText(pApp, "Author", pInfo->szAuthor);
    ReadText(pApp, "Description", pInfo->szDescription);
  }
  if (pApp->pfVersionProperty != nullptr) {
    VersionProperty block{};
    CMUtlStrToW("Version", block.wszKey, APP_PROJECT_INFO_TEXT_SIZE);
    if (CallAccessor(pApp, pApp->pfVersionProperty, &block, sizeof block) == ERR_OK)
      CMUtlsnprintf(pInfo->szVersion, sizeof pInfo->szVersion, "%d.%d.%d.%d", block.ausVersion[0], block.ausVersion[1],
                    block.ausVersion[2], block.ausVersion[3]);
  }
  // One registered accessor is enough for ERR_OK, even when its calls failed, so callers have to
  // expect empty fields.
  return pApp->pfTextProperty == nullptr && pApp->pfVersionProperty == nullptr ? ERR_FAILED : ERR_OK;
}

RTS_RESULT AppRegisterPropertyFunctions(APPLICATION* pApp, PF_APP_PROPERTY_ACCESSOR pfBoolean,
                                        PF_APP_PROPERTY_ACCESSOR pfText, PF_APP_PROPERTY_ACCESSOR pfNumber,
                                        PF_APP_PROPERTY_ACCESSOR pfVersion) {
  if (pApp == nullptr) return ERR_PARAMETER;
  // A null argument keeps the accessor registered before; AppClearPropertyFunctions is the way to
  // remove them.
  if (pfBoolean != nullptr) pApp->pfBooleanProperty = pfBoolean;
  if (pfText != nullptr) pApp->pfTextProperty = pfText;
  if (pfNumber != nullptr) pApp->pfNumberProperty = pfNumber;
  if (pfVersion != nullptr) pApp->pfVersionProperty = pfVersion;
  return ERR_OK;
}

RTS_RESULT AppClearPropertyFunctions(APPLICATION* pApp) {
  if (pApp == nullptr) return ERR_PARAMETER;
  pApp->pfBooleanProperty = pApp->pfTextProperty = pApp->pfNumberProperty = pApp->pfVersionProperty = nullptr;
  return ERR_OK;
}

}  // extern "C"
