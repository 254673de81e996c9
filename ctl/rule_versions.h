// Two rule files held in one process for `prefer-ctl diff`. The scorer reads
// process-wide tables; each version's tables are loaded once, from empty
// tables (as in a freshly started node), and kept aside; Use swaps a
// version's tables into place (constant time, no copy). One thread, while
// nothing scores.
#ifndef PREFER_CTL_RULE_VERSIONS_H_
#define PREFER_CTL_RULE_VERSIONS_H_

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/status.h"
#include "common/value.h"
#include "platform/config.h"
#include "service/tables.h"

namespace prefer::ctl {

class RuleVersions {
 public:
  // Loads both; fails, naming the file, when one cannot be.
  Status Load(ConfigFile& base, ConfigFile& candidate);
  // Puts version 0 (base) or 1 (candidate) into the process-wide tables.
  void Use(int version);
  // The copy of version 0 or 1 that its load read, for a scoring context.
  const std::shared_ptr<const Document>& Rules(int version) const {
    return rules_[version];
  }

 private:
  struct Tables {
    std::unordered_set<std::string> competitor;
    std::optional<RuleTable> gather;
    std::optional<RuleTable> structured;
    FieldPairs all_exists;
    FieldPairs part_exists;
    std::optional<std::unordered_map<std::string, Value>> gov_yes;
    ConfigFile* conf = nullptr;
  };
  static void Swap(Tables& t);
  Tables versions_[2];
  std::shared_ptr<const Document> rules_[2];
  int active_ = -1;  // whose tables are in place; theirs are then empty here
};

}  // namespace prefer::ctl

#endif  // PREFER_CTL_RULE_VERSIONS_H_
