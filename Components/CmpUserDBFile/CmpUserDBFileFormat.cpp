// The text of the user-management files: readers, field conversions and
// names (see CmpUserDBFileFormat.h).
#include "CmpUserDBFileFormat.h"

#include <stdarg.h>
#include <string.h>

#include "CMUtils.h"
#include "CmpChecksum.h"
#include "CmpUserDBFile.h"
#include "SysFile.h"

namespace {

// Turns the bytes of the user-management files into lines, units, fields and numbers, and builds
// the text that is written back. UserDBSource hides whether the bytes come from an open file or
// from memory; the two readers look ahead with At and move on with Skip. The field functions work
// on views, so the text behind them must stay alive while they are used. In the other direction
// UserDBFileText joins lines and closes them with a checksum that UserDBLinesCrc takes without the
// line ends.
bool IsFile(RTS_HANDLE hFile) { return hFile != nullptr && hFile != RTS_INVALID_HANDLE; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsWordCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Positions of the unit that lie outside values in double quotes.
template <typename Visit>
void ForEachUnquoted(std::string_view unit, Visit visit) {
  // The quote characters themselves are never visited, and a quote without a partner hides the
  // rest of the unit.
  bool quoted = false;
  for (size_t i = 0; i < unit.size(); i++) {
    if (unit[i] == '"') quoted = !quoted;
    else if (!quoted && !visit(i)) return;
  }
}

}  // namespace

// The buffer may still hold passwords read from a file; memory passed in by the caller is not
// touched.
UserDBSource::~UserDBSource() { UserDBClearSecret(buffer_, sizeof buffer_); }

// Moves the unread bytes to the front, then reads until enough are buffered. The buffer has 2 *
// 512 + 16 = 1040 bytes and At never asks for more, so there is room left for every read.
bool UserDBSource::Fill(size_t need) {
  if (end_ - begin_ >= need) return true;
  if (begin_ > 0) {
    memmove(buffer_, buffer_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // A short read is not the end of the file; only a read of 0 bytes is.
  while (end_ < need && !eof_ && !failed_) {
    RTS_RESULT result = ERR_OK;
    const RTS_UI32 n = SysFileRead(hFile_, buffer_ + end_, static_cast<RTS_UI32>(sizeof buffer_ - end_), &result);
    if (result != ERR_OK) failed_ = true;
    else if (n == 0) eof_ = true;
    end_ += n;
  }
  return end_ - begin_ >= need;
}

int UserDBSource::At(size_t offset) {
  // After a failure even bytes already buffered are withheld, so callers have to ask Failed() to
  // tell this -1 from the end.
  if (failed_) return -1;
  if (memory_ != nullptr) return position_ + offset < size_ ? memory_[position_ + offset] : -1;
  if (!IsFile(hFile_) || offset >= sizeof buffer_ || !Fill(offset + 1)) return -1;
  return buffer_[begin_ + offset];
}

void UserDBSource::Skip(size_t count) {
  if (memory_ != nullptr) {
    // Comparing with the bytes left, instead of adding first, keeps a huge count from overflowing
    // the position.
    position_ = count < size_ - position_ ? position_ + count : size_;
    return;
  }
  while (count > 0 && At(0) >= 0) {
    const size_t n = count < end_ - begin_ ? count : end_ - begin_;
    begin_ += n;
    count -= n;
  }
}

RTS_RESULT UserDBReadLine(UserDBSource& source, std::string* pLine, bool* pbEnd) {
  pLine->clear();
  *pbEnd = true;
  if (source.At(0) < 0) return source.Failed() ? ERR_FAILED : ERR_NO_MORE_ENTRIES;
  size_t length = 0;
  bool lineEnd = false;
  while (length < USERDB_LINE_READ_SIZE && source.At(length) >= 0) {
    // Both bytes of the CR LF must lie within the 512, so a line carries at most 510 characters;
    // with 511 the LF would be byte 513 and the line is too long. A lone CR or LF stays part of
    // the text.
    if (source.At(length) == '\r' && length + 1 < USERDB_LINE_READ_SIZE && source.At(length + 1) == '\n') {
      lineEnd = true;
      break;
    }
    length++;
  }
  RTS_RESULT result = ERR_OK;
  // Without a CR LF the rest of the file is still a line if nothing follows it, which is how the
  // checksum line ends.
  if (lineEnd || source.At(length) < 0) {
    for (size_t i = 0; i < length; i++) pLine->push_back(static_cast<char>(source.At(i)));
    source.Skip(lineEnd ? length + 2 : length);
  } else {
    // Too long: everything up to and behind the next CR LF is skipped.
    result = ERR_BUFFERSIZE;
    for (;;) {
      const int c = source.At(0);
      if (c < 0) break;
      source.Skip(1);
      // Only the CR has been consumed here, so in CR CR LF the second CR is examined again and the
      // pair is still found.
      if (c == '\r' && source.At(0) == '\n') {
        source.Skip(1);
        break;
      }
    }
  }
  // A failure while looking ahead makes the whole call fail, even if a line was already copied.
  if (source.Failed()) return ERR_FAILED;
  *pbEnd = source.At(0) < 0;
  return result;
}

RTS_RESULT UserDBReadUnit(UserDBSource& source, RTS_UI32 ulCapacity, std::string* pUnit) {
  pUnit->clear();
  size_t bytes = 0;  // bytes of the unit read so far, comments included
  bool comment = false, quoted = false;
  for (;;) {
    const int c = source.At(0);
    // The look at the next byte decides whether this one is the last. It is dropped before it is
    // counted, so a file ending in "/>" without a line end loses the '>'.
    const bool last = c < 0 || source.At(1) < 0;
    if (c >= 0) source.Skip(1);
    // The end of the file ends the unit; the byte read with it is dropped.
    if (last) return bytes == 0 || source.Failed() ? ERR_NO_MORE_ENTRIES : ERR_OK;
    // Tested before the quote state, so an open quote never runs past its line.
    if (c == '\r' || c == '\n') {
      if (c == '\r') source.Skip(1);
      return bytes == 0 ? ERR_NO_MORE_ENTRIES : ERR_OK;
    }
    // Comment bytes count too: a line with only a comment gives an empty unit and reading goes on,
    // while an empty line ends it.
    bytes++;
    if (comment) continue;
    if (!quoted && c == ',') return ERR_OK;
    if (!quoted && (c == '#' || c == ';')) {
      comment = true;
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (pUnit->size() >= ulCapacity) return ERR_BUFFERSIZE;
    pUnit->push_back(static_cast<char>(c));
  }
}

bool UserDBUnitHas(std::string_view unit, std::string_view text) {
  bool found = false;
  ForEachUnquoted(unit, [&](size_t i) {
    found = unit.substr(i, text.size()) == text;
    return !found;
  });
  return found;
}

bool UserDBUnitAttribute(std::string_view unit, std::string_view name, std::string* pValue) {
  size_t valueAt = std::string_view::npos;
  ForEachUnquoted(unit, [&](size_t i) {
    // For "rights" in "deniedrights=1 rights=2" the first match is refused because 'd' precedes
    // it, and the value is "2".
    if (unit.substr(i, name.size()) == name && i + name.size() < unit.size() && unit[i + name.size()] == '=' &&
        (i == 0 || !IsWordCharacter(unit[i - 1]))) {
      valueAt = i + name.size() + 1;
      return false;
    }
    return true;
  });
  if (valueAt == std::string_view::npos) return false;
  std::string_view value = unit.substr(valueAt);
  if (!value.empty() && value[0] == '"') {
    value.remove_prefix(1);
    value = value.substr(0, value.find('"'));
  } else {
    size_t end = 0;
    while (end < value.size() && !IsBlank(value[end])) end++;
    // Only a value without a blank behind it is cut at "/>": "0/>" gives "0". If that is missing
    // too, npos keeps the whole rest.
    if (end == value.size()) end = value.find("/>");
    value = value.substr(0, end);
  }
  pValue->assign(value);
  return true;
}

// There is at least one field, an empty one for an empty line; "a,,b" gives three. The views point
// into the caller's text.
std::vector<std::string_view> UserDBSplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const size_t comma = line.find(',');
    fields.push_back(line.substr(0, comma));
    if (comma == std::string_view::npos) return fields;
    line.remove_prefix(comma + 1);
  }
}

bool UserDBReadHexWord(std::string_view text, RTS_UI32* pulValue) {
  if (text.substr(0, 2) != "0x") return false;
  text.remove_prefix(2);
  RTS_UI32 value = 0;
  size_t digits = 0;
  // Stopping at eight digits keeps the value within 32 bits; a ninth digit is ignored, not
  // refused.
  while (digits < 8 && digits < text.size() && HexDigit(text[digits]) >= 0)
    value = value << 4 | static_cast<RTS_UI32>(HexDigit(text[digits++]));
  if (digits == 0) return false;
  *pulValue = value;
  return true;
}

// "010" gives 8, "-1" gives 0xFFFFFFFF, and "0x" without a digit behind it gives 0, read as a
// decimal 0 that stops at the 'x'. Larger numbers wrap at 32 bits.
bool UserDBReadInteger(std::string_view text, RTS_UI32* pulValue) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  RTS_UI32 base = 10;
  if (text.substr(i, 2) == "0x" || text.substr(i, 2) == "0X") {
    if (i + 2 < text.size() && HexDigit(text[i + 2]) >= 0) {
      base = 16;
      i += 2;
    }
  } else if (text.substr(i, 1) == "0") {
    base = 8;
  }
  RTS_UI32 value = 0;
  size_t digits = 0;
  for (; i < text.size(); i++, digits++) {
    const int d = HexDigit(text[i]);
    if (d < 0 || static_cast<RTS_UI32>(d) >= base) break;
    value = value * base + static_cast<RTS_UI32>(d);
  }
  if (digits == 0) return false;
  *pulValue = negative ? 0u - value : value;
  return true;
}

bool UserDBReadHexNumber(std::string_view text, RTS_UI32* pulValue) {
  if (text.substr(0, 2) == "0x" || text.substr(0, 2) == "0X") text.remove_prefix(2);
  RTS_UI32 value = 0;
  size_t digits = 0;
  // Digits are not limited here: beyond eight, the leading ones are shifted out.
  while (digits < text.size() && HexDigit(text[digits]) >= 0)
    value = value << 4 | static_cast<RTS_UI32>(HexDigit(text[digits++]));
  if (digits == 0) return false;
  *pulValue = value;
  return true;
}

RTS_UI32 UserDBReadHexBytes(std::string_view text, RTS_UI8* pbyBytes, RTS_UI32 ulSize) {
  if (text.empty() || text.size() > 2 * static_cast<size_t>(ulSize)) return 0;
  // The converter takes a terminated string, which a view into a line is not.
  const std::string terminated(text);
  RTS_UI32 size = ulSize;
  return CMUtlHexToBytes(terminated.c_str(), pbyBytes, &size) == ERR_OK ? size : 0;
}

bool UserDBIsStorableName(const char* pszName) {
  if (pszName == nullptr || pszName[0] == '\0') return false;
  for (const char* p = pszName; *p != '\0'; p++) {
    // Unsigned, so that bytes from 0x80 on, as in UTF-8 names, are not taken for control
    // characters.
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F || c == ',' || c == '"') return false;
  }
  return true;
}

std::string UserDBPrintableName(std::string_view name) {
  std::string shown(name);
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return shown;
}

std::string UserDBCutName(std::string_view name, bool* pbCut) {
  *pbCut = name.size() >= USERDB_NAME_SIZE;
  return std::string(name.substr(0, USERDB_NAME_SIZE - 1));
}

void UserDBAppendf(std::string* pText, const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  // The first vsnprintf, which only measures, uses up its argument list; the second needs a copy
  // of its own.
  va_list again;
  va_copy(again, args);
  const int length = vsnprintf(nullptr, 0, pszFormat, args);
  va_end(args);
  if (length > 0) {
    const size_t at = pText->size();
    // One byte more than the text, for the terminator vsnprintf writes; the second resize takes it
    // off again.
    pText->resize(at + static_cast<size_t>(length) + 1);
    vsnprintf(pText->data() + at, static_cast<size_t>(length) + 1, pszFormat, again);
    pText->resize(at + static_cast<size_t>(length));
  }
  va_end(again);
}

RTS_UI32 UserDBLinesCrc(const std::vector<std::string>& lines) {
  RTS_UI32 crc = CRC32Init();
  for (const std::string& line : lines) crc = CRC32Update2(crc, line.data(), static_cast<RTS_UI32>(line.size()));
  return CRC32Finish2(crc);
}

std::string UserDBFileText(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  UserDBAppendf(&text, USERDB_CHECKSUM_FORMAT, UserDBLinesCrc(lines));
  return text;
}

RTS_HANDLE UserDBOpenForReading(const char* pszFile) {
  RTS_RESULT result = ERR_OK;
  RTS_HANDLE hFile = SysFileOpen(pszFile, AM_READ, &result);
  return hFile == nullptr ? RTS_INVALID_HANDLE : hFile;
}

void UserDBClearSecret(void* pData, size_t size) {
  volatile RTS_UI8* p = static_cast<volatile RTS_UI8*>(pData);
  while (size-- > 0) *p++ = 0;
}

RTS_RESULT UserDBReadWholeFile(const char* pszFile, std::string* pText) {
  pText->clear();
  RTS_RESULT result = ERR_OK;
  RTS_HANDLE hFile = SysFileOpen(pszFile, AM_READ, &result);
  if (!IsFile(hFile)) return ERR_NO_OBJECT;
  char block[1024];
  for (;;) {
    const RTS_UI32 n = SysFileRead(hFile, block, sizeof block, &result);
    if (result != ERR_OK || n == 0) break;
    pText->append(block, n);
  }
  UserDBClearSecret(block, sizeof block);
  SysFileClose(hFile);
  return result == ERR_OK ? ERR_OK : ERR_FAILED;
}

void UserDBAdoptUndottedFile(const char* pszDottedFile) {
  RTS_RESULT result = ERR_OK;
  if (SysFileGetSize(pszDottedFile, &result) > 0 && result == ERR_OK) return;
  // A name without a leading dot is compared with itself, finds no content and changes nothing.
  const char* undotted = pszDottedFile[0] == '.' ? pszDottedFile + 1 : pszDottedFile;
  if (SysFileGetSize(undotted, &result) == 0 || result != ERR_OK) return;
  // An empty file may still hold the name and would be in the way of the rename.
  SysFileDelete(pszDottedFile);
  SysFileRename(undotted, pszDottedFile);
}

void UserDBMakePrivate(const char* pszFile) {
  RTS_RESULT result = ERR_OK;
  // Opened for appending, so the content stays as it is; nothing is written.
  RTS_HANDLE hFile = SysFileOpen(pszFile, AM_APPEND | AM_FLAG_PRIVATE, &result);
  if (IsFile(hFile)) SysFileClose(hFile);
}
