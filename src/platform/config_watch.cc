#include "platform/config_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/mutex.h"
#include "platform/sys_call.h"
#include "platform/unique_fd.h"

namespace prefer {
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kDirMask =
    IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE |
    IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

class Watcher {
 public:
  bool Watch(const fs::path& file, ConfigChangeListener* listener)
      EXCLUDES(mu_) {
    std::vector<fs::path> files{file};
    std::error_code ec;
    if (fs::is_symlink(file, ec)) {
      fs::path target = fs::canonical(file, ec);
      if (!ec && target != file) files.push_back(target);
    }
    MutexLock lock(&mu_);
    RemoveLocked(listener);
    if (!StartLocked()) return false;
    for (const fs::path& f : files) {
      fs::path dir = f.parent_path();
      if (dir.empty()) dir = ".";
      int wd = inotify_add_watch(fd_.get(), dir.c_str(), kDirMask);
      if (wd < 0) {
        RemoveLocked(listener);
        return false;
      }
      std::string name = f.filename().string();
      dirs_[wd][name].insert(listener);
      by_listener_[listener].push_back({wd, name});
    }
    return true;
  }

  void Unwatch(ConfigChangeListener* listener) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    RemoveLocked(listener);
  }

 private:
  using Names = std::map<std::string, std::set<ConfigChangeListener*>>;

  bool StartLocked() REQUIRES(mu_) {
    if (failed_) return false;
    if (fd_) return true;
    fd_ = UniqueFd(inotify_init1(IN_CLOEXEC));
    if (!fd_) {
      failed_ = true;
      return false;
    }
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  void RemoveLocked(ConfigChangeListener* listener) REQUIRES(mu_) {
    auto it = by_listener_.find(listener);
    if (it == by_listener_.end()) return;
    for (const auto& [wd, name] : it->second) {
      auto dir = dirs_.find(wd);
      if (dir == dirs_.end()) continue;
      auto entry = dir->second.find(name);
      if (entry == dir->second.end()) continue;
      entry->second.erase(listener);
      if (entry->second.empty()) dir->second.erase(entry);
    }
    by_listener_.erase(it);
  }

  static void NotifyAll(const Names& names) {
    for (const auto& [name, listeners] : names) {
      for (ConfigChangeListener* l : listeners) l->OnConfigChanged();
    }
  }

  // The directory of `wd` is gone or elsewhere: everyone in it hears of it,
  // and the next Watch sets up a fresh watch.
  void DropDirLocked(int wd, bool still_watched) REQUIRES(mu_) {
    auto dir = dirs_.find(wd);
    if (dir == dirs_.end()) return;
    NotifyAll(dir->second);
    for (const auto& [name, listeners] : dir->second) {
      for (ConfigChangeListener* l : listeners) {
        auto& regs = by_listener_[l];
        std::erase_if(regs, [wd](const auto& r) { return r.first == wd; });
        if (regs.empty()) by_listener_.erase(l);
      }
    }
    dirs_.erase(dir);
    if (still_watched) inotify_rm_watch(fd_.get(), wd);
  }

  void HandleLocked(const inotify_event& ev) REQUIRES(mu_) {
    if (ev.mask & IN_Q_OVERFLOW) {
      for (const auto& [wd, names] : dirs_) NotifyAll(names);
      return;
    }
    auto dir = dirs_.find(ev.wd);
    if (dir == dirs_.end()) return;
    if (ev.len > 0) {
      auto entry = dir->second.find(ev.name);
      if (entry != dir->second.end()) {
        for (ConfigChangeListener* l : entry->second) l->OnConfigChanged();
      }
    }
    if (ev.mask & IN_IGNORED) {
      DropDirLocked(ev.wd, false);
    } else if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
      DropDirLocked(ev.wd, true);
    }
  }

  void Run() EXCLUDES(mu_) {
    alignas(inotify_event) char buf[16 * 1024];
    for (;;) {
      const ssize_t n =
          RetryOnEintr([&] { return read(fd_.get(), buf, sizeof buf); });
      MutexLock lock(&mu_);
      if (n <= 0) {
        // The watch is broken for good: everything held is stale, and from
        // now on callers check the files themselves.
        for (const auto& [wd, names] : dirs_) NotifyAll(names);
        dirs_.clear();
        by_listener_.clear();
        failed_ = true;
        return;
      }
      for (char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        HandleLocked(*ev);
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }

  Mutex mu_;
  // Set once under the lock by StartLocked; the watch thread, started after
  // it is set, reads it without the lock. The watcher is never destroyed.
  UniqueFd fd_;
  bool failed_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);
  std::unordered_map<int, Names> dirs_ GUARDED_BY(mu_);
  std::unordered_map<ConfigChangeListener*,
                     std::vector<std::pair<int, std::string>>>
      by_listener_ GUARDED_BY(mu_);
};

// Never destroyed: the thread runs until the process ends.
Watcher& TheWatcher() {
  static Watcher* watcher = new Watcher;
  return *watcher;
}

}  // namespace

bool WatchConfigFile(const fs::path& file, ConfigChangeListener* listener) {
  return TheWatcher().Watch(file, listener);
}

void UnwatchConfig(ConfigChangeListener* listener) {
  TheWatcher().Unwatch(listener);
}

}  // namespace prefer
