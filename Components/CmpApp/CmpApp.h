// Application manager: the controller's applications with their states,
// memory areas, code and data identity, boot projects, start, stop and reset.
//
// The application manager is not built yet. This header holds what its
// neighbours already need of it: its application record and the application
// states (both from iec_abi.h, as IEC code shares them), the start, stop,
// reset and delete values they pass and the functions that other components
// look up by name through the component manager (CMGetApi with
// CM_IMPORT_OPTIONAL_FUNCTION) so that a runtime without it still runs.
// Nothing defines these functions yet; call them only through such a lookup.
#pragma once

#include "CM.h"
#include "RtsTypes.h"
#include "iec_abi.h"

#define CMPID_CmpApp 0x2u

// Start and stop reasons, reset kinds and delete reasons that neighbours pass.
#define APP_START_REASON_ONLINE 4u  // an online client or the PLC shell (operation check applies)
#define APP_STOP_REASON_ONLINE 4u
#define APP_RESET_WARM 0u
#define APP_RESET_COLD 1u
#define APP_DELETE_REASON_RELOAD 1u  // shutdown, or before a reload

// The record of one loaded application, owned by the application manager:
// only its leading fields are known here (IEC_APPLICATION_HEAD), so
// neighbours never create or copy one.
typedef IEC_APPLICATION_HEAD APPLICATION;

#define APP_PROJECT_INFO_TEXT_SIZE 81u
typedef struct {
  char szProject[APP_PROJECT_INFO_TEXT_SIZE];
  char szTitle[APP_PROJECT_INFO_TEXT_SIZE];
  char szVersion[APP_PROJECT_INFO_TEXT_SIZE];
  char szAuthor[APP_PROJECT_INFO_TEXT_SIZE];
  char szDescription[APP_PROJECT_INFO_TEXT_SIZE];
} APP_PROJECT_INFO;

#ifdef __cplusplus
extern "C" {
#endif

RTS_I32 AppGetNumOfApplications(void);
// The calling IEC task's application; null with ERR_FAILED for any other
// caller.
APPLICATION* AppGetCurrentApplication(RTS_RESULT* pResult);
// Null with ERR_PARAMETER when the index is not below the number of
// applications.
APPLICATION* AppGetApplicationByIndex(RTS_I32 iIndex, RTS_RESULT* pResult);
// The name matches ignoring ASCII case, also against the part after its last
// "."; null with ERR_PARAMETER when none does.
APPLICATION* AppFindApplicationByName(const char* pszName, RTS_RESULT* pResult);
RTS_UI32 AppGetState(APPLICATION* pApp, RTS_RESULT* pResult);
RTS_RESULT AppGetCodeGuid(APPLICATION* pApp, RTS_GUID* pGuid);
RTS_RESULT AppGetDataGuid(APPLICATION* pApp, RTS_GUID* pGuid);
// ERR_FAILED when the application has no project information.
RTS_RESULT AppGetProjectInformation(APPLICATION* pApp, APP_PROJECT_INFO* pInfo);
RTS_RESULT AppStartApplication2(APPLICATION* pApp, RTS_UI32 ulStartReason);
RTS_RESULT AppStopApplication(APPLICATION* pApp, RTS_I32 iTimeoutMs, RTS_UI32 ulStopReason);
RTS_RESULT AppReset(APPLICATION* pApp, RTS_UI32 ulResetKind, RTS_UI32 ulOption);
// ERR_UNAVAILABLE when there is nothing to save.
RTS_RESULT AppSaveRetains(APPLICATION* pApp);
RTS_RESULT AppDeleteApplication(APPLICATION* pApp, RTS_UI32 ulReason);
// pszDirectory null or empty: the PLC-logic folder.
RTS_RESULT AppLoadBootproject(const char* pszAppName, const char* pszDirectory);
RTS_RESULT AppLoadBootprojects(void);
// The application one of whose areas holds the address (walked without a lock:
// exception handling asks it); null with ERR_FAILED when none does.
APPLICATION* AppGetApplicationByAreaAddress(const void* pAddress, RTS_RESULT* pResult);
// The area index and the offset in it of an address of the application's
// areas; the offset only when pulOffset is given.
RTS_RESULT AppGetAreaOffsetByAddress(APPLICATION* pApp, const void* pAddress, RTS_UI16* pusArea, RTS_UI32* pulOffset);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
// Where an address lies in the loaded applications: the application (null
// when none holds it) and, when found, the area index and the offset in it.
// Asked through the component manager, so that a runtime without the
// application manager finds none.
inline APPLICATION* AppLocateAddress(const void* pAddress, RTS_UI16* pusArea, RTS_UI32* pulOffset) {
  const auto pfFind = CM_IMPORT_OPTIONAL(AppGetApplicationByAreaAddress);
  const auto pfLocate = CM_IMPORT_OPTIONAL(AppGetAreaOffsetByAddress);
  APPLICATION* pApp = pfFind != nullptr ? pfFind(pAddress, nullptr) : nullptr;
  if (pApp == nullptr || pfLocate == nullptr || pfLocate(pApp, pAddress, pusArea, pulOffset) != ERR_OK) return nullptr;
  return pApp;
}
#endif
