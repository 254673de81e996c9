#include "platform/config_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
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

// The folder is watched for names only: a file of the name appearing,
// disappearing or moving, and the folder itself going. Writes to the other
// files of the folder (a log file beside the configuration) make no event.
constexpr std::uint32_t kDirMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF |
                                   IN_MOVE_SELF | IN_ONLYDIR;
// The file itself is watched for its content and attributes.
constexpr std::uint32_t kFileMask =
    IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

std::atomic<std::uint64_t> g_wakeups{0};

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
    // The old file watches are given up only after the new ones are set: a
    // file watched again keeps its watch.
    std::vector<int> old_files = RemoveLocked(listener);
    if (!StartLocked()) return false;
    bool ok = true;
    for (const fs::path& f : files) {
      fs::path dir = f.parent_path();
      if (dir.empty()) dir = ".";
      int wd = inotify_add_watch(fd_.get(), dir.c_str(), kDirMask);
      if (wd < 0) {
        ok = false;
        break;
      }
      std::string name = f.filename().string();
      dirs_[wd][name].insert(listener);
      by_listener_[listener].push_back({wd, name});
      // A file that is not there (yet) is told by its folder's events.
      const int file_wd = inotify_add_watch(fd_.get(), f.c_str(), kFileMask);
      if (file_wd >= 0) {
        files_[file_wd].insert(listener);
        file_watches_[listener].push_back(file_wd);
      }
    }
    if (!ok) {
      const std::vector<int> added = RemoveLocked(listener);
      old_files.insert(old_files.end(), added.begin(), added.end());
    }
    ReleaseUnusedFileWatchesLocked(old_files);
    return ok;
  }

  void Unwatch(ConfigChangeListener* listener) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    ReleaseUnusedFileWatchesLocked(RemoveLocked(listener));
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

  // Removes every registration of `listener`; returns the file watches it
  // had, which may have no listener left.
  std::vector<int> RemoveLocked(ConfigChangeListener* listener)
      REQUIRES(mu_) {
    std::vector<int> file_wds;
    if (auto f = file_watches_.find(listener); f != file_watches_.end()) {
      for (int wd : f->second) {
        if (auto w = files_.find(wd); w != files_.end()) {
          w->second.erase(listener);
        }
      }
      file_wds = std::move(f->second);
      file_watches_.erase(f);
    }
    auto it = by_listener_.find(listener);
    if (it == by_listener_.end()) return file_wds;
    for (const auto& [wd, name] : it->second) {
      auto dir = dirs_.find(wd);
      if (dir == dirs_.end()) continue;
      auto entry = dir->second.find(name);
      if (entry == dir->second.end()) continue;
      entry->second.erase(listener);
      if (entry->second.empty()) dir->second.erase(entry);
    }
    by_listener_.erase(it);
    return file_wds;
  }

  // Gives up the file watches of `wds` that no listener uses any more, so
  // a file that was replaced or moved away costs nothing when it is
  // written.
  void ReleaseUnusedFileWatchesLocked(const std::vector<int>& wds)
      REQUIRES(mu_) {
    for (int wd : wds) {
      auto w = files_.find(wd);
      if (w == files_.end() || !w->second.empty()) continue;
      files_.erase(w);
      inotify_rm_watch(fd_.get(), wd);
    }
  }

  // The watch of a file ended (the file is gone, or moved away): its
  // listeners hear of it and watch again at their next read.
  void DropFileLocked(int wd, bool still_watched) REQUIRES(mu_) {
    auto w = files_.find(wd);
    if (w == files_.end()) return;
    for (ConfigChangeListener* l : w->second) {
      l->OnConfigChanged();
      auto f = file_watches_.find(l);
      if (f == file_watches_.end()) continue;
      std::erase(f->second, wd);
      if (f->second.empty()) file_watches_.erase(f);
    }
    files_.erase(w);
    if (still_watched) inotify_rm_watch(fd_.get(), wd);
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
      for (const auto& [wd, listeners] : files_) {
        for (ConfigChangeListener* l : listeners) l->OnConfigChanged();
      }
      return;
    }
    if (auto file = files_.find(ev.wd); file != files_.end()) {
      if (ev.mask & IN_IGNORED) {
        DropFileLocked(ev.wd, false);
      } else if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        DropFileLocked(ev.wd, true);
      } else {
        for (ConfigChangeListener* l : file->second) l->OnConfigChanged();
      }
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
      g_wakeups.fetch_add(1, std::memory_order_relaxed);
      MutexLock lock(&mu_);
      if (n <= 0) {
        // The watch is broken for good: everything held is stale, and from
        // now on callers check the files themselves.
        for (const auto& [wd, names] : dirs_) NotifyAll(names);
        for (const auto& [wd, listeners] : files_) {
          for (ConfigChangeListener* l : listeners) l->OnConfigChanged();
        }
        dirs_.clear();
        by_listener_.clear();
        files_.clear();
        file_watches_.clear();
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
  // The watches on the files themselves, and each listener's.
  std::unordered_map<int, std::set<ConfigChangeListener*>> files_
      GUARDED_BY(mu_);
  std::unordered_map<ConfigChangeListener*, std::vector<int>> file_watches_
      GUARDED_BY(mu_);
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

std::uint64_t ConfigWatchWakeups() {
  return g_wakeups.load(std::memory_order_relaxed);
}

}  // namespace prefer
