// What the group database's files share: the stage work.
#pragma once

#include "CmpUserGroupsDBFile.h"

// CH_INIT creates the pools of groups, membership links and user names;
// CH_PRE_INIT3 loads the database (or converts the older file), registers
// the editing interface and protects the files; CH_EXIT2 unregisters the
// editing interface; CH_EXIT drops every group from memory (the files stay)
// and deletes the pools.
RTS_RESULT GroupDBInit(void);
RTS_RESULT GroupDBPreInit3(void);
RTS_RESULT GroupDBExit2(void);
RTS_RESULT GroupDBExit(void);

// The instance of CLASSID_CCmpUserGroupsDBFile with the two interfaces.
RTS_HANDLE GroupDBCreateInstance(CLASSID classId, RTS_RESULT* pResult);
RTS_RESULT GroupDBDeleteInstance(RTS_HANDLE hInstance);
