// Our stand-in for the target's TCP/IP socket library, over Linux: BSD-style
// sockets, poll, socket options, interface queries by ioctl, the interface
// address list and name resolution. Every number here is the target
// library's own (families, types, levels, options, flags, errors, requests);
// the stand-in translates them by name to the host's. A descriptor is the
// host's socket descriptor; every socket is created close-on-exec.
//
// Interfaces are the simulated board's adapters "et0", "et1", "et2" and the
// loopback "lo0": the interface list, the masks and the address changes by
// ioctl reach the simulated board, never the host's network configuration.
//
// Failures answer -1 and leave the target's error number for tcpip_errno(),
// kept per task as the target keeps errno.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Address families, socket types, protocols.
#define TCPIP_AF_UNSPEC 0
#define TCPIP_AF_INET 2
#define TCPIP_AF_LINK 18
#define TCPIP_SOCK_STREAM 1
#define TCPIP_SOCK_DGRAM 2
#define TCPIP_SOCK_RAW 3
#define TCPIP_IPPROTO_IP 0
#define TCPIP_IPPROTO_ICMP 1
#define TCPIP_IPPROTO_TCP 6
#define TCPIP_IPPROTO_UDP 17

// Option levels and options.
#define TCPIP_SOL_SOCKET 0xFFFF
#define TCPIP_SO_DEBUG 0x0001
#define TCPIP_SO_ACCEPTCONN 0x0002
#define TCPIP_SO_REUSEADDR 0x0004
#define TCPIP_SO_KEEPALIVE 0x0008
#define TCPIP_SO_DONTROUTE 0x0010
#define TCPIP_SO_BROADCAST 0x0020
#define TCPIP_SO_USELOOPBACK 0x0040
#define TCPIP_SO_LINGER 0x0080
#define TCPIP_SO_OOBINLINE 0x0100
#define TCPIP_SO_REUSEPORT 0x0200
#define TCPIP_SO_SNDBUF 0x1001
#define TCPIP_SO_RCVBUF 0x1002
#define TCPIP_SO_SNDLOWAT 0x1003
#define TCPIP_SO_RCVLOWAT 0x1004
#define TCPIP_SO_SNDTIMEO 0x1005
#define TCPIP_SO_RCVTIMEO 0x1006
#define TCPIP_SO_ERROR 0x1007
#define TCPIP_SO_TYPE 0x1008
#define TCPIP_IP_OPTIONS 1
#define TCPIP_IP_HDRINCL 2
#define TCPIP_IP_TOS 3
#define TCPIP_IP_TTL 4
#define TCPIP_IP_MULTICAST_IF 9
#define TCPIP_IP_MULTICAST_TTL 10
#define TCPIP_IP_MULTICAST_LOOP 11
#define TCPIP_IP_ADD_MEMBERSHIP 12
#define TCPIP_IP_DROP_MEMBERSHIP 13
#define TCPIP_TCP_NODELAY 1
#define TCPIP_TCP_MAXSEG 2

// Flags of receive and send.
#define TCPIP_MSG_OOB 0x01
#define TCPIP_MSG_PEEK 0x02
#define TCPIP_MSG_DONTROUTE 0x04
#define TCPIP_MSG_EOR 0x08
#define TCPIP_MSG_TRUNC 0x10
#define TCPIP_MSG_CTRUNC 0x20
#define TCPIP_MSG_WAITALL 0x40
#define TCPIP_MSG_DONTWAIT 0x80

// Shutdown directions.
#define TCPIP_SHUT_RD 0
#define TCPIP_SHUT_WR 1
#define TCPIP_SHUT_RDWR 2

// Error numbers.
#define TCPIP_EPERM 1
#define TCPIP_ENOENT 2
#define TCPIP_EINTR 4
#define TCPIP_EIO 5
#define TCPIP_ENXIO 6
#define TCPIP_EBADF 9
#define TCPIP_EAGAIN 11
#define TCPIP_ENOMEM 12
#define TCPIP_EACCES 13
#define TCPIP_EFAULT 14
#define TCPIP_EINVAL 22
#define TCPIP_ENFILE 23
#define TCPIP_EMFILE 24
#define TCPIP_EPIPE 32
#define TCPIP_EINPROGRESS 36
#define TCPIP_EALREADY 37
#define TCPIP_ENOTSOCK 38
#define TCPIP_EDESTADDRREQ 39
#define TCPIP_EMSGSIZE 40
#define TCPIP_EPROTOTYPE 41
#define TCPIP_ENOPROTOOPT 42
#define TCPIP_EPROTONOSUPPORT 43
#define TCPIP_ESOCKTNOSUPPORT 44
#define TCPIP_EOPNOTSUPP 45
#define TCPIP_EAFNOSUPPORT 47
#define TCPIP_EADDRINUSE 48
#define TCPIP_EADDRNOTAVAIL 49
#define TCPIP_ENETDOWN 50
#define TCPIP_ENETUNREACH 51
#define TCPIP_ECONNABORTED 53
#define TCPIP_ECONNRESET 54
#define TCPIP_ENOBUFS 55
#define TCPIP_EISCONN 56
#define TCPIP_ENOTCONN 57
#define TCPIP_ESHUTDOWN 58
#define TCPIP_ETIMEDOUT 60
#define TCPIP_ECONNREFUSED 61
#define TCPIP_EHOSTDOWN 64
#define TCPIP_EHOSTUNREACH 65

// Addresses. Ports and IPv4 addresses are in network order.
struct tcpip_sockaddr {
  uint8_t sa_len;
  uint8_t sa_family;
  char sa_data[14];
};
struct tcpip_sockaddr_in {
  uint8_t sin_len; /* 16 */
  uint8_t sin_family;
  uint16_t sin_port;
  uint32_t sin_addr;
  uint8_t sin_zero[8];
};
// Link-level address of an interface: the interface name (sdl_nlen bytes)
// followed by the hardware address (sdl_alen bytes) in sdl_data.
struct tcpip_sockaddr_dl {
  uint8_t sdl_len;
  uint8_t sdl_family; /* TCPIP_AF_LINK */
  uint16_t sdl_index;
  uint8_t sdl_type;
  uint8_t sdl_nlen;
  uint8_t sdl_alen;
  uint8_t sdl_slen;
  char sdl_data[24];
};
#define TCPIP_INADDR_ANY 0x00000000u
#define TCPIP_INADDR_NONE 0xFFFFFFFFu

// Option values that are records.
struct tcpip_linger {
  int32_t l_onoff;
  int32_t l_linger; /* seconds */
};
struct tcpip_timeval {
  int64_t tv_sec;
  int32_t tv_usec;
};
struct tcpip_ip_mreq {
  uint32_t imr_multiaddr;
  uint32_t imr_interface;
};

// Sockets.
int tcpip_socket(int family, int type, int protocol);
int tcpip_close(int fd);
int tcpip_bind(int fd, const struct tcpip_sockaddr* address, uint32_t length);
int tcpip_listen(int fd, int backlog);
int tcpip_accept(int fd, struct tcpip_sockaddr* address, uint32_t* length);
int tcpip_connect(int fd, const struct tcpip_sockaddr* address, uint32_t length);
int tcpip_shutdown(int fd, int how);
int tcpip_setsockopt(int fd, int level, int option, const void* value, uint32_t length);
int tcpip_getsockopt(int fd, int level, int option, void* value, uint32_t* length);
int tcpip_getpeername(int fd, struct tcpip_sockaddr* address, uint32_t* length);
int32_t tcpip_recv(int fd, void* buffer, uint32_t size, int flags);
int32_t tcpip_send(int fd, const void* buffer, uint32_t size, int flags);
int32_t tcpip_recvfrom(int fd, void* buffer, uint32_t size, int flags, struct tcpip_sockaddr* from, uint32_t* length);
int32_t tcpip_sendto(int fd, const void* buffer, uint32_t size, int flags, const struct tcpip_sockaddr* to,
                     uint32_t length);

// Waiting: the readiness of exactly the listed descriptors, at most until the
// time-out (null: no limit). Answers the number of entries with events.
#define TCPIP_POLLIN 0x0001
#define TCPIP_POLLPRI 0x0002
#define TCPIP_POLLOUT 0x0004
#define TCPIP_POLLERR 0x0008
#define TCPIP_POLLHUP 0x0010
#define TCPIP_POLLNVAL 0x0020
struct tcpip_pollfd {
  int32_t fd;
  int16_t events;
  int16_t revents;
};
int tcpip_poll(struct tcpip_pollfd* fds, uint32_t count, const struct tcpip_timeval* timeout);

// Requests of tcpip_ioctl.
#define TCPIP_IOCTL(inout, group, number, size) \
  ((uint32_t)(inout) | (((uint32_t)(size)&0x1FFFu) << 16) | ((uint32_t)(group) << 8) | (uint32_t)(number))
#define TCPIP_IOC_OUT 0x40000000u
#define TCPIP_IOC_IN 0x80000000u
#define TCPIP_IOC_INOUT (TCPIP_IOC_IN | TCPIP_IOC_OUT)
#define TCPIP_IFNAMSIZ 16
struct tcpip_ifreq {
  char ifr_name[TCPIP_IFNAMSIZ];
  union {
    struct tcpip_sockaddr ifr_addr;
    int32_t ifr_flags;
  } ifr_ifru;
};
// A buffer of interface entries: each is the 16-byte name followed by an
// address of its own length (sa_len, at least 16).
struct tcpip_ifconf {
  int32_t ifc_len; /* in: size of the buffer; out: bytes used */
  char* ifc_buf;
};
#define TCPIP_FIONREAD TCPIP_IOCTL(TCPIP_IOC_OUT, 'f', 127, sizeof(int32_t)) /* int32_t*: bytes waiting */
#define TCPIP_FIONBIO TCPIP_IOCTL(TCPIP_IOC_IN, 'f', 126, sizeof(int32_t))   /* int32_t*: non-zero = non-blocking */
#define TCPIP_SIOCSIFADDR TCPIP_IOCTL(TCPIP_IOC_IN, 'i', 12, sizeof(struct tcpip_ifreq))
#define TCPIP_SIOCSIFNETMASK TCPIP_IOCTL(TCPIP_IOC_IN, 'i', 22, sizeof(struct tcpip_ifreq))
#define TCPIP_SIOCGIFCONF TCPIP_IOCTL(TCPIP_IOC_INOUT, 'i', 36, sizeof(struct tcpip_ifconf))
#define TCPIP_SIOCGIFNETMASK TCPIP_IOCTL(TCPIP_IOC_INOUT, 'i', 37, sizeof(struct tcpip_ifreq))
int tcpip_ioctl(int fd, uint32_t request, void* argument);

// The interface address list: per interface a link-level entry and, when the
// interface has an IPv4 address, an entry with address and mask.
#define TCPIP_IFF_UP 0x0001
#define TCPIP_IFF_BROADCAST 0x0002
#define TCPIP_IFF_LOOPBACK 0x0008
#define TCPIP_IFF_POINTOPOINT 0x0010
#define TCPIP_IFF_RUNNING 0x0040
#define TCPIP_IFF_MULTICAST 0x8000
struct tcpip_ifaddrs {
  struct tcpip_ifaddrs* ifa_next;
  char* ifa_name;
  uint32_t ifa_flags;
  struct tcpip_sockaddr* ifa_addr;
  struct tcpip_sockaddr* ifa_netmask;
  void* ifa_data;
};
int tcpip_getifaddrs(struct tcpip_ifaddrs** list);
void tcpip_freeifaddrs(struct tcpip_ifaddrs* list);

// Name resolution (IPv4). The answer list belongs to the caller until
// tcpip_freeaddrinfo; nothing is kept between calls.
#define TCPIP_AI_CANONNAME 0x0002
#define TCPIP_EAI_ADDRFAMILY 1
#define TCPIP_EAI_AGAIN 2
#define TCPIP_EAI_BADFLAGS 3
#define TCPIP_EAI_FAIL 4
#define TCPIP_EAI_FAMILY 5
#define TCPIP_EAI_MEMORY 6
#define TCPIP_EAI_NODATA 7
#define TCPIP_EAI_NONAME 8
#define TCPIP_EAI_SERVICE 9
#define TCPIP_EAI_SOCKTYPE 10
#define TCPIP_EAI_SYSTEM 11
struct tcpip_addrinfo {
  int32_t ai_flags;
  int32_t ai_family;
  int32_t ai_socktype;
  int32_t ai_protocol;
  uint32_t ai_addrlen;
  char* ai_canonname;
  struct tcpip_sockaddr* ai_addr;
  struct tcpip_addrinfo* ai_next;
};
// 0 or a TCPIP_EAI_* error.
int tcpip_getaddrinfo(const char* node, const char* service, const struct tcpip_addrinfo* hints,
                      struct tcpip_addrinfo** result);
void tcpip_freeaddrinfo(struct tcpip_addrinfo* list);

// Address text (IPv4 dotted form): 1 and the address for a valid text, else 0.
int tcpip_inet_aton(const char* text, uint32_t* address);
// The dotted text of an address into the caller's buffer; null when it does
// not fit.
const char* tcpip_inet_ntop(int family, const void* address, char* buffer, uint32_t size);

// The descriptor table of the socket library: how many descriptors the
// runtime may hold at once and how many it holds now. On the host, sockets
// and files share the process's table. 0, or -1 when it cannot be told.
int tcpip_descriptor_limits(uint32_t* limit, uint32_t* in_use);

// The error of the calling task's last failed call, and its text.
int tcpip_errno(void);
const char* tcpip_strerror(int error);

#ifdef __cplusplus
}
static_assert(sizeof(struct tcpip_sockaddr) == 16 && sizeof(struct tcpip_sockaddr_in) == 16);
static_assert(sizeof(struct tcpip_ifreq) == 32 && sizeof(struct tcpip_linger) == 8);
static_assert(sizeof(struct tcpip_pollfd) == 8);
#endif
