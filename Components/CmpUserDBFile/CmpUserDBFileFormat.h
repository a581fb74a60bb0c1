// The text of the user-management files, shared by the three database
// providers: a byte source over a file or memory, the line reader of the
// user and group files, the unit reader of the older user file and of the
// rights file with its attributes, the field conversions, the names the
// files can carry, and the preparation of an older file.
#pragma once

#include "CM.h"

#ifdef __cplusplus
#include <string>
#include <string_view>
#include <vector>

// Bytes the line reader looks at for one line: a line with its CR LF must
// fit in them.
#define USERDB_LINE_READ_SIZE 512u
// Characters a unit of the older user file fills its buffer with (the
// buffer's size without the terminator).
#define USERDB_UNIT_CAPACITY 254u
// Room for a user or group name with its terminator.
#define USERDB_NAME_SIZE 60u

// The bytes of a file of the runtime (an open handle, read in blocks) or of
// memory, read front to back.
class UserDBSource {
 public:
  explicit UserDBSource(RTS_HANDLE hFile) : hFile_(hFile) {}
  UserDBSource(const void* pData, size_t size) : memory_(static_cast<const RTS_UI8*>(pData)), size_(size) {}
  UserDBSource(const UserDBSource&) = delete;
  UserDBSource& operator=(const UserDBSource&) = delete;
  ~UserDBSource();

  // The byte at that distance from the current position (below
  // USERDB_LINE_READ_SIZE + 2), -1 beyond the end or after a read failure.
  int At(size_t offset);
  void Skip(size_t count);
  bool Failed() const { return failed_; }

 private:
  bool Fill(size_t need);

  RTS_HANDLE hFile_ = RTS_INVALID_HANDLE;
  const RTS_UI8* memory_ = nullptr;
  size_t size_ = 0, position_ = 0;  // memory: its size and the position
  RTS_UI8 buffer_[2 * USERDB_LINE_READ_SIZE + 16];
  size_t begin_ = 0, end_ = 0;  // file: the buffered bytes
  bool eof_ = false, failed_ = false;
};

// The next line: the text up to the first CR LF within USERDB_LINE_READ_SIZE
// bytes, the position behind the CR LF; without one, the rest of the file
// when the end lies within those bytes. ERR_OK; ERR_BUFFERSIZE for a line
// that does not fit, skipped up to and behind the next CR LF (*pLine empty);
// ERR_NO_MORE_ENTRIES at the end; ERR_FAILED when reading fails. *pbEnd tells
// whether the end of the file has been reached after the line.
RTS_RESULT UserDBReadLine(UserDBSource& source, std::string* pLine, bool* pbEnd);

// The next unit of the older user file's reader, one byte at a time: a unit
// ends at ',', at CR or LF (a CR consumes the byte after it) or at the end
// of the file, where the byte just read is dropped; '#' or ';' start a
// comment that runs to the end of its line and is dropped. Inside a value in
// double quotes ',', '#' and ';' are ordinary characters, so that a quoted
// name or password is never cut. ERR_OK with the unit (which may be empty,
// a comment line); ERR_NO_MORE_ENTRIES at the end of the file or a read
// failure before any byte of a unit, and for a unit that ends at a line end
// without any byte before it (an empty line): reading ends there;
// ERR_BUFFERSIZE for a unit longer than ulCapacity characters: reading ends.
RTS_RESULT UserDBReadUnit(UserDBSource& source, RTS_UI32 ulCapacity, std::string* pUnit);

// Whether the unit holds the text outside values in double quotes ("<user",
// "<group", "<object").
bool UserDBUnitHas(std::string_view unit, std::string_view text);
// The value of an attribute of the unit: its name followed by '=', outside
// values in double quotes and not as the end of a longer word ("rights" is
// not found in "deniedrights", nor in the value of a name). A value that
// begins with a double quote runs to the next one, any other to the next
// blank or, failing that, to "/>" or the end of the unit. False when the
// unit has no such attribute.
bool UserDBUnitAttribute(std::string_view unit, std::string_view name, std::string* pValue);

// The fields of a line split at ','; empty fields are kept.
std::vector<std::string_view> UserDBSplitFields(std::string_view line);

// "0x%08x": "0x" and one to eight hexadecimal digits (further text is not
// read). False for anything else.
bool UserDBReadHexWord(std::string_view text, RTS_UI32* pulValue);
// "%i": an optional sign and a decimal, 0x hexadecimal or 0 octal number;
// text after it is not read. False without a digit.
bool UserDBReadInteger(std::string_view text, RTS_UI32* pulValue);
// A hexadecimal number without "0x" prefix requirement (a leading "0x" is
// allowed) as the older files write it; digits up to the first other
// character. False without a digit.
bool UserDBReadHexNumber(std::string_view text, RTS_UI32* pulValue);
// Hexadecimal digit pairs into at most ulSize bytes: the number of bytes, 0
// for text that is empty, of odd length, not hexadecimal or longer than
// twice the size.
RTS_UI32 UserDBReadHexBytes(std::string_view text, RTS_UI8* pbyBytes, RTS_UI32 ulSize);

// Whether the files can carry the name: not empty, no ',', no '"' and no
// control character (CR and LF among them), which would split or forge
// lines, fields or attributes.
bool UserDBIsStorableName(const char* pszName);
// The name for a message: control characters shown as '?'.
std::string UserDBPrintableName(std::string_view name);
// A name cut to USERDB_NAME_SIZE - 1 characters; *pbCut tells whether it was.
std::string UserDBCutName(std::string_view name, bool* pbCut);

// Text of a formatted line appended to a file's text.
void UserDBAppendf(std::string* pText, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
// The standard CRC-32 of the texts of the lines in order, each without its
// line end.
RTS_UI32 UserDBLinesCrc(const std::vector<std::string>& lines);
// The text of a database file: the lines, each ended by CR LF, then the
// checksum line (USERDB_CHECKSUM_FORMAT) over them.
std::string UserDBFileText(const std::vector<std::string>& lines);
// The file opened for reading; RTS_INVALID_HANDLE when it cannot be.
RTS_HANDLE UserDBOpenForReading(const char* pszFile);

// Overwrites secret bytes so that the compiler keeps the stores.
void UserDBClearSecret(void* pData, size_t size);

// Reads the whole file into *pText: ERR_OK; ERR_NO_OBJECT when it cannot
// be opened; ERR_FAILED when reading fails.
RTS_RESULT UserDBReadWholeFile(const char* pszFile, std::string* pText);
// When the file is missing or empty and the same name without its leading
// dot has content, that file is renamed to it (the older controllers'
// names).
void UserDBAdoptUndottedFile(const char* pszDottedFile);
// Makes an existing file readable and writable by the runtime alone.
void UserDBMakePrivate(const char* pszFile);
#endif
