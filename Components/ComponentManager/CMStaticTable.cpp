// The static component table: all components of the runtime, in the order
// in which they are added and therefore the order of every hook walk. A
// component that is not built yet has no entry routine (NONE) and is dropped
// again at the first initialisation pass; wiring one in is changing its
// NONE(<Name>) to ENTRY(<Name>), which needs <Name>Entry with C linkage.
// Components of the host alone follow the controller's own rows, which never
// start them: the area provider that places the applications' areas at their
// configured addresses, and the audit trail, where security actions are
// recorded.
#include "CM.h"

#define CM_STATIC_COMPONENTS(ENTRY, NONE) \
  ENTRY(CmpBlkDrvUdp)                     \
  ENTRY(CmpBinTagUtil)                    \
  ENTRY(CmpChannelMgr)                    \
  ENTRY(CmpChannelServer)                 \
  ENTRY(CmpNameServiceServer)             \
  ENTRY(CmpNameServiceClient)             \
  ENTRY(CmpCommunicationLib)              \
  ENTRY(CmpChannelClient)                 \
  ENTRY(SysCpuHandling)                   \
  NONE(SysCom)                            \
  ENTRY(SysMem)                           \
  ENTRY(SysOut)                           \
  ENTRY(SysSem)                           \
  ENTRY(SysMutex)                         \
  ENTRY(SysTime)                          \
  ENTRY(CmpSettings)                      \
  ENTRY(SysFile)                          \
  ENTRY(CmpLog)                           \
  ENTRY(CmpMemPool)                       \
  ENTRY(CmpChecksum)                      \
  ENTRY(SysTarget)                        \
  ENTRY(SysModule)                        \
  ENTRY(CmpApp)                           \
  NONE(CmpAppBP)                          \
  NONE(CmpAppForce)                       \
  ENTRY(CmpAsyncMgr)                      \
  ENTRY(CmpDevice)                        \
  ENTRY(CmpEventMgr)                      \
  NONE(CmpFileTransfer)                   \
  ENTRY(CmpIecTask)                       \
  NONE(CmpMonitor2)                       \
  ENTRY(CmpMonitor)                       \
  NONE(CmpIoDrvC)                         \
  NONE(CmpIoDrvIec)                       \
  NONE(CmpIoMgr)                          \
  ENTRY(CmpRetain)                        \
  ENTRY(CmpRouter)                        \
  ENTRY(CmpSchedule)                      \
  ENTRY(CmpSrv)                           \
  ENTRY(SysDir)                           \
  ENTRY(SysEvent)                         \
  ENTRY(SysExcept)                        \
  ENTRY(SysInternalLib)                   \
  ENTRY(SysSocket)                        \
  ENTRY(SysTask)                          \
  ENTRY(SysTimeRtc)                       \
  NONE(CmpIecVarAccess)                   \
  ENTRY(SysEthernet)                      \
  ENTRY(CmpBinTagUtilIec)                 \
  ENTRY(SysShm)                           \
  NONE(CmpQELTypes)                       \
  NONE(CmpQELTickUtil)                    \
  NONE(CmpQELTick)                        \
  NONE(CmpQELSegBufferMan)                \
  NONE(CmpQELRealTimeClock)               \
  NONE(CmpQELNetBaseServices)             \
  NONE(CmpQELMemBlockMan)                 \
  NONE(CmpQELFile)                        \
  NONE(CmpQELDTUtil)                      \
  NONE(CmpQELCallback)                    \
  NONE(CmpQELBehaviourModel)              \
  ENTRY(CmpUserDBFile)                    \
  ENTRY(CmpUserGroupsDBFile)              \
  ENTRY(CmpUserObjectsDBFile)             \
  ENTRY(CmpUserMgr)                       \
  ENTRY(CmpCryptMD5)                      \
  NONE(CmpQELAsyncMan)                    \
  ENTRY(CmpBlkDrvTcp)                     \
  ENTRY(CmpPlcShell)                      \
  NONE(CmpIecStringUtils)                 \
  ENTRY(CmpXMLParser)                     \
  NONE(CmpQELStorage)                     \
  NONE(CmpAlarmManager)                   \
  ENTRY(CmpObjectMgr)                     \
  ENTRY(CmpTraceMgr)                      \
  ENTRY(CmpMemGC)                         \
  ENTRY(SysCpuMultiCore)                  \
  ENTRY(CmpSupervisor)                    \
  ENTRY(CmpOpenSSL)                       \
  ENTRY(CmpSecureChannel)                 \
  NONE(CmpBitmapPool)                     \
  NONE(CmpDynamicText)                    \
  NONE(CmpWebServer)                      \
  NONE(CmpWebServerHandlerV3)             \
  NONE(CmpVisuHandler)                    \
  NONE(CmpVisuServer)                     \
  ENTRY(CmpCommunicationLib)              \
  ENTRY(CmpSecurityManager)               \
  ENTRY(CmpSessionInformation)            \
  NONE(CmpRunStopSwitch)                  \
  NONE(CmpInteractiveLogin)               \
  NONE(IoDrvFPGA)                         \
  NONE(IoDrvPlcStatus)                    \
  ENTRY(SysCrypto)                        \
  NONE(CmpOrvex418Info)                   \
  NONE(CmpOrvex418Ethernet)               \
  NONE(CmpHardwareWatchdog)               \
  NONE(CmpSdCardEject)                    \
  NONE(CmpFirmwareUpdate)                 \
  NONE(CmpComHandler)                     \
  /* host-only rows from here on */       \
  ENTRY(CmpHostAreaProvider)              \
  ENTRY(CmpAuditTrail) /* last: its logger takes the other components' exit entries up to its CH_EXIT3 */

#define CM_DECLARE_ENTRY(Name) RTS_EXTERN_C RTS_RESULT Name##Entry(CMP_INIT_RECORD* pInitRecord);
#define CM_DECLARE_NONE(Name)
CM_STATIC_COMPONENTS(CM_DECLARE_ENTRY, CM_DECLARE_NONE)

#define CM_ROW_ENTRY(Name) {#Name, Name##Entry, 0},
#define CM_ROW_NONE(Name) {#Name, nullptr, 0},
const CMP_STATIC_ENTRY CMStaticComponents[] = {
    CM_STATIC_COMPONENTS(CM_ROW_ENTRY, CM_ROW_NONE)  // the second CmpCommunicationLib row is skipped as present
    {"", nullptr, 0},
};
