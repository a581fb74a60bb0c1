// The tag writer and reader for IEC code. IEC code holds a writer, a reader
// or a writer save point through a 32-bit handle: an id (slot index and
// generation) from this component's handle table, never an address. The
// handle names a block that holds a u32 owned flag and the record; the block
// comes from the heap (the "dynamic" creates, owned flag 1, freed by destroy)
// or from memory the IEC code supplies (owned flag 0, only forgotten by
// destroy). The handles 0 and BTAGIEC_INVALID_HANDLE are never given out; a
// handle that is unknown, destroyed or of another kind answers ERR_PARAMETER.
#pragma once

#include "CM.h"

#include "CmpBinTagUtil.h"

#define CMPID_CmpBinTagUtilIec 0x0000005C
#define BTAGIEC_COMPONENT_NAME "CmpBinTagUtilIec"

typedef RTS_UI32 BTAGIEC_HANDLE;
#define BTAGIEC_INVALID_HANDLE 0xFFFFFFFFu

// Handles that may be given out at the same time.
#define BTAGIEC_MAX_HANDLES 4096u

typedef struct {
  RTS_UI32 bOwned;
  BTAG_WRITER writer;
} BTAGIEC_WRITER_BLOCK;

typedef struct {
  RTS_UI32 bOwned;
  BTAG_READER reader;
} BTAGIEC_READER_BLOCK;

typedef struct {
  RTS_UI32 bOwned;
  BTAG_WRITER_SAVEPOINT savePoint;
} BTAGIEC_SAVEPOINT_BLOCK;

// Least caller memory for each kind of block, suitably aligned
// (BTAGIEC_BLOCK_ALIGNMENT).
#define BTAGIEC_WRITER_MEMORY_SIZE ((RTS_UI32)sizeof(BTAGIEC_WRITER_BLOCK))
#define BTAGIEC_READER_MEMORY_SIZE ((RTS_UI32)sizeof(BTAGIEC_READER_BLOCK))
#define BTAGIEC_SAVEPOINT_MEMORY_SIZE ((RTS_UI32)sizeof(BTAGIEC_SAVEPOINT_BLOCK))
#define BTAGIEC_BLOCK_ALIGNMENT 8u

// Parameter records: the arguments in order, the result in the last field.
// Alignments come as two u16 fields, modulo then offset.
typedef struct {
  RTS_RESULT* pResult;
  BTAGIEC_HANDLE Result;
} btagwritercreatedynamic_struct;
typedef struct {
  void* pMemory;
  RTS_UI32 ulSize;
  RTS_RESULT* pResult;
  BTAGIEC_HANDLE Result;
} btagwritercreate_struct;
typedef struct {
  BTAGIEC_HANDLE hWriter;
  RTS_RESULT Result;
} btagwriterdestroy_struct;
typedef struct {
  BTAGIEC_HANDLE hWriter;
  RTS_UI8* pBuffer;
  RTS_UI32 ulSize;
  RTS_RESULT Result;
} btagwriterinit_struct;
typedef struct {
  BTAGIEC_HANDLE hWriter;
  RTS_UI8* pBuffer;
  RTS_UI32 ulSize;
  RTS_UI32 bSwap;
  RTS_RESULT Result;
} btagwriterinit2_struct;
typedef struct {
  BTAGIEC_HANDLE hWriter;
  RTS_UI32 ulTagId;
  RTS_UI16 usModulo;
  RTS_UI16 usOffset;
  RTS_UI32 ulMinLenBytes;
  RTS_RESULT Result;
} btagwriterstarttag_struct;
typedef struct {
  BTAGIEC_HANDLE hWriter;
  const void* pData;
  RTS_UI32 ulSize;
  RTS_RESULT Result;
} btagwriterappendblob_struct;
typedef struct {
  BTAGIEC_HANDLE hWriter;
  const RTS_WCHAR* pwszText;
  RTS_RESULT Result;
} btagwriterappendwstring_struct;
typedef struct {
  BTAGIEC_HANDLE hWriter;
  RTS_UI8** ppbyData;
  RTS_UI32 ulSize;
  RTS_RESULT Result;
} btagwriterappendraw_struct;
typedef struct {
  BTAGIEC_HANDLE hWriter;
  RTS_UI8 byFill;
  RTS_UI16 usModulo;
  RTS_UI16 usOffset;
  RTS_RESULT Result;
} btagwriterappendfillbytes_struct;
typedef struct {
  BTAGIEC_HANDLE hWriter;
  RTS_UI8 byFill;
  RTS_UI32 ulCount;
  RTS_RESULT Result;
} btagwriterappenddummybytes_struct;
typedef struct {
  BTAGIEC_HANDLE hWriter;
  RTS_UI32 ulTagId;
  RTS_RESULT Result;
} btagwriterendtag_struct;
typedef struct {
  BTAGIEC_HANDLE hWriter;
  RTS_UI8* pNewBuffer;
  RTS_UI32 ulNewSize;
  RTS_UI8** ppOldBuffer;
  RTS_RESULT Result;
} btagwriterswitchbuffer_struct;
typedef struct {
  BTAGIEC_HANDLE hWriter;
  RTS_UI8** ppbyBuffer;
  RTS_UI32* pulSize;
  RTS_RESULT Result;
} btagwriterfinish_struct;
typedef struct {
  BTAGIEC_HANDLE hWriter;
  RTS_RESULT* pResult;
  BTAGIEC_HANDLE Result;
} btagwritercreatesavepointdynamic_struct;
typedef struct {
  BTAGIEC_HANDLE hWriter;
  void* pMemory;
  RTS_UI32 ulSize;
  RTS_RESULT* pResult;
  BTAGIEC_HANDLE Result;
} btagwritercreatesavepoint_struct;
typedef struct {
  BTAGIEC_HANDLE hWriter;
  BTAGIEC_HANDLE hSavePoint;
  RTS_RESULT Result;
} btagwriterrestoresavepoint_struct;
typedef struct {
  BTAGIEC_HANDLE hSavePoint;
  RTS_RESULT Result;
} btagwriterdestroysavepoint_struct;
typedef struct {
  RTS_RESULT* pResult;
  BTAGIEC_HANDLE Result;
} btagreadercreatedynamic_struct;
typedef struct {
  void* pMemory;
  RTS_UI32 ulSize;
  RTS_RESULT* pResult;
  BTAGIEC_HANDLE Result;
} btagreadercreate_struct;
typedef struct {
  BTAGIEC_HANDLE hReader;
  RTS_RESULT Result;
} btagreaderdestroy_struct;
typedef struct {
  BTAGIEC_HANDLE hReader;
  RTS_UI8* pData;
  RTS_UI32 ulSize;
  RTS_RESULT Result;
} btagreaderinit_struct;
typedef struct {
  BTAGIEC_HANDLE hReader;
  RTS_I32 Result;
} btagreaderpeeknext_struct;
typedef struct {
  BTAGIEC_HANDLE hReader;
  RTS_I32* piStatus;
  RTS_RESULT Result;
} btagreadermovenext_struct;
typedef struct {
  BTAGIEC_HANDLE hReader;
  RTS_RESULT Result;
} btagreaderskipcontent_struct;
typedef struct {
  BTAGIEC_HANDLE hReader;
  RTS_UI32* pulTagId;
  RTS_RESULT Result;
} btagreadergettagid_struct;
typedef struct {
  BTAGIEC_HANDLE hReader;
  RTS_UI32* pulTagLen;
  RTS_RESULT Result;
} btagreadergettaglen_struct;
// The IEC boolean is one byte.
typedef struct {
  BTAGIEC_HANDLE hReader;
  RTS_UI8* pbDataTag;
  RTS_RESULT Result;
} btagreaderisdatatag_struct;
typedef struct {
  BTAGIEC_HANDLE hReader;
  RTS_UI8** ppbyContent;
  RTS_UI32* pulSize;
  RTS_RESULT Result;
} btagreadergetcomplexcontent_struct;
typedef btagreadergetcomplexcontent_struct btagreadergetcontent_struct;
typedef struct {
  BTAGIEC_HANDLE hReader;
  char** ppszText;
  RTS_UI32* pulSize;
  RTS_UI32 bTerminate;
  RTS_RESULT Result;
} btagreadergetstring_struct;
typedef struct {
  SERVICE_HEADER* pHeader;
  RTS_UI32 bSwap;
  RTS_RESULT Result;
} btagswapheader_struct;

#ifdef __cplusplus
extern "C" {
#endif

// IEC exports, version CM_EXPORT_VERSION, signature 0 except btagswapheader
// (0x5C8E76D6).
void btagwritercreatedynamic(btagwritercreatedynamic_struct* p);
void btagwritercreate(btagwritercreate_struct* p);
void btagwriterdestroy(btagwriterdestroy_struct* p);
void btagwriterinit(btagwriterinit_struct* p);
void btagwriterinit2(btagwriterinit2_struct* p);
void btagwriterstarttag(btagwriterstarttag_struct* p);
void btagwriterappendblob(btagwriterappendblob_struct* p);
void btagwriterappendwstring(btagwriterappendwstring_struct* p);
void btagwriterappendraw(btagwriterappendraw_struct* p);
void btagwriterappendfillbytes(btagwriterappendfillbytes_struct* p);
void btagwriterappenddummybytes(btagwriterappenddummybytes_struct* p);
void btagwriterendtag(btagwriterendtag_struct* p);
void btagwriterswitchbuffer(btagwriterswitchbuffer_struct* p);
void btagwriterfinish(btagwriterfinish_struct* p);
void btagwritercreatesavepointdynamic(btagwritercreatesavepointdynamic_struct* p);
void btagwritercreatesavepoint(btagwritercreatesavepoint_struct* p);
void btagwriterrestoresavepoint(btagwriterrestoresavepoint_struct* p);
void btagwriterdestroysavepoint(btagwriterdestroysavepoint_struct* p);
void btagreadercreatedynamic(btagreadercreatedynamic_struct* p);
void btagreadercreate(btagreadercreate_struct* p);
void btagreaderdestroy(btagreaderdestroy_struct* p);
void btagreaderinit(btagreaderinit_struct* p);
void btagreaderpeeknext(btagreaderpeeknext_struct* p);
void btagreadermovenext(btagreadermovenext_struct* p);
void btagreaderskipcontent(btagreaderskipcontent_struct* p);
void btagreadergettagid(btagreadergettagid_struct* p);
void btagreadergettaglen(btagreadergettaglen_struct* p);
void btagreaderisdatatag(btagreaderisdatatag_struct* p);
void btagreadergetcomplexcontent(btagreadergetcomplexcontent_struct* p);
void btagreadergetcontent(btagreadergetcontent_struct* p);
void btagreadergetstring(btagreadergetstring_struct* p);
void btagswapheader(btagswapheader_struct* p);

// The component's hook: nothing to do in any stage.
// Registers the export table for IEC code.
RTS_RESULT CmpBinTagUtilIecExportFunctions(void);

#ifdef __cplusplus
}
#endif

// Entry routine of the component (component table).
RTS_EXTERN_C RTS_RESULT CmpBinTagUtilIecEntry(CMP_INIT_RECORD* pInitRecord);
