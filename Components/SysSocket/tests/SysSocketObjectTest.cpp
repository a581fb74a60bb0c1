// Socket objects of CLASSID_CSysSocket and the syssock2* exports: an echo
// through the socket interface, the object's interfaces, its pool, and
// interfaces that IEC code hands in wrongly.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <vector>

#include "CMTestRuntime.h"
#include "CmpMemPool.h"
#include "SysSocketInternal.h"
#include "SysSocketTestUtil.h"

namespace {

// Exercises the socket objects through the same calls IEC code makes: a struct carries the
// arguments into an export and the result back out. Create2 and Close2 wrap object creation and
// release, while the tests fill the structs of the other exports themselves. An interface leads to
// its object through pBase, whose hInstance gives the socket handle that the tests need to find a
// bound port. Result fields are mostly preset to a value other than the expected one, so a
// matching check shows that the export wrote it. The fixture builds a new runtime for every test,
// so no socket or pool state passes from one test to the next.
class SysSocketObjects : public ::testing::Test {
 protected:
  CMTestRuntime rt_{{CMP_ROW(CmpMemPool), CMP_ROW(SysSocket)}};
};

// Gives back the interface the export left in the struct, or null when creation failed. A caller
// that does not care about the result code may leave out pResult; the local r then gives the
// export a valid place to write. Any type other than SOCKET_STREAM is paired with UDP.
SOCKET_INTERFACE* Create2(RTS_I32 type, RTS_RESULT* pResult = nullptr) {
  SOCKET_CREATE_INFO info{SOCKET_CREATE_KIND_PLAIN, SOCKET_AF_INET, static_cast<RTS_UI32>(type),
                          static_cast<RTS_UI32>(type == SOCKET_STREAM ? SOCKET_IPPROTO_TCP : SOCKET_IPPROTO_UDP)};
  RTS_RESULT r = ERR_FAILED;
  syssock2create_struct p{&info, pResult ? pResult : &r, nullptr};
  syssock2create(&p);
  return p.SysSock2Create;
}

// The result starts as ERR_FAILED, so ERR_OK can only come from the export itself.
RTS_RESULT Close2(SOCKET_INTERFACE* itf) {
  syssock2close_struct p{itf, ERR_FAILED};
  syssock2close(&p);
  return p.SysSock2Close;
}

TEST_F(SysSocketObjects, EchoThroughTheSocketInterface) {
  SOCKET_INTERFACE* listener = Create2(SOCKET_STREAM);
  ASSERT_NE(listener, nullptr);
  // Port 0 lets the system choose a free port, so parallel test runs do not collide. The chosen
  // port is read back from the listener's handle before the client connects.
  SOCKET_ADDRESS any = Loopback(0);
  syssock2address_struct bind{listener, &any, sizeof any, ERR_FAILED};
  syssock2bind(&bind);
  ASSERT_EQ(bind.Result, ERR_OK);
  syssock2int_struct listen{listener, 4, ERR_FAILED};
  syssock2listen(&listen);
  ASSERT_EQ(listen.Result, ERR_OK);

  SOCKET_INTERFACE* client = Create2(SOCKET_STREAM);
  SOCKET_ADDRESS to = Loopback(PortOf(listener->pBase->hInstance));
  syssock2address_struct connect{client, &to, sizeof to, ERR_FAILED};
  syssock2connect(&connect);
  ASSERT_EQ(connect.Result, ERR_OK);

  SOCKET_ADDRESS peer{};
  RTS_I32 size = 0;
  RTS_RESULT r = ERR_FAILED;
  // The address size goes in as 0, and the peer address is still expected to be filled, as the
  // port check below shows.
  syssock2accept_struct accept{listener, &peer, &size, &r, nullptr};
  syssock2accept(&accept);
  ASSERT_EQ(r, ERR_OK);
  SOCKET_INTERFACE* server = accept.SysSock2Accept;
  ASSERT_NE(server, nullptr);
  // Accepting makes a new object; the listener stays open and has to be closed separately.
  EXPECT_NE(server, listener);
  EXPECT_EQ(SysSockNtohs(peer.sin_port), PortOf(client->pBase->hInstance));

  char text[] = "via the interface";
  // sizeof counts the terminating zero, so 18 bytes travel for 17 characters and the receiving
  // buffer can be compared as a string.
  syssock2transfer_struct send{client, text, sizeof text, 0, &r, 0};
  syssock2send(&send);
  ASSERT_EQ(send.Result, (RTS_I32)sizeof text);
  SOCKET_FD_SET read{};
  syssock2fdset_struct init{server, &read, ERR_FAILED};
  syssock2fdinit(&init);
  ASSERT_EQ(init.Result, ERR_OK);
  // An upper limit of five seconds for the data to arrive; select returns earlier once the server
  // is readable.
  SOCKET_TIMEVAL wait{5, 0};
  RTS_I32 ready = 0;
  syssock2select_struct select{server, 0, &read, nullptr, nullptr, &wait, &ready, ERR_FAILED};
  syssock2select(&select);
  ASSERT_EQ(select.SysSock2Select, ERR_OK);
  // Select works on the set in place, so the same set is asked afterwards whether the server is
  // ready.
  syssock2fdset_struct isset{server, &read, 0};
  syssock2fdisset(&isset);
  EXPECT_EQ(isset.Result, 1);
  char buffer[64] = {};
  syssock2transfer_struct recv{server, buffer, sizeof buffer, 0, &r, 0};
  syssock2recv(&recv);
  EXPECT_EQ(recv.Result, (RTS_I32)sizeof text);
  EXPECT_STREQ(buffer, text);

  RTS_I32 on = 1;
  syssock2setoption_struct option{server, SOCKET_IPPROTO_TCP, SOCKET_TCP_NODELAY, &on, sizeof on, ERR_FAILED};
  syssock2setoption(&option);
  EXPECT_EQ(option.SysSock2SetOption, ERR_OK);
  // Set again to the full capacity, because accept was given this variable too and may have
  // changed it.
  size = sizeof peer;
  syssock2name_struct name{server, &peer, &size, ERR_FAILED};
  syssock2getpeername(&name);
  EXPECT_EQ(name.Result, ERR_OK);
  // The struct is reused and still holds ERR_OK from the peer query, so the error must have been
  // written by this call.
  syssock2getsockname(&name);
  EXPECT_EQ(name.Result, ERR_NOT_IMPLEMENTED);
  // The preset 7 must be replaced by 0, and r, ERR_OK after the receive above, by the error.
  syssock2recvmsg_struct message{server, buffer, 0, &r, 7};
  syssock2recvmsg(&message);
  EXPECT_EQ(message.SysSock2RecvMsg, 0);
  EXPECT_EQ(r, ERR_NOT_IMPLEMENTED);

  for (SOCKET_INTERFACE* itf : {server, client, listener}) EXPECT_EQ(Close2(itf), ERR_OK);
}

TEST_F(SysSocketObjects, DatagramsThroughTheSocketInterface) {
  SOCKET_INTERFACE* a = Create2(SOCKET_DGRAM);
  SOCKET_ADDRESS any = Loopback(0);
  syssock2address_struct bind{a, &any, sizeof any, ERR_FAILED};
  syssock2bind(&bind);
  ASSERT_EQ(bind.Result, ERR_OK);
  // The socket sends to its own port, so one object is both sender and receiver and the source
  // port must equal the destination port.
  SOCKET_ADDRESS to = Loopback(PortOf(a->pBase->hInstance));
  RTS_RESULT r = ERR_FAILED;
  char text[] = "datagram";
  syssock2datagram_struct send{a, text, sizeof text, 0, &to, sizeof to, &r, 0};
  syssock2sendto(&send);
  ASSERT_EQ(send.Result, (RTS_I32)sizeof text);
  char buffer[32] = {};
  SOCKET_ADDRESS from{};
  syssock2datagram_struct recv{a, buffer, sizeof buffer, 0, &from, sizeof from, &r, 0};
  syssock2recvfrom(&recv);
  EXPECT_EQ(recv.Result, (RTS_I32)sizeof text);
  EXPECT_EQ(from.sin_port, to.sin_port);
  // Starts at 5 so that the 0 is known to come from the call: the one datagram was read above and
  // nothing is left waiting.
  RTS_I32 waiting = 5;
  syssock2ioctl_struct ioctl{a, SOCKET_FIONREAD, &waiting, ERR_FAILED};
  syssock2ioctl(&ioctl);
  EXPECT_EQ(ioctl.SysSock2Ioctl, ERR_OK);
  EXPECT_EQ(waiting, 0);
  EXPECT_EQ(Close2(a), ERR_OK);
}

TEST_F(SysSocketObjects, TheObjectsInterfacesAndClass) {
  RTS_RESULT r = ERR_FAILED;
  auto* base = static_cast<CMP_INSTANCE_BASE*>(CMCreateInstance(CLASSID_CSysSocket, &r));
  ASSERT_EQ(r, ERR_OK);
  ASSERT_NE(base, nullptr);
  // Id 0 asks for the object itself, so the same pointer comes back.
  EXPECT_EQ(base->QueryInterface(base, 0, &r), base);
  EXPECT_EQ(r, ERR_OK);
  auto* itf = static_cast<SOCKET_INTERFACE*>(base->QueryInterface(base, ITFID_ISocket, &r));
  ASSERT_NE(itf, nullptr);
  EXPECT_EQ(itf->pBase, base);
  auto* backend = static_cast<LOG_BACKEND_ITF*>(base->QueryInterface(base, ITFID_ILogBackend, &r));
  ASSERT_NE(backend, nullptr);
  // The back end's open is expected to give the fixed handle 1, and close to accept it.
  EXPECT_EQ(backend->pfOpen(base, CLASSID_CSysSocket, nullptr), (RTS_HANDLE)1);
  EXPECT_EQ(backend->pfClose((RTS_HANDLE)1, CLASSID_CSysSocket, base), ERR_OK);
  EXPECT_EQ(base->QueryInterface(base, 0x9999, &r), nullptr);
  EXPECT_EQ(r, ERR_UNAVAILABLE);
  // The count is still 0 here although three queries above succeeded, so QueryInterface adds no
  // reference. A Release at 0 stays at 0 instead of wrapping round. Reaching 0 does not end the
  // object either: itf is used further down, and CMDeleteInstance gives it back.
  EXPECT_EQ(base->AddRef(base), 1u);
  EXPECT_EQ(base->Release(base), 0u);
  EXPECT_EQ(base->Release(base), 0u);

  // The create slot takes CLASSID_CSysSocket or the component's id, and
  // SOCKET_CREATE_KIND_PLAIN only.
  SOCKET_CREATE_INFO plain{SOCKET_CREATE_KIND_PLAIN, SOCKET_AF_INET, SOCKET_DGRAM, 0};
  RTS_HANDLE h = itf->pfCreate(base, CMPID_SysSocket, &plain, &r);
  ASSERT_NE(h, RTS_INVALID_HANDLE);
  // The socket was created under the component's id, yet it reports the class id.
  EXPECT_EQ(itf->pfGetClass(h, &r), CLASSID_CSysSocket);
  EXPECT_EQ(itf->pfClose(h), ERR_OK);
  EXPECT_EQ(itf->pfCreate(base, 5, &plain, &r), RTS_INVALID_HANDLE);
  EXPECT_EQ(r, ERR_PARAMETER);
  // Kind 2 is the one the TLS info carries; this slot refuses it even with the right class id.
  SOCKET_CREATE_INFO tls{2, 0, 0, 0};
  EXPECT_EQ(itf->pfCreate(base, CLASSID_CSysSocket, &tls, &r), RTS_INVALID_HANDLE);
  EXPECT_EQ(r, ERR_PARAMETER);
  EXPECT_EQ(itf->pfGetClass(RTS_INVALID_HANDLE, &r), 0u);
  EXPECT_EQ(r, ERR_PARAMETER);

  EXPECT_EQ(CMDeleteInstance(CLASSID_CSysSocket, base), ERR_OK);
  EXPECT_EQ(CMDeleteInstance(CLASSID_CSysSocket, base), ERR_PARAMETER);  // given back already
  EXPECT_EQ(CMCreateInstance(0x136, &r), nullptr);
}

TEST_F(SysSocketObjects, ThePoolGrowsBeyondItsStaticRoom) {
  std::vector<SOCKET_INTERFACE*> sockets;
  // All 80 objects are held open together. Closing them inside the loop would let one place be
  // reused, and the pool would not have to grow.
  for (int i = 0; i < 80; i++) {
    SOCKET_INTERFACE* itf = Create2(SOCKET_DGRAM);
    ASSERT_NE(itf, nullptr) << i;
    sockets.push_back(itf);
  }
  for (SOCKET_INTERFACE* itf : sockets) EXPECT_EQ(Close2(itf), ERR_OK);
  // A closed object's interface is no longer one of the component's.
  EXPECT_EQ(Close2(sockets[0]), ERR_PARAMETER);
}

TEST_F(SysSocketObjects, CreateKindsAndBadInterfaces) {
  // The kind is the first word of a create info, so a plain array starting with 4 passes for an
  // info of an unknown kind. The returned pointer is preset to 1 to show that it is cleared, while
  // the result code must stay untouched.
  RTS_UI32 kind4[4] = {4, 0, 0, 0};
  RTS_RESULT r = 12345;
  syssock2create_struct other{kind4, &r, reinterpret_cast<SOCKET_INTERFACE*>(1)};
  syssock2create(&other);
  EXPECT_EQ(other.SysSock2Create, nullptr);
  EXPECT_EQ(r, 12345u);  // left as it was
  SOCKET_CREATE_INFO_TLS tls{2, nullptr};
  syssock2create_struct noTls{&tls, &r, nullptr};
  syssock2create(&noTls);  // the TLS class is not in this runtime
  EXPECT_EQ(noTls.SysSock2Create, nullptr);
  EXPECT_NE(r, ERR_OK);
  syssock2create_struct null{nullptr, &r, nullptr};
  syssock2create(&null);
  EXPECT_EQ(r, ERR_PARAMETER);
  // Preset to ERR_OK, so the failure for the unknown address family must be written by the call.
  RTS_RESULT refused = ERR_OK;
  SOCKET_CREATE_INFO badFamily{SOCKET_CREATE_KIND_PLAIN, 99, SOCKET_STREAM, 0};
  syssock2create_struct bad{&badFamily, &refused, nullptr};
  syssock2create(&bad);
  EXPECT_EQ(bad.SysSock2Create, nullptr);
  EXPECT_EQ(refused, ERR_FAILED);

  // Interfaces IEC code may hand in: none, an unmapped address, a table
  // without a base, a table whose base has no socket.
  void* unmapped = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(unmapped, MAP_FAILED);
  SOCKET_INTERFACE noBase{};
  CMP_INSTANCE_BASE emptyBase{0, 0, RTS_INVALID_HANDLE, nullptr, nullptr, nullptr};
  // Puts the class id of a socket object right behind the base, although the component did not
  // create this object and its base carries an invalid handle.
  struct {
    CMP_INSTANCE_BASE base;
    CLASSID classId;
  } foreign{emptyBase, CLASSID_CSysSocket};
  SOCKET_INTERFACE foreignTable = {};
  // The slots set here lead to the component's real functions, which then meet the invalid handle.
  // Slots not set stay null, pfAccept among them.
  foreignTable.pBase = &foreign.base;
  foreignTable.pfBind = SysSockBind;
  foreignTable.pfRecv = SysSockRecv;
  foreignTable.pfFdIsset = SysSockFdIsset;
  foreignTable.pfGetClass = [](RTS_HANDLE, RTS_RESULT* pResult) -> CLASSID {
    *pResult = ERR_PARAMETER;
    return 0;
  };
  SOCKET_ADDRESS any = Loopback(0);
  char buffer[8];
  // Each pass presets the results with values that must not survive, such as ERR_OK for bind and
  // 99 for the received length.
  for (SOCKET_INTERFACE* itf :
       {static_cast<SOCKET_INTERFACE*>(nullptr), static_cast<SOCKET_INTERFACE*>(unmapped), &noBase}) {
    syssock2address_struct bind{itf, &any, sizeof any, ERR_OK};
    syssock2bind(&bind);
    EXPECT_EQ(bind.Result, ERR_PARAMETER);
    r = ERR_OK;
    syssock2transfer_struct recv{itf, buffer, sizeof buffer, 0, &r, 99};
    syssock2recv(&recv);
    EXPECT_EQ(recv.Result, 0);
    EXPECT_EQ(r, ERR_PARAMETER);
    SOCKET_FD_SET set{};
    syssock2fdset_struct isset{itf, &set, 99};
    syssock2fdisset(&isset);
    EXPECT_EQ(isset.Result, 0);
    EXPECT_EQ(Close2(itf), ERR_PARAMETER);
    syssock2accept_struct accept{itf, &any, nullptr, &r, reinterpret_cast<SOCKET_INTERFACE*>(1)};
    syssock2accept(&accept);
    EXPECT_EQ(accept.SysSock2Accept, nullptr);
    // Accept tells the cases apart: null gives ERR_PARAMETER, while the unmapped address and the
    // table without a base give ERR_INVALID_HANDLE. Bind, receive and close answer ERR_PARAMETER
    // for all three.
    EXPECT_EQ(r, itf == nullptr ? ERR_PARAMETER : ERR_INVALID_HANDLE);
  }
  // Another class's table is called through its own slots.
  syssock2address_struct bind{&foreignTable, &any, sizeof any, ERR_OK};
  syssock2bind(&bind);
  EXPECT_EQ(bind.Result, ERR_PARAMETER);  // its base holds no socket
  // r still holds ERR_INVALID_HANDLE from the last pass of the loop, so ERR_PARAMETER is new; it
  // is also the value this table's pfGetClass reports.
  syssock2accept_struct accept{&foreignTable, &any, nullptr, &r, nullptr};
  syssock2accept(&accept);
  EXPECT_EQ(accept.SysSock2Accept, nullptr);
  EXPECT_EQ(r, ERR_PARAMETER);
  // Released after the last use, since a freed range could be handed out again and become
  // readable.
  munmap(unmapped, 4096);
}

}  // namespace
