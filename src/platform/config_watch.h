// The change watch of configuration files: one inotify instance and one
// background thread for the whole process, started at the first Watch and
// living until the process ends. It watches the directory that holds each
// file, so it sees a file written in place, replaced by a rename (as editors
// save), moved away or removed, and tells the file's listener. Listeners are
// called on the watch thread and must only drop state, quickly. Watch and
// Unwatch may be called from any thread.
#ifndef PREFER_PLATFORM_CONFIG_WATCH_H_
#define PREFER_PLATFORM_CONFIG_WATCH_H_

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

}  // namespace prefer

#endif  // PREFER_PLATFORM_CONFIG_WATCH_H_
