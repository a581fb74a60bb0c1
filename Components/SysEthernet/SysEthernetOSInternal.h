// What the operating-system part of SysEthernet offers beyond
// SysEthernetInternal.h to those that see the platform library: the seam
// through which tests give the component a raw Ethernet driver table of
// their own.
#pragma once

#include "SysEthernetInternal.h"
#include "kelEth.h"

extern "C" {
// A driver table instead of the platform's (null: the platform's again),
// taking effect at the next start of the component.
void SysEthernetSetDriverStartsForTests(const KEL_ETH_DRIVER_START* pStarts, RTS_UI32 ulCount);
}
