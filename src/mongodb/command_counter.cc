/*
 * Counts commands by name in one process-wide map, filled by a libmongoc callback that runs when a
 * client of a monitored pool starts a command. The enabled flag does not gate the callback: it is
 * only stored and reported here, so clearing it leaves pools already hooked still counting.
 */
#include "mongodb/command_counter.h"

#include <atomic>

#include "platform/mutex.h"

namespace prefer {
namespace {

std::atomic<bool> g_enabled{false};
Mutex g_counts_mu;
std::map<std::string, std::int64_t> g_counts GUARDED_BY(g_counts_mu);

void OnCommandStarted(const mongoc_apm_command_started_t* event) {
  const char* name = mongoc_apm_command_started_get_command_name(event);
  MutexLock lock(&g_counts_mu);
  ++g_counts[name != nullptr ? name : ""];
}

}  // namespace

void EnableCommandCounting(bool on) { g_enabled.store(on); }

bool CommandCountingEnabled() { return g_enabled.load(); }

void InstallCommandCounting(mongoc_client_pool_t* pool) {
  if (pool == nullptr) return;
  mongoc_apm_callbacks_t* callbacks = mongoc_apm_callbacks_new();
  mongoc_apm_set_command_started_cb(callbacks, OnCommandStarted);
  mongoc_client_pool_set_apm_callbacks(pool, callbacks, nullptr);
  mongoc_apm_callbacks_destroy(callbacks);  // the pool keeps a copy
}

std::map<std::string, std::int64_t> CommandCounts() {
  MutexLock lock(&g_counts_mu);
  return g_counts;
}

std::int64_t CommandCount(const std::string& name) {
  MutexLock lock(&g_counts_mu);
  // find, unlike operator[], adds no zero entry for a name not yet counted.
  auto it = g_counts.find(name);
  return it == g_counts.end() ? 0 : it->second;
}

void ResetCommandCounts() {
  MutexLock lock(&g_counts_mu);
  g_counts.clear();
}

}  // namespace prefer
