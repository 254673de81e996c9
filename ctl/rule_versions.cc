#include "ctl/rule_versions.h"

#include <utility>

#include "ctl/rule_load.h"
#include "service/rule_config.h"

namespace prefer::ctl {

void RuleVersions::Swap(Tables& t) {
  std::swap(t.competitor, competitorSite);
  std::swap(t.gather, gatherRules);
  std::swap(t.structured, structRules);
  std::swap(t.all_exists, allExistsFields);
  std::swap(t.part_exists, partExistsFields);
  std::swap(t.gov_yes, govSiteYes);
  std::swap(t.conf, ruleConf);
}

Status RuleVersions::Load(ConfigFile& base, ConfigFile& candidate) {
  ConfigFile* files[2] = {&base, &candidate};
  for (int v = 0; v < 2; ++v) {
    Tables empty;
    Swap(empty);  // the tables are empty now, as at process start
    Result<std::shared_ptr<const Document>> loaded =
        LoadRulesChecked(*files[v]);
    if (!loaded.ok()) {
      return Status::Error(
          (v == 0 ? "rule file in use: " : "candidate rule file: ") +
          loaded.status().message());
    }
    rules_[v] = std::move(*loaded);
    Swap(versions_[v]);  // keeps the loaded tables aside
  }
  active_ = -1;
  return Status::Ok();
}

void RuleVersions::Use(int version) {
  if (active_ == version) return;
  if (active_ >= 0) Swap(versions_[active_]);
  Swap(versions_[version]);
  active_ = version;
}

}  // namespace prefer::ctl
