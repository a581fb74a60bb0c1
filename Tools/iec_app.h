// Writing an IEC application in freestanding C.
//
// An application is built by iec_application() (Tools/IecApplication.cmake)
// into one image linked at its configured area addresses, and packed by
// iecpack into download requests and a boot project. The macros below
// describe to iecpack what the download must carry; each leaves one record in
// the image's metadata section ".iec_meta", which is not loaded:
//
//   IEC_EXTERNAL(name, signature, version)  a runtime function the download
//       links by name; call it with IEC_CALL(name, &record).
//   IEC_ENTRY(kind, function)               an entry point the runtime calls
//       after the download (CODE_INIT, GLOBAL_INIT, GLOBAL_EXIT, DOWNLOAD_POU);
//       the relocation entry comes with every image.
//   IEC_TASK(description)                   an IEC_TASK_DESC of the image.
//   IEC_INFO_TEXT(tag, text), IEC_INFO_NUMBER(tag, value)
//                                           the application information.
//   IEC_RETAIN(type, name)                  a retain variable, reached through
//       the pointer name (the retain area may lie anywhere; the relocation
//       routine sets the pointer).
//
// Images hold position-dependent words only as R_X86_64_RELATIVE
// relocations, which the image's own relocation routine applies for the
// area bases the runtime hands it. Code reaches the runtime only through
// the external slots: any other reference outside the image is refused by
// iecpack.
#pragma once

#include "iec_abi.h"

// ---- Metadata ---------------------------------------------------------------

#define IEC_META_FORMAT_VERSION 1u

// Record kinds.
#define IEC_META_APPLICATION 1u  // szText: name; ulVersion: IEC_META_FORMAT_VERSION
#define IEC_META_AREA 2u         // ulIndex, ulValue: area type, ullAddress, ullSize
// ulIndex: IEC_EXTERNAL_*; ulValue: signature; ulVersion; szSymbol: the slot;
// szText: the name to link.
#define IEC_META_EXTERNAL 3u
#define IEC_META_ENTRY 4u  // ulIndex: IEC_ENTRY_TAG_*; szSymbol: the slot or place
#define IEC_META_TASK 5u   // szSymbol: the IEC_TASK_DESC
// ulIndex: information tag; szText, or ulValue for a number (ulVersion 1).
#define IEC_META_INFO 6u

// What an external slot receives.
#define IEC_EXTERNAL_FUNCTION 2u            // the address of a runtime function
#define IEC_EXTERNAL_SYSTEM_APPLICATION 3u  // the export table of a system application

// Entry kinds, by the download tag that names their location.
#define IEC_ENTRY_TAG_CODE_INIT 0x60u
#define IEC_ENTRY_TAG_GLOBAL_INIT 0x61u
#define IEC_ENTRY_TAG_RELOCATE 0x62u
#define IEC_ENTRY_TAG_DOWNLOAD_POU 0x63u
#define IEC_ENTRY_TAG_GLOBAL_EXIT 0x64u
#define IEC_ENTRY_TAG_RUNTIME_VERSION 0x65u

// Area types of the download's area layout.
#define IEC_AREA_TYPE_DATA 0x0001u
#define IEC_AREA_TYPE_RETAIN 0x0020u
#define IEC_AREA_TYPE_CODE 0x0040u

#define IEC_META_SYMBOL_SIZE 64
#define IEC_META_TEXT_SIZE 128

typedef struct {
  RTS_UI32 ulKind;
  RTS_UI32 ulIndex;
  RTS_UI32 ulValue;
  RTS_UI32 ulVersion;
  RTS_UI64 ullAddress;
  RTS_UI64 ullSize;
  char szSymbol[IEC_META_SYMBOL_SIZE];  // NUL-terminated unless it fills the field
  char szText[IEC_META_TEXT_SIZE];      // likewise
} IEC_META_RECORD;

IEC_ABI_ASSERT(sizeof(IEC_META_RECORD) == 224);

// One area of the image's layout, as the relocation routine sees it.
typedef struct {
  RTS_UI32 ulIndex;
  RTS_UI32 ulType;
  RTS_UI64 ullLinkAddress;
  RTS_UI64 ullSize;
} IEC_LAYOUT_AREA;

#ifndef __cplusplus

#define IEC_CONCAT_(a, b) a##b
#define IEC_CONCAT(a, b) IEC_CONCAT_(a, b)
#define IEC_STRING_(x) #x
#define IEC_STRING(x) IEC_STRING_(x)

#define IEC_META(kind, index, value, version, address, size, symbol, text)                         \
  __attribute__((section(".iec_meta"), used, aligned(8))) static const IEC_META_RECORD IEC_CONCAT( \
      iec_meta_record_, __COUNTER__) = {(kind), (index), (value), (version), (address), (size), symbol, text}

// ---- Application side -------------------------------------------------------

// Everything of an image is reached PC-relative, never through a table.
#define IEC_HIDDEN __attribute__((visibility("hidden")))

// The application's name (from iec_application()).
extern const char __iec_application_name[] IEC_HIDDEN;
#define IEC_APPLICATION_NAME (__iec_application_name)

// Its areas, for the relocation routine.
extern const IEC_LAYOUT_AREA __iec_layout_areas[] IEC_HIDDEN;
extern const RTS_UI32 __iec_layout_area_count IEC_HIDDEN;

// The runtime writes its version here after GlobalInit.
extern IEC_RUNTIME_VERSION __iec_runtime_version IEC_HIDDEN;

#define IEC_EXTERNAL(name, signature, version)                  \
  IEC_FUNCTION __iec_external_##name __attribute__((used)) = 0; \
  IEC_META(IEC_META_EXTERNAL, IEC_EXTERNAL_FUNCTION, (signature), (version), 0, 0, "__iec_external_" #name, #name)

// Calls the runtime function behind an external slot; the safe point after
// the call is where the runtime holds a task that its watchdog stopped in
// the runtime's code.
#define IEC_CALL(name, pRecord)                        \
  do {                                                 \
    __iec_external_##name((void*)(pRecord));           \
    __asm__ volatile(IEC_SAFE_POINT_ASM ::: "memory"); \
  } while (0)

#define IEC_ENTRY(kind, function)                                     \
  IEC_FUNCTION __iec_entry_##kind __attribute__((used)) = (function); \
  IEC_META(IEC_META_ENTRY, IEC_ENTRY_TAG_##kind, 0, 0, 0, 0, "__iec_entry_" #kind, "")

#define IEC_TASK(description) IEC_META(IEC_META_TASK, 0, 0, 0, 0, 0, #description, "")

#define IEC_INFO_TEXT(tag, text) IEC_META(IEC_META_INFO, (tag), 0, 0, 0, 0, "", text)
#define IEC_INFO_NUMBER(tag, value) IEC_META(IEC_META_INFO, (tag), (value), 1, 0, 0, "", "")

#define IEC_RETAIN(type, name)                                                          \
  __attribute__((section(".iec_retain"), aligned(8))) type __iec_retain_storage_##name; \
  type* volatile name __attribute__((used)) = &__iec_retain_storage_##name

#endif  // !__cplusplus
