// The change watch of configuration files: one inotify instance and one
// background thread for the whole process, started at the first Watch and
// living until the process ends. It watches each file for its content and
// the directory that holds it for the file's name only, so it sees a file
// written in place, replaced by a rename (as editors save), moved away or
// removed, and tells the file's listener; writes to the other files of the
// directory (a log file beside the configuration) never wake it. Listeners are
// called on the watch thread and must only drop state, quickly. Watch and
// Unwatch may be called from any thread.
#ifndef PREFER_PLATFORM_CONFIG_WATCH_H_
#define PREFER_PLATFORM_CONFIG_WATCH_H_

#include <cstdint>
#include <filesystem>

namespace prefer {

class ConfigChangeListener {
 public:
  virtual ~ConfigChangeListener() = default;
  // The file, or the directory it is in, changed, or the watch lost track of
  // it (queue overflow): whatever was read from it is stale now.
  virtual void OnConfigChanged() = 0;
};

// Watches `file` for `listener`, in place of whatever the listener watched
// before. A symbolic link is watched as itself and as the file it names.
// Returns false when the watch cannot be set up (no inotify, limits reached):
// the listener then hears nothing and the caller must check the file itself.
// REQUIRES: `listener` stays alive until Unwatch(listener) returns.
bool WatchConfigFile(const std::filesystem::path& file,
                     ConfigChangeListener* listener);
// Stops every watch of `listener`; after it returns the listener is not
// called again.
void UnwatchConfig(ConfigChangeListener* listener);

// How many times the watch thread has woken up for events since the process
// started. For tests.
std::uint64_t ConfigWatchWakeups();

}  // namespace prefer

#endif  // PREFER_PLATFORM_CONFIG_WATCH_H_
