// What the files of SysShm share: the stage work of the segment records and
// the log back end of the component's instances.
#pragma once

#include "CmpLog.h"
#include "SysShm.h"

// CH_INIT_SYSTEM creates the record pool, CH_EXIT_SYSTEM deletes it.
RTS_RESULT SysShmInitSystem(void);
RTS_RESULT SysShmExitSystem(void);

// A segment of the runtime's own (the log ring): the one open in this
// process (ERR_DUPLICATE), or else a new object of exactly this size that
// replaces one left from an earlier run (ERR_OK). A reader that still maps
// the old object keeps it until it opens the name again.
RTS_HANDLE SysShmCreateOwn(const char* pszName, RTS_UI32* pulSize, RTS_RESULT* pResult);

// The log back end (ITFID_ILogBackend) on the ring SYSSHM_LOG_SEGMENT. The
// back-end handle is the ring's segment.
// The ring starts again at offset 0 (CH_INIT_SYSTEM).
void SysShmLogReset(void);
RTS_HANDLE SysShmLogOpen(RTS_HANDLE hInstance, CLASSID classId, RTS_HANDLE hLogger);
RTS_RESULT SysShmLogClose(RTS_HANDLE hBackend, CLASSID classId, RTS_HANDLE hInstance);
RTS_HANDLE SysShmLogWrite(RTS_HANDLE hBackend, RTS_HANDLE hLogger, const LOG_ENTRY* pEntry, RTS_RESULT* pResult);
