// The rows of the crypto component with what it calls (settings, files,
// memory, the log, events, tasks, the security settings and its random
// source), as tests, fuzz targets and benchmarks start it on a fresh device,
// usually with the file path /NAND/ ("$.pki$" lies in /NAND/.pki).
#pragma once

#include "CMPComponent.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpOpenSSL.h"
#include "CmpSecurityManager.h"
#include "CmpSettings.h"
#include "SysCrypto.h"
#include "SysDir.h"
#include "SysFile.h"
#include "SysTask.h"

#define CRYPTO_TEST_ROWS                                                                                               \
  CMP_ROW(CmpSettings), CMP_ROW(SysFile), CMP_ROW(SysDir), CMP_ROW(CmpMemPool), CMP_ROW(CmpLog), CMP_ROW(CmpEventMgr), \
      CMP_ROW(SysTask), CMP_ROW(CmpSecurityManager), CMP_ROW(CmpOpenSSL), CMP_ROW(SysCrypto)
