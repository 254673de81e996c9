#include "ctl/rule_load.h"

#include <exception>

#include "service/rule_config.h"

namespace prefer::ctl {

bool LoadRulesChecked(ConfigFile& file, std::string* error) {
  try {
    std::shared_ptr<const Document> root = file.Root();
    // The load would end the process on a section it cannot convert: ask
    // the same conversion first.
    for (const RuleFileProblem& p : ConvertRules(*root).problems) {
      *error = p.key + ": " + p.message;
      return false;
    }
    LoadRuleFile(file);
    return true;
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
}

}  // namespace prefer::ctl
