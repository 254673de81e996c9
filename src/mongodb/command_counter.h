// A process-wide count of the commands that store clients send, per command
// name, from libmongoc's command monitoring. Off by default and then free:
// a store handle installs the monitoring callbacks only when counting was on
// at its InitPool (on its iteration pool too). For benchmarks and tests.
// Any thread.
#ifndef PREFER_MONGODB_COMMAND_COUNTER_H_
#define PREFER_MONGODB_COMMAND_COUNTER_H_

#include <mongoc/mongoc.h>

#include <cstdint>
#include <map>
#include <string>

namespace prefer {

// Turns counting on or off for handles opened from now on.
void EnableCommandCounting(bool on);
bool CommandCountingEnabled();
// Installs the counting callbacks on `pool`.
// REQUIRES: no client has been popped from `pool` yet.
void InstallCommandCounting(mongoc_client_pool_t* pool);
// Commands started so far, by command name ("find", "update", ...).
std::map<std::string, std::int64_t> CommandCounts();
// The count for one command name.
std::int64_t CommandCount(const std::string& name);
void ResetCommandCounts();

}  // namespace prefer

#endif  // PREFER_MONGODB_COMMAND_COUNTER_H_
