// What the dispatcher's files share: its stage work, the handler entries, the
// channel rows with the request in flight and the asynchronous service task
// of each, and the session id generator.
#pragma once

#include <atomic>

#include "CmpSrv.h"

// ---- Stage work, called by the hook in CmpSrvComponent.cpp -----------------

// CH_INIT: the pool of handler registrations. CH_EXIT: the pool deleted, the
// channel rows freed.
RTS_RESULT SrvInit(void);
RTS_RESULT SrvExit(void);
// CH_INIT3: the settings, the channel rows, the device service's session
// check, the callback on created events, the session id generator seeded.
RTS_RESULT SrvInit3(void);
// CH_EXIT_TASKS: the asynchronous service tasks ended.
RTS_RESULT SrvExitTasks(void);
// CH_EXIT2: the event-served groups removed.
RTS_RESULT SrvExit2(void);
// CH_COMM_CYCLE: the session id generator's counter advanced.
RTS_RESULT SrvCommCycle(void);

// ---- Handler entries and rows (CmpSrv.cpp) ----------------------------------

// A registration as the dispatcher uses it: copied out of the pool when a
// request is dispatched, so that a later change of the registrations never
// makes a request run another group's handler.
struct SRV_HANDLER_ENTRY {
  RTS_UI32 ulServiceGroup;  // 32-bit form
  SERVICE_HANDLER pfHandler;
  SERVICE_HANDLER2 pfHandler2;
  RTS_HANDLE hEvent;  // event-served groups, else RTS_INVALID_HANDLE
};

// One job of an asynchronous service task: a request dispatched to a
// handler.
struct SRV_JOB {
  SRV_HANDLER_ENTRY entry;
  RTS_UI32 ulChannelId;
  RTS_UI32 ulSequence;  // of the request in flight it serves
  SERVICE_HEADER header;
  RTS_UI8* pbyContent;
  RTS_UI32 ulContentSize;
  RTS_UI8* pbyReplyContent;
  RTS_UI32 ulReplyCapacity;
};

// The job word of a row's task.
inline constexpr uint32_t SRV_JOB_IDLE = 0;
inline constexpr uint32_t SRV_JOB_PENDING = 1;
inline constexpr uint32_t SRV_JOB_EXIT = 2;

// One channel row (channel id modulo the row count).
struct SRV_ROW {
  // The request in flight on the row's channel, guarded by the rows' lock.
  bool bInFlight;
  RTS_UI32 ulChannelId;
  RTS_UI32 ulSequence;
  bool bDeferred;  // a request handed back while the row's task still had a job
  RTS_UI32 ulDeferredChannel;
  // The asynchronous service task and its job.
  RTS_HANDLE hTask;
  std::atomic<uint32_t> job;
  SRV_JOB pending;
  // The task's copy of the job's request content: once a channel closes,
  // the channel server may give its buffers to a new channel while the
  // handler still reads the request.
  RTS_UI8* pbyContentCopy;
  RTS_UI32 ulContentCopySize;
  char szTaskName[SRV_ASYNC_TASK_NAME_SIZE];
};

// Calls the entry's handler (either form) with the request.
RTS_RESULT SrvCallHandler(const SRV_JOB* pJob);
// Finishes a request with a result after its handler or its event (the
// dispatcher's answer to it): nothing for ERR_OK, the result itself for a
// pending or handed-back request, otherwise the error tag.
RTS_RESULT SrvFinishWithResult(const SRV_JOB* pJob, RTS_RESULT result, bool bFirstCall);

// ---- Asynchronous service tasks (CmpSrvAsync.cpp) ---------------------------

// Hands the job to the row's task (started on first use) with a copy of its
// request content: ERR_CALL_AGAIN, ERR_NO_MEMORY, or the task component's
// failure.
RTS_RESULT SrvStartAsyncService(SRV_ROW* pRow, const SRV_JOB* pJob);
// Ends the row's task.
void SrvEndAsyncService(SRV_ROW* pRow);
// The row's task has taken the job of the request with this sequence number,
// and is done with it (CmpSrv.cpp).
void SrvRowJobTaken(SRV_ROW* pRow, RTS_UI32 ulSequence);
void SrvRowJobDone(SRV_ROW* pRow);

// ---- Session ids (CmpSrvSessionId.cpp) -------------------------------------

// The entropy counter of the session ids starts at the seed and a first id
// is drawn (CH_INIT3); the counter advances (CH_COMM_CYCLE).
void SrvSessionIdSeed(RTS_I32 iSeed);
void SrvSessionIdCycle(void);
// The number that the first 8 hexadecimal digits of an MD5 digest text write.
RTS_UI32 SrvSessionIdFromDigest(const char* pszDigest);
// The last id drawn.
RTS_UI32 SrvSessionIdPrevious(void);
