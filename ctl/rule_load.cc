#include "ctl/rule_load.h"

#include "service/rule_config.h"

namespace prefer::ctl {

Result<std::shared_ptr<const Document>> LoadRulesChecked(ConfigFile& file,
                                                         RuleTables& tables) {
  Result<std::shared_ptr<const Document>> root = file.Root();
  if (!root.ok()) return root.status();
  // The load would end the process on a section it cannot convert: ask
  // the same conversion first.
  for (const RuleFileProblem& p : ConvertRules(**root).problems) {
    return Status::Error(p.key + ": " + p.message);
  }
  return LoadRuleFile(file, tables);
}

}  // namespace prefer::ctl
