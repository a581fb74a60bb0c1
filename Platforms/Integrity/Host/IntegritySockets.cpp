// The target's TCP/IP socket library over Linux sockets. Numbers are
// translated by name in both directions; the interfaces are the simulated
// board's (RegisterNetworkInterfaces) and the loopback.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "HostServer.h"
#include "IntegritySockets.h"

namespace {

// --- errors

thread_local int t_error = 0;

// One number under its two names. The lookups scan a table from the top and take the first match,
// so where two rows share a number the earlier one wins.
struct Pair {
  int target;
  int host;
};

// On Linux EWOULDBLOCK is the same number as EAGAIN, so the EAGAIN row also serves sockets that
// would block.
constexpr Pair kErrors[] = {
    {TCPIP_EPERM, EPERM},
    {TCPIP_ENOENT, ENOENT},
    {TCPIP_EINTR, EINTR},
    {TCPIP_EIO, EIO},
    {TCPIP_ENXIO, ENXIO},
    {TCPIP_EBADF, EBADF},
    {TCPIP_EAGAIN, EAGAIN},
    {TCPIP_ENOMEM, ENOMEM},
    {TCPIP_EACCES, EACCES},
    {TCPIP_EFAULT, EFAULT},
    {TCPIP_EINVAL, EINVAL},
    {TCPIP_ENFILE, ENFILE},
    {TCPIP_EMFILE, EMFILE},
    {TCPIP_EPIPE, EPIPE},
    {TCPIP_EINPROGRESS, EINPROGRESS},
    {TCPIP_EALREADY, EALREADY},
    {TCPIP_ENOTSOCK, ENOTSOCK},
    {TCPIP_EDESTADDRREQ, EDESTADDRREQ},
    {TCPIP_EMSGSIZE, EMSGSIZE},
    {TCPIP_EPROTOTYPE, EPROTOTYPE},
    {TCPIP_ENOPROTOOPT, ENOPROTOOPT},
    {TCPIP_EPROTONOSUPPORT, EPROTONOSUPPORT},
    {TCPIP_ESOCKTNOSUPPORT, ESOCKTNOSUPPORT},
    {TCPIP_EOPNOTSUPP, EOPNOTSUPP},
    {TCPIP_EAFNOSUPPORT, EAFNOSUPPORT},
    {TCPIP_EADDRINUSE, EADDRINUSE},
    {TCPIP_EADDRNOTAVAIL, EADDRNOTAVAIL},
    {TCPIP_ENETDOWN, ENETDOWN},
    {TCPIP_ENETUNREACH, ENETUNREACH},
    {TCPIP_ECONNABORTED, ECONNABORTED},
    {TCPIP_ECONNRESET, ECONNRESET},
    {TCPIP_ENOBUFS, ENOBUFS},
    {TCPIP_EISCONN, EISCONN},
    {TCPIP_ENOTCONN, ENOTCONN},
    {TCPIP_ESHUTDOWN, ESHUTDOWN},
    {TCPIP_ETIMEDOUT, ETIMEDOUT},
    {TCPIP_ECONNREFUSED, ECONNREFUSED},
    {TCPIP_EHOSTDOWN, EHOSTDOWN},
    {TCPIP_EHOSTUNREACH, EHOSTUNREACH},
};

// A host error the target has no name for becomes an I/O error.
int TargetError(int host) {
  for (const Pair& p : kErrors)
    if (p.host == host) return p.target;
  return TCPIP_EIO;
}

// The reverse lookup, used for error texts. Zero means that the target's number has no row here.
int HostError(int target) {
  for (const Pair& p : kErrors)
    if (p.target == target) return p.host;
  return 0;
}

// Records the error for tcpip_errno on the calling thread and returns -1, so a caller can write
// the failure as a single return statement.
int Fail(int targetError) {
  t_error = targetError;
  return -1;
}
// Reads errno, so it must run directly after the failed host call, before another call can
// overwrite it.
int FailHost() { return Fail(TargetError(errno)); }

// Maps a target number to the host's; false when the target's name has no
// host counterpart.
bool MapTo(std::span<const Pair> pairs, int target, int& host) {
  // On failure the output is left unwritten, so callers must test the result before they use it.
  for (const Pair& p : pairs)
    if (p.target == target) {
      host = p.host;
      return true;
    }
  return false;
}
// Host numbers without a row give the caller's fallback, which lets each caller choose between a
// neutral value, a general error or the raw number.
int MapBack(std::span<const Pair> pairs, int host, int fallback) {
  for (const Pair& p : pairs)
    if (p.host == host) return p.target;
  return fallback;
}

// --- descriptors of this library
//
// Only sockets this library created are reachable through it: a number that
// names another descriptor of the process (the console, a file, the board's
// control socket) is refused as a bad descriptor.
constexpr int kMaxDescriptors = 1 << 16;
// One bit for each descriptor number, in 1024 words of 64. Descriptor 130 is bit 2 of word 2.
// Atomic words let threads open, use and close sockets without a lock.
std::array<std::atomic<uint64_t>, kMaxDescriptors / 64> g_owned{};

// The range is tested before the table is indexed, so negative and oversized numbers are answered
// without touching it.
bool Owned(int fd) {
  return fd >= 0 && fd < kMaxDescriptors && (g_owned[fd / 64].load(std::memory_order_acquire) >> (fd % 64)) & 1u;
}
// Takes a new host socket into the library; -1 (EMFILE) when its number is
// beyond the library's table.
int Adopt(int fd) {
  // The socket is closed here because the caller gets -1 and would have no number left to close it
  // by.
  if (fd >= kMaxDescriptors) {
    ::close(fd);
    return Fail(TCPIP_EMFILE);
  }
  g_owned[fd / 64].fetch_or(uint64_t{1} << (fd % 64), std::memory_order_release);
  return fd;
}
// Clears one bit and leaves the other 63 descriptors of the word as they are, even when other
// threads change them at the same time.
void Release(int fd) { g_owned[fd / 64].fetch_and(~(uint64_t{1} << (fd % 64)), std::memory_order_release); }

// Calls that named a descriptor the library does not own (one closed
// already, or never its own).
std::atomic<uint64_t> g_unknownDescriptorUses{0};

// Returns from the enclosing function, so it belongs at the top of a call that reports failure as
// -1. It evaluates its argument in the caller's scope and counts the refused use for
// SocketUsesOfUnknownDescriptors.
#define CHECK_SOCKET(fd)                                             \
  if (!Owned(fd)) {                                                  \
    g_unknownDescriptorUses.fetch_add(1, std::memory_order_relaxed); \
    return Fail(TCPIP_EBADF);                                        \
  }

// --- numbers

constexpr Pair kFamilies[] = {{TCPIP_AF_INET, AF_INET}, {TCPIP_AF_UNSPEC, AF_UNSPEC}};
constexpr Pair kTypes[] = {
    {TCPIP_SOCK_STREAM, SOCK_STREAM}, {TCPIP_SOCK_DGRAM, SOCK_DGRAM}, {TCPIP_SOCK_RAW, SOCK_RAW}};
// The host's IPPROTO_IP is zero, which makes socket() choose the usual protocol of the type, such
// as TCP for a stream.
constexpr Pair kProtocols[] = {{TCPIP_IPPROTO_IP, IPPROTO_IP},
                               {TCPIP_IPPROTO_ICMP, IPPROTO_ICMP},
                               {TCPIP_IPPROTO_TCP, IPPROTO_TCP},
                               {TCPIP_IPPROTO_UDP, IPPROTO_UDP}};
constexpr Pair kLevels[] = {
    {TCPIP_SOL_SOCKET, SOL_SOCKET}, {TCPIP_IPPROTO_IP, IPPROTO_IP}, {TCPIP_IPPROTO_TCP, IPPROTO_TCP}};
constexpr Pair kSocketOptions[] = {
    {TCPIP_SO_DEBUG, SO_DEBUG},         {TCPIP_SO_ACCEPTCONN, SO_ACCEPTCONN},
    {TCPIP_SO_REUSEADDR, SO_REUSEADDR}, {TCPIP_SO_KEEPALIVE, SO_KEEPALIVE},
    {TCPIP_SO_DONTROUTE, SO_DONTROUTE}, {TCPIP_SO_BROADCAST, SO_BROADCAST},
    {TCPIP_SO_LINGER, SO_LINGER},       {TCPIP_SO_OOBINLINE, SO_OOBINLINE},
    {TCPIP_SO_REUSEPORT, SO_REUSEPORT}, {TCPIP_SO_SNDBUF, SO_SNDBUF},
    {TCPIP_SO_RCVBUF, SO_RCVBUF},       {TCPIP_SO_SNDLOWAT, SO_SNDLOWAT},
    {TCPIP_SO_RCVLOWAT, SO_RCVLOWAT},   {TCPIP_SO_SNDTIMEO, SO_SNDTIMEO},
    {TCPIP_SO_RCVTIMEO, SO_RCVTIMEO},   {TCPIP_SO_ERROR, SO_ERROR},
    {TCPIP_SO_TYPE, SO_TYPE},
};
constexpr Pair kIpOptions[] = {
    {TCPIP_IP_OPTIONS, IP_OPTIONS},
    {TCPIP_IP_HDRINCL, IP_HDRINCL},
    {TCPIP_IP_TOS, IP_TOS},
    {TCPIP_IP_TTL, IP_TTL},
    {TCPIP_IP_MULTICAST_IF, IP_MULTICAST_IF},
    {TCPIP_IP_MULTICAST_TTL, IP_MULTICAST_TTL},
    {TCPIP_IP_MULTICAST_LOOP, IP_MULTICAST_LOOP},
    {TCPIP_IP_ADD_MEMBERSHIP, IP_ADD_MEMBERSHIP},
    {TCPIP_IP_DROP_MEMBERSHIP, IP_DROP_MEMBERSHIP},
};
constexpr Pair kTcpOptions[] = {{TCPIP_TCP_NODELAY, TCP_NODELAY}, {TCPIP_TCP_MAXSEG, TCP_MAXSEG}};
constexpr Pair kMessageFlags[] = {
    {TCPIP_MSG_OOB, MSG_OOB},         {TCPIP_MSG_PEEK, MSG_PEEK},         {TCPIP_MSG_DONTROUTE, MSG_DONTROUTE},
    {TCPIP_MSG_EOR, MSG_EOR},         {TCPIP_MSG_TRUNC, MSG_TRUNC},       {TCPIP_MSG_CTRUNC, MSG_CTRUNC},
    {TCPIP_MSG_WAITALL, MSG_WAITALL}, {TCPIP_MSG_DONTWAIT, MSG_DONTWAIT},
};
constexpr Pair kShutdown[] = {{TCPIP_SHUT_RD, SHUT_RD}, {TCPIP_SHUT_WR, SHUT_WR}, {TCPIP_SHUT_RDWR, SHUT_RDWR}};
constexpr Pair kPollEvents[] = {{TCPIP_POLLIN, POLLIN},   {TCPIP_POLLPRI, POLLPRI}, {TCPIP_POLLOUT, POLLOUT},
                                {TCPIP_POLLERR, POLLERR}, {TCPIP_POLLHUP, POLLHUP}, {TCPIP_POLLNVAL, POLLNVAL}};
// Resolver failures have their own numbers, returned directly by tcpip_getaddrinfo and not stored
// as the thread's error.
constexpr Pair kResolverErrors[] = {
    {TCPIP_EAI_ADDRFAMILY, EAI_ADDRFAMILY}, {TCPIP_EAI_AGAIN, EAI_AGAIN},
    {TCPIP_EAI_BADFLAGS, EAI_BADFLAGS},     {TCPIP_EAI_FAIL, EAI_FAIL},
    {TCPIP_EAI_FAMILY, EAI_FAMILY},         {TCPIP_EAI_MEMORY, EAI_MEMORY},
    {TCPIP_EAI_NODATA, EAI_NODATA},         {TCPIP_EAI_NONAME, EAI_NONAME},
    {TCPIP_EAI_SERVICE, EAI_SERVICE},       {TCPIP_EAI_SOCKTYPE, EAI_SOCKTYPE},
    {TCPIP_EAI_SYSTEM, EAI_SYSTEM},
};

// Bit sets: every target bit must have a host name.
bool MapBits(std::span<const Pair> pairs, int target, int& host) {
  // Each matched bit is struck from the target value, so what remains at the end is the set of
  // bits without a row. The known bits are written to host even when the result is false;
  // tcpip_poll relies on that.
  host = 0;
  for (const Pair& p : pairs)
    if (target & p.target) {
      host |= p.host;
      target &= ~p.target;
    }
  return target == 0;
}
// Host bits without a row are dropped silently, unlike in MapBits, which reports them.
int MapBitsBack(std::span<const Pair> pairs, int host) {
  int target = 0;
  for (const Pair& p : pairs)
    if (host & p.host) target |= p.target;
  return target;
}

// --- addresses

bool ToHost(const tcpip_sockaddr* address, uint32_t length, sockaddr_in& out) {
  // Goes through a local copy, since the caller's pointer is to a generic address that need not be
  // aligned or typed as the IPv4 record. On failure the thread's error is already set, so callers
  // just return -1.
  tcpip_sockaddr_in in;
  if (address == nullptr || length < sizeof in) {
    Fail(TCPIP_EINVAL);
    return false;
  }
  memcpy(&in, address, sizeof in);
  if (in.sin_family != TCPIP_AF_INET) {
    Fail(TCPIP_EAFNOSUPPORT);
    return false;
  }
  out = {};
  out.sin_family = AF_INET;
  // Port and address are in network order on both sides and are copied without swapping.
  out.sin_port = in.sin_port;
  out.sin_addr.s_addr = in.sin_addr;
  return true;
}

tcpip_sockaddr_in ToTarget(const sockaddr_in& in) {
  tcpip_sockaddr_in out{};
  // The target's record carries its own length, a field that Linux addresses do not have.
  out.sin_len = sizeof out;
  out.sin_family = TCPIP_AF_INET;
  out.sin_port = in.sin_port;
  out.sin_addr = in.sin_addr.s_addr;
  return out;
}

// Copies the address into the caller's record, cut to its length; the
// length becomes the address's own.
void GiveBack(const sockaddr_in& in, tcpip_sockaddr* address, uint32_t* length) {
  // Either pointer may be null, which means that the caller does not want the address.
  if (address == nullptr || length == nullptr) return;
  const tcpip_sockaddr_in out = ToTarget(in);
  // With a length of 8, the first 8 bytes are copied and the length then becomes the full record
  // size, which tells the caller that the address was cut.
  memcpy(address, &out, *length < sizeof out ? *length : sizeof out);
  *length = sizeof out;
}

// --- the simulated interfaces

std::mutex g_networkLock;
// Held by g_networkLock in every use. The object is allocated once and never destroyed, so threads
// still running at process exit can go on using it.
host::NetworkOps& Network() {
  static auto* ops = new host::NetworkOps();
  return *ops;
}

constexpr const char* kLoopbackName = "lo0";
// The constants are written as a little-endian host stores them: the bytes of 0x0100007F in memory
// are 7F 00 00 01.
constexpr uint32_t kLoopbackAddress = 0x0100007Fu;  // 127.0.0.1, network order
constexpr uint32_t kLoopbackMask = 0x000000FFu;     // 255.0.0.0

// The board's interfaces in its order, the loopback last.
std::vector<host::NetworkInterface> Interfaces() {
  std::vector<host::NetworkInterface> list;
  {
    // The board's callback runs under the lock, so it must not register or reset interfaces
    // itself. With no callback registered the list holds the loopback alone.
    std::lock_guard lock(g_networkLock);
    if (Network().list) list = Network().list();
  }
  list.push_back({kLoopbackName, {}, true, kLoopbackAddress, kLoopbackMask});
  return list;
}

bool IsLoopback(const host::NetworkInterface& i) { return i.name == kLoopbackName; }

uint32_t FlagsOf(const host::NetworkInterface& i) {
  if (IsLoopback(i)) return TCPIP_IFF_UP | TCPIP_IFF_LOOPBACK | TCPIP_IFF_RUNNING | TCPIP_IFF_MULTICAST;
  // A board interface counts as up even without a link; the link state shows in the running flag.
  return TCPIP_IFF_UP | TCPIP_IFF_BROADCAST | TCPIP_IFF_MULTICAST | (i.linkUp ? TCPIP_IFF_RUNNING : 0u);
}

tcpip_sockaddr_in Inet(uint32_t address) {
  sockaddr_in in{};
  in.sin_addr.s_addr = address;
  return ToTarget(in);
}

// The interface named in a request record, terminated within its field.
const host::NetworkInterface* Find(const std::vector<host::NetworkInterface>& list,
                                   const char (&name)[TCPIP_IFNAMSIZ]) {
  // A name that fills the whole field has no terminator, so the length is bounded by the field.
  // The result points into the given list and is valid as long as that list is unchanged.
  const std::string wanted(name, strnlen(name, TCPIP_IFNAMSIZ));
  for (const host::NetworkInterface& i : list)
    if (i.name == wanted) return &i;
  return nullptr;
}

// Fills the caller's buffer with whole records and sets ifc_len to the bytes used. Interfaces
// without an address are skipped.
int InterfaceList(tcpip_ifconf* conf) {
  if (conf == nullptr || conf->ifc_buf == nullptr || conf->ifc_len < 0) return Fail(TCPIP_EINVAL);
  int32_t used = 0;
  for (const host::NetworkInterface& i : Interfaces()) {
    if (i.address == 0) continue;
    tcpip_ifreq entry{};
    memcpy(entry.ifr_name, i.name.c_str(), std::min(i.name.size(), sizeof entry.ifr_name - 1));
    const tcpip_sockaddr_in in = Inet(i.address);
    memcpy(&entry.ifr_ifru.ifr_addr, &in, sizeof in);
    // The record that no longer fits ends the list. With room for two and a half records, two are
    // written and the call still succeeds.
    if (conf->ifc_len - used < static_cast<int32_t>(sizeof entry)) break;
    memcpy(conf->ifc_buf + used, &entry, sizeof entry);
    used += sizeof entry;
  }
  conf->ifc_len = used;
  return 0;
}

int InterfaceMask(tcpip_ifreq* request) {
  if (request == nullptr) return Fail(TCPIP_EINVAL);
  // The list is kept in a local variable because Find returns a pointer into it.
  const std::vector<host::NetworkInterface> list = Interfaces();
  const host::NetworkInterface* i = Find(list, request->ifr_name);
  if (i == nullptr) return Fail(TCPIP_ENXIO);
  if (i->address == 0) return Fail(TCPIP_EADDRNOTAVAIL);
  const tcpip_sockaddr_in mask = Inet(i->mask);
  memcpy(&request->ifr_ifru.ifr_addr, &mask, sizeof mask);
  return 0;
}

int ConfigureInterface(const tcpip_ifreq* request, host::NetworkSetting setting) {
  if (request == nullptr) return Fail(TCPIP_EINVAL);
  tcpip_sockaddr_in in;
  memcpy(&in, &request->ifr_ifru.ifr_addr, sizeof in);
  if (in.sin_family != TCPIP_AF_INET) return Fail(TCPIP_EAFNOSUPPORT);
  const std::string name(request->ifr_name, strnlen(request->ifr_name, TCPIP_IFNAMSIZ));
  // The loopback is this library's own entry and not the board's, so its address and mask cannot
  // be changed.
  if (name == kLoopbackName) return Fail(TCPIP_EPERM);
  std::lock_guard lock(g_networkLock);
  // The value goes to the board in network order. A missing callback and a refusal by the board
  // both read as an unknown interface. The lock is held during the call, so the callback must not
  // take it again.
  if (!Network().set || Network().set(name, setting, in.sin_addr) != Success) return Fail(TCPIP_ENXIO);
  return 0;
}

// --- address list

struct IfaddrsEntry {
  // Must stay the first member: tcpip_freeifaddrs turns the node's address back into the entry's
  // address to delete it.
  tcpip_ifaddrs ifa;
  char name[TCPIP_IFNAMSIZ];
  union {
    tcpip_sockaddr_in in;
    tcpip_sockaddr_dl dl;
  } address;
  tcpip_sockaddr_in mask;
};

struct AddrinfoEntry {
  // Must stay the first member, for the same cast in tcpip_freeaddrinfo.
  tcpip_addrinfo ai;
  tcpip_sockaddr_in address;
};

}  // namespace

namespace host {

void RegisterNetworkInterfaces(NetworkOps ops) {
  std::lock_guard lock(g_networkLock);
  Network() = std::move(ops);
}

uint64_t SocketUsesOfUnknownDescriptors() { return g_unknownDescriptorUses.load(std::memory_order_relaxed); }

// Empties both callbacks, which leaves the loopback as the sole interface and makes every attempt
// to configure another one fail.
void ResetNetworkInterfaces() {
  std::lock_guard lock(g_networkLock);
  Network() = NetworkOps{};
}

}  // namespace host

extern "C" {

int tcpip_socket(int family, int type, int protocol) {
  int hostFamily, hostType, hostProtocol;
  // The unspecified family has a row in the table for other uses, so a socket needs the second
  // test to refuse it.
  if (!MapTo(kFamilies, family, hostFamily) || hostFamily != AF_INET) return Fail(TCPIP_EAFNOSUPPORT);
  if (!MapTo(kTypes, type, hostType)) return Fail(TCPIP_EPROTOTYPE);
  if (!MapTo(kProtocols, protocol, hostProtocol)) return Fail(TCPIP_EPROTONOSUPPORT);
  // Close-on-exec is set in the same call, so a program started by another thread at that moment
  // cannot inherit the socket.
  const int fd = ::socket(hostFamily, hostType | SOCK_CLOEXEC, hostProtocol);
  if (fd < 0) return FailHost();
  return Adopt(fd);
}

int tcpip_close(int fd) {
  CHECK_SOCKET(fd);
  // The bit is cleared before the host closes the number. In the other order another thread could
  // be given the same number and adopt it in between, and this Release would then disown its new
  // socket.
  Release(fd);
  // Linux releases the descriptor also when close reports an error.
  if (::close(fd) != 0 && errno != EINTR) return FailHost();
  return 0;
}

int tcpip_bind(int fd, const tcpip_sockaddr* address, uint32_t length) {
  CHECK_SOCKET(fd);
  sockaddr_in in;
  if (!ToHost(address, length, in)) return -1;
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in) == 0 ? 0 : FailHost();
}

int tcpip_listen(int fd, int backlog) {
  CHECK_SOCKET(fd);
  return ::listen(fd, backlog) == 0 ? 0 : FailHost();
}

int tcpip_accept(int fd, tcpip_sockaddr* address, uint32_t* length) {
  CHECK_SOCKET(fd);
  sockaddr_in in{};
  socklen_t size = sizeof in;
  int client;
  // A host signal is not an event the target knows, so an interrupted wait starts again.
  while ((client = ::accept4(fd, reinterpret_cast<sockaddr*>(&in), &size, SOCK_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (client < 0) return FailHost();
  GiveBack(in, address, length);
  // The accepted socket needs its own entry in the table, or later calls on it would be refused.
  return Adopt(client);
}

int tcpip_connect(int fd, const tcpip_sockaddr* address, uint32_t length) {
  CHECK_SOCKET(fd);
  sockaddr_in in;
  if (!ToHost(address, length, in)) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in) == 0) return 0;
  if (errno != EINTR) return FailHost();
  // A host signal interrupted a blocking connect, which goes on in the
  // background: wait for its end as the target's uninterrupted call would.
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  int error = 0;
  socklen_t size = sizeof error;
  // Poll tells just that the attempt has ended. Its outcome is the socket's pending error, zero
  // for a connection that was made; a second connect would not give it reliably.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return FailHost();
  return error == 0 ? 0 : Fail(TargetError(error));
}

int tcpip_shutdown(int fd, int how) {
  CHECK_SOCKET(fd);
  int hostHow;
  if (!MapTo(kShutdown, how, hostHow)) return Fail(TCPIP_EINVAL);
  return ::shutdown(fd, hostHow) == 0 ? 0 : FailHost();
}

}  // extern "C"

namespace {

// Option numbers mean different things at different levels, so the level picks the table. The
// default case is TCP, because the first lookup has let through just the three levels of kLevels.
bool MapOption(int level, int option, int& hostLevel, int& hostOption) {
  if (!MapTo(kLevels, level, hostLevel)) return false;
  switch (level) {
    case TCPIP_SOL_SOCKET:
      return MapTo(kSocketOptions, option, hostOption);
    case TCPIP_IPPROTO_IP:
      return MapTo(kIpOptions, option, hostOption);
    default:
      return MapTo(kTcpOptions, option, hostOption);
  }
}

bool IsTimeout(int level, int option) {
  return level == TCPIP_SOL_SOCKET && (option == TCPIP_SO_SNDTIMEO || option == TCPIP_SO_RCVTIMEO);
}

}  // namespace

extern "C" {

int tcpip_setsockopt(int fd, int level, int option, const void* value, uint32_t length) {
  CHECK_SOCKET(fd);
  int hostLevel, hostOption;
  if (!MapOption(level, option, hostLevel, hostOption)) return Fail(TCPIP_ENOPROTOOPT);
  if (value == nullptr) return Fail(TCPIP_EFAULT);
  int rc;
  if (level == TCPIP_SOL_SOCKET && option == TCPIP_SO_LINGER) {
    // Linger and the timeouts are structures, so they are rebuilt field by field in the host's
    // layout instead of being passed on as bytes.
    tcpip_linger l;
    if (length < sizeof l) return Fail(TCPIP_EINVAL);
    memcpy(&l, value, sizeof l);
    const linger hostLinger{l.l_onoff, l.l_linger};
    rc = ::setsockopt(fd, hostLevel, hostOption, &hostLinger, sizeof hostLinger);
  } else if (IsTimeout(level, option)) {
    tcpip_timeval t;
    if (length < sizeof t) return Fail(TCPIP_EINVAL);
    memcpy(&t, value, sizeof t);
    const timeval hostTime{static_cast<time_t>(t.tv_sec), static_cast<suseconds_t>(t.tv_usec)};
    rc = ::setsockopt(fd, hostLevel, hostOption, &hostTime, sizeof hostTime);
  } else {
    // The remaining values go through unchanged, so the caller must supply them in the layout and
    // size the host expects.
    rc = ::setsockopt(fd, hostLevel, hostOption, value, length);
  }
  return rc == 0 ? 0 : FailHost();
}

int tcpip_getsockopt(int fd, int level, int option, void* value, uint32_t* length) {
  CHECK_SOCKET(fd);
  int hostLevel, hostOption;
  if (!MapOption(level, option, hostLevel, hostOption)) return Fail(TCPIP_ENOPROTOOPT);
  if (value == nullptr || length == nullptr) return Fail(TCPIP_EFAULT);
  if (level == TCPIP_SOL_SOCKET && option == TCPIP_SO_LINGER) {
    linger hostLinger{};
    socklen_t size = sizeof hostLinger;
    // The caller's room is checked before the host is asked, and the copy below is then always a
    // whole record.
    if (*length < sizeof(tcpip_linger)) return Fail(TCPIP_EINVAL);
    if (::getsockopt(fd, hostLevel, hostOption, &hostLinger, &size) != 0) return FailHost();
    const tcpip_linger l{hostLinger.l_onoff, hostLinger.l_linger};
    memcpy(value, &l, sizeof l);
    *length = sizeof l;
    return 0;
  }
  if (IsTimeout(level, option)) {
    timeval hostTime{};
    socklen_t size = sizeof hostTime;
    if (*length < sizeof(tcpip_timeval)) return Fail(TCPIP_EINVAL);
    if (::getsockopt(fd, hostLevel, hostOption, &hostTime, &size) != 0) return FailHost();
    tcpip_timeval t{};
    t.tv_sec = hostTime.tv_sec;
    t.tv_usec = static_cast<int32_t>(hostTime.tv_usec);
    memcpy(value, &t, sizeof t);
    *length = sizeof t;
    return 0;
  }
  socklen_t size = *length;
  if (::getsockopt(fd, hostLevel, hostOption, value, &size) != 0) return FailHost();
  *length = size;
  // Values that are numbers of the library itself.
  if (level == TCPIP_SOL_SOCKET && size >= sizeof(int) && (option == TCPIP_SO_ERROR || option == TCPIP_SO_TYPE)) {
    int v;
    memcpy(&v, value, sizeof v);
    // A pending error of zero means none and must stay zero, since TargetError would turn it into
    // an I/O error. A socket type without a row is handed back as the host's number.
    v = option == TCPIP_SO_ERROR ? (v == 0 ? 0 : TargetError(v)) : MapBack(kTypes, v, v);
    memcpy(value, &v, sizeof v);
  }
  return 0;
}

int tcpip_getpeername(int fd, tcpip_sockaddr* address, uint32_t* length) {
  CHECK_SOCKET(fd);
  if (address == nullptr || length == nullptr) return Fail(TCPIP_EFAULT);
  sockaddr_in in{};
  socklen_t size = sizeof in;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&in), &size) != 0) return FailHost();
  GiveBack(in, address, length);
  return 0;
}

int32_t tcpip_recv(int fd, void* buffer, uint32_t size, int flags) {
  CHECK_SOCKET(fd);
  int hostFlags;
  // A flag without a host name fails the call before any data is taken from the socket.
  if (!MapBits(kMessageFlags, flags, hostFlags)) return Fail(TCPIP_EINVAL);
  ssize_t n;
  while ((n = ::recv(fd, buffer, size, hostFlags)) < 0 && errno == EINTR) {
  }
  return n < 0 ? FailHost() : static_cast<int32_t>(n);
}

int32_t tcpip_send(int fd, const void* buffer, uint32_t size, int flags) {
  CHECK_SOCKET(fd);
  int hostFlags;
  if (!MapBits(kMessageFlags, flags, hostFlags)) return Fail(TCPIP_EINVAL);
  ssize_t n;
  // A peer that has gone answers EPIPE, never the host's signal.
  while ((n = ::send(fd, buffer, size, hostFlags | MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return n < 0 ? FailHost() : static_cast<int32_t>(n);
}

int32_t tcpip_recvfrom(int fd, void* buffer, uint32_t size, int flags, tcpip_sockaddr* from, uint32_t* length) {
  CHECK_SOCKET(fd);
  int hostFlags;
  if (!MapBits(kMessageFlags, flags, hostFlags)) return Fail(TCPIP_EINVAL);
  sockaddr_in in{};
  socklen_t inSize = sizeof in;
  ssize_t n;
  while ((n = ::recvfrom(fd, buffer, size, hostFlags, reinterpret_cast<sockaddr*>(&in), &inSize)) < 0 &&
         errno == EINTR) {
  }
  if (n < 0) return FailHost();
  // A datagram's sender is returned here. The record was zeroed first, so when the host supplies
  // no address the caller sees address and port zero.
  GiveBack(in, from, length);
  return static_cast<int32_t>(n);
}

int32_t tcpip_sendto(int fd, const void* buffer, uint32_t size, int flags, const tcpip_sockaddr* to, uint32_t length) {
  CHECK_SOCKET(fd);
  int hostFlags;
  if (!MapBits(kMessageFlags, flags, hostFlags)) return Fail(TCPIP_EINVAL);
  sockaddr_in in;
  if (!ToHost(to, length, in)) return -1;
  ssize_t n;
  while ((n = ::sendto(fd, buffer, size, hostFlags | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&in), sizeof in)) <
             0 &&
         errno == EINTR) {
  }
  return n < 0 ? FailHost() : static_cast<int32_t>(n);
}

int tcpip_poll(tcpip_pollfd* fds, uint32_t count, const tcpip_timeval* timeout) {
  if (count > 0 && fds == nullptr) return Fail(TCPIP_EFAULT);
  timespec deadline{};
  if (timeout != nullptr) {
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return Fail(TCPIP_EINVAL);
    // The wait is turned into a fixed end on the monotonic clock, so restarts after signals do not
    // lengthen it and changes to the wall clock do not matter.
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // Microseconds may exceed a second, and the sum may carry. At 10 s and 900000000 ns, a timeout
    // of 250000 us gives ns = 1150000000, so the deadline is 11 s and 150000000 ns.
    const int64_t ns = deadline.tv_nsec + static_cast<int64_t>(timeout->tv_usec % 1000000) * 1000;
    deadline.tv_sec += timeout->tv_sec + timeout->tv_usec / 1000000 + ns / 1000000000;
    deadline.tv_nsec = ns % 1000000000;
  }
  // Small sets (select's three sets of 64) stay on the stack.
  std::array<pollfd, 192> small;
  std::vector<pollfd> large;
  pollfd* host = small.data();
  if (count > small.size()) {
    large.resize(count);
    host = large.data();
  }
  bool foreign = false;
  for (uint32_t i = 0; i < count; ++i) {
    int events = 0;
    // The result is ignored on purpose of the call's form: event bits without a row are left out
    // of the wait and do not fail it.
    MapBits(kPollEvents, fds[i].events, events);
    const bool owned = Owned(fds[i].fd);
    if (!owned) g_unknownDescriptorUses.fetch_add(1, std::memory_order_relaxed);
    foreign |= !owned;
    // The host skips entries with a negative descriptor, so an unowned number is never passed on.
    // The -1 also marks the entry for the loop that writes the results.
    host[i] = {owned ? fds[i].fd : -1, static_cast<short>(events), 0};
  }
  int ready;
  for (;;) {
    timespec left{};
    if (timeout != nullptr && !foreign) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      // The remaining time is computed anew on each pass. A deadline already past becomes zero,
      // which checks the sockets once without waiting.
      int64_t ns = (deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
      if (ns < 0) ns = 0;
      left = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    }
    // A descriptor that is not one of the library's ends the wait at once,
    // as a closed descriptor does.
    ready = ::ppoll(host, count, (timeout != nullptr || foreign) ? &left : nullptr, nullptr);
    if (ready >= 0 || errno != EINTR) break;
  }
  if (ready < 0) return FailHost();
  // The host's count leaves out the skipped entries, so the ready ones are counted again after the
  // unowned ones have received TCPIP_POLLNVAL.
  ready = 0;
  for (uint32_t i = 0; i < count; ++i) {
    fds[i].revents = static_cast<int16_t>(host[i].fd < 0 ? TCPIP_POLLNVAL : MapBitsBack(kPollEvents, host[i].revents));
    if (fds[i].revents != 0) ready++;
  }
  return ready;
}

int tcpip_ioctl(int fd, uint32_t request, void* argument) {
  // The interface requests do not use the socket itself, yet they too need a descriptor that the
  // library owns.
  CHECK_SOCKET(fd);
  if (argument == nullptr) return Fail(TCPIP_EFAULT);
  switch (request) {
    case TCPIP_FIONREAD: {
      int waiting = 0;
      if (::ioctl(fd, FIONREAD, &waiting) != 0) return FailHost();
      const int32_t value = waiting;
      memcpy(argument, &value, sizeof value);
      return 0;
    }
    case TCPIP_FIONBIO: {
      // The argument is copied in and out as 32-bit values, so it need not be aligned.
      int32_t value;
      memcpy(&value, argument, sizeof value);
      int on = value != 0;
      return ::ioctl(fd, FIONBIO, &on) == 0 ? 0 : FailHost();
    }
    case TCPIP_SIOCGIFCONF:
      return InterfaceList(static_cast<tcpip_ifconf*>(argument));
    case TCPIP_SIOCGIFNETMASK:
      return InterfaceMask(static_cast<tcpip_ifreq*>(argument));
    case TCPIP_SIOCSIFADDR:
      return ConfigureInterface(static_cast<const tcpip_ifreq*>(argument), host::NetworkSetting::kAddress);
    case TCPIP_SIOCSIFNETMASK:
      return ConfigureInterface(static_cast<const tcpip_ifreq*>(argument), host::NetworkSetting::kMask);
    default:
      return Fail(TCPIP_EINVAL);
  }
}

int tcpip_getifaddrs(tcpip_ifaddrs** list) {
  if (list == nullptr) return Fail(TCPIP_EFAULT);
  tcpip_ifaddrs* first = nullptr;
  // Tail points at the link to be filled next, at first the list head itself, so appending keeps
  // the board's order without a special case for the first node.
  tcpip_ifaddrs** tail = &first;
  auto append = [&](const host::NetworkInterface& i) {
    auto* e = new IfaddrsEntry{};
    // The entry is zeroed and at most one byte less than the field is copied, so the name is
    // always terminated.
    memcpy(e->name, i.name.c_str(), std::min(i.name.size(), sizeof e->name - 1));
    e->ifa.ifa_name = e->name;
    e->ifa.ifa_flags = FlagsOf(i);
    e->ifa.ifa_addr = reinterpret_cast<tcpip_sockaddr*>(&e->address);
    *tail = &e->ifa;
    tail = &e->ifa.ifa_next;
    return e;
  };
  uint16_t index = 0;
  for (const host::NetworkInterface& i : Interfaces()) {
    // Counts each interface from 1, including those without an address, so an index is the place
    // in the board's order.
    ++index;
    if (!IsLoopback(i)) {
      IfaddrsEntry* link = append(i);
      tcpip_sockaddr_dl& dl = link->address.dl;
      dl.sdl_len = sizeof dl;
      dl.sdl_family = TCPIP_AF_LINK;
      dl.sdl_index = index;
      dl.sdl_type = 6;  // Ethernet
      // The name and the hardware address share one field without a terminator between them: for
      // "eth0" the length is 4 and the address starts at byte 4.
      dl.sdl_nlen = static_cast<uint8_t>(strlen(link->name));
      dl.sdl_alen = sizeof i.mac;
      memcpy(dl.sdl_data, link->name, dl.sdl_nlen);
      memcpy(dl.sdl_data + dl.sdl_nlen, i.mac, sizeof i.mac);
    }
    // A board interface with an address thus appears twice under one name, first with its link
    // record and then with its IPv4 record. Without an address just the link record is listed.
    if (i.address != 0) {
      IfaddrsEntry* inet = append(i);
      inet->address.in = Inet(i.address);
      inet->mask = Inet(i.mask);
      inet->ifa.ifa_netmask = reinterpret_cast<tcpip_sockaddr*>(&inet->mask);
    }
  }
  *list = first;
  return 0;
}

void tcpip_freeifaddrs(tcpip_ifaddrs* list) {
  while (list != nullptr) {
    tcpip_ifaddrs* next = list->ifa_next;
    // The node is the entry's first member. Name, address and mask live in the same allocation, so
    // one delete frees them all; the next pointer has to be read before it.
    delete reinterpret_cast<IfaddrsEntry*>(list);
    list = next;
  }
}

int tcpip_getaddrinfo(const char* node, const char* service, const tcpip_addrinfo* hints, tcpip_addrinfo** result) {
  if (result == nullptr || (node == nullptr && service == nullptr)) return TCPIP_EAI_NONAME;
  addrinfo h{};
  h.ai_family = AF_INET;
  if (hints != nullptr) {
    if (hints->ai_family != TCPIP_AF_UNSPEC && hints->ai_family != TCPIP_AF_INET) return TCPIP_EAI_FAMILY;
    if ((hints->ai_flags & ~TCPIP_AI_CANONNAME) != 0) return TCPIP_EAI_BADFLAGS;
    if (hints->ai_flags & TCPIP_AI_CANONNAME) h.ai_flags |= AI_CANONNAME;
    // A type of zero means no preference and skips the table, which leaves the host's field zero
    // as well.
    if (hints->ai_socktype != 0 && !MapTo(kTypes, hints->ai_socktype, h.ai_socktype)) return TCPIP_EAI_SOCKTYPE;
    if (!MapTo(kProtocols, hints->ai_protocol, h.ai_protocol)) return TCPIP_EAI_SERVICE;
  }
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(node, service, &h, &found);
  if (rc != 0) return MapBack(kResolverErrors, rc, TCPIP_EAI_FAIL);
  tcpip_addrinfo* first = nullptr;
  tcpip_addrinfo** tail = &first;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // The list carries IPv4 addresses alone, and the length test makes the copy below read a
    // complete record.
    if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in)) continue;
    auto* e = new AddrinfoEntry{};
    sockaddr_in in;
    memcpy(&in, a->ai_addr, sizeof in);
    e->address = ToTarget(in);
    e->ai.ai_family = TCPIP_AF_INET;
    e->ai.ai_socktype = MapBack(kTypes, a->ai_socktype, 0);
    e->ai.ai_protocol = MapBack(kProtocols, a->ai_protocol, 0);
    e->ai.ai_addrlen = sizeof e->address;
    e->ai.ai_addr = reinterpret_cast<tcpip_sockaddr*>(&e->address);
    // The host's list is freed below, so the canonical name is duplicated. The copy belongs to the
    // node and is released by tcpip_freeaddrinfo.
    e->ai.ai_canonname = a->ai_canonname ? strdup(a->ai_canonname) : nullptr;
    *tail = &e->ai;
    tail = &e->ai.ai_next;
  }
  ::freeaddrinfo(found);
  // The result pointer is written on success alone, so a caller must not free it after an error.
  if (first == nullptr) return TCPIP_EAI_NODATA;
  *result = first;
  return 0;
}

void tcpip_freeaddrinfo(tcpip_addrinfo* list) {
  while (list != nullptr) {
    tcpip_addrinfo* next = list->ai_next;
    // The name came from strdup and needs free, while the node came from new and needs delete. A
    // null name is harmless to free.
    free(list->ai_canonname);
    delete reinterpret_cast<AddrinfoEntry*>(list);
    list = next;
  }
}

int tcpip_inet_aton(const char* text, uint32_t* address) {
  if (text == nullptr || address == nullptr) return 0;
  // The whole text must be the address: the host's parser would stop at a
  // blank and take what stands before it.
  if (text[strspn(text, "0123456789abcdefABCDEFxX.")] != '\0') return 0;
  in_addr in{};
  // Success is 1 and failure 0 here, the reverse of the other calls, and the thread's error is not
  // set.
  if (::inet_aton(text, &in) == 0) return 0;
  *address = in.s_addr;
  return 1;
}

const char* tcpip_inet_ntop(int family, const void* address, char* buffer, uint32_t size) {
  if (family != TCPIP_AF_INET || address == nullptr || buffer == nullptr) {
    Fail(TCPIP_EAFNOSUPPORT);
    return nullptr;
  }
  if (::inet_ntop(AF_INET, address, buffer, size) == nullptr) {
    FailHost();
    return nullptr;
  }
  return buffer;
}

int tcpip_descriptor_limits(uint32_t* limit, uint32_t* in_use) {
  if (limit == nullptr || in_use == nullptr) return Fail(TCPIP_EINVAL);
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0) return FailHost();
  DIR* open = ::opendir("/proc/self/fd");
  if (open == nullptr) return FailHost();
  uint32_t entries = 0;
  // Entries beginning with a dot are the directory links; each remaining name is one open
  // descriptor of the whole process, not just of this library.
  while (const dirent* entry = ::readdir(open))
    if (entry->d_name[0] != '.') entries++;
  ::closedir(open);
  *limit = descriptors.rlim_cur == RLIM_INFINITY || descriptors.rlim_cur > UINT32_MAX
               ? UINT32_MAX
               : static_cast<uint32_t>(descriptors.rlim_cur);
  // The directory's own descriptor is among the entries.
  *in_use = entries > 0 ? entries - 1 : 0;
  return 0;
}

int tcpip_errno(void) { return t_error; }

const char* tcpip_strerror(int error) {
  // Zero and numbers without a row both lead to the fixed text, so the caller never receives null.
  const int host = HostError(error);
  const char* text = host != 0 ? strerrordesc_np(host) : nullptr;
  return text != nullptr ? text : "Unknown error";
}

}  // extern "C"
