// Loading a rule file for the tool the way a batch does, except that a file
// the batch would end the process on (or abandon) is reported instead. One
// thread, while nothing scores.
#ifndef PREFER_CTL_RULE_LOAD_H_
#define PREFER_CTL_RULE_LOAD_H_

#include <string>

#include "platform/config.h"

namespace prefer::ctl {

// Loads `file` into the process-wide rule tables (LoadRuleFile). Returns
// false with `error` set when it cannot be found, parsed or converted.
bool LoadRulesChecked(ConfigFile& file, std::string* error);

}  // namespace prefer::ctl

#endif  // PREFER_CTL_RULE_LOAD_H_
