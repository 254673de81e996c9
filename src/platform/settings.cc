/*
 * Holds the configuration keys as constant data and answers lookups on them. Each main key is a
 * named constant that code can refer to directly, and is copied into one array that the functions
 * at the end walk to find a path, the distinct first segments or the keys under a section. Two
 * more arrays describe the keys inside a logger and a store section, with paths relative to it.
 * The numeric helpers apply a declaration's min and max without looking at its below and above
 * rules, so choosing between clamping, refusing and defaulting is left to the caller.
 */
#include "platform/settings.h"

#include <algorithm>
#include <array>

namespace prefer {
namespace {

using K = SettingKind;
using R = SettingRead;
using B = OutOfBounds;

// Ten years of seconds: beyond it a pause or an age means "never" anyway,
// and its milliseconds still fit the clocks' 64-bit counts.
constexpr std::int64_t kLongestSeconds = 10LL * 365 * 24 * 3600;
// More workers than this only queue on the stores' slots; each is a thread.
constexpr std::int64_t kLargestPool = 1024;

}  // namespace

namespace settings {

// Despite its name the key takes host and port together, hence the address kind and no numeric
// bounds. These constants stand outside the unnamed namespace because the header declares them
// extern. Designated initialisers must follow the field order of Setting, and a field left out
// keeps the default given there.
const Setting kUdpPort{
    .path = "udpPort",
    .kind = K::kUdpAddress,
    .read = R::kStartUp,
    .read_at = "start-up",
    .default_text = "none: the node refuses to start",
    .description = "local UDP address host:port the node listens on"};
const Setting kUdpAllow{
    .path = "udpAllow",
    .kind = K::kAddressList,
    .read = R::kStartUp,
    .read_at = "start-up",
    .default_text = "answer every sender",
    .description = "senders that are answered: numeric addresses and CIDR "
                   "blocks"};
const Setting kNextNodeStype{.path = "nextNode.stype",
                             .kind = K::kText,
                             .read = R::kEachUse,
                             .read_at = "each use",
                             .default_text = "empty text",
                             .description = "batch kind announced to the "
                                            "next node after a range"};
const Setting kNextNodeAddr{
    .path = "nextNode.addr",
    .kind = K::kText,
    .read = R::kEachUse,
    .read_at = "each use",
    .default_text = "none: nothing is sent",
    .description = "numeric IPv4 address of the next node"};
// A number outside the range is refused, not clamped, because the nearest bound would be a
// different port: 65536 must not turn into 65535. As the key is read at each use, refusing means
// the value is not used, while the node keeps running. default_int stays 0, which lies outside the
// bounds and so cannot pass for a port.
const Setting kNextNodePort{.path = "nextNode.port",
                            .kind = K::kInteger,
                            .read = R::kEachUse,
                            .read_at = "each use",
                            .default_text = "none: nothing is sent",
                            .min = 1,
                            .max = 65535,
                            .below = B::kRefuse,
                            .above = B::kRefuse,
                            .description = "UDP port of the next node"};
// default_text and default_int state the same default twice, once for the documentation and once
// for code, and nothing here compares them, so change both together. Clamping both ways turns 0
// into 1 and 5000 into 1024.
const Setting kScoringPoolSize{
    .path = "scoringPoolSize",
    .kind = K::kInteger,
    .read = R::kEachUse,
    .read_at = "each batch",
    .default_text = "1",
    .default_int = 1,
    .min = 1,
    .max = kLargestPool,
    .below = B::kClamp,
    .above = B::kClamp,
    .description = "how many records are scored at once"};
const Setting kPreferPoolSize{
    .path = "preferPoolSize",
    .kind = K::kInteger,
    .read = R::kEachUse,
    .read_at = "each duplicate group",
    .default_text = "1",
    .default_int = 1,
    .min = 1,
    .max = kLargestPool,
    .below = B::kClamp,
    .above = B::kClamp,
    .description = "how many members of a duplicate group are scored at once"};
// Zero is a legal value here, unlike for the other settings in seconds, whose min is 1. A negative
// number is clamped to 0 and does not fall back to the default: -5 gives 0, not 600.
const Setting kStoreRetryLimit{
    .path = "storeRetryLimit",
    .kind = K::kSeconds,
    .read = R::kEachUse,
    .read_at = "each batch",
    .default_text = "600",
    .default_int = 600,
    .min = 0,
    .max = kLongestSeconds,
    .below = B::kClamp,
    .above = B::kClamp,
    .description = "seconds a batch keeps retrying while a store fails"};
const Setting kStateDir{
    .path = "stateDir",
    .kind = K::kPath,
    .read = R::kStartUp,
    .read_at = "start-up",
    .default_text = "the folder `<log file without extension>.state`",
    .description = "the node's state folder, holding the journal journal.db"};
// The two ends are treated differently: 0 or less takes the default of 10, not the minimum of 1,
// while 900 is clamped to 600. A caller must therefore check below before it uses ClampToBounds.
const Setting kRangeRetryPause{
    .path = "rangeRetryPause",
    .kind = K::kSeconds,
    .read = R::kEachUse,
    .read_at = "each retry",
    .default_text = "10",
    .default_int = 10,
    .min = 1,
    .max = 600,
    .below = B::kDefault,
    .above = B::kClamp,
    .description = "seconds before an abandoned range is tried again"};
const Setting kOutboxRetryPause{
    .path = "outboxRetryPause",
    .kind = K::kSeconds,
    .read = R::kEachUse,
    .read_at = "each send",
    .default_text = "1",
    .default_int = 1,
    .min = 1,
    .max = 60,
    .below = B::kDefault,
    .above = B::kClamp,
    .description = "seconds before an unacknowledged notification is sent "
                   "again"};
// The default of 86400 seconds is one day. Zero does not switch the limit off: it is below min and
// gives the default again.
const Setting kOutboxMaxAge{
    .path = "outboxMaxAge",
    .kind = K::kSeconds,
    .read = R::kEachUse,
    .read_at = "each send",
    .default_text = "86400",
    .default_int = 86400,
    .min = 1,
    .max = kLongestSeconds,
    .below = B::kDefault,
    .above = B::kClamp,
    .description = "seconds after which an unacknowledged notification is "
                   "given up"};
// No max is set, so above keeps kNone: no 64-bit number can exceed the bound, and BoundsPhrase
// gives "at least 1".
const Setting kOutboxMaxUndelivered{
    .path = "outboxMaxUndelivered",
    .kind = K::kInteger,
    .read = R::kEachUse,
    .read_at = "each send",
    .default_text = "10000",
    .default_int = 10000,
    .min = 1,
    .below = B::kDefault,
    .description = "most notifications kept undelivered; past it the oldest "
                   "are given up"};
// The default of 604800 seconds is seven days, seven times the default outboxMaxAge.
const Setting kJournalRetention{
    .path = "journalRetention",
    .kind = K::kSeconds,
    .read = R::kEachUse,
    .read_at = "hourly",
    .default_text = "604800",
    .default_int = 604800,
    .min = 1,
    .max = kLongestSeconds,
    .below = B::kDefault,
    .above = B::kClamp,
    .description = "seconds finished work stays in the journal before it is "
                   "pruned"};
const Setting kLogger{.path = "logger",
                      .kind = K::kSection,
                      .read = R::kStartUp,
                      .read_at = "start-up",
                      .default_text = "all defaults below",
                      .description = "the log file"};
// This key sits inside the logger section but is declared here and not in kLoggerKeys, so a full
// list of that section's keys needs both tables.
const Setting kLoggerConsole{.path = "logger.console",
                             .kind = K::kBool,
                             .read = R::kStartUp,
                             .read_at = "start-up",
                             .default_text = "false",
                             .description = "every log line is also written "
                                            "to standard output"};
// Only the section itself is a main key. The keys inside it are in kStoreKeys, one table shared by
// the three stores, so FindSetting knows "mongodb.main" but not "mongodb.main.Size".
const Setting kMongodbMain{.path = "mongodb.main",
                           .kind = K::kSection,
                           .read = R::kStartUp,
                           .read_at = "start-up",
                           .default_text = "required",
                           .description = "the main store"};
const Setting kMongodbExtract{.path = "mongodb.extract",
                              .kind = K::kSection,
                              .read = R::kStartUp,
                              .read_at = "start-up",
                              .default_text = "required",
                              .description = "the extract store"};
const Setting kMongodbSite{.path = "mongodb.site",
                           .kind = K::kSection,
                           .read = R::kStartUp,
                           .read_at = "start-up",
                           .default_text = "required",
                           .description = "the site store"};
const Setting kMetricsAddr{
    .path = "metrics.addr",
    .kind = K::kListen,
    .read = R::kStartUp,
    .read_at = "start-up",
    .default_text = "none: no HTTP listener",
    .description = "host:port of the HTTP endpoint for metrics, health and "
                   "status"};
// The kStartUp rule covers the key, that is, which file is named. The content of that file is
// followed while the node runs, as read_at says, so a new path needs a restart but an edit inside
// the file does not.
const Setting kMetricsWebConfigFile{
    .path = "metrics.webConfigFile",
    .kind = K::kPath,
    .read = R::kStartUp,
    .read_at = "start-up, then its file within seconds of each change",
    .default_text = "none: plain HTTP, no users",
    .description = "the endpoint's web configuration file (the Prometheus "
                   "exporters' format): tls_server_config, basic_auth_users"};
const Setting kDownstreamWaitWarn{
    .path = "downstreamWaitWarn",
    .kind = K::kSeconds,
    .read = R::kEachUse,
    .read_at = "each check",
    .default_text = "600",
    .default_int = 600,
    .min = 1,
    .max = kLongestSeconds,
    .below = B::kDefault,
    .above = B::kClamp,
    .description = "seconds a readiness wait may last before the node warns"};
const Setting kStoreBatching{
    .path = "storeBatching",
    .kind = K::kBool,
    .read = R::kEachUse,
    .read_at = "each batch",
    .default_text = "false",
    .description = "a range resolved a chunk at a time, as sets"};
// A value of 0 gives the default of 500, and 200000 is clamped to 100000. By its description the
// setting matters only while storeBatching is on, which the table itself does not enforce.
const Setting kChunkSize{
    .path = "chunkSize",
    .kind = K::kInteger,
    .read = R::kEachUse,
    .read_at = "each batch",
    .default_text = "500",
    .default_int = 500,
    .min = 1,
    .max = 100000,
    .below = B::kDefault,
    .above = B::kClamp,
    .description = "with storeBatching: records per chunk"};
const Setting kStoreBulkLimit{
    .path = "storeBulkLimit",
    .kind = K::kInteger,
    .read = R::kEachUse,
    .read_at = "each batch",
    .default_text = "90",
    .default_int = 90,
    .min = 1,
    .max = 100000,
    .below = B::kDefault,
    .above = B::kClamp,
    .description = "with storeBatching: statements per bulk write command"};

}  // namespace settings

namespace {

using namespace settings;

// Must stay below the constants it copies, since objects in one source file are initialised in
// order. A new setting needs its constant, an entry here and a larger size: with the size raised
// but no entry added, the last element would be a Setting with an empty path. The order here is
// the order in which TopLevelKeys and KeysBelow give their results.
const std::array<Setting, 25> kMain = {
    kUdpPort,           kUdpAllow,         kNextNodeStype,
    kNextNodeAddr,      kNextNodePort,     kScoringPoolSize,
    kPreferPoolSize,    kStoreRetryLimit,  kStateDir,
    kRangeRetryPause,   kOutboxRetryPause, kOutboxMaxAge,
    kOutboxMaxUndelivered, kJournalRetention, kLogger,
    kLoggerConsole,     kMongodbMain,      kMongodbExtract,
    kMongodbSite,       kMetricsAddr,      kMetricsWebConfigFile,
    kDownstreamWaitWarn, kStoreBatching,   kChunkSize,
    kStoreBulkLimit};

// For maxage and maxbackups default_int stays 0, which is below their min of 1 and stands for
// keeping everything. A configured 0 therefore falls to the default and also means no limit,
// whereas a maxsize of 0 gives 100.
const std::array<Setting, 6> kLoggerKeys = {{
    {.path = "filename",
     .kind = K::kPath,
     .read = R::kStartUp,
     .read_at = "start-up",
     .default_text = "`$TMPDIR/prefer-node.log`",
     .description = "the active log file"},
    {.path = "maxsize",
     .kind = K::kInteger,
     .read = R::kStartUp,
     .read_at = "start-up",
     .default_text = "100",
     .default_int = 100,
     .min = 1,
     .below = B::kDefault,
     .description = "megabytes before the file is rotated"},
    {.path = "maxage",
     .kind = K::kInteger,
     .read = R::kStartUp,
     .read_at = "start-up",
     .default_text = "keep",
     .min = 1,
     .below = B::kDefault,
     .description = "days after which backups are removed"},
    {.path = "maxbackups",
     .kind = K::kInteger,
     .read = R::kStartUp,
     .read_at = "start-up",
     .default_text = "keep all",
     .min = 1,
     .below = B::kDefault,
     .description = "how many backups are kept, the newest"},
    {.path = "localtime",
     .kind = K::kBool,
     .read = R::kStartUp,
     .read_at = "start-up",
     .default_text = "false",
     .description = "local time instead of UTC in backup names"},
    {.path = "compress",
     .kind = K::kBool,
     .read = R::kStartUp,
     .read_at = "start-up",
     .default_text = "false",
     .description = "gzip backups"},
}};

// Size is the one number here and has no usable default: default_int stays 0, under its min of 1.
// A Size of 0 is refused and not raised to 1, and there is no upper bound.
const std::array<Setting, 13> kStoreKeys = {{
    {.path = "MongodbAddr",
     .kind = K::kText,
     .read = R::kStartUp,
     .read_at = "start-up",
     .default_text = "required",
     .description = "seed list host:port,host:port"},
    {.path = "Size",
     .kind = K::kInteger,
     .read = R::kStartUp,
     .read_at = "start-up",
     .default_text = "required, at least 1",
     .min = 1,
     .below = B::kRefuse,
     .description = "operations that may run at once on this store"},
    {.path = "DbName",
     .kind = K::kText,
     .read = R::kStartUp,
     .read_at = "start-up",
     .default_text = "empty",
     .description = "database of the store's collections"},
    {.path = "UserName",
     .kind = K::kText,
     .read = R::kStartUp,
     .read_at = "start-up",
     .default_text = "none",
     .description = "user, with Password"},
    {.path = "Password",
     .kind = K::kText,
     .read = R::kStartUp,
     .read_at = "start-up",
     .default_text = "none",
     .description = "password, with UserName; never logged"},
    {.path = "ReplSet",
     .kind = K::kText,
     .read = R::kStartUp,
     .read_at = "start-up",
     .default_text = "none",
     .description = "replica set name"},
    {.path = "Direct",
     .kind = K::kBool,
     .read = R::kStartUp,
     .read_at = "start-up",
     .default_text = "false",
     .description = "connect to the one given host without discovery"},
    {.path = "Tls",
     .kind = K::kBool,
     .read = R::kStartUp,
     .read_at = "start-up",
     .default_text = "false",
     .description = "TLS, checking the server's certificate and host name"},
    {.path = "TlsCaFile",
     .kind = K::kPath,
     .read = R::kStartUp,
     .read_at = "start-up",
     .default_text = "the system's authorities",
     .description = "PEM file of the authorities to trust"},
    {.path = "TlsCertificateKeyFile",
     .kind = K::kPath,
     .read = R::kStartUp,
     .read_at = "start-up",
     .default_text = "none",
     .description = "PEM file with a client certificate and its key"},
    {.path = "AuthSource",
     .kind = K::kText,
     .read = R::kStartUp,
     .read_at = "start-up",
     .default_text = "admin",
     .description = "database the user is defined in"},
    {.path = "AuthMechanism",
     .kind = K::kText,
     .read = R::kStartUp,
     .read_at = "start-up",
     .default_text = "negotiated",
     .description = "SCRAM-SHA-256, SCRAM-SHA-1 or MONGODB-X509"},
    {.path = "PasswordFile",
     .kind = K::kPath,
     .read = R::kStartUp,
     .read_at = "start-up",
     .default_text = "none",
     .description = "file holding the password, used when Password is empty"},
}};

// Without a dot, find gives npos and substr returns the whole path, so "stateDir" stays as it is
// while "nextNode.addr" gives "nextNode". The result is a view into the argument's characters and
// must not outlive them.
std::string_view FirstSegment(std::string_view path) {
  return path.substr(0, path.find('.'));
}

}  // namespace

// The spans refer to constant arrays in static storage, so callers may keep them.
std::span<const Setting> MainSettings() { return kMain; }
std::span<const Setting> LoggerSettings() { return kLoggerKeys; }
std::span<const Setting> StoreSettings() { return kStoreKeys; }

// The match is exact and case-sensitive, on the full dotted path. A parent is found only if
// declared itself: "logger" is, while "nextNode" and "mongodb" give nullptr. The pointer leads to
// the copy in kMain, not to the named constant, so compare settings by path and not by address.
const Setting* FindSetting(std::string_view path) {
  for (const Setting& s : kMain) {
    if (s.path == path) return &s;
  }
  return nullptr;
}

std::span<const std::string> TopLevelKeys() {
  // Built once, on the first call; the language makes concurrent first callers wait for it. The
  // vector is never deleted, so the returned span stays valid even while the process ends.
  static const std::vector<std::string>* const keys = [] {
    auto* out = new std::vector<std::string>;
    for (const Setting& s : kMain) {
      const std::string top(FirstSegment(s.path));
      // Searching the whole list, not just its last entry, keeps names unique even if keys of one
      // section are not adjacent. The 25 paths give 19 names, as nextNode, logger, mongodb and
      // metrics each stand for several.
      if (std::find(out->begin(), out->end(), top) == out->end())
        out->push_back(top);
    }
    return out;
  }();
  return *keys;
}

std::vector<std::string> KeysBelow(std::string_view section) {
  std::vector<std::string> out;
  for (const Setting& s : kMain) {
    // The size test comes first so that the index below is in range and at least one character
    // follows the dot. The dot test rejects plain prefixes: "store" does not match
    // "storeBatching". An empty section gives an empty list, because no path starts with a dot.
    if (s.path.size() > section.size() + 1 && s.path.starts_with(section) &&
        s.path[section.size()] == '.') {
      out.emplace_back(s.path.substr(section.size() + 1));
    }
  }
  return out;
}

// Both bounds are inclusive. A setting without bounds has the 64-bit limits as min and max, so
// every value passes.
bool WithinBounds(const Setting& s, std::int64_t value) {
  return value >= s.min && value <= s.max;
}

// std::clamp requires min not to exceed max, so a new declaration must keep them in that order. A
// missing bound leaves its side unchanged.
std::int64_t ClampToBounds(const Setting& s, std::int64_t value) {
  return std::clamp(value, s.min, s.max);
}

std::string BoundsPhrase(const Setting& s) {
  // The two limit values double as the mark for "no bound", so a side left unset is left out of
  // the phrase: nextNode.port gives "1 to 65535", and a text setting gives an empty string.
  const bool low = s.min != kNoLowerBound, high = s.max != kNoUpperBound;
  if (low && high)
    return std::to_string(s.min) + " to " + std::to_string(s.max);
  if (low) return "at least " + std::to_string(s.min);
  if (high) return "at most " + std::to_string(s.max);
  return "";
}

}  // namespace prefer
