// Test driver for the end-to-end test of the MD5 digest: prints the digest of
// every file named on the command line, one "<digest> <result>" line each,
// for comparison with an independent implementation.
#include <stdio.h>

#include <vector>

#include "CmpCryptMD5.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    FILE* f = fopen(argv[i], "rb");
    if (f == nullptr) return 2;
    std::vector<RTS_UI8> data;
    RTS_UI8 chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) data.insert(data.end(), chunk, chunk + n);
    fclose(f);
    char text[MD5_HEX_STRING_SIZE];
    const RTS_RESULT result = CryptMD5ToHexString(data.data(), static_cast<RTS_UI32>(data.size()), text, sizeof(text));
    printf("%s %u\n", text, static_cast<unsigned>(result));
  }
  return 0;
}
