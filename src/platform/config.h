// Configuration files: found by name in the search directories (see
// config_search.h), parsed by format (TOML, YAML, YML, JSON, INI, XML,
// properties; a bare "config" by its content; see formats/formats.h), held
// parsed per file name, and dropped when a watch on the file's directory sees
// the file written, replaced, moved or removed, so the next read parses it
// again. A failed find or parse is not remembered: the next read tries again.
// Instances live for the whole process. Reads are safe from any thread; the
// watch thread never waits for a reader.
#ifndef PREFER_PLATFORM_CONFIG_H_
#define PREFER_PLATFORM_CONFIG_H_

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "common/value.h"
#include "platform/settings.h"

namespace prefer {

// A failed read of a configuration file (see ConfigFile::Root) raised to the
// batch guard: the rule file a batch cannot load ends that batch there.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a configuration was last read from, and when it was parsed; an empty
// path before the first successful read.
struct ConfigSource {
  std::filesystem::path path;
  std::chrono::system_clock::time_point loaded;
};

struct ConfigFileOptions {
  // Whether a change watch tells the file when to read again. Without one
  // (or when the watch cannot be set up) every read compares the file with
  // what was read. False for tests of a system without a watch.
  bool watch_changes = true;
};

// One named configuration ("config" for the main file, "rule.yaml" for the
// rule file). The named instances live for the whole process.
class ConfigFile {
 public:
  // A file of its own beside the named instances, read through the search
  // directories. For tests that need other options.
  ConfigFile(std::string name, ConfigFileOptions options);

  // The process-wide instance for `name`, created at its first use.
  static ConfigFile& Named(const std::string& name);
  // The main configuration file, base name "config".
  static ConfigFile& Main() { return Named("config"); }

  // The whole parsed content. Failed when the file cannot be found (NotFound:
  // the message names the names tried and every place searched), read, or
  // parsed (Invalid: the message names the file and the parser's message).
  Result<std::shared_ptr<const Document>> Root();
  // The value at a dotted key path ("nextNode.port", "a.0.b") of Root; absent
  // when the path leads nowhere. Failed like Root.
  Result<Value> Get(std::string_view path);
  // Root, or, while the file cannot be found or parsed, the content of the
  // last successful read, with one log line when such an episode starts and
  // one when it ends. Failed only when no read has succeeded yet.
  Result<std::shared_ptr<const Document>> RootOrLastGood();

  // The file the last successful read parsed, and when.
  ConfigSource Source();

  // Forgets the held content; the next read finds and parses the file again.
  void Drop();

  // Where files are searched, in order; by default (and when `dirs` is empty)
  // the working directory at start-up, then the directory of the executable.
  // Drops the held content of every file. Tests set their own.
  static void SetSearchDirs(std::vector<std::filesystem::path> dirs);

  // Reads the file named `name` from exactly `path` from now on instead of
  // searching for it (format by the path's extension, else by its content);
  // an empty path searches again. Drops the held content of that file. For
  // tools that are pointed at a file by their command line.
  static void PinPath(const std::string& name, std::filesystem::path path);

  ConfigFile(const ConfigFile&) = delete;
  ConfigFile& operator=(const ConfigFile&) = delete;
  ~ConfigFile();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The first read of the main configuration: the node makes it first thing at
// start-up, where a failure ends it with the status's message, and so does the
// operator's tool before it reads a key. Once it has succeeded, the reads
// below always have content to read.
Status LoadMainConfiguration();

// Reads of the main configuration, converted with the coercions (an absent
// key reads as absent, "", 0, false). They use RootOrLastGood: a file that an
// operator is saving, or saved with a typo, does not fail the reads of a
// running node. REQUIRES: LoadMainConfiguration has succeeded; before that a
// file that cannot be read reads as one without keys.
Value ConfigValue(std::string_view path);
std::string ConfigText(std::string_view path);
std::int64_t ConfigInt(std::string_view path);
bool ConfigBool(std::string_view path);

// The whole number of setting `s` as the node uses it: the default when
// absent; outside the setting's bounds the nearest bound (with one warning
// line per new value, "<key> <value> is outside <bounds>: <used> is used") or
// the default, as the declaration says; otherwise as written.
std::int64_t SettingInt(const Setting& s);

// SettingInt for a setting that must be a positive number: a value of 0 or
// below gives the declared default.
std::int64_t PositiveSettingInt(const Setting& s);

}  // namespace prefer

#endif  // PREFER_PLATFORM_CONFIG_H_
