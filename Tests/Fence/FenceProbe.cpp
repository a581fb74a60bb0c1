// Host calls that nothing above the host fence may make, one of each kind:
// compiled like a component (never linked into anything), so that the
// symbol fence's test shows each of them refused.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

extern "C" {
const char* FenceProbeGetenv() { return getenv("HOME"); }
void* FenceProbeFopen() { return fopen("/etc/hostname", "r"); }
int FenceProbeOpen() { return open("/etc/hostname", O_RDONLY); }
void* FenceProbeMmap() { return mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }
int FenceProbeSocket() { return socket(AF_INET, SOCK_STREAM, 0); }
long FenceProbeTime() { return time(nullptr); }
int FenceProbeSigaction() { return sigaction(SIGINT, nullptr, nullptr); }
unsigned FenceProbeSleep() { return sleep(1); }
pthread_t g_fenceProbeThread;
void* FenceProbeThreadBody(void*) { return nullptr; }
int FenceProbePthread() { return pthread_create(&g_fenceProbeThread, nullptr, FenceProbeThreadBody, nullptr); }
long FenceProbeSyscall() { return syscall(SYS_getpid); }
void* FenceProbeDlopen() { return dlopen("libc.so.6", RTLD_NOW); }
void FenceProbeThread() { std::thread([] {}).join(); }
long FenceProbeSteadyClock() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
unsigned FenceProbeRandomDevice() { return std::random_device()(); }
void FenceProbeAtomicWait(std::atomic<int>* word) { word->wait(0); }
}
