// Host area provider (host-only): places the memory areas of the
// applications at the addresses their configuration names, as a
// controller's memory map places them for its engineering system.
//
// It answers the application manager's area requests (EVT_AppAllocateArea)
// with memory mapped read-write-execute exactly at
// "<application>.Area.<index>.Address" of section CmpApp (what iecpack
// writes into "<name>.cfg"), zero-filled and never over anything the address
// space holds already, and unmaps it when the area is freed. An area without
// an address, whose address is no number or not page-aligned, whose range
// does not lie below 4 GiB (the controller's addresses are 32 bits) or is
// taken, gets no memory; the reason is logged.
#pragma once

#include "CM.h"
#include "RtsTypes.h"

#define CMPID_CmpHostAreaProvider 0x1767200Cu
#define HOSTAREA_COMPONENT_NAME "CmpHostAreaProvider"

// The end of the addresses an area may reach.
#define HOSTAREA_ADDRESS_LIMIT 0x100000000ull

#ifdef __cplusplus
extern "C" {
#endif

// The operating-system part: memory at a fixed address. ERR_OK, ERR_DUPLICATE
// when the range is taken, ERR_PARAMETER for a range that is not whole pages.
RTS_RESULT HostAreaProviderOSMap(RTS_UINTPTR ulAddress, RTS_UINTPTR ulLength);
RTS_RESULT HostAreaProviderOSUnmap(RTS_UINTPTR ulAddress, RTS_UINTPTR ulLength);
RTS_UINTPTR HostAreaProviderOSPageSize(void);

RTS_RESULT CmpHostAreaProviderEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
