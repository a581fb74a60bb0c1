// Events and callbacks. Events and placeholders are blocks of two pools on
// static memory; each event carries a list pool (block size 0) into which
// the blocks of its callback entries are linked, newest first. A post walks
// that list under an iteration of the list pool, not under its lock, so
// callbacks may post, register or unregister; a callback that is running or
// a list that is being walked only marks the entry, and the marked entries
// are collected after the walk or in the communication cycle.
#include "CmpEventMgr.h"

#include <atomic>

#include <string.h>

#include "CMPComponent.h"
#include "CMUtils.h"
#include "CmpApp.h"
#include "CmpEventMgrInternal.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "SysExcept.h"
#include "SysSemInline.h"

namespace {

// Lets components and IEC code create or open events, attach callbacks to them and post parameters
// to those callbacks. Registering, unregistering and deleting resolve a handle through EventRef,
// which holds the event's pool lock; a post goes directly to the event's callback list and then to
// the matching placeholders, which are events with a wildcard in id or provider. Locks are taken
// in the order event pool, then callback list. Counters of placeholders, deferred removals and
// deferred deletes let posts and the communication cycle skip walks that would find nothing.
// EventMgrInit sets up the manager's own events, and EventMgrExit takes down all events and the
// pools.
constexpr RTS_UI32 kEntryIec = 0x1;        // called as IEC code
constexpr RTS_UI32 kEntryIecObject = 0x2;  // the interface is a wrapper of ours around an IEC callback object
constexpr RTS_UI32 kEntryRemoved = 0x4;    // removal deferred while it runs or the list is walked

// The application manager's events whose posts end an application's IEC
// callbacks.
constexpr CMPID kCmpIdApp = 2;
constexpr EVENTID kEvtAppPrepareDelete = 0x1000C;
constexpr EVENTID kEvtAppDeleted = 0x1000F;

// One block of the event or placeholder pool. The list pool lives inside the block itself, so
// hCallbacks points into listMemory and stays usable only as long as the block does. The callbacks
// and removals counts are changed through Atomic, because posts read them without holding a lock.
struct EventObject {
  EVENTID eventId;
  RTS_HANDLE hCallbacks;  // list pool laid on listMemory
  alignas(8) RTS_UI8 listMemory[MEMPOOL_STATIC_SIZE(0u, 0u)];
  CMPID cmpId;
  RTS_UI32 maxCallbacks;
  // Counts linked entries, including those marked for removal but not yet collected; a marked
  // entry therefore still uses up a place under maxCallbacks.
  RTS_UI32 callbacks;
  RTS_UI32 removals;  // deferred removals not yet collected
  RTS_UI32 flags;     // EVENT_FLAG_*
};

// One registration. Exactly one of pInterface and pfCallback is set, and CallEntry looks at
// pfCallback first. The block comes from s_hEntries but is linked into the list pool of its event.
struct CallbackEntry {
  ICmpEventCallback* pInterface;
  PF_EVENT_CALLBACK_FUNCTION pfCallback;
  void* pUserParameter;
  RTS_UI32 flags;
  RTS_HANDLE hApplication;  // the application whose code holds an IEC callback
  // Number of walks that are at this entry at the moment. It can exceed one when a callback posts
  // its own event again or two tasks post together; RemoveEntry defers while it is not zero.
  RTS_UI32 inUse;
};

// The callback object wrapped around an IEC callback interface.
struct IecCallbackObject {
  CMP_INSTANCE_BASE base;
  ICmpEventCallback itf;
  void* pIecCallback;
};

// Blocks available without the heap. A request beyond these numbers makes MemPoolGetBlock2 extend
// the pool by one block, so they are starting sizes and not limits.
constexpr RTS_UI32 kStaticEvents = 50, kStaticPlaceholders = 1, kStaticEntries = 10, kStaticIecObjects = 5;
alignas(8) RTS_UI8 s_eventMemory[MEMPOOL_STATIC_SIZE(kStaticEvents, sizeof(EventObject))];
alignas(8) RTS_UI8 s_placeholderMemory[MEMPOOL_STATIC_SIZE(kStaticPlaceholders, sizeof(EventObject))];
alignas(8) RTS_UI8 s_entryMemory[MEMPOOL_STATIC_SIZE(kStaticEntries, sizeof(CallbackEntry))];
alignas(8) RTS_UI8 s_iecObjectMemory[MEMPOOL_STATIC_SIZE(kStaticIecObjects, sizeof(IecCallbackObject))];

// PoolsExist tests this handle alone, so it must become valid after the other three.
RTS_HANDLE s_hEvents = RTS_INVALID_HANDLE;
RTS_HANDLE s_hPlaceholders = RTS_INVALID_HANDLE;
RTS_HANDLE s_hEntries = RTS_INVALID_HANDLE;
RTS_HANDLE s_hIecObjects = RTS_INVALID_HANDLE;
// The pools are made on first use, so that events work for components that
// start before this one (and in tests without it); their locks follow once
// the pool component is initialised.
SYSSEM_LOCK s_poolSetup;
// Set once all four pools have their locks; from then on EnsurePools returns without taking
// s_poolSetup.
std::atomic<bool> s_poolsLocked{false};
// Lets EventPost skip the placeholder walk. It counts placeholders whether or not they have
// callbacks.
std::atomic<RTS_UI32> s_placeholderCount{0};
// Deletes that MemPoolReleaseUsedBlock answered with ERR_CALL_AGAIN. DeleteEventBlock lowers the
// count when such a block finally goes.
std::atomic<RTS_UI32> s_pendingEventDeletes{0};
// Deferred callback removals of all events not yet collected, so that the
// communication cycle walks the events only when one is pending.
std::atomic<RTS_UI32> s_pendingRemovals{0};

// An index into s_managerEvents is the offset of the event id from EVT_EventCreate: 0 is posted by
// EventCreate3, 1 by EventDelete, 2 by EventOpen2 and 3 by EventClose.
constexpr int kManagerEvents = 5;
RTS_HANDLE s_managerEvents[kManagerEvents] = {RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE,
                                              RTS_INVALID_HANDLE, RTS_INVALID_HANDLE};
RTS_HANDLE s_appEvents[2] = {RTS_INVALID_HANDLE, RTS_INVALID_HANDLE};

// The live events of a pool (in its used list, not deleted), by address in
// an open-addressing table: a handle is checked with a look-up that never
// reads through it instead of a walk of the used list (the communication
// cycle posts every cycle). Changed and read under the pool's lock. Events
// that do not fit are found by the walk.
template <int kBits>
class LiveTable {
 public:
  // Probes from the home slot until the address or an empty slot turns up. An empty slot ends the
  // search only because Remove closes the gaps it makes; the count n bounds the loop in any case.
  bool Contains(const void* p) const {
    for (RTS_UI32 i = Home(p), n = 0; n < kSize && slots_[i] != nullptr; i = (i + 1) & kMask, n++)
      if (slots_[i] == p) return true;
    return false;
  }
  void Add(const void* p) {
    // With 8 bits the table has 256 slots and takes 192 addresses, with 4 bits 16 slots and 12
    // addresses. The quarter left empty also guarantees that the probe loops here and in Remove
    // reach an empty slot.
    if (count_ >= kSize - kSize / 4) return;  // kept sparse, so that probes stay short
    RTS_UI32 i = Home(p);
    while (slots_[i] != nullptr) i = (i + 1) & kMask;
    slots_[i] = p;
    count_++;
  }
  // Removes the address and moves up the entries of its probe run that
  // would no longer be found behind the gap.
  void Remove(const void* p) {
    // An address that was never added, because the table was full or it was removed before, ends
    // at an empty slot and changes nothing. DeleteEventBlock relies on this, since EventDelete has
    // already removed the event.
    RTS_UI32 gap = Home(p), n = 0;
    for (; slots_[gap] != p; gap = (gap + 1) & kMask)
      if (slots_[gap] == nullptr || ++n == kSize) return;
    slots_[gap] = nullptr;
    count_--;
    for (RTS_UI32 j = (gap + 1) & kMask; slots_[j] != nullptr; j = (j + 1) & kMask) {
      const RTS_UI32 home = Home(slots_[j]);
      // An entry may stay if its home lies after the gap and not after its own slot, counted
      // around the end of the table. With the gap at 5 and an entry at 7, home 6 stays, while home
      // 5 moves to slot 5 and leaves the new gap at 7. With the gap at 254 and an entry at 1, the
      // homes 255, 0 and 1 stay.
      const bool reachable = gap <= j ? (gap < home && home <= j) : (gap < home || home <= j);
      if (reachable) continue;
      slots_[gap] = slots_[j];
      slots_[j] = nullptr;
      gap = j;
    }
  }
  void Clear() {
    for (const void*& slot : slots_) slot = nullptr;
    count_ = 0;
  }

 private:
  static constexpr RTS_UI32 kSize = 1u << kBits, kMask = kSize - 1;
  // Multiplicative hash: the top kBits bits of the 64-bit product are the slot. Block addresses
  // share their low bits through alignment, so using those bits directly would crowd the entries
  // together.
  static RTS_UI32 Home(const void* p) {
    return static_cast<RTS_UI32>((static_cast<RTS_UI64>(reinterpret_cast<RTS_UINTPTR>(p)) * 0x9E3779B97F4A7C15ull) >>
                                 (64 - kBits));
  }
  const void* slots_[kSize] = {};
  RTS_UI32 count_ = 0;
};
LiveTable<8> s_liveEvents;
LiveTable<4> s_livePlaceholders;

// The fields live in plain pool blocks and are not std::atomic themselves, so accesses that may
// race with another task go through a reference made on the spot.
template <typename T>
std::atomic_ref<T> Atomic(T& value) {
  return std::atomic_ref<T>(value);
}

// The pool keeps its block header directly in front of the user data, so one header back from the
// block pointer is the header.
MEMPOOL_BLOCK_HEADER* HeaderOf(void* block) { return static_cast<MEMPOOL_BLOCK_HEADER*>(block) - 1; }

bool IsMarkedDeleted(void* block) {
  return (Atomic(HeaderOf(block)->ulFlags).load(std::memory_order_relaxed) & MEMPOOL_BLOCK_FLAG_DELETED) != 0;
}

// Rejects null, the invalid handle and the value -2, both in pointer width and as the 32-bit
// 0xFFFFFFFE, which differ on a 64-bit target. It says nothing about whether the event still
// exists; EventRef finds that out.
bool IsHandleValue(RTS_HANDLE h) {
  const auto v = reinterpret_cast<RTS_UINTPTR>(h);
  return h != nullptr && h != RTS_INVALID_HANDLE && v != 0xFFFFFFFEu && v != ~static_cast<RTS_UINTPTR>(1);
}

// Blocks of a pool's used list, for walks under the pool's lock or an
// iteration.
template <typename T>
T* FirstUsed(RTS_HANDLE hPool) {
  return static_cast<T*>(MemPoolGetFirstUsedBlock(hPool, nullptr));
}
template <typename T>
T* NextUsed(RTS_HANDLE hPool, T* block) {
  return static_cast<T*>(MemPoolGetNextUsedBlock(hPool, block, nullptr));
}

bool PoolHasLock(RTS_HANDLE hPool) { return static_cast<MEMPOOL_HEADER*>(hPool)->hSem != RTS_INVALID_HANDLE; }

// The event became live in its pool, or leaves it (the pool is locked by
// the caller).
void AddLive(RTS_HANDLE hPool, const EventObject* ev) {
  if (hPool == s_hEvents) s_liveEvents.Add(ev);
  else if (hPool == s_hPlaceholders) s_livePlaceholders.Add(ev);
}
// The owning pool is read from the block header, so the block must still be intact when this is
// called.
void RemoveLive(const EventObject* ev) {
  const RTS_HANDLE pool = HeaderOf(const_cast<EventObject*>(ev))->hPool;
  if (pool == s_hEvents) s_liveEvents.Remove(ev);
  else if (pool == s_hPlaceholders) s_livePlaceholders.Remove(ev);
}
bool IsLive(RTS_HANDLE hPool, const void* h) {
  return hPool == s_hEvents ? s_liveEvents.Contains(h) : s_livePlaceholders.Contains(h);
}

void DeleteEventBlock(void* block, void* parameter);
void DeleteEntryBlock(void* block, void* parameter);

// The pool is laid on the caller's memory, so that memory must outlive it. pfDelete is the hook in
// which a block gives back what it owns; the IEC objects own nothing and pass none.
RTS_HANDLE CreatePool(RTS_UI8* memory, RTS_UI32 size, RTS_UI32 blockSize, PF_MEMPOOL_DELETE_CALLBACK pfDelete) {
  MEMPOOL_CREATE_PARAMS params{};
  params.ulFlags = MEMPOOL_FLAG_STATIC;
  params.pfDeleteCallback = pfDelete;
  params.u.staticMemory = {blockSize, size, memory};
  return MemPoolCreate(&params, nullptr);
}

bool PoolsExist() { return s_hEvents != RTS_INVALID_HANDLE; }

// Returns true as soon as the pools exist, even if some still lack a lock. While one is missing,
// each call comes back through s_poolSetup and tries again to create it.
bool EnsurePools() {
  if (s_poolsLocked.load(std::memory_order_acquire)) return true;
  SysSemScope guard(&s_poolSetup);
  if (!PoolsExist()) {
    s_hPlaceholders =
        CreatePool(s_placeholderMemory, sizeof(s_placeholderMemory), sizeof(EventObject), DeleteEventBlock);
    s_hEntries = CreatePool(s_entryMemory, sizeof(s_entryMemory), sizeof(CallbackEntry), DeleteEntryBlock);
    s_hIecObjects = CreatePool(s_iecObjectMemory, sizeof(s_iecObjectMemory), sizeof(IecCallbackObject), nullptr);
    if (s_hPlaceholders == RTS_INVALID_HANDLE || s_hEntries == RTS_INVALID_HANDLE ||
        s_hIecObjects == RTS_INVALID_HANDLE)
      return false;
    // Created last: a valid s_hEvents tells PoolsExist that the other three are there too. If one
    // of them failed, this stays invalid and the next call starts over.
    s_hEvents = CreatePool(s_eventMemory, sizeof(s_eventMemory), sizeof(EventObject), DeleteEventBlock);
    if (!PoolsExist()) return false;
  }
  bool locked = true;
  for (RTS_HANDLE pool : {s_hEvents, s_hPlaceholders, s_hEntries, s_hIecObjects}) {
    if (!PoolHasLock(pool)) MemPoolCreateSyncObject(pool);
    locked = locked && PoolHasLock(pool);
  }
  if (locked) s_poolsLocked.store(true, std::memory_order_release);
  return true;
}

// A validated event: the handle is a live block of the created or the
// placeholder list, whose pool stays locked for the lifetime of this object.
class EventRef {
 public:
  // Tries the event pool, then the placeholder pool. If neither knows the handle, get() is null
  // and no lock is kept. The handle is not read through until one of them has recognised it.
  explicit EventRef(RTS_HANDLE hEvent) {
    if (!PoolsExist() || !IsHandleValue(hEvent)) return;
    for (RTS_HANDLE pool : {s_hEvents, s_hPlaceholders}) {
      // A live event is found in its pool's table at once; anything else
      // is looked for in the used list.
      const bool locked = MemPoolLock(pool) == ERR_OK;
      if (IsLive(pool, hEvent)) {
        pool_ = pool;
        event_ = static_cast<EventObject*>(hEvent);
        return;
      }
      // Balances the MemPoolLock above before the slower check. After a successful
      // MemPoolIsValidBlock pool_ is set, so the destructor's unlock counts on that check having
      // left the pool locked.
      if (locked) MemPoolUnlock(pool);
      if (MemPoolIsValidBlock(pool, hEvent) != ERR_OK) continue;
      pool_ = pool;
      // A block whose delete is deferred is still in the used list. It is reported as no event,
      // but pool_ is already set so that the lock is given back.
      if (!IsMarkedDeleted(hEvent)) event_ = static_cast<EventObject*>(hEvent);
      return;
    }
  }
  ~EventRef() {
    if (pool_ != RTS_INVALID_HANDLE) MemPoolUnlock(pool_);
  }
  EventRef(const EventRef&) = delete;
  EventRef& operator=(const EventRef&) = delete;
  EventObject* get() const { return event_; }
  RTS_HANDLE pool() const { return pool_; }

 private:
  RTS_HANDLE pool_ = RTS_INVALID_HANDLE;
  EventObject* event_ = nullptr;
};

// 0xFFFF in a half of the placeholder's id matches every value of that half; otherwise the halves
// must be equal. A placeholder with number 0xFFFF and class 1 thus takes every event of class 1,
// provided the provider fits as well.
bool HalfMatches(RTS_UI16 pattern, RTS_UI16 value) { return pattern == 0xFFFF || pattern == value; }
bool IsAnyProvider(CMPID cmpId) { return cmpId == EVT_ANY_PROVIDER || cmpId == EVT_ANY_PROVIDER_IEC; }

bool PlaceholderMatches(const EventObject* placeholder, const EVENT_POST_PARAM* pParam) {
  return HalfMatches(EVTCLASS(placeholder->eventId), EVTCLASS(pParam->EventId)) &&
         HalfMatches(EVTNUMBER(placeholder->eventId), EVTNUMBER(pParam->EventId)) &&
         (IsAnyProvider(placeholder->cmpId) || placeholder->cmpId == pParam->CmpIdProvider);
}

// The live event of that id and provider in the pool; the pool is locked by
// the caller.
EventObject* Find(RTS_HANDLE hPool, EVENTID eventId, CMPID cmpId) {
  for (auto* ev = FirstUsed<EventObject>(hPool); ev; ev = NextUsed(hPool, ev))
    if (!IsMarkedDeleted(ev) && ev->eventId == eventId && ev->cmpId == cmpId) return ev;
  return nullptr;
}

// The callback list starts without a semaphore; RegisterEntry creates it with the first
// registration, so events nobody listens to cost none.
bool InitEvent(EventObject* ev, EVENTID eventId, CMPID cmpId, RTS_UI32 maxCallbacks, RTS_UI32 flags) {
  ev->eventId = eventId;
  ev->cmpId = cmpId;
  ev->maxCallbacks = maxCallbacks;
  ev->flags = flags;
  MEMPOOL_CREATE_PARAMS params{};
  params.ulFlags = MEMPOOL_FLAG_STATIC | MEMPOOL_FLAG_NO_SEMAPHORE_AT_CREATE;
  params.u.staticMemory = {0, sizeof(ev->listMemory), ev->listMemory};
  ev->hCallbacks = MemPoolCreate(&params, nullptr);
  return ev->hCallbacks != RTS_INVALID_HANDLE;
}

// Takes a block of the pool, extending it by one block from the heap.
EventObject* NewEvent(RTS_HANDLE hPool, EVENTID eventId, CMPID cmpId, RTS_UI32 maxCallbacks, RTS_UI32 flags) {
  auto* ev = static_cast<EventObject*>(MemPoolGetBlock2(hPool, 1, CMP_EVENTMGR_COMPONENT_NAME, nullptr));
  if (ev == nullptr) return nullptr;
  // The block is not yet in the used list or the live table here, so putting it back is enough. It
  // is published only after its list pool exists, and no walk meets an event without one.
  if (!InitEvent(ev, eventId, cmpId, maxCallbacks, flags)) {
    MemPoolPutBlock(ev);
    return nullptr;
  }
  MemPoolAddUsedBlock(ev);
  AddLive(hPool, ev);
  return ev;
}

// Does nothing while the manager's event is missing, which is the case before EventMgrInit and
// during DeleteEverything. Callers must have released their pool locks, as the callbacks run
// inside this call.
void PostManagerEvent(int index, EVENTID eventId, CMPID cmpId) {
  RTS_HANDLE h = s_managerEvents[index];
  if (h == RTS_INVALID_HANDLE) return;
  EVTPARAM_EventMgr record{eventId, cmpId};
  EVENT_POST_PARAM param{
      EVT_EventCreate + (RTS_UI32)index, CMPID_CmpEventMgr, EVTPARAMID_EventMgr, EVTVERSION_EventMgr, &record, nullptr};
  EventPost(h, &param);
}

// The place of an exception in an IEC callback, as the application's area
// and the offset in it (0 and 0 when no application holds it).
struct CodePlace {
  RTS_UI16 area = 0;
  RTS_UI32 offset = 0;
};
CodePlace PlaceOf(const SYSEXCEPT_FRAME& frame) {
  CodePlace place;
  AppLocateAddress(reinterpret_cast<const void*>(frame.context.Pc), &place.area, &place.offset);
  return place;
}

// IEC code of a callback runs inside an exception frame: an exception ends
// only this callback, which is logged, and the post goes on.
RTS_RESULT CallIecFunction(RTS_VOID_FCTPTR pfFunction, EVENT_POST_PARAM* pParam) {
  EVENT_IEC_CALLBACK_PARAMS block{pParam};
  SYSEXCEPT_FRAME frame;
  // The call returns here both after a normal end and after an exception; SysExceptCatch tells the
  // two apart, and ERR_OK from it means there was an exception to handle.
  SysExceptCallIecFuncWithParams(&frame, pfFunction, &block, sizeof(block));
  if (SysExceptCatch(&frame) != ERR_OK) return ERR_OK;
  const CodePlace place = PlaceOf(frame);
  LogAdd(STD_LOGGER, CMPID_CmpEventMgr, LOG_EXCEPTION, ERR_EXCEPTION, 2,
         "IEC callback function exception caught: cmpId=0x%x, eventId=0x%x, area=%u, offset=%u",
         static_cast<unsigned>(pParam->CmpIdProvider), static_cast<unsigned>(pParam->EventId),
         static_cast<unsigned>(place.area), static_cast<unsigned>(place.offset));
  return ERR_EXCEPTION;
}

RTS_RESULT CallEntry(CallbackEntry* e, EVENT_POST_PARAM* pParam) {
  // Written into the caller's parameter block before each callback, so after a post it holds the
  // value of the last entry called. PostCopy exists for callers whose block must stay unchanged.
  pParam->pUserParameter = e->pUserParameter;
  if (e->pfCallback != nullptr) {
    // A removal may mark the flags meanwhile.
    if (Atomic(e->flags).load() & kEntryIec)
      return CallIecFunction(reinterpret_cast<RTS_VOID_FCTPTR>(e->pfCallback), pParam);
    e->pfCallback(pParam);
  } else if (e->pInterface != nullptr) {
    e->pInterface->pfEventCallback(e->pInterface->hInstance, pParam);
  }
  return ERR_OK;
}

void MarkRemoved(EventObject* ev, CallbackEntry* e) {
  // fetch_or returns the old flags, so only the first request to remove an entry raises the two
  // counters. DeleteEntryBlock lowers them once, which keeps them balanced however often removal
  // is asked for.
  if (!(Atomic(e->flags).fetch_or(kEntryRemoved) & kEntryRemoved)) {
    Atomic(ev->removals).fetch_add(1);
    s_pendingRemovals.fetch_add(1);
  }
}

// Removes the entry now, or marks it when it is running or the list is
// being walked (ERR_CALL_AGAIN). The event's list pool is locked by the caller.
RTS_RESULT RemoveEntry(EventObject* ev, CallbackEntry* e) {
  // A callback that unregisters itself arrives here with inUse at least 1. It gets ERR_CALL_AGAIN,
  // but the mark already keeps later posts from calling it.
  if (Atomic(e->inUse).load() > 0) {
    MarkRemoved(ev, e);
    return ERR_CALL_AGAIN;
  }
  RTS_RESULT result = MemPoolReleaseUsedBlockFromPool(e, ev->hCallbacks);
  if (result == ERR_OK) {
    // The event is passed as the parameter so that DeleteEntryBlock can lower its counts.
    MemPoolDeleteBlock(e, ev);
  } else if (result == ERR_CALL_AGAIN) {
    MarkRemoved(ev, e);
  }
  return result;
}

// Removes the entries whose removal was deferred and that are no longer
// running.
void CollectRemoved(EventObject* ev) {
  // Cheap way out for the usual post, which has nothing to collect and so does not take the list's
  // lock.
  if (Atomic(ev->removals).load() == 0) return;
  const RTS_HANDLE list = ev->hCallbacks;
  {
    MemPoolScope lock(list);
    CallbackEntry* next;
    for (auto* e = FirstUsed<CallbackEntry>(list); e; e = next) {
      // Taken before RemoveEntry, which may unlink the block and give it back to its pool. If
      // another walk is still under way, RemoveEntry answers ERR_CALL_AGAIN and the entry, already
      // marked, waits for a later collection.
      next = NextUsed(list, e);
      if ((Atomic(e->flags).load() & kEntryRemoved) && !IsMarkedDeleted(e) && Atomic(e->inUse).load() == 0)
        RemoveEntry(ev, e);
    }
  }
  MemPoolCleanupUsedBlocks(list, 1, ev);
}

void CallList(EventObject* ev, EVENT_POST_PARAM* pParam) {
  const RTS_HANDLE list = ev->hCallbacks;
  MemPoolBeginIteration(list);
  CallbackEntry* next;
  for (auto* e = FirstUsed<CallbackEntry>(list); e; e = next) {
    // Raised before the marks are read and lowered only after the successor has been fetched. In
    // between RemoveEntry defers, so neither the entry nor its link disappears under this walk,
    // even if the callback unregisters itself.
    Atomic(e->inUse).fetch_add(1);
    if (!IsMarkedDeleted(e) && !(Atomic(e->flags).load() & kEntryRemoved)) CallEntry(e, pParam);
    next = NextUsed(list, e);
    Atomic(e->inUse).fetch_sub(1);
  }
  MemPoolEndIteration(list);
  CollectRemoved(ev);
}

void CollectDeletedEvents() {
  if (s_pendingEventDeletes.load() == 0 || !PoolsExist()) return;
  MemPoolCleanupUsedBlocks(s_hPlaceholders, 1, nullptr);
  MemPoolCleanupUsedBlocks(s_hEvents, 1, nullptr);
}

void PostToPlaceholders(EventObject* posted, EVENT_POST_PARAM* pParam) {
  MemPoolBeginIteration(s_hPlaceholders);
  for (auto* ph = FirstUsed<EventObject>(s_hPlaceholders); ph; ph = NextUsed(s_hPlaceholders, ph)) {
    // A post made directly to a placeholder has already run its list in EventPost; skipping it
    // here keeps its callbacks from being called twice.
    if (ph == posted || IsMarkedDeleted(ph) || !PlaceholderMatches(ph, pParam)) continue;
    if (Atomic(ph->callbacks).load() > 0) CallList(ph, pParam);
  }
  MemPoolEndIteration(s_hPlaceholders);
  // Placeholders deleted by a callback during the walk could not be released then. They are
  // collected now that this iteration has ended.
  CollectDeletedEvents();
}

// Unregisters every callback at once (the event is being deleted).
void RemoveAllCallbacks(EventObject* ev) {
  const RTS_HANDLE list = ev->hCallbacks;
  MemPoolScope lock(list);
  CallbackEntry* next;
  for (auto* e = FirstUsed<CallbackEntry>(list); e; e = next) {
    next = NextUsed(list, e);
    if (MemPoolRemoveUsedBlockFromPool(e, list) == ERR_OK) MemPoolDeleteBlock(e, ev);
  }
}

// Delete hook of both event pools. The callbacks must go before the list pool, because their
// blocks are linked into it although they belong to s_hEntries.
void DeleteEventBlock(void* block, void*) {
  auto* ev = static_cast<EventObject*>(block);
  RemoveLive(ev);
  // Only a deferred delete was counted by EventDelete, and such a block carries the deleted mark.
  // An immediate delete must not lower the counter.
  if (IsMarkedDeleted(ev)) s_pendingEventDeletes.fetch_sub(1);
  if (HeaderOf(ev)->hPool == s_hPlaceholders) s_placeholderCount.fetch_sub(1);
  if (ev->hCallbacks == RTS_INVALID_HANDLE) return;
  RemoveAllCallbacks(ev);
  MemPoolDelete(ev->hCallbacks, CMP_EVENTMGR_COMPONENT_NAME);
  ev->hCallbacks = RTS_INVALID_HANDLE;
}

// Delete hook of the entry pool. An entry made by RegisterIecObject owns its wrapper, which goes
// back to its own pool here; a caller's interface is left alone. Without an event as parameter no
// counts are touched.
void DeleteEntryBlock(void* block, void* parameter) {
  auto* e = static_cast<CallbackEntry*>(block);
  if ((e->flags & kEntryIecObject) && e->pInterface != nullptr)
    MemPoolPutBlock(static_cast<IecCallbackObject*>(e->pInterface->hInstance));
  auto* ev = static_cast<EventObject*>(parameter);
  if (ev == nullptr) return;
  Atomic(ev->callbacks).fetch_sub(1);
  if (e->flags & kEntryRemoved) {
    Atomic(ev->removals).fetch_sub(1);
    s_pendingRemovals.fetch_sub(1);
  }
}

// A function takes precedence; interfaces are compared only when no function is given. Both
// comparisons are by address, so the given interface is not read through.
bool SameCallback(const CallbackEntry* e, PF_EVENT_CALLBACK_FUNCTION pfCallback, ICmpEventCallback* pICallback) {
  return pfCallback != nullptr ? e->pfCallback == pfCallback : e->pInterface == pICallback;
}

// The application whose areas hold an IEC callback (none in a runtime
// without the application manager).
RTS_HANDLE ApplicationOfCode(const void* pCode) {
  RTS_UI16 area = 0;
  return AppLocateAddress(pCode, &area, nullptr);
}

RTS_RESULT RegisterEntry(RTS_HANDLE hEvent, PF_EVENT_CALLBACK_FUNCTION pfCallback, ICmpEventCallback* pICallback,
                         RTS_UI32 bIec, void* pUserParameter, RTS_UI32 extraFlags) {
  if (pfCallback == nullptr && pICallback == nullptr) return ERR_PARAMETER;
  // Stays in scope to the end, so the event's pool remains locked and the event cannot be deleted
  // while an entry is being added.
  EventRef ref(hEvent);
  EventObject* ev = ref.get();
  if (ev == nullptr) return ERR_PARAMETER;
  if (bIec && (ev->flags & EVENT_FLAG_NO_IEC)) return ERR_UNAVAILABLE;
  const RTS_HANDLE list = ev->hCallbacks;
  // The list gets its lock with the first registration.
  if (!PoolHasLock(list)) MemPoolCreateSyncObject(list);
  MemPoolScope lock(list);
  for (auto* e = FirstUsed<CallbackEntry>(list); e; e = NextUsed(list, e)) {
    // An entry awaiting removal does not count as a duplicate, so a callback may unregister and
    // register itself again while it is running.
    if (IsMarkedDeleted(e) || (Atomic(e->flags).load() & kEntryRemoved)) continue;
    if (SameCallback(e, pfCallback, pICallback) && e->pUserParameter == pUserParameter) return ERR_DUPLICATE;
  }
  // Checked under the list's lock, so two registrations cannot both take the last place. With a
  // limit of 2 and two linked entries the third attempt gets ERR_OUT_OF_LIMITS.
  if (Atomic(ev->callbacks).load() == ev->maxCallbacks) return ERR_OUT_OF_LIMITS;
  auto* e = static_cast<CallbackEntry*>(MemPoolGetBlock2(s_hEntries, 1, CMP_EVENTMGR_COMPONENT_NAME, nullptr));
  if (e == nullptr) return ERR_NO_MEMORY;
  e->pInterface = pICallback;
  e->pfCallback = pfCallback;
  e->pUserParameter = pUserParameter;
  // Must be set before the entry is linked below, because a post may walk the list without its
  // lock and picks the way of calling from these flags.
  e->flags = (bIec ? kEntryIec : 0u) | extraFlags;
  if (bIec) e->hApplication = ApplicationOfCode(pfCallback ? reinterpret_cast<const void*>(pfCallback) : pICallback);
  MemPoolAddUsedBlockToPool(e, list);
  Atomic(ev->callbacks).fetch_add(1);
  return ERR_OK;
}

RTS_RESULT UnregisterEntry(RTS_HANDLE hEvent, PF_EVENT_CALLBACK_FUNCTION pfCallback, ICmpEventCallback* pICallback,
                           void* pUserParameter) {
  if (pfCallback == nullptr && pICallback == nullptr) return ERR_PARAMETER;
  EventRef ref(hEvent);
  EventObject* ev = ref.get();
  if (ev == nullptr) return ERR_PARAMETER;
  MemPoolScope lock(ev->hCallbacks);
  for (auto* e = FirstUsed<CallbackEntry>(ev->hCallbacks); e; e = NextUsed(ev->hCallbacks, e)) {
    if (IsMarkedDeleted(e) || (Atomic(e->flags).load() & kEntryRemoved)) continue;
    if (!SameCallback(e, pfCallback, pICallback)) continue;
    // A null user parameter matches any registration of the function. As the walk starts with the
    // newest entry and stops at the first match, one call removes one registration: with the
    // function registered for A and then for B, null removes B.
    if (pfCallback != nullptr && pUserParameter != nullptr && e->pUserParameter != pUserParameter) continue;
    return RemoveEntry(ev, e);
  }
  return ERR_NO_OBJECT;
}

// Removes from the event every IEC callback of the application.
void RemoveIecCallbacksOf(EventObject* ev, RTS_HANDLE hApplication) {
  MemPoolScope lock(ev->hCallbacks);
  CallbackEntry* next;
  for (auto* e = FirstUsed<CallbackEntry>(ev->hCallbacks); e; e = next) {
    // Fetched first, because RemoveEntry may take the current block out of the list.
    next = NextUsed(ev->hCallbacks, e);
    if ((e->flags & kEntryIec) && e->hApplication == hApplication && !IsMarkedDeleted(e)) RemoveEntry(ev, e);
  }
}

void ForEachEvent(void (*pfVisit)(EventObject*, void*), void* context) {
  for (RTS_HANDLE pool : {s_hEvents, s_hPlaceholders}) {
    // The visitor runs with the event pool locked and takes the list's lock inside it, the same
    // order as in RegisterEntry. Turning the order round in a visitor could deadlock.
    MemPoolScope lock(pool);
    for (auto* ev = FirstUsed<EventObject>(pool); ev; ev = NextUsed(pool, ev))
      if (!IsMarkedDeleted(ev)) pfVisit(ev, context);
  }
}

void OnApplicationEvent(EVENT_POST_PARAM* pParam) {
  // The parameter is read as a pointer to the application's handle, so a post with version 0 or
  // without a parameter is ignored.
  if (pParam->EventId != kEvtAppDeleted || pParam->usVersion == 0 || pParam->pParameter == nullptr) return;
  RTS_HANDLE app = *static_cast<RTS_HANDLE*>(pParam->pParameter);
  if (app == nullptr) return;
  ForEachEvent([](EventObject* ev, void* context) { RemoveIecCallbacksOf(ev, context); }, app);
}

void CollectAllRemoved() {
  if (!PoolsExist()) return;
  if (s_pendingRemovals.load() != 0) ForEachEvent([](EventObject* ev, void*) { CollectRemoved(ev); }, nullptr);
  CollectDeletedEvents();
}

RTS_RESULT DeleteEverything() {
  for (RTS_HANDLE& h : s_managerEvents) {
    RTS_HANDLE own = h;
    // Cleared before EventDelete, so that no manager event is posted while it is being deleted.
    // Deleting the first one still posts the delete event at index 1; deleting that one posts
    // nothing, as its slot is already invalid.
    h = RTS_INVALID_HANDLE;
    if (own != RTS_INVALID_HANDLE) EventDelete(own);
  }
  if (!PoolsExist()) return ERR_OK;
  for (RTS_HANDLE pool : {s_hEvents, s_hPlaceholders}) {
    MemPoolScope lock(pool);
    void* next;
    for (void* ev = MemPoolGetFirstUsedBlock(pool, nullptr); ev; ev = next) {
      next = MemPoolGetNextUsedBlock(pool, ev, nullptr);
      RemoveLive(static_cast<EventObject*>(ev));
      // Deleting an event returns its entries to s_hEntries and their wrappers to s_hIecObjects,
      // so both pools must still exist during this loop.
      if (MemPoolRemoveUsedBlock(ev) == ERR_OK) MemPoolDeleteBlock(ev, nullptr);
    }
  }
  SysSemScope guard(&s_poolSetup);
  // Sends the next EnsurePools through the slow path, which finds no pools and builds them anew on
  // the same static memory.
  s_poolsLocked.store(false);
  // Ordered by ownership: events hold entries, and entries hold wrappers. The pool that takes back
  // the wrappers therefore goes last.
  for (RTS_HANDLE* pool : {&s_hEvents, &s_hPlaceholders, &s_hEntries, &s_hIecObjects}) {
    MemPoolDelete(*pool, CMP_EVENTMGR_COMPONENT_NAME);
    *pool = RTS_INVALID_HANDLE;
  }
  s_liveEvents.Clear();
  s_livePlaceholders.Clear();
  s_placeholderCount.store(0);
  s_pendingEventDeletes.store(0);
  s_pendingRemovals.store(0);
  return ERR_OK;
}

// The interface of the callback objects around IEC callbacks.
RTS_UI32 IecObjectAddRef(CMP_INSTANCE_BASE* pBase) { return ++pBase->iRefCount; }
// Stops at zero and frees nothing. The wrapper's lifetime follows its callback entry, and
// DeleteEntryBlock puts the block back.
RTS_UI32 IecObjectRelease(CMP_INSTANCE_BASE* pBase) {
  if (pBase->iRefCount > 0) pBase->iRefCount--;
  return pBase->iRefCount;
}
// Casting the base to the whole object works because base is its first member. Interface id 0
// yields the base itself, any other unknown id null; a reference is counted only on success.
void* IecObjectQueryInterface(CMP_INSTANCE_BASE* pBase, ITFID itfId, RTS_RESULT* pResult) {
  auto* obj = reinterpret_cast<IecCallbackObject*>(pBase);
  void* itf = itfId == ITFID_ICmpEventCallback ? &obj->itf : itfId == 0 ? static_cast<void*>(pBase) : nullptr;
  if (itf != nullptr) pBase->iRefCount++;
  return CMUtlAnswer(pResult, itf ? ERR_OK : ERR_FAILED, itf);
}
// The callback method of the IEC object, inside an exception frame.
void IecObjectCallback(RTS_HANDLE hInstance, EVENT_POST_PARAM* pParam) {
  auto* obj = static_cast<IecCallbackObject*>(hInstance);
  // The IEC object begins with a pointer to its method table. Entry 0 is the callback method, and
  // it gets the object itself as the first value of its parameter block.
  RTS_VOID_FCTPTR* methods = *static_cast<RTS_VOID_FCTPTR**>(obj->pIecCallback);
  EVENT_IEC_METHOD_PARAMS block{obj->pIecCallback, pParam};
  SYSEXCEPT_FRAME frame;
  SysExceptCallIecFuncWithParams(&frame, methods[0], &block, sizeof(block));
  if (SysExceptCatch(&frame) != ERR_OK) return;
  const CodePlace place = PlaceOf(frame);
  LogAdd(STD_LOGGER, CMPID_CmpEventMgr, LOG_EXCEPTION, ERR_EXCEPTION, 2,
         "IEC callback exception caught: cmpId=0x%x, eventId=0x%x, area=%u, offset=%u",
         static_cast<unsigned>(pParam->CmpIdProvider), static_cast<unsigned>(pParam->EventId),
         static_cast<unsigned>(place.area), static_cast<unsigned>(place.offset));
}

RTS_HANDLE RegisterIecObject(RTS_HANDLE hEvent, void* pIecCallback, void* pUserParameter, RTS_RESULT* pResult) {
  if (pIecCallback == nullptr || !EnsurePools()) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  auto* obj = static_cast<IecCallbackObject*>(MemPoolGetBlock2(s_hIecObjects, 1, CMP_EVENTMGR_COMPONENT_NAME, nullptr));
  if (obj == nullptr) return CMUtlAnswer(pResult, ERR_NO_MEMORY, RTS_INVALID_HANDLE);
  obj->base = {1, 1, obj, IecObjectAddRef, IecObjectRelease, IecObjectQueryInterface};
  obj->itf = {obj, IecObjectCallback};
  obj->pIecCallback = pIecCallback;
  auto* itf = static_cast<ICmpEventCallback*>(obj->base.QueryInterface(&obj->base, ITFID_ICmpEventCallback, nullptr));
  RTS_RESULT result = RegisterEntry(hEvent, nullptr, itf, 1, pUserParameter, kEntryIecObject);
  // No entry took over the wrapper, so it must be put back here. After a success it belongs to the
  // entry.
  if (result != ERR_OK) {
    MemPoolPutBlock(obj);
    return CMUtlAnswer(pResult, result, RTS_INVALID_HANDLE);
  }
  // The handle given to IEC code is the address of the wrapper's interface.
  // eventunregistercallback needs exactly this value, because the entry is found by it and not by
  // the IEC object.
  return CMUtlAnswer(pResult, ERR_OK, static_cast<RTS_HANDLE>(itf));
}

// Posts a copy, so that the user parameters CallEntry writes do not show up in the caller's block.
// pParameter is copied as a pointer, so callbacks still work on the caller's data.
RTS_RESULT PostCopy(RTS_HANDLE hEvent, const EVENT_POST_PARAM* pSource) {
  if (pSource == nullptr) return ERR_PARAMETER;
  EVENT_POST_PARAM param{pSource->EventId,   pSource->CmpIdProvider, pSource->usParamId,
                         pSource->usVersion, pSource->pParameter,    nullptr};
  return EventPost(hEvent, &param);
}

// A miss gives nullptr and not RTS_INVALID_HANDLE, which is why the callers test it as a truth
// value. The lock is released on return, before any post.
RTS_HANDLE FindCreated(EVENTID eventId, CMPID cmpId) {
  if (!PoolsExist()) return nullptr;
  MemPoolScope lock(s_hEvents);
  return Find(s_hEvents, eventId, cmpId);
}

}  // namespace

// ---------------------------------------------------------------------------

RTS_HANDLE EventCreate(EVENTID eventId, CMPID cmpIdProvider, RTS_RESULT* pResult) {
  return EventCreate3(eventId, cmpIdProvider, nullptr, pResult);
}

RTS_HANDLE EventCreate2(EVENTID eventId, CMPID cmpIdProvider, RTS_UI32 ulMaxCallbacks, RTS_RESULT* pResult) {
  EVENT_CREATE_OPTIONS options{ulMaxCallbacks, 0};
  return EventCreate3(eventId, cmpIdProvider, &options, pResult);
}

RTS_HANDLE EventCreate3(EVENTID eventId, CMPID cmpIdProvider, const EVENT_CREATE_OPTIONS* pOptions,
                        RTS_RESULT* pResult) {
  if (!EnsurePools()) return CMUtlAnswer(pResult, ERR_NO_MEMORY, RTS_INVALID_HANDLE);
  EventObject* ev;
  {
    MemPoolScope lock(s_hEvents);
    // Looking up and creating happen under one lock, so two tasks creating the same id and
    // provider cannot both succeed; the second gets ERR_DUPLICATE.
    if (Find(s_hEvents, eventId, cmpIdProvider)) return CMUtlAnswer(pResult, ERR_DUPLICATE, RTS_INVALID_HANDLE);
    ev = NewEvent(s_hEvents, eventId, cmpIdProvider, pOptions ? pOptions->ulMaxCallbacks : EVT_NO_CALLBACK_LIMIT,
                  pOptions ? pOptions->ulFlags : 0u);
  }
  if (ev == nullptr) return CMUtlAnswer(pResult, ERR_NO_MEMORY, RTS_INVALID_HANDLE);
  // Posted after the scope has released the pool lock and with the event already in the list, so a
  // callback can open the new event at once.
  PostManagerEvent(0, eventId, cmpIdProvider);
  return CMUtlAnswer(pResult, ERR_OK, static_cast<RTS_HANDLE>(ev));
}

RTS_RESULT EventDelete(RTS_HANDLE hEvent) {
  EVENTID eventId = 0;
  CMPID cmpId = 0;
  {
    EventRef ref(hEvent);
    if (ref.get() == nullptr) {
      LogAdd(STD_LOGGER, CMPID_CmpEventMgr, LOG_ERROR, ERR_FAILED, 1,
             "EventDelete() is called with an invalid event handle or invalid event pool");
      return ERR_PARAMETER;
    }
    eventId = ref.get()->eventId;
    cmpId = ref.get()->cmpId;
  }
  // Posted while the event still exists and without a lock held, so callbacks may still use it.
  // The id and provider were copied for this, and the handle has to be validated again afterwards.
  PostManagerEvent(1, eventId, cmpId);
  EventRef ref(hEvent);
  if (ref.get() == nullptr) return ERR_OK;  // a callback of the delete post deleted it already
  // Takes the event out of the table at once, also when its release is deferred. From here on
  // EventRef depends on the used list and the deleted mark, and treats it as gone.
  RemoveLive(ref.get());
  RTS_RESULT result = MemPoolReleaseUsedBlock(hEvent);
  if (result == ERR_OK) {
    MemPoolDeleteBlock(hEvent, nullptr);
  } else if (result == ERR_CALL_AGAIN) {
    s_pendingEventDeletes.fetch_add(1);
  }
  return result;
}

RTS_HANDLE EventOpen(EVENTID eventId, CMPID cmpIdProvider, RTS_RESULT* pResult) {
  return EventOpen2(eventId, cmpIdProvider, pResult, 0);
}

RTS_HANDLE EventOpen2(EVENTID eventId, CMPID cmpIdProvider, RTS_RESULT* pResult, RTS_UI32 bIec) {
  if (!EnsurePools()) return CMUtlAnswer(pResult, ERR_NO_MEMORY, RTS_INVALID_HANDLE);
  // Posted before the look-up, so a callback that creates the event on demand lets this very call
  // find it.
  PostManagerEvent(2, eventId, cmpIdProvider);
  {
    MemPoolScope lock(s_hEvents);
    // A created event wins over a placeholder of the same id and provider.
    if (EventObject* ev = Find(s_hEvents, eventId, cmpIdProvider)) {
      if (bIec && (ev->flags & EVENT_FLAG_NO_IEC)) return CMUtlAnswer(pResult, ERR_UNAVAILABLE, RTS_INVALID_HANDLE);
      return CMUtlAnswer(pResult, ERR_OK, static_cast<RTS_HANDLE>(ev));
    }
  }
  MemPoolScope lock(s_hPlaceholders);
  if (EventObject* ph = Find(s_hPlaceholders, eventId, cmpIdProvider))
    return CMUtlAnswer(pResult, ERR_OK, static_cast<RTS_HANDLE>(ph));
  // Only a pattern gets a placeholder. Opening an exact id that nobody has created fails with
  // ERR_NO_OBJECT, and opening the same pattern again returns the existing placeholder.
  const bool pattern = IsAnyProvider(cmpIdProvider) || EVTCLASS(eventId) == 0xFFFF || EVTNUMBER(eventId) == 0xFFFF;
  if (!pattern) return CMUtlAnswer(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
  EventObject* ph = NewEvent(s_hPlaceholders, eventId, cmpIdProvider, EVT_NO_CALLBACK_LIMIT, 0);
  if (ph == nullptr) return CMUtlAnswer(pResult, ERR_NO_MEMORY, RTS_INVALID_HANDLE);
  s_placeholderCount.fetch_add(1);
  return CMUtlAnswer(pResult, ERR_OK, static_cast<RTS_HANDLE>(ph));
}

// Only announces the closing: no count of opens is kept, callbacks stay registered, and a
// placeholder remains until EventDelete.
RTS_RESULT EventClose(RTS_HANDLE hEvent) {
  EVENTID eventId;
  CMPID cmpId;
  {
    EventRef ref(hEvent);
    if (ref.get() == nullptr) return ERR_PARAMETER;
    eventId = ref.get()->eventId;
    cmpId = ref.get()->cmpId;
  }
  PostManagerEvent(3, eventId, cmpId);
  return ERR_OK;
}

RTS_RESULT EventRegisterCallbackFunction(RTS_HANDLE hEvent, PF_EVENT_CALLBACK_FUNCTION pfCallback, RTS_UI32 bIec) {
  return RegisterEntry(hEvent, pfCallback, nullptr, bIec, nullptr, 0);
}

RTS_RESULT EventRegisterCallbackFunction2(RTS_HANDLE hEvent, PF_EVENT_CALLBACK_FUNCTION pfCallback, RTS_UI32 bIec,
                                          void* pUserParameter) {
  return RegisterEntry(hEvent, pfCallback, nullptr, bIec, pUserParameter, 0);
}

RTS_RESULT EventRegisterCallback(RTS_HANDLE hEvent, ICmpEventCallback* pICallback, RTS_UI32 bIec,
                                 void* pUserParameter) {
  if (pICallback == nullptr || pICallback->pfEventCallback == nullptr) return ERR_PARAMETER;
  return RegisterEntry(hEvent, nullptr, pICallback, bIec, pUserParameter, 0);
}

RTS_RESULT EventUnregisterCallbackFunction(RTS_HANDLE hEvent, PF_EVENT_CALLBACK_FUNCTION pfCallback) {
  return EventUnregisterCallbackFunction2(hEvent, pfCallback, nullptr);
}

RTS_RESULT EventUnregisterCallbackFunction2(RTS_HANDLE hEvent, PF_EVENT_CALLBACK_FUNCTION pfCallback,
                                            void* pUserParameter) {
  if (pfCallback == nullptr) return ERR_PARAMETER;
  return UnregisterEntry(hEvent, pfCallback, nullptr, pUserParameter);
}

RTS_RESULT EventUnregisterCallback(RTS_HANDLE hEvent, ICmpEventCallback* pICallback) {
  if (pICallback == nullptr) return ERR_PARAMETER;
  return UnregisterEntry(hEvent, nullptr, pICallback, nullptr);
}

RTS_UI32 EventRegisteredCallbacks(RTS_HANDLE hEvent, RTS_RESULT* pResult) {
  return EventRegisteredCallbacks2(hEvent, 1, pResult);
}

RTS_UI32 EventRegisteredCallbacks2(RTS_HANDLE hEvent, RTS_UI32 bCheck, RTS_RESULT* pResult) {
  // Without the check the count is read directly through the handle, so the caller must know that
  // the event still exists. It avoids the pool lock and the look-up.
  if (!bCheck) {
    if (!IsHandleValue(hEvent)) return CMUtlAnswer(pResult, ERR_PARAMETER, 0u);
    return CMUtlAnswer(pResult, ERR_OK, Atomic(static_cast<EventObject*>(hEvent)->callbacks).load());
  }
  EventRef ref(hEvent);
  if (ref.get() == nullptr) return CMUtlAnswer(pResult, ERR_PARAMETER, 0u);
  return CMUtlAnswer(pResult, ERR_OK, Atomic(ref.get()->callbacks).load());
}

// Runs the event's own callbacks first, then those of matching placeholders, all in the caller's
// task and before it returns. The handle is read directly, so it must be that of an existing
// event. ERR_OK also covers a post that nobody listened to or in which an IEC callback raised an
// exception.
RTS_RESULT EventPost(RTS_HANDLE hEvent, EVENT_POST_PARAM* pEventParam) {
  if (!IsHandleValue(hEvent) || pEventParam == nullptr) return ERR_PARAMETER;
  auto* ev = static_cast<EventObject*>(hEvent);
  if (ev->hCallbacks == nullptr || ev->hCallbacks == RTS_INVALID_HANDLE) return ERR_PARAMETER;
  if (Atomic(ev->callbacks).load(std::memory_order_acquire) > 0) CallList(ev, pEventParam);
  if (s_placeholderCount.load(std::memory_order_acquire) > 0) PostToPlaceholders(ev, pEventParam);
  return ERR_OK;
}

RTS_RESULT EventPostArgs(RTS_HANDLE hEvent, RTS_UI16 usParamId, RTS_UI16 usVersion, void* pParameter) {
  EVENT_POST_PARAM param{0, 0, usParamId, usVersion, pParameter, nullptr};
  {
    // The scope ends before the post, because callbacks must not run with the event's pool locked.
    EventRef ref(hEvent);
    if (ref.get() == nullptr) return ERR_PARAMETER;
    param.EventId = ref.get()->eventId;
    param.CmpIdProvider = ref.get()->cmpId;
  }
  return EventPost(hEvent, &param);
}

// Looks among created events only. If none has this id and provider, the result is ERR_NO_OBJECT,
// and matching placeholders are not called either.
RTS_RESULT EventPostByEvent(EVENTID eventId, CMPID cmpIdProvider, EVENT_POST_PARAM* pEventParam) {
  RTS_HANDLE ev = FindCreated(eventId, cmpIdProvider);
  return ev ? EventPost(ev, pEventParam) : ERR_NO_OBJECT;
}

// ---------------------------------------------------------------------------
// Exports for IEC code

void eventcreate(eventcreate_struct* p) { p->EventCreate = EventCreate(p->EventId, p->CmpIdProvider, p->pResult); }
// As in the other exports, arguments and result share one structure: the IEC caller fills in the
// inputs and finds the result in the member named after the function.
void eventcreate2(eventcreate2_struct* p) {
  p->EventCreate2 = EventCreate2(p->EventId, p->CmpIdProvider, p->ulMaxCallbacks, p->pResult);
}
void eventdelete(eventdelete_struct* p) { p->EventDelete = EventDelete(p->hEvent); }
// Passes 1 for bIec, so an event created with EVENT_FLAG_NO_IEC is refused with ERR_UNAVAILABLE
// already on opening.
void eventopen(eventopen_struct* p) { p->EventOpen = EventOpen2(p->EventId, p->CmpIdProvider, p->pResult, 1); }
void eventclose(eventclose_struct* p) { p->EventClose = EventClose(p->hEvent); }
void eventgetevent(eventgetevent_struct* p) { p->EventGetEvent = EVTNUMBER(p->EventId); }
void eventgetclass(eventgetclass_struct* p) { p->EventGetClass = EVTCLASS(p->EventId); }
void eventregistercallback(eventregistercallback_struct* p) {
  p->EventRegisterCallback = RegisterIecObject(p->hEvent, p->pIecCallback, nullptr, p->pResult);
}
void eventregistercallback2(eventregistercallback2_struct* p) {
  p->EventRegisterCallback2 = RegisterIecObject(p->hEvent, p->pIecCallback, p->pUserParameter, p->pResult);
}
void eventunregistercallback(eventunregistercallback_struct* p) {
  p->EventUnregisterCallback = EventUnregisterCallback(p->hEvent, static_cast<ICmpEventCallback*>(p->hCallback));
}
void eventregistercallbackfunction(eventregistercallbackfunction_struct* p) {
  p->EventRegisterCallbackFunction = EventRegisterCallbackFunction(p->hEvent, p->pfCallbackFunction, 1);
}
void eventregistercallbackfunction2(eventregistercallbackfunction2_struct* p) {
  p->EventRegisterCallbackFunction2 =
      EventRegisterCallbackFunction2(p->hEvent, p->pfCallbackFunction, 1, p->pUserParameter);
}
void eventunregistercallbackfunction(eventunregistercallbackfunction_struct* p) {
  p->EventUnregisterCallbackFunction = EventUnregisterCallbackFunction(p->hEvent, p->pfCallbackFunction);
}
void eventunregistercallbackfunction2(eventunregistercallbackfunction2_struct* p) {
  p->EventUnregisterCallbackFunction2 =
      EventUnregisterCallbackFunction2(p->hEvent, p->pfCallbackFunction, p->pUserParameter);
}
void eventregisteredcallbacks(eventregisteredcallbacks_struct* p) {
  p->EventRegisteredCallbacks = EventRegisteredCallbacks(p->hEvent, p->pResult);
}
// Posts a copy, so the caller's block comes back unchanged; eventpost2 passes the block itself,
// and callbacks can write to it.
void eventpost(eventpost_struct* p) { p->EventPost = PostCopy(p->hEvent, p->pEventParam); }
void eventpost2(eventpost2_struct* p) { p->EventPost2 = EventPost(p->hEvent, p->pEventParam); }
void eventpostbyevent(eventpostbyevent_struct* p) {
  RTS_HANDLE ev = FindCreated(p->EventId, p->CmpIdProvider);
  p->EventPostByEvent = ev ? PostCopy(ev, p->pEventParam) : ERR_NO_OBJECT;
}
void eventpostbyevent2(eventpostbyevent2_struct* p) {
  p->EventPostByEvent2 = EventPostByEvent(p->EventId, p->CmpIdProvider, p->pEventParam);
}

// ---------------------------------------------------------------------------
// Stage work (the hook is in CmpEventMgrComponent.cpp)

RTS_RESULT EventMgrInit() {
  if (!EnsurePools()) return ERR_NO_MEMORY;
  RTS_RESULT kept = ERR_OK;
  for (int i = 0; i < kManagerEvents; i++) {
    RTS_RESULT r;
    s_managerEvents[i] = EventCreate(EVT_EventCreate + (RTS_UI32)i, CMPID_CmpEventMgr, &r);
    // The first failure is kept and the loop goes on, so the remaining events are still created.
    if (kept == ERR_OK) kept = r;
  }
  return kept;
}

RTS_RESULT EventMgrInit3() {
  for (int i = 0; i < 2; i++) {
    RTS_RESULT r;
    RTS_HANDLE h = EventOpen(i == 0 ? kEvtAppPrepareDelete : kEvtAppDeleted, kCmpIdApp, &r);
    // In a runtime without these events the open fails. That is no error, and the slot stays
    // invalid so that EventMgrExit3 skips it.
    if (h == RTS_INVALID_HANDLE) continue;
    if (EventRegisterCallbackFunction(h, OnApplicationEvent, 0) == ERR_OK) s_appEvents[i] = h;
    else EventClose(h);
  }
  return ERR_OK;
}

RTS_RESULT EventMgrCommCycle() {
  // Gives the callbacks zero-filled data to read instead of a null pointer, as this event concerns
  // no particular event or provider.
  RTS_UI8 zeros[8] = {};
  RTS_HANDLE h = s_managerEvents[EVT_EventCommCycle - EVT_EventCreate];
  if (h != RTS_INVALID_HANDLE) EventPostArgs(h, EVTPARAMID_EventMgr, EVTVERSION_EventMgr, zeros);
  // Picks up what could not be removed after a walk, for example because a callback was still
  // running in another task.
  CollectAllRemoved();
  return ERR_OK;
}

// Has to run before EventMgrExit, since it unregisters through events and lists that EventMgrExit
// takes down.
RTS_RESULT EventMgrExit3() {
  CollectAllRemoved();
  for (RTS_HANDLE& h : s_appEvents) {
    if (h == RTS_INVALID_HANDLE) continue;
    EventUnregisterCallbackFunction(h, OnApplicationEvent);
    EventClose(h);
    h = RTS_INVALID_HANDLE;
  }
  return ERR_OK;
}

RTS_RESULT EventMgrExit() { return DeleteEverything(); }
