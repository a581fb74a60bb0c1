// The socket operations on real loopback sockets: echo, refused connects,
// select, options, flags, descriptor sets, address texts, host names and
// hostile arguments.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <thread>
#include <vector>

#include "SysSocketTestUtil.h"
#include "TestDevice.h"

namespace {

// Goes through SysSockFdInit instead of writing the array, so a handle the library refuses fails
// the calling test. EXPECT does not stop it, however: the set comes back without that handle.
SOCKET_FD_SET SetOf(std::initializer_list<RTS_HANDLE> handles) {
  SOCKET_FD_SET set{};
  for (RTS_HANDLE h : handles) EXPECT_EQ(SysSockFdInit(h, &set), ERR_OK);
  return set;
}

// Copies the first fd_count entries, so the count must lie within fd_array. Sets with an oversized
// count may come here only after SysSockSelect has rewritten them.
std::vector<RTS_I32> Entries(const SOCKET_FD_SET& set) {
  return std::vector<RTS_I32>(set.fd_array, set.fd_array + set.fd_count);
}

// Finds the target port with PortOf, so the receiver must already be bound. Both handles may be
// the same socket. The terminator is not sent: "to c" travels as 4 bytes.
void SendDatagram(RTS_HANDLE from, RTS_HANDLE to, const char* text) {
  SOCKET_ADDRESS a = Loopback(PortOf(to));
  RTS_RESULT r = ERR_FAILED;
  EXPECT_EQ(SysSockSendTo(from, text, (RTS_I32)strlen(text), 0, &a, sizeof a, &r), (RTS_I32)strlen(text));
  EXPECT_EQ(r, ERR_OK);
}

// Client to server and back over one blocking connection, then the peer address as the client sees
// it.
TEST(SysSocket, LoopbackTcpEchoAndPeerAddress) {
  ConnectedPair pair;
  const char message[] = "hello through the socket API";
  RTS_RESULT r = ERR_FAILED;
  // sizeof counts the terminator, so 29 bytes travel for 28 characters, and the echoed copy is a
  // complete string for the comparison at the end.
  ASSERT_EQ(SysSockSend(pair.client, message, sizeof message, 0, &r), (RTS_I32)sizeof message);
  char buffer[64] = {};
  RTS_I32 got = 0;
  // TCP keeps no message boundaries, so the 29 bytes may arrive in several pieces. The check of r
  // inside the loop also ends it: a failed receive returns 0 and got would never grow.
  while (got < (RTS_I32)sizeof message) {
    RTS_I32 n = SysSockRecv(pair.server, buffer + got, sizeof buffer - got, 0, &r);
    ASSERT_EQ(r, ERR_OK);
    got += n;
  }
  ASSERT_EQ(SysSockSend(pair.server, buffer, got, 0, &r), got);
  char echo[64] = {};
  got = 0;
  while (got < (RTS_I32)sizeof message) got += SysSockRecv(pair.client, echo + got, sizeof echo - got, 0, &r);
  EXPECT_STREQ(echo, message);

  SOCKET_ADDRESS peer{};
  // The size is checked on the way in: 16 holds a whole SOCKET_ADDRESS, while the 8 tried further
  // down is refused with ERR_PARAMETER.
  RTS_I32 size = 16;
  ASSERT_EQ(SysSockGetPeerName(pair.client, &peer, &size), ERR_OK);
  EXPECT_EQ(peer.sin_family, SOCKET_AF_INET);
  // An accepted socket keeps the local port of its listener, so the client's peer has the
  // listener's port and not a new one.
  EXPECT_EQ(SysSockNtohs(peer.sin_port), PortOf(pair.listener));
  EXPECT_EQ(SysSockNtohl(peer.sin_addr), 0x7F000001u);
  size = 8;
  EXPECT_EQ(SysSockGetPeerName(pair.client, &peer, &size), ERR_PARAMETER);
  size = 16;
  EXPECT_EQ(SysSockGetSockName(pair.client, &peer, &size), ERR_NOT_IMPLEMENTED);
}

TEST(SysSocket, PeerCloseAndNothingWaitingAreTold) {
  ConnectedPair pair;
  RTS_I32 on = 1;
  // Without this the first receive would block for good, as the client has sent nothing.
  ASSERT_EQ(SysSockIoctl(pair.server, SOCKET_FIONBIO, &on), ERR_OK);
  char buffer[8];
  RTS_RESULT r = ERR_OK;
  // A return of 0 has two meanings here, nothing waiting and peer closed. Only the result tells
  // them apart, so both cases check it.
  EXPECT_EQ(SysSockRecv(pair.server, buffer, sizeof buffer, 0, &r), 0);
  EXPECT_EQ(r, ERR_SOCK_WOULDBLOCK);
  ASSERT_EQ(SysSockClose(pair.client), ERR_OK);
  // Keeps the destructor of ConnectedPair from closing the handle a second time.
  pair.client = RTS_INVALID_HANDLE;
  RTS_I32 ready = 0;
  // A closed connection counts as readable. Waiting for that first makes sure the close has
  // arrived; otherwise the next receive could still answer ERR_SOCK_WOULDBLOCK.
  SOCKET_FD_SET read = SetOf({pair.server});
  SOCKET_TIMEVAL wait{5, 0};
  ASSERT_EQ(SysSockSelect(0, &read, nullptr, nullptr, &wait, &ready), ERR_OK);
  EXPECT_EQ(SysSockRecv(pair.server, buffer, sizeof buffer, 0, &r), 0);
  EXPECT_EQ(r, ERR_SOCK_CLOSED);
  // Sending to the closed peer fails with a result, never a signal.
  for (int i = 0; i < 100 && r != ERR_FAILED; i++) SysSockSend(pair.server, "x", 1, 0, &r);
  // The first send after the close can still succeed, because the host learns of the dead
  // connection only from the peer's reset. That is why up to 100 single bytes are tried before the
  // failure is demanded.
  EXPECT_EQ(r, ERR_FAILED);
}

// The same refusal seen twice: from a blocking connect as its direct result, and from a
// non-blocking one through select and the pending error.
TEST(SysSocket, ConnectingToAClosedPortIsRefused) {
  RTS_HANDLE h = Socket(SOCKET_STREAM);
  SOCKET_ADDRESS to = Loopback(FreePort());
  EXPECT_EQ(SysSockConnect(h, &to, sizeof to), ERR_SOCK_CONNREFUSED);
  SysSockClose(h);

  // Without blocking: in progress, then the error set and the pending error
  // (in the platform's numbering, ECONNREFUSED 61) tell the refusal.
  h = Socket(SOCKET_STREAM);
  RTS_I32 on = 1;
  ASSERT_EQ(SysSockIoctl(h, SOCKET_FIONBIO, &on), ERR_OK);
  RTS_RESULT result = SysSockConnect(h, &to, sizeof to);
  // Loopback can refuse so fast that even the non-blocking call knows the outcome. Both answers
  // are right, and only the pending one leaves something to wait for.
  ASSERT_TRUE(result == ERR_SOCK_WOULDBLOCK || result == ERR_SOCK_CONNREFUSED) << result;
  if (result == ERR_SOCK_WOULDBLOCK) {
    // Only the error set is passed, so the count of 1 below can come from nothing but the failed
    // connect.
    SOCKET_FD_SET errors = SetOf({h});
    SOCKET_TIMEVAL wait{5, 0};
    RTS_I32 ready = 0;
    ASSERT_EQ(SysSockSelect(0, nullptr, nullptr, &errors, &wait, &ready), ERR_OK);
    EXPECT_EQ(ready, 1);
    RTS_I32 error = 0, length = sizeof error;
    ASSERT_EQ(SysSockGetOption(h, SOCKET_SOL, SOCKET_SO_ERROR, &error, &length), ERR_OK);
    // A Linux host numbers this error 111, so reading 61 shows that the option value is translated
    // and not just copied.
    EXPECT_EQ(error, 61);
  }
  SysSockClose(h);
}

// Runs both ends without blocking, so select has to tell when the connect is complete and when the
// listener has a connection to accept.
TEST(SysSocket, NonBlockingAcceptAndConnectInProgress) {
  RTS_HANDLE listener = BoundSocket(SOCKET_STREAM);
  RTS_I32 on = 1;
  ASSERT_EQ(SysSockIoctl(listener, SOCKET_FIONBIO, &on), ERR_OK);
  SOCKET_ADDRESS peer{};
  // Accept takes this as an output: it may start at 0, and ConnectedPair checks that 16 comes
  // back.
  RTS_I32 size = 0;
  RTS_RESULT r = ERR_OK;
  EXPECT_EQ(SysSockAccept(listener, &peer, &size, &r), RTS_INVALID_HANDLE);
  EXPECT_EQ(r, ERR_SOCK_WOULDBLOCK);

  RTS_HANDLE client = Socket(SOCKET_STREAM);
  ASSERT_EQ(SysSockIoctl(client, SOCKET_FIONBIO, &on), ERR_OK);
  SOCKET_ADDRESS to = Loopback(PortOf(listener));
  RTS_RESULT connect = SysSockConnect(client, &to, sizeof to);
  // The handshake on loopback may finish within the call, so immediate success is accepted next to
  // "in progress".
  EXPECT_TRUE(connect == ERR_OK || connect == ERR_SOCK_WOULDBLOCK) << connect;
  // A finished connect shows as writability, hence the write set here and the read set for the
  // listener later.
  SOCKET_FD_SET write = SetOf({client});
  SOCKET_TIMEVAL wait{5, 0};
  RTS_I32 ready = 0;
  ASSERT_EQ(SysSockSelect(0, nullptr, &write, nullptr, &wait, &ready), ERR_OK);
  EXPECT_EQ(Entries(write), std::vector<RTS_I32>{FdOf(client)});
  // The first connect after completion may still report it; then the
  // socket is connected.
  RTS_RESULT again = SysSockConnect(client, &to, sizeof to);
  if (again == ERR_OK) again = SysSockConnect(client, &to, sizeof to);
  EXPECT_EQ(again, ERR_SOCK_ISCONNECTED);
  // The listener does not block, so an accept without this wait could still find nothing.
  SOCKET_FD_SET read = SetOf({listener});
  ASSERT_EQ(SysSockSelect(0, &read, nullptr, nullptr, &wait, &ready), ERR_OK);
  RTS_HANDLE server = SysSockAccept(listener, &peer, &size, &r);
  EXPECT_EQ(r, ERR_OK);
  // The accepted peer must carry the client's own local port, which proves that this connection
  // and no other was accepted.
  EXPECT_EQ(SysSockNtohs(peer.sin_port), PortOf(client));
  for (RTS_HANDLE h : {server, client, listener}) SysSockClose(h);
}

// Socket a sends to c and to itself, while b receives nothing. So a and c must be reported
// readable, and b may appear only in the write set.
TEST(SysSocket, SelectReturnsExactlyTheReadyHandlesInAscendingOrder) {
  RTS_HANDLE a = BoundSocket(SOCKET_DGRAM), b = BoundSocket(SOCKET_DGRAM), c = BoundSocket(SOCKET_DGRAM);
  SendDatagram(a, c, "to c");
  SendDatagram(a, a, "to a");
  // Listed out of order and twice; the answer is sorted and each once.
  SOCKET_FD_SET read = SetOf({c, b, a, c});
  SOCKET_FD_SET write = SetOf({b});
  SOCKET_TIMEVAL wait{5, 0};
  RTS_I32 ready = 0;
  ASSERT_EQ(SysSockSelect(0, &read, &write, nullptr, &wait, &ready), ERR_OK);
  std::vector<RTS_I32> expected = {FdOf(a), FdOf(c)};
  // The host chooses the descriptor numbers, so the order of creation is not relied on; the
  // expectation is sorted the way the answer should be.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Entries(read), expected);
  EXPECT_EQ(Entries(write), std::vector<RTS_I32>{FdOf(b)});
  // The count runs over all sets: a and c for reading plus b for writing give 3. The second
  // listing of c adds nothing.
  EXPECT_EQ(ready, 3);

  // Nothing ready in time: ERR_SOCK_TIMEDOUT, the sets emptied.
  read = SetOf({b});
  // 20000 microseconds, so the test waits 20 ms. Only b is asked about, the one socket with no
  // datagram waiting.
  SOCKET_TIMEVAL none{0, 20000};
  EXPECT_EQ(SysSockSelect(0, &read, nullptr, nullptr, &none, &ready), ERR_SOCK_TIMEDOUT);
  EXPECT_EQ(read.fd_count, 0u);
  EXPECT_EQ(ready, 0);
  for (RTS_HANDLE h : {a, b, c}) SysSockClose(h);
}

TEST(SysSocket, SelectWorksOnDescriptorsAbove1024) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The hard limit cannot be raised without privileges, so a host with a lower one skips the test
  // instead of failing it.
  if (limit.rlim_max < 2048) GTEST_SKIP() << "the host allows fewer than 2048 descriptors";
  // Raises the soft limit to 2048 where it is lower and leaves a higher one as it is.
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 2048);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  // Fill the descriptors below 1100, so that the sockets get higher numbers.
  std::vector<int> fillers;
  // open gives out the lowest free number, so repeating it closes every gap from below. The loop
  // ends after a descriptor of 1100 or more, or when open fails; the checks on quiet and busy then
  // show whether enough were filled.
  for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) {
    fillers.push_back(fd);
    if (fd >= 1100) break;
  }
  RTS_HANDLE quiet = BoundSocket(SOCKET_DGRAM), busy = BoundSocket(SOCKET_DGRAM);
  // Must come after quiet and busy are created and before low is: the two keep their high numbers,
  // and low gets one of the numbers freed here.
  for (int fd : fillers) close(fd);
  ASSERT_GT(FdOf(quiet), 1024);
  ASSERT_GT(FdOf(busy), 1024);
  // A low descriptor beside them, whose bit a host select would share.
  RTS_HANDLE low = BoundSocket(SOCKET_DGRAM);
  ASSERT_LT(FdOf(low), 1024);
  SendDatagram(busy, busy, "ready");
  SOCKET_FD_SET read = SetOf({quiet, busy, low});
  SOCKET_TIMEVAL wait{5, 0};
  RTS_I32 ready = 0;
  ASSERT_EQ(SysSockSelect(0, &read, nullptr, nullptr, &wait, &ready), ERR_OK);
  // All three sockets are asked about, but only busy sent itself a datagram. An entry for quiet or
  // low would mean that descriptors were mixed up.
  EXPECT_EQ(Entries(read), std::vector<RTS_I32>{FdOf(busy)});
  EXPECT_EQ(ready, 1);
  for (RTS_HANDLE h : {quiet, busy, low}) SysSockClose(h);
}

TEST(SysSocket, SocketsAreCreatedCloseOnExec) {
  ConnectedPair pair;
  RTS_HANDLE udp = Socket(SOCKET_DGRAM);
  // The accepted socket is checked as well, because accept does not hand the listener's
  // close-on-exec flag on to the new descriptor; each way of creating a socket has to set it.
  for (RTS_HANDLE h : {pair.listener, pair.client, pair.server, udp})
    EXPECT_TRUE(fcntl(FdOf(h), F_GETFD) & FD_CLOEXEC) << FdOf(h);
  SysSockClose(udp);
}

TEST(SysSocket, ReceiveFlagsPeekAndDoNotWait) {
  ConnectedPair pair;
  RTS_RESULT r = ERR_FAILED;
  char buffer[8] = {};
  // The socket itself still blocks; the flag changes this one call only. Without it the test would
  // hang here.
  EXPECT_EQ(SysSockRecv(pair.server, buffer, sizeof buffer, SOCKET_MSG_DONTWAIT, &r), 0);
  EXPECT_EQ(r, ERR_SOCK_WOULDBLOCK);
  ASSERT_EQ(SysSockSend(pair.client, "abc", 3, 0, &r), 3);
  RTS_I32 waiting = 0;
  SOCKET_FD_SET read = SetOf({pair.server});
  SOCKET_TIMEVAL wait{5, 0};
  RTS_I32 ready = 0;
  // FIONREAD reports what has arrived so far and does not wait, so the 3 bytes must be there
  // before it is asked.
  ASSERT_EQ(SysSockSelect(0, &read, nullptr, nullptr, &wait, &ready), ERR_OK);
  ASSERT_EQ(SysSockIoctl(pair.server, SOCKET_FIONREAD, &waiting), ERR_OK);
  EXPECT_EQ(waiting, 3);
  // Peeking leaves the bytes queued, so the plain receive that follows must return the same 3
  // again.
  EXPECT_EQ(SysSockRecv(pair.server, buffer, sizeof buffer, SOCKET_MSG_PEEK, &r), 3);
  EXPECT_EQ(SysSockRecv(pair.server, buffer, sizeof buffer, 0, &r), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
}

// First the level and option pairs the library turns down, then values written and read back
// through the ones it supports.
TEST(SysSocket, OptionMapping) {
  RTS_HANDLE h = Socket(SOCKET_STREAM);
  RTS_I32 on = 1, value = 0, length = sizeof value;
  // Refused without reaching the platform.
  EXPECT_EQ(SysSockSetOption(h, SOCKET_IPPROTO_IP, SOCKET_IP_REFUSED_OPTION, &on, sizeof on), ERR_UNAVAILABLE);
  EXPECT_EQ(SysSockSetOption(h, 41, 1, &on, sizeof on), ERR_UNAVAILABLE);
  EXPECT_EQ(SysSockSetOption(h, SOCKET_SOL, 0x3000, &on, sizeof on), ERR_UNAVAILABLE);
  EXPECT_EQ(SysSockGetOption(h, SOCKET_IPPROTO_TCP, 3, &value, &length), ERR_UNAVAILABLE);
  // The mapping needs no socket. It rewrites level and option in place through the pointers, so
  // variables are passed instead of constants.
  RTS_I32 level = SOCKET_IPPROTO_IP, option = SOCKET_IP_TOS;
  EXPECT_EQ(SysSockMapOption(&level, &option), ERR_OK);
  EXPECT_EQ(option, 3);

  // Passed through to the host's options of the same name.
  EXPECT_EQ(SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_REUSEADDR, &on, sizeof on), ERR_OK);
  EXPECT_EQ(SysSockGetOption(h, SOCKET_SOL, SOCKET_SO_REUSEADDR, &value, &length), ERR_OK);
  // Compared with 0 and not with 1, because a host may report an enabled flag as any non-zero
  // number.
  EXPECT_NE(value, 0);
  EXPECT_EQ(SysSockSetOption(h, SOCKET_IPPROTO_TCP, SOCKET_TCP_NODELAY, &on, sizeof on), ERR_OK);
  // The length is passed by pointer and belongs to the call, so it is set again before the next
  // read instead of trusting what the previous one left.
  length = sizeof value;
  EXPECT_EQ(SysSockGetOption(h, SOCKET_IPPROTO_TCP, SOCKET_TCP_NODELAY, &value, &length), ERR_OK);
  EXPECT_NE(value, 0);
  RTS_I32 tos = 0x10;
  EXPECT_EQ(SysSockSetOption(h, SOCKET_IPPROTO_IP, SOCKET_IP_TOS, &tos, sizeof tos), ERR_OK);
  length = sizeof value;
  EXPECT_EQ(SysSockGetOption(h, SOCKET_IPPROTO_IP, SOCKET_IP_TOS, &value, &length), ERR_OK);
  EXPECT_EQ(value, 0x10);
  length = sizeof value;
  EXPECT_EQ(SysSockGetOption(h, SOCKET_SOL, SOCKET_SO_TYPE, &value, &length), ERR_OK);
  EXPECT_EQ(value, SOCKET_STREAM);

  SOCKET_LINGER linger{1, 7}, back{};
  EXPECT_EQ(SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_LINGER, &linger, sizeof linger), ERR_OK);
  length = sizeof back;
  EXPECT_EQ(SysSockGetOption(h, SOCKET_SOL, SOCKET_SO_LINGER, &back, &length), ERR_OK);
  EXPECT_EQ(back.l_onoff, 1);
  EXPECT_EQ(back.l_linger, 7);
  // Two bytes cannot hold the linger record, so the size must be refused before the record is
  // used.
  EXPECT_EQ(SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_LINGER, &linger, 2), ERR_PARAMETER);
  SysSockClose(h);
}

// The keep-alive option takes a whole record, and the set call writes its per-field outcome back
// into it, so the record must be writable.
TEST(SysSocket, KeepAliveRecord) {
  RTS_HANDLE h = Socket(SOCKET_STREAM);
  // The 9s are markers in the three "Failed" fields. A field that was applied must turn its marker
  // to 0; the probe count of 0 asks for nothing, so its marker has to stay.
  SOCKET_KEEPALIVE k{1, 0, 9, 5000, 9, 1000, 9};
  ASSERT_EQ(SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_KEEPALIVE, &k, sizeof k), ERR_OK);
  EXPECT_EQ(k.ulIdleTimeFailed, 0u);
  EXPECT_EQ(k.ulProbeIntervalFailed, 0u);
  EXPECT_EQ(k.ulProbeCountFailed, 9u);  // no probe count was asked for
  // Reads the flag straight from the host, so the check does not depend on the library's own get
  // call.
  int host = 0;
  socklen_t size = sizeof host;
  ASSERT_EQ(getsockopt(FdOf(h), SOL_SOCKET, SO_KEEPALIVE, &host, &size), 0);
  EXPECT_NE(host, 0);

  // The get call reads the record too. The incoming 5 and 2 come back as 5000 and 2000 and the
  // count 3 stays 3, so the interval is not the 1000 set above. The 7s are markers that must all
  // become 0.
  SOCKET_KEEPALIVE got{0, 3, 7, 5, 7, 2, 7};
  RTS_I32 length = sizeof got;
  ASSERT_EQ(SysSockGetOption(h, SOCKET_SOL, SOCKET_SO_KEEPALIVE, &got, &length), ERR_OK);
  EXPECT_NE(got.ulEnable, 0u);
  EXPECT_EQ(got.ulIdleTime, 5000u);
  EXPECT_EQ(got.ulProbeInterval, 2000u);
  EXPECT_EQ(got.ulProbeCount, 3u);
  EXPECT_EQ(got.ulIdleTimeFailed + got.ulProbeIntervalFailed + got.ulProbeCountFailed, 0u);
  SysSockClose(h);
}

TEST(SysSocket, DescriptorSets) {
  SOCKET_FD_SET set{};
  // The handles are bare numbers, not open sockets; adding to a set does not need more. The 64
  // entries run from 100 to 163.
  for (int i = 0; i < SOCKET_FD_SETSIZE; i++) ASSERT_EQ(SysSockFdInit(HandleOfFd(100 + i), &set), ERR_OK);
  const SOCKET_FD_SET full = set;
  // The 65th entry is refused, and the comparison with the copy shows that the refusal changed
  // neither the count nor any entry.
  EXPECT_EQ(SysSockFdInit(HandleOfFd(7), &set), ERR_FAILED);
  EXPECT_EQ(memcmp(&set, &full, sizeof set), 0);
  EXPECT_EQ(SysSockFdInit(RTS_INVALID_HANDLE, &set), ERR_PARAMETER);
  EXPECT_EQ(SysSockFdIsset(HandleOfFd(163), &set), 1);
  // A count beyond the array looks at the 64 entries only.
  set.fd_count = 70;
  EXPECT_EQ(SysSockFdIsset(HandleOfFd(163), &set), 1);
  // With a count of 70 a careless search would read six entries past the array. Handle 7 was never
  // stored, so the search has to run to its end to answer 0.
  EXPECT_EQ(SysSockFdIsset(HandleOfFd(7), &set), 0);
  // The query has no result code: an invalid handle or a null set simply counts as "not
  // contained".
  EXPECT_EQ(SysSockFdIsset(RTS_INVALID_HANDLE, &set), 0);
  EXPECT_EQ(SysSockFdIsset(HandleOfFd(100), nullptr), 0);
  EXPECT_EQ(SysSockFdZero(&set), ERR_OK);
  EXPECT_EQ(set.fd_count, 0u);
  EXPECT_EQ(SysSockFdZero(nullptr), ERR_PARAMETER);
}

TEST(SysSocket, AddressTextsAndByteOrder) {
  struct Case {
    const char* text;
    RTS_RESULT result;
    RTS_UI32 address;  // host order
  } cases[] = {
      {"127.0.0.1", ERR_OK, 0x7F000001u},
      {"255.255.255.255", ERR_OK, 0xFFFFFFFFu},
      {"0.0.0.0", ERR_OK, 0},
      {"", ERR_FAILED, 0xFFFFFFFFu},
      {"256.1.1.1", ERR_FAILED, 0xFFFFFFFFu},
      {"1.2.3.4.5", ERR_FAILED, 0xFFFFFFFFu},
      {"host.example", ERR_FAILED, 0xFFFFFFFFu},
      {"1.2.3.4 ; more", ERR_FAILED, 0xFFFFFFFFu},
      {" 1.2.3.4", ERR_FAILED, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    RTS_UI32 address = 0x12345678u;
    EXPECT_EQ(SysSockInetAddr(c.text, &address), c.result) << c.text;
    EXPECT_EQ(SysSockNtohl(address), c.address) << c.text;
  }
  RTS_UI32 address = 0;
  EXPECT_EQ(SysSockInetAddr(nullptr, &address), ERR_PARAMETER);
  EXPECT_EQ(SysSockInetAddr("1.2.3.4", nullptr), ERR_PARAMETER);

  address = SysSockHtonl(0xC0A8010Au);
  char text[16];
  ASSERT_EQ(SysSockInetNtoa(&address, text, sizeof text), ERR_OK);
  EXPECT_STREQ(text, "192.168.1.10");
  // Room for 6 leaves 5 characters and the terminator. The cut text still answers ERR_OK, so a
  // caller cannot tell from the result that it is incomplete.
  ASSERT_EQ(SysSockInetNtoa(&address, text, 6), ERR_OK);
  EXPECT_STREQ(text, "192.1");
  EXPECT_EQ(SysSockInetNtoa(&address, text, 0), ERR_PARAMETER);
  EXPECT_EQ(SysSockInetNtoa(nullptr, text, sizeof text), ERR_PARAMETER);

  // The expected numbers are byte swaps, which holds on a little-endian host; on a big-endian one
  // these calls would return their input.
  EXPECT_EQ(SysSockHtons(0x1234), 0x3412);
  EXPECT_EQ(SysSockNtohs(0x3412), 0x1234);
  EXPECT_EQ(SysSockHtonl(0x12345678u), 0x78563412u);
  EXPECT_EQ(SysSockNtohl(0x78563412u), 0x12345678u);
}

// Bad handles, null pointers and sizes: results, never a crash or a
// descriptor of the process that is not a socket of the library.
TEST(SysSocket, HostileArguments) {
  RTS_HANDLE udp = Socket(SOCKET_DGRAM);
  // Created while udp is open, so the two numbers differ. The loop below creates no socket that
  // could take the number over after the close.
  RTS_HANDLE closed = Socket(SOCKET_DGRAM);
  SysSockClose(closed);
  // Open in this process but not created by the library, unlike wild, which is far above any
  // descriptor in use.
  const RTS_HANDLE console = HandleOfFd(1);
  const RTS_HANDLE wild = HandleOfFd(0x7FFFFFF0);
  SOCKET_ADDRESS address = Loopback(9);
  char buffer[8];
  RTS_I32 value = 1, length = sizeof value;
  RTS_RESULT r;
  for (RTS_HANDLE bad : {RTS_INVALID_HANDLE, closed, console, wild}) {
    SCOPED_TRACE(FdOf(bad));
    // The invalid handle is a parameter error and the other three a plain failure. Close, bind and
    // receive answer differently, so their expectations are written out.
    const RTS_RESULT expected = bad == RTS_INVALID_HANDLE ? ERR_PARAMETER : ERR_FAILED;
    EXPECT_EQ(SysSockClose(bad), ERR_FAILED);
    EXPECT_EQ(SysSockListen(bad, 1), expected);
    EXPECT_EQ(SysSockShutdown(bad, SOCKET_SD_BOTH), expected);
    EXPECT_EQ(SysSockIoctl(bad, SOCKET_FIONBIO, &value), expected);
    EXPECT_EQ(SysSockSetOption(bad, SOCKET_SOL, SOCKET_SO_BROADCAST, &value, sizeof value), expected);
    EXPECT_EQ(SysSockGetOption(bad, SOCKET_SOL, SOCKET_SO_BROADCAST, &value, &length), expected);
    EXPECT_EQ(SysSockBind(bad, &address, sizeof address),
              bad == RTS_INVALID_HANDLE ? ERR_PARAMETER : ERR_SOCK_NOTSOCKET);
    EXPECT_EQ(SysSockConnect(bad, &address, sizeof address), expected);
    EXPECT_EQ(SysSockRecv(bad, buffer, sizeof buffer, 0, &r), 0);
    EXPECT_EQ(r, bad == RTS_INVALID_HANDLE ? ERR_PARAMETER : ERR_SOCK_CLOSED);
    EXPECT_EQ(SysSockSend(bad, buffer, sizeof buffer, 0, &r), 0);
    EXPECT_EQ(r, expected);
    // Filled by hand because SysSockFdInit refuses the invalid handle, which would fail the test
    // before select is reached.
    SOCKET_FD_SET set{1, {FdOf(bad)}};
    RTS_I32 ready = 0;
    SOCKET_TIMEVAL now{0, 0};
    EXPECT_EQ(SysSockSelect(0, &set, nullptr, nullptr, &now, &ready), expected);
  }
  // The console is still open: the library never closed it.
  EXPECT_NE(fcntl(1, F_GETFD), -1);

  // From here on the socket is good and one argument at a time is bad, so each answer can be
  // traced to that argument.
  EXPECT_EQ(SysSockBind(udp, nullptr, 16), ERR_PARAMETER);
  EXPECT_EQ(SysSockConnect(udp, nullptr, 16), ERR_PARAMETER);
  EXPECT_EQ(SysSockRecv(udp, nullptr, 8, 0, &r), 0);
  EXPECT_EQ(r, ERR_PARAMETER);
  EXPECT_EQ(SysSockRecv(udp, buffer, 0, 0, &r), 0);
  EXPECT_EQ(r, ERR_PARAMETER);
  EXPECT_EQ(SysSockRecv(udp, buffer, -4, 0, &r), 0);
  EXPECT_EQ(r, ERR_PARAMETER);
  EXPECT_EQ(SysSockSend(udp, buffer, -1, 0, &r), 0);
  EXPECT_EQ(r, ERR_PARAMETER);
  EXPECT_EQ(SysSockRecvFrom(udp, buffer, sizeof buffer, 0, nullptr, 16, &r), 0);
  EXPECT_EQ(r, ERR_PARAMETER);
  EXPECT_EQ(SysSockSendTo(udp, buffer, sizeof buffer, 0, nullptr, 16, &r), 0);
  EXPECT_EQ(r, ERR_PARAMETER);
  EXPECT_EQ(SysSockSetOption(udp, SOCKET_SOL, SOCKET_SO_BROADCAST, nullptr, 4), ERR_PARAMETER);
  EXPECT_EQ(SysSockSetOption(udp, SOCKET_SOL, SOCKET_SO_BROADCAST, &value, -1), ERR_PARAMETER);
  EXPECT_EQ(SysSockGetOption(udp, SOCKET_SOL, SOCKET_SO_BROADCAST, &value, nullptr), ERR_PARAMETER);
  EXPECT_EQ(SysSockIoctl(udp, SOCKET_FIONREAD, nullptr), ERR_PARAMETER);
  // An unknown command is a plain failure, whereas the missing value pointer above is a parameter
  // error.
  EXPECT_EQ(SysSockIoctl(udp, 3, &value), ERR_FAILED);
  EXPECT_EQ(SysSockAccept(udp, nullptr, &length, &r), RTS_INVALID_HANDLE);
  EXPECT_EQ(r, ERR_PARAMETER);
  EXPECT_EQ(SysSockRecvMsg(udp, buffer, 0, &r), 0);
  EXPECT_EQ(r, ERR_NOT_IMPLEMENTED);
  SOCKET_ADDRESS other = address;
  other.sin_family = 23;  // no family of the platform
  // Only the failure is demanded, not a certain code.
  EXPECT_NE(SysSockBind(udp, &other, sizeof other), ERR_OK);
  EXPECT_EQ(SysSockCreate(99, SOCKET_STREAM, 0, &r), RTS_INVALID_HANDLE);
  EXPECT_EQ(r, ERR_FAILED);
  EXPECT_EQ(SysSockCreate(SOCKET_AF_INET, 77, 0, &r), RTS_INVALID_HANDLE);
  EXPECT_EQ(r, ERR_FAILED);

  RTS_I32 ready = 0;
  SOCKET_FD_SET negative{1, {-5}};
  SOCKET_TIMEVAL now{0, 0};
  EXPECT_EQ(SysSockSelect(0, &negative, nullptr, nullptr, &now, &ready), ERR_PARAMETER);
  SOCKET_FD_SET set = SetOf({udp});
  EXPECT_EQ(SysSockSelect(0, &set, nullptr, nullptr, &now, nullptr), ERR_PARAMETER);
  SOCKET_TIMEVAL backwards{-1, 0};
  EXPECT_EQ(SysSockSelect(0, &set, nullptr, nullptr, &backwards, &ready), ERR_FAILED);
  // A count beyond the array selects on its 64 entries only.
  SOCKET_FD_SET big{};
  for (int i = 0; i < SOCKET_FD_SETSIZE; i++) big.fd_array[i] = FdOf(udp);
  big.fd_count = 1000;
  // An unused datagram socket is writable at once, so 1 ms is enough. The 64 equal entries must
  // shrink to a single one, and the count of 1000 with them.
  SOCKET_TIMEVAL shortly{0, 1000};
  EXPECT_EQ(SysSockSelect(0, nullptr, &big, nullptr, &shortly, &ready), ERR_OK);
  EXPECT_EQ(Entries(big), std::vector<RTS_I32>{FdOf(udp)});

  EXPECT_EQ(SysSockPing(nullptr, 10, nullptr), ERR_PARAMETER);
  // The arguments are looked at before the missing implementation is reported: a time-out of 0 has
  // run out already and answers ERR_TIMEOUT.
  EXPECT_EQ(SysSockPing("127.0.0.1", 0, nullptr), ERR_TIMEOUT);
  EXPECT_EQ(SysSockPing("127.0.0.1", 10, nullptr), ERR_NOT_IMPLEMENTED);
  SysSockClose(udp);
}

// Each helper takes one record that carries the arguments, a pointer for the result and a last
// field for the return value. All calls share r, so it must be checked before the next one.
TEST(SysSocket, UdpHelpersForIecCode) {
  RTS_RESULT r = ERR_FAILED;
  syssockcreateudp_struct create{0, 0, &r, RTS_INVALID_HANDLE};
  syssockcreateudp(&create);
  ASSERT_EQ(r, ERR_OK);
  RTS_HANDLE sender = create.SysSockCreateUdp;
  RTS_I32 broadcast = 0, length = sizeof broadcast;
  ASSERT_EQ(SysSockGetOption(sender, SOCKET_SOL, SOCKET_SO_BROADCAST, &broadcast, &length), ERR_OK);
  EXPECT_NE(broadcast, 0);
  // The receiver needs a known port, so that a second socket can be bound to the same one and
  // collide with it.
  const RTS_UI16 port = FreePort();
  syssockcreateudp_struct bound{0, port, &r, RTS_INVALID_HANDLE};
  syssockcreateudp(&bound);
  ASSERT_EQ(r, ERR_OK);
  RTS_HANDLE receiver = bound.SysSockCreateUdp;
  EXPECT_EQ(PortOf(receiver), port);
  // Starts as a null pointer, so the invalid handle expected below has to be written by the call.
  syssockcreateudp_struct twice{0, port, &r, nullptr};
  syssockcreateudp(&twice);
  EXPECT_EQ(twice.SysSockCreateUdp, RTS_INVALID_HANDLE);
  EXPECT_EQ(r, ERR_SOCK_ADDRINUSE);

  // Nothing waits: with a time-out ERR_SOCK_TIMEDOUT, without one 0 bytes.
  syssockgetrecvsizeudp_struct size{receiver, 20, &r, -1};
  syssockgetrecvsizeudp(&size);
  EXPECT_EQ(r, ERR_SOCK_TIMEDOUT);
  size = {receiver, 0, &r, -1};
  syssockgetrecvsizeudp(&size);
  EXPECT_EQ(r, ERR_OK);
  EXPECT_EQ(size.SysSockGetRecvSizeUdp, 0);

  char text[] = "udp";
  char address[] = "127.0.0.1";
  syssocksendtoudp_struct send{sender, port, address, text, 3, &r, 0};
  syssocksendtoudp(&send);
  ASSERT_EQ(send.SysSockSendToUdp, 3);
  // With a time-out the helper also serves as the wait for the datagram's arrival. It reports the
  // size without taking the data, since the receive that follows still gets all 3 bytes.
  size = {receiver, 5000, &r, -1};
  syssockgetrecvsizeudp(&size);
  EXPECT_EQ(r, ERR_OK);
  EXPECT_EQ(size.SysSockGetRecvSizeUdp, 3);
  char buffer[16] = {};
  SOCKET_UDP_SENDER2 from{};
  syssockrecvfromudp2_struct recv{receiver, buffer, sizeof buffer, &from, &r, 0};
  syssockrecvfromudp2(&recv);
  EXPECT_EQ(recv.SysSockRecvFromUdp2, 3);
  EXPECT_EQ(from.ulBytes, 3u);
  EXPECT_EQ(from.ulBytes2, 3u);
  EXPECT_STREQ(from.szAddress, "127.0.0.1");
  EXPECT_EQ(from.usPort, PortOf(sender));

  // The receive above consumed the first datagram, so the older receive helper needs one of its
  // own.
  syssocksendtoudp(&send);
  SOCKET_UDP_SENDER old{};
  syssockrecvfromudp_struct recvOld{receiver, buffer, sizeof buffer, &old, &r, 0};
  syssockrecvfromudp(&recvOld);
  EXPECT_EQ(recvOld.SysSockRecvFromUdp, 3);
  EXPECT_STREQ(old.szAddress, "127.0.0.1");
  EXPECT_EQ(old.ulPort, PortOf(sender));

  char noAddress[] = "nowhere";
  // The return field starts at 7, so the 0 expected below shows that the call resets it when the
  // address text cannot be read.
  syssocksendtoudp_struct bad{sender, port, noAddress, text, 3, &r, 7};
  syssocksendtoudp(&bad);
  EXPECT_EQ(bad.SysSockSendToUdp, 0);
  EXPECT_EQ(r, ERR_PARAMETER);
  syssockgetoshandle_struct os{sender, nullptr};
  syssockgetoshandle(&os);
  // The handle already is the host's descriptor number, so nothing is converted.
  EXPECT_EQ(os.SysSockGetOSHandle, sender);
  for (RTS_HANDLE h : {sender, receiver}) {
    syssockcloseudp_struct close{h, ERR_FAILED};
    syssockcloseudp(&close);
    EXPECT_EQ(close.SysSockCloseUdp, ERR_OK);
  }
}

// The host name tests expect a fixed device name and fixed adapter addresses, so they run on the
// device fixture and not as plain tests.
class SysSocketHosts : public DeviceTest {};

TEST_F(SysSocketHosts, HostNameAndAddresses) {
  char name[64];
  ASSERT_EQ(SysSockGetHostName(name, sizeof name), ERR_OK);
  EXPECT_STREQ(name, "ValdrinControl");
  // Room for 5 characters and the terminator. As with the address texts, a cut name still counts
  // as success.
  char cut[6];
  ASSERT_EQ(SysSockGetHostName(cut, sizeof cut), ERR_OK);
  EXPECT_STREQ(cut, "Valdr");
  EXPECT_EQ(SysSockGetHostName(nullptr, 8), ERR_PARAMETER);
  EXPECT_EQ(SysSockGetHostName(name, 0), ERR_PARAMETER);

  // The own name: the simulated adapters' addresses, not the loopback.
  SOCKET_HOSTENT own{};
  ASSERT_EQ(SysSockGetHostByName(name, &own), ERR_OK);
  EXPECT_EQ(own.h_addrtype, SOCKET_AF_INET);
  EXPECT_EQ(own.h_length, 4);
  std::vector<RTS_UI32> addresses;
  // The list ends with a null pointer, and each entry points to 4 bytes in network order. The
  // comparison that follows also fixes the order of the adapters.
  for (char** a = own.h_addr_list; *a != nullptr; a++) addresses.push_back(SysSockNtohl(*(RTS_UI32*)*a));
  EXPECT_EQ(addresses, (std::vector<RTS_UI32>{0xC0A8000Au, 0xC0A8010Au, 0xC0A8020Au}));

  SOCKET_HOSTENT local{};
  char localhost[] = "localhost";
  ASSERT_EQ(SysSockGetHostByName(localhost, &local), ERR_OK);
  // Must stop the test when the list is empty, because the next line follows this pointer.
  ASSERT_NE(local.h_addr_list[0], nullptr);
  EXPECT_EQ(SysSockNtohl(*(RTS_UI32*)local.h_addr_list[0]), 0x7F000001u);
  char unknown[] = "";
  EXPECT_EQ(SysSockGetHostByName(unknown, &local), ERR_FAILED);
  EXPECT_EQ(SysSockGetHostByName(nullptr, &local), ERR_PARAMETER);
}

// Each task keeps its own answer: a look-up in another task does not change
// what the first one reads.
TEST_F(SysSocketHosts, AnswersBelongToTheTaskThatAsked) {
  char own[] = "ValdrinControl";
  SOCKET_HOSTENT mine{};
  ASSERT_EQ(SysSockGetHostByName(own, &mine), ERR_OK);
  // Copied by value before the other task runs, so that there is something independent to compare
  // the record with afterwards.
  const RTS_UI32 first = *(RTS_UI32*)mine.h_addr_list[0];
  std::thread other([] {
    char localhost[] = "localhost";
    SOCKET_HOSTENT theirs{};
    EXPECT_EQ(SysSockGetHostByName(localhost, &theirs), ERR_OK);
  });
  // The other look-up has to be finished before the record is read again; otherwise the comparison
  // could pass simply by being early.
  other.join();
  EXPECT_EQ(*(RTS_UI32*)mine.h_addr_list[0], first);
  // Confirms that the first answer was the adapter's address from the start and not the loopback
  // address the other task asked for.
  EXPECT_EQ(SysSockNtohl(first), 0xC0A8000Au);
}

}  // namespace
