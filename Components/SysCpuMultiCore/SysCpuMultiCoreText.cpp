// The core-set text of the settings, on its own so that it can be fuzzed:
//   text  := "{" [ item { "," item } ] "}"
//   item  := value [ ".." value ]          (a range, inclusive)
//   value := atom [ "-" atom ]             (a difference)
//   atom  := decimal number | "MAXCOREID"  (number of cores - 1)
// Spaces, tabs, line feeds, vertical tabs, form feeds and carriage returns
// are ignored everywhere.
#include <string.h>

#include "SysCpuMultiCore.h"

namespace {

constexpr const char kMaxCoreId[] = "MAXCOREID";

class CoreSetParser {
 public:
  CoreSetParser(const char* text, RTS_UI32 cores) : p_(text), cores_(cores) {}

  RTS_RESULT parse(RTS_UI32* words, RTS_UI32 wordCount) {
    if (!expect('{')) return ERR_PARAMETER;
    if (peek() == '}') {
      p_++;
      return atEnd() ? ERR_OK : ERR_PARAMETER;
    }
    for (;;) {
      RTS_UI64 first, last;
      if (!value(&first)) return ERR_PARAMETER;
      last = first;
      if (peek() == '.') {
        if (!expect('.') || !expect('.') || !value(&last) || last < first) return ERR_PARAMETER;
      }
      for (RTS_UI64 core = first; core <= last; core++) {
        // A core the device does not have cannot be set.
        if (core >= cores_ || core / 32 >= wordCount) return ERR_PARAMETER;
        words[core / 32] |= 1u << (core % 32);
      }
      const char c = peek();
      p_++;
      if (c == '}') return atEnd() ? ERR_OK : ERR_PARAMETER;
      if (c != ',') return ERR_PARAMETER;
    }
  }

 private:
  static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

  char peek() {
    while (isBlank(*p_)) p_++;
    return *p_;
  }

  bool expect(char c) {
    if (peek() != c) return false;
    p_++;
    return true;
  }

  bool atEnd() { return peek() == 0; }

  // A number is kept below 2^32, so every later step stays in 64 bits.
  bool atom(RTS_UI64* out) {
    const char c = peek();
    if (c >= '0' && c <= '9') {
      RTS_UI64 n = 0;
      while (*p_ >= '0' && *p_ <= '9') {
        n = n * 10 + static_cast<RTS_UI64>(*p_ - '0');
        if (n > 0xFFFFFFFFu) return false;
        p_++;
      }
      *out = n;
      return true;
    }
    if (strncmp(p_, kMaxCoreId, sizeof kMaxCoreId - 1) == 0) {
      p_ += sizeof kMaxCoreId - 1;
      *out = cores_ - 1;
      return true;
    }
    return false;
  }

  bool value(RTS_UI64* out) {
    if (!atom(out)) return false;
    if (peek() != '-') return true;
    p_++;
    RTS_UI64 subtrahend;
    if (!atom(&subtrahend) || subtrahend > *out) return false;
    *out -= subtrahend;
    return true;
  }

  const char* p_;
  RTS_UI32 cores_;
};

}  // namespace

extern "C" RTS_RESULT SysMCParseCoreSetText(const char* pszText, RTS_UI32 ulNumOfCores, RTS_UI32* pulWords,
                                            RTS_UI32 ulWords) {
  if (!pszText || !pulWords || ulNumOfCores == 0) return ERR_PARAMETER;
  memset(pulWords, 0, ulWords * sizeof(RTS_UI32));
  return CoreSetParser(pszText, ulNumOfCores).parse(pulWords, ulWords);
}
