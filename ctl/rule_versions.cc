/*
 * Loads two rule files into separate slots, base in 0 and candidate in 1, and hands out contexts
 * that point into them, so Load must succeed before Context is used. A failed candidate leaves the
 * base loaded.
 */
#include "ctl/rule_versions.h"

#include <utility>

#include "ctl/rule_load.h"

namespace prefer::ctl {

Status RuleVersions::Load(ConfigFile& base, ConfigFile& candidate) {
  ConfigFile* files[2] = {&base, &candidate};
  for (int v = 0; v < 2; ++v) {
    Result<std::shared_ptr<const Document>> loaded =
        LoadRulesChecked(*files[v], tables_[v]);
    if (!loaded.ok()) {
      return Status::Error(
          (v == 0 ? "rule file in use: " : "candidate rule file: ") +
          loaded.status().message());
    }
    rules_[v] = std::move(*loaded);
  }
  return Status::Ok();
}

BatchContext RuleVersions::Context(int version) const {
  BatchContext ctx;
  ctx.rules = rules_[version];
  ctx.tables = &tables_[version];
  return ctx;
}

}  // namespace prefer::ctl
