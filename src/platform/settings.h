// The settings of the main configuration file, declared once: each key's
// path, kind, default, accepted bounds, when the node reads it and what it
// does. The node's readers name their keys through these declarations,
// `prefer-ctl check` checks every key of a file against them, and a test
// holds the README's key tables to them, so a key cannot be known to one of
// the three and not the others. Constant data; any thread.
#ifndef PREFER_PLATFORM_SETTINGS_H_
#define PREFER_PLATFORM_SETTINGS_H_

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace prefer {

enum class SettingKind {
  kText,         // any single value, read as text
  kInteger,      // a whole number (a text of one in INI and properties)
  kSeconds,      // a whole number of seconds
  kBool,         // a truth value
  kUdpAddress,   // "host:port" of a UDP socket
  kListen,       // "host:port" of a TCP listener
  kAddressList,  // numeric addresses and CIDR blocks
  kPath,         // a file or folder
  kSection,      // a mapping of its own keys
};

// When a running node looks at the key again.
enum class SettingRead {
  kStartUp,  // once, before the node serves anything: edits need a restart
  kEachUse,  // at each use: edits apply without a restart
};

inline constexpr std::int64_t kNoLowerBound =
    std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t kNoUpperBound =
    std::numeric_limits<std::int64_t>::max();

// How a whole number outside [min, max] is taken.
enum class OutOfBounds {
  kNone,     // not a number, or every number is taken as written
  kClamp,    // the nearest bound is used, with a warning line
  kRefuse,   // the node refuses to start (or, for keys read at each use,
             // does not use the value), naming the key
  kDefault,  // the default is used (documented; no line)
};

struct Setting {
  std::string_view path;  // dotted key path, as the README writes it
  SettingKind kind;
  SettingRead read;
  std::string_view read_at;  // the README's "read" column
  // The README's "default when absent" column starts with this text.
  std::string_view default_text;
  std::int64_t default_int = 0;  // for whole numbers
  std::int64_t min = kNoLowerBound;
  std::int64_t max = kNoUpperBound;
  OutOfBounds below = OutOfBounds::kNone;  // a number below min
  OutOfBounds above = OutOfBounds::kNone;  // a number above max
  std::string_view description;  // one line
};

// The keys of the main configuration, one per row of the README's key table.
namespace settings {
extern const Setting kUdpPort;
extern const Setting kUdpAllow;
extern const Setting kNextNodeStype;
extern const Setting kNextNodeAddr;
extern const Setting kNextNodePort;
extern const Setting kScoringPoolSize;
extern const Setting kPreferPoolSize;
extern const Setting kStoreRetryLimit;
extern const Setting kStateDir;
extern const Setting kRangeRetryPause;
extern const Setting kOutboxRetryPause;
extern const Setting kOutboxMaxAge;
extern const Setting kOutboxMaxUndelivered;
extern const Setting kJournalRetention;
extern const Setting kLogger;
extern const Setting kLoggerConsole;
extern const Setting kMongodbMain;
extern const Setting kMongodbExtract;
extern const Setting kMongodbSite;
extern const Setting kMetricsAddr;
extern const Setting kMetricsWebConfigFile;
extern const Setting kDownstreamWaitWarn;
extern const Setting kStoreBatching;
extern const Setting kChunkSize;
extern const Setting kStoreBulkLimit;
}  // namespace settings

// Every key of the main configuration, in the README's order.
std::span<const Setting> MainSettings();
// The keys of a "logger" section (bound loosely: letter case and
// punctuation do not count), and of a store section ("mongodb.main" ...),
// in binding order; their paths are relative to the section.
std::span<const Setting> LoggerSettings();
std::span<const Setting> StoreSettings();

// The declaration of `path` among MainSettings; nullptr when none.
const Setting* FindSetting(std::string_view path);

// The top-level keys of the main configuration: the first segment of every
// declared path, once each, in order.
std::span<const std::string> TopLevelKeys();
// The keys declared below the section `section` ("nextNode" gives "stype",
// "addr", "port").
std::vector<std::string> KeysBelow(std::string_view section);

// Whether `value` lies within the setting's bounds.
bool WithinBounds(const Setting& s, std::int64_t value);
// `value` moved to the nearest bound of `s`.
std::int64_t ClampToBounds(const Setting& s, std::int64_t value);
// "1 to 1024", "at least 1", "at most 600" or "" when unbounded.
std::string BoundsPhrase(const Setting& s);

}  // namespace prefer

#endif  // PREFER_PLATFORM_SETTINGS_H_
