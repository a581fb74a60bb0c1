// Address-space queries of the kernel stand-in: whether a range is mapped,
// readable and, where asked, writable, answered by the host kernel without
// touching the memory.
//
// Where the kernel answers a query for the mapping that holds an address
// (PROCMAP_QUERY on /proc/self/maps) each check asks it directly, so the
// answer is exact. Elsewhere the mappings of /proc/self/maps are kept as a
// sorted table, read again whenever it does not grant a range, and a range it
// grants is confirmed as still mapped with mincore; only a mapping whose
// rights were lowered since the table was read can then pass unnoticed.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "HostServer.h"
#include "INTEGRITY.h"

namespace {

// The kernel's query record for one mapping (Linux 6.11 and later).
struct MapQuery {
  uint64_t size;
  uint64_t queryFlags;
  uint64_t queryAddress;
  uint64_t start;  // out: first address of the mapping
  uint64_t end;    // out: address behind it
  uint64_t flags;  // out: access rights
  uint64_t pageSize;
  uint64_t offset;
  uint64_t inode;
  uint32_t deviceMajor;
  uint32_t deviceMinor;
  uint32_t nameSize;
  uint32_t buildIdSize;
  uint64_t nameAddress;
  uint64_t buildIdAddress;
};
static_assert(sizeof(MapQuery) == 104, "the kernel's query record");
constexpr unsigned long kMapQuery = _IOWR('f', 17, MapQuery);
constexpr uint64_t kMapReadable = 0x1;
constexpr uint64_t kMapWritable = 0x2;

struct Mapping {
  uintptr_t start, end;  // end: the address behind the mapping
  bool readable, writable;
};
using MapTable = std::vector<Mapping>;

enum class Answer { Granted, Refused, Unknown };

std::atomic<int> g_mapsFd{-1};
std::atomic<bool> g_queryWorks{true};
std::atomic<bool> g_tableOnly{false};
std::atomic<std::shared_ptr<const MapTable>> g_table;
std::mutex g_tableLock;  // one reader of /proc/self/maps at a time

// A forked child has an address space of its own: the file names the
// parent's.
void ForgetMapsAfterFork() {
  const int fd = g_mapsFd.exchange(-1);
  if (fd >= 0) close(fd);
}

int MapsFd() {
  int fd = g_mapsFd.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  static std::once_flag atFork;
  std::call_once(atFork, [] { pthread_atfork(nullptr, nullptr, ForgetMapsAfterFork); });
  fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int expected = -1;
  if (!g_mapsFd.compare_exchange_strong(expected, fd)) {
    close(fd);
    return expected;
  }
  return fd;
}

bool Enough(bool readable, bool writable, bool write) { return readable && (writable || !write); }

// One query per mapping along the range.
Answer AskKernel(uintptr_t first, uintptr_t last, bool write) {
  const int fd = MapsFd();
  if (fd < 0) return Answer::Unknown;
  for (uint64_t at = first;;) {
    MapQuery query{};
    query.size = sizeof query;
    query.queryAddress = at;
    if (ioctl(fd, kMapQuery, &query) != 0) {
      if (errno == ENOENT) return Answer::Refused;  // nothing mapped there
      if (errno == ENOTTY || errno == EINVAL || errno == ENOSYS) g_queryWorks.store(false);
      return Answer::Unknown;
    }
    if (!Enough(query.flags & kMapReadable, query.flags & kMapWritable, write)) return Answer::Refused;
    if (query.end == 0 || query.end - 1 >= last) return Answer::Granted;
    at = query.end;
  }
}

std::shared_ptr<const MapTable> ReadTable() {
  auto table = std::make_shared<MapTable>();
  FILE* maps = fopen("/proc/self/maps", "re");
  if (maps == nullptr) return nullptr;
  char line[512];
  while (fgets(line, sizeof line, maps)) {
    unsigned long start = 0, end = 0;
    char rights[5] = {};
    if (sscanf(line, "%lx-%lx %4s", &start, &end, rights) != 3) continue;
    table->push_back({start, end, rights[0] == 'r', rights[1] == 'w'});
    // A line longer than the buffer continues without a line end.
    while (!strchr(line, '\n') && fgets(line, sizeof line, maps)) {
    }
  }
  fclose(maps);
  return table;
}

// Whether the table's mappings hold the range without a gap.
Answer AskTable(const MapTable& table, uintptr_t first, uintptr_t last, bool write) {
  uintptr_t at = first;
  auto it = table.begin();
  while (it != table.end() && it->end <= at) ++it;
  for (; it != table.end(); ++it) {
    if (it->start > at || !Enough(it->readable, it->writable, write)) return Answer::Refused;
    if (it->end - 1 >= last) return Answer::Granted;
    at = it->end;
  }
  return Answer::Refused;
}

// Every page of the range is still mapped (mincore answers ENOMEM for one
// that is not).
bool StillMapped(uintptr_t first, uintptr_t last) {
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  unsigned char residency[256];
  for (uintptr_t at = first & ~(page - 1); at <= last;) {
    const uintptr_t pages = ((last - at) / page + 1 < sizeof residency) ? (last - at) / page + 1 : sizeof residency;
    if (mincore(reinterpret_cast<void*>(at), pages * page, residency) != 0) return false;
    const uintptr_t next = at + pages * page;
    if (next < at) break;  // the end of the address space
    at = next;
  }
  return true;
}

Answer AskMapTable(uintptr_t first, uintptr_t last, bool write) {
  std::shared_ptr<const MapTable> table = g_table.load();
  if (table && AskTable(*table, first, last, write) == Answer::Granted && StillMapped(first, last))
    return Answer::Granted;
  // Mappings come and go: a range the table does not grant is asked again.
  std::lock_guard lock(g_tableLock);
  table = ReadTable();
  if (!table) return Answer::Unknown;
  g_table.store(table);
  return AskTable(*table, first, last, write);
}

}  // namespace

namespace host {
void SetMemoryCheckByMapTable(bool on) { g_tableOnly.store(on); }
}  // namespace host

extern "C" {

Error CheckMemoryAccess(const void* address, size_t length, int write) {
  // First and last byte in 64 bits: a range that runs past the end of the
  // address space is refused, not wrapped around. Length 0 checks the first
  // byte.
  const uint64_t first = reinterpret_cast<uintptr_t>(address);
  const uint64_t last = first + (length ? length - 1u : 0u);
  if (last < first || address == nullptr) return ArgumentError;
  Answer answer = Answer::Unknown;
  if (!g_tableOnly.load(std::memory_order_relaxed) && g_queryWorks.load(std::memory_order_relaxed))
    answer = AskKernel(first, last, write != 0);
  if (answer == Answer::Unknown) answer = AskMapTable(first, last, write != 0);
  return answer == Answer::Granted ? Success : ArgumentError;
}

}  // extern "C"
