// Monitoring evaluators: not offered yet.
#include "CmpMonitor.h"

extern "C" {

RTS_RESULT MonitoringReadValue(APPLICATION*, BTAG_READER*, void*, RTS_UI32) { return ERR_NOT_IMPLEMENTED; }

RTS_RESULT MonitoringWriteValue(APPLICATION*, BTAG_READER*, const void*, RTS_UI32) { return ERR_NOT_IMPLEMENTED; }

}  // extern "C"
