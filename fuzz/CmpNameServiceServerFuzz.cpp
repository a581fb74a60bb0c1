// Fuzz target of the name service server's request entry: any bytes as the
// payload of a name-service request, from a peer of the router's main
// network (a recording block driver, NameServiceTestNet.h), with a device
// identity whose device and vendor name are cut and a vendor-data callback
// that asks for and writes lengths the input chooses.
//
// Input: byte 0 the length the vendor-data callback asks for, byte 1 the
// length it answers after writing that many bytes, byte 2 bit 0: the
// request comes as a broadcast through the router (else it is handed to
// NSServerHandleData directly); the rest is the request, in a heap block of
// exactly its size.
//
// The target checks what the server promises: at most one answer, to the
// sender, of service ROUTER_SERVICE_NAME_ANSWER, at most NS_MAX_ANSWER_SIZE
// bytes, carrying the request's id, that the name service client takes as
// a well-formed answer; none for a request shorter than its header.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "CmpChecksum.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpNameServiceClient.h"
#include "CmpNameServiceServer.h"
#include "CmpRouter.h"
#include "CmpSecureChannel.h"
#include "CmpSecurityManager.h"
#include "CmpSettings.h"
#include "FuzzDevice.h"
#include "NameServiceTestNet.h"
#include "SysTarget.h"

namespace {

RTS_UI8 g_ask = 0, g_answer = 0;

void VendorData(EVENT_POST_PARAM* p) {
  auto* param = static_cast<EVTPARAM_NSServerVendorData*>(p->pParameter);
  if (param->pbyData == nullptr) {
    param->byLength = g_ask;
    return;
  }
  memset(param->pbyData, 0xA5, param->byLength);
  param->byLength = g_answer;
}

bool Start() {
  FuzzDeviceDir();
  FuzzDeviceWrite("NAND/.private/ValdrinControl.cfg",
                  "[SysTarget]\nNodeName=Kessel\nDeviceName=" + std::string(79, 'd') +
                      "\nVendorName=" + std::string(39, 'v') + "\nSerialNumber=FAB 2024-0815\n");
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  static const std::vector<CMP_STATIC_ENTRY> table = {CMP_ROW(CmpMemPool),       CMP_ROW(CmpSettings),
                                                      CMP_ROW(CmpLog),           CMP_ROW(CmpChecksum),
                                                      CMP_ROW(CmpEventMgr),      CMP_ROW(SysTarget),
                                                      CMP_ROW(CmpRouter),        CMP_ROW(CmpSecurityManager),
                                                      CMP_ROW(CmpSecureChannel), CMP_ROW(CmpNameServiceServer),
                                                      {"", nullptr, 0}};
  if (CMInit3("/NAND/.private/ValdrinControl.cfg", table.data(), 0, nullptr, nullptr) != ERR_OK) return false;
  if (NsTestNet().Register() != ERR_OK) return false;
  const RTS_HANDLE hEvent = EventOpen(EVT_NSServerVendorData, CMPID_CmpNameServiceServer, nullptr);
  return hEvent != RTS_INVALID_HANDLE && EventRegisterCallbackFunction(hEvent, VendorData, 0) == ERR_OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = Start();
  FUZZ_CHECK(started);
  if (size < 3) return 0;
  g_ask = data[0];
  g_answer = data[1];
  const bool broadcast = (data[2] & 1) != 0;
  const size_t length = size - 3;
  std::unique_ptr<RTS_UI8[]> request(new RTS_UI8[length ? length : 1]);
  if (length) memcpy(request.get(), data + 3, length);
  NsTestNet().Take();
  if (broadcast) {
    if (length > ROUTER_MAX_PACKET_SIZE - 12) return 0;
    static RTS_UI16 id = 0;
    NsTestNet().Receive(NsPacket({}, kNsPeer, ROUTER_SERVICE_NAME_REQUEST,
                                 RouterBytes(request.get(), request.get() + length), ++id ? id : ++id));
  } else {
    RTS_HANDLE hRouter = nullptr;
    FUZZ_CHECK(RouterGetInstanceByName(nullptr, &hRouter) == ERR_OK);
    const ROUTER_ADDRESS from = {AT_ABSOLUTE, 0, 1, reinterpret_cast<const RTS_UI16*>(kNsPeer.data())};
    NSServerHandleData(hRouter, NsTestNet().Handle(), ROUTER_SERVICE_NAME_REQUEST, 0, from, {}, request.get(),
                       static_cast<RTS_UI32>(length));
  }
  const std::vector<NsSent> sent = NsTestNet().Take();
  FUZZ_CHECK(sent.size() <= 1);
  if (sent.empty()) return 0;
  FUZZ_CHECK(length >= NS_HEADER_SIZE);
  const NsSent& answer = sent[0];
  FUZZ_CHECK(answer.service == ROUTER_SERVICE_NAME_ANSWER && answer.to == kNsPeer && answer.receiver == kNsPeer);
  FUZZ_CHECK(answer.payload.size() >= NS_HEADER_SIZE && answer.payload.size() <= NS_MAX_ANSWER_SIZE);
  FUZZ_CHECK(memcmp(answer.payload.data() + NS_OFS_REQUEST_ID, request.get() + NS_OFS_REQUEST_ID, 4) == 0);
  // The client's checks, on a copy of exactly the answer's size.
  std::unique_ptr<RTS_UI8[]> copy(new RTS_UI8[answer.payload.size()]);
  memcpy(copy.get(), answer.payload.data(), answer.payload.size());
  const ROUTER_ADDRESS from = {AT_ABSOLUTE, 0, 1, reinterpret_cast<const RTS_UI16*>(kNsOwn.data())};
  FUZZ_CHECK(NSClientHandleData(nullptr, ROUTER_INVALID_INTERFACE, ROUTER_SERVICE_NAME_ANSWER, 0, from, {}, copy.get(),
                                static_cast<RTS_UI32>(answer.payload.size()), 0) == ERR_OK);
  return 0;
}
