// The user database: the records in memory, password hashing and checking,
// the file with its checksum and previous copy, import and export, the
// conversion of the older user file, and the component's stage work.
//
// Every record is used only under the pool's lock: a check copies what it
// needs and derives outside the lock, and a change finds its record again
// under the lock, so that a concurrent removal never frees a record in use.
// A change is written to the file under the lock before it is kept; when
// the file cannot be written the change is undone.
#include <string.h>

#include <atomic>
#include <string>

#include "CMUtils.h"
#include "CmpChecksum.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpOpenSSL.h"
#include "CmpSettings.h"
#include "CmpUserDBFileFormat.h"
#include "CmpUserDBFileInternal.h"
#include "CmpUserMgr.h"
#include "SysFile.h"

namespace {

// Holds the users as a linked list of pool blocks and mirrors that list to a checksummed text
// file. UserDBInit makes the pool; UserDBPreInit3 then loads the current file, its previous copy
// or the converted older file, and registers the interfaces through which the user manager reaches
// the functions at the end. Checks work on a copy of the record and run scrypt on it, while
// changes go through AddUser, ChangeUser or UserDBRemoveUser, which end in Store. Until the load
// is done Store only notes that a write is due, and after exit has begun it does nothing.
constexpr const char* kName = USERDB_COMPONENT_NAME;
constexpr RTS_UI32 kStaticUsers = 8;
constexpr RTS_UI32 kMd5Size = 16;
constexpr RTS_UI32 kUserFields = 10;
// The tenth field, the password time, is optional: a nine-field line is accepted and its time
// stays 0.
constexpr RTS_UI32 kRequiredFields = 9;
// The values an unknown name is hashed with, so that it costs what a wrong
// password costs.
constexpr RTS_UI8 kDummyPassword[4] = {0x55, 0xAA, 0x5A, 0xA5};
constexpr RTS_UI8 kDummySalt[4] = {0xA5, 0x5A, 0xAA, 0x55};

// The node's address also serves as the position handle in UserDBGetFirstUser and
// UserDBGetNextUser.
struct UserNode {
  USERDB_USER user;
  UserNode* pNext;
};

// A list of records: the database, or one being read for an import.
struct UserList {
  // Head and tail are both null in an empty list and both set otherwise; the tail's pNext is null.
  // Copying the struct copies only these pointers, so one of the two lists must then give up the
  // nodes.
  UserNode* pHead = nullptr;
  UserNode* pTail = nullptr;
};

alignas(8) RTS_UI8 s_poolMemory[MEMPOOL_STATIC_SIZE(kStaticUsers, sizeof(UserNode))];
// The pool's lock protects the list and its flags as well as the blocks.
RTS_HANDLE s_hPool = RTS_INVALID_HANDLE;
UserList s_users;
// Under the pool's lock.
bool s_loaded = false;
// A change was made before the load finished and still has to reach the file.
bool s_storePending = false;
// Set at exit, after which Store and UserDBClear leave the files alone.
bool s_exiting = false;
// Set when the conversion had to shorten a name or password; UserDBInit3 then keeps the older file
// under another name instead of deleting it.
bool s_keepOlderFile = false;
// Atomic because hashing and checking read it without the pool's lock.
std::atomic<RTS_UI32> s_cost{USERDB_SCRYPT_COST_MIN};
RTS_HANDLE s_hScrypt = RTS_INVALID_HANDLE;
RTS_HANDLE s_hMd5 = RTS_INVALID_HANDLE;

// The instance with its two interfaces.
struct UserDBObject {
  CMP_INSTANCE_BASE base;
  USERDB_READ_ITF read;
  USERDB_EDIT_ITF edit;
};
RTS_UI32 ObjectAddRef(CMP_INSTANCE_BASE* pBase) { return ++pBase->iRefCount; }
// The count stops at zero instead of wrapping. Nothing is freed there, as the one object is
// static.
RTS_UI32 ObjectRelease(CMP_INSTANCE_BASE* pBase) {
  if (pBase->iRefCount > 0) pBase->iRefCount--;
  return pBase->iRefCount;
}
// Declared ahead because the initialiser of s_object names it, while its body needs s_object.
void* ObjectQueryInterface(CMP_INSTANCE_BASE* pBase, ITFID itfId, RTS_RESULT* pResult);
UserDBObject s_object = {
    {0, 0, &s_object, ObjectAddRef, ObjectRelease, ObjectQueryInterface},
    {&s_object.base, UserDBCheckCredentials, UserDBGetFirstUser, UserDBGetNextUser},
    {&s_object.base, UserDBClear, UserDBImport, UserDBExport, UserDBAddUser, UserDBUserExists, UserDBRemoveUser,
     UserDBSetCredentials, UserDBGetUserFlags, UserDBSetUserFlags, UserDBGetPasswordTime, UserDBSetPasswordTime},
};
// Both interfaces live in the same static object, so a query only picks an address and counts a
// reference. An unknown id is not counted.
void* ObjectQueryInterface(CMP_INSTANCE_BASE* pBase, ITFID itfId, RTS_RESULT* pResult) {
  void* itf = itfId == ITFID_IUserDB       ? static_cast<void*>(&s_object.read)
              : itfId == ITFID_IUserDBEdit ? static_cast<void*>(&s_object.edit)
                                           : nullptr;
  if (itf == nullptr) return CMUtlAnswer<void*>(pResult, ERR_FAILED, nullptr);
  pBase->iRefCount++;
  return CMUtlAnswer<void*>(pResult, ERR_OK, itf);
}

// The attribute lets the compiler check the arguments against the format: the format is parameter
// 3 and its values start at parameter 4.
__attribute__((format(printf, 3, 4))) void Log(RTS_UI32 ulClass, RTS_RESULT error, const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  LogAddV(STD_LOGGER, CMPID_CmpUserDBFile, ulClass, error, 0, pszFormat, args);
  va_end(args);
}

// --- The list (under the pool's lock)

UserNode* Find(const UserList& list, const char* pszName) {
  // Names are compared exactly, so users whose names differ only in letter case are different
  // users.
  for (UserNode* n = list.pHead; n != nullptr; n = n->pNext)
    if (strcmp(n->user.szName, pszName) == 0) return n;
  return nullptr;
}

// Only compares addresses, so a position whose record has since been freed can be tested without
// reading it.
bool Contains(const UserList& list, const void* pNode) {
  for (UserNode* n = list.pHead; n != nullptr; n = n->pNext)
    if (n == pNode) return true;
  return false;
}

void PushFront(UserList* pList, UserNode* pNode) {
  pNode->pNext = pList->pHead;
  pList->pHead = pNode;
  // Only a list that was empty lacks a tail; otherwise the last node does not change.
  if (pList->pTail == nullptr) pList->pTail = pNode;
}

void Append(UserList* pList, UserNode* pNode) {
  pNode->pNext = nullptr;
  if (pList->pTail != nullptr) pList->pTail->pNext = pNode;
  else pList->pHead = pNode;
  pList->pTail = pNode;
}

// Takes the record out of the list; answers the record before it (null at
// the head), where InsertAfter puts it back.
UserNode* Unlink(UserList* pList, UserNode* pNode) {
  UserNode* previous = nullptr;
  // The node must be in this list, because the walk ends only on finding it.
  for (UserNode* n = pList->pHead; n != pNode; n = n->pNext) previous = n;
  (previous != nullptr ? previous->pNext : pList->pHead) = pNode->pNext;
  // When the last record goes, the one before it becomes the tail, or null if the list is now
  // empty.
  if (pList->pTail == pNode) pList->pTail = previous;
  pNode->pNext = nullptr;
  return previous;
}

// The reverse of Unlink: given the predecessor it answered, the record returns to its old place.
// This holds only if the list has not changed in between, so both calls belong under one lock.
void InsertAfter(UserList* pList, UserNode* pPrevious, UserNode* pNode) {
  if (pPrevious == nullptr) {
    PushFront(pList, pNode);
    return;
  }
  pNode->pNext = pPrevious->pNext;
  pPrevious->pNext = pNode;
  if (pList->pTail == pPrevious) pList->pTail = pNode;
}

UserNode* NewNode(RTS_RESULT* pResult) {
  RTS_RESULT result = ERR_NO_MEMORY;
  auto* node =
      s_hPool == RTS_INVALID_HANDLE ? nullptr : static_cast<UserNode*>(MemPoolGetBlock2(s_hPool, 1, kName, &result));
  // The node decides the answer: a null node does not go out with ERR_OK, even if the pool
  // reported that. Without a pool the initial ERR_NO_MEMORY stands.
  CMUtlSetResult(pResult, node != nullptr ? ERR_OK : result == ERR_OK ? ERR_NO_MEMORY : result);
  return node;
}

// The record holds salt and hash, so it is wiped before the block returns to the pool. That wipes
// pNext too, which is why FreeAll reads the successor first.
void FreeNode(UserNode* pNode) {
  UserDBClearSecret(pNode, sizeof *pNode);
  MemPoolPutBlock(pNode);
}

void FreeAll(UserList* pList) {
  for (UserNode* n = pList->pHead; n != nullptr;) {
    UserNode* next = n->pNext;
    FreeNode(n);
    n = next;
  }
  *pList = UserList{};
}

// --- Hashing

// Whether scrypt can derive with these parameters within
// USERDB_SCRYPT_MAX_MEMORY: N a power of two from 2 on, N below 2^(16 r),
// r and p from 1 on with r p below 2^30.
bool ScryptUsable(RTS_UI32 n, RTS_UI32 r, RTS_UI32 p) {
  // A power of two shares no bit with its predecessor: 1024 & 1023 is 0, while 1000 & 999 is 992.
  if (n < 2 || (n & (n - 1)) != 0 || r == 0 || p == 0) return false;
  // Widened before multiplying, so that two large 32-bit factors cannot wrap to a small product.
  const RTS_UI64 rp = static_cast<RTS_UI64>(r) * p;
  if (rp >= (1ull << 30)) return false;
  // Only r = 1 needs the test, with n below 65536. From r = 2 the limit is 2^32 or more, which a
  // 32-bit n cannot reach; skipping the test there also avoids shifting by 64 bits or more.
  if (r < 2 && n >= (1ull << (16 * r))) return false;
  // For n = 16384, r = 8 and p = 1 this is 128 * 8 * 16386 + 128 * 8 = 16780288 bytes, about 16
  // MiB.
  const RTS_UI64 memory = 128ull * r * (static_cast<RTS_UI64>(n) + 2) + 128ull * rp;
  return memory <= USERDB_SCRYPT_MAX_MEMORY;
}

RTS_RESULT Derive(const RTS_UI8* pbyInput, RTS_UI32 ulInputSize, const RTS_UI8* pbySalt, RTS_UI32 ulSaltSize,
                  RTS_UI32 n, RTS_UI32 r, RTS_UI32 p, RTS_UI8 (&hash)[USERDB_HASH_SIZE]) {
  // An empty input gets the address of this byte, so the data pointer is not null even when the
  // length is 0.
  static const RTS_UI8 kNothing = 0;
  RtsByteString input = {ulInputSize, ulInputSize, const_cast<RTS_UI8*>(ulInputSize ? pbyInput : &kNothing), 0};
  RtsByteString salt = {ulSaltSize, ulSaltSize, const_cast<RTS_UI8*>(pbySalt), 0};
  RtsByteString derived = {0, USERDB_HASH_SIZE, hash, 0};
  CRYPTO_SCRYPT_PARAMETER parameter = {n, r, p};
  const RTS_RESULT result = CryptoDeriveKey(s_hScrypt, &input, &salt, &parameter, &derived);
  if (result != ERR_OK) return result;
  // A result of another length counts as a failure, since SameHash compares the full
  // USERDB_HASH_SIZE bytes.
  return derived.ulLength == USERDB_HASH_SIZE ? ERR_OK : ERR_FAILED;
}

// A new salt and hash of the input with the current cost into the record;
// the password type is set only when the derivation succeeded.
RTS_RESULT Hash(const RTS_UI8* pbyInput, RTS_UI32 ulInputSize, RTS_UI32 ulType, USERDB_USER* pUser) {
  RtsByteString salt = {0, USERDB_SALT_SIZE, pUser->abySalt, 0};
  RTS_RESULT result = CryptoGenerateRandomNumber(USERDB_SALT_SIZE, &salt);
  if (result != ERR_OK) return result;
  // The parameters are stored with the hash. A later change of s_cost therefore affects new hashes
  // only, and older records are still checked with the values they were made with.
  pUser->ulScryptN = s_cost.load();
  pUser->ulScryptR = USERDB_SCRYPT_R;
  pUser->ulScryptP = USERDB_SCRYPT_P;
  result = Derive(pbyInput, ulInputSize, pUser->abySalt, USERDB_SALT_SIZE, pUser->ulScryptN, pUser->ulScryptR,
                  pUser->ulScryptP, pUser->abyHash);
  if (result == ERR_OK) pUser->ulPasswordType = ulType;
  return result;
}

// Collects the differences of all bytes without leaving early, so the time taken does not depend
// on where the first difference lies.
bool SameHash(const RTS_UI8* pbyA, const RTS_UI8* pbyB) {
  RTS_UI8 difference = 0;
  for (RTS_UI32 i = 0; i < USERDB_HASH_SIZE; i++) difference = static_cast<RTS_UI8>(difference | (pbyA[i] ^ pbyB[i]));
  return difference == 0;
}

RTS_RESULT Md5(const char* pszPassword, RTS_UI8 (&digest)[kMd5Size]) {
  const RTS_UI32 length = static_cast<RTS_UI32>(strlen(pszPassword));
  RtsByteString data = {length, length, reinterpret_cast<RTS_UI8*>(const_cast<char*>(pszPassword)), 0};
  RtsByteString out = {0, kMd5Size, digest, 0};
  const RTS_RESULT result = CryptoGenerateHash(s_hMd5, &data, &out);
  return result == ERR_OK && out.ulLength == kMd5Size ? ERR_OK : ERR_FAILED;
}

// The hash input of a password for its type.
struct HashInput {
  // Points into the password or the digest buffer and owns nothing, so it must not outlive either.
  const RTS_UI8* pbyData;
  RTS_UI32 ulSize;
};
// Records of the text type hash the password itself; records of the MD5 type hash its 16-byte
// digest, which is therefore computed first. Any other type answers ERR_FAILED.
RTS_RESULT InputOf(const char* pszPassword, RTS_UI32 ulType, RTS_UI8 (&digest)[kMd5Size], HashInput* pInput) {
  if (ulType == USERDB_PASSWORD_TEXT) {
    *pInput = {reinterpret_cast<const RTS_UI8*>(pszPassword), static_cast<RTS_UI32>(strlen(pszPassword))};
    return ERR_OK;
  }
  if (ulType != USERDB_PASSWORD_MD5) return ERR_FAILED;
  *pInput = {digest, kMd5Size};
  return Md5(pszPassword, digest);
}

// --- The file

std::string HexText(const RTS_UI8* pbyData, RTS_UI32 ulSize) {
  std::string text;
  // Two lowercase digits per byte with leading zeros kept: the bytes 0A FF become 0aff. The fixed
  // width lets the reader check the size.
  for (RTS_UI32 i = 0; i < ulSize; i++) UserDBAppendf(&text, "%02x", pbyData[i]);
  return text;
}

std::string FileText(const UserList& list) {
  std::vector<std::string> lines{USERDB_FILE_HEADER};
  for (const UserNode* n = list.pHead; n != nullptr; n = n->pNext) {
    const USERDB_USER& u = n->user;
    std::string line;
    // The values must follow the order in which ParseUser reads the fields: name in field 1,
    // flags, type, salt, hash, the three scrypt values, and the password time in field 9.
    UserDBAppendf(&line, USERDB_LINE_FORMAT, u.szName, u.ulFlags, static_cast<int>(u.ulPasswordType),
                  HexText(u.abySalt, USERDB_SALT_SIZE).c_str(), HexText(u.abyHash, USERDB_HASH_SIZE).c_str(),
                  static_cast<int>(u.ulScryptN), static_cast<int>(u.ulScryptR), static_cast<int>(u.ulScryptP),
                  u.ulPasswordTime);
    lines.push_back(std::move(line));
  }
  return UserDBFileText(lines);
}

// Writes the list as the database (the old file becomes the previous copy):
// only remembered before the start-up load, nothing while exiting. Under the
// pool's lock.
RTS_RESULT Store(const UserList& list) {
  // Answers success so that callers do not undo their change in memory while the component shuts
  // down.
  if (s_exiting) return ERR_OK;
  if (!s_loaded) {
    // Writing now would replace a file that has not been read yet. UserDBPreInit3 writes the list
    // once the load is done.
    s_storePending = true;
    return ERR_OK;
  }
  // Building the text allocates strings; running out of memory becomes a result code, so the
  // caller can undo its change like after a failed write.
  return CMUtlCatchNoMemory([&]() -> RTS_RESULT {
    const std::string text = FileText(list);
    const RTS_RESULT result = SysFileWriteReplace(USERDB_FILE, text.data(), static_cast<RTS_UI32>(text.size()),
                                                  USERDB_FILE_PREVIOUS, SYSFILE_REPLACE_PRIVATE);
    // A failed write leaves the flag as it was.
    if (result == ERR_OK) s_storePending = false;
    return result;
  });
}

// The header and checksum test of a file: the CRC-32 over every line but the
// last, which must be the checksum line; the first line the header in any
// letter case.
bool Validate(const char* pszFile) {
  RTS_HANDLE hFile = UserDBOpenForReading(pszFile);
  if (hFile == RTS_INVALID_HANDLE) return false;
  UserDBSource source(hFile);
  RTS_UI32 crc = CRC32Init();
  std::string line, first, last;
  bool end = false, firstLine = true, lastRead = false;
  while (!end) {
    const RTS_RESULT result = UserDBReadLine(source, &line, &end);
    // ERR_BUFFERSIZE does not stop the pass, but such a line adds nothing to the CRC. Other errors
    // end the loop with lastRead still false, so the file is refused.
    if (result != ERR_OK && result != ERR_BUFFERSIZE) break;
    if (firstLine) first = line;
    firstLine = false;
    // Only the reader knows which line is the last, so the checksum line is kept apart here
    // instead of entering the CRC it has to confirm.
    if (end) {
      lastRead = result == ERR_OK;
      last = line;
    } else if (result == ERR_OK) {
      crc = CRC32Update2(crc, line.data(), static_cast<RTS_UI32>(line.size()));
    }
  }
  SysFileClose(hFile);
  const std::vector<std::string_view> fields = UserDBSplitFields(last);
  RTS_UI32 stored = 0;
  // The checksum is tested before the header, so a damaged file is reported as damaged and not as
  // a wrong version. The field count is tested before fields[0] and fields[1] are used.
  if (!lastRead || fields.size() < 2 || fields[0] != "Checksum" || !UserDBReadHexWord(fields[1], &stored) ||
      stored != CRC32Finish2(crc)) {
    Log(LOG_DEBUG, ERR_FAILED, "File CRC not valid.");
    return false;
  }
  if (CMUtlStrICmp(first.c_str(), USERDB_FILE_HEADER) != 0) {
    Log(LOG_DEBUG, ERR_FAILED, "Wrong file version detected.");
    return false;
  }
  return true;
}

// The file that holds the database: the current one when it passes the
// test, else the previous copy; null when neither does.
const char* ChooseFile() {
  if (Validate(USERDB_FILE)) return USERDB_FILE;
  if (Validate(USERDB_FILE_PREVIOUS)) return USERDB_FILE_PREVIOUS;
  return nullptr;
}

// One user line into a record at the head of the list; bad lines are
// skipped with their message.
void ParseUser(const std::vector<std::string_view>& fields, UserList* pList) {
  // Relies on Parse having counted at least kRequiredFields fields; only field 9 is tested for
  // here.
  bool cut = false;
  const std::string name = UserDBCutName(fields[1], &cut);
  const std::string shown = UserDBPrintableName(name);
  if (cut) Log(LOG_DEBUG, ERR_OK, "User name '%s' was shortened.", shown.c_str());
  if (!UserDBIsStorableName(name.c_str())) {
    Log(LOG_DEBUG, ERR_PARAMETER, "User '%s' could not be added. Skipping user.", shown.c_str());
    return;
  }
  // The first line of a name wins. The test uses the shortened name, so two long names that become
  // equal by cutting count as duplicates too.
  if (Find(*pList, name.c_str()) != nullptr) {
    Log(LOG_DEBUG, ERR_DUPLICATE, "User '%s' already existing. Skipping user.", shown.c_str());
    return;
  }
  USERDB_USER u = {};
  CMUtlSafeStrCpy(u.szName, sizeof u.szName, name.c_str());
  UserDBReadHexWord(fields[2], &u.ulFlags);
  UserDBReadInteger(fields[3], &u.ulPasswordType);
  UserDBReadInteger(fields[6], &u.ulScryptN);
  UserDBReadInteger(fields[7], &u.ulScryptR);
  UserDBReadInteger(fields[8], &u.ulScryptP);
  if (fields.size() >= kUserFields) UserDBReadHexWord(fields[9], &u.ulPasswordTime);
  RTS_RESULT result = ERR_OK;
  UserNode* node = nullptr;
  // The tests run before NewNode takes a block, so a skipped line has no block to give back.
  if (u.ulPasswordType != USERDB_PASSWORD_MD5 && u.ulPasswordType != USERDB_PASSWORD_TEXT) {
    Log(LOG_DEBUG, ERR_FAILED, "User '%s' has an invalid password type. Skipping user.", shown.c_str());
  } else if (UserDBReadHexBytes(fields[4], u.abySalt, USERDB_SALT_SIZE) != USERDB_SALT_SIZE) {
    Log(LOG_DEBUG, ERR_FAILED, "User '%s' has an invalid salt size. Skipping user.", shown.c_str());
  } else if (UserDBReadHexBytes(fields[5], u.abyHash, USERDB_HASH_SIZE) != USERDB_HASH_SIZE) {
    Log(LOG_DEBUG, ERR_FAILED, "User '%s' has an invalid hash size. Skipping user.", shown.c_str());
  } else if (!ScryptUsable(u.ulScryptN, u.ulScryptR, u.ulScryptP)) {
    Log(LOG_DEBUG, ERR_OUT_OF_LIMITS, "User '%s' has invalid scrypt parameters. Skipping user.", shown.c_str());
  } else if ((node = NewNode(&result)) == nullptr) {
    Log(LOG_DEBUG, result, "User '%s' could not be added. Skipping user.", shown.c_str());
  } else {
    node->user = u;
    // Each user goes to the head, so the list ends up in the reverse order of the file's lines.
    PushFront(pList, node);
  }
  UserDBClearSecret(&u, sizeof u);
}

// The users of a file that passed the test into the list, each at its head.
RTS_RESULT Parse(const char* pszFile, UserList* pList) {
  RTS_HANDLE hFile = UserDBOpenForReading(pszFile);
  if (hFile == RTS_INVALID_HANDLE) return ERR_NO_OBJECT;
  UserDBSource source(hFile);
  std::string line;
  bool end = false;
  // Users read before an error stay in the list; the caller decides whether to keep or free them.
  RTS_RESULT result = CMUtlCatchNoMemory([&]() -> RTS_RESULT {
    while (!end) {
      const RTS_RESULT read = UserDBReadLine(source, &line, &end);
      if (read == ERR_BUFFERSIZE) continue;
      if (read != ERR_OK) return read == ERR_NO_MORE_ENTRIES ? ERR_OK : read;
      if (end) break;  // the checksum line
      const std::vector<std::string_view> fields = UserDBSplitFields(line);
      // Lines of another kind, such as the header, and lines with too few fields are passed over
      // without a message.
      if (fields.size() >= kRequiredFields && fields[0] == "u") ParseUser(fields, pList);
    }
    return ERR_OK;
  });
  // The buffer still holds text of the last line read, which may include salt and hash.
  UserDBClearSecret(line.data(), line.size());
  SysFileClose(hFile);
  return result;
}

// --- Changes

// Why a name cannot be a user's: ERR_OK, or ERR_PARAMETER.
RTS_RESULT CheckName(const char* pszUser) { return UserDBIsStorableName(pszUser) ? ERR_OK : ERR_PARAMETER; }

// Taking the array by reference ties the copy to its real size; a longer name is cut to fit.
void CopyName(char (&name)[USERDB_NAME_SIZE], const char* pszUser) { CMUtlStrCpyTruncated(name, sizeof name, pszUser); }

// Adds a user with a hash of the input (of that type): ERR_DUPLICATE, the
// hashing's error, ERR_NO_MEMORY, or the write's error (nothing added).
RTS_RESULT AddUser(const char* pszUser, const RTS_UI8* pbyInput, RTS_UI32 ulInputSize, RTS_UI32 ulType) {
  char name[USERDB_NAME_SIZE];
  CopyName(name, pszUser);
  {
    // An early look that spares the costly hash for a name already in use. UserDBPreInit3 holds
    // the lock around the conversion, so there this scope nests inside the caller's.
    MemPoolScope lock(s_hPool);
    if (Find(s_users, name) != nullptr) return ERR_DUPLICATE;
  }
  RTS_RESULT result = ERR_OK;
  UserNode* node = NewNode(&result);
  if (node == nullptr) return result;
  memcpy(node->user.szName, name, sizeof name);
  result = Hash(pbyInput, ulInputSize, ulType, &node->user);
  if (result == ERR_OK) {
    MemPoolScope lock(s_hPool);
    // Looked up again because this function's lock was released during the hash, when another
    // thread may have added the same name.
    if (Find(s_users, name) != nullptr) {
      result = ERR_DUPLICATE;
    } else {
      // Store writes the list as it stands, so the record has to be in it before the write and is
      // taken out again if the write fails.
      Append(&s_users, node);
      result = Store(s_users);
      if (result != ERR_OK) Unlink(&s_users, node);
      else node = nullptr;
    }
  }
  // node is null once the list owns the record. On the other paths it is still ours and must be
  // freed.
  if (node != nullptr) FreeNode(node);
  // Done for each user added, since UserDBClear or a start without a database leaves the read
  // interface unregistered.
  if (result == ERR_OK) UserMgrRegisterUserDB(&s_object.read);
  return result;
}

// Changes one record under the lock (change answers whether it changed
// it) and writes the file; when the write fails the record is restored.
// ERR_NO_OBJECT for an unknown user.
template <typename Change>
RTS_RESULT ChangeUser(const char* pszUser, Change change) {
  MemPoolScope lock(s_hPool);
  UserNode* node = Find(s_users, pszUser);
  if (node == nullptr) return ERR_NO_OBJECT;
  // The whole record is saved, so a failed write leaves neither a new hash with an old salt nor
  // half-changed flags.
  USERDB_USER before = node->user;
  // When change answers false nothing is written and the call still succeeds. It runs under the
  // lock, so slow work such as hashing belongs before the call.
  RTS_RESULT result = change(&node->user) ? Store(s_users) : ERR_OK;
  if (result != ERR_OK) node->user = before;
  UserDBClearSecret(&before, sizeof before);
  return result;
}

// What a check needs of a record, copied under the lock.
struct Stored {
  bool found = false;
  USERDB_USER user = {};
  // Wipes the copied salt and hash on every way out of UserDBCheckCredentials, early returns
  // included.
  ~Stored() { UserDBClearSecret(&user, sizeof user); }
};

// The copy lets the slow derivation run without the lock, and a removal meanwhile does not disturb
// it. For an unknown user found stays false.
void Fetch(const char* pszUser, Stored* pStored) {
  MemPoolScope lock(s_hPool);
  if (const UserNode* node = Find(s_users, pszUser)) {
    pStored->found = true;
    pStored->user = node->user;
  }
}

// A user of the older type is hashed again over the password text with a
// new salt and the current cost, when the record is still the one checked.
void Upgrade(const char* pszUser, const char* pszPassword, const USERDB_USER& checked) {
  // The outcome is not reported: the login has already succeeded. If the hash or the write fails,
  // the record keeps its MD5 type and the next successful check tries again.
  USERDB_USER fresh = checked;
  const RTS_RESULT hashed = Hash(reinterpret_cast<const RTS_UI8*>(pszPassword),
                                 static_cast<RTS_UI32>(strlen(pszPassword)), USERDB_PASSWORD_TEXT, &fresh);
  if (hashed == ERR_OK) {
    ChangeUser(pszUser, [&](USERDB_USER* u) {
      // Another thread may have set a new password or finished the same upgrade since the check;
      // then the record is left as it is.
      if (u->ulPasswordType != USERDB_PASSWORD_MD5 || !SameHash(u->abyHash, checked.abyHash)) return false;
      // Flags and password time come from the current record, not from the copy, which may be out
      // of date by now.
      fresh.ulFlags = u->ulFlags;
      fresh.ulPasswordTime = u->ulPasswordTime;
      *u = fresh;
      return true;
    });
  }
  UserDBClearSecret(&fresh, sizeof fresh);
}

// --- The older user file

void AddConvertedUser(const std::string& name, const RTS_UI8* pbyInput, RTS_UI32 ulSize, RTS_UI32 ulType,
                      const std::string* pProperty) {
  const std::string shown = UserDBPrintableName(name);
  RTS_RESULT result = CheckName(name.c_str());
  if (result == ERR_OK) result = AddUser(name.c_str(), pbyInput, ulSize, ulType);
  if (result == ERR_DUPLICATE) {
    Log(LOG_ERROR, result, "User name '%s' was duplicated.", shown.c_str());
  } else if (result != ERR_OK) {
    Log(LOG_ERROR, result, "User '%s' could not be added. Skipping user.", shown.c_str());
  } else if (pProperty != nullptr) {
    RTS_UI32 old = 0;
    UserDBReadHexNumber(*pProperty, &old);
    // The change-password bit is turned round and the changeable bit is carried over. An old value
    // of 0 gives USERMGR_FLAG_CHANGE_PASSWORD alone; an old value with both bits gives
    // USERMGR_FLAG_PASSWORD_CHANGEABLE alone.
    const RTS_UI32 flags = ((old & USERMGR_FLAG_CHANGE_PASSWORD) ? 0 : USERMGR_FLAG_CHANGE_PASSWORD) |
                           (old & USERMGR_FLAG_PASSWORD_CHANGEABLE);
    ChangeUser(name.c_str(), [&](USERDB_USER* u) {
      u->ulFlags = flags;
      return true;
    });
  }
}

void ConvertUnit(const std::string& unit) {
  std::string value, password, property;
  // A unit without a name is passed over silently, as there is no user to report.
  if (!UserDBUnitAttribute(unit, "name", &value)) return;
  bool cut = false;
  const std::string name = UserDBCutName(value, &cut);
  if (cut) {
    Log(LOG_ERROR, ERR_OK, "User name '%s' was shortened.", UserDBPrintableName(name).c_str());
    s_keepOlderFile = true;
  }
  const bool hasProperty = UserDBUnitAttribute(unit, "property", &property);
  // The clear text is preferred when a unit has both forms, because it yields a record of the
  // current type that needs no later upgrade.
  if (UserDBUnitAttribute(unit, "passwordstring", &password)) {
    if (password.size() >= USERDB_NAME_SIZE) {
      Log(LOG_ERROR, ERR_OK, "Password of user '%s' was shortened.", UserDBPrintableName(name).c_str());
      s_keepOlderFile = true;
      // Wiped before the resize, which shortens the string but may leave the cut characters in its
      // buffer. At most USERDB_NAME_SIZE - 1 characters are kept.
      UserDBClearSecret(password.data() + (USERDB_NAME_SIZE - 1), password.size() - (USERDB_NAME_SIZE - 1));
      password.resize(USERDB_NAME_SIZE - 1);
    }
    AddConvertedUser(name, reinterpret_cast<const RTS_UI8*>(password.data()), static_cast<RTS_UI32>(password.size()),
                     USERDB_PASSWORD_TEXT, hasProperty ? &property : nullptr);
  } else if (UserDBUnitAttribute(unit, "password", &password)) {
    RTS_UI8 digest[kMd5Size];
    // Needs exactly 16 bytes, that is 32 hex digits; the digest is hashed as it stands and becomes
    // text only at the user's next successful login.
    if (UserDBReadHexBytes(password, digest, kMd5Size) == kMd5Size)
      AddConvertedUser(name, digest, kMd5Size, USERDB_PASSWORD_MD5, hasProperty ? &property : nullptr);
    else
      Log(LOG_ERROR, ERR_PARAMETER, "User '%s' could not be added. Skipping user.", UserDBPrintableName(name).c_str());
    UserDBClearSecret(digest, sizeof digest);
  } else {
    Log(LOG_ERROR, ERR_PARAMETER, "User '%s' could not be added. Skipping user.", UserDBPrintableName(name).c_str());
  }
  UserDBClearSecret(password.data(), password.size());
}

// Adds the users of the older file; each asks for a write, which follows
// the start-up load. The result of opening the file, the user manager's
// refusal, or that of closing it.
RTS_RESULT ConvertOlderFile() {
  UserDBAdoptUndottedFile(USERDB_FILE_OLDER);
  RTS_RESULT result = ERR_OK;
  RTS_HANDLE hFile = SysFileOpen(USERDB_FILE_OLDER, AM_READ, &result);
  if (hFile == nullptr || hFile == RTS_INVALID_HANDLE) return result == ERR_OK ? ERR_NO_OBJECT : result;
  // The user manager has to agree before any user is added; on refusal the file is closed and left
  // unconverted.
  result = UserMgrDatabaseConversion(USERMGR_CONVERSION_BEGIN);
  if (result != ERR_OK) {
    SysFileClose(hFile);
    return result;
  }
  CMUtlCatchNoMemory([&] {
    UserDBSource source(hFile);
    std::string unit;
    while (UserDBReadUnit(source, USERDB_UNIT_CAPACITY, &unit) == ERR_OK) {
      if (UserDBUnitHas(unit, "<user")) ConvertUnit(unit);
      // A unit can contain a password in clear text, so the buffer is wiped before the next one is
      // read.
      UserDBClearSecret(unit.data(), unit.size());
    }
    // Covers what was read when the loop ended without a complete unit.
    UserDBClearSecret(unit.data(), unit.size());
  });
  result = SysFileClose(hFile);
  // Told after a failed close as well, so that a begun conversion is also ended.
  UserMgrDatabaseConversion(USERMGR_CONVERSION_END);
  return result;
}

RTS_UI32 AppliedCost(RTS_I32 iConfigured) {
  if (iConfigured < static_cast<RTS_I32>(USERDB_SCRYPT_COST_MIN)) return USERDB_SCRYPT_COST_MIN;
  RTS_UI32 cost = USERDB_SCRYPT_COST_MIN;
  // Doubles up to the largest power of two not above the setting. For 5000 the half is 2500, so
  // 1024 becomes 2048 and then 4096, where it stops. Comparing with the half keeps cost * 2 from
  // overflowing.
  while (cost <= static_cast<RTS_UI32>(iConfigured) / 2 && ScryptUsable(cost * 2, USERDB_SCRYPT_R, USERDB_SCRYPT_P))
    cost *= 2;
  if (cost != static_cast<RTS_UI32>(iConfigured))
    Log(LOG_WARNING, ERR_OUT_OF_LIMITS, "ScryptIterations %d is not a power of two scrypt can use: %u is used.",
        static_cast<int>(iConfigured), static_cast<unsigned>(cost));
  return cost;
}

}  // namespace

// ---------------------------------------------------------------------------
// Stage work

RTS_RESULT UserDBInit() {
  RTS_RESULT result = ERR_OK;
  s_hPool = MemPoolCreateStatic(sizeof(UserNode), sizeof s_poolMemory, s_poolMemory, &result);
  s_users = UserList{};
  // Reset here so that a start after an exit does not inherit the exiting flag, which would
  // suppress every write.
  s_loaded = s_storePending = s_exiting = s_keepOlderFile = false;
  return s_hPool == RTS_INVALID_HANDLE ? result : ERR_OK;
}

RTS_RESULT UserDBPreInit3() {
  RTS_I32 configured = USERDB_SCRYPT_COST_MIN;
  SettgGetIntValue(kName, USERDB_KEY_SCRYPT_ITERATIONS, &configured, USERDB_SCRYPT_COST_MIN, 0);
  // The cost and both algorithms must be in place before the load, because converting the older
  // file already hashes passwords.
  s_cost = AppliedCost(configured);
  s_hScrypt = CryptoGetAlgorithmById(CRYPTO_ID_SCRYPT, nullptr);
  s_hMd5 = CryptoGetAlgorithmById(CRYPTO_ID_MD5, nullptr);
  bool registered = false;
  {
    // Held over the whole load, so no other thread sees or changes a half-read list.
    MemPoolScope lock(s_hPool);
    // An import that a reset cut short left its copy behind.
    SysFileDelete(USERDB_FILE_IMPORT);
    const char* file = ChooseFile();
    // The older file is used only when neither the current file nor its previous copy passes the
    // test.
    RTS_RESULT result = file != nullptr ? Parse(file, &s_users) : ConvertOlderFile();
    // Set after the conversion on purpose: each converted user only marks a write as due, and the
    // list is written once below instead of once per user.
    s_loaded = true;
    if (file != nullptr || result == ERR_OK) {
      if (s_storePending) Store(s_users);
      registered = true;
    }
  }
  if (registered) UserMgrRegisterUserDB(&s_object.read);
  // Registered even without a database, so that the first user can be added or a database
  // imported; AddUser and UserDBImport then register the read interface.
  UserMgrRegisterUserDBEdit(&s_object.edit, USERDB_FORMAT_WORD);
  for (const char* file : {USERDB_FILE_OLDER, USERDB_FILE, USERDB_FILE_PREVIOUS, USERDB_FILE_IMPORT})
    SysFileAddProtectedFile(file);
  return ERR_OK;
}

RTS_RESULT UserDBInit3() {
  MemPoolScope lock(s_hPool);
  if (s_keepOlderFile) {
    // The older file may hold passwords in clear text: kept for the runtime
    // alone.
    UserDBMakePrivate(USERDB_FILE_OLDER);
    // Removes a copy kept earlier, so the rename finds its target name free.
    SysFileDelete(USERDB_FILE_OLDER_KEPT);
    SysFileRename(USERDB_FILE_OLDER, USERDB_FILE_OLDER_KEPT);
    s_keepOlderFile = false;
  } else {
    SysFileDelete(USERDB_FILE_OLDER);
  }
  return ERR_OK;
}

RTS_RESULT UserDBExit() {
  {
    MemPoolScope lock(s_hPool);
    // Set before the list is emptied and under the same lock, so no later Store can write the
    // empty list over the file.
    s_exiting = true;
    FreeAll(&s_users);
  }
  UserMgrUnregisterUserDB(&s_object.read);
  // Follows the end of the lock's scope, as the lock belongs to the pool being deleted.
  if (s_hPool != RTS_INVALID_HANDLE) MemPoolDelete(s_hPool, kName);
  s_hPool = RTS_INVALID_HANDLE;
  return ERR_OK;
}

RTS_HANDLE UserDBCreateInstance(CLASSID classId, RTS_RESULT* pResult) {
  // Each request gets the same static object, so creating an instance only raises its count and
  // deleting one has nothing to free.
  if (classId != CLASSID_CCmpUserDBFile) return CMUtlAnswer(pResult, ERR_PARAMETER, static_cast<RTS_HANDLE>(nullptr));
  s_object.base.iRefCount++;
  return CMUtlAnswer(pResult, ERR_OK, static_cast<RTS_HANDLE>(&s_object.base));
}

RTS_RESULT UserDBDeleteInstance(RTS_HANDLE) { return ERR_OK; }

// ---------------------------------------------------------------------------
// The interfaces

extern "C" {

RTS_RESULT UserDBCheckCredentials(RTS_HANDLE, const char* pszUser, USERDB_CREDENTIALS* pCredentials,
                                  RTS_UI32* pulFlags) {
  if (pszUser == nullptr || pCredentials == nullptr) return ERR_PARAMETER;
  if (pCredentials->ulType != USERDB_CREDENTIAL_PASSWORD) return ERR_UNAVAILABLE;
  const char* password = pCredentials->pszPassword;
  if (password == nullptr) return ERR_PARAMETER;
  Stored stored;
  Fetch(pszUser, &stored);
  RTS_UI8 hash[USERDB_HASH_SIZE];
  if (!stored.found) {
    // The result is thrown away; only the work matters. An unknown user gets the same answer as a
    // wrong password.
    Derive(kDummyPassword, sizeof kDummyPassword, kDummySalt, sizeof kDummySalt, s_cost.load(), USERDB_SCRYPT_R,
           USERDB_SCRYPT_P, hash);
    UserDBClearSecret(hash, sizeof hash);
    return ERR_NO_ACCESS_RIGHTS;
  }
  const USERDB_USER& u = stored.user;
  RTS_UI8 digest[kMd5Size] = {};
  HashInput input = {};
  RTS_RESULT result = InputOf(password, u.ulPasswordType, digest, &input);
  if (result == ERR_OK) {
    // Uses the parameters stored in the record, not the current cost. A failed derivation and a
    // different hash give the same answer.
    result = Derive(input.pbyData, input.ulSize, u.abySalt, USERDB_SALT_SIZE, u.ulScryptN, u.ulScryptR, u.ulScryptP,
                    hash) == ERR_OK &&
                     SameHash(hash, u.abyHash)
                 ? ERR_OK
                 : ERR_NO_ACCESS_RIGHTS;
  } else if (u.ulPasswordType == USERDB_PASSWORD_MD5) {
    // For a record of the MD5 type a failed digest counts as a refused login; a record of an
    // unknown type keeps ERR_FAILED.
    result = ERR_NO_ACCESS_RIGHTS;
  }
  UserDBClearSecret(hash, sizeof hash);
  UserDBClearSecret(digest, sizeof digest);
  if (result != ERR_OK) return result;
  // Only now is the text known to be this user's password, so only now may the record be hashed
  // anew from it.
  if (u.ulPasswordType == USERDB_PASSWORD_MD5) Upgrade(pszUser, password, u);
  if (pulFlags != nullptr) *pulFlags = u.ulFlags;
  return ERR_OK;
}

const char* UserDBGetFirstUser(RTS_HANDLE, RTS_HANDLE* phPosition, RTS_UI32* pulFlags, RTS_RESULT* pResult) {
  // The position must come in as RTS_INVALID_HANDLE, which marks the start of a walk.
  if (phPosition == nullptr || *phPosition != RTS_INVALID_HANDLE)
    return CMUtlAnswer<const char*>(pResult, ERR_PARAMETER, nullptr);
  MemPoolScope lock(s_hPool);
  UserNode* node = s_users.pHead;
  if (node == nullptr) return CMUtlAnswer<const char*>(pResult, ERR_NO_OBJECT, nullptr);
  *phPosition = node;
  if (pulFlags != nullptr) *pulFlags = node->user.ulFlags;
  // The name is not copied: it lies in the record and is gone when the user is removed or the list
  // is cleared.
  return CMUtlAnswer<const char*>(pResult, ERR_OK, node->user.szName);
}

const char* UserDBGetNextUser(RTS_HANDLE, RTS_HANDLE* phPosition, RTS_UI32* pulFlags, RTS_RESULT* pResult) {
  if (phPosition == nullptr) return CMUtlAnswer<const char*>(pResult, ERR_PARAMETER, nullptr);
  MemPoolScope lock(s_hPool);
  // The record may have been removed since the last call, so the position is looked up before its
  // pNext is read.
  if (!Contains(s_users, *phPosition)) return CMUtlAnswer<const char*>(pResult, ERR_PARAMETER, nullptr);
  UserNode* node = static_cast<UserNode*>(*phPosition)->pNext;
  // At the end the position returns to the value UserDBGetFirstUser expects, so the same variable
  // can start a new walk.
  if (node == nullptr) {
    *phPosition = RTS_INVALID_HANDLE;
    return CMUtlAnswer<const char*>(pResult, ERR_NO_OBJECT, nullptr);
  }
  *phPosition = node;
  if (pulFlags != nullptr) *pulFlags = node->user.ulFlags;
  return CMUtlAnswer<const char*>(pResult, ERR_OK, node->user.szName);
}

RTS_RESULT UserDBClear(RTS_HANDLE) {
  {
    MemPoolScope lock(s_hPool);
    FreeAll(&s_users);
    // During exit only the memory is cleared. The previous copy is deleted along with the current
    // file, otherwise the next start would load the users from it.
    if (!s_exiting)
      for (const char* file : {USERDB_FILE_OLDER, USERDB_FILE, USERDB_FILE_PREVIOUS}) SysFileDelete(file);
  }
  UserMgrUnregisterUserDB(&s_object.read);
  return ERR_OK;
}

RTS_RESULT UserDBImport(RTS_HANDLE, const RTS_UI8* pbyData, RTS_UI32 ulSize) {
  if (pbyData == nullptr && ulSize > 0) return ERR_PARAMETER;
  // Held to the end, so a user added meanwhile cannot be lost between reading the new list and
  // replacing the old one.
  MemPoolScope lock(s_hPool);
  // Written to a file of its own so that the same Validate and Parse serve imports and start-up,
  // and the database files stay untouched until the data has passed.
  RTS_RESULT result = SysFileWriteReplace(USERDB_FILE_IMPORT, pbyData, ulSize, nullptr, SYSFILE_REPLACE_PRIVATE);
  UserList imported;
  if (result == ERR_OK) result = Validate(USERDB_FILE_IMPORT) ? Parse(USERDB_FILE_IMPORT, &imported) : ERR_FAILED;
  if (result == ERR_OK) {
    // The new database reaches its files before it replaces the old one in
    // memory: a crash at any moment leaves the old database or the new one.
    s_loaded = true;
    result = Store(imported);
  }
  if (result == ERR_OK) {
    SysFileDelete(USERDB_FILE_OLDER);
    FreeAll(&s_users);
    s_users = imported;
    // The nodes now belong to s_users. Without emptying this list the FreeAll below would free the
    // live database.
    imported = UserList{};
    UserMgrRegisterUserDB(&s_object.read);
  }
  // After a failure this returns the nodes read so far; the old users are still in place.
  FreeAll(&imported);
  SysFileDelete(USERDB_FILE_IMPORT);
  return result;
}

RTS_UI32 UserDBExport(RTS_HANDLE, RTS_UI8* pbyBuffer, RTS_UI32 ulBufferSize, RTS_RESULT* pResult) {
  MemPoolScope lock(s_hPool);
  // Exports the file rather than the list, so the data carries its header and checksum and can be
  // given back to UserDBImport.
  const char* file = s_loaded ? ChooseFile() : nullptr;
  if (file == nullptr) return CMUtlAnswer<RTS_UI32>(pResult, ERR_NO_OBJECT, 0);
  // The first argument is evaluated before the call and sets the result to ERR_NO_MEMORY. The
  // lambda overwrites it on each of its own returns, so it remains only when an allocation fails.
  return CMUtlCatchNoMemory<RTS_UI32>(CMUtlAnswer<RTS_UI32>(pResult, ERR_NO_MEMORY, 0), [&]() -> RTS_UI32 {
    std::string text;
    if (UserDBReadWholeFile(file, &text) != ERR_OK) return CMUtlAnswer<RTS_UI32>(pResult, ERR_NO_OBJECT, 0);
    const RTS_UI32 size = static_cast<RTS_UI32>(text.size());
    RTS_RESULT result = ERR_OK;
    // A null buffer asks for the size alone. A buffer that is too small gets nothing, and the
    // answer is 0 with ERR_BUFFERSIZE.
    if (pbyBuffer != nullptr && ulBufferSize < size) result = ERR_BUFFERSIZE;
    else if (pbyBuffer != nullptr) memcpy(pbyBuffer, text.data(), size);
    UserDBClearSecret(text.data(), text.size());
    return CMUtlAnswer<RTS_UI32>(pResult, result, result == ERR_OK ? size : 0);
  });
}

RTS_RESULT UserDBAddUser(RTS_HANDLE, const char* pszUser, USERDB_CREDENTIALS* pCredentials) {
  if (pszUser == nullptr || pCredentials == nullptr || pCredentials->ulType != USERDB_CREDENTIAL_PASSWORD ||
      pCredentials->pszPassword == nullptr || CheckName(pszUser) != ERR_OK)
    return ERR_PARAMETER;
  const char* password = pCredentials->pszPassword;
  return AddUser(pszUser, reinterpret_cast<const RTS_UI8*>(password), static_cast<RTS_UI32>(strlen(password)),
                 USERDB_PASSWORD_TEXT);
}

RTS_UI32 UserDBUserExists(RTS_HANDLE, const char* pszUser) {
  if (pszUser == nullptr) return 0;
  MemPoolScope lock(s_hPool);
  return Find(s_users, pszUser) != nullptr ? 1 : 0;
}

RTS_RESULT UserDBRemoveUser(RTS_HANDLE, const char* pszUser) {
  if (pszUser == nullptr) return ERR_PARAMETER;
  MemPoolScope lock(s_hPool);
  UserNode* node = Find(s_users, pszUser);
  if (node == nullptr) return ERR_NO_OBJECT;
  // Unlinked before the write, because Store writes the list as it stands. The record is freed
  // only after the write succeeded, so until then it can go back to its old place.
  UserNode* previous = Unlink(&s_users, node);
  if (Store(s_users) != ERR_OK) {
    InsertAfter(&s_users, previous, node);
    return ERR_FAILED;
  }
  FreeNode(node);
  return ERR_OK;
}

RTS_RESULT UserDBSetCredentials(RTS_HANDLE hUserDB, const char* pszUser, USERDB_CREDENTIALS* pCredentials) {
  if (pszUser == nullptr || pCredentials == nullptr || pCredentials->ulType != USERDB_CREDENTIAL_PASSWORD ||
      pCredentials->pszPassword == nullptr)
    return ERR_PARAMETER;
  // Asked separately because UserDBCheckCredentials answers an unknown user like a wrong password.
  if (!UserDBUserExists(hUserDB, pszUser)) return ERR_NO_OBJECT;
  // Setting the password the user already has is refused as ERR_DUPLICATE. As a side effect of the
  // check, a matching record of the MD5 type is upgraded to the text type.
  const RTS_RESULT current = UserDBCheckCredentials(hUserDB, pszUser, pCredentials, nullptr);
  if (current == ERR_OK || current == ERR_USERMGR_PASSWORD_EXPIRED) return ERR_DUPLICATE;
  USERDB_USER fresh = {};
  const char* password = pCredentials->pszPassword;
  // Hashed before ChangeUser takes the lock. If the user is removed in the meantime, ChangeUser
  // answers ERR_NO_OBJECT and the new hash is dropped.
  RTS_RESULT result = Hash(reinterpret_cast<const RTS_UI8*>(password), static_cast<RTS_UI32>(strlen(password)),
                           USERDB_PASSWORD_TEXT, &fresh);
  if (result == ERR_OK) {
    result = ChangeUser(pszUser, [&](USERDB_USER* u) {
      // Hash, salt, type and scrypt values belong together and change in one step. Flags and
      // password time are left to their own setters.
      u->ulPasswordType = fresh.ulPasswordType;
      u->ulScryptN = fresh.ulScryptN;
      u->ulScryptR = fresh.ulScryptR;
      u->ulScryptP = fresh.ulScryptP;
      memcpy(u->abySalt, fresh.abySalt, sizeof u->abySalt);
      memcpy(u->abyHash, fresh.abyHash, sizeof u->abyHash);
      return true;
    });
  }
  UserDBClearSecret(&fresh, sizeof fresh);
  return result;
}

RTS_UI32 UserDBGetUserFlags(RTS_HANDLE, const char* pszUser, RTS_RESULT* pResult) {
  if (pszUser == nullptr) return CMUtlAnswer<RTS_UI32>(pResult, ERR_PARAMETER, 0);
  MemPoolScope lock(s_hPool);
  const UserNode* node = Find(s_users, pszUser);
  if (node == nullptr) return CMUtlAnswer<RTS_UI32>(pResult, ERR_NO_OBJECT, 0);
  return CMUtlAnswer<RTS_UI32>(pResult, ERR_OK, node->user.ulFlags);
}

RTS_RESULT UserDBSetUserFlags(RTS_HANDLE, const char* pszUser, RTS_UI32 ulFlags) {
  if (pszUser == nullptr) return ERR_PARAMETER;
  return ChangeUser(pszUser, [&](USERDB_USER* u) {
    // Replaces the whole word, so a caller that wants to change one flag must read the others
    // first.
    u->ulFlags = ulFlags;
    return true;
  });
}

RTS_UI32 UserDBGetPasswordTime(RTS_HANDLE, const char* pszUser, RTS_RESULT* pResult) {
  if (pszUser == nullptr) return CMUtlAnswer<RTS_UI32>(pResult, ERR_PARAMETER, 0);
  MemPoolScope lock(s_hPool);
  const UserNode* node = Find(s_users, pszUser);
  if (node == nullptr) return CMUtlAnswer<RTS_UI32>(pResult, ERR_NO_OBJECT, 0);
  const RTS_UI32 time = node->user.ulPasswordTime;
  // A time of 0 stands for not set and is answered with ERR_NOT_INITIALISED, which differs from
  // the ERR_NO_OBJECT of an unknown user.
  return CMUtlAnswer<RTS_UI32>(pResult, time == 0 ? ERR_NOT_INITIALISED : ERR_OK, time);
}

RTS_RESULT UserDBSetPasswordTime(RTS_HANDLE, const char* pszUser, RTS_UI32 ulTime) {
  if (pszUser == nullptr) return ERR_PARAMETER;
  return ChangeUser(pszUser, [&](USERDB_USER* u) {
    u->ulPasswordTime = ulTime;
    return true;
  });
}

RTS_UI32 UserDBGetScryptCost(void) { return s_cost.load(); }

void UserDBSetScryptCostForTests(RTS_UI32 ulN) {
  // An unusable value is ignored and the old cost stays. Existing records are unaffected, since
  // each carries its own parameters.
  if (ScryptUsable(ulN, USERDB_SCRYPT_R, USERDB_SCRYPT_P)) s_cost = ulN;
}

}  // extern "C"
