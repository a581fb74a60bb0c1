// Operating-system part of SysSocket: the socket operations on the target's
// TCP/IP socket library, the runtime's option, flag and error numbering
// against the library's, host names, interface masks, the adapter scan, and
// the IP settings of the device's Ethernet ports through the platform
// library. A socket handle is the library's descriptor.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <span>

#include "CMUtils.h"
#include "IntegritySockets.h"
#include "SysSocket.h"
#include "SysTarget.h"
#include "kelSys.h"

// Diagnostics go to the console with file, function and line in front; the
// logger rests on this component.
#define SYSSOCK_PRINT(format, ...) printf(format, __FILE_NAME__, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace {

// Lies outside the range SocketOf returns for a usable handle, so the callers need one comparison
// to refuse a bad handle.
constexpr int kNoSocket = -1;
constexpr uint32_t kLoopbackAddress = 0x0100007Fu;  // 127.0.0.1 in network order
// Size in bytes of the buffer ReadInterfaces hands to the platform. The shortest entry takes 32
// bytes (16 for the name, 16 for the address), so the entry arrays are declared with 1024 / 32 =
// 32 elements.
constexpr uint32_t kInterfaceListSize = 1024;
// OwnHost stops after this many different addresses, although a HostAnswer has room for
// kMaxHostAddresses.
constexpr int kMaxOwnAddresses = 3;
// The platform's second error number for a bad argument; it has no name.
constexpr int kPlatformBadArgument = 145;

// Turns a handle back into a descriptor. The range check comes before the narrowing cast: on a
// target with 64-bit handles a value such as 0x100000005 would otherwise be cut to descriptor 5
// and reach a foreign socket.
int SocketOf(RTS_HANDLE hSocket) {
  const auto value = reinterpret_cast<RTS_INTPTR>(hSocket);
  return (hSocket == RTS_INVALID_HANDLE || value < 0 || value > INT32_MAX) ? kNoSocket : static_cast<int>(value);
}

// Counterpart of SocketOf. The descriptor is widened to pointer size first, so that the cast to a
// handle does not change its value. Callers pass only descriptors already checked to be
// non-negative.
RTS_HANDLE HandleOf(int fd) { return reinterpret_cast<RTS_HANDLE>(static_cast<RTS_INTPTR>(fd)); }

// Describes the library's last error at the moment of the call, so it has to be used before
// another library call can replace that error.
const char* ErrorText() { return tcpip_strerror(tcpip_errno()); }

// The platform's error print: the operation's name and the error text.
void PrintError(const char* operation) { printf("%s: %s\n", operation, ErrorText()); }

// --- addresses

tcpip_sockaddr_in ToPlatform(const SOCKET_ADDRESS& address) {
  // The braces zero the fields that are not assigned below, so no stack content is passed to the
  // library.
  tcpip_sockaddr_in p{};
  p.sin_len = 0;
  // The platform keeps the family in one byte, as the byte before it is the length. Only the low
  // byte of the runtime's wider field is carried over.
  p.sin_family = static_cast<uint8_t>(address.sin_family & 0xFF);
  // Port and address are copied without swapping bytes: both records hold them in network order,
  // and the callers have to supply them that way.
  p.sin_port = address.sin_port;
  p.sin_addr = address.sin_addr;
  return p;
}

SOCKET_ADDRESS FromPlatform(const tcpip_sockaddr_in& p) {
  // Fields of the runtime's record that have no counterpart in the platform's stay zero.
  SOCKET_ADDRESS address{};
  address.sin_family = p.sin_family;
  address.sin_port = p.sin_port;
  address.sin_addr = p.sin_addr;
  return address;
}

// The library takes the generic address type plus a length. These overloads only change the
// pointer type, so the result is valid just as long as the record it points to.
const tcpip_sockaddr* AsPlatform(const tcpip_sockaddr_in& p) { return reinterpret_cast<const tcpip_sockaddr*>(&p); }
tcpip_sockaddr* AsPlatform(tcpip_sockaddr_in& p) { return reinterpret_cast<tcpip_sockaddr*>(&p); }

// --- errors

struct ErrorRow {
  // The library's error number, the key MapError searches for.
  int error;
  // What the runtime reports for that error, one column per operation, since the same error can
  // mean different things. TCPIP_EINPROGRESS is a pending attempt for connect
  // (ERR_SOCK_WOULDBLOCK) but a plain failure for accept.
  RTS_RESULT bind, accept, connect;
};
// Searched from the top, and the first row with the number wins. An error without a row gives
// ERR_FAILED, so a column holding ERR_FAILED behaves for its operation as if the row were absent.
constexpr ErrorRow kErrorTable[] = {
    {TCPIP_EINTR, ERR_SOCK_WOULDBLOCK, ERR_FAILED, ERR_FAILED},
    {TCPIP_EAGAIN, ERR_SOCK_WOULDBLOCK, ERR_SOCK_WOULDBLOCK, ERR_FAILED},
    {TCPIP_EBADF, ERR_SOCK_NOTSOCKET, ERR_FAILED, ERR_FAILED},
    {TCPIP_ENOTSOCK, ERR_SOCK_NOTSOCKET, ERR_FAILED, ERR_FAILED},
    {TCPIP_ENOMEM, ERR_NO_BUFFER, ERR_NO_BUFFER, ERR_FAILED},
    {TCPIP_ENOBUFS, ERR_NO_BUFFER, ERR_NO_BUFFER, ERR_FAILED},
    // Out of descriptors: for accept as out of buffers, so that a server
    // can tell it from a connection that failed.
    {TCPIP_EMFILE, ERR_FAILED, ERR_NO_BUFFER, ERR_FAILED},
    {TCPIP_ENFILE, ERR_FAILED, ERR_NO_BUFFER, ERR_FAILED},
    {TCPIP_EINVAL, ERR_PARAMETER, ERR_PARAMETER, ERR_FAILED},
    {kPlatformBadArgument, ERR_PARAMETER, ERR_PARAMETER, ERR_FAILED},
    {TCPIP_EINPROGRESS, ERR_SOCK_WOULDBLOCK, ERR_FAILED, ERR_SOCK_WOULDBLOCK},
    {TCPIP_EALREADY, ERR_SOCK_WOULDBLOCK, ERR_FAILED, ERR_SOCK_ADDRINUSE},
    {TCPIP_EDESTADDRREQ, ERR_SOCK_CONNREFUSED, ERR_FAILED, ERR_FAILED},
    {TCPIP_ECONNREFUSED, ERR_SOCK_CONNREFUSED, ERR_FAILED, ERR_SOCK_CONNREFUSED},
    {TCPIP_EMSGSIZE, ERR_SOCK_MSGSIZE, ERR_FAILED, ERR_FAILED},
    {TCPIP_EPROTOTYPE, ERR_SOCK_PROTONOSUPPORT, ERR_SOCK_PROTONOSUPPORT, ERR_FAILED},
    {TCPIP_EPROTONOSUPPORT, ERR_SOCK_PROTONOSUPPORT, ERR_SOCK_PROTONOSUPPORT, ERR_FAILED},
    {TCPIP_EADDRINUSE, ERR_SOCK_ADDRINUSE, ERR_FAILED, ERR_FAILED},
    {TCPIP_EADDRNOTAVAIL, ERR_SOCK_ADDRNOTAVAILABLE, ERR_FAILED, ERR_FAILED},
    {TCPIP_EISCONN, ERR_SOCK_ISCONNECTED, ERR_FAILED, ERR_SOCK_ISCONNECTED},
    {TCPIP_ENOTCONN, ERR_SOCK_NOTCONNECTED, ERR_FAILED, ERR_FAILED},
    {TCPIP_ESHUTDOWN, ERR_SOCK_SHUTDOWN, ERR_FAILED, ERR_FAILED},
    {TCPIP_ETIMEDOUT, ERR_SOCK_TIMEDOUT, ERR_FAILED, ERR_SOCK_TIMEDOUT},
    {TCPIP_EHOSTUNREACH, ERR_SOCK_HOSTUNREACHABLE, ERR_FAILED, ERR_FAILED},
};

// The pointer to member selects the column: with &ErrorRow::accept, TCPIP_EMFILE gives
// ERR_NO_BUFFER; with &ErrorRow::bind the same number gives ERR_FAILED.
RTS_RESULT MapError(int error, RTS_RESULT ErrorRow::*operation) {
  for (const ErrorRow& row : kErrorTable)
    if (row.error == error) return row.*operation;
  return ERR_FAILED;
}

// --- flags

int ReceiveFlags(RTS_I32 flags) {
  // Translates bit by bit, because the two sides may number the flags differently. Bits not named
  // here are dropped, among them SOCKET_MSG_DONTROUTE, which only SendFlags passes on.
  return ((flags & SOCKET_MSG_OOB) ? TCPIP_MSG_OOB : 0) | ((flags & SOCKET_MSG_PEEK) ? TCPIP_MSG_PEEK : 0) |
         ((flags & SOCKET_MSG_DONTWAIT) ? TCPIP_MSG_DONTWAIT : 0);
}

int SendFlags(RTS_I32 flags) {
  // Works as ReceiveFlags does, but with SOCKET_MSG_DONTROUTE in place of SOCKET_MSG_PEEK, which
  // has no meaning when sending.
  return ((flags & SOCKET_MSG_OOB) ? TCPIP_MSG_OOB : 0) | ((flags & SOCKET_MSG_DONTROUTE) ? TCPIP_MSG_DONTROUTE : 0) |
         ((flags & SOCKET_MSG_DONTWAIT) ? TCPIP_MSG_DONTWAIT : 0);
}

// --- options

// Options of every level that pass unchanged.
constexpr RTS_I32 kCommonOptions[] = {
    SOCKET_SO_DEBUG,     SOCKET_SO_ACCEPTCONN,  SOCKET_SO_REUSEADDR, SOCKET_SO_KEEPALIVE, SOCKET_SO_DONTROUTE,
    SOCKET_SO_BROADCAST, SOCKET_SO_USELOOPBACK, SOCKET_SO_LINGER,    SOCKET_SO_OOBINLINE, SOCKET_SO_REUSEPORT,
    SOCKET_SO_SNDBUF,    SOCKET_SO_RCVBUF,      SOCKET_SO_SNDLOWAT,  SOCKET_SO_RCVLOWAT,  SOCKET_SO_SNDTIMEO,
    SOCKET_SO_RCVTIMEO,  SOCKET_SO_ERROR,       SOCKET_SO_TYPE,
};

// --- the interface list of the platform

// A socket for interface requests, closed at the end of the scope.
class RequestSocket {
 public:
  // A datagram socket needs no connection and serves merely as the descriptor that interface
  // requests are made on. The constructor cannot report a failure, so users have to check fd() for
  // a negative value.
  RequestSocket() : fd_(tcpip_socket(TCPIP_AF_INET, TCPIP_SOCK_DGRAM, 0)) {}
  ~RequestSocket() {
    // A socket that could not be opened must not be closed. A failing close is only printed, as a
    // destructor has no result to return.
    if (fd_ >= 0 && tcpip_close(fd_) != 0)
      printf("%s: %s[%d]: close:%s\n", __FILE_NAME__, "SysSockClose", __LINE__, ErrorText());
  }
  // A copy would hold the same descriptor, and the second destructor would close it again,
  // possibly after it had been given to another socket.
  RequestSocket(const RequestSocket&) = delete;
  RequestSocket& operator=(const RequestSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct InterfaceEntry {
  // One byte longer than the platform's field, because a name may fill that field completely and
  // then has no terminator of its own.
  char name[TCPIP_IFNAMSIZ + 1];
  // False for entries of other families, such as link-level ones. Their address field is then 0
  // and must not be read as an IP address.
  bool inet;
  uint32_t address;  // network order
};

// Reads the interface list (SIOCGIFCONF) into entries; false when the
// request failed. Each entry of the platform's buffer is the 16-byte name
// and an address of its own length, at least 16 bytes.
bool ReadInterfaces(int fd, InterfaceEntry (&entries)[kInterfaceListSize / 32], size_t& count) {
  // A list longer than this buffer is not asked for again with a larger one; interfaces that do
  // not fit are missing from entries.
  char buffer[kInterfaceListSize];
  tcpip_ifconf conf{sizeof buffer, buffer};
  // Set before the request, so that the caller finds an empty list after a failure too.
  count = 0;
  if (tcpip_ioctl(fd, TCPIP_SIOCGIFCONF, &conf) != 0) return false;
  // The length the platform reports is held within 0 and the buffer size, so the loop below cannot
  // run past the buffer.
  const size_t used = conf.ifc_len < 0 ? 0 : std::min<size_t>(conf.ifc_len, sizeof buffer);
  size_t offset = 0;
  // The two extra bytes are the length and family of the address, which are read before the size
  // of the entry is known.
  while (offset + TCPIP_IFNAMSIZ + 2 <= used && count < std::size(entries)) {
    const char* name = buffer + offset;
    const auto* address = reinterpret_cast<const uint8_t*>(buffer + offset + TCPIP_IFNAMSIZ);
    // The length byte can be smaller than a full IPv4 address, even 0, and is then raised to 16.
    // An address of length 20 makes the entry 16 + 20 = 36 bytes long, one of length 0 makes it
    // 32. The step therefore never becomes zero.
    const size_t length = std::max<size_t>(address[0], sizeof(tcpip_sockaddr_in));
    // An entry cut off by the end of the data is dropped, and nothing usable can follow it.
    if (offset + TCPIP_IFNAMSIZ + length > used) break;
    InterfaceEntry& e = entries[count++];
    memcpy(e.name, name, TCPIP_IFNAMSIZ);
    e.name[TCPIP_IFNAMSIZ] = '\0';
    e.inet = address[1] == TCPIP_AF_INET;
    e.address = 0;
    if (e.inet) {
      // Entries have varying lengths, so an address may start at any offset. Copying it out avoids
      // an unaligned access.
      tcpip_sockaddr_in in;
      memcpy(&in, address, sizeof in);
      e.address = in.sin_addr;
    }
    offset += TCPIP_IFNAMSIZ + length;
  }
  return true;
}

// Tests the prefix only, so "lo" and "lo0" both match, as does any other name starting with these
// two letters.
bool IsLoopbackName(const char* name) { return strncmp(name, "lo", 2) == 0; }

bool SameAddressText(uint32_t address, const char* text) {
  char own[16];
  return tcpip_inet_ntop(TCPIP_AF_INET, &address, own, sizeof own) != nullptr && strcmp(own, text) == 0;
}

void CopyCut(char* buffer, RTS_UI32 size, const char* text) {
  const size_t n = std::min<size_t>(strlen(text), size - 1);
  memcpy(buffer, text, n);
  buffer[n] = '\0';
}

// --- host names

// What SysSockGetHostByName hands out stays with the calling task until
// its next call: no task reads another task's answer.
constexpr int kMaxHostAddresses = 16;
// The pointers in list refer to addresses in the same object. A copied HostAnswer would still
// point into the original, so it is passed by reference only. After clear and after each add, list
// ends with a null pointer.
struct HostAnswer {
  char name[256];
  RTS_UI32 addresses[kMaxHostAddresses];
  char* list[kMaxHostAddresses + 1];
  int count;
  // Has to run before the first add of a lookup, or the addresses of the previous answer stay in
  // the list.
  void clear() {
    name[0] = '\0';
    count = 0;
    list[0] = nullptr;
  }
  void add(RTS_UI32 address) {
    // Duplicates and addresses beyond the sixteenth are left out without notice, so count can be
    // lower than the number of calls.
    if (count >= kMaxHostAddresses || std::find(addresses, addresses + count, address) != addresses + count) return;
    addresses[count] = address;
    list[count] = reinterpret_cast<char*>(&addresses[count]);
    // Moves the terminator one place on. The element reserved beyond kMaxHostAddresses takes it
    // when the list is full.
    list[++count] = nullptr;
  }
};
// ForeignHost and OwnHost both refill this one object, so a lookup of either kind replaces the
// addresses handed out by the task's previous one. A caller that needs them longer has to copy
// them.
thread_local HostAnswer t_hostAnswer;

// Stores pointers and copies nothing: name and answer have to stay alive as long as the caller
// uses pHost. There is no alias list, so h_aliases is null and must not be walked.
void FillHostent(SOCKET_HOSTENT* pHost, char* name, HostAnswer& answer) {
  pHost->h_name = name;
  pHost->h_aliases = nullptr;
  pHost->h_addrtype = SOCKET_AF_INET;
  pHost->h_length = sizeof(RTS_UI32);
  pHost->h_addr_list = answer.list;
}

// Asks the resolver for a name that is not the device's own. The task's stored answer is cleared
// only after the resolver has succeeded, so a failed lookup leaves the previous answer and pHost
// as they were.
RTS_RESULT ForeignHost(const char* pszName, SOCKET_HOSTENT* pHost) {
  SYSSOCK_PRINT("%s: %s[%d]: User wants to get foreign address\n");
  // Limited to IPv4, as the answer holds 32-bit addresses. Naming one socket type keeps the
  // resolver from listing the same address once for each type.
  tcpip_addrinfo hints{};
  hints.ai_flags = TCPIP_AI_CANONNAME;
  hints.ai_family = TCPIP_AF_INET;
  hints.ai_socktype = TCPIP_SOCK_STREAM;
  tcpip_addrinfo* found = nullptr;
  const int rc = tcpip_getaddrinfo(pszName, nullptr, &hints, &found);
  if (rc != 0) {
    printf("pTemp = NULL\n");
    // The resolver's codes are only told apart for the console; the caller gets ERR_FAILED for
    // each of them.
    switch (rc) {
      case TCPIP_EAI_NONAME:
        SYSSOCK_PRINT("%s: %s[%d]: HOST_NOT_FOUND\n");
        break;
      case TCPIP_EAI_AGAIN:
        SYSSOCK_PRINT("%s: %s[%d]: TRY_AGAIN\n");
        break;
      case TCPIP_EAI_FAIL:
        SYSSOCK_PRINT("%s: %s[%d]: NO_RECOVERY\n");
        break;
      case TCPIP_EAI_NODATA:
      case TCPIP_EAI_ADDRFAMILY:
        SYSSOCK_PRINT("%s: %s[%d]: NO_ADDRESS\n");
        break;
      default:
        SYSSOCK_PRINT("%s: %s[%d]: UNKNOWN ERROR\n");
        break;
    }
    return ERR_FAILED;
  }
  printf("OK copy result...\n");
  HostAnswer& answer = t_hostAnswer;
  answer.clear();
  // The resolver puts the canonical name into the first record only, and the name asked for stands
  // in when it is absent. It is copied because the records are freed below; names over 255
  // characters are cut.
  CopyCut(answer.name, sizeof answer.name, found->ai_canonname ? found->ai_canonname : pszName);
  for (const tcpip_addrinfo* a = found; a != nullptr; a = a->ai_next) {
    tcpip_sockaddr_in in;
    // The hints ask for IPv4 only, so the generic address can be read as a tcpip_sockaddr_in.
    memcpy(&in, a->ai_addr, sizeof in);
    answer.add(in.sin_addr);
  }
  // Name and addresses have been copied into the answer by now; found must not be used after this.
  tcpip_freeaddrinfo(found);
  FillHostent(pHost, answer.name, answer);
  return ERR_OK;
}

// Answers for the device's own name from its interface list, without asking the resolver. h_name
// becomes the caller's own pszName buffer, so that buffer has to outlive pHost. A device with no
// address but loopback gets ERR_OK with an empty list.
RTS_RESULT OwnHost(char* pszName, SOCKET_HOSTENT* pHost) {
  RequestSocket s;
  if (s.fd() < 0) {
    SYSSOCK_PRINT("%s: %s[%d]: socket\n");
    return ERR_FAILED;
  }
  InterfaceEntry entries[kInterfaceListSize / 32];
  size_t count = 0;
  if (!ReadInterfaces(s.fd(), entries, count)) {
    SYSSOCK_PRINT("%s: %s[%d]: ioctl(SIOCGIFCONF):%s\n", ErrorText());
    return ERR_FAILED;
  }
  HostAnswer& answer = t_hostAnswer;
  answer.clear();
  // The limit counts addresses accepted, not entries read: loopback, link-level and duplicate
  // entries do not use up one of the three places.
  for (size_t i = 0; i < count && answer.count < kMaxOwnAddresses; i++)
    if (entries[i].inet && !IsLoopbackName(entries[i].name)) answer.add(entries[i].address);
  FillHostent(pHost, pszName, answer);
  return ERR_OK;
}

// --- Ethernet ports of the device

constexpr RTS_WCHAR kPort1[] = {'e', 't', '1', 0};
constexpr RTS_WCHAR kPort2[] = {'e', 't', '2', 0};

// The platform adapter of "et1" (the first adapter that is an Ethernet
// port) or "et2" (the second); -1 for any other name.
int32_t PortAdapter(const RTS_WCHAR* pwszAdapter) {
  // The port number is the position among the Ethernet adapters, not the platform's index. With a
  // non-Ethernet adapter at 0 and Ethernet at 1 and 2, "et1" gives 1 and "et2" gives 2.
  const int port = CMUtlWStrCmp(pwszAdapter, kPort1) == 0 ? 1 : CMUtlWStrCmp(pwszAdapter, kPort2) == 0 ? 2 : 0;
  if (port == 0) return -1;
  int found = 0;
  const int32_t adapters = kelSysIPGetNum();
  for (int32_t i = 0; i < adapters; i++) {
    KEL_IP_PARAMS params;
    // The order of the conditions matters: found is raised only after the settings were read and
    // the Ethernet flag is set. An adapter whose settings cannot be read is not counted.
    if (kelSysIPGetParams(static_cast<uint32_t>(i), KEL_IP_TYPE_IPV4, &params) >= 0 &&
        (params.flags & KEL_IP_FLAG_ETHERNET) != 0 && ++found == port)
      return i;
  }
  return -1;
}

// Reads the port's IPv4 settings, lets change replace some of them and
// writes them back.
template <typename Change>
RTS_RESULT ChangePortSettings(const RTS_WCHAR* pwszAdapter, Change change) {
  const int32_t adapter = PortAdapter(pwszAdapter);
  // Covers an unknown name as well as a port the device does not have.
  if (adapter < 0) return ERR_PARAMETER;
  KEL_IP_PARAMS params;
  // The platform takes the settings as one complete record. Reading it first means that the fields
  // change does not touch are written back with their present values.
  if (kelSysIPGetParams(static_cast<uint32_t>(adapter), KEL_IP_TYPE_IPV4, &params) < 0) return ERR_SOCK_IP_READ_FAILED;
  change(params);
  if (kelSysIPSetParams(static_cast<uint32_t>(adapter), KEL_IP_TYPE_IPV4, &params) < 0) return ERR_SOCK_IP_WRITE_FAILED;
  return ERR_OK;
}

}  // namespace

extern "C" {

// The adapter scan over a list of the platform's interface addresses;
// SysSockOSUpdateNetworkAdapterInfo reads the list.
RTS_RESULT SysSockOSScanAdapterList(const tcpip_ifaddrs* list);

}  // extern "C"

// ---------------------------------------------------------------------------
// Sockets

RTS_HANDLE SysSockCreate(RTS_I32 iAddressFamily, RTS_I32 iType, RTS_I32 iProtocol, RTS_RESULT* pResult) {
  // Family, type and protocol go to the library as given; unlike options and flags they are not
  // translated.
  const int fd = tcpip_socket(iAddressFamily, iType, iProtocol);
  if (fd < 0) {
    SYSSOCK_PRINT("%s: %s[%d]: %s\n", ErrorText());
    return CMUtlAnswer(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  }
  return CMUtlAnswer(pResult, ERR_OK, HandleOf(fd));
}

// A handle that SocketOf refuses gives ERR_FAILED here, not the ERR_PARAMETER of most other
// operations. After a successful close the descriptor number may be given out again, so the handle
// must not be used any more.
RTS_RESULT SysSockClose(RTS_HANDLE hSocket) {
  const int fd = SocketOf(hSocket);
  if (fd == kNoSocket) return ERR_FAILED;
  if (tcpip_close(fd) != 0) {
    SYSSOCK_PRINT("%s: %s[%d]: hSocket= 0x%x;%s\n", static_cast<unsigned>(fd), ErrorText());
    return ERR_FAILED;
  }
  return ERR_OK;
}

// Checks a level and option pair and rewrites it in place for the platform. Only SOCKET_IP_TOS
// changes its number; other accepted pairs stay as they are, and a refused pair is left untouched.
// SysSockSetOption and SysSockGetOption therefore call it on copies.
RTS_RESULT SysSockMapOption(RTS_I32* piLevel, RTS_I32* piOption) {
  if (piLevel == nullptr || piOption == nullptr) return ERR_PARAMETER;
  const RTS_I32 level = *piLevel, option = *piOption;
  switch (level) {
    case SOCKET_IPPROTO_IP:
      // Accepts the whole number range from SOCKET_IP_MULTICAST_IF to SOCKET_IP_DROP_MEMBERSHIP,
      // which relies on the runtime numbering the multicast options without gaps.
      if (option >= SOCKET_IP_MULTICAST_IF && option <= SOCKET_IP_DROP_MEMBERSHIP) return ERR_OK;
      if (option == SOCKET_IP_TOS) {
        *piOption = TCPIP_IP_TOS;
        return ERR_OK;
      }
      // Refused without a console message, before the general check below would print one.
      if (option == SOCKET_IP_REFUSED_OPTION) return ERR_UNAVAILABLE;
      // Leaving the switch is not yet a refusal: the common options are accepted with each of the
      // three known levels.
      break;
    case SOCKET_IPPROTO_TCP:
      if (option == SOCKET_TCP_NODELAY || option == SOCKET_TCP_MAXSEG) return ERR_OK;
      break;
    case SOCKET_SOL:
      break;
    default:
      SYSSOCK_PRINT("%s: %s[%d]: Wrong level: %d\n", static_cast<int>(level));
      return ERR_UNAVAILABLE;
  }
  if (std::find(std::begin(kCommonOptions), std::end(kCommonOptions), option) != std::end(kCommonOptions))
    return ERR_OK;
  SYSSOCK_PRINT("%s: %s[%d]: Wrong option: %d\n", static_cast<int>(option));
  return ERR_UNAVAILABLE;
}

RTS_RESULT SysSockSetOption(RTS_HANDLE hSocket, RTS_I32 iLevel, RTS_I32 iOption, void* pValue, RTS_I32 iLength) {
  const int fd = SocketOf(hSocket);
  if (fd == kNoSocket || pValue == nullptr || iLength < 0) return ERR_PARAMETER;
  // The caller's numbers are kept for choosing the case and for the error message, while the
  // mapped copies go to the library.
  const RTS_I32 level = iLevel, option = iOption;
  RTS_I32 platformLevel = iLevel, platformOption = iOption;
  const RTS_RESULT mapped = SysSockMapOption(&platformLevel, &platformOption);
  if (mapped != ERR_OK) return mapped;
  int rc;
  if (option == SOCKET_SO_LINGER) {
    SOCKET_LINGER linger;
    if (iLength < static_cast<RTS_I32>(sizeof linger)) return ERR_PARAMETER;
    // The two linger records may differ in layout, so the fields are carried over one by one. The
    // caller's value is copied out first because pValue need not be aligned.
    memcpy(&linger, pValue, sizeof linger);
    const tcpip_linger platform{linger.l_onoff, linger.l_linger};
    rc = tcpip_setsockopt(fd, platformLevel, platformOption, &platform, sizeof platform);
  } else if (option == SOCKET_SO_KEEPALIVE && iLength == static_cast<RTS_I32>(sizeof(SOCKET_KEEPALIVE))) {
    // Only the enable word reaches the platform, which has no per-socket
    // probe counts and times; a set value is reported as applied.
    SOCKET_KEEPALIVE keepAlive;
    memcpy(&keepAlive, pValue, sizeof keepAlive);
    const int32_t enable = static_cast<int32_t>(keepAlive.ulEnable);
    rc = tcpip_setsockopt(fd, TCPIP_SOL_SOCKET, TCPIP_SO_KEEPALIVE, &enable, sizeof enable);
    if (rc == 0 && enable != 0) {
      if (keepAlive.ulProbeCount != 0) keepAlive.ulProbeCountFailed = 0;
      if (keepAlive.ulIdleTime != 0) keepAlive.ulIdleTimeFailed = 0;
      if (keepAlive.ulProbeInterval != 0) keepAlive.ulProbeIntervalFailed = 0;
      // The record goes back into the caller's buffer, so pValue has to be writable for this
      // option. Failure marks of values left at 0 keep what the caller had put there.
      memcpy(pValue, &keepAlive, sizeof keepAlive);
    }
  } else {
    rc = tcpip_setsockopt(fd, platformLevel, platformOption, pValue, static_cast<uint32_t>(iLength));
  }
  if (rc != 0) {
    SYSSOCK_PRINT("%s: %s[%d]: setsockopt(%d,%d,%d,...):%s\n", fd, static_cast<int>(level), static_cast<int>(option),
                  ErrorText());
    return ERR_FAILED;
  }
  return ERR_OK;
}

RTS_RESULT SysSockGetOption(RTS_HANDLE hSocket, RTS_I32 iLevel, RTS_I32 iOption, void* pValue, RTS_I32* piLength) {
  const int fd = SocketOf(hSocket);
  if (fd == kNoSocket || pValue == nullptr || piLength == nullptr || *piLength < 0) return ERR_PARAMETER;
  const RTS_I32 level = iLevel, option = iOption;
  RTS_I32 platformLevel = iLevel, platformOption = iOption;
  const RTS_RESULT mapped = SysSockMapOption(&platformLevel, &platformOption);
  if (mapped != ERR_OK) return mapped;
  // Handled apart from the other options, because the caller may pass either a single enable word
  // or a whole SOCKET_KEEPALIVE. The shorter form is the least that is accepted.
  if (option == SOCKET_SO_KEEPALIVE) {
    if (*piLength < static_cast<RTS_I32>(sizeof(RTS_UI32))) return ERR_PARAMETER;
    int32_t enable = 0;
    uint32_t length = sizeof enable;
    if (tcpip_getsockopt(fd, TCPIP_SOL_SOCKET, TCPIP_SO_KEEPALIVE, &enable, &length) != 0) {
      SYSSOCK_PRINT("%s: %s[%d]: getsockopt(SO_KEEPALIVE):%s\n", ErrorText());
      return ERR_FAILED;
    }
    const RTS_UI32 enabled = static_cast<RTS_UI32>(enable);
    memcpy(pValue, &enabled, sizeof enabled);
    if (*piLength == static_cast<RTS_I32>(sizeof(SOCKET_KEEPALIVE))) {
      SOCKET_KEEPALIVE keepAlive;
      memcpy(&keepAlive, pValue, sizeof keepAlive);
      keepAlive.ulProbeCountFailed = keepAlive.ulIdleTimeFailed = keepAlive.ulProbeIntervalFailed = 0;
      keepAlive.ulIdleTime *= 1000;
      keepAlive.ulProbeInterval *= 1000;
      memcpy(pValue, &keepAlive, sizeof keepAlive);
    }
    return ERR_OK;
  }
  int rc;
  if (option == SOCKET_SO_LINGER) {
    // The platform's record back into the runtime's.
    if (*piLength < static_cast<RTS_I32>(sizeof(SOCKET_LINGER))) return ERR_PARAMETER;
    // The library fills its own record, and both fields are then narrowed to the runtime's 16
    // bits. The caller's buffer and length change only on success.
    tcpip_linger platform{};
    uint32_t length = sizeof platform;
    rc = tcpip_getsockopt(fd, platformLevel, platformOption, &platform, &length);
    if (rc == 0) {
      const SOCKET_LINGER linger{static_cast<RTS_UI16>(platform.l_onoff), static_cast<RTS_UI16>(platform.l_linger)};
      memcpy(pValue, &linger, sizeof linger);
      *piLength = sizeof linger;
    }
  } else {
    // The length goes in as the room available and comes back as the size the library wrote, so it
    // is stored only after a successful call.
    uint32_t length = static_cast<uint32_t>(*piLength);
    rc = tcpip_getsockopt(fd, platformLevel, platformOption, pValue, &length);
    if (rc == 0) *piLength = static_cast<RTS_I32>(length);
  }
  if (rc != 0) {
    SYSSOCK_PRINT("%s: %s[%d]: getsockopt(%d,%d,%d,...):%s\n", fd, static_cast<int>(level), static_cast<int>(option),
                  ErrorText());
    return ERR_FAILED;
  }
  return ERR_OK;
}

// The length parameter has no name because it is not used: the size passed on is that of the
// platform's own record.
RTS_RESULT SysSockBind(RTS_HANDLE hSocket, SOCKET_ADDRESS* pAddress, RTS_I32) {
  const int fd = SocketOf(hSocket);
  if (fd == kNoSocket || pAddress == nullptr) return ERR_PARAMETER;
  const tcpip_sockaddr_in address = ToPlatform(*pAddress);
  if (tcpip_bind(fd, AsPlatform(address), sizeof address) != 0) {
    // The error is saved before printing, so that the console output cannot change the number
    // MapError translates.
    const int error = tcpip_errno();
    SYSSOCK_PRINT("%s: %s[%d]: %s\n", ErrorText());
    return MapError(error, &ErrorRow::bind);
  }
  return ERR_OK;
}

// The backlog is passed on unchecked, and a failure is reported without a console message or a
// finer error code.
RTS_RESULT SysSockListen(RTS_HANDLE hSocket, RTS_I32 iBacklog) {
  const int fd = SocketOf(hSocket);
  if (fd == kNoSocket) return ERR_PARAMETER;
  return tcpip_listen(fd, iBacklog) == 0 ? ERR_OK : ERR_FAILED;
}

RTS_HANDLE SysSockAccept(RTS_HANDLE hSocket, SOCKET_ADDRESS* pAddress, RTS_I32* piAddressSize, RTS_RESULT* pResult) {
  const int fd = SocketOf(hSocket);
  if (fd == kNoSocket || pAddress == nullptr || piAddressSize == nullptr)
    return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  // The peer is received in the platform's layout and converted after success, so the caller's
  // address and size stay unchanged on failure.
  tcpip_sockaddr_in peer{};
  uint32_t length = sizeof peer;
  const int client = tcpip_accept(fd, AsPlatform(peer), &length);
  if (client < 0) {
    const int error = tcpip_errno();
    // On a non-blocking listening socket TCPIP_EAGAIN just means that nobody is waiting. A server
    // that polls would flood the console if it were printed.
    if (error != TCPIP_EAGAIN) SYSSOCK_PRINT("%s: %s[%d]: :%s\n", ErrorText());
    return CMUtlAnswer(pResult, MapError(error, &ErrorRow::accept), RTS_INVALID_HANDLE);
  }
  *pAddress = FromPlatform(peer);
  *piAddressSize = sizeof(SOCKET_ADDRESS);
  return CMUtlAnswer(pResult, ERR_OK, HandleOf(client));
}

RTS_RESULT SysSockGetDescriptorLimits(RTS_UI32* pulLimit, RTS_UI32* pulInUse) {
  if (pulLimit == nullptr || pulInUse == nullptr) return ERR_PARAMETER;
  uint32_t limit = 0, inUse = 0;
  // Local copies are used so that both outputs change together or not at all. A failing call is
  // reported as a function the target does not offer.
  if (tcpip_descriptor_limits(&limit, &inUse) != 0) return ERR_NOT_IMPLEMENTED;
  *pulLimit = limit;
  *pulInUse = inUse;
  return ERR_OK;
}

RTS_RESULT SysSockConnect(RTS_HANDLE hSocket, SOCKET_ADDRESS* pAddress, RTS_I32) {
  const int fd = SocketOf(hSocket);
  if (fd == kNoSocket || pAddress == nullptr) return ERR_PARAMETER;
  const tcpip_sockaddr_in address = ToPlatform(*pAddress);
  // Success here means the connection stands. On a non-blocking socket the usual course is
  // TCPIP_EINPROGRESS, which becomes ERR_SOCK_WOULDBLOCK; the caller then waits with SysSockSelect
  // until the socket is writable.
  if (tcpip_connect(fd, AsPlatform(address), sizeof address) == 0) return ERR_OK;
  const RTS_RESULT result = MapError(tcpip_errno(), &ErrorRow::connect);
  // Only errors without a result of their own are printed. Expected outcomes such as a pending or
  // refused connection stay silent.
  if (result == ERR_FAILED) SYSSOCK_PRINT("%s: %s[%d]: %s\n", ErrorText());
  return result;
}

// Carries out a select on top of the library's poll: the sets are merged into one poll list, and
// the answers are then sorted back into the sets. The first parameter is ignored, since each set
// brings its own count. The sets are changed only after a successful poll.
RTS_RESULT SysSockSelect(RTS_I32, SOCKET_FD_SET* pRead, SOCKET_FD_SET* pWrite, SOCKET_FD_SET* pExcept,
                         SOCKET_TIMEVAL* pTimeout, RTS_I32* piReady) {
  if (piReady == nullptr) return ERR_PARAMETER;
  *piReady = 0;
  // Every descriptor of the three sets once, waiting for what each set asks.
  SOCKET_FD_SET* const sets[] = {pRead, pWrite, pExcept};
  // kWanted and kReady are indexed like sets: 0 read, 1 write, 2 exceptional. The three arrays
  // have to keep the same order.
  constexpr int16_t kWanted[] = {TCPIP_POLLIN, TCPIP_POLLOUT, TCPIP_POLLPRI};
  // What makes a descriptor ready for each set: readable also at the end of
  // the stream and on an error, writable also on an error, exceptional with
  // out-of-band data or a pending error (a failed connect).
  constexpr int16_t kReady[] = {TCPIP_POLLIN | TCPIP_POLLHUP | TCPIP_POLLERR, TCPIP_POLLOUT | TCPIP_POLLERR,
                                TCPIP_POLLPRI | TCPIP_POLLERR};
  // Large enough for the worst case, three full sets with no descriptor in common.
  tcpip_pollfd fds[3 * SOCKET_FD_SETSIZE];
  uint32_t count = 0;
  for (int s = 0; s < 3; s++) {
    if (sets[s] == nullptr) continue;
    // A count above the capacity is cut, so that fd_array is not read past its end.
    const RTS_UI32 n = std::min<RTS_UI32>(sets[s]->fd_count, SOCKET_FD_SETSIZE);
    for (RTS_UI32 i = 0; i < n; i++) {
      const RTS_I32 fd = sets[s]->fd_array[i];
      // poll skips negative descriptors silently, so they are refused here instead of never
      // becoming ready.
      if (fd < 0) return ERR_PARAMETER;
      // Finds the descriptor if an earlier set, or an earlier place in this one, already entered
      // it. Reading {5, 7} and writing {7} gives two entries: 5 waiting for input, 7 for input and
      // output.
      tcpip_pollfd* entry = std::find_if(fds, fds + count, [fd](const tcpip_pollfd& e) { return e.fd == fd; });
      // The end of the used part is also the next free entry, so a search without a match already
      // points to the place to fill.
      if (entry == fds + count) {
        *entry = {fd, 0, 0};
        count++;
      }
      entry->events = static_cast<int16_t>(entry->events | kWanted[s]);
    }
  }
  // A timeout of zero and a missing one differ: zero is passed on as a time of 0, while a null
  // pTimeout stays null in the call, meaning no limit.
  tcpip_timeval timeout{};
  if (pTimeout != nullptr) {
    timeout.tv_sec = pTimeout->tv_sec;
    timeout.tv_usec = pTimeout->tv_usec;
  }
  if (tcpip_poll(fds, count, pTimeout != nullptr ? &timeout : nullptr) < 0) {
    PrintError("SysSockSelect");
    return ERR_FAILED;
  }
  // One descriptor that is not open fails the whole call, as select does, and leaves all three
  // sets as the caller gave them.
  if (std::any_of(fds, fds + count, [](const tcpip_pollfd& e) { return (e.revents & TCPIP_POLLNVAL) != 0; })) {
    printf("%s: %s\n", "SysSockSelect", tcpip_strerror(TCPIP_EBADF));
    return ERR_FAILED;
  }
  // Each set holds afterwards its ready descriptors in ascending order.
  RTS_I32 ready = 0;
  // Runs over the same sets with the same cut count as the first loop, so each search below is
  // certain to find its entry.
  for (int s = 0; s < 3; s++) {
    if (sets[s] == nullptr) continue;
    SOCKET_FD_SET& set = *sets[s];
    const RTS_UI32 n = std::min<RTS_UI32>(set.fd_count, SOCKET_FD_SETSIZE);
    RTS_UI32 kept = 0;
    for (RTS_UI32 i = 0; i < n; i++) {
      const RTS_I32 fd = set.fd_array[i];
      const tcpip_pollfd* entry = std::find_if(fds, fds + count, [fd](const tcpip_pollfd& e) { return e.fd == fd; });
      // Ready descriptors are moved to the front of the same array. kept never exceeds i, so no
      // element is overwritten before it has been read.
      if (entry->revents & kReady[s]) set.fd_array[kept++] = fd;
    }
    // unique removes only neighbours that are equal, hence the sort first. A set {9, 4, 9} with
    // both ready ends as {4, 9} with count 2.
    std::sort(set.fd_array, set.fd_array + kept);
    set.fd_count = static_cast<RTS_UI32>(std::unique(set.fd_array, set.fd_array + kept) - set.fd_array);
    // Counts per set, as select does: a descriptor that is both readable and writable adds 2.
    ready += static_cast<RTS_I32>(set.fd_count);
  }
  *piReady = ready;
  return ready > 0 ? ERR_OK : ERR_SOCK_TIMEDOUT;
}

RTS_RESULT SysSockShutdown(RTS_HANDLE hSocket, RTS_I32 iHow) {
  const int fd = SocketOf(hSocket);
  if (fd == kNoSocket) return ERR_PARAMETER;
  // iHow reaches the library untranslated.
  if (tcpip_shutdown(fd, iHow) != 0) {
    PrintError("SysSockShutdown");
    return ERR_FAILED;
  }
  return ERR_OK;
}

RTS_RESULT SysSockIoctl(RTS_HANDLE hSocket, RTS_I32 iCommand, RTS_I32* piParameter) {
  const int fd = SocketOf(hSocket);
  if (fd == kNoSocket || piParameter == nullptr) return ERR_PARAMETER;
  // The library works on a copy, so the caller's value changes only when SOCKET_FIONREAD succeeds.
  // For SOCKET_FIONBIO the value is input only.
  int32_t value = *piParameter;
  int rc;
  switch (iCommand) {
    case SOCKET_FIONREAD:
      rc = tcpip_ioctl(fd, TCPIP_FIONREAD, &value);
      if (rc == 0) *piParameter = value;
      break;
    case SOCKET_FIONBIO:
      rc = tcpip_ioctl(fd, TCPIP_FIONBIO, &value);
      break;
    default:
      return ERR_FAILED;
  }
  if (rc != 0) {
    PrintError("SysSockIoctl");
    return ERR_FAILED;
  }
  return ERR_OK;
}

RTS_I32 SysSockRecv(RTS_HANDLE hSocket, void* pBuffer, RTS_I32 iSize, RTS_I32 iFlags, RTS_RESULT* pResult) {
  const int fd = SocketOf(hSocket);
  // A size of 0 is refused because the library would return 0 for it, which is read below as the
  // end of the stream.
  if (fd == kNoSocket || pBuffer == nullptr || iSize <= 0) return CMUtlAnswer(pResult, ERR_PARAMETER, 0);
  const int32_t n = tcpip_recv(fd, pBuffer, static_cast<uint32_t>(iSize), ReceiveFlags(iFlags));
  if (n > 0) return CMUtlAnswer(pResult, ERR_OK, n);
  if (n == 0) return CMUtlAnswer(pResult, ERR_SOCK_CLOSED, 0);
  // No data yet on a non-blocking socket; the connection still stands and the caller may try
  // again.
  if (tcpip_errno() == TCPIP_EAGAIN) return CMUtlAnswer(pResult, ERR_SOCK_WOULDBLOCK, 0);
  SYSSOCK_PRINT("%s: %s[%d]: %s\n", ErrorText());
  // Other errors give the same result as an orderly end of the stream, so a caller has one case
  // for giving up the connection. Only the console line tells them apart.
  return CMUtlAnswer(pResult, ERR_SOCK_CLOSED, 0);
}

RTS_I32 SysSockSend(RTS_HANDLE hSocket, const void* pBuffer, RTS_I32 iSize, RTS_I32 iFlags, RTS_RESULT* pResult) {
  const int fd = SocketOf(hSocket);
  if (fd == kNoSocket || pBuffer == nullptr || iSize < 0) return CMUtlAnswer(pResult, ERR_PARAMETER, 0);
  const int32_t n = tcpip_send(fd, pBuffer, static_cast<uint32_t>(iSize), SendFlags(iFlags));
  // Fewer bytes than asked for also count as success, so the caller has to look at the return
  // value and send the rest itself.
  if (n >= 0) return CMUtlAnswer(pResult, ERR_OK, n);
  if (tcpip_errno() == TCPIP_EAGAIN) return CMUtlAnswer(pResult, ERR_SOCK_WOULDBLOCK, 0);
  SYSSOCK_PRINT("%s: %s[%d]: Socket: %p; Buffersize: %d %s\n", hSocket, static_cast<int>(iSize), ErrorText());
  return CMUtlAnswer(pResult, ERR_FAILED, 0);
}

RTS_I32 SysSockRecvFrom(RTS_HANDLE hSocket, void* pBuffer, RTS_I32 iSize, RTS_I32 iFlags, SOCKET_ADDRESS* pFrom,
                        RTS_I32, RTS_RESULT* pResult) {
  const int fd = SocketOf(hSocket);
  if (fd == kNoSocket || pBuffer == nullptr || iSize <= 0 || pFrom == nullptr)
    return CMUtlAnswer(pResult, ERR_PARAMETER, 0);
  tcpip_sockaddr_in from{};
  uint32_t length = sizeof from;
  const int32_t n = tcpip_recvfrom(fd, pBuffer, static_cast<uint32_t>(iSize), iFlags, AsPlatform(from), &length);
  // The sender's address is handed out only together with data; in the other cases pFrom keeps its
  // old content.
  if (n > 0) {
    *pFrom = FromPlatform(from);
    return CMUtlAnswer(pResult, ERR_OK, n);
  }
  if (n < 0 && tcpip_errno() == TCPIP_EAGAIN) return CMUtlAnswer(pResult, ERR_SOCK_WOULDBLOCK, 0);
  return CMUtlAnswer(pResult, ERR_SOCK_CLOSED, 0);
}

RTS_I32 SysSockSendTo(RTS_HANDLE hSocket, const void* pBuffer, RTS_I32 iSize, RTS_I32 iFlags, SOCKET_ADDRESS* pTo,
                      RTS_I32, RTS_RESULT* pResult) {
  const int fd = SocketOf(hSocket);
  if (fd == kNoSocket || pBuffer == nullptr || iSize < 0 || pTo == nullptr)
    return CMUtlAnswer(pResult, ERR_PARAMETER, 0);
  // Converted into a local record, so the caller's address is not modified.
  const tcpip_sockaddr_in to = ToPlatform(*pTo);
  const int32_t n = tcpip_sendto(fd, pBuffer, static_cast<uint32_t>(iSize), iFlags, AsPlatform(to), sizeof to);
  if (n > 0) return CMUtlAnswer(pResult, ERR_OK, n);
  if (n < 0 && tcpip_errno() == TCPIP_EAGAIN) return CMUtlAnswer(pResult, ERR_SOCK_WOULDBLOCK, 0);
  return CMUtlAnswer(pResult, ERR_SOCK_CLOSED, 0);
}

// Answers the same way for any arguments, which is why none but the result pointer has a name.
RTS_I32 SysSockRecvMsg(RTS_HANDLE, void*, RTS_I32, RTS_RESULT* pResult) {
  return CMUtlAnswer(pResult, ERR_NOT_IMPLEMENTED, 0);
}

RTS_RESULT SysSockGetPeerName(RTS_HANDLE hSocket, SOCKET_ADDRESS* pAddress, RTS_I32* piAddressSize) {
  const int fd = SocketOf(hSocket);
  // The size is both input and output: it has to announce room for a whole SOCKET_ADDRESS and
  // afterwards holds the size written.
  if (fd == kNoSocket || pAddress == nullptr || piAddressSize == nullptr ||
      *piAddressSize < static_cast<RTS_I32>(sizeof(SOCKET_ADDRESS)))
    return ERR_PARAMETER;
  tcpip_sockaddr_in peer{};
  uint32_t length = sizeof peer;
  if (tcpip_getpeername(fd, AsPlatform(peer), &length) != 0) {
    SYSSOCK_PRINT("%s: %s[%d]: getpeername(%d,...):%s\n", fd, ErrorText());
    return ERR_FAILED;
  }
  *pAddress = FromPlatform(peer);
  *piAddressSize = sizeof(SOCKET_ADDRESS);
  return ERR_OK;
}

RTS_RESULT SysSockGetSockName(RTS_HANDLE hSocket, SOCKET_ADDRESS* pAddress, RTS_I32* piAddressSize) {
  // Bad arguments are reported first, so a caller sees ERR_NOT_IMPLEMENTED only for a call that is
  // otherwise well formed.
  if (SocketOf(hSocket) == kNoSocket || pAddress == nullptr || piAddressSize == nullptr) return ERR_PARAMETER;
  return ERR_NOT_IMPLEMENTED;
}

// ---------------------------------------------------------------------------
// Names and addresses

RTS_RESULT SysSockGetHostName(char* pszName, RTS_UI32 ulSize) {
  if (pszName == nullptr || ulSize == 0) return ERR_PARAMETER;
  RTS_WCHAR name[512];
  // The name is asked for in wide characters and limited to the smaller of the caller's size and
  // the local buffer: a ulSize of 100 asks for at most 100, one of 2000 for 512.
  RTS_I32 length = static_cast<RTS_I32>(std::min<RTS_UI32>(ulSize, std::size(name)));
  if (SysTargetGetNodeName(name, &length) != ERR_OK) return ERR_FAILED;
  CMUtlWToStr(name, pszName, ulSize);
  // A device without a node name is known by its device name instead.
  if (pszName[0] == '\0') {
    // Set again because the first call was given its address and may have changed it.
    length = static_cast<RTS_I32>(std::size(name));
    if (SysTargetGetDeviceName(name, &length) != ERR_OK) return ERR_FAILED;
    CMUtlWToStr(name, pszName, ulSize);
  }
  return ERR_OK;
}

// Decides by the device's own name who answers: OwnHost from the interface list, or ForeignHost
// through the resolver. What pHost points to belongs to the calling task's stored answer, not to
// the caller.
RTS_RESULT SysSockGetHostByName(char* pszName, SOCKET_HOSTENT* pHost) {
  if (pszName == nullptr || pHost == nullptr) return ERR_PARAMETER;
  char own[100] = "";
  SysSockGetHostName(own, sizeof own);
  if (CMUtlStrICmp(pszName, own) != 0) return ForeignHost(pszName, pHost);
  return OwnHost(pszName, pHost);
}

RTS_RESULT SysSockInetNtoa(RTS_UI32* pAddress, char* pszBuffer, RTS_UI32 ulSize) {
  if (pAddress == nullptr || pszBuffer == nullptr || ulSize == 0) return ERR_PARAMETER;
  char text[16];
  if (tcpip_inet_ntop(TCPIP_AF_INET, pAddress, text, sizeof text) == nullptr) return ERR_FAILED;
  // The text is cut if the caller's buffer is too small, and the result is still ERR_OK. A buffer
  // of 16 bytes holds every IPv4 address.
  CopyCut(pszBuffer, ulSize, text);
  return ERR_OK;
}

RTS_RESULT SysSockInetAddr(const char* pszText, RTS_UI32* pAddress) {
  if (pszText == nullptr || pAddress == nullptr) return ERR_PARAMETER;
  uint32_t address = 0;
  // inet_aton returns 0 for text it cannot read. The output is then set to a defined value, but
  // the return code is what tells success from failure. A good address comes out in network order.
  if (pszText[0] == '\0' || tcpip_inet_aton(pszText, &address) == 0) {
    *pAddress = SOCKET_INADDR_NONE;
    return ERR_FAILED;
  }
  *pAddress = address;
  return ERR_OK;
}

// ---------------------------------------------------------------------------
// Interfaces

RTS_RESULT SysSockSetIPAddress(const char* pszInterface, const char* pszAddress) {
  if (pszInterface == nullptr || pszAddress == nullptr) return ERR_PARAMETER;
  uint32_t address = 0;
  // The text is checked before permission is asked and before a socket is opened, so a malformed
  // address has no further effect.
  if (tcpip_inet_aton(pszAddress, &address) == 0) return ERR_FAILED;
  // Permission has to be settled before the request below, which changes the interface at once. A
  // refusal is returned to the caller as it is.
  const RTS_RESULT allowed = SysSockCheckSetIpAllowed(pszInterface);
  if (allowed != ERR_OK) return allowed;
  RequestSocket s;
  if (s.fd() < 0) return ERR_FAILED;
  // The request starts zeroed, so the name, copied without its terminator, still ends in a zero.
  // The length test leaves room for that byte.
  tcpip_ifreq request{};
  if (strlen(pszInterface) < TCPIP_IFNAMSIZ) memcpy(request.ifr_name, pszInterface, strlen(pszInterface));
  tcpip_sockaddr_in in{};
  // Here the length byte is filled in, whereas ToPlatform leaves it at 0.
  in.sin_len = sizeof in;
  in.sin_family = TCPIP_AF_INET;
  in.sin_addr = address;
  memcpy(&request.ifr_ifru.ifr_addr, &in, sizeof in);
  if (tcpip_ioctl(s.fd(), TCPIP_SIOCSIFADDR, &request) != 0) {
    SYSSOCK_PRINT("%s: %s[%d]: ioctl(SIOCSIFADDR):%s\n", ErrorText());
    return ERR_FAILED;
  }
  return ERR_OK;
}

// The platform gives masks by interface name, so the interface holding the address is looked up
// first. The address has to be in the form SameAddressText compares. Without a match the result is
// ERR_FAILED and pszMask stays unchanged.
RTS_RESULT SysSockGetSubnetMask(const char* pszAddress, char* pszMask, RTS_UI32 ulSize) {
  if (pszAddress == nullptr || pszMask == nullptr || ulSize == 0) return ERR_PARAMETER;
  RequestSocket s;
  if (s.fd() < 0) return ERR_FAILED;
  InterfaceEntry entries[kInterfaceListSize / 32];
  size_t count = 0;
  if (!ReadInterfaces(s.fd(), entries, count)) return ERR_FAILED;
  for (size_t i = 0; i < count; i++) {
    const InterfaceEntry& e = entries[i];
    if (!e.inet || IsLoopbackName(e.name) || !SameAddressText(e.address, pszAddress)) continue;
    tcpip_ifreq request{};
    memcpy(request.ifr_name, e.name, TCPIP_IFNAMSIZ);
    if (tcpip_ioctl(s.fd(), TCPIP_SIOCGIFNETMASK, &request) != 0) {
      SYSSOCK_PRINT("%s: %s[%d]: ioctl(SIOCGIFNETMASK):%s\n", ErrorText());
      return ERR_FAILED;
    }
    tcpip_sockaddr_in mask;
    // The mask comes back in the union's address field, laid out as an IPv4 address.
    memcpy(&mask, &request.ifr_ifru.ifr_addr, sizeof mask);
    char text[16];
    if (tcpip_inet_ntop(TCPIP_AF_INET, &mask.sin_addr, text, sizeof text) == nullptr) return ERR_FAILED;
    CopyCut(pszMask, ulSize, text);
    return ERR_OK;
  }
  return ERR_FAILED;
}

// Finds the interface by its present address, as SysSockGetSubnetMask does, and then replaces its
// mask.
RTS_RESULT SysSockSetSubnetMask(const char* pszAddress, const char* pszMask) {
  if (pszAddress == nullptr || pszMask == nullptr) return ERR_PARAMETER;
  uint32_t mask = 0;
  if (tcpip_inet_aton(pszMask, &mask) == 0) return ERR_FAILED;
  RequestSocket s;
  if (s.fd() < 0) return ERR_FAILED;
  InterfaceEntry entries[kInterfaceListSize / 32];
  size_t count = 0;
  if (!ReadInterfaces(s.fd(), entries, count)) return ERR_FAILED;
  // Only the first three entries of the list are looked at, and entries of other families count
  // towards them.
  for (size_t i = 0; i < std::min<size_t>(count, 3); i++) {
    const InterfaceEntry& e = entries[i];
    if (!e.inet || !SameAddressText(e.address, pszAddress)) continue;
    // Permission is given per interface, so it can be asked only once the address has led to a
    // name.
    const RTS_RESULT allowed = SysSockCheckSetIpAllowed(e.name);
    if (allowed != ERR_OK) return allowed;
    tcpip_ifreq request{};
    memcpy(request.ifr_name, e.name, TCPIP_IFNAMSIZ);
    tcpip_sockaddr_in in{};
    in.sin_len = sizeof in;
    in.sin_family = TCPIP_AF_INET;
    in.sin_addr = mask;
    memcpy(&request.ifr_ifru.ifr_addr, &in, sizeof in);
    if (tcpip_ioctl(s.fd(), TCPIP_SIOCSIFNETMASK, &request) != 0) {
      SYSSOCK_PRINT("%s: %s[%d]: ioctl(SIOCSIFNETMASK):%s\n", ErrorText());
      return ERR_FAILED;
    }
    return ERR_OK;
  }
  return ERR_FAILED;
}

RTS_RESULT SysSockPing(const char* pszAddress, RTS_UI32 ulTimeout, RTS_UI32*) {
  if (pszAddress == nullptr) return ERR_PARAMETER;
  // A wait of zero has run out at once, so it is answered as a timeout; other waits are reported
  // as not implemented.
  if (ulTimeout == 0) return ERR_TIMEOUT;
  return ERR_NOT_IMPLEMENTED;
}

// ---------------------------------------------------------------------------
// Adapters

RTS_RESULT SysSockOSScanAdapterList(const tcpip_ifaddrs* list) {
  // Begin and End bracket the scan. The loop between them skips entries with continue and never
  // returns, so End is reached for each Begin.
  SysSockAdapterScanBegin();
  for (const tcpip_ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    const char* name = e->ifa_name;
    if (name == nullptr || strcmp(name, "can") == 0 || strcmp(name, "vcan") == 0 || e->ifa_addr == nullptr) continue;
    const uint8_t family = e->ifa_addr->sa_family;
    // An interface appears once per address, typically with a link-level entry for its hardware
    // address and another for IPv4. Both lead to the same adapter record through the name.
    if (family != TCPIP_AF_LINK && family != TCPIP_AF_INET) continue;
    tcpip_sockaddr_in in{};
    if (family == TCPIP_AF_INET) {
      memcpy(&in, e->ifa_addr, sizeof in);
      if (in.sin_addr == kLoopbackAddress) continue;
    }
    SYSSOCK_ADAPTER* adapter = SysSockAdapterFind(name);
    if (adapter == nullptr) {
      // The first condition that holds decides: the interface flags come before the name, so a
      // point-to-point interface called "wlan0" is not listed as wireless.
      const RTS_UI16 type = (e->ifa_flags & TCPIP_IFF_LOOPBACK)      ? SOCKET_ADAPTER_TYPE_LOOPBACK
                            : (e->ifa_flags & TCPIP_IFF_POINTOPOINT) ? SOCKET_ADAPTER_TYPE_POINTTOPOINT
                            : strncmp(name, "wlan", 4) == 0          ? SOCKET_ADAPTER_TYPE_WIRELESS
                                                                     : SOCKET_ADAPTER_TYPE_WIRED;
      RTS_UI8 mac[6] = {};
      if (family == TCPIP_AF_LINK) {
        tcpip_sockaddr_dl link;
        memcpy(&link, e->ifa_addr, sizeof link);
        // The data field holds the name and directly after it the hardware address. With the name
        // "et0" the address is bytes 3 to 8, and 3 + 6 must lie within the field. Otherwise the
        // address stays all zeros.
        if (link.sdl_alen >= sizeof mac && link.sdl_nlen + sizeof mac <= sizeof link.sdl_data)
          memcpy(mac, link.sdl_data + link.sdl_nlen, sizeof mac);
      }
      adapter = SysSockAdapterAdd(name, type, mac);
      if (adapter == nullptr) continue;
    }
    // Other tasks read the records of the list without its lock: a field is
    // written only when its value changes, and never to a passing value.
    SOCKET_ADAPTER_INFO& info = adapter->info;
    // The new state is worked out in locals. The flag is cleared here and may be set again below,
    // and a reader of the record must not see that step.
    RTS_UI32 flags = info.ulFlags & ~SOCKET_ADAPTER_FLAG_NO_IPV4;
    RTS_UI32 address = info.ulIpAddr, netMask = info.ulNetMask;
    if (family == TCPIP_AF_INET) {
      address = in.sin_addr;
      netMask = 0;
      if (e->ifa_netmask != nullptr && e->ifa_netmask->sa_family == TCPIP_AF_INET) {
        // The list brings the interface's mask: no request socket and no
        // second interface list per adapter (the scan runs with every
        // identification request of a client).
        tcpip_sockaddr_in mask{};
        memcpy(&mask, e->ifa_netmask, sizeof mask);
        netMask = mask.sin_addr;
      } else {
        // Fallback when the list brings no IPv4 mask: the address goes through its text form to
        // SysSockGetSubnetMask and the mask back through SysSockInetAddr. A failure on the way
        // leaves the mask at 0.
        char text[16], mask[16];
        if (tcpip_inet_ntop(TCPIP_AF_INET, &in.sin_addr, text, sizeof text) == nullptr ||
            SysSockGetSubnetMask(text, mask, sizeof mask) != ERR_OK || SysSockInetAddr(mask, &netMask) != ERR_OK)
          netMask = 0;
      }
    } else {
      // A link-level entry says nothing about IPv4, so the whole list is searched for an IPv4
      // entry of the same name. If there is one, address and mask keep their values, as clearing
      // them here would show readers a zero until that entry is reached.
      bool hasInet = false;
      for (const tcpip_ifaddrs* o = list; o != nullptr && !hasInet; o = o->ifa_next)
        hasInet = o->ifa_name != nullptr && strcmp(o->ifa_name, name) == 0 && o->ifa_addr != nullptr &&
                  o->ifa_addr->sa_family == TCPIP_AF_INET;
      if (!hasInet) {
        // Without an IPv4 entry the interface has lost its address or never had one, so old values
        // must not remain.
        address = netMask = 0;
        flags |= SOCKET_ADAPTER_FLAG_NO_IPV4;
      }
    }
    flags |= SOCKET_ADAPTER_FLAG_PRESENT;
    if (info.ulIpAddr != address) info.ulIpAddr = address;
    if (info.ulNetMask != netMask) info.ulNetMask = netMask;
    if (info.ulFlags != flags) info.ulFlags = flags;
    // Marks the record as met in this scan, which sets it apart from adapters that are no longer
    // in the list.
    adapter->ulListFlags &= ~SYSSOCK_ADAPTER_NOT_SEEN;
  }
  SysSockAdapterScanEnd();
  return ERR_OK;
}

// Fetches the current interface list, runs the scan over it and frees it whatever the scan
// returns. If the list cannot be read, no scan begins and the adapter records stay as they are.
RTS_RESULT SysSockOSUpdateNetworkAdapterInfo(void) {
  tcpip_ifaddrs* list = nullptr;
  if (tcpip_getifaddrs(&list) != 0) {
    SYSSOCK_PRINT("%s: %s[%d]: getifaddrs:%s\n", ErrorText());
    return ERR_FAILED;
  }
  const RTS_RESULT result = SysSockOSScanAdapterList(list);
  tcpip_freeifaddrs(list);
  return result;
}

RTS_RESULT SysSockOSSetIpAddressAndNetmask(const RTS_WCHAR* pwszAdapter, const RTS_UI8* pbyAddress,
                                           const RTS_UI8* pbyMask) {
  if (pwszAdapter == nullptr || pbyAddress == nullptr || pbyMask == nullptr) return ERR_PARAMETER;
  // Address and mask go back in one write, so the port is not set to the new address with the old
  // mask in between. The four bytes are copied in the order given.
  return ChangePortSettings(pwszAdapter, [&](KEL_IP_PARAMS& params) {
    memcpy(params.address, pbyAddress, 4);
    memcpy(params.mask, pbyMask, 4);
  });
}

RTS_RESULT SysSockOSSetDefaultGateway(const RTS_WCHAR* pwszAdapter, const RTS_UI8* pbyGateway) {
  if (pwszAdapter == nullptr || pbyGateway == nullptr) return ERR_PARAMETER;
  // Replaces the gateway alone; the port's address and mask are written back as they were read.
  return ChangePortSettings(pwszAdapter, [&](KEL_IP_PARAMS& params) { memcpy(params.gateway, pbyGateway, 4); });
}
