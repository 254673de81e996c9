#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "mongodb/mongo_raii.h"

namespace prefer {
namespace {

// libmongoc writes warnings of its own (a server that does not know
// "endSessions", a seed that cannot be resolved) to standard error. Every
// failure that matters reaches the node as a bson_error_t and is logged by
// the operation with its fixed words, so the library's own lines are dropped.
void DropLibraryLog(mongoc_log_level_t, const char*, const char*, void*) {}

// libmongoc keeps performance counters in a shared-memory file named after
// the process ("/dev/shm/mongoc-<pid>"), made when the library is set up
// (as it is loaded, in Debian's build) and removed only by a normal exit's
// clean-up. The node and the tool end with _exit, and any process may be
// killed, so each file would stay behind for good. Nothing reads the
// counters: the name goes at once, the mapping stays valid for the library.
void ReleaseCounterFile() {
  char name[32];
  std::snprintf(name, sizeof name, "/mongoc-%u",
                static_cast<unsigned>(::getpid()));
  ::shm_unlink(name);
}

// The store client ends the process when one of its allocations fails.
// Under an address-space limit such a failure is often passing: another
// thread is about to give its memory back. So the client's allocations are
// tried again for a while, first after giving up a reserve of address space
// kept for this, and only then fail as the library's own would.
constexpr std::size_t kClientReserveBytes = std::size_t{16} << 20;
std::atomic<void*> client_reserve{MAP_FAILED};

template <class Allocate>
void* Patiently(Allocate allocate) {
  if (void* p = allocate()) return p;
  if (void* r = client_reserve.exchange(MAP_FAILED); r != MAP_FAILED) {
    ::munmap(r, kClientReserveBytes);
    if (void* p = allocate()) return p;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    ::usleep(20 * 1000);
    if (void* p = allocate()) return p;
  }
  return nullptr;
}

void* ClientMalloc(std::size_t n) {
  return Patiently([n] { return std::malloc(n); });
}
void* ClientCalloc(std::size_t count, std::size_t n) {
  return Patiently([count, n] { return std::calloc(count, n); });
}
void* ClientRealloc(void* mem, std::size_t n) {
  if (n == 0) return std::realloc(mem, 0);  // frees: nothing to wait for
  return Patiently([mem, n] { return std::realloc(mem, n); });
}
void* ClientAlignedAlloc(std::size_t alignment, std::size_t n) {
  return Patiently([alignment, n]() -> void* {
    void* p = nullptr;
    return ::posix_memalign(&p, alignment, n) == 0 ? p : nullptr;
  });
}
void ClientFree(void* mem) { std::free(mem); }

void UsePatientAllocator() {
  client_reserve.store(::mmap(nullptr, kClientReserveBytes, PROT_NONE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1,
                              0));
  // What the library allocated before this goes back through free, as its
  // own allocator's would.
  static const bson_mem_vtable_t vtable = {ClientMalloc,       ClientCalloc,
                                           ClientRealloc,      ClientFree,
                                           ClientAlignedAlloc, {}};
  bson_mem_set_vtable(&vtable);
}

// Runs in every process that links the store client module, after the
// library's own set-up (a shared library is set up before the program that
// loads it).
[[maybe_unused]] __attribute__((constructor)) void ReleaseAtLoad() {
  ReleaseCounterFile();
  UsePatientAllocator();
}

}  // namespace

void EnsureMongoInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(DropLibraryLog, nullptr);
    // A library built to be set up by this call makes the file only now.
    ReleaseCounterFile();
  });
}

}  // namespace prefer
