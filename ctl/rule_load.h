// Loading a rule file for the tool the way a batch does, except that a file
// the batch would end the process on (or abandon) is reported instead. One
// thread, while nothing scores.
#ifndef PREFER_CTL_RULE_LOAD_H_
#define PREFER_CTL_RULE_LOAD_H_

#include <memory>

#include "common/status.h"
#include "common/value.h"
#include "platform/config.h"
#include "service/tables.h"

namespace prefer::ctl {

// Loads `file` into `tables` (LoadRuleFile) and gives the copy it read,
// which a scoring context falls back on; fails when the file cannot be
// found, parsed or converted.
Result<std::shared_ptr<const Document>> LoadRulesChecked(ConfigFile& file,
                                                         RuleTables& tables);

}  // namespace prefer::ctl

#endif  // PREFER_CTL_RULE_LOAD_H_
