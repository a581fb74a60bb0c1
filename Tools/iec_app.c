// Start-up part of every IEC application image: the relocation routine and
// the place for the runtime's version.
//
// The runtime copies the image into its areas and calls the relocation
// routine before anything else. The routine must not itself depend on
// relocated words: it reaches its data only PC-relative.
#include "iec_app.h"

// What it reads of the ELF dynamic section and relocation entries.
typedef struct {
  RTS_I64 d_tag;
  RTS_UI64 d_val;
} IecElfDyn;

typedef struct {
  RTS_UI64 r_offset;
  RTS_UI64 r_info;
  RTS_I64 r_addend;
} IecElfRela;

#define IEC_DT_NULL 0
#define IEC_DT_RELA 7
#define IEC_DT_RELASZ 8
#define IEC_DT_RELAENT 9
#define IEC_R_X86_64_RELATIVE 8u

// Provided by the linker: the image's dynamic section.
extern const IecElfDyn _DYNAMIC[] IEC_HIDDEN;

IEC_RUNTIME_VERSION __iec_runtime_version;
IEC_META(IEC_META_ENTRY, IEC_ENTRY_TAG_RUNTIME_VERSION, 0, 0, 0, 0, "__iec_runtime_version", "");

// The layout row of the area that holds a link address, or NULL.
static const IEC_LAYOUT_AREA* AreaOf(RTS_UI64 ullLinkAddress) {
  for (RTS_UI32 i = 0; i < __iec_layout_area_count; ++i) {
    const IEC_LAYOUT_AREA* pArea = &__iec_layout_areas[i];
    if (ullLinkAddress - pArea->ullLinkAddress < pArea->ullSize) return pArea;
  }
  return 0;
}

// Moves every relocated word from its link address to the areas' bases: a
// word in area a at link address p that refers to link address v in area b
// becomes base(b) + (v - link(b)) at base(a) + (p - link(a)). The values come
// from the relocation entries, not from the words, so the routine gives the
// same result on fresh and on already relocated contents; the second pointer
// of the block is therefore not needed.
static void Relocate(IEC_RELOCATE_PARAMS* pParams) {
  if (pParams == 0 || pParams->ppAreaBases == 0) return;
  void* const* ppBases = pParams->ppAreaBases;

  // This routine runs in the code area; its offset from the link address is
  // the one to apply to the addresses in the dynamic section.
  const IEC_LAYOUT_AREA* pCode = 0;
  for (RTS_UI32 i = 0; i < __iec_layout_area_count; ++i) {
    if (__iec_layout_areas[i].ulType & IEC_AREA_TYPE_CODE) {
      pCode = &__iec_layout_areas[i];
      break;
    }
  }
  if (pCode == 0 || pCode->ulIndex >= IEC_MAX_AREAS || ppBases[pCode->ulIndex] == 0) return;
  RTS_UI64 ullCodeBias = (RTS_UI64)(RTS_UINTPTR)ppBases[pCode->ulIndex] - pCode->ullLinkAddress;

  RTS_UI64 ullRela = 0, ullRelaSize = 0, ullRelaEntry = sizeof(IecElfRela);
  for (const IecElfDyn* pDyn = _DYNAMIC; pDyn->d_tag != IEC_DT_NULL; ++pDyn) {
    if (pDyn->d_tag == IEC_DT_RELA) ullRela = pDyn->d_val;
    if (pDyn->d_tag == IEC_DT_RELASZ) ullRelaSize = pDyn->d_val;
    if (pDyn->d_tag == IEC_DT_RELAENT) ullRelaEntry = pDyn->d_val;
  }
  if (ullRela == 0 || ullRelaEntry < sizeof(IecElfRela)) return;

  for (RTS_UI64 ullPos = 0; ullPos + sizeof(IecElfRela) <= ullRelaSize; ullPos += ullRelaEntry) {
    const IecElfRela* pRela = (const IecElfRela*)(RTS_UINTPTR)(ullRela + ullCodeBias + ullPos);
    if ((pRela->r_info & 0xFFFFFFFFu) != IEC_R_X86_64_RELATIVE) continue;
    const IEC_LAYOUT_AREA* pPlace = AreaOf(pRela->r_offset);
    const IEC_LAYOUT_AREA* pTarget = AreaOf((RTS_UI64)pRela->r_addend);
    if (pPlace == 0 || pTarget == 0 || pPlace->ulIndex >= IEC_MAX_AREAS || pTarget->ulIndex >= IEC_MAX_AREAS) continue;
    RTS_UINTPTR placeBase = (RTS_UINTPTR)ppBases[pPlace->ulIndex];
    RTS_UINTPTR targetBase = (RTS_UINTPTR)ppBases[pTarget->ulIndex];
    if (placeBase == 0 || targetBase == 0) continue;
    RTS_UI64* pWord = (RTS_UI64*)(placeBase + (RTS_UINTPTR)(pRela->r_offset - pPlace->ullLinkAddress));
    *pWord = targetBase + (RTS_UINTPTR)((RTS_UI64)pRela->r_addend - pTarget->ullLinkAddress);
  }
}

static void RelocateEntry(void* pParams) { Relocate((IEC_RELOCATE_PARAMS*)pParams); }
IEC_ENTRY(RELOCATE, RelocateEntry);
