// Boot project files: their names, writing (identity block, records, CRC
// file), invalidation, the CRC check, deletion and the replay; C modules
// and the signed-code setting in their least forms.
//
// A boot project is the user's program on the device. It is replaced, never
// destroyed: a new one is written under ".ap_", flushed, its CRC file put in
// place, and then it takes the place of ".app" in one step
// (SysFileRenameReplace), so that an interrupted write leaves the previous
// files. The CRC file always holds the CRC of the bytes in the file, taken
// over the file as it is at the close (the GUIDs of its identity block may
// have been patched in place meanwhile).
//
// The file is outside input when it is read back: the reader allocates
// nothing that a header claims beyond the bytes left in the file, accepts
// header sizes 12 and 16 only, and fails on a record cut short or another
// protocol id before the end of the file.
#include <string.h>

#include "CMUtils.h"
#include "CmpAppInternal.h"
#include "CmpAppSrv.h"
#include "CmpChecksum.h"
#include "CmpSettings.h"
#include "CmpSrv.h"
#include "SysDir.h"
#include "SysFile.h"
#include "SysMem.h"
#include "SysTarget.h"

namespace {

// Size of the path buffers in FilePath and of the directory name in AppBootprojectOpen, NUL
// included. A longer path is refused, not cut.
constexpr RTS_UI32 kPathSize = 255;

// Tags of the identity block and of the older layout's first tag.
constexpr RTS_UI32 kTagIdentity = 0x81;
// AppBootprojectOpen writes these children and ReadIdentity looks for the same numbers. They are
// part of the file format: with a changed value, boot projects already on a device would lose the
// field, because ReadIdentity passes over ids it does not know.
constexpr RTS_UI32 kTagIdentityName = 0x70;
constexpr RTS_UI32 kTagIdentityGuids = 0x71;
constexpr RTS_UI32 kTagIdentityParentName = 0x72;
constexpr RTS_UI32 kTagIdentityParentGuids = 0x73;
constexpr RTS_UI32 kTagIdentitySession = 0x74;
constexpr RTS_UI32 kTagIdentityDeviceId = 0x75;
constexpr RTS_UI32 kTagIdentityDeviceVersion = 0x76;
constexpr RTS_UI32 kTagIdentityDeviceType = 0x77;
// First tag of a file whose records ReplayOlderRecords reads. Its content is two words and then
// the application's name, hence the name offset of 8.
constexpr RTS_UI32 kTagOlderLayout = 0xB30;
constexpr RTS_UI32 kOlderLayoutNameOffset = 8;
// Tags of the CRC file.
constexpr RTS_UI32 kTagCrc = 0xD31;
// The same number as kTagOlderLayout, but looked for in the CRC file, not in the boot project. It
// also selects the CRC routine: SysFileGenerateCRC here, SysFileGenerateCRC3 for kTagCrc.
constexpr RTS_UI32 kTagCrcOlder = 0xB30;
constexpr RTS_UI32 kTagCrcFlags = 0xD32;
// The CRC file is read once into a buffer of this size; bytes beyond it are not looked at.
constexpr RTS_UI32 kCrcFileMax = 1000;
constexpr RTS_UI32 kCrcWriterSize = 400;

constexpr RTS_UI32 kGuidsSize = 2 * sizeof(RTS_GUID);
// Room of the identity block when it is written and read: two names of at
// most APP_NAME_SIZE characters with their tags, two GUID pairs, four words.
constexpr RTS_UI32 kIdentitySize = 344;
// Records: the replies of a replay, and the content buffer's least size.
constexpr RTS_UI32 kReplySize = 1000;
constexpr RTS_UI32 kMinContentBuffer = 50000;
// The header size field leaves four of the header's bytes uncounted, so the whole header takes the
// field plus 4: 12 means 16 bytes in the file, 16 means 20.
constexpr RTS_UI16 kHeaderSizeShort = 12;
constexpr RTS_UI16 kHeaderSizeLong = 16;
// The shortest whole header, 12 + 4 bytes. Reading this much first can never run into the content
// of a record, and it already holds the size field that tells whether four more bytes follow.
constexpr RTS_UI32 kHeaderReadFirst = 16;
// Result of SysFileWrite that WriteAll passes on unchanged, so that a caller of
// AppBootprojectWrite can tell a full disk from other failures.
constexpr RTS_UI32 kNoDiskSpace = 41;

// A path built on the stack by AppBuildFilePath. When the pieces do not fit, ok is false and the
// text is empty, so check ok before a path is used to open, replace or rename a file.
struct FilePath {
  char text[kPathSize] = {};
  bool ok = false;
  FilePath(const char* pszPrefix, const char* pszBase, const char* pszSuffix) {
    ok = AppBuildFilePath(text, sizeof text, pszPrefix, pszBase, pszSuffix) == ERR_OK;
  }
  const char* c_str() const { return text; }
};

// A file closed when the scope ends.
struct FileScope {
  RTS_HANDLE h = RTS_INVALID_HANDLE;
  explicit FileScope(RTS_HANDLE hFile) : h(hFile) {}
  ~FileScope() {
    if (h != RTS_INVALID_HANDLE) SysFileClose(h);
  }
  bool valid() const { return h != RTS_INVALID_HANDLE; }
  FileScope(const FileScope&) = delete;
  FileScope& operator=(const FileScope&) = delete;
};

// A heap block of the component, freed when the scope ends.
struct HeapBlock {
  RTS_UI8* p = nullptr;
  RTS_UI32 size = 0;
  ~HeapBlock() {
    if (p != nullptr) SysMemFreeData(APP_COMPONENT_NAME, p);
  }
  // Makes room for at least ulSize bytes. The old content is not carried over, since the replay
  // loops fill the block anew for each record. With the least size of 50000, records of 1000,
  // 60000 and 20000 bytes cost two allocations: 50000, then 60000, which the third record reuses.
  bool Reserve(RTS_UI32 ulSize) {
    if (p != nullptr && size >= ulSize) return true;
    if (p != nullptr) SysMemFreeData(APP_COMPONENT_NAME, p);
    // Cleared before the allocation, so that after a failure the block is empty (null, size 0) and
    // the destructor has nothing to free.
    size = 0;
    p = static_cast<RTS_UI8*>(SysMemAllocData(APP_COMPONENT_NAME, ulSize, nullptr));
    if (p == nullptr) return false;
    size = ulSize;
    return true;
  }
};

// Tests by opening for reading, so a file that is there but cannot be opened counts as missing.
bool FileExists(const char* pszPath) {
  RTS_RESULT result = ERR_OK;
  RTS_HANDLE h = SysFileOpen(pszPath, AM_READ, &result);
  if (h == RTS_INVALID_HANDLE || result != ERR_OK) return false;
  SysFileClose(h);
  return true;
}

bool EndsWithSeparator(const char* pszText) {
  const size_t length = strlen(pszText);
  return length > 0 && (pszText[length - 1] == '/' || pszText[length - 1] == '\\');
}


// A boot project name names files: one plain path component.
bool IsPlainName(const char* pszName) {
  if (pszName == nullptr || pszName[0] == '\0' || strlen(pszName) >= APP_BOOTPROJECT_NAME_SIZE) return false;
  if (strcmp(pszName, ".") == 0 || strcmp(pszName, "..") == 0) return false;
  return strpbrk(pszName, "/\\:") == nullptr;
}

// The NUL-terminated text at the start of a content of at most ulMax - 1
// characters, or false.
bool ReadName(const RTS_UI8* pContent, RTS_UI32 ulSize, char* pszOut, RTS_UI32 ulMax) {
  if (pContent == nullptr) return false;
  const void* nul = memchr(pContent, 0, ulSize);
  if (nul == nullptr) return false;
  const size_t length = static_cast<const RTS_UI8*>(nul) - pContent;
  if (length + 1 > ulMax) return false;
  memcpy(pszOut, pContent, length + 1);
  return true;
}

// A text tag of the identity block: the text, NUL and zero fill to 4.
void WriteText(BTAG_WRITER* pWriter, RTS_UI32 ulTag, const char* pszText) {
  BTagWriterStartTag(pWriter, ulTag, BTAG_ALIGN_4, 0);
  BTagWriterAppendString(pWriter, pszText);
  BTagWriterAppendFillBytes(pWriter, 0, BTAG_ALIGN_4);
  BTagWriterEndTag(pWriter, ulTag);
}
void WriteData(BTAG_WRITER* pWriter, RTS_UI32 ulTag, const void* pData, RTS_UI32 ulSize) {
  BTagWriterStartTag(pWriter, ulTag, BTAG_ALIGN_4, 0);
  BTagWriterAppendBlob(pWriter, pData, ulSize);
  BTagWriterEndTag(pWriter, ulTag);
}
// Puts the code GUID first and the data GUID right behind it in one content. ReadIdentity and
// AppBootprojectPatchGuids rely on this order and on there being no gap.
void WriteGuids(BTAG_WRITER* pWriter, RTS_UI32 ulTag, const RTS_GUID& code, const RTS_GUID& data) {
  RTS_UI8 guids[kGuidsSize];
  memcpy(guids, &code, sizeof code);
  memcpy(guids + sizeof code, &data, sizeof data);
  WriteData(pWriter, ulTag, guids, sizeof guids);
}

// Writes the whole buffer at the file's position: ERR_OK, kNoDiskSpace or
// ERR_FAILED.
RTS_RESULT WriteAll(RTS_HANDLE hFile, const void* pData, RTS_UI32 ulSize) {
  if (ulSize == 0) return ERR_OK;
  RTS_RESULT result = ERR_OK;
  const RTS_UI32 written = SysFileWrite(hFile, pData, ulSize, &result);
  if (result == kNoDiskSpace) return kNoDiskSpace;
  return written == ulSize && result == ERR_OK ? ERR_OK : ERR_FAILED;
}

// Reads exactly ulSize bytes: the count read (less at the end of the file).
RTS_UI32 ReadSome(RTS_HANDLE hFile, void* pData, RTS_UI32 ulSize, RTS_RESULT* pResult) {
  RTS_UI32 total = 0;
  *pResult = ERR_OK;
  while (total < ulSize) {
    RTS_RESULT result = ERR_OK;
    const RTS_UI32 n = SysFileRead(hFile, static_cast<RTS_UI8*>(pData) + total, ulSize - total, &result);
    if (n == 0) {
      if (result != ERR_OK) *pResult = result;
      break;
    }
    total += n;
  }
  return total;
}

// The identity block as read back.
struct Identity {
  char szName[APP_NAME_SIZE] = {};
  char szParent[APP_NAME_SIZE] = {};
  // Tell which children were found, since the zeroed fields alone cannot show a missing tag.
  // bParent is also false when the parent's name is there but empty.
  bool bName = false, bParent = false, bGuids = false, bParentGuids = false;
  RTS_GUID code{}, data{}, parentCode{}, parentData{};
  RTS_UI32 ulSession = 0;
  TARGET_IDENT target{};
  RTS_UI32 ulEnd = 0;          // file offset of the first record
  // Lets AppBootprojectPatchGuids overwrite the GUIDs in place without writing the block anew.
  RTS_UI32 ulGuidsOffset = 0;  // file offset of the content of tag kTagIdentityGuids
};

// The first tag of the file, read through a file-mode reader: its id, its
// content's offset and length.
struct FirstTag {
  RTS_UI32 id = 0;
  RTS_UI32 contentOffset = 0;
  RTS_UI32 contentLength = 0;
};

// Reads the identity block's children (any order, unknown ones passed
// over); false when a child cannot be read whole or is malformed.
bool ReadIdentity(BTAG_READER* pReader, Identity* pIdentity) {
  RTS_UI32 id = 0;
  RTS_RESULT result = ERR_OK;
  while (SrvReaderEnter(pReader, &id, &result)) {
    RTS_UI32 data = 0;
    BTagReaderIsDataTag(pReader, &data);
    if (data) {
      const BTAG_READER_TAG& tag = pReader->tags[pReader->iDepth];
      // The reader works on the file, so this is an offset in the file, not in the reader's
      // buffer.
      const RTS_UI32 contentOffset = tag.ulContentOffset;
      RTS_UI8* content = nullptr;
      RTS_UI32 size = 0;
      // Content is fetched for known ids alone; an unknown child is left again without its content
      // being asked for.
      const bool known = id == kTagIdentityName || id == kTagIdentityGuids || id == kTagIdentityParentName ||
                         id == kTagIdentityParentGuids || id == kTagIdentitySession || id == kTagIdentityDeviceId ||
                         id == kTagIdentityDeviceVersion || id == kTagIdentityDeviceType;
      if (known && BTagReaderGetContent(pReader, &content, &size) != ERR_OK) return false;
      switch (id) {
        case kTagIdentityName:
          if (!ReadName(content, size, pIdentity->szName, sizeof pIdentity->szName)) return false;
          pIdentity->bName = true;
          break;
        case kTagIdentityParentName:
          if (!ReadName(content, size, pIdentity->szParent, sizeof pIdentity->szParent)) return false;
          // An empty parent name means an application without a parent, so AppReplayBootproject2
          // then skips the parent checks.
          pIdentity->bParent = pIdentity->szParent[0] != '\0';
          break;
        case kTagIdentityGuids:
          // A longer content is accepted and its surplus ignored; a shorter one would make the two
          // copies below read past it.
          if (size < kGuidsSize) return false;
          memcpy(&pIdentity->code, content, sizeof(RTS_GUID));
          memcpy(&pIdentity->data, content + sizeof(RTS_GUID), sizeof(RTS_GUID));
          pIdentity->bGuids = true;
          pIdentity->ulGuidsOffset = contentOffset;
          break;
        case kTagIdentityParentGuids:
          if (size < kGuidsSize) return false;
          memcpy(&pIdentity->parentCode, content, sizeof(RTS_GUID));
          memcpy(&pIdentity->parentData, content + sizeof(RTS_GUID), sizeof(RTS_GUID));
          pIdentity->bParentGuids = true;
          break;
        case kTagIdentitySession:
        case kTagIdentityDeviceId:
        case kTagIdentityDeviceVersion:
        case kTagIdentityDeviceType: {
          // The four single-word tags share this check, and the id then decides which field takes
          // the value.
          if (size < sizeof(RTS_UI32)) return false;
          const RTS_UI32 value = U32At(content);
          if (id == kTagIdentitySession) pIdentity->ulSession = value;
          else if (id == kTagIdentityDeviceId) pIdentity->target.ulTargetId = value;
          else if (id == kTagIdentityDeviceVersion) pIdentity->target.ulTargetVersion = value;
          else pIdentity->target.ulTargetType = value;
          break;
        }
        default:
          break;
      }
    }
    if (SrvReaderLeave(pReader) != ERR_OK) return false;
  }
  // The loop ends both when no child is left and when the reader fails; the result tells the two
  // apart.
  return result == ERR_OK;
}

// Opens the file's first tag. For the identity block (kTagIdentity) its
// children are read into pIdentity; false when the block is malformed. For
// any other first tag only its place is given.
bool ReadFirstTag(RTS_HANDLE hFile, FirstTag* pFirst, Identity* pIdentity, RTS_UI8* pContent, RTS_UI32 ulContentMax,
                  RTS_UI32* pulContentRead) {
  // Declared as words so that the reader's buffer is aligned for 32-bit access; 344 / 4 gives 86
  // words.
  RTS_UI32 buffer[kIdentitySize / 4];
  BTAG_READER reader;
  if (SysFileSetPos(hFile, 0) != ERR_OK ||
      BTagReaderInitFile(&reader, reinterpret_cast<RTS_UI8*>(buffer), sizeof buffer, hFile) != ERR_OK)
    return false;
  RTS_UI32 id = 0;
  RTS_RESULT result = ERR_OK;
  if (!SrvReaderEnter(&reader, &id, &result)) return false;
  pFirst->id = id;
  pFirst->contentOffset = reader.tags[reader.iDepth].ulContentOffset;
  pFirst->contentLength = reader.tags[reader.iDepth].ulContentLen;
  if (id == kTagIdentity) {
    if (!ReadIdentity(&reader, pIdentity)) return false;
    // The first record follows the block directly: a content at offset 8 with 200 bytes puts it at
    // 208.
    pIdentity->ulEnd = pFirst->contentOffset + pFirst->contentLength;
    return true;
  }
  // A content too long for the caller's buffer is no error here. The count read then stays as the
  // caller set it, and AppReplayBootproject2 sees from it that nothing was read.
  if (pContent != nullptr && pFirst->contentLength <= ulContentMax) {
    RTS_UI32 data = 0;
    BTagReaderIsDataTag(&reader, &data);
    if (!data || SysFileSetPos(hFile, pFirst->contentOffset) != ERR_OK) return false;
    RTS_RESULT read = ERR_OK;
    *pulContentRead = ReadSome(hFile, pContent, pFirst->contentLength, &read);
    return *pulContentRead == pFirst->contentLength;
  }
  return true;
}

// Registers the login a record was made under, for the download service to
// find the application by the record's application session id.
void RegisterReplayLogin(APPLICATION* pApp, RTS_UI32 ulOnlineSession, RTS_UI32 ulAppSession, RTS_UI32 ulCrcFlags) {
  if (pApp == nullptr) return;
  if (ulCrcFlags & APP_CRC_FLAG_RETAIN_INITIALISED) pApp->bRetainInitialised = 1;
  AppAddLogin(pApp, ulOnlineSession, ulAppSession, 0);
}

// Hands a record to the service handler as if a client had sent it. Nobody waits for the reply, so
// it goes into a local buffer and is dropped; the handler's result decides whether the replay goes
// on.
RTS_RESULT Dispatch(PF_APP_REPLAY_DISPATCH pfDispatch, SERVICE_HEADER* pHeader, RTS_UI8* pContent, RTS_UI32 ulSize) {
  RTS_UI32 reply[kReplySize / 4];
  SERVICE_BUFFER buffer{reinterpret_cast<RTS_UI8*>(reply), sizeof reply};
  return pfDispatch(pHeader, pContent, ulSize, &buffer, 1, 0);
}

// The records of the current layout, from the file's position to its end.
RTS_RESULT ReplayRecords(RTS_HANDLE hFile, RTS_UI32 ulFileSize, RTS_UI32 ulStart, const char* pszBootproject,
                         RTS_UI32 ulAppSession, RTS_UI32 ulCrcFlags, PF_APP_REPLAY_DISPATCH pfDispatch) {
  if (SysFileSetPos(hFile, ulStart) != ERR_OK) return ERR_FORMAT;
  RTS_UI64 remaining = ulFileSize - ulStart;
  HeapBlock content;
  for (;;) {
    SERVICE_HEADER header{};
    RTS_RESULT read = ERR_OK;
    RTS_UI32 n = ReadSome(hFile, &header, kHeaderReadFirst, &read);
    if (read != ERR_OK) return read;
    // The one good end: nothing was read and nothing is left. A file that ends inside a header
    // gives 1 to 15 bytes and fails in the next check.
    if (n == 0 && remaining == 0) return ERR_OK;
    if (n < kHeaderReadFirst || header.usProtocolId != SERVICE_HEADER_PROTOCOL_ID) return ERR_FORMAT;
    if (header.usHeaderSize != kHeaderSizeShort && header.usHeaderSize != kHeaderSizeLong) return ERR_FORMAT;
    // For size 12 this is 16 and the header is complete; for size 16 it is 20 and the four missing
    // bytes are read below. In the short form the end of the structure keeps its zeros.
    const RTS_UI32 headerBytes = header.usHeaderSize + 4u;
    if (headerBytes > kHeaderReadFirst) {
      n = ReadSome(hFile, reinterpret_cast<RTS_UI8*>(&header) + kHeaderReadFirst, headerBytes - kHeaderReadFirst,
                   &read);
      if (n != headerBytes - kHeaderReadFirst) return ERR_FORMAT;
    }
    if (headerBytes > remaining) return ERR_FORMAT;
    remaining -= headerBytes;
    const RTS_UI32 size = header.ulContentSize;
    // With 900 bytes left and a header of 16, a content of up to 884 bytes passes and 885 is
    // refused before anything is allocated.
    if (size > remaining) return ERR_FORMAT;
    // Also reserves for an empty content, so the handler gets a valid pointer with size 0.
    if (!content.Reserve(size > kMinContentBuffer ? size : kMinContentBuffer)) return ERR_NO_MEMORY;
    if (ReadSome(hFile, content.p, size, &read) != size) return ERR_FORMAT;
    remaining -= size;
    // Looked up again for every record, because a record dispatched earlier may have created the
    // application. The login has to be registered before the dispatch, as the handler finds the
    // application through it.
    RegisterReplayLogin(AppFindApplicationByBootprojectName(pszBootproject, nullptr), header.ulSessionId, ulAppSession,
                        ulCrcFlags);
    const RTS_RESULT result = Dispatch(pfDispatch, &header, content.p, size);
    if (result != ERR_OK) return result;
  }
}

// The records of the older layout: u32 application session id, u32 length,
// then the request header and its content within that length.
RTS_RESULT ReplayOlderRecords(RTS_HANDLE hFile, RTS_UI32 ulFileSize, RTS_UI32 ulStart, const char* pszAppName,
                              RTS_UI32 ulCrcFlags, PF_APP_REPLAY_DISPATCH pfDispatch) {
  if (SysFileSetPos(hFile, ulStart) != ERR_OK) return ERR_FORMAT;
  RTS_UI64 remaining = ulFileSize - ulStart;
  HeapBlock record;
  for (;;) {
    RTS_UI32 words[2] = {};
    RTS_RESULT read = ERR_OK;
    const RTS_UI32 n = ReadSome(hFile, words, sizeof words, &read);
    if (read != ERR_OK) return read;
    if (n == 0 && remaining == 0) return ERR_OK;
    if (n < sizeof words) return ERR_FORMAT;
    remaining -= sizeof words;
    const RTS_UI32 appSession = words[0];
    const RTS_UI32 length = words[1];
    // A record must hold at least the shortest header of 16 bytes; this also keeps the read of the
    // header size at offset 2 within the record.
    if (length > remaining || length < kHeaderReadFirst) return ERR_FORMAT;
    if (!record.Reserve(length > kMinContentBuffer ? length : kMinContentBuffer)) return ERR_NO_MEMORY;
    if (ReadSome(hFile, record.p, length, &read) != length) return ERR_FORMAT;
    remaining -= length;
    SERVICE_HEADER header{};
    const RTS_UI16 headerSize = U16At(record.p + 2);
    if (headerSize != kHeaderSizeShort && headerSize != kHeaderSizeLong) return ERR_FORMAT;
    const RTS_UI32 headerBytes = headerSize + 4u;
    // The length check above covers the short header alone: a record of 16 bytes that claims
    // header size 16 would need 20 and is refused here.
    if (headerBytes > length) return ERR_FORMAT;
    memcpy(&header, record.p, headerBytes);
    if (header.usProtocolId != SERVICE_HEADER_PROTOCOL_ID) return ERR_FORMAT;
    APPLICATION* app = AppFindApplicationByName(pszAppName, nullptr);
    // An application session id of 0 registers no login; the record is dispatched all the same.
    if (app != nullptr && appSession != 0) RegisterReplayLogin(app, header.ulSessionId, appSession, ulCrcFlags);
    // The content is what the length leaves after the header: a length of 116 with a header of 16
    // bytes gives 100.
    const RTS_RESULT result = Dispatch(pfDispatch, &header, record.p + headerBytes, length - headerBytes);
    if (result != ERR_OK) return result;
  }
}

// Text for the log entry alone. A result other than the two tested ones is shown as an id
// mismatch, while the caller still returns the real result.
const char* MismatchText(RTS_RESULT result) {
  if (result == ERR_TYPE_MISMATCH) return "ERR_TYPE_MISMATCH";
  if (result == ERR_VERSION_MISMATCH) return "ERR_VERSION_MISMATCH";
  return "ERR_ID_MISMATCH";
}

bool SameGuid(const RTS_GUID& a, const RTS_GUID& b) { return memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" {

// Joins prefix, base name and suffix. Under the PLC-logic prefix each application has its own
// directory, so the base name comes twice: with "PlcLogic" as that prefix, "App" and ".app" give
// "PlcLogic/App/App.app". Another prefix "boot" gives "boot/App.app", and an empty or null one
// gives "App.app".
RTS_RESULT AppBuildFilePath(char* pszPath, RTS_UI32 ulSize, const char* pszPrefix, const char* pszBaseName,
                            const char* pszSuffix) {
  if (pszPath == nullptr || ulSize == 0 || pszBaseName == nullptr || pszSuffix == nullptr) return ERR_PARAMETER;
  pszPath[0] = '\0';
  RTS_RESULT result = ERR_OK;
  // Keeps the first error: once a piece has failed, the later ones are not added, so a short
  // suffix cannot land behind a cut name.
  auto add = [&](const char* pszPiece) {
    if (result == ERR_OK) result = CMUtlSafeStrCat(pszPath, ulSize, pszPiece);
  };
  if (pszPrefix != nullptr && pszPrefix[0] != '\0') {
    add(pszPrefix);
    // A prefix that already ends in a slash or backslash gets no second separator.
    if (!EndsWithSeparator(pszPrefix)) add("/");
    const char* plcLogic = SysFileGetPlcLogicPrefix();
    // The comparison is exact, so a caller must pass the prefix as SysFileGetPlcLogicPrefix
    // returns it to reach the application's directory.
    if (plcLogic != nullptr && strcmp(pszPrefix, plcLogic) == 0) {
      add(pszBaseName);
      add("/");
    }
  }
  add(pszBaseName);
  add(pszSuffix);
  if (result != ERR_OK) {
    // A cut name would name another file.
    pszPath[0] = '\0';
    return ERR_BUFFERSIZE;
  }
  return ERR_OK;
}

// ---- Writing --------------------------------------------------------------------

RTS_RESULT AppBootprojectOpen(APPLICATION* pApp, RTS_UI32 ulAppSessionId) {
  if (pApp == nullptr) return ERR_PARAMETER;
  AppSetOperatingState(pApp, APP_OP_STATE_STORE_BOOTPROJECT);
  // A write that was never closed is given up; its ".ap_" is the file opened below.
  if (pApp->hBootprojectFile != RTS_INVALID_HANDLE) {
    SysFileClose(pApp->hBootprojectFile);
    pApp->hBootprojectFile = RTS_INVALID_HANDLE;
  }
  const char* prefix = SysFileGetPlcLogicPrefix();
  const FilePath path(prefix, pApp->szBootproject, ".ap_");
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE file = RTS_INVALID_HANDLE;
  if (IsPlainName(pApp->szBootproject) && path.ok) {
    // The application's own directory under the PLC-logic prefix.
    if (prefix != nullptr && prefix[0] != '\0') {
      char directory[kPathSize];
      // The result of the creation is not used: if the directory cannot be had, the open below
      // fails and is reported.
      if (CMUtlsnprintf(directory, sizeof directory, "%s%s%s", prefix, EndsWithSeparator(prefix) ? "" : "/",
                        pApp->szBootproject) == ERR_OK)
        SysDirCreate2(directory, 1);
    }
    // The handle must allow reading too, because AppBootprojectPatchGuids reads the identity block
    // back through it.
    file = SysFileOpen(path.c_str(), AM_WRITE_PLUS, &result);
  }
  if (file == RTS_INVALID_HANDLE || result != ERR_OK) {
    LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR, ERR_FAILED, 5,
           "Cannot open bootproject for application [<app>%s</app>]", pApp->szName);
    // The event goes out while the store state is still set; the state is cleared right after it.
    EVTPARAM_CmpApp param{pApp};
    AppPost(EVT_AppBootprojectOpenFailed, EVTPARAMID_CmpApp, EVTVERSION_CmpApp, &param);
    AppClearOperatingState(pApp, APP_OP_STATE_STORE_BOOTPROJECT);
    return ERR_FAILED;
  }
  // The identity block.
  RTS_UI32 buffer[(kIdentitySize + BTAG_SERVICE_HEADER_SIZE) / 4];
  BTAG_WRITER w;
  BTagWriterInit(&w, reinterpret_cast<RTS_UI8*>(buffer), sizeof buffer);
  BTagWriterStartTag(&w, kTagIdentity, BTAG_ALIGN_4, 0);
  WriteText(&w, kTagIdentityName, pApp->szName);
  WriteGuids(&w, kTagIdentityGuids, pApp->CodeGuid, pApp->DataGuid);
  // Session id, target id, type and version, in this order. The replay uses the first for the
  // logins of its records and hands the other three to SysTargetCheckIdent.
  RTS_UI32 words[4] = {ulAppSessionId, 0, 0, 0};
  SysTargetGetId(&words[1]);
  SysTargetGetType(&words[2]);
  SysTargetGetVersion(&words[3]);
  WriteData(&w, kTagIdentitySession, &words[0], 4);
  WriteData(&w, kTagIdentityDeviceId, &words[1], 4);
  WriteData(&w, kTagIdentityDeviceType, &words[2], 4);
  WriteData(&w, kTagIdentityDeviceVersion, &words[3], 4);
  // The parent's GUIDs are stored as they are now. The replay demands the same ones, so a child
  // does not load on top of a changed parent.
  if (pApp->pParent != nullptr) {
    WriteText(&w, kTagIdentityParentName, pApp->pParent->szName);
    WriteGuids(&w, kTagIdentityParentGuids, pApp->pParent->CodeGuid, pApp->pParent->DataGuid);
  }
  BTagWriterEndTag(&w, kTagIdentity);
  RTS_UI8* block = nullptr;
  RTS_UI32 size = 0;
  result = BTagWriterFinish(&w, &block, &size);
  if (result == ERR_OK) result = WriteAll(file, block, size);
  if (result != ERR_OK) {
    SysFileClose(file);
    // Without a whole identity block the file could not be replayed, so it is removed; the ".app"
    // has not been touched.
    SysFileDelete(path.c_str());
    AppClearOperatingState(pApp, APP_OP_STATE_STORE_BOOTPROJECT);
    return ERR_FAILED;
  }
  pApp->hBootprojectFile = file;
  // Starts the running CRC that AppBootprojectWrite carries on. A patch of the GUIDs does not
  // enter it, and a successful close replaces it with the CRC taken over the file.
  pApp->ulBootprojectCrc = CRC32Update2(CRC32Init(), block, size);
  return ERR_OK;
}

// Needs an open file from AppBootprojectOpen and writes at its current position. The running CRC
// moves on only after a whole write, and a full disk comes back as its own result.
RTS_RESULT AppBootprojectWrite(APPLICATION* pApp, const void* pData, RTS_UI32 ulSize) {
  if (pApp == nullptr || (pData == nullptr && ulSize > 0)) return ERR_PARAMETER;
  if (pApp->hBootprojectFile == RTS_INVALID_HANDLE) return ERR_FAILED;
  const RTS_RESULT result = WriteAll(pApp->hBootprojectFile, pData, ulSize);
  if (result == ERR_OK) pApp->ulBootprojectCrc = CRC32Update2(pApp->ulBootprojectCrc, pData, ulSize);
  return result;
}

// Overwrites the GUIDs in the open file, for a download whose GUIDs change after the block was
// written. A null pointer leaves that GUID as it is.
RTS_RESULT AppBootprojectPatchGuids(APPLICATION* pApp, const RTS_GUID* pCodeGuid, const RTS_GUID* pDataGuid) {
  if (pApp == nullptr) return ERR_PARAMETER;
  const RTS_HANDLE file = pApp->hBootprojectFile;
  if (file == RTS_INVALID_HANDLE) return ERR_FAILED;
  // Kept because both the reading of the block and the patch move the position; records written
  // later must go on at the end, not over the first record.
  RTS_UI32 position = 0;
  if (SysFileGetPos(file, &position) != ERR_OK) return ERR_FAILED;
  FirstTag first;
  Identity identity;
  RTS_RESULT result = ERR_FAILED;
  if (ReadFirstTag(file, &first, &identity, nullptr, 0, nullptr) && first.id == kTagIdentity && identity.bGuids) {
    result = ERR_OK;
    // The code GUID sits at the start of the content, the data GUID sizeof(RTS_GUID) bytes further
    // on, as WriteGuids laid them out.
    if (pCodeGuid != nullptr && (SysFileSetPos(file, identity.ulGuidsOffset) != ERR_OK ||
                                 WriteAll(file, pCodeGuid, sizeof(RTS_GUID)) != ERR_OK))
      result = ERR_FAILED;
    if (pDataGuid != nullptr && (SysFileSetPos(file, identity.ulGuidsOffset + sizeof(RTS_GUID)) != ERR_OK ||
                                 WriteAll(file, pDataGuid, sizeof(RTS_GUID)) != ERR_OK))
      result = ERR_FAILED;
  }
  // Done after a failed patch as well. If the position cannot be restored, the call fails, since
  // the next write would land in the wrong place.
  if (SysFileSetPos(file, position) != ERR_OK) result = ERR_FAILED;
  return result;
}

// The tag holds the CRC word, then the application's name with its NUL, filled to 4: for "Main1"
// that is 4 + 6 + 2 = 12 bytes. AppCheckBootprojectCrc uses the word alone.
RTS_RESULT AppWriteCrcFile(APPLICATION* pApp, RTS_UI32 ulCrc) {
  if (pApp == nullptr) return ERR_PARAMETER;
  const FilePath path(SysFileGetPlcLogicPrefix(), pApp->szBootproject, ".crc");
  RTS_UI32 buffer[(kCrcWriterSize + BTAG_SERVICE_HEADER_SIZE) / 4];
  BTAG_WRITER w;
  BTagWriterInit(&w, reinterpret_cast<RTS_UI8*>(buffer), sizeof buffer);
  BTagWriterStartTag(&w, kTagCrc, BTAG_ALIGN_4, 0);
  BTagWriterAppendBlob(&w, &ulCrc, sizeof ulCrc);
  BTagWriterAppendString(&w, pApp->szName);
  BTagWriterAppendFillBytes(&w, 0, BTAG_ALIGN_4);
  BTagWriterEndTag(&w, kTagCrc);
  RTS_UI8* content = nullptr;
  RTS_UI32 size = 0;
  // A path that did not fit or a name that is not plain fails before anything is written.
  RTS_RESULT result = path.ok && IsPlainName(pApp->szBootproject) ? BTagWriterFinish(&w, &content, &size) : ERR_FAILED;
  if (result == ERR_OK) result = SysFileWriteReplace(path.c_str(), content, size, nullptr, 0);
  if (result != ERR_OK) {
    LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR, ERR_FAILED, 15, "Create CRC file failed of bootproject <boot>%s</boot>",
           pApp->szBootproject);
    return ERR_FAILED;
  }
  return ERR_OK;
}

// A close that did not fail puts the new CRC file and then the new boot
// project in place, each in one step; any failure before deletes only the
// new ".ap_".
RTS_RESULT AppBootprojectClose(APPLICATION* pApp, RTS_UI32 bFailed) {
  if (pApp == nullptr) return ERR_PARAMETER;
  const RTS_HANDLE file = pApp->hBootprojectFile;
  // The handle is forgotten first, so whatever happens below, a second close finds no open file.
  pApp->hBootprojectFile = RTS_INVALID_HANDLE;
  if (file == RTS_INVALID_HANDLE) {
    AppClearOperatingState(pApp, APP_OP_STATE_STORE_BOOTPROJECT);
    // With no file open, giving up is a success, as there is nothing to undo, while a normal close
    // has nothing to put in place. AppDeleteBootproject depends on the first case.
    return bFailed ? ERR_OK : ERR_FAILED;
  }
  bool failed = bFailed != 0;
  // Flushed and closed before the CRC is taken and the file is renamed, so that the CRC is made
  // over the bytes as written. A failure of either turns the close into a failed one.
  if (SysFileFlush(file) != ERR_OK) failed = true;
  if (SysFileClose(file) != ERR_OK) failed = true;
  const char* prefix = SysFileGetPlcLogicPrefix();
  const FilePath temporary(prefix, pApp->szBootproject, ".ap_");
  const FilePath app(prefix, pApp->szBootproject, ".app");
  const FilePath err(prefix, pApp->szBootproject, ".err");
  RTS_UI32 crc = 0;
  // A CRC of 0 is a failure, because AppCheckBootprojectCrc takes 0 for "no CRC" and would refuse
  // the boot project at every check.
  if (!failed && (!app.ok || SysFileGenerateCRC3(temporary.c_str(), 0, &crc, 0) != ERR_OK || crc == 0)) {
    LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR, ERR_FAILED, 15, "Create CRC failed of bootproject <boot>%s</boot>",
           pApp->szBootproject);
    failed = true;
  }
  if (!failed && AppWriteCrcFile(pApp, crc) != ERR_OK) failed = true;
  if (!failed && SysFileRenameReplace(temporary.c_str(), app.c_str()) != ERR_OK) failed = true;
  if (failed) {
    SysFileDelete(temporary.c_str());
    AppClearOperatingState(pApp, APP_OP_STATE_STORE_BOOTPROJECT);
    return ERR_FAILED;
  }
  // The new boot project stands in place of an invalidated one.
  SysFileDelete(err.c_str());
  pApp->ulBootprojectCrc = crc;
  // Runs after the ".err" is gone, so it has no older program to bring back; what remains is to
  // allow loading again if the settings work with the ".Load" key.
  AppValidateBootproject(pApp->szName, pApp->szBootproject, prefix);
  AppSetOperatingState(pApp, APP_OP_STATE_BOOTPROJECT);
  AppClearOperatingState(pApp, APP_OP_STATE_STORE_BOOTPROJECT);
  return ERR_OK;
}

// Writes a request of the create service as a record, header and content. On replay it makes the
// application that the following records refer to.
RTS_RESULT AppSrvWriteCreateRecord(APPLICATION* pApp, RTS_HANDLE hFile) {
  if (pApp == nullptr || hFile == RTS_INVALID_HANDLE) return ERR_PARAMETER;
  RTS_UI32 buffer[(2 * kIdentitySize) / 4];
  BTAG_WRITER w;
  BTagWriterInit(&w, reinterpret_cast<RTS_UI8*>(buffer), sizeof buffer);
  BTagWriterStartTag(&w, APP_TAG_APP, BTAG_ALIGN_4, 0);
  // Like WriteText, but with the alignment BTAG_ALIGN_4_2 for the tag.
  auto text = [&](RTS_UI32 ulTag, const char* pszText) {
    BTagWriterStartTag(&w, ulTag, BTAG_ALIGN_4_2, 0);
    BTagWriterAppendString(&w, pszText);
    BTagWriterAppendFillBytes(&w, 0, BTAG_ALIGN_4);
    BTagWriterEndTag(&w, ulTag);
  };
  text(APP_TAG_APP_NAME, pApp->szName);
  if (pApp->pParent != nullptr) text(APP_TAG_APP_PARENT, pApp->pParent->szName);
  BTagWriterEndTag(&w, APP_TAG_APP);
  RTS_UI8* content = nullptr;
  RTS_UI32 size = 0;
  if (BTagWriterFinish(&w, &content, &size) != ERR_OK) return ERR_FAILED;
  // The size field must fit what the replay expects: ReplayRecords takes the header to be that
  // value plus 4 bytes long and starts the content right there.
  SERVICE_HEADER header{
      SERVICE_HEADER_PROTOCOL_ID, SERVICE_HEADER_HEADER_SIZE, SG_APPLICATION, APP_SRV_CREATE_APP, 0, size, 0, 0};
  if (hFile != pApp->hBootprojectFile) {
    // Another file than the application's: written as it is.
    RTS_RESULT result = WriteAll(hFile, &header, sizeof header);
    return result == ERR_OK ? WriteAll(hFile, content, size) : result;
  }
  // Goes through AppBootprojectWrite so that the running CRC takes in the record.
  RTS_RESULT result = AppBootprojectWrite(pApp, &header, sizeof header);
  return result == ERR_OK ? AppBootprojectWrite(pApp, content, size) : result;
}

}  // extern "C"

// ---- Invalidation -------------------------------------------------------------------

// Renames the boot project to ".err" (with bForce whatever the settings
// say), so that a start-up does not load it again. The ".err" that may be
// there already is replaced only by a ".app": without one it stays, as the
// only copy of the program.
RTS_RESULT AppInvalidateBootproject(const char* pszAppName, const char* pszBootproject, const char* pszPrefix,
                                    char* pszPath, RTS_UI32 ulPathSize, RTS_UI32 bForce) {
  if (pszAppName == nullptr || pszBootproject == nullptr) return ERR_PARAMETER;
  // Force means renaming alone: the settings are not read and the ".Load" key stays as it is.
  // Without force and with InvalidateNever set, which is the default, neither way is used and the
  // ".app" stays.
  bool byRename = bForce != 0;
  bool bySetting = false;
  if (!bForce && AppSetting("Bootproject.InvalidateNever", 1) == 0) {
    byRename = AppSetting("Bootproject.InvalidateByRename", 0) != 0;
    bySetting = AppSetting("Bootproject.InvalidateBySetting", 0) != 0;
  }
  if (bySetting) {
    char key[APP_NAME_SIZE + 16];
    if (CMUtlsnprintf(key, sizeof key, "%s.Load", pszAppName) == ERR_OK)
      SettgSetIntValue(APP_COMPONENT_NAME, key, 0, 10);
  }
  const FilePath app(pszPrefix, pszBootproject, ".app");
  if (!app.ok) return ERR_BUFFERSIZE;
  if (!byRename) {
    // The caller learns which file now holds the boot project: the ".app" here, the ".err" when it
    // is renamed.
    if (pszPath != nullptr) CMUtlSafeStrCpy(pszPath, ulPathSize, app.c_str());
    return ERR_OK;
  }
  const FilePath err(pszPrefix, pszBootproject, ".err");
  if (!err.ok) return ERR_BUFFERSIZE;
  // Filled in before the test below, so the caller has the path of the ".err" even when
  // ERR_NO_OBJECT is returned.
  if (pszPath != nullptr) CMUtlSafeStrCpy(pszPath, ulPathSize, err.c_str());
  if (!FileExists(app.c_str())) return ERR_NO_OBJECT;
  return SysFileRenameReplace(app.c_str(), err.c_str());
}

// Undoes the invalidation: ".Load" 1 again, and the ".err" back to ".app"
// unless a ".app" is there (a newer boot project).
RTS_RESULT AppValidateBootproject(const char* pszAppName, const char* pszBootproject, const char* pszPrefix) {
  if (pszAppName == nullptr || pszBootproject == nullptr) return ERR_PARAMETER;
  // Mirrors the settings of AppInvalidateBootproject: where they never invalidate, there is
  // nothing to undo. A forced rename is therefore not undone under InvalidateNever.
  if (AppSetting("Bootproject.InvalidateNever", 1) != 0) return ERR_OK;
  if (AppSetting("Bootproject.InvalidateBySetting", 0) != 0) {
    char key[APP_NAME_SIZE + 16];
    if (CMUtlsnprintf(key, sizeof key, "%s.Load", pszAppName) == ERR_OK)
      SettgSetIntValue(APP_COMPONENT_NAME, key, 1, 10);
  }
  if (AppSetting("Bootproject.InvalidateByRename", 0) != 0) {
    const FilePath app(pszPrefix, pszBootproject, ".app");
    const FilePath err(pszPrefix, pszBootproject, ".err");
    if (app.ok && err.ok) SysFileRename(err.c_str(), app.c_str());
  }
  return ERR_OK;
}

// ---- Deletion -------------------------------------------------------------------------

RTS_RESULT AppDeleteBootproject(APPLICATION* pApp) {
  if (pApp == nullptr) return ERR_PARAMETER;
  // The refusal is read straight after the post, so a handler must set it before it returns.
  EVTPARAM_CmpApp_BootprojectDeleteAllowed allowed{pApp, 0};
  AppPost(EVT_AppBootprojectDeleteAllowed, EVTPARAMID_CmpApp_BootprojectDeleteAllowed,
          EVTVERSION_CmpApp_BootprojectDeleteAllowed, &allowed);
  if (allowed.bRefuse) {
    LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_WARNING, ERR_FAILED, 42,
           "Bootproject of application [<app>%s</app>] denied to delete <source>event</source>", pApp->szName);
    return ERR_UNAVAILABLE;
  }
  // Children go before their parent, as they cannot be replayed without it. A child whose deletion
  // is refused does not stop the parent's. The test against pApp itself keeps an application that
  // is its own parent from recursing without end.
  for (APPLICATION* child = AppGetFirstApp(nullptr); child != nullptr; child = AppGetNextApp(child, nullptr))
    if (child->pParent == pApp && child != pApp) AppDeleteBootproject(child);
  // Closes an open ".ap_" and deletes it, so the deletion below does not meet a file that is still
  // held open.
  AppBootprojectClose(pApp, 1);
  const char* prefix = SysFileGetPlcLogicPrefix();
  // The name becomes part of file paths, so without a valid name nothing is deleted.
  if (AppIsValidName(pApp->szName)) {
    for (const char* suffix : {".app", ".ap_", ".crc", ".boot.xml", ".ret"}) {
      const FilePath path(prefix, pApp->szName, suffix);
      if (path.ok) SysFileDelete(path.c_str());
    }
    char key[APP_NAME_SIZE + 16];
    if (CMUtlsnprintf(key, sizeof key, "%s.Load", pApp->szName) == ERR_OK) SettgRemoveKey(APP_COMPONENT_NAME, key);
    AppUnregisterBootApplication(pApp->szName);
  }
  AppClearOperatingState(pApp, APP_OP_STATE_BOOTPROJECT);
  return ERR_OK;
}

RTS_RESULT AppDeleteAllBootprojects(void) {
  for (APPLICATION* app = AppGetFirstApp(nullptr); app != nullptr; app = AppGetNextApp(app, nullptr))
    AppDeleteBootproject(app);
  return ERR_OK;
}

// ---- CRC check and replay ------------------------------------------------------------------

RTS_RESULT AppCheckBootprojectCrc(const char* pszAppName, const char* pszCrcPath, const char* pszBootproject,
                                  const char* pszBootprojectPath, RTS_UI32* pulFlags, RTS_UI32* pulStoredCrc) {
  (void)pszAppName;
  if (pulFlags != nullptr) *pulFlags = 0;
  if (pulStoredCrc != nullptr) *pulStoredCrc = 0;
  if (pszCrcPath == nullptr || pszBootproject == nullptr || pszBootprojectPath == nullptr) return ERR_FAILED;
  RTS_UI32 buffer[kCrcFileMax / 4];
  RTS_UI32 size = 0;
  {
    RTS_RESULT result = ERR_OK;
    FileScope crcFile(SysFileOpen(pszCrcPath, AM_READ, &result));
    if (!crcFile.valid() || result != ERR_OK) {
      crcFile.h = RTS_INVALID_HANDLE;
      if (!FileExists(pszBootprojectPath))
        LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR, ERR_FAILED, 5, "No bootproject file <boot>%s</boot> available!",
               pszBootprojectPath);
      else
        LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR, ERR_FAILED, 72,
               "Bootproject <boot>%s</boot> incomplete. No CRC file available!", pszCrcPath);
      return ERR_FAILED;
    }
    // Read whole before parsing; the scope then closes the CRC file before the boot project is
    // opened.
    size = ReadSome(crcFile.h, buffer, sizeof buffer, &result);
  }
  if (size == 0) {
    LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR, ERR_FAILED, 14,
           "Bootproject <boot>%s</boot> corrupt. CRC File is not valid", pszBootproject);
    return ERR_FAILED;
  }
  BTAG_READER reader;
  BTagReaderInit(&reader, reinterpret_cast<RTS_UI8*>(buffer), size);
  RTS_UI32 stored = 0, computed = 0;
  RTS_UI32 id = 0;
  RTS_RESULT result = ERR_OK;
  // Accepts the tags in either order. The CRC is computed at the moment its tag is met, as the id
  // decides the routine.
  while (SrvReaderEnter(&reader, &id, &result)) {
    RTS_UI8* content = nullptr;
    RTS_UI32 length = 0;
    RTS_UI32 data = 0;
    BTagReaderIsDataTag(&reader, &data);
    if (data && BTagReaderGetContent(&reader, &content, &length) == ERR_OK) {
      if ((id == kTagCrc || id == kTagCrcOlder) && length >= sizeof(RTS_UI32)) {
        stored = U32At(content);
        if (pulStoredCrc != nullptr) *pulStoredCrc = stored;
        const RTS_RESULT generated = id == kTagCrc ? SysFileGenerateCRC3(pszBootprojectPath, 0, &computed, 0)
                                                   : SysFileGenerateCRC(pszBootprojectPath, 0, &computed);
        if (generated != ERR_OK) {
          if (id == kTagCrc && !FileExists(pszBootprojectPath))
            LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR, ERR_FAILED, 5, "No bootproject file <boot>%s</boot> available!",
                   pszBootprojectPath);
          else
            LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR, ERR_FAILED, 15,
                   "Create CRC failed of bootproject <boot>%s</boot>", pszBootproject);
          return ERR_FAILED;
        }
      } else if (id == kTagCrcFlags && length >= 1 && pulFlags != nullptr) {
        *pulFlags = content[0];
      }
    }
    if (SrvReaderLeave(&reader) != ERR_OK) break;
  }
  // Both values start at 0, so a CRC file without a usable CRC tag ends here as a mismatch instead
  // of passing with 0 equal to 0.
  if (computed == 0 || stored == 0 || computed != stored) {
    LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR, ERR_FAILED, 14, "Bootproject <boot>%s</boot> corrupt. CRC mismatch",
           pszBootproject);
    return ERR_FAILED;
  }
  return ERR_OK;
}

RTS_RESULT AppReplayBootproject(const char* pszPath, const char* pszBootproject, RTS_UI32 ulCrcFlags) {
  return AppReplayBootproject2(pszPath, pszBootproject, ulCrcFlags, AppSrvDispatch);
}

// Takes the handler as a parameter, so the same file can be replayed into something other than
// AppSrvDispatch. Decides the layout by the first tag, checks target and parent, and dispatches
// records only after these checks. It does not check the CRC itself.
RTS_RESULT AppReplayBootproject2(const char* pszPath, const char* pszBootproject, RTS_UI32 ulCrcFlags,
                                 PF_APP_REPLAY_DISPATCH pfDispatch) {
  if (pszPath == nullptr || pszBootproject == nullptr || pfDispatch == nullptr) return ERR_PARAMETER;
  RTS_RESULT result = ERR_OK;
  FileScope file(SysFileOpen(pszPath, AM_READ, &result));
  if (!file.valid() || result != ERR_OK) {
    file.h = RTS_INVALID_HANDLE;
    return ERR_FAILED;
  }
  const RTS_UI32 size = SysFileGetSizeByHandle(file.h, &result);
  if (size == 0 || result != ERR_OK) return ERR_FAILED;

  FirstTag first;
  Identity identity;
  // Room for the two words, a name and 8 bytes to spare. A first tag with a longer content is not
  // read, and olderSize stays 0.
  RTS_UI32 older[(APP_NAME_SIZE + kOlderLayoutNameOffset + 8) / 4] = {};
  RTS_UI32 olderSize = 0;
  const bool read =
      ReadFirstTag(file.h, &first, &identity, reinterpret_cast<RTS_UI8*>(older), sizeof older, &olderSize);
  if (read && first.id == kTagOlderLayout) {
    // Two words, then the application's name.
    const RTS_UI8* content = reinterpret_cast<const RTS_UI8*>(older);
    char name[APP_NAME_SIZE] = {};
    // 12 is the two words and at least 4 bytes of name. A content that was too long for the buffer
    // arrives here with size 0 and is refused too.
    if (olderSize < 12 || olderSize != first.contentLength ||
        !ReadName(content + kOlderLayoutNameOffset, olderSize - kOlderLayoutNameOffset, name, sizeof name))
      return ERR_FORMAT;
    return ReplayOlderRecords(file.h, size, first.contentOffset + first.contentLength, name, ulCrcFlags, pfDispatch);
  }
  if (!read || first.id != kTagIdentity) {
    LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR, ERR_FORMAT, 48, "Bootproject format of <boot>%s</boot> not supported",
           pszBootproject);
    return ERR_FORMAT;
  }

  // Set before the checks below, so the GUIDs of the file are known even when the target or the
  // parent does not fit.
  g_app.LoadedCodeGuid = identity.code;
  g_app.LoadedDataGuid = identity.data;
  result = SysTargetCheckIdent(&identity.target, nullptr);
  if (result != ERR_OK) {
    LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR, ERR_ID_MISMATCH, 37, "Target mismatch of bootproject: Error=%s",
           MismatchText(result));
    return result;
  }
  if (identity.bParent) {
    // A parent that is already there is used as it is; otherwise its boot project is loaded, which
    // may in turn load its own parent, and the name is looked up again.
    APPLICATION* parent = AppFindApplicationByName(identity.szParent, nullptr);
    if (parent == nullptr) {
      const RTS_RESULT loaded = AppLoadBootproject(identity.szParent, nullptr);
      parent = loaded == ERR_OK ? AppFindApplicationByName(identity.szParent, nullptr) : nullptr;
      // The parent's load zeroed the identity of this one.
      g_app.LoadedCodeGuid = identity.code;
      g_app.LoadedDataGuid = identity.data;
    }
    if (parent == nullptr) {
      LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR, ERR_FAILED, 46,
             "Parent bootproject failed to load: parent=<parentapp>%s</parentapp>, child=<childapp>%s</childapp>",
             identity.szParent, identity.szName);
      return ERR_FAILED;
    }
    // Both GUIDs must match those stored with the child. A block that names a parent but lacks its
    // GUIDs counts as a mismatch.
    if (!identity.bParentGuids || !SameGuid(parent->CodeGuid, identity.parentCode) ||
        !SameGuid(parent->DataGuid, identity.parentData)) {
      LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR, ERR_FAILED, 47,
             "Parent bootproject does not match to child: <parent>%s</parent>, <child>%s</child>", identity.szParent,
             identity.szName);
      return ERR_FAILED;
    }
  }
  return ReplayRecords(file.h, size, identity.ulEnd, pszBootproject, identity.ulSession, ulCrcFlags, pfDispatch);
}

// ---- Consistency --------------------------------------------------------------------------

RTS_RESULT AppIsBootprojectCurrent(APPLICATION* pApp, RTS_UI32* pulDiffers, RTS_UI32* pulInfo) {
  if (pApp == nullptr) return ERR_PARAMETER;
  if (pulInfo != nullptr) *pulInfo = 12;
  if (pulDiffers != nullptr) *pulDiffers = 1;
  if (!AppTestOperatingState(pApp, APP_OP_STATE_PROGRAM_LOADED, nullptr)) return ERR_FAILED;
  // The boot project name as the loader reads it.
  char boot[APP_BOOTPROJECT_NAME_SIZE];
  char key[APP_NAME_SIZE + 16];
  CMUtlsnprintf(key, sizeof key, "%s.Bootproject", pApp->szName);
  RTS_I32 length = static_cast<RTS_I32>(sizeof boot);
  // A name that does not fit the buffer, or an empty one, falls back to the application's name.
  if (SettgGetStringValue(APP_COMPONENT_NAME, key, boot, &length, pApp->szName, 0) == ERR_BUFFERSIZE || boot[0] == '\0')
    CMUtlSafeStrCpy(boot, sizeof boot, pApp->szName);
  if (!IsPlainName(boot)) return ERR_OK;
  const char* prefix = SysFileGetPlcLogicPrefix();
  const FilePath app(prefix, boot, ".app");
  const FilePath crc(prefix, boot, ".crc");
  if (!app.ok || !crc.ok) return ERR_OK;
  RTS_RESULT result = ERR_OK;
  FirstTag first;
  Identity identity;
  {
    // The inner scope closes the ".app" before AppCheckBootprojectCrc opens it again.
    FileScope file(SysFileOpen(app.c_str(), AM_READ, &result));
    if (!file.valid() || result != ERR_OK) {
      file.h = RTS_INVALID_HANDLE;
      return ERR_OK;
    }
    if (!ReadFirstTag(file.h, &first, &identity, nullptr, 0, nullptr) || first.id != kTagIdentity || !identity.bGuids)
      return ERR_OK;
  }
  // The GUIDs are compared first, because they need just the start of the file while the CRC has
  // to read all of it. Equal GUIDs alone are not enough: a damaged file still counts as different.
  if (SameGuid(identity.code, pApp->CodeGuid) && SameGuid(identity.data, pApp->DataGuid) && pulDiffers != nullptr)
    *pulDiffers =
        AppCheckBootprojectCrc(pApp->szName, crc.c_str(), boot, app.c_str(), nullptr, nullptr) == ERR_OK ? 0 : 1;
  return ERR_OK;
}

// ---- Neighbours of later parts -------------------------------------------------------------

void AppReleaseDownloadInformation(APPLICATION* pApp) {
  // A reference to the array element, so that setting it to null reaches the application. With the
  // pointers cleared, a second call frees nothing twice.
  for (char*& text : pApp->apszInformation) {
    if (text != nullptr) SysMemFreeData(APP_COMPONENT_NAME, text);
    text = nullptr;
  }
  if (pApp->pszInformation8 != nullptr) SysMemFreeData(APP_COMPONENT_NAME, pApp->pszInformation8);
  pApp->pszInformation8 = nullptr;
  pApp->ulInformation3 = 0;
}

// No C module can be loaded yet.
RTS_RESULT AppUnloadCModules(APPLICATION* pApp, RTS_UI32 /*ulReason*/) {
  if (pApp == nullptr) return ERR_PARAMETER;
  pApp->iNumCModules = 0;
  return ERR_OK;
}

// The signed-code setting and its certificate use case come with signed
// downloads.
RTS_RESULT AppSignedCodeInit(void) { return ERR_OK; }
RTS_RESULT AppSignedCodeExit(void) { return ERR_OK; }
