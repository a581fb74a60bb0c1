// Fuzz target of the PLC shell's request entry: any bytes as the content of a
// shell request, handed to the service dispatcher of a running runtime with a
// reply buffer of a size the input chooses.
//
// Input: byte 0 chooses the reply buffer (60 + 16 x byte bytes, so that
// buffers without room for a page and answers of many pages both occur),
// byte 1 is the service id, the rest is the request content. The request
// lies in a buffer of exactly its size. The target checks what the shell
// promises: the reply lies inside its buffer and is either the dispatcher's
// error tag or one page tag holding one terminated text of at most the page
// size.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "CM.h"
#include "CmpBinTagUtil.h"
#include "CmpPlcShell.h"
#include "CmpSrv.h"
#include "FuzzDevice.h"

namespace {

// Checks one page reply: parent PLCSHELL_TAG_MORE_PAGES or
// PLCSHELL_TAG_LAST_PAGE holding exactly PLCSHELL_TAG_TEXT with a text
// terminated inside its content.
void CheckPage(RTS_UI8* content, RTS_UI32 size, RTS_UI32 replySize) {
  BTAG_READER reader;
  FUZZ_CHECK(BTagReaderInit(&reader, content, size) == ERR_OK);
  RTS_I32 status = 0;
  FUZZ_CHECK(BTagReaderMoveNext(&reader, &status) == ERR_OK && status == BTAG_STATUS_TAG);
  RTS_UI32 id = 0;
  FUZZ_CHECK(BTagReaderGetTagId(&reader, &id) == ERR_OK);
  if (id == SRV_TAG_ERROR) return;
  FUZZ_CHECK(id == PLCSHELL_TAG_MORE_PAGES || id == PLCSHELL_TAG_LAST_PAGE);
  FUZZ_CHECK(BTagReaderMoveNext(&reader, &status) == ERR_OK && status == BTAG_STATUS_TAG);
  FUZZ_CHECK(BTagReaderGetTagId(&reader, &id) == ERR_OK && id == PLCSHELL_TAG_TEXT);
  RTS_UI8* text = nullptr;
  RTS_UI32 textSize = 0;
  FUZZ_CHECK(BTagReaderGetContent(&reader, &text, &textSize) == ERR_OK);
  const size_t length = strnlen(reinterpret_cast<char*>(text), textSize);
  FUZZ_CHECK(length < textSize);
  FUZZ_CHECK(length < replySize);
  for (int left = 0; left < 2; left++)  // the text tag, then the page tag
    FUZZ_CHECK(BTagReaderMoveNext(&reader, &status) == ERR_OK && status == BTAG_STATUS_END_OF_TAG);
  FUZZ_CHECK(BTagReaderMoveNext(&reader, &status) == ERR_OK && status == BTAG_STATUS_END_OF_DATA);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 65536) return 0;
  FuzzRuntimeStart("[Test]\n");
  const RTS_UI32 replySize = 60u + 16u * data[0];
  const RTS_UI32 contentSize = static_cast<RTS_UI32>(size - 2);

  FuzzBuffer reply(replySize);
  const RTS_UI32 answerSize = FuzzServiceCall(SG_SHELL, data[1], data + 2, contentSize, replySize, &reply);
  CheckPage(reply.data, answerSize, replySize);
  return 0;
}
