// The group database: groups, membership links and the shared user-name
// entries in memory, the file with its checksum and previous copy, import
// and export, the conversion of the older user file, and the component's
// stage work.
//
// Groups, links and names are used only under the groups pool's lock; a
// change is written to the file under the lock before it is kept, and undone
// when the file cannot be written.
#include <string.h>

#include <string>

#include "CMUtils.h"
#include "CmpChecksum.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpUserDBFileFormat.h"
#include "CmpUserGroupsDBFile.h"
#include "CmpUserGroupsDBFileInternal.h"
#include "CmpUserMgr.h"
#include "SysFile.h"

namespace {

// Keeps user groups in linked lists built from memory pools and serves them through a read and an
// edit interface that share one static object. At start the stage code creates the pools, picks a
// file whose checksum and header fit, reads it into the lists and hands the interfaces to the user
// manager. An edit of one group or member rewrites the entire file through Store, which only notes
// the wish while the file has not been read yet. An import is built as a second list beside the
// live one, so both go through the same parsing, storing and freeing code. Shutdown frees the
// lists before the pools are deleted.
constexpr const char* kName = GROUPDB_COMPONENT_NAME;
constexpr RTS_UI32 kStaticGroups = 4;
constexpr RTS_UI32 kStaticLinks = 12;
constexpr RTS_UI32 kStaticNames = 12;
// A "g" line needs its mark, the group name and the flags; a shorter one is passed over by Parse.
constexpr RTS_UI32 kGroupFields = 3;
constexpr const char* kOlderFile = ".UserMgmtDB.csv";
// A line of members ends before it would not fit the line reader.
constexpr size_t kMembersLineLength = USERDB_LINE_READ_SIZE - 2;

// The shared entry of a user name that is a member of at least one group.
struct NameEntry {
  // Counts the links that point here. At 0 the entry leaves the list and its block goes back to
  // the pool.
  RTS_UI32 ulReferences;
  char szName[USERDB_NAME_SIZE];
  NameEntry* pNext;
};

// A membership link; its address is a member position.
struct MemberLink {
  NameEntry* pName;
  MemberLink* pNext;
};

// A group; its address is the group handle.
struct GroupNode {
  char szName[USERDB_NAME_SIZE];
  RTS_UI32 ulFlags;
  MemberLink* pMembers;
  // List order is also the order of the lines in the file, so a failed removal has to restore the
  // exact place.
  GroupNode* pNext;
};

// The groups with their names: the database, or one being read for an
// import.
struct GroupList {
  GroupNode* pHead = nullptr;
  // Each list has its own name entries, so freeing one list cannot take a name away from the
  // other, although both draw on the same pools.
  NameEntry* pNames = nullptr;
};

// Aligned to 8 because the blocks hold structures with pointers. The names need no more room than
// the links: an entry exists only while a link refers to it, so 12 links use at most 12 names.
alignas(8) RTS_UI8 s_groupMemory[MEMPOOL_STATIC_SIZE(kStaticGroups, sizeof(GroupNode))];
alignas(8) RTS_UI8 s_linkMemory[MEMPOOL_STATIC_SIZE(kStaticLinks, sizeof(MemberLink))];
alignas(8) RTS_UI8 s_nameMemory[MEMPOOL_STATIC_SIZE(kStaticNames, sizeof(NameEntry))];
// Besides handing out group blocks, this pool provides the one lock for all three pools and the
// state below.
RTS_HANDLE s_hGroups = RTS_INVALID_HANDLE;
RTS_HANDLE s_hLinks = RTS_INVALID_HANDLE;
RTS_HANDLE s_hNames = RTS_INVALID_HANDLE;
GroupList s_db;
// Under the groups pool's lock.
bool s_loaded = false;
// Set when an edit comes before the file has been read; GroupDBPreInit3 then writes the merged
// lists.
bool s_storePending = false;
// Lets GroupDBClear free the memory at shutdown without deleting the files.
bool s_exiting = false;

struct GroupDBObject {
  CMP_INSTANCE_BASE base;
  GROUPDB_READ_ITF read;
  GROUPDB_EDIT_ITF edit;
};
RTS_UI32 ObjectAddRef(CMP_INSTANCE_BASE* pBase) { return ++pBase->iRefCount; }
// Stops at 0 and frees nothing, since the object is static.
RTS_UI32 ObjectRelease(CMP_INSTANCE_BASE* pBase) {
  if (pBase->iRefCount > 0) pBase->iRefCount--;
  return pBase->iRefCount;
}
// Declared ahead because the initializer of s_object needs its address while its body needs
// s_object.
void* ObjectQueryInterface(CMP_INSTANCE_BASE* pBase, ITFID itfId, RTS_RESULT* pResult);
// The function pointers are assigned by position, so their order must follow the fields of the
// interface structures.
GroupDBObject s_object = {
    {0, 0, &s_object, ObjectAddRef, ObjectRelease, ObjectQueryInterface},
    {&s_object.base, GroupDBGetGroup, GroupDBGetFirstGroup, GroupDBGetNextGroup, GroupDBGetGroupName,
     GroupDBGetGroupFlags, GroupDBIsMember, GroupDBGetFirstMember, GroupDBGetNextMember},
    {&s_object.base, GroupDBClear, GroupDBImport, GroupDBExport, GroupDBAddGroup, GroupDBRemoveGroup,
     GroupDBSetGroupFlags, GroupDBAddMember, GroupDBRemoveMember},
};
void* ObjectQueryInterface(CMP_INSTANCE_BASE* pBase, ITFID itfId, RTS_RESULT* pResult) {
  void* itf = itfId == ITFID_IGroupDB       ? static_cast<void*>(&s_object.read)
              : itfId == ITFID_IGroupDBEdit ? static_cast<void*>(&s_object.edit)
                                            : nullptr;
  // An unknown interface leaves the reference count as it was; only a successful query adds a
  // reference.
  if (itf == nullptr) return CMUtlAnswer<void*>(pResult, ERR_FAILED, nullptr);
  pBase->iRefCount++;
  return CMUtlAnswer<void*>(pResult, ERR_OK, itf);
}

__attribute__((format(printf, 3, 4))) void Log(RTS_UI32 ulClass, RTS_RESULT error, const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  LogAddV(STD_LOGGER, CMPID_CmpUserGroupsDBFile, ulClass, error, 0, pszFormat, args);
  va_end(args);
}

template <typename T>
T* NewBlock(RTS_HANDLE hPool) {
  // Before GroupDBInit and after GroupDBExit the handles are invalid, so a request then ends as
  // lack of memory.
  return hPool == RTS_INVALID_HANDLE ? nullptr : static_cast<T*>(MemPoolGetBlock2(hPool, 1, kName, nullptr));
}

// --- The lists (under the groups pool's lock)

GroupNode* Find(const GroupList& db, const char* pszGroup) {
  // Names are compared byte by byte, so "Admin" and "admin" are two groups.
  for (GroupNode* g = db.pHead; g != nullptr; g = g->pNext)
    if (strcmp(g->szName, pszGroup) == 0) return g;
  return nullptr;
}

GroupNode* Valid(RTS_HANDLE hGroup) {
  // The handle is only compared with the nodes in the list and not dereferenced, so an arbitrary
  // value or the handle of a freed group can be passed in without its memory being read.
  for (GroupNode* g = s_db.pHead; g != nullptr; g = g->pNext)
    if (g == hGroup) return g;
  return nullptr;
}

MemberLink* FindMember(const GroupNode* pGroup, const char* pszUser) {
  for (MemberLink* m = pGroup->pMembers; m != nullptr; m = m->pNext)
    if (strcmp(m->pName->szName, pszUser) == 0) return m;
  return nullptr;
}

void AppendGroup(GroupList* pDb, GroupNode* pGroup) {
  GroupNode** at = &pDb->pHead;
  while (*at != nullptr) at = &(*at)->pNext;
  pGroup->pNext = nullptr;
  *at = pGroup;
}

// The group out of the list; answers the place it was at, for PutBack.
GroupNode** UnlinkGroup(GroupList* pDb, GroupNode* pGroup) {
  // The group must be in this list, as the walk has no test for the end. With A, B, C and B taken
  // out, the answer is the address of A's pNext, which now points to C; PutBack then sets B before
  // C again. The place holds only while the lock is kept and A is not freed.
  GroupNode** at = &pDb->pHead;
  while (*at != pGroup) at = &(*at)->pNext;
  *at = pGroup->pNext;
  return at;
}

void PutBack(GroupNode** at, GroupNode* pGroup) {
  pGroup->pNext = *at;
  *at = pGroup;
}

// The shared entry of the name, made with one reference or raised by one.
NameEntry* ReferName(GroupList* pDb, const char* pszUser) {
  // A user in two groups has one entry with a count of 2. The caller owes one ReleaseName for each
  // successful call.
  for (NameEntry* n = pDb->pNames; n != nullptr; n = n->pNext) {
    if (strcmp(n->szName, pszUser) == 0) {
      n->ulReferences++;
      return n;
    }
  }
  NameEntry* n = NewBlock<NameEntry>(s_hNames);
  if (n == nullptr) return nullptr;
  n->ulReferences = 1;
  CMUtlStrCpyTruncated(n->szName, sizeof n->szName, pszUser);
  n->pNext = pDb->pNames;
  pDb->pNames = n;
  return n;
}

void ReleaseName(GroupList* pDb, NameEntry* pName) {
  // With a count of 2 the first release leaves 1 and the entry stays; the second reaches 0 and
  // removes it.
  if (--pName->ulReferences > 0) return;
  NameEntry** at = &pDb->pNames;
  while (*at != pName) at = &(*at)->pNext;
  *at = pName->pNext;
  MemPoolPutBlock(pName);
}

// Appends a member; null when there is no room.
MemberLink* AppendMember(GroupList* pDb, GroupNode* pGroup, const char* pszUser) {
  // The link is taken before the name, so a failure of either leaves nothing behind: without a
  // link no name was referred to, and without a name only the link has to go back. The group must
  // belong to pDb, otherwise the name would be counted in the wrong list.
  MemberLink* link = NewBlock<MemberLink>(s_hLinks);
  if (link == nullptr) return nullptr;
  link->pName = ReferName(pDb, pszUser);
  if (link->pName == nullptr) {
    MemPoolPutBlock(link);
    return nullptr;
  }
  // New members go to the end, which keeps the order of the file across reading and writing.
  MemberLink** at = &pGroup->pMembers;
  while (*at != nullptr) at = &(*at)->pNext;
  link->pNext = nullptr;
  *at = link;
  return link;
}

void FreeLink(GroupList* pDb, MemberLink* pLink) {
  // The name is released first because it is reached through the link. The link must already be
  // out of its group, or the group must be on its way out as in FreeGroup.
  ReleaseName(pDb, pLink->pName);
  MemPoolPutBlock(pLink);
}

// The link out of the group's members; answers the place it was at.
MemberLink** UnlinkMember(GroupNode* pGroup, MemberLink* pLink) {
  // Works like UnlinkGroup: the link must be in the group, and the place answered lets a failed
  // removal put it back.
  MemberLink** at = &pGroup->pMembers;
  while (*at != pLink) at = &(*at)->pNext;
  *at = pLink->pNext;
  return at;
}

void FreeGroup(GroupList* pDb, GroupNode* pGroup) {
  for (MemberLink* m = pGroup->pMembers; m != nullptr;) {
    // The successor is read before the block goes back to the pool, as the link may not be touched
    // afterwards.
    MemberLink* next = m->pNext;
    FreeLink(pDb, m);
    m = next;
  }
  MemPoolPutBlock(pGroup);
}

void FreeAll(GroupList* pDb) {
  // The list is left empty, so a second call does nothing; GroupDBImport relies on this when it
  // frees its list on every way out.
  for (GroupNode* g = pDb->pHead; g != nullptr;) {
    GroupNode* next = g->pNext;
    FreeGroup(pDb, g);
    g = next;
  }
  *pDb = GroupList{};
}

// A new group at the end of the list: ERR_PARAMETER for a name the file
// cannot carry, ERR_BUFFERSIZE for one too long, ERR_DUPLICATE,
// ERR_NO_MEMORY.
RTS_RESULT NewGroup(GroupList* pDb, const char* pszGroup, GroupNode** ppGroup) {
  if (pszGroup == nullptr || pszGroup[0] == '\0') return ERR_PARAMETER;
  // A name needs room for its terminator, so one of exactly USERDB_NAME_SIZE characters is already
  // too long. Group names are refused here, while GroupDBAddMember cuts user names.
  if (strlen(pszGroup) >= USERDB_NAME_SIZE) return ERR_BUFFERSIZE;
  if (!UserDBIsStorableName(pszGroup)) return ERR_PARAMETER;
  if (Find(*pDb, pszGroup) != nullptr) return ERR_DUPLICATE;
  GroupNode* group = NewBlock<GroupNode>(s_hGroups);
  if (group == nullptr) return ERR_NO_MEMORY;
  CMUtlSafeStrCpy(group->szName, sizeof group->szName, pszGroup);
  // The group is linked and answered through ppGroup only on success, which lets GroupDBAddGroup
  // tell a refused name from a failed write.
  AppendGroup(pDb, group);
  *ppGroup = group;
  return ERR_OK;
}

// --- The file

std::string FileText(const GroupList& db) {
  std::vector<std::string> lines{GROUPDB_FILE_HEADER};
  // The group lines come first; a group without members has no other line and is kept by this one
  // alone.
  for (const GroupNode* g = db.pHead; g != nullptr; g = g->pNext) {
    std::string line;
    UserDBAppendf(&line, GROUPDB_GROUP_FORMAT, g->szName, g->ulFlags);
    lines.push_back(std::move(line));
  }
  for (const GroupNode* g = db.pHead; g != nullptr; g = g->pNext) {
    std::string line;
    for (const MemberLink* m = g->pMembers; m != nullptr; m = m->pNext) {
      std::string member;
      UserDBAppendf(&member, GROUPDB_MEMBER_FORMAT, m->pName->szName);
      // Members that would make the line too long for the reader go on in
      // a further line of the group.
      if (!line.empty() && line.size() + member.size() > kMembersLineLength) {
        lines.push_back(line);
        line.clear();
      }
      if (line.empty()) UserDBAppendf(&line, GROUPDB_MEMBERS_FORMAT, g->szName);
      line += member;
    }
    if (!line.empty()) lines.push_back(line);
  }
  return UserDBFileText(lines);
}

RTS_RESULT Store(const GroupList& db) {
  // During shutdown nothing is written, and the caller sees success.
  if (s_exiting) return ERR_OK;
  if (!s_loaded) {
    s_storePending = true;
    return ERR_OK;
  }
  // The list is a parameter so that an import can be written while s_db still holds the old
  // groups. The text is built in memory first, so running out of memory there happens before the
  // file is touched.
  return CMUtlCatchNoMemory([&]() -> RTS_RESULT {
    const std::string text = FileText(db);
    const RTS_RESULT result = SysFileWriteReplace(GROUPDB_FILE, text.data(), static_cast<RTS_UI32>(text.size()),
                                                  GROUPDB_FILE_PREVIOUS, SYSFILE_REPLACE_PRIVATE);
    if (result == ERR_OK) s_storePending = false;
    return result;
  });
}

// Calls line(fields) for every line up to the checksum line, a line whose
// first field is "Checksum" (a group of that name is only a field further
// on); answers whether that line came, and its value.
template <typename Line>
bool ForEachLine(const char* pszFile, RTS_UI32* pulStored, Line line) {
  RTS_HANDLE hFile = UserDBOpenForReading(pszFile);
  if (hFile == RTS_INVALID_HANDLE) return false;
  UserDBSource source(hFile);
  std::string text;
  bool end = false, checksum = false;
  while (!end && !checksum) {
    const RTS_RESULT result = UserDBReadLine(source, &text, &end);
    // A line too long for the reader is not passed on, so it adds neither a group nor anything to
    // the checksum in Validate.
    if (result == ERR_BUFFERSIZE) continue;
    if (result != ERR_OK) break;
    const std::vector<std::string_view> fields = UserDBSplitFields(text);
    if (fields[0] == "Checksum") {
      checksum = fields.size() >= 2 && UserDBReadHexWord(fields[1], pulStored);
      // A checksum line without a readable hex value ends the reading as if there were none, and
      // the file is refused.
      if (!checksum) break;
    } else {
      line(text, fields);
    }
  }
  SysFileClose(hFile);
  return checksum;
}

bool Validate(const char* pszFile) {
  RTS_UI32 crc = CRC32Init(), stored = 0;
  std::string first;
  bool firstLine = true;
  // The checksum runs over the line texts as the reader gives them, so writer and reader must
  // agree on that form. The first line is kept aside for the header test after the checksum has
  // been confirmed.
  const bool found = ForEachLine(pszFile, &stored, [&](const std::string& text, const auto&) {
    if (firstLine) first = text;
    firstLine = false;
    crc = CRC32Update2(crc, text.data(), static_cast<RTS_UI32>(text.size()));
  });
  if (!found || stored != CRC32Finish2(crc)) {
    Log(LOG_DEBUG, ERR_FAILED, "File CRC not valid.");
    return false;
  }
  if (CMUtlStrICmp(first.c_str(), GROUPDB_FILE_HEADER) != 0) {
    Log(LOG_DEBUG, ERR_FAILED, "Wrong file version detected.");
    return false;
  }
  return true;
}

const char* ChooseFile() {
  // The current file wins when it is valid; the previous copy is used only if the current one is
  // absent, damaged or of another version.
  if (Validate(GROUPDB_FILE)) return GROUPDB_FILE;
  if (Validate(GROUPDB_FILE_PREVIOUS)) return GROUPDB_FILE_PREVIOUS;
  return nullptr;
}

std::string CutName(std::string_view name, const char* pszMessage) {
  // pszMessage serves as the format text, so it must hold exactly one %s for the shortened name.
  bool cut = false;
  std::string kept = UserDBCutName(name, &cut);
  if (cut) Log(LOG_ERROR, ERR_OK, pszMessage, UserDBPrintableName(kept).c_str());
  return kept;
}

// The groups of a file that passed the test: the "g" lines first, then the
// members of the "a" lines, both up to the checksum line.
RTS_RESULT Parse(const char* pszFile, GroupList* pDb) {
  return CMUtlCatchNoMemory([&]() -> RTS_RESULT {
    RTS_UI32 stored = 0;
    // Groups come in a pass of their own so that the second pass finds them wherever their "a"
    // lines stand. A line whose name is refused or already present is skipped: for two "g" lines
    // of the same name the first one's flags stay. This also holds for groups added before the
    // file was read.
    ForEachLine(pszFile, &stored, [&](const std::string&, const std::vector<std::string_view>& fields) {
      if (fields.size() < kGroupFields || fields[0] != "g") return;
      const std::string name = CutName(fields[1], "Group name '%s' was shortened.");
      GroupNode* group = nullptr;
      if (NewGroup(pDb, name.c_str(), &group) == ERR_OK) UserDBReadHexWord(fields[2], &group->ulFlags);
    });
    ForEachLine(pszFile, &stored, [&](const std::string&, const std::vector<std::string_view>& fields) {
      if (fields.size() < 2 || fields[0] != "a") return;
      // The name is cut just as in the first pass, otherwise an overlong name would not match its
      // group. Several "a" lines of one group add to the same members.
      GroupNode* group = Find(*pDb, CutName(fields[1], "Group name '%s' was shortened.").c_str());
      for (size_t i = 2; i < fields.size(); i++) {
        // The size is tested first because a field is a view without a terminator. "u=anna" gives
        // the user "anna"; fields with another mark are ignored.
        if (fields[i].size() < 2 || CMUtlStrNICmp(fields[i].data(), "u=", 2) != 0) continue;
        const std::string user = CutName(fields[i].substr(2), "User name '%s' was shortened.");
        // A repeated member is left out, since one group may hold only one link per user.
        if (group != nullptr && UserDBIsStorableName(user.c_str()) && FindMember(group, user.c_str()) == nullptr)
          AppendMember(pDb, group, user.c_str());
      }
    });
    return ERR_OK;
  });
}

// The older user file holds no groups this database keeps: its "<user"
// names are read (and reported when cut), "<group" units are read and not
// used. The result of opening the file, the user manager's refusal, or that
// of closing it.
RTS_RESULT ConvertOlderFile() {
  UserDBAdoptUndottedFile(kOlderFile);
  RTS_RESULT result = ERR_OK;
  RTS_HANDLE hFile = SysFileOpen(kOlderFile, AM_READ, &result);
  // An open that gives no handle but reports no error is turned into ERR_NO_OBJECT, so the caller
  // does not take it for a conversion.
  if (hFile == nullptr || hFile == RTS_INVALID_HANDLE) return result == ERR_OK ? ERR_NO_OBJECT : result;
  // The user manager is asked before anything is read. If it refuses, the file is closed and no
  // END is sent, as no conversion has begun.
  result = UserMgrDatabaseConversion(USERMGR_CONVERSION_BEGIN);
  if (result != ERR_OK) {
    SysFileClose(hFile);
    return result;
  }
  // The outcome of this block is not used: even when memory runs out, the file is closed and the
  // user manager gets its END.
  CMUtlCatchNoMemory([&] {
    UserDBSource source(hFile);
    std::string unit, name;
    while (UserDBReadUnit(source, USERDB_UNIT_CAPACITY, &unit) == ERR_OK) {
      if (UserDBUnitHas(unit, "<user") && UserDBUnitAttribute(unit, "name", &name))
        CutName(name, "User name '%s' was shortened.");
      // The unit comes from a user file, so its text is wiped before the buffer is used for the
      // next one.
      UserDBClearSecret(unit.data(), unit.size());
    }
  });
  result = SysFileClose(hFile);
  UserMgrDatabaseConversion(USERMGR_CONVERSION_END);
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Stage work

RTS_RESULT GroupDBInit() {
  // Each call may overwrite the result of the one before, so success is judged by the three
  // handles instead.
  RTS_RESULT result = ERR_OK;
  s_hGroups = MemPoolCreateStatic(sizeof(GroupNode), sizeof s_groupMemory, s_groupMemory, &result);
  s_hLinks = MemPoolCreateStatic(sizeof(MemberLink), sizeof s_linkMemory, s_linkMemory, &result);
  s_hNames = MemPoolCreateStatic(sizeof(NameEntry), sizeof s_nameMemory, s_nameMemory, &result);
  // The state is reset here as well, so the component can start again in the same process after
  // GroupDBExit.
  s_db = GroupList{};
  s_loaded = s_storePending = s_exiting = false;
  return s_hGroups == RTS_INVALID_HANDLE || s_hLinks == RTS_INVALID_HANDLE || s_hNames == RTS_INVALID_HANDLE
             ? ERR_NO_MEMORY
             : ERR_OK;
}

RTS_RESULT GroupDBPreInit3() {
  bool registered = false;
  {
    MemPoolScope lock(s_hGroups);
    // An import file found at start is a leftover and must not be taken for a running import.
    SysFileDelete(GROUPDB_FILE_IMPORT);
    const char* file = ChooseFile();
    // Groups added before this stage are already in s_db, and Parse adds those of the file to
    // them. When neither a valid file nor an older one can be used, the list stays as it is.
    const RTS_RESULT result = file != nullptr ? Parse(file, &s_db) : ConvertOlderFile();
    // Set even if nothing could be read, so that later edits are written at once instead of being
    // noted as pending.
    s_loaded = true;
    if (file != nullptr || result == ERR_OK) {
      if (s_storePending) Store(s_db);
      registered = true;
    }
  }
  // Without a database the read interface is held back until the first group is added or an import
  // succeeds. The edit interface is registered in either case, as it is the way to create that
  // first group.
  if (registered) UserMgrRegisterGroupDB(&s_object.read);
  UserMgrRegisterGroupDBEdit(&s_object.edit);
  for (const char* file : {kOlderFile, GROUPDB_FILE, GROUPDB_FILE_PREVIOUS, GROUPDB_FILE_IMPORT})
    SysFileAddProtectedFile(file);
  return ERR_OK;
}

RTS_RESULT GroupDBExit2() {
  // Only editing is withdrawn at this stage; the read interface stays registered until GroupDBExit
  // calls GroupDBClear.
  UserMgrUnregisterGroupDBEdit(&s_object.edit);
  return ERR_OK;
}

RTS_RESULT GroupDBExit() {
  {
    // Set before GroupDBClear, which would otherwise delete the database files at every shutdown.
    MemPoolScope lock(s_hGroups);
    s_exiting = true;
  }
  GroupDBClear(&s_object);
  // The lists are empty by now, so no node still points into a pool. The handles are made invalid
  // so that later requests for a block fail cleanly.
  for (RTS_HANDLE* pool : {&s_hGroups, &s_hLinks, &s_hNames}) {
    if (*pool != RTS_INVALID_HANDLE) MemPoolDelete(*pool, kName);
    *pool = RTS_INVALID_HANDLE;
  }
  return ERR_OK;
}

RTS_HANDLE GroupDBCreateInstance(CLASSID classId, RTS_RESULT* pResult) {
  // The null handle differs from RTS_INVALID_HANDLE, which the group calls answer.
  if (classId != CLASSID_CCmpUserGroupsDBFile)
    return CMUtlAnswer(pResult, ERR_PARAMETER, static_cast<RTS_HANDLE>(nullptr));
  s_object.base.iRefCount++;
  return CMUtlAnswer(pResult, ERR_OK, static_cast<RTS_HANDLE>(&s_object.base));
}

// Nothing to free: GroupDBCreateInstance hands out the static object and only counts the
// reference.
RTS_RESULT GroupDBDeleteInstance(RTS_HANDLE) { return ERR_OK; }

// ---------------------------------------------------------------------------
// The interfaces

extern "C" {

RTS_HANDLE GroupDBGetGroup(RTS_HANDLE, const char* pszGroup, RTS_RESULT* pResult) {
  if (pszGroup == nullptr) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  MemPoolScope lock(s_hGroups);
  GroupNode* group = Find(s_db, pszGroup);
  return group != nullptr ? CMUtlAnswer(pResult, ERR_OK, static_cast<RTS_HANDLE>(group))
                          : CMUtlAnswer(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
}

RTS_HANDLE GroupDBGetFirstGroup(RTS_HANDLE, RTS_RESULT* pResult) {
  MemPoolScope lock(s_hGroups);
  return s_db.pHead != nullptr ? CMUtlAnswer(pResult, ERR_OK, static_cast<RTS_HANDLE>(s_db.pHead))
                               : CMUtlAnswer(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
}

RTS_HANDLE GroupDBGetNextGroup(RTS_HANDLE, RTS_HANDLE hGroup, RTS_RESULT* pResult) {
  MemPoolScope lock(s_hGroups);
  // The order is that of the list, and the handle must still be in it: a loop that removes groups
  // has to fetch the next handle before it removes the current one.
  GroupNode* group = Valid(hGroup);
  if (group == nullptr) return CMUtlAnswer(pResult, ERR_INVALID_HANDLE, RTS_INVALID_HANDLE);
  return group->pNext != nullptr ? CMUtlAnswer(pResult, ERR_OK, static_cast<RTS_HANDLE>(group->pNext))
                                 : CMUtlAnswer(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
}

const char* GroupDBGetGroupName(RTS_HANDLE, RTS_HANDLE hGroup, RTS_RESULT* pResult) {
  MemPoolScope lock(s_hGroups);
  GroupNode* group = Valid(hGroup);
  // The pointer leads into the group itself, so the caller may use it only as long as the group
  // exists.
  return group != nullptr ? CMUtlAnswer<const char*>(pResult, ERR_OK, group->szName)
                          : CMUtlAnswer<const char*>(pResult, ERR_INVALID_HANDLE, nullptr);
}

RTS_UI32 GroupDBGetGroupFlags(RTS_HANDLE, RTS_HANDLE hGroup, RTS_RESULT* pResult) {
  MemPoolScope lock(s_hGroups);
  GroupNode* group = Valid(hGroup);
  // Flags of 0 are possible for a valid group too, so only the result tells them from an invalid
  // handle.
  return group != nullptr ? CMUtlAnswer<RTS_UI32>(pResult, ERR_OK, group->ulFlags)
                          : CMUtlAnswer<RTS_UI32>(pResult, ERR_INVALID_HANDLE, 0);
}

RTS_RESULT GroupDBIsMember(RTS_HANDLE, RTS_HANDLE hGroup, const char* pszUser) {
  if (hGroup == RTS_INVALID_HANDLE || pszUser == nullptr) return ERR_PARAMETER;
  MemPoolScope lock(s_hGroups);
  GroupNode* group = Valid(hGroup);
  // An unknown group and a user who is not in it give the same ERR_FAILED.
  return group != nullptr && FindMember(group, pszUser) != nullptr ? ERR_OK : ERR_FAILED;
}

const char* GroupDBGetFirstMember(RTS_HANDLE, RTS_HANDLE hGroup, RTS_HANDLE* phPosition, RTS_RESULT* pResult) {
  // The position must come in as RTS_INVALID_HANDLE. It is written only when there is a member, so
  // an empty group leaves it unchanged.
  if (phPosition == nullptr || *phPosition != RTS_INVALID_HANDLE)
    return CMUtlAnswer<const char*>(pResult, ERR_PARAMETER, nullptr);
  MemPoolScope lock(s_hGroups);
  GroupNode* group = Valid(hGroup);
  if (group == nullptr) return CMUtlAnswer<const char*>(pResult, ERR_INVALID_HANDLE, nullptr);
  if (group->pMembers == nullptr) return CMUtlAnswer<const char*>(pResult, ERR_NO_OBJECT, nullptr);
  *phPosition = group->pMembers;
  return CMUtlAnswer<const char*>(pResult, ERR_OK, group->pMembers->pName->szName);
}

const char* GroupDBGetNextMember(RTS_HANDLE, RTS_HANDLE hGroup, RTS_HANDLE* phPosition, RTS_RESULT* pResult) {
  if (phPosition == nullptr) return CMUtlAnswer<const char*>(pResult, ERR_PARAMETER, nullptr);
  MemPoolScope lock(s_hGroups);
  GroupNode* group = Valid(hGroup);
  if (group == nullptr) return CMUtlAnswer<const char*>(pResult, ERR_INVALID_HANDLE, nullptr);
  // The position is looked up among the links of this group, so one from another group or of a
  // removed member gives ERR_PARAMETER.
  MemberLink* link = group->pMembers;
  while (link != nullptr && link != *phPosition) link = link->pNext;
  if (link == nullptr) return CMUtlAnswer<const char*>(pResult, ERR_PARAMETER, nullptr);
  // At the end the position stays on the last member, so a further call gives ERR_NO_OBJECT again.
  if (link->pNext == nullptr) return CMUtlAnswer<const char*>(pResult, ERR_NO_OBJECT, nullptr);
  *phPosition = link->pNext;
  return CMUtlAnswer<const char*>(pResult, ERR_OK, link->pNext->pName->szName);
}

RTS_RESULT GroupDBClear(RTS_HANDLE) {
  // The read interface is withdrawn before the groups are freed and while the lock is not held.
  UserMgrUnregisterGroupDB(&s_object.read);
  MemPoolScope lock(s_hGroups);
  FreeAll(&s_db);
  if (!s_exiting)
    for (const char* file : {GROUPDB_FILE, GROUPDB_FILE_PREVIOUS}) SysFileDelete(file);
  return ERR_OK;
}

RTS_RESULT GroupDBImport(RTS_HANDLE, const RTS_UI8* pbyData, RTS_UI32 ulSize) {
  if (pbyData == nullptr && ulSize > 0) return ERR_PARAMETER;
  MemPoolScope lock(s_hGroups);
  // The data goes to a file of its own so that Validate and Parse can treat it like the database.
  // Data without a checksum line, such as an empty import, is refused and the present groups stay.
  RTS_RESULT result = SysFileWriteReplace(GROUPDB_FILE_IMPORT, pbyData, ulSize, nullptr, SYSFILE_REPLACE_PRIVATE);
  GroupList imported;
  if (result == ERR_OK) result = Validate(GROUPDB_FILE_IMPORT) ? Parse(GROUPDB_FILE_IMPORT, &imported) : ERR_FAILED;
  if (result == ERR_OK) {
    // The new groups reach the files before they replace the old ones.
    s_loaded = true;
    result = Store(imported);
  }
  if (result == ERR_OK) {
    // From here on the handles and positions of the old groups are no longer valid. Emptying
    // imported after the assignment hands the nodes over to s_db; without it the FreeAll below
    // would free the live groups.
    FreeAll(&s_db);
    s_db = imported;
    imported = GroupList{};
    UserMgrRegisterGroupDB(&s_object.read);
  }
  FreeAll(&imported);
  SysFileDelete(GROUPDB_FILE_IMPORT);
  return result;
}

RTS_UI32 GroupDBExport(RTS_HANDLE, RTS_UI8* pbyBuffer, RTS_UI32 ulBufferSize, RTS_RESULT* pResult) {
  MemPoolScope lock(s_hGroups);
  // The export is a copy of the valid file and not a new text from the lists, so it may come from
  // the previous copy.
  const char* file = s_loaded ? ChooseFile() : nullptr;
  if (file == nullptr) return CMUtlAnswer<RTS_UI32>(pResult, ERR_NO_OBJECT, 0);
  // The ERR_NO_MEMORY answer is an argument and so is set before the lambda runs; every normal way
  // out overwrites it.
  return CMUtlCatchNoMemory<RTS_UI32>(CMUtlAnswer<RTS_UI32>(pResult, ERR_NO_MEMORY, 0), [&]() -> RTS_UI32 {
    std::string text;
    if (UserDBReadWholeFile(file, &text) != ERR_OK) return CMUtlAnswer<RTS_UI32>(pResult, ERR_NO_OBJECT, 0);
    const RTS_UI32 size = static_cast<RTS_UI32>(text.size());
    // A null buffer asks for the size: if that call answers 300, the next one needs a buffer of at
    // least 300 bytes. A smaller one gets ERR_BUFFERSIZE and 0, not the size. No terminator is
    // added.
    if (pbyBuffer != nullptr && ulBufferSize < size) return CMUtlAnswer<RTS_UI32>(pResult, ERR_BUFFERSIZE, 0);
    if (pbyBuffer != nullptr) memcpy(pbyBuffer, text.data(), size);
    return CMUtlAnswer<RTS_UI32>(pResult, ERR_OK, size);
  });
}

RTS_RESULT GroupDBAddGroup(RTS_HANDLE, const char* pszGroup) {
  RTS_RESULT result = ERR_OK;
  {
    MemPoolScope lock(s_hGroups);
    GroupNode* group = nullptr;
    result = NewGroup(&s_db, pszGroup, &group);
    if (result == ERR_OK) result = Store(s_db);
    // A group that is set here means the name was accepted and the write failed, so it has to
    // leave the list again.
    if (result != ERR_OK && group != nullptr) {
      UnlinkGroup(&s_db, group);
      FreeGroup(&s_db, group);
    }
  }
  // Registered again on each success, because the first group may be the one that makes the
  // database available.
  if (result == ERR_OK) UserMgrRegisterGroupDB(&s_object.read);
  return result;
}

RTS_RESULT GroupDBRemoveGroup(RTS_HANDLE, const char* pszGroup) {
  if (pszGroup == nullptr) return ERR_PARAMETER;
  MemPoolScope lock(s_hGroups);
  GroupNode* group = Find(s_db, pszGroup);
  if (group == nullptr) return ERR_NO_OBJECT;
  // The group is only taken out at first, with its members and name references intact, so a failed
  // write can restore it with the same handle at the same place.
  GroupNode** at = UnlinkGroup(&s_db, group);
  const RTS_RESULT result = Store(s_db);
  if (result != ERR_OK) PutBack(at, group);
  else FreeGroup(&s_db, group);
  return result;
}

RTS_RESULT GroupDBSetGroupFlags(RTS_HANDLE, const char* pszGroup, RTS_UI32 ulFlags) {
  if (pszGroup == nullptr) return ERR_PARAMETER;
  MemPoolScope lock(s_hGroups);
  GroupNode* group = Find(s_db, pszGroup);
  if (group == nullptr) return ERR_PARAMETER;
  // The old value is kept because the new one must be in the list when Store builds the text.
  const RTS_UI32 before = group->ulFlags;
  group->ulFlags = ulFlags;
  const RTS_RESULT result = Store(s_db);
  if (result != ERR_OK) group->ulFlags = before;
  return result;
}

RTS_RESULT GroupDBAddMember(RTS_HANDLE, const char* pszGroup, const char* pszUser) {
  if (pszGroup == nullptr || pszUser == nullptr || !UserDBIsStorableName(pszUser)) return ERR_PARAMETER;
  char user[USERDB_NAME_SIZE];
  // The name is cut before the search so that it is compared in the form in which it would be
  // stored; otherwise an overlong name could be added twice.
  CMUtlStrCpyTruncated(user, sizeof user, pszUser);
  MemPoolScope lock(s_hGroups);
  GroupNode* group = Find(s_db, pszGroup);
  if (group == nullptr) return ERR_NO_OBJECT;
  // An existing member counts as success, and the file is not written again.
  if (FindMember(group, user) != nullptr) return ERR_OK;
  MemberLink* link = AppendMember(&s_db, group, user);
  if (link == nullptr) return ERR_NO_MEMORY;
  const RTS_RESULT result = Store(s_db);
  if (result != ERR_OK) {
    UnlinkMember(group, link);
    FreeLink(&s_db, link);
  }
  return result;
}

RTS_RESULT GroupDBRemoveMember(RTS_HANDLE, const char* pszGroup, const char* pszUser) {
  if (pszGroup == nullptr || pszUser == nullptr) return ERR_PARAMETER;
  MemPoolScope lock(s_hGroups);
  GroupNode* group = Find(s_db, pszGroup);
  MemberLink* link = group != nullptr ? FindMember(group, pszUser) : nullptr;
  if (link == nullptr) return ERR_NO_OBJECT;
  MemberLink** at = UnlinkMember(group, link);
  const RTS_RESULT result = Store(s_db);
  if (result != ERR_OK) {
    // The link was not freed yet, so its name reference and its use as a position are still good
    // once it is back in place.
    link->pNext = *at;
    *at = link;
  } else {
    FreeLink(&s_db, link);
  }
  return result;
}

// Shows the sharing of name entries: a user in two groups gives 2, and 0 once both memberships are
// gone.
RTS_UI32 GroupDBGetUserNameReferencesForTests(const char* pszUser) {
  MemPoolScope lock(s_hGroups);
  for (const NameEntry* n = s_db.pNames; n != nullptr; n = n->pNext)
    if (strcmp(n->szName, pszUser) == 0) return n->ulReferences;
  return 0;
}

}  // extern "C"
