// The library's I/O methods on the runtime: "RtsByteString" on the crypto
// and TLS buffers, "SysFile" on the runtime's files and "SysSocket" on its
// sockets.
#include <string.h>

#include <initializer_list>

#include <openssl/err.h>

#include "CmpOpenSSLInternal.h"
#include "SysFile.h"
#include "SysMem.h"
#include "SysSocket.h"

namespace {

// Method tables are created once by OpenSSLCreateBioMethods and stay null until then and after
// OpenSSLFreeBioMethods, so the constructors below test them before calling BIO_new.
// s_byteStringType keeps the type number assigned to the byte string method, which is how such a
// BIO is recognised later.
BIO_METHOD* s_byteStringMethod = nullptr;
int s_byteStringType = 0;
BIO_METHOD* s_sysFileMethod = nullptr;
BIO_METHOD* s_sysSocketMethod = nullptr;

// Both values count as "no file": null is what a BIO holds before a file is attached,
// RTS_INVALID_HANDLE is what FileOf yields for an uninitialised one.
bool IsFile(RTS_HANDLE hFile) { return hFile != nullptr && hFile != RTS_INVALID_HANDLE; }

// The number of bytes up to and including the first line end of the text
// (a CR followed by LF counts both); the whole text when it has none.
size_t LineLength(const RTS_UI8* pbyText, size_t nLength) {
  // For "ab\r\ncd" the result is 4, for "ab\rcd" it is 3, and for "abcd" it is 4, the whole
  // length.
  for (size_t i = 0; i < nLength; i++) {
    if (pbyText[i] == '\n') return i + 1;
    if (pbyText[i] == '\r') return (i + 1 < nLength && pbyText[i + 1] == '\n') ? i + 2 : i + 1;
  }
  return nLength;
}

// --- "RtsByteString"

OPENSSL_BYTESTRING_BIO* StateOf(BIO* b) { return static_cast<OPENSSL_BYTESTRING_BIO*>(BIO_get_data(b)); }

// Bytes of the receive string not read yet; a cursor that does not point
// into the string's data counts as at its end.
size_t Unread(const OPENSSL_BYTESTRING_BIO* s, const RTS_UI8** ppAt) {
  // Works on the live string, so a caller that raises ulLength after appending data makes more
  // bytes readable without touching the cursor. The addresses are compared as integers because
  // relational comparison of pointers into different buffers is not defined.
  const RtsByteString* in = s->pReceive;
  const auto start = reinterpret_cast<uintptr_t>(in->pByData);
  const auto cursor = reinterpret_cast<uintptr_t>(s->pReadCursor);
  *ppAt = s->pReadCursor;
  // With data at 1000, length 8 and cursor 1003, 5 bytes are left. A cursor of 1008 is one past
  // the end and gives 0.
  if (cursor < start || cursor >= start + in->ulLength) return 0;
  return start + in->ulLength - cursor;
}

// The return value tells the library what to do next: a positive count is data, -1 with the retry
// flag means call again later, and 0 without the flag means the data has ended. Stale retry flags
// are cleared first, so an earlier wait cannot colour this result.
int ByteStringRead(BIO* b, char* pOut, int n) {
  BIO_clear_retry_flags(b);
  OPENSSL_BYTESTRING_BIO* s = StateOf(b);
  if (s == nullptr || pOut == nullptr || n <= 0) return 0;
  const RtsByteString* in = s->pReceive;
  // A string that holds nothing at all means data has yet to arrive, so this waits regardless of
  // bRetryWhenEmpty. That setting matters only once a non-empty string has been read to its end.
  if (in == nullptr || in->pByData == nullptr || in->ulLength == 0) {
    BIO_set_retry_read(b);
    return -1;
  }
  const RTS_UI8* at = nullptr;
  const size_t rest = Unread(s, &at);
  if (rest == 0) {
    if (!s->bRetryWhenEmpty) return 0;
    BIO_set_retry_read(b);
    return -1;
  }
  // A short read is normal: with 5 bytes left and n = 16, 5 are copied and the cursor moves to the
  // end.
  const size_t copied = rest > static_cast<size_t>(n) ? static_cast<size_t>(n) : rest;
  memcpy(pOut, at, copied);
  s->pReadCursor += copied;
  return static_cast<int>(copied);
}

// Appends to the send string, or just counts when that string has no buffer. It takes as many
// bytes as fit and returns that number, so a caller must handle a partial write; a full buffer
// gives 0.
int ByteStringWrite(BIO* b, const char* pData, int n) {
  BIO_clear_retry_flags(b);
  OPENSSL_BYTESTRING_BIO* s = StateOf(b);
  if (s == nullptr || s->pSend == nullptr || pData == nullptr || n <= 0) return 0;
  RtsByteString* out = s->pSend;
  // Without data pointer only the size is wanted.
  if (out->pByData == nullptr) {
    // Checked before adding so that the 32-bit total cannot wrap. Writes of 5 and 20 bytes after a
    // start at 0 leave ulLength at 25, the buffer size needed for the real run.
    if (out->ulLength > UINT32_MAX - static_cast<RTS_UI32>(n)) return -1;
    out->ulLength += static_cast<RTS_UI32>(n);
    return n;
  }
  // The comparison comes first because the subtraction is unsigned and would wrap if the length
  // exceeded the capacity. With capacity 16, length 10 and n = 10, room is 6, so 6 bytes are
  // stored and 6 is returned.
  const RTS_UI32 room = out->ulCapacity > out->ulLength ? out->ulCapacity - out->ulLength : 0;
  const RTS_UI32 m = static_cast<RTS_UI32>(n) < room ? static_cast<RTS_UI32>(n) : room;
  if (m > 0) {
    // The write cursor is always data + length, wherever a caller left it.
    memcpy(out->pByData + out->ulLength, pData, m);
    out->ulLength += m;
    s->pWriteCursor = out->pByData + out->ulLength;
    s->bDataToSend = 1;
    s->ulWrittenBlocks++;
  }
  return static_cast<int>(m);
}

int ByteStringPuts(BIO* b, const char* pszText) {
  return pszText ? ByteStringWrite(b, pszText, static_cast<int>(strlen(pszText))) : 0;
}

// Shares the read cursor with ByteStringRead, so line and block reads can be mixed. The line end
// is kept in the output, and the result is always terminated when the buffer has at least one
// byte.
int ByteStringGets(BIO* b, char* pBuffer, int size) {
  if (pBuffer == nullptr || size <= 0) return 0;
  pBuffer[size - 1] = 0;
  OPENSSL_BYTESTRING_BIO* s = StateOf(b);
  if (s == nullptr || s->pReceive == nullptr || s->pReceive->pByData == nullptr) {
    pBuffer[0] = 0;
    return 0;
  }
  const RTS_UI8* at = nullptr;
  const size_t rest = Unread(s, &at);
  size_t n = LineLength(at, rest);
  // One byte is reserved for the terminator. A line longer than that is delivered in pieces: with
  // size 4, "abcdef" comes out as "abc" and then "def".
  if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
  if (n > 0) memcpy(pBuffer, at, n);
  s->pReadCursor += n;
  pBuffer[n] = 0;
  return static_cast<int>(n);
}

// Control commands common to the three methods. Flush and duplicate report success without doing
// anything, since the library expects 1 from them; unknown commands answer 0.
long CloseFlagCtrl(BIO* b, int cmd, long num) {
  switch (cmd) {
    case BIO_CTRL_GET_CLOSE:
      return BIO_get_shutdown(b);
    case BIO_CTRL_SET_CLOSE:
      BIO_set_shutdown(b, static_cast<int>(num));
      return 1;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    default:
      return 0;
  }
}

long ByteStringCtrl(BIO* b, int cmd, long num, void*) { return CloseFlagCtrl(b, cmd, num); }

// Runs inside BIO_new, which fails when this returns 0. The BIO is therefore never handed out
// without its state block, and OpenSSLBioNewByteString can use the state unchecked.
int ByteStringCreate(BIO* b) {
  void* state = SysMemAllocData(OPENSSL_COMPONENT_NAME, sizeof(OPENSSL_BYTESTRING_BIO), nullptr);
  if (state == nullptr) return 0;
  BIO_set_data(b, state);
  BIO_set_shutdown(b, 1);
  BIO_set_init(b, 1);
  return 1;
}

int ByteStringDestroy(BIO* b) {
  if (b == nullptr) return 0;
  // The state block belongs to the BIO and goes whatever the close flag says. The two strings it
  // points to belong to the caller and are left alone.
  if (void* state = BIO_get_data(b)) SysMemFreeData(OPENSSL_COMPONENT_NAME, state);
  BIO_set_data(b, nullptr);
  if (BIO_get_shutdown(b)) {
    BIO_set_init(b, 0);
    BIO_clear_flags(b, ~0);
  }
  return 1;
}

// --- "SysFile"

RTS_HANDLE FileOf(BIO* b) { return BIO_get_init(b) ? static_cast<RTS_HANDLE>(BIO_get_data(b)) : RTS_INVALID_HANDLE; }

// Detaches the file and closes it only when the close flag is set; otherwise the handle stays open
// for whoever owns it. Afterwards the BIO is uninitialised and FileOf reports no file, so a second
// call does nothing to the handle.
void CloseFile(BIO* b) {
  RTS_HANDLE hFile = FileOf(b);
  if (IsFile(hFile) && BIO_get_shutdown(b)) SysFileClose(hFile);
  BIO_set_data(b, nullptr);
  BIO_set_init(b, 0);
}

int SysFileBioRead(BIO* b, char* pOut, int n) {
  RTS_HANDLE hFile = FileOf(b);
  if (pOut == nullptr || n <= 0 || !IsFile(hFile)) return 0;
  RTS_RESULT result = ERR_OK;
  const RTS_UI32 read = SysFileRead(hFile, pOut, static_cast<RTS_UI32>(n), &result);
  if (result != ERR_OK) {
    OpenSSLLog(LOG_ERROR, result, "BIO sysfile_read: Failed to read from file.");
    return 0;
  }
  return static_cast<int>(read);
}

int SysFileBioWrite(BIO* b, const char* pData, int n) {
  RTS_HANDLE hFile = FileOf(b);
  if (pData == nullptr || n <= 0 || !IsFile(hFile)) return 0;
  RTS_RESULT result = ERR_OK;
  const RTS_UI32 written = SysFileWrite(hFile, pData, static_cast<RTS_UI32>(n), &result);
  if (result != ERR_OK) {
    OpenSSLLog(LOG_ERROR, result, "BIO sysfile_write: Failed to write to file.");
    return 0;
  }
  return static_cast<int>(written);
}

int SysFileBioPuts(BIO* b, const char* pszText) {
  return pszText ? SysFileBioWrite(b, pszText, static_cast<int>(strlen(pszText))) : 0;
}

// Reads up to size - 1 bytes and keeps the first line of them; the file's
// position ends right behind it.
int SysFileBioGets(BIO* b, char* pBuffer, int size) {
  if (pBuffer == nullptr || size <= 0) return 0;
  pBuffer[0] = 0;
  RTS_HANDLE hFile = FileOf(b);
  RTS_UI32 position = 0;
  // The start position is needed to step back after reading too far. A size below 2 leaves no room
  // for text beside the terminator.
  if (size < 2 || !IsFile(hFile) || SysFileGetPos(hFile, &position) != ERR_OK) return 0;
  RTS_RESULT result = ERR_OK;
  const RTS_UI32 read = SysFileRead(hFile, pBuffer, static_cast<RTS_UI32>(size - 1), &result);
  if (result != ERR_OK) {
    OpenSSLLog(LOG_ERROR, result, "BIO sysfile_read: Failed to read from file.");
    return 0;
  }
  // At position 100 with size 80, up to 79 bytes are read. If they begin with "ab\r\n", kept is 4,
  // the terminator overwrites the fifth byte and the file is moved to 104, so the next call starts
  // at the following line. kept never exceeds size - 1, so the terminator fits.
  const size_t kept = LineLength(reinterpret_cast<const RTS_UI8*>(pBuffer), read);
  pBuffer[kept] = 0;
  SysFileSetPos(hFile, position + static_cast<RTS_UI32>(kept));
  return static_cast<int>(kept);
}

// The file mode of the set-file-name command's flags; -1 without one.
long FileModeOf(long num) {
  // Order decides here: append wins over the other flags, and the read-write pair must be tested
  // before either flag alone. Append with write gives AM_APPEND, read with write gives
  // AM_READ_PLUS.
  if (num & BIO_FP_APPEND) return (num & BIO_FP_READ) ? AM_APPEND_PLUS : AM_APPEND;
  if ((num & BIO_FP_READ) && (num & BIO_FP_WRITE)) return AM_READ_PLUS;
  if (num & BIO_FP_WRITE) return AM_WRITE;
  if (num & BIO_FP_READ) return AM_READ;
  return -1;
}

long SysFileBioCtrl(BIO* b, int cmd, long num, void* ptr) {
  RTS_HANDLE hFile = FileOf(b);
  switch (cmd) {
    case BIO_CTRL_RESET:
      if (IsFile(hFile)) SysFileSetPos(hFile, 0);
      return 1;
    case BIO_CTRL_EOF:
      // SysFileEOF answers with a result code, and ERR_OK is taken as "at the end".
      return IsFile(hFile) && SysFileEOF(hFile) == ERR_OK ? 1 : 0;
    case BIO_CTRL_INFO:
    case BIO_C_FILE_TELL: {
      RTS_UI32 position = 0;
      return IsFile(hFile) && SysFileGetPos(hFile, &position) == ERR_OK ? static_cast<long>(position) : -1;
    }
    case BIO_CTRL_GET_CLOSE:
    case BIO_CTRL_SET_CLOSE:
    case BIO_CTRL_DUP:
      return CloseFlagCtrl(b, cmd, num);
    case BIO_CTRL_FLUSH:
      if (IsFile(hFile)) SysFileFlush(hFile);
      return 1;
    case BIO_C_FILE_SEEK:
      if (IsFile(hFile)) SysFileSetPos(hFile, static_cast<RTS_UI32>(num));
      return 1;
    case BIO_C_SET_FILENAME: {
      // The previous file must be closed before the flag is replaced, because CloseFile decides by
      // the old flag. num carries both the close bit and the mode flags. On any failure below, the
      // BIO is left without a file.
      CloseFile(b);
      BIO_set_shutdown(b, static_cast<int>(num & BIO_CLOSE));
      const long mode = FileModeOf(num);
      if (mode < 0) {
        ERR_raise(ERR_LIB_BIO, BIO_R_BAD_FOPEN_MODE);
        return 0;
      }
      const char* name = static_cast<const char*>(ptr);
      RTS_RESULT result = ERR_OK;
      RTS_HANDLE hOpened =
          name ? SysFileOpen(name, static_cast<SYSFILE_ACCESS_MODE>(mode), &result) : RTS_INVALID_HANDLE;
      if (!IsFile(hOpened)) {
        ERR_raise_data(ERR_LIB_BIO, BIO_R_NO_SUCH_FILE, "calling SysFileOpen(%s, %ld)", name ? name : "", mode);
        return 0;
      }
      BIO_set_data(b, hOpened);
      BIO_set_init(b, 1);
      return 1;
    }
    default:
      return 0;
  }
}

int SysFileBioCreate(BIO* b) {
  BIO_set_data(b, nullptr);
  BIO_set_init(b, 0);
  return 1;
}

int SysFileBioDestroy(BIO* b) {
  if (b == nullptr) return 0;
  CloseFile(b);
  return 1;
}

// --- "SysSocket"

enum class SocketOutcome { Retry, EndOfData, Error };

// What a failed socket call means for the library.
SocketOutcome OutcomeOf(RTS_RESULT result) {
  switch (result) {
    case 0:
    case 517:
    case ERR_SOCK_WOULDBLOCK:
    case ERR_SOCK_TIMEDOUT:
    case ERR_SOCK_ISCONNECTED:
    case ERR_SOCK_NOTCONNECTED:
    case ERR_SOCK_MSGSIZE:
      return SocketOutcome::Retry;
    case 513:
    case ERR_SOCK_NOTSOCKET:
    case 515:
    case ERR_SOCK_PROTONOSUPPORT:
    case ERR_SOCK_ADDRINUSE:
    case ERR_SOCK_ADDRNOTAVAILABLE:
    case ERR_SOCK_CONNREFUSED:
    case 523:
    case ERR_SOCK_HOSTUNREACHABLE:
    case ERR_SOCK_SHUTDOWN:
    case ERR_SOCK_CLOSED:
      return SocketOutcome::EndOfData;
    default:
      return SocketOutcome::Error;
  }
}

RTS_HANDLE SocketOf(BIO* b) { return static_cast<RTS_HANDLE>(BIO_get_data(b)); }

// Shortened to an unsigned for log output only; the value is not usable as a handle where pointers
// are wider.
unsigned HandleWord(RTS_HANDLE h) { return static_cast<unsigned>(reinterpret_cast<RTS_UINTPTR>(h)); }

// Shared path of socket read and write; the caller supplies the actual transfer as call. Retry
// gives -1 with the flag for the matching direction, end of data gives 0, and an error gives -1
// with no flag, which is how the library tells it from a wait.
template <typename Call>
int SocketTransfer(BIO* b, int n, bool bWrite, Call call) {
  BIO_clear_retry_flags(b);
  RTS_RESULT result = ERR_OK;
  const RTS_I32 done = call(SocketOf(b), n, &result);
  // Success with no bytes moved is not returned as 0, which would read as end of data. It falls
  // through with result 0 and becomes a retry.
  if (result == ERR_OK && done > 0) return done;
  switch (OutcomeOf(result)) {
    case SocketOutcome::Retry:
      if (bWrite) BIO_set_retry_write(b);
      else BIO_set_retry_read(b);
      return -1;
    case SocketOutcome::EndOfData:
      return 0;
    default:
      return -1;
  }
}

int SysSocketBioRead(BIO* b, char* pOut, int n) {
  if (pOut == nullptr || n < 1) return 0;
  return SocketTransfer(b, n, false, [pOut](RTS_HANDLE h, int size, RTS_RESULT* pResult) {
    return SysSockRecv(h, pOut, size, 0, pResult);
  });
}

int SysSocketBioWrite(BIO* b, const char* pData, int n) {
  if (pData == nullptr || n < 1) return 0;
  return SocketTransfer(b, n, true, [pData](RTS_HANDLE h, int size, RTS_RESULT* pResult) {
    return SysSockSend(h, pData, size, 0, pResult);
  });
}

long SysSocketBioCtrl(BIO* b, int cmd, long num, void*) { return CloseFlagCtrl(b, cmd, num); }

int SysSocketBioCreate(BIO* b) {
  BIO_set_data(b, nullptr);
  BIO_set_init(b, 0);
  return 1;
}

int SysSocketBioDestroy(BIO* b) {
  if (b == nullptr) return 0;
  // The init flag is tested too, so a BIO freed before a socket was attached closes nothing.
  if (BIO_get_shutdown(b) && BIO_get_init(b)) {
    RTS_HANDLE hSocket = SocketOf(b);
    OpenSSLLog(LOG_DEBUG, ERR_OK, "Closed Socket BIO using handle '0%x'", HandleWord(hSocket));
    SysSockClose(hSocket);
  }
  BIO_set_data(b, nullptr);
  BIO_set_init(b, 0);
  return 1;
}

// Builds one method table, or returns null when no index or memory is available. Handlers for puts
// and gets are optional. The type number is the fresh index combined with the source/sink bit, and
// piType receives it only after the table exists.
BIO_METHOD* NewMethod(const char* pszName, int (*pfWrite)(BIO*, const char*, int), int (*pfRead)(BIO*, char*, int),
                      int (*pfPuts)(BIO*, const char*), int (*pfGets)(BIO*, char*, int),
                      long (*pfCtrl)(BIO*, int, long, void*), int (*pfCreate)(BIO*), int (*pfDestroy)(BIO*),
                      int* piType = nullptr) {
  const int index = BIO_get_new_index();
  BIO_METHOD* method = index > 0 ? BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, pszName) : nullptr;
  if (method == nullptr) return nullptr;
  if (piType) *piType = index | BIO_TYPE_SOURCE_SINK;
  BIO_meth_set_write(method, pfWrite);
  BIO_meth_set_read(method, pfRead);
  if (pfPuts) BIO_meth_set_puts(method, pfPuts);
  if (pfGets) BIO_meth_set_gets(method, pfGets);
  BIO_meth_set_ctrl(method, pfCtrl);
  BIO_meth_set_create(method, pfCreate);
  BIO_meth_set_destroy(method, pfDestroy);
  return method;
}

}  // namespace

// May be called again: existing tables are kept and only missing ones are created, so a call after
// a partial failure completes the set. Tables that were created stay in place when ERR_NO_MEMORY
// is returned, until OpenSSLFreeBioMethods releases them.
RTS_RESULT OpenSSLCreateBioMethods() {
  if (s_byteStringMethod == nullptr)
    s_byteStringMethod =
        NewMethod(OPENSSL_BIO_NAME_BYTESTRING, ByteStringWrite, ByteStringRead, ByteStringPuts, ByteStringGets,
                  ByteStringCtrl, ByteStringCreate, ByteStringDestroy, &s_byteStringType);
  if (s_sysFileMethod == nullptr)
    s_sysFileMethod = NewMethod(OPENSSL_BIO_NAME_SYSFILE, SysFileBioWrite, SysFileBioRead, SysFileBioPuts,
                                SysFileBioGets, SysFileBioCtrl, SysFileBioCreate, SysFileBioDestroy);
  if (s_sysSocketMethod == nullptr)
    s_sysSocketMethod = NewMethod(OPENSSL_BIO_NAME_SYSSOCKET, SysSocketBioWrite, SysSocketBioRead, nullptr, nullptr,
                                  SysSocketBioCtrl, SysSocketBioCreate, SysSocketBioDestroy);
  return s_byteStringMethod && s_sysFileMethod && s_sysSocketMethod ? ERR_OK : ERR_NO_MEMORY;
}

// BIOs keep a pointer to their table, so they must all be freed before this runs. BIO_meth_free
// accepts null, which covers tables that were never created, and resetting the pointers allows a
// later create.
void OpenSSLFreeBioMethods() {
  for (BIO_METHOD** method : {&s_byteStringMethod, &s_sysFileMethod, &s_sysSocketMethod}) {
    BIO_meth_free(*method);
    *method = nullptr;
  }
}

const BIO_METHOD* OpenSSLBioMethodByteString() { return s_byteStringMethod; }
const BIO_METHOD* OpenSSLBioMethodSysFile() { return s_sysFileMethod; }
const BIO_METHOD* OpenSSLBioMethodSysSocket() { return s_sysSocketMethod; }

// Takes a runtime access mode directly, unlike the set-file-name command, which translates library
// flags. The returned BIO owns the handle and closes it when freed.
BIO* BIO_new_sysfile(const char* pszPath, RTS_UI32 ulFileMode) {
  if (pszPath == nullptr) {
    OpenSSLLog(LOG_DEBUG, ERR_PARAMETER, "BIO_new_sysfile: Invalid filename = %s", "(null)");
    return nullptr;
  }
  RTS_RESULT result = ERR_OK;
  RTS_HANDLE hFile = SysFileOpen(pszPath, ulFileMode, &result);
  if (!IsFile(hFile)) {
    OpenSSLLog(LOG_DEBUG, result, "BIO_new_sysfile: Failed to open file = %s", pszPath);
    return nullptr;
  }
  BIO* bio = s_sysFileMethod ? BIO_new(s_sysFileMethod) : nullptr;
  if (bio == nullptr) {
    OpenSSLLog(LOG_DEBUG, ERR_NO_MEMORY, "BIO_new_sysfile: Failed to allocate new bio. file = %s", pszPath);
    // No BIO has taken over the handle yet, so it must be closed here or it would leak.
    SysFileClose(hFile);
    return nullptr;
  }
  BIO_set_data(bio, hFile);
  BIO_set_shutdown(bio, BIO_CLOSE);
  BIO_set_init(bio, 1);
  return bio;
}

// Ownership of the socket passes to the BIO only on success; on null the caller still has to close
// it.
BIO* OpenSSLBioNewSysSocket(RTS_HANDLE hSocket) {
  BIO* bio = s_sysSocketMethod ? BIO_new(s_sysSocketMethod) : nullptr;
  if (bio == nullptr) return nullptr;
  OpenSSLLog(LOG_DEBUG, ERR_OK, "Create Socket BIO using handle '0%x'", HandleWord(hSocket));
  BIO_set_data(bio, hSocket);
  BIO_set_shutdown(bio, BIO_CLOSE);
  BIO_set_init(bio, 1);
  return bio;
}

// The BIO borrows both strings, so they and their buffers must outlive it. Either may be null,
// which makes that direction return without transferring data. The send string is restarted at
// length 0, and passing one with a null data pointer turns writes into a size count.
BIO* OpenSSLBioNewByteString(RtsByteString* pReceive, RtsByteString* pSend, RTS_UI32 bRetryWhenEmpty) {
  BIO* bio = s_byteStringMethod ? BIO_new(s_byteStringMethod) : nullptr;
  if (bio == nullptr) return nullptr;
  OPENSSL_BYTESTRING_BIO* s = StateOf(bio);
  s->pReceive = pReceive;
  s->pReadCursor = pReceive ? pReceive->pByData : nullptr;
  s->pSend = pSend;
  if (pSend != nullptr) pSend->ulLength = 0;
  s->pWriteCursor = pSend ? pSend->pByData : nullptr;
  s->bRetryWhenEmpty = bRetryWhenEmpty;
  return bio;
}

OPENSSL_BYTESTRING_BIO* OpenSSLBioByteStringState(BIO* pBio) {
  // The type is compared because other BIOs keep something else in their data pointer, such as a
  // file or socket handle, which must not be read as this state. The type number survives
  // OpenSSLFreeBioMethods, hence the extra test of the method pointer.
  return pBio && s_byteStringMethod && BIO_method_type(pBio) == s_byteStringType ? StateOf(pBio) : nullptr;
}
