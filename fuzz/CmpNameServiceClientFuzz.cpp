// Fuzz target of the name service client's answer checks and of the
// records it makes of an answer: any bytes as the payload of a
// name-service answer from a sender address of any length, for one of three
// open resolve-all requests, one per callback form.
//
// Input: byte 0 bits 0-1 choose the request (form 1, 2 or 3; 3 is form 3
// too), bit 2 writes that request's id into the answer's bytes 4 to 7 (else
// the id stays as the input has it); byte 1 low nibble: the sender's words,
// taken from the bytes that follow; the rest is the answer, in a heap block
// of exactly its size.
//
// The target checks what the client promises: one call for a well-formed
// answer only, for the request the answer names (none for another id),
// with the sender's address, the answer's version (0x201 read as 0x102,
// 0x301 as 0x103) and a record whose parts (parent words, names with their
// terminators, serial number and vendor data) lie within
// NSCLIENT_MAX_RECORD_SIZE, every text ending with its terminator at its
// length.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "CmpChecksum.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpNameServiceClient.h"
#include "CmpNameServiceServer.h"
#include "CmpRouter.h"
#include "CmpSettings.h"
#include "FuzzDevice.h"
#include "NameServiceTestNet.h"

namespace {

RTS_UI32 g_ids[3] = {};
int g_calls = 0;
int g_form = 0;  // of the request the answer's id names, 0 for none
RTS_UI16 g_version = 0;
RouterBytes g_sender;

void* User(int form) { return reinterpret_cast<void*>(static_cast<RTS_UINTPTR>(form)); }

// The record's texts: each ends with its terminator at its length, and all
// of it lies within the record buffer.
struct RecordCheck {
  const RTS_UI8* p;
  size_t at;
  void Skip(size_t bytes) {
    at += bytes;
    FUZZ_CHECK(at <= NSCLIENT_MAX_RECORD_SIZE);
  }
  void Text(size_t length) {
    Skip(2 * length + 2);
    FUZZ_CHECK(p[at - 1] == 0 && p[at - 2] == 0);
  }
};

void Common(int form, RTS_RESULT result, const NODEADDRESS& address, const void* pInfo, RTS_UI16 version, void* user,
            RTS_UI32 last) {
  g_calls++;
  FUZZ_CHECK(result == ERR_OK && pInfo != nullptr && last == 0);
  FUZZ_CHECK(g_form != 0 && user == User(g_form) && form == g_form);
  FUZZ_CHECK(version == NS_VERSION_101 || version == NS_VERSION_102 || version == NS_VERSION_103 ||
             version == NS_VERSION_400);
  FUZZ_CHECK(version == (g_version == NS_VERSION_ALIAS_102   ? NS_VERSION_102
                         : g_version == NS_VERSION_ALIAS_103 ? NS_VERSION_103
                                                             : g_version));
  FUZZ_CHECK(address.nLength == g_sender.size() / 2 && memcmp(address.address, g_sender.data(), g_sender.size()) == 0);
}

void OnForm1(RTS_RESULT r, NODEADDRESS a, const NSNODEINFO* p, RTS_UI16 v, void* u, RTS_UI32 last) {
  Common(1, r, a, p, v, u, last);
  FUZZ_CHECK(p->usParentAddressLength <= MAX_NODEADDR_LEN && p->byRelativeLength == 0);
  RecordCheck c{reinterpret_cast<const RTS_UI8*>(p), NSNODEINFO_FIXED_SIZE};
  c.Skip(2u * p->usParentAddressLength);
  c.Text(p->usNodeNameLength);
  c.Text(p->usDeviceNameLength);
}

void Form2Parts(const NSNODEINFO2& info, RecordCheck* c) {
  FUZZ_CHECK(info.usParentAddressLength <= MAX_NODEADDR_LEN);
  c->Skip(2u * info.usParentAddressLength);
  c->Text(info.usNodeNameLength);
  c->Text(info.usDeviceNameLength);
  c->Text(info.usVendorNameLength);
}

void OnForm2(RTS_RESULT r, NODEADDRESS a, const NSNODEINFO2* p, RTS_UI16 v, void* u, RTS_UI32 last) {
  Common(2, r, a, p, v, u, last);
  RecordCheck c{reinterpret_cast<const RTS_UI8*>(p), NSNODEINFO2_FIXED_SIZE};
  Form2Parts(*p, &c);
}

void OnForm3(RTS_RESULT r, NODEADDRESS a, const NSNODEINFO3* p, RTS_UI16 v, RTS_UI8, void* u, RTS_UI32 last) {
  Common(3, r, a, p, v, u, last);
  RecordCheck c{reinterpret_cast<const RTS_UI8*>(p), NSNODEINFO3_FIXED_SIZE};
  Form2Parts(p->info, &c);
  c.Skip(p->bySerialNumberLength + 1u);
  FUZZ_CHECK(c.p[c.at - 1] == 0);
  c.Skip(p->byVendorDataLength);
  FUZZ_CHECK(p->byReserved1 == 0 && p->ulReserved2 == 0 && p->ulReserved3 == 0);
}

bool Start() {
  FuzzDeviceDir();
  FuzzDeviceWrite("NAND/.private/ValdrinControl.cfg", "[CmpNameServiceClient]\nScanTimeSeconds=100\n");
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  static const std::vector<CMP_STATIC_ENTRY> table = {
      CMP_ROW(CmpMemPool), CMP_ROW(CmpSettings),          CMP_ROW(CmpLog), CMP_ROW(CmpChecksum), CMP_ROW(CmpEventMgr),
      CMP_ROW(CmpRouter),  CMP_ROW(CmpNameServiceClient), {"", nullptr, 0}};
  if (CMInit3("/NAND/.private/ValdrinControl.cfg", table.data(), 0, nullptr, nullptr) != ERR_OK) return false;
  if (NsTestNet().Register() != ERR_OK) return false;
  // No communication cycle runs: the requests stay open.
  const RTS_RESULT results[3] = {NSResolveAllForm1(0, User(1), OnForm1), NSResolveAllForm2(0, User(2), OnForm2),
                                 NSResolveAllForm3(0, User(3), OnForm3)};
  const std::vector<NsSent> sent = NsTestNet().Take();
  if (sent.size() != 3) return false;
  for (int i = 0; i < 3; i++) {
    if (results[i] != ERR_OK) return false;
    g_ids[i] = NSReadU32(sent[i].payload.data() + NS_OFS_REQUEST_ID);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = Start();
  FUZZ_CHECK(started);
  if (size < 2) return 0;
  const int request = (data[0] & 3) == 3 ? 2 : data[0] & 3;
  const size_t words = data[1] & 0x0F;
  if (size < 2 + 2 * words) return 0;
  g_sender.assign(data + 2, data + 2 + 2 * words);
  const size_t length = size - 2 - 2 * words;
  std::unique_ptr<RTS_UI8[]> answer(new RTS_UI8[length ? length : 1]);
  if (length) memcpy(answer.get(), data + 2 + 2 * words, length);
  if ((data[0] & 4) && length >= NS_HEADER_SIZE) NSWriteU32(answer.get() + NS_OFS_REQUEST_ID, g_ids[request]);
  g_form = 0;
  for (int i = 0; i < 3 && length >= NS_HEADER_SIZE; i++)
    if (NSReadU32(answer.get() + NS_OFS_REQUEST_ID) == g_ids[i]) g_form = i + 1;
  g_version = length >= NS_HEADER_SIZE ? NSReadU16(answer.get() + NS_OFS_VERSION) : 0;
  g_calls = 0;
  const ROUTER_ADDRESS sender = {AT_ABSOLUTE, 0, static_cast<RTS_UI32>(words),
                                 reinterpret_cast<const RTS_UI16*>(g_sender.data())};
  const RTS_RESULT r = NSClientHandleData(nullptr, NsTestNet().Handle(), ROUTER_SERVICE_NAME_ANSWER, 0, sender, {},
                                          answer.get(), static_cast<RTS_UI32>(length), 0);
  FUZZ_CHECK(r == ERR_OK || r == ERR_NET_PACKET_TOO_SHORT || r == ERR_NET_SERVICE_NOT_HANDLED ||
             r == ERR_NET_UNSUPPORTED_VERSION);
  FUZZ_CHECK(g_calls == (r == ERR_OK && g_form != 0 ? 1 : 0));
  return 0;
}
