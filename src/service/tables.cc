/*
 * Defines the process-wide tables and puts them into their start state. The rule table names are
 * references into nodeRuleTables, so a write through either is seen through both, while the site
 * tables are objects of their own. InitTables empties the tables first and then builds the two
 * projections, which list no fields until it has run.
 */
#include "service/tables.h"

#include <initializer_list>
#include <string_view>

namespace prefer {

RuleTables nodeRuleTables;
// These references stay bound to the node's own instance; a RuleTables held elsewhere is not
// reached through them.
std::unordered_set<std::string>& competitorSite = nodeRuleTables.competitorSite;
std::optional<RuleTable>& gatherRules = nodeRuleTables.gatherRules;
std::optional<RuleTable>& structRules = nodeRuleTables.structRules;
FieldPairs& allExistsFields = nodeRuleTables.allExistsFields;
FieldPairs& partExistsFields = nodeRuleTables.partExistsFields;
std::optional<std::unordered_map<std::string, Value>>& govSiteYes =
    nodeRuleTables.govSiteYes;
std::unordered_map<std::string, SiteInfo> allSite;
std::unordered_set<std::string> loginSite;
std::unordered_set<std::string> delaySite;

Document biddingSelectFields;
Document extractSelectFields;

namespace {

Document Projection(std::initializer_list<std::string_view> fields) {
  Document doc;
  for (std::string_view f : fields)
    doc.Set(std::string(f), Value(std::int32_t{1}));
  return doc;
}

}  // namespace

void InitTables() {
  competitorSite.clear();
  // Reset, not clear: nullopt means "no table", which is a different state from a table without
  // entries.
  gatherRules.reset();
  structRules.reset();
  allExistsFields.clear();
  partExistsFields.clear();
  govSiteYes.reset();
  // The atomic member makes RuleTables non-assignable, so its members are reset one by one instead
  // of assigning a fresh object.
  nodeRuleTables.read_failing = false;
  allSite.clear();
  loginSite.clear();
  delaySite.clear();

  // A field missing from this list is absent from documents read with it, so code that needs
  // another field must have it added here. Of these fields only pici is not also in
  // extractSelectFields.
  biddingSelectFields = Projection({"_id", "detail", "procurementlist",
                                    "purchasinglist", "isValidFile", "pici"});
  // Assignment replaces the whole document, so no field from an earlier value remains.
  extractSelectFields = Projection({"_id",
                                    "agency",
                                    "area",
                                    "bidamount",
                                    "bidendtime",
                                    "bidopentime",
                                    "budget",
                                    "buyer",
                                    "buyertel",
                                    "city",
                                    "detail",
                                    "isValidFile",
                                    "procurementlist",
                                    "projectcode",
                                    "projectname",
                                    "projectperiod",
                                    "purchasinglist",
                                    "title",
                                    "winner",
                                    "s_winner",
                                    "winnertel",
                                    "prefer_score",
                                    "repeat",
                                    "site",
                                    "toptype",
                                    "repeat_id",
                                    "ai_zhipu",
                                    "ext_ai_record",
                                    "dataging"});
}

}  // namespace prefer
