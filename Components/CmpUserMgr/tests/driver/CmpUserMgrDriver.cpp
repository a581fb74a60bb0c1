// Test driver for the end-to-end tests of the user-management databases:
// starts the runtime's components as the executable does, on a
// configuration file of the device ($VALDRIN_DEVICE_DIR), runs one command
// through the user manager's registered interfaces and prints its answer:
//   users <config>                      "user <name> <flags> <password time>" each, "registered <0|1>"
//   groups <config>                     "group <name> <flags> [<member> ...]" each
//   check <config> <user> <password>    "check <result>"
//   add <config> <user> <password>      "add <result>"
//   remove <config> <user>              "remove <result>"
//   import <config> <host file>         "import <result>" (a user database image)
//   add-group <config> <group>          "add-group <result>"
//   add-member <config> <group> <user>  "add-member <result>"
//   grant <config> <path> <group> <rights> <denied>   "grant <result>" (hexadecimal masks; the tree stored)
//   rights <config> <path> <user>       "rights <result> <allowed> <denied>"
// A first option --kill-at <file>:<step> stops the process with SIGKILL
// when the command's replacement of that file reaches the step
// (SYSFILE_REPLACE_STEP_*), as a power loss would.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CM.h"
#include "CmpUserMgrInternal.h"
#include "SysFile.h"
#include "TestDevice.h"

namespace {

// Runs one command against a started runtime and prints the numeric result, so that a test script
// can compare text. main takes the options apart, starts the components, sets the kill hook and
// hands the remaining words to Run, which reaches the databases through Call. The globals carry
// what the two plain callback functions need, as these receive no context. Shutdown follows the
// command in the same process, so a database may also be written after the answer was printed.
std::string g_killFile;
RTS_UI32 g_killStep = 0;
std::string g_loginUser;

// Does nothing until both the file and the step match. SIGKILL cannot be caught and runs no exit
// handlers, so the files stay just as the interrupted replacement left them.
void KillAtStep(const char* pszFile, RTS_UI32 ulStep) {
  if (g_killFile == pszFile && ulStep == g_killStep) {
    printf("killed %s %u\n", pszFile, static_cast<unsigned>(ulStep));
    // Output still buffered would be lost with the process, and the test could not tell this kill
    // from a crash.
    fflush(stdout);
    kill(getpid(), SIGKILL);
  }
}

// Ignores the handle: one process runs one command, and that command asks about a single user.
const char* LoginUser(USERMGR_USER_HANDLE) { return g_loginUser.c_str(); }

// Forwards to the user manager with the table's function chosen by a member pointer. The parameter
// named missing is the answer for an absent provider, and its type becomes the return type. That
// is why callers write static_cast<const char*>(nullptr), as a plain nullptr would give the wrong
// type.
template <typename Itf, typename Slot, typename Answer, typename... Args>
Answer Call(Itf* pItf, Slot Itf::*pSlot, Answer missing, Args... args) {
  return UserMgrCallProvider(pItf, pSlot, missing, args...);
}

// Expects the command in a[0] and its arguments from a[1] on, as main has removed the
// configuration file. Returns 0 once a command ran, even when the printed result is an error, and
// 2 for an unknown command or a wrong number of arguments.
int Run(const std::vector<std::string>& a) {
  const std::string& command = a[0];
  const RTS_RESULT kMissing = ERR_PARAMETER;
  if (command == "users") {
    // The position belongs to this loop and is passed to both calls, so the provider can continue
    // from it.
    RTS_HANDLE position = RTS_INVALID_HANDLE;
    RTS_UI32 flags = 0;
    RTS_RESULT result = ERR_OK;
    USERDB_READ_ITF* db = UserMgrUserDB();
    USERDB_EDIT_ITF* edit = UserMgrUserDBEdit();
    for (const char* name = Call(db, &USERDB_READ_ITF::pfUserDBGetFirstUser, static_cast<const char*>(nullptr),
                                 &position, &flags, &result);
         name != nullptr; name = Call(db, &USERDB_READ_ITF::pfUserDBGetNextUser, static_cast<const char*>(nullptr),
                                      &position, &flags, &result)) {
      // The password time comes from the edit interface, while the walk itself uses the read
      // interface.
      const RTS_UI32 time = Call(edit, &USERDB_EDIT_ITF::pfUserDBGetPasswordTime, 0u, name, &result);
      printf("user %s 0x%08x %u\n", name, static_cast<unsigned>(flags), static_cast<unsigned>(time));
    }
    // Tells an empty database from one that is not registered, since both print no user lines.
    printf("registered %d\n", db != nullptr ? 1 : 0);
  } else if (command == "groups") {
    GROUPDB_READ_ITF* db = UserMgrGroupDB();
    RTS_RESULT result = ERR_OK;
    for (RTS_HANDLE g = Call(db, &GROUPDB_READ_ITF::pfGroupDBGetFirstGroup, RTS_INVALID_HANDLE, &result);
         g != RTS_INVALID_HANDLE;
         g = Call(db, &GROUPDB_READ_ITF::pfGroupDBGetNextGroup, RTS_INVALID_HANDLE, g, &result)) {
      std::string line = std::string("group ") +
                         Call(db, &GROUPDB_READ_ITF::pfGroupDBGetGroupName, static_cast<const char*>(""), g, &result);
      // Enough room for a blank, "0x", eight digits and the terminator, 12 bytes.
      char flags[16];
      snprintf(flags, sizeof flags, " 0x%08x",
               static_cast<unsigned>(Call(db, &GROUPDB_READ_ITF::pfGroupDBGetGroupFlags, 0u, g, &result)));
      line += flags;
      RTS_HANDLE position = RTS_INVALID_HANDLE;
      for (const char* m = Call(db, &GROUPDB_READ_ITF::pfGroupDBGetFirstMember, static_cast<const char*>(nullptr), g,
                                &position, &result);
           m != nullptr; m = Call(db, &GROUPDB_READ_ITF::pfGroupDBGetNextMember, static_cast<const char*>(nullptr), g,
                                  &position, &result))
        line += std::string(" ") + m;
      printf("%s\n", line.c_str());
    }
  } else if (command == "check" && a.size() == 3) {
    USERDB_CREDENTIALS credentials = {USERDB_CREDENTIAL_PASSWORD, a[2].c_str()};
    printf("check %u\n",
           static_cast<unsigned>(Call(UserMgrUserDB(), &USERDB_READ_ITF::pfUserDBCheckCredentials, kMissing,
                                      a[1].c_str(), &credentials, static_cast<RTS_UI32*>(nullptr))));
  } else if (command == "add" && a.size() == 3) {
    USERDB_CREDENTIALS credentials = {USERDB_CREDENTIAL_PASSWORD, a[2].c_str()};
    printf("add %u\n", static_cast<unsigned>(Call(UserMgrUserDBEdit(), &USERDB_EDIT_ITF::pfUserDBAddUser, kMissing,
                                                  a[1].c_str(), &credentials)));
  } else if (command == "remove" && a.size() == 2) {
    printf("remove %u\n", static_cast<unsigned>(
                              Call(UserMgrUserDBEdit(), &USERDB_EDIT_ITF::pfUserDBRemoveUser, kMissing, a[1].c_str())));
  } else if (command == "import" && a.size() == 2) {
    // A file that cannot be opened yields an empty image, which is still passed to the import, and
    // the import's result is printed.
    std::ifstream in(a[1], std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    printf("import %u\n", static_cast<unsigned>(Call(UserMgrUserDBEdit(), &USERDB_EDIT_ITF::pfUserDBImport, kMissing,
                                                     reinterpret_cast<const RTS_UI8*>(image.data()),
                                                     static_cast<RTS_UI32>(image.size()))));
  } else if (command == "add-group" && a.size() == 2) {
    printf("add-group %u\n", static_cast<unsigned>(Call(UserMgrGroupDBEdit(), &GROUPDB_EDIT_ITF::pfGroupDBAddGroup,
                                                        kMissing, a[1].c_str())));
  } else if (command == "add-member" && a.size() == 3) {
    printf("add-member %u\n", static_cast<unsigned>(Call(UserMgrGroupDBEdit(), &GROUPDB_EDIT_ITF::pfGroupDBAddMember,
                                                         kMissing, a[1].c_str(), a[2].c_str())));
  } else if (command == "grant" && a.size() == 5) {
    OBJECTDB_EDIT_ITF* edit = UserMgrObjectDBEdit();
    // Stays ERR_OK when no provider is there to set it. The next call then answers kMissing, so
    // the command still prints an error.
    RTS_RESULT result = ERR_OK;
    RTS_HANDLE object = Call(edit, &OBJECTDB_EDIT_ITF::pfObjectDBAddObject, RTS_INVALID_HANDLE, a[1].c_str(), &result);
    // An unknown group gives RTS_INVALID_HANDLE, which the object database refuses with
    // ERR_PARAMETER in the next step.
    RTS_HANDLE group = UserMgrGroupGetHandle(a[2].c_str(), nullptr);
    // From here a step runs only if the ones before it succeeded, so the printed result is that of
    // the first failure and a partly made grant is not stored by this command.
    if (result == ERR_OK) result = Call(edit, &OBJECTDB_EDIT_ITF::pfObjectDBAddGroup, kMissing, object, group);
    // Base 16 takes the mask with or without a leading 0x, so 0x1f and 1f are both 31.
    const RTS_UI32 rights = static_cast<RTS_UI32>(strtoul(a[3].c_str(), nullptr, 16));
    const RTS_UI32 denied = static_cast<RTS_UI32>(strtoul(a[4].c_str(), nullptr, 16));
    if (result == ERR_OK)
      result = Call(edit, &OBJECTDB_EDIT_ITF::pfObjectDBSetGroupRights, kMissing, object, group, rights);
    if (result == ERR_OK)
      result = Call(edit, &OBJECTDB_EDIT_ITF::pfObjectDBSetGroupDeniedRights, kMissing, object, group, denied);
    if (result == ERR_OK) result = Call(edit, &OBJECTDB_EDIT_ITF::pfObjectDBStore, kMissing);
    printf("grant %u\n", static_cast<unsigned>(result));
  } else if (command == "rights" && a.size() == 3) {
    g_loginUser = a[2];
    UserMgrSetLoginUserForTests(LoginUser);
    RTS_UI32 allowed = 0, denied = 0;
    // LoginUser answers for whatever handle it gets, so 1 merely has to differ from
    // RTS_INVALID_HANDLE, which would be refused.
    const RTS_RESULT result = Call(UserMgrObjectDB(), &OBJECTDB_READ_ITF::pfObjectDBGetEffectiveRights, kMissing,
                                   a[1].c_str(), reinterpret_cast<RTS_HANDLE>(1), &allowed, &denied);
    UserMgrSetLoginUserForTests(nullptr);
    printf("rights %u 0x%08x 0x%08x\n", static_cast<unsigned>(result), static_cast<unsigned>(allowed),
           static_cast<unsigned>(denied));
  } else {
    fprintf(stderr, "unknown command\n");
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--kill-at") {
    // Searches from the end so that a file name may contain colons itself: "a:b:2" gives the file
    // "a:b" and the step 2.
    const size_t colon = args[1].rfind(':');
    g_killFile = args[1].substr(0, colon);
    g_killStep = static_cast<RTS_UI32>(strtoul(args[1].c_str() + colon + 1, nullptr, 10));
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() < 2) {
    fprintf(stderr, "usage: %s [--kill-at <file>:<step>] <command> <config> ...\n", argv[0]);
    return 2;
  }
  // Line buffering hands finished lines on at once even when the output is a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  TestPlatformStart();
  const RTS_RESULT result = CMInit(args[1].c_str(), CMStaticComponents);
  if (result != ERR_OK) {
    printf("open %u\n", static_cast<unsigned>(result));
    CMExit();
    return 1;
  }
  // Set after the start, so that replacements during CMInit do not end the process. It stays set
  // during the command and the shutdown.
  if (!g_killFile.empty()) SysFileSetReplaceHookForTests(KillAtStep);
  // Drops the configuration file: {"check", "cfg", "jane", "pw"} becomes {"check", "jane", "pw"},
  // the three words Run checks for.
  args.erase(args.begin() + 1);
  const int status = Run(args);
  CMExit();
  return status;
}
