// The object tree: objects with their group entries, the used-rights table,
// path searches, the effective-rights computation, the rights file, and the
// component's stage work.
//
// One lock, the object pool's, guards the objects, their entries and the
// used-rights table. The rights computation copies the entries along the
// path under it and asks the user manager about memberships after it, so
// that no lock of this component is held while the user manager and the
// group database are asked.
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "CMUtils.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpUserDBFileFormat.h"
#include "CmpUserMgr.h"
#include "CmpUserObjectsDBFile.h"
#include "CmpUserObjectsDBFileInternal.h"
#include "SysFile.h"
#include "SysMem.h"

namespace {

// Keeps the rights of groups on named objects in one list in creation order, where parent pointers
// form the trees, and works out what a login may do on a path. Callers come in through the two
// function tables of s_object, and their handles are looked up in the list before use. Loading a
// file or adding an object registers the read table with the user manager. ObjectDBInit has to
// create the pools first; ObjectDBInit3 then loads the file, ObjectDBExitTasks stores it and
// ObjectDBExit frees the list.
constexpr const char* kName = OBJECTDB_COMPONENT_NAME;
constexpr RTS_UI32 kStaticObjects = 6;
constexpr RTS_UI32 kStaticEntries = 10;
constexpr RTS_UI32 kStaticUsedRights = 6;
// Name of the slash tree's root. Whether an object belongs to the slash tree or to a dotted one
// follows from the name of its topmost parent alone.
constexpr const char* kSlashRoot = "/";

// The rights of one group on one object, with the group's name when the
// entry was made: a group handle may be given to a new group after its
// group was removed, and the entry is then of no group any more (see
// SameGroup).
struct RightsEntry {
  RTS_HANDLE hGroup;
  // With both masks 0 an entry decides nothing in EffectiveRights. InheritEntries makes such
  // entries.
  RTS_UI32 ulRights;
  RTS_UI32 ulDeniedRights;
  char szGroup[USERDB_NAME_SIZE];
  RightsEntry* pNext;
};

// An object; its address is the object handle.
struct ObjectNode {
  char* pszName;  // one path segment, on the heap
  // Null for the root of a tree. Several roots can exist, one for each dotted tree and one for the
  // slash tree.
  ObjectNode* pParent;
  RightsEntry* pEntries;
  // Counts up from 0 as objects are made, but ObjectDBSetObjectId may overwrite it. Lookups here
  // go by address or name, so do not rely on it being unique.
  RTS_UI32 ulId;
  // Upper limit for what can be granted on the object: EffectiveRights reports the bits outside it
  // as denied, also to administrators.
  RTS_UI32 ulUsedRights;
  // Flags are added with OR and not cleared again while the object lives. OBJECTDB_FLAG_NO_INHERIT
  // ends the walk towards the root in TakeSnapshot.
  RTS_UI32 ulFlags;
  ObjectNode* pNext;  // creation order
};

// Used rights set for a full path; kept when the object goes, so that it
// gets them back when it is made again.
struct UsedRightsEntry {
  RTS_UI32 ulUsedRights;
  char szPath[OBJECTDB_PATH_SIZE];
  UsedRightsEntry* pNext;
};

// A byte array has no alignment of its own, while the pools place structures with pointers in it,
// hence the alignas. The element type here must match the one given to MemPoolCreateStatic in
// ObjectDBInit.
alignas(8) RTS_UI8 s_objectMemory[MEMPOOL_STATIC_SIZE(kStaticObjects, sizeof(ObjectNode))];
alignas(8) RTS_UI8 s_entryMemory[MEMPOOL_STATIC_SIZE(kStaticEntries, sizeof(RightsEntry))];
alignas(8) RTS_UI8 s_usedMemory[MEMPOOL_STATIC_SIZE(kStaticUsedRights, sizeof(UsedRightsEntry))];
// This handle has three uses: source of object blocks, lock for the whole tree, and sign that the
// component is initialised (see Ready).
RTS_HANDLE s_hObjects = RTS_INVALID_HANDLE;
RTS_HANDLE s_hEntries = RTS_INVALID_HANDLE;
RTS_HANDLE s_hUsed = RTS_INVALID_HANDLE;
// Under the object pool's lock.
ObjectNode* s_pFirst = nullptr;
// Last object of the list, or null when it is empty. It has to change together with s_pFirst, as
// NewObject appends through it.
ObjectNode* s_pLast = nullptr;
UsedRightsEntry* s_pUsed = nullptr;
RTS_UI32 s_ulNextId = 0;
// Set by a load, by a new group entry and by ObjectDBSetModified; adding an object alone leaves
// it. It is atomic because EffectiveRights, ObjectDBExitTasks and ObjectDBIsInUse read it without
// the lock.
std::atomic<bool> s_inUse{false};

struct ObjectDBObject {
  CMP_INSTANCE_BASE base;
  OBJECTDB_READ_ITF read;
  OBJECTDB_EDIT_ITF edit;
};
RTS_UI32 ObjectAddRef(CMP_INSTANCE_BASE* pBase) { return ++pBase->iRefCount; }
// The count stops at 0 instead of wrapping around. Nothing is freed at 0, since the object is
// static.
RTS_UI32 ObjectRelease(CMP_INSTANCE_BASE* pBase) {
  if (pBase->iRefCount > 0) pBase->iRefCount--;
  return pBase->iRefCount;
}
// Declared ahead because the table in s_object needs its address, while its body needs s_object.
void* ObjectQueryInterface(CMP_INSTANCE_BASE* pBase, ITFID itfId, RTS_RESULT* pResult);
ObjectDBObject s_object = {
    {0, 0, &s_object, ObjectAddRef, ObjectRelease, ObjectQueryInterface},
    {&s_object.base, ObjectDBGetUsedRights, ObjectDBGetObjectFlags, ObjectDBGetObjectId, ObjectDBGetFirstObject,
     ObjectDBGetNextObject, ObjectDBGetObject, ObjectDBReleaseObject, ObjectDBGetObjectName, ObjectDBGetObjectPath,
     ObjectDBGetFirstChild, ObjectDBGetNextChild, ObjectDBGetParent, ObjectDBGetFirstGroup, ObjectDBGetNextGroup,
     ObjectDBGetGroupRights, ObjectDBCheckRights, ObjectDBGetEffectiveRights, ObjectDBSetModified},
    {&s_object.base, ObjectDBLoad, ObjectDBStore, ObjectDBClear, ObjectDBClearAllRights, ObjectDBAddObject,
     ObjectDBAddObjectWithFlags, ObjectDBRemoveObject, ObjectDBAddChild, ObjectDBSetUsedRights, ObjectDBSetObjectId,
     ObjectDBAddGroup, ObjectDBRemoveGroup, ObjectDBSetGroupRights, ObjectDBSetGroupDeniedRights, ObjectDBClearRights},
};
void* ObjectQueryInterface(CMP_INSTANCE_BASE* pBase, ITFID itfId, RTS_RESULT* pResult) {
  void* itf = itfId == ITFID_IObjectDB       ? static_cast<void*>(&s_object.read)
              : itfId == ITFID_IObjectDBEdit ? static_cast<void*>(&s_object.edit)
                                             : nullptr;
  if (itf == nullptr) return CMUtlAnswer<void*>(pResult, ERR_FAILED, nullptr);
  // A successful query counts as a reference, to be given back with ObjectRelease. A failed one
  // leaves the count alone.
  pBase->iRefCount++;
  return CMUtlAnswer<void*>(pResult, ERR_OK, itf);
}

bool Ready() { return s_hObjects != RTS_INVALID_HANDLE; }

// --- The tree (under the object pool's lock)

ObjectNode* Valid(RTS_HANDLE hObject) {
  for (ObjectNode* o = s_pFirst; o != nullptr; o = o->pNext)
    if (o == hObject) return o;
  return nullptr;
}

bool InSlashTree(const ObjectNode* pObject) {
  while (pObject->pParent != nullptr) pObject = pObject->pParent;
  return strcmp(pObject->pszName, kSlashRoot) == 0;
}

// Climbs to the root and then joins the names in reverse. The root "/" is its own separator, so
// "/", "a", "b" give "/a/b" and not "//a/b", while "Device", "Logger" give "Device.Logger". The
// object must not be null, as the chain's last element is read.
std::string FullPath(const ObjectNode* pObject) {
  std::vector<const ObjectNode*> chain;
  for (; pObject != nullptr; pObject = pObject->pParent) chain.push_back(pObject);
  const bool slash = strcmp(chain.back()->pszName, kSlashRoot) == 0;
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (it != chain.rbegin() && !(slash && it == chain.rbegin() + 1)) path += slash ? '/' : '.';
    path += (*it)->pszName;
  }
  return path;
}

// A null parent searches among the roots. The scan runs over the whole list, since an object holds
// no list of its children.
ObjectNode* Child(const ObjectNode* pParent, std::string_view name) {
  for (ObjectNode* o = s_pFirst; o != nullptr; o = o->pNext)
    if (o->pParent == pParent && name == o->pszName) return o;
  return nullptr;
}

// The first object of that name in creation order at any depth of the
// dotted trees (never one of the slash tree).
ObjectNode* AnyDotted(std::string_view name) {
  for (ObjectNode* o = s_pFirst; o != nullptr; o = o->pNext)
    if (name == o->pszName && !InSlashTree(o)) return o;
  return nullptr;
}

ObjectNode* SlashRoot() { return Child(nullptr, kSlashRoot); }

// Empty pieces are kept: "a..b" gives "a", "", "b", and an empty path gives one empty segment. The
// views point into the caller's text, which has to outlive them.
std::vector<std::string_view> Segments(std::string_view path, char separator) {
  std::vector<std::string_view> segments;
  for (;;) {
    const size_t at = path.find(separator);
    segments.push_back(path.substr(0, at));
    if (at == std::string_view::npos) return segments;
    path.remove_prefix(at + 1);
  }
}

// A path in the form the search uses: "./" read as "/".
std::string Normal(std::string_view path) {
  // Drops just the dot, so "./a/b" becomes "/a/b" and is then searched in the slash tree.
  return path.substr(0, 2) == "./" ? std::string(path.substr(1)) : std::string(path);
}

// What a search finds: the object of exactly the path, and the deepest
// object that exists along it (the path's last segment not examined).
struct Found {
  ObjectNode* pExact = nullptr;
  ObjectNode* pNearest = nullptr;
};

// A slash anywhere in the path, or a start object in the slash tree, selects the slash rules;
// otherwise the path is split at dots. With "Device" present but no "X", the path "Device.X.Y"
// gives no exact object and "Device" as the nearest.
Found Find(std::string_view pathGiven, ObjectNode* pStart) {
  if (pathGiven.empty()) return {pStart, pStart};
  const std::string path = Normal(pathGiven);
  const bool slash = (pStart != nullptr && InSlashTree(pStart)) || path.find('/') != std::string::npos;
  std::string_view rest = path;
  std::vector<std::string_view> segments;
  // Without a start object, the first segment of a dotted path is sought at any depth (see below);
  // a slash path starts at the root "/".
  ObjectNode* current = pStart;
  Found found;
  if (slash) {
    if (pStart == nullptr) {
      current = SlashRoot();
      if (path == kSlashRoot) return {current, current};
    } else if (!InSlashTree(pStart)) {
      return {};
    }
    if (current == nullptr) return {};
    // The leading slash is optional here: "a/b" and "/a/b" name the same object.
    if (rest[0] == '/') rest.remove_prefix(1);
    segments = Segments(rest, '/');
    found.pNearest = current;
  } else {
    segments = Segments(rest, '.');
    // Without a start object "Logger" finds "Device.Logger" too, unless an earlier created object
    // has that name. Paths given by callers therefore need not begin at a root.
    current = pStart != nullptr ? Child(pStart, segments[0]) : AnyDotted(segments[0]);
    if (current == nullptr) return {nullptr, pStart};
    // The nearest object must lie above the last segment, so it is left null when the path has one
    // segment.
    if (segments.size() > 1) found.pNearest = current;
    segments.erase(segments.begin());
  }
  for (size_t i = 0; i < segments.size(); i++) {
    current = Child(current, segments[i]);
    if (current == nullptr) return found;
    if (i + 1 < segments.size()) found.pNearest = current;
  }
  found.pExact = current;
  return found;
}

bool HasEntry(const ObjectNode* pObject, RTS_HANDLE hGroup) {
  for (const RightsEntry* e = pObject->pEntries; e != nullptr; e = e->pNext)
    if (e->hGroup == hGroup) return true;
  return false;
}

// An object has at most one entry for a handle, because entries are added after a HasEntry check.
// The first match is therefore the only one.
RightsEntry* EntryOf(const ObjectNode* pObject, RTS_HANDLE hGroup) {
  for (RightsEntry* e = pObject->pEntries; e != nullptr; e = e->pNext)
    if (e->hGroup == hGroup) return e;
  return nullptr;
}

// Whether the entry's group still is the group it was made for.
bool SameGroup(const RightsEntry& entry, char (&name)[USERDB_NAME_SIZE]) {
  return UserMgrGroupGetName(entry.hGroup, name, sizeof name) == ERR_OK && strcmp(name, entry.szGroup) == 0;
}

// Appends at the end, so that ObjectDBGetNextGroup and the rights file see the groups in the order
// they were added. The caller checks for an existing entry first.
RTS_RESULT AppendEntry(ObjectNode* pObject, RTS_HANDLE hGroup, const char* pszGroup) {
  auto* entry = static_cast<RightsEntry*>(MemPoolGetBlock2(s_hEntries, 1, kName, nullptr));
  if (entry == nullptr) return ERR_NO_MEMORY;
  *entry = {hGroup, 0, 0, {}, nullptr};
  CMUtlSafeStrCpy(entry->szGroup, sizeof entry->szGroup, pszGroup);
  RightsEntry** at = &pObject->pEntries;
  while (*at != nullptr) at = &(*at)->pNext;
  *at = entry;
  return ERR_OK;
}

void ClearEntries(ObjectNode* pObject) {
  for (RightsEntry* e = pObject->pEntries; e != nullptr;) {
    // The successor is read before the block goes back to its pool, as the entry may not be
    // touched afterwards.
    RightsEntry* next = e->pNext;
    MemPoolPutBlock(e);
    e = next;
  }
  pObject->pEntries = nullptr;
}

// An entry {group, 0, 0} for each group of the parent that the object lacks.
void InheritEntries(ObjectNode* pObject) {
  if (pObject->pParent == nullptr) return;
  for (const RightsEntry* e = pObject->pParent->pEntries; e != nullptr; e = e->pNext)
    if (!HasEntry(pObject, e->hGroup)) AppendEntry(pObject, e->hGroup, e->szGroup);
}

// A new object at the end of the list: ERR_NO_MEMORY without a record or
// room for its name.
ObjectNode* NewObject(ObjectNode* pParent, std::string_view name, RTS_RESULT* pResult) {
  auto* object = static_cast<ObjectNode*>(MemPoolGetBlock2(s_hObjects, 1, kName, nullptr));
  // The name is allocated only after a block was obtained. If it fails, the block goes back below,
  // so a failed call leaves neither behind.
  char* copy = object != nullptr
                   ? static_cast<char*>(SysMemAllocData(kName, static_cast<RTS_UI32>(name.size() + 1), nullptr))
                   : nullptr;
  if (copy == nullptr) {
    if (object != nullptr) MemPoolPutBlock(object);
    return CMUtlAnswer<ObjectNode*>(pResult, ERR_NO_MEMORY, nullptr);
  }
  // A string_view has no terminator of its own, so the zero is added by hand; name.size() + 1
  // bytes were reserved.
  memcpy(copy, name.data(), name.size());
  copy[name.size()] = '\0';
  *object = {copy, pParent, nullptr, s_ulNextId++, OBJECTDB_USED_RIGHTS_ALL, 0, nullptr};
  // Needs the parent pointer, which was set just before. A root has no parent and starts without
  // entries.
  InheritEntries(object);
  (s_pLast != nullptr ? s_pLast->pNext : s_pFirst) = object;
  s_pLast = object;
  return CMUtlAnswer(pResult, ERR_OK, object);
}

// The object must be in the list, since the search stops at nothing else. The end pointer moves
// back when the last object goes; otherwise NewObject would append to a freed block.
void Unlink(ObjectNode* pObject) {
  ObjectNode* previous = nullptr;
  for (ObjectNode* o = s_pFirst; o != pObject; o = o->pNext) previous = o;
  (previous != nullptr ? previous->pNext : s_pFirst) = pObject->pNext;
  if (s_pLast == pObject) s_pLast = previous;
  pObject->pNext = nullptr;
}

// Does not touch the list: call Unlink first, or drop the whole list as ObjectDBExit does.
void FreeObject(ObjectNode* pObject) {
  ClearEntries(pObject);
  SysMemFreeData(kName, pObject->pszName);
  MemPoolPutBlock(pObject);
}

// Removes the object after all objects below it.
void RemoveTree(ObjectNode* pObject) {
  for (;;) {
    ObjectNode* child = nullptr;
    // The search starts again at the front after a child is gone, because the recursion may have
    // freed objects anywhere in the list, including the one a saved pointer would name.
    for (ObjectNode* o = s_pFirst; o != nullptr && child == nullptr; o = o->pNext)
      if (o->pParent == pObject) child = o;
    if (child == nullptr) break;
    RemoveTree(child);
  }
  Unlink(pObject);
  FreeObject(pObject);
}

// Whether the rights file can carry every segment of the path.
bool StorableSegments(const std::vector<std::string_view>& segments) {
  // Checked before an object is made, so a path with a bad later segment does not leave its
  // parents behind.
  for (std::string_view segment : segments)
    if (!UserDBIsStorableName(std::string(segment).c_str())) return false;
  return true;
}

// The object of the path, made with its missing parents.
ObjectNode* AddPath(const char* pszPath, RTS_RESULT* pResult) {
  Found found = Find(pszPath, nullptr);
  if (found.pExact != nullptr) {
    // Adding an existing object again also gives it entries for groups its parent has gained
    // since. The object's own entries and masks stay as they are.
    InheritEntries(found.pExact);
    return CMUtlAnswer(pResult, ERR_OK, found.pExact);
  }
  // Limits the path as given, with its terminator. The object's full path can be longer when
  // AnyDotted places the first segment deeper in a tree.
  if (strlen(pszPath) + 1 > OBJECTDB_PATH_SIZE) return CMUtlAnswer<ObjectNode*>(pResult, ERR_BUFFERSIZE, nullptr);
  const std::string path = Normal(pszPath);
  const bool slash = path.find('/') != std::string::npos;
  std::string_view rest = path;
  ObjectNode* current = nullptr;
  RTS_RESULT result = ERR_OK;
  std::vector<std::string_view> segments;
  if (slash) {
    if (rest[0] == '/') rest.remove_prefix(1);
    // The path "/" has no segments, so the root itself is the object to make.
    segments = rest.empty() ? std::vector<std::string_view>{} : Segments(rest, '/');
    if (!StorableSegments(segments)) return CMUtlAnswer<ObjectNode*>(pResult, ERR_PARAMETER, nullptr);
    current = SlashRoot();
    if (current == nullptr && (current = NewObject(nullptr, kSlashRoot, &result)) == nullptr)
      return CMUtlAnswer<ObjectNode*>(pResult, result, nullptr);
  } else {
    segments = Segments(rest, '.');
    if (!StorableSegments(segments)) return CMUtlAnswer<ObjectNode*>(pResult, ERR_PARAMETER, nullptr);
    // New objects go below the first object of that name at whatever depth: with "Device.Logger"
    // present, "Logger.File" makes "Device.Logger.File". Without a match the segment becomes a new
    // root.
    current = AnyDotted(segments[0]);
    if (current == nullptr && (current = NewObject(nullptr, segments[0], &result)) == nullptr)
      return CMUtlAnswer<ObjectNode*>(pResult, result, nullptr);
    segments.erase(segments.begin());
  }
  // Makes missing objects from the top down, so a parent exists before its child takes over its
  // groups. If memory runs out on the way, the parents made so far stay in the tree.
  for (std::string_view segment : segments) {
    ObjectNode* child = Child(current, segment);
    if (child == nullptr && (child = NewObject(current, segment, &result)) == nullptr)
      return CMUtlAnswer<ObjectNode*>(pResult, result, nullptr);
    current = child;
  }
  return CMUtlAnswer(pResult, ERR_OK, current);
}

// --- Rights

// What the computation needs of one level up the path, copied under the
// lock.
struct Level {
  std::vector<RightsEntry> entries;
};
struct Snapshot {
  bool found = false;
  RTS_UI32 ulUsedRights = 0;
  // The object itself comes first and its ancestors follow. EffectiveRights depends on this order,
  // as the level seen first decides a bit.
  std::vector<Level> levels;
};

Snapshot TakeSnapshot(const char* pszPath) {
  Snapshot snapshot;
  // Held until the entries are copied, so the tree cannot change in between. The copies hold the
  // group's name by value and stay usable after the lock is gone.
  MemPoolScope lock(s_hObjects);
  const Found found = Find(pszPath, nullptr);
  // A path without an object of its own is judged by the nearest object above it, including that
  // object's used rights. If neither exists, the snapshot stays not found.
  const ObjectNode* object = found.pExact != nullptr ? found.pExact : found.pNearest;
  if (object == nullptr) return snapshot;
  snapshot.found = true;
  snapshot.ulUsedRights = object->ulUsedRights;
  for (const ObjectNode* level = object; level != nullptr; level = level->pParent) {
    snapshot.levels.emplace_back();
    for (const RightsEntry* e = level->pEntries; e != nullptr; e = e->pNext)
      snapshot.levels.back().entries.push_back(*e);
    // Tested after the level's own entries were copied, so the flagged object still counts and
    // just its ancestors are left out.
    if (level->ulFlags & OBJECTDB_FLAG_NO_INHERIT) break;
  }
  return snapshot;
}

RTS_RESULT EffectiveRights(const char* pszPath, RTS_HANDLE hUser, RTS_UI32* pulRights, RTS_UI32* pulDenied) {
  const Snapshot snapshot = TakeSnapshot(pszPath);
  if (!snapshot.found) {
    // An unknown path is an error once the database is in use. Before that the object rights are
    // not enforced, and the caller gets OBJECTDB_USED_RIGHTS_ALL.
    if (s_inUse.load()) return ERR_PARAMETER;
    *pulRights = OBJECTDB_USED_RIGHTS_ALL;
    return ERR_OK;
  }
  const RTS_UI32 used = snapshot.ulUsedRights;
  // Administrators skip the entries altogether, so a denial for one of their groups has no effect.
  // The used rights still limit them.
  if (UserMgrIsAdministrator(hUser)) {
    *pulRights = used;
    *pulDenied = ~used;
    return ERR_OK;
  }
  // rights and denied gather the masks from the object upwards; decided marks the bits settled by
  // a nearer level. With used 0xF, level one granting 0x1 and denying 0x2, and level two granting
  // 0x6 and denying 0x8, granted ends as 0x5 and refused as 0xA. The answer is then 0x5 allowed
  // and 0xFFFFFFFA denied: bit 0x2 stays refused although the parent grants it.
  RTS_UI32 rights = 0, denied = 0, decided = 0, granted = 0, refused = 0;
  char group[USERDB_NAME_SIZE];
  for (const Level& level : snapshot.levels) {
    for (const RightsEntry& e : level.entries) {
      // The name is checked first, so an entry whose handle now belongs to another group gives its
      // members nothing. Masks of several groups on one level are combined.
      if (SameGroup(e, group) && UserMgrIsGroupMember(e.hGroup, hUser)) {
        rights |= e.ulRights;
        denied |= e.ulDeniedRights;
      }
    }
    // The bits this level decides, a grant before a denial.
    granted |= rights & ~decided;
    refused |= denied & ~rights & ~decided;
    decided |= rights | denied;
  }
  *pulRights = used & granted;
  *pulDenied = refused | ~used;
  return ERR_OK;
}

// --- The rights file

std::string FileText() {
  // Writes one line for an object, with its entries behind it: <object name="Device"/>,<group
  // name="Service" rights=0x00000003 deniedrights=0x00000000/>. Used rights and ids are not
  // written. List order puts parents ahead of their children. The caller holds the lock.
  std::string text = OBJECTDB_FILE_HEADER "\r\n";
  for (const ObjectNode* o = s_pFirst; o != nullptr; o = o->pNext) {
    text += "<object";
    const std::string path = FullPath(o);
    // An object whose full path is too long is written without a name. LoadFile then skips it
    // together with its groups.
    if (path.size() + 1 <= OBJECTDB_PATH_SIZE) UserDBAppendf(&text, " %s=\"%s\"", "name", path.c_str());
    if (o->ulFlags != 0) UserDBAppendf(&text, " %s=\"%d\"", "property", static_cast<int>(o->ulFlags));
    text += "/>";
    for (const RightsEntry* e = o->pEntries; e != nullptr; e = e->pNext) {
      // The entry of a group that is gone is not kept.
      char group[USERDB_NAME_SIZE];
      if (!SameGroup(*e, group)) continue;
      UserDBAppendf(&text, ",%s", "<group");
      UserDBAppendf(&text, " %s=\"%s\"", "name", group);
      UserDBAppendf(&text, " %s=0x%08x", "rights", e->ulRights);
      UserDBAppendf(&text, " %s=0x%08x", "deniedrights", e->ulDeniedRights);
      text += "/>";
    }
    text += "\r\n";
  }
  return text;
}

void Log(RTS_UI32 ulClass, const char* pszFormat, const char* pszArgument) {
  LogAdd(STD_LOGGER, CMPID_CmpUserObjectsDBFile, ulClass, ERR_OK, 0, pszFormat, pszArgument);
}

// Adds one group of the file to the object read before it. The entry is made first, because the
// two setters refuse a group that has none.
void LoadGroupUnit(const std::string& unit, ObjectNode* pObject) {
  std::string value;
  if (!UserDBUnitAttribute(unit, "name", &value)) return;
  bool cut = false;
  const std::string name = UserDBCutName(value, &cut);
  if (cut) Log(LOG_DEBUG, "Group name '%s' was shortened.", UserDBPrintableName(name).c_str());
  const RTS_HANDLE group = UserMgrGroupGetHandle(name.c_str(), nullptr);
  // The group database has to be filled before this runs: a name it does not know is dropped here,
  // and the next store writes the file without it.
  if (group == RTS_INVALID_HANDLE || ObjectDBAddGroup(&s_object, pObject, group) != ERR_OK) return;
  RTS_UI32 mask = 0;
  // A mask that is absent or unreadable leaves the entry's value as it was, 0 for a new entry.
  if (UserDBUnitAttribute(unit, "rights", &value) && UserDBReadHexNumber(value, &mask))
    ObjectDBSetGroupRights(&s_object, pObject, group, mask);
  if (UserDBUnitAttribute(unit, "deniedrights", &value) && UserDBReadHexNumber(value, &mask))
    ObjectDBSetGroupDeniedRights(&s_object, pObject, group, mask);
}

// Adds to the tree that is there instead of replacing it. Without a file it returns ERR_NO_OBJECT
// and neither registers the read table nor marks the database in use.
RTS_RESULT LoadFile() {
  UserDBAdoptUndottedFile(OBJECTDB_FILE);
  RTS_RESULT result = ERR_OK;
  RTS_HANDLE hFile = SysFileOpen(OBJECTDB_FILE, AM_READ, &result);
  if (hFile == nullptr || hFile == RTS_INVALID_HANDLE) return ERR_NO_OBJECT;
  // If memory runs out while reading, the objects read so far stay, and the steps after this block
  // still run and close the file.
  CMUtlCatchNoMemory([&] {
    // The calls below take the same lock again, as ObjectDBAddGroup does, so it has to allow
    // nested entry by one thread.
    MemPoolScope lock(s_hObjects);
    UserDBSource source(hFile);
    std::string unit, value;
    ObjectNode* current = nullptr;
    while (UserDBReadUnit(source, OBJECTDB_UNIT_CAPACITY, &unit) == ERR_OK) {
      if (UserDBUnitHas(unit, "<object")) {
        current = UserDBUnitAttribute(unit, "name", &value) ? AddPath(value.c_str(), nullptr) : nullptr;
        // current is null here, so the groups that follow an unusable object are skipped instead
        // of landing on the object before it.
        if (current == nullptr) continue;
        // With 0 the call just restores used rights saved earlier for this path. If none are saved
        // it returns ERR_NO_OBJECT and the object keeps its value, so the result is ignored.
        ObjectDBSetUsedRights(&s_object, current, 0);
        RTS_UI32 flags = 0;
        if (UserDBUnitAttribute(unit, "property", &value) && UserDBReadInteger(value, &flags))
          current->ulFlags |= flags;
      } else if (UserDBUnitHas(unit, "<group") && current != nullptr) {
        LoadGroupUnit(unit, current);
      }
    }
  });
  UserMgrRegisterObjectDB(&s_object.read);
  s_inUse = true;
  return SysFileClose(hFile);
}

}  // namespace

// ---------------------------------------------------------------------------
// Stage work

RTS_RESULT ObjectDBInit() {
  RTS_RESULT result = ERR_OK;
  s_hObjects = MemPoolCreateStatic(sizeof(ObjectNode), sizeof s_objectMemory, s_objectMemory, &result);
  s_hEntries = MemPoolCreateStatic(sizeof(RightsEntry), sizeof s_entryMemory, s_entryMemory, &result);
  s_hUsed = MemPoolCreateStatic(sizeof(UsedRightsEntry), sizeof s_usedMemory, s_usedMemory, &result);
  // The state is reset by hand because the statics would otherwise keep values from an earlier run
  // in the same process.
  s_pFirst = s_pLast = nullptr;
  s_pUsed = nullptr;
  s_ulNextId = 0;
  s_inUse = false;
  if (s_hObjects == RTS_INVALID_HANDLE || s_hEntries == RTS_INVALID_HANDLE || s_hUsed == RTS_INVALID_HANDLE)
    return ERR_NO_MEMORY;
  // Just the edit table is registered at this point. The read table follows once a file was loaded
  // or an object was added.
  UserMgrRegisterObjectDBEdit(&s_object.edit);
  return ERR_OK;
}

RTS_RESULT ObjectDBInit3() {
  SysFileAddProtectedFile(OBJECTDB_FILE);
  // The result is ignored on purpose of the flow: a device without a rights file must start too.
  ObjectDBLoad(&s_object);
  return ERR_OK;
}

RTS_RESULT ObjectDBExitTasks() {
  // A database that is not in use is not written, so a start that merely added objects creates no
  // rights file.
  if (s_inUse.load()) ObjectDBStore(&s_object);
  return ERR_OK;
}

RTS_RESULT ObjectDBExit() {
  // Unregistering comes first, so that the user manager no longer hands out the tables while the
  // list is taken down.
  UserMgrUnregisterObjectDB(&s_object.read);
  UserMgrUnregisterObjectDBEdit(&s_object.edit);
  {
    MemPoolScope lock(s_hObjects);
    while (s_pFirst != nullptr) {
      // The successor is saved before the block is freed. Unlink is not needed here, as the whole
      // list goes.
      ObjectNode* next = s_pFirst->pNext;
      FreeObject(s_pFirst);
      s_pFirst = next;
    }
    s_pLast = nullptr;
    while (s_pUsed != nullptr) {
      UsedRightsEntry* next = s_pUsed->pNext;
      MemPoolPutBlock(s_pUsed);
      s_pUsed = next;
    }
  }
  // Runs after the blocks were returned, and outside the lock, since the object pool holds that
  // lock. Resetting the handles makes Ready answer false.
  for (RTS_HANDLE* pool : {&s_hEntries, &s_hUsed, &s_hObjects}) {
    if (*pool != RTS_INVALID_HANDLE) MemPoolDelete(*pool, kName);
    *pool = RTS_INVALID_HANDLE;
  }
  return ERR_OK;
}

RTS_HANDLE ObjectDBCreateInstance(CLASSID classId, RTS_RESULT* pResult) {
  if (classId != CLASSID_CCmpUserObjectsDBFile)
    return CMUtlAnswer(pResult, ERR_PARAMETER, static_cast<RTS_HANDLE>(nullptr));
  // Callers share the one static object, so creating an instance just counts a reference and
  // deleting one has nothing to free.
  s_object.base.iRefCount++;
  return CMUtlAnswer(pResult, ERR_OK, static_cast<RTS_HANDLE>(&s_object.base));
}

RTS_RESULT ObjectDBDeleteInstance(RTS_HANDLE) { return ERR_OK; }

// One field of a valid object, read under the pool's lock.
static RTS_RESULT ReadObjectField(RTS_HANDLE hObject, RTS_UI32 ObjectNode::*field, RTS_UI32* pulValue) {
  if (pulValue == nullptr) return ERR_PARAMETER;
  MemPoolScope lock(s_hObjects);
  const ObjectNode* object = Valid(hObject);
  if (object == nullptr) return ERR_PARAMETER;
  *pulValue = object->*field;
  return ERR_OK;
}

// ---------------------------------------------------------------------------
// The interfaces

extern "C" {

RTS_RESULT ObjectDBGetUsedRights(RTS_HANDLE, RTS_HANDLE hObject, RTS_UI32* pulUsedRights) {
  return ReadObjectField(hObject, &ObjectNode::ulUsedRights, pulUsedRights);
}

RTS_RESULT ObjectDBGetObjectFlags(RTS_HANDLE, RTS_HANDLE hObject, RTS_UI32* pulFlags) {
  return ReadObjectField(hObject, &ObjectNode::ulFlags, pulFlags);
}

RTS_RESULT ObjectDBGetObjectId(RTS_HANDLE, RTS_HANDLE hObject, RTS_UI32* pulId) {
  return ReadObjectField(hObject, &ObjectNode::ulId, pulId);
}

RTS_HANDLE ObjectDBGetFirstObject(RTS_HANDLE, RTS_RESULT* pResult) {
  if (!Ready()) return CMUtlAnswer(pResult, ERR_NOT_INITIALISED, RTS_INVALID_HANDLE);
  MemPoolScope lock(s_hObjects);
  return s_pFirst != nullptr ? CMUtlAnswer(pResult, ERR_OK, static_cast<RTS_HANDLE>(s_pFirst))
                             : CMUtlAnswer(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
}

// The order is that of creation. If the given object was removed in the meantime, the answer is
// ERR_PARAMETER and the walk has to start again.
RTS_HANDLE ObjectDBGetNextObject(RTS_HANDLE, RTS_HANDLE hObject, RTS_RESULT* pResult) {
  MemPoolScope lock(s_hObjects);
  const ObjectNode* object = Valid(hObject);
  if (object == nullptr) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  return object->pNext != nullptr ? CMUtlAnswer(pResult, ERR_OK, static_cast<RTS_HANDLE>(object->pNext))
                                  : CMUtlAnswer(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
}

RTS_HANDLE ObjectDBGetObject(RTS_HANDLE, const char* pszPath, RTS_RESULT* pResult) {
  if (pszPath == nullptr) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  // The argument is evaluated before the lambda runs, so ERR_NO_MEMORY is already in pResult and
  // remains there if an allocation throws. Each return in the lambda therefore has to write its
  // own result.
  return CMUtlCatchNoMemory<RTS_HANDLE>(CMUtlAnswer(pResult, ERR_NO_MEMORY, RTS_INVALID_HANDLE), [&] {
    MemPoolScope lock(s_hObjects);
    // Needs the exact object. The nearest one counts just for the rights computation.
    ObjectNode* object = Find(pszPath, nullptr).pExact;
    return object != nullptr ? CMUtlAnswer(pResult, ERR_OK, static_cast<RTS_HANDLE>(object))
                             : CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  });
}

RTS_RESULT ObjectDBReleaseObject(RTS_HANDLE, RTS_HANDLE) { return ERR_OK; }

RTS_RESULT ObjectDBGetObjectName(RTS_HANDLE, RTS_HANDLE hObject, char* pszName, RTS_UI32* pulSize) {
  if (pulSize == nullptr) return ERR_PARAMETER;
  MemPoolScope lock(s_hObjects);
  const ObjectNode* object = Valid(hObject);
  if (object == nullptr) return ERR_PARAMETER;
  RTS_RESULT result = ERR_OK;
  // A null buffer asks for the size alone. A name that does not fit is cut and reported with
  // ERR_BUFFERSIZE; the needed size with terminator is returned in both cases, 7 for "Logger".
  if (pszName != nullptr)
    result = CMUtlStrCpyTruncated(pszName, *pulSize, object->pszName) == ERR_OK ? ERR_OK : ERR_BUFFERSIZE;
  *pulSize = static_cast<RTS_UI32>(strlen(object->pszName) + 1);
  return result;
}

RTS_RESULT ObjectDBGetObjectPath(RTS_HANDLE, RTS_HANDLE hObject, char* pszPath, RTS_UI32* pulSize) {
  if (pulSize == nullptr) return ERR_PARAMETER;
  return CMUtlCatchNoMemory([&]() -> RTS_RESULT {
    MemPoolScope lock(s_hObjects);
    const ObjectNode* object = Valid(hObject);
    if (object == nullptr) return ERR_PARAMETER;
    const std::string path = FullPath(object);
    const RTS_UI32 needed = static_cast<RTS_UI32>(path.size() + 1);
    RTS_RESULT result = ERR_OK;
    if (pszPath != nullptr) {
      // Clears the full size the caller stated, so that size must be real. Unlike a name, a path
      // that does not fit is not cut: the buffer stays all zero.
      memset(pszPath, 0, *pulSize);
      if (needed > *pulSize) result = ERR_BUFFERSIZE;
      else memcpy(pszPath, path.c_str(), needed);
    }
    *pulSize = needed;
    return result;
  });
}

RTS_HANDLE ObjectDBGetFirstChild(RTS_HANDLE, RTS_HANDLE hObject, RTS_RESULT* pResult) {
  MemPoolScope lock(s_hObjects);
  // RTS_INVALID_HANDLE stands for "no parent" and yields the first root. An unknown handle must be
  // refused separately, as Valid returns null for it and would look the same.
  const ObjectNode* parent = hObject == RTS_INVALID_HANDLE ? nullptr : Valid(hObject);
  if (hObject != RTS_INVALID_HANDLE && parent == nullptr)
    return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  for (ObjectNode* o = s_pFirst; o != nullptr; o = o->pNext)
    if (o->pParent == parent) return CMUtlAnswer(pResult, ERR_OK, static_cast<RTS_HANDLE>(o));
  return CMUtlAnswer(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
}

RTS_HANDLE ObjectDBGetNextChild(RTS_HANDLE, RTS_HANDLE hParent, RTS_HANDLE hPrevChild, RTS_RESULT* pResult) {
  if (hParent == RTS_INVALID_HANDLE || hPrevChild == RTS_INVALID_HANDLE)
    return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  MemPoolScope lock(s_hObjects);
  const ObjectNode* parent = Valid(hParent);
  const ObjectNode* previous = Valid(hPrevChild);
  if (parent == nullptr || previous == nullptr) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  // Continues from the previous child's place in the list, so children come in creation order. The
  // previous child has to be in the list still.
  for (ObjectNode* o = previous->pNext; o != nullptr; o = o->pNext)
    if (o->pParent == parent) return CMUtlAnswer(pResult, ERR_OK, static_cast<RTS_HANDLE>(o));
  return CMUtlAnswer(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
}

RTS_HANDLE ObjectDBGetParent(RTS_HANDLE, RTS_HANDLE hObject, RTS_RESULT* pResult) {
  MemPoolScope lock(s_hObjects);
  const ObjectNode* object = Valid(hObject);
  if (object == nullptr) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  // A root answers ERR_OK with RTS_INVALID_HANDLE, so callers tell it from a bad handle by the
  // result and not by the returned value.
  return CMUtlAnswer(pResult, ERR_OK,
                     object->pParent != nullptr ? static_cast<RTS_HANDLE>(object->pParent) : RTS_INVALID_HANDLE);
}

RTS_HANDLE ObjectDBGetFirstGroup(RTS_HANDLE, RTS_HANDLE hObject, RTS_RESULT* pResult) {
  MemPoolScope lock(s_hObjects);
  const ObjectNode* object = Valid(hObject);
  if (object == nullptr) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  return object->pEntries != nullptr ? CMUtlAnswer(pResult, ERR_OK, object->pEntries->hGroup)
                                     : CMUtlAnswer(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
}

RTS_HANDLE ObjectDBGetNextGroup(RTS_HANDLE, RTS_HANDLE hObject, RTS_HANDLE hPrevGroup, RTS_RESULT* pResult) {
  MemPoolScope lock(s_hObjects);
  const ObjectNode* object = Valid(hObject);
  if (object == nullptr) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  const RightsEntry* previous = EntryOf(object, hPrevGroup);
  // The last group and a group without an entry get the same answer. A caller that removes the
  // previous group during the walk therefore ends it early.
  if (previous == nullptr || previous->pNext == nullptr) return CMUtlAnswer(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
  return CMUtlAnswer(pResult, ERR_OK, previous->pNext->hGroup);
}

RTS_RESULT ObjectDBGetGroupRights(RTS_HANDLE, RTS_HANDLE hObject, RTS_HANDLE hGroup, RTS_UI32* pulRights,
                                  RTS_UI32* pulDeniedRights) {
  if (hObject == RTS_INVALID_HANDLE || hGroup == RTS_INVALID_HANDLE) return ERR_PARAMETER;
  MemPoolScope lock(s_hObjects);
  const ObjectNode* object = Valid(hObject);
  const RightsEntry* entry = object != nullptr ? EntryOf(object, hGroup) : nullptr;
  if (entry == nullptr) return ERR_PARAMETER;
  // Either output may be null when the caller wants one mask alone.
  if (pulRights != nullptr) *pulRights = entry->ulRights;
  if (pulDeniedRights != nullptr) *pulDeniedRights = entry->ulDeniedRights;
  return ERR_OK;
}

RTS_RESULT ObjectDBCheckRights(RTS_HANDLE hObjectDB, const char* pszPath, RTS_HANDLE hUser,
                               RTS_UI32 ulRequestedRights) {
  if (pszPath == nullptr || hUser == RTS_INVALID_HANDLE) return ERR_PARAMETER;
  RTS_UI32 allowed = 0, denied = 0;
  const RTS_RESULT result = ObjectDBGetEffectiveRights(hObjectDB, pszPath, hUser, &allowed, &denied);
  if (result != ERR_OK) return result;
  // The requested bits must be allowed together: with 0x1 allowed, a request for 0x3 is refused. A
  // request for 0 passes whenever the rights could be computed.
  return (allowed & ulRequestedRights) == ulRequestedRights ? ERR_OK : ERR_NO_ACCESS_RIGHTS;
}

RTS_RESULT ObjectDBGetEffectiveRights(RTS_HANDLE, const char* pszPath, RTS_HANDLE hUser, RTS_UI32* pulRights,
                                      RTS_UI32* pulDeniedRights) {
  if (pszPath == nullptr || hUser == RTS_INVALID_HANDLE || pulRights == nullptr || pulDeniedRights == nullptr)
    return ERR_PARAMETER;
  *pulRights = 0;
  *pulDeniedRights = 0;
  // The outputs were set to 0 before, so a caller that ignores an error sees no rights. Memory can
  // run out here because the snapshot is copied to the heap.
  return CMUtlCatchNoMemory([&] { return EffectiveRights(pszPath, hUser, pulRights, pulDeniedRights); });
}

RTS_RESULT ObjectDBSetModified(RTS_HANDLE) {
  if (!Ready()) return ERR_NOT_INITIALISED;
  // Marks the database in use without an entry being added, so it is stored at shutdown and
  // unknown paths are refused from now on.
  s_inUse = true;
  return ERR_OK;
}

RTS_RESULT ObjectDBLoad(RTS_HANDLE) { return Ready() ? LoadFile() : ERR_NOT_INITIALISED; }

RTS_RESULT ObjectDBStore(RTS_HANDLE) {
  return CMUtlCatchNoMemory([]() -> RTS_RESULT {
    MemPoolScope lock(s_hObjects);
    // An empty tree is not written, so a file from before stays as it is.
    if (s_pFirst == nullptr) return ERR_NO_OBJECT;
    const std::string text = FileText();
    // A failed write is reported with the same ERR_NO_OBJECT as an empty tree, so the result does
    // not tell the two apart.
    return SysFileWriteReplace(OBJECTDB_FILE, text.data(), static_cast<RTS_UI32>(text.size()), nullptr,
                               SYSFILE_REPLACE_PRIVATE) == ERR_OK
               ? ERR_OK
               : ERR_NO_OBJECT;
  });
}

RTS_RESULT ObjectDBClear(RTS_HANDLE hObjectDB) {
  ObjectDBClearAllRights(hObjectDB);
  return SysFileDelete(OBJECTDB_FILE);
}

RTS_RESULT ObjectDBClearAllRights(RTS_HANDLE) {
  MemPoolScope lock(s_hObjects);
  // Just the entries go. The objects, their used rights and the in-use mark stay, so logins other
  // than administrators then have no rights on these objects.
  for (ObjectNode* o = s_pFirst; o != nullptr; o = o->pNext) ClearEntries(o);
  return ERR_OK;
}

RTS_HANDLE ObjectDBAddObject(RTS_HANDLE, const char* pszPath, RTS_RESULT* pResult) {
  if (pszPath == nullptr) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  if (!Ready()) return CMUtlAnswer(pResult, ERR_NOT_INITIALISED, RTS_INVALID_HANDLE);
  // As in ObjectDBGetObject, ERR_NO_MEMORY is written in advance and AddPath replaces it with its
  // own result.
  ObjectNode* object = CMUtlCatchNoMemory<ObjectNode*>(CMUtlAnswer<ObjectNode*>(pResult, ERR_NO_MEMORY, nullptr), [&] {
    MemPoolScope lock(s_hObjects);
    return AddPath(pszPath, pResult);
  });
  if (object == nullptr) return RTS_INVALID_HANDLE;
  // Called after the lock was released, and again on later additions, also when the object existed
  // before.
  UserMgrRegisterObjectDB(&s_object.read);
  return object;
}

RTS_HANDLE ObjectDBAddObjectWithFlags(RTS_HANDLE hObjectDB, const char* pszPath, RTS_UI32 ulFlags,
                                      RTS_RESULT* pResult) {
  RTS_HANDLE object = ObjectDBAddObject(hObjectDB, pszPath, pResult);
  if (object != RTS_INVALID_HANDLE && ulFlags != 0) {
    MemPoolScope lock(s_hObjects);
    // The lock was free since ObjectDBAddObject returned, so the object may be gone by now and is
    // looked up again before it is written to.
    if (ObjectNode* o = Valid(object)) o->ulFlags |= ulFlags;
  }
  return object;
}

RTS_RESULT ObjectDBRemoveObject(RTS_HANDLE, RTS_HANDLE hObject) {
  if (hObject == RTS_INVALID_HANDLE) return ERR_PARAMETER;
  MemPoolScope lock(s_hObjects);
  ObjectNode* object = Valid(hObject);
  if (object == nullptr) return ERR_PARAMETER;
  // Removes the objects below as well, so their handles become invalid too. Saved used rights stay
  // in their table.
  RemoveTree(object);
  return ERR_OK;
}

RTS_HANDLE ObjectDBAddChild(RTS_HANDLE, RTS_HANDLE hParent, const char* pszName, RTS_RESULT* pResult) {
  if (pszName == nullptr) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  if (!Ready()) return CMUtlAnswer(pResult, ERR_NOT_INITIALISED, RTS_INVALID_HANDLE);
  ObjectNode* object = CMUtlCatchNoMemory<ObjectNode*>(CMUtlAnswer<ObjectNode*>(pResult, ERR_NO_MEMORY, nullptr), [&] {
    MemPoolScope lock(s_hObjects);
    ObjectNode* parent = nullptr;
    if (hParent != RTS_INVALID_HANDLE && (parent = Valid(hParent)) == nullptr)
      return CMUtlAnswer<ObjectNode*>(pResult, ERR_PARAMETER, nullptr);
    // "/" is accepted as a name for the root of the slash tree alone; below a parent it has to
    // pass the name check like other names.
    const bool slashRoot = parent == nullptr && strcmp(pszName, kSlashRoot) == 0;
    if (!slashRoot && !UserDBIsStorableName(pszName)) return CMUtlAnswer<ObjectNode*>(pResult, ERR_PARAMETER, nullptr);
    // Without a parent a dotted name is sought at any depth, as in AddPath, so adding "Logger" may
    // return the existing "Device.Logger".
    ObjectNode* found = parent != nullptr ? Child(parent, pszName) : slashRoot ? SlashRoot() : AnyDotted(pszName);
    if (found != nullptr) return CMUtlAnswer(pResult, ERR_OK, found);
    // Counts the parent's path, a separator, the name and the terminator: "Device" and "Logger"
    // need 6 + 1 + 6 + 1 = 14 bytes.
    if (parent != nullptr && FullPath(parent).size() + 1 + strlen(pszName) + 1 > OBJECTDB_PATH_SIZE)
      return CMUtlAnswer<ObjectNode*>(pResult, ERR_BUFFERSIZE, nullptr);
    return NewObject(parent, pszName, pResult);
  });
  if (object == nullptr) return RTS_INVALID_HANDLE;
  UserMgrRegisterObjectDB(&s_object.read);
  return object;
}

RTS_RESULT ObjectDBSetUsedRights(RTS_HANDLE, RTS_HANDLE hObject, RTS_UI32 ulUsedRights) {
  if (hObject == RTS_INVALID_HANDLE) return ERR_PARAMETER;
  if (!Ready()) return ERR_NOT_INITIALISED;
  return CMUtlCatchNoMemory([&]() -> RTS_RESULT {
    MemPoolScope lock(s_hObjects);
    ObjectNode* object = Valid(hObject);
    if (object == nullptr) return ERR_PARAMETER;
    const std::string path = FullPath(object);
    if (path.size() + 1 > OBJECTDB_PATH_SIZE) return ERR_BUFFERSIZE;
    // A value saved for the path takes precedence over the argument. This is how an object that
    // was removed and made again gets its used rights back.
    for (const UsedRightsEntry* u = s_pUsed; u != nullptr; u = u->pNext) {
      if (path == u->szPath) {
        object->ulUsedRights = u->ulUsedRights;
        return ERR_OK;
      }
    }
    // With nothing saved, 0 is no value to store: the call ends here, and the object keeps its
    // used rights.
    if (ulUsedRights == 0) return ERR_NO_OBJECT;
    auto* entry = static_cast<UsedRightsEntry*>(MemPoolGetBlock2(s_hUsed, 1, kName, nullptr));
    if (entry == nullptr) return ERR_NO_MEMORY;
    entry->ulUsedRights = ulUsedRights;
    CMUtlSafeStrCpy(entry->szPath, sizeof entry->szPath, path.c_str());
    UsedRightsEntry** at = &s_pUsed;
    while (*at != nullptr) at = &(*at)->pNext;
    entry->pNext = nullptr;
    *at = entry;
    // Set after the entry was obtained, so that the object and the table agree even when the pool
    // has no block left.
    object->ulUsedRights = ulUsedRights;
    return ERR_OK;
  });
}

RTS_RESULT ObjectDBSetObjectId(RTS_HANDLE, RTS_HANDLE hObject, RTS_UI32 ulId) {
  MemPoolScope lock(s_hObjects);
  ObjectNode* object = Valid(hObject);
  if (object == nullptr) return ERR_PARAMETER;
  object->ulId = ulId;
  return ERR_OK;
}

RTS_RESULT ObjectDBAddGroup(RTS_HANDLE, RTS_HANDLE hObject, RTS_HANDLE hGroup) {
  if (hObject == RTS_INVALID_HANDLE || hGroup == RTS_INVALID_HANDLE) return ERR_PARAMETER;
  MemPoolScope lock(s_hObjects);
  ObjectNode* object = Valid(hObject);
  if (object == nullptr) return ERR_PARAMETER;
  // An existing entry keeps its masks and its place, so repeating the call is harmless.
  if (HasEntry(object, hGroup)) return ERR_OK;
  char group[USERDB_NAME_SIZE];
  // The name is recorded now, so that SameGroup can later notice when the handle has passed to
  // another group.
  if (UserMgrGroupGetName(hGroup, group, sizeof group) != ERR_OK) group[0] = '\0';
  const RTS_RESULT result = AppendEntry(object, hGroup, group);
  if (result == ERR_OK) s_inUse = true;
  return result;
}

RTS_RESULT ObjectDBRemoveGroup(RTS_HANDLE, RTS_HANDLE hObject, RTS_HANDLE hGroup) {
  MemPoolScope lock(s_hObjects);
  ObjectNode* object = Valid(hObject);
  if (object == nullptr) return ERR_PARAMETER;
  // Walks over the links rather than the entries, so removing the first entry needs no special
  // case. One removal is enough, as a group has one entry at most.
  for (RightsEntry** at = &object->pEntries; *at != nullptr; at = &(*at)->pNext) {
    if ((*at)->hGroup == hGroup) {
      RightsEntry* entry = *at;
      *at = entry->pNext;
      MemPoolPutBlock(entry);
      return ERR_OK;
    }
  }
  return ERR_PARAMETER;
}

RTS_RESULT ObjectDBSetGroupRights(RTS_HANDLE, RTS_HANDLE hObject, RTS_HANDLE hGroup, RTS_UI32 ulRights) {
  MemPoolScope lock(s_hObjects);
  ObjectNode* object = Valid(hObject);
  RightsEntry* entry = object != nullptr ? EntryOf(object, hGroup) : nullptr;
  // Rights can be set just for a group that was added before. This covers an unknown object and a
  // group without an entry alike.
  if (entry == nullptr) return ERR_PARAMETER;
  entry->ulRights = ulRights;
  return ERR_OK;
}

RTS_RESULT ObjectDBSetGroupDeniedRights(RTS_HANDLE, RTS_HANDLE hObject, RTS_HANDLE hGroup, RTS_UI32 ulDeniedRights) {
  MemPoolScope lock(s_hObjects);
  ObjectNode* object = Valid(hObject);
  RightsEntry* entry = object != nullptr ? EntryOf(object, hGroup) : nullptr;
  if (entry == nullptr) return ERR_PARAMETER;
  // Replaces the mask and leaves the granted one alone. A bit set in both counts as granted, as
  // EffectiveRights puts the grant first within a level.
  entry->ulDeniedRights = ulDeniedRights;
  return ERR_OK;
}

RTS_RESULT ObjectDBClearRights(RTS_HANDLE, RTS_HANDLE hObject) {
  MemPoolScope lock(s_hObjects);
  ObjectNode* object = Valid(hObject);
  if (object == nullptr) return ERR_PARAMETER;
  // The object stays in the tree and its handle stays valid. Its rights then come from its
  // ancestors, unless its flags stop the inheritance.
  ClearEntries(object);
  return ERR_OK;
}

RTS_UI32 ObjectDBIsInUse(void) { return s_inUse.load() ? 1 : 0; }

}  // extern "C"
