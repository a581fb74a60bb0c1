// Monitoring: reading and writing variables of an application through the
// address tags of monitoring requests. Least form: the evaluators exist and
// answer ERR_NOT_IMPLEMENTED until the monitoring service is built.
#pragma once

#include "CM.h"
#include "CmpBinTagUtil.h"
#include "RtsTypes.h"

#define CMPID_CmpMonitor 0x00000014
#define CMPMONITOR_COMPONENT_NAME "CmpMonitor"

// The application manager's record of an application (CmpApp.h, iec_abi.h).
struct IEC_APPLICATION_HEAD;
typedef struct IEC_APPLICATION_HEAD APPLICATION;

#ifdef __cplusplus
extern "C" {
#endif

// Evaluates the address tag the reader stands on and copies ulSize bytes of
// the addressed variable to pValue (or writes them from it).
RTS_RESULT MonitoringReadValue(APPLICATION* pApp, BTAG_READER* pReader, void* pValue, RTS_UI32 ulSize);
RTS_RESULT MonitoringWriteValue(APPLICATION* pApp, BTAG_READER* pReader, const void* pValue, RTS_UI32 ulSize);

#ifdef __cplusplus
}
#endif

// Entry routine of the component (component table).
RTS_EXTERN_C RTS_RESULT CmpMonitorEntry(CMP_INIT_RECORD* pInitRecord);
