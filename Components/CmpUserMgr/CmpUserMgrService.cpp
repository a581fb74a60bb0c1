// Service group 12: the checks before each service, and the services that
// read and edit users, groups and access rights. Services without a handler
// answer ERR_L7_UNKNOWNCMD.
#include <string.h>

#include <vector>

#include "CMUtils.h"
#include "CmpDevice.h"
#include "CmpLog.h"
#include "CmpSrv.h"
#include "CmpUserMgrInternal.h"
#include "SysSem.h"

namespace {

constexpr RTS_UI32 kTagResult = 0xFF7Fu;
// Tags of the services' requests and replies.
constexpr RTS_UI32 kTagUsersEditable = 1, kTagGroupsEditable = 2, kTagName = 3, kTagMask = 4, kTagMembersOld = 6,
                   kTagMember = 7, kTagAllowed = 8, kTagDenied = 9, kTagObjectId = 10, kTagParentId = 11,
                   kTagContinue = 12, kTagUsedRights = 14, kTagUser = 129, kTagGroup = 130, kTagObject = 131;
constexpr RTS_UI32 kMaskAll = 0xFFFFFF7Fu;
constexpr RTS_UI32 kNoParent = 0xFFFFFFFFu;
// What a reply of service 3 keeps free for its continuation tags.
constexpr RTS_UI32 kContinuationRoom = 24;
constexpr char kReadObjectsNamed[] = "Device.UserManagement.Users | Device.UserManagement.Groups";
RTS_HANDLE s_hServiceLock = RTS_INVALID_HANDLE;

// ---- request reading ----------------------------------------------------------

// What enter() answers when it walked the parent's level to its end, which
// leaves the parent too.
constexpr RTS_RESULT kWalkedLevel = 0xFFFFFFFFu;

// Calls visit(id, content, size) for every data tag of the reader's current
// level and enter(id) for every parent tag (the reader inside it); enter()
// answers kWalkedLevel after walking the parent with WalkLevel, ERR_OK to
// pass it over, or an error, which ends the walk.
template <typename Visit, typename Enter>
RTS_RESULT WalkLevel(BTAG_READER* pReader, Visit visit, Enter enter) {
  RTS_UI32 id = 0;
  RTS_RESULT result = ERR_OK;
  while (SrvReaderEnter(pReader, &id, &result)) {
    RTS_UI32 isData = 0;
    BTagReaderIsDataTag(pReader, &isData);
    if (isData) {
      const RTS_UI8* content = nullptr;
      RTS_UI32 size = 0;
      if (SrvReaderContent(pReader, &content, &size) == ERR_OK) visit(id, content, size);
    } else if ((result = enter(id)) == kWalkedLevel) {
      continue;
    } else if (result != ERR_OK) {
      return result;
    }
    if ((result = SrvReaderLeave(pReader)) != ERR_OK) return result;
  }
  return result;
}

// WalkLevel inside a parent, answered as enter() answers.
template <typename Visit, typename Enter>
RTS_RESULT WalkParent(BTAG_READER* pReader, Visit visit, Enter enter) {
  const RTS_RESULT result = WalkLevel(pReader, visit, enter);
  return result == ERR_OK ? kWalkedLevel : result;
}

// The top level of the request, the reader put back where it was.
template <typename Visit>
void PeekTopLevel(BTAG_READER* pReader, Visit visit) {
  BTAG_READER_SAVEPOINT start;
  BTagReaderCreateSavePoint(pReader, &start);
  WalkLevel(pReader, visit, [](RTS_UI32) { return ERR_OK; });
  BTagReaderRestoreSavePoint(pReader, &start);
}

bool U32Of(const RTS_UI8* pContent, RTS_UI32 ulSize, RTS_UI32* pulValue) {
  if (ulSize != sizeof(RTS_UI32)) return false;
  memcpy(pulValue, pContent, sizeof(*pulValue));
  return true;
}

// A name of a request: true when it ends (at its NUL or the content's end)
// within the buffer; a longer one is not taken.
bool NameOf(const RTS_UI8* pContent, RTS_UI32 ulSize, char* pszOut, RTS_UI32 ulOutSize) {
  const std::string text = SrvText(pContent, ulSize);
  if (text.size() >= ulOutSize) return false;
  CMUtlSafeStrCpy(pszOut, ulOutSize, text.c_str());
  return true;
}

// ---- users and groups ---------------------------------------------------------

// The user flags of a property mask, and the mask of the flags.
RTS_UI32 FlagsOfMask(RTS_UI32 ulMask) {
  RTS_UI32 flags = 0;
  if (!(ulMask & USERMGR_FLAG_CHANGE_PASSWORD)) flags |= USERMGR_FLAG_CHANGE_PASSWORD;
  if (ulMask & USERMGR_FLAG_PASSWORD_CHANGEABLE) flags |= USERMGR_FLAG_PASSWORD_CHANGEABLE;
  return flags;
}

RTS_UI32 MaskOfFlags(RTS_UI32 ulFlags) {
  RTS_UI32 mask = kMaskAll;
  if (ulFlags & USERMGR_FLAG_CHANGE_PASSWORD) mask &= ~USERMGR_FLAG_CHANGE_PASSWORD;
  if (!(ulFlags & USERMGR_FLAG_PASSWORD_CHANGEABLE)) mask &= ~USERMGR_FLAG_PASSWORD_CHANGEABLE;
  return mask;
}

// Calls fn(name) for every member of the group, first to last.
template <typename Fn>
void ForEachMember(RTS_HANDLE hGroup, Fn fn) {
  GROUPDB_READ_ITF* groups = UserMgrGroupDB();
  RTS_HANDLE position = RTS_INVALID_HANDLE;
  RTS_RESULT r = ERR_FAILED;
  for (const char* member = UserMgrCallProvider(groups, &GROUPDB_READ_ITF::pfGroupDBGetFirstMember,
                                                static_cast<const char*>(nullptr), hGroup, &position, &r);
       member != nullptr && r == ERR_OK;
       member = UserMgrCallProvider(groups, &GROUPDB_READ_ITF::pfGroupDBGetNextMember,
                                    static_cast<const char*>(nullptr), hGroup, &position, &r))
    fn(member);
}

template <typename Fn>
void ForEachGroup(Fn fn) {
  GROUPDB_READ_ITF* groups = UserMgrGroupDB();
  RTS_RESULT r = ERR_FAILED;
  for (RTS_HANDLE g = UserMgrCallProvider(groups, &GROUPDB_READ_ITF::pfGroupDBGetFirstGroup, RTS_INVALID_HANDLE, &r);
       g != RTS_INVALID_HANDLE && r == ERR_OK;
       g = UserMgrCallProvider(groups, &GROUPDB_READ_ITF::pfGroupDBGetNextGroup, RTS_INVALID_HANDLE, g, &r))
    fn(g);
}

bool IsMember(RTS_HANDLE hGroup, const char* pszUser) {
  return hGroup != RTS_INVALID_HANDLE && UserMgrCallProvider(UserMgrGroupDB(), &GROUPDB_READ_ITF::pfGroupDBIsMember,
                                                             RTS_RESULT{ERR_PARAMETER}, hGroup, pszUser) == ERR_OK;
}

// ---- the services -------------------------------------------------------------

// One request in a service: the acting login, the request and where the
// service's reply tags go (behind the result tag for the services that have
// one).
struct Call {
  SRV_REQUEST& rq;
  USERMGR_USER_HANDLE user;
  BTAG_WRITER* out;
};

// Credential type of the request and of the session: ERR_OK when they are
// the same type 1 or 2; ERR_FAILED when they differ, ERR_UNAVAILABLE for a
// type other than 1 and 2.
RTS_RESULT RequestType(Call& c, RTS_UI32* pulType) {
  RTS_UI32 type = 0;
  bool haveType = false;
  PeekTopLevel(&c.rq.reader, [&](RTS_UI32 id, const RTS_UI8* content, RTS_UI32 size) {
    if (id == USERMGR_TAG_CRED_TYPE) haveType = U32Of(content, size, &type);
  });
  RTS_RESULT r = ERR_FAILED;
  const RTS_UI32 sessionType = DevGetSessionCredentialType(c.rq.ulSessionId, &r);
  if (!haveType || r != ERR_OK || type != sessionType) return ERR_FAILED;
  if (type != USERMGR_CREDENTIALS_LEGACY && type != USERMGR_CREDENTIALS_ASYMMETRIC) return ERR_UNAVAILABLE;
  *pulType = type;
  return ERR_OK;
}

// The credentials of the request in the session's type, the new password
// decoded with the second challenge; ERR_CALL_AGAIN with the challenge tags
// in the reply for a challenge request.
RTS_RESULT ReadCredentials(Call& c, RTS_UI32 ulType, char* pszUser, RTS_UI32 ulUserSize, char* pszPassword,
                           RTS_UI32 ulPasswordSize, char* pszNewPassword, RTS_UI32 ulNewPasswordSize) {
  auto read =
      ulType == USERMGR_CREDENTIALS_ASYMMETRIC ? UserMgrReadAsymmetricCredentials : UserMgrReadLegacyCredentials;
  return read(c.rq.ulSessionId, &c.rq.reader, c.out, 1, pszUser, ulUserSize, pszPassword, ulPasswordSize,
              pszNewPassword, ulNewPasswordSize);
}

// Service 1.
RTS_RESULT ReadUserManagement(Call& c) {
  SrvReplyWriter w(c.out);
  w.U32(kTagUsersEditable, UserMgrUserDBEdit() != nullptr ? kMaskAll : 0)
      .U32(kTagGroupsEditable, UserMgrGroupDBEdit() != nullptr ? kMaskAll : 0);
  USERDB_READ_ITF* users = UserMgrUserDB();
  RTS_HANDLE position = RTS_INVALID_HANDLE;
  RTS_UI32 flags = 0;
  RTS_RESULT r = ERR_FAILED;
  for (const char* name = UserMgrCallProvider(users, &USERDB_READ_ITF::pfUserDBGetFirstUser,
                                              static_cast<const char*>(nullptr), &position, &flags, &r);
       name != nullptr && r == ERR_OK && w.result() == ERR_OK;
       name = UserMgrCallProvider(users, &USERDB_READ_ITF::pfUserDBGetNextUser, static_cast<const char*>(nullptr),
                                  &position, &flags, &r))
    w.Begin(kTagUser).Text(kTagName, name).U32(kTagMask, MaskOfFlags(flags)).End(kTagUser);
  ForEachGroup([&](RTS_HANDLE g) {
    char name[USERMGR_NAME_SIZE];
    if (w.result() != ERR_OK || UserMgrGroupGetName(g, name, sizeof(name)) != ERR_OK) return;
    w.Begin(kTagGroup).Text(kTagName, name).U32(kTagMask, kMaskAll);
    ForEachMember(g, [&](const char* member) { w.Text(kTagMember, member); });
    w.End(kTagGroup);
  });
  return w.result();
}

// Service 3: the object tree depth first from the roots, continued through
// tag 12 when the reply is full.
struct TreeWalk {
  OBJECTDB_READ_ITF* objects;
  BTAG_WRITER* out;
  bool continuing;
  RTS_UI32 continueAt;
  bool full = false;
};

RTS_UI32 HandleWord(RTS_HANDLE h) { return static_cast<RTS_UI32>(reinterpret_cast<RTS_UINTPTR>(h)); }

RTS_RESULT WriteObject(TreeWalk& walk, RTS_HANDLE hObject) {
  OBJECTDB_READ_ITF* o = walk.objects;
  SrvReplyWriter w(walk.out);
  char name[USERMGR_PATH_SIZE] = "";
  RTS_UI32 size = sizeof(name), id = 0, parentId = kNoParent, used = OBJECTDB_USED_RIGHTS_ALL, flags = 0xFFFFFFFFu;
  UserMgrCallProvider(o, &OBJECTDB_READ_ITF::pfObjectDBGetObjectName, RTS_RESULT{ERR_PARAMETER}, hObject, name, &size);
  UserMgrCallProvider(o, &OBJECTDB_READ_ITF::pfObjectDBGetObjectId, RTS_RESULT{ERR_PARAMETER}, hObject, &id);
  RTS_RESULT r = ERR_FAILED;
  const RTS_HANDLE parent =
      UserMgrCallProvider(o, &OBJECTDB_READ_ITF::pfObjectDBGetParent, RTS_INVALID_HANDLE, hObject, &r);
  if (parent != RTS_INVALID_HANDLE)
    UserMgrCallProvider(o, &OBJECTDB_READ_ITF::pfObjectDBGetObjectId, RTS_RESULT{ERR_PARAMETER}, parent, &parentId);
  UserMgrCallProvider(o, &OBJECTDB_READ_ITF::pfObjectDBGetUsedRights, RTS_RESULT{ERR_PARAMETER}, hObject, &used);
  UserMgrCallProvider(o, &OBJECTDB_READ_ITF::pfObjectDBGetObjectFlags, RTS_RESULT{ERR_PARAMETER}, hObject, &flags);
  w.Begin(kTagObject).Text(kTagName, name).U32(kTagObjectId, id).U32(kTagParentId, parentId);
  if (used != OBJECTDB_USED_RIGHTS_ALL) w.U32(kTagUsedRights, used);
  if (flags != 0xFFFFFFFFu) w.U32(kTagMask, flags);
  for (RTS_HANDLE g =
           UserMgrCallProvider(o, &OBJECTDB_READ_ITF::pfObjectDBGetFirstGroup, RTS_INVALID_HANDLE, hObject, &r);
       g != RTS_INVALID_HANDLE && r == ERR_OK;
       g = UserMgrCallProvider(o, &OBJECTDB_READ_ITF::pfObjectDBGetNextGroup, RTS_INVALID_HANDLE, hObject, g, &r)) {
    char group[USERMGR_NAME_SIZE] = "";
    if (UserMgrGroupGetName(g, group, sizeof(group)) != ERR_OK) continue;
    w.Begin(kTagGroup).Text(kTagName, group);
    RTS_UI32 allowed = 0, denied = 0;
    if (UserMgrCallProvider(o, &OBJECTDB_READ_ITF::pfObjectDBGetGroupRights, RTS_RESULT{ERR_PARAMETER}, hObject, g,
                            &allowed, &denied) == ERR_OK)
      w.U32(kTagAllowed, allowed).U32(kTagDenied, denied);
    w.End(kTagGroup);
  }
  return w.End(kTagObject).result();
}

void WalkTree(TreeWalk& walk, RTS_HANDLE hObject) {
  if (walk.full) return;
  RTS_UI32 flags = 0;
  if (UserMgrCallProvider(walk.objects, &OBJECTDB_READ_ITF::pfObjectDBGetObjectFlags, RTS_RESULT{ERR_PARAMETER},
                          hObject, &flags) == ERR_OK &&
      (flags & OBJECTDB_FLAG_HIDDEN))
    return;
  if (walk.continuing && HandleWord(hObject) == walk.continueAt) walk.continuing = false;
  if (!walk.continuing) {
    BTAG_WRITER_SAVEPOINT before;
    BTagWriterCreateSavePoint(walk.out, &before);
    if (WriteObject(walk, hObject) != ERR_OK || BTagWriterGetAvailableSize(walk.out) < kContinuationRoom) {
      BTagWriterRestoreSavePoint(walk.out, &before);
      SrvReplyWriter(walk.out).U16(kTagResult, ERR_ENTRIES_REMAINING).U32(kTagContinue, HandleWord(hObject));
      walk.full = true;
      return;
    }
  }
  RTS_RESULT r = ERR_FAILED;
  for (RTS_HANDLE child = UserMgrCallProvider(walk.objects, &OBJECTDB_READ_ITF::pfObjectDBGetFirstChild,
                                              RTS_INVALID_HANDLE, hObject, &r);
       child != RTS_INVALID_HANDLE && r == ERR_OK && !walk.full;
       child = UserMgrCallProvider(walk.objects, &OBJECTDB_READ_ITF::pfObjectDBGetNextChild, RTS_INVALID_HANDLE,
                                   hObject, child, &r))
    WalkTree(walk, child);
}

// Calls fn(object) for every object of the tree in list order.
template <typename Fn>
void ForEachObject(OBJECTDB_READ_ITF* pObjects, Fn fn) {
  RTS_RESULT r = ERR_FAILED;
  for (RTS_HANDLE o =
           UserMgrCallProvider(pObjects, &OBJECTDB_READ_ITF::pfObjectDBGetFirstObject, RTS_INVALID_HANDLE, &r);
       o != RTS_INVALID_HANDLE && r == ERR_OK;
       o = UserMgrCallProvider(pObjects, &OBJECTDB_READ_ITF::pfObjectDBGetNextObject, RTS_INVALID_HANDLE, o, &r))
    fn(o);
}

bool IsRoot(OBJECTDB_READ_ITF* pObjects, RTS_HANDLE hObject) {
  RTS_RESULT r = ERR_FAILED;
  return UserMgrCallProvider(pObjects, &OBJECTDB_READ_ITF::pfObjectDBGetParent, RTS_INVALID_HANDLE, hObject, &r) ==
         RTS_INVALID_HANDLE;
}

RTS_RESULT ReadObjectRights(Call& c) {
  OBJECTDB_READ_ITF* objects = UserMgrObjectDB();
  SrvReplyWriter w(c.out);
  TreeWalk walk{objects, c.out, false, 0};
  PeekTopLevel(&c.rq.reader, [&](RTS_UI32 id, const RTS_UI8* content, RTS_UI32 size) {
    if (id == kTagContinue) walk.continuing = U32Of(content, size, &walk.continueAt);
  });
  if (walk.continuing) {
    // The handle comes from the client: it is only compared with the
    // objects' own, and one that names no object continues nothing.
    bool known = false;
    ForEachObject(objects, [&](RTS_HANDLE o) { known = known || HandleWord(o) == walk.continueAt; });
    if (!known) return w.U16(kTagResult, ERR_INVALID_HANDLE).result();
  }
  ForEachObject(objects, [&](RTS_HANDLE o) {
    if (!walk.full && IsRoot(objects, o)) WalkTree(walk, o);
  });
  return w.result();
}

// Service 4: the rights of the request replace those of the tree; a failed
// store restores the state stored before.
RTS_RESULT WriteObjectRights(Call& c) {
  OBJECTDB_READ_ITF* read = UserMgrObjectDB();
  OBJECTDB_EDIT_ITF* edit = UserMgrObjectDBEdit();
  if (read == nullptr || edit == nullptr) return ERR_NOT_IMPLEMENTED;
  SrvReplyWriter w(c.out);
  RTS_RESULT result = UserMgrCallProvider(edit, &OBJECTDB_EDIT_ITF::pfObjectDBStore, RTS_RESULT{ERR_PARAMETER});
  if (result != ERR_OK) return result;
  ForEachObject(read, [&](RTS_HANDLE o) {
    RTS_UI32 flags = 0;
    UserMgrCallProvider(read, &OBJECTDB_READ_ITF::pfObjectDBGetObjectFlags, RTS_RESULT{ERR_PARAMETER}, o, &flags);
    if (flags & OBJECTDB_FLAG_HIDDEN) return;
    UserMgrCallProvider(edit, &OBJECTDB_EDIT_ITF::pfObjectDBClearRights, RTS_RESULT{ERR_PARAMETER}, o);
    UserMgrCallProvider(edit, &OBJECTDB_EDIT_ITF::pfObjectDBSetObjectId, RTS_RESULT{ERR_PARAMETER}, o, 0u);
  });
  auto fail = [&](RTS_RESULT error) { w.U16(kTagResult, error); };
  // The parent is looked up among the objects this request made: every
  // other object's id is 0 since step 2, and the first of them would be
  // taken for a parent of id 0.
  std::vector<std::pair<RTS_UI32, RTS_HANDLE>> made;
  auto objectOfId = [&](RTS_UI32 ulId) {
    for (const auto& [id, handle] : made)
      if (id == ulId) return handle;
    return RTS_INVALID_HANDLE;
  };
  const RTS_RESULT walked = WalkLevel(
      &c.rq.reader, [](RTS_UI32, const RTS_UI8*, RTS_UI32) {},
      [&](RTS_UI32 id) -> RTS_RESULT {
        if (id != kTagObject) return ERR_OK;
        char name[USERMGR_PATH_SIZE] = "";
        bool haveName = false;
        RTS_UI32 objectId = 0;
        RTS_HANDLE object = RTS_INVALID_HANDLE;
        return WalkParent(
            &c.rq.reader,
            [&](RTS_UI32 child, const RTS_UI8* content, RTS_UI32 size) {
              if (child == kTagName) haveName = NameOf(content, size, name, sizeof(name));
              if (child == kTagObjectId) U32Of(content, size, &objectId);
              if (child != kTagParentId) return;
              RTS_UI32 parentId = kNoParent;
              RTS_RESULT r = haveName && U32Of(content, size, &parentId) ? ERR_OK : ERR_PARAMETER;
              if (r == ERR_OK) object = UserMgrObjectAddChild(objectOfId(parentId), name, &r);
              if (r == ERR_OK)
                r = UserMgrCallProvider(edit, &OBJECTDB_EDIT_ITF::pfObjectDBSetObjectId, RTS_RESULT{ERR_PARAMETER},
                                        object, objectId);
              // Used rights are remembered by path; an object without
              // remembered ones keeps its own.
              if (r == ERR_OK) UserMgrObjectSetUsedRights(object, 0);
              if (r == ERR_OK) made.emplace_back(objectId, object);
              if (r != ERR_OK) {
                object = RTS_INVALID_HANDLE;
                fail(r);
              }
            },
            [&](RTS_UI32 child) -> RTS_RESULT {
              if (child != kTagGroup) return ERR_OK;
              char group[USERMGR_NAME_SIZE] = "";
              bool haveGroup = false;
              RTS_UI32 allowed = 0, denied = 0;
              RTS_RESULT r = WalkLevel(
                  &c.rq.reader,
                  [&](RTS_UI32 entry, const RTS_UI8* content, RTS_UI32 size) {
                    if (entry == kTagName) haveGroup = NameOf(content, size, group, sizeof(group));
                    if (entry == kTagAllowed) U32Of(content, size, &allowed);
                    if (entry == kTagDenied) U32Of(content, size, &denied);
                  },
                  [](RTS_UI32) { return ERR_OK; });
              if (r != ERR_OK) return r;
              const RTS_HANDLE hGroup = haveGroup ? UserMgrGroupGetHandle(group, &r) : RTS_INVALID_HANDLE;
              if (object == RTS_INVALID_HANDLE || hGroup == RTS_INVALID_HANDLE) r = ERR_NO_OBJECT;
              if (r == ERR_OK) r = UserMgrObjectAddGroup(object, hGroup);
              if (r == ERR_OK) r = UserMgrObjectSetGroupRights(object, hGroup, allowed);
              if (r == ERR_OK) r = UserMgrObjectSetGroupDeniedRights(object, hGroup, denied);
              if (r != ERR_OK) fail(r);
              return kWalkedLevel;
            });
      });
  if (walked != ERR_OK) fail(walked);
  RTS_UI32 number = 0;
  ForEachObject(read, [&](RTS_HANDLE o) {
    UserMgrCallProvider(edit, &OBJECTDB_EDIT_ITF::pfObjectDBSetObjectId, RTS_RESULT{ERR_PARAMETER}, o, number++);
  });
  result = UserMgrCallProvider(edit, &OBJECTDB_EDIT_ITF::pfObjectDBStore, RTS_RESULT{ERR_PARAMETER});
  if (result != ERR_OK) {
    LogAdd(STD_LOGGER, CMPID_CmpUserMgr, LOG_ERROR, result, 0, "Storing user rights database failed");
    UserMgrCallProvider(edit, &OBJECTDB_EDIT_ITF::pfObjectDBClearAllRights, RTS_RESULT{ERR_PARAMETER});
    UserMgrCallProvider(edit, &OBJECTDB_EDIT_ITF::pfObjectDBLoad, RTS_RESULT{ERR_PARAMETER});
    fail(result);
  } else {
    LogAdd(STD_LOGGER, CMPID_CmpUserMgr, LOG_INFO, ERR_OK, 0, "User rights database stored successfully");
  }
  UserMgrLogAudit(c.user, 0, "Write new object rights database", nullptr, nullptr, result);
  if (result == ERR_OK) UserMgrPostChanged(0, 1);
  if (w.result() != ERR_OK) return w.result();
  return result;
}

// Service 8: the session's user changes the own password.
RTS_RESULT UpdateCredentials(Call& c) {
  RTS_UI32 type = 0;
  RTS_RESULT result = RequestType(c, &type);
  if (result == ERR_UNAVAILABLE || result == ERR_FAILED) return result;
  char password[USERMGR_NAME_SIZE] = "", newPassword[USERMGR_NAME_SIZE] = "";
  result = ReadCredentials(c, type, nullptr, 0, password, sizeof(password), newPassword, sizeof(newPassword));
  if (result == ERR_OK) result = UserMgrChangePassword(c.user, c.user, nullptr, 1, password, newPassword);
  memset(password, 0, sizeof(password));
  memset(newPassword, 0, sizeof(newPassword));
  if (result == ERR_OK) UserMgrPostChanged(1, 0);
  return result;
}

// Service 9, with the first-user path.
RTS_RESULT AddUser(Call& c) {
  RTS_UI32 mask = 0, type = 0;
  char tagName[USERMGR_NAME_SIZE] = "", name[USERMGR_NAME_SIZE] = "", password[USERMGR_NAME_SIZE] = "";
  bool nameTooLong = false;
  PeekTopLevel(&c.rq.reader, [&](RTS_UI32 id, const RTS_UI8* content, RTS_UI32 size) {
    if (id == USERMGR_TAG_PROPERTY) U32Of(content, size, &mask);
    if (id == USERMGR_TAG_USER_NAME && size > 0) nameTooLong = !NameOf(content, size, tagName, sizeof(tagName));
  });
  if (RequestType(c, &type) != ERR_OK || UserMgrUserDBEdit() == nullptr) return ERR_FAILED;
  RTS_RESULT result = ReadCredentials(c, type, name, sizeof(name), nullptr, 0, password, sizeof(password));
  if (result != ERR_OK) return result;
  if (nameTooLong) {
    memset(password, 0, sizeof(password));
    UserMgrLogAudit(c.user, 0, "Add user", nullptr, nullptr, ERR_BUFFERSIZE);
    return ERR_BUFFERSIZE;
  }
  if (tagName[0] != '\0') CMUtlSafeStrCpy(name, sizeof(name), tagName);
  if (name[0] == '\0') {
    memset(password, 0, sizeof(password));
    return ERR_FAILED;
  }

  bool firstUser = false;
  if (UserMgrUserDB() == nullptr) {
    if (SysSemTry(s_hServiceLock) != ERR_OK) {
      memset(password, 0, sizeof(password));
      return ERR_OPERATION_DENIED;
    }
    firstUser = true;
    // Another request may have made the first user meanwhile.
    if (UserMgrUserDB() != nullptr) {
      SysSemLeave(s_hServiceLock);
      firstUser = false;
    }
  }
  USERDB_CREDENTIALS credentials = {USERDB_CREDENTIAL_PASSWORD, password};
  result = UserMgrUserAdd(c.user, name, &credentials);
  memset(password, 0, sizeof(password));
  USERDB_EDIT_ITF* users = UserMgrUserDBEdit();
  if (result == ERR_OK)
    UserMgrCallProvider(users, &USERDB_EDIT_ITF::pfUserDBSetUserFlags, RTS_RESULT{ERR_PARAMETER}, name,
                        FlagsOfMask(mask));
  if (firstUser && result == ERR_OK) {
    result = UserMgrCreateDefaultDatabase();
    if (result == ERR_OK) {
      result = UserMgrCallProvider(UserMgrGroupDBEdit(), &GROUPDB_EDIT_ITF::pfGroupDBAddMember,
                                   RTS_RESULT{ERR_PARAMETER}, USERMGR_GROUP_ADMINISTRATOR, name);
      UserMgrLogAudit(c.user, 0, "Add user_to group", USERMGR_GROUP_ADMINISTRATOR, name, result);
    }
    if (result != ERR_OK) {
      // Without its administrator the controller would stay without one for
      // good: every group and user goes again, so that it can be set up anew.
      UserMgrCallProvider(UserMgrGroupDBEdit(), &GROUPDB_EDIT_ITF::pfGroupDBClear, RTS_RESULT{ERR_PARAMETER});
      UserMgrCallProvider(users, &USERDB_EDIT_ITF::pfUserDBClear, RTS_RESULT{ERR_PARAMETER});
    }
  }
  if (firstUser) SysSemLeave(s_hServiceLock);
  if (result == ERR_OK) UserMgrPostChanged(1, firstUser ? 1 : 0);
  return result;
}

// The user name of tag 16 (false without one or for one too long).
bool RequestUser(Call& c, char (&name)[USERMGR_NAME_SIZE], RTS_UI32* pulMask = nullptr, bool* pbHaveMask = nullptr) {
  bool haveName = false;
  PeekTopLevel(&c.rq.reader, [&](RTS_UI32 id, const RTS_UI8* content, RTS_UI32 size) {
    if (id == USERMGR_TAG_USER_NAME) haveName = NameOf(content, size, name, sizeof(name));
    if (id == USERMGR_TAG_PROPERTY && pulMask != nullptr && U32Of(content, size, pulMask)) *pbHaveMask = true;
  });
  return haveName && name[0] != '\0';
}

// Service 10.
RTS_RESULT RemoveUser(Call& c) {
  char name[USERMGR_NAME_SIZE] = "";
  if (!RequestUser(c, name)) return ERR_FAILED;
  RTS_RESULT result = UserMgrCheckUserObjectRights(c.user, name, USERMGR_RIGHT_WRITE);
  if (result == ERR_OK) {
    // The last administrator stays.
    const RTS_HANDLE admins = UserMgrGroupGetHandle(USERMGR_GROUP_ADMINISTRATOR, nullptr);
    RTS_UI32 members = 0;
    ForEachMember(admins, [&](const char*) { members++; });
    if (IsMember(admins, name) && members < 2) result = ERR_UNAVAILABLE;
  }
  if (result == ERR_OK) return UserMgrUserRemove(c.user, name);
  UserMgrLogAudit(c.user, 0, "Remove user", name, nullptr, result);
  return result;
}

// Service 11.
RTS_RESULT SetUserProperty(Call& c) {
  char name[USERMGR_NAME_SIZE] = "";
  RTS_UI32 mask = 0;
  bool haveMask = false;
  if (!RequestUser(c, name, &mask, &haveMask) || !haveMask) return ERR_FAILED;
  const RTS_UI32 flags = FlagsOfMask(mask);
  const RTS_RESULT result = UserMgrCallProvider(UserMgrUserDBEdit(), &USERDB_EDIT_ITF::pfUserDBSetUserFlags,
                                                RTS_RESULT{ERR_PARAMETER}, name, flags);
  if (result == ERR_OK) UserMgrSetEntryFlags(name, flags);
  UserMgrLogAudit(c.user, 0, "Set property of user", name, nullptr, result);
  if (result == ERR_OK) UserMgrPostChanged(1, 0);
  return result;
}

// Service 12: another user's password, set without the old one.
RTS_RESULT SetUserCredentials(Call& c) {
  RTS_UI32 type = 0;
  RTS_RESULT result = RequestType(c, &type);
  if (result != ERR_OK) return result;
  char name[USERMGR_NAME_SIZE] = "", newPassword[USERMGR_NAME_SIZE] = "";
  result = ReadCredentials(c, type, name, sizeof(name), nullptr, 0, newPassword, sizeof(newPassword));
  if (result == ERR_OK && name[0] == '\0') result = ERR_FAILED;
  if (result == ERR_OK) result = UserMgrChangePassword(c.user, RTS_INVALID_HANDLE, name, 0, nullptr, newPassword);
  memset(newPassword, 0, sizeof(newPassword));
  if (result == ERR_OK) UserMgrPostChanged(1, 0);
  return result;
}

// Services 13 and 15.
RTS_RESULT GroupConfig(Call& c, bool bAdd) {
  if (UserMgrGroupDBEdit() == nullptr) return ERR_OPERATION_DENIED;
  char group[USERMGR_NAME_SIZE] = "";
  bool haveGroup = false, badMember = false;
  std::vector<std::string> members;
  PeekTopLevel(&c.rq.reader, [&](RTS_UI32 id, const RTS_UI8* content, RTS_UI32 size) {
    if (id == kTagName) haveGroup = NameOf(content, size, group, sizeof(group));
    if (id == kTagMembersOld) badMember = true;
    if (id != kTagMember) return;
    const std::string member = SrvText(content, size);
    if (member.empty() || member.size() >= USERMGR_NAME_SIZE ||
        UserMgrCallProvider(UserMgrUserDBEdit(), &USERDB_EDIT_ITF::pfUserDBUserExists, RTS_UI32{0}, member.c_str()) ==
            0)
      badMember = true;
    else members.push_back(member);
  });
  if (!haveGroup || group[0] == '\0') return ERR_FAILED;
  const RTS_HANDLE existing = UserMgrGroupGetHandle(group, nullptr);
  if ((existing != RTS_INVALID_HANDLE) == bAdd || badMember) return ERR_DUPLICATE;
  RTS_RESULT result = ERR_OK;
  if (bAdd) {
    // Its own refusals (a reserved name: ERR_OPERATION_DENIED) are answered
    // as they are.
    result = UserMgrGroupAdd(c.user, group);
    if (result != ERR_OK) return result;
  } else if (strcmp(group, USERMGR_GROUP_ADMINISTRATOR) == 0 && members.empty()) {
    result = ERR_FAILED;
  } else {
    result = UserMgrCheckGroupObjectRights(c.user, group, USERMGR_RIGHT_WRITE);
    if (result == ERR_OK) {
      std::vector<std::string> current;
      ForEachMember(existing, [&](const char* member) { current.emplace_back(member); });
      for (const std::string& member : current) {
        const RTS_RESULT r = UserMgrCallProvider(UserMgrGroupDBEdit(), &GROUPDB_EDIT_ITF::pfGroupDBRemoveMember,
                                                 RTS_RESULT{ERR_PARAMETER}, group, member.c_str());
        UserMgrLogAudit(c.user, 0, "Remove user_from group", group, member.c_str(), r);
      }
    }
  }
  if (result != ERR_OK) return ERR_FAILED;
  for (const std::string& member : members) {
    const RTS_RESULT r = UserMgrCallProvider(UserMgrGroupDBEdit(), &GROUPDB_EDIT_ITF::pfGroupDBAddMember,
                                             RTS_RESULT{ERR_PARAMETER}, group, member.c_str());
    UserMgrLogAudit(c.user, 0, "Add user_to Group", group, member.c_str(), r);
  }
  UserMgrPostChanged(1, 0);
  return ERR_OK;
}

RTS_RESULT AddGroup(Call& c) { return GroupConfig(c, true); }
RTS_RESULT SetGroupConfig(Call& c) { return GroupConfig(c, false); }

// Service 14.
RTS_RESULT RemoveGroup(Call& c) {
  if (UserMgrGroupDBEdit() == nullptr) {
    UserMgrLogAudit(c.user, 0, "Remove group", nullptr, nullptr, ERR_OPERATION_DENIED);
    return ERR_OPERATION_DENIED;
  }
  char group[USERMGR_NAME_SIZE] = "";
  bool haveGroup = false;
  PeekTopLevel(&c.rq.reader, [&](RTS_UI32 id, const RTS_UI8* content, RTS_UI32 size) {
    if (id == kTagName) haveGroup = NameOf(content, size, group, sizeof(group));
  });
  if (!haveGroup || group[0] == '\0') return ERR_FAILED;
  const RTS_RESULT result = UserMgrGroupRemove(c.user, group);
  if (result == ERR_OK) UserMgrPostChanged(1, 0);
  return result;
}

// ---- the table ------------------------------------------------------------------

enum class Check {
  kNone,       // service 8
  kRead,       // the right on each object named
  kEdit,       // login and edit timeout, then the right
  kLoginOnly,  // login and edit timeout
};

struct ServiceRow {
  RTS_UI32 id;
  const char* name;
  Check check;
  const char* objects[2];
  USERMGR_RIGHTS right;
  bool resultTag;
  RTS_RESULT (*run)(Call&);
};

const ServiceRow kServices[] = {
    {USERMGR_SRV_READ,
     "Read UserManagement",
     Check::kRead,
     {USERMGR_OBJECT_USERS, USERMGR_OBJECT_GROUPS},
     USERMGR_RIGHT_READ,
     false,
     ReadUserManagement},
    {2, "Write UserManagement (discontinued)", Check::kNone, {}, 0, false, nullptr},
    {USERMGR_SRV_READ_RIGHTS,
     "Read object rights",
     Check::kRead,
     {USERMGR_OBJECT_ACCESS_RIGHTS},
     USERMGR_RIGHT_READ,
     false,
     ReadObjectRights},
    {USERMGR_SRV_WRITE_RIGHTS,
     "Write object rights",
     Check::kEdit,
     {USERMGR_OBJECT_ACCESS_RIGHTS},
     USERMGR_RIGHT_WRITE,
     true,
     WriteObjectRights},
    {5, "Add user (discontinued)", Check::kNone, {}, 0, false, nullptr},
    {6, "Delete User (discontinued)", Check::kNone, {}, 0, false, nullptr},
    {7, "Change password (discontinued)", Check::kNone, {}, 0, false, nullptr},
    {USERMGR_SRV_UPDATE_CREDENTIALS, "Update current user credentials", Check::kNone, {}, 0, true, UpdateCredentials},
    {USERMGR_SRV_ADD_USER, "Add user", Check::kEdit, {USERMGR_OBJECT_USERS}, USERMGR_RIGHT_WRITE, true, AddUser},
    {USERMGR_SRV_REMOVE_USER,
     "Remove user",
     Check::kEdit,
     {USERMGR_OBJECT_USERS},
     USERMGR_RIGHT_WRITE,
     true,
     RemoveUser},
    {USERMGR_SRV_SET_USER_PROPERTY,
     "Set user property",
     Check::kEdit,
     {USERMGR_OBJECT_USERS},
     USERMGR_RIGHT_WRITE,
     true,
     SetUserProperty},
    {USERMGR_SRV_SET_USER_CREDENTIALS,
     "Set user credentials",
     Check::kEdit,
     {USERMGR_OBJECT_USERS},
     USERMGR_RIGHT_WRITE,
     true,
     SetUserCredentials},
    {USERMGR_SRV_ADD_GROUP, "Add group", Check::kEdit, {USERMGR_OBJECT_GROUPS}, USERMGR_RIGHT_READ, true, AddGroup},
    {USERMGR_SRV_REMOVE_GROUP,
     "Remove group",
     Check::kEdit,
     {USERMGR_OBJECT_GROUPS},
     USERMGR_RIGHT_READ,
     true,
     RemoveGroup},
    {USERMGR_SRV_SET_GROUP_CONFIG, "Set group config", Check::kLoginOnly, {}, 0, true, SetGroupConfig},
    // Export and import come with the backup file.
    {USERMGR_SRV_EXPORT, "Export UserManagement", Check::kNone, {}, 0, true, nullptr},
    {USERMGR_SRV_IMPORT, "Import UserManagement", Check::kNone, {}, 0, true, nullptr},
};

const ServiceRow* RowOf(RTS_UI32 ulServiceId) {
  for (const ServiceRow& row : kServices)
    if (row.id == ulServiceId) return &row;
  return nullptr;
}

// The checks before the service: ERR_OK, or the refusal with the object and
// right to name.
RTS_RESULT CheckBefore(const ServiceRow& row, USERMGR_USER_HANDLE hUser, const char** ppszNamed,
                       USERMGR_RIGHTS* pulNamed) {
  *ppszNamed = USERMGR_OBJECT_USERS;
  *pulNamed = USERMGR_RIGHT_WRITE;
  RTS_RESULT result = ERR_OK;
  if (row.check == Check::kEdit || row.check == Check::kLoginOnly) {
    result = UserMgrCheckEditTimeout(hUser);
    if (result != ERR_OK) return result;
  }
  if (row.check == Check::kRead || row.check == Check::kEdit) {
    *ppszNamed = row.objects[1] != nullptr ? kReadObjectsNamed : row.objects[0];
    *pulNamed = row.right;
    for (const char* object : row.objects)
      if (object != nullptr && result == ERR_OK) result = UserMgrHasUserAccessRights(object, hUser, row.right);
  }
  // An editing service that is granted starts the edit timeout again.
  if (result == ERR_OK && (row.check == Check::kEdit || row.check == Check::kLoginOnly)) UserMgrTouchLogin(hUser);
  return result;
}

// Answers ServerRequestFinish's result: a reply that did not fit is left to
// the dispatcher, which answers it.
RTS_RESULT Serve(SRV_REQUEST& rq, const ServiceRow& row) {
  const USERMGR_USER_HANDLE user = DevGetSessionUser(rq.ulSessionId, nullptr);
  const char* named = nullptr;
  USERMGR_RIGHTS namedRights = 0;
  const RTS_RESULT checked = CheckBefore(row, user, &named, &namedRights);
  if (checked != ERR_OK) {
    UserMgrLogAudit(user, 0, row.name, nullptr, nullptr, checked);
    UserMgrWriteAccessDenied(&rq.writer, checked, named, namedRights, rq.ulSessionId);
    return ServerRequestFinish(&rq);
  }
  if (!row.resultTag) {
    Call call{rq, user, &rq.writer};
    row.run(call);
    return ServerRequestFinish(&rq);
  }
  // The result tag comes first and receives the result at the end, behind
  // it the service's own tags.
  RTS_UI8* resultAt = nullptr;
  if (SrvReplyWriter(&rq.writer).U16(kTagResult, ERR_OK).result() == ERR_OK)
    resultAt = rq.writer.pBase + rq.writer.ulPos - sizeof(RTS_UI16);
  Call call{rq, user, &rq.writer};
  const RTS_UI16 result = static_cast<RTS_UI16>(row.run(call));
  if (resultAt != nullptr) memcpy(resultAt, &result, sizeof(result));
  return ServerRequestFinish(&rq);
}

}  // namespace

RTS_RESULT UserMgrServiceInit2() {
  s_hServiceLock = SysSemCreate(nullptr);
  UserMgrServiceEventsInit2();
  return ServerRegisterServiceHandler(SG_USERMGMT, UserMgrServiceHandler);
}

RTS_RESULT UserMgrServiceExit2() {
  ServerUnregisterServiceHandler(SG_USERMGMT, UserMgrServiceHandler);
  UserMgrServiceEventsExit2();
  if (s_hServiceLock != RTS_INVALID_HANDLE) SysSemDelete(s_hServiceLock);
  s_hServiceLock = RTS_INVALID_HANDLE;
  return ERR_OK;
}

extern "C" RTS_RESULT UserMgrServiceHandler(RTS_UI32 ulChannelId, const SERVICE_HEADER* pHeader, RTS_UI8* pbyRequest,
                                            RTS_UI32 ulRequestSize, RTS_UI8* pbyReply, RTS_UI32 ulReplySize) {
  SRV_REQUEST rq;
  RTS_RESULT result = ServerRequestBegin(&rq, ulChannelId, pHeader, pbyRequest, ulRequestSize, pbyReply, ulReplySize);
  if (result != ERR_OK) return result;
  const ServiceRow* row = RowOf(rq.ulServiceId);
  if (row == nullptr || row->run == nullptr) {
    UserMgrLogAudit(RTS_INVALID_HANDLE, 0, row != nullptr ? row->name : "Unknown service", nullptr, nullptr,
                    ERR_L7_UNKNOWNCMD);
    return ERR_L7_UNKNOWNCMD;
  }
  return CMUtlCatchNoMemory([&]() -> RTS_RESULT { return Serve(rq, *row); });
}
