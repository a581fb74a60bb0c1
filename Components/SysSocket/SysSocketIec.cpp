// Exports for IEC code: each takes its parameter record and writes the
// operation's answer into the record's last field.
#include <string.h>

#include "CMUtils.h"
#include "SysMem.h"
#include "SysSocketInternal.h"

namespace {

// The adapter information exports: buffer cleared over the given size,
// version chosen by the size, which is written back.
RTS_HANDLE AdapterInfo(SOCKET_ADAPTER_INFO* (*get)(SOCKET_ADAPTER_INFO*, RTS_RESULT*), SOCKET_ADAPTER_INFO* pPrevious,
                       RTS_UI8* pBuffer, RTS_UI32* pulSize, RTS_RESULT* pResult) {
  // The pointer tests must come first, since the third test reads *pulSize. The whole given size
  // is checked, because the next step clears that many bytes and not just the record's size.
  if (pBuffer == nullptr || pulSize == nullptr || SysMemIsValidPointer(pBuffer, *pulSize, 1) != ERR_OK)
    return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  memset(pBuffer, 0, *pulSize);
  // A first pass without an adapter writes size and version and tells whether the buffer is large
  // enough, so one that is too small is refused before the adapters are queried.
  const RTS_UI32 size = SysSockFillIecAdapterInfo(nullptr, pBuffer, *pulSize);
  if (size == 0) return CMUtlAnswer(pResult, ERR_BUFFERSIZE, RTS_INVALID_HANDLE);
  *pulSize = size;
  RTS_RESULT result = ERR_OK;
  // By now the size has been written back, so a caller without a further adapter still gets the
  // record's size and version, with the other fields zero.
  SOCKET_ADAPTER_INFO* info = get(pPrevious, &result);
  if (info == nullptr) return CMUtlAnswer(pResult, result, RTS_INVALID_HANDLE);
  SysSockFillIecAdapterInfo(info, pBuffer, *pulSize);
  // The handle is the address of the adapter's entry in the list. The caller passes it back as
  // hPrevAdapter, and SysSockGetNextAdapterInfo looks it up in the list before using it.
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, info);
}

// Gives SysSockGetFirstAdapterInfo the signature that AdapterInfo expects; the previous adapter
// has no meaning for it.
SOCKET_ADAPTER_INFO* First(SOCKET_ADAPTER_INFO*, RTS_RESULT* pResult) { return SysSockGetFirstAdapterInfo(pResult); }

// The text of a sender's address, terminated within its field.
void SenderText(RTS_UI32 address, char (&text)[32]) {
  // Emptied beforehand, so the field holds a valid text even if the conversion writes nothing.
  text[0] = '\0';
  SysSockInetNtoa(&address, text, sizeof text);
}

}  // namespace

// Like most exports here it only unpacks the record. The return value goes into the field named
// after the function, and the detailed result goes through the caller's own pResult pointer.
void syssockcreate(syssockcreate_struct* p) {
  p->SysSockCreate = SysSockCreate(p->diAddressFamily, p->diType, p->diProtocol, p->pResult);
}
void syssockclose(syssockclose_struct* p) { p->SysSockClose = SysSockClose(p->hSocket); }
void syssocksetoption(syssocksetoption_struct* p) {
  p->SysSockSetOption = SysSockSetOption(p->hSocket, p->diLevel, p->diOption, p->pbyOptionValue, p->diOptionLen);
}
void syssockgetoption(syssockgetoption_struct* p) {
  p->SysSockGetOption = SysSockGetOption(p->hSocket, p->diLevel, p->diOption, p->pbyOptionValue, p->pdiOptionLen);
}
void syssockbind(syssockbind_struct* p) { p->SysSockBind = SysSockBind(p->hSocket, p->pSockAddr, p->diSockAddrSize); }
void syssocklisten(syssocklisten_struct* p) { p->SysSockListen = SysSockListen(p->hSocket, p->diMaxConnections); }
void syssockaccept(syssockaccept_struct* p) {
  p->SysSockAccept = SysSockAccept(p->hSocket, p->pSockAddr, p->pdiSockAddrSize, p->pResult);
}
void syssockconnect(syssockconnect_struct* p) {
  p->SysSockConnect = SysSockConnect(p->hSocket, p->pSockAddr, p->diSockAddrSize);
}
void syssockselect(syssockselect_struct* p) {
  p->SysSockSelect = SysSockSelect(p->diWidth, p->fdRead, p->fdWrite, p->fdExcept, p->ptvTimeout, p->pnReady);
}
void syssockshutdown(syssockshutdown_struct* p) { p->SysSockShutdown = SysSockShutdown(p->hSocket, p->diHow); }
void syssockioctl(syssockioctl_struct* p) { p->SysSockIoctl = SysSockIoctl(p->hSocket, p->diCommand, p->pdiParameter); }
void syssockrecv(syssockrecv_struct* p) {
  p->SysSockRecv = SysSockRecv(p->hSocket, p->pbyBuffer, p->diBufferSize, p->diFlags, p->pResult);
}
void syssocksend(syssocksend_struct* p) {
  p->SysSockSend = SysSockSend(p->hSocket, p->pbyBuffer, p->diBufferSize, p->diFlags, p->pResult);
}
void syssockrecvfrom(syssockrecvfrom_struct* p) {
  p->SysSockRecvFrom = SysSockRecvFrom(p->hSocket, p->pbyBuffer, p->diBufferSize, p->diFlags, p->pSockAddr,
                                       p->diSockAddrSize, p->pResult);
}
void syssocksendto(syssocksendto_struct* p) {
  p->SysSockSendTo =
      SysSockSendTo(p->hSocket, p->pbyBuffer, p->diBufferSize, p->diFlags, p->pSockAddr, p->diSockAddrSize, p->pResult);
}
void syssockrecvmsg(syssockrecvmsg_struct* p) {
  // The record has no field for the third argument, so it is fixed at 0.
  p->SysSockRecvMsg = SysSockRecvMsg(p->hSocket, p->pMsg, 0, p->pResult);
}
void syssockgethostname(syssockgethostname_struct* p) {
  p->SysSockGetHostName = SysSockGetHostName(p->pszHostName, p->diNameLength);
}
void syssockgethostbyname(syssockgethostbyname_struct* p) {
  p->SysSockGetHostByName = SysSockGetHostByName(p->pszHostName, p->pHost);
}
void syssockinetntoa(syssockinetntoa_struct* p) {
  p->SysSockInetNtoa = SysSockInetNtoa(p->pInAddr, p->pszIPAddr, p->diIPAddrSize);
}
void syssockinetaddr(syssockinetaddr_struct* p) { p->SysSockInetAddr = SysSockInetAddr(p->pszIPAddress, p->pInAddr); }
void syssockhtons(syssockhtons_struct* p) { p->SysSockHtons = SysSockHtons(p->wHost); }
void syssockhtonl(syssockhtonl_struct* p) { p->SysSockHtonl = SysSockHtonl(p->dwHost); }
void syssockntohs(syssockntohs_struct* p) { p->SysSockNtohs = SysSockNtohs(p->wNet); }
void syssockntohl(syssockntohl_struct* p) { p->SysSockNtohl = SysSockNtohl(p->dwNet); }
void syssocksetipaddress(syssocksetipaddress_struct* p) {
  p->SysSockSetIPAddress = SysSockSetIPAddress(p->pszCard, p->pszIPAddress);
}
void syssocksetsubnetmask(syssocksetsubnetmask_struct* p) {
  p->SysSockSetSubnetMask = SysSockSetSubnetMask(p->pszIPAddress, p->pszSubnetMask);
}
void syssockgetsubnetmask(syssockgetsubnetmask_struct* p) {
  p->SysSockGetSubnetMask = SysSockGetSubnetMask(p->pszIPAddress, p->pszSubnetMask, p->diMaskSize);
}
void syssockfdisset(syssockfdisset_struct* p) { p->SysSockFdIsset = SysSockFdIsset(p->hSocket, p->pfs); }
void syssockfdinit(syssockfdinit_struct* p) { p->SysSockFdInit = SysSockFdInit(p->hSocket, p->pfs); }
void syssockfdzero(syssockfdzero_struct* p) { p->SysSockFdZero = SysSockFdZero(p->pfs); }
void syssockgetpeername(syssockgetpeername_struct* p) {
  p->SysSockGetPeerName = SysSockGetPeerName(p->hSocket, p->pSockAddr, p->pdiSockAddrSize);
}
void syssockgetsockname(syssockgetsockname_struct* p) {
  p->SysSockGetSockName = SysSockGetSockName(p->hSocket, p->pSockAddr, p->pdiSockAddrSize);
}
void syssocksetipaddressandnetmask(syssocksetipaddressandnetmask_struct* p) {
  // Takes the checked path: the adapter's configuration must allow the change or a handler of the
  // before event must decide otherwise, and both events are posted. The gateway export works the
  // same way.
  p->SysSockSetIpAddressAndNetmask = SysSockSetIpAddressAndNetmask(p->pwszAdapterName, p->pbyIpAddress, p->pbyNetMask);
}
void syssocksetdefaultgateway(syssocksetdefaultgateway_struct* p) {
  p->SysSockSetDefaultGateway = SysSockSetDefaultGateway(p->pwszAdapterName, p->pbyGateway);
}
void syssockgetfirstadapterinfo(syssockgetfirstadapterinfo_struct* p) {
  // Starts an enumeration and scans the adapters anew. The following calls of
  // syssockgetnextadapterinfo work on the outcome of this scan.
  p->SysSockGetFirstAdapterInfo = AdapterInfo(First, nullptr, p->pAdapterInfo, p->pulSize, p->pResult);
}
void syssockgetnextadapterinfo(syssockgetnextadapterinfo_struct* p) {
  p->SysSockGetNextAdapterInfo =
      AdapterInfo(SysSockGetNextAdapterInfo, static_cast<SOCKET_ADAPTER_INFO*>(p->hPrevAdapter), p->pAdapterInfo,
                  p->pulSize, p->pResult);
}
void syssockping(syssockping_struct* p) {
  p->SysSockPing = SysSockPing(p->pszIPAddress, p->ulTimeout, p->pulReplyTime);
}
// The socket handle is itself the handle of the operating system, so it is returned without a
// lookup or a check.
void syssockgetoshandle(syssockgetoshandle_struct* p) { p->SysSockGetOSHandle = p->hSocket; }

// Creates the socket, allows broadcasts and binds it if a port is given. Each step runs only if
// the one before succeeded.
void syssockcreateudp(syssockcreateudp_struct* p) {
  RTS_RESULT result = ERR_OK;
  RTS_HANDLE h = SysSockCreate(SOCKET_AF_INET, SOCKET_DGRAM, SOCKET_IPPROTO_UDP, &result);
  if (h != RTS_INVALID_HANDLE) {
    RTS_I32 on = 1;
    result = SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_BROADCAST, &on, sizeof on);
    // Port 0 means no bind here, which suits a socket that only sends.
    if (result == ERR_OK && p->usPort != 0) {
      SOCKET_ADDRESS any{};
      any.sin_family = SOCKET_AF_INET;
      // The port goes into the address in network order: 502 is 0x01F6 and is stored as the bytes
      // 01 F6.
      any.sin_port = SysSockHtons(p->usPort);
      any.sin_addr = SOCKET_INADDR_ANY;
      result = SysSockBind(h, &any, sizeof any);
    }
    if (result != ERR_OK) {
      // The caller gets no handle after a failure, so the socket must be closed here or it would
      // stay open. The answer of the close is ignored so that the first error is the one reported.
      SysSockClose(h);
      h = RTS_INVALID_HANDLE;
    }
  }
  p->SysSockCreateUdp = CMUtlAnswer(p->pResult, result, h);
}

void syssockcloseudp(syssockcloseudp_struct* p) { p->SysSockCloseUdp = SysSockClose(p->hSocket); }

void syssocksendtoudp(syssocksendtoudp_struct* p) {
  SOCKET_ADDRESS to{};
  to.sin_family = SOCKET_AF_INET;
  to.sin_port = SysSockHtons(p->usPort);
  // A missing or malformed address is answered with 0 bytes and ERR_PARAMETER before the socket is
  // touched. The parser writes straight into the address field, so only the port needs converting.
  if (p->pszAddress == nullptr || SysSockInetAddr(p->pszAddress, &to.sin_addr) != ERR_OK) {
    p->SysSockSendToUdp = CMUtlAnswer(p->pResult, ERR_PARAMETER, 0);
    return;
  }
  p->SysSockSendToUdp = SysSockSendTo(p->hSocket, p->pbyData, p->diDataSize, 0, &to, sizeof to, p->pResult);
}

void syssockrecvfromudp2(syssockrecvfromudp2_struct* p) {
  SOCKET_ADDRESS from{};
  RTS_RESULT result = ERR_OK;
  // The result goes into a local variable first, because it decides below whether the sender is
  // filled in; pResult may be absent.
  const RTS_I32 n = SysSockRecvFrom(p->hSocket, p->pbyData, p->diDataSize, 0, &from, sizeof from, &result);
  // After a failed receive the sender record is left as it was. The sender is optional, and
  // without it only the data and the count are delivered.
  if (result == ERR_OK && p->pSender != nullptr) {
    p->pSender->ulBytes = static_cast<RTS_UI32>(n);
    p->pSender->ulBytes2 = static_cast<RTS_UI32>(n);
    SenderText(from.sin_addr, p->pSender->szAddress);
    p->pSender->usPort = SysSockNtohs(from.sin_port);
  }
  p->SysSockRecvFromUdp2 = CMUtlAnswer(p->pResult, result, n);
}

// Serves the older sender record by calling syssockrecvfromudp2 with a local record of the newer
// layout and copying the fields back.
void syssockrecvfromudp(syssockrecvfromudp_struct* p) {
  SOCKET_UDP_SENDER2 sender{};
  if (p->pSender != nullptr) {
    // Byte count and address are copied in beforehand, because the inner call leaves them alone on
    // failure and they are copied back in any case. The caller thus keeps its old values.
    sender.ulBytes = p->pSender->ulBytes;
    memcpy(sender.szAddress, p->pSender->szAddress, sizeof sender.szAddress);
    sender.szAddress[sizeof sender.szAddress - 1] = '\0';
  }
  // A caller without a sender record passes null on, so the inner call skips that part too. The
  // final 0 is only the start value of the answer field.
  syssockrecvfromudp2_struct inner{p->hSocket, p->pbyData, p->diDataSize, p->pSender ? &sender : nullptr,
                                   p->pResult, 0};
  syssockrecvfromudp2(&inner);
  if (p->pSender != nullptr) {
    p->pSender->ulBytes = sender.ulBytes;
    memcpy(p->pSender->szAddress, sender.szAddress, sizeof p->pSender->szAddress);
    p->pSender->ulPort = sender.usPort;
  }
  p->SysSockRecvFromUdp = inner.SysSockRecvFromUdp2;
}

void syssockgetrecvsizeudp(syssockgetrecvsizeudp_struct* p) {
  // -1 waits without limit, 0 does not wait, and a positive value is a time in milliseconds;
  // anything below -1 is refused.
  if (p->diTimeout < -1) {
    p->SysSockGetRecvSizeUdp = CMUtlAnswer(p->pResult, ERR_PARAMETER, 0);
    return;
  }
  if (p->diTimeout != 0) {
    SOCKET_FD_SET read{};
    RTS_RESULT result = SysSockFdInit(p->hSocket, &read);
    // Splits milliseconds into seconds and microseconds: 2500 gives 2 s and 500 * 1000 = 500000
    // us. For -1 the value is not used, as the select then gets a null pointer.
    SOCKET_TIMEVAL timeout{p->diTimeout / 1000, (p->diTimeout % 1000) * 1000};
    RTS_I32 ready = 0;
    if (result == ERR_OK)
      result = SysSockSelect(0, &read, nullptr, nullptr, p->diTimeout == -1 ? nullptr : &timeout, &ready);
    // Only the result is tested, not the number of ready sockets: the query below finds out how
    // much is waiting.
    if (result != ERR_OK) {
      p->SysSockGetRecvSizeUdp = CMUtlAnswer(p->pResult, result, 0);
      return;
    }
  }
  RTS_I32 waiting = 0;
  // With a timeout of 0 this is the only step, so the call returns what is waiting at this moment.
  // On failure the size is given as 0 and the error goes to pResult.
  const RTS_RESULT result = SysSockIoctl(p->hSocket, SOCKET_FIONREAD, &waiting);
  p->SysSockGetRecvSizeUdp = CMUtlAnswer(p->pResult, result, result == ERR_OK ? waiting : 0);
}
