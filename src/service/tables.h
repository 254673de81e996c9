// The process-wide tables of scoring and preference: rule tables and field
// pairs (filled by reLoadConf), site tables (filled by initSite) and the two
// fixed projections. They live for the whole process. They are written only
// on the batch's own task at the start of a batch, while no worker runs, and
// read without locks by the workers of that batch; nothing else may write.
#ifndef PREFER_SERVICE_TABLES_H_
#define PREFER_SERVICE_TABLES_H_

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

// Record field name (gathered rules) or top type (structured rules) -> its
// rules in file order. Ordered by key so that the log lines of a score come
// out in the same order every time.
using RuleTable = std::map<std::string, std::vector<Rule>, std::less<>>;
// Field pairs: record-side field name -> AI-side field name.
using FieldPairs = std::map<std::string, std::string, std::less<>>;

// Competitor site names; only grows.
extern std::unordered_set<std::string> competitorSite;
// Gathered rules by record field, structured rules by top type. nullopt is
// "no table" (nothing loaded yet); a lookup then finds nothing.
extern std::optional<RuleTable> gatherRules;
extern std::optional<RuleTable> structRules;
// Pairs of the all-exists and part-exists AI comparisons; only grow.
extern FieldPairs allExistsFields;
extern FieldPairs partExistsFields;
// Government procurement site points by site subtype ("默认" the default);
// values are read as integers when used. nullopt is "no table".
extern std::optional<std::unordered_map<std::string, Value>> govSiteYes;
// Site profiles by site name; login sites; delayed-collection sites. Only
// accumulate.
extern std::unordered_map<std::string, SiteInfo> allSite;
extern std::unordered_set<std::string> loginSite;
extern std::unordered_set<std::string> delaySite;

// Fixed projections (every field included with the int32 value 1), built by
// InitTables and never changed afterwards.
extern Document biddingSelectFields;
extern Document extractSelectFields;

// Process start: all tables empty / no table, projections built. Call once,
// before any batch, from the start-up thread.
void InitTables();

}  // namespace prefer

#endif  // PREFER_SERVICE_TABLES_H_
