// For tests that locate code addresses in applications: a stand-in of the
// application manager with one application, whose area lies where the test
// places it. It answers the two lookups by address that exception handling
// makes through the component manager.
//
//   AppAreaStandInPlace("App", imageBase, imageSize, 3);
//   CMTestRuntime rt({CMP_ROW(SysOut), CMP_ROW(CmpLog), APP_AREA_STAND_IN_ROW, ...});
#pragma once

#include <string.h>

#include "CMPComponent.h"
#include "CMUtils.h"
#include "CmpApp.h"

inline APPLICATION g_appAreaStandIn{};
inline const RTS_UI8* g_appAreaStandInBase = nullptr;
inline RTS_UI32 g_appAreaStandInSize = 0;
inline RTS_UI16 g_appAreaStandInIndex = 0;

// The application's name and its area: area index, first byte and size.
inline void AppAreaStandInPlace(const char* pszName, const void* pBase, RTS_UI32 ulSize, RTS_UI16 usArea) {
  g_appAreaStandIn = APPLICATION{};
  CMUtlSafeStrCpy(g_appAreaStandIn.szName, sizeof(g_appAreaStandIn.szName), pszName);
  g_appAreaStandInBase = static_cast<const RTS_UI8*>(pBase);
  g_appAreaStandInSize = ulSize;
  g_appAreaStandInIndex = usArea;
}

inline bool AppAreaStandInHolds(const void* pAddress) {
  const auto* p = static_cast<const RTS_UI8*>(pAddress);
  return g_appAreaStandInBase != nullptr && p >= g_appAreaStandInBase &&
         p < g_appAreaStandInBase + g_appAreaStandInSize;
}

inline APPLICATION* AppAreaStandInByAddress(const void* pAddress, RTS_RESULT* pResult) {
  if (!AppAreaStandInHolds(pAddress)) return CMUtlAnswer<APPLICATION*>(pResult, ERR_FAILED, nullptr);
  return CMUtlAnswer(pResult, ERR_OK, &g_appAreaStandIn);
}

inline RTS_RESULT AppAreaStandInOffset(APPLICATION* pApp, const void* pAddress, RTS_UI16* pusArea,
                                       RTS_UI32* pulOffset) {
  if (pApp != &g_appAreaStandIn || pusArea == nullptr || !AppAreaStandInHolds(pAddress)) return ERR_FAILED;
  *pusArea = g_appAreaStandInIndex;
  if (pulOffset != nullptr)
    *pulOffset = static_cast<RTS_UI32>(static_cast<const RTS_UI8*>(pAddress) - g_appAreaStandInBase);
  return ERR_OK;
}

inline const CMP_EXPORT_ENTRY g_appAreaStandInExports[] = {
    CMP_EXPORT(AppAreaStandInByAddress, "AppGetApplicationByAreaAddress", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(AppAreaStandInOffset, "AppGetAreaOffsetByAddress", 0, CM_EXPORT_VERSION), CMP_EXPORT_END};

inline RTS_RESULT AppAreaStandInExportFunctions() {
  return CMRegisterApi(g_appAreaStandInExports, nullptr, 1, CMPID_CmpApp);
}
inline RTS_RESULT AppAreaStandInHook(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) { return ERR_OK; }
inline RTS_RESULT AppAreaStandInEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpApp, AppAreaStandInHook, AppAreaStandInExportFunctions);
}

#define APP_AREA_STAND_IN_ROW \
  { "CmpApp", AppAreaStandInEntry, 0 }
