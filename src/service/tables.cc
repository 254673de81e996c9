#include "service/tables.h"

#include <initializer_list>
#include <string_view>

namespace prefer {

TableWriterRole tableWriter;

namespace {

RuleTables node_rule_tables;
SiteTables node_site_tables;
Document bidding_select_fields;
Document extract_select_fields;

Document Projection(std::initializer_list<std::string_view> fields) {
  Document doc;
  for (std::string_view f : fields)
    doc.Set(std::string(f), Value(std::int32_t{1}));
  return doc;
}

}  // namespace

const RuleTables& nodeRuleTables = node_rule_tables;
const SiteTables& nodeSiteTables = node_site_tables;
const std::unordered_map<std::string, SiteInfo>& allSite =
    node_site_tables.allSite;
const std::unordered_set<std::string>& loginSite = node_site_tables.loginSite;
const std::unordered_set<std::string>& delaySite = node_site_tables.delaySite;

const Document& biddingSelectFields = bidding_select_fields;
const Document& extractSelectFields = extract_select_fields;

RuleTables& WritableNodeRuleTables() { return node_rule_tables; }
SiteTables& WritableNodeSiteTables() { return node_site_tables; }

void InitTables() {
  node_rule_tables.competitorSite.clear();
  node_rule_tables.gatherRules.reset();
  node_rule_tables.structRules.reset();
  node_rule_tables.allExistsFields.clear();
  node_rule_tables.partExistsFields.clear();
  node_rule_tables.govSiteYes.reset();
  node_rule_tables.read_failing = false;
  node_site_tables.allSite.clear();
  node_site_tables.loginSite.clear();
  node_site_tables.delaySite.clear();

  bidding_select_fields = Projection({"_id", "detail", "procurementlist",
                                      "purchasinglist", "isValidFile", "pici"});
  extract_select_fields = Projection({"_id",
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
