// The component's frame: the state gate through the life of a runtime, the
// disabled component without an entropy source, its classes and instances,
// the list of large blocks under the library's memory functions, and the
// I/O methods on files, sockets and byte strings.
#include <string.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include <openssl/err.h>

#include "CmpMemGC.h"
#include "CmpOpenSSLInternal.h"
#include "CryptoTestSupport.h"
#include "Eventually.h"
#include "FreePort.h"

namespace {

// An operation as the gate table calls it, with what it answers in a
// running component (arguments that make it fail after the gate where a
// real call would need keys or handles).
struct GateProbe {
  const char* name;
  bool gated;          // the operation passes the state gate
  RTS_RESULT refused;  // its answer when the gate refuses
  RTS_RESULT running;  // its answer when the component runs
  std::function<RTS_RESULT()> call;
};

std::vector<GateProbe> GateProbes() {
  static RTS_UI8 buffer[64];
  static RTS_UI8 data[] = {1, 2, 3};
  auto unknownKey = [] {
    RtsCryptoKey key{};
    key.ulKeyType = CRYPTO_KEY_TYPE_KEY_ID;
    key.key.ulKeyId = 0xFFFFFFFFu;
    return key;
  };
  return {
      {"CryptoGenerateRandomNumber", true, ERR_FAILED, ERR_OK,
       [] {
         RtsByteString out{0, sizeof buffer, buffer, 0};
         return CryptoGenerateRandomNumber(16, &out);
       }},
      {"CryptoGetAlgorithmById", true, ERR_FAILED, ERR_OK,
       [] {
         RTS_RESULT result = 99;
         CryptoGetAlgorithmById(CRYPTO_ID_SHA256, &result);
         return result;
       }},
      {"CryptoGenerateHash", true, ERR_FAILED, ERR_INVALID_HANDLE,
       [] {
         RtsByteString in{sizeof data, sizeof data, data, 0}, out{0, sizeof buffer, buffer, 0};
         return CryptoGenerateHash(RTS_INVALID_HANDLE, &in, &out);
       }},
      {"CryptoDeriveKey", true, ERR_FAILED, ERR_INVALID_HANDLE,
       [] {
         RtsByteString key{sizeof data, sizeof data, data, 0}, salt = key, out{0, sizeof buffer, buffer, 0};
         return CryptoDeriveKey(RTS_INVALID_HANDLE, &key, &salt, nullptr, &out);
       }},
      {"CryptoStorePrivateKey", true, ERR_FAILED, ERR_PARAMETER,
       [unknownKey] {
         RtsByteString id{0, sizeof buffer, buffer, 0};
         return CryptoStorePrivateKey(unknownKey(), &id);
       }},
      {"CryptoImportRawAsymmetricKey", true, ERR_CRYPTO_NOT_RUNNING, ERR_INVALID_HANDLE,
       [] {
         RtsCryptoKey key{};
         return CryptoImportRawAsymmetricKey(RTS_INVALID_HANDLE, RtsByteString{3, 3, data, 0}, 0, &key);
       }},
      {"CryptoExportRawAsymmetricKey", true, ERR_CRYPTO_NOT_RUNNING, ERR_PARAMETER,
       [unknownKey] {
         RtsByteString out{0, sizeof buffer, buffer, 0};
         return CryptoExportRawAsymmetricKey(unknownKey(), 0, &out);
       }},
      {"CryptoKeyAgreement", true, ERR_CRYPTO_NOT_RUNNING, ERR_INVALID_HANDLE,
       [unknownKey] {
         RtsByteString out{0, sizeof buffer, buffer, 0};
         return CryptoKeyAgreement(RTS_INVALID_HANDLE, unknownKey(), unknownKey(), &out);
       }},
      {"X509CertCreateSelfSigned", true, ERR_FAILED, ERR_INVALID_HANDLE,
       [] {
         X509_CERT_INFO info{};
         info.ulSize = sizeof info;
         RTS_RESULT result = 99;
         X509CertCreateSelfSigned(RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, &info, 0, &result);
         return result;
       }},
      {"X509CertCreateCSR", true, ERR_FAILED, ERR_INVALID_HANDLE,
       [] {
         X509_CERT_INFO info{};
         info.ulSize = sizeof info;
         RtsByteString out{};
         return X509CertCreateCSR(RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, &info, 0, &out, X509_ENCODING_DER);
       }},
      {"X509CertStoreImportCertP12", true, ERR_FAILED, ERR_PARAMETER,
       [] {
         RtsByteString in{sizeof data, sizeof data, data, 0};
         RTS_RESULT result = 99;
         X509CertStoreImportCertP12(RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, &in, "pw", 0, &result);
         return result;
       }},
      {"X509CertStoreExportCertP12", true, ERR_FAILED, ERR_PARAMETER,
       [] {
         RtsByteString out{0, sizeof buffer, buffer, 0};
         return X509CertStoreExportCertP12(RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, &out, "pw", 0, nullptr);
       }},
      {"CryptoRtsByteStringInit", false, ERR_OK, ERR_OK,
       [] {
         RtsByteString s{1, 2, buffer, 0};
         return CryptoRtsByteStringInit(&s);
       }},
      {"CryptoKeyInit", false, ERR_OK, ERR_OK,
       [] {
         RtsCryptoKey key{};
         return CryptoKeyInit(&key, RtsCryptoKeyData{}, CRYPTO_KEY_TYPE_SYMMETRIC);
       }},
      {"CryptoKeyExit", false, ERR_OK, ERR_OK,
       [unknownKey] {
         RtsCryptoKey key = unknownKey();
         return CryptoKeyExit(&key);
       }},
  };
}

enum class Phase { BeforeInit, BeforeSeed, Running, Disabled, ShutDown };
const char* kPhaseNames[] = {"before CH_INIT", "before CH_POST_INIT", "running", "without entropy", "after CH_EXIT3"};

struct Observed {
  RTS_RESULT result;
  int notValid, inError;  // log entries added with either refusal of the operation
};

std::string NotValid(const char* name) {
  return std::string(name) + ": CmpOpenSSL not a valid state for this function. Not allowed to call this function.";
}
std::string InError(const char* name) {
  return std::string(name) + ": CmpOpenSSL in error state. Not allowed to call this function.";
}

// Calls every probe once and counts the refusals it logged.
std::vector<Observed> CallProbes() {
  std::vector<Observed> observed;
  for (const GateProbe& probe : GateProbes()) {
    const int notValid = CMTestLogCount(NotValid(probe.name)), inError = CMTestLogCount(InError(probe.name));
    const RTS_RESULT result = probe.call();
    observed.push_back(
        {result, CMTestLogCount(NotValid(probe.name)) - notValid, CMTestLogCount(InError(probe.name)) - inError});
  }
  return observed;
}

std::map<Phase, std::vector<Observed>> s_observed;

void ObserveHooks(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR, void*) {
  if (ulHook == CH_INIT && !s_observed.count(Phase::BeforeInit)) s_observed[Phase::BeforeInit] = CallProbes();
  if (ulHook == CH_POST_INIT && !s_observed.count(Phase::BeforeSeed)) s_observed[Phase::BeforeSeed] = CallProbes();
  if (ulHook == CH_EXIT2 && !s_observed.count(Phase::ShutDown)) s_observed[Phase::ShutDown] = CallProbes();
}

using CryptoFrame = DeviceTest;

// The state gate as one table: in each phase of a runtime's life every
// operation either passes or answers its refusal with the one message of
// the phase; the byte-string and key-record helpers always pass. Without an
// entropy provider the component disables itself and the runtime goes to
// safe mode.
TEST_F(CryptoFrame, TheStateGateThroughARuntimesLife) {
  device_.writeConfig("[SysFile]\nFilePath=/NAND/\n");
  {
    CMTestRuntime rt({CRYPTO_TEST_ROWS}, TestDevice::kConfigFile, 0, ObserveHooks, nullptr);
    ASSERT_EQ(rt.result(), ERR_OK);
    EXPECT_EQ(CmpOpenSSLGetState(), OPENSSL_STATE_RUNNING);
    s_observed[Phase::Running] = CallProbes();
    rt.shutdown();
    EXPECT_EQ(CmpOpenSSLGetState(), OPENSSL_STATE_SHUT_DOWN);
  }
  {
    // The same runtime without the random-number provider.
    CMTestRuntime rt({CMP_ROW(CmpSettings), CMP_ROW(SysFile), CMP_ROW(SysDir), CMP_ROW(CmpMemPool), CMP_ROW(CmpLog),
                      CMP_ROW(CmpEventMgr), CMP_ROW(SysTask), CMP_ROW(CmpSecurityManager), CMP_ROW(CmpOpenSSL)},
                     TestDevice::kConfigFile, 0);
    EXPECT_EQ(CmpOpenSSLGetState(), OPENSSL_STATE_ERROR);
    EXPECT_TRUE(CMTestLogContains("CmpOpenSSLInitRand: There is no initial seed available. Disabling CmpOpenSSL."));
    EXPECT_TRUE(CMTestLogContains("Component not correctly initialized. Switching to safe mode."));
    EXPECT_TRUE(CMTestLogContains("Init components failed. Switch to safe mode!"));
    s_observed[Phase::Disabled] = CallProbes();
    // Every hook of the disabled component answers a failure.
    EXPECT_EQ(CMCallComponentHook(static_cast<CMP_LIST_ENTRY*>(CMGetComponentByName("CmpOpenSSL", nullptr)),
                                  CH_COMM_CYCLE, 0, 0),
              ERR_FAILED);
  }
  const std::vector<GateProbe> probes = GateProbes();
  for (const auto& [phase, observed] : s_observed) {
    ASSERT_EQ(observed.size(), probes.size());
    for (size_t i = 0; i < probes.size(); i++) {
      const GateProbe& probe = probes[i];
      SCOPED_TRACE(std::string(probe.name) + " " + kPhaseNames[static_cast<int>(phase)]);
      const bool refused = probe.gated && phase != Phase::Running;
      EXPECT_EQ(observed[i].result, refused ? probe.refused : probe.running);
      EXPECT_EQ(observed[i].inError, refused && phase == Phase::Disabled ? 1 : 0);
      EXPECT_EQ(observed[i].notValid, refused && phase != Phase::Disabled ? 1 : 0);
    }
  }
  EXPECT_EQ(s_observed.size(), 5u);
}

// A second runtime in the same process starts the component afresh, with
// the library's memory functions of the first.
TEST_F(CryptoFrame, ARuntimeStartsAgainInTheSameProcess) {
  device_.writeConfig("[SysFile]\nFilePath=/NAND/\n");
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run);
    CMTestRuntime rt({CRYPTO_TEST_ROWS}, TestDevice::kConfigFile, 0);
    ASSERT_EQ(rt.result(), ERR_OK);
    EXPECT_EQ(CmpOpenSSLGetState(), OPENSSL_STATE_RUNNING);
    EXPECT_FALSE(CMTestLogContains("Failed to init the memorysystem"));
    RtsCryptoKey key{};
    EXPECT_EQ(CryptoGenerateAsymmetricKeyPair(Algorithm(CRYPTO_ID_X25519), 0, &key, 0), ERR_OK);
    // The key is left for the shutdown to release.
  }
}

using CryptoClasses = CryptoTest;

// The TLS socket class hands out instances from its pool of 64 with the
// socket interface; the other classes are registered and create none.
TEST_F(CryptoClasses, InstancesOfTheTlsSocketClass) {
  RTS_RESULT result = ERR_FAILED;
  auto* base = static_cast<CMP_INSTANCE_BASE*>(CMCreateInstance(CLASSID_CTlsSocket, &result));
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(result, ERR_OK);
  EXPECT_EQ(base->iRefCount, 1u);
  EXPECT_EQ(base->hInstance, base);
  EXPECT_EQ(base->QueryInterface(base, 0, &result), base);
  auto* socket = static_cast<SOCKET_INTERFACE*>(base->QueryInterface(base, ITFID_ISocket, &result));
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(socket->pBase, base);
  EXPECT_EQ(base->iRefCount, 3u);
  EXPECT_EQ(base->QueryInterface(base, 77, &result), nullptr);
  EXPECT_EQ(result, ERR_UNAVAILABLE);
  EXPECT_EQ(base->AddRef(base), 4u);
  EXPECT_EQ(base->Release(base), 3u);
  // Deleting lowers the count; the last delete gives the instance back.
  for (RTS_UI32 left = 2; left > 0; left--) {
    EXPECT_EQ(CMDeleteInstance(CLASSID_CTlsSocket, base), ERR_OK);
    EXPECT_EQ(base->iRefCount, left);
  }
  EXPECT_EQ(CMDeleteInstance(CLASSID_CTlsSocket, base), ERR_OK);
  EXPECT_EQ(CMDeleteInstance(CLASSID_CTlsSocket, base), ERR_PARAMETER) << "no longer handed out";

  std::vector<RTS_HANDLE> all;
  for (RTS_UI32 i = 0; i < OPENSSL_NUM_INSTANCES; i++) {
    all.push_back(CMCreateInstance(CLASSID_CTlsSocket, &result));
    ASSERT_NE(all.back(), nullptr) << i;
  }
  EXPECT_EQ(CMCreateInstance(CLASSID_CTlsSocket, &result), nullptr);
  EXPECT_EQ(result, ERR_NO_MEMORY);
  for (RTS_HANDLE h : all) EXPECT_EQ(CMDeleteInstance(CLASSID_CTlsSocket, h), ERR_OK);

  for (CLASSID other : {OPENSSL_CLASSID_108, OPENSSL_CLASSID_319, OPENSSL_CLASSID_534}) {
    EXPECT_EQ(CMCreateInstance(other, &result), nullptr);
    EXPECT_EQ(result, ERR_NOT_IMPLEMENTED) << other << " is registered";
  }
  EXPECT_EQ(CMCreateInstance(535, &result), nullptr);
  EXPECT_EQ(result, ERR_NO_OBJECT);
}

// A task's own generator state of the library goes when the task leaves its
// body (the task component's end event), while the task still exists.
struct TaskRun {
  std::atomic<bool> done{false};
  RTS_RESULT drawn = ERR_FAILED;
  RTS_UI32 heapWithState = 0, heapAfterLeave = 0;
};

void DrawingTask(SYS_TASK_PARAM* pParam) {
  auto* run = static_cast<TaskRun*>(pParam->pParam);
  SysTaskEnter(pParam->hTask);
  RTS_UI8 bytes[16];
  RtsByteString out{0, sizeof bytes, bytes, 0};
  run->drawn = CryptoGenerateRandomNumber(sizeof bytes, &out);
  RTS_RESULT result = ERR_OK;
  run->heapWithState = MemGCGetCurrentHeapSize(&result);
  SysTaskLeave(pParam->hTask);
  run->heapAfterLeave = MemGCGetCurrentHeapSize(&result);
  run->done.store(true);
  while (!__atomic_load_n(&pParam->bExit, __ATOMIC_ACQUIRE)) SysTaskWaitSleep(pParam->hTask, 1);
}

TEST_F(CryptoClasses, AnEndingTaskReleasesItsLibraryState) {
  TaskRun run;
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE task = SysTaskCreate("CryptoDraw", DrawingTask, &run, 128, 0, 0, nullptr, &result);
  ASSERT_EQ(result, ERR_OK);
  ASSERT_EQ(SysTaskResume(task), ERR_OK);
  ASSERT_TRUE(Eventually([&] { return run.done.load(); }));
  EXPECT_EQ(run.drawn, ERR_OK);
  EXPECT_LT(run.heapAfterLeave, run.heapWithState) << "the task's generator is freed at its end";
  EXPECT_EQ(SysTaskExit(task, 1000), ERR_OK);
}

constexpr size_t kFiveMiB = 5u << 20;
constexpr size_t kFourMiB = 4u << 20;

class CryptoLargeBlocks : public CryptoTest {
 protected:
  void SetUp() override { Start("[CmpOpenSSL]\nUseLargeMemBlockPool=1\n"); }
};

// Allocating, freeing and allocating again 5 MiB gives the same block; a
// second 5 MiB while the first is held waits and then makes a second entry;
// 4 MiB after both were freed takes the first; a waiting request takes the
// block freed meanwhile.
TEST_F(CryptoLargeBlocks, FreedLargeBlocksServeTheNextRequests) {
  void* first = OpenSSL_wrapper_malloc(kFiveMiB, __FILE__, __LINE__);
  ASSERT_NE(first, nullptr);
  OpenSSL_wrapper_free(first, __FILE__, __LINE__);
  EXPECT_EQ(OpenSSL_wrapper_malloc(kFiveMiB, __FILE__, __LINE__), first);
  EXPECT_EQ(OpenSSLLargeBlocksCount(), 1u);

  void* second = OpenSSL_wrapper_malloc(kFiveMiB, __FILE__, __LINE__);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(OpenSSLLargeBlocksCount(), 2u);

  OpenSSL_wrapper_free(first, __FILE__, __LINE__);
  OpenSSL_wrapper_free(second, __FILE__, __LINE__);
  EXPECT_EQ(OpenSSL_wrapper_malloc(kFourMiB, __FILE__, __LINE__), first);
  EXPECT_EQ(OpenSSL_wrapper_malloc(kFourMiB, __FILE__, __LINE__), second);

  // Both held: a request waits for one of them; the block freed meanwhile is
  // the one it gets, whichever moment the free comes.
  void* taken = nullptr;
  std::thread waiting([&] { taken = OpenSSL_wrapper_malloc(kFiveMiB, __FILE__, __LINE__); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  OpenSSL_wrapper_free(second, __FILE__, __LINE__);
  waiting.join();
  EXPECT_EQ(taken, second);
  EXPECT_EQ(OpenSSLLargeBlocksCount(), 2u);
  OpenSSL_wrapper_free(first, __FILE__, __LINE__);
  OpenSSL_wrapper_free(taken, __FILE__, __LINE__);
  // Small blocks never enter the list.
  void* small = OpenSSL_wrapper_malloc(1000, __FILE__, __LINE__);
  OpenSSL_wrapper_free(small, __FILE__, __LINE__);
  EXPECT_EQ(OpenSSLLargeBlocksCount(), 2u);
}

// Resizing a listed block moves its content to a new block and frees the
// entry; the listed block never reaches the heap's resize or free, not even
// when the library frees it twice.
TEST_F(CryptoLargeBlocks, ResizingAListedBlockKeepsItsDataAndTheList) {
  auto* block = static_cast<RTS_UI8*>(OpenSSL_wrapper_malloc(kFiveMiB, __FILE__, __LINE__));
  ASSERT_NE(block, nullptr);
  const Bytes pattern = Pattern(kFiveMiB, 5);
  memcpy(block, pattern.data(), kFiveMiB);
  auto* bigger = static_cast<RTS_UI8*>(OpenSSL_wrapper_realloc(block, kFiveMiB + 4096, __FILE__, __LINE__));
  ASSERT_NE(bigger, nullptr);
  EXPECT_NE(bigger, block);
  EXPECT_EQ(memcmp(bigger, pattern.data(), kFiveMiB), 0);
  bigger[kFiveMiB + 4095] = 1;  // the new block has its new size
  EXPECT_EQ(OpenSSL_wrapper_malloc(kFiveMiB, __FILE__, __LINE__), block) << "the entry is free again";

  auto* smaller = static_cast<RTS_UI8*>(OpenSSL_wrapper_realloc(bigger, 1024, __FILE__, __LINE__));
  ASSERT_NE(smaller, nullptr);
  EXPECT_EQ(memcmp(smaller, pattern.data(), 1024), 0);
  EXPECT_EQ(OpenSSL_wrapper_malloc(kFiveMiB + 4096, __FILE__, __LINE__), bigger);

  OpenSSL_wrapper_free(block, __FILE__, __LINE__);
  OpenSSL_wrapper_free(block, __FILE__, __LINE__);
  EXPECT_EQ(OpenSSL_wrapper_malloc(kFiveMiB, __FILE__, __LINE__), block);
  OpenSSL_wrapper_free(block, __FILE__, __LINE__);
  OpenSSL_wrapper_free(bigger, __FILE__, __LINE__);
  OpenSSL_wrapper_free(smaller, __FILE__, __LINE__);
  // The C library's edge cases.
  void* fresh = OpenSSL_wrapper_realloc(nullptr, 64, __FILE__, __LINE__);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(OpenSSL_wrapper_realloc(fresh, 0, __FILE__, __LINE__), nullptr);
  void* empty = OpenSSL_wrapper_malloc(0, __FILE__, __LINE__);
  EXPECT_NE(empty, nullptr);
  OpenSSL_wrapper_free(empty, __FILE__, __LINE__);
  OpenSSL_wrapper_free(nullptr, __FILE__, __LINE__);
}

// scrypt of the backup (32 MiB) runs through the list and gives the list's
// block back.
TEST_F(CryptoLargeBlocks, TheLibraryUsesTheList) {
  Bytes password = ToBytes("backup"), salt = ToBytes("salt"), out(32);
  CRYPTO_SCRYPT_PARAMETER parameter{32768, 8, 1};
  for (int i = 0; i < 2; i++) {
    RtsByteString p = Input(password), s = Input(salt), o = Output(out);
    ASSERT_EQ(CryptoDeriveKey(Algorithm(CRYPTO_ID_SCRYPT), &p, &s, &parameter, &o), ERR_OK);
  }
  EXPECT_EQ(OpenSSLLargeBlocksCount(), 1u) << "the second derivation took the first one's block";
}

using CryptoMemory = CryptoTest;

TEST_F(CryptoMemory, WithoutTheListLargeBlocksGoToTheHeap) {
  void* block = OpenSSL_wrapper_malloc(kFiveMiB, __FILE__, __LINE__);
  ASSERT_NE(block, nullptr);
  OpenSSL_wrapper_free(block, __FILE__, __LINE__);
  EXPECT_EQ(OpenSSLLargeBlocksCount(), 0u);
}

class CryptoBio : public CryptoTest {
 protected:
  void SetUp() override { Start("[CmpLog]\nCmpOpenSSL.Filter=0xFFFFFFFF\n"); }
  // Whether the component logged anything but debug entries.
  static bool LoggedMoreThanDebug() {
    for (const LOG_ENTRY& e : CMTestLogEntries())
      if (e.CmpId == CMPID_CmpOpenSSL && e.iClassId != LOG_DEBUG) return true;
    return false;
  }
};

// "SysFile": files of the runtime through the library's I/O calls; a
// missing file gives no object and logs at debug level only.
TEST_F(CryptoBio, TheSysFileMethod) {
  EXPECT_EQ(BIO_new_sysfile("/NAND/missing.pem", AM_READ), nullptr);
  EXPECT_EQ(BIO_new_sysfile(nullptr, AM_READ), nullptr);
  EXPECT_TRUE(CMTestLogContains("BIO_new_sysfile: Failed to open file = /NAND/missing.pem"));
  EXPECT_TRUE(CMTestLogContains("BIO_new_sysfile: Invalid filename"));
  EXPECT_FALSE(LoggedMoreThanDebug());

  BIO* out = BIO_new_sysfile("/NAND/lines.txt", AM_WRITE | AM_FLAG_PRIVATE);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(BIO_puts(out, "first\n"), 6);
  EXPECT_EQ(BIO_write(out, "second\r\nthird\rfourth", 20), 20);
  EXPECT_EQ(BIO_flush(out), 1);
  EXPECT_EQ(BIO_tell(out), 26);
  BIO_free(out);
  EXPECT_EQ(device_.read("NAND/lines.txt"), "first\nsecond\r\nthird\rfourth");

  BIO* in = BIO_new_sysfile("/NAND/lines.txt", AM_READ);
  ASSERT_NE(in, nullptr);
  char line[64];
  struct Expected {
    int size;
    const char* text;
  } reads[] = {{64, "first\n"}, {64, "second\r\n"}, {4, "thi"}, {64, "rd\r"}, {64, "fourth"}, {64, ""}};
  for (const Expected& e : reads) {
    EXPECT_EQ(BIO_gets(in, line, e.size), static_cast<int>(strlen(e.text)));
    EXPECT_STREQ(line, e.text);
  }
  EXPECT_EQ(BIO_eof(in), 1);
  EXPECT_EQ(BIO_reset(in), 1);
  EXPECT_EQ(BIO_eof(in), 0);
  EXPECT_EQ(BIO_seek(in, 6), 1);
  EXPECT_EQ(BIO_read(in, line, 6), 6);
  EXPECT_EQ(std::string(line, 6), "second");
  EXPECT_EQ(BIO_get_close(in), BIO_CLOSE);
  // The set-file-name command reuses the object for another file.
  device_.write("NAND/other.txt", "other");
  EXPECT_EQ(BIO_read_filename(in, const_cast<char*>("/NAND/other.txt")), 1);
  EXPECT_EQ(BIO_read(in, line, sizeof line), 5);
  EXPECT_EQ(BIO_read_filename(in, const_cast<char*>("/NAND/none.txt")), 0);
  EXPECT_NE(ERR_peek_last_error(), 0u);
  ERR_clear_error();
  EXPECT_EQ(BIO_ctrl(in, BIO_C_SET_FILENAME, BIO_CLOSE, const_cast<char*>("/NAND/other.txt")), 0) << "no mode";
  ERR_clear_error();
  char other[] = "/NAND/other.txt";
  EXPECT_EQ(BIO_append_filename(in, other), 1);
  EXPECT_EQ(BIO_write(in, "+", 1), 1);
  BIO_free(in);
  EXPECT_EQ(device_.read("NAND/other.txt"), "other+");
}

// "SysSocket": reads and writes on a runtime socket; a peer that closed is
// the end of data (529), a read that would block asks to be retried (518);
// freeing the object closes the socket.
TEST_F(CryptoBio, TheSysSocketMethod) {
  // A connected pair of runtime sockets on the loopback.
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE listener = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &result);
  SOCKET_ADDRESS at{};
  at.sin_family = SOCKET_AF_INET;
  at.sin_addr = SysSockHtonl(0x7F000001u);
  at.sin_port = SysSockHtons(FreePort());
  ASSERT_EQ(SysSockBind(listener, &at, sizeof at), ERR_OK);
  ASSERT_EQ(SysSockListen(listener, 1), ERR_OK);
  RTS_HANDLE peer = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &result);
  ASSERT_EQ(SysSockConnect(peer, &at, sizeof at), ERR_OK);
  SOCKET_ADDRESS from{};
  RTS_I32 size = sizeof from;
  RTS_HANDLE own = SysSockAccept(listener, &from, &size, &result);
  ASSERT_EQ(result, ERR_OK);
  RTS_I32 on = 1;
  ASSERT_EQ(SysSockIoctl(own, SOCKET_FIONBIO, &on), ERR_OK);

  BIO* bio = OpenSSLBioNewSysSocket(own);
  ASSERT_NE(bio, nullptr);
  EXPECT_TRUE(CMTestLogContains("Create Socket BIO using handle"));
  char buffer[16];
  EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), -1) << "would block";
  EXPECT_TRUE(BIO_should_retry(bio));
  EXPECT_TRUE(BIO_should_read(bio));
  ASSERT_EQ(SysSockSend(peer, "ping", 4, 0, &result), 4);
  ASSERT_TRUE(Eventually([&] { return BIO_read(bio, buffer, sizeof buffer) == 4; }));
  EXPECT_FALSE(BIO_should_retry(bio));
  EXPECT_EQ(std::string(buffer, 4), "ping");
  EXPECT_EQ(BIO_write(bio, "pong", 4), 4);
  RTS_I32 got = 0;
  while (got < 4 && result == ERR_OK) got += SysSockRecv(peer, buffer + got, 4 - got, 0, &result);
  EXPECT_EQ(std::string(buffer, 4), "pong");
  EXPECT_EQ(BIO_read(bio, nullptr, 4), 0);
  EXPECT_EQ(BIO_flush(bio), 1);
  EXPECT_EQ(BIO_ctrl(bio, BIO_CTRL_PENDING, 0, nullptr), 0);
  SysSockClose(peer);
  // The closed connection (529) is the end of data, once it has arrived.
  int read = -1;
  ASSERT_TRUE(Eventually([&] {
    read = BIO_read(bio, buffer, sizeof buffer);
    return read == 0;
  }));
  EXPECT_FALSE(BIO_should_retry(bio));
  BIO_free(bio);
  EXPECT_TRUE(CMTestLogContains("Closed Socket BIO using handle")) << "the object closed its socket";
  SysSockClose(listener);
}

// "RtsByteString": reads from the receive string in pieces, then the end of
// data or the request to retry; writes into the send string up to its
// capacity, counting the non-empty writes; without data pointer only the
// length counts.
TEST_F(CryptoBio, TheByteStringMethod) {
  Bytes incoming = ToBytes("line one\r\nline two\nrest"), outgoing(10);
  RtsByteString receive = Input(incoming), send = Output(outgoing);
  BIO* bio = OpenSSLBioNewByteString(&receive, &send, 0);
  ASSERT_NE(bio, nullptr);
  char buffer[64];
  EXPECT_EQ(BIO_gets(bio, buffer, sizeof buffer), 10);
  EXPECT_STREQ(buffer, "line one\r\n");
  EXPECT_EQ(BIO_read(bio, buffer, 5), 5);
  EXPECT_EQ(std::string(buffer, 5), "line ");
  EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), 8) << "the rest, without retry";
  EXPECT_FALSE(BIO_should_retry(bio));
  EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), 0) << "end of data";

  EXPECT_EQ(BIO_write(bio, "abcdef", 6), 6);
  EXPECT_EQ(BIO_puts(bio, "ghijkl"), 4) << "the rest of the capacity";
  EXPECT_EQ(BIO_write(bio, "m", 1), 0) << "full";
  EXPECT_FALSE(BIO_should_retry(bio));
  EXPECT_EQ(Written(send), ToBytes("abcdefghij"));
  OPENSSL_BYTESTRING_BIO* state = OpenSSLBioByteStringState(bio);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->bDataToSend, 1u);
  EXPECT_EQ(state->ulWrittenBlocks, 2u);
  EXPECT_EQ(BIO_get_close(bio), 1);
  BIO_free(bio);

  // Retrying when empty, and an empty receive string; counting only.
  RtsByteString sizeOnly{0, 0, nullptr, 0}, none{0, 0, nullptr, 0};
  bio = OpenSSLBioNewByteString(&none, &sizeOnly, 1);
  EXPECT_EQ(BIO_read(bio, buffer, 4), -1);
  EXPECT_TRUE(BIO_should_retry(bio));
  EXPECT_EQ(BIO_write(bio, "12345", 5), 5);
  EXPECT_EQ(BIO_write(bio, "678", 3), 3);
  EXPECT_EQ(sizeOnly.ulLength, 8u);
  BIO_free(bio);
  receive = Input(incoming);
  bio = OpenSSLBioNewByteString(&receive, nullptr, 1);
  EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), static_cast<int>(incoming.size()));
  EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), -1);
  EXPECT_TRUE(BIO_should_retry(bio));
  // A cursor the caller moved out of the data reads nothing.
  OpenSSLBioByteStringState(bio)->pReadCursor = nullptr;
  EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), -1);
  EXPECT_EQ(BIO_write(bio, "x", 1), 0);
  BIO_free(bio);
  EXPECT_EQ(OpenSSLBioByteStringState(nullptr), nullptr);
}

}  // namespace
