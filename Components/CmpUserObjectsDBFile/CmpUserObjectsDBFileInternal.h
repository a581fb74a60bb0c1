// What the object tree's files share: the stage work.
#pragma once

#include "CmpUserObjectsDBFile.h"

// CH_INIT creates the pools of objects, group entries and used rights and
// registers the editing interface; CH_INIT3 protects the rights file and
// reads it; CH_EXIT_TASKS writes the tree when it is in use; CH_EXIT
// unregisters both interfaces and frees the tree, the table and the pools.
RTS_RESULT ObjectDBInit(void);
RTS_RESULT ObjectDBInit3(void);
RTS_RESULT ObjectDBExitTasks(void);
RTS_RESULT ObjectDBExit(void);

// The instance of CLASSID_CCmpUserObjectsDBFile with the two interfaces.
RTS_HANDLE ObjectDBCreateInstance(CLASSID classId, RTS_RESULT* pResult);
RTS_RESULT ObjectDBDeleteInstance(RTS_HANDLE hInstance);
