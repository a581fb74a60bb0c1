// What the socket tests share: loopback addresses, the port a socket was
// bound to (read on the host, since the socket API does not give it), a
// listening socket and a connected pair.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "FreePort.h"
#include "SysSocket.h"

inline int FdOf(RTS_HANDLE h) { return static_cast<int>(reinterpret_cast<RTS_INTPTR>(h)); }
inline RTS_HANDLE HandleOfFd(int fd) { return reinterpret_cast<RTS_HANDLE>(static_cast<RTS_INTPTR>(fd)); }

inline SOCKET_ADDRESS Loopback(RTS_UI16 port) {
  SOCKET_ADDRESS a{};
  a.sin_family = SOCKET_AF_INET;
  a.sin_port = SysSockHtons(port);
  a.sin_addr = SysSockHtonl(0x7F000001u);
  return a;
}

inline RTS_UI16 PortOf(RTS_HANDLE h) {
  sockaddr_in in{};
  socklen_t size = sizeof in;
  if (getsockname(FdOf(h), reinterpret_cast<sockaddr*>(&in), &size) != 0) return 0;
  return ntohs(in.sin_port);
}

inline RTS_HANDLE Socket(RTS_I32 type) {
  RTS_RESULT r = ERR_FAILED;
  RTS_HANDLE h =
      SysSockCreate(SOCKET_AF_INET, type, type == SOCKET_STREAM ? SOCKET_IPPROTO_TCP : SOCKET_IPPROTO_UDP, &r);
  EXPECT_EQ(r, ERR_OK);
  EXPECT_NE(h, RTS_INVALID_HANDLE);
  return h;
}

// A socket bound to an ephemeral loopback port (listening for streams).
inline RTS_HANDLE BoundSocket(RTS_I32 type) {
  RTS_HANDLE h = Socket(type);
  SOCKET_ADDRESS a = Loopback(0);
  EXPECT_EQ(SysSockBind(h, &a, sizeof a), ERR_OK);
  if (type == SOCKET_STREAM) {
    EXPECT_EQ(SysSockListen(h, 4), ERR_OK);
  }
  return h;
}

struct ConnectedPair {
  RTS_HANDLE listener = RTS_INVALID_HANDLE, client = RTS_INVALID_HANDLE, server = RTS_INVALID_HANDLE;
  ConnectedPair() {
    listener = BoundSocket(SOCKET_STREAM);
    client = Socket(SOCKET_STREAM);
    SOCKET_ADDRESS to = Loopback(PortOf(listener));
    EXPECT_EQ(SysSockConnect(client, &to, sizeof to), ERR_OK);
    SOCKET_ADDRESS peer{};
    RTS_I32 size = 0;
    RTS_RESULT r = ERR_FAILED;
    server = SysSockAccept(listener, &peer, &size, &r);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(size, 16);
  }
  ~ConnectedPair() {
    for (RTS_HANDLE h : {client, server, listener})
      if (h != RTS_INVALID_HANDLE) SysSockClose(h);
  }
  ConnectedPair(const ConnectedPair&) = delete;
  ConnectedPair& operator=(const ConnectedPair&) = delete;
};
