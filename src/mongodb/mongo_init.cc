#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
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

// Runs in every process that links the store client module, after the
// library's own set-up (a shared library is set up before the program that
// loads it).
[[maybe_unused]] __attribute__((constructor)) void ReleaseAtLoad() {
  ReleaseCounterFile();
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
