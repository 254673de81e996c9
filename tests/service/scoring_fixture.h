// The fixture of the scoring suites (scoring_test.cc, scoring_store_test.cc):
// a real rule file loaded into fresh tables, the site tables every case starts
// from, records with one fixed identifier, and the log captured. Header only.
#ifndef PREFER_TESTS_SERVICE_SCORING_FIXTURE_H_
#define PREFER_TESTS_SERVICE_SCORING_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "common/object_id.h"
#include "common/value.h"
#include "rule_file_helper.h"
#include "service/batch_context.h"
#include "service/rule_config.h"
#include "service/scoring.h"
#include "service/tables.h"

namespace prefer::testing {

inline ObjectId TestId() {
  ObjectId id;
  for (int i = 0; i < 12; ++i) id.bytes[i] = static_cast<std::uint8_t>(i);
  return id;
}
inline const std::string kId = "000102030405060708090a0b";

// A record with the test identifier and the given fields.
inline Document Record(std::initializer_list<Document::Field> fields) {
  Document doc{{"_id", Value(TestId())}};
  for (const auto& [name, value] : fields) doc.Set(name, value);
  return doc;
}

// A log line of the record: the identifier, a space, the rest.
inline std::string L(std::string_view rest) {
  return kId + " " + std::string(rest);
}

// The site tables every case starts from. Toptype 政府采购 marks a
// government procurement site in the rule files below.
inline void FillSites(SiteTables& sites) {
  sites.allSite["gov-central"] = {"gov-central", "中央", "政府采购", ""};
  sites.allSite["gov-province"] = {"gov-province", "省级", "政府采购", ""};
  sites.allSite["gov-county"] = {"gov-county", "县级", "政府采购", ""};
  sites.allSite["gov-nullentry"] = {"gov-nullentry", "空值", "政府采购", ""};
  sites.allSite["company"] = {"company", "中央", "企业", ""};
  sites.allSite["everywhere"] = {"everywhere", "中央", "政府采购", ""};
  sites.loginSite = {"everywhere", "login-only"};
  sites.delaySite = {"everywhere", "delay-only"};
}

class ScoringTest : public ::testing::Test {
 protected:
  // Starts from fresh tables, loads `yaml` as the rule file, fills the sites:
  // the tables the context scores by. A case may change `tables_` further
  // before it scores, as a batch's start would.
  void Load(std::string_view yaml) {
    tables_ = std::make_shared<Tables>();
    RuleFile::Get().Set(yaml);
    reLoadConf(*tables_);
    FillSites(*tables_);
    ctx_.tables = tables_;
    ctx_.rule_reads = &rule_reads_;
    log_.Clear();
  }
  std::int64_t Score(const Document& record) {
    log_.Clear();
    return Scoring(ctx_, record);
  }

  std::shared_ptr<Tables> tables_ = std::make_shared<Tables>();
  RuleReadEpisode rule_reads_;
  BatchContext ctx_;
  LogCapture log_;
};

}  // namespace prefer::testing

#endif  // PREFER_TESTS_SERVICE_SCORING_FIXTURE_H_
