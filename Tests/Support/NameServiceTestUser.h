// For tests: a user of the name service client (CmpNameServiceClient.h),
// standing in for the components that would resolve other nodes (none of
// this runtime's does). It starts one request at a time, in the callback
// form it is asked for, and collects every call of its callback with a copy
// of the record, the record's fields read.
//
//   NameServiceTestUser user;
//   ASSERT_EQ(user.ResolveByName(u"Kessel", 5000, true, 3), ERR_OK);
//   ASSERT_TRUE(user.WaitLast(std::chrono::seconds(30)));
//   for (const NameServiceTestUser::Call& c : user.Calls()) ... c.node ...
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "CmpNameServiceClient.h"

class NameServiceTestUser {
 public:
  using Bytes = std::vector<RTS_UI8>;
  // One call of the callback. The texts and fields are read from the
  // record (those a form lacks stay empty or 0).
  struct Call {
    int form = 0;
    RTS_RESULT result = ERR_OK;
    Bytes address;  // the answering node's address words
    bool record = false;
    RTS_UI16 version = 0;
    RTS_UI8 receivedOn = 0;  // form 3: type of this node's interface that got the answer
    RTS_UI32 last = 0;
    RTS_UI32 deviceType = 0, deviceId = 0, deviceVersion = 0, communicationMode = 0;
    RTS_UI16 channels = 0;
    RTS_UI8 relativeLength = 0, interfaceType = 0;
    Bytes parent;
    std::u16string node, device, vendor;
    std::string serial;
    Bytes vendorData;
  };

  NameServiceTestUser() = default;
  NameServiceTestUser(const NameServiceTestUser&) = delete;
  NameServiceTestUser& operator=(const NameServiceTestUser&) = delete;

  // NSResolveByName / NSResolveAll with the callback of that form (1 to 3);
  // the calls of an earlier request are forgotten.
  RTS_RESULT ResolveByName(const std::u16string& name, RTS_UI32 timeoutMs, bool firstAnswer, int form);
  RTS_RESULT ResolveAll(RTS_UI32 timeoutMs, int form);
  // Waits until the request's last call came; false after the limit.
  bool WaitLast(std::chrono::milliseconds limit);
  std::vector<Call> Calls();

 private:
  void Reset();
  static void OnForm1(RTS_RESULT result, NODEADDRESS address, const NSNODEINFO* pInfo, RTS_UI16 usVersion, void* pUser,
                      RTS_UI32 bLast);
  static void OnForm2(RTS_RESULT result, NODEADDRESS address, const NSNODEINFO2* pInfo, RTS_UI16 usVersion, void* pUser,
                      RTS_UI32 bLast);
  static void OnForm3(RTS_RESULT result, NODEADDRESS address, const NSNODEINFO3* pInfo, RTS_UI16 usVersion,
                      RTS_UI8 byInterfaceType, void* pUser, RTS_UI32 bLast);
  void Record(Call call);

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  bool ended_ = false;
};
