// The TCP block driver: settings, the listening socket, the connections
// (accepted and opened as client), receiving frames, sending frames, the
// recently-closed table and the inactivity time-outs.
//
// Two threads enter: the driver's task (receive, accept, connect progress,
// close) and any thread that sends through the router, which calls
// BlkDrvTcpSend under the router lock. The connection list, the records and
// the recently-closed table are guarded by the connection pool's lock. Lock
// order: router lock, then pool lock; the task releases the pool lock before
// it hands packets to the router. Only the task closes connections, so a
// record stays valid while the task uses it without the lock.
//
// While the task is at work (not waiting for sockets and not sleeping), a
// sender leaves its frame in the connection's send buffer and the task
// sends it before it waits again: the socket send, which on a loopback
// carries the receiver's side of the stack too, then runs outside the
// router lock that every sender holds. A waiting task, or none, leaves the
// send to the sender.
#include <stdarg.h>
#include <string.h>

#include <atomic>

#include "CMUtils.h"
#include "CmpBlkDrvTcpInternal.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpSettings.h"
#include "SysMem.h"
#include "SysTask.h"
#include "SysTime.h"

namespace {

constexpr RTS_UI32 kIpTextSize = 20;
constexpr RTS_I32 kSettingTextSize = 128;
constexpr RTS_UI32 kLoopback = 0x7F000001u;  // 127.0.0.1, host order

typedef RTS_RESULT (*PF_NETSERVER_GET_MAX_CHANNELS)(RTS_UI16* pusMaxChannels);

alignas(8) RTS_UI8 s_poolMemory[MEMPOOL_STATIC_SIZE(BLKDRVTCP_STATIC_CONNECTIONS, sizeof(BLKDRVTCP_CONNECTION))];

struct DriverState {
  RTS_UI32 ulInterface = ROUTER_INVALID_INTERFACE;
  RTS_HANDLE hListen = RTS_INVALID_HANDLE;
  RTS_HANDLE hPool = RTS_INVALID_HANDLE;
  RTS_HANDLE hTask = RTS_INVALID_HANDLE;
  RTS_HANDLE hReplacedTask = RTS_INVALID_HANDLE;  // ended by an exception
  BLKDRVTCP_CLOSED* pClosed = nullptr;            // with the server enabled
  RTS_I32 iClosed = 0;
  RTS_I32 iMaxServer = BLKDRVTCP_DEFAULT_MAX_SERVER_CONNECTIONS;
  bool bClient = true;
  bool bServer = true;
  RTS_UI16 usPort = BLKDRVTCP_DEFAULT_PORT;
  RTS_UI32 ulTimeout = BLKDRVTCP_DEFAULT_INACTIVITY_TIMEOUT_S * 1000u;
  bool bLocalSet = false;
  RTS_UI32 ulLocal = 0;  // network order
  bool bPeerSet = false;
  RTS_UI32 ulPeer = 0;  // network order
  NET_ADDRESS own = {};
  char szName[NETIF_NAME_SIZE] = {};
  RTS_I32 iAccepted = 0;
  RTS_I32 iSelectFailures = 0;
  RTS_UI32 ulReadSetStart = 0;  // the connection the next read set starts with
  // The last wait had the listening socket in its set and found it quiet.
  bool bListenQuiet = false;
  // The task is at work: senders leave their frames to it. Set without the
  // pool lock when it starts working, cleared under the lock after the
  // frames left to it were sent.
  std::atomic<bool> bTaskAtWork{false};
  std::atomic<RTS_UI32> ulWorkStart{0};  // ms
  // New connections wait (the listening socket is not polled) since
  // ulAcceptPausedAt: no descriptor or buffer was left to accept one.
  bool bAcceptPaused = false;
  RTS_UI32 ulAcceptPausedAt = 0;
  bool bExhaustionLogged = false;
  RTS_UI32 ulExhaustionLoggedAt = 0;
};
DriverState s;

__attribute__((format(printf, 3, 4))) void DriverLog(RTS_UI32 ulClass, RTS_UI32 ulInfoId, const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  LogAddV(STD_LOGGER, CMPID_CmpBlkDrvTcp, ulClass, ERR_OK, ulInfoId, pszFormat, args);
  va_end(args);
}

// ---- Addresses -----------------------------------------------------------------

struct IpText {
  char text[kIpTextSize];
};

IpText TextOf(RTS_UI32 ulAddressNet) {
  IpText t = {};
  SysSockInetNtoa(&ulAddressNet, t.text, sizeof t.text);
  return t;
}

RTS_UI32 IpOf(const NET_ADDRESS& a) {  // network order
  RTS_UI32 ip = 0;
  memcpy(&ip, a.address + 2, 4);
  return ip;
}

int PortOf(const NET_ADDRESS& a) { return a.address[0] << 8 | a.address[1]; }

NET_ADDRESS NetAddressOf(RTS_UI16 usPortHost, RTS_UI32 ulAddressNet) {
  NET_ADDRESS a = {};
  a.nLength = BLKDRVTCP_NETADDR_LEN;
  a.address[0] = static_cast<RTS_UI8>(usPortHost >> 8);
  a.address[1] = static_cast<RTS_UI8>(usPortHost);
  memcpy(a.address + 2, &ulAddressNet, 4);
  return a;
}

SOCKET_ADDRESS SocketAddressOf(const NET_ADDRESS& a) {
  SOCKET_ADDRESS sa = {};
  sa.sin_family = SOCKET_AF_INET;
  sa.sin_port = SysSockHtons(static_cast<RTS_UI16>(PortOf(a)));
  sa.sin_addr = IpOf(a);
  return sa;
}

bool SameNetAddress(const NET_ADDRESS& a, const NET_ADDRESS& b) {
  return a.nLength == b.nLength && a.nLength <= MAX_NETADDR_LEN && memcmp(a.address, b.address, a.nLength) == 0;
}

bool IsBroadcast(const NET_ADDRESS& a) {
  if (a.nLength == 0) return true;
  for (RTS_UI32 i = 0; i < a.nLength; i++)
    if (a.address[i] != 0xFF) return false;
  return true;
}

// ---- Settings ------------------------------------------------------------------

RTS_I32 ReadInt(const char* pszKey, RTS_I32 iDefault) {
  RTS_I32 value = iDefault;
  return SettgGetIntValue(BLKDRVTCP_SECTION, pszKey, &value, iDefault, 0) == ERR_OK ? value : iDefault;
}
RTS_I32 ReadInt(const char* pszKey, RTS_I32 iDefault, RTS_I32 iMin, RTS_I32 iMax, RTS_UI32 ulRange) {
  return SettgGetIntValueInRange(BLKDRVTCP_SECTION, pszKey, iDefault, iMin, iMax, ulRange, nullptr);
}

// A text setting; false when the key is missing.
bool ReadText(const char* pszKey, char* pszValue, RTS_I32 iSize, const char* pszDefault) {
  RTS_I32 size = iSize;
  const RTS_RESULT r = SettgGetStringValue(BLKDRVTCP_SECTION, pszKey, pszValue, &size, pszDefault, 0);
  if (r != ERR_OK && r != ERR_BUFFERSIZE) CMUtlSafeStrCpy(pszValue, static_cast<RTS_SIZE>(iSize), pszDefault);
  return r == ERR_OK || r == ERR_BUFFERSIZE;
}

// An address setting: true with the address when present and valid; a
// present invalid value (an empty one too) is logged with the given text.
bool ReadAddress(const char* pszKey, RTS_UI32* pulAddress, RTS_UI32 ulInvalidInfo, const char* pszInvalid) {
  char text[kSettingTextSize];
  if (!ReadText(pszKey, text, sizeof text, "")) return false;
  if (text[0] != 0 && SysSockInetAddr(text, pulAddress) == ERR_OK) return true;
  DriverLog(LOG_ERROR, ulInvalidInfo, pszInvalid, text);
  return false;
}

// The own IPv4 address when neither "ipaddress" nor "LocalAddress" gives it:
// from the host name's addresses, one that is not 127.x or 144.x first.
RTS_UI32 HostAddress() {
  char name[kSettingTextSize] = {};
  SOCKET_HOSTENT host = {};
  const RTS_UI32 loopback = SysSockHtonl(kLoopback);
  if (SysSockGetHostName(name, sizeof name) != ERR_OK || SysSockGetHostByName(name, &host) != ERR_OK ||
      host.h_addr_list == nullptr)
    return loopback;
  RTS_UI32 other = 0;
  for (char** p = host.h_addr_list; *p; p++) {
    RTS_UI32 a = 0;
    memcpy(&a, *p, 4);
    const RTS_UI8 first = reinterpret_cast<const RTS_UI8*>(&a)[0];
    if (first != 127 && first != 144) return a;
    if (other == 0 && a != loopback) other = a;
  }
  return other != 0 ? other : loopback;
}

void SetOption(RTS_HANDLE h, RTS_I32 iLevel, RTS_I32 iOption, RTS_UI32 ulFailInfo, RTS_UI32 ulFailClass,
               const char* pszFail) {
  RTS_I32 on = 1;
  if (SysSockSetOption(h, iLevel, iOption, &on, sizeof on) != ERR_OK) DriverLog(ulFailClass, ulFailInfo, "%s", pszFail);
}

void SetConnectionOptions(RTS_HANDLE h) {
  SetOption(h, SOCKET_SOL, SOCKET_SO_KEEPALIVE, 7, LOG_WARNING, "Could not set socket option KEEPALIVE");
  SetOption(h, SOCKET_IPPROTO_TCP, SOCKET_TCP_NODELAY, 8, LOG_WARNING, "Could not disable the nagle algorithm");
}

bool SetNonBlocking(RTS_HANDLE h) {
  RTS_I32 on = 1;
  return SysSockIoctl(h, SOCKET_FIONBIO, &on) == ERR_OK;
}

// ---- Connections (under the pool lock) ------------------------------------------

// The connection list, walked only under the pool's lock: the links are
// read as they are instead of taking that lock once more for every step
// (the task walks all connections several times a round).
BLKDRVTCP_CONNECTION* ConnectionOf(MEMPOOL_BLOCK_HEADER* pHeader) {
  return pHeader ? reinterpret_cast<BLKDRVTCP_CONNECTION*>(pHeader + 1) : nullptr;
}
BLKDRVTCP_CONNECTION* First() { return ConnectionOf(static_cast<MEMPOOL_HEADER*>(s.hPool)->pUsedHead); }
BLKDRVTCP_CONNECTION* Next(BLKDRVTCP_CONNECTION* c) {
  return ConnectionOf((reinterpret_cast<MEMPOOL_BLOCK_HEADER*>(c) - 1)->pNext);
}

bool Open(const BLKDRVTCP_CONNECTION* c) {
  return c->ulState == BLKDRVTCP_STATE_ACCEPTED || c->ulState == BLKDRVTCP_STATE_CONNECTED;
}

void Mark(BLKDRVTCP_CONNECTION* c) { c->ulState |= BLKDRVTCP_STATE_CLOSE; }
// The same where the task reads a connection without holding the lock.
void MarkFromTask(BLKDRVTCP_CONNECTION* c) {
  MemPoolScope lock(s.hPool);
  Mark(c);
}

bool Expired(const BLKDRVTCP_CLOSED& e, RTS_UI32 now) {
  return e.peer.nLength != BLKDRVTCP_NETADDR_LEN || now - e.ulTime > s.ulTimeout;
}

void RememberClosed(const NET_ADDRESS& peer, bool bNoValidFrame) {
  if (s.pClosed == nullptr || s.iClosed == 0) return;
  const RTS_UI32 now = SysTimeGetMs();
  BLKDRVTCP_CLOSED* slot = nullptr;
  for (RTS_I32 i = 0; i < s.iClosed && slot == nullptr; i++)
    if (Expired(s.pClosed[i], now)) slot = &s.pClosed[i];
  if (slot == nullptr) {
    slot = &s.pClosed[0];
    for (RTS_I32 i = 1; i < s.iClosed; i++)
      if (now - s.pClosed[i].ulTime > now - slot->ulTime) slot = &s.pClosed[i];
  }
  slot->peer = peer;
  slot->ulTime = now;
  slot->bNoValidFrame = bNoValidFrame ? 1 : 0;
}

// A lookup clears the expired entries it passes. bAccept: the IPv4 address
// of a peer that closed without a valid frame; else the whole address.
bool RecentlyClosed(const NET_ADDRESS& peer, bool bAccept) {
  if (s.pClosed == nullptr) return false;
  const RTS_UI32 now = SysTimeGetMs();
  for (RTS_I32 i = 0; i < s.iClosed; i++) {
    BLKDRVTCP_CLOSED& e = s.pClosed[i];
    if (Expired(e, now)) {
      e.peer.nLength = 0;
      continue;
    }
    if (bAccept ? (e.bNoValidFrame && IpOf(e.peer) == IpOf(peer)) : SameNetAddress(e.peer, peer)) return true;
  }
  return false;
}

void CloseConnection(BLKDRVTCP_CONNECTION* c, bool bTimedOut) {
  const IpText ip = TextOf(IpOf(c->peer));
  if (bTimedOut)
    DriverLog(LOG_DEBUG, 17, "Connection to <ipaddress>%s</ipaddress>, port <port>%d</port> closed by timeout", ip.text,
              PortOf(c->peer));
  else
    DriverLog(LOG_DEBUG, 16, "Connection to <ipaddress>%s</ipaddress>, port <port>%d</port> closed", ip.text,
              PortOf(c->peer));
  MemPoolRemoveUsedBlock(c);
  SysSockClose(c->hSocket);
  if ((c->ulState & ~BLKDRVTCP_STATE_CLOSE) == BLKDRVTCP_STATE_ACCEPTED) {
    RememberClosed(c->peer, c->bValidFrame == 0);
    s.iAccepted--;
  }
  MemPoolPutBlock(c);
}

// Sends on from the send position: ERR_OK (all sent, or the rest left for
// later), ERR_NO_BUFFER when the socket would block, ERR_FAILED on an error
// (the connection is marked to close).
RTS_RESULT ContinueSend(BLKDRVTCP_CONNECTION* c) {
  if (c->iSendPosition < 0) return ERR_OK;
  const RTS_I32 frameSize = static_cast<RTS_I32>(BlkDrvTcpFrameLength(c->abySend));
  RTS_RESULT r = ERR_OK;
  const RTS_I32 sent = SysSockSend(c->hSocket, c->abySend + c->iSendPosition, frameSize - c->iSendPosition, 0, &r);
  if (r == ERR_SOCK_WOULDBLOCK) return ERR_NO_BUFFER;
  if (r != ERR_OK || sent < 0) {
    const IpText ip = TextOf(IpOf(c->peer));
    DriverLog(LOG_DEBUG, 15, "Failed to send data to <ipaddress>%s</ipaddress>, port <port>%d</port>", ip.text,
              PortOf(c->peer));
    Mark(c);
    return ERR_FAILED;
  }
  c->iSendPosition += sent;
  if (c->iSendPosition >= frameSize) c->iSendPosition = -1;
  return ERR_OK;
}

// Whether a sender leaves its frame to the task: while the task works, but
// not when it has been at work for long (a service handler that runs in it),
// so that a slow step holds up no other connection's replies.
bool LeftToTask() {
  return s.bTaskAtWork.load(std::memory_order_relaxed) &&
         SysTimeGetMs() - s.ulWorkStart.load(std::memory_order_relaxed) < BLKDRVTCP_LEAVE_TO_TASK_MS;
}

// The frame is taken into the send buffer and sent as far as the socket
// takes it: ERR_OK, or ERR_FAILED on a send error.
RTS_RESULT StartFrame(BLKDRVTCP_CONNECTION* c, const RTS_UI8* pPacket, RTS_UI32 ulSize) {
  if (BlkDrvTcpFrameWrite(c->abySend, pPacket, ulSize) == 0) return ERR_FAILED;
  c->iSendPosition = 0;
  c->ulLastSend = SysTimeGetMs();
  if (c->ulState == BLKDRVTCP_STATE_CONNECTING || LeftToTask()) return ERR_OK;
  // A frame the socket cannot take now stays in the send buffer and goes out
  // with the next pending send: it is accepted, not handed back, or the
  // router would queue a second copy of it.
  return ContinueSend(c) == ERR_FAILED ? ERR_FAILED : ERR_OK;
}

// The oldest accepted connection that has not sent a valid frame yet; it
// makes room for a new one when the server is full.
BLKDRVTCP_CONNECTION* OldestUnproven() {
  BLKDRVTCP_CONNECTION* oldest = nullptr;
  const RTS_UI32 now = SysTimeGetMs();
  for (BLKDRVTCP_CONNECTION* c = First(); c; c = Next(c))
    if (c->ulState == BLKDRVTCP_STATE_ACCEPTED && !c->bValidFrame &&
        (oldest == nullptr || now - c->ulLastReceive > now - oldest->ulLastReceive))
      oldest = c;
  return oldest;
}

// ---- The task's steps ------------------------------------------------------------

// Pending sends, and at most one connection closed: marked, or timed out
// (T / 3 for an accepted connection without a valid frame).
void CloseDue() {
  MemPoolScope lock(s.hPool);
  const RTS_UI32 now = SysTimeGetMs();
  bool closed = false;
  for (BLKDRVTCP_CONNECTION* c = First(); c;) {
    BLKDRVTCP_CONNECTION* next = Next(c);
    if (Open(c)) ContinueSend(c);
    if (!closed) {
      const bool marked = (c->ulState & BLKDRVTCP_STATE_CLOSE) != 0;
      bool timedOut = false;
      if (!marked && Open(c)) {
        const RTS_UI32 limit =
            (c->ulState == BLKDRVTCP_STATE_ACCEPTED && !c->bValidFrame) ? s.ulTimeout / 3 : s.ulTimeout;
        timedOut = now - c->ulLastSend > limit || now - c->ulLastReceive > limit;
      }
      if (marked || timedOut) {
        CloseConnection(c, timedOut);
        closed = true;
      }
    }
    c = next;
  }
}

// Before the task waits or sleeps: the frames senders left to it are sent,
// and senders send their own from now on.
void StopWork() {
  MemPoolScope lock(s.hPool);
  for (BLKDRVTCP_CONNECTION* c = First(); c; c = Next(c))
    if (Open(c)) ContinueSend(c);
  s.bTaskAtWork.store(false, std::memory_order_relaxed);
}

// The task starts working: senders leave their frames to it.
void StartWork() {
  s.ulWorkStart.store(SysTimeGetMs(), std::memory_order_relaxed);
  s.bTaskAtWork.store(true, std::memory_order_relaxed);
}
void ConnectProgress() {
  MemPoolScope lock(s.hPool);
  for (BLKDRVTCP_CONNECTION* c = First(); c; c = Next(c)) {
    if (c->ulState != BLKDRVTCP_STATE_CONNECTING) continue;
    SOCKET_FD_SET writable, failed;
    SysSockFdZero(&writable);
    SysSockFdZero(&failed);
    SysSockFdInit(c->hSocket, &writable);
    SysSockFdInit(c->hSocket, &failed);
    SOCKET_TIMEVAL now = {0, 0};
    RTS_I32 ready = 0;
    const RTS_RESULT r = SysSockSelect(0, nullptr, &writable, &failed, &now, &ready);
    if (r == ERR_SOCK_TIMEDOUT) continue;
    bool error = r != ERR_OK || SysSockFdIsset(c->hSocket, &failed);
    if (!error && SysSockFdIsset(c->hSocket, &writable)) {
      RTS_I32 soError = 0, length = sizeof soError;
      error = SysSockGetOption(c->hSocket, SOCKET_SOL, SOCKET_SO_ERROR, &soError, &length) != ERR_OK || soError != 0;
      if (!error) {
        const IpText ip = TextOf(IpOf(c->peer));
        DriverLog(LOG_DEBUG, 18, "Connected to address <ipaddress>%s</ipaddress>, port <port>%d</port>", ip.text,
                  PortOf(c->peer));
        c->ulState = BLKDRVTCP_STATE_CONNECTED;
        c->ulLastReceive = c->ulLastSend = SysTimeGetMs();
        ContinueSend(c);
        continue;
      }
    }
    if (error) {
      const IpText ip = TextOf(IpOf(c->peer));
      DriverLog(LOG_DEBUG, 14, "Connect to address <ipaddress>%s</ipaddress>, port <port>%d</port> failed", ip.text,
                PortOf(c->peer));
      Mark(c);
      break;
    }
  }
}

// Whether new connections wait; the wait ends after
// BLKDRVTCP_ACCEPT_BACKOFF_MS.
bool AcceptPaused() {
  if (s.bAcceptPaused && SysTimeGetMs() - s.ulAcceptPausedAt >= BLKDRVTCP_ACCEPT_BACKOFF_MS) s.bAcceptPaused = false;
  return s.bAcceptPaused;
}

// No descriptor or buffer was left to accept a waiting connection, which
// keeps the listening socket readable. As at the server limit, the oldest
// connection that never sent a valid frame gives way; without one, new
// connections wait for BLKDRVTCP_ACCEPT_BACKOFF_MS while the open ones are
// served. Logged once per interval, however often it happens.
void OutOfDescriptors() {
  const RTS_UI32 now = SysTimeGetMs();
  if (!s.bExhaustionLogged || now - s.ulExhaustionLoggedAt >= BLKDRVTCP_ACCEPT_BACKOFF_MS) {
    s.bExhaustionLogged = true;
    s.ulExhaustionLoggedAt = now;
    DriverLog(LOG_WARNING, 38,
              "No descriptor or buffer left to accept a connection, <connections>%d</connections> open: new "
              "connections wait",
              static_cast<int>(BlkDrvTcpConnections()));
  }
  MemPoolScope lock(s.hPool);
  if (BLKDRVTCP_CONNECTION* idle = OldestUnproven()) {
    CloseConnection(idle, false);
    return;
  }
  s.bAcceptPaused = true;
  s.ulAcceptPausedAt = now;
}

// Whether a connection waits on the listening socket (polled without
// waiting). Only then is accept called: without a free descriptor it fails
// also when no connection waits. After a wait that had the listening socket
// in its set and found it quiet, the poll is left out: a connection that came
// since makes the next wait return at once.
bool ConnectionWaits() {
  if (s.bListenQuiet) return false;
  SOCKET_FD_SET set;
  SysSockFdZero(&set);
  SysSockFdInit(s.hListen, &set);
  SOCKET_TIMEVAL now = {0, 0};
  RTS_I32 ready = 0;
  return SysSockSelect(0, &set, nullptr, nullptr, &now, &ready) == ERR_OK && ready > 0;
}

void AcceptOne() {
  if (s.hListen == RTS_INVALID_HANDLE || AcceptPaused() || !ConnectionWaits()) return;
  SOCKET_ADDRESS peer = {};
  RTS_I32 length = sizeof peer;
  RTS_RESULT r = ERR_OK;
  const RTS_HANDLE h = SysSockAccept(s.hListen, &peer, &length, &r);
  if (h == RTS_INVALID_HANDLE || r != ERR_OK) {
    if (r == ERR_NO_BUFFER) OutOfDescriptors();
    return;
  }
  const NET_ADDRESS peerAddress = NetAddressOf(SysSockNtohs(peer.sin_port), peer.sin_addr);
  if (s.bPeerSet && peer.sin_addr != s.ulPeer) {
    SysSockClose(h);
    return;
  }
  MemPoolScope lock(s.hPool);
  if (RecentlyClosed(peerAddress, true)) {
    SysSockClose(h);
    return;
  }
  SetConnectionOptions(h);
  const bool nonBlocking = SetNonBlocking(h);
  if (!nonBlocking) DriverLog(LOG_ERROR, 9, "%s", "Could not set socket to non blocking IO");
  if (s.iAccepted >= s.iMaxServer && s.iMaxServer > 0) {
    // Full: a connection that never proved itself with a valid frame gives
    // way, so idle connections cannot lock out every client.
    if (BLKDRVTCP_CONNECTION* idle = OldestUnproven()) CloseConnection(idle, false);
  }
  BLKDRVTCP_CONNECTION* c = nullptr;
  if (s.iAccepted < s.iMaxServer && nonBlocking)
    c = static_cast<BLKDRVTCP_CONNECTION*>(MemPoolGetBlock2(s.hPool, 1, BLKDRVTCP_COMPONENT_NAME, nullptr));
  if (c == nullptr) {
    SysSockClose(h);
    if (s.iAccepted >= s.iMaxServer)
      DriverLog(LOG_DEBUG, 34, "Server limit of <instances>%d</instances> instances reached", s.iMaxServer);
    else DriverLog(LOG_ERROR, 10, "%s", "Could not allocate memory");
    return;
  }
  s.iAccepted++;
  const IpText ip = TextOf(peer.sin_addr);
  DriverLog(LOG_DEBUG, 22, "Accept connection from address <ipaddress>%s</ipaddress>, port <port>%d</port>", ip.text,
            PortOf(peerAddress));
  c->hSocket = h;
  c->ulState = BLKDRVTCP_STATE_ACCEPTED;
  c->peer = peerAddress;
  c->ulLastReceive = c->ulLastSend = SysTimeGetMs();
  c->iReceiveFill = 0;
  c->iSendPosition = -1;
  c->bValidFrame = 0;
  MemPoolAppendUsedBlock(c);
}

// Fills the read set with open connections, starting where the last set
// ended, so that every connection is waited on even when there are more than
// a set holds; the listening socket comes first. True when some connections
// did not fit.
bool BuildReadSet(SOCKET_FD_SET* pSet) {
  SysSockFdZero(pSet);
  if (s.hListen != RTS_INVALID_HANDLE && !s.bAcceptPaused) SysSockFdInit(s.hListen, pSet);
  MemPoolScope lock(s.hPool);
  RTS_UI32 open = 0;
  for (BLKDRVTCP_CONNECTION* c = First(); c; c = Next(c))
    if (Open(c)) open++;
  if (open == 0) return false;
  const RTS_UI32 room = SOCKET_FD_SETSIZE - pSet->fd_count;
  const RTS_UI32 start = s.ulReadSetStart % open;
  RTS_UI32 added = 0;
  auto add = [&](bool fromStart) {
    RTS_UI32 index = 0;
    for (BLKDRVTCP_CONNECTION* c = First(); c && added < room; c = Next(c)) {
      if (!Open(c)) continue;
      if ((index >= start) == fromStart && SysSockFdInit(c->hSocket, pSet) == ERR_OK) added++;
      index++;
    }
  };
  add(true);
  add(false);
  s.ulReadSetStart = start + added;
  return added < open;
}

// One non-blocking receive of at most `wanted` bytes of the current frame:
// the bytes read, 0 when none wait; -1 when the connection ended or failed
// (marked to close, logged).
RTS_I32 ReceivePart(BLKDRVTCP_CONNECTION* c, RTS_UI32 wanted, bool header) {
  RTS_RESULT r = ERR_OK;
  const RTS_I32 got = SysSockRecv(c->hSocket, c->abyReceive + c->iReceiveFill, static_cast<RTS_I32>(wanted), 0, &r);
  if (r == ERR_OK && got > 0) return got;
  if (r == ERR_SOCK_WOULDBLOCK) return 0;
  MarkFromTask(c);
  if (got == 0 && r == ERR_SOCK_CLOSED) DriverLog(LOG_DEBUG, 33, "%s", "Connection closed by peer");
  else if (header)
    DriverLog(LOG_DEBUG, 35,
              "Receive of header failed, <expected length>%d</expected length>, <length>%d</length>, "
              "<result>%d</result>",
              static_cast<int>(wanted), static_cast<int>(got), static_cast<int>(r));
  else
    DriverLog(LOG_DEBUG, 20,
              "Receive failed, <expected length>%d</expected length>, <length>%d</length>, <result>%d</result>",
              static_cast<int>(wanted), static_cast<int>(got), static_cast<int>(r));
  return -1;
}

// Reads what one connection has of its current frame (at most one frame),
// with non-blocking receives of at most the rest of the header and then of
// the frame: what waits in the socket decides how much comes, so no count
// of waiting bytes is asked for. *pbComplete when the frame is complete.
void ReceiveSome(BLKDRVTCP_CONNECTION* c, bool* pbComplete) {
  if (c->iReceiveFill < static_cast<RTS_I32>(BLKDRVTCP_HEADER_SIZE)) {
    const RTS_I32 got = ReceivePart(c, BlkDrvTcpFrameWanted(c->abyReceive, c->iReceiveFill), true);
    if (got <= 0) return;
    c->iReceiveFill += got;
    switch (BlkDrvTcpFrameCheck(c->abyReceive, c->iReceiveFill)) {
      case BLKDRVTCP_FRAME_BAD_MAGIC:
        DriverLog(LOG_DEBUG, 21, "Check of MagicTag failed, received tag: <tag>0x%08lX</tag>, synchronization lost",
                  static_cast<unsigned long>(BlkDrvTcpFrameMagic(c->abyReceive)));
        MarkFromTask(c);
        return;
      case BLKDRVTCP_FRAME_BAD_LENGTH:
        DriverLog(LOG_DEBUG, 24, "Invalid receive message length: <length>%ld</length>",
                  static_cast<long>(BlkDrvTcpFrameLength(c->abyReceive)));
        MarkFromTask(c);
        return;
      default:
        break;
    }
    if (c->iReceiveFill < static_cast<RTS_I32>(BLKDRVTCP_HEADER_SIZE)) return;
  }
  const RTS_UI32 wanted = BlkDrvTcpFrameWanted(c->abyReceive, c->iReceiveFill);
  if (wanted > 0) {
    const RTS_I32 got = ReceivePart(c, wanted, false);
    if (got <= 0) return;
    c->iReceiveFill += got;
  }
  if (BlkDrvTcpFrameCheck(c->abyReceive, c->iReceiveFill) == BLKDRVTCP_FRAME_COMPLETE) {
    *pbComplete = true;
    c->iReceiveFill = 0;
    c->ulLastReceive = SysTimeGetMs();
  }
}

// ---- Client side ---------------------------------------------------------------

// Opens a connection to the receiver with the frame in its send buffer:
// ERR_OK connected and sent, ERR_SOCK_WOULDBLOCK connecting, else a failure.
RTS_RESULT Connect(const NET_ADDRESS& receiver, const RTS_UI8* pPacket, RTS_UI32 ulSize) {
  const IpText ip = TextOf(IpOf(receiver));
  const int port = PortOf(receiver);
  if (s.bPeerSet && IpOf(receiver) != s.ulPeer) {
    DriverLog(LOG_DEBUG, 32, "Connect to banned address <ipaddress>%s</ipaddress> port <port>%d</port> suppressed",
              ip.text, port);
    return ERR_FAILED;
  }
  DriverLog(LOG_DEBUG, 31, "Try to connect to address <ipaddress>%s</ipaddress>, port <port>%d</port>...", ip.text,
            port);
  RTS_RESULT r = ERR_OK;
  const RTS_HANDLE h = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &r);
  if (h == RTS_INVALID_HANDLE) {
    DriverLog(LOG_ERROR, 11, "%s", "Failed to create a client socket");
    return ERR_FAILED;
  }
  RTS_I32 on = 1;
  SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_REUSEADDR, &on, sizeof on);
  SOCKET_ADDRESS local = {};
  local.sin_family = SOCKET_AF_INET;
  local.sin_addr = s.bLocalSet ? s.ulLocal : SOCKET_INADDR_ANY;
  if (SysSockBind(h, &local, sizeof local) != ERR_OK || !SetNonBlocking(h)) {
    DriverLog(LOG_ERROR, 12, "%s", "Failed to config the client socket");
    SysSockClose(h);
    return ERR_FAILED;
  }
  SetConnectionOptions(h);
  SOCKET_ADDRESS to = SocketAddressOf(receiver);
  const RTS_RESULT connected = SysSockConnect(h, &to, sizeof to);
  if (connected != ERR_OK && connected != ERR_SOCK_WOULDBLOCK) {
    DriverLog(LOG_DEBUG, 13, "Connect call to address <ipaddress>%s</ipaddress>, port <port>%d</port> failed", ip.text,
              port);
    SysSockClose(h);
    return ERR_FAILED;
  }
  MemPoolScope lock(s.hPool);
  auto* c = static_cast<BLKDRVTCP_CONNECTION*>(MemPoolGetBlock2(s.hPool, 1, BLKDRVTCP_COMPONENT_NAME, nullptr));
  if (c == nullptr) {
    SysSockClose(h);
    DriverLog(LOG_ERROR, 10, "%s", "Could not allocate memory");
    return ERR_FAILED;
  }
  c->hSocket = h;
  c->peer = receiver;
  c->iReceiveFill = 0;
  c->bValidFrame = 0;
  c->ulLastReceive = c->ulLastSend = SysTimeGetMs();
  c->ulState = connected == ERR_OK ? BLKDRVTCP_STATE_CONNECTED : BLKDRVTCP_STATE_CONNECTING;
  MemPoolAppendUsedBlock(c);
  if (connected == ERR_OK)
    DriverLog(LOG_DEBUG, 18, "Connected to address <ipaddress>%s</ipaddress>, port <port>%d</port>", ip.text, port);
  const RTS_RESULT sent = StartFrame(c, pPacket, ulSize);
  return connected == ERR_OK ? sent : ERR_SOCK_WOULDBLOCK;
}

void CloseAll() {
  MemPoolScope lock(s.hPool);
  for (BLKDRVTCP_CONNECTION* c = First(); c;) {
    BLKDRVTCP_CONNECTION* next = Next(c);
    MemPoolRemoveUsedBlock(c);
    SysSockClose(c->hSocket);
    MemPoolPutBlock(c);
    c = next;
  }
  s.iAccepted = 0;
}

}  // namespace

// ---- Receiving ---------------------------------------------------------------------

RTS_RESULT CorrectAdresses(RTS_UI8* pPacket, RTS_UI32 ulSize, BLKDRVTCP_CONNECTION* pConnection) {
  if (pPacket == nullptr || pConnection == nullptr) return ERR_FAILED;
  return BlkDrvTcpCorrectAddresses(pPacket, ulSize, &s.own, &pConnection->peer);
}

RTS_RESULT BlkDrvTcpReceive(SOCKET_FD_SET* pReadable) {
  if (s.hPool == RTS_INVALID_HANDLE) return ERR_FAILED;
  struct Completed {
    BLKDRVTCP_CONNECTION* c;
    bool corrected;
  };
  Completed completed[BLKDRVTCP_MAX_FRAMES_PER_CALL];
  RTS_I32 count = 0, frames = 0;
  auto visit = [&](BLKDRVTCP_CONNECTION* c) {
    bool complete = false;
    ReceiveSome(c, &complete);
    if (!complete) return;
    const RTS_UI32 size = BlkDrvTcpFrameLength(c->abyReceive) - BLKDRVTCP_HEADER_SIZE;
    const RTS_RESULT r = CorrectAdresses(c->abyReceive + BLKDRVTCP_HEADER_SIZE, size, c);
    if (r == ERR_OK) {
      c->bValidFrame = 1;
    } else {
      DriverLog(LOG_DEBUG, 36, "Receive failed in CorrectAdresses(), <result>%d</result>", static_cast<int>(r));
      MarkFromTask(c);
    }
    completed[count++] = {c, r == ERR_OK};
  };
  // The first pass reads the connections the wait found readable (all of
  // them without a read set); each later one only those that completed a
  // frame in the pass before, as only they may hold more: the others gave
  // all they had. The connections to read are taken under the lock, and
  // read without it (only the task closes them), so that senders are not
  // held up by the receives.
  for (bool firstPass = true; frames < BLKDRVTCP_MAX_FRAMES_PER_CALL; firstPass = false) {
    BLKDRVTCP_CONNECTION*
        toRead[SOCKET_FD_SETSIZE > BLKDRVTCP_MAX_FRAMES_PER_CALL ? SOCKET_FD_SETSIZE : BLKDRVTCP_MAX_FRAMES_PER_CALL];
    RTS_I32 n = 0;
    const RTS_I32 previous = count;
    count = 0;
    if (firstPass && pReadable == nullptr) {
      // More connections than a set holds: every one is read, under the lock.
      MemPoolScope lock(s.hPool);
      for (BLKDRVTCP_CONNECTION* c = First(); c && count < BLKDRVTCP_MAX_FRAMES_PER_CALL; c = Next(c))
        if (Open(c)) visit(c);
    } else {
      {
        MemPoolScope lock(s.hPool);
        if (firstPass) {
          for (BLKDRVTCP_CONNECTION* c = First(); c && n < static_cast<RTS_I32>(SOCKET_FD_SETSIZE); c = Next(c))
            if (Open(c) && SysSockFdIsset(c->hSocket, pReadable)) toRead[n++] = c;
        } else {
          for (RTS_I32 i = 0; i < previous; i++)
            if (Open(completed[i].c)) toRead[n++] = completed[i].c;
        }
      }
      for (RTS_I32 i = 0; i < n && frames + count < BLKDRVTCP_MAX_FRAMES_PER_CALL; i++) visit(toRead[i]);
    }
    if (count == 0) break;
    frames += count;
    for (RTS_I32 i = 0; i < count; i++) {
      if (!completed[i].corrected) continue;
      BLKDRVTCP_CONNECTION* c = completed[i].c;
      RouterHandleData(s.ulInterface, c->peer, c->abyReceive + BLKDRVTCP_HEADER_SIZE,
                       BlkDrvTcpFrameLength(c->abyReceive) - BLKDRVTCP_HEADER_SIZE, 0);
    }
  }
  if (frames == 0) return ERR_FAILED;
  return frames >= BLKDRVTCP_MAX_FRAMES_PER_CALL ? ERR_CALL_AGAIN : ERR_OK;
}

namespace {

// The round between the work's start and stop (BlkDrvTcpTaskStep).
RTS_UI32 TaskRound() {
  CloseDue();
  ConnectProgress();
  AcceptOne();
  SOCKET_FD_SET readable;
  const bool listenWaited = s.hListen != RTS_INVALID_HANDLE && !s.bAcceptPaused;
  const bool partial = BuildReadSet(&readable);
  s.bListenQuiet = false;
  if (readable.fd_count == 0) return BLKDRVTCP_IDLE_SLEEP_MS;
  SOCKET_TIMEVAL timeout = {0, BLKDRVTCP_SELECT_TIMEOUT_US};
  RTS_I32 ready = 0;
  StopWork();
  const RTS_RESULT r = SysSockSelect(0, &readable, nullptr, nullptr, &timeout, &ready);
  StartWork();
  if (r == ERR_SOCK_TIMEDOUT) {
    s.bListenQuiet = listenWaited;
    // The connections outside the set may have frames waiting.
    if (!partial) return 0;
    SysSockFdZero(&readable);
  } else if (r != ERR_OK) {
    if (s.iSelectFailures++ < BLKDRVTCP_SELECT_FAILURES_LOGGED)
      DriverLog(LOG_WARNING, 23, "%s", "CAL_SysSockSelect failed, this may decrease the communication performance");
    return BLKDRVTCP_SELECT_FAILURE_SLEEP_MS;
  }
  const bool connectionWaits = s.hListen != RTS_INVALID_HANDLE && SysSockFdIsset(s.hListen, &readable);
  if (r == ERR_OK) s.bListenQuiet = listenWaited && !connectionWaits;
  // With more connections than a set holds, every connection is read.
  const RTS_RESULT received = BlkDrvTcpReceive(partial ? nullptr : &readable);
  if (connectionWaits || received == ERR_OK) return 0;
  return received == ERR_CALL_AGAIN ? BLKDRVTCP_MANY_FRAMES_SLEEP_MS : BLKDRVTCP_NO_FRAME_SLEEP_MS;
}

}  // namespace

RTS_UI32 BlkDrvTcpTaskStep(void) {
  if (s.hPool == RTS_INVALID_HANDLE) return BLKDRVTCP_IDLE_SLEEP_MS;
  // Frames left to the task are sent however the round ends.
  StartWork();
  const RTS_UI32 sleepMs = TaskRound();
  StopWork();
  return sleepMs;
}

// ---- Sending -----------------------------------------------------------------------

RTS_RESULT BlkDrvTcpSend(RTS_UI32 ulDriverHandle, NET_ADDRESS receiver, const RTS_UI8* pPacket, RTS_UI32 ulSize) {
  if (ulDriverHandle != BLKDRVTCP_DRIVER_HANDLE || (receiver.nLength != 0 && receiver.nLength != BLKDRVTCP_NETADDR_LEN))
    return ERR_PARAMETER;
  if (IsBroadcast(receiver)) return ERR_OK;  // TCP reaches no one by broadcast
  if (s.hPool == RTS_INVALID_HANDLE || pPacket == nullptr || ulSize == 0 || ulSize > ROUTER_MAX_PACKET_SIZE)
    return ERR_FAILED;
  {
    MemPoolScope lock(s.hPool);
    for (BLKDRVTCP_CONNECTION* c = First(); c; c = Next(c)) {
      if (!SameNetAddress(c->peer, receiver)) continue;
      if (c->ulState & BLKDRVTCP_STATE_CLOSE) {
        // A client whose connection is about to be closed has left.
        if (c->ulState == (BLKDRVTCP_STATE_ACCEPTED | BLKDRVTCP_STATE_CLOSE)) return ERR_FAILED;
        continue;
      }
      if (c->ulState == BLKDRVTCP_STATE_CONNECTING) return ERR_NO_BUFFER;
      if (c->iSendPosition >= 0) {
        const RTS_RESULT r = ContinueSend(c);
        if (c->iSendPosition >= 0) return r == ERR_FAILED ? ERR_FAILED : ERR_NO_BUFFER;
      }
      return StartFrame(c, pPacket, ulSize);
    }
    // No connection back to a client that has just closed.
    if (s.bServer && RecentlyClosed(receiver, false)) return ERR_FAILED;
  }
  // Whatever the table still holds: only a client's packet is a reason to
  // connect (a server's packet for a client that left is dropped here).
  if (!s.bClient || !BlkDrvTcpOpensConnection(pPacket, ulSize)) return ERR_FAILED;
  const RTS_RESULT r = Connect(receiver, pPacket, ulSize);
  return (r == ERR_OK || r == ERR_SOCK_WOULDBLOCK || r == ERR_NO_BUFFER) ? ERR_OK : ERR_FAILED;
}

// ---- Stages ------------------------------------------------------------------------

namespace {

// More accepted connections than the platform's descriptors allow would end
// in failing accepts: MaxServerConnections is lowered to what the limit
// leaves beside the descriptors in use, the listening socket, the
// connection accepted at the limit before an idle one gives way, and
// BLKDRVTCP_RESERVED_DESCRIPTORS for the rest of the runtime.
void FitToDescriptorLimit() {
  RTS_UI32 limit = 0, inUse = 0;
  if (SysSockGetDescriptorLimits(&limit, &inUse) != ERR_OK) return;
  const long long room = static_cast<long long>(limit) - inUse - BLKDRVTCP_RESERVED_DESCRIPTORS - 2;
  const RTS_I32 fitted = room < 1 ? 1 : (room > s.iMaxServer ? s.iMaxServer : static_cast<RTS_I32>(room));
  if (fitted >= s.iMaxServer) return;
  DriverLog(LOG_WARNING, 37,
            "MaxServerConnections reduced from <instances>%d</instances> to <instances>%d</instances>: the "
            "process may hold <descriptors>%u</descriptors> descriptors, <used>%u</used> in use",
            static_cast<int>(s.iMaxServer), static_cast<int>(fitted), static_cast<unsigned>(limit),
            static_cast<unsigned>(inUse));
  s.iMaxServer = fitted;
}

}  // namespace

RTS_RESULT BlkDrvTcpInit(void) {
  s.ulInterface = ROUTER_INVALID_INTERFACE;
  s.hListen = RTS_INVALID_HANDLE;
  s.hPool = RTS_INVALID_HANDLE;
  s.hTask = s.hReplacedTask = RTS_INVALID_HANDLE;
  s.pClosed = nullptr;
  s.iClosed = 0;
  return ERR_OK;
}

RTS_RESULT BlkDrvTcpInit3(void) {
  // As many accepted connections as the channel server has channels, and one
  // more.
  RTS_I32 maxDefault = BLKDRVTCP_DEFAULT_MAX_SERVER_CONNECTIONS;
  RTS_UI16 channels = 0;
  auto pfMaxChannels = CMImportOptional<PF_NETSERVER_GET_MAX_CHANNELS>("NetServerGetMaxChannels");
  if (pfMaxChannels && pfMaxChannels(&channels) == ERR_OK) maxDefault = channels + 1;
  s.iMaxServer = ReadInt(BLKDRVTCP_KEY_MAX_SERVER_CONNECTIONS, maxDefault, 0, 0xFFFF, SETTG_RANGE_CLAMP);
  if (s.hPool == RTS_INVALID_HANDLE) {
    s.hPool = MemPoolCreateStatic(sizeof(BLKDRVTCP_CONNECTION), sizeof s_poolMemory, s_poolMemory, nullptr);
    if (s.hPool == nullptr) s.hPool = RTS_INVALID_HANDLE;
  }
  s.iAccepted = 0;
  s.iSelectFailures = 0;
  s.bListenQuiet = false;
  s.bAcceptPaused = s.bExhaustionLogged = false;

  s.bClient = ReadInt(BLKDRVTCP_KEY_ENABLE_CLIENT, 1) != 0;
  s.bServer = ReadInt(BLKDRVTCP_KEY_ENABLE_SERVER, 1) != 0;
  s.usPort = 0;
  if (s.bServer) {
    s.usPort = static_cast<RTS_UI16>(
        ReadInt(BLKDRVTCP_KEY_LISTEN_PORT, BLKDRVTCP_DEFAULT_PORT, 0, 0xFFFF, SETTG_RANGE_DEFAULT));
    FitToDescriptorLimit();
    s.iClosed = 2 * s.iMaxServer;
    if (s.iClosed > 0)
      s.pClosed = static_cast<BLKDRVTCP_CLOSED*>(SysMemAllocData(
          BLKDRVTCP_COMPONENT_NAME, static_cast<RTS_UI32>(s.iClosed * sizeof(BLKDRVTCP_CLOSED)), nullptr));
    if (s.pClosed == nullptr) s.iClosed = 0;
  }
  s.ulTimeout = static_cast<RTS_UI32>(ReadInt(BLKDRVTCP_KEY_INACTIVITY_TIMEOUT, BLKDRVTCP_DEFAULT_INACTIVITY_TIMEOUT_S,
                                              0, INT32_MAX / 1000, SETTG_RANGE_DEFAULT_BELOW)) *
                1000u;

  s.bLocalSet = s.bPeerSet = false;
  if (ReadInt(BLKDRVTCP_KEY_LOCAL_ACCESS_ONLY, 0) == 0) {
    s.bLocalSet = ReadAddress(BLKDRVTCP_KEY_LOCAL_ADDRESS, &s.ulLocal, 25,
                              "Invalid local ip address <ipaddress>%s</ipaddress> configured");
    if (s.bLocalSet)
      DriverLog(LOG_INFO, 29, "Local ip address of the only used network adapter: <ipaddress>%s</ipaddress>",
                TextOf(s.ulLocal).text);
    s.bPeerSet = ReadAddress(BLKDRVTCP_KEY_PEER_ADDRESS, &s.ulPeer, 26,
                             "Invalid peer ip address <ipaddress>%s</ipaddress> configured");
    if (s.bPeerSet)
      DriverLog(LOG_INFO, 30, "Only allowed peer ip address: <ipaddress>%s</ipaddress>", TextOf(s.ulPeer).text);
  } else {
    s.bLocalSet = s.bPeerSet = true;
    s.ulLocal = s.ulPeer = SysSockHtonl(kLoopback);
    DriverLog(LOG_INFO, 29, "%s",
              "Local ip address of the only used network adapter: <ipaddress>127.0.0.1</ipaddress>");
    DriverLog(LOG_INFO, 30, "%s", "Only allowed peer ip address: <ipaddress>127.0.0.1</ipaddress>");
  }

  RTS_UI32 ownIp = 0;
  if (!ReadAddress(BLKDRVTCP_KEY_IP_ADDRESS, &ownIp, 2, "Invalid ip address <ipaddress>%s</ipaddress> configured"))
    ownIp = s.bLocalSet ? s.ulLocal : HostAddress();
  s.own = NetAddressOf(s.usPort, ownIp);
  DriverLog(LOG_INFO, 6, "Local network address: <ipaddress>%s</ipaddress>", TextOf(ownIp).text);

  char name[kSettingTextSize];
  ReadText(BLKDRVTCP_KEY_NAME, name, sizeof name, BLKDRVTCP_DEFAULT_NAME);
  CMUtlSafeStrCpy(s.szName, sizeof s.szName, name);
  if (!s.bClient) DriverLog(LOG_INFO, 28, "%s", "Client is disabled");
  if (!s.bServer) DriverLog(LOG_INFO, 27, "%s", "Server is disabled");

  if (s.bServer) {
    RTS_RESULT r = ERR_OK;
    s.hListen = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &r);
    if (s.hListen == RTS_INVALID_HANDLE) {
      DriverLog(LOG_ERROR, 3, "%s", "Failed to create a listening socket");
    } else {
      RTS_I32 on = 1;
      SysSockSetOption(s.hListen, SOCKET_SOL, SOCKET_SO_REUSEADDR, &on, sizeof on);
      SOCKET_ADDRESS local = {};
      local.sin_family = SOCKET_AF_INET;
      local.sin_port = SysSockHtons(s.usPort);
      local.sin_addr = s.bLocalSet ? s.ulLocal : SOCKET_INADDR_ANY;
      // Non-blocking, so that a connection that goes away between the wait
      // and the accept cannot stop the task.
      if (SysSockBind(s.hListen, &local, sizeof local) != ERR_OK ||
          SysSockListen(s.hListen, BLKDRVTCP_LISTEN_BACKLOG) != ERR_OK || !SetNonBlocking(s.hListen)) {
        SysSockClose(s.hListen);
        s.hListen = RTS_INVALID_HANDLE;
        DriverLog(LOG_ERROR, 4, "Failed to configure the listening socket on port <port>%d</port>",
                  static_cast<int>(s.usPort));
      }
    }
  }

  if (s.bClient || s.bServer) {
    NETIF_REGISTRATION reg = {};
    reg.pfSend = BlkDrvTcpSend;
    reg.ulDriverHandle = BLKDRVTCP_DRIVER_HANDLE;
    reg.ulMaxBlockSize = ROUTER_MAX_PACKET_SIZE;
    reg.ulAddressBits = BLKDRVTCP_ADDRESS_BITS;
    reg.ownAddress = s.own;
    CMUtlSafeStrCpy(reg.szName, sizeof reg.szName, s.szName);
    reg.usType = NETIF_TYPE_TCP;
    if (RouterRegisterNetworkInterface(&reg, &s.ulInterface) != ERR_OK) {
      s.ulInterface = ROUTER_INVALID_INTERFACE;
      if (s.hListen != RTS_INVALID_HANDLE) SysSockClose(s.hListen);
      s.hListen = RTS_INVALID_HANDLE;
      DriverLog(LOG_ERROR, 5, "%s", "Failed to register block driver instance");
    }
  }
  return ERR_OK;
}

RTS_RESULT BlkDrvTcpExit3(void) {
  if (s.ulInterface != ROUTER_INVALID_INTERFACE) RouterUnregisterNetworkInterface(s.ulInterface);
  s.ulInterface = ROUTER_INVALID_INTERFACE;
  if (s.hListen != RTS_INVALID_HANDLE) SysSockClose(s.hListen);
  s.hListen = RTS_INVALID_HANDLE;
  if (s.hPool != RTS_INVALID_HANDLE) {
    CloseAll();
    MemPoolDelete(s.hPool, BLKDRVTCP_COMPONENT_NAME);
  }
  s.hPool = RTS_INVALID_HANDLE;
  if (s.pClosed) SysMemFreeData(BLKDRVTCP_COMPONENT_NAME, s.pClosed);
  s.pClosed = nullptr;
  s.iClosed = 0;
  return ERR_OK;
}

namespace {

RTS_RESULT BlkDrvTcpException(RTS_HANDLE hTask, RTS_UI32 ulException, SYSCPU_CONTEXT context);

// The task's body. A task started after an exception first waits until the
// task it replaces has left its loop, so that one task at a time serves the
// connections.
void BlkDrvTcpTask(SYS_TASK_PARAM* p) {
  const RTS_HANDLE hReplaced = static_cast<RTS_HANDLE>(p->pParam);
  SysTaskEnter(p->hTask);
  if (hReplaced != nullptr)
    while (SysTaskJoin(hReplaced, BLKDRVTCP_EXIT_TIMEOUT_MS) == ERR_TIMEOUT &&
           !__atomic_load_n(&p->bExit, __ATOMIC_SEQ_CST)) {
    }
  while (!__atomic_load_n(&p->bExit, __ATOMIC_SEQ_CST)) {
    const RTS_UI32 sleepMs = BlkDrvTcpTaskStep();
    if (sleepMs != 0) SysTaskWaitSleep(p->hTask, sleepMs);
  }
  SysTaskLeave(p->hTask);
  SysTaskEnd(p->hTask, 0);
}

RTS_RESULT StartTask(RTS_HANDLE hReplaced) {
  RTS_RESULT result = ERR_OK;
  const RTS_HANDLE hTask = SysTaskCreateInGroup(BLKDRVTCP_TASK_NAME, BLKDRVTCP_TASK_GROUP, BlkDrvTcpTask, hReplaced,
                                                BLKDRVTCP_TASK_PRIORITY, 0, 0, BlkDrvTcpException, &result);
  if (hTask == RTS_INVALID_HANDLE || hTask == nullptr) return result != ERR_OK ? result : ERR_FAILED;
  s.hTask = hTask;
  return SysTaskResume(hTask);
}

RTS_RESULT BlkDrvTcpException(RTS_HANDLE hTask, RTS_UI32, SYSCPU_CONTEXT context) {
  RTS_RESULT r = ERR_OK;
  const char* name = SysTaskGetName(hTask, &r);
  LogAdd(STD_LOGGER, CMPID_CmpBlkDrvTcp, LOG_EXCEPTION, ERR_EXCEPTION, 1,
         "*EXCEPTION* <task>%s</task> <IP>0x%lx</IP> <BP>0x%lx</BP> <SP>0x%lx</SP>", name ? name : "",
         static_cast<unsigned long>(context.Pc), static_cast<unsigned long>(context.Bp),
         static_cast<unsigned long>(context.Sp));
  SysTaskSetExit(hTask);
  s.hReplacedTask = hTask;
  return StartTask(hTask);
}

}  // namespace

RTS_RESULT BlkDrvTcpInitComm(void) {
  if (s.ulInterface == ROUTER_INVALID_INTERFACE || s.hTask != RTS_INVALID_HANDLE) return ERR_OK;
  return StartTask(nullptr);
}

RTS_RESULT BlkDrvTcpExitComm(void) {
  if (s.hTask != RTS_INVALID_HANDLE) SysTaskExit(s.hTask, BLKDRVTCP_EXIT_TIMEOUT_MS);
  if (s.hReplacedTask != RTS_INVALID_HANDLE) SysTaskExit(s.hReplacedTask, BLKDRVTCP_EXIT_TIMEOUT_MS);
  s.hTask = s.hReplacedTask = RTS_INVALID_HANDLE;
  return ERR_OK;
}

// ---- What tests look at ------------------------------------------------------------

RTS_UI32 BlkDrvTcpInterfaceHandle(void) { return s.ulInterface; }

NET_ADDRESS BlkDrvTcpOwnAddress(void) { return s.own; }

RTS_I32 BlkDrvTcpAcceptedConnections(void) {
  MemPoolScope lock(s.hPool);
  return s.iAccepted;
}

RTS_I32 BlkDrvTcpConnections(void) {
  if (s.hPool == RTS_INVALID_HANDLE) return 0;
  MemPoolScope lock(s.hPool);
  RTS_I32 n = 0;
  for (BLKDRVTCP_CONNECTION* c = First(); c; c = Next(c)) n++;
  return n;
}
