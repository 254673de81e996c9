// The tables of scoring and preference. Rule tables and field pairs come from
// a rule file (RuleTables, filled by reLoadConf or LoadRuleFile), site tables
// from the site store (SiteTables, filled by initSite). The node keeps one
// process-wide instance of each, `nodeRuleTables` and `nodeSiteTables`, and
// every batch context points to them, while a tool that compares rule files
// holds one RuleTables per file. The two fixed projections are process-wide.
// All of them are written only on the batch's own task at the start of a
// batch, while no worker runs, and read without locks by the workers of that
// batch; nothing else may write.
#ifndef PREFER_SERVICE_TABLES_H_
#define PREFER_SERVICE_TABLES_H_

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/value.h"
#include "entity/rule.h"
#include "entity/site_info.h"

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

// What one rule file gives scoring, across its loads.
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
  // Whether the last per-record read found the file unreadable. The fallback
  // is logged once per such episode, not once per record, and an episode
  // may span batches: its end is logged at the first read that finds the
  // file again. Shared by the reads of all workers.
  mutable std::atomic<bool> read_failing{false};
};

// The node's own rule tables, for the life of the process.
extern RuleTables nodeRuleTables;
// What is known of the sites (filled by initSite); only accumulates.
struct SiteTables {
  // Site profiles by site name; login sites; delayed-collection sites.
  std::unordered_map<std::string, SiteInfo> allSite;
  std::unordered_set<std::string> loginSite;
  std::unordered_set<std::string> delaySite;
};

// The node's own site tables, for the life of the process; every batch
// context points to them.
extern SiteTables nodeSiteTables;
// Their members under the design's names, which initSite fills.
extern std::unordered_map<std::string, SiteInfo>& allSite;
extern std::unordered_set<std::string>& loginSite;
extern std::unordered_set<std::string>& delaySite;

// Fixed projections (every field included with the int32 value 1), built by
// InitTables and never changed afterwards.
extern Document biddingSelectFields;
extern Document extractSelectFields;

// Process start: all tables empty / no table, no unreadable rule file
// episode open, projections built. Call once, before any batch, from the
// start-up thread.
void InitTables();

}  // namespace prefer

#endif  // PREFER_SERVICE_TABLES_H_
