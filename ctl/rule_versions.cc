/*
 * Loads each rule file into tables of its own, gives both versions the same site tables, and packs
 * one version's rules, tables and read record into a scoring context.
 */
#include "ctl/rule_versions.h"

#include <utility>

#include "ctl/rule_load.h"
#include "service/site_cache.h"

namespace prefer::ctl {

Status RuleVersions::Load(ConfigFile& base, ConfigFile& candidate) {
  ConfigFile* files[2] = {&base, &candidate};
  for (int v = 0; v < 2; ++v) {
    Result<std::shared_ptr<const Document>> loaded =
        LoadRulesChecked(*files[v], *tables_[v]);
    if (!loaded.ok()) {
      return Status::Error(
          (v == 0 ? "rule file in use: " : "candidate rule file: ") +
          loaded.status().message());
    }
    rules_[v] = std::move(*loaded);
  }
  return Status::Ok();
}

void RuleVersions::LoadSites() {
  SiteTables sites;
  initSite(Context(0), sites);
  for (const std::shared_ptr<Tables>& tables : tables_) {
    // Assigns only the SiteTables part of each version's tables, so the rule tables that Load
    // filled stay as they are.
    static_cast<SiteTables&>(*tables) = sites;
  }
}

BatchContext RuleVersions::Context(int version) const {
  BatchContext ctx;
  ctx.stores = stores_;
  ctx.rules = rules_[version];
  ctx.tables = tables_[version];
  ctx.rule_reads = &reads_[version];
  return ctx;
}

}  // namespace prefer::ctl
