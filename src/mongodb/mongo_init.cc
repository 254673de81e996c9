#include <mutex>

#include "mongodb/mongo_raii.h"

namespace prefer {
namespace {

// libmongoc writes warnings of its own (a server that does not know
// "endSessions", a seed that cannot be resolved) to standard error. Every
// failure that matters reaches the node as a bson_error_t and is logged by
// the operation with its fixed words, so the library's own lines are dropped.
void DropLibraryLog(mongoc_log_level_t, const char*, const char*, void*) {}

}  // namespace

void EnsureMongoInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(DropLibraryLog, nullptr);
  });
}

}  // namespace prefer
