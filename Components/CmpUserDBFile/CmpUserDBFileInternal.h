// What the user database's files share: the stage work.
#pragma once

#include "CmpUserDBFile.h"

// CH_INIT creates the record pool; CH_PRE_INIT3 reads the setting, finds the
// crypto algorithms, loads the database (or converts the older file),
// registers the editing interface and protects the files; CH_INIT3 removes
// the older file (kept as USERDB_FILE_OLDER_KEPT when a value was cut);
// CH_EXIT drops every user from memory (the files stay), unregisters the
// read interface and deletes the pool.
RTS_RESULT UserDBInit(void);
RTS_RESULT UserDBPreInit3(void);
RTS_RESULT UserDBInit3(void);
RTS_RESULT UserDBExit(void);

// The instance of CLASSID_CCmpUserDBFile with the two interfaces.
RTS_HANDLE UserDBCreateInstance(CLASSID classId, RTS_RESULT* pResult);
RTS_RESULT UserDBDeleteInstance(RTS_HANDLE hInstance);
