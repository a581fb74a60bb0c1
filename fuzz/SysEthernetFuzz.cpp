// Fuzz target of the online Ethernet service's request entry: any bytes as
// the content of a request of service group SG_ETHERNET, handed to the
// service dispatcher of a running runtime with a reply buffer of a size the
// input chooses.
//
// Input: byte 0 chooses the reply buffer (40 + 24 x byte bytes, so that
// buffers without room for one adapter and with room for all of them both
// occur), byte 1 the service (even: the network adapters, odd: the raw
// adapters, 0xFF a service id the group does not know), the rest is the
// request content, which lies in a buffer of exactly its size. The target
// checks what the service promises: the reply lies inside its buffer and is
// either the dispatcher's error tag or, for the network adapters, records of
// their full size, at most one index to go on from and the status last, and
// for the raw adapters (none on this device) nothing.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "CM.h"
#include "CmpBinTagUtil.h"
#include "CmpSrv.h"
#include "FuzzDevice.h"
#include "SysEthernet.h"

namespace {

constexpr RTS_UI32 kTagStatus = 1;
constexpr RTS_UI32 kTagAdapter = 0x11;
constexpr RTS_UI32 kTagAdapterIndex = 0x12;

// The next top-level tag: its id and content, false at the end.
bool NextTag(BTAG_READER* reader, RTS_UI32* id, RTS_UI32* size) {
  RTS_I32 status = 0;
  FUZZ_CHECK(BTagReaderMoveNext(reader, &status) == ERR_OK);
  if (status == BTAG_STATUS_END_OF_DATA) return false;
  FUZZ_CHECK(status == BTAG_STATUS_TAG);
  FUZZ_CHECK(BTagReaderGetTagId(reader, id) == ERR_OK);
  RTS_UI32 isData = 0;
  FUZZ_CHECK(BTagReaderIsDataTag(reader, &isData) == ERR_OK && isData);
  RTS_UI8* content = nullptr;
  FUZZ_CHECK(BTagReaderGetContent(reader, &content, size) == ERR_OK);
  FUZZ_CHECK(BTagReaderMoveNext(reader, &status) == ERR_OK && status == BTAG_STATUS_END_OF_TAG);
  return true;
}

void CheckReply(RTS_UI16 service, RTS_UI8* content, RTS_UI32 size) {
  BTAG_READER reader;
  FUZZ_CHECK(BTagReaderInit(&reader, content, size) == ERR_OK);
  RTS_UI32 id = 0, tagSize = 0;
  if (service == SYSETH_SRV_RAW_ADAPTERS) {
    if (size == 0) return;
    FUZZ_CHECK(NextTag(&reader, &id, &tagSize) && id == SRV_TAG_ERROR);
    return;
  }
  FUZZ_CHECK(NextTag(&reader, &id, &tagSize));
  if (id == SRV_TAG_ERROR) return;
  bool goOn = false;
  for (;;) {
    if (id == kTagStatus) break;
    FUZZ_CHECK(!goOn);
    if (id == kTagAdapterIndex) {
      FUZZ_CHECK(tagSize >= 4);
      goOn = true;
    } else {
      FUZZ_CHECK(id == kTagAdapter && tagSize == SYSETH_ADAPTER_RECORD_SIZE);
    }
    FUZZ_CHECK(NextTag(&reader, &id, &tagSize));
  }
  FUZZ_CHECK(tagSize >= 2);
  FUZZ_CHECK(!NextTag(&reader, &id, &tagSize));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 65536) return 0;
  FuzzRuntimeStart("[Test]\n");
  const RTS_UI32 replySize = 40u + 24u * data[0];
  const RTS_UI16 service = data[1] == 0xFF ? 0x75
                           : data[1] & 1u  ? SYSETH_SRV_RAW_ADAPTERS
                                           : SYSETH_SRV_NETWORK_ADAPTERS;
  const RTS_UI32 contentSize = static_cast<RTS_UI32>(size - 2);

  FuzzBuffer reply(replySize);
  const RTS_UI32 answerSize = FuzzServiceCall(SG_ETHERNET, service, data + 2, contentSize, replySize, &reply);
  if (service == 0x75) {
    BTAG_READER reader;
    FUZZ_CHECK(BTagReaderInit(&reader, reply.data, answerSize) == ERR_OK);
    RTS_UI32 id = 0, tagSize = 0;
    FUZZ_CHECK(NextTag(&reader, &id, &tagSize) && id == SRV_TAG_ERROR);
    return 0;
  }
  CheckReply(service, reply.data, answerSize);
  return 0;
}
