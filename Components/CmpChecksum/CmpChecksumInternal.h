// The two forms of the CRC-32 update behind CRC32Update2, for the tests that
// hold each against the definition: through the tables, and with carry-less
// multiplication where the processor has it.
#pragma once

#include "RtsTypes.h"

RTS_UI32 Crc32UpdateTable(RTS_UI32 ulCRC, const RTS_UI8* pData, RTS_UI32 ulSize);
// True when the processor multiplies without carries; without, the
// carry-less form is the table form.
bool Crc32ClmulAvailable();
RTS_UI32 Crc32UpdateClmul(RTS_UI32 ulCRC, const RTS_UI8* pData, RTS_UI32 ulSize);
