// The tables of scoring and preference. Rule tables and field pairs come from
// a rule file (RuleTables, filled by reLoadConf or LoadRuleFile), site tables
// from the site store (SiteTables, filled by initSite). A batch scores by one
// snapshot of both (Tables), which its start builds and its context carries:
// a copy of the snapshot the previous batch's start built, with what this
// start loaded added, so that what accumulates across loads accumulates
// across batches (competitorSite, the field pairs and the site tables only
// grow; a rule table that is not replaced keeps the previous one). A start
// that fails half-way keeps what it loaded until then, as the load itself
// documents: the next batch starts from that.
//
// Who runs batches keeps the last snapshot in a TablesHolder (one per
// process in the node; a test or a tool holds its own). Once a batch's
// start has built its snapshot, nothing changes it: the workers of the batch
// read it without locks, and the next start makes a new one. A tool that
// compares rule files builds one snapshot per file. The two fixed
// projections are constants.
#ifndef PREFER_SERVICE_TABLES_H_
#define PREFER_SERVICE_TABLES_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/value.h"
#include "entity/rule.h"
#include "entity/site_info.h"
#include "platform/mutex.h"

namespace prefer {
class ConfigFile;
}  // namespace prefer

namespace prefer {

// Record field name (gathered rules) or top type (structured rules) -> its
// rules in file order. Ordered by key so that the log lines of a score come
// out in the same order every time.
using RuleTable = std::map<std::string, std::vector<Rule>, std::less<>>;
// Field pairs: record-side field name -> AI-side field name.
using FieldPairs = std::map<std::string, std::string, std::less<>>;

// What one rule file gives scoring, across its loads. Empty / "no table"
// when built: as at the node's start, before any load.
struct RuleTables {
  // Competitor site names; only grows.
  std::unordered_set<std::string> competitorSite;
  // Gathered rules by record field, structured rules by top type. nullopt is
  // "no table" (nothing loaded yet); a lookup then finds nothing.
  std::optional<RuleTable> gatherRules;
  std::optional<RuleTable> structRules;
  // Pairs of the all-exists and part-exists AI comparisons; only grow.
  FieldPairs allExistsFields;
  FieldPairs partExistsFields;
  // Government procurement site points by site subtype ("默认" the default);
  // values are read as integers when used. nullopt is "no table".
  std::optional<std::unordered_map<std::string, Value>> govSiteYes;
  // The file they were loaded from, which the per-record reads read again;
  // nullptr until the first load.
  ConfigFile* conf = nullptr;
};

// What is known of the sites (filled by initSite); only accumulates.
struct SiteTables {
  // Site profiles by site name; login sites; delayed-collection sites.
  std::unordered_map<std::string, SiteInfo> allSite;
  std::unordered_set<std::string> loginSite;
  std::unordered_set<std::string> delaySite;
};

// The tables one batch scores by: its rule tables and its site tables, under
// their own names (tables.competitorSite, tables.allSite, ...). Built by the
// batch's start and read-only afterwards; shared as
// std::shared_ptr<const Tables>.
struct Tables : RuleTables, SiteTables {};

// The empty tables, as at the node's start (no rule file loaded, no site
// read). The same object at every call; never changed.
const std::shared_ptr<const Tables>& EmptyTables();

// Whether the last per-record read of a rule file found it unreadable: the
// fallback is logged once per such episode, not once per record, and an
// episode may span batches (its end is logged at the first read that finds
// the file again). State of the rule file, not of a batch's tables: it
// lives beside the holder of the tables, and the reads of every worker of
// every batch share it. Any thread.
class RuleReadEpisode {
 public:
  // A read found the file unreadable; true when that opens an episode.
  bool Failed() { return !failing_.exchange(true); }
  // A read found the file readable; true when that ends an episode.
  bool Read() {
    return failing_.load(std::memory_order_relaxed) &&
           failing_.exchange(false);
  }

 private:
  std::atomic<bool> failing_{false};
};

// The version of a rule file whose misreadings were logged last (a new parse
// of the file is a new version), so that each version's are logged once, at
// the first batch that reads it. Any thread.
class LoggedRuleVersion {
 public:
  // True when `root` is not the version logged last; from now on it is.
  bool Take(const std::shared_ptr<const Document>& root) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::weak_ptr<const Document> version_ GUARDED_BY(mu_);
};

// The last tables a batch's start built, kept for the next start, and what
// is known of the rule file across batches (its read episode, the version
// whose misreadings were logged), for whoever runs batches one after
// another. The empty tables before the first start. Batches start one at a
// time (each start builds on the one before); any thread may run them.
class TablesHolder {
 public:
  TablesHolder() = default;
  TablesHolder(const TablesHolder&) = delete;
  TablesHolder& operator=(const TablesHolder&) = delete;

  // The tables the last start kept.
  std::shared_ptr<const Tables> Last() const EXCLUDES(mu_);
  // Keeps `tables` (never nullptr) for the next start.
  void Keep(std::shared_ptr<const Tables> tables) EXCLUDES(mu_);
  RuleReadEpisode& rule_reads() { return rule_reads_; }
  LoggedRuleVersion& logged_rules() { return logged_rules_; }

 private:
  mutable Mutex mu_;
  std::shared_ptr<const Tables> last_ GUARDED_BY(mu_) = EmptyTables();
  RuleReadEpisode rule_reads_;
  LoggedRuleVersion logged_rules_;
};

// Fixed projections (every field included with the int32 value 1), built at
// their first use and never changed.
const Document& biddingSelectFields();
const Document& extractSelectFields();

}  // namespace prefer

#endif  // PREFER_SERVICE_TABLES_H_
