// The tables of scoring and preference. Rule tables and field pairs come from
// a rule file (RuleTables, filled by reLoadConf or LoadRuleFile), site tables
// from the site store (SiteTables, filled by initSite). The node keeps one
// process-wide instance of each, `nodeRuleTables` and `nodeSiteTables`, and
// every batch context points to them, while a tool that compares rule files
// holds one RuleTables per file. The two fixed projections are process-wide.
//
// The node's tables are written only by the holder of the table writer's
// role (`tableWriter`, taken with WritingTables): the batch's own task at the
// start of a batch, before any worker of it runs, the process's start while
// it builds them, or a tool while it loads them. The compiler checks that
// (clang's lock checking build): the node's tables, the design's names of
// their members and the projections are reachable only as const, and the
// only ways to write them (WritableNodeRuleTables, WritableNodeSiteTables,
// InitTables, reLoadConf, ReloadRules, initSite) REQUIRE the role, so a write
// from anywhere else does not compile. initSite lends the site tables to its
// loader threads and joins them before it returns. Readers (the workers of a
// batch) read without locks, through the batch context's const pointers;
// those reads are not checked, as no write can happen while a worker runs.
// The role costs nothing at run time: it excludes nothing by itself; batches
// run one at a time because RunBiddingRange (batch/bidding_batch.h) runs
// each under the lock `lock`. The one member written while
// workers run, RuleTables::read_failing, is atomic and shared by them.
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

// The role of the one task that may write the node's tables (see above): a
// capability for clang's lock checking, with no state.
class CAPABILITY("role") TableWriterRole {};
extern TableWriterRole tableWriter;

// Holds the table writer's role for its scope. REQUIRES: the task is the
// batch's own at the start of a batch with no worker running, the process's
// start, or a tool's single thread.
class SCOPED_CAPABILITY WritingTables {
 public:
  WritingTables() ACQUIRE(tableWriter) {}
  ~WritingTables() RELEASE() {}
  WritingTables(const WritingTables&) = delete;
  WritingTables& operator=(const WritingTables&) = delete;
};

// The node's own rule tables, for the life of the process: read-only, and
// writable through WritableNodeRuleTables.
extern const RuleTables& nodeRuleTables;
RuleTables& WritableNodeRuleTables() REQUIRES(tableWriter);
// What is known of the sites (filled by initSite); only accumulates.
struct SiteTables {
  // Site profiles by site name; login sites; delayed-collection sites.
  std::unordered_map<std::string, SiteInfo> allSite;
  std::unordered_set<std::string> loginSite;
  std::unordered_set<std::string> delaySite;
};

// The node's own site tables, for the life of the process; every batch
// context points to them. Read-only; writable through WritableNodeSiteTables.
extern const SiteTables& nodeSiteTables;
SiteTables& WritableNodeSiteTables() REQUIRES(tableWriter);
// Their members under the design's names, which initSite fills.
extern const std::unordered_map<std::string, SiteInfo>& allSite;
extern const std::unordered_set<std::string>& loginSite;
extern const std::unordered_set<std::string>& delaySite;

// Fixed projections (every field included with the int32 value 1), built by
// InitTables and never changed afterwards.
extern const Document& biddingSelectFields;
extern const Document& extractSelectFields;

// Process start: all tables empty / no table, no unreadable rule file
// episode open, projections built. Call once, before any batch, from the
// start-up thread (tests: before each case that needs empty tables).
void InitTables() REQUIRES(tableWriter);

}  // namespace prefer

#endif  // PREFER_SERVICE_TABLES_H_
