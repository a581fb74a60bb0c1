// Sockets and network adapters: BSD-style IPv4 sockets for the runtime and IEC
// code, the list of the controller's network adapters, checked run-time changes
// of an adapter's address, mask and gateway, socket objects that carry the
// socket interface (CLASSID_CSysSocket, ITFID_ISocket), and the syslog log back
// end (ITFID_ILogBackend of the same objects).
//
// A socket handle is the platform's socket descriptor itself;
// RTS_INVALID_HANDLE is no socket. Addresses and ports in SOCKET_ADDRESS are
// in network order.
#pragma once

#include "CM.h"

#define CMPID_SysSocket 0x111u
#define CLASSID_CSysSocket 0x135u  // 309: plain sockets, also the syslog back end
#define CLASSID_CTlsSocket 103u    // TLS sockets of the TLS component
#define ITFID_ISocket 304u

// Results beyond the common ones.
#ifndef ERR_NO_BUFFER
#define ERR_NO_BUFFER 6
#endif
#define ERR_SOCK_NOTSOCKET 514u       // not a socket or bad descriptor
#define ERR_SOCK_PROTONOSUPPORT 516u  // protocol or socket type not supported
#define ERR_SOCK_WOULDBLOCK 518u      // would block, or a connection is in progress
#define ERR_SOCK_ADDRINUSE 519u       // address in use, or a connection attempt is in progress
#define ERR_SOCK_ADDRNOTAVAILABLE 520u
#define ERR_SOCK_CONNREFUSED 521u  // connection refused, or destination address required
#define ERR_SOCK_TIMEDOUT 522u     // connect timed out, or nothing became ready (select)
#define ERR_SOCK_HOSTUNREACHABLE 524u
#define ERR_SOCK_ISCONNECTED 525u
#define ERR_SOCK_NOTCONNECTED 526u
#define ERR_SOCK_SHUTDOWN 527u
#define ERR_SOCK_MSGSIZE 528u
#define ERR_SOCK_CLOSED 529u           // closed by the peer (0 bytes received), or a receive error
#define ERR_SOCK_SET_IP_REFUSED 39u    // changing this adapter's address is not enabled
#define ERR_SOCK_IP_READ_FAILED 256u   // the platform could not read the adapter's settings
#define ERR_SOCK_IP_WRITE_FAILED 262u  // the platform did not take the new settings

// Families, types, protocols, levels, options, flags, commands.
#define SOCKET_AF_INET 2
#define SOCKET_STREAM 1
#define SOCKET_DGRAM 2
#define SOCKET_RAW 3
#define SOCKET_IPPROTO_IP 0
#define SOCKET_IPPROTO_TCP 6
#define SOCKET_IPPROTO_UDP 17
#define SOCKET_SOL 0xFFFF
#define SOCKET_SO_DEBUG 0x0001
#define SOCKET_SO_ACCEPTCONN 0x0002
#define SOCKET_SO_REUSEADDR 0x0004
#define SOCKET_SO_KEEPALIVE 0x0008
#define SOCKET_SO_DONTROUTE 0x0010
#define SOCKET_SO_BROADCAST 0x0020
#define SOCKET_SO_USELOOPBACK 0x0040
#define SOCKET_SO_LINGER 0x0080
#define SOCKET_SO_OOBINLINE 0x0100
#define SOCKET_SO_REUSEPORT 0x0200
#define SOCKET_SO_SNDBUF 0x1001
#define SOCKET_SO_RCVBUF 0x1002
#define SOCKET_SO_SNDLOWAT 0x1003
#define SOCKET_SO_RCVLOWAT 0x1004
#define SOCKET_SO_SNDTIMEO 0x1005
#define SOCKET_SO_RCVTIMEO 0x1006
#define SOCKET_SO_ERROR 0x1007
#define SOCKET_SO_TYPE 0x1008
#define SOCKET_IP_TOS 1
#define SOCKET_IP_MULTICAST_IF 9
#define SOCKET_IP_MULTICAST_TTL 10
#define SOCKET_IP_MULTICAST_LOOP 11
#define SOCKET_IP_ADD_MEMBERSHIP 12
#define SOCKET_IP_DROP_MEMBERSHIP 13
#define SOCKET_IP_REFUSED_OPTION 14
#define SOCKET_TCP_NODELAY 1
#define SOCKET_TCP_MAXSEG 2
#define SOCKET_MSG_OOB 0x1
#define SOCKET_MSG_PEEK 0x2
#define SOCKET_MSG_DONTROUTE 0x4
#define SOCKET_MSG_DONTWAIT 0x8
#define SOCKET_FIONREAD 1
#define SOCKET_FIONBIO 2
#define SOCKET_SD_RECEIVE 0
#define SOCKET_SD_SEND 1
#define SOCKET_SD_BOTH 2
#define SOCKET_INADDR_ANY 0x00000000u
#define SOCKET_INADDR_NONE 0xFFFFFFFFu
#define SOCKET_FD_SETSIZE 64

typedef struct {
  RTS_I16 sin_family;
  RTS_UI16 sin_port;  // network order
  RTS_UI32 sin_addr;  // network order
  RTS_UI8 sin_zero[8];
} SOCKET_ADDRESS;

// The first fd_count entries are valid (at most SOCKET_FD_SETSIZE).
typedef struct {
  RTS_UI32 fd_count;
  RTS_I32 fd_array[SOCKET_FD_SETSIZE];
} SOCKET_FD_SET;

typedef struct {
  RTS_I32 tv_sec;
  RTS_I32 tv_usec;
} SOCKET_TIMEVAL;

// h_addr_list: null-terminated list of pointers to IPv4 addresses (network
// order).
typedef struct {
  char* h_name;
  char** h_aliases;
  RTS_I16 h_addrtype;
  RTS_I16 h_length;
  char** h_addr_list;
} SOCKET_HOSTENT;

typedef struct {
  RTS_UI16 l_onoff;
  RTS_UI16 l_linger;  // seconds
} SOCKET_LINGER;

// Value of option SOCKET_SO_KEEPALIVE with this length; the *Failed words
// are outputs (0 = applied).
typedef struct {
  RTS_UI32 ulEnable;
  RTS_UI32 ulProbeCount;
  RTS_UI32 ulProbeCountFailed;
  RTS_UI32 ulIdleTime;  // ms
  RTS_UI32 ulIdleTimeFailed;
  RTS_UI32 ulProbeInterval;  // ms
  RTS_UI32 ulProbeIntervalFailed;
} SOCKET_KEEPALIVE;

// Adapter information handed to callers (the part of an adapter record
// after its name and list flags).
#define SOCKET_ADAPTER_INFO_VERSION 3u
#define SOCKET_ADAPTER_NAME_CHARS 256
#define SOCKET_ADAPTER_TYPE_WIRED 1
#define SOCKET_ADAPTER_TYPE_LOOPBACK 2
#define SOCKET_ADAPTER_TYPE_POINTTOPOINT 3
#define SOCKET_ADAPTER_TYPE_WIRELESS 4
#define SOCKET_ADAPTER_FLAG_NO_IPV4 0x1u
#define SOCKET_ADAPTER_FLAG_ALIAS 0x2u           // the name holds ':' or '.'
#define SOCKET_ADAPTER_FLAG_IP_CHANGEABLE 0x10u  // "EnableSetIpAndMask" is 1
#define SOCKET_ADAPTER_FLAG_PRESENT 0x8000u      // present in the last scan
typedef struct {
  RTS_UI32 ulStructSize;
  RTS_UI32 ulVersion;
  RTS_UI32 ulAdapterIndex;  // counter from 0, in order of discovery
  RTS_UI32 ulReserved;
  RTS_WCHAR* pwszName;         // SOCKET_ADAPTER_NAME_CHARS characters
  RTS_WCHAR* pwszDescription;  // null on this platform
  RTS_UI8 byMac[6];
  RTS_UI16 usType;
  RTS_UI32 ulFlags;
  RTS_UI32 ulIpAddr;    // network order
  RTS_UI32 ulNetMask;   // network order
  RTS_UI32 ulFurther1;  // the further words and text are 0 on this platform
  RTS_UI32 ulFurther2;
  RTS_UI32 ulFurther3;
  RTS_WCHAR* pwszFurtherText;
  RTS_UI32 ulFurther4;
  RTS_UI32 ulFurther5;
} SOCKET_ADAPTER_INFO;

// The IEC form of the adapter information: three versions chosen by the
// size of the caller's buffer, fields at fixed byte offsets.
#define SOCKET_IEC_ADAPTER_INFO_SIZE_V1 1064u
#define SOCKET_IEC_ADAPTER_INFO_SIZE_V2 1588u
#define SOCKET_IEC_ADAPTER_INFO_SIZE_V3 1592u

// Create information of syssock2create and of the create slot.
#define SOCKET_CREATE_KIND_PLAIN 1u  // kinds 2 and 3 are the TLS roles
typedef struct {
  RTS_UI32 ulKind;
  RTS_I16 sAddressFamily;
  RTS_UI32 ulType;
  RTS_UI32 ulProtocol;
} SOCKET_CREATE_INFO;
typedef struct {
  RTS_UI32 ulKind;
  RTS_HANDLE hTlsContext;
} SOCKET_CREATE_INFO_TLS;

// The socket interface (ITFID_ISocket) of a socket object. Word 0 points to the
// instance's base, whose handle word holds the socket's handle; every slot but
// create, accept and select takes that handle first.
typedef RTS_HANDLE (*PF_SOCK_CREATE)(RTS_HANDLE hInstance, CLASSID classId, void* pCreateInfo, RTS_RESULT* pResult);
typedef RTS_RESULT (*PF_SOCK_CLOSE)(RTS_HANDLE hSocket);
typedef RTS_RESULT (*PF_SOCK_SETOPTION)(RTS_HANDLE hSocket, RTS_I32 iLevel, RTS_I32 iOption, void* pValue,
                                        RTS_I32 iLength);
typedef RTS_RESULT (*PF_SOCK_GETOPTION)(RTS_HANDLE hSocket, RTS_I32 iLevel, RTS_I32 iOption, void* pValue,
                                        RTS_I32* piLength);
typedef RTS_RESULT (*PF_SOCK_ADDRESS_OP)(RTS_HANDLE hSocket, SOCKET_ADDRESS* pAddress, RTS_I32 iAddressSize);
typedef RTS_RESULT (*PF_SOCK_INT_OP)(RTS_HANDLE hSocket, RTS_I32 iValue);
typedef RTS_HANDLE (*PF_SOCK_ACCEPT)(RTS_HANDLE hInstance, CLASSID classId, RTS_HANDLE hListen,
                                     SOCKET_ADDRESS* pAddress, RTS_I32* piAddressSize, RTS_RESULT* pResult);
typedef RTS_RESULT (*PF_SOCK_SELECT)(RTS_HANDLE hUnused, RTS_I32 iWidth, SOCKET_FD_SET* pRead, SOCKET_FD_SET* pWrite,
                                     SOCKET_FD_SET* pExcept, SOCKET_TIMEVAL* pTimeout, RTS_I32* piReady);
typedef RTS_RESULT (*PF_SOCK_IOCTL)(RTS_HANDLE hSocket, RTS_I32 iCommand, RTS_I32* piParameter);
typedef RTS_I32 (*PF_SOCK_FDISSET)(RTS_HANDLE hSocket, SOCKET_FD_SET* pSet);
typedef RTS_RESULT (*PF_SOCK_FDINIT)(RTS_HANDLE hSocket, SOCKET_FD_SET* pSet);
typedef RTS_I32 (*PF_SOCK_RECV)(RTS_HANDLE hSocket, void* pBuffer, RTS_I32 iSize, RTS_I32 iFlags, RTS_RESULT* pResult);
typedef RTS_I32 (*PF_SOCK_RECVMSG)(RTS_HANDLE hSocket, void* pMessage, RTS_I32 iFlags, RTS_RESULT* pResult);
typedef RTS_I32 (*PF_SOCK_SEND)(RTS_HANDLE hSocket, const void* pBuffer, RTS_I32 iSize, RTS_I32 iFlags,
                                RTS_RESULT* pResult);
typedef RTS_I32 (*PF_SOCK_RECVFROM)(RTS_HANDLE hSocket, void* pBuffer, RTS_I32 iSize, RTS_I32 iFlags,
                                    SOCKET_ADDRESS* pFrom, RTS_I32 iAddressSize, RTS_RESULT* pResult);
typedef RTS_I32 (*PF_SOCK_SENDTO)(RTS_HANDLE hSocket, const void* pBuffer, RTS_I32 iSize, RTS_I32 iFlags,
                                  SOCKET_ADDRESS* pTo, RTS_I32 iAddressSize, RTS_RESULT* pResult);
typedef RTS_RESULT (*PF_SOCK_NAME)(RTS_HANDLE hSocket, SOCKET_ADDRESS* pAddress, RTS_I32* piAddressSize);
typedef CLASSID (*PF_SOCK_GETCLASS)(RTS_HANDLE hSocket, RTS_RESULT* pResult);
typedef struct {
  CMP_INSTANCE_BASE* pBase;
  PF_SOCK_CREATE pfCreate;
  PF_SOCK_CLOSE pfClose;
  PF_SOCK_SETOPTION pfSetOption;
  PF_SOCK_GETOPTION pfGetOption;
  PF_SOCK_ADDRESS_OP pfBind;
  PF_SOCK_INT_OP pfListen;
  PF_SOCK_ACCEPT pfAccept;
  PF_SOCK_ADDRESS_OP pfConnect;
  PF_SOCK_SELECT pfSelect;
  PF_SOCK_INT_OP pfShutdown;
  PF_SOCK_IOCTL pfIoctl;
  PF_SOCK_FDISSET pfFdIsset;
  PF_SOCK_FDINIT pfFdInit;
  PF_SOCK_RECV pfRecv;
  PF_SOCK_RECVMSG pfRecvMsg;
  PF_SOCK_SEND pfSend;
  PF_SOCK_RECVFROM pfRecvFrom;
  PF_SOCK_SENDTO pfSendTo;
  PF_SOCK_NAME pfGetPeerName;
  PF_SOCK_NAME pfGetSockName;
  PF_SOCK_GETCLASS pfGetClass;
} SOCKET_INTERFACE;

// Settings (section "SysSocket"): adapter keys "Adapter.<N>.<name>" for N =
// 0, 1, ... without gaps, and the syslog receiver.
#define SYSSOCKET_SECTION "SysSocket"
#define SYSSOCKET_KEY_ADAPTER "Adapter"
#define SYSSOCKET_KEY_NAME_UNICODE "NameUnicode"
#define SYSSOCKET_KEY_NAME "Name"
#define SYSSOCKET_KEY_IPADDRESS "ipaddress"
#define SYSSOCKET_KEY_SUBNETMASK "subnetmask"
#define SYSSOCKET_KEY_GATEWAY "gateway"
#define SYSSOCKET_KEY_ENABLE_SET_IP "EnableSetIpAndMask"
#define SYSSOCKET_KEY_SYSLOG_ADDRESS "sysLog.IPAddress"
#define SYSSOCKET_KEY_SYSLOG_PORT "sysLog.Port"
#define SYSSOCKET_SYSLOG_DEFAULT_ADDRESS "127.0.0.1"
#define SYSSOCKET_SYSLOG_DEFAULT_PORT 514

// Events (provider CMPID_SysSocket), posted around the checked changes; a
// callback of a "before" event may set Result: ERR_NOTHING_TO_DO suppresses the
// change and the call answers ERR_OK, any other value but ERR_OK refuses it.
#define EVT_SysSockBeforeSetIpAndMask 0x10001u
#define EVT_SysSockAfterSetIpAndMask 0x10002u
#define EVT_SysSockBeforeSetGateway 0x10003u
#define EVT_SysSockAfterSetGateway 0x10004u
#define EVTPARAMID_SysSockIpAndMask 1
#define EVTPARAMID_SysSockGateway 2
#define EVTVERSION_SysSockIp 1
typedef struct {
  RTS_WCHAR* pwszAdapterName;
  RTS_UI8* pbyIpAddress;  // 4 bytes, network order
  RTS_UI8* pbyNetMask;    // 4 bytes, network order
  RTS_RESULT Result;
} EVTPARAM_SysSockIpAndMask;
typedef struct {
  RTS_WCHAR* pwszAdapterName;
  RTS_UI8* pbyGateway;  // 4 bytes, network order
  RTS_RESULT Result;
} EVTPARAM_SysSockGateway;

// An entry of the adapter list: the name and the list's flags in front of
// the information handed out.
#define SYSSOCK_ADAPTER_NOT_SEEN 0x2u   // not seen in the current scan
#define SYSSOCK_ADAPTER_OWNS_NAME 0x4u  // name and texts are freed with the entry
#define SYSSOCK_ADAPTER_OWNS_TEXTS 0x8u
typedef struct {
  char* pszName;
  RTS_UI32 ulListFlags;
  SOCKET_ADAPTER_INFO info;
} SYSSOCK_ADAPTER;

// Parameter records of the exports for IEC code: the arguments in order,
// then the result field.
typedef struct {
  RTS_I32 diAddressFamily;
  RTS_I32 diType;
  RTS_I32 diProtocol;
  RTS_RESULT* pResult;
  RTS_HANDLE SysSockCreate;
} syssockcreate_struct;
typedef struct {
  RTS_HANDLE hSocket;
  RTS_RESULT SysSockClose;
} syssockclose_struct;
typedef struct {
  RTS_HANDLE hSocket;
  RTS_I32 diLevel;
  RTS_I32 diOption;
  void* pbyOptionValue;
  RTS_I32 diOptionLen;
  RTS_RESULT SysSockSetOption;
} syssocksetoption_struct;
typedef struct {
  RTS_HANDLE hSocket;
  RTS_I32 diLevel;
  RTS_I32 diOption;
  void* pbyOptionValue;
  RTS_I32* pdiOptionLen;
  RTS_RESULT SysSockGetOption;
} syssockgetoption_struct;
typedef struct {
  RTS_HANDLE hSocket;
  SOCKET_ADDRESS* pSockAddr;
  RTS_I32 diSockAddrSize;
  RTS_RESULT SysSockBind;
} syssockbind_struct;
typedef struct {
  RTS_HANDLE hSocket;
  RTS_I32 diMaxConnections;
  RTS_RESULT SysSockListen;
} syssocklisten_struct;
typedef struct {
  RTS_HANDLE hSocket;
  SOCKET_ADDRESS* pSockAddr;
  RTS_I32* pdiSockAddrSize;
  RTS_RESULT* pResult;
  RTS_HANDLE SysSockAccept;
} syssockaccept_struct;
typedef struct {
  RTS_HANDLE hSocket;
  SOCKET_ADDRESS* pSockAddr;
  RTS_I32 diSockAddrSize;
  RTS_RESULT SysSockConnect;
} syssockconnect_struct;
typedef struct {
  RTS_I32 diWidth;
  SOCKET_FD_SET* fdRead;
  SOCKET_FD_SET* fdWrite;
  SOCKET_FD_SET* fdExcept;
  SOCKET_TIMEVAL* ptvTimeout;
  RTS_I32* pnReady;
  RTS_RESULT SysSockSelect;
} syssockselect_struct;
typedef struct {
  RTS_HANDLE hSocket;
  RTS_I32 diHow;
  RTS_RESULT SysSockShutdown;
} syssockshutdown_struct;
typedef struct {
  RTS_HANDLE hSocket;
  RTS_I32 diCommand;
  RTS_I32* pdiParameter;
  RTS_RESULT SysSockIoctl;
} syssockioctl_struct;
typedef struct {
  RTS_HANDLE hSocket;
  void* pbyBuffer;
  RTS_I32 diBufferSize;
  RTS_I32 diFlags;
  RTS_RESULT* pResult;
  RTS_I32 SysSockRecv;
} syssockrecv_struct;
typedef struct {
  RTS_HANDLE hSocket;
  const void* pbyBuffer;
  RTS_I32 diBufferSize;
  RTS_I32 diFlags;
  RTS_RESULT* pResult;
  RTS_I32 SysSockSend;
} syssocksend_struct;
typedef struct {
  RTS_HANDLE hSocket;
  void* pbyBuffer;
  RTS_I32 diBufferSize;
  RTS_I32 diFlags;
  SOCKET_ADDRESS* pSockAddr;
  RTS_I32 diSockAddrSize;
  RTS_RESULT* pResult;
  RTS_I32 SysSockRecvFrom;
} syssockrecvfrom_struct;
typedef struct {
  RTS_HANDLE hSocket;
  const void* pbyBuffer;
  RTS_I32 diBufferSize;
  RTS_I32 diFlags;
  SOCKET_ADDRESS* pSockAddr;
  RTS_I32 diSockAddrSize;
  RTS_RESULT* pResult;
  RTS_I32 SysSockSendTo;
} syssocksendto_struct;
typedef struct {
  RTS_HANDLE hSocket;
  void* pMsg;
  RTS_RESULT* pResult;
  RTS_I32 SysSockRecvMsg;
} syssockrecvmsg_struct;
typedef struct {
  char* pszHostName;
  RTS_UI32 diNameLength;
  RTS_RESULT SysSockGetHostName;
} syssockgethostname_struct;
typedef struct {
  char* pszHostName;
  SOCKET_HOSTENT* pHost;
  RTS_RESULT SysSockGetHostByName;
} syssockgethostbyname_struct;
typedef struct {
  RTS_UI32* pInAddr;
  char* pszIPAddr;
  RTS_UI32 diIPAddrSize;
  RTS_RESULT SysSockInetNtoa;
} syssockinetntoa_struct;
typedef struct {
  char* pszIPAddress;
  RTS_UI32* pInAddr;
  RTS_RESULT SysSockInetAddr;
} syssockinetaddr_struct;
typedef struct {
  RTS_UI16 wHost;
  RTS_UI16 SysSockHtons;
} syssockhtons_struct;
typedef struct {
  RTS_UI32 dwHost;
  RTS_UI32 SysSockHtonl;
} syssockhtonl_struct;
typedef struct {
  RTS_UI16 wNet;
  RTS_UI16 SysSockNtohs;
} syssockntohs_struct;
typedef struct {
  RTS_UI32 dwNet;
  RTS_UI32 SysSockNtohl;
} syssockntohl_struct;
typedef struct {
  char* pszCard;
  char* pszIPAddress;
  RTS_RESULT SysSockSetIPAddress;
} syssocksetipaddress_struct;
typedef struct {
  char* pszIPAddress;
  char* pszSubnetMask;
  RTS_RESULT SysSockSetSubnetMask;
} syssocksetsubnetmask_struct;
typedef struct {
  char* pszIPAddress;
  char* pszSubnetMask;
  RTS_UI32 diMaskSize;
  RTS_RESULT SysSockGetSubnetMask;
} syssockgetsubnetmask_struct;
typedef struct {
  RTS_HANDLE hSocket;
  SOCKET_FD_SET* pfs;
  RTS_I32 SysSockFdIsset;
} syssockfdisset_struct;
typedef struct {
  RTS_HANDLE hSocket;
  SOCKET_FD_SET* pfs;
  RTS_RESULT SysSockFdInit;
} syssockfdinit_struct;
typedef struct {
  SOCKET_FD_SET* pfs;
  RTS_RESULT SysSockFdZero;
} syssockfdzero_struct;
typedef struct {
  RTS_HANDLE hSocket;
  SOCKET_ADDRESS* pSockAddr;
  RTS_I32* pdiSockAddrSize;
  RTS_RESULT SysSockGetPeerName;
} syssockgetpeername_struct;
typedef struct {
  RTS_HANDLE hSocket;
  SOCKET_ADDRESS* pSockAddr;
  RTS_I32* pdiSockAddrSize;
  RTS_RESULT SysSockGetSockName;
} syssockgetsockname_struct;
typedef struct {
  RTS_WCHAR* pwszAdapterName;
  RTS_UI8* pbyIpAddress;
  RTS_UI8* pbyNetMask;
  RTS_RESULT SysSockSetIpAddressAndNetmask;
} syssocksetipaddressandnetmask_struct;
typedef struct {
  RTS_WCHAR* pwszAdapterName;
  RTS_UI8* pbyGateway;
  RTS_RESULT SysSockSetDefaultGateway;
} syssocksetdefaultgateway_struct;
typedef struct {
  RTS_UI8* pAdapterInfo;
  RTS_UI32* pulSize;
  RTS_RESULT* pResult;
  RTS_HANDLE SysSockGetFirstAdapterInfo;
} syssockgetfirstadapterinfo_struct;
typedef struct {
  RTS_HANDLE hPrevAdapter;
  RTS_UI8* pAdapterInfo;
  RTS_UI32* pulSize;
  RTS_RESULT* pResult;
  RTS_HANDLE SysSockGetNextAdapterInfo;
} syssockgetnextadapterinfo_struct;
typedef struct {
  char* pszIPAddress;
  RTS_UI32 ulTimeout;
  RTS_UI32* pulReplyTime;
  RTS_RESULT SysSockPing;
} syssockping_struct;
typedef struct {
  RTS_HANDLE hSocket;
  RTS_HANDLE SysSockGetOSHandle;
} syssockgetoshandle_struct;

// UDP helpers: the sender of a received datagram.
typedef struct {
  RTS_UI32 ulBytes;
  char szAddress[32];
  RTS_UI32 ulPort;  // host order
} SOCKET_UDP_SENDER;
typedef struct {
  RTS_UI32 ulBytes;
  char szAddress[32];
  RTS_UI32 ulBytes2;
  RTS_UI16 usPort;  // host order
} SOCKET_UDP_SENDER2;
typedef struct {
  RTS_UI32 ulUnused;
  RTS_UI16 usPort;
  RTS_RESULT* pResult;
  RTS_HANDLE SysSockCreateUdp;
} syssockcreateudp_struct;
typedef struct {
  RTS_HANDLE hSocket;
  RTS_RESULT SysSockCloseUdp;
} syssockcloseudp_struct;
typedef struct {
  RTS_HANDLE hSocket;
  RTS_UI16 usPort;
  char* pszAddress;
  const void* pbyData;
  RTS_I32 diDataSize;
  RTS_RESULT* pResult;
  RTS_I32 SysSockSendToUdp;
} syssocksendtoudp_struct;
typedef struct {
  RTS_HANDLE hSocket;
  void* pbyData;
  RTS_I32 diDataSize;
  SOCKET_UDP_SENDER2* pSender;
  RTS_RESULT* pResult;
  RTS_I32 SysSockRecvFromUdp2;
} syssockrecvfromudp2_struct;
typedef struct {
  RTS_HANDLE hSocket;
  void* pbyData;
  RTS_I32 diDataSize;
  SOCKET_UDP_SENDER* pSender;
  RTS_RESULT* pResult;
  RTS_I32 SysSockRecvFromUdp;
} syssockrecvfromudp_struct;
typedef struct {
  RTS_HANDLE hSocket;
  RTS_I32 diTimeout;  // ms; -1 no limit, 0 do not wait
  RTS_RESULT* pResult;
  RTS_I32 SysSockGetRecvSizeUdp;
} syssockgetrecvsizeudp_struct;

// Socket objects for IEC code.
typedef struct {
  void* pCreateInfo;
  RTS_RESULT* pResult;
  SOCKET_INTERFACE* SysSock2Create;
} syssock2create_struct;
typedef struct {
  SOCKET_INTERFACE* pSocket;
  RTS_RESULT SysSock2Close;
} syssock2close_struct;
typedef struct {
  SOCKET_INTERFACE* pSocket;
  SOCKET_ADDRESS* pSockAddr;
  RTS_I32* pdiSockAddrSize;
  RTS_RESULT* pResult;
  SOCKET_INTERFACE* SysSock2Accept;
} syssock2accept_struct;
typedef struct {
  SOCKET_INTERFACE* pSocket;
  SOCKET_ADDRESS* pSockAddr;
  RTS_I32 diSockAddrSize;
  RTS_RESULT Result;
} syssock2address_struct;  // syssock2bind, syssock2connect
typedef struct {
  SOCKET_INTERFACE* pSocket;
  RTS_I32 diValue;
  RTS_RESULT Result;
} syssock2int_struct;  // syssock2listen (backlog), syssock2shutdown (how)
typedef struct {
  SOCKET_INTERFACE* pSocket;
  RTS_I32 diLevel;
  RTS_I32 diOption;
  void* pbyOptionValue;
  RTS_I32 diOptionLen;
  RTS_RESULT SysSock2SetOption;
} syssock2setoption_struct;
typedef struct {
  SOCKET_INTERFACE* pSocket;
  RTS_I32 diLevel;
  RTS_I32 diOption;
  void* pbyOptionValue;
  RTS_I32* pdiOptionLen;
  RTS_RESULT SysSock2GetOption;
} syssock2getoption_struct;
typedef struct {
  SOCKET_INTERFACE* pSocket;
  RTS_I32 diWidth;
  SOCKET_FD_SET* fdRead;
  SOCKET_FD_SET* fdWrite;
  SOCKET_FD_SET* fdExcept;
  SOCKET_TIMEVAL* ptvTimeout;
  RTS_I32* pnReady;
  RTS_RESULT SysSock2Select;
} syssock2select_struct;
typedef struct {
  SOCKET_INTERFACE* pSocket;
  RTS_I32 diCommand;
  RTS_I32* pdiParameter;
  RTS_RESULT SysSock2Ioctl;
} syssock2ioctl_struct;
typedef struct {
  SOCKET_INTERFACE* pSocket;
  SOCKET_FD_SET* pfs;
  RTS_I32 Result;
} syssock2fdset_struct;  // syssock2fdinit, syssock2fdisset
typedef struct {
  SOCKET_INTERFACE* pSocket;
  void* pbyBuffer;
  RTS_I32 diBufferSize;
  RTS_I32 diFlags;
  RTS_RESULT* pResult;
  RTS_I32 Result;
} syssock2transfer_struct;  // syssock2recv, syssock2send
typedef struct {
  SOCKET_INTERFACE* pSocket;
  void* pMsg;
  RTS_I32 diFlags;
  RTS_RESULT* pResult;
  RTS_I32 SysSock2RecvMsg;
} syssock2recvmsg_struct;
typedef struct {
  SOCKET_INTERFACE* pSocket;
  void* pbyBuffer;
  RTS_I32 diBufferSize;
  RTS_I32 diFlags;
  SOCKET_ADDRESS* pSockAddr;
  RTS_I32 diSockAddrSize;
  RTS_RESULT* pResult;
  RTS_I32 Result;
} syssock2datagram_struct;  // syssock2recvfrom, syssock2sendto
typedef struct {
  SOCKET_INTERFACE* pSocket;
  SOCKET_ADDRESS* pSockAddr;
  RTS_I32* pdiSockAddrSize;
  RTS_RESULT Result;
} syssock2name_struct;  // syssock2getpeername, syssock2getsockname

#ifdef __cplusplus
extern "C" {
#endif

// Sockets (the operating-system part carries them out). Invalid handles and
// null pointers answer ERR_PARAMETER unless said otherwise.
RTS_HANDLE SysSockCreate(RTS_I32 iAddressFamily, RTS_I32 iType, RTS_I32 iProtocol, RTS_RESULT* pResult);
// ERR_OK, or ERR_FAILED (also for the invalid handle).
RTS_RESULT SysSockClose(RTS_HANDLE hSocket);
// Levels SOCKET_IPPROTO_IP, SOCKET_IPPROTO_TCP and SOCKET_SOL; others
// ERR_UNAVAILABLE.
RTS_RESULT SysSockSetOption(RTS_HANDLE hSocket, RTS_I32 iLevel, RTS_I32 iOption, void* pValue, RTS_I32 iLength);
RTS_RESULT SysSockGetOption(RTS_HANDLE hSocket, RTS_I32 iLevel, RTS_I32 iOption, void* pValue, RTS_I32* piLength);
RTS_RESULT SysSockBind(RTS_HANDLE hSocket, SOCKET_ADDRESS* pAddress, RTS_I32 iAddressSize);
RTS_RESULT SysSockListen(RTS_HANDLE hSocket, RTS_I32 iBacklog);
// The peer's address and *piAddressSize = 16; ERR_SOCK_WOULDBLOCK when no
// connection waits on a non-blocking socket, ERR_NO_BUFFER when the platform
// has no memory, buffer or descriptor left for it (the connection keeps
// waiting).
RTS_HANDLE SysSockAccept(RTS_HANDLE hSocket, SOCKET_ADDRESS* pAddress, RTS_I32* piAddressSize, RTS_RESULT* pResult);
// How many sockets (with files, where they share the platform's descriptor
// table) the runtime may hold open at once, and how many it holds now.
// ERR_NOT_IMPLEMENTED when the platform cannot tell.
RTS_RESULT SysSockGetDescriptorLimits(RTS_UI32* pulLimit, RTS_UI32* pulInUse);
// ERR_SOCK_WOULDBLOCK while a non-blocking connect is in progress,
// ERR_SOCK_CONNREFUSED refused.
RTS_RESULT SysSockConnect(RTS_HANDLE hSocket, SOCKET_ADDRESS* pAddress, RTS_I32 iAddressSize);
// iWidth is not used. Each given set holds afterwards exactly its ready sockets
// in ascending order; *piReady counts them over all sets. ERR_OK when something
// is ready, ERR_SOCK_TIMEDOUT when nothing became ready in time (null timeout:
// no limit), ERR_FAILED on failure, ERR_PARAMETER when a set holds an invalid
// handle. Only the descriptors of the sets are looked at, whatever their
// numbers.
RTS_RESULT SysSockSelect(RTS_I32 iWidth, SOCKET_FD_SET* pRead, SOCKET_FD_SET* pWrite, SOCKET_FD_SET* pExcept,
                         SOCKET_TIMEVAL* pTimeout, RTS_I32* piReady);
RTS_RESULT SysSockShutdown(RTS_HANDLE hSocket, RTS_I32 iHow);
// SOCKET_FIONREAD: bytes waiting into *piParameter; SOCKET_FIONBIO:
// non-blocking when *piParameter is not 0. Other commands ERR_FAILED.
RTS_RESULT SysSockIoctl(RTS_HANDLE hSocket, RTS_I32 iCommand, RTS_I32* piParameter);
// Bytes received; 0 with ERR_SOCK_CLOSED when the peer closed,
// ERR_SOCK_WOULDBLOCK when nothing waits on a non-blocking socket. Flags
// SOCKET_MSG_*.
RTS_I32 SysSockRecv(RTS_HANDLE hSocket, void* pBuffer, RTS_I32 iSize, RTS_I32 iFlags, RTS_RESULT* pResult);
RTS_I32 SysSockSend(RTS_HANDLE hSocket, const void* pBuffer, RTS_I32 iSize, RTS_I32 iFlags, RTS_RESULT* pResult);
// Flags pass unchanged to the platform.
RTS_I32 SysSockRecvFrom(RTS_HANDLE hSocket, void* pBuffer, RTS_I32 iSize, RTS_I32 iFlags, SOCKET_ADDRESS* pFrom,
                        RTS_I32 iAddressSize, RTS_RESULT* pResult);
RTS_I32 SysSockSendTo(RTS_HANDLE hSocket, const void* pBuffer, RTS_I32 iSize, RTS_I32 iFlags, SOCKET_ADDRESS* pTo,
                      RTS_I32 iAddressSize, RTS_RESULT* pResult);
// Not provided: 0 with ERR_NOT_IMPLEMENTED.
RTS_I32 SysSockRecvMsg(RTS_HANDLE hSocket, void* pMessage, RTS_I32 iFlags, RTS_RESULT* pResult);
// *piAddressSize must be at least 16 and becomes 16.
RTS_RESULT SysSockGetPeerName(RTS_HANDLE hSocket, SOCKET_ADDRESS* pAddress, RTS_I32* piAddressSize);
// Not provided: ERR_NOT_IMPLEMENTED (ERR_PARAMETER for bad arguments).
RTS_RESULT SysSockGetSockName(RTS_HANDLE hSocket, SOCKET_ADDRESS* pAddress, RTS_I32* piAddressSize);
// The node name of the device (else its device name) as 8-bit text.
RTS_RESULT SysSockGetHostName(char* pszName, RTS_UI32 ulSize);
// The own host name lists the IPv4 addresses of up to three interfaces
// other than the loopback; another name is resolved. The record's texts
// and lists stay valid in the calling task until its next call.
RTS_RESULT SysSockGetHostByName(char* pszName, SOCKET_HOSTENT* pHost);
// Dotted text cut to ulSize - 1 characters; ERR_FAILED when it cannot be
// formatted.
RTS_RESULT SysSockInetNtoa(RTS_UI32* pAddress, char* pszBuffer, RTS_UI32 ulSize);
// ERR_OK with the address (network order); an empty or invalid text gives
// SOCKET_INADDR_NONE with ERR_FAILED.
RTS_RESULT SysSockInetAddr(const char* pszText, RTS_UI32* pAddress);
RTS_UI16 SysSockHtons(RTS_UI16 usHost);
RTS_UI32 SysSockHtonl(RTS_UI32 ulHost);
RTS_UI16 SysSockNtohs(RTS_UI16 usNet);
RTS_UI32 SysSockNtohl(RTS_UI32 ulNet);
RTS_RESULT SysSockFdZero(SOCKET_FD_SET* pSet);
// Appends (no duplicate check); ERR_FAILED when the set is full, ERR_PARAMETER
// for the invalid handle.
RTS_RESULT SysSockFdInit(RTS_HANDLE hSocket, SOCKET_FD_SET* pSet);
// 1 when the handle is among the first min(count, SOCKET_FD_SETSIZE) entries,
// else 0.
RTS_I32 SysSockFdIsset(RTS_HANDLE hSocket, SOCKET_FD_SET* pSet);
// Address of an interface by its name, and the mask of the interface with the
// given address: ERR_OK, ERR_FAILED (no such interface, a text that is no
// address, a platform failure), ERR_PARAMETER (bad arguments),
// ERR_SOCK_SET_IP_REFUSED (the interface is not a configured adapter with
// "EnableSetIpAndMask" = 1).
RTS_RESULT SysSockSetIPAddress(const char* pszInterface, const char* pszAddress);
RTS_RESULT SysSockSetSubnetMask(const char* pszAddress, const char* pszMask);
// The mask of the interface whose address is the given text, as dotted text.
RTS_RESULT SysSockGetSubnetMask(const char* pszAddress, char* pszMask, RTS_UI32 ulSize);
// Not provided: ERR_NOT_IMPLEMENTED; ERR_TIMEOUT for a time-out of 0;
// ERR_PARAMETER for a null address.
RTS_RESULT SysSockPing(const char* pszAddress, RTS_UI32 ulTimeout, RTS_UI32* pulReplyTime);

// Adapters. The first present adapter after a fresh scan of the platform's
// adapters; null with ERR_FAILED (none), ERR_NOT_INITIALISED (no list) or
// ERR_NOT_IMPLEMENTED (the platform gives no adapter information).
SOCKET_ADAPTER_INFO* SysSockGetFirstAdapterInfo(RTS_RESULT* pResult);
// The next present adapter; null with ERR_NO_MORE_ENTRIES after the last,
// ERR_PARAMETER for a bad argument.
SOCKET_ADAPTER_INFO* SysSockGetNextAdapterInfo(SOCKET_ADAPTER_INFO* pPrevious, RTS_RESULT* pResult);
// Checked changes (4-byte values in network order) with the events above:
// ERR_SOCK_SET_IP_REFUSED unless the adapter is configured with
// "EnableSetIpAndMask" = 1; ERR_PARAMETER for null arguments or an adapter the
// platform does not have, ERR_SOCK_IP_READ_FAILED and ERR_SOCK_IP_WRITE_FAILED
// for platform failures.
RTS_RESULT SysSockSetIpAddressAndNetmask(const RTS_WCHAR* pwszAdapter, RTS_UI8* pbyAddress, RTS_UI8* pbyMask);
RTS_RESULT SysSockSetDefaultGateway(const RTS_WCHAR* pwszAdapter, RTS_UI8* pbyGateway);

// Between the generic part and the operating-system part
// (Platforms/Integrity/Sys/SysSocketIntegrity.cpp).
// Level and option of the runtime's numbering to the platform's;
// ERR_UNAVAILABLE refused.
RTS_RESULT SysSockMapOption(RTS_I32* piLevel, RTS_I32* piOption);
// Refreshes the adapter list from the platform's interface list: ERR_OK,
// ERR_FAILED when the platform's list cannot be read (the list stays as it
// was).
RTS_RESULT SysSockOSUpdateNetworkAdapterInfo(void);
// Sets address and mask, or the gateway, of a device Ethernet port through the
// platform's IP configuration: ERR_PARAMETER for a name that is no such port,
// ERR_SOCK_IP_READ_FAILED and ERR_SOCK_IP_WRITE_FAILED for platform failures.
RTS_RESULT SysSockOSSetIpAddressAndNetmask(const RTS_WCHAR* pwszAdapter, const RTS_UI8* pbyAddress,
                                           const RTS_UI8* pbyMask);
RTS_RESULT SysSockOSSetDefaultGateway(const RTS_WCHAR* pwszAdapter, const RTS_UI8* pbyGateway);
// Adapter list bookkeeping for the scan (the list's lock is held around a
// scan): every entry marked not seen; the entry of a name, or a new one at
// the tail (name, UTF-16 name, type, alias flag, MAC, index, the run-time
// change flag from the settings; null when no memory is left); entries not
// seen lose SOCKET_ADAPTER_FLAG_PRESENT.
void SysSockAdapterScanBegin(void);
SYSSOCK_ADAPTER* SysSockAdapterFind(const char* pszName);
SYSSOCK_ADAPTER* SysSockAdapterAdd(const char* pszName, RTS_UI16 usType, const RTS_UI8* pbyMac);
void SysSockAdapterScanEnd(void);
// ERR_OK when the adapter (8-bit or UTF-16 name) is configured with
// "EnableSetIpAndMask" = 1, else ERR_SOCK_SET_IP_REFUSED.
RTS_RESULT SysSockCheckSetIpAllowed(const char* pszAdapter);
RTS_RESULT SysSockCheckSetIpAllowedW(const RTS_WCHAR* pwszAdapter);

// Exports for IEC code.
void syssockcreate(syssockcreate_struct* p);
void syssockclose(syssockclose_struct* p);
void syssocksetoption(syssocksetoption_struct* p);
void syssockgetoption(syssockgetoption_struct* p);
void syssockbind(syssockbind_struct* p);
void syssocklisten(syssocklisten_struct* p);
void syssockaccept(syssockaccept_struct* p);
void syssockconnect(syssockconnect_struct* p);
void syssockselect(syssockselect_struct* p);
void syssockshutdown(syssockshutdown_struct* p);
void syssockioctl(syssockioctl_struct* p);
void syssockrecv(syssockrecv_struct* p);
void syssocksend(syssocksend_struct* p);
void syssockrecvfrom(syssockrecvfrom_struct* p);
void syssocksendto(syssocksendto_struct* p);
void syssockrecvmsg(syssockrecvmsg_struct* p);
void syssockgethostname(syssockgethostname_struct* p);
void syssockgethostbyname(syssockgethostbyname_struct* p);
void syssockinetntoa(syssockinetntoa_struct* p);
void syssockinetaddr(syssockinetaddr_struct* p);
void syssockhtons(syssockhtons_struct* p);
void syssockhtonl(syssockhtonl_struct* p);
void syssockntohs(syssockntohs_struct* p);
void syssockntohl(syssockntohl_struct* p);
void syssocksetipaddress(syssocksetipaddress_struct* p);
void syssocksetsubnetmask(syssocksetsubnetmask_struct* p);
void syssockgetsubnetmask(syssockgetsubnetmask_struct* p);
void syssockfdisset(syssockfdisset_struct* p);
void syssockfdinit(syssockfdinit_struct* p);
void syssockfdzero(syssockfdzero_struct* p);
void syssockgetpeername(syssockgetpeername_struct* p);
void syssockgetsockname(syssockgetsockname_struct* p);
void syssocksetipaddressandnetmask(syssocksetipaddressandnetmask_struct* p);
void syssocksetdefaultgateway(syssocksetdefaultgateway_struct* p);
void syssockgetfirstadapterinfo(syssockgetfirstadapterinfo_struct* p);
void syssockgetnextadapterinfo(syssockgetnextadapterinfo_struct* p);
void syssockping(syssockping_struct* p);
void syssockgetoshandle(syssockgetoshandle_struct* p);
void syssockcreateudp(syssockcreateudp_struct* p);
void syssockcloseudp(syssockcloseudp_struct* p);
void syssocksendtoudp(syssocksendtoudp_struct* p);
void syssockrecvfromudp2(syssockrecvfromudp2_struct* p);
void syssockrecvfromudp(syssockrecvfromudp_struct* p);
void syssockgetrecvsizeudp(syssockgetrecvsizeudp_struct* p);
void syssock2create(syssock2create_struct* p);
void syssock2close(syssock2close_struct* p);
void syssock2accept(syssock2accept_struct* p);
void syssock2bind(syssock2address_struct* p);
void syssock2connect(syssock2address_struct* p);
void syssock2listen(syssock2int_struct* p);
void syssock2shutdown(syssock2int_struct* p);
void syssock2setoption(syssock2setoption_struct* p);
void syssock2getoption(syssock2getoption_struct* p);
void syssock2select(syssock2select_struct* p);
void syssock2ioctl(syssock2ioctl_struct* p);
void syssock2fdinit(syssock2fdset_struct* p);
void syssock2fdisset(syssock2fdset_struct* p);
void syssock2recv(syssock2transfer_struct* p);
void syssock2send(syssock2transfer_struct* p);
void syssock2recvmsg(syssock2recvmsg_struct* p);
void syssock2recvfrom(syssock2datagram_struct* p);
void syssock2sendto(syssock2datagram_struct* p);
void syssock2getpeername(syssock2name_struct* p);
void syssock2getsockname(syssock2name_struct* p);

RTS_RESULT SysSocketEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
static_assert(sizeof(SOCKET_ADDRESS) == 16, "SOCKET_ADDRESS is 16 bytes");
static_assert(sizeof(SOCKET_FD_SET) == 260, "SOCKET_FD_SET is a count and 64 handles");
static_assert(sizeof(SOCKET_TIMEVAL) == 8 && sizeof(SOCKET_LINGER) == 4);
static_assert(sizeof(SOCKET_KEEPALIVE) == 28, "SOCKET_KEEPALIVE is seven words");
static_assert(offsetof(SOCKET_CREATE_INFO, sAddressFamily) == 4 && offsetof(SOCKET_CREATE_INFO, ulType) == 8 &&
              offsetof(SOCKET_CREATE_INFO, ulProtocol) == 12);
#endif
