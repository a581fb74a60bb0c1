// Audit texts, the objects of the user management, the administration of
// users and groups, the default groups and rights, and the first-start
// build of a default database.
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "CMUtils.h"
#include "CmpAuditTrail.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpUserMgrInternal.h"
#include "SysTimeRtc.h"

namespace {

// Both endings carry their own leading space, because the formats in UserMgrFormatAudit put them
// straight behind the text or the closing quote.
constexpr char kEnding[] = " successful";
constexpr char kFailed[] = " failed";
// 0x1 | 0x2 = 0x3: read and write are the used rights of the user management's own objects;
// control and execute are left out.
constexpr RTS_UI32 kUsedRightsUserMgmt = USERMGR_RIGHT_READ | USERMGR_RIGHT_WRITE;
// strncmp compares this many characters, so the name "Anonymous" and longer names that start with
// it match. It must stay the length of that word.
constexpr RTS_UI32 kAnonymousPrefixLength = 9;  // "Anonymous"
constexpr RTS_UI32 kInfoIdAudit = 0;

// Both event handles are created by UserMgrServiceEventsInit2 and reset by
// UserMgrServiceEventsExit2. While one is RTS_INVALID_HANDLE, its event is not posted and the code
// around it goes on.
RTS_HANDLE s_hCreateDatabase = RTS_INVALID_HANDLE;
RTS_HANDLE s_hChanged = RTS_INVALID_HANDLE;
// The communication stage was reached: CH_EXIT3 takes the user management's
// objects out of the tree again.
bool s_commReached = false;

// Names that UserMgrGroupAdd refuses. "Everyone" must match as a whole, "Anonymous" as a prefix,
// both with regard to case: "AnonymousWeb" is reserved, while "Everyone2" and "everyone" are not.
bool ReservedGroupName(const char* pszName) {
  return strcmp(pszName, "Everyone") == 0 || strncmp(pszName, "Anonymous", kAnonymousPrefixLength) == 0;
}

// "Service" gives "Device.UserManagement.Groups.Service". A name that fits USERMGR_NAME_SIZE needs
// at most 28 + 1 + 59 characters and the terminator, well within USERMGR_PATH_SIZE; snprintf cuts
// a longer one and still terminates it.
void GroupObjectPath(char* pszPath, RTS_UI32 ulSize, const char* pszGroup) {
  snprintf(pszPath, ulSize, "%s.%s", USERMGR_OBJECT_GROUPS, pszGroup);
}

// The object's own name for audit texts.
void ObjectName(RTS_HANDLE hObject, char* pszName, RTS_UI32 ulSize) {
  // The size is passed by pointer, so a copy goes to the provider and ulSize stays intact for the
  // fallback below.
  RTS_UI32 size = ulSize;
  // A failed lookup still leaves a readable text in the buffer, so callers can audit without
  // checking for an error.
  if (UserMgrCallProvider(UserMgrObjectDB(), &OBJECTDB_READ_ITF::pfObjectDBGetObjectName, RTS_RESULT{ERR_PARAMETER},
                          hObject, pszName, &size) != ERR_OK)
    CMUtlSafeStrCpy(pszName, ulSize, "<unknown object>");
}

// Falls back in the same way as ObjectName, so an invalid group handle also ends up as a printable
// name in the audit text.
void GroupName(RTS_HANDLE hGroup, char* pszName, RTS_UI32 ulSize) {
  if (UserMgrGroupGetName(hGroup, pszName, ulSize) != ERR_OK) CMUtlSafeStrCpy(pszName, ulSize, "<unknown group>");
}

// The rights functions that use this take no acting login, so these entries are written without a
// user name. The audited result is that of the change, not of the name lookups.
RTS_RESULT AuditObject(const char* pszText, RTS_HANDLE hObject, RTS_HANDLE hGroup, RTS_RESULT result) {
  char object[256], group[USERMGR_NAME_SIZE];
  ObjectName(hObject, object, sizeof(object));
  // UserMgrObjectClearRights passes no group; its entry names the object alone.
  if (hGroup == RTS_INVALID_HANDLE)
    return UserMgrLogAudit(RTS_INVALID_HANDLE, kInfoIdAudit, pszText, object, nullptr, result);
  GroupName(hGroup, group, sizeof(group));
  return UserMgrLogAudit(RTS_INVALID_HANDLE, kInfoIdAudit, pszText, group, object, result);
}

}  // namespace

// Takes the group's entry off the objects in the tree. It needs a handle that is still valid, so
// UserMgrGroupRemove calls it before the group is deleted. It goes to the provider directly
// instead of through UserMgrObjectRemoveGroup, which would write an audit entry per object.
void UserMgrRemoveGroupFromObjects(RTS_HANDLE hGroup) {
  OBJECTDB_READ_ITF* read = UserMgrObjectDB();
  // Starting with ERR_FAILED ends the loop at once if the first call leaves the result unset.
  RTS_RESULT r = ERR_FAILED;
  // The removal's result is ignored, since an object without an entry for this group must not stop
  // the walk. Removing an entry leaves the object itself in place, so it can still serve as the
  // position for the next step.
  for (RTS_HANDLE o = UserMgrCallProvider(read, &OBJECTDB_READ_ITF::pfObjectDBGetFirstObject, RTS_INVALID_HANDLE, &r);
       o != RTS_INVALID_HANDLE && r == ERR_OK;
       o = UserMgrCallProvider(read, &OBJECTDB_READ_ITF::pfObjectDBGetNextObject, RTS_INVALID_HANDLE, o, &r))
    UserMgrCallProvider(UserMgrObjectDBEdit(), &OBJECTDB_EDIT_ITF::pfObjectDBRemoveGroup, RTS_RESULT{ERR_PARAMETER}, o,
                        hGroup);
}

namespace {

// The handle decides, not the result: used rights are set whenever the provider hands back an
// object. pResult carries the result of the add alone; that of setting the used rights is dropped.
RTS_HANDLE AddObjectWithUsedRights(const char* pszPath, RTS_RESULT* pResult) {
  RTS_HANDLE h = UserMgrObjectAdd(pszPath, pResult);
  if (h != RTS_INVALID_HANDLE) UserMgrObjectSetUsedRights(h, kUsedRightsUserMgmt);
  return h;
}

// The user management's objects, parent first.
const char* const kUserMgmtObjects[] = {USERMGR_OBJECT, USERMGR_OBJECT_GROUPS, USERMGR_OBJECT_USERS,
                                        USERMGR_OBJECT_ACCESS_RIGHTS};

// Calls fn(name) for every group of the group database, first to last; the
// walk ends at the first error.
template <typename Fn>
void ForEachGroupName(Fn fn) {
  // fn must not remove groups, because the walk continues from the current group's handle. The
  // callers in this code touch objects only.
  GROUPDB_READ_ITF* groups = UserMgrGroupDB();
  RTS_RESULT r = ERR_FAILED;
  for (RTS_HANDLE g = UserMgrCallProvider(groups, &GROUPDB_READ_ITF::pfGroupDBGetFirstGroup, RTS_INVALID_HANDLE, &r);
       g != RTS_INVALID_HANDLE && r == ERR_OK;
       g = UserMgrCallProvider(groups, &GROUPDB_READ_ITF::pfGroupDBGetNextGroup, RTS_INVALID_HANDLE, g, &r)) {
    // The name lives in this buffer just for the duration of the call, so fn must copy what it
    // wants to keep.
    char name[USERMGR_NAME_SIZE];
    if (UserMgrGroupGetName(g, name, sizeof(name)) != ERR_OK) break;
    fn(name);
  }
}

// The default rights: per object, per group in this order, the allowed and
// denied masks (kNoCall: the call is not made).
constexpr RTS_UI32 kNoCall = 0xDEADu;  // never a mask of the table
// All 32 bits, including those that have no USERMGR_RIGHT_ constant.
constexpr RTS_UI32 kAll = USERMGR_RIGHTS_ALL;
// The values index the handle array in UserMgrCreateDefaultRights. Whoever changes the order here
// must change it there too, or the groups receive each other's rights.
enum Group { kAdmin, kService, kDeveloper, kWatch };
// One object and group pair. A mask of 0 is a real value that is written, whereas kNoCall leaves
// that mask as it is.
struct RightsRow {
  const char* object;
  Group group;
  RTS_UI32 allowed;
  RTS_UI32 denied;
};
// Masks add up the USERMGR_RIGHT_ bits: 9 is read (1) plus execute (8), and its denied partner
// 0xFFFFFFF6 is every other bit. In the same way 1 pairs with 0xFFFFFFFE. An object or group that
// does not exist makes its rows drop out, so the table may name objects of components that are not
// loaded.
const RightsRow kDefaultRights[] = {
    {"Device", kAdmin, kAll, kNoCall},
    {"Device", kService, 9, 0xFFFFFFF6u},
    {"Device", kDeveloper, 9, 0xFFFFFFF6u},
    {"Device", kWatch, 1, 0xFFFFFFFEu},
    {USERMGR_OBJECT, kAdmin, kAll, kNoCall},
    {USERMGR_OBJECT, kService, 0, kAll},
    {USERMGR_OBJECT, kDeveloper, 0, kAll},
    {USERMGR_OBJECT, kWatch, 0, kAll},
    {"Device.PlcShell", kAdmin, kAll, kNoCall},
    {"Device.PlcShell", kService, kNoCall, kAll},
    {"Device.PlcShell", kDeveloper, kNoCall, kAll},
    {"Device.PlcShell", kWatch, kNoCall, kAll},
    {"Device.PlcLogic", kAdmin, kAll, kNoCall},
    {"Device.PlcLogic", kDeveloper, kAll, kNoCall},
    {"Device.PlcLogic", kService, 1, 0xFFFFFFFEu},
    {"Device.PlcLogic", kWatch, 1, 0xFFFFFFFEu},
    {"Device.PlcLogic.__Backup&Restore", kDeveloper, 3, kNoCall},
    {"Device.PlcLogic.__Backup&Restore", kService, 3, kNoCall},
    {"Device.PlcLogic.__Backup&Restore", kWatch, kNoCall, kAll},
    {"Device.Settings", kAdmin, kAll, kNoCall},
    {"Device.Settings", kDeveloper, kAll, kNoCall},
    {"Device.Settings", kService, 2, kNoCall},
    {"Device.Settings.SecuritySettings", kAdmin, kAll, kNoCall},
    {"Device.Settings.SecuritySettings", kService, kNoCall, 2},
    {"Device.Settings.SecuritySettings", kDeveloper, kNoCall, 2},
    {"Device.Settings.SecuritySettings", kWatch, kNoCall, 2},
    {"Device.X509", kAdmin, kAll, kNoCall},
    {"Device.X509", kDeveloper, kNoCall, kAll},
    {"Device.X509", kService, kNoCall, kAll},
    {"Device.X509", kWatch, kNoCall, kAll},
    {"/", kAdmin, kAll, kNoCall},
    {"/", kService, kAll, kNoCall},
    {"/", kDeveloper, kAll, kNoCall},
    {"/", kWatch, 1, 0xFFFFFFFEu},
    {"Device.DeviceManagement", kAdmin, 4, kNoCall},
    {"Device.DeviceManagement", kService, 4, kNoCall},
    {"Device.DeviceManagement", kDeveloper, kNoCall, 4},
    {"Device.DeviceManagement", kWatch, kNoCall, 4},
};

}  // namespace

// Puts the user management's objects into the rights tree at start-up. Failures are not reported:
// without a rights provider the adds do nothing and the start goes on.
RTS_RESULT UserMgrObjectsInit3() {
  s_commReached = false;
  // The fixed objects come first, because the group objects added next lie below
  // USERMGR_OBJECT_GROUPS.
  for (const char* path : kUserMgmtObjects) AddObjectWithUsedRights(path, nullptr);
  // Covers the groups the database already holds; a group created later gets its object in
  // UserMgrGroupAdd.
  ForEachGroupName([](const char* pszGroup) {
    char path[USERMGR_PATH_SIZE];
    GroupObjectPath(path, sizeof(path), pszGroup);
    AddObjectWithUsedRights(path, nullptr);
  });
  return ERR_OK;
}

// Sets the mark that UserMgrObjectsExit3 tests; UserMgrObjectsInit3 clears it at the start of each
// run.
void UserMgrObjectsInitComm() { s_commReached = true; }

// Undoes UserMgrObjectsInit3 from the leaves up. Clearing the mark makes a second call do nothing.
RTS_RESULT UserMgrObjectsExit3() {
  if (!s_commReached) return ERR_OK;
  s_commReached = false;
  // The rights file was stored before (CH_EXIT_TASKS): removing the objects
  // from the tree in memory loses no rights.
  auto remove = [](const char* pszPath) {
    // Looked up by path, since no handles are kept from start-up.
    const RTS_HANDLE object = UserMgrObjectGetHandle(pszPath, nullptr);
    // An object that is not in the tree is passed over; UserMgrObjectRemove would write a failed
    // audit entry for it.
    if (object != RTS_INVALID_HANDLE) UserMgrObjectRemove(object);
  };
  // The group objects go before their parent, USERMGR_OBJECT_GROUPS. The group database must still
  // be registered here, as the paths are formed from its names.
  ForEachGroupName([&](const char* pszGroup) {
    char path[USERMGR_PATH_SIZE];
    GroupObjectPath(path, sizeof(path), pszGroup);
    remove(path);
  });
  // The root comes last, the reverse of kUserMgmtObjects, so no object is removed while these
  // children still hang below it.
  for (const char* path : {USERMGR_OBJECT_GROUPS, USERMGR_OBJECT_USERS, USERMGR_OBJECT_ACCESS_RIGHTS, USERMGR_OBJECT})
    remove(path);
  return ERR_OK;
}

// Creation errors are not reported. Code that posts tests the handle first, so a missing event
// just means that nobody is notified.
RTS_RESULT UserMgrServiceEventsInit2() {
  const EVENT_CREATE_OPTIONS once = {1, EVENT_FLAG_NO_IEC};
  s_hCreateDatabase = EventCreate3(EVT_UserMgrCreateDatabase, CMPID_CmpUserMgr, &once, nullptr);
  s_hChanged = EventCreate(EVT_UserMgrChanged, CMPID_CmpUserMgr, nullptr);
  return ERR_OK;
}

RTS_RESULT UserMgrServiceEventsExit2() {
  // The loop runs over the addresses, so the variables themselves are reset and not copies of
  // them. After this, UserMgrPostChanged does nothing.
  for (RTS_HANDLE* h : {&s_hCreateDatabase, &s_hChanged}) {
    if (*h != RTS_INVALID_HANDLE) EventDelete(*h);
    *h = RTS_INVALID_HANDLE;
  }
  return ERR_OK;
}

void UserMgrPostChanged(RTS_UI32 ulUsersOrGroups, RTS_UI32 ulRights) {
  // The callbacks' parameter is this pair of 32-bit values, in this order.
  RTS_UI32 record[2] = {ulUsersOrGroups, ulRights};
  if (s_hChanged != RTS_INVALID_HANDLE) EventPostArgs(s_hChanged, 1, 1, record);
}

extern "C" {

// Builds the text from the names that are given. A null first name leaves the second unused too.
// Text that does not fit is cut at the end, so the ending is the first part to be lost.
void UserMgrFormatAudit(char* pszOut, RTS_UI32 ulSize, const char* pszText, const char* pszName1, const char* pszName2,
                        RTS_RESULT result) {
  const char* ending = result == ERR_OK ? kEnding : kFailed;
  if (pszText == nullptr) pszText = "";
  if (pszName1 == nullptr) {
    snprintf(pszOut, ulSize, "%s%s", pszText, ending);
  } else if (pszName2 == nullptr) {
    // With a single name a '_' in the text is not treated as a separator.
    snprintf(pszOut, ulSize, "%s '%s'%s", pszText, pszName1, ending);
  } else if (const char* cut = strchr(pszText, '_')) {
    // "Add user_to Group" with the names "Service" and "op1" is cut at offset 8 and gives "Add
    // user 'op1' to Group 'Service' successful". Only the first '_' separates; the precision of
    // %.*s ends the first part there.
    snprintf(pszOut, ulSize, "%.*s '%s' %s '%s'%s", static_cast<int>(cut - pszText), pszText, pszName2, cut + 1,
             pszName1, ending);
  } else {
    snprintf(pszOut, ulSize, "%s '%s' '%s'%s", pszText, pszName1, pszName2, ending);
  }
}

// The functions here ignore this result, so a failing audit trail does not change the outcome of
// the audited operation.
RTS_RESULT UserMgrLogAudit(USERMGR_USER_HANDLE hUser, RTS_UI32 ulInfoId, const char* pszText, const char* pszName1,
                           const char* pszName2, RTS_RESULT result) {
  char text[512];
  UserMgrFormatAudit(text, sizeof(text), pszText, pszName1, pszName2, result);
  // Refused and failed operations are logged as errors, so they stand out from the successful
  // ones.
  const RTS_UI32 logClass = result != ERR_OK ? LOG_ERROR : LOG_INFO;
  char name[USERMGR_NAME_SIZE] = "";
  RTS_UI32 entryFlags = 0;
  // The entry carries a user name only for a known login that is not the internal identity. The
  // text is passed through "%s", because it contains names from callers and a percent sign in one
  // would otherwise be read as a format.
  if (hUser != RTS_INVALID_HANDLE && UserMgrLoginName(hUser, name, sizeof(name), &entryFlags) &&
      !(entryFlags & USERMGR_ENTRY_INTERNAL))
    return AuditTrailAddByUser(name, CMPID_CmpUserMgr, logClass, result, ulInfoId, "%s", text);
  // Reached for object changes, unknown logins and the internal identity, for instance during the
  // first-start build.
  return AuditTrailAddByUser(nullptr, CMPID_CmpUserMgr, logClass, result, ulInfoId, "%s", text);
}

// ---- objects ------------------------------------------------------------------

RTS_HANDLE UserMgrObjectAdd(const char* pszObject, RTS_RESULT* pResult) {
  OBJECTDB_EDIT_ITF* itf = UserMgrObjectDBEdit();
  // Returns before the audit, so a runtime without a rights provider writes no entries for objects
  // its components try to register.
  if (itf == nullptr) return CMUtlAnswer(pResult, ERR_NOT_IMPLEMENTED, RTS_INVALID_HANDLE);
  // A local result is needed because the audit reads it and callers may pass a null pResult.
  // ERR_FAILED stands if the provider sets nothing.
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE h =
      UserMgrCallProvider(itf, &OBJECTDB_EDIT_ITF::pfObjectDBAddObject, RTS_INVALID_HANDLE, pszObject, &result);
  UserMgrLogAudit(RTS_INVALID_HANDLE, kInfoIdAudit, "Add object", pszObject, nullptr, result);
  return CMUtlAnswer(pResult, result, h);
}

RTS_HANDLE UserMgrObjectGetHandle(const char* pszObject, RTS_RESULT* pResult) {
  OBJECTDB_READ_ITF* itf = UserMgrObjectDB();
  if (itf == nullptr) return CMUtlAnswer(pResult, ERR_NOT_IMPLEMENTED, RTS_INVALID_HANDLE);
  // Lookups are not audited, so the caller's pointer goes straight to the provider.
  return UserMgrCallProvider(itf, &OBJECTDB_READ_ITF::pfObjectDBGetObject, RTS_INVALID_HANDLE, pszObject, pResult);
}

RTS_RESULT UserMgrObjectReleaseHandle(RTS_HANDLE hObject) {
  return UserMgrCallProvider(UserMgrObjectDB(), &OBJECTDB_READ_ITF::pfObjectDBReleaseObject,
                             RTS_RESULT{ERR_NOT_IMPLEMENTED}, hObject);
}

// Unlike the changes of group rights, this is not audited.
RTS_RESULT UserMgrObjectSetUsedRights(RTS_HANDLE hObject, USERMGR_RIGHTS ulUsedRights) {
  return UserMgrCallProvider(UserMgrObjectDBEdit(), &OBJECTDB_EDIT_ITF::pfObjectDBSetUsedRights,
                             RTS_RESULT{ERR_NOT_IMPLEMENTED}, hObject, ulUsedRights);
}

RTS_RESULT UserMgrObjectRemove(RTS_HANDLE hObject) {
  OBJECTDB_EDIT_ITF* itf = UserMgrObjectDBEdit();
  if (itf == nullptr) return ERR_NOT_IMPLEMENTED;
  char name[256];
  // The name must be read before the removal; afterwards the handle no longer leads to the object.
  ObjectName(hObject, name, sizeof(name));
  const RTS_RESULT r =
      UserMgrCallProvider(itf, &OBJECTDB_EDIT_ITF::pfObjectDBRemoveObject, RTS_RESULT{ERR_PARAMETER}, hObject);
  UserMgrLogAudit(RTS_INVALID_HANDLE, kInfoIdAudit, "Remove object", name, nullptr, r);
  return r;
}

RTS_HANDLE UserMgrObjectAddWithFlags(const char* pszObject, RTS_UI32 ulFlags, RTS_RESULT* pResult) {
  OBJECTDB_EDIT_ITF* itf = UserMgrObjectDBEdit();
  if (itf == nullptr) return CMUtlAnswer(pResult, ERR_NOT_IMPLEMENTED, RTS_INVALID_HANDLE);
  RTS_RESULT result = ERR_FAILED;
  // Audited with the same text as UserMgrObjectAdd; the flags do not appear in the entry.
  RTS_HANDLE h = UserMgrCallProvider(itf, &OBJECTDB_EDIT_ITF::pfObjectDBAddObjectWithFlags, RTS_INVALID_HANDLE,
                                     pszObject, ulFlags, &result);
  UserMgrLogAudit(RTS_INVALID_HANDLE, kInfoIdAudit, "Add object", pszObject, nullptr, result);
  return CMUtlAnswer(pResult, result, h);
}

RTS_HANDLE UserMgrObjectAddChild(RTS_HANDLE hParent, const char* pszChild, RTS_RESULT* pResult) {
  OBJECTDB_EDIT_ITF* itf = UserMgrObjectDBEdit();
  if (itf == nullptr) return CMUtlAnswer(pResult, ERR_NOT_IMPLEMENTED, RTS_INVALID_HANDLE);
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE h =
      UserMgrCallProvider(itf, &OBJECTDB_EDIT_ITF::pfObjectDBAddChild, RTS_INVALID_HANDLE, hParent, pszChild, &result);
  char parent[256];
  // An invalid parent yields the fallback name, so the failed attempt is audited as well.
  ObjectName(hParent, parent, sizeof(parent));
  UserMgrLogAudit(RTS_INVALID_HANDLE, kInfoIdAudit, "Add child_to object", pszChild, parent, result);
  return CMUtlAnswer(pResult, result, h);
}

RTS_RESULT UserMgrObjectGetName(RTS_HANDLE hObject, char* pszName, RTS_UI32* pulSize) {
  return UserMgrCallProvider(UserMgrObjectDB(), &OBJECTDB_READ_ITF::pfObjectDBGetObjectName,
                             RTS_RESULT{ERR_NOT_IMPLEMENTED}, hObject, pszName, pulSize);
}

RTS_HANDLE UserMgrObjectGetFirstChild(RTS_HANDLE hObject, RTS_RESULT* pResult) {
  OBJECTDB_READ_ITF* itf = UserMgrObjectDB();
  if (itf == nullptr) return CMUtlAnswer(pResult, ERR_NOT_IMPLEMENTED, RTS_INVALID_HANDLE);
  return UserMgrCallProvider(itf, &OBJECTDB_READ_ITF::pfObjectDBGetFirstChild, RTS_INVALID_HANDLE, hObject, pResult);
}

RTS_HANDLE UserMgrObjectGetNextChild(RTS_HANDLE hObject, RTS_HANDLE hPrevChild, RTS_RESULT* pResult) {
  OBJECTDB_READ_ITF* itf = UserMgrObjectDB();
  if (itf == nullptr) return CMUtlAnswer(pResult, ERR_NOT_IMPLEMENTED, RTS_INVALID_HANDLE);
  // hPrevChild is the position in the walk: a caller starts with UserMgrObjectGetFirstChild and
  // passes in the handle it got last.
  return UserMgrCallProvider(itf, &OBJECTDB_READ_ITF::pfObjectDBGetNextChild, RTS_INVALID_HANDLE, hObject, hPrevChild,
                             pResult);
}

extern "C++" {
namespace {
// A change of an object's rights through the rights provider, audited with
// the object and the group it names.
template <typename Fn, typename... Args>
RTS_RESULT EditObject(const char* pszAudit, RTS_HANDLE hObject, RTS_HANDLE hGroup, Fn OBJECTDB_EDIT_ITF::*pfn,
                      Args... args) {
  // pfn selects the entry of the provider's table, and args follow the object.
  // UserMgrObjectSetGroupRights therefore calls pfObjectDBSetGroupRights(hObject, hGroup,
  // ulRights); its group is passed twice, once for the audit and once for the call. The template
  // stands in extern "C++" because templates cannot have C linkage.
  OBJECTDB_EDIT_ITF* itf = UserMgrObjectDBEdit();
  if (itf == nullptr) return ERR_NOT_IMPLEMENTED;
  const RTS_RESULT r = UserMgrCallProvider(itf, pfn, RTS_RESULT{ERR_PARAMETER}, hObject, args...);
  // Written for failures too, with the provider's result; that result, not the audit's, goes back
  // to the caller.
  AuditObject(pszAudit, hObject, hGroup, r);
  return r;
}
}  // namespace
}

// Creates the group's entry on the object. Callers here do this before they set a mask for the
// group.
RTS_RESULT UserMgrObjectAddGroup(RTS_HANDLE hObject, RTS_HANDLE hGroup) {
  return EditObject("Add group_to object", hObject, hGroup, &OBJECTDB_EDIT_ITF::pfObjectDBAddGroup, hGroup);
}

RTS_RESULT UserMgrObjectRemoveGroup(RTS_HANDLE hObject, RTS_HANDLE hGroup) {
  return EditObject("Remove group_from object", hObject, hGroup, &OBJECTDB_EDIT_ITF::pfObjectDBRemoveGroup, hGroup);
}

RTS_RESULT UserMgrObjectSetGroupRights(RTS_HANDLE hObject, RTS_HANDLE hGroup, USERMGR_RIGHTS ulRights) {
  return EditObject("Set rights of group_on object", hObject, hGroup, &OBJECTDB_EDIT_ITF::pfObjectDBSetGroupRights,
                    hGroup, ulRights);
}

RTS_RESULT UserMgrObjectSetGroupDeniedRights(RTS_HANDLE hObject, RTS_HANDLE hGroup, USERMGR_RIGHTS ulRights) {
  return EditObject("Set denied rights of group_on object", hObject, hGroup,
                    &OBJECTDB_EDIT_ITF::pfObjectDBSetGroupDeniedRights, hGroup, ulRights);
}

RTS_RESULT UserMgrObjectClearRights(RTS_HANDLE hObject) {
  // With no group passed, the entry reads "Clear rights of object 'Device' successful".
  return EditObject("Clear rights of object", hObject, RTS_INVALID_HANDLE, &OBJECTDB_EDIT_ITF::pfObjectDBClearRights);
}

RTS_HANDLE UserMgrObjectGetFirstGroup(RTS_HANDLE hObject, RTS_RESULT* pResult) {
  OBJECTDB_READ_ITF* itf = UserMgrObjectDB();
  if (itf == nullptr) return CMUtlAnswer(pResult, ERR_NOT_IMPLEMENTED, RTS_INVALID_HANDLE);
  return UserMgrCallProvider(itf, &OBJECTDB_READ_ITF::pfObjectDBGetFirstGroup, RTS_INVALID_HANDLE, hObject, pResult);
}

RTS_HANDLE UserMgrObjectGetNextGroup(RTS_HANDLE hObject, RTS_HANDLE hPrevGroup, RTS_RESULT* pResult) {
  OBJECTDB_READ_ITF* itf = UserMgrObjectDB();
  if (itf == nullptr) return CMUtlAnswer(pResult, ERR_NOT_IMPLEMENTED, RTS_INVALID_HANDLE);
  // Continues from hPrevGroup, so removing that group's entry during a walk takes away the
  // caller's position.
  return UserMgrCallProvider(itf, &OBJECTDB_READ_ITF::pfObjectDBGetNextGroup, RTS_INVALID_HANDLE, hObject, hPrevGroup,
                             pResult);
}

RTS_RESULT UserMgrObjectGetGroupRights(RTS_HANDLE hObject, RTS_HANDLE hGroup, USERMGR_RIGHTS* pulRights,
                                       USERMGR_RIGHTS* pulDeniedRights) {
  return UserMgrCallProvider(UserMgrObjectDB(), &OBJECTDB_READ_ITF::pfObjectDBGetGroupRights,
                             RTS_RESULT{ERR_NOT_IMPLEMENTED}, hObject, hGroup, pulRights, pulDeniedRights);
}

// The editing functions above do not call this; a caller that wants its changes in the rights file
// must commit them.
RTS_RESULT UserMgrObjectsCommit() {
  return UserMgrCallProvider(UserMgrObjectDBEdit(), &OBJECTDB_EDIT_ITF::pfObjectDBStore,
                             RTS_RESULT{ERR_NOT_IMPLEMENTED});
}

// ---- administration ------------------------------------------------------------

RTS_RESULT UserMgrGroupAdd(USERMGR_USER_HANDLE hActing, const char* pszGroup) {
  // Null names are refused before the audit, since there is nothing to name in an entry.
  if (pszGroup == nullptr) return ERR_PARAMETER;
  // The checks run in a chain on one result: the first refusal skips the later steps but still
  // reaches the audit at the end.
  RTS_RESULT result = UserMgrCheckGroupObjectRights(hActing, pszGroup, USERMGR_RIGHT_WRITE);
  if (result == ERR_OK && ReservedGroupName(pszGroup)) result = ERR_OPERATION_DENIED;
  if (result == ERR_OK)
    result = UserMgrCallProvider(UserMgrGroupDBEdit(), &GROUPDB_EDIT_ITF::pfGroupDBAddGroup, RTS_RESULT{ERR_PARAMETER},
                                 pszGroup);
  if (result == ERR_OK) {
    char path[USERMGR_PATH_SIZE];
    GroupObjectPath(path, sizeof(path), pszGroup);
    // The handle can be fetched only now that the database holds the group; the object entries
    // below need it.
    const RTS_HANDLE group = UserMgrGroupGetHandle(pszGroup, nullptr);
    if (AddObjectWithUsedRights(path, nullptr) != RTS_INVALID_HANDLE) {
      const RTS_HANDLE userMgmt = UserMgrObjectGetHandle(USERMGR_OBJECT, nullptr);
      UserMgrObjectAddGroup(userMgmt, group);
      // A new group starts with nothing on the user management: no right allowed and all 32
      // denied. Members gain access there only when someone grants it.
      UserMgrObjectSetGroupRights(userMgmt, group, 0);
      UserMgrObjectSetGroupDeniedRights(userMgmt, group, USERMGR_RIGHTS_ALL);
    }
    // The add is used to obtain the object, whether or not it was in the tree before.
    const RTS_HANDLE security = AddObjectWithUsedRights("Device.Settings.SecuritySettings", &result);
    if (security != RTS_INVALID_HANDLE) {
      // A valid handle counts as success even if the add answered another result.
      result = ERR_OK;
      UserMgrObjectAddGroup(security, group);
      // Only write is denied on the security settings; the allowed mask of the new entry is not
      // touched.
      UserMgrObjectSetGroupDeniedRights(security, group, USERMGR_RIGHT_WRITE);
    }
  }
  UserMgrLogAudit(hActing, kInfoIdAudit, "Add group", pszGroup, nullptr, result);
  return result;
}

RTS_RESULT UserMgrGroupRemove(USERMGR_USER_HANDLE hActing, const char* pszGroup) {
  if (pszGroup == nullptr) return ERR_PARAMETER;
  RTS_RESULT result = UserMgrCheckGroupObjectRights(hActing, pszGroup, USERMGR_RIGHT_WRITE);
  char name[USERMGR_NAME_SIZE];
  // The copy is used for the removal, the path and the audit, so the name stays readable after the
  // group is gone, even if pszGroup points into the database's own storage.
  CMUtlSafeStrCpy(name, sizeof(name), pszGroup);
  // Replaces the result of the rights check, so the administrators' group cannot be removed by any
  // login, whatever its rights.
  if (strcmp(name, USERMGR_GROUP_ADMINISTRATOR) == 0) result = ERR_UNAVAILABLE;
  if (result == ERR_OK) {
    // Must precede the removal: afterwards the name leads to no group handle and the entries on
    // the objects could not be found.
    UserMgrRemoveGroupFromObjects(UserMgrGroupGetHandle(name, nullptr));
    result = UserMgrCallProvider(UserMgrGroupDBEdit(), &GROUPDB_EDIT_ITF::pfGroupDBRemoveGroup,
                                 RTS_RESULT{ERR_PARAMETER}, name);
    if (result == ERR_OK) {
      char path[USERMGR_PATH_SIZE];
      GroupObjectPath(path, sizeof(path), name);
      // The group's own object goes last, and only when the database has really dropped the group.
      const RTS_HANDLE object = UserMgrObjectGetHandle(path, nullptr);
      if (object != RTS_INVALID_HANDLE) UserMgrObjectRemove(object);
    }
  }
  UserMgrLogAudit(hActing, kInfoIdAudit, "Remove group ", name, nullptr, result);
  return result;
}

RTS_RESULT UserMgrUserAdd(USERMGR_USER_HANDLE hActing, const char* pszUser, USERDB_CREDENTIALS* pCredentials) {
  if (pszUser == nullptr || pCredentials == nullptr) return ERR_PARAMETER;
  // Users are created under one right for the whole user list, while groups are checked by name.
  RTS_RESULT result = UserMgrHasUserAccessRights(USERMGR_OBJECT_USERS, hActing, USERMGR_RIGHT_WRITE);
  // These names belong to the temporary users of anonymous components. A regular user of such a
  // name could be mistaken for one of them.
  if (result == ERR_OK && strncmp(pszUser, "Anonymous", kAnonymousPrefixLength) == 0) result = ERR_OPERATION_DENIED;
  // The internal identity is no user of the database.
  if (result == ERR_OK && strcmp(pszUser, UserMgrInternalName()) == 0) result = ERR_OPERATION_DENIED;
  // The policy needs the plain password, so credentials of other types pass without this check.
  if (result == ERR_OK && pCredentials->ulType == USERDB_CREDENTIAL_PASSWORD)
    result = UserMgrCheckPasswordPolicy(pszUser, pCredentials->pszPassword);
  if (result == ERR_OK)
    result = UserMgrCallProvider(UserMgrUserDBEdit(), &USERDB_EDIT_ITF::pfUserDBAddUser, RTS_RESULT{ERR_PARAMETER},
                                 pszUser, pCredentials);
  if (result == ERR_OK) {
    // The user must exist before the time can be set, so this follows the add. Its result does not
    // affect the answer.
    UserMgrCallProvider(UserMgrUserDBEdit(), &USERDB_EDIT_ITF::pfUserDBSetPasswordTime, RTS_RESULT{ERR_PARAMETER},
                        pszUser, SysTimeRtcGet(nullptr));
    // A lock entry left under this name from before must not hinder the new user's first login.
    UserMgrRemoveLockEntry(pszUser);
  }
  UserMgrLogAudit(hActing, kInfoIdAudit, "Add user", pszUser, nullptr, result);
  return result;
}

RTS_RESULT UserMgrUserRemove(USERMGR_USER_HANDLE hActing, const char* pszUser) {
  if (pszUser == nullptr) return ERR_PARAMETER;
  char name[USERMGR_NAME_SIZE];
  // The copy outlives the database's record, which matters for the memberships, the audit and the
  // closing of logins below.
  CMUtlSafeStrCpy(name, sizeof(name), pszUser);
  RTS_RESULT result = UserMgrHasUserAccessRights(USERMGR_OBJECT_USERS, hActing, USERMGR_RIGHT_WRITE);
  if (result == ERR_OK)
    result =
        UserMgrCallProvider(UserMgrUserDBEdit(), &USERDB_EDIT_ITF::pfUserDBRemoveUser, RTS_RESULT{ERR_PARAMETER}, name);
  if (result == ERR_OK) {
    // A removed user keeps no membership (a new user of the name would
    // inherit it) and no open login.
    GROUPDB_READ_ITF* groups = UserMgrGroupDB();
    RTS_RESULT r = ERR_FAILED;
    for (RTS_HANDLE g = UserMgrCallProvider(groups, &GROUPDB_READ_ITF::pfGroupDBGetFirstGroup, RTS_INVALID_HANDLE, &r);
         g != RTS_INVALID_HANDLE && r == ERR_OK;
         g = UserMgrCallProvider(groups, &GROUPDB_READ_ITF::pfGroupDBGetNextGroup, RTS_INVALID_HANDLE, g, &r)) {
      char group[USERMGR_NAME_SIZE];
      // The removal is tried on all groups without asking for membership first, and its result is
      // ignored. A group whose name cannot be read is skipped without ending the walk.
      if (UserMgrGroupGetName(g, group, sizeof(group)) == ERR_OK)
        UserMgrCallProvider(UserMgrGroupDBEdit(), &GROUPDB_EDIT_ITF::pfGroupDBRemoveMember, RTS_RESULT{ERR_PARAMETER},
                            group, name);
    }
  }
  UserMgrLogAudit(hActing, kInfoIdAudit, "Remove user", name, nullptr, result);
  // Comes after the audit on purpose: when users remove themselves, hActing is one of the logins
  // that end here, and the audit still needs its name.
  if (result == ERR_OK) UserMgrDropUser(name);
  return result;
}

RTS_RESULT UserMgrGroupAddUser(USERMGR_USER_HANDLE hActing, const char* pszGroup, const char* pszUser) {
  if (pszGroup == nullptr || pszUser == nullptr) return ERR_PARAMETER;
  // The right is checked on the group that changes, not on the user.
  RTS_RESULT result = UserMgrCheckGroupObjectRights(hActing, pszGroup, USERMGR_RIGHT_WRITE);
  if (result == ERR_OK)
    result = UserMgrCallProvider(UserMgrGroupDBEdit(), &GROUPDB_EDIT_ITF::pfGroupDBAddMember, RTS_RESULT{ERR_PARAMETER},
                                 pszGroup, pszUser);
  // The user is passed as the second name, because UserMgrFormatAudit puts that one before the '_'
  // part.
  UserMgrLogAudit(hActing, kInfoIdAudit, "Add user_to Group", pszGroup, pszUser, result);
  return result;
}

RTS_RESULT UserMgrGroupRemoveUser(USERMGR_USER_HANDLE hActing, const char* pszGroup, const char* pszUser) {
  if (pszGroup == nullptr || pszUser == nullptr) return ERR_PARAMETER;
  // Leaving a group takes the same right as joining it: write on the group.
  RTS_RESULT result = UserMgrCheckGroupObjectRights(hActing, pszGroup, USERMGR_RIGHT_WRITE);
  if (result == ERR_OK)
    result = UserMgrCallProvider(UserMgrGroupDBEdit(), &GROUPDB_EDIT_ITF::pfGroupDBRemoveMember,
                                 RTS_RESULT{ERR_PARAMETER}, pszGroup, pszUser);
  UserMgrLogAudit(hActing, kInfoIdAudit, "Remove user_from group", pszGroup, pszUser, result);
  return result;
}

// Single failures are ignored, so a group that already exists does not keep the others from being
// made. hActing needs write access to the groups; the first-start build passes the internal login.
RTS_RESULT UserMgrCreateDefaultGroups(USERMGR_USER_HANDLE hActing) {
  for (const char* group :
       {USERMGR_GROUP_WATCH, USERMGR_GROUP_SERVICE, USERMGR_GROUP_DEVELOPER, USERMGR_GROUP_ADMINISTRATOR})
    UserMgrGroupAdd(hActing, group);
  return ERR_OK;
}

RTS_RESULT UserMgrCreateDefaultRights() {
  // In the order of the enum Group, by which the rows pick their handle.
  const RTS_HANDLE groups[] = {UserMgrGroupGetHandle(USERMGR_GROUP_ADMINISTRATOR, nullptr),
                               UserMgrGroupGetHandle(USERMGR_GROUP_SERVICE, nullptr),
                               UserMgrGroupGetHandle(USERMGR_GROUP_DEVELOPER, nullptr),
                               UserMgrGroupGetHandle(USERMGR_GROUP_WATCH, nullptr)};
  for (const RightsRow& row : kDefaultRights) {
    const RTS_HANDLE object = UserMgrObjectGetHandle(row.object, nullptr);
    const RTS_HANDLE group = groups[row.group];
    // Rows without an object or a group are skipped, so this can run with some components or
    // groups absent.
    if (object == RTS_INVALID_HANDLE || group == RTS_INVALID_HANDLE) continue;
    UserMgrObjectAddGroup(object, group);
    // The row for "Device" and Service sets allowed 9 and denied 0xFFFFFFF6. Its row for
    // "Device.PlcShell" has kNoCall here, so only the denied mask is written.
    if (row.allowed != kNoCall) UserMgrObjectSetGroupRights(object, group, row.allowed);
    if (row.denied != kNoCall) UserMgrObjectSetGroupDeniedRights(object, group, row.denied);
  }
  return ERR_OK;
}

// Builds the groups and rights of a runtime that has none yet, or lets an event callback do it.
// Nothing is changed when it answers ERR_FAILED from the checks at the top.
RTS_RESULT UserMgrCreateDefaultDatabase() {
  if (UserMgrGroupDBEdit() == nullptr) return ERR_FAILED;
  if (GROUPDB_READ_ITF* groups = UserMgrGroupDB()) {
    RTS_RESULT r = ERR_FAILED;
    // A single group is enough to count as an existing database, which must not be overwritten.
    if (UserMgrCallProvider(groups, &GROUPDB_READ_ITF::pfGroupDBGetFirstGroup, RTS_INVALID_HANDLE, &r) !=
        RTS_INVALID_HANDLE)
      return ERR_FAILED;
  }
  OBJECTDB_EDIT_ITF* objects = UserMgrObjectDBEdit();
  // Rights left over from an earlier rights file would otherwise mix with the default ones.
  UserMgrCallProvider(objects, &OBJECTDB_EDIT_ITF::pfObjectDBClearAllRights, RTS_RESULT{ERR_PARAMETER});
  // No user exists at this point, so the rights checks in UserMgrGroupAdd need this identity to
  // pass.
  const USERMGR_USER_HANDLE internal = UserMgrOpenInternalLogin();
  struct {
    RTS_UI32 hUser;
    RTS_RESULT result;
  } record = {UserMgrHandleValue(internal), USERMGR_BUILD_PENDING};
  // The result is read from the record right after this call, so it relies on the callbacks having
  // run by the time it returns.
  if (s_hCreateDatabase != RTS_INVALID_HANDLE) EventPostArgs(s_hCreateDatabase, 2, 1, &record);
  RTS_RESULT result = record.result;
  // Still pending means that no callback took over, and the standard build runs. Any other value
  // is a callback's decision and is returned as it is.
  if (result == USERMGR_BUILD_PENDING) {
    UserMgrCreateDefaultGroups(internal);
    UserMgrCreateDefaultRights();
    // Follows the default rights, so the temporary entries are part of what is stored below.
    if (UserMgrAnonymousAllowed()) UserMgrAddAnonymousEntries();
    result = ERR_OK;
  }
  if (result == ERR_OK) {
    // Also runs when a callback built the database. Loading right after storing makes the tree in
    // memory match what the file yields at the next start.
    UserMgrCallProvider(objects, &OBJECTDB_EDIT_ITF::pfObjectDBStore, RTS_RESULT{ERR_PARAMETER});
    UserMgrCallProvider(objects, &OBJECTDB_EDIT_ITF::pfObjectDBLoad, RTS_RESULT{ERR_PARAMETER});
  }
  // Reached on every path after the login was opened, so the internal identity does not stay
  // logged in after a refused build.
  if (internal != RTS_INVALID_HANDLE) UserMgrLogout(internal);
  return result;
}

}  // extern "C"
