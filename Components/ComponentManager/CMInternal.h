// State and helpers shared by the component manager's own sources (and its
// tests); not for other components.
#pragma once

#include <stddef.h>

#include "CM.h"
#include "CMUtils.h"
#include "SysMem.h"
#include "SysSem.h"

#define CM_HEAP_NAME "CM"

// Fixed-block list: records on a static area, extended from the heap
// ("CM") in segments of GrowBy records when no block is free, linked in list
// order. The lock exists only between stage 2 and shutdown; before and after,
// the list is used without lock. The hook walk follows the links without
// taking the lock.
template <typename T, size_t StaticCount, size_t GrowBy>
class CMBlockList {
 public:
  struct Node {
    T value;  // first: a record's address is its node's address
    Node* next;
    Node* prev;
    Node* nextFree;
    bool used;
  };

  bool exists() const { return exists_; }

  void create() {
    head_ = tail_ = nullptr;
    free_ = nullptr;
    for (size_t i = StaticCount; i-- > 0;) putFree(&static_[i]);
    exists_ = true;
  }

  T* take(RTS_RESULT* pResult) {
    if (free_ == nullptr && !grow()) {
      CMUtlSetResult(pResult, ERR_NO_MEMORY);
      return nullptr;
    }
    Node* node = free_;
    free_ = node->nextFree;
    *node = Node{};
    node->used = true;
    CMUtlSetResult(pResult, ERR_OK);
    return &node->value;
  }
  void put(T* value) { putFree(nodeOf(value)); }

  void append(T* value) {
    Node* node = nodeOf(value);
    node->next = nullptr;
    node->prev = tail_;
    (tail_ ? tail_->next : head_) = node;
    tail_ = node;
  }
  void prepend(T* value) {
    Node* node = nodeOf(value);
    node->prev = nullptr;
    node->next = head_;
    (head_ ? head_->prev : tail_) = node;
    head_ = node;
  }
  void unlink(T* value) {
    Node* node = nodeOf(value);
    (node->prev ? node->prev->next : head_) = node->next;
    (node->next ? node->next->prev : tail_) = node->prev;
    node->next = node->prev = nullptr;
  }
  // True when the record is linked into this list (handles are validated).
  bool contains(const void* value) const {
    for (Node* n = head_; n; n = n->next)
      if (&n->value == value) return true;
    return false;
  }

  T* first() const { return head_ ? &head_->value : nullptr; }
  T* last() const { return tail_ ? &tail_->value : nullptr; }
  static T* next(T* value) {
    Node* n = nodeOf(value)->next;
    return n ? &n->value : nullptr;
  }
  static T* prev(T* value) {
    Node* n = nodeOf(value)->prev;
    return n ? &n->value : nullptr;
  }

  void createLock() {
    if (lock_ == RTS_INVALID_HANDLE) {
      RTS_RESULT result;
      RTS_HANDLE h = SysSemCreate(&result);
      if (result == ERR_OK) lock_ = h;
    }
  }
  void deleteLock() {
    if (lock_ != RTS_INVALID_HANDLE) SysSemDelete(lock_);
    lock_ = RTS_INVALID_HANDLE;
  }
  // Holds the list's lock for a scope (a list without a lock is not locked).
  class Guard : public SysSemScope {
   public:
    explicit Guard(CMBlockList& list) : SysSemScope(list.lock_) {}
  };

  // Frees the heap segments; with onlyUnused, only those of which no record is
  // in use (a record still listed must stay valid).
  void freeHeap(bool onlyUnused) {
    Segment** link = &segments_;
    while (*link) {
      Segment* seg = *link;
      bool inUse = false;
      for (Node& n : seg->nodes) inUse = inUse || n.used;
      if (onlyUnused && inUse) {
        link = &seg->next;
        continue;
      }
      // Drop the segment's nodes from the free list before freeing it.
      Node** f = &free_;
      while (*f) {
        if (*f >= seg->nodes && *f < seg->nodes + GrowBy) *f = (*f)->nextFree;
        else f = &(*f)->nextFree;
      }
      *link = seg->next;
      SysMemFreeData(CM_HEAP_NAME, seg);
    }
  }
  void destroy() {
    freeHeap(false);
    deleteLock();
    head_ = tail_ = free_ = nullptr;
    exists_ = false;
  }

 private:
  struct Segment {
    Segment* next;
    Node nodes[GrowBy];
  };
  static Node* nodeOf(T* value) { return reinterpret_cast<Node*>(value); }
  void putFree(Node* node) {
    node->used = false;
    node->nextFree = free_;
    free_ = node;
  }
  bool grow() {
    RTS_RESULT result = ERR_FAILED;
    auto* seg = static_cast<Segment*>(SysMemAllocData(CM_HEAP_NAME, sizeof(Segment), &result));
    if (seg == nullptr || result != ERR_OK) return false;
    seg->next = segments_;
    segments_ = seg;
    for (size_t i = GrowBy; i-- > 0;) putFree(&seg->nodes[i]);
    return true;
  }

  Node static_[StaticCount];
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  Node* free_ = nullptr;
  Segment* segments_ = nullptr;
  RTS_HANDLE lock_ = RTS_INVALID_HANDLE;
  bool exists_ = false;
};

// Capacities of the static areas: 45 components, 5 classes, 5 instances.
using CMComponentList = CMBlockList<CMP_LIST_ENTRY, 45, 1>;
using CMClassList = CMBlockList<CMP_CLASS_ENTRY, 5, 10>;
using CMInstanceList = CMBlockList<CMP_INSTANCE_ENTRY, 5, 1>;

#define CM_EVENT_COUNT 8

// The ids CMNextIecCmpId gives components written in IEC.
#define CM_IEC_CMPID_FIRST 0x8000u
#define CM_IEC_CMPID_LAST 0x8FFFu

struct CMState {
  CMComponentList components;
  CMClassList classes;
  CMInstanceList instances;

  RTS_UI32 currentHook = 0;
  RTS_UI32 lastCompletedHook = 0;
  RTS_UI32 deferWord = 0;
  bool stage2Pending = false;
  bool stage2Done = false;
  bool ready = false;
  bool safeMode = false;
  RTS_UI32 initErrors = 0;
  RTS_UI32 options = 0;
  PF_CM_HOOK_OBSERVER observer = nullptr;
  void* observerContext = nullptr;
  RTS_UI32 shutdownRequested = 0;

  // Communication cycle.
  RTS_UI32 commCycleTimestamp = 0;
  bool inCommCycle = false;
  bool inCommCycleHook = false;

  // Settings of the component manager.
  RTS_I32 disablingOperations = 1;
  RTS_I32 overloadableFunctions = 0;
  RTS_I32 minimalCommCycleHookInterval = 250;
  RTS_I32 commCycleInterval = 10;

  RTS_HANDLE events[CM_EVENT_COUNT] = {};
  RTS_UI32 nextIecCmpId = CM_IEC_CMPID_FIRST;
};

extern CMState g_cm;

// Time and sleep of the component manager; tests replace them to run the
// exit time-outs without waiting.
extern RTS_UI32 (*g_pfCMGetMs)(void);
extern RTS_RESULT (*g_pfCMSleepMs)(RTS_UI32 ulMilliseconds);

// Internal operations of the component model (CM.cpp) used by the start-up.
CMP_LIST_ENTRY* CMAddComponentRecord(const CMP_LIST_ENTRY* pTemplate, RTS_RESULT* pResult);
RTS_RESULT CMRemoveComponentRecord(CMP_LIST_ENTRY* pCmp);
bool CMIsComponentPresent(const char* pszName);
void CMResetState(void);
void CMAddEssentialComponents(const CMP_STATIC_ENTRY* pStaticComponents);
void CMAddStaticComponents(const CMP_STATIC_ENTRY* pStaticComponents, bool bSystemPass);
RTS_RESULT CMAddConfiguredComponents(void);
RTS_RESULT CMInitPass(bool bLog);
RTS_RESULT CMImportPass(RTS_UI16 usMask);
bool CMFlagsMatch(RTS_UI16 usFlags, RTS_UI16 usMask);
RTS_RESULT CMRunEntry(CMP_LIST_ENTRY* pCmp, bool bLog);
void CMSetClassOwners(CMP_LIST_ENTRY* pCmp);
void CMLogComponent(CMP_LIST_ENTRY* pCmp, RTS_UI32 ulClass);
void CMLogComponentList(void);
RTS_UI32 CMNextIecCmpId(void);
void CMUnloadAll(void);

// Runs a listed component's export routine outside a look-up and hands every
// row it registers to pfRow: the registered tables as they are, for tests.
typedef void (*PF_CM_EXPORT_ROW)(const CMP_EXPORT_ENTRY* pRow, void* pContext);
RTS_RESULT CMListExports(CMP_LIST_ENTRY* pCmp, PF_CM_EXPORT_ROW pfRow, void* pContext);

// Internal operations of the manager (CMHooks.cpp).
const char* CMGetHookName(RTS_UI32 ulHook);
RTS_RESULT CMExitHookList(RTS_UI32 ulFirst, RTS_UI32 ulEnd);
// Counts a failed hook of the component (initialisation hooks only) and logs
// it.
void CMCountHookFailure(const CMP_LIST_ENTRY* pCmp, RTS_UI32 ulHook, RTS_RESULT result);

// The manager's own tasks on the options of CMInit3 (CMTasks.cpp).
// A hook list from a first hook up to, not including, an end hook.
typedef RTS_RESULT (*PF_CM_HOOK_LIST)(RTS_UI32 ulFirst, RTS_UI32 ulEnd);
// Runs the list in "CMHooksTask" (created on first use) and waits for it;
// false when the task cannot take it, and the caller runs it itself.
bool CMRunInHooksTask(PF_CM_HOOK_LIST pfList, RTS_UI32 ulFirst, RTS_UI32 ulEnd, RTS_RESULT* pResult);
// One walk of a hook of a list: in the hooks task inside an exception frame,
// where a faulting component's hook is logged, counted as failed, and the
// walk resumes with the next component; in any other task a plain walk.
RTS_RESULT CMWalkHookOfList(RTS_UI32 ulHook, RTS_UINTPTR ulParam1);
void CMStopHooksTask(void);
// "CMCommCycleTask" walks CH_COMM_CYCLE every CommCycleInterval ms.
RTS_RESULT CMStartCommCycleTask(void);
void CMStopCommCycleTask(void);
