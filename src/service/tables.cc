#include "service/tables.h"

#include <initializer_list>
#include <string_view>

namespace prefer {

RuleTables nodeRuleTables;
SiteTables nodeSiteTables;
std::unordered_map<std::string, SiteInfo>& allSite = nodeSiteTables.allSite;
std::unordered_set<std::string>& loginSite = nodeSiteTables.loginSite;
std::unordered_set<std::string>& delaySite = nodeSiteTables.delaySite;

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
  nodeRuleTables.competitorSite.clear();
  nodeRuleTables.gatherRules.reset();
  nodeRuleTables.structRules.reset();
  nodeRuleTables.allExistsFields.clear();
  nodeRuleTables.partExistsFields.clear();
  nodeRuleTables.govSiteYes.reset();
  nodeRuleTables.read_failing = false;
  nodeSiteTables.allSite.clear();
  nodeSiteTables.loginSite.clear();
  nodeSiteTables.delaySite.clear();

  biddingSelectFields = Projection({"_id", "detail", "procurementlist",
                                    "purchasinglist", "isValidFile", "pici"});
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
