/*
 * Finds, reads and parses configuration files and shares each parsed document among its readers
 * until the file changes. A read first asks Impl::Current for the held document and goes to
 * Impl::Load only when there is none; Load searches or takes the pinned path, sets up the watch,
 * parses, and stores the result. Changes arrive through OnConfigChanged, which bumps a generation
 * counter and drops the held document. Readers keep a shared_ptr, so a document they are using
 * outlives its being dropped. Named instances sit in a registry that is never freed.
 */
#include "platform/config.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/config_search.h"
#include "platform/config_watch.h"
#include "platform/formats/formats.h"
#include "platform/formats/text.h"
#include "platform/key_path.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/sys_call.h"

namespace prefer {
namespace fs = std::filesystem;

namespace {

// What the file looked like when it was read; compared on each read only
// when the watch could not be set up.
struct FileSignature {
  // The change time is compared as well because a program can set the modification time back,
  // while ctime still moves. Size -1 cannot belong to a real file.
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const FileSignature&, const FileSignature&) = default;
};

FileSignature SignatureOf(const fs::path& path) {
  struct stat st {};
  // A file that cannot be examined gives the default signature, so one that has vanished differs
  // from what was read.
  if (stat(path.c_str(), &st) != 0) return FileSignature{};
  return FileSignature{st.st_dev, st.st_ino, st.st_size,
                       st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                       st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

struct SearchSettings {
  Mutex mu;
  std::vector<fs::path> dirs GUARDED_BY(mu);  // empty: the defaults
};

SearchSettings& Search() {
  // Never freed, so threads still running while the process exits can go on using it.
  static SearchSettings* settings = new SearchSettings;
  return *settings;
}

std::vector<fs::path> CurrentSearchDirs() {
  SearchSettings& s = Search();
  MutexLock lock(&s.mu);
  return s.dirs.empty() ? DefaultSearchDirs() : s.dirs;
}

Result<std::string> ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Status::Error("configuration file " + path.string() +
                         " cannot be read: " + ErrnoStatus(errno).message());
  }
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad())
    return Status::Error("configuration file " + path.string() +
                         " cannot be read");
  return out.str();
}

Result<Document> ParseFile(const FoundConfig& found) {
  Result<std::string> text = ReadWhole(found.path);
  if (!text.ok()) return text.status();
  std::string_view body = *text;
  // A UTF-8 byte order mark is not part of the content, so the parsers do not get to see it.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  // A blank file counts as a document without keys, not as a parse error.
  if (Trim(body).empty()) return Document();
  Result<Document> doc = ParseConfigText(found.format, body);
  if (!doc.ok()) {
    return Status::Invalid("configuration file " + found.path.string() +
                           " cannot be parsed: " + doc.status().message());
  }
  return doc;
}

}  // namespace

// The watch is handed a plain pointer to this object, so it must be unregistered before the object
// goes away.
struct ConfigFile::Impl : ConfigChangeListener {
  Impl(std::string n, ConfigFileOptions o) : name(std::move(n)), options(o) {}

  void OnConfigChanged() override {
    // Bumped before the lock is taken. A Load that then checks the counter does not store its
    // result; one that checked just before has stored it under the lock, and the reset below
    // removes it.
    generation.fetch_add(1);
    MutexLock lock(&mu);
    held.reset();
  }

  // The held content when it is still current; nullptr otherwise.
  std::shared_ptr<const Document> Current() EXCLUDES(mu) {
    MutexLock lock(&mu);
    // The file is examined only when a document is held and no watch reports changes.
    if (held && !watched && SignatureOf(path) != signature) held.reset();
    return held;
  }

  Result<std::shared_ptr<const Document>> Load() EXCLUDES(mu) {
    // Held through the search, read and parse, so readers arriving together cause one parse.
    // OnConfigChanged takes only `mu` and does not wait for it.
    MutexLock loading(&load_mu);
    if (auto doc = Current()) return doc;  // loaded while we waited

    Result<FoundConfig> pinned_or_found = PinnedOrFound();
    if (!pinned_or_found.ok()) return pinned_or_found.status();
    const FoundConfig& found = *pinned_or_found;
    // Watch before reading, so a change during the read is not missed.
    const bool is_watched =
        options.watch_changes && WatchConfigFile(found.path, this);
    // Counter and signature are both taken before the content is read. A change during the read
    // then shows as a different counter or signature, and the file is parsed again.
    std::uint64_t gen = generation.load();
    FileSignature sig = SignatureOf(found.path);
    Result<Document> parsed = ParseFile(found);
    if (!parsed.ok()) return parsed.status();
    auto doc = std::make_shared<const Document>(std::move(parsed).value());

    MutexLock lock(&mu);
    // Kept even when the file changed during the read: it parsed, so it can serve as a fallback. A
    // failed load returns earlier and leaves the previous copy in place.
    last_good = doc;
    // If the counter moved, this caller still gets its document, but nothing is held and the next
    // read loads again.
    if (generation.load() == gen) {
      held = doc;
      path = found.path;
      loaded = std::chrono::system_clock::now();
      watched = is_watched;
      signature = sig;
    }
    return std::shared_ptr<const Document>(doc);
  }

  // The pinned path when there is one, else the file the search finds.
  Result<FoundConfig> PinnedOrFound() EXCLUDES(mu) {
    fs::path p;
    {
      // The path is copied out so that the file system is not touched under the lock.
      MutexLock lock(&mu);
      p = pinned;
    }
    if (p.empty()) return FindConfigFile(name, CurrentSearchDirs());
    if (!fs::is_regular_file(p)) {
      return Status::NotFound("configuration file " + p.string() +
                              " (given for " + name +
                              ") is not a regular file");
    }
    std::string ext = p.extension().string();
    // extension() includes the dot, so ".yaml" becomes "yaml".
    if (!ext.empty()) ext.erase(0, 1);
    return FoundConfig{p, FormatOfExtension(ext)};
  }

  const std::string name;
  const ConfigFileOptions options;
  Mutex load_mu ACQUIRED_BEFORE(mu);  // one load at a time; never taken by
                                      // the watch
  std::atomic<std::uint64_t> generation{0};  // bumped by every change seen
  Mutex mu;                                  // held only for a moment
  fs::path pinned GUARDED_BY(mu);            // empty: search
  std::shared_ptr<const Document> held GUARDED_BY(mu);
  // The last successful parse.
  std::shared_ptr<const Document> last_good GUARDED_BY(mu);
  fs::path path GUARDED_BY(mu);
  std::chrono::system_clock::time_point loaded GUARDED_BY(mu);
  bool watched GUARDED_BY(mu) = false;
  FileSignature signature GUARDED_BY(mu);
  // Whether the last RootOrLastGood read fell back on last_good.
  std::atomic<bool> failing{false};
};

namespace {

struct Registry {
  Mutex mu;
  // Never freed.
  std::map<std::string, ConfigFile*, std::less<>> files GUARDED_BY(mu);
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

ConfigFile::ConfigFile(std::string name, ConfigFileOptions options)
    : impl_(std::make_unique<Impl>(std::move(name), options)) {}

// Runs before impl_ is destroyed, while the pointer given to the watch is still valid.
ConfigFile::~ConfigFile() { UnwatchConfig(impl_.get()); }

ConfigFile& ConfigFile::Named(const std::string& name) {
  Registry& r = TheRegistry();
  // Held across lookup and creation, so two threads asking for the same new name get one instance.
  MutexLock lock(&r.mu);
  auto it = r.files.find(name);
  if (it != r.files.end()) return *it->second;
  auto* file = new ConfigFile(name, ConfigFileOptions{});
  r.files.emplace(name, file);
  return *file;
}

Result<std::shared_ptr<const Document>> ConfigFile::Root() {
  if (auto doc = impl_->Current()) return doc;
  return impl_->Load();
}

Result<std::shared_ptr<const Document>> ConfigFile::RootOrLastGood() {
  Result<std::shared_ptr<const Document>> doc = Root();
  if (doc.ok()) {
    // The exchange lets only the thread that flips the flag write the line, however many read at
    // once.
    if (impl_->failing.exchange(false)) {
      Log({impl_->name, "can be read again; its current content is used"});
    }
    return doc;
  }
  std::shared_ptr<const Document> last;
  {
    MutexLock lock(&impl_->mu);
    last = impl_->last_good;
  }
  // Without an earlier success there is nothing to fall back on, and the error goes to the caller.
  if (!last) return doc.status();
  if (!impl_->failing.exchange(true)) {
    Log({impl_->name, "cannot be read, the last good copy is used:",
         doc.status().message()});
  }
  return last;
}

// Uses Root, so it fails while the file is unreadable, where ConfigValue would go on with the last
// good copy.
Result<Value> ConfigFile::Get(std::string_view path) {
  Result<std::shared_ptr<const Document>> root = Root();
  if (!root.ok()) return root.status();
  const Value* v = FindKeyPath(**root, path);
  return v ? *v : Value();
}

// last_good stays, so RootOrLastGood can still answer if the next load fails.
void ConfigFile::Drop() { impl_->OnConfigChanged(); }

ConfigSource ConfigFile::Source() {
  MutexLock lock(&impl_->mu);
  return ConfigSource{impl_->path, impl_->loaded};
}

void ConfigFile::SetSearchDirs(std::vector<fs::path> dirs) {
  {
    SearchSettings& s = Search();
    MutexLock lock(&s.mu);
    s.dirs = std::move(dirs);
  }
  // A file found in the old directories may not be the one found now.
  Registry& r = TheRegistry();
  MutexLock lock(&r.mu);
  for (auto& [name, file] : r.files) file->Drop();
}

void ConfigFile::PinPath(const std::string& name, fs::path path) {
  ConfigFile& file = Named(name);
  {
    MutexLock lock(&file.impl_->mu);
    file.impl_->pinned = std::move(path);
  }
  file.Drop();
}

// On the first call there is no last good copy, so a failed load is reported; after one success
// this returns ok.
Status LoadMainConfiguration() {
  return ConfigFile::Main().RootOrLastGood().status();
}

}  // namespace prefer
